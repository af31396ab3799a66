// Figures of the SDP edits on a real offer of this engine of at least 6 KB,
// with the engine's own parse of the same offer as the same-run reference.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "api/jsep.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/logging.h"
#include "sdk/base/sdp_utils/sdp_utils.h"
#include "sdk/base/sdp_utils/sdp_utils_test_util.h"

namespace zuv::base {
namespace {

// Audio and video sections are added until the offer reaches 6 KB.
const std::string& Offer() {
  // The lambda runs once, at the first call, and later callers get the same text, so the
  // benchmarks measure one identical input. The string is never deleted, which keeps it valid
  // until the process ends. An empty string stands for a failed setup, and the benchmarks test for
  // it before their loop.
  static const std::string* const offer = [] {
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
    auto offers = sdp_test::EngineOffers::Create();
    std::string sdp;
    if (!offers) return new std::string();
    std::vector<sdp_test::OfferSection> sections = {{cricket::MEDIA_TYPE_AUDIO, ""}, {cricket::MEDIA_TYPE_VIDEO, ""}};
    std::string error;
    // Each round builds a fresh connection from the whole list, and the section pushed at the end
    // counts only in the next round. If a connection cannot be built, the offer of the round
    // before is kept, which may be shorter than 6 KB, or empty in the first round.
    while (sdp.size() < 6 * 1024) {
      auto pc = offers->MakePeerConnection(sections, &error);
      if (!pc) break;
      sdp = offers->CreateOffer(pc.get(), &error);
      sections.push_back({cricket::MEDIA_TYPE_VIDEO, ""});
    }
    return new std::string(sdp);
  }();
  return *offer;
}

// One non-null configuration serves all iterations. A null pointer would make the edits fall back
// to the process configuration and log an error line on the way.
std::shared_ptr<vela::media::MvxConfig> Config() {
  static const std::shared_ptr<vela::media::MvxConfig> config = vela::media::CreateNewMvxConfig();
  return config;
}

void BM_SetPreferredVideoCodecs(benchmark::State& state) {
  const std::string& offer = Offer();
  if (offer.empty()) return state.SkipWithError("no offer from the engine");
  const std::vector<VideoCodecType> codecs = {VideoCodecType::H264, VideoCodecType::VP8};
  // DoNotOptimize keeps the returned string observable, so the compiler cannot drop the call whose
  // result is otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(SdpUtils::SetPreferredVideoCodecs(offer, codecs, Config()));
  // Reports the input size beside the time, since the section loop decides how far past 6 KB the
  // offer goes.
  state.counters["sdp_bytes"] = static_cast<double>(offer.size());
}
BENCHMARK(BM_SetPreferredVideoCodecs)->Unit(benchmark::kMicrosecond);

void BM_SetPreferredAudioCodecs(benchmark::State& state) {
  const std::string& offer = Offer();
  if (offer.empty()) return state.SkipWithError("no offer from the engine");
  const std::vector<AudioCodecType> codecs = {AudioCodecType::OPUS};
  for (auto _ : state) benchmark::DoNotOptimize(SdpUtils::SetPreferredAudioCodecs(offer, codecs, Config()));
}
BENCHMARK(BM_SetPreferredAudioCodecs)->Unit(benchmark::kMicrosecond);

void BM_RemoveAudioFidGroup(benchmark::State& state) {
  const std::string& offer = Offer();
  if (offer.empty()) return state.SkipWithError("no offer from the engine");
  for (auto _ : state) benchmark::DoNotOptimize(SdpUtils::RemoveAudioFidGroup(offer));
}
BENCHMARK(BM_RemoveAudioFidGroup)->Unit(benchmark::kMicrosecond);

// Reference: the engine parsing the same offer.
void BM_ReferenceEngineParse(benchmark::State& state) {
  const std::string& offer = Offer();
  if (offer.empty()) return state.SkipWithError("no offer from the engine");
  for (auto _ : state) {
    // The parsed description is a temporary, so the figure includes freeing it as well as parsing.
    // With a null error pointer a failed parse would go unreported here.
    benchmark::DoNotOptimize(webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer, nullptr));
  }
}
BENCHMARK(BM_ReferenceEngineParse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
