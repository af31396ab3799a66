// A stand-in for the outside packet-loss-concealment library, for tests
// (dplc_stub.h). Built twice: whole, and without SetLogLevel.
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "testing/dplc_stub/dplc_stub.h"

using vela::media::DplcHandle;
using vela::media::DplcLogCallback;
using vela::media::DplcOptions;
using vela::media::kDplcCrossfadeSamples;
using vela::media::kDplcFrameSamples;
using vela::media::kDplcMergeSamples;

namespace {

// Static storage starts zeroed, so all knobs are off and all counts are 0 until a test changes
// them. Every handle shares this one block, so counts add up across handles.
DplcStubState g_state;
DplcLogCallback g_log = nullptr;

void Pause() {
  if (g_state.sleep_us > 0) usleep(g_state.sleep_us);
}

// The index moves on even when nothing is stored: after 5000 frames frame_count is 5000 but only
// entries 0 to 4095 are filled, so a reader must cap it. `frame` must hold kDplcFrameSamples
// samples.
void Record(char kind, const int16_t* frame) {
  const int index = g_state.frame_count++;
  if (index >= kDplcStubFrames) return;
  g_state.frame_kind[index] = kind;
  memcpy(g_state.frames[index], frame, sizeof(g_state.frames[index]));
}

class StubHandle final : public DplcHandle {
 public:
  int Init(const DplcOptions* options) override {
    ++g_state.inits;
    // Copied before the result is chosen, so a failed Init still leaves its options and its count.
    memcpy(g_state.options, options, sizeof(g_state.options));
    if (g_log) g_log("dplc stub init");
    return g_state.fail_init ? 1 : 0;
  }
  int Reserved0() override { return 0; }
  int Reserved1() override { return 0; }
  int Update(const int16_t* frame) override {
    Pause();
    ++g_state.updates;
    Record('u', frame);
    return g_state.fail_update ? -1 : 0;
  }
  int Merge(const int16_t* frame, int16_t* merge_out) override {
    Pause();
    ++g_state.merges;
    Record('m', frame);
    // The frame is already counted and recorded here; merge_out stays untouched on failure.
    if (g_state.fail_merge) return -1;
    std::fill(merge_out, merge_out + kDplcMergeSamples, kDplcStubMark);
    return 0;
  }
  int Expand(int16_t* out) override {
    Pause();
    ++g_state.expands;
    std::fill(out, out + kDplcFrameSamples, kDplcStubMark);
    return 0;
  }
  int ExpandFirst(int16_t* out, int16_t* crossfade) override {
    Pause();
    ++g_state.expand_firsts;
    std::fill(out, out + kDplcFrameSamples, kDplcStubMark);
    std::fill(crossfade, crossfade + kDplcCrossfadeSamples, kDplcStubMark);
    return 0;
  }
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) DplcStubState* DplcStubControl() { return &g_state; }

__attribute__((visibility("default"))) DplcHandle* CreateDPLC() {
  // A refused creation is not counted, so creates matches the number of handles really made.
  if (g_state.create_null) return nullptr;
  ++g_state.creates;
  return new StubHandle();
}

__attribute__((visibility("default"))) void DestroyDPLC(DplcHandle* handle) {
  ++g_state.destroys;
  // Deletes through the concrete type, so the handle must come from CreateDPLC.
  delete static_cast<StubHandle*>(handle);
}

__attribute__((visibility("default"))) void SetLogCallback(DplcLogCallback callback) {
  // Null switches logging off and is not counted.
  if (callback) ++g_state.log_callbacks;
  g_log = callback;
}

#ifndef DPLC_STUB_WITHOUT_SET_LOG_LEVEL
__attribute__((visibility("default"))) void SetLogLevel(int) {}
#endif

}  // extern "C"
