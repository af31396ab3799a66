// Receiver-driven RED for one audio receive channel: its LossTracker, fed
// every packet once a RED packet has arrived (the flag is sticky), and once
// a second the request that the tracker's best pattern, the round trip and
// the smoothing decide, sent back as RED feedback (red_feedback.h).
//
// Runs while the channel's "red" is on and "sendSideBwe" off (the sender
// then protects its audio itself). Retransmitted packets count as arrivals.
// Not thread-safe: the channel's packet path owns it (the tracker locks for
// queries from elsewhere).
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>

#include "api/function_view.h"
#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/audio_coding/loss_tracker.h"
#include "media_engine/audio_coding/red_feedback.h"

namespace vela::media {

// Read from the channel only when a decision needs them.
struct RedChannelReadings {
  int64_t rtt_ms = 0;                   // of the remote SSRC; 0 when unknown
  std::optional<uint8_t> fraction_lost;  // 0..255; none without statistics
};

struct RedFeedbackToSend {
  std::optional<RedFeedbackPacket> report;
  std::optional<RedFeedbackPacket> request;
};

class RedReceiveControl {
 public:
  static constexpr int64_t kQueryIntervalMs = 1000;
  static constexpr int64_t kReportIntervalMs = 3000;
  static constexpr int64_t kResendIntervalMs = 5000;
  static constexpr int64_t kRaisedResendIntervalMs = 500;

  // `config`: the channel's configuration (may be empty: the process's);
  // `section`: the channel's copy of its "audioTransportConfig".
  RedReceiveControl(std::shared_ptr<MvxConfig> config, const AudioTransportConfig& section);

  bool active() const { return section_.red && !section_.send_side_bwe; }

  // One received packet of `remote_ssrc` after it went to the decoder.
  RedFeedbackToSend OnPacket(uint32_t remote_ssrc, uint16_t sequence_number, bool is_red, int64_t now_ms,
                             rtc::FunctionView<RedChannelReadings()> readings);

  const RedRequest& last_sent() const { return last_sent_; }
  LossTracker& tracker() { return tracker_; }

 private:
  RedRequest Decide(const LossModel& model, int64_t rtt_ms) const;
  RedRequest Smooth(const RedRequest& decided);

  AudioTransportConfig section_;
  LossTracker tracker_;
  bool red_seen_ = false;
  bool started_ = false;
  int64_t last_query_ms_ = 0;
  int64_t last_report_ms_ = 0;
  int64_t last_send_ms_ = 0;
  RedRequest last_sent_;
  double smoothed_number_ = 1;
};

}  // namespace vela::media
