// Our RED encoder: its packets split by the release's RED splitter into the
// copies asked for (N at distance D, the RFC 2198 limits and the packet
// budget dropping the oldest), the release's RED matched byte for byte at
// distance 1, and at the sender a table of feedback packets, bad ones
// ignored or clamped, accepted ones in force from the next packet on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media_engine/audio_coding/red_encoder.h"
#include "media_engine/audio_coding/red_test_support.h"
#include "modules/audio_coding/codecs/red/audio_encoder_copy_red.h"
#include "modules/audio_coding/neteq/red_payload_splitter.h"
#include "modules/rtp_rtcp/source/byte_io.h"

namespace vela::media::red_encoder_cases {
namespace {

using testing::ScriptedSpeechEncoder;

constexpr int kRedPayloadType = 63;
constexpr uint32_t kOurSsrc = 0x5EED;

struct Encoded {
  rtc::Buffer bytes;
  webrtc::AudioEncoder::EncodedInfo info;
};

// Feeds 10-ms frames until the encoder returns a packet.
Encoded NextPacket(webrtc::AudioEncoder& encoder, uint32_t& timestamp) {
  // 480 samples make 10 ms at 48 kHz, so a 20-ms packet spans 960 timestamps.
  const std::vector<int16_t> frame(480, 0);
  Encoded out;
  // Twenty frames are 200 ms, more than the 12 frames of the longest packets used here. An encoder
  // that returns nothing thus yields a result with encoded_bytes 0 instead of an endless loop.
  for (int i = 0; i < 20 && out.info.encoded_bytes == 0; ++i) {
    // Encode appends to the buffer and reports 0 bytes while it still gathers frames. The buffer
    // starts empty for each packet, which lets callers compare its size with encoded_bytes.
    out.info = encoder.Encode(timestamp, frame, &out.bytes);
    timestamp += 480;
  }
  return out;
}

struct Block {
  int index;  // of the scripted packet it copies
  int red_level;
};

// The release's splitter on one packet; each block must be a whole scripted
// packet, named by its timestamp.
std::vector<Block> Split(const Encoded& e, uint32_t packet_timestamps, const std::function<size_t(int)>& size) {
  webrtc::PacketList list;
  webrtc::Packet packet;
  // The RTP timestamp is the primary's. The splitter subtracts a block's offset from it, so a
  // wrong offset shows up below as a wrong index or a remainder.
  packet.timestamp = e.info.encoded_timestamp;
  packet.payload_type = kRedPayloadType;
  packet.payload.SetData(e.bytes);
  list.push_back(std::move(packet));
  webrtc::RedPayloadSplitter splitter;
  // EXPECT rather than ASSERT, as gtest's fatal macros need a function that returns void.
  EXPECT_TRUE(splitter.SplitRed(&list));
  std::vector<Block> blocks;
  for (const webrtc::Packet& p : list) {
    // Holds for streams that start at timestamp 0, as the tests' do: with 960 timestamps per
    // packet, a block stamped 6720 copies packet 7.
    const int index = static_cast<int>(p.timestamp / packet_timestamps);
    EXPECT_EQ(p.timestamp % packet_timestamps, 0u);
    EXPECT_EQ(p.payload_type, testing::kScriptedPayloadType);
    EXPECT_EQ(p.payload, ScriptedSpeechEncoder::Payload(index, size(index))) << "block of packet " << index;
    blocks.insert(blocks.begin(), Block{index, p.priority.red_level});  // the splitter lists the newest first
  }
  return blocks;
}

TEST(RedAudioEncoderTest, TheReleasesSplitterFindsTheCopiesAskedFor) {
  struct Expect {
    int packet;
    std::vector<int> blocks;  // scripted packets, oldest first, the primary last
  };
  struct Case {
    const char* name;
    RedRequest request;
    int frames;  // 10-ms frames per packet
    // Payload size by packet index, so a case can make one packet oversized: packet 20 at 1024
    // bytes does not fit the 10-bit length field, and packet 22 then carries neither it nor packet
    // 18.
    std::function<size_t(int)> size;
    size_t overhead;
    std::vector<Expect> expect;
  };
  // Sizes of 60 to 66 bytes differ between neighbours, so a copy of the wrong neighbour fails by
  // length. Six such blocks with their headers stay below 420 bytes, well within the packet
  // budget.
  const auto small = [](int i) { return static_cast<size_t>(60 + i % 7); };
  // A 20-ms packet is 960 timestamps, so copies at distance 5 lie 4800, 9600 and 14400 back, and
  // the fourth, at 19200, passes the 14-bit limit of 16383. With 60-ms packets at distance 2, or
  // 120-ms ones at 1, the step is 5760 and a third copy would be 17280 back. For the budget, a
  // copy costs its size plus 4 header bytes, and the primary 1 header byte: four blocks of 300
  // make 1213 bytes, three make 909. An overhead of 1000 leaves 200, where the primary's 101 bytes
  // fit but 205 with a copy do not.
  const Case cases[] = {
      {"the default: one copy three back", {1, 3, 0}, 2, small, 0, {{0, {0}}, {2, {2}}, {3, {0, 3}}, {10, {7, 10}}}},
      {"three copies two apart", {3, 2, 0}, 2, small, 0, {{1, {1}}, {2, {0, 2}}, {5, {1, 3, 5}}, {9, {3, 5, 7, 9}}}},
      {"five copies at 5: the 14-bit offset stops the fourth", {5, 5, 0}, 2, small, 0, {{30, {15, 20, 25, 30}}}},
      {"60 ms packets at distance 2: two copies fit the offset", {3, 2, 0}, 6, small, 0, {{10, {6, 8, 10}}}},
      {"120 ms packets at distance 1: two copies fit the offset", {5, 1, 0}, 12, small, 0, {{5, {3, 4, 5}}}},
      {"a block of 1024 bytes is no copy, nor what lies beyond it", {2, 2, 0}, 2,
       [](int i) { return i == 20 ? size_t{1024} : size_t{100}; }, 0,
       {{20, {18, 20}}, {22, {22}}, {24, {22, 24}}, {26, {22, 24, 26}}}},
      {"a block of 1023 bytes is a copy", {1, 2, 0}, 2, [](int i) { return i == 20 ? size_t{1023} : size_t{100}; },
       0, {{22, {20, 22}}}},
      {"the packet budget drops the oldest copies", {3, 2, 0}, 2, [](int) { return size_t{300}; }, 0,
       {{10, {6, 8, 10}}}},
      {"the transport's overhead shrinks the budget", {2, 2, 0}, 2, [](int) { return size_t{100}; }, 1000,
       {{10, {10}}}},
      {"no copies asked", {0, 3, 0}, 2, small, 0, {{10, {10}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto speech = std::make_unique<ScriptedSpeechEncoder>(c.frames, c.size);
    RedAudioEncoder red({kRedPayloadType, std::move(speech), c.request, nullptr});
    if (c.overhead) red.OnReceivedOverhead(c.overhead);
    uint32_t timestamp = 0;
    size_t next = 0;
    // Entries of `expect` must be in ascending order, as the stream is passed once. The limit of
    // 100 packets ends a case with an unmatched entry, which the check of `next` after the loop
    // reports.
    for (int i = 0; next < c.expect.size() && i < 100; ++i) {
      const Encoded e = NextPacket(red, timestamp);
      ASSERT_GT(e.info.encoded_bytes, 0u);
      ASSERT_EQ(e.info.encoded_bytes, e.bytes.size());
      EXPECT_EQ(e.info.payload_type, kRedPayloadType);
      EXPECT_LE(e.bytes.size(), 1200 - c.overhead);
      const std::vector<Block> blocks = Split(e, 480 * c.frames, c.size);
      ASSERT_FALSE(blocks.empty());
      EXPECT_EQ(blocks.back().index, i);
      // Blocks and their infos alike, the primary's last; none for a lone primary.
      ASSERT_EQ(e.info.redundant.size(), blocks.size() > 1 ? blocks.size() : 0u);
      for (size_t b = 0; b < e.info.redundant.size(); ++b) {
        EXPECT_EQ(e.info.redundant[b].encoded_timestamp, static_cast<uint32_t>(blocks[b].index * 480 * c.frames));
        EXPECT_EQ(e.info.redundant[b].payload_type, testing::kScriptedPayloadType);
      }
      if (c.expect[next].packet != i) continue;
      std::vector<int> indices;
      for (const Block& b : blocks) indices.push_back(b.index);
      EXPECT_EQ(indices, c.expect[next].blocks) << "packet " << i;
      ++next;
    }
    EXPECT_EQ(next, c.expect.size());
  }
}

TEST(RedAudioEncoderTest, AtDistanceOneItSendsTheReleasesBytes) {
  // 37 and 200 share no factor, so the 50 packets below have 50 different sizes between 40 and 239
  // bytes, and a wrong copy changes the bytes. Even four blocks of 239 with 13 header bytes make
  // 969, so no size limit drops a copy here.
  const auto size = [](int i) { return static_cast<size_t>(40 + (i * 37) % 200); };
  for (int copies : {1, 2, 3}) {
    SCOPED_TRACE(copies);
    // The release's encoder takes its copy count from field trials, not from its config.
    testing::ReleaseRedTrial trial(copies);
    webrtc::AudioEncoderCopyRed::Config config;
    config.payload_type = kRedPayloadType;
    config.speech_encoder = std::make_unique<ScriptedSpeechEncoder>(2, size);
    webrtc::AudioEncoderCopyRed release(std::move(config), trial);
    RedAudioEncoder ours({kRedPayloadType, std::make_unique<ScriptedSpeechEncoder>(2, size), {copies, 1, 0}, nullptr});
    uint32_t ts_release = 0, ts_ours = 0;
    for (int i = 0; i < 50; ++i) {
      const Encoded a = NextPacket(release, ts_release);
      const Encoded b = NextPacket(ours, ts_ours);
      ASSERT_EQ(a.bytes, b.bytes) << "packet " << i;
      EXPECT_EQ(a.info.encoded_timestamp, b.info.encoded_timestamp);
      EXPECT_EQ(a.info.payload_type, b.info.payload_type);
      EXPECT_EQ(a.info.redundant.size(), b.info.redundant.size());
    }
  }
}

// rtc::Buffer can be moved but not copied, and the table below derives many packets from one.
rtc::Buffer Copy(const rtc::Buffer& b) { return rtc::Buffer(b.data(), b.size()); }

// The arguments run bitrate, N, D as on the wire, while RedRequest lists N, D, bitrate. Whole
// bytes are taken, so values out of range, such as N 255, reach the packet unchanged.
rtc::Buffer Feedback(uint32_t media_ssrc, uint8_t bitrate, uint8_t number, uint8_t offset) {
  const RedFeedbackPacket p = WriteRedRequestPacket(media_ssrc, {number, offset, bitrate});
  return rtc::Buffer(p.data(), p.size());
}

TEST(RedFeedbackAtTheSenderTest, BadFeedbackIsIgnoredOrClamped) {
  struct Case {
    const char* name;
    rtc::Buffer packet;
    int max_ana_bitrate_bps;
    bool accepted;
    RedRequest in_force;  // after the next packet; the default is (1, 3)
    int speech_target_bps;
    std::vector<int> copies_back;  // packets back, newest first
  };
  auto edited = [](rtc::Buffer b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  auto resized = [](rtc::Buffer b, size_t size) {
    const size_t old_size = b.size();
    // SetSize leaves added bytes unset, so the loop zeroes them to give the longer packet fixed
    // contents.
    b.SetSize(size);
    for (size_t i = old_size; i < size; ++i) b[i] = 0;
    return b;
  };
  const rtc::Buffer good = Feedback(kOurSsrc, 40, 3, 2);
  rtc::Buffer remb(20);
  {
    // A REMB begins with the same two bytes as our feedback, 0x8F and 206. Its 20 bytes and length
    // field of 4 tell it apart.
    const uint8_t bytes[20] = {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0x0A, 0x12, 0x34};
    remb.SetData(bytes, 20);
  }
  Case cases[] = {
      {"well-formed", Copy(good), 64000, true, {3, 2, 40}, 40000, {2, 4, 6}},
      {"one byte short", resized(Copy(good), 15), 64000, false, {1, 3, 0}, 32000, {3}},
      {"one byte more", resized(Copy(good), 17), 64000, false, {1, 3, 0}, 32000, {3}},
      {"length field 2", edited(Copy(good), 3, 2), 64000, false, {1, 3, 0}, 32000, {3}},
      {"length field 4", edited(Copy(good), 3, 4), 64000, false, {1, 3, 0}, 32000, {3}},
      {"length field's high byte", edited(Copy(good), 2, 1), 64000, false, {1, 3, 0}, 32000, {3}},
      {"format 14", edited(Copy(good), 0, 0x8E), 64000, false, {1, 3, 0}, 32000, {3}},
      {"generic feedback", edited(Copy(good), 1, 205), 64000, false, {1, 3, 0}, 32000, {3}},
      {"a media SSRC not ours", Feedback(kOurSsrc + 1, 40, 3, 2), 64000, false, {1, 3, 0}, 32000, {3}},
      {"a report", edited(Copy(good), 12, 3), 64000, false, {1, 3, 0}, 32000, {3}},
      {"a REMB", Copy(remb), 64000, false, {1, 3, 0}, 32000, {3}},
      {"N 0", Feedback(kOurSsrc, 40, 0, 2), 64000, true, {1, 2, 40}, 40000, {2}},
      {"N 6", Feedback(kOurSsrc, 40, 6, 2), 64000, true, {5, 2, 40}, 40000, {2, 4, 6, 8, 10}},
      {"N 255", Feedback(kOurSsrc, 40, 255, 2), 64000, true, {5, 2, 40}, 40000, {2, 4, 6, 8, 10}},
      {"D 1", Feedback(kOurSsrc, 40, 2, 1), 64000, true, {2, 2, 40}, 40000, {2, 4}},
      {"D 6", Feedback(kOurSsrc, 40, 2, 6), 64000, true, {2, 5, 40}, 40000, {5, 10}},
      // Five copies at 5 of 20-ms packets: the fourth would be 19200 back.
      {"N and D 255", Feedback(kOurSsrc, 40, 255, 255), 64000, true, {5, 5, 40}, 40000, {5, 10, 15}},
      {"bitrate 0 keeps the stream's target", Feedback(kOurSsrc, 0, 2, 2), 64000, true, {2, 2, 0}, 32000, {2, 4}},
      {"bitrate 255 at maxAnaBitrate", Feedback(kOurSsrc, 255, 2, 2), 64000, true, {2, 2, 64}, 64000, {2, 4}},
      {"a higher maxAnaBitrate", Feedback(kOurSsrc, 255, 2, 2), 128000, true, {2, 2, 128}, 128000, {2, 4}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = std::make_shared<RedRequestSlot>();
    RedRequestRouter router;
    router.Add(kOurSsrc, slot, c.max_ana_bitrate_bps);
    auto speech = std::make_unique<ScriptedSpeechEncoder>(2, [](int) { return size_t{50}; });
    // The encoder takes ownership below; this pointer is valid while `red` lives and shows which
    // target reached the speech encoder.
    ScriptedSpeechEncoder* speech_ptr = speech.get();
    RedAudioEncoder red({kRedPayloadType, std::move(speech), {1, 3, 0}, slot});
    red.OnReceivedUplinkBandwidth(32000, absl::nullopt);
    uint32_t timestamp = 0;
    // Packets 0 to 29 fill the history of 25 earlier primaries, so the first packet after the
    // feedback can already carry the deepest copies asked for.
    for (int i = 0; i < 30; ++i) NextPacket(red, timestamp);

    EXPECT_EQ(router.OnFeedback(c.packet), c.accepted);
    // This is packet 30. It must be made before the checks, because a request is applied when a
    // packet is encoded, not when the feedback arrives.
    const Encoded e = NextPacket(red, timestamp);
    EXPECT_EQ(red.request_in_force(), c.in_force);
    EXPECT_EQ(speech_ptr->target_bps, c.speech_target_bps);
    const std::vector<Block> blocks = Split(e, 960, [](int) { return size_t{50}; });
    std::vector<int> back;
    // Skips the primary and walks from newest to oldest: blocks 24, 26, 28, 30 give 2, 4, 6.
    for (auto it = blocks.rbegin() + 1; it != blocks.rend(); ++it) back.push_back(30 - it->index);
    EXPECT_EQ(back, c.copies_back);
    // The stream's later targets stay under a request's bitrate.
    red.OnReceivedUplinkBandwidth(20000, absl::nullopt);
    // With 40 kbps in force the speech encoder stays at 40000 although the stream now asks for
    // 20000. Without a request, or with one of bitrate 0, the 20000 goes through.
    EXPECT_EQ(speech_ptr->target_bps, c.in_force.bitrate_kbps > 0 ? c.in_force.bitrate_kbps * 1000 : 20000);
  }
}

TEST(RedFeedbackAtTheSenderTest, AGoneEncoderTakesNoRequest) {
  RedRequestRouter router;
  auto slot = std::make_shared<RedRequestSlot>();
  router.Add(kOurSsrc, slot, 64000);
  EXPECT_TRUE(router.OnFeedback(Feedback(kOurSsrc, 40, 2, 2)));
  // Dropping the last shared reference leaves the route in place with an expired slot, so the same
  // well-formed packet is now refused.
  slot.reset();
  EXPECT_FALSE(router.OnFeedback(Feedback(kOurSsrc, 40, 2, 2)));
  router.Remove(kOurSsrc);
  auto live = std::make_shared<RedRequestSlot>();
  router.Add(kOurSsrc + 1, live, 64000);
  EXPECT_FALSE(router.OnFeedback(Feedback(kOurSsrc, 40, 2, 2)));
  EXPECT_TRUE(router.OnFeedback(Feedback(kOurSsrc + 1, 40, 2, 2)));
  EXPECT_EQ(live->Get(), (RedRequest{2, 2, 40}));
}

}  // namespace
}  // namespace vela::media::red_encoder_cases
