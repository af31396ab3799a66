// The signalling message record as the client side uses it: a request, an
// acknowledgement or a server event, with the callables that carry them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sio_client/sio_message.h"

namespace zuv::signal {

struct SignalMessage {
  std::string tid;
  std::string event;
  std::vector<sio::message::ptr> args;
};

using SignalAckCallback = std::function<void(const SignalMessage&)>;
using SignalEventHandler = std::function<void(const SignalMessage&)>;

}  // namespace zuv::signal
