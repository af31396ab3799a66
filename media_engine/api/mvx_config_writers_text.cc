/*
 * Builds configuration text as comma-terminated JSON members in one growing string. The typed
 * methods turn a value into characters, mostly through Format(), and pass them to Plain(), while
 * strings, objects and arrays write their own delimiters after Key(). Every fragment must end in a
 * comma, because Close() looks for one there when an object or array ends. OpenArray(), the
 * elements and CloseArray() must run in that order.
 */
#include "media_engine/api/mvx_config_writers_text.h"

#include <cinttypes>
#include <cstdio>

namespace vela::media::writers {
namespace {

// Wide enough for "%f" of the largest double (309 integer digits).
constexpr size_t kNumberBufferSize = 400;

template <class T>
std::string Format(const char* format, T value) {
  char buffer[kNumberBufferSize];
  // snprintf returns the length without the terminator, or a negative number on error, which
  // becomes an empty string below. The longest "%f" text is 317 characters (sign, 309 digits,
  // point, six decimals), so the length stays within the buffer.
  int n = std::snprintf(buffer, sizeof(buffer), format, value);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  // The match covers the whole key and its case, so a new credential key must be added here or
  // written with Secret().
  return key == "password" || key == "username" || key == "privateKey" || key == "credential";
}

void Close(std::string& text, std::string_view closing) {
  if (!text.empty() && text.back() == ',') text.pop_back();
  text.append(closing);
}

void MemberText::Key(std::string_view key) {
  text_ += '"';
  text_.append(key);
  text_ += "\":";
}

void MemberText::Plain(std::string_view key, std::string_view value_text) {
  Key(key);
  text_.append(value_text);
  text_ += ',';
}

MemberText& MemberText::Bool(std::string_view key, bool value) {
  Plain(key, value ? "1" : "0");
  return *this;
}

MemberText& MemberText::Int(std::string_view key, int32_t value) {
  Plain(key, Format("%d", value));
  return *this;
}

MemberText& MemberText::UInt16(std::string_view key, uint16_t value) {
  Plain(key, Format("%d", static_cast<int>(value)));
  return *this;
}

MemberText& MemberText::UInt(std::string_view key, uint32_t value) {
  Plain(key, Format("%u", value));
  return *this;
}

MemberText& MemberText::Int64(std::string_view key, int64_t value) {
  Plain(key, Format("%" PRId64, value));
  return *this;
}

MemberText& MemberText::Float(std::string_view key, float value) {
  Plain(key, Format("%f", static_cast<double>(value)));
  return *this;
}

MemberText& MemberText::Double(std::string_view key, double value) {
  Plain(key, Format("%f", value));
  return *this;
}

MemberText& MemberText::Str(std::string_view key, std::string_view value) {
  // The check comes before anything is appended, since Secret() writes the key itself.
  if (IsSecretKey(key)) return Secret(key, value);
  Key(key);
  text_ += '"';
  text_.append(value);
  text_ += "\",";
  return *this;
}

MemberText& MemberText::Secret(std::string_view key, std::string_view value) {
  Key(key);
  text_ += '"';
  if (!value.empty()) text_.append(kMaskedValue);
  text_ += "\",";
  return *this;
}

MemberText& MemberText::OptInt(std::string_view key, const std::optional<int32_t>& value) {
  if (value.has_value()) Int(key, *value);
  return *this;
}

MemberText& MemberText::Object(std::string_view key, std::string_view body) {
  Key(key);
  text_ += '{';
  text_.append(body);
  // For an empty body the last character is the brace just written, so nothing is removed.
  Close(text_, "},");
  return *this;
}

MemberText& MemberText::StrArray(std::string_view key, const std::vector<std::string>& values) {
  OpenArray(key);
  for (const std::string& v : values) {
    text_ += '"';
    text_.append(v);
    text_ += "\",";
  }
  return CloseArray();
}

MemberText& MemberText::UIntArray(std::string_view key, const std::vector<uint32_t>& values) {
  OpenArray(key);
  for (uint32_t v : values) {
    text_.append(Format("%u", v));
    text_ += ',';
  }
  return CloseArray();
}

void MemberText::OpenArray(std::string_view key) {
  Key(key);
  text_ += '[';
}

void MemberText::AppendElement(std::string_view body) {
  text_ += '{';
  text_.append(body);
  Close(text_, "},");
}

MemberText& MemberText::CloseArray() {
  Close(text_, "],");
  return *this;
}

}  // namespace vela::media::writers
