// Building blocks of the section text writers (<Record>::ToString).
//
// A writer's text is a run of JSON member fragments, each `"key":value,`,
// with no enclosing braces and with the comma of its last fragment left for
// whoever closes the enclosing object. Strings are copied without escaping.
// Nested objects and arrays are closed by Close(): one trailing comma is
// removed, then the closing text is appended, so "a":{} and "a":[] come out
// for empty ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vela::media::writers {

// Credentials are never written in clear: a non-empty value is replaced by this.
inline constexpr std::string_view kMaskedValue = "******";

// Keys whose string values are credentials wherever they occur.
bool IsSecretKey(std::string_view key);

// Removes one trailing comma of |text| (never more), then appends |closing|.
void Close(std::string& text, std::string_view closing);

class MemberText {
 public:
  MemberText& Bool(std::string_view key, bool value);
  MemberText& Int(std::string_view key, int32_t value);
  MemberText& UInt16(std::string_view key, uint16_t value);
  MemberText& UInt(std::string_view key, uint32_t value);
  MemberText& Int64(std::string_view key, int64_t value);
  MemberText& Float(std::string_view key, float value);
  MemberText& Double(std::string_view key, double value);
  // Written masked when |key| is a secret key (IsSecretKey).
  MemberText& Str(std::string_view key, std::string_view value);
  // Always written masked (empty stays empty).
  MemberText& Secret(std::string_view key, std::string_view value);
  // Written only when present.
  MemberText& OptInt(std::string_view key, const std::optional<int32_t>& value);
  // "key":{ body },
  MemberText& Object(std::string_view key, std::string_view body);
  // "key":["a","b"],
  MemberText& StrArray(std::string_view key, const std::vector<std::string>& values);
  // "key":[1,2],
  MemberText& UIntArray(std::string_view key, const std::vector<uint32_t>& values);
  // "key":[{element},{element}], each element's text from its own ToString().
  template <class Record>
  MemberText& RecordArray(std::string_view key, const std::vector<Record>& records) {
    OpenArray(key);
    for (const Record& r : records) AppendElement(r.ToString());
    return CloseArray();
  }

  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  void Key(std::string_view key);
  // "key":value_text,
  void Plain(std::string_view key, std::string_view value_text);
  void OpenArray(std::string_view key);
  void AppendElement(std::string_view body);
  MemberText& CloseArray();

  std::string text_;
};

}  // namespace vela::media::writers
