// The "progress" and "serverFailover" notifications.
#pragma once

#include <string>

#include "proto/signal_peer_connection.pb.h"
#include "sio_client/sio_message.h"

namespace zuv::signal {

sio::message::ptr DecodeProgressNotification(const std::string& bytes);
sio::message::ptr DecodeServerFailoverNotification(const std::string& bytes);

// {"id", "status", "data": {"type", "sdp"}}.
sio::message::ptr ProgressNotificationToSio(const signal_msg::ProgressNotification& n);
// {"actions": [{"actionName", "connectionId"}...]}.
sio::message::ptr ServerFailoverNotificationToSio(const signal_msg::ServerFailoverNotification& n);

}  // namespace zuv::signal
