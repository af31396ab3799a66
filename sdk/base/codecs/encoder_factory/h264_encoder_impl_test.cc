/*
 * Drives the simulcast H.264 encoder with synthetic pictures and checks its return codes, layer
 * states, log lines, library parameters and delivered access units. A test usually builds a
 * Fixture, passes the result of Codec() to InitEncode, feeds Frame() pictures to Encode and reads
 * what the Recorder collected per simulcast index; a Decoder turns the output back into pictures
 * where size or content matters. Streams, allocations and frame-type lists count from the lowest
 * resolution up, while layer() and keeper() count from the highest down, so with three streams
 * stream 0 is encoder layer 2. Log counts cover what is logged while a LineRecorder lives, which
 * is why recorders are created right before the step they measure.
 */
#include "sdk/base/codecs/encoder_factory/h264_encoder_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_decoder.h"
#include "common_video/h264/h264_common.h"
#include "media/base/codec.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/time_utils.h"
#include "testing/codecs/h264_simulcast_codec.h"
#include "testing/common/log_lines.h"
#include "third_party/openh264/src/codec/api/svc/codec_api.h"

namespace vela::media {
namespace {

using vela::testing::LineRecorder;

using Stream = vela::testing::H264Stream;

// Streams lowest first, as the engine orders them.
const std::vector<Stream>& kThreeLayers = vela::testing::kThreeH264Layers;

// Key frames only when asked.
webrtc::VideoCodec Codec(const std::vector<Stream>& streams, int temporal_layers = 1, bool screen = false) {
  return vela::testing::H264SimulcastCodec(
      {.streams = streams, .temporal_layers = temporal_layers, .screen = screen, .key_frame_interval = 0});
}

// One core, payloads of at most 1200 bytes, no loss notification. All InitEncode calls here share
// this set, so the core count given to the encoder does not vary with the machine.
const webrtc::VideoEncoder::Settings kSettings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);

// Frame `n` of a moving gradient at 30 fps (flat at `luma` when given).
webrtc::VideoFrame Frame(int width, int height, int n, std::optional<uint8_t> luma = std::nullopt) {
  // The three timestamps below come from one millisecond value, so they agree: n = 1 gives 100033
  // ms and 100033 * 90 = 9002970 on the 90 kHz RTP clock. Tests that count `n` up across several
  // Encode calls do so to keep time moving forward.
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  // The gradient wraps at 256 through the cast: with n = 0, x = 200 and y = 50 make 300, stored as
  // 44. Each step of `n` adds 3 to every sample, so successive pictures differ.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      buffer->MutableDataY()[y * buffer->StrideY() + x] = luma ? *luma : static_cast<uint8_t>(x + 2 * y + 3 * n);
  // 128 is neutral chroma, which leaves a grey picture. Stride times height fills the row padding
  // as well, so no byte of the plane stays uninitialised.
  std::memset(buffer->MutableDataU(), 128, static_cast<size_t>(buffer->StrideU()) * buffer->ChromaHeight());
  std::memset(buffer->MutableDataV(), 128, static_cast<size_t>(buffer->StrideV()) * buffer->ChromaHeight());
  const int64_t ms = 100000 + n * 33;
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_rtp(static_cast<uint32_t>(ms * 90))
      .set_timestamp_ms(ms)
      .set_ntp_time_ms(ms)
      .build();
}

// Collects the delivered images of all layers, with byte copies taken inside the callback.
// Comparing an image with its copy later shows whether the encoder wrote into a buffer it had
// already handed out.
class Recorder : public webrtc::EncodedImageCallback {
 public:
  struct Output {
    webrtc::EncodedImage image;  // shares the encoder's buffer, as the engine does
    std::vector<uint8_t> bytes;  // what it held when delivered
    // What a holder of the image's buffer (the frame transformers, the video
    // dump) read when delivered: the buffer whole.
    std::vector<uint8_t> buffer_bytes;
    webrtc::CodecSpecificInfoH264 h264;
    // The simulcast index, lowest resolution 0, or -1 for an image that carries no spatial index.
    int index;
  };

  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    EXPECT_EQ(info->codecType, webrtc::kVideoCodecH264);
    // Stays empty when the image has no buffer object. It is kept apart from `bytes` because a
    // buffer can be longer than the image in it: `bytes` follows image.size(), this follows the
    // buffer's own size.
    std::vector<uint8_t> buffer_bytes;
    if (auto buffer = image.GetEncodedData()) buffer_bytes.assign(buffer->data(), buffer->data() + buffer->size());
    // Storing `image` takes another reference to its buffer, not a copy of the data; the two
    // vectors are the real copies. They have to be made here, before the reference may be dropped
    // below.
    outputs.push_back({image, std::vector<uint8_t>(image.data(), image.data() + image.size()), std::move(buffer_bytes),
                       info->codecSpecific.H264, image.SpatialIndex().value_or(-1)});
    // Let go at once, as the engine does once it sent the frame: the encoder
    // may then reuse the buffer.
    if (!keep_images) outputs.back().image.ClearEncodedData();
    return Result(Result::OK);
  }
  // True leaves each stored image holding its buffer, so a test can check that later output went
  // elsewhere. False drops the reference after copying; then `bytes`, `buffer_bytes` and fields
  // such as the QP are what remains to read. Set it before the first Encode.
  bool keep_images = true;
  // The pointers lead into `outputs`, so they are valid until the next delivery or clear(). Take
  // them after the last Encode a check depends on. The order is the delivery order, so entry k is
  // the k-th image of that stream.
  std::vector<const Output*> ForIndex(int index) const {
    std::vector<const Output*> found;
    for (const Output& o : outputs)
      if (o.index == index) found.push_back(&o);
    return found;
  }

  // Delivery order over all streams mixed. Tests clear it between steps so that counts and first
  // entries belong to the newest frame.
  std::vector<Output> outputs;
};

// The release's H.264 decoder.
class Decoder : public webrtc::DecodedImageCallback {
 public:
  // Configured for up to 1920x1080, which covers every layer size used here, and registered as its
  // own callback, so a decoded picture comes back through Decoded().
  Decoder() : decoder_(webrtc::H264Decoder::Create()) {
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    settings.set_max_render_resolution({1920, 1080});
    settings.set_number_of_cores(1);
    EXPECT_TRUE(decoder_->Configure(settings));
    decoder_->RegisterDecodeCompleteCallback(this);
  }
  // Released while the object is still whole, because the decoder holds `this` as its callback.
  ~Decoder() override { decoder_->Release(); }
  // The decoded picture of `image`, or null.
  rtc::scoped_refptr<webrtc::I420BufferInterface> Decode(const webrtc::EncodedImage& image) {
    // Cleared first, so a call that succeeds without delivering a picture returns null and not the
    // picture of the previous call. The result is read as soon as the decoder returns, so
    // Decoded() has to run inside that call.
    last_ = nullptr;
    if (decoder_->Decode(image, false, 0) != WEBRTC_VIDEO_CODEC_OK) return nullptr;
    return last_;
  }
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    // Holds a reference beyond the callback, since the frame itself belongs to the caller.
    // ToI420() gives the plain planes that the size and luma checks read.
    last_ = frame.video_frame_buffer()->ToI420();
    return 0;
  }

 private:
  std::unique_ptr<webrtc::VideoDecoder> decoder_;
  rtc::scoped_refptr<webrtc::I420BufferInterface> last_;
};

// Counts width() samples from the start of each row and steps by the stride, so row padding does
// not enter the mean. The picture must not be empty, as the sum is divided by its area.
double MeanLuma(const webrtc::I420BufferInterface& picture) {
  double sum = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) sum += picture.DataY()[y * picture.StrideY() + x];
  return sum / (picture.width() * picture.height());
}

// An encoder over its own configuration object.
struct Fixture {
  // Member order matters: `config` is built before `encoder`, which takes it in its constructor,
  // and `encoder` is destroyed before `recorder`, which it holds as its callback.
  explicit Fixture(H264EncoderSettings settings = {})
      : config(CreateNewMvxConfig()), encoder(webrtc::SdpVideoFormat("H264"), config, settings) {
    encoder.RegisterEncodeCompleteCallback(&recorder);
  }
  // Runs `change` under the configuration's lock. The tests call it before InitEncode, so that the
  // encoder parameters are built from the changed values.
  void Configure(const std::function<void(MvxConfig&)>& change) { config->WithLock(change); }
  std::shared_ptr<MvxConfig> config;
  Recorder recorder;
  H264EncoderImpl encoder;
};

webrtc::VideoBitrateAllocation Allocation(const std::vector<uint32_t>& by_stream) {
  webrtc::VideoBitrateAllocation allocation;
  // A stream's whole rate goes to its temporal layer 0, in bits per second. {300000, 0, 2500000}
  // gives stream 1 an explicit 0, while {100000} leaves the streams above 0 unset.
  for (size_t s = 0; s < by_stream.size(); ++s) allocation.SetBitrate(s, 0, by_stream[s]);
  return allocation;
}

// ---- Bad input ---------------------------------------------------------------

TEST(H264EncoderImplTest, BadSettingsGetACodeAndLeaveThePreviousLayers) {
  // `change` spoils one field of otherwise good settings; `absent` passes a null pointer instead.
  // In both cases the call has to fail before it touches the layers already running.
  const struct {
    const char* name;
    std::function<void(webrtc::VideoCodec&)> change;
    bool absent;
    int result;
  } cases[] = {
      {"settings absent", nullptr, true, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
      {"wrong codec", [](webrtc::VideoCodec& c) { c.codecType = webrtc::kVideoCodecVP8; }, false,
       WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
      {"frame rate 0", [](webrtc::VideoCodec& c) { c.maxFramerate = 0; }, false, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
      {"width 0", [](webrtc::VideoCodec& c) { c.width = 0; }, false, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
      {"height 0", [](webrtc::VideoCodec& c) { c.height = 0; }, false, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    webrtc::VideoCodec good = Codec(kThreeLayers);
    ASSERT_EQ(f.encoder.InitEncode(&good, kSettings), 0);
    // Copied from the settings that were just accepted, so the one changed field is the sole
    // reason for the refusal.
    webrtc::VideoCodec bad = good;
    if (c.change) c.change(bad);
    EXPECT_EQ(f.encoder.InitEncode(c.absent ? nullptr : &bad, kSettings), c.result);
    // Refused before anything was released: the three layers still encode.
    EXPECT_EQ(f.encoder.number_of_encoders(), 3u);
    EXPECT_EQ(f.encoder.Encode(Frame(1280, 720, 0), nullptr), 0);
    EXPECT_EQ(f.recorder.outputs.size(), 3u);
  }
}

// Takes one encoder through the states in which a call is refused: before any InitEncode, after an
// InitEncode that failed, initialised but given a frame rate of 0, and initialised without a
// callback. The order matters, since each step starts from what the one before left.
TEST(H264EncoderImplTest, UnsupportedOrUninitialisedUseGetTheirCodes) {
  Fixture f;
  const webrtc::VideoFrame frame = Frame(320, 180, 0);
  EXPECT_EQ(f.encoder.Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_EQ(f.encoder.SetRateAllocation(Allocation({100000}), 30), WEBRTC_VIDEO_CODEC_UNINITIALIZED);

  // Three temporal layers: refused after a release, no encoders left.
  webrtc::VideoCodec three = Codec(kThreeLayers, 3);
  EXPECT_EQ(f.encoder.InitEncode(&three, kSettings), WEBRTC_VIDEO_CODEC_ERR_SIMULCAST_PARAMETERS_NOT_SUPPORTED);
  EXPECT_EQ(f.encoder.number_of_encoders(), 0u);
  EXPECT_EQ(f.encoder.Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);

  // A good InitEncode after the refused one brings the same encoder back into use, so a failure
  // does not lock it.
  webrtc::VideoCodec one = Codec({kThreeLayers[0]});
  ASSERT_EQ(f.encoder.InitEncode(&one, kSettings), 0);
  EXPECT_EQ(f.encoder.SetRateAllocation(Allocation({100000}), 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  // A frame rate of 0 through the engine's interface changes nothing either.
  const uint32_t target = f.encoder.layer(0).target_bps;
  // SetRates returns nothing, so the target read before and after is what shows that the 150000
  // was not taken over.
  f.encoder.SetRates(webrtc::VideoEncoder::RateControlParameters(Allocation({150000}), 0));
  EXPECT_EQ(f.encoder.layer(0).target_bps, target);

  LineRecorder log;
  // The encoder is initialised at this point, so the code returned by the next Encode comes from
  // the missing callback, and the log line confirms it.
  f.encoder.RegisterEncodeCompleteCallback(nullptr);
  EXPECT_EQ(f.encoder.Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_EQ(log.Count("has not been set with RegisterEncodeCompleteCallback()"), 1u);
}

TEST(H264EncoderImplTest, AFourthSimulcastStreamIsLoggedAndThreeAreEncoded) {
  Fixture f;
  webrtc::VideoCodec codec = Codec(kThreeLayers);
  // Raises the count alone; three streams were filled in. The first three are the ones encoded, so
  // the fourth entry's contents do not matter.
  codec.numberOfSimulcastStreams = 4;
  LineRecorder log;
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  EXPECT_EQ(log.Count("4 simulcast streams, encoding the first 3"), 1u);
  EXPECT_EQ(f.encoder.number_of_encoders(), 3u);
  EXPECT_EQ(f.encoder.Encode(Frame(1280, 720, 0), nullptr), 0);
  EXPECT_EQ(f.recorder.outputs.size(), 3u);
}

// ---- Layer control -----------------------------------------------------------

TEST(H264EncoderImplTest, AdaptedFramerateRatio) {
  // One call and the state it should leave. `stream` is a simulcast index, `ratio` is numerator
  // and denominator, and `result` is the new whole frame rate or -1 for a refused call.
  struct Call {
    int32_t stream;
    std::pair<int32_t, int32_t> ratio;
    int32_t result;
    int32_t output_fps;  // of the keeper of stream 0 afterwards
  };
  // Each ratio applies to the rate the previous call left, starting from 30: 30 * 1/2 = 15, then
  // 15 * 1/2 = 7.5, cut to 7. With a minimum of 10 that second step is refused and 15 stays. Both
  // bounds are inclusive: 30 * 1/6 = 5 passes a minimum of 5 and 30 * 1/1 passes the maximum, but
  // 30 * 2/1 = 60 does not.
  const struct {
    const char* name;
    float min_fps;
    std::vector<Call> calls;
  } cases[] = {
      {"halves compound and truncate", 5, {{0, {1, 2}, 15, 15}, {0, {1, 2}, 7, 7}}},
      {"below the minimum fails, keeper unchanged", 10, {{0, {1, 2}, 15, 15}, {0, {1, 2}, -1, 15}}},
      {"denominator 0 goes back to the maximum", 5, {{0, {1, 2}, 15, 15}, {0, {7, 0}, 30, 30}}},
      {"exactly the minimum", 5, {{0, {1, 6}, 5, 5}}},
      {"exactly the maximum", 5, {{0, {1, 1}, 30, 30}}},
      {"above the maximum", 5, {{0, {2, 1}, -1, 30}}},
      {"unknown streams", 5, {{3, {1, 2}, -1, 30}, {-1, {1, 2}, -1, 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264EncoderSettings settings;
    settings.streams[0].min_framerate = c.min_fps;
    // A new encoder for each case, because the adapted rates compound and would carry over into
    // the next one.
    Fixture f(settings);
    webrtc::VideoCodec codec = Codec(kThreeLayers);
    ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
    for (const Call& call : c.calls) {
      EXPECT_EQ(f.encoder.SetAdaptedFramerateRatio(call.stream, call.ratio), call.result);
      // Stream 0 is the lowest resolution: encoder layer 2.
      EXPECT_EQ(f.encoder.keeper(2).GetOutputFps(), call.output_fps);
      // The top stream is not addressed by any case, so its keeper has to stay at 30 whatever
      // happens to stream 0.
      EXPECT_EQ(f.encoder.keeper(0).GetOutputFps(), 30);
    }
  }
}

TEST(H264EncoderImplTest, KeeperRatesAndGrid) {
  // The output rate is the lower of the target and the adapted rate, and each is remembered on its
  // own: 30 and 15 give 15, a target of 10 gives 10, and raising the target to 20 brings the
  // adapted 15 back.
  H264EncoderImpl::FrameRateKeeper keeper;
  keeper.SetTargetFps(30);
  keeper.SetAdaptedFps(15);
  EXPECT_EQ(keeper.GetOutputFps(), 15);
  keeper.SetTargetFps(10);
  EXPECT_EQ(keeper.GetOutputFps(), 10);
  keeper.SetTargetFps(20);
  EXPECT_EQ(keeper.GetOutputFps(), 15);

  // At 10 fps the interval is 100 ms. The frame at 0 is kept and sets the next due time half an
  // interval on, at 50; after that it moves by 100, so 50, 150 and 250 are kept while 100 and 200
  // fall between. In the last case 400 is 250 ms past the due time of 150, so it is kept and the
  // grid restarts with 450 due; going back to 100 restarts it with 150 due.
  const struct {
    const char* name;
    int32_t target, adapted;
    std::vector<int64_t> ms;
    std::vector<bool> kept;
  } cases[] = {
      {"grid of 10 fps starts half an interval on", 30, 10, {0, 50, 100, 150, 200, 250}, {1, 1, 0, 1, 0, 1}},
      {"adapted 0 drops all", 30, 0, {0, 33, 66}, {0, 0, 0}},
      {"not adapted keeps all", 30, 30, {0, 10, 20}, {1, 1, 1}},
      // Two intervals or more away, either way: kept, the grid restarts.
      {"jumps restart the grid", 30, 10, {0, 50, 400, 420, 450, 100, 120, 150}, {1, 1, 1, 0, 1, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts without a grid, so the first timestamp of the case is the one that sets it.
    H264EncoderImpl::FrameRateKeeper k;
    k.SetTargetFps(c.target);
    k.SetAdaptedFps(c.adapted);
    std::vector<bool> kept;
    // The tables are in milliseconds, the keeper takes nanoseconds.
    for (int64_t ms : c.ms) kept.push_back(k.ShouldKeep(ms * 1000000));
    EXPECT_EQ(kept, c.kept);
  }
}

// Follows one encoder through forced and unforced switching and through allocations. The steps
// build on each other: a forced off holds until a forced on, whereas an unforced off ends with the
// next allocation that has bitrate for the stream.
TEST(H264EncoderImplTest, LayersStartWithKeyFramesAndForcedOffSurvivesAllocations) {
  Fixture f;
  webrtc::VideoCodec codec = Codec(kThreeLayers);
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  const std::vector<uint32_t> all = {300000, 800000, 2500000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(f.encoder.layer(i).sending) << i;
    EXPECT_TRUE(f.encoder.layer(i).key_frame_request) << i;  // started by the first allocation
  }
  // Counts on through the whole test, so timestamps keep rising from one Encode to the next.
  int n = 0;
  {
    LineRecorder log;
    ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n++), nullptr), 0);
    EXPECT_EQ(log.Count("will generate key frame(by state)"), 3u);
  }
  // The request is used up by the frame it produced; left set, it would make every following frame
  // a key frame.
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(f.encoder.layer(i).key_frame_request) << i;

  // Forced off (stream 1: encoder layer 1): an allocation cannot start it.
  EXPECT_EQ(f.encoder.TurnOffLayers({1}, true), 0);
  EXPECT_FALSE(f.encoder.layer(1).sending);
  {
    LineRecorder log;
    EXPECT_EQ(f.encoder.SetRateAllocation(Allocation({300000, 700000, 2500000}), 30), 0);
    EXPECT_EQ(log.Count("failed to start sending"), 1u);
  }
  EXPECT_FALSE(f.encoder.layer(1).sending);
  // An unforced on does not lift a forced off, so the layer stays stopped although the call itself
  // returns 0.
  EXPECT_EQ(f.encoder.TurnOnLayers({1}, false), 0);
  EXPECT_FALSE(f.encoder.layer(1).sending);
  f.recorder.outputs.clear();
  ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n++), nullptr), 0);
  EXPECT_TRUE(f.recorder.ForIndex(1).empty());
  EXPECT_EQ(f.recorder.ForIndex(0).size(), 1u);

  // Forced on: it starts with a key frame; the others go on with deltas.
  EXPECT_EQ(f.encoder.TurnOnLayers({1, 7}, true), 0);
  EXPECT_TRUE(f.encoder.layer(1).sending);
  f.recorder.outputs.clear();
  ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n++), nullptr), 0);
  ASSERT_EQ(f.recorder.ForIndex(1).size(), 1u);
  EXPECT_EQ(f.recorder.ForIndex(1)[0]->image._frameType, webrtc::VideoFrameType::kVideoFrameKey);
  EXPECT_EQ(f.recorder.ForIndex(2)[0]->image._frameType, webrtc::VideoFrameType::kVideoFrameDelta);

  // Unforced off lasts until the next allocation with bitrate for it.
  EXPECT_EQ(f.encoder.TurnOffLayers({0}, false), 0);
  EXPECT_FALSE(f.encoder.layer(2).sending);
  EXPECT_EQ(f.encoder.SetRateAllocation(Allocation(all), 30), 0);
  EXPECT_TRUE(f.encoder.layer(2).sending);
  EXPECT_TRUE(f.encoder.layer(2).key_frame_request);

  // The same rates again change nothing and log no layer line.
  {
    LineRecorder log;
    EXPECT_EQ(f.encoder.SetRateAllocation(Allocation(all), 30), 0);
    // One rate differs from the previous allocation, that of stream 2, so this call adds the
    // single layer line counted below. The index in the line is the simulcast index.
    EXPECT_EQ(f.encoder.SetRateAllocation(Allocation({300000, 800000, 2400000}), 30), 0);
    EXPECT_EQ(log.Count("SetRateAllocation. layer bitrate:"), 1u);
    EXPECT_EQ(log.Count("SetRateAllocation. layer bitrate:2400000, fps:30, index:2"), 1u);
  }

  // No bitrate for a stream stops it; a total of 0 pauses all, logged once.
  EXPECT_EQ(f.encoder.SetRateAllocation(Allocation({300000, 0, 2500000}), 30), 0);
  EXPECT_FALSE(f.encoder.layer(1).sending);
  EXPECT_TRUE(f.encoder.layer(0).sending);
  {
    LineRecorder log;
    EXPECT_EQ(f.encoder.SetRateAllocation(Allocation({0, 0, 0}), 30), 0);
    // The repeat changes nothing, as all layers are already paused, so the pause line must not
    // appear a second time.
    EXPECT_EQ(f.encoder.SetRateAllocation(Allocation({0, 0, 0}), 30), 0);
    EXPECT_EQ(log.Count("encoder paused due to ZERO bps"), 1u);
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(f.encoder.layer(i).sending) << i;
}

// The frame transformers and the video dump take an image's buffer whole
// (GetEncodedData()), so the buffer holds exactly the access unit, each NAL
// unit non-empty: for every layer sent, around a layer switched off by its
// rate and back on, with images held and with buffers let go and reused.
// A buffer at its capacity sent a raw picture's worth of stale bytes per
// frame into the call (an empty NAL unit stops the packetizer on a check).
TEST(H264EncoderImplTest, EachImagesBufferIsExactlyItsAccessUnit) {
  const std::vector<uint32_t> all = {300000, 800000, 2500000};
  const std::vector<uint32_t> middle_off = {300000, 0, 2500000};
  // Held images keep their buffers in use, so new output needs other ones; images let go allow a
  // buffer to be reused for an access unit of a different size. The size check has to hold both
  // ways.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "images held" : "images let go");
    Fixture f;
    f.recorder.keep_images = keep;
    webrtc::VideoCodec codec = Codec(kThreeLayers);
    ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
    // Frames 0-3 all layers, 4-7 the middle one off, 8-11 all again.
    int n = 0;
    size_t middle_before_off = 0;
    for (const std::vector<uint32_t>* rates : {&all, &middle_off, &all}) {
      ASSERT_EQ(f.encoder.SetRateAllocation(Allocation(*rates), 30), 0);
      // Compares addresses, not contents: `rates` points at one of the two vectors, and this picks
      // out the pass with the middle layer off. The count taken is 4, from the first pass.
      if (rates == &middle_off) middle_before_off = f.recorder.ForIndex(1).size();
      for (int k = 0; k < 4; ++k) ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n++), nullptr), 0);
      if (rates == &middle_off) {
        EXPECT_EQ(f.recorder.ForIndex(1).size(), middle_before_off);
      }
    }
    ASSERT_EQ(middle_before_off, 4u);
    for (int index = 0; index < 3; ++index) {
      SCOPED_TRACE(index);
      const std::vector<const Recorder::Output*> outputs = f.recorder.ForIndex(index);
      // Three passes of four frames give 12 images. The middle layer misses the second pass and
      // has 8, so its entry 4 is the first one after the pause.
      ASSERT_EQ(outputs.size(), index == 1 ? 8u : 12u);
      // The middle layer restarts with a key frame.
      if (index == 1) {
        EXPECT_EQ(outputs[4]->image._frameType, webrtc::VideoFrameType::kVideoFrameKey);
      }
      for (size_t k = 0; k < outputs.size(); ++k) {
        const Recorder::Output& o = *outputs[k];
        ASSERT_FALSE(o.bytes.empty()) << k;
        // The sizes are compared before the contents, so a buffer that is too long shows as two
        // numbers in the failure and not just as false.
        EXPECT_EQ(o.buffer_bytes.size(), o.bytes.size()) << k;
        EXPECT_TRUE(o.buffer_bytes == o.bytes) << k;
        // Looks for start codes in the whole buffer, not just in the part the image claims, so
        // leftover bytes behind the access unit would be searched too.
        const std::vector<webrtc::H264::NaluIndex> nalus = webrtc::H264::FindNaluIndices(o.buffer_bytes.data(), o.buffer_bytes.size());
        ASSERT_FALSE(nalus.empty()) << k;
        // The first start code has to sit at offset 0, so nothing precedes the first NAL unit. A
        // payload size of 0 in the loop below would mean a start code with nothing after it before
        // the next one or the end.
        EXPECT_EQ(nalus.front().start_offset, 0u) << k;
        for (const webrtc::H264::NaluIndex& nalu : nalus) EXPECT_GT(nalu.payload_size, 0u) << k;
      }
    }
  }
}

TEST(H264EncoderImplTest, ReleaseTwiceIsHarmless) {
  Fixture f;
  webrtc::VideoCodec codec = Codec(kThreeLayers);
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  LineRecorder log;
  EXPECT_EQ(f.encoder.Release(), 0);
  // One line per layer. The recorder keeps counting over the second Release, so the 3 repeated
  // below means that call found nothing left to destroy, while the closing line is logged both
  // times.
  EXPECT_EQ(log.Count("destory wels encoder"), 3u);
  EXPECT_EQ(f.encoder.Release(), 0);
  EXPECT_EQ(log.Count("destory wels encoder"), 3u);
  EXPECT_EQ(log.Count("H264EncoderImpl::Release done"), 2u);
  EXPECT_EQ(f.encoder.Encode(Frame(320, 180, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  // And it initialises again.
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  EXPECT_EQ(f.encoder.Encode(Frame(1280, 720, 0), nullptr), 0);
  EXPECT_EQ(f.recorder.outputs.size(), 3u);
}

// ---- Encoding --------------------------------------------------------------------

TEST(H264EncoderImplTest, ThreeLayersInOneEncoderDecodeAtTheirSizesFromAnIdr) {
  Fixture f;
  webrtc::VideoCodec codec = Codec(kThreeLayers);
  LineRecorder log;
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  // Each simulcast layer has a library encoder of its own, so three streams initialise three.
  EXPECT_EQ(log.Count("InitializeExt one encoder"), 3u);
  EXPECT_TRUE(f.encoder.GetEncoderInfo().supports_simulcast);
  EXPECT_EQ(f.encoder.GetEncoderInfo().implementation_name, "OpenH264");
  constexpr int kFrames = 10;
  for (int n = 0; n < kFrames; ++n) ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n), nullptr), 0);
  const struct {
    int index, width, height;
  } layers[] = {{0, 320, 180}, {1, 640, 360}, {2, 1280, 720}};
  for (const auto& l : layers) {
    SCOPED_TRACE(l.index);
    const std::vector<const Recorder::Output*> outputs = f.recorder.ForIndex(l.index);
    ASSERT_EQ(outputs.size(), static_cast<size_t>(kFrames));
    // A new decoder for each stream: the streams are coded independently, and a decoder has to
    // begin with its stream's IDR, which is output 0.
    Decoder decoder;
    for (size_t k = 0; k < outputs.size(); ++k) {
      const Recorder::Output& o = *outputs[k];
      const bool key = o.image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
      // The codec has no periodic key frames and no request is passed in, so the key frame that
      // starts the layer is the only one among the ten.
      EXPECT_EQ(key, k == 0);
      EXPECT_EQ(o.h264.idr_frame, k == 0);
      EXPECT_EQ(o.h264.packetization_mode, webrtc::H264PacketizationMode::NonInterleaved);
      EXPECT_EQ(static_cast<int>(o.image._encodedWidth), l.width);
      // An image's QP is -1 until it is set, so this shows that the encoder filled it in.
      EXPECT_GE(o.image.qp_, 0);
      // Every image still holds what it held when delivered: no later
      // output was written into its buffer.
      ASSERT_EQ(o.image.size(), o.bytes.size());
      EXPECT_EQ(std::memcmp(o.image.data(), o.bytes.data(), o.bytes.size()), 0) << k;
      // Decoding all outputs in order proves that each delta refers to pictures the decoder
      // already has, and the size shows that the right layer went out under this index.
      rtc::scoped_refptr<webrtc::I420BufferInterface> picture = decoder.Decode(o.image);
      ASSERT_TRUE(picture) << k;
      EXPECT_EQ(picture->width(), l.width);
      EXPECT_EQ(picture->height(), l.height);
    }
  }
  EXPECT_EQ(log.Count("H264EncoderImpl::Encode output, index:2"), static_cast<size_t>(kFrames));
}

TEST(H264EncoderImplTest, InputSmallerThanTheTopLayer) {
  const struct {
    const char* name;
    int width, height;
    // How many layers, from the top down, are wider than the input and so are left out. An 800
    // wide input skips the 1280 layer; a 600 wide one skips the 640 layer as well.
    size_t skipped_lines;
  } cases[] = {
      // The middle layer takes the input planes.
      {"the middle layer's size", 640, 360, 1},
      // Between the layers: the middle one scales from the input, the
      // lowest from the middle one, from the first frame on.
      {"between two layers", 800, 450, 1},
      {"narrower than the middle layer", 600, 450, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    webrtc::VideoCodec codec = Codec(kThreeLayers);
    ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
    LineRecorder log;
    // The very first frame is the small one, so no earlier full-size picture can have filled the
    // scaling buffers.
    ASSERT_EQ(f.encoder.Encode(Frame(c.width, c.height, 0, 200), nullptr), 0);
    EXPECT_EQ(log.Count("skip the bigger resolution, index:2"), 1u);
    EXPECT_EQ(log.Count("skip the bigger resolution"), c.skipped_lines);
    EXPECT_TRUE(f.recorder.ForIndex(2).empty());
    // Visits the streams that remain, from the highest down: one skipped layer leaves indices 1
    // and 0, two leave just index 0.
    for (int index = static_cast<int>(3 - c.skipped_lines) - 1; index >= 0; --index) {
      SCOPED_TRACE(index);
      const std::vector<const Recorder::Output*> outputs = f.recorder.ForIndex(index);
      ASSERT_EQ(outputs.size(), 1u);
      Decoder decoder;
      rtc::scoped_refptr<webrtc::I420BufferInterface> picture = decoder.Decode(outputs[0]->image);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->width(), kThreeLayers[index].width);
      // The input's flat 200, not an unfilled picture's planes.
      EXPECT_NEAR(MeanLuma(*picture), 200, 4);
    }
  }
}

TEST(H264EncoderImplTest, KeyFrameRequestsBySimulcastIndex) {
  Fixture f;
  webrtc::VideoCodec codec = Codec(kThreeLayers);
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  int n = 0;
  ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n++), nullptr), 0);
  // Entries are by simulcast index, so this asks for a key frame on the lowest resolution alone,
  // which is the last encoder layer.
  const std::vector<webrtc::VideoFrameType> first_key = {webrtc::VideoFrameType::kVideoFrameKey,
                                                         webrtc::VideoFrameType::kVideoFrameDelta,
                                                         webrtc::VideoFrameType::kVideoFrameDelta};
  {
    LineRecorder log;
    f.recorder.outputs.clear();
    ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n++), &first_key), 0);
    EXPECT_EQ(log.Count("will generate key frame(by request) for layer 0"), 1u);
    // The shorter text also matches key frames started by layer state, so a count of 1 shows that
    // the other two layers did not start one in any way.
    EXPECT_EQ(log.Count("will generate key frame"), 1u);
    ASSERT_EQ(f.recorder.outputs.size(), 3u);
    for (const Recorder::Output& o : f.recorder.outputs)
      EXPECT_EQ(o.image._frameType == webrtc::VideoFrameType::kVideoFrameKey, o.index == 0) << o.index;
  }
  // A stream that does not send is not forced; an empty entry skips its stream.
  EXPECT_EQ(f.encoder.TurnOffLayers({0}, false), 0);
  const std::vector<webrtc::VideoFrameType> empty_top = {webrtc::VideoFrameType::kVideoFrameKey,
                                                         webrtc::VideoFrameType::kVideoFrameDelta,
                                                         webrtc::VideoFrameType::kEmptyFrame};
  LineRecorder log;
  f.recorder.outputs.clear();
  // Stream 0 has a key frame request but was switched off, stream 2 has an empty entry, so the
  // single image delivered has to be the delta of stream 1.
  ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n++), &empty_top), 0);
  EXPECT_EQ(log.Count("will generate key frame"), 0u);
  EXPECT_EQ(log.Count("it is an empty frame"), 1u);
  ASSERT_EQ(f.recorder.outputs.size(), 1u);
  EXPECT_EQ(f.recorder.outputs[0].index, 1);
}

// Two temporal layers alternate, base first. The expected sync flags equal the temporal indices:
// set on each frame of the upper layer, clear on the base layer.
TEST(H264EncoderImplTest, BaseLayerSyncOnTwoTemporalLayers) {
  Fixture f;
  webrtc::VideoCodec codec = Codec({kThreeLayers[1]}, 2);
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  for (int n = 0; n < 6; ++n) ASSERT_EQ(f.encoder.Encode(Frame(640, 360, n), nullptr), 0);
  std::vector<int> tids;
  std::vector<bool> syncs;
  for (const Recorder::Output& o : f.recorder.outputs) {
    tids.push_back(o.h264.temporal_idx);
    syncs.push_back(o.h264.base_layer_sync);
  }
  EXPECT_EQ(tids, (std::vector<int>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(syncs, (std::vector<bool>{0, 1, 0, 1, 0, 1}));

  // One temporal layer: no temporal index.
  Fixture g;
  webrtc::VideoCodec single = Codec({kThreeLayers[1]});
  ASSERT_EQ(g.encoder.InitEncode(&single, kSettings), 0);
  ASSERT_EQ(g.encoder.Encode(Frame(640, 360, 0), nullptr), 0);
  ASSERT_EQ(g.recorder.outputs.size(), 1u);
  EXPECT_EQ(g.recorder.outputs[0].h264.temporal_idx, webrtc::kNoTemporalIdx);
  EXPECT_FALSE(g.recorder.outputs[0].h264.base_layer_sync);
}

// A clock the test moves.
class StepClock : public rtc::ClockInterface {
 public:
  // The rtc clock interface reports nanoseconds, while the test sets milliseconds.
  int64_t TimeNanos() const override { return ms_ * 1000000; }
  void Set(int64_t ms) { ms_ = ms; }

 private:
  int64_t ms_ = 1000000;
};

TEST(H264EncoderImplTest, OutputBitrateLogOncePerSecond) {
  StepClock clock;
  // Replaces the clock behind the rtc time functions for the whole process, by pointer. It is
  // installed before the encoder exists, so all times the encoder takes come from it, and it has
  // to be put back before `clock` goes out of scope.
  rtc::SetClockForTesting(&clock);
  Fixture f;
  webrtc::VideoCodec codec = Codec({kThreeLayers[0]});
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  LineRecorder log;
  // Frames at 0, 250, ... 1000 ms after the first: no line yet; the one at
  // 1250 ms logs the bytes before it over 1250 ms.
  for (int n = 0; n <= 4; ++n) {
    // The frame at exactly 1000 ms must not log yet; the line needs more than a full second since
    // the first frame.
    clock.Set(1000000 + n * 250);
    ASSERT_EQ(f.encoder.Encode(Frame(320, 180, n), nullptr), 0);
  }
  EXPECT_EQ(log.Count("output for index:0, bitrate:"), 0u);
  // Summed before the sixth frame is encoded, because that frame triggers the line but its own
  // bytes are not part of it.
  uint64_t bytes = 0;
  for (const Recorder::Output& o : f.recorder.outputs) bytes += o.bytes.size();
  clock.Set(1000000 + 1250);
  ASSERT_EQ(f.encoder.Encode(Frame(320, 180, 5), nullptr), 0);
  rtc::SetClockForTesting(nullptr);
  // Bytes times 8000 over milliseconds gives bits per second in whole numbers: 5000 bytes in 1250
  // ms are 5000 * 8000 / 1250 = 32000.
  EXPECT_EQ(log.Count("output for index:0, bitrate:" + std::to_string(bytes * 8000 / 1250)), 1u);
}

// Keeps error events and time-cost events in separate lists, so a test can count each kind on its
// own. The cost itself depends on the machine, so it is checked for not being negative and then
// dropped.
class ErrorEvents : public EncodeErrorCallback {
 public:
  void OnEncodeError(const EncoderErrorItem& item) override { errors.push_back(item); }
  void OnEncodeTimeCost(const EncoderErrorItem& item, int32_t cost_ms) override {
    costs.push_back(item);
    EXPECT_GE(cost_ms, 0);
  }
  std::vector<EncoderErrorItem> errors, costs;
};

TEST(H264EncoderImplTest, InitCostEachTimeSuccessEventOnce) {
  // The success event needs both the projection flag and one of the two named switches; either one
  // alone gives none. `successes` is the total over two InitEncode calls, which is why it is 1 and
  // not 2.
  const struct {
    const char* name;
    bool projection;
    const char* switch_name;
    size_t successes;
  } cases[] = {
      {"projection with more details", true, "enable_more_details_media_collector", 1},
      {"projection with 2k", true, "enable_projection_2k_resolution", 1},
      {"projection without a switch", true, "unrelated", 0},
      {"no projection", false, "enable_projection_2k_resolution", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Configure([&](MvxConfig& config) { config.projection_config_.is_p2p_projection = c.projection; });
    f.config->UpdateGrayConfig(c.switch_name, true);
    ErrorEvents events;
    f.encoder.RegisterEncodeErrorCallback(&events);
    webrtc::VideoCodec codec = Codec({kThreeLayers[0]});
    ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
    // The second call is what tells the two events apart: the cost is reported again, the success
    // is not.
    ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
    ASSERT_EQ(events.errors.size(), c.successes);
    if (c.successes) {
      EXPECT_EQ(events.errors[0].method, EncoderErrorItem::kEncodeSuccess);
    }
    ASSERT_EQ(events.costs.size(), 2u);
    for (const EncoderErrorItem& item : events.costs) {
      EXPECT_EQ(item.method, EncoderErrorItem::kInit);
      EXPECT_EQ(item.codec, 3);
      EXPECT_EQ(EncoderErrorItemText(item), "EncoderErrorItem {method:init, hw:0, code:0, codec:3, codecName:OpenH264}");
    }
  }
}

TEST(H264EncoderImplTest, OutputLargerThanTheRawInputGrowsItsBufferOnce) {
  // Noise at a constant QP of 14 codes larger than the raw picture (the
  // library fails on outputs far larger than that).
  H264EncoderSettings settings;
  settings.fixed_qp = true;
  Fixture f(settings);
  // 16x16 is one macroblock, and its raw I420 size is 16 * 16 * 3 / 2 = 384 bytes, the mark the
  // coded frames have to pass.
  constexpr int kS = 16;
  webrtc::VideoCodec codec = Codec({{kS, kS, 100, 300}});
  // With a fixed QP the encoder codes at qpMax, so this sets the constant QP of 14.
  codec.qpMax = 14;
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  LineRecorder log;
  // A fixed seed makes the noise the same in every run. The unsigned arithmetic wraps by
  // definition, and the shift skips the low bits, which repeat quickly in a generator of this
  // kind.
  uint32_t seed = 1;
  size_t larger = 0;
  for (int n = 0; n < 4; ++n) {
    rtc::scoped_refptr<webrtc::I420Buffer> noise = webrtc::I420Buffer::Create(kS, kS);
    // The planes are filled as flat arrays, which works because a buffer created from width and
    // height alone has no row padding.
    for (int i = 0; i < kS * kS; ++i) noise->MutableDataY()[i] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    for (int i = 0; i < kS * kS / 4; ++i) {
      noise->MutableDataU()[i] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
      noise->MutableDataV()[i] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    }
    const webrtc::VideoFrame frame =
        webrtc::VideoFrame::Builder().set_video_frame_buffer(noise).set_timestamp_rtp(n * 3000).set_timestamp_ms(n * 33).build();
    // A key frame each time: predicted from nothing earlier, each picture has to be coded whole
    // and stays large.
    const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
    ASSERT_EQ(f.encoder.Encode(frame, &key), 0);
  }
  Decoder decoder;
  for (const Recorder::Output& o : f.recorder.outputs) {
    // The comparison adds 0 or 1, so `larger` counts the frames above 384 bytes.
    larger += o.bytes.size() > static_cast<size_t>(kS * kS * 3 / 2);
    ASSERT_EQ(o.image.size(), o.bytes.size());
    EXPECT_EQ(std::memcmp(o.image.data(), o.bytes.data(), o.bytes.size()), 0);
    EXPECT_TRUE(decoder.Decode(o.image));
  }
  ASSERT_EQ(f.recorder.outputs.size(), 4u);
  // Guards the test itself: were no frame larger than the raw picture, the growth checked below
  // would not have been exercised.
  ASSERT_GT(larger, 0u) << "the fixture no longer codes larger than the raw picture";
  // One line for four frames: once grown, the buffer size is enough for the frames that follow.
  EXPECT_EQ(log.Count("Encoding produced more bytes than the original image"), 1u);
}

// ---- Parameters ------------------------------------------------------------------

TEST(H264EncoderImplTest, EncoderParameters) {
  // Fields left unset are not checked, so each case names just the parameters it is about. The
  // on/off ones are ints of 0 or 1 and are turned into a bool when compared.
  struct Expect {
    std::optional<int> usage, min_qp, max_qp, profile_idc, cabac, rc_mode, frame_skip, bgd, poc, wscale, b_frames,
        pyramid, target;
  };
  // `config` changes the shared configuration, `settings` what was negotiated for this encoder,
  // and `line` is a log text expected exactly once, or null for no check. A wscale out of range
  // falls back to 100, not to the nearest bound: 150 and -5 both give 100, while 50 stays. B
  // frames need support in the settings, camera content and no old peers; the pyramid comes with
  // two of them, not with one.
  const struct {
    const char* name;
    std::function<void(MvxConfig&)> config;
    std::function<void(H264EncoderSettings&)> settings;
    bool screen;
    bool frame_dropping;
    Expect expect;
    const char* line;
  } cases[] = {
      {"camera: force-high on a profile that allows it", nullptr,
       [](H264EncoderSettings& s) { s.high_profile_supported = true; }, false, false,
       {.usage = CAMERA_VIDEO_REAL_TIME, .min_qp = 18, .max_qp = 46, .profile_idc = PRO_HIGH, .cabac = 1,
        .rc_mode = RC_BITRATE_MODE, .poc = 2, .wscale = 100, .b_frames = 0, .target = 100000},
       "kRealtimeVideo, qp:18~46"},
      {"constrained baseline negotiated: force-high does not lift it", nullptr, nullptr, false, false,
       {.profile_idc = PRO_BASELINE, .cabac = 0}, nullptr},
      {"old peers: force-high ignored",
       [](MvxConfig& c) { c.simulcast_config_.lowest_valid_version = 10; },
       [](H264EncoderSettings& s) { s.high_profile_supported = true; }, false, false,
       {.profile_idc = PRO_BASELINE, .cabac = 0}, "ignoring force high profile"},
      {"high negotiated, force-high off",
       [](MvxConfig& c) { c.h264_config_.force_high_profile_4_camera = false; },
       [](H264EncoderSettings& s) {
         // Force-high is off in this case, so High can only come from the negotiated profile. The
         // case after it does the same with Main, and both expect CABAC.
         s.profile = webrtc::H264Profile::kProfileHigh;
         s.high_profile_supported = true;
       },
       false, false, {.profile_idc = PRO_HIGH, .cabac = 1}, nullptr},
      {"main negotiated", [](MvxConfig& c) { c.h264_config_.force_high_profile_4_camera = false; },
       [](H264EncoderSettings& s) {
         s.profile = webrtc::H264Profile::kProfileMain;
         s.high_profile_supported = true;
       },
       false, false, {.profile_idc = PRO_MAIN, .cabac = 1}, nullptr},
      {"screen without flow, background detection off",
       [](MvxConfig& c) { c.h264_ext_config_.enable_bgd = false; }, nullptr, true, true,
       {.usage = SCREEN_CONTENT_REAL_TIME, .min_qp = 22, .max_qp = 34, .frame_skip = 1, .bgd = 0},
       "kScreensharing, qp:22~34, usage:1, bgd:0"},
      {"screen as flow: camera usage, no frame skipping", nullptr, [](H264EncoderSettings& s) { s.flow = true; },
       true, true, {.usage = CAMERA_VIDEO_REAL_TIME, .min_qp = 18, .max_qp = 46, .frame_skip = 0}, nullptr},
      {"camera frame dropping", nullptr, nullptr, false, true, {.frame_skip = 1}, nullptr},
      {"fixed QP 30", nullptr, [](H264EncoderSettings& s) { s.fixed_qp = true; }, false, false,
       {.min_qp = 30, .max_qp = 30, .rc_mode = RC_OFF_MODE, .target = 0}, nullptr},
      {"poc type 1", [](MvxConfig& c) { c.h264_config_.poc_type = 1; }, nullptr, false, false, {.poc = 0}, nullptr},
      {"wscale above 100", [](MvxConfig& c) { c.h264_config_.wscale = 150; }, nullptr, false, false,
       {.wscale = 100}, nullptr},
      {"wscale below 0", [](MvxConfig& c) { c.h264_config_.wscale = -5; }, nullptr, false, false, {.wscale = 100},
       nullptr},
      {"wscale 50", [](MvxConfig& c) { c.h264_config_.wscale = 50; }, nullptr, false, false, {.wscale = 50},
       nullptr},
      {"two B frames", [](MvxConfig& c) { c.h264_config_.b_frame_count = 2; },
       [](H264EncoderSettings& s) { s.b_frame_supported = true; }, false, false,
       {.b_frames = 2, .pyramid = 1}, "OpenH264 use B frame, 2"},
      {"one B frame", [](MvxConfig& c) { c.h264_config_.b_frame_count = 1; },
       [](H264EncoderSettings& s) { s.b_frame_supported = true; }, false, false,
       {.b_frames = 1, .pyramid = 0}, nullptr},
      {"B frames not on screen content", [](MvxConfig& c) { c.h264_config_.b_frame_count = 2; },
       [](H264EncoderSettings& s) { s.b_frame_supported = true; }, true, false, {.b_frames = 0}, nullptr},
      {"B frames not for old peers",
       [](MvxConfig& c) {
         c.h264_config_.b_frame_count = 2;
         // Any old peer in the call is enough to turn B frames off, even though the settings
         // support them.
         c.simulcast_config_.lowest_valid_version = 5;
       },
       [](H264EncoderSettings& s) { s.b_frame_supported = true; }, false, false, {.b_frames = 0},
       "ignoring b frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings go in through the constructor, so they are completed first; the configuration is
    // changed through the built Fixture, still ahead of InitEncode.
    H264EncoderSettings settings;
    if (c.settings) c.settings(settings);
    Fixture f(settings);
    if (c.config) f.Configure(c.config);
    webrtc::VideoCodec codec = Codec({kThreeLayers[0]}, 1, c.screen);
    codec.SetFrameDropEnabled(c.frame_dropping);
    // Matters for the fixed-QP case alone, where it becomes the minimum, the maximum and the layer
    // QP. The other cases that check a range expect the configured one, such as 18 to 46 for the
    // camera, despite this 30.
    codec.qpMax = 30;
    LineRecorder log;
    ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
    const H264EncoderImpl::EncoderParams& params = f.encoder.encoder_params(0);
    const SEncParamExt& p = params.ext;
    const Expect& e = c.expect;
    if (e.usage) {
      EXPECT_EQ(p.iUsageType, *e.usage);
    }
    if (e.min_qp) {
      EXPECT_EQ(p.iMinQp, *e.min_qp);
    }
    if (e.max_qp) {
      EXPECT_EQ(p.iMaxQp, *e.max_qp);
    }
    if (e.profile_idc) {
      EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, *e.profile_idc);
    }
    if (e.cabac) {
      EXPECT_EQ(p.iEntropyCodingModeFlag, *e.cabac);
    }
    if (e.rc_mode) {
      EXPECT_EQ(p.iRCMode, *e.rc_mode);
    }
    if (e.frame_skip) {
      EXPECT_EQ(p.bEnableFrameSkip, *e.frame_skip != 0);
    }
    if (e.bgd) {
      EXPECT_EQ(p.bEnableBackgroundDetection, *e.bgd != 0);
    }
    if (e.poc) {
      EXPECT_EQ(params.poc_type, *e.poc);
    }
    if (e.wscale) {
      EXPECT_EQ(params.wscale, *e.wscale);
    }
    if (e.b_frames) {
      EXPECT_EQ(params.b_frame_num, *e.b_frames);
    }
    if (e.pyramid) {
      EXPECT_EQ(params.b_frame_pyramid, *e.pyramid);
    }
    if (e.target) {
      EXPECT_EQ(p.iTargetBitrate, *e.target);
      EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, *e.target);
      // The maximum rate is 0 exactly when the target is, as with rate control off. The library
      // encoder has one spatial layer here, so the layer's rates have to equal the totals.
      EXPECT_EQ(p.iMaxBitrate == 0, *e.target == 0);
      EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, p.iMaxBitrate);
    }
    if (c.settings && settings.fixed_qp) {
      EXPECT_EQ(p.sSpatialLayers[0].iDLayerQp, 30);
    }
    // Fixed for every layer: one thread, one slice, constant parameter-set ids.
    EXPECT_EQ(p.iMultipleThreadIdc, 1);
    EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_FIXEDSLCNUM_SLICE);
    EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
    EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
    EXPECT_EQ(p.iPicWidth, 320);
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u) << c.line;
    }
    // Whatever the set, the library takes it, its rates too, and encodes
    // without an error of its own.
    ASSERT_EQ(f.encoder.Encode(Frame(320, 180, 0), nullptr), 0);
    // A rate other than the starting one, so the library has to accept a change while running,
    // after which it must still deliver the second frame.
    EXPECT_EQ(f.encoder.SetRateAllocation(Allocation({250000}), 30), 0);
    ASSERT_EQ(f.encoder.Encode(Frame(320, 180, 1), nullptr), 0);
    EXPECT_EQ(f.recorder.outputs.size(), 2u);
    EXPECT_EQ(log.Count("[wels]level:1,"), 0u);
  }
}

// Rate control against the release's encoder in the same run, over 4 s of
// a gradient moving diagonally: at the release's QP range (12-42) each layer
// spends what the release's does. Plain, the gradient needs less than its
// rates: at the configured camera range (18-46) the floor holds and the
// layers spend less than the release's. With noise the rates bind: each
// layer spends its rate within 10 % at the configured range too.
TEST(H264EncoderImplTest, LayerRatesFollowTheReleasesAtItsQpRange) {
  const std::vector<Stream> streams = {{320, 180, 100, 300}, {640, 360, 300, 800}, {1280, 720, 800, 2200}};
  // In bits per second by simulcast index; each equals the last figure of its stream times 1000.
  const std::vector<uint32_t> rates = {300000, 800000, 2200000};
  constexpr int kFrames = 120;
  // Bytes and QP range by simulcast index.
  struct Spent {
    size_t bytes[3] = {};
    // Both start outside the H.264 QP range of 0 to 51, so the first image replaces them. A stream
    // without output keeps 99 and -1 and fails the range checks further down.
    int min_qp[3] = {99, 99, 99}, max_qp[3] = {-1, -1, -1};
    // Scales the bytes of 120 frames to one second at 30 fps: 150000 bytes are 150000 * 8 * 30 /
    // 120 = 300000 bit/s.
    double bps(int s) const { return static_cast<double>(bytes[s]) * 8 * 30 / kFrames; }
  };
  for (int noise : {0, 4}) {
    SCOPED_TRACE(noise ? "with noise" : "plain");
    // A second of the picture, repeated.
    std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> pictures;
    // Reset for each noise setting. The pictures are built once per setting and shared by the
    // three runs below, so differences in rate come from the encoders and not from the input.
    uint32_t seed = 1;
    for (int n = 0; n < 30; ++n) {
      rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(1280, 720);
      for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x) {
          // Grain of 0 to 3 for a noise of 4, and nothing for 0, where the modulo must not be
          // reached.
          const int grain = noise ? static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % noise : 0;
          // Brightness rises by 1 every 3 pixels along x + y and by 4 per picture, so the pattern
          // moves 12 pixels in x + y each frame. The sum passes 255 and wraps, which leaves edges
          // in the picture.
          buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>((x + y) / 3 + 4 * n + grain);
        }
      for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) {
          // Chroma changes slowly and does not wrap: U runs from 96 to 96 + 668 / 8 = 179, V from
          // 160 down to 160 - 388 / 8 = 112.
          buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<uint8_t>(96 + (x + n) / 8);
          buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<uint8_t>(160 - (y + n) / 8);
        }
      pictures.push_back(buffer);
    }
    // Takes any WebRTC encoder through the public interface, so the release's encoder and ours get
    // the same codec, rates, pictures and timestamps.
    const auto run = [&](webrtc::VideoEncoder& encoder, Recorder& recorder) {
      Spent spent;
      recorder.keep_images = false;
      encoder.RegisterEncodeCompleteCallback(&recorder);
      webrtc::VideoCodec codec = Codec(streams);
      EXPECT_EQ(encoder.InitEncode(&codec, kSettings), 0);
      encoder.SetRates(webrtc::VideoEncoder::RateControlParameters(Allocation(rates), 30.0));
      for (int n = 0; n < kFrames; ++n) {
        // Multiplied before dividing, so rounding does not add up: frames 1, 2 and 3 fall at 1033,
        // 1066 and 1100 ms.
        const int64_t ms = 1000 + n * 1000 / 30;
        EXPECT_EQ(encoder.Encode(webrtc::VideoFrame::Builder()
                                     .set_video_frame_buffer(pictures[n % pictures.size()])
                                     .set_timestamp_rtp(static_cast<uint32_t>(ms * 90))
                                     .set_timestamp_ms(ms)
                                     .set_ntp_time_ms(ms)
                                     .build(),
                                 nullptr),
                  0);
      }
      encoder.Release();
      for (const Recorder::Output& o : recorder.outputs) {
        if (o.index < 0 || o.index > 2) continue;
        spent.bytes[o.index] += o.bytes.size();
        // The QP is still readable although the recorder let the image data go; the sizes come
        // from the copied bytes.
        spent.min_qp[o.index] = std::min(spent.min_qp[o.index], o.image.qp_);
        spent.max_qp[o.index] = std::max(spent.max_qp[o.index], o.image.qp_);
      }
      return spent;
    };
    cricket::VideoCodec description(cricket::kH264CodecName);
    // Packetization mode 1 is the non-interleaved mode, the same one H264EncoderImpl reports for
    // its images.
    description.SetParam(cricket::kH264FmtpPacketizationMode, "1");
    Recorder release_recorder;
    // The created encoder is a temporary that lives until `run` returns. `Spent` holds plain
    // figures, so nothing refers to the encoder afterwards.
    const Spent release = run(*webrtc::H264Encoder::Create(description), release_recorder);
    Fixture at_its_range;
    // Set before `run` initialises the encoder, so the layers are built with the range of 12 to 42
    // and can be compared with the release's at equal terms.
    at_its_range.Configure([](MvxConfig& c) {
      c.camera_video_config_.min_qp = 12;
      c.camera_video_config_.max_qp = 42;
    });
    const Spent ours_12_42 = run(at_its_range.encoder, at_its_range.recorder);
    Fixture configured;
    const Spent ours_18_46 = run(configured.encoder, configured.recorder);
    for (int s = 0; s < 3; ++s) {
      SCOPED_TRACE(s);
      // Stops before the ratio below would divide by zero.
      ASSERT_GT(release.bytes[s], 0u);
      EXPECT_NEAR(ours_12_42.bps(s) / release.bps(s), 1.0, 0.05);
      EXPECT_GE(ours_12_42.min_qp[s], 12);
      EXPECT_LE(ours_12_42.max_qp[s], 42);
      EXPECT_GE(ours_18_46.min_qp[s], 18);
      EXPECT_LE(ours_18_46.max_qp[s], 46);
      if (noise) {
        EXPECT_NEAR(ours_18_46.bps(s) / rates[s], 1.0, 0.10);
      } else {
        // The fixture codes below its rates at the release's floor.
        ASSERT_LT(release.bps(s), rates[s]);
        EXPECT_LT(ours_18_46.bps(s), 0.9 * ours_12_42.bps(s));
      }
    }
  }
}

TEST(H264EncoderImplTest, SwitchedOffH264ConfigLeavesTheLibraryDefaults) {
  // An encoder straight from the library, created just to ask for its default parameters. They are
  // copied into `defaults`, so it can be destroyed at once and the comparison follows whichever
  // library is linked in.
  ISVCEncoder* reference = nullptr;
  ASSERT_EQ(WelsCreateSVCEncoder(&reference), 0);
  SEncParamExt defaults;
  reference->GetDefaultParams(&defaults);
  WelsDestroySVCEncoder(reference);

  // Everything that would normally raise the parameters is turned on, here and in the
  // configuration, so values left at their defaults show that the switch overrides all of it.
  H264EncoderSettings settings;
  settings.high_profile_supported = true;
  settings.b_frame_supported = true;
  Fixture f(settings);
  f.Configure([](MvxConfig& c) {
    c.h264_config_.is_enable = false;
    c.h264_config_.wscale = 50;
    c.h264_config_.b_frame_count = 2;
  });
  webrtc::VideoCodec codec = Codec({kThreeLayers[0]});
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  const H264EncoderImpl::EncoderParams& params = f.encoder.encoder_params(0);
  EXPECT_EQ(params.ext.sSpatialLayers[0].uiProfileIdc, defaults.sSpatialLayers[0].uiProfileIdc);
  EXPECT_EQ(params.ext.iEntropyCodingModeFlag, defaults.iEntropyCodingModeFlag);
  EXPECT_EQ(params.ext.iComplexityMode, defaults.iComplexityMode);
  // The library structure compared above does not hold these two; with the configuration off they
  // stay at 100 and 0 despite the 50 and 2 asked for.
  EXPECT_EQ(params.wscale, 100);
  EXPECT_EQ(params.b_frame_num, 0);
}

TEST(H264EncoderImplTest, UpdateSimulcastConfig) {
  Fixture f;
  webrtc::VideoCodec codec = Codec(kThreeLayers);
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  int n = 0;
  ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n++), nullptr), 0);
  // Filled from the codec that was just initialised, so each update below differs from the running
  // state in exactly the field a step changes.
  std::vector<ExtendedSimulcastStream> streams(3);
  for (int k = 0; k < 3; ++k) streams[k].stream = codec.simulcastStream[k];

  // Nothing to apply.
  {
    LineRecorder log;
    EXPECT_EQ(f.encoder.UpdateSimulcastConfig(streams.data(), 0), 0);
    EXPECT_EQ(f.encoder.UpdateSimulcastConfig(streams.data(), -1), 0);
    EXPECT_EQ(log.Count("UpdateSimulcastConfig"), 0u);
  }
  // Only the active flag: the layer stops and starts without a new encoder.
  {
    LineRecorder log;
    streams[1].stream.active = false;
    EXPECT_EQ(f.encoder.UpdateSimulcastConfig(streams.data(), 3), 0);
    EXPECT_FALSE(f.encoder.layer(1).sending);
    EXPECT_TRUE(f.encoder.layer(0).sending);
    streams[1].stream.active = true;
    EXPECT_EQ(f.encoder.UpdateSimulcastConfig(streams.data(), 3), 0);
    // The restarted layer was missing from the stream, so it has to come back with a key frame
    // even though its encoder was kept.
    EXPECT_TRUE(f.encoder.layer(1).key_frame_request);
    EXPECT_EQ(log.Count("layer:1. Active:0|1"), 1u);
    EXPECT_EQ(log.Count("layer:1. Active:1|0"), 1u);
    EXPECT_EQ(log.Count("have to recreate"), 0u);
  }
  // A new size for stream 1 recreates that layer alone.
  LineRecorder log;
  streams[1].stream.width = 480;
  streams[1].stream.height = 270;
  EXPECT_EQ(f.encoder.UpdateSimulcastConfig(streams.data(), 3), 0);
  // The count without a layer number proves that no other layer was recreated, the next one that
  // it was layer 1.
  EXPECT_EQ(log.Count("have to recreate"), 1u);
  EXPECT_EQ(log.Count("layer:1 is quite different, have to recreate"), 1u);
  EXPECT_EQ(log.Count("UpdateSimulcastConfig, InitializeExt one encoder, w:480, h:270"), 1u);
  EXPECT_EQ(f.encoder.layer(1).width, 480);
  // The stored codec has to follow the new size too; otherwise a later update would be compared
  // with the old 640x360.
  EXPECT_EQ(f.encoder.codec().simulcastStream[1].width, 480);
  f.recorder.outputs.clear();
  for (int k = 0; k < 3; ++k) ASSERT_EQ(f.encoder.Encode(Frame(1280, 720, n++), nullptr), 0);
  const struct {
    int index, width, height;
  } sizes[] = {{0, 320, 180}, {1, 480, 270}, {2, 1280, 720}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.index);
    const std::vector<const Recorder::Output*> outputs = f.recorder.ForIndex(s.index);
    ASSERT_EQ(outputs.size(), 3u);
    // Only the new encoder starts over with an IDR.
    EXPECT_EQ(outputs[0]->h264.idr_frame, s.index == 1);
    Decoder decoder;
    // The other two streams go on with a delta here, which a new decoder cannot start from, so
    // just the recreated one is decoded.
    if (s.index != 1) continue;
    for (const Recorder::Output* o : outputs) {
      rtc::scoped_refptr<webrtc::I420BufferInterface> picture = decoder.Decode(o->image);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->width(), s.width);
      EXPECT_EQ(picture->height(), s.height);
    }
  }
  // Entries past the codec's streams are ignored.
  std::vector<ExtendedSimulcastStream> four = streams;
  four.push_back(streams[0]);
  // The first three entries match the running configuration, so this fourth one is the sole
  // difference, and the absent log line shows it was not looked at as a change.
  four[3].stream.width = 160;
  LineRecorder again;
  EXPECT_EQ(f.encoder.UpdateSimulcastConfig(four.data(), 4), 0);
  EXPECT_EQ(again.Count("UpdateSimulcastConfig"), 0u);
}

// The top layer turned on its side keeps its area: its scaling buffer must
// still take the new shape (scaled at the old one's stride, the rows ran
// past the buffer).
TEST(H264EncoderImplTest, TopLayerOfTheSameAreaTurnedOnItsSide) {
  Fixture f;
  webrtc::VideoCodec codec = Codec({{640, 360, 300, 800}});
  ASSERT_EQ(f.encoder.InitEncode(&codec, kSettings), 0);
  // A square input larger than both shapes, so each has to be scaled from it. This first frame
  // sets up the scaling buffer for 640x360, which has the same 230400 pixels as the 360x640 that
  // follows.
  ASSERT_EQ(f.encoder.Encode(Frame(1280, 1280, 0, 200), nullptr), 0);
  ExtendedSimulcastStream portrait;
  portrait.stream = codec.simulcastStream[0];
  portrait.stream.width = 360;
  portrait.stream.height = 640;
  ASSERT_EQ(f.encoder.UpdateSimulcastConfig(&portrait, 1), 0);
  f.recorder.outputs.clear();
  ASSERT_EQ(f.encoder.Encode(Frame(1280, 1280, 1, 200), nullptr), 0);
  ASSERT_EQ(f.recorder.outputs.size(), 1u);
  Decoder decoder;
  rtc::scoped_refptr<webrtc::I420BufferInterface> picture = decoder.Decode(f.recorder.outputs[0].image);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 360);
  EXPECT_EQ(picture->height(), 640);
  // Rows laid out at the wrong stride would mix in other memory; a mean near the flat 200 shows
  // the picture was scaled into its new shape.
  EXPECT_NEAR(MeanLuma(*picture), 200, 4);
}

TEST(H264EncoderImplTest, SettingsFromTheNegotiatedProfile) {
  // In the hexadecimal profile-level-id the first byte is the profile and the second its
  // constraint flags: 42 with e0 is constrained baseline and 42 with 00 plain baseline. `high` is
  // expected from Main upwards, so both baseline forms leave it off.
  const struct {
    const char* profile_level_id;
    webrtc::H264Profile profile;
    bool high;
  } cases[] = {
      {"42e01f", webrtc::H264Profile::kProfileConstrainedBaseline, false},
      {"42001f", webrtc::H264Profile::kProfileBaseline, false},
      {"4d0028", webrtc::H264Profile::kProfileMain, true},
      {"640c28", webrtc::H264Profile::kProfileConstrainedHigh, true},
      {"640028", webrtc::H264Profile::kProfileHigh, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile_level_id);
    const H264EncoderSettings s =
        H264EncoderSettingsForFormat(webrtc::SdpVideoFormat("H264", {{"profile-level-id", c.profile_level_id}}));
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_EQ(s.high_profile_supported, c.high);
    // No profile turns B frames on by itself; the tests that use them set the flag in the settings
    // directly.
    EXPECT_FALSE(s.b_frame_supported);
  }
}

}  // namespace
}  // namespace vela::media
