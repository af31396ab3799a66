// The participants tracker with a manual clock and scheduler: first check
// clamped to 10 s .. 600 s, 10 s rechecks, confirmations and duplicates.
#include "sdk/conference/client/participant_tracker.h"

#include <future>
#include <set>

#include "gtest/gtest.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::conference {
namespace {

using zuv::base::SdkThread;

class ParticipantsTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkThread::Init();
    present_ = {"a", "b", "c", "d"};
    cleaned_.clear();
    timers_.clear();
    delays_.clear();
    ParticipantsTracker::Client client;
    client.has_participant = [this](const std::string& id) { return present_.count(id) != 0; };
    client.cleanup_timed_out = [this](const std::vector<std::string>& ids) {
      cleaned_.insert(cleaned_.end(), ids.begin(), ids.end());
    };
    tracker_ = ParticipantsTracker::Create(
        std::move(client), 280000, [this] { return now_; },
        [this](const char*, std::function<void()> task, int64_t delay) {
          timers_.push_back({now_ + delay, std::move(task)});
          delays_.push_back(delay);
        });
  }
  void TearDown() override {
    tracker_.reset();
    SdkThread::Uninit();
  }
  void OnSdk(const std::function<void()>& f) {
    SdkThread::Invoke(RTC_FROM_HERE, [&] { f(); });
  }
  // Advances the clock to `t`, firing due timers in order.
  void AdvanceTo(int64_t t) {
    for (bool fired = true; fired;) {
      fired = false;
      for (size_t i = 0; i < timers_.size(); ++i) {
        if (timers_[i].first <= t) {
          now_ = std::max(now_, timers_[i].first);
          auto task = std::move(timers_[i].second);
          timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
          OnSdk([&] { task(); });
          fired = true;
          break;
        }
      }
    }
    now_ = t;
  }

  int64_t now_ = 1000000;
  std::set<std::string> present_;
  std::vector<std::string> cleaned_;
  std::vector<std::pair<int64_t, std::function<void()>>> timers_;
  std::vector<int64_t> delays_;
  std::shared_ptr<ParticipantsTracker> tracker_;
};

TEST_F(ParticipantsTrackerTest, TwoReportsExpireAtTheirOwnTimeOuts) {
  const int64_t t0 = now_;
  OnSdk([&] { tracker_->OnParticipantsLeftFromAppServer({"a"}, t0); });
  now_ += 1000;
  OnSdk([&] { tracker_->OnParticipantsLeftFromAppServer({"b"}, now_); });
  ASSERT_EQ(delays_, std::vector<int64_t>({280000}));  // one timer for the empty tracker only
  AdvanceTo(t0 + 280000);
  EXPECT_EQ(cleaned_, std::vector<std::string>({"a"}));
  EXPECT_EQ(tracker_->TrackedIds(), std::vector<std::string>({"b"}));
  AdvanceTo(t0 + 290000);
  EXPECT_EQ(cleaned_, std::vector<std::string>({"a", "b"}));
  EXPECT_EQ(delays_, std::vector<int64_t>({280000, 10000}));
  EXPECT_EQ(tracker_->size(), 0u);
}

TEST_F(ParticipantsTrackerTest, FirstDelayIsClamped) {
  struct Case {
    int64_t report_offset;
    int64_t delay;
  } cases[] = {{-400000, 10000}, {-275000, 10000}, {0, 280000}, {500000, 600000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report_offset);
    SetUp();
    OnSdk([&] { tracker_->OnParticipantsLeftFromAppServer({"a"}, now_ + c.report_offset); });
    ASSERT_EQ(delays_.size(), 1u);
    EXPECT_EQ(delays_[0], c.delay);
    TearDown();
  }
  SetUp();
}

TEST_F(ParticipantsTrackerTest, ReportInThePastExpiresAtTheFirstCheck) {
  OnSdk([&] { tracker_->OnParticipantsLeftFromAppServer({"a"}, now_ - 300000); });
  AdvanceTo(now_ + 10000);
  EXPECT_EQ(cleaned_, std::vector<std::string>({"a"}));
  EXPECT_TRUE(timers_.empty());
}

TEST_F(ParticipantsTrackerTest, ConfirmedDepartureFromTheMiddleKeepsTheOthersTracked) {
  const int64_t t0 = now_;
  OnSdk([&] { tracker_->OnParticipantsLeftFromAppServer({"a", "b", "c"}, t0); });
  OnSdk([&] { tracker_->Remove("b"); });
  OnSdk([&] { tracker_->Remove("unknown"); });
  EXPECT_EQ(tracker_->TrackedIds(), std::vector<std::string>({"a", "c"}));
  EXPECT_FALSE(tracker_->Tracks("b"));
  // The index still finds the later entry after the erase in the middle.
  OnSdk([&] { tracker_->Remove("c"); });
  EXPECT_EQ(tracker_->TrackedIds(), std::vector<std::string>({"a"}));
  AdvanceTo(t0 + 280000);
  EXPECT_EQ(cleaned_, std::vector<std::string>({"a"}));
}

TEST_F(ParticipantsTrackerTest, DuplicatesKeepTheFirstReportAndUnknownIdsAreIgnored) {
  const int64_t t0 = now_;
  OnSdk([&] { tracker_->OnParticipantsLeftFromAppServer({"a", "a", "zz"}, t0); });
  OnSdk([&] { tracker_->OnParticipantsLeftFromAppServer({"a"}, t0 + 50000); });
  EXPECT_EQ(tracker_->TrackedIds(), std::vector<std::string>({"a"}));
  AdvanceTo(t0 + 280000);
  EXPECT_EQ(cleaned_, std::vector<std::string>({"a"}));
}

TEST_F(ParticipantsTrackerTest, PendingTimerOfADroppedTrackerDoesNothing) {
  OnSdk([&] { tracker_->OnParticipantsLeftFromAppServer({"a"}, now_); });
  tracker_.reset();
  AdvanceTo(now_ + 300000);
  EXPECT_TRUE(cleaned_.empty());
}

}  // namespace
}  // namespace zuv::conference
