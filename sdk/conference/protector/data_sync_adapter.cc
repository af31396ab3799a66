#include "sdk/conference/protector/data_sync_adapter.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zuv::conference {

namespace {

// The adapters whose deliveries are running on this thread, innermost first.
class DeliveryScope {
 public:
  explicit DeliveryScope(const void* adapter) : adapter_(adapter), outer_(top_) { top_ = this; }
  ~DeliveryScope() { top_ = outer_; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

  static bool Delivering(const void* adapter) {
    for (const DeliveryScope* scope = top_; scope != nullptr; scope = scope->outer_) {
      if (scope->adapter_ == adapter) return true;
    }
    return false;
  }

 private:
  const void* const adapter_;
  DeliveryScope* const outer_;
  static thread_local DeliveryScope* top_;
};

thread_local DeliveryScope* DeliveryScope::top_ = nullptr;

// The last reference released inside one of the adapter's own deliveries:
// its destructor withdraws it from the wrapped object, which waits for the
// wrapped object's lock, held by this very delivery. Another thread does
// that once the delivery has returned.
template <class T>
std::shared_ptr<T> OwnAdapter(T* adapter) {
  return std::shared_ptr<T>(adapter, [](T* p) {
    if (DeliveryScope::Delivering(p)) {
      std::thread([p] { delete p; }).detach();
      return;
    }
    delete p;
  });
}

}  // namespace

LinkCmdDataType ToLinkCmdDataType(DsCmdDataType type) {
  switch (type) {
    case DsCmdDataType::kType1:
      return LinkCmdDataType::kType1;
    case DsCmdDataType::kType2:
      return LinkCmdDataType::kType2;
    default:
      return LinkCmdDataType::kType0;
  }
}

DsCmdDataType ToDsCmdDataType(LinkCmdDataType type) {
  switch (type) {
    case LinkCmdDataType::kType1:
      return DsCmdDataType::kType1;
    case LinkCmdDataType::kType2:
      return DsCmdDataType::kType2;
    default:
      return DsCmdDataType::kType0;
  }
}

std::vector<DsUserInfo> ToDsUserInfos(const std::vector<LinkNodeInfo>& nodes) {
  std::vector<DsUserInfo> users;
  users.reserve(nodes.size());
  for (const LinkNodeInfo& node : nodes) users.push_back(DsUserInfo{node.state == 0, node.pid});
  return users;
}

// ---- DsClientProxy ------------------------------------------------------------

std::shared_ptr<DsClientProxy> DsClientProxy::Create(std::shared_ptr<DsLinkTarget> target) {
  return OwnAdapter(new DsClientProxy(std::move(target)));
}

DsClientProxy::DsClientProxy(std::shared_ptr<DsLinkTarget> target) : target_(std::move(target)) {
  if (target_) target_->SetListener(this);
}

DsClientProxy::~DsClientProxy() {
  if (target_) target_->SetListener(nullptr);
  target_.reset();
}

void DsClientProxy::SetListener(DsClientListener* listener) {
  // The readiness told below counts as a delivery of this adapter.
  DeliveryScope scope(this);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (listener == current_listener_) return;
  if (current_listener_ != nullptr) {
    auto it = std::find(listeners_.begin(), listeners_.end(), current_listener_);
    if (it != listeners_.end()) {
      if (notifying_) {
        *it = nullptr;
      } else {
        listeners_.erase(it);
      }
    }
    if (notifying_) deferred_.erase(std::remove(deferred_.begin(), deferred_.end(), current_listener_),
                                    deferred_.end());
  }
  current_listener_ = listener;
  if (listener == nullptr) return;
  if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
  if (notifying_) {
    if (std::find(deferred_.begin(), deferred_.end(), listener) == deferred_.end())
      deferred_.push_back(listener);
    return;
  }
  listeners_.push_back(listener);
  if (!ready_) return;
  // The readiness came before this listener: it hears it now, as if
  // delivered, so that what it does inside follows the delivery rules.
  notifying_ = true;
  listener->OnReady();
  listeners_.insert(listeners_.end(), deferred_.begin(), deferred_.end());
  deferred_.clear();
  notifying_ = false;
}

std::shared_ptr<DsSession> DsClientProxy::CreateSession(int32_t type,
                                                        const std::string& id,
                                                        const std::string& user_data) {
  if (!target_) return nullptr;
  std::shared_ptr<DsChannelTarget> channel = target_->CreateDsChannel(type, id, user_data);
  if (!channel) return nullptr;
  return DsSessionProxy::Create(std::move(channel), DsSessionKey{type, id});
}

int32_t DsClientProxy::DestroySession(int32_t type, const std::string& id) {
  if (!target_) return -1;
  return target_->DestroyDsChannel(type, id);
}

template <class Call>
void DsClientProxy::Deliver(Call call, Readiness readiness) {
  DeliveryScope scope(this);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (readiness != Readiness::kKept) ready_ = readiness == Readiness::kReady;
  const bool outer_pass = !notifying_;
  notifying_ = true;
  for (size_t i = 0; i < listeners_.size();) {
    DsClientListener* listener = listeners_[i];
    if (listener == nullptr) {
      // The last entry takes the cleared one's place and is examined next.
      listeners_[i] = listeners_.back();
      listeners_.pop_back();
      continue;
    }
    call(*listener);
    ++i;
  }
  if (!outer_pass) return;
  listeners_.insert(listeners_.end(), deferred_.begin(), deferred_.end());
  deferred_.clear();
  notifying_ = false;
}

void DsClientProxy::OnReady() {
  Deliver([](DsClientListener& l) { l.OnReady(); }, Readiness::kReady);
}

void DsClientProxy::OnError(int32_t code) {
  if (code == kDsLinkRebound) {
    // Counted before anything of the new binding is delivered: its users
    // see the change at its first event. The new binding says OnReady once
    // the service attached it.
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      ready_ = false;
    }
    binding_.fetch_add(1);
    return;
  }
  Deliver([code](DsClientListener& l) { l.OnError(code); },
          code == kDsLinkBroken ? Readiness::kNotReady : Readiness::kKept);
}

void DsClientProxy::OnSessionCreated(const LinkSessionKey& key, const std::string& user_data) {
  Deliver([&](DsClientListener& l) { l.OnSessionCreate(DsSessionKey{key.type, key.id}, user_data); });
}

void DsClientProxy::OnSessionClosed(const LinkSessionKey& key, int32_t reason) {
  Deliver([&](DsClientListener& l) { l.OnSessionClose(DsSessionKey{key.type, key.id}, reason); });
}

// ---- DsSessionProxy -----------------------------------------------------------

std::shared_ptr<DsSessionProxy> DsSessionProxy::Create(std::shared_ptr<DsChannelTarget> target,
                                                       DsSessionKey key) {
  return OwnAdapter(new DsSessionProxy(std::move(target), std::move(key)));
}

DsSessionProxy::DsSessionProxy(std::shared_ptr<DsChannelTarget> target, DsSessionKey key)
    : key_(std::move(key)), target_(std::move(target)) {
  if (target_) target_->SetListener(this);
}

DsSessionProxy::~DsSessionProxy() {
  if (target_) target_->SetListener(nullptr);
  target_.reset();
}

void DsSessionProxy::SetListener(DsSessionListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  listener_ = listener;
}

int32_t DsSessionProxy::Join() {
  return target_->Join();
}

int32_t DsSessionProxy::Leave() {
  return target_->Leave();
}

int32_t DsSessionProxy::Close() {
  return target_->Close();
}

int32_t DsSessionProxy::Send(const std::string& receiver, std::string data) {
  return target_->Send(receiver, std::move(data));
}

int32_t DsSessionProxy::Broadcast(std::string data, bool echo, bool uniform) {
  return target_->Broadcast(std::move(data), echo, uniform);
}

int32_t DsSessionProxy::SendCmdData(DsCmdDataType type,
                                    std::string text1,
                                    const std::string& text2,
                                    std::string text3,
                                    uint32_t value) {
  return target_->SendCmdData(ToLinkCmdDataType(type), std::move(text1), text2, std::move(text3),
                              value);
}

int32_t DsSessionProxy::BroadcastCmdData(DsCmdDataType type,
                                         std::string text1,
                                         std::string text2,
                                         uint32_t value,
                                         bool echo) {
  return target_->BroadcastCmdData(ToLinkCmdDataType(type), std::move(text1), std::move(text2),
                                   value, echo);
}

int32_t DsSessionProxy::SetResource(const std::string& resource_id,
                                    int32_t action,
                                    std::string data,
                                    uint32_t request_id) {
  return target_->SetResource(resource_id, action, std::move(data), request_id);
}

std::shared_ptr<DsMsgGroup> DsSessionProxy::GetMsgGroup(const std::string& group_id, bool create) {
  std::shared_ptr<DsMsgGroupTarget> group = target_->GetMsgGroup(group_id, create);
  if (!group) return nullptr;
  return DsMsgGroupProxy::Create(std::move(group));
}

template <class Call>
void DsSessionProxy::Deliver(Call call) {
  DeliveryScope scope(this);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (listener_ != nullptr) call(*listener_);
}

void DsSessionProxy::OnJoinConfirm(int32_t result, const std::string& user_data) {
  Deliver([&](DsSessionListener& l) { l.OnJoinConfirm(result, user_data); });
}

void DsSessionProxy::OnStatusSync() {
  Deliver([](DsSessionListener& l) { l.OnStatusSync(); });
}

void DsSessionProxy::OnServiceStatusChanged(int32_t status, const std::string& extra_info) {
  Deliver([&](DsSessionListener& l) { l.OnServiceStatusChanged(status, extra_info); });
}

void DsSessionProxy::OnLeave(int32_t reason) {
  Deliver([&](DsSessionListener& l) { l.OnLeave(reason); });
}

void DsSessionProxy::OnCloseConfirm(int32_t result) {
  Deliver([&](DsSessionListener& l) { l.OnCloseConfirm(result); });
}

void DsSessionProxy::OnNodeInfoUpdate(const std::vector<LinkNodeInfo>& nodes) {
  Deliver([&](DsSessionListener& l) { l.OnUserInfoUpdate(ToDsUserInfos(nodes)); });
}

void DsSessionProxy::OnDataReceived(const std::string& sender_id, bool broadcast, const std::string& data) {
  Deliver([&](DsSessionListener& l) { l.OnReceive(sender_id, broadcast, data); });
}

void DsSessionProxy::OnCmdDataNotify(const std::string& from_pid,
                                     LinkCmdDataType type,
                                     const std::string& cmd,
                                     const std::string& data) {
  Deliver([&](DsSessionListener& l) { l.OnCmdDataNotify(from_pid, ToDsCmdDataType(type), cmd, data); });
}

void DsSessionProxy::OnCmdDataConfirm(LinkCmdDataType type,
                                      const std::string& data,
                                      uint32_t value1,
                                      uint32_t value2) {
  Deliver([&](DsSessionListener& l) { l.OnCmdDataConfirm(ToDsCmdDataType(type), data, value1, value2); });
}

void DsSessionProxy::OnMessageGroupCreate(const std::string& group_id) {
  Deliver([&](DsSessionListener& l) { l.OnMessageGroupCreate(group_id); });
}

void DsSessionProxy::OnMessageGroupClose(const std::string& group_id) {
  Deliver([&](DsSessionListener& l) { l.OnMessageGroupClose(group_id); });
}

void DsSessionProxy::OnResourceUpdateNotify(const std::string& resource_id,
                                            int32_t action,
                                            const std::string& data) {
  Deliver([&](DsSessionListener& l) { l.OnResourceUpdateNotify(resource_id, action, data); });
}

void DsSessionProxy::OnResourceUpdateConfirm(const std::string& resource_id,
                                             int32_t request_id,
                                             int32_t result) {
  Deliver([&](DsSessionListener& l) { l.OnResourceUpdateConfirm(resource_id, request_id, result); });
}

// ---- DsMsgGroupProxy ----------------------------------------------------------

std::shared_ptr<DsMsgGroupProxy> DsMsgGroupProxy::Create(std::shared_ptr<DsMsgGroupTarget> target) {
  return OwnAdapter(new DsMsgGroupProxy(std::move(target)));
}

DsMsgGroupProxy::DsMsgGroupProxy(std::shared_ptr<DsMsgGroupTarget> target)
    : target_(std::move(target)) {
  if (target_) target_->SetListener(this);
}

DsMsgGroupProxy::~DsMsgGroupProxy() {
  if (target_) target_->SetListener(nullptr);
  target_.reset();
}

void DsMsgGroupProxy::SetListener(DsMsgGroupListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  listener_ = listener;
}

int32_t DsMsgGroupProxy::Join() {
  return target_->Join();
}

int32_t DsMsgGroupProxy::Leave() {
  return target_->Leave();
}

template <class Call>
void DsMsgGroupProxy::Deliver(Call call) {
  DeliveryScope scope(this);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (listener_ != nullptr) call(*listener_);
}

void DsMsgGroupProxy::OnGroupJoinConfirm(int32_t result, const std::string& group_id) {
  Deliver([&](DsMsgGroupListener& l) { l.OnGroupJoinConfirm(result, group_id); });
}

void DsMsgGroupProxy::OnGroupLeaveConfirm(int32_t result, const std::string& group_id) {
  Deliver([&](DsMsgGroupListener& l) { l.OnGroupLeaveConfirm(result, group_id); });
}

void DsMsgGroupProxy::OnMessage(const std::string& data,
                                const std::string& from_pid,
                                const std::string& group_id) {
  Deliver([&](DsMsgGroupListener& l) { l.OnMessage(data, from_pid, group_id); });
}

}  // namespace zuv::conference
