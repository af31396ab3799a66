// The flat C API over test engines made through the engine factory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "include/vela/vela_rtc_c.h"
#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper_test_support.h"

namespace vela::rtc {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::Invoke;
using ::testing::IsNull;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;
using ::testing::Truly;
using testing::MockAudioDeviceManager;
using testing::MockEngineCore;
using testing::MockRtmClient;
using testing::MockVideoDeviceManager;
using testing::ScopedMockEngineFactory;

// A device list (also a screen-source list) that records its release.
class FakeList : public RtcEngineScreenDeviceInfoList {
 public:
  // The counter belongs to the test and is kept by pointer, because the list is already deleted
  // when the test reads how often it was released.
  FakeList(std::vector<std::pair<std::string, std::string>> entries, int* releases)
      : entries_(std::move(entries)), releases_(releases) {}
  int GetCount() override { return static_cast<int>(entries_.size()); }
  RtcEngineDeviceInfo GetDeviceInfo(int index) override {
    RtcEngineDeviceInfo info;
    // An index outside the list gives a default record instead of reading past the vector.
    if (index >= 0 && index < GetCount()) {
      info.deviceName = entries_[index].first.c_str();
      info.deviceId = entries_[index].second.c_str();
    }
    return info;
  }
  void Release() override {
    // Counting has to come before the delete, since releases_ is itself a member of the object
    // being destroyed.
    ++*releases_;
    delete this;
  }
  RtcEngineScreenDeviceInfo* GetScreenDeviceInfo(int, bool) override { return nullptr; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  int* releases_;
};

// Gives each test its own handle over a mock engine whose managers are members of the fixture. The
// handle is destroyed in TearDown, before those members go, so the engine can still reach them
// during destruction.
class CApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    // The factory member is already in place when SetUp runs, which is why this call yields a mock
    // engine.
    handle_ = VelaRtc_Create("{}");
    // A fatal failure here makes the test framework skip the test body; TearDown still runs, with
    // a null handle, which VelaRtc_Destroy accepts.
    ASSERT_NE(handle_, nullptr);
    // Has to follow the creation above, as it fetches the engine that was made for this handle.
    engine_ = factory_.last();
    // These are defaults, not expectations: a test may ask for a manager any number of times, or
    // not at all, without failing.
    ON_CALL(*engine_, GetAudioDeviceManager()).WillByDefault(Return(&adm_));
    ON_CALL(*engine_, GetVideoDeviceManager()).WillByDefault(Return(&vdm_));
    ON_CALL(*engine_, GetRtmClient()).WillByDefault(Return(&rtm_));
  }
  void TearDown() override { VelaRtc_Destroy(handle_); }

  // Destroys the handle while the test's locals (used by engine actions)
  // still live.
  void DestroyNow() {
    VelaRtc_Destroy(handle_);
    // Without this, TearDown would destroy the same handle a second time.
    handle_ = nullptr;
  }

  ScopedMockEngineFactory factory_;
  std::shared_ptr<MockEngineCore> engine_;
  NiceMock<MockAudioDeviceManager> adm_;
  NiceMock<MockVideoDeviceManager> vdm_;
  NiceMock<MockRtmClient> rtm_;
  VelaRtcHandle* handle_ = nullptr;
};

// ---------------------------------------------------------------------------
// Null handles.

std::string Out(int value) { return std::to_string(value); }
// The overload follows the return type of the C function, so a row for a bool function expects
// "false" while a row for an int function expects "0".
std::string Out(bool value) { return value ? "true" : "false"; }
// The quotes keep empty text ('') apart from a null pointer (NULL), a difference the rows below
// depend on.
std::string Out(const char* text) { return text == nullptr ? "NULL" : "'" + std::string(text) + "'"; }

// Goes through the functions as a table, one row per call, comparing printed results so that int,
// bool and text answers fit the same loop. Functions with output parameters and void functions are
// handled after the loop, because a printed result cannot show what they wrote.
TEST(CApiNullHandleTest, EveryFunctionAnswersItsNullResultWithoutTouchingOutputs) {
  // Static, so that the rows' calls are plain functions (no captures).
  static VelaRtcHandle* const h = nullptr;
  // The records passed by the rows are real objects, so a -1 from those rows is owed to the null
  // handle and not to a null record.
  static VelaRtcAuthInfo auth = {"c", "u", "a", "t", "g"};
  static VelaRtcScreenShareConfig share = {};
  static VelaRtcVideoCanvas canvas = {};
  static VelaRtcAudioFrame audio = {};
  static VelaRtcVideoFrame video = {};
  static VelaRtmData data = {nullptr, 0};
  static VelaRtmSessionPropertyData property = {0, "k", "v"};
  struct Row {
    const char* name;
    // A plain function pointer: a lambda converts to it only when it captures nothing, so a new
    // row has to use static objects or literals.
    std::string (*call)();
    std::string expected;
  };
  // The null result depends on the kind of function: -1 for operations and volumes, false for
  // yes/no questions, 0 for the connection status and the screen source, and empty text for
  // current names and ids. A caller can therefore print or compare a returned text without a null
  // check.
  std::vector<Row> rows = {
      {"JoinChannel", [] { return Out(VelaRtc_JoinChannel(h, auth, "n")); }, "-1"},
      {"LeaveChannel", [] { return Out(VelaRtc_LeaveChannel(h)); }, "-1"},
      {"GetCurrentConnectionStatus", [] { return Out(VelaRtc_GetCurrentConnectionStatus(h)); }, "0"},
      {"IsUserOnline", [] { return Out(VelaRtc_IsUserOnline(h, "u")); }, "false"},
      {"IsInCall", [] { return Out(VelaRtc_IsInCall(h)); }, "false"},
      {"PublishLocalVideoStream", [] { return Out(VelaRtc_PublishLocalVideoStream(h, true)); }, "-1"},
      {"PublishLocalAudioStream", [] { return Out(VelaRtc_PublishLocalAudioStream(h, true)); }, "-1"},
      {"IsLocalVideoStreamPublished", [] { return Out(VelaRtc_IsLocalVideoStreamPublished(h)); }, "false"},
      {"IsScreenSharePublished", [] { return Out(VelaRtc_IsScreenSharePublished(h)); }, "false"},
      {"IsLocalAudioStreamPublished", [] { return Out(VelaRtc_IsLocalAudioStreamPublished(h)); }, "false"},
      {"MuteLocalVideo", [] { return Out(VelaRtc_MuteLocalVideo(h, true, 1)); }, "-1"},
      {"MuteLocalAudio", [] { return Out(VelaRtc_MuteLocalAudio(h, true)); }, "-1"},
      {"StartScreenShareByDesktopId", [] { return Out(VelaRtc_StartScreenShareByDesktopId(h, "d", share)); }, "-1"},
      {"StartScreenShareByWindowId", [] { return Out(VelaRtc_StartScreenShareByWindowId(h, "w", share)); }, "-1"},
      {"UpdateScreenShareConfig", [] { return Out(VelaRtc_UpdateScreenShareConfig(h, share)); }, "-1"},
      {"StopScreenShare", [] { return Out(VelaRtc_StopScreenShare(h)); }, "-1"},
      {"GetCurrentScreenShareSourceId", [] { return Out(VelaRtc_GetCurrentScreenShareSourceId(h)); }, "0"},
      {"GetCurrentScreenShareSourceType", [] { return Out(VelaRtc_GetCurrentScreenShareSourceType(h)); }, "0"},
      {"SubscribeAllRemoteAudioStreams", [] { return Out(VelaRtc_SubscribeAllRemoteAudioStreams(h, true)); }, "-1"},
      {"SubscribeAllRemoteVideoStreams", [] { return Out(VelaRtc_SubscribeAllRemoteVideoStreams(h, true)); }, "-1"},
      {"SubscribeRemoteVideoStream", [] { return Out(VelaRtc_SubscribeRemoteVideoStream(h, "u", 1, true)); }, "-1"},
      {"SetRemoteVideoStreamType", [] { return Out(VelaRtc_SetRemoteVideoStreamType(h, "u", 2)); }, "-1"},
      {"SetRemoteDefaultVideoStreamType", [] { return Out(VelaRtc_SetRemoteDefaultVideoStreamType(h, 2)); }, "-1"},
      {"EnableLocalVideo", [] { return Out(VelaRtc_EnableLocalVideo(h, true)); }, "-1"},
      {"SetLocalViewConfig", [] { return Out(VelaRtc_SetLocalViewConfig(h, &canvas, 1)); }, "-1"},
      {"SetRemoteViewConfig", [] { return Out(VelaRtc_SetRemoteViewConfig(h, &canvas, "u", 1)); }, "-1"},
      {"UpdateViewConfig", [] { return Out(VelaRtc_UpdateViewConfig(h, &canvas, "u", 1)); }, "-1"},
      {"StartPreview", [] { return Out(VelaRtc_StartPreview(h)); }, "-1"},
      {"StopPreview", [] { return Out(VelaRtc_StopPreview(h)); }, "-1"},
      {"EnableVideoFrameObserver", [] { return Out(VelaRtc_EnableVideoFrameObserver(h, true, 1)); }, "-1"},
      {"SetAudioProfile", [] { return Out(VelaRtc_SetAudioProfile(h, 1, 1)); }, "-1"},
      {"EnableAudioVolumeIndication", [] { return Out(VelaRtc_EnableAudioVolumeIndication(h, 1, 1, 1)); }, "-1"},
      {"EnableAudioFrameObserver", [] { return Out(VelaRtc_EnableAudioFrameObserver(h, true, 1)); }, "-1"},
      {"EnableAudioFrameObserverWithConfig",
       [] { return Out(VelaRtc_EnableAudioFrameObserverWithConfig(h, true, 1, {})); }, "-1"},
      {"SetExternalAudioSource", [] { return Out(VelaRtc_SetExternalAudioSource(h, true, 1, 1)); }, "-1"},
      {"PushExternalAudioFrame", [] { return Out(VelaRtc_PushExternalAudioFrame(h, &audio)); }, "-1"},
      {"SetExternalVideoSource", [] { return Out(VelaRtc_SetExternalVideoSource(h, true, 1)); }, "-1"},
      {"PushExternalVideoFrame", [] { return Out(VelaRtc_PushExternalVideoFrame(h, &video, 1)); }, "-1"},
      {"SnapshotVideo", [] { return Out(VelaRtc_SnapshotVideo(h, "u", 1, "/tmp/s")); }, "-1"},
      {"GetUserInfo", [] { return Out(VelaRtc_GetUserInfo(h, "u", nullptr)); }, "-1"},
      {"RegisterVideoFrameObserver", [] { return Out(VelaRtc_RegisterVideoFrameObserver(h, nullptr)); }, "-1"},
      {"RegisterAudioFrameObserver", [] { return Out(VelaRtc_RegisterAudioFrameObserver(h, nullptr)); }, "-1"},
      {"GetCurrentRecordingDeviceId", [] { return Out(VelaRtc_GetCurrentRecordingDeviceId(h)); }, "''"},
      {"GetCurrentPlayoutDeviceId", [] { return Out(VelaRtc_GetCurrentPlayoutDeviceId(h)); }, "''"},
      {"SetCurrentRecordingDeviceId", [] { return Out(VelaRtc_SetCurrentRecordingDeviceId(h, "d")); }, "-1"},
      {"SetCurrentPlayoutDeviceId", [] { return Out(VelaRtc_SetCurrentPlayoutDeviceId(h, "d")); }, "-1"},
      {"SetRecordingDeviceVolume", [] { return Out(VelaRtc_SetRecordingDeviceVolume(h, 1)); }, "-1"},
      {"GetRecordingDeviceVolume", [] { return Out(VelaRtc_GetRecordingDeviceVolume(h)); }, "-1"},
      {"SetPlayoutDeviceVolume", [] { return Out(VelaRtc_SetPlayoutDeviceVolume(h, 1)); }, "-1"},
      {"GetPlayoutDeviceVolume", [] { return Out(VelaRtc_GetPlayoutDeviceVolume(h)); }, "-1"},
      {"SetRecordingDeviceMute", [] { return Out(VelaRtc_SetRecordingDeviceMute(h, true)); }, "-1"},
      {"SetRecordingDataMute", [] { return Out(VelaRtc_SetRecordingDataMute(h, true)); }, "-1"},
      {"GetRecordingDeviceMute", [] { return Out(VelaRtc_GetRecordingDeviceMute(h)); }, "false"},
      {"SetPlayoutDeviceMute", [] { return Out(VelaRtc_SetPlayoutDeviceMute(h, true)); }, "-1"},
      {"GetPlayoutDeviceMute", [] { return Out(VelaRtc_GetPlayoutDeviceMute(h)); }, "false"},
      {"StartRecordingDeviceTest", [] { return Out(VelaRtc_StartRecordingDeviceTest(h)); }, "-1"},
      {"StopRecordingDeviceTest", [] { return Out(VelaRtc_StopRecordingDeviceTest(h)); }, "-1"},
      {"StartPlayoutDeviceTest", [] { return Out(VelaRtc_StartPlayoutDeviceTest(h, "/tmp/w")); }, "-1"},
      {"StopPlayoutDeviceTest", [] { return Out(VelaRtc_StopPlayoutDeviceTest(h)); }, "-1"},
      {"EnableAudioLevelObserver", [] { return Out(VelaRtc_EnableAudioLevelObserver(h, 0, true)); }, "-1"},
      {"GetCurrentCameraName", [] { return Out(VelaRtc_GetCurrentCameraName(h)); }, "''"},
      {"GetCurrentCameraID", [] { return Out(VelaRtc_GetCurrentCameraID(h)); }, "''"},
      {"SetCurrentCameraName", [] { return Out(VelaRtc_SetCurrentCameraName(h, "c")); }, "-1"},
      {"SetCurrentCameraID", [] { return Out(VelaRtc_SetCurrentCameraID(h, "c")); }, "-1"},
      {"IsCameraOn", [] { return Out(VelaRtc_IsCameraOn(h)); }, "false"},
      {"VelaRtm_JoinSession", [] { return Out(VelaRtm_JoinSession(h, "s")); }, "-1"},
      {"VelaRtm_LeaveSession", [] { return Out(VelaRtm_LeaveSession(h, "s")); }, "-1"},
      {"VelaRtm_CloseSession", [] { return Out(VelaRtm_CloseSession(h, "s")); }, "-1"},
      {"VelaRtm_SendData", [] { return Out(VelaRtm_SendData(h, "s", "u", &data)); }, "-1"},
      {"VelaRtm_BroadcastData", [] { return Out(VelaRtm_BroadcastData(h, "s", &data)); }, "-1"},
      {"VelaRtm_SetSessionProperty", [] { return Out(VelaRtm_SetSessionProperty(h, "s", &property)); }, "-1"},
      {"GetRtmClient", [] { return std::string(VelaRtc_GetRtmClient(h) == nullptr ? "NULL" : "handle"); }, "NULL"},
  };
  // The row's name is added to the failure message, since the line number is the same for all
  // rows.
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.expected) << row.name;

  // Outputs keep the caller's values.
  auto* marker = reinterpret_cast<VelaRtcDeviceInfo*>(0x10);
  // The marker is an address that is compared and never followed. Being neither null nor a real
  // array, it reveals a function that writes null as well as one that writes a result.
  VelaRtcDeviceInfo* devices = marker;
  int count = 77;
  VelaRtc_GetRecordingDeviceList(h, &devices, &count);
  VelaRtc_GetPlayoutDeviceList(h, &devices, &count);
  VelaRtc_GetCameraList(h, &devices, &count);
  // All four list functions share the same two outputs, so one pair of checks below covers them
  // together.
  VelaRtc_GetScreenShareSourceInfo(h, 0, &devices, &count);
  EXPECT_EQ(devices, marker);
  EXPECT_EQ(count, 77);
  auto* user_marker = reinterpret_cast<VelaRtcUserInfo*>(0x20);
  VelaRtcUserInfo* users = user_marker;
  VelaRtc_GetOnlineRemoteUsers(h, &users, &count);
  EXPECT_EQ(users, user_marker);
  // Here the failure is reported by the result as well, and the output pointer still stays as the
  // caller left it.
  EXPECT_EQ(VelaRtc_GetUserInfo(h, "u", &users), -1);
  EXPECT_EQ(users, user_marker);
  // Nothing to do and no crash.
  VelaRtc_Destroy(h);
  // These functions return nothing, so getting past them is the whole check.
  VelaRtc_SetEventHandler(h, nullptr);
  VelaRtm_SetListener(h, nullptr);
  VelaRtc_SetVideoEncoderConfiguration(h, {});
  VelaRtc_SetScreenShareEncoderConfiguration(h, {});
}

// Without the factory (removed for the case, as a program that links the
// engine's modules has one).
TEST(CApiNullHandleTest, CreateWithoutAnEngineGivesNull) {
  // The setter hands back the factory it replaces. The check below is non-fatal, so the restoring
  // call is reached even if the check fails and later tests keep their factory.
  const EngineCoreFactory installed = SetEngineCoreFactory(nullptr);
  EXPECT_EQ(VelaRtc_Create("{}"), nullptr);
  SetEngineCoreFactory(installed);
}

// When creation is refused the caller gets null, not a handle that only
// fails later.
TEST(CApiCreateTest, RefusedCreationGivesNull) {
  ScopedMockEngineFactory factory;
  // The handles are kept so that they stay alive while more are made; the limit being tested is on
  // engines that exist at the same time.
  std::vector<VelaRtcHandle*> handles;
  while (VelaRtcHandle* handle = VelaRtc_Create(nullptr)) handles.push_back(handle);
  // The loop ends at the first null: with 11 handles alive, the twelfth call is the one refused.
  EXPECT_EQ(handles.size(), 11u);
  // The refusal repeats as long as nothing is destroyed; a failed attempt does not free or use up
  // a place.
  EXPECT_EQ(VelaRtc_Create(nullptr), nullptr);
  for (VelaRtcHandle* handle : handles) VelaRtc_Destroy(handle);
  // Destroying the handles gives their places back, so creation works again.
  VelaRtcHandle* again = VelaRtc_Create(nullptr);
  EXPECT_NE(again, nullptr);
  VelaRtc_Destroy(again);
}

TEST(CApiCreateTest, AThrowingEngineFactoryGivesNull) {
  // The factory throws inside VelaRtc_Create. The exception has to be stopped there and turned
  // into null, since a C caller has no means to catch it.
  EngineCoreFactory previous =
      SetEngineCoreFactory([](const char*) -> std::shared_ptr<EngineCore> { throw std::runtime_error("no"); });
  EXPECT_EQ(VelaRtc_Create(nullptr), nullptr);
  // Puts the earlier factory back so that the throwing one does not leak into other tests.
  SetEngineCoreFactory(previous);
}

// ---------------------------------------------------------------------------
// Argument checks and conversions.

TEST_F(CApiTest, ArgumentsCheckedFirstGiveMinusOneWithoutReachingTheEngine) {
  // Exactly three calls may arrive, one for each of the positions 1, 2 and 4 in the loop below. If
  // a refused call came through, it would get 0 instead of -1 and also push the count past three.
  EXPECT_CALL(*engine_, EnableVideoFrameObserver(_, _)).Times(3).WillRepeatedly(Return(0));
  // 3 is 1 and 2 together; the function takes a single position, so both a combination and 0 are
  // refused.
  EXPECT_EQ(VelaRtc_EnableVideoFrameObserver(handle_, true, 3), -1);  // a combination
  EXPECT_EQ(VelaRtc_EnableVideoFrameObserver(handle_, true, 0), -1);
  EXPECT_EQ(VelaRtc_EnableVideoFrameObserver(nullptr, true, 3), -1);
  for (int position : {1, 2, 4}) EXPECT_EQ(VelaRtc_EnableVideoFrameObserver(handle_, true, position), 0);
  // The expectation is set before the calls it watches, so a call that slips through fails the
  // test even if the result happens to be -1.
  EXPECT_CALL(*engine_, SnapshotVideo(_, _, _)).Times(0);
  EXPECT_EQ(VelaRtc_SnapshotVideo(handle_, "u", 1, nullptr), -1);
  // Both texts are required: a null user id is refused just like a null path.
  EXPECT_EQ(VelaRtc_SnapshotVideo(handle_, nullptr, 1, "/tmp/s"), -1);
  EXPECT_CALL(*engine_, SetLocalViewConfig(_, _)).Times(0);
  EXPECT_CALL(*engine_, PushExternalAudioFrame(_)).Times(0);
  EXPECT_CALL(*engine_, PushExternalVideoFrame(_, _)).Times(0);
  // The view and frame functions take their record by pointer, and a null record is refused before
  // any conversion could read it.
  EXPECT_EQ(VelaRtc_SetLocalViewConfig(handle_, nullptr, 1), -1);
  EXPECT_EQ(VelaRtc_SetRemoteViewConfig(handle_, nullptr, "u", 1), -1);
  EXPECT_EQ(VelaRtc_UpdateViewConfig(handle_, nullptr, "u", 1), -1);
  EXPECT_EQ(VelaRtc_PushExternalAudioFrame(handle_, nullptr), -1);
  EXPECT_EQ(VelaRtc_PushExternalVideoFrame(handle_, nullptr, 1), -1);
}

TEST_F(CApiTest, RecordsAreConvertedAndCompleted) {
  // The null userId in the record has to arrive as an empty String, while the other four texts
  // arrive unchanged.
  EXPECT_CALL(*engine_, JoinChannel(AllOf(Field(&RtcEngineAuthInfo::channelId, String("room")),
                                          Field(&RtcEngineAuthInfo::userId, String("")),
                                          Field(&RtcEngineAuthInfo::appId, String("app")),
                                          Field(&RtcEngineAuthInfo::token, String("tok")),
                                          Field(&RtcEngineAuthInfo::gslbServer, String("gs"))),
                                    StrEq("Ann")))
      .WillOnce(Return(0x1030201));
  // The engine's code comes back as it is, bit for bit; the API does not reduce it to 0 or -1.
  EXPECT_EQ(VelaRtc_JoinChannel(handle_, VelaRtcAuthInfo{"room", nullptr, "app", "tok", "gs"}, "Ann"), 0x1030201);

  // The C record carries four values; the engine's has more. The rest must be filled with fixed
  // values: rotation, mirror mode and bitrate with 0, and degradation with -1, so zeroing the
  // whole engine record would not do.
  EXPECT_CALL(*engine_, SetVideoEncoderConfiguration(Truly([](const RtcEngineVideoEncoderConfiguration& c) {
                return c.dimensions.width == 640 && c.dimensions.height == 360 && c.frameRate == 15 &&
                       c.orientationMode == RtcEngineVideoEncoderOrientationModeFixedPortrait && c.rotation == 0 &&
                       c.mirrorMode == 0 && c.bitrate == 0 && c.degradation == -1;
              })));
  // The last value, 2, is the orientation and arrives as the fixed portrait mode.
  VelaRtc_SetVideoEncoderConfiguration(handle_, {640, 360, 15, 2});
  EXPECT_CALL(*engine_, SetScreenShareEncoderConfiguration(Truly([](const RtcEngineScreenShareEncoderConfiguration& c) {
                return c.dimensions.width == 1920 && c.dimensions.height == 1080 && c.frameRate == 5 && c.bitrate == 0;
              })));
  // Three values are given here; the bitrate the engine sees is filled in as 0.
  VelaRtc_SetScreenShareEncoderConfiguration(handle_, {1920, 1080, 5});

  int view = 0;
  // Most numbers differ from their neighbours, so a mix-up of two fields would show. The
  // initializer says nothing about visible or zOrder, yet the engine must see true and 0: a canvas
  // from C is visible without asking for it.
  VelaRtcVideoCanvas canvas = {&view, 0x112233, 2, 1, 2, 90, 77, 320, 240, true, true};
  EXPECT_CALL(*engine_, SetRemoteViewConfig(Truly([&](const RtcEngineVideoCanvas& c) {
                                              // The view pointer is compared by address; it is
                                              // handed on and not followed, so a plain int can
                                              // stand in for a window.
                                              return c.displayView == &view && c.backgroundColor == 0x112233 &&
                                                     c.renderMode == 2 && c.mirrorMode == 1 && c.scaleMode == 2 &&
                                                     c.rotation == 90 && c.renderId == 77 && c.width == 320 &&
                                                     c.height == 240 && c.enableGL && c.toBeRemoved && c.visible &&
                                                     c.zOrder == 0;
                                            }),
                                            StrEq("u-2"), RtcEngineVideoTrackScreen))
      .WillOnce(Return(0));
  // Track number 2 becomes the screen track; 1 is the camera track, as used for the video frame
  // further down.
  EXPECT_EQ(VelaRtc_SetRemoteViewConfig(handle_, &canvas, "u-2", 2), 0);

  EXPECT_CALL(*engine_, StartScreenShareByWindowId(StrEq("w-9"), Truly([](const RtcEngineScreenShareConfig& c) {
                                                     return c.isShareByRegion && c.shareRegion.x == 1 &&
                                                            c.shareRegion.y == 2 && c.shareRegion.width == 3 &&
                                                            c.shareRegion.height == 4;
                                                   })))
      .WillOnce(Return(5));
  // The flat record {true, 1, 2, 3, 4} is turned into a flag and a nested region: x 1, y 2, width
  // 3, height 4. The 5 returned by the engine comes back unchanged.
  EXPECT_EQ(VelaRtc_StartScreenShareByWindowId(handle_, "w-9", {true, 1, 2, 3, 4}), 5);

  EXPECT_CALL(*engine_, EnableAudioFrameObserver(true, 2u, Truly([](const RtcEngineAudioFrameObserverConfig& c) {
                                                   return c.sampleRate == 4 && c.channels == 2 && c.mode == 0;
                                                 })))
      .WillOnce(Return(0));
  // In {4, 2, true} the first two values pass straight through as sample rate and channels, while
  // true becomes mode 0. The flag is translated, not copied: a plain bool-to-int conversion would
  // give 1.
  EXPECT_EQ(VelaRtc_EnableAudioFrameObserverWithConfig(handle_, true, 2, {4, 2, true}), 0);

  // 480 samples for each of 2 channels make the 960 values of the buffer.
  int16_t samples[960] = {};
  VelaRtcAudioFrame audio = {0, 2, 48000, 2, 480, samples, 123456};
  EXPECT_CALL(*engine_, PushExternalAudioFrame(Truly([&](RtcEngineAudioFrame* f) {
                // The same buffer address must reach the engine, so the audio is not copied on the
                // way; the caller's memory has to stay valid at least during the call.
                return f->bytesPerSample == 2 && f->samplesPerSec == 48000 && f->channels == 2 &&
                       f->samples == 480 && f->buffer == samples && f->timestamp == 123456;
              })))
      .WillOnce(Return(0));
  EXPECT_EQ(VelaRtc_PushExternalAudioFrame(handle_, &audio), 0);

  // A 4x2 NV12 picture has 4 * 2 = 8 bytes of brightness, so the colour plane starts at offset 8
  // and takes another 4 bytes; 12 bytes in all fit in the 16.
  uint8_t pixels[16] = {};
  // Starts zeroed, so the first plane's offset is 0 and the entries for planes beyond the count of
  // 2 hold no stray values.
  VelaRtcVideoFrame video = {};
  video.pixelFormat = 1;
  video.timestamp = 99;
  video.width = 4;
  video.height = 2;
  video.rotation = 270;
  video.mirror = true;
  video.count = 2;
  video.offset[1] = 8;
  video.stride[0] = 4;
  video.stride[1] = 4;
  video.data = pixels;
  video.textureId = 3;
  // As with audio, the pixels arrive by address. The per-plane offsets and strides are arrays, so
  // the second element is checked to show that more than the first was carried over.
  EXPECT_CALL(*engine_, PushExternalVideoFrame(Truly([&](RtcEngineVideoFrame* f) {
                                                 return f->pixelFormat == RtcEngineVideoPixelFormatNV12 &&
                                                        f->timestamp == 99 && f->width == 4 && f->height == 2 &&
                                                        f->rotation == 270 && f->mirror && f->count == 2 &&
                                                        f->offset[1] == 8 && f->stride[1] == 4 &&
                                                        f->data == pixels && f->textureId == 3;
                                               }),
                                               RtcEngineVideoTrackCamera))
      .WillOnce(Return(0));
  EXPECT_EQ(VelaRtc_PushExternalVideoFrame(handle_, &video, 1), 0);

  EXPECT_CALL(*engine_, SnapshotVideo(StrEq("u"), RtcEngineVideoTrackScreen, StrEq("/tmp/s.png"))).WillOnce(Return(0));
  EXPECT_EQ(VelaRtc_SnapshotVideo(handle_, "u", 2, "/tmp/s.png"), 0);
}

TEST_F(CApiTest, DeviceCameraAndScreenListsBecomeCArrays) {
  // One counter serves all the lists in this test, so the expected value grows by one with every
  // list handed out: 1, 2, then 3.
  int releases = 0;
  // Created with new because the list deletes itself when released.
  EXPECT_CALL(adm_, GetRecordingDeviceList())
      .WillOnce(Return(new FakeList({{"Mic A", "hw:0"}, {"Mic B", "hw:1"}}, &releases)));
  VelaRtcDeviceInfo* devices = nullptr;
  int count = -1;
  VelaRtc_GetRecordingDeviceList(handle_, &devices, &count);
  ASSERT_EQ(count, 2);
  ASSERT_NE(devices, nullptr);
  EXPECT_STREQ(devices[0].deviceName, "Mic A");
  EXPECT_STREQ(devices[1].deviceId, "hw:1");
  // The list has been released, and with it deleted, by the time the call returns. The texts read
  // above must therefore be copies that belong to the C array.
  EXPECT_EQ(releases, 1);
  // The count must be the one returned with the array, since it says how many records have texts
  // to free.
  VelaRtc_DeviceInfo_Free(&devices, count);
  EXPECT_EQ(devices, nullptr);

  // An empty list: a null array and a count of 0.
  EXPECT_CALL(adm_, GetPlayoutDeviceList()).WillOnce(Return(new FakeList({}, &releases)));
  // A stale non-null value shows that null is really written for an empty list; if the pointer
  // were left alone, a caller would later free a bad address.
  devices = reinterpret_cast<VelaRtcDeviceInfo*>(0x10);
  VelaRtc_GetPlayoutDeviceList(handle_, &devices, &count);
  EXPECT_EQ(devices, nullptr);
  EXPECT_EQ(count, 0);
  // An empty list is still a list and has to be released like a full one.
  EXPECT_EQ(releases, 2);

  // No list at all: nothing written.
  EXPECT_CALL(vdm_, GetCameraList()).WillOnce(Return(nullptr));
  // The manager gives no list at all, which is different from an empty one: the count keeps its 55
  // instead of becoming 0.
  count = 55;
  VelaRtc_GetCameraList(handle_, &devices, &count);
  EXPECT_EQ(count, 55);

  // Screen and window sources arrive in the same record type as devices, with the source's title
  // as the name, and are freed by the same function.
  EXPECT_CALL(*engine_, GetScreenShareSourceInfo(1)).WillOnce(Return(new FakeList({{"Editor", "0x3a00007"}}, &releases)));
  VelaRtc_GetScreenShareSourceInfo(handle_, 1, &devices, &count);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(devices[0].deviceName, "Editor");
  EXPECT_STREQ(devices[0].deviceId, "0x3a00007");
  EXPECT_EQ(releases, 3);
  VelaRtc_DeviceInfo_Free(&devices, count);

  // A missing output: the screen query is not made at all.
  EXPECT_CALL(*engine_, GetScreenShareSourceInfo(_)).Times(0);
  VelaRtc_GetScreenShareSourceInfo(handle_, 0, &devices, nullptr);
  VelaRtc_GetScreenShareSourceInfo(handle_, 0, nullptr, &count);

  // Free edge cases.
  VelaRtc_DeviceInfo_Free(nullptr, 3);
  devices = nullptr;
  // The count says 3 but there is no array, so the null check has to come before any record is
  // looked at.
  VelaRtc_DeviceInfo_Free(&devices, 3);
  EXPECT_EQ(devices, nullptr);
  devices = static_cast<VelaRtcDeviceInfo*>(calloc(1, sizeof(VelaRtcDeviceInfo)));
  // The count of 0 means that no record is visited, yet the one-record array is freed and the
  // pointer cleared.
  VelaRtc_DeviceInfo_Free(&devices, 0);  // frees the array only
  EXPECT_EQ(devices, nullptr);
}

TEST_F(CApiTest, CurrentTextsStayValidAfterTheCallAndBelongToTheHandle) {
  // The managers return String objects by value, which are gone once the C function ends. A
  // pointer into them would dangle, so the handle has to hold the text for the caller.
  EXPECT_CALL(adm_, GetCurrentRecordingDeviceId()).WillOnce(Return(String("hw:2")));
  EXPECT_CALL(vdm_, GetCurrentCameraName()).WillOnce(Return(String("USB Camera")));
  EXPECT_CALL(vdm_, GetCurrentCameraID()).WillOnce(Return(String("/dev/video2")));
  EXPECT_CALL(adm_, GetCurrentPlayoutDeviceId()).WillOnce(Return(String("")));
  // The three pointers are fetched first and compared afterwards. This fails if the getters share
  // one buffer, as the last call would then overwrite the earlier texts.
  const char* recording = VelaRtc_GetCurrentRecordingDeviceId(handle_);
  const char* name = VelaRtc_GetCurrentCameraName(handle_);
  const char* id = VelaRtc_GetCurrentCameraID(handle_);
  EXPECT_STREQ(recording, "hw:2");
  EXPECT_STREQ(name, "USB Camera");
  EXPECT_STREQ(id, "/dev/video2");
  // An empty id from the device manager comes out as empty text, not as null.
  EXPECT_STREQ(VelaRtc_GetCurrentPlayoutDeviceId(handle_), "");
}

TEST_F(CApiTest, UserRecordsComeFromTheUserDictionary) {
  // Stands in for the engine's user lookup: "gone" fails without writing, and any other id gets
  // the same record. The values are texts, so the flags have to be parsed on the way to the C
  // record.
  auto fill = [](const char* uid, Dictionary& d) {
    if (strcmp(uid, "gone") == 0) return -1;
    d.setStringValue("displayName", "Ann");
    d.setStringValue("isOnline", "true");
    d.setStringValue("hasAudio", "TRUE");  // not exactly "true"
    // Only the exact text "true" counts as set, so "1" reads as false, just like "TRUE" above.
    d.setStringValue("hasCamera", "1");
    d.setStringValue("requestCamera", "true");
    d.setStringValue("preferCameraType", "HD");
    d.setStringValue("subScribedCameraType", "NONE");
    return 0;
  };
  // A default action, because the lookup runs several times: once for each listed user and again
  // for the direct queries below.
  ON_CALL(*engine_, GetUserInfo(_, _)).WillByDefault(Invoke(fill));
  EXPECT_CALL(*engine_, GetOnlineRemoteUsers(_)).WillOnce(Invoke([](StringArray& uids) {
    uids.addString("u-1");
    uids.addString("gone");  // left before its record was filled
  }));
  VelaRtcUserInfo* users = nullptr;
  int count = 0;
  VelaRtc_GetOnlineRemoteUsers(handle_, &users, &count);
  // A user whose lookup fails still keeps its place, so the count equals the number of ids the
  // engine listed, here 2.
  ASSERT_EQ(count, 2);
  // The id comes from the list and not from the dictionary, in which no such key was set.
  EXPECT_STREQ(users[0].userId, "u-1");
  EXPECT_STREQ(users[0].displayName, "Ann");
  EXPECT_TRUE(users[0].isOnline);
  EXPECT_FALSE(users[0].hasAudio);
  EXPECT_FALSE(users[0].hasCamera);
  EXPECT_TRUE(users[0].requestCamera);
  EXPECT_FALSE(users[0].subScribedAudio);  // missing key
  EXPECT_STREQ(users[0].preferCameraType, "HD");
  EXPECT_STREQ(users[0].subScribedCameraType, "NONE");
  // A caller looping over the array must be ready for null texts in such a record; they are not
  // empty strings.
  EXPECT_EQ(users[1].userId, nullptr);  // zero-filled
  EXPECT_FALSE(users[1].isOnline);
  // Freeing has to cope with the null texts of the second record as well as the filled first one.
  VelaRtc_UserInfo_Free(&users, count);
  EXPECT_EQ(users, nullptr);

  VelaRtcUserInfo* one = nullptr;
  ASSERT_EQ(VelaRtc_GetUserInfo(handle_, "u-1", &one), 0);
  EXPECT_STREQ(one->userId, "u-1");
  EXPECT_STREQ(one->displayName, "Ann");
  // A single record is an array of length 1 and is freed by the same function with a count of 1.
  VelaRtc_UserInfo_Free(&one, 1);
  auto* marker = reinterpret_cast<VelaRtcUserInfo*>(0x30);
  one = marker;
  // On failure the output pointer is not touched, so the caller must go by the result and not by
  // whether the pointer is null.
  EXPECT_EQ(VelaRtc_GetUserInfo(handle_, "gone", &one), -1);
  EXPECT_EQ(one, marker);

  // No users: a null array and 0.
  EXPECT_CALL(*engine_, GetOnlineRemoteUsers(_));
  users = reinterpret_cast<VelaRtcUserInfo*>(0x40);
  VelaRtc_GetOnlineRemoteUsers(handle_, &users, &count);
  EXPECT_EQ(users, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(CApiTest, MissingDictionaryTextsAreEmptyNotNull) {
  // The lookup succeeds with an empty dictionary. This differs from the failed lookup in the test
  // above, which leaves a zero-filled record with null texts.
  ON_CALL(*engine_, GetUserInfo(_, _)).WillByDefault(Return(0));  // fills nothing
  VelaRtcUserInfo* one = nullptr;
  ASSERT_EQ(VelaRtc_GetUserInfo(handle_, "u-3", &one), 0);
  // A fatal check, because comparing texts makes no sense once the pointer is null.
  ASSERT_NE(one->displayName, nullptr);
  EXPECT_STREQ(one->displayName, "");
  EXPECT_STREQ(one->preferCameraType, "");
  VelaRtc_UserInfo_Free(&one, 1);
}

// ---------------------------------------------------------------------------
// Messaging.

TEST_F(CApiTest, MessagingWorksOnlyAfterTheClientIsFetched) {
  // The engine already offers a client, yet the call fails: the handle uses it only after the
  // program has asked for it.
  EXPECT_EQ(VelaRtm_JoinSession(handle_, "s-1"), VelaRtmResultFailed);
  // The client is represented by the handle itself, so there is no second object for the caller to
  // destroy.
  EXPECT_EQ(VelaRtc_GetRtmClient(handle_), handle_);
  EXPECT_CALL(rtm_, JoinSession(String("s-1"))).WillOnce(Return(RtmResultOk));
  EXPECT_EQ(VelaRtm_JoinSession(handle_, "s-1"), VelaRtmResultOk);

  // The zero in the middle shows that the payload is binary: its length is the given 3, whereas
  // treating it as text would stop after 1 byte.
  const uint8_t bytes[] = {1, 0, 2};
  VelaRtmData data = {bytes, 3};
  // Comparing the data field with the array compares addresses, so the payload reaches the client
  // without being copied first.
  EXPECT_CALL(rtm_, SendData(String("s-1"), String("u-2"),
                             AllOf(Field(&RtmData::data, bytes), Field(&RtmData::size, 3u))))
      .WillOnce(Return(RtmResultUserNotFound));
  EXPECT_EQ(VelaRtm_SendData(handle_, "s-1", "u-2", &data), VelaRtmResultUserNotFound);
  EXPECT_CALL(rtm_, BroadcastData(String("s-1"), Field(&RtmData::size, 3u))).WillOnce(Return(RtmResultOk));
  EXPECT_EQ(VelaRtm_BroadcastData(handle_, "s-1", &data), VelaRtmResultOk);
  // The null value has to become an empty String, while the action number 3 passes through.
  VelaRtmSessionPropertyData property = {3, "topic", nullptr};
  EXPECT_CALL(rtm_, SetSessionProperty(String("s-1"), AllOf(Field(&SessionPropertyData::action, 3),
                                                             Field(&SessionPropertyData::key, String("topic")),
                                                             Field(&SessionPropertyData::value, String("")))))
      .WillOnce(Return(RtmResultNoSession));
  EXPECT_EQ(VelaRtm_SetSessionProperty(handle_, "s-1", &property), VelaRtmResultNoSession);
  // Overrides the earlier expectation for SendData. The other two need no such line: their
  // WillOnce is already used up, so another call would fail the test.
  EXPECT_CALL(rtm_, SendData(_, _, _)).Times(0);
  EXPECT_EQ(VelaRtm_SendData(handle_, "s-1", "u-2", nullptr), VelaRtmResultFailed);
  EXPECT_EQ(VelaRtm_BroadcastData(handle_, "s-1", nullptr), VelaRtmResultFailed);
  EXPECT_EQ(VelaRtm_SetSessionProperty(handle_, "s-1", nullptr), VelaRtmResultFailed);
}

// The table has to remain the first member, because the callback turns the table's address back
// into the address of this struct.
struct RtmTable {
  VelaRtmEventHandler table{};
  int joins = 0;
};

TEST_F(CApiTest, MessagingHandlerReplacementAndDestroyUnregister) {
  VelaRtc_GetRtmClient(handle_);
  std::vector<RtmEventListener*> registered;
  // Keeps every registration in order, including null ones, so the test can tell what the client
  // was last given and how often it was told.
  ON_CALL(rtm_, SetListener(_)).WillByDefault(Invoke([&](RtmEventListener* l) { registered.push_back(l); }));
  RtmTable first, second;
  // It captures nothing and so converts to the C function pointer; its counter is found through
  // self.
  auto on_join = [](VelaRtmEventHandler* self, const char*, int) { ++reinterpret_cast<RtmTable*>(self)->joins; };
  first.table.OnJoinSessionResult = on_join;
  second.table.OnJoinSessionResult = on_join;
  VelaRtm_SetListener(handle_, &first.table);
  VelaRtm_SetListener(handle_, &second.table);
  ASSERT_EQ(registered.size(), 2u);
  // The event is sent to the newest adapter only. The first one may already be deleted, so its
  // pointer in the vector must not be used.
  registered.back()->OnJoinSessionResult(String("s"), 0);
  EXPECT_EQ(first.joins, 0);
  EXPECT_EQ(second.joins, 1);
  // Removing the table must reach the client as a null listener; otherwise the client would keep a
  // pointer to an adapter that is no longer wanted.
  VelaRtm_SetListener(handle_, nullptr);
  ASSERT_EQ(registered.size(), 3u);
  EXPECT_EQ(registered.back(), nullptr);
  // Destroyed within the test while the vector is still alive, as the recording action writes to
  // it. The handle unregisters once more, which makes the fourth entry.
  VelaRtc_Destroy(handle_);
  handle_ = nullptr;
  ASSERT_EQ(registered.size(), 4u);
  EXPECT_EQ(registered.back(), nullptr);
}

// ---------------------------------------------------------------------------
// Event handler and observers.

struct EventTable {
  VelaRtcEventHandler table{};
  int joins = 0;
  int ext = 0;
};

// One C table feeds two engine interfaces, the main listener and its extension, so each table that
// is set has to give one registration on both. The vectors record them in order and the newest
// entries are used to send events.
TEST_F(CApiTest, ReplacingTheHandlerTableRegistersNewAdaptersBeforeDroppingTheOld) {
  std::vector<RtcEngineEventListener*> listeners;
  std::vector<RtcEngineEventListenerExt*> extensions;
  ON_CALL(*engine_, SetEngineEventListener(_)).WillByDefault(Invoke([&](RtcEngineEventListener* l) {
    listeners.push_back(l);
    return 0;
  }));
  ON_CALL(*engine_, SetEngineEventListenerExt(_)).WillByDefault(Invoke([&](RtcEngineEventListenerExt* l) {
    extensions.push_back(l);
    return 0;
  }));
  EventTable first, second;
  auto on_join = [](VelaRtcEventHandler* self, int, const char*, const char*, int) {
    ++reinterpret_cast<EventTable*>(self)->joins;
  };
  // This callback sits in the same C table as the join callback, although the engine delivers it
  // through the extension listener.
  auto on_ext = [](VelaRtcEventHandler* self, const char*, int) { ++reinterpret_cast<EventTable*>(self)->ext; };
  first.table.OnJoinChannelResult = on_join;
  second.table.OnJoinChannelResult = on_join;
  second.table.OnRemoteUserAudioSubscribeStateChanged = on_ext;
  VelaRtc_SetEventHandler(handle_, &first.table);
  VelaRtc_SetEventHandler(handle_, &second.table);
  // Two tables give two registrations; a null registration in between would make it three. The
  // engine thus goes straight from the old adapter to the new one, with no gap in which an event
  // could be lost.
  ASSERT_EQ(listeners.size(), 2u);
  ASSERT_EQ(extensions.size(), 2u);
  // Only the newest adapters are called, since the older pointers may refer to deleted objects.
  listeners.back()->OnJoinChannelResult(0, "room", "me", 5);
  extensions.back()->OnRemoteUserAudioSubscribeStateChanged("u", 2);
  EXPECT_EQ(first.joins, 0);
  EXPECT_EQ(second.joins, 1);
  EXPECT_EQ(second.ext, 1);
  // A null table unregisters both (extension first).
  VelaRtc_SetEventHandler(handle_, nullptr);
  // The null has to arrive at both interfaces, or one of them would go on calling into a removed
  // adapter.
  EXPECT_EQ(listeners.back(), nullptr);
  EXPECT_EQ(extensions.back(), nullptr);
  // The recording actions hold references to the two local vectors, so the handle has to go before
  // they do.
  DestroyNow();
}

TEST_F(CApiTest, FrameObserversAreWrappedAndReplaced) {
  std::vector<RtcEngineVideoFrameObserver*> video;
  std::vector<RtcEngineAudioFrameObserver*> audio;
  ON_CALL(*engine_, RegisterVideoFrameObserver(_)).WillByDefault(Invoke([&](RtcEngineVideoFrameObserver* o) {
    video.push_back(o);
    return 0;
  }));
  ON_CALL(*engine_, RegisterAudioFrameObserver(_)).WillByDefault(Invoke([&](RtcEngineAudioFrameObserver* o) {
    audio.push_back(o);
    // A value other than 0 or -1, to see below that the engine's own result is returned by the
    // audio registration.
    return 3;
  }));
  static int captured = 0;
  // The observer callbacks have no self parameter, so the counter is static instead of being
  // reached through the table.
  VelaRtcVideoFrameObserver video_table = {[] { return 5; }, [](VelaRtcVideoFrame*) {
                                             ++captured;
                                             return true;
                                           }};
  EXPECT_EQ(VelaRtc_RegisterVideoFrameObserver(handle_, &video_table), 0);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]->GetVideoFormatPreference(), 5);
  RtcEngineVideoFrame frame;
  // The engine passes its frame by reference and the wrapper hands the callback a C frame by
  // pointer; the callback's true travels back to the engine.
  EXPECT_TRUE(video[0]->OnCaptureVideoFrame(frame));
  EXPECT_EQ(captured, 1);
  // Registering null is a valid request: it reaches the engine as a null observer and returns the
  // engine's result, unlike the null records that are refused with -1.
  EXPECT_EQ(VelaRtc_RegisterVideoFrameObserver(handle_, nullptr), 0);
  EXPECT_EQ(video.back(), nullptr);

  // A table without a single callback is still wrapped and registered; the empty slots matter only
  // when a frame arrives.
  VelaRtcAudioFrameObserver audio_table = {};
  EXPECT_EQ(VelaRtc_RegisterAudioFrameObserver(handle_, &audio_table), 3);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_NE(audio[0], nullptr);
  DestroyNow();
}

// ---------------------------------------------------------------------------
// No exception leaves a C function.

TEST_F(CApiTest, EngineExceptionsBecomeNullResults) {
  ON_CALL(*engine_, LeaveChannel()).WillByDefault(Invoke([]() -> int { throw std::runtime_error("leave"); }));
  ON_CALL(*engine_, IsInCall()).WillByDefault(Invoke([]() -> bool { throw std::bad_alloc(); }));
  // An int is thrown here, which a handler for std::exception would not catch, so the API needs a
  // catch-all.
  ON_CALL(*engine_, GetOnlineRemoteUsers(_)).WillByDefault(Invoke([](StringArray&) { throw 42; }));
  ON_CALL(adm_, GetCurrentRecordingDeviceId()).WillByDefault(Invoke([]() -> String {
    throw std::runtime_error("device");
  }));
  ON_CALL(rtm_, JoinSession(_)).WillByDefault(Invoke([](const String&) -> int { throw std::logic_error("j"); }));
  ON_CALL(*engine_, SetEngineEventListener(_)).WillByDefault(Invoke([](RtcEngineEventListener*) -> int {
    throw std::runtime_error("register");
  }));
  EXPECT_EQ(VelaRtc_LeaveChannel(handle_), -1);
  EXPECT_FALSE(VelaRtc_IsInCall(handle_));
  VelaRtcUserInfo* users = nullptr;
  int count = 9;
  VelaRtc_GetOnlineRemoteUsers(handle_, &users, &count);
  // The exception comes before any output is written, so both keep the values set above, including
  // the count of 9.
  EXPECT_EQ(users, nullptr);
  EXPECT_EQ(count, 9);
  EXPECT_STREQ(VelaRtc_GetCurrentRecordingDeviceId(handle_), "");
  // The client has to be fetched first; otherwise the -1 below would come from the missing client
  // and the throwing mock would never be reached.
  VelaRtc_GetRtmClient(handle_);
  EXPECT_EQ(VelaRtm_JoinSession(handle_, "s"), -1);
  EventTable table;
  VelaRtc_SetEventHandler(handle_, &table.table);  // returns despite the throw
}

}  // namespace
}  // namespace vela::rtc
