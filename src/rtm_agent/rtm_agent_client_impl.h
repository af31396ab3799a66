// RtmAgentClientImpl: the AI-agent client of one messaging client. Agents
// are ordinary members of messaging sessions whose user ids the server names
// through session resources ("com.velatalk.rtm.agent.agent_id." keys, the
// value being the agent's user id). The client learns them from those
// resources, sends them the control messages of the agent protocol (greeting
// ready, interrupt, push-to-talk) through the messaging client, and turns the
// messages they send (transcriptions, state changes) into callbacks on the
// application's RtmAgentEventListener. What it cannot read, and everything
// from agents while no agent listener is set, reaches the messaging
// listener's OnMessage unchanged.
//
// Threads: the public operations on application threads (serialised by the
// wrapper's lock); SetUserId on an engine thread; IsAgentUser, OnReceive and
// OnAgentResourceUpdate on the data-sync client's threads and
// "sub-task-thread" (pending messages). Every listener callback runs on the
// event dispatcher's thread, under the listener lock; a task that runs after
// the client is gone does nothing.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "include/vela/rtc_engine.h"
#include "src/rtm/rtm_agent_link.h"

namespace vela::rtc {

class EventDispatcher;
struct AgentTranscription;

class RtmAgentClientImpl final : public RtmAgentClient, public RtmAgentRouter {
 public:
  // Accumulated text of one sender's delta round (text and reasoning each)
  // stops growing here; an error line says so once per round.
  static constexpr size_t kMaxDeltaBytes = 64 * 1024;

  // `sender` is the messaging client (a send fails once it is gone);
  // `dispatcher` posts every callback (null: nothing is delivered).
  RtmAgentClientImpl(std::weak_ptr<RtmAgentSender> sender, std::shared_ptr<EventDispatcher> dispatcher);
  ~RtmAgentClientImpl() override;

  RtmAgentClientImpl(const RtmAgentClientImpl&) = delete;
  RtmAgentClientImpl& operator=(const RtmAgentClientImpl&) = delete;

  // ---- RtmAgentClient ----------------------------------------------------
  // Null removes the listener; waits for a callback in progress on another
  // thread.
  void SetListener(RtmAgentEventListener* listener) override;
  // 0 sent, -9 `agentUserId` is not a known agent, otherwise the messaging
  // client's SendData result (-1 once the messaging client is gone).
  int SendGreetingReady(const String& sessionId, const String& agentUserId) override;
  int SendInterrupt(const String& sessionId, const String& agentUserId) override;
  int SendPushToTalk(const String& sessionId, const String& agentUserId, RtmAgentPushToTalkAction action) override;

  // ---- RtmAgentRouter ----------------------------------------------------
  RtmAgentClient* client() override { return this; }
  void SetUserId(const std::string& uid) override;
  bool IsAgentUser(const std::string& uid) override;
  void OnReceive(const std::string& sessionId, const std::string& uid, bool broadcast,
                 const std::string& data) override;
  void OnAgentResourceUpdate(const std::string& sessionId, const std::string& rscId, int32_t action,
                             const std::string& data) override;

  // What the delivery tasks share with the client; they hold it weakly.
  struct Delivery;

 private:
  // One sender's open delta round.
  struct DeltaRound {
    int32_t roundId = 0;
    std::string text;
    bool cut = false;  // reached kMaxDeltaBytes (logged once)
  };
  using DeltaMap = std::map<std::string, DeltaRound>;

  // True when `data` was an agent message (delivered, dropped or an
  // interrupt); false sends it on as an ordinary message.
  bool ParseAgentMessage(const std::string& sessionId, const std::string& data, const std::string& uid);
  void DeliverTranscription(const std::string& sessionId, const std::string& uid, AgentTranscription& message);
  // Folds one delta piece into `deltas` (under deltaLock_); `piece` becomes
  // the round's text so far when the round was open.
  void Accumulate(DeltaMap& deltas, const char* what, const std::string& uid, int32_t roundId, bool end,
                  std::string* piece);
  int Send(const char* operation, const String& sessionId, const String& agentUserId, const std::string& text);
  std::string userId() const;

  const std::weak_ptr<RtmAgentSender> rtmClient_;
  const std::shared_ptr<EventDispatcher> dispatcher_;
  // Listener, listener lock and last transcriptions.
  const std::shared_ptr<Delivery> delivery_;

  mutable std::mutex userIdLock_;
  std::string userId_;  // guarded by userIdLock_

  mutable std::recursive_mutex agentsLock_;
  std::set<std::string> agents_;  // guarded by agentsLock_

  std::mutex deltaLock_;
  DeltaMap textDeltas_;       // guarded by deltaLock_
  DeltaMap reasoningDeltas_;  // guarded by deltaLock_
};

// The factory the engine gives its messaging client: each call makes one
// agent client over `dispatcher`.
RtmAgentRouterFactory MakeRtmAgentRouterFactory(std::shared_ptr<EventDispatcher> dispatcher);

}  // namespace vela::rtc
