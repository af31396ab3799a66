#include "src/api/engine_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "src/api/engine_printers.h"
#include "src/api/engine_wrapper_test_support.h"

namespace vela::rtc {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::Invoke;
using ::testing::IsNull;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;
using ::testing::StrictMock;
using ::testing::Truly;
using testing::MockAudioDeviceManager;
using testing::MockAudioMixingManager;
using testing::MockEngineCore;
using testing::MockRtmAgentClient;
using testing::MockRtmClient;
using testing::MockSubtitleManager;
using testing::MockVideoDeviceManager;
using testing::SlotOf;

// ---------------------------------------------------------------------------
// Arguments of the slot table.

constexpr char kUid[] = "u-7";

std::string Ptr(const void* p) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

template <typename T>
T* FakeAddress(uintptr_t address) {
  return reinterpret_cast<T*>(address);
}

RtcEngineAuthInfo AuthInfo() {
  RtcEngineAuthInfo info;
  info.channelId = "room-1";
  info.userId = kUid;
  info.appId = "app-3";
  info.token = "tok-secret";
  info.gslbServer = "https://gslb.example";
  return info;
}

RtcEngineScreenShareConfig ShareConfig() {
  RtcEngineScreenShareConfig config;
  config.isShareByRegion = true;
  config.shareRegion = {10, 20, 300, 200};
  return config;
}

RtcEngineVideoCanvas Canvas() {
  RtcEngineVideoCanvas canvas;
  canvas.displayView = FakeAddress<void>(0x5a5a0);
  canvas.renderMode = RtcEngineRenderModeFill;
  canvas.width = 640;
  canvas.height = 360;
  return canvas;
}

RtcEngineBeautyFaceOptions Beauty() {
  RtcEngineBeautyFaceOptions options;
  options.enableSkinBuffing = true;
  options.skinBuffingFactor = 0.5f;
  return options;
}

RtcEngineVirtualBackgroundOptions Background() {
  RtcEngineVirtualBackgroundOptions options;
  options.mode = RtcEngineVirtualBackgroundBlur;
  return options;
}

RtcEngineVideoEnhanceOptions Enhance() { return {RtcEngineVideoEnhanceAuto}; }
RtcEngineVideoDenoiseOptions VideoDenoise() { return {RtcEngineVideoDenoiseAuto}; }
RtcEngineAudioDenoiseOptions AudioDenoise() { return {RtcEngineAudioDenoiseIntelligent}; }

RtcEngineVideoEncoderConfiguration EncoderConfig() {
  RtcEngineVideoEncoderConfiguration config;
  config.dimensions = {640, 360};
  config.frameRate = 15;
  config.bitrate = 800;
  return config;
}

RtcEngineScreenShareEncoderConfiguration ScreenEncoderConfig() {
  RtcEngineScreenShareEncoderConfiguration config;
  config.dimensions = {1280, 720};
  config.frameRate = 5;
  config.bitrate = 1200;
  return config;
}

RtcEngineRecordConfig RecordConfig() {
  RtcEngineRecordConfig config;
  config.targetResolution = {640, 480};
  config.recordMode = RtcEngineRecordModeAudioOnly;
  config.videoFps = 15;
  config.useHardwareAccelerate = true;
  return config;
}

RtcEngineAudioFrame g_audio_frame = [] {
  RtcEngineAudioFrame frame;
  frame.bytesPerSample = 2;
  frame.samplesPerSec = 48000;
  frame.channels = 2;
  frame.samples = 480;
  return frame;
}();

RtcEngineVideoFrame g_video_frame = [] {
  RtcEngineVideoFrame frame;
  frame.width = 320;
  frame.height = 240;
  frame.count = 3;
  return frame;
}();

RtcEngineRecordRegionArray Layout() {
  RtcEngineRecordRegionArray layout;
  layout.add({0, 0, 320, 240, 1, 1.0f});
  return layout;
}

auto* const kListener = FakeAddress<RtcEngineEventListener>(0x1230);
auto* const kSink = FakeAddress<RtcEngineVideoStreamSink>(0x4560);
auto* const kVideoObserver = FakeAddress<RtcEngineVideoFrameObserver>(0x7890);
auto* const kAudioObserver = FakeAddress<RtcEngineAudioFrameObserver>(0x7ab0);
auto* const kScreenList = FakeAddress<RtcEngineScreenDeviceInfoList>(0x9990);
unsigned char g_message[4] = {1, 2, 3, 4};

// The engine's own sub-manager objects; the wrapper must never hand them out.
NiceMock<MockAudioDeviceManager> g_engine_adm;
NiceMock<MockVideoDeviceManager> g_engine_vdm;
NiceMock<MockAudioMixingManager> g_engine_mixing;
NiceMock<MockSubtitleManager> g_engine_subtitles;
NiceMock<MockRtmClient> g_engine_rtm;

MATCHER_P(PrintsAs, text, "") { return ToString(arg) == text; }

std::string Out(int value) { return std::to_string(value); }
std::string Out(bool value) { return value ? "true" : "false"; }
std::string Out(const String& value) { return "'" + std::string(value.c_str()) + "'"; }
// A sub-manager: the engine's own object, or the wrapper's (never null).
std::string Sub(const void* got, const void* engine_object) {
  return got == nullptr ? "null" : got == engine_object ? "engine's" : "wrapper's";
}

struct SlotRow {
  int slot;         // position in the table of virtual functions
  int actual_slot;  // position of the declared method
  const char* name;
  bool traced;
  std::string labels;  // appended to the enter line after the name
  std::string gone;    // outcome without an engine
  std::function<std::string(RtcEngine&)> call;
  std::function<void(MockEngineCore&)> expect;  // the forwarded call, answering for `live`
  std::string live;                             // outcome with the engine
};

#define SLOT(n, Method) n, SlotOf(&RtcEngine::Method), #Method
#define TRACED(labels) true, labels
#define UNTRACED false, ""

std::vector<SlotRow> SlotTable() {
  using E = RtcEngine;
  const RtcEngineVideoTrack kSnapTrack = RtcEngineVideoTrackScreen;
  std::vector<SlotRow> rows = {
      {SLOT(2, SetEngineEventListener), TRACED(", listener:" + Ptr(kListener)), "-1",
       [](E& e) { return Out(e.SetEngineEventListener(kListener)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SetEngineEventListener(kListener)).WillOnce(Return(7)); }, "7"},
      {SLOT(3, GetAudioMixingManager), UNTRACED, "wrapper's",
       [](E& e) { return Sub(e.GetAudioMixingManager(), &g_engine_mixing); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetAudioMixingManager()).WillOnce(Return(&g_engine_mixing)); },
       "wrapper's"},
      {SLOT(4, GetAudioDeviceManager), UNTRACED, "wrapper's",
       [](E& e) { return Sub(e.GetAudioDeviceManager(), &g_engine_adm); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetAudioDeviceManager()).WillOnce(Return(&g_engine_adm)); },
       "wrapper's"},
      {SLOT(5, GetVideoDeviceManager), UNTRACED, "wrapper's",
       [](E& e) { return Sub(e.GetVideoDeviceManager(), &g_engine_vdm); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetVideoDeviceManager()).WillOnce(Return(&g_engine_vdm)); },
       "wrapper's"},
      {SLOT(6, GetReservedManager), UNTRACED, "null", [](E& e) { return Sub(e.GetReservedManager(), nullptr); },
       [](MockEngineCore&) {}, "null"},
      {SLOT(7, GetSubtitleManager), UNTRACED, "wrapper's",
       [](E& e) { return Sub(e.GetSubtitleManager(), &g_engine_subtitles); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetSubtitleManager()).WillOnce(Return(&g_engine_subtitles)); },
       "wrapper's"},
      {SLOT(8, GetRtmClient), UNTRACED, "wrapper's", [](E& e) { return Sub(e.GetRtmClient(), &g_engine_rtm); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetRtmClient()).WillOnce(Return(&g_engine_rtm)); }, "wrapper's"},
      {SLOT(9, GetCurrentConnectionStatus), TRACED(""), "1",
       [](E& e) { return Out(static_cast<int>(e.GetCurrentConnectionStatus())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, GetCurrentConnectionStatus()).WillOnce(Return(RtcEngineConnectionStatusConnected));
       },
       "3"},
      {SLOT(10, JoinChannel), TRACED(", authInfo:" + ToString(AuthInfo()) + ", userName:bob"), "-1",
       [](E& e) { return Out(e.JoinChannel(AuthInfo(), "bob")); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, JoinChannel(PrintsAs(ToString(AuthInfo())), StrEq("bob"))).WillOnce(Return(7));
       },
       "7"},
      {SLOT(11, LeaveChannel), TRACED(""), "-1", [](E& e) { return Out(e.LeaveChannel()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, LeaveChannel()).WillOnce(Return(7)); }, "7"},
      {SLOT(12, GetOnlineRemoteUsers), TRACED(""), "keep",
       [](E& e) {
         StringArray uids;
         uids.addString("keep");
         e.GetOnlineRemoteUsers(uids);
         std::string joined;
         for (int i = 0; i < uids.size(); ++i) joined += (i ? "," : "") + std::string(uids.at(i).c_str());
         return joined;
       },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, GetOnlineRemoteUsers(_)).WillOnce(Invoke([](StringArray& a) { a.addString("u-9"); }));
       },
       "keep,u-9"},
      {SLOT(13, GetUserInfo), UNTRACED, "-1:",
       [](E& e) {
         Dictionary info;
         int result = e.GetUserInfo(kUid, info);
         return Out(result) + ":" + info.getStringValue("displayName").c_str();
       },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, GetUserInfo(StrEq(kUid), _)).WillOnce(Invoke([](const char*, Dictionary& d) {
           d.setStringValue("displayName", "Ann");
           return 0;
         }));
       },
       "0:Ann"},
      {SLOT(14, IsUserOnline), TRACED(", uid:u-7"), "false", [](E& e) { return Out(e.IsUserOnline(kUid)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, IsUserOnline(StrEq(kUid))).WillOnce(Return(true)); }, "true"},
      {SLOT(15, IsInCall), TRACED(""), "false", [](E& e) { return Out(e.IsInCall()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, IsInCall()).WillOnce(Return(true)); }, "true"},
      {SLOT(16, PublishLocalVideoStream), TRACED(", enable:1"), "-1",
       [](E& e) { return Out(e.PublishLocalVideoStream(true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, PublishLocalVideoStream(true)).WillOnce(Return(7)); }, "7"},
      {SLOT(17, PublishLocalAudioStream), TRACED(", enable:0"), "-1",
       [](E& e) { return Out(e.PublishLocalAudioStream(false)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, PublishLocalAudioStream(false)).WillOnce(Return(7)); }, "7"},
      {SLOT(18, IsLocalVideoStreamPublished), TRACED(""), "false",
       [](E& e) { return Out(e.IsLocalVideoStreamPublished()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, IsLocalVideoStreamPublished()).WillOnce(Return(true)); }, "true"},
      {SLOT(19, IsScreenSharePublished), TRACED(""), "false", [](E& e) { return Out(e.IsScreenSharePublished()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, IsScreenSharePublished()).WillOnce(Return(true)); }, "true"},
      {SLOT(20, IsLocalAudioStreamPublished), TRACED(""), "false",
       [](E& e) { return Out(e.IsLocalAudioStreamPublished()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, IsLocalAudioStreamPublished()).WillOnce(Return(true)); }, "true"},
      {SLOT(21, MuteLocalVideo), TRACED(", mute:1, track:2"), "-1",
       [](E& e) { return Out(e.MuteLocalVideo(true, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, MuteLocalVideo(true, RtcEngineVideoTrackScreen)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(22, MuteLocalAudio), TRACED(", mute:1"), "-1", [](E& e) { return Out(e.MuteLocalAudio(true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, MuteLocalAudio(true)).WillOnce(Return(7)); }, "7"},
      // A null uid: the label, nothing, and the next label.
      {SLOT(23, MuteRemoteAudio), TRACED(", uid:, mute:1"), "-1",
       [](E& e) { return Out(e.MuteRemoteAudio(nullptr, true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, MuteRemoteAudio(IsNull(), true)).WillOnce(Return(7)); }, "7"},
      {SLOT(24, StartScreenShareByDesktopId), TRACED(", desktopId:desk-1, config:" + ToString(ShareConfig())),
       "-1", [](E& e) { return Out(e.StartScreenShareByDesktopId("desk-1", ShareConfig())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, StartScreenShareByDesktopId(StrEq("desk-1"), PrintsAs(ToString(ShareConfig()))))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(25, StartScreenShareByWindowId), TRACED(", windowId:win-2, config:" + ToString(ShareConfig())), "-1",
       [](E& e) { return Out(e.StartScreenShareByWindowId("win-2", ShareConfig())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, StartScreenShareByWindowId(StrEq("win-2"), PrintsAs(ToString(ShareConfig()))))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(26, UpdateScreenShareConfig), TRACED(", config:" + ToString(ShareConfig())), "-1",
       [](E& e) { return Out(e.UpdateScreenShareConfig(ShareConfig())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, UpdateScreenShareConfig(PrintsAs(ToString(ShareConfig())))).WillOnce(Return(7));
       },
       "7"},
      {SLOT(27, StopScreenShare), TRACED(""), "-1", [](E& e) { return Out(e.StopScreenShare()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, StopScreenShare()).WillOnce(Return(7)); }, "7"},
      {SLOT(28, GetScreenShareSourceInfo), TRACED(", sourceType:1"), "null",
       [](E& e) {
         auto* list = e.GetScreenShareSourceInfo(1);
         return std::string(list == nullptr ? "null" : list == kScreenList ? "engine's list" : "other");
       },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetScreenShareSourceInfo(1)).WillOnce(Return(kScreenList)); },
       "engine's list"},
      {SLOT(29, GetCurrentScreenShareSourceId), TRACED(""), "0",
       [](E& e) { return Out(e.GetCurrentScreenShareSourceId()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetCurrentScreenShareSourceId()).WillOnce(Return(7)); }, "7"},
      {SLOT(30, GetCurrentScreenShareSourceType), TRACED(""), "0",
       [](E& e) { return Out(e.GetCurrentScreenShareSourceType()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetCurrentScreenShareSourceType()).WillOnce(Return(7)); }, "7"},
      {SLOT(31, SubscribeAllRemoteAudioStreams), TRACED(", sub:1"), "-1",
       [](E& e) { return Out(e.SubscribeAllRemoteAudioStreams(true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SubscribeAllRemoteAudioStreams(true)).WillOnce(Return(7)); }, "7"},
      {SLOT(32, SubscribeAllRemoteVideoStreams), TRACED(", sub:0"), "-1",
       [](E& e) { return Out(e.SubscribeAllRemoteVideoStreams(false)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SubscribeAllRemoteVideoStreams(false)).WillOnce(Return(7)); },
       "7"},
      {SLOT(33, SubscribeRemoteVideoStream), TRACED(", uid:u-7, track:1, sub:1"), "-1",
       [](E& e) { return Out(e.SubscribeRemoteVideoStream(kUid, RtcEngineVideoTrackCamera, true)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SubscribeRemoteVideoStream(StrEq(kUid), RtcEngineVideoTrackCamera, true))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(34, SetRemoteVideoStreamType), TRACED(", uid:u-7, streamType:3"), "-1",
       [](E& e) { return Out(e.SetRemoteVideoStreamType(kUid, RtcEngineVideoStreamTypeSD)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetRemoteVideoStreamType(StrEq(kUid), RtcEngineVideoStreamTypeSD)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(35, SetRemoteDefaultVideoStreamType), TRACED(", streamType:4"), "-1",
       [](E& e) { return Out(e.SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamTypeLD)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamTypeLD)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(36, EnableLocalVideo), TRACED(", enabled:1"), "-1", [](E& e) { return Out(e.EnableLocalVideo(true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableLocalVideo(true)).WillOnce(Return(7)); }, "7"},
      {SLOT(37, EnableBeautyFace), TRACED(", enable:1, options:" + ToString(Beauty())), "-1",
       [](E& e) { return Out(e.EnableBeautyFace(true, Beauty())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, EnableBeautyFace(true, PrintsAs(ToString(Beauty())))).WillOnce(Return(7));
       },
       "7"},
      {SLOT(38, EnableVirtualBackground), TRACED(", enable:0, options:" + ToString(Background())), "-1",
       [](E& e) { return Out(e.EnableVirtualBackground(false, Background())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, EnableVirtualBackground(false, PrintsAs(ToString(Background())))).WillOnce(Return(7));
       },
       "7"},
      {SLOT(39, SetVideoEnhance), TRACED(", options:" + ToString(Enhance())), "-1",
       [](E& e) { return Out(e.SetVideoEnhance(Enhance())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetVideoEnhance(PrintsAs(ToString(Enhance())))).WillOnce(Return(7));
       },
       "7"},
      {SLOT(40, SetVideoDenoise), TRACED(", options:" + ToString(VideoDenoise())), "-1",
       [](E& e) { return Out(e.SetVideoDenoise(VideoDenoise())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetVideoDenoise(PrintsAs(ToString(VideoDenoise())))).WillOnce(Return(7));
       },
       "7"},
      {SLOT(41, SetAudioDenoise), TRACED(", options:" + ToString(AudioDenoise())), "-1",
       [](E& e) { return Out(e.SetAudioDenoise(AudioDenoise())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetAudioDenoise(PrintsAs(ToString(AudioDenoise())))).WillOnce(Return(7));
       },
       "7"},
      {SLOT(42, SetVideoEncoderConfiguration), TRACED(", config:" + ToString(EncoderConfig())), "none",
       [](E& e) {
         e.SetVideoEncoderConfiguration(EncoderConfig());
         return std::string("none");
       },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetVideoEncoderConfiguration(PrintsAs(ToString(EncoderConfig()))));
       },
       "none"},
      {SLOT(43, SetScreenShareEncoderConfiguration), TRACED(", config:" + ToString(ScreenEncoderConfig())), "none",
       [](E& e) {
         e.SetScreenShareEncoderConfiguration(ScreenEncoderConfig());
         return std::string("none");
       },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetScreenShareEncoderConfiguration(PrintsAs(ToString(ScreenEncoderConfig()))));
       },
       "none"},
      // The canvas comes first but is traced after the uid, as its view.
      {SLOT(44, SetViewTransform), TRACED(", uid:u-7, view:" + Ptr(Canvas().displayView) + ", track:2"), "-1",
       [](E& e) { return Out(e.SetViewTransform(Canvas(), kUid, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetViewTransform(PrintsAs(ToString(Canvas())), StrEq(kUid), RtcEngineVideoTrackScreen))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(45, SetLocalViewConfig), TRACED(", renderConfig:" + ToString(Canvas()) + ", track:1"), "-1",
       [](E& e) { return Out(e.SetLocalViewConfig(Canvas(), RtcEngineVideoTrackCamera)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetLocalViewConfig(PrintsAs(ToString(Canvas())), RtcEngineVideoTrackCamera))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(46, SetRemoteViewConfig), TRACED(", renderConfig:" + ToString(Canvas()) + ", uid:u-7, track:1"), "-1",
       [](E& e) { return Out(e.SetRemoteViewConfig(Canvas(), kUid, RtcEngineVideoTrackCamera)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m,
                     SetRemoteViewConfig(PrintsAs(ToString(Canvas())), StrEq(kUid), RtcEngineVideoTrackCamera))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(47, UpdateViewConfig), TRACED(", uid:u-7, track:2, renderConfig:" + ToString(Canvas())), "-1",
       [](E& e) { return Out(e.UpdateViewConfig(Canvas(), kUid, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, UpdateViewConfig(PrintsAs(ToString(Canvas())), StrEq(kUid), RtcEngineVideoTrackScreen))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(48, AddLocalVideoSink), TRACED(", sink:" + Ptr(kSink) + ", track:1"), "-1",
       [](E& e) { return Out(e.AddLocalVideoSink(kSink, RtcEngineVideoTrackCamera)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, AddLocalVideoSink(kSink, RtcEngineVideoTrackCamera)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(49, RemoveLocalVideoSink), TRACED(", sink:" + Ptr(kSink) + ", track:1"), "-1",
       [](E& e) { return Out(e.RemoveLocalVideoSink(kSink, RtcEngineVideoTrackCamera)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, RemoveLocalVideoSink(kSink, RtcEngineVideoTrackCamera)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(50, AddRemoteVideoSink), TRACED(", sink:" + Ptr(kSink) + ", uid:u-7, track:2"), "-1",
       [](E& e) { return Out(e.AddRemoteVideoSink(kSink, kUid, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, AddRemoteVideoSink(kSink, StrEq(kUid), RtcEngineVideoTrackScreen)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(51, RemoveRemoteVideoSink), TRACED(", sink:" + Ptr(kSink) + ", uid:u-7, track:2"), "-1",
       [](E& e) { return Out(e.RemoveRemoteVideoSink(kSink, kUid, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, RemoveRemoteVideoSink(kSink, StrEq(kUid), RtcEngineVideoTrackScreen)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(52, StartPreview), TRACED(""), "-1", [](E& e) { return Out(e.StartPreview()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, StartPreview()).WillOnce(Return(7)); }, "7"},
      {SLOT(53, StopPreview), TRACED(""), "-1", [](E& e) { return Out(e.StopPreview()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, StopPreview()).WillOnce(Return(7)); }, "7"},
      {SLOT(54, RegisterVideoFrameObserver), TRACED(", observer:" + Ptr(kVideoObserver)), "-1",
       [](E& e) { return Out(e.RegisterVideoFrameObserver(kVideoObserver)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, RegisterVideoFrameObserver(kVideoObserver)).WillOnce(Return(7)); },
       "7"},
      {SLOT(55, EnableVideoFrameObserver), TRACED(", enabled:1, position:4"), "-1",
       [](E& e) { return Out(e.EnableVideoFrameObserver(true, 4u)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableVideoFrameObserver(true, 4u)).WillOnce(Return(7)); }, "7"},
      {SLOT(56, SetAudioProfile), TRACED(", audioProfile:1, audioScene:2"), "-1",
       [](E& e) { return Out(e.SetAudioProfile(1, 2)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SetAudioProfile(1, 2)).WillOnce(Return(7)); }, "7"},
      {SLOT(57, EnableAudioVolumeIndication), TRACED(", interval:300, smooth:3, reportVad:1"), "-1",
       [](E& e) { return Out(e.EnableAudioVolumeIndication(300, 3, 1)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableAudioVolumeIndication(300, 3, 1)).WillOnce(Return(7)); },
       "7"},
      {SLOT(58, RegisterAudioFrameObserver), TRACED(", observer:" + Ptr(kAudioObserver)), "0",
       [](E& e) { return Out(e.RegisterAudioFrameObserver(kAudioObserver)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, RegisterAudioFrameObserver(kAudioObserver)).WillOnce(Return(7)); },
       "7"},
      {59, SlotOf(static_cast<int (E::*)(bool, unsigned int)>(&E::EnableAudioFrameObserver)),
       "EnableAudioFrameObserver", TRACED(", enabled:1, position:2"), "0",
       [](E& e) { return Out(e.EnableAudioFrameObserver(true, 2u)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableAudioFrameObserver(true, 2u)).WillOnce(Return(7)); }, "7"},
      {60,
       SlotOf(static_cast<int (E::*)(bool, unsigned int, const RtcEngineAudioFrameObserverConfig&)>(
           &E::EnableAudioFrameObserver)),
       "EnableAudioFrameObserver", UNTRACED, "0",
       [](E& e) {
         RtcEngineAudioFrameObserverConfig config;
         config.sampleRate = 4;
         config.channels = 2;
         config.mode = 1;
         return Out(e.EnableAudioFrameObserver(true, 2u, config));
       },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, EnableAudioFrameObserver(true, 2u,
                                                 AllOf(Field(&RtcEngineAudioFrameObserverConfig::sampleRate, 4),
                                                       Field(&RtcEngineAudioFrameObserverConfig::channels, 2),
                                                       Field(&RtcEngineAudioFrameObserverConfig::mode, 1))))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(61, SetParameters), TRACED(", params:{\"a\":1}"), "-1",
       [](E& e) { return Out(e.SetParameters("{\"a\":1}")); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SetParameters(StrEq("{\"a\":1}"))).WillOnce(Return(7)); }, "7"},
      {SLOT(62, EnableDetailedStreamObserver), TRACED(", enable:1"), "none",
       [](E& e) {
         e.EnableDetailedStreamObserver(true);
         return std::string("none");
       },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableDetailedStreamObserver(true)); }, "none"},
      {SLOT(63, GetRemoteStreamRendererDetail), TRACED(", uid:u-7, track:1"), "0:0",
       [](E& e) {
         RtcEngineRendererDetail detail;
         int result = e.GetRemoteStreamRendererDetail(kUid, RtcEngineVideoTrackCamera, detail);
         return Out(result) + ":" + Out(detail.renderedFrames);
       },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, GetRemoteStreamRendererDetail(StrEq(kUid), RtcEngineVideoTrackCamera, _))
             .WillOnce(Invoke([](const char*, RtcEngineVideoTrack, RtcEngineRendererDetail& d) {
               d.renderedFrames = 25;
               return 3;
             }));
       },
       "3:25"},
      {SLOT(64, GetLocalStreamRendererDetail), UNTRACED, "0:0",
       [](E& e) {
         RtcEngineRendererDetail detail;
         int result = e.GetLocalStreamRendererDetail(1, detail);
         return Out(result) + ":" + Out(detail.renderedFrames);
       },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, GetLocalStreamRendererDetail(1, _)).WillOnce(Invoke([](int, RtcEngineRendererDetail& d) {
           d.renderedFrames = 25;
           return 3;
         }));
       },
       "3:25"},
      {SLOT(65, SetExternalAudioSource), TRACED(", enable:1, sampleRate:48000, channels:2"), "0",
       [](E& e) { return Out(e.SetExternalAudioSource(true, 48000, 2)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SetExternalAudioSource(true, 48000, 2)).WillOnce(Return(7)); }, "7"},
      {SLOT(66, PushExternalAudioFrame), TRACED(", frame:" + ToString(g_audio_frame)), "0",
       [](E& e) { return Out(e.PushExternalAudioFrame(&g_audio_frame)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, PushExternalAudioFrame(&g_audio_frame)).WillOnce(Return(7)); }, "7"},
      {SLOT(67, SetExternalAudioRender), TRACED(", enable:0, sampleRate:16000, channels:1"), "0",
       [](E& e) { return Out(e.SetExternalAudioRender(false, 16000, 1)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SetExternalAudioRender(false, 16000, 1)).WillOnce(Return(7)); },
       "7"},
      {SLOT(68, PushExternalAudioRenderFrame), TRACED(", frame:" + ToString(g_audio_frame)), "0",
       [](E& e) { return Out(e.PushExternalAudioRenderFrame(&g_audio_frame)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, PushExternalAudioRenderFrame(&g_audio_frame)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(69, EnableCustomAudioCapture), UNTRACED, "0", [](E& e) { return Out(e.EnableCustomAudioCapture(true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableCustomAudioCapture(true)).WillOnce(Return(7)); }, "7"},
      {SLOT(70, PushCustomAudioCaptureFrame), UNTRACED, "0",
       [](E& e) { return Out(e.PushCustomAudioCaptureFrame(&g_audio_frame)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, PushCustomAudioCaptureFrame(&g_audio_frame)).WillOnce(Return(7)); },
       "7"},
      {SLOT(71, EnableCustomAudioRender), UNTRACED, "0", [](E& e) { return Out(e.EnableCustomAudioRender(true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableCustomAudioRender(true)).WillOnce(Return(7)); }, "7"},
      {SLOT(72, PullCustomAudioRenderFrame), UNTRACED, "0",
       [](E& e) { return Out(e.PullCustomAudioRenderFrame(&g_audio_frame)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, PullCustomAudioRenderFrame(&g_audio_frame)).WillOnce(Return(7)); },
       "7"},
      {SLOT(73, SetPlayoutSignalVolume), UNTRACED, "0", [](E& e) { return Out(e.SetPlayoutSignalVolume(150)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SetPlayoutSignalVolume(150)).WillOnce(Return(7)); }, "7"},
      {SLOT(74, GetPlayoutSignalVolume), UNTRACED, "-1", [](E& e) { return Out(e.GetPlayoutSignalVolume()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetPlayoutSignalVolume()).WillOnce(Return(150)); }, "150"},
      {SLOT(75, SetRecordingSignalVolume), UNTRACED, "0", [](E& e) { return Out(e.SetRecordingSignalVolume(50)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SetRecordingSignalVolume(50)).WillOnce(Return(7)); }, "7"},
      {SLOT(76, GetRecordingSignalVolume), UNTRACED, "-1", [](E& e) { return Out(e.GetRecordingSignalVolume()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetRecordingSignalVolume()).WillOnce(Return(50)); }, "50"},
      {SLOT(77, SetDeviceControlFlag), UNTRACED, "-1", [](E& e) { return Out(e.SetDeviceControlFlag(true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SetDeviceControlFlag(true)).WillOnce(Return(0)); }, "0"},
      {SLOT(78, SetRemoteUserPlayoutSignalVolume), UNTRACED, "-1",
       [](E& e) { return Out(e.SetRemoteUserPlayoutSignalVolume(kUid, 80)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetRemoteUserPlayoutSignalVolume(StrEq(kUid), 80)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(79, EnableAudioDump), UNTRACED, "-1", [](E& e) { return Out(e.EnableAudioDump(true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableAudioDump(true)).WillOnce(Return(7)); }, "7"},
      {SLOT(80, SetExternalVideoSource), TRACED(", enable:1, track:1"), "0",
       [](E& e) { return Out(e.SetExternalVideoSource(true, RtcEngineVideoTrackCamera)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SetExternalVideoSource(true, RtcEngineVideoTrackCamera)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(81, PushExternalVideoFrame), TRACED(", frame:" + ToString(g_video_frame) + ", track:2"), "0",
       [](E& e) { return Out(e.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackScreen)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(82, StartRecord),
       TRACED(", recordOption:" + ToString(RecordConfig()) + ", filePath:/tmp/r.mp4, name:rec-1"), "0",
       [](E& e) { return Out(e.StartRecord(RecordConfig(), "/tmp/r.mp4", "rec-1")); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, StartRecord(PrintsAs(ToString(RecordConfig())), StrEq("/tmp/r.mp4"), StrEq("rec-1")))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(83, UpdateRecordLayout), TRACED(""), "0", [](E& e) { return Out(e.UpdateRecordLayout(Layout())); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, UpdateRecordLayout(Truly([](const RtcEngineRecordRegionArray& a) {
                       return a.size() == 1 && a.at(0).width == 320;
                     }))).WillOnce(Return(7));
       },
       "7"},
      {SLOT(84, PauseRecord), TRACED(""), "0", [](E& e) { return Out(e.PauseRecord()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, PauseRecord()).WillOnce(Return(7)); }, "7"},
      {SLOT(85, ResumeRecord), TRACED(""), "0", [](E& e) { return Out(e.ResumeRecord()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, ResumeRecord()).WillOnce(Return(7)); }, "7"},
      {SLOT(86, StopRecord), TRACED(""), "none",
       [](E& e) {
         e.StopRecord();
         return std::string("none");
       },
       [](MockEngineCore& m) { EXPECT_CALL(m, StopRecord()); }, "none"},
      {SLOT(87, SnapshotVideo), TRACED(", userId:u-7, track:2, filePath:/tmp/s.jpg"), "-1",
       [kSnapTrack](E& e) { return Out(e.SnapshotVideo(kUid, kSnapTrack, "/tmp/s.jpg")); },
       [](MockEngineCore& m) {
         EXPECT_CALL(m, SnapshotVideo(StrEq(kUid), RtcEngineVideoTrackScreen, StrEq("/tmp/s.jpg")))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(88, SendMediaExtensionMsg), UNTRACED, "-1",
       [](E& e) { return Out(e.SendMediaExtensionMsg(g_message, 4, 3)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SendMediaExtensionMsg(g_message, 4u, 3)).WillOnce(Return(7)); },
       "7"},
      {SLOT(89, JoinGroup), TRACED(", groupId:g-1, usrData:data"), "-1",
       [](E& e) { return Out(e.JoinGroup(String("g-1"), String("data"))); },
       [](MockEngineCore& m) { EXPECT_CALL(m, JoinGroup(String("g-1"), String("data"))).WillOnce(Return(7)); },
       "7"},
      {SLOT(90, LeaveGroup), TRACED(", groupId:g-1"), "-1", [](E& e) { return Out(e.LeaveGroup(String("g-1"))); },
       [](MockEngineCore& m) { EXPECT_CALL(m, LeaveGroup(String("g-1"))).WillOnce(Return(7)); }, "7"},
      {SLOT(91, DismissGroup), TRACED(", groupId:g-1"), "-1",
       [](E& e) { return Out(e.DismissGroup(String("g-1"))); },
       [](MockEngineCore& m) { EXPECT_CALL(m, DismissGroup(String("g-1"))).WillOnce(Return(7)); }, "7"},
      // The flag is not traced.
      {SLOT(92, MixAudioToGroup), TRACED(", groupId:g-1"), "-1",
       [](E& e) { return Out(e.MixAudioToGroup(true, String("g-1"))); },
       [](MockEngineCore& m) { EXPECT_CALL(m, MixAudioToGroup(true, String("g-1"))).WillOnce(Return(7)); }, "7"},
      {SLOT(93, SwitchSubscriptionToGroup), TRACED(", groupId:g-1"), "-1",
       [](E& e) { return Out(e.SwitchSubscriptionToGroup(String("g-1"))); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SwitchSubscriptionToGroup(String("g-1"))).WillOnce(Return(7)); },
       "7"},
      {SLOT(94, GetCurrentGroupName), UNTRACED, "''", [](E& e) { return Out(e.GetCurrentGroupName()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, GetCurrentGroupName()).WillOnce(Return(String("hall"))); },
       "'hall'"},
      {SLOT(95, SetGroupName), TRACED(", groupId:g-1, name:Hall A"), "-1",
       [](E& e) { return Out(e.SetGroupName(String("g-1"), String("Hall A"))); },
       [](MockEngineCore& m) { EXPECT_CALL(m, SetGroupName(String("g-1"), String("Hall A"))).WillOnce(Return(7)); },
       "7"},
  };
  return rows;
}

#undef SLOT
#undef TRACED
#undef UNTRACED

// A wrapper of its own (outside the process-wide pool) with a strict mock
// engine; the test keeps a reference to the engine, so a call that reaches
// it after the release is reported rather than touching freed memory.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    engine_ = std::make_shared<StrictMock<MockEngineCore>>();
    engine_->AllowRelease();
    engine_->self = engine_;
    wrapper_.SetEngine(engine_);
  }

  std::shared_ptr<MockEngineCore> engine_;
  RtcEngineWrapper wrapper_;
};

TEST_F(WrapperTest, SlotTableCoversEverySlotInDeclaredOrder) {
  std::set<int> slots;
  for (const SlotRow& row : SlotTable()) {
    EXPECT_EQ(row.actual_slot, row.slot) << row.name;
    EXPECT_TRUE(slots.insert(row.slot).second) << row.name;
  }
  std::set<int> all;
  for (int slot = 2; slot <= 95; ++slot) all.insert(slot);
  EXPECT_EQ(slots, all);
  // Two destructor entries come first.
  EXPECT_EQ(SlotOf(&RtcEngine::SetEngineEventListener), 2);
}

TEST_F(WrapperTest, EverySlotForwardsItsArgumentsAndReturnsTheEngineResult) {
  for (const SlotRow& row : SlotTable()) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(row.slot) + " " + row.name);
    row.expect(*engine_);
    EXPECT_EQ(row.call(wrapper_), row.live);
    ::testing::Mock::VerifyAndClearExpectations(engine_.get());
    engine_->AllowRelease();
  }
}

TEST_F(WrapperTest, AfterDestroyEverySlotAnswersItsGoneValueWithoutReachingTheEngine) {
  RtcEngine::Destroy(&wrapper_);
  EXPECT_EQ(engine_->shutdowns.load(), 1);
  EXPECT_EQ(engine_->self, nullptr);
  for (const SlotRow& row : SlotTable()) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(row.slot) + " " + row.name);
    EXPECT_EQ(row.call(wrapper_), row.gone);
  }
  // Not reached either: the strict engine would have reported any call.
  EXPECT_EQ(wrapper_.SetEngineEventListenerExt(nullptr), -1);
  EXPECT_EQ(wrapper_.GetPrivateInterface(), nullptr);
}

// Nanoseconds of the media engine's clock, moved by the tests. One clock
// for the whole process: the rate-limited call sites remember its times.
class ManualClock : public ::rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return now_ms_.load() * 1000000; }
  void AdvanceMs(int64_t ms) { now_ms_ += ms; }

 private:
  std::atomic<int64_t> now_ms_{int64_t{1} << 40};  // beyond any time the real clock gave
};

ManualClock& TestClock() {
  static ManualClock clock;
  return clock;
}

class WrapperTraceTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    previous_clock_ = ::rtc::SetClockForTesting(&clock_);
    clock_.AdvanceMs(10000);
    base::AddLogSink(&sink_, base::LogSeverity::kInfo);
  }
  void TearDown() override {
    base::RemoveLogSink(&sink_);
    ::rtc::SetClockForTesting(previous_clock_);
  }

  // Messages of the trace lines written since the last Reset.
  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    for (const base::LogRecord& record : sink_.records()) {
      if (record.message.find("[trace ") != std::string::npos) lines.push_back(record.message);
    }
    return lines;
  }

  ManualClock& clock_ = TestClock();
  ::rtc::ClockInterface* previous_clock_ = nullptr;
  base::CapturingLogSink sink_;
};

TEST_F(WrapperTraceTest, EachTracedSlotWritesItsLabelsAndTheOthersWriteNothing) {
  const std::string object = "[" + base::AddressText(&wrapper_) + "]";
  for (const SlotRow& row : SlotTable()) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(row.slot) + " " + row.name);
    row.expect(*engine_);
    clock_.AdvanceMs(10000);  // past the rate limit of the media-rate slots
    sink_.Reset();
    row.call(wrapper_);
    ::testing::Mock::VerifyAndClearExpectations(engine_.get());
    engine_->AllowRelease();
    std::vector<std::string> lines = TraceLines();
    if (!row.traced) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    const std::string name = std::string("RtcEngine[API] ") + row.name;
    const std::string& enter = lines[0];
    ASSERT_EQ(enter.rfind(object + "[trace enter][0](", 0), 0u) << enter;
    EXPECT_EQ(enter.substr(enter.find(") ") + 2), name + row.labels);
    const std::string& leave = lines[1];
    ASSERT_EQ(leave.rfind(object + "[trace leave][0](", 0), 0u) << leave;
    EXPECT_EQ(leave.substr(leave.find(") ") + 2, name.size() + 9), name + ", elapse:");
  }
}

TEST_F(WrapperTraceTest, PushedVideoFramesAreTracedOncePerFiveSecondsAndAllForwarded) {
  EXPECT_CALL(*engine_, PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera))
      .Times(4)
      .WillRepeatedly(Return(0));
  clock_.AdvanceMs(10000);
  sink_.Reset();
  wrapper_.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera);  // traced
  clock_.AdvanceMs(1000);
  wrapper_.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera);
  clock_.AdvanceMs(3999);
  wrapper_.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera);
  clock_.AdvanceMs(1);
  wrapper_.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackCamera);  // 5000 ms later: traced
  EXPECT_EQ(TraceLines().size(), 4u);
}

TEST_F(WrapperTraceTest, ExtensionListenerRegistrationIsTracedAndForwarded) {
  auto* listener = FakeAddress<RtcEngineEventListenerExt>(0x2460);
  EXPECT_CALL(*engine_, SetEngineEventListenerExt(listener)).WillOnce(Return(0));
  EXPECT_EQ(wrapper_.SetEngineEventListenerExt(listener), 0);
  std::vector<std::string> lines = TraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(") RtcEngine[API] SetEngineEventListenerExt, listener:" + Ptr(listener)),
            std::string::npos)
      << lines[0];
}

TEST_F(WrapperTraceTest, DestroyAndCreateTraceNoObject) {
  RtcEngine::Destroy(nullptr);
  std::vector<std::string> lines = TraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[trace enter][0](", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].find(") ") + 2), "RtcEngine[API] Destroy, instance:0");
  sink_.Reset();
  RtcEngine::Destroy(&wrapper_);
  lines = TraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(lines[0].find(") ") + 2), "RtcEngine[API] Destroy, instance:" + Ptr(&wrapper_));
}

// A blocking call holds the lock; a second call's enter line is already
// written while it waits for the lock.
TEST_F(WrapperTraceTest, EnterLineIsWrittenBeforeWaitingForTheLock) {
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  EXPECT_CALL(*engine_, LeaveChannel()).WillOnce(Invoke([&] {
    inside.set_value();
    released.wait();
    return 0;
  }));
  EXPECT_CALL(*engine_, MuteLocalAudio(true)).WillOnce(Return(0));
  std::thread leaver([&] { wrapper_.LeaveChannel(); });
  inside.get_future().wait();
  std::thread muter([&] { wrapper_.MuteLocalAudio(true); });
  EXPECT_TRUE(sink_.WaitFor("RtcEngine[API] MuteLocalAudio, mute:1", 5000));
  EXPECT_FALSE(sink_.Contains("RtcEngine[API] MuteLocalAudio, elapse:"));
  release.set_value();
  leaver.join();
  muter.join();
  EXPECT_TRUE(sink_.Contains("RtcEngine[API] MuteLocalAudio, elapse:"));
}

// ---------------------------------------------------------------------------
// Sub-manager wrappers as the engine hands them out.

class SubManagerTest : public WrapperTest {
 protected:
  NiceMock<MockAudioDeviceManager> adm_;
  NiceMock<MockVideoDeviceManager> vdm_;
  NiceMock<MockAudioMixingManager> mixing_;
  NiceMock<MockSubtitleManager> subtitles_;
  NiceMock<MockRtmClient> rtm_;
  NiceMock<MockRtmAgentClient> agent_;
};

TEST_F(SubManagerTest, GettersHandOutTheSameWrappersBeforeAndAfterTheEngine) {
  EXPECT_CALL(*engine_, GetAudioDeviceManager()).WillRepeatedly(Return(&adm_));
  EXPECT_CALL(*engine_, GetVideoDeviceManager()).WillRepeatedly(Return(&vdm_));
  EXPECT_CALL(*engine_, GetAudioMixingManager()).WillRepeatedly(Return(&mixing_));
  EXPECT_CALL(*engine_, GetSubtitleManager()).WillRepeatedly(Return(&subtitles_));
  EXPECT_CALL(*engine_, GetRtmClient()).WillRepeatedly(Return(&rtm_));
  RtcEngineAudioDeviceManager* adm = wrapper_.GetAudioDeviceManager();
  RtcEngineVideoDeviceManager* vdm = wrapper_.GetVideoDeviceManager();
  RtcEngineAudioMixingManager* mixing = wrapper_.GetAudioMixingManager();
  RtcEngineSubtitleManager* subtitles = wrapper_.GetSubtitleManager();
  RtmClient* rtm = wrapper_.GetRtmClient();
  EXPECT_EQ(wrapper_.GetAudioDeviceManager(), adm);

  EXPECT_CALL(adm_, SetPlayoutDeviceVolume(80)).WillOnce(Return(5));
  EXPECT_CALL(vdm_, SetCurrentCameraID(StrEq("0"))).WillOnce(Return(6));
  EXPECT_CALL(mixing_, GetAudioMixingDuration(3)).WillOnce(Return(int64_t{90000}));
  EXPECT_CALL(subtitles_, EnableSubtitle(true)).WillOnce(Return(8));
  EXPECT_CALL(rtm_, JoinSession(String("s-1"))).WillOnce(Return(9));
  EXPECT_EQ(adm->SetPlayoutDeviceVolume(80), 5);
  EXPECT_EQ(vdm->SetCurrentCameraID("0"), 6);
  EXPECT_EQ(mixing->GetAudioMixingDuration(3), 90000);
  EXPECT_EQ(subtitles->EnableSubtitle(true), 8);
  EXPECT_EQ(rtm->JoinSession(String("s-1")), 9);

  RtcEngine::Destroy(&wrapper_);
  ::testing::Mock::VerifyAndClearExpectations(&adm_);
  // The engine's objects are not reached any more.
  EXPECT_CALL(adm_, SetPlayoutDeviceVolume(_)).Times(0);
  EXPECT_CALL(vdm_, GetCurrentCameraName()).Times(0);
  EXPECT_CALL(mixing_, GetAudioMixingDuration(_)).Times(0);
  EXPECT_CALL(subtitles_, EnableSubtitle(_)).Times(0);
  EXPECT_CALL(rtm_, JoinSession(_)).Times(0);
  EXPECT_EQ(wrapper_.GetAudioDeviceManager(), adm);
  EXPECT_EQ(wrapper_.GetVideoDeviceManager(), vdm);
  EXPECT_EQ(wrapper_.GetAudioMixingManager(), mixing);
  EXPECT_EQ(wrapper_.GetSubtitleManager(), subtitles);
  EXPECT_EQ(wrapper_.GetRtmClient(), rtm);
  EXPECT_EQ(adm->SetPlayoutDeviceVolume(80), -1);
  EXPECT_STREQ(vdm->GetCurrentCameraName().c_str(), "");
  EXPECT_EQ(mixing->GetAudioMixingDuration(3), -1);
  EXPECT_EQ(subtitles->EnableSubtitle(true), -1);
  EXPECT_EQ(rtm->JoinSession(String("s-1")), -1);
}

TEST_F(SubManagerTest, ANewEngineIsReachedOnlyAfterTheManagerIsFetchedAgain) {
  EXPECT_CALL(*engine_, GetAudioDeviceManager()).WillRepeatedly(Return(&adm_));
  RtcEngineAudioDeviceManager* adm = wrapper_.GetAudioDeviceManager();
  RtcEngine::Destroy(&wrapper_);

  auto next = std::make_shared<NiceMock<MockEngineCore>>();
  next->AllowRelease();
  next->self = next;
  NiceMock<MockAudioDeviceManager> next_adm;
  EXPECT_CALL(*next, GetAudioDeviceManager()).WillRepeatedly(Return(&next_adm));
  wrapper_.SetEngine(next);
  EXPECT_CALL(next_adm, StartAudioCapture()).WillOnce(Return(4));
  EXPECT_EQ(adm->StartAudioCapture(), -1);  // not fetched from the new engine yet
  EXPECT_EQ(wrapper_.GetAudioDeviceManager(), adm);
  EXPECT_EQ(adm->StartAudioCapture(), 4);
  RtcEngine::Destroy(&wrapper_);
}

TEST_F(SubManagerTest, AgentClientIsBoundByItsGetterAndUnboundWithTheMessagingClient) {
  EXPECT_CALL(*engine_, GetRtmClient()).WillRepeatedly(Return(&rtm_));
  EXPECT_CALL(rtm_, GetAgentClient()).WillRepeatedly(Return(&agent_));
  RtmClient* rtm = wrapper_.GetRtmClient();
  RtmAgentClient* agent = rtm->GetAgentClient();
  ASSERT_NE(agent, nullptr);
  EXPECT_NE(agent, static_cast<RtmAgentClient*>(&agent_));
  EXPECT_CALL(agent_, SendInterrupt(String("s"), String("bot"))).WillOnce(Return(0));
  EXPECT_EQ(agent->SendInterrupt(String("s"), String("bot")), 0);
  // Fetching the messaging client again unbinds the agent client until its
  // own getter runs.
  wrapper_.GetRtmClient();
  EXPECT_EQ(agent->SendInterrupt(String("s"), String("bot")), -1);
  EXPECT_EQ(rtm->GetAgentClient(), agent);
  RtcEngine::Destroy(&wrapper_);
  EXPECT_CALL(agent_, SendPushToTalk(_, _, _)).Times(0);
  EXPECT_EQ(agent->SendPushToTalk(String("s"), String("bot"), RtmAgentPushToTalkStart), -1);
  EXPECT_EQ(rtm->GetAgentClient(), agent);
  EXPECT_EQ(agent->SendPushToTalk(String("s"), String("bot"), RtmAgentPushToTalkStart), -1);
}

TEST_F(WrapperTest, PrivateInterfaceIsHandedOutWhileTheEngineLives) {
  void* private_interface = FakeAddress<void>(0x8880);
  EXPECT_CALL(*engine_, GetPrivateInterface()).WillOnce(Return(private_interface));
  EXPECT_EQ(wrapper_.GetPrivateInterface(), private_interface);
  RtcEngine::Destroy(&wrapper_);
  EXPECT_EQ(wrapper_.GetPrivateInterface(), nullptr);
}

TEST_F(WrapperTest, DestroyTwiceReleasesOnceAndKeepsTheReleaseTime) {
  RtcEngine::Destroy(&wrapper_);
  int64_t released_at = wrapper_.ReleaseTimeMs();
  uint64_t order = wrapper_.ReleaseOrder();
  EXPECT_GT(released_at, 0);
  EXPECT_GT(order, 0u);
  RtcEngine::Destroy(&wrapper_);
  EXPECT_EQ(engine_->shutdowns.load(), 1);
  EXPECT_EQ(wrapper_.ReleaseTimeMs(), released_at);
  EXPECT_EQ(wrapper_.ReleaseOrder(), order);
  EXPECT_TRUE(wrapper_.IsFree());
}

// While the engine shuts down, calls see no engine at once instead of
// waiting for the shutdown, and the engine is gone when Destroy returns.
TEST_F(WrapperTest, CallsDuringShutdownAnswerTheGoneValueWithoutWaiting) {
  std::promise<void> shutting_down, finish;
  std::shared_future<void> finished = finish.get_future().share();
  ::testing::Mock::VerifyAndClearExpectations(engine_.get());
  EXPECT_CALL(*engine_, Shutdown()).WillOnce(Invoke([&] {
    shutting_down.set_value();
    finished.wait();
  }));
  MockEngineCore* engine = engine_.get();
  EXPECT_CALL(*engine_, ResetSelfHandle()).WillOnce(Invoke([engine] { engine->self.reset(); }));
  std::weak_ptr<MockEngineCore> weak = engine_;
  std::thread destroyer([&] { RtcEngine::Destroy(&wrapper_); });
  shutting_down.get_future().wait();
  EXPECT_FALSE(wrapper_.IsFree());  // the pool must not hand it out yet
  EXPECT_EQ(wrapper_.JoinChannel(AuthInfo(), "bob"), -1);
  EXPECT_FALSE(wrapper_.IsInCall());
  EXPECT_EQ(static_cast<int>(wrapper_.GetCurrentConnectionStatus()), 1);
  engine_.reset();
  finish.set_value();
  destroyer.join();
  EXPECT_TRUE(weak.expired());  // deleted by the destroying thread
  EXPECT_TRUE(wrapper_.IsFree());
}

}  // namespace
}  // namespace vela::rtc
