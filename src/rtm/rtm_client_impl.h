// RtmClientImpl: the engine's real-time messaging client. Each messaging
// session is a data-sync session of type 101 made by the conference's
// data-sync client; the client keeps a table of the sessions it knows, checks
// every request (readiness, payload size, session, joined state, the
// destination's participant id, the send rate) before it hands it to the
// session, and turns the data-sync layer's answers and notices into
// RtmEventListener callbacks posted through the engine's EventDispatcher.
//
// Member notices and data name the other party by participant id. When the
// engine does not know that participant yet, the event waits in a pending
// queue until the engine reports it (HandleWhenParticipantJoined) or until
// the event timeout passes; a checker task on the remote manager's thread
// ("sub-task-thread") walks the queue at the head event's deadline.
//
// Data of agent members and the agent resources of a session go to the
// agent router made by Options::make_agent, never to the RTM listener.
//
// Ownership: always owned through a std::shared_ptr (the checker task and the
// agent router hold weak references). Threads: the RtmClient operations run
// on the application's threads, the engine-facing ones on the engine's, the
// RtmSessionEventSink ones on the data-sync client's; every operation may be
// called from any thread. Listener callbacks run on "kiso-rtc-message-cb".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "sdk/conference/protector/data_sync_adapter.h"
#include "src/rtm/rtm_agent_link.h"
#include "src/rtm/rtm_session_proxy.h"

namespace rtc {
class Location;
}  // namespace rtc

namespace vela::rtc {

class EventDispatcher;
class EngineRemoteManager;

class RtmClientImpl : public RtmClient,
                      public RtmAgentSender,
                      public RtmSessionEventSink,
                      public std::enable_shared_from_this<RtmClientImpl> {
 public:
  // Data-sync session type of messaging sessions.
  static constexpr int32_t kSessionType = 101;
  static constexpr int kDefaultMaxMsgLen = 32768;
  static constexpr int kDefaultQps = 60;
  static constexpr int kDefaultEventTimeoutMs = 15000;
  // Bounds of the pending queue; beyond them the oldest events are dropped.
  static constexpr size_t kMaxPendingEvents = 1000;
  static constexpr size_t kMaxPendingBytes = size_t{4} << 20;
  // Engine error posted when a member's participant never became known.
  static constexpr int kRemoteUserNotFoundError = 17367297;

  struct Options {
    // The engine's statistics event "user_not_found" for a member join that
    // expired unresolved: (action "user_update", remote participant id).
    // Called on "sub-task-thread" or the thread of HandleWhenParticipantJoined.
    std::function<void(const std::string& action, const std::string& remotePid)> report_user_not_found;
    // Makes the agent client in CreateAgentClient; empty: no agent client.
    RtmAgentRouterFactory make_agent;
    // Milliseconds of a steady clock, for the send-rate limiter and the ages
    // of pending events; empty: std::chrono::steady_clock.
    std::function<int64_t()> steady_now_ms;
  };

  RtmClientImpl(std::shared_ptr<EventDispatcher> dispatcher, std::shared_ptr<EngineRemoteManager> remoteManager,
                Options options = {});
  ~RtmClientImpl() override;
  RtmClientImpl(const RtmClientImpl&) = delete;
  RtmClientImpl& operator=(const RtmClientImpl&) = delete;

  // ---- RtmClient (application threads) ---------------------------------------
  // The agent router's client(); null without one.
  RtmAgentClient* GetAgentClient() override;
  // Hands the listener to the dispatcher; while the service is ready, posts
  // OnRtmServerStateChanged(1, 0) for it.
  void SetListener(RtmEventListener* listener) override;
  // An RtmResult: Ok accepted; Failed refused by the data-sync layer (or no
  // data-sync client, no session made); InvalidSessionId; NotReady;
  // MessageTooLarge; RateLimited; NoSession (send/broadcast: also not
  // joined); UserNotFound for a destination without a participant id.
  int JoinSession(const String& sessionId) override;
  int LeaveSession(const String& sessionId) override;
  int CloseSession(const String& sessionId) override;
  // RtmResultFailed at once, with no request left outstanding, for a key
  // that is not valid UTF-8.
  int SetSessionProperty(const String& sessionId, const SessionPropertyData& property) override;
  int SendData(const String& sessionId, const String& uid, const RtmData& data) override;
  int BroadcastData(const String& sessionId, const RtmData& data) override;

  // ---- RtmAgentSender (the agent client's threads) ----------------------------
  int SendData(const std::string& sessionId, const std::string& uid, const std::string& payload) override;

  // ---- Engine-facing operations (engine threads) ------------------------------
  // Once, after the engine holds the client in its shared_ptr: makes the
  // agent router through Options::make_agent (replacing an earlier one).
  void CreateAgentClient();
  // At every channel join. maxMsgLen and qps change together when both are at
  // least 1; eventTimeout changes when above 999.
  void SetConfig(int maxMsgLen, int qps, int eventTimeout);
  // At every channel join (and with null at the end). A handle other than
  // the current one drops every session bound to the old handle without
  // calling it: -4 is posted for each outstanding join, leave, close and
  // property request and OnRemovedFromSession(id, -4) for each joined
  // session, then nothing more for them; their pending events go too.
  void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client);
  std::shared_ptr<zuv::conference::DsClient> GetDsClient() const;
  // At every channel leave: the same -4 outcomes as a handle change, then
  // the table, the pending events, the readiness (no state callback), the
  // request counter and the data-sync client are cleared.
  void Reset();
  // Rejoin start and success: readiness lost ((0, -4) posted when it was
  // ready) and back ((1, 0) posted when it was not), unless the data-sync
  // client was rebound meanwhile and its new binding has not said OnReady
  // yet (that OnReady posts it then).
  //
  // A rebind (DsClient::binding changed, seen at the next data-sync event,
  // join or rejoin success) drops the sessions as a handle change does and
  // posts (0, -4) when the service was ready.
  void HandleWhenRejoin();
  void HandleWhenRejoinSuccess();
  // A conference participant joined: pending events of `pid` get `uid` and
  // the queue is walked on the calling thread.
  void HandleWhenParticipantJoined(const std::string& uid, const std::string& pid);
  // A registered participant left: its pending events are dropped.
  void HandleWhenParticipantLeft(const std::string& uid, const std::string& pid);
  // The local user id at every successful channel join, for the agent router.
  void SetAgentUserId(const std::string& uid);

  // ---- Data-sync client events (routed by the engine; data-sync threads) -------
  // Ready: posts (1, 0) once per transition. Error: posts (0, -4) when it was
  // ready.
  void OnReady();
  void OnError(int reason);
  // Sessions of type 101 only (the engine filters, this checks again). A new
  // id is recorded (not joined) when the data-sync client makes its session;
  // OnSessionCreate is posted in every case.
  void OnSessionCreate(const zuv::conference::DsSessionKey& key, const std::string& userData);
  // Erases the session and posts OnSessionClose.
  void OnSessionClose(const zuv::conference::DsSessionKey& key, const std::string& reason);

  // ---- RtmSessionEventSink (data-sync threads) ---------------------------------
  void OnJoinConfirm(const std::string& sessionId, int result, const std::string& userData) override;
  void OnLeave(const std::string& sessionId, int reason) override;
  void OnCloseConfirm(const std::string& sessionId, int result) override;
  void OnUserInfoUpdate(const std::string& sessionId, const std::vector<RtmSessionNodeInfo>& nodes) override;
  void OnReceive(const std::string& sessionId, const std::string& sender, bool broadcast,
                 const std::string& data) override;
  void OnResourceUpdateNotify(const std::string& sessionId, const std::string& rscId, int action,
                              const std::string& data) override;
  void OnResourceUpdateConfirm(const std::string& sessionId, const std::string& rscId, int reqId,
                               int result) override;

  // ---- Inspection (any thread) --------------------------------------------------
  bool ready() const { return ready_.load(); }
  size_t SessionCount() const;
  bool IsSessionJoined(const std::string& sessionId) const;
  size_t PendingEventCount() const;
  int max_msg_len() const;
  int qps() const;
  int event_timeout_ms() const;

 private:
  struct Session;
  struct PendingEvent;
  class RateLimiter;

  // A record over a new session of `client` (null when none was made).
  // Called without the session lock.
  std::shared_ptr<Session> MakeSession(const std::shared_ptr<zuv::conference::DsClient>& client,
                                       const std::string& id);
  int JoinLocked(Session& session, bool isNew);
  int SendCore(const std::string& sessionId, const std::string& uid, const uint8_t* data, uint64_t size);
  int64_t NowMs() const;
  // Posts the -4 outcomes of every session, bumps the epoch and moves the
  // records to `out` (destroyed by the caller once the lock is released).
  void DropSessionsLocked(const ::rtc::Location& from, std::vector<std::shared_ptr<Session>>* out);
  void DropPendingEvents();
  // A rebind of the current data-sync client (DsClient::binding changed)
  // ends the sessions of the earlier binding as a handle change does; the
  // new binding is ready once it says OnReady.
  void FollowBinding();
  // Runs `post` unless the sessions were dropped since `epoch` was read.
  template <class Post>
  bool PostIfCurrent(uint64_t epoch, Post post);
  // Queues `event`, resolved at once when its participant was reported
  // joined meanwhile; true when it was, so that the caller delivers it now.
  bool AddPendingEvent(PendingEvent event);
  // Queues a check of the pending events in `delayMs` unless one is queued
  // to run by then.
  void ArmChecker(int delayMs);
  // The clock of the checker's delays (the remote manager thread's).
  static int64_t CheckerClockMs();
  void CheckSessionEvents();
  // Data of a known user: to the agent router for an agent, else OnMessage.
  void DeliverData(const std::string& sessionId, const std::string& uid, bool broadcast, const std::string& payload,
                   uint64_t epoch, const ::rtc::Location& from);
  std::shared_ptr<RtmAgentRouter> agent() const;

  const std::shared_ptr<EventDispatcher> dispatcher_;
  const std::shared_ptr<EngineRemoteManager> remoteManager_;
  const Options options_;

  // Guards the table, the data-sync client handle and the three limits.
  mutable std::recursive_mutex sessionLock_;
  std::shared_ptr<zuv::conference::DsClient> dsClient_;
  // dsClient_'s binding that the table's sessions belong to.
  uint64_t binding_ = 0;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int maxMsgLen_ = kDefaultMaxMsgLen;
  int qps_ = kDefaultQps;
  std::atomic<int> eventTimeout_{kDefaultEventTimeoutMs};
  std::unique_ptr<RateLimiter> limiter_;

  // Bumped (under sessionLock_ and postLock_) whenever the table's sessions
  // are dropped: events read under an older value are not delivered.
  std::atomic<uint64_t> epoch_{0};
  // Leaf lock taken around the posts that must not overtake a drop.
  std::mutex postLock_;

  std::atomic<bool> ready_{false};
  // False from a rebind until the new binding's OnReady: the rejoin's
  // success alone does not make the service usable then.
  std::atomic<bool> bindingAttached_{true};
  std::atomic<int32_t> requestCounter_{0};

  // Guards the pending queue and the participants the engine reported.
  mutable std::recursive_mutex eventLock_;
  std::vector<PendingEvent> pendingEvents_;
  // Participant id to user id of every participant the engine reported
  // joined (HandleWhenParticipantJoined) and not left: the engine's own
  // record of a user is written later, on its remote-user thread, so an
  // event that missed it there finds the user here.
  std::map<std::string, std::string> joinedParticipants_;
  size_t pendingBytes_ = 0;
  // The queued check that runs soonest (0: none) and when it is due on
  // CheckerClockMs; a check armed for sooner is queued beside it. Leaf lock.
  std::mutex checkerLock_;
  uint64_t checkerTask_ = 0;
  int64_t checkerDueMs_ = 0;
  uint64_t checkerTasks_ = 0;

  mutable std::mutex agentLock_;
  std::shared_ptr<RtmAgentRouter> agent_;
};

}  // namespace vela::rtc
