// StreamBase's render side over recording tracks: renderers and sinks go on
// the first video track and come off exactly where they were put (one table
// over enableAsyncRenderApi), wait for a video track that comes after them,
// follow a replaced media stream, see the cached
// last frame first, take the effective mirror; a new window draws a running
// source's first frame with the settings it was attached with; the render
// settings reach the window renderers; bad input changes nothing and says so.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/test_util.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/running_source_test_util.h"
#include "sdk/base/streams/stream_impl.h"
#include "testing/streams/render/render_stand_ins.h"

namespace zuv::base {
namespace {

using testing::Drawn;
using testing::FakeMediaStream;
using testing::FakeVideoTrack;
using testing::FakeWindowRendererFactory;
using testing::FirstFrameWindow;
using testing::FirstFrameWindows;
using testing::FlatFrame;
using testing::RecordingRenderTarget;
using testing::RunningVideoTrack;
using vela::media::testing::LogCapture;
using vela::test::WaitUntil;

struct Options {
  bool async = false;
  bool local_capture = false;
  bool screen_share_remote = false;
  bool cache_last_frame_v4 = false;
  bool media_stream = true;  // false: the core starts without one
};

// A stream core on recording tracks, with the SDK thread running.
class RenderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override {
    core_.reset();
    SdkThread::Uninit();
  }

  void MakeCore(Options options, int video_tracks = 1) {
    auto config = vela::media::CreateNewMvxConfig();
    config->video_render_api_config_.enableAsyncRenderApi = options.async;
    config->video_pipeline_config_.cache_last_frame_v4 = options.cache_last_frame_v4;
    config->kSdkConfig.video_pipeline_optimize = false;
    core_ = std::make_shared<StreamBase>(nullptr, std::make_shared<ConfigHolder>(config));
    options_ = options;
    if (options.media_stream)
      Attach(video_tracks);
  }
  // A new media stream with new tracks, attached on the SDK thread.
  void Attach(int video_tracks) {
    tracks_.clear();
    webrtc::VideoTrackVector video;
    for (int i = 0; i < video_tracks; ++i) {
      tracks_.push_back(FakeVideoTrack::Create("v" + std::to_string(++track_serial_)));
      video.push_back(tracks_.back());
    }
    all_tracks_.insert(all_tracks_.end(), tracks_.begin(), tracks_.end());
    auto stream = FakeMediaStream::Create("s" + std::to_string(track_serial_), video);
    OnSdk([&] { core_->AttachMediaStream(stream, options_.screen_share_remote, options_.local_capture); });
  }
  // Waits for everything posted to the SDK thread so far (an Invoke would
  // run ahead of posted work).
  static void Flush() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    SdkThread::Post(RTC_FROM_HERE, [done] { done->set_value(); });
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  template <class F>
  static void OnSdk(F f) {
    SdkThread::Invoke(RTC_FROM_HERE, [&] { f(); });
  }
  template <class R, class F>
  static R ReadOnSdk(F f) {
    R value{};
    SdkThread::Invoke(RTC_FROM_HERE, [&] { value = f(); });
    return value;
  }
  // No track ever saw the removal of a sink it did not hold.
  bool NoUnknownRemovals() const {
    for (const auto& track : all_tracks_)
      if (track->unknown_removals() != 0)
        return false;
    return true;
  }

  Options options_;
  std::shared_ptr<StreamBase> core_;
  std::vector<rtc::scoped_refptr<FakeVideoTrack>> tracks_;
  std::vector<rtc::scoped_refptr<FakeVideoTrack>> all_tracks_;
  int track_serial_ = 0;
};

// Frames an application sink received, with their mirror flags.
struct SinkFrames {
  std::mutex mutex;
  std::vector<int> lumas;
  std::vector<bool> flags;
  void Attach(FrameCallbackSink& sink) {
    sink.SetCallback([this](const VideoFrame& frame) {
      std::lock_guard<std::mutex> lock(mutex);
      lumas.push_back(frame.data ? frame.data[frame.y_offset] : -1);
      flags.push_back(frame.frame_flag);
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return lumas.size();
  }
};

class AsyncTable : public RenderStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AsyncTable, AttachDetachAndDetachAllLeaveNothingOnTheTrack) {
  MakeCore({.async = GetParam()});
  RecordingRenderTarget a, b, c;
  core_->AttachVideoRenderer(&a, false);
  core_->AttachVideoRenderer(&b, false);
  core_->AttachVideoRenderer(&c, false);
  Flush();
  FakeVideoTrack& track = *tracks_[0];
  EXPECT_EQ(track.sink_count(), 3u);
  track.Deliver(FlatFrame(8, 8, 10));
  EXPECT_EQ(a.lumas(), std::vector<int>{10});

  core_->DetachVideoRenderer(&a);
  Flush();
  EXPECT_EQ(track.sink_count(), 2u);
  track.Deliver(FlatFrame(8, 8, 20));
  EXPECT_EQ(a.lumas(), std::vector<int>{10});
  EXPECT_EQ(b.lumas(), (std::vector<int>{10, 20}));

  core_->DetachAllVideoRenderer();
  Flush();
  EXPECT_EQ(track.sink_count(), 0u);
  EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->renderer_count(); }), 0u);
  track.Deliver(FlatFrame(8, 8, 30));
  EXPECT_EQ(b.count(), 2);
  EXPECT_EQ(c.count(), 2);
  EXPECT_TRUE(NoUnknownRemovals());
}

TEST_P(AsyncTable, DetachBeforeThePostedAttachRanLeavesNothing) {
  MakeCore({.async = GetParam()});
  RecordingRenderTarget view;
  // The SDK thread is held while the application thread attaches and
  // detaches: in asynchronous mode both steps wait behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  if (GetParam())
    SdkThread::Post(RTC_FROM_HERE, [released] { released.wait(); });
  core_->AttachVideoRenderer(&view, false);
  core_->DetachVideoRenderer(&view);
  release.set_value();
  Flush();
  EXPECT_EQ(tracks_[0]->sink_count(), 0u);
  EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->renderer_count(); }), 0u);
  tracks_[0]->Deliver(FlatFrame(8, 8, 10));
  EXPECT_EQ(view.count(), 0);
  EXPECT_TRUE(NoUnknownRemovals());
}

TEST_P(AsyncTable, TwoVideoTracksUseTheFirstAndTakeNothingOffTheSecond) {
  MakeCore({.async = GetParam()}, 2);
  LogCapture log;
  RecordingRenderTarget view;
  FrameCallbackSink sink;
  SinkFrames frames;
  frames.Attach(sink);
  core_->AttachVideoRenderer(&view, false);
  core_->AddVideoSink(&sink);
  Flush();
  EXPECT_EQ(log.Count("There are more than one video tracks, the first one will be attached to renderer."), 2u);
  EXPECT_EQ(tracks_[0]->sink_count(), 2u);
  EXPECT_EQ(tracks_[1]->sink_count(), 0u);
  tracks_[1]->Deliver(FlatFrame(8, 8, 99));
  tracks_[0]->Deliver(FlatFrame(8, 8, 10));
  EXPECT_EQ(view.lumas(), std::vector<int>{10});
  EXPECT_EQ(frames.lumas, std::vector<int>{10});

  core_->RemoveVideoSink(&sink);
  core_->DetachVideoRenderer(&view);
  Flush();
  EXPECT_EQ(tracks_[0]->sink_count(), 0u);
  EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->video_sink_count(); }), 0u);
  EXPECT_TRUE(NoUnknownRemovals());
}

TEST_P(AsyncTable, SinksAreListedOnceStartedByAddAndStoppedByRemove) {
  MakeCore({.async = GetParam()});
  FrameCallbackSink sink;
  SinkFrames frames;
  frames.Attach(sink);
  sink.Stop();
  core_->AddVideoSink(&sink);
  core_->AddVideoSink(&sink);
  Flush();
  EXPECT_EQ(tracks_[0]->add_calls(), 2);  // the second refreshes
  EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->video_sink_count(); }), 1u);
  tracks_[0]->Deliver(FlatFrame(8, 8, 10));
  EXPECT_EQ(frames.count(), 1u);  // started again by the add

  // A sink that was never added is stopped; no track is asked to remove it.
  FrameCallbackSink stranger;
  SinkFrames stranger_frames;
  stranger_frames.Attach(stranger);
  core_->RemoveVideoSink(&stranger);
  core_->RemoveVideoSink(&sink);
  Flush();
  tracks_[0]->Deliver(FlatFrame(8, 8, 20));
  stranger.receiver()->OnFrame(FlatFrame(8, 8, 20));
  EXPECT_EQ(frames.count(), 1u);
  EXPECT_EQ(stranger_frames.count(), 0u);
  EXPECT_EQ(tracks_[0]->sink_count(), 0u);
  EXPECT_TRUE(NoUnknownRemovals());
}

// The media stream is replaced (as a subscription restart does): after the
// re-attach, renderers, windows, the cache and sinks get frames from the new
// track only, and nothing of the stream stays on the old one.
TEST_P(AsyncTable, ReAttachAfterTheMediaStreamWasReplacedMovesEverything) {
  FakeWindowRendererFactory windows;
  MakeCore({.async = GetParam(), .screen_share_remote = true});
  RecordingRenderTarget view;
  FrameCallbackSink sink;
  SinkFrames frames;
  frames.Attach(sink);
  core_->AttachVideoRenderer(&view, false);
  core_->AddVideoSink(&sink);
  core_->AttachVideoRenderer(NativeWindow{0x42}, false);
  Flush();
  Flush();
  rtc::scoped_refptr<FakeVideoTrack> old_track = tracks_[0];
  EXPECT_EQ(old_track->sink_count(), 4u);  // view, cache, sink, window

  Attach(1);
  core_->ReAttachAllVideoSinks();
  Flush();
  EXPECT_EQ(old_track->sink_count(), 0u);
  EXPECT_EQ(tracks_[0]->sink_count(), 4u);
  old_track->Deliver(FlatFrame(8, 8, 1));
  tracks_[0]->Deliver(FlatFrame(8, 8, 2));
  EXPECT_EQ(view.lumas(), std::vector<int>{2});
  EXPECT_EQ(frames.lumas, std::vector<int>{2});
  ASSERT_EQ(windows.made().size(), 1u);
  EXPECT_EQ(windows.made()[0]->frames(), 1);
  EXPECT_TRUE(NoUnknownRemovals());

  // The core goes: nothing stays on the live track.
  core_.reset();
  EXPECT_EQ(tracks_[0]->sink_count(), 0u);
  EXPECT_TRUE(NoUnknownRemovals());
}

TEST_P(AsyncTable, TheCachedLastFrameReachesANewRendererBeforeTheNextFrame) {
  // A remote screen share caches whatever the switch says.
  MakeCore({.async = GetParam(), .screen_share_remote = true});
  RecordingRenderTarget first, second, third;
  core_->AttachVideoRenderer(&first, false);
  Flush();
  tracks_[0]->Deliver(FlatFrame(8, 8, 10));
  core_->DetachVideoRenderer(&first);
  Flush();
  // Off the track with the renderer: the cache keeps the picture of then.
  tracks_[0]->Deliver(FlatFrame(8, 8, 11));
  core_->AttachVideoRenderer(&second, false);
  Flush();
  EXPECT_EQ(second.lumas(), std::vector<int>{10});
  tracks_[0]->Deliver(FlatFrame(8, 8, 12));
  EXPECT_EQ(second.lumas(), (std::vector<int>{10, 12}));

  core_->ClearRenderCache();
  Flush();
  core_->AttachVideoRenderer(&third, false);
  Flush();
  EXPECT_EQ(third.count(), 0);
  EXPECT_TRUE(NoUnknownRemovals());
}

// A media stream whose video tracks join later, telling its observers on the
// joining thread as the engine's remote streams do on theirs.
class GrowingMediaStream : public webrtc::MediaStreamInterface {
 public:
  explicit GrowingMediaStream(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  webrtc::AudioTrackVector GetAudioTracks() override { return {}; }
  webrtc::VideoTrackVector GetVideoTracks() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return video_;
  }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> FindAudioTrack(const std::string&) override { return nullptr; }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> FindVideoTrack(const std::string&) override { return nullptr; }
  void RegisterObserver(webrtc::ObserverInterface* observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back(observer);
  }
  void UnregisterObserver(webrtc::ObserverInterface* observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(observers_, observer);
  }
  void Join(rtc::scoped_refptr<webrtc::VideoTrackInterface> track) {
    std::vector<webrtc::ObserverInterface*> observers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      video_.push_back(std::move(track));
      observers = observers_;
    }
    for (webrtc::ObserverInterface* observer : observers)
      observer->OnChanged();
  }
  size_t observer_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_.size();
  }

 private:
  const std::string id_;
  std::mutex mutex_;
  webrtc::VideoTrackVector video_;
  std::vector<webrtc::ObserverInterface*> observers_;
};

// A renderer, a window and a sink attached before there is a video track (a
// remote stream's track may come after "subscribed") are kept and go on the track
// when it arrives, once; removed while waiting, they never go on.
TEST_P(AsyncTable, RendererAndSinkAttachedBeforeTheVideoTrackGoOnItWhenItArrives) {
  struct Case {
    const char* name;
    bool media_stream_first;  // else the first media stream already has the track
  };
  const Case cases[] = {
      {"track joins the attached media stream", true},
      {"first media stream attached with the track", false},
  };
  for (const Case& c : cases) {
    for (bool removed_while_waiting : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (removed_while_waiting ? ", removed while waiting" : ""));
      FakeWindowRendererFactory windows;
      MakeCore({.async = GetParam(), .media_stream = false});
      auto stream = rtc::make_ref_counted<GrowingMediaStream>("grows");
      if (c.media_stream_first)
        OnSdk([&] { core_->AttachMediaStream(stream, false, false); });
      RecordingRenderTarget view;
      FrameCallbackSink sink;
      SinkFrames frames;
      frames.Attach(sink);
      const NativeWindow window = 0x81;
      core_->AttachVideoRenderer(&view, false);
      core_->AttachVideoRenderer(window, true);
      core_->AddVideoSink(&sink);
      core_->AddVideoSink(&sink);  // kept once
      Flush();
      EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->waiting_count(); }), 3u);
      EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->video_sink_count(); }), 0u);
      EXPECT_TRUE(windows.made().empty());
      if (removed_while_waiting) {
        core_->RemoveVideoSink(&sink);
        core_->DetachVideoRenderer(&view);
        core_->DetachVideoRenderer(window);
        Flush();
      }

      auto track = FakeVideoTrack::Create("late");
      // From this (non-SDK) thread, as the engine's signalling thread does.
      stream->Join(track);
      if (!c.media_stream_first)
        OnSdk([&] { core_->AttachMediaStream(stream, false, false); });
      Flush();
      EXPECT_EQ(stream->observer_count(), 1u);
      EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->waiting_count(); }), 0u);
      if (removed_while_waiting) {
        EXPECT_EQ(track->add_calls(), 0);
        EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->renderer_count(); }), 0u);
        EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->window_renderer_count(); }), 0u);
        EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->video_sink_count(); }), 0u);
        EXPECT_TRUE(windows.made().empty());
      } else {
        EXPECT_EQ(track->add_calls(), 3);
        EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->renderer_count(); }), 1u);
        EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->window_renderer_count(); }), 1u);
        EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->video_sink_count(); }), 1u);
        // The window's renderer keeps the mirror it was attached with.
        ASSERT_EQ(windows.made().size(), 1u);
        EXPECT_TRUE(windows.made()[0]->mirror());
        // Another change of the stream registers nothing twice.
        stream->Join(FakeVideoTrack::Create("second"));
        Flush();
        EXPECT_EQ(track->add_calls(), 3);
      }
      track->Deliver(FlatFrame(8, 8, 10));
      EXPECT_EQ(frames.count(), removed_while_waiting ? 0u : 1u);
      EXPECT_EQ(view.count(), removed_while_waiting ? 0 : 1);

      core_->RemoveVideoSink(&sink);
      core_->DetachVideoRenderer(&view);
      core_->DetachVideoRenderer(window);
      Flush();
      EXPECT_EQ(track->sink_count(), 0u);
      EXPECT_EQ(track->unknown_removals(), 0);
      // The dying core leaves no observer behind on the stream.
      core_.reset();
      Flush();
      EXPECT_EQ(stream->observer_count(), 0u);
    }
  }
}

// A window attached with a view's settings draws the first frame of a running
// source with them, on every path that puts a window on a track. The plain
// attach followed by the settings (the engine's order of calls) lets that
// frame through on the defaults first: the case the settings form is for.
TEST_P(AsyncTable, ARunningSourceDrawsItsFirstFrameInANewWindowWithTheViewsSettings) {
  const NativeWindow window = 0x91;
  const RenderView view = reinterpret_cast<RenderView>(window);
  const std::array<uint8_t, 3> colour = {0x12, 0x34, 0x56};
  const WindowRenderSettings fit{.mirror = true, .render_mode = 0, .background_color = colour};
  const Drawn fitted{.mode = 0, .background = 0x123456, .mirror = true};
  struct Case {
    const char* name;
    std::optional<WindowRenderSettings> settings;  // none: the plain form, mirrored
    bool view_calls_after;                         // the engine's mode, rotation and colour calls follow
    bool track_later;                              // the media stream comes after the attach
    bool remote_muted;                             // a remote stream whose record says "inactive"
    Drawn first;
    bool on_sdk_thread = false;  // the calls come from a step on the SDK thread, as the SDK's own do
  };
  const Case cases[] = {
      {"plain attach: the renderer's own defaults", std::nullopt, false, false, false, {.mirror = true}},
      {"plain attach, then the view's settings: the first frame came before them", std::nullopt, true, false, false,
       {.mirror = true}},
      {"plain attach, then the view's settings, called on the SDK thread", std::nullopt, true, false, false,
       {.mirror = true}, true},
      {"attach with the view's settings", fit, false, false, false, fitted},
      {"attach with the view's settings, then the engine's calls", fit, true, false, false, fitted},
      {"a mode the window form maps", WindowRenderSettings{.render_mode = 7}, false, false, false, {.mode = 2}},
      {"kept until the track arrives, placed with its settings", fit, true, true, false, fitted},
      {"a muted remote stream's window starts black with the settings", fit, false, false, true,
       {.mode = 0, .background = 0x123456, .mirror = true, .muted = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirstFrameWindows windows;
    auto track = rtc::make_ref_counted<RunningVideoTrack>("running");
    auto media = FakeMediaStream::Create("m", {track});
    std::shared_ptr<RemoteStreamImpl> remote;
    std::shared_ptr<StreamBase> core;
    if (c.remote_muted) {
      remote = RemoteStreamImpl::Create("r1", "owner", {}, {}, 0, 0, nullptr, nullptr);
      ASSERT_TRUE(remote);
      remote->SetTrackStatus(kTrackVideo, "inactive");
      core = remote->core();
    } else {
      MakeCore({.async = GetParam(), .media_stream = false});
      core = core_;
    }
    auto attach_media = [&] {
      OnSdk([&] {
        if (remote)
          remote->AttachMediaStream(media);
        else
          core->AttachMediaStream(media, false, true);
      });
    };
    if (!c.track_later)
      attach_media();
    // The window's attach and mode are posted, the view's calls dispatched:
    // they must still take effect in call order.
    auto calls = [&] {
      if (c.settings) {
        if (remote)
          remote->AttachVideoRenderer(window, *c.settings);
        else
          core->AttachVideoRenderer(window, *c.settings);
      } else {
        core->AttachVideoRenderer(window, true);
      }
      if (c.view_calls_after) {
        core->SetRenderMode(window, 0);
        core->SetRenderRotation(view, 90);
        core->SetBackgroundColor(view, colour.data());
      }
    };
    if (c.on_sdk_thread)
      OnSdk(calls);
    else
      calls();
    Flush();
    if (c.track_later) {
      EXPECT_TRUE(windows.made().empty());
      attach_media();
      Flush();
    }
    ASSERT_EQ(windows.made().size(), 1u);
    const std::shared_ptr<FirstFrameWindow> drawn = windows.made()[0];
    EXPECT_EQ(drawn->first(), std::optional<Drawn>(c.first));
    EXPECT_EQ(track->add_calls(), 1) << "on the track once";
    if (c.view_calls_after) {
      // Whatever the order, the window ends with the view's settings.
      EXPECT_EQ(drawn->render_mode(), 0);
      EXPECT_EQ(drawn->background(), 0x123456);
    }
    core->DetachAllVideoRenderer();
    Flush();
    EXPECT_EQ(track->sink_count(), 0u);
    EXPECT_EQ(track->unknown_removals(), 0);
    remote.reset();
    core.reset();
    core_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(EnableAsyncRenderApi, AsyncTable, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("Async") : std::string("Sync");
});

TEST_F(RenderStreamTest, TheCacheOfALocalCaptureFollowsItsSwitch) {
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "cache_last_frame_v4 on" : "off");
    MakeCore({.local_capture = true, .cache_last_frame_v4 = cache});
    RecordingRenderTarget first, second;
    core_->AttachVideoRenderer(&first, false);
    tracks_[0]->Deliver(FlatFrame(8, 8, 10));
    core_->DetachVideoRenderer(&first);
    core_->AttachVideoRenderer(&second, false);
    EXPECT_EQ(second.lumas(), cache ? std::vector<int>{10} : std::vector<int>{});
    core_.reset();
    EXPECT_TRUE(NoUnknownRemovals());
  }
}

// Effective source mirror: "mirror" is exactly "1", and not both a local
// capture and the override. What a sink is given when it is added, and what
// a renderer adapter and a window are given when they are attached.
TEST_F(RenderStreamTest, EffectiveMirrorTable) {
  FakeWindowRendererFactory windows;
  const char* values[] = {"1", "0", "true", nullptr};
  for (const char* value : values) {
    for (bool local : {false, true}) {
      for (bool override_mirror : {false, true}) {
        const bool expected = value && std::string(value) == "1" && !(local && override_mirror);
        SCOPED_TRACE(std::string("mirror=") + (value ? value : "missing") + (local ? " local" : " remote") +
                     (override_mirror ? " override" : ""));
        MakeCore({.local_capture = local});
        core_->SetStreamMirror(false, override_mirror);  // the override; "mirror" is then "0"
        StreamAttributes attributes;
        if (value)
          attributes["mirror"] = value;
        core_->SetAttributes(attributes);
        EXPECT_EQ(core_->EffectiveSourceMirror(), expected);

        FrameCallbackSink sink;
        SinkFrames frames;
        frames.Attach(sink);
        core_->AddVideoSink(&sink);
        core_->AttachVideoRenderer(NativeWindow{7}, false);
        Flush();
        tracks_[0]->Deliver(FlatFrame(4, 4, 1));
        ASSERT_EQ(frames.flags.size(), 1u);
        EXPECT_EQ(frames.flags[0], expected);
        ASSERT_FALSE(windows.made().empty());
        EXPECT_EQ(windows.made().back()->source_mirror(), expected);
        core_->RemoveVideoSink(&sink);
        core_.reset();
      }
    }
  }
}

class MirrorEvents : public StreamObserver {
 public:
  void OnStreamSourceMirrorChanged(bool mirror) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(mirror);
  }
  std::vector<bool> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<bool> events_;
};

TEST_F(RenderStreamTest, SetStreamMirrorAnnouncesOnceButPassesTheValueToSinksEveryTime) {
  struct Step {
    bool mirror;
    bool override_mirror;
    bool passed;  // to the sinks
  };
  struct Case {
    const char* name;
    bool local;
    std::vector<Step> steps;
    std::vector<bool> announced;
  };
  const Case cases[] = {
      {"remote: true twice, then false",
       false,
       {{true, false, true}, {true, false, true}, {false, false, false}},
       {true, false}},
      {"remote ignores the override", false, {{true, true, true}}, {true}},
      {"local with the override passes false", true, {{true, true, false}, {true, true, false}}, {}},
      {"local without the override", true, {{true, false, true}, {true, true, false}}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeCore({.local_capture = c.local});
    auto observer = std::make_shared<MirrorEvents>();
    core_->AddObserver(observer);
    FrameCallbackSink sink;
    SinkFrames frames;
    frames.Attach(sink);
    core_->AddVideoSink(&sink);
    for (const Step& step : c.steps) {
      sink.SetMirror(!step.passed);  // so that each pass shows
      core_->SetStreamMirror(step.mirror, step.override_mirror);
      Flush();
      EXPECT_EQ(core_->Attributes()["mirror"], step.mirror ? "1" : "0");
      tracks_[0]->Deliver(FlatFrame(4, 4, 1));
      std::lock_guard<std::mutex> lock(frames.mutex);
      EXPECT_EQ(frames.flags.back(), step.passed);
    }
    ASSERT_TRUE(WaitUntil([&] { return observer->events().size() >= c.announced.size(); }));
    Flush();
    EXPECT_EQ(observer->events(), c.announced);
    core_->RemoveVideoSink(&sink);
    core_.reset();
  }
}

TEST_F(RenderStreamTest, WindowAndViewSettingsReachTheWindowsOfThatHandle) {
  FakeWindowRendererFactory windows;
  MakeCore({});
  const NativeWindow window = 0x51;
  RenderView view = reinterpret_cast<RenderView>(window);
  core_->AttachVideoRenderer(window, true);
  core_->AttachVideoRenderer(window, false);
  core_->AttachVideoRenderer(NativeWindow{0x52}, false);
  Flush();
  ASSERT_EQ(windows.made().size(), 3u);
  auto first = windows.made()[0];
  auto second = windows.made()[1];
  auto other = windows.made()[2];
  EXPECT_TRUE(first->mirror());
  EXPECT_EQ(first->render_mode(), 1);

  struct ModeCase {
    int32_t mode;
    int32_t applied;
  };
  for (ModeCase m : {ModeCase{7, 2}, ModeCase{0, 0}, ModeCase{5, 5}, ModeCase{1, 1}, ModeCase{3, 2}, ModeCase{-1, 2}}) {
    core_->SetRenderMode(window, m.mode);
    Flush();
    EXPECT_EQ(first->render_mode(), m.applied) << m.mode;
    EXPECT_EQ(second->render_mode(), 1) << "only the first renderer of the window";
  }
  core_->SetRenderMirror(window, false);
  Flush();
  EXPECT_FALSE(first->mirror());

  // View forms: stored, and mirror and mode reach every window of the handle.
  const uint8_t color[3] = {1, 2, 3};
  core_->SetRenderMode(view, 0);
  core_->SetRenderMirror(view, true);
  core_->SetRenderRotation(view, 90);
  core_->SetBackgroundColor(view, color);
  Flush();
  EXPECT_EQ(ReadOnSdk<int32_t>([&] { return core_->render_mode(); }), 0);
  EXPECT_EQ(ReadOnSdk<int32_t>([&] { return core_->render_rotation(); }), 90);
  EXPECT_EQ((ReadOnSdk<std::array<uint8_t, 3>>([&] { return core_->background_color(); })),
            (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_TRUE(first->mirror());
  EXPECT_TRUE(second->mirror());
  EXPECT_EQ(second->render_mode(), 0);
  EXPECT_FALSE(other->mirror());
  EXPECT_EQ(other->render_mode(), 1);
  // The colour reaches the renderers of that window only.
  EXPECT_EQ(first->background(), 0x010203);
  EXPECT_EQ(second->background(), 0x010203);
  EXPECT_EQ(other->background(), -1);

  core_->DetachVideoRenderer(window);
  Flush();
  EXPECT_EQ(tracks_[0]->sink_count(), 2u);
  core_->DetachAllVideoRenderer();
  Flush();
  EXPECT_EQ(tracks_[0]->sink_count(), 0u);
  EXPECT_TRUE(NoUnknownRemovals());
}

// A remote stream's video mute (the server stops sending) reaches its
// windows, which then show black instead of their last picture; only the
// video status of this stream counts. A window attached while the record
// says muted, or after a mute, starts black.
TEST_F(RenderStreamTest, RemoteVideoMuteBlanksItsWindowsUntilUnmuted) {
  FakeWindowRendererFactory windows;
  auto remote = RemoteStreamImpl::Create("r1", "owner", {}, {}, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(remote);
  auto track = FakeVideoTrack::Create("v1");
  auto media = FakeMediaStream::Create("r1", {track});
  OnSdk([&] { remote->AttachMediaStream(media); });
  remote->AttachVideoRenderer(NativeWindow{0x61}, false);
  Flush();
  ASSERT_EQ(windows.made().size(), 1u);
  const auto window = windows.made()[0];
  EXPECT_FALSE(window->video_muted());

  struct Step {
    const char* what;
    const char* stream_id;
    int32_t kind;
    const char* status;
    bool muted;
  };
  const Step steps[] = {
      {"video inactive mutes", "r1", kTrackVideo, "inactive", true},
      {"audio active leaves the video muted", "r1", kTrackAudio, "active", true},
      {"another stream's unmute is not ours", "r2", kTrackVideo, "active", true},
      {"video active unmutes", "r1", kTrackVideo, "active", false},
      {"audio inactive leaves the video shown", "r1", kTrackAudio, "inactive", false},
      {"video inactive mutes again", "r1", kTrackVideo, "inactive", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // As the conference client does: the record first, then the event.
    if (std::string(step.stream_id) == "r1")
      remote->SetTrackStatus(step.kind, step.status);
    OnSdk([&] { remote->TriggerOnStreamMuteOrUnmute(step.stream_id, step.kind, step.status); });
    Flush();
    EXPECT_EQ(window->video_muted(), step.muted);
    EXPECT_EQ(ReadOnSdk<bool>([&] { return remote->core()->video_muted(); }), step.muted);
  }
  EXPECT_EQ(window->picture_changes(), (std::vector<std::string>{"mute", "unmute", "mute"}));

  // Attached while muted: black from the start.
  remote->AttachVideoRenderer(NativeWindow{0x62}, false);
  Flush();
  ASSERT_EQ(windows.made().size(), 2u);
  EXPECT_TRUE(windows.made()[1]->video_muted());

  // No event ever came: the record's status decides at the attachment.
  for (const char* status : {"inactive", "active"}) {
    SCOPED_TRACE(status);
    auto quiet = RemoteStreamImpl::Create("r3", "owner", {}, {}, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(quiet);
    auto quiet_media = FakeMediaStream::Create("r3", {FakeVideoTrack::Create("v3")});
    OnSdk([&] { quiet->AttachMediaStream(quiet_media); });
    quiet->SetTrackStatus(kTrackVideo, status);
    const size_t before = windows.made().size();
    quiet->AttachVideoRenderer(NativeWindow{0x63}, false);
    Flush();
    ASSERT_EQ(windows.made().size(), before + 1);
    EXPECT_EQ(windows.made().back()->video_muted(), std::string(status) == "inactive");
    quiet->DetachAllVideoRenderer();
    Flush();
  }
  remote->DetachAllVideoRenderer();
  Flush();
}

// The core's mute is kept without a media stream (a subscription attaches
// the windows later); ClearRenderContent blanks the windows of its view
// once, without muting them.
TEST_P(AsyncTable, MuteBeforeTheMediaStreamAndClearRenderContent) {
  FakeWindowRendererFactory windows;
  auto config = vela::media::CreateNewMvxConfig();
  config->video_render_api_config_.enableAsyncRenderApi = GetParam();
  core_ = std::make_shared<StreamBase>(nullptr, std::make_shared<ConfigHolder>(config));
  core_->SetVideoMuted(true);
  Flush();
  Attach(1);
  core_->AttachVideoRenderer(NativeWindow{0x71}, false);
  core_->AttachVideoRenderer(NativeWindow{0x72}, false);
  Flush();
  ASSERT_EQ(windows.made().size(), 2u);
  const auto first = windows.made()[0];
  const auto second = windows.made()[1];
  EXPECT_TRUE(first->video_muted());
  EXPECT_TRUE(second->video_muted());
  core_->SetVideoMuted(false);
  Flush();
  EXPECT_FALSE(first->video_muted());
  EXPECT_FALSE(second->video_muted());

  core_->ClearRenderContent(reinterpret_cast<RenderView>(NativeWindow{0x72}));
  Flush();
  EXPECT_EQ(first->picture_changes(), (std::vector<std::string>{"mute", "unmute"}));
  EXPECT_EQ(second->picture_changes(), (std::vector<std::string>{"mute", "unmute", "clear"}));
  EXPECT_FALSE(second->video_muted());
  core_->DetachAllVideoRenderer();
  Flush();
  EXPECT_TRUE(NoUnknownRemovals());
}

TEST_F(RenderStreamTest, BadInputChangesNothingAndSaysSo) {
  FakeWindowRendererFactory windows;
  struct Case {
    const char* name;
    std::function<void(StreamBase&)> call;
    const char* line;
  };
  RecordingRenderTarget never_attached;
  const Case cases[] = {
      {"null sink added", [](StreamBase& s) { s.AddVideoSink(nullptr); }, "StreamBase::AddVideoSink, no sink to add"},
      {"null sink removed", [](StreamBase& s) { s.RemoveVideoSink(nullptr); },
       "StreamBase::RemoveVideoSink, no sink to remove"},
      {"null renderer attached",
       [](StreamBase& s) { s.AttachVideoRenderer(static_cast<VideoFrameRenderer*>(nullptr), true); },
       "StreamBase::AttachVideoRenderer, null renderer ignored"},
      {"null renderer detached",
       [](StreamBase& s) { s.DetachVideoRenderer(static_cast<VideoFrameRenderer*>(nullptr)); },
       "StreamBase::DetachVideoRenderer, null renderer ignored"},
      {"null colour", [](StreamBase& s) { s.SetBackgroundColor(reinterpret_cast<RenderView>(1), nullptr); },
       "StreamBase::SetBackgroundColor view or bgcolor is null."},
      {"unknown renderer", [&](StreamBase& s) { s.DetachVideoRenderer(&never_attached); },
       "Video render NOT found when detaching"},
      {"window that cannot be initialised",
       [&](StreamBase& s) {
         windows.set_init_ok(false);
         s.AttachVideoRenderer(NativeWindow{9}, false);
       },
       "Failed to init linux renderer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeCore({});
    RecordingRenderTarget attached;
    core_->AttachVideoRenderer(&attached, false);
    Flush();
    LogCapture log;
    c.call(*core_);
    Flush();
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_EQ(tracks_[0]->sink_count(), 1u);
    EXPECT_EQ(ReadOnSdk<size_t>([&] { return core_->window_renderer_count(); }), 0u);
    EXPECT_EQ((ReadOnSdk<std::array<uint8_t, 3>>([&] { return core_->background_color(); })),
              (std::array<uint8_t, 3>{0, 0, 0}));
    tracks_[0]->Deliver(FlatFrame(4, 4, 5));
    EXPECT_EQ(attached.count(), 1);
    core_.reset();
    windows.set_init_ok(true);
  }
}

TEST_F(RenderStreamTest, WithoutAMediaStreamNothingIsAttached) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    auto config = vela::media::CreateNewMvxConfig();
    config->video_render_api_config_.enableAsyncRenderApi = async;
    auto core = std::make_shared<StreamBase>(nullptr, std::make_shared<ConfigHolder>(config));
    LogCapture log;
    RecordingRenderTarget view;
    FrameCallbackSink sink;
    core->AttachVideoRenderer(&view, false);
    core->AddVideoSink(&sink);
    core->DetachAllVideoRenderer();
    Flush();
    EXPECT_TRUE(log.Contains("Cannot attach an audio only stream to a renderer."));
    EXPECT_TRUE(log.Contains("Cannot add video sink to an audio only stream."));
    EXPECT_TRUE(log.Contains("StreamBase::DetachAllVideoRenderer, media_stream is nullptr"));
    EXPECT_FALSE(log.Contains("StreamBase::DetachAllVideoRenderer, done!"));
    EXPECT_EQ(ReadOnSdk<size_t>([&] { return core->renderer_count(); }), 0u);
  }
}


// The preview rule: with "local_preview_upgrade_20230307" on, a renderer on a
// local track is marked as a preview sink (plain wants); application sinks,
// remote tracks and the switch off are left unmarked.
TEST_F(RenderStreamTest, PreviewRuleMarksRenderersOnLocalTracksOnly) {
  struct Case {
    const char* name;
    bool switch_on;
    bool remote_source;
    size_t marks;  // the renderer and the cache of a local capture
  };
  const Case cases[] = {
      {"switch on, local track", true, false, 2},
      {"switch on, remote track", true, true, 0},
      {"switch off, local track", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = vela::media::CreateNewMvxConfig();
    config->UpdateGrayConfig("local_preview_upgrade_20230307", c.switch_on);
    config->video_pipeline_config_.cache_last_frame_v4 = true;
    auto core = std::make_shared<StreamBase>(nullptr, std::make_shared<ConfigHolder>(config));
    auto track = FakeVideoTrack::Create("v", rtc::make_ref_counted<testing::FakeTrackSource>(c.remote_source));
    auto media = FakeMediaStream::Create("s", {track});
    OnSdk([&] { core->AttachMediaStream(media, false, true); });
    std::vector<std::pair<const void*, bool>> marks;
    core->SetPreviewMarker([&](webrtc::VideoTrackInterface& on, rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                               bool preview) {
      EXPECT_EQ(&on, track.get());
      marks.emplace_back(sink, preview);
      return true;
    });
    RecordingRenderTarget view;
    FrameCallbackSink sink;
    core->AttachVideoRenderer(&view, false);
    core->AddVideoSink(&sink);
    Flush();
    EXPECT_EQ(marks.size(), c.marks);
    for (const auto& mark : marks) {
      EXPECT_NE(mark.first, sink.receiver().get());
      EXPECT_TRUE(mark.second);
    }
    EXPECT_EQ(track->sink_count(), 3u);
    core->RemoveVideoSink(&sink);
    core.reset();
    EXPECT_EQ(track->sink_count(), 0u);
  }
}

}  // namespace
}  // namespace zuv::base
