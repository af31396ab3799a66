/*
 * Checks the registry of remote users and the worker thread it owns through their public calls.
 * Record tests read a user by value, change the copy and write it back whole, while the
 * bookkeeping calls change single fields of the stored record by user id and subscribe type. Task
 * tests follow the cycle of add request, take requests, mark running, complete. Thread tests that
 * depend on what is still queued block the worker with a first task waiting on a promise, change
 * the conditions, release it and then wait before they read results. The clock override is shared
 * beyond one manager, so the test that installs it also removes it.
 */
#include "src/publish/engine_remote_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "sdk/base/runtime/thread_proxy.h"
#include "sdk/base/streams/stream.h"
#include "src/publish/publish_test_fakes.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"

namespace vela::rtc {
namespace {

using ::vela::testing::WaitUntil;

// Builds a stream record for the tests. In the media queries below video type 1 counts as camera,
// 2 as screen sharing and audio type 0 as audio, while 5 counts as none of them. The stream object
// stays null unless a test needs SSRCs.
EngineRemoteStreamInfo Stream(const std::string& id, int video_type, int audio_type,
                              std::shared_ptr<zuv::conference::RemoteStream> stream = nullptr) {
  EngineRemoteStreamInfo info;
  info.stream_id = id;
  info.video_type = video_type;
  info.audio_type = audio_type;
  info.stream = std::move(stream);
  return info;
}

// What a join handler does: add, fill in, write back.
void Join(EngineRemoteManager& manager, const std::string& uid, std::vector<EngineRemoteStreamInfo> streams = {},
          const std::string& pid = "") {
  // `user` is a copy, so nothing set below is visible to other calls until UpdateRemoteUser. The
  // add must come first, because a write-back for an id that has no record stores nothing.
  EngineRemoteUser user = manager.GetOrAddRemoteUser(uid);
  user.uid = uid;
  // Without a `pid` the participant id follows from the user id, "a" giving "p-a", so users differ
  // in it unless a test passes the same one on purpose.
  user.participant_id = pid.empty() ? "p-" + uid : pid;
  user.online = true;
  for (auto& s : streams)
    user.streams[s.stream_id] = s;
  manager.UpdateRemoteUser(uid, user);
}

// Drops the keys and keeps the flags, so one comparison with four `false` values checks both that
// there are exactly four levels and that all of them are off.
std::vector<bool> Levels(const EngineRemoteSubscribeState& state) {
  std::vector<bool> values;
  for (const auto& [key, on] : state.subscribed_levels)
    values.push_back(on);
  return values;
}

// ---- Records and defaults ---------------------------------------------------------

TEST(EngineRemoteManagerRecords, DefaultsAfterChanges) {
  // `before` prepares a fresh manager, then "x" is read with or without adding it. `stored` is the
  // record count after that read: 0 for the plain reads shows that GetRemoteUser returns defaults
  // without inserting anything.
  struct Case {
    const char* name;
    std::function<void(EngineRemoteManager&)> before;
    bool add;  // GetOrAddRemoteUser (else GetRemoteUser)
    bool audio_want, camera_want, screen_want;
    int prefer;
    size_t stored;
  };
  const Case cases[] = {
      {"absent user", [](EngineRemoteManager&) {}, false, true, true, true, 1, 0},
      {"added with the built-in defaults", [](EngineRemoteManager&) {}, true, true, true, true, 1, 1},
      {"video default off, type 3",
       [](EngineRemoteManager& m) {
         m.SetDefaultSubscribeVideo(false);
         m.SetDefaultVideoStreamType(3);
       },
       true, true, false, false, 3, 1},
      {"audio default off", [](EngineRemoteManager& m) { m.SetDefaultSubscribeAudio(false); }, true, false, true, true,
       1, 1},
      {"all-users request off leaves the default",
       [](EngineRemoteManager& m) {
         // "a" exists when the bulk request arrives and "x" does not, so "x" still starts with
         // video wanted. The count is 2: "a" from the join and "x" from the read that adds.
         Join(m, "a");
         m.SetAllUsersVideoRequest(false);
       },
       true, true, true, true, 1, 2},
      {"write-back of an absent id stores nothing",
       [](EngineRemoteManager& m) {
         // A write-back needs an existing record. A handler that still holds a copy of a user who
         // has been removed therefore cannot bring that user back by writing it.
         EngineRemoteUser user;
         user.uid = "x";
         user.online = true;
         m.UpdateRemoteUser("x", user);
       },
       false, true, true, true, 1, 0},
      {"removed user reads as absent",
       [](EngineRemoteManager& m) {
         Join(m, "x");
         m.RemoveRemoteUser("x");
       },
       false, true, true, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRemoteManager manager;
    c.before(manager);
    EngineRemoteUser user = c.add ? manager.GetOrAddRemoteUser("x") : manager.GetRemoteUser("x");
    EXPECT_TRUE(user.uid.empty());
    EXPECT_FALSE(user.online);
    EXPECT_EQ(user.audio.want_sub, c.audio_want);
    EXPECT_EQ(user.camera.want_sub, c.camera_want);
    EXPECT_EQ(user.screen.want_sub, c.screen_want);
    EXPECT_EQ(user.camera.prefer_type, c.prefer);
    EXPECT_EQ(user.audio.want_source, kChannelAudioUser);
    for (const auto* state : {&user.audio, &user.camera, &user.screen}) {
      EXPECT_EQ(Levels(*state), std::vector<bool>(4, false));
      EXPECT_EQ(state->state, 0);
      EXPECT_EQ(state->pending_tasks, 0);
    }
    EXPECT_EQ(user.camera.private_options.second_value, 120000);
    EXPECT_EQ(manager.size(), c.stored);
    // The stored copy keeps an empty uid until a caller writes one.
    EXPECT_TRUE(manager.GetRemoteUser("x").uid.empty());
  }
}

TEST(EngineRemoteManagerRecords, BulkChangesReachStoredRecordsOnly) {
  EngineRemoteManager manager;
  Join(manager, "a");
  // The two calls reach differently far. The video request changes stored records and leaves the
  // default on, so "b", added later, wants video. The stream type changes both: "a" is switched to
  // 4 and "b" starts with 4.
  manager.SetAllUsersVideoRequest(false);
  manager.SetDefaultVideoStreamType(4);
  EngineRemoteUser a = manager.GetRemoteUser("a");
  EXPECT_FALSE(a.camera.want_sub);
  EXPECT_FALSE(a.screen.want_sub);
  EXPECT_EQ(a.camera.prefer_type, 4);
  EXPECT_TRUE(manager.DefaultSubscribeVideo());
  EXPECT_EQ(manager.DefaultVideoStreamType(), 4);
  EngineRemoteUser b = manager.GetOrAddRemoteUser("b");
  EXPECT_TRUE(b.camera.want_sub);
  EXPECT_EQ(b.camera.prefer_type, 4);
}

TEST(EngineRemoteManagerRecords, EmptyIdsChangeNothing) {
  EngineRemoteManager manager;
  // An empty id gets a default record back, but none is stored, as the size of 0 below confirms.
  // Callers cannot tell this from a newly added user by the uid, which is empty in both cases.
  EXPECT_TRUE(manager.GetOrAddRemoteUser("").uid.empty());
  manager.AddPendingTask("", kSubscribeTypeCamera);
  manager.SetCameraNeedUpdate("", true);
  manager.SetTaskRunning("", kSubscribeTypeScreen, true);
  EXPECT_EQ(manager.size(), 0u);
  EXPECT_FALSE(manager.HasPendingTask("", kSubscribeTypeCamera, false));
  EXPECT_TRUE(manager.GetRemoteUserByParticipantId("").uid.empty());
}

TEST(EngineRemoteManagerRecords, LookupsInUserIdOrder) {
  EngineRemoteManager manager;
  // Two users hold the same participant id. "b" joins first, yet the lookup answers "a", since the
  // walk goes by user id and not by time of joining.
  Join(manager, "b", {}, "shared");
  Join(manager, "a", {}, "shared");
  Join(manager, "c", {}, "pc");
  manager.GetOrAddRemoteUser("d");  // not joined: stays offline
  EXPECT_EQ(manager.GetRemoteUserByParticipantId("shared").uid, "a");
  EXPECT_EQ(manager.GetRemoteUserByParticipantId("pc").uid, "c");
  EXPECT_TRUE(manager.GetRemoteUserByParticipantId("none").uid.empty());
  EXPECT_EQ(manager.GetOnlineRemoteUsers(), (std::vector<std::string>{"a", "b", "c"}));
  // The one-field lookups answer what the record lookups hold.
  struct Case {
    const char* key;
    const char* participant_of_uid;
    const char* uid_of_participant;
  };
  // Every key is tried both as a user id and as a participant id, so "a" finds a participant but
  // no user, and "shared" the reverse. "d" has a record that was never filled in and reads the
  // same as an unknown key.
  const Case cases[] = {
      {"a", "shared", ""},  {"b", "shared", ""}, {"c", "pc", ""}, {"d", "", ""},
      {"shared", "", "a"}, {"pc", "", "c"},      {"none", "", ""}, {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(manager.ParticipantIdOf(c.key), c.participant_of_uid);
    EXPECT_EQ(manager.ParticipantIdOf(c.key), manager.GetRemoteUser(c.key).participant_id);
    EXPECT_EQ(manager.UidOfParticipant(c.key), c.uid_of_participant);
    EXPECT_EQ(manager.UidOfParticipant(c.key), manager.GetRemoteUserByParticipantId(c.key).uid);
  }
  // A leaver's participant id no longer names her.
  manager.RemoveRemoteUser("c");
  EXPECT_EQ(manager.UidOfParticipant("pc"), "");
  EXPECT_EQ(manager.ParticipantIdOf("c"), "");
}

TEST(EngineRemoteManagerRecords, MediaQueriesByStreams) {
  struct Case {
    const char* name;
    std::vector<EngineRemoteStreamInfo> streams;
    bool camera, screen, audio;
  };
  // The two rows with two streams swap which stream id carries the screen, so an answer taken from
  // one stream alone would fail in one of them. The audio column is true as soon as one stream has
  // audio type 0.
  const Case cases[] = {
      {"no streams", {}, false, false, false},
      {"audio type 5 only", {Stream("s", 5, 5)}, false, false, false},
      {"audio only", {Stream("s", 5, 0)}, false, false, true},
      {"screen before camera", {Stream("a", 2, 5), Stream("b", 1, 5)}, true, true, false},
      {"camera before screen", {Stream("a", 1, 0), Stream("b", 2, 5)}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRemoteUser user;
    for (const auto& s : c.streams)
      user.streams[s.stream_id] = s;
    // Offline records answer by their streams as well.
    EXPECT_EQ(user.HasCamera(), c.camera);
    EXPECT_EQ(user.HasScreenSharing(), c.screen);
    EXPECT_EQ(user.HasAudio(), c.audio);
  }
}

TEST(EngineRemoteManagerRecords, SubscribedLevels) {
  struct Case {
    int set;
    int level;
    bool any;
    bool need_update_at_2;  // need_update is false
  };
  // Each row starts from level 3, so the result shows that setting a level replaces the former
  // one. Setting 7 or 0 switches 3 off and selects nothing, which reads as level 0. With
  // `need_update` false, NeedUpdate(2) is true just when the current level is not 2: false for 2,
  // true for 1, 4 and 0.
  const Case cases[] = {{2, 2, true, false}, {1, 1, true, true}, {4, 4, true, true}, {7, 0, false, true},
                        {0, 0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    EngineRemoteSubscribeState state;
    state.SetSubscribedLevel(3);
    state.SetSubscribedLevel(c.set);
    EXPECT_EQ(state.GetSubscribedLevel(), c.level);
    EXPECT_EQ(state.IsAnySubscribed(), c.any);
    EXPECT_EQ(state.NeedUpdate(2), c.need_update_at_2);
    // An out-of-range value such as 7 must not add an entry; the four keys are fixed.
    EXPECT_EQ(state.subscribed_levels.size(), 4u);
  }
  EngineRemoteSubscribeState state;
  state.SetSubscribedLevel(2);
  // The mark overrides the comparison: level 2 is already subscribed, and NeedUpdate(2) still
  // answers true.
  state.need_update = true;
  EXPECT_TRUE(state.NeedUpdate(2));
  state.ClearSubscribedLevels();
  EXPECT_FALSE(state.IsAnySubscribed());
  // The plain flag is enough by itself. All levels have just been cleared, so IsAnySubscribed can
  // be true here only because of `subscribed`.
  state.subscribed = true;
  EXPECT_TRUE(state.IsAnySubscribed());
}

TEST(EngineRemoteManagerRecords, StateResetKeepsWishesCountersAndOptions) {
  EngineRemoteSubscribeState state;
  state.want_sub = false;
  state.want_source = "group";
  state.subscribed_source = "group";
  state.prefer_type = 3;
  state.subscribed = true;
  state.SetSubscribedLevel(3);
  state.task_running = true;
  state.pending_tasks = 2;
  state.need_update = true;
  state.state = 3;
  state.state_time_ms = 99;
  // The braces fill the members in declaration order; `first_value` is the third of them, which is
  // why 5 is expected after the reset.
  state.private_options = {true, 2, 5, 7};
  state.private_options_pending = true;
  // Reset forgets the present subscription: state, its time, the flag and the levels. It leaves
  // `task_running` and `pending_tasks` alone, so code that resets a single state while a task is
  // out still sees that task as running. The manager's own Reset, tested next, does clear both for
  // channel audio.
  state.Reset();
  EXPECT_EQ(state.state, 0);
  EXPECT_EQ(state.state_time_ms, 0);
  EXPECT_FALSE(state.IsAnySubscribed());
  EXPECT_FALSE(state.want_sub);
  EXPECT_EQ(state.want_source, "group");
  EXPECT_EQ(state.subscribed_source, "group");
  EXPECT_EQ(state.prefer_type, 3);
  EXPECT_TRUE(state.task_running);
  EXPECT_EQ(state.pending_tasks, 2);
  EXPECT_TRUE(state.need_update);
  EXPECT_EQ(state.private_options.first_value, 5);
  EXPECT_TRUE(state.private_options_pending);
}

TEST(EngineRemoteManagerRecords, ManagerResetKeepsChannelAudioWishAndDefaults) {
  EngineRemoteManager manager;
  Join(manager, "a");
  manager.SetChannelAudioRequest(false, "group-1");
  manager.SetDefaultSubscribeAudio(false);
  manager.SetDefaultSubscribeVideo(false);
  manager.SetDefaultVideoStreamType(2);
  // Channel audio has a record of its own outside the user map. It follows the same rule as users:
  // change the copy, then write it back.
  EngineRemoteUser channel = manager.GetChannelAudioUser();
  channel.audio.subscribed = true;
  channel.audio.subscribed_source = "group-1";
  channel.audio.state = 3;
  channel.audio.state_time_ms = 10;
  channel.audio.SetSubscribedLevel(1);
  manager.UpdateChannelAudioUser(channel);
  // For mixed audio the empty id is valid, because the type alone selects the channel-audio
  // record. With camera or screen an empty id changes nothing.
  manager.SetTaskRunning("", kSubscribeTypeMixedAudio, true);
  manager.AddPendingTask("", kSubscribeTypeMixedAudio);

  manager.Reset();

  EXPECT_EQ(manager.size(), 0u);
  // After the reset the wish and both source names survive, as do the defaults checked below
  // through "b". The user records, levels, state, running flag and request count are gone.
  channel = manager.GetChannelAudioUser();
  EXPECT_TRUE(channel.uid.empty());
  EXPECT_FALSE(channel.audio.want_sub);
  EXPECT_EQ(channel.audio.want_source, "group-1");
  EXPECT_EQ(channel.audio.subscribed_source, "group-1");
  EXPECT_FALSE(channel.audio.subscribed);
  EXPECT_EQ(Levels(channel.audio), std::vector<bool>(4, false));
  EXPECT_EQ(channel.audio.state, 0);
  EXPECT_EQ(channel.audio.state_time_ms, 0);
  EXPECT_FALSE(channel.audio.task_running);
  EXPECT_EQ(channel.audio.pending_tasks, 0);
  EXPECT_FALSE(manager.DefaultSubscribeAudio());
  EngineRemoteUser next = manager.GetOrAddRemoteUser("b");
  EXPECT_FALSE(next.audio.want_sub);
  EXPECT_FALSE(next.camera.want_sub);
  EXPECT_EQ(next.camera.prefer_type, 2);
}

TEST(EngineRemoteManagerRecords, ElapseWithTheClock) {
  int64_t now = 1'000'000;
  // The override reads the local `now` by reference, so time moves only when the loop adds to it
  // and the expected values can be exact.
  SetEngineRemoteClockForTesting([&now] { return now; });
  struct Step {
    int64_t advance;
    int new_state;
    int64_t elapsed;
  };
  // Elapsed time is counted from the previous call, but leaving state 0 gives 0. Thus 0 to 2 gives
  // 0, 2 to 3 after 1500 ms gives 1500, and 3 to 3 after 20 ms gives 20. Going to 0 after 7 ms
  // still reports 7, while 0 to 1 reports 0 although 100 ms have passed.
  const Step steps[] = {{0, 2, 0}, {1500, 3, 1500}, {20, 3, 20}, {7, 0, 7}, {100, 1, 0}, {250, 2, 250}};
  EngineRemoteSubscribeState state;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.new_state);
    now += step.advance;
    EXPECT_EQ(state.UpdateStateAndElapse(step.new_state), step.elapsed);
    EXPECT_EQ(state.state, step.new_state);
    // The time is stored on every call, also when the state stays the same or becomes 0, so the
    // next interval starts here.
    EXPECT_EQ(state.state_time_ms, now);
  }
  // The override must go before `now` leaves scope, or a later clock read would use a dead
  // variable. The checks above are EXPECT, which carry on after a failure, so this line is still
  // reached.
  SetEngineRemoteClockForTesting(nullptr);
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The two clock reads happen at slightly different moments, hence a tolerance of one second
  // instead of equality.
  EXPECT_NEAR(static_cast<double>(EngineRemoteNowMs()), static_cast<double>(wall), 1000.0);
}

TEST(EngineRemoteManagerRecords, FindUserIdBySsrc) {
  EngineRemoteManager manager;
  Join(manager, "b", {Stream("s1", 1, 0, PublishTestStream::WithSsrcs(std::vector<uint32_t>{7, 8}))});
  // "a" has a stream record with no stream object, which the walk has to pass over before it finds
  // 8 in the next one. SSRC 8 is also an audio SSRC of "b", so it shows the order between users,
  // and 9 stands in the second list, which holds video SSRCs.
  Join(manager, "a",
       {Stream("s0", 1, 5, nullptr), Stream("s2", 1, 0, PublishTestStream::WithSsrcs(std::vector<uint32_t>{8},
                                                                                       std::vector<uint32_t>{9}))});
  EXPECT_EQ(manager.FindUserIdBySsrc(8), "a");  // user-id order wins
  EXPECT_EQ(manager.FindUserIdBySsrc(7), "b");
  EXPECT_EQ(manager.FindUserIdBySsrc(9), "");  // a video SSRC
  EXPECT_EQ(manager.FindUserIdBySsrc(0), "");
  manager.RemoveRemoteUser("a");
  EXPECT_EQ(manager.FindUserIdBySsrc(8), "b");
}

// ---- Task bookkeeping ----------------------------------------------------------------

TEST(EngineRemoteManagerTasks, HasPendingTaskTable) {
  struct Case {
    const char* name;
    int type;
    int adds;
    bool running;
    bool clear;
    bool answer;
    int left;
  };
  // HasPendingTask answers true when requests are waiting and no task runs. Clearing takes all of
  // them at once, 3 to 0, and not one by one. While a task runs the answer is false and the count
  // stays at 3 even with `clear`, so no request made during a run is lost.
  const Case cases[] = {
      {"camera, 3 pending, clear", 1, 3, false, true, true, 0},
      {"camera, 3 pending, keep", 1, 3, false, false, true, 3},
      {"camera running", 1, 3, true, true, false, 3},
      {"screen, none", 2, 0, false, true, false, 0},
      {"screen, 1 pending", 2, 1, false, true, true, 0},
      {"mixed audio, 2 pending", 0, 2, false, true, true, 0},
      {"mixed audio running", 0, 2, true, true, false, 2},
      {"type 3 addresses nothing", 3, 1, false, true, false, 0},
      {"type -1 addresses nothing", -1, 1, false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRemoteManager manager;
    Join(manager, "u");
    for (int i = 0; i < c.adds; ++i)
      manager.AddPendingTask("u", c.type);
    manager.SetTaskRunning("u", c.type, c.running);
    // Types outside 0 to 2 select no state, so setting the flag for them has no effect and reading
    // it gives false.
    EXPECT_EQ(manager.IsTaskRunning("u", c.type), c.running && c.type >= 0 && c.type <= 2);
    EXPECT_EQ(manager.HasPendingTask("u", c.type, c.clear), c.answer);
    // Requests of type 0 were added under "u" but are counted in the channel-audio record, so that
    // is where the remainder has to be read.
    EngineRemoteUser user = c.type == 0 ? manager.GetChannelAudioUser() : manager.GetRemoteUser("u");
    // Types 3 and -1 fall through to the camera state, which checks that an unknown type did not
    // land there by mistake.
    const EngineRemoteSubscribeState& state = c.type == 0 ? user.audio : c.type == 2 ? user.screen : user.camera;
    EXPECT_EQ(state.pending_tasks, c.left);
    // Type 0 is swapped for camera here because it ignores the user id, and so would say nothing
    // about an absent user.
    EXPECT_FALSE(manager.HasPendingTask("absent", c.type == 0 ? 1 : c.type, false));
  }
}

// The mixed-audio task as the subscribe code runs it: past its running check
// it takes the requests; it holds `task_running` while its request is out;
// the completion clears it and asks again.
TEST(EngineRemoteManagerTasks, MixedAudioProtocol) {
  EngineRemoteManager manager;
  int runs = 0;
  auto task_start = [&] {
    if (manager.IsTaskRunning("", 0))
      return false;
    // Called for its clearing; the answer is not needed. It has to come before
    // SetTaskRunning(true), since a running task keeps its requests: in the other order the count
    // would survive and the completion would start one run too many.
    manager.HasPendingTask("", 0, true);
    ++runs;
    manager.SetTaskRunning("", 0, true);
    return true;
  };
  auto complete = [&] {
    // The flag must be cleared before the question, because HasPendingTask answers false as long
    // as the task is marked running, and the requests made meanwhile would start nothing.
    manager.SetTaskRunning("", 0, false);
    return manager.HasPendingTask("", 0, false);
  };

  // Requests during a run: exactly one more task.
  manager.AddPendingTask("", 0);
  ASSERT_TRUE(manager.HasPendingTask("", 0, false));
  ASSERT_TRUE(task_start());
  // Three requests arrive during the run and are merged. Together with the first one, four
  // requests lead to two runs.
  for (int i = 0; i < 3; ++i) {
    manager.AddPendingTask("", 0);
    EXPECT_FALSE(manager.HasPendingTask("", 0, false));  // the run is not disturbed
  }
  ASSERT_TRUE(complete());
  ASSERT_TRUE(task_start());
  EXPECT_FALSE(complete());  // no request since: nothing more
  EXPECT_EQ(runs, 2);

  // Missing mixed stream: the task takes the request, issues nothing and asks
  // again through the same trigger; the loop ends at once.
  manager.AddPendingTask("", 0);
  int posted = 0;
  // The limit of 10 ends the loop if requests were ever not taken, so the fault shows as a wrong
  // count instead of an endless test.
  while (manager.HasPendingTask("", 0, false) && posted < 10) {
    ++posted;
    ASSERT_FALSE(manager.IsTaskRunning("", 0));
    manager.HasPendingTask("", 0, true);
  }
  EXPECT_EQ(posted, 1);
}

TEST(EngineRemoteManagerTasks, AllUsersPassSkipsUnfilledAndRunning) {
  EngineRemoteManager manager;
  Join(manager, "a", {Stream("ca", 1, 0)});
  Join(manager, "b", {Stream("sb", 2, 0)});
  Join(manager, "c", {Stream("cc", 1, 0), Stream("sc", 2, 0)});
  Join(manager, "d");                                // no streams
  manager.GetOrAddRemoteUser("e");                   // not filled in
  EngineRemoteUser e = manager.GetRemoteUser("e");   // streams but no uid
  e.streams["ce"] = Stream("ce", 1, 0);
  manager.UpdateRemoteUser("e", e);

  // A user gets a request only with a uid and a stream of the matching kind: camera marks "a" and
  // "c", screen marks "b" and "c". "d" has no streams, and "e" has a camera stream but no uid.
  // Types 0 and 3 mark nobody, and type 0 does not reach channel audio this way either.
  manager.AddPendingTaskForAll(kSubscribeTypeCamera);
  manager.AddPendingTaskForAll(kSubscribeTypeScreen);
  manager.AddPendingTaskForAll(0);
  manager.AddPendingTaskForAll(3);
  EXPECT_EQ(manager.GetChannelAudioUser().audio.pending_tasks, 0);
  EXPECT_EQ(manager.GetRemoteUser("e").camera.pending_tasks, 0);
  EXPECT_EQ(manager.GetRemoteUser("b").camera.pending_tasks, 0);

  // The running flag belongs to one type of one user. It hides the camera request of "c" from the
  // next three calls, while her screen request is still listed and taken below.
  manager.SetTaskRunning("c", kSubscribeTypeCamera, true);
  EXPECT_EQ(manager.GetUsersWithPendingTask(kSubscribeTypeCamera, false), (std::vector<std::string>{"a"}));
  EXPECT_EQ(manager.GetUsersWithPendingTask(kSubscribeTypeCamera, true), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(manager.GetUsersWithPendingTask(kSubscribeTypeCamera, true).empty());
  EXPECT_EQ(manager.GetRemoteUser("c").camera.pending_tasks, 1);  // running: kept
  EXPECT_EQ(manager.GetUsersWithPendingTask(kSubscribeTypeScreen, true), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(manager.GetUsersWithPendingTask(0, true).empty());
  manager.SetTaskRunning("c", kSubscribeTypeCamera, false);
  EXPECT_EQ(manager.GetUsersWithPendingTask(kSubscribeTypeCamera, true), (std::vector<std::string>{"c"}));
}

TEST(EngineRemoteManagerTasks, NeedUpdateMark) {
  EngineRemoteManager manager;
  Join(manager, "a");
  manager.SetCameraNeedUpdate("a", true);
  // Marking an unknown user creates no record, as the size of 1 shows.
  manager.SetCameraNeedUpdate("absent", true);
  EXPECT_TRUE(manager.GetRemoteUser("a").camera.need_update);
  EXPECT_EQ(manager.size(), 1u);
  manager.SetCameraNeedUpdate("a", false);
  EXPECT_FALSE(manager.GetRemoteUser("a").camera.need_update);
}

// ---- "sub-task-thread" -----------------------------------------------------------------

TEST(EngineRemoteManagerThread, RunsInOrderOnItsThread) {
  EngineRemoteManager manager;
  EXPECT_FALSE(manager.IsCurrent());
  ASSERT_NE(manager.proxy(), nullptr);
  // No lock is needed: only the worker writes `order`, and the test reads it after Flush has
  // waited for the 50 posts.
  std::vector<int> order;
  std::atomic<int> on_thread{0};
  for (int i = 0; i < 50; ++i)
    manager.Post(RTC_FROM_HERE, [&, i] {
      order.push_back(i);
      if (manager.IsCurrent())
        ++on_thread;
    });
  manager.Flush();
  ASSERT_EQ(order.size(), 50u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(on_thread.load(), 50);
  // Flush on the thread itself returns at once.
  std::promise<void> flushed;
  manager.Post(RTC_FROM_HERE, [&] {
    manager.Flush();
    flushed.set_value();
  });
  EXPECT_EQ(flushed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(EngineRemoteManagerThread, DelayedPostsWaitTheirTime) {
  EngineRemoteManager manager;
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(std::move(what));
  };
  const auto start = std::chrono::steady_clock::now();
  // -1 means that the task has not run yet. Any measured delay is 0 or more, which is what the
  // wait below looks for.
  std::atomic<int64_t> delayed_after_ms{-1};
  manager.Post(RTC_FROM_HERE, [&] {
    delayed_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count();
    record("late");
  }, 80);
  manager.Post(RTC_FROM_HERE, [&] { record("now"); });
  // A delay of 0 keeps its place in line, so "zero" comes after "now", while "late" was posted
  // first and runs last.
  manager.Post(RTC_FROM_HERE, [&] { record("zero"); }, 0);
  ASSERT_TRUE(WaitUntil([&] { return delayed_after_ms.load() >= 0; }));
  // The limit is a little under the 80 ms asked for, which leaves room for truncation to whole
  // milliseconds and for timer precision.
  EXPECT_GE(delayed_after_ms.load(), 75);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "zero", "late"}));
}

// A call's task is dropped only when it was queued in the call and the call
// was left before it ran; a task queued outside a call always runs.
TEST(EngineRemoteManagerThread, CallScopedPostsDropAfterALeave) {
  struct Case {
    const char* name;
    bool in_call_when_queued;
    bool in_call_when_run;
    bool runs;
  };
  const Case cases[] = {
      {"left meanwhile", true, false, false},
      {"still in the call", true, true, true},
      {"queued before the join", false, false, true},
      {"joined meanwhile", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::testing::LineRecorder lines;
    EngineRemoteManager manager;
    std::atomic<bool> in_call{c.in_call_when_queued};
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    // Holds the worker until `open` is set, so that the probe is certain to be still queued when
    // `in_call` changes.
    manager.Post(RTC_FROM_HERE, [opened] { opened.wait(); });
    bool ran = false;
    EngineRemoteManager::CallScope scope;
    scope.in_call = [&in_call] { return in_call.load(); };
    scope.what = "probe task";
    scope.detail = ", uid:alice";
    // The scope's `in_call` is consulted at queueing and again at the run. That is why the row
    // with false both times runs, while true followed by false drops the task.
    manager.Post(RTC_FROM_HERE, [&ran] { ran = true; }, 0, std::move(scope));
    in_call = c.in_call_when_run;
    open.set_value();
    manager.Flush();
    EXPECT_EQ(ran, c.runs);
    // The log line is put together from the scope: `what`, the fixed middle part, then `detail`,
    // which brings its own leading comma.
    EXPECT_EQ(lines.Count("probe task of a left session dropped, uid:alice"), c.runs ? 0u : 1u);
  }
}

// An object's task runs on its object while it lives; once the object is
// gone the queued task does nothing.
TEST(EngineRemoteManagerThread, OwnersTaskRunsOnlyWhileTheOwnerLives) {
  struct Owner {
    int runs = 0;
  };
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "owner released before the run" : "owner alive");
    EngineRemoteManager manager;
    auto owner = std::make_shared<Owner>();
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    manager.Post(RTC_FROM_HERE, [opened] { opened.wait(); });
    std::atomic<int> calls{0};
    // The queue gets a weak pointer, so a waiting task does not prolong the owner's life. `calls`
    // is counted outside the owner because `runs` disappears with it.
    manager.PostFor(RTC_FROM_HERE, std::weak_ptr<Owner>(owner), [&calls](Owner& o) {
      ++o.runs;
      ++calls;
    });
    std::weak_ptr<Owner> watch = owner;
    if (released)
      owner.reset();
    open.set_value();
    manager.Flush();
    EXPECT_EQ(calls.load(), released ? 0 : 1);
    EXPECT_EQ(watch.expired(), released);
    if (!released) {
      EXPECT_EQ(owner->runs, 1);
    }
  }
}

TEST(EngineRemoteManagerThread, StopDropsQueuedWork) {
  struct Case {
    const char* name;
    bool destroy;  // destroy the manager instead of Stop()
  };
  for (const Case& c : {Case{"Stop", false}, Case{"destruction", true}}) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_unique<EngineRemoteManager>();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    // Each queued task holds a copy of this pointer. Once the test drops its own, `watch` expires
    // only when all those tasks have been destroyed, which tells dropped work from work that is
    // merely still waiting.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    manager->Post(RTC_FROM_HERE, [&, released] {
      entered.set_value();
      released.wait();
      ++ran;
    });
    // Makes sure the first task is running and no longer queued when the stop arrives; otherwise
    // it could be dropped with the others and the count would be 0.
    entered.get_future().wait();
    for (int i = 0; i < 5; ++i)
      manager->Post(RTC_FROM_HERE, [&ran, alive] { ++ran; });
    manager->Post(RTC_FROM_HERE, [&ran, alive] { ++ran; }, 10);
    alive.reset();
    // The stop runs on a second thread because it may have to wait for the running task, and this
    // thread is the one that lets that task finish.
    std::thread stopper([&] {
      if (c.destroy)
        manager.reset();
      else
        manager->Stop();
    });
    // Gives the other thread time to enter the stop. If the release came first, the worker could
    // go on to the queued tasks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 1);            // the running task finished
    EXPECT_TRUE(watch.expired());        // the queued ones were destroyed unrun
    if (!c.destroy) {
      EXPECT_EQ(manager->proxy(), nullptr);
      EXPECT_FALSE(manager->IsCurrent());
      bool destroyed_unrun = false;
      // The deleter reports the moment the last reference goes. After a stop a post must not keep
      // its task, so dropping the local reference is enough to set the flag, without any wait.
      auto marker = std::shared_ptr<int>(new int(0), [&](int* p) {
        destroyed_unrun = true;
        delete p;
      });
      manager->Post(RTC_FROM_HERE, [&ran, marker] { ++ran; });
      marker.reset();
      EXPECT_TRUE(destroyed_unrun);
      manager->Flush();  // returns once stopped
      manager->Stop();   // idempotent
      EXPECT_EQ(ran.load(), 1);
    }
  }
}

TEST(EngineRemoteManagerThread, StopFromItsOwnThread) {
  auto manager = std::make_shared<EngineRemoteManager>();
  std::promise<void> done;
  std::atomic<bool> later_ran{false};
  // The thread cannot wait for its own end, so Stop has to return here for `done` to be set.
  manager->Post(RTC_FROM_HERE, [&] {
    manager->Stop();
    EXPECT_EQ(manager->proxy(), nullptr);
    done.set_value();
  });
  manager->Post(RTC_FROM_HERE, [&] { later_ran = true; });
  // The task uses `manager` by reference, so the pointer may be reset only after the task has
  // signalled that it is through with it.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  manager.reset();
  EXPECT_FALSE(later_ran.load());
}

TEST(EngineRemoteManagerThread, QueueStatisticsLine) {
  vela::testing::LineRecorder lines;
  EngineRemoteManager::Options options;
  options.queue_stats_interval_ms = 40;
  EngineRemoteManager manager(options);
  for (int i = 0; i < 7; ++i)
    manager.Post(RTC_FROM_HERE, [] {});
  manager.Post(RTC_FROM_HERE, [] {}, 1);
  manager.Post(RTC_FROM_HERE, [] {}, 60'000);  // still queued when logged
  manager.Flush();                              // the marker is one more post

  const std::regex format(
      "thread\\[name=sub-task-thread\\], post_msg_list size=(\\d+), cleared=0, processed=(\\d+), "
      "delayed=(\\d+), posted=(\\d+), sent=0, send_msg_list size=0, delay post_msg_list size=(\\d+)");
  // The counters are added up over the log lines, since each line reports what happened since the
  // one before. The length of the delay queue is a momentary value, so only the last one counts,
  // with -1 for no line seen.
  struct Totals {
    long processed = 0, delayed = 0, posted = 0, last_delay_queue = -1;
  };
  auto totals = [&] {
    Totals t;
    for (const std::string& line : lines.Matching("thread[name=sub-task-thread]")) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(line, m, format)) << line;
      // A line that does not match leaves `m` empty, and converting its missing groups to numbers
      // would throw.
      if (m.empty())
        continue;
      t.processed += std::stol(m[2]);
      t.delayed += std::stol(m[3]);
      t.posted += std::stol(m[4]);
      t.last_delay_queue = std::stol(m[5]);
    }
    return t;
  };
  // Posted is 8: seven plain posts and the Flush marker. The two delayed posts are counted apart.
  // Processed is 9, those 8 and the 1 ms task, while the 60 s task is the one left in the delay
  // queue. Flush may return before the 1 ms task has run, hence the polling.
  ASSERT_TRUE(WaitUntil([&] {
    Totals t = totals();
    return t.processed == 9 && t.posted == 8 && t.delayed == 2;
  }));
  Totals t = totals();
  EXPECT_EQ(t.last_delay_queue, 1);
  // No line once stopped; none at all without an interval.
  manager.Stop();
  const size_t count = lines.Count("thread[name=sub-task-thread]");
  // Three intervals of 40 ms pass, enough for further lines to appear if the statistics were still
  // going.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(lines.Count("thread[name=sub-task-thread]"), count);
  options.queue_stats_interval_ms = 0;
  {
    EngineRemoteManager quiet(options);
    quiet.Post(RTC_FROM_HERE, [] {});
    quiet.Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_EQ(lines.Count("thread[name=sub-task-thread]"), count);
}

TEST(EngineRemoteManagerThread, ProxyPostsRunOnTheThread) {
  EngineRemoteManager manager;
  std::promise<bool> on_thread;
  // Work can also enter through the proxy instead of Post; it must land on the same thread, so
  // IsCurrent is true for it too.
  manager.proxy()->PostClosure(RTC_FROM_HERE, [&] { on_thread.set_value(manager.IsCurrent()); });
  auto result = on_thread.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// Readers on other threads take copies while the thread writes whole records
// and the bookkeeping changes single fields.
TEST(EngineRemoteManagerThread, ReadersWhileTheThreadWrites) {
  EngineRemoteManager manager;
  constexpr int kUsers = 40;
  constexpr int kRounds = 30;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        // Reader r looks up "u0" to "u2" and SSRC 1000 + r, which is the one given to that same
        // user, so the reads hit records that are being written.
        EngineRemoteUser user = manager.GetRemoteUser("u" + std::to_string(r));
        // A record is written whole: its streams and uid come together.
        if (!user.streams.empty()) {
          EXPECT_FALSE(user.uid.empty());
        }
        manager.GetOnlineRemoteUsers();
        manager.FindUserIdBySsrc(1000 + r);
        // All readers change the same counter of "u1" while whole records are written and removed.
        // The answers depend on timing and are not checked.
        manager.AddPendingTask("u1", kSubscribeTypeScreen);
        manager.HasPendingTask("u1", kSubscribeTypeScreen, true);
        ++reads;
      }
    });
  for (int round = 0; round < kRounds; ++round) {
    // `round` is captured by value because the loop has usually moved on by the time the task
    // runs.
    manager.Post(RTC_FROM_HERE, [&manager, round] {
      for (int i = 0; i < kUsers; ++i) {
        const std::string uid = "u" + std::to_string(i);
        EngineRemoteUser user = manager.GetOrAddRemoteUser(uid);
        user.uid = uid;
        user.online = true;
        user.streams["s" + std::to_string(round)] =
            Stream("s" + std::to_string(round), 1, 0, PublishTestStream::WithSsrcs(std::vector<uint32_t>{
                                                          static_cast<uint32_t>(1000 + i)}));
        manager.UpdateRemoteUser(uid, user);
        // Users are removed in rounds 4, 9 and so on up to 29. That is the last of the 30 rounds,
        // so the final size of 0 depends on `kRounds` being a multiple of 5.
        if (round % 5 == 4)
          manager.RemoveRemoteUser(uid);
      }
    });
  }
  // Waits for all the rounds before the readers are told to stop, so that they keep reading
  // throughout the writes.
  manager.Flush();
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(manager.size(), 0u);  // the last round removed everyone
}

}  // namespace
}  // namespace vela::rtc
