#include "object_storage/resumable/resumable_base_worker.h"

#include "object_storage/log_utils.h"
#include "object_storage/resumable/checkpoint_file.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr uint64_t kMaxParts = 10000;
}

ResumableBaseWorker::ResumableBaseWorker(uint64_t objectSize, uint64_t partSize)
    : objectSize(objectSize), partSize(partSize), requestPartSize_(partSize) {}

int ResumableBaseWorker::Validate(YorbError& error) {
  GenRecordPath();
  if (HasRecordPath() && LoadRecord() != 0) RemoveRecordFile();
  if (hasRecord) {
    if (ValidateRecord() == 0) return 0;
    RemoveRecordFile();
    // A record set aside lends the fresh start nothing, its part size neither.
    partSize = requestPartSize_;
  }
  return Prepare(error) != 0 ? -1 : 0;
}

void ResumableBaseWorker::DeterminePartSize() {
  uint64_t size = partSize;
  while ((objectSize - 1) / size + 1 > kMaxParts) size *= 2;
  partSize = size;
}

bool ResumableBaseWorker::HasRecordPath() const { return !recordPath.empty() || !recordPathW.empty(); }

void ResumableBaseWorker::RemoveRecordFile() {
  if (recordPath.empty()) return;
  RemoveFile(recordPath);
  RemoveFile(CheckpointScratchPath(recordPath));  // a write a killed run left unfinished
}

uint64_t ResumableBaseWorker::PartCount() const {
  if (objectSize == 0 || partSize == 0) return 0;
  return (objectSize - 1) / partSize + 1;
}

bool ResumableBaseWorker::WriteRecordText(const std::string& text) {
  if (recordPath.empty()) return false;
  if (WriteCheckpointFile(recordPath, text)) return true;
  if (!warnedRecordWrite_) {
    warnedRecordWrite_ = true;
    YORB_LOG(LogWarn, "ResumableWorker", "checkpoint %s cannot be written; this run cannot be resumed",
             recordPath.c_str());
  }
  return false;
}

}  // namespace NimbusCloud::YORB
