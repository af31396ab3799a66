/*
 * Runs engine callbacks through the C adapter classes and compares what the C tables recorded with
 * literal text. A case calls a C++ listener method, the adapter calls the matching function
 * pointer of its table, and that entry adds "Name(args);" to the log kept beside the table. A
 * comparison thus shows which entry was reached and with which arguments; the frame tests also
 * look at changes made through the pointer. A context has to be filled by its VelaTestInit
 * function before use, and filling it again clears the log.
 */
#include "src/dispatcher/c_event_handler.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/c_event_handler_test_tables.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {
namespace {

// One callback and the exact log it should leave; an empty log means that no recording entry may
// run. The call takes the listener interface, so the cases do not depend on the adapter under
// test.
struct EventCase {
  const char* label;
  std::function<void(RtcEngineEventListener&)> call;
  std::string log;  // what the C table wrote
};

// The expected texts are literals and not built from the arguments, so they also pin the numbers
// behind the enumerators: RtcEngineUserOfflineDropped must reach C as 1 and
// RtcEngineOnByeChannelTerminated as 3. Renumbering an enum breaks these cases even when the
// adapter is unchanged. A case for a new table entry also needs that entry set in
// VelaTestInitEventContext, or its log stays empty.
std::vector<EventCase> EventCases() {
  using L = RtcEngineEventListener;
  return {
      {"join", [](L& l) { l.OnJoinChannelResult(0, "room", "u1", 12); }, "OnJoinChannelResult(0,room,u1,12);"},
      {"leave: the engine's statistics",
       [](L& l) {
         RtcEngineStats stats;
         stats.duration = 5000;
         // 1 << 40 is 1099511627776, too large for 32 bits, so a byte counter narrowed on the way
         // to C would change the logged number.
         stats.sentBytes = 1ull << 40;
         stats.lastmileDelay = 17;
         stats.appCpu = 7;
         l.OnLeaveChannelResult(0, stats);
       },
       "OnLeaveChannelResult(0,duration=5000,sentBytes=1099511627776,lastmileDelay=17,appCpu=7);"},
      {"online", [](L& l) { l.OnRemoteUserOnLineNotify("u2", 3); }, "OnRemoteUserOnLineNotify(u2,3);"},
      {"offline", [](L& l) { l.OnRemoteUserOffLineNotify("u2", RtcEngineUserOfflineDropped); },
       "OnRemoteUserOffLineNotify(u2,1);"},
      {"bye", [](L& l) { l.OnBye(RtcEngineOnByeChannelTerminated); }, "OnBye(3);"},
      {"connection",
       [](L& l) { l.OnConnectionStatusChanged(RtcEngineConnectionStatusFailed, RtcEngineConnectionChangedLeave); },
       "OnConnectionStatusChanged(5,5);"},
      {"network quality, local user",
       [](L& l) { l.OnNetworkQualityChanged(nullptr, RtcEngineNetworkQualityGood, RtcEngineNetworkQualityBad); },
       "OnNetworkQualityChanged((null),0,2);"},
      {"statistics log as text", [](L& l) { l.OnStatisticsLog(String("log text")); }, "OnStatisticsLog(log text);"},
      {"warning", [](L& l) { l.OnOccurWarning(259, "local network disconnected"); },
       "OnOccurWarning(259,local network disconnected);"},
      {"error", [](L& l) { l.OnOccurError(-1, "e"); }, "OnOccurError(-1,e);"},
      {"level log", [](L& l) { l.OnStatisticsLevelLog(3, String("lvl")); }, "OnStatisticsLevelLog(3,lvl);"},
      {"quality report",
       [](L& l) {
         // The members set here are the ones that Ev_OnQualityReport prints; giving a value to
         // another one would not change the log.
         tagQualityReport r;
         r.rtt = 40;
         strcpy(r.networkType, "wifi");
         r.screenDownHeight = 1080;
         l.OnQualityReport(r);
       },
       "OnQualityReport(rtt=40,networkType=wifi,screenDownHeight=1080);"},
      {"local audio",
       [](L& l) {
         LocalAudioStats s;
         s.sentBitrate = 32;
         s.averageVolume = 9;
         l.OnLocalAudioStats(s);
       },
       "OnLocalAudioStats(sentBitrate=32,averageVolume=9);"},
      {"local video",
       [](L& l) {
         LocalVideoStats s;
         s.encodeWidth = 1280;
         s.captureHeight = 720;
         l.OnLocalVideoStats(s);
       },
       "OnLocalVideoStats(encodeWidth=1280,captureHeight=720);"},
      {"remote audio: the user text read through the record",
       [](L& l) {
         RemoteAudioStats s;
         s.userId = "remote-a";
         s.speechExpandRate = 4;
         l.OnRemoteAudioStats(s);
       },
       "OnRemoteAudioStats(userId=remote-a,speechExpandRate=4);"},
      {"remote video",
       [](L& l) {
         RemoteVideoStats s;
         s.userId = "remote-v";
         s.width = 640;
         s.totalFrozenTime = 11;
         s.fecRecoveredPackets = 5;
         l.OnRemoteVideoStats(s);
       },
       "OnRemoteVideoStats(userId=remote-v,width=640,totalFrozenTime=11,fecRecoveredPackets=5);"},
      {"stats",
       [](L& l) {
         RtcEngineStats s;
         s.duration = 9;
         s.receiveLossRate = 2;
         l.OnStats(s);
       },
       "OnStats(duration=9,receiveLossRate=2);"},
      {"audio publish",
       [](L& l) {
         // The old state comes before the new one: 0,3 here, 1,2 for video and 3,0 for screen
         // sharing. Since the two always differ, swapped arguments show up.
         l.OnAudioPublishStateChanged(RtcEnginePublishStateIdle, RtcEnginePublishStatePublished, 5, "c");
       },
       "OnAudioPublishStateChanged(0,3,5,c);"},
      {"video publish",
       [](L& l) {
         l.OnVideoPublishStateChanged(RtcEnginePublishStateNoPublish, RtcEnginePublishStatePublishing, 6, "c");
       },
       "OnVideoPublishStateChanged(1,2,6,c);"},
      {"screen publish",
       [](L& l) {
         l.OnScreenSharePublishStateChanged(RtcEnginePublishStatePublished, RtcEnginePublishStateIdle, 7, "c");
       },
       "OnScreenSharePublishStateChanged(3,0,7,c);"},
      {"track available",
       [](L& l) { l.OnRemoteTrackAvailableNotify("u", RtcEngineAudioTrackNo, RtcEngineVideoTrackScreen); },
       "OnRemoteTrackAvailableNotify(u,0,2);"},
      {"audio muted", [](L& l) { l.OnUserAudioMuted("u", true); }, "OnUserAudioMuted(u,true);"},
      {"video muted", [](L& l) { l.OnUserVideoMuted("u", false, RtcEngineVideoTrackCamera); },
       "OnUserVideoMuted(u,false,1);"},
      {"first remote frame", [](L& l) { l.OnFirstRemoteVideoFrameDrawn("u", RtcEngineVideoTrackCamera, 1, 2, 3); },
       "OnFirstRemoteVideoFrameDrawn(u,1,1,2,3);"},
      {"first local frame", [](L& l) { l.OnFirstLocalVideoFrameDrawn(4, 5, 6); },
       "OnFirstLocalVideoFrameDrawn(4,5,6);"},
      {"first packet send", [](L& l) { l.OnFirstVideoPacketSend(RtcEngineVideoTrackScreen, 8); },
       "OnFirstVideoPacketSend(2,8);"},
      {"first packet received", [](L& l) { l.OnFirstVideoPacketReceived("u", RtcEngineVideoTrackCamera, 9); },
       "OnFirstVideoPacketReceived(u,1,9);"},
      {"first frame received", [](L& l) { l.OnFirstVideoFrameReceived("u", RtcEngineVideoTrackCamera, 10); },
       "OnFirstVideoFrameReceived(u,1,10);"},
      {"first audio send", [](L& l) { l.OnFirstAudioPacketSend(11); }, "OnFirstAudioPacketSend(11);"},
      {"first audio received", [](L& l) { l.OnFirstAudioPacketReceived("u", 12); },
       "OnFirstAudioPacketReceived(u,12);"},
      {"audio subscribe",
       [](L& l) {
         l.OnAudioSubscribeStateChanged("u", RtcEngineSubscribeStateIdle, RtcEngineSubscribeStateSubscribed, 1, "c");
       },
       "OnAudioSubscribeStateChanged(u,0,3,1,c);"},
      {"video subscribe",
       [](L& l) {
         l.OnVideoSubscribeStateChanged("u", RtcEngineSubscribeStateSubscribing, RtcEngineSubscribeStateIdle, 2,
                                        "c");
       },
       "OnVideoSubscribeStateChanged(u,2,0,2,c);"},
      {"screen subscribe",
       [](L& l) {
         l.OnScreenShareSubscribeStateChanged("u", RtcEngineSubscribeStateNoSubscribe,
                                              RtcEngineSubscribeStateSubscribing, 3, "c");
       },
       "OnScreenShareSubscribeStateChanged(u,1,2,3,c);"},
      {"stream type",
       [](L& l) { l.OnSubscribeStreamTypeChanged("u", RtcEngineVideoStreamTypeHD, RtcEngineVideoStreamTypeSD, 4, "c"); },
       "OnSubscribeStreamTypeChanged(u,2,3,4,c);"},
      {"recording level", [](L& l) { l.OnRecordingDeviceAudioLevel(70); }, "OnRecordingDeviceAudioLevel(70);"},
      {"playout level", [](L& l) { l.OnPlayoutDeviceAudioLevel(60); }, "OnPlayoutDeviceAudioLevel(60);"},
      {"volume indication: the C side walks the engine's array",
       [](L& l) {
         // Three elements, because the C entry steps through the array with its own element size.
         // If the two types differed in size, the second and third speakers would be misread while
         // the first still looked right.
         AudioVolumeInfo speakers[3];
         speakers[0].uid = "0";
         speakers[0].volume = 10;
         speakers[0].vad = 1;
         speakers[1].uid = "peer-1";
         // vad is not set for this speaker; the expected peer-1:200:0 relies on its default being
         // 0.
         speakers[1].volume = 200;
         speakers[2].uid = "peer-2";
         speakers[2].volume = 255;
         speakers[2].vad = 1;
         l.OnAudioVolumeIndication(speakers, 3);
       },
       "OnAudioVolumeIndication(0:10:1|peer-1:200:0|peer-2:255:1,3);"},
      {"audio device",
       [](L& l) { l.OnAudioDeviceStateChanged("mic", RtcEngineDeviceTypePlayout, RtcEngineDeviceStateDefaultChanged); },
       "OnAudioDeviceStateChanged(mic,2,2);"},
      {"api executed", [](L& l) { l.OnApiCalledExecuted(0, "JoinChannel", "ok"); },
       "OnApiCalledExecuted(0,JoinChannel,ok);"},
      {"snapshot failure", [](L& l) { l.OnSnapshotComplete("u", RtcEngineVideoTrackCamera, nullptr, 0, 0, false); },
       "OnSnapshotComplete(u,1,(null),0,0,false);"},
      // Without a table entry: the listener's empty default bodies.
      {"remaining time has no entry", [](L& l) { l.OnChannelRemainingTimeNotify(5); }, ""},
      {"audio groups have no entry", [](L& l) { l.OnAudioGroupListUpdate(1, String("g")); }, ""},
      {"device video state has no entry",
       [](L& l) { l.OnVideoDeviceStateChanged("cam", RtcEngineDeviceTypeCamera, RtcEngineDeviceStateAdded); }, ""},
      {"media extension has no entry",
       [](L& l) {
         unsigned char bytes[1] = {1};
         l.OnMediaExtensionMsgReceived("u", bytes, 1);
       },
       ""},
  };
}

// Each case gets a new adapter over a refilled context, so a log holds the output of one call. The
// whole log is compared, which makes a callback delivered twice fail as surely as a missing one.
// EXPECT_EQ lets the loop go on after a mismatch, and the trace label names the case.
TEST(CApiEventListenerTest, ForwardsEachEntryWithItsTable) {
  VelaTestEventContext context;
  for (const EventCase& c : EventCases()) {
    SCOPED_TRACE(c.label);
    VelaTestInitEventContext(&context);
    CApiEventListener listener(&context.table);
    c.call(listener);
    EXPECT_EQ(std::string(context.log), c.log);
  }
}

// Covers two levels of absence. With one null entry, the join call must leave nothing while OnBye
// still arrives through the same table. With no table there is no log to read, so those calls pass
// by returning without a crash.
TEST(CApiEventListenerTest, NullEntriesAndNullTablesAreSkipped) {
  VelaTestEventContext context;
  VelaTestInitEventContext(&context);
  context.table.OnJoinChannelResult = nullptr;
  CApiEventListener listener(&context.table);
  listener.OnJoinChannelResult(0, "room", "u", 1);
  listener.OnBye(RtcEngineOnByeKickedByServer);
  EXPECT_EQ(std::string(context.log), "OnBye(1);");

  // Several adapter classes are built on a null table, since the handling of null in one says
  // nothing about the others. The video observer is covered in its own test, because its methods
  // return values.
  CApiEventListener without_table(nullptr);
  without_table.OnJoinChannelResult(0, "room", "u", 1);
  without_table.OnStats(RtcEngineStats());
  CApiEventListenerExt ext_without_table(nullptr);
  ext_without_table.OnRemoteUserAudioSubscribeStateChanged("u", 1);
  CApiRtmEventListener rtm_without_table(nullptr);
  rtm_without_table.OnMessage(String("s"), String("u"), true, RtmData());
  CApiAudioFrameObserver audio_without_table(nullptr);
  RtcEngineAudioFrame frame;
  audio_without_table.OnPlaybackAudioFrame(frame);
}

// CApiEventListenerExt is built on the same table type as CApiEventListener, so a
// VelaTestEventContext serves both.
TEST(CApiEventListenerTest, ExtensionUsesTheLastEntryOfTheSameTable) {
  VelaTestEventContext context;
  VelaTestInitEventContext(&context);
  CApiEventListenerExt ext(&context.table);
  ext.OnRemoteUserAudioSubscribeStateChanged("u3", 2);
  EXPECT_EQ(std::string(context.log), "OnRemoteUserAudioSubscribeStateChanged(u3,2);");
}

struct RtmCase {
  const char* label;
  std::function<void(RtmEventListener&)> call;
  std::string log;
};

// The String arguments are temporaries that live until the call expression ends. The C entries
// format them into the log during the call, so nothing reads them afterwards.
TEST(CApiRtmEventListenerTest, ForwardsEachEntry) {
  using L = RtmEventListener;
  std::vector<RtmCase> cases = {
      {"server state", [](L& l) { l.OnRtmServerStateChanged(RtmServerStateAvailable, 4); },
       "OnRtmServerStateChanged(1,4);"},
      {"join", [](L& l) { l.OnJoinSessionResult(String("s"), 0); }, "OnJoinSessionResult(s,0);"},
      {"leave", [](L& l) { l.OnLeaveSessionResult(String("s"), 1); }, "OnLeaveSessionResult(s,1);"},
      {"close", [](L& l) { l.OnCloseSessionResult(String("s"), 2); }, "OnCloseSessionResult(s,2);"},
      {"removed", [](L& l) { l.OnRemovedFromSession(String("s"), 3); }, "OnRemovedFromSession(s,3);"},
      {"create", [](L& l) { l.OnSessionCreate(String("s")); }, "OnSessionCreate(s);"},
      {"close event", [](L& l) { l.OnSessionClose(String("s")); }, "OnSessionClose(s);"},
      {"user join", [](L& l) { l.OnSessionRemoteUserJoin(String("s"), String("u")); },
       "OnSessionRemoteUserJoin(s,u);"},
      {"user leave", [](L& l) { l.OnSessionRemoteUserLeave(String("s"), String("u")); },
       "OnSessionRemoteUserLeave(s,u);"},
      {"property setting", [](L& l) { l.OnSessionPropertySettingResult(String("s"), String("k"), -1); },
       "OnSessionPropertySettingResult(s,k,-1);"},
      {"property update",
       [](L& l) {
         // Logged as action, key and value: s,1,k,v. The next case leaves the record at its
         // defaults and expects two empty texts, where null pointers would have been logged as
         // (null).
         SessionPropertyData p;
         p.action = 1;
         p.key = "k";
         p.value = "v";
         l.OnSessionPropertyUpdate(String("s"), p);
       },
       "OnSessionPropertyUpdate(s,1,k,v);"},
      {"property update, empty texts stay texts",
       [](L& l) { l.OnSessionPropertyUpdate(String("s"), SessionPropertyData()); },
       "OnSessionPropertyUpdate(s,0,,);"},
      {"message",
       [](L& l) {
         const char bytes[] = "payload";
         RtmData data;
         data.data = reinterpret_cast<const uint8_t*>(bytes);
         // 7 is the length of "payload" without its terminator; the array holds 8 bytes. The C
         // entry prints by length, so this number decides how much text appears.
         data.size = 7;
         l.OnMessage(String("s"), String("from"), true, data);
       },
       "OnMessage(s,from,true,payload,7);"},
      {"message of 0 bytes", [](L& l) { l.OnMessage(String("s"), String("from"), false, RtmData()); },
       "OnMessage(s,from,false,,0);"},
  };
  VelaTestRtmContext context;
  for (const RtmCase& c : cases) {
    SCOPED_TRACE(c.label);
    VelaTestInitRtmContext(&context);
    CApiRtmEventListener listener(&context.table);
    c.call(listener);
    EXPECT_EQ(std::string(context.log), c.log);
  }
}

// Sends one frame through five audio callbacks. They append to a single log, so the expected text
// also fixes the order of the calls below. The buffer starts at zero, which lets the mark 1234 be
// told from the initial content.
TEST(CApiFrameObserverTest, AudioFramesAreTheEnginesOwn) {
  VelaTestAudioContext context;
  VelaTestInitAudioContext(&context, 1234);
  CApiAudioFrameObserver observer(&context.table);
  int16_t samples[4] = {0, 0, 0, 0};
  RtcEngineAudioFrame frame;
  frame.samples = 4;
  frame.buffer = samples;
  observer.OnPlaybackAudioFrame(frame);
  observer.OnCapturedAudioFrame(frame);
  observer.OnProcessCapturedAudioFrame(frame);
  observer.OnPublishAudioFrame(frame);
  observer.OnRemoteUserAudioFrame("peer", frame);
  EXPECT_EQ(std::string(context.log),
            "OnPlaybackAudioFrame(samples=4);OnCapturedAudioFrame(samples=4);OnProcessCapturedAudioFrame(samples=4);"
            "OnPublishAudioFrame(samples=4);OnRemoteUserAudioFrame(peer,samples=4);");
  EXPECT_EQ(samples[0], 1234);  // written by the C observer in place
}

// The video functions take no self pointer and keep no log, so this test judges by return values
// and by the rotation field. Captured frames reach the C function; remote and pre-encode frames
// must return false and stay unchanged.
TEST(CApiFrameObserverTest, VideoObserverOffersOnlyCapturedFrames) {
  VelaRtcVideoFrameObserver table;
  VelaTestInitVideoObserver(&table);
  CApiVideoFrameObserver observer(&table);
  EXPECT_EQ(observer.GetVideoFormatPreference(), 4);
  RtcEngineVideoFrame frame;
  frame.width = 640;
  // The C function returns true for a width of 640 and false otherwise. The second call, with 320,
  // shows that its answer is passed on and not a constant.
  EXPECT_TRUE(observer.OnCaptureVideoFrame(frame));
  EXPECT_EQ(frame.rotation, 90);  // the engine's frame, changed in place
  frame.width = 320;
  EXPECT_FALSE(observer.OnCaptureVideoFrame(frame));
  // Set back from 90. If either call below reached the C capture function, the rotation would be
  // 90 again.
  frame.rotation = 0;
  EXPECT_FALSE(observer.OnRemoteVideoFrame(String("u"), RtcEngineVideoTrackCamera, frame));
  EXPECT_FALSE(observer.OnPreEncodeVideoFrame(RtcEngineVideoTrackCamera, frame));
  EXPECT_EQ(frame.rotation, 0);

  // A table whose two entries are null, as distinct from the null table further down. Both must
  // give the same defaults, 0 and false.
  VelaRtcVideoFrameObserver empty = {nullptr, nullptr};
  CApiVideoFrameObserver without_entries(&empty);
  EXPECT_EQ(without_entries.GetVideoFormatPreference(), 0);
  // 640 is the width that the C function accepts, so a false result now comes from the missing
  // entry and not from the size.
  frame.width = 640;
  EXPECT_FALSE(without_entries.OnCaptureVideoFrame(frame));
  CApiVideoFrameObserver without_table(nullptr);
  EXPECT_EQ(without_table.GetVideoFormatPreference(), 0);
  EXPECT_FALSE(without_table.OnCaptureVideoFrame(frame));
}

// Through the dispatcher: the trace is written whether or not the C table
// has an entry for the callback.
TEST(CApiEventListenerTest, DispatchedCallbacksWithoutEntriesAreTracedButNotDelivered) {
  base::SetConsoleSeverity(base::LogSeverity::kNone);
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
  VelaTestEventContext context;
  VelaTestInitEventContext(&context);
  context.table.OnJoinChannelResult = nullptr;
  // The listener, its table and the sink are declared outside the inner block, so they outlive the
  // dispatcher that uses them.
  CApiEventListener listener(&context.table);
  {
    EventDispatcher dispatcher(zuv::base::ThreadProxySwitches{});
    dispatcher.SetEventListener(&listener);
    const ::rtc::Location from = RTC_FROM_HERE;
    dispatcher.OnChannelRemainingTimeNotify(from, 30);
    dispatcher.OnJoinChannelResult(from, 0, "room", "u", 5);
    // An empty user id goes in here and the C entry logs (null), the same form as the local-user
    // case in EventCases.
    dispatcher.OnNetworkQualityChanged(from, "", RtcEngineNetworkQualityGood, RtcEngineNetworkQualityGood);
    dispatcher.OnStatisticsLog(from, "stats");
    dispatcher.SetVideoTrackEventListener(nullptr);  // drain
  }
  // Of the four dispatched callbacks, two leave text: remaining time has no table entry and the
  // join entry was cleared. The traces of exactly those two are then looked up in the sink.
  EXPECT_EQ(std::string(context.log), "OnNetworkQualityChanged((null),0,0);OnStatisticsLog(stats);");
  EXPECT_TRUE(sink.Contains("RtcEngine[API][Callback] OnChannelRemainingTimeNotify, remainingTimeInSec:30"));
  EXPECT_TRUE(sink.Contains("RtcEngine[API][Callback] OnJoinChannelResult, result:0, channel:room"));
}

}  // namespace
}  // namespace vela::rtc
