// The link's WebSocket fallback: two engines in peer processes of their own
// join one channel over the conference-over-link stage
// (testing/e2e/engine_messaging_stage.h) whose link server listens for QUIC
// and WSS. QUIC reaches it through a UDP relay bound to the WSS listener's
// port number, so the one host the join answer names serves both. Mid-call
// the relay drops every datagram: the engines' link must carry on over
// WebSocket, the messaging session stays joined (or is rejoined by the
// engine itself) and messages flow both ways again, whole and in order.
#include <gtest/gtest.h>

#include <stdint.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/engine_messaging_stage.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::messaging_e2e {
namespace {

constexpr char kSession[] = "fallback";
constexpr int kMessages = 30;
constexpr int kPerSecond = 30;
// How long the engines may take to notice the dead QUIC path and carry on
// over WebSocket (the link's idle and heartbeat time-outs lie within it).
constexpr int kFallbackMs = 90000;

// The sequence numbers of the stamped payloads `from` sent `to`, in the
// order `to` heard them; unstamped payloads (the probes) are left out.
std::vector<int64_t> StampedSequence(MessagingPeer& to, const std::string& from) {
  std::vector<int64_t> out;
  for (const std::string& line : to.events.Texts("rtm-msg:" + std::string(kSession) + ":" + from + ":0:")) {
    const int64_t seq = StampSeq(BytesOf(line.substr(line.rfind(':') + 1)));
    if (seq >= 0) out.push_back(seq);
  }
  return out;
}

// Each peer streams a numbered run to the other at once; expects both
// runs are accepted whole and arrive whole, once each and in order, after
// `runs_before` earlier runs.
void ExchangeRuns(MessagingPeer& a, MessagingPeer& b, int runs_before) {
  std::string results[2];
  std::thread ab([&] {
    results[0] = a.Call("rtm-stream " + std::string(kSession) + " " + b.user + " " + std::to_string(kMessages) + " " +
                            std::to_string(kPerSecond) + " 64",
                        60000);
  });
  results[1] = b.Call("rtm-stream " + std::string(kSession) + " " + a.user + " " + std::to_string(kMessages) + " " +
                          std::to_string(kPerSecond) + " 64",
                      60000);
  ab.join();
  std::vector<int64_t> expected;
  for (int run = 0; run <= runs_before; ++run)
    for (int64_t n = 0; n < kMessages; ++n) expected.push_back(n);
  const std::pair<MessagingPeer*, MessagingPeer*> ways[] = {{&a, &b}, {&b, &a}};
  for (int i = 0; i < 2; ++i) {
    MessagingPeer& from = *ways[i].first;
    MessagingPeer& to = *ways[i].second;
    SCOPED_TRACE(from.user + " to " + to.user);
    EXPECT_EQ(results[i], std::to_string(kMessages) + " 0 0");
    for (int waited = 0; waited < 30000 && StampedSequence(to, from.user).size() < expected.size(); waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Late duplicates would come after the last one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(StampedSequence(to, from.user), expected);
  }
}

// `from` sends `to` an unstamped probe a second until `to` hears one; true
// when it did within `timeout_ms`.
bool ProbeUntilHeard(MessagingPeer& from, MessagingPeer& to, int timeout_ms) {
  const std::string prefix = "rtm-msg:" + std::string(kSession) + ":" + from.user + ":0:" + HexOf("probe");
  const int before = to.events.Count(prefix);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    from.Call("rtm-send " + std::string(kSession) + " " + to.user + " " + HexOf("probe"));
    if (to.events.WaitFor(prefix, 1000, before + 1) >= 0) return true;
  }
  return false;
}

TEST(LinkFallbackE2eTest, MessagingCarriesOnOverWebSocketOnceTheQuicPathIsBlackHoled) {
  MessagingStage::Options options;
  options.quic = true;
  options.websocket_too = true;
  MessagingStage stage(options);
  if (!stage.ok()) GTEST_SKIP() << stage.why();
  const uint16_t wss_port = stage.server().websocket_port();
  ASSERT_NE(wss_port, 0);
  auto relay = vela::testing::UdpRelay::Start(false, stage.server().port(), 86, wss_port);
  ASSERT_TRUE(relay) << "UDP port " << wss_port << " is taken";
  const std::string host = "127.0.0.1:" + std::to_string(wss_port);

  std::vector<MessagingPeer*> peers = {&stage.alice, &stage.bob};
  for (MessagingPeer* p : peers) {
    SCOPED_TRACE(p->user);
    ASSERT_TRUE(stage.Start(*p));
    ASSERT_EQ(p->Call(std::string("autojoin ") + kSession), "0");
    ASSERT_TRUE(stage.Join(*p, 8, {host}));
  }
  stage.KeepSignalling(true);
  for (MessagingPeer* p : peers) {
    SCOPED_TRACE(p->user);
    ASSERT_TRUE(p->Heard(std::string("rtm-join:") + kSession + ":0", 30000)) << p->events.All();
    for (MessagingPeer* other : peers) {
      if (other != p) {
        ASSERT_TRUE(p->Heard(std::string("rtm-ujoin:") + kSession + ":" + other->user, 30000));
      }
    }
  }
  {
    SCOPED_TRACE("before the block");
    ExchangeRuns(stage.alice, stage.bob, 0);
  }
  // The call ran on QUIC: the relay carried it both ways.
  const auto to_server = relay->stats(vela::testing::UdpRelay::kToServer);
  const auto to_client = relay->stats(vela::testing::UdpRelay::kToClient);
  ASSERT_GT(to_server.forwarded, 0u);
  ASSERT_GT(to_client.forwarded, 0u);

  relay->SetBlackHole(true);
  const auto blocked_at = std::chrono::steady_clock::now();
  const auto at_block = relay->stats(vela::testing::UdpRelay::kToServer);
  ASSERT_TRUE(ProbeUntilHeard(stage.alice, stage.bob, kFallbackMs)) << stage.bob.events.All();
  ASSERT_TRUE(ProbeUntilHeard(stage.bob, stage.alice, kFallbackMs)) << stage.alice.events.All();
  const auto resumed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - blocked_at).count();
  {
    SCOPED_TRACE("after the block");
    ExchangeRuns(stage.alice, stage.bob, 1);
  }
  // The signalling carried on too: each engine is connected (status 3)
  // again, over WebSocket, without leaving the channel.
  for (MessagingPeer* p : peers) {
    SCOPED_TRACE(p->user);
    bool connected = false;
    for (int waited = 0; waited < 30000 && !connected; waited += 100) {
      const auto states = p->events.Texts("conn:");
      connected = !states.empty() && states.back().rfind("conn:3:", 0) == 0;
      if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(connected) << p->events.All();
    EXPECT_EQ(p->events.Count("leave:"), 0);
    EXPECT_EQ(p->events.Count("rtm-removed:"), 0);
  }
  // Both are members of the session at the link server still (or again).
  int joined = 0;
  for (const auto& m : stage.server().ds_members(kRtmSessionType, kSession)) {
    if (m.joined && (m.pid == stage.alice.pid || m.pid == stage.bob.pid)) ++joined;
  }
  EXPECT_EQ(joined, 2);
  // Nothing got through the relay since the block: it all went over WSS.
  const auto dropped = relay->stats(vela::testing::UdpRelay::kToServer);
  EXPECT_EQ(dropped.forwarded, at_block.forwarded);
  EXPECT_GT(dropped.dropped, at_block.dropped);
  std::printf("messages resumed %lld ms after the QUIC path was blocked; %llu datagrams dropped toward the server\n",
              static_cast<long long>(resumed_ms),
              static_cast<unsigned long long>(dropped.dropped - at_block.dropped));
  EXPECT_TRUE(stage.QuitAll());
}

}  // namespace
}  // namespace vela::messaging_e2e

int main(int argc, char** argv) { return vela::messaging_e2e::PeerOrTestsMain(argc, argv); }
