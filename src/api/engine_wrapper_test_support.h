// Test doubles of the engine core: a gmock engine with a self reference, and
// a factory that the tests install in place of the real engine; with the
// doubles of the sub-managers (engine_wrapper_sub_manager_test_support.h).
//
// Built for compile speed (gMock cookbook, "Making the Compilation Faster"):
// the engine mock's ~100 mocked methods are declared here
// (VELA_DECLARE_MOCK_METHOD, mock_method_test_support.h) and defined once, in
// engine_wrapper_test_support.cc (library vela_api_test_support), with its
// constructor and destructor, so its table of virtual functions, and gMock's
// machinery for its methods, are compiled there only; so are
// NiceMock<MockEngineCore> and StrictMock<MockEngineCore> (explicit
// instantiations, declared extern below) and the factory. A test that sets
// expectations instantiates the machinery of those methods only. A test gets
// its engine from MakeNiceMockEngine or MakeStrictMockEngine.
#pragma once

#include <gmock/gmock.h>

#include <stddef.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "src/api/engine_core_interface.h"
#include "src/api/engine_wrapper_sub_manager_test_support.h"
#include "src/api/mock_method_test_support.h"

namespace vela::rtc::testing {

// The engine mock's methods, as M(return type, name, (argument types)): the
// slots of RtcEngine in order, then EngineCore's own.
#define VELA_ENGINE_CORE_MOCK_METHODS(M)                                                              \
  M(int, SetEngineEventListener, (RtcEngineEventListener*))                                           \
  M(RtcEngineAudioMixingManager*, GetAudioMixingManager, ())                                          \
  M(RtcEngineAudioDeviceManager*, GetAudioDeviceManager, ())                                          \
  M(RtcEngineVideoDeviceManager*, GetVideoDeviceManager, ())                                          \
  M(void*, GetReservedManager, ())                                                                    \
  M(RtcEngineSubtitleManager*, GetSubtitleManager, ())                                                \
  M(RtmClient*, GetRtmClient, ())                                                                     \
  M(RtcEngineConnectionStatus, GetCurrentConnectionStatus, ())                                        \
  M(int, JoinChannel, (const RtcEngineAuthInfo&, const char*))                                        \
  M(int, LeaveChannel, ())                                                                            \
  M(void, GetOnlineRemoteUsers, (StringArray&))                                                       \
  M(int, GetUserInfo, (const char*, Dictionary&))                                                     \
  M(bool, IsUserOnline, (const char*))                                                                \
  M(bool, IsInCall, ())                                                                               \
  M(int, PublishLocalVideoStream, (bool))                                                             \
  M(int, PublishLocalAudioStream, (bool))                                                             \
  M(bool, IsLocalVideoStreamPublished, ())                                                            \
  M(bool, IsScreenSharePublished, ())                                                                 \
  M(bool, IsLocalAudioStreamPublished, ())                                                            \
  M(int, MuteLocalVideo, (bool, RtcEngineVideoTrack))                                                 \
  M(int, MuteLocalAudio, (bool))                                                                      \
  M(int, MuteRemoteAudio, (const char*, bool))                                                        \
  M(int, StartScreenShareByDesktopId, (const char*, const RtcEngineScreenShareConfig&))               \
  M(int, StartScreenShareByWindowId, (const char*, const RtcEngineScreenShareConfig&))                \
  M(int, UpdateScreenShareConfig, (const RtcEngineScreenShareConfig&))                                \
  M(int, StopScreenShare, ())                                                                         \
  M(RtcEngineScreenDeviceInfoList*, GetScreenShareSourceInfo, (int))                                  \
  M(int, GetCurrentScreenShareSourceId, ())                                                           \
  M(int, GetCurrentScreenShareSourceType, ())                                                         \
  M(int, SubscribeAllRemoteAudioStreams, (bool))                                                      \
  M(int, SubscribeAllRemoteVideoStreams, (bool))                                                      \
  M(int, SubscribeRemoteVideoStream, (const char*, RtcEngineVideoTrack, bool))                        \
  M(int, SetRemoteVideoStreamType, (const char*, RtcEngineVideoStreamType))                           \
  M(int, SetRemoteDefaultVideoStreamType, (RtcEngineVideoStreamType))                                 \
  M(int, EnableLocalVideo, (bool))                                                                    \
  M(int, EnableBeautyFace, (bool, RtcEngineBeautyFaceOptions))                                        \
  M(int, EnableVirtualBackground, (bool, RtcEngineVirtualBackgroundOptions))                          \
  M(int, SetVideoEnhance, (RtcEngineVideoEnhanceOptions))                                             \
  M(int, SetVideoDenoise, (RtcEngineVideoDenoiseOptions))                                             \
  M(int, SetAudioDenoise, (RtcEngineAudioDenoiseOptions))                                             \
  M(void, SetVideoEncoderConfiguration, (const RtcEngineVideoEncoderConfiguration&))                  \
  M(void, SetScreenShareEncoderConfiguration, (const RtcEngineScreenShareEncoderConfiguration&))      \
  M(int, SetViewTransform, (const RtcEngineVideoCanvas&, const char*, RtcEngineVideoTrack))           \
  M(int, SetLocalViewConfig, (const RtcEngineVideoCanvas&, RtcEngineVideoTrack))                      \
  M(int, SetRemoteViewConfig, (const RtcEngineVideoCanvas&, const char*, RtcEngineVideoTrack))        \
  M(int, UpdateViewConfig, (const RtcEngineVideoCanvas&, const char*, RtcEngineVideoTrack))           \
  M(int, AddLocalVideoSink, (RtcEngineVideoStreamSink*, RtcEngineVideoTrack))                         \
  M(int, RemoveLocalVideoSink, (RtcEngineVideoStreamSink*, RtcEngineVideoTrack))                      \
  M(int, AddRemoteVideoSink, (RtcEngineVideoStreamSink*, const char*, RtcEngineVideoTrack))           \
  M(int, RemoveRemoteVideoSink, (RtcEngineVideoStreamSink*, const char*, RtcEngineVideoTrack))        \
  M(int, StartPreview, ())                                                                            \
  M(int, StopPreview, ())                                                                             \
  M(int, RegisterVideoFrameObserver, (RtcEngineVideoFrameObserver*))                                  \
  M(int, EnableVideoFrameObserver, (bool, unsigned int))                                              \
  M(int, SetAudioProfile, (int, int))                                                                 \
  M(int, EnableAudioVolumeIndication, (int, int, int))                                                \
  M(int, RegisterAudioFrameObserver, (RtcEngineAudioFrameObserver*))                                  \
  M(int, EnableAudioFrameObserver, (bool, unsigned int))                                              \
  M(int, EnableAudioFrameObserver, (bool, unsigned int, const RtcEngineAudioFrameObserverConfig&))    \
  M(int, SetParameters, (const char*))                                                                \
  M(void, EnableDetailedStreamObserver, (bool))                                                       \
  M(int, GetRemoteStreamRendererDetail, (const char*, RtcEngineVideoTrack, RtcEngineRendererDetail&)) \
  M(int, GetLocalStreamRendererDetail, (int, RtcEngineRendererDetail&))                               \
  M(int, SetExternalAudioSource, (bool, int, int))                                                    \
  M(int, PushExternalAudioFrame, (RtcEngineAudioFrame*))                                              \
  M(int, SetExternalAudioRender, (bool, int, int))                                                    \
  M(int, PushExternalAudioRenderFrame, (RtcEngineAudioFrame*))                                        \
  M(int, EnableCustomAudioCapture, (bool))                                                            \
  M(int, PushCustomAudioCaptureFrame, (RtcEngineAudioFrame*))                                         \
  M(int, EnableCustomAudioRender, (bool))                                                             \
  M(int, PullCustomAudioRenderFrame, (RtcEngineAudioFrame*))                                          \
  M(int, SetPlayoutSignalVolume, (int))                                                               \
  M(int, GetPlayoutSignalVolume, ())                                                                  \
  M(int, SetRecordingSignalVolume, (int))                                                             \
  M(int, GetRecordingSignalVolume, ())                                                                \
  M(int, SetDeviceControlFlag, (bool))                                                                \
  M(int, SetRemoteUserPlayoutSignalVolume, (const char*, int))                                        \
  M(int, EnableAudioDump, (bool))                                                                     \
  M(int, SetExternalVideoSource, (bool, RtcEngineVideoTrack))                                         \
  M(int, PushExternalVideoFrame, (RtcEngineVideoFrame*, RtcEngineVideoTrack))                         \
  M(int, StartRecord, (RtcEngineRecordConfig, const char*, const char*))                              \
  M(int, UpdateRecordLayout, (const RtcEngineRecordRegionArray&))                                     \
  M(int, PauseRecord, ())                                                                             \
  M(int, ResumeRecord, ())                                                                            \
  M(void, StopRecord, ())                                                                             \
  M(int, SnapshotVideo, (const char*, const RtcEngineVideoTrack&, const char*))                       \
  M(int, SendMediaExtensionMsg, (unsigned char*, unsigned int, int))                                  \
  M(int, JoinGroup, (const String&, const String&))                                                   \
  M(int, LeaveGroup, (const String&))                                                                 \
  M(int, DismissGroup, (const String&))                                                               \
  M(int, MixAudioToGroup, (bool, const String&))                                                      \
  M(int, SwitchSubscriptionToGroup, (const String&))                                                  \
  M(String, GetCurrentGroupName, ())                                                                  \
  M(int, SetGroupName, (const String&, const String&))                                                \
  M(void, Shutdown, ())                                                                               \
  M(void, ResetSelfHandle, ())                                                                        \
  M(int, SetEngineEventListenerExt, (RtcEngineEventListenerExt*))                                     \
  M(void*, GetPrivateInterface, ())

// Stands in for the whole engine. The method list above is expanded twice, here for the
// declarations and in the source file for the definitions, so a new pure virtual method of
// EngineCore needs one new row and no other edit to the mock. The engine owns itself through
// `self`, which means that dropping outside references is not enough to delete it: ResetSelfHandle
// has to run as well.
class MockEngineCore : public EngineCore {
 public:
  // Leaves `self` empty and the release actions off; the Make functions below add both. A strict
  // mock constructed directly would report Shutdown as an unexpected call, unless the test calls
  // AllowRelease or sets its own expectation.
  MockEngineCore();
  // gMock checks outstanding expectations when a mock is destroyed. An engine that is never
  // released keeps itself alive through `self`, so this destructor does not run and an unmet
  // expectation could go unnoticed unless the test verifies it explicitly.
  ~MockEngineCore() override;

  // Argument types are wrapped in parentheses in the list so that a row such as (bool, unsigned
  // int) counts as one macro argument. EnableAudioFrameObserver has two rows because it is
  // overloaded; an expectation on it must spell out its arguments, since the short form without an
  // argument list would be ambiguous.
  VELA_ENGINE_CORE_MOCK_METHODS(VELA_DECLARE_MOCK_METHOD)

  // The engine's reference to itself, dropped by ResetSelfHandle unless a
  // test overrides that action.
  std::shared_ptr<EngineCore> self;

  // Lifecycle actions on by default: counting shutdowns and dropping `self`.
  void AllowRelease();

  // Raised by the default action that AllowRelease installs, so it stays 0 if a test gives
  // Shutdown an action of its own. Destroying a wrapper once takes it from 0 to 1, and destroying
  // it again must leave it at 1. Atomic, because the release may run on a different thread from
  // the one reading the count.
  std::atomic<int> shutdowns{0};
};

// An engine mock with its lifecycle actions on (AllowRelease) and its self
// reference set: uninteresting calls allowed, or failing the test.
std::shared_ptr<MockEngineCore> MakeNiceMockEngine();
// On return two references exist, the returned pointer and `self`, so letting go of the pointer
// alone leaves the engine alive with one. Shutdown and ResetSelfHandle are permitted at most once
// each, and other calls need an expectation. VerifyAndClearExpectations removes that permission
// too, so call AllowRelease again after it if the engine is still to be released.
std::shared_ptr<MockEngineCore> MakeStrictMockEngine();

// Makes engines for RtcEngine::Create while installed: each a mock (nice or
// strict) made as by MakeNiceMockEngine or MakeStrictMockEngine. `on_create`
// may add expectations.
class ScopedMockEngineFactory {
 public:
  // Selects how calls without an expectation are treated, and nothing else: both kinds are built
  // by the same helper, with the same release actions and self reference.
  enum class Kind { kNice, kStrict };
  // Takes effect at once: it registers this object as the current factory and remembers the one it
  // replaces. `on_create` can still be assigned afterwards, because it is read each time an engine
  // is made. A test therefore declares the factory, sets the callback, and then creates engines.
  explicit ScopedMockEngineFactory(Kind kind = Kind::kNice);
  // Puts the previous factory back first and then clears the current one. A Make call that is
  // already running finds no current factory and either returns null or skips recording its
  // engine. Engines made earlier may outlive this object, since `made` holds no ownership.
  ~ScopedMockEngineFactory();
  // Make finds the factory through its stored address, so a copy would never be the one used. Its
  // destructor would nevertheless restore the previous factory and clear the current one while the
  // original was still meant to be installed.
  ScopedMockEngineFactory(const ScopedMockEngineFactory&) = delete;
  ScopedMockEngineFactory& operator=(const ScopedMockEngineFactory&) = delete;

  // Runs once per engine, after the release actions and the self reference are set and before the
  // engine is handed to its creator, so expectations added here are in place for its first call.
  // It runs without the factory's mutex and may use last() and made_count(), but the new engine is
  // not recorded yet: during the first creation, made_count() is still 0. Assign it before engines
  // are created, because the assignment itself takes no lock. If left empty, it is skipped.
  std::function<void(MockEngineCore&)> on_create;
  // Every engine made so far, weakly: a test checks which ones are gone.
  std::vector<std::weak_ptr<MockEngineCore>> made;
  // Looks at the newest entry alone. If engines A and B were made and B has been destroyed, the
  // result is null, not A. The returned pointer owns the engine while it is held, so a test that
  // checks for deletion has to drop it first.
  std::shared_ptr<MockEngineCore> last();
  // Counts engines made, not engines alive: after three creations and two deletions it returns 3,
  // because expired entries stay in `made`. It takes the mutex, which reading `made` directly does
  // not, so it is the one to use while another thread may be creating engines.
  size_t made_count();

 private:
  // Static, because it is installed by its plain address and has no object to run on; it looks up
  // the current factory under the mutex instead. The config string is ignored. Without a current
  // factory it returns null, so creation fails in that case.
  static std::shared_ptr<EngineCore> Make(const char* config);

  // Written by the constructor and read by Make, both under the mutex. Nothing changes it
  // afterwards, so one factory makes engines of a single kind.
  Kind kind_ = Kind::kNice;
  // Holds what SetEngineCoreFactory returned on installation and is passed back to it by the
  // destructor, so the state from before the test is restored.
  EngineCoreFactory previous_ = nullptr;
};

}  // namespace vela::rtc::testing

// Instantiated once, in engine_wrapper_test_support.cc.
namespace testing {
// Tells each file including this header not to instantiate the class itself but to link to the one
// copy. The matching definition must therefore be linked in, or the test fails with undefined
// symbols. It stands after MockEngineCore because NiceMock derives from it and needs the complete
// class.
extern template class NiceMock<vela::rtc::testing::MockEngineCore>;
// The strict variant needs its own line, as each instantiation is separate. Another wrapper, such
// as NaggyMock, would be instantiated afresh in each file that used it unless it got the same pair
// of lines.
extern template class StrictMock<vela::rtc::testing::MockEngineCore>;
}  // namespace testing

