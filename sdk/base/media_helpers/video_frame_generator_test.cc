#include "sdk/base/media_helpers/video_frame_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {
namespace {

using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;

// Stands for the capturer: records sink registrations.
class GeneratorTestCapturer : public CapturingVideoSource {
 public:
  bool IsCapturing() override { return capturing; }
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                       const rtc::VideoSinkWants& wants) override {
    added.push_back(sink);
    added_wants.push_back(wants);
  }
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override {
    removed.push_back(sink);
  }

  std::atomic<bool> capturing{false};
  std::vector<rtc::VideoSinkInterface<webrtc::VideoFrame>*> added;
  std::vector<rtc::VideoSinkWants> added_wants;
  std::vector<rtc::VideoSinkInterface<webrtc::VideoFrame>*> removed;
};

// Y(x, y) = (x + y) & 0xff, U = 50, V = 150; padded strides.
webrtc::VideoFrame GeneratorFrame(int width, int height) {
  auto buffer = webrtc::I420Buffer::Create(width, height, width + 16, (width + 1) / 2 + 8,
                                           (width + 1) / 2 + 8);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = (x + y);
  memset(buffer->MutableDataU(), 50, buffer->StrideU() * buffer->ChromaHeight());
  memset(buffer->MutableDataV(), 150, buffer->StrideV() * buffer->ChromaHeight());
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_us(7000)
      .build();
}

TEST(VideoFrameGeneratorTest, RegistersOnceWhileTheCapturerCaptures) {
  GeneratorTestCapturer capturer;
  {
    VideoFrameGenerator generator(&capturer);
    EXPECT_EQ(generator.GetNextFrameSize(), 0u);
    EXPECT_EQ(generator.GetNextFrameSize(), 0u);
    EXPECT_TRUE(capturer.added.empty());
    EXPECT_FALSE(generator.subscribed());
    capturer.capturing = true;
    generator.GetNextFrameSize();
    generator.GetNextFrameSize();
    ASSERT_EQ(capturer.added.size(), 1u);
    EXPECT_EQ(capturer.added[0], &generator);
    EXPECT_EQ(capturer.added_wants[0].max_pixel_count, rtc::VideoSinkWants().max_pixel_count);
    EXPECT_TRUE(capturer.removed.empty());
  }
  // Destruction unregisters.
  ASSERT_EQ(capturer.removed.size(), 1u);
  EXPECT_EQ(capturer.removed[0], capturer.added[0]);

  // Never capturing: never registered, never unregistered.
  GeneratorTestCapturer idle;
  { VideoFrameGenerator generator(&idle); EXPECT_EQ(generator.GetNextFrameSize(), 0u); }
  EXPECT_TRUE(idle.added.empty());
  EXPECT_TRUE(idle.removed.empty());
}

TEST(VideoFrameGeneratorTest, SizesAndPackedBytes) {
  struct Case {
    const char* name;
    int width, height;
    uint32_t size;
  };
  const Case cases[] = {
      {"640x360", 640, 360, 640 * 360 * 3 / 2},
      {"641x361 (chroma rounded up)", 641, 361, 641 * 361 + 2 * 321 * 181},
      {"1920x1080", 1920, 1080, 1920 * 1080 * 3 / 2},
  };
  GeneratorTestCapturer capturer;
  capturer.capturing = true;
  VideoFrameGenerator generator(&capturer);
  std::vector<uint8_t> small(10);
  EXPECT_EQ(generator.GenerateNextFrame(small.data(), 10), 0u);  // nothing taken yet
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    generator.OnFrame(GeneratorFrame(c.width, c.height));
    ASSERT_EQ(generator.GetNextFrameSize(), c.size);
    std::vector<uint8_t> out(c.size + 4, 0xee);
    EXPECT_EQ(generator.GenerateNextFrame(out.data(), c.size - 1), 0u);
    EXPECT_EQ(out[0], 0xee);
    ASSERT_EQ(generator.GenerateNextFrame(out.data(), static_cast<uint32_t>(out.size())), c.size);
    // Rows of exactly `width` bytes: Y(x, y) at y * width + x.
    EXPECT_EQ(out[1 * c.width + 2], 3);
    EXPECT_EQ(out[(c.height - 1) * c.width + c.width - 1],
              static_cast<uint8_t>(c.width - 1 + c.height - 1));
    const uint32_t y_size = c.width * c.height;
    const uint32_t chroma = ((c.width + 1) / 2) * ((c.height + 1) / 2);
    EXPECT_EQ(out[y_size], 50);
    EXPECT_EQ(out[y_size + chroma - 1], 50);
    EXPECT_EQ(out[y_size + chroma], 150);
    EXPECT_EQ(out[c.size - 1], 150);
    EXPECT_EQ(out[c.size], 0xee);
    // The fixed values whatever the frames' size.
    EXPECT_EQ(generator.GetWidth(), 1280);
    EXPECT_EQ(generator.GetStride(), 1280);
    EXPECT_EQ(generator.GetHeight(), 720);
    EXPECT_EQ(generator.GetFps(), 30);
    EXPECT_EQ(generator.GetType(), 2);
    EXPECT_EQ(generator.GetRotation(), 0);
  }
  // No new frame: 0, and the current frame stays.
  EXPECT_EQ(generator.GetNextFrameSize(), 0u);
  std::vector<uint8_t> out(1920 * 1080 * 3 / 2);
  EXPECT_EQ(generator.GenerateNextFrame(out.data(), static_cast<uint32_t>(out.size())),
            out.size());
}

TEST(VideoFrameGeneratorTest, TheEleventhUnreadFrameDropsTheWholeQueue) {
  CapturingLogSink log;
  ScopedLogSink scoped(&log, LogSeverity::kWarning);
  GeneratorTestCapturer capturer;
  VideoFrameGenerator generator(&capturer);
  for (int i = 0; i < 10; ++i) generator.OnFrame(GeneratorFrame(4, 4));
  EXPECT_EQ(generator.queued(), 10u);
  EXPECT_FALSE(log.Contains("overstock"));
  generator.OnFrame(GeneratorFrame(6, 2));
  EXPECT_EQ(generator.queued(), 1u);
  EXPECT_EQ(log.LinesContaining("video frame list is overstock, size=10").size(), 1u);
  EXPECT_EQ(generator.GetNextFrameSize(), 6u * 2 + 2 * 3 * 1);  // the newest survived
}

// The capturer's delivery thread queues while the reader pulls.
TEST(VideoFrameGeneratorTest, DeliveryThreadAndReaderRunConcurrently) {
  GeneratorTestCapturer capturer;
  capturer.capturing = true;
  VideoFrameGenerator generator(&capturer);
  std::atomic<bool> stop{false};
  std::thread delivery([&] {
    while (!stop) {
      generator.OnFrame(GeneratorFrame(8, 8));
      std::this_thread::yield();
    }
  });
  std::vector<uint8_t> out(96);
  int taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (taken < 50 && std::chrono::steady_clock::now() < deadline) {
    const uint32_t size = generator.GetNextFrameSize();
    if (size == 0) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(size, 96u);
    ASSERT_EQ(generator.GenerateNextFrame(out.data(), 96), 96u);
    EXPECT_EQ(out[9], 2);
    ++taken;
  }
  stop = true;
  delivery.join();
  EXPECT_EQ(taken, 50);
}

}  // namespace
}  // namespace zuv::base
