// NnMaskStream: one channel of the speech toolkit's NN-mask engine fed in
// the capture path's 10 ms blocks. The engine works on 20 ms frames: Push
// stores a block, every second Push completes a frame and runs the engine,
// and each Pull answers with the matching half of the latest engine output.
// The output lags the input by one block on top of the engine's own delay
// (frame length - hop): 30 ms at 48 kHz. After an engine failure (an
// exception, or no output row for a frame) the stream passes its input
// through one block late and never calls the engine again.
//
// With dumps on, each stream writes a stereo WAV file at the engine's rate
// into the dump folder, "result-nnmask-<local time>-<channel>.wav" (the
// channels of one suppressor are made within the same second): left the
// block just pushed, right the block returned, 1920 bytes a block. A file
// that cannot be made or written stops the dump alone.
//
// Results: Init true when the engine loaded its model and was configured.
// Push and Pull 0, or -1 (block untouched) before a successful Init, for a
// block that is not half the engine's hop, or when the engine throws.
//
// Threads: one thread at a time (the suppressor calls it under the
// module's lock, from the capture thread).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/rtc_base/checked_wav_writer.h"

namespace vela::speech {
class NnMaskEngine;
}

namespace vela::media::apm {

// Makes an engine as CreateNnMaskEngine does (1 and the engine through the
// address, or -1); tests put a failing engine in its place.
using NnMaskEngineMaker = std::function<int32_t(vela::speech::NnMaskEngine**)>;
NnMaskEngineMaker DefaultNnMaskEngineMaker();

class NnMaskStream {
 public:
  // The rate the suppressor resamples every channel to.
  static constexpr int kEngineRateHz = 48000;

  // `dump_folder` is not null (possibly empty); `channel` names the dump.
  NnMaskStream(bool dump_enabled, const char* dump_folder, size_t channel = 0,
               NnMaskEngineMaker maker = DefaultNnMaskEngineMaker());
  ~NnMaskStream();
  NnMaskStream(const NnMaskStream&) = delete;
  NnMaskStream& operator=(const NnMaskStream&) = delete;

  // Receives the text of every engine failure.
  void set_error_callback(std::function<void(const std::string&)> callback) { error_callback_ = std::move(callback); }

  // `model_folder` null or empty reads ".". Only 8, 16 and 48 kHz are
  // taken; a model whose rate gives a hop above the frames' 960 samples is
  // refused. A second call after success returns true at once.
  bool Init(const char* model_folder, int sample_rate_hz);
  int Push(const int16_t* samples, int bytes);
  int Pull(int16_t* buffer, int bytes);

  int hop() const { return hop_; }
  bool failed() const { return failed_; }

 private:
  void ReportError(const std::string& text);
  void OpenDump(size_t channel);
  // Appends `samples` pairs of input and output when the dump is open.
  void Dump(const int16_t* input, const int16_t* output, size_t samples);
  bool BlockFits(int bytes) const { return initialised_ && bytes == hop_ / 2 * 2; }

  std::function<void(const std::string&)> error_callback_;
  NnMaskEngineMaker maker_;
  vela::speech::NnMaskEngine* engine_ = nullptr;
  bool dump_enabled_;
  std::string dump_folder_;
  int32_t hop_ = 960;
  int32_t frame_length_ = 1920;
  int32_t sample_rate_ = kEngineRateHz;
  int32_t window_type_ = 9;
  int32_t fft_size_ = 1920;
  bool second_half_ = false;
  std::vector<int16_t> input_frame_;
  std::vector<int16_t> output_frame_;
  // Interleaved input and output of one block, while the dump is open.
  std::vector<int16_t> dump_buffer_;
  vela::base::CheckedWavWriter dump_;
  bool initialised_ = false;
  bool failed_ = false;
};

}  // namespace vela::media::apm
