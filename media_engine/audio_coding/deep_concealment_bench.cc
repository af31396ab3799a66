// The deep concealment's cost in NetEq: one GetAudio (10 ms, a 20-ms Opus
// packet inserted every other call, 2 of every 25 lost) through
// DeepConcealmentNetEqFactory with the stub library, whose calls do next to
// nothing, against the release's NetEq on the same stream, on the thread's
// CPU time; at most 1.1 times. The figure is the median of many short
// pairs of rounds, the two sides back to back in both orders
// (paired_ratio.h): a change of the machine's load moves both halves of a
// pair alike.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/rtp_headers.h"
#include "media_engine/audio_coding/deep_concealment_neteq.h"
#include "media_engine/audio_coding/deep_concealment_test_support.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"
#include "testing/dplc_stub/dplc_stub_handle.h"

namespace vela::media::deep_bench {
namespace {

// A round is one cycle of the loss pattern on each side (25 packets, 50
// calls: about 1 ms), so that every round conceals alike and a burst of
// another process's load falls on few pairs.
constexpr int kCallsPerRound = 50;
constexpr int kRounds = 200;

const std::vector<test::TestPacket>& Second() {
  static const std::vector<test::TestPacket> packets = test::OpusTone(20, 1000);
  return packets;
}

// One jitter buffer from `factory` pulled 10 ms a call, a packet inserted
// every other call.
class Puller {
 public:
  explicit Puller(webrtc::NetEqFactory& factory)
      : clock_(webrtc::Timestamp::Millis(1000000)),
        neteq_(factory.CreateNetEq(webrtc::NetEq::Config(), test::RecordingDecoderFactory(nullptr), &clock_)) {
    neteq_->SetCodecs({{test::kOpusPayloadType, webrtc::SdpAudioFormat("opus", 48000, 2)}});
  }
  void operator()() {
    const std::vector<test::TestPacket>& second = Second();
    if (tick_++ % 2 == 0) {
      const test::TestPacket& p = second[seq_ % second.size()];
      if (seq_ % 25 != 7 && seq_ % 25 != 19) {
        webrtc::RTPHeader header;
        header.payloadType = test::kOpusPayloadType;
        header.sequenceNumber = uint16_t(seq_);
        header.timestamp = seq_ * 960;
        header.ssrc = 0x5eed;
        neteq_->InsertPacket(header, p.payload);
      }
      ++seq_;
    }
    bool muted = false;
    if (neteq_->GetAudio(&frame_, &muted) == webrtc::NetEq::kOK) ++pulled_;
    clock_.AdvanceTimeMilliseconds(10);
  }
  int64_t pulled() const { return pulled_; }

 private:
  webrtc::SimulatedClock clock_;
  std::unique_ptr<webrtc::NetEq> neteq_;
  webrtc::AudioFrame frame_;
  uint32_t seq_ = 0;
  int64_t tick_ = 0;
  int64_t pulled_ = 0;
};

int Compare() {
  vela::test::DplcStubHandle held(test::kDplcStub);
  DeepConcealmentNetEqFactory deep_factory(test::DplcConfig(R"({"enable":true})", test::kDplcStub));
  webrtc::DefaultNetEqFactory release_factory;
  Puller deep(deep_factory), release(release_factory);
  const vela::testing::PairedRatio ratio = vela::testing::MeasureOrderBalancedRatio(
      kRounds, kCallsPerRound, [&] { deep(); }, [&] { release(); });
  if (deep.pulled() == 0 || release.pulled() == 0) {
    std::printf("a jitter buffer gave no audio (deep %lld, the release's %lld)\n",
                static_cast<long long>(deep.pulled()), static_cast<long long>(release.pulled()));
    return 1;
  }
  // The losses must have gone through the library.
  if (!held.state() || held.state()->expands + held.state()->expand_firsts == 0) {
    std::printf("the library concealed nothing\n");
    return 1;
  }
  return vela::testing::CheckPairedRatio(
      "NetEq GetAudio per 10 ms, deep concealment (stub library) over the release's", ratio, 1.1);
}

}  // namespace
}  // namespace vela::media::deep_bench

int main() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  const int status = vela::media::deep_bench::Compare();
  // The reference is the archive's NetEq, which the sanitizer does not
  // instrument; our expand and hooks it does.
  if (!vela::testing::JudgesPlainLimit("the limit against the archive's NetEq",
                                       "our code is instrumented, the archive is not")) {
    return 0;
  }
  return status;
}
