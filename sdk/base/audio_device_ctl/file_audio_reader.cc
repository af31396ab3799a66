/*
 * Parses a file already in memory into what a player needs: decoded 16-bit samples for WAV, or
 * positions of frames and packets for the two encoded kinds. The three readers share no state. WAV
 * samples are copied out, while iLBC frames and packet offsets refer to the caller's bytes, which
 * must outlive them. An output may be partly filled when a reader gives false, so use it only
 * after true.
 */
#include "sdk/base/audio_device_ctl/file_audio_reader.h"

#include <string.h>

#include <algorithm>

namespace zuv::base {
namespace {

// Assembles the value byte by byte, so neither alignment nor the host's byte order matters. The
// top byte is widened first because shifting 0x80 or more by 24 would not fit a signed int.
uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr uint16_t kWavePcm = 1;
constexpr uint16_t kWaveFloat = 3;

}  // namespace

bool IsPlayableFileRate(int rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 32000:
    case 44100:
    case 48000:
    case 96000:
      return true;
    default:
      return false;
  }
}

bool ReadWavFile(const uint8_t* data, size_t size, WavPcm* pcm, std::string* error) {
  // Twelve bytes cover both tags and the RIFF size between them. That size is not read; the walk
  // below is bounded by |size| alone.
  if (!data || size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
    *error = "not a RIFF/WAVE file";
    return false;
  }
  bool have_format = false;
  size_t pos = 12;
  while (pos + 8 <= size) {
    const uint8_t* chunk = data + pos;
    const uint64_t chunk_size = Le32(chunk + 4);
    const size_t body = pos + 8;
    // Cannot wrap: the loop condition ensures that the 8-byte chunk header fits.
    const size_t available = size - body;
    if (memcmp(chunk, "fmt ", 4) == 0) {
      // The last field read below ends at byte 16 of the body. Longer format chunks are accepted
      // and their extra bytes skipped.
      if (chunk_size < 16 || chunk_size > available) {
        *error = "format chunk of " + std::to_string(chunk_size) + " bytes, " +
                 std::to_string(available) + " left";
        return false;
      }
      const uint8_t* f = data + body;
      const uint16_t audio_format = Le16(f);
      const uint16_t channels = Le16(f + 2);
      const uint32_t rate = Le32(f + 4);
      const uint16_t bits = Le16(f + 14);
      if (audio_format == kWaveFloat || audio_format != kWavePcm || bits != 16) {
        *error = std::string(audio_format == kWaveFloat ? "float" : "not 16-bit PCM") +
                 " data (format " + std::to_string(audio_format) + ", " + std::to_string(bits) +
                 " bits): only 16-bit PCM is played";
        return false;
      }
      // The upper bound on the rate is tested before the cast, so the int cannot turn negative.
      if (channels < 1 || channels > 2 || rate > 0x7fffffffu || !IsPlayableFileRate(static_cast<int>(rate))) {
        *error = "unsupported channels or rate: " + std::to_string(channels) + ", " +
                 std::to_string(rate) + " Hz";
        return false;
      }
      pcm->channels = channels;
      pcm->rate = static_cast<int>(rate);
      have_format = true;
    } else if (memcmp(chunk, "data", 4) == 0) {
      // The channel count is needed to cut the data into frames, and it is still 0 until a format
      // chunk is read.
      if (!have_format) {
        *error = "data before format";
        return false;
      }
      // A streamed file may give a size past its end: take what is there.
      const size_t bytes = static_cast<size_t>(std::min<uint64_t>(chunk_size, available));
      // Rounds down to whole frames: 10 bytes of stereo give 10 / 4 = 2 frames, so 4 samples, and
      // the last 2 bytes are dropped.
      const size_t frames = bytes / (2 * pcm->channels);
      pcm->samples.resize(frames * pcm->channels);
      for (size_t i = 0; i < pcm->samples.size(); ++i)
        pcm->samples[i] = static_cast<int16_t>(Le16(data + body + 2 * i));
      if (pcm->samples.empty()) {
        *error = "no samples";
        return false;
      }
      return true;
    }
    if (chunk_size > available) break;
    // Chunks are padded to an even length: a 5-byte chunk with its body at 20 puts the next header
    // at 26.
    pos = body + static_cast<size_t>(chunk_size) + (chunk_size & 1);
  }
  *error = have_format ? "no data chunk" : "no format chunk";
  return false;
}

bool ReadIlbcFile(const uint8_t* data, size_t size, IlbcFile* file, std::string* error) {
  // Without the terminating zero the magic is 9 bytes, the same for both kinds, so one length
  // check serves both comparisons.
  const size_t magic = sizeof(kIlbc20Magic) - 1;
  if (!data || size < magic) {
    *error = "not an iLBC file";
    return false;
  }
  if (memcmp(data, kIlbc20Magic, magic) == 0) {
    file->frame_ms = 20;
    file->frame_bytes = 38;
  } else if (memcmp(data, kIlbc30Magic, magic) == 0) {
    file->frame_ms = 30;
    file->frame_bytes = 50;
  } else {
    *error = "not an iLBC file (no \"#!iLBC20\" or \"#!iLBC30\" line)";
    return false;
  }
  const size_t body = size - magic;
  // For 20 ms frames, a file of 85 bytes leaves 76 after the magic, which is 2 frames of 38.
  if (body == 0 || body % file->frame_bytes != 0) {
    *error = "iLBC frames of " + std::to_string(file->frame_bytes) + " bytes do not fill " +
             std::to_string(body) + " bytes";
    return false;
  }
  file->frames = data + magic;
  file->frame_count = body / file->frame_bytes;
  return true;
}

bool ReadLengthPrefixedPackets(const uint8_t* data,
                               size_t size,
                               std::vector<std::pair<size_t, size_t>>* packets,
                               std::string* error) {
  packets->clear();
  size_t pos = 0;
  while (data && pos < size) {
    if (size - pos < 2) {
      *error = "a partial packet length at byte " + std::to_string(pos);
      return false;
    }
    const size_t length = Le16(data + pos);
    pos += 2;
    // Compares with what is left instead of adding to |pos|, so the test cannot overflow. Refusing
    // zero also keeps empty packets out of the list.
    if (length == 0 || length > size - pos) {
      *error = "a packet of " + std::to_string(length) + " bytes at byte " + std::to_string(pos - 2) +
               ", " + std::to_string(size - pos) + " left";
      return false;
    }
    // The offset is that of the payload, after its length: bytes 02 00 AA BB 01 00 CC give (2, 2)
    // and (6, 1).
    packets->emplace_back(pos, length);
    pos += length;
  }
  if (packets->empty()) {
    *error = "no packet";
    return false;
  }
  return true;
}

}  // namespace zuv::base
