// Log lines sent on to the log service: the line callback of the file log
// keeps every line that matches the "arcrtcLog" filter in a bounded buffer,
// and the process's "log-buffer-maintain" thread hands them, 20 every 50 ms,
// to the first registered statistics reporter as records.
//
// Threads: FilterLogLine runs on every thread that logs and takes only the
// buffer lock; the drain takes the buffer lock, then (not nested) the log
// manager's main lock while it calls the reporter.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <string_view>

namespace vela::rtc {

inline constexpr size_t kLogBufferLimit = 10000;
inline constexpr size_t kLogDrainBatch = 20;
inline constexpr int64_t kLogDrainIntervalMs = 50;

// Whether `line` matches `filter`: alternatives split at "||||", terms at
// "&&&&"; a line matches when every term of one alternative occurs in it.
// An alternative without terms, and an empty term, match every line.
bool LogLineMatches(std::string_view filter, std::string_view line);

// The file log's line callback (a whole line, "\n" included).
void FilterLogLine(const char* line);

// Moves up to 20 buffered lines to the first listener; without one they are
// dropped.
void DrainLogBuffer();

// Starts the detached "log-buffer-maintain" thread; later calls do nothing.
void StartLogBufferThread();

// The record of one forwarded line.
std::map<std::string, std::string> MakeLogLineRecord(const std::string& line, uint64_t sequence,
                                                     const std::string& manager_id);

// For tests: buffered lines, the next sequence number, emptying the buffer
// and the thread's drain interval.
size_t LogBufferSizeForTesting();
uint64_t NextLogSequenceForTesting();
void ClearLogBufferForTesting();
void SetLogDrainIntervalForTesting(int64_t ms);

}  // namespace vela::rtc
