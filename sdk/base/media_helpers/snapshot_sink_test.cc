#include "sdk/base/media_helpers/snapshot_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "media_engine/rtc_base/message_thread.h"
#include "media_engine/rtc_base/test_util.h"

namespace zuv::base {
namespace {

using vela::test::WaitUntil;

class SnapshotNativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return 32; }
  int height() const override { return 16; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
};

// Y(x, y) = x + 10 * y, U = 100, V = 200.
rtc::scoped_refptr<webrtc::I420Buffer> SnapshotPattern(int width, int height) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = x + 10 * y;
  memset(buffer->MutableDataU(), 100, buffer->StrideU() * buffer->ChromaHeight());
  memset(buffer->MutableDataV(), 200, buffer->StrideV() * buffer->ChromaHeight());
  return buffer;
}

webrtc::VideoFrame SnapshotFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                                 webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_us(5000)
      .build();
}

// Collects what the sink delivers, and on which thread.
struct SnapshotResults {
  std::mutex mutex;
  std::vector<std::shared_ptr<VideoFrame>> frames;
  std::vector<std::shared_ptr<Exception>> failures;
  std::vector<rtc::MessageThread*> threads;

  void Attach(SnapshotSink* sink) {
    sink->SetOnSuccess([this](std::shared_ptr<VideoFrame> frame) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(frame);
      threads.push_back(rtc::MessageThread::Current());
    });
    sink->SetOnFailure([this](std::shared_ptr<Exception> failure) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back(failure);
      threads.push_back(rtc::MessageThread::Current());
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size() + failures.size();
  }
};

class SnapshotSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(delivery_->Start()); }
  // Waits for everything posted to the delivery thread so far.
  void Flush() { delivery_->Invoke<void>(RTC_FROM_HERE, [] {}); }

  std::unique_ptr<rtc::MessageThread> delivery_ = rtc::MessageThread::Create();
};

TEST_F(SnapshotSinkTest, ConvertsTheFirstFrameIntoAnOwnedRecordOfTheRequestedFormat) {
  struct Case {
    const char* name;
    int32_t format;
    int width;
    int height;
    int64_t u_offset, v_offset, y_stride, chroma_stride;  // 0 for non-I420
  };
  const Case cases[] = {
      {"I420 640x480", 1, 640, 480, 307200, 384000, 640, 320},
      {"I420 odd 5x3", 1, 5, 3, 15, 21, 5, 3},
      {"YV12", 2, 6, 4, 0, 0, 0, 0},
      {"BGRA", 3, 6, 4, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotSink sink(c.format, false, delivery_.get());
    SnapshotResults results;
    results.Attach(&sink);
    sink.OnFrame(SnapshotFrame(SnapshotPattern(c.width, c.height)));
    EXPECT_TRUE(sink.done());
    ASSERT_TRUE(WaitUntil([&] { return results.count() == 1; }));
    ASSERT_EQ(results.frames.size(), 1u);
    EXPECT_EQ(results.threads[0], delivery_.get());
    const VideoFrame& record = *results.frames[0];
    EXPECT_FALSE(record.data_not_owned);
    EXPECT_EQ(record.format, c.format);
    EXPECT_EQ(record.width, c.width);
    EXPECT_EQ(record.height, c.height);
    EXPECT_EQ(record.rotation, 0);
    EXPECT_EQ(record.timestamp, 0);
    EXPECT_EQ(record.y_offset, 0);
    EXPECT_EQ(record.y_stride, c.y_stride);
    EXPECT_EQ(record.u_offset, c.u_offset);
    EXPECT_EQ(record.u_stride, c.chroma_stride);
    EXPECT_EQ(record.v_offset, c.v_offset);
    EXPECT_EQ(record.v_stride, c.chroma_stride);
    const int64_t pixels = static_cast<int64_t>(c.width) * c.height;
    const int64_t chroma = static_cast<int64_t>((c.width + 1) / 2) * ((c.height + 1) / 2);
    switch (c.format) {
      case 1:  // Y, U, V packed
        EXPECT_EQ(record.data[c.width + 1], 1 + 10);
        EXPECT_EQ(record.data[record.u_offset], 100);
        EXPECT_EQ(record.data[record.v_offset + chroma - 1], 200);
        break;
      case 2:  // Y, V, U packed
        EXPECT_EQ(record.data[pixels], 200);
        EXPECT_EQ(record.data[pixels + 2 * chroma - 1], 100);
        break;
      case 3: {  // four bytes a pixel, one of them an opaque alpha
        int alpha_first = 0, alpha_last = 0;
        for (int64_t i = 0; i < pixels; ++i) {
          alpha_first += record.data[4 * i] == 255;
          alpha_last += record.data[4 * i + 3] == 255;
        }
        EXPECT_TRUE(alpha_first == pixels || alpha_last == pixels);
        break;
      }
    }

    // Later frames are ignored.
    sink.OnFrame(SnapshotFrame(SnapshotPattern(c.width, c.height)));
    Flush();
    EXPECT_EQ(results.count(), 1u);
  }
}

TEST_F(SnapshotSinkTest, AFailureIsTheOneOutcomeAndLaterFramesAreIgnored) {
  struct Case {
    const char* name;
    int32_t format;
    bool native;
    const char* message;
  };
  const Case cases[] = {
      {"format 0", 0, false, "convert to webrtc video type failed"},
      {"format 4", 4, false, "convert to webrtc video type failed"},
      {"native frame", 1, true, "convert native frame to i420 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotSink sink(c.format, false, delivery_.get());
    SnapshotResults results;
    results.Attach(&sink);
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    if (c.native)
      buffer = rtc::make_ref_counted<SnapshotNativeBuffer>();
    else
      buffer = SnapshotPattern(4, 4);
    sink.OnFrame(SnapshotFrame(buffer));
    ASSERT_TRUE(WaitUntil([&] { return results.count() == 1; }));
    EXPECT_TRUE(sink.done());
    // Neither a further bad frame nor a good one gives a second outcome.
    sink.OnFrame(SnapshotFrame(buffer));
    sink.OnFrame(SnapshotFrame(SnapshotPattern(4, 4)));
    Flush();
    EXPECT_EQ(results.count(), 1u);
    EXPECT_TRUE(results.frames.empty());
    for (const auto& failure : results.failures) {
      EXPECT_EQ(static_cast<int32_t>(failure->Type()), 3008);
      EXPECT_EQ(failure->Message(), c.message);
    }
    EXPECT_EQ(results.threads[0], delivery_.get());
  }
}

TEST_F(SnapshotSinkTest, RotationAndMirroring) {
  struct Case {
    const char* name;
    webrtc::VideoRotation rotation;
    bool mirror;
    bool stream_mirror;
    int width, height;
    // Expected Y values of the first row of the record.
    std::vector<uint8_t> first_row;
  };
  // Source 4x2: rows {0,1,2,3} and {10,11,12,13}.
  const Case cases[] = {
      {"upright", webrtc::kVideoRotation_0, false, false, 4, 2, {0, 1, 2, 3}},
      {"both mirrored: none", webrtc::kVideoRotation_0, true, true, 4, 2, {0, 1, 2, 3}},
      {"request mirrored", webrtc::kVideoRotation_0, true, false, 4, 2, {3, 2, 1, 0}},
      {"stream mirrored", webrtc::kVideoRotation_0, false, true, 4, 2, {3, 2, 1, 0}},
      {"rotated 90", webrtc::kVideoRotation_90, false, false, 2, 4, {10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotSink sink(1, c.mirror, delivery_.get());
    sink.SetStreamMirror(c.stream_mirror);
    SnapshotResults results;
    results.Attach(&sink);
    sink.OnFrame(SnapshotFrame(SnapshotPattern(4, 2), c.rotation));
    ASSERT_TRUE(WaitUntil([&] { return results.count() == 1; }));
    ASSERT_EQ(results.frames.size(), 1u);
    const VideoFrame& record = *results.frames[0];
    EXPECT_EQ(record.width, c.width);
    EXPECT_EQ(record.height, c.height);
    EXPECT_EQ(std::vector<uint8_t>(record.data, record.data + c.width), c.first_row);
  }
}

TEST_F(SnapshotSinkTest, ResultsArePostedSoTheCallbackMayDestroyTheSink) {
  auto sink = std::make_unique<SnapshotSink>(1, false, delivery_.get());
  std::atomic<bool> delivered{false};
  std::atomic<bool> inside_on_frame{false};
  sink->SetOnSuccess([&](std::shared_ptr<VideoFrame> frame) {
    EXPECT_FALSE(inside_on_frame);
    sink.reset();
    delivered = frame != nullptr;
  });
  delivery_->Invoke<void>(RTC_FROM_HERE, [&] {
    inside_on_frame = true;
    sink->OnFrame(SnapshotFrame(SnapshotPattern(2, 2)));
    inside_on_frame = false;
  });
  ASSERT_TRUE(WaitUntil([&] { return delivered.load(); }));
  EXPECT_EQ(sink, nullptr);

  // Without a success callback the first frame still completes the sink;
  // without a delivery thread nothing is delivered.
  SnapshotSink silent(1, false, delivery_.get());
  silent.OnFrame(SnapshotFrame(SnapshotPattern(2, 2)));
  EXPECT_TRUE(silent.done());
  SnapshotSink threadless(1, false, static_cast<rtc::MessageThread*>(nullptr));
  SnapshotResults results;
  results.Attach(&threadless);
  threadless.OnFrame(SnapshotFrame(SnapshotPattern(2, 2)));
  EXPECT_TRUE(threadless.done());
  Flush();
  EXPECT_EQ(results.count(), 0u);
}

// Holds the delivery thread inside a task of its own until the scope ends.
class DeliveryHold {
 public:
  explicit DeliveryHold(rtc::MessageThread* thread) : proxy_(RTC_FROM_HERE, thread, ThreadProxySwitches{}) {
    std::shared_future<void> opened = open_.get_future().share();
    proxy_.PostClosure(RTC_FROM_HERE, [this, opened] {
      held_.set_value();
      opened.wait();
    });
    held_.get_future().wait();
  }
  ~DeliveryHold() { open_.set_value(); }

 private:
  std::promise<void> held_;
  std::promise<void> open_;
  ThreadProxy proxy_;
};

// Destroyed on another thread just as the delivery thread takes its result
// from the queue, the moment moved a little every round: a result taken
// before the destructor is dispatched through the sink's proxy while the
// destructor goes on. ThreadSanitizer tells when the proxy is deleted under
// that dispatch. No callback runs once the destructor returned.
TEST_F(SnapshotSinkTest, DestroyedWhileItsDeliveryThreadDispatchesTheResult) {
  constexpr int kRounds = 3000;
  constexpr int kSteps = 100;
  std::atomic<int> delivered{0};
  for (int round = 0; round < kRounds; ++round) {
    auto sink = std::make_unique<SnapshotSink>(1, false, delivery_.get());
    sink->SetOnSuccess([&delivered](std::shared_ptr<VideoFrame>) { ++delivered; });
    {
      DeliveryHold hold(delivery_.get());
      sink->OnFrame(SnapshotFrame(SnapshotPattern(2, 2)));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(50 * (round % kSteps));
    while (std::chrono::steady_clock::now() < until) {
    }
    sink.reset();
    const int delivered_before_the_end = delivered.load();
    Flush();
    ASSERT_EQ(delivered.load(), delivered_before_the_end) << "a result was delivered after the sink was destroyed, round "
                                                          << round;
  }
  EXPECT_EQ(delivery_->pending_count(), 0u);
}

}  // namespace
}  // namespace zuv::base
