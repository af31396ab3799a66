// The front end: which frames it takes, levels, smoothing, the window's
// close, the filter bank and where a tone's energy lands.
#include "media_engine/audio_processing/mos/vela_mos.h"

#include <algorithm>

#include "gtest/gtest.h"
#include "media_engine/audio_processing/mos/mos_test_support.h"

namespace vela::media::test {
namespace {

std::unique_ptr<VelaMos> NoLibrary(VelaMosObserver* observer = nullptr) {
  return VelaMos::Create(std::make_shared<MvxConfig>(), observer);
}

TEST(VelaMosFrontEnd, TakesOnlyMonoTenMillisecondFramesAtItsRates) {
  struct Row {
    const char* name;
    int rate;
    size_t channels;
    int samples;
    uint64_t window_samples;
  };
  // window_samples counts at 48 kHz whatever the input rate, so an accepted frame of 160 or 320
  // samples also adds 480; a refused frame leaves 0.
  const Row rows[] = {
      {"stereo 48 kHz", 48000, 2, 480, 0}, {"44.1 kHz", 44100, 1, 441, 0}, {"8 kHz", 8000, 1, 80, 0},
      {"mono 48 kHz", 48000, 1, 480, 480}, {"mono 32 kHz", 32000, 1, 320, 480}, {"mono 16 kHz", 16000, 1, 160, 480},
  };
  const std::vector<int16_t> samples(960, 1000);
  for (const Row& row : rows) {
    auto mos = NoLibrary();
    mos->Process(samples.data(), row.rate, row.channels, row.samples);
    EXPECT_EQ(mos->window_samples(), row.window_samples) << row.name;
  }
}

TEST(VelaMosFrontEnd, LevelTable) {
  const std::vector<int16_t> silence(480, 0);
  const std::vector<int16_t> full(480, 32767);
  std::vector<int16_t> square(480);
  for (size_t i = 0; i < square.size(); ++i)
    square[i] = i % 2 ? -32768 : 32767;
  EXPECT_EQ(VelaMos::LevelDbfs(silence.data(), 480), -90.0f);
  EXPECT_EQ(VelaMos::LevelDbfs(full.data(), 480), 0.0f);
  EXPECT_EQ(VelaMos::LevelDbfs(square.data(), 480), 0.0f);
  EXPECT_NEAR(VelaMos::LevelDbfs(Tone(1000, -20, 480).data(), 480), -20.0, 0.01);
  EXPECT_NEAR(VelaMos::LevelDbfs(Tone(1000, -60, 480).data(), 480), -60.0, 0.05);
}

TEST(VelaMosFrontEnd, SilenceGivesMinus80AndAToneLeavesTheBufferAfterThreeFrames) {
  auto mos = NoLibrary();
  const std::vector<int16_t> silence(480, 0);
  Feed(*mos, silence, 1);
  EXPECT_EQ(mos->level(0), -90.0f);
  for (float value : mos->features(0))
    EXPECT_EQ(value, -80.0f);
  // 187.5 Hz is exactly bin 4 of a 1024-point spectrum at 48 kHz (46.875 Hz per bin). The tone
  // fills frames 1 to 4.
  Feed(*mos, Tone(187.5, -10, 480 * 4), 4);
  // Frames 5 and 6 still hold part of the tone in the 1024-sample buffer.
  Feed(*mos, silence, 3);
  auto loudest = [&](size_t row) { return *std::max_element(mos->features(row).begin(), mos->features(row).end()); };
  EXPECT_GT(loudest(4), -30.0f);
  EXPECT_GT(loudest(5), -80.0f);
  EXPECT_GT(loudest(6), -80.0f);
  // After two silent frames 1024 - 2 * 480 = 64 tone samples remain; the third makes 1440 silent
  // samples, more than the buffer holds, so every band is back at the floor.
  EXPECT_EQ(loudest(7), -80.0f);
}

TEST(VelaMosFrontEnd, LevelsAreSmoothedFromFrameFiveOn) {
  auto mos = NoLibrary();
  const double levels[] = {-60, -50, -40, -30, -20, -10, -25, -35};
  std::vector<float> raw;
  for (double dbfs : levels) {
    const auto frame = Tone(1000, dbfs, 480);
    raw.push_back(VelaMos::LevelDbfs(frame.data(), 480));
    Feed(*mos, frame, 1);
  }
  for (size_t f = 0; f < 5; ++f)
    EXPECT_FLOAT_EQ(mos->level(f), raw[f]) << f;
  // The mean covers the frame and the four before it; with the nominal levels (-50 - 40 - 30 - 20
  // - 10) / 5 = -30.
  EXPECT_FLOAT_EQ(mos->level(5), (raw[1] + raw[2] + raw[3] + raw[4] + raw[5]) / 5);
  // The earlier entries are the smoothed ones.
  EXPECT_FLOAT_EQ(mos->level(6), (raw[2] + raw[3] + raw[4] + mos->level(5) + raw[6]) / 5);
  // Smoothing feeds on its own output: nominally frame 6 gives (-40 - 30 - 20 - 30 - 25) / 5 =
  // -29, and frame 7 then uses that -29 instead of the raw -25.
  EXPECT_FLOAT_EQ(mos->level(7), (raw[3] + raw[4] + mos->level(5) + mos->level(6) + raw[7]) / 5);
}

TEST(VelaMosFrontEnd, TheFiveHundredFirstFrameClosesTheWindow) {
  ResultLog log;
  auto mos = NoLibrary(&log);
  const std::vector<int16_t> silence(480, 0);
  Feed(*mos, silence, 500);
  EXPECT_TRUE(log.results.empty());
  EXPECT_EQ(mos->window_samples(), 500u * 480);
  Feed(*mos, silence, 1);
  ASSERT_EQ(log.results.size(), 1u);
  EXPECT_EQ(mos->window_samples(), 0u);
  // No frame is shared between windows: the next result takes a full 501 frames again.
  Feed(*mos, silence, 501);
  EXPECT_EQ(log.results.size(), 2u);

  // Without an observer the window is still judged and reset.
  auto unobserved = NoLibrary();
  Feed(*unobserved, NoiseAt(-5, 501), 501);
  EXPECT_EQ(unobserved->window_samples(), 0u);
  EXPECT_EQ(unobserved->last_result().bad_windows, 1);
}

TEST(VelaMosFrontEnd, SixteenKilohertzFramesMakeOneAnalysisFrameEach) {
  ResultLog log;
  auto mos = VelaMos::Create(std::make_shared<MvxConfig>(), &log);
  // 1000 Hz makes ten whole periods in 160 samples at 16 kHz, so the repeated frame joins without
  // a jump.
  std::vector<int16_t> tone(160);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = int16_t(lround(3000 * sin(2 * M_PI * 1000 * double(i) / 16000)));
  for (int f = 0; f < 501; ++f)
    mos->Process(tone.data(), 16000, 1, 160);
  // Counted in input samples, 501 * 160 would fill only 167 frames of 480 and close no window.
  EXPECT_EQ(log.results.size(), 1u);
}

TEST(VelaMosFrontEnd, OnlyBinsUpToTenCarryWeightBelow500Hz) {
  // Highest bin with a nonzero weight in any band; 0 also when no bin has one.
  auto last_weighted = [](const VelaMos::FilterBank& bank) {
    size_t last = 0;
    for (const auto& band : bank)
      for (size_t k = 0; k < band.size(); ++k)
        if (band[k] != 0.0f)
          last = std::max(last, k);
    return last;
  };
  const auto bank = VelaMos::BuildMelFilterBank(0, 500, false);
  // Bin 10 is 468.75 Hz, while bin 11, at 515.6 Hz, lies past the 500 Hz edge.
  EXPECT_EQ(last_weighted(bank), 10u);
  // Band 13 spans 260-300 Hz: bin 6 (281.25 Hz) at 15/16 of its peak,
  // the peak 2 / 40 Hz by area normalisation.
  EXPECT_NEAR(bank[13][6], 0.05f * 15 / 16, 1e-4f);
  // The neighbouring bins, at 234.4 and 328.1 Hz, fall outside 260-300 Hz.
  EXPECT_EQ(bank[13][5], 0.0f);
  EXPECT_EQ(bank[13][7], 0.0f);
  // fmax 0 means the Nyquist frequency.
  EXPECT_GT(last_weighted(VelaMos::BuildMelFilterBank(0, 0, false)), 400u);
  EXPECT_GT(last_weighted(VelaMos::BuildMelFilterBank(0, 0, true)), 400u);

  // A 5 kHz tone reaches no band.
  auto mos = NoLibrary();
  // Three frames are 1440 samples, so by frame 2 the 1024-sample buffer holds nothing but tone and
  // no onset spreads energy into the low bins.
  Feed(*mos, Tone(5000, -3, 480 * 3), 3);
  for (float value : mos->features(2))
    EXPECT_EQ(value, -80.0f);
}

TEST(VelaMosFrontEnd, AToneLandsInTheBandOfItsFrequency) {
  // Band j peaks at 20 (j + 1) Hz; the tones sit on bins 2, 4, 6 and 8.
  const struct {
    double hz;
    // The band whose peak is nearest: 93.75 Hz lies between the peaks of band 3 (80 Hz) and band 4
    // (100 Hz), at 0.3125 and 0.6875 of their height.
    size_t band;
  } rows[] = {{93.75, 4}, {187.5, 8}, {281.25, 13}, {375.0, 18}};
  for (const auto& row : rows) {
    auto mos = NoLibrary();
    Feed(*mos, Tone(row.hz, -20, 480 * 3), 3);
    const auto& features = mos->features(2);
    EXPECT_EQ(size_t(std::max_element(features.begin(), features.end()) - features.begin()), row.band) << row.hz;
    EXPECT_GT(features[row.band], -60.0f) << row.hz;
  }
}

}  // namespace
}  // namespace vela::media::test
