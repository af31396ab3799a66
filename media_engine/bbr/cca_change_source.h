// CcaChangeSource: what the statistics decorator (media_engine/stats/
// bwe_stats_controller.h) finds on a controller its inner factory made
// (dynamic_cast after Create): the algorithm running (4 BBR, 3 GoogCC), the
// controller that reports for it through the GoogCC hooks of
// media_engine/hooks/engine_hooks.h, and its changes. Header only, so that
// the decorator needs no link to the controllers.
//
// Threads: the controller's, the transport's task queue.
#pragma once

#include <stdint.h>

#include <functional>

namespace vela::media {

class CcaChangeSource {
 public:
  using Callback = std::function<void(int32_t source, int32_t destination, int32_t model)>;
  virtual ~CcaChangeSource() = default;
  virtual int32_t GetCCA() const = 0;
  // The address the running controller passes to vela_goog_cc_* (its
  // NetworkControllerInterface); changes only at a change of algorithm.
  virtual const void* HookReporter() const = 0;
  // Called once per change, when the new controller already runs.
  virtual void SetCcaChangeCallback(Callback callback) = 0;
};

}  // namespace vela::media
