// socket.io values as JSON, for the test peers that read what the relay
// sends. Stateless; any thread.
#pragma once

#include "json/value.h"
#include "sio_client/sio_message.h"

namespace zuv::p2p::testing {

// A socket.io value as JSON (binary as its bytes in a string; nesting
// beyond 32 levels as null).
inline Json::Value SioMessageToJson(const sio::message::ptr& m, int depth = 0) {
  if (!m || depth > 32) return Json::Value();
  switch (m->get_flag()) {
    case sio::message::flag_integer:
      return Json::Value(static_cast<Json::Int64>(m->get_int()));
    case sio::message::flag_double:
      return Json::Value(m->get_double());
    case sio::message::flag_string:
      return Json::Value(m->get_string());
    case sio::message::flag_binary:
      return m->get_binary() ? Json::Value(*m->get_binary()) : Json::Value("");
    case sio::message::flag_boolean:
      return Json::Value(m->get_bool());
    case sio::message::flag_array: {
      Json::Value array(Json::arrayValue);
      for (const auto& element : m->get_vector()) array.append(SioMessageToJson(element, depth + 1));
      return array;
    }
    case sio::message::flag_object: {
      Json::Value object(Json::objectValue);
      for (const auto& [key, value] : m->get_map()) object[key] = SioMessageToJson(value, depth + 1);
      return object;
    }
    case sio::message::flag_null:
      break;
  }
  return Json::Value();
}

}  // namespace zuv::p2p::testing
