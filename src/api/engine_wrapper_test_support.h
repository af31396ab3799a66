// Test doubles of the engine core: a gmock engine with a self reference, and
// a factory that the tests install in place of the real engine.
#pragma once

#include <gmock/gmock.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "src/api/engine_core_interface.h"

namespace vela::rtc::testing {

class MockEngineCore : public EngineCore {
 public:
  MOCK_METHOD(int, SetEngineEventListener, (RtcEngineEventListener*), (override));
  MOCK_METHOD(RtcEngineAudioMixingManager*, GetAudioMixingManager, (), (override));
  MOCK_METHOD(RtcEngineAudioDeviceManager*, GetAudioDeviceManager, (), (override));
  MOCK_METHOD(RtcEngineVideoDeviceManager*, GetVideoDeviceManager, (), (override));
  MOCK_METHOD(void*, GetReservedManager, (), (override));
  MOCK_METHOD(RtcEngineSubtitleManager*, GetSubtitleManager, (), (override));
  MOCK_METHOD(RtmClient*, GetRtmClient, (), (override));
  MOCK_METHOD(RtcEngineConnectionStatus, GetCurrentConnectionStatus, (), (override));
  MOCK_METHOD(int, JoinChannel, (const RtcEngineAuthInfo&, const char*), (override));
  MOCK_METHOD(int, LeaveChannel, (), (override));
  MOCK_METHOD(void, GetOnlineRemoteUsers, (StringArray&), (override));
  MOCK_METHOD(int, GetUserInfo, (const char*, Dictionary&), (override));
  MOCK_METHOD(bool, IsUserOnline, (const char*), (override));
  MOCK_METHOD(bool, IsInCall, (), (override));
  MOCK_METHOD(int, PublishLocalVideoStream, (bool), (override));
  MOCK_METHOD(int, PublishLocalAudioStream, (bool), (override));
  MOCK_METHOD(bool, IsLocalVideoStreamPublished, (), (override));
  MOCK_METHOD(bool, IsScreenSharePublished, (), (override));
  MOCK_METHOD(bool, IsLocalAudioStreamPublished, (), (override));
  MOCK_METHOD(int, MuteLocalVideo, (bool, RtcEngineVideoTrack), (override));
  MOCK_METHOD(int, MuteLocalAudio, (bool), (override));
  MOCK_METHOD(int, MuteRemoteAudio, (const char*, bool), (override));
  MOCK_METHOD(int, StartScreenShareByDesktopId, (const char*, const RtcEngineScreenShareConfig&), (override));
  MOCK_METHOD(int, StartScreenShareByWindowId, (const char*, const RtcEngineScreenShareConfig&), (override));
  MOCK_METHOD(int, UpdateScreenShareConfig, (const RtcEngineScreenShareConfig&), (override));
  MOCK_METHOD(int, StopScreenShare, (), (override));
  MOCK_METHOD(RtcEngineScreenDeviceInfoList*, GetScreenShareSourceInfo, (int), (override));
  MOCK_METHOD(int, GetCurrentScreenShareSourceId, (), (override));
  MOCK_METHOD(int, GetCurrentScreenShareSourceType, (), (override));
  MOCK_METHOD(int, SubscribeAllRemoteAudioStreams, (bool), (override));
  MOCK_METHOD(int, SubscribeAllRemoteVideoStreams, (bool), (override));
  MOCK_METHOD(int, SubscribeRemoteVideoStream, (const char*, RtcEngineVideoTrack, bool), (override));
  MOCK_METHOD(int, SetRemoteVideoStreamType, (const char*, RtcEngineVideoStreamType), (override));
  MOCK_METHOD(int, SetRemoteDefaultVideoStreamType, (RtcEngineVideoStreamType), (override));
  MOCK_METHOD(int, EnableLocalVideo, (bool), (override));
  MOCK_METHOD(int, EnableBeautyFace, (bool, RtcEngineBeautyFaceOptions), (override));
  MOCK_METHOD(int, EnableVirtualBackground, (bool, RtcEngineVirtualBackgroundOptions), (override));
  MOCK_METHOD(int, SetVideoEnhance, (RtcEngineVideoEnhanceOptions), (override));
  MOCK_METHOD(int, SetVideoDenoise, (RtcEngineVideoDenoiseOptions), (override));
  MOCK_METHOD(int, SetAudioDenoise, (RtcEngineAudioDenoiseOptions), (override));
  MOCK_METHOD(void, SetVideoEncoderConfiguration, (const RtcEngineVideoEncoderConfiguration&), (override));
  MOCK_METHOD(void, SetScreenShareEncoderConfiguration, (const RtcEngineScreenShareEncoderConfiguration&),
              (override));
  MOCK_METHOD(int, SetViewTransform, (const RtcEngineVideoCanvas&, const char*, RtcEngineVideoTrack), (override));
  MOCK_METHOD(int, SetLocalViewConfig, (const RtcEngineVideoCanvas&, RtcEngineVideoTrack), (override));
  MOCK_METHOD(int, SetRemoteViewConfig, (const RtcEngineVideoCanvas&, const char*, RtcEngineVideoTrack),
              (override));
  MOCK_METHOD(int, UpdateViewConfig, (const RtcEngineVideoCanvas&, const char*, RtcEngineVideoTrack), (override));
  MOCK_METHOD(int, AddLocalVideoSink, (RtcEngineVideoStreamSink*, RtcEngineVideoTrack), (override));
  MOCK_METHOD(int, RemoveLocalVideoSink, (RtcEngineVideoStreamSink*, RtcEngineVideoTrack), (override));
  MOCK_METHOD(int, AddRemoteVideoSink, (RtcEngineVideoStreamSink*, const char*, RtcEngineVideoTrack), (override));
  MOCK_METHOD(int, RemoveRemoteVideoSink, (RtcEngineVideoStreamSink*, const char*, RtcEngineVideoTrack),
              (override));
  MOCK_METHOD(int, StartPreview, (), (override));
  MOCK_METHOD(int, StopPreview, (), (override));
  MOCK_METHOD(int, RegisterVideoFrameObserver, (RtcEngineVideoFrameObserver*), (override));
  MOCK_METHOD(int, EnableVideoFrameObserver, (bool, unsigned int), (override));
  MOCK_METHOD(int, SetAudioProfile, (int, int), (override));
  MOCK_METHOD(int, EnableAudioVolumeIndication, (int, int, int), (override));
  MOCK_METHOD(int, RegisterAudioFrameObserver, (RtcEngineAudioFrameObserver*), (override));
  MOCK_METHOD(int, EnableAudioFrameObserver, (bool, unsigned int), (override));
  MOCK_METHOD(int, EnableAudioFrameObserver, (bool, unsigned int, const RtcEngineAudioFrameObserverConfig&),
              (override));
  MOCK_METHOD(int, SetParameters, (const char*), (override));
  MOCK_METHOD(void, EnableDetailedStreamObserver, (bool), (override));
  MOCK_METHOD(int, GetRemoteStreamRendererDetail, (const char*, RtcEngineVideoTrack, RtcEngineRendererDetail&),
              (override));
  MOCK_METHOD(int, GetLocalStreamRendererDetail, (int, RtcEngineRendererDetail&), (override));
  MOCK_METHOD(int, SetExternalAudioSource, (bool, int, int), (override));
  MOCK_METHOD(int, PushExternalAudioFrame, (RtcEngineAudioFrame*), (override));
  MOCK_METHOD(int, SetExternalAudioRender, (bool, int, int), (override));
  MOCK_METHOD(int, PushExternalAudioRenderFrame, (RtcEngineAudioFrame*), (override));
  MOCK_METHOD(int, EnableCustomAudioCapture, (bool), (override));
  MOCK_METHOD(int, PushCustomAudioCaptureFrame, (RtcEngineAudioFrame*), (override));
  MOCK_METHOD(int, EnableCustomAudioRender, (bool), (override));
  MOCK_METHOD(int, PullCustomAudioRenderFrame, (RtcEngineAudioFrame*), (override));
  MOCK_METHOD(int, SetPlayoutSignalVolume, (int), (override));
  MOCK_METHOD(int, GetPlayoutSignalVolume, (), (override));
  MOCK_METHOD(int, SetRecordingSignalVolume, (int), (override));
  MOCK_METHOD(int, GetRecordingSignalVolume, (), (override));
  MOCK_METHOD(int, SetDeviceControlFlag, (bool), (override));
  MOCK_METHOD(int, SetRemoteUserPlayoutSignalVolume, (const char*, int), (override));
  MOCK_METHOD(int, EnableAudioDump, (bool), (override));
  MOCK_METHOD(int, SetExternalVideoSource, (bool, RtcEngineVideoTrack), (override));
  MOCK_METHOD(int, PushExternalVideoFrame, (RtcEngineVideoFrame*, RtcEngineVideoTrack), (override));
  MOCK_METHOD(int, StartRecord, (RtcEngineRecordConfig, const char*, const char*), (override));
  MOCK_METHOD(int, UpdateRecordLayout, (const RtcEngineRecordRegionArray&), (override));
  MOCK_METHOD(int, PauseRecord, (), (override));
  MOCK_METHOD(int, ResumeRecord, (), (override));
  MOCK_METHOD(void, StopRecord, (), (override));
  MOCK_METHOD(int, SnapshotVideo, (const char*, const RtcEngineVideoTrack&, const char*), (override));
  MOCK_METHOD(int, SendMediaExtensionMsg, (unsigned char*, unsigned int, int), (override));
  MOCK_METHOD(int, JoinGroup, (const String&, const String&), (override));
  MOCK_METHOD(int, LeaveGroup, (const String&), (override));
  MOCK_METHOD(int, DismissGroup, (const String&), (override));
  MOCK_METHOD(int, MixAudioToGroup, (bool, const String&), (override));
  MOCK_METHOD(int, SwitchSubscriptionToGroup, (const String&), (override));
  MOCK_METHOD(String, GetCurrentGroupName, (), (override));
  MOCK_METHOD(int, SetGroupName, (const String&, const String&), (override));

  MOCK_METHOD(void, Shutdown, (), (override));
  MOCK_METHOD(void, ResetSelfHandle, (), (override));
  MOCK_METHOD(int, SetEngineEventListenerExt, (RtcEngineEventListenerExt*), (override));
  MOCK_METHOD(void*, GetPrivateInterface, (), (override));

  // The engine's reference to itself, dropped by ResetSelfHandle unless a
  // test overrides that action.
  std::shared_ptr<EngineCore> self;

  // Lifecycle actions on by default: counting shutdowns and dropping `self`.
  void AllowRelease() {
    ON_CALL(*this, Shutdown).WillByDefault([this] { ++shutdowns; });
    ON_CALL(*this, ResetSelfHandle).WillByDefault([this] { self.reset(); });
    EXPECT_CALL(*this, Shutdown).Times(::testing::AtMost(1));
    EXPECT_CALL(*this, ResetSelfHandle).Times(::testing::AtMost(1));
  }

  std::atomic<int> shutdowns{0};
};

class MockAudioDeviceManager : public RtcEngineAudioDeviceManager {
 public:
  MOCK_METHOD(RtcEngineDeviceInfoList*, GetRecordingDeviceList, (), (override));
  MOCK_METHOD(String, GetCurrentRecordingDeviceId, (), (override));
  MOCK_METHOD(int, SetCurrentRecordingDeviceId, (const char*), (override));
  MOCK_METHOD(RtcEngineDeviceInfoList*, GetPlayoutDeviceList, (), (override));
  MOCK_METHOD(String, GetCurrentPlayoutDeviceId, (), (override));
  MOCK_METHOD(int, SetCurrentPlayoutDeviceId, (const char*), (override));
  MOCK_METHOD(int, SetRecordingDeviceVolume, (int), (override));
  MOCK_METHOD(int, GetRecordingDeviceVolume, (), (override));
  MOCK_METHOD(int, SetPlayoutDeviceVolume, (int), (override));
  MOCK_METHOD(int, GetPlayoutDeviceVolume, (), (override));
  MOCK_METHOD(int, SetRecordingDeviceMute, (bool), (override));
  MOCK_METHOD(int, SetRecordingDataMute, (bool), (override));
  MOCK_METHOD(bool, GetRecordingDeviceMute, (), (override));
  MOCK_METHOD(int, SetPlayoutDeviceMute, (bool), (override));
  MOCK_METHOD(bool, GetPlayoutDeviceMute, (), (override));
  MOCK_METHOD(int, StartRecordingDeviceTest, (), (override));
  MOCK_METHOD(int, StopRecordingDeviceTest, (), (override));
  MOCK_METHOD(int, StartPlayoutDeviceTest, (const char*), (override));
  MOCK_METHOD(int, StopPlayoutDeviceTest, (), (override));
  MOCK_METHOD(int, StartAudioCapture, (), (override));
  MOCK_METHOD(int, StopAudioCapture, (), (override));
  MOCK_METHOD(int, StartAudioPlayer, (), (override));
  MOCK_METHOD(int, StopAudioPlayer, (), (override));
  MOCK_METHOD(int, EnableAudioLevelObserver, (int, bool), (override));
  MOCK_METHOD(int, StartCaptureSpeakerOutput, (), (override));
  MOCK_METHOD(int, StopCaptureSpeakerOutput, (), (override));
  MOCK_METHOD(int, EnableSystemAudio, (bool), (override));
  MOCK_METHOD(bool, IsSystemAudioEnabled, (), (override));
};

class MockVideoDeviceManager : public RtcEngineVideoDeviceManager {
 public:
  MOCK_METHOD(RtcEngineDeviceInfoList*, GetCameraList, (), (override));
  MOCK_METHOD(int, GetCameraList, (RtcEngineCameraListCallback), (override));
  MOCK_METHOD(String, GetCurrentCameraName, (), (override));
  MOCK_METHOD(String, GetCurrentCameraID, (), (override));
  MOCK_METHOD(int, SetCurrentCameraName, (const char*), (override));
  MOCK_METHOD(int, SetCurrentCameraID, (const char*), (override));
  MOCK_METHOD(bool, IsCameraOn, (), (override));
};

class MockSubtitleManager : public RtcEngineSubtitleManager {
 public:
  MOCK_METHOD(void, EnumerateSpeakLanguages, (RtcEngineSubtitleLanguageCallback, void*), (override));
  MOCK_METHOD(int, SetCurrentSpeakLanguage, (const char*), (override));
  MOCK_METHOD(void, EnumerateTranslateLanguages, (RtcEngineSubtitleLanguageCallback, void*), (override));
  MOCK_METHOD(int, SetCurrentTranslateLanguages, (const char**, int), (override));
  MOCK_METHOD(int, RegisterSubtitleObserver, (RtcEngineSubtitleObserver*), (override));
  MOCK_METHOD(int, EnableSubtitle, (bool), (override));
};

class MockAudioMixingManager : public RtcEngineAudioMixingManager {
 public:
  MOCK_METHOD(int, CreateAudioMixing, (int, const String&), (override));
  MOCK_METHOD(int, DestroyAudioMixing, (int), (override));
  MOCK_METHOD(int, StartAudioMixing, (int, const RtcEngineAudioMixingConfig&), (override));
  MOCK_METHOD(int, StopAudioMixing, (int), (override));
  MOCK_METHOD(int, PauseAudioMixing, (int), (override));
  MOCK_METHOD(int, ResumeAudioMixing, (int), (override));
  MOCK_METHOD(int64_t, GetAudioMixingDuration, (int), (override));
  MOCK_METHOD(int64_t, GetAudioMixingCurrentPosition, (int), (override));
  MOCK_METHOD(int, SetAudioMixingPosition, (int, int64_t), (override));
  MOCK_METHOD(int, SetAudioMixingVolume, (int, int), (override));
  MOCK_METHOD(int, GetAudioMixingVolume, (int), (override));
  MOCK_METHOD(int, SetAudioMixingPublishVolume, (int, int), (override));
  MOCK_METHOD(int, GetAudioMixingPublishVolume, (int), (override));
  MOCK_METHOD(int, SetAudioMixingPlayoutVolume, (int, int), (override));
  MOCK_METHOD(int, GetAudioMixingPlayoutVolume, (int), (override));
};

class MockRtmAgentClient : public RtmAgentClient {
 public:
  MOCK_METHOD(void, SetListener, (RtmAgentEventListener*), (override));
  MOCK_METHOD(int, SendGreetingReady, (const String&, const String&), (override));
  MOCK_METHOD(int, SendInterrupt, (const String&, const String&), (override));
  MOCK_METHOD(int, SendPushToTalk, (const String&, const String&, RtmAgentPushToTalkAction), (override));
};

class MockRtmClient : public RtmClient {
 public:
  MOCK_METHOD(RtmAgentClient*, GetAgentClient, (), (override));
  MOCK_METHOD(void, SetListener, (RtmEventListener*), (override));
  MOCK_METHOD(int, JoinSession, (const String&), (override));
  MOCK_METHOD(int, LeaveSession, (const String&), (override));
  MOCK_METHOD(int, CloseSession, (const String&), (override));
  MOCK_METHOD(int, SetSessionProperty, (const String&, const SessionPropertyData&), (override));
  MOCK_METHOD(int, SendData, (const String&, const String&, const RtmData&), (override));
  MOCK_METHOD(int, BroadcastData, (const String&, const RtmData&), (override));
};

// The slot of a virtual member function in its class's table of virtual
// functions (Itanium C++ ABI: the member pointer holds 1 + the byte offset).
template <typename M>
int SlotOf(M method) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(M) == sizeof(rep));
  memcpy(&rep, &method, sizeof(rep));
  return (rep.ptr & 1) ? static_cast<int>((rep.ptr - 1) / sizeof(void*)) : -1;
}

// Makes engines for RtcEngine::Create while installed: each a mock (nice or
// strict) with its self reference set. `on_create` may add expectations.
class ScopedMockEngineFactory {
 public:
  enum class Kind { kNice, kStrict };
  explicit ScopedMockEngineFactory(Kind kind = Kind::kNice) {
    std::lock_guard<std::mutex> lock(Mutex());
    Current() = this;
    kind_ = kind;
    previous_ = SetEngineCoreFactory(&Make);
  }
  ~ScopedMockEngineFactory() {
    SetEngineCoreFactory(previous_);
    std::lock_guard<std::mutex> lock(Mutex());
    Current() = nullptr;
  }
  ScopedMockEngineFactory(const ScopedMockEngineFactory&) = delete;
  ScopedMockEngineFactory& operator=(const ScopedMockEngineFactory&) = delete;

  std::function<void(MockEngineCore&)> on_create;
  // Every engine made so far, weakly: a test checks which ones are gone.
  std::vector<std::weak_ptr<MockEngineCore>> made;
  std::shared_ptr<MockEngineCore> last() {
    std::lock_guard<std::mutex> lock(Mutex());
    return made.empty() ? nullptr : made.back().lock();
  }
  size_t made_count() {
    std::lock_guard<std::mutex> lock(Mutex());
    return made.size();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static ScopedMockEngineFactory*& Current() {
    static ScopedMockEngineFactory* current = nullptr;
    return current;
  }
  static std::shared_ptr<EngineCore> Make(const char*) {
    std::function<void(MockEngineCore&)> on_create;
    Kind kind;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      if (Current() == nullptr) return nullptr;
      on_create = Current()->on_create;
      kind = Current()->kind_;
    }
    std::shared_ptr<MockEngineCore> engine;
    if (kind == Kind::kStrict) {
      engine = std::make_shared<::testing::StrictMock<MockEngineCore>>();
    } else {
      engine = std::make_shared<::testing::NiceMock<MockEngineCore>>();
    }
    engine->AllowRelease();
    engine->self = engine;
    if (on_create) on_create(*engine);
    std::lock_guard<std::mutex> lock(Mutex());
    if (Current() != nullptr) Current()->made.push_back(engine);
    return engine;
  }

  Kind kind_ = Kind::kNice;
  EngineCoreFactory previous_ = nullptr;
};

}  // namespace vela::rtc::testing
