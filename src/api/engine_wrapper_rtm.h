// The messaging client and AI-agent client the application receives from the
// engine: each call is forwarded under the engine wrapper's lock to the
// engine's client, or answers RtmResultFailed (the agent client: -1;
// SetListener does nothing) while there is none. Listener registration runs
// outside the lock: the client may wait for a delivery on the callback
// thread, whose callbacks may call into the engine.
#pragma once

#include <memory>
#include <mutex>

#include "include/vela/rtc_engine.h"
#include "src/api/engine_wrapper_target.h"

namespace vela::rtc {

class RtmAgentClientWrapper : public RtmAgentClient {
 public:
  RtmAgentClientWrapper(RtmAgentClient* impl, std::recursive_mutex* mutex);
  ~RtmAgentClientWrapper() override;

  void SetImpl(RtmAgentClient* impl, std::shared_ptr<void> owner = nullptr);
  RtmAgentClient* impl() const { return target_.Get(); }

  void SetListener(RtmAgentEventListener* listener) override;
  int SendGreetingReady(const String& sessionId, const String& agentUserId) override;
  int SendInterrupt(const String& sessionId, const String& agentUserId) override;
  int SendPushToTalk(const String& sessionId, const String& agentUserId, RtmAgentPushToTalkAction action) override;

 private:
  WrappedTarget<RtmAgentClient> target_;
};

class RtmClientWrapper : public RtmClient {
 public:
  RtmClientWrapper(RtmClient* impl, std::recursive_mutex* mutex);
  ~RtmClientWrapper() override;

  // Replaces the client (null: none) and unbinds the agent client wrapper.
  // `owner` keeps the client alive during a listener registration.
  void SetImpl(RtmClient* impl, std::shared_ptr<void> owner = nullptr);
  RtmClient* impl() const { return target_.Get(); }

  // The agent client wrapper, bound to the client's current agent client.
  RtmAgentClient* GetAgentClient() override;
  void SetListener(RtmEventListener* listener) override;
  int JoinSession(const String& sessionId) override;
  int LeaveSession(const String& sessionId) override;
  int CloseSession(const String& sessionId) override;
  int SetSessionProperty(const String& sessionId, const SessionPropertyData& property) override;
  int SendData(const String& sessionId, const String& uid, const RtmData& data) override;
  int BroadcastData(const String& sessionId, const RtmData& data) override;

 private:
  WrappedTarget<RtmClient> target_;
  std::shared_ptr<void> owner_;  // guarded by the shared lock
  RtmAgentClientWrapper agent_;
};

}  // namespace vela::rtc
