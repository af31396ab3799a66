/*
 * Posts events through the dispatcher's public methods and checks what reaches the listeners, in
 * which order, on which thread and with which log lines. Recording listeners on four slots write
 * into a shared journal while a log sink collects the traces, and table rows state the expected
 * outcome of one post. Posting is asynchronous, so a test drains the queue with a synchronous
 * registration before it reads the journal. Tests of queue order first hold the dispatcher thread
 * inside a Blocker callback, post or register behind it, then release it. A listener local to a
 * test must be unregistered, or the dispatcher destroyed, before that listener goes out of scope.
 */
#include "src/dispatcher/event_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/event.h"
#include "src/dispatcher/event_dispatcher_test_util.h"

namespace vela::rtc {
namespace {

using base::CapturingLogSink;
using base::LogRecord;
using base::LogSeverity;
using test::Journal;
using test::RecordingEventListener;
using test::RecordingExtListener;
using test::RecordingRtmListener;
using test::RecordingTrackListener;
using zuv::base::ThreadProxySwitches;

// Upper bound for each event wait. A Blocker that nobody releases gives up after this time, so a
// failing test ends instead of hanging.
constexpr auto kWait = webrtc::TimeDelta::Seconds(5);

// Error description that owns its message text, so the pointer from GetErrorMessage() stays valid
// as long as the object does. Tests hold it through a weak_ptr to see when the dispatcher lets go
// of it.
class Description : public RtcEngineErrorDescription {
 public:
  Description(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  int GetErrorType() const override { return 1; }
  int32_t GetErrorCode() const override { return code_; }
  const char* GetErrorMessage() const override { return message_.c_str(); }
  const char* GetUserId() const override { return ""; }

 private:
  int32_t code_;
  std::string message_;
};

// Holds the dispatcher thread inside a callback until released; records
// its other callbacks with the prefix "Old.".
class Blocker : public RecordingEventListener {
 public:
  // The prefix separates entries made through this listener from those of the fixture's event_,
  // which has none, although both write into the same journal.
  explicit Blocker(Journal* journal) : RecordingEventListener(journal, "Old.") {}
  // Replaces the recording version without calling it, so the blocking callback leaves no journal
  // entry and is absent from the expected lists. entered_ is set before the wait; the other way
  // round Block() could never see the callback running.
  void OnUserWillResignActive(const char*) override {
    entered_.Set();
    release_.Wait(kWait);
  }
  // Posts the blocking callback and waits until it runs.
  void Block(EventDispatcher& d) {
    // This listener must already be registered as the event listener; otherwise the callback never
    // arrives and the wait below runs into its timeout.
    d.OnUserWillResignActive(RTC_FROM_HERE, "block");
    // A failed ASSERT returns from Block() only, so the calling test continues after it.
    ASSERT_TRUE(entered_.Wait(kWait));
  }
  // May come before the callback reaches its wait: the event stays signaled until one wait
  // consumes it. That reset on waiting also lets one Blocker serve a second Block() and Release()
  // round.
  void Release() { release_.Set(); }

 private:
  ::rtc::Event entered_, release_;
};

// Releases a blocker from another thread after `ms`.
class DelayedRelease {
 public:
  // The thread starts at once and keeps the raw pointer, so the blocker has to outlive this
  // object. The caller can meanwhile enter a call that returns only after the release.
  DelayedRelease(Blocker* blocker, int ms)
      : thread_([blocker, ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          blocker->Release();
        }) {}
  // Joining keeps the thread from touching the blocker after the scope ends.
  ~DelayedRelease() { thread_.join(); }

 private:
  std::thread thread_;
};

// One dispatcher with recording listeners on all four slots; information
// logging captured. Parameter: the thread-proxy configuration.
class EventDispatcherTest : public ::testing::TestWithParam<test::ProxyVariant> {
 protected:
  void SetUp() override {
    base::SetConsoleSeverity(LogSeverity::kNone);
    // The sink is in place before the dispatcher exists, at information level because the trace
    // lines checked here have that severity.
    base::AddLogSink(&sink_, LogSeverity::kInfo);
    dispatcher_ = std::make_unique<EventDispatcher>(Switches());
    RegisterAll();
    // Drops whatever construction and the four registrations logged, so that a test starts with an
    // empty sink.
    sink_.Reset();
  }
  void TearDown() override {
    // The dispatcher goes while its listeners and the sink still exist. For tests that already
    // reset or released it, this is a reset of an empty pointer and does nothing.
    dispatcher_.reset();
    base::RemoveLogSink(&sink_);
  }

  // Tests that build dispatchers of their own use this too, so they run under the same proxy
  // variant as the fixture's.
  ThreadProxySwitches Switches() const { return GetParam().switches; }

  void RegisterAll() {
    dispatcher_->SetEventListener(&event_);
    dispatcher_->SetVideoTrackEventListener(&track_);
    dispatcher_->SetRtmEventListener(&rtm_);
    dispatcher_->SetEventListenerExt(&ext_);
  }

  // Returns once everything posted before has been delivered (a synchronous
  // registration of the video-track listener that is already in place).
  void Drain() { dispatcher_->SetVideoTrackEventListener(&track_); }

  // The dispatcher's log lines: traces and its own plain lines.
  std::vector<LogRecord> DispatcherLines() const {
    std::vector<LogRecord> lines;
    for (const LogRecord& r : sink_.records()) {
      // rfind with position 0 can match only at the start, so this is a prefix test:
      // "event_dispatcher.cc" passes, "my_event_dispatcher.cc" would not.
      if (r.file.rfind("event_dispatcher", 0) == 0) lines.push_back(r);
    }
    return lines;
  }

  // Polls until at least `count` tasks are queued. Callers hold the dispatcher thread first, since
  // otherwise the queue could empty between polls; the held callback is not part of the counts
  // they pass.
  bool WaitPending(size_t count) {
    return vela::test::WaitUntil([&] { return dispatcher_->PendingCount() >= count; });
  }

  CapturingLogSink sink_;
  // Declared ahead of the listeners because each takes its address, and members are initialized in
  // declaration order and destroyed in reverse.
  Journal journal_;
  RecordingEventListener event_{&journal_};
  RecordingTrackListener track_{&journal_};
  RecordingRtmListener rtm_{&journal_};
  RecordingExtListener ext_{&journal_};
  // A fixture member rather than a test local, so it is still alive when TearDown() destroys a
  // dispatcher that has it registered.
  Blocker blocker_{&journal_};
  // Last: destroyed first, while every listener above is still alive. Tests
  // with listeners of their own reset it before those go.
  std::unique_ptr<EventDispatcher> dispatcher_;
};

// ---------------------------------------------------------------------------
// What each posting operation delivers and traces.

struct DeliveryCase {
  // Shown through SCOPED_TRACE when a check fails, which tells the rows of a table apart.
  const char* label;
  // Runs on the test thread and makes the one post that the row describes.
  std::function<void(EventDispatcher&)> post;
  std::vector<std::string> calls;  // journal entries, in order
  std::string trace_name;          // "" for no trace
  // Expected on the enter line only. Check() appends it to trace_name with nothing between, so a
  // row brings its own separator. The server state row puts the colon in the name and starts here
  // with the value, because its leave line repeats the colon too.
  std::string trace_args;
  // Compared for every row that goes through Check(), so a row that leaves it empty also asserts
  // that no plain line appears.
  std::vector<std::string> plain_lines = {};  // other dispatcher log lines, in order
};

// The call site given to posts. Check() compares trace lines from start to end and none contains
// "Test", so the location is not expected in the log.
const ::rtc::Location kFrom = RTC_FROM_HERE_WITH_FUNCTION("Test");

// Sets just the field that the journal prints for statistics, as in "OnStats(9)".
RtcEngineStats StatsWithDuration(int64_t duration) {
  RtcEngineStats stats;
  stats.duration = duration;
  return stats;
}

// Two members with different ids and data, journaled as "a/x|b/y", so a swapped order or mixed-up
// field would show.
std::vector<RtcEngineAudioGroupMember> TwoMembers() {
  std::vector<RtcEngineAudioGroupMember> members(2);
  members[0].userId = "a";
  members[0].userData = "x";
  members[1].userId = "b";
  members[1].userData = "y";
  return members;
}

// Adds the prefix that callback traces carry: CB("OnBye") gives "RtcEngine[API][Callback] OnBye".
std::string CB(const std::string& name) { return "RtcEngine[API][Callback] " + name; }

// Rows for the engine callbacks, including those that the track number sends to the video-track
// listener. Enumerators appear as numbers in both journal and trace, so the rows also pin their
// numeric values. An empty trace name asserts that the post leaves no trace at all.
std::vector<DeliveryCase> EngineCases() {
  using D = EventDispatcher;
  return {
      {"join", [](D& d) { d.OnJoinChannelResult(kFrom, 0, "room1", "u1", 120); },
       {"OnJoinChannelResult(0,room1,u1,120)"}, CB("OnJoinChannelResult"),
       ", result:0, channel:room1, user_id:u1, elapsed:120"},
      {"leave", [](D& d) { d.OnLeaveChannelResult(kFrom, 0, StatsWithDuration(5000)); },
       {"OnLeaveChannelResult(0,5000)"}, CB("OnLeaveChannelResult"), ", result:0"},
      {"remaining time", [](D& d) { d.OnChannelRemainingTimeNotify(kFrom, 30); },
       {"OnChannelRemainingTimeNotify(30)"}, CB("OnChannelRemainingTimeNotify"), ", remainingTimeInSec:30"},
      {"online", [](D& d) { d.OnRemoteUserOnLineNotify(kFrom, "u2", 15); }, {"OnRemoteUserOnLineNotify(u2,15)"},
       CB("OnRemoteUserOnLineNotify"), ", uid:u2, elapsed:15"},
      {"offline", [](D& d) { d.OnRemoteUserOffLineNotify(kFrom, "u2", RtcEngineUserOfflineDropped); },
       {"OnRemoteUserOffLineNotify(u2,1)"}, CB("OnRemoteUserOffLineNotify"), ", uid:u2, reason:1"},
      {"bye", [](D& d) { d.OnBye(kFrom, RtcEngineOnByeUserReplaced); }, {"OnBye(4)"}, CB("OnBye"), ", code:4"},
      {"connection",
       [](D& d) {
         // Connected is 3 and JoinSuccess is 4, which gives "(3,4)" in the journal and the same
         // two numbers in the trace.
         d.OnConnectionStatusChanged(kFrom, RtcEngineConnectionStatusConnected,
                                     RtcEngineConnectionChangedJoinSuccess);
       },
       {"OnConnectionStatusChanged(3,4)"}, CB("OnConnectionStatusChanged"), ", status:3, reason:4"},
      {"network quality",
       [](D& d) {
         d.OnNetworkQualityChanged(kFrom, "u3", RtcEngineNetworkQualityPoor, RtcEngineNetworkQualityBad);
       },
       {"OnNetworkQualityChanged(u3,1,2)"}, CB("OnNetworkQualityChanged"), ", user_id:u3, upQuality:1, downQuality:2"},
      {"network quality, empty user gives null",
       [](D& d) {
         // The listener receives a null pointer for the empty id, while the trace still prints the
         // field with nothing after "user_id:".
         d.OnNetworkQualityChanged(kFrom, "", RtcEngineNetworkQualityGood, RtcEngineNetworkQualityUnknown);
       },
       {"OnNetworkQualityChanged(null,0,3)"}, CB("OnNetworkQualityChanged"), ", user_id:, upQuality:0, downQuality:3"},
      {"statistics log", [](D& d) { d.OnStatisticsLog(kFrom, "stats text"); }, {"OnStatisticsLog(stats text)"}, "",
       ""},
      {"warning", [](D& d) { d.OnOccurWarning(kFrom, 261, "local network connected"); },
       {"OnOccurWarning(261,local network connected)"}, CB("OnOccurWarning"),
       ", warning:261, msg:local network connected"},
      {"error", [](D& d) { d.OnOccurError(kFrom, 0x102020C, "signal heartbeat timeout"); },
       {"OnOccurError(16908812,signal heartbeat timeout)"}, CB("OnOccurError"),
       ", error:16908812, msg:signal heartbeat timeout"},
      {"error detail", [](D& d) { d.OnOccurErrorDetail(kFrom, std::make_shared<Description>(7, "detail")); },
       {"OnOccurErrorDetail(7,detail)"}, CB("OnOccurErrorDetail"), ", error:7"},
      {"statistics level log", [](D& d) { d.OnStatisticsLevelLog(kFrom, 2, "level text"); },
       {"OnStatisticsLevelLog(2,level text)"}, "", ""},
      {"quality report",
       [](D& d) {
         // `r` is gone once this lambda returns, while the callback runs on another thread and may
         // come later, so the dispatcher has to keep its own copy. The same holds for the
         // statistics structs in the rows below.
         tagQualityReport r;
         r.rtt = 33;
         d.OnQualityReport(kFrom, r);
       },
       {"OnQualityReport(33)"}, "", ""},
      {"local audio stats",
       [](D& d) {
         LocalAudioStats s;
         s.sentBitrate = 64;
         d.OnLocalAudioStats(kFrom, s);
       },
       {"OnLocalAudioStats(64)"}, "", ""},
      {"local video stats",
       [](D& d) {
         LocalVideoStats s;
         s.encodeWidth = 640;
         d.OnLocalVideoStats(kFrom, s);
       },
       {"OnLocalVideoStats(640)"}, "", ""},
      {"remote audio stats",
       [](D& d) {
         RemoteAudioStats s;
         s.userId = "u4";
         s.audioLossRate = 3;
         d.OnRemoteAudioStats(kFrom, s);
       },
       {"OnRemoteAudioStats(u4,3)"}, "", ""},
      {"remote video stats",
       [](D& d) {
         RemoteVideoStats s;
         s.userId = "u5";
         s.width = 320;
         d.OnRemoteVideoStats(kFrom, s);
       },
       {"OnRemoteVideoStats(u5,320)"}, "", ""},
      {"stats", [](D& d) { d.OnStats(kFrom, StatsWithDuration(9)); }, {"OnStats(9)"}, "", ""},
      {"publish audio",
       [](D& d) {
         // The first argument is the track, the second the kind. For tracks 0 to 2 the kind picks
         // the callback: 0 is audio, 1 is video and 2 is screen share.
         d.OnPublishStateChanged(0, 0, kFrom, RtcEnginePublishStateNoPublish, RtcEnginePublishStatePublished, 40,
                                 "room1");
       },
       {"OnAudioPublishStateChanged(1,3,40,room1)"}, CB("OnAudioPublishStateChanged"),
       ", oldState:1, newState:3, elapseSinceLastState:40, channel:room1"},
      {"publish video",
       [](D& d) {
         d.OnPublishStateChanged(1, 1, kFrom, RtcEnginePublishStatePublishing, RtcEnginePublishStatePublished, 41,
                                 "room1");
       },
       {"OnVideoPublishStateChanged(2,3,41,room1)"}, CB("OnVideoPublishStateChanged"),
       ", oldState:2, newState:3, elapseSinceLastState:41, channel:room1"},
      {"publish screen share, track 2 kind 2",
       [](D& d) {
         d.OnPublishStateChanged(2, 2, kFrom, RtcEnginePublishStateIdle, RtcEnginePublishStatePublishing, 42,
                                 "room1");
       },
       {"OnScreenSharePublishStateChanged(0,2,42,room1)"}, CB("OnScreenSharePublishStateChanged"),
       ", oldState:0, newState:2, elapseSinceLastState:42, channel:room1"},
      {"publish, unknown kind reaches nothing",
       [](D& d) {
         // Kind 3 matches none of the three callbacks, so neither a callback nor a log line is
         // expected.
         d.OnPublishStateChanged(2, 3, kFrom, RtcEnginePublishStateIdle, RtcEnginePublishStatePublishing, 43,
                                 "room1");
       },
       {}, "", ""},
      {"publish, track 5 only to the video-track listener",
       [](D& d) {
         // The track number decides before the kind: kind 2 would mean screen share, yet track 5
         // goes to the video-track listener. The kind is not passed on; in "(5,2,3,10,room1)" the
         // 2 is the old state Publishing and the 3 is Published.
         d.OnPublishStateChanged(5, 2, kFrom, RtcEnginePublishStatePublishing, RtcEnginePublishStatePublished, 10,
                                 "room1");
       },
       {"Track.OnLocalVideoTrackPublishStateChanged(5,2,3,10,room1)"}, "", ""},
      {"track available",
       [](D& d) { d.OnRemoteTrackAvailableNotify(kFrom, "u6", RtcEngineAudioTrackMic, RtcEngineVideoTrackBoth); },
       {"OnRemoteTrackAvailableNotify(u6,1,3)"}, CB("OnRemoteTrackAvailableNotify"),
       ", uid:u6, audioTrack:1, videoTrack:3"},
      {"audio muted", [](D& d) { d.OnUserAudioMuted(kFrom, "u7", true); }, {"OnUserAudioMuted(u7,true)"},
       CB("OnUserAudioMuted"), ", uid:u7, isMute:1"},
      {"video muted", [](D& d) { d.OnUserVideoMuted(kFrom, "u7", false, RtcEngineVideoTrackScreen); },
       {"OnUserVideoMuted(u7,false,2)"}, CB("OnUserVideoMuted"), ", uid:u7, isMute:0, videoTrack:2"},
      {"video enabled", [](D& d) { d.OnUserVideoEnabled(kFrom, "u7", true); }, {"OnUserVideoEnabled(u7,true)"},
       CB("OnUserVideoEnabled"), ", uid:u7, enabled:1"},
      {"resign active", [](D& d) { d.OnUserWillResignActive(kFrom, "u8"); }, {"OnUserWillResignActive(u8)"},
       CB("OnUserWillResignActive"), ", uid:u8"},
      {"become active", [](D& d) { d.OnUserWillBecomeActive(kFrom, "u8"); }, {"OnUserWillBecomeActive(u8)"},
       CB("OnUserWillBecomeActive"), ", uid:u8"},
      {"first remote frame",
       [](D& d) { d.OnFirstRemoteVideoFrameDrawn(kFrom, "u9", RtcEngineVideoTrackCamera, 1280, 720, 300); },
       {"OnFirstRemoteVideoFrameDrawn(u9,1,1280,720,300)"}, CB("OnFirstRemoteVideoFrameDrawn"),
       ", uid:u9, videoTrack:1, width:1280, height:720, elapsed:300"},
      {"first local frame, camera", [](D& d) { d.OnFirstLocalVideoFrameDrawn(kFrom, 1, 640, 480, 90); },
       {"OnFirstLocalVideoFrameDrawn(640,480,90)"}, CB("OnFirstLocalVideoFrameDrawn"),
       ", width:640, height:480, elapsed:90"},
      {"first local frame, track 2 delivers nothing",
       [](D& d) { d.OnFirstLocalVideoFrameDrawn(kFrom, 2, 640, 480, 90); }, {}, "", ""},
      {"first local frame, track 4", [](D& d) { d.OnFirstLocalVideoFrameDrawn(kFrom, 4, 320, 240, 5); },
       {"Track.OnLocalVideoTrackFirstFrameDrawn(4,320,240,5)"}, "", ""},
      {"first packet send, screen", [](D& d) { d.OnFirstVideoPacketSend(2, kFrom, 70); },
       {"OnFirstVideoPacketSend(2,70)"}, CB("OnFirstVideoPacketSend"), ", trackId:2, timeCost:70"},
      {"first packet send, track 6", [](D& d) { d.OnFirstVideoPacketSend(6, kFrom, 71); },
       {"Track.OnLocalVideoTrackFirstPacketSend(6,71)"}, "", ""},
      {"first packet received",
       [](D& d) { d.OnFirstVideoPacketReceived(kFrom, "u10", RtcEngineVideoTrackCamera, 12); },
       {"OnFirstVideoPacketReceived(u10,1,12)"}, CB("OnFirstVideoPacketReceived"),
       ", uid:u10, videoTrack:1, timeCost:12"},
      {"first frame received",
       [](D& d) { d.OnFirstVideoFrameReceived(kFrom, "u10", RtcEngineVideoTrackScreen, 13); },
       {"OnFirstVideoFrameReceived(u10,2,13)"}, CB("OnFirstVideoFrameReceived"),
       ", uid:u10, videoTrack:2, timeCost:13"},
      {"first audio packet send", [](D& d) { d.OnFirstAudioPacketSend(kFrom, 8); }, {"OnFirstAudioPacketSend(8)"},
       CB("OnFirstAudioPacketSend"), ", timeCost:8"},
      {"first audio packet received", [](D& d) { d.OnFirstAudioPacketReceived(kFrom, "u11", 9); },
       {"OnFirstAudioPacketReceived(u11,9)"}, CB("OnFirstAudioPacketReceived"), ", uid:u11, timeCost:9"},
      {"remote size",
       [](D& d) { d.OnRenderRemoteVideoSizeChanged(kFrom, "u12", RtcEngineVideoTrackCamera, 640, 360, 320, 180); },
       {"OnRenderRemoteVideoSizeChanged(u12,1,640,360,320,180)"}, "", ""},
      {"local size", [](D& d) { d.OnRenderLocalVideoSizeChanged(kFrom, RtcEngineVideoTrackScreen, 1, 2, 3, 4); },
       {"OnRenderLocalVideoSizeChanged(2,1,2,3,4)"}, "", ""},
      {"audio subscribe",
       [](D& d) {
         // NoSubscribe is 1 and Subscribed is 3, hence "u13,1,3,50". The audio, video and screen
         // rows use different state pairs and times, so a post that reached the wrong callback
         // would not match.
         d.OnAudioSubscribeStateChanged(kFrom, "u13", RtcEngineSubscribeStateNoSubscribe,
                                        RtcEngineSubscribeStateSubscribed, 50, "room1");
       },
       {"OnAudioSubscribeStateChanged(u13,1,3,50,room1)"}, CB("OnAudioSubscribeStateChanged"),
       ", uid:u13, oldState:1, newState:3, elapseSinceLastState:50, channel:room1"},
      {"video subscribe",
       [](D& d) {
         d.OnVideoSubscribeStateChanged(kFrom, "u13", RtcEngineSubscribeStateSubscribing,
                                        RtcEngineSubscribeStateSubscribed, 51, "room1");
       },
       {"OnVideoSubscribeStateChanged(u13,2,3,51,room1)"}, CB("OnVideoSubscribeStateChanged"),
       ", uid:u13, oldState:2, newState:3, elapseSinceLastState:51, channel:room1"},
      {"screen subscribe",
       [](D& d) {
         d.OnScreenShareSubscribeStateChanged(kFrom, "u13", RtcEngineSubscribeStateIdle,
                                              RtcEngineSubscribeStateNoSubscribe, 52, "room1");
       },
       {"OnScreenShareSubscribeStateChanged(u13,0,1,52,room1)"}, CB("OnScreenShareSubscribeStateChanged"),
       ", uid:u13, oldState:0, newState:1, elapseSinceLastState:52, channel:room1"},
      {"stream type",
       [](D& d) {
         // FHD is 1 and LD is 4, so the old type comes first in "u13,1,4,60".
         d.OnSubscribeStreamTypeChanged(kFrom, "u13", RtcEngineVideoStreamTypeFHD, RtcEngineVideoStreamTypeLD, 60,
                                        "room1");
       },
       {"OnSubscribeStreamTypeChanged(u13,1,4,60,room1)"}, CB("OnSubscribeStreamTypeChanged"),
       ", uid:u13, oldStreamType:1, newStreamType:4, elapseSinceLastState:60, channel:room1"},
      {"recording level", [](D& d) { d.OnRecordingDeviceAudioLevel(kFrom, 77); },
       {"OnRecordingDeviceAudioLevel(77)"}, "", ""},
      {"playout level", [](D& d) { d.OnPlayoutDeviceAudioLevel(kFrom, 66); }, {"OnPlayoutDeviceAudioLevel(66)"}, "",
       ""},
      {"playout ended", [](D& d) { d.OnAudioPlayoutEnded(kFrom); }, {"OnAudioPlayoutEnded()"}, "", ""},
      {"volume indication",
       [](D& d) {
         // The array lives on this lambda's stack, so the dispatcher has to copy the elements and
         // not just the pointer.
         AudioVolumeInfo speakers[2];
         speakers[0].uid = "u14";
         speakers[0].volume = 200;
         speakers[0].vad = 1;
         speakers[1].uid = "0";
         // vad is left alone for the second speaker and expected as 0, so the row relies on the
         // struct's default. Each speaker is journaled as uid:volume:vad, here
         // "u14:200:1|0:100:0".
         speakers[1].volume = 100;
         // Pointer and count belong together: the next row passes null with a count of 3, and the
         // listener is expected to get null with 0.
         d.OnAudioVolumeIndication(kFrom, speakers, 2);
       },
       {"OnAudioVolumeIndication(u14:200:1|0:100:0,2)"}, "", ""},
      {"volume indication, none", [](D& d) { d.OnAudioVolumeIndication(kFrom, nullptr, 3); },
       {"OnAudioVolumeIndication(null,0)"}, "", ""},
      {"audio device",
       [](D& d) { d.OnAudioDeviceStateChanged(kFrom, "mic-1", RtcEngineDeviceTypeRecording, RtcEngineDeviceStateRemoved); },
       {"OnAudioDeviceStateChanged(mic-1,1,1)"}, CB("OnAudioDeviceStateChanged"),
       ", device_id:mic-1, deviceType:1, deviceState:1"},
      {"video device",
       [](D& d) { d.OnVideoDeviceStateChanged(kFrom, "cam-1", RtcEngineDeviceTypeCamera, RtcEngineDeviceStateAdded); },
       {"OnVideoDeviceStateChanged(cam-1,3,0)"}, CB("OnVideoDeviceStateChanged"),
       ", device_id:cam-1, deviceType:3, deviceState:0"},
      {"interrupted begin", [](D& d) { d.OnUserAudioInterruptedBegin(kFrom, "u15"); },
       {"OnUserAudioInterruptedBegin(u15)"}, CB("OnUserAudioInterruptedBegin"), ", uid:u15"},
      {"interrupted ended", [](D& d) { d.OnUserAudioInterruptedEnded(kFrom, "u15"); },
       {"OnUserAudioInterruptedEnded(u15)"}, CB("OnUserAudioInterruptedEnded"), ", uid:u15"},
      {"api executed", [](D& d) { d.OnApiCalledExecuted(kFrom, -1, "SetAudioProfile", "fail"); },
       {"OnApiCalledExecuted(-1,SetAudioProfile,fail)"}, CB("OnApiCalledExecuted"),
       ", error:-1, api:SetAudioProfile, result:fail"},
      {"snapshot success", [](D& d) { d.OnSnapshotComplete(kFrom, "u16", 1, "/tmp/a.jpg", 640, 360); },
       {"OnSnapshotComplete(u16,1,/tmp/a.jpg,640,360,true)"}, CB("OnSnapshotComplete"),
       ", success uid:u16, trackId:1, filePath:/tmp/a.jpg, width:640, height:360"},
      {"snapshot failure: empty path, no size", [](D& d) { d.OnSnapshotComplete(kFrom, "u16", 2, "", 640, 360); },
       {"OnSnapshotComplete(u16,2,null,0,0,false)"}, CB("OnSnapshotComplete"), ", failed uid:u16, trackId:2"},
      {"snapshot failure, track 5", [](D& d) { d.OnSnapshotComplete(kFrom, "u17", 5, "", 640, 360); },
       {"Track.OnSnapshotComplete(u17,5,null,0,0,false)"}, "", "", {"snapshot failed uid:u17, trackId:5"}},
      {"snapshot success, track 5", [](D& d) { d.OnSnapshotComplete(kFrom, "u17", 5, "/tmp/b.jpg", 64, 36); },
       {"Track.OnSnapshotComplete(u17,5,/tmp/b.jpg,64,36,true)"}, "", "", {"snapshot success uid:u17, trackId:5"}},
      {"media extension",
       [](D& d) {
         // Arbitrary bytes rather than text. The journal shows them in hexadecimal, so 1, 2, 0xAB
         // becomes "0102ab", followed by the length 3.
         const uint8_t bytes[] = {1, 2, 0xAB};
         d.OnMediaExtensionMsgReceived(kFrom, bytes, sizeof bytes, "u18");
       },
       {"OnMediaExtensionMsgReceived(u18,0102ab,3)"}, "", ""},
      {"audio mixing",
       [](D& d) {
         RtcEngineAudioMixingStatusConfig status;
         status.state = 1;
         status.fileName = "a.mp3";
         d.OnAudioMixingStateChanged(kFrom, status);
       },
       {"OnAudioMixingStateChanged(1,a.mp3)"}, "", ""},
  };
}

// Rows for audio groups, sessions, messages and the extension listener. They run through the same
// Check() as the engine rows, and the prefixes "Rtm." and "Ext." show which listener was called.
std::vector<DeliveryCase> GroupAndMessagingCases() {
  using D = EventDispatcher;
  // Plain lines that a member change writes around its hall callback. They lack the "[trace "
  // marker, so Check() compares them with plain_lines, text and order included.
  const std::vector<std::string> kHallLines = {
      "DEBUG: OnAudioGroupChangeLogResult: preparing hall member list..",
      "DEBUG: OnAudioGroupChangeLogResult: hall member size = 2",
      "DEBUG: OnAudioGroupChangeLogResult: call OnAudioGroupHallMembers..",
      "DEBUG: OnAudioGroupChangeLogResult: call OnAudioGroupHallMembers done"};
  std::vector<std::string> empty_hall_lines = kHallLines;
  // Only the size line differs for an empty hall list; the other three lines are still expected,
  // because the hall callback is made all the same.
  empty_hall_lines[1] = "DEBUG: OnAudioGroupChangeLogResult: hall member size = 0";
  // In the member change rows the member update is sent only when there are members, with 1 for
  // joined and -1 for left, and it precedes the hall callback. The hall callback comes in each of
  // them, with null and 0 when the list is empty. The list update rows use the same 1 and -1 for
  // added and removed.
  return {
      {"list groups, empty", [](D& d) { d.OnListAllAudioGroups(kFrom, {}); }, {"OnListAllAudioGroups()"}, "", ""},
      {"list groups", [](D& d) { d.OnListAllAudioGroups(kFrom, {"g1", "g2"}); }, {"OnListAllAudioGroups(g1|g2)"},
       "", ""},
      {"join group, no members", [](D& d) { d.OnAudioGroupJoinResult(kFrom, 0, "ok", "g1", {}); },
       {"OnAudioGroupJoinResult(0,ok,g1,null,0)"}, "", ""},
      {"join group", [](D& d) { d.OnAudioGroupJoinResult(kFrom, 0, "ok", "g1", TwoMembers()); },
       {"OnAudioGroupJoinResult(0,ok,g1,a/x|b/y,2)"}, "", ""},
      {"leave group", [](D& d) { d.OnAudioGroupLeaveResult(kFrom, 1, "r", "g1"); },
       {"OnAudioGroupLeaveResult(1,r,g1)"}, "", ""},
      {"dismiss group", [](D& d) { d.OnAudioGroupDismissResult(kFrom, 2, "r2", "g2"); },
       {"OnAudioGroupDismissResult(2,r2,g2)"}, "", ""},
      {"mix group", [](D& d) { d.OnAudioGroupMixResult(kFrom, "g1", true, 0, "mixed"); },
       {"OnAudioGroupMixResult(g1,true,0,mixed)"}, "", ""},
      {"member change: hall only",
       [](D& d) { d.OnAudioGroupMemberChange(kFrom, true, "g1", {}, {"h1", "h2"}); },
       {"OnAudioGroupHallMembers(h1/|h2/,2)"}, "", "", kHallLines},
      {"member change: members left, empty hall",
       [](D& d) { d.OnAudioGroupMemberChange(kFrom, false, "g1", TwoMembers(), {}); },
       {"OnAudioGroupMemberUpdate(-1,g1,a/x|b/y,2)", "OnAudioGroupHallMembers(null,0)"}, "", "", empty_hall_lines},
      {"member change: joined", [](D& d) { d.OnAudioGroupMemberChange(kFrom, true, "g1", TwoMembers(), {"h1", "h2"}); },
       {"OnAudioGroupMemberUpdate(1,g1,a/x|b/y,2)", "OnAudioGroupHallMembers(h1/|h2/,2)"}, "", "", kHallLines},
      {"group list removed", [](D& d) { d.OnAudioGroupListUpdate(kFrom, false, "g3"); },
       {"OnAudioGroupListUpdate(-1,g3)"}, "", ""},
      {"group list added", [](D& d) { d.OnAudioGroupListUpdate(kFrom, true, "g3"); },
       {"OnAudioGroupListUpdate(1,g3)"}, "", ""},
      {"group name", [](D& d) { d.OnGroupNameChanged(kFrom, "g1", "n"); }, {"OnGroupNameChanged(g1,n)"}, "", ""},
      {"group name result", [](D& d) { d.OnSetGroupNameResult(kFrom, 0, "ok", "g1", "n"); },
       {"OnSetGroupNameResult(0,ok,g1,n)"}, "", ""},
      {"rtm server state", [](D& d) { d.OnRtmServerStateChanged(kFrom, RtmServerStateAvailable, 7); },
       {"Rtm.OnRtmServerStateChanged(1,7)"}, CB("OnRtmServerStateChanged:"), "1, reason:7"},
      {"join session", [](D& d) { d.OnJoinSessionResult(kFrom, "s1", 0); }, {"Rtm.OnJoinSessionResult(s1,0)"},
       CB("OnJoinSessionResult"), ", sessionId:s1, result:0"},
      {"leave session", [](D& d) { d.OnLeaveSessionResult(kFrom, "s1", -2); }, {"Rtm.OnLeaveSessionResult(s1,-2)"},
       CB("OnLeaveSessionResult"), ", sessionId:s1, result:-2"},
      {"close session", [](D& d) { d.OnCloseSessionResult(kFrom, "s1", 0); }, {"Rtm.OnCloseSessionResult(s1,0)"},
       CB("OnCloseSessionResult"), ", sessionId:s1, result:0"},
      {"removed", [](D& d) { d.OnRemovedFromSession(kFrom, "s1", 3); }, {"Rtm.OnRemovedFromSession(s1,3)"},
       CB("OnRemovedFromSession"), ", sessionId:s1, reason:3"},
      {"session create", [](D& d) { d.OnSessionCreate(kFrom, "s1"); }, {"Rtm.OnSessionCreate(s1)"},
       CB("OnSessionCreate"), ", sessionId:s1"},
      {"session close", [](D& d) { d.OnSessionClose(kFrom, "s1"); }, {"Rtm.OnSessionClose(s1)"},
       CB("OnSessionClose"), ", sessionId:s1"},
      {"remote join", [](D& d) { d.OnSessionRemoteUserJoin(kFrom, "s1", "u19"); },
       {"Rtm.OnSessionRemoteUserJoin(s1,u19)"}, CB("OnSessionRemoteUserJoin"), ", sessionId:s1, uid:u19"},
      {"remote leave", [](D& d) { d.OnSessionRemoteUserLeave(kFrom, "s1", "u19"); },
       {"Rtm.OnSessionRemoteUserLeave(s1,u19)"}, CB("OnSessionRemoteUserLeave"), ", sessionId:s1, uid:u19"},
      {"property setting", [](D& d) { d.OnSessionPropertySettingResult(kFrom, "s1", "k", 0); },
       {"Rtm.OnSessionPropertySettingResult(s1,k,0)"}, CB("OnSessionPropertySettingResult"),
       ", sessionId: s1, key: k, result: 0"},
      {"property update",
       [](D& d) {
         // The trace gives only the size of the value, "1 bytes" for "v", while the listener
         // receives the value itself.
         SessionPropertyData p;
         p.action = 2;
         p.key = "k";
         p.value = "v";
         d.OnSessionPropertyUpdate(kFrom, "s1", p);
       },
       {"Rtm.OnSessionPropertyUpdate(s1,2,k,v)"}, CB("OnSessionPropertyUpdate"),
       ", sessionId: s1, action: 2, key: k, value: 1 bytes"},
      {"message", [](D& d) { d.OnMessage(kFrom, "s1", "u20", true, std::string("hello")); },
       {"Rtm.OnMessage(s1,u20,true,hello,5)"}, "", ""},
      {"message, no bytes", [](D& d) { d.OnMessage(kFrom, "s1", "u20", false, std::string()); },
       {"Rtm.OnMessage(s1,u20,false,,0)"}, "", ""},
      {"extension", [](D& d) { d.OnRemoteUserAudioSubscribeStateChanged(kFrom, "u21", 2); },
       {"Ext.OnRemoteUserAudioSubscribeStateChanged(u21,2)"}, CB("OnRemoteUserAudioSubscribeStateChanged"),
       ", uid:u21, state:2"},
  };
}

// Cases with no listener registered at all.
std::vector<DeliveryCase> NoListenerCases() {
  using D = EventDispatcher;
  // These rows are read by EventsWithoutListeners, not by Check(). There trace_name is the text
  // expected in the enter and leave lines, and trace_args is not looked at. Only session creation
  // is expected to log; the other rows must stay silent.
  return {
      {"session create without messaging listener", [](D& d) { d.OnSessionCreate(kFrom, "s1"); }, {},
       "Not set rtm event listener yet.", ""},
      {"session close without messaging listener", [](D& d) { d.OnSessionClose(kFrom, "s1"); }, {}, "", ""},
      {"event without event listener", [](D& d) { d.OnBye(kFrom, RtcEngineOnByeKickedByServer); }, {}, "", ""},
      {"statistics without event listener", [](D& d) { d.OnStats(kFrom, StatsWithDuration(1)); }, {}, "", ""},
      {"track 5 without video-track listener", [](D& d) { d.OnSnapshotComplete(kFrom, "u", 5, "", 1, 1); }, {}, "",
       ""},
      {"extension without listener", [](D& d) { d.OnRemoteUserAudioSubscribeStateChanged(kFrom, "u", 1); }, {}, "",
       ""},
  };
}

class DeliveryTableTest : public EventDispatcherTest {
 protected:
  // Runs one row: clears what earlier rows left, posts, drains, then compares journal, thread and
  // log. The drain has to come before the first comparison, because the callback and its trace are
  // produced on the dispatcher thread.
  void Check(const DeliveryCase& c) {
    SCOPED_TRACE(c.label);
    journal_.Clear();
    sink_.Reset();
    c.post(*dispatcher_);
    // This registration must not log anything itself, since its lines would be counted with those
    // of the row.
    Drain();
    EXPECT_EQ(journal_.entries(), c.calls);
    // Each entry has its thread's name recorded, so this holds for every callback of the row and
    // is skipped when none was expected.
    for (const std::string& thread : journal_.threads()) EXPECT_EQ(thread, "kiso-rtc-message-cb");

    std::vector<LogRecord> lines = DispatcherLines();
    std::vector<std::string> traces, plain;
    for (const LogRecord& r : lines) {
      // Traces and plain lines are both expected at information severity; the marker "[trace "
      // then sorts them into two lists that keep their order.
      EXPECT_EQ(r.severity, ::rtc::LS_INFO) << r.message;
      (r.message.find("[trace ") != std::string::npos ? traces : plain).push_back(r.message);
    }
    EXPECT_EQ(plain, c.plain_lines);
    if (c.trace_name.empty()) {
      // The streamed text is evaluated only if the check fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(traces.empty()) << traces.front();
      return;
    }
    // One enter line before the callback and one leave line after it. The checks below index both,
    // so a different count has to end the function here.
    ASSERT_EQ(traces.size(), 2u);
    const std::string object = "[" + base::AddressText(dispatcher_.get()) + "]";
    // An enter line looks like "[address][trace enter][0](17) RtcEngine[API][Callback] OnBye,
    // code:4", with 17 as a sample sequence number. The address is that of this dispatcher.
    const std::string enter_head = object + "[trace enter][0](";
    ASSERT_TRUE(traces[0].starts_with(enter_head)) << traces[0];
    // Searches from behind the head, so the match is the parenthesis that closes the sequence
    // number. In the sample that yields "17", and close + 2 skips ") " to the name.
    size_t close = traces[0].find(") ", enter_head.size());
    ASSERT_NE(close, std::string::npos);
    const std::string seq = traces[0].substr(enter_head.size(), close - enter_head.size());
    EXPECT_EQ(seq.find_first_not_of("0123456789"), std::string::npos) << seq;
    EXPECT_EQ(traces[0].substr(close + 2), c.trace_name + c.trace_args);
    // The leave line must carry the same number as the enter line, which ties the two together. It
    // repeats the name without the arguments and adds the elapsed time.
    const std::string leave_head = object + "[trace leave][0](" + seq + ") " + c.trace_name + ", elapse:";
    ASSERT_TRUE(traces[1].starts_with(leave_head)) << traces[1];
    // Only digits may follow "elapse:", so the time carries no unit or other suffix. Its value
    // varies and is not compared.
    EXPECT_EQ(traces[1].find_first_not_of("0123456789", leave_head.size()), std::string::npos) << traces[1];
  }
};

TEST_P(DeliveryTableTest, EngineEventsAndRouting) {
  // All rows share one dispatcher. A failed ASSERT leaves Check() only, so the remaining rows
  // still run.
  for (const DeliveryCase& c : EngineCases()) Check(c);
}

TEST_P(DeliveryTableTest, AudioGroupMessagingAndExtensionEvents) {
  for (const DeliveryCase& c : GroupAndMessagingCases()) Check(c);
}

TEST_P(DeliveryTableTest, EventsWithoutListeners) {
  dispatcher_->SetEventListener(nullptr);
  dispatcher_->SetVideoTrackEventListener(nullptr);
  dispatcher_->SetRtmEventListener(nullptr);
  dispatcher_->SetEventListenerExt(nullptr);
  // Check() cannot be used for these rows: its Drain() registers track_, which would put a
  // listener back before the next row.
  for (const DeliveryCase& c : NoListenerCases()) {
    SCOPED_TRACE(c.label);
    journal_.Clear();
    sink_.Reset();
    c.post(*dispatcher_);
    // Null is what is registered already, so this waits for the queue without changing the set of
    // listeners.
    dispatcher_->SetVideoTrackEventListener(nullptr);  // drain
    EXPECT_TRUE(journal_.entries().empty());
    std::vector<LogRecord> lines = DispatcherLines();
    if (c.trace_name.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front().message;
    } else {
      ASSERT_EQ(lines.size(), 2u);
      // ends_with leaves no room for arguments after the text, unlike the enter lines that Check()
      // compares.
      EXPECT_TRUE(lines[0].message.ends_with(") " + c.trace_name)) << lines[0].message;
      EXPECT_TRUE(lines[1].message.find(") " + c.trace_name + ", elapse:") != std::string::npos)
          << lines[1].message;
    }
  }
}

TEST_P(DeliveryTableTest, NothingIsWrittenWithInformationLoggingOff) {
  base::RemoveLogSink(&sink_);
  // The level belongs to the registration of the sink, so it is removed and added again with a
  // higher one. TearDown() removes it as usual.
  base::AddLogSink(&sink_, LogSeverity::kWarning);
  sink_.Reset();
  dispatcher_->OnBye(kFrom, RtcEngineOnByeKickedByServer);
  dispatcher_->OnSessionCreate(kFrom, "s1");
  dispatcher_->OnAudioGroupMemberChange(kFrom, true, "g", {}, {"h"});
  Drain();
  // One callback per post: with no members given, the member change produces just its hall
  // callback. So the callbacks continue while both traces and plain lines vanish.
  EXPECT_EQ(journal_.entries().size(), 3u);
  EXPECT_TRUE(sink_.records().empty());
}

// ---------------------------------------------------------------------------
// Order and thread.

// Checks that no two callbacks overlap and that per-sender order holds.
class OrderListener : public RtcEngineEventListener {
 public:
  void OnRemoteUserOnLineNotify(const char* uid, int elapsed) override {
    // fetch_add returns the previous value, so anything but 0 means another callback was still
    // inside when this one entered.
    if (active_.fetch_add(1) != 0) overlap_ = true;
    // The &= makes one callback on another thread enough to leave the flag false for good.
    on_dispatcher_thread_ &= std::string(::rtc::MessageThread::Current()->name()) == "kiso-rtc-message-cb";
    // Gives other threads a chance to run in the middle of the callback, which makes an overlap
    // easier to catch.
    std::this_thread::yield();
    int sender = std::stoi(uid);
    // The uid is the sender's number and elapsed its running index. A missing map entry starts at
    // 0, so each sender must deliver 0, 1, 2 and so on; how the senders interleave is left open.
    if (elapsed != next_[sender]) out_of_order_ = true;
    next_[sender] = elapsed + 1;
    ++count_;
    active_.fetch_sub(1);
  }
  // Atomic because it has to detect callbacks that run at the same time. The plain fields are
  // written in callbacks and read by the test only after the listener has been unregistered.
  std::atomic<int> active_{0};
  bool overlap_ = false, out_of_order_ = false, on_dispatcher_thread_ = true;
  std::map<int, int> next_;
  int count_ = 0;
};

TEST_P(EventDispatcherTest, OneAtATimeOnTheDispatcherThreadInPostingOrder) {
  OrderListener listener;
  dispatcher_->SetEventListener(&listener);
  constexpr int kSenders = 4, kPosts = 300;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([this, s] {
      for (int i = 0; i < kPosts; ++i) dispatcher_->OnRemoteUserOnLineNotify(kFrom, std::to_string(s), i);
    });
  }
  // All posts are made before Drain() queues its registration, so the registration stands behind
  // every one of them.
  for (std::thread& t : senders) t.join();
  Drain();
  // The listener is local and must be unregistered before the test ends.
  dispatcher_->SetEventListener(nullptr);
  // 4 senders with 300 posts each give 1200 callbacks; fewer would mean lost posts, which the
  // order check alone could miss at the end of a sequence.
  EXPECT_EQ(listener.count_, kSenders * kPosts);
  EXPECT_FALSE(listener.overlap_);
  EXPECT_FALSE(listener.out_of_order_);
  EXPECT_TRUE(listener.on_dispatcher_thread_);
}

// Track 1 goes to the event listener and track 5 to the video-track listener, so the five posts
// cover all four slots. The shared journal shows them in posting order, as if from one queue.
TEST_P(EventDispatcherTest, CallbacksForDifferentListenersKeepOnePostingOrder) {
  dispatcher_->OnSnapshotComplete(kFrom, "u", 1, "", 0, 0);
  dispatcher_->OnSnapshotComplete(kFrom, "u", 5, "", 0, 0);
  dispatcher_->OnSessionClose(kFrom, "s");
  dispatcher_->OnRemoteUserAudioSubscribeStateChanged(kFrom, "u", 3);
  dispatcher_->OnBye(kFrom, RtcEngineOnByeChannelTerminated);
  Drain();
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"OnSnapshotComplete(u,1,null,0,0,false)",
                                      "Track.OnSnapshotComplete(u,5,null,0,0,false)", "Rtm.OnSessionClose(s)",
                                      "Ext.OnRemoteUserAudioSubscribeStateChanged(u,3)", "OnBye(3)"}));
}

TEST_P(EventDispatcherTest, PostingNeverWaitsForTheApplication) {
  Blocker& blocker = blocker_;
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) dispatcher_->OnOccurWarning(kFrom, i, "w");
  // The held callback gives up only after the five seconds of kWait, so a post that waited for it
  // would exceed these two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Without the release, destroying the dispatcher in TearDown() would have to sit out the rest of
  // the callback's wait.
  blocker.Release();
}

TEST_P(EventDispatcherTest, ErrorDescriptionLivesWhileQueued) {
  Blocker& blocker = blocker_;
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  // Watches the object without owning it; once the block below ends, just the queued task can keep
  // it alive.
  std::weak_ptr<Description> watch;
  {
    auto description = std::make_shared<Description>(42, "kept");
    watch = description;
    dispatcher_->OnOccurErrorDetail(kFrom, description);
  }
  EXPECT_FALSE(watch.expired());
  blocker.Release();
  Drain();
  EXPECT_EQ(journal_.entries(), std::vector<std::string>{"Old.OnOccurErrorDetail(42,kept)"});
  // The reference must be dropped once the callback has been delivered, not kept until the
  // dispatcher goes.
  EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------------------
// Registration.

TEST_P(EventDispatcherTest, RegistrationOrderAgainstQueuedCallbacks) {
  Blocker& blocker = blocker_;
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  // Posted before the registration: reaches the old listener.
  dispatcher_->OnBye(kFrom, RtcEngineOnByeKickedByServer);
  std::atomic<bool> registered{false};
  // A registration waits until its turn in the queue, which is behind the held callback. Made on
  // the test thread, it would block before Release() could be called.
  std::thread registrar([&] {
    dispatcher_->SetEventListener(&event_);
    registered = true;
  });
  // Fixes the queue order. Without this wait the next posts could land ahead of the registration
  // and reach the old listener.
  ASSERT_TRUE(WaitPending(2));  // the bye and the registration
  // Posted while the registration waits: discarded when the listener changes.
  dispatcher_->OnRemoteUserOnLineNotify(kFrom, "during", 1);
  dispatcher_->OnSessionClose(kFrom, "kept");  // another listener's: delivered
  // The registration must not have returned while the old listener is still inside a callback.
  EXPECT_FALSE(registered.load());
  blocker.Release();
  registrar.join();
  dispatcher_->OnRemoteUserOnLineNotify(kFrom, "after", 2);
  Drain();
  // "during" is missing: it was posted for the event listener while its replacement was pending.
  // The bye ahead of the registration still reached the old listener, and "after" reached the new
  // one.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"Old.OnBye(1)", "Rtm.OnSessionClose(kept)",
                                                         "OnRemoteUserOnLineNotify(after,2)"}));
}

TEST_P(EventDispatcherTest, RegisteringTheSameListenerKeepsQueuedCallbacks) {
  Blocker& blocker = blocker_;
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  // Registers the listener that is already set; the call still queues and waits like any other,
  // hence the separate thread.
  std::thread registrar([&] { dispatcher_->SetEventListener(&blocker); });
  // Makes sure the next post stands behind the registration, the place where a change of listener
  // would discard it.
  ASSERT_TRUE(WaitPending(1));
  dispatcher_->OnUserWillBecomeActive(kFrom, "u");  // behind the registration
  blocker.Release();
  registrar.join();
  Drain();
  EXPECT_EQ(journal_.entries(), std::vector<std::string>{"Old.OnUserWillBecomeActive(u)"});
}

TEST_P(EventDispatcherTest, ReplacingTheEventListenerDiscardsOnlyItsOwnCallbacks) {
  // These locals go before TearDown() runs, which is why the test resets the dispatcher itself at
  // its end.
  Journal other_journal;
  RecordingEventListener other(&other_journal);
  RecordingTrackListener other_track(&other_journal, "Track2.");
  Blocker& blocker = blocker_;
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  std::thread event_registrar([&] { dispatcher_->SetEventListener(&other); });
  ASSERT_TRUE(WaitPending(1));
  // Queued behind the event registration: other listeners' callbacks and a
  // second registration whose caller waits.
  dispatcher_->OnMessage(kFrom, "s", "u", true, std::string("payload"));
  dispatcher_->OnSnapshotComplete(kFrom, "u", 6, "/p", 1, 2);
  dispatcher_->OnRemoteUserAudioSubscribeStateChanged(kFrom, "u", 1);
  dispatcher_->OnBye(kFrom, RtcEngineOnByeKickedByServer);  // event listener's: discarded
  std::thread track_registrar([&] { dispatcher_->SetVideoTrackEventListener(&other_track); });
  // Six tasks wait: the event registration, the message, the snapshot, the extension event, the
  // bye and the track registration. Reaching six proves that the last one is queued before the
  // next post.
  ASSERT_TRUE(WaitPending(6));
  dispatcher_->OnFirstVideoPacketSend(7, kFrom, 3);  // behind the track registration
  blocker.Release();
  event_registrar.join();
  track_registrar.join();
  // Posted after both registrations returned, so the new event listener gets it. It differs in its
  // reason, 3 instead of 1, from the bye that was discarded.
  dispatcher_->OnBye(kFrom, RtcEngineOnByeChannelTerminated);
  // Drain() would put track_ back in place of other_track, so the listener now registered is used
  // instead.
  dispatcher_->SetVideoTrackEventListener(&other_track);  // drain
  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"Rtm.OnMessage(s,u,true,payload,7)",
                                      "Track.OnSnapshotComplete(u,6,/p,1,2,true)",
                                      "Ext.OnRemoteUserAudioSubscribeStateChanged(u,1)"}));
  EXPECT_EQ(other_journal.entries(),
            (std::vector<std::string>{"Track2.OnLocalVideoTrackFirstPacketSend(7,3)", "OnBye(3)"}));
  dispatcher_.reset();
}

TEST_P(EventDispatcherTest, NullUnregistersSilently) {
  dispatcher_->SetEventListener(nullptr);
  // The registration above is not under test, so anything it logged is dropped; only the two posts
  // may show up in the sink.
  sink_.Reset();
  dispatcher_->OnBye(kFrom, RtcEngineOnByeKickedByServer);
  dispatcher_->OnJoinChannelResult(kFrom, 0, "c", "u", 1);
  Drain();
  EXPECT_TRUE(journal_.entries().empty());
  EXPECT_TRUE(DispatcherLines().empty());
}

// Blocks on request and registers listeners from inside OnBye.
class RegisteringListener : public Blocker {
 public:
  RegisteringListener(Journal* journal, EventDispatcher* d, RtcEngineEventListener* next,
                      RtcEngineVideoTrackEventListener* track)
      : Blocker(journal), d_(d), next_(next), track_(track) {}
  // Replaces the listener whose callback is running, so this object must stay alive until the flag
  // is set. Both registrations have to return on the dispatcher thread itself, where waiting for
  // the queue would never end.
  void OnBye(RtcEngineOnByeType) override {
    d_->SetVideoTrackEventListener(track_);
    d_->SetEventListener(next_);
    returned_ = true;
  }
  EventDispatcher* d_;
  RtcEngineEventListener* next_;
  RtcEngineVideoTrackEventListener* track_;
  // Set on the dispatcher thread and polled by the test thread.
  std::atomic<bool> returned_{false};
};

TEST_P(EventDispatcherTest, ACallbackMayRegisterListenersWithoutWaitingOnItself) {
  Journal other_journal;
  RecordingTrackListener other_track(&other_journal, "Track2.");
  RegisteringListener registering(&other_journal, dispatcher_.get(), &event_, &other_track);
  dispatcher_->SetEventListener(&registering);
  registering.Block(*dispatcher_);
  dispatcher_->OnBye(kFrom, RtcEngineOnByeKickedByServer);  // registers from the callback
  dispatcher_->OnUserWillBecomeActive(kFrom, "queued");     // discarded by that registration
  dispatcher_->OnSessionClose(kFrom, "s");                  // another listener's: kept
  dispatcher_->OnFirstVideoPacketSend(9, kFrom, 1);         // to the new track listener
  registering.Release();
  // "later" must be posted after event_ has been installed; posted earlier it could be discarded
  // along with "queued".
  ASSERT_TRUE(vela::test::WaitUntil([&] { return registering.returned_.load(); }));
  dispatcher_->OnUserWillBecomeActive(kFrom, "later");
  dispatcher_->SetVideoTrackEventListener(&other_track);  // drain
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"Rtm.OnSessionClose(s)", "OnUserWillBecomeActive(later)"}));
  // The track event was queued before the callback registered other_track, yet it goes there
  // because the listener is chosen when the task runs.
  EXPECT_EQ(other_journal.entries(), std::vector<std::string>{"Track2.OnLocalVideoTrackFirstPacketSend(9,1)"});
  dispatcher_.reset();
}

TEST_P(EventDispatcherTest, AMessagingCallbackMayReplaceTheMessagingListener) {
  Journal other_journal;
  RecordingRtmListener other(&other_journal, "Rtm2.");
  // The hook is run by the recording listener, so the registration happens inside the messaging
  // callback, on the dispatcher thread.
  journal_.SetHook([&](const std::string& entry) {
    if (entry == "Rtm.OnSessionClose(first)") dispatcher_->SetRtmEventListener(&other);
  });
  dispatcher_->OnSessionClose(kFrom, "first");
  // May be queued before or after the listener changes. Both orders give the same result, since
  // replacing the messaging listener does not discard what is queued, unlike replacing the event
  // listener.
  dispatcher_->OnSessionClose(kFrom, "second");
  Drain();
  // Removes the hook before the locals it refers to go out of scope.
  journal_.SetHook(nullptr);
  EXPECT_EQ(journal_.entries(), std::vector<std::string>{"Rtm.OnSessionClose(first)"});
  EXPECT_EQ(other_journal.entries(), std::vector<std::string>{"Rtm2.OnSessionClose(second)"});
  dispatcher_.reset();
}

TEST_P(EventDispatcherTest, ReplacingTheMessagingListenerWaitsForItsRunningCallback) {
  Journal other_journal;
  RecordingRtmListener other(&other_journal, "Rtm2.");
  ::rtc::Event entered, release;
  std::atomic<bool> callback_done{false};
  // Holds the messaging callback open until release is set; the flag is written last, just before
  // the callback can return.
  journal_.SetHook([&](const std::string&) {
    entered.Set();
    release.Wait(kWait);
    callback_done = true;
  });
  dispatcher_->OnSessionClose(kFrom, "s");
  // The callback has to be running before the listener is replaced, otherwise there would be
  // nothing for the registration to wait for.
  ASSERT_TRUE(entered.Wait(kWait));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release.Set();
  });
  // Called while the callback is held, with the release coming from another thread. If it returned
  // early, callback_done would still be false.
  dispatcher_->SetRtmEventListener(&other);
  EXPECT_TRUE(callback_done.load());
  releaser.join();
  journal_.SetHook(nullptr);
  dispatcher_.reset();
}

// ---------------------------------------------------------------------------
// Stop and destruction.

TEST_P(EventDispatcherTest, StopWaitsForTheRunningCallbackAndDropsTheQueue) {
  Blocker& blocker = blocker_;
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  std::weak_ptr<Description> watch;
  {
    auto description = std::make_shared<Description>(1, "queued");
    watch = description;
    dispatcher_->OnOccurErrorDetail(kFrom, description);
  }
  dispatcher_->OnSessionClose(kFrom, "queued");
  std::string payload = "bytes";
  dispatcher_->OnMessage(kFrom, "s", "u", false, std::move(payload));
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Set before the release, so a Stop() that waits for the callback cannot return while this is
    // still false.
    released = true;
    blocker.Release();
  });
  dispatcher_->Stop();
  EXPECT_TRUE(released.load());  // returned only after the callback
  releaser.join();
  EXPECT_TRUE(dispatcher_->stopped());
  EXPECT_TRUE(watch.expired());  // queued tasks destroyed undelivered
  EXPECT_EQ(dispatcher_->PendingCount(), 0u);

  // Later posts do nothing; registrations after Stop do not wait.
  std::string kept = "kept";
  dispatcher_->OnMessage(kFrom, "s", "u", false, std::move(kept));
  // After Stop() the message is refused before its text is moved out, so the caller's string keeps
  // its content.
  EXPECT_EQ(kept, "kept");
  dispatcher_->SetEventListener(&event_);
  dispatcher_->SetVideoTrackEventListener(&track_);
  dispatcher_->OnBye(kFrom, RtcEngineOnByeKickedByServer);
  dispatcher_->OnSessionClose(kFrom, "late");
  dispatcher_->Stop();  // again: no effect
  // Leaves time for a callback that should not come to reach the journal before it is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Covers both groups, the callbacks dropped from the queue and the ones posted after Stop().
  EXPECT_TRUE(journal_.entries().empty());
}

// Closures keep their place among the callbacks, run whatever listeners are
// set when they run (the callbacks queued beside them go to the listener of
// that moment, or nowhere), survive the discard of a listener change and are
// destroyed unrun by Stop. The thread is held while the listeners change, so
// that every post is still queued then.
TEST_P(EventDispatcherTest, PostedTasksRunInOrderAndStopDropsThem) {
  Blocker& blocker = blocker_;
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  dispatcher_->OnSessionClose(kFrom, "a");  // no messaging listener when it runs
  EXPECT_TRUE(dispatcher_->PostTask(kFrom, [this] { journal_.Add("Task(1)"); }));
  // Returns although the thread is held, because the running callback belongs to the event
  // listener and not to the messaging one.
  dispatcher_->SetRtmEventListener(nullptr);
  std::thread registrar([&] { dispatcher_->SetEventListener(&event_); });
  ASSERT_TRUE(WaitPending(3));  // the close, the task and the registration
  dispatcher_->OnBye(kFrom, RtcEngineOnByeKickedByServer);  // discarded by the registration
  EXPECT_TRUE(dispatcher_->PostTask(kFrom, [this] { journal_.Add("Task(2)"); }));
  blocker.Release();
  registrar.join();
  dispatcher_->SetRtmEventListener(&rtm_);
  dispatcher_->OnSessionClose(kFrom, "b");
  Drain();
  // Neither "a" nor the bye appears: the first ran with no messaging listener set, the second was
  // discarded by the registration. Both closures ran, the one ahead of the registration and the
  // one behind it.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"Task(1)", "Task(2)", "Rtm.OnSessionClose(b)"}));
  for (const std::string& thread : journal_.threads()) EXPECT_EQ(thread, EventDispatcher::kThreadName);

  // Starts a second round with the same blocker, this time to leave a closure in the queue when
  // Stop() is called.
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  EXPECT_TRUE(dispatcher_->PostTask(kFrom, [this, held] { journal_.Add("Task(queued)"); }));
  // From here the captured copy in the queued closure is the sole owner, so the weak pointer tells
  // when the closure is destroyed.
  held.reset();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    blocker.Release();
  });
  dispatcher_->Stop();
  releaser.join();
  EXPECT_TRUE(watch.expired());
  bool ran = false;
  // The return value reports that the closure was refused, and `ran` checks that it was not run
  // either.
  EXPECT_FALSE(dispatcher_->PostTask(kFrom, [&ran] { ran = true; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran);
  // Still the three entries of the first round, so the queued closure was dropped without running.
  EXPECT_EQ(journal_.entries().size(), 3u);
}

TEST_P(EventDispatcherTest, StopReleasesARegistrationThatWaits) {
  Blocker& blocker = blocker_;
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  std::atomic<bool> registered{false};
  std::thread registrar([&] {
    dispatcher_->SetVideoTrackEventListener(nullptr);
    registered = true;
  });
  ASSERT_TRUE(WaitPending(1));
  // Stop() waits for the held callback, so the release has to come from another thread while this
  // one is inside the call.
  DelayedRelease release(&blocker, 30);
  dispatcher_->Stop();
  // Returns only if the waiting registration was let go, although the dispatcher stopped before or
  // while serving it.
  registrar.join();
  EXPECT_TRUE(registered.load());
}

// Stops or deletes the dispatcher from inside a callback.
class StoppingListener : public Blocker {
 public:
  StoppingListener(Journal* journal, EventDispatcher* d, bool destroy) : Blocker(journal), d_(d), destroy_(destroy) {}
  // After the delete only members of this listener may be touched, because d_ dangles. The event
  // is set last and tells the test that the call returned on the dispatcher's own thread.
  void OnBye(RtcEngineOnByeType) override {
    if (destroy_)
      delete d_;
    else
      d_->Stop();
    returned_.Set();
  }
  // Counts instead of recording. The tests post this event behind the bye that stops the
  // dispatcher, so any delivery is one too many.
  void OnUserWillBecomeActive(const char*) override { ++late_; }
  EventDispatcher* d_;
  bool destroy_;
  ::rtc::Event returned_;
  std::atomic<int> late_{0};
};

TEST_P(EventDispatcherTest, ACallbackMayStopItsDispatcher) {
  StoppingListener listener(&journal_, dispatcher_.get(), false);
  dispatcher_->SetEventListener(&listener);
  listener.Block(*dispatcher_);
  dispatcher_->OnBye(kFrom, RtcEngineOnByeKickedByServer);
  // Queued behind the bye, so it is still waiting when the callback stops the dispatcher and has
  // to be dropped.
  dispatcher_->OnUserWillBecomeActive(kFrom, "queued");
  listener.Release();
  ASSERT_TRUE(listener.returned_.Wait(kWait));
  EXPECT_TRUE(dispatcher_->stopped());
  dispatcher_->OnUserWillBecomeActive(kFrom, "late");
  // Needed before the local listener goes out of scope. The callback could not join the thread it
  // runs on, so that is left to this call.
  dispatcher_.reset();  // joins the thread from here
  EXPECT_EQ(listener.late_.load(), 0);
}

TEST_P(EventDispatcherTest, ACallbackMayDeleteItsDispatcher) {
  // The fixture gives up ownership because the callback deletes the object; otherwise TearDown()
  // would delete it a second time.
  StoppingListener listener(&journal_, dispatcher_.release(), true);
  EventDispatcher* d = listener.d_;
  d->SetEventListener(&listener);
  listener.Block(*d);
  d->OnBye(kFrom, RtcEngineOnByeKickedByServer);
  d->OnUserWillBecomeActive(kFrom, "queued");
  listener.Release();  // from here on `d` may be gone
  // Waits on the listener's event, since nothing of the dispatcher may be used any more.
  ASSERT_TRUE(listener.returned_.Wait(kWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(listener.late_.load(), 0);
}

// Concurrent posts, registrations and Stop(): under AddressSanitizer this
// shows that Stop() frees nothing a late post still uses, under
// ThreadSanitizer that the shared state is properly guarded.
TEST_P(EventDispatcherTest, StopRacesWithPostsAndRegistrations) {
  base::RemoveLogSink(&sink_);  // no need to keep thousands of trace lines
  for (int round = 0; round < 6; ++round) {
    // Declared before the listeners and so destroyed after them if left to the end of the scope,
    // which is why each round resets it explicitly.
    auto dispatcher = std::make_unique<EventDispatcher>(Switches());
    Journal journal;
    RecordingEventListener a(&journal), b(&journal);
    RecordingRtmListener rtm(&journal);
    dispatcher->SetEventListener(&a);
    dispatcher->SetRtmEventListener(&rtm);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      // Everything is captured by reference except the loop variable `t`, which would change under
      // the running thread.
      threads.emplace_back([&, t] {
        int i = 0;
        while (!done.load(std::memory_order_relaxed)) {
          dispatcher->OnJoinChannelResult(kFrom, i, "channel-" + std::to_string(t), "user", i);
          // Takes the path with two callbacks and several log lines, while the other posts add
          // strings, bytes and an array to copy.
          dispatcher->OnAudioGroupMemberChange(kFrom, true, "g", TwoMembers(), {"h1", "h2"});
          dispatcher->OnMessage(kFrom, "s", "u", true, std::string(64, 'x'));
          AudioVolumeInfo v[1];
          dispatcher->OnAudioVolumeIndication(kFrom, v, 1);
          ++i;
        }
      });
    }
    threads.emplace_back([&] {
      bool flip = false;
      while (!done.load(std::memory_order_relaxed)) {
        // flip starts as false, so the first pass installs `b` and clears the messaging listener,
        // and the next restores `a` and `rtm`. Posts therefore meet changing and absent listeners.
        dispatcher->SetEventListener(flip ? &a : &b);
        dispatcher->SetRtmEventListener(flip ? &rtm : nullptr);
        flip = !flip;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto stop_start = std::chrono::steady_clock::now();
    dispatcher->Stop();
    // Late calls keep coming, yet Stop() does not wait for them.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // posts after Stop
    // Ends the loops. Until here the threads have been calling a stopped dispatcher, which must
    // still accept the calls and return.
    done = true;
    // The threads use the dispatcher through a reference, so they must be finished before it is
    // destroyed.
    for (std::thread& t : threads) t.join();
    dispatcher.reset();
  }
}

TEST_P(EventDispatcherTest, StopFromTwoThreadsAtOnce) {
  Blocker& blocker = blocker_;
  dispatcher_->SetEventListener(&blocker);
  blocker.Block(*dispatcher_);
  std::atomic<int> returned{0};
  std::thread a([&] {
    dispatcher_->Stop();
    ++returned;
  });
  std::thread b([&] {
    dispatcher_->Stop();
    ++returned;
  });
  // Gives both threads time to get inside Stop() while the callback is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Neither call may return early, including the one that finds a stop already in progress.
  EXPECT_EQ(returned.load(), 0);
  blocker.Release();
  a.join();
  b.join();
  EXPECT_EQ(returned.load(), 2);
}

// Each TEST_P body runs once per proxy variant. Tests belong to the suite named in TEST_P and are
// not inherited, so the derived DeliveryTableTest needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Proxy, EventDispatcherTest, ::testing::ValuesIn(test::kProxyVariants),
                         test::ProxyVariantName);
INSTANTIATE_TEST_SUITE_P(Proxy, DeliveryTableTest, ::testing::ValuesIn(test::kProxyVariants),
                         test::ProxyVariantName);

}  // namespace
}  // namespace vela::rtc
