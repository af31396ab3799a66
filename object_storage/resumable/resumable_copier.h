// The resumable copy: a multipart upload on the target whose parts are
// server-side copies of byte ranges of the source; the checkpoint keeps the
// upload id and the service's part listing says what was copied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/resumable/resumable_base_worker.h"
#include "object_storage/resumable/resumable_request.h"
#include "object_storage/yorb_client_impl.h"

namespace NimbusCloud::YORB {

struct CopyRecord {
  std::string opType;
  std::string uploadID;
  std::string srcBucket;
  std::string srcKey;
  std::string bucket;
  std::string key;
  std::string mtime;
  uint64_t size = 0;
  uint64_t partSize = 0;
  std::string md5Sum;
};

std::string CopyRecordText(const CopyRecord& record, bool withDigest);
// 0, or 101035 when the text is no usable record.
int ParseCopyRecord(const std::string& text, CopyRecord* record);

class ResumableCopier final : public ResumableBaseWorker {
 public:
  ResumableCopier(const MultiCopyObjectRequest& request, const YorbClientImpl* client, uint64_t objectSize);

  // The source as the client found it: its ETag guards every part copy
  // unless the caller set a source condition, and its CRC-64 identifies a
  // target whose complete answer was lost.
  void setSource(const std::string& etag, uint64_t crc64) {
    sourceETag_ = etag;
    sourceCrc64_ = crc64;
  }
  CopyObjectOutcome Copy();

 protected:
  void GenRecordPath() override;
  int LoadRecord() override;
  int Prepare(YorbError& error) override;
  int ValidateRecord() override;

 private:
  void FillRecord();
  // -1 with `error` set when the listing failed; 1 when the upload is gone.
  int CollectPartsToCopy(YorbError& error, PartList& copied, PartList& toCopy);
  void AbortUpload(const std::string& uploadId) const;
  void PartLoop();
  CopyObjectResult TargetResult(const std::string& etag, const std::string& requestId,
                                const std::string& versionId) const;

  MultiCopyObjectRequest request;
  CopyRecord record;
  const YorbClientImpl& client;
  std::string uploadId;

  std::string sourceETag_;
  uint64_t sourceCrc64_ = 0;
  std::string loadedUploadId_;
  PartList toCopy_;
  size_t next_ = 0;
  PartList copied_;
  std::vector<UploadPartCopyOutcome> outcomes_;
  bool partFailed_ = false;
};

}  // namespace NimbusCloud::YORB
