/*
 * Simulates data sync sessions inside one process: a service creates sessions, and a shared hub
 * records what they send and knows which sessions are joined under each key. Calls return at once,
 * and their effects reach listeners later as tasks posted on the hub's line. Those tasks hold
 * sessions weakly, so a session destroyed in the meantime is skipped. The hub's settings decide
 * whether sessions are created, how a join is confirmed and what sending returns.
 */
#include "testing/ds_fake/fake_data_sync.h"

#include <algorithm>

namespace vela::testing {

std::vector<FakeDataSyncHub::Sent> FakeDataSyncHub::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

void FakeDataSyncHub::ClearSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.clear();
}

void FakeDataSyncHub::Record(Sent sent) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.push_back(std::move(sent));
}

// Returns a snapshot, so callers post deliveries without holding the hub's mutex.
std::vector<std::weak_ptr<FakeDataSyncSession>> FakeDataSyncHub::Others(const Key& key,
                                                                        const FakeDataSyncSession* self) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::weak_ptr<FakeDataSyncSession>> others;
  auto it = members_.find(key);
  if (it == members_.end())
    return others;
  for (const auto& weak : it->second) {
    std::shared_ptr<FakeDataSyncSession> member = weak.lock();
    if (member && member.get() != self)
      others.push_back(weak);
  }
  return others;
}

void FakeDataSyncHub::SetMember(const Key& key, const std::shared_ptr<FakeDataSyncSession>& session, bool joined) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& list = members_[key];
  // Removing the session before adding it keeps one entry per session even if it joins twice, and
  // expired entries go in the same pass. With A, an expired B and C listed, A joining again gives
  // C, A.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::weak_ptr<FakeDataSyncSession>& weak) {
                              std::shared_ptr<FakeDataSyncSession> member = weak.lock();
                              return !member || member == session;
                            }),
             list.end());
  if (joined)
    list.push_back(session);
}

std::shared_ptr<zuv::base::DataSyncSession> FakeDataSyncService::CreateSession(int32_t kind,
                                                                               const std::string& id,
                                                                               const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the refusal below, so created() also lists requests that got null.
    created_.push_back({kind, id, text});
  }
  if (!hub_->create_sessions_.load())
    return nullptr;
  return std::make_shared<FakeDataSyncSession>(hub_, participant_id_, kind, id);
}

std::vector<FakeDataSyncService::Created> FakeDataSyncService::created() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}

void FakeDataSyncSession::SetListener(zuv::base::DataSyncSessionListener* listener) {
  // Waits for a delivery in progress on another thread.
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  listener_ = listener;
}

void FakeDataSyncSession::Deliver(const std::function<void(zuv::base::DataSyncSessionListener*)>& call) {
  // Held during the callback, and recursive so that a listener may call SetListener from inside it
  // without deadlock.
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  if (listener_)
    call(listener_);
}

void FakeDataSyncSession::DeliverLater(std::function<void(zuv::base::DataSyncSessionListener*)> call) {
  std::weak_ptr<FakeDataSyncSession> weak = weak_from_this();
  hub_->line_.PostReliable([weak, call = std::move(call)] {
    if (std::shared_ptr<FakeDataSyncSession> self = weak.lock())
      self->Deliver(call);
  });
}

void FakeDataSyncSession::ToOthers(std::function<void(zuv::base::DataSyncSessionListener*)> call) {
  // Recipients are fixed now: a session joining later misses this call, while one that leaves
  // before the task runs still gets it if it is alive and has a listener.
  for (const auto& weak : hub_->Others(key_, this)) {
    hub_->line_.Post([weak, call] {
      if (std::shared_ptr<FakeDataSyncSession> member = weak.lock())
        member->Deliver(call);
    });
  }
}

int32_t FakeDataSyncSession::Join() {
  const int32_t result = hub_->join_confirm_.load();
  // Membership starts here, before the confirmation is delivered. With a nonzero result the
  // session is not added, yet Join still returns 0 and the failure arrives only through
  // OnJoinConfirm. shared_from_this needs a session owned by a shared_ptr, as CreateSession makes
  // it.
  if (result == 0)
    hub_->SetMember(key_, shared_from_this(), true);
  DeliverLater([result](zuv::base::DataSyncSessionListener* l) { l->OnJoinConfirm(result); });
  return 0;
}

int32_t FakeDataSyncSession::Leave() {
  hub_->SetMember(key_, shared_from_this(), false);
  DeliverLater([](zuv::base::DataSyncSessionListener* l) { l->OnLeave(0); });
  return 0;
}

int32_t FakeDataSyncSession::Close() {
  hub_->SetMember(key_, shared_from_this(), false);
  DeliverLater([](zuv::base::DataSyncSessionListener* l) { l->OnCloseConfirm(0); });
  return 0;
}

int32_t FakeDataSyncSession::Send(const std::string& receiver, std::string data) {
  // Recorded before send_result_ is checked, so refused sends show up in sent() too.
  hub_->Record({participant_id_, FakeDataSyncHub::Kind::kSend, receiver, 0, data});
  if (hub_->send_result_.load() != 0)
    return hub_->send_result_.load();
  for (const auto& weak : hub_->Others(key_, this)) {
    std::shared_ptr<FakeDataSyncSession> member = weak.lock();
    // The loop goes on after a match: if two other sessions under the key share the receiver's id,
    // both get the data. With no match nothing is posted and Send still returns 0.
    if (!member || member->participant_id() != receiver)
      continue;
    hub_->line_.Post([weak, from = participant_id_, data] {
      // Capturing by reference is fine because Deliver runs the call before it returns.
      if (std::shared_ptr<FakeDataSyncSession> m = weak.lock())
        m->Deliver([&](zuv::base::DataSyncSessionListener* l) { l->OnReceive(from, false, data); });
    });
  }
  return 0;
}

int32_t FakeDataSyncSession::Broadcast(std::string data) {
  hub_->Record({participant_id_, FakeDataSyncHub::Kind::kBroadcast, "", 0, data});
  if (hub_->send_result_.load() != 0)
    return hub_->send_result_.load();
  ToOthers([from = participant_id_, data = std::move(data)](zuv::base::DataSyncSessionListener* l) {
    l->OnReceive(from, true, data);
  });
  return 0;
}

int32_t FakeDataSyncSession::SetResource(const std::string& resource_id, int32_t action, std::string data) {
  // The resource id takes the slot that holds the receiver in Send, and the action the slot that
  // is 0 there. `data` is copied here because it is moved into the delivery below.
  hub_->Record({participant_id_, FakeDataSyncHub::Kind::kResource, resource_id, action, data});
  if (hub_->send_result_.load() != 0)
    return hub_->send_result_.load();
  ToOthers([resource_id, action, data = std::move(data)](zuv::base::DataSyncSessionListener* l) {
    l->OnResourceUpdateNotify(resource_id, action, data);
  });
  return 0;
}

}  // namespace vela::testing
