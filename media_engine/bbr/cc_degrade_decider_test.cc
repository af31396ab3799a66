/*
 * Checks the decider's rules at their boundary values, and what it carries from one decision to
 * the next. The table test gives every row its own decider and configuration, so rows are
 * independent. The second test keeps one decider through a sequence of infos and changes its
 * configuration midway, so there each expectation depends on the calls before it.
 */
#include "media_engine/bbr/cc_degrade_decider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"

namespace vela::media {
namespace cc_degrade_decider_test {
namespace {

using Decision = CcDegradeDecider::Decision;

// {inherent_loss, loss_gain, bw_usage_state, target_rate, working_rate}
NetworkTransportInfo Info(double inherent, double gain, int32_t usage, int64_t target, int64_t working) {
  // Aggregate initialisation goes by position, so this order has to match the member order of
  // NetworkTransportInfo; swapping the two doubles or the two rates would still compile.
  return {inherent, gain, usage, target, working};
}

std::shared_ptr<MvxConfig> WithStrategy(int32_t degrade_strategy) {
  auto config = std::make_shared<MvxConfig>();
  // The raw string stops right before the number, so 7 gives {"bbrConfig":{"degradeStrategy":7}}.
  config->UpdateConfig(R"({"bbrConfig":{"degradeStrategy":)" + std::to_string(degrade_strategy) + "}}");
  return config;
}

// A fresh decider per row: the first rule that holds, its model always, the
// target 3 only with the rule's bit.
TEST(CcDegradeDeciderTest, RulesAndTheirStrategyBits) {
  struct Case {
    const char* name;
    int32_t strategy;
    NetworkTransportInfo info;
    Decision want;
  };
  const NetworkTransportInfo lossy = Info(0.2, 1.2, 0, 500000, 1000000);
  // Loss, gain and rates here would also satisfy rule 1; the usage state 2 rules that out and lets
  // rule 2 be reached.
  const NetworkTransportInfo heavy = Info(0.6, 2.5, 2, 500000, 1000000);
  const std::vector<Case> cases = {
      {"rule 1", 7, lossy, {1, 3}},
      {"rule 1 without its bit", 3, lossy, {1, 1}},
      {"rule 1 needs inherent loss", 7, Info(0, 1.2, 0, 500000, 1000000), {0, 1}},
      {"rule 1 needs a loss gain", 7, Info(0.2, 1.0, 0, 500000, 1000000), {0, 1}},
      {"rule 1 below the working rate only", 7, Info(0.2, 1.2, 0, 1000000, 1000000), {0, 1}},
      {"overuse disables rule 1", 7, Info(0.2, 1.2, 2, 500000, 1000000), {0, 1}},
      {"rule 2 when rule 1 is off", 7, heavy, {2, 3}},
      {"rule 2 without its bit", 5, heavy, {2, 1}},
      {"rule 1 comes first", 7, Info(0.6, 2.5, 0, 500000, 1000000), {1, 3}},
      {"rule 2 needs inherent loss above 0.5", 7, Info(0.5, 2.5, 2, 500000, 1000000), {0, 1}},
      {"target 49,999", 7, Info(0, 1, 0, 49999, 0), {3, 3}},
      {"target 50,000, working 300,000", 7, Info(0, 1, 0, 50000, 300000), {0, 1}},
      {"target 50,000, working 300,001", 7, Info(0, 1, 0, 50000, 300001), {3, 3}},
      {"target 99,999, working 300,001", 7, Info(0, 1, 0, 99999, 300001), {3, 3}},
      {"target 100,000, working 300,001", 7, Info(0, 1, 0, 100000, 300001), {0, 1}},
      {"rule 3 without its bit", 6, Info(0, 1, 0, 49999, 0), {3, 1}},
      {"strategy 0 records the model only", 0, lossy, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A decider reused across rows would carry a target of 3 into rows that expect 1.
    CcDegradeDecider decider(WithStrategy(c.strategy));
    EXPECT_EQ(decider.Decide(c.info), c.want);
    EXPECT_EQ(decider.last(), c.want);
  }
}

// The strategy is read at every decision; no rule keeps the last decision.
TEST(CcDegradeDeciderTest, LastDecisionCarriesOver) {
  auto config = WithStrategy(0);
  CcDegradeDecider decider(config);
  EXPECT_EQ(decider.Decide(Info(0, 1, 0, 49999, 0)), (Decision{3, 1}));
  // 200,000 is above the 99,999 limit of rule 3, so nothing matches and the previous result comes
  // back.
  EXPECT_EQ(decider.Decide(Info(0, 1, 0, 200000, 300001)), (Decision{3, 1}));
  config->UpdateConfig(R"({"bbrConfig":{"degradeStrategy":1}})");
  // 70,000 with 300,001 matches rule 3 again, and its bit is now set in the same configuration
  // object.
  EXPECT_EQ(decider.Decide(Info(0, 1, 0, 70000, 300001)), (Decision{3, 3}));
  // A working rate of exactly 300,000 is not above the limit, so this result is the carried one,
  // not a new match.
  EXPECT_EQ(decider.Decide(Info(0, 1, 0, 70000, 300000)), (Decision{3, 3}));
  EXPECT_EQ(decider.Decide(Info(0.2, 1.2, 0, 500000, 1000000)), (Decision{1, 3}));  // bit 4 clear: still 3
}

}  // namespace
}  // namespace cc_degrade_decider_test
}  // namespace vela::media
