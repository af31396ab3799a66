// The statistics callbacks of a call on the default path: alice and bob (in
// peer processes of their own) call through a UDP relay in front of the
// media server that delays every datagram, with one-second statistics. Each
// engine's listener gets, periodically, the call summary (round trip near
// the relay's, receive and send bitrates, audio and video apart), the
// quality report (round trip, bitrates, loss and network type of the
// network source), the local volume of the tone its microphone hears, the
// other user's camera record (the size of the layer its sink decodes, its
// bitrate and frame rates), its own camera's and microphone's records and,
// once the channel has its conference mix, the mixed audio's record.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "testing/common/loopback_util.h"
#include "testing/e2e/engine_onepc_stage.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::onepc_e2e {
namespace {

using vela::testing::UdpRelay;

// The built-in settings with statistics once a second.
constexpr char kStatsExtras[] =
    R"({"arcrtcConfig":{"netDetEnable":false},"statsConfig":{"statsIntervalMs":1000}})";
// Added by the relay to every datagram, each way. The summary's round trip
// (the congestion controller's) and the quality report's (the connection's
// checks) are 2 x 29 ms and a few ms of the hosts': in the middle of the
// 42-74 ms both must keep.
constexpr int kRelayDelayMs = 29;
constexpr int kRttLowMs = 42, kRttHighMs = 74;

using vela::testing::FreeUdpPort;

struct CallStats {
  int rtt_ms = -1, rx_kbps = -1, tx_kbps = -1, rx_loss = -1;
  int tx_audio_kbps = -1, tx_video_kbps = -1, rx_audio_kbps = -1, rx_video_kbps = -1;
};
bool ParseCallStats(const std::string& line, CallStats* s) {
  return std::sscanf(line.c_str(), "stats:%d:%d:%d:%d:%d:%d:%d:%d", &s->rtt_ms, &s->rx_kbps, &s->tx_kbps, &s->rx_loss,
                     &s->tx_audio_kbps, &s->tx_video_kbps, &s->rx_audio_kbps, &s->rx_video_kbps) == 8;
}

struct Quality {
  int rtt_ms = -1, rx_bps = -1, tx_bps = -1, loss = -1;
  std::string network_type;
};
bool ParseQuality(const std::string& line, Quality* q) {
  char type[32] = {};
  const int n = std::sscanf(line.c_str(), "quality:%d:%d:%d:%d:%31s", &q->rtt_ms, &q->rx_bps, &q->tx_bps, &q->loss,
                            type);
  q->network_type = type;
  return n == 5;
}

struct VideoStats {
  std::string user;
  int track = 0, width = 0, height = 0, bitrate = 0, decoded_fps = 0, rendered_fps = 0;
};
bool ParseVideoStats(const std::string& line, VideoStats* v) {
  char user[64] = {};
  const bool ok = std::sscanf(line.c_str(), "rvstats:%63[^:]:%d:%dx%d:%d:%d:%d", user, &v->track, &v->width,
                              &v->height, &v->bitrate, &v->decoded_fps, &v->rendered_fps) == 7;
  v->user = user;
  return ok;
}

class CallStatsTest : public OnePcCallTest {
 protected:
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    const uint16_t server_port = FreeUdpPort();
    relay_ = UdpRelay::Start(false, server_port, 47);
    if (!relay_) return;
    relay_->Set(UdpRelay::kBoth, {.delay_ms = kRelayDelayMs});
    options.conference.media_server.udp_port = server_port;
    options.conference.media_server.announce_port = relay_->port();
  }
  std::unique_ptr<UdpRelay> relay_;
};

TEST_F(CallStatsTest, EachEngineGetsPeriodicCallAndRemoteStreamStatistics) {
  ASSERT_TRUE(relay_) << "no relay";
  ASSERT_TRUE(StartCall(kStatsExtras));
  ExpectEachReadsTheOther();

  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    SCOPED_TRACE(e->user.name);
    // Three reports with media in them, a second or so apart.
    const int from = e->events.Count("stats:");
    ASSERT_GE(e->events.WaitFor("stats:", 20000, from + 3), 0) << e->events.All();
    std::vector<std::string> lines = e->events.Texts("stats:");
    CallStats last;
    ASSERT_TRUE(ParseCallStats(lines.back(), &last)) << lines.back();
    std::printf("%s: %s\n", e->user.name, lines.back().c_str());
    // The round trip crosses the relay twice.
    EXPECT_GE(last.rtt_ms, kRttLowMs) << lines.back();
    EXPECT_LE(last.rtt_ms, kRttHighMs) << lines.back();
    // Each direction's bitrate is its audio and its video; the sent audio is
    // the audio send source's: one Opus stream at its 32 kbit/s target with
    // its packets' headers. (Nothing is heard before the conference mix.)
    EXPECT_EQ(last.tx_kbps, last.tx_audio_kbps + last.tx_video_kbps) << lines.back();
    EXPECT_EQ(last.rx_kbps, last.rx_audio_kbps + last.rx_video_kbps) << lines.back();
    EXPECT_GE(last.tx_audio_kbps, 25) << lines.back();
    EXPECT_LE(last.tx_audio_kbps, 60) << lines.back();
    EXPECT_GT(last.rx_video_kbps, 0) << lines.back();
    // The other side decodes this one's camera all along: every report of
    // the three has video going out (the sent video's statistics run on a
    // timer of their own, apart from the reports').
    for (size_t i = lines.size() - 3; i < lines.size(); ++i) {
      CallStats s;
      ASSERT_TRUE(ParseCallStats(lines[i], &s)) << lines[i];
      EXPECT_GT(s.tx_video_kbps, 0) << lines[i] << "\n" << e->events.All();
    }

    // The quality report: the network source's round trip (the selected
    // pair's checks), bitrates, loss and network type.
    const int reports = e->events.Count("quality:");
    ASSERT_GE(e->events.WaitFor("quality:", 10000, reports + 2), 0) << e->events.All();
    const std::vector<std::string> quality = e->events.Texts("quality:");
    Quality q;
    ASSERT_TRUE(ParseQuality(quality.back(), &q)) << quality.back();
    std::printf("%s: %s\n", e->user.name, quality.back().c_str());
    EXPECT_GE(q.rtt_ms, kRttLowMs) << quality.back();
    EXPECT_LE(q.rtt_ms, kRttHighMs) << quality.back();
    // In bit/s, all that crosses the connection: at least the media (a
    // period's tenth of slack: the two are read at different moments).
    EXPECT_GE(q.rx_bps, 900 * last.rx_kbps) << quality.back() << " " << lines.back();
    EXPECT_GE(q.tx_bps, 900 * last.tx_kbps) << quality.back() << " " << lines.back();
    // Nothing is lost: every report reads 0, also when a check's answer
    // comes in the period after the check.
    for (const std::string& line : quality) {
      Quality r;
      ParseQuality(line, &r);
      EXPECT_EQ(r.loss, 0) << line;
    }
    EXPECT_FALSE(q.network_type.empty()) << quality.back();

    // The local volume of the tone the microphone hears (18102), as the
    // listener gets it once asked.
    ASSERT_EQ(e->process->Call("volume-indication 200 3 1", 5000), "0");
    const bool loud = Eventually(
        [&] {
          for (const std::string& line : e->events.Texts("volume:0:")) {
            int volume = 0, vad = 0;
            if (std::sscanf(line.c_str(), "volume:0:%d:%d", &volume, &vad) == 2 && volume > 0) return true;
          }
          return false;
        },
        5000, 100);
    EXPECT_TRUE(loud) << e->events.All();

    // The other's camera at the size its sink decodes (the layer the server
    // forwards), decoded and rendered, under the other's user id.
    const std::string video_prefix = "rvstats:";
    const int seen = e->events.Count(video_prefix);
    ASSERT_GE(e->events.WaitFor(video_prefix, 10000, seen + 2), 0) << e->events.All();
    const std::vector<std::string> video = e->events.Texts(video_prefix);
    VideoStats v;
    ASSERT_TRUE(ParseVideoStats(video.back(), &v)) << video.back();
    std::printf("%s: %s\n", e->user.name, video.back().c_str());
    EXPECT_EQ(v.user, other->user.name) << video.back();
    EXPECT_EQ(v.track, 1) << video.back();
    const SinkFigures sink = Figures(*e);
    EXPECT_EQ(v.width, sink.width) << video.back();
    EXPECT_EQ(v.height, sink.height) << video.back();
    EXPECT_TRUE(kLayerWidths.count(v.width)) << video.back();
    EXPECT_EQ(v.width * kHeight, v.height * kWidth) << video.back();
    EXPECT_GT(v.bitrate, 0) << video.back();
    EXPECT_GT(v.decoded_fps, kFps / 3) << video.back();
    EXPECT_LE(v.decoded_fps, kFps + 5) << video.back();
    EXPECT_GT(v.rendered_fps, 0) << video.back();
    // Its own camera and microphone go out.
    EXPECT_GE(e->events.WaitFor("lvstats:1:", 5000), 0) << e->events.All();
    EXPECT_GE(e->events.WaitFor("lastats:", 5000), 0) << e->events.All();
  }

  // The conference mix: each engine's record of the mixed audio.
  ASSERT_TRUE(AddConferenceMix());
  for (Engine* e : {&alice_, &bob_}) {
    SCOPED_TRACE(e->user.name);
    const bool received = Eventually(
        [&] {
          for (const std::string& line : e->events.Texts("rastats:<mcu>:")) {
            int bitrate = 0, loss = -1;
            if (std::sscanf(line.c_str(), "rastats:<mcu>:%d:%d", &bitrate, &loss) == 2 && bitrate > 0) return true;
          }
          return false;
        },
        20000, 250);
    EXPECT_TRUE(received) << e->events.All();
    // The summary now hears the mix: the audio receive source's bitrate.
    const int from = e->events.Count("stats:");
    ASSERT_GE(e->events.WaitFor("stats:", 5000, from + 1), 0) << e->events.All();
    CallStats last;
    ASSERT_TRUE(ParseCallStats(e->events.Texts("stats:").back(), &last));
    EXPECT_GT(last.rx_audio_kbps, 0) << e->events.Texts("stats:").back();
    EXPECT_EQ(last.rx_kbps, last.rx_audio_kbps + last.rx_video_kbps) << e->events.Texts("stats:").back();
  }
}

// The first packet of the remote audio reaches the application once per
// remote user, whichever way the general audio optimisation is switched: on,
// as in the built-in settings, the statistics path's first-packet record
// mapped to its user is the callback and the stream's own observer stays
// silent; off, the mapping does not run and the stream's observer reports it.
// Either way it comes for the conference mix the default path hears, never
// under the engine's own user.
struct FirstAudioCase {
  const char* name;
  const char* extras;
};
constexpr FirstAudioCase kFirstAudioCases[] = {
    {"OptOn", R"({"arcrtcConfig":{"netDetEnable":false}})"},
    {"OptOff", R"({"arcrtcConfig":{"netDetEnable":false},"arcRTCAudioConfig":{"enableGeneralAudioOpt":false}})"},
};

class FirstAudioPacketTest : public CallStatsTest, public ::testing::WithParamInterface<FirstAudioCase> {};

TEST_P(FirstAudioPacketTest, ComesOncePerRemoteUser) {
  const FirstAudioCase& c = GetParam();
  ASSERT_TRUE(relay_) << "no relay";
  ASSERT_TRUE(StartCall(c.extras));
  ASSERT_TRUE(AddConferenceMix());
  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    Heard heard;
    ASSERT_TRUE(Hears(*e, other->user.tone_hz, &heard)) << e->user.name << " hears no " << other->user.name;
  }
  // A late or repeated report has time to arrive.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (Engine* e : {&alice_, &bob_}) {
    SCOPED_TRACE(e->user.name);
    std::map<std::string, int> per_user;
    for (const std::string& line : e->events.Texts("first-audio:")) ++per_user[line.substr(12)];
    std::printf("%s:", e->user.name);
    for (const auto& [uid, n] : per_user) std::printf(" %s x%d", uid.c_str(), n);
    std::printf("\n");
    for (const auto& [uid, n] : per_user) EXPECT_EQ(n, 1) << uid << ": " << e->events.All();
    EXPECT_FALSE(per_user.count(e->user.name)) << "its own audio: " << e->events.All();
    EXPECT_EQ(per_user.size(), 1u) << e->events.All();
  }
}

INSTANTIATE_TEST_SUITE_P(GeneralAudioOpt, FirstAudioPacketTest, ::testing::ValuesIn(kFirstAudioCases),
                         [](const ::testing::TestParamInfo<FirstAudioCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vela::onepc_e2e
