#include "sdk/base/desktop_capture/desktop_capturer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "api/units/time_delta.h"
#include "api/video/i420_buffer.h"
#include "media/base/video_common.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/screen_capture_stats_source.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "rtc_base/event.h"
#include "rtc_base/platform_thread.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/desktop_capture/x11_capture_helper.h"
#include "third_party/libyuv/include/libyuv/convert.h"
#include "third_party/libyuv/include/libyuv/scale_argb.h"

namespace zuv::base {
namespace {

// Buffers a capturer may have out at once; beyond that frames are dropped
// until downstream lets one go (a sink that keeps every frame cannot make
// the pool grow without bound).
constexpr size_t kMaxPooledBuffers = 30;
constexpr int64_t kFormatIntervalNs = 100000;

}  // namespace

// ---- Capture loop thread -------------------------------------------------------------------

// A platform thread running one capture loop. The loop asks stopping() and
// sleeps through Wait(), which a stop cuts short. The handle is joined by
// whoever stops it, unless that is the thread itself: then it stays
// unjoined in the owner's retired list until a later join from elsewhere.
class CaptureLoopThread {
 public:
  using Body = std::function<void(CaptureLoopThread&)>;

  static std::shared_ptr<CaptureLoopThread> Spawn(const char* name, rtc::ThreadPriority priority, Body body) {
    auto thread = std::shared_ptr<CaptureLoopThread>(new CaptureLoopThread());
    CaptureLoopThread* raw = thread.get();
    raw->thread_ = rtc::PlatformThread::SpawnJoinable(
        [raw, body = std::move(body)] {
          {
            // The loop may stop itself, which asks whether it runs on this
            // handle: not before the handle is stored.
            std::unique_lock<std::mutex> lock(raw->mutex_);
            raw->cv_.wait(lock, [raw] { return raw->spawned_; });
          }
          body(*raw);
          std::lock_guard<std::mutex> lock(raw->mutex_);
          raw->finished_ = true;
        },
        name, rtc::ThreadAttributes().SetPriority(priority));
    {
      std::lock_guard<std::mutex> lock(raw->mutex_);
      raw->spawned_ = true;
    }
    raw->cv_.notify_all();
    return thread;
  }

  ~CaptureLoopThread() {
    // Only an unjoinable state may be left here: a handle still running
    // would be joined by PlatformThread's destructor on this thread.
    if (!IsCurrent()) Join();
  }

  bool stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }
  bool finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  // Sleeps `ms` or until stopped; false when stopped.
  bool Wait(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)), [&] { return stop_; });
    return !stop_;
  }
  void RequestStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    cv_.notify_all();
  }
  bool IsCurrent() const { return RunsOn(pthread_self()); }
  bool RunsOn(pthread_t thread) const {
    const absl::optional<rtc::PlatformThread::Handle> handle = thread_.GetHandle();
    return handle && pthread_equal(*handle, thread);
  }
  // Joins the thread; never on the thread itself.
  void Join() {
    if (IsCurrent()) return;
    thread_.Finalize();
  }

 private:
  CaptureLoopThread() = default;

  rtc::PlatformThread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool spawned_ = false;   // guarded by mutex_
  bool stop_ = false;      // guarded by mutex_
  bool finished_ = false;  // guarded by mutex_
};

// ---- BasicDesktopCapturer ------------------------------------------------------------------

BasicDesktopCapturer::BasicDesktopCapturer(std::unique_ptr<webrtc::DesktopCapturer> desktop_capturer,
                                           MvxConfigPtr config)
    : desktop_capturer_(std::move(desktop_capturer)),
      config_(std::move(config)),
      pool_(/*zero_initialize=*/false, kMaxPooledBuffers) {}

BasicDesktopCapturer::~BasicDesktopCapturer() {
  JoinRetiredLoops(/*all=*/true);
}

void BasicDesktopCapturer::Init() {
  int width = 0;
  int height = 0;
  {
    std::lock_guard<std::mutex> lock(size_mutex_);
    width = buffer_width_;
    height = buffer_height_;
  }
  SetSupportedFormats({cricket::VideoFormat(width, height, kFormatIntervalNs, cricket::FOURCC_I420)});
}

bool BasicDesktopCapturer::GetPreferredFourccs(std::vector<uint32_t>* fourccs) const {
  if (!fourccs) return false;
  const std::vector<cricket::VideoFormat> formats = GetSupportedFormats();
  if (formats.empty()) return false;
  fourccs->push_back(formats.front().fourcc);
  return true;
}

void BasicDesktopCapturer::Convert(const webrtc::DesktopFrame& frame, bool even_size) {
  const int width = frame.size().width();
  const int height = frame.size().height();
  if (frame.stride() < width * webrtc::DesktopFrame::kBytesPerPixel) {
    VELA_LOG_T(ERROR) << "Desktop frame stride " << frame.stride() << " below its width " << width;
    return;
  }
  const int target_width = even_size ? width & ~1 : width;
  const int target_height = even_size ? height & ~1 : height;
  const uint8_t* source = frame.data();
  int source_stride = frame.stride();
  if (target_width != width || target_height != height) {
    scaled_.resize(static_cast<size_t>(target_width) * target_height * 4);
    libyuv::ARGBScale(frame.data(), frame.stride(), width, height, scaled_.data(), target_width * 4, target_width,
                      target_height, libyuv::kFilterBilinear);
    source = scaled_.data();
    source_stride = target_width * 4;
  }
  {
    std::lock_guard<std::mutex> lock(size_mutex_);
    if (target_width != buffer_width_ || target_height != buffer_height_) {
      VELA_LOG_T(VERBOSE) << "Allocate new memory for frame buffer.";
      buffer_width_ = target_width;
      buffer_height_ = target_height;
    }
  }
  // A pooled buffer is handed out again only once no delivered frame holds it.
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = pool_.CreateI420Buffer(target_width, target_height);
  if (!buffer) {
    VELA_LOG_T(WARNING) << "Every frame buffer is still held downstream, frame dropped";
    return;
  }
  libyuv::ARGBToI420(source, source_stride, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                     buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), target_width, target_height);
  pending_ = webrtc::VideoFrame::Builder()
                 .set_video_frame_buffer(buffer)
                 .set_timestamp_rtp(0)
                 .set_timestamp_ms(rtc::TimeMillis())
                 .set_rotation(webrtc::kVideoRotation_0)
                 .build();
}

namespace {
// The capturer whose frame this thread is delivering.
thread_local const BasicDesktopCapturer* t_delivering = nullptr;
}  // namespace

void BasicDesktopCapturer::DeliverPending() {
  if (!pending_) return;
  webrtc::VideoFrame frame = std::move(*pending_);
  pending_.reset();
  ++delivered_frames_;
  t_delivering = this;
  OnFrame(frame, frame.width(), frame.height());
  t_delivering = nullptr;
  absl::optional<absl::optional<cricket::VideoFormat>> asked;
  {
    std::lock_guard<std::mutex> lock(base_mutex_);
    asked.swap(pending_base_);
  }
  if (!asked) return;
  if (*asked) {
    VideoCapturerBase::Start(**asked);
  } else {
    VideoCapturerBase::Stop();
  }
}

void BasicDesktopCapturer::BaseStart(const cricket::VideoFormat& format) {
  if (t_delivering == this) {
    std::lock_guard<std::mutex> lock(base_mutex_);
    pending_base_ = absl::optional<cricket::VideoFormat>(format);
    return;
  }
  VideoCapturerBase::Start(format);
}

void BasicDesktopCapturer::BaseStop() {
  if (t_delivering == this) {
    std::lock_guard<std::mutex> lock(base_mutex_);
    pending_base_ = absl::optional<cricket::VideoFormat>();
    return;
  }
  VideoCapturerBase::Stop();
}

std::shared_ptr<CaptureLoopThread> BasicDesktopCapturer::TakeLoop(std::shared_ptr<CaptureLoopThread>& slot,
                                                                  std::mutex& slot_mutex,
                                                                  pthread_t caller,
                                                                  bool* taken) {
  std::lock_guard<std::mutex> lock(slot_mutex);
  std::shared_ptr<CaptureLoopThread> thread = std::move(slot);
  *taken = thread != nullptr;
  if (!thread) return nullptr;
  thread->RequestStop();
  if (!thread->RunsOn(caller)) return thread;
  // Still under the slot's lock: a destructor that finds the slot empty
  // finds the thread here.
  std::lock_guard<std::mutex> retired_lock(retired_mutex_);
  retired_.push_back(std::move(thread));
  return nullptr;
}

void BasicDesktopCapturer::JoinRetiredLoops(bool all) {
  std::vector<std::shared_ptr<CaptureLoopThread>> joinable;
  {
    std::lock_guard<std::mutex> lock(retired_mutex_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      // One still running may be waiting for the caller.
      if ((*it)->IsCurrent() || (!all && !(*it)->finished())) {
        ++it;
      } else {
        joinable.push_back(std::move(*it));
        it = retired_.erase(it);
      }
    }
  }
  for (auto& thread : joinable) thread->Join();
}

// ---- BasicScreenCapturer -------------------------------------------------------------------

BasicScreenCapturer::BasicScreenCapturer(const webrtc::DesktopCaptureOptions& options,
                                         MvxConfigPtr config,
                                         DesktopCaptureTiming timing,
                                         const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& statistics)
    : BasicScreenCapturer(x11::CreateScreenCapturer(options), std::move(config), timing) {
  if (desktop_capturer_) vela::media::ReportCapturerCreated(false, statistics);
}

BasicScreenCapturer::BasicScreenCapturer(std::unique_ptr<webrtc::DesktopCapturer> desktop_capturer,
                                         MvxConfigPtr config,
                                         DesktopCaptureTiming timing)
    : BasicDesktopCapturer(std::move(desktop_capturer), std::move(config)), timing_(timing) {}

BasicScreenCapturer::~BasicScreenCapturer() {
  Stop();
  JoinRetiredLoops(/*all=*/true);
}

int BasicScreenCapturer::StartCapture(const cricket::VideoFormat& format) {
  JoinRetiredLoops(/*all=*/false);
  std::unique_lock<std::mutex> thread_lock(thread_mutex_);
  if (thread_ && !thread_->finished()) {
    VELA_LOG_T(ERROR) << "Basic Screen Capturerer is already running";
    return kDesktopCaptureFailed;
  }
  if (!desktop_capturer_) {
    thread_lock.unlock();
    VELA_LOG_T(ERROR) << "Desktop capturer creation failed, not able to start it";
    SetCaptureState(CS_FAILED);
    return kDesktopCaptureFailed;
  }
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    // The module takes its callback once.
    if (!desktop_started_) desktop_capturer_->Start(this);
    desktop_started_ = true;
  }
  const int interval_ms = timing_.screen_interval_ms;
  thread_ = CaptureLoopThread::Spawn("ScreenCaptureThread", rtc::ThreadPriority::kHigh,
                                     [this, interval_ms](CaptureLoopThread& thread) {
                                       // Two captures back to back, then one every interval.
                                       CaptureOne();
                                       while (!thread.stopping()) {
                                         CaptureOne();
                                         if (!thread.Wait(interval_ms)) break;
                                       }
                                     });
  const bool spawned = thread_ != nullptr;
  // The base's lock is taken by sink registration around broadcaster calls:
  // never under ours.
  thread_lock.unlock();
  if (!spawned) {
    VELA_LOG_T(ERROR) << "Screen capture thread failed to start";
    SetCaptureState(CS_FAILED);
    return kDesktopCaptureFailed;
  }
  BaseStart(format);
  VELA_LOG_T(INFO) << "Screen capture thread started";
  return kDesktopCaptureRunning;
}

void BasicScreenCapturer::CaptureNow() {
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    if (desktop_capturer_ && !desktop_started_) desktop_capturer_->Start(this);
    desktop_started_ = desktop_capturer_ != nullptr;
  }
  CaptureOne();
}

void BasicScreenCapturer::CaptureOne() {
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    if (desktop_capturer_) {
      desktop_capturer_->CaptureFrame();
    } else {
      VELA_LOG_T(ERROR) << "Failed to capture one screen frame";
    }
  }
  DeliverPending();
}

void BasicScreenCapturer::Stop() {
  bool taken = false;
  std::shared_ptr<CaptureLoopThread> thread = TakeLoop(thread_, thread_mutex_, pthread_self(), &taken);
  if (thread) thread->Join();
  if (taken) VELA_LOG_T(INFO) << "Screen capture thread stopped";
  BaseStop();
}

bool BasicScreenCapturer::IsCapturing() const {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return thread_ && !thread_->finished();
}

void BasicScreenCapturer::OnCaptureResult(webrtc::DesktopCapturer::Result result,
                                          std::unique_ptr<webrtc::DesktopFrame> frame) {
  if (result != webrtc::DesktopCapturer::Result::SUCCESS) {
    VELA_LOG_T(ERROR) << "Failed to cpature one screen frame.";
    return;
  }
  if (!frame || frame->size().width() <= 0 || frame->size().height() <= 0 || !frame->data()) {
    VELA_LOG_T(ERROR) << "Invalid screen data";
    return;
  }
  Convert(*frame, /*even_size=*/false);
}

// ---- BasicWindowCapturer -------------------------------------------------------------------

BasicWindowCapturer::BasicWindowCapturer(const webrtc::DesktopCaptureOptions& options,
                                         std::unique_ptr<WindowSourceChooser> chooser,
                                         MvxConfigPtr config,
                                         DesktopCaptureTiming timing,
                                         const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& statistics)
    : BasicWindowCapturer(x11::CreateWindowCapturer(options), std::move(chooser), std::move(config), timing) {
  if (desktop_capturer_) vela::media::ReportCapturerCreated(true, statistics);
}

BasicWindowCapturer::BasicWindowCapturer(std::unique_ptr<webrtc::DesktopCapturer> desktop_capturer,
                                         std::unique_ptr<WindowSourceChooser> chooser,
                                         MvxConfigPtr config,
                                         DesktopCaptureTiming timing)
    : BasicDesktopCapturer(std::move(desktop_capturer), std::move(config)),
      timing_(timing),
      clock_(timing.clock ? timing.clock : webrtc::Clock::GetRealTimeClock()),
      chooser_(std::move(chooser)) {}

BasicWindowCapturer::~BasicWindowCapturer() {
  Stop();
  JoinRetiredLoops(/*all=*/true);
  std::unique_ptr<rtc::Thread> invoke_thread;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    invoke_thread = std::move(invoke_thread_);
  }
  // Only this capturer's bodies run there, and none is running now.
  if (invoke_thread) invoke_thread->Stop();
}

void BasicWindowCapturer::RunOnInvokeThread(rtc::FunctionView<void()> body) {
  rtc::Thread* invoke_thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    invoke_thread = invoke_thread_.get();
  }
  if (!invoke_thread || invoke_thread->IsCurrent()) {
    body();
    return;
  }
  // A posted task and an event rather than a blocking call: the caller may
  // be a thread where the release forbids blocking calls.
  rtc::Event done;
  invoke_thread->PostTask([&] {
    body();
    done.Set();
  });
  done.Wait(rtc::Event::kForever);
}

void BasicWindowCapturer::Init() {
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (!invoke_thread_) {
      invoke_thread_ = rtc::Thread::Create();
      invoke_thread_->SetName("CaptureInvokeThread", nullptr);
      if (!invoke_thread_->Start()) {
        VELA_LOG_T(ERROR) << "CaptureInvokeThread failed to start";
        invoke_thread_.reset();
      }
    }
  }
  BasicDesktopCapturer::Init();
  RunOnInvokeThread([this] { StartCaptureThread(); });
  if (!chooser_) return;
  std::map<int64_t, std::string> windows;
  if (!GetWindowList(&windows)) return;
  // Unset stays 0, never a window of the server.
  int64_t id = 0;
  chooser_->ChooseWindow(windows, &id);
  if (id == 0) {
    VELA_LOG_T(WARNING) << "No window chosen for capture";
    return;
  }
  SelectWindow(id);
}

void BasicWindowCapturer::StartCaptureThread() {
  JoinRetiredLoops(/*all=*/false);
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_ && !thread_->finished()) {
    VELA_LOG_T(ERROR) << "Basic Window Capturerer is already running";
    return;
  }
  thread_ = CaptureLoopThread::Spawn("WindowCaptureThread", rtc::ThreadPriority::kHigh,
                                     [this](CaptureLoopThread& thread) {
                                       while (!thread.stopping()) {
                                         if (!running_.load()) {
                                           thread.Wait(timing_.window_idle_ms);
                                           continue;
                                         }
                                         CaptureStep(thread);
                                       }
                                     });
}

void BasicWindowCapturer::CaptureStep(CaptureLoopThread& thread) {
  const int64_t now = clock_->TimeInMilliseconds();
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    if ((last_capture_ms_ == 0 || now - last_capture_ms_ >= timing_.window_interval_ms) && window_selected_ &&
        desktop_capturer_ && desktop_started_) {
      last_capture_ms_ = now;
      desktop_capturer_->CaptureFrame();
    }
  }
  DeliverPending();
  const int64_t interval = timing_.window_interval_ms - (clock_->TimeInMilliseconds() - now);
  if (interval > 0) {
    thread.Wait(interval);
  } else {
    VELA_LOG_T(WARNING) << "Cost too much time on window frame capture. This may leads to large latency";
  }
}

int BasicWindowCapturer::StartCapture(const cricket::VideoFormat& format) {
  if (!desktop_capturer_) {
    VELA_LOG_T(ERROR) << "Desktop capturer creation failed, not able to start it";
    SetCaptureState(CS_FAILED);
    return kDesktopCaptureFailed;
  }
  BaseStart(format);
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    // The module takes its callback once.
    if (!desktop_started_) desktop_capturer_->Start(this);
    desktop_started_ = true;
  }
  running_ = true;
  // A Stop ended the capture thread: a new one.
  bool has_thread = false;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    has_thread = thread_ && !thread_->finished();
  }
  if (!has_thread) RunOnInvokeThread([this] { StartCaptureThread(); });
  return kDesktopCaptureRunning;
}

void BasicWindowCapturer::Stop() {
  const pthread_t caller = pthread_self();
  std::shared_ptr<CaptureLoopThread> thread;
  RunOnInvokeThread([&] {
    bool taken = false;
    thread = TakeLoop(thread_, thread_mutex_, caller, &taken);
    running_ = false;
  });
  // Joined here, not on "CaptureInvokeThread": the capture thread may itself
  // be waiting there (a sink stopping the capturer at the same time).
  if (thread) thread->Join();
  BaseStop();
}

bool BasicWindowCapturer::IsCapturing() const {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return running_.load() && thread_ && !thread_->finished();
}

bool BasicWindowCapturer::GetWindowList(std::map<int64_t, std::string>* windows) {
  if (!desktop_capturer_) {
    VELA_LOG_T(ERROR) << "No window capturer.";
    return false;
  }
  if (!windows) return false;
  webrtc::DesktopCapturer::SourceList sources;
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    listed = desktop_capturer_->GetSourceList(&sources);
  }
  if (!listed) {
    VELA_LOG_T(ERROR) << "No window available for capture";
    return false;
  }
  windows->clear();
  for (const webrtc::DesktopCapturer::Source& source : sources) {
    (*windows)[static_cast<int64_t>(source.id)] = source.title;
  }
  return true;
}

bool BasicWindowCapturer::SelectWindow(int64_t id) {
  if (!desktop_capturer_) {
    VELA_LOG_T(ERROR) << "No window capturer.";
    return false;
  }
  std::lock_guard<std::mutex> lock(capture_mutex_);
  if (!desktop_capturer_->SelectSource(static_cast<webrtc::DesktopCapturer::SourceId>(id))) {
    VELA_LOG_T(ERROR) << "Selecting window " << id << " failed";
    return false;
  }
  window_selected_ = true;
  desktop_capturer_->FocusOnSelectedSource();
  return true;
}

void BasicWindowCapturer::OnCaptureResult(webrtc::DesktopCapturer::Result result,
                                          std::unique_ptr<webrtc::DesktopFrame> frame) {
  if (result != webrtc::DesktopCapturer::Result::SUCCESS) {
    VELA_LOG_T(ERROR) << "Failed to cpature one Window frame.";
    return;
  }
  if (!frame || frame->size().width() < 2 || frame->size().height() < 2 || !frame->data()) {
    VELA_LOG_T(ERROR) << "Invalid Window data";
    return;
  }
  Convert(*frame, /*even_size=*/true);
}

}  // namespace zuv::base
