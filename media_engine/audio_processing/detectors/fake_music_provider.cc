/*
 * Gives the process the two music-detector entry points, with engines that hold no state of their
 * own: the answers they give and the record of what they were given both live in the one
 * FakeMusicProvider. Restarting it therefore also changes how engines already made behave, and
 * sets the counts of creations and deletions back to zero.
 */
#include "media_engine/audio_processing/detectors/fake_music_provider.h"

namespace vela::media::apm::testing {
namespace {

class FakeEngine : public MusicDetectorEngine {
 public:
  int Init(const char* folder, int rate, const MusicEngineParams* params) override {
    FakeMusicProvider& p = FakeMusicProvider::Get();
    p.inits.push_back({folder ? folder : "", rate, params ? params->threshold : -1.0f, params ? params->window : -1});
    return p.init_result;
  }
  int Process(const int16_t* samples, int count) override {
    FakeMusicProvider& p = FakeMusicProvider::Get();
    p.last_count = count;
    p.last_crossings = 0;
    // Zero counts as non-negative, so 5, 0, -3 holds one sign change and silence holds none.
    for (int i = 1; i < count; ++i) p.last_crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return p.music(p.frames++) ? 1 : 0;
  }
};

}  // namespace

FakeMusicProvider& FakeMusicProvider::Get() {
  static FakeMusicProvider provider;
  return provider;
}

}  // namespace vela::media::apm::testing

using vela::media::apm::MusicDetectorEngine;
using vela::media::apm::testing::FakeMusicProvider;

extern "C" __attribute__((visibility("default"))) int CreateMusicDetector(MusicDetectorEngine** engine) {
  FakeMusicProvider& p = FakeMusicProvider::Get();
  if (p.fail_create) return -1;
  ++p.creates;
  *engine = new vela::media::apm::testing::FakeEngine();
  return 0;
}

extern "C" __attribute__((visibility("default"))) void DestoryMusicDetector(MusicDetectorEngine* engine) {
  ++FakeMusicProvider::Get().destroys;
  delete engine;
}
