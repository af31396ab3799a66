#include "src/rtm/rtm_client_impl.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string_view>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "proto/utf8_text.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/publish/engine_remote_manager.h"

namespace vela::rtc {

namespace {

constexpr size_t kMaxSessionIdBytes = 64;
constexpr int64_t kRateWindowMs = 1000;
constexpr int kJoinResultAlreadyJoined = 21;
constexpr const char kRemoteUserNotFoundText[] = "Remote user not found";
constexpr const char kUserNotFoundAction[] = "user_update";

// Posting locations named after the step that posts.
#define RTM_FROM(name) ::rtc::Location(name, __FILE__ ":" RTC_LOCATION_STRINGIZE(__LINE__))

std::string Bytes(const String& text) {
  const char* s = text.c_str();
  return std::string(s, strlen(s));
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

}  // namespace

// One session of the table: its proxy over the data-sync session, its joined
// state, and the requests handed to the data-sync layer and not answered yet
// (for the -4 outcomes when the session is dropped unanswered).
struct RtmClientImpl::Session {
  Session(std::string id, std::shared_ptr<zuv::conference::DsSession> session)
      : proxy(std::move(id), std::move(session)) {}

  RtmSessionProxy proxy;
  std::atomic<bool> joined{false};
  // Guarded by sessionLock_.
  int pendingJoins = 0;
  int pendingLeaves = 0;
  int pendingCloses = 0;
  std::map<int32_t, std::string> pendingProperties;  // request id -> key
};

// A member join or a message whose sender's participant id the engine does
// not know yet.
struct RtmClientImpl::PendingEvent {
  static constexpr int32_t kMemberJoined = 0;
  static constexpr int32_t kMessage = 1;

  std::string uid;
  std::string pid;
  std::string sessionId;
  int32_t type = kMemberJoined;
  bool broadcast = false;
  std::string payload;
  int64_t createdMs = 0;
  bool resolved = false;
  uint64_t epoch = 0;

  // What the queue's byte bound counts (fixed once queued).
  size_t bytes() const { return pid.size() + sessionId.size() + payload.size(); }
};

// One send budget for the whole client: at most `limit` sends within any
// window of a second.
class RtmClientImpl::RateLimiter {
 public:
  explicit RateLimiter(int limit) : limit_(limit) {}

  void SetLimit(int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
  }

  bool TryAcquire(int64_t now) {
    const int64_t windowStart = now - kRateWindowMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      int count = 0;
      for (auto it = times_.rbegin(); it != times_.rend() && *it >= windowStart; ++it) ++count;
      if (count >= limit_) return false;
      times_.push_back(now);
      while (!times_.empty() && times_.front() <= windowStart) times_.pop_front();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<int64_t> times_;  // oldest first
  int limit_;
};

RtmClientImpl::RtmClientImpl(std::shared_ptr<EventDispatcher> dispatcher,
                             std::shared_ptr<EngineRemoteManager> remoteManager, Options options)
    : dispatcher_(std::move(dispatcher)),
      remoteManager_(std::move(remoteManager)),
      options_(std::move(options)),
      limiter_(std::make_unique<RateLimiter>(kDefaultQps)) {}

RtmClientImpl::~RtmClientImpl() {
  VELA_LOG(INFO) << "RtmClientImpl::~RtmClientImpl";
  std::shared_ptr<RtmAgentRouter> agent;
  {
    std::lock_guard<std::mutex> lock(agentLock_);
    agent = std::move(agent_);
  }
  agent.reset();
  {
    std::lock_guard<std::recursive_mutex> lock(eventLock_);
    pendingEvents_.clear();
    joinedParticipants_.clear();
  }
  // The proxies wait for a delivery in progress, which may wait for the
  // session lock: they go after it is released.
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::shared_ptr<zuv::conference::DsClient> client;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    for (auto& [id, session] : sessions_) session->proxy.SetSink(nullptr);
    sessions.swap(sessions_);
    client = std::move(dsClient_);
  }
  sessions.clear();
}

int64_t RtmClientImpl::NowMs() const {
  if (options_.steady_now_ms) return options_.steady_now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<RtmAgentRouter> RtmClientImpl::agent() const {
  std::lock_guard<std::mutex> lock(agentLock_);
  return agent_;
}

// ---- Agent client --------------------------------------------------------------

void RtmClientImpl::CreateAgentClient() {
  if (!options_.make_agent) return;
  std::shared_ptr<RtmAgentSender> self = shared_from_this();
  std::shared_ptr<RtmAgentRouter> router = options_.make_agent(std::weak_ptr<RtmAgentSender>(self));
  std::shared_ptr<RtmAgentRouter> old;
  {
    std::lock_guard<std::mutex> lock(agentLock_);
    old = std::exchange(agent_, std::move(router));
  }
}

RtmAgentClient* RtmClientImpl::GetAgentClient() {
  std::shared_ptr<RtmAgentRouter> router = agent();
  return router ? router->client() : nullptr;
}

void RtmClientImpl::SetAgentUserId(const std::string& uid) {
  if (std::shared_ptr<RtmAgentRouter> router = agent()) router->SetUserId(uid);
}

// ---- Configuration and data-sync client ------------------------------------------

void RtmClientImpl::SetConfig(int maxMsgLen, int qps, int eventTimeout) {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  if (maxMsgLen >= 1 && qps >= 1) {
    maxMsgLen_ = maxMsgLen;
    qps_ = qps;
    limiter_->SetLimit(qps);
  }
  VELA_LOG(INFO) << "eventTimeout : " << eventTimeout;
  if (eventTimeout > 999) eventTimeout_.store(eventTimeout);
}

int RtmClientImpl::max_msg_len() const {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  return maxMsgLen_;
}

int RtmClientImpl::qps() const {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  return qps_;
}

int RtmClientImpl::event_timeout_ms() const { return eventTimeout_.load(); }

void RtmClientImpl::DropSessionsLocked(const ::rtc::Location& from, std::vector<std::shared_ptr<Session>>* out) {
  // Under the post lock, so that no delivery read under the old epoch posts
  // after these outcomes.
  std::lock_guard<std::mutex> post(postLock_);
  epoch_.fetch_add(1);
  for (auto& [id, session] : sessions_) {
    session->proxy.SetSink(nullptr);
    for (int i = 0; i < session->pendingJoins; ++i) dispatcher_->OnJoinSessionResult(from, id, RtmResultServiceFailed);
    for (int i = 0; i < session->pendingLeaves; ++i) dispatcher_->OnLeaveSessionResult(from, id, RtmResultServiceFailed);
    for (int i = 0; i < session->pendingCloses; ++i) dispatcher_->OnCloseSessionResult(from, id, RtmResultServiceFailed);
    for (const auto& [reqId, key] : session->pendingProperties)
      dispatcher_->OnSessionPropertySettingResult(from, id, key, RtmResultServiceFailed);
    if (session->joined.load()) dispatcher_->OnRemovedFromSession(from, id, RtmResultServiceFailed);
    out->push_back(std::move(session));
  }
  if (!sessions_.empty())
    VELA_LOG(INFO) << "dropped " << sessions_.size() << " session(s) of the data-sync client";
  sessions_.clear();
}

void RtmClientImpl::DropPendingEvents() {
  std::lock_guard<std::recursive_mutex> lock(eventLock_);
  pendingEvents_.clear();
  pendingBytes_ = 0;
}

void RtmClientImpl::SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) {
  std::vector<std::shared_ptr<Session>> dropped;
  std::shared_ptr<zuv::conference::DsClient> old;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    if (client == dsClient_) return;
    VELA_LOG(INFO) << "SetDsClient, " << (client ? "new" : "no") << " data-sync client, sessions: " << sessions_.size();
    DropSessionsLocked(RTM_FROM("SetDsClient"), &dropped);
    binding_ = client ? client->binding() : 0;
    bindingAttached_.store(true);
    old = std::exchange(dsClient_, std::move(client));
  }
  DropPendingEvents();
  // Outside the lock: a proxy waits for a delivery in progress.
  dropped.clear();
}

std::shared_ptr<zuv::conference::DsClient> RtmClientImpl::GetDsClient() const {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  return dsClient_;
}

void RtmClientImpl::Reset() {
  VELA_LOG(INFO) << "Reset";
  std::vector<std::shared_ptr<Session>> dropped;
  std::shared_ptr<zuv::conference::DsClient> old;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    DropSessionsLocked(RTM_FROM("Reset"), &dropped);
    binding_ = 0;
    bindingAttached_.store(true);
    ready_.store(false);
    requestCounter_.store(0);
    old = std::move(dsClient_);
  }
  DropPendingEvents();
  dropped.clear();
  old.reset();
}

void RtmClientImpl::FollowBinding() {
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    if (dsClient_ == nullptr) return;
    const uint64_t binding = dsClient_->binding();
    if (binding == binding_) return;
    VELA_LOG(INFO) << "data-sync client rebound, sessions: " << sessions_.size();
    DropSessionsLocked(RTM_FROM("FollowBinding"), &dropped);
    binding_ = binding;
    bindingAttached_.store(false);
  }
  DropPendingEvents();
  dropped.clear();
  if (ready_.exchange(false))
    dispatcher_->OnRtmServerStateChanged(RTM_FROM("FollowBinding"), RtmServerStateUnavailable, RtmResultServiceFailed);
}

size_t RtmClientImpl::SessionCount() const {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  return sessions_.size();
}

bool RtmClientImpl::IsSessionJoined(const std::string& sessionId) const {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  auto it = sessions_.find(sessionId);
  return it != sessions_.end() && it->second->joined.load();
}

// ---- RtmClient ------------------------------------------------------------------

void RtmClientImpl::SetListener(RtmEventListener* listener) {
  dispatcher_->SetRtmEventListener(listener);
  if (ready_.load()) dispatcher_->OnRtmServerStateChanged(RTM_FROM("SetListener"), RtmServerStateAvailable, RtmResultOk);
}

std::shared_ptr<RtmClientImpl::Session> RtmClientImpl::MakeSession(
    const std::shared_ptr<zuv::conference::DsClient>& client, const std::string& id) {
  std::shared_ptr<zuv::conference::DsSession> session = client->CreateSession(kSessionType, id, "");
  if (session == nullptr) return nullptr;
  return std::make_shared<Session>(id, std::move(session));
}

int RtmClientImpl::JoinLocked(Session& session, bool isNew) {
  session.proxy.SetSink(this);
  VELA_LOG(INFO) << (isNew ? "Join new session: " : "Join old session: ") << session.proxy.session_id();
  // Counted before the call: an answer may come on this very thread.
  ++session.pendingJoins;
  const int ret = session.proxy.Join();
  if (ret != 0) {
    --session.pendingJoins;
    VELA_LOG(ERROR) << (isNew ? "Join new session failed, ret: " : "Join old session failed, ret: ") << ret;
    return RtmResultFailed;
  }
  return RtmResultOk;
}

int RtmClientImpl::JoinSession(const String& sessionId) {
  const std::string id = Bytes(sessionId);
  if (id.empty() || id.size() > kMaxSessionIdBytes) return RtmResultInvalidSessionId;
  for (char c : id)
    if (static_cast<unsigned char>(c) >= 0x80) return RtmResultInvalidSessionId;
  FollowBinding();
  if (!ready_.load()) {
    VELA_LOG(ERROR) << "JoinSession failed, service not ready";
    return RtmResultNotReady;
  }
  std::shared_ptr<zuv::conference::DsClient> client;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) return JoinLocked(*it->second, false);
    if (dsClient_ == nullptr) {
      VELA_LOG(ERROR) << "JoinSession failed, empty ds client";
      return RtmResultFailed;
    }
    client = dsClient_;
  }
  // The data-sync session is made and its proxy registered outside the
  // session lock: the session's lock is the one deliveries hold while they
  // wait for it.
  std::shared_ptr<Session> made = MakeSession(client, id);
  if (made == nullptr) {
    VELA_LOG(ERROR) << "JoinSession failed, create session failed";
    return RtmResultFailed;
  }
  std::shared_ptr<Session> unused;  // destroyed after the lock is released
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  if (dsClient_ != client) {
    // The data-sync client changed meanwhile; the session belongs to the old one.
    VELA_LOG(ERROR) << "JoinSession failed, ds client changed, session: " << id;
    unused = std::move(made);
    return RtmResultFailed;
  }
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    // Recorded meanwhile (the server's announcement or another join).
    unused = std::move(made);
    return JoinLocked(*it->second, false);
  }
  sessions_[id] = made;
  return JoinLocked(*made, true);
}

int RtmClientImpl::LeaveSession(const String& sessionId) {
  const std::string id = Bytes(sessionId);
  if (!ready_.load()) {
    VELA_LOG(ERROR) << "LeaveSession failed, service not ready";
    return RtmResultNotReady;
  }
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    VELA_LOG(ERROR) << "LeaveSession failed, cannot find session: " << id;
    return RtmResultNoSession;
  }
  Session& session = *it->second;
  VELA_LOG(INFO) << "LeaveSession: " << id;
  ++session.pendingLeaves;
  const int ret = session.proxy.Leave();
  if (ret != 0) {
    --session.pendingLeaves;
    VELA_LOG(ERROR) << "LeaveSession failed, ret: " << ret;
    return RtmResultFailed;
  }
  return RtmResultOk;
}

int RtmClientImpl::CloseSession(const String& sessionId) {
  const std::string id = Bytes(sessionId);
  if (!ready_.load()) {
    VELA_LOG(ERROR) << "CloseSession failed, service not ready";
    return RtmResultNotReady;
  }
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    VELA_LOG(ERROR) << "CloseSession failed, cannot find session: " << id;
    return RtmResultNoSession;
  }
  Session& session = *it->second;
  VELA_LOG(INFO) << "CloseSession: " << id;
  ++session.pendingCloses;
  const int ret = session.proxy.Close();
  if (ret != 0) {
    --session.pendingCloses;
    VELA_LOG(ERROR) << "CloseSession failed, ret: " << ret;
    return RtmResultFailed;
  }
  return RtmResultOk;
}

int RtmClientImpl::SetSessionProperty(const String& sessionId, const SessionPropertyData& property) {
  const std::string id = Bytes(sessionId);
  const std::string key = Bytes(property.key);
  std::string value = Bytes(property.value);
  const int32_t action = property.action;
  if (!ready_.load()) {
    VELA_LOG(ERROR) << "SetSessionProperty failed, service not ready";
    return RtmResultNotReady;
  }
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    VELA_LOG(ERROR) << "SetSessionProperty failed, cannot find session: " << id;
    return RtmResultNoSession;
  }
  // The data-sync layer refuses such a key; refused here, no request is
  // left waiting for an answer that never comes.
  if (!vela::proto::IsValidUtf8(key)) {
    VELA_LOG(ERROR) << "SetSessionProperty failed, key is not valid UTF-8, size: " << key.size();
    return RtmResultFailed;
  }
  Session& session = *it->second;
  const int32_t requestId = requestCounter_.fetch_add(1) + 1;
  const size_t valueSize = value.size();
  session.pendingProperties[requestId] = key;
  const int ret = session.proxy.SetResource(key, action, std::move(value), static_cast<uint32_t>(requestId));
  VELA_LOG(INFO) << "SetSessionProperty, key: " << key << ", value: " << valueSize << " bytes, action: " << action
                 << ", reqId : " << requestId;
  if (ret != 0) {
    session.pendingProperties.erase(requestId);
    VELA_LOG(ERROR) << "SetSessionProperty failed, ret: " << ret;
    return RtmResultFailed;
  }
  return RtmResultOk;
}

int RtmClientImpl::SendData(const String& sessionId, const String& uid, const RtmData& data) {
  const std::string id = Bytes(sessionId);
  const std::string user = Bytes(uid);
  if (!ready_.load()) {
    VELA_LOG(ERROR) << "SendData failed, service not ready";
    return RtmResultNotReady;
  }
  if (data.data == nullptr && data.size != 0) {
    VELA_LOG(ERROR) << "SendData failed, no payload bytes for size " << data.size;
    return RtmResultFailed;
  }
  return SendCore(id, user, data.data, data.size);
}

int RtmClientImpl::SendData(const std::string& sessionId, const std::string& uid, const std::string& payload) {
  if (!ready_.load()) {
    VELA_LOG(ERROR) << "SendData failed, service not ready";
    return RtmResultNotReady;
  }
  return SendCore(sessionId, uid, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

int RtmClientImpl::SendCore(const std::string& sessionId, const std::string& uid, const uint8_t* data,
                            uint64_t size) {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  if (size > static_cast<uint64_t>(maxMsgLen_)) return RtmResultMessageTooLarge;
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) {
    VELA_LOG(ERROR) << "SendData, session " << sessionId << " not found";
    return RtmResultNoSession;
  }
  Session& session = *it->second;
  if (!session.joined.load()) {
    VELA_LOG(ERROR) << "SendData, session " << sessionId << " not joined";
    return RtmResultNoSession;
  }
  std::string participantId;
  if (remoteManager_ != nullptr) participantId = remoteManager_->ParticipantIdOf(uid);
  if (participantId.empty()) {
    VELA_LOG(ERROR) << "SendData failed, cannot find user " << uid;
    return RtmResultUserNotFound;
  }
  if (!limiter_->TryAcquire(NowMs())) return RtmResultRateLimited;
  std::string payload;
  if (size != 0) payload.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  const int ret = session.proxy.Send(participantId, std::move(payload));
  if (ret != 0) {
    VELA_LOG(ERROR) << "SendData failed, ret: " << ret;
    return RtmResultFailed;
  }
  return RtmResultOk;
}

int RtmClientImpl::BroadcastData(const String& sessionId, const RtmData& data) {
  const std::string id = Bytes(sessionId);
  if (!ready_.load()) {
    VELA_LOG(ERROR) << "BroadcastData failed, service not ready";
    return RtmResultNotReady;
  }
  if (data.data == nullptr && data.size != 0) {
    VELA_LOG(ERROR) << "BroadcastData failed, no payload bytes for size " << data.size;
    return RtmResultFailed;
  }
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  if (data.size > static_cast<uint64_t>(maxMsgLen_)) return RtmResultMessageTooLarge;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    VELA_LOG(ERROR) << "BroadcastData, session " << id << " not found";
    return RtmResultNoSession;
  }
  Session& session = *it->second;
  if (!session.joined.load()) {
    VELA_LOG(ERROR) << "BroadcastData, session " << id << " not joined";
    return RtmResultNoSession;
  }
  if (!limiter_->TryAcquire(NowMs())) {
    VELA_LOG(ERROR) << "BroadcastData, session " << id << " full";
    return RtmResultRateLimited;
  }
  std::string payload;
  if (data.size != 0) payload.assign(reinterpret_cast<const char*>(data.data), static_cast<size_t>(data.size));
  const int ret = session.proxy.Broadcast(std::move(payload), /*echo=*/false, /*uniform=*/false);
  if (ret != 0) {
    VELA_LOG(ERROR) << "BroadcastData failed, ret: " << ret;
    return RtmResultFailed;
  }
  return RtmResultOk;
}

// ---- Service state ------------------------------------------------------------------

void RtmClientImpl::OnReady() {
  VELA_LOG(INFO) << "OnReady";
  FollowBinding();
  bindingAttached_.store(true);
  // Sequentially consistent exchanges: each change is a full fence, and of
  // two notices in one direction only one posts.
  if (ready_.exchange(true)) return;
  dispatcher_->OnRtmServerStateChanged(RTM_FROM("OnReady"), RtmServerStateAvailable, RtmResultOk);
}

void RtmClientImpl::OnError(int reason) {
  VELA_LOG(ERROR) << "OnError, reason: " << reason << ", ready: " << ready_.load();
  FollowBinding();
  if (!ready_.exchange(false)) return;
  dispatcher_->OnRtmServerStateChanged(RTM_FROM("OnError"), RtmServerStateUnavailable, RtmResultServiceFailed);
}

void RtmClientImpl::HandleWhenRejoin() {
  VELA_LOG(INFO) << "HandleWhenRejoin";
  if (!ready_.exchange(false)) return;
  dispatcher_->OnRtmServerStateChanged(RTM_FROM("HandleWhenRejoin"), RtmServerStateUnavailable, RtmResultServiceFailed);
}

void RtmClientImpl::HandleWhenRejoinSuccess() {
  VELA_LOG(INFO) << "HandleWhenRejoinSuccess";
  FollowBinding();
  if (!bindingAttached_.load()) {
    VELA_LOG(INFO) << "HandleWhenRejoinSuccess, the data-sync client's new binding is not ready yet";
    return;
  }
  if (ready_.exchange(true)) return;
  dispatcher_->OnRtmServerStateChanged(RTM_FROM("HandleWhenRejoinSuccess"), RtmServerStateAvailable, RtmResultOk);
}

// ---- Sessions announced by the server ------------------------------------------------

void RtmClientImpl::OnSessionCreate(const zuv::conference::DsSessionKey& key, const std::string& userData) {
  if (key.type != kSessionType) return;
  const std::string id = key.id;
  VELA_LOG(INFO) << "OnSessionCreate, sessionId: " << id;
  FollowBinding();
  std::shared_ptr<zuv::conference::DsClient> client;
  bool known;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    known = sessions_.find(id) != sessions_.end();
    client = dsClient_;
  }
  if (!known && client == nullptr) {
    VELA_LOG(ERROR) << "OnSessionCreate error, empty ds client";
  } else if (!known) {
    // Made outside the session lock, as in JoinSession. No sink until the
    // application joins: the session's events wait for JoinSession.
    // A record left unused is destroyed after the lock is released.
    std::shared_ptr<Session> made = MakeSession(client, id);
    if (made != nullptr) {
      std::lock_guard<std::recursive_mutex> lock(sessionLock_);
      if (dsClient_ == client && sessions_.find(id) == sessions_.end()) sessions_[id] = std::move(made);
    }
  }
  dispatcher_->OnSessionCreate(RTM_FROM("OnSessionCreate"), id);
}

void RtmClientImpl::OnSessionClose(const zuv::conference::DsSessionKey& key, const std::string& reason) {
  if (key.type != kSessionType) return;
  const std::string id = key.id;
  VELA_LOG(INFO) << "OnSessionClose, sessionId: " << id << ", reason: " << reason;
  FollowBinding();
  std::shared_ptr<Session> closed;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      closed = std::move(it->second);
      closed->proxy.SetSink(nullptr);
      sessions_.erase(it);
    }
  }
  dispatcher_->OnSessionClose(RTM_FROM("OnSessionClose"), id);
  closed.reset();
}

// ---- Session answers -------------------------------------------------------------------

void RtmClientImpl::OnJoinConfirm(const std::string& sessionId, int result, const std::string& userData) {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  Session& session = *it->second;
  VELA_LOG(INFO) << "OnJoinConfirm, sessionId: " << sessionId << ", result: " << result;
  int reported;
  if (result == 0) {
    session.joined.store(true);
    reported = RtmResultOk;
  } else if (result == kJoinResultAlreadyJoined) {
    session.joined.store(true);
    reported = RtmResultNoSession;
  } else {
    session.joined.store(false);
    reported = RtmResultServiceFailed;
  }
  if (session.pendingJoins > 0) --session.pendingJoins;
  dispatcher_->OnJoinSessionResult(RTM_FROM("OnJoinConfirm"), sessionId, reported);
}

void RtmClientImpl::OnLeave(const std::string& sessionId, int reason) {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  Session& session = *it->second;
  session.joined.store(false);
  VELA_LOG(INFO) << "OnLeave, sessionId: " << sessionId << ", reason: " << reason;
  // Every leave notice ends the leave request, whatever its reason.
  if (session.pendingLeaves > 0) --session.pendingLeaves;
  switch (reason) {
    case 30:
      dispatcher_->OnLeaveSessionResult(RTM_FROM("OnLeave"), sessionId, RtmResultOk);
      break;
    case 32:
    case 33:
    case 34:
      dispatcher_->OnLeaveSessionResult(RTM_FROM("OnLeave"), sessionId, RtmResultServiceFailed);
      break;
    case 11:
      dispatcher_->OnRemovedFromSession(RTM_FROM("OnLeave"), sessionId, RtmResultNotReady);
      break;
    case 31:
      dispatcher_->OnRemovedFromSession(RTM_FROM("OnLeave"), sessionId, RtmResultNoSession);
      break;
    default:
      dispatcher_->OnRemovedFromSession(RTM_FROM("OnLeave"), sessionId, RtmResultServiceFailed);
      break;
  }
}

void RtmClientImpl::OnCloseConfirm(const std::string& sessionId, int result) {
  // The id may live in the proxy destroyed below.
  const std::string id = sessionId;
  std::shared_ptr<Session> closed;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    VELA_LOG(INFO) << "OnCloseConfirm, sessionId: " << id << ", result: " << result;
    if (it->second->pendingCloses > 0) --it->second->pendingCloses;
    dispatcher_->OnCloseSessionResult(RTM_FROM("OnCloseConfirm"), id, result == 0 ? RtmResultOk : RtmResultServiceFailed);
    closed = std::move(it->second);
    closed->proxy.SetSink(nullptr);
    sessions_.erase(it);
  }
  // This runs inside the closed proxy's own delivery: the data-sync session's
  // lock is recursive and the session defers its own destruction until the
  // delivery returns.
  closed.reset();
}

// ---- Members and data -------------------------------------------------------------------

template <class Post>
bool RtmClientImpl::PostIfCurrent(uint64_t epoch, Post post) {
  std::lock_guard<std::mutex> lock(postLock_);
  if (epoch_.load() != epoch) return false;
  post();
  return true;
}

void RtmClientImpl::OnUserInfoUpdate(const std::string& sessionId, const std::vector<RtmSessionNodeInfo>& nodes) {
  const std::string id = sessionId;
  uint64_t epoch;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    if (sessions_.find(id) == sessions_.end()) {
      VELA_LOG(ERROR) << "OnUserInfoUpdate, error, cannot find session : " << id;
      return;
    }
    epoch = epoch_.load();
  }
  VELA_LOG(INFO) << "OnUserInfoUpdate, updates: " << nodes.size();
  for (const RtmSessionNodeInfo& node : nodes) {
    EngineRemoteUser user;
    if (remoteManager_ != nullptr) user = remoteManager_->GetRemoteUserByParticipantId(node.participantId);
    if (!user.uid.empty()) {
      VELA_LOG(INFO) << "OnUserInfoUpdate, uid: " << user.uid << ", userInfo.action: " << node.state;
      if (node.state == 0) {
        PostIfCurrent(epoch, [&] { dispatcher_->OnSessionRemoteUserJoin(RTM_FROM("OnUserInfoUpdate"), id, user.uid); });
      } else if (node.state == 1) {
        PostIfCurrent(epoch,
                      [&] { dispatcher_->OnSessionRemoteUserLeave(RTM_FROM("OnUserInfoUpdate"), id, user.uid); });
      }
    } else if (node.state == 1) {
      VELA_LOG(WARNING) << "OnUserInfoUpdate error, user has already left conf, pid: " << node.participantId;
    } else if (node.state == 0) {
      VELA_LOG(WARNING) << "OnUserInfoUpdate error, user has not joined conf, pid: " << node.participantId;
      PendingEvent event;
      event.pid = node.participantId;
      event.sessionId = id;
      event.type = PendingEvent::kMemberJoined;
      event.createdMs = NowMs();
      event.epoch = epoch;
      if (AddPendingEvent(std::move(event))) {
        CheckSessionEvents();
      } else {
        ArmChecker(eventTimeout_.load());
      }
    }
  }
}

void RtmClientImpl::OnReceive(const std::string& sessionId, const std::string& sender, bool broadcast,
                              const std::string& data) {
  const std::string id = sessionId;
  uint64_t epoch;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    if (sessions_.find(id) == sessions_.end()) {
      VELA_LOG(ERROR) << "OnReceive, error, cannot find session : " << id;
      return;
    }
    if (data.size() > static_cast<size_t>(maxMsgLen_)) {
      VELA_LOG(ERROR) << "OnReceive error, msg: " << data.size() << " bytes, over the limit of " << maxMsgLen_
                      << ", dropped, session: " << id << ", pid: " << sender;
      return;
    }
    epoch = epoch_.load();
  }
  std::string uid;
  if (remoteManager_ != nullptr) uid = remoteManager_->UidOfParticipant(sender);
  if (!uid.empty()) {
    DeliverData(id, uid, broadcast, data, epoch, RTM_FROM("OnReceive"));
    return;
  }
  VELA_LOG(WARNING) << "OnReceive error, msg: " << data.size() << " bytes, cannot find pid: " << sender;
  PendingEvent event;
  event.pid = sender;
  event.sessionId = id;
  event.type = PendingEvent::kMessage;
  event.broadcast = broadcast;
  event.payload = data;
  event.createdMs = NowMs();
  event.epoch = epoch;
  if (AddPendingEvent(std::move(event))) {
    CheckSessionEvents();
  } else {
    ArmChecker(eventTimeout_.load());
  }
}

void RtmClientImpl::DeliverData(const std::string& sessionId, const std::string& uid, bool broadcast,
                                const std::string& payload, uint64_t epoch, const ::rtc::Location& from) {
  std::shared_ptr<RtmAgentRouter> router = agent();
  if (router != nullptr && router->IsAgentUser(uid)) {
    if (epoch_.load() == epoch) router->OnReceive(sessionId, uid, broadcast, payload);
    return;
  }
  PostIfCurrent(epoch, [&] { dispatcher_->OnMessage(from, sessionId, uid, broadcast, std::string(payload)); });
}

// ---- Properties -------------------------------------------------------------------------

void RtmClientImpl::OnResourceUpdateNotify(const std::string& sessionId, const std::string& rscId, int action,
                                           const std::string& data) {
  const std::string id = sessionId;
  VELA_LOG(INFO) << "OnResourceUpdateNotify rscId: " << rscId << ", action: " << action << ", data: " << data.size()
                 << " bytes";
  uint64_t epoch;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    if (sessions_.find(id) == sessions_.end()) {
      VELA_LOG(ERROR) << "OnResourceUpdateNotify error, cannot find session: " << id;
      return;
    }
    epoch = epoch_.load();
  }
  if (StartsWith(rscId, kRtmAgentResourcePrefix)) {
    std::shared_ptr<RtmAgentRouter> router = agent();
    if (router == nullptr) {
      VELA_LOG(WARNING) << "OnResourceUpdateNotify, agent resource without an agent client, rscId: " << rscId;
    } else if (epoch_.load() == epoch) {
      router->OnAgentResourceUpdate(id, rscId, action, data);
    }
    return;
  }
  SessionPropertyData property;
  property.action = action;
  property.key = String(rscId.c_str());
  property.value = String(data.c_str());
  PostIfCurrent(epoch,
                [&] { dispatcher_->OnSessionPropertyUpdate(RTM_FROM("OnResourceUpdateNotify"), id, property); });
}

void RtmClientImpl::OnResourceUpdateConfirm(const std::string& sessionId, const std::string& rscId, int reqId,
                                            int result) {
  VELA_LOG(INFO) << "OnResourceUpdateConfirm rscId: " << rscId << ", reqId: " << reqId << ", result: " << result;
  // Posted under the session lock, like the join and leave answers: a drop
  // either sees the request outstanding (and answers -4) or sees it
  // answered here, never neither.
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  it->second->pendingProperties.erase(reqId);
  dispatcher_->OnSessionPropertySettingResult(RTM_FROM("OnResourceUpdateConfirm"), sessionId, rscId,
                                              result == 0 ? RtmResultOk : RtmResultNoSession);
}

// ---- Pending events ---------------------------------------------------------------------

size_t RtmClientImpl::PendingEventCount() const {
  std::lock_guard<std::recursive_mutex> lock(eventLock_);
  return pendingEvents_.size();
}

bool RtmClientImpl::AddPendingEvent(PendingEvent event) {
  std::lock_guard<std::recursive_mutex> lock(eventLock_);
  if (event.epoch != epoch_.load()) return false;  // its session was dropped meanwhile
  // The engine reported the participant between the caller's look-up and
  // this lock: HandleWhenParticipantJoined has run and will not come again.
  if (auto joined = joinedParticipants_.find(event.pid); joined != joinedParticipants_.end()) {
    event.uid = joined->second;
    event.resolved = true;
  }
  const bool resolved = event.resolved;
  const size_t bytes = event.bytes();
  if (bytes > kMaxPendingBytes) {
    VELA_LOG(ERROR) << "pending event dropped, " << bytes << " bytes over the queue bound, session: "
                    << event.sessionId << ", pid: " << event.pid << ", type: " << event.type;
    return false;
  }
  while (!pendingEvents_.empty() &&
         (pendingEvents_.size() >= kMaxPendingEvents || pendingBytes_ + bytes > kMaxPendingBytes)) {
    const PendingEvent& oldest = pendingEvents_.front();
    VELA_LOG(ERROR) << "pending queue full (" << pendingEvents_.size() << " events, " << pendingBytes_
                    << " bytes), oldest dropped, session: " << oldest.sessionId << ", pid: " << oldest.pid
                    << ", type: " << oldest.type;
    pendingBytes_ -= oldest.bytes();
    pendingEvents_.erase(pendingEvents_.begin());
  }
  pendingBytes_ += bytes;
  pendingEvents_.push_back(std::move(event));
  return resolved;
}

void RtmClientImpl::ArmChecker(int delayMs) {
  if (remoteManager_ == nullptr) return;
  delayMs = std::max(delayMs, 0);
  const int64_t due = CheckerClockMs() + delayMs;
  uint64_t task = 0;
  {
    std::lock_guard<std::mutex> lock(checkerLock_);
    // A check queued to run by then arms again for what it leaves.
    if (checkerTask_ != 0 && checkerDueMs_ <= due) return;
    task = checkerTask_ = ++checkerTasks_;
    checkerDueMs_ = due;
  }
  std::weak_ptr<RtmClientImpl> weak = weak_from_this();
  remoteManager_->Post(
      RTM_FROM("ArmChecker"),
      [weak, task] {
        std::shared_ptr<RtmClientImpl> self = weak.lock();
        if (self == nullptr) return;
        {
          std::lock_guard<std::mutex> lock(self->checkerLock_);
          if (self->checkerTask_ == task) self->checkerTask_ = 0;
        }
        self->CheckSessionEvents();
      },
      delayMs);
}

int64_t RtmClientImpl::CheckerClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RtmClientImpl::CheckSessionEvents() {
  std::lock_guard<std::recursive_mutex> lock(eventLock_);
  const int64_t now = NowMs();
  const int timeout = eventTimeout_.load();
  const uint64_t epoch = epoch_.load();
  auto it = pendingEvents_.begin();
  while (it != pendingEvents_.end()) {
    PendingEvent& event = *it;
    if (event.epoch != epoch) {
      pendingBytes_ -= event.bytes();
      it = pendingEvents_.erase(it);
      continue;
    }
    if (event.resolved) {
      VELA_LOG(INFO) << "DeliverPendingEvent, eventType: " << event.type << ", pid: " << event.pid
                     << ", msg: " << event.payload.size() << " bytes";
      if (event.type == PendingEvent::kMemberJoined) {
        PostIfCurrent(event.epoch, [&] {
          dispatcher_->OnSessionRemoteUserJoin(RTM_FROM("DeliverPendingEvent"), event.sessionId, event.uid);
        });
      } else {
        DeliverData(event.sessionId, event.uid, event.broadcast, event.payload, event.epoch,
                    RTM_FROM("DeliverPendingEvent"));
      }
      pendingBytes_ -= event.bytes();
      it = pendingEvents_.erase(it);
      continue;
    }
    const int32_t age = static_cast<int32_t>(static_cast<uint32_t>(now - event.createdMs));
    if (age < timeout) {
      // Later events wait behind this one, so the listener sees arrival order.
      ArmChecker(timeout - age);
      break;
    }
    VELA_LOG(ERROR) << "erase timeout event, sessionId: " << event.sessionId << ", pid: " << event.pid
                    << ", uid: " << event.uid << ", type: " << event.type << ", joined: " << event.resolved
                    << ", time_diff: " << age;
    if (event.type == PendingEvent::kMemberJoined) {
      dispatcher_->OnOccurError(RTM_FROM("CheckSessionEvents"), kRemoteUserNotFoundError, kRemoteUserNotFoundText);
      if (options_.report_user_not_found) options_.report_user_not_found(kUserNotFoundAction, event.pid);
    }
    pendingBytes_ -= event.bytes();
    it = pendingEvents_.erase(it);
  }
}

void RtmClientImpl::HandleWhenParticipantJoined(const std::string& uid, const std::string& pid) {
  VELA_LOG(ERROR) << "HandleWhenParticipantJoined, uid: " << uid << ", pid: " << pid;
  {
    std::lock_guard<std::recursive_mutex> lock(eventLock_);
    joinedParticipants_[pid] = uid;
    for (PendingEvent& event : pendingEvents_) {
      if (event.pid == pid) {
        event.uid = uid;
        event.resolved = true;
      }
    }
  }
  CheckSessionEvents();
}

void RtmClientImpl::HandleWhenParticipantLeft(const std::string& uid, const std::string& pid) {
  std::lock_guard<std::recursive_mutex> lock(eventLock_);
  joinedParticipants_.erase(pid);
  auto removed = std::remove_if(pendingEvents_.begin(), pendingEvents_.end(), [&](const PendingEvent& event) {
    if (event.pid != pid) return false;
    pendingBytes_ -= event.bytes();
    return true;
  });
  pendingEvents_.erase(removed, pendingEvents_.end());
}

}  // namespace vela::rtc
