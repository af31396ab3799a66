// Rows of the engine wrapper's slot table, slots 2 to 51: the listener,
// sub-managers, channel, users, publishing, muting, screen share,
// subscriptions, video options, views and sinks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/api/engine_wrapper_slot_table_test_support.h"

namespace vela::rtc::wrapper_test {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::IsNull;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;
using testing::MockAudioDeviceManager;
using testing::MockAudioMixingManager;
using testing::MockEngineCore;
using testing::MockRtmClient;
using testing::MockSubtitleManager;
using testing::MockVideoDeviceManager;
using testing::SlotOf;

// Rows build their arguments through helpers like this one because their functions are plain
// function pointers, and a lambda that captures something does not convert to one. The label, the
// call and the expectation each make a separate copy, so the helper has to return the same values
// each time.
RtcEngineScreenShareConfig ShareConfig() {
  RtcEngineScreenShareConfig config;
  config.isShareByRegion = true;
  config.shareRegion = {10, 20, 300, 200};
  return config;
}

RtcEngineVideoCanvas Canvas() {
  RtcEngineVideoCanvas canvas;
  // A made-up address that stands for a view. The rows print and compare it; nothing may
  // dereference it.
  canvas.displayView = FakeAddress<void>(0x5a5a0);
  canvas.renderMode = RtcEngineRenderModeFill;
  canvas.width = 640;
  canvas.height = 360;
  return canvas;
}

RtcEngineBeautyFaceOptions Beauty() {
  RtcEngineBeautyFaceOptions options;
  options.enableSkinBuffing = true;
  // One half is exact in binary, so the value prints without a rounding error.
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

// The four numbers differ from one another, so swapping width and height, or frame rate and
// bitrate, changes the value. The expectation notices this as far as ToString prints the fields.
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

// Three distinct addresses with no object behind them. Being at namespace scope, they can be used
// in the row lambdas without a capture. Ptr turns the first into "0x1230", which is the text the
// trace label of slot 2 expects.
auto* const kListener = FakeAddress<RtcEngineEventListener>(0x1230);
auto* const kSink = FakeAddress<RtcEngineVideoStreamSink>(0x4560);
auto* const kScreenList = FakeAddress<RtcEngineScreenDeviceInfoList>(0x9990);

// The engine's own sub-manager objects; the wrapper must never hand them out.
NiceMock<MockAudioDeviceManager> g_engine_adm;
// These mocks are globals because the row functions cannot capture them, yet the expectation and
// the check of the outcome need the same address. NiceMock keeps quiet about calls to them that no
// row has announced.
NiceMock<MockVideoDeviceManager> g_engine_vdm;
NiceMock<MockAudioMixingManager> g_engine_mixing;
NiceMock<MockSubtitleManager> g_engine_subtitles;
NiceMock<MockRtmClient> g_engine_rtm;

// A sub-manager: the engine's own object, or the wrapper's (never null).
std::string Sub(const void* got, const void* engine_object) {
  // The null test has to come first: the row of GetReservedManager passes null as the engine's
  // object, and in the other order a null result would read as "engine's". No row expects
  // "engine's", so a sub-manager that leaks through the wrapper fails its row.
  return got == nullptr ? "null" : got == engine_object ? "engine's" : "wrapper's";
}

// Fills the first three fields of SlotRow, so it depends on their order. SLOT(11, LeaveChannel)
// becomes 11, SlotOf(&RtcEngine::LeaveChannel), "LeaveChannel". The number is written by hand and
// the second value is derived from the declaration, so the two disagree when a virtual function is
// moved, added or removed before that slot.
#define SLOT(n, Method) n, SlotOf(&RtcEngine::Method), #Method
// Fills the traced and labels fields together. Commas in the argument must stand inside quotes or
// parentheses, as in ", uid:, mute:1"; a bare one would split the macro argument.
#define TRACED(labels) true, labels
// For calls that leave no trace line, which here are the getters of slots 3 to 8 and GetUserInfo.
#define UNTRACED false, ""

}  // namespace

// Defined outside the unnamed namespace because the declaration in the shared header needs
// external linkage. The helpers above stay private to this translation unit.
std::vector<SlotRow> ChannelAndVideoSlotRows() {
  using E = RtcEngine;
  // After the macros a row gives the outcome without an engine, the call, the expectation and the
  // outcome with an engine. The mocks answer 7 where the method returns a plain result code: it
  // differs from the -1 and 0 given without an engine, so the live outcome proves that the
  // engine's own answer came back. A new row must keep this difference, or a wrapper that ignores
  // the engine's result would pass.
  return {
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
         // The status is compared as a number, so the row also pins the enumerator: Connected must
         // be 3. Without an engine the wrapper answers status 1.
         EXPECT_CALL(m, GetCurrentConnectionStatus()).WillOnce(Return(RtcEngineConnectionStatusConnected));
       },
       "3"},
      {SLOT(10, JoinChannel), TRACED(", authInfo:" + ToString(AuthInfo()) + ", userName:bob"), "-1",
       [](E& e) { return Out(e.JoinChannel(AuthInfo(), "bob")); },
       [](MockEngineCore& m) {
         // PrintsAs compares the ToString texts of the expected and the received struct. One
         // matcher thus covers the printed fields together, but a field that ToString leaves out
         // or masks is not told apart.
         EXPECT_CALL(m, JoinChannel(PrintsAs(ToString(AuthInfo())), StrEq("bob"))).WillOnce(Return(7));
       },
       "7"},
      {SLOT(11, LeaveChannel), TRACED(""), "-1", [](E& e) { return Out(e.LeaveChannel()); },
       [](MockEngineCore& m) { EXPECT_CALL(m, LeaveChannel()).WillOnce(Return(7)); }, "7"},
      {SLOT(12, GetOnlineRemoteUsers), TRACED(""), "keep",
       [](E& e) {
         StringArray uids;
         // An entry placed before the call shows what happens to the caller's array. Without an
         // engine it must come back untouched, as "keep"; with one the engine's entry is added
         // behind it, as "keep,u-9". A wrapper that cleared the array first would fail both
         // outcomes.
         uids.addString("keep");
         e.GetOnlineRemoteUsers(uids);
         std::string joined;
         // The comma goes before an entry unless it is the first: i = 0 adds "keep", i = 1 adds
         // ",u-9".
         for (int i = 0; i < uids.size(); ++i) joined += (i ? "," : "") + std::string(uids.at(i).c_str());
         return joined;
       },
       [](MockEngineCore& m) {
         // The answer travels through the reference parameter, so the mock needs an action that
         // writes to it; Return could not do that.
         EXPECT_CALL(m, GetOnlineRemoteUsers(_)).WillOnce(Invoke([](StringArray& a) { a.addString("u-9"); }));
       },
       "keep,u-9"},
      {SLOT(13, GetUserInfo), UNTRACED, "-1:",
       [](E& e) {
         Dictionary info;
         // The call has a statement of its own because it fills info. Inside the expression below,
         // the name might be read before the call had written it.
         int result = e.GetUserInfo(kUid, info);
         return Out(result) + ":" + info.getStringValue("displayName").c_str();
       },
       [](MockEngineCore& m) {
         // The uid arrives as a const char*. StrEq compares the characters, while a bare kUid as
         // the matcher would compare addresses and fail if the wrapper passed on a copy of the
         // text. The action writes the name and returns 0, which the row joins to "0:Ann"; without
         // an engine nothing follows the colon, "-1:".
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
         // The trace shows enumerators and flags as numbers, so the label reads "mute:1, track:2"
         // for true and the screen track. Outcomes are different: there Out writes a bool as true
         // or false.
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
         // The id is compared by its characters and the configuration by its printed text, so the
         // row does not depend on whether the wrapper hands on the caller's objects or copies.
         EXPECT_CALL(m, StartScreenShareByDesktopId(StrEq("desk-1"), PrintsAs(ToString(ShareConfig()))))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(25, StartScreenShareByWindowId), TRACED(", windowId:win-2, config:" + ToString(ShareConfig())), "-1",
       [](E& e) { return Out(e.StartScreenShareByWindowId("win-2", ShareConfig())); },
       [](MockEngineCore& m) {
         // Takes the same configuration as the desktop row but another id and another engine
         // method. A window request forwarded to the desktop method would leave this expectation
         // unmet.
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
         // Unlike the sub-managers, the list is handed out as the engine's own pointer, so here
         // the engine's address is the right answer. "other" would reveal a replacement object,
         // and without an engine the result is null.
         auto* list = e.GetScreenShareSourceInfo(1);
         // The conversion to std::string is needed: the lambda's return type is deduced, and one
         // that returned const char* would not convert to the function pointer type of SlotRow.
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
         // Three arguments of different kinds, traced in the order of the parameters: the uid as
         // text, the camera track as 1 and the flag as 1.
         EXPECT_CALL(m, SubscribeRemoteVideoStream(StrEq(kUid), RtcEngineVideoTrackCamera, true))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(34, SetRemoteVideoStreamType), TRACED(", uid:u-7, streamType:3"), "-1",
       [](E& e) { return Out(e.SetRemoteVideoStreamType(kUid, RtcEngineVideoStreamTypeSD)); },
       [](MockEngineCore& m) {
         // The label fixes the number behind the enumerator: SD is traced as 3, and LD in the next
         // row as 4. Renumbering the enum breaks these labels even when the forwarding still
         // works.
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
         // The effect is switched off in this call, yet the options must still reach both the
         // trace and the engine. A shortcut that drops them when enable is false would fail.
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
         // The method returns nothing, so the outcome is "none" with and without an engine and
         // cannot tell the two apart. The proof that the call was forwarded lies in the
         // expectation alone.
         e.SetVideoEncoderConfiguration(EncoderConfig());
         return std::string("none");
       },
       [](MockEngineCore& m) {
         // No action is given because there is no value to return. An expectation without a stated
         // count still demands exactly one call, so a missing or a doubled forward fails.
         EXPECT_CALL(m, SetVideoEncoderConfiguration(PrintsAs(ToString(EncoderConfig()))));
       },
       "none"},
      {SLOT(43, SetScreenShareEncoderConfiguration), TRACED(", config:" + ToString(ScreenEncoderConfig())), "none",
       [](E& e) {
         e.SetScreenShareEncoderConfiguration(ScreenEncoderConfig());
         return std::string("none");
       },
       [](MockEngineCore& m) {
         // Checked in the same way as slot 42. The configuration has its own type and numbers,
         // 1280 by 720 at 5 and 1200, so its text does not depend on the camera settings.
         EXPECT_CALL(m, SetScreenShareEncoderConfiguration(PrintsAs(ToString(ScreenEncoderConfig()))));
       },
       "none"},
      // The canvas comes first but is traced after the uid, as its view.
      {SLOT(44, SetViewTransform), TRACED(", uid:u-7, view:" + Ptr(Canvas().displayView) + ", track:2"), "-1",
       [](E& e) { return Out(e.SetViewTransform(Canvas(), kUid, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         // The trace carries just the address of the view, so a lost width or render mode would
         // not show there. The expectation compares the text of the whole canvas.
         EXPECT_CALL(m, SetViewTransform(PrintsAs(ToString(Canvas())), StrEq(kUid), RtcEngineVideoTrackScreen))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(45, SetLocalViewConfig), TRACED(", renderConfig:" + ToString(Canvas()) + ", track:1"), "-1",
       [](E& e) { return Out(e.SetLocalViewConfig(Canvas(), RtcEngineVideoTrackCamera)); },
       [](MockEngineCore& m) {
         // Here the trace prints the whole canvas under renderConfig, not just its view address as
         // in slot 44.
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
         // The trace order differs from the parameter order: uid and track come first and the
         // canvas last, although it is the first argument. The label has to keep this order to
         // match the line that the wrapper writes.
         EXPECT_CALL(m, UpdateViewConfig(PrintsAs(ToString(Canvas())), StrEq(kUid), RtcEngineVideoTrackScreen))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(48, AddLocalVideoSink), TRACED(", sink:" + Ptr(kSink) + ", track:1"), "-1",
       [](E& e) { return Out(e.AddLocalVideoSink(kSink, RtcEngineVideoTrackCamera)); },
       [](MockEngineCore& m) {
         // The sink is matched by address, so the application's own pointer must arrive at the
         // engine, not an object that the wrapper puts in its place.
         EXPECT_CALL(m, AddLocalVideoSink(kSink, RtcEngineVideoTrackCamera)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(49, RemoveLocalVideoSink), TRACED(", sink:" + Ptr(kSink) + ", track:1"), "-1",
       [](E& e) { return Out(e.RemoveLocalVideoSink(kSink, RtcEngineVideoTrackCamera)); },
       [](MockEngineCore& m) {
         // Uses the same address as the row that adds the sink, so both calls must name it to the
         // engine by the same pointer.
         EXPECT_CALL(m, RemoveLocalVideoSink(kSink, RtcEngineVideoTrackCamera)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(50, AddRemoteVideoSink), TRACED(", sink:" + Ptr(kSink) + ", uid:u-7, track:2"), "-1",
       [](E& e) { return Out(e.AddRemoteVideoSink(kSink, kUid, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         // The remote rows use the screen track, traced as 2, and the local ones the camera track,
         // traced as 1. Between them both values are seen to pass through, and a wrapper with a
         // fixed track would fail one pair.
         EXPECT_CALL(m, AddRemoteVideoSink(kSink, StrEq(kUid), RtcEngineVideoTrackScreen)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(51, RemoveRemoteVideoSink), TRACED(", sink:" + Ptr(kSink) + ", uid:u-7, track:2"), "-1",
       [](E& e) { return Out(e.RemoveRemoteVideoSink(kSink, kUid, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         // Expects the removal method with the same sink, uid and track as the row before, so a
         // removal forwarded as another add would be caught.
         EXPECT_CALL(m, RemoveRemoteVideoSink(kSink, StrEq(kUid), RtcEngineVideoTrackScreen)).WillOnce(Return(7));
       },
       "7"},
  };
}

#undef SLOT
#undef TRACED
#undef UNTRACED

}  // namespace vela::rtc::wrapper_test
