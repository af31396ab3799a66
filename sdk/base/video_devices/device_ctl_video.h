// The device control's video half: the camera list, the screen and window
// list, the video device thread with its one-shot watchdog, and the video
// device event interface. DeviceCtlImpl owns one DeviceCtlVideo for its whole
// life (Start in Init, Stop in Uninit) and forwards its video operations to
// it; DeviceCtlProxy lists screens and windows itself with ListScreenDevices.
//
// Camera list: the release's V4L2 device information, one entry per unique
// id (two identical webcams differ only by their bus, so the id and not the
// name tells a duplicate); a camera is virtual when the V4L2 node carrying its
// unique id belongs to a loopback driver or its name contains "virtual" in any
// case, and with CameraListOptions::virtual_last virtual cameras come after
// all others.
//
// Video work is asynchronous when "enable_register_video_observer_async" or
// "enable_video_capture_async" is set at Start: only then a thread
// "video_device_thread" exists, with the watchdog that reports a thread which
// never ran its heartbeat stamp through OnVideoThreadHang, once per Start.
// With "enable_video_capture_async" (read at each call) VideoDeviceInfos
// answers an empty list and the observer receives the list later, once.
//
// Threads: every operation may be called from any thread; Start and Stop are
// serialised by the owner (DeviceCtlImpl's Init/Uninit). Observer calls run
// on the SDK's application-observer queue, the watchdog's check on the SDK
// main thread; queued tasks hold only weak references.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "modules/video_capture/video_capture.h"
#include "sdk/base/device_ctl/device_ctl.h"

namespace rtc {
class MessageThread;
}

namespace zuv::base {

class RoutineThread;
class ThreadProxy;

inline constexpr char kVideoDeviceThreadName[] = "video_device_thread";

// The watchdog's delays (milliseconds): the heartbeat stamp on the video
// device thread, the check on the SDK main thread, and the age of the stamp
// beyond which the check reports a hang.
struct VideoDeviceTimings {
  int stamp_delay_ms = 10000;
  int check_delay_ms = 30000;
  int expiry_ms = 30000;
};

struct CameraListOptions {
  // Virtual cameras after all others (and marked virtual); false keeps every
  // camera in place, marked not virtual.
  bool virtual_last = true;
};

// Makes the release's device information object (null: failure). Empty:
// webrtc::VideoCaptureFactory::CreateDeviceInfo.
using DeviceInfoMaker = std::function<std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>()>;

// The cameras, enumerated on the calling thread. Logs "device id:" ...
// ", name:" per camera, "device(<name>) duplicated!" for a unique id listed
// twice, "CreateDeviceInfo failed" (ERROR) when there is no information object.
std::vector<VideoDeviceInfo> ListCameras(const CameraListOptions& options,
                                         const DeviceInfoMaker& maker = {});

// True when the capture node whose bus info equals `unique_id` is driven by a
// virtual-camera driver (v4l2loopback, akvcam), asked with VIDIOC_QUERYCAP.
bool IsVirtualCameraNode(const std::string& unique_id);

// The capabilities of the camera `unique_id` as the release's device
// information lists them (the same probe: MJPEG, I420, YUY2 and UYVY at its
// thirteen sizes through VIDIOC_TRY_FMT, 15 fps from 800 px wide unless
// MJPEG, else 30), without its descriptor leak: the release's probe never
// closes a node without video capture that it walks past, and every UVC
// camera brings such a metadata node, so each query for a later camera loses
// a descriptor. Empty when no capture node carries exactly this id.
std::vector<webrtc::VideoCaptureCapability> CameraCapabilities(const std::string& unique_id);

// Screens then windows of the X server, enumerated anew on the calling
// thread through the shared X11 helper. Without a capturer: "No screen
// capturer." / "No window capturer."; with an unreadable list: "No screen
// available for capture" / "No window available for capture" (all ERROR).
std::vector<VideoDeviceInfo> ListScreenDevices(const std::shared_ptr<vela::media::MvxConfig>& config);

// The application's observer of video device events (held weakly).
class VideoDeviceEventObserver {
 public:
  virtual ~VideoDeviceEventObserver() = default;
  virtual void OnVideoDeviceChanged(int32_t type) {}
  virtual void OnVideoDeviceChanged(const std::vector<VideoDeviceInfo>& cameras, int32_t type,
                                    const std::string& text) {}
  virtual void OnVideoDeviceException(int32_t type, const std::string& id,
                                      const std::string& text) {}
  virtual void OnVideoDeviceEventTracking(const std::string& event, int32_t value,
                                          const std::string& id, const std::string& text) {}
};

// Video device events as the device control receives them; each is handed
// to the event observer on the application-observer queue.
class VideoDeviceEventHandler {
 public:
  virtual ~VideoDeviceEventHandler() = default;
  virtual void OnVideoDeviceChanged(int32_t type, const std::string& text) = 0;
  virtual void OnVideoDeviceException(int32_t type, const std::string& id,
                                      const std::string& text) = 0;
  virtual void OnVideoDeviceEventTracking(const std::string& event, int32_t value,
                                          const std::string& id, const std::string& text) = 0;
};

class DeviceCtlVideo final : public VideoDeviceEventHandler {
 public:
  DeviceCtlVideo(std::shared_ptr<vela::media::MvxConfig> config, VideoDeviceTimings timings = {},
                 DeviceInfoMaker device_info_maker = {});
  // Stops what Start made.
  ~DeviceCtlVideo() override;
  DeviceCtlVideo(const DeviceCtlVideo&) = delete;
  DeviceCtlVideo& operator=(const DeviceCtlVideo&) = delete;

  // Makes the video device thread and arms the watchdog when the switches
  // ask for asynchronous video work; a second Start without Stop does nothing.
  void Start();
  // Drops the queued work, stops and deletes the thread.
  void Stop();

  std::vector<VideoDeviceInfo> VideoDeviceInfos();
  // Always 0.
  int32_t RegisterVideoDeviceInfoObserver(std::weak_ptr<VideoDeviceInfoObserver> observer);
  void RegisterVideoDeviceEventObserver(std::weak_ptr<VideoDeviceEventObserver> observer);

  // VideoDeviceEventHandler.
  void OnVideoDeviceChanged(int32_t type, const std::string& text) override;
  void OnVideoDeviceException(int32_t type, const std::string& id,
                              const std::string& text) override;
  void OnVideoDeviceEventTracking(const std::string& event, int32_t value, const std::string& id,
                                  const std::string& text) override;

  // The video device thread, or null (tests block it to play a hung thread).
  rtc::MessageThread* thread() const;

 private:
  struct Heartbeat;
  struct Running {
    std::unique_ptr<rtc::MessageThread> thread;
    std::shared_ptr<ThreadProxy> proxy;
    std::unique_ptr<RoutineThread> routine;
    std::shared_ptr<Heartbeat> heartbeat;
  };

  bool Switch(const char* name) const;
  std::vector<VideoDeviceInfo> Cameras() const;
  void ArmWatchdog(const std::shared_ptr<Heartbeat>& heartbeat, RoutineThread* routine);

  const std::shared_ptr<vela::media::MvxConfig> config_;
  const VideoDeviceTimings timings_;
  const DeviceInfoMaker device_info_maker_;

  mutable std::mutex mutex_;
  std::shared_ptr<Running> running_;  // guarded by mutex_
  std::weak_ptr<VideoDeviceInfoObserver> info_observer_;     // guarded by mutex_
  std::weak_ptr<VideoDeviceEventObserver> event_observer_;   // guarded by mutex_
};

}  // namespace zuv::base
