// What the three resumable workers share: the sizes, the moved-bytes total,
// the one lock, the checkpoint path, and the order in which a checkpoint is
// found, loaded, checked, discarded or replaced by a fresh start.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "object_storage/model/outcome.h"

namespace NimbusCloud::YORB {

class ResumableBaseWorker {
 public:
  ResumableBaseWorker(uint64_t objectSize, uint64_t partSize);

  // 0: ready (resumed or freshly prepared); -1: Prepare failed, `error` says why.
  virtual int Validate(YorbError& error);
  // Doubles the part size until at most 10000 parts remain.
  virtual void DeterminePartSize();

  uint64_t ObjectSize() const { return objectSize; }
  uint64_t PartSize() const { return partSize; }
  const std::string& RecordPath() const { return recordPath; }
  bool HasRecord() const { return hasRecord; }

 protected:
  ~ResumableBaseWorker() = default;

  virtual void GenRecordPath() = 0;
  virtual int LoadRecord() = 0;
  virtual int Prepare(YorbError& error) = 0;
  virtual int ValidateRecord() = 0;
  virtual bool HasRecordPath() const;
  virtual void RemoveRecordFile();

  std::string ToNarrowText(const std::wstring&) const { return {}; }
  std::wstring ToWideText(const std::string&) const { return {}; }

  // Number of parts of `objectSize` at `partSize`.
  uint64_t PartCount() const;
  // Writes the record text; a failure costs the resumability of this run,
  // not the transfer, and is reported by one warning line.
  bool WriteRecordText(const std::string& text);

  bool hasRecord = false;
  std::string recordPath;
  std::wstring recordPathW;
  std::mutex lock;
  uint64_t objectSize;
  uint64_t consumedSize = 0;
  uint64_t partSize;

 private:
  uint64_t requestPartSize_;
  bool warnedRecordWrite_ = false;
};

}  // namespace NimbusCloud::YORB
