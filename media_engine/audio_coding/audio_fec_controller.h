// The audio FEC controller of a send stream under send-side bandwidth
// estimation: at each bitrate update it decides whether NACK stays on (the
// filtered round trip against "bweNackMaxRtt"), the FEC group size (a table
// by mode and loss index, the index held at its peak and decaying by 0.9935
// an update), how many out-of-band FEC copies the target leaves room for,
// the NACK budget, and the encoder's bitrate within the stream's limits.
// The observer (the stream) reports what it sends and applies the decision;
// it is called outside the lock.
#pragma once

#include <stdint.h>

#include <memory>

#include "rtc_base/numerics/exp_filter.h"
#include "rtc_base/synchronization/mutex.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {

class MvxConfig;

struct AudioProtectionParams {
  int fec_group_size = 0;
  int max_outband_fec_number = 0;
  bool operator==(const AudioProtectionParams&) const = default;
};

class AudioProtectionObserver {
 public:
  virtual ~AudioProtectionObserver() = default;
  // What the stream's channel sends now, bit/s.
  virtual void GetSentRates(uint32_t* media_bps, uint32_t* nack_bps, uint32_t* fec_bps) = 0;
  // `params` null: no protection.
  virtual void OnProtectionUpdate(const AudioProtectionParams* params, uint32_t nack_budget_bps) = 0;
};

class AudioFecControllerDefault {
 public:
  static constexpr float kLossIndexDecay = 0.9935f;
  static constexpr float kFilterAlpha = 0.997f;

  // `config` may be empty: the process's configuration is read.
  AudioFecControllerDefault(webrtc::Clock* clock, AudioProtectionObserver* observer,
                            std::shared_ptr<MvxConfig> config);
  virtual ~AudioFecControllerDefault();

  virtual void SetObserver(AudioProtectionObserver* observer);
  virtual void SetBitrates(uint32_t min_bitrate_bps, uint32_t max_bitrate_bps);
  virtual void SetProtectionConfig(bool nack_allowed, bool fec_enabled, bool inband_fec, int inband_fec_level);
  // The encoder's bitrate for `target_bps`; `fraction_lost` is 0..255.
  virtual uint32_t UpdateProtection(uint32_t target_bps, uint8_t fraction_lost, int64_t rtt_ms);

  // The group size table: mode 0-4 by loss index 0-9.
  static int GroupSizeTable(int mode, int loss_index);

 private:
  bool ShouldEnableNack(int bwe_nack_max_rtt) const RTC_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  int GetFecGroupSize(bool nack, bool bind_fec_nack) RTC_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  webrtc::Clock* const clock_;
  AudioProtectionObserver* observer_;
  mutable webrtc::Mutex mutex_;
  uint32_t min_bitrate_bps_ RTC_GUARDED_BY(mutex_) = 0;
  uint32_t max_bitrate_bps_ RTC_GUARDED_BY(mutex_) = 0;
  bool nack_allowed_ RTC_GUARDED_BY(mutex_) = false;
  bool fec_enabled_ RTC_GUARDED_BY(mutex_) = false;
  bool inband_fec_ RTC_GUARDED_BY(mutex_) = false;
  int inband_fec_level_ RTC_GUARDED_BY(mutex_) = 0;
  int64_t last_update_ms_ RTC_GUARDED_BY(mutex_);
  rtc::ExpFilter loss_filter_ RTC_GUARDED_BY(mutex_);
  rtc::ExpFilter rtt_filter_ RTC_GUARDED_BY(mutex_);
  AudioProtectionParams params_ RTC_GUARDED_BY(mutex_);
  float loss_index_peak_ RTC_GUARDED_BY(mutex_) = 0.0f;
  const std::shared_ptr<MvxConfig> config_;
};

}  // namespace vela::media
