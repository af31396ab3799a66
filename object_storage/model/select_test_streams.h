// Test helpers of the object-extra model tests: bodies as streams and back.
#pragma once

#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "object_storage/http/http_types.h"

namespace NimbusCloud::YORB::test_streams {

inline IOStreamPtr Stream(const std::string& text) { return std::make_shared<std::stringstream>(text); }
inline std::string Read(const IOStreamPtr& s) {
  return s ? std::string(std::istreambuf_iterator<char>(*s), {}) : "<none>";
}

}  // namespace NimbusCloud::YORB::test_streams
