// Test engines for the C99 program: gmock engines with canned answers that
// record what the C API hands them.
#include "src/api/c_api_c99_test_engine.h"

#include <memory>
#include <mutex>
#include <string>

#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper_test_support.h"

namespace {

using ::testing::_;
using ::testing::NiceMock;
using vela::rtc::testing::MockAudioDeviceManager;
using vela::rtc::testing::MockEngineCore;
using vela::rtc::testing::MockRtmClient;

// Builds mock engines with canned answers and lets a C program see what they were given.
// Installing the factory makes later VelaRtc_Create calls run Make, whose actions copy incoming
// arguments into the one Seen record; the VelaTest_ functions read that record back or fire an
// event at the listener stored in it. The record and the two manager mocks are shared by every
// engine made here, so results reflect the latest call on any of them.
class TwoMicrophones : public vela::rtc::RtcEngineDeviceInfoList {
 public:
  int GetCount() override { return 2; }
  vela::rtc::RtcEngineDeviceInfo GetDeviceInfo(int index) override {
    vela::rtc::RtcEngineDeviceInfo info;
    info.deviceName = index == 0 ? "Built-in Mic" : "Headset Mic";
    info.deviceId = index == 0 ? "hw:0,0" : "hw:1,0";
    return info;
  }
  // The list deletes itself, so it has to come from new and must not be touched after this call.
  void Release() override { delete this; }
};

struct Seen {
  std::mutex mutex;
  vela::rtc::RtcEngineEventListener* listener = nullptr;
  std::string join_channel;
  std::string join_user_name;
  int degradation = 0;
};

// The record is never deleted, so it stays usable however late in the process an engine calls its
// actions.
Seen& seen() {
  static Seen* s = new Seen();
  return *s;
}

NiceMock<MockAudioDeviceManager>& Adm() {
  static auto* adm = [] {
    auto* made = new NiceMock<MockAudioDeviceManager>();
    ::testing::Mock::AllowLeak(made);  // lives as long as the process
    return made;
  }();
  return *adm;
}

NiceMock<MockRtmClient>& Rtm() {
  static auto* rtm = [] {
    auto* made = new NiceMock<MockRtmClient>();
    ::testing::Mock::AllowLeak(made);
    return made;
  }();
  return *rtm;
}

// The configuration text is ignored. Each call gives a new engine but sets the defaults of the
// shared Adm and Rtm mocks again.
std::shared_ptr<vela::rtc::EngineCore> Make(const char*) {
  std::shared_ptr<MockEngineCore> engine = vela::rtc::testing::MakeNiceMockEngine();
  ON_CALL(*engine, SetEngineEventListener(_)).WillByDefault([](vela::rtc::RtcEngineEventListener* l) {
    std::lock_guard<std::mutex> lock(seen().mutex);
    seen().listener = l;
    return 0;
  });
  ON_CALL(*engine, JoinChannel(_, _)).WillByDefault([](const vela::rtc::RtcEngineAuthInfo& info, const char* name) {
    std::lock_guard<std::mutex> lock(seen().mutex);
    seen().join_channel = info.channelId.c_str();
    // A null name is stored as visible text, so it can be told from an empty one.
    seen().join_user_name = name ? name : "(null)";
    return 0;
  });
  ON_CALL(*engine, SetVideoEncoderConfiguration(_))
      .WillByDefault([](const vela::rtc::RtcEngineVideoEncoderConfiguration& config) {
        std::lock_guard<std::mutex> lock(seen().mutex);
        seen().degradation = config.degradation;
      });
  ON_CALL(*engine, GetUserInfo(_, _)).WillByDefault([](const char* uid, vela::rtc::Dictionary& info) {
    // Only "u-1" exists; another id, or null, fails with -1 and leaves the dictionary as it was.
    if (uid == nullptr || std::string(uid) != "u-1") return -1;
    info.setStringValue("displayName", "Ann");
    // Flags travel as text in the dictionary; hasAudio is left out and so reads as false on the C
    // side.
    info.setStringValue("isOnline", "true");
    info.setStringValue("preferCameraType", "HD");
    return 0;
  });
  ON_CALL(*engine, GetOnlineRemoteUsers(_)).WillByDefault([](vela::rtc::StringArray& uids) {
    uids.addString("u-1");
  });
  ON_CALL(*engine, GetAudioDeviceManager()).WillByDefault(::testing::Return(&Adm()));
  ON_CALL(Adm(), GetRecordingDeviceList()).WillByDefault([] { return new TwoMicrophones(); });
  ON_CALL(*engine, GetRtmClient()).WillByDefault(::testing::Return(&Rtm()));
  ON_CALL(Rtm(), JoinSession(_)).WillByDefault(::testing::Return(0));
  return engine;
}

}  // namespace

extern "C" {

void VelaTest_InstallEngineCore(void) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  vela::rtc::SetEngineCoreFactory(&Make);
}

void VelaTest_FireJoinResult(int result, const char* channel) {
  std::lock_guard<std::mutex> lock(seen().mutex);
  // The callback runs with the mutex held. It must not set a handler, join or fire again from
  // inside, because std::mutex is not recursive and the thread would block on itself.
  if (seen().listener != nullptr) seen().listener->OnJoinChannelResult(result, channel, "me", 12);
}

// The pointer leads into the shared record, so it is good until the next join replaces the text.
const char* VelaTest_LastJoinChannel(void) { return seen().join_channel.c_str(); }
const char* VelaTest_LastJoinUserName(void) { return seen().join_user_name.c_str(); }
int VelaTest_LastEncoderDegradation(void) { return seen().degradation; }

}  // extern "C"
