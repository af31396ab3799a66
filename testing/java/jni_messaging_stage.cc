// Natives of com.vela.rtc.test.Stage for the messaging stage: the scheduling
// and conference fixtures with a conference-over-link server (the bridge to
// the conference fixture and the data-sync service) on loopback, started and
// scripted from the test's JVM; and the set-up of a peer JVM whose engine
// joins that stage. Only in the test library, which carries the engine
// modules itself.
#include <jni.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "jni/jni_runtime.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "testing/e2e/engine_join_e2e_support.h"
#include "testing/e2e/engine_link_stage.h"

namespace {

using vela::jni::as_jstring;
using vela::jni::as_std_string;

struct MessagingServers {
  std::unique_ptr<vela::e2e::JoinStage> stage;
  std::unique_ptr<vela::e2e::ConferenceLinkServer> link;
};

std::mutex g_mutex;
std::unique_ptr<MessagingServers> g_servers;

// Runs `body` with the running stage under the lock; `none` without one.
template <typename R, typename F>
R WithServers(R none, F&& body) {
  return vela::jni::Guarded<R>(none, [&]() -> R {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_servers) return none;
    return body(*g_servers);
  });
}

}  // namespace

#define VELA_STAGE_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_vela_rtc_test_Stage_##name

// Starts the stage: "" on success, else why it did not start.
VELA_STAGE_NATIVE(jstring, startMessagingStage)(JNIEnv* env, jclass) {
  return vela::jni::Guarded<jstring>(nullptr, [&] {
    std::string why;
    if (!vela::e2e::JoinStage::Available(&why)) return as_jstring(env, why.empty() ? "unavailable" : why.c_str());
    auto servers = std::make_unique<MessagingServers>();
    servers->stage = std::make_unique<vela::e2e::JoinStage>();
    if (!servers->stage->ok()) return as_jstring(env, "the scheduling or conference fixture did not start");
    servers->link = std::make_unique<vela::e2e::ConferenceLinkServer>(*servers->stage,
                                                                       vela::e2e::ConferenceLinkServer::Options{});
    if (!servers->link->ok()) return as_jstring(env, "the link server did not start");
    std::lock_guard<std::mutex> lock(g_mutex);
    g_servers = std::move(servers);
    return as_jstring(env, "");
  });
}

VELA_STAGE_NATIVE(void, stopMessagingStage)(JNIEnv*, jclass) {
  vela::jni::GuardedVoid([] {
    std::unique_ptr<MessagingServers> servers;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      servers = std::move(g_servers);
    }
    if (servers) servers->link.reset();
  });
}

VELA_STAGE_NATIVE(jstring, messagingSchedulingUrl)(JNIEnv* env, jclass) {
  return WithServers<jstring>(nullptr, [&](MessagingServers& s) {
    return as_jstring(env, s.stage->scheduling_url().c_str());
  });
}

VELA_STAGE_NATIVE(jstring, messagingAppToken)(JNIEnv* env, jclass) {
  return WithServers<jstring>(nullptr, [&](MessagingServers& s) {
    return as_jstring(env, s.stage->secrets().app_token.c_str());
  });
}

// The CA of the scheduling fixture (the engine's HTTPS trust).
VELA_STAGE_NATIVE(jstring, messagingSchedulingCa)(JNIEnv* env, jclass) {
  return WithServers<jstring>(nullptr, [&](MessagingServers& s) { return as_jstring(env, s.stage->ca_file().c_str()); });
}

// The CA of the conference and link servers, which the socket.io and link
// clients trust through SSL_CERT_FILE.
VELA_STAGE_NATIVE(jstring, messagingSignalCa)(JNIEnv* env, jclass) {
  return vela::jni::Guarded<jstring>(nullptr, [&] {
    return as_jstring(env, zuv::signal::test::ConferenceFixture::ca_file().c_str());
  });
}

VELA_STAGE_NATIVE(jstring, messagingExtras)(JNIEnv* env, jclass) {
  return as_jstring(env, vela::e2e::kDefaultPathExtras);
}

// The next joins of `user` are answered over the link, in `channel`.
VELA_STAGE_NATIVE(jboolean, answerJoinsOverLink)(JNIEnv* env, jclass, jstring channel, jstring user) {
  const std::string c = as_std_string(env, channel);
  const std::string u = as_std_string(env, user);
  return WithServers<jboolean>(JNI_FALSE, [&](MessagingServers& s) -> jboolean {
    s.stage->AnswerJoinsOverLink(c, u, {s.link->host()}, 8);
    return JNI_TRUE;
  });
}

// In a peer JVM, before its first engine: log and cache folders under
// `workDir` named after `user`, the HTTP-DNS client kept on loopback, the
// hardware-free audio device, and the scheduling fixture's CA trusted.
VELA_STAGE_NATIVE(void, preparePeer)(JNIEnv* env, jclass, jstring workDir, jstring user, jstring schedulingCa) {
  vela::jni::GuardedVoid([&] {
    const std::string dir = as_std_string(env, workDir);
    const std::string name = as_std_string(env, user);
    std::filesystem::create_directories(dir + "/" + name + "-logs");
    std::filesystem::create_directories(dir + "/" + name + "-state");
    vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
    vela::rtc::RtcEngine::SetLogDirPath((dir + "/" + name + "-logs").c_str());
    vela::e2e::JoinStage::KeepHttpDnsOnLoopback(dir + "/" + name + "-state");
    vela::e2e::JoinStage::TrustTestCa(as_std_string(env, schedulingCa));
  });
}

#undef VELA_STAGE_NATIVE
