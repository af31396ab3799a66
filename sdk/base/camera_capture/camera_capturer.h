// The camera side of the device capturers:
//
// - CameraFormatSelector: a plain list of capture formats that picks the one
//   nearest to a request; the camera's own list, or a narrowed copy the
//   format watcher hands the camera.
// - WebRtcVideoCapturer: the camera capture object over the media engine's
//   video capture module (VideoCaptureFactory::Create with the device's
//   unique id). Formats come from the device's capabilities; frames arrive
//   on the module's own capture thread and go to every registered sink.
// - CameraCapturerImpl: the DeviceCapturer of a camera (type 1) that
//   VideoCapturerImpl drives: opens the capture object by unique id, starts
//   it at the best format for a request, keeps one VideoSinkAdapter per
//   capture-frame sink, and passes the object's events to its owner.
//
// Threads: CameraCapturerImpl's operations may be called from any thread;
// each runs on the capture thread (a blocking invoke from elsewhere). A call
// made from inside a camera frame delivery (a sink reacting to a frame, even
// by destroying the capturer) never waits for that delivery: the module is
// then stopped and released later on the capture thread instead of joining
// the thread the call runs on. WebRtcVideoCapturer's control calls run on
// the capture thread; its sink registry is locked, and removal from another
// thread waits for a delivery in progress, so a removed sink is never called
// after RemoveSink returns.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media/base/video_common.h"
#include "media_engine/rtc_base/message_thread.h"
#include "modules/video_capture/video_capture.h"
#include "sdk/base/camera_capture/camera_sink_adapter.h"
#include "sdk/base/capture/capture_event_sink.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/factory/video_capturer_base.h"
#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"

namespace zuv::base {

// The fourcc that accepts any pixel format.
inline constexpr uint32_t kAnyFourcc = 0xFFFFFFFF;
// The interval a frame rate of 0 asks for (the engine's minimum interval).
inline constexpr int64_t kMinFrameIntervalNs = 100000;

// 1 000 000 000 / fps; fps 0 gives kMinFrameIntervalNs.
int64_t FrameIntervalOf(int fps);
// The reverse for logs and restarts: 0 for an interval of 0.
int FpsOf(int64_t interval_ns);

// Where capture modules and device listings come from: the media engine's
// V4L2 module by default; tests substitute scripted ones.
struct CameraModuleSource {
  std::function<rtc::scoped_refptr<webrtc::VideoCaptureModule>(const std::string& unique_id)> create_module;
  std::function<std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>()> create_device_info;
  // The device's capabilities; empty: the device information's list. The
  // default probes like the release without its descriptor leak.
  std::function<std::vector<webrtc::VideoCaptureCapability>(const std::string& unique_id)> capabilities;
};
CameraModuleSource DefaultCameraModuleSource();
// The source new camera capturers use (the default when `source` has empty
// functions). For tests; process-wide.
void SetCameraModuleSource(CameraModuleSource source);
CameraModuleSource GetCameraModuleSource();

class CameraFormatSelector : public CameraDeviceSource {
 public:
  explicit CameraFormatSelector(std::vector<cricket::VideoFormat> formats) : formats_(std::move(formats)) {}
  std::vector<cricket::VideoFormat> Formats() const override { return formats_; }
  // The listed format nearest to `desired`: the smallest size difference at
  // or above the requested size first, then the nearest frame rate at or
  // above the requested one, a fourcc match breaking ties. False for an
  // empty list.
  bool GetBestCaptureFormat(const cricket::VideoFormat& desired, cricket::VideoFormat* best) const;
  // Removes the exact format (size, interval and fourcc); true when found.
  bool RemoveFormat(const cricket::VideoFormat& format);
  bool empty() const { return formats_.empty(); }

 private:
  std::vector<cricket::VideoFormat> formats_;
};

// How long a stop waits for the module's capture thread before it lets the
// stop finish in the background: above the module's 1 s wait for a frame
// (a stalled camera stops within it). An unplugged camera's capture thread
// has ended by then, so its stop is immediate.
inline constexpr int kCameraStopWaitMs = 1500;

class WebRtcVideoCapturer : public rtc::VideoSinkInterface<webrtc::VideoFrame>,
                            public std::enable_shared_from_this<WebRtcVideoCapturer> {
 public:
  WebRtcVideoCapturer(MvxConfigPtr config, CameraModuleSource source);
  ~WebRtcVideoCapturer() override;
  WebRtcVideoCapturer(const WebRtcVideoCapturer&) = delete;
  WebRtcVideoCapturer& operator=(const WebRtcVideoCapturer&) = delete;

  // Events the module's failures raise; not owned, may be null.
  void SetCaptureObserver(CaptureObserver* observer);
  // Finds the device by unique id, reads its capabilities and makes its
  // capture module. False when the id is not listed or no module is made.
  bool Init(const std::string& name, const std::string& unique_id);
  // The device's formats (null before Init or for a device with none).
  const std::vector<cricket::VideoFormat>* GetSupportedFormats() const;
  // On the device's formats; without any, the request itself in I420.
  bool GetBestCaptureFormat(const cricket::VideoFormat& desired, cricket::VideoFormat* best) const;
  // CS_STARTING when the module started at `format`, else CS_FAILED.
  CaptureState Start(const cricket::VideoFormat& format);
  // Stops the module and waits for its capture thread, at most
  // kCameraStopWaitMs when the object is shared: a slower stop goes on in
  // the background, holding the object, and the next Start makes a new
  // module. No frame reaches a sink once Stop has begun.
  void Stop();
  bool IsRunning() const;
  // Never in a starting state: the module starts synchronously.
  bool IsStarting() const { return false; }
  const cricket::VideoFormat* GetCaptureFormat() const { return running_ ? &capture_format_ : nullptr; }

  // Sinks get every frame from the module's thread. `wait` false skips the
  // wait for a delivery in progress (the caller is that delivery).
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants);
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool wait = true);
  // No further frame reaches a sink (the module may still run).
  void Detach();

  // The module's frames.
  void OnFrame(const webrtc::VideoFrame& frame) override;

  // True on a thread that is delivering a camera frame right now.
  static bool InDelivery();

 private:
  const MvxConfigPtr config_;
  const CameraModuleSource source_;
  CaptureObserver* observer_ = nullptr;
  std::string unique_id_;
  rtc::scoped_refptr<webrtc::VideoCaptureModule> module_;
  std::vector<cricket::VideoFormat> formats_;
  bool has_formats_ = false;
  bool running_ = false;
  cricket::VideoFormat capture_format_;

  mutable std::mutex sinks_mutex_;
  std::condition_variable idle_;
  std::vector<rtc::VideoSinkInterface<webrtc::VideoFrame>*> sinks_;  // guarded by sinks_mutex_
  int delivering_ = 0;                                               // guarded by sinks_mutex_
  bool detached_ = false;                                            // guarded by sinks_mutex_
};

class CameraCapturerImpl : public DeviceCapturer, public CaptureObserver {
 public:
  // `thread` and `owner` are not owned; `owner` may be null. An empty
  // configuration reads the process-wide one.
  CameraCapturerImpl(rtc::MessageThread* thread, CaptureObserver* owner, MvxConfigPtr config);
  ~CameraCapturerImpl() override;
  CameraCapturerImpl(const CameraCapturerImpl&) = delete;
  CameraCapturerImpl& operator=(const CameraCapturerImpl&) = delete;

  // DeviceCapturer. Open: 0, or -1 when the device cannot be opened (the
  // capture object is then dropped, IsOpened false). Start: 0, or -1 when
  // the module does not start. Close answers 0 always.
  void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) override;
  void RemoveSink(CaptureFrameSink* sink) override;
  int GetType() override { return kCaptureTypeCamera; }
  std::string GetId() override;
  int Open(const std::string& id) { return Open(kCaptureTypeCamera, id); }
  int Open(int type, const std::string& id) override;
  void Close() override;
  int Start(int width, int height, int fps) override;
  void Stop() override;
  bool IsOpened() override;
  bool IsStarting() override;
  bool IsCapturing() override;
  void SetCaptureOptions(const ScreenCaptureOptions* options) override {}
  const ScreenCaptureOptions* GetCaptureOptions() override { return nullptr; }
  void SetCaptureConfig(int width, int height, int fps) override {}
  bool IsFormatSupport(int width, int height, int fps) override;
  void AddObserver(const std::weak_ptr<VideoCapturerObserver>& observer) override {}
  void RemoveObserver(const std::weak_ptr<VideoCapturerObserver>& observer) override {}
  // The desired format of the last start (all zero before one, and after a
  // stop with "fixCameraFormatInvalid" on). Capture thread.
  const cricket::VideoFormat* GetDesiredFormat() override { return &desired_format_; }
  // Narrows the formats Start chooses from (the watcher's selector, or the
  // owner's known working format); null restores the device's own list.
  void SetCameraDeviceSource(std::shared_ptr<CameraDeviceSource> source) override;
  const cricket::VideoFormat* GetCaptureFormat() override;
  std::vector<cricket::VideoFormat> GetSupportedFormats() override;
  std::map<CaptureFrameSink*, SinkSetting> GetSinks() override;

  // CaptureObserver: the capture object's events, passed to the owner.
  void OnCaptureError(int code, int64_t detail, const std::string& message) override;
  void SetCaptureType(const std::string& name) override;

 private:
  template <class R, class F>
  R OnThread(const char* name, F&& body);
  int OpenBody(const std::string& id);
  void CloseBody(bool from_delivery);
  int StartBody(int width, int height, int fps);
  void StopBody(bool from_delivery);
  void AddOrUpdateSinkBody(CaptureFrameSink* sink, const SinkSetting& setting);
  void RemoveSinkBody(CaptureFrameSink* sink, bool from_delivery);
  // Drops the capture object; from a delivery its module stops later on the
  // capture thread.
  void ReleaseCaptureObject(bool from_delivery);
  std::string Tag() const;

  rtc::MessageThread* const thread_;
  CaptureObserver* const owner_;
  const MvxConfigPtr config_;
  const CameraModuleSource source_;

  // Capture thread.
  std::shared_ptr<WebRtcVideoCapturer> capture_object_;
  std::string device_id_;
  cricket::VideoFormat desired_format_{0, 0, 0, 0};
  cricket::VideoFormat capture_format_{0, 0, 0, 0};
  std::shared_ptr<CameraDeviceSource> format_selector_;
  CapturerSinkBroadcaster broadcaster_;
  std::vector<std::unique_ptr<VideoSinkAdapter>> adapters_;
};

// The camera capturer for CaptureDeviceFactory::CreateCameraCapturer.
std::unique_ptr<DeviceCapturer> CreateCameraCapturer(rtc::MessageThread* thread,
                                                     CaptureObserver* owner,
                                                     const MvxConfigPtr& config);

}  // namespace zuv::base
