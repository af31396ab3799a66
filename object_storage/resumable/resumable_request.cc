/*
 * Builds and checks the parameters of an upload, a download and a server-side copy that run in
 * parts and can be resumed. The shorter constructors delegate to fuller ones, which hand bucket,
 * key, checkpoint directory, part size and thread count to the common base and keep the rest
 * themselves. Options such as an ACL or a callback become headers in the request's metadata, while
 * response overrides become query parameters. Validate() runs the base checks first, then those of
 * the local file if there is one, and returns 0 or the first error code; for a download it also
 * creates the temporary file.
 */
#include "object_storage/resumable/resumable_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
// 8 * 1024 * 1024 bytes, or 8 MiB: a file of 20 MiB splits into parts of 8, 8 and 4 MiB.
constexpr uint64_t kDefaultPartSize = 8388608;
constexpr int32_t kDefaultThreadNum = 3;

const char* ResponseHeaderParameter(RequestResponseHeader header) {
  switch (header) {
    case RequestResponseHeader::ContentType: return "response-content-type";
    case RequestResponseHeader::ContentLanguage: return "response-content-language";
    case RequestResponseHeader::Expires: return "response-expires";
    case RequestResponseHeader::CacheControl: return "response-cache-control";
    case RequestResponseHeader::ContentDisposition: return "response-content-disposition";
    case RequestResponseHeader::ContentEncoding: return "response-content-encoding";
  }
  return "";
}
}  // namespace

// Upload.

UploadObjectRequest::UploadObjectRequest(const std::string& bucket, const std::string& key,
                                         const std::string& filePath)
    : UploadObjectRequest(bucket, key, filePath, "", kDefaultPartSize, kDefaultThreadNum) {}

UploadObjectRequest::UploadObjectRequest(const std::string& bucket, const std::string& key,
                                         const std::string& filePath, const std::string& checkpointDir)
    : UploadObjectRequest(bucket, key, filePath, checkpointDir, kDefaultPartSize, kDefaultThreadNum) {}

UploadObjectRequest::UploadObjectRequest(const std::string& bucket, const std::string& key,
                                         const std::string& filePath, const std::string& checkpointDir,
                                         uint64_t partSize, int32_t threadNum)
    : YorbResumableBaseRequest(bucket, key, checkpointDir, partSize, threadNum), file_path_(filePath) {}

UploadObjectRequest::UploadObjectRequest(const std::string& bucket, const std::string& key,
                                         const std::string& filePath, const std::string& checkpointDir,
                                         uint64_t partSize, int32_t threadNum, const ObjectMetaData& metaData)
    : YorbResumableBaseRequest(bucket, key, checkpointDir, partSize, threadNum),
      file_path_(filePath),
      meta_(metaData) {}

void UploadObjectRequest::setAcl(CannedAccessControlList acl) { meta_.addHeader("x-yorb-object-acl", ToAclName(acl)); }

// Both headers are removed before either is set, so each call replaces the pair as a whole: after
// setCallback(a, v), a call setCallback(b) leaves callback b and no variables from the first call.
// An empty callback leaves its header out, which makes that the way to take a callback back.
void UploadObjectRequest::setCallback(const std::string& callback, const std::string& callbackVar) {
  meta_.removeHeader("x-yorb-callback");
  meta_.removeHeader("x-yorb-callback-var");
  if (!callback.empty()) meta_.addHeader("x-yorb-callback", callback);
  if (!callbackVar.empty()) meta_.addHeader("x-yorb-callback-var", callbackVar);
}

int32_t UploadObjectRequest::Validate() const {
  if (int32_t code = YorbResumableBaseRequest::Validate()) return code;
  if (!file_path_w_.empty()) return 101068;
  if (file_path_.empty()) return 101027;
  // An actual open tests that this process may read the file, which stat() alone would not show.
  // O_CLOEXEC keeps the descriptor out of a program that another thread starts meanwhile.
  const int fd = ::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 101028;
  struct stat st {};
  // A directory can be opened read-only without an error, so the type has to be checked too.
  // fstat() asks about the descriptor, that is, about the very file that was opened.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular ? 0 : 101028;
}

// Download.

DownloadObjectRequest::DownloadObjectRequest(const std::string& bucket, const std::string& key,
                                             const std::string& filePath)
    : DownloadObjectRequest(bucket, key, filePath, "", kDefaultPartSize, kDefaultThreadNum) {}

DownloadObjectRequest::DownloadObjectRequest(const std::string& bucket, const std::string& key,
                                             const std::string& filePath, const std::string& checkpointDir)
    : DownloadObjectRequest(bucket, key, filePath, checkpointDir, kDefaultPartSize, kDefaultThreadNum) {}

// The temporary path is the destination plus a suffix, so /data/a.bin gives /data/a.bin.temp in
// the same directory. It is derived from the parameter and not from file_path_, which keeps it
// right whatever order the members are declared in.
DownloadObjectRequest::DownloadObjectRequest(const std::string& bucket, const std::string& key,
                                             const std::string& filePath, const std::string& checkpointDir,
                                             uint64_t partSize, int32_t threadNum)
    : YorbResumableBaseRequest(bucket, key, checkpointDir, partSize, threadNum),
      file_path_(filePath),
      temp_file_path_(filePath + ".temp") {}

DownloadObjectRequest::DownloadObjectRequest(const std::string& bucket, const std::string& key,
                                             const std::wstring& filePath)
    : DownloadObjectRequest(bucket, key, filePath, std::wstring(), kDefaultPartSize, kDefaultThreadNum) {}

DownloadObjectRequest::DownloadObjectRequest(const std::string& bucket, const std::string& key,
                                             const std::wstring& filePath, const std::wstring& checkpointDir)
    : DownloadObjectRequest(bucket, key, filePath, checkpointDir, kDefaultPartSize, kDefaultThreadNum) {}

DownloadObjectRequest::DownloadObjectRequest(const std::string& bucket, const std::string& key,
                                             const std::wstring& filePath, const std::wstring& checkpointDir,
                                             uint64_t partSize, int32_t threadNum)
    : YorbResumableBaseRequest(bucket, key, "", partSize, threadNum),
      file_path_w_(filePath),
      temp_file_path_w_(filePath + L".temp") {
  // The base was given an empty narrow directory. The wide one goes in through the setter, and
  // only when there is one, so that without it the base keeps the state its constructor gave it.
  if (!checkpointDir.empty()) setCheckpointDir(checkpointDir);
}

// The map is keyed by the query parameter name, so a second value for the same header replaces the
// first.
void DownloadObjectRequest::addResponseHeaders(RequestResponseHeader header, const std::string& value) {
  response_headers_[ResponseHeaderParameter(header)] = value;
}

// The checks that touch nothing come first and the temporary file last, so a request refused for
// its range or path creates no file. The file is opened without O_TRUNC because it may hold
// finished parts of an earlier run, which a resume reuses.
int32_t DownloadObjectRequest::Validate() const {
  if (int32_t code = YorbResumableBaseRequest::Validate()) return code;
  // An end of -1 means up to the last byte, so it is exempt from the order check. (100, 250099),
  // (1000, -1) and the single byte (0, 0) pass; (-1, 5), (0, -2) and (6, 5) are refused. The
  // object's size is not known here, so a start beyond its end is not noticed at this point.
  if (range_is_set_ && (range_start_ < 0 || range_end_ < -1 || (range_end_ != -1 && range_start_ > range_end_)))
    return 101038;
  // Has to come before the check for an empty file_path_: a request built from wide paths leaves
  // that empty and would otherwise be reported as having no path (101039).
  if (!file_path_w_.empty()) return 101068;
  if (file_path_.empty()) return 101039;
  // Created when missing, kept as it is when present; a link is not followed.
  const int fd = ::open(temp_file_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A missing parent directory, a lack of write permission and a symbolic link at the temporary
  // path all end here; for the link, O_NOFOLLOW makes open() fail.
  if (fd < 0) return 101044;
  ::close(fd);
  return 0;
}

// Copy.

MultiCopyObjectRequest::MultiCopyObjectRequest(const std::string& bucket, const std::string& key,
                                               const std::string& srcBucket, const std::string& srcKey)
    : MultiCopyObjectRequest(bucket, key, srcBucket, srcKey, std::string(), kDefaultPartSize, kDefaultThreadNum) {}

MultiCopyObjectRequest::MultiCopyObjectRequest(const std::string& bucket, const std::string& key,
                                               const std::string& srcBucket, const std::string& srcKey,
                                               const std::string& checkpointDir)
    : MultiCopyObjectRequest(bucket, key, srcBucket, srcKey, checkpointDir, kDefaultPartSize, kDefaultThreadNum) {}

MultiCopyObjectRequest::MultiCopyObjectRequest(const std::string& bucket, const std::string& key,
                                               const std::string& srcBucket, const std::string& srcKey,
                                               const std::string& checkpointDir, uint64_t partSize,
                                               int32_t threadNum)
    : YorbResumableBaseRequest(bucket, key, checkpointDir, partSize, threadNum),
      src_bucket_(srcBucket),
      src_key_(srcKey) {
  setCopySource(srcBucket, srcKey);
}

MultiCopyObjectRequest::MultiCopyObjectRequest(const std::string& bucket, const std::string& key,
                                               const std::string& srcBucket, const std::string& srcKey,
                                               const std::string& checkpointDir, const ObjectMetaData& metaData)
    : MultiCopyObjectRequest(bucket, key, srcBucket, srcKey, checkpointDir, kDefaultPartSize, kDefaultThreadNum,
                             metaData) {}

// A constructor that delegates may have no member initializers of its own, so meta_ is assigned in
// the body, after the shorter constructor has finished.
MultiCopyObjectRequest::MultiCopyObjectRequest(const std::string& bucket, const std::string& key,
                                               const std::string& srcBucket, const std::string& srcKey,
                                               const std::string& checkpointDir, uint64_t partSize,
                                               int32_t threadNum, const ObjectMetaData& metaData)
    : MultiCopyObjectRequest(bucket, key, srcBucket, srcKey, checkpointDir, partSize, threadNum) {
  meta_ = metaData;
}

MultiCopyObjectRequest::MultiCopyObjectRequest(const std::string& bucket, const std::string& key,
                                               const std::string& srcBucket, const std::string& srcKey,
                                               const std::wstring& checkpointDir)
    : MultiCopyObjectRequest(bucket, key, srcBucket, srcKey, checkpointDir, kDefaultPartSize, kDefaultThreadNum) {}

MultiCopyObjectRequest::MultiCopyObjectRequest(const std::string& bucket, const std::string& key,
                                               const std::string& srcBucket, const std::string& srcKey,
                                               const std::wstring& checkpointDir, uint64_t partSize,
                                               int32_t threadNum)
    : MultiCopyObjectRequest(bucket, key, srcBucket, srcKey, std::string(), partSize, threadNum) {
  setCheckpointDir(checkpointDir);
}

MultiCopyObjectRequest::MultiCopyObjectRequest(const std::string& bucket, const std::string& key,
                                               const std::string& srcBucket, const std::string& srcKey,
                                               const std::wstring& checkpointDir, const ObjectMetaData& metaData)
    : MultiCopyObjectRequest(bucket, key, srcBucket, srcKey, checkpointDir, kDefaultPartSize, kDefaultThreadNum,
                             metaData) {}

MultiCopyObjectRequest::MultiCopyObjectRequest(const std::string& bucket, const std::string& key,
                                               const std::string& srcBucket, const std::string& srcKey,
                                               const std::wstring& checkpointDir, uint64_t partSize,
                                               int32_t threadNum, const ObjectMetaData& metaData)
    : MultiCopyObjectRequest(bucket, key, srcBucket, srcKey, checkpointDir, partSize, threadNum) {
  meta_ = metaData;
}

// For bucket photos and key 2024/a.jpg the header reads /photos/2024/a.jpg: the first slash leads,
// the second parts bucket from key, and later ones belong to the key.
void MultiCopyObjectRequest::setCopySource(const std::string& srcBucket, const std::string& srcKey) {
  meta_.addHeader("x-yorb-copy-source", "/" + srcBucket + "/" + srcKey);
}

void MultiCopyObjectRequest::setMetadataDirective(MetadataDirective directive) {
  meta_.addHeader("x-yorb-metadata-directive", ToMetadataDirectiveName(directive));
}

void MultiCopyObjectRequest::setAcl(CannedAccessControlList acl) {
  meta_.addHeader("x-yorb-object-acl", ToAclName(acl));
}

// Returns a reference, so a header that was never set needs an object that outlives the call; the
// static empty string is that object, where a local one would dangle.
const std::string& MultiCopyObjectRequest::Option(const char* header) const {
  static const std::string kEmpty;
  const auto& headers = meta_.HttpMetaData();
  const auto it = headers.find(header);
  return it == headers.end() ? kEmpty : it->second;
}

int32_t MultiCopyObjectRequest::Validate() const { return YorbResumableBaseRequest::Validate(); }

}  // namespace NimbusCloud::YORB
