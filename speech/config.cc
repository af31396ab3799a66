#include "speech/config.h"

#include <locale.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <vector>

#include "speech/minflate.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

constexpr const char* kNotAConfigLine =
    " does not look like a line from a Kaldi command-line program's config file: should be of the form --x=y.  "
    "Note: config files intended to be sourced by shell scripts lack the '--'.";

// Numbers read and written the same whatever locale the host set.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

void LowerCase(std::string* text) {
  for (char& c : *text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string General(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string DefaultSuffix(bool value) { return std::string(" (bool, default = ") + (value ? "true)" : "false)"); }
std::string DefaultSuffix(int32_t value) { return " (int, default = " + std::to_string(value) + ")"; }
std::string DefaultSuffix(uint32_t value) { return " (uint, default = " + std::to_string(value) + ")"; }
std::string DefaultSuffix(float value) { return " (float, default = " + General(value) + ")"; }
std::string DefaultSuffix(double value) { return " (double, default = " + General(value) + ")"; }
std::string DefaultSuffix(const std::string& value) { return " (string, default = \"" + value + "\")"; }

}  // namespace

ParseOptions::ParseOptions(const char* usage) : usage_(usage) {
  RegisterStandardOption("config", &config_, "Configuration file with options");
  RegisterStandardOption("print-args", &print_args_, "Print the command line arguments (to stderr)");
  RegisterStandardOption("help", &help_, "Print out usage message");
  RegisterStandardOption("verbose", &verbose_, "Verbose level (higher->more logging)");
}

template <typename T>
void ParseOptions::RegisterCommon(const std::string& name, T* value, const std::string& help, bool standard) {
  ToolkitAssert(value != nullptr);
  std::string key = name;
  NormalizeOptionName(&key);
  if (docs_.count(key)) {
    VELA_SPEECH_LOG("Warning", "RegisterCommon") << "Registering option twice, ignoring second time: " << name;
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    bool_[key] = value;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    int_[key] = value;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    uint_[key] = value;
  } else if constexpr (std::is_same_v<T, float>) {
    float_[key] = value;
  } else if constexpr (std::is_same_v<T, double>) {
    double_[key] = value;
  } else {
    static_assert(std::is_same_v<T, std::string>);
    string_[key] = value;
  }
  docs_[key] = OptionDoc{name, help + DefaultSuffix(*value), standard};
}

void ParseOptions::RegisterOption(const std::string& name, bool* value, const std::string& help) {
  RegisterCommon(name, value, help, false);
}
void ParseOptions::RegisterOption(const std::string& name, int32_t* value, const std::string& help) {
  RegisterCommon(name, value, help, false);
}
void ParseOptions::RegisterOption(const std::string& name, uint32_t* value, const std::string& help) {
  RegisterCommon(name, value, help, false);
}
void ParseOptions::RegisterOption(const std::string& name, float* value, const std::string& help) {
  RegisterCommon(name, value, help, false);
}
void ParseOptions::RegisterOption(const std::string& name, double* value, const std::string& help) {
  RegisterCommon(name, value, help, false);
}
void ParseOptions::RegisterOption(const std::string& name, std::string* value, const std::string& help) {
  RegisterCommon(name, value, help, false);
}
void ParseOptions::RegisterStandardOption(const std::string& name, bool* value, const std::string& help) {
  RegisterCommon(name, value, help, true);
}
void ParseOptions::RegisterStandardOption(const std::string& name, int32_t* value, const std::string& help) {
  RegisterCommon(name, value, help, true);
}
void ParseOptions::RegisterStandardOption(const std::string& name, std::string* value, const std::string& help) {
  RegisterCommon(name, value, help, true);
}

void ParseOptions::NormalizeOptionName(std::string* name) {
  for (char& c : *name) {
    if (c == '_')
      c = '-';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  ToolkitAssert(!name->empty());
}

void ParseOptions::SplitLongArg(const std::string& arg, std::string* key, std::string* value,
                                bool* has_equals) const {
  ToolkitAssert(arg.compare(0, 2, "--") == 0);
  const size_t equals = arg.find('=');
  if (equals == std::string::npos) {
    *key = arg.substr(2);
    value->clear();
    *has_equals = false;
    return;
  }
  if (equals == 2) FailAfterUsage("SplitLongArg", "Invalid option (no key): " + arg);
  *key = arg.substr(2, equals - 2);
  *value = arg.substr(equals + 1);
  *has_equals = true;
}

bool ParseOptions::SetOption(const std::string& key, const std::string& value, bool has_equals) {
  if (auto it = bool_.find(key); it != bool_.end()) {
    if (has_equals && value.empty()) SPEECH_FAIL("SetOption", "Invalid option --" << key << "=");
    *it->second = ToBool(value);
  } else if (auto it = int_.find(key); it != int_.end()) {
    *it->second = ToInt(value);
  } else if (auto it = uint_.find(key); it != uint_.end()) {
    *it->second = ToUInt(value);
  } else if (auto it = float_.find(key); it != float_.end()) {
    *it->second = ToFloat(value);
  } else if (auto it = double_.find(key); it != double_.end()) {
    *it->second = ToDouble(value);
  } else if (auto it = string_.find(key); it != string_.end()) {
    if (!has_equals) SPEECH_FAIL("SetOption", "Invalid option --" << key);
    *it->second = value;
  } else {
    return false;
  }
  return true;
}

bool ParseOptions::ToBool(std::string text) const {
  LowerCase(&text);
  if (text == "true" || text == "t" || text == "1" || text.empty()) return true;
  if (text == "false" || text == "f" || text == "0") return false;
  FailAfterUsage("ToBool", "Invalid format for boolean argument [expected true or false]: " + text);
}

int32_t ParseOptions::ToInt(std::string text) const {
  char* end = nullptr;
  const long value = strtol_l(text.c_str(), &end, 0, CLocale());
  if (end == text.c_str()) FailAfterUsage("ToInt", "Invalid integer option \"" + text + "\"");
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

uint32_t ParseOptions::ToUInt(std::string text) const {
  char* end = nullptr;
  const unsigned long value = strtoul_l(text.c_str(), &end, 0, CLocale());
  if (end == text.c_str()) FailAfterUsage("ToUInt", "Invalid integer option  \"" + text + "\"");
  return static_cast<uint32_t>(value);
}

float ParseOptions::ToFloat(std::string text) const {
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, CLocale());
  if (end == text.c_str()) FailAfterUsage("ToFloat", "Invalid floating-point option \"" + text + "\"");
  return static_cast<float>(value);
}

double ParseOptions::ToDouble(std::string text) const {
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, CLocale());
  if (end == text.c_str()) FailAfterUsage("ToDouble", "Invalid floating-point option  \"" + text + "\"");
  return value;
}

std::string ParseOptions::UsageText(bool echo) const {
  std::string text = "\n" + std::string(usage_ ? usage_ : "") + "\n";
  auto line = [&text](const OptionDoc& doc) {
    std::string name = doc.name;
    if (name.size() < 25) name.resize(25, ' ');
    text += "  --" + name + " : " + doc.help + "\n";
  };
  bool any = false;
  for (const auto& [key, doc] : docs_) {
    if (doc.standard) continue;
    if (!any) text += "Options:\n";
    any = true;
    line(doc);
  }
  if (any) text += "\n";
  text += "Standard options:\n";
  for (const auto& [key, doc] : docs_)
    if (doc.standard) line(doc);
  text += "\n";
  if (echo) text += "Command line was: \n";
  return text;
}

void ParseOptions::PrintUsageText(bool echo) const {
  std::string text = UsageText(echo);
  // The sink ends the report's line itself.
  text.pop_back();
  VELA_SPEECH_LOG("Information", "PrintUsageText") << text;
}

void ParseOptions::FailAfterUsage(const char* function, const std::string& message) const {
  PrintUsageText(true);
  SPEECH_FAIL(function, message);
}

void ParseOptions::ReadConfigFile(const std::string& path, bool compressed) {
  if (compressed) {
    ReadZipConfigFile(path);
    return;
  }
  VELA_SPEECH_LOG("Information", "ReadConfigFile") << "Reading config file: " << path;
  std::ifstream file(path);
  ReadConfigFile(file);
}

void ParseOptions::ReadZipConfigFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  int64_t size = -1;
  if (file.is_open()) {
    file.seekg(0, std::ios::end);
    size = static_cast<int64_t>(file.tellg());
  }
  // The size is taken as a signed 32-bit count.
  if (!file.is_open() || size <= 0 || size > INT32_MAX) SPEECH_FAIL("ReadZipConfigFile", "error opening " << path);
  std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
  file.seekg(0, std::ios::beg);
  file.read(reinterpret_cast<char*>(bytes.data()), size);
  const std::string inflated = minflate(bytes.data(), bytes.size());
  // Corrupt, cut short or empty: nothing to tell them apart by.
  if (inflated.empty()) SPEECH_FAIL("ReadZipConfigFile", "error content invalid " << path);
  std::istringstream text(std::string(inflated.c_str()));
  ReadConfigFile(text);
}

void ParseOptions::ReadConfigFile(std::istream& is) {
  if (!is.good()) SPEECH_FAIL("ReadConfigFile", "Input config stream is broken");
  ReadLines(is, "ReadConfigFile", "");
}

void ParseOptions::ReadConfigString(const std::string& text) {
  std::istringstream is(std::string(text.c_str()));
  ReadLines(is, "ReadConfigString", "Reading config ");
}

void ParseOptions::ReadLines(std::istream& is, const char* function, const std::string& origin) {
  std::string line;
  int64_t number = 0;
  while (std::getline(is, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    TrimWhitespace(&line);
    if (line.empty()) continue;
    if (line.compare(0, 2, "--") != 0) SPEECH_FAIL(function, origin << ": line " << number << kNotAConfigLine);
    std::string key, value;
    bool has_equals = false;
    SplitLongArg(line, &key, &value, &has_equals);
    NormalizeOptionName(&key);
    TrimWhitespace(&value);
    SetOption(key, value, has_equals);
  }
}

void TrimWhitespace(std::string* text) {
  static const char* const kBlanks = " \t\n\r\f\v";
  const size_t first = text->find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    text->clear();
    return;
  }
  const size_t last = text->find_last_not_of(kBlanks);
  *text = text->substr(first, last - first + 1);
}

bool HasPrefix(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace vela::speech
