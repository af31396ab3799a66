#include "sdk/base/video_devices/device_ctl_video.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "media_engine/rtc_base/queued_task.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/video_capture/video_capture_factory.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/desktop_capture/x11_capture_helper.h"
#include "sdk/base/runtime/routine_thread.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {

namespace {

// Name and id buffers of one GetDeviceName call.
constexpr uint32_t kNameBufferSize = 512;
// The release walks the same node range.
constexpr int kMaxVideoNodes = 64;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Drivers of virtual cameras, as VIDIOC_QUERYCAP names them.
bool IsVirtualDriver(const char* driver, const char* bus_info) {
  return strcmp(driver, "v4l2 loopback") == 0 || strcmp(driver, "akvcam") == 0 ||
         strncmp(bus_info, "platform:v4l2loopback", 21) == 0;
}

// Opens the capture node whose bus info is exactly `unique_id`; -1 if none.
int OpenCaptureNode(const std::string& unique_id, v4l2_capability* cap) {
  if (unique_id.empty()) return -1;
  for (int n = 0; n < kMaxVideoNodes; ++n) {
    const std::string path = "/dev/video" + std::to_string(n);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    *cap = {};
    if (ioctl(fd, VIDIOC_QUERYCAP, cap) == 0 && (cap->device_caps & V4L2_CAP_VIDEO_CAPTURE) &&
        strncmp(reinterpret_cast<const char*>(cap->bus_info), unique_id.c_str(),
                sizeof(cap->bus_info)) == 0) {
      return fd;
    }
    close(fd);
  }
  return -1;
}

}  // namespace

// ---- Camera list --------------------------------------------------------------

bool IsVirtualCameraNode(const std::string& unique_id) {
  v4l2_capability cap{};
  const int fd = OpenCaptureNode(unique_id, &cap);
  if (fd < 0) return false;
  close(fd);
  return IsVirtualDriver(reinterpret_cast<const char*>(cap.driver),
                         reinterpret_cast<const char*>(cap.bus_info));
}

std::vector<webrtc::VideoCaptureCapability> CameraCapabilities(const std::string& unique_id) {
  v4l2_capability cap{};
  const int fd = OpenCaptureNode(unique_id, &cap);
  if (fd < 0) return {};
  struct Format {
    uint32_t fourcc;
    webrtc::VideoType type;
  };
  static constexpr Format kFormats[] = {{V4L2_PIX_FMT_MJPEG, webrtc::VideoType::kMJPEG},
                                        {V4L2_PIX_FMT_YUV420, webrtc::VideoType::kI420},
                                        {V4L2_PIX_FMT_YUYV, webrtc::VideoType::kYUY2},
                                        {V4L2_PIX_FMT_UYVY, webrtc::VideoType::kUYVY}};
  static constexpr uint32_t kSizes[][2] = {
      {128, 96},  {160, 120}, {176, 144},  {320, 240},  {352, 288},   {640, 480},  {704, 576},
      {800, 600}, {960, 720}, {1280, 720}, {1024, 768}, {1440, 1080}, {1920, 1080}};
  std::vector<webrtc::VideoCaptureCapability> out;
  for (const Format& format : kFormats) {
    for (const auto& size : kSizes) {
      v4l2_format f{};
      f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      f.fmt.pix.pixelformat = format.fourcc;
      f.fmt.pix.width = size[0];
      f.fmt.pix.height = size[1];
      if (ioctl(fd, VIDIOC_TRY_FMT, &f) < 0 || f.fmt.pix.width != size[0] ||
          f.fmt.pix.height != size[1])
        continue;
      webrtc::VideoCaptureCapability c;
      c.width = static_cast<int32_t>(size[0]);
      c.height = static_cast<int32_t>(size[1]);
      c.videoType = format.type;
      c.maxFPS = c.width >= 800 && format.type != webrtc::VideoType::kMJPEG ? 15 : 30;
      out.push_back(c);
    }
  }
  close(fd);
  return out;
}

std::vector<VideoDeviceInfo> ListCameras(const CameraListOptions& options,
                                         const DeviceInfoMaker& maker) {
  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info =
      maker ? maker()
            : std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>(
                  webrtc::VideoCaptureFactory::CreateDeviceInfo());
  if (!info) {
    VELA_LOG(ERROR) << "CreateDeviceInfo failed";
    return {};
  }
  std::vector<VideoDeviceInfo> cameras, virtual_cameras;
  std::set<std::string> taken_ids;
  const uint32_t count = info->NumberOfDevices();
  for (uint32_t i = 0; i < count; ++i) {
    char name[kNameBufferSize] = {};
    char id[kNameBufferSize] = {};
    if (info->GetDeviceName(i, name, kNameBufferSize, id, kNameBufferSize) == -1) continue;
    VELA_LOG(INFO) << "device id:" << id << ", name:" << name;
    // A second node of the same device (same unique id) is the duplicate;
    // two identical cameras share a name but not an id.
    if (!taken_ids.insert(id).second) {
      VELA_LOG(INFO) << "device(" << name << ") duplicated!";
      continue;
    }
    VideoDeviceInfo entry{kCapturerTypeCamera, id, name, false};
    if (options.virtual_last &&
        (Lower(name).find("virtual") != std::string::npos || IsVirtualCameraNode(id))) {
      entry.is_virtual = true;
      virtual_cameras.push_back(std::move(entry));
    } else {
      cameras.push_back(std::move(entry));
    }
  }
  cameras.insert(cameras.end(), std::make_move_iterator(virtual_cameras.begin()),
                 std::make_move_iterator(virtual_cameras.end()));
  return cameras;
}

// ---- Screen and window list -----------------------------------------------------

std::vector<VideoDeviceInfo> ListScreenDevices(
    const std::shared_ptr<vela::media::MvxConfig>& /*config*/) {
  // X11 is this platform's only desktop capture; the configuration has no
  // choice to make.
  const webrtc::DesktopCaptureOptions options = webrtc::DesktopCaptureOptions::CreateDefault();
  std::vector<VideoDeviceInfo> out;
  struct Kind {
    int32_t type;
    std::unique_ptr<webrtc::DesktopCapturer> (*make)(const webrtc::DesktopCaptureOptions&);
    const char* no_capturer;
    const char* no_list;
  };
  const Kind kinds[] = {
      {kCapturerTypeScreen, &x11::CreateScreenCapturer, "No screen capturer.",
       "No screen available for capture"},
      {kCapturerTypeWindow, &x11::CreateWindowCapturer, "No window capturer.",
       "No window available for capture"},
  };
  for (const Kind& kind : kinds) {
    std::unique_ptr<webrtc::DesktopCapturer> capturer = kind.make(options);
    if (!capturer) {
      VELA_LOG(ERROR) << kind.no_capturer;
      continue;
    }
    webrtc::DesktopCapturer::SourceList sources;
    if (!capturer->GetSourceList(&sources)) {
      VELA_LOG(ERROR) << kind.no_list;
      continue;
    }
    for (const auto& source : sources)
      out.push_back({kind.type, std::to_string(source.id), source.title, false});
  }
  return out;
}

// ---- DeviceCtlVideo ---------------------------------------------------------------

// Shared between the device control and the watchdog's tasks.
struct DeviceCtlVideo::Heartbeat {
  std::mutex mutex;
  std::weak_ptr<VideoDeviceInfoObserver> observer;
  int64_t stamp_ms = 0;
};

DeviceCtlVideo::DeviceCtlVideo(std::shared_ptr<vela::media::MvxConfig> config,
                               VideoDeviceTimings timings, DeviceInfoMaker device_info_maker)
    : config_(std::move(config)),
      timings_(timings),
      device_info_maker_(std::move(device_info_maker)) {}

DeviceCtlVideo::~DeviceCtlVideo() { Stop(); }

bool DeviceCtlVideo::Switch(const char* name) const {
  return vela::media::GetMvxConfig(config_)->GetSwitchValue(name, false);
}

std::vector<VideoDeviceInfo> DeviceCtlVideo::Cameras() const {
  CameraListOptions options;
  options.virtual_last = vela::media::GetMvxConfig(config_)->GetVirtualCameraLast();
  return ListCameras(options, device_info_maker_);
}

void DeviceCtlVideo::Start() {
  const bool async = Switch("enable_register_video_observer_async") ||
                     Switch("enable_video_capture_async");
  if (!async) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
  }
  VELA_LOG_T(INFO) << "Init video_device_thread";
  auto running = std::make_shared<Running>();
  running->thread = rtc::MessageThread::Create();
  running->thread->SetName(kVideoDeviceThreadName);
  running->thread->Start();
  running->proxy =
      std::make_shared<ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("Init"), running->thread.get());
  running->heartbeat = std::make_shared<Heartbeat>();
  running->heartbeat->stamp_ms = rtc::TimeMillis();
  running->routine =
      std::make_unique<RoutineThread>(RTC_FROM_HERE_WITH_FUNCTION("Init"), running->thread.get());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The observer registered before Start reaches the watchdog too.
    if (Switch("enable_video_capture_async")) running->heartbeat->observer = info_observer_;
    running_ = running;
  }
  ArmWatchdog(running->heartbeat, running->routine.get());
}

void DeviceCtlVideo::ArmWatchdog(const std::shared_ptr<Heartbeat>& heartbeat,
                                 RoutineThread* routine) {
  // The stamp runs on the video device thread: a thread that never gets to
  // it is the hung one.
  routine->PostTask(
      RTC_FROM_HERE_WITH_FUNCTION("Init"),
      [heartbeat] {
        std::lock_guard<std::mutex> lock(heartbeat->mutex);
        heartbeat->stamp_ms = rtc::TimeMillis();
      },
      timings_.stamp_delay_ms);

  const int expiry_ms = timings_.expiry_ms;
  std::weak_ptr<Heartbeat> weak = heartbeat;
  auto check = [weak, expiry_ms] {
    VELA_LOG(INFO) << "video device heart beat check";
    std::shared_ptr<Heartbeat> beat = weak.lock();
    if (!beat) return;
    int64_t stamp;
    {
      std::lock_guard<std::mutex> lock(beat->mutex);
      stamp = beat->stamp_ms;
    }
    if (rtc::TimeMillis() - stamp <= expiry_ms) return;
    VELA_LOG(INFO) << "video device heart beat expired";
    SdkThread::Post2App("operator()", [weak] {
      std::shared_ptr<Heartbeat> beat = weak.lock();
      if (!beat) return;
      std::shared_ptr<VideoDeviceInfoObserver> observer;
      {
        std::lock_guard<std::mutex> lock(beat->mutex);
        observer = beat->observer.lock();
      }
      if (observer) observer->OnVideoThreadHang();
      VELA_LOG(INFO) << "report video thread hang";
    });
  };
  SdkThread::PostDelayedTask(
      RTC_FROM_HERE_WITH_FUNCTION("Init"),
      rtc::ToQueuedTask([check]() mutable {
        rtc::MessageThread* main = SdkThread::thread();
        if (main && !main->IsQuitting())
          SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("Execute"), check);
      }),
      timings_.check_delay_ms);
}

void DeviceCtlVideo::Stop() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running = std::move(running_);
  }
  if (!running) return;
  // Cleared before the thread stops: a synchronous clear on a stopped thread
  // would never run.
  running->routine->Clear();
  running->proxy->ClearAll();
  VELA_LOG_T(INFO) << "Stop video_device_thread";
  running->thread->Stop();
  running->routine.reset();
  running->proxy.reset();
  running->thread.reset();
}

rtc::MessageThread* DeviceCtlVideo::thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ ? running_->thread.get() : nullptr;
}

std::vector<VideoDeviceInfo> DeviceCtlVideo::VideoDeviceInfos() {
  if (!Switch("enable_video_capture_async")) return Cameras();
  std::shared_ptr<ThreadProxy> proxy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) proxy = running_->proxy;
  }
  if (!proxy) {
    // The switch came after Start: no thread to post to, so the caller gets
    // the list itself rather than nothing at all.
    VELA_LOG_T(WARNING) << "VideoDeviceInfos: no video_device_thread, listing here";
    return Cameras();
  }
  proxy->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("VideoDeviceInfos"), [this] {
    // Runs on the video device thread, which Stop clears and stops before
    // this object can go away.
    std::vector<VideoDeviceInfo> cameras = Cameras();
    VELA_LOG_T(INFO) << "VideoDeviceInfos_i() out, device count:" << cameras.size();
    std::weak_ptr<VideoDeviceInfoObserver> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      observer = info_observer_;
    }
    SdkThread::Post2App("operator()", [observer, cameras = std::move(cameras)] {
      if (auto o = observer.lock()) {
        VELA_LOG(INFO) << "OnVideoDeviceInfos, device count:" << cameras.size();
        o->OnVideoDeviceInfos(cameras);
      }
    });
  });
  return {};
}

int32_t DeviceCtlVideo::RegisterVideoDeviceInfoObserver(
    std::weak_ptr<VideoDeviceInfoObserver> observer) {
  std::shared_ptr<Heartbeat> heartbeat;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    info_observer_ = observer;
    if (running_) heartbeat = running_->heartbeat;
  }
  if (heartbeat && Switch("enable_video_capture_async")) {
    std::lock_guard<std::mutex> lock(heartbeat->mutex);
    heartbeat->observer = std::move(observer);
  }
  return kDeviceCtlOk;
}

void DeviceCtlVideo::RegisterVideoDeviceEventObserver(
    std::weak_ptr<VideoDeviceEventObserver> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_observer_ = std::move(observer);
}

void DeviceCtlVideo::OnVideoDeviceChanged(int32_t type, const std::string& text) {
  std::weak_ptr<VideoDeviceEventObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = event_observer_;
  }
  if (!Switch("enable_video_capture_async")) {
    SdkThread::Post2App("OnVideoDeviceChanged", [observer, type] {
      if (auto o = observer.lock()) o->OnVideoDeviceChanged(type);
    });
    return;
  }
  std::vector<VideoDeviceInfo> cameras = Cameras();
  SdkThread::Post2App("OnVideoDeviceChanged",
                      [observer, cameras = std::move(cameras), type, text] {
                        if (auto o = observer.lock()) o->OnVideoDeviceChanged(cameras, type, text);
                      });
}

void DeviceCtlVideo::OnVideoDeviceException(int32_t type, const std::string& id,
                                            const std::string& text) {
  std::weak_ptr<VideoDeviceEventObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = event_observer_;
  }
  SdkThread::Post2App("OnVideoDeviceException", [observer, type, id, text] {
    if (auto o = observer.lock()) o->OnVideoDeviceException(type, id, text);
  });
}

void DeviceCtlVideo::OnVideoDeviceEventTracking(const std::string& event, int32_t value,
                                                const std::string& id, const std::string& text) {
  std::weak_ptr<VideoDeviceEventObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = event_observer_;
  }
  SdkThread::Post2App("OnVideoDeviceEventTracking", [observer, event, value, id, text] {
    if (auto o = observer.lock()) o->OnVideoDeviceEventTracking(event, value, id, text);
  });
}

}  // namespace zuv::base
