/*
 * Turns one transport info into a fallback decision: a fixed table of conditions is tried in order
 * and the first match is folded into last_, so the result depends on earlier calls too.
 */
#include "media_engine/bbr/cc_degrade_decider.h"

#include "media_engine/api/mvx_config.h"

namespace vela::media {

CcDegradeDecider::CcDegradeDecider(std::shared_ptr<MvxConfig> config) : config_(GetMvxConfig(config)) {}

CcDegradeDecider::Decision CcDegradeDecider::Decide(const NetworkTransportInfo& info) {
  struct Rule {
    bool holds;
    int32_t model;
    int32_t bit;
  };
  const Rule rules[] = {
      {info.loss_gain > 1.0 && info.inherent_loss > 0.0 && info.bw_usage_state != 2 &&
           info.target_rate < info.working_rate,
       1, 4},
      {info.loss_gain > 2.0 && info.inherent_loss > 0.5, 2, 2},
      {info.target_rate <= 49999, 3, 1},
      {info.target_rate >= 50000 && info.target_rate <= 99999 && info.working_rate > 300000, 3, 1},
  };
  const int32_t strategy = config_->GetBbrConfig().degrade_strategy;
  for (const Rule& r : rules) {
    if (!r.holds) continue;
    last_.model = r.model;
    // The target only ever moves from 1 to 3 here; no path sets it back, while the model keeps
    // following the newest matching rule.
    if (strategy & r.bit) last_.target = 3;
    break;
  }
  return last_;
}

}  // namespace vela::media
