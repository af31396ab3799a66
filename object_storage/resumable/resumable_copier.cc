/*
 * Copies an object within the service as a multipart upload whose parts are ranges of the source,
 * and can pick up an earlier run from its checkpoint. Copy drives it: Validate loads the record or
 * has Prepare initiate an upload, CollectPartsToCopy splits the grid into copied_ and toCopy_,
 * PartLoop drains toCopy_ on several threads, and the sorted copied_ completes the upload. The
 * record names only the upload and its grid; which parts are done is asked of the service. While
 * the threads run, next_, partFailed_, copied_, outcomes_ and consumedSize are touched under the
 * lock.
 */
#include "object_storage/resumable/resumable_copier.h"

#include <json/value.h>

#include <algorithm>
#include <set>

#include "object_storage/resumable/checkpoint_file.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr const char* kCopyOp = "ResumableCopy";

// The digest in md5Sum is checked against the text made from these fields. A field added here must
// also be filled in FillRecord and read back in ParseCopyRecord, or a reloaded record will not
// reproduce its digest.
Json::Value CopyRecordJson(const CopyRecord& r) {
  Json::Value root(Json::objectValue);
  root["opType"] = r.opType;
  root["uploadID"] = r.uploadID;
  root["srcBucket"] = r.srcBucket;
  root["srcKey"] = r.srcKey;
  root["bucket"] = r.bucket;
  root["key"] = r.key;
  root["mtime"] = r.mtime;
  root["size"] = Json::UInt64(r.size);
  root["partSize"] = Json::UInt64(r.partSize);
  return root;
}

// Only the text is lowered, so the prefix must be given in lower case. Searching backwards from
// position 0 can match only at the start.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return ToLower(text.c_str()).rfind(prefix, 0) == 0;
}
}  // namespace

std::string CopyRecordText(const CopyRecord& record, bool withDigest) {
  return CheckpointRecordText(CopyRecordJson(record), withDigest);
}

// All or nothing: a missing or ill-typed field refuses the record, and `out` is written only after
// every check has passed.
int ParseCopyRecord(const std::string& text, CopyRecord* out) {
  Json::Value root;
  if (!ParseCheckpointJson(text, &root)) return 101035;
  CopyRecord r;
  if (!ReadRecordText(root, "opType", &r.opType) || !ReadRecordText(root, "uploadID", &r.uploadID) ||
      !ReadRecordText(root, "srcBucket", &r.srcBucket) || !ReadRecordText(root, "srcKey", &r.srcKey) ||
      !ReadRecordText(root, "bucket", &r.bucket) || !ReadRecordText(root, "key", &r.key) ||
      !ReadRecordUInt64(root, "size", &r.size) || !ReadRecordText(root, "mtime", &r.mtime) ||
      !ReadRecordUInt64(root, "partSize", &r.partSize) || !ReadRecordText(root, "md5Sum", &r.md5Sum))
    return 101035;
  // A part size of zero gives no grid to place parts on.
  if (r.partSize == 0) return 101035;
  *out = std::move(r);
  return 0;
}

ResumableCopier::ResumableCopier(const MultiCopyObjectRequest& request, const YorbClientImpl* client,
                                 uint64_t objectSize)
    : ResumableBaseWorker(objectSize, request.PartSize()), request(request), client(*client) {}

// The file name is made of a hash of the source and one of the target, so the same copy finds its
// record again while another target or source version gets its own file. Without a checkpoint
// directory the path stays empty, and no record is read or written.
void ResumableCopier::GenRecordPath() {
  recordPath.clear();
  recordPathW.clear();
  if (!request.hasCheckpointDir()) return;
  std::string source = "yorb://" + request.SrcBucket() + "/" + request.SrcKey();
  if (!request.VersionId().empty()) source += "?versionId=" + request.VersionId();
  const std::string target = "yorb://" + request.Bucket() + "/" + request.Key();
  recordPath = request.CheckpointDir() + "/" + ComputeContentETag(source) + "--" + ComputeContentETag(target);
}

int ResumableCopier::LoadRecord() {
  if (!HasRecordPath()) return 0;
  const int code = LoadRecordFile(record, 101035, &ParseCopyRecord);
  // The second copy of the id survives Prepare replacing uploadId, which lets Copy notice that the
  // recorded upload was given up.
  if (code == 0 && hasRecord) uploadId = loadedUploadId_ = record.uploadID;
  return code;
}

// Any nonzero code makes Validate discard the record. Size and mtime are compared with the present
// request, so parts of a source that has since changed are not mixed with new ones.
int ResumableCopier::ValidateRecord() {
  if (record.size != objectSize) return 101036;
  if (record.mtime != request.ObjectMtime()) return 101036;
  // PartCount already works on the recorded part size here, because loading the record set
  // partSize.
  if (record.partSize < kResumableMinPartSize || PartCount() > kResumableMaxParts || record.uploadID.empty())
    return 101037;
  // The digest is taken over the text without md5Sum, since it cannot cover itself.
  if (ComputeContentETag(CopyRecordText(record, false)) != record.md5Sum) return 101037;
  return 0;
}

void ResumableCopier::FillRecord() {
  record.opType = kCopyOp;
  record.uploadID = uploadId;
  record.srcBucket = request.SrcBucket();
  record.srcKey = request.SrcKey();
  record.bucket = request.Bucket();
  record.key = request.Key();
  record.mtime = request.ObjectMtime();
  record.size = objectSize;
  record.partSize = partSize;
}

int ResumableCopier::Prepare(YorbError& error) {
  // Must precede FillRecord, which stores the part size settled here.
  DeterminePartSize();
  ObjectMetaData metadata = request.MetaData();
  const HeaderCollection& http = metadata.HttpMetaData();
  const auto directive = http.find("x-yorb-metadata-directive");
  // With no directive, or with COPY, the target is to carry the source's user metadata. Initiating
  // an upload does not name the source, so that metadata is fetched with a HEAD and passed along.
  // Under another directive the request's own metadata stays.
  if (directive == http.end() || directive->second == "COPY") {
    HeadObjectRequest head(request.SrcBucket(), request.SrcKey());
    if (request.RequestPayer() == RequestPayer::Requester) head.setRequestPayer(RequestPayer::Requester);
    if (!request.VersionId().empty()) head.setVersionId(request.VersionId());
    const ObjectMetaDataOutcome source = client.HeadObject(head);
    if (!source.isSuccess()) {
      error = source.error();
      return -1;
    }
    metadata.UserMetaData() = source.result().UserMetaData();
  }
  // The copy options belong to the part copies, not to the initiate.
  for (auto it = metadata.HttpMetaData().begin(); it != metadata.HttpMetaData().end();) {
    if (StartsWithNoCase(it->first, "x-yorb-copy-source") || StartsWithNoCase(it->first, "x-yorb-metadata-directive"))
      it = metadata.HttpMetaData().erase(it);
    else
      ++it;
  }
  InitiateMultipartUploadRequest initiate(request.Bucket(), request.Key(), metadata);
  if (!request.EncodingType().empty()) initiate.setEncodingType(request.EncodingType());
  if (request.RequestPayer() == RequestPayer::Requester) initiate.setRequestPayer(RequestPayer::Requester);
  const InitiateMultipartUploadOutcome outcome = client.InitiateMultipartUpload(initiate);
  if (!outcome.isSuccess()) {
    error = outcome.error();
    return -1;
  }
  uploadId = outcome.result().UploadId();
  // Written before the first part is copied, so that a run killed midway leaves the upload id
  // behind. A failed write does not stop the copy.
  if (HasRecordPath()) {
    FillRecord();
    WriteRecordText(CopyRecordText(record, true));
  }
  return 0;
}

void ResumableCopier::AbortUpload(const std::string& id) const {
  if (id.empty()) return;
  AbortMultipartUploadRequest abort(request.Bucket(), request.Key(), id);
  if (request.RequestPayer() == RequestPayer::Requester) abort.setRequestPayer(RequestPayer::Requester);
  client.AbortMultipartUpload(abort);  // best effort
}

int ResumableCopier::CollectPartsToCopy(YorbError& error, PartList& copied, PartList& toCopy) {
  std::set<int32_t> have;
  // A fresh upload has no parts yet, so the listing is skipped and the whole grid is queued.
  if (hasRecord) {
    ListPartsRequest list(request.Bucket(), request.Key(), uploadId);
    if (!request.EncodingType().empty()) list.setEncodingType(request.EncodingType());
    if (request.RequestPayer() == RequestPayer::Requester) list.setRequestPayer(RequestPayer::Requester);
    const int listed = TakeListedParts(
        list, [this](const ListPartsRequest& r) { return client.ListParts(r); },
        // A part off the grid is not one of ours: copied again.
        [this](const ListedPart& part) { return part.Size() == GridPartSize(part.PartNumber()); }, have, copied,
        error);
    if (listed != 0) return listed;
  }
  AddMissingParts(have, toCopy);
  return 0;
}

// Each thread takes one part under the lock, copies it with the lock released, then takes the lock
// again to store the outcome. After a failure no thread takes another part, but copies already
// under way finish and are recorded.
void ResumableCopier::PartLoop() {
  for (;;) {
    ListedPart part;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (partFailed_ || next_ >= toCopy_.size()) return;
      part = toCopy_[next_++];
    }
    // The part just taken is dropped without an outcome; Copy notices that copied_ is short and
    // answers with DisabledError.
    if (!client.isEnableRequest()) return;
    // The range is inclusive at both ends: part 3 of 250 bytes at part size 100 has size 50 and
    // covers bytes 200 to 249.
    const uint64_t first = static_cast<uint64_t>(part.PartNumber() - 1) * partSize;
    const uint64_t last = first + static_cast<uint64_t>(part.Size()) - 1;
    // sourceETag_ fills the if-match place only when the caller set none of the four conditions.
    // Even a date condition alone displaces it, so the caller's conditions go out exactly as
    // given.
    const bool callerCondition = !request.SourceIfMatchETag().empty() || !request.SourceIfNotMatchETag().empty() ||
                                 !request.SourceIfModifiedSince().empty() ||
                                 !request.SourceIfUnModifiedSince().empty();
    UploadPartCopyRequest copy(request.Bucket(), request.Key(), request.SrcBucket(), request.SrcKey(), uploadId,
                               part.PartNumber(), callerCondition ? request.SourceIfMatchETag() : sourceETag_,
                               request.SourceIfNotMatchETag(), request.SourceIfModifiedSince(),
                               request.SourceIfUnModifiedSince());
    copy.setCopySourceRange(first, last);
    if (request.RequestPayer() == RequestPayer::Requester) copy.setRequestPayer(RequestPayer::Requester);
    if (request.TrafficLimit() != 0) copy.setTrafficLimit(request.TrafficLimit());
    if (!request.VersionId().empty()) copy.setVersionId(request.VersionId());
    UploadPartCopyOutcome outcome = client.UploadPartCopy(copy);
    std::lock_guard<std::mutex> guard(lock);
    if (outcome.isSuccess()) {
      part.setETag(outcome.result().ETag());
      copied_.push_back(part);
      const auto& progress = request.TransferProgress();
      // The handler runs under the lock, so its calls do not overlap and the total only rises; a
      // slow handler holds up the other threads. The total starts from the parts found already
      // copied.
      if (progress.Handler) {
        consumedSize += static_cast<uint64_t>(part.Size());
        progress.Handler(static_cast<size_t>(part.Size()), static_cast<int64_t>(consumedSize),
                         static_cast<int64_t>(objectSize), progress.UserData);
      }
    } else {
      partFailed_ = true;
    }
    outcomes_.push_back(std::move(outcome));
  }
}

// Builds the XML body and headers that CopyObjectResult is constructed from, as completing an
// upload is not the same answer as a plain copy. The HEAD serves only to add LastModified; if it
// fails, the result goes without it and the copy still counts as done.
CopyObjectResult ResumableCopier::TargetResult(const std::string& etag, const std::string& requestId,
                                               const std::string& versionId) const {
  HeadObjectRequest head(request.Bucket(), request.Key());
  if (request.RequestPayer() == RequestPayer::Requester) head.setRequestPayer(RequestPayer::Requester);
  if (!versionId.empty()) head.setVersionId(versionId);
  const ObjectMetaDataOutcome target = client.HeadObject(head);
  std::string text = "<CopyObjectResult><ETag>" + XmlEscape(etag) + "</ETag>";
  if (target.isSuccess()) text += "<LastModified>" + XmlEscape(target.result().LastModified()) + "</LastModified>";
  text += "</CopyObjectResult>";
  HeaderCollection headers;
  headers["x-yorb-request-id"] = requestId;
  if (!versionId.empty()) headers["x-yorb-version-id"] = versionId;
  auto body = std::make_shared<std::stringstream>(text);
  return CopyObjectResult(headers, body);
}

CopyObjectOutcome ResumableCopier::Copy() {
  YorbError error;
  if (Validate(error) != 0) return CopyObjectOutcome(error);
  // The ids differ when the record was loaded but failed its check, and Prepare began another
  // upload. The old one is then aborted, as its record is gone and nothing would resume it.
  if (hasRecord && !loadedUploadId_.empty() && loadedUploadId_ != uploadId) AbortUpload(loadedUploadId_);
  const auto collect = [this](YorbError& e, PartList& done, PartList& todo) {
    return CollectPartsToCopy(e, done, todo);
  };
  const auto abort = [this](const std::string& id) { AbortUpload(id); };
  if (CollectOrStartAfresh(error, uploadId, copied_, toCopy_, collect, abort) != 0) return CopyObjectOutcome(error);

  RunOnThreads(request.ThreadNum(), [this] { PartLoop(); });

  // A failed part is reported ahead of the disabled state. Returning here keeps the record and the
  // upload, so a later run can copy just the parts still missing.
  for (const UploadPartCopyOutcome& o : outcomes_)
    if (!o.isSuccess()) return CopyObjectOutcome(o.error());
  // copied_ holds both the listed parts and those copied now, so its size must match the whole
  // grid before the upload may be completed.
  if (!client.isEnableRequest() || copied_.size() != static_cast<size_t>(PartCount()))
    return CopyObjectOutcome(DisabledError());
  // Threads finish in no fixed order, while completing an upload wants its parts in ascending
  // order.
  std::sort(copied_.begin(), copied_.end(),
            [](const ListedPart& a, const ListedPart& b) { return a.PartNumber() < b.PartNumber(); });

  CompleteMultipartUploadRequest complete(request.Bucket(), request.Key(), copied_, uploadId);
  const HeaderCollection& http = request.MetaData().HttpMetaData();
  if (auto it = http.find("x-yorb-object-acl"); it != http.end()) complete.setAcl(ToAclType(it->second.c_str()));
  if (!request.EncodingType().empty()) complete.setEncodingType(request.EncodingType());
  if (request.RequestPayer() == RequestPayer::Requester) complete.setRequestPayer(RequestPayer::Requester);
  const CompleteMultipartUploadOutcome outcome = client.CompleteMultipartUpload(complete);
  if (!outcome.isSuccess()) {
    // The answer may have been lost after the service completed: a target of
    // the source's length and CRC-64 is the copy.
    HeadObjectRequest head(request.Bucket(), request.Key());
    if (request.RequestPayer() == RequestPayer::Requester) head.setRequestPayer(RequestPayer::Requester);
    const ObjectMetaDataOutcome target = client.HeadObject(head);
    // A sourceCrc64_ of zero means there is nothing to compare with, and the failure is reported
    // as it is.
    if (sourceCrc64_ != 0 && target.isSuccess() && target.result().CRC64() == sourceCrc64_ &&
        target.result().ContentLength() == static_cast<int64_t>(objectSize)) {
      RemoveRecordFile();
      return CopyObjectOutcome(TargetResult(TrimQuotes(target.result().ETag().c_str()), "",
                                            target.result().VersionId()));
    }
    // After other errors the record stays, so that the next run can try to complete the same
    // upload; an upload the service does not know is not worth resuming.
    if (outcome.error().Code() == "NoSuchUpload") RemoveRecordFile();
    return CopyObjectOutcome(outcome.error());
  }
  RemoveRecordFile();
  return CopyObjectOutcome(
      TargetResult(outcome.result().ETag(), outcome.result().RequestId(), outcome.result().VersionId()));
}

}  // namespace NimbusCloud::YORB
