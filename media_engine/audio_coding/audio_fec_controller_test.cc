// The audio FEC controller on a simulated clock: no protection, the loss
// floor and its peak reset, the loss index's 0.9935 decay, in-band FEC level
// 3 against the table, the target split at and around twice the maximum,
// the minimum, the round trip at "bweNackMaxRtt", the first update's
// filters and the out-of-band FEC count.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/audio_fec_controller.h"
#include "system_wrappers/include/clock.h"

namespace vela::media::audio_fec_cases {
namespace {

class Stream : public AudioProtectionObserver {
 public:
  void GetSentRates(uint32_t* media_bps, uint32_t* nack_bps, uint32_t* fec_bps) override {
    *media_bps = media;
    *nack_bps = nack;
    *fec_bps = fec;
  }
  void OnProtectionUpdate(const AudioProtectionParams* p, uint32_t nack_budget_bps) override {
    ++updates;
    params = p ? std::optional<AudioProtectionParams>(*p) : std::nullopt;
    budget = nack_budget_bps;
  }
  uint32_t media = 30000, nack = 3000, fec = 0;
  int updates = 0;
  std::optional<AudioProtectionParams> params;
  uint32_t budget = 0;
};

struct Update {
  int64_t after_ms;
  uint32_t target_bps;
  uint8_t fraction_lost;
  int64_t rtt_ms;
};

struct Expect {
  uint32_t audio_bps;
  std::optional<AudioProtectionParams> params;  // none: no protection
  uint32_t budget_bps;
};

struct ControllerSetup {
  const char* section = "{}";
  bool nack_allowed = true, fec_enabled = true, inband_fec = false;
  int inband_level = 0;
  uint32_t min_bps = 16000, max_bps = 64000;
};

class Controller {
 public:
  explicit Controller(const ControllerSetup& s) : config_(CreateNewMvxConfig()) {
    config_->UpdateConfig(std::string(R"({"audioTransportConfig":)") + s.section + "}");
    controller_ = std::make_unique<AudioFecControllerDefault>(&clock_, nullptr, config_);
    controller_->SetObserver(&stream);
    controller_->SetProtectionConfig(s.nack_allowed, s.fec_enabled, s.inband_fec, s.inband_level);
    controller_->SetBitrates(s.min_bps, s.max_bps);
  }
  uint32_t Run(const Update& u) {
    clock_.AdvanceTimeMilliseconds(u.after_ms);
    return controller_->UpdateProtection(u.target_bps, u.fraction_lost, u.rtt_ms);
  }
  Stream stream;

 private:
  webrtc::SimulatedClock clock_{1000000};
  std::shared_ptr<MvxConfig> config_;
  std::unique_ptr<AudioFecControllerDefault> controller_;
};

constexpr uint8_t kTenPercent = 26;

TEST(AudioFecControllerTest, EdgeCases) {
  struct Case {
    const char* name;
    ControllerSetup setup;
    std::vector<Update> updates;
    Expect last;
  };
  ControllerSetup no_protection;
  no_protection.nack_allowed = false;
  no_protection.fec_enabled = false;
  ControllerSetup level3;
  level3.section = R"({"bindFecNack":true})";
  level3.inband_fec = true;
  level3.inband_level = 3;
  ControllerSetup bound;
  bound.section = R"({"bindFecNack":true})";
  ControllerSetup narrow;
  narrow.max_bps = 32000;
  const Case cases[] = {
      {"no NACK, no FEC: the target within the maximum", no_protection, {{20, 100000, kTenPercent, 20}},
       {64000, std::nullopt, 0}},
      {"no NACK, no FEC: no minimum either", no_protection, {{20, 10000, kTenPercent, 20}},
       {10000, std::nullopt, 0}},
      // Mode 0, loss index 1 (10 % filtered): group 3.
      {"NACK and FEC under loss", {}, {{20, 48000, kTenPercent, 20}}, {48000, AudioProtectionParams{3, 0}, 0}},
      {"target at twice the maximum: NACK gets the maximum", {}, {{20, 128000, kTenPercent, 20}},
       {64000, AudioProtectionParams{3, 1}, 64000}},
      {"target above twice the maximum", {}, {{20, 200000, kTenPercent, 20}},
       {64000, AudioProtectionParams{3, 2}, 64000}},
      {"target between the maximum and twice it", {}, {{20, 100000, kTenPercent, 20}},
       {64000, AudioProtectionParams{3, 0}, 36000}},
      {"target below the minimum", {}, {{20, 10000, kTenPercent, 20}}, {16000, AudioProtectionParams{3, 0}, 0}},
      // Filtered RTT 80 keeps NACK; 81 drops it (no budget, the NACK rate
      // no longer taken from the FEC room).
      {"RTT at bweNackMaxRtt", narrow, {{20, 80000, kTenPercent, 80}}, {32000, AudioProtectionParams{3, 1}, 32000}},
      {"RTT above bweNackMaxRtt", narrow, {{20, 80000, kTenPercent, 81}}, {32000, AudioProtectionParams{3, 2}, 0}},
      {"a lower bweNackMaxRtt", {R"({"bweNackMaxRtt":50})"}, {{20, 100000, kTenPercent, 60}},
       {64000, AudioProtectionParams{3, 1}, 0}},
      // The first samples set the filters: a first RTT of 200 turns NACK off
      // at once, and 1 ms later an RTT of 20 moves the filter by 0.3 % only.
      {"the first update's filters", {}, {{0, 100000, kTenPercent, 200}, {1, 100000, kTenPercent, 20}},
       {64000, AudioProtectionParams{3, 1}, 0}},
      // Mode 4 (NACK bound to FEC, in-band level 3): the table's 4 and below
      // are no group; loss index 8 gives 7.
      {"in-band level 3, loss index 3", level3, {{20, 48000, 64, 20}}, {48000, AudioProtectionParams{0, 0}, 0}},
      {"in-band level 3, loss index 8", level3, {{20, 48000, 191, 20}}, {48000, AudioProtectionParams{7, 0}, 0}},
      {"bound, without in-band FEC: mode 1", bound, {{20, 48000, 64, 20}}, {48000, AudioProtectionParams{4, 0}, 0}},
      {"bound, FEC off: no group", [] {
         ControllerSetup s;
         s.section = R"({"bindFecNack":true})";
         s.fec_enabled = false;
         return s;
       }(),
       {{20, 48000, 64, 20}}, {48000, AudioProtectionParams{0, 0}, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller(c.setup);
    uint32_t audio = 0;
    for (const Update& u : c.updates) audio = controller.Run(u);
    EXPECT_EQ(audio, c.last.audio_bps);
    EXPECT_EQ(controller.stream.updates, static_cast<int>(c.updates.size()));
    EXPECT_EQ(controller.stream.params, c.last.params);
    EXPECT_EQ(controller.stream.budget, c.last.budget_bps);
  }
}

// A loss spike's index decays by 0.9935 an update: the group steps down
// from 12 to 11 at the ninth update after it and to 8 at the 28th.
TEST(AudioFecControllerTest, TheLossIndexDecaysAfterASpike) {
  Controller controller({});
  controller.Run({1000, 48000, 230, 20});  // loss 0.9: index 9
  ASSERT_EQ(controller.stream.params, (AudioProtectionParams{12, 0}));
  std::vector<int> groups;
  for (int k = 1; k <= 30; ++k) {
    controller.Run({1000, 48000, 1, 20});  // 0.4 %: index 0, still loss
    ASSERT_TRUE(controller.stream.params);
    groups.push_back(controller.stream.params->fec_group_size);
  }
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(groups[k - 1], 12) << k;
  for (int k = 9; k <= 27; ++k) EXPECT_EQ(groups[k - 1], 11) << k;
  EXPECT_EQ(groups[27], 8);
}

// At or below 0.1 % filtered loss there is no group and the peak starts
// again from nothing: the next small loss gives loss index 0 (group 2), not
// the decayed peak's.
TEST(AudioFecControllerTest, NoLossEndsTheGroupAndItsPeak) {
  Controller controller({});
  controller.Run({1000, 48000, 230, 20});
  ASSERT_EQ(controller.stream.params, (AudioProtectionParams{12, 0}));
  // With no loss, a second on, the filter falls to 11.4 and 0.57 of 255
  // (still above 0.1 %), then 0.028.
  controller.Run({1000, 48000, 0, 20});
  EXPECT_EQ(controller.stream.params, (AudioProtectionParams{12, 0}));
  controller.Run({1000, 48000, 0, 20});
  EXPECT_EQ(controller.stream.params, (AudioProtectionParams{12, 0}));
  controller.Run({1000, 48000, 0, 20});
  EXPECT_EQ(controller.stream.params, (AudioProtectionParams{0, 0}));
  controller.Run({1000, 48000, 2, 20});  // 0.75 %: loss index 0
  EXPECT_EQ(controller.stream.params, (AudioProtectionParams{2, 0}));
}

}  // namespace
}  // namespace vela::media::audio_fec_cases
