// Keeps the reconnection ticket of a conference and asks the server for a
// fresh one ("refreshReconnectionTicket") a margin before the ticket's
// "notAfter" and whenever the connection has been idle longer than its
// "refreshWhenIdle". One expiry refresh is scheduled per current ticket.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "sdk/signal/signal_runtime.h"
#include "sdk/signal/signal_types.h"

namespace zuv::signal {

class SignalPoolPort;
class TransactionManager;

class RefreshTicketDialog : public std::enable_shared_from_this<RefreshTicketDialog> {
 public:
  static constexpr int32_t kExpiredRetryMs = 300000;
  static constexpr int32_t kDefaultIdleMs = 30000;
  static constexpr int32_t kIdleCheckIntervalMs = 1000;
  static constexpr int32_t kRefreshMarginMs = 30000;

  static std::shared_ptr<RefreshTicketDialog> Create(std::shared_ptr<SignalPoolPort> pool,
                                                     std::shared_ptr<TransactionManager> manager,
                                                     std::shared_ptr<int32_t> message_id_counter);
  virtual ~RefreshTicketDialog();
  virtual std::string Id() const { return id_; }

  std::string GetTicket() const;
  int ResetAndSetTicket(const std::string& ticket);
  // 0 when the ticket could be read, -1 otherwise.
  int SetTicket(const std::string& ticket);
  int Refresh();

  // Delay of the queued expiry refresh from the last SetTicket, -1 when none.
  int64_t scheduled_expiry_delay_ms() const { return scheduled_delay_ms_; }

 private:
  RefreshTicketDialog(std::shared_ptr<SignalPoolPort> pool, std::shared_ptr<TransactionManager> manager,
                      std::shared_ptr<int32_t> counter);
  void IdleCheck(int64_t threshold_ms);

  std::shared_ptr<TransactionManager> transaction_manager_;
  std::shared_ptr<SignalPoolPort> transport_pool_;
  std::shared_ptr<SignalRuntime> runtime_;
  std::shared_ptr<SignalTaskRunner> thread_proxy_;   // acknowledgements
  std::shared_ptr<SignalTaskRunner> expiry_runner_;  // the expiry refresh of the current ticket
  std::shared_ptr<SignalTaskRunner> idle_runner_;    // the idle check
  std::shared_ptr<int32_t> message_id_counter_;
  const std::string id_;
  std::string ticket_;
  bool idle_check_started_ = false;
  int64_t scheduled_delay_ms_ = -1;
};

}  // namespace zuv::signal
