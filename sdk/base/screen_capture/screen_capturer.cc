/*
 * Captures a screen or a window at a steady tick and hands the pictures to sinks as I420. Open
 * selects the source, Start wraps it in a CaptureRoutine and posts that to a separate routine
 * thread, and OnCaptureResult converts each frame there and posts it back to the capture thread,
 * where Deliver calls the sinks. The state goes from closed to opened to capturing and changes on
 * the capture thread only; Stop leads back to opened, Close to closed. Stop tokens, session
 * numbers and posting generations let work left over from an earlier run notice that it is stale
 * and end.
 */
#include "sdk/base/screen_capture/screen_capturer.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/screen_capture_stats_source.h"
#include "modules/desktop_capture/desktop_and_cursor_composer.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/capture/video_capture_frame.h"
#include "sdk/base/desktop_capture/x11_capture_helper.h"
#include "third_party/libyuv/include/libyuv/convert.h"

namespace zuv::base {
namespace {

constexpr char kRoutineThreadName[] = "screen_capture_routine";
// Matches the rate below: 1000 / 6 is 166 in whole milliseconds.
constexpr int kTickForNoRate = 166;
constexpr int kRateForNoRate = 6;
// Limits the pace to 100 captures a second, whatever rate is asked for.
constexpr int kMinTickMs = 10;
// Shared-task mode: the first capture follows Start after this delay.
constexpr int kFirstCaptureDelayMs = 1;
constexpr int kDropperLimit = 10;
constexpr float kDropperRatio = 0.2f;
// Pictures in flight: the dropper's cap, plus what sinks may still hold.
constexpr size_t kPoolSize = 16;
// Has to stay 0: IsOpened takes every other value as open.
constexpr int kStateClosed = 0;
constexpr int kStateOpened = 1;
constexpr int kStateCapturing = 2;

webrtc::DesktopCaptureOptions DefaultOptions() {
  return webrtc::DesktopCaptureOptions::CreateDefault();
}

// Any type other than the window type gives a screen capturer; an unknown type is not refused
// here.
std::unique_ptr<webrtc::DesktopCapturer> DefaultCapturer(int type, const webrtc::DesktopCaptureOptions& options) {
  return type == kCaptureTypeWindow ? x11::CreateWindowCapturer(options) : x11::CreateScreenCapturer(options);
}

}  // namespace

// Returns the milliseconds between captures and, if asked, the rate to report. 15 fps gives 1000 /
// 15 = 66 ms. 200 fps gives 5, raised to 10 ms, while the reported rate stays 200. Zero or a
// negative rate gives 166 ms and 6, which also keeps the division away from zero.
int ScreenCaptureTickMs(int fps, int* frame_rate) {
  if (fps <= 0) {
    if (frame_rate) *frame_rate = kRateForNoRate;
    return kTickForNoRate;
  }
  if (frame_rate) *frame_rate = fps;
  return std::max(kMinTickMs, 1000 / fps);
}

// Accepts leading white space followed by decimal digits up to the end: " 42" gives 42, while "42
// ", "+42" and a blank text fail. On failure the output is left untouched; a null output only
// checks the text.
bool ParseScreenSourceId(const std::string& text, uint64_t* id) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. The largest value
    // ends in 615: with 1844674407370955161 read so far, a next digit of 5 still passes, but 6
    // lowers the bound to ...160 and the text is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (id) *id = value;
  return true;
}

// The capture task: one capture per run until the stop token is raised.
class ScreenCapturerImpl::CaptureRoutine final : public rtc::QueuedTask {
 public:
  // Runs on the capture thread during Start. The callback is held as a plain pointer, so its
  // object must outlive the captures; the capturer's destructor ends the routine thread for that
  // reason.
  CaptureRoutine(std::shared_ptr<std::atomic<int>> stop_token,
                 std::unique_ptr<webrtc::DesktopCapturer> capture,
                 webrtc::DesktopCapturer::Callback* callback)
      : stop_token_(std::move(stop_token)), capture_(std::move(capture)) {
    // A desktop capturer needs its callback before the first CaptureFrame.
    capture_->Start(callback);
  }
  ~CaptureRoutine() override { VELA_LOG_T(INFO) << "CaptureRoutine dtor"; }

  // True means finished, false means run again. The token is looked at before each capture, so a
  // stop does not interrupt a capture that has begun but prevents the next one.
  bool Run() override {
    if (stop_token_->load() > 0) return true;
    capture_->CaptureFrame();
    return false;
  }

  // Every posting of the routine takes a new generation; older postings
  // still queued (or re-posting themselves) end at their next run.
  uint64_t NextGeneration() { return generation_.fetch_add(1) + 1; }
  uint64_t generation() const { return generation_.load(); }

 private:
  const std::shared_ptr<std::atomic<int>> stop_token_;
  const std::unique_ptr<webrtc::DesktopCapturer> capture_;
  // The first posting gets 1, so 0 never belongs to a posting.
  std::atomic<uint64_t> generation_{0};
};

namespace {

// One posting of a capture routine on the routine thread.
template <class Routine>
class PostedRoutine final : public rtc::QueuedTask {
 public:
  PostedRoutine(std::shared_ptr<Routine> routine, uint64_t generation)
      : routine_(std::move(routine)), generation_(generation) {}
  // A changed frame rate can leave two postings of one routine queued. If the old one carries 1
  // and the new one 2, the old one sees 2, returns true and ends without capturing, so the source
  // is not captured at both rates.
  bool Run() override {
    if (routine_->generation() != generation_) return true;
    return routine_->Run();
  }

 private:
  // Shared, so the routine stays alive while a posting is queued or running, even after Stop has
  // dropped the capturer's own reference.
  const std::shared_ptr<Routine> routine_;
  const uint64_t generation_;
};

}  // namespace

// Empty factories in the dependencies are replaced by the platform defaults. The constructor
// blocks until the capture thread has made the routine thread, unless it already runs on the
// capture thread.
ScreenCapturerImpl::ScreenCapturerImpl(rtc::MessageThread* thread,
                                       CaptureObserver* events,
                                       MvxConfigPtr config,
                                       ScreenCaptureDeps deps)
    : thread_(thread),
      events_(events),
      config_(std::move(config)),
      deps_{deps.make_options ? std::move(deps.make_options) : DefaultOptions,
            deps.make_capturer ? std::move(deps.make_capturer) : DefaultCapturer, deps.compose_cursor},
      proxy_(std::make_unique<ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("ScreenCapturerImpl"), thread)),
      stop_token_(std::make_shared<std::atomic<int>>(0)),
      pool_(/*zero_initialize=*/false, kPoolSize),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  {
    std::lock_guard<std::mutex> lock(dropper_mutex_);
    dropper_.SetMaxLimit(kDropperLimit, kDropperRatio);
  }
  OnCaptureThread<void>(RTC_FROM_HERE_WITH_FUNCTION("ScreenCapturerImpl"), [this] {
    routine_thread_ = std::make_unique<RoutineThread>(RTC_FROM_HERE, kRoutineThreadName);
  });
}

// Takes down in order: mark as gone, stop capturing, end the routine thread, then drop the
// closures still queued for the capture thread. Those closures hold a plain pointer to this object
// and must not run later.
ScreenCapturerImpl::~ScreenCapturerImpl() {
  // Comes first because the destructor may be running inside a sink's OnFrame; the loop in Deliver
  // reads this flag when the sink returns.
  alive_->store(false);
  bool cleaned = false;
  OnCaptureThread<void>(RTC_FROM_HERE_WITH_FUNCTION("~ScreenCapturerImpl"), [this, &cleaned] {
    CloseOnThread();
    EndRoutineThread();
    capture_task_.reset();
    proxy_->ClearAll();
    // Stays false if the call never ran its body, which is how a capture thread that has already
    // quit is noticed.
    cleaned = true;
  });
  if (!cleaned) {
    // The capture thread has quit: nothing of ours runs there any more.
    routine_thread_.reset();
    capture_task_.reset();
  }
  proxy_.reset();
}

// Runs the body at once when already on the capture thread, otherwise blocks until that thread has
// run it. Since the caller waits, bodies may capture the caller's locals by reference.
template <class T>
T ScreenCapturerImpl::OnCaptureThread(const rtc::Location& location, rtc::FunctionView<T()> body) {
  if (thread_->IsCurrent()) return body();
  return thread_->Invoke<T>(location, body);
}

// Without a configuration of its own the capturer asks for the global one at each use rather than
// keeping it.
MvxConfigPtr ScreenCapturerImpl::Config() const {
  return config_ ? config_ : vela::media::GetMvxConfig();
}

bool ScreenCapturerImpl::UseDropper() const {
  return Config()->GetScreenShareConfig().use_capture_dropper;
}

// Returns a copy made under the lock, so the caller works with one consistent set of options while
// another thread may be replacing them.
ScreenCaptureOptions ScreenCapturerImpl::Options() const {
  std::lock_guard<std::mutex> lock(options_mutex_);
  return options_;
}

// Close does not clear the id, so the last opened source is still reported after it.
std::string ScreenCapturerImpl::GetId() const {
  return std::to_string(id_.load());
}

// ---- Sinks and observers -----------------------------------------------------

void ScreenCapturerImpl::AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) {
  // The sink list is touched on the capture thread only, the same thread that walks it in Deliver,
  // and therefore needs no lock.
  OnCaptureThread<void>(RTC_FROM_HERE_WITH_FUNCTION("AddOrUpdateSink"),
                        [&] { broadcaster_.AddOrUpdateSink(sink, setting); });
}

void ScreenCapturerImpl::RemoveSink(CaptureFrameSink* sink) {
  OnCaptureThread<void>(RTC_FROM_HERE_WITH_FUNCTION("RemoveSink"), [&] { broadcaster_.RemoveSink(sink); });
}

void ScreenCapturerImpl::AddObserver(const std::weak_ptr<VideoCapturerObserver>& observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  for (const auto& known : observers_) {
    // Neither pointer ordered before the other means both share one owner. This also works for
    // expired pointers, where comparing the locked objects would not; adding an observer twice
    // keeps one entry.
    if (!known.owner_before(observer) && !observer.owner_before(known)) return;
  }
  observers_.push_back(observer);
}

void ScreenCapturerImpl::RemoveObserver(const std::weak_ptr<VideoCapturerObserver>& observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&](const std::weak_ptr<VideoCapturerObserver>& known) {
                                    return !known.owner_before(observer) && !observer.owner_before(known);
                                  }),
                   observers_.end());
}

// ---- Open and close ------------------------------------------------------------

int ScreenCapturerImpl::Open(const std::string& id) {
  // A bare id does not tell a window from a screen, so this form always fails.
  VELA_LOG_T(WARNING) << "open capturer failed, a type is needed, id=" << id;
  return kScreenCaptureFailed;
}

int ScreenCapturerImpl::Open(int type, const std::string& id) {
  uint64_t parsed = 0;
  // Parsing needs no thread. Only the result is used on the capture thread, where the refusal is
  // logged as well.
  const bool valid = ParseScreenSourceId(id, &parsed);
  return OnCaptureThread<int>(RTC_FROM_HERE_WITH_FUNCTION("Open"), [&] {
    if (!valid) {
      VELA_LOG_T(WARNING) << "open capturer failed, invalid id=" << id << ", type=" << type;
      return kScreenCaptureFailed;
    }
    return OpenOnThread(type, parsed);
  });
}

// Works from the closed state only; a second Open fails and leaves the opened source as it is.
int ScreenCapturerImpl::OpenOnThread(int type, uint64_t id) {
  const int state = state_.load();
  if (state != kStateClosed) {
    VELA_LOG_T(WARNING) << "open capturer failed, state=" << state << ", type=" << type << ", id=" << id;
    return kScreenCaptureFailed;
  }
  VELA_LOG_T(INFO) << "open video capturer, id=" << id;
  // Type, id and options are set before the source is selected, because MakeSelectedCapturer takes
  // them from the members.
  type_ = type;
  id_.store(id);
  desktop_options_ = deps_.make_options();
  // The source is selected now: an id that names nothing fails here rather
  // than capturing something else later.
  opened_capturer_ = MakeSelectedCapturer();
  if (!opened_capturer_) {
    type_ = 0;
    id_.store(0);
    return kScreenCaptureFailed;
  }
  state_.store(kStateOpened);
  return kScreenCaptureOk;
}

void ScreenCapturerImpl::Close() {
  OnCaptureThread<void>(RTC_FROM_HERE_WITH_FUNCTION("Close"), [this] { CloseOnThread(); });
}

void ScreenCapturerImpl::CloseOnThread() {
  VELA_LOG_T(INFO) << "close video capturer, id=" << id_.load();
  // Capturing has to end before the state becomes closed: StopOnThread leaves the state at opened,
  // which the lines below then overwrite.
  if (state_.load() == kStateCapturing) StopOnThread();
  // Holds a capturer only if the source was opened but never started; Start moves it into the
  // routine.
  opened_capturer_.reset();
  state_.store(kStateClosed);
  frame_rate_.store(0);
}

bool ScreenCapturerImpl::IsOpened() {
  return OnCaptureThread<bool>(RTC_FROM_HERE_WITH_FUNCTION("IsOpened"), [this] { return state_.load() != 0; });
}

// True in the opened state, which means before Start and again after Stop, not while a Start is
// under way.
bool ScreenCapturerImpl::IsStarting() {
  return OnCaptureThread<bool>(RTC_FROM_HERE_WITH_FUNCTION("IsStarting"),
                               [this] { return state_.load() == kStateOpened; });
}

bool ScreenCapturerImpl::IsCapturing() {
  return OnCaptureThread<bool>(RTC_FROM_HERE_WITH_FUNCTION("IsCapturing"),
                               [this] { return state_.load() == kStateCapturing; });
}

void ScreenCapturerImpl::SetStatisticsRegistry(std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry) {
  std::lock_guard<std::mutex> lock(options_mutex_);
  // Kept as a weak reference: the capturer does not prolong the registry's life and has to lock it
  // at each use.
  statistics_ = std::move(registry);
}

// Makes a capturer for the current type and id and selects the source. Null means that none could
// be made or that the id names nothing capturable; callers then leave the state as it was.
std::unique_ptr<webrtc::DesktopCapturer> ScreenCapturerImpl::MakeSelectedCapturer() {
  const bool window = type_ == kCaptureTypeWindow;
  std::unique_ptr<webrtc::DesktopCapturer> capturer = deps_.make_capturer(type_, desktop_options_);
  if (!capturer) {
    VELA_LOG_T(ERROR) << "no desktop capturer for type=" << type_ << ", id=" << id_.load();
    return nullptr;
  }
  VELA_LOG_T(INFO) << (window ? "CaptureRoutine ctor, create window capture" : "CaptureRoutine ctor, create screen capture");
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> statistics;
  {
    // The lock covers only the copy, so it is not held during the report below.
    std::lock_guard<std::mutex> lock(options_mutex_);
    statistics = statistics_.lock();
  }
  // Reported before the selection, so a capturer whose source then turns out to be missing has
  // been reported too.
  vela::media::ReportCapturerCreated(window, statistics);
  if (!capturer->SelectSource(static_cast<webrtc::DesktopCapturer::SourceId>(id_.load()))) {
    VELA_LOG_T(WARNING) << (window ? "select window source failed, screen_id=" : "select screen source failed, screen_id=")
                        << id_.load();
    return nullptr;
  }
  return capturer;
}

// ---- Start and stop ------------------------------------------------------------

int ScreenCapturerImpl::Start(int width, int height, int fps) {
  return OnCaptureThread<int>(RTC_FROM_HERE_WITH_FUNCTION("Start"),
                              [&] { return StartOnThread(width, height, fps, /*post=*/true); });
}

// Starts like Start but posts nothing; the captures are driven one by one through
// CaptureOnceForBench.
int ScreenCapturerImpl::StartForBench(int width, int height, int fps) {
  return OnCaptureThread<int>(RTC_FROM_HERE_WITH_FUNCTION("Start"), [&] {
    const int result = StartOnThread(width, height, fps, /*post=*/false);
    // A second reference, because Stop resets capture_task_ while this one stays usable and then
    // answers false through its raised token.
    if (result == kScreenCaptureOk) bench_task_ = capture_task_;
    return result;
  });
}

// True when a capture was made: Run gives false for "go on", hence the negation. The capture runs
// on the calling thread.
bool ScreenCapturerImpl::CaptureOnceForBench() {
  // Set by StartForBench before it returned; a Stop raises its stop token.
  return bench_task_ && !bench_task_->Run();
}

void ScreenCapturerImpl::ResetDropper() {
  std::lock_guard<std::mutex> lock(dropper_mutex_);
  dropper_.Reset();
  dropper_.SetMaxLimit(kDropperLimit, kDropperRatio);
}

std::shared_ptr<ScreenCapturerImpl::CaptureRoutine> ScreenCapturerImpl::MakeRoutine() {
  // The first Start after Open uses the capturer selected there. That leaves the member empty, so
  // a Start after a Stop selects the source again and fails if it has gone in the meantime.
  std::unique_ptr<webrtc::DesktopCapturer> capturer =
      opened_capturer_ ? std::move(opened_capturer_) : MakeSelectedCapturer();
  if (!capturer) return nullptr;
  const ScreenCaptureOptions options = Options();
  // Done before the cursor composer wraps the capturer, and only for windows.
  if (type_ == kCaptureTypeWindow && options.focus) capturer->FocusOnSelectedSource();
  // The cursor is drawn in only when wanted: composing costs a round trip
  // to the X server per frame.
  if (deps_.compose_cursor && options.cursor) {
    capturer = std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(capturer), desktop_options_);
  }
  // Hands over the current stop token, so StartOnThread must have replaced it before calling this.
  return std::make_shared<CaptureRoutine>(stop_token_, std::move(capturer), this);
}

// Needs the opened state, so starting twice fails. If the source cannot be captured, the state
// stays opened and Start may be tried again.
int ScreenCapturerImpl::StartOnThread(int width, int height, int fps, bool post) {
  const int state = state_.load();
  if (state != kStateOpened) {
    VELA_LOG_T(WARNING) << "start capturer failed, state=" << state << ", width=" << width << ", height=" << height
                        << ", fps=" << fps;
    return kScreenCaptureFailed;
  }
  int frame_rate = 0;
  const int tick = ScreenCaptureTickMs(fps, &frame_rate);
  // Stop raises the token and nothing lowers it again. A new one lets the new routine run, while
  // leftovers of the old run still see theirs raised.
  stop_token_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<CaptureRoutine> routine = MakeRoutine();
  if (!routine) {
    VELA_LOG_T(WARNING) << "start capturer failed, the source cannot be captured, id=" << id_.load();
    return kScreenCaptureFailed;
  }
  // A Stop ended the routine thread (and with it the queue the dropper
  // counted): a fresh thread and a fresh backlog.
  if (!routine_thread_) routine_thread_ = std::make_unique<RoutineThread>(RTC_FROM_HERE, kRoutineThreadName);
  ResetDropper();
  // Tells this run's pictures from those of the run before that still wait on the capture thread.
  session_.fetch_add(1);
  state_.store(kStateCapturing);
  frame_rate_.store(frame_rate);
  tick_ms_.store(tick);
  width_ = width;
  height_ = height;
  capture_task_ = std::move(routine);
  // Comes after the tick and the task are stored, since PostRoutine reads both.
  if (post) PostRoutine(kFirstCaptureDelayMs);
  VELA_LOG_T(INFO) << "start video capturer, id=" << id_.load() << ", width=" << width << ", height=" << height
                   << ", interval=" << tick << ", rmcc=" << 0;
  return kScreenCaptureOk;
}

// Two settings choose the way of posting: a shared or an owned task, periodic or delayed. The
// first delay counts only for the shared periodic way; the others wait a whole tick. At 15 fps
// that means a first capture after 1 ms there and after 66 ms elsewhere.
void ScreenCapturerImpl::PostRoutine(int first_delay_ms) {
  const int tick = tick_ms_.load();
  const MvxConfigPtr config = Config();
  const bool apply_new = config->GetScreenShareConfig().apply_new;
  // Taking a new number is what retires every earlier posting of this routine.
  const uint64_t generation = capture_task_->NextGeneration();
  if (config->GetScreenShareTrialConfig().use_new_routine_thread_api) {
    auto posted = std::make_shared<PostedRoutine<CaptureRoutine>>(capture_task_, generation);
    if (apply_new) {
      routine_thread_->PostPeriodicShared(RTC_FROM_HERE, std::move(posted), first_delay_ms, tick);
    } else {
      routine_thread_->PostDelayedShared(RTC_FROM_HERE, std::move(posted), tick);
    }
    return;
  }
  // Owned-task mode: the queue owns the posting, the first capture waits a
  // whole tick.
  auto posted = std::make_unique<PostedRoutine<CaptureRoutine>>(capture_task_, generation);
  if (apply_new) {
    routine_thread_->PostPeriodic(RTC_FROM_HERE, std::move(posted), tick, tick);
  } else {
    routine_thread_->PostDelayed(RTC_FROM_HERE, std::move(posted), tick);
  }
}

void ScreenCapturerImpl::Stop() {
  OnCaptureThread<void>(RTC_FROM_HERE_WITH_FUNCTION("Stop"), [this] { StopOnThread(); });
}

// Returns only after a capture in progress has finished. Pictures already posted to the capture
// thread stay queued; they find the state or the session changed and are dropped. Called in
// another state, it leaves that state alone.
void ScreenCapturerImpl::StopOnThread() {
  VELA_LOG_T(INFO) << "stop video capturer, id=" << id_.load();
  capture_task_.reset();
  // Raised before the thread is ended, so a run that begins in between captures nothing.
  stop_token_->fetch_add(1);
  // The next Start makes a new routine thread.
  EndRoutineThread();
  if (state_.load() == kStateCapturing) state_.store(kStateOpened);
}

void ScreenCapturerImpl::EndRoutineThread() {
  // Makes a repeated call do nothing, as when Close follows Stop.
  if (!routine_thread_) return;
  // Clear first, then end the thread (joined here: a capture in progress
  // finishes); its destructor then finds a stopping thread and clears
  // nothing synchronously. No blocking call into the routine thread is made
  // from here: waiting in one lets other synchronous calls run on this
  // thread in the middle.
  routine_thread_->ClearMessages(rtc::MQID_ANY, nullptr);
  routine_thread_->Stop();
  routine_thread_.reset();
}

// ---- Options and frame rate -----------------------------------------------------

void ScreenCapturerImpl::SetCaptureOptions(const ScreenCaptureOptions* options) {
  if (!options) return;
  {
    std::lock_guard<std::mutex> lock(options_mutex_);
    // Stored as a copy, so the caller's object may go afterwards. Cursor and focus are read when a
    // routine is made and so take effect at the next Start.
    options_ = *options;
  }
  VELA_LOG_T(INFO) << "set capture options, flowed=" << static_cast<int>(options->flowed)
                   << ", cursor=" << static_cast<int>(options->cursor) << ", focus=" << static_cast<int>(options->focus);
}

const ScreenCaptureOptions* ScreenCapturerImpl::GetCaptureOptions() {
  return &options_;
}

void ScreenCapturerImpl::SetCaptureConfig(int width, int height, int fps) {
  // Only a different frame rate goes through: a new width or height with the same rate is ignored,
  // and so is everything while the setting is off.
  if (!Config()->GetScreenShareTrialConfig().enable_update_framerate || fps == frame_rate_.load()) return;
  if (thread_->IsCurrent()) {
    ApplyCaptureConfig(width, height, fps);
    return;
  }
  // Posted without waiting. The closure may hold a plain pointer because the destructor clears the
  // proxy's queue.
  proxy_->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("SetCaptureConfig"),
                      [this, width, height, fps] { ApplyCaptureConfig(width, height, fps); });
}

void ScreenCapturerImpl::ApplyCaptureConfig(int width, int height, int fps) {
  VELA_LOG_T(INFO) << "set capture config, width=" << width << ", height=" << height << ", fps=" << fps;
  const int state = state_.load();
  // Looked at again on the capture thread, since a Stop may have run between the request and this
  // point.
  if (state != kStateCapturing) {
    VELA_LOG_T(WARNING) << "set capture config, invalid state: " << state;
    return;
  }
  // Re-posts the running routine at the new tick; the posting it replaces
  // ends at its next run. (Waiting for the routine thread to clear would
  // let other synchronous calls run on this thread in the middle.)
  routine_thread_->ClearMessages(rtc::MQID_ANY, nullptr);
  int frame_rate = 0;
  // Stored before the routine is posted again, which reads it. Going from 15 to 30 fps changes the
  // tick from 66 to 33 ms, and the next capture comes one new tick from now.
  tick_ms_.store(ScreenCaptureTickMs(fps, &frame_rate));
  frame_rate_.store(frame_rate);
  if (capture_task_) PostRoutine(tick_ms_.load());
}

// ---- Frame path ---------------------------------------------------------------

void ScreenCapturerImpl::OnCaptureResult(webrtc::DesktopCapturer::Result result,
                                         std::unique_ptr<webrtc::DesktopFrame> frame) {
  const int count = ++result_count_;
  // A failure skips this picture only; the routine keeps its pace and tries again at the next
  // tick.
  if (result != webrtc::DesktopCapturer::Result::SUCCESS) {
    VELA_LOG_T(ERROR) << "Failed to capture one screen frame, result=" << static_cast<int>(result);
    return;
  }
  if (count == 1 && events_) {
    events_->OnCaptureError(kScreenCaptureStartSucceed, 0, "screen capture start succeed");
  }
  // A missing frame counts as size 0, so the size test below turns it away before its data is
  // read.
  const int width = frame ? frame->size().width() : 0;
  const int height = frame ? frame->size().height() : 0;
  const int rate = frame_rate_.load();
  // Logs about once a second: at a rate of 15 the counts 1, 16 and 31 are logged. Rates below 2
  // are handled first, as a remainder by 1 is never 1 and one by 0 is undefined.
  if (rate < 2 || count % rate == 1) {
    VELA_LOG_T(INFO) << "ScreenCapturerImpl::OnCaptureResult, w:" << width << ", h:" << height << ", fps:" << rate
                     << ", cnt:" << count;
  }
  // X11 frames are always 32-bit pixels in memory.
  const int kind = kDesktopFrameKindMemory;
  if (width <= 0 || height <= 0 || (kind == kDesktopFrameKindMemory && !frame->data())) {
    VELA_LOG_T(ERROR) << "Invalid screen data";
    return;
  }
  // Pictures below the minimum size are left out without a log entry.
  if (width < kMinScreenFrameSize || height < kMinScreenFrameSize) return;
  // The conversion reads width times 4 bytes from each row, so a frame 1920 wide needs a stride of
  // at least 7680.
  if (frame->stride() < width * webrtc::DesktopFrame::kBytesPerPixel) {
    VELA_LOG_T(ERROR) << "Invalid screen data";
    return;
  }
  // Asked before the conversion, so that no work goes into a picture the capture thread is too far
  // behind to take.
  if (UseDropper()) {
    std::lock_guard<std::mutex> lock(dropper_mutex_);
    if (dropper_.DropFrame()) {
      VELA_LOG_T(VERBOSE) << "ScreenCapturerImpl::OnCaptureResult, drop due to slow consumer";
      return;
    }
  }
  // Contiguous planes: Y stride = width, U and V strides = (width + 1) / 2.
  rtc::scoped_refptr<webrtc::I420Buffer> picture = pool_.CreateI420Buffer(width, height);
  // The pool gives null when all its buffers are still held, for example by slow sinks. A separate
  // buffer with the same layout takes its place; a width of 5 gives U and V rows of 3 bytes.
  if (!picture) picture = webrtc::I420Buffer::Create(width, height, width, (width + 1) / 2, (width + 1) / 2);
  if (!picture || !picture->DataY()) {
    VELA_LOG_T(ERROR) << "ScreenCapturerImpl::OnCaptureResult, failed to create I420 buffer. " << width << "x"
                      << height;
    return;
  }
  // The library names this format by its value in a little-endian word; in memory the bytes lie as
  // B, G, R, A, which is how a desktop frame stores them.
  const int converted =
      libyuv::ARGBToI420(frame->data(), frame->stride(), picture->MutableDataY(), picture->StrideY(),
                         picture->MutableDataU(), picture->StrideU(), picture->MutableDataV(), picture->StrideV(),
                         width, height);
  if (converted != 0) {
    VELA_LOG_T(ERROR) << "convert argb frame to i420 failed, convert_code=" << converted;
    return;
  }
  DeliverCapturedFrame(std::move(picture));
}

void ScreenCapturerImpl::DeliverCapturedFrame(rtc::scoped_refptr<webrtc::I420Buffer> picture) {
  // Taken before the picture is queued, so waiting for the capture thread does not shift the
  // timestamp.
  const int64_t timestamp_ms = rtc::TimeMillis();
  if (thread_->IsCurrent()) {
    const int state = state_.load();
    if (state == kStateCapturing) {
      Deliver(picture, timestamp_ms);
    } else {
      VELA_LOG_T(ERROR) << "state error " << state;
    }
    return;
  }
  const bool use_dropper = UseDropper();
  if (use_dropper) {
    std::lock_guard<std::mutex> lock(dropper_mutex_);
    // Counted before posting, because the capture thread might otherwise deliver the picture and
    // count it down first.
    dropper_.IncreaseDropCount();
  }
  if (use_dropper) {
    VELA_LOG_T(VERBOSE) << "ScreenCapturerImpl::OnCaptureResult, Fill one, task size:" << proxy_->size();
  }
  // Belongs to the run that made the picture: Stop joins the routine thread before another Start
  // can raise the number.
  const uint64_t session = session_.load();
  proxy_->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("DeliverCapturedFrame"),
                      [this, timestamp_ms, session, picture = std::move(picture)] {
                        const int state = state_.load();
                        // The state alone is not enough. A picture queued in session 1 may run
                        // after a Stop and a new Start, when the state is capturing again; 1
                        // against 2 shows that it is old.
                        if (state != kStateCapturing || session != session_.load()) {
                          VELA_LOG_T(ERROR) << "state error " << state;
                          return;
                        }
                        if (!picture->DataY()) return;
                        Deliver(picture, timestamp_ms);
                      });
}

// Runs on the capture thread, where the sink list may be walked. The sinks are called one after
// another, so a slow one holds up the others and the queue behind them.
void ScreenCapturerImpl::Deliver(const rtc::scoped_refptr<webrtc::I420Buffer>& picture, int64_t timestamp_ms) {
  VideoCaptureFrame frame;
  frame.type = kCaptureFrameI420;
  frame.data = picture->DataY();
  frame.width = picture->width();
  frame.height = picture->height();
  frame.timestamp_ms = timestamp_ms;
  // Keeps a reference on the picture, so a sink that keeps the holder may use the data after
  // OnFrame returns. The pool does not hand the buffer out again until that reference is gone.
  frame.holder = std::make_shared<FrameBufferHolder>(picture, kCaptureFrameHolderType);
  // Unspecified colour space: primaries 2, transfer 2, matrix 2, range 0.
  frame.color_space[0] = 0;
  frame.color_space[1] = 2;
  frame.color_space[2] = 2;
  frame.color_space[3] = 2;
  // A local copy of the shared flag, because the member itself goes with the capturer if a sink
  // destroys it.
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  std::vector<CapturerSinkBroadcaster::SinkEntry>& sinks = broadcaster_.Sinks();
  // Goes by index and reads the size each round, since a sink may add or remove sinks during its
  // call and iterators might not survive that.
  for (size_t i = 0; i < sinks.size(); ++i) {
    sinks[i].sink->OnFrame(frame);
    // A sink may have destroyed the capturer.
    if (!alive->load()) return;
  }
  // Reached only while the capturer is still alive, as the loop returns early otherwise; the
  // members may be used again here.
  if (UseDropper()) {
    {
      std::lock_guard<std::mutex> lock(dropper_mutex_);
      dropper_.DecreaseDropCount();
    }
    VELA_LOG_T(VERBOSE) << "ScreenCapturerImpl::OnCaptureResult, Leak one";
  }
}

// Uses the default factories. A null configuration is accepted and means that the global one is
// looked up at each use.
std::unique_ptr<DeviceCapturer> CreateScreenCapturer(rtc::MessageThread* thread,
                                                     CaptureObserver* events,
                                                     const MvxConfigPtr& config) {
  return std::make_unique<ScreenCapturerImpl>(thread, events, config);
}

}  // namespace zuv::base
