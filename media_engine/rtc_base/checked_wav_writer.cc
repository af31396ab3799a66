/*
 * Puts a 44-byte header in front when the file is opened, appends samples behind it and rewrites
 * the header in place on close, so its sizes count the samples only after Close. data_bytes_ ties
 * the steps together: Write advances it only once a whole block is written and flushed, and
 * WriteHeader derives both size fields from it. A failed Write sets failed_, which turns later
 * writes away until the next Open clears it.
 */
#include "media_engine/rtc_base/checked_wav_writer.h"

#include <string.h>

#include <algorithm>
#include <limits>

namespace vela::base {
namespace {

constexpr size_t kHeaderBytes = 44;
// The largest data chunk whose RIFF size still fits 32 bits.
constexpr uint64_t kMaxDataBytes = std::numeric_limits<uint32_t>::max() - (kHeaderBytes - 8);

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

CheckedWavWriter::~CheckedWavWriter() {
  Close();
}

bool CheckedWavWriter::Open(const std::string& path, int sample_rate, size_t channels) {
  // Comes before the counters are reset, since closing a file still open takes its header sizes
  // from data_bytes_.
  Close();
  failed_ = false;
  data_bytes_ = 0;
  if (sample_rate <= 0 || channels == 0 || channels > 8) return false;
  file_ = fopen(path.c_str(), "wb");
  if (!file_) return false;
  sample_rate_ = sample_rate;
  channels_ = channels;
  if (!WriteHeader()) {
    fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

bool CheckedWavWriter::WriteHeader() {
  // 960 samples, for example, make data 1920 and the RIFF size 1956, which leaves out the first 8
  // bytes of the file.
  const uint32_t data = static_cast<uint32_t>(std::min(data_bytes_, kMaxDataBytes));
  const uint16_t block_align = static_cast<uint16_t>(channels_ * 2);
  uint8_t header[kHeaderBytes];
  memcpy(header, "RIFF", 4);
  Put32(header + 4, data + static_cast<uint32_t>(kHeaderBytes - 8));
  memcpy(header + 8, "WAVEfmt ", 8);
  Put32(header + 16, 16);
  Put16(header + 20, 1);  // PCM
  Put16(header + 22, static_cast<uint16_t>(channels_));
  Put32(header + 24, static_cast<uint32_t>(sample_rate_));
  Put32(header + 28, static_cast<uint32_t>(sample_rate_) * block_align);
  Put16(header + 32, block_align);
  Put16(header + 34, 16);
  memcpy(header + 36, "data", 4);
  Put32(header + 40, data);
  return fwrite(header, 1, sizeof(header), file_) == sizeof(header) && fflush(file_) == 0;
}

bool CheckedWavWriter::Write(const int16_t* samples, size_t count) {
  if (!file_ || failed_) return false;
  if (count == 0) return true;
  // Tested before anything is written, so a block that would pass the 32-bit size limit is refused
  // whole rather than cut.
  if (!samples || data_bytes_ + count * 2 > kMaxDataBytes) {
    failed_ = true;
    return false;
  }
  // Little-endian on this platform: the samples go as they are.
  if (fwrite(samples, sizeof(int16_t), count, file_) != count || fflush(file_) != 0) {
    failed_ = true;
    return false;
  }
  data_bytes_ += count * 2;
  return true;
}

void CheckedWavWriter::Close() {
  if (!file_) return;
  // After a failure too: the header then covers what was written whole (it
  // does not grow the file).
  if (fseek(file_, 0, SEEK_SET) == 0) WriteHeader();
  fclose(file_);
  file_ = nullptr;
}

}  // namespace vela::base
