// Join and rejoin outcomes, leave success and the detailed stream observer.
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/conference/client/conference_room_info.h"
#include "src/api/engine_error_code.h"
#include "src/api/engine_wrapper_log_settings.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_internal.h"
#include "src/logging/log_file_utils.h"
#include "src/logging/log_manager.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/http_dns_client.h"

namespace vela::rtc {

namespace {
constexpr int kJoinChannelFailed = 0x1030202;

std::string OutcomeEvent(const char* event, int64_t date) {
  return CompactJsonObject()
      .Add("logCatgory", "room_stats")
      .Add("module", "conference")
      .Add("event", event)
      .AddRaw("date", std::to_string(date))
      .Finish();
}

std::string FailureEvent(const char* event, int code, const std::string& reason) {
  return CompactJsonObject()
      .Add("logCatgory", "room_stats")
      .Add("module", "conference")
      .Add("event", event)
      .AddRaw("date", std::to_string(EngineNowMs()))
      .AddRaw("code", std::to_string(code))
      .Add("reason", reason)
      .Finish();
}
}  // namespace

void RtcEngineImpl::SendOperationalEvent(const std::string& event) {
  auto stats = Load(engine_stats_);
  if (stats)
    stats->SendStatsEvent(event);
}

void RtcEngineImpl::handleWhenJoinSuccess(std::shared_ptr<zuv::conference::ConferenceRoomInfo> info) {
  if (!info)
    return;
  // Steps 1 to 3.
  room_state_.store(2);
  const int64_t success_ms = EngineNowMs();
  join_success_ms_.store(success_ms);
  {
    std::lock_guard<std::recursive_mutex> lock(conference_info_mutex_);
    conference_info_ = info;
  }
  std::string user_id, participant_id, room_id, channel_id, user_name, app_id, join_id;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    if (info->self_participant) {
      user_id_ = info->self_participant->UserId();
      participant_id_ = info->self_participant->Id();
    }
    room_id_ = info->id;
    user_id = user_id_;
    participant_id = participant_id_;
    room_id = room_id_;
    channel_id = channel_id_;
    user_name = user_name_;
    app_id = app_id_;
    join_id = join_id_;
  }
  // Steps 4 and 5.
  if (auto subtitles = Load(subtitle_manager_))
    subtitles->SetIds(room_id, user_id, participant_id);
  auto rtm = Load(rtm_client_);
  if (rtm)
    rtm->SetAgentUserId(user_id);
  // Step 6.
  const int64_t elapsed = success_ms - join_start_ms_.load();
  const int64_t remaining = info->time_left;
  VELA_LOG(INFO) << "join channel success, roomId:" << room_id << ", room_name:" << channel_id
                 << ", my_uid:" << user_id << ", my_pid:" << participant_id << ", remaining_time:" << remaining
                 << ", elapsed:" << elapsed << ", streams size:" << info->StreamCount() << ", joinId:" << join_id;
  // Steps 7 to 9.
  auto stats = Load(engine_stats_);
  if (stats)
    stats->OnJoinSuccess(user_id, user_name, participant_id, app_id, room_id, success_ms);
  if (engine_network_)
    engine_network_->OnConnectedAfterJoin();
  SendOperationalEvent(CompactJsonObject()
                           .Add("logCatgory", "room_stats")
                           .Add("module", "conference")
                           .Add("event", "join_detail")
                           .AddRaw("date", std::to_string(success_ms))
                           .AddRaw("congslb", std::to_string(join_start_ms_.load()))
                           .AddRaw("conmvx", std::to_string(conference_join_start_ms_.load()))
                           .AddRaw("finish", std::to_string(success_ms))
                           .Finish());
  // Step 10: the debug folder lies beside the session folders (never in
  // one, which is uploaded); none without a log root.
  auto video = Load(video_);
  {
    const std::string folder = VideoDebugFolder();
    if (!folder.empty() && CreateDirectoryRecursively(folder.c_str()) == 0 && video)
      video->StartVideoDump(folder);
  }
  // Step 11.
  auto priv = Load(private_interface_);
  if (priv) {
    priv->SetLocalUser(user_id, participant_id, "ME");
    priv->KeepLogSession();
  }
  // Step 12.
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher) {
    dispatcher->OnJoinChannelResult(RTC_FROM_HERE, 0, channel_id, user_id, static_cast<int>(elapsed));
    std::vector<std::string> groups;
    {
      std::lock_guard<std::mutex> lock(info->groups_mutex);
      groups = info->group_ids;
    }
    dispatcher->OnListAllAudioGroups(RTC_FROM_HERE, groups);
    NotifyHallMemberList();
    if (remaining > 0)
      dispatcher->OnChannelRemainingTimeNotify(RTC_FROM_HERE, static_cast<int>(remaining));
  }
  // Step 13.
  if (video)
    video->HandlePublishWhenJoined();
  // Step 14.
  for (const auto& participant : info->Participants()) {
    if (!participant)
      continue;
    if (participant->UserId().empty() || participant->Id() == participant_id || participant->UserId() == user_id)
      continue;
    handleWhenParticipantJoined(participant);
  }
  // Step 15.
  for (const auto& entry : info->Streams()) {
    auto stream = std::dynamic_pointer_cast<zuv::conference::RemoteStream>(entry);
    if (!stream)
      continue;
    const std::string origin = stream->OwnerId();
    if (origin == "mcu") {
      const std::string stream_id = stream->Id();
      if (stream_id.find("-common") != std::string::npos) {
        VELA_LOG(INFO) << "join channel success, mcu exist";
        RememberCommonMixedStream(stream);
        auto remote = Load(remote_manager_);
        if (remote && remote->DefaultSubscribeAudio())
          SubscribeAllRemoteAudioStreams(true);
        std::shared_ptr<zuv::conference::RemoteStream> kept;
        {
          std::lock_guard<std::mutex> lock(mixed_stream_mutex_);
          kept = mixed_stream_.lock();
        }
        if (kept) {
          auto attributes = kept->Attributes();
          auto view = attributes.find("view");
          auto group = Load(audio_group_);
          if (view != attributes.end() && group)
            group->SetHallStream(view->second, stream_id);
        }
      }
    } else {
      HandleWhenStreamAdd(stream);
    }
    if (IsMixedStreamOwner(origin) && priv)
      priv->HandleMcuStreamAdded(stream);
  }
  // Step 16.
  if (options_.start_http_dns_refresh)
    options_.start_http_dns_refresh();
  else
    HttpDnsClient::GetInstance()->StartRefresh();
  // Step 17.
  if (!net_det_enable_.load() || !net_det_fullrange_.load())
    StopPing();
}

void RtcEngineImpl::handleWhenJoinFailed(int code, const std::string& message, bool report) {
  const int old_state = room_state_.exchange(0);
  std::string join_id;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    join_id = join_id_;
  }
  VELA_LOG(ERROR) << "join channel failed, code:" << code << ", msg:" << message << ", joinId:" << join_id;
  if (old_state == 1 && engine_network_)
    engine_network_->OnJoinFailed();
  if (report)
    SendOperationalEvent(FailureEvent("join_failure", code, message));
  auto dispatcher = Load(event_dispatcher_);
  if (!dispatcher)
    return;
  auto priv = Load(private_interface_);
  if (priv)
    priv->KeepLogSession();
  dispatcher->OnJoinChannelResult(RTC_FROM_HERE, code, "", "", 0);
  NotifyOccurError(RTC_FROM_HERE, kJoinChannelFailed, message);
  if (!net_det_enable_.load() || !net_det_fullrange_.load())
    StopPing();
}

void RtcEngineImpl::handleWhenRejoinSuccess() {
  room_state_.store(2);
  std::string join_id;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    join_id = join_id_;
  }
  VELA_LOG(INFO) << "rejoin channel success, joinId:" << join_id;
  auto rtm = Load(rtm_client_);
  if (rtm)
    rtm->HandleWhenRejoinSuccess();
  SendOperationalEvent(OutcomeEvent("rejoin_success", EngineNowMs()));
}

void RtcEngineImpl::handleWhenRejoinFailed(int code, const std::string& message) {
  std::string join_id;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    join_id = join_id_;
  }
  VELA_LOG(ERROR) << "rejoin channel failed, code:" << code << ", msg:" << message << ", joinId:" << join_id;
  if (room_state_.load() != 0) {
    leaveChannelInternal(1);
  } else {
    ReleaseDsClient();
    set_conference_client(nullptr);
    if (auto subtitles = Load(subtitle_manager_))
      subtitles->DropDsClient();
  }
  SendOperationalEvent(FailureEvent("rejoin_failure", code, message));
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher) {
    dispatcher->OnBye(RTC_FROM_HERE, RtcEngineOnByeType(4));
    NotifyOccurError(RTC_FROM_HERE, kJoinChannelFailed, message);
  }
}

void RtcEngineImpl::handleWhenLeaveSuccess(const std::string& channel_id, const std::string& join_id) {
  VELA_LOG(INFO) << "leave channel success, channelId:" << channel_id << ", joinId:" << join_id;
  auto dispatcher = Load(event_dispatcher_);
  if (!dispatcher)
    return;
  auto stats = Load(engine_stats_);
  RtcEngineStats call_stats = stats ? stats->GetCallStats() : RtcEngineStats();
  dispatcher->OnLeaveChannelResult(RTC_FROM_HERE, 0, call_stats);
}

void RtcEngineImpl::EnableDetailedStreamObserver(bool enable) {
  detailed_stream_observer_.store(enable);
  auto video = Load(video_);
  if (video) {
    video->SetDetailedObserver(1, enable);
    video->SetDetailedObserver(2, enable);
  }
  std::lock_guard<std::mutex> lock(stream_relays_mutex_);
  for (auto& entry : stream_relays_)
    if (entry.second)
      entry.second->SetDetailedObserver(enable);
}

}  // namespace vela::rtc
