// ScreenCapturerImpl over a scripted desktop capturer: the tick, the state
// machine, source selection, the frame path and its dropper.
#include "sdk/base/screen_capture/screen_capturer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "modules/desktop_capture/desktop_frame.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/desktop_capture/desktop_capture_test_util.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {
namespace {

using test::Bgra;
using test::LineRecorder;
using test::SolidFrame;
using namespace std::chrono_literals;

// What the scripted desktop capturers saw and do; shared by every capturer
// the screen capturer makes, and outliving them.
struct DesktopScript {
  // Left as it is, a Shot is a success without a frame, a combination that
  // SuccessWithoutAFrameIsInvalid relies on.
  struct Shot {
    webrtc::DesktopCapturer::Result result = webrtc::DesktopCapturer::Result::SUCCESS;
    std::unique_ptr<webrtc::DesktopFrame> frame;
  };

  // Guards the counters and lists, which the capturing thread writes while the test reads. `shot`
  // is called without it, so a test sets `shot` before capturing starts.
  std::mutex mutex;
  std::condition_variable cv;
  // When false, the factory in Deps() returns null and leaves `made` alone, as on a machine
  // without a display. `select_ok` is what SelectSource answers.
  bool make_ok = true;
  bool select_ok = true;
  // Time a capture sleeps before it delivers. It tells a schedule that absorbs capture time from
  // one that adds it.
  int capture_cost_ms = 0;
  // Result of capture number `index` (from 0, over the script's life).
  std::function<Shot(int index)> shot = [](int) {
    return Shot{webrtc::DesktopCapturer::Result::SUCCESS, SolidFrame(64, 48, Bgra{10, 20, 200})};
  };
  int made = 0;
  int starts = 0;
  int focuses = 0;
  std::vector<int64_t> selected;
  // Start time of each capture. The size doubles as the capture count, and so as the index of the
  // next shot.
  std::vector<int64_t> capture_ms;

  int captures() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(capture_ms.size());
  }
  // Counts captures that have begun: the entry is added before the sleep and the callback, so the
  // last one counted may still be in progress on return. The count runs over the script's life,
  // not from this call. Returns false on timeout.
  bool WaitForCaptures(int count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return static_cast<int>(capture_ms.size()) >= count; });
  }
  std::vector<int64_t> times() {
    std::lock_guard<std::mutex> lock(mutex);
    return capture_ms;
  }
};

// Plays the script in place of a real desktop capturer. It shares ownership of the script, so a
// test can put a new one into `script_` while an older capturer still holds its own.
class ScriptedCapturer : public webrtc::DesktopCapturer {
 public:
  explicit ScriptedCapturer(std::shared_ptr<DesktopScript> script) : script_(std::move(script)) {}
  void Start(Callback* callback) override {
    callback_ = callback;
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->starts;
  }
  // The lock covers the bookkeeping alone. Sleeping and calling back happen outside it, so the
  // test can read the counts during a slow capture and code run from the callback can use the
  // script without deadlock.
  void CaptureFrame() override {
    int index = 0;
    int cost = 0;
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      index = static_cast<int>(script_->capture_ms.size());
      script_->capture_ms.push_back(rtc::TimeMillis());
      cost = script_->capture_cost_ms;
    }
    if (cost > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cost));
    DesktopScript::Shot shot = script_->shot(index);
    callback_->OnCaptureResult(shot.result, std::move(shot.frame));
    // Notified after the callback, so a waiter is woken when the result has been handed over.
    script_->cv.notify_all();
  }
  bool GetSourceList(SourceList* sources) override { return true; }
  bool SelectSource(SourceId id) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    // Recorded even when the selection is refused, so the list shows what was asked for, not what
    // was accepted.
    script_->selected.push_back(id);
    return script_->select_ok;
  }
  bool FocusOnSelectedSource() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->focuses;
    return true;
  }

 private:
  const std::shared_ptr<DesktopScript> script_;
  Callback* callback_ = nullptr;
};

// Flattens an event into "code|detail|message", so that a whole sequence can be compared as a list
// of strings.
class RecordingEvents : public CaptureObserver {
 public:
  void OnCaptureError(int code, int64_t detail, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::to_string(code) + "|" + std::to_string(detail) + "|" + message);
  }
  void SetCaptureType(const std::string&) override {}
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Stores the frames along with the thread that delivered them. An optional hook lets a test act
// from inside a delivery.
class RecordingSink : public CaptureFrameSink {
 public:
  void OnFrame(const VideoCaptureFrame& frame) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
      threads_.push_back(rtc::Thread::Current());
      // The hook is copied under the lock and run after its release. It may then call back into
      // this sink, whose mutex is not recursive, or destroy the capturer that is delivering.
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook();
  }
  // `count` is the total since the sink was made. A test that reuses a sink over several rounds
  // has to add to count(), as in WaitFor(count() + 2).
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::vector<VideoCaptureFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<rtc::Thread*> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  void set_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<VideoCaptureFrame> frames_;
  std::vector<rtc::Thread*> threads_;
  std::function<void()> hook_;
};

// Configure() copies these into the config. All are on by default, so a test case names just the
// one it turns off.
struct Switches {
  // On, captures keep a fixed period; off, the next tick is counted from the end of a capture, so
  // capture time is added to it.
  bool apply_new = true;
  // Off, the first capture comes one tick after Start instead of at once.
  bool shared_task = true;
  bool use_dropper = true;
  // Off, SetCaptureConfig leaves the rate of a running capture as it is.
  bool update_fps = true;
};

// One capture thread, config, event recorder and sink serve the whole test, while table tests swap
// the script and the capturer per round. Counts in `sink_` and `events_` therefore add up over the
// rounds, and some tests bring their own.
class ScreenCapturerTest : public ::testing::Test {
 protected:
  ScreenCapturerTest() : thread_(rtc::MessageThread::Create()) {
    thread_->SetName("capture_thread_test");
    thread_->Start();
  }
  ~ScreenCapturerTest() override {
    // The capturer goes first, while its thread still runs and the sink and event recorder it
    // points to still exist.
    capturer_.reset();
    thread_->Stop();
  }

  // Called before Make() in these tests. The config outlives a round, so a table test sets all
  // four switches again for each case.
  void Configure(const Switches& switches) {
    config_->WithLock([&](vela::media::MvxConfig& c) {
      c.screen_share_config_.apply_new = switches.apply_new;
      c.screen_share_config_.use_capture_dropper = switches.use_dropper;
      c.screen_share_trial_config_.use_new_routine_thread_api = switches.shared_task;
      c.screen_share_trial_config_.enable_update_framerate = switches.update_fps;
    });
  }

  ScreenCaptureDeps Deps() {
    ScreenCaptureDeps deps;
    deps.make_options = [] { return webrtc::DesktopCaptureOptions(); };
    // Takes the script held at the time of the call. A test that wants a new script must therefore
    // store it in `script_` before Make(), or the capturer would play the old one.
    deps.make_capturer = [script = script_](int type, const webrtc::DesktopCaptureOptions&)
        -> std::unique_ptr<webrtc::DesktopCapturer> {
      std::lock_guard<std::mutex> lock(script->mutex);
      if (!script->make_ok) return nullptr;
      ++script->made;
      return std::make_unique<ScriptedCapturer>(script);
    };
    deps.compose_cursor = false;
    return deps;
  }

  // The reference is good until `capturer_` is reset or replaced. Table tests reset it at the end
  // of a round, so that two capturers do not overlap: the assignment here builds the new one
  // before it destroys the old.
  ScreenCapturerImpl& Make() {
    capturer_ = std::make_unique<ScreenCapturerImpl>(thread_.get(), &events_, config_, Deps());
    capturer_->AddOrUpdateSink(&sink_, SinkSetting{});
    return *capturer_;
  }

  // Runs `body` on the capture thread and waits for it (a synchronous call:
  // it overtakes posted work).
  void OnCaptureThread(std::function<void()> body) {
    // Blocking until the body is done is what makes capturing locals by reference valid.
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { body(); });
  }
  // Waits until the work posted to the capture thread so far has run.
  void Flush() {
    // The closure goes through a ThreadProxy to the back of the queue, so it runs after the work
    // already there. Invoke would not do, since it overtakes that work.
    ThreadProxy proxy(RTC_FROM_HERE, thread_.get());
    rtc::Event done;
    proxy.PostClosure(RTC_FROM_HERE, [&done] { done.Set(); });
    ASSERT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(5)));
  }

  std::unique_ptr<rtc::MessageThread> thread_;
  std::shared_ptr<vela::media::MvxConfig> config_ = std::make_shared<vela::media::MvxConfig>();
  std::shared_ptr<DesktopScript> script_ = std::make_shared<DesktopScript>();
  RecordingEvents events_;
  RecordingSink sink_;
  std::unique_ptr<ScreenCapturerImpl> capturer_;
};

// ---- Tick ----------------------------------------------------------------------

TEST(ScreenCaptureTickTest, TickAndFrameRatePerFps) {
  struct Case {
    int fps;
    int tick_ms;
    int frame_rate;
  };
  // Zero and negative rates fall back to 6 fps: 1000 / 6 = 166. The division truncates, so 7 gives
  // 142. The tick has a floor of 10 ms, but the rate is reported unclamped: 200 fps would need 5
  // ms, gets 10 and still reads 200.
  const Case cases[] = {{0, 166, 6}, {-4, 166, 6}, {1, 1000, 1}, {30, 33, 30}, {100, 10, 100}, {200, 10, 200}, {7, 142, 7}};
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a call that leaves the rate unwritten fails.
    int rate = -1;
    EXPECT_EQ(ScreenCaptureTickMs(c.fps, &rate), c.tick_ms) << "fps " << c.fps;
    EXPECT_EQ(rate, c.frame_rate) << "fps " << c.fps;
  }
}

TEST(ScreenSourceIdTest, OnlyWholeDecimalNumbersParse) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t id;
  };
  // Leading blanks are accepted and trailing ones are not. 18446744073709551615 is the largest
  // 64-bit value; one more has to be refused, not wrapped to 0. A sign is refused as well, even
  // "+5".
  const Case cases[] = {{"12345", true, 12345},
                        {"  42", true, 42},
                        {"0", true, 0},
                        {"18446744073709551615", true, 18446744073709551615ull},
                        {"18446744073709551616", false, 0},
                        {"abc", false, 0},
                        {"", false, 0},
                        {"   ", false, 0},
                        {"12a", false, 0},
                        {"-1", false, 0},
                        {"+5", false, 0},
                        {"7 ", false, 0}};
  for (const Case& c : cases) {
    // A preset of 999 makes the "0" case prove that the id was really written. After a refusal the
    // id is not checked.
    uint64_t id = 999;
    EXPECT_EQ(ParseScreenSourceId(c.text, &id), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
}

// The capture cadence per fps and mode: when the first capture comes and
// the mean distance between captures.
TEST_F(ScreenCapturerTest, CaptureCadenceFollowsTheTickAndMode) {
  struct Case {
    const char* name;
    int fps;
    Switches switches;
    int cost_ms;
    int captures;
    int first_min_ms;
    int first_max_ms;
    double interval_min_ms;
    double interval_max_ms;
  };
  // With a 33 ms tick and 15 ms captures, a periodic schedule still averages about 33 ms, while a
  // delayed one averages 33 + 15 = 48. Lower bounds sit a millisecond or two under the tick for
  // rounding; upper bounds leave room for a busy machine.
  const Case cases[] = {
      {"fps0_166ms", 0, {}, 0, 4, 0, 60, 164, 200},
      {"fps200_10ms", 200, {}, 0, 25, 0, 9, 9, 14},
      {"fps30_33ms", 30, {}, 0, 8, 0, 20, 32, 42},
      {"periodic_absorbs_capture_time", 30, {}, 15, 8, 0, 20, 32, 42},
      {"delayed_adds_capture_time", 30, {.apply_new = false}, 15, 8, 32, 70, 47, 60},
      {"owned_task_waits_one_tick", 30, {.shared_task = false}, 0, 8, 32, 70, 32, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<DesktopScript>();
    script_->capture_cost_ms = c.cost_ms;
    Configure(c.switches);
    ScreenCapturerImpl& capturer = Make();
    ASSERT_EQ(capturer.Open(kCaptureTypeScreen, "1"), 0);
    // Read before Start, so the delay of the first capture includes what Start itself costs.
    const int64_t start_ms = rtc::TimeMillis();
    ASSERT_EQ(capturer.Start(1280, 720, c.fps), 0);
    ASSERT_TRUE(script_->WaitForCaptures(c.captures, 10s));
    capturer.Stop();
    const std::vector<int64_t> times = script_->times();
    const int64_t first = times.front() - start_ms;
    EXPECT_GE(first, c.first_min_ms);
    EXPECT_LE(first, c.first_max_ms);
    // N captures span N - 1 intervals. More captures than asked for may have been recorded before
    // Stop, so the last one is picked by index and not with back().
    const double mean = static_cast<double>(times[c.captures - 1] - times[0]) / (c.captures - 1);
    EXPECT_GE(mean, c.interval_min_ms);
    EXPECT_LE(mean, c.interval_max_ms);
    EXPECT_EQ(capturer.tick_ms(), ScreenCaptureTickMs(c.fps));
    capturer_.reset();
  }
}

// ---- Open, start, stop, close -------------------------------------------------------

TEST_F(ScreenCapturerTest, StatesAndRefusals) {
  // Walks through closed, opened and capturing, and tries in each state the calls that it must
  // refuse. A refused call has to leave the state and the source id untouched.
  ScreenCapturerImpl& capturer = Make();
  EXPECT_FALSE(capturer.IsOpened());
  EXPECT_EQ(capturer.Start(640, 480, 30), -1);  // before Open
  EXPECT_EQ(capturer.Open("5"), -1);            // the id alone
  EXPECT_FALSE(capturer.IsFormatSupport(1280, 720, 30));

  ASSERT_EQ(capturer.Open(kCaptureTypeWindow, "77"), 0);
  EXPECT_TRUE(capturer.IsOpened());
  // True from Open until Start: opened, but not capturing yet.
  EXPECT_TRUE(capturer.IsStarting());
  EXPECT_FALSE(capturer.IsCapturing());
  EXPECT_EQ(capturer.GetType(), kCaptureTypeWindow);
  EXPECT_EQ(capturer.GetId(), "77");
  EXPECT_EQ(capturer.Open(kCaptureTypeWindow, "78"), -1);  // already open
  EXPECT_EQ(capturer.GetId(), "77");

  ASSERT_EQ(capturer.Start(640, 480, 100), 0);
  EXPECT_TRUE(capturer.IsCapturing());
  EXPECT_FALSE(capturer.IsStarting());
  EXPECT_EQ(capturer.Start(640, 480, 100), -1);  // already capturing
  EXPECT_EQ(capturer.Open(kCaptureTypeWindow, "77"), -1);
  ASSERT_TRUE(sink_.WaitFor(2));

  capturer.Close();  // stops first
  EXPECT_FALSE(capturer.IsOpened());
  EXPECT_FALSE(capturer.IsCapturing());
  EXPECT_EQ(capturer.frame_rate(), 0);
  const int captured = script_->captures();
  // At a 10 ms tick, 60 ms would bring about six more captures if the loop had outlived Close.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(script_->captures(), captured);
  capturer.Close();  // closed already: nothing happens
  EXPECT_FALSE(capturer.IsOpened());
  capturer.Stop();  // a stop while closed does not reopen
  EXPECT_FALSE(capturer.IsOpened());
}

// An id that names no source makes Open fail: never another source instead.
TEST_F(ScreenCapturerTest, OpenRefusesIdsThatNameNoSource) {
  struct Case {
    const char* name;
    int type;
    const char* id;
    bool make_ok;
    bool select_ok;
    int made;  // desktop capturers made
  };
  // The `made` column shows where an id is refused. Text that does not parse fails before a
  // desktop capturer exists, giving 0. An unknown but well-formed id is found out by SelectSource,
  // so one has been made by then. In "no_display" the factory returns null, which does not count.
  const Case cases[] = {
      {"letters", kCaptureTypeScreen, "abc", true, true, 0},
      {"empty", kCaptureTypeWindow, "", true, true, 0},
      {"trailing_text", kCaptureTypeWindow, "12345x", true, true, 0},
      {"negative", kCaptureTypeScreen, "-1", true, true, 0},
      {"no_display", kCaptureTypeScreen, "0", false, true, 0},
      {"unknown_window", kCaptureTypeWindow, "4242", true, false, 1},
      {"unknown_screen", kCaptureTypeScreen, "9", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<DesktopScript>();
    script_->make_ok = c.make_ok;
    script_->select_ok = c.select_ok;
    ScreenCapturerImpl& capturer = Make();
    EXPECT_EQ(capturer.Open(c.type, c.id), -1);
    EXPECT_FALSE(capturer.IsOpened());
    EXPECT_EQ(capturer.Start(640, 480, 30), -1);
    EXPECT_EQ(script_->made, c.made);
    EXPECT_EQ(script_->captures(), 0);
    // The failed Open left it closed: a good source opens.
    script_->make_ok = true;
    script_->select_ok = true;
    // "3" parses for both source types, so the row's type can be opened again on the same object.
    EXPECT_EQ(capturer.Open(c.type, "3"), 0);
    capturer_.reset();
  }
}

TEST_F(ScreenCapturerTest, SelectsTheSourceAndFocusesWindowsWhenAsked) {
  struct Case {
    const char* name;
    int type;
    const char* id;
    bool focus;
    int focuses;
  };
  // Focusing needs both the option and a window source; a screen ignores the option.
  const Case cases[] = {
      {"window_focused", kCaptureTypeWindow, "12345", true, 1},
      {"window_unfocused", kCaptureTypeWindow, "12345", false, 0},
      {"screen_never_focused", kCaptureTypeScreen, "7", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<DesktopScript>();
    ScreenCapturerImpl& capturer = Make();
    ScreenCaptureOptions options;
    options.focus = c.focus;
    options.flowed = 1;
    capturer.SetCaptureOptions(&options);
    capturer.SetCaptureOptions(nullptr);  // ignored
    // Still equal after the null call, so null neither clears nor resets the options.
    EXPECT_EQ(*capturer.GetCaptureOptions(), options);
    ASSERT_EQ(capturer.Open(c.type, c.id), 0);
    ASSERT_EQ(capturer.Start(1280, 720, 60), 0);
    // `sink_` is shared by the rounds, so the wait has to start from the frames it already holds.
    ASSERT_TRUE(sink_.WaitFor(sink_.count() + 2));
    capturer.Stop();
    // Exactly one entry: the source is selected once over Open and Start, with the id from the
    // text.
    EXPECT_EQ(script_->selected, std::vector<int64_t>{std::stoll(c.id)});
    EXPECT_EQ(script_->made, 1);  // the capturer Open selected is the one capturing
    EXPECT_EQ(script_->starts, 1);
    EXPECT_EQ(script_->focuses, c.focuses);
    capturer_.reset();
  }
}

// Pictures already posted when Stop comes are refused; a later Start
// captures again on a new routine thread with a fresh dropper.
TEST_F(ScreenCapturerTest, StopRefusesPostedPicturesAndStartCapturesAgain) {
  LineRecorder lines;
  ScreenCapturerImpl& capturer = Make();
  ASSERT_EQ(capturer.Open(kCaptureTypeScreen, "1"), 0);
  ASSERT_EQ(capturer.Start(640, 480, 200), 0);
  ASSERT_TRUE(sink_.WaitFor(1));
  // Hold the capture thread while the routine thread posts pictures, then
  // stop from there: the queued deliveries run after the Stop.
  size_t delivered_before_stop = 0;
  OnCaptureThread([&] {
    const int seen = script_->captures();
    // Captures go on during the hold because they run on the routine thread; just their delivery
    // needs this thread. 15 captures at a 10 ms tick take about 150 ms.
    ASSERT_TRUE(script_->WaitForCaptures(seen + 15));
    // Exact, since deliveries run on the thread held here and none can slip in between this line
    // and Stop.
    delivered_before_stop = sink_.count();
    capturer.Stop();
  });
  Flush();  // the deliveries queued during the hold
  EXPECT_FALSE(capturer.IsCapturing());
  EXPECT_EQ(sink_.count(), delivered_before_stop);
  // State 1 is opened but not capturing. The line proves that pictures did arrive after Stop and
  // were refused; without it, equal counts could also mean that nothing had been queued.
  EXPECT_GE(lines.Count("state error 1"), 1u);

  // Again: the backlog left by the refused pictures is gone, so a consumer
  // that keeps up gets (nearly) every capture.
  const int captured_before = script_->captures();
  ASSERT_EQ(capturer.Start(640, 480, 100), 0);
  ASSERT_TRUE(sink_.WaitFor(delivered_before_stop + 30));
  capturer.Stop();
  // Both counts are differences, because the script and the sink carry on from the first run.
  const int captured = script_->captures() - captured_before;
  const size_t delivered = sink_.count() - delivered_before_stop;
  // If the refused pictures still counted as pending, the dropper would see a slow consumer and
  // thin the second run. The tenth that may be lacking covers pictures in flight at Stop.
  EXPECT_GE(static_cast<double>(delivered), 0.9 * captured) << delivered << " of " << captured;
  EXPECT_EQ(script_->made, 2);  // Open's capturer, then a new one for the second Start
}

// ---- Frame path ------------------------------------------------------------------

TEST_F(ScreenCapturerTest, OnlyAVeryFirstSuccessIsReported) {
  using Result = webrtc::DesktopCapturer::Result;
  struct Case {
    const char* name;
    // Outcomes of the first captures, by index; later ones succeed. The index is not reset by a
    // second Start, so a listed failure happens once per case.
    std::vector<Result> results;  // then successes
    size_t reports;
  };
  const Case cases[] = {
      {"first_success", {Result::SUCCESS}, 1},
      {"first_failure", {Result::ERROR_TEMPORARY}, 0},
      {"first_permanent_failure", {Result::ERROR_PERMANENT, Result::SUCCESS}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecorder lines;
    RecordingEvents events;
    script_ = std::make_shared<DesktopScript>();
    script_->shot = [results = c.results](int index) {
      const Result result = index < static_cast<int>(results.size()) ? results[index] : Result::SUCCESS;
      return DesktopScript::Shot{
          result, result == Result::SUCCESS ? SolidFrame(32, 32, Bgra{0, 0, 0}) : nullptr};
    };
    // Made directly and not with Make(), so it reports to this round's recorder. It is declared
    // after `events` and so destroyed before it.
    ScreenCapturerImpl capturer(thread_.get(), &events, config_, Deps());
    ASSERT_EQ(capturer.Open(kCaptureTypeScreen, "1"), 0);
    ASSERT_EQ(capturer.Start(640, 480, 200), 0);
    ASSERT_TRUE(script_->WaitForCaptures(6));
    capturer.Stop();
    // Starting again does not report a second time.
    ASSERT_EQ(capturer.Start(640, 480, 200), 0);
    // The count covers the script's life, so 12 means that captures of the second Start are
    // included.
    ASSERT_TRUE(script_->WaitForCaptures(12));
    capturer.Close();
    // Builds a list of `reports` copies: empty for 0, a single event for 1.
    const std::vector<std::string> expected(c.reports, "12205|0|screen capture start succeed");
    EXPECT_EQ(events.events(), expected);
    size_t failures = 0;
    // The comparison adds 1 for a failure and 0 for a success.
    for (Result r : c.results) failures += r != Result::SUCCESS;
    EXPECT_EQ(lines.Count("Failed to capture one screen frame, result="), failures);
  }
}

// Y, U and V of a BGRA colour (BT.601, studio range), as libyuv converts.
struct Yuv {
  int y, u, v;
};

TEST_F(ScreenCapturerTest, FrameSizesAndTheI420Picture) {
  struct Case {
    const char* name;
    int width;
    int height;
    bool delivered;
    bool invalid_log;
  };
  // 16 is the smallest side that gets through. A side of 15 is dropped silently, whereas an empty
  // picture is logged as invalid. The odd sizes check that chroma rounds up: width 1365 gives 683
  // columns, height 35 gives 18 rows.
  const Case cases[] = {
      {"narrow", 15, 1080, false, false},  {"flat", 1080, 15, false, false}, {"smallest", 16, 16, true, false},
      {"empty", 0, 0, false, true},        {"odd_width", 1365, 768, true, false},
      {"odd_height", 64, 35, true, false},
  };
  // Left half red, right half blue.
  const Bgra red{0, 0, 255};
  const Bgra blue{255, 0, 0};
  // For red, Y = 16 + 0.257 * 255, about 82, and V reaches its top value 240. Blue does the same
  // with U. The two halves thus differ clearly in all three planes.
  const Yuv red_yuv{82, 90, 240};
  const Yuv blue_yuv{41, 240, 110};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecorder lines;
    script_ = std::make_shared<DesktopScript>();
    // Captures the case and the colours by reference and runs on the routine thread, so the
    // capturer has to be gone before the round ends.
    script_->shot = [&](int) {
      DesktopScript::Shot shot;
      if (c.width == 0) {
        // A frame object without pixels, as opposed to no frame at all, which has a test of its
        // own.
        shot.frame = std::make_unique<webrtc::BasicDesktopFrame>(webrtc::DesktopSize(0, 0));
        return shot;
      }
      shot.frame = SolidFrame(c.width, c.height, red);
      for (int y = 0; y < c.height; ++y) {
        // Starts at the middle column of the row, so at width 1365 columns 0 to 681 stay red and
        // 682 to 1364 turn blue. Looking up the address per row keeps this right for any stride.
        uint8_t* row = shot.frame->GetFrameDataAtPos(webrtc::DesktopVector(c.width / 2, y));
        for (int x = c.width / 2; x < c.width; ++x, row += 4) {
          row[0] = blue.b;
          row[1] = blue.g;
          row[2] = blue.r;
        }
      }
      return shot;
    };
    // A sink of this round's own, so that its first frame has this case's size; `sink_` still
    // holds frames of earlier cases.
    RecordingSink sink;
    ScreenCapturerImpl& capturer = Make();
    capturer.AddOrUpdateSink(&sink, SinkSetting{});
    ASSERT_EQ(capturer.Open(kCaptureTypeScreen, "1"), 0);
    const int64_t before_ms = rtc::TimeMillis();
    ASSERT_EQ(capturer.Start(c.width, c.height, 200), 0);
    // For a size that must not arrive, four captures make sure that pictures were really taken and
    // refused.
    ASSERT_TRUE(script_->WaitForCaptures(4));
    if (c.delivered) {
      ASSERT_TRUE(sink.WaitFor(2));
    }
    capturer.Stop();
    EXPECT_EQ(lines.Count("Invalid screen data") > 0, c.invalid_log);
    if (!c.delivered) {
      EXPECT_EQ(sink.count(), 0u);
      // Needed on this path too: the capturer points to `sink`, which ends with the round.
      capturer_.reset();
      continue;
    }
    // The copy is read after Stop; its holder gives access to the picture buffer.
    const VideoCaptureFrame frame = sink.frames().front();
    EXPECT_EQ(frame.type, kCaptureFrameI420);
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    EXPECT_GE(frame.timestamp_ms, before_ms);
    const uint8_t colour_space[4] = {0, 2, 2, 2};  // range 0, matrix/transfer/primaries 2
    EXPECT_EQ(0, memcmp(frame.color_space, colour_space, 4));
    ASSERT_TRUE(frame.holder && frame.holder->usable());
    const webrtc::I420BufferInterface* i420 = frame.holder->buffer()->GetI420();
    ASSERT_TRUE(i420);
    const int chroma_width = (c.width + 1) / 2;
    EXPECT_EQ(i420->StrideY(), c.width);
    EXPECT_EQ(i420->StrideU(), chroma_width);
    EXPECT_EQ(i420->StrideV(), chroma_width);
    // Packed planes: Y, then U, then V, starting at `data`.
    EXPECT_EQ(frame.data, i420->DataY());
    // For 1365x768, U starts 1048320 bytes after Y, and V another 683 * 384 = 262272 bytes after
    // U. Any padding between rows or planes would break these equalities.
    EXPECT_EQ(i420->DataU(), frame.data + c.width * c.height);
    EXPECT_EQ(i420->DataV(), i420->DataU() + chroma_width * ((c.height + 1) / 2));
    const int last_row = c.height - 1;
    const int last_chroma_row = (c.height + 1) / 2 - 1;
    // Allows for rounding in the conversion.
    const auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
    EXPECT_TRUE(near(i420->DataY()[0], red_yuv.y)) << int(i420->DataY()[0]);
    // Indexing with the width is valid because the stride was found equal to it above.
    EXPECT_TRUE(near(i420->DataY()[last_row * c.width + c.width - 1], blue_yuv.y));
    EXPECT_TRUE(near(i420->DataU()[0], red_yuv.u)) << int(i420->DataU()[0]);
    EXPECT_TRUE(near(i420->DataV()[0], red_yuv.v));
    // The last chroma column of an odd width covers one blue pixel.
    EXPECT_TRUE(near(i420->DataU()[last_chroma_row * chroma_width + chroma_width - 1], blue_yuv.u));
    EXPECT_TRUE(near(i420->DataV()[last_chroma_row * chroma_width + chroma_width - 1], blue_yuv.v));
    // Captured on the routine thread, delivered on the capture thread.
    for (rtc::Thread* t : sink.threads()) EXPECT_EQ(t, thread_.get());
    capturer_.reset();
  }
}

TEST_F(ScreenCapturerTest, SuccessWithoutAFrameIsInvalid) {
  LineRecorder lines;
  // Success with a null frame, which must be handled without touching the frame.
  script_->shot = [](int) { return DesktopScript::Shot{}; };
  ScreenCapturerImpl& capturer = Make();
  ASSERT_EQ(capturer.Open(kCaptureTypeScreen, "1"), 0);
  ASSERT_EQ(capturer.Start(0, 0, 200), 0);
  ASSERT_TRUE(script_->WaitForCaptures(3));
  capturer.Stop();
  // At least three, because captures may go on until Stop takes effect.
  EXPECT_GE(lines.Count("Invalid screen data"), 3u);
  EXPECT_EQ(sink_.count(), 0u);
}

// A consumer that falls behind: with the dropper frames are thrown away
// before conversion; without it every capture arrives.
TEST_F(ScreenCapturerTest, DropperThinsABacklogOnlyWhenOn) {
  for (bool use_dropper : {true, false}) {
    SCOPED_TRACE(use_dropper ? "dropper" : "no_dropper");
    LineRecorder lines;
    script_ = std::make_shared<DesktopScript>();
    // The other switches keep their defaults, so the two rounds differ in the dropper alone.
    Configure({.use_dropper = use_dropper});
    RecordingSink sink;
    ScreenCapturerImpl& capturer = Make();
    capturer.AddOrUpdateSink(&sink, SinkSetting{});
    ASSERT_EQ(capturer.Open(kCaptureTypeScreen, "1"), 0);
    ASSERT_EQ(capturer.Start(640, 480, 200), 0);
    int captured = 0;
    // Holding the capture thread plays the slow consumer: 30 or more captures pile up with no
    // delivery in between.
    OnCaptureThread([&] {
      ASSERT_TRUE(script_->WaitForCaptures(30));
      captured = script_->captures();
    });
    // Everything queued before the hold ended is delivered now.
    Flush();
    // Stop has to follow the flush. The other way round it would refuse the queued pictures, and
    // the round without the dropper would lose frames.
    capturer.Stop();
    const size_t delivered = sink.count();
    if (use_dropper) {
      // More than ten must be missing: of 30 captures, at most 19 may arrive. `captured` is at
      // least 30, so the unsigned subtraction cannot wrap.
      EXPECT_LT(delivered, static_cast<size_t>(captured) - 10);
      EXPECT_GT(lines.Count("drop due to slow consumer"), 0u);
      EXPECT_GT(lines.Count("Fill one, task size:"), 0u);
    } else {
      // Not an exact match, since captures made after `captured` was read can be delivered as
      // well.
      EXPECT_GE(delivered, static_cast<size_t>(captured));
      EXPECT_EQ(lines.Count("drop due to slow consumer"), 0u);
      EXPECT_EQ(lines.Count("Fill one"), 0u);
      EXPECT_EQ(lines.Count("Leak one"), 0u);
    }
    capturer_.reset();
  }
}

// ---- Frame rate changes ----------------------------------------------------------------

TEST_F(ScreenCapturerTest, SetCaptureConfigChangesTheTickOfARunningCapture) {
  struct Case {
    const char* name;
    Switches switches;
    bool changes;
  };
  const Case cases[] = {
      {"shared_task", {}, true},
      {"owned_task", {.shared_task = false}, true},
      {"update_off", {.update_fps = false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecorder lines;
    script_ = std::make_shared<DesktopScript>();
    Configure(c.switches);
    ScreenCapturerImpl& capturer = Make();
    ASSERT_EQ(capturer.Open(kCaptureTypeScreen, "1"), 0);
    // Opened, not capturing (on the capture thread: applied in place).
    OnCaptureThread([&] { capturer.SetCaptureConfig(640, 480, 100); });
    // 5 fps gives a 200 ms tick. The 100 fps asked for before Start was refused and must not show
    // up here.
    ASSERT_EQ(capturer.Start(640, 480, 5), 0);
    capturer.SetCaptureConfig(640, 480, 5);  // the current rate: nothing
    ASSERT_TRUE(script_->WaitForCaptures(1));
    capturer.SetCaptureConfig(1920, 1080, 100);
    // Tells the two rates apart by time: at 200 ms, 12 captures need over 2 s and miss the 1.5 s
    // limit, while at 10 ms they are done in a fraction of it.
    const bool fast = script_->WaitForCaptures(12, 1500ms);
    EXPECT_EQ(fast, c.changes);
    EXPECT_EQ(capturer.frame_rate(), c.changes ? 100 : 5);
    EXPECT_EQ(capturer.tick_ms(), c.changes ? 10 : 200);
    EXPECT_TRUE(capturer.IsCapturing());
    capturer.Stop();
    // Asking for the rate already in use logs no change.
    EXPECT_EQ(lines.Count("set capture config, width=640, height=480, fps=5"), 0u);
    // Comes from the call made before Start, when the state was 1. With updates off even this line
    // is missing, so the switch is looked at before the state.
    EXPECT_EQ(lines.Count("set capture config, invalid state: 1"), c.switches.update_fps ? 1u : 0u);
    EXPECT_EQ(lines.Count("set capture config, width=1920, height=1080, fps=100"), c.changes ? 1u : 0u);
    capturer_.reset();
  }
}

// ---- Lifetimes -------------------------------------------------------------------

TEST_F(ScreenCapturerTest, ASinkMayDestroyTheCapturer) {
  ScreenCapturerImpl& capturer = Make();
  RecordingSink second;
  capturer.AddOrUpdateSink(&second, SinkSetting{});
  rtc::Event destroyed;
  // Runs inside the delivery on the capture thread, so the capturer is destroyed while it is still
  // going through its sinks. The hook is set before Start and therefore sees the first frame.
  sink_.set_hook([&] {
    if (capturer_) {
      capturer_.reset();
      destroyed.Set();
    }
  });
  ASSERT_EQ(capturer.Open(kCaptureTypeScreen, "1"), 0);
  ASSERT_EQ(capturer.Start(640, 480, 200), 0);
  ASSERT_TRUE(destroyed.Wait(webrtc::TimeDelta::Seconds(5)));
  // `capturer` now refers to a destroyed object, so from here on just the script and the second
  // sink are examined.
  const int captured = script_->captures();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(script_->captures(), captured);
  // `sink_` was added first and is served first. The delivery must notice the destruction and not
  // go on to the next sink.
  EXPECT_EQ(second.count(), 0u);  // the loop ended with the capturer
}

TEST_F(ScreenCapturerTest, DestroyedWhileCapturingFromAnotherThread) {
  // Several rounds, because the moment of destruction relative to a capture differs from run to
  // run.
  for (int round = 0; round < 5; ++round) {
    script_ = std::make_shared<DesktopScript>();
    // A 3 ms capture in a 10 ms tick raises the chance that the destructor meets one in progress.
    script_->capture_cost_ms = 3;
    ScreenCapturerImpl& capturer = Make();
    ASSERT_EQ(capturer.Open(kCaptureTypeWindow, "9"), 0);
    ASSERT_EQ(capturer.Start(640, 480, 200), 0);
    ASSERT_TRUE(script_->WaitForCaptures(3));
    capturer.SetCaptureConfig(640, 480, 100);  // posted, may still be queued
    capturer_.reset();
    // Read once the destructor is back. Any later capture would mean that the routine thread
    // outlived the object.
    const int captured = script_->captures();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(script_->captures(), captured);
  }
}

TEST_F(ScreenCapturerTest, CreationFunctionMakesAClosedScreenCapturer) {
  // No scripted dependencies here: this is the capturer as the factory function sets it up.
  std::unique_ptr<DeviceCapturer> made = CreateScreenCapturer(thread_.get(), &events_, config_);
  ASSERT_TRUE(made);
  EXPECT_NE(dynamic_cast<ScreenCapturerImpl*>(made.get()), nullptr);
  EXPECT_FALSE(made->IsOpened());
  // Refused because the text is not a number, so the result does not depend on which windows
  // exist.
  EXPECT_EQ(made->Open(kCaptureTypeWindow, "not a window"), -1);
}

}  // namespace
}  // namespace zuv::base
