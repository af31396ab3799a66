#include "src/engine/engine_impl.h"

#include <chrono>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_room_info.h"
#include "src/engine/engine_impl_internal.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/scheduling/http_dns_client.h"

namespace vela::rtc {

namespace {

std::mutex g_collaborators_mutex;
EngineCollaborators* g_collaborators = nullptr;

std::shared_ptr<EngineCore> MakeEngineCore(const char* extras) { return RtcEngineImpl::Create(extras); }

// Installs the engine factory at load time, unless one is installed already.
struct EngineFactoryRegistration {
  EngineFactoryRegistration() {
    if (!GetEngineCoreFactory())
      SetEngineCoreFactory(&MakeEngineCore);
  }
};
EngineFactoryRegistration g_engine_factory_registration;

}  // namespace

int64_t EngineNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetProcessEngineCollaborators(EngineCollaborators collaborators) {
  std::lock_guard<std::mutex> lock(g_collaborators_mutex);
  delete g_collaborators;
  g_collaborators = new EngineCollaborators(std::move(collaborators));
}

EngineCollaborators ProcessEngineCollaborators() {
  {
    std::lock_guard<std::mutex> lock(g_collaborators_mutex);
    if (g_collaborators)
      return *g_collaborators;
  }
  return DefaultEngineCollaborators();
}

std::shared_ptr<RtcEngineImpl> RtcEngineImpl::Create(const char* extras) {
  return Create(extras, ProcessEngineCollaborators());
}

std::shared_ptr<RtcEngineImpl> RtcEngineImpl::Create(const char* extras, EngineCollaborators collaborators,
                                                     EngineOptions options) {
  auto* engine = new RtcEngineImpl(extras, std::move(collaborators), std::move(options));
  engine->Construct(extras);
  std::lock_guard<std::mutex> lock(engine->components_mutex_);
  return engine->self_;
}

RtcEngineImpl::RtcEngineImpl(const char* extras, EngineCollaborators collaborators, EngineOptions options)
    : collaborators_(std::move(collaborators)),
      options_(std::move(options)),
      extras_text_(extras ? extras : ""),
      extras_null_(extras == nullptr) {}

void RtcEngineImpl::Construct(const char* extras) {
  // Step 1: the statistics reporter, the network tracker and the settings
  // manager, in this order.
  if (collaborators_.stats)
    engine_stats_ = collaborators_.stats(*this);
  if (collaborators_.network)
    engine_network_ = collaborators_.network(*this);
  if (collaborators_.settings)
    settings_manager_ = collaborators_.settings();
  if (collaborators_.log_manager)
    log_manager_ = collaborators_.log_manager();

  // Steps 2 and 3: default switches, then the extras.
  if (settings_manager_)
    settings_manager_->FillDefaultSwitches(switches_);
  else
    FillDefaultFeatureSwitches(switches_);
  EngineExtrasConfig extras_config = ReadCreationExtras(extras, &switches_);
  audio_async_execute_ = extras_config.audio_async_execute;
  ai_agent_disable_ipv6_ = extras_config.ai_agent_disable_ipv6;
  if (extras_config.parsed)
    VELA_LOG(INFO) << "enableAsyncExecute=" << (audio_async_execute_ ? 1 : 0);
  // The application's opt-out of the probe holds from the first join on.
  if (extras_config.has_net_det_enable)
    net_det_enable_.store(extras_config.net_det_enable);

  // Step 4: the pre-join settings.
  merged_settings_ = settings_manager_ ? settings_manager_->MergePreJoin(extras) : MergePreJoinFallback(extras);
  // Step 5.
  if (extras_config.roi_config_object)
    merged_settings_ =
        MergeJsonConfig(merged_settings_, R"({"lumibeautybaseConfig":{"enable":false}})", JsonMergeMode::kReplace);
  // Step 6.
  {
    char buffer[8] = {0};
    if (RtcEngine::GetLogDirPath(buffer, sizeof(buffer)) == 0 && buffer[0] == '\0')
      RtcEngine::SetLogDirPath(nullptr);
  }
  // Step 7.
  if (log_manager_)
    log_manager_->ApplySettings(merged_settings_);
  // Steps 8 and 9.
  VELA_LOG(INFO) << "create RtcEngineImpl" << ", sdkver=" << kEngineSdkVersion << ", revision=" << kEngineSdkRevision
                 << ", buildNum=" << kEngineSdkBuildNumber;
  VELA_LOG(INFO) << "RtcEngineImpl::ctor, extras: " << extras_text_;

  // Step 10: the self handle.
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    self_ = std::shared_ptr<RtcEngineImpl>(this, [](RtcEngineImpl* engine) { delete engine; });
  }
  // Step 11.
  gslb_client_ = std::make_shared<GslbClient>(ai_agent_disable_ipv6_);
  // Step 12.
  if (engine_stats_)
    engine_stats_->SetEngine(weak_self());
  // Steps 13 to 15.
  task_thread_ = std::make_shared<ThreadWrapper>("kiso-rtc-task-thread");
  device_thread_ = std::make_shared<ThreadWrapper>("kiso-rtc-device-thread");
  sync_state_thread_ = std::make_unique<ThreadWrapper>("kiso-rtc-sdk-sync-state-thread");
  // Step 16.
  AddDeviceMonitor();
  // Step 17 (the video sink registry belongs to the video features).
  room_state_.store(0);
  // Step 18.
  event_dispatcher_ = std::make_shared<EventDispatcher>();
  // Step 19.
  remote_manager_ = std::make_shared<EngineRemoteManager>();
  // Step 20.
  if (collaborators_.volume)
    volume_info_ = collaborators_.volume(*this);
  // Steps 21 to 23: the SDK object factory.
  zuv::base::ZuvFactory::EnableMultiInst(true);
  zuv_factory_ = zuv::base::ZuvFactory::Create();
  zuv_factory_->UpdateGrayConfig(zuv_instance_key_, switches_);
  ApplyConsoleLogSwitch(extras);
  // Files of the dummy codecs come only from the application's extras.
  zuv_factory_->mvx_config()->UpdateDummyCodecConfig(extras_text_);
  zuv_factory_->init(zuv_instance_key_, merged_settings_.c_str());
  // Step 24 to 28: devices, audio handles, video tracks.
  InitDeviceManagers();
  if (collaborators_.publish)
    publish_ = collaborators_.publish(*this);
  // Step 29.
  if (collaborators_.private_interface)
    private_interface_ = collaborators_.private_interface(*this);
  // Step 30.
  if (collaborators_.audio_group)
    audio_group_ = collaborators_.audio_group(*this);
  // Step 31.
  if (collaborators_.messaging)
    rtm_client_ = collaborators_.messaging(*this);
  // Step 32.
  if (collaborators_.subtitles)
    subtitle_manager_ = collaborators_.subtitles(*this);
  if (subtitle_manager_ && device_monitor_)
    subtitle_manager_->SetOsName(device_monitor_->GetHardwareInfo().os_name);
  // Step 33.
  LowFreqLoop();
  // Step 34.
  if (options_.ensure_http_dns)
    options_.ensure_http_dns();
  else
    HttpDnsClient::GetInstance();
}

void RtcEngineImpl::AddDeviceMonitor() {
  if (collaborators_.device_monitor) {
    device_monitor_ = collaborators_.device_monitor(*this);
    if (device_monitor_)
      device_monitor_->Init(task_thread_, this);
  }
  if (task_thread_) {
    task_thread_->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("AddDeviceMonitor"), [] {
      // The hardware-information service is made once per process.
      HardwareInfoOnce();
    });
  }
}

void RtcEngineImpl::InitDeviceManagers() {
  if (collaborators_.audio_devices && !audio_device_manager_) {
    std::shared_ptr<EngineAudioDeviceManager> manager = collaborators_.audio_devices(*this);
    std::lock_guard<std::mutex> lock(components_mutex_);
    audio_device_manager_ = std::move(manager);
  }
  if (collaborators_.video)
    video_ = collaborators_.video(*this);
}

std::weak_ptr<RtcEngineImpl> RtcEngineImpl::weak_self() const {
  std::lock_guard<std::mutex> lock(components_mutex_);
  return self_;
}

void RtcEngineImpl::ResetSelfHandle() {
  std::shared_ptr<RtcEngineImpl> self;
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    self.swap(self_);
  }
  // Released outside the lock; the caller still holds its own reference.
  self.reset();
}

void RtcEngineImpl::Shutdown() {
  // Step 1.
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    released_ = true;
  }
  // Step 2.
  VELA_LOG(INFO) << "delete RtcEngineImpl";
  // Steps 3 to 7 wait for a leave in progress on another thread; the
  // clients it set aside go here, while the SDK's threads still run.
  std::unique_lock<std::recursive_mutex> leave_lock(leave_mutex_);
  // Step 3.
  if (room_state_.load() != 0)
    leaveChannelInternal(1);
  // Whatever session the leave did not end: no data-sync event from here on.
  ReleaseDsClient();
  // Step 4.
  if (log_session_active_.exchange(false) && log_manager_) {
    std::string channel, app, user;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      channel = channel_id_;
      app = app_id_;
      user = user_id_;
    }
    log_manager_->EndLogSessionAndUpload(channel, app, user);
  }
  // Step 5.
  {
    std::lock_guard<std::recursive_mutex> lock(conference_info_mutex_);
    conference_info_.reset();
  }
  // Step 6.
  std::shared_ptr<EngineConferenceClient> client;
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    client.swap(conference_client_);
  }
  client.reset();
  // Step 7.
  {
    std::lock_guard<std::mutex> lock(join_sessions_mutex_);
    join_sessions_.clear();
  }
  leave_lock.unlock();
  // Step 8.
  std::shared_ptr<EngineSubtitles> subtitles;
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    subtitles.swap(subtitle_manager_);
  }
  if (subtitles) {
    subtitles->DropDsClient();
    subtitles.reset();
  }
  // Step 9.
  room_state_.store(0);
  auto publish = Load(publish_);
  if (publish)
    publish->StopDevices();
  // Step 10: undo the application's media hooks.
  SetExternalAudioSource(false, 0, 0);
  SetExternalAudioRender(false, 0, 0);
  EnableCustomAudioCapture(false);
  EnableCustomAudioRender(false);
  RegisterAudioFrameObserver(nullptr);
  RegisterVideoFrameObserver(nullptr);
  SetExternalVideoSource(false, RtcEngineVideoTrack(1));
  SetExternalVideoSource(false, RtcEngineVideoTrack(2));
  // Steps 11 and 12.
  auto video = Load(video_);
  if (video)
    video->Uninit();
  // Step 13.
  auto group = Load(audio_group_);
  if (group)
    group->Reset();
  // Step 14.
  StopPing();
  // Steps 15 and 16. The application's wrapper no longer points at the
  // device manager: it was detached before the engine was shut down.
  if (publish)
    publish->ReleaseAudioHandles();
  std::shared_ptr<EngineAudioDeviceManager> audio_devices;
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    audio_devices.swap(audio_device_manager_);
  }
  audio_devices.reset();
  // Step 17.
  auto volume = Load(volume_info_);
  if (volume)
    volume->Stop();
  // Step 18.
  if (zuv_factory_) {
    zuv_factory_->Uninit(zuv_instance_key_);
    VELA_LOG(INFO) << "zuv factory uninit3 done";
  }
  // Step 19.
  std::shared_ptr<EngineRemoteManager> remote;
  std::shared_ptr<GslbClient> gslb;
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    video_.reset();
    audio_group_.reset();
    remote.swap(remote_manager_);
    gslb.swap(gslb_client_);
  }
  group.reset();
  if (remote)
    remote->Stop();
  remote.reset();
  gslb.reset();
  // Step 20.
  VELA_LOG(INFO) << "stop event dispatcher";
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->Stop();
  // Step 21.
  std::shared_ptr<ThreadWrapper> task, device;
  std::unique_ptr<ThreadWrapper> sync;
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    task = task_thread_;
    device = device_thread_;
  }
  if (task)
    task->Clear();
  if (device)
    device->Clear();
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    if (sync_state_thread_)
      sync_state_thread_->Clear();
  }
  // Step 22.
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    volume_info_.reset();
  }
  volume.reset();
  // Step 23.
  std::shared_ptr<DeviceMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    monitor.swap(device_monitor_);
  }
  if (monitor) {
    monitor->Uninit();
    monitor.reset();
  }
  // Step 25.
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    event_dispatcher_.reset();
  }
  dispatcher.reset();
  // Steps 26 and 27.
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    task_thread_.reset();
    device_thread_.reset();
    sync.swap(sync_state_thread_);
  }
  task.reset();
  device.reset();
  sync.reset();
  // Step 28.
  if (video)
    video->StopVideoDump();
  video.reset();
  // Step 29.
  VELA_LOG(INFO) << "RtcEngineImpl deleted";
}

RtcEngineImpl::~RtcEngineImpl() {
  // The data-sync client's listener is this engine's.
  ReleaseDsClient();
  // Its tasks report to this engine: gone before the members they reach.
  audio_device_manager_.reset();
  private_interface_.reset();
  sync_state_thread_.reset();
  subtitle_manager_.reset();
  device_monitor_.reset();
  event_dispatcher_.reset();
  task_thread_.reset();
  device_thread_.reset();
  if (zuv_factory_ && !released_)
    zuv_factory_->Uninit(zuv_instance_key_);
}

int RtcEngineImpl::SetEngineEventListenerExt(RtcEngineEventListenerExt* listener) {
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->SetEventListenerExt(listener);
  return 0;
}

void* RtcEngineImpl::GetPrivateInterface() {
  auto priv = Load(private_interface_);
  return priv ? priv->Handle() : nullptr;
}

int RtcEngineImpl::SetEngineEventListener(RtcEngineEventListener* listener) {
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->SetEventListener(listener);
  return 0;
}

std::shared_ptr<zuv::base::ZuvFactory> RtcEngineImpl::GetZuvFactory() const { return zuv_factory_; }

void RtcEngineImpl::SetAudioGroupLocalStreamId(const std::string& session_id) {
  auto group = Load(audio_group_);
  if (group)
    group->SetLocalStreamId(session_id);
}

void RtcEngineImpl::ClearAudioGroupLocalStreamId() {
  auto group = Load(audio_group_);
  if (group)
    group->ClearLocalStreamId();
}

std::shared_ptr<EventDispatcher> RtcEngineImpl::dispatcher() const { return Load(event_dispatcher_); }
std::shared_ptr<EngineRemoteManager> RtcEngineImpl::remote_manager() const { return Load(remote_manager_); }
std::shared_ptr<ThreadWrapper> RtcEngineImpl::task_thread() const { return Load(task_thread_); }
ThreadWrapper* RtcEngineImpl::sync_state_thread() const {
  std::lock_guard<std::mutex> lock(components_mutex_);
  return sync_state_thread_.get();
}
std::shared_ptr<EngineConferenceClient> RtcEngineImpl::conference_client() const {
  return Load(conference_client_);
}
void RtcEngineImpl::set_conference_client(std::shared_ptr<EngineConferenceClient> client) {
  std::lock_guard<std::mutex> lock(components_mutex_);
  conference_client_.swap(client);
}
bool RtcEngineImpl::released() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return released_;
}
std::vector<std::string> RtcEngineImpl::net_det_hosts() const {
  std::lock_guard<std::mutex> lock(ping_probe_mutex_);
  return net_det_hosts_;
}
bool RtcEngineImpl::has_ping_probe() const {
  std::lock_guard<std::mutex> lock(ping_probe_mutex_);
  return ping_probe_ != nullptr;
}
std::string RtcEngineImpl::last_sent_status_text() const {
  std::lock_guard<std::mutex> lock(last_sent_status_mutex_);
  return last_sent_status_text_;
}
std::string RtcEngineImpl::log_service_token() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return log_service_token_;
}
void RtcEngineImpl::set_session_ids(const std::string& app_id, const std::string& channel_id,
                                    const std::string& user_id, const std::string& participant_id) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  app_id_ = app_id;
  channel_id_ = channel_id;
  user_id_ = user_id;
  participant_id_ = participant_id;
}
std::string RtcEngineImpl::user_id() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return user_id_;
}
std::string RtcEngineImpl::participant_id() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return participant_id_;
}
std::string RtcEngineImpl::room_id() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return room_id_;
}
bool RtcEngineImpl::has_pending_stream(const std::string& stream_id) const {
  std::lock_guard<std::mutex> lock(pending_streams_mutex_);
  return pending_streams_.count(stream_id) != 0;
}
bool RtcEngineImpl::has_stream_relay(const std::string& stream_id) const {
  std::lock_guard<std::mutex> lock(stream_relays_mutex_);
  return stream_relays_.count(stream_id) != 0;
}
bool RtcEngineImpl::has_participant_observer(const std::string& user_id) const {
  std::lock_guard<std::mutex> lock(participant_observers_mutex_);
  return participant_observers_.count(user_id) != 0;
}

}  // namespace vela::rtc
