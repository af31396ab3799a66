#include "media_engine/pc/loopback_network.h"

#include <memory>
#include <utility>
#include <vector>

#include "rtc_base/ip_address.h"
#include "rtc_base/thread.h"

namespace vela::media {

LoopbackNetworkManager::LoopbackNetworkManager() = default;
LoopbackNetworkManager::~LoopbackNetworkManager() {
  std::lock_guard<std::mutex> lock(liveness_->mutex);
  liveness_->alive = false;
}

void LoopbackNetworkManager::PostToCurrent(void (LoopbackNetworkManager::*method)()) {
  rtc::Thread::Current()->PostTask([this, method, liveness = liveness_] {
    std::lock_guard<std::mutex> lock(liveness->mutex);
    if (liveness->alive) (this->*method)();
  });
}

void LoopbackNetworkManager::StartUpdating() {
  // Networks are announced asynchronously, as the port allocator expects.
  if (++start_count_ == 1) {
    sent_first_update_ = false;
    PostToCurrent(&LoopbackNetworkManager::PublishNetworks);
  } else if (sent_first_update_) {
    PostToCurrent(&LoopbackNetworkManager::SignalChanged);
  }
}

void LoopbackNetworkManager::StopUpdating() {
  if (start_count_ > 0) --start_count_;
}

void LoopbackNetworkManager::PublishNetworks() {
  if (start_count_ == 0) return;
  const rtc::IPAddress loopback(INADDR_LOOPBACK);
  auto net = std::make_unique<rtc::Network>("lo", "loopback", rtc::TruncateIP(loopback, 8), 8,
                                            rtc::ADAPTER_TYPE_LOOPBACK);
  net->AddIP(loopback);
  std::vector<std::unique_ptr<rtc::Network>> list;
  list.push_back(std::move(net));
  bool changed = false;
  MergeNetworkList(std::move(list), &changed);
  if (changed || !sent_first_update_) {
    sent_first_update_ = true;
    SignalNetworksChanged();
  }
}

}  // namespace vela::media
