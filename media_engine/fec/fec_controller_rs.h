// The RsFEC protection controller: at each bitrate update it decides how
// much of one send stream's rate goes to RsFEC and how that stream's
// RsfecSender groups packets (levels for delta and key frames, group size,
// frames per group, packets per frame), and returns the rate left for the
// encoder.
//
// RsFecProtectionMethod turns the filtered loss, the RTT, the target rate,
// the bandwidth, the frame rate and the temporal layers into those values
// (rsfec_tables.h); FecControllerRs feeds it, keeps the total estimate of
// media and FEC within the bandwidth (decaying the media target when it is
// not) and hands each stream's parameters to the protection callback with
// the stream's index. Protection types: 0 NACK, 1 FEC, 2 NACK and FEC,
// 3 RsFEC, 4 NACK and RsFEC, 5 none; this controller serves 3 and 4 (the
// others are the release's FecControllerDefault). Bitrate updates and
// encoder changes come from the send stream's sequence; the protection
// callback is called outside the controller's lock.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "media_engine/fec/rsfec_sender.h"
#include "media_engine/fec/rsfec_tables.h"
#include "rtc_base/synchronization/mutex.h"
#include "system_wrappers/include/clock.h"

namespace vela::fec {

enum ProtectionType {
  kProtectionNack = 0,
  kProtectionFec = 1,
  kProtectionNackFec = 2,
  kProtectionRsFec = 3,
  kProtectionNackRsFec = 4,
  kProtectionNone = 5,
};
ProtectionType SelectProtectionType(bool enable_fec, bool enable_nack, bool enable_rsfec);

// Bytes of payload per packet when a frame is split, and the header and FEC
// header costs the split search counts.
inline constexpr int kRsFecPayloadPerPacket = 1096;

struct RsFecProtectionInput {
  int64_t rtt_ms = 0;
  double loss = 0;            // filtered, as a fraction
  double target_kbps = 0;
  double bandwidth_kbps = 0;
  double frame_rate = 30;
  int temporal_layers = 1;
  // 0 or more: the overhead cap (percent) is at most this (a test hold).
  int overhead_cap_hold = -1;
};

class RsFecProtectionMethod {
 public:
  // use_rtt: the RTT class from the measured RTT (type 4); otherwise as for
  // a 5000-ms RTT (type 3).
  explicit RsFecProtectionMethod(bool use_rtt) : use_rtt_(use_rtt) {}

  void UpdateParameters(const RsFecProtectionInput& input);

  int factor_delta() const { return factor_d_; }
  int factor_key() const { return factor_k_; }
  int max_fec_frames() const { return max_fec_frames_; }
  int level_delta() const { return level_d_; }
  int level_key() const { return level_k_; }
  int max_source_delta() const { return max_source_d_; }
  int max_source_key() const { return max_source_k_; }
  int target_split_num() const { return target_split_num_; }
  // The packets a frame of the target takes in the sender (its packetizer
  // fills each payload; it does not apply target_split_num): the group
  // sizes, the FEC count and the factors follow it. 0 with protection off.
  int packets_per_frame() const { return packets_per_frame_; }
  // The frame limit of the last update: groups span at most this many frames.
  int frame_limit() const { return frame_limit_; }

 private:
  bool use_rtt_;
  int factor_d_ = 0;
  int factor_k_ = 0;
  int max_fec_frames_ = 1;
  int max_source_d_ = kRsFecMaxGroup;
  int max_source_k_ = kRsFecMaxGroup;
  int level_d_ = -1;
  int level_k_ = -1;
  int target_split_num_ = 0;
  int packets_per_frame_ = 0;
  int frame_limit_ = 1;
};

// Packets a frame of frame_bytes takes at the payload per packet (at least 1).
int RsFecPacketsPerFrame(double frame_bytes);
// Packets per frame for frame_bytes at a level: the payload-sized split, or
// up to two more packets when the smaller packets cost less with their FEC.
int RsFecSplitSearch(double frame_bytes, int level, int max_source, int frames);

// The total (media and RsFEC, with headers) rate in bps a media target in
// bps costs at these settings; 0 when split, frames or max_source is below
// 1, the target itself for a negative level.
double RsFecBitrateEstimate(double target_bps, int level, int split, int frames, int max_source, double fps,
                            int layer_count, int pre_nack_ratio);

class RsfecProtectionCallback {
 public:
  // Applies one stream's parameters; reports the rates that stream sent.
  virtual int ProtectionRequest(int stream_index, const RsfecProtectionParams& delta,
                                const RsfecProtectionParams& key, uint32_t* sent_video_bps,
                                uint32_t* sent_nack_bps, uint32_t* sent_fec_bps) = 0;

 protected:
  virtual ~RsfecProtectionCallback() = default;
};

class FecControllerRs {
 public:
  struct Config {
    webrtc::Clock* clock = nullptr;
    int stream_index = 0;
    int layer_count = 1;           // selects the estimate's temporal-layer factor
    bool log = true;               // the once-a-second summary line
    int64_t loss_window_ms = 10000;  // the filtered loss is the largest sample of this window
  };
  explicit FecControllerRs(const Config& config);

  void SetProtectionCallback(RsfecProtectionCallback* callback);
  void SetProtectionMethod(bool enable_fec, bool enable_nack, bool enable_rsfec);
  void SetEncodingData(size_t width, size_t height, size_t temporal_layers, size_t max_payload_size);
  void SetBitrateRange(uint32_t min_bps, uint32_t max_bps);
  // Tests: from the next update on the method's overhead cap is at most
  // `percent` (below 0: none).
  void HoldOverheadCap(int percent);
  // Tests: from the next update on the method takes this loss (of 255) in
  // place of the filtered one, its levels and group limit the tables' for
  // it (below 0: the filtered loss). The filter still takes each report.
  void HoldLoss(int fraction_lost);

  // a: this stream's allocated rate, b: its share of the bandwidth estimate
  // (bps); fraction_lost 0..255. Returns the media rate for the encoder.
  uint32_t UpdateFecRates(uint32_t allocated_bps, uint32_t bandwidth_bps, int frame_rate, uint8_t fraction_lost,
                          const std::vector<bool>& loss_mask, int64_t rtt_ms);

  ProtectionType protection_type() const;
  int pre_nack_ratio() const;
  int last_decay_count() const;

 private:
  double FilteredLoss(uint8_t fraction_lost, int64_t now_ms) RTC_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Request(const RsfecProtectionParams& delta, const RsfecProtectionParams& key, uint32_t* video,
               uint32_t* nack, uint32_t* fec);

  webrtc::Clock* const clock_;
  const int stream_index_;
  const int layer_count_;
  const bool log_;
  const int64_t loss_window_ms_;
  RsfecProtectionCallback* callback_ = nullptr;
  int64_t last_log_ms_ = -1;

  mutable webrtc::Mutex mutex_;
  ProtectionType type_ RTC_GUARDED_BY(mutex_) = kProtectionNone;
  RsFecProtectionMethod method_ RTC_GUARDED_BY(mutex_){true};
  RsFecProtectionInput input_ RTC_GUARDED_BY(mutex_);
  uint32_t min_bps_ RTC_GUARDED_BY(mutex_) = 0;
  uint32_t max_bps_ RTC_GUARDED_BY(mutex_) = 0;
  int pre_nack_ratio_ RTC_GUARDED_BY(mutex_) = 0;
  int decay_count_ RTC_GUARDED_BY(mutex_) = 0;
  int held_loss_ RTC_GUARDED_BY(mutex_) = -1;
  // Largest loss sample per second, oldest first.
  std::deque<std::pair<int64_t, uint8_t>> loss_samples_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vela::fec
