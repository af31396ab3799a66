// Helpers shared by the socket.io client tests.
#pragma once

#include <cmath>
#include <sstream>
#include <string>

#include "sio_client/sio_message.h"

namespace sio::test {

// One-line rendering of a tree: kinds are visible (1 vs 1.0, "1" vs 1), an
// empty pointer reads <empty>, a binary node bin:<hex>.
inline std::string Dump(const message::ptr& m) {
  if (!m) return "<empty>";
  std::ostringstream os;
  switch (m->get_flag()) {
    case message::flag_integer:
      os << m->get_int();
      break;
    case message::flag_double:
      os << "d:" << m->get_double();
      break;
    case message::flag_string:
      os << '"' << m->get_string() << '"';
      break;
    case message::flag_boolean:
      os << (m->get_bool() ? "true" : "false");
      break;
    case message::flag_null:
      os << "null";
      break;
    case message::flag_binary: {
      os << "bin:";
      static const char* hex = "0123456789abcdef";
      if (m->get_binary()) {
        for (unsigned char c : *m->get_binary()) os << hex[c >> 4] << hex[c & 15];
      }
      break;
    }
    case message::flag_array: {
      os << '[';
      bool first = true;
      for (const auto& e : m->get_vector()) {
        if (!first) os << ',';
        first = false;
        os << Dump(e);
      }
      os << ']';
      break;
    }
    case message::flag_object: {
      os << '{';
      bool first = true;
      for (const auto& [k, v] : m->get_map()) {
        if (!first) os << ',';
        first = false;
        os << k << ':' << Dump(v);
      }
      os << '}';
      break;
    }
  }
  return os.str();
}

inline message::ptr Str(const std::string& s) { return string_message::create(s); }
inline message::ptr Int(int64_t v) { return int_message::create(v); }
inline message::ptr Bin(const std::string& bytes) {
  return binary_message::create(std::make_shared<const std::string>(bytes));
}
inline message::ptr Arr(std::initializer_list<message::ptr> items) {
  auto a = array_message::create();
  for (const auto& i : items) a->get_vector().push_back(i);
  return a;
}
inline message::ptr Obj(std::initializer_list<std::pair<std::string, message::ptr>> members) {
  auto o = object_message::create();
  for (const auto& [k, v] : members) o->get_map().insert_or_assign(k, v);
  return o;
}

}  // namespace sio::test
