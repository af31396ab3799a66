/*
 * Bridges the audio processing module's render and capture callbacks to the per-channel AEC4 C
 * functions. A render call mixes its frame down and queues it; the next capture call drains that
 * queue into each channel before cancelling, so the far end is in place before the near end that
 * may echo it. Settings are read once, in the constructor, and passed to the channels there. Each
 * capture call ends by publishing a metrics snapshot, which readers copy instead of touching a
 * channel.
 */
#include "media_engine/audio_processing/aec4/echo_canceller4.h"

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "modules/audio_processing/audio_buffer.h"
#include "rtc_base/logging.h"

namespace vela::media {

EchoCanceller4::EchoCanceller4(const webrtc::EchoCanceller3Config& /*config*/, int sample_rate_hz,
                               size_t num_render_channels, size_t num_capture_channels,
                               std::shared_ptr<MvxConfig> mvx_config)
    : EchoCanceller4(sample_rate_hz, num_render_channels, num_capture_channels, std::move(mvx_config)) {}

// The frame is 10 ms of the lowest band: 80 samples at 8000 Hz, otherwise 160, since 32 and 48 kHz
// input arrives split into bands. The buffers and queue slots are sized from frame_size_, so it
// must stay declared before them.
EchoCanceller4::EchoCanceller4(int sample_rate_hz, size_t num_render_channels, size_t num_capture_channels,
                               std::shared_ptr<MvxConfig> config)
    : sample_rate_hz_(sample_rate_hz),
      frame_size_(sample_rate_hz == 8000 ? 80 : 160),
      num_render_channels_(num_render_channels),
      num_capture_channels_(num_capture_channels),
      render_frame_(frame_size_, 0.0f),
      render_out_(frame_size_, 0.0f),
      render_queue_(kAec4RenderQueueFrames, std::vector<float>(frame_size_, 0.0f)),
      mvx_config_(GetMvxConfig(config)) {
  const AudioPreloadConfig preload = mvx_config_->GetAudioPreloadConfig();
  delay_logging_ = preload.delay_logging;
  speex_using_ = preload.speex_using;
  delay_agnostic_ = preload.delay_agnostic;
  nlp_mode_ = preload.nlp_mode;
  // The kernels are this instance's choice: other instances keep theirs.
  aec4_optimization_ = preload.aec4_optimization;

  for (size_t i = 0; i < num_capture_channels_; ++i) {
    std::unique_ptr<Aec4Channel, ChannelDeleter> channel(Aec4Channel_Create(aec4_optimization_));
    if (channel == nullptr) continue;
    Aec4Channel_Init(channel.get(), sample_rate_hz_, static_cast<int16_t>(nlp_mode_), speex_using_);
    Aec4Channel_SetSpx(channel.get(), speex_using_);
    Aec4Channel_SetConfig(channel.get(), static_cast<int16_t>(nlp_mode_), 0, 0, delay_logging_);
    Aec4Channel_SetExtended(channel.get(), 1);
    Aec4Channel_SetDelayAgnostic(channel.get(), delay_agnostic_);
    Aec4Channel_SetDump(channel.get(), 0);
    Aec4Channel_SetMode(channel.get(), 0);
    channels_.push_back(std::move(channel));
  }
  // No lock is needed here, as no other thread can hold the object yet.
  metrics_ = ChannelMetrics();
  RTC_LOG(LS_INFO) << "ctor: sample rate:" << sample_rate_hz_ << ", render:" << num_render_channels_
                   << ", capture:" << num_capture_channels_;
}

EchoCanceller4::~EchoCanceller4() { RTC_LOG(LS_INFO) << "dctor"; }

void EchoCanceller4::AnalyzeRender(webrtc::AudioBuffer* render) {
  // A shorter band leaves the tail of the frame at zero; a longer one is cut to frame_size_.
  const size_t n = std::min(frame_size_, render->num_frames_per_band());
  const size_t channels = std::max<size_t>(render->num_channels(), 1);
  // Insert swaps vectors, so after a successful call render_frame_ holds an older frame's samples,
  // which the sums below must not build on.
  std::fill(render_frame_.begin(), render_frame_.end(), 0.0f);
  for (size_t ch = 0; ch < render->num_channels(); ++ch) {
    const float* band = render->split_bands_const(ch)[0];
    for (size_t i = 0; i < n; ++i) render_frame_[i] += band[i];
  }
  // Samples of 1000 and 3000 in two channels give 4000 * 0.5 = 2000. With no channels the divisor
  // is 1 and the frame stays silent.
  const float scale = 1.0f / static_cast<float>(channels);
  for (float& v : render_frame_) v *= scale;
  // A frame that finds the queue full is dropped.
  (void)render_queue_.Insert(&render_frame_);
  if (first_render_) {
    first_render_ = false;
    RTC_LOG(LS_INFO) << "first render.";
  }
}

void EchoCanceller4::ProcessCapture(webrtc::AudioBuffer* capture, bool /*level_change*/) {
  while (render_queue_.Remove(&render_out_)) {
    for (auto& channel : channels_) Aec4Channel_AnalyzeFarend(channel.get(), render_out_.data(), frame_size_);
  }
  // Relaxed order is enough because the delay stands alone and publishes no other data.
  const int delay = audio_buffer_delay_ms_.load(std::memory_order_relaxed);
  const size_t bands = capture->num_bands();
  for (size_t i = 0; i < channels_.size() && i < capture->num_channels(); ++i) {
    float* const* split = capture->split_bands(i);
    // The delay is clamped before narrowing: 40000 becomes 32767 instead of wrapping to -25536.
    Aec4Channel_ProcessWithAlignment(channels_[i].get(), split, bands, split, capture->num_frames(),
                                     static_cast<int16_t>(std::clamp(delay, -32768, 32767)), 0);
  }
  if (first_capture_) {
    first_capture_ = false;
    RTC_LOG(LS_INFO) << "first capture.";
  }
  // The channel is read before the lock is taken, so GetMetrics waits at most for a copy.
  const Metrics metrics = ChannelMetrics();
  std::lock_guard<std::mutex> lock(metrics_lock_);
  metrics_ = metrics;
}

EchoCanceller4::Metrics EchoCanceller4::ChannelMetrics() const {
  Metrics metrics{};
  // Without a channel the metrics stay value-initialised.
  if (channels_.empty()) return metrics;
  Aec4ChannelMetrics m;
  Aec4Channel_GetMetrics(channels_[0].get(), &m);
  metrics.echo_return_loss = m.echo.erl.average;
  metrics.echo_return_loss_enhancement = m.echo.erle.average;
  metrics.delay_ms = m.delay_ms;
  return metrics;
}

EchoCanceller4::Metrics EchoCanceller4::GetMetrics() const {
  std::lock_guard<std::mutex> lock(metrics_lock_);
  return metrics_;
}

void EchoCanceller4::SetAudioBufferDelay(int delay_ms) {
  audio_buffer_delay_ms_.store(delay_ms, std::memory_order_relaxed);
}

}  // namespace vela::media
