#include "sdk/base/runtime/log_sinks.h"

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
  return std::clamp<size_t>(EffectiveBudget(budget) / (2 * kMiB), 2, kMaxRotatingFiles);
}

size_t CallSessionFileRotatingStream::FirstFileSize(size_t budget) {
  return EffectiveBudget(budget) / 2;
}

size_t CallSessionFileRotatingStream::RotatingFileSize(size_t budget) {
  return RotatingFileCount(budget) > 2 ? kMiB : EffectiveBudget(budget) / 4;
}

CallSessionFileRotatingStream::CallSessionFileRotatingStream(const std::string& dir,
                                                             const std::string& prefix,
                                                             size_t budget)
    : rtc::FileRotatingStream(dir, prefix, FirstFileSize(budget), RotatingFileCount(budget) + 1),
      budget_(EffectiveBudget(budget)) {}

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
                                                               size_t budget) {
  // The archive's stream insists on an existing directory; without one the
  // sink has no stream and Init() fails.
  if (IsDirectory(dir))
    stream_ = std::make_unique<CallSessionFileRotatingStream>(dir, prefix, budget);
}

CallSessionFileRotatingLogSink::~CallSessionFileRotatingLogSink() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (stream_ && stream_->IsOpen()) stream_->Close();
  stream_.reset();
}

bool CallSessionFileRotatingLogSink::Init() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return stream_ && stream_->Open();
}

void CallSessionFileRotatingLogSink::OnLogMessage(const std::string& line) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (callback_) callback_(line.c_str());
  if (stream_ && stream_->IsOpen()) {
    stream_->Write(line.data(), line.size());
    stream_->Flush();
  } else {
    fprintf(stderr, "Init() must be called before adding this sink.\n");
    fflush(stderr);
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
    state.RemoveSinksLocked();

    auto log_sink = std::make_unique<CallSessionFileRotatingLogSink>(dir, kLogPrefix, budget);
    auto event_sink =
        std::make_unique<CallSessionFileRotatingLogSink>(dir, kEventTrackingPrefix, budget);
    if (!log_sink->Init()) {
      failed = "Failed to init logSink[CallSessionFileRotatingLogSink] for path ";
    } else if (!event_sink->Init()) {
      failed = "Failed to init eventTrackingSink[CallSessionFileRotatingLogSink] for path ";
    } else {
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

void Logging::SetLogCallback(LogCallback callback) {
  LoggingState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.callback = callback;
  if (state.log_sink) state.log_sink->SetCallback(callback);
}

void Logging::LogToConsole(int32_t level) {
  vela::base::EngineLog::ConfigureLogging(kLogLevelNames.at(ClampLevel(level)));
}

void Logging::StartAsyncLogger(bool enable) { vela::base::AsyncLogger::Start(enable); }

void Logging::StopAsyncLogger() { vela::base::AsyncLogger::Stop(); }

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
