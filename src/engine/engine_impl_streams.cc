// Remote streams: add, update, end, pending streams and lookups.
#include <limits>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/conference/client/conference_room_info.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/engine/engine_impl.h"

namespace vela::rtc {

namespace {

// A substring test: "-common" may stand anywhere in the id.
bool IsCommonMixedStreamId(const std::string& stream_id) { return stream_id.find("-common") != std::string::npos; }

// True when the reference once pointed at an object, alive or not.
template <class T>
bool WasEverSet(const std::weak_ptr<T>& ref) {
  // An expired reference still owns its control block and so orders differently from an empty one;
  // a reference never assigned, or reset, orders equal to it. That tells "ended" apart from "never
  // there", which lock() cannot do.
  const std::weak_ptr<T> empty;
  return ref.owner_before(empty) || empty.owner_before(ref);
}

// A decimal int attribute; false (and `out` untouched) for anything else.
bool ParseIntAttribute(const std::string& text, int* out) {
  // The longest int, "-2147483648", has 11 characters. The limit also keeps the sum below far
  // inside int64_t, so the range can be checked after the loop.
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
  // "2147483648" passes the digit loop and is refused here. The output is written after this last
  // check, so a caller's default survives a refusal.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return false;
  *out = static_cast<int>(value);
  return true;
}

// Video sources 1 and 2 are their own track ids and any other source gives -1.
int DefaultTrackId(int video_source) { return video_source == 1 ? 1 : video_source == 2 ? 2 : -1; }

// The video source decides first. Without source 1 or 2, audio source 5 gives kind 1 and any other
// audio source gives kind 0.
int DefaultTrackKind(int video_source, int audio_source) {
  if (video_source == 1)
    return 1;
  if (video_source == 2)
    return 2;
  return audio_source != 5 ? 0 : 1;
}

// Defaults are set first and attributes then override them, relying on ParseIntAttribute to leave
// a bad value's target alone. For video source 2, "client_track_id" of "7" gives track 7, while
// "7x" keeps track 2; the kind stays 2 in both cases unless it has its own attribute.
void ReadTrackAttributes(const zuv::conference::StreamAttributes& attributes, int video_source,
                         int audio_source, EngineRemoteStreamInfo* info) {
  info->track_id = DefaultTrackId(video_source);
  info->track_kind = DefaultTrackKind(video_source, audio_source);
  auto it = attributes.find("client_track_id");
  if (it != attributes.end())
    ParseIntAttribute(it->second, &info->track_id);
  it = attributes.find("client_track_kind");
  if (it != attributes.end())
    ParseIntAttribute(it->second, &info->track_kind);
  it = attributes.find("client_custom_label");
  if (it != attributes.end())
    info->custom_label = it->second;
}

}  // namespace

// Stores the stream as the current common mixed stream and lets one relay watch it. The relay is
// made for the first such stream and reused for later ones, which reach it through Observe.
void RtcEngineImpl::RememberCommonMixedStream(const std::shared_ptr<zuv::conference::RemoteStream>& stream) {
  std::shared_ptr<EngineStreamRelay> relay;
  {
    std::lock_guard<std::mutex> lock(mixed_stream_mutex_);
    mixed_stream_ = stream;
    if (!mixed_stream_relay_ && collaborators_.stream_relay) {
      auto sources = stream->Source();
      StreamRelayParams params;
      params.user_id = stream->UserId();
      params.track_id = -1;
      params.stream_id = stream->Id();
      params.audio_source = sources.first;
      params.video_source = sources.second;
      params.engine = std::weak_ptr<EngineStreamEvents>(weak_self());
      mixed_stream_relay_ = collaborators_.stream_relay(params);
    }
    relay = mixed_stream_relay_;
  }
  // Observe runs after mixed_stream_mutex_ is released. The relay holds a way back into the
  // engine, and OnStreamEnd takes the same non-recursive mutex.
  if (relay)
    relay->Observe(stream);
}

// Sorts new streams by owner: a participant's stream goes on to HandleWhenStreamAdd, a common
// mixed stream replaces the remembered one, and the private interface is told of mixed streams in
// a separate step. A null stream is ignored.
void RtcEngineImpl::OnStreamAdded(std::shared_ptr<zuv::conference::RemoteStream> stream) {
  if (!stream)
    return;
  const std::string owner = stream->OwnerId();
  if (owner != "mcu") {
    HandleWhenStreamAdd(stream);
  } else if (IsCommonMixedStreamId(stream->Id())) {
    // A common mixed stream after the join (a new one after a media-server
    // restart among them) replaces the remembered one, as the join walk
    // does; the channel audio then follows it when wanted. Other mixed
    // streams belong to no user and only reach the private interface.
    const std::string stream_id = stream->Id();
    VELA_LOG(INFO) << "common mixed stream added, stream_id:" << stream_id;
    // Done before the subscription request below, so that the request is made with the new stream
    // already in place.
    RememberCommonMixedStream(stream);
    auto attributes = stream->Attributes();
    auto view = attributes.find("view");
    auto group = Load(audio_group_);
    if (view != attributes.end() && group)
      group->SetHallStream(view->second, stream_id);
    auto remote = Load(remote_manager_);
    auto publish = Load(publish_);
    if (remote && publish && remote->GetChannelAudioUser().audio.want_sub)
      publish->SubscribeMcuAudio(true);
  }
  if (IsMixedStreamOwner(owner)) {
    auto priv = Load(private_interface_);
    if (priv)
      priv->HandleMcuStreamAdded(stream);
  }
}

void RtcEngineImpl::OnStreamAdded(std::shared_ptr<zuv::conference::RemoteMixedStream> mixed) {
  if (!mixed)
    return;
  // The mixed object serves only as an id. The matching RemoteStream is looked up and passed to
  // the other overload, so both entry points share one path.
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
  // The stream handed on comes from the conference info, not from the argument, because
  // StreamUpdateWork later compares it by pointer with the stream kept in the user's record.
  auto stream = GetRemoteStream(updated->Id());
  if (!stream) {
    VELA_LOG(INFO) << "OnStreamUpdated, could not find remote stream, id:" << updated->Id();
    return;
  }
  HandleWhenStreamUpdate(stream, 0);
}

// Finds a stream by id, through the index when the conference info offers one and otherwise by
// scanning its list. The result is null without conference info, without a match, or when the
// match is not a RemoteStream, so callers must check it.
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

// First half of adding a participant's stream, on the caller's thread: skip our own streams, make
// the relay, then post StreamAddWork to the remote manager, where the user record is changed. The
// relay is in the map before the post, so the posted work can still give it a user id.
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
  // Source() returns audio first and video second, the reverse of the parameter order here.
  ReadTrackAttributes(stream->Attributes(), sources.second, sources.first, &info);
  if (collaborators_.stream_relay) {
    std::lock_guard<std::mutex> lock(stream_relays_mutex_);
    // One relay per stream id: a repeated add keeps the first one. Its user id may be empty here,
    // when the participant is not known yet.
    if (stream_relays_.count(stream_id) == 0) {
      StreamRelayParams params;
      params.user_id = user.uid;
      params.track_id = info.track_id;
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
  // The closure holds the stream strongly, so it lives until the work has run, but the engine only
  // weakly, so a queued task does not prolong the engine's life.
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  remote->Post(RTC_FROM_HERE, [weak, stream, owner] {
    if (auto engine = weak.lock())
      engine->StreamAddWork(stream, owner);
  });
}

// Second half of the add, on the remote manager's thread. It looks the owner up again, since the
// participant may have joined since the post; if still unknown, the stream is parked in
// pending_streams_ and nothing is announced. Otherwise the order is record, relay, private
// interface, availability, subscription and finally the mute states.
void RtcEngineImpl::StreamAddWork(std::shared_ptr<zuv::conference::RemoteStream> stream, const std::string& owner) {
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  RTC_DCHECK(remote->IsCurrent());
  EngineRemoteStreamInfo info;
  info.stream_id = stream->Id();
  const auto sources = stream->Source();
  info.audio_type = sources.first;
  info.video_type = sources.second;
  info.video_status = stream->VideoStatus();
  info.audio_status = stream->AudioStatus();
  info.stream = stream;
  ReadTrackAttributes(stream->Attributes(), info.video_type, info.audio_type, &info);

  EngineRemoteUser user = remote->GetRemoteUserByParticipantId(owner);
  if (user.uid.empty()) {
    VELA_LOG(INFO) << "remote stream arrived before particpant joined, participant_id:" << owner
                   << ", stream_id:" << info.stream_id;
    std::lock_guard<std::mutex> lock(pending_streams_mutex_);
    pending_streams_[info.stream_id] = stream;
    return;
  }
  VELA_LOG(INFO) << "remote user stream add, uid:" << user.uid << ", participant_id:" << owner
                 << ", stream_id:" << info.stream_id << ", video_type:" << info.video_type
                 << ", video_status:" << info.video_status << ", audio_type:" << info.audio_type
                 << ", audio_status:" << info.audio_status << ", track_id:" << info.track_id
                 << ", track_kind:" << info.track_kind << ", custom_label:" << info.custom_label;
  // The user is a copy, so the new stream takes effect only through UpdateRemoteUser. That must
  // come before SubscribeInternal, which is given just the uid.
  user.streams[info.stream_id] = info;
  remote->UpdateRemoteUser(user.uid, user);
  // A relay made before the owner's record had no user id to give the
  // stream's end and mutes.
  {
    std::lock_guard<std::mutex> lock(stream_relays_mutex_);
    auto relay = stream_relays_.find(info.stream_id);
    if (relay != stream_relays_.end() && relay->second && relay->second->UserId().empty())
      relay->second->SetUserId(user.uid);
  }
  auto priv = Load(private_interface_);
  if (priv) {
    // A stream can carry both media and then gives two tracks. Audio source 1 with video source 2
    // and no attributes adds track 1 of type 1 and track 2 of type 2; a source of 5 adds none.
    if (info.audio_type != 5)
      priv->AddTrack(user.uid, stream, 1, 1);
    if (info.video_type != 5)
      priv->AddTrack(user.uid, stream, info.track_id, 2);
  }
  notifyRemoteTrackAvailable(user);
  auto publish = Load(publish_);
  if (publish)
    publish->SubscribeInternal(user.uid, true, false);
  auto dispatcher = Load(event_dispatcher_);
  if (!dispatcher)
    return;
  if (info.video_type == 1 || info.video_type == 2) {
    // Any status other than "active" counts as muted, an empty one included.
    const bool muted = info.video_status != "active";
    VELA_LOG(INFO) << "notify user video mute, uid:" << user.uid << ", track:" << info.video_type
                   << ", mute:" << (muted ? 1 : 0);
    dispatcher->OnUserVideoMuted(RTC_FROM_HERE, user.uid, muted, RtcEngineVideoTrack(info.video_type));
  }
  if (info.audio_type != 5) {
    const bool muted = info.audio_status != "active";
    VELA_LOG(INFO) << "notify user audio mute, uid:" << user.uid << ", mute:" << (muted ? 1 : 0);
    dispatcher->OnUserAudioMuted(RTC_FROM_HERE, user.uid, muted);
  }
}

void RtcEngineImpl::notifyRemoteTrackAvailable(const EngineRemoteUser& user) {
  // The video value is a sum: camera adds 1 and screen sharing adds 2, so a user with both is
  // announced with 3 and a user with neither with 0.
  const int video = (user.HasCamera() ? 1 : 0) + (user.HasScreenSharing() ? 2 : 0);
  const int audio = user.HasAudio() ? 1 : 0;
  VELA_LOG(INFO) << "notify remote track available, uid:" << user.uid << ", video_track:" << video
                 << ", audio_track:" << audio;
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnRemoteTrackAvailableNotify(RTC_FROM_HERE, user.uid, RtcEngineAudioTrack(audio),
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

// Runs on the remote manager's thread and works only on a stream already in its owner's record; an
// update that overtakes the add is dropped. Kinds other than 0 are just logged. Kind 0 marks the
// camera for an update, queues the task type, and then posts the subscribe step.
void RtcEngineImpl::StreamUpdateWork(std::shared_ptr<zuv::conference::RemoteStream> stream, int update_kind,
                                     const std::string& owner) {
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  RTC_DCHECK(remote->IsCurrent());
  EngineRemoteUser user = remote->GetRemoteUserByParticipantId(owner);
  if (user.uid.empty())
    return;
  const std::string stream_id = stream->Id();
  auto it = user.streams.find(stream_id);
  if (it == user.streams.end())
    return;
  // The same id can come back with a new stream object. An update for an object other than the
  // recorded one is refused.
  if (it->second.stream != stream) {
    VELA_LOG(ERROR) << "remote user stream update. but stream ptr is changed";
    return;
  }
  VELA_LOG(INFO) << "remote user stream update, uid:" << user.uid << ", participant_id:" << owner
                 << ", stream_id:" << stream_id << ", video_type:" << stream->Source().second
                 << ", video_status:" << stream->VideoStatus() << ", track_id:" << it->second.track_id
                 << ", track_kind:" << it->second.track_kind << ", custom_label:" << it->second.custom_label;
  if (update_kind != 0)
    return;
  remote->SetCameraNeedUpdate(user.uid, true);
  remote->AddPendingTask(user.uid, kSubscribeTypeCamera);
  auto publish = Load(publish_);
  if (publish) {
    const std::string uid = user.uid;
    // The update belongs to the call: outside it, or after a leave before
    // the run, there is nothing to ask and nothing to report.
    if (!IsInCall()) {
      VELA_LOG(INFO) << "stream update of a left session dropped, uid:" << uid;
      return;
    }
    std::weak_ptr<RtcEngineImpl> weak = weak_self();
    EngineRemoteManager::CallScope scope;
    // The scope carries a test of the call state as it is at that later moment; an engine that is
    // gone counts as not in a call.
    scope.in_call = [weak] {
      auto engine = weak.lock();
      return engine && engine->IsInCall();
    };
    scope.what = "stream update";
    scope.detail = ", uid:" + uid;
    remote->Post(
        RTC_FROM_HERE, [publish, uid] { publish->ProcessSubscribeTask(uid, kSubscribeTypeCamera, false); }, 0,
        std::move(scope));
  }
}

// Drops at once what is keyed by the stream id, on the caller's thread, and posts StreamEndWork
// for the user record, which is changed on the remote manager's thread.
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
  // The remembered common mixed stream ended: the mixed-audio task reports
  // the loss and subscribes what the wish resolves to now. While the stream
  // object is gone already, an ended common stream is taken for it.
  if (IsCommonMixedStreamId(stream_id)) {
    std::shared_ptr<zuv::conference::RemoteStream> kept;
    bool remembered = false;
    {
      std::lock_guard<std::mutex> lock(mixed_stream_mutex_);
      kept = mixed_stream_.lock();
      // While the remembered object lives, its id must match. With stream "a-common" remembered
      // and alive, the end of "b-common" changes nothing; once the object has expired, the end of
      // either is taken as the loss.
      remembered = kept ? kept->Id() == stream_id : WasEverSet(mixed_stream_);
    }
    if (remembered && publish)
      publish->SubscribeMcuAudio(false);
  }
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

// Removes the stream from its user on the remote manager's thread: report the subscription as
// ended, reset the camera or screen state, write the record back, then resubscribe and announce
// the remaining tracks. An unknown user or stream ends it early, so a repeated end is harmless.
void RtcEngineImpl::StreamEndWork(const std::string& user_id, const std::string& stream_id) {
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  RTC_DCHECK(remote->IsCurrent());
  EngineRemoteUser user = remote->GetRemoteUser(user_id);
  if (user.uid.empty())
    return;
  auto it = user.streams.find(stream_id);
  if (it == user.streams.end())
    return;
  // Copied out because user is reassigned below, which invalidates the iterator.
  const int video_type = it->second.video_type;
  auto publish = Load(publish_);
  // The state handlers report from the record as it is and write their own
  // changes back; the reset and the stream's removal then go on a fresh copy.
  if (publish && video_type == 1) {
    publish->HandleSubscribeVideoStreamTypeState(user_id, false, user.camera.GetSubscribedLevel());
    publish->HandleSubscribeVideoState(user_id, false, 1);
  } else if (publish && video_type == 2) {
    publish->HandleSubscribeScreenState(user_id, false, 1);
  }
  user = remote->GetRemoteUser(user_id);
  if (user.uid.empty())
    return;
  if (video_type == 1)
    user.camera.Reset();
  else if (video_type == 2)
    user.screen.Reset();
  user.streams.erase(stream_id);
  remote->UpdateRemoteUser(user_id, user);
  if (publish)
    publish->SubscribeInternal(user_id, true, false);
  // Uses the record after removal: a user with camera and screen whose screen ended is announced
  // with video value 1.
  notifyRemoteTrackAvailable(user);
}

// Goes from user and track to the stream id, and from there to the relay that has the figures.
// Each step that finds nothing returns 0 and leaves detail as it was.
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
  if (user.uid.empty())
    return 0;
  const int wanted = static_cast<int>(track);
  // Exactly one track can be asked for; a combined value such as 3 gives 0.
  if (wanted != 1 && wanted != 2)
    return 0;
  std::string stream_id;
  for (const auto& entry : user.streams) {
    if (entry.second.video_type == wanted) {
      stream_id = entry.second.stream_id;
      break;
    }
  }
  if (stream_id.empty())
    return 0;
  // The lock is kept during the relay's call, so OnStreamEnd cannot take the relay out of the map
  // meanwhile.
  std::lock_guard<std::mutex> lock(stream_relays_mutex_);
  auto relay = stream_relays_.find(stream_id);
  if (relay == stream_relays_.end() || !relay->second)
    return 0;
  return relay->second->GetRendererDetail(detail);
}

}  // namespace vela::rtc
