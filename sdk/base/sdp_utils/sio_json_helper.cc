#include "sdk/base/sdp_utils/sio_json_helper.h"

#include <exception>
#include <map>
#include <string>
#include <vector>

#include <json/reader.h>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

// The node of one JSON value; arrays and objects come back empty.
sio::message::ptr SioNodeOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return sio::null_message::create();
    case Json::intValue:
      return sio::int_message::create(value.asInt64());
    case Json::uintValue:
      return sio::int_message::create(static_cast<int64_t>(value.asUInt64()));
    case Json::realValue:
      return sio::double_message::create(value.asDouble());
    case Json::stringValue:
      return sio::string_message::create(value.asString());
    case Json::booleanValue:
      return sio::bool_message::create(value.asBool());
    case Json::arrayValue:
      return sio::array_message::create();
    case Json::objectValue:
      return sio::object_message::create();
  }
  VELA_LOG(WARNING) << "Convert: unknown json element type:" << static_cast<int>(value.type());
  return sio::null_message::create();
}

}  // namespace

sio::message::ptr SioJsonHelper::Convert(const Json::Value& value) {
  // Each pending value is converted into its slot: an array element sized in
  // advance or a map entry, neither of which moves while siblings are added.
  struct Pending {
    const Json::Value* value;
    sio::message::ptr* slot;
  };
  sio::message::ptr root;
  std::vector<Pending> pending{{&value, &root}};
  while (!pending.empty()) {
    Pending next = pending.back();
    pending.pop_back();
    sio::message::ptr node = SioNodeOf(*next.value);
    *next.slot = node;
    if (next.value->type() == Json::arrayValue) {
      std::vector<sio::message::ptr>& elements = node->get_vector();
      const Json::ArrayIndex size = next.value->size();
      elements.resize(size);
      for (Json::ArrayIndex i = 0; i < size; ++i) pending.push_back({&(*next.value)[i], &elements[i]});
    } else if (next.value->type() == Json::objectValue) {
      std::map<std::string, sio::message::ptr>& members = node->get_map();
      for (auto it = next.value->begin(); it != next.value->end(); ++it) {
        pending.push_back({&*it, &members[it.name()]});
      }
    }
  }
  return root;
}

sio::message::ptr SioJsonHelper::ParseJsonString(const std::string& text) {
  if (text.empty()) return nullptr;
  Json::Value value;
  if (!vela::base::ReadJsonText(text, &value)) return nullptr;
  return Convert(value);
}

}  // namespace zuv::base
