// The link's WebSocket fallback in a call: alice and bob, engines in peer
// processes of their own, signal and message over the call stage's link
// server (engine_call_link_stage.h), which listens for QUIC and WSS, and
// publish and subscribe camera and microphone through the loopback media
// server, each hearing the other in the conference mix. QUIC reaches the
// link server through a UDP relay bound to the WSS listener's port number,
// so the one host the join answer names serves both. Mid-call the relay
// drops every datagram. The media path never crosses the relay; while the
// link notices the dead QUIC path (its keepalive: three unanswered pings, in
// the peers two seconds apart instead of the shipped ten) and carries on
// over WebSocket, each engine must keep
// decoding the other's counters and playing the other's tone, stay in the
// channel and in the messaging session, and hear messages again, whole and
// in order.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "link_client/data_sync/client_switcher.h"
#include "link_client/link_client_impl.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "testing/e2e/engine_call_link_stage.h"
#include "testing/udp_relay/udp_relay.h"

// A namespace of its own: the program's other files, in one unity batch with
// this one, have file-local names of their own.
namespace vela::onepc_e2e::link_fallback {
namespace {

namespace msg = vela::messaging_e2e;
using vela::testing::UdpRelay;

constexpr char kSession[] = "fallback";
constexpr int kMessages = 30;
constexpr int kPerSecond = 30;
// The peers' link keepalive: a ping every 2 s, the path given up after
// three unanswered ones (6-8 s after the block; the shipped 10 s take
// 30-40 s, the same steps).
constexpr uint32_t kKeepaliveMs = 2000;
constexpr uint32_t kKeepaliveMisses = 3;
// How long the engines may take to notice the dead QUIC path and carry on
// over WebSocket: the shipped keepalive's 30-40 s and room, so that the
// case holds for the shipped delays as well.
constexpr int kFallbackMs = 90000;
// How long the media is watched once messages flow again over WebSocket.
constexpr int kAfterMs = 6000;
// One reading of each engine's playout; the sink's figures are read after
// each, so the frame counts come about a second apart.
constexpr int kListenMs = 1000;
// Nothing on the media path changes while the signalling falls back, so
// the far side's video must not freeze: frames come every 67 ms at 15 fps,
// and the limit leaves a loaded host's decode stalls room, as the loss
// cases of the call stage do (engine_call_network_e2e_test.cc).
constexpr int kLongestFreezeMs = 1000;
constexpr int kLeastFps = 5;
// The other's tone in nearly every 100 ms window of the playout, as on the
// call stage's clean network.
constexpr double kLeastToneShare = 0.90;

// The sequence numbers of the stamped payloads `from` sent `to`, in the
// order `to` heard them; unstamped payloads (the probes) are left out.
std::vector<int64_t> StampedSequence(const Engine& to, const Engine& from) {
  std::vector<int64_t> out;
  for (const std::string& line :
       to.events.Texts("rtm-msg:" + std::string(kSession) + ":" + from.user.name + ":0:")) {
    const int64_t seq = msg::StampSeq(msg::BytesOf(line.substr(line.rfind(':') + 1)));
    if (seq >= 0) out.push_back(seq);
  }
  return out;
}

// What one engine's playout and sink showed while the link fell back.
struct MediaWatch {
  int readings = 0;
  int windows = 0;
  int with_tone = 0;
  int off_tone = 0;           // readings whose dominant tone was not the other's
  std::vector<int> frames;    // readable frames per reading
  std::vector<double> hz;     // dominant tone per reading
  int first_readable = 0;     // the sink's count at the block
  int last_readable = 0;
};

// The call stage's messaging peer whose engine's link client keeps the
// keepalive above: the shipped link client (its data-sync switcher, the
// system's trust store) with that timing.
const bool kFastKeepalivePeerKind = vela::e2e::AddPeerKind("fast-keepalive-messaging-call", [] {
  zuv::conference::ConferenceClientServices services = zuv::conference::GetConferenceClientServices();
  services.make_link_client = [](bool reliable, bool data_sync, int32_t ds_msg_timeout_ms,
                                 int32_t log_level) -> std::shared_ptr<mvx::LinkClient> {
    mvx::LinkClientOptions options;
    options.enable_reliable = reliable;
    options.enable_ds = data_sync;
    options.ds_msg_timeout_in_ms = ds_msg_timeout_ms;
    options.log_level = log_level;
    mvx::LinkClientEnvironment env;
    env.make_switcher = velaRtc_ds::ClientSwitcher::create;
    env.timing.keepalive_interval_ms = kKeepaliveMs;
    env.timing.keepalive_misses = kKeepaliveMisses;
    return mvx::LinkClientImpl::Create(options, std::move(env));
  };
  zuv::conference::SetConferenceClientServices(std::move(services));
  return ServePeer<MessagingCallPeer>();
});

class LinkFallbackCallTest : public CallOverLinkTest {
 protected:
  LinkFallbackCallTest() : CallOverLinkTest(/*websocket_too=*/true) {}
  const char* PeerKind() const override { return "fast-keepalive-messaging-call"; }

  void SetUp() override {
    CallOverLinkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const uint16_t wss_port = link().server().websocket_port();
    ASSERT_NE(wss_port, 0);
    relay_ = UdpRelay::Start(false, link().server().port(), 86, wss_port);
    ASSERT_TRUE(relay_) << "UDP port " << wss_port << " is taken";
    ASSERT_TRUE(services_->scheduling().SetRelayServerHosts({"127.0.0.1:" + std::to_string(wss_port)}));
  }
  void TearDown() override {
    KeepSignalling(false);
    CallOverLinkTest::TearDown();
    relay_.reset();
  }

  // While on, the conference sends "sync" (the channel's current versions,
  // which change nothing) to the channel's participants every 500 ms. Over
  // the link only signalling messages count as heard from the server (the
  // link's own pings do not), so a quiet channel would otherwise miss its
  // heartbeat after the settings' "maxHeartbeatTimeoutTimeMs".
  void KeepSignalling(bool on) {
    if (sync_.joinable()) {
      sync_stop_.store(true);
      sync_.join();
    }
    if (!on) return;
    sync_stop_.store(false);
    sync_ = std::thread([this] {
      while (!sync_stop_.load()) {
        fixture().SendSync(kChannel);
        for (int i = 0; i < 10 && !sync_stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  // Each engine streams a numbered run to the other at once; expects both
  // runs are accepted whole and arrive whole, once each and in order, after
  // `runs_before` earlier runs.
  void ExchangeRuns(int runs_before) {
    const std::string rate = std::to_string(kMessages) + " " + std::to_string(kPerSecond) + " 64";
    std::string results[2];
    std::thread ab([&] {
      results[0] = alice_.process->Call("rtm-stream " + std::string(kSession) + " bob " + rate, 60000);
    });
    results[1] = bob_.process->Call("rtm-stream " + std::string(kSession) + " alice " + rate, 60000);
    ab.join();
    std::vector<int64_t> expected;
    for (int run = 0; run <= runs_before; ++run)
      for (int64_t n = 0; n < kMessages; ++n) expected.push_back(n);
    const std::pair<Engine*, Engine*> ways[] = {{&alice_, &bob_}, {&bob_, &alice_}};
    for (int i = 0; i < 2; ++i) {
      const Engine& from = *ways[i].first;
      const Engine& to = *ways[i].second;
      SCOPED_TRACE(std::string(from.user.name) + " to " + to.user.name);
      EXPECT_EQ(results[i], std::to_string(kMessages) + " 0 0");
      for (int waited = 0; waited < 30000 && StampedSequence(to, from).size() < expected.size(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Late duplicates would come after the last one.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(StampedSequence(to, from), expected);
    }
  }

  // The prefix of `from`'s probes as `to` hears them.
  static std::string ProbePrefix(const Engine& from) {
    return "rtm-msg:" + std::string(kSession) + ":" + from.user.name + ":0:" + msg::HexOf("probe");
  }

  // One reading of both engines: their playout (both at once), then their
  // sinks' readable frames since the last reading.
  void Watch(std::map<std::string, MediaWatch>& watch) {
    const auto [by_alice, by_bob] = ListenBoth(kListenMs);
    for (auto [e, other, heard] : {std::tuple{&alice_, &bob_, by_alice}, std::tuple{&bob_, &alice_, by_bob}}) {
      MediaWatch& w = watch[e->user.name];
      ++w.readings;
      EXPECT_GE(heard.holes, 0) << e->user.name << ": no recording";
      w.windows += heard.windows;
      w.with_tone += heard.with_tone;
      w.hz.push_back(heard.hz);
      if (std::abs(heard.hz - other->user.tone_hz) > 10) ++w.off_tone;
      const int readable = GapOf(*e, false).readable;
      w.frames.push_back(readable - w.last_readable);
      w.last_readable = readable;
    }
  }

  std::unique_ptr<UdpRelay> relay_;
  std::atomic<bool> sync_stop_{false};
  std::thread sync_;
};

TEST_F(LinkFallbackCallTest, MediaAndMessagesCarryOnOverWebSocketOnceTheQuicPathIsBlackHoled) {
  Engine* pair[2] = {&alice_, &bob_};
  for (Engine* e : pair) ASSERT_TRUE(StartPeer(*e, kDefaultPathExtras));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(SubscribesWithSink(bob_, alice_));
  ASSERT_TRUE(SubscribesWithSink(alice_, bob_));
  ASSERT_TRUE(AddConferenceMix());
  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    Heard heard;
    ASSERT_TRUE(Hears(*e, other->user.tone_hz, &heard)) << e->user.name << ": " << heard.hz << " Hz at " << heard.rms;
  }
  // Both signalled through the QUIC listener, by way of the relay.
  EXPECT_GE(link().server().hellos().size(), 2u);
  for (Engine* e : pair) {
    ASSERT_GE(e->events.WaitFor("rtm-state:1:0", 20000), 0) << e->user.name << ": " << e->events.All();
    ASSERT_EQ(e->process->Call(std::string("rtm-join ") + kSession, 5000), "0");
  }
  for (int i = 0; i < 2; ++i) {
    Engine& e = *pair[i];
    ASSERT_GE(e.events.WaitFor(std::string("rtm-join:") + kSession + ":0", 20000), 0) << e.events.All();
    ASSERT_GE(e.events.WaitFor(std::string("rtm-ujoin:") + kSession + ":" + pair[1 - i]->user.name, 20000), 0)
        << e.events.All();
  }
  KeepSignalling(true);
  {
    SCOPED_TRACE("before the block");
    ExchangeRuns(0);
  }
  ASSERT_GT(relay_->stats(UdpRelay::kToServer).forwarded, 0u);
  ASSERT_GT(relay_->stats(UdpRelay::kToClient).forwarded, 0u);

  // The block. Each round: a probe each way that has not been heard yet, a
  // reading of both engines' media, then whether the probes came.
  std::map<std::string, MediaWatch> watch;
  for (Engine* e : pair) {
    MediaWatch& w = watch[e->user.name];
    w.first_readable = w.last_readable = GapOf(*e, true).readable;
  }
  relay_->SetBlackHole(true);
  const auto blocked_at = std::chrono::steady_clock::now();
  const auto at_block = relay_->stats(UdpRelay::kToServer);
  bool heard[2] = {false, false};  // by bob of alice, by alice of bob
  int before[2] = {bob_.events.Count(ProbePrefix(alice_)), alice_.events.Count(ProbePrefix(bob_))};
  std::chrono::steady_clock::time_point resumed_at{};
  int readings_blocked = -1;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (heard[0] && heard[1] && now - resumed_at >= std::chrono::milliseconds(kAfterMs)) break;
    if (now - blocked_at >= std::chrono::milliseconds(kFallbackMs)) break;
    if (!heard[0]) alice_.process->Call("rtm-send " + std::string(kSession) + " bob " + msg::HexOf("probe"), 5000);
    if (!heard[1]) bob_.process->Call("rtm-send " + std::string(kSession) + " alice " + msg::HexOf("probe"), 5000);
    Watch(watch);
    heard[0] = heard[0] || bob_.events.Count(ProbePrefix(alice_)) > before[0];
    heard[1] = heard[1] || alice_.events.Count(ProbePrefix(bob_)) > before[1];
    if (heard[0] && heard[1] && readings_blocked < 0) {
      resumed_at = std::chrono::steady_clock::now();
      readings_blocked = watch["alice"].readings;
    }
  }
  ASSERT_TRUE(heard[0]) << "bob heard no probe of alice's: " << bob_.events.All();
  ASSERT_TRUE(heard[1]) << "alice heard no probe of bob's: " << alice_.events.All();
  const double resumed_s = std::chrono::duration<double>(resumed_at - blocked_at).count();
  const double watched_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - blocked_at).count();

  // The media went on through the fallback and after it.
  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    SCOPED_TRACE(e->user.name);
    const MediaWatch& w = watch[e->user.name];
    const Gap g = GapOf(*e, false);
    const SinkFigures f = Figures(*e);
    EXPECT_GE(g.max_gap_ms, 0);
    EXPECT_LT(g.max_gap_ms, kLongestFreezeMs);
    EXPECT_EQ(std::count(w.frames.begin(), w.frames.end(), 0), 0) << "readings without a frame";
    EXPECT_GE(g.readable - w.first_readable, int(kLeastFps * watched_s));
    EXPECT_EQ(f.out_of_order, 0);
    EXPECT_GE(f.last, other->user.counter_base);
    EXPECT_LT(f.last, other->user.counter_base + kCounterHalf);
    EXPECT_GE(w.windows, w.readings * (kListenMs / 100 - 2));
    EXPECT_GE(w.with_tone, kLeastToneShare * w.windows) << "tone in " << w.with_tone << " of " << w.windows;
    EXPECT_EQ(w.off_tone, 0) << "readings at another frequency than " << other->user.tone_hz << " Hz";
    std::ostringstream frames, tones;
    for (size_t i = 0; i < w.frames.size(); ++i) {
      frames << (i == size_t(readings_blocked) ? " |" : "") << " " << w.frames[i];
      tones << " " << int(w.hz[i] + 0.5);
    }
    std::printf("%s over %.1f s from the block (messages again after %.1f s, at |): frames read per reading:%s; "
                "longest freeze %lld ms; dominant tone per reading (Hz):%s; %s's tone in %d of %d windows (%.3f)\n",
                e->user.name, watched_s, resumed_s, frames.str().c_str(), g.max_gap_ms, tones.str().c_str(),
                other->user.name, w.with_tone, w.windows, w.windows ? double(w.with_tone) / w.windows : 0.0);
  }
  {
    SCOPED_TRACE("after the block");
    ExchangeRuns(1);
  }
  // The signalling carried on too: each engine is connected (status 3)
  // again, over WebSocket, without leaving the channel; neither saw the
  // other go.
  for (Engine* e : pair) {
    SCOPED_TRACE(e->user.name);
    bool connected = false;
    for (int waited = 0; waited < 30000 && !connected; waited += 100) {
      const auto states = e->events.Texts("conn:");
      connected = !states.empty() && states.back().rfind("conn:3:", 0) == 0;
      if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(connected) << e->events.All();
    EXPECT_EQ(e->events.Count("leave:"), 0);
    EXPECT_EQ(e->events.Count("offline:"), 0);
    EXPECT_EQ(e->events.Count("rtm-removed:"), 0);
  }
  // Both are members of the session at the link server still (or again).
  const std::string pids[2] = {fixture().WaitJoined(kAlice.name), fixture().WaitJoined(kBob.name)};
  int joined = 0;
  for (const auto& m : link().server().ds_members(msg::kRtmSessionType, kSession)) {
    if (m.joined && (m.pid == pids[0] || m.pid == pids[1])) ++joined;
  }
  EXPECT_EQ(joined, 2);
  // Nothing got through the relay since the block: it all went over WSS.
  const auto dropped = relay_->stats(UdpRelay::kToServer);
  EXPECT_EQ(dropped.forwarded, at_block.forwarded);
  EXPECT_GT(dropped.dropped, at_block.dropped);
  std::printf("messages resumed %.1f s after the QUIC path was blocked; %llu datagrams dropped toward the server\n",
              resumed_s, static_cast<unsigned long long>(dropped.dropped - at_block.dropped));
}

}  // namespace
}  // namespace vela::onepc_e2e::link_fallback
