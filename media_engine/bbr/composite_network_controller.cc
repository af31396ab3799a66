/*
 * Forwards each controller call to whichever controller is active and keeps enough of the inputs
 * to start a replacement. Availability, constraints and streams settings are remembered as they
 * pass through, so a switch replays the newest values. Calls that can trigger the switch hand
 * their update to AfterBbr, which returns it unchanged or replaces it with the first update of a
 * new GoogCC. From then on bbr_ is null, which turns that check and the BBR reporting into no-ops
 * for the rest of the object's life.
 */
#include "media_engine/bbr/composite_network_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "api/field_trials_view.h"
#include "api/transport/goog_cc_factory.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/bbr/bbr_network_controller.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {

using webrtc::NetworkControlUpdate;
using webrtc::Timestamp;

namespace {

constexpr char kTaskQueueTrial[] = "WebRTC-TaskQueueCongestionControl";
constexpr webrtc::TimeDelta kFeedbackWait = webrtc::TimeDelta::Seconds(2);

// The later update's members over the earlier's.
void Take(NetworkControlUpdate* into, NetworkControlUpdate u) {
  // Unset members leave the earlier value alone, while probe clusters are appended, so the probes
  // of both calls reach the caller.
  if (u.congestion_window) into->congestion_window = u.congestion_window;
  if (u.pacer_config) into->pacer_config = u.pacer_config;
  if (u.target_rate) into->target_rate = u.target_rate;
  for (auto& probe : u.probe_cluster_configs) into->probe_cluster_configs.push_back(probe);
}

bool TaskQueueControllers(const MvxConfig& mvx, const webrtc::FieldTrialsView* trials) {
  // With null trials the string is empty and the configuration flag alone decides.
  const std::string trial = trials ? trials->Lookup(kTaskQueueTrial) : "";
  return absl::StartsWith(trial, "Enable") || mvx.GetBweConfig().enable_72_based_controller;
}

// The settings the switch hands over, as the line before it shows them: the
// members the 2022 controller interface carries (min, padding and total
// rates, pacing factor, availability, feedback, ALR probing, then the
// constraints' min, max and start when set).
std::string ContextJson(const webrtc::StreamsConfig& streams,
                        const std::optional<webrtc::NetworkAvailability>& availability, bool feedback,
                        const webrtc::TargetRateConstraints& constraints) {
  auto bps = [](const absl::optional<webrtc::DataRate>& rate) -> int64_t {
    // Unset and infinite rates both print as 0, because an infinite DataRate has no bit count to
    // read.
    return rate && rate->IsFinite() ? rate->bps() : 0;
  };
  char pacing[32];
  std::snprintf(pacing, sizeof(pacing), "%.6f", streams.pacing_factor.value_or(0.0));
  std::string json = "\"min_send_bitrate_bps\":" + std::to_string(bps(streams.min_total_allocated_bitrate)) +
                     ",\"max_padding_bitrate_bps\":" + std::to_string(bps(streams.max_padding_rate)) +
                     ",\"max_total_bitrate_bps\":" + std::to_string(bps(streams.max_total_allocated_bitrate)) +
                     ",\"pacing_factor\":" + pacing +
                     ",\"network_available\":" +
                     ((availability && availability->network_available) ? "true" : "false") +
                     ",\"feedback_available\":" + (feedback ? "true" : "false") +
                     ",\"enable_periodic_alr_probing\":" +
                     (streams.requests_alr_probing.value_or(false) ? "true" : "false");
  if (constraints.min_data_rate)
    json += ",\"bwe_bitrate_updated->min_bitrate_bps\":" + std::to_string(bps(constraints.min_data_rate));
  if (constraints.max_data_rate)
    json += ",\"bwe_bitrate_updated->max_bitrate_bps\":" + std::to_string(bps(constraints.max_data_rate));
  if (constraints.starting_rate)
    json += ",\"bwe_bitrate_updated->start_bitrate_bps\":" + std::to_string(bps(constraints.starting_rate));
  return json;
}

}  // namespace

bool CompositeNetworkController::ChoosesBbr(const MvxConfig& mvx, const webrtc::FieldTrialsView* trials) {
  // The constructor takes its BBR branch on the same two conditions; change both together, or
  // callers will be told of a controller that does not run.
  return TaskQueueControllers(mvx, trials) && mvx.GetBbrConfig().enable_bbr_webrtc;
}

CompositeNetworkController::CompositeNetworkController(
    webrtc::NetworkControllerConfig config, std::shared_ptr<MvxConfig> mvx,
    std::shared_ptr<webrtc::NetworkControllerFactoryInterface> goog_cc)
    : config_(config), mvx_(GetMvxConfig(mvx)), goog_cc_factory_(std::move(goog_cc)) {
  // Seeds the remembered settings from the creation, so that a switch before the first constraints
  // or streams message still has values to replay.
  constraints_ = config.constraints;
  streams_ = config.stream_based_config;
  const BbrConfig bbr = mvx_->GetBbrConfig();
  const bool enable_72 = mvx_->GetBweConfig().enable_72_based_controller;
  if (!TaskQueueControllers(*mvx_, config.key_value_config)) {
    RTC_LOG(LS_INFO) << "Using Legacy SSCC, mapped to the release's GoogCC";
  } else if (bbr.enable_bbr_webrtc) {
    RTC_LOG(LS_INFO) << "Using bbr TaskQueue based SSCC";
    auto controller = std::make_unique<BbrNetworkController>(config, mvx_);
    // The raw pointer is taken before ownership moves to active_; moving the unique_ptr leaves the
    // object where it is, so bbr_ stays valid as long as active_ holds it.
    bbr_ = controller.get();
    active_ = std::move(controller);
    if (bbr.enable_degrade) decider_ = std::make_unique<CcDegradeDecider>(mvx_);
  } else if (enable_72) {
    RTC_LOG(LS_INFO) << "Using 72 TaskQueue based SSCC, mapped to the release's GoogCC";
  } else {
    RTC_LOG(LS_INFO) << "Using TaskQueue based SSCC, mapped to the release's GoogCC";
  }
  // Reached with active_ empty by every branch above except the BBR one.
  if (!active_) active_ = goog_cc_factory_->Create(config);
}

CompositeNetworkController::~CompositeNetworkController() = default;

const void* CompositeNetworkController::HookReporter() const {
  // The cast picks the NetworkControllerInterface base. This class has two bases, so the address
  // of the CcaChangeSource part can differ, and ReportBbr must pass the same pointer for the
  // reports to be matched.
  if (bbr_) return static_cast<const webrtc::NetworkControllerInterface*>(this);
  return active_.get();
}

// Builds GoogCC, replays the remembered settings, and only then replaces the running controller.
// The returned update merges what the replay calls answered, later ones winning.
NetworkControlUpdate CompositeNetworkController::SwitchToGoogCc(int32_t model, Timestamp now,
                                                                std::optional<webrtc::DataRate> measured) {
  RTC_LOG(LS_INFO) << "[bbr]->[gcc] context: {"
                   << ContextJson(streams_, availability_, had_feedback_, constraints_) << "}";
  webrtc::NetworkControllerConfig config = config_;
  config.constraints = constraints_;
  config.constraints.at_time = now;
  if (measured && measured->IsFinite() && *measured > webrtc::DataRate::Zero()) {
    // GoogCC starts from the bandwidth BBR measured, within the constraints:
    // from the call's starting rate (and its first probes at three and six
    // times that) it would overfill a link found narrow for seconds.
    webrtc::DataRate start = *measured;
    // The minimum is applied last and so wins if the two bounds conflict. With a maximum of
    // 2,000,000 a measured 5,000,000 starts at 2,000,000; with a minimum of 100,000 a measured
    // 40,000 starts at 100,000.
    if (config.constraints.max_data_rate) start = std::min(start, *config.constraints.max_data_rate);
    if (config.constraints.min_data_rate) start = std::max(start, *config.constraints.min_data_rate);
    config.constraints.starting_rate = start;
    RTC_LOG(LS_INFO) << "[bbr]->[gcc] starting rate " << start.bps() << " bps, BBR's bandwidth";
  }
  config.stream_based_config = streams_;
  config.stream_based_config.at_time = now;
  std::unique_ptr<webrtc::NetworkControllerInterface> goog_cc = goog_cc_factory_->Create(config);
  NetworkControlUpdate update;
  // Replayed only if availability was ever reported; the stored message gets the time of the
  // switch, as do the constraints and streams settings.
  if (availability_) {
    webrtc::NetworkAvailability availability = *availability_;
    availability.at_time = now;
    Take(&update, goog_cc->OnNetworkAvailability(availability));
  }
  Take(&update, goog_cc->OnTargetRateConstraints(config.constraints));
  Take(&update, goog_cc->OnStreamsConfig(config.stream_based_config));
  // This destroys the BBR controller, so bbr_ is cleared right after it, and nothing of BBR's may
  // be read from here on.
  active_ = std::move(goog_cc);
  bbr_ = nullptr;
  decider_.reset();
  RTC_LOG(LS_INFO) << "[bbr]->[gcc] finished.";
  // Comes last so that a callback asking GetCCA() already gets 3.
  if (cca_changed_) cca_changed_(4, 3, model);
  return update;
}

NetworkControlUpdate CompositeNetworkController::AfterBbr(NetworkControlUpdate update, Timestamp now) {
  // After a switch there is nothing left to decide, and GoogCC's updates pass through untouched.
  if (!bbr_) return update;
  // Works without a decider, so it also applies when degrading is disabled. A first packet at 10 s
  // with no feedback switches on the first checked call at 12 s or later; one non-empty feedback
  // rules this path out for good.
  if (first_sent_ && !had_feedback_ && now - *first_sent_ >= kFeedbackWait) {
    RTC_LOG(LS_WARNING) << "[bbr] no transport feedback 2 s after the first sent packet, change cca to GCC.";
    return SwitchToGoogCc(0, now);
  }
  // BBR updates without a target do not reach the decider, so its last decision stays as it was.
  if (!decider_ || !update.target_rate) return update;
  const CcDegradeDecider::Decision decision = decider_->Decide(bbr_->transport_info());
  if (decision.target != 3) return update;
  RTC_LOG(LS_INFO) << "[bbr] Start change cca to 72 GCC, model=" << decision.model;
  // The decider keeps its target of 3, so a refusal here is repeated at later updates with a
  // target, and the flag is read anew each time.
  if (!mvx_->GetBweConfig().enable_72_based_controller) {
    RTC_LOG(LS_ERROR) << "[bbr] Not Support 72 GCC.";
    return update;
  }
  NetworkControlUpdate switched =
      SwitchToGoogCc(decision.model, now, webrtc::DataRate::BitsPerSec(bbr_->transport_info().target_rate));
  return switched;
}

NetworkControlUpdate CompositeNetworkController::OnNetworkAvailability(webrtc::NetworkAvailability msg) {
  availability_ = msg;
  return AfterBbr(active_->OnNetworkAvailability(msg), msg.at_time);
}

NetworkControlUpdate CompositeNetworkController::OnNetworkRouteChange(webrtc::NetworkRouteChange msg) {
  // A route change brings its own constraints, which replace the remembered ones before AfterBbr
  // can switch.
  constraints_ = msg.constraints;
  return AfterBbr(active_->OnNetworkRouteChange(msg), msg.at_time);
}

NetworkControlUpdate CompositeNetworkController::OnProcessInterval(webrtc::ProcessInterval msg) {
  return AfterBbr(active_->OnProcessInterval(msg), msg.at_time);
}

NetworkControlUpdate CompositeNetworkController::OnRemoteBitrateReport(webrtc::RemoteBitrateReport msg) {
  return active_->OnRemoteBitrateReport(msg);
}

NetworkControlUpdate CompositeNetworkController::OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate msg) {
  return active_->OnRoundTripTimeUpdate(msg);
}

NetworkControlUpdate CompositeNetworkController::OnSentPacket(webrtc::SentPacket msg) {
  // Later packets must not move this time, or the wait for feedback would never run out on a
  // connection that keeps sending.
  if (!first_sent_) first_sent_ = msg.send_time;
  return AfterBbr(active_->OnSentPacket(msg), msg.send_time);
}

NetworkControlUpdate CompositeNetworkController::OnReceivedPacket(webrtc::ReceivedPacket msg) {
  return active_->OnReceivedPacket(msg);
}

NetworkControlUpdate CompositeNetworkController::OnStreamsConfig(webrtc::StreamsConfig msg) {
  streams_.at_time = msg.at_time;
  // A message may set just some members, so they are merged one by one: one carrying only a pacing
  // factor keeps the earlier padding rate. Storing the message whole would lose settings at a
  // switch.
  if (msg.requests_alr_probing) streams_.requests_alr_probing = msg.requests_alr_probing;
  if (msg.pacing_factor) streams_.pacing_factor = msg.pacing_factor;
  if (msg.min_total_allocated_bitrate) streams_.min_total_allocated_bitrate = msg.min_total_allocated_bitrate;
  if (msg.max_padding_rate) streams_.max_padding_rate = msg.max_padding_rate;
  if (msg.max_total_allocated_bitrate) streams_.max_total_allocated_bitrate = msg.max_total_allocated_bitrate;
  return active_->OnStreamsConfig(msg);
}

NetworkControlUpdate CompositeNetworkController::OnTargetRateConstraints(webrtc::TargetRateConstraints msg) {
  constraints_ = msg;
  return AfterBbr(active_->OnTargetRateConstraints(msg), msg.at_time);
}

NetworkControlUpdate CompositeNetworkController::OnTransportLossReport(webrtc::TransportLossReport msg) {
  return active_->OnTransportLossReport(msg);
}

NetworkControlUpdate CompositeNetworkController::OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback msg) {
  // Emptiness and time are read before msg is moved from below.
  const bool empty = msg.packet_feedbacks.empty();
  if (!empty) had_feedback_ = true;
  const Timestamp now = msg.feedback_time;
  NetworkControlUpdate update = active_->OnTransportPacketsFeedback(std::move(msg));
  // Must precede AfterBbr, which may destroy the BBR controller whose figures are reported here.
  if (bbr_ && !empty) ReportBbr(update);
  return AfterBbr(std::move(update), now);
}

// Needs bbr_ to be set. Each hook and the callback is tested first, and a missing one skips just
// its own report.
void CompositeNetworkController::ReportBbr(const NetworkControlUpdate& update) const {
  const void* self = static_cast<const webrtc::NetworkControllerInterface*>(this);
  if (update.target_rate && vela_goog_cc_network_evaluated) {
    const webrtc::DataRate target = update.target_rate->target_rate;
    // Truncated, not rounded: a loss of 0.1 gives 25.5 and is reported as 25, a loss of 1 as 255.
    const int32_t loss = static_cast<int32_t>(std::clamp(bbr_->instant_loss(), 0.0, 1.0) * 255);
    const webrtc::TimeDelta rtt = bbr_->last_rtt();
    // Microseconds become rounded milliseconds, so 12,500 us is reported as 13; a target or RTT
    // that is not finite is reported as 0.
    vela_goog_cc_network_evaluated(self, target.IsFinite() ? target.bps() : 0, loss,
                                   rtt.IsFinite() ? std::llround(rtt.us() / 1000.0) : 0);
  }
  if (vela_goog_cc_feedback_estimates) vela_goog_cc_feedback_estimates(self, 0, 0);
  if (feedback_bandwidth_) {
    const webrtc::DataRate best = bbr_->feedback_best();
    feedback_bandwidth_(best.IsFinite() ? best.bps() : 0);
  }
}

NetworkControlUpdate CompositeNetworkController::OnNetworkStateEstimate(webrtc::NetworkStateEstimate msg) {
  return active_->OnNetworkStateEstimate(msg);
}

CompositeNetworkControllerFactory::CompositeNetworkControllerFactory(std::shared_ptr<MvxConfig> mvx)
    : mvx_(GetMvxConfig(mvx)), goog_cc_(std::make_shared<webrtc::GoogCcNetworkControllerFactory>()) {}

std::unique_ptr<webrtc::NetworkControllerInterface> CompositeNetworkControllerFactory::Create(
    webrtc::NetworkControllerConfig config) {
  return std::make_unique<CompositeNetworkController>(config, mvx_, goog_cc_);
}

webrtc::TimeDelta CompositeNetworkControllerFactory::GetProcessInterval() const {
  // GoogCC's interval applies whichever controller runs, since the choice is made per controller
  // and not per factory.
  return goog_cc_->GetProcessInterval();
}

}  // namespace vela::media
