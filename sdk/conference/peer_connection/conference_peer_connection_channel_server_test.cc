// The conference channel against the loopback media server: a publishing
// and a subscribing channel in one process, logged in to the conference
// fixture with the socket.io signalling channel; the per-session "progress"
// notifications reach the channels as the conference client routes them.
// Publication, subscription, decoded counters, recorded steps, the media
// server's misbehaviours each ending in one outcome, a connection the server
// drops, and the ICE restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conference/peer_connection/conference_peer_connection_channel_control_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_server_test_util.h"

namespace zuv::conference::pc_test {
namespace {

TEST_F(ServerChannelTest, PublishSubscribeAndDecodeCounters) {
  Participant* alice = Join("alice");
  Participant* bob = Join("bob");
  auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  Outcome published;
  auto start = std::chrono::steady_clock::now();
  auto publisher = Publish(alice, "alice-cam", published);
  ASSERT_TRUE(published.Wait(kReadyMs));
  RecordProperty("publish_to_success_ms", static_cast<int>(since(start)));
  auto pub = published.Only(300, kReadyMs);
  ASSERT_TRUE(pub.success) << pub.code << " " << pub.message;
  const std::string session = pub.session_id;
  EXPECT_EQ(OnSdk([&] { return publisher->GetSessionId(); }), session);
  EXPECT_EQ(Steps("alice-cam"), (std::vector<std::string>{"send_offer", "recv_answer", "ready"}));

  auto remote = std::make_shared<TestRemoteStream>(session);
  Outcome subscribed;
  start = std::chrono::steady_clock::now();
  auto subscriber = Subscribe(bob, remote, subscribed);
  CounterWatch* watch = Watch(remote);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(WaitFor([&] { return watch->figures().readable > 0; }, kReadyMs));
  RecordProperty("subscribe_to_first_frame_ms", static_cast<int>(since(start)));
  auto sub = subscribed.Only(300, kReadyMs);
  ASSERT_TRUE(sub.success) << sub.code << " " << sub.message;
  EXPECT_NE(sub.session_id, "");
  EXPECT_EQ(Steps(session), (std::vector<std::string>{"send_offer", "recv_answer", "ready"}));
  EXPECT_EQ(remote->attached(), 1);
  EXPECT_TRUE(CountersRise(*watch, 20)) << watch->figures().readable;
  EXPECT_TRUE(OnSdk([&] { return publisher->IsConnected() && subscriber->IsConnected(); }));

  // Withdrawn: the server acknowledges both.
  Outcome unsubscribed, unpublished;
  const std::string sub_session = sub.session_id;
  OnSdk([&] { subscriber->Unsubscribe(sub_session, unsubscribed.success(), unsubscribed.failure()); });
  OnSdk([&] { publisher->Unpublish(session, unpublished.success(), unpublished.failure()); });
  EXPECT_TRUE(unsubscribed.Only(100, 5000).success);
  EXPECT_TRUE(unpublished.Only(100, 5000).success);
}

// One row per misbehaviour of the media server: exactly one outcome, with
// the code the channel gives it.
TEST_F(ServerChannelTest, MisbehavingServerEndsEachRequestOnce) {
  Participant* alice = Join("alice");
  ASSERT_TRUE(fixture_->AddSyntheticStream(kRoom, "synthetic-k"));
  struct Row {
    const char* name;
    const char* on;
    const char* knob;
    bool success;
    int32_t code;
    const char* message;  // nullptr: not checked
  };
  const Row rows[] = {
      {"refused", "publish", R"({"refuse":"No room for it"})", false, 3004, "No room for it"},
      {"refused subscription", "subscribe", R"({"refuse":"No such stream"})", false, 3004, "No such stream"},
      {"no answer", "publish", R"({"drop_answer":true})", false, 5005, "not receive answer"},
      {"no ready", "publish", R"({"drop_ready":true})", false, 5006, "Not receive ready."},
      {"no ready for a subscription", "subscribe", R"({"drop_ready":true})", false, 5006, "Not receive ready."},
      {"answer of another type", "publish", R"({"answer_type":"offer"})", false, 5005, "not receive answer"},
      {"answer without sdp", "publish", R"({"omit_sdp":true})", false, 5005, "not receive answer"},
      {"unparsable answer", "publish", R"({"bad_sdp":true})", false, 3001, "Fail to set remote description."},
      {"error before connected", "publish", R"({"error":"before_connected"})", false, 3001, nullptr},
      // The error follows "ready" by 300 ms: the server's side being up does
      // not tell that the channel has heard of its own connection yet.
      {"error after connected", "publish", R"({"error":"after_connected","delay_ready_ms":300})", true, 0, nullptr},
      {"ready before the answer", "publish", R"({"ready_before_answer":true})", true, 0, nullptr},
      {"ready before the subscription's media", "subscribe", R"({"ready_before_answer":true})", true, 0, nullptr},
      {"late ack", "publish", R"({"delay_ack_ms":500})", true, 0, nullptr},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fixture_->MediaKnob(row.on, row.knob));
    // The watchdog a row waits for is short, the other long.
    timing_ = {row.code == 5005 ? 800 : 5000, row.code == 5006 ? 800 : 5000};
    Outcome outcome;
    std::shared_ptr<ConferencePeerConnectionChannel> channel;
    std::shared_ptr<TestRemoteStream> remote;
    if (std::string(row.on) == "publish") {
      channel = Publish(alice, "k-" + std::to_string(++serial), outcome);
    } else {
      remote = std::make_shared<TestRemoteStream>("synthetic-k");
      channel = Subscribe(alice, remote, outcome);
    }
    ASSERT_TRUE(channel);
    auto only = outcome.Only(1000, kReadyMs);
    EXPECT_EQ(only.success, row.success) << only.code << " " << only.message;
    if (row.code == 3001 && !row.message) {
      // The server's "error" follows its answer at once; a client whose ICE
      // is up first ignores it (a connected session's error is no failure of
      // the request), and then its ready watchdog ends the request.
      EXPECT_TRUE(only.message == "MCU internal error during connection establishment." ||
                  only.message == "Not receive ready.")
          << only.message;
    } else if (!row.success) {
      EXPECT_EQ(only.code, row.code);
    }
    if (row.message) {
      EXPECT_EQ(only.message, row.message);
    }
    EXPECT_TRUE(only.on_sdk_thread);
    if (std::string(row.knob).find("after_connected") != std::string::npos) {
      // The error reached the channel while connected: nothing happens, the
      // connection stays.
      EXPECT_TRUE(WaitFor([&] {
        auto statuses = alice->router->statuses(only.session_id);
        return std::find(statuses.begin(), statuses.end(), "error") != statuses.end();
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(OnSdk([&] { return channel->IsConnected(); }));
      EXPECT_EQ(outcome.size(), 1u);
    }
    if (remote && row.success) {
      CounterWatch* watch = Watch(remote);
      ASSERT_TRUE(watch);
      EXPECT_TRUE(CountersRise(*watch, 5));
    }
    Drop(channel);
  }
}

// The server drops a connected session's peer connection: the channel's ICE
// fails and it records the failure of a connection that was up, once, with
// the session in its log line; the other session is not affected.
TEST_F(ServerChannelTest, ServerClosingTheConnectionIsRecordedAsFailedAfterConnected) {
  Exchange x;
  std::string why;
  ASSERT_TRUE(Establish(Join("alice"), Join("bob"), 5, x, &why)) << why;
  const auto& publisher = x.publisher;
  const auto& subscriber = x.subscriber;
  const std::string publication = x.pub.session_id;
  const std::string subscription = x.sub.session_id;
  ASSERT_TRUE(OnSdk([&] { return publisher->IsConnected() && subscriber->IsConnected(); }));

  auto failures = [&](const std::string& stream_id) {
    return OnSdk([&] {
      std::vector<vela::media::StatsEvent> out;
      auto channel = statistics_->FindChannel(stream_id);
      if (!channel) return out;
      for (const vela::media::StatsEvent& event : channel->events.heap()) {
        if (event.event == "media_connection_failed") out.push_back(event);
      }
      return out;
    });
  };
  LogCapture log;
  ASSERT_TRUE(fixture_->MediaCall(R"({"op":"drop-connection","session":")" + subscription + R"("})"));
  // A second drop of the same connection is refused.
  EXPECT_FALSE(fixture_->MediaCall(R"({"op":"drop-connection","session":")" + subscription + R"("})"));
  // ICE gives up once its checks stay unanswered (the engine's own timeouts).
  ASSERT_TRUE(WaitFor([&] { return !failures(publication).empty(); }, 40000));
  EXPECT_FALSE(OnSdk([&] { return subscriber->IsConnected(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<vela::media::StatsEvent> failed = failures(publication);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].module, "subscribe");
  EXPECT_EQ(failed[0].attributes["attr_connected"].asString(), "true");
  const std::vector<std::string> lines = log.Lines("Stream connection closed unexpectedly. ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Stream connection closed unexpectedly. session=" + subscription), std::string::npos)
      << lines[0];
  // The publication's connection is another one: still up, nothing recorded.
  EXPECT_TRUE(failures("alice-cam").empty());
  EXPECT_TRUE(OnSdk([&] { return publisher->IsConnected(); }));
  EXPECT_EQ(x.published.size(), 1u);
  EXPECT_EQ(x.subscribed.size(), 1u);
}

TEST_F(ServerChannelTest, ReofferRestartsIceAndCountersResume) {
  Exchange x;
  std::string why;
  ASSERT_TRUE(Establish(Join("alice"), Join("bob"), 10, x, &why)) << why;
  auto& publisher = x.publisher;
  auto& subscriber = x.subscriber;
  CounterWatch* watch = x.watch;

  auto ufrag = [](const std::shared_ptr<ConferencePeerConnectionChannel>& channel) {
    std::string sdp;
    OnSdk([&] { channel->GetLocalDescriptionString(sdp); });
    const size_t at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : sdp.substr(at + 12, sdp.find_first_of("\r\n", at) - at - 12);
  };
  for (auto* channel : {&publisher, &subscriber}) {
    const std::string before = ufrag(*channel);
    ASSERT_NE(before, "");
    OnSdk([&] { (*channel)->Reoffer(); });
    ASSERT_TRUE(WaitFor([&] { return ufrag(*channel) != before; }, 5000));
    watch->RestartGapMeasurement();
    // Counters go on, in order, with no stall of a second.
    EXPECT_TRUE(CountersRise(*watch, 15));
    EXPECT_LT(watch->figures().max_gap_ms, 1000);
  }
  EXPECT_EQ(x.published.size(), 1u);
  EXPECT_EQ(x.subscribed.size(), 1u);
}

}  // namespace
}  // namespace zuv::conference::pc_test
