/*
 * Checks the adapters from both ends: which sink call each event turns into, and which statistics
 * a known series of frames yields. The routing tests fire events at an observer and compare the
 * strings a recording sink has collected, in order. The statistics tests need no sink; they drive
 * OnFrameRendered with synthetic planar frames and a clock advanced by hand, so rates and jitter
 * can be worked out exactly.
 */
#include "src/session/engine_observer_adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace vela::rtc {
namespace {

// Turns each call into one string, "Name(arg/arg/...)", so a whole run can be compared as a list.
// The elapsed times are left out of the strings.
class RecordingStreamSink : public EngineStreamEventSink {
 public:
  void OnStreamEnd(const std::string& u, const std::string& s) override { Add("End", u + "/" + s); }
  void OnStreamMuteOrUnMute(const std::string& u, const std::string& s, int32_t kind,
                            const std::string& status) override {
    Add("Mute", u + "/" + s + "/" + std::to_string(kind) + "/" + status);
  }
  void OnFirstRemoteVideoFrameDrawn(const std::string& u, const std::string& s, int32_t src, int32_t w,
                                    int32_t h) override {
    Add("FirstRemoteDrawn", u + "/" + s + "/" + N(src) + "/" + N(w) + "x" + N(h));
  }
  void OnFirstLocalVideoFrameDrawn(int32_t track, int32_t src, int32_t w, int32_t h, int64_t) override {
    Add("FirstLocalDrawn", N(track) + "/" + N(src) + "/" + N(w) + "x" + N(h));
  }
  void OnRemoteVideoRenderBlockChanged(const std::string& u, int32_t track, const std::string& s, int32_t src,
                                       int32_t value, bool blocked) override {
    Add("RemoteBlock", u + "/" + N(track) + "/" + s + "/" + N(src) + "/" + N(value) + "/" + N(blocked));
  }
  void OnLocalVideoRenderBlockChanged(int32_t track, int32_t src, int32_t value, bool blocked) override {
    Add("LocalBlock", N(track) + "/" + N(src) + "/" + N(value) + "/" + N(blocked));
  }
  void OnFirstVideoPacketSend(int32_t track, int32_t src, int64_t) override {
    Add("VideoPacketSend", N(track) + "/" + N(src));
  }
  void OnFirstAudioPacketSend(int32_t audio_src, int64_t) override { Add("AudioPacketSend", N(audio_src)); }
  void OnFirstVideoPacketReceived(const std::string& u, const std::string& s, int32_t src, int64_t) override {
    Add("VideoPacketRecv", u + "/" + s + "/" + N(src));
  }
  void OnFirstAudioPacketReceived(const std::string& u, const std::string& s, int32_t src, int64_t) override {
    Add("AudioPacketRecv", u + "/" + s + "/" + N(src));
  }
  void OnFirstVideoFrameReceived(const std::string& u, const std::string& s, int32_t src, int64_t) override {
    Add("FrameRecv", u + "/" + s + "/" + N(src));
  }
  void OnRemoteRenderStatsReport(const std::string& u, const std::string& s, int32_t src, int64_t d, int32_t f,
                                 int32_t w, int32_t h) override {
    Add("RemoteStats", u + "/" + s + "/" + N(src) + "/" + N(d) + "/" + N(f) + "/" + N(w) + "x" + N(h));
  }
  void OnLocalRenderStatsReport(int32_t src, int64_t d, int32_t f, int32_t w, int32_t h) override {
    Add("LocalStats", N(src) + "/" + N(d) + "/" + N(f) + "/" + N(w) + "x" + N(h));
  }
  void OnRenderLocalVideoSizeChanged(int32_t track, int32_t src, int32_t a, int32_t b, int32_t c,
                                     int32_t d) override {
    Add("LocalSize", N(track) + "/" + N(src) + "/" + N(a) + "," + N(b) + "," + N(c) + "," + N(d));
  }
  void OnRenderRemoteVideoSizeChanged(const std::string& u, int32_t src, int32_t a, int32_t b, int32_t c,
                                      int32_t d) override {
    Add("RemoteSize", u + "/" + N(src) + "/" + N(a) + "," + N(b) + "," + N(c) + "," + N(d));
  }
  void OnLocalStreamSourceMirrorChanged(int32_t track, int32_t src, bool m) override {
    Add("LocalMirror", N(track) + "/" + N(src) + "/" + N(m));
  }
  void OnRemoteStreamSourceMirrorChanged(const std::string& u, int32_t src, bool m) override {
    Add("RemoteMirror", u + "/" + N(src) + "/" + N(m));
  }

  std::vector<std::string> calls;

 private:
  // Widening to long long gives one path for integers and bools alike; a bool prints as 0 or 1.
  template <class T>
  static std::string N(T v) {
    return std::to_string(static_cast<long long>(v));
  }
  void Add(const std::string& name, const std::string& args) { calls.push_back(name + "(" + args + ")"); }
};

class RecordingParticipantSink : public EngineParticipantEventSink {
 public:
  void OnParticipantLeft(const std::string& u) override { calls.push_back("Left(" + u + ")"); }
  void OnParticipantPropertiesUpdated(const std::string& u, const std::map<std::string, std::string>& p) override {
    calls.push_back("Props(" + u + "," + std::to_string(p.size()) + ")");
  }
  void OnParticipantPropertiesRemoved(const std::string& u) override { calls.push_back("Removed(" + u + ")"); }
  std::vector<std::string> calls;
};

// Sends 14 events in a fixed order that the expected lists repeat. The mute event's stream id is a
// parameter because the observer compares it with its own.
void FireAll(EngineStreamObserver& o, const std::string& mute_stream_id) {
  o.OnStreamEnded();
  o.OnStreamMuteOrUnmute(mute_stream_id, 2, "muted");
  o.OnFirstVideoFrameRendered(12, 640, 360);
  o.OnRenderStatsReport(5000, 150, 640, 360);
  o.OnRenderBlockChanged(3, true);
  o.OnStreamSourceMirrorChanged(true);
  o.OnRenderedVideoSizeChanged(1, 2, 3, 4);
  o.OnFirstPacketSent(2);
  o.OnFirstPacketSent(1);
  // Neither audio nor video, like the 0 passed to OnFirstPacketReceived below: both must leave no
  // trace, so 12 strings come out of the 14 events.
  o.OnFirstPacketSent(7);
  o.OnFirstPacketReceived(2);
  o.OnFirstPacketReceived(1);
  o.OnFirstPacketReceived(0);
  o.OnFirstRtpVideoFrameReceived();
}

TEST(EngineStreamObserverTest, RemoteAndLocalRouting) {
  auto sink = std::make_shared<RecordingStreamSink>();
  // Identity fields in order: user, track, stream, local flag, video source type, audio source
  // type. Track 7 differs from source type 1, so mixing the two up would show.
  EngineStreamObserver remote({"alice", 7, "s1", false, 1, 1}, sink);
  FireAll(remote, "s1");
  const std::vector<std::string> want_remote = {
      "End(alice/s1)",
      "Mute(alice/s1/2/muted)",
      "FirstRemoteDrawn(alice/s1/1/640x360)",
      "RemoteStats(alice/s1/1/5000/150/640x360)",
      "RemoteBlock(alice/7/s1/1/3/1)",
      "RemoteMirror(alice/1/1)",
      "RemoteSize(alice/1/1,2,3,4)",
      "VideoPacketSend(7/1)",
      "AudioPacketSend(1)",
      "VideoPacketRecv(alice/s1/1)",
      "AudioPacketRecv(alice/s1/1)",
      "FrameRecv(alice/s1/1)",
  };
  // Compares the whole list, so a missing, extra or reordered call fails as well as a wrong
  // argument.
  EXPECT_EQ(sink->calls, want_remote);

  sink->calls.clear();
  // Video source type 2 and audio source type 3 differ here, which shows that the audio events
  // carry the audio one.
  EngineStreamObserver local({"me", 2, "local-s", true, 2, 3}, sink);
  FireAll(local, "local-s");
  const std::vector<std::string> want_local = {
      "End(me/local-s)",
      "Mute(me/local-s/2/muted)",
      "FirstLocalDrawn(2/2/640x360)",
      "LocalStats(2/5000/150/640x360)",
      "LocalBlock(2/2/3/1)",
      "LocalMirror(2/2/1)",
      "LocalSize(2/2/1,2,3,4)",
      "VideoPacketSend(2/2)",
      "AudioPacketSend(3)",
      "VideoPacketRecv(me/local-s/2)",
      "AudioPacketRecv(me/local-s/3)",
      "FrameRecv(me/local-s/2)",
  };
  EXPECT_EQ(sink->calls, want_local);
}

TEST(EngineStreamObserverTest, DroppedEvents) {
  auto sink = std::make_shared<RecordingStreamSink>();
  // Mute events of another or an empty stream id.
  EngineStreamObserver o({"alice", 1, "s1", false, 1, 1}, sink);
  o.OnStreamMuteOrUnmute("s2", 1, "muted");
  o.OnStreamMuteOrUnmute("", 1, "muted");
  EXPECT_TRUE(sink->calls.empty());
  // No stream id: nothing is forwarded.
  EngineStreamObserver empty({"alice", 1, "", false, 1, 1}, sink);
  // The empty mute id equals the observer's own empty stream id and passes that comparison; it is
  // the check in Engine() that drops the event.
  FireAll(empty, "");
  EXPECT_TRUE(sink->calls.empty());
  // The engine is gone.
  std::weak_ptr<EngineStreamEventSink> weak;
  {
    auto gone = std::make_shared<RecordingStreamSink>();
    // Once the block ends, no strong reference is left and locking the weak pointer yields null.
    weak = gone;
  }
  EngineStreamObserver orphan({"alice", 1, "s1", false, 1, 1}, weak);
  // There is no sink left to look at; the test passes if the calls return without touching the
  // destroyed object.
  FireAll(orphan, "s1");
}

TEST(EngineParticipantObserverTest, ForwardsWithUserIdAndDropsWithoutEngine) {
  auto sink = std::make_shared<RecordingParticipantSink>();
  EngineParticipantObserver o("bob", sink);
  // The recorded string holds only the number of properties, hence the 2 in the expected
  // "Props(bob,2)".
  o.OnPropertiesUpdated({{"SdkType", "linux"}, {"arcrtc_state_sync", "101033"}});
  o.OnPropertiesRemoved({"SdkType"});
  o.OnLeft();
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"Props(bob,2)", "Removed(bob)", "Left(bob)"}));

  EngineParticipantObserver nameless("", sink);
  nameless.OnLeft();
  // Still the three calls made for bob: an observer without a user id adds nothing, though its
  // sink is alive.
  EXPECT_EQ(sink->calls.size(), 3u);

  // Drops the last strong reference, as both observers hold weak ones.
  sink.reset();
  o.OnLeft();  // the engine is gone: dropped
}

// A planar frame filled with one colour.
struct Frame {
  // Chroma dimensions are rounded up, so an odd width or height still has a sample for its last
  // pixel. v takes its size from u, which works because u is declared, and therefore initialised,
  // before it.
  Frame(int w, int h, uint8_t luma, uint8_t chroma)
      : width(w), height(h), y(size_t(w) * h, luma), u(size_t((w + 1) / 2) * ((h + 1) / 2), chroma),
        v(u.size(), chroma) {}
  int width, height;
  std::vector<uint8_t> y, u, v;
  // Rows are tightly packed, so the strides equal the plane widths.
  int sy() const { return width; }
  int sc() const { return (width + 1) / 2; }
};

TEST(RenderStatsTest, BlackFrameDetection) {
  std::atomic<uint32_t> counter{0};
  // A repeatable sequence (0, 7919, 15838, ...) that still moves the probes around within their
  // cells from call to call.
  auto random = [&] { return counter.fetch_add(7919); };
  struct Case {
    const char* name;
    Frame frame;
    int32_t want;
  } cases[] = {
      {"limited range black", Frame(64, 48, 16, 128), 1},
      {"full range black", Frame(64, 48, 0, 128), 1},
      {"bright", Frame(64, 48, 200, 128), 0},
      {"tinted chroma", Frame(64, 48, 16, 100), 0},
      {"too small", Frame(2, 2, 16, 128), -1},
  };
  for (Case& c : cases) {
    // Repeated because the probes land elsewhere each time; on a frame of one colour the answer
    // must not depend on where.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(DetectBlackFrame(c.frame.y.data(), c.frame.u.data(), c.frame.v.data(), c.frame.sy(), c.frame.sc(),
                                 c.frame.sc(), c.frame.width, c.frame.height, random),
                c.want)
          << c.name;
    }
  }
  // Black except the bottom-right cell: its sample always falls in it.
  Frame f(60, 60, 16, 128);
  // At 60 x 60 each cell is 20 x 20, so the last one covers 40 to 59 in both directions. The other
  // eight are black, so the result 0 can only come from the ninth probe.
  for (int yy = 40; yy < 60; ++yy)
    for (int xx = 40; xx < 60; ++xx)
      f.y[size_t(yy) * 60 + xx] = 235;
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(DetectBlackFrame(f.y.data(), f.u.data(), f.v.data(), 60, 30, 30, 60, 60, random), 0);
  // Missing plane or zero stride.
  EXPECT_EQ(DetectBlackFrame(f.y.data(), nullptr, f.v.data(), 60, 30, 30, 60, 60, random), -1);
  EXPECT_EQ(DetectBlackFrame(f.y.data(), f.u.data(), f.v.data(), 60, 0, 30, 60, 60, random), -1);
}

class RenderStatsFixture : public ::testing::Test {
 protected:
  // Statistics do not go through the sink, so an empty pointer is enough.
  RenderStatsFixture() : observer_({"alice", 1, "s1", false, 1, 1}, std::weak_ptr<EngineStreamEventSink>()) {
    // Reads now_ at each call, so a test moves time simply by changing the member.
    observer_.SetClockForTesting([this] { return now_; });
  }
  void Render(const Frame& f, uintptr_t id, int32_t attribute = 0) {
    observer_.OnFrameRendered(f.y.data(), f.u.data(), f.v.data(), f.sy(), f.sc(), f.sc(), f.width, f.height, true,
                              attribute, id);
  }
  // Far above the 5000 ms window, so the window's start stays positive.
  int64_t now_ = 1000000;
  EngineStreamObserver observer_;
};

TEST_F(RenderStatsFixture, DisabledUntilSwitchedOn) {
  RenderStats stats;
  // A marker value: it must survive the refused call, which shows that the output is not written.
  stats.width = 77;
  EXPECT_FALSE(observer_.GetRenderStats(&stats));
  EXPECT_EQ(stats.width, 77);
  Render(Frame(64, 48, 200, 128), 1);  // not recorded while off
  observer_.SetRenderStatsEnabled(true);
  ASSERT_TRUE(observer_.GetRenderStats(&stats));
  // The frame drawn while statistics were off left no sample, so the rate is 0 / 1, and jitter and
  // black read -1 for not measured.
  EXPECT_EQ(stats.frames_x1000, 0);
  EXPECT_EQ(stats.window_ms, 1);
  EXPECT_EQ(stats.jitter, -1);
  EXPECT_EQ(stats.jitter_scale, 1);
  EXPECT_EQ(stats.black, -1);

  // Source type 5 never collects.
  EngineStreamObserver mixed({"mcu", 1, "m", false, 5, 1}, std::weak_ptr<EngineStreamEventSink>());
  // The request is ignored for this type, so both the flag and the read below still report
  // statistics as off.
  mixed.SetRenderStatsEnabled(true);
  EXPECT_FALSE(mixed.render_stats_enabled());
  EXPECT_FALSE(mixed.GetRenderStats(&stats));
}

TEST_F(RenderStatsFixture, ThirtyFramesPerSecond) {
  observer_.SetRenderStatsEnabled(true);
  Frame bright(1280, 720, 120, 128);
  // Older frames fall out of the 5 s window.
  for (uintptr_t id = 1; id <= 40; ++id, now_ += 33)
    Render(bright, id);
  // The newest of the 40 early frames is now 6033 ms old, so the next recorded frame pushes them
  // all out.
  now_ += 6000;
  for (uintptr_t id = 100; id < 250; ++id) {
    Render(bright, id, 9);
    Render(bright, id, 9);  // the same frame drawn again counts once
    // The clock stops at the last frame. 149 steps of 33 ms span 4917 ms, so all 150 frames are
    // still inside the window at the read.
    if (id != 249)
      now_ += 33;
  }
  RenderStats stats;
  ASSERT_TRUE(observer_.GetRenderStats(&stats));
  // 150 frames times 1000; with the repeats counted it would be 300000.
  EXPECT_EQ(stats.frames_x1000, 150000);
  EXPECT_EQ(stats.window_ms, 5000);
  EXPECT_EQ(stats.width, 1280);
  EXPECT_EQ(stats.height, 720);
  EXPECT_EQ(stats.attribute, 9);
  EXPECT_EQ(stats.jitter_scale, 100);
  // Equal intervals: the mean is 4917 / 149 = 33 exactly, so each deviation is 0.
  EXPECT_EQ(stats.jitter, 0);
  EXPECT_EQ(stats.black, 0);
}

TEST_F(RenderStatsFixture, JitterOfUnevenFrames) {
  observer_.SetRenderStatsEnabled(true);
  Frame black(64, 48, 16, 128);
  // Intervals 20, 40, 20, 40: mean 30, deviations of 10, variance
  // 400 / 3, standard deviation 11.547 ms.
  const int intervals[] = {20, 40, 20, 40};
  // The first frame opens the series and has no interval before it; the four that follow make five
  // samples.
  Render(black, 1);
  uintptr_t id = 2;
  for (int d : intervals) {
    now_ += d;
    Render(black, id++);
  }
  RenderStats stats;
  ASSERT_TRUE(observer_.GetRenderStats(&stats));
  EXPECT_EQ(stats.frames_x1000, 5000);
  EXPECT_EQ(stats.jitter_scale, 100);
  // Five samples give the divisor 5 - 2 = 3, so the variance is 133.33. Its root of 11.547 times
  // 100 is cut to 1154.
  EXPECT_EQ(stats.jitter, 1154);
  EXPECT_EQ(stats.black, 1);
}

TEST_F(RenderStatsFixture, TwoSamplesHaveNoJitterAndClockStepsStaySigned) {
  observer_.SetRenderStatsEnabled(true);
  Frame f(64, 48, 50, 128);
  Render(f, 1);
  now_ += 33;
  Render(f, 2);
  RenderStats stats;
  ASSERT_TRUE(observer_.GetRenderStats(&stats));
  EXPECT_EQ(stats.frames_x1000, 2000);
  // Two samples have just one interval, so the spread counts as not measured, though the rate is
  // already reported.
  EXPECT_EQ(stats.jitter, -1);
  EXPECT_EQ(stats.jitter_scale, 1);
  // A sample dated before the previous one (an injected clock going back)
  // must not make the mean a huge unsigned number.
  now_ -= 100;
  // The intervals are now 33 and -100. The signed mean is -67 / 2, cut to -33, and the deviations
  // are 66 and -67.
  Render(f, 3);
  ASSERT_TRUE(observer_.GetRenderStats(&stats));
  EXPECT_EQ(stats.frames_x1000, 3000);
  EXPECT_GE(stats.jitter, 0);
  // Those deviations give a variance of 8845 and a standard deviation of about 94 ms, just under
  // the limit of 100 ms at scale 100.
  EXPECT_LT(stats.jitter, 100 * 100);
}

}  // namespace
}  // namespace vela::rtc
