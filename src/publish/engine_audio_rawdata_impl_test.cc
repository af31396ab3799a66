/*
 * Feeds RtcEngineAudioRawDataImpl from one shared PCM buffer and checks which observer callback a
 * type code reaches, in what order observers run, and how a change of the observer list behaves
 * around a delivery. Both recording observers append to the fixture's single call list, so their
 * relative order can be read from it, and the fixture's clock supplies the timestamps. The last
 * two tests deliver on separate threads and steer them through the observers' hooks.
 */
#include "src/publish/engine_audio_rawdata_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

// Records each call as "<name>:<method>[:uid]" with the frame it saw.
class RecordingFrameObserver : public RtcEngineAudioFrameObserver {
 public:
  explicit RecordingFrameObserver(std::string name, std::vector<std::string>* calls, std::mutex* mutex)
      : name_(std::move(name)), calls_(calls), mutex_(mutex) {}

  void OnRemoteUserAudioFrame(const char* uid, RtcEngineAudioFrame& frame) override {
    Add(std::string("remote:") + uid, frame);
  }
  void OnPlaybackAudioFrame(RtcEngineAudioFrame& frame) override { Add("playback", frame); }
  void OnCapturedAudioFrame(RtcEngineAudioFrame& frame) override { Add("captured", frame); }
  void OnProcessCapturedAudioFrame(RtcEngineAudioFrame& frame) override { Add("processed", frame); }
  void OnPublishAudioFrame(RtcEngineAudioFrame& frame) override { Add("publish", frame); }

  RtcEngineAudioFrame last;
  std::function<void(RtcEngineAudioFrame&)> on_frame;

 private:
  // The frame is copied before the hook runs, so `last` keeps the fields as delivered. The lock is
  // released first, because a hook may block or call back into the sink while the test thread
  // takes the same mutex in Calls.
  void Add(const std::string& method, RtcEngineAudioFrame& frame) {
    {
      std::lock_guard<std::mutex> lock(*mutex_);
      calls_->push_back(name_ + ":" + method);
      last = frame;
    }
    if (on_frame)
      on_frame(frame);
  }
  const std::string name_;
  std::vector<std::string>* const calls_;
  std::mutex* const mutex_;
};

class RawDataTest : public ::testing::Test {
 protected:
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<int64_t> now_{1234};
  RtcEngineAudioRawDataImpl sink_{[this] { return now_.load(); }};
  RecordingFrameObserver a_{"a", &calls_, &mutex_};
  RecordingFrameObserver b_{"b", &calls_, &mutex_};
  // 480 samples per channel times 2 channels gives the 960 values that a stereo frame in these
  // tests spans.
  std::vector<int16_t> pcm_ = std::vector<int16_t>(960, 1);
};

TEST_F(RawDataTest, EachCodeReachesItsMethodWithTheFrameAsDelivered) {
  const struct {
    int32_t type;
    bool with_uid;
    const char* method;  // null: nobody
  } cases[] = {
      {0, false, "captured"},   {1, false, "processed"}, {2, false, "publish"},    {3, false, "playback"},
      {4, true, "remote:u7"},   {4, false, nullptr},     {5, false, nullptr},      {-1, false, nullptr},
      {3, true, nullptr},       {0, true, nullptr},
  };
  sink_.AddObserver(&a_);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << (c.with_uid ? " with uid" : ""));
    ClearCalls();
    // A different time per row, such as 5002 for type 2, ties the timestamp to this delivery and
    // not to an earlier one.
    now_ = 5000 + c.type;
    if (c.with_uid)
      sink_.OnAudioDataWithUid(c.type, pcm_.data(), 480, 2, 2, 48000, "u7");
    else
      sink_.OnAudioData(c.type, pcm_.data(), 480, 2, 2, 48000);
    if (!c.method) {
      EXPECT_TRUE(Calls().empty());
      continue;
    }
    ASSERT_EQ(Calls(), std::vector<std::string>{std::string("a:") + c.method});
    EXPECT_EQ(a_.last.type, RtcEngineAudioFramePcm16);
    EXPECT_EQ(a_.last.samples, 480);
    EXPECT_EQ(a_.last.channels, 2);
    EXPECT_EQ(a_.last.bytesPerSample, 2);
    EXPECT_EQ(a_.last.samplesPerSec, 48000);
    // The same address means observers work on the caller's samples, not on a copy.
    EXPECT_EQ(a_.last.buffer, pcm_.data());
    EXPECT_EQ(a_.last.timestamp, 5000 + c.type);
  }
}

TEST_F(RawDataTest, ObserversRunInRegistrationOrderWithoutDuplicates) {
  vela::testing::LineRecorder log;
  sink_.AddObserver(&b_);
  sink_.AddObserver(&a_);
  sink_.AddObserver(&b_);
  sink_.AddObserver(nullptr);
  EXPECT_EQ(log.Count("audio observer add already observer="), 1u);
  EXPECT_EQ(sink_.observer_count(), 2u);
  sink_.OnAudioData(2, pcm_.data(), 480, 2, 2, 48000);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"b:publish", "a:publish"}));

  // A read-write observer's change is what the caller's buffer holds after.
  b_.on_frame = [](RtcEngineAudioFrame& frame) {
    auto* s = static_cast<int16_t*>(frame.buffer);
    for (int i = 0; i < frame.samples * frame.channels; ++i) s[i] = 0;
  };
  // Starts at -1, a value that neither the buffer's first content (1) nor b's result (0) has, so 0
  // proves that a ran after b.
  int16_t seen_by_a = -1;
  a_.on_frame = [&](RtcEngineAudioFrame& frame) { seen_by_a = static_cast<int16_t*>(frame.buffer)[0]; };
  sink_.OnAudioData(2, pcm_.data(), 480, 2, 2, 48000);
  EXPECT_EQ(seen_by_a, 0);
  for (int16_t s : pcm_) ASSERT_EQ(s, 0);

  ClearCalls();
  sink_.ClearObservers();
  sink_.OnAudioData(0, pcm_.data(), 480, 2, 2, 48000);
  EXPECT_TRUE(Calls().empty());
  sink_.AddObserver(&a_);
  sink_.OnAudioData(0, pcm_.data(), 480, 2, 2, 48000);
  EXPECT_EQ(Calls(), std::vector<std::string>{"a:captured"});
}

// A callback that registers or clears returns at once; the change applies
// to later frames only.
TEST_F(RawDataTest, ChangesFromInsideACallbackReturnAtOnce) {
  sink_.AddObserver(&a_);
  int round = 0;
  a_.on_frame = [&](RtcEngineAudioFrame&) {
    EXPECT_TRUE(sink_.InDeliveryOnThisThread());
    if (round == 0)
      sink_.AddObserver(&b_);
    else
      sink_.ClearObservers();
  };
  // Returns true if the delivery ended within five seconds. `done` is destroyed before `t`, and a
  // future from std::async waits for its task, so `t` is joined by the time its destructor runs.
  auto deliver = [&] {
    std::thread t([&] { sink_.OnAudioData(3, pcm_.data(), 480, 2, 2, 48000); });
    auto done = std::async(std::launch::async, [&] { t.join(); });
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  ASSERT_TRUE(deliver());
  EXPECT_EQ(Calls(), std::vector<std::string>{"a:playback"});  // b only from the next frame
  round = 1;
  ClearCalls();
  // a clears the list in this round, yet b still gets the frame, as the delivery under way keeps
  // the observers it began with.
  ASSERT_TRUE(deliver());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"a:playback", "b:playback"}));
  ClearCalls();
  ASSERT_TRUE(deliver());
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(sink_.InDeliveryOnThisThread());
}

// A change from another thread returns only after the delivery in progress
// ended: the observer may be freed right after.
TEST_F(RawDataTest, ChangeFromAnotherThreadWaitsForTheDeliveryInProgress) {
  // set_value may be called once per promise, so the hook must run only once in this test.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  a_.on_frame = [&](RtcEngineAudioFrame&) {
    inside = true;
    entered.set_value();
    released.wait();
    inside = false;
  };
  sink_.AddObserver(&a_);
  std::thread audio([&] { sink_.OnAudioData(1, pcm_.data(), 480, 2, 2, 48000); });
  entered.get_future().wait();
  std::atomic<bool> cleared{false};
  std::thread app([&] {
    sink_.ClearObservers();
    // The hook resets `inside` as its last act, so false here shows that ClearObservers outlasted
    // it.
    EXPECT_FALSE(inside.load());
    cleared = true;
  });
  // Gives the app thread time to get into ClearObservers; the delivery below counts on the list
  // being empty by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(cleared.load());
  // A delivery that starts now already sees the empty list and runs freely.
  sink_.OnAudioData(1, pcm_.data(), 480, 2, 2, 48000);
  // Must come before the joins: the audio thread waits for this, and the app thread waits for the
  // audio thread's delivery.
  release.set_value();
  app.join();
  audio.join();
  EXPECT_TRUE(cleared.load());
  EXPECT_EQ(Calls(), std::vector<std::string>{"a:processed"});
}

}  // namespace
}  // namespace vela::rtc
