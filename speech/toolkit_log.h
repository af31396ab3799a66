// Error and message reporting of the speech toolkit. Every failure is a
// std::runtime_error whose text is "<function> <file> <line> <message>";
// Warning and Information lines go to one sink (standard error unless the
// host installs its own). The toolkit never exits and never writes to
// standard output.
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace vela::speech {

// Receives one finished line, without its line break ("Warning: ..." or an
// information text). Called from whichever thread reports.
using ToolkitLogSink = std::function<void(const std::string& line)>;

// Installs `sink` for every later report and returns the one it replaces;
// an empty sink restores standard error.
ToolkitLogSink SetToolkitLogSink(ToolkitLogSink sink);

// A report under construction: the reporting statement streams its message
// into the temporary, and the report is emitted when the temporary ends.
// Severity "Error" raises std::runtime_error there (unless another exception
// is unwinding); "Warning" and any word but
// "Verbose" go to the sink.
class ToolkitLogger {
 public:
  ToolkitLogger(const char* severity, const char* function, const char* file, int line);
  ~ToolkitLogger() noexcept(false);
  ToolkitLogger(const ToolkitLogger&) = delete;
  ToolkitLogger& operator=(const ToolkitLogger&) = delete;

  template <typename T>
  ToolkitLogger& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  std::string severity_;
  std::ostringstream text_;
};

// Raises the Error report of `function` with `message` at once: for code
// paths that must not continue after the report.
[[noreturn]] void RaiseToolkitError(const char* function, const char* file, int line,
                                    const std::string& message);

// The toolkit's precondition check: raises "error: speech/toolkit_log.h"
// when `condition` is false.
void ToolkitAssert(bool condition);

namespace internal {
// The part of a compiler-given source path from the tree's "speech/" on.
const char* SourcePath(const char* file);
}  // namespace internal

}  // namespace vela::speech

#define VELA_SPEECH_LOG(severity, function) \
  ::vela::speech::ToolkitLogger(severity, function, ::vela::speech::internal::SourcePath(__FILE__), __LINE__)

// SPEECH_FAIL("Function", "text " << value): the Error report, never returns.
#define SPEECH_FAIL(function, message)                                                              \
  do {                                                                                              \
    std::ostringstream vela_speech_message_;                                                        \
    vela_speech_message_ << message;                                                                \
    ::vela::speech::RaiseToolkitError(function, ::vela::speech::internal::SourcePath(__FILE__),     \
                                      __LINE__, vela_speech_message_.str());                        \
  } while (0)
