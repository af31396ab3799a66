// The log manager: one process-wide state behind free functions. It owns the
// log root, one session folder ("velartc_" + local time stamp) per log
// session, the level and the "arcrtcLog" section, the relay switch and
// filter, the folder-upload switch and the object-store credentials of the
// uploads. The conference SDK's logging writes the files; the manager tells
// it which folder, level, size limit and line callback.
//
// Threads: any. The main lock guards the folder texts, the limits and the
// listener list; the sink lock every call into the SDK's logging; the two are
// never nested. Flags are atomics; the filter and the credentials have small
// locks of their own.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "src/logging/log_storage_index.h"
#include "src/session/log_manager_link.h"

namespace Json {
class Value;
}

namespace vela::rtc {

struct LogUploadCredentials {
  std::string endpoint;
  std::string bucket;
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
};

inline constexpr uint64_t kDefaultMaxSingleFolderBytes = 8ull << 20;
inline constexpr uint64_t kDefaultMaxDiskUsageBytes = 80ull << 20;

// 0: a new session folder below `path`; -1 at level 6; kLogRootPathError for
// null or a folder that cannot be made (nothing changes then).
int SetLogDirPath(const char* path);
// 1 with the current folder copied (terminator included) when it fits;
// else 0 and an empty text.
int GetLogDirPath(char* buffer, int length);
void SetLogLevel(int level);
int GetLogLevel();
// One "arcrtcLog" section. Level and limits count only before the file log
// started; the four switches always.
void ApplyLogConfig(const Json::Value& section);
// A whole configuration text: its "arcrtcLog" member, then the file log
// restarts in the current folder (unless the level is 6).
void ApplyLogConfigText(const std::string& text);
// The engine constructor's entry: ApplyLogConfigText unless the file log
// already runs in the current folder.
void InitLogFile(const std::string& text);
int RestartFileLog();
// Closes the current folder, opens the next beside it and queues the closed
// one for upload; only while the file log runs and upload is on.
void EndLogSessionAndUpload(const LogSessionInfo& info);
void RecordLogSessionInfo(const LogSessionInfo& info);
void SetLogInChannel(bool paused);
void SetLogUploadEnabled(bool enabled);
void SetLogUploadCredentials(const std::string& endpoint, const std::string& bucket,
                             const std::string& access_key_id, const std::string& access_key_secret,
                             const std::string& security_token, int64_t lifetime_s);
bool LogUploadCredentialsExpiring(int64_t margin_s);
void RegisterLogListener(LogRecordListener* listener);
void UnregisterLogListener(LogRecordListener* listener);
// Runs the one-time initialisation; the 8-character id after it.
std::string LogManagerId();

// The video debug dumps' folder, "<log root>/velartc/debug/", beside the
// session folders so that no dump is zipped or uploaded; empty without a
// root.
std::string VideoDebugFolder();

// For the relay, the upload queue, the disk check and the engine.
void EnsureLogManagerInitialized();
bool LogForwardingEnabled();  // "outputToQls"
bool LogBufferPaused();
std::string LogFilterText();
bool PauseLogAfterLeave();
bool LogUploadEnabled();  // "outputToYorb"
bool LogUploadChainActive();
void SetLogUploadChainActive(bool active);
LogUploadCredentials GetLogUploadCredentials();
std::string CurrentLogRoot();
std::string CurrentLogFolder();
std::string CurrentLogFolderName();
uint64_t MaxSingleFolderBytes();
uint64_t MaxDiskUsageBytes();
// Calls `call` with the first registered listener under the main lock;
// false (and no call) when none is registered.
bool WithFirstLogListener(const std::function<void(LogRecordListener*)>& call);

// For tests: the manager's initial values (the id, the buffer thread and the
// installed backends stay), its wall clock in seconds, whether the file log
// runs, and the disk check's starter.
void ResetLogManagerForTesting();
void SetLogManagerClockForTesting(std::function<int64_t()> now_s);
bool LogFileStartedForTesting();
void SetLogCleanupStarterForTesting(std::function<void()> starter);

}  // namespace vela::rtc
