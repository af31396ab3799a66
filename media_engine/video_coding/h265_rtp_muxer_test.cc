// H.265 from an independent RTP sender: libavformat's RTP muxer packetizes
// libx265's frames into memory (a key frame's parameter sets aggregated into
// one packet, larger units fragmented); each packet then takes the receive
// path the engine's stream receiver gives it: the release's depacketizer,
// the parameter-set tracker (as patch 0027 leaves it) and the packet buffer,
// whose frames libavcodec's hevc decodes.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "modules/video_coding/h265_vps_sps_pps_tracker.h"
#include "modules/video_coding/packet_buffer.h"
#include "testing/codecs/av_decoder.h"
#include "testing/codecs/av_encoder.h"

namespace vela::media {
// Named, not anonymous: the module's test sources may share a unity unit.
namespace h265_rtp_muxer_test {

using Bytes = std::vector<uint8_t>;

// The RTP packets (RTCP left out) libavformat's muxer writes for `units`,
// 90 kHz timestamps 3000 apart, at most 1200 bytes each.
std::vector<Bytes> MuxRtp(const std::vector<testing::AvEncoder::Unit>& units, int width, int height) {
  std::vector<Bytes> written;
  AVFormatContext* muxer = nullptr;
  if (avformat_alloc_output_context2(&muxer, nullptr, "rtp", nullptr) < 0) return {};
  AVStream* stream = avformat_new_stream(muxer, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_HEVC;
  stream->codecpar->width = width;
  stream->codecpar->height = height;
  stream->time_base = AVRational{1, 90000};
  constexpr int kBuffer = 1500;
  auto write = [](void* opaque, uint8_t* data, int size) {
    static_cast<std::vector<Bytes>*>(opaque)->emplace_back(data, data + size);
    return size;
  };
  // The muxer flushes after each packet: every write is one packet.
  muxer->pb = avio_alloc_context(static_cast<uint8_t*>(av_malloc(kBuffer)), kBuffer, 1, &written, nullptr, write,
                                 nullptr);
  muxer->packet_size = 1200;
  std::vector<Bytes> rtp;
  if (avformat_write_header(muxer, nullptr) >= 0) {
    AVPacket* packet = av_packet_alloc();
    for (size_t i = 0; i < units.size(); ++i) {
      packet->data = const_cast<uint8_t*>(units[i].data.data());
      packet->size = static_cast<int>(units[i].data.size());
      packet->pts = packet->dts = static_cast<int64_t>(3000 * i);
      packet->stream_index = stream->index;
      packet->flags = units[i].key ? AV_PKT_FLAG_KEY : 0;
      if (av_write_frame(muxer, packet) < 0) break;
    }
    av_packet_free(&packet);
    av_write_trailer(muxer);
    for (Bytes& p : written) {
      if (p.size() >= 12 && !(p[1] >= 200 && p[1] <= 207)) rtp.push_back(std::move(p));
    }
  }
  av_freep(&muxer->pb->buffer);
  avio_context_free(&muxer->pb);
  avformat_free_context(muxer);
  return rtp;
}

TEST(H265RtpMuxerTest, EveryFrameOfAnIndependentSenderDecodesKeyFramesIncluded) {
  constexpr int kWidth = 640, kHeight = 360, kFrames = 60;
  testing::AvEncoder encoder("libx265", kWidth, kHeight, 30);
  if (!encoder.ok()) GTEST_SKIP() << "libavcodec lacks libx265";
  std::vector<testing::AvEncoder::Unit> units;
  for (int i = 0; i < kFrames; ++i) {
    auto unit = encoder.Encode();
    ASSERT_TRUE(unit) << i;
    units.push_back(std::move(*unit));
  }
  const std::vector<Bytes> packets = MuxRtp(units, kWidth, kHeight);
  ASSERT_GT(packets.size(), size_t(kFrames));

  webrtc::VideoRtpDepacketizerH265 depacketizer;
  webrtc::video_coding::H265VpsSpsPpsTracker tracker;
  webrtc::video_coding::PacketBuffer buffer(512, 2048);
  testing::AvDecoder decoder(testing::AvDecoder::Codec::kH265);
  ASSERT_TRUE(decoder.ok());
  int aggregated_key_frames = 0, frames = 0, key_frames = 0, pictures = 0;
  for (const Bytes& p : packets) {
    const size_t header = 12 + 4 * (p[0] & 0x0f);
    ASSERT_GT(p.size(), header);
    const bool marker = (p[1] & 0x80) != 0;
    const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    const uint32_t timestamp = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
    auto parsed = depacketizer.Parse(rtc::CopyOnWriteBuffer(p.data() + header, p.size() - header));
    ASSERT_TRUE(parsed) << "packet " << seq;
    // An aggregation packet (type 48) opening a key frame: its parameter sets.
    const int type = (p[header] >> 1) & 0x3f;
    if (type == 48 && parsed->video_header.frame_type == webrtc::VideoFrameType::kVideoFrameKey) {
      ++aggregated_key_frames;
    }
    auto packet = std::make_unique<webrtc::video_coding::PacketBuffer::Packet>();
    packet->video_header = parsed->video_header;
    packet->video_header.is_last_packet_in_frame |= marker;
    packet->marker_bit = marker;
    packet->payload_type = p[1] & 0x7f;
    packet->seq_num = seq;
    packet->timestamp = timestamp;
    auto fixed = tracker.CopyAndFixBitstream(
        rtc::MakeArrayView(parsed->video_payload.cdata(), parsed->video_payload.size()), &packet->video_header);
    ASSERT_EQ(fixed.action, webrtc::video_coding::H265VpsSpsPpsTracker::kInsert) << "packet " << seq;
    packet->video_payload = std::move(fixed.bitstream);
    auto result = buffer.InsertPacket(std::move(packet));
    ASSERT_FALSE(result.buffer_cleared);
    // The packets of each frame completed, in order.
    Bytes frame;
    for (const auto& done : result.packets) {
      if (done->is_first_packet_in_frame()) frame.clear();
      frame.insert(frame.end(), done->video_payload.cdata(), done->video_payload.cdata() + done->video_payload.size());
      if (!done->is_last_packet_in_frame()) continue;
      ++frames;
      if (done->video_header.frame_type == webrtc::VideoFrameType::kVideoFrameKey) ++key_frames;
      auto decoded = decoder.Decode(frame.data(), frame.size());
      ASSERT_TRUE(decoded) << "frame " << frames;
      ASSERT_EQ(decoded->size(), 1u) << "frame " << frames;
      EXPECT_EQ((*decoded)[0].width, kWidth);
      EXPECT_EQ((*decoded)[0].height, kHeight);
      ++pictures;
    }
  }
  EXPECT_EQ(frames, kFrames);
  EXPECT_EQ(pictures, kFrames);
  EXPECT_EQ(key_frames, 2) << "frames 0 and 30";
  EXPECT_EQ(aggregated_key_frames, 2) << "each key frame's parameter sets in one aggregation packet";
}

}  // namespace h265_rtp_muxer_test
}  // namespace vela::media
