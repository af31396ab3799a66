/*
 * Holds the process-wide logging state and decides where the file log writes, what is relayed and
 * when a finished folder is uploaded. SetLogDirPath makes a new session folder, and InitLogFile
 * then applies the JSON settings and opens the file sink there through RestartFileLog.
 * EndLogSessionAndUpload moves the log to a fresh folder before it passes the old one to the
 * uploader. The shared state is split among several mutexes and atomics; where two locks nest, the
 * sink lock is taken before the main one.
 */
#include "src/logging/log_manager.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "log_producer/wrapper/qls_sdk.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/log_sinks.h"
#include "src/api/engine_wrapper_log_settings.h"
#include "src/logging/log_file_utils.h"
#include "src/logging/log_line_relay.h"
#include "src/logging/log_storage_index.h"
#include "src/logging/log_upload_queue.h"
#include "src/logging/log_uploader.h"
#include "src/scheduling/engine_utilities.h"

namespace vela::rtc {

namespace {

// The same value that LevelFromText gives for "info".
constexpr int kInitialLevel = 3;
// A new folder's name repeats the current one when two are made within one
// millisecond; the next stamp is waited for, a bounded number of times.
constexpr int kFolderNameAttempts = 50;

// One instance serves the whole process. The mutexes cover separate groups of fields, and the
// atomics are read without a lock, so two of them read in a row need not belong to the same
// moment.
struct LogManagerState {
  std::once_flag init_once;
  std::string id;  // written once under init_once

  std::mutex main;  // the texts below, the limits, the listeners and the locks
  std::string root;
  std::string folder;
  std::string folder_name;
  // Differs from the current folder between SetLogDirPath and the next RestartFileLog, while the
  // old files are still open.
  std::string sink_folder;  // where the file sink writes
  uint64_t max_single_folder_bytes = kDefaultMaxSingleFolderBytes;
  uint64_t max_disk_usage_bytes = kDefaultMaxDiskUsageBytes;
  std::vector<LogRecordListener*> listeners;
  // The folders this process writes (current and sink), each locked once.
  std::map<std::string, LogFolderLock> folder_locks;

  // RestartFileLog reads the folder limit, which takes the main lock, while it holds this one.
  // Code that holds the main lock must therefore never take this one, or the two could deadlock.
  std::mutex sink;  // every call into the SDK's logging

  std::mutex filter_mutex;
  std::string filter;

  // Guards the clock and the cleanup starter below as well as the credentials.
  std::mutex credentials_mutex;
  LogUploadCredentials credentials;
  int64_t credentials_stored_at = 0;
  int64_t credentials_lifetime = 0;
  std::function<int64_t()> now_s;
  std::function<void()> cleanup_starter;

  std::atomic<int> level{kInitialLevel};
  std::atomic<bool> output_to_qls{true};
  std::atomic<bool> output_to_yorb{true};
  std::atomic<bool> pause_after_leave{false};
  std::atomic<bool> log_buffer_paused{false};
  std::atomic<bool> file_log_started{false};
  std::atomic<bool> folder_changed{false};
  std::atomic<bool> upload_chain_active{false};
};

// Never deleted, so threads that still log during exit can go on using it.
LogManagerState& State() {
  static LogManagerState* state = new LogManagerState();
  return *state;
}

int64_t NowSeconds() {
  LogManagerState& s = State();
  std::function<int64_t()> now;
  {
    // The clock is copied and then called without the lock. Callers must not hold this mutex
    // either, as it is not recursive, which is why the credential functions read the time before
    // they lock.
    std::lock_guard<std::mutex> lock(s.credentials_mutex);
    now = s.now_s;
  }
  return now ? now() : static_cast<int64_t>(time(nullptr));
}

// Keeps exactly the current and the sink folder locked.
void RefreshFolderLocksLocked(LogManagerState& s) {
  // A set, so a folder that is both current and sink is locked once. The caller holds the main
  // lock.
  std::set<std::string> wanted;
  for (const std::string* folder : {&s.folder, &s.sink_folder}) {
    if (!folder->empty())
      wanted.insert(*folder);
  }
  // Folders no longer wanted are dropped first; erase returns the next entry, which keeps the
  // iterator valid.
  for (auto it = s.folder_locks.begin(); it != s.folder_locks.end();) {
    it = wanted.count(it->first) ? std::next(it) : s.folder_locks.erase(it);
  }
  for (const std::string& folder : wanted) {
    if (!s.folder_locks.count(folder)) {
      LogFolderLock lock;
      // A folder whose lock can't be had is left out without an error and tried again at the next
      // refresh.
      if (lock.TryLock(folder))
        s.folder_locks.emplace(folder, std::move(lock));
    }
  }
}

// Ends the file sink and forgets the root and its folders, whose locks go
// with them.
void CloseFileLog(LogManagerState& s) {
  {
    // The sink is closed before the folder locks are dropped, so a folder never loses its lock
    // while this process still writes to it.
    std::lock_guard<std::mutex> lock(s.sink);
    zuv::base::Logging::RemoveFileSinks();
  }
  {
    std::lock_guard<std::mutex> lock(s.main);
    s.folder.clear();
    s.root.clear();
    s.folder_name.clear();
    s.sink_folder.clear();
    s.folder_locks.clear();
  }
  s.file_log_started.store(false);
  s.folder_changed.store(false);
}

void StartCleanup() {
  LogManagerState& s = State();
  std::function<void()> starter;
  {
    std::lock_guard<std::mutex> lock(s.credentials_mutex);
    starter = s.cleanup_starter;
  }
  // A starter set by a test replaces the real cleanup entirely.
  if (starter) {
    starter();
    return;
  }
  std::string root;
  uint64_t budget = 0, single = 0;
  {
    // The values are copied so that the cleanup starts without the main lock held.
    std::lock_guard<std::mutex> lock(s.main);
    root = s.root;
    budget = s.max_disk_usage_bytes;
    single = s.max_single_folder_bytes;
  }
  StartLogCleanup(root, budget, single);
}

// Makes "<parent>/velartc_<stamp>" (0700) with its missing parents; an
// existing folder of the same name is never reused.
bool MakeSessionFolder(const std::string& parent, std::string* folder, std::string* name) {
  if (CreateDirectoryRecursively(parent.c_str()) != 0)
    return false;
  const std::string prefix(kLogFolderPrefix);
  for (int attempt = 0; attempt < kFolderNameAttempts; ++attempt) {
    const std::string candidate_name = prefix + LocalTimeStamp();
    const std::string candidate = parent + "/" + candidate_name;
    // mkdir either creates the folder or fails if the name exists, so two processes that pick the
    // same stamp can't both get it.
    if (mkdir(candidate.c_str(), 0700) == 0) {
      *folder = candidate;
      *name = candidate_name;
      return true;
    }
    // Only a taken name is worth waiting for; another error, such as missing permission, ends the
    // attempt at once.
    if (errno != EEXIST)
      return false;
    SleepMs(1);
  }
  return false;
}

// Leaves the output untouched when it returns false, so the caller's setting stands. Numbers
// convert, with 0 as false, but a string such as "true" does not.
bool ReadFlag(const Json::Value& section, const char* key, bool* out) {
  if (!section.isMember(key) || !section[key].isConvertibleTo(Json::booleanValue))
    return false;
  *out = section[key].asBool();
  return true;
}

bool ReadInt(const Json::Value& section, const char* key, int64_t* out) {
  if (!section.isMember(key) || !section[key].isConvertibleTo(Json::intValue))
    return false;
  *out = section[key].asInt64();
  return true;
}

// Compares exactly, so "Info" is unknown. "warn" and "warning" give the same level, and the output
// is left alone when nothing matches.
bool LevelFromText(const std::string& text, int* level) {
  static const std::pair<const char*, int> kLevels[] = {{"sensitive", 1}, {"verbose", 2}, {"info", 3},
                                                        {"warn", 4},      {"warning", 4}, {"error", 5},
                                                        {"none", 6}};
  for (const auto& [name, value] : kLevels) {
    if (text == name) {
      *level = value;
      return true;
    }
  }
  return false;
}

// Passes each call on to the free function of the same name. The full qualification is needed:
// without it the name would find the member itself and the call would recurse without end.
class ManagerLink : public LogManagerLink {
 public:
  std::string LogManagerId() override { return vela::rtc::LogManagerId(); }
  void RegisterLogListener(LogRecordListener* listener) override { vela::rtc::RegisterLogListener(listener); }
  void UnregisterLogListener(LogRecordListener* listener) override { vela::rtc::UnregisterLogListener(listener); }
  void SetLogUploadCredentials(const std::string& endpoint, const std::string& bucket,
                               const std::string& access_key_id, const std::string& access_key_secret,
                               const std::string& security_token, int64_t lifetime_s) override {
    vela::rtc::SetLogUploadCredentials(endpoint, bucket, access_key_id, access_key_secret, security_token,
                                       lifetime_s);
  }
  bool LogUploadCredentialsExpiring(int margin_s) override {
    return vela::rtc::LogUploadCredentialsExpiring(margin_s);
  }
};

class ManagerBackend : public LogSettingsBackend {
 public:
  int SetLogDirPath(const char* path) override { return vela::rtc::SetLogDirPath(path); }
  std::string GetLogDirPath() override {
    // The answer is the session folder made under the given path, not the path passed to
    // SetLogDirPath.
    EnsureLogManagerInitialized();
    return CurrentLogFolder();
  }
  void SetLogLevel(int level) override { vela::rtc::SetLogLevel(level); }
};

// The public statics and the reporters reach the manager from the start.
const bool g_installed = [] {
  // Runs during static initialization, before main when this code is linked into the program. The
  // backend is never deleted, so the pointer handed over stays valid until exit.
  static ManagerBackend* backend = new ManagerBackend();
  SetLogSettingsBackend(backend);
  InstallLogManagerLink(std::make_shared<ManagerLink>());
  return true;
}();

}  // namespace

void EnsureLogManagerInitialized() {
  LogManagerState& s = State();
  // Concurrent first callers wait here until the id is written, so LogManagerId can read it
  // afterwards without a lock.
  std::call_once(s.init_once, [&s] {
    s.id = qls_random_string(8);
    GetUploaderFactory().Init();
  });
}

std::string LogManagerId() {
  EnsureLogManagerInitialized();
  return State().id;
}

// Makes a new session folder under the path and makes it current, but leaves the open log file
// where it is; RestartFileLog moves that. Returns 0 on success, -1 at level none, and the root
// path error for a null or empty path or when no folder can be made.
int SetLogDirPath(const char* path) {
  EnsureLogManagerInitialized();
  LogManagerState& s = State();
  if (s.level.load() == kLogLevelNone)
    return -1;
  std::string folder, name;
  if (path == nullptr || *path == '\0' || !MakeSessionFolder(path, &folder, &name))
    return kLogRootPathError;
  // No document directory on this platform: no fallback folder.
  {
    std::lock_guard<std::mutex> lock(s.main);
    // The flag lets InitLogFile apply its settings again although a file log is already running.
    if (folder != s.folder)
      s.folder_changed.store(true);
    s.folder = folder;
    s.root = path;
    s.folder_name = name;
    // The sink folder has not changed yet, so the old folder stays locked along with the new one.
    RefreshFolderLocksLocked(s);
  }
  StartLogBufferThread();
  // Called after the main lock is released, because StartCleanup takes it itself.
  StartCleanup();
  return 0;
}

// Returns 1 when the path was copied and 0 otherwise. The buffer needs room for the terminating
// zero: a path of 20 characters needs a length of at least 21. If it doesn't fit, the buffer gets
// an empty string, not a shortened path.
int GetLogDirPath(char* buffer, int length) {
  if (buffer == nullptr || length < 1)
    return 0;
  const std::string folder = CurrentLogFolder();
  if (folder.empty() || static_cast<size_t>(length) <= folder.size()) {
    buffer[0] = '\0';
    return 0;
  }
  memcpy(buffer, folder.c_str(), folder.size() + 1);
  return 1;
}

// Stores the level for the next RestartFileLog, which passes it to the sink. Level none also
// closes the file log and forgets the root, so a new SetLogDirPath is needed before logging to a
// folder again.
void SetLogLevel(int level) {
  EnsureLogManagerInitialized();
  LogManagerState& s = State();
  s.level.store(level);
  if (level == kLogLevelNone)
    CloseFileLog(s);
}

int GetLogLevel() { return State().level.load(); }

void ApplyLogConfig(const Json::Value& section) {
  EnsureLogManagerInitialized();
  LogManagerState& s = State();
  if (!section.isObject())
    return;
  // The level and the size limits are taken only before the file log has started. The flags and
  // the filter further down can change at any time.
  if (!s.file_log_started.load()) {
    if (section.isMember("level")) {
      const Json::Value& value = section["level"];
      int level = 0;
      if (value.isString() && LevelFromText(value.asString(), &level))
        SetLogLevel(level);
      else
        VELA_LOG(WARNING) << "arcrtcLog: unknown level " << Json::FastWriter().write(value)
                          << " ignored, level stays " << s.level.load();
    }
    int64_t disk = 0, single = 0;
    // Both limits must be present and satisfy 8 <= single <= disk <= 400, or neither is taken.
    // With 100 and 20 the budget becomes 100 << 20 = 104857600 bytes and the folder limit
    // 20971520; with 100 and 4 both keep their old values.
    if (ReadInt(section, "maxDiskUsageMb", &disk) && ReadInt(section, "maxSingleFolderMb", &single) &&
        single >= 8 && disk >= single && disk <= 400) {
      bool lowered = false;
      {
        std::lock_guard<std::mutex> lock(s.main);
        const uint64_t budget = static_cast<uint64_t>(disk) << 20;
        // Compared before the old budget is overwritten. Only a smaller budget can put existing
        // folders over the limit, so only then is a cleanup started.
        lowered = budget < s.max_disk_usage_bytes;
        s.max_single_folder_bytes = static_cast<uint64_t>(single) << 20;
        s.max_disk_usage_bytes = budget;
      }
      if (lowered)
        StartCleanup();
    }
  }
  bool flag = false;
  if (ReadFlag(section, "outputToQls", &flag))
    s.output_to_qls.store(flag);
  if (ReadFlag(section, "pauseAfterLeave", &flag))
    s.pause_after_leave.store(flag);
  // A missing key keeps the old filter, while an empty string replaces it and so stops the
  // relaying.
  if (section.isMember("filter") && section["filter"].isConvertibleTo(Json::stringValue)) {
    std::lock_guard<std::mutex> lock(s.filter_mutex);
    s.filter = section["filter"].asString();
  }
  if (ReadFlag(section, "outputToYorb", &flag))
    s.output_to_yorb.store(flag);
}

void ApplyLogConfigText(const std::string& text) {
  Json::Value root;
  if (!text.empty() && vela::base::ReadJsonText(text, &root) && root.isObject() && root.isMember("arcrtcLog"))
    ApplyLogConfig(root["arcrtcLog"]);
  // Checked after the settings are applied, since they may have set level none. Otherwise the file
  // log restarts even if the text was empty or unreadable, which EndLogSessionAndUpload relies on.
  if (State().level.load() != kLogLevelNone)
    RestartFileLog();
}

void InitLogFile(const std::string& text) {
  LogManagerState& s = State();
  // With a file log running in an unchanged folder, repeated calls do nothing, so the files are
  // not reopened.
  if (!s.file_log_started.load() || s.folder_changed.load())
    ApplyLogConfigText(text);
}

// Closes the current log files and opens new ones in the current folder with the stored level and
// folder limit.
int RestartFileLog() {
  LogManagerState& s = State();
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(s.main);
    folder = s.folder;
    // Cleared under the same lock as the folder is read, so a folder set after this point raises
    // the flag again and is not missed.
    s.folder_changed.store(false);
  }
  // Logged before the old sink is removed, so this line ends the old file and its counterpart
  // below begins the new one.
  VELA_LOG(INFO) << "app calls SetLogPathAndLevel to end this log file";
  {
    std::lock_guard<std::mutex> lock(s.sink);
    zuv::base::Logging::RemoveFileSinks();
    zuv::base::Logging::SetLogCallback(&FilterLogLine);
    zuv::base::Logging::LogToFileRotate(s.level.load(), folder, static_cast<size_t>(MaxSingleFolderBytes()));
  }
  {
    // Only now, with the old files closed, does the sink folder move on, and the refresh gives up
    // the lock of the folder left behind.
    std::lock_guard<std::mutex> lock(s.main);
    s.sink_folder = folder;
    RefreshFolderLocksLocked(s);
  }
  VELA_LOG(INFO) << "app calls SetLogPathAndLevel to begin this log file";
  s.file_log_started.store(true);
  return 0;
}

void EndLogSessionAndUpload(const LogSessionInfo& info) {
  LogManagerState& s = State();
  // Nothing happens without a running file log or with uploading turned off; the session then goes
  // on in the same folder.
  if (!s.file_log_started.load() || !s.output_to_yorb.load())
    return;
  std::string folder, root, name;
  {
    // The old folder's details are copied first, because SetLogDirPath replaces them with those of
    // the new one.
    std::lock_guard<std::mutex> lock(s.main);
    folder = s.folder;
    root = s.root;
    name = s.folder_name;
  }
  // Without a next folder the file log stays where it is: reopening its
  // files in the same folder would delete them.
  if (SetLogDirPath(root.c_str()) != 0 || CurrentLogFolder() == folder)
    return;
  s.folder_changed.store(true);
  // The empty text changes no settings and only restarts the file log in the new folder. It has to
  // come before the upload, so that the old folder is no longer written to.
  ApplyLogConfigText(std::string());
  // Set before the upload starts, so that this store can't overwrite a clear made while the upload
  // runs.
  s.upload_chain_active.store(true);
  StartLogFolderUpload(folder, root, name, info);
}

void RecordLogSessionInfo(const LogSessionInfo& info) {
  std::string root, name;
  {
    LogManagerState& s = State();
    // The names are copied under the lock and the file is written without it, so slow disk access
    // doesn't hold up other threads.
    std::lock_guard<std::mutex> lock(s.main);
    root = s.root;
    name = s.folder_name;
  }
  // Both are empty until a folder has been set and again after the file log is closed; nothing is
  // written then.
  if (!root.empty() && !name.empty())
    WriteLogSessionInfo(root, name, info);
}

// True means paused: the drain thread stops sending while FilterLogLine goes on buffering. The
// "pauseAfterLeave" setting is not looked at here, so the caller has to decide by it.
void SetLogInChannel(bool paused) { State().log_buffer_paused.store(paused); }

void SetLogUploadEnabled(bool enabled) { State().output_to_yorb.store(enabled); }

void SetLogUploadCredentials(const std::string& endpoint, const std::string& bucket,
                             const std::string& access_key_id, const std::string& access_key_secret,
                             const std::string& security_token, int64_t lifetime_s) {
  const int64_t now = NowSeconds();
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.credentials_mutex);
  // The credentials, their time and their lifetime are replaced under one lock, so an expiry check
  // never mixes old and new values.
  s.credentials = LogUploadCredentials{endpoint, bucket, access_key_id, access_key_secret, security_token};
  s.credentials_stored_at = now;
  s.credentials_lifetime = lifetime_s;
}

// Stored at 1000 with a lifetime of 3600 and a margin of 300, the credentials count as expiring
// once more than 3300 seconds have passed, so from 4301 on. Without a security token the answer is
// false.
bool LogUploadCredentialsExpiring(int64_t margin_s) {
  const int64_t now = NowSeconds();
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.credentials_mutex);
  if (s.credentials.security_token.empty())
    return false;
  const double elapsed = static_cast<double>(now - s.credentials_stored_at);
  return elapsed > static_cast<double>(s.credentials_lifetime - margin_s);
}

// Keeps the raw pointer without owning it and ignores one already present. The order matters, as
// records go only to the listener registered first.
void RegisterLogListener(LogRecordListener* listener) {
  EnsureLogManagerInitialized();
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.main);
  if (std::find(s.listeners.begin(), s.listeners.end(), listener) == s.listeners.end())
    s.listeners.push_back(listener);
}

void UnregisterLogListener(LogRecordListener* listener) {
  EnsureLogManagerInitialized();
  LogManagerState& s = State();
  // WithFirstLogListener holds this lock during its call, so once this function returns no call to
  // the listener is running and none will follow. A listener that unregistered itself from inside
  // such a call would deadlock.
  std::lock_guard<std::mutex> lock(s.main);
  s.listeners.erase(std::remove(s.listeners.begin(), s.listeners.end(), listener), s.listeners.end());
}

bool LogForwardingEnabled() { return State().output_to_qls.load(); }
bool LogBufferPaused() { return State().log_buffer_paused.load(); }
bool PauseLogAfterLeave() { return State().pause_after_leave.load(); }
bool LogUploadEnabled() { return State().output_to_yorb.load(); }
bool LogUploadChainActive() { return State().upload_chain_active.load(); }
void SetLogUploadChainActive(bool active) { State().upload_chain_active.store(active); }

// Returns a copy, so the matching in FilterLogLine runs without holding up a filter change.
std::string LogFilterText() {
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.filter_mutex);
  return s.filter;
}

LogUploadCredentials GetLogUploadCredentials() {
  LogManagerState& s = State();
  // The copy is made whole under the lock, so its fields all come from the same store.
  std::lock_guard<std::mutex> lock(s.credentials_mutex);
  return s.credentials;
}

std::string CurrentLogRoot() {
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.main);
  return s.root;
}

std::string CurrentLogFolder() {
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.main);
  return s.folder;
}

std::string CurrentLogFolderName() {
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.main);
  return s.folder_name;
}

// Takes the main lock, so it must not be called by code that already holds it.
uint64_t MaxSingleFolderBytes() {
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.main);
  return s.max_single_folder_bytes;
}

uint64_t MaxDiskUsageBytes() {
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.main);
  return s.max_disk_usage_bytes;
}

bool WithFirstLogListener(const std::function<void(LogRecordListener*)>& call) {
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.main);
  if (s.listeners.empty())
    return false;
  // Runs with the main lock held, so the callback must not call anything that takes it, such as
  // CurrentLogFolder. LogManagerId takes no lock after initialization.
  call(s.listeners.front());
  return true;
}

std::string VideoDebugFolder() {
  const std::string root = CurrentLogRoot();
  // Without a root the result stays empty and does not become a path at the top of the file
  // system.
  return root.empty() ? std::string() : root + "/velartc/debug/";
}

// Returns the settings to their initial values. The id, the clock, the cleanup starter and the
// lines in the relay's buffer stay, so a test that changed those has to restore them itself.
void ResetLogManagerForTesting() {
  EnsureLogManagerInitialized();
  LogManagerState& s = State();
  CloseFileLog(s);
  {
    std::lock_guard<std::mutex> lock(s.main);
    s.listeners.clear();
    s.max_single_folder_bytes = kDefaultMaxSingleFolderBytes;
    s.max_disk_usage_bytes = kDefaultMaxDiskUsageBytes;
  }
  {
    std::lock_guard<std::mutex> lock(s.filter_mutex);
    s.filter.clear();
  }
  {
    std::lock_guard<std::mutex> lock(s.credentials_mutex);
    s.credentials = LogUploadCredentials();
    s.credentials_stored_at = 0;
    s.credentials_lifetime = 0;
  }
  s.level.store(kInitialLevel);
  s.output_to_qls.store(true);
  s.output_to_yorb.store(true);
  s.pause_after_leave.store(false);
  s.log_buffer_paused.store(false);
  s.upload_chain_active.store(false);
}

void SetLogManagerClockForTesting(std::function<int64_t()> now_s) {
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.credentials_mutex);
  // An empty function brings back the system time.
  s.now_s = std::move(now_s);
}

bool LogFileStartedForTesting() { return State().file_log_started.load(); }

void SetLogCleanupStarterForTesting(std::function<void()> starter) {
  LogManagerState& s = State();
  std::lock_guard<std::mutex> lock(s.credentials_mutex);
  // An empty function brings back the real cleanup.
  s.cleanup_starter = std::move(starter);
}

}  // namespace vela::rtc
