// CcaChangeSource: what the statistics decorator (media_engine/stats/
// bwe_stats_controller.h) finds on a controller its inner factory made
// (dynamic_cast after Create): the algorithm running (4 BBR, 3 GoogCC), the
// controller that reports for it through the GoogCC hooks of
// media_engine/hooks/engine_hooks.h, its changes, and the bandwidth a running
// controller reports as its own per feedback (BBR; GoogCC reports none).
// Header only, so that the decorator needs no link to the controllers.
//
// Threads: the controller's, the transport's task queue.
#pragma once

#include <stdint.h>

#include <functional>

namespace vela::media {

class CcaChangeSource {
 public:
  using Callback = std::function<void(int32_t source, int32_t destination, int32_t model)>;
  using BandwidthCallback = std::function<void(int64_t bps)>;
  virtual ~CcaChangeSource() = default;
  virtual int32_t GetCCA() const = 0;
  // The address the running controller passes to vela_goog_cc_* (its
  // NetworkControllerInterface); changes only at a change of algorithm.
  virtual const void* HookReporter() const = 0;
  // Called once per change, when the new controller already runs.
  virtual void SetCcaChangeCallback(Callback callback) = 0;
  // Called within each non-empty transport feedback the running controller
  // measured its own bandwidth for (BBR's best record of that feedback),
  // next to its evaluation through the hooks; never while GoogCC runs.
  virtual void SetFeedbackBandwidthCallback(BandwidthCallback callback) = 0;
};

}  // namespace vela::media
