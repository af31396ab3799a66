#include "media_engine/stats/bwe_stats_controller.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "api/transport/field_trial_based_config.h"
#include "modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator_interface.h"
#include "modules/congestion_controller/goog_cc/probe_bitrate_estimator.h"
#include "media_engine/bbr/cca_change_source.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

namespace {

using webrtc::NetworkControlUpdate;

// The delay- and loss-based estimates the release's controller hands to
// vela_goog_cc_feedback_estimates during one feedback report.
struct FeedbackEstimates {
  bool reported = false;
  int64_t delay_based_bps = 0;
  int64_t loss_based_bps = 0;
  // The bandwidth a composite inner reports as its own for the feedback
  // (BBR's best record), in place of the acknowledged-bitrate estimator's.
  std::optional<int64_t> own_bandwidth_bps;
};

// What the hooks reach of one decorated controller: the estimates of the
// feedback report in progress, and its source for every evaluation.
struct ControllerSlot {
  FeedbackEstimates estimates;
  BWEStatsSource* source = nullptr;
  // Set at the first evaluation the controller reports: from then on the
  // source samples evaluations instead of the updates that carry a target.
  std::atomic<bool> evaluates{false};
  // Set at the first queue delay the transport controller hands over: from
  // then on the process intervals' pacer queue (given only under the trial
  // that adds it to the congestion window) is not sampled too.
  std::atomic<bool> queues{false};
  // The inner's, when it has one (on the controller's task queue, as the
  // hooks). While it runs BBR a queue delay is only kept as the latest (-1:
  // none yet), which each transport feedback samples once.
  const CcaChangeSource* cca = nullptr;
  std::atomic<int64_t> latest_queue_ms{-1};
  bool RunsBbr() const { return cca && cca->GetCCA() == 4; }
};

// The receiving end of the hook: the estimates of each decorated controller,
// keyed by the inner controller (the queue delay by the decorator, the
// controller its transport knows). A controller of no decorator (or one without
// statistics) is dropped after one lookup.
class EstimateSlots {
 public:
  static EstimateSlots& Instance() {
    // Never destroyed: controllers may run while the process exits.
    static EstimateSlots* const slots = [] {
      auto* s = new EstimateSlots();
      vela_goog_cc_feedback_estimates = &Report;
      vela_goog_cc_network_evaluated = &Evaluated;
      vela_pacer_queue_delay = &QueueDelay;
      return s;
    }();
    return *slots;
  }
  void Add(const void* controller, ControllerSlot* slot) {
    std::lock_guard<std::mutex> lock(lock_);
    slots_[controller] = slot;
  }
  void Remove(const void* controller) {
    std::lock_guard<std::mutex> lock(lock_);
    slots_.erase(controller);
  }

 private:
  static void Report(const void* controller, int64_t delay_based_bps, int64_t loss_based_bps) {
    EstimateSlots& self = Instance();
    std::lock_guard<std::mutex> lock(self.lock_);
    auto it = self.slots_.find(controller);
    if (it == self.slots_.end()) return;
    FeedbackEstimates& estimates = it->second->estimates;
    estimates.reported = true;
    estimates.delay_based_bps = delay_based_bps;
    estimates.loss_based_bps = loss_based_bps;
  }
  // The source is called under the slots' lock, which nothing takes while
  // holding a source's lock; the slot goes (Remove) before its source.
  static void Evaluated(const void* controller, int64_t target_bps, int32_t fraction_loss, int64_t rtt_ms) {
    EstimateSlots& self = Instance();
    std::lock_guard<std::mutex> lock(self.lock_);
    auto it = self.slots_.find(controller);
    if (it == self.slots_.end() || !it->second->source) return;
    it->second->evaluates.store(true, std::memory_order_relaxed);
    it->second->source->MaybeNetworkChanged(static_cast<uint32_t>(std::clamp<int64_t>(target_bps, 0, UINT32_MAX)),
                                            std::clamp(fraction_loss, 0, 255), rtt_ms);
  }
  static void QueueDelay(const void* controller, int64_t queue_delay_ms) {
    EstimateSlots& self = Instance();
    std::lock_guard<std::mutex> lock(self.lock_);
    auto it = self.slots_.find(controller);
    if (it == self.slots_.end() || !it->second->source) return;
    it->second->queues.store(true, std::memory_order_relaxed);
    if (it->second->RunsBbr()) {
      it->second->latest_queue_ms.store(queue_delay_ms, std::memory_order_relaxed);
    } else {
      it->second->source->OnQueueDelay(queue_delay_ms);
    }
  }
  std::mutex lock_;
  std::unordered_map<const void*, ControllerSlot*> slots_;
};

// Filled while the library loads, before any controller runs: the controllers
// read the plain pointer without synchronisation.
[[maybe_unused]] const bool kHookFilled = (EstimateSlots::Instance(), true);

int64_t ClampedBps(int64_t bps) { return std::clamp<int64_t>(bps, 0, INT32_MAX); }

class BweStatsController : public webrtc::NetworkControllerInterface {
 public:
  using Bind = std::function<BweStatsControllerFactory::Binding()>;

  BweStatsController(std::unique_ptr<webrtc::NetworkControllerInterface> inner, Bind bind,
                     std::shared_ptr<MvxConfig> config, BWEStatsSource::Clock clock,
                     const webrtc::FieldTrialsView* trials)
      : inner_(std::move(inner)),
        bind_(std::move(bind)),
        config_(std::move(config)),
        clock_(std::move(clock)),
        trials_(trials),
        cca_(dynamic_cast<CcaChangeSource*>(inner_.get())) {
    if (cca_) {
      cca_->SetCcaChangeCallback([this](int32_t source, int32_t destination, int32_t model) {
        AliasReporter();
        if (source_) source_->OnCcaChange(source, destination, model);
      });
      cca_->SetFeedbackBandwidthCallback([this](int64_t bps) { slot_.estimates.own_bandwidth_bps = bps; });
    }
    TryBind();
  }
  ~BweStatsController() override {
    if (!source_) return;
    if (inner_) EstimateSlots::Instance().Remove(inner_.get());
    for (const void* alias : aliases_) EstimateSlots::Instance().Remove(alias);
    EstimateSlots::Instance().Remove(Key());
    source_->DeregisterStatsSource();
  }

  NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability msg) override {
    // Around the composite only a change is reported (the first report
    // that the network is up included); around any other inner each report.
    const bool report = !cca_ || msg.network_available != last_available_;
    last_available_ = msg.network_available;
    if (source_ && report) source_->OnNetworkStateChanged(msg.network_available ? 0 : 1);
    return Observe(inner_->OnNetworkAvailability(msg));
  }
  NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange msg) override {
    return Observe(inner_->OnNetworkRouteChange(msg));
  }
  NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval msg) override {
    // A connection may be bound after its controller was made (the
    // transport came up first): each interval looks again until it is.
    if (!source_) TryBind();
    if (source_ && msg.pacer_queue && last_target_bps_ > 0 && !slot_.queues.load(std::memory_order_relaxed)) {
      const int64_t ms = static_cast<int64_t>(msg.pacer_queue->bytes() * 8 * 1000 / last_target_bps_);
      if (slot_.RunsBbr()) {
        slot_.latest_queue_ms.store(ms, std::memory_order_relaxed);
      } else {
        source_->OnQueueDelay(ms);
      }
    }
    return Observe(inner_->OnProcessInterval(msg));
  }
  NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport msg) override {
    return Observe(inner_->OnRemoteBitrateReport(msg));
  }
  NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate msg) override {
    return Observe(inner_->OnRoundTripTimeUpdate(msg));
  }
  NetworkControlUpdate OnSentPacket(webrtc::SentPacket msg) override { return Observe(inner_->OnSentPacket(msg)); }
  NetworkControlUpdate OnReceivedPacket(webrtc::ReceivedPacket msg) override {
    return Observe(inner_->OnReceivedPacket(msg));
  }
  NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig msg) override {
    return Observe(inner_->OnStreamsConfig(msg));
  }
  NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints msg) override {
    return Observe(inner_->OnTargetRateConstraints(msg));
  }
  NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport msg) override {
    return Observe(inner_->OnTransportLossReport(msg));
  }
  NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback msg) override {
    // An empty report is not processed (the release's controller drops it).
    if (!source_ || msg.packet_feedbacks.empty()) return Observe(inner_->OnTransportPacketsFeedback(msg));
    const std::vector<webrtc::PacketResult> received = msg.SortedByReceiveTime();
    acknowledged_->IncomingPacketFeedbackVector(received);
    for (const webrtc::PacketResult& packet : received) {
      if (packet.sent_packet.pacing_info.probe_cluster_id != webrtc::PacedPacketInfo::kNotAProbe) {
        probes_->HandleProbeAndEstimateBitrate(packet);
      }
    }
    // The inner controller reports its estimates into the slot from inside
    // this call, on this thread; without the hook (or another controller)
    // they stay 0, as for a controller that has none.
    slot_.estimates = FeedbackEstimates{};
    NetworkControlUpdate update = inner_->OnTransportPacketsFeedback(msg);
    if (absl::optional<webrtc::DataRate> probe = probes_->FetchAndResetLastEstimatedBitrate()) {
      source_->OnProbeBitrate(static_cast<int32_t>(ClampedBps(probe->bps())));
    }
    // The estimator keeps taking every feedback, so that it is current
    // whenever the inner stops reporting a bandwidth of its own.
    const absl::optional<webrtc::DataRate> acked = acknowledged_->bitrate();
    const int64_t acked_bps = slot_.estimates.own_bandwidth_bps ? ClampedBps(*slot_.estimates.own_bandwidth_bps)
                              : acked                           ? acked->bps()
                                                                : 0;
    source_->OnFeedbackBitrates(acked_bps, ClampedBps(slot_.estimates.delay_based_bps),
                                ClampedBps(slot_.estimates.loss_based_bps));
    // BBR's feedback takes the pacer's latest queue delay, once.
    const int64_t queue_ms = slot_.latest_queue_ms.load(std::memory_order_relaxed);
    if (slot_.RunsBbr() && queue_ms >= 0) source_->OnQueueDelay(queue_ms);
    return Observe(std::move(update));
  }
  NetworkControlUpdate OnNetworkStateEstimate(webrtc::NetworkStateEstimate msg) override {
    return Observe(inner_->OnNetworkStateEstimate(msg));
  }

 private:
  void TryBind() {
    if (source_ || !bind_) return;
    BweStatsControllerFactory::Binding binding = bind_();
    if (!binding.registry || binding.id.empty()) return;
    bind_ = nullptr;
    registry_ = std::move(binding.registry);
    source_ = std::make_unique<BWEStatsSource>(registry_.get(), config_, clock_);
    source_->Register(binding.id);
    acknowledged_ = webrtc::AcknowledgedBitrateEstimatorInterface::Create(trials_ ? trials_ : &default_trials_);
    probes_ = std::make_unique<webrtc::ProbeBitrateEstimator>(nullptr);
    slot_.source = source_.get();
    slot_.cca = cca_;
    if (inner_) EstimateSlots::Instance().Add(inner_.get(), &slot_);
    EstimateSlots::Instance().Add(Key(), &slot_);
    AliasReporter();
  }
  // A composite inner reports through the hooks under the address of the
  // controller it runs (the GoogCC it made): that address reaches this slot
  // too, until this controller (and with it the inner) goes.
  void AliasReporter() {
    if (!source_ || !cca_) return;
    const void* reporter = cca_->HookReporter();
    if (!reporter || reporter == inner_.get()) return;
    if (std::find(aliases_.begin(), aliases_.end(), reporter) != aliases_.end()) return;
    EstimateSlots::Instance().Add(reporter, &slot_);
    aliases_.push_back(reporter);
  }
  // How the transport controller names this controller to the queue-delay hook.
  const void* Key() const { return static_cast<const webrtc::NetworkControllerInterface*>(this); }

  NetworkControlUpdate Observe(NetworkControlUpdate update) {
    if (!source_ || !update.target_rate) return update;
    const webrtc::TargetTransferRate& t = *update.target_rate;
    const int64_t bps = t.target_rate.IsFinite() ? t.target_rate.bps() : 0;
    last_target_bps_ = bps;
    const double ratio = t.network_estimate.loss_rate_ratio;
    // The controller's loss fraction in 1/256, as it reports it to the senders.
    const int32_t loss =
        std::isfinite(ratio) ? std::min(255, static_cast<int32_t>(std::clamp(ratio, 0.0, 1.0) * 256)) : 0;
    // A controller that reports its evaluations has sampled this one already;
    // BBR's come only with its feedbacks (through the hooks).
    if (slot_.RunsBbr() || slot_.evaluates.load(std::memory_order_relaxed)) return update;
    const webrtc::TimeDelta rtt = t.network_estimate.round_trip_time;
    source_->MaybeNetworkChanged(static_cast<uint32_t>(std::clamp<int64_t>(bps, 0, UINT32_MAX)), loss,
                                 rtt.IsFinite() ? rtt.ms() : 0);
    return update;
  }

  const std::unique_ptr<webrtc::NetworkControllerInterface> inner_;
  Bind bind_;
  const std::shared_ptr<MvxConfig> config_;
  const BWEStatsSource::Clock clock_;
  const webrtc::FieldTrialsView* const trials_;
  CcaChangeSource* const cca_;  // the inner's, when it has one
  std::vector<const void*> aliases_;
  std::shared_ptr<WebrtcStatistics> registry_;
  std::unique_ptr<BWEStatsSource> source_;
  webrtc::FieldTrialBasedConfig default_trials_;
  std::unique_ptr<webrtc::AcknowledgedBitrateEstimatorInterface> acknowledged_;
  std::unique_ptr<webrtc::ProbeBitrateEstimator> probes_;
  ControllerSlot slot_;
  int64_t last_target_bps_ = 0;
  bool last_available_ = false;
};

}  // namespace

BweStatsControllerFactory::BweStatsControllerFactory(std::unique_ptr<webrtc::NetworkControllerFactoryInterface> inner,
                                                     std::shared_ptr<MvxConfig> config, Binder binder,
                                                     BWEStatsSource::Clock clock)
    : inner_(std::move(inner)), config_(std::move(config)), binder_(std::move(binder)), clock_(std::move(clock)) {}

BweStatsControllerFactory::~BweStatsControllerFactory() = default;

BweStatsControllerFactory::Binder BweStatsControllerFactory::ConnectionBinder() {
  return [](const webrtc::NetworkControllerConfig& config) {
    const ConnectionFieldTrials* trials = ConnectionFieldTrials::Of(config.key_value_config);
    if (!trials) return Binding{};
    ConnectionStatsBinding::Value value = trials->statistics()->Get();
    return Binding{std::move(value.registry), std::move(value.id)};
  };
}

std::unique_ptr<webrtc::NetworkControllerInterface> BweStatsControllerFactory::Create(
    webrtc::NetworkControllerConfig config) {
  // The configuration's pointers (the connection's field trials) live as
  // long as the controller: the binder may read them again later.
  BweStatsController::Bind bind;
  if (binder_) bind = [binder = binder_, config] { return binder(config); };
  return std::make_unique<BweStatsController>(inner_->Create(config), std::move(bind), config_, clock_,
                                              config.key_value_config);
}

webrtc::TimeDelta BweStatsControllerFactory::GetProcessInterval() const { return inner_->GetProcessInterval(); }

}  // namespace vela::media
