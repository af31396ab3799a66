/*
 * Connects a data-sync session and one stored callback in both directions. Operations go straight
 * to the session and hand back its result unchanged. Events come in through the listener
 * overrides, are converted where the two sides' types differ, and end in Deliver, which first pins
 * the channel and then calls the callback under the mutex. The callback is held as a raw pointer,
 * so whoever sets it must remove it before destroying it.
 */
#include "src/rtm/ds_session_channel.h"

#include <utility>

namespace vela::rtc {

// Registration waits until a shared_ptr owns the object: inside the constructor weak_from_this is
// still empty, so Deliver would drop an event that came that early.
std::shared_ptr<DsSessionChannel> DsSessionChannel::Create(std::shared_ptr<zuv::conference::DsSession> session) {
  if (session == nullptr) return nullptr;
  std::shared_ptr<DsSessionChannel> channel(new DsSessionChannel(std::move(session)));
  channel->session_->SetListener(channel.get());
  return channel;
}

DsSessionChannel::DsSessionChannel(std::shared_ptr<zuv::conference::DsSession> session)
    : session_(std::move(session)) {}

// No null check is needed, because Create refuses a null session and session_ is const.
DsSessionChannel::~DsSessionChannel() { session_->SetListener(nullptr); }

// Replaces an earlier callback without telling it. Null is accepted and silences events until the
// next call.
int DsSessionChannel::SetCallback(Callback* callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  callback_ = callback;
  return 0;
}

void DsSessionChannel::RemoveCallback(Callback* callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The comparison keeps a late removal from clearing a successor: after setting A and then B,
  // removing A leaves B in place.
  if (callback_ == callback) callback_ = nullptr;
}

int DsSessionChannel::Join() { return session_->Join(); }
int DsSessionChannel::Leave() { return session_->Leave(); }
int DsSessionChannel::Close() { return session_->Close(); }

int DsSessionChannel::Send(const std::string& target, std::string data) {
  return session_->Send(target, std::move(data));
}

int DsSessionChannel::Broadcast(std::string data, bool flag1, bool flag2) {
  return session_->Broadcast(std::move(data), flag1, flag2);
}

int DsSessionChannel::SetResource(const std::string& rscId, int action, std::string value, uint32_t requestId) {
  return session_->SetResource(rscId, action, std::move(value), requestId);
}

// Runs call at most once, on the thread that raised the event and before returning, so the
// overrides can capture their arguments by reference.
template <class Call>
void DsSessionChannel::Deliver(Call call) {
  // A callback may drop the last reference to this channel; the reference
  // taken here outlives the lock. During destruction the lock fails and the
  // event is dropped.
  std::shared_ptr<DsSessionChannel> keep = weak_from_this().lock();
  if (keep == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // With no callback set the event is lost, not queued for a later one.
  if (callback_ != nullptr) call(callback_);
}

void DsSessionChannel::OnJoinConfirm(int32_t result, const std::string& user_data) {
  Deliver([&](Callback* c) { c->onJoinConfirm(result, user_data); });
}

void DsSessionChannel::OnStatusSync() {
  Deliver([&](Callback* c) { c->onStatusSync(); });
}

void DsSessionChannel::OnServiceStatusChanged(int32_t status, const std::string& extra_info) {
  Deliver([&](Callback* c) { c->onServiceStatusChanged(status, extra_info); });
}

void DsSessionChannel::OnLeave(int32_t reason) {
  Deliver([&](Callback* c) { c->onLeave(reason); });
}

void DsSessionChannel::OnCloseConfirm(int32_t result) {
  Deliver([&](Callback* c) { c->onCloseConfirm(result); });
}

void DsSessionChannel::OnUserInfoUpdate(const std::vector<zuv::conference::DsUserInfo>& users) {
  // The list is built before Deliver takes the mutex, so the lock is not held for the copying. An
  // empty update still reaches the callback, as an empty list.
  std::vector<RtmSessionNodeInfo> nodes;
  nodes.reserve(users.size());
  for (const zuv::conference::DsUserInfo& user : users) nodes.push_back({user.joined ? 0 : 1, user.pid});
  Deliver([&](Callback* c) { c->onNodeInfoUpdate(nodes); });
}

void DsSessionChannel::OnReceive(const std::string& sender_id, bool flag, const std::string& data) {
  Deliver([&](Callback* c) { c->onSessionData(sender_id, flag, data); });
}

void DsSessionChannel::OnCmdDataNotify(const std::string& from_pid, zuv::conference::DsCmdDataType type,
                                       const std::string& cmd, const std::string& data) {
  Deliver([&](Callback* c) { c->onSessionCmdData(from_pid, static_cast<int>(type), cmd, data); });
}

void DsSessionChannel::OnCmdDataConfirm(zuv::conference::DsCmdDataType type, const std::string& data,
                                        uint32_t value1, uint32_t value2) {
  Deliver([&](Callback* c) {
    // The unsigned values are cast back to int, so a negative result survives the trip: 0xFFFFFFFF
    // arrives as -1, while 7 stays 7.
    c->onSessionCmdDataConfirm(static_cast<int>(type), data, static_cast<int>(value1), static_cast<int>(value2));
  });
}

void DsSessionChannel::OnMessageGroupCreate(const std::string& group_id) {
  Deliver([&](Callback* c) { c->onMessageGroupCreate(group_id); });
}

void DsSessionChannel::OnMessageGroupClose(const std::string& group_id) {
  Deliver([&](Callback* c) { c->onMessageGroupClose(group_id); });
}

void DsSessionChannel::OnResourceUpdateNotify(const std::string& resource_id, int32_t action,
                                              const std::string& data) {
  Deliver([&](Callback* c) { c->onResourceUpdateNotify(resource_id, action, data); });
}

void DsSessionChannel::OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id,
                                               int32_t result) {
  Deliver([&](Callback* c) { c->onResourceUpdateConfirm(resource_id, request_id, result); });
}

}  // namespace vela::rtc
