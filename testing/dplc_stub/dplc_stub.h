// Control block of the stub libVelaPAR.so: knobs a test sets and what the
// stub saw. A test reaches it by opening the same file (the loader hands out
// the one instance) and calling DplcStubControl() (dplc_stub_handle.h).
//
// The stub conceals with a mark: every sample Expand and ExpandFirst write
// (concealment and crossfade) and every merge sample is kDplcStubMark, a
// value an Opus tone never holds for a whole frame. Every frame handed to
// Update or Merge is recorded whole, in order.
//
// The counters are atomic: a call's decoding thread counts while the test
// reads them. The knobs are set before the library is used, and the frame
// records read once the thread that wrote them is gone.
#pragma once

#include <stdint.h>

#include <atomic>

#include "media_engine/audio_coding/dplc_library.h"

inline constexpr int16_t kDplcStubMark = 0x1357;
// Frames recorded; later ones are only counted.
inline constexpr int kDplcStubFrames = 4096;

struct DplcStubState {
  // Knobs (0 = off).
  int create_null;   // CreateDPLC answers null
  int fail_init;     // the handle's Init answers 1
  int fail_update;   // Update answers -1
  int fail_merge;    // Merge answers -1
  int sleep_us;      // each Update, Merge, Expand and ExpandFirst sleeps this long
  // What the stub saw.
  std::atomic<int> creates;
  std::atomic<int> destroys;
  std::atomic<int> inits;
  uint8_t options[3];              // of the last Init
  std::atomic<int> log_callbacks;  // SetLogCallback calls with a function
  std::atomic<int> expands;        // Expand calls
  std::atomic<int> expand_firsts;  // ExpandFirst calls
  std::atomic<int> merges;
  std::atomic<int> updates;
  // Every frame given to Update ('u') or Merge ('m'), in order.
  int frame_count;
  char frame_kind[kDplcStubFrames];
  int16_t frames[kDplcStubFrames][vela::media::kDplcFrameSamples];
};

typedef DplcStubState* (*DplcStubControlFn)();
inline constexpr char kDplcStubControl[] = "DplcStubControl";
