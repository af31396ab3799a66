// JSON reading rules shared by every configuration section reader.
//
// Each getter looks the key up first: it succeeds only when |object| is a JSON
// object holding a member of that name (a null member counts as present); a
// failed lookup returns false and leaves the destination untouched. The
// member is then converted by the rules of its destination type. For texts
// the destination receives the parsed value even when the conversion fails
// (so "42x" stores 42 and returns false); readers that must not see partial
// values go through ReadJson(), which assigns only on success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace vela::media {

bool GetJsonMember(const Json::Value& object, const char* key, Json::Value* out);
bool GetJsonInt(const Json::Value& object, const char* key, int32_t* out);
bool GetJsonUInt(const Json::Value& object, const char* key, uint32_t* out);
bool GetJsonInt64(const Json::Value& object, const char* key, int64_t* out);
bool GetJsonUInt64(const Json::Value& object, const char* key, uint64_t* out);
bool GetJsonString(const Json::Value& object, const char* key, std::string* out);
bool GetJsonBool(const Json::Value& object, const char* key, bool* out);
bool GetJsonDouble(const Json::Value& object, const char* key, double* out);
// Element |index| of an array, converted as for GetJsonInt.
bool GetJsonArrayInt(const Json::Value& array, Json::ArrayIndex index, int32_t* out);
// Empty |out|; false unless |value| is an array, else append every element.
bool JsonArrayToValues(const Json::Value& value, std::vector<Json::Value>* out);
// Empty |out|; append the elements converted as GetJsonString does, stopping
// (and returning false) at the first element that does not convert.
bool JsonArrayToStrings(const Json::Value& value, std::vector<std::string>* out);

// Conversion of one JSON value (the part after the lookup).
bool JsonValueToInt(const Json::Value& value, int32_t* out);
bool JsonValueToUInt(const Json::Value& value, uint32_t* out);
bool JsonValueToInt64(const Json::Value& value, int64_t* out);
bool JsonValueToUInt64(const Json::Value& value, uint64_t* out);
bool JsonValueToString(const Json::Value& value, std::string* out);
bool JsonValueToBool(const Json::Value& value, bool* out);
bool JsonValueToDouble(const Json::Value& value, double* out);

// Parses |text| the way every configuration entry point does (comments
// allowed, any root, duplicate members keep the last value).
bool ParseJsonText(const std::string& text, Json::Value* root);
// Compact JSON text with a final line feed (jsoncpp's fast writer form).
std::string JsonToFastString(const Json::Value& value);
// Indented multi-line JSON text.
std::string JsonToStyledString(const Json::Value& value);

// ---- Reader helpers: the destination changes only on a successful read ----
bool ReadJson(const Json::Value& object, const char* key, bool& dst);
bool ReadJson(const Json::Value& object, const char* key, int32_t& dst);
bool ReadJson(const Json::Value& object, const char* key, uint32_t& dst);
bool ReadJson(const Json::Value& object, const char* key, int64_t& dst);
bool ReadJson(const Json::Value& object, const char* key, double& dst);
// Read as a double, stored narrowed to single precision.
bool ReadJson(const Json::Value& object, const char* key, float& dst);
bool ReadJson(const Json::Value& object, const char* key, std::string& dst);

// Reads into a temporary and assigns only when the read succeeds and |accept|
// holds for the value. Returns whether the value was taken.
template <class T, class Pred>
bool ReadJsonIf(const Json::Value& object, const char* key, T& dst, Pred accept) {
  T value = dst;
  if (!ReadJson(object, key, value) || !accept(value)) return false;
  dst = value;
  return true;
}

// Inclusive range; NaN fails every comparison and is rejected.
template <class T>
auto InRange(T lo, T hi) {
  return [lo, hi](T v) { return v >= lo && v <= hi; };
}
template <class T>
auto Positive() {
  return [](T v) { return v > 0; };
}
template <class T>
auto NonZero() {
  return [](T v) { return v != 0; };
}

}  // namespace vela::media
