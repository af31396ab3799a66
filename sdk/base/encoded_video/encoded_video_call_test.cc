// The encoded path end to end on 127.0.0.1: the release's OpenH264 encoder
// plays the application's encoder; its Annex-B output goes through the
// customized frames capturer, the encoded video encoder factory, the proxy
// and RTP to a far end that decodes it (and records what it reassembled).
// The application's encoded-image observer sees each sent frame through the
// channel's relay.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/video/i420_buffer.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "call/video_send_stream.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/pc/sent_key_frame.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/av_video_decoder.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "sdk/base/encoded_video/customized_frames_capturer.h"
#include "sdk/base/encoded_video/customized_video_encoder_proxy.h"
#include "sdk/base/encoded_video/encoded_video_encoder_factory.h"
#include "sdk/base/codecs/decoder_factory/video_software_decoder_factory.h"
#include "sdk/base/encoded_video/encoded_video_test_util.h"
#include "sdk/base/factory/pc_media_objects.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "testing/codecs/av_encoder.h"
#include "testing/common/quiet_console.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::OnSdk;
using pc_test::WaitFor;
using vela::media::MvxConfig;

const auto* const kQuietConsole =
    ::testing::AddGlobalTestEnvironment(new vela::testing::QuietConsole(vela::base::LogSeverity::kWarning));

// ---- The far end's decoders: record what RTP reassembled, then decode -------------

struct Received {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> payloads;
  std::map<std::string, int> decoded;  // codec name -> frames
  int width = 0;
  int height = 0;
  std::vector<int> counters;

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return payloads.size();
  }
};

class RecordingDecoder : public webrtc::VideoDecoder, public webrtc::DecodedImageCallback {
 public:
  RecordingDecoder(std::string codec, std::shared_ptr<Received> received)
      : codec_(std::move(codec)), received_(std::move(received)) {
    if (codec_ == cricket::kH264CodecName) inner_ = webrtc::H264Decoder::Create();
    // H.265: the engine's own decoder, as its software factory makes it.
    if (codec_ == cricket::kH265CodecName) {
      inner_ = VideoSoftwareDecoderFactory().CreateVideoDecoder(webrtc::SdpVideoFormat(codec_));
    }
  }
  bool Configure(const Settings& settings) override { return inner_ ? inner_->Configure(settings) : true; }
  int32_t Decode(const webrtc::EncodedImage& image, bool missing_frames, int64_t render_time_ms) override {
    {
      std::lock_guard<std::mutex> lock(received_->mutex);
      received_->payloads.emplace_back(image.data(), image.data() + image.size());
    }
    return inner_ ? inner_->Decode(image, missing_frames, render_time_ms) : WEBRTC_VIDEO_CODEC_ERROR;
  }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    callback_ = callback;
    if (inner_) inner_->RegisterDecodeCompleteCallback(this);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override { return inner_ ? inner_->Release() : WEBRTC_VIDEO_CODEC_OK; }

  int32_t Decoded(webrtc::VideoFrame& frame) override {
    {
      std::lock_guard<std::mutex> lock(received_->mutex);
      ++received_->decoded[codec_];
      received_->width = frame.width();
      received_->height = frame.height();
      if (auto counter = vela::media::SyntheticVideoSource::DecodeCounter(frame)) {
        received_->counters.push_back(*counter);
      }
    }
    return callback_ ? callback_->Decoded(frame) : 0;
  }

 private:
  const std::string codec_;
  const std::shared_ptr<Received> received_;
  std::unique_ptr<webrtc::VideoDecoder> inner_;
  webrtc::DecodedImageCallback* callback_ = nullptr;
};

class RecordingDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit RecordingDecoderFactory(std::shared_ptr<Received> received) : received_(std::move(received)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::SdpVideoFormat(cricket::kH264CodecName, {{cricket::kH264FmtpProfileLevelId, "42e01f"},
                                                              {cricket::kH264FmtpLevelAsymmetryAllowed, "1"},
                                                              {cricket::kH264FmtpPacketizationMode, "1"}}),
            webrtc::SdpVideoFormat(cricket::kH265CodecName)};
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override {
    return std::make_unique<RecordingDecoder>(format.name, received_);
  }

 private:
  const std::shared_ptr<Received> received_;
};

// ---- The sender's side ----------------------------------------------------------

// The application's encoded-image observer.
class RelayLog : public EncodedImageObserver {
 public:
  void OnEncodedFrame(EncodedFrameRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    payloads_.emplace_back(record.payload.get(), record.payload.get() + record.payload_length);
  }
  std::vector<std::vector<uint8_t>> payloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> payloads_;
};

// Offers only the formats of one codec of the encoded-frame factory, and
// can make proxies that keep the engine's frame dropping (a reference).
class OneCodecFactory : public webrtc::VideoEncoderFactory {
 public:
  OneCodecFactory(std::string codec, bool bypass) : codec_(std::move(codec)), bypass_(bypass) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats;
    for (const auto& format : inner_.GetSupportedFormats())
      if (format.name == codec_) formats.push_back(format);
    return formats;
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    if (bypass_) return inner_.CreateVideoEncoder(format);
    class Dropping : public CustomizedVideoEncoderProxy {
     public:
      using CustomizedVideoEncoderProxy::CustomizedVideoEncoderProxy;
      bool BypassFrameDrop() const override { return false; }
    };
    return std::make_unique<Dropping>(EncodedVideoEncoderFactory::CodecTypeOfName(format.name));
  }

 private:
  const std::string codec_;
  const bool bypass_;
  EncodedVideoEncoderFactory inner_;
};

std::shared_ptr<PeerConnectionDependencyFactory> CallerFactory(const std::string& codec, bool bypass = true) {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  env.encoded_frame_encoder_factory = [codec, bypass] { return std::make_unique<OneCodecFactory>(codec, bypass); };
  return PeerConnectionDependencyFactory::Create(1, true, std::make_shared<MvxConfig>(), env);
}

std::shared_ptr<PeerConnectionDependencyFactory> CalleeFactory(std::shared_ptr<Received> received) {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  env.dummy_decoder_factory = [received](const std::shared_ptr<MvxConfig>&) {
    return std::make_unique<RecordingDecoderFactory>(received);
  };
  auto config = std::make_shared<MvxConfig>();
  config->UpdateGrayConfig("enable_simulcast_encoder_adapter", true);
  config->WithLock([](MvxConfig& c) { c.dummy_codec_config_.enable = true; });
  return PeerConnectionDependencyFactory::Create(1, false, config, env);
}

// The caller's offer options (protected in the channel).
struct OfferOptions : pc_test::TestChannel {
  static webrtc::PeerConnectionInterface::RTCOfferAnswerOptions& Of(pc_test::TestChannel& channel) {
    return channel.*(&OfferOptions::offer_answer_options_);
  }
};

// A call whose caller publishes one encoded-frames capturer over `encoder`,
// send only (no receiving video m-section).
struct EncodedCall {
  EncodedCall(std::shared_ptr<PeerConnectionDependencyFactory> caller_factory,
              std::shared_ptr<PeerConnectionDependencyFactory> callee_factory,
              std::shared_ptr<ExternalVideoEncoder> encoder,
              int width,
              int height,
              std::shared_ptr<EncodedImageObserver> relay_observer = nullptr) {
    CallOptions options;
    options.audio = false;
    options.video = false;
    options.before_offer = [=, this](pc_test::TestChannel& caller) {
      auto capturer = CreateEncodedFramesCapturer(width, height, 30, 1000, encoder, nullptr);
      ASSERT_TRUE(capturer);
      capturer_ = static_cast<CustomizedFramesCapturer*>(capturer.get());
      capturer_->AddOrUpdateSink(&delivered_, rtc::VideoSinkWants());
      source_ = CapturerTrackSource::Create(std::move(capturer), nullptr);
      ASSERT_TRUE(source_);
      stream_ = caller.factory()->CreateLocalMediaStream("encoded-stream");
      stream_->AddTrack(caller.factory()->CreateLocalVideoTrack("encoded-video", source_.get()));
      caller.AddStream(stream_);
      // Send only: neither side needs the other's codecs the other way.
      OfferOptions::Of(caller).offer_to_receive_video = 0;
      for (const auto& transceiver : caller.peer_connection()->GetTransceivers()) {
        if (transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO) {
          EXPECT_TRUE(transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly).ok());
        }
      }
      if (relay_observer) {
        EXPECT_EQ(caller.SetEncodedFrameObserver(stream_, std::weak_ptr<EncodedImageObserver>(relay_observer)), 0);
      }
    };
    call_ = std::make_unique<ChannelCall>(std::move(caller_factory), std::move(callee_factory), options);
  }
  ~EncodedCall() {
    if (capturer_) capturer_->RemoveSink(&delivered_);
    call_->Stop();
    OnSdk([&] {
      stream_ = nullptr;
      source_ = nullptr;
    });
  }
  bool Connect() { return call_->Start() && call_->WaitConnected(15000); }

  struct CountingSink : rtc::VideoSinkInterface<webrtc::VideoFrame> {
    void OnFrame(const webrtc::VideoFrame&) override { ++frames; }
    std::atomic<int> frames{0};
  };

  std::unique_ptr<ChannelCall> call_;
  CustomizedFramesCapturer* capturer_ = nullptr;
  CountingSink delivered_;  // frames the capturer delivered
  rtc::scoped_refptr<CapturerTrackSource> source_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream_;
};

// The frames the video send stream of `pc` dropped before its encoder, by
// reason; nullopt without a send stream.
struct SendDrops {
  // Superseded in the encoder's queue by a newer frame (the encoder queue
  // runs behind on a busy machine), or held back by the congestion window.
  int64_t queue = 0;
  // Dropped by the rate-based frame dropper.
  int64_t rate = 0;
};
std::optional<SendDrops> SendDropsOf(webrtc::PeerConnectionInterface* pc) {
  uint32_t ssrc = 0;
  for (const auto& sender : pc->GetSenders()) {
    if (sender->media_type() == cricket::MEDIA_TYPE_VIDEO) ssrc = sender->ssrc();
  }
  const void* transport = vela::media::ConnectionSendTransport(pc);
  webrtc::VideoSendStream::Stats stats;
  if (ssrc == 0 || !transport || !vela_video_send_stream_stats ||
      !vela_video_send_stream_stats(transport, ssrc, &stats, nullptr)) {
    return std::nullopt;
  }
  return SendDrops{static_cast<int64_t>(stats.frames_dropped_by_encoder_queue) +
                       stats.frames_dropped_by_congestion_window,
                   static_cast<int64_t>(stats.frames_dropped_by_rate_limiter)};
}

class EncodedVideoCallTest : public ::testing::Test {
 protected:
  pc_test::SdkThreadRunning sdk_;
};

// H.264 from the application's encoder reaches the far end: at least 100
// frames decoded at the right size with the pattern's counters in order,
// the reassembled bytes equal to what the relay showed the application, each
// sent frame once; a key-frame request reaches the application's encoder.
TEST_F(EncodedVideoCallTest, H264EndToEnd) {
  auto received = std::make_shared<Received>();
  auto encoder = std::make_shared<testing::AppH264Encoder>(640, 360);
  auto relay = std::make_shared<RelayLog>();
  EncodedCall call(CallerFactory(cricket::kH264CodecName), CalleeFactory(received), encoder, 640, 360, relay);
  ASSERT_TRUE(call.Connect()) << call.call_->error();
  ASSERT_TRUE(WaitFor([&] { return received->count() >= 110; }, 20000)) << received->count();

  // A key-frame request from the application reaches its encoder.
  const int keys_before = encoder->key_requests();
  OnSdk([&] { call.call_->caller->RequestKeyFrame(call.stream_); });
  EXPECT_TRUE(WaitFor([&] { return encoder->key_requests() > keys_before; }, 3000));
  ASSERT_TRUE(WaitFor([&] { return received->count() >= 130; }, 10000));

  // An expired observer takes the relays off: nothing more is shown.
  EXPECT_EQ(OnSdk([&] {
              return call.call_->caller->SetEncodedFrameObserver(call.stream_, std::weak_ptr<EncodedImageObserver>());
            }),
            0);
  const size_t relayed_at_removal = relay->payloads().size();
  const size_t received_at_removal = received->count();
  ASSERT_TRUE(WaitFor([&] { return received->count() >= received_at_removal + 10; }, 5000));
  EXPECT_LE(relay->payloads().size(), relayed_at_removal + 1);
  call.call_->Stop();

  std::lock_guard<std::mutex> lock(received->mutex);
  EXPECT_GE(received->decoded["H264"], 100);
  EXPECT_EQ(received->width, 640);
  EXPECT_EQ(received->height, 360);
  ASSERT_GE(received->counters.size(), 100u);
  for (size_t i = 1; i < received->counters.size(); ++i) EXPECT_GT(received->counters[i], received->counters[i - 1]);

  // The relay saw every frame the application produced, once, in order; the
  // far end reassembled the same bytes.
  const auto relayed = relay->payloads();
  const auto produced = encoder->outputs();
  ASSERT_GE(relayed.size(), 100u);
  ASSERT_LE(relayed.size(), produced.size());
  EXPECT_TRUE(std::equal(relayed.begin(), relayed.end(), produced.begin()));
  // Up to the removal, what the far end reassembled is what the relay showed.
  auto first = std::find(relayed.begin(), relayed.end(), received->payloads.front());
  ASSERT_NE(first, relayed.end());
  const size_t compared = std::min<size_t>(received->payloads.size(), relayed.end() - first);
  ASSERT_GE(compared, 100u);
  EXPECT_TRUE(std::equal(received->payloads.begin(), received->payloads.begin() + compared, first));
}

// The application's encoder produces far more than the target bit rate
// allows. With the proxy's bypass every delivered frame reaches Encode; a
// reference proxy without it has frames dropped before Encode. Frames the
// send stream drops because its encoder queue runs behind (the application's
// encoder runs in Encode, and on a busy machine a frame can come before the
// previous one is done) are no rate drop: they are left out of the frames
// delivered (with 16 busy loops on the call's 4 cores, up to 16 % went that way).
TEST_F(EncodedVideoCallTest, EveryFrameReachesEncodeAboveTheTargetBitrate) {
  std::map<bool, double> reached;
  for (bool bypass : {true, false}) {
    SCOPED_TRACE(bypass ? "bypass" : "reference");
    auto received = std::make_shared<Received>();
    auto encoder = std::make_shared<testing::AppH264Encoder>(320, 240);
    encoder->set_pad_to(60000);  // 30 fps x 60 kB: about 14 Mbit/s
    EncodedCall call(CallerFactory(cricket::kH264CodecName, bypass), CalleeFactory(received), encoder, 320, 240);
    ASSERT_TRUE(call.Connect()) << call.call_->error();
    ASSERT_TRUE(WaitFor([&] { return encoder->calls() >= 10; }, 10000));
    const auto pc = OnSdk([&] { return call.call_->caller->peer_connection(); });
    ASSERT_TRUE(pc);
    const std::optional<SendDrops> drops_before = SendDropsOf(pc.get());
    const int delivered_before = call.delivered_.frames;
    const int calls_before = encoder->calls();
    std::this_thread::sleep_for(3s);
    const int delivered = call.delivered_.frames - delivered_before;
    const int calls = encoder->calls() - calls_before;
    const std::optional<SendDrops> drops_after = SendDropsOf(pc.get());
    ASSERT_TRUE(drops_before && drops_after);
    const int64_t queue_dropped = drops_after->queue - drops_before->queue;
    const int64_t rate_dropped = drops_after->rate - drops_before->rate;
    ASSERT_GT(delivered, 60);
    ASSERT_LT(queue_dropped, delivered);
    reached[bypass] = static_cast<double>(calls) / static_cast<double>(delivered - queue_dropped);
    std::printf("%s: %d delivered, %lld dropped by the encoder queue, %lld by the rate, %d reached Encode\n",
                bypass ? "bypass" : "reference", delivered, static_cast<long long>(queue_dropped),
                static_cast<long long>(rate_dropped), calls);
    // The send stream's own count says why the reference's frames went.
    if (bypass) {
      EXPECT_EQ(rate_dropped, 0);
    } else {
      EXPECT_GT(rate_dropped, delivered / 2);
    }
    call.call_->Stop();
  }
  std::printf("frames reaching Encode: %.3f with the bypass, %.3f without\n", reached[true], reached[false]);
  EXPECT_GE(reached[true], 0.95);
  EXPECT_LT(reached[false], 0.8);
}

// H.265 from the application reaches the far end (the release packetizes
// it; the software decoder factory's HevcDecoder decodes it there): at least
// 100 frames at the right size, the pattern's counters in order.
TEST_F(EncodedVideoCallTest, H265ArrivesAtTheFarEnd) {
  auto encoder = std::make_shared<testing::AppHevcEncoder>(640, 360);
  if (!encoder->ok()) GTEST_SKIP() << "libavcodec has no H.265 encoder here";
  ASSERT_TRUE(vela::media::HevcDecoder::IsSupported()) << "libavcodec has an H.265 encoder but no decoder";
  auto received = std::make_shared<Received>();
  EncodedCall call(CallerFactory(cricket::kH265CodecName), CalleeFactory(received), encoder, 640, 360);
  ASSERT_TRUE(call.Connect()) << call.call_->error();
  ASSERT_TRUE(WaitFor([&] { return received->count() >= 110; }, 20000)) << received->count();
  auto inbound = ChannelCall::Inbound(*call.call_->callee, "video");
  ASSERT_TRUE(inbound);
  EXPECT_GT(*inbound->bytes_received, 10000u);
  EXPECT_GE(*inbound->frames_decoded, 100u);
  EXPECT_EQ(*inbound->frame_width, 640u);
  call.call_->Stop();
  std::lock_guard<std::mutex> lock(received->mutex);
  EXPECT_GE(received->decoded["H265"], 100);
  EXPECT_EQ(received->width, 640);
  EXPECT_EQ(received->height, 360);
  ASSERT_GE(received->counters.size(), 100u);
  for (size_t i = 1; i < received->counters.size(); ++i) EXPECT_GT(received->counters[i], received->counters[i - 1]);
}

// ---- AV1: a test encoder in the engine (libaom through libavcodec) -------------

// Encodes a pattern of its own at the engine's frame size for each frame
// the engine hands it (a key frame when asked), as AV1 OBUs the release's
// packetizer sends.
class Av1TestEncoder : public webrtc::VideoEncoder {
 public:
  int32_t InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
    encoder_ = std::make_unique<vela::testing::AvEncoder>("libaom-av1", codec->width, codec->height);
    width_ = codec->width;
    height_ = codec->height;
    return encoder_->ok() ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    encoder_.reset();
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    if (!encoder_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    const bool key = types && !types->empty() && (*types)[0] == webrtc::VideoFrameType::kVideoFrameKey;
    std::optional<vela::testing::AvEncoder::Unit> unit = encoder_->Encode(key);
    if (!unit) return WEBRTC_VIDEO_CODEC_ERROR;
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit->data.data(), unit->data.size()));
    image._frameType = unit->key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image._encodedWidth = width_;
    image._encodedHeight = height_;
    image.SetTimestamp(frame.timestamp());
    image.capture_time_ms_ = frame.render_time_ms();
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecAV1;
    callback_->OnEncodedImage(image, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "libaom-av1 (test)";
    return info;
  }

 private:
  std::unique_ptr<vela::testing::AvEncoder> encoder_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
};

class Av1TestEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::SdpVideoFormat(cricket::kAv1CodecName, {{"profile", "0"}})};
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<Av1TestEncoder>();
  }
};

// AV1 from a test encoder in the caller's engine reaches the far end, whose
// software decoder factory decodes it with Av1Decoder (the release has no AV1
// decoder): at least 100 frames at the sent size.
TEST_F(EncodedVideoCallTest, Av1FromATestEncoderDecodesWithTheFactorysDecoder) {
  if (!vela::media::Av1Decoder::IsSupported()) GTEST_SKIP() << "libavcodec has no libdav1d here";
  if (!vela::testing::AvEncoder("libaom-av1", 64, 64).ok()) GTEST_SKIP() << "libavcodec has no libaom-av1 here";
  PcFactoryEnvironment caller_env;
  caller_env.loopback_only = true;
  caller_env.audio_device = vela::media::AudioDeviceChoice::kTest;
  caller_env.encoded_frame_encoder_factory = [] { return std::make_unique<Av1TestEncoderFactory>(); };
  auto caller = PeerConnectionDependencyFactory::Create(1, true, std::make_shared<MvxConfig>(), caller_env);
  // The simulcast path's decoders are the software decoder factory's.
  PcFactoryEnvironment callee_env;
  callee_env.loopback_only = true;
  callee_env.audio_device = vela::media::AudioDeviceChoice::kTest;
  auto callee_config = std::make_shared<MvxConfig>();
  callee_config->UpdateGrayConfig("enable_simulcast_encoder_adapter", true);
  std::shared_ptr<PeerConnectionDependencyFactory> callee =
      PeerConnectionDependencyFactory::Create(1, false, callee_config, callee_env);
  ASSERT_TRUE(caller && callee);

  CallOptions options;
  options.audio = false;
  options.width = 320;
  options.height = 240;
  options.before_offer = [](pc_test::TestChannel& channel) {
    OfferOptions::Of(channel).offer_to_receive_video = 0;
    for (const auto& transceiver : channel.peer_connection()->GetTransceivers()) {
      if (transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO) {
        EXPECT_TRUE(transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly).ok());
      }
    }
  };
  ChannelCall call(std::move(caller), std::move(callee), options);
  ASSERT_TRUE(call.Start() && call.WaitConnected(15000)) << call.error();
  uint32_t decoded = 0, width = 0, height = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto inbound = ChannelCall::Inbound(*call.callee, "video");
        if (!inbound) return false;
        decoded = inbound->frames_decoded.ValueOrDefault(0);
        width = inbound->frame_width.ValueOrDefault(0);
        height = inbound->frame_height.ValueOrDefault(0);
        return decoded >= 100;
      },
      20000));
  EXPECT_GE(decoded, 100u);
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(height, 240u);
  call.Stop();
}

}  // namespace
}  // namespace zuv::base
