// The video track unit's capture reasons, stream, views, device binding,
// processing switches, external source switching and snapshots, over fake
// streams and, where capture matters, the fake V4L2 camera.
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "gtest/gtest.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/running_source_test_util.h"
#include "sdk/base/streams/stream_impl.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/video/engine_track_unit_test_fakes.h"
#include "src/video/engine_video_track_unit.h"
#include "src/logging/log_file_utils.h"
#include "src/video/jpeg_writer.h"
#include "src/video/video_device_unit_manager.h"
#include "src/video/video_device_unit_test_util.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace vela::rtc {
namespace {

using track_testing::FakeLocalStream;
using track_testing::FakeTrackHost;
using zuv::base::NativeWindow;

// View and Window turn the same number into the two handle types, so Canvas(0x10) and Window(0x10)
// refer to one view. The numbers are mere keys and must not be dereferenced; 0 gives the null
// view.
void* View(uintptr_t id) { return reinterpret_cast<void*>(id); }
NativeWindow Window(uintptr_t id) { return static_cast<NativeWindow>(id); }

// The plain int parameters let a test pass values outside the enums, such as render modes 7 and
// -1, and so reach the fallback mapping. Fields not named here, toBeRemoved among them, keep their
// defaults.
RtcEngineVideoCanvas Canvas(uintptr_t view, int mode = 0, int mirror = 0, int rotation = 0, int32_t colour = 0) {
  RtcEngineVideoCanvas canvas;
  canvas.displayView = View(view);
  canvas.renderMode = static_cast<RtcEngineRenderMode>(mode);
  canvas.mirrorMode = static_cast<RtcEngineVideoMirrorMode>(mirror);
  canvas.rotation = static_cast<RtcEngineVideoRotation>(rotation);
  canvas.backgroundColor = colour;
  return canvas;
}

// Gives the units of one test a common host, worker thread and device host. State recorded in
// host_ therefore adds up over all units a test makes, which matters when a test counts calls or
// reads the last entry.
class VideoTrackUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::make_shared<ThreadWrapper>("video-track-test");
    host_ = std::make_shared<FakeTrackHost>();
    devices_ = std::make_shared<video_testing::TestHost>();
  }
  // Work the units posted finishes while the fixture's members still exist.
  void TearDown() override { Drain(); }
  // Waits for a marker posted behind the work already queued on thread_. The second round covers
  // tasks posted by the first batch: if A posts B, the first marker may run before B, but the
  // second is queued after it. Longer chains are not covered. Calling this on thread_ itself would
  // block forever, since the marker could not run.
  void Drain() {
    for (int i = 0; i < 2; ++i) {
      std::promise<void> done;
      thread_->PostClosure(RTC_FROM_HERE, [&] { done.set_value(); });
      done.get_future().wait();
    }
  }
  // Each call makes a new unit, even for an id used before. Tests use it to follow the retain
  // count without any camera being present.
  std::shared_ptr<RtcEngineVideoDeviceUnit> FedUnit(const std::string& id) {
    return std::make_shared<RtcEngineVideoDeviceUnit>(devices_, id, kVideoDeviceCamera, /*external=*/true);
  }
  // The device id is derived from the track id, so track 1 gets "fed-1", the id the external
  // source test expects to read back.
  std::shared_ptr<RtcEngineVideoTrackUnit> MakeUnit(int32_t track_id, int32_t kind = kTrackKindCamera) {
    auto unit = std::make_shared<RtcEngineVideoTrackUnit>(host_, thread_, track_id, kind, "label");
    unit->SetVideoDeviceUnit(FedUnit("fed-" + std::to_string(track_id)));
    return unit;
  }
  // The downcast is unchecked: it holds only while the host hands out FakeLocalStream objects, so
  // it must not be used once a test installs a stream_maker that returns another class. Without a
  // stream the result is null.
  std::shared_ptr<FakeLocalStream> StreamOf(RtcEngineVideoTrackUnit& unit) {
    return std::static_pointer_cast<FakeLocalStream>(unit.GetLocalStream());
  }

  std::shared_ptr<ThreadWrapper> thread_;
  std::shared_ptr<FakeTrackHost> host_;
  std::shared_ptr<video_testing::TestHost> devices_;
};

// The stream lives while any reason holds it; capture stops for the track
// when "capture" goes whatever else remains.
TEST_F(VideoTrackUnitTest, RetainReasonsKeepTheStream) {
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = MakeUnit(1);
  std::shared_ptr<RtcEngineVideoDeviceUnit> device = unit->GetVideoDeviceUnit();
  EXPECT_EQ(unit->StartPreview(), 0);
  std::shared_ptr<FakeLocalStream> stream = StreamOf(*unit);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->Get([&] { return stream->video; }));
  EXPECT_EQ(device->GetRetainCount(), 1u);
  // A second reason on the same track adds no second retain on the device: the count is 1 with
  // preview alone, with both reasons, and with capture alone.
  EXPECT_EQ(unit->StartCapture(), 0);
  EXPECT_EQ(unit->StopPreview(), 0);
  EXPECT_EQ(StreamOf(*unit), stream) << "capture still holds the stream";
  // Leaving preview takes the views off the stream once, although the stream itself lives on for
  // capture.
  EXPECT_EQ(stream->Get([&] { return stream->detach_all_calls; }), 1);
  EXPECT_EQ(device->GetRetainCount(), 1u) << "the capturer keeps running for capture";
  EXPECT_EQ(unit->GetRetainReasons(), (std::set<std::string>{"capture"}));

  // Publish holds the stream; StopCapture still lets the capturer go.
  EXPECT_EQ(unit->PreProcessionWhenDoPublish(), 0);
  EXPECT_EQ(unit->StopCapture(), 0);
  EXPECT_EQ(device->GetRetainCount(), 0u);
  EXPECT_EQ(StreamOf(*unit), stream);

  // Publish was the last reason, so the unit drops its stream here. The local shared_ptr keeps the
  // fake alive, which is what allows its final state to be read below.
  unit->ProcessionWhenDoUnpublish();
  EXPECT_FALSE(unit->GetLocalStream());
  EXPECT_FALSE(stream->Get([&] { return stream->video; }));
  // Three reasons came and went, yet the host is told of one start and one end, because the stream
  // was made once and released once.
  EXPECT_EQ(host_->Get([&] { return host_->stream_states; }),
            (std::vector<std::string>{"1 1 @local@", "0 1 @local@"}));
  // Adding and removing must balance: an extra "add" here would mean the track registered again
  // for a reason that needed no new stream.
  const std::vector<std::string> log = host_->private_interface->log();
  EXPECT_EQ(log, (std::vector<std::string>{"add 1 2", "remove 1 2"}));
  EXPECT_TRUE(stream->Get([&] { return stream->observers.empty(); })) << "the observer is removed with the stream";
}

// With capture-on-any-retain off, preview makes the stream but only
// StartCapture starts the capturer; EnableCapture stops and restarts it
// without touching the reasons.
TEST_F(VideoTrackUnitTest, CaptureRuleAndEnableCapture) {
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = MakeUnit(1);
  std::shared_ptr<RtcEngineVideoDeviceUnit> device = unit->GetVideoDeviceUnit();
  TrackPublishOptions options;
  options.captureOnAnyRetain = false;
  ASSERT_EQ(unit->SetPublishOptions(options), 0);
  // Lets anything the option change posted to thread_ finish, so that StartPreview works under the
  // new rule.
  Drain();
  unit->StartPreview();
  EXPECT_TRUE(unit->GetLocalStream());
  EXPECT_EQ(device->GetRetainCount(), 0u);
  unit->StartCapture();
  EXPECT_EQ(device->GetRetainCount(), 1u);

  EXPECT_EQ(unit->EnableCapture(false), 0);
  EXPECT_EQ(device->GetRetainCount(), 0u);
  // Both reasons survive the switch, which is why EnableCapture(true) can bring the capturer back
  // without another StartCapture.
  EXPECT_EQ(unit->GetRetainReasons().size(), 2u);
  EXPECT_TRUE(unit->GetLocalStream());
  EXPECT_EQ(unit->EnableCapture(true), 0);
  EXPECT_EQ(device->GetRetainCount(), 1u);
  EXPECT_EQ(unit->PauseCapture(0), -1) << "the capturer has no pause";
}

// Stream parameters by kind: screens start at 1920x1080@15 with a pixel
// limit of their size.
TEST_F(VideoTrackUnitTest, StreamParametersByKind) {
  // The source column is checked twice: as video_source_kind in the stream parameters and as the
  // second half of the observer request.
  struct Case {
    int32_t track;
    int32_t kind;
    int32_t width, height, fps, pixels, source;
  };
  // The pixel limit of the screen row is its own area, 1920 * 1080 = 2073600. The other two rows
  // share one fixed limit that does not follow from 640x480. Kind 5 on track 105 shows that a kind
  // other than camera or screen gets the camera's size and rate but keeps its own source number.
  const Case cases[] = {
      {1, kTrackKindCamera, 640, 480, 20, 9437184, 1},
      {2, kTrackKindScreen, 1920, 1080, 15, 1920 * 1080, 2},
      {105, 5, 640, 480, 20, 9437184, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("track " + std::to_string(c.track));
    std::shared_ptr<RtcEngineVideoTrackUnit> unit = MakeUnit(c.track, c.kind);
    unit->StartPreview();
    // Takes a copy, because the shared host replaces last_params when the next case makes its
    // stream.
    const zuv::base::CustomizedStreamParameters params = host_->Get([&] { return host_->last_params; });
    EXPECT_TRUE(params.video_enabled);
    EXPECT_FALSE(params.audio_enabled);
    EXPECT_EQ(params.width, c.width);
    EXPECT_EQ(params.height, c.height);
    EXPECT_EQ(params.fps, c.fps);
    EXPECT_EQ(params.max_pixel_count, c.pixels);
    EXPECT_EQ(params.video_source_kind, c.source);
    std::shared_ptr<FakeLocalStream> stream = StreamOf(*unit);
    EXPECT_EQ(stream->Attributes().at("client_track_kind"), std::to_string(c.kind));
    // The host collects requests from all cases, so the newest entry is the one that belongs to
    // this track.
    EXPECT_EQ(host_->Get([&] { return host_->observer_requests.back(); }), std::make_pair(c.track, c.source));
    // Ends the only reason this unit has, so its stream is released before the next case starts.
    unit->StopPreview();
  }
}

// Views: stored before preview and attached by it, the window taking the
// view's mode and colour with the attach (the camera may run already);
// render modes mapped; colours split; a null view removes all.
TEST_F(VideoTrackUnitTest, ViewsAttachWhenTheTrackCanPreview) {
  using Rgb = std::array<uint8_t, 3>;
  using Settings = zuv::base::WindowRenderSettings;
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = MakeUnit(1);
  // Without a stream the call still succeeds, as the view is only stored. The values are traced
  // through below: mode 3 becomes 1, mirror mode 1 becomes true, and 0x123456 splits into 0x12,
  // 0x34 and 0x56.
  EXPECT_EQ(unit->SetViewConfig(Canvas(0x10, 3, 1, 90, 0x123456)), 0);
  unit->PreProcessionWhenDoPublish();  // publish alone cannot preview
  std::shared_ptr<FakeLocalStream> stream = StreamOf(*unit);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->Get([&] { return stream->attached.empty(); }));
  unit->StartPreview();
  // The bool stored with each attached window is its mirror flag: true here for mirror mode 1,
  // false in the loop below for mode 2.
  EXPECT_EQ(stream->Get([&] { return stream->attached; }), (std::map<NativeWindow, bool>{{Window(0x10), true}}));
  EXPECT_EQ(stream->Get([&] { return stream->modes.at(Window(0x10)); }), 1);
  EXPECT_EQ(stream->Get([&] { return stream->rotations.at(Window(0x10)); }), 90);
  EXPECT_EQ(stream->Get([&] { return stream->colours.at(Window(0x10)); }), (std::array<uint8_t, 3>{0x12, 0x34, 0x56}));
  // Checks what was handed over in the attach call itself, not what later setters left behind.
  // Rotation is no part of these settings and is checked through its own record above.
  EXPECT_EQ(stream->Get([&] { return stream->attach_settings.at(Window(0x10)); }),
            (Settings{.mirror = true, .render_mode = 1, .background_color = Rgb{0x12, 0x34, 0x56}}));

  // Re-applied by StartCapture: attached again with the same settings.
  stream->Get([&] { return stream->attach_settings.erase(Window(0x10)); });
  // With the old record erased, at() below throws unless this call really attaches the window
  // again, so stale settings cannot satisfy the check.
  unit->StartCapture();
  EXPECT_EQ(stream->Get([&] { return stream->attach_settings.at(Window(0x10)); }),
            (Settings{.mirror = true, .render_mode = 1, .background_color = Rgb{0x12, 0x34, 0x56}}));

  // Render modes 0-3 map to 5, 2, 0, 1; anything else to 2. Mirror modes 0
  // and 1 mirror, 2 does not.
  const std::pair<int, int> modes[] = {{0, 5}, {1, 2}, {2, 0}, {3, 1}, {7, 2}, {-1, 2}};
  // Each mode gets a view of its own, 0x20 to 0x25, so every result comes from a first attach and
  // not from a change to an earlier view.
  uintptr_t view = 0x20;
  for (const auto& [mode, mapped] : modes) {
    unit->SetViewConfig(Canvas(view, mode, 2, 0, 0xABCDEF));
    EXPECT_EQ(stream->Get([&] { return stream->modes.at(Window(view)); }), mapped) << "mode " << mode;
    EXPECT_FALSE(stream->Get([&] { return stream->attached.at(Window(view)); }));
    EXPECT_EQ(stream->Get([&] { return stream->attach_settings.at(Window(view)); }),
              (Settings{.mirror = false, .render_mode = mapped, .background_color = Rgb{0xAB, 0xCD, 0xEF}}))
        << "mode " << mode;
    ++view;
  }
  // Six views from the loop plus 0x10 from the start.
  EXPECT_EQ(unit->GetViewConfigs().size(), 7u);

  // Removal goes by the view handle: the remaining fields are defaults here and differ from those
  // 0x20 was set with, yet it is the one taken out of both the stored list and the stream.
  RtcEngineVideoCanvas removal = Canvas(0x20);
  removal.toBeRemoved = true;
  unit->SetViewConfig(removal);
  EXPECT_EQ(unit->GetViewConfigs().size(), 6u);
  EXPECT_FALSE(stream->Get([&] { return stream->attached.count(Window(0x20)); }));

  // The null view must clear the stored list as well as the stream; a view left in the list would
  // be attached again by the next StartCapture.
  unit->SetViewConfig(Canvas(0));
  EXPECT_TRUE(unit->GetViewConfigs().empty());
  EXPECT_TRUE(stream->Get([&] { return stream->attached.empty(); }));
}

// A local stream over the SDK's stream core.
class CoreLocalStream : public zuv::base::StreamCoreForwarder<zuv::base::LocalStream> {
 public:
  // The forwarder works on a core that the caller has already prepared, so the media stream can be
  // attached before the unit ever sees this object.
  explicit CoreLocalStream(std::shared_ptr<zuv::base::StreamBase> core) : StreamCoreForwarder(std::move(core)) {}
  // A fixed answer and a setter that ignores its value: the test using this class does not depend
  // on the degradation preference.
  int32_t DegradationPreference() const override { return -1; }
  void SetDegradationPreference(int32_t) override {}
};

// The camera runs before a view's window is attached (its track hands every
// new sink a frame at once): that first frame is drawn in the view's mode,
// mirror and colour, for a view set before preview, one set while
// previewing, and both when StartCapture attaches them again.
TEST_F(VideoTrackUnitTest, ARunningCameraDrawsAViewsFirstFrameWithTheViewsSettings) {
  using zuv::base::SdkThread;
  using zuv::base::testing::Drawn;
  // The SDK thread must be up before the track, the media and the streams are used. The inner
  // block closes before Uninit, so these objects are destroyed while that thread still exists.
  SdkThread::Init();
  {
    zuv::base::testing::FirstFrameWindows windows;
    auto track = ::rtc::make_ref_counted<zuv::base::testing::RunningVideoTrack>("camera");
    auto media = zuv::base::testing::FakeMediaStream::Create("local", {track});
    // The core receives the running track on the SDK thread before the unit gets the stream. Any
    // window attached later therefore meets a track that already has a frame, which is the
    // situation under test.
    host_->stream_maker = [&]() -> std::shared_ptr<zuv::base::LocalStream> {
      auto core = std::make_shared<zuv::base::StreamBase>();
      SdkThread::Invoke(RTC_FROM_HERE, [&] { core->AttachMediaStream(media, false, true); });
      return std::make_shared<CoreLocalStream>(core);
    };
    std::shared_ptr<RtcEngineVideoTrackUnit> unit = MakeUnit(1);
    // Mode 2 is the window's fit (0), mode 0 its auto (5); mirror mode 0
    // mirrors a camera, 2 does not.
    ASSERT_EQ(unit->SetViewConfig(Canvas(0x10, 2, 0, 0, 0x123456)), 0);
    // The view set above is attached here from the stored list, while the one set next is attached
    // at once because the preview is already running. Both paths have to pass the settings along
    // with the window.
    ASSERT_EQ(unit->StartPreview(), 0);
    ASSERT_EQ(unit->SetViewConfig(Canvas(0x20, 0, 2, 90, 0x00FF00)), 0);
    ASSERT_EQ(unit->StartCapture(), 0);
    // This marker queues behind whatever the calls above posted to the SDK thread, so the windows
    // have been served before they are inspected.
    std::promise<void> flushed;
    SdkThread::Post(RTC_FROM_HERE, [&] { flushed.set_value(); });
    flushed.get_future().wait();

    // Keyed by handle, so the window from the first attach and the one from the second are held to
    // the same expectation.
    const std::map<uintptr_t, Drawn> expected = {
        {0x10, {.mode = 0, .background = 0x123456, .mirror = true}},
        {0x20, {.mode = 5, .background = 0x00FF00, .mirror = false}},
    };
    const auto made = windows.made();
    ASSERT_EQ(made.size(), 4u) << "two views, attached again by StartCapture";
    // Looks at the first frame of every window, including the two already replaced. A window that
    // drew one frame with default settings and was then corrected would fail here, whatever it
    // shows afterwards.
    for (const auto& window : made) {
      SCOPED_TRACE(window->window());
      EXPECT_EQ(window->first(), std::optional<Drawn>(expected.at(window->window())));
    }
    // Four windows were made and two replaced, so two sinks remain. A count of 4 would mean the
    // second attach left the old windows on the track.
    EXPECT_EQ(track->sink_count(), 2u) << "the first two windows came off";
    unit->StopCapture();
    unit->StopPreview();
    // Work posted while stopping finishes first, so that it cannot hold on to the unit or its
    // stream when the sinks are counted after the reset.
    Drain();
    unit.reset();
    EXPECT_EQ(track->sink_count(), 0u);
    // Counts removals of sinks the track did not know; zero means each removal matched an earlier
    // add.
    EXPECT_EQ(track->unknown_removals(), 0);
  }
  SdkThread::Uninit();
}

// Separates the preconditions of the two calls. UpdateViewConfig needs a view stored earlier by
// SetViewConfig. SetViewTransform needs a stream and a view that is not null, but accepts a view
// that was never stored, returning 0 and changing nothing.
TEST_F(VideoTrackUnitTest, UpdateViewConfigAndTransform) {
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = MakeUnit(1);
  EXPECT_EQ(unit->SetViewTransform(Canvas(0x10)), -1) << "no stream";
  unit->StartPreview();
  std::shared_ptr<FakeLocalStream> stream = StreamOf(*unit);
  EXPECT_EQ(unit->UpdateViewConfig(Canvas(0x10)), -1) << "never set";
  EXPECT_EQ(unit->UpdateViewConfig(Canvas(0)), -1) << "null view";
  EXPECT_EQ(unit->SetViewTransform(Canvas(0)), -1);
  EXPECT_EQ(unit->SetViewTransform(Canvas(0x10)), 0);
  EXPECT_TRUE(stream->Get([&] { return stream->transforms.empty(); })) << "no stored view, nothing changes";

  unit->SetViewConfig(Canvas(0x10, 0, 0, 0, 0));
  // Taken after SetViewConfig, whose own attach must not be blamed on the update that follows.
  const int attaches = stream->Get([&] { return stream->attach_calls; });
  // Every value differs from the stored one, so each setter has to be called: mode 2 becomes 0,
  // mirror mode 2 becomes false, and 0xFF0001 splits into 0xFF, 0 and 1.
  EXPECT_EQ(unit->UpdateViewConfig(Canvas(0x10, 2, 2, 180, 0xFF0001)), 0);
  EXPECT_EQ(stream->Get([&] { return stream->attach_calls; }), attaches) << "not re-attached";
  EXPECT_FALSE(stream->Get([&] { return stream->mirrors.at(Window(0x10)); }));
  EXPECT_EQ(stream->Get([&] { return stream->modes.at(Window(0x10)); }), 0);
  EXPECT_EQ(stream->Get([&] { return stream->rotations.at(Window(0x10)); }), 180);
  EXPECT_EQ(stream->Get([&] { return stream->colours.at(Window(0x10)); }), (std::array<uint8_t, 3>{0xFF, 0, 1}));
  // The record keeps the caller's mode 2, not the window's 0. A later attach maps the stored value
  // again, and storing the mapped one would turn 0 into 5.
  EXPECT_EQ(unit->GetViewConfigs().front().renderMode, 2) << "the stored record is overwritten";

  // The same call that had no effect before now reaches the stream, since the view is stored. It
  // leaves exactly one entry, built from the transform fields Canvas does not touch.
  EXPECT_EQ(unit->SetViewTransform(Canvas(0x10)), 0);
  EXPECT_EQ(stream->Get([&] { return stream->transforms; }),
            (std::vector<std::array<float, 5>>{{1.0f, 0.0f, 0.0f, 0.5f, 0.5f}}));
}

// Binding another device unit moves the track's capture over and, for a
// camera track, mirrors the stored views again.
TEST_F(VideoTrackUnitTest, NewDeviceUnitTakesOverCapture) {
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = MakeUnit(1);
  std::shared_ptr<RtcEngineVideoDeviceUnit> first = unit->GetVideoDeviceUnit();
  // Mirror mode 2 switches mirroring off, so the false read after the change of device shows the
  // view's own choice was applied, not a camera default.
  unit->SetViewConfig(Canvas(0x30, 0, 2));
  unit->StartPreview();
  std::shared_ptr<FakeLocalStream> stream = StreamOf(*unit);
  EXPECT_EQ(first->GetRetainCount(), 1u);
  // Nothing holds this unit until it is bound; its count of 1 afterwards can only come from the
  // running preview.
  std::shared_ptr<RtcEngineVideoDeviceUnit> second = FedUnit("second");
  unit->SetVideoDeviceUnit(second);
  EXPECT_EQ(unit->GetVideoDeviceUnit(), second);
  EXPECT_EQ(first->GetRetainCount(), 0u);
  EXPECT_EQ(second->GetRetainCount(), 1u);
  EXPECT_EQ(StreamOf(*unit), stream) << "the stream stays";
  EXPECT_FALSE(stream->Get([&] { return stream->mirrors.at(Window(0x30)); }));
  // Ignoring null keeps the running capture on the second unit, so StopPreview below still has a
  // unit to release.
  unit->SetVideoDeviceUnit(nullptr);
  EXPECT_EQ(unit->GetVideoDeviceUnit(), second) << "a null unit changes nothing";
  unit->StopPreview();
  EXPECT_EQ(second->GetRetainCount(), 0u);
}

// Processing switches: blocks by type, binding, and destruction at the end.
TEST_F(VideoTrackUnitTest, ProcessingSwitchesPassTheirBlocks) {
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = MakeUnit(1);
  // The processing object is made on demand: switching off something that was never on must not
  // create one.
  EXPECT_EQ(unit->EnableVideoAutoFraming(false, 0.0), 0);
  EXPECT_EQ(host_->Get([&] { return host_->created_processing; }), 0) << "disabling makes no processing object";

  RtcEngineBeautyFaceOptions beauty;
  beauty.enableSkinBuffing = true;
  beauty.skinBuffingFactor = 0.7f;
  beauty.enableSkinWhitening = true;
  beauty.skinWhitingFactor = 0.3f;
  beauty.filterPath = "/res/beauty";
  beauty.enableFilter = true;
  // Each enabled option shows up in the block with its value, while flag13 stays false because its
  // switch was not set in the options.
  EXPECT_EQ(unit->EnableBeautyFace(true, beauty), 0);
  VideoBeautyBackgroundBlock block = unit->GetBeautyBackgroundBlock();
  EXPECT_TRUE(block.beauty);
  EXPECT_FLOAT_EQ(block.value3, 0.7f);
  EXPECT_TRUE(block.flag11);
  EXPECT_FLOAT_EQ(block.value12, 0.3f);
  EXPECT_FALSE(block.flag13);
  EXPECT_TRUE(block.flag19);
  EXPECT_FLOAT_EQ(block.value21, 1.0f);
  EXPECT_STREQ(block.beauty_resource_path, "/res/beauty");
  // The same options still ask for the single effects, but the main switch overrides them and
  // clears all their flags together.
  unit->EnableBeautyFace(false, beauty);
  block = unit->GetBeautyBackgroundBlock();
  EXPECT_FALSE(block.beauty || block.flag11 || block.flag13 || block.flag19);

  RtcEngineVirtualBackgroundOptions background;
  background.mode = RtcEngineVirtualBackgroundImage;
  background.bgFilePath = "/img/bg.png";
  unit->EnableVirtualBackground(true, background);
  block = unit->GetBeautyBackgroundBlock();
  EXPECT_TRUE(block.background_replace);
  EXPECT_FALSE(block.background_blur);
  EXPECT_STREQ(block.background_image, "/img/bg.png");
  // Changes the mode without disabling first. The image pointer must become null, or the block
  // would still carry the picture of the previous mode.
  background.mode = RtcEngineVirtualBackgroundBlur;
  unit->EnableVirtualBackground(true, background);
  block = unit->GetBeautyBackgroundBlock();
  EXPECT_TRUE(block.background_blur);
  EXPECT_EQ(block.background_image, nullptr);

  unit->SetVideoEnhance({RtcEngineVideoEnhanceAuto});
  unit->SetVideoDenoise({RtcEngineVideoDenoiseAuto});
  EXPECT_EQ(unit->GetEnhanceBlock().enhance_level, 1);
  EXPECT_TRUE(unit->GetEnhanceBlock().denoise);
  // Turning enhancement off still records the values passed along: value1 becomes 5 although the
  // level drops to 0.
  unit->EnableVideoEnhance(false, {5, 6, 7});
  EXPECT_EQ(unit->GetEnhanceBlock().value1, 5);
  EXPECT_EQ(unit->GetEnhanceBlock().enhance_level, 0);
  VideoBeautyPrivateOptions v1;
  // The type of the options selects the overload, and this one travels as processing type 1 where
  // the calls above used type 2.
  unit->EnableBeautyFace(true, v1);
  unit->EnableVideoAutoFraming(true, 0.5);
  // Unlike the first call of this test, this one has something to undo, and it appears in the
  // removed list instead of as another entry in types.
  unit->EnableVideoAutoFraming(false, 0.0);
  EXPECT_EQ(unit->GetVideoProcessPerformance(3), 13);

  track_testing::FakeVideoProcessing* processing = host_->Get([&] { return host_->processing; });
  ASSERT_TRUE(processing);
  EXPECT_EQ(host_->Get([&] { return host_->created_processing; }), 1);
  // Follows the order of the calls: four of type 2 (beauty on, beauty off, image, blur), three of
  // type 3 (enhance, denoise, enhance off), one of type 1 for the older beauty options, and one of
  // type 4 for auto framing. Index 7, checked below, is thus the type 1 call.
  EXPECT_EQ(processing->types, (std::vector<int>{2, 2, 2, 2, 3, 3, 3, 1, 4}));
  EXPECT_EQ(processing->removed, (std::vector<int>{4}));
  EXPECT_FALSE(processing->with_block[7]) << "the first beauty version has no block";

  // The first unit already has its processing object, so the refusal can only be seen on a new
  // unit.
  host_->make_processing = false;
  std::shared_ptr<RtcEngineVideoTrackUnit> other = MakeUnit(2, kTrackKindScreen);
  EXPECT_EQ(other->SetVideoDenoise({RtcEngineVideoDenoiseAuto}), -1) << "no processing object can be made";

  // Ends the processing object and also unbinds the device unit; the track has no device after
  // this.
  unit->UnInitStreamAndCapturer(true);
  EXPECT_EQ(host_->Get([&] { return host_->destroyed_processing; }), 1);
  EXPECT_FALSE(unit->GetVideoDeviceUnit());
}

// The external source: one source for two enables; the camera chosen while
// it is on is the one restored.
TEST_F(VideoTrackUnitTest, ExternalSourceSwitchesDeviceUnits) {
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = MakeUnit(1);
  std::shared_ptr<RtcEngineVideoDeviceUnit> camera_a = unit->GetVideoDeviceUnit();
  std::shared_ptr<RtcEngineVideoDeviceUnit> fed = FedUnit("external");
  EXPECT_EQ(unit->EnableExternalSource(nullptr), -1);
  // Binds the fed unit and sets the camera unit aside. The second call must not do so again, or
  // the fed unit would be saved over the camera and later restored in its place.
  EXPECT_EQ(unit->EnableExternalSource(fed), 0);
  EXPECT_EQ(unit->EnableExternalSource(fed), 0);
  EXPECT_EQ(host_->Get([&] { return host_->sources.size(); }), 1u) << "enabling twice makes one source";
  EXPECT_EQ(unit->GetVideoDeviceUnit(), fed);
  VideoCaptureInfo info;
  unit->GetCaptureInfo(info);
  EXPECT_EQ(info.id, "fed-1") << "capture questions go to the saved unit";

  std::shared_ptr<RtcEngineVideoDeviceUnit> camera_b = FedUnit("camera-b");
  // While the source is on, this replaces the saved unit and leaves the bound one alone, which is
  // why the disable below restores camera_b and not camera_a.
  unit->SetVideoDeviceUnit(camera_b);
  EXPECT_EQ(unit->GetVideoDeviceUnit(), fed) << "the source keeps its unit";
  EXPECT_EQ(unit->DisableExternalSource(), 0);
  EXPECT_EQ(unit->GetVideoDeviceUnit(), camera_b) << "the camera chosen meanwhile is restored";
  EXPECT_FALSE(unit->IsExternalSourceEnabled());
  EXPECT_EQ(host_->Get([&] { return host_->destroyed_sources; }), 1);
  // Disabling twice succeeds, but the source is destroyed only once.
  EXPECT_EQ(unit->DisableExternalSource(), 0);
  EXPECT_EQ(host_->Get([&] { return host_->destroyed_sources; }), 1);

  // When the host makes no source, the call still returns 0 and the camera stays bound. The return
  // value therefore does not tell whether the source is on; IsExternalSourceEnabled does.
  host_->make_sources = false;
  EXPECT_EQ(unit->EnableExternalSource(fed), 0);
  EXPECT_FALSE(unit->IsExternalSourceEnabled());
  EXPECT_EQ(unit->GetVideoDeviceUnit(), camera_b);
}

// ---- Over the fake V4L2 camera ----------------------------------------------------------------

constexpr char kCam[] = "usb-track-cam";

// Runs the track unit down to a capture device. The fake camera and the entry in devices_->cameras
// both carry kCam, and that shared id leads from the manager's unit to the device.
class CameraTrackTest : public VideoTrackUnitTest {
 protected:
  void SetUp() override {
    // Comes first because it creates devices_, which is filled and handed to the manager below.
    VideoTrackUnitTest::SetUp();
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on without the
    // fake.
    ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
    vela_fake_v4l2_reset();
    VelaFakeV4l2Device cam{};
    cam.card = "Track Cam";
    cam.bus_info = kCam;
    ASSERT_EQ(vela_fake_v4l2_add(0, &cam), 0);
    factory_ = std::make_shared<zuv::base::CaptureDeviceFactoryImpl>();
    zuv::base::SetCaptureDeviceFactory(factory_);
    devices_->cameras = {{kVideoDeviceCamera, kCam, "Track Cam", false}};
    manager_.SetHost(devices_);
    // The process id keeps test processes running side by side out of each other's folder. The
    // removal that follows clears what an earlier process with the same id may have left.
    folder_ = std::filesystem::temp_directory_path() / ("vela_track_unit_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override {
    // The order matters: posted work finishes first, then the manager stops its units, and only
    // then do the factory and the fake device behind them go away.
    VideoTrackUnitTest::TearDown();
    manager_.Stop();
    zuv::base::SetCaptureDeviceFactory(nullptr);
    vela_fake_v4l2_reset();
    std::filesystem::remove_all(folder_);
  }
  // Takes the device unit from the manager instead of building a fed one as MakeUnit does, so
  // starting capture opens the fake camera.
  std::shared_ptr<RtcEngineVideoTrackUnit> CameraUnit() {
    auto unit = std::make_shared<RtcEngineVideoTrackUnit>(host_, thread_, 1, kTrackKindCamera, "");
    unit->SetVideoDeviceUnit(manager_.GetDeviceUnit(kCam, kVideoDeviceCamera));
    return unit;
  }

  std::shared_ptr<zuv::base::CaptureDeviceFactoryImpl> factory_;
  RtcEngineVideoDeviceUnitManager manager_;
  std::filesystem::path folder_;
};

// Preview opens the camera and the stream gets its frames; stopping closes it.
TEST_F(CameraTrackTest, PreviewDeliversCameraFramesToTheStream) {
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = CameraUnit();
  EXPECT_FALSE(unit->IsCapturing());
  ASSERT_EQ(unit->StartPreview(), 0);
  std::shared_ptr<FakeLocalStream> stream = StreamOf(*unit);
  ASSERT_TRUE(stream);
  // Frames arrive asynchronously, so the test polls. Asking for three shows a continuing flow and
  // not a single frame.
  EXPECT_TRUE(vela::testing::WaitUntil([&] { return stream->frames.load() >= 3; }));
  EXPECT_TRUE(unit->IsCapturing());
  VideoCaptureInfo info;
  unit->GetCaptureInfo(info);
  EXPECT_EQ(info.id, kCam);
  EXPECT_EQ(info.type, kVideoDeviceCamera);
  unit->StopPreview();
  EXPECT_FALSE(unit->IsCapturing());
  // Read after StopPreview has returned. A frame still on its way would raise the counter during
  // the 150 ms pause and fail the comparison.
  const int frames = stream->frames.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(stream->frames.load(), frames) << "no frames after the stream is detached";
  // Lets go of the device unit before TearDown stops the manager that supplied it.
  unit->UnInitStreamAndCapturer(true);
}

// The pixels are packed as rows of width * 3 bytes without padding. A file that cannot be opened
// leaves the size at 0x0, which the callers' size checks catch.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes with libjpeg directly, independently of the writer under test.
DecodedJpeg DecodeJpeg(const std::string& path) {
  DecodedJpeg out;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return out;
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // Has to stand between these two calls: jpeg_read_header fills in default output settings and
  // would overwrite it, and jpeg_start_decompress fixes the format.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // The output size is valid only once decompression has started.
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  // libjpeg advances output_scanline itself as rows are read. The row pointer is computed before
  // each read, so row 2 of a 33-pixel picture lands at byte 2 * 33 * 3 = 198.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<size_t>(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  fclose(file);
  return out;
}

// A snapshot needs a capturing camera and a stream; an accepted one ends in
// exactly one report; the JPEG lands in a folder made for it and decodes at
// the frame's size and colour.
TEST_F(CameraTrackTest, SnapshotWritesOneJpeg) {
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = CameraUnit();
  // Neither "a" nor "b" exists, since SetUp removed the folder above them, so the snapshot has to
  // create the whole chain.
  const std::string path = (folder_ / "a" / "b" / "shot.jpg").string();
  EXPECT_EQ(unit->TakeSnapshot(path), -1) << "not capturing";
  ASSERT_EQ(unit->StartPreview(), 0);
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return unit->IsCapturing(); }));
  ASSERT_EQ(unit->TakeSnapshot(path), 0);
  std::shared_ptr<FakeLocalStream> stream = StreamOf(*unit);
  // The fake only keeps the callbacks; the test calls them itself and so decides the outcome and
  // the order.
  zuv::base::SnapshotSuccessCallback success = stream->Get([&] { return stream->snapshot_success; });
  zuv::base::SnapshotFailureCallback failure = stream->Get([&] { return stream->snapshot_failure; });
  EXPECT_TRUE(stream->Get([&] { return stream->snapshot_options.mirror; })) << "a camera track mirrors";
  ASSERT_TRUE(success && failure);

  // A 33x17 I420 picture of one colour (pure red in BT.601 limited range).
  const int width = 33;
  // Odd sides make the chroma rounding matter: each chroma plane is 17x9, so the buffer holds 561
  // + 2 * 153 = 867 bytes. Rounding down would give 16x8 and shift the planes.
  const int height = 17;
  ::rtc::scoped_refptr<webrtc::I420Buffer> picture = webrtc::I420Buffer::Create(width, height);
  memset(picture->MutableDataY(), 81, picture->StrideY() * height);
  memset(picture->MutableDataU(), 90, picture->StrideU() * ((height + 1) / 2));
  memset(picture->MutableDataV(), 240, picture->StrideV() * ((height + 1) / 2));
  const size_t size = webrtc::CalcBufferSize(webrtc::VideoType::kI420, width, height);
  uint8_t* bytes = new uint8_t[size];
  // Packs the three planes one after another without the row padding the I420Buffer may have. That
  // is why the strides and offsets below follow from the picture size and not from the buffer's
  // strides.
  webrtc::ExtractBuffer(picture, size, bytes);
  auto frame = std::make_shared<zuv::base::VideoFrame>(bytes, width, height, zuv::base::VideoFrame::kFormatI420, 0, 0);
  frame->y_stride = width;
  // Y fills 33 * 17 = 561 bytes, so U starts at 561. With 17 bytes per row and 9 rows, V starts at
  // 561 + 153 = 714 and ends at 867, the size of the buffer.
  frame->u_offset = width * height;
  frame->u_stride = (width + 1) / 2;
  frame->v_offset = frame->u_offset + frame->u_stride * ((height + 1) / 2);
  frame->v_stride = frame->u_stride;
  success(frame);
  // Arrives after the success has settled the snapshot and must not add a second report.
  failure(std::make_shared<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(3008), "late"));

  const std::vector<FakeTrackHost::Snapshot> reports = host_->Get([&] { return host_->snapshots; });
  ASSERT_EQ(reports.size(), 1u) << "exactly one report";
  EXPECT_EQ(reports[0].path, path);
  EXPECT_EQ(reports[0].track, 1);
  EXPECT_EQ(reports[0].user, "");
  EXPECT_EQ(reports[0].width, width);
  EXPECT_EQ(reports[0].height, height);
  const DecodedJpeg decoded = DecodeJpeg(path);
  ASSERT_EQ(decoded.width, width);
  ASSERT_EQ(decoded.height, height);
  // Picks row 8, column 16: (8 * 33 + 16) * 3 = byte 840.
  const uint8_t* centre = &decoded.rgb[(static_cast<size_t>(height / 2) * width + width / 2) * 3];
  // Limits instead of exact values, because JPEG is lossy and the colour conversion rounds.
  EXPECT_GT(centre[0], 200);
  EXPECT_LT(centre[1], 60);
  EXPECT_LT(centre[2], 60);

  // A failing snapshot reports the failure form once.
  ASSERT_EQ(unit->TakeSnapshot(path), 0);
  // The second attempt left new callbacks in the fake; the ones held so far belong to the snapshot
  // already settled.
  failure = stream->Get([&] { return stream->snapshot_failure; });
  // A null exception must be accepted, and the repeated call must be ignored just like the late
  // failure above.
  failure(nullptr);
  failure(nullptr);
  const std::vector<FakeTrackHost::Snapshot> after = host_->Get([&] { return host_->snapshots; });
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].path, "");
  EXPECT_EQ(after[1].width, 0);
  unit->UnInitStreamAndCapturer(true);
}

// Snapshots are written at quality 80 with 4:2:0 chroma: the first entry of
// the luminance table is the base table's 16 scaled to 40 % (6), and the
// luminance component samples 2x2 against 1x1 for the chroma ones.
TEST(JpegWriterTest, SnapshotsUseQualityEightyAndHalfChroma) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vela_jpeg_q_" + std::to_string(getpid()) + ".jpg")).string();
  // Four bytes per pixel in one flat value. The picture content does not matter, as only the
  // file's headers are examined.
  std::vector<uint8_t> rgba(16 * 16 * 4, 0x40);
  ASSERT_TRUE(SaveRgbaAsJpeg(path, rgba.data(), 16, 16));
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  int first_luma_q = -1;
  std::vector<int> sampling;
  // Walks the segments that follow the two-byte start marker. Each begins with 0xFF, a marker byte
  // and a big-endian length that counts its own two bytes but not the marker, hence the step of 2
  // + length. A segment of length 67 puts the next one 69 bytes further on.
  for (size_t i = 2; i + 4 < bytes.size() && bytes[i] == 0xFF;) {
    const uint8_t marker = bytes[i + 1];
    const size_t length = (bytes[i + 2] << 8) | bytes[i + 3];
    // The low four bits of the byte after the length are the table number, and 0 is the luminance
    // table here. The table's first entry follows directly.
    if (marker == 0xDB && first_luma_q < 0 && (bytes[i + 4] & 0x0F) == 0) first_luma_q = bytes[i + 5];
    if (marker == 0xC0) {
      // In the frame header the component count comes after the length, the precision and the two
      // sizes. Each component then takes three bytes, with its sampling factors in the second:
      // offsets 11, 14 and 17.
      const int components = bytes[i + 9];
      for (int c = 0; c < components; ++c) sampling.push_back(bytes[i + 11 + c * 3]);
    }
    // Compressed data follows the scan header and has no segment lengths, so the walk cannot go
    // beyond it.
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  EXPECT_EQ(first_luma_q, 6);
  // The high four bits hold the horizontal factor and the low four the vertical one, so 0x22 reads
  // as 2x2.
  EXPECT_EQ(sampling, (std::vector<int>{0x22, 0x11, 0x11}));
}

TEST(JpegWriterTest, RefusesBadPicturesAndUnwritablePaths) {
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("vela_jpeg_" + std::to_string(getpid()))).string();
  // Also creates the parent folder, so the refusals of none.jpg below are due to their arguments
  // and not to a missing folder.
  ASSERT_EQ(CreateDirectoryRecursively((folder + "/x/y").c_str()), 0);
  EXPECT_EQ(CreateDirectoryRecursively((folder + "/x/y").c_str()), 0) << "an existing folder is fine";
  std::vector<uint8_t> rgba(8 * 4 * 4, 0x80);
  EXPECT_TRUE(SaveRgbaAsJpeg(folder + "/x/y/ok.jpg", rgba.data(), 8, 4));
  EXPECT_EQ(DecodeJpeg(folder + "/x/y/ok.jpg").width, 8);
  EXPECT_FALSE(SaveRgbaAsJpeg(folder + "/none.jpg", nullptr, 8, 4));
  EXPECT_FALSE(SaveRgbaAsJpeg(folder + "/none.jpg", rgba.data(), 0, 4));
  // A row of 8 pixels needs 8 * 4 = 32 bytes, so 31 is the largest stride that must be refused.
  EXPECT_FALSE(SaveRgbaAsJpeg(folder + "/none.jpg", rgba.data(), 8, 4, 31)) << "stride below the row";
  // The writer creates no folders itself; a caller has to make them first, as done above for x/y.
  EXPECT_FALSE(SaveRgbaAsJpeg(folder + "/missing/none.jpg", rgba.data(), 8, 4)) << "folder not made";
  // The refused calls must not leave an empty file behind either.
  EXPECT_FALSE(std::filesystem::exists(folder + "/none.jpg"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vela::rtc
