/*
 * Stands between the audio device and the engine's transport. Captured blocks are checked, shown
 * to the device observer and the captured tap, and passed to the engine; the capture stage then
 * calls back into AfterProcessing, which applies swap, mute, volume, extra sources, taps and the
 * send dump. Playout requests go to the engine first, then volume, tap and observers work on the
 * filled block. When the microphone is idle, an optional thread feeds the capture sources through
 * the same capture path. Atomic flags let the audio threads skip the locks of features that are
 * off.
 */
#include "sdk/base/audio_transport/audio_transport.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>

#include "api/task_queue/default_task_queue_factory.h"
#include "audio/audio_transport_impl.h"
#include "audio/remix_resample.h"
#include "audio/utility/audio_frame_operations.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "common_audio/resampler/push_sinc_resampler.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "rtc_base/platform_thread.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/mos/playout_mos_analyzer.h"
#include "media_engine/hooks/engine_hooks.h"
#include "sdk/base/audio_transport/audio_dump_file.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"
#include "sdk/base/audio_transport/customized_audio_source.h"
#include "sdk/base/audio_transport/ultrasonic_audio_source.h"

namespace zuv::base {

// Each of these rates divides by 100, so 10 ms is a whole number of frames (44100 gives 441).
// 22050 would give 220.5, which is why that rate is handled apart, in 20 ms blocks, by
// Is22050Block.
bool IsSupportedBlockRate(int sample_rate) {
  switch (sample_rate) {
    case 8000:
    case 16000:
    case 32000:
    case 44100:
    case 48000:
    case 96000:
      return true;
    default:
      return false;
  }
}

// Accepts exactly 10 ms of mono or stereo: at 48000 Hz samples_per_channel must be 480, whatever
// the channel count. The rate is tested before it is divided, so a negative or odd rate never
// reaches the cast.
bool IsValidAudioBlock(const void* samples,
                       size_t samples_per_channel,
                       size_t channels,
                       int sample_rate) {
  return samples && IsSupportedBlockRate(sample_rate) && channels >= 1 && channels <= 2 &&
         samples_per_channel == static_cast<size_t>(sample_rate / 100);
}

namespace {

// Adds |n| samples of |add| into |mix| with saturation.
void AddSaturated(const int16_t* add, size_t n, int16_t* mix) {
  for (size_t i = 0; i < n; ++i) {
    // Summed in 32 bits because two 16-bit samples can overflow: 30000 + 10000 gives 40000, which
    // is stored as 32767 instead of wrapping to a negative value.
    const int32_t sum = int32_t{mix[i]} + add[i];
    mix[i] = static_cast<int16_t>(std::clamp<int32_t>(sum, -32768, 32767));
  }
}

// Our transports by the engine transport each stands in front of, for the
// audio states' stereo swapping (vela_audio_stereo_swapping). A transport
// is called under the lock, so it cannot go while it is called.
class TransportsByEngine {
 public:
  void Add(const webrtc::AudioTransport* engine, AudioTransportImpl2* transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later transport in front of the same engine replaces the earlier entry.
    by_engine_[engine] = transport;
  }
  void Remove(const webrtc::AudioTransport* engine, AudioTransportImpl2* transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = by_engine_.find(engine);
    // Erased only if the entry is still this transport's. When a newer transport has taken over
    // the same engine, the older one's destructor must leave the newer entry in place.
    if (it != by_engine_.end() && it->second == transport) by_engine_.erase(it);
  }
  bool SetStereoChannelSwapping(const void* engine, bool enable) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = by_engine_.find(static_cast<const webrtc::AudioTransport*>(engine));
    if (it == by_engine_.end()) return false;
    it->second->SetStereoChannelSwapping(enable);
    // Without a stage the engine's transport swaps: the state sets it too.
    return it->second->has_capture_stage();
  }

 private:
  std::mutex mutex_;
  std::map<const webrtc::AudioTransport*, AudioTransportImpl2*> by_engine_;
};

TransportsByEngine& TheTransports() {
  // Never destroyed: an audio state may outlive static destruction.
  static TransportsByEngine* const transports = new TransportsByEngine();
  return *transports;
}

// Answers 1 when a transport with a capture stage has taken the swap over, and 0 when the engine
// is unknown or no stage exists, so that the calling audio state does the swap itself.
int OnAudioStateStereoSwapping(const void* engine, int enable) {
  return TheTransports().SetStereoChannelSwapping(engine, enable != 0) ? 1 : 0;
}

// Filled while the library loads, before any audio state can call it.
[[maybe_unused]] const bool kStereoSwappingHookFilled =
    (vela_audio_stereo_swapping = &OnAudioStateStereoSwapping, true);

}  // namespace

// What the capture stage runs after processing: the transport's steps.
class AudioTransportImpl2::CaptureChain : public CaptureBlockProcessor {
 public:
  explicit CaptureChain(AudioTransportImpl2* transport) : transport_(transport) {}
  bool ProcessCaptureBlock(int16_t* samples,
                           size_t samples_per_channel,
                           size_t channels,
                           int sample_rate) override {
    return transport_->AfterProcessing(samples, samples_per_channel, channels, sample_rate);
  }

 private:
  // The chain is owned by the transport it points to; the transport's destructor detaches it from
  // the stage before either goes.
  AudioTransportImpl2* const transport_;
};

// The in-ear path: captured blocks queued for local playback through the
// playout mixer. A device that pulls playout in bursts (PulseAudio fills its
// buffer hundreds of milliseconds at a time) sees many blocks captured
// between two of its pulls; the queue keeps as many as the longest such gap
// of the last two windows plus a little slack, at least kMinFrames and never
// more than kMaxFrames, dropping the oldest. A steady device keeps the delay
// at kMinFrames; one that stops pulling never builds up more than a second.
class AudioTransportImpl2::InEarSource : public webrtc::AudioMixer::Source {
 public:
  static constexpr size_t kMinFrames = 10;
  static constexpr size_t kMaxFrames = 100;
  static constexpr size_t kSlackFrames = 2;
  static constexpr size_t kWindowPulls = 500;

  void Push(const int16_t* block, size_t spc, size_t channels, int rate, int32_t scale) {
    // Built and scaled before the lock is taken, so the playout thread waits for the queue
    // operations alone and not for the copy.
    auto frame = std::make_unique<webrtc::AudioFrame>();
    frame->UpdateFrame(0, block, spc, rate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadUnknown, channels);
    // The scale is a percentage: 50 halves the samples, 100 skips the work, and values above 100
    // amplify with saturation.
    if (scale != 100)
      webrtc::AudioFrameOperations::ScaleWithSat(static_cast<float>(scale) / 100.0f,
                                                 frame.get());
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(frame));
    ++pushes_since_pull_;
    // Updated before the bound is computed, so a growing burst widens the queue as it arrives and
    // its first blocks are not dropped.
    gap_now_ = std::max(gap_now_, pushes_since_pull_);
    // A longest gap of 3 blocks gives 3 + 2 = 5, raised to 10; a gap of 30 gives 32; a gap of 200
    // is cut to 100, about one second of 10 ms blocks.
    const size_t bound =
        std::clamp(std::max(gap_now_, gap_before_) + kSlackFrames, kMinFrames, kMaxFrames);
    while (frames_.size() > bound) frames_.pop_front();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    // The gap history goes too, so that monitoring enabled again starts at the smallest delay
    // instead of the one learned from an earlier device.
    pushes_since_pull_ = gap_now_ = gap_before_ = 0;
    pulls_ = 0;
  }
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override {
    std::unique_ptr<webrtc::AudioFrame> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A pull ends the current run even when the queue is empty, because the gap measures how
      // often the device asks, not whether it got a block.
      pushes_since_pull_ = 0;
      // Every 500 pulls the current maximum becomes the previous one. A long gap therefore keeps
      // the queue wide for at least one more full window, then is forgotten, and the next push
      // trims the queue down to the smaller bound.
      if (++pulls_ == kWindowPulls) {
        gap_before_ = gap_now_;
        gap_now_ = 0;
        pulls_ = 0;
      }
      // Nothing captured yet, or all of it played: the answer is an error and the frame is left
      // untouched.
      if (frames_.empty()) return AudioFrameInfo::kError;
      next = std::move(frames_.front());
      frames_.pop_front();
    }
    // Copying and resampling run after the lock is released, on a frame this thread now owns, so
    // the capture thread is not held up.
    if (next->sample_rate_hz_ == sample_rate_hz) {
      frame->CopyFrom(*next);
    } else {
      // RemixAndResample reads the wanted rate and channel count from the destination frame, so
      // both must be set before the call. The channel count stays that of the captured block.
      frame->sample_rate_hz_ = sample_rate_hz;
      frame->num_channels_ = next->num_channels_;
      webrtc::voe::RemixAndResample(*next, &resampler_, frame);
    }
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 0; }
  int PreferredSampleRate() const override { return 48000; }

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<webrtc::AudioFrame>> frames_;  // guarded by mutex_
  // Blocks captured since the last pull, the longest such run in this and
  // the previous window of kWindowPulls pulls; guarded by mutex_.
  size_t pushes_since_pull_ = 0;
  size_t gap_now_ = 0;
  size_t gap_before_ = 0;
  size_t pulls_ = 0;
  webrtc::PushResampler<int16_t> resampler_;                // playout thread
};

// 20 ms device blocks at 22.05 kHz to and from 20 ms at 44.1 kHz, each
// channel through a resampler of its own; interleaved in and out.
class AudioTransportImpl2::Rate22050 {
 public:
  // Twice 441 frames, so 882; each half of 441 is a valid 10 ms block at 44.1 kHz.
  static constexpr size_t kPathFrames = 2 * k22050Frames;  // 20 ms at 44.1 kHz

  // k22050Frames frames in, kPathFrames out.
  void Up(const int16_t* in, size_t channels, int16_t* out) {
    Run(up_, k22050Frames, kPathFrames, in, channels, out);
  }
  // kPathFrames frames in, k22050Frames out.
  void Down(const int16_t* in, size_t channels, int16_t* out) {
    Run(down_, kPathFrames, k22050Frames, in, channels, out);
  }

 private:
  using Resamplers = std::unique_ptr<webrtc::PushSincResampler>[kCapture2Channels];
  // Splits the interleaved block by channel, resamples each one and interleaves the result again.
  // In stereo, frame 3 of channel 1 is read from in[3 * 2 + 1], which is in[7].
  void Run(Resamplers& resamplers, size_t in_frames, size_t out_frames, const int16_t* in, size_t channels,
           int16_t* out) {
    mono_in_.resize(in_frames);
    mono_out_.resize(out_frames);
    for (size_t c = 0; c < channels; ++c) {
      // A resampler carries filter history from block to block, so channels must not share one,
      // and up_ and down_ are kept apart as well. Each is made when its channel is first used.
      if (!resamplers[c]) resamplers[c] = std::make_unique<webrtc::PushSincResampler>(in_frames, out_frames);
      for (size_t i = 0; i < in_frames; ++i) mono_in_[i] = in[i * channels + c];
      resamplers[c]->Resample(mono_in_.data(), in_frames, mono_out_.data(), out_frames);
      for (size_t i = 0; i < out_frames; ++i) out[i * channels + c] = mono_out_[i];
    }
  }

  Resamplers up_;
  Resamplers down_;
  std::vector<int16_t> mono_in_;
  std::vector<int16_t> mono_out_;
};

namespace {

// Set while this thread runs a playout request: only those mixes are judged.
thread_local bool t_play_request = false;

class PlayRequestScope {
 public:
  // Remembers the earlier value and restores it on leaving, so a nested scope does not clear the
  // mark of the outer one.
  PlayRequestScope() : outer_(t_play_request) { t_play_request = true; }
  ~PlayRequestScope() { t_play_request = outer_; }

 private:
  const bool outer_;
};

}  // namespace

// Hands the mixes of playout requests to the analyser (which copies them).
class AudioTransportImpl2::MosFeed : public PlayoutSourceMixer::MixObserver {
 public:
  explicit MosFeed(vela::media::PlayoutMosAnalyzer* analyzer) : analyzer_(analyzer) {}
  void OnMix(const webrtc::AudioFrame& mix) override {
    // The flag belongs to the thread, so this relies on the mix being made on the thread that runs
    // NeedMorePlayData. Mixes made through PullRenderData alone do not set it and are not
    // analysed.
    if (t_play_request) analyzer_->OnPlayoutFrame(mix);
  }

 private:
  vela::media::PlayoutMosAnalyzer* const analyzer_;
};

AudioTransportImpl2::AudioTransportImpl2(webrtc::AudioTransport* engine,
                                         rtc::scoped_refptr<PlayoutSourceMixer> mixer,
                                         std::shared_ptr<CapturePostProcessingStage> stage)
    : AudioTransportImpl2(engine, std::move(mixer), std::move(stage), Options()) {}

AudioTransportImpl2::AudioTransportImpl2(webrtc::AudioTransport* engine,
                                         rtc::scoped_refptr<PlayoutSourceMixer> mixer,
                                         std::shared_ptr<CapturePostProcessingStage> stage,
                                         Options options)
    : engine_(engine),
      mixer_(std::move(mixer)),
      stage_(std::move(stage)),
      options_(options),
      chain_(std::make_unique<CaptureChain>(this)),
      in_ear_(std::make_unique<InEarSource>()) {
  // Room for the largest frame up front, so the resize in ProcessCapture does not allocate on the
  // capture thread for blocks up to that size.
  capture_block_.reserve(webrtc::AudioFrame::kMaxDataSizeSamples);
  if (engine_) TheTransports().Add(engine_, this);
  if (const auto& config = options_.config) {
    dv_r_ = config->GetQrvAecConfig().dv_r;
    playout_volume_on_ = recording_volume_on_ =
        config->GetArcRTCAudioConfig().enableGeneralAudioOpt;
    playout_data_sink_on_ = config->GetAudioSfuConfig().enable_audio_playout_data_in_recorder;
    capture_optimize_ = config->GetSwitchValue("audio_capture_optimize", false);
    support_22050_ = config->GetSwitchValue("enable_audio_device_support_22050", false);
    // Made under the same switch that Is22050Block tests, so whenever that method answers true the
    // converter exists.
    if (support_22050_) rate_22050_ = std::make_unique<Rate22050>();
    if (config->GetSwitchValue("enable_audio_share_with_ultrasonic", false)) {
      ultrasonic_ = std::make_unique<UltrasonicAudioSource>(config);
      // The mixer keeps a plain pointer to the source while this object owns it; the destructor
      // has to remove it before the source is destroyed. The same holds for the other sources and
      // the mix observer registered here.
      if (mixer_) mixer_->AddPlayoutSource(ultrasonic_.get());
      loopback_ = std::make_unique<CustomizedAudioSource>(config);
      AddCaptureSource(loopback_.get());
      if (config->GetSwitchValue("enable_mac_audio_loopback_source", false)) {
        mac_loopback_ = std::make_unique<CustomizedAudioSource>(config);
        if (mixer_) mixer_->AddPlayoutSource(mac_loopback_.get());
      }
    }
    // The analyser is fed by the mixer's observer hook, so without a mixer none is made even when
    // the switch is on.
    if (config->GetVelaMosConfig().enable_velamos && mixer_) {
      webrtc::TaskQueueFactory* queues = options_.task_queues;
      if (!queues) {
        // Used when the caller gave no factory. It outlives the analyser that works with it,
        // because the destructor body resets mos_ before any member is destroyed.
        own_task_queues_ = webrtc::CreateDefaultTaskQueueFactory();
        queues = own_task_queues_.get();
      }
      mos_ = std::make_unique<vela::media::PlayoutMosAnalyzer>(config, nullptr, queues, options_.mos_estimator);
      mos_feed_ = std::make_unique<MosFeed>(mos_.get());
      mixer_->SetMixObserver(mos_feed_.get());
      VELA_LOG_T(INFO) << "playout MOS analyser made";
    }
  }
  // Comes last: from here on the stage may call AfterProcessing, which uses in_ear_, the volumes
  // and the source list set up above.
  if (stage_) stage_->SetBlockProcessor(chain_.get());
}

AudioTransportImpl2::~AudioTransportImpl2() {
  // Goes first. Removal takes the lock under which the swapping hook calls a transport, so a call
  // in progress ends before teardown begins and no later one finds this object.
  if (engine_) TheTransports().Remove(engine_, this);
  // The thread runs blocks through the engine and the source list, so it has to be joined before
  // either side is dismantled.
  StopExternalSourceAudioCapture();
  if (stage_) stage_->SetBlockProcessor(nullptr);
  if (mixer_) mixer_->SetPlayoutDataSink(nullptr);
  if (mixer_) mixer_->RemovePlayoutSource(in_ear_.get());
  if (mixer_ && ultrasonic_) mixer_->RemovePlayoutSource(ultrasonic_.get());
  if (mixer_ && mos_feed_) mixer_->SetMixObserver(nullptr);
  // The listener holds a raw pointer to mos_, so it is withdrawn before the analyser is reset
  // below; likewise the mixer lets go of mos_feed_ before that is reset.
  if (stats_sources_ && registry_listener_) stats_sources_->RemoveRegistryListener(registry_listener_);
  mos_feed_.reset();
  mos_.reset();
  if (mixer_ && mac_loopback_) mixer_->RemovePlayoutSource(mac_loopback_.get());
  if (loopback_) RemoveCaptureSource(loopback_.get());
  // The playout dump is this transport's: it ends with it.
  if (mixer_) mixer_->SetAudioDump(nullptr);
}

int64_t AudioTransportImpl2::NowMs() const {
  return rtc::TimeMillis();
}

// ---- Capture ----------------------------------------------------------------

int32_t AudioTransportImpl2::RecordedDataIsAvailable(const void* audio_samples,
                                                     size_t samples_per_channel,
                                                     size_t bytes_per_sample,
                                                     size_t channels,
                                                     uint32_t sample_rate,
                                                     uint32_t total_delay_ms,
                                                     int32_t clock_drift,
                                                     uint32_t current_mic_level,
                                                     bool key_pressed,
                                                     uint32_t& new_mic_level) {
  // The form without a capture time passes 0 for it and shares the rest of the path.
  return RecordedDataIsAvailable(audio_samples, samples_per_channel, bytes_per_sample, channels,
                                 sample_rate, total_delay_ms, clock_drift, current_mic_level,
                                 key_pressed, new_mic_level, 0);
}

int32_t AudioTransportImpl2::RecordedDataIsAvailable(const void* audio_samples,
                                                     size_t samples_per_channel,
                                                     size_t bytes_per_sample,
                                                     size_t channels,
                                                     uint32_t sample_rate,
                                                     uint32_t total_delay_ms,
                                                     int32_t clock_drift,
                                                     uint32_t current_mic_level,
                                                     bool key_pressed,
                                                     uint32_t& new_mic_level,
                                                     int64_t estimated_capture_time_ns) {
  // A 20 ms block at 22.05 kHz fails the 10 ms check by design, so it is recognised first and
  // exempted from it. bytes_per_sample counts a whole frame here: 2 for mono, 4 for stereo.
  const bool block_22050 = Is22050Block(audio_samples, samples_per_channel, channels, sample_rate);
  if ((!block_22050 && !IsValidAudioBlock(audio_samples, samples_per_channel, channels,
                                          static_cast<int>(sample_rate))) ||
      bytes_per_sample != 2 * channels) {
    VELA_LOG_T(ERROR) << "RecordedDataIsAvailable: malformed block, samples "
                      << samples_per_channel << ", bytes " << bytes_per_sample << ", channels "
                      << channels << ", rate " << sample_rate
                      << (audio_samples ? "" : ", no data");
    return kError;
  }
  const int64_t now_ms = NowMs();
  // This time is also what Capture2Loop reads to decide whether the microphone is alive. It is
  // stored before the capture lock is taken, so waiting for the lock does not make the microphone
  // look idle.
  const int64_t last_ms = last_microphone_ms_.exchange(now_ms, std::memory_order_relaxed);
  // The first block, or one after the microphone was idle: the recording
  // starts anew. A block that comes late while the device kept recording
  // (the capture thread was held up) brings the pause as its delay: the
  // device was idle for the pause less that delay.
  const int64_t pause_ms = now_ms - last_ms;
  // A block that arrives 300 ms after the last one with a reported delay of 290 ms counts as 10 ms
  // of idleness, not 300. The delay is cast to a signed type so that a delay longer than the pause
  // gives a negative number instead of a huge one.
  const bool restart = pause_ms - static_cast<int64_t>(total_delay_ms) > kMicrophoneIdleAfter.count();
  // Only a mark is left here; the next playout request takes it and tells the ultrasonic source on
  // the playout thread.
  if (ultrasonic_ && restart) capture_restart_.store(true);
  if (stats_sources_)
    stats_sources_->OnRecordedBlock(static_cast<const int16_t*>(audio_samples), samples_per_channel,
                                    channels);
  // Microphone blocks and the blocks of the external capture thread go through one at a time.
  // ProcessCapture and the buffers it reuses depend on this lock being held by the caller.
  std::lock_guard<std::mutex> lock(capture_mutex_);
  if (restart) {
    if (dv_r_ && options_.apm) options_.apm->Initialize();
    VELA_LOG_T(INFO) << "Mute: " << recorded_data_mute_.load();
  }
  if (!block_22050) {
    return ProcessCapture(audio_samples, samples_per_channel, channels, sample_rate, total_delay_ms,
                          clock_drift, current_mic_level, key_pressed, new_mic_level,
                          estimated_capture_time_ns);
  }
  // 20 ms at 22.05 kHz: at 44.1 kHz, as two 10 ms blocks.
  block_22050_.resize(Rate22050::kPathFrames * channels);
  // The resampled block is twice as long and is then cut in the middle, because the engine takes
  // 10 ms at a time. The offset of the second half counts samples, hence the factor of channels.
  rate_22050_->Up(static_cast<const int16_t*>(audio_samples), channels, block_22050_.data());
  constexpr size_t kHalf = Rate22050::kPathFrames / 2;
  int32_t result = kOk;
  uint32_t level = current_mic_level;
  for (size_t half = 0; half < 2; ++half) {
    result = ProcessCapture(block_22050_.data() + half * kHalf * channels, kHalf, channels, k22050PathRate,
                            total_delay_ms, clock_drift, level, key_pressed, new_mic_level,
                            estimated_capture_time_ns);
    // The level recommended after the first half is what the second half starts from, so the
    // caller receives the outcome of both.
    level = new_mic_level;
  }
  return result;
}

bool AudioTransportImpl2::Is22050Block(const void* samples,
                                       size_t samples_per_channel,
                                       size_t channels,
                                       uint32_t sample_rate) const {
  return support_22050_ && samples && sample_rate == static_cast<uint32_t>(k22050Rate) &&
         samples_per_channel == k22050Frames && channels >= 1 && channels <= kCapture2Channels;
}

// Hands one 10 ms block to the engine, with capture_mutex_ held by the caller. The work that
// follows processing is not here: the stage runs it through AfterProcessing.
int32_t AudioTransportImpl2::ProcessCapture(const void* samples,
                                            size_t samples_per_channel,
                                            size_t channels,
                                            uint32_t sample_rate,
                                            uint32_t total_delay_ms,
                                            int32_t clock_drift,
                                            uint32_t current_mic_level,
                                            bool key_pressed,
                                            uint32_t& new_mic_level,
                                            int64_t estimated_capture_time_ns) {
  const size_t n = samples_per_channel * channels;
  webrtc::AudioProcessing* const apm = options_.apm;
  const bool bypass = bypass_.load(std::memory_order_relaxed);
  if (apm) {
    // Unused only while the mute holds over a block already muted. Told at
    // the first block and at each change: the module decides what follows
    // it ("captureOutputUsageConfigv2" "enable" its suppressor and gain
    // stages, its music detector always).
    const bool used = !(recorded_data_mute_.load(std::memory_order_relaxed) &&
                        previous_frame_muted_.load(std::memory_order_relaxed));
    if (!output_used_known_ || used != output_used_told_) {
      output_used_known_ = true;
      output_used_told_ = used;
      apm->SetRuntimeSetting(
          webrtc::AudioProcessing::RuntimeSetting::CreateCaptureOutputUsedSetting(used));
    }
  }
  // A device reporting no level (0: the engine's device buffer never does)
  // leaves the processing's own.
  const bool level = apm && !bypass && current_mic_level > 0;
  if (level) apm->set_stream_analog_level(static_cast<int>(current_mic_level));

  const void* to_engine = samples;
  // Reads two flags without a lock, so a block that no one observes goes to the engine without
  // being copied.
  const bool writes = device_observer_set_.load(std::memory_order_relaxed) ||
                      taps_[kAudioDataCaptured].set.load(std::memory_order_relaxed);
  if (writes) {
    // The observers may change the block: a writable copy goes on.
    capture_block_.resize(n);
    int16_t* block = capture_block_.data();
    memcpy(block, samples, n * sizeof(int16_t));
    if (device_observer_set_.load(std::memory_order_relaxed)) {
      // The flag was read without the lock, so the observer may have been cleared since; the
      // pointer is tested again under the lock, which is held through the call.
      std::lock_guard<std::mutex> lock(device_observer_mutex_);
      if (device_observer_)
        device_observer_->OnCaptureData(block, samples_per_channel, 2 * channels, channels,
                                        sample_rate);
    }
    // Runs after the device observer, so this tap receives the block as the observer left it, and
    // its own changes go on to the engine.
    CallTap(taps_[kAudioDataCaptured], block, samples_per_channel, channels,
            static_cast<int>(sample_rate));
    to_engine = block;
  }
  const int32_t result = engine_->RecordedDataIsAvailable(
      to_engine, samples_per_channel, 2 * channels, channels, sample_rate, total_delay_ms,
      clock_drift, current_mic_level, key_pressed, new_mic_level, estimated_capture_time_ns);
  // The processing's recommendation (the level it was given when it has
  // none).
  new_mic_level = level ? static_cast<uint32_t>(apm->recommended_stream_analog_level())
                        : current_mic_level;
  return result;
}

// Runs the steps in a fixed order and answers whether the block may differ from what came in. Mute
// and recording volume act on the voice before the extra sources are mixed in, so shared audio is
// neither silenced nor scaled by them. The publish tap and the dump come last and see the final
// mix.
bool AudioTransportImpl2::AfterProcessing(int16_t* block,
                                          size_t samples_per_channel,
                                          size_t channels,
                                          int rate) {
  const size_t n = samples_per_channel * channels;
  bool changed = false;
  // A mono block has nothing to swap, and under bypass the channels stay as captured.
  if (channels == 2 && swap_stereo_channels_.load(std::memory_order_relaxed) &&
      !bypass_.load(std::memory_order_relaxed)) {
    mute_frame_.UpdateFrame(0, block, samples_per_channel, rate, webrtc::AudioFrame::kNormalSpeech,
                            webrtc::AudioFrame::kVadUnknown, channels);
    webrtc::AudioFrameOperations::SwapStereoChannels(&mute_frame_);
    memcpy(block, mute_frame_.data(), n * sizeof(int16_t));
    changed = true;
  }
  // In-ear monitoring hears the processed voice, muted or not.
  if (in_ear_enabled_.load(std::memory_order_relaxed))
    in_ear_->Push(block, samples_per_channel, channels, rate, loopback_scale_.load());
  const bool muted = recorded_data_mute_.load(std::memory_order_relaxed);
  const bool previous = previous_frame_muted_.load(std::memory_order_relaxed);
  // The previous state matters for the ramp: false to true fades out, true to false fades in, and
  // true twice gives silence. Without the test on previous, the first block after unmuting would
  // start with a step.
  if (muted || previous) {
    mute_frame_.UpdateFrame(0, block, samples_per_channel, rate,
                            webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                            channels);
    webrtc::AudioFrameOperations::Mute(&mute_frame_, previous, muted);
    // data() of a muted frame returns zeros, so copying it back is what silences the block in the
    // steady state.
    memcpy(block, mute_frame_.data(), n * sizeof(int16_t));
    changed = true;
  }
  // Stored after the ramp has used the old value. ProcessCapture reads it with the next block to
  // decide whether the output is used.
  previous_frame_muted_.store(muted, std::memory_order_relaxed);
  Tap& processed = taps_[kAudioDataProcessed];
  if (processed.set.load(std::memory_order_relaxed)) {
    // The tap's interface hands out writable samples, so it gets a copy and whatever it writes
    // stays out of the outgoing block.
    tap1_copy_.assign(block, block + n);  // read only
    CallTap(processed, tap1_copy_.data(), samples_per_channel, channels, rate);
  }
  // At unity the samples would not change, so the pass over them and the changed mark are both
  // skipped.
  if (recording_volume_on_ && recording_volume_.volume() != SignalVolume::kUnity) {
    recording_volume_.Apply(block, n);
    changed = true;
  }
  // A block from Capture2Loop already consists of the mixed sources; without this test they would
  // be pulled and added a second time.
  if (!capturer_block_ && capture_source_count_.load(std::memory_order_relaxed) > 0) {
    MixCaptureSources(block, samples_per_channel, channels, rate);
    changed = true;
  }
  if (taps_[kAudioDataPublish].set.load(std::memory_order_relaxed)) {
    // This tap gets the block itself and may rewrite it, so the block counts as changed whether or
    // not it did.
    CallTap(taps_[kAudioDataPublish], block, samples_per_channel, channels, rate);
    changed = true;
  }
  if (send_dump_set_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(send_dump_mutex_);
    if (send_dump_) send_dump_->Write(block, samples_per_channel, channels, rate);
  }
  return changed;
}

// Adds what the registered sources have for this block and answers whether at least one gave a
// normal frame. The list lock is held while they are pulled, so RemoveCaptureSource returns only
// when its source is no longer in use.
bool AudioTransportImpl2::MixCaptureSources(int16_t* block,
                                            size_t samples_per_channel,
                                            size_t channels,
                                            int rate) {
  bool contributed = false;
  std::lock_guard<std::mutex> lock(sources_mutex_);
  for (webrtc::AudioMixer::Source* source : capture_sources_) {
    const auto info = source->GetAudioFrameWithInfo(rate, &source_frame_);
    if (info != webrtc::AudioMixer::Source::AudioFrameInfo::kNormal) continue;
    if (source_frame_.samples_per_channel_ != samples_per_channel ||
        source_frame_.num_channels_ < 1 || source_frame_.num_channels_ > 2)
      continue;  // a source that ignored the rate it was asked for
    const webrtc::AudioFrame* add = &source_frame_;
    // Mono is spread to stereo or stereo folded to mono before adding, since AddSaturated goes
    // sample by sample and needs the same layout on both sides.
    if (source_frame_.num_channels_ != channels) {
      remix_frame_.sample_rate_hz_ = rate;
      remix_frame_.num_channels_ = channels;
      webrtc::voe::RemixAndResample(source_frame_, &remix_resampler_, &remix_frame_);
      add = &remix_frame_;
    }
    // A frame marked muted would add zeros, so the addition is skipped, yet the source still
    // counts as having contributed.
    if (!add->muted()) AddSaturated(add->data(), samples_per_channel * channels, block);
    contributed = true;
  }
  return contributed;
}

// Calls the observer with the tap's lock held, so unregistering waits for a call in progress. The
// 2 is the size of one sample here, while the device observer is given the size of a whole frame.
void AudioTransportImpl2::CallTap(Tap& tap,
                                  int16_t* samples,
                                  size_t samples_per_channel,
                                  size_t channels,
                                  int rate) {
  if (!tap.set.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(tap.mutex);
  if (tap.observer) tap.observer->OnData(samples, samples_per_channel, 2, channels, rate);
}

// ---- Playout ----------------------------------------------------------------

int32_t AudioTransportImpl2::NeedMorePlayData(size_t samples_per_channel,
                                              size_t bytes_per_sample,
                                              size_t channels,
                                              uint32_t sample_rate,
                                              void* audio_samples,
                                              size_t& samples_out,
                                              int64_t* elapsed_time_ms,
                                              int64_t* ntp_time_ms) {
  const bool block_22050 = Is22050Block(audio_samples, samples_per_channel, channels, sample_rate);
  if ((!block_22050 && !IsValidAudioBlock(audio_samples, samples_per_channel, channels,
                                          static_cast<int>(sample_rate))) ||
      bytes_per_sample != 2 * channels || !elapsed_time_ms || !ntp_time_ms) {
    VELA_LOG_T(ERROR) << "NeedMorePlayData: malformed request, samples " << samples_per_channel
                      << ", bytes " << bytes_per_sample << ", channels " << channels
                      << ", rate " << sample_rate;
    // Nothing was written into the buffer, so the caller is told of no samples rather than left
    // with an old count.
    samples_out = 0;
    return kError;
  }
  std::lock_guard<std::mutex> playout_lock(playout_mutex_);
  // Marks this thread for the length of the request, so that MosFeed analyses the mixes made
  // inside the engine calls below.
  const PlayRequestScope play_request;
  // The exchange takes the mark, so one restart of the recording is reported once however many
  // requests follow.
  if (ultrasonic_ && capture_restart_.exchange(false)) ultrasonic_->ChangeDetected();
  int32_t result = kOk;
  if (!block_22050) {
    result = engine_->NeedMorePlayData(samples_per_channel, bytes_per_sample, channels, sample_rate,
                                       audio_samples, samples_out, elapsed_time_ms, ntp_time_ms);
  } else {
    // Two 10 ms blocks at 44.1 kHz, resampled to the device's 20 ms.
    constexpr size_t kHalf = Rate22050::kPathFrames / 2;
    // Cleared each time, so a half the engine fails to fill is played as silence and not as the
    // previous block.
    playout_22050_.assign(Rate22050::kPathFrames * channels, 0);
    for (size_t half = 0; half < 2; ++half) {
      size_t out = 0;
      const int32_t half_result =
          engine_->NeedMorePlayData(kHalf, bytes_per_sample, channels, k22050PathRate,
                                    playout_22050_.data() + half * kHalf * channels, out, elapsed_time_ms,
                                    ntp_time_ms);
      // An error in either half is kept, while the other half is still fetched and played.
      if (half_result != kOk) result = half_result;
    }
    rate_22050_->Down(playout_22050_.data(), channels, static_cast<int16_t*>(audio_samples));
    // The engine's own counts are for 44.1 kHz blocks and are discarded; the device gets its own
    // size, 441 frames, so 882 samples in stereo.
    samples_out = k22050Frames * channels;
  }
  int16_t* block = static_cast<int16_t*>(audio_samples);
  // Applied before the tap, the device observer and the statistics, so they all see the level that
  // goes to the device.
  if (playout_volume_on_) playout_volume_.Apply(block, samples_per_channel * channels);
  CallTap(taps_[kAudioDataPlayback], block, samples_per_channel, channels,
          static_cast<int>(sample_rate));
  if (device_observer_set_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(device_observer_mutex_);
    if (device_observer_)
      device_observer_->OnRenderData(block, samples_per_channel, bytes_per_sample, channels,
                                     sample_rate);
  }
  if (stats_sources_) stats_sources_->OnPlayoutBlock(block, samples_per_channel, channels);
  return result;
}

// Passes a checked request straight to the engine: the playout volume, tap, device observer and
// statistics of NeedMorePlayData take no part, and a malformed request leaves the buffer as it
// was.
void AudioTransportImpl2::PullRenderData(int bits_per_sample,
                                         int sample_rate,
                                         size_t channels,
                                         size_t frames,
                                         void* audio_data,
                                         int64_t* elapsed_time_ms,
                                         int64_t* ntp_time_ms) {
  if (bits_per_sample != 16 || !IsValidAudioBlock(audio_data, frames, channels, sample_rate) ||
      !elapsed_time_ms || !ntp_time_ms) {
    VELA_LOG_T(ERROR) << "PullRenderData: malformed request, frames " << frames << ", channels "
                      << channels << ", rate " << sample_rate;
    return;
  }
  engine_->PullRenderData(bits_per_sample, sample_rate, channels, frames, audio_data,
                          elapsed_time_ms, ntp_time_ms);
}

// ---- Controls ---------------------------------------------------------------

int32_t AudioTransportImpl2::RegistAudioDataObserver(uint32_t type, AudioTapObserver* observer) {
  if (!observer) {
    VELA_LOG_T(WARNING) << "RegistAudioDataObserver, type: " << type << ", observer is nullptr.";
    return kOk;
  }
  VELA_LOG_T(INFO) << "RegistAudioDataObserver, type: " << type
                   << ", observer: " << vela::base::AddressText(observer);
  if (type == kAudioDataRemote) {
    if (mixer_) mixer_->SetRemoteTap(observer);
    return kOk;
  }
  // Keeps the index below within taps_, since the type comes straight from the caller.
  if (type > kAudioDataPlayback) return kOk;
  Tap& tap = taps_[type];
  std::lock_guard<std::mutex> lock(tap.mutex);
  tap.observer = observer;
  tap.set.store(true);
  return kOk;
}

int32_t AudioTransportImpl2::UnRegistAudioDataObserver(uint32_t type) {
  VELA_LOG_T(INFO) << "UnRegistAudioDataObserver, type: " << type;
  if (type == kAudioDataRemote) {
    if (mixer_) mixer_->SetRemoteTap(nullptr);
    return kOk;
  }
  if (type > kAudioDataPlayback) return kOk;
  Tap& tap = taps_[type];
  // The same lock CallTap holds around the observer, so after this returns the old observer is no
  // longer called and may be destroyed. For the same reason an observer must not unregister its
  // own type from inside OnData.
  std::lock_guard<std::mutex> lock(tap.mutex);
  tap.observer = nullptr;
  tap.set.store(false);
  return kOk;
}

void AudioTransportImpl2::SetRecordedDataMute(bool mute) {
  VELA_LOG_T(INFO) << "recorded data mute: " << mute;
  recorded_data_mute_.store(mute);
}

bool AudioTransportImpl2::IsRecordedDataMuted() const {
  return recorded_data_mute_.load();
}

namespace {

int32_t SetSignalVolume(const char* name, SignalVolume& volume, uint32_t value) {
  VELA_LOG(INFO) << name << ", current volume: " << volume.volume() << ", volume: " << value;
  if (!volume.Set(value)) {
    VELA_LOG(ERROR) << name << ", volume is out of range[0-" << SignalVolume::kMax << "]";
    return AudioTransportImpl2::kError;
  }
  return AudioTransportImpl2::kOk;
}

}  // namespace

int32_t AudioTransportImpl2::SetPlayoutSignalVolume(uint32_t volume) {
  return SetSignalVolume("SetPlayoutSignalVolume", playout_volume_, volume);
}

int32_t AudioTransportImpl2::SetRecordingSignalVolume(uint32_t volume) {
  return SetSignalVolume("SetRecordingSignalVolume", recording_volume_, volume);
}

void AudioTransportImpl2::SetBypass(bool bypass) {
  VELA_LOG_T(INFO) << "Bypass: " << bypass;
  bypass_.store(bypass);
}

void AudioTransportImpl2::AddPlayoutDataSink(std::shared_ptr<webrtc::AudioTrackSinkInterface> sink) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (!sink) {
    VELA_LOG_T(WARNING) << "The playout data sink added to audio transport is nullptr.";
    return;
  }
  // Kept even when the switch is off and the mixer gets nothing, so that RemovePlayoutDataSink
  // still finds a sink to remove.
  playout_data_sink_ = std::move(sink);
  if (mixer_ && playout_data_sink_on_) mixer_->SetPlayoutDataSink(playout_data_sink_);
  VELA_LOG_T(INFO) << "Add playout data sink in audio transport.";
}

void AudioTransportImpl2::RemovePlayoutDataSink() {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (!playout_data_sink_) {
    VELA_LOG_T(WARNING) << "playout_data_sink_ removed from audio transport is nullptr.";
    return;
  }
  if (mixer_) mixer_->SetPlayoutDataSink(nullptr);
  playout_data_sink_.reset();
  VELA_LOG_T(INFO) << "Remove playout data sink from audio transport.";
}

void AudioTransportImpl2::SetStereoChannelSwapping(bool enable) {
  VELA_LOG_T(INFO) << "SetStereoChannelSwapping" << " enable :" << enable;
  // The swap has to happen in exactly one place. With a stage AfterProcessing does it; without one
  // the setting is passed to the engine's transport, provided it is the type that can swap.
  if (!stage_) {
    // Nothing of ours runs after processing: the engine's transport swaps.
    if (auto* engine = dynamic_cast<webrtc::AudioTransportImpl*>(engine_)) engine->SetStereoChannelSwapping(enable);
  }
  // Waits for the block being processed, so the channels change over between two blocks.
  std::lock_guard<std::mutex> lock(capture_mutex_);
  swap_stereo_channels_.store(enable);
}

int32_t AudioTransportImpl2::SetLoopbackEnable(bool enable) {
  if (loopback_) loopback_->Reset();
  VELA_LOG_T(INFO) << "SetLoopbackEnable" << " enable :" << enable;
  return kOk;
}

int32_t AudioTransportImpl2::SetLoopbackAecEnable(bool enable) {
  if (loopback_aec_.exchange(enable) != enable)
    VELA_LOG_T(INFO) << "SetLoopbackAecEnable" << " enable :" << enable;
  return kOk;
}

int32_t AudioTransportImpl2::SetLoopbackDataMute(bool mute) {
  VELA_LOG_T(INFO) << "loopback data mute: " << mute;
  loopback_data_mute_.store(mute);
  return kOk;
}

namespace {

// A dump into |params.path|, or null when off or refused (one line).
std::unique_ptr<AudioDumpFile> MakeDump(const char* label, const AudioDumpParams& params, const char* name) {
  if (!params.enable) return nullptr;
  std::error_code ec;
  // The form with an error code does not throw: a path that cannot be examined reads as not a
  // folder. The file itself is made later, by the first block written.
  if (params.path.empty() || !std::filesystem::is_directory(params.path, ec)) {
    VELA_LOG(ERROR) << label << ": not a folder: " << params.path;
    return nullptr;
  }
  return std::make_unique<AudioDumpFile>(label, (std::filesystem::path(params.path) / name).string());
}

}  // namespace

int32_t AudioTransportImpl2::SetAudioDumpConfig(const AudioDumpParams& params) {
  VELA_LOG_T(INFO) << "SetAudioDumpConfig" << " Set apm dump enable : " << params.enable << " ,path :"
                   << params.path;
  std::lock_guard<std::mutex> lock(dump_config_mutex_);
  // Kept whatever the switches say, so audio_dump_config returns the parameters last given.
  audio_dump_params_ = params;
  const vela::media::AudioDumpConfig switches =
      options_.config ? options_.config->GetAudioDumpConfig() : vela::media::AudioDumpConfig();
  if (params.enable) {
    const struct {
      bool on;
      // References to the members, so setting told below makes each warning appear once in the
      // life of this transport, not at each call.
      bool& told;
      const char* key;
    } unwritten[] = {{switches.audio_neteq_dump, neteq_dump_told_, "andump"},
                     {switches.audio_device_dump, device_dump_told_, "addump"}};
    for (const auto& u : unwritten) {
      if (!u.on || u.told) continue;
      u.told = true;
      VELA_LOG_T(WARNING) << "SetAudioDumpConfig: \"" << u.key << "\" is on, but nothing writes that dump";
    }
  }
  if (!mixer_) return kOk;
  const bool on = switches.audio_recv_dump;
  // The replaced dump is completed here, off the playout thread.
  mixer_->SetAudioDump(on ? MakeDump("Playout dump", params, kPlayoutDumpFileName) : nullptr);
  return kOk;
}

AudioDumpParams AudioTransportImpl2::audio_dump_config() const {
  std::lock_guard<std::mutex> lock(dump_config_mutex_);
  return audio_dump_params_;
}

int32_t AudioTransportImpl2::SetSendStreamDumpConfig(const AudioDumpParams& params) {
  VELA_LOG_T(INFO) << "SetSendStreamDumpConfig, enable: " << params.enable << ", path: " << params.path;
  const bool on = options_.config && options_.config->GetAudioDumpConfig().audio_send_dump;
  std::unique_ptr<AudioDumpFile> dump = on ? MakeDump("Send dump", params, kSendDumpFileName) : nullptr;
  {
    // The new dump is made before the lock and the old one closed after it, so the capture thread
    // waits for a pointer swap and not for file work.
    std::lock_guard<std::mutex> lock(send_dump_mutex_);
    send_dump_set_.store(dump != nullptr);
    std::swap(dump, send_dump_);
  }
  return kOk;  // |dump|, the replaced one, is completed here
}

int32_t AudioTransportImpl2::SetInEarMonitoringEnable(bool enable) {
  // The exchange makes a repeated call do nothing, so the source is not added to the mixer twice.
  if (in_ear_enabled_.exchange(enable) == enable) return kOk;
  VELA_LOG_T(INFO) << "SetInEarMonitoringEnable" << " enable :" << enable;
  if (!mixer_) return kOk;
  if (enable) {
    mixer_->AddPlayoutSource(in_ear_.get());
  } else {
    // Taken out of the mixer before the queue is emptied, so that old speech is not waiting when
    // monitoring is enabled again.
    mixer_->RemovePlayoutSource(in_ear_.get());
    in_ear_->Clear();
  }
  return kOk;
}

int32_t AudioTransportImpl2::SetLoopbackDataScale(int32_t scale) {
  if (scale < 0 || scale > kMaxLoopbackDataScale) {
    VELA_LOG_T(ERROR) << "SetLoopbackDataScale, scale is out of range[0-"
                      << kMaxLoopbackDataScale << "]: " << scale;
    return kError;
  }
  VELA_LOG_T(INFO) << "loopback data scale: " << scale;
  // Read anew for each captured block and fixed into it when queued, so blocks already waiting
  // keep the scale they were pushed with.
  loopback_scale_.store(scale);
  return kOk;
}

void AudioTransportImpl2::AddCaptureSource(webrtc::AudioMixer::Source* source) {
  if (!source) return;
  std::lock_guard<std::mutex> lock(sources_mutex_);
  // A source added twice would be pulled twice per block and heard at double strength with gaps,
  // so a duplicate is ignored.
  if (std::find(capture_sources_.begin(), capture_sources_.end(), source) ==
      capture_sources_.end())
    capture_sources_.push_back(source);
  // A copy of the size that AfterProcessing can read without the lock. Set while the list is
  // locked, so the two agree once the lock is released.
  capture_source_count_.store(capture_sources_.size());
}

void AudioTransportImpl2::RemoveCaptureSource(webrtc::AudioMixer::Source* source) {
  // The sources are pulled under this lock, so once the call returns the source is out of use and
  // its owner may destroy it. A source that was never added is ignored.
  std::lock_guard<std::mutex> lock(sources_mutex_);
  capture_sources_.erase(std::remove(capture_sources_.begin(), capture_sources_.end(), source),
                         capture_sources_.end());
  capture_source_count_.store(capture_sources_.size());
}

size_t AudioTransportImpl2::capture_source_count() const {
  std::lock_guard<std::mutex> lock(sources_mutex_);
  return capture_sources_.size();
}

bool AudioTransportImpl2::AddPlayoutSource(webrtc::AudioMixer::Source* source) {
  return mixer_ && mixer_->AddPlayoutSource(source);
}

void AudioTransportImpl2::RemovePlayoutSource(webrtc::AudioMixer::Source* source) {
  if (mixer_) mixer_->RemovePlayoutSource(source);
}

void AudioTransportImpl2::SetStatsSources(std::shared_ptr<vela::media::FactoryStatsSources> sources) {
  // The listener is withdrawn from the old object before the pointer is replaced; afterwards there
  // would be no way to reach it. An id of 0 stands for no listener.
  if (stats_sources_ && registry_listener_) stats_sources_->RemoveRegistryListener(registry_listener_);
  registry_listener_ = 0;
  stats_sources_ = std::move(sources);
  // Without an analyser no one needs the registry, so no listener is added.
  if (mos_ && stats_sources_) {
    registry_listener_ = stats_sources_->AddRegistryListener(
        [mos = mos_.get()](const std::shared_ptr<vela::media::WebrtcStatistics>& registry) {
          mos->SetStatistics(registry);
        });
  }
}

void AudioTransportImpl2::SetDeviceDataObserver(webrtc::AudioDeviceDataObserver* observer) {
  std::lock_guard<std::mutex> lock(device_observer_mutex_);
  // Pointer and flag change together under the lock held around the observer's calls, so a
  // replaced observer is not called after this returns.
  device_observer_ = observer;
  device_observer_set_.store(observer != nullptr);
}

// ---- "audio_capture2_thread" ------------------------------------------------

int32_t AudioTransportImpl2::StartExternalSourceAudioCapture() {
  std::lock_guard<std::mutex> lock(capture2_mutex_);
  // A joinable thread means capture is already running, so a second start succeeds without making
  // another.
  if (capture2_thread_.joinable()) return kOk;
  VELA_LOG_T(INFO) << "StartExternalSourceAudioCapture";
  capture2_run_.store(true);
  capture2_thread_ = std::thread([this] { Capture2Loop(); });
  return kOk;
}

int32_t AudioTransportImpl2::StopExternalSourceAudioCapture() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(capture2_mutex_);
    if (!capture2_thread_.joinable()) return kOk;
    VELA_LOG_T(INFO) << "StopExternalSourceAudioCapture";
    capture2_run_.store(false);
    // Moved out so that the join happens without the lock: the thread may still be finishing a
    // block, and ExternalSourceAudioCaptureRunning must not wait for it. A second stop finds
    // nothing joinable and returns.
    thread = std::move(capture2_thread_);
  }
  thread.join();
  return kOk;
}

bool AudioTransportImpl2::ExternalSourceAudioCaptureRunning() const {
  std::lock_guard<std::mutex> lock(capture2_mutex_);
  return capture2_thread_.joinable();
}

// Sends one 10 ms stereo block per period while the microphone is idle. Deadlines advance by the
// period from the previous deadline, not from the wake-up time, so small delays do not add up to
// drift.
void AudioTransportImpl2::Capture2Loop() {
  rtc::SetCurrentThreadName("audio_capture2_thread");
  constexpr size_t kSamples = kCapture2SampleRate / 100;
  std::vector<int16_t> mix(kSamples * kCapture2Channels, 0);
  const auto period = options_.capture2_period;
  auto next = std::chrono::steady_clock::now();
  while (capture2_run_.load()) {
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) {
      // The last cycle ran past its period: the next starts at once.
      VELA_LOG_T(WARNING) << "Cost too much time to mix and send audio data. This may leads to large latency";
      // With a period of 10 ms, a loop 30 ms behind runs cycles back to back until it has caught
      // up, while one 60 ms behind starts again from now and drops the missed blocks.
      if (next < now - 5 * period) next = now;  // fell far behind: no burst
    }
    std::this_thread::sleep_until(next);
    // A stop may have come during the sleep; testing again avoids sending one more block.
    if (!capture2_run_.load()) break;
    // Sources are mixed into microphone blocks by AfterProcessing. Sending them from here as well
    // would take frames from them twice as fast.
    if (NowMs() - last_microphone_ms_.load(std::memory_order_relaxed) <
        kMicrophoneIdleAfter.count())
      continue;  // the microphone carries the sources
    uint32_t level = 0;
    // Shared with RecordedDataIsAvailable, so a returning microphone waits until this block is
    // through. It also covers capturer_block_.
    std::lock_guard<std::mutex> lock(capture_mutex_);
    std::fill(mix.begin(), mix.end(), 0);
    const bool contributed =
        MixCaptureSources(mix.data(), kSamples, kCapture2Channels, kCapture2SampleRate);
    // With the optimisation on, a cycle in which no source gave a frame sends nothing; with it
    // off, the engine gets a block of silence and keeps its steady rhythm.
    if (capture_optimize_ && !contributed) continue;
    // Tells AfterProcessing that the sources are already in this block. It must be cleared again
    // before the lock is released, or the next microphone block would go out without them.
    capturer_block_ = true;
    // The zeros are no delay, no clock drift and no microphone level; a level of 0 makes
    // ProcessCapture leave the analog gain control alone.
    ProcessCapture(mix.data(), kSamples, kCapture2Channels, kCapture2SampleRate, 0, 0, 0, false,
                   level, 0);
    capturer_block_ = false;
  }
}

}  // namespace zuv::base
