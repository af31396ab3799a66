/*
 * Filters log lines into a bounded queue on the logging threads and empties it in batches from one
 * background thread. FilterLogLine drops a line unless forwarding is on and the filter matches,
 * then appends it under the buffer's mutex. RunLogBufferThread sleeps, checks the forwarding and
 * pause switches, and calls DrainLogBuffer, which takes lines out under the same mutex, releases
 * it, and numbers them while handing them to the first listener.
 */
#include "src/logging/log_line_relay.h"

#include <sys/prctl.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "src/logging/log_manager.h"
#include "src/scheduling/engine_utilities.h"

namespace vela::rtc {

namespace {

struct LineBuffer {
  std::mutex mutex;
  std::deque<std::string> lines;
};

// Allocated once and never deleted, so the detached thread and late log calls still find a live
// buffer while static objects are destroyed at exit.
LineBuffer& Buffer() {
  static LineBuffer* buffer = new LineBuffer();
  return *buffer;
}

std::atomic<uint64_t> g_sequence{1};
std::atomic<int64_t> g_interval_ms{kLogDrainIntervalMs};
std::once_flag g_thread_once;

void RunLogBufferThread() {
  // prctl cuts the name to the 15 bytes a thread name holds
  // ("log-buffer-main"); pthread_setname_np would refuse it whole.
  prctl(PR_SET_NAME, "log-buffer-maintain");
  for (;;) {
    // The interval is read anew each round, so a change counts only after the sleep in progress
    // ends.
    SleepMs(g_interval_ms.load());
    if (LogForwardingEnabled() && !LogBufferPaused())
      DrainLogBuffer();
  }
}

// Hands `each` the pieces of `text` between delimiters, an empty last one
// dropped, as views: the per-line match allocates nothing. True at the first
// piece `each` takes.
template <typename Each>
bool AnyPiece(std::string_view text, std::string_view delimiter, Each&& each) {
  for (size_t start = 0; start < text.size();) {
    size_t at = text.find(delimiter, start);
    if (at == std::string_view::npos)
      at = text.size();
    if (each(text.substr(start, at - start)))
      return true;
    // For "a||||" this gives 1 + 4 = 5, the text's size, so the loop ends without an empty last
    // piece.
    start = at + delimiter.size();
  }
  return false;
}

}  // namespace

bool LogLineMatches(std::string_view filter, std::string_view line) {
  return AnyPiece(filter, "||||", [line](std::string_view alternative) {
    // The inner search looks for a term that is absent. An alternative without pieces has none
    // absent, so it matches.
    const bool term_missing =
        AnyPiece(alternative, "&&&&", [line](std::string_view term) { return line.find(term) == std::string_view::npos; });
    return !term_missing;
  });
}

void FilterLogLine(const char* line) {
  if (line == nullptr)
    return;
  EnsureLogManagerInitialized();
  if (!LogForwardingEnabled())
    return;
  const std::string filter = LogFilterText();
  if (filter.empty() || !LogLineMatches(filter, line))
    return;
  LineBuffer& buffer = Buffer();
  std::lock_guard<std::mutex> lock(buffer.mutex);
  buffer.lines.emplace_back(line);
  // Each call adds one line under the lock, so removing one is enough to hold the bound.
  if (buffer.lines.size() > kLogBufferLimit)
    buffer.lines.pop_front();
}

std::map<std::string, std::string> MakeLogLineRecord(const std::string& line, uint64_t sequence,
                                                     const std::string& manager_id) {
  return {{"content", line},      {"event", "log"}, {"logCatgory", "log"}, {"logmanid", manager_id},
          {"logs", std::to_string(sequence)}, {"module", "log"}};
}

void DrainLogBuffer() {
  std::vector<std::string> moved;
  {
    // The lock ends with this block, so logging threads never wait for the listener.
    LineBuffer& buffer = Buffer();
    std::lock_guard<std::mutex> lock(buffer.mutex);
    while (!buffer.lines.empty() && moved.size() < kLogDrainBatch) {
      moved.push_back(std::move(buffer.lines.front()));
      buffer.lines.pop_front();
    }
  }
  if (moved.empty())
    return;
  const std::string id = LogManagerId();
  WithFirstLogListener([&](LogRecordListener* listener) {
    // Numbers are used up only here, so lines dropped without a listener leave no gap.
    for (const std::string& line : moved)
      listener->AddLogRecord(MakeLogLineRecord(line, g_sequence.fetch_add(1), id));
  });
}

void StartLogBufferThread() {
  std::call_once(g_thread_once, [] { std::thread(RunLogBufferThread).detach(); });
}

size_t LogBufferSizeForTesting() {
  LineBuffer& buffer = Buffer();
  std::lock_guard<std::mutex> lock(buffer.mutex);
  return buffer.lines.size();
}

uint64_t NextLogSequenceForTesting() { return g_sequence.load(); }

void ClearLogBufferForTesting() {
  LineBuffer& buffer = Buffer();
  std::lock_guard<std::mutex> lock(buffer.mutex);
  buffer.lines.clear();
}

void SetLogDrainIntervalForTesting(int64_t ms) { g_interval_ms.store(ms > 0 ? ms : kLogDrainIntervalMs); }

}  // namespace vela::rtc
