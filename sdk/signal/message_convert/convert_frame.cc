#include "sdk/signal/message_convert/convert_frame.h"

#include <utility>

#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"

namespace zuv::signal {

using namespace internal;

void AppendStringArg(AckArgs& args, std::string text) {
  args.push_back(MakeString(std::move(text)));
}

AckArgs MakeErrorAck(std::string text) {
  AckArgs args;
  AppendStringArg(args, "error");
  AppendStringArg(args, std::move(text));
  return args;
}

AckArgs MakeResponseErrorAck(const signal_msg::Response& response) {
  AckArgs args;
  AppendStringArg(args, "error");
  if (response.reply_case() == signal_msg::Response::kReason) {
    AppendStringArg(args, response.reason());
  }
  return args;
}

AckArgs DecodeResponse(const std::string& bytes) {
  signal_msg::Response response;
  if (!ParseWire(bytes, &response)) return MalformedReplyAck();
  if (response.status() != signal_msg::Ok) return MakeResponseErrorAck(response);
  AckArgs args;
  AppendStringArg(args, "ok");
  return args;
}

namespace {

template <typename Participant>
sio::message::ptr ParticipantToSio(const Participant& p) {
  sio::message::ptr object = MakeObject();
  Set(object, "id", MakeString(p.id()));
  Set(object, "user", MakeString(p.user()));
  Set(object, "role", MakeString(p.role()));
  Set(object, "ver", MakeInt(p.ver()));
  Set(object, "properties", JsonTextToSioMessage(p.properties_json_str()));
  return object;
}

}  // namespace

sio::message::ptr ParticipantInfoToSio(const signal_msg::ParticipantInfo& info) {
  return ParticipantToSio(info);
}

sio::message::ptr ParticipantDetailToSio(const signal_msg::ParticipantDetail& detail) {
  return ParticipantToSio(detail);
}

sio::message::ptr ParticipantNotificationToSio(const signal_msg::ParticipantNotification& n) {
  using N = signal_msg::ParticipantNotification;
  sio::message::ptr object = MakeObject();
  Set(object, "action", MakeString(n.action()));
  Set(object, "total_ver", MakeInt(n.total_ver()));
  switch (n.data_case()) {
    case N::kParticipantInfo:
      Set(object, "data", ParticipantInfoToSio(n.participant_info()));
      break;
    case N::kParticipantId:
      Set(object, "data", MakeString(n.participant_id()));
      break;
    case N::kSetPropertiesData: {
      const auto& d = n.set_properties_data();
      sio::message::ptr data = MakeObject();
      Set(data, "id", MakeString(d.id()));
      Set(data, "ver", MakeInt(d.ver()));
      Set(data, "properties", JsonTextToSioMessage(d.properties_json_str()));
      Set(object, "data", data);
      break;
    }
    case N::DATA_NOT_SET:
      break;
  }
  return object;
}

}  // namespace zuv::signal
