/*
 * Drives the capturer with a scripted generator or a do-nothing encoder at one end and a recording
 * sink at the other, then compares what arrives with values worked out from the script. Pixel and
 * error checks call ReadFrame on the test's own thread, so one call is one step and no waiting is
 * needed. Tests of threading and pacing call Start, wait on the sink for a number of frames, and
 * call Stop before the sink is destroyed. The sink keeps the frames it gets, so its counts carry
 * on across a restart.
 */
#include "sdk/base/encoded_video/customized_frames_capturer.h"

#include <pthread.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"

namespace zuv::base {
namespace {

using vela::media::testing::LogCapture;

// A frame generator of the SDK's interface: an I420 picture at `stride`
// whose luma is (x + 3y + frame) & 0xff and chroma 100 + frame / 150 + frame.
struct GeneratorScript {
  int32_t width = 640;
  int32_t height = 480;
  // Bytes per luma row. Chroma rows take half of it, rounded up, so the announced size follows the
  // stride and not the width.
  int32_t stride = 640;
  int32_t fps = 30;
  int32_t rotation = 0;
  int32_t extra_announced = 0;  // added to the announced size
  int32_t copy_shortfall = 0;   // bytes the copy reports fewer than announced
  bool no_frame = false;
};

class TestGenerator : public FrameGenerator {
 public:
  explicit TestGenerator(GeneratorScript script) : script_(script) {}

  // Bytes of one I420 picture: the luma plane, then U and V, each with half the rows rounded up.
  // For 640x480 at stride 640 that is 307200 + 240 * 2 * 320 = 460800; for 641x481 at stride 641
  // it is 308321 + 241 * 2 * 321 = 463043.
  static uint32_t LayoutSize(const GeneratorScript& s) {
    const uint32_t chroma_stride = (s.stride + 1) / 2;
    return s.stride * s.height + ((s.height + 1) / 2) * 2 * chroma_stride;
  }
  uint32_t GetNextFrameSize() override {
    // A size of 0 tells the capturer there is no frame this time, which it reports as kFrameNone
    // and not as an error.
    if (script_.no_frame) return 0;
    return LayoutSize(script_) + script_.extra_announced;
  }
  uint32_t GenerateNextFrame(uint8_t* buffer, uint32_t capacity) override {
    const uint32_t size = LayoutSize(script_);
    // Nothing is written and frame_ does not advance when the picture would not fit.
    if (capacity < size) return 0;
    const int chroma_stride = (script_.stride + 1) / 2;
    // The loop runs to the stride, so padding columns also follow the formula. The 0xff mask wraps
    // the sum into a byte.
    for (int y = 0; y < script_.height; ++y)
      for (int x = 0; x < script_.stride; ++x) buffer[y * script_.stride + x] = (x + 3 * y + frame_) & 0xff;
    // The planes are packed without gaps: U starts right after the last luma row and V right after
    // the last U row.
    uint8_t* u = buffer + script_.stride * script_.height;
    const int chroma_rows = (script_.height + 1) / 2;
    memset(u, (100 + frame_) & 0xff, chroma_stride * chroma_rows);
    memset(u + chroma_stride * chroma_rows, (150 + frame_) & 0xff, chroma_stride * chroma_rows);
    ++frame_;
    // The extra bytes are counted here as well, so the copied size equals the announced one unless
    // copy_shortfall is set. With a shortfall of 10, 460800 is announced and 460790 reported.
    return size + script_.extra_announced - script_.copy_shortfall;
  }
  int32_t GetHeight() override { return script_.height; }
  int32_t GetStride() override { return script_.stride; }
  int32_t GetWidth() override { return script_.width; }
  int32_t GetFps() override { return script_.fps; }
  int32_t GetType() override { return 1; }
  int32_t GetRotation() override { return script_.rotation; }

 private:
  const GeneratorScript script_;
  // Counts completed copies. It is part of the pixel values, which lets a test tell which frame a
  // buffer holds.
  int frame_ = 0;
};

class RecordingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    char name[32] = {0};
    // Read on the delivering thread, since the name belongs to whoever calls OnFrame.
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mutex_);
    // Copying a VideoFrame shares its pixel buffer by reference count, so the buffer stays in use
    // as long as the sink keeps the frame.
    frames_.push_back(frame);
    threads_.emplace_back(name);
    changed_.notify_all();
  }
  // Waits until the total since the sink was made reaches `count`; frames already there count, so
  // a call made late returns at once. False when the timeout passes first.
  bool WaitFrames(size_t count, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= count; });
  }
  // Returns a copy, so a test can look through the frames without the lock while the capturer's
  // thread still delivers.
  std::vector<webrtc::VideoFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<std::string> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  // Guards both vectors. They grow together, so entry i of threads_ names the thread that
  // delivered frame i.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<webrtc::VideoFrame> frames_;
  std::vector<std::string> threads_;
};

// The division drops the remainder before the minimum applies: 30 fps gives 1000 / 60 = 16, while
// 60 fps gives 8 and is raised to 10. Zero and negative rates must not reach the division.
TEST(CustomizedFramesCapturerTest, WaitingTimeIsHalfTheFrameIntervalAtLeastTen) {
  const std::vector<std::pair<int32_t, int32_t>> cases = {{30, 16}, {60, 10}, {10, 50}, {1, 500},
                                                          {0, 10},  {-5, 10}, {25, 20}, {1000, 10}};
  for (const auto& [fps, ms] : cases) EXPECT_EQ(CustomizedFramesCapturer::WaitingTimeMs(fps), ms) << fps;
}

// One table for the generator's edge cases: the buffer layout, the frame
// delivered (or refused with its one line) and the pixels.
TEST(CustomizedFramesCapturerTest, GeneratorEdgeCases) {
  struct Case {
    std::string name;
    GeneratorScript script;
    int32_t result;
    uint32_t buffer_size;  // 0: not checked
    std::string error;     // the one error line, empty for none
  };
  const std::vector<Case> cases = {
      {"640x480", {}, kFrameDelivered, 460800, ""},
      {"stride 704", {.stride = 704}, kFrameDelivered, 704 * 480 + 240 * 2 * 352, ""},
      {"odd size", {.width = 641, .height = 481, .stride = 641}, kFrameDelivered, 641 * 481 + 241 * 2 * 321, ""},
      {"rotated", {.rotation = 90}, kFrameDelivered, 460800, ""},
      {"one byte more announced", {.extra_announced = 1}, kFrameError, 460800,
       "User provides invalid data size. Expected size: 460800, user wants: 460801"},
      {"short copy", {.copy_shortfall = 10}, kFrameError, 460800, "Failed to get video frame."},
      {"no frame", {.no_frame = true}, kFrameNone, 0, ""},
      {"stride below width", {.stride = 600}, kFrameError, 0, "Invalid generator frame"},
      {"width 0", {.width = 0}, kFrameError, 0, "Invalid generator frame"},
      {"height above 8192", {.height = 8193}, kFrameError, 0, "Invalid generator frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomizedFramesCapturer capturer(std::make_unique<TestGenerator>(c.script), nullptr);
    capturer.SetDefaultSupportedFormat();
    RecordingSink sink;
    capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    // Made after the capturer is built and the sink added, so the line count below covers
    // ReadFrame alone.
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(capturer.ReadFrame(), c.result);
    // For the oversized announcement the buffer size must still be 460800, what the layout needs,
    // and not the 460801 asked for.
    if (c.buffer_size) {
      EXPECT_EQ(capturer.frame_buffer_size(), c.buffer_size);
    }
    EXPECT_EQ(log.Lines().size(), c.error.empty() ? 0u : 1u);
    if (!c.error.empty()) {
      EXPECT_TRUE(log.Contains(c.error)) << (log.Lines().empty() ? "" : log.Lines()[0]);
    }
    const auto frames = sink.frames();
    ASSERT_EQ(frames.size(), c.result == kFrameDelivered ? 1u : 0u);
    if (frames.empty()) continue;
    const webrtc::VideoFrame& frame = frames[0];
    // Rotation travels beside the pixels: the case rotated by 90 must still arrive as 640x480, not
    // 480x640.
    EXPECT_EQ(frame.width(), c.script.width);
    EXPECT_EQ(frame.height(), c.script.height);
    EXPECT_EQ(frame.rotation(), static_cast<webrtc::VideoRotation>(c.script.rotation));
    auto i420 = frame.video_frame_buffer()->ToI420();
    // The last row and column expose a stride mistake that the first row would hide. In the
    // odd-size case x = 640 and y = 480 give 640 + 1440 = 2080, and 2080 & 0xff is 32.
    for (int y : {0, 1, c.script.height - 1})
      for (int x : {0, 5, c.script.width - 1})
        ASSERT_EQ(i420->DataY()[y * i420->StrideY() + x], (x + 3 * y) & 0xff) << x << "," << y;
    EXPECT_EQ(i420->DataU()[0], 100);
    // The very last V sample, so a wrong chroma stride or row count shows up here.
    EXPECT_EQ(i420->DataV()[i420->StrideV() * (i420->ChromaHeight() - 1) + i420->ChromaWidth() - 1], 150);
  }
}

// A frame a sink keeps is not overwritten by the next one.
TEST(CustomizedFramesCapturerTest, HeldFrameKeepsItsPixels) {
  CustomizedFramesCapturer capturer(std::make_unique<TestGenerator>(GeneratorScript{}), nullptr);
  RecordingSink sink;
  capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  // The sink holds all six frames at once, more than the 4 the capturer's pool is built with, so
  // delivery has to go on beyond that number.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(capturer.ReadFrame(), kFrameDelivered);
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 6u);
  // Luma at the origin equals the frame number, so a reused buffer would read as a later number
  // than its index.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frames[i].video_frame_buffer()->ToI420()->DataY()[0], i) << i;
}

TEST(CustomizedFramesCapturerTest, LargeFramesSetTheDownScaleTarget) {
  struct Case {
    int32_t width, height;
    int32_t target_width, target_height;
    int32_t out_width, out_height;
  };
  // A target larger than the source does not enlarge it: 1920x1080 keeps its size under 2272x1280.
  // The portrait picture exceeds its target and shrinks to 720x1280, and 1280x720 sets no target
  // at all.
  const std::vector<Case> cases = {
      {1920, 1080, 2272, 1280, 1920, 1080},
      {1080, 1920, 720, 1280, 720, 1280},
      {1280, 720, 0, 0, 1280, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    GeneratorScript script{.width = c.width, .height = c.height, .stride = c.width};
    CustomizedFramesCapturer capturer(std::make_unique<TestGenerator>(script), nullptr);
    RecordingSink sink;
    capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    ASSERT_EQ(capturer.ReadFrame(), kFrameDelivered);
    EXPECT_EQ(capturer.target_width(), c.target_width);
    EXPECT_EQ(capturer.target_height(), c.target_height);
    ASSERT_EQ(capturer.ReadFrame(), kFrameDelivered);
    const auto frames = sink.frames();
    ASSERT_EQ(frames.size(), 2u);
    // The second frame is measured because the target has been confirmed after the first step and
    // applies to this one.
    EXPECT_EQ(frames[1].width(), c.out_width);
    EXPECT_EQ(frames[1].height(), c.out_height);
  }
}

TEST(CustomizedFramesCapturerTest, RunsOnItsOwnThreadAndRestarts) {
  CustomizedFramesCapturer capturer(std::make_unique<TestGenerator>(GeneratorScript{.fps = 60}), nullptr);
  capturer.SetDefaultSupportedFormat();
  const auto formats = capturer.GetSupportedFormats();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0], cricket::VideoFormat(640, 480, 100000, cricket::FOURCC_I420));
  std::vector<uint32_t> fourccs;
  EXPECT_TRUE(capturer.GetPreferredFourccs(&fourccs));
  EXPECT_EQ(fourccs, std::vector<uint32_t>{cricket::FOURCC_I420});
  EXPECT_FALSE(capturer.GetPreferredFourccs(nullptr));
  EXPECT_FALSE(capturer.IsScreencast());

  RecordingSink sink;
  capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  EXPECT_FALSE(capturer.IsRunning());
  {
    LogCapture log;
    ASSERT_TRUE(capturer.Start(formats[0]));
    // 1000 / (2 * 60) is 8, so the 10 ms minimum is what gets logged.
    EXPECT_TRUE(log.Contains("CustomizedFramesThread fps=60, waiting_time_ms=10"));
    EXPECT_TRUE(log.Contains("Yuv Frame Generator started"));
  }
  EXPECT_TRUE(capturer.IsRunning());
  EXPECT_EQ(capturer.capture_state(), CS_RUNNING);
  {
    LogCapture log(rtc::LS_ERROR);
    // A refused Start must leave the running thread alone; the frames awaited below still come
    // from the first one.
    EXPECT_FALSE(capturer.Start(formats[0]));
    EXPECT_TRUE(log.Contains("Yuv Frame Generator is already running"));
  }
  ASSERT_TRUE(sink.WaitFrames(3));
  // Linux keeps at most 15 characters of a thread name, so only "CustomizedVideo" can be read
  // back.
  for (const std::string& name : sink.threads()) EXPECT_EQ(name, std::string("CustomizedVideoCapturerThread").substr(0, 15));
  capturer.Stop();
  EXPECT_FALSE(capturer.IsRunning());
  const size_t stopped_at = sink.frames().size();
  // 50 ms is about five waiting times, enough for a thread that outlived Stop to add a frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink.frames().size(), stopped_at);
  ASSERT_TRUE(capturer.Start(formats[0]));
  // The sink still holds the frames of the first run, so the wait is for two beyond that count.
  EXPECT_TRUE(sink.WaitFrames(stopped_at + 2));
  capturer.Stop();  // before the sink goes
}

// Reports success without writing output; the tests here only compare its pointer or check that it
// is accepted.
class NullEncoder : public ExternalVideoEncoder {
 public:
  bool EncodeOneFrame(std::vector<uint8_t>&, bool, webrtc::CodecSpecificInfo*, FragmentationHeader*,
                      webrtc::VideoFrameType*) override {
    return true;
  }
};

// Encoded frames carry the handle and are never adapted, whatever the sink
// wants (a scaled native frame would have no pixels to scale).
TEST(CustomizedFramesCapturerTest, EncodedModeDeliversHandlesUnadapted) {
  auto encoder = std::make_shared<NullEncoder>();
  std::unique_ptr<VideoCapturerBase> made = CreateEncodedFramesCapturer(1280, 720, 30, 1500, encoder, nullptr);
  ASSERT_TRUE(made);
  RecordingSink sink;
  rtc::VideoSinkWants wants;
  // 57600 pixels against the stream's 921600, so any adaptation would show in the frame size.
  wants.max_pixel_count = 320 * 180;
  wants.max_framerate_fps = 5;
  made->AddOrUpdateSink(&sink, wants);
  // The maker has already set the supported format, so unlike a capturer built directly this one
  // needs no SetDefaultSupportedFormat call.
  ASSERT_TRUE(made->Start(made->GetSupportedFormats().at(0)));
  ASSERT_TRUE(sink.WaitFrames(3));
  // The sink is declared after the capturer and destroyed before it, so the thread has to end
  // here.
  made->Stop();
  for (const webrtc::VideoFrame& frame : sink.frames()) {
    const EncodedFrameBuffer* buffer = EncodedFrameBuffer::From(frame.video_frame_buffer().get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(frame.width(), 1280);
    EXPECT_EQ(frame.height(), 720);
    EXPECT_EQ(buffer->handle().encoder, encoder);
    EXPECT_EQ(buffer->handle().fps, 30);
    EXPECT_EQ(buffer->handle().bitrate_kbps, 1500);
    EXPECT_EQ(frame.video_frame_buffer()->ToI420(), nullptr);
  }
}

// Nothing paces encoded mode but the capturer: the stream's frame rate, not
// the step rate (twice as high).
TEST(CustomizedFramesCapturerTest, EncodedModeKeepsTheStreamsFrameRate) {
  auto made = CreateEncodedFramesCapturer(320, 240, 30, 300, std::make_shared<NullEncoder>(), nullptr);
  ASSERT_TRUE(made);
  RecordingSink sink;
  made->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  ASSERT_TRUE(made->Start(made->GetSupportedFormats().at(0)));
  ASSERT_TRUE(sink.WaitFrames(1));
  // Counting starts once the first frame is in, which keeps the thread's start-up time out of the
  // measured second.
  const size_t first = sink.frames().size();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t frames = sink.frames().size() - first;
  made->Stop();
  // At 30 fps the waiting time is 16 ms, about 60 steps a second. A frame on each step would land
  // far above 33; the range leaves room for timer jitter around 30.
  EXPECT_GE(frames, 25u);
  EXPECT_LE(frames, 33u);
}

TEST(CustomizedFramesCapturerTest, MakersRefuseBadArguments) {
  auto shared = std::make_shared<NullEncoder>();
  // Lives on the stack with no std::shared_ptr owner, so the raw pointer form cannot obtain shared
  // ownership and has to refuse it.
  NullEncoder unshared;
  struct Case {
    std::string name;
    std::function<std::unique_ptr<VideoCapturerBase>()> make;
    bool made;
  };
  // Each maker call is wrapped in a lambda so that it runs inside the loop's log capture. The null
  // encoder is written as a typed std::shared_ptr because a bare nullptr would pick the raw
  // pointer overload.
  const std::vector<Case> cases = {
      {"encoder by shared pointer", [&] { return CreateEncodedFramesCapturer(640, 480, 30, 800, shared, nullptr); },
       true},
      {"raw pointer of a shared encoder",
       [&] { return CreateEncodedFramesCapturer(640, 480, 30, 800, shared.get(), nullptr); }, true},
      {"raw pointer of an unshared encoder",
       [&] { return CreateEncodedFramesCapturer(640, 480, 30, 800, &unshared, nullptr); }, false},
      {"null encoder",
       [&] { return CreateEncodedFramesCapturer(640, 480, 30, 800, std::shared_ptr<ExternalVideoEncoder>(), nullptr); },
       false},
      {"width 0", [&] { return CreateEncodedFramesCapturer(0, 480, 30, 800, shared, nullptr); }, false},
      {"height 9000", [&] { return CreateEncodedFramesCapturer(640, 9000, 30, 800, shared, nullptr); }, false},
      {"generator", [] { return CreateCustomizedFramesCapturer(std::make_unique<TestGenerator>(GeneratorScript{}), nullptr); },
       true},
      {"null generator", [] { return CreateCustomizedFramesCapturer(nullptr, nullptr); }, false},
      {"generator with stride below width",
       [] {
         return CreateCustomizedFramesCapturer(std::make_unique<TestGenerator>(GeneratorScript{.stride = 320}), nullptr);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(rtc::LS_ERROR);
    auto capturer = c.make();
    EXPECT_EQ(capturer != nullptr, c.made);
    // A refusal logs exactly one error line and a success none.
    EXPECT_EQ(log.Lines().size(), c.made ? 0u : 1u);
    if (capturer) {
      EXPECT_EQ(capturer->GetSupportedFormats().size(), 1u);
    }
  }
}

TEST(EncodedFrameBufferTest, OnlyTaggedBuffersAreOurs) {
  // Reports the same kNative type as the project's buffer, so the type alone cannot tell them
  // apart and the tag has to decide.
  class OtherNative : public webrtc::VideoFrameBuffer {
   public:
    Type type() const override { return Type::kNative; }
    int width() const override { return 2; }
    int height() const override { return 2; }
    rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
  };
  // No encoder is set: Create accepts the handle as given, and the argument checks belong to the
  // makers.
  auto ours = EncodedFrameBuffer::Create(EncoderFrameHandle{.width = 4, .height = 2});
  EXPECT_EQ(EncodedFrameBuffer::From(ours.get()), ours.get());
  EXPECT_EQ(ours->type(), webrtc::VideoFrameBuffer::Type::kNative);
  EXPECT_EQ(ours->width(), 4);
  EXPECT_EQ(ours->height(), 2);
  EXPECT_EQ(EncodedFrameBuffer::From(rtc::make_ref_counted<OtherNative>().get()), nullptr);
  // An I420 buffer is not native at all, and the null case below must give null without being
  // read.
  EXPECT_EQ(EncodedFrameBuffer::From(webrtc::I420Buffer::Create(2, 2).get()), nullptr);
  EXPECT_EQ(EncodedFrameBuffer::From(nullptr), nullptr);
}

}  // namespace
}  // namespace zuv::base
