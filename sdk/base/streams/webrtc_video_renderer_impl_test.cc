// The renderer adapter: buffers in the format the view asks for (copied, or
// the frame's own planes), mirroring, the last-frame cache, the stop flag,
// and the first-frame and size events on the application-observer queue.
#include "sdk/base/streams/webrtc_video_renderer_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "libyuv/planar_functions.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream.h"
#include "testing/streams/render/render_stand_ins.h"

namespace zuv::base {
namespace {

using testing::FlatFrame;
using testing::RecordingRenderTarget;
using vela::test::WaitUntil;

// WebrtcVideoRendererImpl reads only video_pipeline_optimize from this config. `guarded` sets a
// flag it does not consult, which lets the StopRender test run with both values.
std::shared_ptr<vela::media::MvxConfig> Config(bool zero_copy, bool guarded) {
  auto config = vela::media::CreateNewMvxConfig();
  config->kSdkConfig.video_pipeline_optimize = zero_copy;
  config->video_render_api_config_.enableAsyncRenderApi = guarded;
  return config;
}

// Y(x, y) = x + 10 * y, U = 100, V = 200.
rtc::scoped_refptr<webrtc::I420Buffer> Pattern(int width, int height) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  // Luma differs between neighbours in both directions, so a flip or a wrong stride changes the
  // bytes. The largest value used here is 35 (6x4), well inside a byte. U and V differ, so swapped
  // chroma planes show as well.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      buffer->MutableDataY()[y * buffer->StrideY() + x] = x + 10 * y;
  memset(buffer->MutableDataU(), 100, buffer->StrideU() * buffer->ChromaHeight());
  memset(buffer->MutableDataV(), 200, buffer->StrideV() * buffer->ChromaHeight());
  return buffer;
}

// The default timestamp is not 0, so a delivered frame moves both clocks. No colour space is set,
// which the cache test relies on.
webrtc::VideoFrame FrameOf(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                           webrtc::VideoRotation rotation = webrtc::kVideoRotation_0,
                           int64_t timestamp_us = 7000) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_us(timestamp_us)
      .build();
}

// Runs the copying path, with zero-copy off, for each layout. The 5x3 picture is odd in both
// directions, so the chroma planes have to round up to 3x2.
TEST(WebrtcVideoRendererImplTest, CopiedBuffersInTheRequestedFormat) {
  struct Case {
    const char* name;
    int32_t type;
    bool mirror;
  };
  const Case cases[] = {
      {"I420", kVideoRenderBufferI420, false},
      {"I420 mirrored", kVideoRenderBufferI420, true},
      {"YV12", kVideoRenderBufferYV12, false},
      {"BGRA", kVideoRenderBufferBGRA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRenderTarget target(c.type);
    WebrtcVideoRendererImpl renderer(&target, c.mirror, false, Config(false, false), false);
    auto source = Pattern(5, 3);
    renderer.OnFrame(FrameOf(source, webrtc::kVideoRotation_90));
    ASSERT_EQ(target.count(), 1);
    std::unique_ptr<VideoRenderBuffer> buffer = target.TakeLast();
    // The bytes were allocated for this record, unlike the zero-copy case, where the flag is true.
    EXPECT_FALSE(buffer->data_not_owned);
    EXPECT_EQ(buffer->format, c.type);
    EXPECT_EQ(buffer->width, 5);
    EXPECT_EQ(buffer->height, 3);
    EXPECT_EQ(buffer->rotation, 90);  // carried, not applied
    EXPECT_EQ(buffer->timestamp, 7000);

    // Byte-equal to the engine's own conversion of the (mirrored) source.
    rtc::scoped_refptr<webrtc::I420Buffer> expected_source = source;
    // Mirroring comes before the conversion, as in DeliverFrame, so both sides make the same
    // libyuv call on the same input.
    if (c.mirror) {
      expected_source = webrtc::I420Buffer::Create(5, 3);
      libyuv::I420Mirror(source->DataY(), source->StrideY(), source->DataU(), source->StrideU(), source->DataV(),
                         source->StrideV(), expected_source->MutableDataY(), expected_source->StrideY(),
                         expected_source->MutableDataU(), expected_source->StrideU(), expected_source->MutableDataV(),
                         expected_source->StrideV(), 5, 3);
    }
    const webrtc::VideoType type = ConvertToWebrtcVideoType(c.type);
    const size_t size = webrtc::CalcBufferSize(type, 5, 3);
    std::vector<uint8_t> expected(size);
    webrtc::ConvertFromI420(FrameOf(expected_source), type, 0, expected.data());
    EXPECT_EQ(std::vector<uint8_t>(buffer->data, buffer->data + size), expected);
    if (c.type == kVideoRenderBufferI420) {
      // 15 luma bytes plus two chroma planes of 3 * 2 = 6 bytes each make 27, which puts U at 15
      // and V at 21.
      EXPECT_EQ(size, 27u);
      EXPECT_EQ(buffer->y_stride, 5);
      EXPECT_EQ(buffer->u_stride, 3);
      EXPECT_EQ(buffer->v_stride, 3);
      EXPECT_EQ(buffer->u_offset, 15);
      EXPECT_EQ(buffer->v_offset, 21);
      // Row 0 holds luma 0, 1, 2, 3, 4; mirrored it begins with 4.
      EXPECT_EQ(buffer->data[0], c.mirror ? 4 : 0);
    }
  }
}

TEST(WebrtcVideoRendererImplTest, ZeroCopyHandsTheFramesOwnPlanesAndLeavesTheMirrorToTheView) {
  RecordingRenderTarget target;
  WebrtcVideoRendererImpl renderer(&target, true, false, Config(true, false), false);
  EXPECT_TRUE(target.IsMirror());  // told at construction
  auto source = Pattern(6, 4);
  renderer.OnFrame(FrameOf(source));
  ASSERT_EQ(target.count(), 1);
  std::unique_ptr<VideoRenderBuffer> buffer = target.TakeLast();
  // Pointer equality proves that no pixels were copied, and that they were not mirrored although
  // the adapter was built with mirror on.
  EXPECT_EQ(buffer->data, source->DataY());
  // Offsets count from the Y plane, which is where the record's data pointer starts.
  EXPECT_EQ(buffer->u_offset, source->DataU() - source->DataY());
  EXPECT_EQ(buffer->y_stride, source->StrideY());
  // The planes belong to the frame's buffer, so the record must not free them.
  EXPECT_TRUE(buffer->data_not_owned);
}

TEST(WebrtcVideoRendererImplTest, AViewThatTakesNoFormatGetsNothing) {
  RecordingRenderTarget none(kVideoRenderBufferNone);
  WebrtcVideoRendererImpl renderer(&none, false, false, Config(false, false), false);
  renderer.OnFrame(FrameOf(Pattern(4, 4)));
  EXPECT_EQ(none.count(), 0);
  // The frame clock is still 0 because DeliverFrame returned before OnRendered: a refused frame
  // does not count as received.
  EXPECT_EQ(renderer.LastFrameTimeMs(false), 0);
}

TEST(WebrtcVideoRendererImplTest, CacheModeKeepsTheLastFrameAndRendersNothing) {
  RecordingRenderTarget target;
  // The last argument turns on cache mode. The target is passed but must stay untouched, as the
  // count of 0 below checks.
  WebrtcVideoRendererImpl cache(&target, false, false, Config(false, false), true);
  EXPECT_EQ(cache.GetCachedFrame(), nullptr);
  auto first = Pattern(4, 4);
  auto second = Pattern(8, 2);
  cache.OnFrame(FrameOf(first));
  cache.OnFrame(FrameOf(second, webrtc::kVideoRotation_180, 9000));
  EXPECT_EQ(target.count(), 0);
  std::shared_ptr<webrtc::VideoFrame> kept = cache.GetCachedFrame();
  ASSERT_NE(kept, nullptr);
  // The same buffer object, not a copy, and the second frame has replaced the first.
  EXPECT_EQ(kept->video_frame_buffer(), second);
  EXPECT_EQ(kept->rotation(), webrtc::kVideoRotation_180);
  // The frame's own time of 9000 us is not kept; GetCachedFrame builds every frame with both times
  // at 0.
  EXPECT_EQ(kept->timestamp(), 0u);
  EXPECT_EQ(kept->render_time_ms(), 0);
  // Neither source frame had a colour space. The value is the cache's default-constructed one,
  // which GetCachedFrame always attaches.
  EXPECT_TRUE(kept->color_space().has_value());
  cache.ClearCachedFrame();
  EXPECT_EQ(cache.GetCachedFrame(), nullptr);
}

// Both render modes: a renderer stopped on an engine thread must get no
// frame afterwards, its application may free it at once.
TEST(WebrtcVideoRendererImplTest, StopRenderSilencesDeliveryInBothModes) {
  for (bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "async render api" : "sync render api");
    RecordingRenderTarget target;
    WebrtcVideoRendererImpl renderer(&target, false, false, Config(false, guarded), false);
    // Delivered before the stop, so its luma of 10 is recorded; the frame with luma 20 is turned
    // away by the stopped flag.
    renderer.OnFrame(FlatFrame(4, 4, 10));
    renderer.StopRender();
    EXPECT_TRUE(renderer.stopped());
    renderer.OnFrame(FlatFrame(4, 4, 20));
    EXPECT_EQ(target.lumas(), std::vector<int>{10});
  }
}

// Records events as text, so a test can compare their order and values in one step. The callbacks
// run on the application-observer queue while the test thread polls lines(), hence the mutex and
// the returned copy.
class RenderEvents : public StreamObserver {
 public:
  void OnFirstVideoFrameRendered(int64_t view, int32_t width, int32_t height) override {
    Add("first " + std::to_string(view) + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  void OnRenderedVideoSizeChanged(int32_t width, int32_t height, int32_t old_width, int32_t old_height) override {
    Add("size " + std::to_string(old_width) + "x" + std::to_string(old_height) + "->" + std::to_string(width) + "x" +
        std::to_string(height));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(WebrtcVideoRendererImplTest, FirstFrameAndSizeEventsReachObserversOnTheApplicationQueue) {
  // The adapter posts its events through SdkThread, so the thread has to be started before the
  // first frame.
  SdkThread::Init();
  RecordingRenderTarget target;
  auto renderer = std::make_shared<WebrtcVideoRendererImpl>(&target, false, false, Config(false, false), false);
  // An arbitrary number that must come back unchanged in the first-frame events.
  renderer->SetViewIdentity(77);
  auto early = std::make_shared<RenderEvents>();
  auto late = std::make_shared<RenderEvents>();
  // Added before any frame, so there is nothing to replay; its events come from OnRendered.
  renderer->AddObserver(early);
  // Three frames give three events: the first raises a size change and a first frame, the second
  // has the same size and raises nothing, the third raises only a size change.
  renderer->OnFrame(FlatFrame(640, 360, 1));
  renderer->OnFrame(FlatFrame(640, 360, 2));
  renderer->OnFrame(FlatFrame(320, 180, 3));
  ASSERT_TRUE(WaitUntil([&] { return early->lines().size() == 3; }));
  EXPECT_EQ(early->lines(),
            (std::vector<std::string>{"size 0x0->640x360", "first 77 640x360", "size 640x360->320x180"}));
  // A later observer hears of the first frame once, with the current size.
  renderer->AddObserver(late);
  // A repeated add finds the live entry and returns before the replay, so `late` must still hear
  // one event.
  renderer->AddObserver(late);
  ASSERT_TRUE(WaitUntil([&] { return late->lines().size() == 1; }));
  // The replay uses the latest size, 320x180, rather than the 640x360 of the actual first frame.
  EXPECT_EQ(late->lines(), std::vector<std::string>{"first 77 320x180"});
  SdkThread::Uninit();
  // Counted again after the shutdown, to catch a second replay that ran after the wait had already
  // succeeded.
  EXPECT_EQ(late->lines().size(), 1u);
}

// The block check over a hand-set clock (no other thread of the process
// reads it meanwhile: the SDK thread is not running).
class ManualClock : public rtc::ClockInterface {
 public:
  // rtc::TimeMillis() divides nanoseconds by 1000000, so it returns exactly the value given to
  // SetMs. The value is atomic because a later test keeps this clock installed while SdkThread is
  // running.
  int64_t TimeNanos() const override { return ms_.load() * 1000000; }
  void SetMs(int64_t ms) { ms_ = ms; }

 private:
  std::atomic<int64_t> ms_{0};
};

TEST(WebrtcVideoRendererImplTest, BlockCheckDeclaresABlockAfter3sAndUnblocksOnlyAfter1s) {
  ManualClock clock;
  // Starts well above 0: the adapter reads a clock value of 0 as no frame yet, and block changes
  // need more than 999 ms since a last block time that starts at 0.
  clock.SetMs(100000);
  // The clock is process-wide, so the previous one is kept and put back at the end of the test.
  rtc::ClockInterface* previous = rtc::SetClockForTesting(&clock);
  vela::media::testing::LogCapture log;
  RecordingRenderTarget target;
  auto renderer = std::make_shared<WebrtcVideoRendererImpl>(&target, false, false, Config(false, false), false);
  // Run() is called by hand at chosen times instead of being scheduled, so every result depends
  // only on the manual clock.
  RenderBlockCheckTask check(renderer);
  renderer->OnFrame(FlatFrame(4, 4, 1, 5000));  // timestamped: the render clock starts
  clock.SetMs(102000);
  // 2000 ms without a frame is a gap (over 1000) but not yet a block (over 3000).
  EXPECT_FALSE(check.Run());
  EXPECT_EQ(log.Count("WebrtcVideoRendererImpl::OnRenderBlockChanged 1"), 0u);
  clock.SetMs(103500);
  // 3500 ms since the timestamped frame: the block starts, and 103500 becomes its start time.
  EXPECT_FALSE(check.Run());
  EXPECT_EQ(log.Count("WebrtcVideoRendererImpl::OnRenderBlockChanged 1"), 1u);
  // The state is already blocked, so the call returns before it logs.
  EXPECT_FALSE(check.Run());  // still blocked: reported once
  EXPECT_EQ(log.Count("WebrtcVideoRendererImpl::OnRenderBlockChanged 1"), 1u);
  clock.SetMs(104000);
  // The frame is delivered and moves both clocks, but 500 ms is within the 999 ms hold, so the
  // block stays.
  renderer->OnFrame(FlatFrame(4, 4, 2, 6000));  // 0.5 s after the block
  EXPECT_EQ(log.Count("WebrtcVideoRendererImpl::OnRenderBlockChanged 0"), 0u);
  clock.SetMs(104700);
  // 104700 - 103500 = 1200 ms, past the hold, so this frame ends the block.
  renderer->OnFrame(FlatFrame(4, 4, 3, 7000));  // 1.2 s after
  EXPECT_EQ(log.Count("WebrtcVideoRendererImpl::OnRenderBlockChanged 0"), 1u);

  // Frames without a timestamp never arm the block.
  auto untimed = std::make_shared<WebrtcVideoRendererImpl>(&target, false, false, Config(false, false), false);
  RenderBlockCheckTask untimed_check(untimed);
  // Timestamp 0 moves the frame clock only. At 120000 the gap is 15300 ms, yet the render clock is
  // still 0, and the check requires it to be above 0.
  untimed->OnFrame(FlatFrame(4, 4, 1, 0));
  clock.SetMs(120000);
  log.Clear();
  // False because the renderer is still alive, so a scheduled check would run again.
  EXPECT_FALSE(untimed_check.Run());
  EXPECT_EQ(log.Count("OnRenderBlockChanged 1"), 0u);

  // The check ends at its first run after the renderer is gone.
  renderer.reset();
  EXPECT_TRUE(check.Run());
  rtc::SetClockForTesting(previous);
}


// Records only block changes, with the view identity in front. First-frame and size events also
// reach this observer, but they are not overridden and leave no line.
class BlockEvents : public StreamObserver {
 public:
  void OnRenderBlockChanged(int64_t view, bool blocked) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::to_string(view) + (blocked ? " blocked" : " unblocked"));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Observers hear of a block and of its end with the view identity; with
// block events suppressed the state still changes (logged) but nobody hears.
TEST(WebrtcVideoRendererImplTest, BlockChangesReachObserversUnlessSuppressed) {
  ManualClock clock;
  clock.SetMs(200000);
  rtc::ClockInterface* previous = rtc::SetClockForTesting(&clock);
  SdkThread::Init();
  for (bool suppressed : {false, true}) {
    SCOPED_TRACE(suppressed ? "suppressed" : "reported");
    // Each pass restarts the timeline with a new adapter, whose clocks and block state begin at
    // their initial values.
    clock.SetMs(200000);
    vela::media::testing::LogCapture log;
    RecordingRenderTarget target;
    auto renderer =
        std::make_shared<WebrtcVideoRendererImpl>(&target, false, suppressed, Config(false, false), false);
    renderer->SetViewIdentity(55);
    auto observer = std::make_shared<BlockEvents>();
    renderer->AddObserver(observer);
    RenderBlockCheckTask check(renderer);
    renderer->OnFrame(FlatFrame(4, 4, 1, 5000));
    // 3001 ms after the frame, just past the 3000 ms limit.
    clock.SetMs(203001);
    EXPECT_FALSE(check.Run());
    clock.SetMs(204500);
    // 204500 - 203001 = 1499 ms after the block began, so the 999 ms hold is over and this frame
    // ends it.
    renderer->OnFrame(FlatFrame(4, 4, 2, 6000));
    // One log line for each change in both passes: the adapter logs before it looks at the
    // suppress flag.
    EXPECT_EQ(log.Count("WebrtcVideoRendererImpl::OnRenderBlockChanged 1"), 1u);
    EXPECT_EQ(log.Count("WebrtcVideoRendererImpl::OnRenderBlockChanged 0"), 1u);
    // Everything posted so far has run once this marker runs.
    std::atomic<bool> drained{false};
    // An empty list proves suppression only once the queue has caught up; without the marker the
    // suppressed pass could succeed merely by looking too early.
    SdkThread::Post2App("drain", [&] { drained = true; });
    ASSERT_TRUE(WaitUntil([&] { return drained.load(); }));
    EXPECT_EQ(observer->lines(),
              suppressed ? std::vector<std::string>{} : (std::vector<std::string>{"55 blocked", "55 unblocked"}));
  }
  SdkThread::Uninit();
  rtc::SetClockForTesting(previous);
}

// A buffer only a platform view could show.
class NativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  // DeliverFrame refuses this type before it asks for I420, so the null ToI420 below is not
  // reached.
  Type type() const override { return Type::kNative; }
  int width() const override { return 16; }
  int height() const override { return 8; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
};

TEST(WebrtcVideoRendererImplTest, NativeFramesAreDroppedWithAWarning) {
  vela::media::testing::LogCapture log;
  // The type check comes before the two paths split, so both modes must drop the frame in the same
  // way.
  for (bool zero_copy : {false, true}) {
    RecordingRenderTarget target;
    WebrtcVideoRendererImpl renderer(&target, false, false, Config(zero_copy, false), false);
    renderer.OnFrame(FrameOf(rtc::make_ref_counted<NativeBuffer>()));
    EXPECT_EQ(target.count(), 0);
    EXPECT_EQ(renderer.LastFrameTimeMs(false), 0) << "not rendered";
  }
  // The capture spans both passes: one warning from each mode.
  EXPECT_EQ(log.Count("native type is not supported"), 2u);
}

// Zero-copy leaves the mirror to the view: a view whose mirror changed
// behind the renderer's back is told again on the next frame.
TEST(WebrtcVideoRendererImplTest, ZeroCopyRestoresTheViewsMirror) {
  RecordingRenderTarget target;
  WebrtcVideoRendererImpl renderer(&target, true, false, Config(true, false), false);
  // The baseline includes the call made by the constructor, so the later checks count only what
  // happens after it.
  const int told = target.mirror_calls();
  renderer.OnFrame(FrameOf(Pattern(4, 4)));
  // IsMirror() already agrees with the adapter, so the frame causes no further call.
  EXPECT_EQ(target.mirror_calls(), told) << "already mirrored";
  target.SetMirror(false);
  renderer.OnFrame(FrameOf(Pattern(4, 4)));
  EXPECT_TRUE(target.IsMirror());
  // One call is the test's own SetMirror(false), the other is the adapter setting it back to true
  // before it hands over the second frame.
  EXPECT_EQ(target.mirror_calls(), told + 2);
  EXPECT_EQ(target.count(), 2);
}

// The observer list: one entry per live object, removal keeps the order of
// the rest, and the base operations are traced by name.
TEST(WebrtcVideoRendererImplTest, ObserverListHoldsEachLiveObserverOnceAndRemovalIsTraced) {
  SdkThread::Init();
  vela::media::testing::LogCapture log;
  RecordingRenderTarget target;
  auto renderer = std::make_shared<WebrtcVideoRendererImpl>(&target, false, false, Config(false, false), false);
  auto a = std::make_shared<RenderEvents>();
  auto b = std::make_shared<RenderEvents>();
  auto c = std::make_shared<RenderEvents>();
  // The second `a` is refused, which leaves the list as a, b, c.
  for (const auto& o : {a, b, a, c})
    renderer->AddObserver(o);
  // RemoveObserver is not overridden by the adapter, so this runs the base version with its trace
  // logger.
  renderer->RemoveObserver(b);
  int traced = 0;
  // Counts only lines that carry both the enter mark and the method name, so other lines naming
  // the method are left out.
  for (const std::string& line : log.Lines())
    traced += line.find("[trace enter]") != std::string::npos &&
              line.find("VideoRendererStream::RemoveObserver") != std::string::npos;
  EXPECT_EQ(traced, 1);
  // A first frame raises two events, size change and first frame, so each remaining observer
  // should hold two lines.
  renderer->OnFrame(FlatFrame(8, 8, 1));
  ASSERT_TRUE(WaitUntil([&] { return a->lines().size() == 2 && c->lines().size() == 2; }));
  SdkThread::Uninit();
  // A second entry for `a` would have doubled its events to four.
  EXPECT_EQ(a->lines().size(), 2u) << "once, although added twice";
  // Removed before the frame arrived, so `b` was not in the copy of the list the events were
  // posted from.
  EXPECT_TRUE(b->lines().empty());
}

}  // namespace
}  // namespace zuv::base
