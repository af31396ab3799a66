// Fuzz target: the relay's record reader over any text. Reading never
// throws; a text that reads as a record is written back as an object that
// reads as the same record, byte for byte, with every member present.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "testing/p2p_signaling/message_json.h"

namespace {

using zuv::p2p::SignalingMessage;
using zuv::p2p::testing::SignalingMessageFromJson;
using zuv::p2p::testing::SignalingMessageFromJsonText;
using zuv::p2p::testing::SignalingMessageToJson;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Texts as bytes (the record's texts need not be UTF-8).
std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<SignalingMessage> message = SignalingMessageFromJsonText(text);
  if (!message) return 0;

  const Json::Value object = SignalingMessageToJson(*message);
  Check(object.isObject() && object.size() == 13);
  Check(object["from"].isObject() && object["to"].isObject() && object["headers"].isObject());
  Check(object["headers"].size() == message->headers.size());

  const std::optional<SignalingMessage> from_value = SignalingMessageFromJson(object);
  Check(from_value.has_value() && *from_value == *message);
  const std::optional<SignalingMessage> from_text = SignalingMessageFromJsonText(WriteCompact(object));
  Check(from_text.has_value() && *from_text == *message);
  return 0;
}
