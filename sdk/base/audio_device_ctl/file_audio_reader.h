// The file player's readers, over a file's bytes in memory (no I/O, no
// codec): the 16-bit PCM WAV reader, the iLBC file reader, which splits
// "#!iLBC20\n" / "#!iLBC30\n" files into their 38- or 50-byte frames, and
// the reader of pre-encoded files' length-prefixed packets. Every
// refusal gives false and a reason; nothing aborts on any input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace zuv::base {

struct WavPcm {
  int rate = 0;
  size_t channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// Rates a WAV file may have (and raw PCM is played at).
bool IsPlayableFileRate(int rate);

// A RIFF/WAVE file of 16-bit PCM, 1 or 2 channels, at a playable rate.
// A data chunk whose size runs past the end gives what is there.
bool ReadWavFile(const uint8_t* data, size_t size, WavPcm* pcm, std::string* error);

struct IlbcFile {
  int frame_ms = 0;          // 20 or 30
  size_t frame_bytes = 0;    // 38 or 50
  const uint8_t* frames = nullptr;  // into the caller's bytes
  size_t frame_count = 0;
};

inline constexpr char kIlbc20Magic[] = "#!iLBC20\n";
inline constexpr char kIlbc30Magic[] = "#!iLBC30\n";

// The magic line, then whole frames (at least one); a partial last frame is
// refused.
bool ReadIlbcFile(const uint8_t* data, size_t size, IlbcFile* file, std::string* error);

// A pre-encoded file: packets, each after its length (2 bytes,
// little-endian, 1 or more); (offset, length) of each into |packets|. A
// length past the end, or no packet, is refused.
bool ReadLengthPrefixedPackets(const uint8_t* data,
                               size_t size,
                               std::vector<std::pair<size_t, size_t>>* packets,
                               std::string* error);

}  // namespace zuv::base
