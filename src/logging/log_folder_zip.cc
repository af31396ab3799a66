#include "src/logging/log_folder_zip.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <new>

#include "media_engine/rtc_base/log.h"
#include "minizip/zip.h"
#include "src/logging/log_file_utils.h"

namespace vela::rtc {

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// ZIP without ZIP64 records: entries stay below 4 GiB.
constexpr off_t kEntryLimit = 0xFFFFFFFFLL;

void ListAt(int dirfd, const std::string& dir, std::vector<std::string>& files) {
  DIR* listing = fdopendir(dirfd);
  if (listing == nullptr) {
    close(dirfd);
    return;
  }
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (fstatat(dirfd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    std::string path = dir + "/" + entry->d_name;
    if (type == DT_DIR) {
      int child = openat(dirfd, entry->d_name, kDirOpenFlags);
      if (child >= 0) ListAt(child, path, files);
    } else if (type == DT_REG) {
      files.push_back(std::move(path));
    }
  }
  closedir(listing);
}

// The archive's file, written by descriptor: created O_EXCL|O_NOFOLLOW, 0600,
// and every failed write or close remembered, so that zipClose reports it.
struct ArchiveFile {
  int fd = -1;
  bool failed = false;
};

voidpf ZCALLBACK OpenArchive(voidpf, const void* filename, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) return nullptr;
  int fd = open(static_cast<const char*>(filename), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return new ArchiveFile{fd, false};
}

uLong ZCALLBACK ReadArchive(voidpf, voidpf, void*, uLong) { return 0; }

uLong ZCALLBACK WriteArchive(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* file = static_cast<ArchiveFile*>(stream);
  const char* data = static_cast<const char*>(buf);
  uLong done = 0;
  while (done < size) {
    ssize_t n = write(file->fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file->failed = true;
      break;
    }
    done += static_cast<uLong>(n);
  }
  return done;
}

ZPOS64_T ZCALLBACK TellArchive(voidpf, voidpf stream) {
  off_t at = lseek(static_cast<ArchiveFile*>(stream)->fd, 0, SEEK_CUR);
  return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long ZCALLBACK SeekArchive(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
  return lseek(static_cast<ArchiveFile*>(stream)->fd, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

int ZCALLBACK CloseArchive(voidpf, voidpf stream) {
  auto* file = static_cast<ArchiveFile*>(stream);
  bool failed = file->failed;
  if (close(file->fd) != 0) failed = true;
  delete file;
  return failed ? -1 : 0;
}

int ZCALLBACK ArchiveError(voidpf, voidpf stream) { return static_cast<ArchiveFile*>(stream)->failed ? 1 : 0; }

zlib_filefunc64_def ArchiveFunctions() {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenArchive;
  functions.zread_file = ReadArchive;
  functions.zwrite_file = WriteArchive;
  functions.ztell64_file = TellArchive;
  functions.zseek64_file = SeekArchive;
  functions.zclose_file = CloseArchive;
  functions.zerror_file = ArchiveError;
  return functions;
}

void FillEntryTime(time_t modified, tm_zip& out) {
  struct tm local {};
  if (localtime_r(&modified, &local) == nullptr) {
    time_t epoch = 0;
    localtime_r(&epoch, &local);
  }
  out.tm_sec = static_cast<uInt>(local.tm_sec);
  out.tm_min = static_cast<uInt>(local.tm_min);
  out.tm_hour = static_cast<uInt>(local.tm_hour);
  out.tm_mday = static_cast<uInt>(local.tm_mday);
  out.tm_mon = static_cast<uInt>(local.tm_mon);
  out.tm_year = static_cast<uInt>(local.tm_year + 1900);
}

bool NewerThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether the archive at `path` is a regular file newer than every one of
// `files` (one that cannot be examined makes it stale).
bool ArchiveIsFresh(const std::string& path, const std::vector<std::string>& files) {
  struct stat archive;
  if (lstat(path.c_str(), &archive) != 0 || !S_ISREG(archive.st_mode)) return false;
  for (const std::string& file : files) {
    struct stat info;
    if (lstat(file.c_str(), &info) != 0 || !NewerThan(archive.st_mtim, info.st_mtim)) return false;
  }
  return true;
}

}  // namespace

void ListFilesRecursively(const std::string& dir, std::vector<std::string>& files) {
  int fd = open(dir.c_str(), kDirOpenFlags);
  if (fd >= 0) ListAt(fd, dir, files);
}

void CompressImpl::SetSource(const std::string& folder, const std::string& archive_name) {
  source_ = folder;
  archive_name_ = archive_name;
  stopped_ = false;
}

std::string CompressImpl::ArchivePath() const { return vela::rtc::ArchivePath(source_, archive_name_); }

std::string CompressImpl::ArchiveTempPath() const { return vela::rtc::ArchiveTempPath(source_); }

void CompressImpl::Stop() {
  stopped_ = true;
  running_ = false;
}

bool CompressImpl::Compress() {
  if (stopped_) return false;
  if (source_.empty() || archive_name_.empty()) {
    VELA_LOG(ERROR) << "CompressImpl: Error not set source:" << source_ << ":" << archive_name_;
    return false;
  }
  const std::string prefix = GetFileName(source_);
  // Only session folders leave the machine (never the audio dumps or the
  // video debug folder), and the archive stays beside its folder.
  if (!IsLogFolderName(prefix) || archive_name_.find_first_of("/\\") != std::string::npos ||
      archive_name_[0] == '.') {
    VELA_LOG(ERROR) << "CompressImpl: Error not a log folder:" << source_ << ":" << archive_name_;
    return false;
  }
  std::vector<std::string> files;
  ListFilesRecursively(source_, files);
  if (files.empty()) {
    VELA_LOG(ERROR) << "CompressImpl: Error recurse path:" << source_;
    return false;
  }
  const std::string archive = ArchivePath();
  if (ArchiveIsFresh(archive, files)) {
    VELA_LOG(INFO) << "CompressImpl: Already compress this folder:" << source_;
    return true;
  }
  running_ = true;
  const std::string temp = ArchiveTempPath();
  // A temp left behind (or planted) is replaced, never written through.
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
    VELA_LOG(ERROR) << "CompressImpl: Error removing " << temp;
    running_ = false;
    return false;
  }
  bool written = CompressFiles(temp, source_, prefix, files);
  if (written && rename(temp.c_str(), archive.c_str()) != 0) {
    VELA_LOG(ERROR) << "CompressImpl: Error rename " << temp << " to " << archive;
    written = false;
  }
  if (!written) unlink(temp.c_str());
  running_ = false;
  return written;
}

bool CompressImpl::CompressFiles(const std::string& archive_path, const std::string& base,
                                 const std::string& prefix, const std::vector<std::string>& files) {
  auto active = [this] { return !stopped_.load(); };
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
  if (!buffer) {
    VELA_LOG(ERROR) << "CompressImpl: Error allocating memory";
    return false;
  }
  zlib_filefunc64_def functions = ArchiveFunctions();
  zipFile zip = zipOpen2_64(archive_path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (zip == nullptr) {
    VELA_LOG(ERROR) << "CompressImpl: Error opening " << archive_path;
    return false;
  }
  bool ok = active();
  for (size_t i = 0; ok && i < files.size(); ++i) {
    const std::string& path = files[i];
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size >= kEntryLimit)) {
      // Swapped for a FIFO, a device or a huge file since the listing.
      VELA_LOG(WARNING) << "CompressImpl: Skip " << path;
      close(fd);
      continue;
    }
    if (fd < 0 && errno == ELOOP) {
      VELA_LOG(WARNING) << "CompressImpl: Skip link " << path;
      continue;
    }
    if (fd < 0) {
      // Gone since the listing: an empty entry keeps its name.
      VELA_LOG(ERROR) << "CompressImpl: Error fopen " << path;
      info.st_mtim.tv_sec = 0;
    }
    zip_fileinfo entry_info{};
    FillEntryTime(info.st_mtim.tv_sec, entry_info.tmz_date);
    const std::string relative = GetRelativePath(base, path);
    const std::string name = prefix.empty() ? relative : prefix + "/" + relative;
    if (zipOpenNewFileInZip3_64(zip, name.c_str(), &entry_info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                0) != ZIP_OK) {
      VELA_LOG(ERROR) << "CompressImpl: Error zipopen " << archive_path;
      ok = false;
    }
    while (ok && fd >= 0) {
      ssize_t n = read(fd, buffer.get(), kBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) VELA_LOG(ERROR) << "CompressImpl: Error fread " << path;
      if (n <= 0) break;
      if (zipWriteInFileInZip(zip, buffer.get(), static_cast<unsigned>(n)) != ZIP_OK) {
        VELA_LOG(ERROR) << "CompressImpl: Error write " << archive_path;
        ok = false;
      }
      ok = ok && active();
    }
    if (fd >= 0) close(fd);
    if (zipCloseFileInZip(zip) != ZIP_OK) {
      VELA_LOG(ERROR) << "CompressImpl: Error zipclose " << archive_path;
      ok = false;
    }
    ok = ok && active();
  }
  if (zipClose(zip, nullptr) != ZIP_OK) {
    VELA_LOG(ERROR) << "CompressImpl: Error close " << archive_path;
    ok = false;
  }
  return ok && active();
}

}  // namespace vela::rtc
