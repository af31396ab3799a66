/*
 * Turns packet arrivals into a bit window and searches that window for a RED pattern.
 * OnPacketReceived shifts the window to each newer packet or fills the slot of a late one.
 * GetLossModel simulates each candidate pattern on a copy of the window and changes no state.
 * Until the first packet after a Reset, the window's position means nothing.
 */
#include "media_engine/audio_coding/loss_tracker.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "modules/include/module_common_types_public.h"

namespace vela::media {

namespace {

constexpr int kMinFecNumber = 1;
constexpr int kMaxFecNumber = 5;
constexpr int kMinFecOffset = 2;
constexpr int kMaxFecOffset = 5;
// Candidates whose copies reach fewer or more packets back are not tried.
constexpr int kMinSpan = 3;
// With the lower bound this leaves 16 of the 20 pairs: 1 x 2, 4 x 5, 5 x 4 and 5 x 5 fall out.
constexpr int kMaxSpan = 16;

// The divisor is kLossWindowPackets written out, so the two must change together.
float Coverage(size_t set_bits) { return static_cast<float>(set_bits) / 300.0f; }

}  // namespace

LossTracker::LossTracker(std::shared_ptr<MvxConfig> config) : config_(std::move(config)) {
  // A default bitset is all zeros, which would read as 300 losses; Reset fills it.
  Reset();
  VELA_LOG(INFO) << "audio red loss tracker used.";
}

LossTracker::~LossTracker() = default;

void LossTracker::Reset() {
  webrtc::MutexLock lock(&mutex_);
  received_.set();
  last_time_ms_ = -1;
  base_ = 0;
  top_ = 0;
}

void LossTracker::OnPacketReceived(uint16_t seq, int64_t now_ms) {
  webrtc::MutexLock lock(&mutex_);
  // The first packet only places the window; the slots before it stay set, so packets from before
  // the stream count as no loss.
  if (last_time_ms_ == -1) {
    last_time_ms_ = now_ms;
    top_ = seq;
    base_ = static_cast<uint16_t>(seq - (kLossWindowPackets - 1));
    return;
  }
  if (webrtc::IsNewerSequenceNumber(seq, top_)) {
    const uint16_t d = static_cast<uint16_t>(seq - top_);
    if (d > kLossWindowPackets - 1) {
      received_.reset();
    } else {
      // From top 10 to 12, d is 2: bit 0 moves to bit 2, and bit 1 stays clear for the missing 11.
      received_ <<= d;  // the bitset drops what passes bit 299
    }
    base_ = static_cast<uint16_t>(base_ + d);
    top_ = seq;
    received_.set(0);
  } else if (webrtc::IsNewerSequenceNumber(top_, seq)) {
    const uint16_t d = static_cast<uint16_t>(top_ - seq);
    if (d <= kLossWindowPackets - 1) received_.set(d);
  }
  // Duplicates and packets too old for the window still update the time.
  last_time_ms_ = now_ms;
  VELA_LOG(VERBOSE) << "loss model:" << WindowTextLocked(received_) << ", base:" << base_ << ", top:" << top_
                    << ", top:" << seq;
}

LossModel LossTracker::GetLossModel() {
  // Read before the lock is taken, so arrivals do not wait on the configuration.
  const std::shared_ptr<MvxConfig> config = config_ ? config_ : GetMvxConfig();
  const double best_match_rate = config->GetAudioTransportConfig().best_match_rate;

  webrtc::MutexLock lock(&mutex_);
  if (received_.all()) return LossModel{};
  LossModel best;
  float best_coverage = Coverage(received_.count());
  for (int number = kMinFecNumber; number <= kMaxFecNumber; ++number) {
    for (int offset = kMinFecOffset; offset <= kMaxFecOffset; ++offset) {
      const int span = number * offset;
      if (span < kMinSpan || span > kMaxSpan) continue;
      // A packet that arrived carries copies of the ones offset, 2 x offset,
      // ... number x offset older: each copy marks the window shifted by
      // its distance.
      Window covered = received_;
      // Shifts received_, not covered: a restored packet brings no copies of its own.
      for (int copy = 1; copy <= number; ++copy) covered |= received_ << (copy * offset);
      const float coverage = Coverage(covered.count());
      // Strictly greater, so a tie keeps the earlier candidate, which has no more copies.
      if (coverage > best_coverage) {
        best.fec_number = number;
        best.fec_offset = offset;
        best_coverage = coverage;
      }
      if (static_cast<double>(best_coverage) >= best_match_rate) {
        best.coverage = static_cast<int>(best_coverage * 255);
        return best;
      }
    }
  }
  // Truncates: 299 of 300 gives 254, so 255 means full coverage.
  best.coverage = static_cast<int>(best_coverage * 255);
  return best;
}

void LossTracker::GetLossModel(int* fec_number, int* fec_offset, int* coverage) {
  const LossModel model = GetLossModel();
  *fec_number = model.fec_number;
  *fec_offset = model.fec_offset;
  *coverage = model.coverage;
}

std::string LossTracker::WindowText() const {
  webrtc::MutexLock lock(&mutex_);
  return WindowTextLocked(received_);
}

int64_t LossTracker::last_time_ms() const {
  webrtc::MutexLock lock(&mutex_);
  return last_time_ms_;
}

std::string LossTracker::WindowTextLocked(const Window& window) {
  // std::bitset prints its highest bit (the oldest packet) first.
  return window.to_string();
}

}  // namespace vela::media
