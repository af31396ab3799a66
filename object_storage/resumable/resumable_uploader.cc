#include "object_storage/resumable/resumable_uploader.h"

#include <fcntl.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>

#include "object_storage/crc64.h"
#include "object_storage/model/model_error.h"
#include "object_storage/resumable/checkpoint_file.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr const char* kUploadOp = "ResumableUpload";

Json::Value UploadRecordJson(const UploadRecord& r) {
  Json::Value root(Json::objectValue);
  root["opType"] = r.opType;
  root["uploadID"] = r.uploadID;
  root["filePath"] = r.filePath;
  root["bucket"] = r.bucket;
  root["key"] = r.key;
  root["mtime"] = r.mtime;
  root["size"] = Json::UInt64(r.size);
  root["partSize"] = Json::UInt64(r.partSize);
  return root;
}

bool SameFileVersion(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}
}  // namespace

std::string UploadRecordText(const UploadRecord& record, bool withDigest) {
  return CheckpointRecordText(UploadRecordJson(record), withDigest);
}

int ParseUploadRecord(const std::string& text, UploadRecord* out) {
  Json::Value root;
  if (!ParseCheckpointJson(text, &root)) return 101032;
  UploadRecord r;
  if (!ReadRecordText(root, "opType", &r.opType) || !ReadRecordText(root, "uploadID", &r.uploadID) ||
      !ReadRecordText(root, "filePath", &r.filePath) || !ReadRecordText(root, "bucket", &r.bucket) ||
      !ReadRecordText(root, "key", &r.key) || !ReadRecordUInt64(root, "size", &r.size) ||
      !ReadRecordText(root, "mtime", &r.mtime) || !ReadRecordUInt64(root, "partSize", &r.partSize) ||
      !ReadRecordText(root, "md5Sum", &r.md5Sum))
    return 101032;
  if (r.partSize == 0) return 101032;
  *out = std::move(r);
  return 0;
}

std::string FileVersionText(const struct stat& st) {
  char text[96];
  std::snprintf(text, sizeof(text), "%lld-%lld.%09ld", static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  return text;
}

ResumableUploader::ResumableUploader(const UploadObjectRequest& request, const YorbClientImpl* client)
    : ResumableBaseWorker(request.ObjectSize(), request.PartSize()), request(request), client(*client) {
  // The file itself, not the request, says how large it is and which version
  // of it this is.
  if (!request.FilePath().empty() && ::stat(request.FilePath().c_str(), &before_) == 0) {
    statOk_ = true;
    objectSize = static_cast<uint64_t>(before_.st_size);
  }
  mtimeText_ = request.ObjectMtime();
  if (mtimeText_.empty() && statOk_) mtimeText_ = FileVersionText(before_);
}

void ResumableUploader::GenRecordPath() {
  recordPath.clear();
  recordPathW.clear();
  if (!request.hasCheckpointDir()) return;
  const std::string source = request.FilePathW().empty() ? request.FilePath() : ToNarrowText(request.FilePathW());
  const std::string destination = "yorb://" + request.Bucket() + "/" + request.Key();
  recordPath = request.CheckpointDir() + "/" + ComputeContentETag(source) + "--" + ComputeContentETag(destination);
}

int ResumableUploader::LoadRecord() {
  const int code = LoadRecordFile(record, 101032, &ParseUploadRecord);
  if (code == 0 && hasRecord) uploadId = loadedUploadId_ = record.uploadID;
  return code;
}

int ResumableUploader::ValidateRecord() {
  if (record.size != objectSize) return 101033;
  if (record.mtime != mtimeText_) return 101033;
  if (record.partSize < kResumableMinPartSize || PartCount() > kResumableMaxParts || record.uploadID.empty())
    return 101034;
  if (ComputeContentETag(UploadRecordText(record, false)) != record.md5Sum) return 101034;
  return 0;
}

void ResumableUploader::FillRecord() {
  record.opType = kUploadOp;
  record.uploadID = uploadId;
  record.filePath = request.FilePath();
  record.bucket = request.Bucket();
  record.key = request.Key();
  record.mtime = mtimeText_;
  record.size = objectSize;
  record.partSize = partSize;
}

int ResumableUploader::Prepare(YorbError& error) {
  DeterminePartSize();
  InitiateMultipartUploadRequest initiate(request.Bucket(), request.Key(), request.MetaData());
  if (!request.EncodingType().empty()) initiate.setEncodingType(request.EncodingType());
  if (request.RequestPayer() == RequestPayer::Requester) initiate.setRequestPayer(RequestPayer::Requester);
  const InitiateMultipartUploadOutcome outcome = client.InitiateMultipartUpload(initiate);
  if (!outcome.isSuccess()) {
    error = outcome.error();
    return -1;
  }
  uploadId = outcome.result().UploadId();
  if (HasRecordPath()) {
    FillRecord();
    WriteRecordText(UploadRecordText(record, true));
  }
  return 0;
}

bool ResumableUploader::LocalPartMatches(const ListedPart& part) const {
  uint64_t crc = 0;
  return LocalPartCrc(part.PartNumber(), part.Size(), crc) && crc == part.CRC64();
}

bool ResumableUploader::LocalPartCrc(int32_t number, int64_t size, uint64_t& crc) const {
  const int fd = ::open(request.FilePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  crc = 0;
  char buffer[1 << 16];
  int64_t left = size;
  int64_t at = static_cast<int64_t>(number - 1) * static_cast<int64_t>(partSize);
  while (left > 0) {
    const ssize_t n = ::pread(fd, buffer, static_cast<size_t>(std::min<int64_t>(left, sizeof(buffer))), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    crc = CRC64::CalcCRC(crc, buffer, static_cast<size_t>(n));
    left -= n;
    at += n;
  }
  ::close(fd);
  return left == 0;
}

void ResumableUploader::AbortUpload(const std::string& id) const {
  if (id.empty()) return;
  AbortMultipartUploadRequest abort(request.Bucket(), request.Key(), id);
  if (request.RequestPayer() == RequestPayer::Requester) abort.setRequestPayer(RequestPayer::Requester);
  client.AbortMultipartUpload(abort);  // best effort: an upload left behind costs storage only
}

int ResumableUploader::CollectPartsToUpload(YorbError& error, PartList& sent, PartList& toSend) {
  std::set<int32_t> have;
  if (hasRecord) {
    ListPartsRequest list(request.Bucket(), request.Key(), uploadId);
    if (!request.EncodingType().empty()) list.setEncodingType(request.EncodingType());
    if (request.RequestPayer() == RequestPayer::Requester) list.setRequestPayer(RequestPayer::Requester);
    const int listed = TakeListedParts(
        list, [this](const ListPartsRequest& r) { return client.ListParts(r); },
        // The service's part counts only when it holds this file's bytes.
        [this](const ListedPart& part) {
          return static_cast<uint64_t>(part.Size()) == partSize && LocalPartMatches(part);
        },
        have, sent, error);
    if (listed != 0) return listed;
  }
  AddMissingParts(have, toSend);
  return 0;
}

void ResumableUploader::ReportPartProgress(size_t, int64_t transferred, int64_t, void* userData) {
  auto* state = static_cast<PartProgressState*>(userData);
  const int64_t delta = std::max<int64_t>(0, transferred - state->highest);
  state->highest = std::max(state->highest, transferred);
  ResumableUploader* u = state->uploader;
  std::lock_guard<std::mutex> guard(u->lock);
  u->consumedSize += static_cast<uint64_t>(delta);
  const auto& progress = u->request.TransferProgress();
  if (progress.Handler)
    progress.Handler(static_cast<size_t>(delta), static_cast<int64_t>(u->consumedSize),
                     static_cast<int64_t>(u->objectSize), progress.UserData);
}

void ResumableUploader::PartLoop() {
  for (;;) {
    ListedPart part;
    {
      std::lock_guard<std::mutex> guard(lock);
      // After a part failed for good no new part starts: the run fails anyway.
      if (partFailed_ || next_ >= toSend_.size()) return;
      part = toSend_[next_++];
    }
    if (!client.isEnableRequest()) {
      std::lock_guard<std::mutex> guard(lock);
      stoppedDisabled_ = true;
      return;
    }
    auto content = OpenFileStream(request.FilePath(), std::wstring(), std::ios_base::in | std::ios_base::binary);
    content->seekg(static_cast<std::streamoff>((part.PartNumber() - 1)) * static_cast<std::streamoff>(partSize),
                   std::ios_base::beg);
    UploadPartRequest put(request.Bucket(), request.Key(), part.PartNumber(), uploadId, content);
    put.setContentLength(static_cast<uint64_t>(part.Size()));
    PartProgressState state{0, this};
    if (request.TransferProgress().Handler) {
      struct TransferProgress progress;
      progress.Handler = &ResumableUploader::ReportPartProgress;
      progress.UserData = &state;
      put.setTransferProgress(progress);
    }
    if (request.RequestPayer() == RequestPayer::Requester) put.setRequestPayer(RequestPayer::Requester);
    if (request.TrafficLimit() != 0) put.setTrafficLimit(request.TrafficLimit());
    PutObjectOutcome outcome = client.UploadPart(put);
    if (outcome.isSuccess()) {
      part.setETag(outcome.result().ETag());
      uint64_t crc = outcome.result().CRC64();
      // A store that keeps a part's CRC-64 to itself: the part's own stands
      // in, so that the object's CRC is still known and checked.
      if (crc == 0) LocalPartCrc(part.PartNumber(), part.Size(), crc);
      part.setCRC64(crc);
    }
    std::lock_guard<std::mutex> guard(lock);
    if (outcome.isSuccess()) sent_.push_back(part);
    else partFailed_ = true;
    outcomes_.push_back(std::move(outcome));
  }
}

PutObjectOutcome ResumableUploader::Upload() {
  YorbError error;
  if (Validate(error) != 0) return PutObjectOutcome(error);
  // A record that was set aside leaves its upload behind: abandon it.
  if (hasRecord && !loadedUploadId_.empty() && loadedUploadId_ != uploadId) AbortUpload(loadedUploadId_);
  const auto collect = [this](YorbError& e, PartList& done, PartList& todo) {
    return CollectPartsToUpload(e, done, todo);
  };
  const auto abort = [this](const std::string& id) { AbortUpload(id); };
  if (CollectOrStartAfresh(error, uploadId, sent_, toSend_, collect, abort) != 0) return PutObjectOutcome(error);

  RunOnThreads(request.ThreadNum(), [this] { PartLoop(); });

  if (!client.isEnableRequest() || stoppedDisabled_) return PutObjectOutcome(DisabledError());
  for (const PutObjectOutcome& o : outcomes_)
    if (!o.isSuccess()) return PutObjectOutcome(o.error());
  // The parts must all be of the one version of the file that was stat'ed.
  struct stat after {};
  if (!statOk_ || ::stat(request.FilePath().c_str(), &after) != 0 || !SameFileVersion(before_, after))
    return PutObjectOutcome(YorbError("ValidateError", GetModelErrorMsg(101033)));
  std::sort(sent_.begin(), sent_.end(),
            [](const ListedPart& a, const ListedPart& b) { return a.PartNumber() < b.PartNumber(); });

  CompleteMultipartUploadRequest complete(request.Bucket(), request.Key(), sent_, uploadId);
  const HeaderCollection& headers = request.MetaData().HttpMetaData();
  auto copyHeader = [&](const char* name) {
    if (auto it = headers.find(name); it != headers.end()) complete.MetaData().addHeader(name, it->second);
  };
  copyHeader("x-yorb-object-acl");
  if (!request.EncodingType().empty()) complete.setEncodingType(request.EncodingType());
  copyHeader("x-yorb-callback");
  copyHeader("x-yorb-callback-var");
  copyHeader("x-yorb-pub-key-url");
  if (request.RequestPayer() == RequestPayer::Requester) complete.setRequestPayer(RequestPayer::Requester);

  uint64_t crc = sent_.front().CRC64();
  for (size_t i = 1; i < sent_.size(); ++i)
    crc = CRC64::Combine(crc, sent_[i].CRC64(), static_cast<uint64_t>(sent_[i].Size()));

  const CompleteMultipartUploadOutcome outcome = client.CompleteMultipartUpload(complete);
  if (!outcome.isSuccess()) {
    // The complete may have been carried out and only its answer lost: the
    // object is accepted when it is exactly the parts sent.
    HeadObjectRequest head(request.Bucket(), request.Key());
    if (request.RequestPayer() == RequestPayer::Requester) head.setRequestPayer(RequestPayer::Requester);
    const ObjectMetaDataOutcome target = client.HeadObject(head);
    if (target.isSuccess() && target.result().CRC64() == crc &&
        target.result().ContentLength() == static_cast<int64_t>(objectSize)) {
      RemoveRecordFile();
      HeaderCollection h;
      h["ETag"] = TrimQuotes(target.result().ETag().c_str());
      h["x-yorb-hash-crc64ecma"] = std::to_string(target.result().CRC64());
      const auto& all = target.result().HttpMetaData();
      if (auto it = all.find("x-yorb-request-id"); it != all.end()) h["x-yorb-request-id"] = it->second;
      if (!target.result().VersionId().empty()) h["x-yorb-version-id"] = target.result().VersionId();
      return PutObjectOutcome(PutObjectResult(h));
    }
    if (outcome.error().Code() == "NoSuchUpload") RemoveRecordFile();  // stale: the next run starts afresh
    return PutObjectOutcome(outcome.error());
  }
  if (outcome.result().CRC64() != 0 && outcome.result().CRC64() != crc)
    return PutObjectOutcome(YorbError("CrcCheckError", "ResumableUpload Object CRC Checksum fail."));
  RemoveRecordFile();
  HeaderCollection h;
  h["ETag"] = outcome.result().ETag();
  h["x-yorb-hash-crc64ecma"] = std::to_string(outcome.result().CRC64());
  h["x-yorb-request-id"] = outcome.result().RequestId();
  if (!outcome.result().VersionId().empty()) h["x-yorb-version-id"] = outcome.result().VersionId();
  return PutObjectOutcome(PutObjectResult(h, outcome.result().Content()));
}

}  // namespace NimbusCloud::YORB
