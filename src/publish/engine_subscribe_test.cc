/*
 * Drives a real EngineSubscribe, user registry, subscription registry and event dispatcher against
 * a fake host and a fake conference client. A test puts users and streams into the registry, calls
 * an operation, settles the task and SDK threads, and then compares application callbacks,
 * conference requests, log lines and the user's record. Requests can be held open and released as
 * success or failure, so a test can change the record while one is in flight. Registry changes and
 * task functions have to run through RunOnSub, and callbacks are read through Events or
 * TakeEvents, which wait for the dispatcher to catch up.
 */
#include "src/publish/engine_subscribe.h"

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/event_dispatcher_test_util.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/engine_subscription_registry.h"
#include "src/publish/publish_test_fakes.h"
#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zuv::base::VideoResolution;
using zuv::conference::SubscribeOptions;
using zuv::conference::SubscriptionUpdateOptions;

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Keeps the resolutions in the order given, so a test can offer them unsorted, with duplicates or
// not at all. The default highest level of -1 stands for a publisher that names no highest level.
zuv::base::StreamCapabilities Layers(std::vector<VideoResolution> resolutions, int highest = -1) {
  zuv::base::StreamCapabilities capabilities;
  capabilities.resolutions = std::move(resolutions);
  capabilities.highest_resolution_level = highest;
  return capabilities;
}

// An audio group component that only answers the membership query.
class MembershipAudioGroup : public EngineAudioGroupComponent {
 public:
  // Exactly one user id counts as being in a group. The audio test passes "me" to have a subscribe
  // refused and "someone-else" to have it accepted.
  explicit MembershipAudioGroup(std::string member) : member_(std::move(member)) {}
  bool IsUserInAnyGroup(const std::string& user_id) override { return user_id == member_; }

  // The remaining overrides exist so that the class can be instantiated; they do nothing and
  // return a neutral value (nothing, 0, false or an empty string).
  void Reset() override {}
  void SetLocalUserId(const std::string&) override {}
  void SetLocalStreamId(const std::string&) override {}
  void ClearLocalStreamId() override {}
  void SetHallStream(const std::string&, const std::string&) override {}
  int JoinGroup(const std::string&, const std::string&) override { return 0; }
  int LeaveGroup(const std::string&) override { return 0; }
  int DismissGroup(const std::string&) override { return 0; }
  bool MixAudioToGroup(bool, const std::string&) override { return false; }
  bool SwitchSubscriptionToGroup(const std::string&) override { return false; }
  int SetGroupName(const std::string&, const std::string&) override { return 0; }
  bool ApplyMemberChange(bool, const std::string&, const std::vector<std::string>&) override { return false; }
  void ApplyGroupListChange(bool, const std::string&) override {}
  void RemoveGroupMembers(std::vector<std::string>&) override {}
  std::string GroupOfStream(const std::string&) override { return {}; }
  bool IsGroupMember(const std::string&, const std::string&) override { return false; }
  void LeaveHallAudio() override {}

 private:
  const std::string member_;
};

// Owns the object under test and what it works with. The fakes and the private interface write
// into one shared log, log_, while application callbacks go to journal_, so the two can be checked
// and cleared separately.
class EngineSubscribeTest : public ::testing::Test {
 protected:
  // Marks the warning that Events() sends through the dispatcher to itself. Entries equal to that
  // mark are dropped from the result, so no test may expect this code with the text "sync".
  static constexpr int kSyncWarning = -4242;

  void SetUp() override {
    // The elapsed times in the state callbacks come from this clock, so they change when a test
    // moves now_ms_ and at no other time. The lambda captures the fixture, which is why TearDown
    // has to remove it again.
    SetEngineRemoteClockForTesting([this] { return now_ms_.load(); });
    remote_ = std::make_shared<EngineRemoteManager>();
    host_ = std::make_shared<FakePublishHost>(log_);
    host_->remote_manager = remote_;
    client_ = std::make_shared<FakeSubscribeClient>(log_);
    host_->conference_client = client_;
    host_->private_interface = std::make_shared<RecordingPrivateInterface>(log_);
    dispatcher_ = std::make_shared<EventDispatcher>();
    dispatcher_->SetEventListener(&listener_);
    host_->dispatcher = dispatcher_;
    // With a merge delay of 0 a delayed run is due at once, so Settle() covers it without
    // sleeping. The burst test replaces this object with one that has a real delay.
    subscribe_ = MakeSubscribe(0);
  }

  void TearDown() override {
    // The order matters: the object under test goes first, while the task thread still exists,
    // then the task thread and the dispatcher are stopped, and the clock is taken away last, when
    // neither of them can read it any more.
    subscribe_.reset();
    remote_->Stop();
    dispatcher_->Stop();
    SetEngineRemoteClockForTesting(nullptr);
  }

  std::shared_ptr<EngineSubscribe> MakeSubscribe(int merge_delay_ms) {
    // The mixed audio is null, so channel audio requests end at the registry's wish and the
    // subtitle call; that is all the audio test can look at.
    return std::make_shared<EngineSubscribe>(host_, subscriptions_, nullptr, merge_delay_ms);
  }

  void RunOnSub(const std::function<void()>& work) {
    // Flush() waits for the posted work, so callers may capture locals by reference and read the
    // results right after this returns.
    remote_->Post(RTC_FROM_HERE, work);
    remote_->Flush();
  }

  // Lets every hop between "sub-task-thread" and the fake SDK thread run.
  void Settle() {
    // One request crosses the threads several times: the run on "sub-task-thread", the completion
    // on the SDK thread, its posted part, and perhaps a further run for requests that came in
    // meanwhile. One round of flush and drain is therefore not enough. Held answers stay held.
    for (int i = 0; i < 6; ++i) {
      remote_->Flush();
      client_->sdk().Drain();
    }
  }

  // The application callbacks so far (after settling), in delivery order.
  std::vector<std::string> Events() {
    Settle();
    const std::string mark = test::Call("OnOccurWarning", kSyncWarning, "sync");
    // The journal keeps earlier marks until it is cleared, so the number of marks to wait for
    // grows with each call. A second Events() without a clear in between waits for two marks;
    // waiting for one would return before the new callbacks had arrived.
    ++syncs_;
    dispatcher_->OnOccurWarning(RTC_FROM_HERE, kSyncWarning, "sync");
    // Polls for about five seconds at most. If the mark has not arrived by then, the callbacks
    // seen so far are returned without a failure here, and the caller's comparison has to catch
    // it.
    for (int i = 0; i < 5000; ++i) {
      const auto entries = journal_.entries();
      if (std::count(entries.begin(), entries.end(), mark) >= syncs_)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::string> out;
    for (const auto& entry : journal_.entries())
      if (entry != mark)
        out.push_back(entry);
    return out;
  }
  std::vector<std::string> TakeEvents() {
    auto events = Events();
    // The journal and the counter have to be reset together. If syncs_ stayed at 1 after the
    // clear, the next call would wait for two marks while just one is sent, and would use up the
    // whole polling time.
    journal_.Clear();
    syncs_ = 0;
    return events;
  }

  // A joined user with the given streams (track id = video type).
  void AddUser(const std::string& uid, const std::vector<std::shared_ptr<PublishTestStream>>& streams) {
    RunOnSub([&] {
      // Works on a copy of the record and writes it back, so calling this for a known user
      // replaces streams with the same id and keeps the rest: wishes, states and other streams
      // survive. Some tests rely on that to bring a stream back to a user whose camera is already
      // in state 1.
      EngineRemoteUser user = remote_->GetOrAddRemoteUser(uid);
      user.uid = uid;
      user.online = true;
      for (const auto& stream : streams) {
        EngineRemoteStreamInfo info;
        info.stream_id = stream->Id();
        info.video_type = stream->video_type();
        info.stream = stream;
        info.track_id = stream->video_type();
        user.streams[stream->Id()] = info;
      }
      remote_->UpdateRemoteUser(uid, user);
    });
  }
  // What the engine's stream-end handler does to the record.
  void DropStream(const std::string& uid, const std::string& stream_id) {
    RunOnSub([&] {
      // Just the stream entry goes; the camera and screen blocks keep their state, type and
      // running flag. That is the situation a completion finds when the stream left while its
      // request was outstanding.
      EngineRemoteUser user = remote_->GetRemoteUser(uid);
      user.streams.erase(stream_id);
      remote_->UpdateRemoteUser(uid, user);
    });
  }
  // Returns a snapshot, so take it after Settle() and call it again after each step; an older copy
  // does not follow the registry.
  EngineRemoteUser User(const std::string& uid) { return remote_->GetRemoteUser(uid); }

  // Host answers change under the host's lock: its threads read them.
  void SetInCall(bool in_call) {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->in_call = in_call;
  }
  void SetClient(std::shared_ptr<EngineConferenceClient> client) {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->conference_client = std::move(client);
  }
  void SetAudioGroup(std::shared_ptr<EngineAudioGroupComponent> group) {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->audio_group = std::move(group);
  }

  // The private interface's lines about u1's camera (track and track id 1).
  std::vector<std::string> CameraPrivateLines() {
    std::vector<std::string> out;
    // Keeps the lines in log order, so tests check the sequence as well as the content. The
    // prefixes end in a space so that track 1 does not also match a longer number starting with 1.
    for (const auto& line : log_->With("private:")) {
      for (const char* prefix : {"private:UpdateTrackResolution u1 1 ", "private:SetVideoSessionIdByStreamId u1 cam-u1 ",
                                 "private:HandleTrackSubscribeResult u1 1 ", "private:HandleTrackUnSubscribeResult u1 1 "}) {
        if (line.rfind(prefix, 0) == 0)
          out.push_back(line);
      }
    }
    return out;
  }

  std::shared_ptr<PublishTestStream> Camera(const std::string& id = "cam-u1") {
    // The layers are out of order on purpose. Type 1 has to find 1280x720 (first), type 3 640x360
    // (last) and type 4 320x180 (middle), which picking by position in either direction would not
    // give.
    return PublishTestStream::Video(id, 1, Layers({{1280, 720}, {320, 180}, {640, 360}}));
  }
  std::shared_ptr<PublishTestStream> Screen(const std::string& id = "scr-u1") {
    // The layers go into the second capabilities argument and the first stays empty, so a screen
    // request that took its size from the first would find no layer at all.
    return PublishTestStream::Video(id, 2, zuv::base::StreamCapabilities{},
                                             Layers({{1920, 1080}, {1280, 720}}));
  }

  // Subscribes u1's camera (already added) to state 3 and type 1.
  std::shared_ptr<FakeSubscription> SubscribedCamera() {
    // Uses EXPECT because googletest's ASSERT macros return without a value and do not compile in
    // a function that returns one. A test that dereferences the result therefore counts on the
    // subscribe having worked.
    EXPECT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
    Settle();
    auto subscription = client_->subscription("cam-u1");
    EXPECT_NE(subscription, nullptr);
    EXPECT_EQ(User("u1").camera.state, 3);
    // Callbacks and log lines of the setup are thrown away here, so the calling test can compare
    // complete lists holding nothing but its own steps.
    TakeEvents();
    log_->Clear();
    return subscription;
  }

  // Atomic because the clock lambda reads it on other threads while a test moves it. It starts at
  // 1000, not at 0, so a timestamp taken now differs from one that was never set.
  std::atomic<int64_t> now_ms_{1000};
  std::shared_ptr<PublishCallLog> log_ = std::make_shared<PublishCallLog>();
  test::Journal journal_;
  // Holds a pointer to journal_, so journal_ has to stay declared before it: members are built in
  // order of declaration and destroyed in reverse.
  test::RecordingEventListener listener_{&journal_};
  int syncs_ = 0;
  std::shared_ptr<EventDispatcher> dispatcher_;
  std::shared_ptr<EngineRemoteManager> remote_;
  std::shared_ptr<FakePublishHost> host_;
  std::shared_ptr<FakeSubscribeClient> client_;
  std::shared_ptr<EngineSubscriptionRegistry> subscriptions_ = std::make_shared<EngineSubscriptionRegistry>();
  std::shared_ptr<EngineSubscribe> subscribe_;
};

// ---- Public operations: bad input ---------------------------------------------------

TEST_F(EngineSubscribeTest, BadInputIsRefusedWithItsLogLineAndChangesNothing) {
  // One refused call with the two lines it must leave behind: the engine's own log line and the
  // API event sent to the host. A null uid shows up as "(null)" in the event, an empty one as two
  // spaces in a row.
  struct Case {
    const char* name;
    std::function<int(EngineSubscribe&)> call;
    const char* log_line;
    const char* api_event;
  };
  // The casts carry numbers that no enumerator has into the operations. Tracks 1 to 3 and types 1
  // to 4 are accepted, so the table takes 0, the first number above the range, and -1.
  const auto track = [](int value) { return static_cast<RtcEngineVideoTrack>(value); };
  const auto type = [](int value) { return static_cast<RtcEngineVideoStreamType>(value); };
  // In each row exactly one argument is bad: the uid rows use a valid track or type, and the
  // others use a good uid or take none. The log line therefore shows which check refused the call.
  const Case cases[] = {
      {"sub null uid", [&](EngineSubscribe& s) { return s.SubscribeRemoteVideoStream(nullptr, track(1), true); },
       "uid is empty", "host:ReportApiEvent SubscribeRemoteVideoStream (null) sub=true"},
      {"sub empty uid", [&](EngineSubscribe& s) { return s.SubscribeRemoteVideoStream("", track(1), false); },
       "uid is empty", "host:ReportApiEvent SubscribeRemoteVideoStream  sub=false"},
      {"track 0", [&](EngineSubscribe& s) { return s.SubscribeRemoteVideoStream("u9", track(0), true); },
       "track is invalid", "host:ReportApiEvent SubscribeRemoteVideoStream u9 sub=true"},
      {"track 4", [&](EngineSubscribe& s) { return s.SubscribeRemoteVideoStream("u9", track(4), true); },
       "track is invalid", "host:ReportApiEvent SubscribeRemoteVideoStream u9 sub=true"},
      {"track -1", [&](EngineSubscribe& s) { return s.SubscribeRemoteVideoStream("u9", track(-1), true); },
       "track is invalid", "host:ReportApiEvent SubscribeRemoteVideoStream u9 sub=true"},
      {"type null uid", [&](EngineSubscribe& s) { return s.SetRemoteVideoStreamType(nullptr, type(2)); },
       "uid is empty", "host:ReportApiEvent SetRemoteVideoStreamType (null) streamType=2"},
      {"type empty uid", [&](EngineSubscribe& s) { return s.SetRemoteVideoStreamType("", type(2)); },
       "uid is empty", "host:ReportApiEvent SetRemoteVideoStreamType  streamType=2"},
      {"type 0", [&](EngineSubscribe& s) { return s.SetRemoteVideoStreamType("u9", type(0)); },
       "stream type is invalid", "host:ReportApiEvent SetRemoteVideoStreamType u9 streamType=0"},
      {"type 5", [&](EngineSubscribe& s) { return s.SetRemoteVideoStreamType("u9", type(5)); },
       "stream type is invalid", "host:ReportApiEvent SetRemoteVideoStreamType u9 streamType=5"},
      {"type -1", [&](EngineSubscribe& s) { return s.SetRemoteVideoStreamType("u9", type(-1)); },
       "stream type is invalid", "host:ReportApiEvent SetRemoteVideoStreamType u9 streamType=-1"},
      {"default 0", [&](EngineSubscribe& s) { return s.SetRemoteDefaultVideoStreamType(type(0)); },
       "stream type is invalid", "host:ReportApiEvent SetRemoteDefaultVideoStreamType (null) streamType=0"},
      {"default 5", [&](EngineSubscribe& s) { return s.SetRemoteDefaultVideoStreamType(type(5)); },
       "stream type is invalid", "host:ReportApiEvent SetRemoteDefaultVideoStreamType (null) streamType=5"},
      {"default -1", [&](EngineSubscribe& s) { return s.SetRemoteDefaultVideoStreamType(type(-1)); },
       "stream type is invalid", "host:ReportApiEvent SetRemoteDefaultVideoStreamType (null) streamType=-1"},
  };
  for (const Case& c : cases) {
    log_->Clear();
    // Made anew for each row, so the counts below cover this call alone.
    vela::testing::LineRecorder lines;
    EXPECT_EQ(c.call(*subscribe_), -1) << c.name;
    // If the call had posted a task in spite of the refusal, it would run here, before the
    // registry is checked. Without the flush the checks could pass merely because the task had not
    // run yet.
    remote_->Flush();
    EXPECT_EQ(lines.Count(c.log_line), 1u) << c.name;
    // The event is reported before the check.
    EXPECT_THAT(log_->With("host:ReportApiEvent"), ElementsAre(c.api_event)) << c.name;
    // Nothing posted: no record, no default changed, no request.
    EXPECT_EQ(remote_->size(), 0u) << c.name;
    EXPECT_EQ(remote_->DefaultVideoStreamType(), 1) << c.name;
    EXPECT_EQ(lines.Count("ProcessSubscribeTask uid:"), 0u) << c.name;
  }
  EXPECT_THAT(client_->requests(), IsEmpty());
}

// ---- Camera end to end --------------------------------------------------------------------

TEST_F(EngineSubscribeTest, CameraSubscribeUpdateAndUnsubscribe) {
  AddUser("u1", {Camera()});
  // Holding the answer keeps the request in flight, which lets the test see the request and
  // task_running before the completion changes the record.
  client_->set_default_answer(FakeAnswer::Hold());
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  Settle();

  // The request: H.264 video only, the highest layer; 1280x720 lies in type
  // 2's range, so the level is type 2's (3).
  const auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const SubscribeOptions& options = requests[0].second;
  EXPECT_EQ(requests[0].first, "cam-u1");
  EXPECT_TRUE(options.audio.disabled);
  EXPECT_FALSE(options.video.disabled);
  ASSERT_EQ(options.video.codecs.size(), 1u);
  EXPECT_EQ(options.video.codecs[0].codec, 3);
  EXPECT_EQ(options.video.codecs[0].profile, "");
  EXPECT_EQ(options.video.width, 1280u);
  EXPECT_EQ(options.video.height, 720u);
  EXPECT_EQ(options.video.resolution_level, 3);
  EXPECT_EQ(options.video.timeout_ms, SubscribeOptions{}.video.timeout_ms);
  EXPECT_TRUE(User("u1").camera.task_running);

  // The clock moves while the request is outstanding, so the change 2 to 3 has to report 250. The
  // change 0 to 2 happened before that and reports 0.
  now_ms_ += 250;
  client_->ReleaseHeld("cam-u1", true);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnVideoSubscribeStateChanged(u1,0,2,0,room-1)",
                                        "OnVideoSubscribeStateChanged(u1,2,3,250,room-1)",
                                        "OnSubscribeStreamTypeChanged(u1,0,1,0,room-1)"));
  // The registry has to hold the very object the client handed out, because later updates and the
  // stop go through it.
  auto subscription = client_->subscription("cam-u1");
  ASSERT_NE(subscription, nullptr);
  EXPECT_EQ(subscriptions_->Get("cam-u1"), subscription);
  EXPECT_EQ(User("u1").camera.GetSubscribedLevel(), 1);
  EXPECT_FALSE(User("u1").camera.task_running);
  EXPECT_THAT(CameraPrivateLines(),
              ElementsAre("private:UpdateTrackResolution u1 1 1280 720",
                          "private:SetVideoSessionIdByStreamId u1 cam-u1 sub-1",
                          "private:HandleTrackSubscribeResult u1 1 2 0 OK"));
  EXPECT_THAT(log_->With("host:BindRemoteViews"), ElementsAre("host:BindRemoteViews u1 1"));
  EXPECT_THAT(log_->With("host:SetStreamState"), ElementsAre("host:SetStreamState 1 1 u1"));

  // Type 3: one update naming 640x360 and level 2, no state callback.
  log_->Clear();
  ASSERT_EQ(subscribe_->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeSD), 0);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnSubscribeStreamTypeChanged(u1,1,3,0,room-1)"));
  // The update goes to the existing subscription, so no second subscribe request is needed, and
  // the state stays at 3 while the type moves from 1 to 3.
  const auto updates = subscription->updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].width, 640u);
  EXPECT_EQ(updates[0].height, 360u);
  EXPECT_EQ(updates[0].resolution_level, 2);
  EXPECT_EQ(User("u1").camera.state, 3);
  EXPECT_EQ(User("u1").camera.GetSubscribedLevel(), 3);
  EXPECT_THAT(CameraPrivateLines(), ElementsAre("private:UpdateTrackResolution u1 1 640 360"));

  // The same type again: nothing to update.
  ASSERT_EQ(subscribe_->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeSD), 0);
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_EQ(subscription->updates().size(), 1u);

  // Unsubscribe: the type goes to 0 before the state goes 3 -> 1.
  log_->Clear();
  // State 3 was entered when the clock read 1250 (1000 + 250). It now reads 2250, so the change 3
  // to 1 reports 1000.
  now_ms_ += 1000;
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, false), 0);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnSubscribeStreamTypeChanged(u1,3,0,0,room-1)",
                                        "OnVideoSubscribeStateChanged(u1,3,1,1000,room-1)"));
  EXPECT_EQ(log_->Count("subscription:Stop sub-1"), 1);
  // The entry has to be gone after the stop; otherwise the next subscribe would find a
  // subscription that no longer runs.
  EXPECT_EQ(subscriptions_->Get("cam-u1"), nullptr);
  EXPECT_EQ(User("u1").camera.GetSubscribedLevel(), 0);
  EXPECT_FALSE(User("u1").camera.task_running);
  EXPECT_THAT(CameraPrivateLines(),
              ElementsAre("private:SetVideoSessionIdByStreamId u1 cam-u1 (none)",
                          "private:HandleTrackUnSubscribeResult u1 1 2 0 OK"));
  EXPECT_THAT(log_->With("host:SetStreamState"), ElementsAre("host:SetStreamState 0 1 u1"));
}

// Checks how the offered layers, the preferred type and the private options turn into the numbers
// of a subscribe request, including lists that are empty, repeat a size or hold extreme sizes.
TEST_F(EngineSubscribeTest, CameraRequestOptionsFollowTheCapabilitiesAndPrivateOptions) {
  struct Case {
    const char* name;
    zuv::base::StreamCapabilities capabilities;
    int prefer_type;
    bool private_pending;
    uint64_t width, height;
    int level;
    const char* track_line;
  };
  // Type 1 takes the largest layer. Its level is the publisher's highest level when that is
  // positive, else it follows the size: 640x360 gives 3 in the first row and 2 in the second.
  // Types 2 and 4 carry levels 3 and 1, so type 4 on a list that ends at 2560x1440 still asks for
  // level 1 with that large size. An empty list asks for 0x0 at level 0, even though a highest
  // level of 3 is named.
  const Case cases[] = {
      {"capped level", Layers({{640, 360}, {320, 180}}, 3), 1, false, 640, 360, 3,
       "private:UpdateTrackResolution u1 1 640 360"},
      {"no highest level", Layers({{640, 360}, {320, 180}}, 0), 1, false, 640, 360, 2,
       "private:UpdateTrackResolution u1 1 640 360"},
      {"empty list", Layers({}, 3), 2, false, 0, 0, 0, "private:UpdateTrackResolution u1 1 0 0"},
      {"duplicates", Layers({{640, 360}, {640, 360}, {320, 180}}), 4, false, 320, 180, 1,
       "private:UpdateTrackResolution u1 1 320 180"},
      {"2560x1440", Layers({{3840, 2160}, {2560, 1440}}), 4, false, 2560, 1440, 1,
       "private:UpdateTrackResolution u1 1 2560 1440"},
      // Sizes near 2^64 do not wrap and reach the track registry as INT32_MAX.
      {"near 2^64", Layers({{kMax64, kMax64}}), 1, false, kMax64, kMax64, 4,
       "private:UpdateTrackResolution u1 1 2147483647 2147483647"},
      {"private options", Layers({{1280, 720}}), 2, true, 1280, 720, 3,
       "private:UpdateTrackResolution u1 1 1280 720"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the stream under the same id. The rest of the record carries over from the previous
    // row, which is why the preferred type and the pending flag are written again in each row.
    AddUser("u1", {PublishTestStream::Video("cam-u1", 1, c.capabilities)});
    RunOnSub([&] {
      EngineRemoteUser user = remote_->GetRemoteUser("u1");
      user.camera.prefer_type = c.prefer_type;
      // The two values below are stored in each row, but the request may use them only while the
      // pending flag is set. Then 90 arrives as keyframe_interval and 5000 as timeout_ms;
      // otherwise the request keeps its defaults.
      user.camera.private_options_pending = c.private_pending;
      user.camera.private_options.first_value = 90;
      user.camera.private_options.second_value = 5000;
      remote_->UpdateRemoteUser("u1", user);
    });
    log_->Clear();
    // The client's list of requests grows across the rows, so a row checks that exactly one was
    // added and looks at the last.
    const size_t before = client_->requests().size();
    ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
    Settle();
    const auto requests = client_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const SubscribeOptions& options = requests.back().second;
    EXPECT_EQ(options.video.width, c.width);
    EXPECT_EQ(options.video.height, c.height);
    EXPECT_EQ(options.video.resolution_level, c.level);
    EXPECT_EQ(options.video.keyframe_interval, c.private_pending ? 90u : 0u);
    EXPECT_EQ(options.video.timeout_ms, c.private_pending ? 5000 : SubscribeOptions{}.video.timeout_ms);
    EXPECT_THAT(log_->With("private:UpdateTrackResolution"), ElementsAre(c.track_line));
    // Back to nothing subscribed for the next case.
    ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, false), 0);
    Settle();
    // A subscription left over here would turn the next row's call into an update, and no new
    // subscribe request would appear.
    ASSERT_EQ(subscriptions_->size(), 0u);
  }
}

// The wanted type stays 1 throughout. What decides between doing nothing and sending an update is
// whether the record says that the publisher's stream changed.
TEST_F(EngineSubscribeTest, AChangedPublisherStreamIsEvaluatedAgain) {
  // The test keeps the pointer because the user's record refers to the same stream object;
  // changing its capabilities later is seen by the next run.
  auto camera = Camera();
  AddUser("u1", {camera});
  auto subscription = SubscribedCamera();
  vela::testing::LineRecorder lines;
  // The same type on an unchanged stream: nothing to update.
  RunOnSub([&] {
    // Does by hand what a request does: counts a pending task, then runs the processing on its own
    // thread.
    remote_->AddPendingTask("u1", 1);
    subscribe_->ProcessSubscribeTask("u1", 1, false);
  });
  Settle();
  EXPECT_EQ(lines.Count("video no need update"), 1u);
  EXPECT_THAT(subscription->updates(), IsEmpty());

  // The publisher now offers 1920x1080; the engine's stream-update handler
  // marks the camera and asks for a run.
  RunOnSub([&] {
    camera->SetCapabilities(Layers({{320, 180}, {640, 360}, {1280, 720}, {1920, 1080}}));
    // Without this mark the run would end as the one above did, with "video no need update", since
    // type 1 is already subscribed and the new 1920x1080 layer would go unnoticed.
    remote_->SetCameraNeedUpdate("u1", true);
    remote_->AddPendingTask("u1", 1);
    subscribe_->ProcessSubscribeTask("u1", 1, false);
  });
  EXPECT_THAT(TakeEvents(), IsEmpty());
  // Type 1 means the largest layer, so the same type now stands for 1920x1080 at level 4 instead
  // of 1280x720 at level 3.
  const auto updates = subscription->updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].width, 1920u);
  EXPECT_EQ(updates[0].height, 1080u);
  EXPECT_EQ(updates[0].resolution_level, 4);
  // The mark has to be cleared by the update, or later runs would send the same update again. Type
  // and state are unchanged, which is why no callback was expected above.
  EXPECT_FALSE(User("u1").camera.need_update);
  EXPECT_EQ(User("u1").camera.GetSubscribedLevel(), 1);
  EXPECT_EQ(User("u1").camera.state, 3);
}

// ---- Screen share ----------------------------------------------------------------------------

TEST_F(EngineSubscribeTest, ScreenSubscribesItsFirstResolutionAndIsNeverUpdated) {
  // The screen has no stream type: it asks for the first listed size at level 0 and gives no type
  // callback, neither on subscribe nor on unsubscribe.
  AddUser("u1", {Screen()});
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackScreen, true), 0);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnScreenShareSubscribeStateChanged(u1,0,2,0,room-1)",
                                        "OnScreenShareSubscribeStateChanged(u1,2,3,0,room-1)"));
  const auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "scr-u1");
  EXPECT_EQ(requests[0].second.video.width, 1920u);
  EXPECT_EQ(requests[0].second.video.height, 1080u);
  EXPECT_EQ(requests[0].second.video.resolution_level, 0);
  EXPECT_TRUE(requests[0].second.audio.disabled);
  EXPECT_TRUE(User("u1").screen.subscribed);
  EXPECT_THAT(log_->With("host:BindRemoteViews"), ElementsAre("host:BindRemoteViews u1 2"));

  // Asked again: "screen update" and nothing else.
  vela::testing::LineRecorder lines;
  // With the log emptied here, an update or a stop sent to the existing subscription by the
  // repeated call would show up as a "subscription:" line.
  log_->Clear();
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackScreen, true), 0);
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_EQ(lines.Count("screen update, uid:u1"), 1u);
  EXPECT_EQ(client_->requests().size(), 1u);
  EXPECT_THAT(log_->With("subscription:"), IsEmpty());

  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackScreen, false), 0);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnScreenShareSubscribeStateChanged(u1,3,1,0,room-1)"));
  EXPECT_FALSE(User("u1").screen.subscribed);
  EXPECT_EQ(subscriptions_->size(), 0u);
  EXPECT_THAT(log_->With("private:HandleTrackUnSubscribeResult"),
              ElementsAre("private:HandleTrackUnSubscribeResult u1 2 2 0 OK"));
}

// ---- Merging ----------------------------------------------------------------------------------

TEST_F(EngineSubscribeTest, RequestsDuringAnInFlightSubscribeGiveExactlyOneFurtherRun) {
  AddUser("u1", {Camera()});
  // While this answer is held the camera's task_running stays set, so the requests that follow can
  // be counted but not processed.
  client_->set_default_answer(FakeAnswer::Hold());
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  Settle();
  ASSERT_EQ(client_->requests().size(), 1u);

  vela::testing::LineRecorder lines;
  // The track covers both kinds, but u1 has no screen stream, so the extra calls cannot add a
  // conference request for a screen.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackBoth, true), 0);
  // The camera is wanted at type 2 now, so the further run has work to do.
  ASSERT_EQ(subscribe_->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeHD), 0);
  Settle();
  EXPECT_GE(User("u1").camera.pending_tasks, 3);
  // Four runs are turned away: three from the subscribe calls and one from the change of type.
  // None of them reaches the camera task while the first request is out.
  EXPECT_EQ(lines.Count("ProcessSubscribeTask is ongoing"), 4u);
  EXPECT_EQ(lines.Count("HandleVideoSubscribeTask uid:"), 0u);

  client_->ReleaseHeld("cam-u1", true);
  Settle();
  // The completion starts one run for all the waiting requests together and resets the counter to
  // 0; a run per request would show here as 4.
  EXPECT_EQ(lines.Count("HandleVideoSubscribeTask uid:"), 1u);
  EXPECT_EQ(User("u1").camera.pending_tasks, 0);
  auto subscription = client_->subscription("cam-u1");
  ASSERT_NE(subscription, nullptr);
  // The single update is the change from type 1 to type 2. Both resolve to 1280x720 on this
  // camera, but the type differs, so an update is still sent.
  EXPECT_EQ(subscription->updates().size(), 1u);
  EXPECT_EQ(client_->requests().size(), 1u);
}

// Many delayed requests have to end in one camera task per user, because the first run to come due
// takes all counted requests and the later ones find none.
TEST_F(EngineSubscribeTest, ABurstOfDelayedRequestsIsProcessedOnce) {
  // A long merge delay, so that a slow machine still issues the burst
  // within it.
  subscribe_ = MakeSubscribe(300);
  AddUser("u1", {Camera()});
  AddUser("u2", {Camera("cam-u2")});
  vela::testing::LineRecorder lines;
  // A round counts u1 twice, once by name and once through the call for all users, and u2 once.
  // After 50 rounds that is 100 and 50 requests, and still one task for each.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(subscribe_->SubscribeInternal("u1", true, false), 0);
    ASSERT_EQ(subscribe_->SubscribeInternal("", true, true), 0);
  }
  // Runs what is due now. The processing runs are 300 ms away, so none may have started yet.
  remote_->Flush();
  EXPECT_EQ(lines.Count("ProcessSubscribeTask uid:"), 0u);
  // The last run is due about 300 ms after the end of the burst; 450 leaves some margin before the
  // results are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  Settle();
  EXPECT_EQ(lines.Count("HandleVideoSubscribeTask uid:u1"), 1u);
  EXPECT_EQ(lines.Count("HandleVideoSubscribeTask uid:u2"), 1u);
  EXPECT_EQ(client_->requests().size(), 2u);
  EXPECT_EQ(User("u1").camera.state, 3);
  EXPECT_EQ(User("u2").camera.state, 3);
}

// ---- Failures ------------------------------------------------------------------------------------

TEST_F(EngineSubscribeTest, SubscribeFailureReportsOnlyWhileTheStreamIsTheUsers) {
  // How the stream goes away before the failure arrives: not at all, only
  // from the record, or as the engine's stream-end handler does it (state
  // to 1, then the block's reset to 0), after which nothing more is reported.
  enum class Gone { kNo, kRecord, kEnded };
  // A failed subscribe for one kind, with the exact callbacks and host errors it has to leave.
  struct Case {
    const char* name;
    RtcEngineVideoTrack track;
    const char* stream_id;
    Gone gone;
    std::vector<std::string> events;
    std::vector<std::string> errors;
  };
  // The callbacks are the same in all rows, 0 to 2 and then 2 to 1, because the application must
  // not be left with a stream that seems to be subscribing. Only the host errors differ: they are
  // expected just where the stream is still the user's. In the ended rows the step to 1 is made
  // before the failure arrives, which must then add nothing.
  const Case cases[] = {
      {"camera", RtcEngineVideoTrackCamera, "cam-u1", Gone::kNo,
       {"OnVideoSubscribeStateChanged(u1,0,2,0,room-1)", "OnVideoSubscribeStateChanged(u1,2,1,0,room-1)"},
       {"host:NotifyOccurError OnVideoSubscribeFailure 16844114 refused",
        "host:NotifyOccurErrorDetail OnVideoSubscribeFailure 16844114 u1 refused"}},
      {"camera removed", RtcEngineVideoTrackCamera, "cam-u1", Gone::kRecord,
       {"OnVideoSubscribeStateChanged(u1,0,2,0,room-1)", "OnVideoSubscribeStateChanged(u1,2,1,0,room-1)"},
       {}},
      {"camera ended", RtcEngineVideoTrackCamera, "cam-u1", Gone::kEnded,
       {"OnVideoSubscribeStateChanged(u1,0,2,0,room-1)", "OnVideoSubscribeStateChanged(u1,2,1,0,room-1)"},
       {}},
      {"screen", RtcEngineVideoTrackScreen, "scr-u1", Gone::kNo,
       {"OnScreenShareSubscribeStateChanged(u1,0,2,0,room-1)", "OnScreenShareSubscribeStateChanged(u1,2,1,0,room-1)"},
       {"host:NotifyOccurError OnScreenSubscribeFailure 16844116 refused",
        "host:NotifyOccurErrorDetail OnScreenSubscribeFailure 16844116 u1 refused"}},
      {"screen removed", RtcEngineVideoTrackScreen, "scr-u1", Gone::kRecord,
       {"OnScreenShareSubscribeStateChanged(u1,0,2,0,room-1)", "OnScreenShareSubscribeStateChanged(u1,2,1,0,room-1)"},
       {}},
      {"screen ended", RtcEngineVideoTrackScreen, "scr-u1", Gone::kEnded,
       {"OnScreenShareSubscribeStateChanged(u1,0,2,0,room-1)", "OnScreenShareSubscribeStateChanged(u1,2,1,0,room-1)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the user puts the state back to 0 for the next row; otherwise the first callback
    // would start from 1.
    RunOnSub([&] { remote_->RemoveRemoteUser("u1"); });
    if (c.track == RtcEngineVideoTrackCamera)
      AddUser("u1", {Camera()});
    else
      AddUser("u1", {Screen()});
    log_->Clear();
    TakeEvents();
    client_->set_default_answer(FakeAnswer::Hold());
    ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", c.track, true), 0);
    Settle();
    if (c.gone != Gone::kNo)
      DropStream("u1", c.stream_id);
    if (c.gone == Gone::kEnded) {
      const bool camera = c.track == RtcEngineVideoTrackCamera;
      RunOnSub([&] {
        if (camera)
          subscribe_->HandleSubscribeVideoState("u1", false, 1);
        else
          subscribe_->HandleSubscribeScreenState("u1", false, 1);
        // Read again after the state change, because that call writes the record itself. Writing
        // back a copy taken earlier would undo it.
        EngineRemoteUser user = remote_->GetRemoteUser("u1");
        (camera ? user.camera : user.screen).Reset();
        remote_->UpdateRemoteUser("u1", user);
      });
    }
    // Code 7 is the conference's own code. The private interface receives it unchanged, while the
    // host errors carry 16844114 or 16844116 with the same message.
    client_->ReleaseHeld(c.stream_id, false, 7, "refused");
    EXPECT_EQ(TakeEvents(), c.events);
    // The prefix also matches the NotifyOccurErrorDetail lines, so both forms of the error are
    // compared here, in order.
    std::vector<std::string> errors = log_->With("host:NotifyOccurError");
    EXPECT_EQ(errors, c.errors);
    const int track_number = c.track == RtcEngineVideoTrackCamera ? 1 : 2;
    // The private interface hears about the failed result in all rows, even when the stream is
    // gone and the host is told nothing.
    EXPECT_THAT(log_->With(PublishLine("private:HandleTrackSubscribeResult", "u1", track_number)),
                ElementsAre(PublishLine("private:HandleTrackSubscribeResult", "u1", track_number, 2, 7, "refused")));
    // A flag left set would make later requests wait for a completion that has already come. Both
    // are checked, whichever kind the row used.
    EXPECT_FALSE(User("u1").camera.task_running);
    EXPECT_FALSE(User("u1").screen.task_running);
    EXPECT_EQ(subscriptions_->size(), 0u);
  }
}

// A failed update leaves the old subscription in use, so the record must go on describing what is
// really subscribed.
TEST_F(EngineSubscribeTest, UpdateFailureKeepsTheStateAndTheType) {
  AddUser("u1", {Camera()});
  auto subscription = SubscribedCamera();
  subscription->set_update_answer(FakeAnswer::Fail(9, "no layer"));
  ASSERT_EQ(subscribe_->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeSD), 0);
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_EQ(subscription->updates().size(), 1u);
  EXPECT_EQ(User("u1").camera.state, 3);
  EXPECT_EQ(User("u1").camera.GetSubscribedLevel(), 1);
  EXPECT_FALSE(User("u1").camera.task_running);
  // A failed update uses the same error number as a failed camera subscribe; the function name in
  // the line tells the two apart. The conference's code 9 does not appear.
  EXPECT_THAT(log_->With("host:NotifyOccurError"),
              ElementsAre("host:NotifyOccurError OnVideoUpdateFailure 16844114 no layer",
                          "host:NotifyOccurErrorDetail OnVideoUpdateFailure 16844114 u1 no layer"));
  EXPECT_EQ(subscriptions_->Get("cam-u1"), subscription);

  // The next request tries again.
  subscription->set_update_answer(FakeAnswer::Succeed());
  // Asking for the same type works as a retry because the record still says type 1. Had the failed
  // update stored type 3, this call would find nothing to do.
  ASSERT_EQ(subscribe_->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeSD), 0);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnSubscribeStreamTypeChanged(u1,1,3,0,room-1)"));
  EXPECT_EQ(subscription->updates().size(), 2u);
}

// Whatever the conference answers to a stop, the subscription is dropped and the callbacks are
// those of a success, so the user can be subscribed again later.
TEST_F(EngineSubscribeTest, UnsubscribeFailureCountsAsDone) {
  AddUser("u1", {Camera()});
  auto subscription = SubscribedCamera();
  subscription->set_stop_answer(FakeAnswer::Fail(11, "gone"));
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, false), 0);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnSubscribeStreamTypeChanged(u1,1,0,0,room-1)",
                                        "OnVideoSubscribeStateChanged(u1,3,1,0,room-1)"));
  // The failure is not an error for the host; code 11 and its message go to the private interface
  // alone.
  EXPECT_THAT(log_->With("host:NotifyOccurError"), IsEmpty());
  EXPECT_EQ(subscriptions_->size(), 0u);
  EXPECT_FALSE(User("u1").camera.task_running);
  EXPECT_THAT(log_->With("private:HandleTrackUnSubscribeResult"),
              ElementsAre("private:HandleTrackUnSubscribeResult u1 1 2 11 gone"));
}

// The conference accepts a subscribe after the stream has left the user. Nothing could use such a
// subscription or stop it later, so the completion has to stop it itself.
TEST_F(EngineSubscribeTest, LateSuccessStopsTheSubscriptionAndRegistersNothing) {
  AddUser("u1", {Camera()});
  client_->set_default_answer(FakeAnswer::Hold());
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  Settle();
  // Removed while the request is held, so the later success finds no stream with this id in the
  // user's record.
  DropStream("u1", "cam-u1");
  log_->Clear();
  client_->ReleaseHeld("cam-u1", true);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnVideoSubscribeStateChanged(u1,0,2,0,room-1)",
                                        "OnVideoSubscribeStateChanged(u1,2,1,0,room-1)"));
  // The stop is sent to the subscription that the late success has just delivered, and it never
  // enters the registry. The state falls from 2 to 1 without passing through 3.
  EXPECT_EQ(log_->Count("subscription:Stop sub-1"), 1);
  EXPECT_EQ(subscriptions_->size(), 0u);
  EXPECT_THAT(log_->With("private:SetVideoSessionIdByStreamId"), IsEmpty());
  EXPECT_THAT(log_->With("private:HandleTrackSubscribeResult"), IsEmpty());
  EXPECT_EQ(User("u1").camera.GetSubscribedLevel(), 0);
  EXPECT_FALSE(User("u1").camera.task_running);

  // The stream comes back: it is subscribed anew.
  client_->set_default_answer(FakeAnswer::Succeed());
  AddUser("u1", {Camera()});
  // The wish from the first call is still recorded, so a plain run is enough. The callbacks start
  // from state 1, where the late success left the camera, and not from 0.
  ASSERT_EQ(subscribe_->SubscribeInternal("u1", false, false), 0);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnVideoSubscribeStateChanged(u1,1,2,0,room-1)",
                                        "OnVideoSubscribeStateChanged(u1,2,3,0,room-1)",
                                        "OnSubscribeStreamTypeChanged(u1,0,1,0,room-1)"));
  EXPECT_NE(subscriptions_->Get("cam-u1"), nullptr);
}

// The SDK can answer after the engine has dropped the object; the completion then finds its weak
// reference expired.
TEST_F(EngineSubscribeTest, CompletionsAfterTheObjectIsGoneDoNothing) {
  AddUser("u1", {Camera()});
  client_->set_default_answer(FakeAnswer::Hold());
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  Settle();
  TakeEvents();
  // The fixture has the one lasting reference, so this destroys the object while its request is
  // still held by the client.
  subscribe_.reset();
  client_->ReleaseHeld("cam-u1", true);
  Settle();
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_EQ(subscriptions_->size(), 0u);
  // With the object gone nobody moves the state on, so it stays at subscribing, and the registry,
  // which is still alive, gets no entry.
  EXPECT_EQ(User("u1").camera.state, 2);
}

// ---- Not joined, no client ---------------------------------------------------------------------------

TEST_F(EngineSubscribeTest, BeforeJoinEveryCallReportsOnceForEachKind) {
  SetInCall(false);
  AddUser("u1", {Camera(), Screen()});
  // The log is not cleared between the two rounds, so the expected number of error lines equals
  // the number of calls so far: 1, then 2.
  for (int call = 1; call <= 2; ++call) {
    ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackBoth, true), 0);
    Settle();
    EXPECT_EQ(log_->Count("host:NotifyOccurError HandleVideoSubscribeTask 16974852 Can't subscribe before join "
                          "channel"),
              static_cast<size_t>(call));
    EXPECT_EQ(log_->Count("host:NotifyOccurError HandleScreenSubscribeTask 16974852 Can't subscribe before join "
                          "channel"),
              static_cast<size_t>(call));
  }
  EXPECT_THAT(client_->requests(), IsEmpty());
  EXPECT_THAT(TakeEvents(), IsEmpty());
  // The wish stays for after the join.
  EXPECT_TRUE(User("u1").camera.want_sub);
  EXPECT_TRUE(User("u1").screen.want_sub);
  SetInCall(true);
  // No wish is given again after the join; a run alone finds the recorded ones and sends one
  // request for the camera and one for the screen.
  ASSERT_EQ(subscribe_->SubscribeInternal("u1", false, false), 0);
  Settle();
  EXPECT_EQ(client_->requests().size(), 2u);
}

// A processing run queued during the call (a stream's end reconsidering the
// user, a subscribe result running the next request) that runs only after
// the application left reports no subscribe before a join and asks
// nothing; a run queued before the join still reports, one that runs in the
// call still subscribes.
TEST_F(EngineSubscribeTest, ARunQueuedInTheCallThatRunsAfterTheLeaveReportsNothing) {
  // Whether the user is in the call is set twice, once for the moment the run is queued and once
  // for the moment it executes; the expected results depend on the pair.
  struct Case {
    const char* name;
    bool from_result;    // TriggerSubscribeTask (camera only), else SubscribeInternal
    bool in_call_queued;
    bool in_call_run;
    size_t errors;
    size_t requests;
  };
  const Case cases[] = {
      {"stream end, left meanwhile", false, true, false, 0, 0},
      {"subscribe result, left meanwhile", true, true, false, 0, 0},
      {"before the join", false, false, false, 2, 0},
      {"in the call", false, true, true, 0, 1},
      {"subscribe result in the call", true, true, true, 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user and stream id for each row keep states and subscriptions of earlier rows out of
    // this one.
    const std::string uid = "w" + std::to_string(++n);
    AddUser(uid, {Camera("cam-" + uid)});
    RunOnSub([&] {
      EngineRemoteUser user = remote_->GetRemoteUser(uid);
      // Written straight into the record, because a subscribe call would post a run of its own and
      // blur the count.
      user.camera.want_sub = true;
      remote_->UpdateRemoteUser(uid, user);
    });
    const size_t requests_before = client_->requests().size();
    log_->Clear();
    SetInCall(c.in_call_queued);
    // The sub-task thread is busy while the run is queued and the leave
    // (or nothing) happens.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    // Holds the task thread until open is set, so the queued run cannot start before the call
    // state for its execution is in place. The closure has its own shared_future. Should an ASSERT
    // leave the test early, destroying the promise also makes the future ready, and the thread
    // goes on.
    remote_->Post(RTC_FROM_HERE, [opened] { opened.wait(); });
    if (c.from_result) {
      // TriggerSubscribeTask posts nothing unless a request is pending, so one has to be counted
      // first.
      remote_->AddPendingTask(uid, 1);
      subscribe_->TriggerSubscribeTask(uid, 1);
    } else {
      ASSERT_EQ(subscribe_->SubscribeInternal(uid, true, false), 0);
    }
    SetInCall(c.in_call_run);
    // Has to come before Settle(), which would otherwise wait for a task thread that is itself
    // waiting for this.
    open.set_value();
    Settle();
    EXPECT_EQ(log_->With("host:NotifyOccurError").size(), c.errors);
    // Of the two error lines expected in the third row just one is the camera task's, so 2 / 2 =
    // 1; the other rows expect 0.
    EXPECT_EQ(log_->Count("host:NotifyOccurError HandleVideoSubscribeTask 16974852 Can't subscribe before join channel"),
              c.errors / 2);
    EXPECT_EQ(client_->requests().size() - requests_before, c.requests);
  }
  TakeEvents();
}

// A run without a client must end cleanly, so that the same user can be subscribed once a client
// is there.
TEST_F(EngineSubscribeTest, WithoutAConferenceClientNothingWedges) {
  AddUser("u1", {Camera(), Screen()});
  SetClient(nullptr);
  vela::testing::LineRecorder lines;
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackBoth, true), 0);
  Settle();
  // No request went out, so no completion will come to clear the flag. If it were still set, the
  // run further down would be turned away as ongoing and the user would stay unsubscribed.
  EXPECT_FALSE(User("u1").camera.task_running);
  EXPECT_FALSE(User("u1").screen.task_running);
  EXPECT_EQ(lines.Count("video sub, no conference client, uid:u1"), 1u);
  EXPECT_EQ(lines.Count("screen sub, no conference client, uid:u1"), 1u);
  EXPECT_THAT(TakeEvents(), IsEmpty());

  SetClient(client_);
  ASSERT_EQ(subscribe_->SubscribeInternal("u1", false, false), 0);
  Settle();
  EXPECT_EQ(lines.Count("ProcessSubscribeTask is ongoing"), 0u);
  EXPECT_EQ(client_->requests().size(), 2u);
  EXPECT_EQ(User("u1").camera.state, 3);
  EXPECT_EQ(User("u1").screen.state, 3);
}

// ---- Nothing to subscribe -----------------------------------------------------------------------------

TEST_F(EngineSubscribeTest, MissingOrUnwantedStreamsReachThePrivateInterface) {
  // Wanted without a stream: 5004; not wanted: 6002. State 1 stays (no report).
  AddUser("u1", {});
  RunOnSub([&] {
    EngineRemoteUser user = remote_->GetRemoteUser("u1");
    user.camera.state = 1;
    user.screen.state = 1;
    remote_->UpdateRemoteUser("u1", user);
  });
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true), 0);
  Settle();
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackScreen, false), 0);
  EXPECT_THAT(TakeEvents(), IsEmpty());
  // A run looks at both kinds, even when the call named one. The camera therefore gives 5004 in
  // both calls, and the screen gives 5004 in the first, while it is still wanted, and 6002 in the
  // second.
  EXPECT_EQ(log_->Count("private:HandleTrackSubscribeResult u1 1 2 5004 Remote Stream is not exist."), 2);
  EXPECT_EQ(log_->Count("private:HandleTrackUnSubscribeResult u1 2 2 6002 Remote Stream is not subscribed."), 1);
  EXPECT_EQ(log_->Count("private:HandleTrackSubscribeResult u1 2 2 5004 Remote Stream is not exist."), 1);
  EXPECT_THAT(client_->requests(), IsEmpty());
}

// The record claims state 3 and type 1 although neither the stream nor its subscription exists.
// One run brings the record in line and reports it; the next finds type 0 and state 1 and stays
// silent.
TEST_F(EngineSubscribeTest, ALevelLeftWithoutAStreamIsReportedAwayOnce) {
  AddUser("u1", {Camera()});
  SubscribedCamera();
  // The stream vanished without its end handler; the subscription went too.
  DropStream("u1", "cam-u1");
  subscriptions_->Clear();
  ASSERT_EQ(subscribe_->SubscribeInternal("u1", false, false), 0);
  EXPECT_THAT(TakeEvents(), ElementsAre("OnSubscribeStreamTypeChanged(u1,1,0,0,room-1)",
                                        "OnVideoSubscribeStateChanged(u1,3,1,0,room-1)"));
  ASSERT_EQ(subscribe_->SubscribeInternal("u1", false, false), 0);
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

// ---- State machine ----------------------------------------------------------------------------------------

TEST_F(EngineSubscribeTest, StateMachineTable) {
  // One step of the state machine: the state before, whether the stream is wanted, the state asked
  // for, and the result.
  struct Case {
    int old_state;
    bool want;
    int wanted;
    int new_state;  // -1: no change
  };
  // State 2 is reached from 0 or 1 and only while wanted, state 3 only from 2 while wanted. State
  // 1 is taken from 2 or 3 when the stream is not wanted, and from any of the four states when it
  // is, even from 1, which reports 1 to 1. Asking for 0 or 4 changes nothing.
  const Case cases[] = {
      {0, true, 2, 2},  {1, true, 2, 2},  {2, true, 2, -1}, {3, true, 2, -1}, {0, false, 2, -1}, {1, false, 2, -1},
      {2, true, 3, 3},  {2, false, 3, -1}, {0, true, 3, -1}, {1, true, 3, -1}, {3, true, 3, -1},
      {3, false, 1, 1}, {2, false, 1, 1}, {2, true, 1, 1},  {0, true, 1, 1},  {1, true, 1, 1},  {3, true, 1, 1},
      {0, false, 1, -1}, {1, false, 1, -1}, {1, true, 0, -1}, {2, true, 4, -1},
  };
  AddUser("u1", {});
  // Kind 1 is the camera and kind 2 the screen; both have to follow the same table and differ only
  // in the callback they use.
  for (int kind = 1; kind <= 2; ++kind) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << " old " << c.old_state << " want " << c.want
                                      << " wanted " << c.wanted);
      // Setting the old state and applying the step happen in one task, so no other task can
      // change the record in between.
      RunOnSub([&] {
        EngineRemoteUser user = remote_->GetRemoteUser("u1");
        (kind == 1 ? user.camera : user.screen).state = c.old_state;
        remote_->UpdateRemoteUser("u1", user);
        if (kind == 1)
          subscribe_->HandleSubscribeVideoState("u1", c.want, c.wanted);
        else
          subscribe_->HandleSubscribeScreenState("u1", c.want, c.wanted);
      });
      const EngineRemoteUser user = User("u1");
      const int state = (kind == 1 ? user.camera : user.screen).state;
      const auto events = TakeEvents();
      if (c.new_state < 0) {
        EXPECT_EQ(state, c.old_state);
        EXPECT_THAT(events, IsEmpty());
      } else {
        EXPECT_EQ(state, c.new_state);
        const char* name = kind == 1 ? "OnVideoSubscribeStateChanged" : "OnScreenShareSubscribeStateChanged";
        // The clock stands still in this test, so the elapsed time is 0 for each transition.
        EXPECT_THAT(events, ElementsAre(test::Call(name, "u1", c.old_state, c.new_state, 0, "room-1")));
      }
    }
  }
}

// Writing back a whole record from another thread could overwrite changes made on the task thread
// in the meantime, so debug builds stop at such a call.
TEST_F(EngineSubscribeTest, WholeRecordWriteBacksBelongToTheTaskThread) {
#if RTC_DCHECK_IS_ON
  AddUser("u1", {});
  // The fixture already has threads running. In this style googletest starts the test binary
  // afresh for the child process instead of going on from a fork of a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Called directly from the test's own thread, without RunOnSub. The text has to appear in what
  // the dying process prints.
  EXPECT_DEATH(subscribe_->HandleSubscribeVideoState("u1", true, 2), "IsCurrent");
#else
  GTEST_SKIP() << "debug checks are off";
#endif
}

// ---- Subscribe all and defaults ---------------------------------------------------------------------------

TEST_F(EngineSubscribeTest, SubscribeAllVideoAndDefaultType) {
  AddUser("u1", {Camera()});
  AddUser("u2", {Camera("cam-u2"), Screen("scr-u2")});
  // Neither user has been handled so far, and their streams are wanted by default, so the runs
  // started by the new default type send the first subscribe for all three streams.
  ASSERT_EQ(subscribe_->SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamTypeLD), 0);
  Settle();
  EXPECT_EQ(remote_->DefaultVideoStreamType(), 4);
  const auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& [stream_id, options] : requests) {
    // The type governs cameras alone: type 4 picks 320x180 at level 1 for both, while the request
    // for scr-u2 is passed over here.
    if (stream_id.rfind("cam", 0) == 0) {
      EXPECT_EQ(options.video.width, 320u) << stream_id;
      EXPECT_EQ(options.video.resolution_level, 1) << stream_id;
    }
  }

  vela::testing::LineRecorder lines;
  ASSERT_EQ(subscribe_->SubscribeAllRemoteVideoStreams(false), 0);
  Settle();
  EXPECT_EQ(subscriptions_->size(), 0u);
  EXPECT_EQ(User("u2").screen.state, 1);
  EXPECT_FALSE(remote_->DefaultSubscribeVideo());
  EXPECT_THAT(log_->With("host:ReportApiEvent SubscribeAllRemoteVideoStreams"),
              ElementsAre("host:ReportApiEvent SubscribeAllRemoteVideoStreams (null) sub=false"));

  // Nobody left with a pending request.
  RunOnSub([&] { EXPECT_EQ(subscribe_->ProcessSubscribeTask("", 1, true), -1); });
  EXPECT_EQ(lines.Count("ProcessSubscribeTask(subAll): no need sub users"), 1u);
}

// The wishes have to reach the defaults and the records that exist already, but no run may start,
// since it would report an error for a user who has merely chosen settings early.
TEST_F(EngineSubscribeTest, BeforeJoinTheSubscribeAllWishesAreOnlyStored) {
  SetInCall(false);
  AddUser("u1", {Camera()});
  vela::testing::LineRecorder lines;
  ASSERT_EQ(subscribe_->SubscribeAllRemoteVideoStreams(false), 0);
  ASSERT_EQ(subscribe_->SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamTypeHD), 0);
  ASSERT_EQ(subscribe_->SubscribeAllRemoteAudioStreams(false), 0);
  Settle();
  EXPECT_EQ(lines.Count("not join yet"), 2u);  // the default type is silent
  EXPECT_FALSE(remote_->DefaultSubscribeVideo());
  EXPECT_FALSE(remote_->DefaultSubscribeAudio());
  EXPECT_EQ(remote_->DefaultVideoStreamType(), 2);
  // u1 was known before the calls, so its own wish and type have to change along with the
  // defaults.
  EXPECT_FALSE(User("u1").camera.want_sub);
  EXPECT_EQ(User("u1").camera.prefer_type, 2);
  EXPECT_FALSE(remote_->GetChannelAudioUser().audio.want_sub);
  EXPECT_EQ(lines.Count("ProcessSubscribeTask uid:"), 0u);
  EXPECT_THAT(log_->With("host:NotifyOccurError"), IsEmpty());
}

TEST_F(EngineSubscribeTest, StreamTypeOfAnUnwantedCameraIsOnlyStored) {
  AddUser("u1", {Camera()});
  // Streams are wanted by default, so the camera has to be refused first; otherwise the change of
  // type below would start a subscribe.
  ASSERT_EQ(subscribe_->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, false), 0);
  Settle();
  vela::testing::LineRecorder lines;
  ASSERT_EQ(subscribe_->SetRemoteVideoStreamType("u1", RtcEngineVideoStreamTypeSD), 0);
  Settle();
  EXPECT_EQ(User("u1").camera.prefer_type, 3);
  EXPECT_EQ(lines.Count("ProcessSubscribeTask uid:"), 0u);
  EXPECT_THAT(client_->requests(), IsEmpty());

  // A user not known yet gets a record that keeps the wish.
  ASSERT_EQ(subscribe_->SetRemoteVideoStreamType("later", RtcEngineVideoStreamTypeLD), 0);
  Settle();
  EXPECT_EQ(User("later").camera.prefer_type, 4);
  // The record was made by the wish and not by the user's arrival, so it has no uid yet; AddUser
  // shows how an arrival fills it in.
  EXPECT_EQ(User("later").uid, "");
}

TEST_F(EngineSubscribeTest, EmptyUidWithoutSubAllIsAnError) {
  // Refused at once on the calling thread, with an error to the host, so no settling is needed
  // before the check.
  EXPECT_EQ(subscribe_->SubscribeInternal("", true, false), -1);
  EXPECT_THAT(log_->With("host:NotifyOccurError"),
              ElementsAre("host:NotifyOccurError SubscribeInternal 16974852 uid is empty, and not sub all"));
  vela::testing::LineRecorder lines;
  // A named user who is not known is not an error: the result is 0 and nothing is subscribed. Only
  // the run for all users returns -1 when it finds nobody.
  RunOnSub([&] { EXPECT_EQ(subscribe_->ProcessSubscribeTask("u1", 1, false), 0); });
  EXPECT_EQ(lines.Count("ProcessSubscribeTask uid:u1, type:1, subAll:0, reset:0"), 1u);
}

// Subscribing to the channel's mix is refused for a member of an audio group, and subtitles are
// switched together with the channel's mix but not with a group's.
TEST_F(EngineSubscribeTest, ChannelAudioWishAndTheAudioGroupRefusal) {
  SetAudioGroup(std::make_shared<MembershipAudioGroup>("me"));
  vela::testing::LineRecorder lines;
  // Starts from an audio wish of false, so a refused subscribe that still stored its wish would
  // show up as true below.
  RunOnSub([&] { remote_->SetChannelAudioRequest(false, kChannelAudioUser); });
  EXPECT_EQ(subscribe_->SubscribeAllRemoteAudioStreams(true), -1);
  Settle();
  EXPECT_EQ(lines.Count("SubscribeAllRemoteAudioStreams permission refused as local user is in group"), 1u);
  EXPECT_FALSE(remote_->GetChannelAudioUser().audio.want_sub);
  EXPECT_THAT(log_->With("host:SubscribeSubtitle"), IsEmpty());
  EXPECT_THAT(log_->With("host:ReportApiEvent"),
              ElementsAre("host:ReportApiEvent SubscribeAllRemoteAudioStreams (null) sub=true"));

  // Unsubscribing is always accepted; subtitles follow the channel audio.
  EXPECT_EQ(subscribe_->SubscribeAllRemoteAudioStreams(false), 0);
  Settle();
  EXPECT_THAT(log_->With("host:SubscribeSubtitle"), ElementsAre("host:SubscribeSubtitle 0"));

  SetAudioGroup(std::make_shared<MembershipAudioGroup>("someone-else"));
  EXPECT_EQ(subscribe_->SubscribeAllRemoteAudioStreams(true), 0);
  Settle();
  EXPECT_TRUE(remote_->GetChannelAudioUser().audio.want_sub);
  EXPECT_EQ(remote_->GetChannelAudioUser().audio.want_source, kChannelAudioUser);
  EXPECT_TRUE(remote_->DefaultSubscribeAudio());

  // A group's mixed stream: no subtitles.
  EXPECT_EQ(subscribe_->SubscribeAllRemoteAudioStreamsInternal(true, "group-mix"), 0);
  Settle();
  EXPECT_EQ(remote_->GetChannelAudioUser().audio.want_source, "group-mix");
  // Still two entries: the group's mix changed the wanted source but added no subtitle call to the
  // ones for leaving and rejoining the channel's mix.
  EXPECT_THAT(log_->With("host:SubscribeSubtitle"), ElementsAre("host:SubscribeSubtitle 0", "host:SubscribeSubtitle 1"));
}

}  // namespace
}  // namespace vela::rtc
