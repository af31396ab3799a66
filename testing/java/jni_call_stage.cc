// Natives of com.vela.rtc.test.Stage for the call stage: the scheduling and
// conference fixtures with the loopback media server behind the conference,
// for engines that publish and subscribe audio and video from JVMs of their
// own. Only in the test library, which carries the engine modules itself.
#include <jni.h>

#include <memory>
#include <mutex>
#include <string>

#include "jni/engine_wrapper.h"
#include "jni/jni_runtime.h"
#include "testing/signal_fixture/loopback_services.h"

namespace {

using vela::jni::as_jstring;
using vela::jni::as_std_string;

// The application the scheduling fixture serves.
constexpr char kCallApp[] = "app-test";

std::mutex g_mutex;
std::unique_ptr<zuv::signal::test::LoopbackServices> g_services;

}  // namespace

#define VELA_STAGE_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_vela_rtc_test_Stage_##name

// Starts the stage: "" on success, else why it did not start.
VELA_STAGE_NATIVE(jstring, startCallStage)(JNIEnv* env, jclass) {
  return vela::jni::Guarded<jstring>(nullptr, [&] {
    std::string why;
    if (!zuv::signal::test::LoopbackServices::Available(&why)) {
      return as_jstring(env, why.empty() ? "unavailable" : why.c_str());
    }
    zuv::signal::test::LoopbackServices::Options options;
    options.conference.media_server.binary = VELA_MEDIA_SERVER_BIN;
    // Both engines publish: each sees the room versions of its own
    // publications, or the other's arrive past a gap.
    options.conference.notify_owner = true;
    options.conference.simulcast = true;
    // The conference client signals over socket.io, not the link client.
    // Audio goes by the server's SFU where a channel offers it: the client's
    // half of that mode is send-side bandwidth estimation of its audio.
    options.scheduling.static_config =
        R"({"linkClientConfig":{"enable":false},"audioTransportConfig":{"sendSideBwe":true}})";
    options.scheduling.app_ids = {kCallApp};
    auto services = std::make_unique<zuv::signal::test::LoopbackServices>(options);
    if (!services->ok()) return as_jstring(env, "the scheduling or conference fixture did not start");
    std::lock_guard<std::mutex> lock(g_mutex);
    g_services = std::move(services);
    return as_jstring(env, "");
  });
}

VELA_STAGE_NATIVE(void, stopCallStage)(JNIEnv*, jclass) {
  vela::jni::GuardedVoid([] {
    std::unique_ptr<zuv::signal::test::LoopbackServices> services;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      services = std::move(g_services);
    }
  });
}

VELA_STAGE_NATIVE(jstring, callSchedulingUrl)(JNIEnv* env, jclass) {
  return vela::jni::Guarded<jstring>(nullptr, [&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return as_jstring(env, g_services ? g_services->scheduling_url().c_str() : "");
  });
}

// The CA of both services: the engine's HTTPS trust (preparePeer) and
// SSL_CERT_FILE of a peer JVM.
VELA_STAGE_NATIVE(jstring, callCa)(JNIEnv* env, jclass) {
  return vela::jni::Guarded<jstring>(nullptr, [&] {
    return as_jstring(env, zuv::signal::test::LoopbackServices::ca_file().c_str());
  });
}

VELA_STAGE_NATIVE(jstring, callApp)(JNIEnv* env, jclass) { return as_jstring(env, kCallApp); }

// The join token of `user` in the stage's application.
VELA_STAGE_NATIVE(jstring, callToken)(JNIEnv* env, jclass, jstring user) {
  return vela::jni::Guarded<jstring>(nullptr, [&] {
    return as_jstring(env, vela::testing::SchedulingFixture::AppToken(kCallApp, as_std_string(env, user)).c_str());
  });
}

// Announces the channel's conference mix (owned by the mixer, audio only:
// each engine hears the others' microphones); false when refused.
VELA_STAGE_NATIVE(jboolean, addCallConferenceMix)(JNIEnv* env, jclass, jstring channel) {
  const std::string c = as_std_string(env, channel);
  return vela::jni::Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_services && g_services->conference().AddConferenceMix(c, c + "-common") ? JNI_TRUE : JNI_FALSE;
  });
}

// The channel's later logins hear that the server forwards audio as an SFU
// (each speaker on the ssrc its stream record announces); false when refused.
VELA_STAGE_NATIVE(jboolean, offerCallAudioSfu)(JNIEnv* env, jclass, jstring channel) {
  const std::string c = as_std_string(env, channel);
  return vela::jni::Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_services && g_services->conference().SetRoomFlags(c, R"("audioSelectiveEnableV1":true)") ? JNI_TRUE
                                                                                                       : JNI_FALSE;
  });
}

// The media server's figures of `user`'s one-connection connection of
// `direction` ("in": its uplink, "out": its downlink), with tone readings,
// as the JSON reply line; "" when there is none.
VELA_STAGE_NATIVE(jstring, callConnectionStats)(JNIEnv* env, jclass, jstring user, jstring direction) {
  const std::string u = as_std_string(env, user);
  const std::string d = as_std_string(env, direction);
  return vela::jni::Guarded<jstring>(nullptr, [&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string reply;
    if (g_services) {
      for (const auto& c : g_services->conference().OnePcConnections()) {
        if (c.user == u && c.direction == d) {
          g_services->conference().MediaCall(R"({"op":"stats","connection":")" + c.id + R"(","tone":true})", &reply);
        }
      }
    }
    return as_jstring(env, reply.c_str());
  });
}

// In a peer JVM: the recorded data of the engine behind `handle` muted (its
// device still runs; pushed audio is still mixed in) or not; the engine's
// result, -1 without an engine.
VELA_STAGE_NATIVE(jint, muteRecordedData)(JNIEnv*, jclass, jlong handle, jboolean mute) {
  return vela::jni::Guarded<jint>(-1, [&]() -> jint {
    std::shared_ptr<vela::jni::EngineWrapper> held = vela::jni::EngineWrapper::Find(handle);
    vela::rtc::RtcEngineAudioDeviceManager* devices =
        held && held->engine() ? held->engine()->GetAudioDeviceManager() : nullptr;
    return devices ? devices->SetRecordingDataMute(mute == JNI_TRUE) : -1;
  });
}

#undef VELA_STAGE_NATIVE
