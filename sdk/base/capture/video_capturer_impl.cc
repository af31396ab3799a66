// VideoCapturerImpl: construction, destruction and the control operations
// (open, start, stop, close, observers, capture options and configuration).
#include "sdk/base/capture/video_capturer_impl.h"

#include <map>
#include <type_traits>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/capture/external_video_source.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl_internal.h"
#include "sdk/base/video_processing/frame_dropper.h"
#include "sdk/base/video_processing/video_processing.h"

namespace zuv::base {
namespace {

// Formats found to work, by "<id>x<width>x<height>x<fps>", process-wide.
class CapturedFormatCache {
 public:
  // Never deleted, so capturers destroyed late in the process can still use it.
  static CapturedFormatCache& Instance() {
    static CapturedFormatCache* cache = new CapturedFormatCache();
    return *cache;
  }
  // Built from the request, not from the captured format: id "cam" at 640x480 and 30 fps gives
  // "camx640x480x30". StartBody and OnFormatResult must both form it this way or a stored format
  // is not found again.
  static std::string Key(const std::string& id, int width, int height, int fps) {
    return id + "x" + std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(fps);
  }
  // Returns a copy, so the caller holds no reference into the map once the lock is gone.
  std::optional<cricket::VideoFormat> Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = formats_.find(key);
    if (it == formats_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& key, const cricket::VideoFormat& format) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later result for the same request replaces the earlier one.
    formats_[key] = format;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, cricket::VideoFormat> formats_;
};

}  // namespace

// A null thread selects the shared capture thread. The initialisers of proxy_ and async_mode_ read
// thread_ and config_, so those two members must be declared first.
VideoCapturerImpl::VideoCapturerImpl(std::shared_ptr<rtc::MessageThread> capture_thread, MvxConfigPtr config)
    : thread_(capture_thread ? std::move(capture_thread) : VideoCaptureThread::Acquire()),
      proxy_(std::make_unique<ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("VideoCapturerImpl"), thread_.get())),
      alive_(std::make_shared<char>(0)),
      config_(std::move(config)),
      async_mode_(vela::media::GetMvxConfig(config_)->GetSwitchValue("enable_video_capture_async", false)),
      dropper_(std::make_unique<FrameDropper>()),
      processing_callback_(std::make_unique<ProcessingCallbackAdapter>(this)) {
  dropper_->SetMaxLimit(kDropperLimit, kDropperRatio);
  VELA_LOG(INFO) << Tag() << "zuv::base::VideoCapturerImpl::ctor";
}

// Takes the capturer apart in a fixed order: leave the external source, expire the token, close
// the device on the capture thread, then clear the proxy. The object's members must stay intact
// until the last of these is done.
VideoCapturerImpl::~VideoCapturerImpl() {
  VELA_LOG(INFO) << Tag() << "zuv::base::VideoCapturerImpl::~dtor ";
  if (GetType() == kCaptureTypeCamera) {
    VELA_LOG(INFO) << Tag() << "zuv::base::VideoCapturerImpl::~dtor succ:" << success_count()
                   << ", fail:" << failure_count();
  }
  {
    std::lock_guard<std::mutex> lock(source_mutex_);
    // Detached first, so the source no longer holds this capturer as a sink while the rest is
    // taken down.
    if (source_) source_->RemoveSink(this);
    source_ = nullptr;
  }
  // Queued frame and notification tasks find the token gone from here on.
  alive_.reset();
  // Blocks until the body has run, so the inner capturer is closed and deleted on its own thread
  // while `this` is still whole.
  thread_->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("~VideoCapturerImpl"), [this] {
    {
      std::lock_guard<std::mutex> lock(processing_mutex_);
      // The registered adapter points back to this object, so it is withdrawn before the reference
      // to the processing stage is dropped.
      if (processing_) processing_->RegisterCallback(nullptr);
      processing_ = nullptr;
    }
    // Also runs when no device is open; it then only reports kCaptureWrongState, which is ignored
    // here.
    CloseBody();
  });
  // On return nothing of this proxy is queued or running on the thread.
  proxy_->Clear2();
  proxy_.reset();
}

std::string VideoCapturerImpl::Tag() const {
  return vela::base::AddressText(this) + ": ";
}

// Falls back to the general configuration when the capturer was made without one. The factory
// calls pass config_ itself, which may be null.
MvxConfigPtr VideoCapturerImpl::Config() const {
  return config_ ? config_ : vela::media::GetMvxConfig();
}

bool VideoCapturerImpl::OnCaptureThread() const {
  return thread_->IsCurrent();
}

// ---- Device identity ---------------------------------------------------------

int VideoCapturerImpl::GetType() const {
  return type_.load(std::memory_order_acquire);
}

void VideoCapturerImpl::SetType(int type) {
  // Writers take the lock, while GetType reads the atomic without it and so can be called with
  // state_mutex_ already held.
  std::lock_guard<std::mutex> lock(state_mutex_);
  type_ = type;
}

std::string VideoCapturerImpl::GetDeviceId() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return device_id_;
}

void VideoCapturerImpl::SetCaptureType(const std::string& name) {
  // Inner capturers may call this from threads of their own, hence the lock.
  std::lock_guard<std::mutex> lock(state_mutex_);
  capture_type_ = name;
}

std::string VideoCapturerImpl::capture_type() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return capture_type_;
}

void VideoCapturerImpl::SetStatisticsRegistry(std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Only stored here. OpenBody hands it to a screen capturer, so a registry set after Open has no
  // effect until the next one.
  registry_ = std::move(registry);
}

int VideoCapturerImpl::success_count() const {
  std::lock_guard<std::recursive_mutex> lock(report_mutex_);
  return success_count_;
}

int VideoCapturerImpl::failure_count() const {
  std::lock_guard<std::recursive_mutex> lock(report_mutex_);
  return failure_count_;
}

// ---- Open --------------------------------------------------------------------

int VideoCapturerImpl::Open(const std::string& id) {
  {
    std::lock_guard<std::recursive_mutex> lock(report_mutex_);
    // Stamped on the caller's thread before the step is passed on, so the measured time includes
    // any wait in the thread's queue.
    open_begin_ms_ = rtc::TimeMillis();
  }
  return Run(RTC_FROM_HERE_WITH_FUNCTION("Open"), Dispatched(GetType()), kCaptureOk,
             [this, id] { return OpenStep(false, 0, id); });
}

int VideoCapturerImpl::Open(int type, const std::string& id) {
  {
    std::lock_guard<std::recursive_mutex> lock(report_mutex_);
    open_begin_ms_ = rtc::TimeMillis();
  }
  // Asks Dispatched about the new type, since type_ still holds the old one until OpenStep runs.
  // The id is captured by value because the step may outlive the caller's string.
  return Run(RTC_FROM_HERE_WITH_FUNCTION("Open"), Dispatched(type), kCaptureOk,
             [this, type, id] { return OpenStep(true, type, id); });
}

// Common part of both Open forms. A device that is already open is refused and left untouched, and
// only the form with a type tells the observers about that refusal.
int VideoCapturerImpl::OpenStep(bool with_type, int type, const std::string& id) {
  if (capturer_ && capturer_->IsOpened()) {
    VELA_LOG(WARNING) << Tag() << "open video device failed, capturer is already open, now id=" << id
                      << ", before id=" << GetDeviceId();
    if (with_type) TriggerOnOpen(kCaptureWrongState);
    return kCaptureWrongState;
  }
  if (capturer_) {
    VELA_LOG(WARNING) << Tag() << "Open, capturer_ constructed but not open";
    // An inner capturer that exists but is not open is thrown away, and OpenBody makes a new one.
    capturer_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Stored before OpenBody, which reads both back. A failed open does not clear them.
    if (with_type) type_ = type;
    device_id_ = id;
  }
  return OpenBody();
}

// Expects the type and id to be set and runs on the capture thread. Each way out notifies the
// observers with the same code that it returns, so a caller that did not wait still learns the
// outcome.
int VideoCapturerImpl::OpenBody() {
  const int type = GetType();
  const std::string id = GetDeviceId();
  VELA_LOG(INFO) << Tag() << "open video device, type=" << type << ", id=" << id;
  // Tested before anything is made, so an empty id leaves no inner capturer behind, whatever the
  // type.
  if (id.empty()) {
    VELA_LOG(INFO) << Tag() << "open video device id empty";
    TriggerOnOpen(kCaptureBadDevice);
    return kCaptureBadDevice;
  }
  if (type != kCaptureTypeCamera && type != kCaptureTypeScreen && type != kCaptureTypeWindow) {
    VELA_LOG(WARNING) << Tag() << "open video device failed, device type is error, id=" << id
                      << ", device type=" << type;
    TriggerOnOpen(kCaptureBadDevice);
    return kCaptureBadDevice;
  }
  // Holding the shared pointer keeps the factory alive through this step even if another thread
  // replaces it meanwhile.
  std::shared_ptr<CaptureDeviceFactory> factory = GetCaptureDeviceFactory();
  const MvxConfigPtr config = Config();
  if (type == kCaptureTypeCamera) {
    {
      std::lock_guard<std::recursive_mutex> lock(report_mutex_);
      reported_ = false;
    }
    if (factory) capturer_ = factory->CreateCameraCapturer(thread_.get(), this, config_);
  } else if (factory) {
    capturer_ = factory->CreateScreenCapturer(thread_.get(), this, config_);
    if (capturer_) {
      std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry;
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Copied out under the lock and passed on after it is released, so no call into the inner
        // capturer is made with state_mutex_ held.
        registry = registry_;
      }
      capturer_->SetStatisticsRegistry(std::move(registry));
    }
    if (capturer_ && config->GetArcRTCSdkConfig().enableScreenCapObs) {
      std::lock_guard<std::mutex> lock(observer_mutex_);
      // Observers added before the device existed were only kept in the list; this passes them on
      // to the new screen capturer.
      for (const auto& observer : observers_) capturer_->AddObserver(observer);
    }
  }
  // Reached both when no factory is installed and when the factory returned null.
  if (!capturer_) {
    VELA_LOG(ERROR) << Tag() << "open video device failed, no capturer made for type=" << type;
    TriggerOnOpen(kCaptureBadDevice);
    return kCaptureBadDevice;
  }
  if (capturer_->Open(type, id) != 0) {
    // Dropped at once, so after a failed open the capturer counts as closed and the next Open
    // starts afresh.
    capturer_.reset();
    if (type == kCaptureTypeCamera) {
      ReportCaptureResult(false, false);
      std::lock_guard<std::recursive_mutex> lock(report_mutex_);
      ++failure_count_;
    }
    TriggerOnOpen(kCaptureFailed);
    return kCaptureFailed;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(report_mutex_);
    // Cleared only by a success, so errors from several failed attempts stay together until one
    // works.
    errors_.clear();
    open_end_ms_ = rtc::TimeMillis();
  }
  TriggerOnOpen(kCaptureOk);
  return kCaptureOk;
}

// ---- Start -------------------------------------------------------------------

int VideoCapturerImpl::Start(int width, int height, int fps) {
  ResetStartTime();
  const bool dispatched = Dispatched(GetType());
  if (dispatched) {
    VELA_LOG(INFO) << Tag() << "start video capturer async";
    std::lock_guard<std::recursive_mutex> lock(delivery_mutex_);
    // Cleared before the start is passed on, undoing the flag that an earlier dispatched Stop set.
    stop_delivery_ = false;
  }
  return Run(RTC_FROM_HERE_WITH_FUNCTION("Start"), dispatched, kCaptureOk,
             [this, width, height, fps] { return StartStep(width, height, fps); });
}

void VideoCapturerImpl::ResetStartTime() {
  std::lock_guard<std::recursive_mutex> lock(report_mutex_);
  start_begin_ms_ = rtc::TimeMillis();
}

// Refuses a start when an external source is attached, when no device is open or when it is
// already capturing. All three give kCaptureWrongState and leave the running state as it was.
int VideoCapturerImpl::StartStep(int width, int height, int fps) {
  bool external = false;
  {
    std::lock_guard<std::mutex> lock(source_mutex_);
    // The lock covers only this look at the pointer and is not held while the device starts.
    external = source_ != nullptr;
  }
  int refused = 0;
  if (external) {
    VELA_LOG(WARNING) << Tag() << "VideoCapturerImpl::Start external source enabled";
    refused = kCaptureWrongState;
  } else if (!capturer_ || !capturer_->IsOpened()) {
    VELA_LOG(WARNING) << Tag() << "start capturer failed, capturer is not open";
    refused = kCaptureWrongState;
  } else if (IsCapturingBody()) {
    // In async mode IsCapturingBody also notifies the observers, so a Start that gets this far
    // causes an OnCapturingChecked as well.
    refused = kCaptureWrongState;
  }
  if (refused != 0) {
    TriggerOnStart(refused);
    return refused;
  }
  return StartBody(width, height, fps);
}

// Takes dropper_mutex_ itself although StartBody already holds it, which works only because the
// mutex is recursive.
void VideoCapturerImpl::ResetDropper() {
  std::lock_guard<std::recursive_mutex> lock(dropper_mutex_);
  dropper_->Reset();
  dropper_->SetMaxLimit(kDropperLimit, kDropperRatio);
}

// Registers the sinks, prepares the format and then starts the device. The order matters: sinks
// added after the start could miss the first frames, which the format watcher judges by.
int VideoCapturerImpl::StartBody(int width, int height, int fps) {
  const int type = GetType();
  const std::string id = GetDeviceId();
  VELA_LOG(INFO) << Tag() << "start video capturer, type=" << type << ", id=" << id << ", width=" << width
                 << ", height=" << height << ", fps=" << fps;
  // Remembered for UpdateCaptureFps, which changes the rate alone and has to supply the size
  // again.
  width_ = width;
  height_ = height;
  fps_ = fps;
  const MvxConfigPtr config = Config();
  if (config->GetCameraVideoConfig().use_capture_dropper) {
    std::lock_guard<std::recursive_mutex> lock(dropper_mutex_);
    ResetDropper();
    dropper_->SetLogAtInfo(config->GetVideoCapturerConfig().frame_dropper_log);
  }
  // The capturer is itself a sink of the device. A failed start does not remove it; Stop or Close
  // does.
  capturer_->AddOrUpdateSink(this, SinkSetting{});

  if (type == kCaptureTypeCamera) {
    std::shared_ptr<CaptureDeviceFactory> factory = GetCaptureDeviceFactory();
    const std::string key = CapturedFormatCache::Key(id, width, height, fps);
    // A request that has worked before goes straight to the format that delivered frames then, and
    // no new watcher is made. An unknown request gets a watcher, whose result fills the cache for
    // next time.
    if (std::optional<cricket::VideoFormat> known = CapturedFormatCache::Instance().Find(key)) {
      if (factory) {
        // When the factory makes no source, the camera keeps the one it has.
        if (auto source = factory->CreateCameraDeviceSource({*known}, config_)) {
          capturer_->SetCameraDeviceSource(std::move(source));
        }
      }
    } else {
      if (watcher_) {
        // Sinks are registered by bare pointer, so the old watcher has to be removed from the
        // camera before it is deleted.
        capturer_->RemoveSink(watcher_.get());
        watcher_.reset();
      }
      if (factory) {
        // A weak copy of the token, so the watcher's callback can tell that this capturer is being
        // destroyed without keeping it alive.
        std::weak_ptr<char> alive = alive_;
        watcher_ = factory->CreateFormatWatcher(
            thread_.get(), this, capturer_->GetDesiredFormat(),
            [this, alive](const cricket::VideoFormat& requested, const cricket::VideoFormat* captured) {
              // The destructor expires the token before anything else goes away, so a late result
              // ends here without touching `this`.
              if (alive.expired()) return;
              OnFormatResult(requested, captured);
            },
            config_);
      }
      if (watcher_) capturer_->AddOrUpdateSink(watcher_.get(), SinkSetting{});
    }
  }
  {
    std::lock_guard<std::mutex> lock(processing_mutex_);
    // Done before the device starts, so the flush cannot affect frames of the new run.
    if (processing_) processing_->Flush();
  }

  const int result = capturer_->Start(width, height, fps);
  if (result != 0) {
    VELA_LOG(WARNING) << Tag() << "start capturer failed, id=" << id << ", width=" << width << ", height=" << height
                      << ", fps=" << fps;
    // -102 is only kept out of the error list. It is still reported, counted as a failure and
    // returned as kCaptureFailed, like any other non-zero result.
    if (type == kCaptureTypeCamera && result != -102) {
      AppendError(kCaptureFailed, kCaptureFailed, "camera Start failed!");
    }
    ReportCaptureResult(false, false);
    {
      std::lock_guard<std::recursive_mutex> lock(report_mutex_);
      ++failure_count_;
    }
    TriggerOnStart(kCaptureFailed);
    return kCaptureFailed;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(report_mutex_);
    // For a camera this means that the device has started, not that frames arrive. With a watcher
    // in place, the capture result is reported later, from OnFormatResult.
    if (type == kCaptureTypeCamera) {
      errors_.clear();
      reported_ = false;
      ++success_count_;
    }
    start_end_ms_ = rtc::TimeMillis();
  }
  TriggerOnStart(kCaptureOk);
  return kCaptureOk;
}

// Called with the watcher's verdict. Without a captured format nothing is cached or reported from
// here.
void VideoCapturerImpl::OnFormatResult(const cricket::VideoFormat& requested, const cricket::VideoFormat* captured) {
  if (!captured) {
    VELA_LOG(WARNING) << Tag() << "capture format is null";
    return;
  }
  // Turns the interval in nanoseconds back into a rate, so the key matches the one StartBody
  // built: 1000000000 / 33333333 gives 30. A zero interval gives 0 instead of a division by zero.
  const int fps = requested.interval > 0 ? static_cast<int>(rtc::kNumNanosecsPerSec / requested.interval) : 0;
  CapturedFormatCache::Instance().Store(
      CapturedFormatCache::Key(GetDeviceId(), requested.width, requested.height, fps), *captured);
  {
    std::lock_guard<std::recursive_mutex> lock(report_mutex_);
    // Stamped before the report is made, so the time is already there when ReportCaptureResult
    // runs.
    first_success_ms_ = rtc::TimeMillis();
  }
  ReportCaptureResult(true, false);
}

// ---- Stop and close ------------------------------------------------------------

void VideoCapturerImpl::Stop() {
  const bool dispatched = Dispatched(GetType());
  if (dispatched) {
    VELA_LOG(INFO) << Tag() << "stop video capturer async";
    std::lock_guard<std::recursive_mutex> lock(delivery_mutex_);
    // Set on the caller's thread, so the flag already stands while StopBody is still waiting for
    // its turn on the capture thread.
    stop_delivery_ = true;
  }
  Run(RTC_FROM_HERE_WITH_FUNCTION("Stop"), dispatched, 0, [this] {
    StopBody();
    return 0;
  });
}

// Runs on the capture thread, for Stop and from CloseBody. Without a device, or with one that is
// not capturing, the observers get kCaptureWrongState.
void VideoCapturerImpl::StopBody() {
  if (!capturer_) {
    VELA_LOG(WARNING) << Tag() << "stop capturer failed, capturer is not open";
    TriggerOnStop(kCaptureWrongState);
    return;
  }
  const int type = GetType();
  VELA_LOG(INFO) << Tag() << "stop video capturer, type=" << type << ", id=" << GetDeviceId();
  // Comes before the capturing check, so even a stop that is refused below has cut this capturer
  // off from the device's frames.
  capturer_->RemoveSink(this);
  if (type == kCaptureTypeCamera && watcher_) {
    // Removed from the camera first, then deleted, because the camera holds only a bare pointer to
    // it.
    capturer_->RemoveSink(watcher_.get());
    watcher_.reset();
  }
  if (!IsCapturingBody()) {
    VELA_LOG(WARNING) << Tag() << "stop capturer failed, capturer is not capturing";
    TriggerOnStop(kCaptureWrongState);
    return;
  }
  capturer_->Stop();
  if (type == kCaptureTypeCamera) {
    ReportStats("video_device", 2, 12011, "0", "");
  } else {
    ReportStats("screen_device", 2, 12211, "0", "");
  }
  TriggerOnStop(kCaptureOk);
}

int VideoCapturerImpl::Close() {
  return Run(RTC_FROM_HERE_WITH_FUNCTION("Close"), Dispatched(GetType()), kCaptureOk, [this] { return CloseBody(); });
}

// Shared by Close and the destructor. It stops a running capture, detaches the sinks, closes and
// deletes the inner capturer, and then clears the identity. Closing twice gives kCaptureWrongState
// the second time.
int VideoCapturerImpl::CloseBody() {
  if (!capturer_) {
    VELA_LOG(WARNING) << Tag() << "close capturer failed, capturer is not open";
    TriggerOnClose(kCaptureWrongState);
    return kCaptureWrongState;
  }
  const int type = GetType();
  VELA_LOG(INFO) << Tag() << "close video device, type=" << type << ", id=" << GetDeviceId();
  // Observers therefore see a stop before the close only if the device was really capturing.
  if (IsCapturingBody()) StopBody();
  // A stop of a device that was not capturing leaves the registrations.
  capturer_->RemoveSink(this);
  // A watcher can still be here after a start that failed, since StartBody leaves it registered.
  if (watcher_) {
    capturer_->RemoveSink(watcher_.get());
    watcher_.reset();
  }
  capturer_->Close();
  capturer_.reset();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    device_id_.clear();
    // Normally the type returns to 0, and a following Open with only an id fails with
    // kCaptureBadDevice. With the switch on, a camera keeps its type, so the next Open can give
    // the id alone.
    if (!(type == kCaptureTypeCamera && Config()->GetSwitchValue("enable_fix_video_capturer_type", false))) {
      type_ = 0;
    }
  }
  TriggerOnClose(kCaptureOk);
  return kCaptureOk;
}

// ---- State questions ----------------------------------------------------------

bool VideoCapturerImpl::IsOpened() {
  // Always waits for the capture thread, where capturer_ is changed, so the answer is the true one
  // even in async mode.
  return thread_->Invoke<bool>(RTC_FROM_HERE_WITH_FUNCTION("IsOpened"),
                               [this] { return capturer_ && capturer_->IsOpened(); });
}

bool VideoCapturerImpl::IsStarting() {
  return thread_->Invoke<bool>(RTC_FROM_HERE_WITH_FUNCTION("IsStarting"),
                               [this] { return capturer_ && capturer_->IsStarting(); });
}

bool VideoCapturerImpl::IsCapturingBody() {
  const bool capturing = capturer_ && capturer_->IsCapturing();
  // In async mode the observers get the answer too, since a caller of a dispatched IsCapturing
  // does not wait for it. StartStep, StopBody and CloseBody come through here and notify as well.
  if (async_mode_) {
    NotifyObservers("IsCapturing", [capturing](VideoCapturerObserver& o) { o.OnCapturingChecked(capturing); });
  }
  return capturing;
}

// When the question is dispatched, the false given to Run is not the device's state; the real
// answer comes through OnCapturingChecked.
bool VideoCapturerImpl::IsCapturing() {
  return Run(RTC_FROM_HERE_WITH_FUNCTION("IsCapturing"), Dispatched(GetType()), false,
             [this] { return IsCapturingBody(); });
}

bool VideoCapturerImpl::IsFormatSupport(int width, int height, int fps) {
  return Run(RTC_FROM_HERE_WITH_FUNCTION("IsFormatSupport"), Dispatched(GetType()), false,
             [this, width, height, fps] {
               bool supported = false;
               // No device counts as not supported, and in async mode the observers are still told
               // so.
               if (!capturer_) {
                 VELA_LOG(WARNING) << Tag() << "IsFormatSupport: capture null";
               } else {
                 supported = capturer_->IsFormatSupport(width, height, fps);
               }
               if (async_mode_) {
                 // The request is repeated along with the answer, so an observer can match it to
                 // the question that was asked.
                 NotifyObservers("IsFormatSupport", [=](VideoCapturerObserver& o) {
                   o.OnFormatSupportChecked(width, height, fps, supported);
                 });
               }
               return supported;
             });
}

// The pointer is passed on from the inner capturer, which CloseBody deletes, so it must not be
// kept across a Close. Null without an open device.
const cricket::VideoFormat* VideoCapturerImpl::GetDesiredFormat() {
  return thread_->Invoke<const cricket::VideoFormat*>(
      RTC_FROM_HERE_WITH_FUNCTION("GetDesiredFormat"), [this]() -> const cricket::VideoFormat* {
        const int type = GetType();
        if (!capturer_ || !capturer_->IsOpened()) return nullptr;
        if (type != kCaptureTypeCamera && type != kCaptureTypeScreen && type != kCaptureTypeWindow) return nullptr;
        return capturer_->GetDesiredFormat();
      });
}

// Reads capturer_ without a lock or a hop, so it belongs on the capture thread, where that pointer
// is set and reset.
DeviceCapturer* VideoCapturerImpl::camera_capturer() {
  if (GetType() != kCaptureTypeCamera) return nullptr;
  return capturer_.get();
}

// ---- Options and configuration --------------------------------------------------

// The inner capturer lives on the capture thread and Close deletes it there,
// so the options are read and written there too.
void VideoCapturerImpl::SetCaptureOptions(const ScreenCaptureOptions* options) {
  // Waits for the body, so the caller's options need to live only until the call returns. Without
  // a device they are not kept for a later Open.
  thread_->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("SetCaptureOptions"), [this, options] {
    if (capturer_) capturer_->SetCaptureOptions(options);
  });
}

void VideoCapturerImpl::SetCaptureOptions(const ScreenCaptureOptions& options) {
  SetCaptureOptions(&options);
}

// The record is copied on the capture thread, so the result stays valid after the device is
// closed. Empty without a device or when the device has no options.
absl::optional<ScreenCaptureOptions> VideoCapturerImpl::GetCaptureOptions() const {
  return thread_->Invoke<absl::optional<ScreenCaptureOptions>>(
      RTC_FROM_HERE_WITH_FUNCTION("GetCaptureOptions"), [this]() -> absl::optional<ScreenCaptureOptions> {
        if (!capturer_) return absl::nullopt;
        const ScreenCaptureOptions* options = capturer_->GetCaptureOptions();
        if (!options) return absl::nullopt;
        return *options;
      });
}

void VideoCapturerImpl::SetCaptureConfig(int width, int height, int fps) {
  auto body = [this, width, height, fps] {
    // Written on the capture thread, like the same fields in StartBody, which is why no lock is
    // taken. For a camera only these stored values change.
    width_ = width;
    height_ = height;
    fps_ = fps;
    const int type = GetType();
    if ((type == kCaptureTypeScreen || type == kCaptureTypeWindow) && capturer_) {
      capturer_->SetCaptureConfig(width, height, fps);
    }
    return 0;
  };
  // Passes true where most operations ask Dispatched, so this goes the dispatched way whatever the
  // device type.
  Run(RTC_FROM_HERE_WITH_FUNCTION("SetCaptureConfig"), true, 0, std::move(body));
}

void VideoCapturerImpl::UpdateCaptureFps(int fps) {
  auto body = [this, fps] {
    // A rate of 30 is still accepted; 31 is ignored and leaves fps_ as it was. The setting is read
    // when the task runs, not when it is queued.
    if (fps > 30 || !Config()->GetScreenShareTrialConfig().enable_update_fps_from_qos) return 0;
    VELA_LOG(INFO) << Tag() << "UpdateCaptureFps " << fps;
    fps_ = fps;
    const int type = GetType();
    if ((type == kCaptureTypeScreen || type == kCaptureTypeWindow) && capturer_) {
      // Only the rate changes; the size is the one from the last Start or SetCaptureConfig.
      capturer_->SetCaptureConfig(width_, height_, fps);
    }
    return 0;
  };
  Run(RTC_FROM_HERE_WITH_FUNCTION("UpdateCaptureFps"), true, 0, std::move(body));
}

// ---- Observers ---------------------------------------------------------------------

void VideoCapturerImpl::AddObserver(const std::weak_ptr<VideoCapturerObserver>& observer) {
  VELA_TRACE_LOGGER("VideoCapturerImpl::AddObserver", this);
  VELA_LOG(INFO) << Tag() << "VideoCapturerImpl::AddObserver";
  Run(RTC_FROM_HERE_WITH_FUNCTION("AddObserver"), Dispatched(GetType()), 0, [this, observer] {
    // Holds the observer for the whole step. One that has already gone is neither added nor passed
    // on.
    std::shared_ptr<VideoCapturerObserver> target = observer.lock();
    if (!target) return 0;
    {
      std::lock_guard<std::mutex> lock(observer_mutex_);
      bool known = false;
      // Compares the objects, so adding the same observer twice through different weak pointers
      // keeps one entry. Entries whose observer has gone lock to null and cannot match.
      for (const auto& entry : observers_) known = known || entry.lock() == target;
      if (!known) observers_.push_back(observer);
    }
    const int type = GetType();
    if (capturer_ && (type == kCaptureTypeScreen || type == kCaptureTypeWindow) &&
        Config()->GetArcRTCSdkConfig().enableScreenCapObs) {
      // Needed only for a screen or window that already exists; for a later one OpenBody passes on
      // the whole list.
      capturer_->AddObserver(observer);
    }
    return 0;
  });
}

void VideoCapturerImpl::RemoveObserver(const std::weak_ptr<VideoCapturerObserver>& observer) {
  VELA_TRACE_LOGGER("VideoCapturerImpl::RemoveObserver", this);
  VELA_LOG(INFO) << Tag() << "VideoCapturerImpl::RemoveObserver";
  Run(RTC_FROM_HERE_WITH_FUNCTION("RemoveObserver"), Dispatched(GetType()), 0, [this, observer] {
    std::shared_ptr<VideoCapturerObserver> target = observer.lock();
    if (!target) return 0;
    {
      std::lock_guard<std::mutex> lock(observer_mutex_);
      // Erases by object, so the weak pointer given here need not be the one that was added.
      std::erase_if(observers_, [&](const auto& entry) { return entry.lock() == target; });
    }
    const int type = GetType();
    // The same condition as in AddObserver, so the removal reaches the screen capturer wherever
    // the addition did.
    if (capturer_ && (type == kCaptureTypeScreen || type == kCaptureTypeWindow) &&
        Config()->GetArcRTCSdkConfig().enableScreenCapObs) {
      capturer_->RemoveObserver(observer);
    }
    return 0;
  });
}

}  // namespace zuv::base
