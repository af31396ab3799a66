// CheckedWavWriter: a 16-bit PCM WAV file that reports its failures instead
// of ending the process (the engine's own writer aborts when the file cannot
// be made or a write fails: a full disk or a size limit would take the call
// down with a dump). Open fails when the file cannot be made; the first
// failed write fails it for good, after which it writes nothing more; Close
// writes the sizes into the header (after a failure, those of the samples
// written whole).
//
// Threads: one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace vela::base {

class CheckedWavWriter {
 public:
  CheckedWavWriter() = default;
  ~CheckedWavWriter();
  CheckedWavWriter(const CheckedWavWriter&) = delete;
  CheckedWavWriter& operator=(const CheckedWavWriter&) = delete;

  // Makes (or empties) the file with a header for |sample_rate| and
  // |channels| (1..8); false, and no file open, when that fails.
  bool Open(const std::string& path, int sample_rate, size_t channels);
  // Appends interleaved samples; false once any write has failed.
  bool Write(const int16_t* samples, size_t count);
  // Fills in the header and closes; nothing when not open.
  void Close();

  bool is_open() const { return file_ != nullptr; }
  bool failed() const { return failed_; }
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  bool WriteHeader();

  FILE* file_ = nullptr;
  int sample_rate_ = 0;
  size_t channels_ = 0;
  uint64_t data_bytes_ = 0;
  bool failed_ = false;
};

}  // namespace vela::base
