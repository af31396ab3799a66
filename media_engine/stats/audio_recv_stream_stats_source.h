// AudioRecvStreamStatsSource: what one remote audio stream delivers, as module
// "audio_recv_stream" under the remote SSRC in decimal. Fed per received RTP
// packet (after its header extensions are parsed); each collection turns the
// period into one "stats" event and one 18004 "audio_recv_stream_stats" item.
// The first packet gives a "first_packet" event and an 18002
// "audio_recv_stream_first_packet" item, once per source. Ticks send the
// remote network status (22012) and, every third tick, the downlink loss rate
// (22016); the registry's queries read the download rate, the loudest level,
// the jitter peak, the volume and the voice share.
//
// Threads: OnReceivedPacket and OnEndToEndDelaySample on the receive path;
// the hooks on the collectors' thread. The base's recursive lock guards the
// figures; the remote network status has its own lock, taken before (never
// inside) the base's.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media_engine/stats/end_to_end_delay_observer.h"
#include "media_engine/stats/stats_sample_counter.h"
#include "media_engine/stats/stats_source.h"

namespace vela::media {

class MvxConfig;

// The fields of a received RTP header the source reads.
struct AudioRecvPacketHeader {
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  bool has_audio_level = false;
  bool voice_activity = false;
  uint8_t audio_level = 127;  // -dBov, 0 loudest
};

// The receive channel as the audio receive sources see it.
class AudioRecvStatsChannel {
 public:
  virtual ~AudioRecvStatsChannel() = default;
  // The jitter buffer's filtered delay plus the device's playout delay, ms.
  virtual int32_t GetDelayEstimate() = 0;
};

// Sequence-number loss over one read period: 1 - received / expected, the
// expected count running from the highest number at the previous read.
class RecvLossRateCounter {
 public:
  explicit RecvLossRateCounter(bool zero_when_idle = false) : zero_when_idle_(zero_when_idle) {}
  void Update(uint16_t sequence_number, bool retransmitted);
  // The period's rate (negative with duplicates); without an advance 0 when
  // idle periods read as no loss, else 1. Starts the next period.
  float TakeLossRate();

 private:
  bool zero_when_idle_;
  uint16_t base_seq_ = 0;
  uint16_t highest_seq_ = 0;
  uint32_t received_ = 0;
  bool first_ = true;
};

class AudioRecvStreamStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "audio_recv_stream";
  using Clock = std::function<int64_t()>;

  // Settings are copied from `config` (the process instance when empty);
  // only "audio_csrc_enable" is looked up at each tick. `clock` (ms) defaults
  // to the statistics clock.
  AudioRecvStreamStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config, Clock clock = {});
  ~AudioRecvStreamStatsSource() override;

  // `length` is header + payload + padding; `sample_rate_hz` the payload
  // type's clock rate, 0 when unknown.
  void OnReceivedPacket(const AudioRecvPacketHeader& header, uint32_t length, bool retransmitted, bool fec,
                        int32_t sample_rate_hz);
  void OnEndToEndDelaySample(int64_t delay_ms);
  // The channel of the delay estimate, or null. The channel outlives its
  // attachment: it detaches before it goes.
  void AttachChannel(AudioRecvStatsChannel* channel);
  // Clears the channel when it is still `channel`.
  void DetachChannel(const AudioRecvStatsChannel* channel);

  void CollectStats(StatsEventList* out) override;
  // {"type":"download","b_r","dB"[,"a_j_m"]} since the previous query.
  void QueryInfo(StatsAttr* attr) override;
  // {"volume","vad"} since the previous query.
  void QueryAudioLevel(StatsAttr* attr) override;
  int64_t GetTickInterval() override { return 1; }
  void OnTick() override;

  // Volume in percent of an audio level (above 90 counts as 90).
  static int32_t VolumeOfLevel(int32_t level);

 private:
  struct Settings {
    bool csrc_enable = false;
    bool downlink_loss = true;
    bool jitter_stats = true;
    bool jitter_monitor = true;
    bool jitter_fix = false;
    bool zero_when_idle = false;
    bool end_to_end = false;
  };
  static Settings ReadSettings(const MvxConfig& config);
  int64_t NowMs() const override { return clock_(); }
  void ReportRemoteNetworkStatus();
  void ReportDownlinkLossRate();

  const std::shared_ptr<MvxConfig> config_;
  const Clock clock_;
  const Settings settings_;

  uint32_t bytes_ = 0;
  uint32_t nack_bytes_ = 0;
  uint32_t fec_bytes_ = 0;
  uint32_t packets_ = 0;
  float loss_rate_ = 0;
  int64_t last_arrival_ms_ = 0;
  StatsSampleCounter interval_;
  StatsSampleCounter jitter_;
  StatsSampleCounter jitter_monitor_;
  uint8_t min_level_ = 90;
  StatsSampleCounter level_;
  StatsSampleCounter activity_;

  std::mutex status_lock_;
  bool has_csrc_ = false;
  bool reported_has_csrc_ = false;
  bool low_level_seen_ = false;
  uint8_t status_level_ = 127;
  int32_t status_packets_ = 0;

  uint32_t last_rtp_timestamp_ = 0;
  RecvLossRateCounter stream_loss_;
  RecvLossRateCounter downlink_loss_;
  int32_t loss_ticks_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t query_bytes_ = 0;
  uint8_t query_level_ = 90;
  uint8_t volume_level_ = 90;
  StatsSampleCounter volume_activity_;
  int32_t tick_jitter_max_ = -400;
  std::vector<int32_t> tick_jitter_peaks_;
  std::shared_ptr<zuv::base::EndToEndDelayObserver> shared_observer_;
  StatsSampleCounter end_to_end_;
  AudioRecvStatsChannel* channel_ = nullptr;
};

}  // namespace vela::media
