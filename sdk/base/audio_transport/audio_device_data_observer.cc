#include "sdk/base/audio_transport/audio_device_data_observer.h"

#include <string.h>

#include <utility>

#include "api/audio/audio_frame.h"
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/queued_task.h"
#include "sdk/base/runtime/routine_queue.h"

namespace zuv::base {
namespace {

bool UsableBlock(const void* samples, size_t samples_per_channel, size_t channels) {
  return samples && channels > 0 && samples_per_channel > 0 &&
         samples_per_channel * channels <= webrtc::AudioFrame::kMaxDataSizeSamples;
}

}  // namespace

// Reports the capture level; asks to run again every time (Run() false).
class AudioDeviceDataObserverImpl::LevelTask : public rtc::QueuedTask {
 public:
  explicit LevelTask(AudioDeviceDataObserverImpl* owner) : owner_(owner) {}
  bool Run() override {
    owner_->ReportLevel();
    return false;
  }

 private:
  AudioDeviceDataObserverImpl* const owner_;
};

AudioDeviceDataObserverImpl::AudioDeviceDataObserverImpl(
    std::shared_ptr<vela::media::MvxConfig> config)
    : AudioDeviceDataObserverImpl(std::move(config), Options()) {}

AudioDeviceDataObserverImpl::AudioDeviceDataObserverImpl(
    std::shared_ptr<vela::media::MvxConfig> config,
    Options options)
    : clock_(options.clock ? options.clock : webrtc::Clock::GetRealTimeClock()),
      level_report_interval_ms_(options.level_report_interval_ms),
      start_time_ms_(clock_->TimeInMilliseconds()) {
  VELA_LOG_T(INFO) << "AudioDeviceDataObserverImpl::ctor";
  const auto cfg = vela::media::GetMvxConfig(config);
  capture_forwarding_ = cfg->GetExAudioProcessingConfig().bf_enable ||
                        cfg->GetSwitchValue("enable_starbucks3d0_processing", false);
  if (cfg->GetAudioPreloadConfig().reserve_level_observer_queue) EnableAudioLevelObserver(true);
}

AudioDeviceDataObserverImpl::~AudioDeviceDataObserverImpl() {
  VELA_LOG_T(INFO) << "AudioDeviceDataObserverImpl::~dtor";
  std::unique_ptr<RoutineQueue> queue;
  {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    queue = std::move(level_queue_);
  }
  // Outside the lock: the level task only tries it, but the queue's thread
  // is joined here.
  queue.reset();
}

int32_t AudioDeviceDataObserverImpl::SinceStartMs() const {
  return static_cast<int32_t>(clock_->TimeInMilliseconds() - start_time_ms_);
}

void AudioDeviceDataObserverImpl::OnCaptureData(const void* samples,
                                                size_t samples_per_channel,
                                                size_t /*bytes_per_sample*/,
                                                size_t channels,
                                                uint32_t sample_rate) {
  if (!UsableBlock(samples, samples_per_channel, channels)) return;
  if (capture_forwarding_) {
    std::lock_guard<std::mutex> lock(capture_sink_mutex_);
    if (capture_sink_)
      capture_sink_->OnData(samples, samples_per_channel, 2 * channels, channels, sample_rate);
  }
  if (capture_mute_.load()) {
    // The caller hands its own writable block.
    memset(const_cast<void*>(samples), 0, 2 * channels * samples_per_channel);
    capture_level_.store(0);
    capture_level_time_.store(SinceStartMs());
    return;
  }
  if (++capture_counter_ < kLevelEveryBlocks) return;
  capture_counter_ = 0;
  capture_level_.store(WebRtcSpl_MaxAbsValueW16(static_cast<const int16_t*>(samples),
                                                samples_per_channel * channels));
  capture_level_time_.store(SinceStartMs());
}

void AudioDeviceDataObserverImpl::OnRenderData(const void* samples,
                                               size_t samples_per_channel,
                                               size_t bytes_per_sample,
                                               size_t channels,
                                               uint32_t sample_rate) {
  if (!UsableBlock(samples, samples_per_channel, channels)) return;
  if (++render_counter_ >= kLevelEveryBlocks) {
    render_counter_ = 0;
    render_level_.store(WebRtcSpl_MaxAbsValueW16(static_cast<const int16_t*>(samples),
                                                 samples_per_channel * channels));
    render_level_time_.store(SinceStartMs());
  }
  std::lock_guard<std::mutex> lock(render_sink_mutex_);
  if (render_sink_)
    render_sink_->OnData(samples, samples_per_channel, bytes_per_sample, channels, sample_rate);
}

int32_t AudioDeviceDataObserverImpl::SetAudioLevelObserver(AudioLevelObserver* observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  level_observer_ = observer;
  return 0;
}

int32_t AudioDeviceDataObserverImpl::SetRenderDataSink(AudioDeviceDataSink* sink) {
  std::lock_guard<std::mutex> lock(render_sink_mutex_);
  render_sink_ = sink;
  return 0;
}

void AudioDeviceDataObserverImpl::SetCaptureDataSink(AudioDeviceDataSink* sink) {
  std::lock_guard<std::mutex> lock(capture_sink_mutex_);
  capture_sink_ = sink;
}

int32_t AudioDeviceDataObserverImpl::LevelIfFresh(const std::atomic<int32_t>& level,
                                                  const std::atomic<int32_t>& time) const {
  if (SinceStartMs() - time.load() > kLevelMaxAgeMs) return 0;
  return level.load();
}

int32_t AudioDeviceDataObserverImpl::GetCaptureLevel() const {
  return LevelIfFresh(capture_level_, capture_level_time_);
}

int32_t AudioDeviceDataObserverImpl::GetRenderLevel() const {
  return LevelIfFresh(render_level_, render_level_time_);
}

void AudioDeviceDataObserverImpl::ReportLevel() {
  std::unique_lock<std::mutex> lock(observer_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !level_observer_) return;
  AudioLevelObserver* observer = level_observer_;
  const int32_t level = GetCaptureLevel();
  // The observer is called under the lock: once SetAudioLevelObserver has
  // replaced it, it is never called again.
  observer->OnLevel(level);
}

void AudioDeviceDataObserverImpl::EnableAudioLevelObserver(bool enable) {
  std::unique_ptr<RoutineQueue> gone;
  {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    if (!enable) {
      gone = std::move(level_queue_);
    } else if (!level_queue_) {
      level_queue_ = std::make_unique<RoutineQueue>(RTC_FROM_HERE_WITH_FUNCTION(
                                                        "EnableAudioLevelObserver"),
                                                    "AudioLevelRoutineQueue");
      level_queue_->PostDelayedTask(std::make_unique<LevelTask>(this), level_report_interval_ms_);
    }
  }
  // Joined outside the lock, which a running level task may be trying.
}

}  // namespace zuv::base
