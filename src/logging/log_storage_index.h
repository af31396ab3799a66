// The storage index "log_storage.ini" of a log root, which records for every
// session folder the channel session that wrote it and the state of its
// upload, and the disk check that deletes the oldest session folders when
// the root outgrows its budget.
//
// Index file: "[<folder>]" section lines, "key = value" lines, an empty line
// after each section; the reader skips empty and comment ("#", ";") lines
// and, unlike a plain INI reader, also skips a malformed line, a section
// whose name is not a session folder's (IsLogFolderName) and an id that
// fails IsValidIdString, and keeps reading, so one bad line loses nothing
// else; what was skipped is gone at the next write-back. Keys: "channelId", "appId", "userId",
// "status" (absent, "start", "success", "failed"), "start", "end", "error".
//
// Every operation is a whole read-modify-write of the file under the
// process's index lock and an flock on "log_storage.lock" in the root
// (processes may share a root); the file is rewritten atomically (a 0600
// temp, then rename), and no path of the root is opened through a link.
// Values are cut at their first CR or LF so that no text can add keys or
// sections. The in-memory index is kept per root: the file's entries replace
// equal ones in memory, entries only in memory stay.
//
// Threads: the index functions run on any thread; StartLogCleanup runs the
// disk check on a detached thread of its own.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>

namespace vela::rtc {

// The channel session a log folder belongs to.
struct LogSessionInfo {
  std::string channelId;
  std::string appId;
  std::string userId;
};

inline constexpr std::string_view kLogIndexFileName = "log_storage.ini";
inline constexpr std::string_view kLogIndexLockName = "log_storage.lock";
// An uploader's error text is stored cut to this many bytes.
inline constexpr size_t kLogIndexErrorLimit = 256;

// The sections of one index: folder name to (key to value).
class LogStorageIndex {
 public:
  using Section = std::unordered_map<std::string, std::string>;
  using Sections = std::unordered_map<std::string, Section>;

  // Reads the file at `path` into the sections (its entries replace equal
  // ones). False when it cannot be opened (a link, a non-regular file) or a
  // line was skipped as malformed; what could be read is kept either way.
  bool ReadLogIndex(const std::string& path);
  // The same from a text already read.
  bool ParseLogIndex(std::string_view text);
  // Writes all sections to `path` atomically (temp beside it, 0600, then
  // rename, which replaces a link at `path` without following it). False
  // when the temp cannot be made or written, or the rename fails.
  bool WriteLogIndex(const std::string& path) const;
  // The file's text: "[name]", "key = value" lines, an empty line.
  std::string FormatLogIndex() const;

  // The key is trimmed; the value is cut at its first CR or LF. A section
  // name that is not a session folder's is refused.
  void SetLogIndexValue(const std::string& section, const std::string& key, const std::string& value);
  void RemoveLogIndexValue(const std::string& section, const std::string& key);
  void RemoveLogIndexSection(const std::string& section);

  const Sections& sections() const { return sections_; }
  // The value, or empty when absent.
  std::string Value(const std::string& section, const std::string& key) const;

 private:
  Sections sections_;
};

// `root` + "/log_storage.ini".
std::string LogIndexPath(const std::string& root);

// Sets "channelId", "appId" and "userId" of `folder`'s section. Ids that
// fail IsValidIdString are not stored.
void WriteLogSessionInfo(const std::string& root, const std::string& folder, const LogSessionInfo& info);
// "start" = now (LocalTimeStamp), "status" = "start".
void MarkLogUploadStarted(const std::string& root, const std::string& folder);
// "end" = now; "status" = "success" (and "error" removed) or "failed".
void UpdateLogUploadStatus(const std::string& root, const std::string& folder, bool succeeded);
// "error" = `message` cut at its first CR or LF and to 256 bytes.
void RecordLogUploadError(const std::string& root, const std::string& folder, const std::string& message);

// The first folder that still waits for upload: it holds files, its status
// is not "success", all three ids pass IsValidIdString, and no one holds its
// LogFolderLock. Sections whose folder holds no files (missing, a link,
// only hidden entries) are dropped from the index. False, with both outputs
// emptied, when none waits.
bool FindLogFolderToUpload(const std::string& root, std::string* folder, LogSessionInfo* info);

// A copy of the in-memory index of `root` after reading its file.
LogStorageIndex::Sections ReadLogIndexForTesting(const std::string& root);

// The disk check, now, on this thread: when the size below `root` is at
// least `budget_bytes` - `single_folder_bytes`, the session folders are
// walked newest first (by modification time) with a running total, and from
// the first folder after the fifth at which the total reaches the budget,
// it and every older one are deleted; a locked folder is skipped. Only real
// directories named like session folders are counted or deleted: files, the
// index, "audio_dump", "velartc", links and other folders never.
void CleanupLogFolders(const std::string& root, uint64_t budget_bytes, uint64_t single_folder_bytes);

// Runs CleanupLogFolders on a detached thread. One check runs at a time: a
// request made while one runs is merged into it (the running check runs
// once more, with the latest request's values). An empty root does nothing.
void StartLogCleanup(const std::string& root, uint64_t budget_bytes, uint64_t single_folder_bytes);

// Waits until no disk check runs or waits to run (tests and shutdown).
void WaitForLogCleanupIdle();

// For tests: the passes the disk-check thread has made, and the most that
// ever ran at once.
uint64_t LogCleanupPassesForTesting();
int LogCleanupMostConcurrentForTesting();

}  // namespace vela::rtc
