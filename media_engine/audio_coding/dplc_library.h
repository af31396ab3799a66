// The outside packet-loss-concealment library libVelaPAR.so as its user sees
// it: the four entry points (all must resolve, SetLogLevel is never called)
// and the handle's virtual slots in the library's order. Nothing links
// against the library: AudioDeepExpand opens it through its own
// DynamicLoadLib from the application's "dplcPath" folder.
//
// The handle works on mono 16-bit audio at 48 kHz in 10-ms frames (480
// samples); it reads and writes exactly the sizes below, never more.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vela::media {

inline constexpr size_t kDplcFrameSamples = 480;      // 10 ms at 48 kHz
inline constexpr size_t kDplcCrossfadeSamples = 120;  // ExpandFirst's history crossfade
inline constexpr size_t kDplcMergeSamples = 240;      // at least this many from Merge

// Three bytes, in this order.
struct DplcOptions {
  uint8_t high_frequency_off;  // 1 when "enHfOpt" is off
  uint8_t level_limit;         // "enableLevelLimit"
  uint8_t correlation;         // "enCorrOpt"
};

// Made by CreateDPLC, released by DestroyDPLC (never deleted by its user).
class DplcHandle {
 public:
  // 0 on success.
  virtual int Init(const DplcOptions* options) = 0;
  // Two slots of the library's that are never called.
  virtual int Reserved0() = 0;
  virtual int Reserved1() = 0;
  // Takes 10 ms of decoded audio; negative on failure.
  virtual int Update(const int16_t* frame) = 0;
  // The first 10 ms of decoded audio after a loss; writes at least
  // kDplcMergeSamples merge samples. Negative on failure.
  virtual int Merge(const int16_t* frame, int16_t* merge_out) = 0;
  // Writes 10 ms of concealment.
  virtual int Expand(int16_t* out) = 0;
  // The first concealment after real audio: 10 ms, and kDplcCrossfadeSamples
  // meant for the last samples of the history.
  virtual int ExpandFirst(int16_t* out, int16_t* crossfade) = 0;

 protected:
  ~DplcHandle() = default;
};

using DplcLogCallback = void (*)(const char* text);
using CreateDplcFn = DplcHandle* (*)();
using DestroyDplcFn = void (*)(DplcHandle* handle);
using SetDplcLogCallbackFn = void (*)(DplcLogCallback callback);
using SetDplcLogLevelFn = void (*)(int level);

}  // namespace vela::media
