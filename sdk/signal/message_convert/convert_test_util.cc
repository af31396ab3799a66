#include "sdk/signal/message_convert/convert_test_util.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "sdk/signal/message_convert/sio_tree_helpers.h"

namespace zuv::signal::test {
namespace {

sio::message::ptr ReplaceNone(const sio::message::ptr& node) {
  if (!node) return node;
  switch (node->get_flag()) {
    case sio::message::flag_string:
      return node->get_string() == "<none>" ? nullptr : node;
    case sio::message::flag_array:
      for (auto& e : node->get_vector()) e = ReplaceNone(e);
      return node;
    case sio::message::flag_object:
      for (auto& [k, v] : node->get_map()) v = ReplaceNone(v);
      return node;
    default:
      return node;
  }
}

}  // namespace

sio::message::ptr Tree(const std::string& json) {
  sio::message::ptr tree = JsonTextToSioMessage(json);
  if (!tree) throw std::invalid_argument("test JSON does not parse: " + json);
  return ReplaceNone(tree);
}

sio::message::list Args(const std::string& json) { return {Tree(json)}; }

std::string Dump(const sio::message::ptr& node) {
  if (!node) return "~";
  switch (node->get_flag()) {
    case sio::message::flag_integer:
      return std::to_string(node->get_int());
    case sio::message::flag_double: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17gd", node->get_double());
      return buf;
    }
    case sio::message::flag_string: {
      std::string out = "\"";
      for (unsigned char c : node->get_string()) {
        if (c == '"' || c == '\\') {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      return out + "\"";
    }
    case sio::message::flag_binary:
      return "<binary " + std::to_string(node->get_binary() ? node->get_binary()->size() : 0) + ">";
    case sio::message::flag_array: {
      std::string out = "[";
      for (const auto& e : node->get_vector()) {
        if (out.size() > 1) out += ",";
        out += Dump(e);
      }
      return out + "]";
    }
    case sio::message::flag_object: {
      std::string out = "{";
      for (const auto& [k, v] : node->get_map()) {
        if (out.size() > 1) out += ",";
        out += "\"" + k + "\":" + Dump(v);
      }
      return out + "}";
    }
    case sio::message::flag_boolean:
      return node->get_bool() ? "true" : "false";
    case sio::message::flag_null:
      return "null";
  }
  return "?";
}

std::string Dump(const sio::message::list& list) {
  std::string out = "[";
  for (const auto& e : list) {
    if (out.size() > 1) out += ",";
    out += Dump(e);
  }
  return out + "]";
}

std::string Canon(const std::string& json) { return Dump(Tree(json)); }

}  // namespace zuv::signal::test
