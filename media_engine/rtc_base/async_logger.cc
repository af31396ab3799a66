#include "media_engine/rtc_base/async_logger.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log_line_queue.h"
#include "media_engine/rtc_base/log_repeat_limiter.h"
#include "rtc_base/platform_thread_types.h"

namespace vela::base {

namespace {

using Entry = LogLineEntry;

// The writer gives room back to the bounded queue every this many written
// lines, not only at the end of a batch.
constexpr size_t kReleaseEvery = 256;

class Core;
Core& GetCore();

// The severity of a repeated kind, kept as its sample text by the tap.
int RepeatedSeverity(const LogRepeatLimiter::Repeats& repeats) {
  return atoi(repeats.sample.c_str());
}

// Registered with the archive for one sink of ours, at that sink's level.
class Tap : public rtc::LogSink {
 public:
  explicit Tap(uint64_t id) : id_(id) {}
  // Set first thing on removal, so that a busy writer passes the sink by at
  // once while the removal waits for the sink lock.
  std::atomic<bool> removed{false};
  void OnLogMessage(const rtc::LogLineRef& line) override;
  void OnLogMessage(const std::string& message) override;
  using rtc::LogSink::OnLogMessage;

  // Counts of repeats not yet reported; the tap forgets them.
  std::vector<LogRepeatLimiter::Repeats> TakeRepeats() {
    std::lock_guard<std::mutex> lock(repeats_mutex_);
    return repeats_.TakeAll();
  }

 private:
  const uint64_t id_;
  // A line's kind is its text after the time and thread: a statement that
  // floods (the release's "Got ENOTCONN from transport." on every packet once
  // ICE is down) reaches the sink once a second with a count line.
  std::mutex repeats_mutex_;
  LogRepeatLimiter repeats_;
};

struct Registration {
  uint64_t id;
  rtc::LogSink* sink;
  int min_severity;
  std::unique_ptr<Tap> tap;
};

// "%F %T." of the local time followed by the microseconds. The text of the
// current second is kept per thread: converting to local time is the costly part.
std::string TimestampText() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  thread_local time_t cached_second = -1;
  thread_local char cached[32];
  thread_local size_t cached_size = 0;
  if (tv.tv_sec != cached_second) {
    struct tm local;
    localtime_r(&tv.tv_sec, &local);
    cached_size = strftime(cached, sizeof(cached), "%F %T.", &local);
    cached_second = tv.tv_sec;
  }
  char micros[8];
  snprintf(micros, sizeof(micros), "%06ld", static_cast<long>(tv.tv_usec));
  std::string text(cached, cached_size);
  text.append(micros, 6);
  return text;
}

absl::string_view BaseName(absl::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == absl::string_view::npos ? path : path.substr(slash + 1);
}

// The routing state and the writer. Created once and never destroyed (lines
// may still be logged while other static objects go away); the writer is
// ended by an exit handler.
class Core {
 public:
  std::atomic<bool> timestamps{true};
  std::atomic<bool> threads{true};
  std::atomic<bool> event_tracking{false};

  std::atomic<LogRepeatLimiter::Clock::time_point (*)()> clock{nullptr};

  LogRepeatLimiter::Clock::time_point Now() {
    auto* now = clock.load(std::memory_order_relaxed);
    return now ? now() : LogRepeatLimiter::Clock::now();
  }

  // The time and thread part of a line.
  std::string Head(rtc::PlatformThreadId tid) {
    std::string text;
    text.reserve(40);
    if (timestamps.load(std::memory_order_relaxed)) text += TimestampText();
    if (threads.load(std::memory_order_relaxed)) {
      text += '[';
      text += std::to_string(tid);
      text += "] ";
    }
    return text;
  }

  // The severity and origin part: "[W] (file.cc:NN): ".
  std::string Origin(int severity, absl::string_view file, int line) {
    std::string text;
    text.reserve(48);
    text += '[';
    text += EngineLog::SeverityLetter(severity);
    text += "] ";
    if (!file.empty()) {
      text += '(';
      text.append(BaseName(file).data(), BaseName(file).size());
      text += ':';
      text += std::to_string(line);
      text += "): ";
    }
    return text;
  }

  // ---- sink lists -------------------------------------------------------
  void Add(rtc::LogSink* sink, int min_severity) {
    std::lock_guard<std::mutex> config(config_mutex_);
    Tap* tap = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(sinks_mutex_);
      if (FindLocked(sink) != sinks_.end()) return;
      uint64_t id = next_id_++;
      auto owned = std::make_unique<Tap>(id);
      tap = owned.get();
      sinks_.push_back(Registration{id, sink, min_severity, std::move(owned)});
    }
    // Outside the sink lock: the archive calls taps under its own lock, then
    // takes ours.
    rtc::LogMessage::AddLogToStream(tap, static_cast<rtc::LoggingSeverity>(min_severity));
  }

  void Remove(rtc::LogSink* sink) {
    std::lock_guard<std::mutex> config(config_mutex_);
    // sinks_ changes only under config_mutex_, so it can be searched here
    // without waiting for a writer that is busy inside a sink.
    auto it = FindLocked(sink);
    if (it == sinks_.end()) return;
    Tap* tap = it->tap.get();
    tap->removed.store(true, std::memory_order_release);
    // The archive calls the tap no more once this returns.
    rtc::LogMessage::RemoveLogToStream(tap);
    std::unique_ptr<Tap> doomed;
    {
      // Once we hold the sink lock no delivery to the sink is running.
      std::lock_guard<std::recursive_mutex> lock(sinks_mutex_);
      it = FindLocked(sink);
      doomed = std::move(it->tap);
      sinks_.erase(it);
      // Counts still held back would be lost with the tap.
      for (const LogRepeatLimiter::Repeats& r : doomed->TakeRepeats())
        sink->OnLogMessage(Head(rtc::CurrentThreadId()) + r.key + RepeatsSuffix(r.count) + "\n",
                           static_cast<rtc::LoggingSeverity>(RepeatedSeverity(r)));
    }
  }

  bool Has(rtc::LogSink* sink) {
    std::lock_guard<std::recursive_mutex> lock(sinks_mutex_);
    return FindLocked(sink) != sinks_.end();
  }

  void AddRaw(rtc::LogSink* sink) {
    std::lock_guard<std::recursive_mutex> lock(sinks_mutex_);
    raw_sinks_.push_back(sink);
  }

  void RemoveRaw(rtc::LogSink* sink) {
    std::lock_guard<std::recursive_mutex> lock(sinks_mutex_);
    auto it = std::find(raw_sinks_.begin(), raw_sinks_.end(), sink);
    if (it != raw_sinks_.end()) raw_sinks_.erase(it);
  }

  bool HasRaw(rtc::LogSink* sink) {
    std::lock_guard<std::recursive_mutex> lock(sinks_mutex_);
    return std::find(raw_sinks_.begin(), raw_sinks_.end(), sink) != raw_sinks_.end();
  }

  // ---- delivery ---------------------------------------------------------
  void Route(Entry entry) {
    if (async_enabled_.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      if (!torn_down_ && running_) {
        // The writer waits only on an empty queue. A line past the bound is
        // dropped (and counted), never written synchronously: that would
        // block this thread on the stalled sink the bound protects it from.
        const bool was_empty = queue_.empty();
        const bool queued = queue_.Push(std::move(entry));
        lock.unlock();
        if (queued && was_empty) cv_.notify_one();
        return;
      }
      // No writer to take it: this and later lines go out synchronously.
      async_enabled_.store(false, std::memory_order_release);
    }
    Deliver(entry);
  }

  void Deliver(const Entry& entry) {
    std::lock_guard<std::recursive_mutex> lock(sinks_mutex_);
    if (entry.raw) {
      for (rtc::LogSink* sink : raw_sinks_) sink->OnLogMessage(entry.text);
      return;
    }
    // With the line's severity: a sink can act on it (the file sink writes
    // warnings at once) without reading it back from the text.
    for (const Registration& r : sinks_) {
      if (r.tap->removed.load(std::memory_order_acquire)) continue;
      if (entry.target != 0 ? r.id == entry.target : r.min_severity <= entry.severity)
        r.sink->OnLogMessage(entry.text, static_cast<rtc::LoggingSeverity>(entry.severity));
    }
  }

  // ---- writer -----------------------------------------------------------
  void Start(bool enable) {
    RTC_LOG(LS_INFO) << "AsyncLog starting... flag:" << (async_enabled_.load() ? 1 : 0);
    async_enabled_.store(enable, std::memory_order_release);
    if (enable) {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // A stopped writer has been joined by Stop(), so writer_ is empty here.
      if (stop_ && !torn_down_) {
        stop_ = false;
        running_ = true;
        queue_.ResetPeaks();
        InstallExitHandler();
        lock.unlock();
        std::thread writer([this] { Run(); });
        lock.lock();
        writer_ = std::move(writer);
      }
    }
    RTC_LOG(LS_INFO) << "AsyncLog start done, flag:" << (async_enabled_.load() ? 1 : 0);
  }

  void Stop() {
    bool running;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      running = running_;
    }
    RTC_LOG(LS_INFO) << "AsyncLog stopping... falg:" << (async_enabled_.load() ? 1 : 0) << ","
                     << (running ? 1 : 0);
    async_enabled_.store(false, std::memory_order_release);
    std::thread writer;
    bool was_stopped;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      was_stopped = stop_;
      stop_ = true;
      writer = std::move(writer_);
    }
    if (!was_stopped) {
      cv_.notify_all();
      if (writer.joinable()) writer.join();
      // Lines that found the writer running before it ended are written here.
      std::lock_guard<std::mutex> lock(queue_mutex_);
      running_ = false;
      for (const Entry& entry : queue_.lines()) Deliver(entry);
      queue_.Clear();
      if (const size_t dropped = queue_.TakeDropped()) Deliver(DropReport(dropped));
    }
    RTC_LOG(LS_INFO) << "AsyncLog stop done";
  }

  bool async_enabled() const { return async_enabled_.load(std::memory_order_acquire); }
  bool writer_running() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return running_;
  }

  AsyncLogger::QueueState queue_state() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return {queue_.held_lines(), queue_.held_bytes(), queue_.peak_lines(), queue_.peak_bytes(),
            queue_.dropped()};
  }

 private:
  std::vector<Registration>::iterator FindLocked(rtc::LogSink* sink) {
    return std::find_if(sinks_.begin(), sinks_.end(),
                        [sink](const Registration& r) { return r.sink == sink; });
  }

  static Entry StatusLine(int severity, const std::string& text) {
    Entry entry;
    entry.severity = severity;
    entry.text = TimestampText() + "[" + std::to_string(rtc::CurrentThreadId()) + "] [" +
                 EngineLog::SeverityLetter(severity) + "] " + text + "\n";
    return entry;
  }

  void DeliverStatusLine(const char* text) { Deliver(StatusLine(rtc::LS_INFO, text)); }

  static Entry DropReport(size_t dropped) {
    return StatusLine(rtc::LS_WARNING, "AsyncLogger dropped " + std::to_string(dropped) + " lines");
  }

  // Lines written give room back; lines dropped while there was none are
  // reported at once, in queue order: after every line kept before them and
  // before any line queued from now on. Queue mutex held.
  void ReleaseLocked(size_t lines, size_t bytes) {
    queue_.Release(lines, bytes);
    if (const size_t dropped = queue_.TakeDropped()) queue_.PushUnbounded(DropReport(dropped));
  }

  void Run() {
    pthread_setname_np(pthread_self(), "AsyncLogger");
    DeliverStatusLine("AsyncLogger thread started");
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
      std::deque<Entry> taken = queue_.TakeAll();
      lock.unlock();
      size_t lines = 0;
      size_t bytes = 0;
      for (const Entry& entry : taken) {
        Deliver(entry);
        ++lines;
        bytes += entry.text.size();
        if (lines == kReleaseEvery) {
          lock.lock();
          ReleaseLocked(lines, bytes);
          lock.unlock();
          lines = 0;
          bytes = 0;
        }
      }
      lock.lock();
      ReleaseLocked(lines, bytes);
      // Asked to stop, it writes what was queued before its exit line.
      if (stop_ && queue_.empty()) break;
      cv_.wait_for(lock, std::chrono::seconds(3), [this] { return stop_ || !queue_.empty(); });
    }
    lock.unlock();
    DeliverStatusLine("AsyncLogger thread exit...");
    lock.lock();
    running_ = false;
  }

  void InstallExitHandler() {
    if (exit_handler_installed_) return;
    exit_handler_installed_ = true;
    std::atexit([] { GetCore().TearDown(); });
  }

  // At process exit: end the writer and drop what it had not written.
  void TearDown() {
    std::thread writer;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stop_ = true;
      torn_down_ = true;
      writer = std::move(writer_);
    }
    cv_.notify_all();
    if (writer.joinable()) writer.join();
    std::lock_guard<std::mutex> lock(queue_mutex_);
    running_ = false;
    queue_.Clear();
  }

  std::mutex config_mutex_;             // serialises adding and removing sinks
  std::recursive_mutex sinks_mutex_;    // both lists; held while sinks run
  std::vector<Registration> sinks_;     // changed under both locks above
  std::vector<rtc::LogSink*> raw_sinks_;
  uint64_t next_id_ = 1;

  std::atomic<bool> async_enabled_{false};
  std::mutex queue_mutex_;              // queue, stop_, running_, writer_
  std::condition_variable cv_;
  LogLineQueue queue_;
  bool stop_ = true;
  bool running_ = false;
  bool torn_down_ = false;
  bool exit_handler_installed_ = false;
  std::thread writer_;
};

Core& GetCore() {
  static Core* core = new Core();
  return *core;
}

void Tap::OnLogMessage(const rtc::LogLineRef& line) {
  Core& core = GetCore();
  // Masked before it is compared or kept, so that no count line can carry
  // a secret either.
  std::string kind = core.Origin(line.severity(), line.filename(), line.line());
  absl::string_view message = line.message();
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  kind.append(message.data(), message.size());
  MaskSdpSecretsInPlace(&kind);
  std::vector<LogRepeatLimiter::Repeats> ended;
  bool passes;
  {
    std::lock_guard<std::mutex> lock(repeats_mutex_);
    // The sample keeps the kind's severity for its count line.
    passes = repeats_.Admit(kind, std::to_string(line.severity()), core.Now(), &ended);
  }
  const absl::optional<rtc::PlatformThreadId> line_tid = line.thread_id();
  const rtc::PlatformThreadId tid = line_tid ? *line_tid : rtc::CurrentThreadId();
  for (const LogRepeatLimiter::Repeats& r : ended) {
    Entry count;
    count.target = id_;
    count.severity = RepeatedSeverity(r);
    count.text = core.Head(tid) + r.key + RepeatsSuffix(r.count) + "\n";
    core.Route(std::move(count));
  }
  if (!passes) return;
  Entry entry;
  entry.target = id_;
  entry.severity = line.severity();
  entry.text = core.Head(tid) + kind + "\n";
  core.Route(std::move(entry));
}

void Tap::OnLogMessage(const std::string& message) {
  Entry entry;
  entry.target = id_;
  entry.text = message;
  MaskSdpSecretsInPlace(&entry.text);
  if (entry.text.empty() || entry.text.back() != '\n') entry.text += '\n';
  GetCore().Route(std::move(entry));
}

}  // namespace

void EngineLog::AddLogToStream(rtc::LogSink* sink, LogSeverity min_severity) {
  // Sensitive lines are verbose lines to the archive.
  GetCore().Add(sink, ToRtcSeverity(min_severity));
}

void EngineLog::RemoveLogToStream(rtc::LogSink* sink) { GetCore().Remove(sink); }
void EngineLog::AddRawLogSink(rtc::LogSink* sink) { GetCore().AddRaw(sink); }
void EngineLog::RemoveRawLogSink(rtc::LogSink* sink) { GetCore().RemoveRaw(sink); }
bool EngineLog::HasLogSink(rtc::LogSink* sink) { return GetCore().Has(sink); }
bool EngineLog::HasRawLogSink(rtc::LogSink* sink) { return GetCore().HasRaw(sink); }

void EngineLog::LogTimestamps(bool on) {
  GetCore().timestamps.store(on);
  rtc::LogMessage::LogTimestamps(on);
}

void EngineLog::LogThreads(bool on) {
  GetCore().threads.store(on);
  rtc::LogMessage::LogThreads(on);
}

void EngineLog::SetRepeatClock(std::chrono::steady_clock::time_point (*clock)()) {
  GetCore().clock.store(clock, std::memory_order_relaxed);
}

void EngineLog::SetEventTracking(bool on) { GetCore().event_tracking.store(on); }
bool EngineLog::IsEventTrackingEnabled() { return GetCore().event_tracking.load(); }

void EngineLog::ConfigureLogging(std::string_view options) {
  LogSeverity level = LogSeverity::kVerbose;
  bool debug = false;
  size_t pos = 0;
  while (pos < options.size()) {
    size_t end = options.find(' ', pos);
    if (end == std::string_view::npos) end = options.size();
    std::string_view word = options.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    if (word == "tstamp") {
      LogTimestamps(true);
    } else if (word == "thread") {
      LogThreads(true);
    } else if (word == "sensitive") {
      level = LogSeverity::kSensitive;
    } else if (word == "verbose") {
      level = LogSeverity::kVerbose;
    } else if (word == "info") {
      level = LogSeverity::kInfo;
    } else if (word == "warning") {
      level = LogSeverity::kWarning;
    } else if (word == "error") {
      level = LogSeverity::kError;
    } else if (word == "none") {
      level = LogSeverity::kNone;
    } else if (word == "debug") {
      debug = true;
    }
  }
  if (debug) SetConsoleSeverity(level);
}

void EngineLog::LogRaw(std::string_view text) {
  Core& core = GetCore();
  Entry entry;
  entry.raw = true;
  if (core.timestamps.load(std::memory_order_relaxed)) entry.text = TimestampText();
  entry.text.append(text.data(), text.size());
  entry.text += '\n';
  core.Route(std::move(entry));
}

char EngineLog::SeverityLetter(int severity) {
  switch (severity) {
    case rtc::LS_VERBOSE:
      return 'V';
    case rtc::LS_INFO:
      return 'I';
    case rtc::LS_WARNING:
      return 'W';
    case rtc::LS_ERROR:
      return 'E';
    case rtc::LS_NONE:
      return 'N';
    default:
      return 'U';
  }
}

void AsyncLogger::Start(bool enable) { GetCore().Start(enable); }
void AsyncLogger::Stop() { GetCore().Stop(); }
bool AsyncLogger::enabled() { return GetCore().async_enabled(); }
bool AsyncLogger::running() { return GetCore().writer_running(); }
AsyncLogger::QueueState AsyncLogger::queue_state() { return GetCore().queue_state(); }

}  // namespace vela::base
