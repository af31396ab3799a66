#include "media_engine/rtc_base/json_reader.h"

#include <exception>
#include <memory>
#include <utility>

namespace vela::base {

namespace {

// A reader is made from a builder's settings, which costs about as much as
// parsing a short message; each thread keeps the one for the options it
// used last. A reader starts every parse afresh, but one that threw is
// dropped all the same.
struct CachedReader {
  bool fail_if_extra = false;
  int max_depth = 0;
  std::unique_ptr<Json::CharReader> reader;
};

thread_local CachedReader cached;

Json::CharReader& ReaderFor(const JsonReadOptions& options) {
  if (!cached.reader || cached.fail_if_extra != options.fail_if_extra || cached.max_depth != options.max_depth) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = options.fail_if_extra;
    builder["stackLimit"] = options.max_depth;
    cached.reader.reset(builder.newCharReader());
    cached.fail_if_extra = options.fail_if_extra;
    cached.max_depth = options.max_depth;
  }
  return *cached.reader;
}

// Made again at the next call.
void DropReader() { cached.reader.reset(); }

}  // namespace

bool ReadJsonText(std::string_view text, Json::Value* root, const JsonReadOptions& options, std::string* errors) {
  if (root == nullptr)
    return false;
  Json::Value value;
  std::string reason;
  bool parsed = false;
  try {
    parsed = ReaderFor(options).parse(text.data(), text.data() + text.size(), &value, &reason);
  } catch (const std::exception& e) {
    // The reader's depth limit, or any other refusal it throws.
    reason = e.what();
    parsed = false;
    DropReader();
  }
  if (errors)
    *errors = std::move(reason);
  if (!parsed)
    return false;
  *root = std::move(value);
  return true;
}

}  // namespace vela::base
