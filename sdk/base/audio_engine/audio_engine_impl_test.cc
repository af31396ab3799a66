/*
 * Exercises the engine against real MvxConfig objects: a value is set through the engine, then
 * read back from the configuration or the control, and LogCapture confirms the log text. Most
 * tests pass a null factory, since the section setters need only the configuration. One test
 * builds a factory with the test audio device to follow volumes through to its control, and the
 * last runs the setters against a concurrent reader.
 */
#include "sdk/base/audio_engine/audio_engine_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {
namespace {

using vela::media::ArcRTCAudioConfig;
using vela::media::MvxConfig;
using vela::media::testing::LogCapture;

// Sets the switch that SetMaxEncodeBitrate looks at before doing anything else.
void CodecSetting(MvxConfig& config, bool on) {
  config.ChangeArcRTCAudioConfig([on](ArcRTCAudioConfig& c) { c.enableAudioCodecSetting = on; });
}

TEST(AudioEngineTest, MaxEncodeBitrateTable) {
  struct BitrateCase {
    bool codec_setting;
    int32_t bitrate;
    int32_t stored;     // product section afterwards (default 64000)
    int32_t transport;  // audio transport section's maximum afterwards
  };
  // Taken from a fresh configuration instead of being written out, so the table still holds if the
  // transport default changes.
  const int32_t transport_default = MvxConfig().GetAudioTransportConfig().max_ana_bitrate;
  const BitrateCase cases[] = {
      {true, 128000, 128000, 128000}, {true, 128001, 64000, transport_default},
      {true, 6000, 6000, 6000},       {true, 5999, 64000, transport_default},
      {true, -1, 64000, transport_default},
      {false, 32000, 64000, transport_default},  // nothing at all, not even the transport
  };
  for (const BitrateCase& c : cases) {
    // A new configuration for each row keeps rows independent: the 128001 row expects 64000, which
    // would fail if the 128000 stored by the row before it were still there.
    auto config = std::make_shared<MvxConfig>();
    CodecSetting(*config, c.codec_setting);
    AudioEngineImpl engine(config, nullptr);
    LogCapture log;
    engine.SetMaxEncodeBitrate(c.bitrate);
    EXPECT_TRUE(log.Contains("AudioEngineImpl::SetMaxEncodeBitrate: " + std::to_string(c.bitrate)));
    EXPECT_EQ(config->GetArcRTCAudioConfig().audio_max_encode_bitrate_bps, c.stored) << c.bitrate;
    EXPECT_EQ(config->GetAudioTransportConfig().max_ana_bitrate, c.transport) << c.bitrate;
    // The update line must appear exactly when the codec setting is on, even for a refused value
    // such as -1, because the JSON is handed over before the engine checks the range.
    EXPECT_EQ(log.Contains("UpdateAudioTransportConfigForArcRTC: {\"maxAnaBitrate\":" +
                           std::to_string(c.bitrate) + "}"),
              c.codec_setting)
        << c.bitrate;
  }
}

TEST(AudioEngineTest, SessionSettersStoreAnyValue) {
  auto config = std::make_shared<MvxConfig>();
  AudioEngineImpl engine(config, nullptr);
  LogCapture log;
  engine.EnableMusicMode(true);
  // A negative mode shows that the engine stores the route mode without a range check.
  engine.SetAudioSessionRouteMode(-7);
  engine.SetAudioFocusEnable(false);
  engine.EnableResetAudioSession(true);
  const ArcRTCAudioConfig section = config->GetArcRTCAudioConfig();
  EXPECT_TRUE(section.music_mode);
  EXPECT_EQ(section.audio_session_route_mode, -7);
  EXPECT_FALSE(section.audio_focus_enable);
  EXPECT_TRUE(section.enableResetAudioSession);
  EXPECT_EQ(section.audio_max_encode_bitrate_bps, 64000) << "others untouched";
  // The two spaces after the colon are part of the logged text, and a bool is streamed as 1 or 0.
  for (const char* line : {"AudioEngineImpl::EnableMusicMode:  1", "AudioEngineImpl::SetAudioSessionRouteMode:  -7",
                           "AudioEngineImpl::SetAudioFocusEnable:  0",
                           "AudioEngineImpl::EnableResetAudioSession:  1"})
    EXPECT_TRUE(log.Contains(line)) << line;
}

TEST(AudioEngineTest, VolumesWithoutAFactoryAreRefused) {
  // Both switch values must give -1; what differs is whether the error line is logged.
  for (bool check : {false, true}) {
    auto config = std::make_shared<MvxConfig>();
    config->UpdateGrayConfig("pcdependencyfactory_check", check);
    AudioEngineImpl engine(config, nullptr);
    LogCapture log;
    EXPECT_EQ(engine.SetRecordingSignalVolume(50), -1);
    EXPECT_EQ(engine.SetPlayoutSignalVolume(50), -1);
    EXPECT_EQ(log.Contains("SetRecordingSignalVolume is invalid."), check);
    EXPECT_EQ(log.Contains("SetPlayoutSignalVolume is invalid."), check);
  }
}

TEST(AudioEngineTest, VolumesReachTheFactorysControl) {
  auto config = std::make_shared<MvxConfig>();
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  std::shared_ptr<PeerConnectionDependencyFactory> factory =
      PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false, config, env);
  ASSERT_TRUE(factory);
  // Kept to read the volumes back, which relies on the factory handing the engine this same
  // control.
  auto control = factory->audio_processing_control();
  AudioEngineImpl engine(config, factory);
  LogCapture log;
  // 200 and 0 are the accepted edges, 201 and -1 the first values beyond them. The refused calls
  // must leave 200 and 0 in place, as the getters then confirm.
  EXPECT_EQ(engine.SetPlayoutSignalVolume(200), 0);
  EXPECT_EQ(engine.SetRecordingSignalVolume(0), 0);
  EXPECT_EQ(engine.SetPlayoutSignalVolume(201), -1);
  EXPECT_EQ(engine.SetRecordingSignalVolume(-1), -1);
  EXPECT_EQ(control->playout_signal_volume(), 200);
  EXPECT_EQ(control->recording_signal_volume(), 0);
  // The current volume in this line is still 200, the value accepted before the refused 201.
  EXPECT_TRUE(log.Contains("SetPlayoutSignalVolume, current volume: 200, new volume: 201"));
  EXPECT_TRUE(log.Contains("SetPlayoutSignalVolume, volume is out of range[0-200]"));
  EXPECT_TRUE(log.Contains("SetRecordingSignalVolume, volume is out of range[0-200]"));
}

// The section setters race readers of the section (TSan).
TEST(AudioEngineTest, SectionSettersAndReadersDoNotRace) {
  auto config = std::make_shared<MvxConfig>();
  // Without this, SetMaxEncodeBitrate would return early and the loop would never write the
  // bitrate that the reader watches.
  CodecSetting(*config, true);
  AudioEngineImpl engine(config, nullptr);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const ArcRTCAudioConfig c = config->GetArcRTCAudioConfig();
      // A reader can meet the default 64000 or a value from 6000 to 6299, so anything below 6000
      // was never stored.
      EXPECT_GE(c.audio_max_encode_bitrate_bps, 6000);
    }
  });
  for (int i = 0; i < 300; ++i) {
    engine.SetMaxEncodeBitrate(6000 + i);
    engine.EnableMusicMode(i % 2 == 0);
    engine.SetAudioSessionRouteMode(i);
  }
  // Must come before join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  // The last pass has i = 299, which gives 6000 + 299 = 6299.
  EXPECT_EQ(config->GetArcRTCAudioConfig().audio_max_encode_bitrate_bps, 6299);
  EXPECT_EQ(config->GetArcRTCAudioConfig().audio_session_route_mode, 299);
}

}  // namespace
}  // namespace zuv::base
