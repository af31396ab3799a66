// Test support of the video dump's call tests: what a dump directory holds,
// a dumped file's bytes, the access units of a dumped H.264 stream and the
// PSNR of dumped frames against the counter pattern they carry. Header-only.
#pragma once

#include <dirent.h>
#include <stdint.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "media_engine/pc/video_pattern.h"

namespace vela::media::dump_test {

// The names in `dir`, hidden ones aside, in the directory's order.
inline std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// The whole file at `path`; empty when it cannot be read.
inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Access units of an Annex B stream: each begins at a parameter set or at a
// slice when the unit gathered so far holds one already (one slice a frame).
// `types` gets the NAL unit types of each unit.
inline std::vector<std::string> AccessUnits(const std::string& stream, std::vector<std::vector<int>>* types) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::string> units;
  bool has_slice = false;
  size_t unit_start = 0;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t header = stream.find('\x01', starts[k]) + 1;
    const int type = static_cast<uint8_t>(stream[header]) & 0x1f;
    const bool slice = type == 1 || type == 5;
    if (k > 0 && (type == 7 || (slice && has_slice))) {
      units.push_back(stream.substr(unit_start, starts[k] - unit_start));
      unit_start = starts[k];
      has_slice = false;
    }
    if (types->size() <= units.size()) types->resize(units.size() + 1);
    (*types)[units.size()].push_back(type);
    has_slice = has_slice || slice;
  }
  if (!starts.empty()) units.push_back(stream.substr(unit_start));
  return units;
}

// The frames of a raw file of w x h I420 frames, each with the PSNR against
// the counter pattern it carries (0 when it carries none).
inline std::vector<double> PatternPsnrs(const std::string& frames, int w, int h) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t frame_size = static_cast<size_t>(w) * h + 2u * cw * ch;
  std::vector<double> psnrs;
  for (size_t at = 0; at + frame_size <= frames.size(); at += frame_size) {
    const uint8_t* y = reinterpret_cast<const uint8_t*>(frames.data()) + at;
    const uint8_t* u = y + static_cast<size_t>(w) * h;
    rtc::scoped_refptr<webrtc::I420Buffer> frame =
        webrtc::I420Buffer::Copy(w, h, y, w, u, cw, u + static_cast<size_t>(cw) * ch, cw);
    const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(*frame);
    if (!counter) {
      psnrs.push_back(0);
      continue;
    }
    rtc::scoped_refptr<webrtc::I420Buffer> reference = webrtc::I420Buffer::Create(w, h);
    vela::media::SyntheticVideoSource::DrawCounter(*counter, *reference);
    psnrs.push_back(webrtc::I420PSNR(*reference, *frame));
  }
  return psnrs;
}

}  // namespace vela::media::dump_test
