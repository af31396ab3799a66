// AudioDumpFile: one audio path's blocks as a 16-bit WAV file, written
// through the checked writer. The file is made with the first block (its
// format is known only then); blocks of another format are dropped rather
// than corrupt the file. A file that cannot be made, or a write that fails
// (a full disk, a size limit), stops the dump with one error line; the path
// that writes goes on as without a dump. The header is completed when the
// object goes, for the samples written whole.
//
// Threads: Write on the audio thread; one writer at a time (callers that
// swap dumps under a lock of their own hold it around Write).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "media_engine/rtc_base/checked_wav_writer.h"

namespace zuv::base {

class AudioDumpFile {
 public:
  // |label| begins each log line.
  AudioDumpFile(std::string label, std::string file);
  ~AudioDumpFile();
  AudioDumpFile(const AudioDumpFile&) = delete;
  AudioDumpFile& operator=(const AudioDumpFile&) = delete;

  void Write(const int16_t* samples, size_t samples_per_channel, size_t channels, int sample_rate);

  const std::string& file() const { return file_; }
  bool stopped() const { return stopped_; }

 private:
  const std::string label_;
  const std::string file_;
  vela::base::CheckedWavWriter writer_;
  bool stopped_ = false;
  int rate_ = 0;
  size_t channels_ = 0;
};

}  // namespace zuv::base
