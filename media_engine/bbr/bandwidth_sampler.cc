/*
 * Turns acknowledgements of sent packets into bandwidth and RTT samples. Sending appends a record
 * with the running totals and last-acknowledged state; an acknowledgement finds that record,
 * advances the shared state, and measures rates from the stored snapshot rather than the current
 * values. Sends must come in rising sequence order, because lookup is a binary search. Loss and
 * acknowledgement share one flag, so a packet's bytes count as acknowledged at most once.
 */
#include "media_engine/bbr/bandwidth_sampler.h"

#include <algorithm>

#include "media_engine/rtc_base/log.h"

namespace vela::media {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

void BandwidthSampler::OnPacketSent(Timestamp sent_time, int64_t sequence_number, DataSize size,
                                    DataSize data_in_flight) {
  // A repeated or older number is dropped before the totals change, which keeps the deque sorted
  // for Find().
  if (!packets_.empty() && sequence_number <= packets_.back().sequence_number) return;
  total_sent_ += size;
  packets_.push_back({sequence_number, sent_time, size, total_sent_, total_acked_, has_last_acked_,
                      last_acked_total_sent_, last_acked_sent_time_, last_acked_ack_time_, last_acked_receive_time_,
                      is_app_limited_, false});
  while (packets_.back().sequence_number - packets_.front().sequence_number > kMaxTrackedPackets) packets_.pop_front();
}

BandwidthSampler::SentPacket* BandwidthSampler::Find(int64_t sequence_number) {
  auto it = std::lower_bound(packets_.begin(), packets_.end(), sequence_number,
                             [](const SentPacket& p, int64_t seq) { return p.sequence_number < seq; });
  if (it == packets_.end() || it->sequence_number != sequence_number) return nullptr;
  return &*it;
}

BandwidthSampler::Sample BandwidthSampler::OnPacketAcknowledged(const Ack& ack) {
  Sample s;
  SentPacket* p = Find(ack.sequence_number);
  if (p == nullptr || p->acked_or_lost) return s;
  p->acked_or_lost = true;
  total_acked_ += p->size;
  const Timestamp ack_clock = ack.use_receive_times ? ack.receive_time : ack.last_receive_time;

  // The delay the packet gained on its way over the last acknowledged one.
  if (has_last_acked_) {
    const TimeDelta receive_gap = ack.receive_time - last_acked_receive_time_;
    const TimeDelta send_gap = p->sent_time - last_acked_sent_time_;
    if (receive_gap >= TimeDelta::Zero() && send_gap >= TimeDelta::Zero()) s.delay_increase = receive_gap - send_gap;
  }

  s.raw_rtt = ack.ack_time - p->sent_time;
  // Sent at 0, acknowledged at 200 ms, received 30 ms before the feedback's last packet: 200 - 30
  // = 170 ms. An excess of 30 ms then gives 140; one of 170 or more is ignored, not clamped.
  TimeDelta rtt = s.raw_rtt - (ack.last_receive_time - ack.receive_time);
  if (excess_downlink_delay_ > TimeDelta::Zero() && excess_downlink_delay_ < rtt) rtt -= excess_downlink_delay_;
  s.rtt = rtt > TimeDelta::Zero() ? rtt : TimeDelta::Millis(1);
  s.is_app_limited = p->is_app_limited;

  const SentPacket sent = *p;
  if (is_app_limited_ && ack.sequence_number > end_of_app_limited_phase_) is_app_limited_ = false;
  // Set even when no rate follows, so the first acknowledged packet becomes the baseline for
  // packets sent after it.
  has_last_acked_ = true;
  last_acked_total_sent_ = sent.total_sent;
  last_acked_sent_time_ = sent.sent_time;
  last_acked_ack_time_ = ack_clock;
  last_acked_receive_time_ = ack.receive_time;
  if (!sent.has_last_acked) return s;

  const TimeDelta send_interval = sent.sent_time - sent.last_acked_sent_time;
  const TimeDelta ack_interval = ack.receive_time - sent.last_acked_ack_time;
  // The division needs a positive interval. The blank sample drops the RTT too, while the totals
  // and last-acknowledged state stay advanced.
  if (ack_interval <= TimeDelta::Zero()) {
    RTC_LOG(LS_WARNING) << "Time of the previously acked packet is larger than the time of the current packet.";
    return Sample();
  }
  const DataSize sent_bytes = sent.total_sent - sent.last_acked_total_sent;
  const DataSize acked_bytes = total_acked_ - sent.total_acked;
  s.delivery_rate = DataRate::BitsPerSec(acked_bytes.bytes() * 8000000 / ack_interval.us());
  if (send_interval <= TimeDelta::Zero()) {
    s.bandwidth = s.delivery_rate;
  } else {
    s.sending_rate = DataRate::BitsPerSec(sent_bytes.bytes() * 8000000 / send_interval.us());
    // The smaller amount over the longer interval, so bandwidth exceeds neither rate: 1000 bytes
    // both ways, 60 ms sending and 30 ms acknowledging give 133333 bps, not 266666.
    s.bandwidth = DataRate::BitsPerSec(std::min(sent_bytes, acked_bytes).bytes() * 8000000 /
                                       std::max(send_interval, ack_interval).us());
  }
  RTC_LOG(LS_VERBOSE) << "[bbr] Bandwidth delivery_rate=" << s.delivery_rate.bps()
                      << ", sent_bytes=" << sent_bytes.bytes() << ", sent_time_delta=" << send_interval.ms()
                      << ", ack_bytes=" << acked_bytes.bytes() << ", ack_time_delta=" << ack_interval.ms();
  return s;
}

void BandwidthSampler::OnPacketLost(int64_t sequence_number) {
  // If the packet was still outstanding, its bytes stay out of total_acked_ and a late
  // acknowledgement yields an empty sample.
  if (SentPacket* p = Find(sequence_number)) p->acked_or_lost = true;
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  // With nothing tracked, -1 lets the first acknowledged packet numbered 0 or higher end the
  // phase.
  end_of_app_limited_phase_ = packets_.empty() ? -1 : packets_.back().sequence_number;
}

void BandwidthSampler::RemoveObsoletePackets(int64_t least_unacked) {
  while (!packets_.empty() && packets_.front().sequence_number < least_unacked) packets_.pop_front();
}

}  // namespace vela::media
