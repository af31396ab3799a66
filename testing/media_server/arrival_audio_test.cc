// A publication's audio decoded as it arrives: each Opus frame reaches the
// hub's subscribers whole within the call that brings it, and every frame
// goes on to the receive stream unchanged; other payload types, old and
// repeated frames are not decoded, a skip ahead in the timestamps is filled
// with silence (at most kMostSilenceMs), and a tap without a hub passes
// frames on only.
#include <gtest/gtest.h>

#include <stdint.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/audio_codecs/audio_encoder.h"
#include "api/audio_codecs/audio_format.h"
#include "api/make_ref_counted.h"
#include "api/rtp_headers.h"
#include "media_engine/pc/media_factory.h"
#include "rtc_base/buffer.h"
#include "testing/media_server/arrival_audio.h"
#include "testing/media_server/stream_hub.h"

namespace vela::media_server {
namespace {

constexpr int kOpusType = 111;
constexpr int kToneHz = 1000;
constexpr size_t kFrameSamples = 960;  // 20 ms at 48 kHz

struct EncodedFrame {
  std::vector<uint8_t> payload;
  uint32_t timestamp = 0;
};

// `count` 20 ms Opus frames of a kToneHz tone, the encoder's own output.
std::vector<EncodedFrame> ToneFrames(int count) {
  auto encoder = vela::media::CreateEngineAudioEncoderFactory()->MakeAudioEncoder(
      kOpusType, webrtc::SdpAudioFormat("opus", 48000, 2), absl::nullopt);
  EXPECT_NE(encoder, nullptr);
  std::vector<EncodedFrame> frames;
  if (!encoder) return frames;
  std::vector<int16_t> block(ArrivalAudio::kBlock);
  uint32_t timestamp = 0;
  for (int64_t n = 0; static_cast<int>(frames.size()) < count; n += ArrivalAudio::kBlock) {
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * kToneHz * (n + i) / 48000.0));
    rtc::Buffer out;
    const webrtc::AudioEncoder::EncodedInfo info = encoder->Encode(timestamp, block, &out);
    timestamp += ArrivalAudio::kBlock;
    if (info.encoded_bytes > 0)
      frames.push_back({std::vector<uint8_t>(out.data(), out.data() + out.size()), info.encoded_timestamp});
  }
  return frames;
}

class FakeAudioFrame : public webrtc::TransformableAudioFrameInterface {
 public:
  FakeAudioFrame(std::vector<uint8_t> payload, uint32_t timestamp, uint8_t payload_type)
      : payload_(std::move(payload)), timestamp_(timestamp), payload_type_(payload_type) {
    header_.payloadType = payload_type;
    header_.timestamp = timestamp;
  }
  rtc::ArrayView<const uint8_t> GetData() const override { return payload_; }
  void SetData(rtc::ArrayView<const uint8_t> data) override { payload_.assign(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return payload_type_; }
  uint32_t GetSsrc() const override { return 1234; }
  uint32_t GetTimestamp() const override { return timestamp_; }
  const webrtc::RTPHeader& GetHeader() const override { return header_; }
  rtc::ArrayView<const uint32_t> GetContributingSources() const override { return {}; }

 private:
  std::vector<uint8_t> payload_;
  const uint32_t timestamp_;
  const uint8_t payload_type_;
  webrtc::RTPHeader header_;
};

// The receive stream's side: the frames handed back, by timestamp.
class PassedOn : public webrtc::TransformedFrameCallback {
 public:
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    timestamps.push_back(frame->GetTimestamp());
    sizes.push_back(frame->GetData().size());
  }
  std::vector<uint32_t> timestamps;
  std::vector<size_t> sizes;
};

// A subscriber's encoder: the samples its source hands it.
class SampleSink : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    const auto* pcm = static_cast<const int16_t*>(data);
    samples.insert(samples.end(), pcm, pcm + frames * channels);
    blocks.push_back(frames);
  }
  std::vector<int16_t> samples;
  std::vector<size_t> blocks;
};

struct Rig {
  Rig() {
    hub->Attach("subscriber", Outlet{.video = nullptr, .audio = source});
    source->AddSink(&sink);
    tap = ArrivalAudio::Create(hub, {kOpusType}, vela::media::CreateEngineAudioDecoderFactory());
    if (tap) tap->RegisterTransformedFrameCallback(passed);
  }
  ~Rig() { source->RemoveSink(&sink); }
  void Send(const EncodedFrame& f, uint32_t timestamp, uint8_t payload_type = kOpusType) {
    tap->Transform(std::make_unique<FakeAudioFrame>(f.payload, timestamp, payload_type));
  }
  std::shared_ptr<StreamHub> hub = std::make_shared<StreamHub>("published");
  rtc::scoped_refptr<PushedAudioSource> source = PushedAudioSource::Create();
  SampleSink sink;
  rtc::scoped_refptr<PassedOn> passed = rtc::make_ref_counted<PassedOn>();
  rtc::scoped_refptr<ArrivalAudio> tap;
};

double Rms(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

TEST(ArrivalAudio, EachFrameReachesTheSubscribersWholeAsItArrivesAndGoesOnUnchanged) {
  const std::vector<EncodedFrame> frames = ToneFrames(20);
  ASSERT_EQ(frames.size(), 20u);
  Rig rig;
  ASSERT_NE(rig.tap, nullptr);
  for (size_t k = 0; k < frames.size(); ++k) {
    rig.Send(frames[k], frames[k].timestamp);
    // Within the call that brought it: nothing waits for a playout clock.
    ASSERT_EQ(rig.sink.samples.size(), (k + 1) * kFrameSamples) << "frame " << k;
    ASSERT_EQ(rig.passed->timestamps.size(), k + 1);
    EXPECT_EQ(rig.passed->timestamps.back(), frames[k].timestamp);
    EXPECT_EQ(rig.passed->sizes.back(), frames[k].payload.size());
  }
  for (size_t b : rig.sink.blocks) EXPECT_EQ(b, ArrivalAudio::kBlock);
  EXPECT_EQ(rig.tap->decoded(), 20);
  EXPECT_EQ(rig.tap->silence_samples(), 0);
  // The tone itself, as the hub's own reading of what reached it.
  const vela::testing::ToneReading tone = rig.hub->audio_in().Tone();
  EXPECT_NEAR(tone.frequency_hz, kToneHz, 5);
  EXPECT_GT(tone.tone_share, 0.9);
  EXPECT_EQ(rig.hub->audio_in().blocks(), 40);
}

// What reaches the subscribers of three frames sent one way or another.
struct PathCase {
  const char* name;
  // Each sent frame: which of the tone's frames, at which timestamp, of
  // which payload type.
  struct Sent {
    int frame;
    uint32_t timestamp;
    uint8_t payload_type;
  };
  std::vector<Sent> sent;
  size_t samples;          // reaching the subscriber
  int64_t decoded;         // frames decoded
  int64_t silence;         // samples of silence put in
  size_t silent_from = 0;  // where that silence starts, if any
};

TEST(ArrivalAudio, OtherPayloadsOldFramesAndGapsKeepTheStreamsTime) {
  const std::vector<EncodedFrame> f = ToneFrames(3);
  ASSERT_EQ(f.size(), 3u);
  const uint32_t t0 = 50000;
  const uint32_t kMost = ArrivalAudio::kMostSilenceMs * ArrivalAudio::kRate / 1000;
  const std::vector<PathCase> cases = {
      {"in order", {{0, t0, kOpusType}, {1, t0 + 960, kOpusType}, {2, t0 + 1920, kOpusType}}, 2880, 3, 0},
      {"another payload type is passed on only",
       {{0, t0, kOpusType}, {1, t0 + 960, 63}, {2, t0 + 1920, kOpusType}},
       2880, 2, 960, 960},
      {"a repeated frame is not decoded again",
       {{0, t0, kOpusType}, {0, t0, kOpusType}, {1, t0 + 960, kOpusType}}, 1920, 2, 0},
      {"an older frame is not decoded",
       {{0, t0, kOpusType}, {1, t0 + 960, kOpusType}, {2, t0 - 960, kOpusType}}, 1920, 2, 0},
      {"a lost frame leaves its silence",
       {{0, t0, kOpusType}, {2, t0 + 1920, kOpusType}}, 2880, 2, 960, 960},
      {"a long pause is filled only so far",
       {{0, t0, kOpusType}, {1, t0 + 960 + 5 * kMost, kOpusType}}, 1920 + kMost, 2, kMost, 960},
      {"timestamps that wrap go on",
       {{0, 0xffffffffu - 959, kOpusType}, {1, 0xffffffffu - 959 + 960, kOpusType}, {2, 960, kOpusType}}, 2880, 3, 0},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_NE(rig.tap, nullptr);
    for (const PathCase::Sent& s : c.sent) rig.Send(f[s.frame], s.timestamp, s.payload_type);
    // Every frame goes on to the receive stream, decoded or not.
    EXPECT_EQ(rig.passed->timestamps.size(), c.sent.size());
    EXPECT_EQ(rig.sink.samples.size(), c.samples);
    EXPECT_EQ(rig.tap->decoded(), c.decoded);
    EXPECT_EQ(rig.tap->silence_samples(), c.silence);
    if (c.silence > 0 && rig.sink.samples.size() >= c.silent_from + c.silence) {
      EXPECT_EQ(Rms(rig.sink.samples, c.silent_from, c.silent_from + c.silence), 0);
      // The decoded tone on either side of it.
      EXPECT_GT(Rms(rig.sink.samples, c.silent_from - 480, c.silent_from), 1000);
      EXPECT_GT(Rms(rig.sink.samples, c.silent_from + c.silence + 480, rig.sink.samples.size()), 1000);
    }
  }
}

TEST(ArrivalAudio, WithoutAHubFramesOnlyGoOn) {
  const std::vector<EncodedFrame> f = ToneFrames(3);
  ASSERT_EQ(f.size(), 3u);
  Rig rig;
  ASSERT_NE(rig.tap, nullptr);
  rig.Send(f[0], f[0].timestamp);
  rig.tap->SetHub(nullptr);
  rig.Send(f[1], f[1].timestamp);
  EXPECT_EQ(rig.sink.samples.size(), kFrameSamples);
  EXPECT_EQ(rig.passed->timestamps.size(), 2u);
  // On a hub again (a track published anew): from its next frame on, with
  // no silence for what went by meanwhile.
  rig.tap->SetHub(rig.hub);
  rig.Send(f[2], f[2].timestamp);
  EXPECT_EQ(rig.passed->timestamps.size(), 3u);
  EXPECT_EQ(rig.sink.samples.size(), 2 * kFrameSamples);
  EXPECT_EQ(rig.tap->decoded(), 2);
  EXPECT_EQ(rig.tap->silence_samples(), 0);
}

TEST(ArrivalAudio, OpusPayloadTypesComeFromTheRtpMaps) {
  const std::string sdp =
      "v=0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 109 0\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=rtpmap:63 red/48000/2\r\n"
      "a=fmtp:63 111/111\r\n"
      "a=rtpmap:109 OPUS/48000/2\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:112 opusx/48000\r\n";
  EXPECT_EQ(ArrivalAudio::OpusPayloadTypes(sdp), (std::set<int>{109, 111}));
  EXPECT_TRUE(ArrivalAudio::OpusPayloadTypes("v=0\r\nm=audio 9 RTP/AVP 0\r\n").empty());
}

}  // namespace
}  // namespace vela::media_server
