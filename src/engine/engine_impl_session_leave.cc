// Leave: LeaveChannel, the session's end and the conference leave results.
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/conference/client/conference_room_info.h"
#include "src/engine/engine_impl.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/engine/engine_impl_internal.h"
#include "src/session/engine_session_support.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/scheduling/http_dns_client.h"

namespace vela::rtc {

int RtcEngineImpl::LeaveChannel() {
  VELA_LOG(INFO) << "[API] LeaveChannel";
  if (auto video = Load(video_))
    video->StopVideoDump();
  StopPing();
  return leaveChannelInternal(0);
}

int RtcEngineImpl::leaveChannelInternal(int call_from) {
  std::lock_guard<std::recursive_mutex> leave_lock(leave_mutex_);
  const std::string join_id = CurrentJoinId();
  VELA_LOG(INFO) << "leaveChannelInternal start, call_from:" << call_from << ", joinId:" << join_id;
  // Step 2.
  SessionRecordFields ids = SessionRecord(join_id);
  ReportSessionEvent(BuildLeaveRecord(ids, EngineNowMs()));
  if (auto stats = Load(engine_stats_))
    stats->ReportApiEvent("LeaveChannel", "");
  // Step 3.
  {
    std::lock_guard<std::mutex> lock(remote_audio_mutes_mutex_);
    remote_audio_mutes_.clear();
  }
  // Step 4.
  if (room_state_.load() == kRoomIdle) {
    VELA_LOG(WARNING) << "originally no in channel";
    if (auto priv = Load(private_interface_))
      priv->HandleLeaveChannelWrongState();
    return 0;
  }
  // Step 5.
  std::string conference_id;
  {
    std::lock_guard<std::recursive_mutex> lock(conference_info_mutex_);
    if (conference_info_)
      conference_id = conference_info_->id;
  }
  // Step 6: copies of the identity; the room is idle from here on.
  std::string participant_id;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    participant_id = participant_id_;
  }
  room_state_.store(kRoomIdle);
  // Step 7.
  if (auto group = Load(audio_group_))
    group->Reset();
  // The data-sync client's events stop before its users let it go.
  ReleaseDsClient();
  if (auto rtm = Load(rtm_client_))
    rtm->OnLeave();
  // The local tracks stop their publications before the conference leave.
  if (auto video = Load(video_))
    video->UnInitTracksForLeave();
  // Step 8.
  auto client = conference_client();
  if (client) {
    client->RemoveObserver(std::weak_ptr<zuv::conference::ConferenceClientObserver>(weak_self()));
    {
      std::lock_guard<std::mutex> lock(join_sessions_mutex_);
      join_sessions_[join_id] = client;
    }
    set_conference_client(nullptr);
    if (auto subtitles = Load(subtitle_manager_)) {
      subtitles->ResetSession();
      subtitles->DropDsClient();
    }
    VELA_LOG(INFO) << "start leave mvx channel, joinId:" << join_id;
    std::weak_ptr<RtcEngineImpl> weak = weak_self();
    auto result = [weak, join_id, call_from, conference_id, ids](bool success) {
      auto engine = weak.lock();
      if (!engine)
        return;
      engine->OnLeaveMvxResult(success, join_id, call_from, conference_id, ids);
    };
    client->Leave([result] { result(true); },
                  [result](std::unique_ptr<zuv::base::Exception> error) {
                    if (error)
                      VELA_LOG(WARNING) << "leave mvx channel failed: " << error->Message();
                    result(false);
                  });
  } else {
    VELA_LOG(INFO) << "no need leave mvx channel, joinId:" << join_id;
    if (call_from == 0)
      handleWhenLeaveSuccess(conference_id, join_id);
  }
  // Step 9.
  if (auto priv = Load(private_interface_))
    priv->ResetJoinState();
  // Step 10.
  if (engine_network_)
    engine_network_->Stop();
  // Steps 11 to 13.
  ClearSessionMaps();
  // Step 14.
  {
    std::lock_guard<std::recursive_mutex> lock(conference_info_mutex_);
    conference_info_.reset();
  }
  if (pause_log_after_leave_.load()) {
    if (auto log = Load(log_manager_))
      log->SetLogPaused(true);
  }
  if (options_.stop_http_dns_refresh)
    options_.stop_http_dns_refresh();
  else
    HttpDnsClient::GetInstance()->StopRefresh();
  // Step 15.
  VELA_LOG(INFO) << "leaveChannelInternal end, call_from:" << call_from;
  if (!client)
    EndLogSession(ids.channel_id, ids.app_id, ids.user_id);
  return 0;
}

void RtcEngineImpl::ClearSessionMaps() {
  // Each map under its own lock, never two at once.
  {
    std::lock_guard<std::mutex> lock(pending_streams_mutex_);
    pending_streams_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(stream_relays_mutex_);
    stream_relays_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(participant_observers_mutex_);
    participant_observers_.clear();
  }
  // Every user record goes, and the channel audio's state; the wishes and
  // defaults stay for the next join.
  if (auto remote = Load(remote_manager_))
    remote->Reset();
  // The subscriptions end with the session; the devices stop.
  if (auto publish = Load(publish_)) {
    publish->ClearSubscriptions();
    publish->StopAudioRecording();
    publish->StopAudioPlayout();
  }
  {
    std::lock_guard<std::mutex> lock(components_mutex_);
    if (sync_state_thread_)
      sync_state_thread_->Clear();
  }
  {
    std::lock_guard<std::mutex> lock(remote_status_mutex_);
    remote_sdk_types_.clear();
    remote_status_texts_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(last_sent_status_mutex_);
    last_sent_status_text_.clear();
  }
  VELA_LOG(INFO) << "leave - pub unint";
}

void RtcEngineImpl::OnLeaveMvxResult(bool success, const std::string& join_id, int call_from,
                                     const std::string& conference_id, const SessionRecordFields& ids) {
  {
    std::lock_guard<std::mutex> lock(join_sessions_mutex_);
    join_sessions_.erase(join_id);
  }
  VELA_LOG(INFO) << "leave mvx channel success:" << (success ? 1 : 0) << ", joinId:" << join_id;
  if (call_from == 0) {
    if (success) {
      handleWhenLeaveSuccess(conference_id, join_id);
    } else if (auto dispatcher = Load(event_dispatcher_)) {
      dispatcher->OnLeaveChannelResult(RTC_FROM_HERE, -1, RtcEngineStats());
    }
  }
  // A late result of an earlier session never closes the log folder of a
  // session that started since.
  if (CurrentJoinId() == join_id)
    EndLogSession(ids.channel_id, ids.app_id, ids.user_id);
}

}  // namespace vela::rtc
