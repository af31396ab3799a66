// Natives of com.vela.rtc.test.Stage for the join stage: the HTTPS
// scheduling fixture and the conference signalling fixture of the
// end-to-end tests, started and scripted from Java. Only in the test
// library, which carries the engine modules itself.
#include <jni.h>

#include <memory>
#include <mutex>
#include <string>

#include "jni/jni_runtime.h"
#include "testing/e2e/engine_join_e2e_support.h"

namespace {

using vela::e2e::JoinStage;
using vela::jni::as_jstring;
using vela::jni::as_std_string;

std::mutex g_mutex;
std::unique_ptr<JoinStage> g_stage;

JoinStage* Stage() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_stage.get();
}

}  // namespace

// "" when the stage can run here, else why not (node or the socket.io server missing).
extern "C" JNIEXPORT jstring JNICALL Java_com_vela_rtc_test_Stage_joinStageUnavailable(JNIEnv* env, jclass) {
  std::string why;
  if (JoinStage::Available(&why)) why.clear();
  return as_jstring(env, why.c_str());
}

// Starts the stage; the first start also gives the process's engines a
// temporary log root and keeps their HTTP-DNS client on loopback. The work
// folder, or "" when the stage could not start.
extern "C" JNIEXPORT jstring JNICALL Java_com_vela_rtc_test_Stage_startJoinStage(JNIEnv* env, jclass) {
  return vela::jni::Guarded<jstring>(nullptr, [&] {
    static const std::string work_dir = JoinStage::MakeWorkDir("vela-jni-join");
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stage = std::make_unique<JoinStage>();
    if (!g_stage->ok()) {
      g_stage.reset();
      return as_jstring(env, "");
    }
    return as_jstring(env, work_dir.c_str());
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_vela_rtc_test_Stage_stopJoinStage(JNIEnv*, jclass) {
  std::unique_ptr<JoinStage> stage;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    stage = std::move(g_stage);
  }
}

extern "C" JNIEXPORT jstring JNICALL Java_com_vela_rtc_test_Stage_schedulingUrl(JNIEnv* env, jclass) {
  JoinStage* stage = Stage();
  return as_jstring(env, stage ? stage->scheduling_url().c_str() : "");
}

extern "C" JNIEXPORT jstring JNICALL Java_com_vela_rtc_test_Stage_appToken(JNIEnv* env, jclass) {
  JoinStage* stage = Stage();
  return as_jstring(env, stage ? stage->secrets().app_token.c_str() : "");
}

// The engines' creation extras of the join stage (the multi-connection client).
extern "C" JNIEXPORT jstring JNICALL Java_com_vela_rtc_test_Stage_joinExtras(JNIEnv* env, jclass) {
  return as_jstring(env, vela::e2e::kMultiConnectionExtras);
}

// Join requests of `user` are answered with the join answer of `channel`.
extern "C" JNIEXPORT void JNICALL Java_com_vela_rtc_test_Stage_answerJoins(JNIEnv* env, jclass, jstring channel,
                                                                            jstring user) {
  vela::jni::GuardedVoid([&] {
    if (JoinStage* stage = Stage()) stage->AnswerJoins(as_std_string(env, channel), as_std_string(env, user));
  });
}
