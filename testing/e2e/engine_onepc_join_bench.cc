// JoinChannel to the first decoded frame of a remote camera, on the engine's
// default path (the one-connection conference client) against the
// multi-connection client ("enable_one_pc_v1" off), in the same run, on the
// two-engine stage (engine_onepc_stage.h): alice joins and publishes her
// camera; then bob, a fresh engine that publishes his own camera and
// microphone as he joins, calls JoinChannel, and the time runs until his
// sink on alice's camera decodes its first frame. The sink goes on as soon
// as the engine knows alice's camera, as an application's renderer does.
// Each sample makes both engines afresh (peer processes of their own) and
// ends them after both left; the sides alternate which goes first.
//
// Limit: the default path's median at most the multi-connection median.
// Figures (milliseconds, the median and every sample of each side) go to
// stdout. Flags of its own (beside GoogleTest's): --samples=N (10);
// --warm_srtp: every peer process keeps SRTP warm from its start, before
// any engine (the dependency factory of each engine does it as it is made);
// --keep_logs=DIR: the engines' logs and the fixture's lines of the run are
// copied into DIR (for a trace of where the time goes).
// Run:
// build-*/engine_onepc_join_bench
//
// Beside it, KeepSrtpWarmTest: with the kept SRTP session, later sessions
// are keyed in milliseconds (ctest runs this one alone).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pc/srtp_session.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "rtc_base/ssl_stream_adapter.h"
#include "sdk/base/srtp_warmup.h"
#include "testing/bench_stats.h"
#include "testing/e2e/engine_onepc_stage.h"

namespace vela::onepc_e2e {
namespace {

using Clock = std::chrono::steady_clock;
using vela::testing::Median;
using vela::testing::MsSince;

constexpr double kLimit = 1.0;
constexpr int kTimeoutMs = 30000;
constexpr int kMaxFailedSamples = 3;
// Peer mode: set, the peer keeps SRTP warm from its start.
constexpr char kWarmSrtpEnv[] = "VELA_ONEPC_JOIN_WARM_SRTP";

int g_samples = 10;
std::string g_keep_logs;

struct Side {
  const char* name;
  const char* extras;
  std::vector<double> decoded_ms;  // JoinChannel to the first decoded frame
  std::vector<double> sink_ms;     // JoinChannel to the sink on alice's camera
};

class OnePcJoinBench : public OnePcCallTest {
 protected:
  void TearDown() override {
    if (!g_keep_logs.empty() && !work_dir_.empty()) {
      std::error_code error;
      std::filesystem::create_directories(g_keep_logs, error);
      std::filesystem::copy(work_dir_, g_keep_logs,
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                            error);
      std::ofstream(g_keep_logs + "/fixture.log") << fixture().lines.All();
    }
    OnePcCallTest::TearDown();
  }

  static std::unique_ptr<Engine> NewEngine(const User& user) {
    return std::unique_ptr<Engine>(new Engine{user, {}, nullptr});
  }

  // Nobody of the channel still online at the fixture.
  bool RoomEmpty() {
    rapidjson::Document d;
    d.Parse(fixture().Room(kChannel).c_str());
    if (d.HasParseError() || !d.IsObject()) return false;
    if (!d.HasMember("participants")) return true;
    for (const auto& p : d["participants"].GetArray()) {
      if (p.IsObject() && p.HasMember("online") && p["online"].IsBool() && p["online"].GetBool()) return false;
    }
    return true;
  }

  // One sample of `side`: false (with a failure) when it did not complete.
  bool Sample(Side& side) {
    SCOPED_TRACE(side.name);
    std::unique_ptr<Engine> alice = NewEngine(kAlice);
    std::unique_ptr<Engine> bob = NewEngine(kBob);
    const bool done = Run(side, *alice, *bob);
    for (Engine* e : {bob.get(), alice.get()}) {
      if (!e->process) continue;
      if (e->process->Call("leave", 5000) == "0") e->events.WaitFor("leave:", 10000);
      e->process->Quit();
      e->process.reset();
    }
    if (!Eventually([&] { return RoomEmpty() && fixture().OnePcConnections().empty(); }, 20000, 100)) {
      ADD_FAILURE() << "the channel did not empty: " << fixture().Room(kChannel);
      return false;
    }
    return done;
  }

  // What the media server holds of each one-connection connection (the
  // failure's context).
  std::string ServerView() {
    std::string view;
    for (const auto& c : fixture().OnePcConnections()) {
      rapidjson::Document stats;
      view += "\n" + c.user + " " + c.direction + ": ";
      if (!ServerStats(c.id, &stats)) continue;
      rapidjson::StringBuffer text;
      rapidjson::Writer<rapidjson::StringBuffer> writer(text);
      stats.Accept(writer);
      view += text.GetString();
    }
    return view;
  }

  bool Run(Side& side, Engine& alice, Engine& bob) {
    if (!StartPeer(alice, side.extras) || !StartPeer(bob, side.extras) || !Join(alice)) return false;
    if (alice.events.WaitFor("vpub:2->3", kTimeoutMs) < 0) {
      ADD_FAILURE() << "alice's camera not published: " << alice.events.All();
      return false;
    }
    const Clock::time_point start = Clock::now();
    if (const std::string r = bob.process->Call("join", 5000); r != "0") {
      ADD_FAILURE() << "bob's JoinChannel " << r;
      return false;
    }
    // AddRemoteVideoSink is refused until the engine knows the stream.
    while (bob.process->Call(std::string("sink ") + kAlice.name, 5000) != "0") {
      if (MsSince(start) > kTimeoutMs) {
        ADD_FAILURE() << "bob never knew alice's camera: " << bob.events.All();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double sink_ms = MsSince(start);
    if (bob.events.WaitFor("decoded", kTimeoutMs) < 0) {
      ADD_FAILURE() << "bob decoded no frame of alice: " << bob.events.All() << "\nthe media server: "
                    << ServerView();
      return false;
    }
    const double decoded_ms = MsSince(start);
    if (bob.events.Count("join:0") != 1) {
      ADD_FAILURE() << "bob's join: " << bob.events.All();
      return false;
    }
    side.decoded_ms.push_back(decoded_ms);
    side.sink_ms.push_back(sink_ms);
    return true;
  }
};

// With the kept session, a session made and keyed, destroyed, and another
// made and keyed find the crypto library running: each takes a few
// milliseconds, where the first of a process takes a few hundred (the
// library started, and stopped again with its last session).
TEST(KeepSrtpWarmTest, LaterSessionsFindTheCryptoLibraryRunning) {
  zuv::base::KeepSrtpWarm();
  ASSERT_TRUE(Eventually([] { return zuv::base::SrtpKeptWarm(); }, 10000, 10));
  const uint8_t key[30] = {2};
  for (int i = 0; i < 2; ++i) {
    const Clock::time_point start = Clock::now();
    {
      cricket::SrtpSession session;
      ASSERT_TRUE(session.SetRecv(rtc::kSrtpAes128CmSha1_80, key, sizeof(key), {}));
    }
    EXPECT_LT(MsSince(start), 100) << "session " << i;
  }
}

std::string Row(const std::vector<double>& values) {
  std::string text;
  for (double v : values) text += " " + std::to_string(static_cast<int>(v + 0.5));
  return text;
}

TEST_F(OnePcJoinBench, JoinToFirstDecodedRemoteFrameOnePcAgainstMultiConnection) {
  Side onepc{"one-connection", kDefaultPathExtras, {}, {}};
  Side multi{"multi-connection", kMultiPcExtras, {}, {}};
  // A sample that does not complete fails the test; the others still give
  // their figures, up to kMaxFailedSamples failures.
  int failed = 0;
  for (int i = 0; i < g_samples && failed < kMaxFailedSamples; ++i) {
    Side* order[2] = {&onepc, &multi};
    if (i % 2) std::swap(order[0], order[1]);
    for (Side* side : order) {
      if (!Sample(*side)) {
        ADD_FAILURE() << side->name << " sample " << i << " did not complete";
        ++failed;
      }
    }
  }
  ASSERT_FALSE(onepc.decoded_ms.empty() || multi.decoded_ms.empty());
  for (const Side* side : {&onepc, &multi}) {
    printf("%-16s join to first decoded frame: median %.0f ms of %zu (samples%s); to the sink: median %.0f ms\n",
           side->name, Median(side->decoded_ms), side->decoded_ms.size(), Row(side->decoded_ms).c_str(),
           Median(side->sink_ms));
  }
  const double ratio = Median(onepc.decoded_ms) / Median(multi.decoded_ms);
  printf("one-connection / multi-connection: %.2f (limit %.2f)\n", ratio, kLimit);
  fflush(stdout);
  EXPECT_LE(ratio, kLimit);
}

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) {
  if (getenv(vela::onepc_e2e::kPeerUserEnv)) {
    if (getenv(vela::onepc_e2e::kWarmSrtpEnv)) zuv::base::KeepSrtpWarm();
    return vela::onepc_e2e::RunPeer();
  }
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--samples=", 10) == 0) vela::onepc_e2e::g_samples = std::max(1, atoi(argv[i] + 10));
    if (strncmp(argv[i], "--keep_logs=", 12) == 0) vela::onepc_e2e::g_keep_logs = argv[i] + 12;
    if (strcmp(argv[i], "--warm_srtp") == 0) setenv(vela::onepc_e2e::kWarmSrtpEnv, "1", 1);
  }
  return RUN_ALL_TESTS();
}
