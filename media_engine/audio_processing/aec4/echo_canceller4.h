// EchoCanceller4: the AEC4 echo canceller as the audio processing module
// sees it. It averages the lowest band of the render channels into one far
// end, hands it from the render thread to the capture thread through a swap
// queue of 100 frames, and keeps one AEC4 channel per capture channel that
// cancels the echo in place in the capture buffer's bands. Its settings are
// "audioPreloadConfig"'s (NLP mode, linear stage, delay-agnostic mode, delay
// logging, and whether this instance may use the vectorised kernels); the
// AEC3 configuration the factory passes is not used.
//
// AnalyzeRender runs on the render thread and ProcessCapture on the capture
// thread; GetMetrics and SetAudioBufferDelay may come from a third. The
// queue, the delay (an atomic) and the metrics snapshot that each capture
// call leaves under a lock are all they share.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "api/audio/echo_canceller3_config.h"
#include "media_engine/audio_processing/extended_echo_control.h"
#include "media_engine/audio_processing/aec4/aec4_channel.h"
#include "rtc_base/swap_queue.h"

namespace webrtc {
class AudioBuffer;
}

namespace vela::media {

class MvxConfig;

constexpr size_t kAec4RenderQueueFrames = 100;

class EchoCanceller4 : public ExtendedEchoControl {
 public:
  EchoCanceller4(const webrtc::EchoCanceller3Config& config, int sample_rate_hz, size_t num_render_channels,
                 size_t num_capture_channels, std::shared_ptr<MvxConfig> mvx_config);
  EchoCanceller4(int sample_rate_hz, size_t num_render_channels, size_t num_capture_channels,
                 std::shared_ptr<MvxConfig> config);
  ~EchoCanceller4() override;
  EchoCanceller4(const EchoCanceller4&) = delete;
  EchoCanceller4& operator=(const EchoCanceller4&) = delete;

  void AnalyzeRender(webrtc::AudioBuffer* render) override;
  void AnalyzeCapture(webrtc::AudioBuffer* /*capture*/) override {}
  void ProcessCapture(webrtc::AudioBuffer* capture, bool level_change) override;
  Metrics GetMetrics() const override;
  void SetAudioBufferDelay(int delay_ms) override;

  size_t frame_size() const { return frame_size_; }
  const Aec4Channel* channel(size_t i) const { return channels_[i].get(); }

 private:
  // The first channel's statistics, read on the capture thread.
  Metrics ChannelMetrics() const;

  struct ChannelDeleter {
    void operator()(Aec4Channel* channel) const { Aec4Channel_Free(channel); }
  };

  const int sample_rate_hz_;
  const size_t frame_size_;
  const size_t num_render_channels_;
  const size_t num_capture_channels_;
  std::vector<std::unique_ptr<Aec4Channel, ChannelDeleter>> channels_;
  bool first_capture_ = true;
  bool first_render_ = true;
  int32_t delay_logging_ = 1;
  int32_t speex_using_ = 1;
  int32_t delay_agnostic_ = 3;
  int32_t nlp_mode_ = 4;
  bool aec4_optimization_ = true;
  std::atomic<int> audio_buffer_delay_ms_{0};
  std::vector<float> render_frame_;
  std::vector<float> render_out_;
  webrtc::SwapQueue<std::vector<float>> render_queue_;
  std::shared_ptr<MvxConfig> mvx_config_;
  mutable std::mutex metrics_lock_;
  Metrics metrics_;  // guarded by metrics_lock_
};

}  // namespace vela::media
