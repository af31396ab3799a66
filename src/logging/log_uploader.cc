#include "src/logging/log_uploader.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "object_storage/auth/credentials.h"
#include "object_storage/client_configuration.h"
#include "object_storage/model/put_object.h"
#include "object_storage/sdk.h"
#include "object_storage/yorb_client.h"
#include "src/logging/log_file_utils.h"
#include "src/logging/log_folder_zip.h"

namespace vela::rtc {

namespace {

// A put's deadline: the folder (never taken as less than 8 MiB) at a slow
// but honest 64 KiB/s, after the connect.
int64_t PutDeadlineMs(const std::string& folder, int64_t connect_ms) {
  uint64_t bytes = 0;
  if (!GetDirectorySize(folder, bytes) || bytes < (8u << 20)) bytes = 8u << 20;
  return connect_ms + static_cast<int64_t>(bytes / (64u << 10) + 1) * 1000;
}

// The scheduling answer names the store as host[:port].
std::string WithScheme(const std::string& endpoint) {
  return endpoint.find("://") == std::string::npos ? "https://" + endpoint : endpoint;
}

std::mutex g_hook_mutex;
std::function<void()>* g_worker_hook = nullptr;

void RunWorkerHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    if (g_worker_hook)
      hook = *g_worker_hook;
  }
  if (hook)
    hook();
}

// The started uploaders whose workers have not left yet, by the number of
// their start.
struct RunningWorkers {
  std::mutex mutex;
  std::condition_variable idle;
  std::vector<std::pair<uint64_t, std::weak_ptr<Uploader>>> uploaders;
  uint64_t starts = 0;
  bool exiting = false;  // main returned: no worker starts any more
};

RunningWorkers& Workers() {
  static RunningWorkers* workers = new RunningWorkers();
  return *workers;
}

// How long a returning main waits for the cancelled workers.
constexpr std::chrono::milliseconds kExitWait{2000};

// A worker still zipping or sending when main returns would meet the TLS
// library torn down under it (its exit handler frees what a handshake
// uses). Registered after the TLS library's own, this runs before it:
// every running upload is cancelled without telling its listener (the
// index keeps the upload's start, as after a join) and the workers are
// given a bounded time to leave.
void StopWorkersAtExit() {
  std::vector<std::shared_ptr<Uploader>> live;
  {
    std::lock_guard<std::mutex> lock(Workers().mutex);
    // A chain a cancelled upload would start next is refused.
    Workers().exiting = true;
    for (const auto& [start, weak] : Workers().uploaders)
      if (auto uploader = weak.lock())
        live.push_back(std::move(uploader));
  }
  for (const auto& uploader : live) {
    uploader->SetListener(nullptr);
    uploader->Cancel();
  }
  live.clear();
  std::unique_lock<std::mutex> lock(Workers().mutex);
  Workers().idle.wait_for(lock, kExitWait, [] { return Workers().uploaders.empty(); });
}

void RegisterExitHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(0, nullptr);
    atexit(StopWorkersAtExit);
  });
}

void WorkerLeft(uint64_t start) {
  std::lock_guard<std::mutex> lock(Workers().mutex);
  std::erase_if(Workers().uploaders, [start](const auto& entry) { return entry.first == start; });
  if (Workers().uploaders.empty())
    Workers().idle.notify_all();
}

}  // namespace

void SetUploaderWorkerHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  delete g_worker_hook;
  g_worker_hook = hook ? new std::function<void()>(std::move(hook)) : nullptr;
}

Uploader::Uploader(const UploaderConfig& config) : config_(config), compressor_(std::make_unique<CompressImpl>()) {}

Uploader::~Uploader() {
  if (!stopped_.load())
    Cancel();
}

void Uploader::SetSource(const std::string& folder, const std::string& object_key) {
  folder_ = folder;
  object_key_ = object_key;
}

void Uploader::SetListener(UploaderListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  listener_ = listener;
}

bool Uploader::Start() {
  if (!stopped_.load()) {
    ReportError(kUploaderAlreadyStarted, "already started");
    return false;
  }
  if (config_.access_key_id.empty() || config_.access_key_secret.empty() || config_.endpoint.empty() ||
      config_.bucket.empty()) {
    ReportError(kUploaderConfigInvalid, "config invalid");
    return false;
  }
  if (folder_.empty() || object_key_.empty()) {
    ReportError(kUploaderSourceInvalid, "filepath not set or objectName not set");
    return false;
  }
  auto provider = std::make_shared<NimbusCloud::YORB::SimpleCredentialsProvider>(
      config_.access_key_id, config_.access_key_secret, config_.security_token);
  NimbusCloud::YORB::ClientConfiguration client_config;
  client_config.requestDeadlineMs = config_.put_deadline_ms > 0
                                        ? config_.put_deadline_ms
                                        : PutDeadlineMs(folder_, client_config.connectTimeoutMs);
  auto client = std::make_shared<NimbusCloud::YORB::YorbClient>(WithScheme(config_.endpoint), provider,
                                                               client_config);
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    client_ = std::move(client);
  }
  RegisterExitHandler();
  uint64_t start = 0;
  {
    std::lock_guard<std::mutex> lock(Workers().mutex);
    if (Workers().exiting)
      return false;
    stopped_.store(false);
    start = ++Workers().starts;
    Workers().uploaders.emplace_back(start, weak_from_this());
  }
  std::weak_ptr<Uploader> weak = weak_from_this();
  std::thread([weak, start] {
    RunWorkerHook();
    if (auto self = weak.lock())
      self->Run();
    WorkerLeft(start);
  }).detach();
  return true;
}

void Uploader::Run() {
  if (stopped_.load()) {
    ReportEnd(false);  // cancelled before the worker ran
    return;
  }
  // From here the flag stays clear when the run ends: a finished uploader
  // answers "already started" until it is cancelled.
  // The folder is ours for the run: a process that still writes it, or
  // another upload of it, holds the lock.
  LogFolderLock lock;
  if (!lock.TryLock(folder_)) {
    ReportError(kUploaderSourceInvalid, "folder in use");
    ReportEnd(false);
    return;
  }
  compressor_->SetSource(folder_, GetFileName(folder_) + ".zip");
  compressor_->Compress();
  auto archive = std::make_shared<std::fstream>(compressor_->ArchivePath(), std::ios::in | std::ios::binary);
  if (!archive->is_open()) {
    ReportError(kUploaderSourceInvalid, "zip file invalid");
    stopped_.store(false);
    ReportEnd(false);
    return;
  }
  ReportStart();
  std::shared_ptr<NimbusCloud::YORB::YorbClient> client;
  {
    std::lock_guard<std::mutex> guard(client_mutex_);
    client = client_;
  }
  NimbusCloud::YORB::PutObjectRequest request(config_.bucket, object_key_, archive);
  NimbusCloud::YORB::TransferProgress progress;
  progress.Handler = [](size_t, int64_t transferred, int64_t total, void* user_data) {
    if (user_data != nullptr)
      static_cast<Uploader*>(user_data)->ReportProgress(transferred, total);
  };
  progress.UserData = this;
  request.setTransferProgress(progress);
  const auto outcome = client->PutObject(request);
  if (!outcome.isSuccess())
    ReportError(kUploaderPutFailed, outcome.error().Message());
  archive->close();
  stopped_.store(false);
  ReportEnd(outcome.isSuccess());
}

void Uploader::Cancel() {
  if (stopped_.exchange(true))
    return;
  compressor_->Stop();
  std::lock_guard<std::mutex> lock(client_mutex_);
  if (client_)
    client_->DisableRequest();
}

void Uploader::RemoveArchive() { unlink((folder_ + ".zip").c_str()); }

void Uploader::ReportStart() {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  VELA_LOG(INFO) << "Uploader::OnStart";
  if (listener_)
    listener_->OnStart();
}

void Uploader::ReportError(int32_t code, const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  VELA_LOG(INFO) << "Uploader::OnError => " << code << " " << message;
  if (listener_)
    listener_->OnError(code, message);
}

void Uploader::ReportEnd(bool succeeded) {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  VELA_LOG(INFO) << "Uploader::OnEnd";
  if (listener_)
    listener_->OnEnd(succeeded);
}

void Uploader::ReportProgress(int64_t transferred, int64_t total) {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  std::ostringstream ratio;
  ratio << (total > 0 ? static_cast<float>(transferred) / static_cast<float>(total) : 0.0f);
  VELA_LOG(INFO) << "Uploader::OnProcess => " << ratio.str() << " " << transferred << "," << total;
  if (listener_)
    listener_->OnProcess(transferred, total);
}

void UploaderFactory::Init() { NimbusCloud::YORB::InitializeSdk(); }

void UploaderFactory::Shutdown() { NimbusCloud::YORB::ShutdownSdk(); }

std::shared_ptr<Uploader> UploaderFactory::Create(const UploaderConfig& config) {
  return std::shared_ptr<Uploader>(new Uploader(config));
}

UploaderFactory& GetUploaderFactory() {
  static UploaderFactory* factory = new UploaderFactory();
  return *factory;
}

}  // namespace vela::rtc
