// EncodedImageRelay: hands every encoded image of a video sender to the
// application's encoded-image observer as an owning EncodedFrameRecord.
//
// The relay holds the observer weakly. Per image it promotes the reference
// (keeping the observer alive for the whole delivery even when its other
// owners let go on another thread), copies the bytes, the codec-specific
// information and the fragmentation header into the record, calls the
// observer and frees whatever the observer did not move out. With the
// observer gone nothing is copied, allocated or logged.
//
// The release's encoded-image callback has no fragmentation argument and its
// senders take no callback of ours: PeerConnectionChannel installs the relay
// as a reader of the sender's encoder-to-packetizer frame transformer
// (OnTransformableFrame), the codec-specific information then comes from the
// frame's metadata and the fragmentation from an Annex-B scan of the bytes.
//
// Threads: any; the relay takes no lock. The observer runs synchronously on
// the thread that delivers the image (the engine's encoder thread).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "api/video/encoded_image.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace webrtc {
class TransformableVideoFrameInterface;
}

namespace zuv::base {

// NAL unit layout of one encoded frame: `count` fragments, each array either
// absent or `count` entries long.
struct FragmentationHeader {
  uint16_t count = 0;
  std::unique_ptr<uint64_t[]> offset;   // payload start of each NAL unit (after its start code)
  std::unique_ptr<uint64_t[]> length;   // payload length of each NAL unit
  std::unique_ptr<uint16_t[]> time_diff;
  std::unique_ptr<uint8_t[]> payload_type;
  std::unique_ptr<uint8_t[]> nal_type;  // first payload byte's type bits (H.264: & 0x1f)

  // Deep copy: the same count, the same arrays present.
  void CopyFrom(const FragmentationHeader& other);
};

// The NAL units of an Annex-B stream (start codes 00 00 01 or 00 00 00 01).
// Offsets and lengths only; count 0 when `data` does not begin with a start
// code. At most 65535 units are listed.
void ScanAnnexB(const uint8_t* data, size_t size, FragmentationHeader* header);
// True when `data` begins with an Annex-B start code.
bool StartsWithAnnexBStartCode(const uint8_t* data, size_t size);

// What the observer gets per image. It may move `payload`, `codec_info` and
// `fragmentation` out; whatever it leaves is freed when its call returns.
struct EncodedFrameRecord {
  uint64_t reserved_a = 0;
  uint32_t reserved_b = 0;
  uint64_t reserved_c = 0;
  uint64_t reserved_d = 0;
  std::unique_ptr<uint8_t[]> payload;  // exactly payload_length bytes (allocated for 0 too)
  uint64_t payload_length = 0;
  uint64_t buffer_size = 0;  // the copied length
  bool flag = false;
  int32_t reserved_e = -1;
  webrtc::VideoFrameType frame_type = webrtc::VideoFrameType::kEmptyFrame;
  std::unique_ptr<webrtc::CodecSpecificInfo> codec_info;
  std::unique_ptr<FragmentationHeader> fragmentation;
};

class EncodedImageObserver {
 public:
  virtual ~EncodedImageObserver() = default;
  // The record lives only for this call.
  virtual void OnEncodedFrame(EncodedFrameRecord& record) = 0;
};

class EncodedImageRelay : public webrtc::EncodedImageCallback {
 public:
  explicit EncodedImageRelay(std::weak_ptr<EncodedImageObserver> observer) : observer_(std::move(observer)) {}
  ~EncodedImageRelay() override = default;

  // Always Result::OK with frame id 0 and no further request. Without
  // `codec_specific_info` the record carries a zeroed one (generic type);
  // the fragmentation is an Annex-B scan of the image.
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* codec_specific_info) override;
  // The full form, with the fragmentation the encoder reported (null: empty
  // header).
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* codec_specific_info,
                        const FragmentationHeader* fragmentation);
  // A frame of the sender's frame transformer.
  void OnTransformableFrame(const webrtc::TransformableVideoFrameInterface& frame);

 private:
  void Deliver(const uint8_t* data,
               size_t length,
               webrtc::VideoFrameType frame_type,
               const webrtc::CodecSpecificInfo* codec_specific_info,
               const FragmentationHeader* fragmentation,
               bool scan_annex_b);

  const std::weak_ptr<EncodedImageObserver> observer_;
};

}  // namespace zuv::base
