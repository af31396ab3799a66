// The two-engine call on the default path over a bad network: every
// datagram between the engines and the loopback media server goes through a
// UDP relay (testing/udp_relay) that the server's answers name as its
// address. Random loss both ways, the media server killed and started again
// in place, and a stretch of mutated datagrams (bit flips, cuts, duplicates,
// late ones); each case checks what the far side decodes and plays out: the
// other's counters in order without long freezes, the other's tone (its
// dropouts counted and printed).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "testing/e2e/engine_onepc_stage.h"
#include "testing/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::onepc_e2e {
namespace {

using vela::testing::UdpRelay;

// A UDP port of 127.0.0.1 free a moment ago (0 when none could be had).
uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const uint16_t port = vela::testing::BindLoopbackAnyPort(fd);
  close(fd);
  return port;
}

// Parsed answer of a peer's "listen" (frequency -1: no answer).
struct Listened {
  double hz = -1;
  double rms = 0;
  int longest_quiet_ms = -1;
  int quiet_ms = -1;
  int holes = -1;
};
Listened ParseListened(const std::string& text) {
  Listened l;
  std::istringstream in(text);
  if (!(in >> l.hz >> l.rms >> l.longest_quiet_ms >> l.quiet_ms >> l.holes)) l.hz = -1;
  return l;
}

// Parsed answer of a peer's "gap".
struct Gap {
  long long max_gap_ms = -1;
  int readable = -1;
};
Gap ParseGap(const std::string& text) {
  Gap g;
  std::istringstream in(text);
  if (!(in >> g.max_gap_ms >> g.readable)) g.max_gap_ms = -1;
  return g;
}

// The receiver's playout of a tone. The senders' tone arrives gated (about
// half a second on, half off: voice activity), so the tone is heard in part
// of the one-second readings only. Lost packets the receiver did not
// conceal would show as holes (testing/audio_gaps.h); they are counted and
// printed, not judged: on a loaded host (load 25-30) the playout has bursts
// of holes of its own, on a clean network too (0 to 26 in 3 s), and as many
// under loss (0 to 35 in 5 s), so a bound would only tell the host's load.
constexpr double kLeastToneShare = 0.25;

// What one engine heard over a stretch.
struct Playout {
  int readings = 0;  // one-second recordings
  int tone = 0;      // of which the other's tone dominated
  int holes = 0;
};
// The longest freeze the loss cases allow between two readable frames.
constexpr int kLongestFreezeMs = 1000;

// The continuity reading itself, on made-up recordings: 2 s of a 440 Hz tone
// at 48 kHz, then changed as each case says.
struct GapsCase {
  const char* name;
  std::function<void(std::vector<int16_t>&)> change;
  int holes_min, holes_max;
  int longest_min, longest_max;
};
class AudioGapsTest : public ::testing::TestWithParam<GapsCase> {};

TEST_P(AudioGapsTest, TellsHolesFromGating) {
  std::vector<int16_t> pcm = vela::testing::MakeTone(440, 0.3, 48000, 96000);
  GetParam().change(pcm);
  const vela::testing::AudioGaps g = vela::testing::FindAudioGaps(pcm, 48000);
  EXPECT_GE(g.holes, GetParam().holes_min);
  EXPECT_LE(g.holes, GetParam().holes_max);
  EXPECT_GE(g.longest_quiet_ms, GetParam().longest_min);
  EXPECT_LE(g.longest_quiet_ms, GetParam().longest_max);
}

// Zeroes [from_ms, to_ms) of the recording.
void Silence(std::vector<int16_t>& pcm, int from_ms, int to_ms) {
  std::fill(pcm.begin() + from_ms * 48, pcm.begin() + std::min<size_t>(pcm.size(), size_t(to_ms) * 48), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, AudioGapsTest,
    ::testing::Values(GapsCase{"Clean", [](std::vector<int16_t>&) {}, 0, 0, 0, 0},
                      // Every tenth 20 ms packet played as silence.
                      GapsCase{"UnconcealedLoss",
                               [](std::vector<int16_t>& pcm) {
                                 for (int at = 100; at < 2000; at += 200) Silence(pcm, at, at + 20);
                               },
                               10, 10, 20, 20},
                      // Sound half the time: long quiet stretches, no holes.
                      GapsCase{"Gated",
                               [](std::vector<int16_t>& pcm) {
                                 Silence(pcm, 500, 1000);
                                 Silence(pcm, 1500, 2000);
                               },
                               0, 0, 500, 500},
                      // Quieter, not silent: a concealment that fades a little.
                      GapsCase{"Attenuated",
                               [](std::vector<int16_t>& pcm) {
                                 for (int i = 1000 * 48; i < 1060 * 48; ++i) pcm[i] = int16_t(pcm[i] / 2);
                               },
                               0, 0, 0, 0},
                      GapsCase{"Silent", [](std::vector<int16_t>& pcm) { Silence(pcm, 0, 2000); }, 0, 0, 2000, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// A tone gated on for the last 400 ms of a second: the stretch analysed is
// where it sounds, whatever comes before.
TEST(LoudestStretchTest, FindsWhereAGatedToneSounds) {
  std::vector<int16_t> pcm = vela::testing::MakeTone(660, 0.3, 48000, 48000);
  Silence(pcm, 0, 600);
  const auto stretch = vela::testing::LoudestStretch(pcm, vela::testing::kMaxAnalysedSamples);
  ASSERT_EQ(stretch.size(), vela::testing::kMaxAnalysedSamples);
  EXPECT_GE(stretch.data() - pcm.data(), 600 * 48 - 480);
  EXPECT_NEAR(vela::testing::FindDominantTone(stretch, 48000).frequency_hz, 660, 2);
  // A recording shorter than the stretch is taken whole.
  std::vector<int16_t> late(pcm.begin(), pcm.begin() + 700 * 48);
  EXPECT_EQ(vela::testing::LoudestStretch(late, 48000).size(), late.size());
}

class NetworkCallTest : public OnePcCallTest {
 protected:
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    const uint16_t server_port = FreeUdpPort();
    relay_ = UdpRelay::Start(false, server_port, 47);
    if (!relay_) return;
    options.conference.media_server.udp_port = server_port;
    options.conference.media_server.announce_port = relay_->port();
  }

  // The call with the conference mix, each engine hearing the other, every
  // connection of both through the relay.
  void StartCallThroughRelay() {
    ASSERT_TRUE(relay_) << "no relay";
    ASSERT_TRUE(StartCall(kDefaultPathExtras));
    ASSERT_TRUE(AddConferenceMix());
    for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
      Heard heard;
      ASSERT_TRUE(Hears(*e, other->user.tone_hz, &heard)) << e->user.name << ": " << heard.hz << " Hz at " << heard.rms;
    }
    ExpectEachReadsTheOther();
    // An uplink and a downlink of each engine.
    EXPECT_EQ(relay_->flows(), 4u);
  }

  Listened Listen(Engine& e, int ms) { return ParseListened(e.process->Call("listen " + std::to_string(ms), ms + 8000)); }
  Gap GapOf(Engine& e, bool restart) { return ParseGap(e.process->Call(restart ? "gap 1" : "gap", 5000)); }

  // For `seconds`, each engine's playout, a second at a time: the other's
  // tone in at least kLeastToneShare of the readings. Then each sink's
  // figures of the whole stretch: the other's counters in order at
  // `min_fps` or more, no freeze longer than kLongestFreezeMs.
  void ExpectMediaThrough(const char* stretch, int seconds, int min_fps) {
    SCOPED_TRACE(stretch);
    std::map<std::string, int> readable;
    for (Engine* e : {&alice_, &bob_}) readable[e->user.name] = GapOf(*e, true).readable;
    std::map<std::string, Playout> heard;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
        const Listened l = Listen(*e, 1000);
        Playout& h = heard[e->user.name];
        ++h.readings;
        h.tone += std::abs(l.hz - other->user.tone_hz) <= 10 && l.rms > kHeardFloor;
        h.holes += std::max(l.holes, 0);
        EXPECT_GE(l.holes, 0) << e->user.name << ": no recording";
      }
    }
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
      SCOPED_TRACE(e->user.name);
      const Playout& h = heard[e->user.name];
      EXPECT_GE(h.tone, kLeastToneShare * h.readings) << "tone in " << h.tone << " of " << h.readings << " s";
      const Gap g = GapOf(*e, false);
      const SinkFigures f = Figures(*e);
      EXPECT_GE(g.max_gap_ms, 0);
      EXPECT_LT(g.max_gap_ms, kLongestFreezeMs);
      EXPECT_GE(g.readable - readable[e->user.name], int(min_fps * elapsed_s));
      EXPECT_EQ(f.out_of_order, 0);
      EXPECT_GE(f.last, other->user.counter_base);
      EXPECT_LT(f.last, other->user.counter_base + kCounterHalf);
      std::printf("%s, %s over %.1f s: %d frames read, longest freeze %lld ms; tone in %d of %d s, %d holes\n",
                  stretch, e->user.name, elapsed_s, g.readable - readable[e->user.name], g.max_gap_ms, h.tone,
                  h.readings, h.holes);
    }
  }
  std::unique_ptr<UdpRelay> relay_;
};

// 10% of the datagrams lost each way: NACK and FEC keep the video decoding,
// the jitter buffer's concealment keeps the tone going.
TEST_F(NetworkCallTest, TenPercentLossBothWaysKeepsVideoAndAudioGoing) {
  ASSERT_NO_FATAL_FAILURE(StartCallThroughRelay());
  ExpectMediaThrough("no loss", 6, 5);
  const UdpRelay::Stats up = relay_->stats(UdpRelay::kToServer), down = relay_->stats(UdpRelay::kToClient);
  relay_->Set(UdpRelay::kBoth, {.loss = 0.10});
  ExpectMediaThrough("10% loss", 12, 5);
  // The loss happened, in both directions, at about the share asked for.
  for (auto [now, before] : {std::pair{relay_->stats(UdpRelay::kToServer), up},
                             std::pair{relay_->stats(UdpRelay::kToClient), down}}) {
    const double received = double(now.received - before.received);
    const double dropped = double(now.dropped - before.dropped);
    EXPECT_GT(received, 500);
    EXPECT_NEAR(dropped / received, 0.10, 0.03);
  }
}

// The events of `e` from `from` on (indices of its log).
std::vector<std::string> EventsSince(const Engine& e, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < e.events.size(); ++i) out.push_back(e.events.At(int(i)));
  return out;
}
std::string Joined(const std::vector<std::string>& events) {
  std::string all;
  for (const std::string& e : events) all += e + " | ";
  return all;
}

// The media server killed mid-call and started again on the same address:
// each engine fails over (new connections to the new server), publishes
// and subscribes again, and media resumes within the failover's time; the
// application hears of it as reconnecting, then reconnected, and nothing
// else (no one left, no stream ended).
//
// Disabled: neither side does this yet.
// - The conference fixture, when it loses the media server, reports
//   "progress" "error" for every connection, forgets the connections and
//   their tracks and announces the streams' removal, so each application
//   sees the other's camera and microphone end ("video:<uid>:3->1",
//   "track:<uid>:0:0"); it never tells the clients to fail over.
// - The client ignores a connection's "error" progress and does nothing on
//   ICE failure (server-driven failover only). Pushed "serverFailover"
//   "reoffer" for each connection (as below), the engines connect to the new
//   server (two "create-peer-connection" each) but publish nothing there:
//   the uplink's failover puts its tracks back on their ssrcs, which the new
//   server never heard of, and the downlink subscribes only what is left
//   (the conference mix). No frame arrives within 60 s.
// - Nothing raises the failover events the engine turns into
//   reconnecting / reconnected (the media engine's ICE failover codes): the
//   application sees no connection status change at all.
TEST_F(NetworkCallTest, DISABLED_MediaServerRestartFailsOverAndMediaResumes) {
  // What the application may see: reconnecting, then connected again.
  const std::string kReconnecting = "conn:" + std::to_string(vela::rtc::RtcEngineConnectionStatusReconnecting) + ":";
  const std::string kConnected = "conn:" + std::to_string(vela::rtc::RtcEngineConnectionStatusConnected) + ":";
  // Media must be back within this after the server is up again.
  constexpr int kResumeMs = 15000;
  ASSERT_NO_FATAL_FAILURE(StartCallThroughRelay());
  std::map<std::string, size_t> from;
  for (Engine* e : {&alice_, &bob_}) from[e->user.name] = e->events.size();
  const auto killed = std::chrono::steady_clock::now();
  const std::vector<zuv::signal::test::ConferenceFixture::OnePcConnection> before = fixture().OnePcConnections();
  ASSERT_EQ(before.size(), 4u);
  ASSERT_TRUE(fixture().RestartMediaServer());
  ASSERT_TRUE(AddConferenceMix());
  // The conference server moves every connection to the new media server.
  for (const auto& c : before) {
    fixture().Push("serverFailover", R"({"actions":[{"actionName":"reoffer","connectionId":")" + c.id + R"("}]})", "",
                   true, c.pid);
  }
  const auto restarted = std::chrono::steady_clock::now();

  // Each engine reads the other's counters again, and hears the other.
  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    SCOPED_TRACE(e->user.name);
    SinkFigures f;
    EXPECT_TRUE(SinkRises(*e, 30, &f, kResumeMs)) << f.readable << " readable; events "
                                                   << Joined(EventsSince(*e, from[e->user.name]));
    Heard heard;
    EXPECT_TRUE(Hears(*e, other->user.tone_hz, &heard, kResumeMs)) << heard.hz << " Hz at " << heard.rms;
  }
  std::printf("media back %.1f s after the kill (%.1f s after the restart)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  // Both connections again at the new server, with the tracks published and
  // subscribed there.
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(ConnectionCounts(u.name), (std::map<std::string, int>{{"in", 1}, {"out", 1}}));
    const std::string uplink = ConnectionOf(u.name, "in");
    UplinkFigures figures;
    EXPECT_TRUE(Eventually(
        [&] {
          figures = Uplink(uplink);
          return figures.video_widths == kLayerWidths && figures.audio_hz.size() == 1 &&
                 std::abs(figures.audio_hz.begin()->second - u.tone_hz) <= 10;
        },
        kResumeMs, 200))
        << figures.video_frames.size() << " video ssrcs at the new server";
  }
  for (Engine* e : {&alice_, &bob_}) {
    SCOPED_TRACE(e->user.name);
    const std::vector<std::string> since = EventsSince(*e, from[e->user.name]);
    std::vector<std::string> seen;
    for (const std::string& ev : since) {
      // The first frame after a resubscription is the sink's own line, not
      // an application event.
      if (ev != "decoded") seen.push_back(ev.rfind("conn:", 0) == 0 ? ev.substr(0, ev.rfind(':') + 1) : ev);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{kReconnecting, kConnected})) << Joined(since);
  }
}

// A hostile network: for a minute about 1% of the datagrams each way are
// mutated (bits flipped, cut short, doubled, held back). Neither engine
// dies; once it stops, each decodes the other's counters and plays the
// other's tone again within 2 s.
TEST_F(NetworkCallTest, MutatedDatagramsForAMinuteThenMediaRecoversWithinTwoSeconds) {
  constexpr int kHostileSeconds = 60;
  constexpr int kRecoverMs = 2000;
  ASSERT_NO_FATAL_FAILURE(StartCallThroughRelay());
  ExpectMediaThrough("before the mutation", 6, 5);
  const UdpRelay::Stats up = relay_->stats(UdpRelay::kToServer), down = relay_->stats(UdpRelay::kToClient);
  relay_->Set(UdpRelay::kBoth, {.reorder_ms = 30, .mutate = 0.01});
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(kHostileSeconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (Engine* e : {&alice_, &bob_}) ASSERT_TRUE(e->process->alive()) << e->user.name << " died";
  }
  relay_->Set(UdpRelay::kBoth, {});
  for (auto [now, before] : {std::pair{relay_->stats(UdpRelay::kToServer), up},
                             std::pair{relay_->stats(UdpRelay::kToClient), down}}) {
    const double received = double(now.received - before.received);
    EXPECT_GT(received, 1000);
    EXPECT_NEAR(double(now.mutated - before.mutated) / received, 0.01, 0.005);
    EXPECT_GT(now.flipped, before.flipped);
    EXPECT_GT(now.truncated, before.truncated);
  }
  const auto stopped = std::chrono::steady_clock::now();
  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    SCOPED_TRACE(e->user.name);
    ASSERT_TRUE(e->process->alive());
    const int left = kRecoverMs - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - stopped)
                                          .count());
    SinkFigures f;
    EXPECT_TRUE(SinkRises(*e, 5, &f, std::max(left, 0))) << f.readable << " readable";
    EXPECT_EQ(f.out_of_order, 0);
  }
  const int took = int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count());
  EXPECT_LE(took, kRecoverMs);
  // And the stretch after it: video and sound as on a clean network.
  ExpectMediaThrough("after the mutation", 6, 5);
  std::printf("video read again %d ms after the mutation stopped\n", took);
  for (Engine* e : {&alice_, &bob_}) {
    EXPECT_TRUE(e->process->Quit()) << e->user.name << " did not end cleanly";
    e->process.reset();
  }
}

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) { return vela::onepc_e2e::PeerOrTestsMain(argc, argv); }
