// CcDegradeDecider: whether a connection running BBR should fall back to
// the release's GoogCC, decided on each NetworkTransportInfo. The first
// rule that holds gives the model (its number); the target becomes 3
// (GoogCC) when the rule's bit is set in the section's `degrade_strategy`,
// read at every decision, and stays the last target otherwise:
//   1 (bit 4): compensating loss that is inherent, no overuse, below the
//              working rate;
//   2 (bit 2): a loss gain above 2 with inherent loss above 0.5;
//   3 (bit 1): a target of at most 49,999 bit/s, or up to 99,999 while the
//              working rate is above 300,000.
// No rule keeps the last model and target (0 and 1 at creation).
//
// Threads: used on the controller's task queue.
#pragma once

#include <stdint.h>

#include <memory>

#include "media_engine/bbr/bbr_types.h"

namespace vela::media {

class MvxConfig;

class CcDegradeDecider {
 public:
  struct Decision {
    int32_t model = 0;
    int32_t target = 1;
    bool operator==(const Decision&) const = default;
  };

  // `config` empty: the process-wide configuration.
  explicit CcDegradeDecider(std::shared_ptr<MvxConfig> config);

  Decision Decide(const NetworkTransportInfo& info);
  const Decision& last() const { return last_; }

 private:
  const std::shared_ptr<MvxConfig> config_;
  Decision last_;
};

}  // namespace vela::media
