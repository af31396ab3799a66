#include "sdk/base/factory/zuv_factory.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/helpers.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "sdk/base/device_ctl/device_ctl_proxy.h"
#include "sdk/base/runtime/log_sinks.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {
namespace {

using vela::media::MvxConfig;

// zuv_factory_state values.
constexpr int8_t kStaticTearingDown = 0;
constexpr int8_t kStaticUp = 1;
constexpr int8_t kStaticDown = 2;
// SDK thread state values.
constexpr int8_t kSdkThreadNotOurs = 0;
constexpr int8_t kSdkThreadStarted = 2;

std::atomic<bool> g_bMultiInst{false};
std::atomic<uint8_t> g_init_count{0};
std::atomic<int8_t> zuv_factory_state{kStaticDown};
std::atomic<int8_t> g_sdk_thread_state{kSdkThreadNotOurs};
std::once_flag g_leave_crash_fix_once;
bool g_leave_crash_fix = false;

std::mutex& InitMutex() {
  static std::mutex mutex;
  return mutex;
}

// Configurations of the initialised instances (under InitMutex()). An
// instance that shares its configuration with another initialised one does
// not reset it on Uninit.
std::multiset<const MvxConfig*>& ConfigsInUse() {
  static std::multiset<const MvxConfig*> configs;
  return configs;
}

std::mutex& SingletonMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<ZuvFactory>& Singleton() {
  static std::shared_ptr<ZuvFactory> singleton;
  return singleton;
}

struct Registry {
  std::mutex mutex;
  int next_id = 1;
  std::vector<std::pair<int, StaticResource>> resources;
  // Those set up by the last InitStatic (torn down by UninitStatic).
  std::vector<StaticResource> up;
};

Registry& Resources() {
  static Registry registry;
  return registry;
}

class ZuvFactoryImpl : public ZuvFactory {
 public:
  explicit ZuvFactoryImpl(std::shared_ptr<MvxConfig> config)
      : config_(std::move(config)),
        utils_(std::make_unique<Utils>(config_)),
        device_ctl_proxy_(std::make_shared<DeviceCtlProxy>(config_)) {
    VELA_LOG_T(INFO) << "ZuvFactoryImpl::ctor with mvx_config:"
                     << vela::base::AddressText(config_.get());
  }

  int32_t init(const InitOptions& options) override;
  int32_t init(const char* config_text, bool encoded_frame) override {
    ApplyText(config_text);
    return init(InitOptions{0, encoded_frame});
  }
  int32_t init(const char* config_text, const InitOptions& options) override {
    ApplyText(config_text);
    return init(options);
  }
  int32_t init(void* owner, const char* config_text) override { return init(config_text, false); }
  int32_t Uninit() override;
  int32_t Uninit(void* owner) override { return Uninit(); }

  void UpdateGrayConfig(const std::map<std::string, bool>& switches) override {
    const std::map<std::string, bool> copy = switches;
    config_->UpdateGrayConfig(copy);
  }
  void UpdateGrayConfig(void* owner, const std::map<std::string, bool>& switches) override {
    UpdateGrayConfig(switches);
  }

  AudioDataObserver* GetAudioDataObserver() override {
    auto pcd = GetPeerConnectionDependencyFactory();
    return pcd ? pcd->GetAudioDataObserver().get() : nullptr;
  }

  DeviceCtl* GetDeviceCtl() override {
    if (!configured_) VELA_LOG_T(ERROR) << "GetDeviceCtl without updated config";
    return device_ctl_proxy_.get();
  }

  Utils* GetUtils() override {
    if (!configured_) VELA_LOG_T(ERROR) << "GetUtils without updated config";
    return utils_.get();
  }

  std::shared_ptr<PeerConnectionDependencyFactory> GetPeerConnectionDependencyFactory()
      const override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return pcd_;
  }
  std::shared_ptr<ConfigHolder> GetConfigHolder() const override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return config_holder_;
  }
  const std::shared_ptr<MvxConfig>& mvx_config() const override { return config_; }
  bool configured() const override { return configured_.load(); }

  void SetPcFactoryEnvironment(PcFactoryEnvironment environment) override {
    std::lock_guard<std::mutex> lock(InitMutex());
    environment_ = std::move(environment);
  }

 private:
  bool initialised() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return pcd_ != nullptr;
  }
  void ApplyText(const char* text) {
    if (!text) return;
    configured_ = true;
    config_->UpdatePreloadConfig(text);
    config_->UpdateConfig(text);
  }
  int32_t InitStatic();
  int32_t UninitStatic();

  const std::shared_ptr<MvxConfig> config_;
  const std::unique_ptr<Utils> utils_;
  std::atomic<bool> configured_{false};
  PcFactoryEnvironment environment_;  // under InitMutex()
  // pcd_ and config_holder_ change under InitMutex() and state_mutex_; the
  // getters take only state_mutex_.
  mutable std::mutex state_mutex_;
  std::shared_ptr<PeerConnectionDependencyFactory> pcd_;
  std::shared_ptr<ConfigHolder> config_holder_;
  // The engine holds the proxy; the device control behind it lives from
  // init to Uninit (under InitMutex()).
  const std::shared_ptr<DeviceCtlProxy> device_ctl_proxy_;
  std::shared_ptr<DeviceCtl> device_ctl_;
};

int32_t ZuvFactoryImpl::init(const InitOptions& options) {
  // Read once per process, from the configuration of the first init.
  std::call_once(g_leave_crash_fix_once, [this] {
    g_leave_crash_fix = config_->GetSwitchValue("fix_leave_conf_crash", false);
  });
  VELA_LOG_T(INFO) << "init";
  std::lock_guard<std::mutex> lock(InitMutex());
  if (initialised()) {
    VELA_LOG_T(ERROR) << "init: zuv_factory already init";
    return -1;
  }
  if (g_init_count.fetch_add(1) == 0) {
    const int32_t rv = InitStatic();
    if (rv != 0) {
      VELA_LOG_T(ERROR) << "init: InitStatic rv:" << rv;
      g_init_count.fetch_sub(1);
      return rv;
    }
  }
  auto pcd = PeerConnectionDependencyFactory::Create(options.audio_device_mode,
                                                     options.encoded_frame, config_, environment_);
  if (!pcd) {
    VELA_LOG_T(ERROR) << "init: no peer connection dependency factory";
    if (g_init_count.fetch_sub(1) == 1) UninitStatic();
    return -1;
  }
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    pcd_ = std::move(pcd);
    config_holder_ = std::make_shared<ConfigHolder>(config_);
  }
  device_ctl_ = DeviceCtlImpl::Create(config_, GetPeerConnectionDependencyFactory(), this);
  device_ctl_->Init();
  device_ctl_proxy_->SetImpl(device_ctl_);
  ConfigsInUse().insert(config_.get());
  VELA_LOG_T(INFO) << "init success";
  return 0;
}

int32_t ZuvFactoryImpl::Uninit() {
  VELA_LOG_T(INFO) << "Uninit";
  std::lock_guard<std::mutex> lock(InitMutex());
  // The device control goes first: its Uninit runs on the dependency
  // factory's threads. A call in flight through the proxy keeps it until
  // that call returns.
  if (device_ctl_) {
    if (StopDeviceOnUninit(*config_)) {
      VELA_LOG_T(INFO) << "internal deviceCtrl Uninit ";
      device_ctl_->StopRecording();
      device_ctl_->StopPlayout();
    }
    device_ctl_->Uninit();
    device_ctl_ = nullptr;
  }
  std::shared_ptr<PeerConnectionDependencyFactory> pcd;
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    pcd = std::move(pcd_);
    pcd_ = nullptr;
    config_holder_ = nullptr;
  }
  if (!pcd) {
    VELA_LOG_T(ERROR) << "Uninit: zuv_factory not init";
    return -1;
  }
  VELA_LOG_T(INFO) << "pcd factory use count: " << pcd.use_count();
  pcd->Uninit();
  pcd = nullptr;

  int32_t rv = 0;
  if (g_init_count.fetch_sub(1) == 1) rv = UninitStatic();
  configured_ = false;
  auto& in_use = ConfigsInUse();
  in_use.erase(in_use.find(config_.get()));
  if (in_use.count(config_.get()) == 0) {
    config_->Reset();
    VELA_LOG_T(INFO) << "MvxConfig reset to: " << config_->ToString();
  } else {
    VELA_LOG_T(INFO) << "MvxConfig kept: another initialised factory uses it";
  }
  VELA_LOG_T(INFO) << "Uninit success rv:" << rv;
  return rv;
}

int32_t ZuvFactoryImpl::InitStatic() {
  VELA_LOG_T(INFO) << "zuv static init since first zuv factory init";
  int8_t expected = kStaticDown;
  if (!zuv_factory_state.compare_exchange_strong(expected, kStaticUp)) {
    VELA_LOG_T(ERROR) << "init: zuv_factory_state error";
    return -1;
  }
  Logging::StartAsyncLogger(config_->Snapshot(&MvxConfig::kLogConfig).enable_async_logger);
  // Makes the generators of the random identifiers on this thread.
  (void)rtc::CreateRandomId();
  (void)rtc::CreateRandomId64();

  auto roll_back = [this](const char* what) {
    VELA_LOG_T(ERROR) << "init: " << what << " cannot be set up";
    UninitStatic();
    return -1;
  };
  std::vector<StaticResource> resources;
  {
    Registry& registry = Resources();
    std::lock_guard<std::mutex> registry_lock(registry.mutex);
    for (const auto& entry : registry.resources) resources.push_back(entry.second);
  }
  std::vector<StaticResource> up;
  const StaticResource* failed = nullptr;
  for (const auto& resource : resources) {
    if (resource.set_up && !resource.set_up(config_)) {
      failed = &resource;
      break;
    }
    up.push_back(resource);
  }
  {
    Registry& registry = Resources();
    std::lock_guard<std::mutex> registry_lock(registry.mutex);
    registry.up = std::move(up);
  }
  if (failed) return roll_back(failed->name.c_str());

  int8_t sdk_expected = kSdkThreadNotOurs;
  if (g_sdk_thread_state.compare_exchange_strong(sdk_expected, kSdkThreadStarted)) {
    if (!SdkThread::thread()) SdkThread::Init();
    if (!SdkThread::thread()) return roll_back("the SDK thread");
  }
  return 0;
}

int32_t ZuvFactoryImpl::UninitStatic() {
  VELA_LOG_T(INFO) << "static uninit since last zuv factory uninit";
  int8_t expected = kStaticUp;
  if (!zuv_factory_state.compare_exchange_strong(
          expected, g_leave_crash_fix ? kStaticTearingDown : kStaticDown)) {
    VELA_LOG_T(INFO) << "Uninit: zuv_factory_state error";
    return -1;
  }
  int8_t sdk_expected = kSdkThreadStarted;
  if (g_sdk_thread_state.compare_exchange_strong(sdk_expected, kSdkThreadNotOurs))
    SdkThread::Uninit();

  std::vector<StaticResource> up;
  {
    Registry& registry = Resources();
    std::lock_guard<std::mutex> registry_lock(registry.mutex);
    up.swap(registry.up);
  }
  for (const auto& resource : up) {
    if (resource.tear_down) resource.tear_down();
  }
  Logging::StopAsyncLogger();
  VELA_LOG_T(INFO) << "Uninit: static resource did uninit";
  if (g_leave_crash_fix) {
    expected = kStaticTearingDown;
    if (!zuv_factory_state.compare_exchange_strong(expected, kStaticDown)) {
      VELA_LOG_T(INFO) << "Uninit: zuv_factory_state error";
      return -1;
    }
  }
  return 0;
}

}  // namespace

bool UseOnePcConferenceClient(const MvxConfig& config) {
  return config.GetSwitchValue("enable_one_pc_v1", false) &&
         config.GetSwitchValue("signal_support_transaction", true);
}

bool StopDeviceOnUninit(const MvxConfig& config) {
  return config.GetSwitchValue("enable_leave_conf_stop_device", false) &&
         !config.GetSwitchValue("enable_audio_device_thread", false);
}

int RegisterStaticResource(StaticResource resource) {
  Registry& registry = Resources();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const int id = registry.next_id++;
  registry.resources.emplace_back(id, std::move(resource));
  return id;
}

void UnregisterStaticResource(int id) {
  Registry& registry = Resources();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::erase_if(registry.resources, [id](const auto& entry) { return entry.first == id; });
}

void ZuvFactory::EnableMultiInst(bool enable) {
  VELA_LOG(INFO) << "EnableMultiInst:" << enable;
  g_bMultiInst = enable;
}

bool ZuvFactory::IsMultiInst() { return g_bMultiInst.load(); }

std::shared_ptr<ZuvFactory> ZuvFactory::Get() {
  std::lock_guard<std::mutex> lock(SingletonMutex());
  if (!Singleton()) {
    Singleton() = std::make_shared<ZuvFactoryImpl>(vela::media::GetMvxConfig());
    VELA_LOG(INFO) << "ZuvFactory Get with g_bMultiInst:" << g_bMultiInst.load()
                   << " zuvFactory:" << vela::base::AddressText(Singleton().get());
  }
  return Singleton();
}

std::shared_ptr<ZuvFactory> ZuvFactory::Create() {
  if (!g_bMultiInst) return Get();
  // A fresh configuration with all defaults, which also becomes the process's.
  auto config = vela::media::CreateNewMvxConfig();
  vela::media::SetStaticMvxConfig(config);
  auto factory = std::make_shared<ZuvFactoryImpl>(std::move(config));
  VELA_LOG(INFO) << "ZuvFactory Create with g_bMultiInst:" << g_bMultiInst.load()
                 << " zuvFactory:" << vela::base::AddressText(factory.get());
  return factory;
}

std::shared_ptr<ZuvFactory> ZuvFactory::CreateForConfig(std::shared_ptr<MvxConfig> config) {
  auto factory = std::make_shared<ZuvFactoryImpl>(vela::media::GetMvxConfig(config));
  VELA_LOG(INFO) << "ZuvFactory CreateForConfig with g_bMultiInst:" << g_bMultiInst.load()
                 << " zuvFactory:" << vela::base::AddressText(factory.get());
  return factory;
}

int ZuvFactory::InitCount() { return g_init_count.load(); }

bool ZuvFactory::StaticResourcesUp() { return zuv_factory_state.load() == kStaticUp; }

}  // namespace zuv::base
