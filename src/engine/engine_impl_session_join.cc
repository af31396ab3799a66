// Join session: JoinChannel, the scheduling answer, the conference join and
// its results.
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/conference/client/conference_room_info.h"
#include "src/api/engine_error_code.h"
#include "src/engine/engine_impl.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/engine/engine_impl_internal.h"
#include "src/session/engine_session_support.h"
#include "src/session/engine_settings_merge.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/session/engine_session_conference_client.h"

namespace vela::rtc {

namespace {

// The two diagnostic option pairs of a join request.
constexpr GslbProbeConfig kJoinProbe{true, 2000};

// Shown in the log for a token that was given: the token itself never is.
const char* MaskedToken(const std::string& token) { return token.empty() ? "" : "*****"; }

// "arcrtcLog"."pauseAfterLeave" of the merged settings.
bool PauseLogAfterLeave(const std::string& settings) {
  Json::Value root;
  if (!ParseJsonObject(settings, &root))
    return false;
  bool pause = false;
  const Json::Value& log = root["arcrtcLog"];
  return log.isObject() && ReadBool(log["pauseAfterLeave"], &pause) && pause;
}

}  // namespace

SessionRecordFields RtcEngineImpl::SessionRecord(const std::string& join_id) const {
  SessionRecordFields f;
  std::lock_guard<std::mutex> lock(session_mutex_);
  f.gslb = scheduling_address_;
  f.app_id = app_id_;
  f.channel_id = channel_id_;
  f.room_id = room_id_;
  f.user_id = user_id_;
  f.user_name = user_name_;
  f.join_id = join_id;
  f.room_state = room_state_.load();
  return f;
}

std::string RtcEngineImpl::CurrentJoinId() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return join_id_;
}

std::shared_ptr<EngineConferenceClient> RtcEngineImpl::CreateSessionConferenceClient() {
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  zuv::conference::LogItemSink relay = [weak](std::vector<std::unique_ptr<zuv::conference::LogItem>> items) {
    if (auto engine = weak.lock())
      engine->RelayStatisticsLogItems(std::move(items));
  };
  const auto config = conference_client_configuration();
  if (options_.create_conference_client)
    return options_.create_conference_client(config, std::move(relay));
  return MakeSdkConferenceClient(GetZuvFactory(), config, std::move(relay));
}

std::shared_ptr<SessionScheduling> RtcEngineImpl::Scheduling() {
  if (options_.scheduling)
    return options_.scheduling;
  return MakeGslbSessionScheduling(Load(gslb_client_));
}

int RtcEngineImpl::JoinChannel(const RtcEngineAuthInfo& authInfo, const char* userName) {
  const std::string app_id = authInfo.appId.c_str();
  const std::string channel_id = authInfo.channelId.c_str();
  const std::string user_id = authInfo.userId.c_str();
  const std::string given_server = authInfo.gslbServer.c_str();
  VELA_LOG(INFO) << "[API] JoinChannel (appid=" << app_id << ", channel=" << channel_id << ", userid=" << user_id
                 << ", gslb=" << given_server << ", nick=" << (userName ? userName : "") << ")";
  // Steps 2 to 4.
  const std::string user_name = SessionUserName(userName);
  std::string join_id = MakeJoinId();
  bool deprecated = false;
  const std::string server = ResolveSchedulingAddress(given_server, options_.scheduling_defaults, &deprecated);
  if (deprecated) {
    VELA_LOG(WARNING) << "You are using deprecated gslb server " << given_server << ". Auto fix it with " << server
                      << ".";
  }
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    scheduling_address_ = server;
  }
  // Step 5: the "join" record, with the user's own identifiers.
  SessionRecordFields record;
  record.gslb = server;
  record.app_id = app_id;
  record.channel_id = channel_id;
  record.user_id = user_id;
  record.user_name = user_name;
  record.join_id = join_id;
  record.room_state = room_state_.load();
  ReportSessionEvent(BuildJoinRecord(record, EngineNowMs()));
  // Steps 6 and 7, atomically against a concurrent join or rejoin.
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    const int state = room_state_.load();
    if (state != kRoomIdle) {
      VELA_LOG(ERROR) << "joining or joined, state:" << state << ", joinId:" << join_id_;
      return -1;
    }
    join_id_ = join_id;
  }
  VELA_LOG(INFO) << "start a new join session, joinId:" << join_id;
  // Step 8.
  std::string message;
  if (!IsSessionIdString(user_id, false)) {
    message = "Join with invalid userId";
    VELA_LOG(ERROR) << message << ", joinId:" << join_id;
  }
  if (!IsSessionIdString(channel_id, false)) {
    message = "Join with invalid channelId";
    VELA_LOG(ERROR) << message << ", joinId:" << join_id;
  }
  if (app_id.empty()) {
    message = "Join with invalid appId";
    VELA_LOG(ERROR) << message << ", joinId:" << join_id;
  }
  // Step 9.
  if (!message.empty()) {
    message = SanitizeRecordMessage(message);
    ReportSessionEvent(BuildJoinBadStateRecord(record, message, EngineNowMs()));
    handleWhenJoinFailed(kErrorJoinInvalidParameter, message, false);
    return -1;
  }
  // Step 10.
  room_state_.store(kRoomJoining);
  const int64_t start_ms = EngineNowMs();
  join_start_ms_.store(start_ms);
  if (engine_network_)
    engine_network_->Start(Load(task_thread_), Load(event_dispatcher_));
  // Step 11: the direct path.
  if (server == kDirectMediaServerAddress) {
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      channel_id_ = channel_id;
      room_id_ = channel_id;
      participant_id_.clear();
      user_name_ = user_name;
      app_id_ = app_id;
      user_id_ = user_id;
    }
    JoinMvxChannel(channel_id, user_id, app_id, authInfo.token.c_str(), join_id);
    return 0;
  }
  // Step 12: the scheduling path.
  StartPing(app_id, channel_id, user_id);
  ApplySchedulingConcurrency(settings_manager_ ? settings_manager_->GetMergedSettings() : merged_settings_);
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    join_request_ = JoinRequest{channel_id, app_id, user_id, user_name};
  }
  if (auto log = Load(log_manager_)) {
    log->CloseLogSessions();
    log->BeginLogSession(channel_id, app_id, user_id);
  }
  log_session_active_.store(true);
  GslbDeviceInfo device;
  if (auto monitor = Load(device_monitor_)) {
    const DeviceHardwareInfo info = monitor->GetHardwareInfo();
    device = GslbDeviceInfo{info.os_name, info.os_version, info.device_model_name, info.manufacturer, info.udid,
                            info.app_name, info.pkg_name};
  }
  std::string role_info;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    role_info = role_info_;
  }
  auto scheduling = Scheduling();
  if (!scheduling) {
    handleWhenJoinFailed(kErrorJoinChannelFailed, "scheduling client not available", false);
    EndLogSession(channel_id, app_id, user_id);
    return -1;
  }
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  GslbJoinInfo info{server, user_id, user_name, app_id, channel_id};
  scheduling->RequestJoin(
      std::weak_ptr<GslbEngineContext>(weak), authInfo.token.c_str(), info, device, start_ms, join_id, role_info,
      scheduling_concurrency_.load(),
      [weak, thread = std::weak_ptr<ThreadWrapper>(Load(task_thread_))](const GslbResult& answer) {
        // The scheduling client's thread only hands the answer on: the engine
        // is never used (nor released) there.
        if (auto task = thread.lock()) {
          task->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("OnSchedulingAnswer"), [weak, answer] {
            if (auto engine = weak.lock())
              engine->OnSchedulingAnswer(answer);
          });
        }
      },
      kJoinProbe, kJoinProbe);
  return 0;
}

void RtcEngineImpl::EndLogSession(const std::string& channel_id, const std::string& app_id,
                                  const std::string& user_id) {
  if (auto log = Load(log_manager_))
    log->EndLogSessionAndUpload(channel_id, app_id, user_id);
  log_session_active_.store(false);
}

void RtcEngineImpl::OnSchedulingAnswer(const GslbResult& answer) {
  VELA_LOG(INFO) << "gslb request finish, succees:" << answer.success << ", errorMsg:" << answer.errorMsg
                 << ", joinId:" << answer.joinId;
  const std::string current = CurrentJoinId();
  if (answer.joinId != current) {
    VELA_LOG(WARNING) << "has already call leave and join, gslb joinId:" << answer.joinId << ", joinId:" << current;
    return;
  }
  if (room_state_.load() == kRoomIdle) {
    VELA_LOG(WARNING) << "has already call leave channel, gslb joinId:" << answer.joinId;
    return;
  }
  const GslbLogServiceInfo& qls = answer.logService;
  auto stats = Load(engine_stats_);
  if (!qls.endpoint.empty() && !qls.project.empty() && !qls.logstore.empty() &&
      !qls.credentialSecurityToken.empty() && !qls.credentialExpiration.empty() && !qls.accessKeyId.empty() &&
      !qls.accessKeySecret.empty()) {
    VELA_LOG(INFO) << "start qls client, joinId:" << answer.joinId;
    if (stats)
      stats->StartQlsClient(qls);
  }
  if (!qls.storeBucket.empty() && !qls.storeEndpoint.empty() && !qls.credentialSecurityToken.empty() &&
      !qls.credentialExpiration.empty() && !qls.accessKeyId.empty() && !qls.accessKeySecret.empty()) {
    VELA_LOG(INFO) << "update yorb info, joinId:" << answer.joinId << " yorbStoreEndpoint:" << qls.storeEndpoint
                   << " yorbStoreBucket:" << qls.storeBucket
                   << " securityToken:" << MaskedToken(qls.credentialSecurityToken);
    if (stats)
      stats->SetUploadCredentials(qls);
  }
  JoinRequest request;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    request = join_request_;
  }
  if (!answer.success) {
    // The service's verdict on the application id, channel or token reaches
    // the application as its own code.
    handleWhenJoinFailed(SchedulingFailureCode(answer.code), answer.errorMsg, false);
    // The log session the request began ends with the failed join.
    EndLogSession(request.channel_id, request.app_id, request.user_id);
    return;
  }
  std::string user_name;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    scheduling_token_ = answer.securityToken;
    // The credential refresh authorizes with it; its answers renew it.
    log_service_token_ = answer.securityToken;
    room_id_ = answer.channelId;
    channel_id_ = answer.channel.c_str();
    user_name = request.user_name;
    participant_id_.clear();
    user_name_ = user_name;
    app_id_ = answer.app.c_str();
    user_id_ = answer.user.c_str();
  }
  if (settings_manager_)
    settings_manager_->SetServerSettings(answer.staticConfig);
  JoinMvxChannel(answer.channel.c_str(), answer.user.c_str(), answer.app.c_str(), answer.token.c_str(), answer.joinId);
}

void RtcEngineImpl::JoinMvxChannel(const std::string& channel_id, const std::string& user_id,
                                   const std::string& app_id, const std::string& token,
                                   const std::string& join_id) {
  (void)channel_id, (void)app_id;
  std::lock_guard<std::recursive_mutex> engine_lock(engine_mutex_);
  if (released()) {
    VELA_LOG(WARNING) << "engine had destroyed, in the process joinId:" << join_id;
    return;
  }
  if (auto group = Load(audio_group_))
    group->SetLocalUserId(user_id);
  SessionRecordFields ids = SessionRecord(join_id);
  const int64_t mvx_start = EngineNowMs();
  conference_join_start_ms_.store(mvx_start);
  auto stats = Load(engine_stats_);
  if (stats) {
    std::string participant_id;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      participant_id = participant_id_;
    }
    stats->SetSessionInfo(ids.user_id, ids.user_name, participant_id, ids.app_id, ids.channel_id, ids.room_id,
                          join_start_ms_.load(), join_id);
  }
  SendOperationalEvent(BuildJoinMvxRecord(mvx_start));
  // The camera's encoder configuration.
  SettingsEncoderConfig encoder;
  if (auto video = Load(video_)) {
    RtcEngineVideoEncoderConfiguration config;
    if (video->GetCameraEncoderConfiguration(&config)) {
      encoder.width = config.dimensions.width;
      encoder.height = config.dimensions.height;
      encoder.frame_rate = config.frameRate;
      encoder.bitrate = config.bitrate;
    }
  }
  std::string settings;
  std::string server_settings;
  if (settings_manager_) {
    server_settings = settings_manager_->GetAnswerConfig();
    settings = settings_manager_->MergeServerSettings(server_settings, encoder.width, encoder.height,
                                                      encoder.frame_rate, encoder.bitrate);
  }
  if (auto priv = Load(private_interface_))
    settings = priv->MergeSettings(settings);
  ParseConfig(settings);
  ApplyRtmConfig(server_settings);
  pause_log_after_leave_.store(PauseLogAfterLeave(settings));
  if (auto log = Load(log_manager_))
    log->SetLogPaused(false);
  VELA_LOG(INFO) << "joining channel, uid:" << ids.user_id << ", user_name:" << ids.user_name
                 << ", app_id:" << ids.app_id << ", room_name:" << ids.channel_id << ", joinId:" << join_id;
  const std::string current = CurrentJoinId();
  if (join_id != current) {
    VELA_LOG(WARNING) << "has already call leave and join, in the process joinId:" << join_id << ", joinId:"
                      << current;
    return;
  }
  if (room_state_.load() == kRoomIdle) {
    VELA_LOG(WARNING) << "has already call leave channel, in the process joinId:" << join_id;
    return;
  }
  std::shared_ptr<EngineConferenceClient> client = CreateSessionConferenceClient();
  if (!client) {
    VELA_LOG(WARNING) << "zuv factory had been uninit, joinId:" << join_id;
    // The join ends here instead of staying "joining" until a leave.
    handleWhenJoinFailed(kErrorJoinChannelFailed, "conference client not available", false);
    EndLogSession(ids.channel_id, ids.app_id, ids.user_id);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(join_sessions_mutex_);
    join_sessions_[join_id] = client;
  }
  std::map<std::string, bool> mutes;
  {
    std::lock_guard<std::mutex> lock(remote_audio_mutes_mutex_);
    mutes = remote_audio_mutes_;
  }
  for (const auto& [uid, muted] : mutes)
    client->SetRemoteAudioSourceMutedByUid(uid, muted);
  // Heard from now on: the data-sync client may be ready before the join's
  // answer has reached the engine.
  ListenDsClient(client);
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  client->Join(
      token, settings,
      [weak, join_id](std::shared_ptr<zuv::conference::ConferenceRoomInfo> info) {
        if (auto engine = weak.lock())
          engine->OnJoinMvxSuccess(join_id, std::move(info));
      },
      [weak, join_id](std::unique_ptr<zuv::base::Exception> error) {
        if (auto engine = weak.lock())
          engine->OnJoinMvxFailure(join_id, std::move(error));
      });
}

void RtcEngineImpl::StopPingUnlessSessionWide() {
  if (!net_det_enable_.load() || !net_det_fullrange_.load())
    StopPing();
}

void RtcEngineImpl::OnJoinMvxFailure(const std::string& join_id, std::unique_ptr<zuv::base::Exception> error) {
  std::shared_ptr<EngineConferenceClient> client;
  {
    std::lock_guard<std::mutex> lock(join_sessions_mutex_);
    auto it = join_sessions_.find(join_id);
    if (it != join_sessions_.end()) {
      client = it->second;
      join_sessions_.erase(it);
    }
  }
  if (client)
    ReleaseDsClient(client.get());
  const int state = room_state_.load();
  const std::string current = CurrentJoinId();
  if (state != kRoomJoining || join_id != current) {
    VELA_LOG(ERROR) << "join mvx error, and wrong room state:" << state
                    << " or wrong joinId, in the process joinId:" << join_id << ", joinId:" << current;
  } else {
    const std::string message = error ? error->Message() : std::string();
    int code = ErrorCodeFromZuvException(error ? static_cast<int>(error->Type()) : -1);
    if (message == kTaskExceedLimitMessage)
      code = kErrorJoinTaskExceedLimit;
    handleWhenJoinFailed(code, message, true);
    SessionRecordFields ids = SessionRecord(join_id);
    EndLogSession(ids.channel_id, ids.app_id, ids.user_id);
  }
  StopPingUnlessSessionWide();
}

void RtcEngineImpl::OnJoinMvxSuccess(const std::string& join_id,
                                     std::shared_ptr<zuv::conference::ConferenceRoomInfo> info) {
  std::shared_ptr<EngineConferenceClient> client;
  {
    std::lock_guard<std::mutex> lock(join_sessions_mutex_);
    auto it = join_sessions_.find(join_id);
    if (it != join_sessions_.end()) {
      client = it->second;
      join_sessions_.erase(it);
    }
  }
  const int state = room_state_.load();
  const std::string current = CurrentJoinId();
  if (state != kRoomJoining || join_id != current) {
    if (client) {
      VELA_LOG(INFO) << "should leave mvx channel joinId:" << join_id;
      ReleaseDsClient(client.get());
      client->LeaveWithoutCallbacks();
    }
    VELA_LOG(ERROR) << "join mvx success, but wrong room state:" << state
                    << " or wrong joinId, in the process joinId:" << join_id << ", joinId:" << current;
  } else {
    if (client) {
      set_conference_client(client);
      client->AddObserver(std::weak_ptr<zuv::conference::ConferenceClientObserver>(weak_self()));
      TakeDsClient(client);
    }
    {
      std::lock_guard<std::mutex> lock(mixed_stream_mutex_);
      mixed_stream_.reset();
    }
    handleWhenJoinSuccess(info);
    StartStatusSyncLoop(client);
  }
  StopPingUnlessSessionWide();
}

}  // namespace vela::rtc
