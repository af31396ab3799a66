#include "sdk/signal/message_convert/convert_internal.h"

#include <google/protobuf/message_lite.h>

#include "media_engine/rtc_base/log.h"

namespace zuv::signal::internal {

sio::message::ptr RequestTree(const sio::message::list& args) {
  return args.empty() ? nullptr : args.front();
}

sio::message::ptr Member(const sio::message::ptr& node, const std::string& key) {
  if (!node || node->get_flag() != sio::message::flag_object) return nullptr;
  const auto& members = node->get_map();
  auto it = members.find(key);
  return it == members.end() ? nullptr : it->second;
}

sio::message::ptr MemberOfKind(const sio::message::ptr& node, const std::string& key,
                               sio::message::flag kind) {
  sio::message::ptr member = Member(node, key);
  return member && member->get_flag() == kind ? member : nullptr;
}

std::string AsText(const sio::message::ptr& node) {
  if (!node || node->get_flag() != sio::message::flag_string) return std::string();
  return node->get_string();
}

int64_t AsInt(const sio::message::ptr& node) { return node ? node->get_int() : 0; }

double AsDouble(const sio::message::ptr& node) { return node ? node->get_double() : 0.0; }

bool AsBool(const sio::message::ptr& node) { return node ? node->get_bool() : false; }

const sio::message::list& AsElements(const sio::message::ptr& node) {
  static const sio::message::list kEmpty;
  if (!node || node->get_flag() != sio::message::flag_array) return kEmpty;
  return node->get_vector();
}

bool ParseWire(const std::string& bytes, google::protobuf::MessageLite* message) {
  if (message->ParseFromString(bytes)) return true;
  VELA_LOG(ERROR) << "Malformed " << message->GetTypeName() << " of " << bytes.size() << " bytes";
  return false;
}

AckArgs MalformedReplyAck() { return MakeErrorAck(kMalformedReplyText); }

std::string Serialize(const google::protobuf::MessageLite& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

}  // namespace zuv::signal::internal
