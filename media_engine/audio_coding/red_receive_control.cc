/*
 * Feedback is driven by packet arrivals: each one feeds the tracker, and about once a second the
 * loss model runs through Decide, then Smooth, to give a candidate request. The state shared by
 * these steps is last_sent_: Decide starts from it, Smooth may fall back to it, and OnPacket
 * compares the candidate with it to tell a change from a resend. There is no timer, so an interval
 * ends at the first arrival past it.
 */
#include "media_engine/audio_coding/red_receive_control.h"

#include <math.h>

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"

namespace vela::media {

namespace {

// The primary's bitrate for N copies when the pattern covers the losses:
// the copies share what one stream at "maxAnaBitrate" would use.
int BitrateForCopies(int max_ana_bitrate_bps, int number) {
  // The result is in kbps. With 64000 b/s, one to four copies give 64, 56, 48 and 40, and any
  // other number gives 32.
  switch (number) {
    case 1:
      return max_ana_bitrate_bps / 1000;
    case 2:
      return (max_ana_bitrate_bps / 500) * 7 / 16;
    case 3:
      return (max_ana_bitrate_bps / 500) * 6 / 16;
    case 4:
      return (max_ana_bitrate_bps / 500) * 5 / 16;
    default:
      return max_ana_bitrate_bps / 2000;
  }
}

}  // namespace

RedReceiveControl::RedReceiveControl(std::shared_ptr<MvxConfig> config, const AudioTransportConfig& section)
    : section_(section), tracker_(std::move(config)) {}

RedRequest RedReceiveControl::Decide(const LossModel& model, int64_t rtt_ms) const {
  const AudioTransportConfig& c = section_;
  RedRequest r = last_sent_;
  const float coverage = static_cast<float>(model.coverage) / 255.0f;
  // Coverage counts in 255ths: 230 / 255 is about 0.902 and takes this branch, 229 / 255 is about
  // 0.898 and takes the next.
  if (coverage >= 0.9f) {
    // The tracker's pattern, at the bitrate its copies leave the primary.
    r.number = model.fec_number;
    r.offset = model.fec_offset;
    r.bitrate_kbps = BitrateForCopies(c.max_ana_bitrate, r.number);
  } else if (coverage >= 0.7f) {
    r = {5, 3, c.min_bitrate_kbps};
  } else {
    r = {4, 4, c.min_bitrate_kbps};
  }
  // A round trip of 0 is unknown and skips the bands and the minimum below. With a stop of 200 the
  // bands end at 50, 100 and 200 ms; between 200 and 400 only the minimum applies.
  if (c.red_nack && rtt_ms > 0) {
    const int64_t stop = c.nack_stop_rtt;
    if (rtt_ms <= stop / 4) {
      r.bitrate_kbps = c.max_ana_bitrate / 1000;
      // A single copy stays single; two copies become four when lossy_fec_number is 4.
      if (r.number > 1 && r.number < c.lossy_fec_number) r.number = c.lossy_fec_number;
    } else if (rtt_ms <= stop / 2) {
      // The maximum only raises the bitrate, so 24 becomes 56 at 64000 b/s while 64 would stay.
      r.bitrate_kbps = std::max(r.bitrate_kbps, BitrateForCopies(c.max_ana_bitrate, 2));
      r.number = std::min(r.number, 3);
    } else if (rtt_ms <= stop) {
      r.bitrate_kbps = std::max(r.bitrate_kbps, BitrateForCopies(c.max_ana_bitrate, 3));
      r.number = std::min(r.number, 4);
    } else if (rtt_ms >= 2 * stop) {
      r = {4, 4, c.min_bitrate_kbps};
    }
    // Applied last, the minimum beats the caps above. The bitrate is not recomputed for the added
    // copies.
    r.number = std::max(r.number, c.min_fec_number);
  }
  return r;
}

RedRequest RedReceiveControl::Smooth(const RedRequest& decided) {
  // An equal or lower bitrate passes at once and restarts the smoothing from its number.
  if (last_sent_.bitrate_kbps >= decided.bitrate_kbps) {
    smoothed_number_ = decided.number;
    return decided;
  }
  // A request for more bitrate lowers the copies only as fast as the
  // smoothed number follows.
  const double q = 1.0 - (1.0 - section_.fec_smooth) * 0.5;
  // With fec_smooth 0.85, q is 0.925: from 5, a decision for 3 gives 4.85, and 4.85 + 0.9
  // truncates to 5, so the last request stays. The average moves even then, so repeating the
  // decision eventually lets it through.
  smoothed_number_ = smoothed_number_ * q + (1.0 - q) * decided.number;
  if (decided.number < static_cast<int>(smoothed_number_ + 0.9)) return last_sent_;
  return decided;
}

RedFeedbackToSend RedReceiveControl::OnPacket(uint32_t remote_ssrc, uint16_t sequence_number, bool is_red,
                                              int64_t now_ms, rtc::FunctionView<RedChannelReadings()> readings) {
  RedFeedbackToSend out;
  red_seen_ = red_seen_ || is_red;
  if (!active() || !red_seen_) return out;
  tracker_.OnPacketReceived(sequence_number, now_ms);
  if (!started_) {
    started_ = true;
    // Starting all three clocks here makes the first query wait a full interval, giving the
    // tracker arrivals to judge.
    last_query_ms_ = last_report_ms_ = last_send_ms_ = now_ms;
    return out;
  }

  RedRequest request = last_sent_;
  std::optional<RedChannelReadings> read;
  if (now_ms - last_query_ms_ > kQueryIntervalMs) {
    last_query_ms_ = now_ms;
    read = readings();
    request = Smooth(Decide(tracker_.GetLossModel(), read->rtt_ms));
  }
  if (section_.enable_new_red_turning_logic && now_ms - last_report_ms_ > kReportIntervalMs) {
    last_report_ms_ = now_ms;
    if (!read) read = readings();
    out.report = WriteRedReportPacket(remote_ssrc, read->fraction_lost, section_.enable_new_red_nack_logic);
  }
  // Set after smoothing, so it also covers a request taken back from last_sent_.
  if (section_.enable_red_count) request.offset = 2;

  const bool changed = !(request == last_sent_);
  const int64_t since_send = now_ms - last_send_ms_;
  // The comparisons are strict: with a packet every 20 ms, the 500 ms resend goes out after 520
  // ms.
  if (changed || since_send > kResendIntervalMs ||
      (request.number > section_.min_fec_number && since_send > kRaisedResendIntervalMs)) {
    out.request = WriteRedRequestPacket(remote_ssrc, request);
    last_sent_ = request;
    last_send_ms_ = now_ms;
    if (changed) {
      VELA_LOG(INFO) << "Audio Red Downlink v11 fec number:" << request.number << ", fec offset:" << request.offset
                     << ", bitrateKbps:" << request.bitrate_kbps
                     << ", new red:" << static_cast<int>(section_.enable_new_red_turning_logic)
                     << ", new red nack:" << static_cast<int>(section_.enable_new_red_nack_logic)
                     << ", new fec logic:" << static_cast<int>(section_.red_nack)
                     << ", recv side version:" << static_cast<int>(section_.enable_red_count);
    }
  }
  return out;
}

}  // namespace vela::media
