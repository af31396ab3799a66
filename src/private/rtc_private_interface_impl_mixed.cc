// Mixed (MCU) streams: the table of announced mixed streams, their
// observers, subscribing the mixed audio or video and updating the
// subscription, views, integrator sinks and snapshots, the speaker watch of
// the "-vad_logic" stream, and the reset when the engine leaves.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/subscription.h"
#include "src/private/rtc_private_interface_impl.h"
#include "src/private/video_sink_proxy.h"
#include "src/publish/engine_video_layers.h"
#include "src/video/engine_video_track_unit_internal.h"

namespace vela::rtc::priv {

namespace {

constexpr char kVadSuffix[] = "-vad_logic";
// Active-input lists are cut here; offered layer lists too.
constexpr size_t kMaxActiveInputs = 256;
constexpr size_t kMaxOfferedLayers = 64;
// The video codec a mixed video subscription asks for.
constexpr int32_t kVideoCodecH264 = 3;

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

std::string TextOrEmpty(const char* text) { return text ? text : ""; }

// A null record: refused, logged.
int32_t RefusedRecord(const char* name) {
  VELA_LOG(WARNING) << name << ": null argument";
  return -1;
}


void* ViewOf(int64_t value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value)); }

// Reports a mixed stream's events to the private listener, tagged with the
// stream id it was made for. The record holds it; the stream only weakly.
class McuStreamObserver : public zuv::base::StreamObserver {
 public:
  McuStreamObserver(std::string stream_id, std::weak_ptr<RtcPrivateInterfaceImpl> owner)
      : stream_id_(std::move(stream_id)), owner_(std::move(owner)) {}

  void OnStreamEnded() override {
    // Erased whatever the listener state: an ended stream must not stay
    // findable.
    if (auto owner = owner_.lock()) owner->HandleMcuStreamRemoved(stream_id_);
  }

  void OnStreamMuteOrUnmute(std::string /*stream_id*/, int32_t kind, std::string status) override {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->PostToListener(VELA_PRIV_HERE("OnStreamMuteOrUnmute"),
                          [id = stream_id_, kind, status = std::move(status)](RtcPrivateEventListener* l) {
                            const bool muted = status != "active";
                            if (kind == 1)
                              l->OnMcuStreamAudioMuted(id.c_str(), muted);
                            else if (kind == 2)
                              l->OnMcuStreamVideoMuted(id.c_str(), muted);
                          });
  }

  void OnFirstVideoFrameRendered(int64_t view, int32_t width, int32_t height) override {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->PostToListener(VELA_PRIV_HERE("OnFirstVideoFrameRendered"),
                          [id = stream_id_, view, width, height](RtcPrivateEventListener* l) {
                            l->OnMcuFirstVideoFrameRendered(id.c_str(), width, height, ViewOf(view), 0);
                          });
  }

  void OnRenderBlockChanged(int64_t view, bool blocked) override {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->PostToListener(VELA_PRIV_HERE("OnRenderBlockChanged"),
                          [id = stream_id_, view, blocked](RtcPrivateEventListener* l) {
                            l->OnMcuRenderBlockChanged(id.c_str(), ViewOf(view), blocked);
                          });
  }

  void OnFirstPacketReceived(int32_t kind) override {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->PostToListener(VELA_PRIV_HERE("OnFirstPacketReceived"), [id = stream_id_, kind](RtcPrivateEventListener* l) {
      if (kind == zuv::base::kFirstPacketKindAudio)
        l->OnMcuFirstAudioPacketReceived(id.c_str(), 0);
      else if (kind == zuv::base::kFirstPacketKindVideo)
        l->OnMcuFirstVideoPacketReceived(id.c_str(), 0);
    });
  }

  void OnFirstRtpVideoFrameReceived() override {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->PostToListener(VELA_PRIV_HERE("OnFirstRtpVideoFrameReceived"),
                          [id = stream_id_](RtcPrivateEventListener* l) {
                            l->OnMcuFirstRtpVideoFrameReceived(id.c_str(), 0);
                          });
  }

  void OnActiveAudioInputChange(std::vector<std::string> stream_ids) override {
    if (auto owner = owner_.lock()) owner->HandleActiveAudioInputChange(stream_id_, std::move(stream_ids));
  }

 private:
  const std::string stream_id_;
  const std::weak_ptr<RtcPrivateInterfaceImpl> owner_;
};

// Pointers into `texts` for the listener; null for an empty list.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(t.c_str());
  return out;
}

}  // namespace

void RtcPrivateInterfaceImpl::HandleMcuStreamAdded(const std::shared_ptr<zuv::conference::RemoteStream>& stream) {
  if (!enabled() || !stream) return;
  const std::string id = stream->Id();
  auto observer = std::make_shared<McuStreamObserver>(id, weak_from_this());
  stream->AddObserver(observer);
  McuStreamRecord fresh;
  fresh.stream = stream;
  fresh.observer = observer;
  McuStreamRecord replaced;
  if (!mixed_streams_.Put(id, std::move(fresh), &replaced)) return;
  // `replaced` (its speaker sink removed from the stream) goes here, after
  // the table's lock.
  // A stream described per track (the one-connection form) has a kind when
  // its track is named; the multi-connection form names no track and says
  // which kinds it carries. Either way a source kind of 5 means none.
  const zuv::base::StreamSourceInfo source = stream->Source();
  const bool per_track = !stream->AudioTrackId().empty() || !stream->Msid().empty() || !stream->VideoTrackId().empty();
  const bool has_audio = (per_track ? !stream->AudioTrackId().empty() : stream->HasAudio()) &&
                         source.first != zuv::base::kStreamSourceUnset;
  const bool has_video =
      (per_track ? !stream->Msid().empty() : stream->HasVideo()) && source.second != zuv::base::kStreamSourceUnset;
  VELA_LOG(INFO) << "McuStreamAdded, stream_id:" << id << ", audio:" << has_audio << ", video:" << has_video;
  PostToListener(VELA_PRIV_HERE("HandleMcuStreamAdded"), [id, has_audio, has_video](RtcPrivateEventListener* l) {
    l->OnMcuStreamAdded(id.c_str(), has_audio, has_video);
  });
}

void RtcPrivateInterfaceImpl::HandleMcuStreamRemoved(const std::string& stream_id) {
  {
    McuStreamRecord erased;
    mixed_streams_.Erase(stream_id, &erased);
  }
  VELA_LOG(INFO) << "McuStreamRemoved, stream_id:" << stream_id;
  PostToListener(VELA_PRIV_HERE("HandleMcuStreamRemoved"),
                 [stream_id](RtcPrivateEventListener* l) { l->OnMcuStreamRemoved(stream_id.c_str()); });
}

void RtcPrivateInterfaceImpl::HandleActiveAudioInputChange(const std::string& stream_id,
                                                           std::vector<std::string> input_stream_ids) {
  if (!enabled()) return;
  if (input_stream_ids.size() > kMaxActiveInputs) {
    VELA_LOG(WARNING) << "OnActiveAudioInputChange: " << input_stream_ids.size() << " inputs cut to "
                      << kMaxActiveInputs << ", stream_id:" << stream_id;
    input_stream_ids.resize(kMaxActiveInputs);
  }
  std::vector<std::string> participants;
  std::vector<std::string> users;
  for (const std::string& input : input_stream_ids) {
    std::shared_ptr<zuv::base::RemoteStream> remote = host_.remote_stream ? host_.remote_stream(input) : nullptr;
    if (!remote) continue;
    participants.push_back(remote->OwnerId());
    users.push_back(remote->UserId());
  }
  PostToListener(VELA_PRIV_HERE("OnActiveAudioInputChange"),
                 [stream_id, participants = std::move(participants), users = std::move(users),
                  inputs = std::move(input_stream_ids)](RtcPrivateEventListener* l) {
                   const std::vector<const char*> p = Pointers(participants);
                   const std::vector<const char*> u = Pointers(users);
                   const std::vector<const char*> s = Pointers(inputs);
                   l->OnActiveAudioInputUsers(stream_id.c_str(), p.empty() ? nullptr : p.data(),
                                              u.empty() ? nullptr : u.data(), static_cast<int32_t>(p.size()));
                   l->OnActiveAudioInputStreams(stream_id.c_str(), s.empty() ? nullptr : s.data(),
                                                static_cast<int32_t>(s.size()));
                 });
}

int32_t RtcPrivateInterfaceImpl::SubscribeMcuStreamAudio(const char* stream_id, const McuStreamSubscribeConfig* config) {
  if (!config) return RefusedRecord("SubscribeMcuStreamAudio");
  std::shared_ptr<zuv::base::RemoteStream> stream;
  mixed_streams_.Visit(TextOrEmpty(stream_id), [&](McuStreamRecord& r) { stream = r.stream; });
  if (!stream) return -1;
  if (host_.start_audio_playout) host_.start_audio_playout();
  zuv::conference::SubscribeOptions options;
  options.audio.disabled = false;
  options.video.disabled = true;
  options.video.omit_resolution = true;
  options.video.timeout_ms = config->option_value;
  options.selective = false;
  options.simultaneous_interpretation = config->flag;
  return SubscribeMcuStream(stream, options);
}

int32_t RtcPrivateInterfaceImpl::SubscribeMcuStreamVideo(const char* stream_id, const McuStreamSubscribeConfig* config) {
  if (!config) return RefusedRecord("SubscribeMcuStreamVideo");
  const std::string id = TextOrEmpty(stream_id);
  std::shared_ptr<zuv::base::RemoteStream> stream;
  mixed_streams_.Visit(id, [&](McuStreamRecord& r) { stream = r.stream; });
  if (!stream) return -1;
  zuv::conference::SubscribeOptions options;
  options.audio.disabled = true;
  options.video.disabled = false;
  options.video.codecs.push_back(zuv::base::VideoCodecSpec{kVideoCodecH264, ""});
  options.video.omit_resolution = true;
  options.video.keyframe_interval =
      config->key_frame_interval > 0 ? static_cast<uint64_t>(config->key_frame_interval) : 0;
  options.video.timeout_ms = config->option_value;
  options.selective = false;
  options.simultaneous_interpretation = false;
  std::vector<zuv::base::VideoResolution> offered = stream->Capabilities().resolutions;
  if (offered.size() > kMaxOfferedLayers) offered.resize(kMaxOfferedLayers);
  if (!offered.empty()) {
    VideoLayerList layers(std::move(offered));
    layers.Sort();
    std::vector<zuv::base::VideoResolution> unique = layers.layers();
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    layers = VideoLayerList(std::move(unique));
    const size_t index = layers.IndexForQuality(config->quality_level);
    options.video.width = layers[index].width;
    options.video.height = layers[index].height;
    options.video.resolution_level = layers.QualityForLayer(config->quality_level);
    VELA_LOG(INFO) << "mcu video sub resolution : " << options.video.width << " x " << options.video.height
                   << ", resLeve:" << options.video.resolution_level;
  }
  const int32_t width = static_cast<int32_t>(options.video.width);
  const int32_t height = static_cast<int32_t>(options.video.height);
  mixed_streams_.Visit(id, [&](McuStreamRecord& r) {
    r.width = width;
    r.height = height;
  });
  return SubscribeMcuStream(stream, options);
}

int32_t RtcPrivateInterfaceImpl::SubscribeMcuStream(const std::shared_ptr<zuv::base::RemoteStream>& stream,
                                                    const zuv::conference::SubscribeOptions& options) {
  std::shared_ptr<EngineConferenceClient> client = host_.conference_client ? host_.conference_client() : nullptr;
  if (!client) return -1;
  const std::string id = stream->Id();
  VELA_LOG(INFO) << "SubscribeMcuStream, stream_id:" << id << ", has_audio:" << !options.audio.disabled
                 << ", has_video:" << !options.video.disabled;
  std::weak_ptr<RtcPrivateInterfaceImpl> weak = weak_from_this();
  client->Subscribe(
      stream, options,
      [weak, stream](std::shared_ptr<zuv::conference::ConferenceSubscription> subscription) {
        auto self = weak.lock();
        if (!self) return;
        const std::string id = stream->Id();
        VELA_LOG(INFO) << "McuStreamSubscribed, stream_id:" << id;
        std::unique_ptr<McuVideoSink> sink;
        if (EndsWith(id, kVadSuffix)) {
          RtcPrivateInterfaceImpl* owner = self.get();
          sink = std::make_unique<McuVideoSink>(stream, [owner](uint32_t ssrc) { owner->OnVadStreamSsrcChanged(ssrc); });
          stream->AddVideoSink(sink->frame_sink());
        }
        // What the record drops, and a sink that found no record, go after
        // the table's lock and after the report.
        std::unique_ptr<McuVideoSink> dropped;
        std::shared_ptr<zuv::conference::ConferenceSubscription> old_subscription;
        self->mixed_streams_.Visit(id, [&](McuStreamRecord& r) {
          old_subscription = std::move(r.subscription);
          r.subscription = std::move(subscription);
          dropped = std::move(r.speaker_sink);
          r.speaker_sink = std::move(sink);
        });
        self->HandleMcuStreamSubscribeResult(id, 0, "OK");
      },
      [weak, id](std::unique_ptr<zuv::base::Exception> exception) {
        auto self = weak.lock();
        if (!self) return;
        const int code = exception ? static_cast<int>(exception->Type()) : -1;
        const std::string message = exception ? exception->Message() : std::string();
        self->HandleMcuStreamSubscribeResult(id, code, message);
      });
  return 0;
}

int32_t RtcPrivateInterfaceImpl::UnSubscribeMcuStream(const char* stream_id) {
  return UnSubscribeMcuStreamById(TextOrEmpty(stream_id));
}

int32_t RtcPrivateInterfaceImpl::UnSubscribeMcuStreamById(const std::string& id) {
  std::shared_ptr<zuv::conference::ConferenceSubscription> subscription;
  std::unique_ptr<McuVideoSink> dropped;
  mixed_streams_.Visit(id, [&](McuStreamRecord& r) {
    subscription = std::move(r.subscription);
    dropped = std::move(r.speaker_sink);
  });
  dropped.reset();
  if (!subscription) return -1;
  std::shared_ptr<EngineConferenceClient> client = host_.conference_client ? host_.conference_client() : nullptr;
  if (!client) return -1;
  VELA_LOG(INFO) << "UnSubscribeMcuStream, stream_id:" << id;
  std::weak_ptr<RtcPrivateInterfaceImpl> weak = weak_from_this();
  subscription->Stop(
      [weak, id] {
        if (auto self = weak.lock()) self->HandleMcuStreamUnSubscribeResult(id, 0, "OK");
      },
      [weak, id](std::unique_ptr<zuv::base::Exception> exception) {
        auto self = weak.lock();
        if (!self) return;
        const int code = exception ? static_cast<int>(exception->Type()) : -1;
        const std::string message = exception ? exception->Message() : std::string();
        self->HandleMcuStreamUnSubscribeResult(id, code, message);
      });
  return 0;
}

int32_t RtcPrivateInterfaceImpl::StopMcuStream(const char* stream_id) {
  const std::string id = TextOrEmpty(stream_id);
  std::shared_ptr<zuv::base::RemoteStream> stream;
  bool subscribed = false;
  mixed_streams_.Visit(id, [&](McuStreamRecord& r) {
    stream = r.stream;
    subscribed = r.subscription != nullptr;
  });
  if (!stream || !subscribed) return -1;
  stream->DetachAllVideoRenderer();
  return UnSubscribeMcuStreamById(id);
}

int32_t RtcPrivateInterfaceImpl::SetMcuStreamViewConfig(const char* stream_id, const McuStreamViewConfig* config) {
  if (!config) return RefusedRecord("SetMcuStreamViewConfig");
  const std::string id = TextOrEmpty(stream_id);
  void* const view = config->view;
  std::shared_ptr<zuv::base::RemoteStream> stream;
  bool was_attached = false;
  const bool found = mixed_streams_.Visit(id, [&](McuStreamRecord& r) {
    stream = r.stream;
    if (!view) {
      if (config->detach) r.views.clear();
      return;
    }
    was_attached = r.views.count(view) > 0;
    if (config->detach)
      r.views.erase(view);
    else
      r.views.insert(view);
  });
  if (!found) return -1;
  VELA_LOG(INFO) << "SetMcuStreamViewConfig: stream_id:" << id << ", view:" << view << ", attach:" << !config->detach;
  if (!stream) return -1;
  const auto window = reinterpret_cast<zuv::base::NativeWindow>(view);
  if (config->detach) {
    if (view)
      stream->DetachVideoRenderer(window);
    else
      stream->DetachAllVideoRenderer();
    return 0;
  }
  // Attaching renders into a window: a null view has none.
  if (!view) return -1;
  if (was_attached) stream->DetachVideoRenderer(window);
  const uint32_t c = config->background_color;
  const std::array<uint8_t, 3> color = {static_cast<uint8_t>((c >> 16) & 0xff), static_cast<uint8_t>((c >> 8) & 0xff),
                                        static_cast<uint8_t>(c & 0xff)};
  const int32_t mode = LocalRendererMode(config->render_mode);
  // The window's first frame is drawn in the view's mode and colour.
  const zuv::base::WindowRenderSettings settings{
      .mirror = config->mirror_mode == 1, .render_mode = mode, .background_color = color};
  stream->AttachVideoRenderer(window, settings);
  stream->SetRenderMode(window, mode);
  stream->SetRenderRotation(view, config->rotation);
  stream->SetBackgroundColor(view, color.data());
  return 0;
}

int32_t RtcPrivateInterfaceImpl::UpdateMcuStreamSubscription(const char* stream_id, const McuSubscribeQuality* quality) {
  if (!quality) return RefusedRecord("UpdateMcuStreamSubscription");
  std::shared_ptr<zuv::base::RemoteStream> stream;
  std::shared_ptr<zuv::conference::ConferenceSubscription> subscription;
  mixed_streams_.Visit(TextOrEmpty(stream_id), [&](McuStreamRecord& r) {
    stream = r.stream;
    subscription = r.subscription;
  });
  if (!stream || !subscription) return -1;
  zuv::conference::SubscriptionUpdateOptions update;
  std::vector<zuv::base::VideoResolution> offered = stream->Capabilities().resolutions;
  if (offered.size() > kMaxOfferedLayers) offered.resize(kMaxOfferedLayers);
  if (!offered.empty()) {
    VideoLayerList layers(std::move(offered));
    layers.Sort();
    const size_t index = layers.IndexForQuality(quality->quality_level);
    update.width = layers[index].width;
    update.height = layers[index].height;
    update.resolution_level = layers.QualityForLayer(quality->quality_level);
  }
  update.keyframe_interval = quality->key_frame_interval > 0 ? static_cast<uint64_t>(quality->key_frame_interval) : 0;
  subscription->ApplyOptions(update, [] {}, [](std::unique_ptr<zuv::base::Exception>) {});
  return 0;
}

// ---- Integrator sinks and snapshots of a mixed stream ------------------------------

int32_t RtcPrivateInterfaceImpl::AddMcuStreamSink(const char* stream_id, VideoSink* sink) {
  if (!sink) return RefusedRecord("AddMcuStreamSink");
  const std::string id = TextOrEmpty(stream_id);
  auto holds = [sink](const McuStreamRecord& r) {
    return std::any_of(r.video_sinks.begin(), r.video_sinks.end(),
                       [sink](const std::shared_ptr<VideoSinkProxy>& p) { return p->sink() == sink; });
  };
  std::shared_ptr<zuv::base::RemoteStream> stream;
  bool held = false;
  mixed_streams_.Visit(id, [&](McuStreamRecord& r) {
    stream = r.stream;
    held = holds(r);
  });
  if (!stream) return -1;
  if (held) return 0;
  // Made outside the table's lock: the proxy takes its frame sink's lock,
  // which a delivery holds while its sink may call in here.
  auto proxy = std::make_shared<VideoSinkProxy>(std::weak_ptr<zuv::base::Stream>(stream), sink);
  bool added = false;
  bool found = false;
  mixed_streams_.Visit(id, [&](McuStreamRecord& r) {
    if (r.stream != stream) return;  // re-announced meanwhile
    found = true;
    if (holds(r)) return;
    r.video_sinks.push_back(proxy);
    added = true;
  });
  if (!found) return -1;  // `proxy`, never on the stream, goes here
  // Added outside the table's lock: the stream may deliver at once.
  if (added) stream->AddVideoSink(proxy->frame_sink());
  return 0;
}

int32_t RtcPrivateInterfaceImpl::RemoveMcuStreamSink(const char* stream_id, VideoSink* sink) {
  std::shared_ptr<VideoSinkProxy> gone;  // off its stream after the table's lock
  mixed_streams_.Visit(TextOrEmpty(stream_id), [&](McuStreamRecord& r) {
    auto found = std::find_if(r.video_sinks.begin(), r.video_sinks.end(),
                              [&](const std::shared_ptr<VideoSinkProxy>& p) { return p->sink() == sink; });
    if (found == r.video_sinks.end()) return;
    gone = std::move(*found);
    r.video_sinks.erase(found);
  });
  return 0;
}

int32_t RtcPrivateInterfaceImpl::SnapshotMcuStream(const char* stream_id, SnapshotFormat format, int32_t request_id) {
  std::shared_ptr<zuv::base::RemoteStream> stream;
  mixed_streams_.Visit(TextOrEmpty(stream_id), [&](McuStreamRecord& r) { stream = r.stream; });
  return TakeStreamSnapshot(stream, format, request_id);
}

void RtcPrivateInterfaceImpl::OnVadStreamSsrcChanged(uint32_t ssrc) {
  std::string participant = registry_.FindParticipantIdBySsrc(ssrc);
  if (participant.empty()) return;
  PostToListener(VELA_PRIV_HERE("OnVadStreamSsrcChanged"),
                 [participant = std::move(participant), ssrc](RtcPrivateEventListener* l) {
                   l->OnVadSpeakerParticipant(participant.c_str());
                   l->OnVadSpeakerSsrc(ssrc);
                 });
}

void RtcPrivateInterfaceImpl::ResetMixedStreams() {
  // Destroyed here, after the table's lock.
  std::vector<McuStreamRecord> records = mixed_streams_.TakeAll();
}

}  // namespace vela::rtc::priv
