// The upload queue of closed log folders: each folder is zipped and put into
// the object store by an Uploader under "appId/date/channelId/userId/<folder>
// .zip"; its progress goes into the storage index, and every successful
// upload chains to the next folder the index says still waits. Every join
// cancels what the queue holds.
//
// Threads: StartLogFolderUpload runs on the thread that ends a session or on
// an uploader's worker (a chained upload); the task callbacks run on the
// worker; CancelLogUploads on the joining thread. The list lock guards the
// list only: uploaders are cancelled and tasks destroyed outside it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "src/logging/log_manager.h"
#include "src/logging/log_uploader.h"

namespace vela::rtc {

class LogUploadTask : public UploaderListener {
 public:
  enum State : int32_t { kMade = 0, kStarted = 1, kEnded = 2 };

  LogUploadTask(std::shared_ptr<Uploader> uploader, std::string folder_path, std::string log_root,
                std::string folder_name, LogSessionInfo info);
  // Detaches from the uploader first, so a report in progress ends before.
  ~LogUploadTask() override;

  void OnStart() override;
  void OnEnd(bool succeeded) override;
  void OnError(int32_t code, const std::string& message) override;
  void OnProcess(int64_t transferred, int64_t total) override;

  const std::shared_ptr<Uploader>& uploader() const { return uploader_; }
  const std::string& folder_path() const { return folder_path_; }
  const std::string& log_root() const { return log_root_; }
  const std::string& folder_name() const { return folder_name_; }
  const LogSessionInfo& info() const { return info_; }
  State state() const { return state_.load(); }

 private:
  std::shared_ptr<Uploader> uploader_;
  const std::string folder_path_;
  const std::string log_root_;
  const std::string folder_name_;
  std::atomic<State> state_{kMade};
  const LogSessionInfo info_;
};

// "appId/date/channelId/userId/<folder name>.zip"; the date is the part of
// the name between its first "_" and its first "T".
std::string BuildLogObjectKey(const std::string& folder_name, const LogSessionInfo& info);

void StartLogFolderUpload(const std::string& folder_path, const std::string& log_root,
                          const std::string& folder_name, const LogSessionInfo& info);
// The next folder the index names as waiting, under the current root.
void UploadNextLogFolder();
// Every task (all) or only the ended ones; all also ends the chain.
void CancelLogUploads(bool all);

// For tests: tasks in the list.
size_t LogUploadTasksForTesting();

}  // namespace vela::rtc
