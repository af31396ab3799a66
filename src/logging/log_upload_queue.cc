/*
 * Runs log folder uploads as tasks that listen to their own uploader. A start fills the index
 * entry, wires task and uploader together and puts the task in a shared list once the uploader has
 * accepted it. A successful end picks the next waiting folder, so the chain advances from inside a
 * callback. Ended tasks stay listed until a cancel takes them out.
 */
#include "src/logging/log_upload_queue.h"

#include <mutex>
#include <utility>
#include <vector>

#include "src/logging/log_storage_index.h"

namespace vela::rtc {

namespace {

struct UploadList {
  std::mutex mutex;
  std::vector<std::unique_ptr<LogUploadTask>> tasks;
};

UploadList& List() {
  // Never deleted, so a worker still running during process exit finds the list and its mutex
  // intact.
  static UploadList* list = new UploadList();
  return *list;
}

}  // namespace

LogUploadTask::LogUploadTask(std::shared_ptr<Uploader> uploader, std::string folder_path, std::string log_root,
                             std::string folder_name, LogSessionInfo info)
    : uploader_(std::move(uploader)),
      folder_path_(std::move(folder_path)),
      log_root_(std::move(log_root)),
      folder_name_(std::move(folder_name)),
      info_(std::move(info)) {}

LogUploadTask::~LogUploadTask() {
  if (uploader_)
    uploader_->SetListener(nullptr);
  uploader_.reset();
}

void LogUploadTask::OnStart() {
  state_.store(kStarted);
  MarkLogUploadStarted(log_root_, folder_name_);
}

void LogUploadTask::OnEnd(bool succeeded) {
  state_.store(kEnded);
  UpdateLogUploadStatus(log_root_, folder_name_, succeeded);
  // A failed upload stops here: its archive stays on disk and no further folder is chained.
  if (!succeeded)
    return;
  if (uploader_)
    uploader_->RemoveArchive();
  if (LogUploadChainActive() && LogUploadEnabled())
    UploadNextLogFolder();
}

void LogUploadTask::OnError(int32_t, const std::string& message) {
  RecordLogUploadError(log_root_, folder_name_, message);
}

void LogUploadTask::OnProcess(int64_t, int64_t) {}

std::string BuildLogObjectKey(const std::string& folder_name, const LogSessionInfo& info) {
  const size_t underscore = folder_name.find('_');
  const size_t t = folder_name.find('T');
  std::string date;
  // For "velartc_2024-05-01T093005042" the "_" is at 7 and the "T" at 18, so substr(8, 10) gives
  // "2024-05-01". With the "T" first, as in "xT_y", the date is empty and the key has "//" after
  // the appId.
  if (underscore != std::string::npos && t != std::string::npos)
    date = t > underscore ? folder_name.substr(underscore + 1, t - underscore - 1) : std::string();
  else if (underscore != std::string::npos)
    date = folder_name.substr(underscore + 1);
  else if (t != std::string::npos)
    date = folder_name.substr(0, t);
  return info.appId + "/" + date + "/" + info.channelId + "/" + info.userId + "/" + folder_name + ".zip";
}

void StartLogFolderUpload(const std::string& folder_path, const std::string& log_root,
                          const std::string& folder_name, const LogSessionInfo& info) {
  const LogUploadCredentials c = GetLogUploadCredentials();
  std::shared_ptr<Uploader> uploader = GetUploaderFactory().Create(
      UploaderConfig{c.endpoint, c.bucket, c.access_key_id, c.access_key_secret, c.security_token});
  auto task = std::make_unique<LogUploadTask>(uploader, folder_path, log_root, folder_name, info);
  WriteLogSessionInfo(log_root, folder_name, info);
  const std::string key = BuildLogObjectKey(folder_name, info);
  // Must precede Start(), which may report through the listener at once, even when it refuses.
  uploader->SetListener(task.get());
  uploader->SetSource(folder_path, key);
  if (!uploader->Start())
    return;  // the task goes, and with it the uploader
  UploadList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.tasks.push_back(std::move(task));
}

void UploadNextLogFolder() {
  const std::string root = CurrentLogRoot();
  if (root.empty())
    return;
  std::string name;
  LogSessionInfo info;
  if (FindLogFolderToUpload(root, &name, &info))
    StartLogFolderUpload(root + "/" + name, root, name, info);
}

void CancelLogUploads(bool all) {
  // Tasks are moved out under the lock and destroyed after it. Destroying one can wait for its
  // running OnEnd, which may itself need the list lock to add a chained task; holding the lock
  // here would deadlock.
  std::vector<std::unique_ptr<LogUploadTask>> taken;
  {
    UploadList& list = List();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (auto it = list.tasks.begin(); it != list.tasks.end();) {
      if (all || (*it)->state() == LogUploadTask::kEnded) {
        taken.push_back(std::move(*it));
        it = list.tasks.erase(it);
      } else {
        ++it;
      }
    }
    // Cleared before the cancels below, so an upload that still ends well afterwards finds the
    // chain off.
    if (all)
      SetLogUploadChainActive(false);
  }
  for (auto& task : taken) {
    if (task->uploader())
      task->uploader()->Cancel();
    task.reset();
  }
}

size_t LogUploadTasksForTesting() {
  UploadList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.tasks.size();
}

}  // namespace vela::rtc
