// MusicDetectionImpl over the fake provider this program exports: its one
// report in a lifetime, only while capture is used, the engine frames it
// makes at 48 kHz, its settings and every failure line.
#include "media_engine/audio_processing/detectors/music_detection_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "media_engine/audio_processing/apm/audio_buffer_ext.h"
#include "media_engine/audio_processing/detectors/detectors_test_support.h"
#include "media_engine/audio_processing/detectors/fake_music_provider.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

using testing::FakeMusicProvider;
using vela::testing::LineRecorder;

// A detector over its own configuration (model folder "/models") and a
// recording registry, with capture frames of a 1 kHz tone at `rate`, split
// into bands as the module does at 32 and 48 kHz.
struct MusicRig {
  explicit MusicRig(int rate = 16000, const std::string& music_config = "", bool missing_entries = false)
      : rate(rate),
        config(CreateNewMvxConfig()),
        capture(rate, 1, rate, 1, rate, 1) {
    FakeMusicProvider::Restart();
    config->UpdateClientAudioConfig(R"({"modelPath":"/models"})");
    if (!music_config.empty()) config->UpdatePreloadConfig((R"({"musicDetectConfig":)" + music_config + "}").c_str());
    detector = missing_entries
                   ? std::make_unique<MusicDetectionImpl>(config, events.registry(), MusicProviderEntries{})
                   : std::make_unique<MusicDetectionImpl>(config, events.registry());
  }
  // One frame through the detector as the module calls it: bands split
  // before, merged after it.
  int Frame() {
    for (size_t i = 0; i < capture.num_frames(); ++i, ++t)
      capture.channels()[0][i] = static_cast<float>(8000.0 * std::sin(2 * M_PI * 1000.0 * t / rate));
    const bool bands = capture.num_bands() > 1;
    if (bands) capture.SplitIntoFrequencyBands();
    detector->SetBandConversion(bands, bands);
    const int result = detector->ProcessCaptureAudio(&capture);
    if (bands) capture.MergeFrequencyBands();
    return result;
  }
  std::vector<int> Frames(int n) {
    std::vector<int> results;
    for (int i = 0; i < n; ++i) results.push_back(Frame());
    return results;
  }
  // The events since the last call: only 18028 may come.
  int Events() {
    const std::vector<int> codes = events.TakeCodes();
    for (int code : codes) EXPECT_EQ(code, 18028);
    return static_cast<int>(codes.size());
  }

  int rate;
  std::shared_ptr<MvxConfig> config;
  testing::RecordingRegistry events;
  AudioBufferExt capture;
  long t = 0;
  std::unique_ptr<MusicDetectionImpl> detector;
};

// At 16, 32 and 48 kHz: nothing reaches the engine before capture is used;
// then every frame goes to it as 480 samples at 48 kHz (the 1 kHz tone
// crosses zero about 20 times), the first music frame raises 18028 once,
// and from then on the engine is never called again, through capture
// stops, re-initialisations at other rates and a re-enable.
TEST(MusicDetectionImplTest, ReportsOnceInALifetimeOnlyWhileCaptureIsUsed) {
  for (int rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    LineRecorder log;
    MusicRig rig(rate);
    FakeMusicProvider& fake = FakeMusicProvider::Get();
    fake.music = [](int n) { return n >= 30; };
    ASSERT_EQ(rig.detector->Initialize(2, rate), 0);
    EXPECT_EQ(fake.creates, 1) << "one engine whatever the channel count";
    rig.detector->Enable(true);
    EXPECT_EQ(rig.Frames(20), std::vector<int>(20, -1)) << "capture not used";
    EXPECT_EQ(fake.frames, 0);

    rig.detector->SetCaptureUsed(true);
    EXPECT_EQ(log.Count("capture used: 1"), 1u);
    EXPECT_EQ(rig.Frames(10), std::vector<int>(10, 0));
    EXPECT_EQ(fake.last_count, 480);
    EXPECT_NEAR(fake.last_crossings, 20, 1);
    EXPECT_EQ(log.Count("music detector work."), 1u);
    rig.detector->SetCaptureUsed(false);
    EXPECT_EQ(rig.Frames(40), std::vector<int>(40, -1));
    EXPECT_EQ(fake.frames, 10);
    EXPECT_EQ(rig.Events(), 0);

    rig.detector->SetCaptureUsed(true);
    std::vector<int> results = rig.Frames(30);
    EXPECT_EQ(fake.frames, 31) << "the engine's 31st frame is music";
    EXPECT_EQ(results[20], 0);
    EXPECT_EQ(results[21], -1);
    EXPECT_EQ(rig.Events(), 1);
    EXPECT_EQ(log.Count("music detector report."), 1u);

    for (int other : {16000, 32000, 48000}) ASSERT_EQ(rig.detector->Initialize(1, other), 0);
    rig.detector->Enable(false);
    rig.detector->Enable(true);
    EXPECT_EQ(rig.Frames(50), std::vector<int>(50, -1));
    EXPECT_EQ(fake.frames, 31);
    EXPECT_EQ(rig.Events(), 0);
  }
}

// "musicDetectConfig" is taken only with 0.5 < "thres" <= 1 and "window"
// above 299; the engine gets it with 48000 Hz and "modelPath" + "/qorv/".
TEST(MusicDetectionImplTest, EngineSettingsTable) {
  struct Row {
    std::string config;
    float threshold;
    int32_t window;
  };
  const Row rows[] = {
      {"", 0.98f, 500},
      {R"({"thres":0.5,"window":600})", 0.98f, 500},
      {R"({"thres":0.7,"window":299})", 0.98f, 500},
      {R"({"thres":0.51,"window":300})", 0.51f, 300},
      {R"({"thres":1.0,"window":1000})", 1.0f, 1000},
      {R"({"thres":1.01,"window":1000})", 0.98f, 500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    LineRecorder log;
    MusicRig rig(16000, row.config);
    ASSERT_EQ(rig.detector->Initialize(1, 16000), 0);
    const FakeMusicProvider& fake = FakeMusicProvider::Get();
    ASSERT_EQ(fake.inits.size(), 1u);
    EXPECT_EQ(fake.inits[0].folder, "/models/qorv/");
    EXPECT_EQ(fake.inits[0].rate, 48000);
    EXPECT_FLOAT_EQ(fake.inits[0].threshold, row.threshold);
    EXPECT_EQ(fake.inits[0].window, row.window);
    std::ostringstream line;
    line << "music detector is initialized. sample_rate: 16000, thres: " << row.threshold
         << ", window size: " << row.window << ".";
    EXPECT_EQ(log.Count(line.str()), 1u);
  }
}

// Every failure answers -2 with its line, leaves the detector idle (-1 for
// frames, the engine not called) and keeps creates and destroys paired.
TEST(MusicDetectionImplTest, FailuresTable) {
  struct Row {
    const char* name;
    int rate;
    bool missing_entries;
    bool fail_create;
    int init_result;
    const char* line;
  };
  const Row rows[] = {
      {"missing entries", 16000, true, false, 1, "music detector func load error"},
      {"create fails", 16000, false, true, 1, "music detector create error."},
      {"engine init fails", 32000, false, false, 0, "music detector initialize error, model path: /models/qorv/."},
      {"8 kHz", 8000, false, false, 1, "music detector unsupported sample rate: 8000"},
      {"44.1 kHz", 44100, false, false, 1, "music detector unsupported sample rate: 44100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LineRecorder log;
    {
      MusicRig rig(16000, "", row.missing_entries);
      FakeMusicProvider& fake = FakeMusicProvider::Get();
      fake.fail_create = row.fail_create;
      fake.init_result = row.init_result;
      fake.music = [](int) { return true; };
      EXPECT_EQ(rig.detector->Initialize(1, row.rate), -2);
      EXPECT_EQ(log.Count(row.line), 1u);
      // A second attempt destroys what the first made.
      EXPECT_EQ(rig.detector->Initialize(1, row.rate), -2);
      rig.detector->Enable(true);
      rig.detector->SetCaptureUsed(true);
      EXPECT_EQ(rig.Frames(5), std::vector<int>(5, -1));
      EXPECT_EQ(fake.frames, 0);
      EXPECT_EQ(rig.Events(), 0);
      EXPECT_EQ(fake.destroys, fake.creates > 0 ? fake.creates - 1 : 0);
    }
    EXPECT_EQ(FakeMusicProvider::Get().destroys, FakeMusicProvider::Get().creates);
    if (row.missing_entries) {
      EXPECT_EQ(log.Count("music detecotr library load error,lib path:"), 1u);
    }
  }
}

// An initialised detector re-initialises through Reset: the engines keep
// their folder and settings; a failing engine there is -2 and idle.
TEST(MusicDetectionImplTest, ReinitialiseResetsTheEngines) {
  LineRecorder log;
  MusicRig rig(16000, R"({"thres":0.8,"window":400})");
  FakeMusicProvider& fake = FakeMusicProvider::Get();
  ASSERT_EQ(rig.detector->Initialize(1, 16000), 0);
  // The section changes after the first Initialize: Reset keeps the old one.
  rig.config->UpdatePreloadConfig(R"({"musicDetectConfig":{"thres":0.9,"window":700}})");
  ASSERT_EQ(rig.detector->Initialize(1, 48000), 0);
  EXPECT_EQ(fake.creates, 1);
  ASSERT_EQ(fake.inits.size(), 2u);
  EXPECT_EQ(fake.inits[1].folder, "/models/qorv/");
  EXPECT_FLOAT_EQ(fake.inits[1].threshold, 0.8f);
  EXPECT_EQ(fake.inits[1].window, 400);
  EXPECT_EQ(log.Count("music detector reset. sample_rate: 48000, thres: 0.8, window size: 400."), 1u);
  rig.detector->Enable(true);
  rig.detector->SetCaptureUsed(true);
  EXPECT_EQ(rig.Frames(3), std::vector<int>(3, 0)) << "at the new rate";

  fake.init_result = 0;
  EXPECT_EQ(rig.detector->Initialize(1, 48000), -2);
  EXPECT_EQ(log.Count("music detector reset error, model path: /models/qorv/."), 1u);
  EXPECT_EQ(rig.Frames(3), std::vector<int>(3, -1));
  EXPECT_EQ(rig.detector->ProcessFrame(nullptr, 0), 0.0f);
}

}  // namespace
}  // namespace vela::media::apm
