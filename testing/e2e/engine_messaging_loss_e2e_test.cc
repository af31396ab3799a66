// Messaging under loss: three engines in peer processes of their own join
// one channel over the conference-over-link stage on QUIC
// (testing/e2e/engine_messaging_stage.h) through a UDP relay that drops 10 %
// of the datagrams each way; in one messaging session each sends each of the
// others a numbered run of messages (the link's built-in reliable mode), and
// every receiver gets every run whole, once each and in order.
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

// A namespace of its own: the program's other files, in one unity batch with
// this one, have file-local names of their own.
namespace vela::messaging_e2e::loss {
namespace {

constexpr char kSession[] = "lossy";
constexpr int kMessages = 60;
constexpr int kPerSecond = 30;

// The sequence numbers of the stamped payloads `from` sent `to`, in the
// order `to` heard them (-1 for a payload that is not stamped).
std::vector<int64_t> HeardSequence(MessagingPeer& to, const std::string& from) {
  std::vector<int64_t> out;
  for (const std::string& line : to.events.Texts("rtm-msg:" + std::string(kSession) + ":" + from + ":0:")) {
    out.push_back(StampSeq(BytesOf(line.substr(line.rfind(':') + 1))));
  }
  return out;
}

TEST(MessagingUnderLossE2eTest, ThreeEnginesGetEveryMessageOnceAndInOrderThroughTenPercentLoss) {
  MessagingStage::Options options;
  options.quic = true;
  MessagingStage stage(options);
  if (!stage.ok()) GTEST_SKIP() << stage.why();
  auto relay = vela::testing::UdpRelay::Start(false, stage.server().port(), 86);
  ASSERT_TRUE(relay);
  relay->Set(vela::testing::UdpRelay::kBoth, {.loss = 0.10});
  const std::string relayed = "127.0.0.1:" + std::to_string(relay->port());

  MessagingPeer& carol = stage.AddPeer("carol");
  std::vector<MessagingPeer*> peers = {&stage.alice, &stage.bob, &carol};
  for (MessagingPeer* p : peers) {
    SCOPED_TRACE(p->user);
    ASSERT_TRUE(stage.Start(*p));
    ASSERT_EQ(p->Call(std::string("autojoin ") + kSession), "0");
    ASSERT_TRUE(stage.Join(*p, 8, {relayed}));
  }
  // The channel stays heard from while it is otherwise quiet.
  stage.KeepSignalling(true);
  for (MessagingPeer* p : peers) {
    SCOPED_TRACE(p->user);
    ASSERT_TRUE(p->Heard(std::string("rtm-join:") + kSession + ":0", 30000)) << p->events.All();
    for (MessagingPeer* other : peers) {
      if (other == p) continue;
      ASSERT_TRUE(p->Heard(std::string("rtm-ujoin:") + kSession + ":" + other->user, 30000)) << p->events.All();
    }
  }

  // Every peer sends to both others at once; each run is numbered from 0.
  std::vector<std::thread> senders;
  std::vector<std::string> results(peers.size() * peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    for (size_t j = 0; j < peers.size(); ++j) {
      if (i == j) continue;
      senders.emplace_back([&, i, j] {
        results[i * peers.size() + j] =
            peers[i]->Call("rtm-stream " + std::string(kSession) + " " + peers[j]->user + " " +
                               std::to_string(kMessages) + " " + std::to_string(kPerSecond) + " 64",
                           60000);
      });
    }
  }
  for (auto& t : senders) t.join();

  std::vector<int64_t> whole;
  for (int64_t n = 0; n < kMessages; ++n) whole.push_back(n);
  for (size_t i = 0; i < peers.size(); ++i) {
    for (size_t j = 0; j < peers.size(); ++j) {
      if (i == j) continue;
      MessagingPeer& from = *peers[i];
      MessagingPeer& to = *peers[j];
      SCOPED_TRACE(from.user + " to " + to.user);
      EXPECT_EQ(results[i * peers.size() + j], std::to_string(kMessages) + " 0 0");
      const std::string prefix = "rtm-msg:" + std::string(kSession) + ":" + from.user + ":0:";
      to.events.WaitFor(prefix, 30000, kMessages);
      // Late duplicates would come after the last one.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(HeardSequence(to, from.user), whole);
    }
  }
  // The loss was there, each way.
  for (auto direction : {vela::testing::UdpRelay::kToServer, vela::testing::UdpRelay::kToClient}) {
    const auto figures = relay->stats(direction);
    EXPECT_GT(figures.dropped, figures.received / 20) << direction;
    std::printf("relay direction %d: %llu datagrams, %llu dropped\n", static_cast<int>(direction),
                static_cast<unsigned long long>(figures.received), static_cast<unsigned long long>(figures.dropped));
  }
  EXPECT_TRUE(stage.QuitAll());
}

}  // namespace
}  // namespace vela::messaging_e2e::loss
