#include "sdk/conference/client/data_sync_service_adapter.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "sdk/base/rmcc/remote_channel_factory.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::conference {
namespace {

// Deliveries of a session adapter running on this thread: a session whose
// last reference goes inside one is deleted once the delivery has let its
// lock go.
thread_local int delivery_depth = 0;

class DsRemoteControlSession final : public zuv::base::DataSyncSession, public DsSessionListener {
 public:
  static std::shared_ptr<DsRemoteControlSession> Create(std::shared_ptr<DsClient> client,
                                                        std::shared_ptr<DsSession> session) {
    std::shared_ptr<DsRemoteControlSession> made(
        new DsRemoteControlSession(std::move(client), std::move(session)), [](DsRemoteControlSession* p) {
          if (delivery_depth > 0) {
            std::thread([p] { delete p; }).detach();
            return;
          }
          delete p;
        });
    made->session_->SetListener(made.get());
    return made;
  }
  ~DsRemoteControlSession() override { session_->SetListener(nullptr); }

  void SetListener(zuv::base::DataSyncSessionListener* listener) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_ = listener;
  }
  int32_t Join() override { return session_->Join(); }
  int32_t Leave() override { return session_->Leave(); }
  int32_t Close() override { return session_->Close(); }
  int32_t Send(const std::string& receiver, std::string data) override {
    return session_->Send(receiver, std::move(data));
  }
  // The sender does not hear its own data back.
  int32_t Broadcast(std::string data) override { return session_->Broadcast(std::move(data), false, false); }
  int32_t SetResource(const std::string& resource_id, int32_t action, std::string data) override {
    return session_->SetResource(resource_id, action, std::move(data), next_request_id_.fetch_add(1));
  }

  void OnJoinConfirm(int32_t result, const std::string&) override {
    Deliver([result](zuv::base::DataSyncSessionListener& l) { l.OnJoinConfirm(result); });
  }
  void OnLeave(int32_t reason) override {
    Deliver([reason](zuv::base::DataSyncSessionListener& l) { l.OnLeave(reason); });
  }
  void OnCloseConfirm(int32_t result) override {
    Deliver([result](zuv::base::DataSyncSessionListener& l) { l.OnCloseConfirm(result); });
  }
  void OnReceive(const std::string& sender_id, bool broadcast, const std::string& data) override {
    Deliver([&](zuv::base::DataSyncSessionListener& l) { l.OnReceive(sender_id, broadcast, data); });
  }
  void OnResourceUpdateNotify(const std::string& resource_id, int32_t action, const std::string& data) override {
    Deliver([&](zuv::base::DataSyncSessionListener& l) { l.OnResourceUpdateNotify(resource_id, action, data); });
  }

 private:
  DsRemoteControlSession(std::shared_ptr<DsClient> client, std::shared_ptr<DsSession> session)
      : client_(std::move(client)), session_(std::move(session)) {}

  template <class Call>
  void Deliver(Call&& call) {
    ++delivery_depth;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (listener_ != nullptr) call(*listener_);
    }
    --delivery_depth;
  }

  // The client the session came from lives as long as the session.
  const std::shared_ptr<DsClient> client_;
  const std::shared_ptr<DsSession> session_;
  std::atomic<uint32_t> next_request_id_{1};
  std::recursive_mutex mutex_;
  zuv::base::DataSyncSessionListener* listener_ = nullptr;
};

// DefaultRemoteChannelFactory holds its service weakly; this one owns it.
class OwningRemoteChannelFactory final : public zuv::base::RemoteChannelFactory {
 public:
  OwningRemoteChannelFactory(bool data_sync_path, zuv::base::RemoteChannelSender* sender,
                             std::shared_ptr<zuv::base::DataSyncService> service)
      : service_(std::move(service)),
        factory_(sender, data_sync_path && service_ != nullptr, service_, zuv::base::SdkThread::thread()) {}
  std::shared_ptr<zuv::base::RemoteChannel> MakeChannel(const std::string& participant_id,
                                                        bool is_controlled) override {
    return factory_.MakeChannel(participant_id, is_controlled);
  }

 private:
  const std::shared_ptr<zuv::base::DataSyncService> service_;
  zuv::base::DefaultRemoteChannelFactory factory_;
};

}  // namespace

DsClientDataSyncService::DsClientDataSyncService(std::shared_ptr<DsClient> client) : client_(std::move(client)) {}

std::shared_ptr<zuv::base::DataSyncSession> DsClientDataSyncService::CreateSession(int32_t kind,
                                                                                  const std::string& id,
                                                                                  const std::string& text) {
  if (!client_) return nullptr;
  std::shared_ptr<DsSession> session = client_->CreateSession(kind, id, text);
  if (!session) return nullptr;
  return DsRemoteControlSession::Create(client_, std::move(session));
}

std::shared_ptr<zuv::base::RemoteChannelFactory> MakeDefaultRemoteChannelFactory(
    bool data_sync_path, zuv::base::RemoteChannelSender* sender, const std::shared_ptr<DsClient>& client) {
  std::shared_ptr<zuv::base::DataSyncService> service;
  if (data_sync_path && client) service = std::make_shared<DsClientDataSyncService>(client);
  return std::make_shared<OwningRemoteChannelFactory>(data_sync_path, sender, std::move(service));
}

}  // namespace zuv::conference
