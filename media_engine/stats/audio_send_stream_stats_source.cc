/*
 * Turns the audio send counters handed over with each sent packet into periodic statistics. The
 * packet path stores the running totals of each SSRC and folds audio levels, packet gaps and
 * encoder readings into accumulators. Four readers then report what happened since their own last
 * call: the collection, the rate query, the summary query and the level query. Each reader keeps
 * its own baseline or accumulators, so calling one doesn't shorten another's period. All of this
 * state is guarded by lock_, while the configuration is read before that lock is taken.
 */
#include "media_engine/stats/audio_send_stream_stats_source.h"

#include <json/json.h>

#include <algorithm>
#include <array>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

namespace {

// floor(100 * 10^(-(L - 9) / 30)) for L >= 9, 100 below.
constexpr std::array<uint8_t, 91> kVolumeOfLevel = {
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100,  // 0-9
    92,  85,  79,  73,  68,  63,  58,  54,  50,  46,   // 10-19
    42,  39,  36,  34,  31,  29,  27,  25,  23,  21,   // 20-29
    19,  18,  17,  15,  14,  13,  12,  11,  10,  10,   // 30-39
    9,   8,   7,   7,   6,   6,   5,   5,   5,   4,    // 40-49
    4,   3,   3,   3,   3,   2,   2,   2,   2,   2,    // 50-59
    1,   1,   1,   1,   1,   1,   1,   1,   1,   1,    // 60-69
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 70-79
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 80-89
    0};                                                 // 90

// Bits per second: 12000 bytes over 3000 ms give 32000. The conversion to double comes first, so
// the multiplication can't overflow 32 bits; a period without duration gives 0 instead of a
// division by zero.
double SendRate(uint32_t bytes, int32_t elapsed_ms) {
  return elapsed_ms > 0 ? static_cast<double>(bytes) * 8 * 1000 / elapsed_ms : 0;
}

}  // namespace

AudioSendStreamStatsSource::AudioSendStreamStatsSource(WebrtcStatistics* statistics,
                                                       std::shared_ptr<MvxConfig> config, Clock clock)
    : StatsSource(kModule, statistics),
      config_(std::move(config)),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)) {}

// The level counts decibels below full scale, so 0 is loudest. The clamp keeps the index inside
// the 91 entries: 20 gives 42, and 127 is read as 90, which gives 0.
int32_t AudioSendStreamStatsSource::VolumeOfLevel(int32_t level) {
  return kVolumeOfLevel[std::clamp(level, 0, 90)];
}

// All three timed periods start at the same moment, set before the source is registered, so the
// first reading measures from here.
void AudioSendStreamStatsSource::Register(const std::string& id) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    collect_time_ms_ = rate_time_ms_ = summary_time_ms_ = Now();
  }
  RegisterStatsSource(id);
}

// Call this before taking lock_, as the packet path and the collection do.
bool AudioSendStreamStatsSource::OpusStatsUp() const {
  return GetMvxConfig(config_)->GetAudioPreloadConfig().opus_stats_update;
}

// Takes no lock itself: the caller must hold lock_, or a packet could change the map during the
// loop.
AudioSendStreamStatsSource::Totals AudioSendStreamStatsSource::Sum() const {
  Totals sum;
  for (const auto& [ssrc, t] : per_ssrc_) {
    sum.bytes += t.bytes;
    sum.media_bytes += t.media_bytes;
    sum.nack_bytes += t.nack_bytes;
    sum.fec_bytes += t.fec_bytes;
    sum.packets += t.packets;
    sum.media_packets += t.media_packets;
    sum.padding_bytes += t.padding_bytes;
  }
  return sum;
}

void AudioSendStreamStatsSource::OnPacketSent(uint32_t ssrc, const AudioSendCounters& counters, bool is_rtx,
                                              const AudioPacketLevel& level) {
  // Read before the lock, as the collection does: the configuration's own
  // lock is never taken under a source's.
  const bool opus = OpusStatsUp();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = Now();
  if (level.present) {
    // Capped at 90, the value the minima are reset to, so a quieter packet counts the same as
    // silence.
    const uint8_t l = std::min<uint8_t>(level.level, 90);
    level_.Add(l);
    // Voice is stored as 100 or 0 so that the average is already a percentage: three voiced
    // packets out of four give 75.
    const int v = level.voice ? 100 : 0;
    voice_.Add(v);
    level_query_voice_.Add(v);
    min_level_ = std::min(min_level_, l);
    summary_min_level_ = std::min(summary_min_level_, l);
    level_query_min_ = std::min(level_query_min_, l);
  }
  // A gap needs an earlier packet, so the first one records none. One timestamp serves all SSRCs,
  // and collections leave it alone: a gap spanning two periods counts in the one where it ends.
  if (first_packet_seen_) {
    interval_.Add(static_cast<int32_t>(now - last_packet_ms_));
    last_packet_ms_ = now;
  } else {
    first_packet_seen_ = true;
    last_packet_ms_ = now;
    PushEvent(StatsEvent(now, module(), "first_packet", 2));
    Json::Value extra(Json::objectValue);
    extra["index"] = id();
    ReportEvent(StatsItem(module(), 1, 18011, "audio_send_first_packet", StatsCompactJson(extra)));
  }
  // The counters are running totals for this SSRC, so they replace the stored entry; adding them
  // would count earlier packets again.
  Totals& t = per_ssrc_[ssrc];
  const AudioRtpCounter& tx = counters.transmitted;
  t.bytes = tx.Bytes();
  // On a retransmission SSRC only the retransmitted bytes count as media, which keeps its padding
  // out; elsewhere it is everything sent less padding.
  t.media_bytes = is_rtx ? counters.retransmitted.Bytes() : tx.Bytes() - static_cast<uint32_t>(tx.padding_bytes);
  t.nack_bytes = counters.retransmitted.Bytes();
  t.fec_bytes = counters.fec.Bytes();
  t.packets = tx.packets;
  t.media_packets = is_rtx ? counters.retransmitted.packets : tx.packets - counters.padding.packets;
  t.padding_bytes = static_cast<uint32_t>(counters.padding.padding_bytes);
  if (opus) {
    // A target of 0 means none was reported and must not become the minimum: 32000, 0, 16000 leave
    // 16000.
    if (counters.encoder_target_bps != 0) min_target_bps_ = std::min(min_target_bps_, counters.encoder_target_bps);
    max_loss_rate_ = std::max(max_loss_rate_, counters.encoder_loss_rate);
  }
}

// Closes the period even when `out` is null: the summary item is still reported and the baselines
// still move.
void AudioSendStreamStatsSource::CollectStats(StatsEventList* out) {
  const bool opus = OpusStatsUp();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = Now();
  const int32_t elapsed = static_cast<int32_t>(now - collect_time_ms_);
  const Totals sum = Sum();
  // Differences are kept in 32 bits, so a total that wrapped still subtracts correctly: from
  // 4294967000 to 704 is 1000 bytes.
  const uint32_t bytes = sum.bytes - previous_.bytes;
  const uint32_t nack_bytes = sum.nack_bytes - previous_.nack_bytes;
  const uint32_t fec_bytes = sum.fec_bytes - previous_.fec_bytes;
  const uint32_t packets = sum.packets - previous_.packets;
  const uint32_t media_packets = sum.media_packets - previous_.media_packets;
  const uint32_t padding_bytes = sum.padding_bytes - previous_.padding_bytes;
  const uint32_t media_bytes = sum.media_bytes - previous_.media_bytes;

  // -1 marks a period without any gap, which an average of 0 ms couldn't be told from.
  const int32_t average_interval = interval_.count() ? static_cast<int32_t>(interval_.Average()) : -1;
  const int32_t max_interval = interval_.count() ? static_cast<int32_t>(interval_.max()) : -1;
  const int32_t average_level = level_.count() ? static_cast<int32_t>(level_.Average()) : 90;
  const int32_t vad_ratio = voice_.count() ? static_cast<int32_t>(voice_.Average()) : 0;
  const uint32_t target_bps = min_target_bps_;
  // Fraction to whole percent, rounded down: 0.057 gives 5.
  const uint32_t loss_percent = static_cast<uint32_t>(max_loss_rate_ * 100);
  // The minimum restarts from 64000, so the next period reports that value if no lower target
  // arrives.
  min_target_bps_ = 64000;
  max_loss_rate_ = 0;
  VELA_LOG(VERBOSE) << "AudioSendStreamStatsSource::GetStatisticsContent"
                    << ", min_tartget_bitrate: " << target_bps << ", max_lossrate: " << loss_percent;

  Json::Value summary(Json::objectValue);
  summary["duration"] = elapsed;
  summary["packets"] = packets;
  summary["bytes"] = bytes;
  if (opus) {
    summary["target_bps"] = target_bps;
    summary["encode_loss"] = loss_percent;
  }
  summary["max_volume"] = static_cast<int32_t>(min_level_);
  summary["nack_bytes"] = nack_bytes;
  summary["index"] = id();
  ReportEvent(StatsItem(module(), 1, 18005, "audio_send_stream_stats", StatsCompactJson(summary)));

  if (out) {
    StatsEvent event(now, module(), "stats", 2);
    event.SetAttribute("bytes", bytes);
    event.SetAttribute("nack_bytes", nack_bytes);
    event.SetAttribute("fec_bytes", fec_bytes);
    event.SetAttribute("packets", packets);
    event.SetAttribute("media_packets", media_packets);
    event.SetAttribute("bitrate", SendRate(bytes, elapsed));
    event.SetAttribute("padding_bitrate", SendRate(padding_bytes, elapsed));
    event.SetAttribute("media_bitrate", SendRate(media_bytes, elapsed));
    if (opus) {
      event.SetAttribute("audio_codec_target_bps", target_bps);
      event.SetAttribute("audio_codec_fb_lossrate", loss_percent);
    }
    event.SetAttribute("average_interval", average_interval);
    event.SetAttribute("max_interval", max_interval);
    event.SetAttribute("max_volume", static_cast<int32_t>(min_level_));
    event.SetAttribute("duration_ms", elapsed);
    event.SetAttribute("average_volume", average_level);
    event.SetAttribute("vad_ratio", vad_ratio);
    out->Push(std::move(event));
  }
  DrainEvents(out);

  // The baseline is the sum read above, under the same lock, so no packet is lost or counted twice
  // between periods.
  previous_ = sum;
  collect_time_ms_ = now;
  interval_.Reset();
  level_.Reset();
  voice_.Reset();
  min_level_ = 90;
}

void AudioSendStreamStatsSource::QueryAttr(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = Now();
  const int32_t elapsed = static_cast<int32_t>(now - rate_time_ms_);
  const Totals sum = Sum();
  uint32_t send_bps = 0, nack_bps = 0;
  // Periods of 100 ms or less report 0, yet the baseline below still moves on.
  if (elapsed > 100) {
    // Widened before multiplying, since 600000 bytes times 8000 already exceeds 32 bits.
    send_bps = static_cast<uint32_t>(static_cast<uint64_t>(sum.bytes - rate_prev_bytes_) * 8000 / elapsed);
    nack_bps = static_cast<uint32_t>(static_cast<uint64_t>(sum.nack_bytes - rate_prev_nack_) * 8000 / elapsed);
  }
  if (attr) {
    attr->value["audio_send_bps"] = send_bps;
    attr->value["audio_nack_bps"] = nack_bps;
  }
  rate_prev_bytes_ = sum.bytes;
  rate_prev_nack_ = sum.nack_bytes;
  rate_time_ms_ = now;
}

// Media bit rate and loudest level since the previous call; `dB` is 90 when no packet carried a
// level.
void AudioSendStreamStatsSource::QueryInfo(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = Now();
  const int32_t elapsed = static_cast<int32_t>(now - summary_time_ms_);
  const uint64_t media = Sum().media_bytes;
  const int64_t b_r =
      elapsed > 0 ? static_cast<int64_t>(static_cast<double>(static_cast<uint32_t>(media - summary_prev_media_)) * 8 * 1000 / elapsed) : 0;
  if (attr) {
    attr->value["type"] = "upload";
    attr->value["b_r"] = static_cast<Json::Int64>(b_r);
    attr->value["dB"] = static_cast<int32_t>(summary_min_level_);
  }
  summary_time_ms_ = now;
  summary_prev_media_ = media;
  summary_min_level_ = 90;
}

void AudioSendStreamStatsSource::QueryAudioLevel(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (attr) {
    // The smallest level is the loudest packet: 35, 20 and 50 give the volume of 20. With no
    // levels since the last query the minimum is still 90, hence volume 0.
    attr->value["volume"] = VolumeOfLevel(level_query_min_);
    attr->value["vad"] = level_query_voice_.count() ? static_cast<int32_t>(level_query_voice_.Average()) : 0;
  }
  level_query_min_ = 90;
  level_query_voice_.Reset();
}

}  // namespace vela::media
