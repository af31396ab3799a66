// The one home of the sub-manager mocks' methods, constructors and
// destructors (so of their tables of virtual functions and of gMock's
// machinery for each method), and of NiceMock<...> and StrictMock<...> of
// each.
#include "src/api/engine_wrapper_sub_manager_test_support.h"

namespace testing {
// Each line emits the members of one wrapper class here and answers an extern template line in the
// header. A new mock needs its pair in both places, or tests that use the wrapper may fail to
// link. NiceMock silences calls without an expectation; StrictMock turns them into failures.
template class NiceMock<vela::rtc::testing::MockAudioDeviceManager>;
template class StrictMock<vela::rtc::testing::MockAudioDeviceManager>;
template class NiceMock<vela::rtc::testing::MockVideoDeviceManager>;
template class StrictMock<vela::rtc::testing::MockVideoDeviceManager>;
template class NiceMock<vela::rtc::testing::MockSubtitleManager>;
template class StrictMock<vela::rtc::testing::MockSubtitleManager>;
template class NiceMock<vela::rtc::testing::MockAudioMixingManager>;
template class StrictMock<vela::rtc::testing::MockAudioMixingManager>;
template class NiceMock<vela::rtc::testing::MockRtmAgentClient>;
template class StrictMock<vela::rtc::testing::MockRtmAgentClient>;
template class NiceMock<vela::rtc::testing::MockRtmClient>;
template class StrictMock<vela::rtc::testing::MockRtmClient>;
}  // namespace testing

namespace vela::rtc::testing {

// Defaulted here and not inside the class, where they would be inline and compiled by each user.
// The destructor is the first non-inline virtual function of its mock, which under the Itanium C++
// ABI decides where the virtual table is emitted.
MockAudioDeviceManager::MockAudioDeviceManager() = default;
MockAudioDeviceManager::~MockAudioDeviceManager() = default;
MockVideoDeviceManager::MockVideoDeviceManager() = default;
MockVideoDeviceManager::~MockVideoDeviceManager() = default;
MockSubtitleManager::MockSubtitleManager() = default;
MockSubtitleManager::~MockSubtitleManager() = default;
MockAudioMixingManager::MockAudioMixingManager() = default;
MockAudioMixingManager::~MockAudioMixingManager() = default;
MockRtmAgentClient::MockRtmAgentClient() = default;
MockRtmAgentClient::~MockRtmAgentClient() = default;
MockRtmClient::MockRtmClient() = default;
MockRtmClient::~MockRtmClient() = default;

// The list macros pass no class name, so it is fixed in this helper, which must be undefined and
// defined again for the next mock.
#define DEFINE_METHOD(Ret, Name, Args) VELA_DEFINE_MOCK_METHOD(MockAudioDeviceManager, Ret, Name, Args)
// An entry M(int, SetRecordingDeviceVolume, (int)) becomes
// VELA_DEFINE_MOCK_METHOD(MockAudioDeviceManager, int, SetRecordingDeviceVolume, (int)). The class
// body expands the same list, so declarations and definitions cannot drift apart.
VELA_AUDIO_DEVICE_MANAGER_MOCK_METHODS(DEFINE_METHOD)
#undef DEFINE_METHOD

#define DEFINE_METHOD(Ret, Name, Args) VELA_DEFINE_MOCK_METHOD(MockVideoDeviceManager, Ret, Name, Args)
VELA_VIDEO_DEVICE_MANAGER_MOCK_METHODS(DEFINE_METHOD)
#undef DEFINE_METHOD

#define DEFINE_METHOD(Ret, Name, Args) VELA_DEFINE_MOCK_METHOD(MockSubtitleManager, Ret, Name, Args)
VELA_SUBTITLE_MANAGER_MOCK_METHODS(DEFINE_METHOD)
#undef DEFINE_METHOD

#define DEFINE_METHOD(Ret, Name, Args) VELA_DEFINE_MOCK_METHOD(MockAudioMixingManager, Ret, Name, Args)
VELA_AUDIO_MIXING_MANAGER_MOCK_METHODS(DEFINE_METHOD)
#undef DEFINE_METHOD

#define DEFINE_METHOD(Ret, Name, Args) VELA_DEFINE_MOCK_METHOD(MockRtmAgentClient, Ret, Name, Args)
VELA_RTM_AGENT_CLIENT_MOCK_METHODS(DEFINE_METHOD)
#undef DEFINE_METHOD

#define DEFINE_METHOD(Ret, Name, Args) VELA_DEFINE_MOCK_METHOD(MockRtmClient, Ret, Name, Args)
VELA_RTM_CLIENT_MOCK_METHODS(DEFINE_METHOD)
#undef DEFINE_METHOD

}  // namespace vela::rtc::testing
