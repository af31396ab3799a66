// The cost per transport feedback of 100 packets, in paired rounds against
// the release's GoogCC: the BBR controller (at most 2x), and the composite
// controller running GoogCC (at most 1.05x). Each side is driven by its own
// stream of sends and reports (100 packets of 1200 bytes 1 ms apart, every
// 50th lost, received 30 ms after sending, reported 40 ms later), and only
// the feedback calls are timed, on the thread's CPU clock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "api/rtc_event_log/rtc_event_log.h"
#include "api/transport/field_trial_based_config.h"
#include "api/transport/goog_cc_factory.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/bbr/bbr_network_controller.h"
#include "media_engine/bbr/composite_network_controller.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

constexpr int kPacketsPerFeedback = 100;

enum class Side { kBbr, kGoogCc, kComposite };

class Driver {
 public:
  explicit Driver(Side side) {
    webrtc::NetworkControllerConfig config;
    config.constraints.at_time = now_;
    config.constraints.starting_rate = DataRate::KilobitsPerSec(1000);
    config.constraints.min_data_rate = DataRate::KilobitsPerSec(30);
    config.constraints.max_data_rate = DataRate::KilobitsPerSec(20000);
    config.key_value_config = &trials_;
    config.event_log = &event_log_;
    if (side == Side::kBbr) {
      controller_ = std::make_unique<BbrNetworkController>(config, std::make_shared<MvxConfig>());
    } else if (side == Side::kGoogCc) {
      controller_ = webrtc::GoogCcNetworkControllerFactory().Create(config);
    } else {
      controller_ = CompositeNetworkControllerFactory(std::make_shared<MvxConfig>()).Create(config);
    }
    webrtc::NetworkAvailability available;
    available.at_time = now_;
    available.network_available = true;
    (void)controller_->OnNetworkAvailability(available);
  }

  // 100 packets sent and their feedback; the feedback's CPU time is added
  // to *feedback_seconds.
  void Step(double* feedback_seconds) {
    webrtc::TransportPacketsFeedback fb;
    DataSize in_flight = DataSize::Zero();
    for (int i = 0; i < kPacketsPerFeedback; ++i) {
      webrtc::SentPacket sent;
      sent.send_time = now_;
      sent.size = DataSize::Bytes(1200);
      sent.sequence_number = seq_++;
      in_flight += sent.size;
      sent.data_in_flight = in_flight;
      (void)controller_->OnSentPacket(sent);
      webrtc::PacketResult r;
      r.sent_packet = sent;
      if (sent.sequence_number % 50 != 0) r.receive_time = now_ + TimeDelta::Millis(30);
      fb.packet_feedbacks.push_back(r);
      now_ += TimeDelta::Millis(1);
    }
    now_ += TimeDelta::Millis(40);
    fb.feedback_time = now_;
    fb.prior_in_flight = in_flight;
    fb.data_in_flight = DataSize::Zero();
    const double start = vela::testing::ThreadCpuSeconds();
    const webrtc::NetworkControlUpdate u = controller_->OnTransportPacketsFeedback(fb);
    *feedback_seconds += vela::testing::ThreadCpuSeconds() - start;
    benchmark::DoNotOptimize(u);
  }

 private:
  webrtc::FieldTrialBasedConfig trials_;
  webrtc::RtcEventLogNull event_log_;
  Timestamp now_ = Timestamp::Seconds(1000);
  int64_t seq_ = 1;
  std::unique_ptr<webrtc::NetworkControllerInterface> controller_;
};

void BM_BbrFeedback(benchmark::State& state) {
  Driver driver(Side::kBbr);
  double seconds = 0;
  for (auto _ : state) driver.Step(&seconds);
}
BENCHMARK(BM_BbrFeedback);

void BM_GoogCcFeedback(benchmark::State& state) {
  Driver driver(Side::kGoogCc);
  double seconds = 0;
  for (auto _ : state) driver.Step(&seconds);
}
BENCHMARK(BM_GoogCcFeedback);

void BM_CompositeGoogCcFeedback(benchmark::State& state) {
  Driver driver(Side::kComposite);
  double seconds = 0;
  for (auto _ : state) driver.Step(&seconds);
}
BENCHMARK(BM_CompositeGoogCcFeedback);

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  using vela::media::Driver;
  using vela::media::Side;
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;
  // Both sides' feedback time; only one side runs at a time, so a side's
  // round reads its own. A round is 20 feedbacks a side (2 s of a stream).
  double feedback_seconds = 0;
  const auto clock = [&] { return feedback_seconds; };
  Driver bbr(Side::kBbr);
  Driver goog_cc(Side::kGoogCc);
  const vela::testing::PairedRatio bbr_ratio = vela::testing::MeasureOrderBalancedRatio(
      60, 20, [&] { bbr.Step(&feedback_seconds); }, [&] { goog_cc.Step(&feedback_seconds); }, clock);
  Driver composite(Side::kComposite);
  Driver bare(Side::kGoogCc);
  const vela::testing::PairedRatio composite_ratio = vela::testing::MeasureOrderBalancedRatio(
      60, 20, [&] { composite.Step(&feedback_seconds); }, [&] { bare.Step(&feedback_seconds); }, clock);
  int over = vela::testing::CheckPairedRatio("BBR / GoogCC per 100-packet transport feedback", bbr_ratio, 2.0);
  over |= vela::testing::CheckPairedRatio("composite around GoogCC / bare GoogCC per 100-packet transport feedback",
                                          composite_ratio, 1.05);
  if (!vela::testing::JudgesPlainLimit("the limits of 2 and 1.05",
                                       "the controllers are instrumented, the release's GoogCC is not"))
    return 0;
  return over;
}
