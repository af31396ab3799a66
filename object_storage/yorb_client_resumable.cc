// The resumable transfers' entry points: each validates its request, decides
// from the sizes whether one plain request suffices, and otherwise runs a
// worker that moves the parts on threads of its own with a checkpoint.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "object_storage/model/model_error.h"
#include "object_storage/resumable/part_file_stream.h"
#include "object_storage/resumable/resumable_copier.h"
#include "object_storage/resumable/resumable_downloader.h"
#include "object_storage/resumable/resumable_uploader.h"
#include "object_storage/utils.h"
#include "object_storage/yorb_client.h"
#include "object_storage/yorb_client_impl.h"

namespace NimbusCloud::YORB {

namespace {

// The numeric code survives only as its message text; the error code seen by the caller is
// ValidateError for each of them.
YorbError ResumableValidateError(int32_t code) { return YorbError("ValidateError", GetModelErrorMsg(code)); }

// A fresh file beside `file`, ours alone (no link followed, none taken over).
int MakeDownloadTemp(const std::string& file, std::string* temp) {
  // Shared by all threads of the process, so with the pid no two calls build the same name. The
  // first call in process 42 for a.bin tries a.bin.part.42.0.
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = file + ".part." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    // O_EXCL turns an existing name, such as one left by an earlier process with the same pid,
    // into EEXIST, and the loop goes on to the next serial. Any other error returns -1 at once.
    const int fd = ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The version a resumed transfer must find again: the caller's text, else the
// source's ETag, else its modification time.
std::string SourceIdentity(const ObjectMetaData& meta) {
  return !meta.ETag().empty() ? meta.ETag() : meta.LastModified();
}

}  // namespace

PutObjectOutcome YorbClientImpl::ResumableUploadObject(const UploadObjectRequest& request) const {
  // Validate returns 0 for a usable request, so a nonzero code ends the call before any file or
  // network work.
  if (int32_t code = request.Validate()) return PutObjectOutcome(ResumableValidateError(code));
  // The file's own size decides, not a size the caller may have set.
  struct stat st {};
  // The caller's size is the fallback when stat fails.
  const uint64_t size =
      ::stat(request.FilePath().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : request.ObjectSize();
  // A file of exactly one part still goes as a plain PUT. Copy and download below treat that equal
  // case the other way and hand it to their workers.
  if (size > request.PartSize()) {
    ResumableUploader uploader(request, this);
    return uploader.Upload();
  }
  auto content = OpenFileStream(request.FilePath(), std::wstring(), std::ios_base::in | std::ios_base::binary);
  PutObjectRequest put(request.Bucket(), request.Key(), content, request.MetaData());
  // The plain request starts from its defaults, so the options the caller set have to be carried
  // over one by one.
  if (request.TransferProgress().Handler) put.setTransferProgress(request.TransferProgress());
  if (request.RequestPayer() == RequestPayer::Requester) put.setRequestPayer(RequestPayer::Requester);
  if (request.TrafficLimit() != 0) put.setTrafficLimit(request.TrafficLimit());
  return PutObject(put);
}

CopyObjectOutcome YorbClientImpl::ResumableCopyObject(const MultiCopyObjectRequest& request) const {
  if (int32_t code = request.Validate()) return CopyObjectOutcome(ResumableValidateError(code));
  GetObjectMetaRequest metaRequest(request.SrcBucket(), request.SrcKey());
  if (request.RequestPayer() == RequestPayer::Requester) metaRequest.setRequestPayer(RequestPayer::Requester);
  // The metadata must describe the same version that is copied later, since its length picks the
  // path and its ETag identifies the source.
  if (!request.VersionId().empty()) metaRequest.setVersionId(request.VersionId());
  const ObjectMetaDataOutcome metaOutcome = GetObjectMeta(metaRequest);
  if (!metaOutcome.isSuccess()) return CopyObjectOutcome(metaOutcome.error());
  const int64_t length = metaOutcome.result().ContentLength();
  // The comparison is signed, so a negative length also takes the plain path and the uint64_t cast
  // further down does not turn it into a huge size.
  if (static_cast<int64_t>(request.PartSize()) > length) {
    CopyObjectRequest copy(request.Bucket(), request.Key(), request.MetaData());
    copy.setCopySource(request.SrcBucket(), request.SrcKey());
    if (request.RequestPayer() == RequestPayer::Requester) copy.setRequestPayer(RequestPayer::Requester);
    if (request.TrafficLimit() != 0) copy.setTrafficLimit(request.TrafficLimit());
    if (!request.VersionId().empty()) copy.setVersionId(request.VersionId());
    return CopyObject(copy);
  }
  // The request is const, so the source identity is filled into a copy. An identity the caller
  // supplied is kept.
  MultiCopyObjectRequest own(request);
  if (own.ObjectMtime().empty()) own.setObjectMtime(SourceIdentity(metaOutcome.result()));
  ResumableCopier copier(own, this, static_cast<uint64_t>(length));
  copier.setSource(metaOutcome.result().ETag(), metaOutcome.result().CRC64());
  return copier.Copy();
}

GetObjectOutcome YorbClientImpl::ResumableDownloadObject(const DownloadObjectRequest& request) const {
  if (int32_t code = request.Validate()) return GetObjectOutcome(ResumableValidateError(code));
  GetObjectMetaRequest metaRequest(request.Bucket(), request.Key());
  if (request.RequestPayer() == RequestPayer::Requester) metaRequest.setRequestPayer(RequestPayer::Requester);
  if (!request.VersionId().empty()) metaRequest.setVersionId(request.VersionId());
  const ObjectMetaDataOutcome metaOutcome = GetObjectMeta(metaRequest);
  if (!metaOutcome.isSuccess()) return GetObjectOutcome(metaOutcome.error());
  const int64_t length = metaOutcome.result().ContentLength();
  // A range that starts past the object names nothing; its end is clipped.
  if (request.RangeIsSet() && length >= 0 && request.RangeStart() >= length) {
    // From here on, each exit that does not run the downloader also removes the request's own temp
    // path.
    RemoveFile(request.TempFilePath());
    return GetObjectOutcome(ResumableValidateError(101038));
  }

  // The whole object's length decides here, not the range: ten bytes of a large object still go
  // through the downloader.
  if (static_cast<int64_t>(request.PartSize()) > length) {
    // One request, into a file of its own that replaces the destination only
    // once the whole body is on the disk: a failure leaves the destination.
    GetObjectRequest get(request.Bucket(), request.Key(), request.ModifiedSinceConstraint(),
                         request.UnmodifiedSinceConstraint(), request.MatchingETagsConstraint(),
                         request.NonmatchingETagsConstraint(), request.ResponseHeaderParameters());
    if (request.RangeIsSet()) get.setRange(request.RangeStart(), request.RangeEnd());
    if (request.TransferProgress().Handler) get.setTransferProgress(request.TransferProgress());
    if (request.RequestPayer() == RequestPayer::Requester) get.setRequestPayer(RequestPayer::Requester);
    if (request.TrafficLimit() != 0) get.setTrafficLimit(request.TrafficLimit());
    if (!request.VersionId().empty()) get.setVersionId(request.VersionId());
    std::string temp;
    const int fd = MakeDownloadTemp(request.FilePath(), &temp);
    if (fd < 0) {
      RemoveFile(request.TempFilePath());
      return GetObjectOutcome(ResumableValidateError(101044));
    }
    // Each stream the factory makes writes through this one descriptor, which stays owned by this
    // function and is closed below.
    get.setResponseStreamFactory([fd]() -> IOStreamPtr { return std::make_shared<PartFileStream>(fd, 0); });
    GetObjectOutcome outcome = GetObject(get);
    bool ok = outcome.isSuccess();
    if (ok) {
      auto* stream = dynamic_cast<PartFileStream*>(outcome.result().Content().get());
      // Buffered bytes must reach the descriptor before written() and failed() are read.
      if (stream) stream->flush();
      const int64_t written = stream ? stream->buffer().written() : 0;
      // Truncating to the count written drops a longer tail left in the file: 900 bytes on disk
      // with 500 counted become 500. The sync comes before the rename, so the destination name
      // does not point at unsynced data.
      ok = stream && !stream->buffer().failed() && ::ftruncate(fd, written) == 0 && ::fdatasync(fd) == 0;
    }
    // close stands first in the expression so that it runs even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    if (ok && !RenameFile(temp, request.FilePath())) ok = false;
    if (!ok) {
      RemoveFile(temp);
      // A local failure after a good transfer gets this error; a failed transfer keeps its own.
      if (outcome.isSuccess()) outcome = GetObjectOutcome(YorbError("RenameError", "rename temp file failed"));
    }
    RemoveFile(request.TempFilePath());
    if (!outcome.isSuccess()) return outcome;
    // The stream in the outcome refers to a descriptor that is now closed, so the result is
    // rebuilt with the metadata and without that stream.
    return GetObjectOutcome(GetObjectResult(request.Bucket(), request.Key(), outcome.result().Metadata()));
  }

  DownloadObjectRequest own(request);
  if (own.ObjectMtime().empty()) own.setObjectMtime(SourceIdentity(metaOutcome.result()));
  ResumableDownloader downloader(own, this, static_cast<uint64_t>(length));
  // The ETag has to be set before Download starts the work.
  downloader.setSourceETag(metaOutcome.result().ETag());
  return downloader.Download();
}

PutObjectOutcome YorbClient::ResumableUploadObject(const UploadObjectRequest& request) const {
  return client_->ResumableUploadObject(request);
}

CopyObjectOutcome YorbClient::ResumableCopyObject(const MultiCopyObjectRequest& request) const {
  return client_->ResumableCopyObject(request);
}

GetObjectOutcome YorbClient::ResumableDownloadObject(const DownloadObjectRequest& request) const {
  return client_->ResumableDownloadObject(request);
}

}  // namespace NimbusCloud::YORB
