// The device-wide and network statistics on a real call: two dependency
// factories on 127.0.0.1, every datagram crossing a relay that delays it
// 50 ms each way. Each factory has a registry set as a conference client
// sets it at join; the caller's test audio device captures a half-scale
// 440 Hz tone at 48 kHz, the callee's plays what it receives. Once a second
// the test asks the caller's connection feed for a report and then collects
// and queries the registries as the conference statistics do:
// - "audio_device_buffer": 100 recorded 10 ms blocks a second on the caller
//   and 100 played ones on the callee (over the run), 480 samples each, the
//   recorded peak that of the tone; registered only while the devices run
//   (none before the call, none after it ends);
// - "network": the caller's send rate within 5 % of the media (all but the
//   connectivity checks, which the connection does not count) that crossed
//   the relay in that second, its receive rate so over the run, the round
//   trip within 15 ms of the caller's latest connectivity check through the
//   relay (the relay's 100 ms, and on a busy machine what the relay thread
//   and the callee lag behind it: 103-138 ms with four busy loops a core);
// - the network manager's list announced once as "network_change".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace device_stats_call_test {
namespace {

using vela::testing::UdpRelay;

constexpr int kRelayDelayMs = 50;
constexpr int kPeriods = 10;

// STUN messages begin with two zero bits; RTP, RTCP and DTLS do not.
bool IsStun(const uint8_t* data, size_t size) {
  return size > 0 && (data[0] & 0xC0) == 0;
}

// The caller's connectivity checks as the relay passed them: from a binding
// request's arrival (when the caller sent it) to its answer's departure
// (when the answer reached the caller), the round trip the caller's check
// measures, less the caller's own delay in reading the answer.
class CheckRoundTrips {
 public:
  using Clock = std::chrono::steady_clock;
  void OnForwarded(const UdpRelay::Forwarded& f) {
    if (!IsStun(f.data, f.size) || f.size < 20) return;
    const int type = f.data[0] << 8 | f.data[1];
    const std::string transaction(reinterpret_cast<const char*>(f.data + 8), 12);
    std::lock_guard<std::mutex> lock(mutex_);
    if (f.direction == UdpRelay::kToServer && type == 0x0001) {
      asked_ns_[transaction] = f.arrived_ns;
    } else if (f.direction == UdpRelay::kToClient && type == 0x0101) {
      const auto asked = asked_ns_.find(transaction);
      if (asked == asked_ns_.end()) return;
      answered_.push_back({Clock::time_point(std::chrono::nanoseconds(f.sent_ns)),
                           static_cast<double>(f.sent_ns - asked->second) / 1e6});
      asked_ns_.erase(asked);
    }
  }
  // The round trips a reading taken between `asked` and `read` can hold:
  // the last one answered before `asked`, and any answered after it.
  std::vector<double> Between(Clock::time_point asked, Clock::time_point read) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> out;
    for (const Answered& a : answered_) {
      if (a.at < asked) {
        out.assign(1, a.ms);
      } else if (a.at < read) {
        out.push_back(a.ms);
      }
    }
    return out;
  }

 private:
  struct Answered {
    Clock::time_point at;
    double ms;
  };
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> asked_ns_;
  std::vector<Answered> answered_;
};

struct Period {
  DeviceBlocks recorded, played;
  int64_t s_b = 0, r_b = 0, rtt = 0;
  double relay_up_bps = 0, relay_down_bps = 0;
  std::vector<double> check_round_trips_ms;
};

TEST(DeviceStatsCallTest, DeviceBlocksAndNetworkFiguresMatchTheCall) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);
  auto registry = std::make_shared<WebrtcStatistics>();
  auto callee_registry = std::make_shared<WebrtcStatistics>();
  rig.caller->SetStatisticsRegistry(registry);
  rig.callee->SetStatisticsRegistry(callee_registry);
  ASSERT_EQ(rig.caller->statistics_sources()->registry(), registry);
  // No stream runs the devices yet: their source waits for a start.
  EXPECT_EQ(registry->SourceCount("audio_device_buffer"), 0u);
  EXPECT_EQ(callee_registry->SourceCount("audio_device_buffer"), 0u);
  EXPECT_EQ(registry->SourceCount("network"), 1u);

  const uint16_t callee_port = vela::testing::FreeUdpPort();
  CheckRoundTrips checks;
  auto relay = UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  relay->Set(UdpRelay::kBoth, {.delay_ms = kRelayDelayMs});
  relay->SetForwardObserver([&](const UdpRelay::Forwarded& f) { checks.OnForwarded(f); });
  std::atomic<uint64_t> media_bytes[2] = {0, 0};  // to the callee, to the caller
  relay->SetFilter([&](UdpRelay::Direction d, uint64_t, const uint8_t* data, size_t size) {
    if (!IsStun(data, size)) media_bytes[d == UdpRelay::kToServer ? 0 : 1] += size;
    return UdpRelay::kPass;
  });

  rig.AddStream("device-stats");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(RelayedCallOptions(callee_port, *relay), 15000));
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();

  PeerConnectionStatsFeed::Options feed_options;
  feed_options.session_id = "device-stats-session";
  feed_options.min_request_interval_ms = 0;
  auto feed = PeerConnectionStatsFeed::Create(
      registry,
      [pc](rtc::scoped_refptr<ConnectionReadingCallback> callback) { RequestConnectionReading(pc.get(), callback); },
      feed_options);
  ASSERT_TRUE(feed);

  // The list was announced when the caller's connection began to gather.
  std::vector<StatsEvent> network_events = CollectEvents(*registry, "network", "shared");
  ASSERT_EQ(network_events.size(), 1u);
  EXPECT_EQ(network_events[0].event, "network_change");
  EXPECT_EQ(network_events[0].attributes["attr_info"].asString(), "lo 127.0.0.1/8 Loopback;");

  auto query = [&] {
    StatsAttr attr;
    registry->UpdateModuleSources("network", "shared", &attr);
    return attr.value;
  };
  using Clock = std::chrono::steady_clock;
  // Past the first report's burst. The relay's counts start where the
  // report's do, at its request, as each period's end below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 - kRelayDelayMs));
  uint64_t down_before = media_bytes[1];
  std::this_thread::sleep_for(std::chrono::milliseconds(kRelayDelayMs));
  uint64_t up_before = media_bytes[0];
  Clock::time_point relay_before = Clock::now();
  feed->RequestReport();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  query();
  CollectEvents(*registry, "audio_device_buffer", "shared");
  CollectEvents(*callee_registry, "audio_device_buffer", "shared");

  std::vector<Period> periods;
  for (int i = 0; i < kPeriods; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700 - kRelayDelayMs));
    // The relay counts a datagram as it takes it: what it took for the
    // caller reaches the caller one delay later, what the caller sent is
    // counted at once; the report is read then.
    const uint64_t down = media_bytes[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(kRelayDelayMs));
    const uint64_t up = media_bytes[0];
    const Clock::time_point relay_now = Clock::now();
    feed->RequestReport();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Period p;
    p.check_round_trips_ms = checks.Between(relay_now, Clock::now());
    const double seconds = std::chrono::duration<double>(relay_now - relay_before).count();
    p.relay_up_bps = static_cast<double>(up - up_before) * 8 / seconds;
    p.relay_down_bps = static_cast<double>(down - down_before) * 8 / seconds;
    up_before = up;
    down_before = down;
    relay_before = relay_now;
    const Json::Value answer = query();
    p.s_b = answer["s_b"].asInt64();
    p.r_b = answer["r_b"].asInt64();
    p.rtt = answer["rtt"].asInt64();
    p.recorded = CollectDeviceBlocks(*registry, "rec");
    p.played = CollectDeviceBlocks(*callee_registry, "play");
    EXPECT_TRUE(p.recorded.reported);
    EXPECT_TRUE(p.played.reported);
    periods.push_back(p);
  }

  // The callbacks a second are read over all the periods: each period's
  // count is the device's, and a device thread that falls behind on a busy
  // machine delivers its late blocks in the next period (93-105 a period),
  // which the sum keeps.
  struct Total {
    uint64_t callbacks = 0;
    int64_t duration_ms = 0;
  } recorded, played;
  std::string round_trips;
  for (size_t i = 0; i < periods.size(); ++i) {
    const Period& p = periods[i];
    SCOPED_TRACE("period " + std::to_string(i));
    for (auto [b, total] : {std::pair{&p.recorded, &recorded}, std::pair{&p.played, &played}}) {
      ASSERT_GT(b->duration_ms, 0);
      EXPECT_EQ(b->samples, b->callbacks * 480);
      total->callbacks += b->callbacks;
      total->duration_ms += b->duration_ms;
    }
    EXPECT_NEAR(p.recorded.level, 16384, 16384 * 0.05);
    EXPECT_GT(p.played.level, 0) << "the callee plays the tone it receives";
    EXPECT_NEAR(static_cast<double>(p.s_b), p.relay_up_bps, p.relay_up_bps * 0.05);
    // The reading's round trip is one of the checks it can hold (two at most,
    // where a check was answered while the report was taken).
    ASSERT_FALSE(p.check_round_trips_ms.empty()) << "no check of the caller's answered before the report";
    std::string wire;
    double nearest = p.check_round_trips_ms[0];
    for (double ms : p.check_round_trips_ms) {
      EXPECT_GE(ms, 2 * kRelayDelayMs) << "the relay holds each way for its delay";
      wire += " " + std::to_string(std::lround(ms));
      if (std::abs(ms - p.rtt) < std::abs(nearest - p.rtt)) nearest = ms;
    }
    EXPECT_NEAR(p.rtt, nearest, 15) << "the checks' round trips through the relay (ms):" << wire;
    round_trips += " " + std::to_string(p.rtt) + "/" + std::to_string(std::lround(nearest));
  }
  EXPECT_NEAR(recorded.callbacks * 1000.0 / recorded.duration_ms, 100, 2) << "recorded callbacks a second";
  EXPECT_NEAR(played.callbacks * 1000.0 / played.duration_ms, 100, 2) << "played callbacks a second";
  std::cout << "round trip read/on the wire (ms):" << round_trips << "\n";
  std::cout << "callbacks a second over the run: recorded " << recorded.callbacks * 1000.0 / recorded.duration_ms
            << ", played " << played.callbacks * 1000.0 / played.duration_ms << "\n";
  // What comes back is the callee's RTCP, about a kilobyte a second, where
  // one packet more or less in a second is several percent: the receive
  // rate is held to the relay's over the whole run.
  double r_b = 0, relay_down = 0;
  for (const Period& p : periods) {
    r_b += static_cast<double>(p.r_b);
    relay_down += p.relay_down_bps;
  }
  EXPECT_GT(relay_down, 0);
  EXPECT_NEAR(r_b, relay_down, relay_down * 0.05);

  // The call's end stops both devices (the last sending stream stops the
  // caller's recording, the last receiving one the callee's playout): their
  // source leaves the registries the clients still hold.
  EXPECT_EQ(registry->SourceCount("audio_device_buffer"), 1u);
  EXPECT_EQ(callee_registry->SourceCount("audio_device_buffer"), 1u);
  feed.reset();
  pc = nullptr;
  rig.call.reset();
  EXPECT_EQ(registry->SourceCount("audio_device_buffer"), 0u);
  EXPECT_EQ(callee_registry->SourceCount("audio_device_buffer"), 0u);
  EXPECT_EQ(registry->SourceCount("network"), 1u);

  // Leaving clears the registry: its entries go.
  rig.caller->SetStatisticsRegistry(nullptr);
  rig.callee->SetStatisticsRegistry(nullptr);
  EXPECT_EQ(registry->SourceCount("network"), 0u);
  EXPECT_EQ(registry->SourceCount("connection"), 0u);
}

}  // namespace
}  // namespace device_stats_call_test
}  // namespace vela::media
