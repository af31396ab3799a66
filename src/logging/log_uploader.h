// The log uploader: zips one closed log folder and puts the archive into the
// object store under the key the upload queue chose, on one detached worker
// thread per upload, reporting start, progress, errors and end to its
// listener. The process-wide factory makes one uploader per upload from the
// credentials of the scheduling answer.
//
// Threads: the caller's (create, source, listener, start, cancel) and the
// worker, which runs the zip, the put and every report of its run. Reports
// and SetListener hold one recursive callback lock, so a listener that
// detaches itself waits for a report in progress and gets none after.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace NimbusCloud::YORB {
class YorbClient;
}

namespace vela::rtc {

class CompressImpl;

struct UploaderConfig {
  std::string endpoint;
  std::string bucket;
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  // The put's overall deadline per attempt; 0: the folder's size at 64 KiB/s
  // (never less than 8 MiB's) plus the connect time.
  int64_t put_deadline_ms = 0;
};

class UploaderListener {
 public:
  virtual ~UploaderListener() = default;
  virtual void OnStart() = 0;
  virtual void OnEnd(bool succeeded) = 0;
  virtual void OnError(int32_t code, const std::string& message) = 0;
  virtual void OnProcess(int64_t transferred, int64_t total) = 0;
};

// Error codes given to OnError.
inline constexpr int32_t kUploaderConfigInvalid = 1;  // "config invalid"
inline constexpr int32_t kUploaderSourceInvalid = 2;  // source not set, or no archive
inline constexpr int32_t kUploaderPutFailed = 3;      // the store's message
inline constexpr int32_t kUploaderAlreadyStarted = 4;  // "already started"

class Uploader : public std::enable_shared_from_this<Uploader> {
 public:
  virtual ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Before Start: the folder and the object key.
  virtual void SetSource(const std::string& folder, const std::string& object_key);
  virtual void SetListener(UploaderListener* listener);
  // True when the worker was started; errors 1, 2 and 4 are reported before
  // it returns false. Once main has returned nothing starts (false, no
  // report): the exit handler cancels the running uploads and waits for
  // their workers.
  virtual bool Start();
  // Stops a run in progress: the zip ends early, the put fails at once.
  virtual void Cancel();
  // Deletes "<folder>.zip"; a missing file is ignored.
  virtual void RemoveArchive();

 private:
  friend class UploaderFactory;
  explicit Uploader(const UploaderConfig& config);
  void Run();
  void ReportStart();
  void ReportError(int32_t code, const std::string& message);
  void ReportEnd(bool succeeded);
  void ReportProgress(int64_t transferred, int64_t total);

  const UploaderConfig config_;
  std::mutex client_mutex_;
  std::shared_ptr<NimbusCloud::YORB::YorbClient> client_;
  std::unique_ptr<CompressImpl> compressor_;
  std::string folder_;
  std::string object_key_;
  std::recursive_mutex callback_mutex_;
  UploaderListener* listener_ = nullptr;
  std::atomic<bool> stopped_{true};
};

class UploaderFactory {
 public:
  constexpr UploaderFactory() = default;
  virtual ~UploaderFactory() = default;
  // The object-store client's process-wide set-up.
  virtual void Init();
  virtual void Shutdown();
  virtual std::shared_ptr<Uploader> Create(const UploaderConfig& config);
};

UploaderFactory& GetUploaderFactory();

// For tests: runs on every worker thread before its first step.
void SetUploaderWorkerHookForTesting(std::function<void()> hook);

}  // namespace vela::rtc
