// libFuzzer harness of H.265 reception: the input is a run of RTP payloads
// (each a 16-bit length, then its bytes, in an exactly sized buffer), which
// go through the depacketizer and the parameter-set tracker as the stream
// receiver sends them; what the tracker inserts is joined into frames as the
// packet buffer does (a first packet starts the next frame). Every inserted
// bitstream of a first packet starts with a start code.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "absl/types/variant.h"
#include "media_engine/rtc_base/log.h"
#include "modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "modules/video_coding/codecs/h265/include/h265_globals.h"
#include "modules/video_coding/h265_vps_sps_pps_tracker.h"
#include "rtc_base/copy_on_write_buffer.h"

// The depacketizer's and tracker's error lines would take most of the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::VideoRtpDepacketizerH265 depacketizer;
  webrtc::video_coding::H265VpsSpsPpsTracker tracker;
  std::vector<uint8_t> frame;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t length = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    length = length < size - pos ? length : size - pos;
    // The payload alone in its heap block: a read past it is reported.
    rtc::CopyOnWriteBuffer payload(data + pos, length);
    pos += length;
    absl::optional<webrtc::VideoRtpDepacketizer::ParsedRtpPayload> parsed = depacketizer.Parse(std::move(payload));
    if (!parsed) continue;
    if (!absl::holds_alternative<webrtc::RTPVideoHeaderH265>(parsed->video_header.video_type_header)) abort();
    if (parsed->video_payload.size() == 0) continue;  // the receiver hands on no empty payload
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[parsed->video_payload.size()]);
    memcpy(exact.get(), parsed->video_payload.cdata(), parsed->video_payload.size());
    webrtc::video_coding::H265VpsSpsPpsTracker::FixedBitstream fixed = tracker.CopyAndFixBitstream(
        rtc::MakeArrayView(exact.get(), parsed->video_payload.size()), &parsed->video_header);
    if (fixed.action != webrtc::video_coding::H265VpsSpsPpsTracker::kInsert) continue;
    if (parsed->video_header.is_first_packet_in_frame) {
      static const uint8_t kStartCode[] = {0, 0, 0, 1};
      if (fixed.bitstream.size() < 4 || memcmp(fixed.bitstream.cdata(), kStartCode, 4) != 0) abort();
      frame.clear();
    }
    frame.insert(frame.end(), fixed.bitstream.cdata(), fixed.bitstream.cdata() + fixed.bitstream.size());
  }
  return 0;
}
