// Remote views and sinks: stored lists, binding at the subscription, the
// view registry, updates, transforms and sinks, over a real user registry
// and recording streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine_video_sink.h"
#include "src/video/engine_remote_video.h"
#include "src/video/engine_remote_video_test_util.h"
#include "testing/common/log_lines.h"

namespace vela::rtc::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Enum fields are taken as plain ints and cast, so tests can also pass values no enumerator need
// have, such as render modes 7 and -1. Whatever is left out gives mode 0, mirror 0, colour 0, no
// rotation and no removal mark.
RtcEngineVideoCanvas Canvas(uintptr_t view, int render_mode = 0, int mirror = 0, int32_t color = 0,
                            int rotation = 0, bool remove = false) {
  RtcEngineVideoCanvas canvas;
  canvas.displayView = View(view);
  canvas.renderMode = static_cast<RtcEngineRenderMode>(render_mode);
  canvas.mirrorMode = static_cast<RtcEngineVideoMirrorMode>(mirror);
  canvas.backgroundColor = color;
  canvas.rotation = static_cast<RtcEngineVideoRotation>(rotation);
  canvas.toBeRemoved = remove;
  return canvas;
}

// Reduces a list of canvases to their view numbers, in list order, so one comparison checks
// membership, order and duplicates. A null view shows up as 0.
std::vector<uintptr_t> Views(const std::vector<RtcEngineVideoCanvas>& list) {
  std::vector<uintptr_t> out;
  for (const auto& canvas : list)
    out.push_back(reinterpret_cast<uintptr_t>(canvas.displayView));
  return out;
}

// Copies the list into a vector and hands it to the overload above, so stored and bound views are
// compared the same way.
std::vector<uintptr_t> Views(const std::list<RtcEngineVideoCanvas>& list) {
  return Views(std::vector<RtcEngineVideoCanvas>(list.begin(), list.end()));
}

// Ignores its frames: the sink tests need just an object whose GetSinkImpl pointer can be
// recognised in the recorded calls.
class NullSink : public RtcEngineVideoStreamSink {
 public:
  void OnFrame(RtcEngineVideoFrame&) override {}
};

// Each test gets a fresh host and a video object over it. View calls queue work on the host's task
// thread, so a test must flush, directly or through host_->User, before it looks at streams or
// bindings. Tests that loop over cases replace both members, host first, to start each case
// without earlier views.
class RemoteVideoTest : public ::testing::Test {
 protected:
  RemoteVideoTest() : host_(std::make_shared<FakeRemoteVideoHost>()), video_(std::make_shared<EngineRemoteVideo>(host_)) {}

  // Runs BindRemoteViews on "sub-task-thread" as the subscription path does,
  // with the record as it is then.
  void BindOnSubTaskThread(const std::string& uid, int kind) {
    // The record is read inside the task, not before posting, so it includes what earlier queued
    // tasks wrote, such as a view just stored or a subscription just marked.
    host_->remote->Post(RTC_FROM_HERE, [this, uid, kind] {
      video_->BindRemoteViews(host_->remote->GetRemoteUser(uid), kind);
    });
    // Waits for the posted task, so the caller can check its effects on the next line.
    host_->remote->Flush();
  }
  // Marks the user's camera subscribed, as the subscribe task does.
  void SubscribeCamera(const std::string& uid) {
    // Reading, changing and writing back happen in one task, so no other queued task can change
    // the record in between. There is no flush here: a bind posted afterwards runs later in the
    // same queue and sees the level.
    host_->remote->Post(RTC_FROM_HERE, [this, uid] {
      EngineRemoteUser user = host_->remote->GetRemoteUser(uid);
      user.camera.SetSubscribedLevel(1);
      host_->remote->UpdateRemoteUser(uid, user);
    });
  }

  // Must stay declared before video_: members are initialised in declaration order, and video_'s
  // initialiser reads host_.
  std::shared_ptr<FakeRemoteVideoHost> host_;
  std::shared_ptr<EngineRemoteVideo> video_;
};

// ---- Stored lists ---------------------------------------------------------------

TEST(RemoteViewListTest, StoreAndPrune) {
  // One store and the list of views expected right after it.
  struct Step {
    RtcEngineVideoCanvas config;
    std::vector<uintptr_t> expected;
  };
  // Shared by all the steps, so each expected list builds on the one before: 0x10, then 0x20
  // appended, and so on.
  EngineRemoteUser user;
  // A canvas marked for removal is stored like any other: 0x30 joins the list instead of leaving
  // it. The mark has to survive until the next binding can act on it.
  const Step steps[] = {
      {Canvas(0x10), {0x10}},
      {Canvas(0x20), {0x10, 0x20}},
      {Canvas(0x10, 3), {0x10, 0x20}},             // same view: overwritten in place
      {Canvas(0x30, 0, 0, 0, 0, true), {0x10, 0x20, 0x30}},
      {Canvas(0), {0}},                            // null view: the whole list goes
      {Canvas(0x40), {0, 0x40}},
  };
  for (const Step& step : steps) {
    StoreRemoteViewConfig(user, kRemoteVideoTrackScreen, step.config);
    EXPECT_EQ(Views(user.screen_views), step.expected);
  }
  // The steps named the screen track, so nothing may have leaked into the camera list.
  EXPECT_THAT(user.camera_views, IsEmpty());

  EngineRemoteUser stale;
  for (const RtcEngineVideoCanvas& config : {Canvas(0x10), Canvas(0x20, 0, 0, 0, 0, true), Canvas(0x30)})
    StoreRemoteViewConfig(stale, kRemoteVideoTrackCamera, config);
  // The null entry is put in by hand, between 0x10 and 0x20, because storing one through the
  // function would empty the list first.
  stale.camera_views.insert(stale.camera_views.begin() + 1, Canvas(0));
  StoreRemoteViewConfig(stale, 3, Canvas(0x50));  // other tracks store nothing
  // Track 3 has no list, so pruning it must leave the camera's null and marked entries in place,
  // as the next check shows.
  RemoveStaleRemoteViews(stale, 3);
  EXPECT_EQ(Views(stale.camera_views), (std::vector<uintptr_t>{0x10, 0, 0x20, 0x30}));
  // Pruning drops both kinds of stale entry, the null view and the marked 0x20, and keeps the
  // order of the rest: 0x10, 0, 0x20, 0x30 becomes 0x10, 0x30.
  RemoveStaleRemoteViews(stale, kRemoteVideoTrackCamera);
  EXPECT_EQ(Views(stale.camera_views), (std::vector<uintptr_t>{0x10, 0x30}));

  // The whole canvas is kept.
  EngineRemoteUser whole;
  StoreRemoteViewConfig(whole, kRemoteVideoTrackCamera, Canvas(0x10, 3, 1, 0x123456, 90));
  // Same view with every other field changed. The single entry must then show the second set of
  // values, which rules out a merge that keeps older fields.
  StoreRemoteViewConfig(whole, kRemoteVideoTrackCamera, Canvas(0x10, 2, 2, 0x654321, 180));
  ASSERT_EQ(whole.camera_views.size(), 1u);
  EXPECT_EQ(whole.camera_views[0].renderMode, 2);
  EXPECT_EQ(whole.camera_views[0].mirrorMode, 2);
  EXPECT_EQ(whole.camera_views[0].backgroundColor, 0x654321);
  EXPECT_EQ(whole.camera_views[0].rotation, 180);
}

// ---- Binding -----------------------------------------------------------------------

TEST_F(RemoteVideoTest, ViewStoredBeforeSubscriptionBindsWhenItBecomesActive) {
  // Neither stream is subscribed yet, so both views can be stored but not bound.
  host_->AddUser({"u1", "p1", {{"c1", 1}, {"s1", 2}}});
  EXPECT_EQ(video_->SetRemoteViewConfig(Canvas(0x10, 3, 1, 0x123456, 90), "u1", 1), 0);
  EXPECT_EQ(video_->SetRemoteViewConfig(Canvas(0x20), "u1", 2), 0);
  // host_->User flushes first, so the two queued stores have run by the time the lists are read.
  const EngineRemoteUser stored = host_->User("u1");
  EXPECT_EQ(Views(stored.camera_views), std::vector<uintptr_t>{0x10});
  EXPECT_EQ(Views(stored.screen_views), std::vector<uintptr_t>{0x20});
  EXPECT_TRUE(host_->calls.Has("api SetRemoteViewConfig u1 view=0x10,enableGL=false,remove=false,track=1"));
  auto camera = host_->Stream("c1");
  auto screen = host_->Stream("s1");
  EXPECT_THAT(camera->calls.Lines(), IsEmpty());
  // Merely storing a view creates no registry entry for the stream; that comes with the binding.
  EXPECT_FALSE(video_->HasViewEntry("c1"));

  // Order matters: the level is queued before the bind, which then reads a record with the camera
  // subscribed.
  SubscribeCamera("u1");
  BindOnSubTaskThread("u1", 1);
  // The re-applied view keeps its mode, rotation and colour; the window
  // takes mode and colour with its attach (frames may be arriving already).
  EXPECT_THAT(camera->calls.Lines(),
              ElementsAre("detach 10", "attach 10 1", "mode 10 1", "rotation 10 90", "color 10 12 34 56"));
  // The canvas values arrive translated: mirror mode 1 becomes true, render mode 3 becomes 1, and
  // 0x123456 splits into the bytes 12, 34, 56.
  EXPECT_EQ(camera->attach_settings().at(0x10),
            (zuv::base::WindowRenderSettings{
                .mirror = true, .render_mode = 1, .background_color = std::array<uint8_t, 3>{0x12, 0x34, 0x56}}));
  EXPECT_EQ(Views(video_->BoundViews("c1")), std::vector<uintptr_t>{0x10});
  EXPECT_THAT(screen->calls.Lines(), IsEmpty());
  // Pruning after the bind spares a live view, so a later subscription can apply it again.
  EXPECT_EQ(Views(host_->User("u1").camera_views), std::vector<uintptr_t>{0x10});

  // Once subscribed, a new view binds at once.
  EXPECT_EQ(video_->SetRemoteViewConfig(Canvas(0x30), "u1", 1), 0);
  host_->remote->Flush();
  EXPECT_TRUE(camera->calls.Has("attach 30 0"));
  // The second view joins the first instead of replacing it: one stream can feed several windows.
  EXPECT_EQ(Views(video_->BoundViews("c1")), (std::vector<uintptr_t>{0x10, 0x30}));
  EXPECT_EQ(camera->attached(), (std::set<zuv::base::NativeWindow>{0x10, 0x30}));
}

// Camera views wait for the camera's subscription, screen views for the
// screen share's.
TEST_F(RemoteVideoTest, BindsAtOnceOnlyWhenThatTracksStreamIsSubscribed) {
  struct Case {
    int track;
    bool camera_subscribed;
    bool screen_subscribed;
    bool bound;
  };
  // The second and fourth rows subscribe the other stream only. They would fail if binding checked
  // for any subscription of the user instead of the one for the view's track.
  const Case cases[] = {
      {1, true, false, true},
      {1, false, true, false},
      {2, false, true, true},
      {2, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "track " << c.track << " camera " << c.camera_subscribed << " screen "
                                      << c.screen_subscribed);
    // A new host and video object per row, since a view or a recorded call left from the previous
    // row would spoil the counts.
    host_ = std::make_shared<FakeRemoteVideoHost>();
    video_ = std::make_shared<EngineRemoteVideo>(host_);
    host_->AddUser({"u1", "p1", {{"c1", 1}, {"s1", 2}}, c.camera_subscribed, c.screen_subscribed});
    ASSERT_EQ(video_->SetRemoteViewConfig(Canvas(0x10), "u1", c.track), 0);
    host_->remote->Flush();
    const char* stream = c.track == 1 ? "c1" : "s1";
    EXPECT_EQ(host_->Stream(stream)->attached().count(0x10), c.bound ? 1u : 0u);
    EXPECT_EQ(video_->BoundViews(stream).size(), c.bound ? 1u : 0u);
    // The other track's stream must stay untouched in every row, bound or not.
    EXPECT_THAT(host_->Stream(c.track == 1 ? "s1" : "c1")->calls.Lines(), IsEmpty());
    const EngineRemoteUser user = host_->User("u1");
    // The view is stored in all rows, including those where it could not be bound, so a later
    // subscription still finds it.
    EXPECT_EQ(Views(c.track == 1 ? user.camera_views : user.screen_views), std::vector<uintptr_t>{0x10});
  }
}

// A task still queued when the object goes finds nothing and does nothing.
TEST_F(RemoteVideoTest, QueuedTaskOutlivedByItsObjectDoesNothing) {
  host_->AddUser({"u1", "p1", {{"c1", 1}}, true});
  // Holds the task thread back: the first task blocks on this mutex, which the test thread owns,
  // so the two view calls queue up behind it and cannot start early.
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  host_->remote->Post(RTC_FROM_HERE, [&gate] { std::lock_guard<std::mutex> wait(gate); });
  // Returns 0 although nothing has run yet: the result says the call was accepted, not that the
  // view was bound.
  ASSERT_EQ(video_->SetRemoteViewConfig(Canvas(0x10), "u1", 1), 0);
  ASSERT_EQ(video_->UpdateRemoteViewConfig(Canvas(0x10, 2), "u1", 1), 0);
  // Destroys the object while both of its tasks are still waiting. Unlocking before this would let
  // them run against a live object and the test would prove nothing.
  video_.reset();
  hold.unlock();
  host_->remote->Flush();
  EXPECT_THAT(host_->Stream("c1")->calls.Lines(), IsEmpty());
  // The list is empty too, because storing happens inside the skipped task and not in the call
  // itself.
  EXPECT_THAT(host_->User("u1").camera_views, IsEmpty());
}

TEST_F(RemoteVideoTest, RemovalDetachesAndErasesTheViewButKeepsTheStreamEntry) {
  host_->AddUser({"u1", "p1", {{"c1", 1}}, true});
  video_->SetRemoteViewConfig(Canvas(0x10), "u1", 1);
  video_->SetRemoteViewConfig(Canvas(0x20), "u1", 1);
  host_->remote->Flush();
  auto camera = host_->Stream("c1");
  // Forgets the calls from setting up, so the checks below see just what the removal causes.
  camera->calls.Clear();

  EXPECT_EQ(video_->SetRemoteViewConfig(Canvas(0x10, 0, 0, 0, 0, true), "u1", 1), 0);
  host_->remote->Flush();
  // A removal is a single detach: no attach, mode, rotation or colour call follows it, unlike a
  // normal bind.
  EXPECT_THAT(camera->calls.Lines(), ElementsAre("detach 10"));
  EXPECT_EQ(Views(video_->BoundViews("c1")), std::vector<uintptr_t>{0x20});
  EngineRemoteUser user = host_->User("u1");
  // The record keeps 0x10, in its old place and now marked, although the registry has dropped it.
  // The two lists differ on purpose until the next subscription prunes the record.
  ASSERT_EQ(Views(user.camera_views), (std::vector<uintptr_t>{0x10, 0x20}));
  EXPECT_TRUE(user.camera_views[0].toBeRemoved);

  video_->SetRemoteViewConfig(Canvas(0x20, 0, 0, 0, 0, true), "u1", 1);
  host_->remote->Flush();
  EXPECT_THAT(video_->BoundViews("c1"), IsEmpty());
  // An entry with no views left is still an entry; EraseRemoteView is what takes it away.
  EXPECT_TRUE(video_->HasViewEntry("c1"));
  EXPECT_THAT(camera->attached(), IsEmpty());

  // The next subscription applies the removals again, then prunes them.
  BindOnSubTaskThread("u1", 1);
  EXPECT_THAT(host_->User("u1").camera_views, IsEmpty());
  EXPECT_EQ(camera->calls.Count("attach"), 0);
}

// A null view stands for all views of that track: one call releases every window of the stream,
// however many were bound.
TEST_F(RemoteVideoTest, NullViewKeepsOnlyItsEntryAndDetachesEverything) {
  host_->AddUser({"u1", "p1", {{"c1", 1}}, true});
  video_->SetRemoteViewConfig(Canvas(0x10), "u1", 1);
  video_->SetRemoteViewConfig(Canvas(0x20), "u1", 1);
  host_->remote->Flush();
  auto camera = host_->Stream("c1");
  camera->calls.Clear();

  EXPECT_EQ(video_->SetRemoteViewConfig(Canvas(0), "u1", 1), 0);
  host_->remote->Flush();
  EXPECT_THAT(camera->calls.Lines(), ElementsAre("detach-all"));
  // Both earlier views are gone from the record, and the null entry stands in for them so that a
  // later bind would repeat the release.
  EXPECT_EQ(Views(host_->User("u1").camera_views), std::vector<uintptr_t>{0});
  EXPECT_THAT(video_->BoundViews("c1"), IsEmpty());
  EXPECT_TRUE(video_->HasViewEntry("c1"));

  // The null entry has done its work once a bind has applied it, so pruning leaves the list empty.
  BindOnSubTaskThread("u1", 1);
  EXPECT_THAT(host_->User("u1").camera_views, IsEmpty());
}

TEST_F(RemoteVideoTest, OneViewOnTwoUsersCamerasKeepsBothBindingsAndOnlyLogs) {
  ::vela::testing::LineRecorder lines;
  host_->AddUser({"u1", "p1", {{"c1", 1}}, true});
  host_->AddUser({"u2", "p2", {{"c2", 1}}, true});
  ::testing::internal::CaptureStdout();
  // The order of these calls decides the log line: u1 binds first, so it is the bind for u2 that
  // finds the view taken and names c1.
  video_->SetRemoteViewConfig(Canvas(0x10), "u1", 1);
  video_->SetRemoteViewConfig(Canvas(0x10), "u2", 1);
  // Has to come before the capture ends, since the binding and its log line are produced by the
  // queued tasks.
  host_->remote->Flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The warning must go through the log and not be printed to standard output.
  EXPECT_EQ(out.find("displayview"), std::string::npos) << out;
  EXPECT_EQ(lines.Count("displayview already be used by stream c1"), 1u);
  EXPECT_EQ(lines.Count("displayview already be used by stream c2"), 0u);
  // The later bind does not take the view away from the earlier stream, neither in the registry
  // nor, as checked below, at the renderer.
  EXPECT_EQ(Views(video_->BoundViews("c1")), std::vector<uintptr_t>{0x10});
  EXPECT_EQ(Views(video_->BoundViews("c2")), std::vector<uintptr_t>{0x10});
  EXPECT_TRUE(host_->Stream("c1")->attached().count(0x10));
  EXPECT_TRUE(host_->Stream("c2")->attached().count(0x10));
}

TEST_F(RemoteVideoTest, RenderSettingsReachTheRenderer) {
  struct Case {
    int render_mode;
    int mirror;
    int32_t color;
    int rotation;
    const char* mode_line;
    const char* attach_line;
    const char* color_line;
    // What the attach itself carries to the window.
    zuv::base::WindowRenderSettings settings;
  };
  using Rgb = std::array<uint8_t, 3>;
  // Render modes map 0 to 5, 1 to 2, 2 to 0 and 3 to 1; anything else, here 7 and -1, falls back
  // to 2. Mirror is on for mode 1 and off for 0 and 2. Colours use the low 24 bits, so 0x7f000001
  // gives 00 00 01 and -1 gives ff ff ff.
  const Case cases[] = {
      {0, 0, 0x123456, 0, "mode 10 5", "attach 10 0", "color 10 12 34 56", {false, 5, Rgb{0x12, 0x34, 0x56}}},
      {1, 1, 0xffffff, 90, "mode 10 2", "attach 10 1", "color 10 ff ff ff", {true, 2, Rgb{0xff, 0xff, 0xff}}},
      {2, 2, 0x00ff00, 180, "mode 10 0", "attach 10 0", "color 10 00 ff 00", {false, 0, Rgb{0, 0xff, 0}}},
      {3, 0, 0x0000ff, 270, "mode 10 1", "attach 10 0", "color 10 00 00 ff", {false, 1, Rgb{0, 0, 0xff}}},
      {7, 1, 0x7f000001, 0, "mode 10 2", "attach 10 1", "color 10 00 00 01", {true, 2, Rgb{0, 0, 1}}},
      {-1, 0, -1, 0, "mode 10 2", "attach 10 0", "color 10 ff ff ff", {false, 2, Rgb{0xff, 0xff, 0xff}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.render_mode);
    host_ = std::make_shared<FakeRemoteVideoHost>();
    video_ = std::make_shared<EngineRemoteVideo>(host_);
    host_->AddUser({"u1", "p1", {{"c1", 1}}, true});
    ASSERT_EQ(video_->SetRemoteViewConfig(Canvas(0x10, c.render_mode, c.mirror, c.color, c.rotation), "u1", 1), 0);
    host_->remote->Flush();
    // The order is part of the check: an old attachment is released first, and the view's own
    // settings follow once it is attached.
    EXPECT_THAT(host_->Stream("c1")->calls.Lines(),
                ElementsAre("detach 10", c.attach_line, c.mode_line, "rotation 10 " + std::to_string(c.rotation),
                            c.color_line));
    EXPECT_EQ(host_->Stream("c1")->attach_settings().at(0x10), c.settings);
  }
  // The first value past the known range and the lowest possible int both take the fallback.
  EXPECT_EQ(MapRenderMode(4), 2);
  EXPECT_EQ(MapRenderMode(INT32_MIN), 2);
}

// ---- Updates -----------------------------------------------------------------------

TEST_F(RemoteVideoTest, UpdateViewConfig) {
  struct Case {
    const char* name;
    RtcEngineVideoCanvas config;
    const char* uid;
    int track;
    const char* log_line;  // expected once; null: none of the three
    std::vector<std::string> stream_calls;
    int bound_mode;  // the registry entry of view 0x10 afterwards
  };
  // The registry entry changes even where the stream is not found: view 0x10 was bound with mode
  // 0, yet ends at 3 for track 3 and at 2 for u2. The lookup goes by the view, so naming u2 still
  // reaches the entry under c1.
  const Case cases[] = {
      {"never bound", Canvas(0x99, 3), "u1", 1, "no matched displayView found!", {}, 0},
      {"track 3", Canvas(0x10, 3), "u1", 3, "no valid stream found!", {}, 3},
      {"stream gone", Canvas(0x10, 2), "u2", 1, "no conference info!", {}, 2},
      {"camera",
       Canvas(0x10, 2, 1, 0xabcdef, 270, true),
       "u1",
       1,
       nullptr,
       {"view-mirror 10 1", "view-mode 10 0", "rotation 10 270", "color 10 ab cd ef"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeRemoteVideoHost>();
    video_ = std::make_shared<EngineRemoteVideo>(host_);
    host_->AddUser({"u1", "p1", {{"c1", 1}}, true});
    // c2 is in the user's record but withheld from the host, so looking up its stream gives null.
    host_->AddUser({"u2", "p2", {{"c2", 1}}, true}, {"c2"});
    video_->SetRemoteViewConfig(Canvas(0x10), "u1", 1);
    host_->remote->Flush();
    auto camera = host_->Stream("c1");
    camera->calls.Clear();
    ::vela::testing::LineRecorder lines;

    // All four cases return 0, since the outcome is known only when the queued task runs and then
    // shows in the log.
    EXPECT_EQ(video_->UpdateRemoteViewConfig(c.config, c.uid, c.track), 0);
    host_->remote->Flush();
    for (const char* line : {"no matched displayView found!", "no valid stream found!", "no conference info!"})
      EXPECT_EQ(lines.Count(line), c.log_line && std::string(line) == c.log_line ? 1u : 0u) << line;
    // On success the mirror and mode calls are the view forms, and there is no detach or attach:
    // the window stays bound while its settings change.
    EXPECT_EQ(camera->calls.Lines(), c.stream_calls);
    const auto bound = video_->BoundViews("c1");
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound.front().renderMode, c.bound_mode);
  }
  // The stored entry takes the update's settings, not its removal mark, so
  // the next subscription re-applies them.
  const EngineRemoteUser user = host_->User("u1");
  ASSERT_EQ(user.camera_views.size(), 1u);
  EXPECT_EQ(user.camera_views[0].renderMode, 2);
  EXPECT_EQ(user.camera_views[0].backgroundColor, 0xabcdef);
  EXPECT_FALSE(user.camera_views[0].toBeRemoved);
  // The registry entry, unlike the stored one, does take over the removal mark, even though the
  // update itself detaches nothing.
  EXPECT_TRUE(video_->BoundViews("c1").front().toBeRemoved);
  host_->Stream("c1")->calls.Clear();
  // Had the mark been stored, this bind would detach the view; instead it attaches it again with
  // the updated mode 2, sent as 0, and the updated colour.
  BindOnSubTaskThread("u1", 1);
  EXPECT_TRUE(host_->Stream("c1")->calls.Has("mode 10 0"));
  EXPECT_TRUE(host_->Stream("c1")->calls.Has("color 10 ab cd ef"));

  // A null view is refused in the call itself, so there is no task to flush.
  EXPECT_EQ(video_->UpdateRemoteViewConfig(Canvas(0), "u1", 1), -1);
}

// ---- Refusals, sinks and transforms ---------------------------------------------------------

// Null uids are refused by every remote call (no task, no change).
TEST_F(RemoteVideoTest, NullUidIsRefused) {
  NullSink sink;
  // Both streams are present and subscribed, so a call that slipped through would leave a trace on
  // one of them.
  host_->AddUser({"u1", "p1", {{"c1", 1}, {"s1", 2}}, true, true});
  EXPECT_EQ(video_->SetRemoteViewConfig(Canvas(0x10), nullptr, 1), -1);
  EXPECT_EQ(video_->UpdateRemoteViewConfig(Canvas(0x10), nullptr, 1), -1);
  EXPECT_EQ(video_->SetRemoteViewTransform(Canvas(0x10), nullptr), -1);
  EXPECT_EQ(video_->AddRemoteVideoSink(&sink, nullptr, 1), -1);
  EXPECT_EQ(video_->RemoveRemoteVideoSink(&sink, nullptr, 1), -1);
  host_->remote->Flush();
  // The refused call is still reported.
  EXPECT_TRUE(host_->calls.Has("api SetRemoteViewConfig <null> view=0x10,enableGL=false,remove=false,track=1"));
  EXPECT_THAT(host_->Stream("c1")->calls.Lines(), IsEmpty());
  EXPECT_THAT(host_->Stream("s1")->calls.Lines(), IsEmpty());
  // No record was created for the null uid; u1's is still the only one.
  EXPECT_EQ(host_->remote->size(), 1u);
}

// Without a registry nothing can be stored or found: the view calls are
// refused, a sink cannot be added and removing one has nothing to do.
TEST_F(RemoteVideoTest, WithoutRegistry) {
  NullSink sink;
  host_->AddUser({"u1", "p1", {{"c1", 1}}, true});
  // The registry itself lives on in host_->remote, with u1 in it; the host just stops handing it
  // out. That is why the test can still flush it and read the record directly.
  host_->registry_present = false;
  EXPECT_EQ(video_->SetRemoteViewConfig(Canvas(0x10), "u1", 1), -1);
  EXPECT_EQ(video_->UpdateRemoteViewConfig(Canvas(0x10), "u1", 1), -1);
  EXPECT_EQ(video_->SetRemoteViewTransform(Canvas(0x10), "u1"), -1);
  EXPECT_EQ(video_->AddRemoteVideoSink(&sink, "u1", 1), -1);
  // Differs from adding on purpose of the result alone: with no registry there is no stream to
  // remove from, which counts as done.
  EXPECT_EQ(video_->RemoveRemoteVideoSink(&sink, "u1", 1), 0);
  EXPECT_EQ(video_->SetRemoteViewConfigInternal(Canvas(0x10), "u1", 1), -1);
  video_->BindRemoteViews(host_->remote->GetRemoteUser("u1"), 1);
  host_->remote->Flush();
  EXPECT_THAT(host_->Stream("c1")->calls.Lines(), IsEmpty());
  EXPECT_THAT(host_->remote->GetRemoteUser("u1").camera_views, IsEmpty());
}

TEST_F(RemoteVideoTest, RemoteSinks) {
  NullSink sink;
  // The stream is given the object behind GetSinkImpl, not the sink itself. Adding and removing
  // must pass the same pointer, so both are compared with this one value.
  const std::string impl = Hex(reinterpret_cast<uintptr_t>(sink.GetSinkImpl()));
  host_->AddUser({"u1", "p1", {{"c1", 1}, {"s1", 2}}});
  host_->AddUser({"u2", "p2", {{"c2", 1}}}, {"c2"});
  struct Case {
    bool add;
    bool null_sink;
    const char* uid;
    int track;
    int result;
    const char* stream;  // the stream that gets the call; null: none
    const char* log_line;
  };
  // Bad arguments, a null sink or a track other than 1 or 2, give -1 both ways. A missing user or
  // stream is -1 when adding but 0 when removing. A known user without a stream of that track
  // counts as no valid user, as with u2 and track 2.
  const Case cases[] = {
      {true, false, "u1", 1, 0, "c1", "AddRemoteVideoSink success!"},
      {true, false, "u1", 2, 0, "s1", "AddRemoteVideoSink success!"},
      {true, true, "u1", 1, -1, nullptr, nullptr},
      {true, false, "u1", 0, -1, nullptr, nullptr},
      {true, false, "u1", 3, -1, nullptr, nullptr},
      {true, false, "nobody", 1, -1, nullptr, "no valid user found!"},
      {true, false, "u2", 2, -1, nullptr, "no valid user found!"},
      {true, false, "u2", 1, -1, nullptr, "no conference info!"},
      {false, false, "u1", 1, 0, "c1", "RemoveRemoteVideoSink success!"},
      {false, true, "u1", 1, -1, nullptr, nullptr},
      {false, false, "u1", 3, -1, nullptr, nullptr},
      {false, false, "nobody", 1, 0, nullptr, "no valid user found!"},
      {false, false, "u2", 1, 0, nullptr, "no conference info!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.add ? "add " : "remove ") + c.uid + " " + std::to_string(c.track));
    // The rows share one host, so the recorded calls are cleared before each instead of building
    // everything anew.
    host_->Stream("c1")->calls.Clear();
    host_->Stream("s1")->calls.Clear();
    ::vela::testing::LineRecorder lines;
    RtcEngineVideoStreamSink* target = c.null_sink ? nullptr : &sink;
    const int result =
        c.add ? video_->AddRemoteVideoSink(target, c.uid, c.track) : video_->RemoveRemoteVideoSink(target, c.uid, c.track);
    EXPECT_EQ(result, c.result);
    // Both streams are checked in each row, so a sink that reached the wrong track would be
    // caught. No flush is needed: the sink call is made before the function returns.
    for (const char* id : {"c1", "s1"}) {
      if (c.stream && std::string(c.stream) == id)
        EXPECT_THAT(host_->Stream(id)->calls.Lines(), ElementsAre((c.add ? "add-sink " : "remove-sink ") + impl));
      else
        EXPECT_THAT(host_->Stream(id)->calls.Lines(), IsEmpty()) << id;
    }
    if (c.log_line) {
      EXPECT_EQ(lines.Count(c.log_line), 1u);
    }
  }
}

// The call takes no track and works on the screen share: u3, who has just a camera, is treated as
// no valid user. The stream need not be subscribed.
TEST_F(RemoteVideoTest, ScreenShareTransform) {
  host_->AddUser({"u1", "p1", {{"c1", 1}, {"s1", 2}}});
  host_->AddUser({"u2", "p2", {{"s2", 2}}}, {"s2"});
  host_->AddUser({"u3", "p3", {{"c3", 1}}});
  struct Case {
    RtcEngineVideoCanvas config;
    const char* uid;
    int result;
    const char* log_line;
  };
  const Case cases[] = {
      {Canvas(0x10), "u1", 0, nullptr},
      {Canvas(0), "u1", -1, "SetViewTransform failed, nullptr view"},
      {Canvas(0x10), "u3", -1, "SetViewTransform no valid user found!"},
      {Canvas(0x10), "nobody", -1, "SetViewTransform no valid user found!"},
      {Canvas(0x10), "u2", -1, "SetViewTransform no stream found!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    ::vela::testing::LineRecorder lines;
    EXPECT_EQ(video_->SetRemoteViewTransform(c.config, c.uid), c.result);
    if (c.log_line) {
      EXPECT_EQ(lines.Count(c.log_line), 1u);
    }
  }
  // The calls are not cleared between rows, so this single line also shows that none of the
  // failing rows reached s1.
  EXPECT_THAT(host_->Stream("s1")->calls.Lines(), ElementsAre("transform 10 1 0 0 0.5 0.5"));
  EXPECT_THAT(host_->Stream("c1")->calls.Lines(), IsEmpty());
  EXPECT_THAT(host_->Stream("c3")->calls.Lines(), IsEmpty());
}

// The internal form does its work in the call and returns the outcome, so a missing stream gives
// -1 here, where the queued form would already have answered 0.
TEST_F(RemoteVideoTest, InternalBindingNeedsTheUsersStream) {
  host_->AddUser({"u1", "p1", {{"c1", 1}}});
  host_->AddUser({"u2", "p2", {{"c2", 1}}}, {"c2"});
  struct Case {
    const char* uid;
    int track;
    const char* log_line;
  };
  const Case cases[] = {
      {"u1", 2, "no valid stream found!"},
      {"u1", 3, "no valid stream found!"},
      {"nobody", 1, "no valid stream found!"},
      {"u2", 1, "no conference info!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " " + std::to_string(c.track));
    ::vela::testing::LineRecorder lines;
    // Called directly from the test thread, with nothing to flush before the checks.
    EXPECT_EQ(video_->SetRemoteViewConfigInternal(Canvas(0x10), c.uid, c.track), -1);
    EXPECT_EQ(lines.Count(c.log_line), 1u);
    EXPECT_EQ(lines.Count("SetRemoteViewConfigInternal success"), 0u);
  }
  EXPECT_THAT(host_->Stream("c1")->calls.Lines(), IsEmpty());
  // A failed bind must not leave an empty entry behind for the stream.
  EXPECT_FALSE(video_->HasViewEntry("c2"));
}

TEST_F(RemoteVideoTest, EndedStreamLosesItsEntryWithoutDetaching) {
  host_->AddUser({"u1", "p1", {{"c1", 1}}, true});
  video_->SetRemoteViewConfig(Canvas(0x10), "u1", 1);
  host_->remote->Flush();
  ASSERT_TRUE(video_->HasViewEntry("c1"));
  auto camera = host_->Stream("c1");
  camera->calls.Clear();
  video_->EraseRemoteView("c1");
  // An id without an entry is simply ignored.
  video_->EraseRemoteView("unknown");
  EXPECT_FALSE(video_->HasViewEntry("c1"));
  EXPECT_THAT(camera->calls.Lines(), IsEmpty());
  // An update now finds nothing to change.
  ::vela::testing::LineRecorder lines;
  // The view is still in the user's record, but updates look in the registry of bound views, so
  // the stored copy does not count as a match.
  video_->UpdateRemoteViewConfig(Canvas(0x10, 2), "u1", 1);
  host_->remote->Flush();
  EXPECT_EQ(lines.Count("no matched displayView found!"), 1u);
}

// ---- Threads ---------------------------------------------------------------------------

// Views set from several threads while the subscription path writes the
// record and binds on "sub-task-thread": no stored view and no binding is
// lost.
TEST_F(RemoteVideoTest, ConcurrentViewCallsKeepEveryBinding) {
  // The camera is subscribed from the start, so each view set below is bound by its own task as
  // well as by the repeated binds.
  host_->AddUser({"u1", "p1", {{"c1", 1}}, true});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::atomic<bool> stop{false};
  // Keeps rewriting the whole record while views are added. Read and write share one task, as
  // storing a view does, so neither can overwrite the other; a copy taken outside the task could
  // put back a list without the newest view.
  std::thread subscription([&] {
    while (!stop.load()) {
      host_->remote->Post(RTC_FROM_HERE, [this] {
        EngineRemoteUser user = host_->remote->GetRemoteUser("u1");
        user.camera.UpdateStateAndElapse(3);
        host_->remote->UpdateRemoteUser("u1", user);
        video_->BindRemoteViews(user, 1);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      // Every fifth pass also binds from a copy of the record read on this thread. By the time
      // that bind runs the copy may lack newer views, and those must stay stored and bound all the
      // same.
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range, as 25 views fit well within the step of 0x100: thread 3
        // ends at 0x1318. No two calls share a view, so 100 different ones are expected.
        EXPECT_EQ(video_->SetRemoteViewConfig(Canvas(0x1000 + t * 0x100 + i), "u1", 1), 0);
        // Off the thread, binding moves itself there.
        if (i % 5 == 0)
          video_->BindRemoteViews(host_->remote->GetRemoteUser("u1"), 1);
      }
    });
  }
  // The callers finish before the subscription thread is told to stop, so the competing writes
  // last through the final view call. The flush comes after both, when nothing can be queued any
  // more.
  for (std::thread& caller : callers)
    caller.join();
  stop.store(true);
  subscription.join();
  host_->remote->Flush();

  std::set<uintptr_t> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      expected.insert(0x1000 + t * 0x100 + i);
  const std::vector<uintptr_t> stored = Views(host_->User("u1").camera_views);
  EXPECT_EQ(std::set<uintptr_t>(stored.begin(), stored.end()), expected);
  // The set comparison above hides repeats; equal sizes show that no view was stored twice.
  EXPECT_EQ(stored.size(), expected.size());
  const std::vector<uintptr_t> bound = Views(video_->BoundViews("c1"));
  EXPECT_EQ(std::set<uintptr_t>(bound.begin(), bound.end()), expected);
  // The third place to agree: the windows the stream itself holds, after all the detach and attach
  // pairs of repeated binding.
  std::set<zuv::base::NativeWindow> attached = host_->Stream("c1")->attached();
  EXPECT_EQ(std::set<uintptr_t>(attached.begin(), attached.end()), expected);
}

}  // namespace
}  // namespace vela::rtc::test
