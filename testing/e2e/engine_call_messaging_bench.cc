// Message latency inside a call: alice and bob, engines in peer processes of
// their own on the two-engine call stage signalling over a loopback link
// server on QUIC (engine_call_link_stage.h: bridged to the conference
// fixture, its data-sync service serving messaging), run a 720p call
// (counter camera at 1280x720, microphone) through the loopback media
// server. Meanwhile each sends the other stamped messages
// (engine_messaging_stage.h's StampedPayload, the link's reliable mode) at 60
// a second for 20 seconds, both ways at once (the send limit raised to 120 a
// second, as the messaging bench has it); each message's one-way latency is
// taken on arrival (CLOCK_MONOTONIC, one host). Printed per direction: p50
// and p99 of every one-second window (60 messages) and the medians of those
// 20 windows, and the whole run's. The check: every message arrived (none
// lost), and the call still carried video both ways at the end.
//
// Run: build-*/engine_call_messaging_bench
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/engine_call_link_stage.h"

namespace vela::onepc_e2e {
namespace {

constexpr char kSession[] = "callmsg";
constexpr int kRate = 60;
constexpr int kSeconds = 20;
constexpr int kMessages = kRate * kSeconds;
constexpr int kBytes = 256;
constexpr char k720p[] = "1280x720";

// The load averages of /proc/loadavg (the figures' context).
std::string Load() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return static_cast<double>(v[i]);
}
double MedianOf(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "latency"'s answer: "<n> <us>...".
std::vector<int64_t> ParseLatencies(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  std::vector<int64_t> out;
  if (!(in >> n)) return out;
  for (int64_t us; out.size() < n && in >> us;) out.push_back(us);
  return out;
}

// The bench's peers: only warnings and errors on the console.
const bool kQuietCallPeerKind = vela::e2e::AddPeerKind("quiet-messaging-call", [] {
  vela::messaging_e2e::WarningsOnlyOnTheConsole();
  return ServePeer<MessagingCallPeer>();
});

class CallMessagingBench : public CallOverLinkTest {
 protected:
  const char* PeerKind() const override { return "quiet-messaging-call"; }
};

TEST_F(CallMessagingBench, MessageLatencyAtSixtyASecondBothWaysDuringA720pCall) {
  const std::vector<std::string> size = {std::string(kSizeEnv) + "=" + k720p};
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras, false, size));
  ASSERT_TRUE(StartPeer(bob_, kDefaultPathExtras, false, size));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(SubscribesWithSink(bob_, alice_));
  ASSERT_TRUE(SubscribesWithSink(alice_, bob_));
  // Both signalled through the QUIC listener.
  EXPECT_GE(link().server().hellos().size(), 2u);

  Engine* pair[2] = {&alice_, &bob_};
  for (Engine* e : pair) {
    ASSERT_GE(e->events.WaitFor("rtm-state:1:0", 20000), 0) << e->user.name << ": " << e->events.All();
    ASSERT_EQ(e->process->Call(std::string("rtm-join ") + kSession, 5000), "0");
  }
  for (int i = 0; i < 2; ++i) {
    Engine& e = *pair[i];
    ASSERT_GE(e.events.WaitFor(std::string("rtm-join:") + kSession + ":0", 20000), 0) << e.events.All();
    ASSERT_GE(e.events.WaitFor(std::string("rtm-ujoin:") + kSession + ":" + pair[1 - i]->user.name, 20000), 0)
        << e.events.All();
    ASSERT_EQ(e.process->Call("bench-rx 1", 5000), "0");
  }

  std::string sent[2];
  std::thread second([&] {
    sent[1] = bob_.process->Call("rtm-stream " + std::string(kSession) + " " + alice_.user.name + " " +
                                     std::to_string(kMessages) + " " + std::to_string(kRate) + " " +
                                     std::to_string(kBytes),
                                 (kSeconds + 30) * 1000);
  });
  sent[0] = alice_.process->Call("rtm-stream " + std::string(kSession) + " " + bob_.user.name + " " +
                                     std::to_string(kMessages) + " " + std::to_string(kRate) + " " +
                                     std::to_string(kBytes),
                                 (kSeconds + 30) * 1000);
  second.join();

  for (int i = 0; i < 2; ++i) {
    Engine& from = *pair[i];
    Engine& to = *pair[1 - i];
    SCOPED_TRACE(std::string(from.user.name) + " to " + to.user.name);
    EXPECT_EQ(sent[i], std::to_string(kMessages) + " 0 0");
    std::vector<int64_t> heard;
    for (int waited = 0; waited < 20000 && heard.size() < static_cast<size_t>(kMessages); waited += 250) {
      const auto more = ParseLatencies(to.process->Call("latency", 5000));
      heard.insert(heard.end(), more.begin(), more.end());
      if (heard.size() < static_cast<size_t>(kMessages)) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // None lost (the reliable mode's promise), none twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto late = ParseLatencies(to.process->Call("latency", 5000));
    heard.insert(heard.end(), late.begin(), late.end());
    EXPECT_EQ(heard.size(), static_cast<size_t>(kMessages));
    std::vector<double> p50s, p99s;
    for (size_t at = 0; at + kRate <= heard.size(); at += kRate) {
      const std::vector<int64_t> window(heard.begin() + at, heard.begin() + at + kRate);
      p50s.push_back(Percentile(window, 0.50));
      p99s.push_back(Percentile(window, 0.99));
    }
    std::ostringstream row;
    for (size_t w = 0; w < p50s.size(); ++w) row << " " << p50s[w] / 1000 << "/" << p99s[w] / 1000;
    std::printf("%s -> %s, %d messages/s of %d bytes in a 720p call: %zu of %d arrived; per second p50/p99 ms:%s\n",
                from.user.name, to.user.name, kRate, kBytes, heard.size(), kMessages,
                row.str().c_str());
    std::printf("%s -> %s: median of %zu windows p50 %.2f ms, p99 %.2f ms; whole run p50 %.2f ms, p99 %.2f ms\n",
                from.user.name, to.user.name, p50s.size(), MedianOf(p50s) / 1000,
                MedianOf(p99s) / 1000, Percentile(heard, 0.50) / 1000, Percentile(heard, 0.99) / 1000);
  }
  std::printf("load %s\n", Load().c_str());
  std::fflush(stdout);
  // The call carried on: both sinks still rise (the layer each gets is
  // printed: simulcast may hand a lower one).
  for (int i = 0; i < 2; ++i) {
    SinkFigures last;
    EXPECT_TRUE(SinkRises(*pair[i], 10, &last)) << Text(last);
    std::printf("%s's sink at the end: %dx%d\n", pair[i]->user.name, last.width, last.height);
  }
}

}  // namespace
}  // namespace vela::onepc_e2e
