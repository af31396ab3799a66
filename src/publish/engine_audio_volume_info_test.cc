// Volume indication over a real event dispatcher: the reporting thread runs
// one pass per step of a test pacer, and what the listener received is read
// behind a fence posted through the same dispatcher.
#include "src/publish/engine_audio_volume_info.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "src/dispatcher/event_dispatcher.h"
#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

using vela::media::StatsItem;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(10);
constexpr char kWarning[] = "[audio]::volume callback interval must bigger than 50 ms.";

// Lets the reporting thread run one pass per Step; records the intervals it
// was asked to wait.
class StepPacer : public VolumeReportPacer {
 public:
  // Run calls this after each Pass, so the nth entry means that n passes are done. The interval is
  // recorded but not slept; the thread stays here until a Step or a Wake.
  void Wait(std::chrono::milliseconds interval) override {
    std::unique_lock<std::mutex> lock(mutex_);
    intervals_.push_back(static_cast<int>(interval.count()));
    ++waits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0 || woken_; });
    // Spends one permit per wait, so a single Step cannot let two passes through.
    if (permits_ > 0) --permits_;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }
  // Drops permits left from an earlier run, so a restarted thread stops at its first Wait.
  // `waits_` and `intervals_` run on across restarts, which is why Start compares with a count
  // taken beforehand.
  void Rearm() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = false;
    permits_ = 0;
  }

  int waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  std::vector<int> intervals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return intervals_;
  }
  // True once the thread has entered Wait `n` times in all.
  bool WaitForWaits(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return waits_ >= n; });
  }
  // Lets one more pass run; true once it is done.
  bool Step() {
    // The target is read and the permit given under one lock. With the thread parked in its first
    // wait, `waits_` is 1, so the target is 2: the thread leaves, runs a pass and enters the
    // second wait.
    int target = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target = waits_ + 1;
      ++permits_;
      changed_.notify_all();
    }
    return WaitForWaits(target);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
  int permits_ = 0;
  bool woken_ = false;
  std::vector<int> intervals_;
};

// Each report as "uid:volume:vad|uid:volume:vad"; fences as they arrive.
class VolumeListener : public RtcEngineEventListener {
 public:
  // An expired entry has an empty uid and zeros and comes out as ":0:0". Nothing is notified here,
  // since readers wait for a fence posted behind the reports.
  void OnAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int count) override {
    std::string line = speakers ? "" : "(null)";
    for (unsigned int i = 0; speakers && i < count; ++i) {
      line += (i ? "|" : "") + std::string(speakers[i].uid.c_str()) + ":" + std::to_string(speakers[i].volume) +
              ":" + std::to_string(speakers[i].vad);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(line);
  }
  void OnStatisticsLog(const String& log) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fences_.push_back(log.c_str());
    changed_.notify_all();
  }

  bool WaitForFence(const std::string& fence) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return !fences_.empty() && fences_.back() == fence; });
  }
  // The reports since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(reports_);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
  std::vector<std::string> fences_;
};

// Element("a", 10) gives {"uid":"a","volume":10,"vad":0}. The uid is pasted in without escaping,
// so a quote or backslash in it would break the JSON.
std::string Element(const std::string& uid, int64_t volume, int64_t vad = 0) {
  return R"({"uid":")" + uid + R"(","volume":)" + std::to_string(volume) + R"(,"vad":)" + std::to_string(vad) + "}";
}

StatsItem RemoteItem(const std::string& elements) {
  return StatsItem(EngineAudioVolumeInfo::kRemoteItem, 1, EngineAudioVolumeInfo::kRemoteItemCode, "combine",
                   R"({"remote_audio_volume_info":[)" + elements + "]}");
}

StatsItem LocalItem(const std::string& object) {
  return StatsItem(EngineAudioVolumeInfo::kLocalItem, 1, EngineAudioVolumeInfo::kLocalItemCode, "combine",
                   R"({"local_audio_volume_info":)" + object + "}");
}

class VolumeInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_ = std::make_shared<EventDispatcher>();
    dispatcher_->SetEventListener(&listener_);
    auto pacer = std::make_unique<StepPacer>();
    // Taken before the move: `info_` owns the pacer, so this pointer is valid only until TearDown
    // resets `info_`.
    pacer_ = pacer.get();
    info_ = std::make_unique<EngineAudioVolumeInfo>(dispatcher_, std::move(pacer));
  }
  void TearDown() override {
    // The destructor joins the reporting thread, so no pass can post to the dispatcher while or
    // after it stops.
    info_.reset();
    dispatcher_->Stop();
  }

  // Enables and waits until the first pass, over the empty table, is done.
  void Start(int interval = 100, int smooth = 0, int report_vad = 0) {
    // On return the thread is parked in Wait, so items sent next are seen together by the next
    // pass. A failed ASSERT leaves just this helper; the calling test runs on.
    const int before = pacer_->waits();
    ASSERT_EQ(info_->EnableAudioVolumeIndication(interval, smooth, report_vad), EngineAudioVolumeInfo::kOk);
    ASSERT_TRUE(info_->running());
    ASSERT_TRUE(pacer_->WaitForWaits(before + 1));
  }
  void Remote(const std::string& elements) { info_->HandleMvxEvent(RemoteItem(elements)); }
  void Local(const std::string& object) { info_->HandleMvxEvent(LocalItem(object)); }
  // Runs one reporting pass: its report, "-" when it reported nothing.
  std::string Pass() {
    // Step returns when the thread is back in Wait, by which time the report has been posted; the
    // fence that Delivered posts then comes behind it.
    EXPECT_TRUE(pacer_->Step());
    std::vector<std::string> reports = Delivered();
    EXPECT_LE(reports.size(), 1u);
    return reports.empty() ? "-" : reports.back();
  }
  // The reports delivered so far (everything posted before the call).
  std::vector<std::string> Delivered() {
    const std::string fence = "fence-" + std::to_string(++fences_);
    dispatcher_->OnStatisticsLog(RTC_FROM_HERE, fence);
    EXPECT_TRUE(listener_.WaitForFence(fence));
    return listener_.Take();
  }

  VolumeListener listener_;
  std::shared_ptr<EventDispatcher> dispatcher_;
  StepPacer* pacer_ = nullptr;
  std::unique_ptr<EngineAudioVolumeInfo> info_;
  int fences_ = 0;
};

TEST_F(VolumeInfoTest, SmoothingWeighsThePreviousVolume) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    int smooth;
    std::vector<std::pair<int32_t, int32_t>> measured_reported;
  };
  // The previous reported volume weighs smooth / 10, and a user's first update is reported as
  // measured. With 5, 80 after 40 gives 0.5 * 80 + 0.5 * 40 = 60, then 20 gives 0.5 * 20 + 0.5 *
  // 60 = 40. With 10 the new value weighs nothing and 40 stays. The int32 limits must come through
  // the double arithmetic unchanged.
  const Case cases[] = {
      {0, {{40, 40}, {80, 80}, {10, 10}}},
      {5, {{40, 40}, {80, 60}, {20, 40}}},
      {10, {{40, 40}, {80, 40}, {0, 40}}},
      // 13.5 and -1.5: truncated toward zero.
      {3, {{10, 10}, {15, 13}}},
      {5, {{0, 0}, {-3, -1}}},
      {2, {{kMax, kMax}, {kMax, kMax}}},
      {7, {{kMin, kMin}, {kMin, kMin}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smooth);
    Start(100, c.smooth);
    for (const auto& [measured, reported] : c.measured_reported) {
      Remote(Element("u1", measured));
      EXPECT_EQ(Pass(), "u1:" + std::to_string(reported) + ":0") << "measured " << measured;
    }
    info_->Stop();
  }
}

TEST_F(VolumeInfoTest, VoiceActivityRows) {
  struct Step {
    int volume;
    int vad;
    int reported;  // the vad reported after the update
  };
  auto repeat = [](int n, Step step) { return std::vector<Step>(n, step); };
  auto join = [](std::initializer_list<std::vector<Step>> runs) {
    std::vector<Step> all;
    for (const auto& run : runs) all.insert(all.end(), run.begin(), run.end());
    return all;
  };
  struct Row {
    const char* name;
    int report_vad;
    std::vector<Step> steps;
  };
  // Nine quiet speech updates bring the counter to 9, one without speech makes it 8, and two more
  // give 9 and then 10, where speaking starts. A loud update sets it to 10 at once; updates
  // without speech then take it to 5, 0 and -5, and only the third, below zero, ends speaking.
  // Speech in between leaves it at 5.
  const Row rows[] = {
      {"loud speech speaks at once", 1, {{30, 60, 1}}},
      {"volume 25 is loud", 1, {{25, 50, 1}}},
      {"volume 24 is not loud", 1, {{24, 50, 0}}},
      {"probability 49 is no speech", 1, {{30, 49, 0}}},
      {"quiet speech needs ten updates", 1, join({repeat(9, {20, 60, 0}), {{20, 60, 1}}})},
      {"volume 15 and probability 50 count", 1, join({repeat(9, {15, 50, 0}), {{15, 50, 1}}})},
      {"an update without speech takes one off the counter", 1,
       join({repeat(9, {20, 60, 0}), {{10, 60, 0}, {20, 60, 0}, {20, 60, 1}}})},
      {"the counter stays at zero in silence", 1,
       join({repeat(3, {10, 10, 0}), repeat(9, {20, 60, 0}), {{20, 60, 1}}})},
      {"speaking survives two updates with probability 40", 1, {{30, 60, 1}, {20, 40, 1}, {20, 40, 1}, {20, 40, 0}}},
      {"speaking survives two updates at volume 14", 1, {{30, 60, 1}, {14, 60, 1}, {14, 60, 1}, {14, 60, 0}}},
      {"speech while speaking does not refill the counter", 1,
       {{30, 60, 1}, {20, 40, 1}, {20, 60, 1}, {20, 40, 1}, {20, 40, 0}}},
      {"speaking again after silence counts from zero", 1,
       join({{{30, 60, 1}, {10, 10, 1}, {10, 10, 1}, {10, 10, 0}}, repeat(9, {20, 60, 0}), {{20, 60, 1}}})},
      {"without vad reporting every vad is 0", 0, join({repeat(12, {30, 60, 0})})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(100, 0, row.report_vad);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const Step& s = row.steps[i];
      Remote(Element("u1", s.volume, s.vad));
      EXPECT_EQ(Pass(), "u1:" + std::to_string(s.volume) + ":" + std::to_string(s.reported)) << "update " << i + 1;
    }
    info_->Stop();
  }
}

TEST_F(VolumeInfoTest, SettingsChangeWhileRunningApplyAtTheNextPass) {
  Start(100, 0, 0);
  Remote(Element("u1", 40, 60));
  EXPECT_EQ(Pass(), "u1:40:0");
  // This does not wake the parked thread. Smoothing and voice activity act from the next update
  // on: 0.5 * 80 + 0.5 * 40 = 60, and 80 is loud enough to speak at once. The interval is read by
  // the next pass, hence 300 as the third wait.
  EXPECT_EQ(info_->EnableAudioVolumeIndication(300, 5, 1), EngineAudioVolumeInfo::kOk);
  Remote(Element("u1", 80, 60));
  EXPECT_EQ(Pass(), "u1:60:1");
  EXPECT_EQ(pacer_->intervals(), (std::vector<int>{100, 100, 300}));
}

TEST_F(VolumeInfoTest, IdleUserIsReportedTwiceThenOnceAsEmpty) {
  Start();
  // Each update sets the lifetime to 200 ms and each pass takes 100 off: b goes 200, 100, 0 over
  // two reports, and the third pass finds 0, erases it and leaves an empty entry in its place.
  Remote(Element("a", 10) + "," + Element("b", 20));
  EXPECT_EQ(Pass(), "a:10:0|b:20:0");
  Remote(Element("a", 11));
  EXPECT_EQ(Pass(), "a:11:0|b:20:0");
  Remote(Element("a", 12));
  EXPECT_EQ(Pass(), "a:12:0|:0:0");
  Remote(Element("a", 13));
  EXPECT_EQ(Pass(), "a:13:0");
  // No more updates.
  EXPECT_EQ(Pass(), "a:13:0");
  EXPECT_EQ(Pass(), ":0:0");
  // With the table empty the pass posts no report at all, not an empty one.
  EXPECT_EQ(Pass(), "-");
  EXPECT_EQ(Pass(), "-");
  // Back after expiry: a fresh entry.
  Remote(Element("b", 30));
  EXPECT_EQ(Pass(), "b:30:0");
}

TEST_F(VolumeInfoTest, LongIntervalUsesTheLifetimeUpInOnePass) {
  // 200 - 250 = -50 after the first report, so the second pass already finds the entry expired.
  Start(250);
  Remote(Element("a", 10));
  EXPECT_EQ(Pass(), "a:10:0");
  EXPECT_EQ(Pass(), ":0:0");
  EXPECT_EQ(Pass(), "-");
}

TEST_F(VolumeInfoTest, ReportsFollowTheByteOrderOfUserIds) {
  Start();
  // std::string compares bytes as unsigned values, so "0" comes before "U", "U" before "u", and
  // 0xc3 after all of these. "u10" precedes "u2" because '1' is less than '2'.
  Remote(Element("u2", 2) + "," + Element("u10", 10) + "," + Element("U1", 1) + "," + Element("\xc3\xa9", 3));
  Local(R"({"volume":7,"vad":0})");
  EXPECT_EQ(Pass(), "0:7:0|U1:1:0|u10:10:0|u2:2:0|\xc3\xa9:3:0");
}

TEST_F(VolumeInfoTest, MissingOrWrongMembersTakeTheDefaults) {
  Start(100, 0, 1);
  // A volume that is not an int32, such as 40.5 or 4294967296, becomes 90, and a bad vad becomes
  // 0. So c and d are speaking: 90 is loud and 60 is above the probability limit. The four entries
  // that are not objects are skipped, so no "f" appears, and the uid 5 is filed under an empty id
  // with its real volume.
  Remote(R"({"uid":"a"},)"
         R"({"uid":"b","volume":"loud","vad":"yes"},)"
         R"({"uid":"c","volume":40.5,"vad":60},)"
         R"({"uid":"d","volume":4294967296,"vad":60},)"
         R"({"uid":"e","volume":null,"vad":[60]},)"
         R"(7,"x",null,[{"uid":"f"}],)"
         R"({"uid":5,"volume":33,"vad":60})");
  Local("{}");
  EXPECT_EQ(Pass(), ":33:1|0:90:0|a:90:0|b:90:0|c:90:1|d:90:1|e:90:0");
  Local(R"({"volume":55,"vad":70})");
  EXPECT_EQ(Pass(), ":33:1|0:55:1|a:90:0|b:90:0|c:90:1|d:90:1|e:90:0");
}

TEST_F(VolumeInfoTest, OnlyTheVolumeItemsAreRead) {
  const std::string remote = R"({"remote_audio_volume_info":[{"uid":"a","volume":5,"vad":0}]})";
  const std::string local = R"({"local_audio_volume_info":{"volume":6,"vad":0}})";
  struct Case {
    StatsItem item;
    const char* reported;
  };
  // Name and code must belong together, and the payload must hold a member of that same name; a
  // row that breaks either reports nothing.
  const Case cases[] = {
      {StatsItem("remote_audio_volume_info", 1, 18101, "combine", remote), "a:5:0"},
      {StatsItem("local_audio_volume_info", 1, 18102, "combine", local), "0:6:0"},
      {StatsItem("remote_audio_volume_info", 1, 18102, "combine", remote), "-"},
      {StatsItem("local_audio_volume_info", 1, 18101, "combine", local), "-"},
      {StatsItem("remote_audio_volume_info", 1, 18101, "combine", local), "-"},
      {StatsItem("local_audio_volume_info", 1, 18102, "combine", remote), "-"},
      // The item's name travels in `module`.
      {StatsItem("combine", 1, 18101, "remote_audio_volume_info", remote), "-"},
      {StatsItem("audio", 1, 18101, "combine", remote), "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.module + " " + std::to_string(c.item.code) + " " + c.item.extra);
    Start();
    info_->HandleMvxEvent(c.item);
    EXPECT_EQ(Pass(), c.reported);
    info_->Stop();
  }
}

TEST_F(VolumeInfoTest, MalformedOrDeepTextIsIgnored) {
  // The brackets nest far beyond the depth limit of 64. Were this text accepted, its element
  // without a volume would set a to 90, and the 5 expected below would not come out.
  const std::string deep_member = R"({"remote_audio_volume_info":[{"uid":"a","x":)" + std::string(5000, '[') +
                                  std::string(5000, ']') + "}]}";
  const std::string texts[] = {
      "",
      "not json",
      "null",
      "[]",
      "{}",
      R"({"remote_audio_volume_info":{}})",
      R"({"remote_audio_volume_info":"a"})",
      R"({"remote_audio_volume_info":[{"uid":"a","volume":5})",
      R"({"remote_audio_volume_info":[{"uid":"a","volume":5}]}trailing)",
      deep_member,
      std::string(100000, '['),
      std::string(100000, '{'),
      "\xff\xfe{",
  };
  Start();
  for (const std::string& text : texts) {
    info_->HandleMvxEvent(StatsItem(EngineAudioVolumeInfo::kRemoteItem, 1, 18101, "combine", text));
    info_->HandleMvxEvent(StatsItem(EngineAudioVolumeInfo::kLocalItem, 1, 18102, "combine", text));
  }
  for (const char* member : {"[1]", "5", "null", R"("volume")"}) Local(member);
  // Trailing text after a complete document is tolerated.
  EXPECT_EQ(Pass(), "a:5:0");
  Remote(Element("b", 7));
  EXPECT_EQ(Pass(), "a:5:0|b:7:0");
}

TEST_F(VolumeInfoTest, ShortIntervalsAreRaisedWithAWarning) {
  struct Case {
    int requested;
    int paced;
    size_t warnings;
  };
  const Case cases[] = {{50, 100, 1}, {99, 100, 1}, {1, 100, 1}, {100, 100, 0}, {250, 250, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    vela::testing::LineRecorder log;
    Start(c.requested);
    EXPECT_EQ(pacer_->intervals().back(), c.paced);
    // A second pass shows that the raised interval lasts and that the warning comes from enabling,
    // not from each pass.
    ASSERT_TRUE(pacer_->Step());
    EXPECT_EQ(pacer_->intervals().back(), c.paced);
    EXPECT_EQ(log.Count(kWarning), c.warnings);
    EXPECT_EQ(log.Count("[audio]::EnableAudioVolumeIndication: interval = " + std::to_string(c.requested) +
                        ", smooth = 0, report_vad = 0"),
              1u);
    info_->Stop();
  }
}

TEST_F(VolumeInfoTest, IntervalZeroOrLessStopsAndEmpties) {
  for (int off : {0, -1, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(off);
    Start();
    Remote(Element("a", 10));
    EXPECT_EQ(Pass(), "a:10:0");
    // Stop joins the thread before it returns, so the count compared below can no longer move.
    const int waits = pacer_->waits();
    vela::testing::LineRecorder log;
    EXPECT_EQ(info_->EnableAudioVolumeIndication(off, 0, 0), EngineAudioVolumeInfo::kOk);
    EXPECT_FALSE(info_->running());
    EXPECT_EQ(log.Count("[audio]::volume callback thread joined"), 1u);
    // No pass after the stop; the table was emptied.
    EXPECT_EQ(pacer_->waits(), waits);
    EXPECT_TRUE(Delivered().empty());
    Start();
    // a still had 100 ms of life after its one report, so only the emptied table explains the
    // missing entry.
    EXPECT_EQ(Pass(), "-");
    info_->Stop();
  }
}

TEST_F(VolumeInfoTest, ItemsWhileOffChangeNothing) {
  Remote(Element("a", 10));
  Local(R"({"volume":20,"vad":0})");
  Start();
  EXPECT_EQ(Pass(), "-");
  info_->Stop();
  info_->Stop();  // a second stop is harmless
  Remote(Element("a", 10));
  Start();
  EXPECT_EQ(Pass(), "-");
}

TEST_F(VolumeInfoTest, NewUserStartsSilentWithZeroCounter) {
  Start(100, 5, 1);
  Remote(Element("a", 30, 60));
  EXPECT_EQ(Pass(), "a:30:1");
  // "b" neither inherits the speaking state left by "a" nor smooths from it.
  Remote(Element("b", 20, 60));
  // b's first volume is reported as 20; smoothing from a's 30 would give 25. a is not updated in
  // this round and lives on its remaining 100 ms.
  EXPECT_EQ(Pass(), "a:30:1|b:20:0");
  // b counted 1 above; this loop takes it from 2 to 9, and the update after it reaches 10, where
  // quiet speech turns into speaking.
  for (int i = 2; i <= 9; ++i) {
    Remote(Element("a", 30, 60) + "," + Element("b", 20, 60));
    EXPECT_EQ(Pass(), "a:30:1|b:20:0") << "update " << i;
  }
  Remote(Element("a", 30, 60) + "," + Element("b", 20, 60));
  EXPECT_EQ(Pass(), "a:30:1|b:20:1");
}

TEST_F(VolumeInfoTest, SmoothOutsideTheRangeIsRefused) {
  for (int smooth : {-1, 11, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(smooth);
    vela::testing::LineRecorder log;
    EXPECT_EQ(info_->EnableAudioVolumeIndication(100, smooth, 1), EngineAudioVolumeInfo::kRefused);
    EXPECT_FALSE(info_->running());
    EXPECT_EQ(log.Count("smooth must be within 0 and 10, smooth = " + std::to_string(smooth)), 1u);
  }
  // While running: refused, and neither the settings nor the state change.
  Start(100, 5, 0);
  Remote(Element("a", 40, 60));
  EXPECT_EQ(Pass(), "a:40:0");
  for (int smooth : {-1, 11}) {
    EXPECT_EQ(info_->EnableAudioVolumeIndication(300, smooth, 1), EngineAudioVolumeInfo::kRefused);
    // The smoothing range is checked before the interval, so even an interval of 0 does not stop
    // the thread here.
    EXPECT_EQ(info_->EnableAudioVolumeIndication(0, smooth, 1), EngineAudioVolumeInfo::kRefused);
  }
  EXPECT_TRUE(info_->running());
  Remote(Element("a", 80, 60));
  EXPECT_EQ(Pass(), "a:60:0");
  EXPECT_EQ(pacer_->intervals().back(), 100);
}

TEST_F(VolumeInfoTest, ReportsWithoutDispatcherGoNowhere) {
  Start();
  Remote(Element("a", 10));
  dispatcher_->Stop();
  std::weak_ptr<EventDispatcher> weak = dispatcher_;
  // `info_` holds a weak pointer, so dropping this last strong reference destroys the dispatcher
  // while the thread keeps running.
  auto keep = std::move(dispatcher_);
  keep.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(pacer_->Step());
  EXPECT_TRUE(pacer_->Step());
  info_->Stop();
  // TearDown calls Stop through `dispatcher_`, which is null after the move.
  dispatcher_ = std::make_shared<EventDispatcher>();
  EXPECT_EQ(listener_.count(), 0u);
}

TEST_F(VolumeInfoTest, ConcurrentItemsStartsAndStops) {
  std::atomic<bool> done{false};
  std::vector<std::thread> feeders;
  for (int t = 0; t < 3; ++t) {
    feeders.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        Remote(Element("u" + std::to_string(t), i % 100, i % 90) + "," + Element("shared", i % 50, 60));
        if (i % 4 == 0) Local(R"({"volume":30,"vad":60})");
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(info_->EnableAudioVolumeIndication(100 + i, i % 11, i % 2), EngineAudioVolumeInfo::kOk);
    // The result is not checked: the thread may not have reached its first Wait yet, and then the
    // leftover permit lets a further pass through.
    if (i % 3 == 0) pacer_->Step();
    ASSERT_EQ(info_->EnableAudioVolumeIndication(i % 2 ? 0 : -1, 0, 0), EngineAudioVolumeInfo::kOk);
  }
  done.store(true);
  for (auto& t : feeders) t.join();
  Delivered();
  Start();
  // An update that got past the first check during the last stop could show up here if UpdateUser
  // did not test `running_` again under the table lock.
  EXPECT_EQ(Pass(), "-");
}

// The timed pacer: the real 100 ms pace, and a stop that does not wait it out.
class VolumeInfoTimedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_ = std::make_shared<EventDispatcher>();
    dispatcher_->SetEventListener(&listener_);
    info_ = std::make_unique<EngineAudioVolumeInfo>(dispatcher_);
  }
  void TearDown() override {
    info_.reset();
    dispatcher_->Stop();
  }
  VolumeListener listener_;
  std::shared_ptr<EventDispatcher> dispatcher_;
  std::unique_ptr<EngineAudioVolumeInfo> info_;
};

TEST_F(VolumeInfoTimedTest, StopReturnsWithinOneInterval) {
  constexpr auto kInterval = std::chrono::milliseconds(2000);
  // With no settling time, Stop may call Wake before the thread waits; the flag that Wake leaves
  // set ends that later wait at once. After 50 ms the thread is normally waiting already. Both
  // must return within 500 ms, a quarter of the interval.
  for (int settle_ms : {0, 50}) {
    SCOPED_TRACE(settle_ms);
    ASSERT_EQ(info_->EnableAudioVolumeIndication(static_cast<int>(kInterval.count()), 0, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    const auto start = Clock::now();
    info_->Stop();
    EXPECT_LT(Clock::now() - start, kInterval / 4);
    EXPECT_FALSE(info_->running());
  }
  // The destructor stops a running indication just as fast.
  ASSERT_EQ(info_->EnableAudioVolumeIndication(static_cast<int>(kInterval.count()), 0, 0), 0);
  const auto start = Clock::now();
  info_.reset();
  EXPECT_LT(Clock::now() - start, kInterval / 4);
}

TEST_F(VolumeInfoTimedTest, ReportsEveryHundredMilliseconds) {
  ASSERT_EQ(info_->EnableAudioVolumeIndication(50, 0, 0), 0);
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(1000)) {
    // An update every 10 ms keeps the entry from running out its 200 ms, so passes have something
    // to report.
    info_->HandleMvxEvent(RemoteItem(Element("a", 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joins the thread first, so no report can be posted behind the "end" fence.
  info_->Stop();
  dispatcher_->OnStatisticsLog(RTC_FROM_HERE, "end");
  ASSERT_TRUE(listener_.WaitForFence("end"));
  // About ten passes in the second; 50 ms would give about twenty.
  const size_t reports = listener_.count();
  EXPECT_GE(reports, 6u);
  EXPECT_LE(reports, 12u);
}

// The application may switch the indication off from inside its callback.
TEST_F(VolumeInfoTimedTest, StopFromInsideTheCallbackReturns) {
  class Stopper : public RtcEngineEventListener {
   public:
    explicit Stopper(EngineAudioVolumeInfo* info) : info_(info) {}
    void OnAudioVolumeIndication(const AudioVolumeInfo*, unsigned int) override {
      // Stop joins the reporting thread, which works because that thread only posts to the
      // dispatcher and does not run this callback itself; otherwise it would wait for itself.
      const int result = info_->EnableAudioVolumeIndication(0, 0, 0);
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(result);
      changed_.notify_all();
    }
    std::vector<int> WaitForResult() {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, kPatience, [&] { return !results_.empty(); });
      return results_;
    }

   private:
    EngineAudioVolumeInfo* const info_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> results_;
  };
  Stopper stopper(info_.get());
  dispatcher_->SetEventListener(&stopper);
  ASSERT_EQ(info_->EnableAudioVolumeIndication(100, 0, 0), 0);
  // Comes after enabling, since items are ignored while nothing runs. If the first pass has
  // already gone by, the next one, 100 ms later, reports it.
  info_->HandleMvxEvent(RemoteItem(Element("a", 10)));
  const std::vector<int> results = stopper.WaitForResult();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0], 0);
  EXPECT_FALSE(info_->running());
  // `stopper` ends with this scope, while the dispatcher lives until TearDown, so it must be
  // detached here.
  dispatcher_->SetEventListener(&listener_);
}

}  // namespace
}  // namespace vela::rtc
