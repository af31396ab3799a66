/*
 * Turns received RTP packets into period figures for one stream and hands them out through
 * collections, queries and ticks. OnReceivedPacket feeds the counters and minima; CollectStats,
 * QueryInfo, QueryAudioLevel and the tick reports each read their own set and restart it, so one
 * reader does not cut short another's period. The arrival time and RTP timestamp of an earlier
 * packet carry over between periods as the reference for intervals and jitter. lock_ guards the
 * figures and status_lock_ the remote network status; the packet path takes them one after the
 * other, not nested.
 */
#include "media_engine/stats/audio_recv_stream_stats_source.h"

#include <json/json.h>

#include <algorithm>
#include <limits>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/audio_send_stream_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

namespace {

// Ticks kept between collections; a registry that ticks without collecting
// must not grow the list for ever.
constexpr size_t kMaxRecvTickPeaks = 1000;

// a newer than b by the 16-bit wrap-around rule.
bool RecvSeqNewer(uint16_t a, uint16_t b) {
  // The cast back to 16 bits makes the difference wrap: a = 1, b = 65535 gives d = 2, so 1 is
  // newer.
  const uint16_t d = static_cast<uint16_t>(a - b);
  // At exactly half the range both directions look alike; the larger number wins, so a pair never
  // counts as newer both ways.
  if (d == 0x8000) return a > b;
  return d != 0 && d < 0x8000;
}

// a newer than b by the 32-bit wrap-around rule; `d` gets a - b.
bool RecvTimestampNewer(uint32_t a, uint32_t b, uint32_t* d) {
  *d = a - b;
  if (*d == 0x80000000u) return a > b;
  return *d != 0 && *d < 0x80000000u;
}

// Clamps before narrowing, so an extreme 64-bit sample ends at the int32 limit instead of wrapping
// to the other sign.
int32_t RecvSaturate32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Sum of squares over count minus the square of the truncated mean.
int64_t RecvVariance(const StatsSampleCounter& c) {
  // Needs at least one sample, as the count divides below; callers check count() first. Samples
  // 20, 40, 20 have the truncated mean 26 and give 2400 / 3 - 676 = 124.
  const int64_t mean = c.Average();
  int64_t square;
  // An overflowing square becomes the int64 maximum, whose negation still fits in int64.
  if (__builtin_mul_overflow(mean, mean, &square)) square = std::numeric_limits<int64_t>::max();
  return SaturatingAdd(c.sum_squares() / c.count(), -square);
}

}  // namespace

// A retransmission can raise the highest number, and with it the expected count, but is not
// counted as received. An older first transmission counts as received without moving the top.
void RecvLossRateCounter::Update(uint16_t sequence_number, bool retransmitted) {
  if (!retransmitted) ++received_;
  if (first_) {
    // One below the first number, so that the first packet is itself expected: after 1, 2, 4, 5
    // the base is 0, 5 are expected, 4 received, and the rate is 0.2. For number 0 the base wraps
    // to 65535.
    base_seq_ = static_cast<uint16_t>(sequence_number - 1);
    highest_seq_ = sequence_number;
    first_ = false;
  } else if (RecvSeqNewer(sequence_number, highest_seq_)) {
    highest_seq_ = sequence_number;
  }
}

float RecvLossRateCounter::TakeLossRate() {
  float rate;
  // Both conditions are needed: a period with nothing but retransmissions, or with nothing but
  // late packets below the base, takes the idle value.
  if (received_ > 0 && RecvSeqNewer(highest_seq_, base_seq_)) {
    const uint16_t expected = static_cast<uint16_t>(highest_seq_ - base_seq_);
    rate = 1.0f - static_cast<float>(received_) / static_cast<float>(expected);
  } else {
    rate = zero_when_idle_ ? 0.0f : 1.0f;
  }
  // The next period expects numbers from here on. first_ stays false, so a gap between two periods
  // counts as loss in the later one.
  base_seq_ = highest_seq_;
  received_ = 0;
  return rate;
}

AudioRecvStreamStatsSource::Settings AudioRecvStreamStatsSource::ReadSettings(const MvxConfig& config) {
  Settings s;
  const AudioTransportConfig transport = config.GetAudioTransportConfig();
  const StatsTrialConfig trial = config.GetStatsTrialConfig();
  s.csrc_enable = transport.csrc_enable;
  // Off only when the monitor flag and send-side bandwidth estimation are both set; either one
  // alone leaves the report on.
  s.downlink_loss =
      !(config.GetNetworkMonitorConfig().enable_tranpsort_downlink_lossrate && transport.send_side_bwe);
  s.jitter_stats = config.GetStatsConfig().enable_audio_recv_jitter_stats;
  s.jitter_monitor = trial.enable_audio_recv_jitter_quality_monitor;
  s.jitter_fix = trial.enable_jitter_fix_59605171;
  s.zero_when_idle = config.GetAudioSfuConfig().enable;
  s.end_to_end = config.GetEndToEndDelayConfig().enable;
  return s;
}

// Relies on the members' declaration order: config_ is set before settings_ is read from it, and
// settings_ before the two loss counters take their idle rule.
AudioRecvStreamStatsSource::AudioRecvStreamStatsSource(WebrtcStatistics* statistics,
                                                       std::shared_ptr<MvxConfig> config, Clock clock)
    : StatsSource(kModule, statistics),
      config_(GetMvxConfig(config)),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)),
      settings_(ReadSettings(*config_)),
      stream_loss_(settings_.zero_when_idle),
      downlink_loss_(settings_.zero_when_idle) {}

AudioRecvStreamStatsSource::~AudioRecvStreamStatsSource() = default;

int32_t AudioRecvStreamStatsSource::VolumeOfLevel(int32_t level) {
  // The sender's table: both ends read the same extension.
  return AudioSendStreamStatsSource::VolumeOfLevel(level);
}

void AudioRecvStreamStatsSource::AttachChannel(AudioRecvStatsChannel* channel) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  channel_ = channel;
}

void AudioRecvStreamStatsSource::DetachChannel(const AudioRecvStatsChannel* channel) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The comparison keeps a late detach of an old channel from clearing a newer one attached in the
  // meantime.
  if (channel_ == channel) channel_ = nullptr;
}

void AudioRecvStreamStatsSource::OnEndToEndDelaySample(int64_t delay_ms) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  end_to_end_.Add(delay_ms);
}

void AudioRecvStreamStatsSource::OnReceivedPacket(const AudioRecvPacketHeader& header, uint32_t length,
                                                  bool retransmitted, bool fec, int32_t sample_rate_hz) {
  if (settings_.end_to_end) {
    std::shared_ptr<zuv::base::EndToEndDelayObserver> observer;
    {
      // The lock covers just the cached pointer. A packet that finds the cache empty fills it, and
      // the observer is called from the next packet on; if the fetch gave null, that packet tries
      // again.
      std::lock_guard<std::recursive_mutex> lock(lock_);
      if (!shared_observer_) {
        shared_observer_ = statistics()->GetSharedObserver();
      } else {
        // A shared copy keeps the observer alive through the calls below, which run after this
        // lock is released.
        observer = shared_observer_;
      }
    }
    if (observer) {
      observer->OnReceiveRtpTimestamp(header.ssrc, header.timestamp);
      if (std::optional<int64_t> delay = observer->GetEndToEndDelay(header.ssrc, header.timestamp)) {
        OnEndToEndDelaySample(*delay);
      }
    }
  }
  // Without the level extension the packet counts as 0, the loudest level, and pulls each minimum
  // below down to 0.
  const uint8_t level = header.has_audio_level ? header.audio_level : 0;
  {
    std::lock_guard<std::mutex> status(status_lock_);
    // A zero count marks a new status window. ReportRemoteNetworkStatus clears just the count, so
    // the other two fields restart here with the first packet.
    if (status_packets_ == 0) {
      has_csrc_ = false;
      status_level_ = 127;
    }
    if (header.csrc_count > 0) has_csrc_ = true;
    status_level_ = std::min(status_level_, level);
    // Stops at the maximum: with no status reports nothing clears the count, and a signed overflow
    // must not happen.
    if (status_packets_ < std::numeric_limits<int32_t>::max()) ++status_packets_;
  }

  bool first = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const int64_t now = NowMs();
    // 0 or 100 per packet, so the average is directly the voice share in percent.
    const int activity = header.voice_activity ? 100 : 0;
    activity_.Add(activity);
    const uint8_t clamped = std::min<uint8_t>(level, 90);
    level_.Add(clamped);
    // Three separate minima of the same level, as collections, QueryInfo and QueryAudioLevel each
    // reset their own. Lower means louder.
    min_level_ = std::min(min_level_, clamped);
    query_level_ = std::min(query_level_, clamped);
    volume_level_ = std::min(volume_level_, clamped);
    volume_activity_.Add(activity);

    bytes_ += length;
    total_bytes_ += length;
    if (retransmitted) nack_bytes_ += length;
    if (fec) fec_bytes_ += length;
    ++packets_;

    // Zero stands for "no packet yet", so the clock must give non-zero readings. The field is not
    // reset by collections, which keeps the first-packet report to one per source.
    if (last_arrival_ms_ == 0) {
      last_arrival_ms_ = now;
      last_rtp_timestamp_ = header.timestamp;
      PushEvent(StatsEvent(now, module(), "first_packet", 2));
      first = true;
    } else {
      // With jitter statistics on, the reference moves only for newer timestamps. Arrivals at 0,
      // 20 (older timestamp) and 40 ms therefore give the intervals 20 and 40, not 20 and 20.
      interval_.Add(static_cast<int32_t>(now - last_arrival_ms_));
      if (!settings_.jitter_stats) {
        last_arrival_ms_ = now;
      } else if (sample_rate_hz <= 0) {
        VELA_LOG(WARNING) << "sample_rate_hz cannot be zero.";
      } else {
        uint32_t d = 0;
        const bool newer = RecvTimestampNewer(header.timestamp, last_rtp_timestamp_, &d);
        int64_t expected_ms = 0;
        bool sample = true;
        if (newer) {
          // Widened to 64 bits before the multiplication, which would overflow 32 bits. 960 ticks
          // at 48000 Hz are 20 ms.
          expected_ms = static_cast<int64_t>(d) * 1000 / sample_rate_hz;
          if (settings_.jitter_fix && expected_ms > 5000) {
            VELA_LOG(WARNING) << " Recv jitter stats is ignored when timestamp_diff_ms: " << expected_ms;
            // Only the sample is dropped; the reference still advances below, so the following
            // packet is measured from after the jump.
            sample = false;
          }
        } else {
          const uint32_t back = last_rtp_timestamp_ - header.timestamp;
          // An older or equal timestamp gives a negative or zero expectation, at most 500 ms back.
          // 48000 ticks back at 48000 Hz would be -1000 and becomes -500, so a 20 ms arrival gap
          // yields 520.
          expected_ms = -std::min<int64_t>(static_cast<int64_t>(back) * 1000 / sample_rate_hz, 500);
        }
        if (sample) {
          const int32_t s = RecvSaturate32(now - last_arrival_ms_ - expected_ms);
          jitter_.Add(s);
          if (settings_.jitter_monitor) jitter_monitor_.Add(s);
          tick_jitter_max_ = std::max(tick_jitter_max_, s);
        }
        // Both halves of the reference move together; moving one alone would skew the next sample.
        if (newer) {
          last_arrival_ms_ = now;
          last_rtp_timestamp_ = header.timestamp;
        }
      }
    }
    // Same input, two counters: TakeLossRate restarts a period, and collections and ticks read at
    // different times.
    stream_loss_.Update(header.sequence_number, retransmitted);
    if (settings_.downlink_loss) downlink_loss_.Update(header.sequence_number, retransmitted);
  }
  if (first) {
    Json::Value extra(Json::objectValue);
    extra["index"] = id();
    ReportEvent(StatsItem(module(), 1, 18002, "audio_recv_stream_first_packet", StatsCompactJson(extra)));
  }
}

void AudioRecvStreamStatsSource::CollectStats(StatsEventList* out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  const int32_t elapsed = static_cast<int32_t>(now - report_time_ms_);
  // Bits per second from bytes and milliseconds: 420 bytes in 1000 ms give 3360. A period under 1
  // ms reads as 0 and avoids the division by zero.
  const float bitrate =
      elapsed < 1 ? 0.0f : static_cast<float>(static_cast<float>(bytes_) * 8 * 1000.0 / elapsed);
  const int32_t delay_estimate = channel_ ? channel_->GetDelayEstimate() : -1;
  // Taken once and stored, because a second read would already see an empty period; the summary
  // item and the event share this value.
  loss_rate_ = stream_loss_.TakeLossRate();

  Json::Value summary(Json::objectValue);
  summary["duration"] = elapsed;
  summary["packets"] = packets_;
  summary["bytes"] = bytes_;
  summary["max_volume"] = static_cast<int32_t>(min_level_);
  summary["index"] = id();
  summary["loss_rate"] = static_cast<double>(loss_rate_);
  ReportEvent(StatsItem(module(), 1, 18004, "audio_recv_stream_stats", StatsCompactJson(summary)));

  if (out) {
    // A period holding just the source's very first packet has levels but no interval, hence its
    // own check, which also protects the division in RecvVariance.
    const bool has_interval = interval_.count() > 0;
    StatsEvent event(now, module(), "stats", 2);
    event.SetAttribute("bitrate", static_cast<double>(bitrate));
    event.SetAttribute("bytes", bytes_);
    event.SetAttribute("nack_bytes", nack_bytes_);
    event.SetAttribute("fec_bytes", fec_bytes_);
    event.SetAttribute("packets", packets_);
    event.SetAttribute("average_interval", has_interval ? static_cast<int32_t>(interval_.Average()) : -1);
    event.SetAttribute("max_interval", has_interval ? static_cast<int32_t>(interval_.max()) : -1);
    event.SetAttribute("interval_var", has_interval ? static_cast<int32_t>(RecvVariance(interval_)) : -1);
    event.SetAttribute("max_volume", static_cast<int32_t>(min_level_));
    event.SetAttribute("duration_ms", elapsed);
    event.SetAttribute("average_volume", level_.count() ? static_cast<int32_t>(level_.Average()) : 127);
    event.SetAttribute("vad_ratio", activity_.count() ? static_cast<int32_t>(activity_.Average()) : 0);
    event.SetAttribute("last_packet", last_arrival_ms_);
    event.SetAttribute("recv_lossrate", static_cast<double>(loss_rate_));
    event.SetAttribute("delay_estimate", delay_estimate);
    if (settings_.jitter_stats) {
      // -400 marks a period without samples. A real maximum can lie below it, whereas the per-tick
      // peaks start from -400 and never go lower.
      event.SetAttribute("max_jitter", jitter_.count() ? RecvSaturate32(jitter_.max()) : -400);
      Json::Value peaks(Json::arrayValue);
      for (int32_t peak : tick_jitter_peaks_) peaks.append(peak);
      event.SetAttribute("max_jitter_details", StatsCompactJson(peaks) + "\n");
    }
    if (end_to_end_.count() > 0) {
      event.SetAttribute("rt_max", RecvSaturate32(end_to_end_.max()));
      event.SetAttribute("rt_average", RecvSaturate32(end_to_end_.Average()));
      event.SetAttribute("rt_var", RecvVariance(end_to_end_));
    }
    out->Push(std::move(event));
  }
  DrainEvents(out);

  // Runs even when `out` is null. tick_jitter_max_ is left alone: a peak whose tick is still to
  // come goes into the next period's list.
  bytes_ = nack_bytes_ = fec_bytes_ = packets_ = 0;
  loss_rate_ = 0;
  interval_.Reset();
  jitter_.Reset();
  end_to_end_.Reset();
  level_.Reset();
  activity_.Reset();
  min_level_ = 90;
  tick_jitter_peaks_.clear();
  report_time_ms_ = now;
}

void AudioRecvStreamStatsSource::QueryInfo(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  const int32_t elapsed = static_cast<int32_t>(now - query_time_ms_);
  int32_t rate = 0;
  if (elapsed >= 1) {
    // The running total is never reset, so this difference is independent of collections: 500
    // bytes in 500 ms give 8000.
    rate = RecvSaturate32(static_cast<int64_t>(static_cast<float>(total_bytes_ - query_bytes_) * 8 * 1000.0 / elapsed));
  }
  if (attr) {
    attr->value["type"] = "download";
    attr->value["b_r"] = rate;
    attr->value["dB"] = static_cast<int32_t>(query_level_);
    if (settings_.jitter_monitor) {
      attr->value["a_j_m"] = jitter_monitor_.count() ? RecvSaturate32(jitter_monitor_.max()) : -1;
    }
  }
  // Outside the null check: a call without `attr` also starts a new query period.
  if (settings_.jitter_monitor) jitter_monitor_.Reset();
  query_level_ = 90;
  query_bytes_ = total_bytes_;
  query_time_ms_ = now;
}

void AudioRecvStreamStatsSource::QueryAudioLevel(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (attr) {
    attr->value["volume"] = VolumeOfLevel(volume_level_);
    attr->value["vad"] = volume_activity_.count() ? static_cast<int32_t>(volume_activity_.Average()) : 0;
  }
  // 90 is the quietest clamped level, so a query with no packets since the last one reads as
  // volume 0.
  volume_level_ = 90;
  volume_activity_.Reset();
}

void AudioRecvStreamStatsSource::OnTick() {
  // The switch is looked up only when the setting is off. While both are off the status window
  // stays open and keeps gathering packets.
  if (settings_.csrc_enable || config_->GetSwitchValue("audio_csrc_enable", false)) ReportRemoteNetworkStatus();
  // Counts 1 and 2 pass, the third tick reports and starts over.
  if (settings_.downlink_loss && ++loss_ticks_ > 2) {
    ReportDownlinkLossRate();
    loss_ticks_ = 0;
  }
  if (settings_.jitter_stats) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Once the list is full, later peaks are dropped and the earliest ones stay until a collection
    // clears it.
    if (tick_jitter_peaks_.size() < kMaxRecvTickPeaks) tick_jitter_peaks_.push_back(tick_jitter_max_);
    tick_jitter_max_ = -400;
  }
}

void AudioRecvStreamStatsSource::ReportRemoteNetworkStatus() {
  bool send = false;
  bool has_csrc;
  uint8_t level;
  {
    std::lock_guard<std::mutex> status(status_lock_);
    level = status_level_;
    const int32_t packets = status_packets_;
    has_csrc = has_csrc_;
    status_packets_ = 0;
    bool latch = false;
    // The first window with a level of 49 or lower reports even if the contributing-source state
    // is unchanged. This happens once per source; afterwards only a change of that state reports.
    if (level <= 49 && !low_level_seen_) {
      latch = true;
      send = packets != 0;
    } else {
      send = has_csrc != reported_has_csrc_ && packets != 0;
    }
    reported_has_csrc_ = has_csrc;
    if (latch) low_level_seen_ = true;
  }
  // The item is built from local copies, after status_lock_ is released.
  if (!send) return;
  Json::Value extra(Json::objectValue);
  extra["has_csrc"] = has_csrc;
  extra["max_level"] = static_cast<int32_t>(level);
  ReportEvent(StatsItem("remote_network", 1, 22012, "remote_network_status", StatsCompactJson(extra)));
}

void AudioRecvStreamStatsSource::ReportDownlinkLossRate() {
  float rate;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Reading restarts the counter's period, so each report covers the ticks since the previous
    // one; the lock is held for the read alone.
    rate = downlink_loss_.TakeLossRate();
  }
  Json::Value extra(Json::objectValue);
  extra["downlink_loss_rate"] = static_cast<double>(rate);
  ReportEvent(StatsItem(module(), 1, 22016, "downlink loss rate", StatsCompactJson(extra)));
}

}  // namespace vela::media
