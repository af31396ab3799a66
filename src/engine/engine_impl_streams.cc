// Remote streams: add, update, end, pending streams and lookups.
#include <limits>

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_remote_stream.h"
#include "sdk/conference/client/conference_room_info.h"
#include "src/engine/engine_impl.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

namespace {

// A decimal int attribute; false (and `out` untouched) for anything else.
bool ParseIntAttribute(const std::string& text, int* out) {
  if (text.empty() || text.size() > 11)
    return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1)
      return false;
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + (text[i] - '0');
  }
  if (negative)
    value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return false;
  *out = static_cast<int>(value);
  return true;
}

int DefaultTrackId(int video_source) { return video_source == 1 ? 1 : video_source == 2 ? 2 : -1; }

int DefaultTrackKind(int video_source, int audio_source) {
  if (video_source == 1)
    return 1;
  if (video_source == 2)
    return 2;
  return audio_source != 5 ? 0 : 1;
}

void ReadTrackAttributes(const zuv::conference::StreamAttributes& attributes, int video_source,
                         int audio_source, EngineRemoteStreamInfo* info) {
  info->trackId = DefaultTrackId(video_source);
  info->trackKind = DefaultTrackKind(video_source, audio_source);
  auto it = attributes.find("client_track_id");
  if (it != attributes.end())
    ParseIntAttribute(it->second, &info->trackId);
  it = attributes.find("client_track_kind");
  if (it != attributes.end())
    ParseIntAttribute(it->second, &info->trackKind);
  it = attributes.find("client_custom_label");
  if (it != attributes.end())
    info->customLabel = it->second;
}

}  // namespace

void RtcEngineImpl::OnStreamAdded(std::shared_ptr<zuv::conference::RemoteStream> stream) {
  if (!stream)
    return;
  HandleWhenStreamAdd(stream);
  if (IsMixedStreamOwner(stream->OwnerId())) {
    auto priv = Load(private_interface_);
    if (priv)
      priv->HandleMcuStreamAdded(stream);
  }
}

void RtcEngineImpl::OnStreamAdded(std::shared_ptr<zuv::conference::RemoteMixedStream> mixed) {
  if (!mixed)
    return;
  auto stream = GetRemoteStream(mixed->Id());
  if (!stream) {
    VELA_LOG(INFO) << "OnStreamAdded, could not find remote stream for mixed stream, id:" << mixed->Id();
    return;
  }
  OnStreamAdded(stream);
}

void RtcEngineImpl::OnStreamUpdated(std::shared_ptr<zuv::conference::RemoteStream> updated) {
  if (!updated)
    return;
  auto stream = GetRemoteStream(updated->Id());
  if (!stream) {
    VELA_LOG(INFO) << "OnStreamUpdated, could not find remote stream, id:" << updated->Id();
    return;
  }
  HandleWhenStreamUpdate(stream, 0);
}

std::shared_ptr<zuv::conference::RemoteStream> RtcEngineImpl::GetRemoteStream(const std::string& stream_id) {
  std::lock_guard<std::recursive_mutex> lock(conference_info_mutex_);
  if (!conference_info_)
    return nullptr;
  if (conference_info_->lookup_by_index())
    return std::dynamic_pointer_cast<zuv::conference::RemoteStream>(conference_info_->FindRemoteStream(stream_id));
  for (const auto& entry : conference_info_->Streams())
    if (entry && entry->Id() == stream_id)
      return std::dynamic_pointer_cast<zuv::conference::RemoteStream>(entry);
  return nullptr;
}

void RtcEngineImpl::HandleWhenStreamAdd(std::shared_ptr<zuv::conference::RemoteStream> stream) {
  if (!stream)
    return;
  const std::string owner = stream->OwnerId();
  if (owner == participant_id())
    return;
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  EngineRemoteUser user = remote->GetRemoteUserByParticipantId(owner);
  const std::string stream_id = stream->Id();
  const auto sources = stream->Source();
  EngineRemoteStreamInfo info;
  ReadTrackAttributes(stream->Attributes(), sources.second, sources.first, &info);
  if (collaborators_.stream_relay) {
    std::lock_guard<std::mutex> lock(stream_relays_mutex_);
    if (stream_relays_.count(stream_id) == 0) {
      StreamRelayParams params;
      params.user_id = user.userId;
      params.track_id = info.trackId;
      params.stream_id = stream_id;
      params.video_source = sources.second;
      params.audio_source = sources.first;
      params.engine = std::weak_ptr<EngineStreamEvents>(weak_self());
      std::shared_ptr<EngineStreamRelay> relay = collaborators_.stream_relay(params);
      if (relay) {
        relay->SetDetailedObserver(detailed_stream_observer_.load());
        stream_relays_.emplace(stream_id, relay);
        relay->Observe(stream);
      }
    }
  }
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  remote->Post(RTC_FROM_HERE, [weak, stream, owner] {
    if (auto engine = weak.lock())
      engine->StreamAddWork(stream, owner);
  });
}

void RtcEngineImpl::StreamAddWork(std::shared_ptr<zuv::conference::RemoteStream> stream, const std::string& owner) {
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  EngineRemoteStreamInfo info;
  info.streamId = stream->Id();
  const auto sources = stream->Source();
  info.audioSource = sources.first;
  info.videoSource = sources.second;
  info.videoStatus = stream->VideoStatus();
  info.audioStatus = stream->AudioStatus();
  info.stream = stream;
  ReadTrackAttributes(stream->Attributes(), info.videoSource, info.audioSource, &info);

  EngineRemoteUser user = remote->GetRemoteUserByParticipantId(owner);
  if (user.userId.empty()) {
    VELA_LOG(INFO) << "remote stream arrived before particpant joined, participant_id:" << owner
                   << ", stream_id:" << info.streamId;
    std::lock_guard<std::mutex> lock(pending_streams_mutex_);
    pending_streams_[info.streamId] = stream;
    return;
  }
  VELA_LOG(INFO) << "remote user stream add, uid:" << user.userId << ", participant_id:" << owner
                 << ", stream_id:" << info.streamId << ", video_type:" << info.videoSource
                 << ", video_status:" << info.videoStatus << ", audio_type:" << info.audioSource
                 << ", audio_status:" << info.audioStatus << ", track_id:" << info.trackId
                 << ", track_kind:" << info.trackKind << ", custom_label:" << info.customLabel;
  user.streams[info.streamId] = info;
  remote->UpdateRemoteUser(user.userId, user);
  auto priv = Load(private_interface_);
  if (priv) {
    if (info.audioSource != 5)
      priv->AddTrack(user.userId, stream, 1, 1);
    if (info.videoSource != 5)
      priv->AddTrack(user.userId, stream, info.trackId, 2);
  }
  notifyRemoteTrackAvailable(user);
  auto publish = Load(publish_);
  if ((info.videoSource == 1 || info.videoSource == 2) && publish)
    publish->SubscribeInternal(user.userId);
  auto dispatcher = Load(event_dispatcher_);
  if (!dispatcher)
    return;
  if (info.videoSource == 1 || info.videoSource == 2) {
    const bool muted = info.videoStatus != "active";
    VELA_LOG(INFO) << "notify user video mute, uid:" << user.userId << ", track:" << info.videoSource
                   << ", mute:" << (muted ? 1 : 0);
    dispatcher->OnUserVideoMuted(RTC_FROM_HERE, user.userId, muted, RtcEngineVideoTrack(info.videoSource));
  }
  if (info.audioSource != 5) {
    const bool muted = info.audioStatus != "active";
    VELA_LOG(INFO) << "notify user audio mute, uid:" << user.userId << ", mute:" << (muted ? 1 : 0);
    dispatcher->OnUserAudioMuted(RTC_FROM_HERE, user.userId, muted);
  }
}

void RtcEngineImpl::notifyRemoteTrackAvailable(const EngineRemoteUser& user) {
  const int video = (user.HasCamera() ? 1 : 0) + (user.HasScreenSharing() ? 2 : 0);
  const int audio = user.HasAudio() ? 1 : 0;
  VELA_LOG(INFO) << "notify remote track available, uid:" << user.userId << ", video_track:" << video
                 << ", audio_track:" << audio;
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnRemoteTrackAvailableNotify(RTC_FROM_HERE, user.userId, RtcEngineAudioTrack(audio),
                                             RtcEngineVideoTrack(video));
}

void RtcEngineImpl::HandleWhenStreamUpdate(std::shared_ptr<zuv::conference::RemoteStream> stream, int update_kind) {
  if (!stream)
    return;
  const std::string owner = stream->OwnerId();
  if (owner == participant_id())
    return;
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  remote->Post(RTC_FROM_HERE, [weak, stream, update_kind, owner] {
    if (auto engine = weak.lock())
      engine->StreamUpdateWork(stream, update_kind, owner);
  });
}

void RtcEngineImpl::StreamUpdateWork(std::shared_ptr<zuv::conference::RemoteStream> stream, int update_kind,
                                     const std::string& owner) {
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  EngineRemoteUser user = remote->GetRemoteUserByParticipantId(owner);
  if (user.userId.empty())
    return;
  const std::string stream_id = stream->Id();
  auto it = user.streams.find(stream_id);
  if (it == user.streams.end())
    return;
  if (it->second.stream != stream) {
    VELA_LOG(ERROR) << "remote user stream update. but stream ptr is changed";
    return;
  }
  VELA_LOG(INFO) << "remote user stream update, uid:" << user.userId << ", participant_id:" << owner
                 << ", stream_id:" << stream_id << ", video_type:" << stream->Source().second
                 << ", video_status:" << stream->VideoStatus() << ", track_id:" << it->second.trackId
                 << ", track_kind:" << it->second.trackKind << ", custom_label:" << it->second.customLabel;
  if (update_kind != 0)
    return;
  remote->SetStreamChanged(user.userId, 1);
  remote->AddSubscribeTask(user.userId, 1);
  auto publish = Load(publish_);
  if (publish) {
    const std::string uid = user.userId;
    remote->Post(RTC_FROM_HERE, [publish, uid] { publish->ProcessSubscribeTask(uid, 1, false, false); });
  }
}

void RtcEngineImpl::OnStreamEnd(const std::string& user_id, const std::string& stream_id) {
  VELA_LOG(INFO) << "remote user stream remove, uid:" << user_id << ", stream_id:" << stream_id;
  {
    std::lock_guard<std::mutex> lock(stream_relays_mutex_);
    stream_relays_.erase(stream_id);
  }
  // A stream that ends before its owner joined is never added.
  {
    std::lock_guard<std::mutex> lock(pending_streams_mutex_);
    pending_streams_.erase(stream_id);
  }
  auto video = Load(video_);
  if (video)
    video->EraseRemoteView(stream_id);
  auto publish = Load(publish_);
  if (publish)
    publish->EraseSubscription(stream_id);
  auto remote = Load(remote_manager_);
  if (remote) {
    std::weak_ptr<RtcEngineImpl> weak = weak_self();
    remote->Post(RTC_FROM_HERE, [weak, user_id, stream_id] {
      if (auto engine = weak.lock())
        engine->StreamEndWork(user_id, stream_id);
    });
  }
  auto priv = Load(private_interface_);
  if (priv)
    priv->RemoveTrackByStreamId(user_id, stream_id);
}

void RtcEngineImpl::StreamEndWork(const std::string& user_id, const std::string& stream_id) {
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  EngineRemoteUser user = remote->GetRemoteUser(user_id);
  if (user.userId.empty())
    return;
  auto it = user.streams.find(stream_id);
  if (it == user.streams.end())
    return;
  auto publish = Load(publish_);
  if (it->second.videoSource == 1) {
    if (publish) {
      publish->HandleSubscribeVideoStreamTypeState(user_id, false, user.camera.preferLevel);
      publish->HandleSubscribeVideoState(user_id, false, 1);
    }
    user.camera.ResetVideo();
  } else if (it->second.videoSource == 2) {
    if (publish)
      publish->HandleSubscribeScreenState(user_id, false, 1);
    user.screen.ResetVideo();
  }
  user.streams.erase(it);
  remote->UpdateRemoteUser(user_id, user);
  if (publish)
    publish->SubscribeInternal(user_id);
  notifyRemoteTrackAvailable(user);
}

int RtcEngineImpl::GetRemoteStreamRendererDetail(const char* uid, RtcEngineVideoTrack track,
                                                 RtcEngineRendererDetail& detail) {
  if (!uid || !*uid) {
    VELA_LOG(INFO) << "uid is empty";
    return 0;
  }
  auto remote = Load(remote_manager_);
  if (!remote)
    return 0;
  EngineRemoteUser user = remote->GetRemoteUser(uid);
  if (user.userId.empty())
    return 0;
  const int wanted = static_cast<int>(track);
  if (wanted != 1 && wanted != 2)
    return 0;
  std::string stream_id;
  for (const auto& entry : user.streams) {
    if (entry.second.videoSource == wanted) {
      stream_id = entry.second.streamId;
      break;
    }
  }
  if (stream_id.empty())
    return 0;
  std::lock_guard<std::mutex> lock(stream_relays_mutex_);
  auto relay = stream_relays_.find(stream_id);
  if (relay == stream_relays_.end() || !relay->second)
    return 0;
  return relay->second->GetRendererDetail(detail);
}

}  // namespace vela::rtc
