#include "src/rtm/rtm_session_proxy.h"

#include <utility>

namespace vela::rtc {

RtmSessionProxy::RtmSessionProxy(std::string sessionId, std::shared_ptr<zuv::conference::DsSession> session)
    : session_id_(std::move(sessionId)), session_(std::move(session)) {
  if (session_ != nullptr) session_->SetListener(this);
}

RtmSessionProxy::~RtmSessionProxy() {
  if (session_ != nullptr) session_->SetListener(nullptr);
}

int RtmSessionProxy::Join() { return session_ ? session_->Join() : -1; }

int RtmSessionProxy::Leave() { return session_ ? session_->Leave() : -1; }

int RtmSessionProxy::Close() { return session_ ? session_->Close() : -1; }

int RtmSessionProxy::Send(const std::string& target, std::string data) {
  return session_ ? session_->Send(target, std::move(data)) : -1;
}

int RtmSessionProxy::Broadcast(std::string data, bool echo, bool uniform) {
  return session_ ? session_->Broadcast(std::move(data), echo, uniform) : -1;
}

int RtmSessionProxy::SetResource(const std::string& rscId, int action, std::string value, uint32_t requestId) {
  return session_ ? session_->SetResource(rscId, action, std::move(value), requestId) : -1;
}

void RtmSessionProxy::OnJoinConfirm(int32_t result, const std::string& user_data) {
  if (RtmSessionEventSink* s = sink()) s->OnJoinConfirm(session_id_, result, user_data);
}

void RtmSessionProxy::OnStatusSync() {
  if (RtmSessionEventSink* s = sink()) s->OnStatusSync(session_id_);
}

void RtmSessionProxy::OnServiceStatusChanged(int32_t, const std::string&) {}

void RtmSessionProxy::OnLeave(int32_t reason) {
  if (RtmSessionEventSink* s = sink()) s->OnLeave(session_id_, reason);
}

void RtmSessionProxy::OnCloseConfirm(int32_t result) {
  if (RtmSessionEventSink* s = sink()) s->OnCloseConfirm(session_id_, result);
}

void RtmSessionProxy::OnUserInfoUpdate(const std::vector<zuv::conference::DsUserInfo>& users) {
  RtmSessionEventSink* s = sink();
  if (s == nullptr) return;
  std::vector<RtmSessionNodeInfo> nodes;
  nodes.reserve(users.size());
  for (const zuv::conference::DsUserInfo& user : users) nodes.push_back({user.joined ? 0 : 1, user.pid});
  s->OnUserInfoUpdate(session_id_, nodes);
}

void RtmSessionProxy::OnReceive(const std::string& sender_id, bool broadcast, const std::string& data) {
  if (RtmSessionEventSink* s = sink()) s->OnReceive(session_id_, sender_id, broadcast, data);
}

void RtmSessionProxy::OnCmdDataNotify(const std::string& from_pid, zuv::conference::DsCmdDataType type,
                                      const std::string& cmd, const std::string& data) {
  if (RtmSessionEventSink* s = sink()) s->OnSessionCmdData(session_id_, from_pid, static_cast<int>(type), cmd, data);
}

void RtmSessionProxy::OnCmdDataConfirm(zuv::conference::DsCmdDataType type, const std::string& cmd,
                                       uint32_t request_id, uint32_t result) {
  if (RtmSessionEventSink* s = sink()) {
    s->OnSessionCmdDataConfirm(session_id_, static_cast<int>(type), cmd, static_cast<int>(request_id),
                               static_cast<int>(result));
  }
}

void RtmSessionProxy::OnMessageGroupCreate(const std::string&) {}

void RtmSessionProxy::OnMessageGroupClose(const std::string&) {}

void RtmSessionProxy::OnResourceUpdateNotify(const std::string& resource_id, int32_t action,
                                             const std::string& data) {
  if (RtmSessionEventSink* s = sink()) s->OnResourceUpdateNotify(session_id_, resource_id, action, data);
}

void RtmSessionProxy::OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id, int32_t result) {
  if (RtmSessionEventSink* s = sink()) s->OnResourceUpdateConfirm(session_id_, resource_id, request_id, result);
}

}  // namespace vela::rtc
