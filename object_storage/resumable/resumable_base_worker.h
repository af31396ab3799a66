// What the three resumable workers share: the sizes, the moved-bytes total,
// the one lock, the checkpoint path, and the order in which a checkpoint is
// found, loaded, checked, discarded or replaced by a fresh start.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "object_storage/client_error_codes.h"
#include "object_storage/model/multipart_list.h"
#include "object_storage/model/multipart_outcome.h"
#include "object_storage/model/outcome.h"
#include "object_storage/resumable/checkpoint_file.h"

namespace NimbusCloud::YORB {

// The part grid a checkpoint may record: parts of at least this size, at most
// this many of them.
constexpr uint64_t kResumableMinPartSize = 102400;
constexpr uint64_t kResumableMaxParts = 10000;

class ResumableBaseWorker {
 public:
  ResumableBaseWorker(uint64_t objectSize, uint64_t partSize);

  // 0: ready (resumed or freshly prepared); -1: Prepare failed, `error` says why.
  virtual int Validate(YorbError& error);
  // Doubles the part size until at most kResumableMaxParts parts remain.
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
  // Size of part `number` (1-based) of the grid: `partSize`, the last one the rest.
  int64_t GridPartSize(int64_t number) const;
  // Pages through the recorded upload's parts with `listParts`, taking into
  // `done` (and the moved-bytes total) each part of the grid not yet taken
  // that `accept` also holds to be ours. 0: listed; 1: the service no longer
  // knows the upload; -1: another failure, `error` says which.
  int TakeListedParts(ListPartsRequest& list, const std::function<ListPartsOutcome(const ListPartsRequest&)>& listParts,
                      const std::function<bool(const ListedPart&)>& accept, std::set<int32_t>& have, PartList& done,
                      YorbError& error);
  // Splits the parts into `done` and `todo` with `collect` (0, 1 or -1 as
  // TakeListedParts). When the service no longer knows the recorded upload
  // `uploadId`, starts afresh once: the record dropped, a new upload
  // prepared, the stale one handed to `abort`. 0: ready; else `error` says why.
  int CollectOrStartAfresh(YorbError& error, const std::string& uploadId, PartList& done, PartList& todo,
                           const std::function<int(YorbError&, PartList&, PartList&)>& collect,
                           const std::function<void(const std::string&)>& abort);
  // The parts of the grid not in `have`, in order.
  void AddMissingParts(const std::set<int32_t>& have, PartList& todo) const;
  // What a transfer answers when the client's requests were disabled under it.
  static YorbError DisabledError() {
    return YorbError(ClientErrorCode(kClientErrorRequestsDisabled), "Disable all requests by upper.");
  }
  // Runs `loop` on max(1, `threads`) threads and waits for them all.
  static void RunOnThreads(int32_t threads, const std::function<void()>& loop);

  // Reads the record at `recordPath` with `parse` into `record` and takes its
  // part size. 0: loaded, or no record there; `unusable`: a file that cannot
  // be read; else the parser's code.
  template <typename Record>
  int LoadRecordFile(Record& record, int unusable, int (*parse)(const std::string&, Record*)) {
    std::string text;
    switch (ReadCheckpointFile(recordPath, &text)) {
      case CheckpointRead::kAbsent: return 0;
      case CheckpointRead::kUnusable: return unusable;
      case CheckpointRead::kRead: break;
    }
    Record loaded;
    if (int code = parse(text, &loaded)) return code;
    record = std::move(loaded);
    partSize = record.partSize;
    hasRecord = true;
    return 0;
  }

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
