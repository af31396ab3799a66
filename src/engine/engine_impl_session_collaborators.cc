// The session's components behind the engine's collaborator interfaces: the
// settings manager, the network tracker, the log manager's slot, the stream and
// participant observer adapters, and the conference client over the SDK's
// client.
#include <unistd.h>

#include <json/json.h>

#include <mutex>
#include <utility>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/log_sinks.h"
#include "sdk/conference/client/conference_client.h"
#include "src/devices/engine_device_manager_impl.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_internal.h"
#include "src/linux/engine_device_monitor_linux.h"
#include "src/logging/log_file_utils.h"
#include "src/logging/log_manager.h"
#include "src/logging/log_upload_queue.h"
#include "src/private/rtc_private_interface_impl.h"
#include "src/scheduling/gslb_client_messages.h"
#include "src/session/engine_channel_stats.h"
#include "src/session/engine_event_reporter.h"
#include "src/session/engine_observer_adapters.h"
#include "src/session/engine_settings_merge.h"
#include "src/session/log_manager_link.h"
#include "src/session/network_state_tracker.h"

namespace vela::rtc {
namespace {

class SessionSettingsManager : public EngineSettingsManager {
 public:
  void FillDefaultSwitches(std::map<std::string, bool>& switches) override {
    SettingsManager::FillDefaultSwitches(switches);
  }
  std::string MergePreJoin(const char* extras) override { return manager_.MergePreJoinSettings(extras, nullptr); }
  std::string MergeAfterJoin(const std::string& answer_config) override {
    return manager_.MergeServerSettings(answer_config, nullptr);
  }
  std::string MergeServerSettings(const std::string& server, int32_t width, int32_t height, int32_t frame_rate,
                                  int32_t bitrate) override {
    SettingsEncoderConfig encoder{width, height, frame_rate, bitrate};
    return manager_.MergeServerSettings(server, &encoder);
  }
  void SetServerSettings(const std::string& text) override { manager_.SetServerSettings(text); }
  std::string GetAnswerConfig() override { return manager_.GetServerSettings(); }
  std::string GetMergedSettings() override { return manager_.GetPreJoinSettings(); }

 private:
  SettingsManager manager_;
};

class SessionNetworkTracker : public EngineNetworkTracker {
 public:
  void Start(std::shared_ptr<ThreadWrapper> task_thread, std::shared_ptr<EventDispatcher> dispatcher) override {
    network_.Start(std::move(task_thread), std::move(dispatcher));
  }
  void Stop() override { network_.Stop(); }
  void OnHeartbeatLost() override { network_.OnSignalHeartbeatTimeout(); }
  void OnHeartbeatBack() override { network_.OnSignalHeartbeatAlive(); }
  void OnConnectedAfterJoin() override { network_.OnJoinSuccess(); }
  void OnJoinFailed() override { network_.OnJoinFailed(); }
  void UpdateNetworkType(int type, bool initial) override { network_.UpdateNetworkType(type, initial); }
  void HandleMvxEvent(const vela::media::StatsItem& item) override { network_.OnStatsItem(item); }
  int UplinkQuality() override { return network_.snapshot().up_quality; }
  int DownlinkQuality() override { return network_.snapshot().down_quality; }
  RtcEngineConnectionStatus GetConnectionStatus() override {
    return static_cast<RtcEngineConnectionStatus>(network_.GetConnectionStatus());
  }

 private:
  EngineNetwork network_;
};

// The engine's statistics reporter: operational records to the log-service
// producer, the channel statistics callbacks and the leave result, the
// credential refresh and the session posts. The web-tracking host of the
// session posts is the creation extras' "logWebTrackingHost".
class SessionStatsReporter : public EngineStatsReporter {
 public:
  explicit SessionStatsReporter(const std::string& extras) : reporter_(Options(extras)) {}

  void SetEngine(std::weak_ptr<RtcEngineImpl> engine) override { reporter_.SetOwner(std::move(engine)); }
  void SendStatsEvent(const std::string& text) override { reporter_.SendStatsEvent(text); }
  void PostSessionLogs(const std::string& text) override { reporter_.PostSessionLogs(text); }
  void OnJoinSuccess(const std::string& user_id, const std::string& user_name, const std::string& participant_id,
                     const std::string& app_id, const std::string& room_id, int64_t join_success_ms) override {
    reporter_.UpdateSessionInfo(user_id, user_name, participant_id, app_id, room_id, join_success_ms);
  }
  void HandleMvxEvent(const vela::media::StatsItem& item, EventDispatcher* dispatcher) override {
    reporter_.OnMvxEvent(item, dispatcher);
  }
  void SetHardwareInfo(const DeviceHardwareInfo& info) override {
    EngineEventReporter::SetDeviceInfo({info.os_name, info.os_version, info.device_model_name, info.manufacturer,
                                        info.udid, info.app_name, info.pkg_name});
  }
  void OnAppBackground(bool background) override { reporter_.OnAppBackground(background); }
  void OnRssiChanged(int rssi, int duration_ms) override { reporter_.OnRssiChanged(rssi, duration_ms); }
  void OnNetworkTypeChanged(int type, bool initial) override { reporter_.OnNetworkTypeChanged(type, initial); }
  void RefreshLogServiceToken(const std::string& address, const std::string& user_id, const std::string& token,
                              const std::string& app_id, const std::string& channel_id,
                              std::function<void(const std::string&)> done) override {
    reporter_.RefreshLogServiceToken(address, user_id, token, app_id, channel_id, std::move(done));
  }
  void ReportApiEvent(const std::string& api, const std::string& params) override {
    reporter_.ReportApiEvent(api, nullptr, params.empty() ? nullptr : params.c_str());
  }
  void ReportApiEvent(const std::string& api, const char* remote_user_id, const char* params) override {
    reporter_.ReportApiEvent(api, remote_user_id, params);
  }
  void UpdateVideoAspectRatio(const std::string& user_id, int width, int height) override {
    if (width > 0 && height > 0)
      reporter_.UpdateVideoAspectRatio(user_id, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  }
  void UpdateVideoMirror(const std::string& user_id, bool mirror) override {
    reporter_.UpdateVideoMirror(user_id, mirror);
  }
  void OnFirstLocalVideoFrameDrawn(int, int) override { reporter_.OnLocalFirstDraw(); }
  void OnFirstRemoteVideoFrameDrawn(const std::string& uid, const std::string& stream_id,
                                    const std::string& participant_id, int kind, int width, int height) override {
    reporter_.OnRemoteFirstDraw(uid, stream_id, participant_id, kind, width, height);
  }
  void OnLocalRenderReport(int source_type, int64_t duration_ms, int frames, int width, int height) override {
    reporter_.OnLocalRenderReport(source_type, duration_ms, frames, static_cast<uint32_t>(width),
                                  static_cast<uint32_t>(height));
  }
  void OnRemoteRenderReport(const std::string& uid, const std::string& stream_id, const std::string& participant_id,
                            int source_type, int64_t duration_ms, int frames, int width, int height) override {
    reporter_.OnRemoteRenderReport(uid, stream_id, participant_id, source_type, duration_ms, frames,
                                   static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  }
  RtcEngineStats GetCallStats() override { return reporter_.GetRtcEngineStats(); }
  // A session starts with the conference join; the channel is its room name.
  void SetSessionInfo(const std::string& user_id, const std::string& user_name, const std::string& participant_id,
                      const std::string& app_id, const std::string& channel_id, const std::string& room_id,
                      int64_t join_start_ms, const std::string& join_id) override {
    reporter_.ResetSession(user_id, user_name, participant_id, app_id, channel_id, room_id, join_start_ms, join_id);
  }
  void StartQlsClient(const GslbLogServiceInfo& info) override {
    reporter_.SetLogServiceKeys(info.endpoint, info.project, info.logstore, info.credentialSecurityToken,
                                info.credentialExpiration, info.accessKeySecret, info.accessKeyId);
  }
  void SetUploadCredentials(const GslbLogServiceInfo& info) override {
    GetLogManagerLink()->SetLogUploadCredentials(info.storeEndpoint, info.storeBucket, info.accessKeyId,
                                                 info.accessKeySecret, info.credentialSecurityToken,
                                                 info.durationSeconds);
  }
  std::string ProcessStatsEvent(const std::string& event) override { return reporter_.ProcessStatsEvent(event); }

 private:
  static EngineEventReporterOptions Options(const std::string& extras) {
    EngineEventReporterOptions options;
    options.engine_ms = [] { return EngineNowMs(); };
    options.sdk_version = RtcEngine::GetSDKVersion();
    Json::Value root;
    if (vela::base::ReadJsonText(extras, &root) && root.isObject() && root["logWebTrackingHost"].isString())
      options.web_tracking_host = root["logWebTrackingHost"].asString();
    return options;
  }

  EngineEventReporter reporter_;
};

// The engine's slot over the process-wide log manager: the constructor's
// settings start the file log in the current session folder, a server
// section changes the switches, a join records its session (after ending
// whatever uploads still run) and a leave closes the folder and uploads it.
class SessionLogManager : public EngineLogManager {
 public:
  void ApplySettings(const std::string& settings_json) override { InitLogFile(settings_json); }
  void ApplyServerSettings(const std::string& settings_json) override {
    Json::Value root;
    if (vela::base::ReadJsonText(settings_json, &root) && root.isObject() && root.isMember("arcrtcLog"))
      ApplyLogConfig(root["arcrtcLog"]);
  }
  void EndLogSessionAndUpload(const std::string& channel_id, const std::string& app_id,
                              const std::string& user_id) override {
    vela::rtc::EndLogSessionAndUpload(LogSessionInfo{channel_id, app_id, user_id});
  }
  void RunFileOperationSelfTest() override { ut_verify_file_ops(); }
  void SetConsoleLogOff() override { zuv::base::Logging::LogToConsole(zuv::base::Logging::kMaxLevel); }
  void CloseLogSessions() override { CancelLogUploads(true); }
  void BeginLogSession(const std::string& channel_id, const std::string& app_id,
                       const std::string& user_id) override {
    RecordLogSessionInfo(LogSessionInfo{channel_id, app_id, user_id});
  }
  void SetLogPaused(bool paused) override { SetLogInChannel(paused); }
};

// The user id a relay learned after it was made (its stream came before the
// owner's record); shared by the relay and its bridge.
struct RelayUserId {
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex);
    return id;
  }
  void Set(const std::string& user_id) {
    std::lock_guard<std::mutex> lock(mutex);
    id = user_id;
  }
  mutable std::mutex mutex;
  std::string id;
};

// Forwards the adapter's stream events to the engine's stream events, with
// the user id learned later when the adapter was made without one.
class StreamEventBridge : public EngineStreamEventSink {
 public:
  StreamEventBridge(std::weak_ptr<EngineStreamEvents> engine, std::shared_ptr<const RelayUserId> learned)
      : engine_(std::move(engine)), learned_(std::move(learned)) {}
  void OnStreamEnd(const std::string& user_id, const std::string& stream_id) override {
    if (auto engine = engine_.lock())
      engine->OnStreamEnd(UserId(user_id), stream_id);
  }
  void OnStreamMuteOrUnMute(const std::string& user_id, const std::string& stream_id, int32_t kind,
                            const std::string& status) override {
    if (auto engine = engine_.lock())
      engine->OnStreamMuteOrUnMute(UserId(user_id), stream_id, kind, status);
  }
  void OnFirstRemoteVideoFrameDrawn(const std::string& user_id, const std::string& stream_id, int32_t source_type,
                                    int32_t width, int32_t height) override {
    if (auto sink = Video())
      sink->OnFirstRemoteVideoFrameDrawn(UserId(user_id), stream_id, source_type, width, height);
  }
  void OnRemoteVideoRenderBlockChanged(const std::string& user_id, int32_t track_id, const std::string& stream_id,
                                       int32_t source_type, int32_t value, bool blocked) override {
    if (auto sink = Video())
      sink->OnRemoteVideoRenderBlockChanged(UserId(user_id), track_id, stream_id, source_type, value, blocked);
  }
  void OnFirstVideoPacketReceived(const std::string& user_id, const std::string& stream_id, int32_t source_type,
                                  int64_t elapsed_ms) override {
    if (auto sink = Video())
      sink->OnFirstVideoPacketReceived(UserId(user_id), stream_id, source_type, elapsed_ms);
  }
  void OnFirstVideoFrameReceived(const std::string& user_id, const std::string& stream_id, int32_t source_type,
                                 int64_t elapsed_ms) override {
    if (auto sink = Video())
      sink->OnFirstVideoFrameReceived(UserId(user_id), stream_id, source_type, elapsed_ms);
  }
  void OnRenderRemoteVideoSizeChanged(const std::string& user_id, int32_t source_type, int32_t source_width,
                                      int32_t source_height, int32_t render_width, int32_t render_height) override {
    if (auto sink = Video())
      sink->OnRenderRemoteVideoSizeChanged(UserId(user_id), source_type, source_width, source_height, render_width,
                                           render_height);
  }
  void OnRemoteStreamSourceMirrorChanged(const std::string& user_id, int32_t source_type, bool mirror) override {
    if (auto sink = Video())
      sink->OnRemoteStreamSourceMirrorChanged(UserId(user_id), source_type, mirror);
  }
  void OnFirstAudioPacketReceived(const std::string& user_id, const std::string& stream_id, int32_t source_type,
                                  int64_t) override {
    if (auto engine = engine_.lock())
      engine->OnFirstRemoteAudioPacket(UserId(user_id), stream_id, source_type);
  }

 private:
  std::shared_ptr<EngineStreamEventSink> Video() const {
    auto engine = engine_.lock();
    return engine ? engine->VideoEventSink() : nullptr;
  }
  std::string UserId(const std::string& user_id) const {
    if (!user_id.empty())
      return user_id;
    return learned_ ? learned_->Get() : std::string();
  }
  const std::weak_ptr<EngineStreamEvents> engine_;
  const std::shared_ptr<const RelayUserId> learned_;
};

class SessionStreamRelay : public EngineStreamRelay {
 public:
  explicit SessionStreamRelay(const StreamRelayParams& params)
      : user_id_override_(std::make_shared<RelayUserId>()),
        bridge_(std::make_shared<StreamEventBridge>(params.engine, user_id_override_)),
        observer_(std::make_shared<EngineStreamObserver>(
            EngineStreamObserver::Identity{params.user_id, params.track_id, params.stream_id, false,
                                           params.video_source, params.audio_source},
            bridge_)) {}
  void SetUserId(const std::string& user_id) override { user_id_override_->Set(user_id); }
  std::string UserId() const override {
    const std::string learned = user_id_override_->Get();
    return learned.empty() ? observer_->identity().user_id : learned;
  }
  void SetDetailedObserver(bool enable) override { observer_->SetRenderStatsEnabled(enable); }
  int GetRendererDetail(RtcEngineRendererDetail& detail) override {
    RenderStats stats;
    if (!observer_->GetRenderStats(&stats) || stats.frames_x1000 == 0)
      return 0;
    detail.durationMs = stats.window_ms;
    detail.renderedFrames = stats.frames_x1000 / 1000;
    detail.width = stats.width;
    detail.height = stats.height;
    return 1;
  }
  // The stream's end and mutes reach the engine through `observer()` on the
  // stream; its render events come from the renderers that hold it.
  void Observe(const std::shared_ptr<zuv::conference::RemoteStream>& stream) override {
    if (!stream)
      return;
    stream->RemoveObserver(observer_);
    stream->AddObserver(observer_);
  }
  const std::shared_ptr<EngineStreamObserver>& observer() const { return observer_; }

 private:
  const std::shared_ptr<RelayUserId> user_id_override_;
  const std::shared_ptr<StreamEventBridge> bridge_;
  const std::shared_ptr<EngineStreamObserver> observer_;
};

}  // namespace

EngineCollaborators DefaultEngineCollaborators() {
  EngineCollaborators c;
  c.settings = [] { return std::make_unique<SessionSettingsManager>(); };
  c.network = [](RtcEngineImpl&) { return std::make_unique<SessionNetworkTracker>(); };
  c.stats = [](RtcEngineImpl& engine) { return std::make_shared<SessionStatsReporter>(engine.creation_extras()); };
  c.log_manager = [] { return std::make_shared<SessionLogManager>(); };
  c.device_monitor = [](RtcEngineImpl&) { return std::make_unique<DeviceMonitorLinux>(); };
  c.audio_devices = [](RtcEngineImpl& engine) -> std::shared_ptr<EngineAudioDeviceManager> {
    auto manager = std::make_shared<RtcEngineAudioDeviceManagerImpl>(&engine, engine.audio_async_execute());
    std::shared_ptr<zuv::base::ZuvFactory> factory = engine.GetZuvFactory();
    manager->Init(manager, factory ? factory->GetDeviceCtl() : nullptr);
    manager->SetRecordingDataMute(false);
    return manager;
  };
  c.publish = [](RtcEngineImpl& engine) { return MakeEnginePublishSubscribe(engine); };
  c.audio_group = [](RtcEngineImpl& engine) { return MakeEngineAudioGroup(engine); };
  c.volume = [](RtcEngineImpl& engine) { return MakeEngineVolumeIndication(engine); };
  c.video = [](RtcEngineImpl& engine) { return MakeEngineVideoFeatures(engine); };
  c.messaging = [](RtcEngineImpl& engine) { return MakeEngineMessaging(engine); };
  c.subtitles = [](RtcEngineImpl& engine) { return MakeEngineSubtitles(engine); };
  c.private_interface = [](RtcEngineImpl& engine) { return priv::MakeRtcPrivateInterface(engine); };
  c.stream_relay = [](const StreamRelayParams& params) { return std::make_shared<SessionStreamRelay>(params); };
  c.participant_observer = [](const std::string& user_id, std::weak_ptr<EngineParticipantEvents> engine) {
    return std::make_shared<EngineParticipantObserver>(user_id, std::move(engine));
  };
  return c;
}

}  // namespace vela::rtc
