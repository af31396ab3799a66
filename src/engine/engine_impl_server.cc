// Server connection events, media-service events, the maintenance loop and
// the conference client events that are passed on.
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "src/api/engine_error_code.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/engine/engine_impl.h"

namespace vela::rtc {

void RtcEngineImpl::OnServerDisconnected(int32_t reason) {
  VELA_LOG(INFO) << "OnServerDisconnected, reason:" << reason;
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher) {
    switch (reason) {
      case 1:
        dispatcher->OnBye(RTC_FROM_HERE, RtcEngineOnByeType(1));
        break;
      case 4:
        dispatcher->OnBye(RTC_FROM_HERE, RtcEngineOnByeType(3));
        break;
      case 3:
        dispatcher->OnBye(RTC_FROM_HERE, RtcEngineOnByeType(4));
        break;
      case 2:
        return;
      default:
        break;
    }
  }
  if (room_state_.load() != 0)
    leaveChannelInternal(1);
}

void RtcEngineImpl::OnServerFailover(int code) { VELA_LOG(INFO) << "OnServerFailover, code:" << code; }

void RtcEngineImpl::OnSignalHeartbeatTimeout() {
  VELA_LOG(INFO) << "OnSignalHeartbeatTimeout";
  if (engine_network_)
    engine_network_->OnHeartbeatLost();
}

void RtcEngineImpl::OnSignalHeartbeatAlive() {
  VELA_LOG(INFO) << "OnSignalHeartbeatAlive";
  if (engine_network_)
    engine_network_->OnHeartbeatBack();
}

void RtcEngineImpl::OnServerDeletedChannel(const std::string& cid) {
  if (cid != room_id()) {
    VELA_LOG(WARNING) << "OnServerDeletedChannel: ignore unknown cid: " << cid;
    return;
  }
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnBye(RTC_FROM_HERE, RtcEngineOnByeType(2));
  if (room_state_.load() != 0)
    leaveChannelInternal(1);
}

void RtcEngineImpl::OnServerMigration(const std::string& reason) { OnServerRejoin(reason); }

void RtcEngineImpl::OnServerMigration(const std::string& reason, const std::vector<std::string>&) {
  OnServerMigration(reason);
}

void RtcEngineImpl::OnServerRejoin(const std::string& reason) {
  VELA_LOG(INFO) << "OnServerRejoin, reason: " << reason;
  auto rtm = Load(rtm_client_);
  if (rtm)
    rtm->HandleWhenRejoin();
  StartRejoin();
}

void RtcEngineImpl::OnMvxEvent(const vela::media::StatsItem& item) {
  auto stats = Load(engine_stats_);
  auto dispatcher = Load(event_dispatcher_);
  if (stats)
    stats->HandleMvxEvent(item, dispatcher.get());
  if (engine_network_)
    engine_network_->HandleMvxEvent(item);
  auto volume = Load(volume_info_);
  if (volume)
    volume->HandleMvxEvent(item);
  auto priv = Load(private_interface_);
  if (priv)
    priv->OnMvxEvent(item);
  if (item.type > 2 && IsScreenShareStatsItem(item.code, item.name))
    handleWhenReceiveMvxErrorEvent(item);
  auto publish = Load(publish_);
  if (publish)
    publish->HandleAudioMvxEvent(item);
}

void RtcEngineImpl::handleWhenReceiveMvxErrorEvent(const vela::media::StatsItem& item) {
  int code = EngineErrorCodeFromStatsItem(item.code, item.name);
  if (code == -1)
    return;
  NotifyOccurError(RTC_FROM_HERE_WITH_FUNCTION("handleWhenReceiveMvxErrorEvent"), code,
                   RtcEngine::GetErrorDescription(code));
}

void RtcEngineImpl::LowFreqLoop() {
  auto task = Load(task_thread_);
  if (!task)
    return;
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  task->PostClosure(
      RTC_FROM_HERE_WITH_FUNCTION("LowFreqLoop"),
      [weak] {
        auto engine = weak.lock();
        if (!engine)
          return;
        auto stats = engine->Load(engine->engine_stats_);
        if (stats) {
          std::string address, user, token, app, channel;
          {
            std::lock_guard<std::mutex> lock(engine->session_mutex_);
            address = engine->scheduling_address_;
            user = engine->user_id_;
            token = engine->log_service_token_;
            app = engine->app_id_;
            channel = engine->channel_id_;
          }
          std::weak_ptr<RtcEngineImpl> again = weak;
          stats->RefreshLogServiceToken(address, user, token, app, channel, [again](const std::string& fresh) {
            auto e = again.lock();
            if (!e)
              return;
            std::lock_guard<std::mutex> lock(e->session_mutex_);
            e->log_service_token_ = fresh;
          });
        }
        if (engine->Load(engine->task_thread_))
          engine->LowFreqLoop();
      },
      options_.low_freq_loop_ms);
}

// ---- Conference client events passed on -------------------------------------

void RtcEngineImpl::OnMessageReceived(const std::string&, const std::string&, const std::string&) {}

void RtcEngineImpl::OnRemoteControlStarted(const std::string& controlled, const std::string& controller) {
  auto priv = Load(private_interface_);
  if (priv)
    priv->HandleOnRemoteControlStarted(controlled, controller);
}

void RtcEngineImpl::OnRemoteControlStopped(const std::string&, const std::string&) {
  auto priv = Load(private_interface_);
  if (priv)
    priv->HandleOnRemoteControlStopped();
}

void RtcEngineImpl::OnRemoteControlLocalCandidateUpdated(const std::string& candidates) {
  auto priv = Load(private_interface_);
  if (priv)
    priv->HandleOnRemoteControlLocalCandidateUpdated(candidates);
}

void RtcEngineImpl::OnChannelBroadcastMessage(const std::string& key, const std::vector<uint8_t>& data) {
  auto priv = Load(private_interface_);
  if (priv)
    priv->HandleOnChannelBroadcastMessage(key, data.data(), data.size());
}

void RtcEngineImpl::OnMouseCursorStarted(const std::string& sharer) {
  auto priv = Load(private_interface_);
  if (priv)
    priv->HandleOnMouseCursorStarted(sharer);
}

void RtcEngineImpl::OnMouseCursorStopped(const std::string& sharer) {
  auto priv = Load(private_interface_);
  if (priv)
    priv->HandleOnMouseCursorStopped(sharer);
}

void RtcEngineImpl::OnDataSyncSessionCreate(int type, const std::string& session, const std::string& extra) {
  if (type == 101) {
    auto rtm = Load(rtm_client_);
    if (rtm)
      rtm->OnSessionCreate(type, session, extra);
  } else if (type == 2) {
    VELA_LOG(INFO) << "subtitle session create " << session;
    if (auto subtitles = Load(subtitle_manager_))
      subtitles->OnSessionCreate(session, extra);
  }
}

void RtcEngineImpl::OnDataSyncSessionClose(int type, const std::string& session, const std::string& reason) {
  if (type == 101) {
    auto rtm = Load(rtm_client_);
    if (rtm)
      rtm->OnSessionClose(type, session, reason);
  } else if (type == 2) {
    VELA_LOG(INFO) << "subtitle session close " << session;
    if (auto subtitles = Load(subtitle_manager_))
      subtitles->OnSessionClose(session, reason);
  }
}

}  // namespace vela::rtc
