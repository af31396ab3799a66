// One signalling request and its wait for an acknowledgement: sends through
// the pool, retransmits on the options' schedule until acknowledged or timed
// out, delivers exactly one outcome, and finishes (unregisters) a fixed time
// after closing. In the link client's reliable mode it sends once, keeps the
// send for Resend() and has no timers.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "sdk/signal/signal_runtime.h"
#include "sdk/signal/signal_types.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::signal {

class SignalPoolPort;
class TransactionManager;

class ClientTransaction : public std::enable_shared_from_this<ClientTransaction> {
 public:
  using TimeoutCallback = std::function<void()>;

  ClientTransaction(std::shared_ptr<SignalPoolPort> pool,
                    std::weak_ptr<TransactionManager> manager,
                    const std::string& transaction_id,
                    const ClientTransactionOptions& options,
                    std::shared_ptr<vela::media::MvxConfig> config,
                    const std::shared_ptr<SignalRuntime>& runtime);
  virtual ~ClientTransaction();

  virtual int Send(const SignalMessage& message, SignalAckCallback on_ack);
  virtual int Send(const SignalMessage& message, SignalAckCallback on_ack, const std::string& transport_id);
  virtual int Send(const SignalMessage& message,
                   SignalAckCallback on_ack,
                   TimeoutCallback on_timeout,
                   const std::string& transport_id);
  virtual int Resend();
  virtual std::string TransactionId();
  virtual int Finish();

  bool closed() const { return closed_.load() > 0; }
  bool reliable_mode() const;

 private:
  bool ReliableMode() const;

  std::shared_ptr<vela::media::MvxConfig> config_;
  std::unique_ptr<SignalTaskRunner> thread_proxy_;
  std::unique_ptr<SignalTaskRunner> routine_thread_;
  std::atomic<int32_t> closed_{0};
  bool ack_delivered_ = false;
  std::shared_ptr<SignalPoolPort> transport_pool_;
  std::weak_ptr<TransactionManager> transaction_manager_;
  const std::string registered_id_;
  std::string transaction_id_;
  ClientTransactionOptions options_;
  std::function<void()> resend_;
  std::shared_ptr<std::function<void(size_t)>> schedule_keepalive_;
  bool reliable_ = false;
};

}  // namespace zuv::signal
