/*
 * Encodes a synthetic tone into packets, decodes them inside a NetEq whose decoders log their
 * output, and returns what each 10 ms pull plays. Receiver hands its own `decoded` vector to the
 * decoder factory, which passes the pointer to each decoder and on to each parsed frame, so one
 * vector collects the stream. That vector therefore has to outlive all of them. Step first inserts
 * the packets that are due, then pulls, then moves the simulated clock; receivers given equal
 * inputs can so be compared frame by frame.
 */
#include "media_engine/audio_coding/deep_concealment_test_support.h"

#include <cmath>
#include <utility>

#include "api/audio_codecs/L16/audio_decoder_L16.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/rtp_headers.h"
#include "media_engine/stats/stats_neteq.h"
#include "rtc_base/checks.h"

namespace vela::media::test {
namespace {

// `index` counts from the start of the stream, not of a block, so the phase runs on across packet
// borders and the decoded tone has no clicks there.
int16_t Tone(int64_t index, int rate) {
  return static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(index) / rate));
}

// A decoded frame that appends what it decodes to the recording.
class RecordingFrame final : public webrtc::AudioDecoder::EncodedAudioFrame {
 public:
  RecordingFrame(std::unique_ptr<EncodedAudioFrame> inner, std::vector<int16_t>* decoded)
      : inner_(std::move(inner)), decoded_(decoded) {}
  size_t Duration() const override { return inner_->Duration(); }
  bool IsDtxPacket() const override { return inner_->IsDtxPacket(); }
  // `out` may be longer than the block, so only the first num_decoded_samples are recorded; a
  // failed decode records nothing.
  absl::optional<DecodeResult> Decode(rtc::ArrayView<int16_t> out) const override {
    absl::optional<DecodeResult> result = inner_->Decode(out);
    if (result && decoded_) decoded_->insert(decoded_->end(), out.begin(), out.begin() + result->num_decoded_samples);
    return result;
  }

 private:
  const std::unique_ptr<EncodedAudioFrame> inner_;
  std::vector<int16_t>* const decoded_;
};

class RecordingDecoder final : public webrtc::AudioDecoder {
 public:
  RecordingDecoder(std::unique_ptr<webrtc::AudioDecoder> inner, std::vector<int16_t>* decoded)
      : inner_(std::move(inner)), decoded_(decoded) {}
  // Frames parsed by the inner decoder decode through that decoder and never through
  // DecodeInternal below, so a block is recorded once, by its RecordingFrame.
  std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp) override {
    std::vector<ParseResult> results = inner_->ParsePayload(std::move(payload), timestamp);
    for (ParseResult& r : results) r.frame = std::make_unique<RecordingFrame>(std::move(r.frame), decoded_);
    return results;
  }
  bool HasDecodePlc() const override { return inner_->HasDecodePlc(); }
  // Concealment made by the codec is passed on unrecorded: the recording holds samples decoded
  // from packets only.
  size_t DecodePlc(size_t num_frames, int16_t* decoded) override { return inner_->DecodePlc(num_frames, decoded); }
  void GeneratePlc(size_t samples_per_channel, rtc::BufferT<int16_t>* audio) override {
    inner_->GeneratePlc(samples_per_channel, audio);
  }
  void Reset() override { inner_->Reset(); }
  int ErrorCode() override { return inner_->ErrorCode(); }
  int PacketDuration(const uint8_t* encoded, size_t length) const override {
    return inner_->PacketDuration(encoded, length);
  }
  int SampleRateHz() const override { return inner_->SampleRateHz(); }
  size_t Channels() const override { return inner_->Channels(); }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t length, int rate, int16_t* decoded,
                     SpeechType* speech_type) override {
    // DecodeInternal is not told the size of the output buffer; the public Decode has already
    // checked the caller's limit against PacketDuration. The bound given here is 120 ms of stereo
    // at 48 kHz, 5760 * 2 samples or 23040 bytes.
    const int n = inner_->Decode(encoded, length, rate, size_t(5760) * 2 * sizeof(int16_t), decoded, speech_type);
    if (n > 0 && decoded_) decoded_->insert(decoded_->end(), decoded, decoded + n);
    return n;
  }

 private:
  const std::unique_ptr<webrtc::AudioDecoder> inner_;
  std::vector<int16_t>* const decoded_;
};

class RecordingFactory : public webrtc::AudioDecoderFactory {
 public:
  explicit RecordingFactory(std::vector<int16_t>* decoded)
      : inner_(webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderL16>()), decoded_(decoded) {}
  std::vector<webrtc::AudioCodecSpec> GetSupportedDecoders() override { return inner_->GetSupportedDecoders(); }
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override {
    return inner_->IsSupportedDecoder(format);
  }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(const webrtc::SdpAudioFormat& format,
                                                         absl::optional<webrtc::AudioCodecPairId> id) override {
    std::unique_ptr<webrtc::AudioDecoder> inner = inner_->MakeAudioDecoder(format, id);
    // A format the inner factory can't decode stays null instead of becoming a wrapper around
    // nothing.
    return inner ? std::make_unique<RecordingDecoder>(std::move(inner), decoded_) : nullptr;
  }

 private:
  const rtc::scoped_refptr<webrtc::AudioDecoderFactory> inner_;
  std::vector<int16_t>* const decoded_;
};

}  // namespace

std::vector<TestPacket> OpusTone(int frame_ms, int duration_ms) {
  webrtc::AudioEncoderOpusConfig config;
  config.frame_size_ms = frame_ms;
  config.bitrate_bps = 32000;
  // Must precede the loop, which divides by frame_ms / 10: a length under 10 ms would make that
  // zero.
  RTC_CHECK(config.IsOk());
  auto encoder = webrtc::AudioEncoderOpus::MakeAudioEncoder(config, kOpusPayloadType);
  std::vector<TestPacket> packets;
  std::vector<int16_t> frame(480);
  uint32_t first_timestamp = 0;
  for (int n = 0; n * 10 < duration_ms; ++n) {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = Tone(int64_t(n) * 480 + i, 48000);
    rtc::Buffer out;
    const uint32_t timestamp = uint32_t(n) * 480;
    // The encoder takes 10 ms at a time, and a packet carries the timestamp of its first block.
    // With 20 ms packets, n = 2 stores 960 and n = 3 completes the packet, sent at 40 ms with
    // timestamp 960.
    if (n % (frame_ms / 10) == 0) first_timestamp = timestamp;
    // No bytes means the packet is still filling. A last packet that never fills is dropped: 3000
    // ms in 80 ms packets gives 37, and the final 40 ms are not sent.
    if (encoder->Encode(timestamp, frame, &out).encoded_bytes == 0) continue;
    TestPacket p;
    p.seq = uint16_t(packets.size());
    p.timestamp = first_timestamp;
    p.send_ms = (n + 1) * 10;
    p.payload = std::move(out);
    packets.push_back(std::move(p));
  }
  return packets;
}

std::vector<TestPacket> L16Tone16k(int duration_ms) {
  std::vector<TestPacket> packets;
  // A duration that is no multiple of 20 rounds up: 30 ms gives two packets.
  for (int n = 0; n * 20 < duration_ms; ++n) {
    TestPacket p;
    p.seq = uint16_t(n);
    p.timestamp = uint32_t(n) * 320;
    p.send_ms = (n + 1) * 20;
    p.payload.SetSize(640);
    for (size_t i = 0; i < 320; ++i) {
      // Unsigned, so that the shift below splits negative samples cleanly: -2 becomes 0xFFFE, sent
      // as FF FE.
      const uint16_t s = uint16_t(Tone(int64_t(n) * 320 + i, 16000));
      p.payload[2 * i] = uint8_t(s >> 8);  // network order
      p.payload[2 * i + 1] = uint8_t(s & 0xFF);
    }
    packets.push_back(std::move(p));
  }
  return packets;
}

// Both strings are pasted into the JSON unescaped: `dplc` has to be a complete JSON value,
// `folder` plain text without quotes or backslashes.
std::shared_ptr<MvxConfig> DplcConfig(const std::string& dplc, const std::string& folder) {
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"dplcConfigV3":)" + dplc + "}");
  config->UpdateClientAudioConfig(R"({"dplcPath":")" + folder + R"("})");
  return config;
}

rtc::scoped_refptr<webrtc::AudioDecoderFactory> RecordingDecoderFactory(std::vector<int16_t>* decoded) {
  return rtc::make_ref_counted<RecordingFactory>(decoded);
}

Receiver::Receiver(std::unique_ptr<webrtc::NetEqFactory> inner, bool muted_state, const std::string& codec)
    : clock(webrtc::Timestamp::Millis(1000000)) {
  webrtc::NetEq::Config config;
  config.enable_muted_state = muted_state;
  // The statistics' router of the process: no sources are routed, only the
  // wrapper's own counting runs.
  factory = std::make_unique<StatsNetEqFactory>(std::move(inner));
  // NetEq keeps using the addresses of `decoded` and `clock`, so a Receiver must stay where it was
  // built.
  neteq = factory->CreateNetEq(config, RecordingDecoderFactory(&decoded), &clock);
  // Just one payload type is registered; Step looks it up to choose the type for its headers.
  if (codec == "L16")
    neteq->SetCodecs({{kL16PayloadType, webrtc::SdpAudioFormat("L16", 16000, 1)}});
  else
    neteq->SetCodecs({{kOpusPayloadType, webrtc::SdpAudioFormat("opus", 48000, 2)}});
}

// The jitter buffer goes first, while the clock and the recording it points to still exist.
Receiver::~Receiver() { neteq.reset(); }

// `next` carries the position between calls. A lost packet advances it too, so it never arrives
// late. A packet with send_ms 20 goes in at now_ms 20, before that call's pull, so the pulls at 0
// and 10 find an empty buffer.
Pulled Receiver::Step(const std::vector<TestPacket>& packets, size_t* next, int now_ms,
                      const std::set<uint16_t>& lost) {
  for (; *next < packets.size() && packets[*next].send_ms <= now_ms; ++*next) {
    const TestPacket& p = packets[*next];
    if (lost.count(p.seq)) continue;
    webrtc::RTPHeader header;
    header.payloadType = neteq->GetDecoderFormat(kL16PayloadType) ? kL16PayloadType : kOpusPayloadType;
    header.sequenceNumber = p.seq;
    header.timestamp = p.timestamp;
    header.ssrc = 0x5eed;
    header.headerLength = 12;
    neteq->InsertPacket(header, p.payload);
  }
  webrtc::AudioFrame frame;
  bool muted = false;
  RTC_CHECK_EQ(neteq->GetAudio(&frame, &muted), webrtc::NetEq::kOK);
  clock.AdvanceTimeMilliseconds(10);
  Pulled pulled;
  pulled.samples.assign(frame.data(), frame.data() + frame.samples_per_channel() * frame.num_channels());
  pulled.speech_type = int(frame.speech_type_);
  pulled.muted = muted;
  return pulled;
}

// Restarts at the first packet but resets neither the clock nor the jitter buffer, so it suits a
// fresh Receiver.
std::vector<Pulled> Receiver::PullAll(const std::vector<TestPacket>& packets, const std::set<uint16_t>& lost,
                                      int steps) {
  std::vector<Pulled> out;
  size_t next = 0;
  for (int step = 0; step < steps; ++step) out.push_back(Step(packets, &next, step * 10, lost));
  return out;
}

}  // namespace vela::media::test
