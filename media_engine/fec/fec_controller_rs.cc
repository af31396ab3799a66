/*
 * Decides, at each bitrate update of one stream, how much Reed-Solomon FEC to send and what rate
 * is left for the encoder. UpdateFecRates filters the loss, lets RsFecProtectionMethod choose
 * levels, packets per frame and frames per group, prices that choice with RsFecBitrateEstimate,
 * and shrinks the media target in steps when the price exceeds the bandwidth. It then hands the
 * result to the callback, whose sent rates limit the return value and give the NACK ratio that the
 * next update prices with. mutex_ is released around that callback.
 */
#include "media_engine/fec/fec_controller_rs.h"

#include <math.h>

#include <algorithm>

#include "media_engine/fec/rsfec_tables.h"
#include "media_engine/rtc_base/log.h"

namespace vela::fec {

namespace {

// The RTT the method assumes without NACK (type 3): the highest class.
constexpr int64_t kNoNackRttMs = 5000;
// Bytes the split search counts per packet for the RTP header, and more per
// RsFEC packet for its header.
constexpr int kSplitHeaderBytes = 24;
constexpr int kSplitFecHeaderBytes = 28;
// The media target decays at most this often per update.
constexpr int kMaxDecaySteps = 6;
constexpr double kDecayFactor = 0.9;
// Below 100, so that 100 / (100 - ratio) in the estimate stays finite: at most 100 / 9, about 11
// times the media.
constexpr int kMaxPreNackRatio = 91;

}  // namespace

ProtectionType SelectProtectionType(bool enable_fec, bool enable_nack, bool enable_rsfec) {
  if (enable_nack) return !enable_fec ? kProtectionNack : enable_rsfec ? kProtectionNackRsFec : kProtectionNackFec;
  return !enable_fec ? kProtectionNone : enable_rsfec ? kProtectionRsFec : kProtectionFec;
}

int RsFecPacketsPerFrame(double frame_bytes) {
  return std::max(1, static_cast<int>(ceil(frame_bytes / kRsFecPayloadPerPacket)));
}

// Tries the frame in up to two more packets than it needs, since smaller packets make smaller FEC
// packets. Take 3000 bytes, one frame and 2 FEC packets either way: 3 packets cost 3 * 1024 + 2 *
// 1052 = 5176 bytes, 4 cost 4 * 774 + 2 * 802 = 4700, so 4 is better. The frame must not be empty,
// because g would be 0 and cost divides by the split.
int RsFecSplitSearch(double frame_bytes, int level, int max_source, int frames) {
  const int g = static_cast<int>(ceil(frame_bytes / kRsFecPayloadPerPacket));
  if (level < 0 || frames < 1 || frames * g >= max_source) return g;
  auto cost = [&](int s) {
    const double per_packet = kSplitHeaderBytes + ceil(frame_bytes / s);
    return frames * s * per_packet + GetRsFecNumber(level, frames * s) * (per_packet + kSplitFecHeaderBytes);
  };
  int best = g;
  double best_cost = cost(g);
  for (int s = g + 1; s <= g + 2 && s <= max_source / frames; ++s) {
    const double c = cost(s);
    if (c >= best_cost) break;
    best = s;
    best_cost = c;
  }
  return best;
}

double RsFecBitrateEstimate(double target_bps, int level, int split, int frames, int max_source, double fps,
                            int layer_count, int pre_nack_ratio) {
  // A split of 0 is what the caller passes when the method found no loss; the price of 0 then
  // keeps it from decaying the target.
  if (split < 1 || frames < 1 || max_source < 1) return 0;
  if (level < 0) return target_bps;
  const int v = std::min(max_source, split * frames);
  const double p = trunc(target_bps / fps / split);
  const int m = GetRsFecNumber(level, v);
  const double factor = layer_count <= 1 ? 1.0 : layer_count == 2 ? 0.6 : layer_count == 3 ? 0.4 : 0.25;
  // Take 1,200,000 bps at 30 fps, split 4, one frame, one layer and 2 FEC packets for the group of
  // 4: p is 10,000 bits, the FEC costs (10,100 + 416) * 60 = 630,960 and the media 120 * 10,192 =
  // 1,223,040, together 1,854,000 bps. A NACK ratio of 20 scales the media part by 100 / 80 for
  // resends.
  return (trunc((frames * 0.01 + 1) * p) + 416) * factor * (m * split * fps / v) +
         (split * fps * 100 / (100 - pre_nack_ratio)) * (p + 192);
}

void RsFecProtectionMethod::UpdateParameters(const RsFecProtectionInput& in) {
  // Loss is a count out of 255; the 1e-9 keeps 1 / 255 from truncating to 0 through rounding.
  // Level -1 stands for no FEC.
  if (static_cast<int>(255 * in.loss + 1e-9) == 0 || in.target_kbps < 1 || in.rtt_ms < 0) {
    level_d_ = level_k_ = -1;
    target_split_num_ = 0;
    packets_per_frame_ = 0;
    factor_d_ = factor_k_ = 0;
    max_source_d_ = max_source_k_ = kRsFecMaxGroup;
    return;
  }
  const int64_t rtt = use_rtt_ ? in.rtt_ms : kNoNackRttMs;
  const RsFecLevel d = GetRsFecLevel(rtt, in.loss);
  const RsFecLevel k = GetRsFecLevel(rtt + kRsFecKeyFrameRttOffset, in.loss);
  level_d_ = d.level;
  max_source_d_ = d.max_source_packets;
  level_k_ = k.level;
  max_source_k_ = k.max_source_packets;

  const int layers = std::max(1, in.temporal_layers);
  const double fps = std::max(1.0, in.frame_rate);
  max_fec_frames_ = 1;
  if (layers > 2) {
    frame_limit_ = 1;
  } else {
    // Counts the base frames in one RTT of at least 200 ms, rounded: 30 fps in two layers is 15,
    // and 15 * 0.2 = 3 frames. The measured RTT is used here, even without NACK.
    const double base_fps = fps / (1 << (layers - 1));
    const int h = static_cast<int>(base_fps * std::max<int64_t>(in.rtt_ms, 200) / 1000 + 0.5);
    frame_limit_ = std::clamp(h, 1, 3);
  }
  const double frame_bytes = in.target_kbps * 1000 / 8 / fps;
  target_split_num_ = RsFecSplitSearch(frame_bytes, level_d_, max_source_d_, max_fec_frames_);
  // The sender does not split frames to target_split_num (the packetizer
  // fills its payload), so the groups, the FEC count and the factor follow
  // the packets a frame of the target takes.
  packets_per_frame_ = RsFecPacketsPerFrame(frame_bytes);

  int cap = RsFecOverheadCap(static_cast<int>(in.bandwidth_kbps));
  if (in.overhead_cap_hold >= 0) cap = std::min(cap, in.overhead_cap_hold);
  const int shift = layers - 1;
  int v = std::max(1, std::min(max_source_d_, packets_per_frame_ * max_fec_frames_));
  int w = GetRsFecNumber(level_d_, v);
  // 2 FEC packets for 4 media packets are 50 percent; with two temporal layers the shift halves
  // that to 25.
  auto over_cap = [&] { return cap < ((w * 100 / v) >> shift); };
  // Spanning more frames comes first, as it keeps the level; when the frame limit or the group
  // maximum is reached, both levels drop together until the overhead fits or one of them falls
  // below 0.
  while (over_cap()) {
    if (max_fec_frames_ < frame_limit_ && max_fec_frames_ * packets_per_frame_ < max_source_d_) {
      ++max_fec_frames_;
      v = std::max(1, std::min(max_source_d_, packets_per_frame_ * max_fec_frames_));
      w = GetRsFecNumber(level_d_, v);
      continue;
    }
    while (over_cap() && level_d_ >= 0 && level_k_ >= 0) {
      --level_d_;
      --level_k_;
      w = GetRsFecNumber(level_d_, v);
    }
    break;
  }
  // FEC's part of all packets, out of 255: 2 on 4 gives 510 / 6 = 85, and with two temporal layers
  // 510 / 10 = 51.
  int factor = w * 255 / (w + v * (1 << shift));
  if (factor == 255) factor = 254;
  factor_d_ = factor_k_ = factor;
}

FecControllerRs::FecControllerRs(const Config& config)
    : clock_(config.clock),
      stream_index_(config.stream_index),
      layer_count_(config.layer_count),
      log_(config.log),
      loss_window_ms_(config.loss_window_ms) {}

// Stored without the lock and read so in Request, so it has to be set before the first update;
// CompositeFecController sets it before it shares the layer.
void FecControllerRs::SetProtectionCallback(RsfecProtectionCallback* callback) { callback_ = callback; }

void FecControllerRs::SetProtectionMethod(bool enable_fec, bool enable_nack, bool enable_rsfec) {
  webrtc::MutexLock lock(&mutex_);
  type_ = SelectProtectionType(enable_fec, enable_nack, enable_rsfec);
  method_ = RsFecProtectionMethod(type_ == kProtectionNackRsFec);
}

void FecControllerRs::SetEncodingData(size_t width, size_t height, size_t temporal_layers, size_t max_payload_size) {
  webrtc::MutexLock lock(&mutex_);
  input_.temporal_layers = std::max<int>(1, static_cast<int>(temporal_layers));
}

void FecControllerRs::SetBitrateRange(uint32_t min_bps, uint32_t max_bps) {
  webrtc::MutexLock lock(&mutex_);
  min_bps_ = min_bps;
  max_bps_ = std::max(min_bps, max_bps);
}

void FecControllerRs::HoldOverheadCap(int percent) {
  webrtc::MutexLock lock(&mutex_);
  input_.overhead_cap_hold = percent;
}

void FecControllerRs::HoldLoss(int fraction_lost) {
  webrtc::MutexLock lock(&mutex_);
  held_loss_ = std::min(fraction_lost, 255);
}

ProtectionType FecControllerRs::protection_type() const {
  webrtc::MutexLock lock(&mutex_);
  return type_;
}
int FecControllerRs::pre_nack_ratio() const {
  webrtc::MutexLock lock(&mutex_);
  return pre_nack_ratio_;
}
int FecControllerRs::last_decay_count() const {
  webrtc::MutexLock lock(&mutex_);
  return decay_count_;
}

double FecControllerRs::FilteredLoss(uint8_t fraction_lost, int64_t now_ms) {
  const int64_t second = now_ms / 1000;
  if (!loss_samples_.empty() && loss_samples_.back().first == second) {
    loss_samples_.back().second = std::max(loss_samples_.back().second, fraction_lost);
  } else {
    loss_samples_.emplace_back(second, fraction_lost);
  }
  // With a 10 s window, 12 and then 30 reported in second 100 are kept as 30, which counts until
  // second 110 drops it. The sample just added always survives, so front() has something to read.
  const int64_t window_s = std::max<int64_t>(1, loss_window_ms_ / 1000);
  while (loss_samples_.front().first <= second - window_s) loss_samples_.pop_front();
  uint8_t largest = 0;
  for (const auto& s : loss_samples_) largest = std::max(largest, s.second);
  return largest / 255.0;
}

void FecControllerRs::Request(const RsfecProtectionParams& delta, const RsfecProtectionParams& key,
                              uint32_t* video, uint32_t* nack, uint32_t* fec) {
  *video = *nack = *fec = 0;
  if (callback_) callback_->ProtectionRequest(stream_index_, delta, key, video, nack, fec);
}

uint32_t FecControllerRs::UpdateFecRates(uint32_t a, uint32_t b, int frame_rate, uint8_t fraction_lost,
                                         const std::vector<bool>& loss_mask, int64_t rtt_ms) {
  uint32_t min_bps, max_bps;
  int pre_nack;
  {
    webrtc::MutexLock lock(&mutex_);
    if (type_ != kProtectionRsFec && type_ != kProtectionNackRsFec) return a;
    min_bps = min_bps_;
    max_bps = max_bps_;
    pre_nack = pre_nack_ratio_;
  }
  uint32_t video = 0, nack = 0, fec = 0;
  // No room above the minimum: FEC goes off and the encoder is asked for the minimum, even if that
  // is more than a. With a minimum of 0 this takes a or b at 0.
  if (min_bps >= b || min_bps >= a) {
    RsfecProtectionParams off;
    off.max_fec_frames = 1;
    off.fec_level = -1;
    Request(off, off, &video, &nack, &fec);
    return a != 0 ? min_bps : 0;
  }
  double target = max_bps ? std::min(a, max_bps) : a;
  const double fps = std::max(1, frame_rate);
  int level_d, level_k, split, packets, frames, max_source_d, max_source_k, factor_d, factor_k, decay = 0;
  {
    webrtc::MutexLock lock(&mutex_);
    input_.bandwidth_kbps = b / 1000.0;
    input_.target_kbps = target / 1000.0;
    input_.rtt_ms = rtt_ms;
    input_.frame_rate = fps;
    const double filtered = FilteredLoss(fraction_lost, clock_->TimeInMilliseconds());
    input_.loss = held_loss_ >= 0 ? held_loss_ / 255.0 : filtered;
    method_.UpdateParameters(input_);
    level_d = method_.level_delta();
    split = method_.target_split_num();
    packets = method_.packets_per_frame();
    frames = method_.max_fec_frames();
    max_source_d = method_.max_source_delta();
    factor_d = method_.factor_delta();
    // A held cap lowers the delta level for the groups the frames of a
    // target make (each step lowers the key level with it); the decay then
    // prices the FEC that level sends, not the level it was chosen above.
    const int shift = std::max(1, input_.temporal_layers) - 1;
    auto held_levels = [&](int* d, int* k, int group) {
      if (input_.overhead_cap_hold < 0) return;
      while (*d >= 0 && *k >= 0 && ((GetRsFecNumber(*d, group) * 100 / group) >> shift) > input_.overhead_cap_hold) {
        --*d;
        --*k;
      }
    };
    auto estimate = [&](double t) {
      int d = level_d, k = method_.level_key();
      held_levels(&d, &k, std::max(1, std::min(max_source_d, packets * frames)));
      return RsFecBitrateEstimate(t, d, packets, frames, max_source_d, fps, layer_count_, pre_nack);
    };
    if (b < estimate(target)) {
      // Starts from the bandwidth less the FEC share: 1,000,000 with a factor of 85 gives 666,666,
      // then 600,000 and so on while the price is over b. Six steps leave about 53 percent of the
      // start.
      target = b * (255.0 - factor_d) / 255;
      for (int step = 0; step < kMaxDecaySteps; ++step) {
        input_.target_kbps = target / 1000.0;
        method_.UpdateParameters(input_);
        split = method_.target_split_num();
        packets = method_.packets_per_frame();
        frames = method_.max_fec_frames();
        if (b >= estimate(target)) break;
        target *= kDecayFactor;
        ++decay;
      }
    }
    max_source_d = method_.max_source_delta();
    factor_d = method_.factor_delta();
    level_k = method_.level_key();
    max_source_k = method_.max_source_key();
    factor_k = method_.factor_key();
    decay_count_ = decay;
    // A held cap holds for the groups of the decayed target too (the delta
    // level is the one chosen before the decay, for larger frames).
    held_levels(&level_d, &level_k, std::max(1, std::min(max_source_d, packets * frames)));
  }
  if (target < min_bps) {
    target = min_bps;
    if (level_d >= 0) {
      // The minimum is kept at the expense of FEC: the level drops until the price fits b, or to
      // -1.
      while (level_d >= 0 &&
             b < RsFecBitrateEstimate(target, level_d, packets, frames, max_source_d, fps, layer_count_, pre_nack))
        --level_d;
      level_k = level_d;
    }
  }
  const RsfecProtectionParams delta{factor_d, frames, 0, level_d, max_source_d, split};
  const RsfecProtectionParams key{factor_k, 1, 0, level_k, max_source_k, split};
  Request(delta, key, &video, &nack, &fec);
  if (video != 0) {
    webrtc::MutexLock lock(&mutex_);
    // 800,000 of video and 200,000 of NACK make a ratio of 20, for the next update's estimate. The
    // 64-bit product keeps nack * 100 from overflowing.
    pre_nack_ratio_ = std::min<int>(static_cast<int>(uint64_t{nack} * 100 / (uint64_t{video} + nack)), kMaxPreNackRatio);
    pre_nack = pre_nack_ratio_;
  }
  const uint64_t sent = uint64_t{video} + nack + fec;
  // Bandwidth less the part that went to NACK and FEC: 700,000 of video, 100,000 of NACK and
  // 200,000 of FEC leave 70 percent of b. With nothing sent, all of b is left.
  const double left = sent == 0 ? b : b * (1 - static_cast<double>(uint64_t{nack} + fec) / sent);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (log_ && (last_log_ms_ < 0 || now_ms - last_log_ms_ >= 1000)) {
    last_log_ms_ = now_ms;
    RTC_LOG(LS_INFO) << "RSFEC controller: estimate&static:" << static_cast<int64_t>(target)
                     << (target < left ? "<" : ">") << static_cast<int64_t>(left) << " bw:" << b
                     << " loss:" << int{fraction_lost} << " decay:" << decay << " fec_level(d,k):" << level_d << ","
                     << level_k << " max_source_packets:" << max_source_d << " max_fec_frames:" << frames
                     << " target_split_num:" << split << " fec_rate:" << factor_d << " pre_nack_ratio:" << pre_nack
                     << " fps:" << fps << " stream:" << stream_index_ << " controller:" << this;
  }
  // The minimum wins over both limits, so the result can exceed what is left; the composite
  // controller caps the sum.
  return static_cast<uint32_t>(std::max<double>(min_bps, std::min(target, left)));
}

}  // namespace vela::fec
