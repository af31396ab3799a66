// Helpers of the MOS estimators' tests: an observer that keeps every
// result, 48 kHz test signals at a given level fed as 10 ms frames, and a
// fixture over the fake outside library with a MOS model.
#pragma once

#include <math.h>

#include <fstream>
#include <string>
#include <vector>

#include "media_engine/audio_processing/detectors/detectors_test_support.h"
#include "media_engine/audio_processing/mos/vela_mos.h"
#include "media_engine/audio_processing/neural/neural_test_support.h"

namespace vela::media::test {

struct ResultLog : VelaMosObserver {
  void OnMosResult(VelaMosResult result) override { results.push_back(result); }
  std::vector<VelaMosResult> results;
};

// `samples` of a 48 kHz sine whose RMS is `dbfs`.
inline std::vector<int16_t> Tone(double hz, double dbfs, size_t samples) {
  const double amplitude = 32767.0 * sqrt(2.0) * pow(10.0, dbfs / 20.0);
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i)
    out[i] = int16_t(lround(std::clamp(amplitude * sin(2 * M_PI * hz * double(i) / 48000.0), -32768.0, 32767.0)));
  return out;
}

// `frames` 10 ms frames of white noise at `dbfs`.
inline std::vector<int16_t> NoiseAt(double dbfs, size_t frames, unsigned seed = 7) {
  return apm::testing::Noise(double(frames) / 100.0, 48000, 32767.0 * pow(10.0, dbfs / 20.0), seed);
}

// Frames `first`.. of `signal` (48 kHz mono, repeated) into `mos`.
inline void Feed(VelaMos& mos, const std::vector<int16_t>& signal, size_t frames) {
  const size_t per_signal = signal.size() / VelaMos::kFrame;
  for (size_t f = 0; f < frames; ++f)
    mos.Process(signal.data() + (f % per_signal) * VelaMos::kFrame, 48000, 1, int(VelaMos::kFrame));
}

// One window (501 frames) of `signal`, repeated.
inline void FeedWindow(VelaMos& mos, const std::vector<int16_t>& signal) { Feed(mos, signal, VelaMos::kWindowFrame + 1); }

// The fake library held open, its detectors' models and a MOS model.
class MosFakeTest : public apm::test::FakeLibraryTest {
 protected:
  void WriteModel(const std::string& file, const std::string& text) {
    std::ofstream(dir_ + "/qorv/" + file) << text << "\n";
  }
  // The application's folders: the fake library and this case's models.
  std::shared_ptr<MvxConfig> Config(const std::string& extra = "") {
    return apm::test::FakeLibraryConfig(apm::test::kFakeFolder, dir_, extra);
  }
};

}  // namespace vela::media::test
