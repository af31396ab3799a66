// A call between two engines on the engine's default path (the built-in
// settings choose the one-connection conference client): alice and bob, each
// in a process of its own (this program in peer mode), join one channel of
// the scheduling and conference fixtures with the loopback media server,
// publish a camera (pushed counter frames, each engine its own counter
// range) and a microphone (a sine source of a private PulseAudio server per
// engine, 440 and 660 Hz) and subscribe to each other's camera. The fixture
// counts their connections and batch requests, the media server what
// arrives on every uplink ssrc (frames per layer, each sender's tone); each
// engine's sink reads the other's counters. Remote audio reaches an engine on
// the built-in settings as the server's mix (audio SFU is off): once the
// channel has one, each engine plays out the other's tone. Further cases
// bring in carol (970 Hz, a third counter range) late and let one leave, and
// mute and unmute alice's camera and microphone, with alice's peer on the
// C++ API and on the C API.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <vector>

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

  // The channel's conference mix: each engine subscribes it on its downlink
  // and plays out the other's tone, forwarded by the server without its own.
  ASSERT_TRUE(AddConferenceMix());
  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    SCOPED_TRACE(e->user.name);
    Heard heard;
    EXPECT_TRUE(Hears(*e, other->user.tone_hz, &heard)) << heard.hz << " Hz at " << heard.rms;
  }
  for (const User& u : {kAlice, kBob}) {
    EXPECT_EQ(ConnectionCounts(u.name), (std::map<std::string, int>{{"in", 1}, {"out", 1}})) << u.name;
  }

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
  Heard heard;
  EXPECT_TRUE(Hears(bob_, kAlice.tone_hz, &heard, 10000)) << "bob hears alice: " << heard.hz << " Hz at " << heard.rms;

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

// On the multi-connection path a remote user's playout volume set through
// the engine is what is heard of her: bob hears alice's tone about 6 dB
// lower at 50, not at all at 0 and as before at 100, while carol's tone
// beside hers keeps its level; carol's volume, set at bob before she
// joined (no subscription of hers yet to take it), holds for her audio
// subscribed later, until bob sets it back to 100. Each tone bob hears is
// read against the same tone at the third engine, which plays it at 100,
// both read at once: a sender's level moves for a while after her join
// (her gain control raises the microphone: in one run carol's rose from
// 0.075 to 0.101 of full scale at bob over the steps, and from 0.150 to
// 0.201 at alice), and two listeners of one stream hear it move alike.
// So read, alice's tone at bob was -6.00 to -6.04 dB at 50 and -0.01 to
// +0.05 dB back at 100, carol's -5.95 to -6.12 dB at her kept 50 and -0.12
// to +0.07 dB at 100, in nine runs (load 42-140): a gain off by a factor of
// two in power (-3 dB) or applied twice (-12 dB) falls well outside.
constexpr double kVolumeToleranceDb = 1.0;
TEST_F(OnePcCallTest, RemoteUserPlayoutVolumeIsHeardOnTheMultiConnectionPath) {
  // Microphones only: no camera goes out, which spares the media server
  // the decoding of three cameras' layers (on a loaded host it fell seconds
  // behind, round trips of 8 s, and every playout went silent).
  for (Engine* e : {&alice_, &bob_, &carol_}) {
    ASSERT_TRUE(StartPeer(*e, kMultiPcExtras));
    ASSERT_EQ(e->process->Call("camera 0", 5000), "0");
  }
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  EXPECT_EQ(bob_.process->Call("volume-remote carol 50", 5000), "-1") << "no audio of carol's to take it yet";
  ASSERT_TRUE(Join(carol_));
  const std::vector<int> tones = {kAlice.tone_hz, kCarol.tone_hz};
  std::string last;
  ASSERT_TRUE(PlaysTones(bob_, tones, {}, &last)) << last;
  ASSERT_TRUE(PlaysTones(alice_, {kCarol.tone_hz}, {}, &last)) << last;
  ASSERT_TRUE(PlaysTones(carol_, {kAlice.tone_hz}, {}, &last)) << last;
  const auto db = [](double level, double reference) {
    return level > 0 && reference > 0 ? 20 * std::log10(level / reference) : -999.0;
  };
  // One reading of the three playouts at once: alice's and carol's tones at
  // bob, then alice's at carol and carol's at alice; empty when one of them
  // gave no answer.
  const auto read = [&] {
    auto at_carol = std::async(std::launch::async, [&] { return Tones(carol_, {kAlice.tone_hz}); });
    auto at_alice = std::async(std::launch::async, [&] { return Tones(alice_, {kCarol.tone_hz}); });
    const std::vector<double> at_bob = Tones(bob_, tones);
    const std::vector<double> alice_ref = at_carol.get(), carol_ref = at_alice.get();
    if (at_bob.empty() || alice_ref.empty() || carol_ref.empty()) return std::vector<double>();
    return std::vector<double>{at_bob[0], at_bob[1], alice_ref[0], carol_ref[0]};
  };
  // Each tone at bob in dB against the same tone at the other listener.
  const auto relative = [&](const std::vector<double>& r) {
    return std::vector<double>{db(r[0], r[2]), db(r[1], r[3])};
  };
  // The last of three readings in a row in which each tone that plays
  // (alice's only when `alice_playing`) reads kToneFloor or more at both
  // listeners and each figure is within 0.25 dB of that last one's (at most
  // twenty readings); with `settled` false, the last reading.
  const auto steady = [&](bool alice_playing, bool* settled) {
    std::vector<std::vector<double>> window;
    std::vector<double> last_read;
    *settled = false;
    for (int i = 0; i < 20 && !*settled; ++i) {
      const std::vector<double> next = read();
      if (next.empty()) continue;
      last_read = next;
      const size_t first = alice_playing ? 0 : 1;
      bool heard = true;
      for (size_t t = first; t < tones.size(); ++t) heard = heard && next[t] >= kToneFloor && next[t + 2] >= kToneFloor;
      // A reading without a tone (a stall of the media server under load
      // silences it at both) starts the run again.
      if (!heard) {
        window.clear();
        continue;
      }
      window.push_back(next);
      if (window.size() > 3) window.erase(window.begin());
      *settled = window.size() == 3;
      for (size_t t = first; *settled && t < tones.size(); ++t) {
        for (const auto& reading : window) {
          *settled = *settled && std::abs(relative(reading)[t] - relative(window.back())[t]) <= 0.25;
        }
      }
    }
    return last_read;
  };

  struct Step {
    const char* command;  // at bob, before the reading; null: none
    double alice_db;      // at bob against carol's playout of her; NaN: silent
    double carol_db;      // at bob against alice's playout of her
  };
  const Step steps[] = {
      {nullptr, 0.0, -6.02},
      {"volume-remote alice 50", -6.02, -6.02},
      {"volume-remote alice 0", std::nan(""), -6.02},
      {"volume-remote alice 100", 0.0, -6.02},
      {"volume-remote carol 100", 0.0, 0.0},
  };
  std::ostringstream figures;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command ? step.command : "carol's kept volume");
    if (step.command) {
      EXPECT_EQ(bob_.process->Call(step.command, 5000), "0");
    }
    // The gain applies to the next 10 ms of playout; each reading is of the
    // last half second of one second begun after it.
    std::vector<double> levels;
    if (std::isnan(step.alice_db)) {
      const bool silent = Eventually(
          [&] {
            levels = Tones(bob_, tones);
            return levels.size() == 3 && levels[0] < kToneCeiling;
          },
          10000, 100);
      EXPECT_TRUE(silent) << (levels.empty() ? "no reading" : "alice at " + std::to_string(levels[0]));
    }
    bool settled = false;
    levels = steady(!std::isnan(step.alice_db), &settled);
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_TRUE(settled) << "last reading at bob " << levels[0] << " " << levels[1] << ", at carol " << levels[2]
                         << ", at alice " << levels[3];
    const std::vector<double> rel = relative(levels);
    if (std::isnan(step.alice_db)) {
      EXPECT_LT(levels[0], kToneCeiling) << "alice at bob";
    } else {
      EXPECT_NEAR(rel[0], step.alice_db, kVolumeToleranceDb) << "alice: " << levels[0] << " vs " << levels[2];
    }
    EXPECT_NEAR(rel[1], step.carol_db, kVolumeToleranceDb) << "carol: " << levels[1] << " vs " << levels[3];
    figures << (step.command ? step.command : "kept carol 50") << ": "
            << levels[0] << "/" << levels[2] << " " << levels[1] << "/" << levels[3] << " (" << rel[0] << " "
            << rel[1] << " dB); ";
  }
  RecordProperty("alice_carol_levels", figures.str());
  std::printf("alice and carol at bob / at the other: %s\n", figures.str().c_str());
  EXPECT_EQ(bob_.process->Call("volume-remote nobody 50", 5000), "-1");
}

// ---- A third participant, mute and unmute ------------------------------------

// carol joins the call of alice and bob late: she receives both cameras
// (each sink reads that sender's own counters, in order) and both tones
// (the server's mix), and they receive hers. Then bob leaves: he goes
// offline at both others, his camera's frames stop at their sinks and his
// tone leaves their mix, while alice and carol go on with each other.
TEST_F(OnePcCallTest, ALateThirdParticipantReceivesBothAndALeaversStreamsEndAtTheOthers) {
  ASSERT_TRUE(StartCall(kDefaultPathExtras));
  ASSERT_TRUE(AddConferenceMix());
  ASSERT_TRUE(StartPeer(carol_, kDefaultPathExtras));
  ASSERT_TRUE(Join(carol_));
  // Her microphone's audio published, both others hear her in the mix
  // within 2 s (a reading of their playout begun by then carries her tone).
  ASSERT_GE(carol_.events.WaitFor("apub:2->3", 10000), 0) << carol_.events.All();
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    double levels[2] = {-1, -1};
    std::thread bob_listens([&] { HearsToneBy(bob_, kCarol.tone_hz, deadline, &levels[1]); });
    const bool alice_hears = HearsToneBy(alice_, kCarol.tone_hz, deadline, &levels[0]);
    bob_listens.join();
    EXPECT_TRUE(alice_hears) << "alice: " << kCarol.tone_hz << "=" << levels[0];
    EXPECT_GE(levels[1], kToneFloor) << "bob: " << kCarol.tone_hz << "=" << levels[1];
  }
  for (Engine* other : {&alice_, &bob_}) {
    EXPECT_GE(carol_.events.WaitFor(std::string("online:") + other->user.name, 10000), 0) << carol_.events.All();
    ASSERT_TRUE(SubscribesWithSink(carol_, *other));
  }
  for (Engine* e : {&alice_, &bob_}) {
    EXPECT_GE(e->events.WaitFor("online:carol", 10000), 0) << e->events.All();
    ASSERT_TRUE(SubscribesWithSink(*e, carol_));
  }

  Engine* const all[] = {&alice_, &bob_, &carol_};
  for (Engine* e : all) {
    for (Engine* other : all) {
      if (other == e) continue;
      SCOPED_TRACE(std::string(e->user.name) + " reads " + other->user.name);
      SinkFigures f;
      EXPECT_TRUE(ReadsCountersOf(*e, other->user, 30, &f)) << Text(f);
      EXPECT_EQ(kLayerWidths.count(f.width), 1u) << f.width;
    }
  }
  // Each still hears the two others in the mix, not itself, within 3 s: a
  // sender's tone gated off meanwhile fails here.
  for (Engine* e : all) {
    std::vector<int> others;
    for (Engine* other : all) {
      if (other != e) others.push_back(other->user.tone_hz);
    }
    std::string tones;
    EXPECT_TRUE(PlaysTones(*e, others, {e->user.tone_hz}, &tones, 3000)) << e->user.name << ": " << tones;
  }
  // Each one's own tone comes through its audio processing whole while the
  // others play at its speaker: every 100 ms window of 2 s of processed
  // capture carries it (an echo canceller taking it for echo gates it off).
  const auto processes_own_tone_whole = [](Engine& e) {
    std::istringstream reply(e.process->Call("capture 2000", 10000));
    std::vector<int> figures;  // captured, processed, published: 4 each
    for (int v; reply >> v;) figures.push_back(v);
    ASSERT_EQ(figures.size(), 12u) << e.user.name;
    EXPECT_GE(figures[4], 15) << e.user.name << ": processed windows";
    EXPECT_EQ(figures[5], figures[4]) << e.user.name << ": processed windows with the tone (captured, processed, "
                                      << "published: " << reply.str() << ")";
  };
  for (Engine* e : all) processes_own_tone_whole(*e);
  EXPECT_EQ(ConnectionCounts(kCarol.name), (std::map<std::string, int>{{"in", 1}, {"out", 1}}));
  EXPECT_EQ(fixture().CountRequestsOf("create-peer-connection", kCarol.name), 2);

  ASSERT_EQ(bob_.process->Call("leave", 5000), "0");
  EXPECT_GE(bob_.events.WaitFor("leave:0", 10000), 0) << bob_.events.All();
  for (auto [e, other] : {std::pair{&alice_, &carol_}, std::pair{&carol_, &alice_}}) {
    SCOPED_TRACE(e->user.name);
    // The API's events of a leaver: its camera's subscription ends, it has
    // no tracks left and it is offline (reason 0, it left).
    for (const char* event : {"video:bob:3->1", "track:bob:0:0", "offline:bob:0"}) {
      EXPECT_GE(e->events.WaitFor(event, 10000), 0) << event << ": " << e->events.All();
    }
    EXPECT_TRUE(SinkStops(*e, kBob.name)) << "bob's frames still reach the sink";
    std::string tones;
    EXPECT_TRUE(PlaysTones(*e, {other->user.tone_hz}, {kBob.tone_hz, e->user.tone_hz}, &tones)) << tones;
    SinkFigures f;
    EXPECT_TRUE(ReadsCountersOf(*e, other->user, 30, &f)) << Text(f);
    processes_own_tone_whole(*e);
  }
  EXPECT_TRUE(Eventually([&] { return ConnectionCounts(kBob.name).empty(); }, 10000, 100));
}

// Muting alice's camera and microphone (and bob muting alice's audio at his
// side), then unmuting: bob's sink gets black frames without a counter and
// bob plays silence, then her counters and her tone again; bob hears of
// each mute through the API's events. Taking the camera and microphone off
// and back on shows as alice's publish states. Run with alice's engine on
// the C++ API and on the C API.
class OnePcMuteTest : public OnePcCallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OnePcMuteTest, MuteAndUnmuteReachTheFarEndAsSilenceAndBlackThenContent) {
  const bool c_api = GetParam();
  ASSERT_TRUE(StartCall(kDefaultPathExtras, c_api));
  ASSERT_TRUE(AddConferenceMix());
  std::string tones;
  SinkFigures f;
  ASSERT_TRUE(PlaysTones(bob_, {kAlice.tone_hz}, {}, &tones)) << tones;
  ASSERT_TRUE(ReadsCountersOf(bob_, kAlice, 15, &f)) << Text(f);
  EXPECT_GT(f.luma, 40) << "the counter pattern is not black";

  // The camera muted: no counter reaches bob any more. A mute pauses the
  // track at the server (a "pause" stream control), so bob gets no frame
  // or, should one come, a black one.
  ASSERT_EQ(alice_.process->Call("mute-video 1", 5000), "0");
  EXPECT_GE(bob_.events.WaitFor("vmuted:alice:1:1", 10000), 0) << bob_.events.All();
  EXPECT_TRUE(SinkStops(bob_, kAlice.name)) << "counters still reach bob";
  const int frames = FiguresOf(bob_, kAlice.name).frames;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f = FiguresOf(bob_, kAlice.name);
  EXPECT_TRUE(f.frames == frames || (f.luma >= 0 && f.luma < 20))
      << f.frames - frames << " frames in the last second, luma " << f.luma;
  ASSERT_EQ(alice_.process->Call("mute-video 0", 5000), "0");
  EXPECT_GE(bob_.events.WaitFor("vmuted:alice:0:1", 10000), 0) << bob_.events.All();
  EXPECT_TRUE(ReadsCountersOf(bob_, kAlice, 15, &f)) << Text(f);

  // The microphone muted: silence at bob, then the tone again.
  ASSERT_EQ(alice_.process->Call("mute-audio 1", 5000), "0");
  EXPECT_GE(bob_.events.WaitFor("amuted:alice:1", 10000), 0) << bob_.events.All();
  EXPECT_TRUE(PlaysTones(bob_, {}, {kAlice.tone_hz}, &tones)) << tones;
  ASSERT_EQ(alice_.process->Call("mute-audio 0", 5000), "0");
  EXPECT_GE(bob_.events.WaitFor("amuted:alice:0", 10000), 0) << bob_.events.All();
  EXPECT_TRUE(PlaysTones(bob_, {kAlice.tone_hz}, {}, &tones)) << tones;

  // bob's remote audio off and on at his side: silence, then the tone. It
  // is the server's mix, which carries no stream of alice's own, so muting
  // alice by user is kept for such a stream and changes nothing here.
  ASSERT_EQ(bob_.process->Call("sub-audio 0", 5000), "0");
  EXPECT_TRUE(PlaysTones(bob_, {}, {kAlice.tone_hz}, &tones)) << tones;
  ASSERT_EQ(bob_.process->Call("sub-audio 1", 5000), "0");
  EXPECT_TRUE(PlaysTones(bob_, {kAlice.tone_hz}, {}, &tones)) << tones;
  ASSERT_EQ(bob_.process->Call("mute-remote alice 1", 5000), "0");
  ASSERT_EQ(bob_.process->Call("mute-remote alice 0", 5000), "0");

  // The microphone and camera off and on again: alice's publish states.
  const int apub = alice_.events.Count("apub:");
  ASSERT_EQ(alice_.process->Call("mic 0", 5000), "0");
  EXPECT_GE(alice_.events.WaitFor("apub:3->", 10000), 0) << alice_.events.All();
  EXPECT_TRUE(PlaysTones(bob_, {}, {kAlice.tone_hz}, &tones)) << tones;
  ASSERT_EQ(alice_.process->Call("mic 1", 5000), "0");
  EXPECT_GE(alice_.events.WaitFor("apub:", 10000, apub + 2), 0) << alice_.events.All();
  EXPECT_GE(alice_.events.WaitFor("apub:2->3", 10000, 2), 0) << alice_.events.All();
  EXPECT_TRUE(PlaysTones(bob_, {kAlice.tone_hz}, {}, &tones)) << tones;
  ASSERT_EQ(alice_.process->Call("camera 0", 5000), "0");
  EXPECT_GE(alice_.events.WaitFor("vpub:3->", 10000), 0) << alice_.events.All();
  EXPECT_GE(bob_.events.WaitFor("video:alice:3->1", 10000), 0) << bob_.events.All();
  EXPECT_TRUE(SinkStops(bob_, kAlice.name)) << "counters still reach bob";
  ASSERT_EQ(alice_.process->Call("camera 1", 5000), "0");
  EXPECT_GE(alice_.events.WaitFor("vpub:2->3", 10000, 2), 0) << alice_.events.All();
  ASSERT_GE(bob_.events.WaitFor("video:alice:2->3", 10000, 2), 0) << bob_.events.All();
  // A sink belongs to the stream it was added to: the new publication is a
  // new stream.
  bob_.process->Call("unsink alice", 5000);
  ASSERT_EQ(bob_.process->Call("sink alice", 5000), "0");
  EXPECT_TRUE(ReadsCountersOf(bob_, kAlice, 15, &f)) << Text(f);
}

INSTANTIATE_TEST_SUITE_P(Api, OnePcMuteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "CApi" : "CppApi"; });

// ---- Failover and repeated calls ---------------------------------------------

// A one-connection request of a user as the fixture got it.
struct SeenRequest {
  std::string connection;
  std::string direction;
  int failover = -1;  // the "failover" member: -1 absent, else 0 or 1
};
std::vector<SeenRequest> RequestsOf(zuv::signal::test::ConferenceFixture& fixture, const std::string& name,
                                    const std::string& user) {
  std::vector<std::string> sids;
  std::vector<SeenRequest> seen;
  fixture.lines.Count([&](const rapidjson::Document& d) {
    if (zuv::signal::test::ConferenceFixture::Is(d, "joined") && sio::test::Str(d, "user") == user) {
      sids.push_back(sio::test::Str(d, "sid"));
    }
    if (zuv::signal::test::ConferenceFixture::Is(d, "request") && sio::test::Str(d, "name") == name &&
        std::find(sids.begin(), sids.end(), sio::test::Str(d, "sid")) != sids.end() && d.HasMember("data") &&
        d["data"].IsObject()) {
      SeenRequest r;
      r.connection = sio::test::Str(d["data"], "connectionId");
      r.direction = sio::test::Str(d["data"], "direction");
      if (d["data"].HasMember("failover") && d["data"]["failover"].IsBool()) r.failover = d["data"]["failover"].GetBool();
      seen.push_back(r);
    }
    return false;
  });
  return seen;
}

// The server's failover mid-call: every connection of both engines is told
// to re-offer ("serverFailover" "reoffer" with its connection id). The
// uplinks re-offer under their ids and put every track back on its recorded
// ssrcs; the downlinks ("resub" in the built-in settings) re-offer under new
// ids and subscribe again. Media resumes on the same uplink ssrcs, every
// layer, and each engine reads the other's counters again, in order.
TEST_F(OnePcCallTest, FailoverReofferMidCallResumesMediaOnTheSameSsrcs) {
  ASSERT_TRUE(StartCall(kDefaultPathExtras));
  ExpectEachReadsTheOther();

  struct Before {
    std::string uplink, downlink, pid;
    std::set<uint32_t> video, audio;
  };
  std::map<std::string, Before> before;
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    Before& b = before[u.name];
    for (const auto& c : fixture().OnePcConnections()) {
      if (c.user != u.name) continue;
      (c.direction == "in" ? b.uplink : b.downlink) = c.id;
      b.pid = c.pid;
    }
    ASSERT_FALSE(b.uplink.empty());
    ASSERT_FALSE(b.downlink.empty());
    UplinkFigures figures;
    ASSERT_TRUE(Eventually(
        [&] {
          figures = Uplink(b.uplink);
          if (figures.video_widths != kLayerWidths || figures.audio_hz.size() != 1) return false;
          for (const auto& [ssrc, frames] : figures.video_frames) {
            if (frames < 30) return false;
          }
          return true;
        },
        20000, 200))
        << figures.video_frames.size() << " video ssrcs";
    for (const auto& [ssrc, frames] : figures.video_frames) b.video.insert(ssrc);
    for (const auto& [ssrc, hz] : figures.audio_hz) b.audio.insert(ssrc);
    ASSERT_EQ(b.video.size(), kLayerWidths.size());
    ASSERT_EQ(fixture().CountRequestsOf("create-peer-connection", u.name), 2);
  }

  for (const auto& [user, b] : before) {
    for (const std::string& connection : {b.uplink, b.downlink}) {
      fixture().Push("serverFailover",
                     R"({"actions":[{"actionName":"reoffer","connectionId":")" + connection + R"("}]})", "", true,
                     b.pid);
    }
  }

  // The fixture sees each engine re-offer both connections: the uplink under
  // its id as a failover, the downlink under a new one.
  std::map<std::string, std::string> new_downlinks;
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    const Before& b = before[u.name];
    std::vector<SeenRequest> offers;
    EXPECT_TRUE(Eventually(
        [&] {
          offers = RequestsOf(fixture(), "create-peer-connection", u.name);
          return offers.size() >= 4;
        },
        20000, 100))
        << offers.size() << " offers";
    ASSERT_EQ(offers.size(), 4u);
    std::map<std::string, SeenRequest> again;
    for (size_t i = 2; i < offers.size(); ++i) again[offers[i].direction] = offers[i];
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again["in"].connection, b.uplink);
    EXPECT_EQ(again["in"].failover, 1);
    EXPECT_NE(again["out"].connection, b.downlink);
    EXPECT_FALSE(again["out"].connection.empty());
    new_downlinks[u.name] = again["out"].connection;
  }

  // Media resumes: each engine reads the other's counters again, in order.
  ExpectEachReadsTheOther();

  // The server receives on exactly the ssrcs of before, every layer, and
  // each layer's count rises again; each sender's tone is there.
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    const Before& b = before[u.name];
    UplinkFigures start = Uplink(b.uplink), now;
    EXPECT_TRUE(Eventually(
        [&] {
          now = Uplink(b.uplink);
          std::set<uint32_t> video, audio;
          for (const auto& [ssrc, frames] : now.video_frames) {
            video.insert(ssrc);
            if (frames < start.video_frames[ssrc] + 30) return false;
          }
          for (const auto& [ssrc, hz] : now.audio_hz) audio.insert(ssrc);
          return video == b.video && audio == b.audio && std::abs(now.audio_hz.begin()->second - u.tone_hz) <= 10;
        },
        20000, 200))
        << now.video_frames.size() << " video ssrcs, " << now.audio_hz.size() << " audio ssrcs";
    EXPECT_EQ(now.video_widths, kLayerWidths);
    for (const auto& [ssrc, disorder] : now.video_disorder) EXPECT_EQ(disorder, 0) << ssrc;
  }

  // No batch beyond the failover's: no publish again (the tracks went back
  // on their ssrcs), one subscription again on each new downlink.
  for (const User& u : {kAlice, kBob}) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(fixture().CountRequestsOf("batch-publish", u.name), 1);
    const std::vector<SeenRequest> subscribes = RequestsOf(fixture(), "batch-subscribe", u.name);
    ASSERT_EQ(subscribes.size(), 2u);
    EXPECT_EQ(subscribes[1].connection, new_downlinks[u.name]);
    EXPECT_EQ(fixture().CountRequestsOf("create-peer-connection", u.name), 4);
    EXPECT_EQ(ConnectionOf(u.name, "in"), before[u.name].uplink);
    // The downlink goes on under its new id (the old one is not closed: it
    // belonged to the server that failed over).
    bool open = false;
    for (const auto& c : fixture().OnePcConnections()) open |= c.id == new_downlinks[u.name] && c.direction == "out";
    EXPECT_TRUE(open) << new_downlinks[u.name];
  }
}

// 20 calls (publish, join, subscribe, leave; the first and the last also
// decode each other's camera) in the same two engine processes: after the
// last, each process has no more threads and descriptors than after the
// first, and its live heap and resident memory grew by less than a bound.
// Under LeakSanitizer a peer that leaked exits non-zero with the sanitizer's
// report, which its Quit tells.
TEST_F(OnePcCallTest, TwentyCallsInTheSameEnginesLeaveThreadsDescriptorsAndMemoryAtBaseline) {
  constexpr int kCalls = 20;
  // Each call makes threads of its own, and the allocator gives a new thread
  // an arena of its own while others are alive: the pages those arenas kept
  // (24-35 MiB after 19 calls) are no leak. With two arenas the engines'
  // resident memory follows their heap: trimmed, 19 calls grew it by 2.0-4.7
  // MiB on loopback, the live heap by 350-800 KiB (calls 2 to 20); the rest is
  // free memory the arenas keep on partly used pages. Of the blocks made in
  // calls 3-20 and live at the end, those that grow with the calls are 6.6
  // KiB a call: each publish and subscribe watchdog holds its released
  // channel's storage for its 120 s, and the engine's set of used SSRCs. A
  // leak of a call's connections or frame buffers (some 400 KiB a call) goes
  // past the bound. Under AddressSanitizer the
  // quarantine holds freed memory, and under ThreadSanitizer the runtime
  // keeps each ended thread's trace and the shadow of freed memory (19 calls
  // grew each engine by 72-87 MiB, its threads and descriptors back at
  // baseline): there the resident bound is loose, and the live heap, which
  // the sanitizer's allocator counts, is the bound that tells growth. A leak
  // of a call's connections or frame buffers (some 400 KiB a call, 7.6 MiB
  // over calls 2 to 20) goes past its 4 MiB.
  const std::vector<std::string> kPeerEnv = {"MALLOC_ARENA_MAX=2"};
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kResidentGrowthBound = 320u << 20;
#elif defined(__SANITIZE_THREAD__)
  constexpr size_t kResidentGrowthBound = 160u << 20;
#else
  constexpr size_t kResidentGrowthBound = 8u << 20;
#endif
  constexpr size_t kHeapGrowthBound = 4u << 20;
  struct Counts {
    size_t threads = 0, descriptors = 0, resident = 0, heap = 0;
  };
  auto counts = [](Engine& e) {
    Counts c;
    std::istringstream in(e.process->Call("counts", 5000));
    in >> c.threads >> c.descriptors >> c.resident >> c.heap;
    return c;
  };
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras, false, kPeerEnv));
  ASSERT_TRUE(StartPeer(bob_, kDefaultPathExtras, false, kPeerEnv));

  // One call; false (with a failure) when a step did not happen. `n`: the
  // call's number, which each awaited event reaches.
  auto call = [&](int n) {
    std::map<const Engine*, int> first_frames;
    for (const Engine* e : {&alice_, &bob_}) first_frames[e] = e->events.Count("first-frame:");
    for (Engine* e : {&bob_, &alice_}) {
      // A leave ended the local tracks: each call publishes them again.
      if (e->process->Call("camera 1", 5000) != "0" || e->process->Call("mic 1", 5000) != "0") {
        ADD_FAILURE() << e->user.name << " cannot publish in call " << n;
        return false;
      }
      if (e->process->Call("join", 5000) != "0" || e->events.WaitFor("join:", 20000, n) < 0 ||
          e->events.Count("join:0") != n) {
        ADD_FAILURE() << e->user.name << " join " << n << ": " << e->events.All();
        return false;
      }
    }
    for (Engine* e : {&bob_, &alice_}) {
      if (e->events.WaitFor("vpub:2->3", 20000, n) < 0 || e->events.WaitFor("apub:2->3", 20000, n) < 0) {
        ADD_FAILURE() << e->user.name << " did not publish in call " << n << ": " << e->events.All();
        return false;
      }
    }
    for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
      const std::string name = other->user.name;
      if (e->events.WaitFor("video:" + name + ":2->3", 20000, n) < 0 || e->process->Call("sink " + name, 5000) != "0") {
        ADD_FAILURE() << e->user.name << " did not subscribe to " << name << " in call " << n << ": " << e->events.All();
        return false;
      }
      // The media itself in the first call (the baseline's) and the last:
      // the first decoded frame and the sink reading the other's counters.
      if (n != 1 && n != kCalls) continue;
      SinkFigures f;
      if (e->events.WaitFor("first-frame:", 20000, first_frames[e] + 1) < 0 ||
          e->events.Count("first-frame:" + name + ":1") < 1 || !SinkRises(*e, 5, &f)) {
        ADD_FAILURE() << e->user.name << " got no frame of " << name << " in call " << n << ": " << e->events.All();
        return false;
      }
    }
    for (Engine* e : {&alice_, &bob_}) {
      if (e->process->Call("unsink", 5000) != "0" || e->process->Call("leave", 5000) != "0" ||
          e->events.WaitFor("leave:", 10000, n) < 0 || e->events.Count("leave:0") != n) {
        ADD_FAILURE() << e->user.name << " leave " << n << ": " << e->events.All();
        return false;
      }
    }
    if (!Eventually([&] { return fixture().OnePcConnections().empty(); }, 10000, 100)) {
      ADD_FAILURE() << "connections left at the server after call " << n;
      return false;
    }
    return true;
  };

  ASSERT_TRUE(call(1));
  // What the first call left (the engines' lazily made threads and caches)
  // is the baseline, once the leave's own threads ended.
  std::map<std::string, Counts> baseline;
  for (Engine* e : {&alice_, &bob_}) {
    Counts c = counts(*e), settled;
    Eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          settled = counts(*e);
          const bool same = settled.threads == c.threads && settled.descriptors == c.descriptors;
          c = settled;
          return same;
        },
        10000, 0);
    baseline[e->user.name] = settled;
  }
  for (int n = 2; n <= kCalls; ++n) {
    ASSERT_TRUE(call(n)) << "call " << n;
    if (n == 2 || n % 5 == 0) {
      for (Engine* e : {&alice_, &bob_}) {
        const Counts c = counts(*e);
        std::printf("%s after call %d: %zu threads, %zu descriptors, %zu KiB resident, %zu KiB live heap\n",
                    e->user.name, n, c.threads, c.descriptors, c.resident >> 10, c.heap >> 10);
      }
    }
  }
  for (Engine* e : {&alice_, &bob_}) {
    SCOPED_TRACE(e->user.name);
    const Counts base = baseline[e->user.name];
    Counts now;
    EXPECT_TRUE(Eventually(
        [&] {
          now = counts(*e);
          return now.threads > 0 && now.threads <= base.threads && now.descriptors <= base.descriptors;
        },
        15000, 250))
        << now.threads << " threads against " << base.threads << ", " << now.descriptors << " descriptors against "
        << base.descriptors;
    EXPECT_GT(now.resident, 0u);
    EXPECT_LT(now.resident, base.resident + kResidentGrowthBound)
        << (now.resident >> 10) << " KiB resident against " << (base.resident >> 10) << " KiB";
    EXPECT_GT(now.heap, 0u);
    EXPECT_LT(now.heap, base.heap + kHeapGrowthBound)
        << (now.heap >> 10) << " KiB live heap against " << (base.heap >> 10) << " KiB";
    std::printf("%s: threads %zu -> %zu, descriptors %zu -> %zu, resident %zu -> %zu KiB, live heap %zu -> %zu KiB\n",
                e->user.name, base.threads, now.threads, base.descriptors, now.descriptors, base.resident >> 10,
                now.resident >> 10, base.heap >> 10, now.heap >> 10);
  }
  // The engines end; with LeakSanitizer each process's exit status tells
  // whether anything was left unreleased.
  for (Engine* e : {&alice_, &bob_}) {
    EXPECT_TRUE(e->process->Quit(60000)) << e->user.name << " did not exit cleanly (a leak report above?)";
    e->process.reset();
  }
}

}  // namespace
}  // namespace vela::onepc_e2e

// The main of the two-engine call stage's program: the other files' peer
// kinds and flags are theirs (e2e_program.h).
int main(int argc, char** argv) { return vela::onepc_e2e::PeerOrTestsMain(argc, argv); }
