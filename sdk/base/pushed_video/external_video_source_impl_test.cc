// The external video source: pushed I420 and MJPEG pictures reaching both
// kinds of sink on the capture thread, refused input, log rate limiting,
// lifetimes, and the capture-record fillers.
#include "sdk/base/pushed_video/external_video_source_impl.h"

#include <stdio.h>
// libjpeg's header needs stdio first.
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api/video/i010_buffer.h"
#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "gtest/gtest.h"
#include "libyuv/planar_functions.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"

namespace zuv::base {
namespace {

using vela::media::testing::LogCapture;

// A picture in separately allocated planes with padded strides.
struct Planes {
  int width;
  int height;
  int stride_y;
  int stride_uv;
  std::vector<uint8_t> y, u, v;

  Planes(int w, int h, int pad) : width(w), height(h), stride_y(w + pad), stride_uv((w + 1) / 2 + pad) {
    const int ch = (h + 1) / 2;
    y.assign(static_cast<size_t>(stride_y) * h, 0xEE);
    u.assign(static_cast<size_t>(stride_uv) * ch, 0xEE);
    v.assign(static_cast<size_t>(stride_uv) * ch, 0xEE);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[r * stride_y + c] = static_cast<uint8_t>((r * 7 + c * 3) & 0xFF);
    for (int r = 0; r < ch; ++r)
      for (int c = 0; c < (w + 1) / 2; ++c) {
        u[r * stride_uv + c] = static_cast<uint8_t>((r + 2 * c) & 0xFF);
        v[r * stride_uv + c] = static_cast<uint8_t>((255 - r - c) & 0xFF);
      }
  }
  int Push(ExternalVideoSource& source, int rotation) const {
    return source.DeliverI420Frame(y.data(), stride_y, u.data(), stride_uv, v.data(), stride_uv, width, height,
                                   rotation);
  }
  // Same pixels as `buffer` (strides ignored)?
  bool SameAs(const webrtc::I420BufferInterface& b) const {
    if (b.width() != width || b.height() != height) return false;
    for (int r = 0; r < height; ++r)
      if (std::memcmp(b.DataY() + r * b.StrideY(), &y[r * stride_y], width) != 0) return false;
    for (int r = 0; r < (height + 1) / 2; ++r) {
      if (std::memcmp(b.DataU() + r * b.StrideU(), &u[r * stride_uv], (width + 1) / 2) != 0) return false;
      if (std::memcmp(b.DataV() + r * b.StrideV(), &v[r * stride_uv], (width + 1) / 2) != 0) return false;
    }
    return true;
  }
};

// A JPEG of flat grey `luma` made with libjpeg.
std::vector<uint8_t> MakeJpeg(int width, int height, uint8_t luma) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3, luma);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> bytes(out, out + out_size);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return bytes;
}

// The JPEG with its frame header claiming another size.
std::vector<uint8_t> WithClaimedSize(std::vector<uint8_t> jpeg, int width, int height) {
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height & 0xFF);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width & 0xFF);
      break;
    }
  }
  return jpeg;
}

// Records what arrives, on which thread; optionally blocks in OnFrame.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  std::vector<webrtc::VideoFrame> engine_frames;
  std::vector<VideoCaptureFrame> records;
  int off_thread = 0;
  rtc::MessageThread* thread = nullptr;  // where frames should arrive

  void Add(const char* who) {
    order.push_back(who);
    if (thread && !thread->IsCurrent()) ++off_thread;
    changed.notify_all();
  }
  bool WaitFor(size_t records_count, size_t engine_count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] {
      return records.size() >= records_count && engine_frames.size() >= engine_count;
    });
  }
};

class EngineSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit EngineSink(Recorder* r) : r_(r) {}
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->engine_frames.push_back(frame);
    r_->Add("engine");
  }

 private:
  Recorder* r_;
};

class RecordSink : public CaptureFrameSink {
 public:
  explicit RecordSink(Recorder* r) : r_(r) {}
  void OnFrame(const VideoCaptureFrame& frame) override {
    if (on_frame) on_frame();
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->records.push_back(frame);
    r_->Add("record");
  }
  std::function<void()> on_frame;

 private:
  Recorder* r_;
};

// Keeps the capture thread inside a task of its own until released.
class CaptureThreadHold {
 public:
  explicit CaptureThreadHold(rtc::MessageThread* thread)
      : holder_([this, thread] {
          thread->Invoke<void>(RTC_FROM_HERE, [this] {
            held_.set_value();
            go_.get_future().wait();
          });
        }) {
    held_.get_future().wait();
  }
  ~CaptureThreadHold() { Release(); }
  void Release() {
    if (!holder_.joinable()) return;
    go_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> go_;
  std::thread holder_;  // after the promises it uses
};

// A sink hook that holds the first delivery inside the sink until opened.
class FirstDeliveryGate {
 public:
  std::function<void()> Hook() {
    return [this] {
      if (calls_++ == 0) {
        inside_.set_value();
        leave_.wait();
      }
    };
  }
  void WaitInside() { entered_.wait(); }
  void Open() { open_.set_value(); }

 private:
  std::promise<void> inside_;
  std::future<void> entered_ = inside_.get_future();
  std::promise<void> open_;
  std::shared_future<void> leave_ = open_.get_future().share();
  std::atomic<int> calls_{0};
};

class ExternalVideoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::MessageThread::Create();
    thread_->SetName("test_capture_thread");
    thread_->Start();
    rec_.thread = thread_.get();
    source_ = CreateExternalVideoSource(thread_.get(), 1);
    impl_ = static_cast<ExternalVideoSourceImpl*>(source_.get());
  }
  void TearDown() override {
    source_.reset();
    thread_->Stop();
  }
  void Attach() {
    impl_->AddOrUpdateSink(&engine_sink_, rtc::VideoSinkWants());
    impl_->AddOrUpdateSink(&record_sink_, SinkSetting());
  }

  std::unique_ptr<rtc::MessageThread> thread_;
  std::unique_ptr<ExternalVideoSource> source_;
  ExternalVideoSourceImpl* impl_ = nullptr;
  Recorder rec_;
  EngineSink engine_sink_{&rec_};
  RecordSink record_sink_{&rec_};
};

TEST_F(ExternalVideoSourceTest, I420ReachesBothSinksOnTheCaptureThreadRotated) {
  Attach();
  EXPECT_EQ(source_->type(), 1);
  struct Case {
    int width, height, pad, rotation;
  };
  const Case cases[] = {{64, 48, 0, 0}, {33, 17, 5, 90}, {1, 1, 3, 180}, {640, 360, 32, 270}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " r" << c.rotation);
    Planes planes(c.width, c.height, c.pad);
    ASSERT_EQ(planes.Push(*source_, c.rotation), 0);
    ++n;
    ASSERT_TRUE(rec_.WaitFor(n, n));
    std::lock_guard<std::mutex> lock(rec_.mutex);
    const webrtc::VideoFrame& frame = rec_.engine_frames.back();
    EXPECT_EQ(static_cast<int>(frame.rotation()), c.rotation);
    EXPECT_TRUE(planes.SameAs(*frame.video_frame_buffer()->GetI420()));
    const VideoCaptureFrame& record = rec_.records.back();
    EXPECT_EQ(record.type, kCaptureFrameI420);
    EXPECT_EQ(record.rotation, c.rotation);
    EXPECT_EQ(record.width, c.width);
    EXPECT_EQ(record.height, c.height);
    ASSERT_TRUE(record.holder && record.holder->usable());
    EXPECT_EQ(record.data, record.holder->buffer()->GetI420()->DataY());
    EXPECT_TRUE(planes.SameAs(*record.holder->buffer()->GetI420()));
    EXPECT_EQ(PackedColorSpace(record), kDefaultCaptureColorSpace);
    EXPECT_NEAR(record.timestamp_ms, rtc::TimeMillis(), 5000);
  }
  std::lock_guard<std::mutex> lock(rec_.mutex);
  EXPECT_EQ(rec_.off_thread, 0);
  // Engine sinks first, then the capture-frame sinks, per frame.
  for (size_t i = 0; i < rec_.order.size(); i += 2) {
    EXPECT_EQ(rec_.order[i], "engine");
    EXPECT_EQ(rec_.order[i + 1], "record");
  }
}

TEST_F(ExternalVideoSourceTest, MjpegIsDecodedAndDelivered) {
  Attach();
  const std::vector<uint8_t> jpeg = MakeJpeg(96, 64, 200);
  ASSERT_EQ(source_->DeliverMjpegFrame(jpeg.data(), static_cast<int>(jpeg.size()), 90), 0);
  ASSERT_TRUE(rec_.WaitFor(1, 1));
  std::lock_guard<std::mutex> lock(rec_.mutex);
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = rec_.engine_frames[0].video_frame_buffer()->ToI420();
  EXPECT_EQ(i420->width(), 96);
  EXPECT_EQ(i420->height(), 64);
  EXPECT_EQ(rec_.engine_frames[0].rotation(), webrtc::kVideoRotation_90);
  // Grey 200 (full range) lands near 187 in video range; chroma neutral.
  int64_t sum = 0;
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 96; ++c) sum += i420->DataY()[r * i420->StrideY() + c];
  EXPECT_NEAR(sum / (96 * 64), 200, 16);
  EXPECT_NEAR(i420->DataU()[0], 128, 4);
  EXPECT_NEAR(i420->DataV()[0], 128, 4);
  EXPECT_EQ(rec_.records[0].rotation, 90);
}

TEST_F(ExternalVideoSourceTest, BadInputIsRefusedWithOneLogLine) {
  Attach();
  Planes ok(32, 16, 0);
  const std::vector<uint8_t> jpeg = MakeJpeg(32, 16, 90);
  const std::vector<uint8_t> huge = WithClaimedSize(jpeg, 65535, 65535);
  // Parses (libjpeg takes up to 65500) but is beyond what a source takes.
  const std::vector<uint8_t> large = WithClaimedSize(jpeg, 20000, 20000);
  const std::vector<uint8_t> garbage(500, 0x5A);
  const uint8_t* Y = ok.y.data();
  const uint8_t* U = ok.u.data();
  const uint8_t* V = ok.v.data();
  struct Case {
    const char* name;
    std::function<int(ExternalVideoSource&)> push;
  };
  const Case cases[] = {
      {"width 0", [&](auto& s) { return s.DeliverI420Frame(Y, 32, U, 16, V, 16, 0, 16, 0); }},
      {"width -4", [&](auto& s) { return s.DeliverI420Frame(Y, 32, U, 16, V, 16, -4, 16, 0); }},
      {"height 0", [&](auto& s) { return s.DeliverI420Frame(Y, 32, U, 16, V, 16, 32, 0, 0); }},
      {"width 8193", [&](auto& s) { return s.DeliverI420Frame(Y, 9000, U, 9000, V, 9000, 8193, 2, 0); }},
      {"height 8193", [&](auto& s) { return s.DeliverI420Frame(Y, 32, U, 16, V, 16, 32, 8193, 0); }},
      {"stride y below width", [&](auto& s) { return s.DeliverI420Frame(Y, 31, U, 16, V, 16, 32, 16, 0); }},
      {"stride u below width", [&](auto& s) { return s.DeliverI420Frame(Y, 32, U, 15, V, 16, 32, 16, 0); }},
      {"stride v below width", [&](auto& s) { return s.DeliverI420Frame(Y, 32, U, 16, V, 15, 32, 16, 0); }},
      {"null y", [&](auto& s) { return s.DeliverI420Frame(nullptr, 32, U, 16, V, 16, 32, 16, 0); }},
      {"null u", [&](auto& s) { return s.DeliverI420Frame(Y, 32, nullptr, 16, V, 16, 32, 16, 0); }},
      {"null v", [&](auto& s) { return s.DeliverI420Frame(Y, 32, U, 16, nullptr, 16, 32, 16, 0); }},
      {"rotation 45", [&](auto& s) { return s.DeliverI420Frame(Y, 32, U, 16, V, 16, 32, 16, 45); }},
      {"mjpeg 0 bytes", [&](auto& s) { return s.DeliverMjpegFrame(jpeg.data(), 0, 0); }},
      {"mjpeg null", [&](auto& s) { return s.DeliverMjpegFrame(nullptr, 100, 0); }},
      {"mjpeg negative size", [&](auto& s) { return s.DeliverMjpegFrame(jpeg.data(), -1, 0); }},
      {"mjpeg 65535x65535",
       [&](auto& s) { return s.DeliverMjpegFrame(huge.data(), static_cast<int>(huge.size()), 0); }},
      {"mjpeg 20000x20000",
       [&](auto& s) { return s.DeliverMjpegFrame(large.data(), static_cast<int>(large.size()), 0); }},
      {"mjpeg garbage",
       [&](auto& s) { return s.DeliverMjpegFrame(garbage.data(), static_cast<int>(garbage.size()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh source: each limiter logs its first failure.
    std::unique_ptr<ExternalVideoSource> source = CreateExternalVideoSource(thread_.get(), 1);
    auto* impl = static_cast<ExternalVideoSourceImpl*>(source.get());
    impl->AddOrUpdateSink(&record_sink_, SinkSetting());
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(c.push(*source), -1);
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(impl->pending(), 0u);
    impl->RemoveSink(&record_sink_);
  }
  // The size check runs on the parsed header, and nothing reached a sink.
  {
    LogCapture log(rtc::LS_ERROR);
    std::unique_ptr<ExternalVideoSource> source = CreateExternalVideoSource(thread_.get(), 1);
    EXPECT_EQ(source->DeliverMjpegFrame(large.data(), static_cast<int>(large.size()), 0), -1);
    EXPECT_EQ(log.Count("Query MJPG size failed: 0, res:20000x20000"), 1u);
  }
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  std::lock_guard<std::mutex> lock(rec_.mutex);
  EXPECT_TRUE(rec_.records.empty());
}

// A pusher converting in place: the buffer it filled is the one the sinks
// get, and once they let it go the pool lends it again.
TEST_F(ExternalVideoSourceTest, InPlaceBufferIsDeliveredAsFilledAndReused) {
  Attach();
  auto* in_place = dynamic_cast<InPlaceVideoFrameSource*>(source_.get());
  ASSERT_NE(in_place, nullptr);
  Planes planes(33, 17, 3);
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = in_place->CreateFrameBuffer(33, 17);
  ASSERT_TRUE(buffer);
  ASSERT_EQ(buffer->width(), 33);
  ASSERT_EQ(buffer->height(), 17);
  webrtc::I420Buffer* const lent = buffer.get();
  libyuv::I420Copy(planes.y.data(), planes.stride_y, planes.u.data(), planes.stride_uv, planes.v.data(),
                   planes.stride_uv, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                   buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), 33, 17);
  ASSERT_EQ(in_place->DeliverFrameBuffer(std::move(buffer), 90), 0);
  ASSERT_TRUE(rec_.WaitFor(1, 1));
  {
    std::lock_guard<std::mutex> lock(rec_.mutex);
    const webrtc::VideoFrame& frame = rec_.engine_frames[0];
    EXPECT_EQ(frame.video_frame_buffer().get(), lent) << "no copy on the way";
    EXPECT_EQ(frame.rotation(), webrtc::kVideoRotation_90);
    EXPECT_TRUE(planes.SameAs(*frame.video_frame_buffer()->GetI420()));
    EXPECT_EQ(rec_.records[0].rotation, 90);
    EXPECT_EQ(rec_.records[0].data, lent->DataY());
    EXPECT_EQ(rec_.off_thread, 0);
    rec_.engine_frames.clear();
    rec_.records.clear();
  }
  // The delivery closure drops its reference on the capture thread.
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  EXPECT_EQ(in_place->CreateFrameBuffer(33, 17).get(), lent);
}

TEST_F(ExternalVideoSourceTest, InPlaceRefusalsLogOnceAndPostNothing) {
  Attach();
  struct Case {
    const char* name;
    std::function<bool(InPlaceVideoFrameSource&)> refused;
  };
  const Case cases[] = {
      {"width 0", [](auto& s) { return !s.CreateFrameBuffer(0, 16); }},
      {"height -1", [](auto& s) { return !s.CreateFrameBuffer(16, -1); }},
      {"width 8193", [](auto& s) { return !s.CreateFrameBuffer(8193, 2); }},
      {"height 8193", [](auto& s) { return !s.CreateFrameBuffer(2, 8193); }},
      {"null buffer", [](auto& s) { return s.DeliverFrameBuffer(nullptr, 0) == -1; }},
      {"rotation 45", [](auto& s) { return s.DeliverFrameBuffer(webrtc::I420Buffer::Create(8, 8), 45) == -1; }},
      {"rotation -90", [](auto& s) { return s.DeliverFrameBuffer(webrtc::I420Buffer::Create(8, 8), -90) == -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh source: each limiter logs its first failure.
    auto source = std::make_unique<ExternalVideoSourceImpl>(thread_.get(), 1);
    source->AddOrUpdateSink(&record_sink_, SinkSetting());
    LogCapture log(rtc::LS_ERROR);
    EXPECT_TRUE(c.refused(*source));
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(source->pending(), 0u);
    source->RemoveSink(&record_sink_);
  }
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  std::lock_guard<std::mutex> lock(rec_.mutex);
  EXPECT_TRUE(rec_.records.empty());
  EXPECT_TRUE(rec_.engine_frames.empty());
}

TEST_F(ExternalVideoSourceTest, RepeatedFailuresLogFirstAndEvery101st) {
  const std::vector<uint8_t> garbage(64, 0x11);
  LogCapture log(rtc::LS_ERROR);
  for (int i = 0; i < 250; ++i) {
    EXPECT_EQ(source_->DeliverMjpegFrame(garbage.data(), static_cast<int>(garbage.size()), 0), -1);
  }
  EXPECT_EQ(log.Lines().size(), 3u);
  LogRateLimiter limiter;
  std::vector<int> logged;
  for (int i = 1; i <= 303; ++i)
    if (limiter.Allow()) logged.push_back(i);
  EXPECT_EQ(logged, (std::vector<int>{1, 102, 203}));
}

TEST_F(ExternalVideoSourceTest, RemovedSinkGetsNothingMore) {
  Attach();
  Planes planes(16, 16, 0);
  ASSERT_EQ(planes.Push(*source_, 0), 0);
  ASSERT_TRUE(rec_.WaitFor(1, 1));
  impl_->RemoveSink(&record_sink_);
  impl_->RemoveSink(&engine_sink_);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(planes.Push(*source_, 0), 0);
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  std::lock_guard<std::mutex> lock(rec_.mutex);
  EXPECT_EQ(rec_.records.size(), 1u);
  EXPECT_EQ(rec_.engine_frames.size(), 1u);
}

// The source destroyed from another thread while a delivery blocks in a sink:
// the destructor waits for it, and frames still queued never run.
TEST_F(ExternalVideoSourceTest, DestroyWaitsForRunningDeliveryAndDropsQueued) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false;
  bool release = false;
  record_sink_.on_frame = [&] {
    std::unique_lock<std::mutex> lock(gate_mutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return release; });
  };
  Attach();
  Planes planes(16, 16, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(planes.Push(*source_, 0), 0);
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    source_.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed);  // still inside the delivery
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  std::lock_guard<std::mutex> lock(rec_.mutex);
  EXPECT_EQ(rec_.records.size(), 1u);
}

// Destroyed on another thread just as the capture thread takes a delivery
// from the queue, the moment moved a little every round: a delivery taken
// before the destructor's clear is dispatched through the source's proxy
// while the destructor goes on. ThreadSanitizer tells when the proxy is
// deleted under that dispatch. No frame reaches a sink once the destructor
// returned.
TEST_F(ExternalVideoSourceTest, DestroyedWhileTheCaptureThreadDispatchesADelivery) {
  constexpr int kRounds = 3000;
  constexpr int kSteps = 100;
  Planes planes(16, 16, 0);
  for (int round = 0; round < kRounds; ++round) {
    if (!source_) {
      source_ = CreateExternalVideoSource(thread_.get(), 1);
      impl_ = static_cast<ExternalVideoSourceImpl*>(source_.get());
    }
    impl_->AddOrUpdateSink(&record_sink_, SinkSetting());
    {
      CaptureThreadHold hold(thread_.get());
      ASSERT_EQ(planes.Push(*source_, 0), 0);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(50 * (round % kSteps));
    while (std::chrono::steady_clock::now() < until) {
    }
    source_.reset();
    size_t delivered;
    {
      std::lock_guard<std::mutex> lock(rec_.mutex);
      delivered = rec_.records.size();
    }
    thread_->Invoke<void>(RTC_FROM_HERE, [] {});
    std::lock_guard<std::mutex> lock(rec_.mutex);
    ASSERT_EQ(rec_.records.size(), delivered) << "a frame was delivered after the source was destroyed, round "
                                              << round;
  }
  EXPECT_EQ(thread_->pending_count(), 0u);
}

// A sink that destroys the source from its own callback: later sinks of the
// frame and later frames are not delivered, nothing touches freed memory.
TEST_F(ExternalVideoSourceTest, SinkMayDestroyTheSourceFromItsCallback) {
  Recorder second;
  RecordSink second_sink(&second);
  record_sink_.on_frame = [&] { source_.reset(); };
  Attach();
  impl_->AddOrUpdateSink(&second_sink, SinkSetting());
  Planes planes(16, 16, 0);
  // Both frames are queued while the capture thread is held.
  CaptureThreadHold hold(thread_.get());
  ASSERT_EQ(planes.Push(*source_, 0), 0);
  ASSERT_EQ(planes.Push(*source_, 0), 0);
  hold.Release();
  ASSERT_TRUE(rec_.WaitFor(1, 1));
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  EXPECT_EQ(source_, nullptr);
  std::lock_guard<std::mutex> lock(rec_.mutex);
  EXPECT_EQ(rec_.records.size(), 1u);
  EXPECT_TRUE(second.records.empty());
}

// A caller holding a lock that a capture-thread task is waiting for (as the
// video capturer does around its source calls) can still register and
// remove sinks: registration never waits for the capture thread.
TEST_F(ExternalVideoSourceTest, SinkChangesNeverWaitForTheCaptureThread) {
  std::mutex caller_lock;
  std::unique_lock<std::mutex> held(caller_lock);
  std::promise<void> task_waiting;
  std::thread poster([&] {
    thread_->Invoke<void>(RTC_FROM_HERE, [&] {
      task_waiting.set_value();
      std::lock_guard<std::mutex> wait_for_caller(caller_lock);
    });
  });
  task_waiting.get_future().wait();
  auto changes = std::async(std::launch::async, [&] {
    impl_->AddOrUpdateSink(&record_sink_, SinkSetting());
    impl_->AddOrUpdateSink(&engine_sink_, rtc::VideoSinkWants());
    impl_->RemoveSink(&record_sink_);
    impl_->RemoveSink(&engine_sink_);
  });
  EXPECT_EQ(changes.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  held.unlock();
  poster.join();
  changes.wait();
}

// A sink removed by an earlier sink of the same delivery is skipped.
TEST_F(ExternalVideoSourceTest, SinkRemovedDuringADeliveryIsSkipped) {
  Recorder second;
  RecordSink second_sink(&second);
  record_sink_.on_frame = [&] { impl_->RemoveSink(&second_sink); };
  Attach();
  impl_->AddOrUpdateSink(&second_sink, SinkSetting());
  Planes planes(8, 8, 0);
  ASSERT_EQ(planes.Push(*source_, 0), 0);
  ASSERT_TRUE(rec_.WaitFor(1, 1));
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  std::lock_guard<std::mutex> lock(second.mutex);
  EXPECT_TRUE(second.records.empty());
}

// Pictures pushed while the capture thread is busy wait as one: the latest
// replaces the earlier ones, which are never delivered.
TEST_F(ExternalVideoSourceTest, PicturesPushedWhileTheCaptureThreadIsBusyCollapseToTheLatest) {
  Attach();
  CaptureThreadHold hold(thread_.get());
  for (int width : {16, 18, 20, 22, 24}) ASSERT_EQ(Planes(width, 8, 0).Push(*source_, 0), 0);
  hold.Release();
  ASSERT_TRUE(rec_.WaitFor(1, 1));
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  std::lock_guard<std::mutex> lock(rec_.mutex);
  ASSERT_EQ(rec_.engine_frames.size(), 1u);
  EXPECT_EQ(rec_.engine_frames[0].width(), 24);
  EXPECT_EQ(rec_.records.size(), 1u);
}

// A picture pushed while the previous one is being delivered follows it.
TEST_F(ExternalVideoSourceTest, PicturePushedDuringADeliveryIsDeliveredAfterIt) {
  FirstDeliveryGate gate;
  record_sink_.on_frame = gate.Hook();
  Attach();
  ASSERT_EQ(Planes(16, 8, 0).Push(*source_, 0), 0);
  gate.WaitInside();
  ASSERT_EQ(Planes(18, 8, 0).Push(*source_, 0), 0);
  gate.Open();
  ASSERT_TRUE(rec_.WaitFor(2, 2));
  std::lock_guard<std::mutex> lock(rec_.mutex);
  ASSERT_EQ(rec_.engine_frames.size(), 2u);
  EXPECT_EQ(rec_.engine_frames[0].width(), 16);
  EXPECT_EQ(rec_.engine_frames[1].width(), 18);
}

// A pusher running flat out: the capture thread's other tasks still run
// promptly, and the last picture pushed is the last delivered (none is left
// stranded when the pusher stops).
TEST_F(ExternalVideoSourceTest, FastPusherNeitherStarvesTheThreadNorStrandsItsLastPicture) {
  Attach();
  constexpr int kPictures = 3000;
  Planes planes(64, 48, 0);
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    Planes numbered = planes;
    for (int i = 1; i <= kPictures; ++i) {
      numbered.y[0] = static_cast<uint8_t>(i & 0xFF);
      numbered.y[1] = static_cast<uint8_t>(i >> 8);
      ASSERT_EQ(numbered.Push(*source_, 0), 0);
    }
    pushing = false;
  });
  int64_t worst_us = 0;
  while (pushing) {
    const int64_t start = rtc::TimeMicros();
    thread_->Invoke<void>(RTC_FROM_HERE, [] {});
    worst_us = std::max(worst_us, rtc::TimeMicros() - start);
  }
  pusher.join();
  EXPECT_LT(worst_us, 200 * 1000) << "a task waited behind the deliveries";
  auto last_number = [&] {
    std::lock_guard<std::mutex> lock(rec_.mutex);
    if (rec_.engine_frames.empty()) return 0;
    const uint8_t* y = rec_.engine_frames.back().video_frame_buffer()->GetI420()->DataY();
    return y[0] | (y[1] << 8);
  };
  const int64_t deadline = rtc::TimeMillis() + 5000;
  while (last_number() != kPictures && rtc::TimeMillis() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(last_number(), kPictures);
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  std::lock_guard<std::mutex> lock(rec_.mutex);
  EXPECT_EQ(rec_.engine_frames.size(), rec_.records.size());
  EXPECT_LE(rec_.engine_frames.size(), static_cast<size_t>(kPictures));
}

// An engine sink that keeps the frames it gets until told to let them go
// (a kept frame's buffer must never be written again), or keeps none and
// notes only which buffer each came in.
class KeepingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    if (on_frame) on_frame();
    std::lock_guard<std::mutex> lock(mutex_);
    buffers_.push_back(frame.video_frame_buffer().get());
    lumas_.push_back(frame.video_frame_buffer()->GetI420()->DataY()[0]);
    if (keep) kept_.push_back(frame);
    changed_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return buffers_.size() >= count; });
  }
  std::vector<const void*> buffers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_;
  }
  // First luma byte of each frame as it arrived.
  std::vector<int> lumas() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {lumas_.begin(), lumas_.end()};
  }
  // First luma byte of each kept frame now.
  std::vector<int> kept_lumas() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& f : kept_) out.push_back(f.video_frame_buffer()->GetI420()->DataY()[0]);
    return out;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
  }

  std::atomic<bool> keep{false};
  std::function<void()> on_frame;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<const void*> buffers_;
  std::vector<uint8_t> lumas_;
  std::vector<webrtc::VideoFrame> kept_;
};

// Pushes a 64x48 picture whose first luma byte is `luma`.
int PushMarked(ExternalVideoSource& source, uint8_t luma) {
  Planes planes(64, 48, 0);
  planes.y[0] = luma;
  return planes.Push(source, 0);
}

// Pooled buffers: one a sink keeps is never written again; once released,
// the one released last is reused first, and a pusher that waits for each
// delivery writes one buffer only.
TEST_F(ExternalVideoSourceTest, PooledBuffersAreReusedLastReleasedFirstAndNeverWhileKept) {
  KeepingSink sink;
  sink.keep = true;
  impl_->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  // Each delivery over (its references dropped) before the next push.
  auto push = [&](uint8_t luma, size_t count) {
    ASSERT_EQ(PushMarked(*source_, luma), 0);
    ASSERT_TRUE(sink.WaitFor(count));
    thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  };
  push(1, 1);
  push(2, 2);
  push(3, 3);
  EXPECT_EQ(sink.kept_lumas(), (std::vector<int>{1, 2, 3}));
  std::vector<const void*> b = sink.buffers();
  EXPECT_NE(b[0], b[1]);
  EXPECT_NE(b[1], b[2]);
  EXPECT_NE(b[0], b[2]);
  sink.keep = false;
  sink.Release();
  push(4, 4);
  push(5, 5);
  push(6, 6);
  b = sink.buffers();
  EXPECT_EQ(b[3], b[2]) << "not the buffer released last";
  EXPECT_EQ(b[4], b[3]);
  EXPECT_EQ(b[5], b[3]);
  EXPECT_EQ(sink.lumas(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  impl_->RemoveSink(&sink);
}

// A sink that held many pictures at once (an encoder's queue behind a
// stalled thread) leaves the pool that many buffers; once it let them go,
// the next push keeps at most kKeptFreeBuffers of them free beside the one
// it writes, and buffers of a kept picture stay untouched. The pool of an
// engine staying in a join/leave soak kept 17 pictures of 640x360 (5.7 MiB)
// from its 60th cycle on.
TEST_F(ExternalVideoSourceTest, PoolKeepsOnlyAFewFreeBuffersOnceASinkLetsManyGo) {
  KeepingSink sink;
  sink.keep = true;
  impl_->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  size_t delivered = 0;
  auto push = [&](uint8_t luma) {
    ASSERT_EQ(PushMarked(*source_, luma), 0);
    ASSERT_TRUE(sink.WaitFor(++delivered));
    thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  };
  constexpr int kHeld = 17;
  for (int i = 1; i <= kHeld; ++i) push(static_cast<uint8_t>(i));
  EXPECT_EQ(impl_->pooled(), static_cast<size_t>(kHeld));
  sink.keep = false;
  sink.Release();
  for (uint8_t luma : {20, 21, 22}) {
    push(luma);
    EXPECT_LE(impl_->pooled(), ExternalVideoSourceImpl::kKeptFreeBuffers + 1) << "after the picture " << int{luma};
  }
  // Kept again: each picture in a buffer of its own, none written twice.
  sink.keep = true;
  for (uint8_t luma : {30, 31, 32, 33}) push(luma);
  EXPECT_EQ(sink.kept_lumas(), (std::vector<int>{30, 31, 32, 33}));
  EXPECT_EQ(sink.lumas().size(), delivered);
  impl_->RemoveSink(&sink);
}

// A burst (pictures closer together than kBurstIntervalUs) is delivered at
// ticks kBurstTickMs apart, the latest picture at each, written into the
// same few buffers; the burst's last picture still arrives. Two deliveries
// come closer together than a tick only after a pause of the pusher of at
// least kBurstIntervalUs, so their count stays within twice the burst's
// length in ticks.
TEST_F(ExternalVideoSourceTest, BurstIsDeliveredAtTicksInTheSameBuffers) {
  KeepingSink sink;
  impl_->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  constexpr int64_t kBurstLengthUs = 50 * 1000;
  Planes planes(64, 48, 0);
  const int64_t start_us = rtc::TimeMicros();
  int pictures = 0;
  while (rtc::TimeMicros() - start_us < kBurstLengthUs) {
    planes.y[0] = static_cast<uint8_t>(++pictures & 0xFF);
    ASSERT_EQ(planes.Push(*source_, 0), 0);
  }
  const int64_t burst_us = rtc::TimeMicros() - start_us;
  const int64_t deadline = rtc::TimeMillis() + 5000;
  while ((sink.lumas().empty() || sink.lumas().back() != (pictures & 0xFF)) && rtc::TimeMillis() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(sink.lumas().empty());
  EXPECT_EQ(sink.lumas().back(), pictures & 0xFF) << "the burst's last picture was not delivered";
  const int64_t tick_us = ExternalVideoSourceImpl::kBurstTickMs * 1000;
  EXPECT_LE(static_cast<int64_t>(sink.lumas().size()), 2 * (burst_us / tick_us) + 3)
      << pictures << " pictures in " << burst_us << " us";
  std::vector<const void*> buffers = sink.buffers();
  std::sort(buffers.begin(), buffers.end());
  buffers.erase(std::unique(buffers.begin(), buffers.end()), buffers.end());
  EXPECT_LE(buffers.size(), 3u);
  impl_->RemoveSink(&sink);
}

// Waiting for the previous buffer is for pictures that stay in cache with
// their copy source; a huge one never waits.
TEST(ExternalVideoSourceReuseTest, OnlyPicturesThatFitTheCacheWaitForTheirBuffer) {
  EXPECT_GT(ExternalVideoSourceImpl::LastLevelCacheBytes(), 0u);
  EXPECT_TRUE(ExternalVideoSourceImpl::ReusePays(64, 48));
  EXPECT_FALSE(ExternalVideoSourceImpl::ReusePays(kMaxExternalFrameDimension, kMaxExternalFrameDimension));
}

// A push while the previous picture of its size is still being delivered:
// it waits a bounded time only, never writes the buffer being delivered,
// and its picture follows.
TEST_F(ExternalVideoSourceTest, PushDuringALongDeliveryWaitsBoundedAndLeavesThatBufferAlone) {
  KeepingSink sink;
  FirstDeliveryGate gate;
  sink.on_frame = gate.Hook();
  impl_->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  ASSERT_EQ(PushMarked(*source_, 1), 0);
  gate.WaitInside();
  const int64_t start_us = rtc::TimeMicros();
  ASSERT_EQ(PushMarked(*source_, 2), 0);
  EXPECT_LT(rtc::TimeMicros() - start_us, 500 * 1000) << "the push waited for the sink";
  gate.Open();
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_EQ(sink.lumas(), (std::vector<int>{1, 2})) << "the first picture was overwritten during its delivery";
  const std::vector<const void*> b = sink.buffers();
  EXPECT_NE(b[0], b[1]);
  impl_->RemoveSink(&sink);
}

// The capture thread busy elsewhere: a pushed picture it has not taken by
// the time the next push gives up waiting is dropped (counted and logged)
// and its buffer written with the next picture, the only one delivered.
TEST_F(ExternalVideoSourceTest, PictureNeverTakenIsDroppedAndItsBufferReused) {
  KeepingSink sink;
  impl_->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  auto* in_place = dynamic_cast<InPlaceVideoFrameSource*>(source_.get());
  ASSERT_NE(in_place, nullptr);
  LogCapture log(rtc::LS_WARNING);
  CaptureThreadHold hold(thread_.get());
  auto fill = [](webrtc::I420Buffer& b, uint8_t luma) {
    b.InitializeData();
    b.MutableDataY()[0] = luma;
  };
  rtc::scoped_refptr<webrtc::I420Buffer> first = in_place->CreateFrameBuffer(64, 48);
  ASSERT_TRUE(first);
  const void* first_buffer = first.get();
  fill(*first, 1);
  ASSERT_EQ(in_place->DeliverFrameBuffer(std::move(first), 0), 0);
  rtc::scoped_refptr<webrtc::I420Buffer> second = in_place->CreateFrameBuffer(64, 48);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.get(), first_buffer);
  fill(*second, 2);
  ASSERT_EQ(in_place->DeliverFrameBuffer(std::move(second), 0), 0);
  hold.Release();
  ASSERT_TRUE(sink.WaitFor(1));
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  EXPECT_EQ(sink.lumas(), (std::vector<int>{2}));
  EXPECT_EQ(sink.buffers(), (std::vector<const void*>{first_buffer}));
  EXPECT_EQ(log.Count("capture thread behind, pictures replaced unsent: 1"), 1u);
  impl_->RemoveSink(&sink);
}

// Through the video capturer that takes an external source: I420 and MJPEG
// pictures reach its capture sink on the shared capture thread, turned as
// that sink asked. Each picture is awaited before the next is pushed: one
// pushed while the previous still waits replaces it. The sink and the source
// are declared before the capturer, so a failed assertion's early return
// still destroys the capturer (which detaches from both) first.
TEST(ExternalSourceThroughCapturerTest, PushedPicturesReachTheCapturersSinkRotated) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([](vela::media::MvxConfig& m) {
    m.camera_video_config_.use_capture_dropper = false;
    m.kSdkConfig.video_pipeline_optimize = false;  // the capturer turns the pixels itself
  });
  std::shared_ptr<rtc::MessageThread> thread = VideoCaptureThread::Acquire();
  Recorder rec;
  rec.thread = thread.get();
  RecordSink sink(&rec);
  std::unique_ptr<ExternalVideoSource> source = CreateExternalVideoSource(thread.get(), 1);
  auto capturer = std::make_unique<VideoCapturerImpl>(thread, config);
  capturer->AddOrUpdateSink(&sink, SinkSetting{90, false});
  ASSERT_EQ(capturer->SetExternalVideoSource(true, source.get()), 0);

  Planes planes(64, 32, 4);
  ASSERT_EQ(planes.Push(*source, 0), 0);
  ASSERT_TRUE(rec.WaitFor(1, 0));
  const std::vector<uint8_t> jpeg = MakeJpeg(96, 64, 120);
  ASSERT_EQ(source->DeliverMjpegFrame(jpeg.data(), static_cast<int>(jpeg.size()), 0), 0);
  ASSERT_TRUE(rec.WaitFor(2, 0));
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.off_thread, 0);
    ASSERT_EQ(rec.records.size(), 2u);
    EXPECT_EQ(rec.records[0].width, 32);
    EXPECT_EQ(rec.records[0].height, 64);
    EXPECT_EQ(rec.records[1].width, 64);
    EXPECT_EQ(rec.records[1].height, 96);
    // Turned clockwise: the first column of the input's last row starts the
    // output's first row.
    rtc::scoped_refptr<webrtc::I420BufferInterface> turned = rec.records[0].holder->buffer()->ToI420();
    EXPECT_EQ(turned->DataY()[0], planes.y[31 * planes.stride_y]);
  }
  ASSERT_EQ(capturer->SetExternalVideoSource(false, nullptr), 0);
  capturer.reset();
  source.reset();
}

TEST(CaptureFrameFillerTest, KindFollowsBufferType) {
  class Native : public webrtc::VideoFrameBuffer {
   public:
    Type type() const override { return Type::kNative; }
    int width() const override { return 8; }
    int height() const override { return 6; }
    rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
  };
  struct Case {
    const char* name;
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    int32_t kind_before;
    int32_t kind_after;
  };
  const Case cases[] = {
      {"i420", webrtc::I420Buffer::Create(10, 4), kCaptureFrameARGB, kCaptureFrameI420},
      {"native", rtc::make_ref_counted<Native>(), kCaptureFrameI420, kCaptureFrameNative},
      {"type 5", webrtc::I010Buffer::Create(4, 4), kCaptureFrameI420, kCaptureFrameNative2},
      {"nv12 keeps the kind", webrtc::NV12Buffer::Create(4, 4), kCaptureFrameBGRA, kCaptureFrameBGRA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoCaptureFrame frame;
    frame.type = c.kind_before;
    frame.holder = std::make_shared<FrameBufferHolder>(nullptr, "old");
    ASSERT_TRUE(FillCaptureFrame(c.buffer, frame, 180));
    EXPECT_EQ(frame.type, c.kind_after);
    EXPECT_EQ(frame.width, c.buffer->width());
    EXPECT_EQ(frame.height, c.buffer->height());
    EXPECT_EQ(frame.rotation, 180);
    ASSERT_TRUE(frame.holder);
    EXPECT_TRUE(frame.holder->usable());
    EXPECT_EQ(frame.holder->buffer(), c.buffer);
    EXPECT_EQ(PackedColorSpace(frame), kDefaultCaptureColorSpace);
    if (c.kind_after == kCaptureFrameI420) {
      EXPECT_EQ(frame.data, c.buffer->GetI420()->DataY());
    }
  }
  VideoCaptureFrame frame;
  EXPECT_FALSE(FillCaptureFrame(nullptr, frame, 0));
  EXPECT_FALSE(frame.holder);
  rtc::scoped_refptr<webrtc::I420Buffer> i420 = webrtc::I420Buffer::Create(6, 2);
  ASSERT_TRUE(FillCaptureFrameFromI420(i420, frame, 90));
  EXPECT_EQ(frame.type, kCaptureFrameI420);
  EXPECT_EQ(frame.data, i420->DataY());
  EXPECT_EQ(frame.rotation, 90);
  EXPECT_EQ(PackedColorSpace(frame), kDefaultCaptureColorSpace);
}

}  // namespace
}  // namespace zuv::base
