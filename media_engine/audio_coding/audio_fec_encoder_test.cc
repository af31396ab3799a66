// The audio FEC controller on a speech encoder: the RED depth it sets from
// one bitrate update (target, loss, round trip) by in-band level, loss and
// the target's room for copies, and the bitrate it leaves the encoder.
#include "media_engine/audio_coding/audio_fec_encoder.h"

#include <gtest/gtest.h>

#include <memory>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/red_test_support.h"

namespace vela::media {
namespace {

// Each case builds its own encoder, so the depth starts at 0 and a single allocation update
// decides the result.
TEST(AudioFecEncoderTest, DepthByLevelLossAndRoom) {
  struct Case {
    const char* name;
    const char* section;
    bool inband;
    bool attached;
    double loss;
    int target_bps;
    int depth;          // 0: never set
    int encoder_bps;    // the speech encoder's target after the update
  };
  // A group of 3 gives (3 + 1) / 2 = 2 copies at level 1, (3 + 3) / 4 = 1 at level 3 and 3 at
  // level 0. A target of 128000 lies 96000 above the 32000 maximum, three times the encoder's
  // rate; 256000 lies seven times above, where the copy limit decides instead.
  const Case cases[] = {
      {"level 1, 8 %: a group of 3, two copies", R"({"extendInbandFec":false})", true, true, 0.08, 128000, 2, 32000},
      {"level 3, 8 %: the group is in-band's", R"({})", true, true, 0.08, 128000, 1, 32000},
      {"level 3, 35 %: a group of 6, two copies", R"({})", true, true, 0.35, 128000, 2, 32000},
      {"no in-band FEC, 8 %: three copies", R"({})", false, true, 0.08, 128000, 3, 32000},
      {"no in-band FEC, 95 %: the room caps at 3", R"({})", false, true, 0.95, 128000, 3, 32000},
      {"no in-band FEC, 95 %, more room: at most 5", R"({})", false, true, 0.95, 256000, 5, 32000},
      {"no room above the maximum: uncapped", R"({})", false, true, 0.08, 32000, 3, 32000},
      {"below the minimum the encoder keeps it", R"({})", false, true, 0.08, 3000, 3, 6000},
      {"0.1 % loss: one copy", R"({})", false, true, 0.001, 128000, 1, 32000},
      {"enhanceRedBitrate off: the depth is left", R"({"enhanceRedBitrate":false})", false, true, 0.08, 128000, 0,
       32000},
      {"no RED attached: nothing to set", R"({})", false, false, 0.08, 128000, 0, 32000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<MvxConfig>();
    // Has to come before the encoder is built, because its constructor already reads the in-band
    // level from this config.
    config->UpdateConfig(std::string(R"({"audioTransportConfig":)") + c.section + "}");
    webrtc::SimulatedClock clock(webrtc::Timestamp::Millis(1000000));
    auto speech = std::make_unique<testing::ScriptedSpeechEncoder>(2, [](int) { return size_t{80}; });
    // Taken before ownership moves into the encoder, and valid as long as that encoder lives.
    testing::ScriptedSpeechEncoder* inner = speech.get();
    AudioFecEncoder::Config fec;
    fec.speech_encoder = std::move(speech);
    fec.config = config;
    fec.clock = &clock;
    fec.inband_fec = c.inband;
    fec.min_bitrate_bps = 6000;
    fec.max_bitrate_bps = 32000;
    AudioFecEncoder encoder(std::move(fec));
    // Made for unattached cases too, so that the check below can show it stayed empty.
    auto slot = std::make_shared<RedRequestSlot>();
    if (c.attached) encoder.AttachRed(slot, 3);
    // Puts time between construction and the update, so a rate read then covers 1000 ms rather
    // than none.
    clock.AdvanceTimeMilliseconds(1000);
    webrtc::BitrateAllocationUpdate update;
    update.target_bitrate = webrtc::DataRate::BitsPerSec(c.target_bps);
    update.packet_loss_ratio = c.loss;
    update.round_trip_time = webrtc::TimeDelta::Millis(100);
    encoder.OnReceivedUplinkAllocation(update);
    EXPECT_EQ(encoder.red_depth(), c.depth);
    if (c.depth > 0) {
      EXPECT_EQ(slot->Get(), (RedRequest{c.depth, 3, 0}));
    } else {
      EXPECT_FALSE(slot->Get());
    }
    // Compares what the controller returned, not the raw target: 128000 arrives as 32000, and 3000
    // as 6000.
    EXPECT_EQ(inner->target_bps, c.encoder_bps);
  }
}

}  // namespace
}  // namespace vela::media
