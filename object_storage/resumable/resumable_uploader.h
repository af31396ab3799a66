// The resumable upload: a multipart upload of a local file whose parts go on
// several threads. The checkpoint keeps the upload id; on resume the service's
// part listing, checked against the file's own CRC-64 per part, says what is
// already there.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/resumable/resumable_base_worker.h"
#include "object_storage/resumable/resumable_request.h"
#include "object_storage/yorb_client_impl.h"

namespace NimbusCloud::YORB {

struct UploadRecord {
  std::string opType;
  std::string uploadID;
  std::string filePath;
  std::string bucket;
  std::string key;
  std::string mtime;
  uint64_t size = 0;
  uint64_t partSize = 0;
  std::string md5Sum;
};

std::string UploadRecordText(const UploadRecord& record, bool withDigest);
// 0, or 101032 when the text is no usable record.
int ParseUploadRecord(const std::string& text, UploadRecord* record);

// The modification text of a file as a resumed upload compares it: size and
// modification time to the nanosecond.
std::string FileVersionText(const struct stat& st);

class ResumableUploader final : public ResumableBaseWorker {
 public:
  ResumableUploader(const UploadObjectRequest& request, const YorbClientImpl* client);
  PutObjectOutcome Upload();

 protected:
  void GenRecordPath() override;
  int LoadRecord() override;
  int Prepare(YorbError& error) override;
  int ValidateRecord() override;

 private:
  struct PartProgressState {
    int64_t highest = 0;
    ResumableUploader* uploader = nullptr;
  };
  static void ReportPartProgress(size_t increment, int64_t transferred, int64_t total, void* userData);

  void FillRecord();
  // -1 with `error` set when the listing failed; 1 when the upload is gone.
  int CollectPartsToUpload(YorbError& error, PartList& sent, PartList& toSend);
  bool LocalPartMatches(const ListedPart& part) const;
  // The CRC-64 of part `number` (`size` bytes) of the file as it is on the
  // disk; false when it cannot be read whole.
  bool LocalPartCrc(int32_t number, int64_t size, uint64_t& crc) const;
  void AbortUpload(const std::string& uploadId) const;
  void PartLoop();

  const UploadObjectRequest& request;
  UploadRecord record;
  const YorbClientImpl& client;
  std::string uploadId;

  std::string mtimeText_;
  bool statOk_ = false;
  struct stat before_ {};
  std::string loadedUploadId_;
  PartList toSend_;
  size_t next_ = 0;
  PartList sent_;
  std::vector<PutObjectOutcome> outcomes_;
  bool partFailed_ = false;
  bool stoppedDisabled_ = false;
};

}  // namespace NimbusCloud::YORB
