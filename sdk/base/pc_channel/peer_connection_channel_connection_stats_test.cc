// The selected candidate pair in statistics: the forwarder turns each switch
// into a "select" event of the channel's "connection" source, chaining the
// previous pair as old_connection; on real calls the first selection has no
// previous pair, a closed channel reports nothing more, and a relay-only
// call (coturn on 127.0.0.1) names the relay candidate, and after an ICE
// restart the selection is under the new ufrag.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/stats/connection_stats_source.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "p2p/base/connection.h"
#include "pc/session_description.h"
#include "sdk/base/pc_channel/peer_connection_channel_observers.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "testing/turn/turn_server.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::OnSdk;
using pc_test::TestChannel;
using pc_test::WaitFor;
using vela::media::ConnectionStatsSource;
using vela::media::StatsEvent;
using vela::media::WebrtcStatistics;

constexpr char kUfrag[] = "ufrag";

cricket::CandidatePairChangeEvent PairEvent(const std::string& local_type, int local_port,
                                            const std::string& remote_type, int remote_port,
                                            const std::string& reason) {
  cricket::CandidatePairChangeEvent event;
  event.selected_candidate_pair.local.set_type(local_type);
  event.selected_candidate_pair.local.set_address(rtc::SocketAddress("127.0.0.1", local_port));
  event.selected_candidate_pair.remote.set_type(remote_type);
  event.selected_candidate_pair.remote.set_address(rtc::SocketAddress("127.0.0.1", remote_port));
  event.reason = reason;
  event.last_data_received_ms = 0;
  event.estimated_disconnected_time_ms = 0;
  return event;
}

std::vector<StatsEvent> Selections(WebrtcStatistics& registry) {
  std::vector<StatsEvent> selections;
  for (StatsEvent& e : vela::media::CollectEvents(registry, "connection", kUfrag)) {
    if (e.event == "select") selections.push_back(std::move(e));
  }
  return selections;
}

TEST(ForwarderConnectionStatsTest, EachSwitchIsASelectChainedToThePreviousPair) {
  WebrtcStatistics registry;
  auto source = std::make_shared<ConnectionStatsSource>(&registry);
  source->RegisterStatsSource(kUfrag);
  PeerConnectionForwarder forwarder;
  // Before a source is set a switch is only remembered.
  forwarder.OnIceSelectedCandidatePairChanged(PairEvent("local", 4000, "local", 4001, "early"));
  forwarder.SetConnectionStatsSource(source);
  forwarder.OnIceSelectedCandidatePairChanged(PairEvent("local", 5000, "prflx", 6000, "nomination"));
  forwarder.OnIceSelectedCandidatePairChanged(PairEvent("relay", 7000, "local", 6000, "better rtt"));

  const std::vector<StatsEvent> selections = Selections(registry);
  ASSERT_EQ(selections.size(), 2u);
  struct Expected {
    const char *old_connection, *connection, *local, *remote, *reason;
  } expected[] = {
      {"local 127.0.0.1:4000->local 127.0.0.1:4001", "local 127.0.0.1:5000->prflx 127.0.0.1:6000",
       "127.0.0.1:5000", "127.0.0.1:6000", "nomination"},
      {"local 127.0.0.1:5000->prflx 127.0.0.1:6000", "relay 127.0.0.1:7000->local 127.0.0.1:6000",
       "127.0.0.1:7000", "127.0.0.1:6000", "better rtt"},
  };
  for (size_t i = 0; i < selections.size(); ++i) {
    SCOPED_TRACE(i);
    Json::Value& a = const_cast<Json::Value&>(selections[i].attributes);
    EXPECT_EQ(selections[i].module, "connection");
    EXPECT_EQ(a["attr_old_connection"].asString(), expected[i].old_connection);
    EXPECT_EQ(a["attr_connection"].asString(), expected[i].connection);
    EXPECT_EQ(a["attr_local_address"].asString(), expected[i].local);
    EXPECT_EQ(a["attr_remote_address"].asString(), expected[i].remote);
    EXPECT_EQ(a["attr_reason"].asString(), expected[i].reason);
  }

  // The source is held weakly: once it is gone a switch reaches nothing.
  source->DeregisterStatsSource();
  std::weak_ptr<ConnectionStatsSource> weak = source;
  source.reset();
  EXPECT_TRUE(weak.expired());
  forwarder.OnIceSelectedCandidatePairChanged(PairEvent("local", 8000, "local", 8001, "late"));
}

class ChannelConnectionStatsTest : public pc_test::FactoryPairTest<> {
 protected:
  // The caller's channel gets the source before its offer, as a channel's
  // statistics feed hands it over once the description names the ufrag.
  std::unique_ptr<ChannelCall> Connect(CallOptions options) {
    source_ = std::make_shared<ConnectionStatsSource>(&registry_);
    source_->RegisterStatsSource(kUfrag);
    auto user_before = std::move(options.before_offer);
    options.before_offer = [this, user_before](TestChannel& caller) {
      caller.AttachConnectionStats(source_);
      if (user_before) user_before(caller);
    };
    auto call = std::make_unique<ChannelCall>(caller_factory_, callee_factory_, std::move(options));
    EXPECT_TRUE(call->Start()) << call->error();
    EXPECT_TRUE(call->WaitConnected(20000)) << call->error();
    return call;
  }
  void TearDown() override {
    if (source_) source_->DeregisterStatsSource();
  }

  WebrtcStatistics registry_;
  std::shared_ptr<ConnectionStatsSource> source_;
};

TEST_F(ChannelConnectionStatsTest, TheFirstSelectionHasNoPreviousPairAndAClosedChannelReportsNoMore) {
  auto call = Connect(CallOptions{});
  std::vector<StatsEvent> selections;
  ASSERT_TRUE(WaitFor([&] {
    for (StatsEvent& e : Selections(registry_)) selections.push_back(std::move(e));
    return !selections.empty();
  }));
  Json::Value& first = selections[0].attributes;
  EXPECT_EQ(first["attr_old_connection"].asString(), "");
  EXPECT_FALSE(first["attr_reason"].asString().empty());
  const std::string local = first["attr_local_address"].asString();
  const std::string remote = first["attr_remote_address"].asString();
  EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
  // A peer-reflexive remote candidate comes with its address redacted.
  EXPECT_TRUE(remote.rfind("127.0.0.1:", 0) == 0 || remote.rfind("redacted-ip.invalid:", 0) == 0) << remote;
  const std::string connection = first["attr_connection"].asString();
  EXPECT_NE(connection.find(" " + local + "->"), std::string::npos) << connection;
  EXPECT_EQ(connection.size() - remote.size(), connection.rfind(remote)) << connection;
  // A quiet loopback call stays on its pair.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (StatsEvent& e : Selections(registry_)) selections.push_back(std::move(e));
  EXPECT_EQ(selections.size(), 1u);

  OnSdk([&] { call->caller->ClosePeerConnection(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Selections(registry_).empty()) << "nothing after the channel closed";
}

// The local ICE ufrag of the side's current local description.
std::string LocalUfrag(TestChannel& side) {
  const webrtc::SessionDescriptionInterface* local = side.peer_connection()->local_description();
  if (!local || !local->description() || local->description()->transport_infos().empty()) return "";
  return local->description()->transport_infos()[0].description.ice_ufrag;
}

// Through a channel's statistics feed, as the conference channels wire it:
// the feed's "connection" source under the local ufrag takes the
// selections; after an ICE restart the next one is under the new ufrag,
// with the pair before the restart as its old connection.
TEST_F(ChannelConnectionStatsTest, AfterAnIceRestartTheSelectionIsUnderTheNewUfrag) {
  auto call = std::make_unique<ChannelCall>(caller_factory_, callee_factory_, CallOptions{});
  ASSERT_TRUE(call->Start()) << call->error();
  ASSERT_TRUE(call->WaitConnected(20000)) << call->error();
  auto registry = std::make_shared<WebrtcStatistics>();
  std::shared_ptr<vela::media::PeerConnectionStatsFeed> feed;
  const webrtc::PeerConnectionInterface* feed_pc = nullptr;
  auto ensure = [&](const std::string& ufrag) {
    vela::media::PeerConnectionStatsFeed::Options options;
    options.session_id = "restart-session";
    options.ice_ufrag = ufrag;
    vela::media::PeerConnectionStatsFeed::Ensure(
        registry, call->caller->peer_connection().get(), options,
        [](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>) {}, &feed, &feed_pc);
  };
  std::string first_ufrag, second_ufrag;
  OnSdk([&] {
    first_ufrag = LocalUfrag(*call->caller);
    ensure(first_ufrag);
    call->caller->AttachConnectionStats(feed->connection_source());
  });
  ASSERT_FALSE(first_ufrag.empty());

  OnSdk([&] {
    call->caller->peer_connection()->RestartIce();
    call->caller->CreateOffer(call->caller->MakeCreateSdpObserver(call->caller));
  });
  ASSERT_TRUE(WaitFor([&] {
    std::string ufrag;
    OnSdk([&] { ufrag = LocalUfrag(*call->caller); });
    if (ufrag.empty() || ufrag == first_ufrag) return false;
    second_ufrag = ufrag;
    return true;
  }));
  // The channel's description handling names the new ufrag to the feed.
  OnSdk([&] { ensure(second_ufrag); });
  std::vector<StatsEvent> selections;
  ASSERT_TRUE(WaitFor([&] {
    for (StatsEvent& e : vela::media::CollectEvents(*registry, "connection", second_ufrag)) {
      if (e.event == "select") selections.push_back(std::move(e));
    }
    return !selections.empty();
  }, 15000));
  EXPECT_FALSE(selections[0].attributes["attr_old_connection"].asString().empty())
      << "the pair before the restart";
  EXPECT_TRUE(vela::media::CollectEvents(*registry, "connection", first_ufrag).empty());
  EXPECT_EQ(registry->SourceCount("connection"), 1u);
  OnSdk([&] { feed.reset(); });
  call->Stop();
}

TEST_F(ChannelConnectionStatsTest, ARelayOnlyCallNamesTheRelayCandidate) {
  std::string why;
  auto turn = vela::testing::TurnServer::Start({}, &why);
  ASSERT_TRUE(turn) << "coturn did not start: " << why;
  webrtc::PeerConnectionInterface::IceServer server;
  server.urls = {turn->url("udp")};
  server.username = turn->username();
  server.password = turn->password();
  CallOptions options;
  options.caller_configuration.servers = {server};
  options.callee_configuration.servers = {server};
  options.caller_configuration.type = webrtc::PeerConnectionInterface::kRelay;
  auto call = Connect(std::move(options));
  std::vector<StatsEvent> selections;
  ASSERT_TRUE(WaitFor([&] {
    for (StatsEvent& e : Selections(registry_)) selections.push_back(std::move(e));
    return !selections.empty();
  }));
  for (StatsEvent& e : selections) {
    const std::string connection = e.attributes["attr_connection"].asString();
    EXPECT_EQ(connection.rfind("relay ", 0), 0u) << connection;
    EXPECT_EQ(connection.find("relay " + e.attributes["attr_local_address"].asString() + "->"), 0u) << connection;
  }
  EXPECT_EQ(selections[0].attributes["attr_old_connection"].asString(), "");
  EXPECT_NE(ChannelCall::SelectedPairTypes(*call->caller).find("relay"), std::string::npos);
  call->Stop();
}

}  // namespace
}  // namespace zuv::base
