// Test support of the codec module: H.264 Annex B files encoded from
// numbered pattern frames with the release's OpenH264 encoder, handmade
// Annex B units and IVF files, a temporary folder, and an application
// decoder over FFmpeg's libavcodec (an independent H.264 decoder) that reads
// the pattern's frame number back.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/base/codecs/decoder_factory/external_video_decoder.h"
#include "testing/codecs/av_decoder.h"


namespace zuv::base::testing {

// One folder under the system's temporary folder, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes |bytes| to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;

 private:
  std::string path_;
};

struct H264Stream {
  std::vector<uint8_t> bytes;  // Annex B
  // Start of each encoded frame in |bytes| and its pattern number.
  std::vector<size_t> frame_offsets;
  std::vector<int> counters;
};

// |frames| pattern frames (numbers 0, 1, ...) of width x height encoded with
// one IDR at the start and no frame skipping. With |sei_before_frame| >= 1
// an SEI (user data unregistered) is placed before that frame's slice.
H264Stream EncodeH264Pattern(int width, int height, int frames, int sei_before_frame = -1);

// 00 00 00 01 (or 00 00 01) + header byte of |type| + |payload| bytes 0x5A.
std::vector<uint8_t> AnnexBUnit(uint8_t type, size_t payload = 4, bool long_start_code = true);
std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts);

struct IvfHeader {
  std::string fourcc = "AV01";
  uint16_t width = 320;
  uint16_t height = 240;
  uint32_t time_scale = 90000;
  uint32_t frame_count = 1;
};
// The 32-byte header, then each payload behind a 12-byte frame header.
std::vector<uint8_t> IvfFile(const IvfHeader& header, const std::vector<std::vector<uint8_t>>& payloads);
// One IVF frame header claiming |size| bytes.
std::vector<uint8_t> IvfFrameHeader(uint32_t size);

// NAL unit types of an Annex B buffer, in order.
std::vector<uint8_t> NalTypes(const uint8_t* data, size_t size);

// Decodes H.264 access units with libavcodec (one thread, no delay).
class AvH264Decoder {
 public:
  AvH264Decoder() = default;
  AvH264Decoder(const AvH264Decoder&) = delete;
  AvH264Decoder& operator=(const AvH264Decoder&) = delete;

  bool ok() const { return av_.ok(); }
  struct Picture {
    int width = 0;
    int height = 0;
    std::optional<int> counter;  // the pattern's number, when intact
  };
  // The pictures the unit completed (normally one); nullopt on a decoding error.
  std::optional<std::vector<Picture>> Decode(const uint8_t* data, size_t size);

 private:
  vela::testing::AvDecoder av_{vela::testing::AvDecoder::Codec::kH264};
};

// The application decoder of the tests: decodes every frame with
// libavcodec and records what arrived. Clones share one record.
class RecordingAvDecoder : public ExternalVideoDecoder {
 public:
  struct Arrival {
    uint32_t rtp_timestamp = 0;
    bool key_frame = false;
    bool has_idr = false;  // an IDR unit is in the bytes
    bool decoded = false;  // exactly one picture came out
    std::optional<int> counter;
    int width = 0;
    int height = 0;
  };
  struct Record {
    std::mutex mutex;
    std::vector<Arrival> arrivals;
    std::vector<int32_t> inits;
    int clones = 0;
    int releases = 0;
  };

  // |decode| false: only record (benchmarks of the proxy itself).
  explicit RecordingAvDecoder(std::shared_ptr<Record> record, bool decode = true);
  bool Init(int32_t codec_type) override;
  bool Release() override;
  bool DecodeFrame(std::unique_ptr<EncodedVideoFrame> frame) override;
  std::unique_ptr<ExternalVideoDecoder> Clone() override;

  const std::shared_ptr<Record>& record() const { return record_; }

 private:
  const std::shared_ptr<Record> record_;
  const bool decode_;
  std::unique_ptr<AvH264Decoder> av_;
};

}  // namespace zuv::base::testing
