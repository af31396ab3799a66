/*
 * Groups sent packets into samples and turns a finished sample into one bandwidth value. Open
 * starts a sample without counting its packet, so that packet must go through OnSent as well;
 * OnSent extends the newest sample, while OnAcked fills samples from the oldest on and hands
 * finished ones to the caller. EvaluateBbrRoundSample works on such a sample, with
 * CorrectBbrAckSpan supplying the receive span, and BbrProbeAbsorbed needs the evaluation it
 * returned.
 */
#include "media_engine/bbr/round_samples.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "media_engine/bbr/bbr_filters.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;

namespace {

constexpr TimeDelta kJitterSpanMargin = TimeDelta::Millis(50);
constexpr TimeDelta kJitterJump = TimeDelta::Millis(30);

// Bits per second with the fraction cut off: 1200 bytes over 7 ms give 1371428. A span of zero or
// less gives a zero rate instead of a division by zero.
DataRate Rate(DataSize bytes, TimeDelta span) {
  if (span <= TimeDelta::Zero()) return DataRate::Zero();
  return DataRate::BitsPerSec(bytes.bytes() * 8000000 / span.us());
}

// Rounds to the nearest millisecond, so a send span of 9.5 ms passes the 10 ms floor in
// EvaluateBbrRoundSample and 9.4 ms does not.
int64_t RoundedMs(TimeDelta t) { return std::llround(t.us() / 1000.0); }

}  // namespace

TimeDelta CorrectBbrAckSpan(const BbrRoundSample& sample, TimeDelta send_span, TimeDelta ack_span, bool jitter_variant,
                            bool* jitter) {
  *jitter = false;
  // Both corrections compare packets with each other, so a lone acknowledgement leaves the span as
  // it is.
  if (ack_span - send_span <= kJitterSpanMargin || sample.acks.size() < 2) return ack_span;
  const std::vector<BbrRoundAck>& acks = sample.acks;
  TimeDelta corrected = ack_span;
  if (jitter_variant) {
    TimeDelta q_delay = TimeDelta::Zero();
    TimeDelta jitter_q_delay = TimeDelta::Zero();
    for (size_t i = 1; i < acks.size(); ++i) {
      const TimeDelta change =
          (acks[i].receive_time - acks[i - 1].receive_time) - (acks[i].packet.send_time - acks[i - 1].packet.send_time);
      // A shrinking gap is skipped, not set off against earlier growth: a packet 40 ms late still
      // takes 40 ms off when the next one catches up.
      if (change <= TimeDelta::Zero()) continue;
      q_delay += change;
      if (change >= kJitterJump) jitter_q_delay += change;
    }
    // Jumps that outweigh the span leave zero or less here; the caller's 1 ms floor then drops the
    // sample.
    corrected = ack_span - jitter_q_delay;
    *jitter = jitter_q_delay > TimeDelta::Zero();
    RTC_LOG(LS_INFO) << "[bbr] sample receive_delta=" << ack_span.ms() << " jitter_q_delay=" << jitter_q_delay.ms()
                     << ", sum_q_delay=" << q_delay.ms() << ", q_delay_after_jitter=" << (q_delay - jitter_q_delay).ms()
                     << (*jitter ? ", has_jitter=true, updated_ack_delta=" : "")
                     << (*jitter ? std::to_string(corrected.ms()) : std::string());
    return corrected;
  }
  // One point per acknowledgement in milliseconds, relative to the first: send offset against
  // accumulated delay, so the first point is (0, 0).
  std::vector<std::pair<double, double>> points;
  for (const BbrRoundAck& a : acks) {
    const TimeDelta offset = a.packet.send_time - acks.front().packet.send_time;
    const TimeDelta delay = (a.receive_time - acks.front().receive_time) - offset;
    points.emplace_back(offset.us() / 1000.0, delay.us() / 1000.0);
  }
  const std::optional<BbrLineFit> fit = FitBbrLine(points);
  if (!fit) return ack_span;
  double removed_ms = 0;
  for (const auto& [x, y] : points) {
    const double fitted = fit->slope * x + fit->intercept;
    // The 100 ms decides while the line is low, the factor of two once it is high: at a fitted 20
    // ms a delay must pass 120 ms, at 150 ms it must pass 300 ms.
    if (y > 2 * fitted && y > fitted + 100) removed_ms += y - fitted;
  }
  corrected = ack_span - TimeDelta::Micros(std::llround(removed_ms * 1000));
  *jitter = removed_ms > 0;
  RTC_LOG(LS_INFO) << "[bbr] sample receive_delta=" << ack_span.ms() << " error_delta=" << removed_ms
                   << ", estimate_delta=" << corrected.ms() << ", linear_fit=" << fit->slope << "x+" << fit->intercept;
  return corrected;
}

std::optional<BbrRoundEvaluation> EvaluateBbrRoundSample(const BbrRoundSample& s, const BbrRoundContext& ctx) {
  if (s.acks.empty()) return std::nullopt;
  // The send span ends as the last packet leaves, so half of that packet is left out; on the
  // receive side it is half of the first acknowledged one.
  const DataSize send_bytes = s.sent_bytes - s.last.size / 2;
  TimeDelta send_span = s.last.send_time - s.first.send_time;
  // A one-packet sample ends up here. The 1 ms keeps the ratio below finite, and unless the sample
  // counts as compressed the 10 ms floor rejects it.
  if (send_span <= TimeDelta::Zero()) {
    RTC_LOG(LS_ERROR) << "[bbr] send_delta zero.";
    send_span = TimeDelta::Millis(1);
  }
  BbrRoundEvaluation e;
  e.sending_rate = Rate(send_bytes, send_span);
  const DataSize acked = s.acked_bytes - s.acks.front().packet.size / 2;
  TimeDelta ack_span = s.last_receive - s.first_receive;
  if (ack_span <= TimeDelta::Zero()) ack_span = TimeDelta::Millis(1);

  const double ratio = (ack_span.us() / 1000.0) / (send_span.us() / 1000.0);
  const double acked_share = s.sent_packets > 0 ? static_cast<double>(s.acked_packets) / s.sent_packets : 0;
  // Compressed means that the share of packets acknowledged is larger than the share of the send
  // time it took to receive them.
  if (ratio < 0.6 && acked_share / ratio > 1 && e.sending_rate.bps() > 300000) {
    // This path returns before the jitter correction, the probe rate cap and the maximum, so none
    // of them touch the value.
    e.compressed = true;
    e.value = s.bandwidth_at_opening;
    if (!ctx.latest_round_bandwidth.IsZero()) e.value = std::min(e.value, ctx.latest_round_bandwidth);
    e.delivery_rate = Rate(acked, ack_span);
    RTC_LOG(LS_INFO) << "[bbr] sample_bw=" << e.value.bps() << ", ack_aggregation=" << ratio;
    return e;
  }

  const TimeDelta corrected = CorrectBbrAckSpan(s, send_span, ack_span, ctx.jitter_variant, &e.jitter);
  if (RoundedMs(send_span) < 10 || RoundedMs(corrected) < 1 || acked <= DataSize::Zero()) return std::nullopt;
  e.delivery_rate = Rate(acked, corrected);
  // Outside ALR the smaller byte count over the longer span can come out below both the sending
  // and the delivery rate.
  const DataRate rate = ctx.in_alr ? std::min(e.delivery_rate, e.sending_rate)
                                   : Rate(std::min(acked, send_bytes), std::max(corrected, send_span));
  e.value = RoundedRate(static_cast<double>(rate.bps()) * ctx.loss_compensate_gain);
  if (!s.probe_rate.IsZero()) e.value = std::min(e.value, s.probe_rate);
  // The previous round pulls the value down halfway and never up; zero means there is no previous
  // round.
  if (!ctx.latest_round_bandwidth.IsZero() && ctx.latest_round_bandwidth < e.value) {
    e.value = (e.value + ctx.latest_round_bandwidth) / 2;
  }
  // A corrected span is an estimate, so the value may not pass the controller's present bandwidth.
  if (e.jitter) {
    e.value = std::min(e.value, ctx.bandwidth);
  } else if (e.value.bps() > 300000 && s.bandwidth_at_opening < e.value && !s.probe_rate.IsZero() &&
             s.probe_rate < e.sending_rate) {
    // Packets left faster than the probe rate asked for, so the value shrinks by that proportion,
    // though not below the opening bandwidth.
    const double share = static_cast<double>(s.probe_rate.bps()) / static_cast<double>(e.sending_rate.bps());
    e.value = std::max(RoundedRate(share * static_cast<double>(e.value.bps())), s.bandwidth_at_opening);
  }
  RTC_LOG(LS_INFO) << "[bbr] sample_bw=" << e.value.bps() << ", sending_rate=" << e.sending_rate.bps()
                   << ", delivery_rate=" << e.delivery_rate.bps() << ", send_delta=" << send_span.ms()
                   << ", ack_delta=" << corrected.ms() << ", acked=" << s.acked_packets << "/" << s.sent_packets
                   << ", probe_rate=" << s.probe_rate.bps() << ", start_bw=" << s.bandwidth_at_opening.bps();
  // Compares the rate before loss gain and caps. Being last, it also replaces a value capped for
  // jitter.
  if (ctx.probe_states && ctx.max_rate && rate >= *ctx.max_rate) {
    e.value = ctx.current_probe_rate;
    RTC_LOG(LS_INFO) << "[bbr] reach max bitrate=" << ctx.max_rate->bps() << ", probe_rate=" << e.value.bps();
  }
  return e;
}

bool BbrProbeAbsorbed(const BbrRoundSample& s, const BbrRoundEvaluation& e) {
  // Two acknowledgements are needed because the first one's bytes are taken out of the delivery
  // rate below.
  if (e.compressed || e.jitter || s.acks.size() < 2 || s.acked_packets < s.sent_packets) return false;
  // The raw spans are measured again here, without the 1 ms substitutes of the evaluation.
  const TimeDelta send_span = s.last.send_time - s.first.send_time;
  const TimeDelta receive_span = s.last_receive - s.first_receive;
  if (send_span < TimeDelta::Millis(80) || receive_span <= TimeDelta::Zero()) return false;
  // The bytes after the first packet over each span: the first went out and
  // arrived at the spans' starts, and a packet more is much of a probe's rate
  // when it holds only a few.
  const double sending = static_cast<double>(Rate(s.sent_bytes - s.first.size, send_span).bps());
  const double delivery = static_cast<double>(Rate(s.acked_bytes - s.acks.front().packet.size, receive_span).bps());
  return delivery >= 0.97 * sending && delivery >= 1.05 * static_cast<double>(s.bandwidth_at_opening.bps());
}

void BbrRoundSamples::Open(const BbrRoundPacket& first, DataRate probe_rate, DataRate bandwidth, BbrProbeState state) {
  // The oldest sample is discarded unfinished; no call returns it.
  if (samples_.size() == kCapacity) samples_.pop_front();
  BbrRoundSample s;
  s.first = first;
  s.last = first;
  s.probe_rate = probe_rate;
  s.bandwidth_at_opening = bandwidth;
  s.probe_state_at_opening = state;
  samples_.push_back(std::move(s));
}

bool BbrRoundSamples::OnSent(const BbrRoundPacket& packet) {
  if (samples_.empty()) {
    RTC_LOG(LS_INFO) << "[bbr] sample_bw, sample list is empty";
    return false;
  }
  BbrRoundSample& s = samples_.back();
  s.last = packet;
  s.sent_bytes += packet.size;
  ++s.sent_packets;
  return true;
}

std::vector<BbrRoundSample> BbrRoundSamples::OnAcked(const BbrRoundAck& ack, bool in_alr) {
  std::vector<BbrRoundSample> complete;
  const int64_t seq = ack.packet.sequence_number;
  while (!samples_.empty()) {
    BbrRoundSample& s = samples_.front();
    // The packet predates this sample and therefore the later ones too. Once a sample has received
    // something, a late packet from before it is still counted.
    if (seq < s.first.sequence_number && !s.has_receive) break;
    if (!(in_alr && seq > s.last.sequence_number)) {
      s.acks.push_back(ack);
      s.acked_bytes += ack.packet.size;
      ++s.acked_packets;
      s.last_receive = ack.receive_time;
      if (!s.has_receive) {
        s.has_receive = true;
        s.first_receive = ack.receive_time;
      }
    }
    // The sample still waits for its last packet. Otherwise it is finished, even with gaps, and
    // the same acknowledgement goes on to the next sample.
    if (seq < s.last.sequence_number) break;
    complete.push_back(std::move(s));
    samples_.pop_front();
  }
  return complete;
}

void BbrRoundSamples::SetBandwidthAtOpening(DataRate bandwidth) {
  for (BbrRoundSample& s : samples_) s.bandwidth_at_opening = bandwidth;
}

}  // namespace vela::media
