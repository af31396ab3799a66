// gMock doubles of the engine's sub-managers and messaging clients, and the
// slot of a virtual function, for the tests of the wrappers.
//
// Built for compile speed (gMock cookbook, "Making the Compilation Faster"):
// each mock's constructor, destructor and mocked methods (declared with
// VELA_DECLARE_MOCK_METHOD, mock_method_test_support.h) are defined once, in
// engine_wrapper_sub_manager_test_support.cc (library vela_api_test_support),
// and so are NiceMock<...> and StrictMock<...> of each (explicit
// instantiations, declared extern below).
#pragma once

#include <gmock/gmock.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "src/api/engine_core_interface.h"
#include "src/api/mock_method_test_support.h"

namespace vela::rtc::testing {

// Each mock's methods, as M(return type, name, (argument types)), in slot
// order.
#define VELA_AUDIO_DEVICE_MANAGER_MOCK_METHODS(M)         \
  M(RtcEngineDeviceInfoList*, GetRecordingDeviceList, ()) \
  M(String, GetCurrentRecordingDeviceId, ())              \
  M(int, SetCurrentRecordingDeviceId, (const char*))      \
  M(RtcEngineDeviceInfoList*, GetPlayoutDeviceList, ())   \
  M(String, GetCurrentPlayoutDeviceId, ())                \
  M(int, SetCurrentPlayoutDeviceId, (const char*))        \
  M(int, SetRecordingDeviceVolume, (int))                 \
  M(int, GetRecordingDeviceVolume, ())                    \
  M(int, SetPlayoutDeviceVolume, (int))                   \
  M(int, GetPlayoutDeviceVolume, ())                      \
  M(int, SetRecordingDeviceMute, (bool))                  \
  M(int, SetRecordingDataMute, (bool))                    \
  M(bool, GetRecordingDeviceMute, ())                     \
  M(int, SetPlayoutDeviceMute, (bool))                    \
  M(bool, GetPlayoutDeviceMute, ())                       \
  M(int, StartRecordingDeviceTest, ())                    \
  M(int, StopRecordingDeviceTest, ())                     \
  M(int, StartPlayoutDeviceTest, (const char*))           \
  M(int, StopPlayoutDeviceTest, ())                       \
  M(int, StartAudioCapture, ())                           \
  M(int, StopAudioCapture, ())                            \
  M(int, StartAudioPlayer, ())                            \
  M(int, StopAudioPlayer, ())                             \
  M(int, EnableAudioLevelObserver, (int, bool))           \
  M(int, StartCaptureSpeakerOutput, ())                   \
  M(int, StopCaptureSpeakerOutput, ())                    \
  M(int, EnableSystemAudio, (bool))                       \
  M(bool, IsSystemAudioEnabled, ())

// Can be passed wherever an RtcEngineAudioDeviceManager pointer or reference is wanted. Without an
// action set by the test, gMock's defaults apply: int methods give 0, bool methods false, and the
// two device lists a null pointer.
class MockAudioDeviceManager : public RtcEngineAudioDeviceManager {
 public:
  // Only declared here; a test that creates the mock has to link the source file that defines it.
  MockAudioDeviceManager();
  ~MockAudioDeviceManager() override;

  // Expands to one declaration per list entry. The parentheses around the argument types keep a
  // pair such as (int, bool) together as a single macro argument.
  VELA_AUDIO_DEVICE_MANAGER_MOCK_METHODS(VELA_DECLARE_MOCK_METHOD)
};

// GetCameraList is listed twice, once without arguments and once with a callback. An expectation
// has to show which one it means through its argument list, and taking the address of the method
// needs a cast.
#define VELA_VIDEO_DEVICE_MANAGER_MOCK_METHODS(M)      \
  M(RtcEngineDeviceInfoList*, GetCameraList, ())       \
  M(int, GetCameraList, (RtcEngineCameraListCallback)) \
  M(String, GetCurrentCameraName, ())                  \
  M(String, GetCurrentCameraID, ())                    \
  M(int, SetCurrentCameraName, (const char*))          \
  M(int, SetCurrentCameraID, (const char*))            \
  M(bool, IsCameraOn, ())

// The camera list without arguments returns a pointer, null by gMock's default, so a test that
// walks the list has to supply one.
class MockVideoDeviceManager : public RtcEngineVideoDeviceManager {
 public:
  MockVideoDeviceManager();
  ~MockVideoDeviceManager() override;

  VELA_VIDEO_DEVICE_MANAGER_MOCK_METHODS(VELA_DECLARE_MOCK_METHOD)
};

// For the const char* and const char** parameters a plain expected value compares addresses. StrEq
// compares the text of a single string, while the array form needs a matcher that reads as many
// entries as the int says.
#define VELA_SUBTITLE_MANAGER_MOCK_METHODS(M)                                      \
  M(void, EnumerateSpeakLanguages, (RtcEngineSubtitleLanguageCallback, void*))     \
  M(int, SetCurrentSpeakLanguage, (const char*))                                   \
  M(void, EnumerateTranslateLanguages, (RtcEngineSubtitleLanguageCallback, void*)) \
  M(int, SetCurrentTranslateLanguages, (const char**, int))                        \
  M(int, RegisterSubtitleObserver, (RtcEngineSubtitleObserver*))                   \
  M(int, EnableSubtitle, (bool))

// The two enumerating methods return void and report through a callback with a void* beside it. By
// default the mock calls nothing back, so a test that expects languages needs an action that
// invokes the callback.
class MockSubtitleManager : public RtcEngineSubtitleManager {
 public:
  MockSubtitleManager();
  ~MockSubtitleManager() override;

  VELA_SUBTITLE_MANAGER_MOCK_METHODS(VELA_DECLARE_MOCK_METHOD)
};

// The three volume setters have the same signature, as do their getters, so the compiler will not
// notice a mix-up between them; only the name in the entry separates them. Duration and position
// are int64_t, unlike the volumes.
#define VELA_AUDIO_MIXING_MANAGER_MOCK_METHODS(M)                    \
  M(int, CreateAudioMixing, (int, const String&))                    \
  M(int, DestroyAudioMixing, (int))                                  \
  M(int, StartAudioMixing, (int, const RtcEngineAudioMixingConfig&)) \
  M(int, StopAudioMixing, (int))                                     \
  M(int, PauseAudioMixing, (int))                                    \
  M(int, ResumeAudioMixing, (int))                                   \
  M(int64_t, GetAudioMixingDuration, (int))                          \
  M(int64_t, GetAudioMixingCurrentPosition, (int))                   \
  M(int, SetAudioMixingPosition, (int, int64_t))                     \
  M(int, SetAudioMixingVolume, (int, int))                           \
  M(int, GetAudioMixingVolume, (int))                                \
  M(int, SetAudioMixingPublishVolume, (int, int))                    \
  M(int, GetAudioMixingPublishVolume, (int))                         \
  M(int, SetAudioMixingPlayoutVolume, (int, int))                    \
  M(int, GetAudioMixingPlayoutVolume, (int))

// By default the int and int64_t results are 0, so a test that must see a value come through
// should return something else.
class MockAudioMixingManager : public RtcEngineAudioMixingManager {
 public:
  MockAudioMixingManager();
  ~MockAudioMixingManager() override;

  VELA_AUDIO_MIXING_MANAGER_MOCK_METHODS(VELA_DECLARE_MOCK_METHOD)
};

#define VELA_RTM_AGENT_CLIENT_MOCK_METHODS(M)                                      \
  M(void, SetListener, (RtmAgentEventListener*))                                   \
  M(int, SendGreetingReady, (const String&, const String&))                        \
  M(int, SendInterrupt, (const String&, const String&))                            \
  M(int, SendPushToTalk, (const String&, const String&, RtmAgentPushToTalkAction))

// Separate from MockRtmClient: a test that needs both creates both and connects them through
// GetAgentClient.
class MockRtmAgentClient : public RtmAgentClient {
 public:
  MockRtmAgentClient();
  ~MockRtmAgentClient() override;

  VELA_RTM_AGENT_CLIENT_MOCK_METHODS(VELA_DECLARE_MOCK_METHOD)
};

// GetAgentClient returns a pointer and gives null by gMock's default, so a test that goes on to
// the agent client must first return a MockRtmAgentClient that outlives its use.
#define VELA_RTM_CLIENT_MOCK_METHODS(M)                                   \
  M(RtmAgentClient*, GetAgentClient, ())                                  \
  M(void, SetListener, (RtmEventListener*))                               \
  M(int, JoinSession, (const String&))                                    \
  M(int, LeaveSession, (const String&))                                   \
  M(int, CloseSession, (const String&))                                   \
  M(int, SetSessionProperty, (const String&, const SessionPropertyData&)) \
  M(int, SendData, (const String&, const String&, const RtmData&))        \
  M(int, BroadcastData, (const String&, const RtmData&))

// Its SetListener takes an RtmEventListener, while the one in MockRtmAgentClient takes an
// RtmAgentEventListener, so the two mocks are not interchangeable.
class MockRtmClient : public RtmClient {
 public:
  MockRtmClient();
  ~MockRtmClient() override;

  VELA_RTM_CLIENT_MOCK_METHODS(VELA_DECLARE_MOCK_METHOD)
};

// The slot of a virtual member function in its class's table of virtual
// functions (Itanium C++ ABI: the member pointer holds 1 + the byte offset).
template <typename M>
int SlotOf(M method) {
  // Mirrors the two words of a member function pointer in that ABI; only ptr is used below.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // Stops the build where member function pointers have another size, since the copy below would
  // then read the wrong bytes.
  static_assert(sizeof(M) == sizeof(rep));
  // A member function pointer cannot be cast to an integer, so its bytes are copied out.
  memcpy(&rep, &method, sizeof(rep));
  // With 8-byte pointers, slot 52 lies at byte offset 416 and is stored as 417: the low bit is
  // set, and (417 - 1) / 8 gives 52. An even value is taken as the plain address of a non-virtual
  // function and gives -1.
  return (rep.ptr & 1) ? static_cast<int>((rep.ptr - 1) / sizeof(void*)) : -1;
}

}  // namespace vela::rtc::testing

// Instantiated once, in engine_wrapper_test_support.cc.
namespace testing {
// Keeps files that include this header from instantiating the wrappers themselves. The lines must
// follow the mock classes and stand in the global testing namespace, which is a different one from
// vela::rtc::testing. Code inside vela::rtc therefore writes ::testing for gMock's names.
extern template class NiceMock<vela::rtc::testing::MockAudioDeviceManager>;
extern template class StrictMock<vela::rtc::testing::MockAudioDeviceManager>;
extern template class NiceMock<vela::rtc::testing::MockVideoDeviceManager>;
extern template class StrictMock<vela::rtc::testing::MockVideoDeviceManager>;
extern template class NiceMock<vela::rtc::testing::MockSubtitleManager>;
extern template class StrictMock<vela::rtc::testing::MockSubtitleManager>;
extern template class NiceMock<vela::rtc::testing::MockAudioMixingManager>;
extern template class StrictMock<vela::rtc::testing::MockAudioMixingManager>;
extern template class NiceMock<vela::rtc::testing::MockRtmAgentClient>;
extern template class StrictMock<vela::rtc::testing::MockRtmAgentClient>;
extern template class NiceMock<vela::rtc::testing::MockRtmClient>;
extern template class StrictMock<vela::rtc::testing::MockRtmClient>;
}  // namespace testing
