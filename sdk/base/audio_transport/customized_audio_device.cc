#include "sdk/base/audio_transport/customized_audio_device.h"

#include <utility>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/units/time_delta.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/device_ctl/device_ctl.h"

namespace zuv::base {

CustomizedAudioDeviceImpl::CustomizedAudioDeviceImpl(DeviceCtl* device_ctl,
                                                     std::shared_ptr<vela::media::MvxConfig> config,
                                                     int64_t log_interval_ms)
    : task_queue_factory_(webrtc::CreateDefaultTaskQueueFactory()),
      timer_(std::make_unique<rtc::TaskQueue>(task_queue_factory_->CreateTaskQueue(
          "CustomizedAudioDeviceTimer", webrtc::TaskQueueFactory::Priority::NORMAL))),
      log_interval_ms_(log_interval_ms),
      device_ctl_(device_ctl),
      config_(std::move(config)) {
  VELA_LOG_T(INFO) << "CustomizedAudioDeviceImpl ctor.";
}

CustomizedAudioDeviceImpl::~CustomizedAudioDeviceImpl() {
  VELA_LOG_T(INFO) << "CustomizedAudioDeviceImpl dtor.";
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    if (capture_started_) {
      capture_started_ = false;
      PostTick(Tick::kStop);
    }
  }
  config_.reset();
  // Waits for a running task; tasks still queued are dropped. Deleted in
  // place rather than by reset(), which nulls timer_ first: a tick running
  // meanwhile posts its next tick through timer_ (the dying queue drops it).
  std::default_delete<rtc::TaskQueue>()(timer_.get());
  (void)timer_.release();
}

void CustomizedAudioDeviceImpl::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  std::lock_guard<std::mutex> render_lock(render_mutex_);
  std::lock_guard<std::mutex> capture_lock(capture_mutex_);
  callback_ = transport;
}

int CustomizedAudioDeviceImpl::StartCustomCapture() {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  if (device_ctl_) {
    if (vela::media::GetMvxConfig(config_)->GetSwitchValue("enable_audio_device_thread", false)) {
      device_ctl_->StopAudioRecording();
    } else if (!recording_held_) {
      // The engine's audio state starts the microphone for every new sending
      // stream, also after a stop; its blocks would then interleave with the
      // application's in the transport. Held, it stays closed.
      recording_held_ = device_ctl_->SetRecordingHold(true) == kDeviceCtlOk;
      if (!recording_held_) {
        VELA_LOG_T(WARNING) << "StartCustomCapture: recording cannot be held, stopped once";
        if (device_ctl_->Recording())
          device_ctl_->StopRecording();
      }
    }
    device_ctl_->StopExternalSourceAudioCapture();
  }
  {
    // Here rather than on the timer queue: a delivery right after the start
    // is never lost to a late reset.
    std::lock_guard<std::mutex> count_lock(count_mutex_);
    delivered_ = 0;
  }
  PostTick(Tick::kStart);
  capture_started_ = true;
  return kOk;
}

int CustomizedAudioDeviceImpl::StopCustomCapture() {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  PostTick(Tick::kStop);
  capture_started_ = false;
  if (recording_held_ && device_ctl_) {
    recording_held_ = false;
    if (device_ctl_->SetRecordingHold(false) != kDeviceCtlOk)
      VELA_LOG_T(WARNING) << "StopCustomCapture: recording not enabled again";
  }
  return kOk;
}

int CustomizedAudioDeviceImpl::StartCustomRender() {
  std::lock_guard<std::mutex> lock(render_mutex_);
  if (device_ctl_ && !playout_held_) {
    // The engine starts the playout device again for every new receiving
    // stream; a running device would take part of the audio the custom
    // render pulls. Held, it stays stopped.
    playout_held_ = device_ctl_->SetPlayoutHold(true) == kDeviceCtlOk;
    if (!playout_held_) {
      VELA_LOG_T(WARNING) << "StartCustomRender: the playout device cannot be held, stopped once";
      if (vela::media::GetMvxConfig(config_)->GetSwitchValue("enable_audio_device_thread",
                                                             false)) {
        device_ctl_->StopAudioPlayout();
      } else if (device_ctl_->Playing()) {
        device_ctl_->StopPlayout();
      }
    }
  }
  render_started_ = true;
  return kOk;
}

int CustomizedAudioDeviceImpl::StopCustomRender() {
  std::lock_guard<std::mutex> lock(render_mutex_);
  render_started_ = false;
  ReleasePlayoutHold();
  return kOk;
}

void CustomizedAudioDeviceImpl::ReleasePlayoutHold() {
  if (!playout_held_ || !device_ctl_) return;
  playout_held_ = false;
  // What the engine asked of the device meanwhile applies again.
  if (device_ctl_->SetPlayoutHold(false) != kDeviceCtlOk)
    VELA_LOG_T(WARNING) << "StopCustomRender: playout did not start again";
}

int CustomizedAudioDeviceImpl::DeliverRecordedData(const void* samples,
                                                   unsigned int samples_per_channel,
                                                   unsigned int bytes_per_sample,
                                                   unsigned int channels,
                                                   int sample_rate,
                                                   uint16_t delay_ms) {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  if (!capture_started_) {
    VELA_LOG_T(WARNING) << "DeliverRecordedData: custom capture not started";
    return kError;
  }
  if (!IsValidAudioBlock(samples, samples_per_channel, channels, sample_rate) ||
      (bytes_per_sample != 2 && bytes_per_sample != 2 * channels)) {
    VELA_LOG_T(ERROR) << "DeliverRecordedData: refused block, samples " << samples_per_channel
                      << ", bytes " << bytes_per_sample << ", channels " << channels
                      << ", rate " << sample_rate << (samples ? "" : ", no data");
    return kError;
  }
  if (!callback_) {
    VELA_LOG_T(INFO) << "audio callback is null";
    return kError;
  }
  uint32_t new_mic_level = 0;
  callback_->RecordedDataIsAvailable(samples, samples_per_channel, 2 * channels, channels,
                                     static_cast<uint32_t>(sample_rate), delay_ms, 0, 0, false,
                                     new_mic_level);
  std::lock_guard<std::mutex> count_lock(count_mutex_);
  ++delivered_;
  return kOk;
}

int CustomizedAudioDeviceImpl::RequestPlayoutData(void* samples,
                                                  unsigned int samples_per_channel,
                                                  unsigned int bytes_per_sample,
                                                  unsigned int channels,
                                                  int sample_rate) {
  std::lock_guard<std::mutex> lock(render_mutex_);
  if (!render_started_) return kError;
  if (!IsValidAudioBlock(samples, samples_per_channel, channels, sample_rate) ||
      (bytes_per_sample != 2 && bytes_per_sample != 2 * channels)) {
    VELA_LOG_T(ERROR) << "RequestPlayoutData: refused request, samples " << samples_per_channel
                      << ", bytes " << bytes_per_sample << ", channels " << channels
                      << ", rate " << sample_rate << (samples ? "" : ", no buffer");
    return kError;
  }
  if (!callback_) return kError;
  size_t samples_out = 0;
  int64_t elapsed_time_ms = -1;
  int64_t ntp_time_ms = -1;
  callback_->NeedMorePlayData(samples_per_channel, 2 * channels, channels,
                              static_cast<uint32_t>(sample_rate), samples, samples_out,
                              &elapsed_time_ms, &ntp_time_ms);
  return kOk;
}

int64_t CustomizedAudioDeviceImpl::delivered_count() {
  std::lock_guard<std::mutex> lock(count_mutex_);
  return delivered_;
}

void CustomizedAudioDeviceImpl::PostTick(Tick kind) {
  timer_->PostTask([this, kind] { OnTick(kind, 0); });
}

void CustomizedAudioDeviceImpl::OnTick(Tick kind, int64_t generation) {
  const int64_t started = rtc::TimeMillis();
  if (kind == Tick::kStop) {
    ticking_ = false;
    return;
  }
  if (kind == Tick::kStart) {
    // A chain of an earlier start ends at its next tick.
    ++generation_;
    last_tick_ms_ = started;
    ticking_ = true;
    tick_count_ = 0;
  } else if (!ticking_ || generation != generation_) {
    return;
  }
  const int64_t elapsed = started - last_tick_ms_;
  last_tick_ms_ = started;
  int64_t count;
  {
    std::lock_guard<std::mutex> lock(count_mutex_);
    count = delivered_;
  }
  if (elapsed > 0 && tick_count_ > 0) {
    VELA_LOG_T(INFO) << "[ExternalREC :" << elapsed << "msec] callbacks: " << count - last_logged_;
    last_logged_ = count;
  } else if (kind == Tick::kStart) {
    // The count restarted at 0 with the capture: what arrived before this
    // task ran belongs to the first interval.
    last_logged_ = 0;
  }
  ++tick_count_;
  const int64_t delay = log_interval_ms_ - (rtc::TimeMillis() - started);
  timer_->PostDelayedTask([this, current = generation_] { OnTick(Tick::kTick, current); },
                          webrtc::TimeDelta::Millis(delay > 0 ? delay : 0));
}

}  // namespace zuv::base
