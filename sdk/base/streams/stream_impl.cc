/*
 * Implements the stream core, which holds a media stream with its renderers, sinks and observers,
 * and the remote stream built around such a core. Work on tracks and observers runs on the SDK
 * thread, while plain properties are read and written under a mutex from other threads too. Events
 * start on the SDK thread and are posted to the application queue, one task per observer.
 * Attaching a media stream clears the old tracks and then places the waiting renderers and sinks
 * on the new ones. Teardown stops the adapters first, then takes them off the tracks, and picks
 * its thread so that an engine thread does not wait.
 */
#include "sdk/base/streams/stream_impl.h"

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/thread.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_thread_helpers.h"
#include "sdk/base/streams/video_render_linux.h"
#include "sdk/base/streams/webrtc_video_renderer_impl.h"

namespace zuv::base {

using stream_internal::MakeOnSdkThread;
using stream_internal::Read;
using stream_internal::Write;

namespace stream_internal {

// True on a thread that has an rtc::Thread but is not the SDK thread. A plain application thread
// has none and gives false, which sends the release code below down its waiting path.
bool OnEngineThread() {
  return !SdkThread::IsCurrent() && rtc::Thread::Current() != nullptr;
}

// Empties the caller's pointer, whichever path is taken. The core itself dies here only if nobody
// else holds it; otherwise its destructor runs with the last owner, on that owner's thread.
void ReleaseStreamCore(const rtc::Location& location,
                       std::shared_ptr<StreamBase>& core,
                       std::shared_ptr<PeerConnectionDependencyFactory> keep) {
  if (!core) return;
  // On the SDK thread a hop is not needed, and on an engine thread waiting for the SDK thread
  // could deadlock. Dropping the core directly is fine in both cases because its destructor
  // chooses between immediate and posted removal itself.
  if (SdkThread::IsCurrent() || OnEngineThread()) {
    core.reset();
    return;
  }
  // Set from inside the task, this tells a completed call from one that was not run.
  bool ran = false;
  SdkThread::Invoke(location, [&] {
    ran = true;
    core.reset();
    // Dropped after the core, so this reference keeps the dependency factory alive through the
    // core's destructor.
    keep.reset();
  }, true);
  // Without a running SDK thread the core goes here; its destructor then
  // releases through the track proxies.
  if (!ran) core.reset();
}

}  // namespace stream_internal

namespace {

// An expired observer equals nothing, not even itself: two expired pointers both lock to null and
// would compare equal without the null test.
bool SameObserver(const std::weak_ptr<StreamObserver>& a, const std::weak_ptr<StreamObserver>& b) {
  const std::shared_ptr<StreamObserver> sa = a.lock();
  return sa != nullptr && sa == b.lock();
}

// False when no effective configuration is found. The constructors keep the answer in
// async_render_api_, so they call this after config_ has been set.
bool ReadAsyncRenderApi(const std::shared_ptr<vela::media::MvxConfig>& config) {
  const std::shared_ptr<vela::media::MvxConfig> effective = vela::media::GetMvxConfig(config);
  return effective && effective->GetVideoRenderApiConfig().enableAsyncRenderApi;
}

// What a dying core leaves on its media stream, removed on the SDK thread
// when the task runs there, or on whichever thread drops the task unrun (the
// SDK thread stopped meanwhile), so that no track keeps a freed sink.
class PendingTrackRelease {
 public:
  // Takes over everything that must outlive the core until the removal is done, including a share
  // of the dependency factory.
  PendingTrackRelease(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                      StreamBase::TrackAttachments attachments,
                      std::shared_ptr<webrtc::ObserverInterface> track_watch,
                      std::shared_ptr<PeerConnectionDependencyFactory> factory)
      : media_stream_(std::move(media_stream)),
        attachments_(std::move(attachments)),
        track_watch_(std::move(track_watch)),
        factory_(std::move(factory)) {}
  // The work sits in the destructor so that running the task and dropping it have the same effect.
  // The order matters: unregister the watch before freeing it, take the sinks off before freeing
  // the adapters, and let the factory go last.
  ~PendingTrackRelease() {
    // The media stream keeps a bare pointer to its observer.
    if (media_stream_ && track_watch_) media_stream_->UnregisterObserver(track_watch_.get());
    track_watch_.reset();
    // Needs the media stream's tracks and the adapters alive, so it comes before both are dropped
    // below.
    StreamBase::RemoveTrackAttachments(attachments_);
    attachments_ = {};
    // The media stream's last reference goes while the factory's threads run.
    media_stream_ = nullptr;
    factory_.reset();
  }
  // A copy would unregister and remove the same things a second time.
  PendingTrackRelease(const PendingTrackRelease&) = delete;
  PendingTrackRelease& operator=(const PendingTrackRelease&) = delete;

 private:
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream_;
  StreamBase::TrackAttachments attachments_;
  std::shared_ptr<webrtc::ObserverInterface> track_watch_;
  std::shared_ptr<PeerConnectionDependencyFactory> factory_;
};

}  // namespace

// ---- StreamBase --------------------------------------------------------------------

StreamBase::StreamBase(std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                       std::shared_ptr<ConfigHolder> config_holder)
    : pc_factory_(std::move(pc_factory)),
      config_holder_(std::move(config_holder)),
      config_(config_holder_ ? config_holder_->config() : nullptr) {
  VELA_LOG_T(INFO) << "StreamBase::ctor";
  // Read in the constructor body, when config_ is ready. Without a configuration holder config_ is
  // null, and the lookup is made with that null.
  async_render_api_ = ReadAsyncRenderApi(config_);
}

StreamBase::StreamBase(std::string id,
                       std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                       std::shared_ptr<ConfigHolder> config_holder)
    : id_(std::move(id)),
      pc_factory_(std::move(pc_factory)),
      config_holder_(std::move(config_holder)),
      config_(config_holder_ ? config_holder_->config() : nullptr) {
  VELA_LOG_T(INFO) << "StreamBase::ctor, id:" << id_;
  async_render_api_ = ReadAsyncRenderApi(config_);
}

StreamBase::StreamBase(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                       StreamSourceInfo source,
                       std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                       std::shared_ptr<ConfigHolder> config_holder)
    : source_(source),
      pc_factory_(std::move(pc_factory)),
      config_holder_(std::move(config_holder)),
      config_(config_holder_ ? config_holder_->config() : nullptr) {
  VELA_LOG_T(INFO) << "StreamBase::ctor";
  async_render_api_ = ReadAsyncRenderApi(config_);
  // This makes the constructor bound to the SDK thread, since AttachMediaStream checks the thread
  // before it looks at the pointer, even a null one.
  AttachMediaStream(std::move(media_stream), false, false);
}

// Moves the attachments out of the dying object first and then decides where they are removed: at
// once on the SDK thread, by a posted task from an engine thread, or by a waiting call from any
// other thread.
StreamBase::~StreamBase() {
  VELA_LOG_T(INFO) << "StreamBase::dtor, id:" << id_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = std::move(media_stream_);
  TrackAttachments attachments = TakeTrackAttachments();
  // Without a media stream and without placed sinks there is no observer to unregister and nothing
  // to take off a track, so no thread hop is made. The adapters were already stopped and go with
  // the local variable.
  if (!media_stream && attachments.placed.empty()) return;
  // Held by a shared_ptr so that a lambda capturing it stays copyable. pc_factory_ is copied,
  // which keeps the factory alive until the removal even after this object's members are gone.
  auto release = std::make_shared<PendingTrackRelease>(std::move(media_stream), std::move(attachments),
                                                       std::move(track_watch_), pc_factory_);
  if (SdkThread::IsCurrent()) {
    release.reset();
    VELA_LOG_T(ERROR) << "StreamBase::DetachAllVideoRenderer, done!";
    return;
  }
  if (stream_internal::OnEngineThread()) {
    // Never wait here: the SDK thread may be waiting for this thread. The
    // adapters are stopped; the removal follows on the SDK thread (or, when
    // the task is dropped unrun, wherever it is dropped).
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("~StreamBase"), [release]() mutable { release.reset(); });
    return;
  }
  // The caller waits, so capturing the local by reference is valid. If the lambda ran, the reset
  // after it finds an empty pointer and does nothing.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("~StreamBase"), [&] { release.reset(); }, true);
  // Without a running SDK thread: here, through the track proxies.
  release.reset();
}

// Hands over the ownership of the adapters and sinks together with their placements, and stops the
// adapters. They stay alive in the returned value, because a track may still deliver to them until
// RemoveTrackAttachments has run.
StreamBase::TrackAttachments StreamBase::TakeTrackAttachments() {
  TrackAttachments taken;
  taken.renderers = std::move(renderers_);
  taken.window_renderers = std::move(window_renderers_);
  taken.cached_frame_renderer = std::move(cached_frame_renderer_);
  taken.sinks = std::move(video_sinks_);
  taken.placed = TakeSinkAttachments();
  // A moved-from container is valid but its content is unspecified; clearing makes the lists
  // certainly empty.
  renderers_.clear();
  window_renderers_.clear();
  video_sinks_.clear();
  {
    // The asynchronous adapters are held weakly, so those already freed are skipped. The list has
    // a mutex of its own, apart from mutex_.
    std::lock_guard<std::recursive_mutex> lock(renderer_mutex_);
    for (const std::weak_ptr<WebrtcVideoRendererImpl>& weak : async_renderers_) {
      if (auto adapter = weak.lock()) adapter->StopRender();
    }
    async_renderers_.clear();
  }
  for (const auto& adapter : taken.renderers) {
    if (adapter) adapter->StopRender();
  }
  if (taken.cached_frame_renderer) taken.cached_frame_renderer->StopRender();
  return taken;
}

// Works on its argument alone and touches no core, which lets PendingTrackRelease call it after
// the core has been destroyed.
void StreamBase::RemoveTrackAttachments(const TrackAttachments& attachments) {
  for (const auto& adapter : attachments.renderers) {
    if (adapter) VELA_LOG(INFO) << "remove one render:" << vela::base::AddressText(adapter->key());
  }
  RemoveSinkAttachments(attachments.placed);
}

// Returned by value, like the other properties here, so a later setter does not change what the
// caller holds.
std::string StreamBase::Id() const {
  return Read(mutex_, id_);
}

StreamSourceInfo StreamBase::Source() const {
  return Read(mutex_, source_);
}

// The caller gets a reference of its own. The media stream therefore stays alive while it is used,
// even if AttachMediaStream replaces it meanwhile; null means none is attached.
rtc::scoped_refptr<webrtc::MediaStreamInterface> StreamBase::MediaStream() const {
  return Read(mutex_, media_stream_);
}

void StreamBase::SetId(const std::string& id) {
  VELA_LOG_T(INFO) << "StreamBase::Id, set " << id;
  Write(mutex_, id_, id);
}

// The source pair holds the audio kind first and the video kind second; the two setters change one
// half and leave the other.
void StreamBase::SetAudioSourceInfo(int32_t kind) {
  Write(mutex_, source_.first, kind);
}

void StreamBase::SetVideoSourceInfo(int32_t kind) {
  VELA_LOG_T(INFO) << "StreamBase::VideoSourceInfo: " << kind;
  Write(mutex_, source_.second, kind);
}

StreamAttributes StreamBase::Attributes() const {
  return Read(mutex_, attributes_);
}

void StreamBase::SetAttributes(const StreamAttributes& attributes) {
  Write(mutex_, attributes_, attributes);
}

bool StreamBase::ended() const {
  return Read(mutex_, ended_);
}

bool StreamBase::is_screen_share_remote() const {
  return Read(mutex_, is_screen_share_remote_);
}

bool StreamBase::is_local_capture() const {
  return Read(mutex_, is_local_capture_);
}

bool StreamBase::mirror_override() const {
  return Read(mutex_, mirror_override_);
}

// Attaching the stream that is already attached counts as unchanged: its sinks and its observer
// stay, while the two flags are still updated. A null argument returns early and leaves the
// present stream in place, so this method cannot be used to detach.
void StreamBase::AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                   bool is_screen_share_remote,
                                   bool is_local_capture) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!media_stream) return;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here until the new pointer is stored below, MediaStream() gives null to other threads.
    old = std::move(media_stream_);
  }
  // On a first attach the old pointer is null and the new one is not, so this is true and the
  // watch gets registered.
  const bool changed = old != media_stream;
  if (old) {
    VELA_LOG_T(INFO) << "detach media stream:" << vela::base::AddressText(old.get());
    // Nothing stays on the old tracks; the lists are kept for the re-attach
    // to the new track.
    if (changed) {
      RemoveSinkAttachments(TakeSinkAttachments());
      // The same watch object is registered on the new stream below, so it must leave the old one
      // first or it would go on reporting that stream's tracks.
      if (track_watch_) old->UnregisterObserver(track_watch_.get());
    }
  }
  // Released outside the lock: the last reference may go to the engine's
  // threads.
  old = nullptr;
  VELA_LOG_T(INFO) << "attach media stream:" << vela::base::AddressText(media_stream.get());
  if (changed) {
    // A video track may join the stream later (Plan B adds it after the
    // stream): the waiting renderers and sinks go on it then.
    if (!track_watch_) track_watch_ = MakeTrackWatch();
    if (track_watch_) media_stream->RegisterObserver(track_watch_.get());
  }
  {
    // The pointer and both flags change under one lock. The move is the last use of the argument,
    // after the log and the registration that still need it.
    std::lock_guard<std::mutex> lock(mutex_);
    media_stream_ = std::move(media_stream);
    is_screen_share_remote_ = is_screen_share_remote;
    is_local_capture_ = is_local_capture;
  }
  // Comes after the new stream is stored, since placement needs its tracks, and outside the lock:
  // mutex_ is not recursive, so a step that called MediaStream() under it would deadlock.
  PlaceWaitingStep();
}

// ---- Observers and events ----------------------------------------------------------

void StreamBase::AddObserver(std::weak_ptr<StreamObserver> observer) {
  VELA_LOG_T(INFO) << "StreamBase::AddObserver";
  std::weak_ptr<StreamBase> weak = weak_from_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("AddObserver"), [&] {
    const std::shared_ptr<StreamBase> self = weak.lock();
    if (!self) return;
    // Adding an observer twice stores it once, so it is not called twice per event. An observer
    // that has already expired matches nothing and is added, but the next event prunes it.
    const bool held = std::any_of(self->observers_.begin(), self->observers_.end(),
                                  [&](const std::weak_ptr<StreamObserver>& o) { return SameObserver(o, observer); });
    if (!held) self->observers_.push_back(observer);
  });
}

// Takes out live matches only; an expired entry waits for the pruning at the next event. Calls
// already posted to the application queue are not recalled, so an observer may still get one after
// this returns.
void StreamBase::RemoveObserver(std::weak_ptr<StreamObserver> observer) {
  VELA_LOG_T(INFO) << "StreamBase::RemoveObserver";
  std::weak_ptr<StreamBase> weak = weak_from_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("RemoveObserver"), [&] {
    const std::shared_ptr<StreamBase> self = weak.lock();
    if (!self) return;
    std::erase_if(self->observers_,
                  [&](const std::weak_ptr<StreamObserver>& o) { return SameObserver(o, observer); });
  });
}

// Gives a copy of the list, which may hold expired entries; the caller has to lock each one.
std::vector<std::weak_ptr<StreamObserver>> StreamBase::Observers() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  return observers_;
}

// Common path of the typed events: prunes expired observers, then posts one task per remaining
// observer. The call runs later on another queue, so whatever it captures must be held by value.
void StreamBase::Deliver(const char* location, std::function<void(StreamObserver&)> call) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::erase_if(observers_, [](const std::weak_ptr<StreamObserver>& o) { return o.expired(); });
  for (const std::weak_ptr<StreamObserver>& entry : observers_) {
    SdkThread::Post2App(location, [entry, call] {
      // Locked when the task runs, not when it is posted: an observer freed in between is skipped,
      // and a live one cannot be freed during its call.
      if (const std::shared_ptr<StreamObserver> observer = entry.lock()) call(*observer);
    });
  }
}

// Unlike Deliver, this passes the weak pointer on to the event, which has to lock it and cope with
// an observer that is gone. An empty event is dropped before anything is posted.
void StreamBase::TriggerStreamEvent(StreamEvent event) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!event) return;
  std::erase_if(observers_, [](const std::weak_ptr<StreamObserver>& o) { return o.expired(); });
  for (const std::weak_ptr<StreamObserver>& entry : observers_) {
    // Each task owns its own copy of the function and what it captured.
    SdkThread::Post2App("TriggerStreamEvent", [entry, event] { event(entry); });
  }
}

void StreamBase::TriggerOnStreamEnded() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Set before the event is posted, so an observer that asks ended() from OnStreamEnded already
  // reads true.
  Write(mutex_, ended_, true);
  Deliver("TriggerOnStreamEnded", [](StreamObserver& o) { o.OnStreamEnded(); });
}

void StreamBase::TriggerOnStreamUpdated() {
  // The thread rule holds here too, as Deliver makes the check for the events that do not make it
  // themselves.
  Deliver("TriggerOnStreamUpdated", [](StreamObserver& o) { o.OnStreamUpdated(); });
}

void StreamBase::TriggerOnStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status) {
  Deliver("TriggerOnStreamMuteOrUnmute",
          [stream_id, kind, status](StreamObserver& o) { o.OnStreamMuteOrUnmute(stream_id, kind, status); });
}

void StreamBase::TriggerOnStreamEncVideoResolutionChange(const std::string& stream_id, int32_t width, int32_t height) {
  Deliver("TriggerOnStreamEncVideoResolutionChange", [stream_id, width, height](StreamObserver& o) {
    o.OnStreamEncVideoResolutionChange(stream_id, width, height);
  });
}

void StreamBase::TriggerOnStreamFirstPacketSent(int32_t kind) {
  Deliver("TriggerOnStreamFirstPacketSent", [kind](StreamObserver& o) { o.OnFirstPacketSent(kind); });
}

void StreamBase::TriggerOnStreamFirstPacketReceived(int32_t kind) {
  Deliver("TriggerOnStreamFirstPacketReceived", [kind](StreamObserver& o) { o.OnFirstPacketReceived(kind); });
}

void StreamBase::TriggerOnStreamFirstVideoFrameReceived() {
  Deliver("TriggerOnStreamFirstVideoFrameReceived", [](StreamObserver& o) { o.OnFirstRtpVideoFrameReceived(); });
}

void StreamBase::TriggerOnStreamSourceMirrorChanged(bool mirror) {
  Deliver("TriggerOnStreamSourceMirrorChanged", [mirror](StreamObserver& o) { o.OnStreamSourceMirrorChanged(mirror); });
}

// ---- Track enabling -----------------------------------------------------------------

void StreamBase::InvokeOnCore(const char* location, std::function<void(StreamBase&)> step) {
  // The enable and disable calls share this route to the SDK thread. The weak pointer makes the
  // step a silent no-op when the core is gone, and also when no shared_ptr owns it, as during its
  // constructor.
  std::weak_ptr<StreamBase> weak = weak_from_this();
  SdkThread::Invoke(rtc::Location(location, __FILE__), [&] {
    if (const std::shared_ptr<StreamBase> self = weak.lock()) step(*self);
  });
}

void StreamBase::DisableAudio() {
  InvokeOnCore("DisableAudio", [](StreamBase& s) { s.SetAudioTracksEnabled(false); });
}

void StreamBase::DisableVideo() {
  InvokeOnCore("DisableVideo", [](StreamBase& s) { s.SetVideoTracksEnabled(false); });
}

void StreamBase::EnableAudio() {
  InvokeOnCore("EnableAudio", [](StreamBase& s) { s.SetAudioTracksEnabled(true); });
}

void StreamBase::EnableVideo() {
  InvokeOnCore("EnableVideo", [](StreamBase& s) { s.SetVideoTracksEnabled(true); });
}

// Applies to the audio tracks that are on the media stream now. Nothing is remembered here:
// without a media stream the request has no effect, and a track that joins later is not changed by
// it.
void StreamBase::SetAudioTracksEnabled(bool enabled) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "StreamBase::SetAudioTracksEnabled, enabled:" << (enabled ? 1 : 0);
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = MediaStream();
  if (!media_stream) return;
  for (const rtc::scoped_refptr<webrtc::AudioTrackInterface>& track : media_stream->GetAudioTracks()) {
    if (track) track->set_enabled(enabled);
  }
}

void StreamBase::SetVideoTracksEnabled(bool enabled) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "StreamBase::SetVideoTracksEnabled";
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = MediaStream();
  if (!media_stream) return;
  // Covers the whole list of video tracks, whereas a snapshot uses just the first.
  for (const rtc::scoped_refptr<webrtc::VideoTrackInterface>& track : media_stream->GetVideoTracks()) {
    if (track) track->set_enabled(enabled);
  }
}

// ---- RemoteStreamImpl --------------------------------------------------------------

std::shared_ptr<RemoteStreamImpl> RemoteStreamImpl::Create(const std::string& id,
                                                           std::string owner_id,
                                                           const SubscribableMediaOptions& capabilities,
                                                           const PublishedMediaSettings& settings,
                                                           int32_t source_kind,
                                                           int64_t version,
                                                           std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                           std::shared_ptr<ConfigHolder> config_holder) {
  // The lambda moves from parameters captured by reference, so it must run at most once and before
  // Create returns.
  return MakeOnSdkThread<RemoteStreamImpl>(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    return std::shared_ptr<RemoteStreamImpl>(new RemoteStreamImpl(
        id, std::move(owner_id), capabilities, settings, source_kind, version, std::move(pc_factory),
        std::move(config_holder)));
  });
}

std::shared_ptr<RemoteStreamImpl> RemoteStreamImpl::Create(
    rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
    int32_t source_kind,
    std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
    std::shared_ptr<ConfigHolder> config_holder) {
  // Refused here because the constructor dereferences the media stream and checks it with
  // RTC_CHECK, which would end the process on null.
  if (!media_stream) return nullptr;
  return MakeOnSdkThread<RemoteStreamImpl>(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    return std::shared_ptr<RemoteStreamImpl>(
        new RemoteStreamImpl(media_stream, source_kind, std::move(pc_factory), std::move(config_holder)));
  });
}

// Starts without a media stream; one arrives later through AttachMediaStream. The core is built
// first from copies of the two shared pointers, and only then are the parameters moved into the
// members.
RemoteStreamImpl::RemoteStreamImpl(const std::string& id,
                                   std::string owner_id,
                                   const SubscribableMediaOptions& capabilities,
                                   const PublishedMediaSettings& settings,
                                   int32_t source_kind,
                                   int64_t version,
                                   std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                   std::shared_ptr<ConfigHolder> config_holder)
    : StreamCoreForwarder(std::make_shared<StreamBase>(id, pc_factory, config_holder)),
      pc_factory_(std::move(pc_factory)),
      config_holder_(std::move(config_holder)),
      owner_id_(std::move(owner_id)),
      source_kind_(source_kind),
      version_(version),
      capabilities_(capabilities),
      settings_(settings) {
  VELA_LOG_T(INFO) << "RemoteStreamImpl::ctor, stream id:" << id;
  // Only the video part of what was announced is kept as the initial one.
  initial_video_capabilities_ = capabilities;
  // Later SetCapabilities calls replace capabilities_ and leave this copy as it was announced.
  initial_video_capabilities_.audio_codecs.clear();
}

// The core is created empty and attached in the body, because the StreamBase constructor that
// takes a media stream would set both flags to false. By then a shared_ptr owns the core, so
// weak_from_this works during the attach.
RemoteStreamImpl::RemoteStreamImpl(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                   int32_t source_kind,
                                   std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                   std::shared_ptr<ConfigHolder> config_holder)
    : StreamCoreForwarder(std::make_shared<StreamBase>(pc_factory, config_holder)),
      pc_factory_(std::move(pc_factory)),
      config_holder_(std::move(config_holder)),
      source_kind_(source_kind),
      version_(0) {
  RTC_CHECK(sdk_thread::IsCurrent() && media_stream);
  const std::string id = media_stream->id();
  VELA_LOG_T(INFO) << "RemoteStreamImpl::ctor, stream id:" << id;
  stream_->SetId(id);
  // A source kind of 1 sets the is_screen_share_remote flag and other values clear it. The
  // local-capture flag stays false for a remote stream.
  stream_->AttachMediaStream(media_stream, source_kind_ == 1, false);
  // Taken once from the tracks present now. AttachMediaStream does not recompute these two flags;
  // later changes come through SetHasAudio and SetHasVideo.
  has_audio_ = !media_stream->GetAudioTracks().empty();
  has_video_ = !media_stream->GetVideoTracks().empty();
}

RemoteStreamImpl::~RemoteStreamImpl() {
  VELA_LOG_T(INFO) << "RemoteStreamImpl::dtor";
  // Empties stream_ before the members are destroyed. The factory is passed as a further
  // reference, to be held until the core has been let go.
  stream_internal::ReleaseStreamCore(RTC_FROM_HERE_WITH_FUNCTION("~RemoteStreamImpl"), stream_, pc_factory_);
}

void RemoteStreamImpl::AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> previous = stream_->MediaStream();
  // Must be worked out before the move below empties the argument and the attach replaces the
  // previous stream. True only for one stream taking the place of another: a first attach, the
  // same stream again and a null argument all give false.
  const bool replaced = previous && media_stream && previous != media_stream;
  stream_->AttachMediaStream(std::move(media_stream), source_kind_ == 1, false);
  // A subscription made again delivers a new media stream to the same remote
  // stream: the application's renderers and sinks follow it to the new track
  // instead of staying silent on the old one.
  if (replaced) stream_->ReAttachAllVideoSinks();
}

// Read without the mutex, like the owner id and the source kind, because the methods here do not
// write them after construction. A setter for one of them would have to bring the lock along.
int64_t RemoteStreamImpl::CreationVersion() const {
  return version_;
}

std::string RemoteStreamImpl::OwnerId() const {
  return owner_id_;
}

std::string RemoteStreamImpl::UserId() const {
  return Read(mutex_, user_id_);
}

int32_t RemoteStreamImpl::SourceKind() const {
  return source_kind_;
}

void RemoteStreamImpl::SetUserId(const std::string& user_id) {
  Write(mutex_, user_id_, user_id);
}

void RemoteStreamImpl::SetAudioTrackId(const std::string& id) {
  Write(mutex_, audio_track_id_, id);
}

std::string RemoteStreamImpl::AudioTrackId() const {
  return Read(mutex_, audio_track_id_);
}

void RemoteStreamImpl::SetVideoTrackId(const std::string& id) {
  Write(mutex_, video_track_id_, id);
}

std::string RemoteStreamImpl::VideoTrackId() const {
  return Read(mutex_, video_track_id_);
}

void RemoteStreamImpl::SetMsid(const std::string& msid) {
  Write(mutex_, msid_, msid);
}

std::string RemoteStreamImpl::Msid() const {
  return Read(mutex_, msid_);
}

// A kind other than the two track constants changes nothing and is not reported.
void RemoteStreamImpl::SetTrackStatus(int32_t kind, const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kind == kTrackAudio) audio_status_ = status;
  if (kind == kTrackVideo) video_status_ = status;
}

// Replaces both lists under one lock and does not append. After ({11, 12}, {21}) and then ({13},
// {}), HasAudioSsrc(11) and HasVideoSsrc(21) are both false.
void RemoteStreamImpl::SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>& video) {
  std::lock_guard<std::mutex> lock(mutex_);
  audio_ssrcs_ = audio;
  video_ssrcs_ = video;
}

// Locks separately from SetSsrcs, so a reader between the two calls can see new SSRCs beside old
// groups.
void RemoteStreamImpl::SetSsrcGroups(const std::vector<StreamSsrcGroup>& audio,
                                     const std::vector<StreamSsrcGroup>& video) {
  std::lock_guard<std::mutex> lock(mutex_);
  audio_ssrc_groups_ = audio;
  video_ssrc_groups_ = video;
}

std::vector<StreamSsrcGroup> RemoteStreamImpl::AudioSsrcGroups() const {
  return Read(mutex_, audio_ssrc_groups_);
}

std::vector<StreamSsrcGroup> RemoteStreamImpl::VideoSsrcGroups() const {
  return Read(mutex_, video_ssrc_groups_);
}

// Searches in place under the lock, which spares the list copy that AudioSsrcs would return. An
// empty list gives false.
bool RemoteStreamImpl::HasAudioSsrc(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(audio_ssrcs_.begin(), audio_ssrcs_.end(), ssrc) != audio_ssrcs_.end();
}

bool RemoteStreamImpl::HasVideoSsrc(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(video_ssrcs_.begin(), video_ssrcs_.end(), ssrc) != video_ssrcs_.end();
}

std::string RemoteStreamImpl::AudioStatus() const {
  return Read(mutex_, audio_status_);
}

std::string RemoteStreamImpl::VideoStatus() const {
  return Read(mutex_, video_status_);
}

SubscribableMediaOptions RemoteStreamImpl::Capabilities() const {
  return Read(mutex_, capabilities_);
}

void RemoteStreamImpl::SetCapabilities(const SubscribableMediaOptions& capabilities) {
  Write(mutex_, capabilities_, capabilities);
}

PublishedMediaSettings RemoteStreamImpl::Settings() const {
  return Read(mutex_, settings_);
}

void RemoteStreamImpl::SetSettings(const PublishedMediaSettings& settings) {
  Write(mutex_, settings_, settings);
}

SubscribableMediaOptions RemoteStreamImpl::InitialVideoCapabilities() const {
  return Read(mutex_, initial_video_capabilities_);
}

// The source kinds live in the core under the core's own mutex, not among the members guarded
// here.
void RemoteStreamImpl::SetAudioSourceInfo(int32_t kind) {
  stream_->SetAudioSourceInfo(kind);
}

void RemoteStreamImpl::SetVideoSourceInfo(int32_t kind) {
  stream_->SetVideoSourceInfo(kind);
}

std::vector<uint32_t> RemoteStreamImpl::AudioSsrcs() const {
  return Read(mutex_, audio_ssrcs_);
}

std::vector<uint32_t> RemoteStreamImpl::VideoSsrcs() const {
  return Read(mutex_, video_ssrcs_);
}

void RemoteStreamImpl::SetAudioTrackLabel(const std::string& label) {
  Write(mutex_, audio_track_label_, label);
}

std::string RemoteStreamImpl::AudioTrackLabel() const {
  return Read(mutex_, audio_track_label_);
}

void RemoteStreamImpl::SetVideoTrackLabel(const std::string& label) {
  Write(mutex_, video_track_label_, label);
}

std::string RemoteStreamImpl::VideoTrackLabel() const {
  return Read(mutex_, video_track_label_);
}

bool RemoteStreamImpl::HasAudio() const {
  return Read(mutex_, has_audio_);
}

bool RemoteStreamImpl::HasVideo() const {
  return Read(mutex_, has_video_);
}

// Sets the flag alone; it neither adds nor enables a track, so the flag may differ from what the
// media stream holds.
void RemoteStreamImpl::SetHasAudio(bool has_audio) {
  Write(mutex_, has_audio_, has_audio);
}

void RemoteStreamImpl::SetHasVideo(bool has_video) {
  Write(mutex_, has_video_, has_video);
}

// ---- Cores ---------------------------------------------------------------------------

std::shared_ptr<StreamBase> StreamCoreOf(const std::shared_ptr<Stream>& stream) {
  // Tries the local form, then the remote one. A null stream fails both casts and ends in null, as
  // does a stream built on neither forwarder. The result shares ownership, so holding it delays
  // the core's destruction beyond that of the stream.
  if (auto local = std::dynamic_pointer_cast<StreamCoreForwarder<LocalStream>>(stream)) return local->core();
  if (auto remote = std::dynamic_pointer_cast<StreamCoreForwarder<RemoteStream>>(stream)) return remote->core();
  return nullptr;
}

}  // namespace zuv::base
