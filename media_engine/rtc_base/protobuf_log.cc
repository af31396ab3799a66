#include "media_engine/rtc_base/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "media_engine/rtc_base/log_repeat_limiter.h"
#include "rtc_base/logging.h"

// Exported by libprotobuf (its handler until someone sets another) but not
// declared in its headers; RouteProtobufLog tells it from a handler of the
// application's by its address.
namespace google::protobuf::internal {
void DefaultLogHandler(LogLevel level, const char* filename, int line, const std::string& message);
}  // namespace google::protobuf::internal

namespace vela::base {

namespace {

using Clock = LogRepeatLimiter::Clock;

std::atomic<Clock::time_point (*)()> g_clock{nullptr};

// Never destroyed: protobuf may log while static objects go away.
struct ProtobufLog {
  std::mutex mutex;
  LogRepeatLimiter repeats;
};

ProtobufLog& State() {
  static ProtobufLog* state = new ProtobufLog();
  return *state;
}

rtc::LoggingSeverity SeverityOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return rtc::LS_INFO;
    case google::protobuf::LOGLEVEL_WARNING:
      return rtc::LS_WARNING;
    default:  // error, fatal (protobuf aborts or throws after a fatal one itself)
      return rtc::LS_ERROR;
  }
}

// `held_back` lines of the kind went unwritten in its last second.
void Emit(rtc::LoggingSeverity severity, const char* file, int line, std::string_view message,
          uint64_t held_back) {
  // Protobuf ends some messages with a blank.
  while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
  rtc::LogMessage entry(file, line, severity);
  entry.stream() << "protobuf: " << absl::string_view(message.data(), message.size());
  if (held_back) entry.stream() << RepeatsSuffix(held_back);
}

// The kind of a message is where protobuf logged it: one source line logs
// one kind of complaint (with the field's name in it). Its key is
// "<level>\t<line>\t<file>".
std::string KindKey(google::protobuf::LogLevel level, int line, const std::string& file) {
  return std::to_string(level) + '\t' + std::to_string(line) + '\t' + file;
}

void EmitCount(const LogRepeatLimiter::Repeats& repeats) {
  const size_t first = repeats.key.find('\t');
  const size_t second = repeats.key.find('\t', first + 1);
  const auto level = static_cast<google::protobuf::LogLevel>(std::stoi(repeats.key.substr(0, first)));
  const int line = std::stoi(repeats.key.substr(first + 1, second - first - 1));
  Emit(SeverityOf(level), repeats.key.c_str() + second + 1, line, repeats.sample, repeats.count);
}

void HandleProtobufLog(google::protobuf::LogLevel level, const char* filename, int line,
                       const std::string& message) {
  const std::string file = filename ? filename : "";
  const std::string key = KindKey(level, line, file);
  auto* now = g_clock.load(std::memory_order_relaxed);
  std::vector<LogRepeatLimiter::Repeats> ended;
  bool passes;
  {
    ProtobufLog& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    passes = state.repeats.Admit(key, message, now ? now() : Clock::now(), &ended);
  }
  // The count goes out with the kind's next line; another kind's line brings
  // the counts of the kinds whose second has passed.
  uint64_t held_back = 0;
  for (const LogRepeatLimiter::Repeats& r : ended) {
    if (passes && r.key == key) {
      held_back = r.count;
      continue;
    }
    EmitCount(r);
  }
  if (!passes) return;
  Emit(SeverityOf(level), file.c_str(), line, message, held_back);
}

}  // namespace

bool RouteProtobufLog() {
  google::protobuf::LogHandler* const previous = google::protobuf::SetLogHandler(&HandleProtobufLog);
  if (previous == &HandleProtobufLog || previous == &google::protobuf::internal::DefaultLogHandler) return true;
  // SetLogHandler answers null for protobuf's null handler, and setting null
  // puts that one back.
  google::protobuf::SetLogHandler(previous);
  return false;
}

void SetProtobufLogClock(std::chrono::steady_clock::time_point (*clock)()) {
  g_clock.store(clock, std::memory_order_relaxed);
}

}  // namespace vela::base
