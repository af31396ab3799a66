#include "sdk/signal/signal_types.h"

#include "sdk/signal/sio_message_json.h"

namespace zuv::signal {

std::string AckStatus(const SignalMessage& ack) {
  if (ack.args.empty() || !ack.args[0] || ack.args[0]->get_flag() != sio::message::flag_string) return {};
  return ack.args[0]->get_string();
}

bool IsSuccessStatus(const std::string& status) {
  return status == "ok" || status == "success";
}

static std::string Join(const std::vector<sio::message::ptr>& args, bool mask_second_string) {
  std::string text = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) text += ", ";
    if (mask_second_string && i == 1 && args[i] && args[i]->get_flag() == sio::message::flag_string)
      text += "\"******\"";
    else
      text += zuv::conference::SioMessageToString(args[i]);
  }
  return text + "]";
}

std::string JoinArgs(const std::vector<sio::message::ptr>& args) {
  return Join(args, false);
}

std::string JoinArgsMaskingTicket(const std::vector<sio::message::ptr>& args) {
  return Join(args, true);
}

}  // namespace zuv::signal
