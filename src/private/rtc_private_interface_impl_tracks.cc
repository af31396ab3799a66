// Tracks by id: publishing and sources of local video tracks, subscription,
// mute and volume of remote tracks, their resolution, the local tracks'
// attributes, integrator sinks and snapshots. Lookups take the registry's
// or a table's lock only for the copy; the engine and the streams are
// called with no lock of this object held.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_engine/remote_audio_source_control.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/protector/subscription.h"
#include "src/engine/engine_impl.h"
#include "sdk/base/streams/stream.h"
#include "src/private/mixed_stream_table.h"
#include "src/private/rtc_private_interface_impl.h"
#include "src/private/video_sink_proxy.h"
#include "src/publish/engine_remote_manager.h"
#include "src/video/engine_track_unit.h"
#include "src/video/engine_video_track_unit.h"
#include "src/video/engine_video_track_manager.h"
#include "src/video/track_capture_info.h"
#include "src/video/video_track_publish_state.h"

namespace vela::rtc::priv {

namespace {

constexpr int kKindAudio = 1;
constexpr int kKindVideo = 2;
constexpr int kTrackCamera = 1;
constexpr int kTrackScreen = 2;
constexpr int kAlreadySubscribed = 6001;

std::string TextOf(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

int32_t RefuseInput(const char* operation, const char* what) {
  VELA_LOG(WARNING) << operation << ": " << what;
  return -1;
}

// ---- The engine's objects ------------------------------------------------------

void FillTrackHost(RtcPrivateInterfaceImpl::Host& host, RtcEngineImpl* engine) {
  if (!engine) return;
  host.conference_client = [engine] { return engine->conference_client(); };
  host.video_tracks = [engine]() -> std::shared_ptr<RtcEngineVideoTrackManagerImpl> {
    auto video = engine->video_features();
    return video ? video->VideoTrackManager() : nullptr;
  };
  host.subscription = [engine](const std::string& stream_id) -> std::shared_ptr<zuv::conference::ConferenceSubscription> {
    auto publish = engine->publish_features();
    return publish ? publish->GetSubscription(stream_id) : nullptr;
  };
  host.subscribe_remote_video = [engine](const char* uid, int track, bool subscribe) {
    return engine->SubscribeRemoteVideoStream(uid, static_cast<RtcEngineVideoTrack>(track), subscribe);
  };
  host.post_subscribe_task = [engine](std::function<void(EngineRemoteManager&)> task) {
    std::shared_ptr<EngineRemoteManager> remote = engine->remote_manager();
    if (!remote) return false;
    std::weak_ptr<EngineRemoteManager> weak = remote;
    remote->Post(VELA_PRIV_HERE("SubscribeVideoTrack"), [weak, task = std::move(task)] {
      if (auto manager = weak.lock()) task(*manager);
    });
    return true;
  };
  host.publish_local_audio = [engine](bool enable) { return engine->PublishLocalAudioStream(enable); };
  host.set_audio_publish_options = [engine](const VideoTrackPublishOptions& options) {
    auto video = engine->video_features();
    std::shared_ptr<RtcEngineTrackUnit> unit = video ? video->LocalAudioUnit() : nullptr;
    if (!unit) return -1;
    TrackPublishOptions record;
    record.publishTimeoutMs = static_cast<int32_t>(std::min<uint32_t>(options.publish_timeout_ms, INT32_MAX));
    record.videoMaxBitrate = static_cast<int64_t>(std::min<uint64_t>(options.max_bitrate, INT64_MAX));
    record.forwarded = options.publish_flag;
    return unit->SetPublishOptions(record);
  };
  host.factory = [engine] { return engine->GetZuvFactory(); };
}

std::shared_ptr<zuv::base::LocalStream> RtcPrivateInterfaceImpl::LocalTrackStream(int32_t track_id) const {
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager = host_.video_tracks ? host_.video_tracks() : nullptr;
  return manager ? manager->GetTrackUnit(track_id) : nullptr;
}

// Track -1 names the mixed stream whose id is given in place of the user
// id; what is copied out of its record is used after the table's lock.
std::shared_ptr<zuv::base::Stream> RtcPrivateInterfaceImpl::LookupTrackStream(const char* user_id, int32_t track_id,
                                                                             int32_t kind) {
  if (track_id == -1) {
    std::shared_ptr<zuv::base::Stream> stream;
    mixed_streams_.Visit(TextOf(user_id), [&](McuStreamRecord& record) { stream = record.stream; });
    return stream;
  }
  return registry_.FindTrackStream(TextOf(user_id), track_id, kind);
}

std::shared_ptr<zuv::conference::ConferenceSubscription> RtcPrivateInterfaceImpl::FindTrackSubscription(
    const char* user_id, int32_t track_id, int32_t kind) {
  if (track_id == -1) {
    std::shared_ptr<zuv::conference::ConferenceSubscription> subscription;
    mixed_streams_.Visit(TextOf(user_id), [&](McuStreamRecord& record) { subscription = record.subscription; });
    return subscription;
  }
  std::shared_ptr<zuv::base::Stream> stream = LookupTrackStream(user_id, track_id, kind);
  if (!stream || !host_.subscription) return nullptr;
  return host_.subscription(stream->Id());
}

// ---- Publishing and sources of local video tracks ---------------------------

int32_t RtcPrivateInterfaceImpl::PublishVideoTrack(int32_t track_id, const VideoTrackPublishOptions* options) {
  VELA_LOG(INFO) << "[API] PublishVideoTrack, track_id:" << track_id;
  if (!options) return RefuseInput("PublishVideoTrack", "null argument");
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager = host_.video_tracks ? host_.video_tracks() : nullptr;
  if (!manager) return -1;
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = manager->FindOrCreateTrackUnit(track_id);
  if (!unit) return -1;
  TrackPublishOptions record;
  record.publishTimeoutMs = static_cast<int32_t>(std::min<uint32_t>(options->publish_timeout_ms, INT32_MAX));
  record.videoMaxBitrate = static_cast<int64_t>(std::min<uint64_t>(options->max_bitrate, INT64_MAX));
  record.forwarded = options->publish_flag;
  if (unit->SetPublishOptions(record) != 0) return -1;
  return manager->PublishLocalVideoTrack(track_id, true);
}

int32_t RtcPrivateInterfaceImpl::UnPublishVideoTrack(int32_t track_id) {
  VELA_LOG(INFO) << "[API] UnPublishVideoTrack, track_id:" << track_id;
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager = host_.video_tracks ? host_.video_tracks() : nullptr;
  return manager ? manager->PublishLocalVideoTrack(track_id, false) : -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoTrackCamera(int32_t track_id, const char* camera_device_id) {
  if (!camera_device_id) return RefuseInput("SetVideoTrackCamera", "null argument");
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager = host_.video_tracks ? host_.video_tracks() : nullptr;
  if (!manager) return -1;
  return manager->UpdateTrackCaptureInfo(track_id, CameraCaptureInfo(camera_device_id));
}

int32_t RtcPrivateInterfaceImpl::SetVideoTrackScreen(int32_t track_id, const VideoTrackScreenSource* source) {
  if (!source) return RefuseInput("SetVideoTrackScreen", "null argument");
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager = host_.video_tracks ? host_.video_tracks() : nullptr;
  if (!manager) return -1;
  const ScreenCaptureInfo info(source->kind != 0 ? kScreenSourceWindow : kScreenSourceDesktop,
                               std::to_string(source->source_id), RtcEngineScreenShareConfig{});
  return manager->UpdateTrackCaptureInfo(track_id, info);
}

// ---- Remote tracks ------------------------------------------------------------

// One task on "sub-task-thread" stores the camera's preferences and checks
// the requested track: already subscribed ends in one 6001 result, else the
// subscribe runs (its own result follows).
int32_t RtcPrivateInterfaceImpl::SubscribeVideoTrack(const char* user_id, int32_t track,
                                                     const VideoTrackSubscribeOptions* options) {
  if (!options) return RefuseInput("SubscribeVideoTrack", "null argument");
  if (!user_id || !*user_id) return RefuseInput("SubscribeVideoTrack", "uid is empty");
  if (options->stream_type < 1 || options->stream_type > 4) return RefuseInput("SubscribeVideoTrack", "stream type is invalid");
  if (track != kTrackCamera && track != kTrackScreen) return RefuseInput("SubscribeVideoTrack", "track is invalid");
  if (!host_.post_subscribe_task || !host_.subscribe_remote_video) return -1;
  std::weak_ptr<RtcPrivateInterfaceImpl> weak = weak_from_this();
  const VideoTrackSubscribeOptions prefs = *options;
  const bool posted = host_.post_subscribe_task([weak, uid = std::string(user_id), track,
                                                 prefs](EngineRemoteManager& remote) {
    auto self = weak.lock();
    if (!self) return;
    EngineRemoteUser user = remote.GetOrAddRemoteUser(uid);
    if (track == kTrackCamera) {
      user.camera.prefer_type = prefs.stream_type;
      user.camera.private_options.flag = prefs.first != 0;
      user.camera.private_options.stream_type = prefs.stream_type;
      user.camera.private_options.first_value = prefs.third;
      user.camera.private_options.second_value = prefs.fourth;
      user.camera.private_options_pending = true;
      remote.UpdateRemoteUser(uid, user);
    }
    const EngineRemoteSubscribeState& state = track == kTrackCamera ? user.camera : user.screen;
    if (state.IsAnySubscribed()) {
      self->HandleTrackSubscribeResult(uid, track, kKindVideo, kAlreadySubscribed,
                                       "This Stream is already subscribed.");
      return;
    }
    self->host_.subscribe_remote_video(uid.c_str(), track, true);
  });
  return posted ? 0 : -1;
}

int32_t RtcPrivateInterfaceImpl::UnSubscribeVideoTrack(const char* user_id, int32_t track) {
  if (!host_.subscribe_remote_video) return -1;
  return host_.subscribe_remote_video(user_id, track, false);
}

int32_t RtcPrivateInterfaceImpl::MuteRemoteAudioTrack(const char* user_id, int32_t track_id, bool mute) {
  std::shared_ptr<zuv::conference::ConferenceSubscription> subscription =
      FindTrackSubscription(user_id, track_id, kKindAudio);
  if (!subscription) return -1;
  auto ignore = [] {};
  auto ignore_failure = [](std::unique_ptr<zuv::base::Exception>) {};
  if (mute)
    subscription->Mute(zuv::conference::TrackKind::kAudio, ignore, ignore_failure);
  else
    subscription->Unmute(zuv::conference::TrackKind::kAudio, ignore, ignore_failure);
  return 0;
}

int32_t RtcPrivateInterfaceImpl::MuteRemoteVideoTrack(const char* user_id, int32_t track_id, bool mute) {
  std::shared_ptr<zuv::conference::ConferenceSubscription> subscription =
      FindTrackSubscription(user_id, track_id, kKindVideo);
  if (!subscription) return -1;
  auto ignore = [] {};
  auto ignore_failure = [](std::unique_ptr<zuv::base::Exception>) {};
  if (mute)
    subscription->Mute(zuv::conference::TrackKind::kVideo, ignore, ignore_failure);
  else
    subscription->Unmute(zuv::conference::TrackKind::kVideo, ignore, ignore_failure);
  return 0;
}

// Refuses what the subscription's gain rule refuses (non-finite or outside
// 0..1) before asking it.
int32_t RtcPrivateInterfaceImpl::SetRemoteAudioTrackVolume(const char* user_id, int32_t track_id, float gain) {
  if (!zuv::base::IsValidStreamVolumeGain(gain)) return RefuseInput("SetRemoteAudioTrackVolume", "gain out of range");
  std::shared_ptr<zuv::conference::ConferenceSubscription> subscription =
      FindTrackSubscription(user_id, track_id, kKindAudio);
  return subscription ? subscription->SetStreamVolumeGain(gain) : -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedStreamOperation() { return -1; }

int32_t RtcPrivateInterfaceImpl::GetVideoTrackResolution(const char* user_id, int32_t track_id,
                                                         uint64_t* resolution) {
  if (!resolution) return RefuseInput("GetVideoTrackResolution", "null argument");
  if (track_id == -1) {
    return mixed_streams_.Visit(TextOf(user_id),
                                [&](McuStreamRecord& r) { *resolution = PackResolution(r.width, r.height); })
               ? 0
               : -1;
  }
  return registry_.GetTrackResolution(user_id, track_id, resolution);
}

// ---- Attributes of local tracks ------------------------------------------------

void RtcPrivateInterfaceImpl::AddLocalAudioTrackAttribute(int32_t track_id, const char* name, const char* value) {
  if (!name || !value || track_id <= 0) return;
  VELA_LOG(INFO) << "[API] AddLocalAudioTrackAttribute, track_id:" << track_id << ", name:" << name
                 << ", value:" << value;
  std::lock_guard<std::mutex> lock(attributes_mutex_);
  audio_attributes_[track_id][name] = value;
}

void RtcPrivateInterfaceImpl::AddLocalVideoTrackAttribute(int32_t track_id, const char* name, const char* value) {
  if (!name || !value || track_id <= 0) return;
  VELA_LOG(INFO) << "[API] AddLocalVideoTrackAttribute, track_id:" << track_id << ", name:" << name
                 << ", value:" << value;
  std::lock_guard<std::mutex> lock(attributes_mutex_);
  video_attributes_[track_id][name] = value;
}

namespace {

void EraseStored(std::map<int32_t, std::map<std::string, std::string>>& store, int32_t track_id,
                 const std::string& name) {
  auto track = store.find(track_id);
  if (track == store.end()) return;
  track->second.erase(name);
  if (track->second.empty()) store.erase(track);
}

}  // namespace

void RtcPrivateInterfaceImpl::RemoveLocalAudioTrackAttribute(int32_t track_id, const char* name) {
  if (!name || track_id <= 0) return;
  VELA_LOG(INFO) << "[API] RemoveLocalAudioTrackAttribute, track_id:" << track_id << ", name:" << name;
  std::lock_guard<std::mutex> lock(attributes_mutex_);
  EraseStored(audio_attributes_, track_id, name);
}

// The name also leaves the track's current stream, published or not.
void RtcPrivateInterfaceImpl::RemoveLocalVideoTrackAttribute(int32_t track_id, const char* name) {
  if (!name || track_id <= 0) return;
  VELA_LOG(INFO) << "[API] RemoveLocalVideoTrackAttribute, track_id:" << track_id << ", name:" << name;
  if (std::shared_ptr<zuv::base::LocalStream> stream = LocalTrackStream(track_id)) {
    zuv::base::StreamAttributes attributes = stream->Attributes();
    if (attributes.erase(name) > 0) stream->SetAttributes(attributes);
  }
  std::lock_guard<std::mutex> lock(attributes_mutex_);
  EraseStored(video_attributes_, track_id, name);
}

namespace {

// Calls the visitor per attribute, in the map's order, while it answers true.
void VisitAttributes(const std::shared_ptr<zuv::base::Stream>& stream, AttributeVisitor visitor, void* user_data) {
  if (!stream || !visitor) return;
  const zuv::base::StreamAttributes attributes = stream->Attributes();
  for (const auto& [name, value] : attributes) {
    if (!visitor(user_data, name.c_str(), value.c_str())) return;
  }
}

}  // namespace

void RtcPrivateInterfaceImpl::GetRemoteAudioTrackAttributes(const char* user_id, int32_t track_id,
                                                            AttributeVisitor visitor, void* user_data) {
  if (!visitor) {
    RefuseInput("GetRemoteAudioTrackAttributes", "null argument");
    return;
  }
  if (IsLocalUser(user_id)) return;
  VisitAttributes(LookupTrackStream(user_id, track_id, kKindAudio), visitor, user_data);
}

void RtcPrivateInterfaceImpl::GetVideoTrackAttributes(const char* user_id, int32_t track_id,
                                                      AttributeVisitor visitor, void* user_data) {
  if (!visitor) {
    RefuseInput("GetVideoTrackAttributes", "null argument");
    return;
  }
  if (IsLocalUser(user_id)) {
    VisitAttributes(LocalTrackStream(track_id), visitor, user_data);
    return;
  }
  VisitAttributes(LookupTrackStream(user_id, track_id, kKindVideo), visitor, user_data);
}

// Stored values replace values of the same name already on the stream.
void RtcPrivateInterfaceImpl::HandlePublishStreamAttributes(int track_id, int kind,
                                                            const std::shared_ptr<zuv::base::LocalStream>& stream) {
  if (!enabled() || !stream) return;
  std::map<std::string, std::string> stored;
  {
    std::lock_guard<std::mutex> lock(attributes_mutex_);
    AttributeStore& store = AttributesOf(kind);
    auto it = store.find(track_id);
    if (it != store.end()) stored = it->second;
  }
  if (stored.empty()) return;
  zuv::base::StreamAttributes attributes = stream->Attributes();
  for (const auto& [name, value] : stored) {
    VELA_LOG(INFO) << "HandlePublishStreamAttributes, track_id:" << track_id << ", name:" << name
                   << ", value:" << value;
    attributes[name] = value;
  }
  stream->SetAttributes(attributes);
}

// The track's stored attributes go with the unpublish: a republish carries
// none unless they are added again.
void RtcPrivateInterfaceImpl::HandleUnPublishStreamAttributes(int track_id, int kind,
                                                              const std::shared_ptr<zuv::base::LocalStream>& stream) {
  if (!enabled()) return;
  std::map<std::string, std::string> stored;
  {
    std::lock_guard<std::mutex> lock(attributes_mutex_);
    AttributeStore& store = AttributesOf(kind);
    auto it = store.find(track_id);
    if (it == store.end()) return;
    stored = std::move(it->second);
    store.erase(it);
  }
  if (stored.empty() || !stream) return;
  zuv::base::StreamAttributes attributes = stream->Attributes();
  for (const auto& entry : stored) {
    VELA_LOG(INFO) << "HandleUnPublishStreamAttributes, track_id:" << track_id << ", name:" << entry.first;
    attributes.erase(entry.first);
  }
  stream->SetAttributes(attributes);
}

// ---- Sinks ----------------------------------------------------------------------

int32_t RtcPrivateInterfaceImpl::AddLocalVideoTrackSink(int32_t track_id, VideoSink* sink) {
  if (!sink) return RefuseInput("AddLocalVideoTrackSink", "null argument");
  std::shared_ptr<zuv::base::LocalStream> stream = LocalTrackStream(track_id);
  if (!stream) return -1;
  std::shared_ptr<VideoSinkProxy> proxy;
  {
    std::lock_guard<std::mutex> lock(local_sinks_mutex_);
    auto record = std::find_if(local_sinks_.begin(), local_sinks_.end(),
                               [&](const LocalSinkRecord& r) { return r.track_id == track_id; });
    if (record == local_sinks_.end()) record = local_sinks_.insert(local_sinks_.end(), LocalSinkRecord{track_id, {}});
    for (const auto& existing : record->proxies) {
      if (existing->sink() == sink) return 0;
    }
    proxy = std::make_shared<VideoSinkProxy>(std::weak_ptr<zuv::base::Stream>(stream), sink);
    record->proxies.push_back(proxy);
  }
  stream->AddVideoSink(proxy->frame_sink());
  return 0;
}

// The track manager is not asked: a sink can be removed after its track.
int32_t RtcPrivateInterfaceImpl::RemoveLocalVideoTrackSink(int32_t track_id, VideoSink* sink) {
  std::shared_ptr<VideoSinkProxy> gone;  // detached from its stream after the unlock
  std::lock_guard<std::mutex> lock(local_sinks_mutex_);
  auto record = std::find_if(local_sinks_.begin(), local_sinks_.end(),
                             [&](const LocalSinkRecord& r) { return r.track_id == track_id; });
  if (record == local_sinks_.end()) return 0;
  auto found = std::find_if(record->proxies.begin(), record->proxies.end(),
                            [&](const std::shared_ptr<VideoSinkProxy>& p) { return p->sink() == sink; });
  if (found == record->proxies.end()) return 0;
  gone = std::move(*found);
  record->proxies.erase(found);
  if (record->proxies.empty()) local_sinks_.erase(record);
  return 0;
}

int32_t RtcPrivateInterfaceImpl::AddRemoteVideoTrackSink(const char* user_id, int32_t track_id, VideoSink* sink) {
  if (!sink) return RefuseInput("AddRemoteVideoTrackSink", "null argument");
  return registry_.AddRemoteVideoSink(user_id, track_id, sink);
}

int32_t RtcPrivateInterfaceImpl::RemoveRemoteVideoTrackSink(const char* user_id, int32_t track_id, VideoSink* sink) {
  return registry_.RemoveRemoteVideoSink(user_id, track_id, sink);
}

// ---- Snapshots ------------------------------------------------------------------

namespace {

// Hands a snapshot to the listener as the sink proxy hands frames to a sink
// preferring `format`; false when the proxy delivers nothing for it.
class SnapshotDelivery : public VideoSink {
 public:
  SnapshotDelivery(RtcPrivateEventListener* listener, int32_t request_id, int32_t format)
      : listener_(listener), request_id_(request_id), format_(format) {}
  void OnFrame(const PrivateVideoFrame* frame) override {
    delivered_ = true;
    listener_->OnSnapshotResult(request_id_, frame);
  }
  int32_t GetVideoFormatPreference() override { return format_; }
  bool delivered() const { return delivered_; }

 private:
  RtcPrivateEventListener* const listener_;
  const int32_t request_id_;
  const int32_t format_;
  bool delivered_ = false;
};

}  // namespace

int32_t RtcPrivateInterfaceImpl::SnapshotVideoTrack(const char* user_id, int32_t track_id, SnapshotFormat format,
                                                    int32_t request_id) {
  std::shared_ptr<zuv::base::Stream> stream;
  if (IsLocalUser(user_id))
    stream = LocalTrackStream(track_id);
  else
    stream = LookupTrackStream(user_id, track_id, kKindVideo);
  return TakeStreamSnapshot(stream, format, request_id);
}

// The stream is always asked for I420; the frame is converted here into the
// requested code (1-7), any other code ends in the failure.
int32_t RtcPrivateInterfaceImpl::TakeStreamSnapshot(const std::shared_ptr<zuv::base::Stream>& stream,
                                                    SnapshotFormat format, int32_t request_id) {
  if (!stream) return -1;
  zuv::base::SnapshotOptions options;
  options.format = zuv::base::VideoFrame::kFormatI420;
  options.mirror = format.flag;
  std::weak_ptr<RtcPrivateInterfaceImpl> weak = weak_from_this();
  const int32_t pixel_format = format.pixel_format;
  stream->TakeSnapshot(
      options,
      [weak, request_id, pixel_format](std::shared_ptr<zuv::base::VideoFrame> frame) {
        auto self = weak.lock();
        if (!self || !frame) return;
        self->PostToListener(VELA_PRIV_HERE("TakeStreamSnapshot"),
                             [request_id, pixel_format, frame = std::move(frame)](RtcPrivateEventListener* l) {
                               SnapshotDelivery delivery(l, request_id, pixel_format);
                               VideoSinkProxy::DeliverFrame(&delivery, *frame);
                               if (!delivery.delivered()) l->OnSnapshotFailure(request_id, -1, "invalid pixel format");
                             });
      },
      [weak, request_id](std::shared_ptr<zuv::base::Exception> error) {
        auto self = weak.lock();
        if (!self) return;
        const int32_t code = error ? static_cast<int32_t>(error->Type()) : -1;
        std::string message = error ? error->Message() : std::string();
        self->PostToListener(VELA_PRIV_HERE("TakeStreamSnapshot"),
                             [request_id, code, message = std::move(message)](RtcPrivateEventListener* l) {
                               l->OnSnapshotFailure(request_id, code, message.c_str());
                             });
      });
  return 0;
}

// ---- Leave ---------------------------------------------------------------------------

// The attribute stores and the local sink table end with the channel; the
// proxies go after the lock.
void RtcPrivateInterfaceImpl::ResetTrackState() {
  std::vector<LocalSinkRecord> gone;
  {
    std::lock_guard<std::mutex> lock(attributes_mutex_);
    audio_attributes_.clear();
    video_attributes_.clear();
  }
  std::lock_guard<std::mutex> lock(local_sinks_mutex_);
  gone.swap(local_sinks_);
}

}  // namespace vela::rtc::priv
