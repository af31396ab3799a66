/*
 * Drives the two delivery paths with made-up frames and checks what comes out. Frames for a sink
 * go through the SDK sink's receiver, are converted and end up in the sink's OnFrame; capture
 * records go through the observer adapter to a recording target. Helpers build buffers with
 * predictable bytes and copy planes out during the callback, so that later comparisons don't
 * depend on how long a frame lives. The remaining tests cover lifetime: sinks deleted and targets
 * changed while calls are running, with promises and futures fixing the order in which the threads
 * meet.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "api/video/video_frame.h"
#include "libyuv/convert.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "src/video/video_sink_ex.h"

namespace vela::rtc {
namespace {

using std::chrono::milliseconds;

// A native buffer: no pixels to read on this platform.
class NativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  NativeBuffer(int w, int h) : w_(w), h_(h) {}
  // The native type together with a null ToI420 lets one class stand for two situations: a frame
  // handed on without pixels, and a capture record that is dropped because it promises I420 but
  // can't give it.
  Type type() const override { return Type::kNative; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }

 private:
  int w_, h_;
};

::rtc::scoped_refptr<webrtc::I420Buffer> Pattern(int w, int h, int seed) {
  ::rtc::scoped_refptr<webrtc::I420Buffer> b = webrtc::I420Buffer::Create(w, h);
  // Each plane gets its own weights for row and column, so swapped planes or a wrong stride change
  // the bytes that are read back. With seed 4, Y at row 1, column 2 is 7 + 2 + 4 = 13; larger sums
  // wrap at 256.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      b->MutableDataY()[r * b->StrideY() + c] = static_cast<uint8_t>(r * 7 + c + seed);
  // Chroma sides round up, so an odd picture keeps its last row and column: 641x481 has chroma
  // planes of 321x241.
  for (int r = 0; r < (h + 1) / 2; ++r)
    for (int c = 0; c < (w + 1) / 2; ++c) {
      b->MutableDataU()[r * b->StrideU() + c] = static_cast<uint8_t>(r + c * 3 + seed);
      b->MutableDataV()[r * b->StrideV() + c] = static_cast<uint8_t>(r * 5 + c + seed);
    }
  return b;
}

webrtc::VideoFrame Frame(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                         webrtc::VideoRotation rotation = webrtc::kVideoRotation_0,
                         int64_t ts_us = 1234) {
  // The timestamp is in microseconds, and the tests expect the same number in the delivered
  // record.
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_us(ts_us)
      .build();
}

// What a sink saw of one frame, with the planes copied out while valid.
struct Seen {
  // A copy of the record alone: its data pointer still refers to the frame's memory, so after the
  // callback it is for comparing, while the bytes are read from the vectors below.
  RtcEngineVideoFrame frame;
  std::vector<uint8_t> y, u, v;
};

std::vector<uint8_t> Plane(const RtcEngineVideoFrame& f, int i, int w, int h) {
  std::vector<uint8_t> out;
  // Offsets count from the data pointer, which is where Y starts, so plane 0 has offset 0 and the
  // others are found relative to it.
  const uint8_t* base = static_cast<const uint8_t*>(f.data) + f.offset[i];
  // Takes w bytes of each row and steps by the stride, which leaves row padding out of the
  // comparison.
  for (int r = 0; r < h; ++r)
    out.insert(out.end(), base + r * f.stride[i], base + r * f.stride[i] + w);
  return out;
}

// The same packed form for a source buffer's plane, so that source and delivered pixels compare
// equal even where their strides differ.
std::vector<uint8_t> Plane(const uint8_t* data, int stride, int w, int h) {
  std::vector<uint8_t> out;
  for (int r = 0; r < h; ++r) out.insert(out.end(), data + r * stride, data + r * stride + w);
  return out;
}

class RecordingSink : public RtcEngineVideoStreamSink {
 public:
  void OnFrame(RtcEngineVideoFrame& frame) override {
    // The record is copied before anything else, and the planes are copied inside the callback
    // because the frame's memory is promised only for that long.
    Seen s{frame, {}, {}, {}};
    // A frame without pixels has null data; its three vectors stay empty.
    if (frame.data) {
      const int cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
      s.y = Plane(frame, 0, frame.width, frame.height);
      s.u = Plane(frame, 1, cw, ch);
      s.v = Plane(frame, 2, cw, ch);
    }
    seen.push_back(std::move(s));
  }
  std::vector<Seen> seen;
};

// Frames reach the sink the way a stream hands them over: through the SDK
// sink's receiver.
void Push(RtcEngineVideoStreamSink& sink, const webrtc::VideoFrame& frame) {
  // The tests look at the sink right after this call, so they rely on the delivery having finished
  // on the calling thread when it returns.
  sink.GetSinkImpl()->receiver()->OnFrame(frame);
}

TEST(VideoSinkTest, I420PicturesReachTheSinkInPlace) {
  struct Case {
    int w, h;
    webrtc::VideoRotation rotation;
    bool mirror;
  };
  // The sizes cover even sides, odd sides, the smallest picture and a mix of both; each of the
  // four rotations appears once, and the mirror flag takes both values.
  const Case cases[] = {{640, 480, webrtc::kVideoRotation_0, false},
                        {641, 481, webrtc::kVideoRotation_90, true},
                        {1, 1, webrtc::kVideoRotation_270, false},
                        {2, 3, webrtc::kVideoRotation_180, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    RecordingSink sink;
    ASSERT_NE(sink.GetSinkImpl(), nullptr);
    // The record's mirror comes from this flag on the sink, not from the frame, so it has to be
    // set before the push.
    sink.GetSinkImpl()->SetFrameFlag(c.mirror);
    ::rtc::scoped_refptr<webrtc::I420Buffer> b = Pattern(c.w, c.h, c.w);
    // The width is part of the timestamp, so each case expects its own value, such as 777640 for
    // the first.
    Push(sink, Frame(b, c.rotation, 777000 + c.w));
    ASSERT_EQ(sink.seen.size(), 1u);
    const RtcEngineVideoFrame& f = sink.seen[0].frame;
    EXPECT_EQ(f.frameType, RtcEngineVideoFrameRawData);
    EXPECT_EQ(f.pixelFormat, RtcEngineVideoPixelFormatI420);
    EXPECT_EQ(f.timestamp, 777000 + c.w);
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    EXPECT_EQ(f.rotation, static_cast<int>(c.rotation));
    EXPECT_EQ(f.mirror, c.mirror);
    EXPECT_EQ(f.count, 3);
    // In place: data is the buffer's Y plane, offsets reach its U and V.
    EXPECT_EQ(f.data, b->DataY());
    EXPECT_EQ(f.offset[0], 0);
    EXPECT_EQ(f.offset[1], b->DataU() - b->DataY());
    EXPECT_EQ(f.offset[2], b->DataV() - b->DataY());
    EXPECT_EQ(f.stride[0], b->StrideY());
    EXPECT_EQ(f.stride[1], b->StrideU());
    EXPECT_EQ(f.stride[2], b->StrideV());
    EXPECT_EQ(f.dataSize, 0);
    EXPECT_EQ(f.textureId, 0);
    const int cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    EXPECT_EQ(sink.seen[0].y, Plane(b->DataY(), b->StrideY(), c.w, c.h));
    EXPECT_EQ(sink.seen[0].u, Plane(b->DataU(), b->StrideU(), cw, ch));
    EXPECT_EQ(sink.seen[0].v, Plane(b->DataV(), b->StrideV(), cw, ch));
  }
}

TEST(VideoSinkTest, OtherMemoryFormatsArriveAsI420AndNativeWithoutPixels) {
  RecordingSink sink;
  // NV12 from the SDK sink comes as libyuv's I420 of it.
  ::rtc::scoped_refptr<webrtc::NV12Buffer> nv12 = webrtc::NV12Buffer::Create(33, 17);
  // Fills whole strides, padding included; the values wrap at 256.
  for (int i = 0; i < nv12->StrideY() * 17; ++i) nv12->MutableDataY()[i] = static_cast<uint8_t>(i);
  // Nine chroma rows, because 17 luma rows round up to (17 + 1) / 2.
  for (int i = 0; i < nv12->StrideUV() * 9; ++i)
    nv12->MutableDataUV()[i] = static_cast<uint8_t>(i * 3);
  ::rtc::scoped_refptr<webrtc::I420Buffer> ref = webrtc::I420Buffer::Create(33, 17);
  // Makes the expected picture with the library's own conversion. The planes are then compared by
  // content, since the delivered pixels don't lie in a buffer this test holds.
  libyuv::NV12ToI420(nv12->DataY(), nv12->StrideY(), nv12->DataUV(), nv12->StrideUV(),
                     ref->MutableDataY(), ref->StrideY(), ref->MutableDataU(), ref->StrideU(),
                     ref->MutableDataV(), ref->StrideV(), 33, 17);
  Push(sink, Frame(nv12));
  // A native frame: size, time and rotation only.
  Push(sink, Frame(::rtc::make_ref_counted<NativeBuffer>(320, 180), webrtc::kVideoRotation_90, 55));
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[0].frame.count, 3);
  EXPECT_EQ(sink.seen[0].y, Plane(ref->DataY(), ref->StrideY(), 33, 17));
  EXPECT_EQ(sink.seen[0].u, Plane(ref->DataU(), ref->StrideU(), 17, 9));
  EXPECT_EQ(sink.seen[0].v, Plane(ref->DataV(), ref->StrideV(), 17, 9));
  const RtcEngineVideoFrame& n = sink.seen[1].frame;
  EXPECT_EQ(n.data, nullptr);
  EXPECT_EQ(n.pixelFormat, RtcEngineVideoPixelFormatI420);
  EXPECT_EQ(n.count, 0);
  EXPECT_EQ(n.width, 320);
  EXPECT_EQ(n.height, 180);
  EXPECT_EQ(n.rotation, 90);
  EXPECT_EQ(n.timestamp, 55);
  // The same sink has just received a picture, so zeros here also show that none of its offsets or
  // strides carried over.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(n.offset[i], 0);
    EXPECT_EQ(n.stride[i], 0);
  }
}

TEST(VideoSinkTest, SinkRecordsWithoutAPictureAreDropped) {
  using zuv::base::VideoFrame;
  std::vector<uint8_t> scratch;
  RtcEngineVideoFrame out;
  VideoFrame no_data;  // an I420 record whose buffer is gone
  no_data.format = VideoFrame::kFormatI420;
  no_data.width = 4;
  no_data.height = 2;
  VideoFrame unknown = no_data;
  unknown.format = 2;
  uint8_t bytes[12] = {};
  VideoFrame short_rows = no_data;
  short_rows.data = bytes;
  // One byte less than the width of 4. The chroma strides are exactly the (4 + 1) / 2 = 2 bytes
  // needed, so the luma stride alone causes the refusal.
  short_rows.y_stride = 3;
  short_rows.u_stride = short_rows.v_stride = 2;
  VideoFrame no_size = no_data;
  no_size.data = bytes;
  // Zero is not a valid side: the range check subtracts 1 as unsigned, which turns 0 into a huge
  // value above the limit.
  no_size.width = 0;
  for (const VideoFrame* f : {&no_data, &unknown, &short_rows, &no_size})
    EXPECT_EQ(ConvertSinkFrame(*f, &out, &scratch), FrameConversion::kDropped);

  // A record owning packed I420 bytes carries no plane fields: packed rows.
  VideoFrame packed(new uint8_t[12]{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 4, 2,
                    VideoFrame::kFormatI420, 0, 9);
  // All strides are zero, so the layout is worked out from the size: 4 * 2 = 8 luma bytes, then
  // two chroma planes of 2x1. U starts at offset 8, where the byte is 9, and V at offset 10, so
  // its second byte is 12.
  ASSERT_EQ(ConvertSinkFrame(packed, &out, &scratch), FrameConversion::kPicture);
  const uint8_t* d = static_cast<const uint8_t*>(out.data);
  EXPECT_EQ(d[out.offset[1]], 9);
  EXPECT_EQ(d[out.offset[2] + 1], 12);
  EXPECT_EQ(out.stride[0], 4);

  // Planes too far apart for 32-bit offsets are copied into one block:
  // Y on the heap, U and V in a mapping of their own.
  std::vector<uint8_t> y(4 * 2, 50);
  void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  uint8_t* uv = static_cast<uint8_t*>(mapped);
  uv[0] = 60;
  uv[1] = 61;
  uv[2048] = 70;
  uv[2049] = 71;
  VideoFrame far;
  far.format = VideoFrame::kFormatI420;
  far.width = 4;
  far.height = 2;
  far.data = y.data();
  far.y_stride = 4;
  far.u_stride = far.v_stride = 2;
  far.u_offset = uv - y.data();
  far.v_offset = uv + 2048 - y.data();
  // Where the system places the mapping is not under the test's control. If U can be reached with
  // a 32-bit offset the copying path may not be taken, so the test is skipped, after giving the
  // mapping back.
  if (far.u_offset >= INT32_MIN && far.u_offset <= INT32_MAX) {
    munmap(mapped, 4096);
    GTEST_SKIP() << "the mapping landed near the heap";
  }
  ASSERT_EQ(ConvertSinkFrame(far, &out, &scratch), FrameConversion::kPicture);
  // Unmapped before the planes are read, so a record still pointing at the old chroma would crash
  // here instead of passing.
  munmap(mapped, 4096);
  ASSERT_EQ(out.data, scratch.data());
  // The copy is packed: 8 luma bytes, then 2 bytes of U and 2 of V. The gap of 2048 between the
  // source chroma planes is gone.
  EXPECT_EQ(out.offset[1], 8);
  EXPECT_EQ(out.offset[2], 10);
  EXPECT_EQ(Plane(out, 0, 4, 2), y);
  EXPECT_EQ(Plane(out, 1, 2, 1), (std::vector<uint8_t>{60, 61}));
  EXPECT_EQ(Plane(out, 2, 2, 1), (std::vector<uint8_t>{70, 71}));
}

// Every field of two records alike.
void ExpectSameRecord(const RtcEngineVideoFrame& a, const RtcEngineVideoFrame& b) {
  // Compared field by field because padding bytes, if the struct has them, hold no defined value.
  // The data pointers can be equal too when both records describe the same buffer in place.
  EXPECT_EQ(a.frameType, b.frameType);
  EXPECT_EQ(a.pixelFormat, b.pixelFormat);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.rotation, b.rotation);
  EXPECT_EQ(a.mirror, b.mirror);
  EXPECT_EQ(a.count, b.count);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.offset[i], b.offset[i]);
    EXPECT_EQ(a.stride[i], b.stride[i]);
  }
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.dataSize, b.dataSize);
  EXPECT_EQ(a.textureId, b.textureId);
}

TEST(VideoSinkTest, EachFrameComesWholeWhateverTheSinkOrTheLastFrameLeft) {
  // One record serves a sink's deliveries: neither a sink's writes into it
  // nor the previous frame's planes may show in the next frame.
  struct Scribbling : RecordingSink {
    void OnFrame(RtcEngineVideoFrame& frame) override {
      // Recording has to come first: after the overwrite, data, offsets and strides are garbage
      // and reading planes through them would crash.
      RecordingSink::OnFrame(frame);
      std::memset(static_cast<void*>(&frame), 0xa5, sizeof frame);
    }
  };
  ::rtc::scoped_refptr<webrtc::I420Buffer> big = Pattern(64, 48, 1), odd = Pattern(33, 17, 2);
  // The order makes each frame differ from the one before: a picture, a frame without pixels, a
  // smaller picture, then the big one again. Stale planes would show in the second frame, and
  // missing ones in the third.
  const webrtc::VideoFrame frames[] = {
      Frame(big, webrtc::kVideoRotation_90, 10),
      Frame(::rtc::make_ref_counted<NativeBuffer>(320, 180), webrtc::kVideoRotation_0, 20),
      Frame(odd, webrtc::kVideoRotation_180, 30), Frame(big, webrtc::kVideoRotation_0, 40)};
  Scribbling sink;
  sink.GetSinkImpl()->SetFrameFlag(true);
  for (const webrtc::VideoFrame& f : frames) Push(sink, f);
  ASSERT_EQ(sink.seen.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // What a sink that has seen nothing else gets.
    RecordingSink fresh;
    // The flag belongs to the sink, so the fresh one needs the same value or the mirror fields
    // would differ.
    fresh.GetSinkImpl()->SetFrameFlag(true);
    Push(fresh, frames[i]);
    ASSERT_EQ(fresh.seen.size(), 1u);
    ExpectSameRecord(sink.seen[i].frame, fresh.seen[0].frame);
    EXPECT_EQ(sink.seen[i].y, fresh.seen[0].y);
    EXPECT_EQ(sink.seen[i].v, fresh.seen[0].v);
  }
  // Fixed values as an anchor: the comparison above would also pass if both sinks were wrong in
  // the same way.
  EXPECT_EQ(sink.seen[1].frame.count, 0);
  EXPECT_EQ(sink.seen[2].frame.width, 33);
}

TEST(VideoSinkTest, DeletedSinkIsCalledNoMore) {
  // The stream keeps the receiver after the sink is gone.
  std::shared_ptr<zuv::base::FrameCallbackSink::Receiver> receiver;
  std::atomic<int> calls{0};
  struct Counting : RtcEngineVideoStreamSink {
    // The counter lives in the test, because it is read after the sink has been deleted.
    explicit Counting(std::atomic<int>* n) : n(n) {}
    void OnFrame(RtcEngineVideoFrame&) override { ++*n; }
    std::atomic<int>* n;
  };
  auto* sink = new Counting(&calls);
  receiver = sink->GetSinkImpl()->receiver();
  const webrtc::VideoFrame frame = Frame(Pattern(8, 8, 0));
  receiver->OnFrame(frame);
  // Deletes from a thread that is not delivering, which takes the ordinary path where the SDK sink
  // is destroyed along with its owner. The join makes sure that is complete before the next frames
  // are pushed.
  std::thread([sink] { delete sink; }).join();
  for (int i = 0; i < 3; ++i) receiver->OnFrame(frame);
  EXPECT_EQ(calls.load(), 1);
}

TEST(VideoSinkTest, SinkDeletedInsideItsOwnOnFrame) {
  std::atomic<int> calls{0};
  struct SelfDeleting : RtcEngineVideoStreamSink {
    explicit SelfDeleting(std::atomic<int>* n) : n(n) {}
    void OnFrame(RtcEngineVideoFrame& frame) override {
      ++*n;
      EXPECT_EQ(frame.width, 8);
      // Must stay the last statement, since no member may be touched afterwards. The destructor
      // finds its own thread marked as delivering and hands the SDK sink to another thread;
      // destroying it here would wait for the lock this delivery holds.
      delete this;
    }
    std::atomic<int>* n;
  };
  auto* sink = new SelfDeleting(&calls);
  std::shared_ptr<zuv::base::FrameCallbackSink::Receiver> receiver =
      sink->GetSinkImpl()->receiver();
  const webrtc::VideoFrame frame = Frame(Pattern(8, 8, 0));
  // On a thread of its own, so that a deadlock fails the test instead of
  // hanging it.
  auto done = std::async(std::launch::async, [&] {
    receiver->OnFrame(frame);
    // The gate was closed during the first frame, so this one ends before reaching the deleted
    // sink, whether or not the SDK sink is already gone.
    receiver->OnFrame(frame);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
  // The SDK sink, ended on another thread, stops the receiver.
  for (int i = 0; i < 100 && calls.load() == 1; ++i) {
    receiver->OnFrame(frame);
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(VideoSinkTest, DeletionWaitsForAFrameInFlight) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  // Only pointers to the test's own state: the derived part is destroyed
  // before the base waits for the frame in flight.
  struct Blocking : RtcEngineVideoStreamSink {
    void OnFrame(RtcEngineVideoFrame&) override {
      // A promise can be set once only, so this sink can take a single frame.
      entered->set_value();
      released->wait();
      returned->store(true);
    }
    std::promise<void>* entered;
    std::shared_future<void>* released;
    std::atomic<bool>* returned;
  };
  auto* sink = new Blocking;
  sink->entered = &entered;
  sink->released = &released;
  sink->returned = &returned;
  std::shared_ptr<zuv::base::FrameCallbackSink::Receiver> receiver =
      sink->GetSinkImpl()->receiver();
  std::thread frames([&] { receiver->OnFrame(Frame(Pattern(4, 4, 0))); });
  // Deletion may start only once OnFrame is running. Otherwise it could close the gate first, the
  // frame would never arrive, and this wait would not end.
  entered.get_future().wait();
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    delete sink;
    deleted = true;
  });
  // Time for the deleter to reach its wait. The check below can't fail by bad timing while
  // deletion waits properly, because the frame is held until the release; a slow machine merely
  // makes the check weaker.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(deleted.load());
  release.set_value();
  deleter.join();
  frames.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(deleted.load());
}

// The engine's side of the frame observer, recording what reaches it.
class RecordingTarget : public VideoFrameObserverTarget {
 public:
  explicit RecordingTarget(uint32_t positions) : positions(positions) {}
  uint32_t GetObservedFramePosition() override {
    // Counting the queries tells two outcomes apart: a frame dropped in conversion never gets this
    // far, while an unwanted one is asked about and then not delivered.
    ++asked;
    return positions;
  }
  void OnCaptureVideoFrame(RtcEngineVideoFrame& frame) override {
    // Stored before the hook runs, so a frame counts even if the hook clears the target. Only the
    // record is kept, not its pixels.
    frames.push_back(frame);
    if (on_frame) on_frame();
  }
  uint32_t positions;
  int asked = 0;
  std::vector<RtcEngineVideoFrame> frames;
  std::function<void()> on_frame;
};

zuv::base::VideoCaptureFrame CaptureFrame(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                                          int rotation) {
  zuv::base::VideoCaptureFrame f;
  zuv::base::MakeVideoCaptureFrame(buffer, f, rotation);
  f.mirrored = true;  // never handed on by the adapter
  return f;
}

TEST(VideoSinkTest, ObserverAdapterFramesByTypeAndPosition) {
  ::rtc::scoped_refptr<webrtc::I420Buffer> b = Pattern(641, 481, 4);
  zuv::base::VideoCaptureFrame picture = CaptureFrame(b, 90);
  zuv::base::VideoCaptureFrame no_holder = picture;
  // Resets the copy's holder; the picture it was copied from keeps its own reference to the
  // buffer.
  no_holder.holder.reset();
  zuv::base::VideoCaptureFrame empty_holder = CaptureFrame(nullptr, 0);
  empty_holder.holder =
      std::make_shared<zuv::base::FrameBufferHolder>(nullptr, zuv::base::kCaptureFrameHolderType);
  zuv::base::VideoCaptureFrame native =
      CaptureFrame(::rtc::make_ref_counted<NativeBuffer>(64, 32), 180);
  // With this type the adapter doesn't look at the buffer and passes on size, time and rotation.
  // The next record wraps the same kind of buffer but keeps type 1, so it is dropped when the
  // conversion to I420 gives null.
  native.type = zuv::base::kCaptureFrameNative;
  zuv::base::VideoCaptureFrame native_i420 =
      CaptureFrame(::rtc::make_ref_counted<NativeBuffer>(64, 32), 0);

  struct Case {
    const char* what;
    const zuv::base::VideoCaptureFrame* frame;
    uint32_t positions;
    int asked;      // position queries
    int delivered;  // captured-frame calls
  };
  // The positions are bit masks with captured frames in bit 0: 6 is binary 110 and leaves it
  // clear, 7 is 111 and sets it.
  const Case cases[] = {
      {"picture, captured wanted", &picture, 1, 1, 1},
      {"picture, other positions only", &picture, 6, 1, 0},
      {"picture, captured among others", &picture, 7, 1, 1},
      {"type 1 without holder", &no_holder, 1, 0, 0},
      {"type 1 with an empty holder", &empty_holder, 1, 0, 0},
      {"type 1 whose buffer has no I420", &native_i420, 1, 0, 0},
      {"native frame", &native, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VideoFrameObserverAdapter adapter;
    adapter.OnFrame(*c.frame);  // no target: nothing to call
    // Declared after the adapter and so destroyed before it; the adapter's destructor clears its
    // pointer without calling the target.
    RecordingTarget target(c.positions);
    adapter.SetTarget(&target);
    adapter.OnFrame(*c.frame);
    EXPECT_EQ(target.asked, c.asked);
    ASSERT_EQ(static_cast<int>(target.frames.size()), c.delivered);
    if (c.delivered == 0) continue;
    const RtcEngineVideoFrame& f = target.frames[0];
    EXPECT_EQ(f.timestamp, c.frame->timestamp_ms);
    EXPECT_EQ(f.rotation, c.frame->rotation);
    EXPECT_FALSE(f.mirror);
    EXPECT_EQ(f.pixelFormat, RtcEngineVideoPixelFormatI420);
    if (c.frame == &native) {
      EXPECT_EQ(f.width, 64);
      EXPECT_EQ(f.height, 32);
      EXPECT_EQ(f.data, nullptr);
      EXPECT_EQ(f.count, 0);
    } else {
      EXPECT_EQ(f.width, 641);
      EXPECT_EQ(f.height, 481);
      EXPECT_EQ(f.count, 3);
      // The buffer is I420 already, so the record points straight into it and no copy is made.
      EXPECT_EQ(f.data, b->DataY());
      EXPECT_EQ(f.offset[2], b->DataV() - b->DataY());
      EXPECT_EQ(f.stride[1], b->StrideU());
    }
  }
}

TEST(VideoSinkTest, ObserverUnregisteringWaitsForOtherThreadsOnly) {
  VideoFrameObserverAdapter adapter;
  const zuv::base::VideoCaptureFrame frame = CaptureFrame(Pattern(16, 16, 0), 0);

  // From inside the target's own callback: returns at once.
  RecordingTarget self(1);
  // The call in flight belongs to this same thread, so SetTarget doesn't wait for it; waiting
  // would be a deadlock, as the call can't end before its own callback does.
  self.on_frame = [&] { adapter.SetTarget(nullptr); };
  adapter.SetTarget(&self);
  auto done = std::async(std::launch::async, [&] {
    adapter.OnFrame(frame);
    adapter.OnFrame(frame);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The second frame found no target.
  EXPECT_EQ(self.frames.size(), 1u);

  // From another thread: waits for the call in flight.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  RecordingTarget slow(1);
  slow.on_frame = [&] {
    entered.set_value();
    released.wait();
  };
  adapter.SetTarget(&slow);
  std::thread frames([&] { adapter.OnFrame(frame); });
  // The call has to be in flight before the target is cleared; otherwise the clearing could win
  // and no frame would reach the callback.
  entered.get_future().wait();
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    // The fourth SetTarget on this adapter. The blocked call was registered under generation 3 and
    // this raises it to 4, so the call counts as older, runs on another thread and is waited for.
    adapter.SetTarget(nullptr);
    cleared = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(cleared.load());
  release.set_value();
  clearer.join();
  frames.join();
  EXPECT_TRUE(cleared.load());
  // If the cleared target were still called, its hook would set the promise a second time, which
  // throws.
  adapter.OnFrame(frame);
  EXPECT_EQ(slow.frames.size(), 1u);
}

TEST(VideoSinkTest, ObserverRetargetingIsNotStarvedByAFrameStream) {
  // Calls that begin after SetTarget are not waited for, so a steady stream
  // of overlapping frames cannot hold it up.
  struct Counting : VideoFrameObserverTarget {
    uint32_t GetObservedFramePosition() override { return 1; }
    void OnCaptureVideoFrame(RtcEngineVideoFrame&) override {
      ++calls;
      // Keeps each call in flight long enough for the three producers to overlap, so there is
      // hardly a moment with no call running.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Atomic because the producers call one target at the same time.
    std::atomic<int> calls{0};
  } first, second;
  VideoFrameObserverAdapter adapter;
  const zuv::base::VideoCaptureFrame frame = CaptureFrame(Pattern(16, 16, 0), 0);
  std::atomic<bool> stop{false};
  adapter.SetTarget(&first);
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i)
    producers.emplace_back([&] {
      while (!stop) adapter.OnFrame(frame);
    });
  while (first.calls < 10) std::this_thread::sleep_for(milliseconds(1));
  // Moves the adapter from generation 1 to 2. Only calls registered under 1 hold it up, at most
  // one per producer, however many new calls start meanwhile.
  auto done = std::async(std::launch::async, [&] { adapter.SetTarget(&second); });
  const bool ready = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Read after SetTarget has returned, when the old calls have finished, so the number should be
  // final.
  const int first_calls = first.calls;
  while (ready && second.calls < 10) std::this_thread::sleep_for(milliseconds(1));
  // Set even if the change of target timed out, so that the producers end and can be joined before
  // the results are checked.
  stop = true;
  for (std::thread& t : producers) t.join();
  EXPECT_TRUE(ready);
  // Once SetTarget returned, the old target saw no further call.
  EXPECT_EQ(first.calls.load(), first_calls);
}

}  // namespace
}  // namespace vela::rtc
