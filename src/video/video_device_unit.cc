/*
 * Shares one capturer, made by the host, among the tracks that use a camera, a screen or a window.
 * StartCapturer and StopCapturer keep a set of track ids: the first id in opens and starts the
 * capturer, the last one out stops and closes it. Attaching a stream is separate from this, since
 * it registers a sink with the capturer but starts nothing. A new size, rate or source goes
 * through restartCapturer, while a new region or rotation is applied in place. The mutex is
 * recursive because methods that hold it call others that lock it again.
 */
#include "src/video/video_device_unit.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"

namespace vela::rtc {

// Serves the log lines; a value outside the three kinds gives "unknown", so the result is never
// null and can be streamed directly.
const char* VideoDeviceTypeName(int32_t type) {
  switch (type) {
    case kVideoDeviceCamera:
      return "camera";
    case kVideoDeviceScreen:
      return "screen";
    case kVideoDeviceWindow:
      return "window";
    default:
      return "unknown";
  }
}

RtcEngineVideoDeviceUnit::RtcEngineVideoDeviceUnit(std::shared_ptr<VideoDeviceHost> host,
                                                   const zuv::base::VideoDeviceInfo& device)
    : unique_id_(device.id), device_name_(device.name), device_type_(device.type), host_(std::move(host)) {
  VELA_LOG(INFO) << "RtcEngineVideoDeviceUnit ctor, uniqueId:" << unique_id_
                 << ", deviceType:" << VideoDeviceTypeName(device_type_) << ", deviceName:" << device_name_;
  CreateCapturer();
}

// No device name is known on this path, so it stays empty until a change of screen source supplies
// one. With `external` set, the unit neither opens nor starts its capturer: StartCapturer just
// records the track.
RtcEngineVideoDeviceUnit::RtcEngineVideoDeviceUnit(std::shared_ptr<VideoDeviceHost> host, const std::string& unique_id,
                                                   int32_t device_type, bool external)
    : unique_id_(unique_id), device_type_(device_type), external_(external), host_(std::move(host)) {
  VELA_LOG(INFO) << "RtcEngineVideoDeviceUnit ctor, uniqueId:" << unique_id_
                 << ", deviceType:" << VideoDeviceTypeName(device_type_) << ", deviceName:" << device_name_;
  CreateCapturer();
}

RtcEngineVideoDeviceUnit::~RtcEngineVideoDeviceUnit() {
  // The order matters: stop, then close, then give the capturer back to the host that made it.
  // host_ is released last because DestroyVideoCapturer still needs it.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (capturer_) {
    if (capturer_->IsCapturing()) capturer_->Stop();
    if (capturer_->IsOpened()) capturer_->Close();
    if (host_) host_->DestroyVideoCapturer(capturer_);
    capturer_ = nullptr;
  }
  host_.reset();
  VELA_LOG(INFO) << "RtcEngineVideoDeviceUnit dtor, uniqueId:" << unique_id_;
}

// Called from both constructors. A failure does not stop construction: capturer_ stays null, which
// the other methods test for, and StartCapturer then returns kUnitFailed.
void RtcEngineVideoDeviceUnit::CreateCapturer() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (capturer_) return;
  if (host_) capturer_ = host_->CreateVideoCapturer();
  if (!capturer_) {
    VELA_LOG(ERROR) << "createCapturer error, uniqueId:" << unique_id_;
    return;
  }
  capturer_->SetType(device_type_);
}

int32_t RtcEngineVideoDeviceUnit::device_type() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return device_type_;
}

// The registry follows the conference client, which each join makes anew:
// it is taken again before every start and stop so that those events reach
// the client of the moment. Callers hold the lock.
void RtcEngineVideoDeviceUnit::BindRegistry() {
  if (capturer_ && host_) capturer_->SetStatisticsRegistry(host_->StatisticsRegistry());
}

// Callers hold the lock.
int RtcEngineVideoDeviceUnit::OpenCapturer() {
  VELA_LOG(INFO) << "begin open capturer, uniqueId:" << unique_id_;
  int result = 0;
  if (device_type_ == kVideoDeviceCamera) {
    result = capturer_->Open(kVideoDeviceCamera, unique_id_);
  } else if (IsScreenDeviceType(device_type_)) {
    VELA_LOG(INFO) << "open screen capturer, deviceId:" << device_id_ << ", uniqueId:" << unique_id_;
    // A screen or window is opened by device_id_, the current source, which
    // UpdateScreenCaptureAndConfig can replace. unique_id_ stays the same for the unit's whole
    // life and serves the camera open and the log.
    result = capturer_->Open(device_type_, device_id_);
    zuv::base::ScreenCaptureOptions options;
    options.focus = 1;
    options.flowed = 1;
    options.cursor = 1;
    capturer_->SetCaptureOptions(&options);
  }
  VELA_LOG(INFO) << "open capturer result:" << result << ", uniqueId:" << unique_id_;
  if (result != 0) return kUnitFailed;
  // The crop is sent again after every successful open, so a region stored while the capturer was
  // closed takes effect here.
  if (IsScreenDeviceType(device_type_)) ApplyRegion();
  return kUnitOk;
}

// The share region is the capturer's crop; not by region captures all.
// Callers hold the lock.
void RtcEngineVideoDeviceUnit::ApplyRegion() {
  if (!capturer_) return;
  const bool by_region = share_.isShareByRegion;
  const int32_t x = by_region ? share_.x : 0;
  const int32_t y = by_region ? share_.y : 0;
  const int32_t w = by_region ? share_.width : 0;
  const int32_t h = by_region ? share_.height : 0;
  capturer_->SetCaptureRegion(x, y, w, h);
  // The log shows edges, not sizes: x 100 with width 640 gives right 740. The sums are made in 64
  // bits so that large 32-bit values cannot overflow.
  VELA_LOG(INFO) << "SetScreenConfigToCapture, isShareByRegion:" << by_region << ", left:" << x << ", top:" << y
                 << ", right:" << (int64_t{x} + w) << ", bottom:" << (int64_t{y} + h) << ", uniqueId:" << unique_id_;
}

// The start half of restartCapturer, which holds the lock. Unlike StartCapturer it leaves
// retained_ alone and does not close the capturer when the start fails.
int RtcEngineVideoDeviceUnit::StartCapturerInternal() {
  if (!capturer_) return kUnitFailed;
  if (external_ || capturer_->IsCapturing()) return kUnitOk;
  const int result = capturer_->Start(width_, height_, fps_);
  VELA_LOG(INFO) << "start capturer result:" << result << ", uniqueId:" << unique_id_;
  return result == 0 ? kUnitOk : kUnitFailed;
}

int RtcEngineVideoDeviceUnit::StartCapturer(int32_t track_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Retention is a set, not a counter: a track that starts twice is held once, and a single
  // StopCapturer releases it.
  if (retained_.count(track_id)) return kUnitOk;
  int result = kUnitOk;
  BindRegistry();
  if (!capturer_) {
    result = kUnitFailed;
  } else if (external_) {
    retained_.insert(track_id);
  } else if (!capturer_->IsOpened() && OpenCapturer() != kUnitOk) {
    result = kUnitFailed;
  } else if (capturer_->IsCapturing()) {
    // The capturer already runs for another track, so this one joins it at the current size and
    // rate.
    retained_.insert(track_id);
  } else {
    const int started = capturer_->Start(width_, height_, fps_);
    VELA_LOG(INFO) << "start capturer result:" << started << ", uniqueId:" << unique_id_;
    if (started != 0) {
      // A failed start must not leave the device open with no track retained: StopCapturer ignores
      // ids it does not hold, so it would not close it. The next StartCapturer opens afresh.
      if (capturer_->IsOpened()) capturer_->Close();
      result = kUnitFailed;
    } else {
      retained_.insert(track_id);
    }
  }
  VELA_LOG(INFO) << "StartCapturer, uniqueId:" << unique_id_ << ", trackId:" << track_id << ", result:" << result
                 << ", retain size:" << retained_.size();
  return result;
}

int RtcEngineVideoDeviceUnit::StopCapturer(int32_t track_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An id that is not retained changes nothing and still succeeds. With tracks 1 and 2 retained,
  // stopping 1 leaves the capturer running for 2; stopping 2 empties the set and shuts it down.
  if (!retained_.erase(track_id)) return kUnitOk;
  if (retained_.empty() && capturer_) {
    BindRegistry();
    if (capturer_->IsCapturing()) capturer_->Stop();
    if (capturer_->IsOpened()) capturer_->Close();
    // A stopped capturer reports nothing more; the registry, which keeps its
    // client's statistics sources, must not outlive that client here.
    capturer_->SetStatisticsRegistry(nullptr);
  }
  VELA_LOG(INFO) << "StopCapturer, uniqueId:" << unique_id_ << ", trackId:" << track_id
                 << ", retain size:" << retained_.size();
  return kUnitOk;
}

void RtcEngineVideoDeviceUnit::attachStream(const std::string& stream_id, zuv::base::CaptureFrameSink* sink) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A stream id is attached once: a second call with the same id is ignored even if it brings
  // another sink, so detach first to change the sink.
  if (!sink || attached_.count(stream_id)) return;
  attached_.insert(stream_id);
  if (!capturer_) return;
  zuv::base::SinkSetting setting;
  setting.want_rotation = rotation_;
  // The capturer is asked for unmirrored frames whatever mirror_ holds; in this method mirror_
  // only reaches the log.
  setting.mirror = false;
  capturer_->AddOrUpdateSink(sink, setting);
  VELA_LOG(INFO) << "attachStream:" << stream_id << ", rotation:" << rotation_ << ", mirror:" << mirror_
                 << ", uniqueId:" << unique_id_;
}

void RtcEngineVideoDeviceUnit::detachStream(const std::string& stream_id, zuv::base::CaptureFrameSink* sink) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The null test comes first, so a call without a sink leaves the stream id attached.
  if (!sink || !attached_.erase(stream_id)) return;
  if (capturer_) capturer_->RemoveSink(sink);
  VELA_LOG(INFO) << "detachStream:" << stream_id;
}

void RtcEngineVideoDeviceUnit::SetVideoRotationAndMirror(const std::string& stream_id,
                                                         zuv::base::CaptureFrameSink* sink, int32_t rotation,
                                                         bool mirror) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (rotation == rotation_ && mirror == mirror_) return;
  // Stored before the checks below, so a rotation set while the stream is not attached is used by
  // the next attachStream.
  rotation_ = rotation;
  mirror_ = mirror;
  if (!sink || !capturer_ || !attached_.count(stream_id)) return;
  zuv::base::SinkSetting setting;
  setting.want_rotation = rotation_;
  setting.mirror = false;
  capturer_->AddOrUpdateSink(sink, setting);
  VELA_LOG(INFO) << "SetVideoRotationAndMirror:" << stream_id << ", rotation:" << rotation_ << ", mirror:" << mirror_
                 << ", uniqueId:" << unique_id_;
}

void RtcEngineVideoDeviceUnit::SetCaptureConfig(int32_t width, int32_t height, int32_t fps) {
  VELA_LOG(INFO) << "SetCaptureConfig, uniqueId:" << unique_id_ << ", width:" << width << ", height:" << height
                 << ", fps:" << fps;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Running means both capturing and opened; a capturer in any other state goes on to the update
  // and restart below, even when the values are unchanged.
  const bool running = capturer_ && capturer_->IsCapturing() && capturer_->IsOpened();
  if (width == width_ && height == height_ && fps == fps_) {
    if (running) return;
    if (!capturer_) return;
  } else if (width <= width_ && height <= height_ && fps <= fps_ && device_type_ == kVideoDeviceCamera) {
    if (!capturer_) {
      width_ = width;
      height_ = height;
      fps_ = fps;
      return;
    }
    // A running camera keeps a larger configuration. At 1280x720x30, a request for 640x360x15
    // returns here and the stored values stay 1280x720x30. A request for 640x360x60 exceeds the
    // rate, so it skips this branch and is applied whole, smaller size included.
    if (running) {
      VELA_LOG(INFO) << "Skip restart. Use the previous configuration: " << width_ << "x" << height_ << "x" << fps_;
      return;
    }
  }
  width_ = width;
  height_ = height;
  fps_ = fps;
  if (!capturer_) return;
  capturer_->SetCaptureConfig(width, height, fps);
  // For a capturer that is neither capturing nor opened the restart does nothing and succeeds; the
  // stored values then serve the next start.
  if (restartCapturer() != kUnitOk) {
    VELA_LOG(ERROR) << "SetCaptureConfig, restart failed, uniqueId:" << unique_id_;
  }
}

// Brings the capturer back to the state it was found in: capturing and opened is stopped, closed,
// reopened and started; only opened is reopened without a start; only capturing is stopped and
// started without an open. If the reopen fails, no start is tried.
int RtcEngineVideoDeviceUnit::restartCapturer() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!capturer_) return kUnitOk;
  BindRegistry();
  const bool capturing = capturer_->IsCapturing();
  const bool opened = capturer_->IsOpened();
  VELA_LOG(INFO) << "restartCapturer, capturing:" << capturing << ", opened:" << opened << ", uniqueId:" << unique_id_;
  int result = kUnitOk;
  if (capturing && !opened) {
    capturer_->Stop();
    result = StartCapturerInternal();
  } else if (capturing && opened) {
    capturer_->Stop();
    capturer_->Close();
    if (!external_ && !capturer_->IsOpened()) result = OpenCapturer();
    if (result == kUnitOk) result = StartCapturerInternal();
  } else if (opened) {
    capturer_->Close();
    if (!external_ && !capturer_->IsOpened()) result = OpenCapturer();
  }
  if (result != kUnitOk) VELA_LOG(ERROR) << "restartCapturer failed, uniqueId:" << unique_id_;
  return result;
}

int RtcEngineVideoDeviceUnit::UpdateScreenCaptureAndConfig(const std::string& device_id, int32_t device_type,
                                                           const ScreenShareRegion& config) {
  VELA_LOG(INFO) << "start update screen capture and config, deviceId:" << device_id << ", uniqueId:" << unique_id_;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Only screen and window units change source, and only to those kinds.
  if (external_ || !IsScreenDeviceType(device_type_) || !IsScreenDeviceType(device_type)) return kUnitFailed;
  bool update_capture = false;
  // An empty id means "keep the source", which lets a caller change the region alone. The type is
  // replaced together with the id, so a new type with the current id has no effect.
  if (!device_id.empty() && device_id != device_id_) {
    std::vector<zuv::base::VideoDeviceInfo> sources;
    if (host_) sources = host_->ScreenDeviceInfos();
    const zuv::base::VideoDeviceInfo* found = nullptr;
    for (const auto& source : sources) {
      if (source.id == device_id) {
        found = &source;
        break;
      }
    }
    VELA_LOG(INFO) << "need update screen capture info, new deviceId:" << device_id << ", old deviceId:" << device_id_
                   << ", new deviceType:" << (found ? found->type : 0) << ", old deviceType:" << device_type_
                   << ", require deviceType:" << device_type << ", new deviceName:" << (found ? found->name : "");
    device_id_ = device_id;
    // The list of sources supplies the name and the log text. A source missing from it is still
    // accepted, with an empty name.
    device_name_ = found ? found->name : std::string();
    device_type_ = device_type;
    update_capture = true;
  }
  // When both configurations share the whole source, their coordinates are ignored: leftover x or
  // width values do not count as a change.
  const bool same_region =
      config.isShareByRegion == share_.isShareByRegion &&
      (!config.isShareByRegion || (config.x == share_.x && config.y == share_.y && config.width == share_.width &&
                                   config.height == share_.height));
  bool update_config = false;
  int result = kUnitOk;
  if (!same_region) {
    VELA_LOG(INFO) << "need update screen config, by region:" << config.isShareByRegion << ", region:(" << config.x
                   << ", " << config.y << ", " << config.width << ", " << config.height << ")";
    // Stored before any restart below, because OpenCapturer applies the region from share_.
    share_ = config;
    update_config = true;
  }
  if (!capturer_) {
    result = same_region ? kUnitFailed : kUnitOk;
  } else if (update_capture) {
    // A new source: the capturer is re-opened with it (the region goes with
    // the open); a stopped capturer only keeps the source for its next open.
    if (capturer_->IsCapturing() || capturer_->IsOpened()) {
      // An opened capturer gets the new type from the reopen in restartCapturer. One that captures
      // without being opened is restarted with no open, so its type must be set here.
      if (!capturer_->IsOpened()) capturer_->SetType(device_type_);
      result = restartCapturer();
    } else {
      capturer_->SetType(device_type_);
    }
  } else if (update_config) {
    // The region is the crop: no restart.
    ApplyRegion();
  }
  VELA_LOG(INFO) << "end update screen capture and config, deviceId:" << device_id
                 << ", need update config:" << update_config << ", need update capture:" << update_capture
                 << ", result:" << result << ", uniqueId:" << unique_id_;
  return result;
}

void RtcEngineVideoDeviceUnit::SetProcessing(zuv::base::VideoProcessing* processing, bool bind) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!processing || external_ || !capturer_) return;
  if (bind) {
    if (processing == processing_) return;
    processing_ = processing;
    capturer_->RegisteVideoProcessing(processing);
    VELA_LOG(INFO) << "BindVideoProcessing, uniqueId:" << unique_id_ << ", videoProcessing:" << processing;
    return;
  }
  // Only the processing bound last can be unbound. If a second one has replaced the first, a late
  // unbind of the first logs a warning and leaves the second in place.
  if (processing != processing_) {
    VELA_LOG(WARNING) << "UnbindVideoProcessing not matched, uniqueId:" << unique_id_
                      << ", videoProcessing:" << processing;
    return;
  }
  processing_ = nullptr;
  capturer_->RegisteVideoProcessing(nullptr);
  VELA_LOG(INFO) << "UnbindVideoProcessing, uniqueId:" << unique_id_;
}

void RtcEngineVideoDeviceUnit::BindVideoProcessing(zuv::base::VideoProcessing* processing) {
  SetProcessing(processing, true);
}

void RtcEngineVideoDeviceUnit::UnbindVideoProcessing(zuv::base::VideoProcessing* processing) {
  SetProcessing(processing, false);
}

int RtcEngineVideoDeviceUnit::SetExternalVideoSource(bool enable, zuv::base::ExternalVideoSource* source) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!capturer_) return kUnitFailed;
  const int result = capturer_->SetExternalVideoSource(enable, source);
  external_enabled_ = enable;
  return result;
}

bool RtcEngineVideoDeviceUnit::IsCapturing() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!capturer_) return false;
  // An external unit never starts its capturer through StartCapturer, so the answer is the last
  // enable flag given to SetExternalVideoSource.
  if (external_) return external_enabled_;
  return capturer_->IsCapturing();
}

zuv::base::VideoCapturerImpl* RtcEngineVideoDeviceUnit::GetCapturer() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!capturer_) return nullptr;
  // A closed capturer is given the unit's current type before it is handed out. The destructor
  // returns the capturer to the host, so the pointer must not be used after the unit is gone.
  if (!capturer_->IsOpened()) capturer_->SetType(device_type_);
  return capturer_;
}

void RtcEngineVideoDeviceUnit::GetCaptureInfo(VideoCaptureInfo& info) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  info.type = device_type_;
  // Cameras are identified by unique_id_, screens and windows by the source they currently show.
  info.id = device_type_ == kVideoDeviceCamera ? unique_id_ : device_id_;
  info.name = device_name_;
}

size_t RtcEngineVideoDeviceUnit::GetRetainCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Counts tracks held by StartCapturer, not attached streams.
  return retained_.size();
}

// Pausing and resuming are not supported: both calls return kUnitFailed and change nothing.
int RtcEngineVideoDeviceUnit::PauseCapturer(int32_t) { return kUnitFailed; }

int RtcEngineVideoDeviceUnit::ResumeCapturer() { return kUnitFailed; }

// Logs the new region only; share_ and the capturer's crop stay as they were.
void RtcEngineVideoDeviceUnit::OnScreenCaptureRegionChanged(int32_t x, int32_t y, int32_t width, int32_t height) {
  VELA_LOG(INFO) << "RtcEngineVideoDeviceUnit::OnScreenCaptureRegionChanged x:" << x << ", y:" << y
                 << ", width:" << width << ", height:" << height;
}

}  // namespace vela::rtc
