/*
 * Passes messaging and agent requests on to the engine client bound at that moment, and answers
 * with a failure value while none is bound. Both wrappers keep their client in a target built on
 * the mutex they are given; requests go through its Call, listener registration through its
 * Unlocked. SetImpl binds or unbinds a client. Rebinding the messaging client also unbinds the
 * agent wrapper, which stays that way until GetAgentClient is called again.
 */
#include "src/api/engine_wrapper_rtm.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace vela::rtc {

namespace {
// The result of a request while no engine client is bound.
constexpr int kNoClient = RtmResultFailed;
}  // namespace

RtmAgentClientWrapper::RtmAgentClientWrapper(RtmAgentClient* impl, std::recursive_mutex* mutex) : target_(mutex) {
  target_.Set(impl);
}

RtmAgentClientWrapper::~RtmAgentClientWrapper() { VELA_LOG(INFO) << "~RtmAgentClientWrapper"; }

void RtmAgentClientWrapper::SetImpl(RtmAgentClient* impl, std::shared_ptr<void> owner) {
  target_.Set(impl, std::move(owner));
}

void RtmAgentClientWrapper::SetListener(RtmAgentEventListener* listener) {
  // The leading 0 and the lambda's 0 are placeholders for a result that this method discards.
  target_.Unlocked(0, [&](auto& c) {
    c.SetListener(listener);
    return 0;
  });
}

int RtmAgentClientWrapper::SendGreetingReady(const String& sessionId, const String& agentUserId) {
  return target_.Call(-1, [&](auto& c) { return c.SendGreetingReady(sessionId, agentUserId); });
}

int RtmAgentClientWrapper::SendInterrupt(const String& sessionId, const String& agentUserId) {
  return target_.Call(-1, [&](auto& c) { return c.SendInterrupt(sessionId, agentUserId); });
}

int RtmAgentClientWrapper::SendPushToTalk(const String& sessionId, const String& agentUserId,
                                          RtmAgentPushToTalkAction action) {
  return target_.Call(-1, [&](auto& c) { return c.SendPushToTalk(sessionId, agentUserId, action); });
}

// Both targets get the same mutex, so the agent wrapper is guarded by the same lock as the
// messaging client. It starts unbound.
RtmClientWrapper::RtmClientWrapper(RtmClient* impl, std::recursive_mutex* mutex)
    : target_(mutex), agent_(nullptr, mutex) {
  target_.Set(impl);
}

RtmClientWrapper::~RtmClientWrapper() { VELA_LOG(INFO) << "~RtmClientWrapper"; }

void RtmClientWrapper::SetImpl(RtmClient* impl, std::shared_ptr<void> owner) {
  // Held over all three steps, so GetAgentClient, which takes the same lock, cannot pair a new
  // client with the old owner.
  std::lock_guard<std::recursive_mutex> lock(*target_.mutex());
  // Copies owner before the next line moves from it; in the opposite order owner_ would end up
  // null. Without a client no owner is kept.
  owner_ = impl ? owner : nullptr;
  target_.Set(impl, std::move(owner));
  // The bound agent client came from the previous messaging client, so requests must stop reaching
  // it.
  agent_.SetImpl(nullptr);
}

RtmAgentClient* RtmClientWrapper::GetAgentClient() {
  std::lock_guard<std::recursive_mutex> lock(*target_.mutex());
  RtmClient* impl = target_.Get();
  // Asks the client anew on each call and hands over owner_ with the result. Without a client the
  // agent wrapper is returned unbound, so the caller gets the same non-null address either way.
  if (impl != nullptr) agent_.SetImpl(impl->GetAgentClient(), owner_);
  return &agent_;
}

void RtmClientWrapper::SetListener(RtmEventListener* listener) {
  target_.Unlocked(0, [&](auto& c) {
    c.SetListener(listener);
    return 0;
  });
}

int RtmClientWrapper::JoinSession(const String& sessionId) {
  return target_.Call(kNoClient, [&](auto& c) { return c.JoinSession(sessionId); });
}

int RtmClientWrapper::LeaveSession(const String& sessionId) {
  return target_.Call(kNoClient, [&](auto& c) { return c.LeaveSession(sessionId); });
}

int RtmClientWrapper::CloseSession(const String& sessionId) {
  return target_.Call(kNoClient, [&](auto& c) { return c.CloseSession(sessionId); });
}

int RtmClientWrapper::SetSessionProperty(const String& sessionId, const SessionPropertyData& property) {
  return target_.Call(kNoClient, [&](auto& c) { return c.SetSessionProperty(sessionId, property); });
}

int RtmClientWrapper::SendData(const String& sessionId, const String& uid, const RtmData& data) {
  return target_.Call(kNoClient, [&](auto& c) { return c.SendData(sessionId, uid, data); });
}

int RtmClientWrapper::BroadcastData(const String& sessionId, const RtmData& data) {
  return target_.Call(kNoClient, [&](auto& c) { return c.BroadcastData(sessionId, data); });
}

}  // namespace vela::rtc
