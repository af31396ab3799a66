// libFuzzer harness of AV1 reception: the input is a run of RTP payloads
// (each a 16-bit length, then its bytes, in an exactly sized buffer); those
// Parse takes are gathered into a frame until one is marked last in its
// frame, and the frame's payloads go to AssembleFrame as the packet buffer
// hands them. An assembled frame is a sequence of OBUs, each with its size
// field, filling it exactly.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "modules/rtp_rtcp/source/video_rtp_depacketizer_av1.h"
#include "rtc_base/copy_on_write_buffer.h"

namespace {

// Walks OBUs that each carry a LEB128 size field; false when one does not.
bool SizedObus(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t header = p[i++];
    if (!(header & 0x02)) return false;
    if (header & 0x04) {
      if (i >= n) return false;
      ++i;
    }
    uint64_t value = 0;
    int shift = 0;
    while (true) {
      if (i >= n || shift > 56) return false;
      const uint8_t b = p[i++];
      value |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (value > n - i) return false;
    i += value;
  }
  return true;
}

}  // namespace

// The depacketizer's error lines would take most of the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::VideoRtpDepacketizerAv1 depacketizer;
  std::vector<std::unique_ptr<uint8_t[]>> owned;
  std::vector<rtc::ArrayView<const uint8_t>> frame;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t length = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    length = length < size - pos ? length : size - pos;
    rtc::CopyOnWriteBuffer payload(data + pos, length);
    pos += length;
    auto parsed = depacketizer.Parse(std::move(payload));
    if (!parsed) continue;
    owned.emplace_back(new uint8_t[parsed->video_payload.size()]);
    memcpy(owned.back().get(), parsed->video_payload.cdata(), parsed->video_payload.size());
    frame.emplace_back(owned.back().get(), parsed->video_payload.size());
    if (!parsed->video_header.is_last_packet_in_frame) continue;
    rtc::scoped_refptr<webrtc::EncodedImageBuffer> assembled = depacketizer.AssembleFrame(frame);
    if (assembled && !SizedObus(assembled->data(), assembled->size())) abort();
    frame.clear();
    owned.clear();
  }
  return 0;
}
