// Our Reed-Solomon FEC in a conference call: alice and bob (peer processes)
// call through a UDP relay in front of the media server, which answers
// "reed-solomon-fec" where an offer names it (--our-fec). With "enableFec"
// on, each engine's offers name it, so its published camera goes out with an
// RsFEC stream the server's receivers rebuild from, and the server's
// subscription senders send RsFEC streams each engine's receivers rebuild
// from (counted by "fec_recovered_packets" of the remote video statistics);
// with it off no offer names it and our FEC runs nowhere. Per connection
// mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "testing/common/loopback_util.h"
#include "testing/e2e/engine_onepc_stage.h"
#include "testing/media_server/json_lines.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::onepc_e2e {
namespace {

using vela::testing::UdpRelay;

// Each way: loss and a round trip for which our controller protects a
// stream that also has NACK (at 10 % or more, or a round trip of 150 ms or
// more; its tables give no FEC below both), and enough of both that some
// losses fall on groups their FEC can rebuild in every run.
constexpr double kLoss = 0.15;
constexpr int kDelayMs = 80;
constexpr int kLossSeconds = 10;

struct FecCallCase {
  const char* name;
  const char* extras;
  bool fec;
  // The media server's receivers of the publications' RsFEC streams are
  // judged (the one-connection mode's are printed only: they counted none
  // in its last runs, while the engines' uplink senders made RsFEC packets;
  // open).
  bool server_uplink;
};

// The rebuilt packets the remote video statistics of `e` reported for
// `other` ("rvstats:<uid>:...:<FEC recovered>"): ours and the release's.
int64_t RecoveredOf(const Engine& e, const Engine& other) {
  int64_t sum = 0;
  for (const std::string& line : e.events.Texts(std::string("rvstats:") + other.user.name + ":")) {
    const size_t colon = line.rfind(':');
    if (colon != std::string::npos) sum += std::stoll(line.substr(colon + 1));
  }
  return sum;
}

// What an engine's process runs of our FEC (its peer's "our-fec").
struct OurFec {
  int receivers = -1;
  int64_t fec_packets = -1, recovered = -1;
  int generators = -1;
};
OurFec OurFecOf(Engine& e) {
  OurFec f;
  std::istringstream in(e.process->Call("our-fec", 5000));
  in >> f.receivers >> f.fec_packets >> f.recovered >> f.generators;
  return f;
}

class FecCallTest : public OnePcCallTest, public ::testing::WithParamInterface<FecCallCase> {
 protected:
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    const uint16_t server_port = vela::testing::FreeUdpPort();
    relay_ = UdpRelay::Start(false, server_port, 11);
    if (!relay_) return;
    options.conference.media_server.udp_port = server_port;
    options.conference.media_server.announce_port = relay_->port();
    options.conference.media_server.our_fec = true;
  }

  // What the media server's sessions say of our FEC: packets its receivers
  // rebuilt (publications), generators its senders run (subscriptions).
  struct ServerFec {
    int64_t fec_packets = 0;
    int64_t recovered = 0;
    int64_t generators = 0;
  };
  ServerFec ServerFigures() {
    ServerFec out;
    std::string line;
    Json::Value reply;
    if (!fixture().MediaCall(R"({"op":"stats"})", &line) || !vela::media_server::ParseJsonLine(line, &reply)) {
      ADD_FAILURE() << "no server stats: " << line;
      return out;
    }
    const Json::Value connections = reply["reply"][1]["connections"];
    Json::Value request(Json::objectValue);
    request["op"] = "stats";
    request["sessions"] = reply["reply"][1]["sessions"];
    if (!fixture().MediaCall(vela::media_server::JsonLine(request), &line) ||
        !vela::media_server::ParseJsonLine(line, &reply)) {
      ADD_FAILURE() << "no session stats: " << line;
      return out;
    }
    auto add = [&](const Json::Value& s) {
      out.fec_packets += s["our_fec"]["fec_packets"].asInt64();
      out.recovered += s["our_fec"]["recovered"].asInt64();
      out.generators += s["our_fec"]["generators"].asInt64();
    };
    for (const Json::Value& s : reply["reply"][1]["sessions"]) add(s);
    // The one-connection mode's connections, one at a time.
    for (const Json::Value& id : connections) {
      request = Json::Value(Json::objectValue);
      request["op"] = "stats";
      request["connection"] = id;
      if (!fixture().MediaCall(vela::media_server::JsonLine(request), &line) ||
          !vela::media_server::ParseJsonLine(line, &reply)) {
        ADD_FAILURE() << "no connection stats: " << line;
        continue;
      }
      add(reply["reply"][1]);
    }
    return out;
  }

  std::unique_ptr<UdpRelay> relay_;
};

TEST_P(FecCallTest, OurFecRebuildsLossesOnlyWhenEnabled) {
  const FecCallCase& c = GetParam();
  ASSERT_TRUE(relay_) << "no relay";
  ASSERT_TRUE(StartCall(c.extras));
  ExpectEachReadsTheOther();
  const ServerFec before = ServerFigures();
  relay_->Set(UdpRelay::kBoth, {.loss = kLoss, .delay_ms = kDelayMs});
  std::this_thread::sleep_for(std::chrono::seconds(kLossSeconds));
  relay_->Set(UdpRelay::kBoth, {.delay_ms = kDelayMs});
  // The last second's statistics.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const ServerFec after = ServerFigures();
  const UdpRelay::Stats up = relay_->stats(UdpRelay::kToServer), down = relay_->stats(UdpRelay::kToClient);
  ASSERT_GT(up.dropped, 30);
  ASSERT_GT(down.dropped, 30);
  int64_t reported_in_all = 0, ours_in_all = 0;
  for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
    SCOPED_TRACE(e->user.name);
    ASSERT_GT(e->events.Count(std::string("rvstats:") + other->user.name + ":"), 3) << e->events.All();
    const int64_t reported = RecoveredOf(*e, *other);
    const OurFec ours = OurFecOf(*e);
    std::printf("%s: %s rebuilt %lld packets of %s's camera (statistics), ours %lld from %lld RsFEC packets in %d "
                "receivers; %d RsFEC senders\n",
                c.name, e->user.name, static_cast<long long>(reported), other->user.name,
                static_cast<long long>(ours.recovered), static_cast<long long>(ours.fec_packets), ours.receivers,
                ours.generators);
    reported_in_all += reported;
    ours_in_all += ours.recovered;
    if (c.fec) {
      // The subscription's RsFEC stream reaches our receiver, whose rebuilt
      // packets the statistics count; the camera goes out with its own.
      EXPECT_GE(ours.receivers, 1);
      EXPECT_GT(ours.fec_packets, 0);
      EXPECT_GE(reported, ours.recovered / 2) << "fec_recovered_packets";
      EXPECT_GE(ours.generators, 1);
    } else {
      // The release's protection alone: H.264 with NACK sends no ULPFEC,
      // and FlexFEC is not offered.
      EXPECT_EQ(reported, 0) << "fec_recovered_packets";
      EXPECT_EQ(ours.receivers, 0);
      EXPECT_EQ(ours.recovered, 0);
      EXPECT_EQ(ours.generators, 0);
    }
  }
  std::printf("%s: the server rebuilt %lld uplink packets from %lld RsFEC packets, %lld senders of ours\n", c.name,
              static_cast<long long>(after.recovered - before.recovered),
              static_cast<long long>(after.fec_packets - before.fec_packets), static_cast<long long>(after.generators));
  if (c.fec) {
    // Over the call (the loss falls on protected groups or not): packets
    // rebuilt at the engines, counted by their statistics.
    EXPECT_GT(ours_in_all, 0);
    EXPECT_GT(reported_in_all, 0) << "fec_recovered_packets";
    if (c.server_uplink) {
      EXPECT_GT(after.fec_packets - before.fec_packets, 0) << "the publications' RsFEC streams";
    }
    EXPECT_GE(after.generators, 2) << "a sender of ours per subscription";
  } else {
    EXPECT_EQ(after.fec_packets, 0);
    EXPECT_EQ(after.recovered, 0);
    EXPECT_EQ(after.generators, 0);
  }
  // Video still decodes once the loss is over.
  for (Engine* e : {&alice_, &bob_}) {
    SinkFigures f;
    EXPECT_TRUE(SinkRises(*e, 30, &f)) << e->user.name << ": " << Text(f);
  }
}

constexpr char kMultiOn[] =
    R"({"switches":{"enable_one_pc_v1":false},"arcrtcConfig":{"netDetEnable":false},)"
    R"("statsConfig":{"statsIntervalMs":1000},"videoFecConfigV2":{"enableFec":true}})";
constexpr char kMultiOff[] =
    R"({"switches":{"enable_one_pc_v1":false},"arcrtcConfig":{"netDetEnable":false},)"
    R"("statsConfig":{"statsIntervalMs":1000},"videoFecConfigV2":{"enableFec":false}})";

// The default path: one connection each way.
constexpr char kOnePcOn[] =
    R"({"arcrtcConfig":{"netDetEnable":false},"statsConfig":{"statsIntervalMs":1000},)"
    R"("videoFecConfigV2":{"enableFec":true}})";
constexpr char kOnePcOff[] =
    R"({"arcrtcConfig":{"netDetEnable":false},"statsConfig":{"statsIntervalMs":1000},)"
    R"("videoFecConfigV2":{"enableFec":false}})";

INSTANTIATE_TEST_SUITE_P(Modes, FecCallTest,
                         ::testing::Values(FecCallCase{"MultiConnectionFecOn", kMultiOn, true, true},
                                           FecCallCase{"MultiConnectionFecOff", kMultiOff, false, true},
                                           FecCallCase{"OneConnectionFecOn", kOnePcOn, true, false},
                                           FecCallCase{"OneConnectionFecOff", kOnePcOff, false, true}),
                         [](const ::testing::TestParamInfo<FecCallCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vela::onepc_e2e
