/*
 * Keeps the state of local and remote streams and moves the work tied to the SDK thread onto it. A
 * local or remote stream wraps a StreamBase core and passes id, attributes, media stream and
 * events on to it, while the rest of its record stays in the wrapper. The Create functions build
 * the object in a blocking call on the SDK thread, and the destructors give the core back to that
 * thread together with the factory. An event goes from a Trigger method to Deliver, which posts it
 * to the application queue once per observer.
 */
#include "sdk/base/stream_impl.h"

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/sdk_thread.h"

namespace zuv::base {
namespace {

// Compares the live objects behind the two weak pointers. The null test matters: two expired
// pointers both lock to null and would otherwise count as the same observer.
bool SameObserver(const std::weak_ptr<StreamObserver>& a, const std::weak_ptr<StreamObserver>& b) {
  const std::shared_ptr<StreamObserver> sa = a.lock();
  return sa != nullptr && sa == b.lock();
}

// Locked reads and writes of the plain fields.
template <class T>
T Read(std::mutex& mutex, const T& field) {
  // The return value is copied before the guard is destroyed, so the caller gets its own copy and
  // no reference into the guarded field. The mutex is not recursive: calling this with it already
  // held would deadlock.
  std::lock_guard<std::mutex> lock(mutex);
  return field;
}
// Covers one field per call. Fields that must change together need a single lock around all of
// them, as in SetSsrcs and AttachMediaStream.
template <class T, class V>
void Write(std::mutex& mutex, T& field, V&& value) {
  std::lock_guard<std::mutex> lock(mutex);
  field = std::forward<V>(value);
}

// Runs `make` on the SDK thread (inline there) and returns what it made;
// empty when the SDK thread does not run.
template <class T, class Make>
std::shared_ptr<T> MakeOnSdkThread(const rtc::Location& location, Make make) {
  std::shared_ptr<T> made;
  // The lambda works on this frame's locals by reference, which holds only because Invoke returns
  // after the lambda has run or has been given up. In the second case made is still null.
  SdkThread::Invoke(location, [&] { made = make(); }, true);
  return made;
}

// `field` of the object behind `weak`, read on the SDK thread; empty when
// the object is gone or the SDK thread does not run.
template <class T, class Owner>
std::shared_ptr<T> ReadOnSdkThread(const rtc::Location& location,
                                   std::weak_ptr<const Owner> weak,
                                   std::shared_ptr<T> Owner::*field) {
  return MakeOnSdkThread<T>(location, [&]() -> std::shared_ptr<T> {
    // Locked inside the task, so the owner cannot go away between the check and the read of its
    // field. The result shares ownership of the field's object and stays valid after the owner is
    // gone.
    const std::shared_ptr<const Owner> owner = weak.lock();
    return owner ? (*owner).*field : nullptr;
  });
}

// Drops `core` on the SDK thread: in place there, otherwise in a posted task
// (nobody waits, so no thread that the SDK thread may wait for blocks on it).
// When the SDK thread does not run the task is dropped and the core goes
// with it here. The task keeps `factory` too: the media stream's last
// reference must go while the factory's threads still run.
void ReleaseOnSdkThread(const rtc::Location& location,
                        std::shared_ptr<StreamBase> core,
                        std::shared_ptr<PeerConnectionDependencyFactory> factory) {
  // On the SDK thread the by-value core is released on return. The calling destructor still holds
  // its own factory reference then, so the factory outlasts the core here as well.
  if (!core || SdkThread::IsCurrent()) return;
  // The resets are written out to fix the order, core first and factory second, since the language
  // does not specify the order in which a closure's captures are destroyed. They need mutable
  // because captures are const otherwise.
  SdkThread::Post(location, [core = std::move(core), factory = std::move(factory)]() mutable {
    core.reset();
    factory.reset();
  });
}

}  // namespace

// ---- StreamBase --------------------------------------------------------------------

StreamBase::StreamBase() {
  VELA_LOG_T(INFO) << "StreamBase::ctor";
}

StreamBase::StreamBase(std::string id) : id_(std::move(id)) {
  VELA_LOG_T(INFO) << "StreamBase::ctor, id:" << id_;
}

// Leaves id_ empty; LocalStreamImpl sets it right after construction from the media stream's id.
StreamBase::StreamBase(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream, StreamSourceInfo source)
    : source_(source) {
  VELA_LOG_T(INFO) << "StreamBase::ctor";
  AttachMediaStream(std::move(media_stream), false, false);
}

StreamBase::~StreamBase() {
  // Reads id_ without the lock: no other owner is left when the destructor runs.
  VELA_LOG_T(INFO) << "StreamBase::dtor, id:" << id_;
}

std::string StreamBase::Id() const {
  return Read(mutex_, id_);
}

StreamSourceInfo StreamBase::Source() const {
  return Read(mutex_, source_);
}

// The returned pointer holds its own reference, so a caller can go on using the stream after
// AttachMediaStream has replaced it.
rtc::scoped_refptr<webrtc::MediaStreamInterface> StreamBase::MediaStream() const {
  return Read(mutex_, media_stream_);
}

void StreamBase::SetId(const std::string& id) {
  VELA_LOG_T(INFO) << "StreamBase::Id, set " << id;
  Write(mutex_, id_, id);
}

void StreamBase::SetAudioSourceInfo(int32_t kind) {
  // Only the audio half of the pair changes. Source() copies both halves under the same mutex, so
  // it never sees a half-written pair.
  Write(mutex_, source_.first, kind);
}

void StreamBase::SetVideoSourceInfo(int32_t kind) {
  VELA_LOG_T(INFO) << "StreamBase::VideoSourceInfo: " << kind;
  Write(mutex_, source_.second, kind);
}

StreamBase::Attributes StreamBase::GetAttributes() const {
  return Read(mutex_, attributes_);
}

void StreamBase::SetAttributes(const Attributes& attributes) {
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

void StreamBase::AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                   bool is_screen_share_remote,
                                   bool is_local_capture) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Returns before the detach below, so passing null is not a way to drop the current media
  // stream.
  if (!media_stream) return;
  // The earlier stream is released outside the lock: its last reference may
  // go to the engine's threads.
  rtc::scoped_refptr<webrtc::MediaStreamInterface> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The move leaves media_stream_ null, so between the two locked sections another thread
    // calling MediaStream() gets null and must be ready for it.
    old = std::move(media_stream_);
  }
  if (old) VELA_LOG_T(INFO) << "detach media stream:" << vela::base::AddressText(old.get());
  // Releases the earlier stream here, with the mutex free. If the same stream is attached again,
  // the parameter still holds a reference and the object survives.
  old = nullptr;
  VELA_LOG_T(INFO) << "attach media stream:" << vela::base::AddressText(media_stream.get());
  // The new pointer and its two flags are set under one lock. Until then the flags still describe
  // the earlier stream.
  std::lock_guard<std::mutex> lock(mutex_);
  media_stream_ = std::move(media_stream);
  is_screen_share_remote_ = is_screen_share_remote;
  is_local_capture_ = is_local_capture;
}

void StreamBase::AddObserver(std::weak_ptr<StreamObserver> observer) {
  VELA_LOG_T(INFO) << "StreamBase::AddObserver";
  // Empty when the object is not owned by a shared pointer yet, for example during its
  // constructor; the call then changes nothing.
  std::weak_ptr<StreamBase> weak = weak_from_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("AddObserver"), [&] {
    // Keeps the stream alive while its list is edited, even if the last outside reference is
    // dropped meanwhile.
    const std::shared_ptr<StreamBase> self = weak.lock();
    if (!self) return;
    // Adding observer A twice leaves one entry, so an event reaches A once and not twice.
    const bool held = std::any_of(observers_.begin(), observers_.end(),
                                  [&](const std::weak_ptr<StreamObserver>& o) { return SameObserver(o, observer); });
    if (!held) observers_.push_back(observer);
  });
}

void StreamBase::RemoveObserver(std::weak_ptr<StreamObserver> observer) {
  VELA_LOG_T(INFO) << "StreamBase::RemoveObserver";
  std::weak_ptr<StreamBase> weak = weak_from_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("RemoveObserver"), [&] {
    const std::shared_ptr<StreamBase> self = weak.lock();
    if (!self) return;
    // Does not recall tasks that Deliver has already posted: they hold their own copy of the
    // entry, so an observer that is still alive can get an earlier event after its removal.
    std::erase_if(observers_, [&](const std::weak_ptr<StreamObserver>& o) { return SameObserver(o, observer); });
  });
}

// The list is read without a lock because it changes on the SDK thread alone, which the check
// enforces here. Each task owns copies of the entry and the call, and locks the observer only when
// it runs; that lock keeps the observer alive during the callback.
void StreamBase::Deliver(const char* location, std::function<void(StreamObserver&)> call) {
  RTC_CHECK(sdk_thread::IsCurrent());
  for (const std::weak_ptr<StreamObserver>& entry : observers_) {
    SdkThread::Post2App(location, [entry, call] {
      if (const std::shared_ptr<StreamObserver> observer = entry.lock()) call(*observer);
    });
  }
}

void StreamBase::TriggerOnStreamEnded() {
  RTC_CHECK(sdk_thread::IsCurrent());
  {
    // Set before the tasks are posted, so ended() is already true when an observer gets
    // OnStreamEnded. The inner scope frees the mutex before Deliver.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  Deliver("TriggerOnStreamEnded", [](StreamObserver& o) { o.OnStreamEnded(); });
}

void StreamBase::TriggerOnStreamUpdated() {
  Deliver("TriggerOnStreamUpdated", [](StreamObserver& o) { o.OnStreamUpdated(); });
}

void StreamBase::TriggerOnStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status) {
  // The strings are captured by value because the tasks run after the caller's references may have
  // died.
  Deliver("TriggerOnStreamMuteOrUnmute",
          [stream_id, kind, status](StreamObserver& o) { o.OnStreamMuteOrUnmute(stream_id, kind, status); });
}

void StreamBase::TriggerOnStreamEncVideoResolutionChange(const std::string& stream_id, int32_t width, int32_t height) {
  Deliver("TriggerOnStreamEncVideoResolutionChange", [stream_id, width, height](StreamObserver& o) {
    o.OnStreamEncVideoResolutionChange(stream_id, width, height);
  });
}

void StreamBase::OnVideoEncodeResolutionChange(const std::string& stream_id, int32_t width, int32_t height) {
  TriggerOnStreamEncVideoResolutionChange(stream_id, width, height);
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

// ---- LocalStreamImpl -----------------------------------------------------------------

std::shared_ptr<LocalStreamImpl> LocalStreamImpl::Create(const CustomizedStreamParameters& parameters,
                                                         rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                                         StreamSourceInfo source,
                                                         std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                         std::shared_ptr<ConfigHolder> config_holder) {
  // Tested before the thread hop, since the constructor reads the id through this pointer.
  if (!media_stream) return nullptr;
  return MakeOnSdkThread<LocalStreamImpl>(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    // Uses new because the constructor is private and out of reach of std::make_shared. The moves
    // sit inside the lambda, so they happen only if it runs.
    return std::shared_ptr<LocalStreamImpl>(
        new LocalStreamImpl(parameters, media_stream, source, std::move(pc_factory), std::move(config_holder)));
  });
}

LocalStreamImpl::LocalStreamImpl(const CustomizedStreamParameters& parameters,
                                 rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                 StreamSourceInfo source,
                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                 std::shared_ptr<ConfigHolder> config_holder)
    : pc_factory_(std::move(pc_factory)), config_holder_(std::move(config_holder)) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "LocalStreamImpl::ctor";
  // The id must be taken before the next line moves the pointer away.
  const std::string id = media_stream->id();
  stream_ = std::make_shared<StreamBase>(std::move(media_stream), source);
  stream_->SetId(id);
  customized_parameters_ = std::make_shared<CustomizedStreamParameters>(parameters);
}

LocalStreamImpl::~LocalStreamImpl() {
  VELA_LOG_T(INFO) << "LocalStreamImpl::dtor";
  // The factory is copied, not moved: the member is const, and the posted task needs a reference
  // of its own that outlives this object.
  ReleaseOnSdkThread(RTC_FROM_HERE_WITH_FUNCTION("~LocalStreamImpl"), std::move(stream_), pc_factory_);
}

int32_t LocalStreamImpl::DegradationPreference() const {
  return Read(mutex_, degradation_preference_);
}

void LocalStreamImpl::SetDegradationPreference(int32_t preference) {
  Write(mutex_, degradation_preference_, preference);
}

StreamBase::Attributes LocalStreamImpl::Attributes() const {
  return stream_->GetAttributes();
}

void LocalStreamImpl::SetAttributes(const StreamBase::Attributes& attributes) {
  stream_->SetAttributes(attributes);
}

void LocalStreamImpl::EnableAudioAutoMix(bool enable) {
  Write(mutex_, audio_auto_mix_, enable);
}

bool LocalStreamImpl::IsAudioAutoMix() const {
  return Read(mutex_, audio_auto_mix_);
}

// Goes to the SDK thread and not through mutex_, which does not cover the parameter pointers. The
// caller gets the stream's own object and not a copy, so a change made through it shows in the
// stream.
std::shared_ptr<CustomizedStreamParameters> LocalStreamImpl::LocalCustomizedParameters() const {
  return ReadOnSdkThread(RTC_FROM_HERE_WITH_FUNCTION("LocalCustomizedParameters"), weak_from_this(),
                         &LocalStreamImpl::customized_parameters_);
}

std::shared_ptr<DesktopStreamParameters> LocalStreamImpl::LocalDesktopParameters() const {
  return ReadOnSdkThread(RTC_FROM_HERE_WITH_FUNCTION("LocalDesktopParameters"), weak_from_this(),
                         &LocalStreamImpl::desktop_parameters_);
}

// ---- RemoteStreamImpl --------------------------------------------------------------

std::shared_ptr<RemoteStreamImpl> RemoteStreamImpl::Create(const std::string& id,
                                                           std::string owner_id,
                                                           const Options& capabilities,
                                                           const Settings& settings,
                                                           int32_t source_kind,
                                                           int64_t version,
                                                           std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                           std::shared_ptr<ConfigHolder> config_holder) {
  return MakeOnSdkThread<RemoteStreamImpl>(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    return std::shared_ptr<RemoteStreamImpl>(new RemoteStreamImpl(
        id, std::move(owner_id), capabilities, settings, source_kind, version, std::move(pc_factory),
        std::move(config_holder)));
  });
}

// Delegates to the private constructor with a core that has an id but no media stream. Nothing is
// attached, so no SDK-thread check is met. The body writes its fields without the lock because no
// other thread knows the object yet.
RemoteStreamImpl::RemoteStreamImpl(const std::string& id,
                                   std::string owner_id,
                                   const Options& capabilities,
                                   const Settings& settings,
                                   int32_t source_kind,
                                   int64_t version,
                                   std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                   std::shared_ptr<ConfigHolder> config_holder)
    : RemoteStreamImpl(std::make_shared<StreamBase>(id),
                       std::move(owner_id),
                       source_kind,
                       version,
                       std::move(pc_factory),
                       std::move(config_holder)) {
  VELA_LOG_T(INFO) << "RemoteStreamImpl::ctor, stream id:" << id;
  capabilities_ = capabilities;
  // Only the video part of what was announced is kept as the initial one.
  initial_video_capabilities_ = capabilities;
  // For example, a stream announced with two audio codecs and some video formats keeps both parts
  // in capabilities_, while the initial copy has the video formats and an empty audio codec list.
  // SetSubscribableMediaOptions later replaces capabilities_ alone.
  initial_video_capabilities_.audio_codecs.clear();
  settings_ = settings;
}

std::shared_ptr<RemoteStreamImpl> RemoteStreamImpl::Create(
    rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
    int32_t source_kind,
    std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
    std::shared_ptr<ConfigHolder> config_holder) {
  if (!media_stream) return nullptr;
  return MakeOnSdkThread<RemoteStreamImpl>(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    const std::string id = media_stream->id();
    // An arriving media stream carries no conference record, so the owner id is empty and the
    // version is 0.
    std::shared_ptr<RemoteStreamImpl> stream(new RemoteStreamImpl(
        std::make_shared<StreamBase>(id), std::string(), source_kind, 0, std::move(pc_factory), std::move(config_holder)));
    VELA_LOG(INFO) << vela::base::AddressText(stream.get()) << ": RemoteStreamImpl::ctor, stream id:" << id;
    // Both flags start as true and have to be set from the tracks: with one audio track and no
    // video track they become true and false. They reflect this moment only, as AttachMediaStream
    // does not touch them.
    stream->SetHasAudio(!media_stream->GetAudioTracks().empty());
    stream->SetHasVideo(!media_stream->GetVideoTracks().empty());
    stream->AttachMediaStream(media_stream);
    return stream;
  });
}

RemoteStreamImpl::RemoteStreamImpl(std::shared_ptr<StreamBase> core,
                                   std::string owner_id,
                                   int32_t source_kind,
                                   int64_t version,
                                   std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                   std::shared_ptr<ConfigHolder> config_holder)
    : StreamCoreForwarder(std::move(core)),
      pc_factory_(std::move(pc_factory)),
      config_holder_(std::move(config_holder)),
      owner_id_(std::move(owner_id)),
      source_kind_(source_kind),
      version_(version) {}

RemoteStreamImpl::~RemoteStreamImpl() {
  VELA_LOG_T(INFO) << "RemoteStreamImpl::dtor";
  // Same hand-over as in LocalStreamImpl; stream_ is null once it has been moved into the call.
  ReleaseOnSdkThread(RTC_FROM_HERE_WITH_FUNCTION("~RemoteStreamImpl"), std::move(stream_), pc_factory_);
}

void RemoteStreamImpl::AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The screen-share flag comes from the kind given at construction: 1 gives true, while 0
  // (camera) gives false. A remote stream is never marked as a local capture.
  stream_->AttachMediaStream(std::move(media_stream), source_kind_ == 1, false);
}

// Needs no lock, like OwnerId and SourceKind: these members are const and set at construction.
int64_t RemoteStreamImpl::CreationVersion() const {
  return version_;
}

std::string RemoteStreamImpl::OwnerId() const {
  return owner_id_;
}

std::string RemoteStreamImpl::UserId() const {
  return Read(mutex_, user_id_);
}

void RemoteStreamImpl::SetUserId(const std::string& user_id) {
  Write(mutex_, user_id_, user_id);
}

RemoteStreamImpl::Attributes RemoteStreamImpl::GetAttributes() const {
  return stream_->GetAttributes();
}

void RemoteStreamImpl::SetAttributes(const Attributes& attributes) {
  stream_->SetAttributes(attributes);
}

void RemoteStreamImpl::SetAudioSourceInfo(int32_t kind) {
  stream_->SetAudioSourceInfo(kind);
}

// Changes the core's kind and leaves source_kind_ alone. The two use different scales: a screen
// share is 2 in the core's pair and 1 in source_kind_.
void RemoteStreamImpl::SetVideoSourceInfo(int32_t kind) {
  stream_->SetVideoSourceInfo(kind);
}

// Stores the status as given and ignores a track that is neither audio nor video. It raises no
// event; observers hear of a change through TriggerOnStreamMuteOrUnmute.
void RemoteStreamImpl::SetTrackStatus(int32_t track, const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (track == zuv::conference::kTrackAudio) audio_status_ = status;
  if (track == zuv::conference::kTrackVideo) video_status_ = status;
}

std::string RemoteStreamImpl::GetAudioStatus() const {
  return Read(mutex_, audio_status_);
}

std::string RemoteStreamImpl::GetVideoStatus() const {
  return Read(mutex_, video_status_);
}

// Replaces both lists whole under one lock, so an empty vector clears its list. A reader calling
// AudioSsrcs and then VideoSsrcs locks twice and may see an update in between.
void RemoteStreamImpl::SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>& video) {
  std::lock_guard<std::mutex> lock(mutex_);
  audio_ssrcs_ = audio;
  video_ssrcs_ = video;
}

std::vector<uint32_t> RemoteStreamImpl::AudioSsrcs() const {
  return Read(mutex_, audio_ssrcs_);
}

std::vector<uint32_t> RemoteStreamImpl::VideoSsrcs() const {
  return Read(mutex_, video_ssrcs_);
}

bool RemoteStreamImpl::HasAudioSsrc(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searches in place under the lock, which spares the copy that AudioSsrcs would make. An empty
  // list gives false.
  return std::find(audio_ssrcs_.begin(), audio_ssrcs_.end(), ssrc) != audio_ssrcs_.end();
}

bool RemoteStreamImpl::HasVideoSsrc(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(video_ssrcs_.begin(), video_ssrcs_.end(), ssrc) != video_ssrcs_.end();
}

RemoteStreamImpl::Options RemoteStreamImpl::GetSubscribableMediaOptions() const {
  return Read(mutex_, capabilities_);
}

void RemoteStreamImpl::SetSubscribableMediaOptions(const Options& options) {
  Write(mutex_, capabilities_, options);
}

RemoteStreamImpl::Options RemoteStreamImpl::InitialVideoCapabilities() const {
  return Read(mutex_, initial_video_capabilities_);
}

RemoteStreamImpl::Settings RemoteStreamImpl::GetPublishedMediaSettings() const {
  return Read(mutex_, settings_);
}

void RemoteStreamImpl::SetPublishedMediaSettings(const Settings& settings) {
  Write(mutex_, settings_, settings);
}

bool RemoteStreamImpl::HasAudio() const {
  // An announced stream reports true until SetHasAudio says otherwise, because its constructor
  // leaves the default.
  return Read(mutex_, has_audio_);
}

bool RemoteStreamImpl::HasVideo() const {
  return Read(mutex_, has_video_);
}

void RemoteStreamImpl::SetHasAudio(bool has_audio) {
  Write(mutex_, has_audio_, has_audio);
}

void RemoteStreamImpl::SetHasVideo(bool has_video) {
  Write(mutex_, has_video_, has_video);
}

int32_t RemoteStreamImpl::SourceKind() const {
  return source_kind_;
}

void RemoteStreamImpl::TriggerOnStreamUpdated() {
  // The SDK-thread check is made in the core's Deliver, so this must be called there too.
  stream_->TriggerOnStreamUpdated();
}

void RemoteStreamImpl::TriggerOnStreamMuteOrUnmute(const std::string& stream_id,
                                                   int32_t kind,
                                                   const std::string& status) {
  stream_->TriggerOnStreamMuteOrUnmute(stream_id, kind, status);
}

void RemoteStreamImpl::TriggerOnStreamEnded() {
  stream_->TriggerOnStreamEnded();
}

// ---- Cores ---------------------------------------------------------------------------

std::shared_ptr<StreamBase> StreamCoreOf(const std::shared_ptr<Stream>& stream) {
  // The wrappers hold a core and are not StreamBase themselves, so each is tried by its own cast
  // before the bare core. A null stream fails all three casts and gives null. The result shares
  // ownership, so the core can outlive its wrapper.
  if (auto local = std::dynamic_pointer_cast<LocalStreamImpl>(stream)) return local->core();
  if (auto remote = std::dynamic_pointer_cast<RemoteStreamImpl>(stream)) return remote->core();
  return std::dynamic_pointer_cast<StreamBase>(stream);
}

std::shared_ptr<StreamBase> StreamCoreOf(const std::shared_ptr<zuv::conference::RemoteStream>& stream) {
  // No bare-core case is needed here, since StreamBase does not implement RemoteStream. A null or
  // foreign stream gives null.
  const auto remote = std::dynamic_pointer_cast<RemoteStreamImpl>(stream);
  return remote ? remote->core() : nullptr;
}

}  // namespace zuv::base
