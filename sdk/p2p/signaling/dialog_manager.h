// DialogManager: the call dialogs of one local party. For each one-to-one
// call it speaks the request/response protocol with the peer (invite,
// provisional and final answers, ack, cancel, bye, update, keepalive,
// custom messages), decides which message each call state allows, ends
// calls that expire, and tells the client through DialogManagerObserver.
// The transaction layer beneath it retransmits and matches.
//
// Threads: everything on the SDK thread "zuv-sdk-main"; operations check it.
// Tasks and timers hold weak references and find their dialog again by call
// id. Result callbacks are always posted, never run inside an operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "sdk/p2p/signaling/dialog_manager_interface.h"
#include "sdk/p2p/signaling/transaction_manager.h"

namespace zuv::p2p {

class DialogManager : public DialogManagerInterface,
                      public TransactionObserver,
                      public std::enable_shared_from_this<DialogManager> {
 public:
  // Incoming calls not yet established at most; a further invite is
  // answered 486 without a dialog.
  static constexpr size_t kMaxPendingIncomingCalls = 16;

  // Empty (with an error line) when the local uid, domain or did is empty.
  static std::shared_ptr<DialogManager> Create(const Party& local,
                                               std::shared_ptr<SignalingTransport> transport,
                                               std::weak_ptr<DialogManagerObserver> observer,
                                               std::weak_ptr<P2pStatistics> statistics,
                                               std::shared_ptr<vela::media::MvxConfig> config);
  ~DialogManager() override;

  // The helper building this class declares the operations and members here.
};

}  // namespace zuv::p2p
