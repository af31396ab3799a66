// CongestionEstimator: the BBR controller's delay-based overuse signal,
// the release's inter-arrival grouping (26-bit absolute send times, 5 ms
// groups, bursts grouped) and trendline estimator without any rate
// control: it keeps only the usage state (0 normal, 1 underusing, 2
// overusing). A feedback more than 2 s after the last one starts both
// afresh. The trendline's window is "WebRTC-BweWindowSizeInPackets"
// ("Enabled-N", N > 1; 20 otherwise), handed to the trendline through a
// field-trial view of its own.
//
// Threads: used on the controller's task queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "api/field_trials_view.h"
#include "api/transport/network_types.h"
#include "api/units/timestamp.h"

namespace webrtc {
class InterArrival;
class TrendlineEstimator;
}  // namespace webrtc

namespace vela::media {

class CongestionEstimator {
 public:
  struct Entry {
    int64_t arrival_ms;
    int64_t send_ms;
    int64_t sequence_number;
    size_t payload_size;
  };

  // `trials` may be null (no trials: the default window); it must outlive
  // the estimator.
  explicit CongestionEstimator(const webrtc::FieldTrialsView* trials);
  ~CongestionEstimator();

  // The window the field trial gives.
  static size_t ReadWindowSize(const webrtc::FieldTrialsView* trials);
  // The entries of a feedback: its received packets with send information.
  static std::vector<Entry> EntriesOf(const webrtc::TransportPacketsFeedback& feedback);

  void OnTransportFeedback(const webrtc::TransportPacketsFeedback& feedback);
  void Update(const std::vector<Entry>& entries, webrtc::Timestamp feedback_time);

  int32_t state() const { return state_; }
  size_t window_size() const { return window_size_; }

 private:
  // The trials with the trendline's window in place of its own settings.
  class TrendlineTrials : public webrtc::FieldTrialsView {
   public:
    TrendlineTrials(const webrtc::FieldTrialsView* base, size_t window);
    std::string Lookup(absl::string_view key) const override;

   private:
    const webrtc::FieldTrialsView* const base_;
    const std::string settings_;
  };
  void Restart();

  const size_t window_size_;
  const TrendlineTrials trials_;
  std::unique_ptr<webrtc::InterArrival> inter_arrival_;
  std::unique_ptr<webrtc::TrendlineEstimator> trendline_;
  webrtc::Timestamp last_seen_ = webrtc::Timestamp::MinusInfinity();
  int32_t state_ = 0;
};

}  // namespace vela::media
