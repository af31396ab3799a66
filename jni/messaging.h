// Messaging events to a Java listener: ten events of the engine's messaging
// listener become calls of the listener's methods on the engine's callback
// thread. Shared-owned like the frame adapters, so a callback that replaces
// its own listener finishes on a live object.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>

#include "include/vela/rtc_engine.h"
#include "jni/raw_frames.h"

namespace vela::jni {

// Bytes of a message that go to Java; -1 (the message is skipped) above
// INT32_MAX or without data for a non-zero size.
int64_t MessageBytes(const vela::rtc::RtmData& data);

class RtmCallback : public vela::rtc::RtmEventListener, public std::enable_shared_from_this<RtmCallback> {
 public:
  enum Method {
    kOnRtmServerStateChanged,
    kOnJoinSessionResult,
    kOnLeaveSessionResult,
    kOnCloseSessionResult,
    kOnRemovedFromSession,
    kOnSessionCreate,
    kOnSessionClose,
    kOnSessionRemoteUserJoin,
    kOnSessionRemoteUserLeave,
    kOnMessage,
    kMethodCount
  };
  static const ObserverMethod kMethods[kMethodCount];

  // Null for a null listener or when no global reference can be made. A
  // method the listener lacks (or has with another signature) is skipped.
  static std::shared_ptr<RtmCallback> Create(JNIEnv* env, jobject listener);
  ~RtmCallback() override;
  RtmCallback(const RtmCallback&) = delete;
  RtmCallback& operator=(const RtmCallback&) = delete;

  bool has_method(Method m) const { return methods_[m] != nullptr; }

  void OnRtmServerStateChanged(vela::rtc::RtmServerState state, int reason) override;
  void OnJoinSessionResult(const vela::rtc::String& sessionId, int result) override;
  void OnLeaveSessionResult(const vela::rtc::String& sessionId, int result) override;
  void OnCloseSessionResult(const vela::rtc::String& sessionId, int result) override;
  void OnRemovedFromSession(const vela::rtc::String& sessionId, int reason) override;
  void OnSessionCreate(const vela::rtc::String& sessionId) override;
  void OnSessionClose(const vela::rtc::String& sessionId) override;
  void OnSessionRemoteUserJoin(const vela::rtc::String& sessionId, const vela::rtc::String& uid) override;
  void OnSessionRemoteUserLeave(const vela::rtc::String& sessionId, const vela::rtc::String& uid) override;
  void OnMessage(const vela::rtc::String& sessionId, const vela::rtc::String& uid, bool broadcast,
                 const vela::rtc::RtmData& message) override;

 private:
  RtmCallback() = default;
  // Runs one event: holds this adapter, gives `body` an environment inside
  // a local frame of its own, clears what the listener threw.
  template <typename F>
  void Deliver(Method m, F&& body);
  void SessionResult(Method m, const vela::rtc::String& sessionId, int value);
  void SessionUser(Method m, const vela::rtc::String& sessionId, const vela::rtc::String* uid);

  jobject listener_ = nullptr;
  jmethodID methods_[kMethodCount] = {};
};

}  // namespace vela::jni
