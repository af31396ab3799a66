// The two-engine call on the default path over a bad network: every
// datagram between the engines and the loopback media server goes through a
// UDP relay (testing/udp_relay) that the server's answers name as its
// address. Random loss both ways, the media server killed and started again
// in place, and a stretch of mutated datagrams (bit flips, cuts, duplicates,
// late ones); each case checks what the far side decodes and plays out: the
// other's counters in order without long freezes, the other's tone in
// nearly every 100 ms window (its dropouts counted and printed).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <set>

#include "testing/common/loopback_util.h"
#include "testing/e2e/engine_onepc_stage.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::onepc_e2e {
namespace {

using vela::testing::UdpRelay;

using vela::testing::FreeUdpPort;

// Parsed answer of a peer's "capture": the windows of the engine's own tone
// at each capture-side position (captured, processed, published).
struct Captured {
  struct Position {
    int windows = -1;
    int with_tone = 0;
    int longest_wait_ms = -1;  // for a frame
  };
  Position at[3];
};
Captured ParseCaptured(const std::string& text) {
  Captured c;
  std::istringstream in(text);
  for (auto& p : c.at) {
    int first_run_ms = 0;
    if (!(in >> p.windows >> p.with_tone >> first_run_ms >> p.longest_wait_ms)) p.windows = -1;
  }
  return c;
}

// The receiver's playout of the other's tone, read in 100 ms windows
// (testing/common/audio_gaps.h, CountToneWindows): the share of windows that carry
// it, on a clean network and under 10% loss (where the jitter buffer's
// concealment fills in). Measured at load 25-30: 1.000 in every stretch
// (clean, 10% loss, before and after the hostile minute); at load 40-70:
// 0.93-1.00 clean, 0.92-0.94 at 10% loss (one run at load 60, whose video
// froze for 1.9-3.5 s too, read 0.83 and 0.63-0.73). Holes (10 ms dropouts)
// are counted and printed, not judged: a hole short of a window leaves the
// tone in it, and a loaded host adds bursts of its own.
constexpr double kCleanToneShare = 0.90;
constexpr double kLossToneShare = 0.80;
// The length of one reading.
constexpr int kListenMs = 2000;

// What one engine heard over a stretch.
struct Playout {
  int readings = 0;
  int windows = 0;
  int with_tone = 0;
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
    // A connection not back at a restarted media server by then is ended.
    options.conference.failover_wait_ms = kResumeMs;
  }
  // How long a failover may take, from the media server's restart to media
  // flowing again.
  static constexpr int kResumeMs = 15000;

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

  // Each engine's own tone reaches the encoder whole: in every window
  // before and after audio processing, while the other's tone plays (the
  // echo canceller has a far end that does not echo), and as a microphone
  // delivers it, in short periods (a source that posts seconds at once makes
  // the sender stop and start). The wait allowed covers a loaded host's
  // scheduling (up to 0.4 s measured at load 70); a 2 s block does not
  // fit in it.
  void ExpectOwnToneCapturedWhole() {
    constexpr int kMs = 2000;
    constexpr int kLongestWaitMs = 1000;
    for (Engine* e : {&alice_, &bob_}) {
      SCOPED_TRACE(e->user.name);
      const std::string text = e->process->Call("capture " + std::to_string(kMs), kMs + 8000);
      const Captured c = ParseCaptured(text);
      for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(vela::testing::AudioFrameTap::kNames[i]);
        EXPECT_GE(c.at[i].windows, kMs / 200) << text;
        EXPECT_GE(c.at[i].with_tone, c.at[i].windows - 1) << text;
        EXPECT_GE(c.at[i].longest_wait_ms, 0) << text;
        EXPECT_LT(c.at[i].longest_wait_ms, kLongestWaitMs) << text;
      }
      std::printf("%s's own tone (windows, with tone, first run ms, longest wait ms) captured, processed, "
                  "published: %s\n",
                  e->user.name, text.c_str());
    }
  }

  // For `seconds`, each engine's playout (both at once, kListenMs a
  // reading): the other's tone in at least `least_tone_share` of the 100 ms
  // windows. Then each sink's figures of the whole stretch: the other's
  // counters in order at `min_fps` or more, no freeze longer than
  // kLongestFreezeMs.
  void ExpectMediaThrough(const char* stretch, int seconds, int min_fps, double least_tone_share = kCleanToneShare) {
    SCOPED_TRACE(stretch);
    std::map<std::string, int> readable;
    for (Engine* e : {&alice_, &bob_}) readable[e->user.name] = GapOf(*e, true).readable;
    std::map<std::string, Playout> heard;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      const auto [by_alice, by_bob] = ListenBoth(kListenMs);
      for (auto [e, l] : {std::pair{&alice_, by_alice}, std::pair{&bob_, by_bob}}) {
        Playout& h = heard[e->user.name];
        ++h.readings;
        h.windows += l.windows;
        h.with_tone += l.with_tone;
        h.holes += std::max(l.holes, 0);
        EXPECT_GE(l.holes, 0) << e->user.name << ": no recording";
      }
    }
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
      SCOPED_TRACE(e->user.name);
      const Playout& h = heard[e->user.name];
      EXPECT_GE(h.windows, h.readings * (kListenMs / 100 - 2));
      EXPECT_GE(h.with_tone, least_tone_share * h.windows) << "tone in " << h.with_tone << " of " << h.windows
                                                           << " windows";
      const Gap g = GapOf(*e, false);
      const SinkFigures f = Figures(*e);
      EXPECT_GE(g.max_gap_ms, 0);
      EXPECT_LT(g.max_gap_ms, kLongestFreezeMs);
      EXPECT_GE(g.readable - readable[e->user.name], int(min_fps * elapsed_s));
      EXPECT_EQ(f.out_of_order, 0);
      EXPECT_GE(f.last, other->user.counter_base);
      EXPECT_LT(f.last, other->user.counter_base + kCounterHalf);
      std::printf("%s, %s over %.1f s: %d frames read, longest freeze %lld ms; tone in %d of %d windows (%.3f), "
                  "%d holes\n",
                  stretch, e->user.name, elapsed_s, g.readable - readable[e->user.name], g.max_gap_ms, h.with_tone,
                  h.windows, h.windows ? double(h.with_tone) / h.windows : 0.0, h.holes);
    }
  }
  std::unique_ptr<UdpRelay> relay_;
};

// 10% of the datagrams lost each way: NACK and FEC keep the video decoding,
// the jitter buffer's concealment keeps the tone going.
TEST_F(NetworkCallTest, TenPercentLossBothWaysKeepsVideoAndAudioGoing) {
  ASSERT_NO_FATAL_FAILURE(StartCallThroughRelay());
  ExpectOwnToneCapturedWhole();
  ExpectMediaThrough("no loss", 6, 5, kCleanToneShare);
  const UdpRelay::Stats up = relay_->stats(UdpRelay::kToServer), down = relay_->stats(UdpRelay::kToClient);
  relay_->Set(UdpRelay::kBoth, {.loss = 0.10});
  ExpectMediaThrough("10% loss", 12, 5, kLossToneShare);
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

// The local user's network quality as the application hears of it
// ("nq:(null):<up>:<down>"), on the multi-connection path, whose
// publications and subscriptions are the measured channels: good both ways
// on a clean network; with most datagrams to the media server lost, each
// engine's uplink reads worse; good again once the loss ends. Loss on a
// call that stays connected is no lost local network: no warning 259.
TEST_F(NetworkCallTest, UplinkLossWorsensTheUplinkQualityAndACleanNetworkReadsGood) {
  const std::string kGood = "nq:(null):" + std::to_string(vela::rtc::RtcEngineNetworkQualityGood) + ":" +
                            std::to_string(vela::rtc::RtcEngineNetworkQualityGood);
  const std::string kLocalNetworkLost = "warn:" + std::to_string(259) + ":";
  ASSERT_TRUE(relay_) << "no relay";
  ASSERT_TRUE(StartCall(kMultiPcExtras));
  ExpectEachReadsTheOther();
  for (Engine* e : {&alice_, &bob_}) {
    EXPECT_GE(e->events.WaitFor(kGood, 20000), 0) << e->user.name << ": " << e->events.All();
  }
  std::map<std::string, int> before;
  for (Engine* e : {&alice_, &bob_}) before[e->user.name] = int(e->events.size());
  // Up and down of the quality lines of `e` from `from` on.
  auto qualities = [](const Engine& e, int from) {
    std::vector<std::pair<int, int>> out;
    for (int i = from; i < int(e.events.size()); ++i) {
      int up = -1, down = -1;
      if (std::sscanf(e.events.At(i).c_str(), "nq:(null):%d:%d", &up, &down) == 2) out.emplace_back(up, down);
    }
    return out;
  };
  const UdpRelay::Stats up_before = relay_->stats(UdpRelay::kToServer);
  relay_->Set(UdpRelay::kToServer, {.loss = 0.6});
  for (Engine* e : {&alice_, &bob_}) {
    SCOPED_TRACE(e->user.name);
    EXPECT_TRUE(Eventually(
        [&] {
          for (auto [up, down] : qualities(*e, before[e->user.name])) {
            if (up == vela::rtc::RtcEngineNetworkQualityPoor || up == vela::rtc::RtcEngineNetworkQualityBad) {
              return true;
            }
          }
          return false;
        },
        30000, 200))
        << Joined(EventsSince(*e, before[e->user.name]));
  }
  const UdpRelay::Stats up_lossy = relay_->stats(UdpRelay::kToServer);
  EXPECT_NEAR(double(up_lossy.dropped - up_before.dropped) / double(up_lossy.received - up_before.received), 0.6,
              0.05);
  std::map<std::string, int> lossy;
  for (Engine* e : {&alice_, &bob_}) lossy[e->user.name] = int(e->events.size());
  relay_->Set(UdpRelay::kToServer, {});
  for (Engine* e : {&alice_, &bob_}) {
    SCOPED_TRACE(e->user.name);
    EXPECT_TRUE(Eventually(
        [&] {
          const auto since = qualities(*e, lossy[e->user.name]);
          return !since.empty() && since.back() == std::pair{int(vela::rtc::RtcEngineNetworkQualityGood),
                                                             int(vela::rtc::RtcEngineNetworkQualityGood)};
        },
        30000, 200))
        << Joined(EventsSince(*e, lossy[e->user.name]));
    EXPECT_EQ(e->events.Count(kLocalNetworkLost), 0) << e->events.All();
  }
}

// The media server killed mid-call and started again on the same address.
// The conference fixture keeps its records, makes the conference mix again
// at the new server and tells each engine to re-offer both connections;
// each uplink is published again there on its own ssrcs, each downlink
// subscribes again. Media resumes within kResumeMs of the restart, the
// counters in order and without long freezes from then on; the application
// hears of it as reconnecting, then connected, and nothing else (no one
// left, no stream ended).
TEST_F(NetworkCallTest, MediaServerRestartFailsOverAndMediaResumes) {
  const std::string kReconnecting = "conn:" + std::to_string(vela::rtc::RtcEngineConnectionStatusReconnecting) + ":" +
                                    std::to_string(vela::rtc::RtcEngineConnectionChangedMediaFailover);
  const std::string kConnected = "conn:" + std::to_string(vela::rtc::RtcEngineConnectionStatusConnected) + ":" +
                                 std::to_string(vela::rtc::RtcEngineConnectionChangedMediaFailover);
  ASSERT_NO_FATAL_FAILURE(StartCallThroughRelay());
  std::map<std::string, size_t> from;
  for (Engine* e : {&alice_, &bob_}) from[e->user.name] = e->events.size();
  // The ssrcs each uplink sends on: every layer and the microphone.
  auto uplink_ssrcs = [&](const std::string& connection) {
    std::set<uint32_t> ssrcs;
    UplinkFigures figures;
    Eventually(
        [&] {
          figures = Uplink(connection);
          return figures.video_widths == kLayerWidths && figures.audio_hz.size() == 1;
        },
        kResumeMs, 200);
    for (const auto& [ssrc, frames] : figures.video_frames) ssrcs.insert(ssrc);
    for (const auto& [ssrc, hz] : figures.audio_hz) ssrcs.insert(ssrc);
    return ssrcs;
  };
  std::map<std::string, std::string> uplinks;
  std::map<std::string, std::set<uint32_t>> ssrcs;
  for (const User& u : {kAlice, kBob}) {
    uplinks[u.name] = ConnectionOf(u.name, "in");
    ssrcs[u.name] = uplink_ssrcs(uplinks[u.name]);
    ASSERT_EQ(ssrcs[u.name].size(), kLayerWidths.size() + 1) << u.name;
  }
  ASSERT_EQ(fixture().OnePcConnections().size(), 4u);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(fixture().RestartMediaServer());
  const auto restarted = std::chrono::steady_clock::now();

  auto left_ms = [&] {
    return std::max(0, kResumeMs - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - restarted)
                                           .count()));
  };
  // Each engine reads the other's counters again, then hears the other.
  for (Engine* e : {&alice_, &bob_}) {
    SCOPED_TRACE(e->user.name);
    SinkFigures f;
    EXPECT_TRUE(SinkRises(*e, 5, &f, left_ms())) << f.readable << " readable; events "
                                                 << Joined(EventsSince(*e, from[e->user.name]));
  }
  std::printf("video back %.1f s after the kill (%.1f s after the restart)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    SCOPED_TRACE(e->user.name);
    Heard heard;
    EXPECT_TRUE(Hears(*e, other->user.tone_hz, &heard, left_ms())) << heard.hz << " Hz at " << heard.rms;
  }
  std::printf("sound back %.1f s after the restart\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  // Both connections again at the new server, the uplink under its id with
  // every layer and the tone published there on the ssrcs it had.
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(ConnectionCounts(u.name), (std::map<std::string, int>{{"in", 1}, {"out", 1}}));
    EXPECT_EQ(ConnectionOf(u.name, "in"), uplinks[u.name]);
    UplinkFigures figures;
    EXPECT_TRUE(Eventually(
        [&] {
          figures = Uplink(uplinks[u.name]);
          return figures.video_widths == kLayerWidths && figures.audio_hz.size() == 1 &&
                 std::abs(figures.audio_hz.begin()->second - u.tone_hz) <= 10;
        },
        kResumeMs, 200))
        << figures.video_frames.size() << " video ssrcs at the new server";
    EXPECT_EQ(uplink_ssrcs(uplinks[u.name]), ssrcs[u.name]);
  }
  // From here on as on a clean network: counters in order, no long freeze.
  ExpectMediaThrough("after the failover", 6, 5);
  for (Engine* e : {&alice_, &bob_}) {
    SCOPED_TRACE(e->user.name);
    const std::vector<std::string> since = EventsSince(*e, from[e->user.name]);
    std::vector<std::string> seen;
    for (const std::string& ev : since) {
      // The first frame and the first audio packet after a resubscription
      // are the new subscription's own, and the statistics, quality report,
      // volume and network quality callbacks come whatever happens: none
      // tells of the failover.
      const bool statistics = ev.rfind("first-audio:", 0) == 0 || ev.rfind("stats:", 0) == 0 ||
                              ev.rfind("rvstats:", 0) == 0 ||
                              ev.rfind("rastats:", 0) == 0 || ev.rfind("lvstats:", 0) == 0 ||
                              ev.rfind("lastats:", 0) == 0 || ev.rfind("nq:", 0) == 0 ||
                              ev.rfind("quality:", 0) == 0 || ev.rfind("volume:", 0) == 0;
      if (ev != "decoded" && !statistics) seen.push_back(ev);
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
  // Each watches the other's low layer. Under the hostile minute the
  // sender's estimate falls and its encoder turns the high layer off, and
  // bringing it back takes the estimate seconds; the loopback server does
  // not fall back to a lower layer meanwhile, as a production one would.
  const int low = *kLayerWidths.begin();
  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    ASSERT_EQ(e->process->Call("stream-type " + std::string(other->user.name) + " " +
                                   std::to_string(vela::rtc::RtcEngineVideoStreamTypeLD),
                               5000),
              "0");
    SinkFigures f;
    EXPECT_TRUE(Eventually(
        [&] {
          f = Figures(*e);
          return f.width == low;
        },
        20000, 100))
        << e->user.name << "'s sink at " << f.width << "x" << f.height;
  }
  ExpectMediaThrough("before the mutation", 6, 5, kCleanToneShare);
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
  // The other's tone without a break for half a second from at most 2 s
  // after the stop on: a reading that ended at `heard`, begun kListenMs
  // before, finds where that starts.
  const auto [by_alice, by_bob] = ListenBoth(kListenMs);
  const int heard_ms =
      int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count());
  for (auto [e, l] : {std::pair{&alice_, by_alice}, std::pair{&bob_, by_bob}}) {
    SCOPED_TRACE(e->user.name);
    ASSERT_GE(l.first_run_ms, 0) << "no half second of tone in " << kListenMs << " ms";
    const int tone_back_ms = std::max(heard_ms - kListenMs, 0) + l.first_run_ms;
    EXPECT_LE(tone_back_ms, kRecoverMs);
    std::printf("%s hears the tone again at most %d ms after the mutation stopped\n", e->user.name, tone_back_ms);
  }
  // And the stretch after it: video and sound as on a clean network.
  ExpectMediaThrough("after the mutation", 6, 5, kCleanToneShare);
  std::printf("video read again %d ms after the mutation stopped\n", took);
  for (Engine* e : {&alice_, &bob_}) {
    EXPECT_TRUE(e->process->Quit()) << e->user.name << " did not end cleanly";
    e->process.reset();
  }
}

}  // namespace
}  // namespace vela::onepc_e2e
