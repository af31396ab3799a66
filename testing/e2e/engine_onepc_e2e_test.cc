// A call between two engines on the engine's default path (the built-in
// settings choose the one-connection conference client): alice and bob, each
// in a process of its own (this program in peer mode), join one channel of
// the scheduling and conference fixtures with the loopback media server,
// publish a camera (pushed counter frames, each engine its own counter
// range) and a microphone (a sine source of a private PulseAudio server per
// engine, 440 and 660 Hz) and subscribe to each other's camera. The fixture
// counts their connections and batch requests, the media server what
// arrives on every uplink ssrc (frames per layer, each sender's tone); each
// engine's sink reads the other's counters. (Remote audio reaches an engine
// as the server's mix or, with audio SFU, as selective streams; the fixture
// offers neither for participants' tones, so no engine hears the other's.)
#include <gtest/gtest.h>

#include "testing/e2e/engine_onepc_stage.h"

namespace vela::onepc_e2e {
namespace {

TEST_F(OnePcCallTest, TwoEnginesCallOnOneUplinkAndOneDownlinkEach) {
  ASSERT_TRUE(StartCall(kDefaultPathExtras));

  // One uplink and one downlink connection per engine, one batch each way.
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(ConnectionCounts(u.name), (std::map<std::string, int>{{"in", 1}, {"out", 1}}));
    EXPECT_EQ(fixture().CountRequestsOf("create-peer-connection", u.name), 2);
    EXPECT_EQ(fixture().CountRequestsOf("batch-publish", u.name), 1);
    EXPECT_EQ(fixture().CountRequestsOf("batch-subscribe", u.name), 1);
  }

  // The server: frames on every layer ssrc of each camera, each sender's tone.
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    const std::string uplink = ConnectionOf(u.name, "in");
    ASSERT_FALSE(uplink.empty());
    UplinkFigures figures;
    const bool counted = Eventually(
        [&] {
          figures = Uplink(uplink);
          if (figures.video_frames.empty() || figures.audio_hz.size() != 1) return false;
          for (const auto& [ssrc, frames] : figures.video_frames) {
            if (frames < 30) return false;
          }
          return std::abs(figures.audio_hz.begin()->second - u.tone_hz) <= 10;
        },
        20000, 200);
    EXPECT_TRUE(counted) << figures.video_frames.size() << " video ssrcs, " << figures.audio_hz.size()
                         << " audio ssrcs";
    for (const auto& [ssrc, disorder] : figures.video_disorder) EXPECT_EQ(disorder, 0) << ssrc;
    EXPECT_EQ(figures.video_widths, kLayerWidths);
  }

  ExpectEachReadsTheOther();

  // alice's camera ends at bob with the API's events; no new connection.
  const int bob_tracks = bob_.events.Count("track:alice:");
  ASSERT_EQ(alice_.process->Call("camera 0", 5000), "0");
  EXPECT_GE(alice_.events.WaitFor("vpub:3->", 10000), 0) << alice_.events.All();
  EXPECT_GE(bob_.events.WaitFor("video:alice:3->1", 10000), 0) << bob_.events.All();
  // alice is left with her microphone.
  EXPECT_EQ(bob_.events.At(bob_.events.WaitFor("track:alice:", 10000, bob_tracks + 1)), "track:alice:1:0")
      << bob_.events.All();
  EXPECT_TRUE(Eventually([&] { return Figures(bob_).since_last_ms >= 1000; }, 10000, 100))
      << "frames still reach bob's sink";
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(fixture().CountRequestsOf("create-peer-connection", u.name), 2);
    EXPECT_EQ(ConnectionCounts(u.name), (std::map<std::string, int>{{"in", 1}, {"out", 1}}));
  }
  EXPECT_TRUE(Eventually(
      [&] {
        const UplinkFigures f = Uplink(ConnectionOf(kAlice.name, "in"));
        return f.audio_hz.size() == 1 && std::abs(f.audio_hz.begin()->second - kAlice.tone_hz) <= 10;
      },
      5000, 200))
      << "alice's microphone stays";

  // LeaveChannel closes every connection at the server.
  std::vector<std::string> connections;
  for (const auto& c : fixture().OnePcConnections()) connections.push_back(c.id);
  ASSERT_EQ(connections.size(), 4u);
  for (Engine* e : {&alice_, &bob_}) {
    EXPECT_EQ(e->process->Call("leave", 5000), "0");
    EXPECT_GE(e->events.WaitFor("leave:0", 10000), 0) << e->events.All();
  }
  EXPECT_TRUE(Eventually([&] { return fixture().OnePcConnections().empty(); }, 10000, 100));
  for (const std::string& c : connections) {
    rapidjson::Document stats;
    EXPECT_TRUE(Eventually([&] { return !ServerStats(c, &stats); }, 10000, 100)) << c << " still at the server";
  }

  // No secret of the run in any log file of either engine.
  const std::vector<std::string> secrets = RunSecrets();
  ASSERT_GE(secrets.size(), 8u);
  for (Engine* e : {&alice_, &bob_}) {
    EXPECT_TRUE(e->process->Quit());
    e->process.reset();
  }
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work_dir_)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret.substr(0, 4) << "…";
    }
  }
  EXPECT_GT(files, 0);
}

// The same call with the switch off: the multi-connection client, one
// connection per stream.
TEST_F(OnePcCallTest, SwitchedOffTheCallRunsOnTheMultiConnectionClient) {
  ASSERT_TRUE(StartCall(kMultiPcExtras));
  ExpectEachReadsTheOther();
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    EXPECT_TRUE(ConnectionCounts(u.name).empty());
    EXPECT_EQ(fixture().CountRequestsOf("batch-publish", u.name), 0);
    EXPECT_EQ(fixture().CountRequestsOf("batch-subscribe", u.name), 0);
    EXPECT_GE(fixture().CountRequestsOf("publish", u.name), 1);
  }
}

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) {
  if (getenv(vela::onepc_e2e::kPeerUserEnv)) return vela::onepc_e2e::RunPeer();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
