// Log folder compression: a session folder N in P becomes the ZIP archive
// P/N.zip (deflate at zlib's default level through minizip), with one entry
// "N/<relative path>" per regular file below N, hidden files and folders
// left out, entry times in local time. The archive is written to P/N.tmp and
// renamed when complete; a stop or any failure removes the temp and leaves
// no archive.
//
// Hostile trees: only regular files go in, each opened with
// O_NOFOLLOW|O_NONBLOCK and checked with fstat, so neither a link to an
// outside file nor a FIFO is read; links to directories are not entered.
// The temp and the archive are created O_CREAT|O_EXCL|O_NOFOLLOW, 0600. An
// existing archive is reused only when it is a regular file newer (to the
// nanosecond) than every listed file; otherwise it is rebuilt.
//
// Folder locking is the caller's: the uploader holds the folder's
// LogFolderLock while it compresses.
//
// Threads: Compress runs on one thread at a time; Stop may be called from
// any thread. Diagnostics ("CompressImpl: ...") go to the engine log.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace vela::rtc {

// Appends the path (`dir` + "/" + relative path) of every regular file below
// `dir`, in the directories' order, skipping names that begin with "." and
// never entering links; `dir` itself being a link lists nothing.
void ListFilesRecursively(const std::string& dir, std::vector<std::string>& files);

class CompressImpl {
 public:
  // Bytes read and written per chunk.
  static constexpr size_t kBufferSize = 16384;

  CompressImpl() = default;
  virtual ~CompressImpl() = default;
  CompressImpl(const CompressImpl&) = delete;
  CompressImpl& operator=(const CompressImpl&) = delete;

  // `folder` to compress (a session folder's full path) and the archive's
  // file name (the folder's name plus ".zip"). Clears an earlier Stop.
  void SetSource(const std::string& folder, const std::string& archive_name);

  // Builds the archive, or keeps a fresh one. False when the source is not
  // set or not a session folder, lists no file, the archive cannot be
  // written, closed or renamed, or Stop was called.
  bool Compress();

  // Ends a compression in progress at its next chunk, or the next one when
  // none runs (a cancel before the worker started); Compress then returns
  // false.
  void Stop();

  std::string ArchivePath() const;
  std::string ArchiveTempPath() const;
  // Whether Compress is writing an archive now.
  bool running() const { return running_; }

  // Writes `files` into a new archive at `archive_path`, each as `prefix` +
  // "/" + its path relative to `base`; what is no regular file by then is
  // skipped, a file gone since keeps an empty entry. False on any failure to
  // create, write or close the archive or an entry, or on a stop; the caller
  // removes the file then.
  bool CompressFiles(const std::string& archive_path, const std::string& base, const std::string& prefix,
                     const std::vector<std::string>& files);

 private:
  std::string source_;
  std::string archive_name_;
  // True while Compress writes an archive.
  std::atomic<bool> running_{false};
  // Set by Stop, cleared by SetSource: what ends a compression.
  std::atomic<bool> stopped_{false};
};

}  // namespace vela::rtc
