// DummyStreamFile: one pre-encoded video file (H.264 Annex B or AV1 in IVF)
// loaded whole into memory for the dummy encoders, and the process-wide
// cache that shares one loaded file among every encoder of a (codec, size
// class) pair.
//
// A loaded file is never changed: encoders on any thread read its bytes and
// encoded images point into them (no copy); the shared pointer keeps the
// bytes alive while an image is in flight. The cache has its own lock, so
// encoders of different streams may initialise at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace zuv::base {

// Bytes of a file that are used at most.
inline constexpr size_t kDummyStreamMaxBytes = 10485760;
// Size of an IVF file header; the first frame of a valid IVF file starts there.
inline constexpr size_t kIvfFileHeaderSize = 32;

struct DummyStreamFile {
  int32_t codec_type = 0;  // 3 H.264, 5 AV1
  std::string id;          // size class: "ld", "sd", "hd", "fhd"
  std::string path;
  int32_t width = 0;  // from the SPS or the IVF header; 0 when unknown
  int32_t height = 0;
  std::vector<uint8_t> data;  // the bytes read (at most kDummyStreamMaxBytes)
  // 0 for H.264; 32 for a valid IVF file, 0 (every read fails) otherwise.
  size_t first_frame_offset = 0;
};

// Reads |path| (regular files only; opening never blocks) and checks it as
// |codec_type| describes, logging what it found. A file that cannot be read
// gives a record without bytes. Never null.
std::shared_ptr<DummyStreamFile> LoadDummyStreamFile(int32_t codec_type,
                                                     const std::string& id,
                                                     const std::string& path);

// The file cached for (codec_type, id) when its path is |path|; otherwise
// loads |path| and caches it in place of the old one. A file without bytes
// is returned but not cached, so a later call tries again. Any thread.
std::shared_ptr<DummyStreamFile> GetCachedDummyStreamFile(int32_t codec_type,
                                                          const std::string& id,
                                                          const std::string& path);

// Start code at |p| with |n| bytes left: 00 00 01 + NAL header (n >= 4) or
// 00 00 00 01 + NAL header (n >= 5). Returns the length of the start code
// with its header byte (4 or 5), 0 when there is none.
size_t H264StartCodeAt(const uint8_t* p, size_t n);

}  // namespace zuv::base
