// Forwarding's pieces on their own: the tap pairs decoded frames with their
// encoded form, the forwarding encoder emits the publisher's bytes and holds
// back what the receiver could not decode, and a downlink offer is made to
// prefer a publication's codec.
#include "testing/media_server/forward_frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/notifier.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "media/base/codec.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace vela::media_server {
namespace {

// A picture of one flat luma. SetBlack runs first because it also fills the chroma planes with
// their neutral value; the memset then replaces the luma alone. It writes stride times height
// bytes, not width times height, so the padding at the end of a row is set too.
rtc::scoped_refptr<webrtc::I420Buffer> Picture(int width, int height, uint8_t luma) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  webrtc::I420Buffer::SetBlack(buffer.get());
  std::memset(buffer->MutableDataY(), luma, static_cast<size_t>(buffer->StrideY()) * height);
  return buffer;
}

// An encoded frame cut down to what these tests tell apart: when it is rendered, whether it is a
// key, and a first byte that names it.
class EncodedFrame : public webrtc::RecordableEncodedFrame {
 public:
  EncodedFrame(int64_t render_ms, uint8_t first_byte, bool key)
      : render_ms_(render_ms), key_(key), data_(webrtc::EncodedImageBuffer::Create(8)) {
    // Byte 0 of the eight is the one that is written, so a test may compare that byte and none of
    // the others.
    data_->data()[0] = first_byte;
  }
  rtc::scoped_refptr<const webrtc::EncodedImageBufferInterface> encoded_buffer() const override { return data_; }
  absl::optional<webrtc::ColorSpace> color_space() const override { return absl::nullopt; }
  webrtc::VideoCodecType codec() const override { return webrtc::kVideoCodecVP8; }
  bool is_key_frame() const override { return key_; }
  EncodedResolution resolution() const override { return {}; }
  webrtc::Timestamp render_time() const override { return webrtc::Timestamp::Millis(render_ms_); }

 private:
  const int64_t render_ms_;
  const bool key_;
  const rtc::scoped_refptr<webrtc::EncodedImageBuffer> data_;
};

// The decoded counterpart of an EncodedFrame with the same render_ms. The time is set in
// microseconds here and in milliseconds there: 100 becomes 100000 us, so both name the same
// instant, and pairing in these tests rests on that match.
webrtc::VideoFrame Decoded(int64_t render_ms) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(Picture(32, 16, 80))
      .set_timestamp_us(render_ms * 1000)
      .build();
}

// Tapping and wrapping run on one thread here, so the outcome follows from the order of the calls
// and not from timing.
TEST(ForwardTapTest, PairsEachDecodedFrameWithItsEncodedForm) {
  ForwardTap tap;
  // What the publisher's decoder was given, in order; 133 never decoded.
  for (int64_t at : {100, 133, 166}) tap.OnFrame(EncodedFrame(at, static_cast<uint8_t>(at), at == 100));
  struct Step {
    // The sequence counts tapped frames from 1, whether or not they are ever paired: 100 is 1, 133
    // is 2, 166 is 3 and 233 is 4. The jump from 1 to 3 in the paired frames is how a later stage
    // can see that a frame went missing.
    int64_t decoded_at;
    int64_t tapped_before = -1;  // >= 0: an encoded frame tapped just before it
    bool paired;
    uint8_t first_byte = 0;
    uint64_t sequence = 0;
  };
  const Step steps[] = {
      {100, -1, true, 100, 1},
      {166, -1, true, 166, 3},  // 133's encoded form is dropped on the way
      {200, -1, false},         // decoded, never tapped: goes on as it is
      {233, 233, true, 233, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.decoded_at);
    // Render times in this test stay below 256, so the cast to a byte loses nothing and the first
    // byte reads back as the time itself.
    if (s.tapped_before >= 0) tap.OnFrame(EncodedFrame(s.tapped_before, static_cast<uint8_t>(s.tapped_before), false));
    const webrtc::VideoFrame decoded = Decoded(s.decoded_at);
    const webrtc::VideoFrame out = tap.Wrap(decoded);
    const ForwardedFrameBuffer* forwarded = ForwardedFrameBuffer::Of(out.video_frame_buffer().get());
    // An assertion rather than an expectation, because the checks after the null branch
    // dereference the pointer.
    ASSERT_EQ(forwarded != nullptr, s.paired);
    if (!forwarded) {
      // An unpaired frame keeps the very buffer it came with: the pointers are compared, not the
      // pixels.
      EXPECT_EQ(out.video_frame_buffer(), decoded.video_frame_buffer());
      continue;
    }
    EXPECT_EQ(forwarded->encoded().data->data()[0], s.first_byte);
    EXPECT_EQ(forwarded->encoded().sequence, s.sequence);
    // Whoever reads pixels reads the decoded picture.
    EXPECT_EQ(out.video_frame_buffer()->ToI420()->DataY(), decoded.video_frame_buffer()->ToI420()->DataY());
    EXPECT_EQ(out.width(), 32);
  }
  EXPECT_EQ(tap.codec(), "VP8");
  // Four were tapped, three before the loop and 233 within it. Three were paired: 100, 166 and
  // 233. The frame at 133 counts as tapped although no decoded frame ever claimed it.
  EXPECT_EQ(tap.tapped(), 4);
  EXPECT_EQ(tap.paired(), 3);
}

// Counts its keyframe requests; nothing else of a source is used.
class CountingSource : public webrtc::Notifier<webrtc::VideoTrackSourceInterface> {
 public:
  // Counts under the lock and signals, so a request that arrives on another thread can be awaited
  // by the test.
  void GenerateKeyFrame() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++keys_;
    changed_.notify_all();
  }
  // Returns true as soon as the count has reached n and false after five seconds without it. A
  // surplus passes too, so a test that must rule out extra requests compares keys() afterwards.
  bool WaitKeys(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return keys_ >= n; });
  }
  int keys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }
  SourceState state() const override { return kLive; }
  bool remote() const override { return true; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return absl::nullopt; }
  bool GetStats(Stats*) override { return false; }
  bool SupportsEncodedOutput() const override { return true; }
  // The sinks are ignored, so this source never delivers a frame; the tests hand frames to the tap
  // themselves.
  void AddEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
  void RemoveEncodedSink(rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame>*) override {}
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*, const rtc::VideoSinkWants&) override {}
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*) override {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int keys_ = 0;
};

// A remote track of `source`; nothing else of a track is used.
class SourceTrack : public webrtc::Notifier<webrtc::VideoTrackInterface> {
 public:
  explicit SourceTrack(rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source) : source_(std::move(source)) {}
  std::string kind() const override { return kVideoKind; }
  std::string id() const override { return "t"; }
  bool enabled() const override { return true; }
  bool set_enabled(bool) override { return true; }
  TrackState state() const override { return kLive; }
  // The caller gets a plain pointer; source_ holds the reference that keeps it valid for the life
  // of the track.
  webrtc::VideoTrackSourceInterface* GetSource() const override { return source_.get(); }
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*, const rtc::VideoSinkWants&) override {}
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*) override {}

 private:
  const rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source_;
};

// The receive stream hands a frame's encoded form on after decoding it, on
// its decoding queue, while the decoded frame reaches the hub from another:
// a decoded frame that comes first still finds its encoded form, a frame
// never tapped goes on after a bounded wait, and the decoding queue itself
// never waits.
TEST(ForwardTapTest, ADecodedFrameThatOvertakesItsEncodedFormIsStillPaired) {
  auto source = rtc::make_ref_counted<CountingSource>();
  auto track = rtc::make_ref_counted<SourceTrack>(source);
  ForwardTap tap;
  // The source drops whatever sink it is given, so starting the tap brings in no frames: each one
  // below comes from a direct OnFrame call.
  ASSERT_TRUE(tap.Start(track.get()));
  // Tapping from a thread of its own makes the test thread a different one from the tapping
  // thread, which matters because only then may Wrap wait. The join puts the encoded form in place
  // before Wrap asks for it.
  std::thread decoding([&] { tap.OnFrame(EncodedFrame(100, 100, true)); });
  decoding.join();
  EXPECT_NE(ForwardedFrameBuffer::Of(tap.Wrap(Decoded(100)).video_frame_buffer().get()), nullptr);

  // The encoded form after its decoded frame: soon, or as late as a loaded
  // host's decoding thread hands it over.
  for (const auto& [render, delay] : {std::pair{133, 5}, std::pair{150, 100}}) {
    SCOPED_TRACE(delay);
    // The init-captures copy the two values, since a lambda may not capture a structured binding
    // directly before C++20.
    std::thread late([&, render = render, delay = delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      tap.OnFrame(EncodedFrame(render, static_cast<uint8_t>(render), false));
    });
    // Called while the other thread still sleeps, so the decoded frame is normally first and Wrap
    // has to wait for its partner. The join afterwards ends the thread before its captures and the
    // next case are reached.
    const webrtc::VideoFrame overtaking = tap.Wrap(Decoded(render));
    late.join();
    const ForwardedFrameBuffer* paired = ForwardedFrameBuffer::Of(overtaking.video_frame_buffer().get());
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->encoded().data->data()[0], render);
  }

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ForwardedFrameBuffer::Of(tap.Wrap(Decoded(166)).video_frame_buffer().get()), nullptr);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that Wrap really waited, with one millisecond allowed for rounding of
  // the clock. The upper bound shows that the wait ends: 166 is never tapped, so nothing else
  // would end it.
  EXPECT_GE(waited, std::chrono::milliseconds(ForwardTap::kPairWaitMs - 1));
  EXPECT_LT(waited, std::chrono::seconds(1));

  // Decoded frames delivered on the tapping thread do not wait for it.
  std::thread same([&] {
    // This call makes the new thread the tapping one. A Wrap that waited here would block the very
    // thread that has to bring the encoded form, so 233 must come back unpaired in under half the
    // usual wait.
    tap.OnFrame(EncodedFrame(200, 200, false));
    const auto at = std::chrono::steady_clock::now();
    EXPECT_EQ(ForwardedFrameBuffer::Of(tap.Wrap(Decoded(233)).video_frame_buffer().get()), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(ForwardTap::kPairWaitMs / 2));
  });
  same.join();
  tap.Stop(track.get());
  // The pairs are 100, 133 and 150. The decoded frames at 166 and 233 went on alone, and the
  // encoded one at 200 was never asked for.
  EXPECT_EQ(tap.paired(), 3);
}

struct Emitted {
  webrtc::VideoCodecType codec;
  webrtc::VideoFrameType type;
  std::vector<uint8_t> bytes;
  uint32_t rtp_timestamp;
};

// Keeps a copy of each image the encoder emits, so it can be compared after the callback has
// returned. There is no lock: the test reads the list right after Encode and relies on the
// callback having run within that call.
class Recorder : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    // A missing info is recorded as the generic codec, so it fails the later VP8 check instead of
    // being dereferenced.
    emitted.push_back({info ? info->codecType : webrtc::kVideoCodecGeneric, image._frameType,
                       std::vector<uint8_t>(image.data(), image.data() + image.size()), image.Timestamp()});
    return Result(Result::OK);
  }
  std::vector<Emitted> emitted;
};

TEST(ForwardingEncoderTest, ForwardsThePublishersBytesAndHoldsWhatCannotBeDecoded) {
  constexpr int kWidth = 64, kHeight = 48;
  auto factory = CreateForwardingEncoderFactory(webrtc::CreateBuiltinVideoEncoderFactory());
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
  ASSERT_TRUE(encoder);
  const auto info = encoder->GetEncoderInfo();
  // Native handle support lets a buffer that is not plain I420 reach Encode as it is. Were it
  // converted on the way, the encoded form it carries would be lost.
  EXPECT_TRUE(info.supports_native_handle);
  // No thresholds means that quality scaling is off. The sender must not shrink pictures by
  // quality, because bytes that are already encoded cannot be resized to match.
  EXPECT_FALSE(info.scaling_settings.thresholds.has_value());

  // A complete configuration is needed although most frames are forwarded: the steps that are
  // encoded anew run a real VP8 encoder with these settings.
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecVP8;
  codec.width = kWidth;
  codec.height = kHeight;
  codec.maxFramerate = 30;
  codec.startBitrate = 300;
  codec.minBitrate = 30;
  codec.maxBitrate = 1000;
  codec.qpMax = 56;
  codec.numberOfSimulcastStreams = 1;
  codec.simulcastStream[0].width = kWidth;
  codec.simulcastStream[0].height = kHeight;
  codec.simulcastStream[0].maxFramerate = 30;
  codec.simulcastStream[0].numberOfTemporalLayers = 1;
  codec.simulcastStream[0].maxBitrate = 1000;
  codec.simulcastStream[0].targetBitrate = 300;
  codec.simulcastStream[0].minBitrate = 30;
  codec.simulcastStream[0].qpMax = 56;
  codec.simulcastStream[0].active = true;
  *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
  Recorder recorder;
  ASSERT_EQ(encoder->RegisterEncodeCompleteCallback(&recorder), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1,
                                                                        1200)),
            WEBRTC_VIDEO_CODEC_OK);
  webrtc::VideoBitrateAllocation allocation;
  // The allocation is in bits per second while the codec settings are in kilobits, so 300000 here
  // equals the start bitrate of 300 above.
  allocation.SetBitrate(0, 0, 300000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));

  auto source = rtc::make_ref_counted<CountingSource>();
  // An interval of 0 turns the rate limit off, so each held frame yields a request of its own and
  // the counts below can be exact.
  auto keys = std::make_shared<KeyFrameSource>(source, 0);
  auto tally = std::make_shared<ForwardTally>();

  enum class Out { kForwarded, kHeld, kEncodedAnew };
  struct Step {
    const char* what;
    bool forwarded_frame;  // false: a plain picture
    webrtc::VideoCodecType codec;
    uint64_t sequence;
    bool key;
    bool key_asked;  // the subscriber asks for a keyframe (PLI/FIR)
    Out out;
  };
  // The steps share one encoder and build on each other, so their order is part of the test.
  // Sequence 3 follows 2 and passes, but 5 does not follow 3 and is held until the key at 6.
  // Sequence 9 does follow 8, yet it is held as well: the H264 step in between was encoded anew,
  // so the receiver no longer has the picture that 9 builds on.
  const Step steps[] = {
      {"a stream starts with a keyframe: delta held", true, webrtc::kVideoCodecVP8, 1, false, false, Out::kHeld},
      {"keyframe forwarded", true, webrtc::kVideoCodecVP8, 2, true, false, Out::kForwarded},
      {"next delta forwarded", true, webrtc::kVideoCodecVP8, 3, false, false, Out::kForwarded},
      {"a frame missed: delta held", true, webrtc::kVideoCodecVP8, 5, false, false, Out::kHeld},
      {"keyframe after the gap", true, webrtc::kVideoCodecVP8, 6, true, false, Out::kForwarded},
      {"subscriber asks a keyframe: delta held", true, webrtc::kVideoCodecVP8, 7, false, true, Out::kHeld},
      {"the keyframe asked for", true, webrtc::kVideoCodecVP8, 8, true, false, Out::kForwarded},
      {"another codec: encoded anew", true, webrtc::kVideoCodecH264, 1, true, false, Out::kEncodedAnew},
      {"back: a delta cannot follow", true, webrtc::kVideoCodecVP8, 9, false, false, Out::kHeld},
      {"back: a keyframe", true, webrtc::kVideoCodecVP8, 10, true, false, Out::kForwarded},
      {"a plain picture: encoded anew", false, webrtc::kVideoCodecVP8, 0, false, false, Out::kEncodedAnew},
  };
  int requests = 0;
  uint32_t rtp = 9000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // One frame at 30 per second on the 90 kHz RTP clock. The first step therefore carries 12000
    // and the next 15000, and the low byte of that number also gives each picture its luma.
    rtp += 3000;
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = Picture(kWidth, kHeight, static_cast<uint8_t>(rtp));
    // Forty equal bytes that name the sequence, easily told from what a real encoder would
    // produce.
    std::vector<uint8_t> payload(40, static_cast<uint8_t>(s.sequence));
    if (s.forwarded_frame) {
      ForwardedFrameBuffer::Encoded encoded;
      encoded.data = webrtc::EncodedImageBuffer::Create(payload.data(), payload.size());
      encoded.codec = s.codec;
      encoded.key = s.key;
      encoded.sequence = s.sequence;
      // The decoded picture stays inside the forwarded buffer. That is what lets the H264 step be
      // encoded anew when its bytes are of no use to a VP8 receiver.
      buffer = ForwardedFrameBuffer::Create(buffer, encoded, keys);
    }
    // The sender counts every frame it gets, paired or not.
    buffer = ForwardedFrameBuffer::ForSender(buffer, tally);
    ASSERT_NE(ForwardedFrameBuffer::Of(buffer.get()), nullptr);
    // After ForSender even a plain picture is wrapped, so the pointer from Of no longer tells the
    // two kinds apart; paired() does.
    EXPECT_EQ(ForwardedFrameBuffer::Of(buffer.get())->paired(), s.forwarded_frame);
    const webrtc::VideoFrame frame =
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(rtp).build();
    const std::vector<webrtc::VideoFrameType> types = {s.key_asked ? webrtc::VideoFrameType::kVideoFrameKey
                                                                   : webrtc::VideoFrameType::kVideoFrameDelta};
    const size_t before = recorder.emitted.size();
    // Encode reports success for a held frame too. Holding a frame back is a normal outcome, and
    // only the missing callback shows it.
    ASSERT_EQ(encoder->Encode(frame, &types), WEBRTC_VIDEO_CODEC_OK);
    switch (s.out) {
      case Out::kHeld:
        EXPECT_EQ(recorder.emitted.size(), before);
        ++requests;
        // The request may reach the source a little later on another thread, so the test waits for
        // the running total instead of reading it at once.
        ASSERT_TRUE(source->WaitKeys(requests));
        break;
      case Out::kForwarded: {
        ASSERT_EQ(recorder.emitted.size(), before + 1);
        const Emitted& e = recorder.emitted.back();
        EXPECT_EQ(e.bytes, payload);
        EXPECT_EQ(e.codec, webrtc::kVideoCodecVP8);
        EXPECT_EQ(e.type, s.key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta);
        EXPECT_EQ(e.rtp_timestamp, rtp);
        break;
      }
      case Out::kEncodedAnew: {
        ASSERT_EQ(recorder.emitted.size(), before + 1);
        const Emitted& e = recorder.emitted.back();
        EXPECT_NE(e.bytes, payload);
        EXPECT_EQ(e.codec, webrtc::kVideoCodecVP8);
        // The receiver's decoder state is the forwarded stream's: anew, the
        // stream restarts with a keyframe.
        EXPECT_EQ(e.type, webrtc::VideoFrameType::kVideoFrameKey);
        break;
      }
    }
  }
  // The eleven steps split into forwarded 2, 3, 6, 8 and 10, held 1, 5, 7 and 9, and two encoded
  // anew. Each held frame made one keyframe request, hence four.
  EXPECT_EQ(tally->forwarded, 5);
  EXPECT_EQ(tally->held, 4);
  EXPECT_EQ(tally->reencoded, 2);  // the other codec's frame and the plain picture
  EXPECT_EQ(tally->key_requests, 4);
  EXPECT_EQ(tally->codec, webrtc::kVideoCodecVP8);
  // A detached source gets no more requests.
  keys->Detach();
  EXPECT_FALSE(keys->Request());
  // The pause gives a request that slipped through time to arrive; without it the count could
  // match merely because it was read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->keys(), requests);
  // The recorder is declared after the encoder and so destroyed before it. Releasing here ends the
  // encoder's work while its callback still exists.
  encoder->Release();
}

// With a minute between requests, the second call falls inside the interval however slowly the
// test runs, and it is refused at once, not queued.
TEST(KeyFrameSourceTest, PassesAtMostOneRequestPerInterval) {
  auto source = rtc::make_ref_counted<CountingSource>();
  auto keys = std::make_shared<KeyFrameSource>(source, 60000);
  EXPECT_TRUE(keys->Request());
  EXPECT_FALSE(keys->Request());
  ASSERT_TRUE(source->WaitKeys(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->keys(), 1);
}

TEST(PreferVideoCodecTest, PutsTheCodecFirstAndKeepsTheRestInOrder) {
  struct Case {
    const char* prefer;
    std::vector<std::string> expected;
  };
  // Both H264 entries move to the front and keep their own order, 102 before 104, and the name
  // matches whatever its case. A codec that is not offered, or an empty name, leaves the list as
  // it was; rtx/97 is not moved along with anything.
  const Case cases[] = {
      {"H264", {"H264/102", "H264/104", "VP8/96", "VP9/98", "rtx/97"}},
      {"h264", {"H264/102", "H264/104", "VP8/96", "VP9/98", "rtx/97"}},
      {"VP8", {"VP8/96", "VP9/98", "H264/102", "rtx/97", "H264/104"}},
      {"AV1", {"VP8/96", "VP9/98", "H264/102", "rtx/97", "H264/104"}},
      {"", {"VP8/96", "VP9/98", "H264/102", "rtx/97", "H264/104"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefer);
    cricket::SessionDescription offer;
    auto video = std::make_unique<cricket::VideoContentDescription>();
    video->set_codecs({cricket::VideoCodec(96, "VP8"), cricket::VideoCodec(98, "VP9"), cricket::VideoCodec(102, "H264"),
                       cricket::VideoCodec(97, "rtx"), cricket::VideoCodec(104, "H264")});
    auto audio = std::make_unique<cricket::AudioContentDescription>();
    audio->set_codecs({cricket::AudioCodec(111, "opus", 48000, 0, 2)});
    offer.AddContent("audio", cricket::MediaProtocolType::kRtp, std::move(audio));
    offer.AddContent("video", cricket::MediaProtocolType::kRtp, std::move(video));
    PreferVideoCodec(&offer, c.prefer);
    std::vector<std::string> got;
    for (const auto& codec : offer.GetContentDescriptionByName("video")->as_video()->codecs()) {
      // The payload type is part of the text because the two H264 entries have the same name.
      got.push_back(codec.name + "/" + std::to_string(codec.id));
    }
    EXPECT_EQ(got, c.expected);
    // The audio section of the same offer must come through with its codec list intact.
    EXPECT_EQ(offer.GetContentDescriptionByName("audio")->as_audio()->codecs().size(), 1u);
  }
}

// The codec a publisher sends in, read off the answer to its offer: the
// first media codec of the first live video section.
TEST(AnsweredVideoCodecTest, ReadsTheFirstMediaCodecOfTheFirstLiveVideoSection) {
  struct Section {
    std::vector<std::string> codecs;  // "" first: an audio section
    bool rejected = false;
  };
  struct Case {
    const char* name;
    std::vector<Section> sections;
    std::string expected;
  };
  // In the second case four repair and retransmission formats are passed over, and h264 is
  // reported in capitals. In the fifth, the first live section holds only rtx: the answer is
  // empty, and the VP8 of the next section is not used instead.
  const Case cases[] = {
      {"one codec", {{{"VP8", "rtx"}}}, "VP8"},
      {"retransmission, RED and FEC before it", {{{"rtx", "red", "ulpfec", "flexfec-03", "h264", "VP8"}}}, "H264"},
      {"after an audio section", {{{"", "opus"}}, {{"VP9", "H264"}}}, "VP9"},
      {"a rejected section skipped", {{{"H264"}, true}, {{"AV1"}}}, "AV1"},
      {"only the first live section counts", {{{"rtx"}}, {{"VP8"}}}, ""},
      {"no video", {{{"", "opus"}}}, ""},
      {"no sections", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cricket::SessionDescription answer;
    int index = 0;
    for (const Section& section : c.sections) {
      const std::string name = "m" + std::to_string(index++);
      int id = 96;
      // An empty first name marks an audio section; whatever names follow it are not read, as the
      // section gets a fixed opus codec.
      if (!section.codecs.empty() && section.codecs[0].empty()) {
        auto audio = std::make_unique<cricket::AudioContentDescription>();
        audio->set_codecs({cricket::AudioCodec(111, "opus", 48000, 0, 2)});
        answer.AddContent(name, cricket::MediaProtocolType::kRtp, section.rejected, std::move(audio));
        continue;
      }
      auto video = std::make_unique<cricket::VideoContentDescription>();
      std::vector<cricket::VideoCodec> codecs;
      // Payload types are handed out from 96 upwards within a section, so the order of the names
      // is also the order of the codecs.
      for (const std::string& codec : section.codecs) codecs.emplace_back(id++, codec);
      video->set_codecs(codecs);
      answer.AddContent(name, cricket::MediaProtocolType::kRtp, section.rejected, std::move(video));
    }
    EXPECT_EQ(AnsweredVideoCodec(&answer), c.expected);
  }
  // No answer at all gives the same empty name as an answer without video.
  EXPECT_EQ(AnsweredVideoCodec(nullptr), "");
}

}  // namespace
}  // namespace vela::media_server
