/*
 * Checks the factory through its public calls: which inner factories each flag combination
 * selects, how the merged factory orders formats and picks a maker, and what passes through the
 * adapter it builds. Fakes play the encoded-frame side: FakeEncodedFrameFactory makes a
 * HardwareReportingEncoder for H265, which reports to the callback registered on it whenever
 * InitEncode runs. The later tests drive an adapter with OneStream's codec, first letting dummy
 * encoders send a prepared H.264 file, then changing the error receiver between successive
 * InitEncode calls on one encoder.
 */
#include "sdk/base/codecs/encoder_factory/simulcast_encoder_adapter_factory.h"

#include <atomic>

#include <gtest/gtest.h>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "sdk/base/codecs/dummy_codec/dummy_codec_test_util.h"
#include "sdk/base/codecs/encoder_factory/encode_error_recorder.h"
#include "sdk/base/codecs/encoder_factory/video_encoder_extension.h"

namespace zuv::base {
namespace {

using vela::media::EncoderErrorItem;
using vela::media::MvxConfig;
using Primary = SimulcastEncoderAdapterFactory::Primary;

// An encoded-frame encoder as a hardware one reports: each InitEncode hands
// its error callback a hardware fallback item (code -13) and a failure with
// its own code (-1, 7).
class HardwareReportingEncoder : public webrtc::VideoEncoder, public vela::media::VideoEncoderExtension {
 public:
  // Keeps a plain pointer, which may be null and is not owned: whoever registers it has to keep it
  // valid for later InitEncode calls.
  void RegisterEncodeErrorCallback(vela::media::EncodeErrorCallback* callback) override { errors_ = callback; }
  // Reports synchronously, so a test can read the recorder as soon as InitEncode returns. The
  // reported failure is only data for the callback: the call itself still returns OK, and the
  // encoder counts as initialized.
  int InitEncode(const webrtc::VideoCodec*, const Settings&) override {
    if (errors_) {
      EncoderErrorItem item;
      item.hw = true;
      item.method = EncoderErrorItem::kInit;
      item.code = -13;
      item.codecName = "FakeHardware";
      errors_->OnEncodeError(item);
      errors_->OnEncodeError2(WEBRTC_VIDEO_CODEC_ERROR, 7);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}

 private:
  vela::media::EncodeErrorCallback* errors_ = nullptr;
};

// An encoded-frame factory offering one codec of its own, which it makes
// (H265); it makes none of the one it shares with the software encoders.
class FakeEncodedFrameFactory : public webrtc::VideoEncoderFactory {
 public:
  // H265 is a format the software side lacks and VP8 one it already has, so the merge has both an
  // addition and a duplicate to deal with.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::SdpVideoFormat("H265"), webrtc::SdpVideoFormat("VP8")};
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    // Counted before the format is looked at, so a VP8 request that ends in null still shows that
    // this factory was the one asked.
    ++created;
    if (format.name == "H265") return std::make_unique<HardwareReportingEncoder>();
    return nullptr;
  }
  // Static because the test gives the instance away to the merged factory and cannot ask it
  // afterwards. Nothing resets it, so a test has to compare against a value read beforehand rather
  // than against 0.
  static inline std::atomic<int> created{0};
};

// One row of the choice table: the three input flags, then the expected primary kind, whether a
// fallback exists and whether the encoded-frame hook is asked.
struct AdapterChoiceCase {
  const char* name;
  bool dummy, use_fallback, encoded_frame;
  Primary primary;
  bool fallback;
  bool hook_called;
};

class AdapterFactoryChoice : public ::testing::TestWithParam<AdapterChoiceCase> {};

TEST_P(AdapterFactoryChoice, Table) {
  const AdapterChoiceCase& c = GetParam();
  for (int hardware_acc : {0, 1}) {  // selects nothing
    SCOPED_TRACE(hardware_acc);
    auto config = std::make_shared<MvxConfig>();
    // The h264 entry is there in each row, so a row without dummy codecs differs only in the
    // enable flag. The path need not exist, since this test never makes an encoder.
    config->WithLock([&](MvxConfig& m) {
      m.dummy_codec_config_.enable = c.dummy;
      m.dummy_codec_config_.codecs["h264"] = {{"sd", "/nonexistent.h264"}};
    });
    int hook_calls = 0;
    vela::base::CapturingLogSink log;
    // Installed before the factory and removed after it: the inner block ends the factory's life
    // while the sink still listens, which is what lets the dtor line be checked below.
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
    {
      SimulcastEncoderAdapterFactory factory(c.use_fallback, hardware_acc, c.encoded_frame, config, [&] {
        ++hook_calls;
        return std::make_unique<FakeEncodedFrameFactory>();
      });
      EXPECT_EQ(factory.primary_kind(), c.primary);
      EXPECT_EQ(factory.has_fallback(), c.fallback);
      EXPECT_EQ(hook_calls, c.hook_called ? 1 : 0);
      // Holds for each row, so the adapter factory neither adds formats of its own nor drops any
      // of the primary's.
      EXPECT_EQ(factory.GetSupportedFormats(), factory.primary()->GetSupportedFormats());
    }
    // Has to match the logged text to the character, including the missing space after
    // "encoded_frame_enabled:".
    const std::string line = std::string("SimulcastEncoderAdapterFactory ctor, use_fallback_factory: ") +
                             (c.use_fallback ? "1" : "0") + ", video_hardware_acc: " +
                             std::to_string(hardware_acc) + ", encoded_frame_enabled:" +
                             (c.encoded_frame ? "1" : "0") + ", dummy_codec_enabled: " + (c.dummy ? "1" : "0");
    EXPECT_TRUE(log.Contains(line)) << ::testing::PrintToString(log.LinesContaining("ctor"));
    EXPECT_TRUE(log.Contains("SimulcastEncoderAdapterFactory dtor"));
  }
}

// The name of a row becomes the last part of the test's name, as in
// Choices/AdapterFactoryChoice.Table/dummy, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Choices, AdapterFactoryChoice,
    ::testing::Values(
        AdapterChoiceCase{"dummy", true, false, false, Primary::kDummy, false, false},
        AdapterChoiceCase{"dummy_fallback_encoded", true, true, true, Primary::kDummy, false, false},
        AdapterChoiceCase{"dummy_encoded", true, false, true, Primary::kDummy, false, false},
        AdapterChoiceCase{"encoded_frame", false, false, true, Primary::kSoftwareAndEncodedFrame, true, true},
        // With the fallback flag the encoded-frame factory is never built.
        AdapterChoiceCase{"fallback_encoded", false, true, true, Primary::kSoftware, false, false},
        AdapterChoiceCase{"fallback", false, true, false, Primary::kSoftware, false, false},
        AdapterChoiceCase{"software", false, false, false, Primary::kSoftware, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoftwareAndEncodedFrameEncoderFactoryTest, MergesFormatsAndRoutesToTheEncodedFrameFactory) {
  SoftwareAndEncodedFrameEncoderFactory merged(std::make_unique<FakeEncodedFrameFactory>());
  // A null encoded-frame factory gives the plain software list as the baseline, so the test need
  // not spell out which formats the software encoders offer.
  SoftwareAndEncodedFrameEncoderFactory software_only(nullptr);
  const auto software = software_only.GetSupportedFormats();
  const auto formats = merged.GetSupportedFormats();
  // The software formats first, then only what they lack (H265, not VP8 again).
  ASSERT_EQ(formats.size(), software.size() + 1);
  // Reads software.size() elements of formats, which the size assertion above guarantees to be
  // there.
  EXPECT_TRUE(std::equal(software.begin(), software.end(), formats.begin()));
  EXPECT_EQ(formats.back().name, "H265");
  const int before = FakeEncodedFrameFactory::created.load();
  // VP8 is offered by both sides and the encoded-frame factory wins. Its null is handed on as the
  // result, with no second try at the software factory; the counter going up by one proves who was
  // asked.
  EXPECT_FALSE(merged.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")));  // the fake makes none
  EXPECT_EQ(FakeEncodedFrameFactory::created.load(), before + 1);
  EXPECT_TRUE(merged.CreateVideoEncoder(webrtc::SdpVideoFormat("VP9")));  // software
  EXPECT_EQ(FakeEncodedFrameFactory::created.load(), before + 1);
}

// One stream of `width` x `height` (each InitEncode of the adapter makes or
// reuses one inner encoder).
webrtc::VideoCodec OneStream(webrtc::VideoCodecType type, int width, int height) {
  // Bitrates are in kbps, as webrtc::VideoCodec holds them.
  webrtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = width;
  codec.height = height;
  codec.maxFramerate = 30;
  codec.minBitrate = 30;
  codec.startBitrate = 500;
  codec.maxBitrate = 1000;
  // The H264() accessor is meant for a codec whose type is already H.264, so codecType is set
  // earlier and other types skip this.
  if (type == webrtc::kVideoCodecH264) *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  codec.numberOfSimulcastStreams = 1;
  // Entry 0 repeats the codec's size, frame rate and bitrates, so the codec and its only stream
  // describe the same video.
  webrtc::SimulcastStream& layer = codec.simulcastStream[0];
  layer.width = width;
  layer.height = height;
  layer.maxFramerate = 30;
  layer.numberOfTemporalLayers = 1;
  layer.minBitrate = 30;
  layer.targetBitrate = 500;
  layer.maxBitrate = 1000;
  layer.qpMax = 51;
  layer.active = true;
  return codec;
}

// With the dummy codecs on, the adapter's layers are dummy encoders sending the file.
TEST(SimulcastEncoderAdapterFactoryTest, DummyLayersSendTheFile) {
  testing::TempDir dir;
  // Three encoded frames in one byte stream; frame_offsets marks where each begins and gives the
  // expected sizes at the end of the test.
  const auto stream = testing::EncodeH264Pattern(320, 240, 3);
  auto config = std::make_shared<MvxConfig>();
  config->WithLock([&](MvxConfig& m) {
    m.dummy_codec_config_.enable = true;
    m.dummy_codec_config_.codecs["h264"] = {{"ld", dir.Write("ld.h264", stream.bytes)}};
  });
  // The fallback and encoded-frame flags are both on to show that the dummy codecs override them.
  // No hook is passed, as this row of the table does not ask for one.
  SimulcastEncoderAdapterFactory factory(true, 0, true, config);
  auto encoder = factory.CreateVideoEncoder(factory.GetSupportedFormats().at(0));
  const webrtc::VideoCodec codec = OneStream(webrtc::kVideoCodecH264, 320, 240);
  EXPECT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                            webrtc::VideoEncoder::Capabilities(false), 1, 1200)),
            0);
  // Searched for rather than compared whole, because the adapter may put its own text around the
  // inner encoder's name.
  EXPECT_NE(encoder->GetEncoderInfo().implementation_name.find("DummyEncoder"), std::string::npos);
  struct Sink : webrtc::EncodedImageCallback {
    // Only the size is kept, as the image's data need not outlive the callback.
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
      sizes.push_back(image.size());
      return Result(Result::OK);
    }
    std::vector<size_t> sizes;
  } sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  webrtc::VideoBitrateAllocation allocation;
  // 300000 bps, all on spatial and temporal layer 0, the only layer OneStream describes; set
  // before the first frame is encoded.
  allocation.SetBitrate(0, 0, 300000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
  auto buffer = webrtc::I420Buffer::Create(320, 240);
  webrtc::I420Buffer::SetBlack(buffer.get());
  for (int i = 0; i < 3; ++i) {
    // The first frame is requested as a key frame and the other two as delta frames. Their RTP
    // timestamps are 3000, 6000 and 9000, which is 30 frames a second on the 90 kHz video clock.
    std::vector<webrtc::VideoFrameType> types = {i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                        : webrtc::VideoFrameType::kVideoFrameDelta};
    const auto frame = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(
        static_cast<uint32_t>(3000 * (i + 1))).build();
    EXPECT_EQ(encoder->Encode(frame, &types), 0);
  }
  EXPECT_EQ(encoder->Release(), 0);
  // Stops the test on a wrong count, since the loop below indexes sizes up to 2.
  ASSERT_EQ(sink.sizes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // A frame ends where the next one starts, and the last at the end of the file: for i = 0 the
    // end is frame_offsets[1], for i = 2 it is bytes.size(). Each sent image must therefore be as
    // long as one whole frame of the file.
    const size_t end = i + 1 < 3 ? stream.frame_offsets[i + 1] : stream.bytes.size();
    EXPECT_EQ(sink.sizes[i], end - stream.frame_offsets[i]);
  }
}

// The factory's encode error callback reaches the encoders inside the
// adapters it makes, whichever inner factory made them: our H.264 encoder
// (its init cost) and an encoded-frame encoder (its hardware item). A
// receiver set after the adapter was made hears its next InitEncode; once
// cleared it hears nothing, and a new receiver takes its place.
TEST(SimulcastEncoderAdapterFactoryTest, EncodeErrorsReachTheReceiverSetAtTheTime) {
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
  // Lists a row leaves out are empty, which is an expectation too: the H.264 rows must produce no
  // errors or failures, and the H265 row no costs.
  struct Case {
    const char* name;
    bool encoded_frame;
    const char* format;
    webrtc::VideoCodecType type;
    std::vector<std::string> errors, costs;  // per InitEncode heard
    std::vector<std::pair<int32_t, int32_t>> failures;
  };
  const std::string h264_init = "EncoderErrorItem {method:init, hw:0, code:0, codec:3, codecName:OpenH264}";
  // The fake never sets the codec field, so codec:8 comes from the item's default or is filled in
  // on the way to the recorder.
  const std::string hardware = "EncoderErrorItem {method:init, hw:1, code:-13, codec:8, codecName:FakeHardware}";
  for (const Case& c : {Case{"our_h264", false, "H264", webrtc::kVideoCodecH264, {}, {h264_init}},
                        Case{"our_h264_encoded_frame_path", true, "H264", webrtc::kVideoCodecH264, {}, {h264_init}},
                        Case{"encoded_frame_encoder", true, "H265", webrtc::kVideoCodecGeneric, {hardware}, {}, {{-1, 7}}}}) {
    SCOPED_TRACE(c.name);
    // The hook is passed in each case but matters only with encoded_frame on. In that case H264
    // still goes to the software side, because the fake does not offer it.
    SimulcastEncoderAdapterFactory factory(false, 0, c.encoded_frame, std::make_shared<MvxConfig>(),
                                           [] { return std::make_unique<FakeEncodedFrameFactory>(); });
    // Made before any receiver is set and kept for all four InitEncode calls, so a receiver has to
    // reach an encoder that already exists.
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat(c.format));
    ASSERT_TRUE(encoder);
    const webrtc::VideoCodec codec = OneStream(c.type, 320, 180);
    vela::media::testing::EncodeErrorRecorder first, second;
    // Before any receiver: nothing is kept for a later one.
    ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
    factory.SetEncodeErrorCallback(&first);
    ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
    // The lists are compared whole: had the report of the first InitEncode been kept for this
    // receiver, it would show up as a second entry.
    EXPECT_EQ(first.errors(), c.errors);
    EXPECT_EQ(first.costs(), c.costs);
    EXPECT_EQ(first.failures(), c.failures);
    factory.SetEncodeErrorCallback(nullptr);
    ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
    // Same lists as before the third InitEncode, so a cleared receiver got nothing more.
    EXPECT_EQ(first.errors(), c.errors);
    EXPECT_EQ(first.costs(), c.costs);
    EXPECT_EQ(first.failures(), c.failures);
    factory.SetEncodeErrorCallback(&second);
    ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
    // One report only: neither the InitEncode without a receiver nor the one heard by the first
    // recorder is replayed to the second.
    EXPECT_EQ(second.errors(), c.errors);
    EXPECT_EQ(second.costs(), c.costs);
    EXPECT_EQ(second.failures(), c.failures);
    // The expected cost texts carry no duration, so the recorder's separate flag is what checks
    // that no measured time was negative.
    EXPECT_FALSE(first.negative_costs() || second.negative_costs());
    EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
  }
}

}  // namespace
}  // namespace zuv::base
