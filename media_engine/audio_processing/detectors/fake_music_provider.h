// The fake music-detector provider of media_apm_detectors_test: the
// program exports CreateMusicDetector and DestoryMusicDetector (linked
// with -rdynamic), whose engines follow one script and record what they
// are given. Test thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media_engine/audio_processing/detectors/music_detection_impl.h"

namespace vela::media::apm::testing {

struct FakeMusicProvider {
  struct InitCall {
    std::string folder;
    int rate;
    float threshold;
    int32_t window;
  };
  // Knobs.
  bool fail_create = false;
  int init_result = 1;  // what every engine Init returns (0 is a failure)
  // Whether the engine's n-th processed frame (from 0, over all engines)
  // carries music.
  std::function<bool(int)> music = [](int) { return false; };

  // Records.
  int creates = 0;
  int destroys = 0;
  std::vector<InitCall> inits;
  int frames = 0;
  int last_count = 0;
  // Sign changes within the last frame (a 1 kHz tone at 48 kHz: 20).
  int last_crossings = 0;

  static FakeMusicProvider& Get();
  // Back to the knobs' defaults with nothing recorded.
  static void Restart() { Get() = FakeMusicProvider(); }
};

}  // namespace vela::media::apm::testing
