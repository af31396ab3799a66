// The bandwidth statistics on a real call through a relay that delays every
// datagram 175 ms each way: the caller's connection is bound to a registry,
// so its congestion controller (the release's estimator behind the
// statistics decorator) reports "bwe" there, with the weak-network switch
// on. Ticked and collected once a second, as the conference statistics do:
// the round trip above 300 ms gives 18024 on the second tick of a window,
// the relay's delay removed gives 18025 once, and each collection's "stats"
// carries the period's round trip and a target within 20 % of the engine's
// own availableOutgoingBitrate. The items go on, as in a conference client,
// to its network measurement, whose channel holds the stream id: 18024 and
// 18025 set the channel's round trip, and they and each period's 20001 (the
// pacer's queue delay among its samples) leave it under the channel's session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "api/make_ref_counted.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_measurement.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace bwe_relay_call_test {
namespace {

using vela::testing::UdpRelay;
using zuv::base::testing::StreamCall;

constexpr int kRelayDelayMs = 175;
constexpr char kId[] = "relay-call";

// The caller's estimate as the engine's own statistics give it: the
// selected pair's availableOutgoingBitrate (0 without one).
double AvailableOutgoingBitrate(webrtc::PeerConnectionInterface& pc) {
  auto waiter = rtc::make_ref_counted<StatsWaiter>();
  pc.GetStats(waiter.get());
  const rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(5000);
  double bps = 0;
  if (!report) return bps;
  for (const auto* pair : report->GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
    if (pair->nominated.ValueOrDefault(false) && pair->available_outgoing_bitrate.is_defined()) {
      bps = *pair->available_outgoing_bitrate;
    }
  }
  return bps;
}

// What the measurement passes on to the client.
class Forwarded : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override { items.push_back(item); }
  std::vector<StatsItem> items;  // the SDK thread's
};

Json::Value Extra(const StatsItem& item) {
  Json::Value v;
  Json::Reader().parse(item.extra, v);
  return v;
}

TEST(BweStatsRelayCallTest, DelayedRelayGivesWeakNetworkThenItsEndOnce) {
  auto caller_config = CreateNewMvxConfig();
  caller_config->UpdateConfig(R"({"networkMonitorConfig":{"enableReportNetworkQualityApp":true}})");
  StatsCallRig rig(AudioDeviceChoice::kTest, caller_config);
  ASSERT_TRUE(rig.caller && rig.callee);

  auto registry = std::make_shared<WebrtcStatistics>();
  StatsItemRecorder items;
  registry->SetEventObserver(&items);
  auto binding = std::make_shared<ConnectionStatsBinding>();
  binding->Bind(registry, kId);

  // The conference client's measurement, on the SDK thread: the uplink
  // channel of session "relay-session" holds the stream the source reports.
  std::shared_ptr<zuv::signal::ConferenceMeasurement> measurement;
  std::shared_ptr<zuv::base::MeasurementChannel> channel;
  Forwarded forwarded;
  zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [&] {
    measurement = zuv::signal::ConferenceMeasurement::Create(caller_config);
    measurement->SetObserver(&forwarded);
    measurement->AddChannel("uplink", true);
    measurement->AddStreamToChannel("uplink", kId);
    measurement->SetChannelSession("uplink", "relay-session");
    channel = measurement->FindChannel("uplink");
  });
  ASSERT_TRUE(measurement && channel);
  // The channel's bwe round trip after each item that reached it.
  std::vector<std::pair<int32_t, uint32_t>> measured;

  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  relay->Set(UdpRelay::kBoth, {.delay_ms = kRelayDelayMs});

  rig.AddStream("bwe-relay");
  StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.caller_statistics = binding;
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  for (int i = 0; i < 50 && registry->SourceCount("bwe") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(registry->SourceCount("bwe"), 1u);

  // One second: a tick, then a collection, as the conference statistics do.
  int tick = 0;
  std::vector<StatsItem> weak, normal;
  Json::Value last_stats;  // the last collection's "stats" attributes
  int complete_periods = 0;
  auto second = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    registry->TickSources("bwe", kId);
    ++tick;
    StatsEventList out;
    registry->CollectStats(&out, "bwe", kId);
    while (!out.empty()) {
      StatsEvent e = out.PopFront();
      if (e.event == "stats") {
        last_stats = e.attributes;
        // The pacer's queue delay is sampled after every sent packet: no
        // period lacks it. A period with every sample gives a 20001; only
        // the first ones, before the call knows its round trip, lack one.
        EXPECT_GE(last_stats["attr_queue_delay"].asInt(), 0) << "tick " << tick;
        if (last_stats["attr_rtt"].asInt() >= 0 && last_stats["attr_lossrate"].asInt() >= 0 &&
            last_stats["attr_reported_bitrate"].asInt() >= 0) {
          ++complete_periods;
        } else {
          EXPECT_EQ(complete_periods, 0) << "a period without a sample after a complete one, tick " << tick;
        }
      }
    }
    const std::vector<StatsItem> taken = items.Take();
    zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [&] {
      for (const StatsItem& item : taken) {
        measurement->OnMvxEvent(item);
        if (item.code == 18024 || item.code == 18025) measured.emplace_back(item.code, channel->bwe_rtt_ms);
      }
    });
    for (const StatsItem& item : taken) {
      if (item.code == 18024) weak.push_back(item);
      if (item.code == 18025) normal.push_back(item);
      if (item.code == 18024 || item.code == 18025) {
        EXPECT_EQ(tick % 2, 0) << "reported on the second tick of a window: " << item.extra;
      }
    }
  };

  for (int i = 0; i < 16 && weak.empty(); ++i) second();
  ASSERT_FALSE(weak.empty()) << "no weak-network report in 16 s at " << 2 * kRelayDelayMs << " ms round trip";
  const Json::Value first_weak = Extra(weak.front());
  EXPECT_GE(first_weak["rtt"].asInt(), 300) << weak.front().extra;
  EXPECT_EQ(first_weak["index"].asString(), kId);
  EXPECT_EQ(weak.front().module, "network_status");
  EXPECT_GE(last_stats["attr_rtt"].asInt(), 2 * kRelayDelayMs - 20) << last_stats.toStyledString();
  EXPECT_GT(last_stats["attr_reported_bitrate"].asInt(), 0);
  EXPECT_GE(last_stats["attr_duration_ms"].asInt(), 900);

  relay->Set(UdpRelay::kBoth, {});
  for (int i = 0; i < 20 && normal.empty(); ++i) second();
  ASSERT_EQ(normal.size(), 1u) << "the return to normal, once";
  EXPECT_LT(Extra(normal.front())["rtt"].asInt(), 300) << normal.front().extra;
  const size_t weak_before = weak.size();
  for (int i = 0; i < 4; ++i) second();
  EXPECT_EQ(normal.size(), 1u) << "further normal windows report nothing";
  EXPECT_EQ(weak.size(), weak_before);
  EXPECT_LT(last_stats["attr_rtt"].asInt(), 100) << last_stats.toStyledString();

  // The period's average target against the engine's own estimate at both
  // ends of the period.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  const double before = AvailableOutgoingBitrate(*pc);
  second();
  const double after = AvailableOutgoingBitrate(*pc);
  const double reported = last_stats["attr_reported_bitrate"].asDouble();
  std::printf("reported_bitrate %.0f, availableOutgoingBitrate %.0f then %.0f; first 18024: %s\n", reported, before,
              after, weak.front().extra.c_str());
  ASSERT_GT(before, 0);
  EXPECT_NEAR(reported, (before + after) / 2, 0.2 * (before + after) / 2)
      << "availableOutgoingBitrate " << before << " then " << after;
  pc = nullptr;

  // At the measurement: the channel took each weak report's round trip and
  // the normal one's; every period's 20001 and both kinds went on under the
  // channel's session instead of the stream id.
  std::vector<StatsItem> out;
  zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [&] { out = forwarded.items; });
  ASSERT_FALSE(measured.empty());
  EXPECT_EQ(measured.front().first, 18024);
  EXPECT_GE(measured.front().second, 300u);
  EXPECT_EQ(measured.back().first, 18025);
  EXPECT_LT(measured.back().second, 300u);
  int stats_items = 0, weak_items = 0, normal_items = 0;
  for (const StatsItem& item : out) {
    if (item.code != 20001 && item.code != 18024 && item.code != 18025) continue;
    const Json::Value extra = Extra(item);
    EXPECT_EQ(extra["sessionid"].asString(), "relay-session") << item.extra;
    EXPECT_FALSE(extra.isMember("index")) << item.extra;
    if (item.code == 18024) ++weak_items;
    if (item.code == 18025) ++normal_items;
    if (item.code != 20001) continue;
    ++stats_items;
    EXPECT_EQ(item.name, "bwe_stats");
    EXPECT_GE(extra["queue_delay"].asInt(), 0) << item.extra;
    EXPECT_GT(extra["reported_bitrate"].asInt(), 0) << item.extra;
  }
  std::printf("%d ticks, %d complete periods, %d 20001 items at the measurement\n", tick, complete_periods,
              stats_items);
  EXPECT_EQ(weak_items, static_cast<int>(weak.size()));
  EXPECT_EQ(normal_items, 1);
  EXPECT_EQ(stats_items, complete_periods) << "a 20001 for every period with all its samples";
  EXPECT_GT(complete_periods, 0);
  zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [&] {
    channel = nullptr;
    measurement = nullptr;
  });

  registry->SetEventObserver(nullptr);
  rig.call.reset();
  EXPECT_EQ(registry->SourceCount("bwe"), 0u);
}

}  // namespace
}  // namespace bwe_relay_call_test
}  // namespace vela::media
