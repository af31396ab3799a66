/*
 * Turns cumulative stream and connection counters into per-period statistics. Each source holds
 * the latest reading and the counters as of its last completed collect, both under one lock.
 * Update replaces the first and may close a network window, whose item it reports once the lock is
 * released. CollectStats passes the pair to FillStreamStats, which works out the differences for
 * the source's kind, and then makes the latest counters the new baseline. QueryAttr answers from
 * the same latest reading, but times its own periods.
 */
#include "media_engine/stats/rtc_stats_sources.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>

namespace vela::media {

namespace {

std::string Size(uint32_t width, uint32_t height) {
  return std::to_string(width) + "*" + std::to_string(height);
}

// Compact JSON with the writer's final line feed kept.
std::string JsonLine(const Json::Value& value) {
  // Empty indentation puts the whole document on one line; a null value gives "null" and the line
  // feed.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// A one-layer list of the sender: [{"0": value}].
std::string LayerList(const Json::Value& value) {
  Json::Value list(Json::arrayValue);
  Json::Value layer(Json::objectValue);
  layer["0"] = value;
  list.append(layer);
  return JsonLine(list);
}

// An audio level (0..1) in -dBov, 0 (loudest) to 90 (silence or unknown).
int32_t LevelDbov(double level) {
  // Catches -1 (unknown) and 0 before the logarithm, which has no finite value there.
  if (level <= 0) return 90;
  // Levels above 1 count as 1, so the result is never negative. 0.1 gives 20, 0.01 gives 40, and
  // 0.00001 would give 100 but is held at 90.
  return static_cast<int32_t>(std::clamp(std::lround(-20.0 * std::log10(std::min(level, 1.0))), 0L, 90L));
}

// With unsigned counters a plain subtraction would wrap to a huge figure after a restart. From
// 6500 to 9000 gives 2500; from 9000 to 1200 gives 1200.
template <class T>
T Delta(T now, T before) {
  // A counter that restarted (the engine recreates a send stream when its
  // encoder is reconfigured) counted from 0 since.
  return now >= before ? now - before : now;
}

// A period of zero or negative length gives 0, so two collects in the same millisecond cannot
// divide by zero.
double PerSecond(double count, int32_t duration_ms) { return duration_ms > 0 ? count * 1000.0 / duration_ms : 0; }

}  // namespace

int32_t RoundTripMs(double seconds) {
  if (seconds < 0) return -1;
  const double ms = seconds * 1000.0;
  // Exactly 0 stays 0; 0.0003 s is 0.3 ms and becomes 1; 0.0404 s rounds to 40.
  return ms > 0 && ms < 1 ? 1 : static_cast<int32_t>(std::lround(ms));
}

const char* RtcStreamStatsSource::ModuleOf(Kind kind) {
  switch (kind) {
    case Kind::kAudioSend:
      return "audio_send_stream";
    case Kind::kVideoSend:
      return "video_send_stream";
    case Kind::kAudioRecv:
      return "audio_recv_stream";
    case Kind::kAudioNetEq:
      return "audio_neteq";
    case Kind::kVideoRecv:
      return "video_recv_stream";
    case Kind::kBwe:
      return "bwe";
    case Kind::kConnection:
      return "connection";
    case Kind::kPeerConnection:
      return "peerconnection";
  }
  return "";
}

// The base is built before kind_ is set, so the module name comes from the parameter through a
// static method.
RtcStreamStatsSource::RtcStreamStatsSource(Kind kind, WebrtcStatistics* statistics, std::function<void()> on_tick,
                                           NetworkItemOptions network_items)
    : StatsSource(ModuleOf(kind), statistics),
      kind_(kind),
      on_tick_(std::move(on_tick)),
      network_items_(network_items) {}

// Each call judges the checks of the call before it and stores its own for the next. Readings
// {10,5}, {10,5}: the first leaves 5 of 10 open and returns 0; the second brings no answers, so 5
// of 10 are lost and it returns 50.
double IceCheckLoss::Update(uint64_t requests, uint64_t responses) {
  // A fall in either counter also drops the checks still due, since they belonged to the old pair.
  if (requests < requests_ || responses < responses_) *this = IceCheckLoss();
  const uint64_t sent = requests - requests_;
  uint64_t answers = responses - responses_;
  requests_ = requests;
  responses_ = responses;
  // Answers first settle checks still open from the previous period; only the rest count for the
  // checks sent in this one.
  const uint64_t late = std::min(answers, due_unanswered_);
  answers -= late;
  const uint64_t judged = due_;
  const uint64_t lost = due_unanswered_ - late;
  due_ = sent;
  // Answers beyond the checks sent are dropped; without the limit the unsigned subtraction would
  // wrap.
  due_unanswered_ = sent - std::min(answers, sent);
  return judged == 0 ? 0.0 : static_cast<double>(lost) * 100.0 / static_cast<double>(judged);
}

void RtcStreamStatsSource::Update(const StreamSourceReading& reading) {
  // Declared outside the locked block so that the item can be reported after the lock is released.
  std::optional<StatsItem> item;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!has_reading_) {
      // The first reading opens the first period: what was counted before the
      // source existed is not this period's.
      previous_ = reading.counters;
      has_reading_ = true;
    }
    // Replacing the reading loses nothing when several arrive between two collects, because the
    // counters are cumulative.
    latest_ = reading;
    fresh_reading_ = true;
    item = NextNetworkItem(reading);
  }
  if (item) ReportEvent(*item);
}

std::optional<StatsItem> RtcStreamStatsSource::NextNetworkItem(const StreamSourceReading& reading) {
  const bool ice = kind_ == Kind::kConnection && network_items_.ice_stats;
  const bool bwe = kind_ == Kind::kBwe && network_items_.weak_network;
  // Other kinds never open a window, so their window state stays unused.
  if (!ice && !bwe) return std::nullopt;
  const int64_t now = NowMs();
  NetworkWindow& w = window_;
  if (w.start_ms < 0) {
    w.start_ms = now;
    // Checks made before the first window are left out of its share. With a window of 0 ms the
    // same reading opens and closes it, and the share is 1.
    window_checks_.Start(reading.ice_requests_sent, reading.ice_responses_received);
  }
  const int32_t rtt =
      RoundTripMs(reading.connection_rtt_s >= 0 ? reading.connection_rtt_s : reading.counters.remote_rtt_s);
  // An unknown round trip is -1 and cannot lower the maximum, so a window without a measure
  // reports 0.
  w.max_rtt_ms = std::max(w.max_rtt_ms, rtt);
  if (reading.counters.remote_fraction_lost >= 0) {
    const double loss = std::min(reading.counters.remote_fraction_lost, 1.0) * 100;
    // The percentage is cut, not rounded: 0.309 becomes 30, which is not above the limit of 30.
    w.max_loss = std::max(w.max_loss, static_cast<uint32_t>(loss));
  }
  // No timer closes a window: the first reading at or after its length does, and that reading's
  // figures are already in the maxima.
  if (now - w.start_ms < network_items_.window_ms) return std::nullopt;

  Json::Value extra(Json::objectValue);
  extra["index"] = id();
  std::optional<StatsItem> item;
  if (ice) {
    extra["rtt"] = w.max_rtt_ms;
    // Update shifts its period on each call, so it runs once per closed window, not once per
    // reading. With 6 of the previous window's 10 checks lost it returns 60, and the share is 0.4.
    extra["rr"] = 1.0 - window_checks_.Update(reading.ice_requests_sent, reading.ice_responses_received) / 100.0;
    item = StatsItem("ice_connection", 1, 14007, "ice_connection_stats", StatsCompactJson(extra));
  } else {
    const bool weak = w.max_rtt_ms > 300 || w.max_loss > 30;
    // weak_ still holds the previous window's verdict here, which lets one normal window after a
    // weak one through; it must be overwritten only afterwards.
    if (weak || weak_) {
      extra["rtt"] = Json::UInt(std::max(w.max_rtt_ms, 0));
      extra["loss_rate"] = Json::UInt(w.max_loss);
      item = StatsItem("network_status", 1, weak ? 18024 : 18025, "bwe loss and rtt for weak", StatsCompactJson(extra));
    }
    weak_ = weak;
  }
  w = NetworkWindow();
  // Starting at now, not at -1, keeps the next reading from restarting window_checks_ and
  // forgetting the checks still due.
  w.start_ms = now;
  return item;
}

void RtcStreamStatsSource::OnTick() {
  // Calling an empty std::function would throw.
  if (on_tick_) on_tick_();
}

void RtcStreamStatsSource::CollectStats(StatsEventList* out) {
  if (!out) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  // Measured from the last completed collect, so it grows across collects that return early.
  const int32_t duration = static_cast<int32_t>(now - report_time_ms_);
  // The connection's periodic figures are the "network" source's; its
  // module keeps only the events of the transport and the device switches.
  const bool periodic = kind_ != Kind::kPeerConnection && kind_ != Kind::kConnection;
  // The readings come on the feed's own timer: a collect that finds none
  // since the previous one has no counts measured (not a stream at rest), so
  // its period joins the next one instead of reading as zero. ("bwe" reports
  // the latest state, not counts.)
  if (periodic && kind_ != Kind::kBwe && has_reading_ && !fresh_reading_) {
    // Queued events still go out, but the baseline and report time stay put, so the next event
    // covers both periods.
    DrainEvents(out);
    return;
  }
  if (has_reading_ && periodic) {
    StatsEvent event(now, module(), "stats", 2);
    FillStreamStats(kind_, latest_, previous_, duration, &event);
    out->Push(std::move(event));
  }
  DrainEvents(out);
  // Must follow FillStreamStats, which needs the old baseline.
  previous_ = latest_.counters;
  fresh_reading_ = false;
  report_time_ms_ = now;
  first_report_ = false;
}

// Depends on its arguments alone and takes no lock; CollectStats calls it with its own held.
void FillStreamStats(RtcStreamStatsSource::Kind kind, const StreamSourceReading& latest,
                     const RtpStreamCounters& previous, int32_t duration, StatsEvent* e) {
  using Kind = RtcStreamStatsSource::Kind;
  const RtpStreamCounters& now = latest.counters;
  // The difference is taken in 64 bits and then narrowed, so totals may pass 32 bits as long as
  // one period's change fits.
  const uint32_t bytes = static_cast<uint32_t>(Delta(now.bytes, previous.bytes));
  const uint32_t packets = static_cast<uint32_t>(Delta(now.packets, previous.packets));
  // Multiplying as double avoids a 32-bit overflow. 62500 bytes in 1000 ms give 500000 bit/s.
  const double bitrate = PerSecond(bytes * 8.0, duration);
  const int32_t rtt = RoundTripMs(latest.connection_rtt_s >= 0 ? latest.connection_rtt_s : now.remote_rtt_s);
  switch (kind) {
    case Kind::kAudioSend:
      e->SetAttribute("bytes", bytes);
      e->SetAttribute("nack_bytes", static_cast<uint32_t>(Delta(now.retransmitted_bytes, previous.retransmitted_bytes)));
      e->SetAttribute("packets", packets);
      e->SetAttribute("bitrate", bitrate);
      e->SetAttribute("duration_ms", duration);
      e->SetAttribute("average_volume", LevelDbov(now.audio_level));
      e->SetAttribute("codec", now.codec);
      break;
    case Kind::kVideoSend: {
      const uint32_t encoded = Delta(now.frames, previous.frames);
      e->SetAttribute("bytes", bytes);
      e->SetAttribute("nack_bytes", static_cast<uint32_t>(Delta(now.retransmitted_bytes, previous.retransmitted_bytes)));
      e->SetAttribute("packets", packets);
      e->SetAttribute("bitrate", bitrate);
      e->SetAttribute("duration_ms", duration);
      e->SetAttribute("network_send_frames", Delta(now.network_frames, previous.network_frames));
      e->SetAttribute("capture_frames", Delta(now.source_frames, previous.source_frames));
      e->SetAttribute("cap_resolution", Size(now.source_width, now.source_height));
      Json::Value resolution(Json::arrayValue);
      Json::Value entry(Json::objectValue);
      entry["resolution"] = Size(now.width, now.height);
      resolution.append(entry);
      e->SetAttribute("resolution_sim", JsonLine(resolution));
      e->SetAttribute("enc_frames_sim", LayerList(Json::UInt(encoded)));
      // The rate is cut to a whole number: 15 frames in 1050 ms give 14.
      e->SetAttribute("encoded_framerate_sim", LayerList(static_cast<int32_t>(PerSecond(encoded, duration))));
      e->SetAttribute("key_frame_request", Delta(now.key_frame_requests, previous.key_frame_requests));
      e->SetAttribute("codec", now.codec);
      e->SetAttribute("codec_name", now.implementation);
      break;
    }
    case Kind::kAudioRecv: {
      // The loss count is signed and may fall when late or duplicate packets arrive. A fall from
      // 10 to 8 counts as no loss, where Delta would give 8.
      const int64_t lost = std::max<int64_t>(0, now.packets_lost - previous.packets_lost);
      const double expected = static_cast<double>(packets) + static_cast<double>(lost);
      e->SetAttribute("bytes", bytes);
      e->SetAttribute("packets", packets);
      e->SetAttribute("bitrate", bitrate);
      e->SetAttribute("duration_ms", duration);
      // 45 packets received and 5 lost give 0.1.
      e->SetAttribute("recv_lossrate", expected > 0 ? lost / expected : 0.0);
      e->SetAttribute("codec", now.codec);
      break;
    }
    case Kind::kAudioNetEq: {
      // The decoder's concealment as Q14 shares of the samples played out:
      // all of it, and the part that concealed speech (not silence).
      const uint64_t samples = Delta(now.total_samples, previous.total_samples);
      const uint64_t concealed = Delta(now.concealed_samples, previous.concealed_samples);
      const uint64_t silent = Delta(now.silent_concealed_samples, previous.silent_concealed_samples);
      auto q14 = [samples](uint64_t part) {
        // 4800 of 48000 samples give 1638. The share is capped at 16384, and no samples give 0.
        return samples == 0 ? 0u : static_cast<uint32_t>(std::min<uint64_t>(part, samples) * 16384 / samples);
      };
      e->SetAttribute("expand_rate", q14(concealed));
      // The comparison keeps the unsigned subtraction from wrapping when the silent part is the
      // larger.
      e->SetAttribute("speech_expand_rate", q14(concealed > silent ? concealed - silent : 0));
      e->SetAttribute("duration_ms", duration);
      break;
    }
    case Kind::kVideoRecv: {
      const uint32_t network = Delta(now.network_frames, previous.network_frames);
      const uint32_t decoded = Delta(now.frames, previous.frames);
      const int64_t lost = std::max<int64_t>(0, now.packets_lost - previous.packets_lost);
      const int64_t expected = static_cast<int64_t>(packets) + lost;
      e->SetAttribute("network_frames", network);
      e->SetAttribute("network_framerate", PerSecond(network, duration));
      e->SetAttribute("bitrate", bitrate);
      e->SetAttribute("network_key_frames", Delta(now.key_frames, previous.key_frames));
      e->SetAttribute("dec_frames", decoded);
      // The release hands every decoded frame to the stream's sinks.
      e->SetAttribute("render_frames", decoded);
      e->SetAttribute("render_framerate", PerSecond(decoded, duration));
      e->SetAttribute("key_frame_request", Delta(now.key_frame_requests, previous.key_frame_requests));
      Json::Value resolution;  // null without a decoded frame
      if (decoded > 0 && now.width > 0) {
        Json::Value entry(Json::objectValue);
        entry["count"] = Json::UInt(decoded);
        entry["resolution"] = Size(now.width, now.height);
        // Appending turns the null value into an array of one entry.
        resolution.append(entry);
      }
      e->SetAttribute("resolution", JsonLine(resolution));
      e->SetAttribute("bytes", bytes);
      e->SetAttribute("packets", packets);
      e->SetAttribute("duration_ms", duration);
      e->SetAttribute("codec", now.codec);
      e->SetAttribute("codec_name", now.implementation);
      // Loss is scaled to 0..255 and cut: 10 lost of 100 expected give 25. With nothing expected
      // it is -1, apart from a measured 0.
      e->SetAttribute("fraction_lost", expected == 0 ? -1 : static_cast<int32_t>(lost * 255 / expected));
      // A total rising from 0.5 s to 0.75 s gives 250 ms; one that falls gives 0.
      e->SetAttribute("stuck_time", static_cast<int32_t>(std::lround(
                                        1000.0 * std::max(0.0, now.freezes_duration_s - previous.freezes_duration_s))));
      break;
    }
    case Kind::kBwe:
      // Loss is scaled by 256, so 0.25 gives 64; -1 means no receiver report yet.
      e->SetAttribute("lossrate", now.remote_fraction_lost < 0
                                      ? -1
                                      : static_cast<int32_t>(std::lround(now.remote_fraction_lost * 256)));
      e->SetAttribute("rtt", rtt);
      e->SetAttribute("reported_bitrate", latest.available_outgoing_bitrate < 0
                                              ? -1
                                              : static_cast<int32_t>(latest.available_outgoing_bitrate));
      e->SetAttribute("duration_ms", duration);
      break;
    case Kind::kConnection:  // no periodic event (the "network" source's figures)
    case Kind::kPeerConnection:
      break;
  }
}

void RtcStreamStatsSource::QueryAttr(StatsAttr* attr) {
  if (!attr || kind_ != Kind::kBwe) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  Json::Value& v = attr->value;
  // Before the first reading the defaults make the bitrate, loss and round trip all -1.
  v["reported_bitrate"] =
      latest_.available_outgoing_bitrate < 0 ? -1 : static_cast<int32_t>(latest_.available_outgoing_bitrate);
  v["lossrate"] = latest_.counters.remote_fraction_lost < 0
                      ? -1
                      : static_cast<int32_t>(std::lround(latest_.counters.remote_fraction_lost * 256));
  v["rtt"] = RoundTripMs(latest_.connection_rtt_s);
  v["duration_ms"] = static_cast<int32_t>(now - query_time_ms_);
  // Queries keep their own start time, so they do not shorten the period of the next collect.
  query_time_ms_ = now;
}

}  // namespace vela::media
