// Remote participants: join, re-join with a new participant id, leave.
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/streams/conference_remote_stream.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_internal.h"

namespace vela::rtc {

void RtcEngineImpl::OnParticipantJoined(std::shared_ptr<zuv::conference::Participant> participant) {
  handleWhenParticipantJoined(std::move(participant));
}

void RtcEngineImpl::handleWhenParticipantJoined(std::shared_ptr<zuv::conference::Participant> participant) {
  if (!participant)
    return;
  const std::string user_id = participant->UserId();
  const std::string participant_id = participant->Id();
  const std::string nick = participant->Nickname();
  std::string app_id;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    app_id = app_id_;
  }
  if (participant_id.empty() || user_id.empty()) {
    VELA_LOG(ERROR) << "uid:" << user_id << ", participant_id:" << participant_id;
    return;
  }
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  EngineRemoteUser old_user = remote->GetRemoteUser(user_id);
  if (!old_user.uid.empty() && old_user.participant_id != participant_id) {
    VELA_LOG(WARNING) << "another user with same uid joined, uid:" << user_id
                      << ", old_pid:" << old_user.participant_id << ", new_pid:" << participant_id;
    const auto streams = old_user.streams;
    for (const auto& entry : streams)
      OnStreamEnd(user_id, entry.first);
    OnParticipantLeft(user_id);
    // The offline notice (posted on the registry thread) goes out before the
    // online notice below.
    remote->Flush();
  }
  // The record is written on "sub-task-thread", after every record change
  // posted before it (the old participant's leave above included), and is
  // there when this returns: a join of the same user right after this one
  // finds it and is handled as a rejoin.
  remote->Invoke(RTC_FROM_HERE, [&remote, &user_id, &participant_id, &nick, &app_id] {
    RTC_DCHECK(remote->IsCurrent());
    EngineRemoteUser user = remote->GetOrAddRemoteUser(user_id);
    user.uid = user_id;
    user.participant_id = participant_id;
    user.display_name = nick;
    user.app_id = app_id;
    user.online = true;
    remote->UpdateRemoteUser(user_id, user);
  });
  if (collaborators_.participant_observer) {
    std::shared_ptr<zuv::conference::ParticipantObserver> observer =
        collaborators_.participant_observer(user_id, std::weak_ptr<EngineParticipantEvents>(weak_self()));
    bool registered = false;
    if (observer) {
      std::lock_guard<std::mutex> lock(participant_observers_mutex_);
      registered = participant_observers_.emplace(user_id, observer).second;
    }
    if (registered) {
      participant->RemoveObserver(observer);
      participant->AddObserver(observer);
    }
  }
  VELA_LOG(INFO) << "remote user online, uid:" << user_id << ", participant_id:" << participant_id
                 << ", nick:" << nick;
  auto priv = Load(private_interface_);
  if (priv)
    priv->AddUser(user_id, participant_id, nick);
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnRemoteUserOnLineNotify(RTC_FROM_HERE, user_id,
                                         static_cast<int>(EngineNowMs() - join_start_ms_.load()));
  auto rtm = Load(rtm_client_);
  if (rtm)
    rtm->OnParticipantJoined(user_id, participant_id);
  // After the record write posted above, so the new user is in the hall.
  remote->Post(RTC_FROM_HERE, [weak = weak_self()] {
    if (auto engine = weak.lock())
      engine->NotifyHallMemberList();
  });

  // Streams that arrived before their owner.
  std::unique_lock<std::mutex> lock(pending_streams_mutex_);
  if (pending_streams_.empty())
    return;
  const auto pending = pending_streams_;
  for (const auto& [stream_id, stream] : pending) {
    if (!stream || stream->OwnerId() != participant_id)
      continue;
    pending_streams_.erase(stream_id);
    VELA_LOG(INFO) << "now need handle stream add, uid:" << user_id << ", participant_id:" << participant_id
                   << ", stream_id:" << stream_id;
    lock.unlock();
    {
      std::lock_guard<std::mutex> relays(stream_relays_mutex_);
      auto relay = stream_relays_.find(stream_id);
      if (relay != stream_relays_.end() && relay->second)
        relay->second->SetUserId(user_id);
    }
    HandleWhenStreamAdd(stream);
    lock.lock();
  }
}

void RtcEngineImpl::OnParticipantLeft(const std::string& user_id) {
  if (user_id.empty())
    return;
  auto remote = Load(remote_manager_);
  if (remote) {
    EngineRemoteUser user = remote->GetRemoteUser(user_id);
    auto rtm = Load(rtm_client_);
    if (!user.uid.empty() && rtm)
      rtm->OnParticipantLeft(user_id, user.participant_id);
    // Removed on "sub-task-thread" before this returns, as the join writes
    // its record: a join of the same user right after the leave finds no
    // record and is not handled as a rejoin a second time.
    remote->Invoke(RTC_FROM_HERE, [&remote, &user_id] { remote->RemoveRemoteUser(user_id); });
    PostOfflineNotice(user_id);
  }
  auto priv = Load(private_interface_);
  if (priv)
    priv->RemoveUser(user_id);
  {
    std::lock_guard<std::mutex> lock(participant_observers_mutex_);
    participant_observers_.erase(user_id);
  }
  std::lock_guard<std::mutex> lock(remote_status_mutex_);
  remote_sdk_types_.erase(user_id);
  remote_status_texts_.erase(user_id);
}

void RtcEngineImpl::PostOfflineNotice(const std::string& user_id) {
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  remote->Post(RTC_FROM_HERE, [weak, user_id] {
    auto engine = weak.lock();
    if (!engine)
      return;
    VELA_LOG(INFO) << "remote user offline, uid:" << user_id;
    auto dispatcher = engine->Load(engine->event_dispatcher_);
    if (dispatcher)
      dispatcher->OnRemoteUserOffLineNotify(RTC_FROM_HERE, user_id, RtcEngineUserOfflineQuit);
    engine->NotifyHallMemberList();
  });
}

void RtcEngineImpl::GetRemoteUserInto(const std::string& user_id, EngineRemoteUser* user) {
  if (!user)
    return;
  auto remote = Load(remote_manager_);
  *user = remote ? remote->GetRemoteUser(user_id) : EngineRemoteUser();
}

}  // namespace vela::rtc
