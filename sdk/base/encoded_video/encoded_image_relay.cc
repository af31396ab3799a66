#include "sdk/base/encoded_video/encoded_image_relay.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "api/frame_transformer_interface.h"

namespace zuv::base {

namespace {

template <typename T>
std::unique_ptr<T[]> CopyArray(const std::unique_ptr<T[]>& source, uint16_t count) {
  if (!source) return nullptr;
  std::unique_ptr<T[]> copy(new T[count]);
  memcpy(copy.get(), source.get(), sizeof(T) * count);
  return copy;
}

// Length of the start code at `data[i]` (3 or 4), 0 when none.
size_t StartCodeAt(const uint8_t* data, size_t size, size_t i) {
  if (i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
  if (i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return 4;
  return 0;
}

}  // namespace

void FragmentationHeader::CopyFrom(const FragmentationHeader& other) {
  count = other.count;
  offset = CopyArray(other.offset, count);
  length = CopyArray(other.length, count);
  time_diff = CopyArray(other.time_diff, count);
  payload_type = CopyArray(other.payload_type, count);
  nal_type = CopyArray(other.nal_type, count);
  if (count == 0) {
    offset.reset();
    length.reset();
    time_diff.reset();
    payload_type.reset();
    nal_type.reset();
  }
}

bool StartsWithAnnexBStartCode(const uint8_t* data, size_t size) {
  return data && StartCodeAt(data, size, 0) != 0;
}

void ScanAnnexB(const uint8_t* data, size_t size, FragmentationHeader* header) {
  *header = FragmentationHeader();
  if (!StartsWithAnnexBStartCode(data, size)) return;
  std::vector<std::pair<size_t, size_t>> units;  // payload offset, length
  size_t start = StartCodeAt(data, size, 0);
  size_t i = start;
  // Every start code begins with a zero byte: jump from zero to zero.
  while (i + 3 <= size) {
    const void* zero = memchr(data + i, 0, size - i - 2);
    if (!zero) break;
    i = static_cast<const uint8_t*>(zero) - data;
    const size_t code = StartCodeAt(data, size, i);
    if (code == 0) {
      ++i;
      continue;
    }
    units.emplace_back(start, i - start);
    start = i + code;
    i = start;
  }
  units.emplace_back(start, size - start);
  const size_t count = std::min<size_t>(units.size(), std::numeric_limits<uint16_t>::max());
  header->count = static_cast<uint16_t>(count);
  header->offset.reset(new uint64_t[count]);
  header->length.reset(new uint64_t[count]);
  header->nal_type.reset(new uint8_t[count]);
  for (size_t n = 0; n < count; ++n) {
    header->offset[n] = units[n].first;
    header->length[n] = units[n].second;
    header->nal_type[n] = units[n].second > 0 ? (data[units[n].first] & 0x1f) : 0;
  }
}

webrtc::EncodedImageCallback::Result EncodedImageRelay::OnEncodedImage(
    const webrtc::EncodedImage& image,
    const webrtc::CodecSpecificInfo* codec_specific_info) {
  Deliver(image.data(), image.size(), image._frameType, codec_specific_info, nullptr, true);
  return Result(Result::OK, 0);
}

webrtc::EncodedImageCallback::Result EncodedImageRelay::OnEncodedImage(
    const webrtc::EncodedImage& image,
    const webrtc::CodecSpecificInfo* codec_specific_info,
    const FragmentationHeader* fragmentation) {
  Deliver(image.data(), image.size(), image._frameType, codec_specific_info, fragmentation, false);
  return Result(Result::OK, 0);
}

void EncodedImageRelay::OnTransformableFrame(const webrtc::TransformableVideoFrameInterface& frame) {
  // Cheap test first: nothing is built for a gone observer.
  if (observer_.expired()) return;
  const rtc::ArrayView<const uint8_t> data = frame.GetData();
  // The metadata names no codec: the record carries a zeroed, generic one.
  webrtc::CodecSpecificInfo info;
  info.codecType = webrtc::kVideoCodecGeneric;
  Deliver(data.data(), data.size(),
          frame.IsKeyFrame() ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta,
          &info, nullptr, true);
}

void EncodedImageRelay::Deliver(const uint8_t* data,
                                size_t length,
                                webrtc::VideoFrameType frame_type,
                                const webrtc::CodecSpecificInfo* codec_specific_info,
                                const FragmentationHeader* fragmentation,
                                bool scan_annex_b) {
  // Promotion keeps the observer alive for the whole delivery.
  std::shared_ptr<EncodedImageObserver> observer = observer_.lock();
  if (!observer) return;

  EncodedFrameRecord record;
  // Allocated for a zero-length image too: the observer always gets a buffer.
  record.payload.reset(new uint8_t[std::max<size_t>(length, 1)]);
  if (length > 0) memcpy(record.payload.get(), data, length);
  record.payload_length = length;
  record.buffer_size = length;
  record.frame_type = frame_type;

  record.codec_info = std::make_unique<webrtc::CodecSpecificInfo>();
  if (codec_specific_info) {
    record.codec_info->codecType = codec_specific_info->codecType;
    record.codec_info->codecSpecific = codec_specific_info->codecSpecific;
  }

  record.fragmentation = std::make_unique<FragmentationHeader>();
  if (fragmentation) {
    record.fragmentation->CopyFrom(*fragmentation);
  } else if (scan_annex_b) {
    ScanAnnexB(data, length, record.fragmentation.get());
  }

  observer->OnEncodedFrame(record);
  // `record` frees what the observer left; `observer` gives up the strong
  // reference last, disposing of the observer when it was the only owner.
}

}  // namespace zuv::base
