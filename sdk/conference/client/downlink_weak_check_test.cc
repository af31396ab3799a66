// DownlinkWeakCheck on a fake clock: what each event answers, what reaches
// the application and the exact log lines.
#include "sdk/conference/client/downlink_weak_check.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::conference {
namespace {

using vela::base::CapturingLogSink;
using vela::base::LogRecord;
using vela::base::ScopedLogSink;

// One event offered to the filter `after_ms` after the previous one.
struct Step {
  int64_t after_ms;
  int32_t code;
  std::string tag;  // the event's attribute, to tell deliveries apart
  bool consumed;    // Intercept's answer
};

struct Case {
  std::string name;
  bool enabled;
  int64_t interval_ms;
  std::vector<Step> steps;
  std::vector<std::string> delivered;  // tags of the delivered events, in order
  std::vector<std::string> log;        // "I "/"W " + message of the filter's lines
};

const std::string kReceived = "Receive downlink network weak checking event, code:";

std::vector<Case> Cases() {
  return {
      {"weak then poor 10 s later delivers the weak event once",
       true,
       30000,
       {{0, 22030, "w1", true}, {10000, 18031, "p1", true}, {1000, 22030, "w2", true}, {1000, 18031, "p2", true}},
       {"w1"},
       {"I " + kReceived + "22030, finished:0", "I " + kReceived + "18031, finished:0",
        "I Deliver downlink network weak event, reports interval:10000, current event code:18031",
        "I " + kReceived + "22030, finished:1", "I " + kReceived + "18031, finished:1"}},
      {"poor then weak 10 s later delivers when the weak event arrives",
       true,
       30000,
       {{0, 18031, "p1", true}, {10000, 22030, "w1", true}},
       {"w1"},
       {"I " + kReceived + "18031, finished:0", "I " + kReceived + "22030, finished:0",
        "I Deliver downlink network weak event, reports interval:10000, current event code:22030"}},
      {"a distance equal to the interval counts",
       true,
       30000,
       {{0, 22030, "w1", true}, {30000, 18031, "p1", true}},
       {"w1"},
       {"I " + kReceived + "22030, finished:0", "I " + kReceived + "18031, finished:0",
        "I Deliver downlink network weak event, reports interval:30000, current event code:18031"}},
      {"one millisecond beyond the interval does not",
       true,
       30000,
       {{0, 22030, "w1", true}, {30001, 18031, "p1", true}},
       {},
       {"I " + kReceived + "22030, finished:0", "I " + kReceived + "18031, finished:0",
        "W Cannot deliver downlink network weak event, reports interval:30001, current event code:18031"}},
      {"poor events alone are swallowed",
       true,
       30000,
       {{0, 18031, "p1", true}, {100, 18031, "p2", true}},
       {},
       {"I " + kReceived + "18031, finished:0", "I " + kReceived + "18031, finished:0"}},
      {"weak events alone are swallowed",
       true,
       30000,
       {{0, 22030, "w1", true}, {100, 22030, "w2", true}},
       {},
       {"I " + kReceived + "22030, finished:0", "I " + kReceived + "22030, finished:0"}},
      {"a pair 40 s apart, completed by a later weak event: the later one reaches the application",
       true,
       30000,
       {{0, 22030, "w1", true}, {40000, 18031, "p1", true}, {5000, 22030, "w2", true}},
       {"w2"},
       {"I " + kReceived + "22030, finished:0", "I " + kReceived + "18031, finished:0",
        "W Cannot deliver downlink network weak event, reports interval:40000, current event code:18031",
        "I " + kReceived + "22030, finished:0",
        "I Deliver downlink network weak event, reports interval:5000, current event code:22030"}},
      {"a poor event completing the pair delivers the latest weak event",
       true,
       30000,
       {{0, 22030, "w1", true}, {1000, 22030, "w2", true}, {1000, 18031, "p1", true}},
       {"w2"},
       {"I " + kReceived + "22030, finished:0", "I " + kReceived + "22030, finished:0",
        "I " + kReceived + "18031, finished:0",
        "I Deliver downlink network weak event, reports interval:1000, current event code:18031"}},
      {"the configured interval is used",
       true,
       500,
       {{0, 22030, "w1", true}, {600, 18031, "p1", true}, {400, 18031, "p2", true}},
       {},
       {"I " + kReceived + "22030, finished:0", "I " + kReceived + "18031, finished:0",
        "W Cannot deliver downlink network weak event, reports interval:600, current event code:18031",
        "I " + kReceived + "18031, finished:0",
        "W Cannot deliver downlink network weak event, reports interval:1000, current event code:18031"}},
      {"other codes pass with the filter on",
       true,
       30000,
       {{0, 22002, "x", false}, {0, 18030, "y", false}},
       {},
       {}},
      {"filter off: both codes and others pass, nothing is kept",
       false,
       30000,
       {{0, 22030, "w1", false}, {10000, 18031, "p1", false}, {0, 22002, "x", false}},
       {},
       {}},
  };
}

std::string Line(const LogRecord& record) {
  return std::string(1, vela::base::SeverityLetter(record.severity)) + " " + record.message;
}

TEST(DownlinkWeakCheckTest, CasesOnAFakeClock) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
    int64_t now = 1000000;
    std::vector<vela::media::StatsItem> delivered;
    DownlinkWeakCheck filter([&](const vela::media::StatsItem& e) { delivered.push_back(e); }, [&] { return now; });
    filter.Configure(c.enabled, c.interval_ms);
    for (const Step& step : c.steps) {
      now += step.after_ms;
      const bool weak = step.code == kStatusDownlinkWeak;
      vela::media::StatsItem event(weak ? "downlink_network_state" : "remote_audio_smooth_level", 2, step.code,
                                   weak ? "downlink_network_weak" : "remote_audio_smooth_level_poor", step.tag);
      EXPECT_EQ(filter.Intercept(event), step.consumed) << step.tag;
    }
    std::vector<std::string> tags;
    for (const auto& e : delivered) {
      tags.push_back(e.extra);
      // The stored copy keeps all five fields.
      EXPECT_EQ(e.module, "downlink_network_state");
      EXPECT_EQ(e.type, 2);
      EXPECT_EQ(e.code, kStatusDownlinkWeak);
      EXPECT_EQ(e.name, "downlink_network_weak");
    }
    EXPECT_EQ(tags, c.delivered);
    std::vector<std::string> lines;
    for (const LogRecord& r : sink.records()) {
      if (r.message.find("downlink network weak") != std::string::npos) lines.push_back(Line(r));
    }
    EXPECT_EQ(lines, c.log);
    if (!c.enabled) {
      EXPECT_FALSE(filter.stored_event().has_value());
    }
  }
}

// The stored event is a copy: the caller's record may go right after the call.
TEST(DownlinkWeakCheckTest, StoredEventOutlivesTheCallersRecord) {
  int64_t now = 0;
  std::vector<vela::media::StatsItem> delivered;
  DownlinkWeakCheck filter([&](const vela::media::StatsItem& e) { delivered.push_back(e); }, [&] { return now; });
  filter.Configure(true, kDefaultDownlinkWeakCheckIntervalMs);
  {
    auto event = std::make_unique<vela::media::StatsItem>("downlink_network_state", 2, kStatusDownlinkWeak,
                                                          "downlink_network_weak", R"({"bw":120})");
    EXPECT_TRUE(filter.Intercept(*event));
  }
  now += 2000;
  EXPECT_TRUE(filter.Intercept(vela::media::StatsItem("remote_audio_smooth_level", 2, kStatusRemoteAudioPoor,
                                                      "remote_audio_smooth_level_poor", "")));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].extra, R"({"bw":120})");
  EXPECT_TRUE(filter.delivered());
}

// Turning the filter on later does not forget what was delivered.
TEST(DownlinkWeakCheckTest, ReconfiguringKeepsTheDeliveredState) {
  int64_t now = 0;
  int deliveries = 0;
  DownlinkWeakCheck filter([&](const vela::media::StatsItem&) { ++deliveries; }, [&] { return now; });
  filter.Configure(true, 1000);
  filter.Intercept(vela::media::StatsItem("m", 2, kStatusDownlinkWeak, "n", ""));
  filter.Intercept(vela::media::StatsItem("m", 2, kStatusRemoteAudioPoor, "n", ""));
  filter.Configure(false, 1000);
  EXPECT_FALSE(filter.Intercept(vela::media::StatsItem("m", 2, kStatusDownlinkWeak, "n", "")));
  filter.Configure(true, 1000);
  EXPECT_TRUE(filter.Intercept(vela::media::StatsItem("m", 2, kStatusDownlinkWeak, "n", "")));
  EXPECT_TRUE(filter.Intercept(vela::media::StatsItem("m", 2, kStatusRemoteAudioPoor, "n", "")));
  EXPECT_EQ(deliveries, 1);
}

// Without an injected clock the filter reads the monotonic clock.
TEST(DownlinkWeakCheckTest, DefaultClockPairsEventsCloseInTime) {
  int deliveries = 0;
  DownlinkWeakCheck filter([&](const vela::media::StatsItem&) { ++deliveries; });
  filter.Configure(true, kDefaultDownlinkWeakCheckIntervalMs);
  EXPECT_TRUE(filter.Intercept(vela::media::StatsItem("m", 2, kStatusRemoteAudioPoor, "n", "")));
  EXPECT_TRUE(filter.Intercept(vela::media::StatsItem("m", 2, kStatusDownlinkWeak, "n", "")));
  EXPECT_EQ(deliveries, 1);
}

}  // namespace
}  // namespace zuv::conference
