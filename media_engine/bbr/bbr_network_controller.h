// BbrNetworkController: the send-side BBR network controller. Its base is
// the published BBR v1 model: STARTUP at gain 2.885 until the bandwidth
// stops growing by 25 % over three rounds, DRAIN until the data in flight
// is one bandwidth-delay product, PROBE_BW cycling eight gains (up, down,
// six at 1) and PROBE_RTT for at least 200 ms and a round once the minimum
// RTT is 10 s old and the data in flight drained to the probe window (or,
// when it has not within 1 s, the path's delay rose: the RTT of then becomes
// the minimum); bandwidth is a windowed maximum of delivery-rate samples,
// RTT a minimum. Over it: the loss model (bbr_loss.h) whose gain scales the
// samples, round samples of each probe phase (round_samples.h), the probe
// states above the working rate (bbr_probe.h), the congestion detector and
// the rate update with an infinite congestion window (the pacer is never
// window-limited by it). The encoder sends no more than the target, so
// between up phases the samples show its rate, not the path's: below the
// streams' working rate, while the path takes each padded up phase as fast
// as it was sent (BbrProbeAbsorbed), the next up phase follows at once at
// the maximum offset.
//
// Recovery, as in BBR v1: a feedback with losses outside recovery enters
// CONSERVATION ("initial_conservation" in STARTUP) and marks the last sent
// packet as the end point (each later loss moves it on); the first
// acknowledgement past the packet last sent at the entry (a round later)
// goes on to GROWTH, and a feedback without loss that acknowledges a packet
// past the end point leaves recovery. Unlike BBR v1 the entry does not
// stretch the model's round to that packet: the round counter drives the
// filters, STARTUP's exit and the probe phases here, and rounds stretched
// by STARTUP's losses put PROBE_RTT off by seconds. The recovery window
// starts at the data in flight plus the acknowledged, loses what is lost,
// then takes at least in flight plus acknowledged (GROWTH adds the
// acknowledged, MEDIUM_GROWTH half of it), never below "min_cwin"; in
// recovery the window handed out (congestion_window()) is the smaller of it
// and the model's. With "rate_based_recovery" (or "rate_based_startup" in
// STARTUP) no recovery window is kept. A reset with
// `target_rate_as_bandwidth` leaves recovery. With "slower_startup" STARTUP
// paces at 1.5 times the bandwidth once any loss was seen. The rate
// update's congestion window stays infinite all the same: the window
// reaches the state line and its quiet rule only.
//
// With strategy bit 8 the release's ALR detector (default settings) tells
// when the sender is application-limited. Each feedback ends with a
// "[bbr] mode=" line of the model's state at info level, left out only
// while PROBE_BW runs quietly (see QuietFeedback).
//
// Statistics: the controller holds no "bwe" source, so nothing reports
// twice. The decorator of media_engine/stats/bwe_stats_controller.h
// registers one per connection (its id from the connection's binding) and
// takes each change of availability and of algorithm; at the end of each
// transport feedback, through the composite that runs this controller, the
// feedback's best bandwidth record (with zero delay- and loss-based
// rates), the evaluation of its update (target, instant loss in 1/255,
// last RTT rounded) and the pacer's latest queue delay; nothing between
// feedbacks.
//
// Threads: every call on the transport's controller task queue; no lock.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "api/transport/network_control.h"
#include "media_engine/bbr/bandwidth_sampler.h"
#include "media_engine/bbr/bbr_config.h"
#include "media_engine/bbr/bbr_filters.h"
#include "media_engine/bbr/bbr_loss.h"
#include "media_engine/bbr/bbr_probe.h"
#include "media_engine/bbr/bbr_rate_update.h"
#include "media_engine/bbr/bbr_types.h"
#include "media_engine/bbr/congestion_detector.h"
#include "media_engine/bbr/congestion_estimator.h"
#include "media_engine/bbr/downlink_delay.h"
#include "media_engine/bbr/round_samples.h"

namespace webrtc {
class AlrDetector;
}  // namespace webrtc

namespace vela::media {

class MvxConfig;

class BbrNetworkController : public webrtc::NetworkControllerInterface {
 public:
  // `mvx` empty: the process-wide configuration. The trial text is the
  // value of "WebRTC-BweBbrConfig" of the config's field trials.
  BbrNetworkController(const webrtc::NetworkControllerConfig& config, std::shared_ptr<MvxConfig> mvx);
  ~BbrNetworkController() override;

  webrtc::NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability msg) override;
  webrtc::NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange msg) override;
  webrtc::NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval msg) override;
  webrtc::NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport) override { return {}; }
  webrtc::NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate) override { return {}; }
  webrtc::NetworkControlUpdate OnSentPacket(webrtc::SentPacket msg) override;
  webrtc::NetworkControlUpdate OnReceivedPacket(webrtc::ReceivedPacket) override { return {}; }
  webrtc::NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig msg) override;
  webrtc::NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints msg) override;
  webrtc::NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport) override { return {}; }
  webrtc::NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback msg) override;
  webrtc::NetworkControlUpdate OnNetworkStateEstimate(webrtc::NetworkStateEstimate) override { return {}; }

  // The transport info of the latest rate update.
  const NetworkTransportInfo& transport_info() const { return last_info_; }
  // Whether the latest sent packet asked the pacer to stop padding.
  bool padding_stop_requested() const { return padding_stop_requested_; }

  // Model state, for diagnostics and tests.
  BbrMode mode() const { return mode_; }
  BbrProbeState probe_state() const { return probe_state_; }
  double pacing_gain() const { return pacing_gain_; }
  webrtc::DataRate bandwidth() const;
  webrtc::DataRate best_estimate() const { return max_bandwidth_.GetBest(); }
  // The best bandwidth record of the latest feedback that acknowledged packets.
  webrtc::DataRate feedback_best() const { return feedback_best_.bandwidth; }
  webrtc::TimeDelta min_rtt() const { return min_rtt_; }
  // The window handed out: in recovery (unless rate-based) the smaller of
  // the model's and the recovery window.
  webrtc::DataSize congestion_window() const;
  // The model's window, recovery aside.
  webrtc::DataSize model_window() const { return congestion_window_; }
  webrtc::DataRate pacing_rate() const { return pacing_rate_; }
  BbrRecoveryState recovery_state() const { return recovery_state_; }
  // 0 until the first feedback in recovery sets it.
  webrtc::DataSize recovery_window() const { return recovery_window_; }
  webrtc::DataSize target_window(double gain) const;
  int64_t round_trip_count() const { return round_trip_count_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  double loss_compensate_gain() const { return loss_compensation_.gain(); }
  double smooth_loss() const { return loss_filter_.smooth_loss(); }
  double instant_loss() const { return loss_filter_.instant_loss(); }
  webrtc::TimeDelta last_rtt() const { return last_rtt_; }
  bool in_congestion() const { return in_congestion_; }
  bool in_alr() const { return in_alr_; }

 private:
  void Reset(webrtc::Timestamp now);
  webrtc::NetworkControlUpdate RateUpdate(webrtc::Timestamp at);
  // The cap of the rates (bbr_rate_update.h's BbrRateCap).
  webrtc::DataRate MaxRate() const;
  webrtc::DataRate ProbeRate() const;
  bool UpdateRoundTripCounter(int64_t last_acked);
  void UpdateBandwidthAndMinRtt(webrtc::Timestamp now, const std::vector<webrtc::PacketResult>& acked,
                                webrtc::Timestamp last_receive, bool* min_rtt_expired);
  void TakeRoundSample(const BbrRoundSample& sample);
  void EvaluateCongestion(webrtc::Timestamp now, webrtc::DataSize in_flight, webrtc::DataRate feedback_best);
  void UpdateProbeStates(webrtc::Timestamp now);
  void EnterProbing();
  void EnterChecking();
  void EnterStable();
  // `prior_in_flight` and `in_flight`: the feedback's data in flight before
  // and after its acknowledgements and losses.
  void UpdateGainCyclePhase(webrtc::Timestamp now, webrtc::DataSize prior_in_flight, webrtc::DataSize in_flight);
  // At a round start in STARTUP: `round_loss` is the round's loss ratio.
  void CheckIfFullBandwidthReached(double round_loss);
  void MaybeExitStartupOrDrain(webrtc::Timestamp now, webrtc::DataSize in_flight);
  void MaybeEnterOrExitProbeRtt(webrtc::Timestamp now, bool round_start, bool min_rtt_expired,
                                webrtc::DataSize in_flight);
  void EnterStartupMode();
  void EnterProbeBandwidthMode(webrtc::Timestamp now, int64_t extra_rounds);
  void CalculatePacingRate();
  void CalculateCongestionWindow();
  // After the bandwidth update of a feedback that acknowledged packets.
  void UpdateRecoveryState(int64_t last_acked, bool has_losses);
  void CalculateRecoveryWindow(webrtc::DataSize acked, webrtc::DataSize lost, webrtc::DataSize in_flight);
  // Whether recovery keeps a window ("rate_based_recovery", and
  // "rate_based_startup" in STARTUP, keep none).
  bool RecoveryWindowKept() const;
  void ProbePhaseBookkeeping(webrtc::Timestamp now, double prior_gain);
  bool LossIsInherent() const;
  // What one feedback brought, for its state line.
  struct FeedbackFigures {
    bool round_start = false;
    webrtc::DataSize lost = webrtc::DataSize::Zero();   // with send information
    webrtc::DataSize acked = webrtc::DataSize::Zero();  // the sampler's total grew by
    webrtc::DataSize in_flight = webrtc::DataSize::Zero();
    webrtc::DataSize prior_in_flight = webrtc::DataSize::Zero();
  };
  // The state line is left out only when all hold: PROBE_BW, no
  // congestion, the update's estimated bandwidth at least 300 kbit/s, the
  // last RTT at most 100 ms above the minimum, the congestion window not
  // below the data in flight, no debug logs, and either a line less than
  // 1 s ago or a pacing gain of exactly 1.
  bool QuietFeedback(webrtc::Timestamp now, const webrtc::NetworkControlUpdate& update,
                     webrtc::DataSize in_flight) const;
  std::string StateLine(const webrtc::NetworkControlUpdate& update, const FeedbackFigures& figures) const;
  // Below the streams' working rate outside the stable state, the newest
  // probe sample absorbed by the path: the gain cycle stays in its up phase
  // at the maximum offset instead of cruising on the encoder's own rate.
  bool ProbingAbsorbed() const;
  BbrFilterTime FilterTime() const { return {round_trip_count_, phase_count_}; }

  const std::shared_ptr<MvxConfig> mvx_;
  BbrSettings settings_;
  bool bugfix_250728_ = false;
  std::mt19937 random_{10};

  std::optional<webrtc::TargetRateConstraints> constraints_;
  webrtc::DataRate default_bandwidth_ = webrtc::DataRate::BitsPerSec(300000);
  webrtc::DataRate working_rate_ = webrtc::DataRate::Zero();
  webrtc::DataRate max_padding_rate_ = webrtc::DataRate::Zero();
  webrtc::DataRate allocated_max_ = webrtc::DataRate::Zero();  // the streams'; 0: none yet
  bool network_available_ = true;
  double pacing_factor_ = 2.5;

  BandwidthSampler sampler_;
  BbrMaxFilter max_bandwidth_{10};
  BbrRoundSamples round_samples_;
  BbrCongestionDetector detector_;
  BbrDownlinkDelay downlink_;
  BbrLossRateFilter loss_filter_;
  BbrInherentLossEstimator inherent_estimator_;
  BbrLossCompensation loss_compensation_;
  std::unique_ptr<CongestionEstimator> delay_estimator_;  // with strategy bit 2
  std::unique_ptr<webrtc::AlrDetector> alr_;              // with strategy bit 8
  bool in_alr_ = false;

  BbrMode mode_ = BbrMode::kStartup;
  int64_t round_trip_count_ = 0;
  int64_t current_round_trip_end_ = -1;
  int64_t last_sent_packet_ = -1;
  int64_t last_acked_packet_ = -1;
  bool has_sent_ = false;
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  webrtc::DataRate bandwidth_at_last_round_ = webrtc::DataRate::Zero();
  int64_t round_lost_ = 0;
  int64_t round_sent_ = 0;
  bool exiting_quiescence_ = false;
  bool last_sample_is_app_limited_ = false;
  bool app_limited_since_last_probe_rtt_ = false;

  webrtc::TimeDelta min_rtt_ = webrtc::TimeDelta::Zero();
  webrtc::Timestamp min_rtt_timestamp_ = webrtc::Timestamp::MinusInfinity();
  webrtc::TimeDelta min_rtt_since_last_probe_rtt_ = webrtc::TimeDelta::PlusInfinity();
  webrtc::TimeDelta last_rtt_ = webrtc::TimeDelta::Zero();
  const webrtc::TimeDelta initial_rtt_ = webrtc::TimeDelta::Millis(100);

  double pacing_gain_ = 1.0;
  double congestion_window_gain_ = 1.0;
  int cycle_index_ = 0;
  webrtc::Timestamp last_cycle_start_ = webrtc::Timestamp::MinusInfinity();
  webrtc::DataRate pacing_rate_ = webrtc::DataRate::Zero();
  webrtc::DataSize congestion_window_;
  BbrRecoveryState recovery_state_ = BbrRecoveryState::kNotInRecovery;
  int64_t end_recovery_at_ = -1;  // -1: no loss seen yet
  int64_t conservation_end_ = -1;  // the last sent packet when recovery began
  webrtc::DataSize recovery_window_ = webrtc::DataSize::Zero();

  std::optional<webrtc::Timestamp> exit_probe_rtt_at_;
  webrtc::Timestamp probe_rtt_entered_ = webrtc::Timestamp::MinusInfinity();
  bool probe_rtt_round_passed_ = false;
  int64_t probe_rtt_round_noted_ = 0;

  BbrProbeState probe_state_ = BbrProbeState::kProbing;
  bool pending_check_ = false;
  webrtc::DataRate stable_bandwidth_ = webrtc::DataRate::Zero();
  webrtc::DataRate tracked_maximum_ = webrtc::DataRate::Zero();
  double pacing_gain_offset_ = 0.1;
  int64_t phase_count_ = 0;
  bool in_congestion_ = false;
  bool heavy_random_loss_ = false;
  bool raising_ = false;
  bool bandwidth_raising_ = false;
  std::deque<BbrRoundResult> history_;
  BbrRoundResult feedback_best_;
  BbrRoundResult cycle_best_;
  bool round_sample_completed_ = false;
  bool probe_absorbed_ = false;  // the newest round sample's (BbrProbeAbsorbed)
  webrtc::DataRate latest_round_bandwidth_ = webrtc::DataRate::Zero();

  bool new_sample_ = true;
  std::optional<webrtc::Timestamp> padding_start_;
  bool padding_stop_sent_ = false;
  bool padding_allowed_ = true;
  bool padding_stop_requested_ = false;
  webrtc::PacerConfig last_pacer_;
  std::deque<double> queueing_delays_;  // ms, at congestion level 2

  double previous_smooth_loss_ = -1;
  float inherent_loss_ = -1;
  int32_t bw_usage_state_ = 0;
  NetworkTransportInfo last_info_;
  webrtc::Timestamp last_state_line_ = webrtc::Timestamp::MinusInfinity();
};

}  // namespace vela::media
