#include "sdk/base/factory/video_capturer_base.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <set>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/factory/audio_level_sink.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/factory/stream_labels.h"
#include "sdk/base/factory/stream_media_constraints.h"

namespace zuv::base {
namespace {

using cricket::VideoFormat;

int64_t Interval(int fps) {
  return VideoFormat::FpsToInterval(fps);
}

// Feeds frames by hand; keeps the merged wants it is told of.
class ManualCapturer : public VideoCapturerBase {
 public:
  using VideoCapturerBase::OnFrame;
  using VideoCapturerBase::SetCaptureState;
  std::vector<int> wants_max_pixels;

 protected:
  void OnSinkWantsChanged(const rtc::VideoSinkWants& wants) override {
    wants_max_pixels.push_back(wants.max_pixel_count);
  }
};

class RecordingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    last_ = frame;
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  webrtc::VideoFrame last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *last_;
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  absl::optional<webrtc::VideoFrame> last_;
};

// A frame whose luma is 10 in the left fifth, 200 elsewhere.
webrtc::VideoFrame Frame(int width, int height, int64_t timestamp_us) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  webrtc::I420Buffer::SetBlack(buffer.get());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = x < width / 5 ? 10 : 200;
  }
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(timestamp_us).build();
}

struct BestCase {
  const char* name;
  VideoFormat desired;
  bool found;
  VideoFormat best;
};

class BestFormatTest : public ::testing::TestWithParam<BestCase> {};

TEST_P(BestFormatTest, Chooses) {
  ManualCapturer capturer;
  capturer.SetSupportedFormats({VideoFormat(640, 480, Interval(30), cricket::FOURCC_I420),
                                VideoFormat(1280, 720, Interval(30), cricket::FOURCC_I420),
                                VideoFormat(1280, 720, Interval(15), cricket::FOURCC_I420),
                                VideoFormat(320, 240, Interval(30), cricket::FOURCC_MJPG)});
  const BestCase& c = GetParam();
  VideoFormat best(1, 1, 1, 1);
  EXPECT_EQ(capturer.GetBestCaptureFormat(c.desired, &best), c.found);
  const VideoFormat expected = c.found ? c.best : VideoFormat(1, 1, 1, 1);
  EXPECT_EQ(best, expected) << best.ToString();
}

INSTANTIATE_TEST_SUITE_P(
    VideoCapturerBase, BestFormatTest,
    ::testing::Values(
        BestCase{"exact", VideoFormat(1280, 720, Interval(30), cricket::FOURCC_ANY), true,
                 VideoFormat(1280, 720, Interval(30), cricket::FOURCC_I420)},
        BestCase{"nearest_interval", VideoFormat(1280, 720, Interval(12), cricket::FOURCC_ANY), true,
                 VideoFormat(1280, 720, Interval(15), cricket::FOURCC_I420)},
        BestCase{"smallest_covering", VideoFormat(800, 600, Interval(30), cricket::FOURCC_ANY), true,
                 VideoFormat(1280, 720, Interval(30), cricket::FOURCC_I420)},
        BestCase{"none_covers_gives_largest", VideoFormat(1920, 1080, Interval(15), cricket::FOURCC_ANY), true,
                 VideoFormat(1280, 720, Interval(15), cricket::FOURCC_I420)},
        BestCase{"any_fourcc_smallest", VideoFormat(160, 120, Interval(30), cricket::FOURCC_ANY), true,
                 VideoFormat(320, 240, Interval(30), cricket::FOURCC_MJPG)},
        BestCase{"same_fourcc", VideoFormat(160, 120, Interval(30), cricket::FOURCC_I420), true,
                 VideoFormat(640, 480, Interval(30), cricket::FOURCC_I420)},
        BestCase{"fourcc_nobody_has", VideoFormat(640, 480, Interval(30), cricket::FOURCC_YUY2), false,
                 VideoFormat()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoCapturerBaseTest, NoFormatsNoBestAndStartState) {
  ManualCapturer capturer;
  VideoFormat best(1, 1, 1, 1);
  EXPECT_FALSE(capturer.GetBestCaptureFormat(VideoFormat(640, 480, Interval(30), cricket::FOURCC_ANY), &best));
  EXPECT_EQ(best, VideoFormat(1, 1, 1, 1));
  EXPECT_FALSE(capturer.IsRunning());
  const VideoFormat format(640, 480, Interval(30), cricket::FOURCC_I420);
  EXPECT_TRUE(capturer.Start(format));
  EXPECT_TRUE(capturer.IsRunning());
  EXPECT_EQ(*capturer.GetCaptureFormat(), format);
  capturer.Stop();
  EXPECT_FALSE(capturer.GetCaptureFormat());
}

TEST(VideoCapturerBaseTest, TargetSizeCropsToItsAspectThenScales) {
  ManualCapturer capturer;
  RecordingSink sink;
  capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  capturer.SetTargetResolution(480, 480);
  // 1280x720 to a square: the centre 720x720 (from x = 280) is kept, so the
  // dark left fifth (x < 256) is cut away entirely.
  capturer.OnFrame(Frame(1280, 720, 1000));
  ASSERT_EQ(sink.frames(), 1);
  webrtc::VideoFrame out = sink.last();
  EXPECT_EQ(out.width(), 480);
  EXPECT_EQ(out.height(), 480);
  auto i420 = out.video_frame_buffer()->ToI420();
  EXPECT_GT(i420->DataY()[240 * i420->StrideY()], 150);
  EXPECT_EQ(out.timestamp_us(), 1000);
  // Not larger than the target: as captured.
  capturer.OnFrame(Frame(320, 240, 2000));
  EXPECT_EQ(sink.last().width(), 320);
  // Target off.
  capturer.SetTargetResolution(0, 480);
  capturer.OnFrame(Frame(1280, 720, 3000));
  EXPECT_EQ(sink.last().width(), 1280);
  capturer.RemoveSink(&sink);
}

// A native buffer has no pixels to scale: the target size, an output
// request and the sinks' wants all let it through as it is.
TEST(VideoCapturerBaseTest, NativeFramesAreNeverScaled) {
  class NativeBuffer : public webrtc::VideoFrameBuffer {
   public:
    Type type() const override { return Type::kNative; }
    int width() const override { return 1280; }
    int height() const override { return 720; }
    rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
  };
  ManualCapturer capturer;
  RecordingSink sink;
  rtc::VideoSinkWants wants;
  wants.max_pixel_count = 320 * 180;
  capturer.AddOrUpdateSink(&sink, wants);
  capturer.SetTargetResolution(640, 360);
  capturer.OnOutputFormatRequest(640, 360, 30);
  auto buffer = rtc::make_ref_counted<NativeBuffer>();
  int64_t t = 1000000;
  for (int i = 0; i < 3; ++i) {
    t += 33333;
    capturer.OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(t).build());
  }
  ASSERT_GT(sink.frames(), 0);
  EXPECT_EQ(sink.last().video_frame_buffer().get(), buffer.get());
  capturer.RemoveSink(&sink);
}

TEST(VideoCapturerBaseTest, OutputRequestAndWantsAdaptAllButPreviewSinks) {
  ManualCapturer capturer;
  RecordingSink encoder;
  RecordingSink preview;
  capturer.MarkPreviewSink(&preview, true);
  capturer.AddOrUpdateSink(&encoder, rtc::VideoSinkWants());
  capturer.AddOrUpdateSink(&preview, rtc::VideoSinkWants());
  int64_t t = 1000000;
  auto feed = [&] {
    t += 33333;
    capturer.OnFrame(Frame(1280, 720, t));
  };

  capturer.OnOutputFormatRequest(640, 360, 30);
  feed();
  EXPECT_EQ(encoder.last().width(), 640);
  EXPECT_EQ(encoder.last().height(), 360);
  EXPECT_EQ(preview.last().width(), 1280);

  // Refused requests change nothing.
  capturer.OnOutputFormatRequest(0, 360, 30);
  capturer.OnOutputFormatRequest(640, -1, 30);
  capturer.OnOutputFormatRequest(640, 360, -5);
  feed();
  EXPECT_EQ(encoder.last().width(), 640);

  // The encoder's wants lower the size further.
  capturer.OnOutputFormatRequest(1280, 720, 0);
  rtc::VideoSinkWants wants;
  wants.max_pixel_count = 320 * 180;
  capturer.AddOrUpdateSink(&encoder, wants);
  feed();
  EXPECT_LE(encoder.last().width() * encoder.last().height(), 320 * 180);
  EXPECT_EQ(preview.last().width(), 1280);

  // Unmarked, the former preview sink gets adapted frames too.
  capturer.MarkPreviewSink(&preview, false);
  feed();
  EXPECT_LE(preview.last().width() * preview.last().height(), 320 * 180);
  capturer.RemoveSink(&encoder);
  capturer.RemoveSink(&preview);
  const int before = encoder.frames();
  feed();
  EXPECT_EQ(encoder.frames(), before);
}

TEST(VideoCapturerBaseTest, CaptureStateFollowsStartStopAndTheSubclass) {
  ManualCapturer capturer;
  const VideoFormat format(640, 480, Interval(30), cricket::FOURCC_I420);
  EXPECT_EQ(capturer.capture_state(), CS_STOPPED);
  EXPECT_TRUE(capturer.StartCapturing(format));
  EXPECT_EQ(capturer.capture_state(), CS_RUNNING);
  // A subclass that reports a failed start: not running, StartCapturing false.
  capturer.SetCaptureState(CS_FAILED);
  EXPECT_FALSE(capturer.IsRunning());
  capturer.SetCaptureState(CS_STARTING);
  EXPECT_FALSE(capturer.IsRunning());
  capturer.Stop();
  EXPECT_EQ(capturer.capture_state(), CS_STOPPED);
  EXPECT_EQ(int(CS_STOPPED), 0);
  EXPECT_EQ(int(CS_STARTING), 1);
  EXPECT_EQ(int(CS_RUNNING), 2);
  EXPECT_EQ(int(CS_FAILED), 3);
}

TEST(VideoCapturerBaseTest, AdaptsOnTheInputSizeAndMapsTheCropOntoAScaledFrame) {
  ManualCapturer capturer;
  RecordingSink encoder;
  capturer.AddOrUpdateSink(&encoder, rtc::VideoSinkWants());
  capturer.OnOutputFormatRequest(640, 360, 0);
  // A 640x360 frame that stands for a 1280x720 capture: the request is met
  // by the input size, so the frame passes as it is.
  capturer.OnFrame(Frame(640, 360, 1000), 1280, 720);
  EXPECT_EQ(encoder.last().width(), 640);
  // Input 1280x720 against a 4:3 request: cropped on the input, mapped to
  // the 640x360 frame, scaled to the adapted size.
  capturer.OnOutputFormatRequest(480, 360, 0);
  capturer.OnFrame(Frame(640, 360, 2000), 1280, 720);
  EXPECT_EQ(encoder.last().width(), 480);
  EXPECT_EQ(encoder.last().height(), 360);
  // A zero input size means the frame's own.
  capturer.OnFrame(Frame(1280, 720, 3000), 0, 0);
  EXPECT_EQ(encoder.last().width(), 480);
  capturer.RemoveSink(&encoder);
}

TEST(VideoCapturerBaseTest, WantsExtensionMarksPreviewSinksAndWantsChangesAreTold) {
  ManualCapturer capturer;
  RecordingSink encoder;
  RecordingSink preview;
  rtc::VideoSinkWants wants;
  wants.max_pixel_count = 320 * 180;
  capturer.AddOrUpdateSink(&encoder, wants, VideoSinkWantsExtension{});
  capturer.AddOrUpdateSink(&preview, rtc::VideoSinkWants(), VideoSinkWantsExtension{true, 1});
  EXPECT_EQ(capturer.GetSinkWantsExtension(&preview), (VideoSinkWantsExtension{true, 1}));
  EXPECT_EQ(capturer.GetSinkWantsExtension(&encoder), VideoSinkWantsExtension{});
  capturer.OnFrame(Frame(1280, 720, 1000));
  EXPECT_EQ(preview.last().width(), 1280);
  EXPECT_LE(encoder.last().width() * encoder.last().height(), 320 * 180);
  // Re-registered without the mark: adapted like any other sink.
  capturer.AddOrUpdateSink(&preview, rtc::VideoSinkWants(), VideoSinkWantsExtension{});
  capturer.OnFrame(Frame(1280, 720, 40000));
  EXPECT_LE(preview.last().width() * preview.last().height(), 320 * 180);
  capturer.RemoveSink(&preview);
  capturer.RemoveSink(&encoder);
  EXPECT_EQ(capturer.GetSinkWantsExtension(&preview), VideoSinkWantsExtension{});
  // Told of every change: the merged wants of the adapted sinks.
  ASSERT_FALSE(capturer.wants_max_pixels.empty());
  EXPECT_EQ(capturer.wants_max_pixels.front(), 320 * 180);
  EXPECT_EQ(capturer.wants_max_pixels.back(), std::numeric_limits<int>::max());
}

// ---- Labels and constraints ----------------------------------------------------------

TEST(StreamLabelsTest, LayoutCounterAndSharedGroups) {
  const std::string stream = CreateStreamLabel(kLabelMediaStream, false);
  const std::string audio = CreateStreamLabel(kLabelAudioTrack, false);
  const std::string video = CreateStreamLabel(kLabelVideoTrack, false);
  const std::string bare = CreateStreamLabel(7, false);
  ASSERT_EQ(stream.rfind("MediaStream-", 0), 0u) << stream;
  ASSERT_EQ(audio.rfind("AudioTrack-", 0), 0u) << audio;
  ASSERT_EQ(video.rfind("VideoTrack-", 0), 0u) << video;
  const std::string ids[] = {stream.substr(12), audio.substr(11), video.substr(11), bare};
  for (const std::string& id : ids) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(isdigit(id[i])) << id;
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[14], '4') << id;  // version digit
    EXPECT_EQ(id[18], '-');
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;  // variant 10
    EXPECT_EQ(id[23], '-');
    for (char ch : id.substr(24)) EXPECT_TRUE(isxdigit(ch) && !isupper(ch)) << id;
    EXPECT_EQ(id.substr(8), ids[0].substr(8));  // groups drawn once per process
  }
  // Consecutive draws take consecutive numbers.
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(std::stoi(ids[i].substr(0, 8)), (std::stoi(ids[i - 1].substr(0, 8)) + 1) % 100000000);
  }
  for (const std::string& label : {stream, audio, video, bare}) ReleaseStreamLabel(label);
}

TEST(StreamLabelsTest, ShortFormIsANonZeroNumber) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string label = CreateStreamLabel(kLabelMediaStream, true);
    ASSERT_EQ(label.rfind("MS-", 0), 0u);
    const std::string digits = label.substr(3);
    ASSERT_FALSE(digits.empty());
    ASSERT_LE(digits.size(), 10u);
    EXPECT_NE(std::stoull(digits), 0u);
    EXPECT_TRUE(seen.insert(label).second) << "handed out twice while in use: " << label;
  }
  EXPECT_EQ(CreateStreamLabel(kLabelAudioTrack, true).rfind("AT-", 0), 0u);
  EXPECT_EQ(CreateStreamLabel(kLabelVideoTrack, true).rfind("VT-", 0), 0u);
  for (const std::string& label : seen) ReleaseStreamLabel(label);
}

TEST(StreamMediaConstraintsTest, SetMandatoryReplacesTheFirstAndAppends) {
  StreamMediaConstraints constraints;
  constraints.SetMandatory("maxWidth", "640");
  constraints.SetMandatory("maxHeight", "480");
  constraints.SetMandatory("maxWidth", "1280");
  ASSERT_EQ(constraints.GetMandatory().size(), 2u);
  EXPECT_EQ(constraints.GetMandatory()[0].key, "maxHeight");
  EXPECT_EQ(constraints.GetMandatory()[1].key, "maxWidth");
  EXPECT_EQ(constraints.GetMandatory()[1].value, "1280");
  EXPECT_TRUE(constraints.GetOptional().empty());
  webrtc::MediaConstraints copy = constraints.ToMediaConstraints();
  constraints.SetMandatory("maxWidth", "320");
  std::string value;
  ASSERT_TRUE(copy.GetMandatory().FindFirst("maxWidth", &value));
  EXPECT_EQ(value, "1280");
}

// ---- Level sink, frame queue ----------------------------------------------------------

TEST(AudioLevelSinkTest, PeakOfTheLatestBlockReadOnce) {
  AudioLevelSink sink;
  struct Row {
    std::vector<int16_t> samples;
    size_t frames;
    uint16_t level;
  };
  const Row rows[] = {
      {{100, -16384, 2000, 0}, 2, 50},  // half scale
      {{-32768, 5}, 2, 100},           // the most negative sample counts as full scale
      {{32767}, 1, 100},
      {{0, 0, 0, 0}, 4, 0},
      {{9000, 9000}, 0, 0},            // no frames: level 0
  };
  for (const Row& row : rows) {
    sink.OnData(row.samples.data(), 16, 48000, 1, row.frames);
    EXPECT_EQ(sink.TakeLevel(), row.level);
    EXPECT_EQ(sink.TakeLevel(), 0);  // read and reset
  }
  sink.OnData(rows[0].samples.data(), 16, 48000, 2, 2);
  sink.OnData(nullptr, 16, 48000, 2, 2);  // no samples: unchanged
  EXPECT_EQ(sink.TakeLevel(), 50);
}

TEST(CaptureFrameQueueTest, DropsWhenFullAndTakesInOrder) {
  CaptureFrameQueue queue(2);
  auto frame = [](int64_t ts) {
    return std::make_shared<webrtc::VideoFrame>(
        webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(2, 2)).set_timestamp_us(ts).build());
  };
  EXPECT_TRUE(queue.Push(frame(1)));
  EXPECT_TRUE(queue.Push(frame(2)));
  EXPECT_FALSE(queue.Push(frame(3)));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.Pop()->timestamp_us(), 1);
  EXPECT_TRUE(queue.Push(frame(4)));
  EXPECT_EQ(queue.Pop()->timestamp_us(), 2);
  EXPECT_EQ(queue.Pop()->timestamp_us(), 4);
  EXPECT_FALSE(queue.Pop());
}

}  // namespace
}  // namespace zuv::base
