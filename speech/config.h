// The toolkit's option registry and its configuration reader. Owners
// register the addresses of their own variables under option names; a
// configuration (one "--name=value" a line, '#' comments) is then written
// straight into them. The registry never owns a variable and is never asked
// for a value. It changes no state of the standard streams: the usage listing
// and the reading notes go through the toolkit's log sink.
#pragma once

#include <stdint.h>

#include <istream>
#include <map>
#include <string>

namespace vela::speech {

// How components see the registry: one registration per variable type.
class OptionRegistry {
 public:
  virtual void RegisterOption(const std::string& name, bool* value, const std::string& help) = 0;
  virtual void RegisterOption(const std::string& name, int32_t* value, const std::string& help) = 0;
  virtual void RegisterOption(const std::string& name, uint32_t* value, const std::string& help) = 0;
  virtual void RegisterOption(const std::string& name, float* value, const std::string& help) = 0;
  virtual void RegisterOption(const std::string& name, double* value, const std::string& help) = 0;
  virtual void RegisterOption(const std::string& name, std::string* value, const std::string& help) = 0;
  virtual ~OptionRegistry() = default;
};

struct OptionDoc {
  std::string name;  // as passed at registration
  std::string help;  // the help text and " (<type>, default = <value>)"
  bool standard = false;
};

class ParseOptions : public OptionRegistry {
 public:
  // `usage` heads the usage listing; it is kept by pointer and must outlive
  // the registry. Registers "config", "print-args", "help" and "verbose".
  explicit ParseOptions(const char* usage);
  ParseOptions(const ParseOptions&) = delete;
  ParseOptions& operator=(const ParseOptions&) = delete;

  // A name whose normalised form is already registered keeps its first
  // registration (a Warning names it). A null address or a name that
  // normalises to nothing fails ToolkitAssert.
  void RegisterOption(const std::string& name, bool* value, const std::string& help) override;
  void RegisterOption(const std::string& name, int32_t* value, const std::string& help) override;
  void RegisterOption(const std::string& name, uint32_t* value, const std::string& help) override;
  void RegisterOption(const std::string& name, float* value, const std::string& help) override;
  void RegisterOption(const std::string& name, double* value, const std::string& help) override;
  void RegisterOption(const std::string& name, std::string* value, const std::string& help) override;
  void RegisterStandardOption(const std::string& name, bool* value, const std::string& help);
  void RegisterStandardOption(const std::string& name, int32_t* value, const std::string& help);
  void RegisterStandardOption(const std::string& name, std::string* value, const std::string& help);

  // '_' becomes '-', A-Z become a-z (an empty result fails ToolkitAssert).
  static void NormalizeOptionName(std::string* name);
  // "--key", "--key=value" (the value may hold '='); "--=..." is an Error
  // after the usage listing; no leading "--" fails ToolkitAssert.
  void SplitLongArg(const std::string& arg, std::string* key, std::string* value, bool* has_equals) const;
  // Stores `value` under the normalised `key`: false, touching nothing, when
  // no option has that key. Errors: a bool given "=" and nothing, a string
  // given no "=", a value that does not convert.
  bool SetOption(const std::string& key, const std::string& value, bool has_equals);

  // "true", "t", "1", "" / "false", "f", "0", any case.
  bool ToBool(std::string text) const;
  // strtol base 0 (0x hex, leading 0 octal), low 32 bits kept, trailing
  // characters ignored; an Error when nothing parses.
  int32_t ToInt(std::string text) const;
  // strtoul: "-1" is 4294967295.
  uint32_t ToUInt(std::string text) const;
  float ToFloat(std::string text) const;
  double ToDouble(std::string text) const;

  // The listing: the usage text, "Options:" and the application options,
  // "Standard options:" and the standard ones, each "  --<name padded to
  // 25> : <help>", in byte order of the keys; "Command line was: " when
  // `echo`.
  std::string UsageText(bool echo) const;
  // The listing as one Information report.
  void PrintUsageText(bool echo) const;

  // `compressed`: the file is one zlib or gzip stream of the text.
  void ReadConfigFile(const std::string& path, bool compressed);
  void ReadZipConfigFile(const std::string& path);
  // The lines of a stream until it ends (an Error when it is not good).
  void ReadConfigFile(std::istream& is);
  // The lines of `text` up to its first zero byte.
  void ReadConfigString(const std::string& text);

  const std::map<std::string, OptionDoc>& docs() const { return docs_; }
  const std::string& config() const { return config_; }
  bool print_args() const { return print_args_; }
  bool help() const { return help_; }
  int32_t verbose() const { return verbose_; }

 private:
  template <typename T>
  void RegisterCommon(const std::string& name, T* value, const std::string& help, bool standard);
  // Runs the line loop over `is`; `origin` heads the text of a malformed
  // line's Error under `function`.
  void ReadLines(std::istream& is, const char* function, const std::string& origin);
  [[noreturn]] void FailAfterUsage(const char* function, const std::string& message) const;

  std::map<std::string, bool*> bool_;
  std::map<std::string, int32_t*> int_;
  std::map<std::string, uint32_t*> uint_;
  std::map<std::string, float*> float_;
  std::map<std::string, double*> double_;
  std::map<std::string, std::string*> string_;
  std::map<std::string, OptionDoc> docs_;
  bool print_args_ = true;
  bool help_ = false;
  std::string config_;
  const char* usage_;
  int32_t verbose_ = 0;
};

// Drops leading and trailing " \t\n\r\f\v" in place.
void TrimWhitespace(std::string* text);
bool HasPrefix(const std::string& text, const std::string& prefix);

}  // namespace vela::speech
