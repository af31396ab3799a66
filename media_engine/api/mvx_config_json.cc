#include "media_engine/api/mvx_config_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "media_engine/rtc_base/json_reader.h"

namespace vela::media {

namespace {

constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;
constexpr double kUInt32Max = 4294967295.0;
// 2^63 and 2^64: the first doubles outside the 64-bit ranges.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// strtoll / strtoull over the whole text: true when a digit was read, nothing
// follows and there was no range error. |*out| receives the parsed value in
// every case.
bool ParseSigned(const std::string& text, long long* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  *out = std::strtoll(begin, &end, 10);
  const bool range_error = errno == ERANGE;
  return end != begin && *end == '\0' && !range_error && end == begin + text.size();
}

bool ParseUnsigned(const std::string& text, unsigned long long* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  *out = std::strtoull(begin, &end, 10);
  const bool range_error = errno == ERANGE;
  return end != begin && *end == '\0' && !range_error && end == begin + text.size();
}

bool Lookup(const Json::Value& object, const char* key, const Json::Value** member) {
  if (!object.isObject()) return false;
  *member = object.find(key, key + std::char_traits<char>::length(key));
  return *member != nullptr;
}

// Integer value of a non-text JSON value, when it is integral and fits [lo, hi].
template <class T>
bool NumberInRange(const Json::Value& value, double lo, double hi, T* out) {
  switch (value.type()) {
    case Json::nullValue:
      *out = 0;
      return true;
    case Json::booleanValue:
      *out = value.asBool() ? 1 : 0;
      return true;
    case Json::intValue: {
      const Json::Int64 v = value.asInt64();
      if (static_cast<double>(v) < lo || static_cast<double>(v) > hi) return false;
      if (lo >= 0 && v < 0) return false;
      *out = static_cast<T>(v);
      return true;
    }
    case Json::uintValue: {
      const Json::UInt64 v = value.asUInt64();
      if (static_cast<double>(v) > hi) return false;
      *out = static_cast<T>(v);
      return true;
    }
    case Json::realValue: {
      const double d = value.asDouble();
      if (!(d >= lo && d <= hi)) return false;
      *out = static_cast<T>(std::trunc(d));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool JsonValueToInt(const Json::Value& value, int32_t* out) {
  if (value.isString()) {
    long long parsed = 0;
    const bool ok = ParseSigned(value.asString(), &parsed);
    *out = static_cast<int32_t>(parsed);
    return ok && parsed >= INT32_MIN && parsed <= INT32_MAX;
  }
  return NumberInRange(value, kInt32Min, kInt32Max, out);
}

bool JsonValueToUInt(const Json::Value& value, uint32_t* out) {
  if (value.isString()) {
    unsigned long long parsed = 0;
    const bool ok = ParseUnsigned(value.asString(), &parsed);
    *out = static_cast<uint32_t>(parsed);
    return ok && parsed <= UINT32_MAX;
  }
  return NumberInRange(value, 0.0, kUInt32Max, out);
}

bool JsonValueToInt64(const Json::Value& value, int64_t* out) {
  if (value.isString()) {
    long long parsed = 0;
    const bool ok = ParseSigned(value.asString(), &parsed);
    *out = parsed;
    return ok;
  }
  if (value.type() == Json::intValue) {
    *out = value.asInt64();
    return true;
  }
  if (value.type() == Json::uintValue) {
    if (value.asUInt64() > static_cast<Json::UInt64>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(value.asUInt64());
    return true;
  }
  if (value.type() == Json::realValue) {
    const double d = value.asDouble();
    if (!(d >= -kTwo63 && d < kTwo63)) return false;
    *out = static_cast<int64_t>(std::trunc(d));
    return true;
  }
  return NumberInRange(value, 0.0, 1.0, out);  // null and booleans
}

bool JsonValueToUInt64(const Json::Value& value, uint64_t* out) {
  if (value.isString()) {
    unsigned long long parsed = 0;
    const bool ok = ParseUnsigned(value.asString(), &parsed);
    *out = parsed;
    return ok;
  }
  if (value.type() == Json::intValue) {
    if (value.asInt64() < 0) return false;
    *out = static_cast<uint64_t>(value.asInt64());
    return true;
  }
  if (value.type() == Json::uintValue) {
    *out = value.asUInt64();
    return true;
  }
  if (value.type() == Json::realValue) {
    const double d = value.asDouble();
    if (!(d >= 0.0 && d < kTwo64)) return false;
    *out = static_cast<uint64_t>(std::trunc(d));
    return true;
  }
  return NumberInRange(value, 0.0, 1.0, out);
}

bool JsonValueToDouble(const Json::Value& value, double* out) {
  if (value.isString()) {
    const std::string text = value.asString();
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    *out = std::strtod(begin, &end);
    const bool range_error = errno == ERANGE;
    return end != begin && end == begin + text.size() && !range_error;
  }
  switch (value.type()) {
    case Json::nullValue:
      *out = 0.0;
      return true;
    case Json::booleanValue:
      *out = value.asBool() ? 1.0 : 0.0;
      return true;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      *out = value.asDouble();
      return true;
    default:
      return false;
  }
}

bool JsonValueToBool(const Json::Value& value, bool* out) {
  switch (value.type()) {
    case Json::stringValue: {
      const std::string text = value.asString();
      if (text == "true") {
        *out = true;
        return true;
      }
      if (text == "false") {
        *out = false;
        return true;
      }
      return false;
    }
    case Json::nullValue:
      *out = false;
      return true;
    case Json::booleanValue:
      *out = value.asBool();
      return true;
    case Json::intValue:
      *out = value.asInt64() != 0;
      return true;
    case Json::uintValue:
      *out = value.asUInt64() != 0;
      return true;
    case Json::realValue:
      *out = value.asDouble() != 0.0;
      return true;
    default:
      return false;
  }
}

bool JsonValueToString(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::stringValue:
      *out = value.asString();
      return true;
    case Json::booleanValue:
      *out = value.asBool() ? "true" : "false";
      return true;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
      const double d = value.asDouble();
      const bool integral = value.type() != Json::realValue || std::trunc(d) == d;
      if (integral && value.type() == Json::intValue && value.asInt64() >= INT32_MIN &&
          value.asInt64() <= UINT32_MAX) {
        *out = std::to_string(value.asInt64());
        return true;
      }
      if (integral && value.type() == Json::uintValue && value.asUInt64() <= UINT32_MAX) {
        *out = std::to_string(value.asUInt64());
        return true;
      }
      if (integral && value.type() == Json::realValue && d >= kInt32Min && d <= kUInt32Max) {
        *out = std::to_string(static_cast<int64_t>(d));
        return true;
      }
      std::ostringstream stream;
      stream << d;
      *out = stream.str();
      return true;
    }
    default:
      return false;
  }
}

bool GetJsonMember(const Json::Value& object, const char* key, Json::Value* out) {
  const Json::Value* member = nullptr;
  if (!Lookup(object, key, &member)) return false;
  *out = *member;
  return true;
}

#define VELA_JSON_GETTER(Name, Type, Convert)                               \
  bool Name(const Json::Value& object, const char* key, Type* out) {        \
    const Json::Value* member = nullptr;                                     \
    return Lookup(object, key, &member) && Convert(*member, out);            \
  }
VELA_JSON_GETTER(GetJsonInt, int32_t, JsonValueToInt)
VELA_JSON_GETTER(GetJsonUInt, uint32_t, JsonValueToUInt)
VELA_JSON_GETTER(GetJsonInt64, int64_t, JsonValueToInt64)
VELA_JSON_GETTER(GetJsonUInt64, uint64_t, JsonValueToUInt64)
VELA_JSON_GETTER(GetJsonString, std::string, JsonValueToString)
VELA_JSON_GETTER(GetJsonBool, bool, JsonValueToBool)
VELA_JSON_GETTER(GetJsonDouble, double, JsonValueToDouble)
#undef VELA_JSON_GETTER

bool GetJsonArrayInt(const Json::Value& array, Json::ArrayIndex index, int32_t* out) {
  if (!array.isArray() || index >= array.size()) return false;
  return JsonValueToInt(array[index], out);
}

bool JsonArrayToValues(const Json::Value& value, std::vector<Json::Value>* out) {
  out->clear();
  if (!value.isArray()) return false;
  for (const auto& element : value) out->push_back(element);
  return true;
}

bool JsonArrayToStrings(const Json::Value& value, std::vector<std::string>* out) {
  out->clear();
  if (!value.isArray()) return false;
  for (const auto& element : value) {
    std::string text;
    if (!JsonValueToString(element, &text)) return false;
    out->push_back(std::move(text));
  }
  return true;
}

bool ParseJsonText(const std::string& text, Json::Value* root) {
  return vela::base::ReadJsonText(text, root);
}

std::string JsonToFastString(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

std::string JsonToStyledString(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}

// ---- Reader helpers ----

bool ReadJson(const Json::Value& object, const char* key, bool& dst) {
  bool v = false;
  if (!GetJsonBool(object, key, &v)) return false;
  dst = v;
  return true;
}

bool ReadJson(const Json::Value& object, const char* key, int32_t& dst) {
  int32_t v = 0;
  if (!GetJsonInt(object, key, &v)) return false;
  dst = v;
  return true;
}

bool ReadJson(const Json::Value& object, const char* key, uint32_t& dst) {
  uint32_t v = 0;
  if (!GetJsonUInt(object, key, &v)) return false;
  dst = v;
  return true;
}

bool ReadJson(const Json::Value& object, const char* key, int64_t& dst) {
  int64_t v = 0;
  if (!GetJsonInt64(object, key, &v)) return false;
  dst = v;
  return true;
}

bool ReadJson(const Json::Value& object, const char* key, double& dst) {
  double v = 0;
  if (!GetJsonDouble(object, key, &v)) return false;
  dst = v;
  return true;
}

bool ReadJson(const Json::Value& object, const char* key, float& dst) {
  double v = 0;
  if (!GetJsonDouble(object, key, &v)) return false;
  dst = static_cast<float>(v);
  return true;
}

bool ReadJson(const Json::Value& object, const char* key, std::string& dst) {
  std::string v;
  if (!GetJsonString(object, key, &v)) return false;
  dst = std::move(v);
  return true;
}

}  // namespace vela::media
