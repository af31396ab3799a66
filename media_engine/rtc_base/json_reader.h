// ReadJsonText: the one way this library parses JSON text that came from
// outside (server answers, settings, tokens, application parameters).
// jsoncpp throws once a document nests deeper than its stack limit (1000),
// and an exception escaping a parse ends the process; this never throws: a
// document that is too deep, or not JSON, answers false. Any thread.
#pragma once

#include <string>
#include <string_view>

#include <json/json.h>

namespace vela::base {

// Comments are accepted and dropped.
struct JsonReadOptions {
  // Text after the document makes the read fail.
  bool fail_if_extra = false;
  // Arrays and objects nested deeper than this fail the read.
  int max_depth = 1000;
};

// Parses `text` into `root` (left unchanged on failure); `errors` (may be
// null) receives the reader's reason.
bool ReadJsonText(std::string_view text, Json::Value* root, const JsonReadOptions& options = JsonReadOptions(),
                  std::string* errors = nullptr);

}  // namespace vela::base
