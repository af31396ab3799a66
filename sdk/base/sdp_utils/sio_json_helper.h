// SioJsonHelper: JSON values and texts as socket.io message trees, the form in
// which signalling messages are built and sent. Stateless; any thread.
#pragma once

#include <string>

#include <json/value.h>

#include "sio_client/sio_message.h"

namespace zuv::base {

class SioJsonHelper {
 public:
  // Deepest nesting a parsed text may have; the outermost value counts 1.
  static constexpr int kMaxParseDepth = 1000;

  // Never empty. Integers stay integer messages (unsigned values above the
  // signed 64-bit range wrap to negative), reals stay double messages (2.0
  // too); object members come in jsoncpp's member order. Any depth is
  // converted without recursion.
  static sio::message::ptr Convert(const Json::Value& value);

  // Empty when the text does not parse (the empty text, malformed text, or
  // nesting deeper than kMaxParseDepth). Comments are allowed. Logs nothing.
  static sio::message::ptr ParseJsonString(const std::string& text);
};

}  // namespace zuv::base
