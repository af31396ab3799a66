/*
 * Tests the choice of video factories at two levels: first as a pure function of five flags, then
 * through a dependency factory really created from a config and an environment. The second test
 * reads the choice back and checks it against what creation left behind: the clones counted by a
 * recording decoder, a constructor's log line and the receive codecs offered. Config, record and
 * log sink are made anew for each row, so no row sees another's state.
 */
#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/dummy_codec/dummy_codec_test_util.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {
namespace {

using vela::media::MvxConfig;
using E = VideoEncoderChoice;
using D = VideoDecoderChoice;

// Rows fill this by position, so the five flags must keep the parameter order of
// ChooseVideoFactories; two swapped bools would still compile and quietly test another case.
struct FactoryChoiceCase {
  const char* name;
  bool simulcast_adapter, encoded_frame, use_fallback, dummy, application_decoder;
  VideoFactoryChoice expected;
};

class CodecFactoryChoice : public ::testing::TestWithParam<FactoryChoiceCase> {};

TEST_P(CodecFactoryChoice, Table) {
  const FactoryChoiceCase& c = GetParam();
  EXPECT_EQ(ChooseVideoFactories(c.simulcast_adapter, c.encoded_frame, c.use_fallback, c.dummy,
                                 c.application_decoder),
            c.expected);
}

// With the adapter on, encoded_frame does not change the encoder and dummy beats fallback:
// adapter_dummy sets all three and expects kSimulcastAdapter with kDummy. Without the adapter the
// application decoder wins even over dummy, as classic_customized shows.
INSTANTIATE_TEST_SUITE_P(
    Choices, CodecFactoryChoice,
    ::testing::Values(
        FactoryChoiceCase{"adapter_software", true, false, false, false, false, {true, E::kSimulcastAdapter, D::kSoftware}},
        FactoryChoiceCase{"adapter_fallback", true, false, true, false, false, {true, E::kSimulcastAdapter, D::kEngineDefault}},
        FactoryChoiceCase{"adapter_dummy", true, true, true, true, false, {true, E::kSimulcastAdapter, D::kDummy}},
        // The application decoder replaces software and fallback decoders, not the dummy one.
        FactoryChoiceCase{"adapter_customized", true, false, false, false, true, {true, E::kSimulcastAdapter, D::kCustomized}},
        FactoryChoiceCase{"adapter_fallback_customized", true, false, true, false, true, {true, E::kSimulcastAdapter, D::kCustomized}},
        FactoryChoiceCase{"adapter_dummy_customized", true, false, false, true, true, {true, E::kSimulcastAdapter, D::kDummy}},
        FactoryChoiceCase{"classic_customized", false, true, false, true, true, {false, E::kEncodedFrame, D::kCustomized}},
        FactoryChoiceCase{"classic", false, false, false, false, false, {false, E::kEngineDefault, D::kEngineDefault}}),
    [](const auto& info) { return std::string(info.param.name); });

PcFactoryEnvironment ChoiceEnvironment() {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  return env;
}

// The dependency factory installs what the table chose, building the real
// factories (one clone of the application decoder per factory built).
TEST(DependencyFactoryCodecsTest, ApplicationDecoderAndDummyOnBothPaths) {
  struct Case {
    const char* name;
    bool simulcast_adapter, dummy, application_decoder;
    D decoder;
    int clones;
  };
  // The third row supplies an application decoder yet expects 0 clones: when the dummy wins, the
  // other decoder must not even be built.
  for (const Case& c : {Case{"adapter_customized", true, false, true, D::kCustomized, 1},
                        Case{"classic_customized", false, false, true, D::kCustomized, 1},
                        Case{"adapter_dummy_over_customized", true, true, true, D::kDummy, 0},
                        Case{"adapter_dummy", true, true, false, D::kDummy, 0},
                        Case{"adapter_software", true, false, false, D::kSoftware, 0}}) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<MvxConfig>();
    config->UpdateGrayConfig("enable_simulcast_encoder_adapter", c.simulcast_adapter);
    config->WithLock([&](MvxConfig& m) { m.dummy_codec_config_.enable = c.dummy; });
    // Shared with the decoder, so the count can still be read here after the environment has taken
    // the decoder.
    auto record = std::make_shared<testing::RecordingAvDecoder::Record>();
    PcFactoryEnvironment env = ChoiceEnvironment();
    if (c.application_decoder) env.external_video_decoder = std::make_shared<testing::RecordingAvDecoder>(record);
    vela::base::CapturingLogSink log;
    // Installed before Create, because the adapter's constructor line is logged during it.
    // Declared after the sink, so it is destroyed first and never refers to a dead one.
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
    auto factory = PeerConnectionDependencyFactory::Create(1, false, config, env);
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->video_factory_choice().decoder, c.decoder);
    EXPECT_EQ(record->clones, c.clones);
    // An equality, so the line must also be absent on the classic path.
    EXPECT_EQ(log.Contains("SimulcastEncoderAdapterFactory ctor"), c.simulcast_adapter);
    // The offered receive codecs follow the decoder factory: never VP9 for the application's.
    const auto caps = factory->GetPeerConnectionFactory()->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO);
    bool vp9 = false, h264 = false;
    for (const auto& codec : caps.codecs) {
      vp9 |= codec.name == "VP9";
      h264 |= codec.name == "H264";
    }
    EXPECT_TRUE(h264);
    // Holds in both directions: the software row must offer VP9, and the dummy rows must not.
    EXPECT_EQ(vp9, c.decoder == D::kSoftware);
  }
}

}  // namespace
}  // namespace zuv::base
