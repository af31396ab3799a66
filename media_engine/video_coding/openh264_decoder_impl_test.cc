// OpenH264DecoderImpl on Debian's OpenH264 2.x, against streams of the
// engine's own OpenH264 1.9.0 encoder and of libx264, with libavcodec as the
// reference decoder (H.264 decoding is exact: both must give the same
// pictures).
#include "media_engine/video_coding/openh264_decoder_impl.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder.h"
#include "common_video/h264/h264_common.h"
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/h264_decoder_factory.h"
#include "media_engine/video_coding/h265_test_units.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "testing/codecs/av_decoder.h"
#include "testing/codecs/av_encoder.h"
#include "testing/codecs/h264_encoder.h"

// The engine's own OpenH264 (1.9.0, in the archive this program links).
extern "C" void WelsGetCodecVersionEx(void* version);

namespace vela::media {
// Named, not anonymous: the module's test sources may share a unity unit.
namespace openh264_decoder_impl_test {

// WelsGetCodecVersionEx writes through a void pointer, so the compiler cannot check this layout:
// the four unsigned ints must keep their number, order and width, or the call would write wrong
// fields or past the end.
struct Version {
  unsigned int major, minor, revision, reserved;
};

// Stores delivered pictures in order of delivery. A stored VideoFrame shares its pixel buffer by
// reference count, so this collector keeps decoder output buffers alive until `frames` is cleared.
class Frames : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
  // This overload adds one entry to both vectors, whereas the one above adds a frame without a QP.
  // The two vectors therefore match index for index only while a decoder delivers through this
  // overload.
  void Decoded(webrtc::VideoFrame& frame, absl::optional<int32_t>, absl::optional<uint8_t> qp) override {
    frames.push_back(frame);
    qps.push_back(qp);
  }
  std::vector<webrtc::VideoFrame> frames;
  std::vector<absl::optional<uint8_t>> qps;
};

class Events : public VideoDecoderExtension::Events {
 public:
  // The item and its duration are pushed together, so items[i] and elapsed[i] belong to the same
  // report.
  void OnDecodeTimeCost(const DecoderErrorItem& item, int32_t elapsed_ms) override {
    items.push_back(item);
    elapsed.push_back(elapsed_ms);
  }
  void OnDecodeError(const DecoderErrorItem&) override { ++errors; }
  void OnDecodeFailure(int32_t, int32_t) override { ++errors; }
  std::vector<DecoderErrorItem> items;
  std::vector<int32_t> elapsed;
  int errors = 0;
};

webrtc::VideoDecoder::Settings H264Settings(int width, int height) {
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecH264);
  settings.set_max_render_resolution({width, height});
  return settings;
}

// Returns the units in the order the encoder hands them out. A call that gives no unit adds
// nothing, and there is no flush, so the result can hold fewer than `frames` images; callers check
// the size before they index it.
std::vector<webrtc::EncodedImage> X264Stream(int width, int height, int frames, int key_interval = 0) {
  testing::AvEncoder encoder("libx264", width, height, key_interval);
  EXPECT_TRUE(encoder.ok());
  std::vector<webrtc::EncodedImage> images;
  for (int i = 0; i < frames && encoder.ok(); ++i) {
    auto unit = encoder.Encode();
    // Timestamps step by 3000 ticks, which is one frame at 30 fps on the 90 kHz RTP video clock:
    // image 2 gets 6000.
    if (unit) images.push_back(vela::testing::EncodedImageOf(unit->data, unit->key, width, height, 3000u * i));
  }
  return images;
}

// The callback and the event sink are attached before a test calls Configure, so the report of the
// first Configure is recorded too.
struct Fixture {
  explicit Fixture(std::shared_ptr<MvxConfig> config = CreateNewMvxConfig()) {
    library = OpenH264Library::Get();
    // Without the library `decoder` stays null. Tests must therefore assert `library` before they
    // touch `decoder`.
    if (!library) return;
    decoder = std::make_unique<OpenH264DecoderImpl>(library, std::move(config));
    decoder->SetDecoderEvents(&events);
    decoder->RegisterDecodeCompleteCallback(&frames);
  }
  // Not owned: Get() hands out one object that is kept for the life of the process, so fixtures
  // made one after another share it.
  const OpenH264Library* library = nullptr;
  std::unique_ptr<OpenH264DecoderImpl> decoder;
  Frames frames;
  Events events;
};

// Exact comparison: a single differing sample in Y, U or V makes it false, as does a differing
// size.
bool SamePicture(const webrtc::I420BufferInterface& a, const webrtc::I420BufferInterface& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  auto plane = [](const uint8_t* p, int sp, const uint8_t* q, int sq, int w, int h) {
    // Goes row by row over the visible width, since the two buffers may have different strides and
    // the padding bytes behind a row are not part of the picture.
    for (int y = 0; y < h; ++y)
      if (memcmp(p + y * sp, q + y * sq, w) != 0) return false;
    return true;
  };
  // 4:2:0 chroma rounds up for odd sizes: a width of 5 has 3 chroma samples, a width of 320 has
  // 160.
  const int cw = (a.width() + 1) / 2, ch = (a.height() + 1) / 2;
  return plane(a.DataY(), a.StrideY(), b.DataY(), b.StrideY(), a.width(), a.height()) &&
         plane(a.DataU(), a.StrideU(), b.DataU(), b.StrideU(), cw, ch) &&
         plane(a.DataV(), a.StrideV(), b.DataV(), b.StrideV(), cw, ch);
}

// libx264's frames in decode order, each stamped 3000 x its display index;
// with `b_frames` 0, I and P frames only.
struct Coded {
  webrtc::EncodedImage image;
  // Position in display order, not in decode order. The low-delay test also uses -1 here to mark a
  // malformed unit that belongs to no picture.
  int64_t index;
};
// With B frames the encoder holds input back to reorder it, so a call to Encode may give nothing
// and a unit may belong to an earlier input. That is why the timestamp comes from the unit's own
// index and not from the loop counter.
std::vector<Coded> X264Coded(int width, int height, int frames, int key_interval, int b_frames) {
  testing::AvEncoder encoder("libx264", width, height, key_interval, b_frames);
  EXPECT_TRUE(encoder.ok());
  std::vector<testing::AvEncoder::Unit> units;
  for (int i = 0; i < frames && encoder.ok(); ++i)
    if (auto unit = encoder.Encode()) units.push_back(std::move(*unit));
  // Fetches the units still held back after the last input. Without this the end of the stream
  // would be lost and the callers' size checks would fail.
  for (testing::AvEncoder::Unit& unit : encoder.Flush()) units.push_back(std::move(unit));
  std::vector<Coded> coded;
  for (const testing::AvEncoder::Unit& unit : units)
    coded.push_back({vela::testing::EncodedImageOf(unit.data, unit.key, width, height,
                                                   static_cast<uint32_t>(3000 * unit.index)),
                     unit.index});
  return coded;
}

// A NAL unit written bit by bit: its RBSP gets the stop bit, the
// emulation-prevention bytes and a start code.
class NalWriter {
 public:
  explicit NalWriter(uint8_t header) : header_(header) {}
  // Returns the writer itself so that fields can be chained in bitstream order.
  NalWriter& Bits(uint32_t value, int count) {
    writer_.Bits(value, count);
    return *this;
  }
  NalWriter& Ue(uint32_t value) {
    writer_.Ue(value);
    return *this;
  }
  // The header byte goes in unescaped, ahead of the finished payload. Example: header 0x41 with
  // Ue(0), Ue(5), Ue(0) writes the bits 1, 00110, 1, and the stop bit fills the byte to 10011011,
  // so the unit is 00 00 00 01 41 9B.
  std::vector<uint8_t> Unit(bool short_start_code = false) const {
    std::vector<uint8_t> unit = {0, 0, 1};
    if (!short_start_code) unit.insert(unit.begin(), 0);
    unit.push_back(header_);
    // Finishes a copy, which leaves writer_ as it was, so Unit can be called again and more fields
    // can still be appended afterwards.
    const std::vector<uint8_t> payload = test::BitWriter(writer_).Finish();
    unit.insert(unit.end(), payload.begin(), payload.end());
    return unit;
  }

 private:
  const uint8_t header_;
  test::BitWriter writer_;
};

std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> joined;
  for (const std::vector<uint8_t>& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// `size` counts from the start code on and must not exceed the unit's length: resize would
// otherwise append zero bytes instead of cutting.
std::vector<uint8_t> Cut(std::vector<uint8_t> unit, size_t size) {
  unit.resize(size);
  return unit;
}

class EncodedCollector : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    webrtc::EncodedImage copy = image;
    // Copying an EncodedImage shares its data buffer. A new buffer with its own bytes keeps the
    // collected stream independent of whatever the encoder does with its buffer after this
    // callback returns.
    copy.SetEncodedData(webrtc::EncodedImageBuffer::Create(image.data(), image.size()));
    images.push_back(copy);
    return Result(Result::OK);
  }
  std::vector<webrtc::EncodedImage> images;
};

// The archive's OpenH264 1.9.0 encodes, Debian's 2.x decodes, in one
// process: each is the version it says, and every picture equals
// libavcodec's.
TEST(OpenH264DecoderTest, DecodesTheEnginesOwnEncoderExactlyInOneProcessWithBothVersions) {
  // Calls the statically linked symbol directly, while the fixture's library reports its version
  // through its own dlsym lookup. Different answers show that the two sets of same-named functions
  // have not been mixed up.
  Version engine{};
  WelsGetCodecVersionEx(&engine);
  EXPECT_EQ(engine.major, 1u);
  EXPECT_EQ(engine.minor, 9u);
  Fixture f;
  ASSERT_TRUE(f.library) << "libopenh264.so.7 (2.x) not loadable";
  EXPECT_EQ(f.library->version().rfind("2.", 0), 0u) << f.library->version();

  constexpr int kWidth = 320, kHeight = 180;
  std::unique_ptr<webrtc::VideoEncoder> encoder = vela::testing::CreateH264Encoder(kWidth, kHeight, 500, 800);
  EncodedCollector collected;
  encoder->RegisterEncodeCompleteCallback(&collected);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 800000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
  for (int i = 0; i < 20; ++i) {
    rtc::scoped_refptr<webrtc::I420Buffer> in = webrtc::I420Buffer::Create(kWidth, kHeight);
    // A diagonal ramp that shifts by 4 levels per frame, so successive pictures differ and delta
    // frames have something to code. The cast wraps at 256: x 319, y 179, i 19 gives 574, stored
    // as 62.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) in->MutableDataY()[y * in->StrideY() + x] = static_cast<uint8_t>(x + y + 4 * i);
    // Fills whole strides of the 90 chroma rows. U rises from 100 to 119 and V falls from 150 to
    // 131 over the 20 frames, so swapped or stale chroma planes would show in the comparison.
    memset(in->MutableDataU(), 100 + i, in->StrideU() * ((kHeight + 1) / 2));
    memset(in->MutableDataV(), 150 - i, in->StrideV() * ((kHeight + 1) / 2));
    // RTP timestamps start at 3000 rather than 0, so a decoder that dropped the timestamp and left
    // a zero could not pass the comparison below.
    webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(in)
                                   .set_timestamp_rtp(3000u * (i + 1))
                                   .set_timestamp_ms(33 * i)
                                   .build();
    // The first frame is requested as a key frame, which the decoder needs to start; the others
    // are requested as delta frames.
    std::vector<webrtc::VideoFrameType> types = {i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                         : webrtc::VideoFrameType::kVideoFrameDelta};
    ASSERT_EQ(encoder->Encode(frame, &types), WEBRTC_VIDEO_CODEC_OK);
  }
  encoder->Release();
  ASSERT_GE(collected.images.size(), 10u);  // its rate control may skip a frame

  ASSERT_TRUE(f.decoder->Configure(H264Settings(kWidth, kHeight)));
  vela::testing::AvDecoder reference(vela::testing::AvDecoder::Codec::kH264);
  ASSERT_TRUE(reference.ok());
  for (size_t i = 0; i < collected.images.size(); ++i) {
    SCOPED_TRACE(i);
    const webrtc::EncodedImage& image = collected.images[i];
    ASSERT_EQ(f.decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
    // Exactly one picture per Decode call, without delay. This also makes back() below the picture
    // of this very image.
    ASSERT_EQ(f.frames.frames.size(), i + 1);
    const webrtc::VideoFrame& out = f.frames.frames.back();
    EXPECT_EQ(out.timestamp(), image.Timestamp());
    EXPECT_TRUE(f.frames.qps.back().has_value());
    // The reference must likewise give one picture per image. If it held one back, the two
    // decoders would be compared one frame apart.
    auto pictures = reference.Decode(image.data(), image.size());
    ASSERT_TRUE(pictures && pictures->size() == 1u && pictures->front().i420);
    EXPECT_TRUE(SamePicture(*out.video_frame_buffer()->ToI420(), *pictures->front().i420));
  }
}

// The decoder delivers pictures of at most 4096 x 3112 in either
// orientation. OpenH264 2.x itself decodes none of more than 36864
// macroblocks (level 5.2's largest), so no picture with both sides past
// 3112 reaches that check: 4096 x 3112 is refused by the library.
TEST(OpenH264DecoderTest, PicturesUpTo4096OnTheLongSideAreDelivered) {
  struct Case {
    int width, height;
    int32_t result;
    const char* error;  // null: delivered
  };
  // In macroblocks, with sides rounded up to 16: 4096x2304 is 256 x 144 = 36864, exactly at the
  // library's limit, while 4096x3112 is 256 x 195 = 49920 and 3114x3200 is 195 x 200 = 39000, both
  // beyond it. 4098x100 is just 257 x 7 = 1799, so the library decodes it and the wrapper's own
  // check on the long side refuses it.
  const Case cases[] = {
      {4096, 2304, WEBRTC_VIDEO_CODEC_OK, nullptr},
      {2304, 4096, WEBRTC_VIDEO_CODEC_OK, nullptr},
      {4098, 100, WEBRTC_VIDEO_CODEC_ERROR, "openh264_decode error, width:4098, height:100"},
      {100, 4098, WEBRTC_VIDEO_CODEC_ERROR, "openh264_decode error, width:100, height:4098"},
      {4096, 3112, WEBRTC_VIDEO_CODEC_ERROR, "openh264_decode error, enumDecodeState:"},
      {3114, 3200, WEBRTC_VIDEO_CODEC_ERROR, "openh264_decode error, enumDecodeState:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    Fixture f;
    ASSERT_TRUE(f.library);
    const std::vector<webrtc::EncodedImage> stream = X264Stream(c.width, c.height, 1);
    ASSERT_EQ(stream.size(), 1u);
    ASSERT_TRUE(f.decoder->Configure(H264Settings(c.width, c.height)));
    // Captures errors from the Decode call alone: encoding and Configure are done before the scope
    // opens, and the sink is detached before its lines are examined.
    base::CapturingLogSink sink;
    {
      base::ScopedLogSink scoped(&sink, base::LogSeverity::kError);
      EXPECT_EQ(f.decoder->Decode(stream[0], false, 0), c.result);
    }
    if (!c.error) {
      ASSERT_EQ(f.frames.frames.size(), 1u);
      EXPECT_EQ(f.frames.frames[0].width(), c.width);
      EXPECT_EQ(f.frames.frames[0].height(), c.height);
    } else {
      // A refused picture must not reach the callback even where the library itself decoded it.
      EXPECT_TRUE(f.frames.frames.empty());
      EXPECT_TRUE(sink.Contains(c.error)) << c.error;
    }
  }
}

TEST(OpenH264DecoderTest, ResultsBeforeAndAroundTheFirstKeyFrame) {
  // The tests below use stream[0] as the key frame and stream[1] and stream[2] as the delta frames
  // that follow it.
  const std::vector<webrtc::EncodedImage> stream = X264Stream(160, 96, 3);
  ASSERT_EQ(stream.size(), 3u);
  {
    SCOPED_TRACE("not configured");
    Fixture f;
    ASSERT_TRUE(f.library);
    EXPECT_EQ(f.decoder->Decode(stream[0], false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  }
  {
    SCOPED_TRACE("no callback");
    Fixture f;
    ASSERT_TRUE(f.library);
    // The fixture has registered a callback, so it is taken away again here; Configure succeeds,
    // which leaves the missing callback as the sole reason for the refusal.
    f.decoder->RegisterDecodeCompleteCallback(nullptr);
    ASSERT_TRUE(f.decoder->Configure(H264Settings(160, 96)));
    EXPECT_EQ(f.decoder->Decode(stream[0], false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  }
  {
    SCOPED_TRACE("released");
    Fixture f;
    ASSERT_TRUE(f.library);
    ASSERT_TRUE(f.decoder->Configure(H264Settings(160, 96)));
    // Release undoes Configure: the same key frame gets the same result as on a decoder that was
    // not configured at all.
    f.decoder->Release();
    EXPECT_EQ(f.decoder->Decode(stream[0], false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  }
  Fixture f;
  ASSERT_TRUE(f.library);
  ASSERT_TRUE(f.decoder->Configure(H264Settings(160, 96)));
  // An image without data is a parameter error even while a key frame is still awaited; the
  // emptiness check takes precedence.
  EXPECT_EQ(f.decoder->Decode(webrtc::EncodedImage(), false, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  // A delta frame first is refused for a key frame, and not decoded.
  EXPECT_EQ(f.decoder->Decode(stream[1], false, 0), OpenH264DecoderImpl::kKeyFrameAwaited);
  EXPECT_TRUE(f.frames.frames.empty());
  EXPECT_EQ(f.decoder->Decode(stream[0], false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(f.decoder->Decode(stream[1], false, 0), WEBRTC_VIDEO_CODEC_OK);
  // Two pictures from four Decode calls: the empty image and the refused delta frame delivered
  // nothing.
  EXPECT_EQ(f.frames.frames.size(), 2u);
  // Configuring again (without Release) waits for a key frame again.
  ASSERT_TRUE(f.decoder->Configure(H264Settings(160, 96)));
  // stream[2] directly follows the last decoded frame, so the previous decoder state could have
  // decoded it. Its refusal shows that Configure discarded that state.
  EXPECT_EQ(f.decoder->Decode(stream[2], false, 0), OpenH264DecoderImpl::kKeyFrameAwaited);
  EXPECT_EQ(f.decoder->Decode(stream[0], false, 0), WEBRTC_VIDEO_CODEC_OK);
  // The collector is not cleared in between, so this counts the two pictures from before the
  // second Configure plus the new key frame.
  EXPECT_EQ(f.frames.frames.size(), 3u);
}

TEST(OpenH264DecoderTest, ACodedSizeChangeResetsTheDecoder) {
  const std::vector<webrtc::EncodedImage> small = X264Stream(320, 240, 2);
  const std::vector<webrtc::EncodedImage> large = X264Stream(640, 360, 3);
  ASSERT_EQ(small.size(), 2u);
  ASSERT_EQ(large.size(), 3u);
  for (bool key_first : {true, false}) {
    SCOPED_TRACE(key_first ? "key frame of the new size" : "delta frame of the new size");
    Fixture f;
    ASSERT_TRUE(f.library);
    ASSERT_TRUE(f.decoder->Configure(H264Settings(320, 240)));
    // Both frames of the small stream bring the decoder to a running state at 320x240, so what
    // follows is a size change and not a first frame.
    ASSERT_EQ(f.decoder->Decode(small[0], false, 0), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(f.decoder->Decode(small[1], false, 0), WEBRTC_VIDEO_CODEC_OK);
    base::CapturingLogSink sink;
    // Info level, because the size-change and Release lines checked at the end are not errors.
    base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
    if (key_first) {
      EXPECT_EQ(f.decoder->Decode(large[0], false, 0), WEBRTC_VIDEO_CODEC_OK);
      // Two small pictures plus the first large one: the key frame that triggers the reset is
      // itself decoded by the new decoder and not lost.
      ASSERT_EQ(f.frames.frames.size(), 3u);
      EXPECT_EQ(f.frames.frames.back().width(), 640);
      EXPECT_EQ(f.decoder->Decode(large[1], false, 0), WEBRTC_VIDEO_CODEC_OK);
      EXPECT_EQ(f.frames.frames.size(), 4u);
    } else {
      // The fresh decoder gets the delta frame (it has no parameter sets
      // for it); the next delta frame waits for a key frame.
      f.decoder->Decode(large[1], false, 0);
      // large[2] is refused before it reaches the library, which shows that the failed attempt
      // with large[1] put the decoder back into its wait for a key frame.
      EXPECT_EQ(f.decoder->Decode(large[2], false, 0), OpenH264DecoderImpl::kKeyFrameAwaited);
      EXPECT_EQ(f.decoder->Decode(large[0], false, 0), WEBRTC_VIDEO_CODEC_OK);
      EXPECT_EQ(f.frames.frames.back().width(), 640);
    }
    EXPECT_TRUE(sink.Contains("OpenH264DecoderImpl::Decode, detect size change, from 320x240, to 640x360"));
    EXPECT_TRUE(sink.Contains("OpenH264DecoderImpl::Release"));
  }
}

// Each picture gets a buffer of its own: frames a sink holds keep their
// pictures while the decoder goes on.
TEST(OpenH264DecoderTest, FramesASinkHoldsStayUnchanged) {
  // 105 frames: five whose pictures are held, then a hundred more that give the decoder ample
  // chance to write into a buffer it should have left alone.
  const std::vector<webrtc::EncodedImage> stream = X264Stream(192, 108, 105);
  ASSERT_EQ(stream.size(), 105u);
  Fixture f;
  ASSERT_TRUE(f.library);
  ASSERT_TRUE(f.decoder->Configure(H264Settings(192, 108)));
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> copies;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(f.decoder->Decode(stream[i], false, 0), WEBRTC_VIDEO_CODEC_OK);
    // A deep copy taken at the moment of delivery. It shares no memory with the decoder's output
    // and so serves as the record of what the picture was.
    copies.push_back(webrtc::I420Buffer::Copy(*f.frames.frames.back().video_frame_buffer()->ToI420()));
  }
  // These copies share the delivered buffers. Once the collector is cleared below, `held` is what
  // keeps them referenced on the test's side.
  const std::vector<webrtc::VideoFrame> held = f.frames.frames;
  f.frames.frames.clear();
  for (int i = 5; i < 105; ++i) {
    ASSERT_EQ(f.decoder->Decode(stream[i], false, 0), WEBRTC_VIDEO_CODEC_OK);
    f.frames.frames.clear();  // a renderer that lets go at once
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // If a later picture had been written into a held buffer, held[i] would have changed while
    // copies[i] would not.
    EXPECT_TRUE(SamePicture(*held[i].video_frame_buffer()->ToI420(), *copies[i]));
  }
}

TEST(OpenH264DecoderTest, ConfigureReportsItsDurationOnceAndAFailedOneNothing) {
  Fixture f;
  ASSERT_TRUE(f.library);
  // Twice without Release: the first OpenH264 decoder is let go (a
  // sanitizer tree's leak check sees it).
  ASSERT_TRUE(f.decoder->Configure(H264Settings(1280, 720)));
  ASSERT_TRUE(f.decoder->Configure(H264Settings(640, 360)));
  // One report per successful Configure, so two calls give two items; the checks below read the
  // second, for 640x360.
  ASSERT_EQ(f.events.items.size(), 2u);
  const DecoderErrorItem& item = f.events.items.back();
  EXPECT_FALSE(item.hw);
  EXPECT_EQ(item.method, 2);
  EXPECT_EQ(item.code, 0);
  EXPECT_EQ(item.codec, 3);
  EXPECT_EQ(item.codecName, "OpenH264");
  EXPECT_EQ(item.width, 640u);
  EXPECT_EQ(item.height, 360u);
  EXPECT_EQ(item.profiles, "unknown");
  EXPECT_GE(f.events.elapsed.back(), 0);
  webrtc::VideoDecoder::Settings vp8 = H264Settings(640, 360);
  // The same settings with another codec type, so that the codec alone makes Configure fail. The
  // count below must then still be 2.
  vp8.set_codec_type(webrtc::kVideoCodecVP8);
  EXPECT_FALSE(f.decoder->Configure(vp8));
  EXPECT_EQ(f.events.items.size(), 2u);
  const std::vector<webrtc::EncodedImage> stream = X264Stream(640, 360, 1);
  ASSERT_EQ(stream.size(), 1u);
  // A refused Configure must not leave the decoder unusable: a valid one afterwards works and
  // decodes.
  ASSERT_TRUE(f.decoder->Configure(H264Settings(640, 360)));
  EXPECT_EQ(f.decoder->Decode(stream[0], false, 0), WEBRTC_VIDEO_CODEC_OK);
}

TEST(OpenH264DecoderTest, TheH264SectionRoutesOpenH264sMessagesAndOnlyLogsLowDelay) {
  const std::vector<webrtc::EncodedImage> stream = X264Stream(160, 96, 2);
  ASSERT_EQ(stream.size(), 2u);
  // `wels_lines` and `low_delay_line` say which log lines the JSON must produce; with an empty
  // section neither appears.
  struct Case {
    const char* json;
    bool wels_lines;
    bool low_delay_line;
  };
  const Case cases[] = {{R"({"h264Config":{}})", false, false},
                        {R"({"h264Config":{"openh264Debug":true}})", true, false},
                        {R"({"h264Config":{"lowDelayDec":true}})", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::shared_ptr<MvxConfig> config = CreateNewMvxConfig();
    config->UpdateConfig(c.json);
    base::CapturingLogSink sink;
    base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
    // Built after the sink is attached, since the constructor writes the version line that is
    // checked at the end of the loop.
    Fixture f(config);
    ASSERT_TRUE(f.library);
    ASSERT_TRUE(f.decoder->Configure(H264Settings(160, 96)));
    EXPECT_EQ(f.decoder->Decode(stream[0], false, 0), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(f.decoder->Decode(stream[1], false, 0), WEBRTC_VIDEO_CODEC_OK);
    // The same two pictures in each case: neither setting may change what is delivered for a
    // stream without B frames.
    EXPECT_EQ(f.frames.frames.size(), 2u);
    // Lines with this prefix are the library's own messages. CreateDecoder installs the trace
    // callback when it is given a trace sink, and does so before Initialize.
    EXPECT_EQ(sink.Contains("[wels]level:"), c.wels_lines);
    EXPECT_EQ(sink.Contains("OpenH264DecoderImpl::InitDecode, enable low delay decoding"), c.low_delay_line);
    EXPECT_TRUE(sink.Contains(std::string("OpenH264DecoderImpl ctor, version:") + f.library->version() +
                              ", low delay:" + (c.low_delay_line ? "1" : "0")));
  }
}

TEST(H264CarriesBSliceTest, ReadsTheSliceTypeOfEveryCodedSlice) {
  // Slice headers: first_mb_in_slice, slice_type, pic_parameter_set_id.
  auto slice = [](uint8_t header, uint32_t first_mb, uint32_t slice_type) {
    // The Ue(0) after slice_type stands for pic_parameter_set_id and gives a reader that stops at
    // slice_type something to leave unread. In H.264, slice types 5 to 9 repeat 0 to 4, so 1 and 6
    // both mean B.
    return NalWriter(header).Ue(first_mb).Ue(slice_type).Ue(0);
  };
  // Parameter sets are just there to be skipped: a scan that read the first unit alone would miss
  // the slice behind them.
  const std::vector<uint8_t> sps = NalWriter(0x67).Bits(0x4d001e, 24).Ue(0).Unit();
  const std::vector<uint8_t> pps = NalWriter(0x68).Ue(0).Ue(0).Unit();
  // 2^23 - 1: its ue(v) is 23 zero bits, a one and 23 zero bits, so two
  // emulation-prevention bytes land before slice_type.
  const std::vector<uint8_t> escaped_b = slice(0x01, (1u << 23) - 1, 6).Unit();
  // slice_type's bits begin in the fourth byte of the slice data.
  const std::vector<uint8_t> long_b = slice(0x01, (1u << 12) - 1 + 0xabc, 6).Unit();
  struct Case {
    const char* name;
    std::vector<uint8_t> unit;
    // An unreadable header counts as "no B slice". That matters to the decoder, where a true
    // result under low delay causes a reset.
    bool b_slice;
  };
  // The low five bits of the header byte are the unit type: 0x01, 0x21 and 0x41 give 1, 0x65 gives
  // 5, 0x74 gives 20 and 0x06 gives 6; slice types are expected to be read from types 1 and 5. Cut
  // sizes include four start-code bytes and the header, so Cut(long_b, 8) leaves 24 bits, one
  // fewer than the 25 that first_mb_in_slice 6843 takes.
  const Case cases[] = {
      {"P slice", slice(0x41, 0, 5).Unit(), false},
      {"P slice, type 0", slice(0x41, 0, 0).Unit(), false},
      {"B slice, type 1", slice(0x01, 0, 1).Unit(), true},
      {"B slice, type 6", slice(0x21, 0, 6).Unit(), true},
      {"I slice of an IDR unit after SPS and PPS", Joined({sps, pps, slice(0x65, 0, 7).Unit()}), false},
      {"B slice type in an IDR unit", slice(0x65, 0, 6).Unit(), true},
      {"SP and SI slices", Joined({slice(0x41, 0, 3).Unit(), slice(0x41, 20, 9).Unit()}), false},
      {"a P slice, then a B slice of the same picture",
       Joined({slice(0x41, 0, 5).Unit(), slice(0x01, 40, 1).Unit(true)}), true},
      {"B slice behind a 3-byte start code", slice(0x01, 0, 6).Unit(true), true},
      {"B slice type in a slice extension unit", slice(0x74, 0, 6).Unit(), false},
      {"B slice type in an SEI unit", slice(0x06, 0, 6).Unit(), false},
      {"B slice with emulation-prevention bytes in its header", escaped_b, true},
      {"the same cut inside the escaped first_mb_in_slice", Cut(escaped_b, 8), false},
      {"B slice header with slice_type in its fourth byte", long_b, true},
      {"the same cut before slice_type ends", Cut(long_b, 8), false},
      {"slice unit of its header byte only", Cut(slice(0x01, 0, 1).Unit(), 5), false},
      {"slice_type out of range", slice(0x01, 0, 11).Unit(), false},
      {"ue(v) of 32 leading zero bits", NalWriter(0x01).Bits(0, 32).Bits(1, 1).Ue(1).Unit(), false},
      {"slice data all zero, escaped", {0, 0, 0, 1, 0x01, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 3}, false},
      {"no start code", {0x01, 0x70, 0x3c}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(H264CarriesBSlice(c.unit), c.b_slice);
  }
  // libx264's streams: a frame carries B slices when a frame shown after
  // it was decoded before it.
  for (int b_frames : {0, 1, 3}) {
    SCOPED_TRACE(::testing::Message() << b_frames << " B frames");
    const std::vector<Coded> stream = X264Coded(160, 96, 40, 16, b_frames);
    ASSERT_GE(stream.size(), 40u);
    // Starts below the first display index, so frame 0 does not count as shown before something
    // already decoded.
    int64_t latest = -1;
    int b_count = 0;
    for (const Coded& frame : stream) {
      SCOPED_TRACE(frame.index);
      const bool b = H264CarriesBSlice(rtc::MakeArrayView(frame.image.data(), frame.image.size()));
      // Example in decode order 0, 3, 1, 2: frame 3 raises `latest` to 3, and frames 1 and 2 then
      // lie below it and must be B frames.
      EXPECT_EQ(b, frame.index < latest);
      b_count += b;
      latest = std::max(latest, frame.index);
    }
    // Ensures that the comparison above met real B frames where they were requested; a stream
    // without them would have passed it trivially.
    EXPECT_EQ(b_count > 0, b_frames > 0);
  }
}

// Under "lowDelayDec" the first frame that carries a B slice resets the
// decoder, which then waits for a key frame; later B frames do not reset it.
// Every picture delivered is libavcodec's of the same display index, in
// display order.
TEST(OpenH264DecoderTest, UnderLowDelayTheFirstBFrameResetsTheDecoderOnce) {
  constexpr int kWidth = 320, kHeight = 180, kFrames = 48, kKeyInterval = 16;
  const std::vector<Coded> b_stream = X264Coded(kWidth, kHeight, kFrames, kKeyInterval, 2);
  const std::vector<Coded> p_stream = X264Coded(kWidth, kHeight, kFrames, kKeyInterval, 0);
  ASSERT_EQ(b_stream.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(p_stream.size(), static_cast<size_t>(kFrames));
  // Display index -> libavcodec's picture, of each clean stream.
  auto reference = [](const std::vector<Coded>& stream) {
    vela::testing::AvDecoder decoder(vela::testing::AvDecoder::Codec::kH264);
    EXPECT_TRUE(decoder.ok());
    // The reference decoder outputs in display order, so a picture's position in this vector is
    // its display index.
    std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> pictures;
    for (const Coded& frame : stream) {
      auto out = decoder.Decode(frame.image.data(), frame.image.size());
      if (out)
        for (const auto& picture : *out) pictures.push_back(picture.i420);
    }
    return pictures;
  };
  const auto b_reference = reference(b_stream);
  const auto p_reference = reference(p_stream);
  // The reference is not flushed, so its last few pictures may be missing; four are allowed for.
  // The comparison at the end skips display indices beyond the vector.
  ASSERT_GE(b_reference.size(), static_cast<size_t>(kFrames - 4));
  ASSERT_GE(p_reference.size(), static_cast<size_t>(kFrames - 4));
  // A delta frame of one slice whose header cannot be read, put after
  // frame 5.
  auto with = [&](std::vector<uint8_t> unit) {
    std::vector<Coded> stream = p_stream;
    // Inserted behind frames 0 to 5 and marked as a delta frame, so it arrives in the middle of a
    // running decode where no key frame is awaited.
    stream.insert(stream.begin() + 6, Coded{vela::testing::EncodedImageOf(unit, false, kWidth, kHeight, 0), -1});
    return stream;
  };
  // With two B frames between references, the third unit in decode order is expected to be the
  // first B frame; the assertion below confirms it.
  const std::vector<uint8_t> b_frame(b_stream[2].image.data(), b_stream[2].image.data() + b_stream[2].image.size());
  ASSERT_TRUE(H264CarriesBSlice(b_frame));
  const std::vector<webrtc::H264::NaluIndex> nalus = webrtc::H264::FindNaluIndices(b_frame.data(), b_frame.size());
  ASSERT_FALSE(nalus.empty());
  // The unit must start with the slice itself. If another unit came first, the cut below would
  // keep that unit's header byte and not the slice's.
  ASSERT_EQ(webrtc::H264::ParseNaluType(b_frame[nalus[0].payload_start_offset]), webrtc::H264::kSlice);
  // payload_start_offset points at the NAL header byte, so adding 1 keeps the start code and that
  // byte and drops the slice header entirely.
  const std::vector<uint8_t> b_header = Cut(b_frame, nalus[0].payload_start_offset + 1);
  struct Case {
    const char* name;
    bool low_delay;
    std::vector<Coded> stream;
    // A pointer, so that cases share the decoded reference pictures; those vectors outlive the
    // loop.
    const std::vector<rtc::scoped_refptr<webrtc::I420Buffer>>* reference;
    bool resets;
  };
  const Case cases[] = {
      {"B frames, low delay", true, b_stream, &b_reference, true},
      {"B frames", false, b_stream, &b_reference, false},
      {"I and P frames, low delay", true, p_stream, &p_reference, false},
      {"a B frame cut after its NAL header byte, low delay", true, with(b_header), &p_reference, false},
      {"a slice of zero bytes and emulation-prevention bytes, low delay", true,
       with({0, 0, 0, 1, 0x01, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0}), &p_reference, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<MvxConfig> config = CreateNewMvxConfig();
    config->UpdateConfig(c.low_delay ? R"({"h264Config":{"lowDelayDec":true}})" : "{}");
    base::CapturingLogSink sink;
    base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
    Fixture f(config);
    ASSERT_TRUE(f.library);
    ASSERT_TRUE(f.decoder->Configure(H264Settings(kWidth, kHeight)));
    // Pictures delivered before the reset (display indices 0 on), and the
    // display index from which every picture is delivered after it.
    size_t before = 0;
    int64_t from = 0, latest = -1;
    bool reset = false, awaiting_key = false;
    for (size_t i = 0; i < c.stream.size(); ++i) {
      const Coded& frame = c.stream[i];
      SCOPED_TRACE(::testing::Message() << "frame " << i << ", display index " << frame.index);
      // Taken before Decode, so that the reset branch can check that the triggering frame
      // delivered nothing.
      const size_t delivered = f.frames.frames.size();
      const int32_t result = f.decoder->Decode(frame.image, false, 0);
      // Skipped before `latest` and the reset state are touched, so the frames after the malformed
      // unit are judged as if it had not been there.
      if (frame.index < 0) continue;  // the malformed unit: any result but a crash
      // A B frame: one shown after it was decoded before it.
      const bool b = frame.index < latest;
      latest = std::max(latest, frame.index);
      // Tested ahead of the key-frame wait, because the triggering B frame gets a decode error
      // while the delta frames after it get kKeyFrameAwaited. `!reset` limits this branch to the
      // first B frame.
      if (c.resets && b && !reset) {
        // The frame goes to the fresh decoder, which has no parameter sets.
        reset = awaiting_key = true;
        before = delivered;
        EXPECT_NE(result, WEBRTC_VIDEO_CODEC_OK);
        EXPECT_EQ(f.frames.frames.size(), delivered);
      } else if (awaiting_key && frame.image._frameType != webrtc::VideoFrameType::kVideoFrameKey) {
        EXPECT_EQ(result, OpenH264DecoderImpl::kKeyFrameAwaited);
      } else {
        // Set by the key frame that ends the wait; without a reset `from` stays 0 and the whole
        // stream is expected.
        if (awaiting_key) from = frame.index;
        awaiting_key = false;
        EXPECT_EQ(result, WEBRTC_VIDEO_CODEC_OK);
      }
    }
    EXPECT_EQ(reset, c.resets);
    EXPECT_EQ(sink.LinesContaining("OpenH264DecoderImpl::Decode, has b frame -> reset decoder").size(),
              c.resets ? 1u : 0u);
    // The reset's decoder is made without low delay.
    EXPECT_EQ(sink.LinesContaining("OpenH264DecoderImpl::InitDecode, enable low delay decoding").size(),
              c.low_delay ? 1u : 0u);
    // Checked while the fixture is still alive, so a Release line here cannot stem from the
    // decoder's destruction.
    EXPECT_EQ(sink.Contains("OpenH264DecoderImpl::Release"), c.resets);
    if (c.resets) {
      EXPECT_GT(from, 0);
    }
    // Pictures of display indices 0 to `before` - 1 and from `from` on, in
    // display order, each libavcodec's.
    ASSERT_FALSE(f.frames.frames.empty());
    // Example: with `before` 1 and the next key frame at display index 16, 1 + 48 - 16 = 33
    // pictures are expected. Without a reset it is 0 + 48 - 0 = 48.
    const size_t expected = before + static_cast<size_t>(kFrames - from);
    EXPECT_GE(f.frames.frames.size(), expected - 2);  // OpenH264 may still hold the last ones
    EXPECT_LE(f.frames.frames.size(), expected);
    for (size_t k = 0; k < f.frames.frames.size(); ++k) {
      const webrtc::VideoFrame& out = f.frames.frames[k];
      SCOPED_TRACE(::testing::Message() << "picture " << k);
      // Maps the delivery position to the display index across the gap. With `before` 1 and `from`
      // 16, picture 0 is index 0 and picture 1 is index 16, whose timestamp must be 48000.
      const int64_t index = k < before ? static_cast<int64_t>(k) : from + static_cast<int64_t>(k - before);
      EXPECT_EQ(out.timestamp(), static_cast<uint32_t>(3000 * index));
      if (index < static_cast<int64_t>(c.reference->size())) {
        EXPECT_TRUE(SamePicture(*out.video_frame_buffer()->ToI420(), *(*c.reference)[index]));
      }
    }
  }
}

TEST(H264DecoderFactoryTest, ThePipelineFlagChoosesTheDecoder) {
  struct Case {
    const char* json;
    const char* implementation;
  };
  // OpenH264 is chosen when videoPipelineOptimizeV3 is false and videoPipelineOptimize is not set.
  // The empty configuration gives FFmpeg, as does either flag set to true.
  const Case cases[] = {{"{}", "FFmpeg"},
                        {R"({"sdkConfig":{"videoPipelineOptimizeV3":false}})", "OpenH264"},
                        {R"({"sdkConfig":{"videoPipelineOptimizeV3":false,"videoPipelineOptimize":true}})", "FFmpeg"},
                        {R"({"sdkConfig":{"videoPipelineOptimizeV3":true}})", "FFmpeg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::shared_ptr<MvxConfig> config = CreateNewMvxConfig();
    config->UpdateConfig(c.json);
    base::CapturingLogSink sink;
    std::unique_ptr<webrtc::VideoDecoder> decoder;
    {
      base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
      decoder = CreateH264Decoder(config);
    }
    ASSERT_TRUE(decoder);
    EXPECT_STREQ(decoder->ImplementationName(), c.implementation);
    // Both choices log this same line, so it cannot tell which decoder was made;
    // ImplementationName does that.
    EXPECT_TRUE(sink.Contains("Creating H264DecoderImpl."));
    // Either decoder decodes and reports its Configure.
    auto* extension = dynamic_cast<VideoDecoderExtension*>(decoder.get());
    ASSERT_TRUE(extension);
    Events events;
    extension->SetDecoderEvents(&events);
    Frames frames;
    decoder->RegisterDecodeCompleteCallback(&frames);
    ASSERT_TRUE(decoder->Configure(H264Settings(320, 180)));
    ASSERT_EQ(events.items.size(), 1u);
    EXPECT_EQ(events.items[0].method, 2);
    // The report must carry the same name that ImplementationName returns, whichever decoder was
    // chosen.
    EXPECT_EQ(events.items[0].codecName, c.implementation);
    EXPECT_EQ(events.items[0].profiles, "unknown");
    EXPECT_EQ(events.items[0].width, 320u);
    EXPECT_EQ(events.items[0].height, 180u);
    const std::vector<webrtc::EncodedImage> stream = X264Stream(320, 180, 2);
    for (const webrtc::EncodedImage& image : stream) EXPECT_EQ(decoder->Decode(image, false, 0), 0);
    // One picture for each of the two frames, with no flush: neither decoder may hold back a
    // picture of this stream.
    EXPECT_EQ(frames.frames.size(), 2u);
  }
}

TEST(H264DecoderFactoryTest, AFailedConfigureOfTheFfmpegDecoderReportsNothing) {
  std::unique_ptr<webrtc::VideoDecoder> decoder = CreateH264Decoder(CreateNewMvxConfig());
  // Confirms the default choice first, so that the test cannot silently run against the other
  // decoder.
  ASSERT_STREQ(decoder->ImplementationName(), "FFmpeg");
  Events events;
  // The cast to a reference throws on a mismatch, where the pointer form would give null, so no
  // separate check is needed.
  dynamic_cast<VideoDecoderExtension&>(*decoder).SetDecoderEvents(&events);
  webrtc::VideoDecoder::Settings vp8 = H264Settings(320, 180);
  vp8.set_codec_type(webrtc::kVideoCodecVP8);
  EXPECT_FALSE(decoder->Configure(vp8));
  EXPECT_TRUE(events.items.empty());
}

}  // namespace openh264_decoder_impl_test
}  // namespace vela::media
