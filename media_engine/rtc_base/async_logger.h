// The engine's log routing for sinks of ours: every line the engine logs (our
// VELA_LOG statements and the archive's RTC_LOG) is finished once into its
// text form and handed to the registered sinks, either on the logging thread
// or, with the asynchronous writer on, queued for one background thread.
// Raw lines (the event-tracking records) carry only a timestamp and reach the
// raw sinks alone.
//
// Line form: "YYYY-MM-DD HH:MM:SS.uuuuuu[tid] [I] (file.cc:NN): message\n";
// the timestamp and the "[tid] " part can be switched off.
//
// Repeats: a line identical to one the sink got less than a second before
// (same severity, origin and masked message) is held back and counted; once
// that second is over, the next line brings first a count line, the repeated
// line with " (N more in the last second)" appended (also written when the
// sink is removed). Raw lines and ordinary lines pass as they are, in order.
//
// Sinks receive the finished line through their one-argument OnLogMessage,
// one line at a time under the routing's sink lock. A sink must not log
// through the engine from OnLogMessage (the archive's own lock is held on the
// synchronous path).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/logging.h"

namespace vela::base {

class EngineLog {
 public:
  // Adds |sink| for lines of |min_severity| and above. The sink must stay
  // alive until removed; a sink is listed at most once (a second add is ignored).
  static void AddLogToStream(rtc::LogSink* sink, LogSeverity min_severity);
  // After this returns |sink| is not called again; lines queued for it are dropped.
  static void RemoveLogToStream(rtc::LogSink* sink);
  static void AddRawLogSink(rtc::LogSink* sink);
  static void RemoveRawLogSink(rtc::LogSink* sink);
  static bool HasLogSink(rtc::LogSink* sink);
  static bool HasRawLogSink(rtc::LogSink* sink);

  // Process-wide switches; timestamps and thread ids start on, event tracking
  // off. The first two also switch the prefix of the archive's own line form.
  static void LogTimestamps(bool on);
  static void LogThreads(bool on);
  static void SetEventTracking(bool on);
  // The clock of the repeat windows; null (the start) is the steady clock.
  // Tests step a clock of their own.
  static void SetRepeatClock(std::chrono::steady_clock::time_point (*clock)());
  static bool IsEventTrackingEnabled();

  // Console options: words separated by blanks. "tstamp" and "thread" switch
  // those prefixes on; "sensitive", "verbose", "info", "warning", "error",
  // "none" name a level; "debug" anywhere sets the console threshold
  // (SetConsoleSeverity) to the level named last. Without "debug" the
  // threshold stays as it is. The console sink is registered with the archive
  // directly, not here: its lines are written once, on the logging thread,
  // whether or not the asynchronous writer runs.
  static void ConfigureLogging(std::string_view options);

  // Emits one raw line (the caller tests IsEventTrackingEnabled first).
  static void LogRaw(std::string_view text);

  // Text of a severity as it appears in lines ('V', 'I', 'W', 'E', 'N'; 'U'
  // for anything else).
  static char SeverityLetter(int severity);
};

// The background writer. Start(true) queues every later line for the writer
// thread; Stop() turns queuing off, ends the thread and writes what is still
// queued on the calling thread. At process exit a running writer is ended and
// its queue dropped.
//
// The queue holds at most 10 000 lines and 8 MiB of text, counting the batch
// the writer is writing. Lines beyond that are dropped and counted; once the
// writer makes room it writes one warning "AsyncLogger dropped N lines" in
// their place (Stop writes it too, after the queue).
class AsyncLogger {
 public:
  static void Start(bool enable);
  static void Stop();
  // Lines are being queued.
  static bool enabled();
  // The writer thread runs.
  static bool running();

  struct QueueState {
    size_t held_lines;   // queued or being written
    size_t held_bytes;
    size_t peak_lines;   // the most held since the last Start
    size_t peak_bytes;
    size_t dropped;      // dropped and not yet reported
  };
  static QueueState queue_state();
};

}  // namespace vela::base
