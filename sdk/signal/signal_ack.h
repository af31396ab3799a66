// Interpretation of the acknowledgements of the signalling client's own
// requests (custom messages, participant properties, stream-session
// allocation, the generic send and the two participant queries). Only "ok"
// and "success" are successes; everything else that is not a server error
// with a detail is a 3003 failure, so each request ends exactly once.
#pragma once

#include <stdint.h>

#include <string>

#include "sdk/signal/signal_types.h"

namespace zuv::signal {

enum class AckKind {
  kCreateAck,               // custom message, participant properties
  kAllocation,              // "publish" / "subscribe"
  kSendI,                   // generic send
  kParticipantsAndStreams,  // "get-participants-and-streams"
  kNetworkState,            // "query-participants-networkstate"
};

struct AckResult {
  bool success = false;
  int32_t code = 0;          // failure code
  std::string text;          // failure text
  sio::message::ptr payload;  // success payload (null message when absent)
  std::string session_id;    // allocation success
};

// `tid` is the transaction id the handler holds (generic send and queries) or
// the acknowledgement's own tid; `fix_ack_parse` is the switch
// "fix_signal_ack_parse_issue".
AckResult InterpretClientAck(AckKind kind, const SignalMessage& ack, const std::string& tid, bool fix_ack_parse);

}  // namespace zuv::signal
