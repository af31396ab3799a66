/*
 * Tests the dummy encoder and decoder through their factories, and directly where a factory would
 * refuse to build one. The fixture writes four small H.264 files, one per size class, each with a
 * different number of delta frames, so the distance between key frames reveals which file is being
 * read. Sink records what an encoder delivers, and the tests compare unit types, times and return
 * codes. Beyond that they cover restarts, failing files, two encoders and several threads on the
 * same files, and the formats offered.
 */
#include "sdk/base/codecs/dummy_codec/dummy_codecs.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/dummy_codec/dummy_codec_test_util.h"
#include "sdk/base/codecs/encoder_factory/h264_formats.h"

namespace zuv::base {
namespace {

using testing::AnnexBUnit;
using testing::Concat;
using testing::NalTypes;
using testing::TempDir;
using vela::media::DummyCodecConfig;
using vela::media::MvxConfig;
using Bytes = std::vector<uint8_t>;

Bytes EncoderUnits(std::initializer_list<uint8_t> types, size_t payload = 4) {
  std::vector<Bytes> parts;
  // Types 7, 8, 5 stand for SPS, PPS and IDR slice and together form one key frame; a single type
  // 1 is a delta frame. With the default payload a unit takes 9 bytes: start code 4, header 1,
  // payload 4.
  for (uint8_t t : types) parts.push_back(AnnexBUnit(t, payload));
  return Concat(parts);
}

// The defaults describe valid settings, so a failing case has to change just one value.
webrtc::VideoCodec CodecSettings(int width, int height, webrtc::VideoCodecType type = webrtc::kVideoCodecH264,
                            unsigned fps = 30) {
  webrtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = fps;
  return codec;
}

// One constant serves all tests, since DummyEncoder::InitEncode ignores this argument.
const webrtc::VideoEncoder::Settings kEncoderSettings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);

class Sink : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    // The copied image keeps its own reference to the data, so it stays readable after the encoder
    // clears its reused image.
    images.push_back(image);
    types.push_back(NalTypes(image.data(), image.size()));
    // Missing codec info is recorded as generic, which makes a comparison with H.264 fail instead
    // of dereferencing null.
    codec_types.push_back(info ? info->codecType : webrtc::kVideoCodecGeneric);
    return Result(Result::OK);
  }
  std::vector<webrtc::EncodedImage> images;
  std::vector<Bytes> types;
  std::vector<webrtc::VideoCodecType> codec_types;
};

// The picture itself is irrelevant because the encoder looks only at the times. Passing three
// different values shows whether each one lands in the right field.
webrtc::VideoFrame InputFrame(uint32_t rtp, int64_t render_ms, int64_t ntp_ms) {
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16))
                                 .set_timestamp_rtp(rtp)
                                 .set_timestamp_ms(render_ms)
                                 .set_ntp_time_ms(ntp_ms)
                                 .build();
  return frame;
}

// A configuration naming one file per class; the files hold distinct unit counts.
class DummyEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ld: one delta after the key frame, sd: two, hd: three, fhd: four.
    int deltas = 1;
    // The order of the ids matters, since the number of deltas grows with each round: ld loops
    // after 2 frames, sd after 3, hd after 4 and fhd after 5.
    for (const char* id : {"ld", "sd", "hd", "fhd"}) {
      Bytes data = EncoderUnits({7, 8, 5});
      for (int i = 0; i < deltas; ++i) {
        const Bytes slice = AnnexBUnit(1);
        data.insert(data.end(), slice.begin(), slice.end());
      }
      paths_[id] = dir_.Write(std::string(id) + ".h264", data);
      ++deltas;
    }
    // Has to follow the loop, because Config lists whatever paths_ holds at that moment. The codec
    // name is upper case here and lower case in other tests; both must be found.
    config_ = Config(true, "H264");
  }

  std::shared_ptr<MvxConfig> Config(bool enable, const std::string& codec_name) {
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& c) {
      c.dummy_codec_config_.enable = enable;
      // Each path is entered under the given codec name, whatever the file holds. Under "AV1" the
      // bytes are still H.264, which suits tests that only look at the offer.
      for (const auto& [id, path] : paths_) c.dummy_codec_config_.codecs[codec_name].push_back({id, path});
    });
    return config;
  }

  std::unique_ptr<webrtc::VideoEncoder> Encoder(const std::shared_ptr<MvxConfig>& config) {
    // The factory ends with this function while the encoder lives on, which works because the
    // encoder shares ownership of the stream. The result is null when H.264 isn't offered.
    DummyVideoEncoderFactory factory(config);
    return factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  }

  // Frames per loop of the file the encoder picked (key + deltas).
  static int LoopLength(webrtc::VideoEncoder& encoder) {
    Sink sink;
    // The encoder still points to this local sink after the return, so a caller that wants to
    // encode again must register another callback first.
    encoder.RegisterEncodeCompleteCallback(&sink);
    // Twelve frames cover the longest loop of 5 twice, so a second key frame has to show up for
    // each of the files.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(encoder.Encode(InputFrame(i, i, i), nullptr), 0);
    // Image 0 is the key frame that opens the file, so the search starts at 1. For ld the images
    // run key, delta, key, and the answer is 2.
    for (size_t i = 1; i < sink.images.size(); ++i)
      if (sink.images[i]._frameType == webrtc::VideoFrameType::kVideoFrameKey) return static_cast<int>(i);
    return -1;
  }

  TempDir dir_;
  std::map<std::string, std::string> paths_;
  std::shared_ptr<MvxConfig> config_;
};

// The sizes sit on both sides of each limit, and the limit itself belongs to the smaller class:
// 320 x 240 is 76800 pixels and still ld, 321 x 240 is 77040 and sd. Likewise 307200 is sd and
// 307840 hd, 921600 is hd and 922320 fhd.
TEST_F(DummyEncoderTest, SizeClassPicksTheFile) {
  struct Case {
    int width, height;
    const char* id;
    int loop;
  };
  for (const Case& c : {Case{320, 240, "ld", 2}, Case{160, 90, "ld", 2}, Case{321, 240, "sd", 3},
                        Case{640, 480, "sd", 3}, Case{640, 481, "hd", 4}, Case{1280, 720, "hd", 4},
                        Case{1281, 720, "fhd", 5}, Case{1920, 1080, "fhd", 5}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto encoder = Encoder(config_);
    ASSERT_TRUE(encoder);
    const webrtc::VideoCodec settings = CodecSettings(c.width, c.height);
    ASSERT_EQ(encoder->InitEncode(&settings, kEncoderSettings), 0);
    // The id shows which entry was selected; the loop length then proves that the frames really
    // come from that file.
    EXPECT_EQ(static_cast<DummyEncoder*>(encoder.get())->reader()->file()->id, c.id);
    EXPECT_EQ(LoopLength(*encoder), c.loop);
  }
}

TEST_F(DummyEncoderTest, InitEncodeResults) {
  // Installed before the first InitEncode, because the log lines are part of what is checked
  // below.
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  auto encoder = Encoder(config_);
  ASSERT_TRUE(encoder);
  struct Case {
    const char* name;
    std::optional<webrtc::VideoCodec> settings;
    int expected;
  };
  // One encoder takes all cases in turn, so the final valid one also shows that rejected settings
  // leave it usable.
  for (const Case& c : {Case{"null", std::nullopt, -4}, Case{"vp8", CodecSettings(640, 480, webrtc::kVideoCodecVP8), -4},
                        Case{"fps0", CodecSettings(640, 480, webrtc::kVideoCodecH264, 0), -4},
                        Case{"width0", CodecSettings(0, 480), -4}, Case{"height0", CodecSettings(640, 0), -4},
                        Case{"ok", CodecSettings(640, 480), 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoder->InitEncode(c.settings ? &*c.settings : nullptr, kEncoderSettings), c.expected);
  }
  // The text searched for stops before the frame size, which this test leaves open. Exactly one
  // line is expected because rejected calls return before logging.
  const auto lines = log.LinesContaining("InitEncode, codec_type: 3, codec_width: 640, codec_height: 480, frame_width: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("files_configured: 1"), std::string::npos);

  // Valid settings, which rules out -4 and leaves the result to the encoder's state and files.
  const webrtc::VideoCodec vga = CodecSettings(640, 480);
  // -7: switch off, no files for the codec, no stream, no reader.
  auto stream_of = [](const std::shared_ptr<MvxConfig>& c) {
    // Builds the stream directly, since a factory with the switch off or without H.264 files would
    // return null instead of an encoder to test.
    return std::make_shared<DummyVideoStream>(c->GetDummyCodecConfig());
  };
  EXPECT_EQ(DummyEncoder(stream_of(Config(false, "h264")), 3, CreateDummyFrameReader(3)).InitEncode(&vga, kEncoderSettings), -7);
  EXPECT_EQ(DummyEncoder(stream_of(Config(true, "av1")), 3, CreateDummyFrameReader(3)).InitEncode(&vga, kEncoderSettings), -7);
  EXPECT_EQ(DummyEncoder(nullptr, 3, CreateDummyFrameReader(3)).InitEncode(&vga, kEncoderSettings), -7);
  EXPECT_EQ(DummyEncoder(stream_of(config_), 3, nullptr).InitEncode(&vga, kEncoderSettings), -7);
  // A codec type without a reader gives null, which is how an encoder can come to hold no reader.
  EXPECT_EQ(CreateDummyFrameReader(1), nullptr);

  // -1: no file for the class, a missing file, an empty file.
  auto only = [&](const std::string& id, const std::string& path) {
    // A configuration with a single entry. The settings are always 640 x 480, so only an entry
    // with the id sd can be selected.
    auto c = std::make_shared<MvxConfig>();
    c->WithLock([&](MvxConfig& m) {
      m.dummy_codec_config_.enable = true;
      m.dummy_codec_config_.codecs["h264"].push_back({id, path});
    });
    return DummyEncoder(stream_of(c), 3, CreateDummyFrameReader(3)).InitEncode(&vga, kEncoderSettings);
  };
  // The hd file exists and is readable, but 307200 pixels ask for sd, and no other class steps in.
  EXPECT_EQ(only("hd", paths_["hd"]), -1);
  EXPECT_TRUE(log.Contains("Not find configured codec file, type: 3, id: sd, pixel count: 307200"));
  EXPECT_EQ(only("sd", dir_.path() + "/none.h264"), -1);
  EXPECT_EQ(only("sd", dir_.Write("empty.h264", {})), -1);
}

TEST_F(DummyEncoderTest, EncodeStampsAndRestartsOnKeyFrameRequest) {
  auto encoder = Encoder(config_);
  // The longest file is used because its next regular key frame would be the sixth. A key frame at
  // the third call can then only come from the request.
  const webrtc::VideoCodec settings = CodecSettings(1920, 1080);  // fhd: key + 4 deltas
  ASSERT_EQ(encoder->InitEncode(&settings, kEncoderSettings), 0);
  // This call returns before reading, so the first frame is still unread and appears below as
  // types[0].
  EXPECT_EQ(encoder->Encode(InputFrame(1, 1, 1), nullptr), -7);  // no callback yet
  Sink sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  const std::vector<webrtc::VideoFrameType> delta = {webrtc::VideoFrameType::kVideoFrameDelta};
  const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
  // Only a delta frame is asked for, yet the file opens with its key frame and that is what is
  // delivered.
  ASSERT_EQ(encoder->Encode(InputFrame(9000, 100, 5000), &delta), 0);
  ASSERT_EQ(encoder->Encode(InputFrame(12000, 133, 5033), &delta), 0);
  ASSERT_EQ(encoder->Encode(InputFrame(15000, 166, 5066), &key), 0);
  ASSERT_EQ(sink.images.size(), 3u);
  EXPECT_EQ(sink.types[0], (Bytes{7, 8, 5}));
  EXPECT_EQ(sink.types[1], Bytes{1});
  EXPECT_EQ(sink.types[2], (Bytes{7, 8, 5}));  // restarted mid-file
  // The second image is checked because the encoder reuses one image: stale stamps would show
  // 9000, 100 and 5000 from the call before.
  EXPECT_EQ(sink.images[1].Timestamp(), 12000u);
  EXPECT_EQ(sink.images[1].capture_time_ms_, 133);
  EXPECT_EQ(sink.images[1].ntp_time_ms_, 5033);
  EXPECT_EQ(sink.codec_types[0], webrtc::kVideoCodecH264);
  // The encoder's output points into the one cached file.
  EXPECT_EQ(static_cast<DummyEncoder*>(encoder.get())->reader()->file()->path, paths_["fhd"]);
  const auto info = encoder->GetEncoderInfo();
  EXPECT_EQ(info.implementation_name, "DummyEncoder");
  EXPECT_FALSE(info.is_hardware_accelerated);
  EXPECT_EQ(encoder->Release(), 0);
}

TEST_F(DummyEncoderTest, FailedReadAnswersMinusOneThenRestarts) {
  // Frame 2 is SPS then a slice: the read fails and rewinds.
  const std::string path = dir_.Write("bad.h264", Concat({EncoderUnits({7, 8, 5}), EncoderUnits({7, 1})}));
  auto config = std::make_shared<MvxConfig>();
  config->WithLock([&](MvxConfig& c) {
    c.dummy_codec_config_.enable = true;
    c.dummy_codec_config_.codecs["h264"] = {{"sd", path}};
  });
  auto encoder = Encoder(config);
  const webrtc::VideoCodec settings = CodecSettings(640, 480);
  ASSERT_EQ(encoder->InitEncode(&settings, kEncoderSettings), 0);
  Sink sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  EXPECT_EQ(encoder->Encode(InputFrame(1, 1, 1), nullptr), 0);
  EXPECT_EQ(encoder->Encode(InputFrame(2, 2, 2), nullptr), -1);
  EXPECT_EQ(encoder->Encode(InputFrame(3, 3, 3), nullptr), 0);
  // Three calls but two images: the failed one never reached the callback. The second image is the
  // key frame again, so reading resumed at the start and not behind the bad unit.
  ASSERT_EQ(sink.types.size(), 2u);
  EXPECT_EQ(sink.types[1], (Bytes{7, 8, 5}));
}

TEST_F(DummyEncoderTest, TwoEncodersOnOneFileReadIndependently) {
  auto a = Encoder(config_);
  auto b = Encoder(config_);
  const webrtc::VideoCodec settings = CodecSettings(640, 480);
  ASSERT_EQ(a->InitEncode(&settings, kEncoderSettings), 0);
  ASSERT_EQ(b->InitEncode(&settings, kEncoderSettings), 0);
  auto* da = static_cast<DummyEncoder*>(a.get());
  auto* db = static_cast<DummyEncoder*>(b.get());
  // Equal pointers, not merely equal contents: both readers use the same file object, so only
  // their positions can differ.
  EXPECT_EQ(da->reader()->file(), db->reader()->file());  // one cached file
  Sink sa, sb;
  a->RegisterEncodeCompleteCallback(&sa);
  b->RegisterEncodeCompleteCallback(&sb);
  // Encoder a reads the key frame and one delta. With a shared position b would then get the
  // second delta of the sd file; with its own it gets the key frame.
  for (int i = 0; i < 2; ++i) a->Encode(InputFrame(i, i, i), nullptr);
  b->Encode(InputFrame(0, 0, 0), nullptr);
  EXPECT_EQ(sa.types.back(), Bytes{1});
  EXPECT_EQ(sb.types.back(), (Bytes{7, 8, 5}));
}

TEST_F(DummyEncoderTest, ConcurrentInitEncodeOnTheSharedCache) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // Encoder and sink belong to one thread each, as neither has a lock; the threads meet only
      // in the configuration and the file cache.
      auto encoder = Encoder(config_);
      Sink sink;
      encoder->RegisterEncodeCompleteCallback(&sink);
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 20; ++k) {
        // Threads with even and odd i use different files in the same round, and each thread
        // changes files from round to round, so lookups of both files keep overlapping.
        const webrtc::VideoCodec settings = (i + k) % 2 ? CodecSettings(640, 480) : CodecSettings(1920, 1080);
        // Failures are counted in an atomic and compared once after the join, when no thread can
        // change the number any more.
        if (encoder->InitEncode(&settings, kEncoderSettings) != 0) ++failures;
        if (encoder->Encode(InputFrame(k, k, k), nullptr) != 0) ++failures;
      }
    });
  }
  // Set once all threads have been started, so that they enter the loop at nearly the same time.
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Factories -------------------------------------------------------------------

TEST_F(DummyEncoderTest, EncoderFactoryOffersH264OnlyWithH264Files) {
  DummyVideoEncoderFactory with_files(config_);
  const auto formats = with_files.GetSupportedFormats();
  ASSERT_EQ(formats.size(), 1u);
  // In 42e01f, 42 is the Baseline profile, e0 carries the constraint flags and 1f is 31, meaning
  // level 3.1.
  EXPECT_EQ(formats[0], webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"},
                                                         {"level-asymmetry-allowed", "1"},
                                                         {"packetization-mode", "1"}}));
  // Succeeds without any parameters and in lower case, because the factory matches the name alone.
  EXPECT_TRUE(with_files.CreateVideoEncoder(webrtc::SdpVideoFormat("h264")));
  EXPECT_FALSE(with_files.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")));
  EXPECT_FALSE(with_files.CreateVideoEncoder(webrtc::SdpVideoFormat("AV1")));
  // Switch off, or AV1 files only (no AV1 format is offered): nothing.
  for (const auto& config : {Config(false, "h264"), Config(true, "AV1")}) {
    // The AV1 configuration does contain files, so the empty list shows that the offer depends on
    // H.264 files in particular.
    DummyVideoEncoderFactory factory(config);
    EXPECT_TRUE(factory.GetSupportedFormats().empty());
    EXPECT_FALSE(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264")));
  }
}

TEST(DummyDecoderTest, FactoryOffersTheH264FormatsAndItsDecodersDeliverNothing) {
  // A default configuration without dummy files is enough, since the decoder factory doesn't
  // depend on them.
  auto config = std::make_shared<MvxConfig>();
  DummyVideoDecoderFactory factory(config);
  EXPECT_EQ(factory.GetSupportedFormats(), SupportedH264Formats(config));
  EXPECT_FALSE(factory.CreateVideoDecoder(webrtc::SdpVideoFormat("VP8")));
  auto decoder = factory.CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_TRUE(decoder);
  struct Counting : webrtc::DecodedImageCallback {
    // The comma expression counts the call and returns 0; the count has to stay 0 to the end.
    int32_t Decoded(webrtc::VideoFrame&) override { return ++calls, 0; }
    int calls = 0;
  } callback;
  EXPECT_TRUE(decoder->Configure(webrtc::VideoDecoder::Settings()));
  // A real callback is registered so that the zero count means nothing was delivered, not that
  // there was no receiver.
  EXPECT_EQ(decoder->RegisterDecodeCompleteCallback(&callback), 0);
  webrtc::EncodedImage image;
  const Bytes bytes = EncoderUnits({7, 8, 5});
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  EXPECT_EQ(decoder->Decode(image, false, 0), 0);
  // An empty image with missing frames reported must be accepted just like the complete key frame
  // above.
  EXPECT_EQ(decoder->Decode(webrtc::EncodedImage(), true, 0), 0);
  EXPECT_EQ(callback.calls, 0);
  EXPECT_EQ(decoder->Release(), 0);
  EXPECT_STREQ(decoder->ImplementationName(), "DummyDecoder");
}

}  // namespace
}  // namespace zuv::base
