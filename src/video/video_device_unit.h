// RtcEngineVideoDeviceUnit: one capture device of the engine (a camera, a
// shared screen or window, or an application-fed source) and the SDK video
// capturer that serves it. Any number of tracks capture from one unit: it
// counts them by track id, opens and starts the capturer with the first and
// stops and closes it with the last. It keeps the capture configuration, the
// shared source and region (the capturer's crop), the attached stream sinks
// with their rotation and the processing object registered on the capturer.
//
// Threads: no thread of its own. Every operation may be called from any
// thread and runs under the unit's recursive lock, calls into the capturer
// included (the capturer hands its work to the capture thread). Callers hold
// their own locks first (track unit, then device unit). Observer callbacks
// arrive on the SDK's observer queue.
//
// Results: kUnitOk (0) or kUnitFailed (-1) unless noted.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sdk/base/capture/video_capturer_observer.h"
#include "sdk/base/device_ctl/device_ctl.h"

namespace zuv::base {
class CaptureFrameSink;
class ExternalVideoSource;
class VideoCapturerImpl;
class VideoProcessing;
}  // namespace zuv::base

namespace vela::media {
class WebrtcStatisticsInterface;
}  // namespace vela::media

namespace vela::rtc {

inline constexpr int kUnitOk = 0;
inline constexpr int kUnitFailed = -1;

// Device types of a unit.
inline constexpr int32_t kVideoDeviceCamera = 1;
inline constexpr int32_t kVideoDeviceScreen = 2;
inline constexpr int32_t kVideoDeviceWindow = 3;

inline bool IsScreenDeviceType(int32_t type) { return type == kVideoDeviceScreen || type == kVideoDeviceWindow; }

// What a unit needs of the engine: the SDK factory's capturers and the
// device control's lists. Implementations may be called from any thread;
// the lists are empty when the factory or the device control is gone.
class VideoDeviceHost {
 public:
  virtual ~VideoDeviceHost() = default;
  // Null when none can be made.
  virtual zuv::base::VideoCapturerImpl* CreateVideoCapturer() = 0;
  virtual void DestroyVideoCapturer(zuv::base::VideoCapturerImpl* capturer) = 0;
  virtual std::vector<zuv::base::VideoDeviceInfo> VideoDeviceInfos() = 0;
  virtual std::vector<zuv::base::VideoDeviceInfo> ScreenDeviceInfos() = 0;
  // Where the capturers report their events now (the current conference
  // client's registry); null drops them.
  virtual std::shared_ptr<vela::media::WebrtcStatisticsInterface> StatisticsRegistry() { return nullptr; }
};

// The region to share; same layout as the public screen-share record.
struct ScreenShareRegion {
  bool isShareByRegion = false;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct VideoCaptureInfo {
  int32_t type = 0;
  std::string id;
  std::string name;
};

class RtcEngineVideoDeviceUnit : public zuv::base::VideoCapturerObserver {
 public:
  // Camera form: unique id, name and type from the device record.
  RtcEngineVideoDeviceUnit(std::shared_ptr<VideoDeviceHost> host, const zuv::base::VideoDeviceInfo& device);
  // Screen and window form; `external` makes a unit fed by the application
  // (it never opens or starts the capturer itself).
  RtcEngineVideoDeviceUnit(std::shared_ptr<VideoDeviceHost> host, const std::string& unique_id, int32_t device_type,
                           bool external = false);
  ~RtcEngineVideoDeviceUnit() override;
  RtcEngineVideoDeviceUnit(const RtcEngineVideoDeviceUnit&) = delete;
  RtcEngineVideoDeviceUnit& operator=(const RtcEngineVideoDeviceUnit&) = delete;

  // Retains the capturer for `track_id` and makes it run. -1 without
  // capturer or when open or start fails (the id is then not retained).
  int StartCapturer(int32_t track_id);
  // Always 0; the last retained id stops and closes the capturer.
  int StopCapturer(int32_t track_id);

  // A stream's sink, attached once per stream id with the stored rotation.
  void attachStream(const std::string& stream_id, zuv::base::CaptureFrameSink* sink);
  void detachStream(const std::string& stream_id, zuv::base::CaptureFrameSink* sink);
  // The mirror flag is stored only: local mirroring is the renderers' job.
  void SetVideoRotationAndMirror(const std::string& stream_id, zuv::base::CaptureFrameSink* sink, int32_t rotation,
                                 bool mirror);

  // A camera keeps a running capture for a configuration that is not larger
  // ("Skip restart"); anything else is stored and the capturer restarted.
  void SetCaptureConfig(int32_t width, int32_t height, int32_t fps);
  // Screen and window units: a new source restarts the capturer, a new
  // region only changes its crop. -1 for other units, or for an unchanged
  // region without capturer; else the restart's result (0 without one).
  int UpdateScreenCaptureAndConfig(const std::string& device_id, int32_t device_type, const ScreenShareRegion& config);

  void BindVideoProcessing(zuv::base::VideoProcessing* processing);
  void UnbindVideoProcessing(zuv::base::VideoProcessing* processing);
  int SetExternalVideoSource(bool enable, zuv::base::ExternalVideoSource* source);

  bool IsCapturing();
  bool IsExternal() const { return external_; }
  // Sets the unit's type on a capturer that is not open (so the next Open by
  // anyone uses it). Null without capturer.
  zuv::base::VideoCapturerImpl* GetCapturer();
  void GetCaptureInfo(VideoCaptureInfo& info) const;
  std::string GetUniqueId() const { return unique_id_; }
  size_t GetRetainCount();
  int32_t device_type() const;
  // The capturer has no pause: -1.
  int PauseCapturer(int32_t option);
  int ResumeCapturer();
  // Stop/close/open/start keeping whether it was capturing: 0, or -1 when
  // the re-open or the re-start failed.
  int restartCapturer();

  void OnScreenCaptureRegionChanged(int32_t x, int32_t y, int32_t width, int32_t height) override;

 private:
  void CreateCapturer();
  // Points the capturer at the host's current registry; callers hold the lock.
  void BindRegistry();
  int OpenCapturer();
  int StartCapturerInternal();
  void ApplyRegion();
  void SetProcessing(zuv::base::VideoProcessing* processing, bool bind);

  mutable std::recursive_mutex mutex_;
  const std::string unique_id_;
  std::string device_name_;
  int32_t device_type_ = 0;
  std::string device_id_;
  ScreenShareRegion share_;
  zuv::base::VideoCapturerImpl* capturer_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t fps_ = 0;
  int32_t rotation_ = 0;
  bool mirror_ = false;
  std::set<int32_t> retained_;
  std::set<std::string> attached_;
  const bool external_ = false;
  bool external_enabled_ = false;
  zuv::base::VideoProcessing* processing_ = nullptr;
  std::shared_ptr<VideoDeviceHost> host_;
};

// Log name of a device type: "camera", "screen", "window" or "unknown".
const char* VideoDeviceTypeName(int32_t type);

}  // namespace vela::rtc
