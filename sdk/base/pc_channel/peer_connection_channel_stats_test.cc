// A channel's statistics on a direct call over 127.0.0.1: the connection's
// "peerconnection" source records the call's signalling and ICE states and
// the DTLS outcome in order, and the congestion controller of a connection
// bound to a registry reports "bwe" (the release's estimator with its delay-
// and loss-based estimates) under the bound id.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/peer_connection_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::OnSdk;
using pc_test::TestChannel;
using vela::media::StatsEvent;
using vela::media::StatsEventList;
using vela::media::WebrtcStatistics;

class ChannelStatsQuietConsole : public ::testing::Environment {
 public:
  void SetUp() override { vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning); }
};
const auto* const kChannelStatsQuietConsole = ::testing::AddGlobalTestEnvironment(new ChannelStatsQuietConsole);

std::vector<StatsEvent> Collect(WebrtcStatistics& registry, const char* module, const std::string& id) {
  StatsEventList out;
  registry.CollectStats(&out, module, id);
  std::vector<StatsEvent> events;
  while (!out.empty()) events.push_back(out.PopFront());
  return events;
}

// The call's state events in time order. Events of the same millisecond
// leave a collection in no set order (checking and connected are often that
// close on loopback): those keep the order the call makes them in.
std::vector<StatsEvent> InCallOrder(std::vector<StatsEvent> events) {
  static const std::vector<std::string> kOrder = {"stable", "have_local_offer", "conn_new", "conn_checking",
                                                  "conn_connected", "conn_completed"};
  auto rank = [](const StatsEvent& e) {
    const auto it = std::find(kOrder.begin(), kOrder.end(), e.event);
    return it - kOrder.begin();
  };
  std::stable_sort(events.begin(), events.end(), [&](const StatsEvent& a, const StatsEvent& b) {
    return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : rank(a) < rank(b);
  });
  return events;
}

class ChannelStatsTest : public pc_test::FactoryPairTest<440, 660> {};

// Both ends: a normal call, and one whose answer's fingerprints were altered
// (the caller's handshake fails on verification).
struct StateCase {
  const char* name;
  bool alter_fingerprint;
};
class PeerConnectionStatesTest : public ChannelStatsTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(PeerConnectionStatesTest, TheSourceRecordsTheCallersStatesInOrder) {
  const StateCase& c = GetParam();
  auto registry = std::make_shared<WebrtcStatistics>();
  auto source = std::make_shared<vela::media::PeerConnectionStatsSource>(registry.get());
  source->RegisterStatsSource("caller");
  CallOptions options;
  options.video = false;
  options.before_offer = [&](TestChannel& caller) { caller.AttachPeerConnectionStats(source); };
  if (c.alter_fingerprint) {
    options.edit_answer = [](std::string& sdp) {
      for (size_t at = sdp.find("a=fingerprint:"); at != std::string::npos;
           at = sdp.find("a=fingerprint:", at + 1)) {
        const size_t value = sdp.find(' ', at) + 1;
        sdp[value] = sdp[value] == 'A' ? 'B' : 'A';
      }
    };
  }
  auto call = std::make_unique<ChannelCall>(caller_factory_, callee_factory_, std::move(options));
  ASSERT_TRUE(call->Start()) << call->error();
  const char* const outcome = c.alter_fingerprint ? "dtls:error" : "dtls:success";
  ASSERT_TRUE(call->caller->WaitForEvent(outcome, 15000)) << call->error();
  if (!c.alter_fingerprint) {
    ASSERT_TRUE(call->WaitConnected(15000)) << call->error();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<std::string> states;
  std::vector<std::string> dtls;
  int64_t second_stable_ms = -1, connected_ms = -1, time_cost = -1;
  int stables = 0, time_costs = 0;
  for (const StatsEvent& e : InCallOrder(Collect(*registry, "peerconnection", "caller"))) {
    EXPECT_EQ(e.module, "peerconnection");
    if (e.event.rfind("dtls_", 0) == 0) {
      dtls.push_back(e.event);
      continue;
    }
    states.push_back(e.event);
    if (e.event == "stable" && ++stables == 2) second_stable_ms = e.time_ms;
    if (e.attributes.isMember("attr_time_cost")) {
      ++time_costs;
      time_cost = e.attributes["attr_time_cost"].asInt64();
      connected_ms = e.time_ms;
      EXPECT_EQ(e.event, "conn_connected");
    }
  }
  if (c.alter_fingerprint) {
    // The descriptions applied; the transport never carries media.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 3),
              (std::vector<std::string>{"stable", "have_local_offer", "stable"}));
    EXPECT_EQ(dtls, (std::vector<std::string>{"dtls_error"}));
  } else {
    ASSERT_GE(states.size(), 5u) << ::testing::PrintToString(states);
    EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 5),
              (std::vector<std::string>{"stable", "have_local_offer", "stable", "conn_checking", "conn_connected"}))
        << ::testing::PrintToString(states);
    // After connected only the controlling side's "completed" may follow.
    for (size_t i = 5; i < states.size(); ++i) EXPECT_EQ(states[i], "conn_completed");
    EXPECT_EQ(dtls, (std::vector<std::string>{"dtls_success"}));
    EXPECT_EQ(time_costs, 1);
    EXPECT_EQ(time_cost, connected_ms - second_stable_ms) << "measured from the second stable";
    EXPECT_GE(time_cost, 0);
  }
  call->Stop();
  source->DeregisterStatsSource();
}

INSTANTIATE_TEST_SUITE_P(Calls, PeerConnectionStatesTest,
                         ::testing::Values(StateCase{"connected", false}, StateCase{"fingerprint_mismatch", true}),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// The caller's connection bound to a registry: its congestion controller's
// "bwe" source appears once the transport is up, under the bound id, with
// the release estimator's target, its delay- and loss-based estimates and
// transport feedback; it goes with the connection.
TEST_F(ChannelStatsTest, ABoundConnectionsControllerReportsBwe) {
  auto registry = std::make_shared<WebrtcStatistics>();
  CallOptions options;
  options.before_offer = [&](TestChannel& caller) {
    ASSERT_TRUE(caller.connection_statistics());
    caller.connection_statistics()->Bind(registry, "call-1");
  };
  auto call = std::make_unique<ChannelCall>(caller_factory_, callee_factory_, std::move(options));
  ASSERT_TRUE(call->Start()) << call->error();
  ASSERT_TRUE(call->WaitConnected(15000)) << call->error();
  // The transport controller makes the controller once it hears the
  // transport is writable, on its own queue: just after "connected".
  ASSERT_TRUE(pc_test::WaitFor([&] { return registry->SourceCount("bwe") == 1; }, 5000));
  (void)Collect(*registry, "bwe", "call-1");  // the period from registration to now
  for (int tick = 0; tick < 3; ++tick) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    registry->TickSources("bwe", "call-1");
  }
  const std::vector<StatsEvent> events = Collect(*registry, "bwe", "call-1");
  const StatsEvent* stats = nullptr;
  for (const StatsEvent& e : events) {
    if (e.event == "stats") stats = &e;
  }
  ASSERT_TRUE(stats);
  const Json::Value& a = stats->attributes;
  EXPECT_GT(a["attr_feedback_packets"].asInt(), 10) << "transport feedback over three seconds";
  EXPECT_GT(a["attr_reported_bitrate"].asInt(), 30000);
  EXPECT_GT(a["attr_delay_base_bitrate"].asInt(), 0);
  EXPECT_GT(a["attr_loss_base_bitrate"].asInt(), 0);
  EXPECT_GT(a["attr_ack_bitrate"].asInt(), 0);
  EXPECT_GE(a["attr_rtt"].asInt(), 0);
  EXPECT_GE(a["attr_duration_ms"].asInt(), 2900);
  EXPECT_EQ(a["attr_bitrate_details"].asString().front(), '[') << "three ticks of history";
  call->Stop();
  EXPECT_EQ(registry->SourceCount("bwe"), 0u) << "deregistered with the connection";
}

}  // namespace
}  // namespace zuv::base
