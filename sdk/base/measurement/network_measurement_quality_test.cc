// Quality evaluation, high loss, alarms over the sample windows, callme
// states and the uplink TCP requests of NetworkMeasurement.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/measurement/network_measurement.h"
#include "sdk/base/measurement/network_measurement_test_util.h"

namespace zuv::base::test {
namespace {

using vela::media::NetworkMonitorConfig;
using vela::media::NetworkMonitorTrialConfig;
using ConfigEdit = std::function<void(NetworkMonitorConfig&, NetworkMonitorTrialConfig&)>;
using ChannelEdit = std::function<void(MeasurementChannel&)>;

// "code/type/name/extra" of every item raised since the last call.
std::vector<std::string> Take(RecordingMeasurement& m) {
  // The module is checked here because the returned strings leave it out. Raise order is kept, so
  // callers compare order as well as content.
  std::vector<std::string> out;
  for (const StatsItem& item : m.emitted) {
    EXPECT_EQ(item.module, "network_status");
    out.push_back(std::to_string(item.code) + "/" + std::to_string(item.type) + "/" + item.name +
                  "/" + item.extra);
  }
  m.emitted.clear();
  return out;
}

// A null edit keeps the rig's own settings. Otherwise one edit receives both structs, since some
// switches live in the base settings and some in the trial settings.
void Configure(MeasurementRig& rig, const ConfigEdit& edit) {
  if (!edit) return;
  rig.Edit([&](vela::media::MvxConfig& c) {
    edit(c.network_quality_monitor_config_, c.network_quality_monitor_trial_config_);
  });
}

// The edit runs after the channel is added and writes its fields directly, so a case sets up a
// state without going through event intake.
struct ChannelSpec {
  std::string id;
  bool uplink;
  ChannelEdit edit;
};

void AddChannels(MeasurementRig& rig, const std::vector<ChannelSpec>& channels) {
  for (const ChannelSpec& spec : channels) {
    rig.measurement->AddChannel(spec.id, spec.uplink);
    if (spec.edit) spec.edit(*rig.Channel(spec.id));
  }
}

const char kGood[] = R"(22003/1/good_network/{"enable_vpn":false})";
const char kPoor[] = R"(22004/1/poor_network/{"enable_vpn":false})";
const char kBad[] = R"(22005/3/bad_network/{"enable_vpn":false})";
// The parameters come as up, down, but the expected JSON has its keys in alphabetical order:
// UpDown(2, 3) ends in {"down":3,"enable_vpn":false,"up":2}.
std::string UpDown(int up, int down) {
  return "22021/1/network_up_down_quality/{\"down\":" + std::to_string(down) +
         ",\"enable_vpn\":false,\"up\":" + std::to_string(up) + "}";
}
std::string UpReport(int level) {
  return "22022/1/network_up_quality/{\"network_up_quality\":" + std::to_string(level) + "}";
}

// Levels are 0 good, 1 poor, 2 bad, and 3 for a direction that has no channel. A 3 does not count
// towards the overall level: up 3 with down 1 gives 1, and up 3 with down 3 gives 0.
TEST(NetworkQualityTest, FirstEvaluation) {
  struct Case {
    const char* name;
    ConfigEdit config;
    std::vector<ChannelSpec> channels;
    int32_t participants;
    std::vector<std::string> items;
    // The overall level is not simply the worse of the two: a good uplink with a downlink at 2 is
    // expected as 1, while an uplink at 2 with no downlink is 2.
    int32_t overall, up, down;
  };
  auto app_report = [](NetworkMonitorConfig& c, NetworkMonitorTrialConfig&) {
    // This switch adds the 22022 item right after the level item. The cases with one or two
    // participants expect it, the one with three does not.
    c.enable_report_network_quality_app = true;
    c.bwe_uplink_loss_threshold = 40;  // the built-in settings' value
  };
  // Without channels no up/down item is expected, and both directions read 3. Limits are
  // inclusive: jitter-buffer loss 50 is poor and 49 is good, and a NACK rate of 30 or, with its
  // switch on, an ICE round trip of 1000 ms is already poor.
  const Case cases[] = {
      {"no channels", nullptr, {}, 0, {kGood}, 0, 3, 3},
      {"no channels, app report", app_report, {}, 1, {kGood, UpReport(0)}, 0, 3, 3},
      {"uplink not writable", nullptr,
       {{"u", true, [](MeasurementChannel& c) { c.writable = false; }}}, 0,
       {kBad, UpDown(2, 3)}, 2, 2, 3},
      {"good uplink, downlink not writable", nullptr,
       {{"u", true, nullptr}, {"d", false, [](MeasurementChannel& c) { c.writable = false; }}}, 0,
       {kPoor, UpDown(0, 2)}, 1, 0, 2},
      {"downlink not connected", nullptr,
       {{"d", false, [](MeasurementChannel& c) { c.connected = false; }}}, 0,
       {kPoor, UpDown(3, 1)}, 1, 3, 1},
      {"app report: uplink judged by bandwidth estimation alone", app_report,
       {{"u", true,
         [](MeasurementChannel& c) {
           // 39 is one below the loss limit of 40, and 999 one below the round trip of 1000 that
           // counts as poor. The jitter-buffer loss of 90 is above its limit of 50, so the
           // expected 0 shows that it is not read for the uplink in this mode.
           c.bwe_loss_rate = 39;
           c.bwe_rtt_ms = 999;
           c.neteq_loss_rate = 90;
         }}},
       1, {kGood, UpReport(0), UpDown(0, 3)}, 0, 0, 3},
      {"app report: estimation loss at the limit", app_report,
       {{"u", true, [](MeasurementChannel& c) { c.bwe_loss_rate = 40; }}}, 2,
       {kPoor, UpReport(1), UpDown(1, 3)}, 1, 1, 3},
      {"app report: too many participants", app_report, {{"u", true, nullptr}}, 3,
       {kGood, UpDown(0, 3)}, 0, 0, 3},
      {"jitter-buffer loss at the limit", nullptr,
       {{"d", false, [](MeasurementChannel& c) { c.neteq_loss_rate = 50; }}}, 0,
       {kPoor, UpDown(3, 1)}, 1, 3, 1},
      {"jitter-buffer loss below the limit", nullptr,
       {{"d", false, [](MeasurementChannel& c) { c.neteq_loss_rate = 49; }}}, 0,
       {kGood, UpDown(3, 0)}, 0, 3, 0},
      {"NACK rate at the limit", nullptr,
       {{"d", false, [](MeasurementChannel& c) { c.nack_rates[1] = 30; }}}, 0,
       {kPoor, UpDown(3, 1)}, 1, 3, 1},
      {"ICE round trip at the limit",
       [](NetworkMonitorConfig& c, NetworkMonitorTrialConfig&) { c.enable_network_quality_opt = true; },
       {{"d", false, [](MeasurementChannel& c) { c.ice_rtt_ms = 1000; }}}, 0,
       {kPoor, UpDown(3, 1)}, 1, 3, 1},
      {"ICE round trip ignored with transport loss and the fix",
       [](NetworkMonitorConfig& c, NetworkMonitorTrialConfig&) {
         c.enable_network_quality_opt = true;
         c.enable_bad_transport_lossrate = true;
       },
       {{"d", false, [](MeasurementChannel& c) { c.ice_rtt_ms = 5000; }}}, 0,
       {kGood, UpDown(3, 0)}, 0, 3, 0},
      {"transport loss at the limit",
       [](NetworkMonitorConfig& c, NetworkMonitorTrialConfig&) {
         c.enable_bad_transport_lossrate = true;
       },
       {{"d", false, [](MeasurementChannel& c) { c.transport_loss_rate = 50; }}}, 0,
       {kPoor, UpDown(3, 1)}, 1, 3, 1},
      {"transport loss without its switch", nullptr,
       {{"d", false, [](MeasurementChannel& c) { c.transport_loss_rate = 99; }}}, 0,
       {kGood, UpDown(3, 0)}, 0, 3, 0},
      {"estimation term only with its trial switch", nullptr,
       {{"u", true, [](MeasurementChannel& c) { c.bwe_rtt_ms = 1000; }}}, 0,
       {kGood, UpDown(0, 3)}, 0, 0, 3},
      {"estimation term with the trial switch",
       [](NetworkMonitorConfig&, NetworkMonitorTrialConfig& t) {
         // The trial switch brings the estimation values in for uplinks: a round trip of 1000 ms
         // gives up 1, while the downlink's estimation loss of 99 leaves down at 0.
         t.enable_bwe_network_quality_monitor = true;
       },
       {{"u", true, [](MeasurementChannel& c) { c.bwe_rtt_ms = 1000; }},
        {"d", false, [](MeasurementChannel& c) { c.bwe_loss_rate = 99; }}},
       0, {kPoor, UpDown(1, 0)}, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case, because the measurement remembers its last levels and raises items on
    // change; a shared one would hide an item whose level equals the previous case's.
    MeasurementRig rig;
    Configure(rig, c.config);
    AddChannels(rig, c.channels);
    rig.measurement->SetParticipantCount(c.participants);
    rig.measurement->CheckNetworkQuality();
    EXPECT_EQ(Take(*rig.measurement), c.items);
    EXPECT_EQ(rig.measurement->network_quality(), c.overall);
    EXPECT_EQ(rig.measurement->up_quality(), c.up);
    EXPECT_EQ(rig.measurement->down_quality(), c.down);
    rig.measurement->CheckNetworkQuality();
    EXPECT_TRUE(Take(*rig.measurement).empty()) << "nothing changed, nothing reported";
  }
}

// The channel itself is healthy, so the level can come from the per-stream loss alone. The stream
// event runs the quality check by itself, which is why no CheckNetworkQuality call appears before
// the level is read.
TEST(NetworkQualityTest, WeakStreamLossCountsWithItsSwitch) {
  for (bool on : {false, true}) {
    MeasurementRig rig;
    Configure(rig, [on](NetworkMonitorConfig& c, NetworkMonitorTrialConfig&) {
      c.enable_weak_stream_lossrate = on;
    });
    rig.measurement->AddChannel("d", false);
    rig.measurement->OnStreamEvent(
        StatsItem("audio_recv_stream", 1, 18008, "n", R"({"index":"1","loss_rate":40})"));
    EXPECT_EQ(rig.measurement->network_quality(), on ? 1 : 0);
  }
}

// The 22022 item is held to an interval of 10000 ms, while the level and up/down items follow each
// change at once. With only a downlink, up stays 3 but the report carries 0.
TEST(NetworkQualityTest, UpQualityReportKeepsItsInterval) {
  MeasurementRig rig;
  Configure(rig, [](NetworkMonitorConfig& c, NetworkMonitorTrialConfig&) {
    c.enable_report_network_quality_app = true;
  });
  rig.measurement->AddChannel("d", false);
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  rig.measurement->CheckNetworkQuality();
  EXPECT_EQ(Take(*rig.measurement), (std::vector<std::string>{kGood, UpReport(0), UpDown(3, 0)}));
  rig.now_ms += 9999;
  rig.Channel("d")->connected = false;
  rig.measurement->CheckNetworkQuality();
  EXPECT_EQ(Take(*rig.measurement), (std::vector<std::string>{kPoor, UpDown(3, 1)}));
  rig.now_ms += 1;
  rig.Channel("d")->connected = true;
  rig.measurement->CheckNetworkQuality();
  EXPECT_EQ(Take(*rig.measurement), (std::vector<std::string>{kGood, UpReport(0), UpDown(3, 0)}));
  EXPECT_EQ(sink.LinesContaining("network quality changed, current quality is:").size(), 3u);
  EXPECT_EQ(sink.LinesContaining("network quality up is:3, down is:1").size(), 1u);
}

// High loss needs ICE loss of at least 20 together with one of two others: jitter-buffer loss of
// at least 100, twice the usual limit of 50, or, with its switch on, transport loss at the higher
// limit.
TEST(NetworkQualityTest, HighLoss) {
  struct Case {
    const char* name;
    ConfigEdit config;
    ChannelEdit channel;
    bool high;
  };
  const Case cases[] = {
      {"jitter-buffer loss without ICE loss", nullptr,
       [](MeasurementChannel& c) {
         c.neteq_loss_rate = 100;
         c.ice_loss_rate = 19;
       },
       false},
      {"jitter-buffer loss twice the limit with ICE loss", nullptr,
       [](MeasurementChannel& c) {
         c.neteq_loss_rate = 100;
         c.ice_loss_rate = 20;
       },
       true},
      {"jitter-buffer loss just below twice the limit", nullptr,
       [](MeasurementChannel& c) {
         c.neteq_loss_rate = 99;
         c.ice_loss_rate = 90;
       },
       false},
      {"transport loss at the higher limit",
       [](NetworkMonitorConfig& c, NetworkMonitorTrialConfig&) {
         c.enable_bad_transport_lossrate = true;
         c.transport_higher_loss_threshold = 95;
       },
       [](MeasurementChannel& c) {
         c.transport_loss_rate = 95;
         c.ice_loss_rate = 20;
       },
       true},
      {"transport loss without its switch", nullptr,
       [](MeasurementChannel& c) {
         c.transport_loss_rate = 100;
         c.ice_loss_rate = 100;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementRig rig;
    Configure(rig, c.config);
    rig.measurement->AddChannel("a", false);
    c.channel(*rig.Channel("a"));
    rig.measurement->CheckHighLossRate();
    EXPECT_EQ(rig.measurement->high_loss_rate(), c.high);
    EXPECT_EQ(Take(*rig.measurement),
              c.high ? std::vector<std::string>{"22014/1//"} : std::vector<std::string>{});
  }
  // Raised once, ended once, by the first high-loss channel.
  MeasurementRig rig;
  // Channel a has no loss, so the scan must go past it to b. The name set on b is what ends the
  // log line.
  rig.measurement->AddChannel("a", false);
  rig.measurement->AddChannel("b", false);
  rig.Channel("b")->SetName("sess-b");
  rig.Channel("b")->neteq_loss_rate = 100;
  rig.Channel("b")->ice_loss_rate = 50;
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  rig.measurement->CheckHighLossRate();
  rig.measurement->CheckHighLossRate();
  EXPECT_EQ(Take(*rig.measurement), std::vector<std::string>{"22014/1//"});
  EXPECT_TRUE(sink.Contains("neteq 100 ice 50 weak stream lossrate 0 transport 0 sess-b"));
  // Losing one half of the condition is enough to end the state, even though jitter-buffer loss is
  // still 100.
  rig.Channel("b")->ice_loss_rate = 0;
  rig.measurement->CheckHighLossRate();
  rig.measurement->CheckHighLossRate();
  EXPECT_EQ(Take(*rig.measurement), std::vector<std::string>{"22015/1//"});
  EXPECT_EQ(sink.LinesContaining("high_lossrate? ").size(), 2u);
}

TEST(NetworkAlarmTest, ConnectionWindowAlarmsWhileTheSumHolds) {
  MeasurementRig rig;
  rig.measurement->AddChannel("a", false);
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kWarning);
  std::vector<int> alarm_ticks;
  // Sample does not raise level items, so whatever a tick emits must be a connection alarm. The
  // tick number is recorded once per alarm, which also exposes a double alarm in one tick.
  auto tick = [&](int n) {
    rig.measurement->Sample();
    for (const std::string& item : Take(*rig.measurement)) {
      EXPECT_EQ(item.rfind("22007/2/continue_poor_network/{\"Connection_poor_rate\":\"", 0), 0u)
          << item;
      alarm_ticks.push_back(n);
    }
  };
  // Not writable is a poor connection sample worth 1. The sum reaches the limit of ten with the
  // tenth tick, so nine ticks pass silently.
  rig.Channel("a")->writable = false;
  for (int n = 1; n <= 10; ++n) tick(n);
  EXPECT_EQ(alarm_ticks, std::vector<int>{10});
  rig.Channel("a")->writable = true;
  for (int n = 11; n <= 25; ++n) tick(n);
  // Ten poor samples stay in the window of twenty through tick 20; tick 21
  // pushes the first one out.
  EXPECT_EQ(alarm_ticks, (std::vector<int>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(sink.LinesContaining("Alarm Poor Network , result : Connection").size(), 11u);
  EXPECT_EQ(rig.measurement->window(NetworkMeasurement::Window::kConnection)->size(), 20u);
}

TEST(NetworkAlarmTest, WindowsByMode) {
  struct Case {
    const char* name;
    ConfigEdit config;
    ChannelEdit channel;
    int32_t quality;  // the overall level the tick sees
    std::string alarm;
  };
  // The path windows get 5 slots and alarm at a sum of 3, so three ticks suffice and the ratio
  // reads 3/5. The media case keeps the default 20 slots, hence 3/20.
  auto paths = [](NetworkMonitorConfig& c, NetworkMonitorTrialConfig& t) {
    t.p2p_report_peer_network_quality = true;
    t.p2p_peer_network_alarm_threshold = 3;
    c.alarm_window = 5;
  };
  const Case cases[] = {
      {"media", [](NetworkMonitorConfig& c,
                   NetworkMonitorTrialConfig&) { c.alarm_threshold = 3; },
       [](MeasurementChannel& c) { c.neteq_loss_rate = 80; }, 1,
       R"(22008/2/continue_poor_network/{"Media_poor_rate":"3/20"})"},
      {"local path: slow path on a poor call", paths,
       [](MeasurementChannel& c) {
         // The lost connection makes the call poor, without which the path values raise no alarm.
         // The round trip of 1000 ms under the selected key puts the blame on the local path,
         // although its loss is 0.
         c.connected = false;
         c.network_key = "k";
         c.rtt_by_network_key["k"] = 1000;
         c.loss_by_network_key["k"] = 0;
       },
       1, R"(22024/2/continue_poor_network/{"Local_network_poor_rate":"3/5"})"},
      {"peer path: good local path on a bad call", paths,
       [](MeasurementChannel& c) {
         // The call is bad while the local path still counts as good, with 10 ms and a loss of 59,
         // so the alarm comes from the peer window instead.
         c.writable = false;
         c.network_key = "k";
         c.rtt_by_network_key["k"] = 10;
         c.loss_by_network_key["k"] = 59;
       },
       2, R"(22023/2/continue_poor_network/{"Peer_network_poor_rate":"3/5"})"},
      {"path unknown: no samples for the key", paths,
       [](MeasurementChannel& c) {
         c.connected = false;
         c.network_key = "k";
         // The selected key is "k", but the one sample is stored under "other", so the path cannot
         // be judged and no alarm may follow.
         c.rtt_by_network_key["other"] = 5000;
       },
       1, ""},
      {"paths on a good call", paths,
       [](MeasurementChannel& c) {
         c.network_key = "k";
         c.rtt_by_network_key["k"] = 5000;
         c.loss_by_network_key["k"] = 99;
       },
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementRig rig;
    Configure(rig, c.config);
    rig.measurement->AddChannel("a", false);
    c.channel(*rig.Channel("a"));
    // Sample uses the overall level but does not evaluate it, so the level has to be set up first.
    // ASSERT stops here, since the alarm checks below mean nothing at another level.
    rig.measurement->CheckNetworkQuality();
    ASSERT_EQ(rig.measurement->network_quality(), c.quality);
    Take(*rig.measurement);
    rig.measurement->Sample();
    rig.measurement->Sample();
    EXPECT_TRUE(Take(*rig.measurement).empty());
    rig.measurement->Sample();
    std::vector<std::string> items = Take(*rig.measurement);
    EXPECT_EQ(items, c.alarm.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{c.alarm});
  }
}

// The window is created by the first Sample with 20 slots. Shrinking alarm_window to 3 afterwards
// does not touch it: after 31 samples it still has 20 slots and holds 20.
TEST(NetworkAlarmTest, WindowKeepsTheCapacityItWasMadeWith) {
  MeasurementRig rig;
  rig.measurement->AddChannel("a", false);
  rig.measurement->Sample();
  rig.Edit([](vela::media::MvxConfig& c) { c.network_quality_monitor_config_.alarm_window = 3; });
  for (int i = 0; i < 30; ++i) rig.measurement->Sample();
  EXPECT_EQ(rig.measurement->window(NetworkMeasurement::Window::kMedia)->capacity(), 20u);
  EXPECT_EQ(rig.measurement->window(NetworkMeasurement::Window::kMedia)->size(), 20u);
  // The path mode was never switched on, so no sample created this window and the lookup returns
  // null; readers have to check for that.
  EXPECT_EQ(rig.measurement->window(NetworkMeasurement::Window::kLocal), nullptr);
}

TEST(NetworkAlarmTest, CallmeStateFlipsOncePerChange) {
  MeasurementRig rig;
  Configure(rig, [](NetworkMonitorConfig& c, NetworkMonitorTrialConfig& t) {
    t.enable_callme_network_event = true;
    // A window of 20 samples can sum to 20 at most, so a threshold of 100 is out of reach.
    c.alarm_threshold = 100;  // keeps the alarms out of the way
  });
  rig.measurement->AddChannel("a", false);
  std::vector<std::pair<int, int32_t>> events;  // (tick, code)
  auto tick = [&](int n) {
    rig.measurement->Sample();
    for (const StatsItem& item : rig.measurement->emitted) {
      events.emplace_back(n, item.code);
      EXPECT_EQ(item.type, 2);
      EXPECT_EQ(item.extra, "");
      EXPECT_EQ(item.name, item.code == 22025 ? "callme_poor_network" : "callme_good_network");
    }
    rig.measurement->emitted.clear();
  };
  tick(1);  // the first evaluation always reports
  rig.Channel("a")->writable = false;
  for (int n = 2; n <= 17; ++n) tick(n);
  rig.Channel("a")->writable = true;
  for (int n = 18; n <= 40; ++n) tick(n);
  // Ticks 2..17 are poor: the fifteenth poor sample is tick 16. The window of
  // twenty holds all sixteen until tick 2 leaves it at tick 22 (sum 15); tick
  // 23 brings the sum below 15.
  EXPECT_EQ(events, (std::vector<std::pair<int, int32_t>>{{1, 22026}, {16, 22025}, {23, 22026}}));
  EXPECT_EQ(rig.measurement->callme_state(), 0);
}

TEST(UplinkTcpTest, PauseAndResumeNeedTheirStateToLast) {
  struct Step {
    int64_t advance_ms;
    const char* extra;
    int32_t code;  // raised by this event, 0 for none
  };
  struct Case {
    const char* name;
    ConfigEdit config;
    std::vector<Step> steps;
  };
  // The spare is the reported bitrate minus 25000 at loss 0 and minus 30000 at loss 20: 229999
  // leaves 199999, 230000 leaves 200000 and 600000 leaves 575000.
  const char* kLow = R"({"reported_bitrate":229999,"lossrate":20})";  // spare 199999
  const char* kEdge = R"({"reported_bitrate":230000,"lossrate":20})";  // spare 200000
  const char* kHigh = R"({"reported_bitrate":600000,"lossrate":0})";   // spare 575000
  // By the same sum the spare is 375000, neither low enough to pause nor high enough to resume, so
  // it serves to interrupt a run of low events.
  const char* kMid = R"({"reported_bitrate":400000,"lossrate":0})";
  // The waits are strict: 10000 ms low is not enough, 10001 is. In the restart case the low run
  // begins again at 6000 ms, so 15000 is too early and 16001 raises the pause. In the resume case
  // the high run begins at 10002 ms; 40002 is exactly 30 s, and 40003 raises 22018. Mistyped or
  // incomplete events leave a run untouched, so 5000 + 5001 still adds up.
  const Case cases[] = {
      {"pause after more than 10 s low",
       nullptr,
       {{0, kLow, 0}, {10000, kLow, 0}, {1, kLow, 22017}, {20000, kLow, 0}}},
      {"a spare of exactly the limit does not count",
       nullptr,
       {{0, kEdge, 0}, {20000, kEdge, 0}, {1, kLow, 0}, {10001, kLow, 22017}}},
      {"an event in between restarts the timer",
       nullptr,
       {{0, kLow, 0}, {5000, kMid, 0}, {1000, kLow, 0}, {9000, kLow, 0}, {1001, kLow, 22017}}},
      {"resume after more than 30 s high",
       nullptr,
       {{0, kLow, 0},
        {10001, kLow, 22017},
        {1, kHigh, 0},
        {30000, kHigh, 0},
        {1, kHigh, 22018},
        {1, kLow, 0}}},
      {"missing members skip the step and keep the timers",
       nullptr,
       {{0, kLow, 0}, {5000, R"({"reported_bitrate":1})", 0}, {5001, kLow, 22017}}},
      {"mistyped members drop the event",
       nullptr,
       {{0, kLow, 0}, {5000, R"({"reported_bitrate":-1,"lossrate":20})", 0},
        {5001, kLow, 22017}}},
      {"a huge loss rate leaves no spare bitrate",
       nullptr,
       {{0, R"({"reported_bitrate":4294967295,"lossrate":4294967295})", 0},
        {10001, R"({"reported_bitrate":4294967295,"lossrate":4294967295})", 22017}}},
      {"switched off",
       [](NetworkMonitorConfig& c, NetworkMonitorTrialConfig&) {
         c.enable_notify_request_to_pause_uplink_tcp = false;
       },
       {{0, kLow, 0}, {10001, kLow, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementRig rig;
    Configure(rig, c.config);
    int n = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(++n);
      // The TCP request timers are driven through the NTP clock, unlike the 22022 interval, which
      // follows now_ms.
      rig.AdvanceNtpMs(step.advance_ms);
      rig.Event(20001, step.extra);
      std::vector<std::string> items = Take(*rig.measurement);
      if (step.code == 0) {
        EXPECT_TRUE(items.empty());
      } else {
        const char* name = step.code == 22017 ? "request to pause uplink tcp"
                                              : "request to resume uplink tcp";
        EXPECT_EQ(items, std::vector<std::string>{std::to_string(step.code) + "/1/" + name + "/"});
      }
    }
  }
}

}  // namespace
}  // namespace zuv::base::test
