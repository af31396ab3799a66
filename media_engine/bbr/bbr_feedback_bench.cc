// The cost per transport feedback of 100 packets, in paired rounds against
// the release's GoogCC: the BBR controller (at most 2x), and the composite
// controller running GoogCC (at most 1.05x). Each side is driven by its own
// stream of sends and reports (100 packets of 1200 bytes 1 ms apart, every
// 50th lost, received 30 ms after sending, reported 40 ms later), and only
// the feedback calls are timed, on the thread's CPU clock. Both sides' k-th
// feedbacks in a round are the same point of the same stream; a feedback
// that another thread's slice cut into (during its sends or itself), on
// either side, is left out of its round on both: after a switch the caches
// are cold, and under load that cost falls on one side at random, widening
// the rounds' ratios (beside threads that wake every 100 us and write
// 512 KiB: quartiles about 0.93-1.10 with those feedbacks, 1.01-1.03
// without).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

// The calling thread's involuntary context switches so far.
long InvoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

// One step's feedback: its CPU seconds, and whether the thread was switched
// out during the step.
struct StepTime {
  double seconds = 0;
  bool switched = false;
};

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

  // 100 packets sent and their feedback, timed.
  StepTime Step() {
    const long switches = InvoluntarySwitches();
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
    const double seconds = vela::testing::ThreadCpuSeconds() - start;
    benchmark::DoNotOptimize(u);
    return {seconds, InvoluntarySwitches() != switches};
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
  for (auto _ : state) benchmark::DoNotOptimize(driver.Step());
}
BENCHMARK(BM_BbrFeedback);

void BM_GoogCcFeedback(benchmark::State& state) {
  Driver driver(Side::kGoogCc);
  for (auto _ : state) benchmark::DoNotOptimize(driver.Step());
}
BENCHMARK(BM_GoogCcFeedback);

void BM_CompositeGoogCcFeedback(benchmark::State& state) {
  Driver driver(Side::kComposite);
  for (auto _ : state) benchmark::DoNotOptimize(driver.Step());
}
BENCHMARK(BM_CompositeGoogCcFeedback);

// `rounds` paired rounds of `calls` feedbacks a side, the side going first
// alternating, each ratio over two rounds of opposite orders
// (SummarizeOrderBalancedPairs). A round's figures are the mean feedbacks
// of the steps in which neither side was switched out (all of them when
// every step of one side was); *kept counts the steps used.
vela::testing::PairedRatio MeasureFeedbackRatio(Driver& top, Driver& bottom, int rounds, int calls, int* kept) {
  std::vector<StepTime> t(calls), b(calls);
  auto run = [](Driver& driver, std::vector<StepTime>& out) {
    for (StepTime& step : out) step = driver.Step();
  };
  // One unmeasured round: first-use costs fall on neither side.
  run(top, t);
  run(bottom, b);
  std::vector<double> tops, bottoms;
  *kept = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      run(top, t);
      run(bottom, b);
    } else {
      run(bottom, b);
      run(top, t);
    }
    double top_seconds = 0, bottom_seconds = 0;
    int used = 0;
    for (int k = 0; k < calls; ++k) {
      if (t[k].switched || b[k].switched) continue;
      top_seconds += t[k].seconds;
      bottom_seconds += b[k].seconds;
      ++used;
    }
    if (used == 0) {
      for (int k = 0; k < calls; ++k) {
        top_seconds += t[k].seconds;
        bottom_seconds += b[k].seconds;
      }
      used = calls;
    }
    tops.push_back(top_seconds / used);
    bottoms.push_back(bottom_seconds / used);
    *kept += used;
  }
  return vela::testing::SummarizeOrderBalancedPairs(tops, bottoms, calls);
}

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  using vela::media::Driver;
  using vela::media::Side;
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;
  // A round is 20 feedbacks a side (2 s of a stream).
  constexpr int kRounds = 60, kCalls = 20;
  int bbr_kept = 0, composite_kept = 0;
  Driver bbr(Side::kBbr);
  Driver goog_cc(Side::kGoogCc);
  const vela::testing::PairedRatio bbr_ratio = vela::media::MeasureFeedbackRatio(bbr, goog_cc, kRounds, kCalls, &bbr_kept);
  Driver composite(Side::kComposite);
  Driver bare(Side::kGoogCc);
  const vela::testing::PairedRatio composite_ratio =
      vela::media::MeasureFeedbackRatio(composite, bare, kRounds, kCalls, &composite_kept);
  std::printf("feedbacks measured without a switch: %d and %d of %d\n", bbr_kept, composite_kept, kRounds * kCalls);
  int over = vela::testing::CheckPairedRatio("BBR / GoogCC per 100-packet transport feedback", bbr_ratio, 2.0);
  over |= vela::testing::CheckPairedRatio("composite around GoogCC / bare GoogCC per 100-packet transport feedback",
                                          composite_ratio, 1.05);
  if (!vela::testing::JudgesPlainLimit("the limits of 2 and 1.05",
                                       "the controllers are instrumented, the release's GoogCC is not"))
    return 0;
  return over;
}
