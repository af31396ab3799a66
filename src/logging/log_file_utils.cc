#include "src/logging/log_file_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media_engine/rtc_base/log.h"

namespace vela::rtc {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens `name` below `dirfd` as a directory without following a link.
int OpenDirectoryAt(int dirfd, const char* name) { return openat(dirfd, name, kDirOpenFlags); }

// Lists the entry names of the directory open at `fd` (the descriptor is
// taken over and closed). False when it cannot be read.
bool ReadNames(int fd, std::vector<std::string>& names) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    names.emplace_back(name);
  }
  closedir(dir);
  return true;
}

bool SizeAt(int dirfd, uint64_t& total) {
  std::vector<std::string> names;
  if (!ReadNames(dup(dirfd), names)) return false;
  for (const std::string& name : names) {
    struct stat info;
    // Gone since the listing: nothing to count.
    if (fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      total += static_cast<uint64_t>(info.st_size);
      continue;
    }
    int child = OpenDirectoryAt(dirfd, name.c_str());
    if (child < 0) return false;
    bool ok = SizeAt(child, total);
    close(child);
    if (!ok) return false;
  }
  return true;
}

// Empties the directory open at `dirfd`.
bool EmptyAt(int dirfd) {
  std::vector<std::string> names;
  if (!ReadNames(dup(dirfd), names)) return false;
  for (const std::string& name : names) {
    struct stat info;
    if (fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      int child = OpenDirectoryAt(dirfd, name.c_str());
      if (child < 0) return false;
      bool emptied = EmptyAt(child);
      close(child);
      if (!emptied || unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return false;
    } else if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool MakeDirectory(std::string path, mode_t mode) {
  path += '/';
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    if (mkdir(path.c_str(), mode) == 0) return true;
    // EEXIST: made meanwhile by someone else, or a dangling link; only a
    // directory will do.
    if (errno != EEXIST) return false;
    if (stat(path.c_str(), &info) != 0) {
      errno = ENOTDIR;
      return false;
    }
  }
  if (S_ISDIR(info.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

int CreateDirectoryRecursively(const char* path, mode_t leaf_mode) {
  if (path == nullptr || *path == '\0') return -1;
  const std::string full(path);
  size_t end = full.size();
  while (end > 0 && IsSeparator(full[end - 1])) --end;
  for (size_t i = 1; i < end; ++i) {
    // A prefix ends at the first separator of a run.
    if (IsSeparator(full[i]) && !IsSeparator(full[i - 1]) && !MakeDirectory(full.substr(0, i))) return -1;
  }
  if (end == 0) return 0;  // only separators: the root, which exists
  return MakeDirectory(full.substr(0, end), leaf_mode) ? 0 : -1;
}

bool ListDirectory(const std::string& dir, std::vector<FileEntry>& entries) {
  int fd = open(dir.c_str(), kDirOpenFlags);
  if (fd < 0) return false;
  std::vector<std::string> names;
  bool listed = ReadNames(dup(fd), names);
  if (listed) {
    for (std::string& name : names) {
      struct stat info;
      if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) break;
      entries.push_back({std::move(name), S_ISDIR(info.st_mode), static_cast<int64_t>(info.st_size),
                         static_cast<int64_t>(info.st_mtim.tv_sec)});
    }
  }
  close(fd);
  return listed;
}

bool GetDirectorySize(const std::string& dir, uint64_t& size) {
  int fd = open(dir.c_str(), kDirOpenFlags);
  if (fd < 0) return false;
  uint64_t total = 0;
  bool ok = SizeAt(fd, total);
  close(fd);
  if (ok) size = total;
  return ok;
}

bool RemoveDirectoryRecursively(const std::string& dir) {
  int fd = open(dir.c_str(), kDirOpenFlags);
  if (fd < 0) return false;
  bool emptied = EmptyAt(fd);
  close(fd);
  return emptied && rmdir(dir.c_str()) == 0;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) return {std::string(), path};
  return {path.substr(0, at), path.substr(at + 1)};
}

std::string GetRelativePath(const std::string& base, const std::string& full) {
  if (base.empty() || full.compare(0, base.size(), base) != 0) return full;
  size_t at = base.size();
  if (at < full.size() && IsSeparator(full[at])) ++at;
  return full.substr(at);
}

std::string GetFileName(const std::string& path) {
  size_t end = path.size();
  if (end > 0 && IsSeparator(path[end - 1])) --end;
  if (end == 0) return std::string();
  size_t at = path.find_last_of("/\\", end - 1);
  if (at == std::string::npos) return path.substr(0, end);
  return path.substr(at + 1, end - at - 1);
}

std::string GetParentDirectory(const std::string& path) {
  if (path.size() < 3) return std::string();
  // Between the second and the last-but-one character.
  for (size_t i = path.size() - 2; i >= 1; --i) {
    if (IsSeparator(path[i])) return path.substr(0, i);
  }
  return std::string();
}

std::string ArchivePath(const std::string& folder, const std::string& archive_name) {
  return GetParentDirectory(folder) + "/" + archive_name;
}

std::string ArchiveTempPath(const std::string& folder) {
  return GetParentDirectory(folder) + "/" + GetFileName(folder) + ".tmp";
}

std::string GetDocumentDirectory() { return std::string(); }

void ut_verify_file_ops() {
  VELA_LOG(INFO) << "[ut] ut_verify_file_ops..";
  if (GetDocumentDirectory().empty()) {
    VELA_LOG(ERROR) << "[ut] GetDocumentDirectory failed";
    return;
  }
}

bool IsLogFolderName(std::string_view name) {
  if (name.substr(0, kLogFolderPrefix.size()) != kLogFolderPrefix) return false;
  std::string_view rest = name.substr(kLogFolderPrefix.size());
  if (rest.empty() || rest.size() > 40) return false;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

LogFolderLock::~LogFolderLock() { Unlock(); }

LogFolderLock::LogFolderLock(LogFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LogFolderLock& LogFolderLock::operator=(LogFolderLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool LogFolderLock::TryLock(const std::string& folder) {
  Unlock();
  int fd = open(folder.c_str(), kDirOpenFlags);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void LogFolderLock::Unlock() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file description releases it.
  close(fd_);
  fd_ = -1;
}

bool LogFolderLock::IsLocked(const std::string& folder) {
  LogFolderLock probe;
  if (probe.TryLock(folder)) return false;
  return errno == EWOULDBLOCK;
}

}  // namespace vela::rtc
