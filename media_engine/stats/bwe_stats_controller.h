// BweStatsControllerFactory: a decorator of a send-side congestion controller
// factory (in the engine the composite of media_engine/bbr, or the release's
// GoogCcNetworkControllerFactory as a reference) whose controllers feed a
// BWEStatsSource from what passes through them:
// - every evaluation of the estimate, target with its loss fraction and round
//   trip (MaybeNetworkChanged), from a controller that reports them through
//   vela_goog_cc_network_evaluated (the release's GoogCC); from any other,
//   each update that carries a target, with its loss ratio in 1/256;
// - per transport feedback: the count, the acknowledged bitrate of the
//   release's acknowledged-bitrate estimator (or, from an inner that reports
//   one of its own for that feedback, that bandwidth: BBR's best record)
//   and probe results of its probe estimator, both fed with the same
//   feedback (OnFeedbackBitrates, OnProbeBitrate), with the delay- and
//   loss-based estimates that the
//   release's controller reports through vela_goog_cc_feedback_estimates
//   during that report (0 from a controller that reports none); empty
//   reports, which the release's controller drops, are not counted;
// - the pacer queue of each process interval as a delay at the last target
//   (OnQueueDelay); network availability (OnNetworkStateChanged);
// - from an inner controller that is a CcaChangeSource (the composite of
//   media_engine/bbr): each change of algorithm (OnCcaChange), the hooks'
//   reports under the address of the controller it runs (HookReporter) as
//   its own, and the bandwidth it reports per feedback. Around it only a
//   change of availability is reported (from down at the start); while it
//   runs BBR, whose evaluations come once per feedback, the updates are not
//   sampled and the pacer's queue delay is kept as the latest, sampled
//   once per transport feedback.
// The binder names each controller's registry and id, asked at its creation
// and, while it names none, again at each process interval (a connection is
// bound once its channel knows the id, which may be after the transport came
// up); the source is registered from then on for the controller's life.
//
// Threads: a controller's calls on the transport's task queue, as the inner
// controller's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/transport/network_control.h"
#include "media_engine/stats/bwe_stats_source.h"

namespace vela::media {

class MvxConfig;
class WebrtcStatistics;

class BweStatsControllerFactory : public webrtc::NetworkControllerFactoryInterface {
 public:
  struct Binding {
    std::shared_ptr<WebrtcStatistics> registry;
    std::string id;
  };
  using Binder = std::function<Binding(const webrtc::NetworkControllerConfig&)>;
  // Binds each controller to the statistics binding of its connection's
  // field-trial view (ConnectionFieldTrials); a controller of a connection
  // without one gets no statistics.
  static Binder ConnectionBinder();

  BweStatsControllerFactory(std::unique_ptr<webrtc::NetworkControllerFactoryInterface> inner,
                            std::shared_ptr<MvxConfig> config, Binder binder, BWEStatsSource::Clock clock = {});
  ~BweStatsControllerFactory() override;

  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig config) override;
  webrtc::TimeDelta GetProcessInterval() const override;

 private:
  const std::unique_ptr<webrtc::NetworkControllerFactoryInterface> inner_;
  const std::shared_ptr<MvxConfig> config_;
  const Binder binder_;
  const BWEStatsSource::Clock clock_;
};

}  // namespace vela::media
