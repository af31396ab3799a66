/*
 * Finds the next encoded frame in a file held in memory and hands it on as a view into that file,
 * without copying its bytes. A codec number picks the reader, and Attach must succeed before
 * GetFrame can deliver anything. GetFrame works out the frame's bounds from read_offset_, fills
 * the image and the codec info, then moves the offset past the frame. Running exactly to the end,
 * a key-frame request and a failed read go through Reset, which makes the file play in a loop.
 */
#include "sdk/base/codecs/dummy_codec/dummy_frame_reader.h"

#include <utility>
#include <vector>

#include "api/video/video_timing.h"
#include "common_video/h264/h264_common.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"

namespace zuv::base {
namespace {

constexpr uint8_t kUnitIdr = 5;
constexpr uint8_t kUnitSei = 6;
constexpr uint8_t kUnitSps = 7;
constexpr uint8_t kUnitPps = 8;
constexpr uint8_t kUnitAud = 9;
constexpr uint8_t kUnitFiller = 12;

// SEI, delimiters and filler neither open nor close a frame, and they do not advance the
// parameter-set stage. Whatever else turns up counts, type 1 slices and even type 0.
bool Significant(uint8_t type) { return type != kUnitSei && type != kUnitAud && type != kUnitFiller; }

struct NalUnit {
  size_t start;  // first byte of the start code
  size_t end;    // next start code or end of data
  uint8_t type;
};

uint32_t FrameSizeLe32(const uint8_t* p) {
  // Bytes E8 03 00 00 give 1000. The casts come before the shifts because a byte promoted to int
  // and shifted by 24 could reach the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int DummyFrameReader::Attach(std::shared_ptr<DummyStreamFile> file) {
  // Tested before the move, so a refused file leaves an earlier file and its read offset in place.
  if (!file || file->data.empty()) return WEBRTC_VIDEO_CODEC_ERROR;
  file_ = std::move(file);
  // Has to follow the assignment: Reset takes the first-frame offset from the new file_.
  Reset();
  return WEBRTC_VIDEO_CODEC_OK;
}

void DummyFrameReader::Reset() { read_offset_ = file_ ? file_->first_frame_offset : 0; }

void DummyFrameReader::FillImage(webrtc::EncodedImage* image, size_t offset, size_t size,
                                 bool key) const {
  // The buffer shares ownership of file_, so the image stays readable after this reader attaches
  // another file. file_ is used unchecked here; GetFrame has to test it first.
  image->SetEncodedData(rtc::make_ref_counted<DummyFrameBuffer>(file_, offset, size));
  image->_encodedWidth = static_cast<uint32_t>(file_->width);
  image->_encodedHeight = static_cast<uint32_t>(file_->height);
  image->_frameType = key ? webrtc::VideoFrameType::kVideoFrameKey
                          : webrtc::VideoFrameType::kVideoFrameDelta;
  image->rotation_ = webrtc::kVideoRotation_0;
  image->content_type_ = webrtc::VideoContentType::UNSPECIFIED;
  image->timing_.flags = webrtc::VideoSendTiming::kInvalid;
}

int H264FrameReader::GetFrame(webrtc::EncodedImage* image,
                              webrtc::CodecSpecificInfo* info,
                              bool key_frame_requested) {
  if (!file_) return WEBRTC_VIDEO_CODEC_ERROR;
  if (key_frame_requested) Reset();
  const uint8_t* data = file_->data.data();
  const size_t size = file_->data.size();

  bool begun = false;
  bool ended = false;
  bool parameter_sets = false;
  bool key = false;
  int stage = 0;  // parameter-set frame: 1 after SPS, 2 after PPS, 3 after IDR
  std::vector<NalUnit> units;
  size_t pos = read_offset_;
  size_t code = pos < size ? H264StartCodeAt(data + pos, size - pos) : 0;
  bool failed = code == 0;  // the first position must hold a start code
  while (!failed && code != 0) {
    // The length in code covers the start code and the header byte behind it, so the type is in
    // the last of those bytes. Its low five bits count: 0x67 gives 7.
    const uint8_t type = data[pos + code - 1] & 0x1F;
    size_t next = pos + code;
    size_t next_code = 0;  // 0 at the end of the data
    while (next < size && (next_code = H264StartCodeAt(data + next, size - next)) == 0) ++next;
    // With units 7 8 5 1 the stage goes 1, 2, 3 and key becomes true at the 5; the 1 then ends the
    // frame and is left for the next read. A frame that opens with anything but an SPS ends at the
    // next significant unit.
    if (Significant(type)) {
      if (!begun) {
        begun = true;
        parameter_sets = type == kUnitSps;
        stage = parameter_sets ? 1 : 0;
      } else if (!parameter_sets || stage == 3) {
        ended = true;  // this unit begins the next frame
        break;
      } else if ((stage == 1 && type != kUnitPps) || (stage == 2 && type != kUnitIdr)) {
        failed = true;
        break;
      } else {
        ++stage;
        key = stage == 3;
      }
    }
    units.push_back({pos, next, type});
    pos = next;
    code = next_code;
  }
  size_t resume = pos;
  // At the end of the data nothing follows, so trailing SEI or filler stays with the last frame.
  // The loop cannot empty units, because the unit that set begun is significant.
  if (!failed && begun && ended) {
    // SEI, delimiters and filler just before the next frame's first slice
    // belong to that frame.
    while (!units.empty() && !Significant(units.back().type)) {
      resume = units.back().start;
      units.pop_back();
    }
  }
  // The engine's packetizer cuts the frame at its own start-code scan and
  // stops the process on an empty unit ("00 00 01 00 00 01" reads as one unit
  // here): such a frame never leaves the file.
  if (!failed && begun && units.size() <= kMaxNalUnits) {
    const size_t start = units.front().start;
    for (const auto& index : webrtc::H264::FindNaluIndices(data + start, units.back().end - start))
      failed |= index.payload_size == 0;
  }
  // The limit applies after trailing units were given back, so the next frame's SEI does not count
  // against this one.
  if (failed || !begun || units.size() > kMaxNalUnits) {
    // Logged before Reset, so that max_read_size is measured from where this read began. The min
    // keeps the subtraction from wrapping.
    VELA_LOG(ERROR) << "Get frame fail, frame_begin_found: " << begun
                    << ", frame_end_found: " << ended
                    << ", max_read_size: " << (size - std::min(read_offset_, size));
    Reset();
    return -2;
  }

  const size_t frame_start = units.front().start;
  const size_t frame_size = units.back().end - frame_start;
  FillImage(image, frame_start, frame_size, key);
  info->codecType = webrtc::kVideoCodecH264;
  info->codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
  info->codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
  info->codecSpecific.H264.base_layer_sync = false;
  info->codecSpecific.H264.idr_frame = key;
  if (ended) {
    read_offset_ = resume;
  } else {
    Reset();
  }
  VELA_LOG(VERBOSE) << "Get frame success, buffer: " << static_cast<const void*>(data + frame_start)
                    << ", size: " << frame_size << ", frame_type: " << (key ? 3 : 4)
                    << ", nal_count: " << units.size() << ", read_offset: " << read_offset_;
  return WEBRTC_VIDEO_CODEC_OK;
}

int IvfFrameReader::GetFrame(webrtc::EncodedImage* image,
                             webrtc::CodecSpecificInfo* info,
                             bool key_frame_requested) {
  // The first frame must sit right behind the file header; any other offset marks a file without
  // an accepted IVF header.
  if (!file_ || file_->first_frame_offset != kIvfFileHeaderSize) return WEBRTC_VIDEO_CODEC_ERROR;
  if (key_frame_requested) Reset();
  const uint8_t* data = file_->data.data();
  const size_t size = file_->data.size();
  // Zero stands for "no frame here": too few bytes for a frame header, an empty payload, or one
  // that overruns the data. With 17 bytes left and a claimed size of 1000, only 5 can follow the
  // header, so the result is 0. Testing offset > size first keeps the subtractions from wrapping.
  auto payload_size_at = [&](size_t offset) -> size_t {
    if (offset > size || size - offset < kFrameHeaderSize) return 0;
    const size_t payload = FrameSizeLe32(data + offset);
    return payload <= size - offset - kFrameHeaderSize ? payload : 0;
  };
  size_t offset = read_offset_;
  size_t payload = payload_size_at(offset);
  // Falls back once, and only if the read did not already start at the first frame.
  if (payload == 0 && offset > kIvfFileHeaderSize) {
    offset = kIvfFileHeaderSize;
    payload = payload_size_at(offset);
  }
  if (payload == 0) {
    VELA_LOG(ERROR) << "Get frame fail, frame_found: " << 0
                    << ", max_read_size: " << (size - std::min(read_offset_, size));
    Reset();
    return -2;
  }
  // A frame read from anywhere but the first one is a delta frame, also
  // when the reader fell back to the first frame.
  const bool key = read_offset_ == kIvfFileHeaderSize;
  const size_t payload_start = offset + kFrameHeaderSize;
  FillImage(image, payload_start, payload, key);
  info->codecType = webrtc::kVideoCodecAV1;
  // The key flag compares the old offset, so it must be computed before this assignment.
  read_offset_ = payload_start + payload;
  // Only an exact end rewinds here. Leftover bytes make the next read take the fallback above,
  // which yields the first frame as a delta frame.
  if (read_offset_ == size) Reset();
  return WEBRTC_VIDEO_CODEC_OK;
}

// The new reader has no file yet, so GetFrame returns an error until Attach succeeds.
std::unique_ptr<DummyFrameReader> CreateDummyFrameReader(int32_t codec_type) {
  if (codec_type == kCodecH264) return std::make_unique<H264FrameReader>();
  if (codec_type == kCodecAv1) return std::make_unique<IvfFrameReader>();
  return nullptr;
}

}  // namespace zuv::base
