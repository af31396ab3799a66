// The received-audio statistics on a real call through a relay: two
// dependency factories on 127.0.0.1, the caller sending Opus (test audio
// device) and video, the callee reaching it only through testing/udp_relay.
// The relay's filter reads each datagram's RTP header (SRTP leaves it clear),
// counts the audio SSRC's packets and bytes and drops chosen ones. The period
// is closed with the audio encoding paused, so the callee's sources and the
// relay see the same packets.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/stats_types.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_neteq.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace audio_recv_call_test {
namespace {

using vela::testing::UdpRelay;
using namespace std::chrono_literals;

// The SRTP authentication tag of the default suite (AES_CM_128_HMAC_SHA1_80).
constexpr uint32_t kSrtpTag = 10;

// The caller-to-callee audio packets of one SSRC as the relay sees them.
class AudioFilter {
 public:
  void SetSsrc(uint32_t ssrc) { ssrc_.store(ssrc); }
  // Drops the next `n` packets of the SSRC.
  void DropNext(int n) { drop_next_.store(n); }
  void SetHole(bool on) { hole_.store(on); }
  struct Counts {
    uint64_t passed = 0, passed_bytes = 0, dropped = 0;
  };
  Counts Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(counts_, {});
  }
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    if (UplinkRtpSsrc(d, p, n) != ssrc_.load()) return UdpRelay::kPass;
    std::lock_guard<std::mutex> lock(mutex_);
    int pending = drop_next_.load();
    if (hole_.load() || (pending > 0 && drop_next_.compare_exchange_strong(pending, pending - 1))) {
      ++counts_.dropped;
      return UdpRelay::kDrop;
    }
    ++counts_.passed;
    counts_.passed_bytes += n;
    return UdpRelay::kPass;
  }

 private:
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<int> drop_next_{0};
  std::atomic<bool> hole_{false};
  std::mutex mutex_;
  Counts counts_;
};

TEST(AudioRecvStreamCallTest, ExactDropsBlackHoleAndHeldPacketsThroughTheRelay) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);

  auto filter = std::make_shared<AudioFilter>();
  uint16_t callee_port = 0;
  auto relay = StartFilteredRelay(filter, &callee_port);
  ASSERT_TRUE(relay);

  rig.AddStream("recv-stats");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(RelayedCallOptions(callee_port, *relay), 20000));

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindAudioSender(*pc, &audio, &ssrc));
  const std::string id = std::to_string(ssrc);
  filter->SetSsrc(ssrc);

  auto registry = std::make_shared<WebrtcStatistics>();
  StatsItemRecorder items;
  registry->SetEventObserver(&items);
  // Routed where the callee factory's jitter buffers look.
  auto sources = std::make_unique<AudioReceiverSources>(registry.get(), &rig.callee->receive_stats_routes()->audio);
  sources->Ensure(ssrc);

  // One period: the audio runs `run`, then pauses until the relay and the
  // callee are at rest, and both sides are read.
  struct Period {
    Json::Value stats;
    Json::Value summary;  // the 18004 item
    AudioFilter::Counts relay;
  };
  auto close_period = [&] {
    SetActive(*audio, false);
    std::this_thread::sleep_for(500ms);
    Period p;
    for (const StatsEvent& e : CollectEvents(*registry, AudioRecvStreamStatsSource::kModule, id)) {
      if (e.event == "stats") p.stats = e.attributes;
    }
    for (const StatsItem& item : items.Take()) {
      if (item.code == 18004) Json::Reader().parse(item.extra, p.summary);
    }
    p.relay = filter->Take();
    return p;
  };
  close_period();  // the sources' start, at rest

  // Two chosen packets dropped in 3 s of audio.
  SetActive(*audio, true);
  std::this_thread::sleep_for(1s);
  filter->DropNext(2);
  std::this_thread::sleep_for(2s);
  const Period drops = close_period();
  ASSERT_EQ(drops.relay.dropped, 2u);
  ASSERT_GT(drops.relay.passed, 100u) << "3 s of 20 ms packets";
  const float expected = static_cast<float>(drops.relay.passed + 2);
  EXPECT_EQ(drops.stats["attr_packets"].asUInt64(), drops.relay.passed);
  EXPECT_EQ(drops.summary["packets"].asUInt64(), drops.relay.passed);
  EXPECT_FLOAT_EQ(drops.stats["attr_recv_lossrate"].asFloat(), 1.0f - drops.relay.passed / expected);
  EXPECT_FLOAT_EQ(drops.summary["loss_rate"].asFloat(), 1.0f - drops.relay.passed / expected);
  // The sender's RTP bytes: what the relay carried less each packet's tag.
  EXPECT_EQ(drops.stats["attr_bytes"].asUInt64(), drops.relay.passed_bytes - kSrtpTag * drops.relay.passed);
  EXPECT_EQ(drops.summary["bytes"].asUInt64(), drops.stats["attr_bytes"].asUInt64());
  EXPECT_GE(drops.stats["attr_delay_estimate"].asInt(), 0);
  // Two missing 20 ms packets: a gap of about 60 ms, give or take the
  // arrival jitter (no gap without drops comes near it).
  EXPECT_GE(drops.stats["attr_max_interval"].asInt(), 50);

  // A 150 ms black hole: its packets are missing, its gap the longest.
  SetActive(*audio, true);
  std::this_thread::sleep_for(1s);
  filter->SetHole(true);
  std::this_thread::sleep_for(150ms);
  filter->SetHole(false);
  std::this_thread::sleep_for(1s);
  const Period hole = close_period();
  ASSERT_GT(hole.relay.dropped, 4u);
  EXPECT_EQ(hole.stats["attr_packets"].asUInt64(), hole.relay.passed);
  EXPECT_GE(hole.stats["attr_max_interval"].asInt(), 100);
  EXPECT_FLOAT_EQ(hole.stats["attr_recv_lossrate"].asFloat(),
                  1.0f - hole.relay.passed / static_cast<float>(hole.relay.passed + hole.relay.dropped));

  // A tenth of the packets held back 60 ms: transit-time jitter of at least
  // 50 ms, every packet still counted.
  relay->Set(UdpRelay::kToServer, {.reorder = 0.1, .reorder_ms = 60});
  SetActive(*audio, true);
  std::this_thread::sleep_for(2s);
  const Period held = close_period();
  relay->Set(UdpRelay::kToServer, {});
  EXPECT_GE(held.stats["attr_max_jitter"].asInt(), 50) << held.stats.toStyledString();
  EXPECT_EQ(held.stats["attr_packets"].asUInt64(), held.relay.passed);
  EXPECT_TRUE(held.stats.isMember("attr_max_jitter_details"));

  // A period without packets reads as total loss.
  std::this_thread::sleep_for(300ms);
  const Period idle = close_period();
  EXPECT_EQ(idle.stats["attr_packets"].asUInt64(), 0u);
  EXPECT_EQ(idle.stats["attr_recv_lossrate"].asDouble(), 1.0);

  sources.reset();
  EXPECT_EQ(rig.callee->receive_stats_routes()->audio.RouteCount(), 0u);
  registry->SetEventObserver(nullptr);
  audio = nullptr;
  pc = nullptr;
  rig.call.reset();
  relay.reset();
}

// The callee's legacy statistics of the received audio stream `ssrc`: its
// "googCurrentDelayMs" (-1 when none came within 5 s).
int LegacyCurrentDelayMs(webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  class Observer : public webrtc::StatsObserver {
   public:
    explicit Observer(std::string ssrc) : ssrc_(std::move(ssrc)) {}
    void OnComplete(const webrtc::StatsReports& reports) override {
      int delay = -1;
      for (const webrtc::StatsReport* r : reports) {
        if (r->type() != webrtc::StatsReport::kStatsReportTypeSsrc) continue;
        const webrtc::StatsReport::Value* ssrc = r->FindValue(webrtc::StatsReport::kStatsValueNameSsrc);
        const webrtc::StatsReport::Value* value = r->FindValue(webrtc::StatsReport::kStatsValueNameCurrentDelayMs);
        if (ssrc && value && ssrc->ToString() == ssrc_) delay = value->int_val();
      }
      done_.set_value(delay);
    }
    std::future<int> result() { return done_.get_future(); }

   private:
    const std::string ssrc_;
    std::promise<int> done_;
  };
  auto observer = rtc::make_ref_counted<Observer>(std::to_string(ssrc));
  std::future<int> result = observer->result();
  if (!pc.GetStats(observer.get(), nullptr, webrtc::PeerConnectionInterface::kStatsOutputLevelStandard)) return -1;
  return result.wait_for(5s) == std::future_status::ready ? result.get() : -1;
}

// A 1 kHz tone of -20 dBov RMS, the caller's processing off: the level its
// packets carry is 20, the period's loudest ("max_volume", a dBov
// attenuation), and the queried "volume" maps it onto 0..255 as 42. The
// period's delay estimate (jitter buffer and device playout delay) is the
// release's own, its legacy "googCurrentDelayMs", within 10 ms.
TEST(AudioRecvStreamCallTest, ToneLevelAndDelayEstimateOfAPlainCall) {
  StatsCallRig rig(AudioDeviceChoice::kTest, std::make_shared<MvxConfig>(), 1000, 0.1 * std::sqrt(2.0));
  ASSERT_TRUE(rig.caller && rig.callee);
  rig.AddStream("tone-level");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(zuv::base::testing::StreamCall::Options(), 20000));
  ASSERT_TRUE(rig.caller->audio_processing_control());
  ASSERT_TRUE(rig.caller->audio_processing_control()->ModifyAudioConfig([](webrtc::AudioProcessing::Config& c) {
    c.echo_canceller.enabled = false;
    c.noise_suppression.enabled = false;
    c.gain_controller1.enabled = false;
    c.gain_controller2.enabled = false;
    c.high_pass_filter.enabled = false;
    c.transient_suppression.enabled = false;
  }));

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindAudioSender(*pc, &audio, &ssrc));
  const std::string id = std::to_string(ssrc);
  auto registry = std::make_shared<WebrtcStatistics>();
  AudioRecvStatsRouter& router = rig.callee->receive_stats_routes()->audio;
  auto sources = std::make_unique<AudioReceiverSources>(registry.get(), &router);
  sources->Ensure(ssrc);
  auto period = [&] {
    Json::Value stats;
    for (const StatsEvent& e : CollectEvents(*registry, AudioRecvStreamStatsSource::kModule, id)) {
      if (e.event == "stats") stats = e.attributes;
    }
    return stats;
  };
  auto query = [&] {
    StatsAttr attr;
    if (auto source = router.Find(ssrc).stream) source->QueryAudioLevel(&attr);
    return attr.value;
  };
  // The packets sent before the switch and the codec's start go with the
  // first period and query.
  std::this_thread::sleep_for(1s);
  period();
  query();
  std::this_thread::sleep_for(2s);
  // The estimate is read when the period closes, the legacy figure when its
  // report is made, and the delay moves in between: the legacy figure is read
  // just before and just after the close, and the estimate must be within
  // 10 ms of the span of the two.
  const int legacy_before = LegacyCurrentDelayMs(*rig.call->callee_connection(), ssrc);
  const Json::Value stats = period();
  const int legacy_after = LegacyCurrentDelayMs(*rig.call->callee_connection(), ssrc);
  const Json::Value level = query();
  std::printf("tone: max_volume %d, average_volume %d, volume %d\n", stats["attr_max_volume"].asInt(),
              stats["attr_average_volume"].asInt(), level["volume"].asInt());
  EXPECT_GT(stats["attr_packets"].asUInt64(), 50u) << stats.toStyledString();
  EXPECT_NEAR(stats["attr_max_volume"].asInt(), 20, 1) << stats.toStyledString();
  EXPECT_GE(level["volume"].asInt(), 39) << level.toStyledString();
  EXPECT_LE(level["volume"].asInt(), 46) << level.toStyledString();

  const int estimate = stats["attr_delay_estimate"].asInt();
  std::printf("delay estimate %d ms, legacy current delay %d ms before, %d ms after\n", estimate, legacy_before,
              legacy_after);
  ASSERT_GE(std::min(legacy_before, legacy_after), 0) << "no legacy report of the stream";
  EXPECT_GE(estimate, std::min(legacy_before, legacy_after) - 10) << stats.toStyledString();
  EXPECT_LE(estimate, std::max(legacy_before, legacy_after) + 10) << stats.toStyledString();

  sources.reset();
  audio = nullptr;
  pc = nullptr;
  rig.call.reset();
}

}  // namespace
}  // namespace audio_recv_call_test
}  // namespace vela::media
