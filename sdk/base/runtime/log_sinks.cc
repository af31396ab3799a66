/*
 * Splits the engine's log output into two size-bounded sets of rotating files, one for ordinary
 * lines and one for raw event records. The engine's routing hands a line to a sink, which passes
 * it to the callback and appends it to a memory buffer; a severity, a size, a timer or an explicit
 * flush then moves the buffer into the rotating stream. The two sinks are installed and removed as
 * a pair under one process-wide mutex, while each sink guards its own buffer and stream. Where
 * both locks are needed, the process-wide one is taken first.
 */
#include "sdk/base/runtime/log_sinks.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "media_engine/rtc_base/async_logger.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/shared_constants.h"

namespace zuv::base {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr char kLogPrefix[] = "webrtc";
constexpr char kEventTrackingPrefix[] = "event_tracking";

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The floor keeps every derived size above zero: a budget of 0 becomes 4, which gives a first file
// of 2 bytes and two rotating files of 1 byte.
size_t EffectiveBudget(size_t budget) {
  return std::max(budget, CallSessionFileRotatingStream::kMinBudget);
}

// Process-wide state of Logging. Its constructor makes sure the archive's
// logging and our routing exist first, so they outlive it at exit, when the
// sinks still installed are removed.
struct LoggingState {
  LoggingState() {
    rtc::LogMessage::GetLogToStream(nullptr);
    vela::base::EngineLog::IsEventTrackingEnabled();
  }
  ~LoggingState() { RemoveSinksLocked(); }

  // Each sink is unregistered before it is deleted, so the routing never holds a pointer to a dead
  // sink; the deletion then writes out what the sink still buffers.
  void RemoveSinksLocked() {
    if (log_sink) {
      vela::base::EngineLog::RemoveLogToStream(log_sink.get());
      log_sink.reset();
    }
    if (event_tracking_sink) {
      vela::base::EngineLog::RemoveRawLogSink(event_tracking_sink.get());
      event_tracking_sink.reset();
    }
  }

  std::mutex mutex;
  std::unique_ptr<CallSessionFileRotatingLogSink> log_sink;
  std::unique_ptr<CallSessionFileRotatingLogSink> event_tracking_sink;
  LogCallback callback = nullptr;
};

LoggingState& State() {
  static LoggingState state;
  return state;
}

}  // namespace

// ---- CallSessionFileRotatingStream ----------------------------------------

size_t CallSessionFileRotatingStream::RotatingFileCount(size_t budget) {
  // 10 MiB gives 5 files, 1 MiB gives 0 and is raised to 2, and 100 MiB gives 50 and is cut to 25.
  return std::clamp<size_t>(EffectiveBudget(budget) / (2 * kMiB), 2, kMaxRotatingFiles);
}

size_t CallSessionFileRotatingStream::FirstFileSize(size_t budget) {
  return EffectiveBudget(budget) / 2;
}

size_t CallSessionFileRotatingStream::RotatingFileSize(size_t budget) {
  // With 2 files, a half plus two quarters fills the budget exactly. With more, 10 MiB becomes 5
  // MiB plus 5 files of 1 MiB; above the cap the total stays below the budget, as 100 MiB uses 50
  // + 25.
  return RotatingFileCount(budget) > 2 ? kMiB : EffectiveBudget(budget) / 4;
}

CallSessionFileRotatingStream::CallSessionFileRotatingStream(const std::string& dir,
                                                             const std::string& prefix,
                                                             size_t budget)
    : rtc::FileRotatingStream(dir, prefix, FirstFileSize(budget), RotatingFileCount(budget) + 1),
      budget_(EffectiveBudget(budget)) {}

// With a 1 MiB budget there are 3 files: the first rotation lowers the limit to 256 KiB and the
// second steps the index back. There are at least 3 files, so the two branches never compete for
// the same rotation.
void CallSessionFileRotatingStream::OnRotation() {
  ++rotations_;
  if (rotations_ == 1) {
    // The files after the first are smaller.
    SetMaxFileSize(RotatingFileSize(budget_));
  } else if (rotations_ == GetNumFiles() - 1) {
    // The next rotation would delete the first file: keep it out of the rotation.
    SetRotationIndex(GetRotationIndex() - 1);
  }
}

// ---- CallSessionFileRotatingLogSink ---------------------------------------

CallSessionFileRotatingLogSink::CallSessionFileRotatingLogSink(const std::string& dir,
                                                               const std::string& prefix,
                                                               size_t budget,
                                                               std::chrono::milliseconds flush_interval)
    : flush_interval_(flush_interval) {
  // The archive's stream insists on an existing directory; without one the
  // sink has no stream and Init() fails.
  if (IsDirectory(dir))
    stream_ = std::make_unique<CallSessionFileRotatingStream>(dir, prefix, budget);
}

CallSessionFileRotatingLogSink::~CallSessionFileRotatingLogSink() {
  {
    // Setting the flag under the mutex keeps the flusher from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex released, because the flusher must take it again to leave its wait.
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The flusher can leave its loop without writing, so the remaining lines are written here,
  // before the stream closes.
  WritePendingLocked();
  if (stream_ && stream_->IsOpen()) stream_->Close();
  stream_.reset();
}

bool CallSessionFileRotatingLogSink::Init() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!stream_ || !stream_->Open()) return false;
  // Started once the stream is open, so a failed Init() leaves no new thread behind. Assigning
  // over a joinable thread would terminate the process, hence the test on a repeated call.
  if (!flusher_.joinable()) flusher_ = std::thread([this] { RunFlusher(); });
  return true;
}

void CallSessionFileRotatingLogSink::OnLogMessage(const std::string& line) { Append(line, false); }

void CallSessionFileRotatingLogSink::OnLogMessage(const std::string& line, rtc::LoggingSeverity severity) {
  // LS_NONE ranks above LS_ERROR, so the upper bound is needed to leave it out.
  Append(line, severity >= rtc::LS_WARNING && severity < rtc::LS_NONE);
}

void CallSessionFileRotatingLogSink::Append(const std::string& line, bool urgent) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The callback runs with the mutex held, which is how SetCallback() can wait for a call in
  // progress. The mutex is recursive, so a callback that calls this sink's Flush() on the same
  // thread does not deadlock.
  if (callback_) callback_(line.c_str());
  if (stream_ && stream_->IsOpen()) {
    const bool was_empty = pending_.empty();
    pending_ += line;
    // Tested after the append, so the buffer can pass the limit by part of the last line, and a
    // single line of 64 KiB or more is written at once.
    if (pending_.size() >= kFlushBytes || urgent) {
      WritePendingLocked();
    } else if (was_empty) {
      // The flusher waits for a first line, then for the interval.
      wake_.notify_one();
    }
  } else {
    fprintf(stderr, "Init() must be called before adding this sink.\n");
    fflush(stderr);
  }
}

void CallSessionFileRotatingLogSink::Flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  WritePendingLocked();
}

void CallSessionFileRotatingLogSink::WritePendingLocked() {
  if (pending_.empty()) return;
  if (stream_ && stream_->IsOpen()) {
    stream_->Write(pending_.data(), pending_.size());
    stream_->Flush();
  }
  pending_.clear();
}

void CallSessionFileRotatingLogSink::RunFlusher() {
  pthread_setname_np(pthread_self(), "vela-log-flush");
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  while (!stopping_) {
    // The wait releases one level of the recursive mutex, which is all this thread holds, so other
    // threads can append meanwhile.
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) break;
    // Lines that come meanwhile join the same write; a warning, a full
    // buffer or Flush() may have written them already.
    wake_.wait_for(lock, flush_interval_, [this] { return stopping_; });
    WritePendingLocked();
  }
}

void CallSessionFileRotatingLogSink::SetCallback(LogCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  callback_ = callback;
}

size_t CallSessionFileRotatingLogSink::file_count() const {
  return stream_ ? stream_->GetNumFiles() : 0;
}

// ---- Logging --------------------------------------------------------------

int32_t Logging::ClampLevel(int32_t level) { return std::clamp(level, kMinLevel, kMaxLevel); }

void Logging::LogToFileRotate(int32_t level, const std::string& dir, size_t budget) {
  const char* failed = nullptr;  // the warning is logged after the state lock is released
  {
    LoggingState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Done before the new sinks open: opening deletes old files of the same prefix, and the
    // earlier sinks may have theirs open in the same directory.
    state.RemoveSinksLocked();

    auto log_sink = std::make_unique<CallSessionFileRotatingLogSink>(dir, kLogPrefix, budget);
    auto event_sink =
        std::make_unique<CallSessionFileRotatingLogSink>(dir, kEventTrackingPrefix, budget);
    if (!log_sink->Init()) {
      failed = "Failed to init logSink[CallSessionFileRotatingLogSink] for path ";
    } else if (!event_sink->Init()) {
      failed = "Failed to init eventTrackingSink[CallSessionFileRotatingLogSink] for path ";
    } else {
      // Set before the sink is registered, so the callback gets the first routed line too.
      if (state.callback) log_sink->SetCallback(state.callback);
      vela::base::EngineLog::LogTimestamps(true);
      vela::base::EngineLog::LogThreads(true);
      vela::base::EngineLog::SetEventTracking(true);
      state.log_sink = std::move(log_sink);
      state.event_tracking_sink = std::move(event_sink);
      vela::base::EngineLog::AddLogToStream(state.log_sink.get(),
                                            kLogLevelToSeverity.at(ClampLevel(level)));
      vela::base::EngineLog::AddRawLogSink(state.event_tracking_sink.get());
    }
  }
  if (failed) RTC_LOG(LS_WARNING) << failed << dir;
}

void Logging::RemoveFileSinks() {
  LoggingState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.RemoveSinksLocked();
}

void Logging::FlushFileSinks() {
  LoggingState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.log_sink) state.log_sink->Flush();
  if (state.event_tracking_sink) state.event_tracking_sink->Flush();
}

void Logging::SetLogCallback(LogCallback callback) {
  LoggingState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.callback = callback;
  // The event-tracking sink gets no callback, so raw records are not reported.
  if (state.log_sink) state.log_sink->SetCallback(callback);
}

void Logging::LogToConsole(int32_t level) {
  vela::base::EngineLog::ConfigureLogging(kLogLevelNames.at(ClampLevel(level)));
}

void Logging::StartAsyncLogger(bool enable) { vela::base::AsyncLogger::Start(enable); }

void Logging::StopAsyncLogger() {
  // The order matters: stopping drains the writer's queue into the sinks, and the flush then moves
  // their buffers to the files.
  vela::base::AsyncLogger::Stop();
  FlushFileSinks();
}

// The lock covers the read alone; the pointer is good until the next install or removal.
CallSessionFileRotatingLogSink* Logging::log_sink() {
  LoggingState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.log_sink.get();
}

CallSessionFileRotatingLogSink* Logging::event_tracking_sink() {
  LoggingState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.event_tracking_sink.get();
}

}  // namespace zuv::base
