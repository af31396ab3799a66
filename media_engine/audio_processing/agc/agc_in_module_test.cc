// The gain managers in the processing module: which one the flags make.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/agc/agc_manager_direct2.h"
#include "media_engine/audio_processing/agc/agc_manager_direct3.h"
#include "media_engine/audio_processing/agc/agc_test_support.h"
#include "media_engine/audio_processing/agc/release_agc_manager.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace vela::media::apm {
namespace {

constexpr int kModuleRate = 48000;

using ReleaseConfig = webrtc::AudioProcessing::Config;

// The release's record with its gain control on; `analog` adds the
// release's gain manager (the experimental AGC).
ReleaseConfig GainConfig(bool analog) {
  ReleaseConfig config;
  config.gain_controller1.enabled = true;
  config.gain_controller1.mode =
      analog ? ReleaseConfig::GainController1::kAdaptiveAnalog : ReleaseConfig::GainController1::kFixedDigital;
  config.gain_controller1.analog_gain_controller.enabled = analog;
  return config;
}

rtc::scoped_refptr<AudioProcessingModule> Module(const std::string& sections, bool analog) {
  rtc::scoped_refptr<AudioProcessingModule> apm =
      AudioProcessingModuleBuilder().SetMvxConfig(ConfigWith(sections)).SetConfig(GainConfig(analog)).Create();
  if (apm) {
    const webrtc::StreamConfig stream(kModuleRate, 1);
    apm->Initialize(webrtc::ProcessingConfig{{stream, stream, stream, stream}});
  }
  return apm;
}

TEST(AgcInModuleTest, TheFlagsChooseTheManager) {
  enum Kind { kNone, kRelease, kDirect2, kDirect3 };
  struct Case {
    const char* name;
    std::string sections;
    bool analog;
    Kind kind;
    bool made_anew;  // by a re-initialisation
  };
  const Case cases[] = {
      {"no flag", "", false, kNone, false},
      {"experimental AGC: the release's", "", true, kRelease, false},
      {"nm: AgcManagerDirect2", R"("qrvGConfigV2":{"nm":true})", false, kDirect2, false},
      {"nm wins over the experimental AGC", R"("qrvGConfigV2":{"nm":true})", true, kDirect2, false},
      {"en: AgcManagerDirect3, made at each initialisation", R"("qrvG2Config":{"en":true})", false, kDirect3, true},
      {"en wins over nm", R"("qrvGConfigV2":{"nm":true},"qrvG2Config":{"en":true})", true, kDirect3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::scoped_refptr<AudioProcessingModule> apm = Module(c.sections, c.analog);
    ASSERT_TRUE(apm);
    AgcManager* manager = apm->agc_manager();
    switch (c.kind) {
      case kNone:
        EXPECT_EQ(manager, nullptr);
        continue;
      case kRelease:
        EXPECT_NE(dynamic_cast<ReleaseAgcManager*>(manager), nullptr);
        break;
      case kDirect2:
        EXPECT_NE(dynamic_cast<AgcManagerDirect2*>(manager), nullptr);
        break;
      case kDirect3:
        EXPECT_NE(dynamic_cast<AgcManagerDirect3*>(manager), nullptr);
        break;
    }
    // Each sets the gain control up in fixed-digital mode over the release
    // record's adaptive-analog one.
    EXPECT_EQ(apm->gain_control()->mode(), GainControl::kFixedDigital);
    ASSERT_EQ(apm->Initialize(), 0);
    if (c.made_anew) {
      // The new one is made while the old one still lives.
      EXPECT_NE(apm->agc_manager(), manager);
      EXPECT_NE(dynamic_cast<AgcManagerDirect3*>(apm->agc_manager()), nullptr);
    } else {
      EXPECT_EQ(apm->agc_manager(), manager);
    }
  }
}

}  // namespace
}  // namespace vela::media::apm
