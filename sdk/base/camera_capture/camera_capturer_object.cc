// WebRtcVideoCapturer, CameraFormatSelector and the capture module source.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "modules/video_capture/video_capture_factory.h"
#include "sdk/base/video_devices/device_ctl_video.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/camera_capture/camera_capturer.h"

namespace zuv::base {
namespace {

// Drives one camera through a webrtc capture module and fans its frames out to sinks. Init matches
// the id, gathers the formats and creates the module; Start registers this object as the module's
// callback, and OnFrame passes frames on from there. Stop blocks further deliveries, then lets a
// helper thread stop the module, because that joins the capture thread, which may be the caller.
// sinks_mutex_ guards the sink list, detached_ and delivering_, while this per-thread depth tells
// a caller that it is inside a delivery and must not wait for it. Module creation goes through
// replaceable functions kept in one process-wide slot.
thread_local int t_delivery_depth = 0;

// Allocated once and never freed, so code running during process exit can still lock it.
std::mutex& SourceMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Starts out with the default source. The reference is unguarded, so callers hold SourceMutex
// while they use it.
CameraModuleSource& SourceSlot() {
  static auto* slot = new CameraModuleSource(DefaultCameraModuleSource());
  return *slot;
}

struct FourccType {
  uint32_t fourcc;
  webrtc::VideoType type;
};
// In order of preference when any format will do.
constexpr FourccType kFourccTypes[] = {
    {cricket::FOURCC_I420, webrtc::VideoType::kI420},   {cricket::FOURCC_YUY2, webrtc::VideoType::kYUY2},
    {cricket::FOURCC_UYVY, webrtc::VideoType::kUYVY},   {cricket::FOURCC_NV12, webrtc::VideoType::kNV12},
    {cricket::FOURCC_YV12, webrtc::VideoType::kYV12},   {cricket::FOURCC_MJPG, webrtc::VideoType::kMJPEG},
    {cricket::FOURCC_ARGB, webrtc::VideoType::kARGB},   {cricket::FOURCC_BGRA, webrtc::VideoType::kBGRA},
    {cricket::FOURCC_24BG, webrtc::VideoType::kRGB24}, {cricket::FOURCC_RGBP, webrtc::VideoType::kRGB565},
};

// Returns 0 for a type without an entry, which makes Init leave that capability out.
uint32_t FourccOf(webrtc::VideoType type) {
  for (const FourccType& entry : kFourccTypes) {
    if (entry.type == type) return entry.fourcc;
  }
  if (type == webrtc::VideoType::kIYUV) return cricket::FOURCC_I420;
  return 0;
}

webrtc::VideoType TypeOf(uint32_t fourcc) {
  for (const FourccType& entry : kFourccTypes) {
    if (entry.fourcc == fourcc) return entry.type;
  }
  return webrtc::VideoType::kI420;
}

// Rank of the fourcc among the preferred ones; -1 for an unusable one.
int FourccRank(uint32_t fourcc) {
  // The table index is the rank, so reordering the table changes which format wins a tie: I420
  // gives 0, YUY2 gives 1, MJPG gives 5.
  for (size_t i = 0; i < std::size(kFourccTypes); ++i) {
    if (kFourccTypes[i].fourcc == fourcc) return static_cast<int>(i);
  }
  return -1;
}

// Smaller is better; -1 for a format that cannot serve the request.
int64_t FormatDistance(const cricket::VideoFormat& desired, const cricket::VideoFormat& supported) {
  int64_t fourcc_delta = 0;
  if (desired.fourcc == kAnyFourcc) {
    fourcc_delta = FourccRank(supported.fourcc);
    if (fourcc_delta < 0) return -1;
  } else if (supported.fourcc != desired.fourcc) {
    return -1;
  }
  // Going down in size costs three times what going up does.
  int64_t dw = static_cast<int64_t>(supported.width) - desired.width;
  int64_t dh = static_cast<int64_t>(supported.height) - desired.height;
  // For a request 640 wide, a 320 wide format costs 960 and a 1280 wide one 640, so the larger is
  // preferred.
  if (dw < 0) dw = -3 * dw;
  if (dh < 0) dh = -3 * dh;
  // An interval of 0 counts as 0 fps: as a request it makes every format fast enough.
  const int64_t desired_fps = desired.interval > 0 ? rtc::kNumNanosecsPerSec / desired.interval : 0;
  const int64_t supported_fps = supported.interval > 0 ? rtc::kNumNanosecsPerSec / supported.interval : 0;
  // A camera slower than asked ranks behind every fast enough one; then
  // size, frame rate and the fourcc preference, in that order.
  const bool slow = supported_fps < desired_fps;
  const int64_t fps_delta = slow ? desired_fps - supported_fps : supported_fps - desired_fps;
  // Packs the criteria into separate bit ranges: fourcc rank below bit 8, frame rate from bit 8,
  // size from bit 24, slowness at bit 52. The caps keep a large value from spilling into the next
  // range. For 1280x720 at 30 fps with any fourcc, MJPG at 30 scores 5, while I420 at 15 scores
  // 2^52 + (15 << 8) and loses.
  return (slow ? int64_t{1} << 52 : 0) + (std::min<int64_t>(dw + dh, 0xFFFFF) << 24) +
         (std::min<int64_t>(fps_delta, 0xFFFF) << 8) + fourcc_delta;
}

}  // namespace

// Division truncates: 30 fps becomes 33333333 ns, which FpsOf turns back into 30. A rate of zero
// or less maps to the shortest interval.
int64_t FrameIntervalOf(int fps) {
  return fps > 0 ? rtc::kNumNanosecsPerSec / fps : kMinFrameIntervalNs;
}

int FpsOf(int64_t interval_ns) {
  return interval_ns > 0 ? static_cast<int>(rtc::kNumNanosecsPerSec / interval_ns) : 0;
}

CameraModuleSource DefaultCameraModuleSource() {
  CameraModuleSource source;
  source.create_module = [](const std::string& unique_id) {
    return webrtc::VideoCaptureFactory::Create(unique_id.c_str());
  };
  source.create_device_info = [] {
    return std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>(webrtc::VideoCaptureFactory::CreateDeviceInfo());
  };
  // The release's capability probe loses a descriptor per metadata node it
  // walks past; this one lists the same capabilities and closes them.
  source.capabilities = [](const std::string& unique_id) { return CameraCapabilities(unique_id); };
  return source;
}

void SetCameraModuleSource(CameraModuleSource source) {
  // A source lacking either creator is replaced as a whole, its capabilities function included. A
  // missing capabilities function alone is accepted, because Init can query the device info
  // instead.
  if (!source.create_module || !source.create_device_info) source = DefaultCameraModuleSource();
  std::lock_guard<std::mutex> lock(SourceMutex());
  SourceSlot() = std::move(source);
}

// Returns a copy, so the functions run without the lock and a later SetCameraModuleSource does not
// affect capturers that already hold theirs.
CameraModuleSource GetCameraModuleSource() {
  std::lock_guard<std::mutex> lock(SourceMutex());
  return SourceSlot();
}

// ---- CameraFormatSelector -------------------------------------------------------

bool CameraFormatSelector::GetBestCaptureFormat(const cricket::VideoFormat& desired,
                                                cricket::VideoFormat* best) const {
  int64_t best_distance = -1;
  for (const cricket::VideoFormat& format : formats_) {
    const int64_t distance = FormatDistance(desired, format);
    if (distance < 0) continue;
    // The strict comparison keeps the earlier of two equally distant formats. When nothing
    // qualifies, best is left untouched.
    if (best_distance < 0 || distance < best_distance) {
      best_distance = distance;
      if (best) *best = format;
    }
  }
  if (best_distance < 0) {
    VELA_LOG(INFO) << " No acceptable camera format found";
    return false;
  }
  if (best) {
    VELA_LOG(INFO) << " Best " << best->ToString() << " Interval " << best->interval << " distance "
                   << best_distance;
  }
  return true;
}

// Erases the first entry equal in all four fields. Alternating this with GetBestCaptureFormat
// walks the formats from best to worst.
bool CameraFormatSelector::RemoveFormat(const cricket::VideoFormat& format) {
  auto it = std::find_if(formats_.begin(), formats_.end(), [&](const cricket::VideoFormat& f) {
    return f.width == format.width && f.height == format.height && f.interval == format.interval &&
           f.fourcc == format.fourcc;
  });
  if (it == formats_.end()) return false;
  formats_.erase(it);
  return true;
}

// ---- WebRtcVideoCapturer ----------------------------------------------------------

WebRtcVideoCapturer::WebRtcVideoCapturer(MvxConfigPtr config, CameraModuleSource source)
    : config_(std::move(config)), source_(std::move(source)) {}

// No shared owner is left by now, so Stop cannot obtain a reference to this object and stops the
// module inline if it is still running.
WebRtcVideoCapturer::~WebRtcVideoCapturer() {
  Stop();
  module_ = nullptr;
}

bool WebRtcVideoCapturer::InDelivery() {
  return t_delivery_depth > 0;
}

// Set this before Init, which reports the capture type through it.
void WebRtcVideoCapturer::SetCaptureObserver(CaptureObserver* observer) {
  observer_ = observer;
}

bool WebRtcVideoCapturer::Init(const std::string& name, const std::string& unique_id) {
  if (unique_id.empty() || !source_.create_device_info || !source_.create_module) return false;
  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info = source_.create_device_info();
  if (!info) return false;
  // Only a listed unique id opens a camera.
  bool listed = false;
  const uint32_t count = info->NumberOfDevices();
  for (uint32_t i = 0; i < count && !listed; ++i) {
    char device_name[256] = {0};
    char device_id[256] = {0};
    if (info->GetDeviceName(i, device_name, sizeof(device_name), device_id, sizeof(device_id)) != 0) continue;
    // Compares whole ids: "usb-fake-cam" does not match a listed "usb-fake-cam-0".
    listed = unique_id == device_id;
  }
  if (!listed) {
    VELA_LOG(WARNING) << "camera not found, id=" << unique_id << ", name=" << name;
    return false;
  }
  formats_.clear();
  std::vector<webrtc::VideoCaptureCapability> capabilities;
  if (source_.capabilities) {
    capabilities = source_.capabilities(unique_id);
  } else {
    const int32_t listed = info->NumberOfCapabilities(unique_id.c_str());
    for (int32_t i = 0; i < listed; ++i) {
      webrtc::VideoCaptureCapability capability;
      if (info->GetCapability(unique_id.c_str(), i, capability) == 0) capabilities.push_back(capability);
    }
  }
  for (const webrtc::VideoCaptureCapability& capability : capabilities) {
    if (capability.width <= 0 || capability.height <= 0) continue;
    const uint32_t fourcc = FourccOf(capability.videoType);
    if (fourcc == 0) continue;
    formats_.emplace_back(capability.width, capability.height, FrameIntervalOf(capability.maxFPS), fourcc);
  }
  // An empty list does not fail Init. GetSupportedFormats then returns null and
  // GetBestCaptureFormat falls back to the request itself.
  has_formats_ = !formats_.empty();
  info.reset();
  module_ = source_.create_module(unique_id);
  if (!module_) {
    formats_.clear();
    has_formats_ = false;
    return false;
  }
  // Remembered so that Start can create the module again after a background stop has given it up.
  unique_id_ = unique_id;
  if (observer_) observer_->SetCaptureType("V4L2");
  return true;
}

// Points at the member list, so the result must not be used after this object is gone, and a later
// Init changes what it shows.
const std::vector<cricket::VideoFormat>* WebRtcVideoCapturer::GetSupportedFormats() const {
  return has_formats_ ? &formats_ : nullptr;
}

bool WebRtcVideoCapturer::GetBestCaptureFormat(const cricket::VideoFormat& desired,
                                               cricket::VideoFormat* best) const {
  VELA_LOG(INFO) << " Capture Requested " << desired.ToString();
  if (CameraFormatSelector(formats_).GetBestCaptureFormat(desired, best)) return true;
  // No listed format: the request itself, in I420.
  if (best) {
    *best = cricket::VideoFormat(desired.width, desired.height, desired.interval, cricket::FOURCC_I420);
  }
  // The fallback means this never returns false, so true does not prove that the camera lists the
  // format.
  return true;
}

CaptureState WebRtcVideoCapturer::Start(const cricket::VideoFormat& format) {
  if (running_) Stop();
  // A stop that went on in the background took the module with it.
  if (!module_ && !unique_id_.empty()) module_ = source_.create_module(unique_id_);
  if (!module_) return CS_FAILED;
  webrtc::VideoCaptureCapability capability;
  capability.width = format.width;
  capability.height = format.height;
  capability.maxFPS = FpsOf(format.interval);
  // Covers a missing interval and one longer than a second, both of which FpsOf turns into 0.
  if (capability.maxFPS <= 0) capability.maxFPS = 30;
  capability.videoType = TypeOf(format.fourcc);
  {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    // Must be cleared before capture starts, or OnFrame would go on dropping frames after an
    // earlier Stop.
    detached_ = false;
  }
  // Registered ahead of StartCapture so that the first frame already has a receiver; a failed
  // start takes the registration back.
  module_->RegisterCaptureDataCallback(this);
  if (module_->StartCapture(capability) != 0) {
    module_->DeRegisterCaptureDataCallback();
    return CS_FAILED;
  }
  running_ = true;
  capture_format_ = format;
  return CS_STARTING;
}

void WebRtcVideoCapturer::Stop() {
  if (!module_ || !running_) return;
  // Cleared first, so a repeated Stop, including the one from the destructor, returns at once.
  running_ = false;
  // Sinks are cut off before the module stops, since it may keep calling OnFrame until its thread
  // has been joined.
  Detach();
  // Joins the module's capture thread: never called from a delivery.
  std::shared_ptr<WebRtcVideoCapturer> self = weak_from_this().lock();
  // Without a shared owner nothing can keep this object alive for a helper, so the stop has to
  // finish before returning.
  if (!self) {
    module_->StopCapture();
    module_->DeRegisterCaptureDataCallback();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared with the helper because a detached helper signals it after this call has returned.
  auto done = std::make_shared<Done>();
  // The helper keeps this object (the module's callback) alive until the
  // module has stopped calling it.
  std::thread helper([self, module = module_, done] {
    module->StopCapture();
    module->DeRegisterCaptureDataCallback();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  });
  // From inside a delivery the helper joins the caller's thread: never wait.
  const int wait_ms = InDelivery() ? 0 : kCameraStopWaitMs;
  bool stopped = false;
  {
    std::unique_lock<std::mutex> lock(done->mutex);
    // The predicate covers a helper that finished before the wait began; with a wait of 0 it is
    // merely a check.
    stopped = done->changed.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return done->done; });
  }
  if (stopped) {
    helper.join();
    return;
  }
  if (wait_ms > 0) {
    VELA_LOG(WARNING) << "camera module stop is slow, finishing in the background, id=" << unique_id_;
  }
  helper.detach();
  // The helper holds its own reference to the module. Dropping this one makes the next Start
  // create a new module instead of reusing one that is still stopping.
  module_ = nullptr;
}

bool WebRtcVideoCapturer::IsRunning() const {
  return running_;
}

void WebRtcVideoCapturer::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                          const rtc::VideoSinkWants& wants) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  // Adding a sink twice keeps one entry, so it gets each frame once. The wants are not used.
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void WebRtcVideoCapturer::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool wait) {
  std::unique_lock<std::mutex> lock(sinks_mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  // Waits for all deliveries in progress, not only those to this sink. From inside a delivery the
  // count includes the caller's own, so waiting would never end.
  if (wait && !InDelivery()) idle_.wait(lock, [this] { return delivering_ == 0; });
}

// Does not wait: a sink call already under way runs to its end.
void WebRtcVideoCapturer::Detach() {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  detached_ = true;
}

void WebRtcVideoCapturer::OnFrame(const webrtc::VideoFrame& frame) {
  std::vector<rtc::VideoSinkInterface<webrtc::VideoFrame>*> sinks;
  {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    if (detached_ || sinks_.empty()) return;
    sinks = sinks_;
    // Counted under the same lock as the copy, so RemoveSink either takes the sink out before the
    // copy or sees this delivery and waits for it.
    ++delivering_;
  }
  ++t_delivery_depth;
  for (auto* sink : sinks) {
    {
      // A sink removed by an earlier one (on this thread) is skipped; one
      // removed elsewhere waits for this delivery before it goes away.
      std::lock_guard<std::mutex> lock(sinks_mutex_);
      if (detached_ || std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) continue;
    }
    // Called without sinks_mutex_, which lets a sink add or remove sinks, or stop the camera, from
    // its callback.
    sink->OnFrame(frame);
  }
  --t_delivery_depth;
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  --delivering_;
  idle_.notify_all();
}

}  // namespace zuv::base
