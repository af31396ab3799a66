// The requests of one stream session: SDP and candidates, deallocation,
// stream settings and properties, stream control, subscription control and
// subscription updates. Control requests of one kind and media are coalesced:
// one in flight, at most one waiting (a newer one replaces it and the
// replaced request fails with 5009). A server's refusal fails with 3003; a
// request this side could not deliver (no transport took it, or its
// transport went away) fails with 3006.
#pragma once

#include <stdint.h>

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

class StreamDialog : public std::enable_shared_from_this<StreamDialog> {
 public:
  static std::shared_ptr<StreamDialog> Create(const std::string& id,
                                              std::shared_ptr<SignalPoolPort> pool,
                                              std::shared_ptr<TransactionManager> manager,
                                              std::shared_ptr<int32_t> message_id_counter,
                                              std::shared_ptr<vela::media::MvxConfig> config);
  virtual ~StreamDialog();
  virtual std::string Id() const { return id_; }

  int SendCandidate(const std::string& event, sio::message::ptr message, SuccessCallback ok, FailureCallback fail);
  int SendSdp(const std::string& event, sio::message::ptr message, SuccessCallback ok, FailureCallback fail);
  int SendStreamEvent(const std::string& event, const std::string& session_id, SuccessCallback ok,
                      FailureCallback fail);
  int SendStreamSettingMessage(const std::string& stream_id, const std::string& key, const std::string& value,
                               SuccessCallback ok, FailureCallback fail);
  int SendStreamPropertiesMessage(const std::string& stream_id, const std::string& properties, SuccessCallback ok,
                                  FailureCallback fail);
  int SendStreamControlMessage(const std::string& stream_id, const std::string& track,
                               const std::string& operation, SuccessCallback ok, FailureCallback fail,
                               const ClientTransactionOptions& options = {});
  int SendSubscriptionControlMessage(const std::string& subscription_id, const std::string& track,
                                     const std::string& operation, SuccessCallback ok, FailureCallback fail);
  int SendSubscriptionUpdateMessage(sio::message::ptr message, SuccessCallback ok, FailureCallback fail);

 private:
  struct QueuedMessage {
    SignalMessage message;
    SignalAckCallback on_ack;
    FailureCallback on_failure;
  };
  struct SendSlot {
    std::shared_ptr<QueuedMessage> in_flight;
    std::shared_ptr<QueuedMessage> waiting;
  };

  StreamDialog(const std::string& id, std::shared_ptr<SignalPoolPort> pool,
               std::shared_ptr<TransactionManager> manager, std::shared_ptr<int32_t> counter,
               std::shared_ptr<vela::media::MvxConfig> config);

  int Send(const std::string& event, const std::vector<sio::message::ptr>& args, SuccessCallback ok,
           FailureCallback fail, const ClientTransactionOptions& options, const char* location);
  int SendQueued(SendSlot* slot, const std::string& event, const std::vector<sio::message::ptr>& args,
                 SuccessCallback ok, FailureCallback fail, const ClientTransactionOptions& options,
                 const char* location);
  int SendTransaction(const SignalMessage& message, SignalAckCallback on_ack, const ClientTransactionOptions& plan);
  SignalAckCallback CreateAckHandler(SuccessCallback ok, FailureCallback fail, SendSlot* slot);
  void OnEmitAck(const SignalMessage& ack, const SuccessCallback& ok, const FailureCallback& fail);
  void AdvanceSlot(SendSlot* slot);

  std::shared_ptr<SignalTaskRunner> thread_proxy_;
  std::shared_ptr<SignalPoolPort> transport_pool_;
  const std::string id_;
  std::shared_ptr<TransactionManager> transaction_manager_;
  std::shared_ptr<int32_t> message_id_counter_;
  SendSlot stream_control_audio_slot_;
  SendSlot stream_control_video_slot_;
  SendSlot subscription_control_audio_slot_;
  SendSlot subscription_control_video_slot_;
  SendSlot subscription_update_slot_;
  std::shared_ptr<vela::media::MvxConfig> config_;
};

}  // namespace zuv::signal
