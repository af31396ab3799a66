// File and directory helpers of the log folders, the engine core and the
// video snapshots: directory creation, listing, sizing and removal, path
// splitting, and the names and locks of session folders.
//
// Listing, sizing and removal look at entries with lstat and walk by
// descriptor (openat with O_NOFOLLOW): they never enter a symbolic link and
// unlink a link instead of following it, so a link planted in a log folder
// cannot make them read or delete anything outside it.
//
// Threads: any; no shared state. Failures are reported by the result only.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela::rtc {

// One entry of a directory listing.
struct FileEntry {
  std::string name;           // the entry's own name
  bool is_directory = false;  // a real directory (a link to one is not)
  int64_t size = 0;           // bytes, as lstat reports them
  int64_t modified_time = 0;  // whole seconds since the epoch
};

// Creates one directory (`mode` when it is made). "\\" counts as "/". True
// when it exists as a directory afterwards; errno is ENOTDIR when the path
// names something else, else as mkdir left it.
bool MakeDirectory(std::string path, mode_t mode = 0755);

// Creates every missing directory of `path`, in order from its start; a run
// of separators counts as one. The last component is made with `leaf_mode`
// (a session folder's 0700), the others with 0755. 0 when all exist
// afterwards, -1 for a null or empty path or the first failure (directories
// made before it stay).
int CreateDirectoryRecursively(const char* path, mode_t leaf_mode = 0755);

// Appends the entries of `dir` ("." and ".." left out) in the directory's
// order. False when `dir` cannot be opened; an entry that vanishes while it
// is examined ends the listing (still true).
bool ListDirectory(const std::string& dir, std::vector<FileEntry>& entries);

// The sum of the sizes of all non-directories below `dir`, at any depth.
// False, with `size` untouched, when `dir` or a directory below it cannot
// be listed.
bool GetDirectorySize(const std::string& dir, uint64_t& size);

// Deletes everything below `dir`, then `dir` itself; stops at the first
// failure (what was not deleted yet stays). A link is unlinked; `dir` being
// a link is a failure and leaves the link and its target.
bool RemoveDirectoryRecursively(const std::string& dir);

// (directory, file name) split at the last "/" or "\\"; without one, an
// empty directory and the whole path.
std::pair<std::string, std::string> SplitPath(const std::string& path);

// `full` without the leading `base` and one separator after it; `full`
// unchanged when `base` is empty or not its prefix; empty when equal.
std::string GetRelativePath(const std::string& base, const std::string& full);

// The last component; one trailing separator is ignored (/x/y/ gives y).
std::string GetFileName(const std::string& path);

// The text in front of the last separator between the second and the
// last-but-one character (/x/y/z.log gives /x/y, /abc and abc give "").
std::string GetParentDirectory(const std::string& path);

// Where the finished archive of `folder` is placed: beside it, named
// `archive_name`.
std::string ArchivePath(const std::string& folder, const std::string& archive_name);
// Where the archive of `folder` is written before it is complete: beside
// it, its name plus ".tmp".
std::string ArchiveTempPath(const std::string& folder);

// The platform's document directory; Linux has none (empty).
std::string GetDocumentDirectory();

// The built-in check switched on by {"ut": {"fileOp": true}}: logs its
// start and, without a document directory, its failure, touching nothing.
void ut_verify_file_ops();

// Session folder names: "velartc_" followed by 1 to 40 ASCII letters, digits
// or "-" (velartc_2024-05-01T093005042). Only such names are ever zipped,
// uploaded, indexed or deleted by the disk check.
inline constexpr std::string_view kLogFolderPrefix = "velartc_";
bool IsLogFolderName(std::string_view name);

// An exclusive flock on a session folder, held by the process that writes or
// uploads it: the upload chain and the disk check leave a locked folder
// alone. Separate locks conflict even within one process (one open file
// description each). The directory is opened with O_NOFOLLOW, so a link is
// never locked. Movable, not copyable; released by the destructor.
class LogFolderLock {
 public:
  LogFolderLock() = default;
  ~LogFolderLock();
  LogFolderLock(LogFolderLock&& other) noexcept;
  LogFolderLock& operator=(LogFolderLock&& other) noexcept;
  LogFolderLock(const LogFolderLock&) = delete;
  LogFolderLock& operator=(const LogFolderLock&) = delete;

  // Takes the lock without waiting; false when another holder has it or the
  // folder cannot be opened as a directory.
  bool TryLock(const std::string& folder);
  void Unlock();
  bool held() const { return fd_ >= 0; }

  // Whether someone holds the lock of `folder` now (a missing folder: no).
  static bool IsLocked(const std::string& folder);

 private:
  int fd_ = -1;
};

}  // namespace vela::rtc
