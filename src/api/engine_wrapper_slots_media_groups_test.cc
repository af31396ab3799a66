// Rows of the engine wrapper's slot table, slots 52 to 95: preview, frame
// observers, audio, external media, recording, messages and groups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/api/engine_wrapper_slot_table_test_support.h"

namespace vela::rtc::wrapper_test {

// Row 81 passes this object's address and its mock expects that same address, while the row's
// trace text is built from the fields through ToString. Unlike g_audio_frame it stands outside the
// unnamed namespace, so it has external linkage and its name must stay unique in
// vela::rtc::wrapper_test across the binary. It may be filled by dynamic initialization, so a
// static initializer in another source file must not count on the fields being set.
RtcEngineVideoFrame g_video_frame = [] {
  RtcEngineVideoFrame frame;
  frame.width = 320;
  frame.height = 240;
  frame.count = 3;
  return frame;
}();

namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrEq;
using ::testing::Truly;
using testing::MockEngineCore;
using testing::SlotOf;

// SnapshotVideo takes its track by reference.
constexpr RtcEngineVideoTrack kSnapTrack = RtcEngineVideoTrackScreen;

// Builds an equal config on each call. Row 82 calls it three times, for the trace text, for the
// argument and for the matcher, so the values must not depend on anything that changes between
// calls.
RtcEngineRecordConfig RecordConfig() {
  RtcEngineRecordConfig config;
  config.targetResolution = {640, 480};
  config.recordMode = RtcEngineRecordModeAudioOnly;
  config.videoFps = 15;
  config.useHardwareAccelerate = true;
  return config;
}

// Rows 66, 68, 70 and 72 share this frame and pass it by address. 480 samples at 48000 per second
// make 10 ms of sound when counted per channel. The labels of rows 66 and 68 are built from its
// fields when the table is built, so a row that changed the frame later would make those texts
// stale.
RtcEngineAudioFrame g_audio_frame = [] {
  RtcEngineAudioFrame frame;
  frame.bytesPerSample = 2;
  frame.samplesPerSec = 48000;
  frame.channels = 2;
  frame.samples = 480;
  return frame;
}();

// Holds exactly one region, 320 wide, which is what the predicate in row 83 looks for. Changing
// the number of regions or the width here means changing that predicate too.
RtcEngineRecordRegionArray Layout() {
  RtcEngineRecordRegionArray layout;
  layout.add({0, 0, 320, 240, 1, 1.0f});
  return layout;
}

// The rows only pass, compare and print these two pointers and never read through them, so an
// observer need not exist at either address. An action that called the observer would break this.
auto* const kVideoObserver = FakeAddress<RtcEngineVideoFrameObserver>(0x7890);
auto* const kAudioObserver = FakeAddress<RtcEngineAudioFrameObserver>(0x7ab0);
// Row 88 hands this array over as a pointer with length 4, and gMock compares the address. The
// bytes themselves are therefore not checked, and a wrapper that forwarded a copy would fail the
// row.
unsigned char g_message[4] = {1, 2, 3, 4};

// Yields the first three initializers of a row: SLOT(52, StartPreview) becomes 52,
// SlotOf(&RtcEngine::StartPreview), "StartPreview". The number is written by hand while SlotOf
// reads the compiled class, so the two can disagree once a virtual function is added or moved. It
// works only for names with a single overload, because the member pointer has no target type to
// choose by, and so rows 59 and 60 spell out the three values with a cast.
#define SLOT(n, Method) n, SlotOf(&RtcEngine::Method), #Method
// Fills two fields, the flag and the expected text. The argument may be an expression, as in ",
// observer:" + Ptr(kVideoObserver). Commas inside a string literal or parentheses do not split it,
// but a bare comma would.
#define TRACED(labels) true, labels
// Still supplies an empty text, so that the fields after it keep their positions in the row.
#define UNTRACED false, ""

}  // namespace

// Each row pairs a lambda that calls one method through RtcEngine with a lambda that sets the
// matching expectation on the mock core. The last string is the text the call must give once the
// mock has answered. Most mocks return 7, which differs from the "-1" or "0" given earlier in the
// row, so "7" shows that the core's own result came back. The lambdas capture nothing, so whatever
// they share, such as frames, observers and the message, has to live at namespace scope.
std::vector<SlotRow> MediaAndGroupSlotRows() {
  using E = RtcEngine;
  // The vector is filled from an initializer list, whose elements are const, so each row is copied
  // and SlotRow must stay copyable. Labels joined with + are computed here, on every call of the
  // function.
  return {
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
         // Rows 59 and 60 carry the same method name, so only the slot and the cast tell the
         // overloads apart. The three fields get different values, 4, 2 and 1, so that a wrapper
         // mixing them up cannot pass.
         RtcEngineAudioFrameObserverConfig config;
         config.sampleRate = 4;
         config.channels = 2;
         config.mode = 1;
         return Out(e.EnableAudioFrameObserver(true, 2u, config));
       },
       [](MockEngineCore& m) {
         // The config is a local of the call lambda, so there is no address to name here and the
         // match goes field by field. A field left out of this list is not checked.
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
         // The method returns void, so the fixed "none" only fills the result field. The check
         // lies in the expectation, which without WillOnce still demands exactly one call with
         // true.
         e.EnableDetailedStreamObserver(true);
         return std::string("none");
       },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableDetailedStreamObserver(true)); }, "none"},
      {SLOT(63, GetRemoteStreamRendererDetail), TRACED(", uid:u-7, track:1"), "0:0",
       [](E& e) {
         // The result joins the return value and the out parameter, so that both are compared at
         // once: the mock returns 3 and writes 25, which gives "3:25".
         RtcEngineRendererDetail detail;
         int result = e.GetRemoteStreamRendererDetail(kUid, RtcEngineVideoTrackCamera, detail);
         return Out(result) + ":" + Out(detail.renderedFrames);
       },
       [](MockEngineCore& m) {
         // The detail object belongs to the caller, so it is matched with _ and then written
         // through the reference. StrEq compares the user id as text; a bare kUid would compare
         // pointers if the parameter is a const char*.
         EXPECT_CALL(m, GetRemoteStreamRendererDetail(StrEq(kUid), RtcEngineVideoTrackCamera, _))
             .WillOnce(Invoke([](const char*, RtcEngineVideoTrack, RtcEngineRendererDetail& d) {
               d.renderedFrames = 25;
               return 3;
             }));
       },
       "3:25"},
      {SLOT(64, GetLocalStreamRendererDetail), UNTRACED, "0:0",
       [](E& e) {
         // A new local for each call, so the 25 written for row 63 cannot leak into this row's
         // result.
         RtcEngineRendererDetail detail;
         int result = e.GetLocalStreamRendererDetail(1, detail);
         return Out(result) + ":" + Out(detail.renderedFrames);
       },
       [](MockEngineCore& m) {
         // A wrapper that returned the 3 but gave the core some other detail object would lose the
         // 25 and miss "3:25".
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
         // The expectation names the address of g_audio_frame, so the wrapper has to forward the
         // caller's pointer; a copy with equal fields would not match.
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
         // The id and the volume are both pinned, so a call for another user or with a value other
         // than 80 fails the row.
         EXPECT_CALL(m, SetRemoteUserPlayoutSignalVolume(StrEq(kUid), 80)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(79, EnableAudioDump), UNTRACED, "-1", [](E& e) { return Out(e.EnableAudioDump(true)); },
       [](MockEngineCore& m) { EXPECT_CALL(m, EnableAudioDump(true)).WillOnce(Return(7)); }, "7"},
      {SLOT(80, SetExternalVideoSource), TRACED(", enable:1, track:1"), "0",
       [](E& e) { return Out(e.SetExternalVideoSource(true, RtcEngineVideoTrackCamera)); },
       [](MockEngineCore& m) {
         // The trace prints tracks as numbers: the camera track appears as 1 here, and the screen
         // track as 2 in rows 81 and 87.
         EXPECT_CALL(m, SetExternalVideoSource(true, RtcEngineVideoTrackCamera)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(81, PushExternalVideoFrame), TRACED(", frame:" + ToString(g_video_frame) + ", track:2"), "0",
       [](E& e) { return Out(e.PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackScreen)); },
       [](MockEngineCore& m) {
         // Only the address and the track are matched here. The frame's contents are covered by
         // the label, which was formatted when the table was built, so g_video_frame has to stay
         // unchanged until the traced call.
         EXPECT_CALL(m, PushExternalVideoFrame(&g_video_frame, RtcEngineVideoTrackScreen)).WillOnce(Return(7));
       },
       "7"},
      {SLOT(82, StartRecord),
       TRACED(", recordOption:" + ToString(RecordConfig()) + ", filePath:/tmp/r.mp4, name:rec-1"), "0",
       [](E& e) { return Out(e.StartRecord(RecordConfig(), "/tmp/r.mp4", "rec-1")); },
       [](MockEngineCore& m) {
         // RecordConfig() gives a separate object here and in the call, so the two are compared by
         // their printed form. A field that ToString does not print would go unchecked.
         EXPECT_CALL(m, StartRecord(PrintsAs(ToString(RecordConfig())), StrEq("/tmp/r.mp4"), StrEq("rec-1")))
             .WillOnce(Return(7));
       },
       "7"},
      {SLOT(83, UpdateRecordLayout), TRACED(""), "0", [](E& e) { return Out(e.UpdateRecordLayout(Layout())); },
       [](MockEngineCore& m) {
         // The size test comes first, so that at(0) is not reached for an empty array. Of the
         // region itself only the width is compared.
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
         // The one call among the recording rows 82 to 86 that has no result to compare, so it
         // reports "none" as row 62 does.
         e.StopRecord();
         return std::string("none");
       },
       [](MockEngineCore& m) { EXPECT_CALL(m, StopRecord()); }, "none"},
      {SLOT(87, SnapshotVideo), TRACED(", userId:u-7, track:2, filePath:/tmp/s.jpg"), "-1",
       [](E& e) { return Out(e.SnapshotVideo(kUid, kSnapTrack, "/tmp/s.jpg")); },
       [](MockEngineCore& m) {
         // The track is matched by value, although the call passes kSnapTrack, a named constant,
         // for the reference parameter. Both strings are compared as text.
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
}

#undef SLOT
#undef TRACED
#undef UNTRACED

}  // namespace vela::rtc::wrapper_test
