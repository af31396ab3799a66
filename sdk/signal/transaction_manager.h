// Registry of the signalling transactions of one signalling client: creates
// every client transaction and keeps it until it finishes, resends the open
// ones on demand, and remembers the ids of server transactions for their
// lifetime so that a server request delivered twice is handled once.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "sdk/signal/signal_runtime.h"
#include "sdk/signal/signal_types.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::signal {

class ClientTransaction;
class SignalPoolPort;

class TransactionManager : public std::enable_shared_from_this<TransactionManager> {
 public:
  static constexpr int32_t kServerTransactionLifetimeMs = 38000;

  static std::shared_ptr<TransactionManager> Create(std::shared_ptr<int32_t> message_id_counter,
                                                    std::shared_ptr<vela::media::MvxConfig> config,
                                                    std::shared_ptr<SignalRuntime> runtime);
  ~TransactionManager();

  std::shared_ptr<ClientTransaction> CreateClientTransaction(std::shared_ptr<int32_t> message_id_counter,
                                                             std::shared_ptr<SignalPoolPort> pool,
                                                             const ClientTransactionOptions& options,
                                                             std::shared_ptr<vela::media::MvxConfig> config);
  // Records `tid` for `lifetime_ms`; a second registration restarts the window.
  void CreateServerTransaction(const std::string& tid, std::shared_ptr<void> ref, int32_t lifetime_ms);
  bool IsServerTransactionExist(const std::string& tid);
  void ResendAllClientTransactions();
  void DestroyClientTransaction(const std::string& transaction_id);
  size_t ClientTransactionCount();

  // Options of the configuration ("enableTransactionConfig" and complete
  // "clientTransactionOptions"), else 16 x 2000 ms, 32000 ms, 5000 ms.
  static ClientTransactionOptions GetClientTransactionOptions(
      const std::shared_ptr<vela::media::MvxConfig>& config);
  // A caller's own plan when its lifetime is above 0 (wait_finish_time 5000).
  static ClientTransactionOptions GetClientTransactionOptions(
      const ClientTransactionOptions& custom,
      const std::shared_ptr<vela::media::MvxConfig>& config);
  static int32_t ServerTransactionLifetime() { return kServerTransactionLifetimeMs; }

  const std::shared_ptr<SignalRuntime>& runtime() const { return runtime_; }

 private:
  TransactionManager(std::shared_ptr<int32_t> counter, std::shared_ptr<SignalRuntime> runtime);

  struct ServerEntry {
    std::shared_ptr<void> ref;
    uint64_t generation = 0;
  };

  std::shared_ptr<SignalRuntime> runtime_;
  std::unique_ptr<SignalTaskRunner> runner_;
  std::unordered_map<std::string, ServerEntry> server_transactions_;
  std::unordered_map<std::string, std::shared_ptr<ClientTransaction>> client_transactions_;
  std::shared_ptr<int32_t> message_id_counter_;
  uint64_t next_generation_ = 0;
};

}  // namespace zuv::signal
