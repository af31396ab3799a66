#include "sdk/base/delay/end_to_end_delay_hooks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace zuv::base {
namespace {

// Records the sender reports it is given.
class SenderReportLog : public EndToEndDelayObserver {
 public:
  struct Report {
    uint32_t ssrc;
    int64_t ntp_ms;
    uint32_t rtp_timestamp;
    bool operator==(const Report&) const = default;
  };

  void OnReceiveMediaInfo(uint32_t ssrc, int64_t ntp_ms, uint32_t ts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({ssrc, ntp_ms, ts});
  }
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  void OnSendMediaInfo(uint32_t, int32_t, uint32_t) override {}
  void OnPeriodicallySendMediaInfo(uint32_t, int32_t, uint32_t) override {}
  void MarkMediaTime(int32_t) override {}
  void OnReceivePayloadType(uint32_t, int32_t) override {}
  std::optional<int64_t> GetEndToEndDelay(uint32_t, uint32_t) override { return std::nullopt; }
  void OnReceiveRtpTimestamp(uint32_t, uint32_t) override {}
  std::optional<TimestampOffset> GetTimestampOffset(uint32_t, uint32_t) override { return std::nullopt; }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

struct NtpCase {
  uint64_t ntp;
  int64_t ms;
};

TEST(SenderReportRelayTest, NtpTimeConvertsToRoundedMilliseconds) {
  const std::vector<NtpCase> cases = {
      {0, 0},
      {uint64_t{1} << 32, 1000},
      {(uint64_t{3913056000} << 32) | 0x80000000u, 3913056000500},  // 2024 and a half second
      {2147483, 0},                                                  // 0.49999 ms
      {2147484, 1},                                                  // 0.50000 ms
      {0xFFFFFFFFu, 1000},                                           // rounds up to the next second
      {~uint64_t{0}, 4294967296000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SenderReportRelay::NtpToMs(c.ntp), c.ms) << std::hex << c.ntp;
  }
}

struct RelayStep {
  int64_t now;
  uint32_t ssrc;
  bool forwarded;
};

TEST(SenderReportRelayTest, EachSsrcIsForwardedAtMostOncePer500Ms) {
  const std::vector<RelayStep> steps = {
      {0, 1, true},       // the first report always goes
      {400, 1, false},
      {500, 1, false},    // exactly 500 ms: not more
      {501, 1, true},
      {510, 2, true},     // another SSRC has its own interval
      {700, 0x90000001u, true},
      {1001, 1, false},
      {1002, 1, true},
      {1011, 2, true},
  };
  int64_t now = 0;
  SenderReportRelay relay([&] { return now; });
  auto log = std::make_shared<SenderReportLog>();
  relay.AddObserver(log);
  std::vector<SenderReportLog::Report> expected;
  for (const auto& s : steps) {
    now = s.now;
    relay.OnSenderReport(s.ssrc, (uint64_t{100} << 32) | 0x80000000u, static_cast<uint32_t>(s.now));
    if (s.forwarded) expected.push_back({s.ssrc, 100500, static_cast<uint32_t>(s.now)});
    EXPECT_EQ(log->reports(), expected) << "at " << s.now;
  }
}

TEST(SenderReportRelayTest, ObserversAreCalledOnceEachUntilRemoved) {
  int64_t now = 0;
  SenderReportRelay relay([&] { return now; });
  relay.OnSenderReport(1, 0, 0);  // nobody listens; not tracked either
  EXPECT_EQ(relay.tracked_ssrcs(), 0u);

  auto first = std::make_shared<SenderReportLog>();
  auto second = std::make_shared<SenderReportLog>();
  relay.AddObserver(first);
  relay.AddObserver(first);
  relay.AddObserver(second);
  relay.AddObserver(nullptr);
  relay.OnSenderReport(1, 0, 7);
  EXPECT_EQ(first->reports().size(), 1u);
  EXPECT_EQ(second->reports().size(), 1u);

  relay.RemoveObserver(first.get());
  relay.RemoveObserver(first.get());
  now = 1000;
  relay.OnSenderReport(1, 0, 8);
  EXPECT_EQ(first->reports().size(), 1u);
  EXPECT_EQ(second->reports().size(), 2u);
}

TEST(SenderReportRelayTest, FullTableEvictsInsteadOfGrowing) {
  int64_t now = 0;
  SenderReportRelay relay([&] { return now; }, 500, 4);
  auto log = std::make_shared<SenderReportLog>();
  relay.AddObserver(log);
  for (uint32_t ssrc = 1; ssrc <= 4; ++ssrc) relay.OnSenderReport(ssrc, 0, 0);
  // Full and nothing stale: the oldest entry (SSRC 1) goes.
  now = 100;
  relay.OnSenderReport(5, 0, 0);
  EXPECT_EQ(relay.tracked_ssrcs(), 4u);
  relay.OnSenderReport(1, 0, 0);  // forgotten, so forwarded again (SSRC 2 goes)
  EXPECT_EQ(log->reports().size(), 6u);
  relay.OnSenderReport(5, 0, 0);  // still held back
  EXPECT_EQ(log->reports().size(), 6u);
  EXPECT_EQ(relay.tracked_ssrcs(), 4u);
  // Every entry stale: all go before the new one is added.
  now = 700;
  relay.OnSenderReport(6, 0, 0);
  EXPECT_EQ(relay.tracked_ssrcs(), 1u);
  EXPECT_EQ(log->reports().size(), 7u);
}

TEST(SenderReportRelayTest, EngineHookReachesTheProcessRelay) {
  ASSERT_NE(vela_rtcp_sender_report_hook, nullptr);
  auto log = std::make_shared<SenderReportLog>();
  SenderReportRelay::Get().AddObserver(log);
  vela_rtcp_sender_report_hook(0xFEEDF00Du, uint64_t{5} << 32, 4242);
  SenderReportRelay::Get().RemoveObserver(log.get());
  vela_rtcp_sender_report_hook(0xFEEDF00Eu, uint64_t{6} << 32, 4343);
  EXPECT_EQ(log->reports(), (std::vector<SenderReportLog::Report>{{0xFEEDF00Du, 5000, 4242}}));
}

}  // namespace
}  // namespace zuv::base
