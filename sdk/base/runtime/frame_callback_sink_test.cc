/*
 * Pushes frames into a FrameCallbackSink through its receiver and checks what reaches the
 * callback: which frames are dropped, how a record describes its pixels, and which flag and source
 * SSRC it carries. MakeFrame wraps a buffer in a frame, OnFrame hands it over, and Collected keeps
 * a copy of the record for the checks. Except in the destruction test, frames are pushed from the
 * test's own thread, and the checks right after OnFrame rely on the callback having run before
 * OnFrame returns. The destruction test delivers from a second thread and synchronizes through
 * atomic counters instead.
 */
#include "sdk/base/runtime/frame_callback_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "media/base/video_broadcaster.h"

namespace zuv::base {
namespace {

// An I420 buffer that counts every look at it, to show that a dropped frame
// is never converted.
class CountingI420Buffer : public webrtc::I420BufferInterface {
 public:
  CountingI420Buffer(int width, int height) : inner_(webrtc::I420Buffer::Create(width, height)) {
    // Each plane gets its own value, so a record that mixes up plane offsets shows a wrong byte.
    // The fill goes through inner_ and not through the counting overrides, so touches_ stays 0
    // here.
    memset(inner_->MutableDataY(), 0x10, inner_->StrideY() * height);
    memset(inner_->MutableDataU(), 0x20, inner_->StrideU() * inner_->ChromaHeight());
    memset(inner_->MutableDataV(), 0x30, inner_->StrideV() * inner_->ChromaHeight());
  }
  // The comma operator runs Touch() first and then yields the value, which lets each override
  // count and return in one statement.
  Type type() const override { return Touch(), Type::kI420; }
  int width() const override { return Touch(), inner_->width(); }
  int height() const override { return Touch(), inner_->height(); }
  const uint8_t* DataY() const override { return Touch(), inner_->DataY(); }
  const uint8_t* DataU() const override { return Touch(), inner_->DataU(); }
  const uint8_t* DataV() const override { return Touch(), inner_->DataV(); }
  int StrideY() const override { return Touch(), inner_->StrideY(); }
  int StrideU() const override { return Touch(), inner_->StrideU(); }
  int StrideV() const override { return Touch(), inner_->StrideV(); }

  int touches() const { return touches_; }

 private:
  void Touch() const { ++touches_; }
  rtc::scoped_refptr<webrtc::I420Buffer> inner_;
  // Mutable because the counted accessors are const.
  mutable std::atomic<int> touches_{0};
};

// A buffer whose pixels cannot be had: ToI420() gives null, so a sink can report only its kind and
// size.
class NativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return 64; }
  int height() const override { return 48; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
};

webrtc::VideoFrame MakeFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                             webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
  // The RTP timestamp is not set here; a test that looks up sources sets it on the finished frame.
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_us(1000)
      .build();
}

// Keeps copies of the delivered records.
struct Collected {
  std::mutex mutex;
  std::vector<VideoFrame> frames;
  std::atomic<int> count{0};

  // The returned function captures this, so the Collected must outlive the last delivery.
  FrameCallbackSink::Callback Callback() {
    return [this](const VideoFrame& frame) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(frame);
      // Raised after the push, so a count of n means that n records are already stored.
      ++count;
    };
  }
};

TEST(FrameCallbackSinkTest, FramesBeforeACallbackAreDroppedWithoutConversion) {
  FrameCallbackSink sink;
  auto buffer = rtc::make_ref_counted<CountingI420Buffer>(4, 4);
  // The later comparison also spans MakeFrame, so building a frame must not look at the buffer
  // either.
  const int touches_at_creation = buffer->touches();
  sink.receiver()->OnFrame(MakeFrame(buffer));
  EXPECT_EQ(buffer->touches(), touches_at_creation);

  Collected collected;
  sink.SetCallback(collected.Callback());
  sink.receiver()->OnFrame(MakeFrame(buffer));
  EXPECT_EQ(collected.count, 1);
  EXPECT_GT(buffer->touches(), touches_at_creation);
}

TEST(FrameCallbackSinkTest, StopDropsFramesUntilStartAndKeepsTheCallback) {
  FrameCallbackSink sink;
  Collected collected;
  sink.SetCallback(collected.Callback());
  auto buffer = rtc::make_ref_counted<CountingI420Buffer>(4, 4);
  sink.receiver()->OnFrame(MakeFrame(buffer));
  sink.Stop();
  // Taken after the first delivery, which has already touched the buffer; only the two frames
  // pushed while stopped can change it.
  const int touches = buffer->touches();
  sink.receiver()->OnFrame(MakeFrame(buffer));
  sink.receiver()->OnFrame(MakeFrame(buffer));
  EXPECT_EQ(collected.count, 1);
  EXPECT_EQ(buffer->touches(), touches);
  sink.Start();
  sink.receiver()->OnFrame(MakeFrame(buffer));
  EXPECT_EQ(collected.count, 2);
}

TEST(FrameCallbackSinkTest, RecordDescribesTheI420PlanesInPlaceAndKeepsThemAlive) {
  FrameCallbackSink sink;
  Collected collected;
  sink.SetCallback(collected.Callback());
  {
    // At 6x4 the luma plane is 6 bytes by 4 rows and each chroma plane 3 bytes by 2 rows, which
    // gives the strides 6, 3 and 3 expected below.
    auto buffer = rtc::make_ref_counted<CountingI420Buffer>(6, 4);
    sink.receiver()->OnFrame(MakeFrame(buffer, webrtc::kVideoRotation_90));
  }
  // The frame and our buffer reference are gone; the kept record still holds the pixels.
  ASSERT_EQ(collected.frames.size(), 1u);
  const VideoFrame& frame = collected.frames[0];
  EXPECT_EQ(frame.format, VideoFrame::kFormatI420);
  EXPECT_EQ(frame.width, 6);
  EXPECT_EQ(frame.height, 4);
  EXPECT_EQ(frame.rotation, 90);
  EXPECT_EQ(frame.y_offset, 0);
  EXPECT_EQ(frame.y_stride, 6);
  EXPECT_EQ(frame.u_stride, 3);
  EXPECT_EQ(frame.v_stride, 3);
  EXPECT_GT(frame.timestamp, 0);
  ASSERT_NE(frame.data, nullptr);
  ASSERT_TRUE(frame.holder);
  // The last byte of each plane is read: 6 * 3 + 5 = 23 of 24 luma bytes, and 3 + 2 = 5 of 6
  // chroma bytes. A wrong stride or offset would miss the fill value.
  EXPECT_EQ(frame.data[frame.y_offset + frame.y_stride * 3 + 5], 0x10);
  EXPECT_EQ(frame.data[frame.u_offset + frame.u_stride + 2], 0x20);
  EXPECT_EQ(frame.data[frame.v_offset + frame.v_stride + 2], 0x30);
  EXPECT_EQ(frame.extra_value, 0);
  EXPECT_FALSE(frame.extra_flag);
}

TEST(FrameCallbackSinkTest, OtherBufferKinds) {
  FrameCallbackSink sink;
  Collected collected;
  sink.SetCallback(collected.Callback());

  auto nv12 = webrtc::NV12Buffer::Create(4, 2);
  memset(nv12->MutableDataY(), 50, nv12->StrideY() * 2);
  // A 4x2 picture has one chroma row of two interleaved pairs: 100, 200, 100, 200.
  for (int i = 0; i < 4; i += 2) {
    nv12->MutableDataUV()[i] = 100;
    nv12->MutableDataUV()[i + 1] = 200;
  }
  sink.receiver()->OnFrame(MakeFrame(nv12));
  // Its failed conversion must not drop the frame: a second record is expected, without pixels.
  sink.receiver()->OnFrame(MakeFrame(rtc::make_ref_counted<NativeBuffer>()));

  ASSERT_EQ(collected.frames.size(), 2u);
  const VideoFrame& converted = collected.frames[0];
  EXPECT_EQ(converted.format, VideoFrame::kFormatI420);
  ASSERT_NE(converted.data, nullptr);
  EXPECT_EQ(converted.data[converted.y_offset], 50);
  // Index 1 tells split planes from interleaved ones: a mere copy of the chroma row would have 200
  // here, while the separated U plane is 100, 100.
  EXPECT_EQ(converted.data[converted.u_offset + 1], 100);
  EXPECT_EQ(converted.data[converted.v_offset + 1], 200);

  const VideoFrame& native = collected.frames[1];
  EXPECT_EQ(native.format, VideoFrame::kFormatNative);
  EXPECT_EQ(native.data, nullptr);
  EXPECT_EQ(native.width, 64);
  EXPECT_EQ(native.height, 48);
}

TEST(FrameCallbackSinkTest, DeliveredFrameCarriesTheFlagCurrentAtDelivery) {
  FrameCallbackSink sink;
  Collected collected;
  sink.SetCallback(collected.Callback());
  auto buffer = webrtc::I420Buffer::Create(2, 2);
  // The sequence covers a change in both directions and one repeated value.
  const bool flags[] = {false, true, true, false};
  for (bool flag : flags) {
    sink.SetFrameFlag(flag);
    sink.receiver()->OnFrame(MakeFrame(buffer));
  }
  // A stream sets the flag through the mirror operation of the sink it
  // lists (the receiver) or of the sink it was given.
  MirrorVideoSink* listed = sink.receiver().get();
  // The loop left the flag false, so a true in record 4 can come only from this call. The next
  // SetMirror(false) goes through the sink itself and must clear the same flag.
  listed->SetMirror(true);
  sink.receiver()->OnFrame(MakeFrame(buffer));
  sink.SetMirror(false);
  sink.receiver()->OnFrame(MakeFrame(buffer));
  ASSERT_EQ(collected.frames.size(), 6u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(collected.frames[i].frame_flag, flags[i]) << i;
  EXPECT_TRUE(collected.frames[4].frame_flag);
  EXPECT_FALSE(collected.frames[5].frame_flag);
}

// A broadcaster stands for a stream's video track: it keeps the receiver and
// goes on delivering from its own thread while the sink is destroyed.
TEST(FrameCallbackSinkTest, DestroyedSinkGetsNoFrameFromAStreamThatStillHoldsItsReceiver) {
  rtc::VideoBroadcaster stream;
  Collected collected;
  auto sink = std::make_unique<FrameCallbackSink>();
  sink->SetCallback(collected.Callback());
  // The broadcaster gets only a raw pointer, so this reference keeps the receiver alive from the
  // sink's destruction until RemoveSink.
  std::shared_ptr<FrameCallbackSink::Receiver> held = sink->receiver();
  stream.AddOrUpdateSink(held.get(), rtc::VideoSinkWants());

  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    auto buffer = webrtc::I420Buffer::Create(2, 2);
    while (!stop) {
      stream.OnFrame(MakeFrame(buffer));
      ++pushed;
    }
  });
  while (collected.count < 20) std::this_thread::yield();
  // The producer is known to be delivering by now. The count read next must be final: if a
  // callback could still finish after reset() returned, the comparison at the end would fail.
  sink.reset();
  const int at_destruction = collected.count;
  // Waiting for 100 more pushes shows that the stream went on offering frames, so an unchanged
  // count means they were dropped.
  const int pushed_at_destruction = pushed;
  while (pushed < pushed_at_destruction + 100) std::this_thread::yield();
  stop = true;
  // Joined before the last check and before RemoveSink, so no delivery is under way during either.
  producer.join();
  EXPECT_EQ(collected.count, at_destruction);
  stream.RemoveSink(held.get());
}

// The source SSRC, for a sink that wants it, is the first CSRC that the
// stream receiver recorded for the frame's RTP timestamp (the first CSRC of
// its first packet); a frame the table does not know carries none, whatever
// its own packet list names: that list is not read on the rendering thread.
// A sink that does not want it never has one.
TEST(FrameCallbackSinkTest, SourceSsrcIsTheRecordedFirstCsrcOfTheFrameWhenWanted) {
  constexpr uint32_t kStream = 99;
  constexpr uint32_t kTimestamp = 3000;
  struct Case {
    const char* name;
    bool wanted;
    // Recorded for the frame's timestamp; empty: nothing.
    std::vector<uint32_t> recorded;
    // The decoded frame's own packets (one, with these CSRCs).
    std::vector<uint32_t> packet_csrcs;
    bool has;
    uint32_t ssrc;
  };
  // The zero case expects has_source_ssrc true with source_ssrc 0, so presence is told by the flag
  // and not by a nonzero SSRC.
  const Case cases[] = {
      {"one csrc", true, {1111}, {}, true, 1111},
      {"first of several", true, {2222, 3333}, {}, true, 2222},
      {"the record, not the packet list", true, {4444}, {5555}, true, 4444},
      {"zero is carried as given", true, {0}, {}, true, 0},
      {"nothing recorded, packets not read", true, {}, {7}, false, 0},
      {"not wanted", false, {1111}, {1111}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSourceTable table;
    // An empty list has count 0, for which Record() keeps nothing, so that case runs against an
    // empty table.
    table.Record(kStream, kTimestamp, c.recorded.data(), c.recorded.size());
    FrameCallbackSink sink;
    // A table per case, not the process's one, keeps the cases apart. It is declared before the
    // sink and so outlives it.
    sink.SetSourceTable(&table);
    Collected collected;
    sink.SetCallback(collected.Callback());
    if (c.wanted) sink.SetSourceSsrcWanted(true);
    webrtc::VideoFrame frame = MakeFrame(webrtc::I420Buffer::Create(2, 2));
    frame.set_timestamp(kTimestamp);
    // The packet names the same stream and time as the record, so only the CSRC lists can differ
    // between the two.
    frame.set_packet_infos(webrtc::RtpPacketInfos(
        {webrtc::RtpPacketInfo(kStream, c.packet_csrcs, kTimestamp, webrtc::Timestamp::Zero())}));
    sink.receiver()->OnFrame(frame);
    // Another time of the stream: not known.
    frame.set_timestamp(kTimestamp + 3000);
    // The table holds time 3000 only and this frame has 6000, so no source may be carried over
    // from the frame before.
    sink.receiver()->OnFrame(frame);
    ASSERT_EQ(collected.count, 2);
    EXPECT_EQ(collected.frames[0].has_source_ssrc, c.has);
    EXPECT_EQ(collected.frames[0].source_ssrc, c.ssrc);
    EXPECT_FALSE(collected.frames[1].has_source_ssrc);
  }
}

}  // namespace
}  // namespace zuv::base
