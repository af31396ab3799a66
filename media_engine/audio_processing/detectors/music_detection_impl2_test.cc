// MusicDetectionImpl2 over the fake outside library's scripted music model:
// its decision windows and its report schedule, frame by frame, through a
// recording registry.
#include "media_engine/audio_processing/detectors/music_detection_impl2.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/audio_processing/apm/audio_buffer_ext.h"
#include "media_engine/audio_processing/detectors/detectors_test_support.h"
#include "media_engine/audio_processing/neural/neural_test_support.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

using vela::testing::LineRecorder;
using Events = std::vector<std::pair<int, int>>;  // (frame from 1, code)

// Probabilities per frame (from 1): 0 except runs of 1. A run of n ones
// after zeros gives smoothed values 0.5, 0.75, then n - 2 above 0.85.
std::vector<float> Probabilities(int frames, const std::vector<std::pair<int, int>>& runs_of_ones) {
  std::vector<float> p(static_cast<size_t>(frames), 0.0f);
  for (const auto& [first, last] : runs_of_ones)
    for (int k = first; k <= last && k <= frames; ++k) p[static_cast<size_t>(k - 1)] = 1.0f;
  return p;
}

// A model folder whose music model plays `probabilities` in turn, a
// configuration naming it and the fake library, a recording registry, and
// capture frames of a tone at `rate`.
class MusicRig2 {
 public:
  MusicRig2(int rate, const std::vector<float>& probabilities)
      : rate_(rate), capture_(rate, 1, rate, 1, rate, 1) {
    char pattern[] = "/tmp/vela-music2-XXXXXX";
    if (mkdtemp(pattern)) dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/qorv");
    std::ofstream model(dir_ + "/qorv/music_v1.0_48k.nn");
    model << "script 481";
    for (float v : probabilities) model << " " << v;
    model << "\n";
    model.close();
    detector_ =
        std::make_unique<MusicDetectionImpl2>(test::FakeLibraryConfig(test::kFakeFolder, dir_), events_.registry());
  }
  ~MusicRig2() {
    detector_.reset();
    std::filesystem::remove_all(dir_);
  }
  MusicDetectionImpl2& detector() { return *detector_; }

  // Frames `from` to `to` (from 1) as the module calls the detector, bands
  // split before; their events and the results.
  Events Run(int from, int to, std::vector<int>* results = nullptr) {
    Events events;
    for (int k = from; k <= to; ++k) {
      for (size_t i = 0; i < capture_.num_frames(); ++i, ++t_)
        capture_.channels()[0][i] = static_cast<float>(6000.0 * std::sin(2 * M_PI * 440.0 * t_ / rate_));
      if (capture_.num_bands() > 1) capture_.SplitIntoFrequencyBands();
      const int result = detector_->ProcessCaptureAudio(&capture_);
      if (results) results->push_back(result);
      for (int code : events_.TakeCodes()) events.emplace_back(k, code);
    }
    return events;
  }

 private:
  int rate_;
  std::string dir_;
  AudioBufferExt capture_;
  long t_ = 0;
  testing::RecordingRegistry events_;
  std::unique_ptr<MusicDetectionImpl2> detector_;
};

// Switching on takes 15 smoothed values above 0.85 among the last 150;
// switching off 180 at or below after the switch (the hold window starts
// full: 450 - 270). The first report comes on frame 300 with the state
// then, frame 301 reports nothing, and every change from 302 on is
// reported on its frame.
TEST(MusicDetectionImpl2Test, DecisionAndReportTable) {
  struct Row {
    const char* name;
    int rate;
    std::vector<std::pair<int, int>> ones;
    Events events;
  };
  const Row rows[] = {
      // 7 high values from the first run, the 15th from the second on 409;
      // 180 zeros later, on 589, off.
      {"two bursts switch on, 180 low values off", 48000, {{351, 359}, {400, 409}},
       {{300, 18029}, {409, 18030}, {589, 18029}}},
      {"at 16 kHz", 16000, {{351, 359}, {400, 409}}, {{300, 18029}, {409, 18030}, {589, 18029}}},
      {"at 32 kHz", 32000, {{351, 359}, {400, 409}}, {{300, 18029}, {409, 18030}, {589, 18029}}},
      {"14 high values stay off", 48000, {{351, 359}, {400, 408}}, {{300, 18029}}},
      // The first run's values have left the 150-frame window by 609.
      {"15 high values over more than 150 frames stay off", 48000, {{351, 359}, {600, 609}}, {{300, 18029}}},
      {"music before frame 300 is its first report", 48000, {{250, 266}}, {{300, 18030}, {446, 18029}}},
      {"music gone before frame 300 is not reported", 48000, {{100, 116}}, {{300, 18029}}},
      {"a change on 301 is reported on 302", 48000, {{285, 301}}, {{300, 18029}, {302, 18030}, {481, 18029}}},
      // 177 zeros, then ones: 0.5 and 0.75 are the 178th and 179th low
      // values, and the hold keeps 271.
      {"179 low values keep music", 48000, {{351, 367}, {545, 900}}, {{300, 18029}, {367, 18030}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LineRecorder log;
    MusicRig2 rig(row.rate, Probabilities(900, row.ones));
    ASSERT_EQ(rig.detector().Initialize(2, row.rate), 0);
    rig.detector().Enable(true);
    std::vector<int> results;
    EXPECT_EQ(rig.Run(1, 900, &results), row.events);
    // From frame 300 on (301 aside) the result is the state last reported.
    int music = -1;
    for (int k = 300; k <= 900; ++k) {
      for (const auto& [frame, code] : row.events)
        if (frame == k) music = code == 18030;
      if (k != 301) {
        ASSERT_EQ(results[static_cast<size_t>(k - 1)], music) << "frame " << k;
      }
    }
    EXPECT_EQ(log.Messages({"music detect firt report, result : "}).size(), 1u);
  }
}

// A reset (Enable after a disable, Initialize of an initialised detector)
// restarts the count: one more first report 300 frames on; the core's
// reset line once each time. Disabled, frames answer -1 and count nothing.
TEST(MusicDetectionImpl2Test, ResetRestartsTheFirstReport) {
  LineRecorder log;
  MusicRig2 rig(48000, {0.0f});
  ASSERT_EQ(rig.detector().Initialize(1, 48000), 0);
  std::vector<int> results;
  EXPECT_EQ(rig.Run(1, 50, &results), Events{});
  EXPECT_EQ(results, std::vector<int>(50, -1)) << "not enabled";
  rig.detector().Enable(true);
  EXPECT_EQ(log.Count("qorv music detect reset, samplerate: 48000."), 1u);
  EXPECT_EQ(rig.Run(1, 400), (Events{{300, 18029}}));
  rig.detector().Enable(false);
  rig.detector().Enable(true);
  EXPECT_EQ(log.Count("qorv music detect reset, samplerate: 48000."), 2u);
  EXPECT_EQ(rig.Run(1, 400), (Events{{300, 18029}}));
  ASSERT_EQ(rig.detector().Initialize(1, 48000), 0);
  EXPECT_EQ(log.Count("qorv music detect reset, samplerate: 48000."), 3u);
  EXPECT_EQ(rig.Run(1, 400), (Events{{300, 18029}}));
  EXPECT_EQ(log.Messages({"music detect firt report, result : 0"}).size(), 3u);
}

}  // namespace
}  // namespace vela::media::apm
