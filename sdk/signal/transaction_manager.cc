#include "sdk/signal/transaction_manager.h"

#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/client_transaction.h"
#include "sdk/signal/signal_uuid.h"

namespace zuv::signal {

std::shared_ptr<TransactionManager> TransactionManager::Create(std::shared_ptr<int32_t> message_id_counter,
                                                               std::shared_ptr<vela::media::MvxConfig> config,
                                                               std::shared_ptr<SignalRuntime> runtime) {
  (void)config;
  return std::shared_ptr<TransactionManager>(
      new TransactionManager(std::move(message_id_counter), std::move(runtime)));
}

TransactionManager::TransactionManager(std::shared_ptr<int32_t> counter, std::shared_ptr<SignalRuntime> runtime)
    : runtime_(std::move(runtime)),
      runner_(runtime_->CreateRunner("TransactionManager")),
      message_id_counter_(std::move(counter)) {}

TransactionManager::~TransactionManager() {
  VELA_LOG(INFO) << "[trace enter][TransactionManager::~dtor]";
  runner_->Clear();
  server_transactions_.clear();
  // Transactions may unregister themselves while they go; move the map out first.
  auto transactions = std::move(client_transactions_);
  client_transactions_.clear();
  transactions.clear();
  VELA_LOG(INFO) << "[trace leave][TransactionManager::~dtor]";
}

std::shared_ptr<ClientTransaction> TransactionManager::CreateClientTransaction(
    std::shared_ptr<int32_t> /*message_id_counter*/,
    std::shared_ptr<SignalPoolPort> pool,
    const ClientTransactionOptions& options,
    std::shared_ptr<vela::media::MvxConfig> config) {
  std::shared_ptr<ClientTransaction> result;
  std::weak_ptr<TransactionManager> weak = weak_from_this();
  runner_->Invoke(RTC_FROM_HERE, [&] {
    auto self = weak.lock();
    if (!self) return;
    auto transaction =
        std::make_shared<ClientTransaction>(std::move(pool), weak, GenerateUuid(), options, config, runtime_);
    client_transactions_[transaction->TransactionId()] = transaction;
    result = std::move(transaction);
  });
  return result;
}

void TransactionManager::CreateServerTransaction(const std::string& tid,
                                                 std::shared_ptr<void> ref,
                                                 int32_t lifetime_ms) {
  std::weak_ptr<TransactionManager> weak = weak_from_this();
  uint64_t generation = 0;
  runner_->Invoke(RTC_FROM_HERE, [&] {
    if (!weak.lock()) return;
    generation = ++next_generation_;
    server_transactions_[tid] = ServerEntry{std::move(ref), generation};
  });
  if (generation == 0) return;
  // Only the removal of the latest registration erases the id, so each
  // registration keeps its full window.
  runner_->Post(
      RTC_FROM_HERE,
      [weak, tid, generation]() {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->server_transactions_.find(tid);
        if (it != self->server_transactions_.end() && it->second.generation == generation)
          self->server_transactions_.erase(it);
      },
      lifetime_ms);
}

bool TransactionManager::IsServerTransactionExist(const std::string& tid) {
  bool exists = false;
  std::weak_ptr<TransactionManager> weak = weak_from_this();
  runner_->Invoke(RTC_FROM_HERE, [&] {
    if (!weak.lock()) return;
    exists = server_transactions_.count(tid) > 0;
  });
  return exists;
}

void TransactionManager::ResendAllClientTransactions() {
  std::weak_ptr<TransactionManager> weak = weak_from_this();
  runner_->Invoke(RTC_FROM_HERE, [&] {
    if (!weak.lock()) return;
    std::vector<std::shared_ptr<ClientTransaction>> open;
    open.reserve(client_transactions_.size());
    for (auto& [id, transaction] : client_transactions_) open.push_back(transaction);
    for (auto& transaction : open) transaction->Resend();
  });
}

void TransactionManager::DestroyClientTransaction(const std::string& transaction_id) {
  std::weak_ptr<TransactionManager> weak = weak_from_this();
  runner_->Invoke(RTC_FROM_HERE, [&] {
    if (!weak.lock()) return;
    client_transactions_.erase(transaction_id);
  });
}

size_t TransactionManager::ClientTransactionCount() {
  size_t count = 0;
  runner_->Invoke(RTC_FROM_HERE, [&] { count = client_transactions_.size(); });
  return count;
}

ClientTransactionOptions TransactionManager::GetClientTransactionOptions(
    const std::shared_ptr<vela::media::MvxConfig>& config) {
  auto signal = vela::media::GetMvxConfig(config)->Snapshot(&vela::media::MvxConfig::kSignalConfig);
  const auto& configured = signal.client_transaction_options;
  if (signal.enable_transaction_config && configured.life_time > 0 && configured.wait_finish_time > 0 &&
      !configured.intervals.empty()) {
    ClientTransactionOptions options;
    for (uint32_t v : configured.intervals) options.intervals.push_back(static_cast<int32_t>(v));
    options.life_time = configured.life_time;
    options.wait_finish_time = configured.wait_finish_time;
    return options;
  }
  ClientTransactionOptions fallback;
  fallback.intervals.assign(16, 2000);
  fallback.life_time = 32000;
  fallback.wait_finish_time = 5000;
  return fallback;
}

ClientTransactionOptions TransactionManager::GetClientTransactionOptions(
    const ClientTransactionOptions& custom,
    const std::shared_ptr<vela::media::MvxConfig>& config) {
  if (custom.life_time > 0) return ClientTransactionOptions{custom.intervals, custom.life_time, 5000};
  return GetClientTransactionOptions(config);
}

}  // namespace zuv::signal
