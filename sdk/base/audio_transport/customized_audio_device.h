// CustomizedAudioDeviceImpl: the device behind custom audio capture and
// render. With custom capture started, the application's recorded blocks go
// straight into the audio transport as if a microphone had delivered them;
// with custom render started, the application pulls playout blocks from it.
// While custom render runs, the device control holds the playout device
// (DeviceCtl::SetPlayoutHold): it stays stopped, also when the engine starts
// it for a new receiving stream, so that the custom render alone pulls the
// playout audio; stopping the render releases it. A device control that
// cannot hold has its playout stopped once at the start instead. Custom
// capture holds recording the same way (DeviceCtl::SetRecordingHold): the
// microphone stays closed while the application's blocks feed the transport.
// The device control makes one in Init and registers the audio transport.
//
// Blocks are checked before the transport sees them: rate / 100 samples per
// channel, rate in {8, 16, 32, 44.1, 48, 96} kHz, 1 or 2 channels, non-null.
// Bytes per sample is per channel sample (2); a frame's bytes (2 x channels)
// is taken as well; the transport is always handed 2 x channels. Anything
// else answers -1 with one log line.
//
// While custom capture runs, a timer on "CustomizedAudioDeviceTimer" logs
// every 5 s how many blocks were delivered in that interval.
//
// Threads: the capture side (start, stop, delivery) is serialised by the
// capture lock, the render side by the render lock; RegisterAudioCallback
// takes render then capture lock (the only place taking both).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>

#include "api/task_queue/task_queue_factory.h"
#include "media_engine/api/mvx_config.h"
#include "modules/audio_device/include/audio_device_defines.h"
#include "rtc_base/task_queue.h"

namespace zuv::base {

class DeviceCtl;

class CustomizedAudioDeviceImpl {
 public:
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kError = -1;
  static constexpr int64_t kLogIntervalMs = 5000;

  // |device_ctl| is not owned and may be null (tests).
  CustomizedAudioDeviceImpl(DeviceCtl* device_ctl,
                            std::shared_ptr<vela::media::MvxConfig> config,
                            int64_t log_interval_ms = kLogIntervalMs);
  virtual ~CustomizedAudioDeviceImpl();
  CustomizedAudioDeviceImpl(const CustomizedAudioDeviceImpl&) = delete;
  CustomizedAudioDeviceImpl& operator=(const CustomizedAudioDeviceImpl&) = delete;

  virtual int StartCustomCapture();
  virtual int StopCustomCapture();
  virtual int StartCustomRender();
  virtual int StopCustomRender();
  virtual int DeliverRecordedData(const void* samples,
                                  unsigned int samples_per_channel,
                                  unsigned int bytes_per_sample,
                                  unsigned int channels,
                                  int sample_rate,
                                  uint16_t delay_ms);
  // Fills |samples| with samples_per_channel x channels 16-bit samples.
  virtual int RequestPlayoutData(void* samples,
                                 unsigned int samples_per_channel,
                                 unsigned int bytes_per_sample,
                                 unsigned int channels,
                                 int sample_rate);

  void RegisterAudioCallback(webrtc::AudioTransport* transport);

  // Blocks delivered since custom capture started.
  int64_t delivered_count();

 private:
  enum class Tick { kStart, kStop, kTick };
  // Render lock held.
  void ReleasePlayoutHold();
  void PostTick(Tick kind);
  void OnTick(Tick kind, int64_t generation);

  webrtc::AudioTransport* callback_ = nullptr;  // guarded by both locks
  std::mutex render_mutex_;
  std::mutex capture_mutex_;
  bool capture_started_ = false;  // guarded by capture_mutex_
  // The device control holds recording for the custom capture.
  bool recording_held_ = false;   // guarded by capture_mutex_
  bool render_started_ = false;   // guarded by render_mutex_
  // The device control holds the playout device for the custom render.
  bool playout_held_ = false;     // guarded by render_mutex_
  std::unique_ptr<webrtc::TaskQueueFactory> task_queue_factory_;
  std::unique_ptr<rtc::TaskQueue> timer_;
  int64_t last_tick_ms_ = 0;     // timer queue
  bool ticking_ = false;         // timer queue
  const int64_t log_interval_ms_;
  int64_t tick_count_ = 0;       // timer queue
  int64_t generation_ = 0;       // timer queue: the current start
  std::mutex count_mutex_;
  int64_t delivered_ = 0;        // guarded by count_mutex_
  int64_t last_logged_ = 0;      // timer queue
  DeviceCtl* const device_ctl_;
  std::shared_ptr<vela::media::MvxConfig> config_;
};

}  // namespace zuv::base
