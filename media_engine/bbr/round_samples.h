// Round samples of the BBR model: the delivery rate of a group of packets
// sent during one probe phase, measured over the group's first-to-last
// send and receive spans once its last packet is acknowledged. Two
// corrections keep the far end's acknowledgement timing out of it: a group
// received in much less time than it was sent (acknowledgements compressed)
// keeps the bandwidth it opened with, and receive-time jitter is taken off
// the receive span before the rate is computed.
//
// Threads: used on the controller's task queue.
#pragma once

#include <stdint.h>

#include <deque>
#include <optional>
#include <vector>

#include "api/units/data_rate.h"
#include "api/units/data_size.h"
#include "api/units/time_delta.h"
#include "api/units/timestamp.h"
#include "media_engine/bbr/bbr_types.h"

namespace vela::media {

struct BbrRoundPacket {
  int64_t sequence_number = 0;
  webrtc::DataSize size = webrtc::DataSize::Zero();
  webrtc::Timestamp send_time = webrtc::Timestamp::Zero();
};

struct BbrRoundAck {
  BbrRoundPacket packet;
  webrtc::Timestamp receive_time = webrtc::Timestamp::Zero();
};

struct BbrRoundSample {
  BbrRoundPacket first;
  BbrRoundPacket last;
  bool has_receive = false;
  webrtc::Timestamp first_receive = webrtc::Timestamp::Zero();
  webrtc::Timestamp last_receive = webrtc::Timestamp::Zero();
  webrtc::DataSize sent_bytes = webrtc::DataSize::Zero();
  webrtc::DataSize acked_bytes = webrtc::DataSize::Zero();
  int32_t sent_packets = 0;
  int32_t acked_packets = 0;
  std::vector<BbrRoundAck> acks;
  webrtc::DataRate probe_rate = webrtc::DataRate::Zero();
  webrtc::DataRate bandwidth_at_opening = webrtc::DataRate::Zero();
  BbrProbeState probe_state_at_opening = BbrProbeState::kProbing;
};

// What the evaluation of a complete sample reads of the controller.
struct BbrRoundContext {
  double loss_compensate_gain = 1.0;
  webrtc::DataRate latest_round_bandwidth = webrtc::DataRate::Zero();  // 0: none
  webrtc::DataRate bandwidth = webrtc::DataRate::Zero();
  bool in_alr = false;
  bool jitter_variant = true;                // strategy bit 32
  bool probe_states = true;                  // strategy bit 4
  std::optional<webrtc::DataRate> max_rate;  // the constraints' maximum
  webrtc::DataRate current_probe_rate = webrtc::DataRate::Zero();
};

struct BbrRoundEvaluation {
  webrtc::DataRate value = webrtc::DataRate::Zero();
  webrtc::DataRate sending_rate = webrtc::DataRate::Zero();
  webrtc::DataRate delivery_rate = webrtc::DataRate::Zero();
  bool compressed = false;  // the value is the bandwidth at opening
  bool jitter = false;
};

// The receive span with receive-time jitter taken off; unchanged unless it
// exceeds the send span by more than 50 ms. `jitter` says whether any was.
// Over consecutive acknowledged packets, with the jitter variant: a delay
// change (receive gap less send gap) of 30 ms or more at once is a jump of
// the far end's receive timing, and the jumps are taken off; gradual growth
// is queueing and stays. Without it: each packet's accumulated delay above
// both twice and 100 ms over the least-squares line of the delays is taken
// off by its excess over the line.
webrtc::TimeDelta CorrectBbrAckSpan(const BbrRoundSample& sample, webrtc::TimeDelta send_span,
                                    webrtc::TimeDelta ack_span, bool jitter_variant, bool* jitter);

// The value of a complete sample; none when its spans or bytes are too
// small to measure.
std::optional<BbrRoundEvaluation> EvaluateBbrRoundSample(const BbrRoundSample& sample, const BbrRoundContext& ctx);

// Whether the path took a probe sample as fast as it was sent: every packet
// acknowledged over a send span of 80 ms or more (shorter ones hold too few
// packets at low rates to tell a queue), the bytes after the first over the
// receive span at 0.97 of those over the send span or more and at 1.05
// times the bandwidth the sample opened with or more, without compressed
// acknowledgements or receive jitter. A probe above the path's rate queues
// and is delivered slower than it was sent.
bool BbrProbeAbsorbed(const BbrRoundSample& sample, const BbrRoundEvaluation& evaluation);

// The ten most recent samples, oldest first.
class BbrRoundSamples {
 public:
  static constexpr size_t kCapacity = 10;

  void Open(const BbrRoundPacket& first, webrtc::DataRate probe_rate, webrtc::DataRate bandwidth, BbrProbeState state);
  // A sent packet joins the newest sample; false (logged) when none is open.
  bool OnSent(const BbrRoundPacket& packet);
  // An acknowledged packet, in order of acknowledgement: recorded in the
  // samples it belongs to; the samples it completes are returned, oldest
  // first, and dropped.
  std::vector<BbrRoundSample> OnAcked(const BbrRoundAck& ack, bool in_alr);
  // A congestion fast change: every open sample's bandwidth at opening.
  void SetBandwidthAtOpening(webrtc::DataRate bandwidth);

  bool empty() const { return samples_.empty(); }
  size_t size() const { return samples_.size(); }
  const BbrRoundSample& newest() const { return samples_.back(); }

 private:
  std::deque<BbrRoundSample> samples_;
};

}  // namespace vela::media
