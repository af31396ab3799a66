// Fuzz target: the file player's readers over any bytes. The first byte
// picks the reader: the WAV reader over the rest, the same behind a RIFF
// header (so that the chunk walk is reached at once), the iLBC reader or
// the pre-encoded packet reader. A WAV reading gives 1 or 2 channels at a
// playable rate and whole frames of 16-bit samples that are the file's own
// bytes; an iLBC reading gives whole frames of the magic's size that end
// exactly at the end of the input; a packet reading gives non-empty packets
// that, each after its length, tile the input. A refusal always has a
// reason.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/audio_device_ctl/file_audio_reader.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void ReadWav(const uint8_t* data, size_t size) {
  zuv::base::WavPcm pcm;
  std::string error;
  const bool ok = zuv::base::ReadWavFile(data, size, &pcm, &error);
  Check(ok == error.empty());
  if (!ok) return;
  Check(pcm.channels == 1 || pcm.channels == 2);
  Check(zuv::base::IsPlayableFileRate(pcm.rate));
  Check(!pcm.samples.empty() && pcm.samples.size() % pcm.channels == 0);
  Check(pcm.samples.size() * 2 <= size);
  // The samples are a run of the file's bytes, little-endian.
  std::vector<uint8_t> bytes(pcm.samples.size() * 2);
  for (size_t i = 0; i < pcm.samples.size(); ++i) {
    const auto v = static_cast<uint16_t>(pcm.samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  bool found = false;
  for (size_t at = 12; !found && at + bytes.size() <= size; ++at)
    found = memcmp(data + at, bytes.data(), bytes.size()) == 0;
  Check(found);
}

void ReadIlbc(const uint8_t* data, size_t size) {
  zuv::base::IlbcFile file;
  std::string error;
  const bool ok = zuv::base::ReadIlbcFile(data, size, &file, &error);
  Check(ok == error.empty());
  const size_t magic = sizeof(zuv::base::kIlbc20Magic) - 1;
  const bool magic20 = size >= magic && memcmp(data, zuv::base::kIlbc20Magic, magic) == 0;
  const bool magic30 = size >= magic && memcmp(data, zuv::base::kIlbc30Magic, magic) == 0;
  const size_t frame = magic20 ? 38 : 50;
  const bool whole = (magic20 || magic30) && size > magic && (size - magic) % frame == 0;
  Check(ok == whole);
  if (!ok) return;
  Check(file.frame_bytes == frame && file.frame_ms == (magic20 ? 20 : 30));
  Check(file.frames == data + magic);
  Check(file.frame_count * file.frame_bytes + magic == size);
}

void ReadPackets(const uint8_t* data, size_t size) {
  std::vector<std::pair<size_t, size_t>> packets;
  std::string error;
  const bool ok = zuv::base::ReadLengthPrefixedPackets(data, size, &packets, &error);
  Check(ok == error.empty());
  if (!ok) return;
  size_t pos = 0;
  for (const auto& [offset, length] : packets) {
    Check(length >= 1 && offset == pos + 2);
    Check(static_cast<size_t>(data[pos] | (data[pos + 1] << 8)) == length);
    pos = offset + length;
  }
  Check(!packets.empty() && pos == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  if (mode == 0) {
    ReadWav(data, size);
  } else if (mode == 1) {
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    file.insert(file.end(), data, data + size);
    ReadWav(file.data(), file.size());
  } else {
    // An exact copy, so that reads past the end are caught.
    std::vector<uint8_t> copy(data, data + size);
    if (mode == 2)
      ReadIlbc(copy.data(), copy.size());
    else
      ReadPackets(copy.data(), copy.size());
  }
  return 0;
}
