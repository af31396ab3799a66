#include "sdk/signal/message_convert/batch_response_convert.h"

#include "sdk/signal/message_convert/convert_internal.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

AckArgs DecodeBatchResponse(const std::string& bytes) {
  signal_msg::Response response;
  if (!ParseWire(bytes, &response)) return MalformedReplyAck();
  AckArgs args;
  if (response.status() != signal_msg::Ok) {
    AppendStringArg(args, "error");
    AppendStringArg(args, response.reply_case() == signal_msg::Response::kReason ? response.reason()
                                                                                   : "unknown reason");
  } else {
    AppendStringArg(args, "ok");
  }
  if (response.reply_case() == signal_msg::Response::kErrorMsgs) {
    const auto& msgs = response.error_msgs();
    message::ptr object = MakeObject();
    Set(object, "globalStatus", MakeString(msgs.global_status()));
    message::ptr details = MakeArray();
    for (const auto& msg : msgs.detail_status()) {
      message::ptr entry = MakeObject();
      Set(entry, "id", MakeString(msg.id()));
      Set(entry, "msg", MakeString(msg.msg()));
      Set(entry, "code", MakeInt(msg.code()));
      message::ptr origin = MakeObject();
      Set(origin, "id", MakeString(msg.origin().id()));
      Set(origin, "type", MakeString(msg.origin().type()));
      Set(entry, "origin", origin);
      Append(details, entry);
    }
    Set(object, "detailStatus", details);
    args.push_back(object);
  }
  return args;
}

}  // namespace zuv::signal
