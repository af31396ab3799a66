// The resumable download: ranged GETs of numbered parts on several threads,
// each written at its place in a temporary file beside the destination; a
// checkpoint lists the parts that arrived, and the temporary file takes the
// destination's name once every part is in and the CRC-64 agrees.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "object_storage/resumable/part_file_stream.h"
#include "object_storage/resumable/resumable_base_worker.h"
#include "object_storage/resumable/resumable_request.h"
#include "object_storage/yorb_client_impl.h"

namespace NimbusCloud::YORB {

struct DownloadPartRecord {
  int32_t partNumber = 0;
  int64_t offset = 0;
  int64_t size = 0;
  uint64_t crc64 = 0;
};

struct DownloadRecord {
  std::string opType;
  std::string bucket;
  std::string key;
  std::string filePath;
  std::string mtime;
  uint64_t size = 0;
  uint64_t partSize = 0;
  std::vector<DownloadPartRecord> parts;
  std::string md5Sum;
  int64_t rangeStart = 0;
  int64_t rangeEnd = -1;
  bool hasRange = false;  // the range members are part of the record
};

// The record as its checkpoint text; `withDigest` adds "md5Sum" computed over
// every other member, the range members included when the record has them.
std::string DownloadRecordText(const DownloadRecord& record, bool withDigest);
// Reads a checkpoint text; 0, or 101041 (unusable) or 101042 (one range member).
int ParseDownloadRecord(const std::string& text, DownloadRecord* record);

class ResumableDownloader final : public ResumableBaseWorker {
 public:
  ResumableDownloader(const DownloadObjectRequest& request, const YorbClientImpl* client, uint64_t objectSize);
  ~ResumableDownloader();

  // The source's ETag: sent as If-Match with every part unless the caller set
  // a condition of its own, so that parts of two versions never mix.
  void setSourceETag(const std::string& etag) { sourceETag_ = etag; }
  GetObjectOutcome Download();

  // The checkpoint is rewritten after every k-th finished part, k = ceil(parts / 64).
  static uint64_t RecordInterval(uint64_t parts) { return parts == 0 ? 1 : (parts + 63) / 64; }

 protected:
  void GenRecordPath() override;
  int LoadRecord() override;
  int Prepare(YorbError& error) override;
  int ValidateRecord() override;
  virtual GetObjectOutcome CallGetObject(const GetObjectRequest& request) const;

 private:
  struct PartProgressState {
    int64_t highest = 0;
    ResumableDownloader* downloader = nullptr;
  };
  static void ReportPartProgress(size_t increment, int64_t transferred, int64_t total, void* userData);

  void FillRecord();
  // First and last byte of the object this download delivers.
  int64_t FirstByte() const;
  int64_t LastByte() const;
  int CollectPartsToDownload(std::vector<DownloadPartRecord>& parts);
  // Whether the temporary file still holds the recorded part.
  bool PartIntact(const DownloadPartRecord& part) const;
  // Under `lock`: the parts to record now, numbered; none when no part
  // finished since the last. The caller writes them with WriteRecord once it
  // has let go of `lock`.
  bool TakeRecordLocked(std::vector<DownloadPartRecord>* parts, uint64_t* number);
  // Without `lock`: writes the record of `parts` unless a later one was
  // written meanwhile.
  void WriteRecord(std::vector<DownloadPartRecord> parts, uint64_t number);
  // The recorder thread: writes the records the parts' threads hand it, the
  // latest when several wait, until told to stop. A record's sync waits for
  // the disk; made under `lock`, as before, it held back every part's thread
  // (each takes its next part and hands in its finished one under it), and on
  // a busy disk the download took 1.45-2.4 times curl's. The parts' threads
  // wait for it only when it falls a whole record interval behind.
  void RecorderLoop();
  void PartLoop();
  void DiscardTransfer();

  DownloadObjectRequest request;
  DownloadRecord record;
  const YorbClientImpl* client;
  int64_t contentLength;

  std::string sourceETag_;
  int tempFd_ = -1;
  std::mutex writeLock_;  // the part streams' writes to tempFd_
  // Write buffers reused by the parts in turn.
  std::shared_ptr<PartBufferPool> partBuffers_ = std::make_shared<PartBufferPool>();
  uint64_t totalParts_ = 0;
  uint64_t finishedSinceRecord_ = 0;
  uint64_t recordsTaken_ = 0;    // under `lock`
  std::thread recorder_;
  std::condition_variable recordWanted_;             // with `lock`
  bool recorderStop_ = false;                        // under `lock`
  std::vector<DownloadPartRecord> pendingParts_;     // under `lock`
  uint64_t pendingNumber_ = 0;                       // under `lock`; 0: none
  size_t recordedCount_ = 0;                         // under `lock`: parts the last record written holds
  std::condition_variable recordCaughtUp_;           // with `lock`
  std::mutex recordLock_;         // over the sync and the record's writing
  uint64_t recordsWritten_ = 0;  // under recordLock_: the latest number written
  std::vector<DownloadPartRecord> queue_;
  size_t queueNext_ = 0;
  std::vector<DownloadPartRecord> downloaded_;
  std::vector<GetObjectOutcome> outcomes_;
};

}  // namespace NimbusCloud::YORB
