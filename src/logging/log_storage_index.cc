#include "src/logging/log_storage_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/logging/log_file_utils.h"
#include "src/logging/log_folder_zip.h"
#include "src/scheduling/engine_utilities.h"

namespace vela::rtc {

namespace {

constexpr const char* kSpace = " \t\n\v\f\r";
// A bigger "index" is not one of ours: it is not read.
constexpr off_t kIndexSizeLimit = 4 << 20;

std::string_view Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::string CutAtLineBreak(std::string_view text) { return std::string(text.substr(0, text.find_first_of("\r\n"))); }

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The flock on "log_storage.lock" of a root, held for one operation. Without
// it (a link planted there, a missing root) the operation still runs under
// the process's lock.
class RootLock {
 public:
  explicit RootLock(const std::string& root) {
    const std::string path = root + "/" + std::string(kLogIndexLockName);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RootLock() {
    if (fd_ >= 0) close(fd_);
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int fd_ = -1;
};

struct IndexRegistry {
  std::mutex mutex;
  std::map<std::string, LogStorageIndex> roots;
};

// Made at first use and never destroyed: uploaders' threads may still write
// while the process exits.
IndexRegistry& Registry() {
  static IndexRegistry* registry = new IndexRegistry();
  return *registry;
}

// One read-modify-write of `root`'s index: `change` returns whether it
// changed something, and only then is the file rewritten.
template <typename Change>
void UpdateIndex(const std::string& root, Change&& change) {
  if (root.empty()) return;
  IndexRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  RootLock file_lock(root);
  LogStorageIndex& index = registry.roots[root];
  const std::string path = LogIndexPath(root);
  index.ReadLogIndex(path);
  if (change(index)) index.WriteLogIndex(path);
}

}  // namespace

std::string LogIndexPath(const std::string& root) { return root + "/" + std::string(kLogIndexFileName); }

bool LogStorageIndex::ReadLogIndex(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kIndexSizeLimit) {
    close(fd);
    return false;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kIndexSizeLimit)) break;
  }
  close(fd);
  return ParseLogIndex(text);
}

bool LogStorageIndex::ParseLogIndex(std::string_view text) {
  bool clean = true;
  // Empty while no usable section header came (none yet, or a skipped one).
  std::string section;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (raw.empty() || raw[0] == '#' || raw[0] == ';') continue;
    std::string_view line = Trim(raw);
    // A line of white space only (a CR of CR LF line ends) is blank.
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string name(line.substr(1, line.size() - 2));
      if (IsLogFolderName(name)) {
        section = std::move(name);
      } else {
        section.clear();
        clean = false;
      }
      continue;
    }
    size_t equals = line.find('=');
    std::string_view key = equals == std::string_view::npos ? std::string_view() : Trim(line.substr(0, equals));
    if (key.empty() || section.empty()) {
      clean = false;
      continue;
    }
    std::string value = CutAtLineBreak(Trim(line.substr(equals + 1)));
    // An id that could not make an object key is dropped with the line.
    if ((key == "channelId" || key == "appId" || key == "userId") && !IsValidIdString(value)) {
      clean = false;
      continue;
    }
    sections_[section][std::string(key)] = std::move(value);
  }
  return clean;
}

std::string LogStorageIndex::FormatLogIndex() const {
  // Sorted, so that rewrites of an unchanged index are identical.
  std::map<std::string, std::map<std::string, std::string>> sorted;
  for (const auto& [name, section] : sections_) sorted[std::string(Trim(name))].insert(section.begin(), section.end());
  std::string text;
  for (const auto& [name, section] : sorted) {
    text += "[" + name + "]\n";
    for (const auto& [key, value] : section) text += std::string(Trim(key)) + " = " + std::string(Trim(value)) + "\n";
    text += "\n";
  }
  return text;
}

bool LogStorageIndex::WriteLogIndex(const std::string& path) const {
  const std::string temp = path + ".tmp";
  // A temp left behind (or a link planted there) is replaced, never written
  // through; the caller holds the root's lock, so no one else writes it.
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) return false;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = WriteAll(fd, FormatLogIndex());
  if (close(fd) != 0) written = false;
  if (written && rename(temp.c_str(), path.c_str()) != 0) written = false;
  if (!written) unlink(temp.c_str());
  return written;
}

void LogStorageIndex::SetLogIndexValue(const std::string& section, const std::string& key, const std::string& value) {
  std::string_view trimmed = Trim(key);
  if (!IsLogFolderName(section) || trimmed.empty() || trimmed.find_first_of("=[]") != std::string_view::npos) return;
  sections_[section][std::string(trimmed)] = CutAtLineBreak(value);
}

void LogStorageIndex::RemoveLogIndexValue(const std::string& section, const std::string& key) {
  auto it = sections_.find(section);
  if (it != sections_.end()) it->second.erase(key);
}

void LogStorageIndex::RemoveLogIndexSection(const std::string& section) { sections_.erase(section); }

std::string LogStorageIndex::Value(const std::string& section, const std::string& key) const {
  auto it = sections_.find(section);
  if (it == sections_.end()) return std::string();
  auto value = it->second.find(key);
  return value == it->second.end() ? std::string() : value->second;
}

void WriteLogSessionInfo(const std::string& root, const std::string& folder, const LogSessionInfo& info) {
  UpdateIndex(root, [&](LogStorageIndex& index) {
    const LogStorageIndex::Sections before = index.sections();
    const std::pair<const char*, const std::string*> ids[] = {
        {"channelId", &info.channelId}, {"appId", &info.appId}, {"userId", &info.userId}};
    for (const auto& [key, id] : ids) {
      if (IsValidIdString(*id)) index.SetLogIndexValue(folder, key, *id);
    }
    return index.sections() != before;
  });
}

void MarkLogUploadStarted(const std::string& root, const std::string& folder) {
  if (!IsLogFolderName(folder)) return;
  UpdateIndex(root, [&](LogStorageIndex& index) {
    index.SetLogIndexValue(folder, "start", LocalTimeStamp());
    index.SetLogIndexValue(folder, "status", "start");
    return true;
  });
}

void UpdateLogUploadStatus(const std::string& root, const std::string& folder, bool succeeded) {
  if (!IsLogFolderName(folder)) return;
  UpdateIndex(root, [&](LogStorageIndex& index) {
    index.SetLogIndexValue(folder, "end", LocalTimeStamp());
    index.SetLogIndexValue(folder, "status", succeeded ? "success" : "failed");
    if (succeeded) index.RemoveLogIndexValue(folder, "error");
    return true;
  });
}

void RecordLogUploadError(const std::string& root, const std::string& folder, const std::string& message) {
  if (!IsLogFolderName(folder)) return;
  std::string text = CutAtLineBreak(message);
  if (text.size() > kLogIndexErrorLimit) text.resize(kLogIndexErrorLimit);
  UpdateIndex(root, [&](LogStorageIndex& index) {
    index.SetLogIndexValue(folder, "error", text);
    return true;
  });
}

bool FindLogFolderToUpload(const std::string& root, std::string* folder, LogSessionInfo* info) {
  std::string found;
  LogSessionInfo found_info;
  UpdateIndex(root, [&](LogStorageIndex& index) {
    // Oldest first: the names carry their time stamps.
    std::map<std::string, LogStorageIndex::Section> sections(index.sections().begin(), index.sections().end());
    bool changed = false;
    for (const auto& [name, section] : sections) {
      const std::string path = root + "/" + name;
      // Being written or uploaded (by this process or another).
      if (LogFolderLock::IsLocked(path)) continue;
      std::vector<std::string> files;
      ListFilesRecursively(path, files);
      if (files.empty()) {
        index.RemoveLogIndexSection(name);
        changed = true;
        continue;
      }
      if (index.Value(name, "status") == "success") continue;
      LogSessionInfo candidate{index.Value(name, "channelId"), index.Value(name, "appId"),
                               index.Value(name, "userId")};
      if (IsValidIdString(candidate.channelId) && IsValidIdString(candidate.appId) &&
          IsValidIdString(candidate.userId)) {
        found = name;
        found_info = std::move(candidate);
        break;
      }
    }
    return changed;
  });
  if (folder) *folder = found;
  if (info) *info = found_info;
  return !found.empty();
}

LogStorageIndex::Sections ReadLogIndexForTesting(const std::string& root) {
  LogStorageIndex::Sections copy;
  UpdateIndex(root, [&](LogStorageIndex& index) {
    copy = index.sections();
    return false;
  });
  return copy;
}

void CleanupLogFolders(const std::string& root, uint64_t budget_bytes, uint64_t single_folder_bytes) {
  uint64_t total = 0;
  if (GetDirectorySize(root, total) && total < budget_bytes - single_folder_bytes) return;
  std::vector<FileEntry> entries;
  if (!ListDirectory(root, entries)) return;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const FileEntry& e) { return !e.is_directory || !IsLogFolderName(e.name); }),
                entries.end());
  // Newest first; equal times by name, whose stamps order them too.
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    return a.modified_time != b.modified_time ? a.modified_time > b.modified_time : a.name > b.name;
  });
  uint64_t running = 0;
  for (size_t n = 1; n <= entries.size(); ++n) {
    uint64_t size = 0;
    bool over;
    if (GetDirectorySize(root + "/" + entries[n - 1].name, size)) {
      running += size;
      over = running >= budget_bytes;
    } else {
      running = budget_bytes;
      over = true;
    }
    if (n <= 5 || !over) continue;
    for (size_t i = n - 1; i < entries.size(); ++i) {
      const std::string path = root + "/" + entries[i].name;
      // Held while deleting, so that no one starts writing or uploading it.
      LogFolderLock lock;
      if (!lock.TryLock(path)) continue;
      if (!RemoveDirectoryRecursively(path)) VELA_LOG(WARNING) << "log folder not deleted: " << path;
    }
    return;
  }
}

namespace {

struct CleanupState {
  std::mutex mutex;
  std::condition_variable idle;
  bool running = false;
  bool pending = false;
  std::string root;
  uint64_t budget = 0;
  uint64_t single = 0;
  uint64_t passes = 0;
  int concurrent = 0;
  int most_concurrent = 0;
};

CleanupState& Cleanup() {
  static CleanupState* state = new CleanupState();
  return *state;
}

void RunCleanups() {
  CleanupState& state = Cleanup();
  std::unique_lock<std::mutex> lock(state.mutex);
  while (state.pending) {
    state.pending = false;
    const std::string root = state.root;
    const uint64_t budget = state.budget;
    const uint64_t single = state.single;
    ++state.passes;
    state.most_concurrent = std::max(state.most_concurrent, ++state.concurrent);
    lock.unlock();
    CleanupLogFolders(root, budget, single);
    lock.lock();
    --state.concurrent;
  }
  state.running = false;
  state.idle.notify_all();
}

}  // namespace

void StartLogCleanup(const std::string& root, uint64_t budget_bytes, uint64_t single_folder_bytes) {
  if (root.empty()) return;
  CleanupState& state = Cleanup();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.root = root;
  state.budget = budget_bytes;
  state.single = single_folder_bytes;
  state.pending = true;
  if (state.running) return;
  state.running = true;
  std::thread(RunCleanups).detach();
}

void WaitForLogCleanupIdle() {
  CleanupState& state = Cleanup();
  std::unique_lock<std::mutex> lock(state.mutex);
  state.idle.wait(lock, [&] { return !state.running; });
}

uint64_t LogCleanupPassesForTesting() {
  CleanupState& state = Cleanup();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.passes;
}

int LogCleanupMostConcurrentForTesting() {
  CleanupState& state = Cleanup();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.most_concurrent;
}

}  // namespace vela::rtc
