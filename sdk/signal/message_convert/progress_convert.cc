#include "sdk/signal/message_convert/progress_convert.h"

#include "sdk/signal/message_convert/convert_internal.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

sio::message::ptr DecodeProgressNotification(const std::string& bytes) {
  signal_msg::ProgressNotification n;
  if (!ParseWire(bytes, &n)) return nullptr;
  return ProgressNotificationToSio(n);
}

sio::message::ptr DecodeServerFailoverNotification(const std::string& bytes) {
  signal_msg::ServerFailoverNotification n;
  if (!ParseWire(bytes, &n)) return nullptr;
  return ServerFailoverNotificationToSio(n);
}

sio::message::ptr ProgressNotificationToSio(const signal_msg::ProgressNotification& n) {
  message::ptr object = MakeObject();
  Set(object, "id", MakeString(n.id()));
  Set(object, "status", MakeString(n.status()));
  message::ptr data = MakeObject();
  Set(data, "type", MakeString(n.data().type()));
  Set(data, "sdp", MakeString(n.data().sdp()));
  Set(object, "data", data);
  return object;
}

sio::message::ptr ServerFailoverNotificationToSio(const signal_msg::ServerFailoverNotification& n) {
  message::ptr object = MakeObject();
  message::ptr actions = MakeArray();
  for (const auto& action : n.actions()) {
    message::ptr entry = MakeObject();
    Set(entry, "actionName", MakeString(action.action_name()));
    Set(entry, "connectionId", MakeString(action.connection_id()));
    Append(actions, entry);
  }
  Set(object, "actions", actions);
  return object;
}

}  // namespace zuv::signal
