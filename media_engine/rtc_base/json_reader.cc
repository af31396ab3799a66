#include "media_engine/rtc_base/json_reader.h"

#include <exception>
#include <memory>
#include <utility>

namespace vela::base {

bool ReadJsonText(std::string_view text, Json::Value* root, const JsonReadOptions& options, std::string* errors) {
  if (root == nullptr)
    return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = options.fail_if_extra;
  builder["stackLimit"] = options.max_depth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string reason;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &reason);
  } catch (const std::exception& e) {
    // The reader's depth limit, or any other refusal it throws.
    reason = e.what();
    parsed = false;
  }
  if (errors)
    *errors = std::move(reason);
  if (!parsed)
    return false;
  *root = std::move(value);
  return true;
}

}  // namespace vela::base
