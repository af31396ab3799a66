// Records shared by the dialogs, the transactions and the signalling client:
// the signalling message, acknowledgement and event callables, failure
// callbacks, client transaction options and the conference dialog states.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/base/runtime/exception.h"
#include "sdk/signal/signal_client_message.h"
#include "sio_client/sio_message.h"

namespace zuv::signal {

using ExceptionPtr = std::unique_ptr<zuv::base::Exception>;
using FailureCallback = std::function<void(ExceptionPtr)>;
using SuccessCallback = std::function<void()>;
using MessageCallback = std::function<void(sio::message::ptr)>;
using TextCallback = std::function<void(const std::string&)>;

inline ExceptionPtr MakeError(int32_t code, const std::string& text) {
  return std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text);
}
inline int32_t ExceptionCode(const zuv::base::Exception& e) {
  return static_cast<int32_t>(e.Type());
}

// Retransmission plan of one client transaction (milliseconds).
struct ClientTransactionOptions {
  std::vector<int32_t> intervals;
  int32_t life_time = 0;
  int32_t wait_finish_time = 0;
};

// Conference dialog states.
enum ConferenceState : int32_t { kIdle = 0, kJoining = 1, kJoined = 2, kLeaving = 3, kEnded = 4 };
// Migration states of the conference dialog.
enum MigrateState : int32_t { kMigrateIdle = 0, kMigrating = 1, kMigrated = 2 };

// Status text of the first acknowledgement element; empty when the list is
// empty or the element is not a string.
std::string AckStatus(const SignalMessage& ack);
// Only "ok" and "success" are successes.
bool IsSuccessStatus(const std::string& status);
// "[" + the elements' masked JSON texts joined by ", " + "]".
std::string JoinArgs(const std::vector<sio::message::ptr>& args);
// As JoinArgs, with a string second element (a ticket) written as "******".
std::string JoinArgsMaskingTicket(const std::vector<sio::message::ptr>& args);

}  // namespace zuv::signal
