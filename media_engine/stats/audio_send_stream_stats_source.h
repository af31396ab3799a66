// AudioSendStreamStatsSource: what one audio RTP sender puts on the wire, as
// module "audio_send_stream" under the sender's SSRC in decimal. Fed per sent
// packet (media, retransmission or padding) with the sender's cumulative
// counters of the stream the packet left on, and the packet's audio-level
// extension; each collection turns the period's differences into one "stats"
// event and one 18005 "audio_send_stream_stats" item. The first packet gives a
// "first_packet" event and an 18011 "audio_send_first_packet" item, once.
//
// Threads: OnPacketSent on the sender's thread; the hooks on the collectors'
// threads. The base's recursive lock guards everything; the items are handed
// to the registry while it is held.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "media_engine/stats/stats_sample_counter.h"
#include "media_engine/stats/stats_source.h"

namespace vela::media {

class MvxConfig;

// One packet counter of the sender's stream data counters.
struct AudioRtpCounter {
  uint64_t header_bytes = 0;
  uint64_t payload_bytes = 0;
  uint64_t padding_bytes = 0;
  uint32_t packets = 0;
  // header + payload + padding, cut to 32 bits as the period sums are.
  uint32_t Bytes() const { return static_cast<uint32_t>(header_bytes + payload_bytes + padding_bytes); }
};

// The sender's cumulative counters of one stream (media or RTX), and the
// encoder's rates when the packet left.
struct AudioSendCounters {
  AudioRtpCounter transmitted;    // every sent packet
  AudioRtpCounter retransmitted;  // NACK retransmissions
  AudioRtpCounter padding;        // padding-only packets
  AudioRtpCounter fec;            // protection data
  uint32_t encoder_target_bps = 0;  // 0: not known
  float encoder_loss_rate = 0;      // fraction
};

// The audio-level extension of a sent packet (RFC 6464).
struct AudioPacketLevel {
  bool present = false;  // the packet carried the extension
  bool voice = false;
  uint8_t level = 127;  // -dBov, 0 loudest
};

class AudioSendStreamStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "audio_send_stream";
  using Clock = std::function<int64_t()>;

  // `config` supplies "opusStatsUp" ("audioPreloadConfig") at every use; an
  // empty one reads the process instance. `clock` (ms) defaults to the
  // statistics clock.
  AudioSendStreamStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config, Clock clock = {});

  // Registers under `id` and starts the collection, rate and summary periods
  // at this source's clock.
  void Register(const std::string& id);

  // After the sender's counters took the packet. A packet without the level
  // extension adds no level or voice sample. While "opusStatsUp" is on, the
  // period keeps the lowest encoder target and the highest loss rate of its
  // packets (a target of 0, not known, is no sample).
  void OnPacketSent(uint32_t ssrc, const AudioSendCounters& counters, bool is_rtx, const AudioPacketLevel& level);

  // "stats" event and the 18005 item.
  void CollectStats(StatsEventList* out) override;
  // {"audio_send_bps", "audio_nack_bps"} since the previous request.
  void QueryAttr(StatsAttr* attr) override;
  // {"type":"upload","b_r","dB"} since the previous request.
  void QueryInfo(StatsAttr* attr) override;
  // {"volume","vad"} since the previous request.
  void QueryAudioLevel(StatsAttr* attr) override;

  // Volume 0..100 of a level in -dBov (above 90 counts as 90).
  static int32_t VolumeOfLevel(int32_t level);

 private:
  struct Totals {
    uint32_t bytes = 0, media_bytes = 0, nack_bytes = 0, fec_bytes = 0;
    uint32_t packets = 0, media_packets = 0, padding_bytes = 0;
  };
  Totals Sum() const;
  bool OpusStatsUp() const;
  int64_t NowMs() const override { return clock_(); }
  int64_t Now() const { return clock_(); }

  const std::shared_ptr<MvxConfig> config_;
  const Clock clock_;
  std::map<uint32_t, Totals> per_ssrc_;
  Totals previous_;
  uint32_t min_target_bps_ = 64000;
  float max_loss_rate_ = 0;
  int64_t last_packet_ms_ = 0;
  bool first_packet_seen_ = false;
  StatsSampleCounter interval_;
  StatsSampleCounter level_;
  StatsSampleCounter voice_;
  uint8_t min_level_ = 90;
  uint8_t level_query_min_ = 90;
  StatsSampleCounter level_query_voice_;
  uint32_t rate_prev_bytes_ = 0;
  uint32_t rate_prev_nack_ = 0;
  uint64_t summary_prev_media_ = 0;
  uint8_t summary_min_level_ = 90;
  int64_t collect_time_ms_ = 0;
  int64_t rate_time_ms_ = 0;
  int64_t summary_time_ms_ = 0;
};

}  // namespace vela::media
