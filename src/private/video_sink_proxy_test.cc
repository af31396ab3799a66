/*
 * Feeds synthetic frames into VideoSinkProxy and compares what a test sink receives with libyuv
 * output computed separately from the same pixels. Most frames enter through the callback sink's
 * receiver; one test calls DeliverFrame directly to set record fields itself. RecordingSink copies
 * the planes out inside OnFrame, and its packed bytes have the layout Reference builds, so the two
 * vectors can be compared directly. The last three tests concern lifetime: they destroy the proxy
 * with its stream alive or gone, from inside the sink's callback, and from another thread during a
 * delivery.
 */
#include "src/private/video_sink_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "libyuv/convert_argb.h"
#include "libyuv/convert_from.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/video_frame.h"
#include "sdk/base/streams/stream.h"

namespace vela::rtc::priv {
namespace {

using std::chrono::milliseconds;

::rtc::scoped_refptr<webrtc::I420Buffer> Pattern(int w, int h, int seed) {
  ::rtc::scoped_refptr<webrtc::I420Buffer> b = webrtc::I420Buffer::Create(w, h);
  // Rows advance by StrideY, which may exceed the width. Values wrap at 256: row 40, column 0 with
  // seed 1 gives 281, stored as 25.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) b->MutableDataY()[r * b->StrideY() + c] = static_cast<uint8_t>(r * 7 + c + seed);
  // Chroma dimensions round up so that an odd last row or column still has a sample: 641x481 needs
  // 321x241.
  for (int r = 0; r < (h + 1) / 2; ++r)
    for (int c = 0; c < (w + 1) / 2; ++c) {
      // U and V use different factors so that swapped chroma planes show up as a mismatch: at row
      // 1, column 1 with seed 0, U is 4 and V is 16.
      b->MutableDataU()[r * b->StrideU() + c] = static_cast<uint8_t>(r + c * 3 + seed);
      b->MutableDataV()[r * b->StrideV() + c] = static_cast<uint8_t>(r * 5 + c * 11 + seed);
    }
  return b;
}

// A native buffer whose I420 copy is a pattern (or nothing).
class NativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  // With `converts` false the buffer still reports its size, but ToI420 gives null, which stands
  // for a failed conversion.
  NativeBuffer(int w, int h, bool converts) : w_(w), h_(h), converts_(converts) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override {
    if (!converts_) return nullptr;
    // The fixed seed lets a test rebuild the same pixels with Pattern(w, h, 3) and compare them
    // with what the sink received.
    return Pattern(w_, h_, 3);
  }

 private:
  int w_, h_;
  bool converts_;
};

// WebRTC's rotation enumerators have their degrees as values, so kVideoRotation_90 is expected in
// the record as the number 90.
webrtc::VideoFrame Frame(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int64_t ts_us = 1234,
                         webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_us(ts_us)
      .build();
}

// What a sink saw of one frame: the record, and the bytes of the frame's
// planes copied out while they were valid.
struct Seen {
  // A plain copy of the record. Its `data` may dangle once OnFrame returned, unless a holder
  // reference was taken, so later pixel checks read `bytes` instead.
  PrivateVideoFrame frame;
  std::vector<uint8_t> bytes;
};

// Keeps a copy of each frame it is given. The mutex guards both lists, so a test may read them
// from a thread other than the delivering one.
class RecordingSink : public VideoSink {
 public:
  explicit RecordingSink(int32_t format) : format_(format) {}
  void OnFrame(const PrivateVideoFrame* f) override {
    Seen seen{*f, {}};
    // The pixels must be copied before OnFrame returns, because the caller guarantees them only
    // for the length of the call. It is done ahead of the lock, as it touches no shared state.
    seen.bytes = CopyOut(*f);
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(seen));
    if (keep_holders_) {
      // The extra reference keeps the pixels alive after the call. Whoever reads kept() owes one
      // Release for each record.
      f->holder->AddRef();
      kept_.push_back(*f);
    }
  }
  int32_t GetVideoFormatPreference() override { return format_; }

  static std::vector<uint8_t> CopyOut(const PrivateVideoFrame& f) {
    std::vector<uint8_t> out;
    const int chroma_h = (f.height + 1) / 2;
    // Copies only the visible bytes of each row and skips the stride's padding, so the result
    // doesn't depend on how the source was laid out.
    auto rows = [&](int plane, int row_bytes, int count) {
      const uint8_t* base = f.data + f.plane_offset[plane];
      for (int r = 0; r < count; ++r)
        out.insert(out.end(), base + r * f.plane_stride[plane], base + r * f.plane_stride[plane] + row_bytes);
    };
    switch (f.format) {
      case kPrivatePixelI420:
        rows(0, f.width, f.height);
        rows(1, (f.width + 1) / 2, chroma_h);
        rows(2, (f.width + 1) / 2, chroma_h);
        break;
      case kPrivatePixelNV12:
      case kPrivatePixelNV21:
        rows(0, f.width, f.height);
        // An interleaved chroma row holds two bytes per sample pair, so an odd width rounds up
        // before doubling: 641 gives 642.
        rows(1, 2 * ((f.width + 1) / 2), chroma_h);
        break;
      // The remaining codes are read as one plane of four bytes per pixel.
      default:
        rows(0, f.width * 4, f.height);
    }
    return out;
  }

  std::vector<Seen> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<PrivateVideoFrame> kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }
  // Sets the flag without the mutex, so it has to be called before frames start to arrive.
  void KeepHolders() { keep_holders_ = true; }

 private:
  const int32_t format_;
  bool keep_holders_ = false;
  std::mutex mutex_;
  std::vector<Seen> frames_;
  std::vector<PrivateVideoFrame> kept_;
};

// libyuv's own conversion of the whole buffer, the reference the proxy's
// output must equal byte for byte.
std::vector<uint8_t> Reference(const webrtc::I420BufferInterface& b, int32_t format) {
  const int w = b.width();
  const int h = b.height();
  std::vector<uint8_t> out;
  // I420 needs no conversion: the planes are packed without padding in Y, U, V order, the same
  // order CopyOut uses.
  if (format == kPrivatePixelI420) {
    auto rows = [&](const uint8_t* p, int stride, int bytes, int count) {
      for (int r = 0; r < count; ++r) out.insert(out.end(), p + r * stride, p + r * stride + bytes);
    };
    rows(b.DataY(), b.StrideY(), w, h);
    rows(b.DataU(), b.StrideU(), (w + 1) / 2, (h + 1) / 2);
    rows(b.DataV(), b.StrideV(), (w + 1) / 2, (h + 1) / 2);
    return out;
  }
  if (format == kPrivatePixelNV12 || format == kPrivatePixelNV21) {
    const int uv_stride = 2 * ((w + 1) / 2);
    out.resize(static_cast<size_t>(w) * h + static_cast<size_t>(uv_stride) * ((h + 1) / 2));
    // Both functions take the same arguments and differ only in the order of the chroma bytes, U
    // first for NV12 and V first for NV21.
    auto fn = format == kPrivatePixelNV12 ? libyuv::I420ToNV12 : libyuv::I420ToNV21;
    // Chroma starts directly after the w * h luma bytes. EXPECT is used because gtest's fatal
    // assertions need a function returning void.
    EXPECT_EQ(fn(b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(), b.StrideV(), out.data(), w,
                 out.data() + static_cast<size_t>(w) * h, uv_stride, w, h),
              0);
    return out;
  }
  out.resize(static_cast<size_t>(w) * h * 4);
  decltype(&libyuv::I420ToARGB) fn = nullptr;
  switch (format) {
    case kPrivatePixelBGRA: fn = libyuv::I420ToBGRA; break;
    case kPrivatePixelARGB: fn = libyuv::I420ToARGB; break;
    case kPrivatePixelRGBA: fn = libyuv::I420ToRGBA; break;
    case kPrivatePixelABGR: fn = libyuv::I420ToABGR; break;
  }
  EXPECT_NE(fn, nullptr);
  EXPECT_EQ(fn(b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(), b.StrideV(), out.data(), w * 4, w, h), 0);
  return out;
}

// A stream that records what the proxy asks of it.
class RecordingStream : public zuv::base::Stream {
 public:
  ::rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  std::string Id() const override { return "rec"; }
  zuv::base::StreamSourceInfo Source() const override { return {1, 1}; }
  void AddVideoSink(zuv::base::FrameCallbackSink* sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    added.push_back(sink);
  }
  void RemoveVideoSink(zuv::base::FrameCallbackSink* sink) override {
    // Stopping comes before recording, so once a test sees the sink in Removed(), Stop has already
    // returned.
    sink->Stop();  // as the SDK's streams do
    std::lock_guard<std::mutex> lock(mutex_);
    removed.push_back(sink);
  }
  // Returns a copy under the lock, because one test polls this while another thread may be
  // recording the removal.
  std::vector<zuv::base::FrameCallbackSink*> Removed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed;
  }
  std::vector<zuv::base::FrameCallbackSink*> added;
  std::vector<zuv::base::FrameCallbackSink*> removed;

 private:
  std::mutex mutex_;
};

// The layout expected of a converted record. Formats with a single plane have 0 for the second
// plane's offset and stride.
struct Geometry {
  int32_t plane_count;
  int64_t offset1;
  int32_t stride0, stride1;
  size_t bytes;
};

// Every code at an even and an odd size: the format, the plane layout the
// record reports and pixels equal to libyuv's own conversion.
TEST(VideoSinkProxyTest, EveryFormatEqualsLibyuvAtEvenAndOddSizes) {
  struct Row {
    int32_t format;
    int w, h;
    Geometry expected;
  };
  // For NV12 at 641x481, luma takes 641 * 481 = 308321 bytes, which is also the chroma offset. A
  // chroma row is 2 * 321 = 642 bytes and there are 241 of them, so the whole frame is 308321 +
  // 154722 = 463043 bytes.
  const std::vector<Row> rows = {
      {kPrivatePixelNV12, 640, 360, {2, 640 * 360, 640, 640, 640 * 360 + 2 * 320 * 180}},
      {kPrivatePixelNV12, 641, 481, {2, 308321, 641, 642, 641 * 481 + 2 * 321 * 241}},
      {kPrivatePixelNV21, 640, 360, {2, 640 * 360, 640, 640, 640 * 360 + 2 * 320 * 180}},
      {kPrivatePixelNV21, 641, 481, {2, 308321, 641, 642, 641 * 481 + 2 * 321 * 241}},
      {kPrivatePixelBGRA, 640, 360, {1, 0, 640 * 4, 0, 640 * 360 * 4}},
      {kPrivatePixelBGRA, 641, 481, {1, 0, 641 * 4, 0, 641 * 481 * 4}},
      {kPrivatePixelARGB, 640, 360, {1, 0, 640 * 4, 0, 640 * 360 * 4}},
      {kPrivatePixelARGB, 641, 481, {1, 0, 641 * 4, 0, 641 * 481 * 4}},
      {kPrivatePixelRGBA, 640, 360, {1, 0, 640 * 4, 0, 640 * 360 * 4}},
      {kPrivatePixelRGBA, 641, 481, {1, 0, 641 * 4, 0, 641 * 481 * 4}},
      {kPrivatePixelABGR, 640, 360, {1, 0, 640 * 4, 0, 640 * 360 * 4}},
      {kPrivatePixelABGR, 641, 481, {1, 0, 641 * 4, 0, 641 * 481 * 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.format) + " at " + std::to_string(row.w) + "x" + std::to_string(row.h));
    RecordingSink sink(row.format);
    // An empty weak pointer stands for the stream: the receiver can be fed directly, so conversion
    // is tested without one.
    VideoSinkProxy proxy({}, &sink);
    auto buffer = Pattern(row.w, row.h, row.format);
    // A rotation and a timestamp other than the defaults make a dropped or reset field visible in
    // the record.
    proxy.frame_sink()->receiver()->OnFrame(Frame(buffer, 777, webrtc::kVideoRotation_90));
    const std::vector<Seen> seen = sink.frames();
    // Delivery is synchronous, so the frame is already recorded when the receiver's OnFrame
    // returns.
    ASSERT_EQ(seen.size(), 1u);
    const PrivateVideoFrame& f = seen[0].frame;
    EXPECT_EQ(f.format, row.format);
    EXPECT_EQ(f.width, row.w);
    EXPECT_EQ(f.height, row.h);
    EXPECT_EQ(f.plane_count, row.expected.plane_count);
    EXPECT_EQ(f.plane_offset[0], 0);
    EXPECT_EQ(f.plane_offset[1], row.expected.offset1);
    EXPECT_EQ(f.plane_offset[2], 0);
    EXPECT_EQ(f.plane_stride[0], row.expected.stride0);
    EXPECT_EQ(f.plane_stride[1], row.expected.stride1);
    EXPECT_EQ(f.plane_stride[2], 0);
    EXPECT_EQ(ConvertedFrameSize(row.format, row.w, row.h), row.expected.bytes);
    EXPECT_EQ(f.rotation, 90);
    EXPECT_EQ(f.timestamp_us, 777);
    EXPECT_EQ(f.reserved0, 0);
    EXPECT_EQ(f.reserved1, 0);
    EXPECT_FALSE(f.reserved_flag);
    // Comparing inside EXPECT_TRUE keeps the pixel vectors out of the failure message.
    EXPECT_TRUE(seen[0].bytes == Reference(*buffer, row.format)) << "pixels differ";
  }
}

// I420 for an I420 sink is handed over in place: the record points into the
// decoded buffer, whose planes the holder keeps.
TEST(VideoSinkProxyTest, I420PassesThroughWithoutCopy) {
  for (auto [w, h] : {std::pair{640, 360}, std::pair{641, 481}}) {
    RecordingSink sink(kPrivatePixelI420);
    VideoSinkProxy proxy({}, &sink);
    auto buffer = Pattern(w, h, 1);
    proxy.frame_sink()->receiver()->OnFrame(Frame(buffer));
    const std::vector<Seen> seen = sink.frames();
    ASSERT_EQ(seen.size(), 1u);
    const PrivateVideoFrame& f = seen[0].frame;
    EXPECT_EQ(f.format, kPrivatePixelI420);
    EXPECT_EQ(f.plane_count, 3);
    // Equal addresses prove that nothing was copied; equal pixels alone would not.
    EXPECT_EQ(f.data, buffer->DataY());
    // Offsets count from the start of Y. They work because WebRTC's I420Buffer keeps its three
    // planes in one allocation.
    EXPECT_EQ(f.plane_offset[1], buffer->DataU() - buffer->DataY());
    EXPECT_EQ(f.plane_offset[2], buffer->DataV() - buffer->DataY());
    // The strides must be the buffer's own, since the rows stay where they are and may carry
    // padding.
    EXPECT_EQ(f.plane_stride[0], buffer->StrideY());
    EXPECT_EQ(f.plane_stride[1], buffer->StrideU());
    EXPECT_EQ(f.plane_stride[2], buffer->StrideV());
    EXPECT_TRUE(seen[0].bytes == Reference(*buffer, kPrivatePixelI420));
  }
}

// What reaches a sink, or not, by its preference and the frame's kind.
TEST(VideoSinkProxyTest, PreferenceAndBufferKindDecideDelivery) {
  struct Row {
    const char* name;
    int32_t preference;
    ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    int expected_frames;
    int32_t expected_format;
  };
  // A code outside the known formats drops the frame. For a native buffer the preferred format is
  // not applied: the sink gets the I420 copy even when it asked for ARGB or NV12, and nothing when
  // that copy is null.
  const std::vector<Row> rows = {
      {"code 0", 0, Pattern(32, 16, 0), 0, 0},
      {"code 9", 9, Pattern(32, 16, 0), 0, 0},
      {"code -1", -1, Pattern(32, 16, 0), 0, 0},
      {"native to an ARGB sink comes as I420", kPrivatePixelARGB,
       ::rtc::make_ref_counted<NativeBuffer>(48, 24, true), 1, kPrivatePixelI420},
      {"native to an NV12 sink comes as I420", kPrivatePixelNV12,
       ::rtc::make_ref_counted<NativeBuffer>(48, 24, true), 1, kPrivatePixelI420},
      {"native without an I420 copy is dropped", kPrivatePixelI420,
       ::rtc::make_ref_counted<NativeBuffer>(48, 24, false), 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSink sink(row.preference);
    VideoSinkProxy proxy({}, &sink);
    proxy.frame_sink()->receiver()->OnFrame(Frame(row.buffer));
    const std::vector<Seen> seen = sink.frames();
    // This has to be fatal, because the checks below index the first element.
    ASSERT_EQ(seen.size(), static_cast<size_t>(row.expected_frames));
    if (row.expected_frames == 0) continue;
    EXPECT_EQ(seen[0].frame.format, row.expected_format);
    EXPECT_EQ(seen[0].frame.width, 48);
    EXPECT_EQ(seen[0].frame.height, 24);
    // Seed 3 at 48x24 is the pattern NativeBuffer::ToI420 produces, so equality shows that the
    // sink got that copy unconverted.
    EXPECT_TRUE(seen[0].bytes == Reference(*Pattern(48, 24, 3), kPrivatePixelI420));
  }
}

// The record's extra value and flag come from the SDK record unchanged; a
// record without pixels reaches no sink.
TEST(VideoSinkProxyTest, RecordValuesAreCopiedAndEmptyRecordsDropped) {
  RecordingSink sink(kPrivatePixelARGB);
  auto buffer = Pattern(16, 8, 2);
  // The record is built by hand because frames from Frame() set neither the extra value nor the
  // extra flag.
  zuv::base::BufferedVideoFrame record(buffer, 180, 99);
  record.extra_value = 41;
  record.extra_flag = true;
  VideoSinkProxy::DeliverFrame(&sink, record);
  zuv::base::VideoFrame empty;
  VideoSinkProxy::DeliverFrame(&sink, empty);
  // A null sink must be tolerated. The single recorded frame below shows that neither this call
  // nor the empty record reached the sink.
  VideoSinkProxy::DeliverFrame(nullptr, record);
  const std::vector<Seen> seen = sink.frames();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].frame.extra_value, 41);
  EXPECT_TRUE(seen[0].frame.extra_flag);
  EXPECT_EQ(seen[0].frame.rotation, 180);
  EXPECT_EQ(seen[0].frame.timestamp_us, 99);
}

// A sink that keeps holders reads them after OnFrame returned and after the
// source buffers are gone, while later frames flow (AddressSanitizer checks
// the reads).
TEST(VideoSinkProxyTest, KeptHoldersStayReadableWhileFramesFlow) {
  // Covers the pass-through case, where the holder keeps the decoded buffer, and both converted
  // layouts, where it keeps the proxy's own pixels.
  for (int32_t format : {kPrivatePixelI420, kPrivatePixelNV12, kPrivatePixelARGB}) {
    SCOPED_TRACE(format);
    RecordingSink sink(format);
    sink.KeepHolders();
    std::vector<std::vector<uint8_t>> expected;
    {
      // The inner scope destroys the proxy before any kept holder is read, so the pixels must
      // outlive it as well as the source buffers.
      VideoSinkProxy proxy({}, &sink);
      for (int i = 0; i < 6; ++i) {
        // Seeds 0 to 50 make the six frames differ, so memory reused too early would show a later
        // frame's pixels in an earlier record.
        auto buffer = Pattern(66, 34, i * 10);
        expected.push_back(Reference(*buffer, format));
        proxy.frame_sink()->receiver()->OnFrame(Frame(buffer));
      }
    }
    const std::vector<PrivateVideoFrame> kept = sink.kept();
    ASSERT_EQ(kept.size(), 6u);
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_TRUE(RecordingSink::CopyOut(kept[i]) == expected[i]) << "frame " << i;
      // Balances the AddRef in RecordingSink::OnFrame. The record's pixels must not be read after
      // this.
      kept[i].holder->Release();
    }
  }
}

// Destroying a proxy removes its sink from a stream that still exists and
// leaves a gone stream alone.
TEST(VideoSinkProxyTest, DestructionDetachesFromALiveStreamOnly) {
  RecordingSink sink(kPrivatePixelI420);
  auto stream = std::make_shared<RecordingStream>();
  zuv::base::FrameCallbackSink* frame_sink = nullptr;
  {
    VideoSinkProxy proxy(stream, &sink);
    // The proxy owns this object, so after the scope ends the pointer serves only for comparison
    // and must not be dereferenced.
    frame_sink = proxy.frame_sink();
  }
  EXPECT_EQ(stream->Removed(), std::vector<zuv::base::FrameCallbackSink*>{frame_sink});

  auto gone = std::make_shared<RecordingStream>();
  auto proxy = std::make_unique<VideoSinkProxy>(gone, &sink);
  std::weak_ptr<RecordingStream> watch = gone;
  // The proxy holds only a weak pointer, so this destroys the stream. The assertion below confirms
  // it; otherwise the live-stream path would be tested a second time.
  gone.reset();
  ASSERT_TRUE(watch.expired());
  proxy.reset();  // would touch freed memory if it used the stream
  SUCCEED();
}

// A sink that removes itself inside its own OnFrame: the delivery returns,
// the stream is told, and no further frame reaches the sink.
TEST(VideoSinkProxyTest, SinkRemovingItselfInsideOnFrame) {
  // Owns its own proxy, so the reset in OnFrame destroys the very object whose delivery is still
  // on the call stack.
  class SelfRemovingSink : public VideoSink {
   public:
    void OnFrame(const PrivateVideoFrame*) override {
      ++frames;
      proxy.reset();
    }
    int32_t GetVideoFormatPreference() override { return kPrivatePixelNV12; }
    std::unique_ptr<VideoSinkProxy> proxy;
    std::atomic<int> frames{0};
  };
  SelfRemovingSink sink;
  auto stream = std::make_shared<RecordingStream>();
  sink.proxy = std::make_unique<VideoSinkProxy>(stream, &sink);
  // Taken before the first frame, because that frame destroys the proxy. The shared pointer keeps
  // the receiver callable afterwards.
  std::shared_ptr<zuv::base::FrameCallbackSink::Receiver> receiver = sink.proxy->frame_sink()->receiver();
  // Both frames run on one thread, so the second arrives after the first has destroyed the proxy
  // and must be ignored.
  auto delivery = std::async(std::launch::async, [&] {
    receiver->OnFrame(Frame(Pattern(32, 16, 1)));
    receiver->OnFrame(Frame(Pattern(32, 16, 2)));
  });
  ASSERT_EQ(delivery.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "delivery blocked";
  // Detaching is left to another thread once the delivery returned, so the removal may come later
  // than the future. Hence the polling, for up to five seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stream->Removed().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(stream->Removed().size(), 1u);
  receiver->OnFrame(Frame(Pattern(32, 16, 3)));
  EXPECT_EQ(sink.frames.load(), 1);
}

// Destroyed on another thread while a frame is inside OnFrame: the
// destructor returns only after that call ended, and nothing follows it.
TEST(VideoSinkProxyTest, DestructionElsewhereWaitsForTheDeliveryInFlight) {
  // Holds a delivery open until the test releases it. The promises are single use, so a second
  // frame reaching OnFrame would throw at set_value.
  class BlockingSink : public VideoSink {
   public:
    void OnFrame(const PrivateVideoFrame*) override {
      entered.set_value();
      release.get_future().wait();
      returned.store(true);
      ++frames;
    }
    int32_t GetVideoFormatPreference() override { return kPrivatePixelI420; }
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> returned{false};
    std::atomic<int> frames{0};
  };
  BlockingSink sink;
  auto proxy = std::make_unique<VideoSinkProxy>(std::weak_ptr<zuv::base::Stream>(), &sink);
  auto receiver = proxy->frame_sink()->receiver();
  std::thread producer([&] { receiver->OnFrame(Frame(Pattern(16, 8, 1))); });
  // Without this wait the destroyer could run first, and the frame would never enter the sink.
  sink.entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    proxy.reset();
    destroyed.store(true);
    // The flag is set as OnFrame finishes, so finding it true here means the destructor outlasted
    // the delivery.
    EXPECT_TRUE(sink.returned.load());
  });
  // Gives the destroyer time to reach the destructor and block. A destroyer that starts late
  // cannot fail the check below, as `destroyed` is then still false.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  sink.release.set_value();
  producer.join();
  destroyer.join();
  // The receiver outlives the proxy here too, and a frame sent through it must leave the count at
  // 1.
  receiver->OnFrame(Frame(Pattern(16, 8, 2)));
  EXPECT_EQ(sink.frames.load(), 1);
}

}  // namespace
}  // namespace vela::rtc::priv
