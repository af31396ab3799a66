#include "jni/messaging.h"

#include <limits>

#include "jni/engine_wrapper.h"
#include "jni/jni_runtime.h"
// The natives as javac declares them from the Java class.
#include "com_vela_rtc_VelaRtmClientImpl.h"

namespace vela::jni {

int64_t MessageBytes(const vela::rtc::RtmData& data) {
  if (data.size > static_cast<uint64_t>(std::numeric_limits<jint>::max())) return -1;
  if (data.size > 0 && data.data == nullptr) return -1;
  return static_cast<int64_t>(data.size);
}

const ObserverMethod RtmCallback::kMethods[kMethodCount] = {
    {"onRtmServerStateChanged", "(II)V"},
    {"onJoinSessionResult", "(Ljava/lang/String;I)V"},
    {"onLeaveSessionResult", "(Ljava/lang/String;I)V"},
    {"onCloseSessionResult", "(Ljava/lang/String;I)V"},
    {"onRemovedFromSession", "(Ljava/lang/String;I)V"},
    {"onSessionCreate", "(Ljava/lang/String;)V"},
    {"onSessionClose", "(Ljava/lang/String;)V"},
    {"onSessionRemoteUserJoin", "(Ljava/lang/String;Ljava/lang/String;)V"},
    {"onSessionRemoteUserLeave", "(Ljava/lang/String;Ljava/lang/String;)V"},
    {"onMessage", "(Ljava/lang/String;Ljava/lang/String;Z[B)V"},
};

std::shared_ptr<RtmCallback> RtmCallback::Create(JNIEnv* env, jobject listener) {
  if (env == nullptr || listener == nullptr) return nullptr;
  std::shared_ptr<RtmCallback> callback(new RtmCallback());
  if (!LookUpMethods(env, listener, kMethods, kMethodCount, &callback->listener_, callback->methods_,
                     "RtmCallback")) {
    return nullptr;
  }
  return callback;
}

RtmCallback::~RtmCallback() { DropGlobalRef(listener_); }

template <typename F>
void RtmCallback::Deliver(Method m, F&& body) {
  GuardedVoid([&] {
    if (methods_[m] == nullptr || listener_ == nullptr) return;
    std::shared_ptr<RtmCallback> self = weak_from_this().lock();
    JniThreadHandle env;
    if (!env) return;
    LocalFrame locals(env, 6);
    if (!locals.ok()) return;
    body(static_cast<JNIEnv*>(env), methods_[m]);
    ClearPendingException(env, kMethods[m].name);
  });
}

void RtmCallback::SessionResult(Method m, const vela::rtc::String& sessionId, int value) {
  Deliver(m, [&](JNIEnv* env, jmethodID method) {
    jstring sid = as_jstring(env, sessionId.c_str());
    if (sid == nullptr) return;
    env->CallVoidMethod(listener_, method, sid, static_cast<jint>(value));
  });
}

void RtmCallback::SessionUser(Method m, const vela::rtc::String& sessionId, const vela::rtc::String* uid) {
  Deliver(m, [&](JNIEnv* env, jmethodID method) {
    jstring sid = as_jstring(env, sessionId.c_str());
    if (sid == nullptr) return;
    if (uid == nullptr) {
      env->CallVoidMethod(listener_, method, sid);
      return;
    }
    jstring juid = as_jstring(env, uid->c_str());
    if (juid == nullptr) return;
    env->CallVoidMethod(listener_, method, sid, juid);
  });
}

void RtmCallback::OnRtmServerStateChanged(vela::rtc::RtmServerState state, int reason) {
  Deliver(kOnRtmServerStateChanged, [&](JNIEnv* env, jmethodID method) {
    env->CallVoidMethod(listener_, method, static_cast<jint>(state), static_cast<jint>(reason));
  });
}
void RtmCallback::OnJoinSessionResult(const vela::rtc::String& sessionId, int result) {
  SessionResult(kOnJoinSessionResult, sessionId, result);
}
void RtmCallback::OnLeaveSessionResult(const vela::rtc::String& sessionId, int result) {
  SessionResult(kOnLeaveSessionResult, sessionId, result);
}
void RtmCallback::OnCloseSessionResult(const vela::rtc::String& sessionId, int result) {
  SessionResult(kOnCloseSessionResult, sessionId, result);
}
void RtmCallback::OnRemovedFromSession(const vela::rtc::String& sessionId, int reason) {
  SessionResult(kOnRemovedFromSession, sessionId, reason);
}
void RtmCallback::OnSessionCreate(const vela::rtc::String& sessionId) {
  SessionUser(kOnSessionCreate, sessionId, nullptr);
}
void RtmCallback::OnSessionClose(const vela::rtc::String& sessionId) { SessionUser(kOnSessionClose, sessionId, nullptr); }
void RtmCallback::OnSessionRemoteUserJoin(const vela::rtc::String& sessionId, const vela::rtc::String& uid) {
  SessionUser(kOnSessionRemoteUserJoin, sessionId, &uid);
}
void RtmCallback::OnSessionRemoteUserLeave(const vela::rtc::String& sessionId, const vela::rtc::String& uid) {
  SessionUser(kOnSessionRemoteUserLeave, sessionId, &uid);
}

void RtmCallback::OnMessage(const vela::rtc::String& sessionId, const vela::rtc::String& uid, bool broadcast,
                            const vela::rtc::RtmData& message) {
  const int64_t size = MessageBytes(message);
  if (size < 0) {
    LOGDD("[JNI]-onMessage skipped, size", static_cast<unsigned long long>(message.size));
    return;
  }
  Deliver(kOnMessage, [&](JNIEnv* env, jmethodID method) {
    jstring sid = as_jstring(env, sessionId.c_str());
    jstring juid = sid ? as_jstring(env, uid.c_str()) : nullptr;
    if (juid == nullptr) return;
    jbyteArray bytes = CopyToJava(env, message.data, size, kMethods[kOnMessage].name);
    if (bytes == nullptr) return;
    env->CallVoidMethod(listener_, method, sid, juid, broadcast ? JNI_TRUE : JNI_FALSE, bytes);
  });
}

}  // namespace vela::jni

// ---------------------------------------------------------------------------
// Natives of com.vela.rtc.VelaRtmClientImpl. The debug line comes first;
// then the handle's wrapper is held for the whole call and its engine's
// messaging client gets the texts as engine strings living for the call.

namespace {

using vela::jni::as_std_string;
using vela::jni::EngineWrapper;
using vela::jni::Guarded;
using vela::jni::LOGDD;

vela::rtc::RtmClient* ClientOf(const std::shared_ptr<EngineWrapper>& wrapper) {
  if (wrapper == nullptr || wrapper->engine() == nullptr) return nullptr;
  return wrapper->engine()->GetRtmClient();
}

// A session operation: the client's result, -1 without handle, engine or
// client.
template <typename F>
jint SessionCall(JNIEnv* env, jlong handle, jstring sessionId, const char* line, F&& call) {
  return Guarded(jint{-1}, [&]() -> jint {
    const std::string sid = as_std_string(env, sessionId);
    LOGDD(line, sid);
    std::shared_ptr<EngineWrapper> wrapper = EngineWrapper::Find(handle);
    vela::rtc::RtmClient* client = ClientOf(wrapper);
    if (client == nullptr) return -1;
    return call(*client, vela::rtc::String(sid.c_str()));
  });
}

// Lends a Java array's bytes to `send` as message data for the one call,
// released without copy-back; -1 when the VM gives no bytes.
template <typename F>
jint WithData(JNIEnv* env, jbyteArray data, F&& send) {
  const vela::jni::LentBytes bytes(env, data);
  if (bytes.data() == nullptr) return -1;
  vela::rtc::RtmData message;
  message.data = reinterpret_cast<const uint8_t*>(bytes.data());
  message.size = static_cast<uint64_t>(bytes.length());
  return send(message);
}

}  // namespace

#define VELA_RTM_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_vela_rtc_VelaRtmClientImpl_##name

VELA_RTM_NATIVE(void, nativeSetListener)(JNIEnv* env, jclass, jlong handle, jobject listener) {
  vela::jni::GuardedVoid([&] {
    LOGDD("[JNI]-nativeSetListener :", listener);
    std::shared_ptr<EngineWrapper> wrapper = EngineWrapper::Find(handle);
    if (wrapper == nullptr) return;
    // Without a client nothing is stored, and a previous adapter goes.
    std::shared_ptr<vela::jni::RtmCallback> next;
    if (ClientOf(wrapper) != nullptr) next = vela::jni::RtmCallback::Create(env, listener);
    wrapper->ReplaceRtmListener(std::move(next));
  });
}

VELA_RTM_NATIVE(jint, nativeJoinSession)(JNIEnv* env, jclass, jlong handle, jstring sessionId) {
  return SessionCall(env, handle, sessionId, "[JNI]-nativeJoinSession :",
                     [](vela::rtc::RtmClient& client, const vela::rtc::String& sid) { return client.JoinSession(sid); });
}

VELA_RTM_NATIVE(jint, nativeLeaveSession)(JNIEnv* env, jclass, jlong handle, jstring sessionId) {
  return SessionCall(env, handle, sessionId, "[JNI]-nativeLeaveSession :", [](vela::rtc::RtmClient& client,
                                                                              const vela::rtc::String& sid) {
    return client.LeaveSession(sid);
  });
}

VELA_RTM_NATIVE(jint, nativeCloseSession)(JNIEnv* env, jclass, jlong handle, jstring sessionId) {
  return SessionCall(env, handle, sessionId, "[JNI]-nativeCloseSession :", [](vela::rtc::RtmClient& client,
                                                                              const vela::rtc::String& sid) {
    return client.CloseSession(sid);
  });
}

VELA_RTM_NATIVE(jint, nativeSendData)(JNIEnv* env, jclass, jlong handle, jstring sessionId, jstring userId,
                                      jbyteArray data) {
  return Guarded(jint{-1}, [&]() -> jint {
    const std::string sid = as_std_string(env, sessionId);
    const std::string uid = as_std_string(env, userId);
    LOGDD("[JNI]-nativeSendData :", sid, uid);
    std::shared_ptr<EngineWrapper> wrapper = EngineWrapper::Find(handle);
    vela::rtc::RtmClient* client = ClientOf(wrapper);
    if (client == nullptr || data == nullptr) return -1;
    const vela::rtc::String session(sid.c_str());
    const vela::rtc::String user(uid.c_str());
    return WithData(env, data,
                    [&](const vela::rtc::RtmData& message) { return client->SendData(session, user, message); });
  });
}

VELA_RTM_NATIVE(jint, nativeBroadcastData)(JNIEnv* env, jclass, jlong handle, jstring sessionId, jbyteArray data) {
  return Guarded(jint{-1}, [&]() -> jint {
    const std::string sid = as_std_string(env, sessionId);
    LOGDD("[JNI]-nativeBroadcastData :", sid);
    std::shared_ptr<EngineWrapper> wrapper = EngineWrapper::Find(handle);
    vela::rtc::RtmClient* client = ClientOf(wrapper);
    if (client == nullptr || data == nullptr) return -1;
    const vela::rtc::String session(sid.c_str());
    return WithData(env, data, [&](const vela::rtc::RtmData& message) { return client->BroadcastData(session, message); });
  });
}

#undef VELA_RTM_NATIVE
