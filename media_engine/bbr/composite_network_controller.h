// The send-side congestion controller our factories make: the release's
// GoogCC, or BbrNetworkController with a one-way switch to GoogCC.
//
// Choice at each creation (one line logged): task-queue controllers are on
// when the field trial "WebRTC-TaskQueueCongestionControl" begins with
// "Enable" or "enable72BasedControl" is set; then BBR when the section's
// enable_bbr_webrtc is set (read at each creation), else GoogCC (the
// legacy, task-queue and release-72 controllers all map to it).
//
// The switch is armed for BBR when "enableDegrade" is set: after every BBR
// update that carries a target, CcDegradeDecider decides on BBR's transport
// info; a decision for GoogCC ("[bbr] Start change cca to 72 GCC, model=")
// needs "enable72BasedControl" ("[bbr] Not Support 72 GCC." otherwise, BBR
// runs on). A connection that sends for 2 s without any transport feedback
// switches too. The switch builds GoogCC with the creation's configuration,
// replays the last availability, constraints and streams configuration into
// it (a decided switch starts it from BBR's bandwidth, logged as "[bbr]->[gcc]
// starting rate "), and from then on every call goes to it ("[bbr]->[gcc] finished."); the
// change is reported once to the CCA-change callback (4 -> 3, the model).
//
// For the statistics decorator, after each transport feedback BBR processed
// it reports through the GoogCC hooks of media_engine/hooks under its own
// address: the evaluation (target, instant loss in 1/255, last RTT) and
// delay- and loss-based estimates of 0, as BBR has neither; and the
// feedback's best bandwidth record to the feedback-bandwidth callback. The
// GoogCC it runs reports under the GoogCC's address (HookReporter).
//
// Threads: every call on the transport's controller task queue, as the
// controllers it holds; the switch happens within one call.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>

#include "api/transport/network_control.h"
#include "media_engine/bbr/cca_change_source.h"
#include "media_engine/bbr/cc_degrade_decider.h"

namespace vela::media {

class BbrNetworkController;
class MvxConfig;

class CompositeNetworkController : public webrtc::NetworkControllerInterface, public CcaChangeSource {
 public:
  // `goog_cc` makes the GoogCC it runs or switches to; `mvx` empty: the
  // process-wide configuration.
  CompositeNetworkController(webrtc::NetworkControllerConfig config, std::shared_ptr<MvxConfig> mvx,
                             std::shared_ptr<webrtc::NetworkControllerFactoryInterface> goog_cc);
  ~CompositeNetworkController() override;

  // Whether a controller made with `mvx` and the connection's `trials` (may
  // be null) starts on BBR rather than GoogCC.
  static bool ChoosesBbr(const MvxConfig& mvx, const webrtc::FieldTrialsView* trials);

  int32_t GetCCA() const override { return bbr_ ? 4 : 3; }
  // BBR's figures go to the hooks under this controller's address, GoogCC's
  // under its own.
  const void* HookReporter() const override;
  void SetCcaChangeCallback(Callback callback) override { cca_changed_ = std::move(callback); }
  void SetFeedbackBandwidthCallback(BandwidthCallback callback) override {
    feedback_bandwidth_ = std::move(callback);
  }
  // The BBR controller while it runs, else null.
  BbrNetworkController* bbr() const { return bbr_; }

  webrtc::NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability msg) override;
  webrtc::NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange msg) override;
  webrtc::NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval msg) override;
  webrtc::NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport msg) override;
  webrtc::NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate msg) override;
  webrtc::NetworkControlUpdate OnSentPacket(webrtc::SentPacket msg) override;
  webrtc::NetworkControlUpdate OnReceivedPacket(webrtc::ReceivedPacket msg) override;
  webrtc::NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig msg) override;
  webrtc::NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints msg) override;
  webrtc::NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport msg) override;
  webrtc::NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback msg) override;
  webrtc::NetworkControlUpdate OnNetworkStateEstimate(webrtc::NetworkStateEstimate msg) override;

 private:
  // After a BBR update: decide, and switch when the decision says so.
  webrtc::NetworkControlUpdate AfterBbr(webrtc::NetworkControlUpdate update, webrtc::Timestamp now);
  // `measured`: BBR's bandwidth when a decision switches (GoogCC's starting
  // rate); none after the wait for feedback (the constraints' own).
  webrtc::NetworkControlUpdate SwitchToGoogCc(int32_t model, webrtc::Timestamp now,
                                              std::optional<webrtc::DataRate> measured = std::nullopt);
  // BBR's evaluation and estimates of one feedback, through the hooks.
  void ReportBbr(const webrtc::NetworkControlUpdate& update) const;

  const webrtc::NetworkControllerConfig config_;
  const std::shared_ptr<MvxConfig> mvx_;
  const std::shared_ptr<webrtc::NetworkControllerFactoryInterface> goog_cc_factory_;
  std::unique_ptr<webrtc::NetworkControllerInterface> active_;
  BbrNetworkController* bbr_ = nullptr;        // active_ while BBR runs
  std::unique_ptr<CcDegradeDecider> decider_;  // while the switch is armed
  Callback cca_changed_;
  BandwidthCallback feedback_bandwidth_;
  // What a new controller is brought to.
  std::optional<webrtc::NetworkAvailability> availability_;
  webrtc::TargetRateConstraints constraints_;
  webrtc::StreamsConfig streams_;
  std::optional<webrtc::Timestamp> first_sent_;
  bool had_feedback_ = false;
};

// Makes CompositeNetworkController around the release's GoogCC factory.
class CompositeNetworkControllerFactory : public webrtc::NetworkControllerFactoryInterface {
 public:
  explicit CompositeNetworkControllerFactory(std::shared_ptr<MvxConfig> mvx);
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig config) override;
  webrtc::TimeDelta GetProcessInterval() const override;

 private:
  const std::shared_ptr<MvxConfig> mvx_;
  const std::shared_ptr<webrtc::NetworkControllerFactoryInterface> goog_cc_;
};

}  // namespace vela::media
