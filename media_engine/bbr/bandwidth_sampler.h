// BandwidthSampler: delivery-rate samples for the BBR model, after the
// published delivery-rate estimation: each sent packet keeps the totals sent
// and acknowledged, and the send and acknowledgement times of the last
// acknowledged packet, as they stood when it was sent; its acknowledgement
// then gives the rates over the data sent and acknowledged since.
//
// Acknowledgement times are receive times of the far end when the caller
// uses them (the congestion detector at level 2) or the receive time of the
// feedback's last packet otherwise, so both intervals of a sample lie on one
// clock. A packet's RTT leaves out the time it waited at the receiver for
// the feedback's last packet and the downlink's excess queueing delay.
//
// Threads: used on the controller's task queue.
#pragma once

#include <stdint.h>

#include <deque>
#include <optional>

#include "api/units/data_rate.h"
#include "api/units/data_size.h"
#include "api/units/time_delta.h"
#include "api/units/timestamp.h"

namespace vela::media {

class BandwidthSampler {
 public:
  struct Sample {
    webrtc::DataRate bandwidth = webrtc::DataRate::Zero();
    webrtc::DataRate sending_rate = webrtc::DataRate::Zero();
    webrtc::DataRate delivery_rate = webrtc::DataRate::Zero();
    webrtc::TimeDelta rtt = webrtc::TimeDelta::Zero();  // 0: none
    webrtc::TimeDelta raw_rtt = webrtc::TimeDelta::Zero();
    webrtc::TimeDelta delay_increase = webrtc::TimeDelta::Zero();
    bool is_app_limited = false;
  };
  struct Ack {
    webrtc::Timestamp ack_time;  // the feedback's arrival
    int64_t sequence_number = 0;
    webrtc::Timestamp receive_time;       // the far end's, of this packet
    webrtc::Timestamp last_receive_time;  // the far end's, of the feedback's last packet
    bool use_receive_times = false;
  };

  // The packets tracked beyond the oldest one still tracked.
  static constexpr int64_t kMaxTrackedPackets = 10000;

  void OnPacketSent(webrtc::Timestamp sent_time, int64_t sequence_number, webrtc::DataSize size,
                    webrtc::DataSize data_in_flight);
  Sample OnPacketAcknowledged(const Ack& ack);
  void OnPacketLost(int64_t sequence_number);
  // The packets sent from now until the next acknowledged one are
  // application-limited.
  void OnAppLimited();
  // Forgets packets below `least_unacked`.
  void RemoveObsoletePackets(int64_t least_unacked);
  // The downlink's queueing beyond its floor, taken off RTTs (at least 0).
  void SetExcessDownlinkDelay(webrtc::TimeDelta delay) { excess_downlink_delay_ = delay; }

  webrtc::DataSize total_data_acked() const { return total_acked_; }
  webrtc::DataSize total_data_sent() const { return total_sent_; }
  bool is_app_limited() const { return is_app_limited_; }
  size_t tracked_packets() const { return packets_.size(); }

 private:
  struct SentPacket {
    int64_t sequence_number;
    webrtc::Timestamp sent_time;
    webrtc::DataSize size;
    webrtc::DataSize total_sent;   // including this packet
    webrtc::DataSize total_acked;  // when it was sent
    // The last acknowledged packet as of this packet's sending; none before
    // the first acknowledgement.
    bool has_last_acked;
    webrtc::DataSize last_acked_total_sent;
    webrtc::Timestamp last_acked_sent_time;
    webrtc::Timestamp last_acked_ack_time;
    webrtc::Timestamp last_acked_receive_time;
    bool is_app_limited;
    bool acked_or_lost;
  };
  SentPacket* Find(int64_t sequence_number);

  std::deque<SentPacket> packets_;  // by sequence number, consecutive
  webrtc::DataSize total_sent_ = webrtc::DataSize::Zero();
  webrtc::DataSize total_acked_ = webrtc::DataSize::Zero();
  bool has_last_acked_ = false;
  webrtc::DataSize last_acked_total_sent_ = webrtc::DataSize::Zero();
  webrtc::Timestamp last_acked_sent_time_ = webrtc::Timestamp::Zero();
  webrtc::Timestamp last_acked_ack_time_ = webrtc::Timestamp::Zero();
  webrtc::Timestamp last_acked_receive_time_ = webrtc::Timestamp::Zero();
  bool is_app_limited_ = false;
  int64_t end_of_app_limited_phase_ = -1;
  webrtc::TimeDelta excess_downlink_delay_ = webrtc::TimeDelta::Zero();
};

}  // namespace vela::media
