// The detectors an engine factory's module makes from its switches, run by
// a real module on silence then a vowel: the events each configuration
// raises, into the registry a factory's statistics sources get after the
// module was made (as at a join).
#include "media_engine/audio_processing/detectors/engine_detectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "media_engine/audio_processing/detectors/detectors_test_support.h"
#include "media_engine/audio_processing/detectors/fake_music_provider.h"
#include "media_engine/audio_processing/neural/neural_test_support.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = kRate / 100;

struct Raised {
  std::vector<int> before_voice;  // codes raised during the silence
  std::vector<int> in_voice;      // and during the vowel
};

// A module with the engine's detector makers over `switches`, its report
// and music detection enabled and its capture used, fed 5 s of silence
// then 3 s of a vowel at 16 kHz; "vpConfig" "resv" 100 shortens the
// report's hold.
Raised RunModule(const std::vector<const char*>& switches, bool reports) {
  auto config = CreateNewMvxConfig();
  config->UpdateConfig(R"({"vpConfig":{"resv":100}})");
  for (const char* name : switches) config->UpdateGrayConfig(name, true);
  testing::RecordingRegistry events;
  auto sources = std::make_shared<FactoryStatsSources>();
  auto apm = AudioProcessingModuleBuilder()
                 .SetMvxConfig(config)
                 .SetSubmoduleMakers(WithDetectorMakers({}, config, DetectorEventSink(sources), reports))
                 .Create();
  EXPECT_TRUE(apm);
  Raised raised;
  if (!apm) return raised;
  apm->SetVoiceReportEnabled(true);
  apm->SetMusicDetectionEnabled(true);
  apm->SetCaptureOutputUsed(true);
  sources->SetRegistry(std::dynamic_pointer_cast<WebrtcStatistics>(events.registry()));
  const std::vector<int16_t> signal =
      testing::Concat(std::vector<int16_t>(kRate * 5), testing::Vowel(3.0, 140, kRate, 12000));
  webrtc::AudioFrame frame;
  for (size_t at = 0; at + kFrame <= signal.size(); at += kFrame) {
    frame.UpdateFrame(0, &signal[at], kFrame, kRate, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 1);
    apm->set_stream_delay_ms(0);
    EXPECT_EQ(apm->ProcessStream(&frame), 0);
    for (int code : events.TakeCodes())
      (at < static_cast<size_t>(kRate * 5) ? raised.before_voice : raised.in_voice).push_back(code);
  }
  sources->SetRegistry(nullptr);
  return raised;
}

bool Has(const std::vector<int>& codes, int code) { return std::count(codes.begin(), codes.end(), code) > 0; }

TEST(EngineDetectorsTest, TheSwitchesChooseTheDetectorsAndTheirEvents) {
  struct Case {
    const char* name;
    std::vector<const char*> switches;
    bool reports;
    bool presence;     // "detected voice presence" once, in the vowel
    bool low;          // "mic level low" in the silence
    bool music_once;   // "detected music" once (this program's provider says music from frame 100 on)
  };
  const Case cases[] = {
      // The oryx VAD's flag stays set in the pipeline, so silent frames
      // count as quiet voice.
      {"oryx VAD", {"audio_oryx_vad"}, true, true, true, false},
      // The report's music detector needs the outside library: none runs.
      {"oryx VAD, both music detectors", {"audio_oryx_vad", "enable_music_report", "enable_qrv_music_detection"},
       true, true, true, false},
      {"the module of a pair that raises none", {"audio_oryx_vad", "enable_qrv_music_detection"}, false, false, false,
       false},
      // The report without a voice source (no SNR estimator) hears none.
      {"report alone", {"audio_vad_report"}, true, false, false, false},
      {"the provider's music detector", {"enable_qrv_music_detection"}, true, false, false, true},
      {"nothing", {}, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeMusicProvider::Restart();
    testing::FakeMusicProvider::Get().music = [](int frame) { return frame >= 100; };
    const Raised raised = RunModule(c.switches, c.reports);
    std::vector<int> all = raised.before_voice;
    all.insert(all.end(), raised.in_voice.begin(), raised.in_voice.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), 18013), c.presence ? 1 : 0) << ::testing::PrintToString(all);
    EXPECT_EQ(Has(raised.in_voice, 18013), c.presence);
    EXPECT_EQ(Has(raised.before_voice, 18021), c.low) << ::testing::PrintToString(all);
    EXPECT_EQ(std::count(all.begin(), all.end(), 18028), c.music_once ? 1 : 0) << ::testing::PrintToString(all);
    for (int code : {18029, 18030}) EXPECT_FALSE(Has(all, code)) << code;
  }
  testing::FakeMusicProvider::Restart();
}

// With the SNR estimator on, the report without the oryx VAD takes its
// voice decision: the vowel is reported, and no "mic level low" comes
// without the oryx switch.
TEST(EngineDetectorsTest, TheReportHearsTheSnrEstimatorWithoutTheOryxVad) {
  auto config = CreateNewMvxConfig();
  config->UpdateConfig(R"({"vpConfig":{"resv":100}})");
  config->UpdateGrayConfig("audio_vad_report", true);
  testing::RecordingRegistry events;
  auto apm = AudioProcessingModuleBuilder()
                 .SetMvxConfig(config)
                 .SetSubmoduleMakers(WithDetectorMakers({}, config, events.registry()))
                 .Create();
  ASSERT_TRUE(apm);
  ApmConfig record = apm->GetApmConfig();
  record.snr_level.enabled = true;
  apm->ApplyApmConfig(record);
  apm->SetVoiceReportEnabled(true);
  const std::vector<int16_t> signal =
      testing::Concat(std::vector<int16_t>(kRate * 35 / 10), testing::Vowel(3.0, 140, kRate, 12000));
  webrtc::AudioFrame frame;
  std::vector<int> codes;
  for (size_t at = 0; at + kFrame <= signal.size(); at += kFrame) {
    frame.UpdateFrame(0, &signal[at], kFrame, kRate, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 1);
    ASSERT_EQ(apm->ProcessStream(&frame), 0);
    for (int code : events.TakeCodes()) codes.push_back(code);
  }
  EXPECT_EQ(codes, std::vector<int>{18013});
}

// The qorv VAD without the outside library: made under "nnVad", it stays
// uninitialised and each frame's voice probability is -1.
TEST(EngineDetectorsTest, TheQorvVadWithoutTheLibraryGivesNoProbability) {
  auto config = CreateNewMvxConfig();
  QorvVadDetection vad(config);
  EXPECT_NE(vad.Initialize(16000), 0);
  vad.Enable(true);
  testing::CaptureFrames frames(kRate, 2);
  const std::vector<int16_t> vowel = testing::Vowel(0.1, 140, kRate, 12000);
  frames.Load(vowel, 0);
  frames.buffer()->set_voice_probability(0.5f);
  vad.ProcessCaptureAudio(frames.buffer());
  EXPECT_EQ(frames.buffer()->voice_probability(), -1.0f);
  EXPECT_TRUE(vad.stream_has_voice());
  EXPECT_EQ(vad.set_frame_size_ms(20), -4);
}

// With the outside library (the fake, its voice rule: the 300-3400 Hz
// share of the spectrum), the qorv VAD feeds the model the channels' mean
// low band: the same vowel in two channels is voice, the vowel against its
// inverse (a mean of silence) is not.
class QorvVadWithLibraryTest : public test::FakeLibraryTest {};

TEST_F(QorvVadWithLibraryTest, TheModelHearsTheChannelsMeanLowBand) {
  // Harmonics of 350 Hz: all of the vowel inside the rule's band.
  const std::vector<int16_t> vowel = testing::Vowel(0.5, 350, kRate, 12000);
  for (bool inverted : {false, true}) {
    SCOPED_TRACE(inverted ? "second channel inverted" : "same channels");
    QorvVadDetection vad(test::FakeLibraryConfig(test::kFakeFolder, dir_));
    ASSERT_EQ(vad.Initialize(kRate), 0);
    vad.Enable(true);
    testing::CaptureFrames frames(kRate, 2);
    float probability = -1.0f;
    for (size_t f = 0; f < frames.frames_in(vowel); ++f) {
      vad.ProcessCaptureAudio(frames.Load(vowel, f, inverted));
      probability = frames.buffer()->voice_probability();
    }
    if (inverted) {
      EXPECT_GE(probability, 0.0f);
      EXPECT_LT(probability, 0.2f);
    } else {
      EXPECT_GT(probability, 0.8f);
    }
  }
}

}  // namespace
}  // namespace vela::media::apm
