#include "sdk/base/audio_engine/audio_capture_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include "common_audio/wav_file.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/audio_engine/playout_gain_mixer.h"
#include "sdk/base/factory/audio_level_sink.h"
#include "sdk/base/runtime/logging_test_util.h"

namespace zuv::base {
namespace {

using Config = webrtc::AudioProcessing::Config;

struct LevelCase {
  const char* name;
  std::vector<int16_t> samples;
  size_t channels;
  uint16_t level;
};

TEST(AudioLevelSinkTest, PeakOfTheBlockAsPercentOfFullScale) {
  const LevelCase cases[] = {
      {"half scale", {100, -16384, 2000, 0}, 2, 50},
      {"minimum counts as full scale", {-32768, 0}, 1, 100},
      {"full scale", {32767}, 1, 100},
      {"just below full scale", {32766}, 1, 99},
      {"silence", {0, 0, 0, 0}, 4, 0},
      {"eight channels", std::vector<int16_t>(8 * 960, 3277), 8, 10},
  };
  for (const LevelCase& c : cases) {
    AudioLevelSink sink;
    sink.OnData(c.samples.data(), 16, 48000, c.channels, c.samples.size() / c.channels);
    EXPECT_EQ(sink.TakeLevel(), c.level) << c.name;
    EXPECT_EQ(sink.TakeLevel(), 0) << c.name << ": a second read";
  }
}

TEST(AudioLevelSinkTest, RefusedBlocksLeaveTheLevelAndZeroFramesReadSilence) {
  AudioLevelSink sink;
  const std::vector<int16_t> loud(8 * 961, 32767);
  struct Refused {
    const char* name;
    const void* data;
    size_t channels;
    size_t frames;
  };
  const Refused refused[] = {
      {"no data", nullptr, 1, 10},
      {"no channels", loud.data(), 0, 10},
      {"nine channels", loud.data(), 9, 10},
      {"above 7680 samples", loud.data(), 8, 961},
      {"a frame count that would wrap", loud.data(), 2, std::numeric_limits<size_t>::max() / 2 + 1},
  };
  const std::vector<int16_t> half = {16384};
  for (const Refused& r : refused) {
    sink.OnData(half.data(), 16, 48000, 1, 1);
    sink.OnData(r.data, 16, 48000, r.channels, r.frames);
    EXPECT_EQ(sink.TakeLevel(), 50) << r.name;
  }
  sink.OnData(half.data(), 16, 48000, 1, 1);
  sink.OnData(half.data(), 16, 48000, 1, 0);
  EXPECT_EQ(sink.TakeLevel(), 0);
}

// A 10 ms stereo block of a sine whose peak is |peak|, both channels alike.
std::vector<int16_t> SineBlock(int16_t peak, int rate = 48000, size_t channels = 2) {
  const size_t frames = static_cast<size_t>(rate / 100);
  std::vector<int16_t> block(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    // 400 Hz: a whole number of periods in 10 ms, the peak sample included.
    const double v = peak * std::sin(2 * M_PI * 400.0 * static_cast<double>(i) / rate);
    for (size_t c = 0; c < channels; ++c) block[i * channels + c] = static_cast<int16_t>(std::lround(v));
  }
  return block;
}

class CaptureStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = std::make_shared<CapturePostProcessingStage>();
    apm_ = AudioProcessingControl::BuildModule(stage_);
    ASSERT_TRUE(apm_);
  }
  // Runs one block through the module (ours unless given); its output.
  std::vector<int16_t> Process(const std::vector<int16_t>& block, webrtc::AudioProcessing* apm = nullptr) {
    const webrtc::StreamConfig config(48000, 2);
    std::vector<int16_t> out(block.size());
    EXPECT_EQ((apm ? apm : apm_.get())->ProcessStream(block.data(), config, config, out.data()), 0);
    return out;
  }
  // The release's module with the stage as its post-processor: the control
  // keeps its own capture dump for a module not ours.
  rtc::scoped_refptr<webrtc::AudioProcessing> ReleaseModule() {
    return webrtc::AudioProcessingBuilder().SetCapturePostProcessing(stage_->MakeProcessor()).Create();
  }

  std::shared_ptr<CapturePostProcessingStage> stage_;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
};

TEST_F(CaptureStageTest, LevelSinksReadTheProcessedBlockAndTheOutputIsUntouched) {
  const std::vector<int16_t> block = SineBlock(16384);
  const std::vector<int16_t> without = Process(block);
  AudioLevelSink first;
  AudioLevelSink second;
  stage_->AddLevelSink(&first);
  stage_->AddLevelSink(&second);
  stage_->AddLevelSink(&second);  // once only
  EXPECT_EQ(stage_->consumer_count(), 2u);
  const std::vector<int16_t> with = Process(block);
  EXPECT_EQ(with, without) << "the stage must not change what is sent";
  EXPECT_EQ(first.TakeLevel(), 50);
  EXPECT_EQ(second.TakeLevel(), 50);
  EXPECT_EQ(stage_->sample_rate_hz(), 48000);

  stage_->RemoveLevelSink(&first);
  Process(SineBlock(32767));
  EXPECT_EQ(first.TakeLevel(), 0) << "a removed sink gets no block";
  EXPECT_EQ(second.TakeLevel(), 100);
}

// The block processor runs before the consumers: what it changes is what
// the module puts out and what the sinks read; a block it leaves alone goes
// out bit for bit; cleared, it is not called again.
TEST_F(CaptureStageTest, TheBlockProcessorsChangeIsWrittenBack) {
  class Halver : public CaptureBlockProcessor {
   public:
    bool ProcessCaptureBlock(int16_t* samples, size_t frames, size_t channels, int rate) override {
      ++calls;
      format = {frames, channels, static_cast<size_t>(rate)};
      if (!change) return false;
      for (size_t i = 0; i < frames * channels; ++i) samples[i] = static_cast<int16_t>(samples[i] / 2);
      return true;
    }
    bool change = true;
    int calls = 0;
    std::vector<size_t> format;
  } halver;
  AudioLevelSink sink;
  stage_->AddLevelSink(&sink);
  stage_->SetBlockProcessor(&halver);
  const std::vector<int16_t> block = SineBlock(16384);
  std::vector<int16_t> halved(block.size());
  for (size_t i = 0; i < block.size(); ++i) halved[i] = static_cast<int16_t>(block[i] / 2);
  EXPECT_EQ(Process(block), halved);
  EXPECT_EQ(sink.TakeLevel(), 25);
  EXPECT_EQ(halver.format, (std::vector<size_t>{480, 2, 48000}));
  halver.change = false;
  EXPECT_EQ(Process(block), block);
  EXPECT_EQ(sink.TakeLevel(), 50);
  stage_->SetBlockProcessor(nullptr);
  halver.change = true;
  EXPECT_EQ(Process(block), block);
  EXPECT_EQ(halver.calls, 2);
  stage_->RemoveLevelSink(&sink);
}

TEST_F(CaptureStageTest, RecordingVolumeIsAPreGainTheSinksAndTheOutputSee) {
  AudioProcessingControl control(apm_, nullptr, stage_);
  AudioLevelSink sink;
  stage_->AddLevelSink(&sink);
  ASSERT_EQ(control.SetRecordingSignalVolume(50), kVolumeOk);
  Process(SineBlock(16384));  // the module ramps a new gain in over one block
  const std::vector<int16_t> out = Process(SineBlock(16384));
  EXPECT_EQ(sink.TakeLevel(), 25);
  int peak = 0;
  for (int16_t s : out) peak = std::max(peak, std::abs(int{s}));
  EXPECT_NEAR(peak, 8192, 2);
  // A configuration written afterwards keeps the gain.
  ASSERT_TRUE(control.ModifyAudioConfig([](Config& c) { c.high_pass_filter.enabled = false; }));
  Config config;
  ASSERT_TRUE(control.GetAudioConfig(&config));
  EXPECT_FLOAT_EQ(config.capture_level_adjustment.pre_gain_factor, 0.5f);
  Process(SineBlock(16384));
  EXPECT_EQ(sink.TakeLevel(), 25);
  stage_->RemoveLevelSink(&sink);
}

// Code 0 reaches our module's own dumps: its files open at its next
// initialisation (here the first 48 kHz block), "_mic.wav" holding channel
// 0 as it came in on the left and as the module put it out on the right;
// switched off, the frame order is written and nothing more is dumped. The
// control's own capture dump is not made.
TEST_F(CaptureStageTest, LightingReachesOurModulesDumps) {
  test::TempDir dir;
  AudioProcessingControl control(apm_, nullptr, stage_);
  auto* ours = control.our_modules().at(0);
  vela::media::testing::LogCapture log;
  AudioProcessingControlConfig on;
  on.lighting = true;
  on.path = dir.path();
  control.UpdateAudioProcessingControlConfig(kControlLighting, on);
  EXPECT_TRUE(ours->IsAudioDumpEnabled());
  EXPECT_EQ(ours->GetAudioDumpPath(), dir.path());
  EXPECT_EQ(control.lighting_path(), dir.path());
  EXPECT_EQ(stage_->consumer_count(), 0u);
  EXPECT_TRUE(log.Contains("lighting: 1, path: " + dir.path() + "."));
  ASSERT_EQ(control.SetRecordingSignalVolume(50), kVolumeOk);  // a change the right channel shows
  const std::vector<int16_t> block = SineBlock(12000);
  std::vector<int16_t> in_left, out_left;
  for (int i = 0; i < 20; ++i) {
    const std::vector<int16_t> out = Process(block);
    for (size_t k = 0; k < out.size(); k += 2) {
      in_left.push_back(block[k]);
      out_left.push_back(out[k]);
    }
  }
  EXPECT_NEAR(*std::max_element(out_left.end() - 480, out_left.end()), 6000, 2);
  control.UpdateAudioProcessingControlConfig(kControlLighting, AudioProcessingControlConfig{});
  EXPECT_FALSE(ours->IsAudioDumpEnabled());
  EXPECT_EQ(control.lighting_path(), "");
  Process(block);  // after the stop: not written

  EXPECT_FALSE(std::filesystem::exists(dir.Sub(AudioProcessingControl::kLightingFileName)));
  std::vector<std::string> mic, order;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().string();
    if (name.ends_with("_" + std::to_string(ours->instance_number()) + "_mic.wav")) mic.push_back(name);
    if (name.ends_with(".dat")) order.push_back(name);
  }
  ASSERT_EQ(mic.size(), 1u);
  webrtc::WavReader reader(mic[0]);
  EXPECT_EQ(reader.sample_rate(), 48000);
  ASSERT_EQ(reader.num_channels(), 2u);
  ASSERT_EQ(reader.num_samples(), 2 * in_left.size());
  std::vector<int16_t> written(reader.num_samples());
  ASSERT_EQ(reader.ReadSamples(written.size(), written.data()), written.size());
  std::vector<int16_t> left, right;
  for (size_t k = 0; k < written.size(); k += 2) {
    left.push_back(written[k]);
    right.push_back(written[k + 1]);
  }
  EXPECT_EQ(left, in_left);
  EXPECT_EQ(right, out_left);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(order[0]), 20u) << "one byte per dumped capture frame";
}

// A module not ours gets the control's dump of the processed capture.
TEST_F(CaptureStageTest, LightingOfAModuleNotOursWritesTheProcessedCapture) {
  test::TempDir dir;
  auto release = ReleaseModule();
  AudioProcessingControl control(release, nullptr, stage_);
  ASSERT_TRUE(control.our_modules().empty());
  AudioProcessingControlConfig on;
  on.lighting = true;
  on.path = dir.path();
  control.UpdateAudioProcessingControlConfig(kControlLighting, on);
  EXPECT_EQ(control.lighting_path(), dir.path());
  const std::vector<int16_t> block = SineBlock(12000);
  std::vector<int16_t> sent;
  for (int i = 0; i < 5; ++i) {
    const std::vector<int16_t> out = Process(block, release.get());
    sent.insert(sent.end(), out.begin(), out.end());
  }
  control.UpdateAudioProcessingControlConfig(kControlLighting, AudioProcessingControlConfig{});
  EXPECT_EQ(control.lighting_path(), "");
  EXPECT_EQ(stage_->consumer_count(), 0u);
  Process(block, release.get());  // after the stop: not written

  webrtc::WavReader reader(dir.Sub(AudioProcessingControl::kLightingFileName));
  EXPECT_EQ(reader.sample_rate(), 48000);
  ASSERT_EQ(reader.num_channels(), 2u);
  ASSERT_EQ(reader.num_samples(), sent.size());
  std::vector<int16_t> written(sent.size());
  ASSERT_EQ(reader.ReadSamples(written.size(), written.data()), written.size());
  EXPECT_EQ(written, sent);
}

// What is not a folder is refused with one line, for our module and for
// one not ours: nothing is armed, the folder is not made.
TEST_F(CaptureStageTest, LightingRefusesWhatIsNotAFolder) {
  test::TempDir dir;
  for (bool ours : {true, false}) {
    auto module = ours ? apm_ : ReleaseModule();
    AudioProcessingControl control(module, nullptr, stage_);
    for (const std::string& path : {std::string(), dir.Sub("missing"), std::string("/dev/null")}) {
      SCOPED_TRACE(std::string(ours ? "ours, " : "not ours, ") + path);
      vela::media::testing::LogCapture log(rtc::LS_ERROR);
      AudioProcessingControlConfig on;
      on.lighting = true;
      on.path = path;
      control.UpdateAudioProcessingControlConfig(kControlLighting, on);
      EXPECT_EQ(control.lighting_path(), "");
      EXPECT_EQ(stage_->consumer_count(), 0u);
      EXPECT_EQ(log.Count("Lighting: not a folder: " + path), 1u);
      for (auto* m : control.our_modules()) EXPECT_FALSE(m->IsAudioDumpEnabled());
      Process(SineBlock(12000), module.get());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("missing")));
}

// A dump file that cannot be made (its name taken by a folder) stops the
// control's dump with one error line; the capture goes on untouched.
TEST_F(CaptureStageTest, LightingIntoAFileThatCannotBeMadeStopsWithOneLine) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.Sub(AudioProcessingControl::kLightingFileName));
  auto release = ReleaseModule();
  AudioProcessingControl control(release, nullptr, stage_);
  AudioProcessingControlConfig on;
  on.lighting = true;
  on.path = dir.path();
  vela::media::testing::LogCapture log(rtc::LS_ERROR);
  control.UpdateAudioProcessingControlConfig(kControlLighting, on);
  const std::vector<int16_t> block = SineBlock(12000);
  const std::vector<int16_t> first = Process(block, release.get());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Process(block, release.get()), first);
  EXPECT_EQ(log.Count("Lighting: cannot make"), 1u);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// The child's part of the case below: its exit code says what went wrong.
[[noreturn]] void DumpUnderASizeLimit() {
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  constexpr rlim_t kLimit = 20000;
  const rlimit limit{kLimit, kLimit};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
  char pattern[] = "/tmp/vela_dump_limit_XXXXXX";
  if (!mkdtemp(pattern)) std::_Exit(4);
  auto stage = std::make_shared<CapturePostProcessingStage>();
  auto apm = webrtc::AudioProcessingBuilder().SetCapturePostProcessing(stage->MakeProcessor()).Create();
  int code = 0;
  {
    AudioProcessingControl control(apm, nullptr, stage);
    AudioProcessingControlConfig on;
    on.lighting = true;
    on.path = pattern;
    vela::media::testing::LogCapture log(rtc::LS_ERROR);
    control.UpdateAudioProcessingControlConfig(kControlLighting, on);
    const std::vector<int16_t> block = SineBlock(12000);
    const webrtc::StreamConfig config(48000, 2);
    // 50 blocks of 1,920 bytes: past the limit after 10.
    for (int i = 0; i < 50; ++i) {
      std::vector<int16_t> out(block.size());
      if (apm->ProcessStream(block.data(), config, config, out.data()) != 0 || out != block)
        code = 5;
    }
    if (log.Count("Lighting: writing") != 1 || log.Lines().size() != 1) code = 6;
    control.UpdateAudioProcessingControlConfig(kControlLighting, AudioProcessingControlConfig{});
  }
  const std::string file = std::string(pattern) + "/" + AudioProcessingControl::kLightingFileName;
  const auto size = std::filesystem::file_size(file);
  if (size > kLimit || size < kLimit - 1920) code = 7;
  {
    webrtc::WavReader reader(file);
    const uintmax_t written = 44 + 2 * reader.num_samples();
    if (reader.num_channels() != 2 || written > size || written + 2 * 1920 < size) code = 8;
  }
  std::filesystem::remove_all(pattern);
  std::_Exit(code);
}

// A file-size limit reached mid-dump (in a child process: the limit is the
// process's): the dump stops with one error line at the limit, every block
// still comes out as it went in, the process lives on, and what was written
// before is a readable file.
TEST(CaptureStageDeathTest, ASizeLimitMidDumpStopsItAndTheCaptureGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DumpUnderASizeLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zuv::base
