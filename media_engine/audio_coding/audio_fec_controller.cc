/*
 * Turns bandwidth, loss and round-trip reports into an encoder bitrate and a protection decision.
 * UpdateProtection drives it: it feeds both filters, settles NACK, asks the observer for sent
 * rates, splits the target, then sizes FEC and reports back. The filters, the held loss peak and
 * the last parameters persist between updates, so results depend on call history. The mutex is
 * taken twice per update and released around observer calls.
 */
#include "media_engine/audio_coding/audio_fec_controller.h"

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/numerics/safe_conversions.h"

namespace vela::media {

namespace {

// Rows are modes, columns loss indexes. GetFecGroupSize indexes this unclamped, so its mode and
// index must stay within 0-4 and 0-9.
constexpr int kGroupSizes[5][10] = {
    {2, 3, 4, 5, 6, 8, 8, 8, 11, 12}, {2, 2, 3, 4, 5, 7, 7, 7, 10, 12}, {2, 2, 2, 3, 4, 6, 6, 6, 9, 12},
    {2, 2, 2, 3, 3, 5, 5, 5, 8, 12},  {2, 2, 2, 3, 3, 4, 4, 4, 7, 12},
};

// Filtered loss at or below this is no loss.
constexpr float kNoLoss = 0.001f;

}  // namespace

// The clock is read here and kept as a raw pointer, so it must be non-null and outlive the
// controller; a null observer is tolerated.
AudioFecControllerDefault::AudioFecControllerDefault(webrtc::Clock* clock, AudioProtectionObserver* observer,
                                                     std::shared_ptr<MvxConfig> config)
    : clock_(clock),
      observer_(observer),
      last_update_ms_(clock->TimeInMilliseconds()),
      loss_filter_(kFilterAlpha),
      rtt_filter_(kFilterAlpha),
      config_(std::move(config)) {}

AudioFecControllerDefault::~AudioFecControllerDefault() = default;

int AudioFecControllerDefault::GroupSizeTable(int mode, int loss_index) {
  return kGroupSizes[std::clamp(mode, 0, 4)][std::clamp(loss_index, 0, 9)];
}

void AudioFecControllerDefault::SetObserver(AudioProtectionObserver* observer) { observer_ = observer; }

// Until this runs both limits are 0 and UpdateProtection returns 0 for any target.
void AudioFecControllerDefault::SetBitrates(uint32_t min_bitrate_bps, uint32_t max_bitrate_bps) {
  webrtc::MutexLock lock(&mutex_);
  min_bitrate_bps_ = min_bitrate_bps;
  max_bitrate_bps_ = max_bitrate_bps;
}

void AudioFecControllerDefault::SetProtectionConfig(bool nack_allowed, bool fec_enabled, bool inband_fec,
                                                    int inband_fec_level) {
  webrtc::MutexLock lock(&mutex_);
  nack_allowed_ = nack_allowed;
  fec_enabled_ = fec_enabled;
  inband_fec_ = inband_fec;
  inband_fec_level_ = inband_fec_level;
}

bool AudioFecControllerDefault::ShouldEnableNack(int bwe_nack_max_rtt) const {
  if (!nack_allowed_) return false;
  const int rtt = rtc::saturated_cast<int>(rtt_filter_.filtered() + 0.5f);
  const bool enable = rtt <= bwe_nack_max_rtt;
  VELA_LOG(VERBOSE) << "Check audio protection, filtered_rtt: " << rtt << ", enable_nack: " << static_cast<int>(enable);
  return enable;
}

int AudioFecControllerDefault::GetFecGroupSize(bool nack, bool bind_fec_nack) {
  int mode = 0;
  if (nack && bind_fec_nack) {
    if (!fec_enabled_) {
      // Not a table row: -1 skips the lookup below and clears the peak.
      mode = -1;
    } else if (!inband_fec_) {
      mode = 1;
    } else {
      mode = inband_fec_level_ <= 1 ? 2 : inband_fec_level_ == 2 ? 3 : 4;
    }
  }
  const float loss = loss_filter_.filtered() / 255.0f;
  // Adding 0.9 rounds nearly everything up: loss 0.12 gives 2.1, index 2, while 0.102 gives 1.92,
  // index 1. Full loss would give 10, hence the cap.
  const int raw_index = std::min(9, rtc::saturated_cast<int>(loss * 10.0f + 0.9f));
  // A rise takes effect at once; the decay counts calls, not elapsed time.
  loss_index_peak_ = std::max(static_cast<float>(raw_index), loss_index_peak_ * kLossIndexDecay);
  // From 9, eight decays leave about 8.54, still index 9; the ninth leaves 8.49, index 8.
  const int index = static_cast<int>(loss_index_peak_ + 0.5f);
  int group = 0;
  if (loss > kNoLoss && mode != -1) {
    group = kGroupSizes[mode][index];
    // Groups no larger than the in-band level plus one are dropped, whatever the mode. Level 0
    // drops none, as the smallest entry is 2.
    if (inband_fec_level_ + 1 >= group) group = 0;
  } else {
    loss_index_peak_ = 0.0f;
  }
  VELA_LOG(VERBOSE) << "Check audio protection, mode_index: " << mode << ", loss_index: " << index
                    << ", filtered_loss: " << loss << ", fec_group_size: " << group;
  return group;
}

uint32_t AudioFecControllerDefault::UpdateProtection(uint32_t target_bps, uint8_t fraction_lost, int64_t rtt_ms) {
  const std::shared_ptr<MvxConfig> config = config_ ? config_ : GetMvxConfig();
  const AudioTransportConfig section = config->GetAudioTransportConfig();
  bool nack = false;
  bool fec = false;
  uint32_t max_bps = 0;
  uint32_t min_bps = 0;
  {
    webrtc::MutexLock lock(&mutex_);
    const int64_t now_ms = clock_->TimeInMilliseconds();
    // Must be taken before last_update_ms_ moves on; both filters weight their history by 0.997
    // per elapsed millisecond.
    const float dt = static_cast<float>(now_ms - last_update_ms_);
    rtt_filter_.Apply(dt, static_cast<float>(rtt_ms));
    loss_filter_.Apply(dt, static_cast<float>(fraction_lost));
    last_update_ms_ = now_ms;
    // Needs the round trip just applied above.
    nack = ShouldEnableNack(section.bwe_nack_max_rtt);
    fec = fec_enabled_;
    max_bps = max_bitrate_bps_;
    min_bps = min_bitrate_bps_;
  }
  // This exit skips GetFecGroupSize, so a held loss peak neither decays nor resets here.
  if (!nack && !fec) {
    if (observer_) observer_->OnProtectionUpdate(nullptr, 0);
    return std::min(target_bps, max_bps);
  }

  uint32_t media = 0, nack_rate = 0, fec_rate = 0;
  if (observer_) observer_->GetSentRates(&media, &nack_rate, &fec_rate);
  const uint64_t sent = uint64_t{media} + nack_rate + fec_rate;
  // Only logged; it doesn't influence the decision.
  const float overhead = sent == 0 ? 0.0f : static_cast<float>(nack_rate + uint64_t{fec_rate}) / sent;

  uint32_t audio = 0;
  uint32_t budget = 0;
  // Widened to 64 bits because doubling a large maximum could wrap.
  if (uint64_t{target_bps} > 2 * uint64_t{max_bps}) {
    audio = max_bps;
    budget = max_bps;
  } else if (target_bps > max_bps) {
    audio = max_bps;
    budget = target_bps - max_bps;
  } else {
    audio = std::max(min_bps, target_bps);
  }
  if (!nack) budget = 0;

  AudioProtectionParams params;
  {
    webrtc::MutexLock lock(&mutex_);
    params_.fec_group_size = GetFecGroupSize(nack, section.bind_fec_and_nack);
    // params_ outlives the update, so an earlier count must be cleared.
    params_.max_outband_fec_number = 0;
    if (params_.fec_group_size > 0 && audio > 0 && fec) {
      // Room for copies, in multiples of the audio rate: 200000 over 64000 leaves 2.125; a NACK
      // share of 3000/30000 lowers it to 2.025, which rounds to 2.
      float x = static_cast<float>(target_bps) / static_cast<float>(audio) - 1.0f;
      if (nack && media > 0) x -= static_cast<float>(nack_rate) / static_cast<float>(media);
      params_.max_outband_fec_number = x < 0 ? 0 : static_cast<int>(x + 0.5f);
    }
    // Copied so the observer can be called unlocked; the mutex isn't recursive, and a setter
    // called from the callback would otherwise deadlock.
    params = params_;
  }
  if (observer_) observer_->OnProtectionUpdate(&params, budget);
  VELA_LOG(VERBOSE) << "Check audio protection, protection_overhead_rate: " << overhead
                    << ", sent_nack_rate_bps: " << nack_rate << ", sent_fec_rate_bps: " << fec_rate
                    << ", fec_group_size: " << params.fec_group_size
                    << ", max_outband_fec_number: " << params.max_outband_fec_number
                    << ", max_nack_bitrate_bps: " << budget << ", audio_bitrate_bps: " << audio;
  return audio;
}

}  // namespace vela::media
