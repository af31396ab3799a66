// What the real-time messaging client and its AI-agent client know of each
// other. The messaging client owns one agent client, made by the factory it
// is given, routes to it the data of agent members and the agent resources
// of its sessions, and sends the agent client's messages for it. Neither
// module links the other: the engine joins them (src/engine).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "include/vela/rtc_engine.h"

namespace vela::rtc {

// The messaging client as the agent client sends through it.
class RtmAgentSender {
 public:
  virtual ~RtmAgentSender() = default;
  // Sends `payload` to the member `uid` of the joined session: the RtmResult
  // of RtmClient::SendData. Any thread.
  virtual int SendData(const std::string& sessionId, const std::string& uid, const std::string& payload) = 0;
};

// The agent client as the messaging client drives it. Called on the
// data-sync client's threads (the routing calls) and the engine's threads
// (SetUserId); every listener callback it makes is posted to the event
// dispatcher's thread.
class RtmAgentRouter {
 public:
  virtual ~RtmAgentRouter() = default;
  // The application's interface (RtmClient::GetAgentClient).
  virtual RtmAgentClient* client() = 0;
  // The local user id, at every successful channel join.
  virtual void SetUserId(const std::string& uid) = 0;
  // Whether a resource update has named `uid` an agent.
  virtual bool IsAgentUser(const std::string& uid) = 0;
  // Data of an agent member (IsAgentUser(uid) was true).
  virtual void OnReceive(const std::string& sessionId, const std::string& uid, bool broadcast,
                         const std::string& data) = 0;
  // A session resource whose key starts with kRtmAgentResourcePrefix.
  virtual void OnAgentResourceUpdate(const std::string& sessionId, const std::string& rscId, int32_t action,
                                     const std::string& data) = 0;
};

// Keys of the agent resources; the agent-id form names one agent by value.
constexpr const char kRtmAgentResourcePrefix[] = "com.velatalk.rtm.agent";
constexpr const char kRtmAgentIdResourcePrefix[] = "com.velatalk.rtm.agent.agent_id.";

// Makes the agent client of a messaging client; `sender` is that client.
using RtmAgentRouterFactory = std::function<std::shared_ptr<RtmAgentRouter>(std::weak_ptr<RtmAgentSender> sender)>;

}  // namespace vela::rtc
