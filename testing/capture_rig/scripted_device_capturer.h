// The capture rig: a scripted inner device capturer and the factory that
// makes it, for tests of VideoCapturerImpl without a camera or a screen.
//
// ScriptedDeviceCapturer answers every control call as its script says,
// records each call (and whether it ran on the capture thread), raises any
// event code through the owner's CaptureObserver, and delivers numbered
// pattern frames (media_engine/pc/video_pattern) in a chosen size and layout
// (I420 in a capture-path holder, raw I420 bytes, ARGB, BGRA, a native
// buffer) one by one or paced on a thread of its own. Raw bytes are
// overwritten right after each delivery, so a consumer that keeps the
// pointer instead of copying sees the damage.
//
// Threads: control calls come from the capture thread; the test side
// (Deliver*, RaiseEvent, Pump, the getters) from any thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/capture/video_capture_frame.h"

namespace vela::testing {

enum class RigLayout { kI420Holder, kI420Raw, kARGB, kBGRA, kNative };

struct CapturerScript {
  int open_result = 0;
  int start_result = 0;
  // What IsCapturing reads after a successful Start.
  bool capturing_after_start = true;
  bool support720 = true;
  bool support1080 = false;
  // Reported through SetCaptureType at Open.
  std::string capture_type = "ScriptedCapture";
  // A screen keeps an options record; a camera keeps none.
  bool keeps_options = false;
};

// A numbered pattern frame: `number` drawn into a width x height I420 buffer.
rtc::scoped_refptr<webrtc::I420Buffer> PatternBuffer(int number, int width, int height);
// The number the pattern carries, or -1.
int DecodePattern(const webrtc::VideoFrameBuffer& buffer);

class ScriptedDeviceCapturer : public zuv::base::DeviceCapturer {
 public:
  ScriptedDeviceCapturer(rtc::MessageThread* thread,
                         zuv::base::CaptureObserver* events,
                         CapturerScript script,
                         std::function<void(ScriptedDeviceCapturer*)> on_destroy);
  ~ScriptedDeviceCapturer() override;

  void AddOrUpdateSink(zuv::base::CaptureFrameSink* sink, const zuv::base::SinkSetting& setting) override;
  void RemoveSink(zuv::base::CaptureFrameSink* sink) override;
  int Open(int type, const std::string& id) override;
  void Close() override;
  int Start(int width, int height, int fps) override;
  void Stop() override;
  bool IsOpened() override;
  bool IsStarting() override;
  bool IsCapturing() override;
  void SetCaptureOptions(const zuv::base::ScreenCaptureOptions* options) override;
  const zuv::base::ScreenCaptureOptions* GetCaptureOptions() override;
  void SetCaptureConfig(int width, int height, int fps) override;
  bool IsFormatSupport(int width, int height, int fps) override;
  void AddObserver(const std::weak_ptr<zuv::base::VideoCapturerObserver>& observer) override;
  void RemoveObserver(const std::weak_ptr<zuv::base::VideoCapturerObserver>& observer) override;
  const cricket::VideoFormat* GetDesiredFormat() override;
  void SetCameraDeviceSource(std::shared_ptr<zuv::base::CameraDeviceSource> source) override;

  // ---- Test side ----
  // Raises one event on the calling thread.
  void RaiseEvent(int code, int64_t detail, const std::string& message);
  // One frame to every sink on the calling thread.
  void DeliverFrame(int number, int width, int height, RigLayout layout, int64_t timestamp_ms);
  // Any record, as given.
  void DeliverRecord(const zuv::base::VideoCaptureFrame& frame);
  // Numbered frames from `first` at `fps`, each stamped with the time it
  // was due, on a thread of its own until StopPump (also done on
  // destruction).
  void StartPump(int first, int width, int height, int fps, RigLayout layout);
  void StopPump();
  int pumped() const { return pumped_.load(); }

  // "Open(1,cam)", "Start(640,360,30)", "Stop", "Close", ...
  std::vector<std::string> calls() const;
  // Every control call ran on the capture thread.
  bool all_calls_on_capture_thread() const { return !off_thread_call_.load(); }
  size_t sink_count() const;
  int config_width() const;
  std::vector<std::weak_ptr<zuv::base::VideoCapturerObserver>> observers() const;
  std::shared_ptr<zuv::base::CameraDeviceSource> device_source() const;
  void set_capturing(bool capturing);

 private:
  void Record(const std::string& call);
  void Deliver(const zuv::base::VideoCaptureFrame& frame);

  rtc::MessageThread* const thread_;
  zuv::base::CaptureObserver* const events_;
  const CapturerScript script_;
  std::function<void(ScriptedDeviceCapturer*)> on_destroy_;

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::pair<zuv::base::CaptureFrameSink*, zuv::base::SinkSetting>> sinks_;
  std::vector<std::weak_ptr<zuv::base::VideoCapturerObserver>> observers_;
  std::shared_ptr<zuv::base::CameraDeviceSource> device_source_;
  bool opened_ = false;
  bool capturing_ = false;
  int config_width_ = 0;
  zuv::base::ScreenCaptureOptions options_;
  cricket::VideoFormat desired_;
  std::atomic<bool> off_thread_call_{false};

  std::mutex pump_mutex_;
  std::thread pump_;
  std::atomic<bool> pumping_{false};
  std::atomic<int> pumped_{0};
};

// Scripted format watcher: a sink that keeps the result callback; the test
// reports through it.
class ScriptedWatcher : public zuv::base::VideoCapturerWatcher {
 public:
  // `requested` is the camera's desired-format record, read when reporting.
  ScriptedWatcher(zuv::base::CaptureFormatResult result,
                  const cricket::VideoFormat* requested,
                  std::function<void(ScriptedWatcher*)> on_destroy);
  ~ScriptedWatcher() override;
  void OnFrame(const zuv::base::VideoCaptureFrame& frame) override { ++frames_; }
  void Report(const cricket::VideoFormat* captured) {
    result_(requested_ ? *requested_ : cricket::VideoFormat(), captured);
  }
  int frames() const { return frames_.load(); }

 private:
  zuv::base::CaptureFormatResult result_;
  const cricket::VideoFormat* const requested_;
  std::function<void(ScriptedWatcher*)> on_destroy_;
  std::atomic<int> frames_{0};
};

class ScriptedDeviceFactory : public zuv::base::CaptureDeviceFactory {
 public:
  CapturerScript script;
  // Make nothing at all (the -104 path).
  bool make_nothing = false;
  // Make format watchers (camera starts without a known format).
  bool make_watchers = false;

  std::unique_ptr<zuv::base::DeviceCapturer> CreateCameraCapturer(rtc::MessageThread* thread,
                                                                       zuv::base::CaptureObserver* events,
                                                                       const zuv::base::MvxConfigPtr& config) override;
  std::unique_ptr<zuv::base::DeviceCapturer> CreateScreenCapturer(rtc::MessageThread* thread,
                                                                       zuv::base::CaptureObserver* events,
                                                                       const zuv::base::MvxConfigPtr& config) override;
  std::shared_ptr<zuv::base::CameraDeviceSource> CreateCameraDeviceSource(
      const std::vector<cricket::VideoFormat>& formats,
      const zuv::base::MvxConfigPtr& config) override;
  std::unique_ptr<zuv::base::VideoCapturerWatcher> CreateFormatWatcher(rtc::MessageThread* thread,
                                                                       zuv::base::VideoCapturerImpl* capturer,
                                                                       const cricket::VideoFormat* desired,
                                                                       zuv::base::CaptureFormatResult result,
                                                                       const zuv::base::MvxConfigPtr& config) override;

  // The live capturer made last, or null once it is gone.
  ScriptedDeviceCapturer* last() const;
  ScriptedWatcher* last_watcher() const;
  int made() const;

 private:
  // Outlives the factory while a capturer or watcher it made lives.
  struct Tracker {
    std::mutex mutex;
    ScriptedDeviceCapturer* last = nullptr;
    ScriptedWatcher* last_watcher = nullptr;
    int made = 0;
  };
  std::unique_ptr<zuv::base::DeviceCapturer> Make(rtc::MessageThread* thread, zuv::base::CaptureObserver* events);

  const std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
};

// Installs a fresh factory for the lifetime of the object.
class ScopedScriptedFactory {
 public:
  ScopedScriptedFactory();
  ~ScopedScriptedFactory();
  ScriptedDeviceFactory* operator->() const { return factory_.get(); }
  ScriptedDeviceFactory& get() const { return *factory_; }

 private:
  std::shared_ptr<ScriptedDeviceFactory> factory_;
};

}  // namespace vela::testing
