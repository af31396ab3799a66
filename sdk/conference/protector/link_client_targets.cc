#include "sdk/conference/protector/link_client_targets.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zuv::conference {
namespace {

// Deliveries of this layer running on the current thread. An object whose
// destruction withdraws a registration from a link object must not be
// destroyed inside one: the link object's lock is held by that delivery
// (the message group's lock is not even recursive).
thread_local int delivery_depth = 0;

class DeliveryDepth {
 public:
  DeliveryDepth() { ++delivery_depth; }
  ~DeliveryDepth() { --delivery_depth; }
  DeliveryDepth(const DeliveryDepth&) = delete;
  DeliveryDepth& operator=(const DeliveryDepth&) = delete;
};

// Owned by the returned pointer; the last release inside a delivery of this
// layer deletes on another thread once that delivery has let go.
template <class T>
std::shared_ptr<T> OwnDeferred(T* object) {
  return std::shared_ptr<T>(object, [](T* p) {
    if (delivery_depth > 0) {
      std::thread([p] { delete p; }).detach();
      return;
    }
    delete p;
  });
}

LinkCmdDataType FromLinkKind(mvx::DsCmdDataType type) {
  switch (type) {
    case mvx::DsCmdDataType::kType1:
      return LinkCmdDataType::kType1;
    case mvx::DsCmdDataType::kType2:
      return LinkCmdDataType::kType2;
    default:
      return LinkCmdDataType::kType0;
  }
}

mvx::DsCmdDataType ToLinkKind(LinkCmdDataType type) {
  switch (type) {
    case LinkCmdDataType::kType1:
      return mvx::DsCmdDataType::kType1;
    case LinkCmdDataType::kType2:
      return mvx::DsCmdDataType::kType2;
    default:
      return mvx::DsCmdDataType::kNone;
  }
}

// One listener slot guarded by the lock its deliveries take.
template <class Listener>
class ListenerSlot {
 public:
  void Set(Listener* listener) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_ = listener;
  }
  template <class Call>
  void Deliver(Call&& call) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (listener_ != nullptr) call(*listener_);
  }

 private:
  std::recursive_mutex mutex_;
  Listener* listener_ = nullptr;
};

// The live targets of one link object, in order of creation. The list's
// lock is never held while a target is called.
template <class Target>
class TargetList {
 public:
  void Add(const std::shared_ptr<Target>& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(target);
  }
  void Remove(const Target* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.erase(std::remove_if(targets_.begin(), targets_.end(),
                                  [target](const std::weak_ptr<Target>& weak) {
                                    auto live = weak.lock();
                                    return !live || live.get() == target;
                                  }),
                   targets_.end());
  }
  template <class Call>
  void Deliver(Call&& call) {
    std::vector<std::shared_ptr<Target>> live;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live.reserve(targets_.size());
      for (const auto& weak : targets_)
        if (auto target = weak.lock()) live.push_back(std::move(target));
    }
    for (const auto& target : live) target->Deliver(call);
  }

 private:
  std::mutex mutex_;
  // Weak: a target goes with its adapter; its destructor removes it.
  std::vector<std::weak_ptr<Target>> targets_;
};

class GroupTarget;
class ChannelTarget;
class Registry;

// The one listener of a link message group; fans out to its targets.
class GroupHub final : public mvx::DsMsgGroupListener {
 public:
  explicit GroupHub(std::shared_ptr<mvx::DsChannel::MsgGroup> group) : group_(std::move(group)) {}
  // The group may outlive the hub (its session can hold it): no event may
  // reach the hub once it is gone. Never destroyed inside its own delivery
  // (its holders defer their destruction out of deliveries).
  ~GroupHub() override { group_->SetListener(nullptr); }
  mvx::DsChannel::MsgGroup& group() { return *group_; }
  TargetList<GroupTarget>& targets() { return targets_; }
  void Withdraw() { group_->SetListener(nullptr); }

  void OnGroupJoinConfirm(int32_t result, const std::string& group_id) override;
  void OnGroupLeaveConfirm(int32_t result, const std::string& group_id) override;
  void OnMessage(const std::string& data, const std::string& from_pid, const std::string& group_id) override;

 private:
  const std::shared_ptr<mvx::DsChannel::MsgGroup> group_;
  TargetList<GroupTarget> targets_;
};

// The one listener of a link data-sync channel; fans out to its targets and
// keeps the channel's message groups (one wrapper per id).
class ChannelHub final : public mvx::DsChannelListener {
 public:
  explicit ChannelHub(const std::shared_ptr<mvx::DsChannel>& channel) : channel_(channel) {}
  std::weak_ptr<mvx::DsChannel>& channel() { return channel_; }
  TargetList<ChannelTarget>& targets() { return targets_; }
  // The hub of the group, made when `create` is set and the channel yields
  // one; null otherwise.
  std::shared_ptr<GroupHub> Group(mvx::DsChannel& channel, const std::string& group_id, bool create);
  // Withdraws the hub and its groups' hubs from a channel still alive.
  void Withdraw();

  void OnJoinConfirm(int32_t result, const std::string& user_data) override;
  void OnStatusSync() override;
  void OnServiceStatusChanged(int32_t status, const std::string& ext_info) override;
  void OnLeave(int32_t reason) override;
  void OnCloseConfirm(int32_t result) override;
  void OnNodeInfoUpdate(const std::vector<mvx::DsNodeInfo>& nodes) override;
  void OnDataReceived(const std::string& from_pid, bool broadcast, const std::string& data) override;
  void OnCmdDataNotify(const std::string& from_pid, mvx::DsCmdDataType type, const std::string& cmd,
                       const std::string& data) override;
  void OnCmdDataConfirm(mvx::DsCmdDataType type, const std::string& cmd, uint32_t request_id,
                        uint32_t result) override;
  void OnMessageGroupCreate(const std::string& group_id) override;
  void OnMessageGroupClose(const std::string& group_id) override;
  void OnResourceUpdateNotify(const std::string& resource_id, int32_t action, const std::string& data) override;
  void OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id, int32_t result) override;

 private:
  std::weak_ptr<mvx::DsChannel> channel_;
  TargetList<ChannelTarget> targets_;
  std::mutex groups_mutex_;
  std::map<std::string, std::shared_ptr<GroupHub>> groups_;
};

// The hubs of one link client's channels. Hubs stay registered with their
// channel while the registry lives, so a channel never has two hubs that
// could withdraw each other's registration; the registry goes with the last
// target of the link client and withdraws the hubs of channels still alive.
class Registry {
 public:
  static std::shared_ptr<Registry> Create() { return OwnDeferred(new Registry()); }
  ~Registry();
  std::shared_ptr<ChannelHub> Hub(const std::shared_ptr<mvx::DsChannel>& channel);

 private:
  Registry() = default;
  std::mutex mutex_;
  std::map<const mvx::DsChannel*, std::shared_ptr<ChannelHub>> hubs_;
  std::vector<std::shared_ptr<ChannelHub>> retired_;
};

class GroupTarget final : public DsMsgGroupTarget {
 public:
  GroupTarget(std::shared_ptr<Registry> registry, std::shared_ptr<mvx::DsChannel> channel,
              std::shared_ptr<GroupHub> hub)
      : registry_(std::move(registry)), channel_(std::move(channel)), hub_(std::move(hub)) {}
  ~GroupTarget() override { hub_->targets().Remove(this); }

  void SetListener(Listener* listener) override { slot_.Set(listener); }
  int32_t Join() override { return hub_->group().Join(); }
  int32_t Leave() override { return hub_->group().Leave(); }

  template <class Call>
  void Deliver(Call& call) {
    slot_.Deliver(call);
  }

 private:
  const std::shared_ptr<Registry> registry_;
  const std::shared_ptr<mvx::DsChannel> channel_;
  const std::shared_ptr<GroupHub> hub_;
  ListenerSlot<Listener> slot_;
};

class ChannelTarget final : public DsChannelTarget {
 public:
  ChannelTarget(std::shared_ptr<Registry> registry, std::shared_ptr<mvx::DsChannel> channel,
                std::shared_ptr<ChannelHub> hub)
      : registry_(std::move(registry)), channel_(std::move(channel)), hub_(std::move(hub)) {}
  ~ChannelTarget() override { hub_->targets().Remove(this); }

  void SetListener(Listener* listener) override { slot_.Set(listener); }
  int32_t Join() override { return channel_->Join(); }
  int32_t Leave() override { return channel_->Leave(); }
  int32_t Close() override { return channel_->Close(); }
  int32_t Send(const std::string& receiver, std::string data) override {
    return channel_->Send(receiver, std::move(data));
  }
  int32_t Broadcast(std::string data, bool echo, bool uniform) override {
    return channel_->Broadcast(std::move(data), echo, uniform);
  }
  int32_t SendCmdData(LinkCmdDataType type, std::string text1, const std::string& text2, std::string text3,
                      uint32_t value) override {
    return channel_->SendCmdData(ToLinkKind(type), std::move(text1), text2, std::move(text3), value);
  }
  int32_t BroadcastCmdData(LinkCmdDataType type, std::string text1, std::string text2, uint32_t value,
                           bool echo) override {
    return channel_->BroadcastCmdData(ToLinkKind(type), std::move(text1), std::move(text2), value, echo);
  }
  int32_t SetResource(const std::string& resource_id, int32_t action, std::string data,
                      uint32_t request_id) override {
    return channel_->SetResource(resource_id, action, std::move(data), request_id);
  }
  std::shared_ptr<DsMsgGroupTarget> GetMsgGroup(const std::string& group_id, bool create) override {
    std::shared_ptr<GroupHub> group = hub_->Group(*channel_, group_id, create);
    if (!group) return nullptr;
    auto target = OwnDeferred(new GroupTarget(registry_, channel_, group));
    group->targets().Add(target);
    return target;
  }

  template <class Call>
  void Deliver(Call& call) {
    slot_.Deliver(call);
  }

 private:
  const std::shared_ptr<Registry> registry_;
  const std::shared_ptr<mvx::DsChannel> channel_;
  const std::shared_ptr<ChannelHub> hub_;
  ListenerSlot<Listener> slot_;
};

class LinkTarget final : public DsLinkTarget, public mvx::LinkClientListener {
 public:
  explicit LinkTarget(std::shared_ptr<mvx::LinkClient> link)
      : link_(std::move(link)), registry_(Registry::Create()) {}
  // Withdraws from the link client first: it may be delivering.
  ~LinkTarget() override { link_->SetListener(nullptr); }
  void Register() { link_->SetListener(this); }

  void SetListener(Listener* listener) override { slot_.Set(listener); }
  std::shared_ptr<DsChannelTarget> CreateDsChannel(int32_t type, const std::string& id,
                                                   const std::string& user_data) override {
    std::shared_ptr<mvx::DsChannel> channel = link_->CreateDsChannel(type, id, user_data);
    if (!channel) return nullptr;
    std::shared_ptr<ChannelHub> hub = registry_->Hub(channel);
    auto target = OwnDeferred(new ChannelTarget(registry_, std::move(channel), hub));
    hub->targets().Add(target);
    return target;
  }
  int32_t DestroyDsChannel(int32_t type, const std::string& id) override {
    return link_->DestroyDsChannel(type, id);
  }

  void OnReady() override {
    DeliveryDepth depth;
    slot_.Deliver([](Listener& l) { l.OnReady(); });
  }
  void OnError(int32_t code) override {
    DeliveryDepth depth;
    slot_.Deliver([code](Listener& l) { l.OnError(code); });
  }
  void OnSessionCreate(const mvx::DsSessionKey& key, const std::string& user_data) override {
    DeliveryDepth depth;
    const LinkSessionKey copy{key.type, key.id};
    slot_.Deliver([&](Listener& l) { l.OnSessionCreated(copy, user_data); });
  }
  void OnSessionClose(const mvx::DsSessionKey& key, int32_t reason) override {
    DeliveryDepth depth;
    const LinkSessionKey copy{key.type, key.id};
    slot_.Deliver([&](Listener& l) { l.OnSessionClosed(copy, reason); });
  }

 private:
  const std::shared_ptr<mvx::LinkClient> link_;
  const std::shared_ptr<Registry> registry_;
  ListenerSlot<Listener> slot_;
};

// ---- Hubs -----------------------------------------------------------------------

void GroupHub::OnGroupJoinConfirm(int32_t result, const std::string& group_id) {
  DeliveryDepth depth;
  targets_.Deliver([&](DsMsgGroupTarget::Listener& l) { l.OnGroupJoinConfirm(result, group_id); });
}

void GroupHub::OnGroupLeaveConfirm(int32_t result, const std::string& group_id) {
  DeliveryDepth depth;
  targets_.Deliver([&](DsMsgGroupTarget::Listener& l) { l.OnGroupLeaveConfirm(result, group_id); });
}

void GroupHub::OnMessage(const std::string& data, const std::string& from_pid, const std::string& group_id) {
  DeliveryDepth depth;
  targets_.Deliver([&](DsMsgGroupTarget::Listener& l) { l.OnMessage(data, from_pid, group_id); });
}

std::shared_ptr<GroupHub> ChannelHub::Group(mvx::DsChannel& channel, const std::string& group_id, bool create) {
  std::lock_guard<std::mutex> lock(groups_mutex_);
  auto it = groups_.find(group_id);
  if (it != groups_.end()) return it->second;
  if (!create) return nullptr;
  std::shared_ptr<mvx::DsChannel::MsgGroup> group = channel.CreateMsgGroup(group_id);
  if (!group) return nullptr;
  auto hub = std::make_shared<GroupHub>(std::move(group));
  // A new group wrapper: nothing delivers through it yet.
  hub->group().SetListener(hub.get());
  groups_.emplace(group_id, hub);
  return hub;
}

void ChannelHub::Withdraw() {
  std::map<std::string, std::shared_ptr<GroupHub>> groups;
  {
    std::lock_guard<std::mutex> lock(groups_mutex_);
    groups.swap(groups_);
  }
  for (auto& [id, group] : groups) group->Withdraw();
  if (auto channel = channel_.lock()) channel->SetListener(nullptr);
}

void ChannelHub::OnJoinConfirm(int32_t result, const std::string& user_data) {
  DeliveryDepth depth;
  targets_.Deliver([&](DsChannelTarget::Listener& l) { l.OnJoinConfirm(result, user_data); });
}

void ChannelHub::OnStatusSync() {
  DeliveryDepth depth;
  targets_.Deliver([](DsChannelTarget::Listener& l) { l.OnStatusSync(); });
}

void ChannelHub::OnServiceStatusChanged(int32_t status, const std::string& ext_info) {
  DeliveryDepth depth;
  targets_.Deliver([&](DsChannelTarget::Listener& l) { l.OnServiceStatusChanged(status, ext_info); });
}

void ChannelHub::OnLeave(int32_t reason) {
  DeliveryDepth depth;
  targets_.Deliver([reason](DsChannelTarget::Listener& l) { l.OnLeave(reason); });
}

void ChannelHub::OnCloseConfirm(int32_t result) {
  DeliveryDepth depth;
  targets_.Deliver([result](DsChannelTarget::Listener& l) { l.OnCloseConfirm(result); });
}

void ChannelHub::OnNodeInfoUpdate(const std::vector<mvx::DsNodeInfo>& nodes) {
  DeliveryDepth depth;
  std::vector<LinkNodeInfo> copy;
  copy.reserve(nodes.size());
  for (const mvx::DsNodeInfo& node : nodes) copy.push_back(LinkNodeInfo{node.state, node.pid});
  targets_.Deliver([&](DsChannelTarget::Listener& l) { l.OnNodeInfoUpdate(copy); });
}

void ChannelHub::OnDataReceived(const std::string& from_pid, bool broadcast, const std::string& data) {
  DeliveryDepth depth;
  targets_.Deliver([&](DsChannelTarget::Listener& l) { l.OnDataReceived(from_pid, broadcast, data); });
}

void ChannelHub::OnCmdDataNotify(const std::string& from_pid, mvx::DsCmdDataType type, const std::string& cmd,
                                 const std::string& data) {
  DeliveryDepth depth;
  const LinkCmdDataType kind = FromLinkKind(type);
  targets_.Deliver([&](DsChannelTarget::Listener& l) { l.OnCmdDataNotify(from_pid, kind, cmd, data); });
}

void ChannelHub::OnCmdDataConfirm(mvx::DsCmdDataType type, const std::string& cmd, uint32_t request_id,
                                  uint32_t result) {
  DeliveryDepth depth;
  const LinkCmdDataType kind = FromLinkKind(type);
  targets_.Deliver([&](DsChannelTarget::Listener& l) { l.OnCmdDataConfirm(kind, cmd, request_id, result); });
}

void ChannelHub::OnMessageGroupCreate(const std::string& group_id) {
  DeliveryDepth depth;
  targets_.Deliver([&](DsChannelTarget::Listener& l) { l.OnMessageGroupCreate(group_id); });
}

void ChannelHub::OnMessageGroupClose(const std::string& group_id) {
  DeliveryDepth depth;
  targets_.Deliver([&](DsChannelTarget::Listener& l) { l.OnMessageGroupClose(group_id); });
}

void ChannelHub::OnResourceUpdateNotify(const std::string& resource_id, int32_t action, const std::string& data) {
  DeliveryDepth depth;
  targets_.Deliver([&](DsChannelTarget::Listener& l) { l.OnResourceUpdateNotify(resource_id, action, data); });
}

void ChannelHub::OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id, int32_t result) {
  DeliveryDepth depth;
  targets_.Deliver(
      [&](DsChannelTarget::Listener& l) { l.OnResourceUpdateConfirm(resource_id, request_id, result); });
}

// ---- Registry ---------------------------------------------------------------------

Registry::~Registry() {
  for (auto& [channel, hub] : hubs_) hub->Withdraw();
}

std::shared_ptr<ChannelHub> Registry::Hub(const std::shared_ptr<mvx::DsChannel>& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Hubs of channels that are gone deliver nothing more; a new channel may
  // reuse such a channel's address. Not inside a delivery: a group of such a
  // channel may be the one delivering.
  if (delivery_depth == 0) retired_.clear();
  for (auto it = hubs_.begin(); delivery_depth == 0 && it != hubs_.end();) {
    if (it->second->channel().expired()) {
      it = hubs_.erase(it);
    } else {
      ++it;
    }
  }
  auto& hub = hubs_[channel.get()];
  if (hub && hub->channel().lock() != channel) {
    // A gone channel's address: its hub goes at the next prune.
    retired_.push_back(std::move(hub));
    hub.reset();
  }
  if (!hub) {
    hub = std::make_shared<ChannelHub>(channel);
    channel->SetListener(hub.get());
  }
  return hub;
}

}  // namespace

std::shared_ptr<DsLinkTarget> MakeLinkClientTarget(std::shared_ptr<mvx::LinkClient> link) {
  if (!link) return nullptr;
  auto target = OwnDeferred(new LinkTarget(std::move(link)));
  target->Register();
  return target;
}

std::shared_ptr<DsClientProxy> MakeLinkClientProxy(std::shared_ptr<mvx::LinkClient> link) {
  std::shared_ptr<DsLinkTarget> target = MakeLinkClientTarget(std::move(link));
  if (!target) return nullptr;
  return DsClientProxy::Create(std::move(target));
}

}  // namespace zuv::conference
