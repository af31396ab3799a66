// Construction, destruction, accessors and the small helpers of the
// conference channel; the sender settings it forwards to its base.
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

using zuv::base::SdkThread;

// The channel is built in two steps because its weak self-reference can only be filled once a
// shared pointer owns the object. The base constructor must have run before IsPeerConnectionNull
// can tell whether the engine delivered a connection. The caller gets either a channel with both
// in place or null, so a null result has to be handled before the channel is used.
std::shared_ptr<ConferencePeerConnectionChannel> ConferencePeerConnectionChannel::Create(
    zuv::base::PeerConnectionChannelConfiguration configuration,
    std::shared_ptr<ConferenceStatistics> statistics,
    std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config) {
  auto channel = std::make_shared<ConferencePeerConnectionChannel>(
      std::move(configuration), std::move(statistics), std::move(signaling_channel), std::move(factory),
      std::move(mvx_config));
  if (channel->IsPeerConnectionNull()) {
    VELA_LOG(ERROR) << "ConfPeerConnectionChannel::Create: no peer connection";
    // Returning null drops the only reference, so the destructor runs here. Neither stream is set
    // yet, so its cleanup sends no request to the server.
    return nullptr;
  }
  // The constructor itself runs with weak_this_ empty, so nothing in it may rely on locking that
  // pointer.
  channel->weak_this_ = channel;
  return channel;
}

// The signalling channel is mandatory and a null one aborts the process, while statistics may be
// null and are tested before each use. The checks read the member signaling_channel_, because the
// parameter has already been moved from.
ConferencePeerConnectionChannel::ConferencePeerConnectionChannel(
    zuv::base::PeerConnectionChannelConfiguration configuration,
    std::shared_ptr<ConferenceStatistics> statistics,
    std::shared_ptr<ConferenceSignalingChannelInterface> signaling_channel,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config)
    : PeerConnectionChannel(std::move(configuration), std::move(factory), std::move(mvx_config)),
      statistics_(std::move(statistics)),
      signaling_channel_(std::move(signaling_channel)) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(signaling_channel_);
  // mvx() reads the configuration holder that was handed to the base, so this has to come after
  // the base constructor.
  end_to_end_delay_enabled_ = mvx()->GetEndToEndDelayConfig().enable;
  if (statistics_) SetStatisticsRegistry(statistics_->registry());
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel::ctor";
}

// By now the last shared reference is gone and weak_this_ can no longer be locked, so tasks that
// hold only a weak reference find nothing. The members are still intact, and the cleanup must use
// them before this body ends and they are destroyed.
ConferencePeerConnectionChannel::~ConferencePeerConnectionChannel() {
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel::dtor";
  if (OnEngineThread()) {
    // An engine notification held the last reference: the SDK thread's
    // cleanup would wait for this very thread, so it runs detached.
    PostDetachedCleanup();
  } else {
    // Capturing the raw this works because the invoke returns only after Cleanup has finished. A
    // posted task could run after the object is gone, which is why the other branch copies what it
    // needs into a separate object.
    SdkThread::Invoke(rtc::Location("~ConferencePeerConnectionChannel", __FILE__), [this] { Cleanup(); });
  }
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel::dtor done";
}

// Decides which way the destructor cleans up. Threads that are null are skipped, and without a
// factory the answer is false, which leads to the synchronous invoke.
bool ConferencePeerConnectionChannel::OnEngineThread() const {
  const auto& engine = factory();
  if (!engine) return false;
  for (rtc::MessageThread* thread : {engine->signaling_thread(), engine->network_thread(), engine->worker_thread()}) {
    if (thread && thread->IsCurrent()) return true;
  }
  return false;
}

// Gathers everything the last notifications need into a shared Leftovers object, so that the
// posted task never touches the channel. It repeats the statistics stop and the server request
// directly instead of calling Unpublish or Unsubscribe, since those are methods of an object that
// will no longer exist.
void ConferencePeerConnectionChannel::PostDetachedCleanup() {
  // What Cleanup does beyond the base's own teardown (which closes the peer
  // connection and drops the observers on the SDK thread by itself).
  struct Leftovers {
    std::shared_ptr<ConferenceStatistics> statistics;
    std::shared_ptr<ConferenceSignalingChannelInterface> signaling;
    std::shared_ptr<zuv::base::LocalStream> published;
    std::shared_ptr<RemoteStream> subscribed;
    std::string module, stream_id, session_id;
    bool live = false;
  };
  auto leftovers = std::make_shared<Leftovers>();
  // The pointers are moved, so these members are already null when the rest of the destruction
  // runs. The strings below are copied.
  leftovers->statistics = std::move(statistics_);
  leftovers->signaling = std::move(signaling_channel_);
  leftovers->published = std::move(published_stream_);
  leftovers->subscribed = std::move(subscribed_stream_);
  leftovers->module = stats_module_;
  leftovers->stream_id = stream_id_;
  leftovers->session_id = session_id_;
  // This has to be evaluated now, because the task cannot ask a destroyed channel about its peer
  // connection. The condition matches the one in Cleanup: a peer connection exists and a session
  // id is known.
  leftovers->live = !IsPeerConnectionNull() && !session_id_.empty();
  observers_.clear();
  SdkThread::Post(rtc::Location("~ConferencePeerConnectionChannel", __FILE__), [leftovers] {
    // Without a session id there is nothing to name in the request, and without a stream there is
    // nothing to end, so both the statistics and the server are left alone.
    if (!leftovers->live || !(leftovers->published || leftovers->subscribed)) return;
    // The published stream decides the kind of ending. For a subscription with session "s1", the
    // statistics get "s1" and the server gets "unsubscribe" for "s1". For a publication with the
    // same id, the statistics get an empty session and the server gets "unpublish" for "s1".
    const bool publication = leftovers->published != nullptr;
    if (leftovers->statistics) {
      leftovers->statistics->OnChannelStop(leftovers->module, leftovers->stream_id,
                                           publication ? std::string() : leftovers->session_id);
    }
    if (leftovers->signaling) {
      leftovers->signaling->SendStreamEvent(publication ? "unpublish" : "unsubscribe", leftovers->session_id,
                                            nullptr, nullptr);
    }
  });
}

// Runs on the SDK thread while the destructor waits. The requests must go out before the pointers
// are reset, since they depend on the session id, the streams and the signalling channel.
// Observers are dropped first, so the teardown is not reported to them.
void ConferencePeerConnectionChannel::Cleanup() {
  observers_.clear();
  // The requests go out without callbacks; nobody waits for their answers.
  if (published_stream_ && !IsPeerConnectionNull() && !session_id_.empty()) Unpublish(session_id_, nullptr, nullptr);
  if (subscribed_stream_ && !IsPeerConnectionNull() && !session_id_.empty()) {
    // A subscription still waiting for its success is torn down as well.
    subscribe_success_callback_ = nullptr;
    Unsubscribe(session_id_, nullptr, nullptr);
  }
  statistics_.reset();
  signaling_channel_.reset();
  subscribed_stream_.reset();
  published_stream_.reset();
  if (mvx()->GetAudioSfuConfig().fix_sfu_failover_ssrc) ssrc_groups_.clear();
}

// A missing holder is passed on as a null configuration. Callers dereference the result without a
// test, so GetMvxConfig must return an object in that case too.
std::shared_ptr<vela::media::MvxConfig> ConferencePeerConnectionChannel::mvx() const {
  return vela::media::GetMvxConfig(mvx_config_ ? mvx_config_->config() : nullptr);
}

// A local stream takes precedence. The remote one needs a dynamic cast because its class need not
// implement Stream; the result is null when it does not, or when no stream is carried.
std::shared_ptr<zuv::base::Stream> ConferencePeerConnectionChannel::CarriedStream() const {
  if (published_stream_) return published_stream_;
  return std::dynamic_pointer_cast<zuv::base::Stream>(subscribed_stream_);
}

// ---- Identity ---------------------------------------------------------------------

std::string ConferencePeerConnectionChannel::GetSessionId() const {
  // The id is a plain string without a lock. The thread check keeps a reader from running
  // alongside SetSessionId.
  RTC_CHECK(sdk_thread::IsCurrent());
  return session_id_;
}

std::string ConferencePeerConnectionChannel::GetStreamId() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  return stream_id_;
}

std::string ConferencePeerConnectionChannel::GetSubStreamId() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Empty for a publication and for a channel that has no subscribed stream.
  return subscribed_stream_ ? subscribed_stream_->Id() : std::string();
}

uint32_t ConferencePeerConnectionChannel::GetAudioSsrc() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  return audio_ssrc_;
}

uint32_t ConferencePeerConnectionChannel::GetVideoSsrc() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  return video_ssrc_;
}

// This getter does not assert its thread. The caller must be on the SDK thread itself, because
// copying the shared pointer is not synchronized with the code that resets it.
std::shared_ptr<zuv::base::LocalStream> ConferencePeerConnectionChannel::GetLocalStream() const {
  return published_stream_;
}

std::shared_ptr<RemoteStream> ConferencePeerConnectionChannel::GetRemoteStream() const {
  return subscribed_stream_;
}

bool ConferencePeerConnectionChannel::SubscribesStreamWithAudio() const {
  return subscribed_stream_ && subscribed_stream_->HasAudio();
}

bool ConferencePeerConnectionChannel::IsConnected() const {
  return connected_;
}

// The statistics are told under the current stats_module_ and stream_id_, so both should be set
// before this call. Once the id is not empty, destroying a channel that carries a stream also
// sends the server an unpublish or unsubscribe.
void ConferencePeerConnectionChannel::SetSessionId(const std::string& id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Setting session ID for current channel:" << id;
  session_id_ = id;
  if (statistics_) statistics_->UpdateChannelSession(stats_module_, stream_id_, session_id_, "on_initialize_success");
}

// ---- Setup ------------------------------------------------------------------------

void ConferencePeerConnectionChannel::AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver> observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Expired entries are removed on each addition, which keeps the list from growing as observers
  // come and go.
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [](const auto& o) { return o.expired(); }),
                   observers_.end());
  // An observer that is already gone is ignored. Locking also gives a pointer to compare, since
  // weak pointers have no equality of their own. With A registered, adding A again leaves one
  // entry, so A is not notified twice.
  auto added = observer.lock();
  if (!added) return;
  for (const auto& o : observers_) {
    if (o.lock() == added) return;
  }
  observers_.push_back(std::move(observer));
}

// The explicit base qualifier matters here and in the sender settings below: without it the call
// would resolve to this same override and recurse without end.
void ConferencePeerConnectionChannel::SetCustomerInfo(const std::string& key, const std::string& value) {
  PeerConnectionChannel::SetCustomerInfo(key, value);
}

void ConferencePeerConnectionChannel::SetEndToEndDelayStats(
    const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) {
  RTC_CHECK(sdk_thread::IsCurrent());
  end_to_end_delay_stats_ = stats;
}

void ConferencePeerConnectionChannel::ResetEndToEndDelayStats() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The frame taps hold the statistics too: they must stop feeding them.
  DetachEndToEndDelay();
  end_to_end_delay_stats_.reset();
}

void ConferencePeerConnectionChannel::SetSupportAudioSelective(bool value) {
  VELA_LOG_T(INFO) << "SetSupportAudioSelective, value: " << value;
  support_audio_selective_ = value;
}

bool ConferencePeerConnectionChannel::IsSupportAudioSelective() const {
  return support_audio_selective_;
}

void ConferencePeerConnectionChannel::SetSupportExtLossRate(bool value) {
  support_ext_loss_rate_ = value;
}

// Replaces the whole map instead of merging: setting {A} and then {B} leaves only {B}.
void ConferencePeerConnectionChannel::SetSsrcGroups(const zuv::base::SsrcGroupMap& groups) {
  ssrc_groups_ = groups;
}

void ConferencePeerConnectionChannel::RemoveRemoteReceiverObserver() {
  // The client calls this on an entry of its channel list, and the change
  // waits on the signalling thread while this thread serves synchronous
  // calls: one may clear the list. The channel stays alive until it returns.
  const std::shared_ptr<ConferencePeerConnectionChannel> keep = weak_this_.lock();
  // The local pointer keeps the remote stream alive during the call, even if the member is reset
  // meanwhile. A remote stream whose class does not implement Stream is skipped.
  if (auto stream = std::dynamic_pointer_cast<zuv::base::Stream>(subscribed_stream_)) {
    RemoveReceiverObserver(weak_this_, stream);
  }
}

// ---- Helpers ----------------------------------------------------------------------

void ConferencePeerConnectionChannel::ResetCallbacks() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Clearing also releases whatever the callbacks captured. A callback that is still to be
  // delivered must be taken out of its member first.
  publish_success_callback_ = nullptr;
  subscribe_success_callback_ = nullptr;
  failure_callback_ = nullptr;
}

// Takes an integer so that a pointer of any type can be tested. The failure callback runs inside
// this call, before false is returned, so a caller should just return afterwards and not report
// the error again.
bool ConferencePeerConnectionChannel::CheckNullPointer(uintptr_t pointer, const FailureCallback& on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (pointer) return true;
  if (on_failure) on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{3001},
                                                                     "Nullptr is not allowed."));
  return false;
}

// One live track of either kind is enough for false. A stream without tracks counts as ended, and
// a disabled track still counts as live, since enabling is separate from the track's state.
bool ConferencePeerConnectionChannel::IsMediaStreamEnded(webrtc::MediaStreamInterface* stream) const {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(stream);
  for (const auto& track : stream->GetAudioTracks()) {
    if (track->state() == webrtc::MediaStreamTrackInterface::kLive) return false;
  }
  for (const auto& track : stream->GetVideoTracks()) {
    if (track->state() == webrtc::MediaStreamTrackInterface::kLive) return false;
  }
  return true;
}

// ---- Sender settings --------------------------------------------------------------

void ConferencePeerConnectionChannel::SetVideoRuntimeMaxBitrate(const int32_t* bitrates, int32_t count) {
  PeerConnectionChannel::SetVideoRuntimeMaxBitrate(bitrates, count);
}

void ConferencePeerConnectionChannel::SetConfig(const std::string& key, bool enable) {
  PeerConnectionChannel::SetConfig(key, enable);
}

void ConferencePeerConnectionChannel::SetDegradationPreference(int32_t preference,
                                                               const std::string& stream_id,
                                                               bool on_publish) {
  PeerConnectionChannel::SetDegradationPreference(preference, stream_id, on_publish);
}

void ConferencePeerConnectionChannel::SetEncodedFrameObserver(
    rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
    zuv::base::EncodedFrameObserver* observer) {
  // The client owns the observer and keeps it past the channel; the base
  // holds it without owning it.
  std::shared_ptr<zuv::base::EncodedFrameObserver> held(observer, [](zuv::base::EncodedFrameObserver*) {});
  // A null observer is passed on as a truly empty pointer, which detaches the former one in the
  // base's terms, instead of as an owner wrapped around null.
  PeerConnectionChannel::SetEncodedFrameObserver(std::move(media_stream), observer ? held : nullptr);
}

void ConferencePeerConnectionChannel::RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) {
  PeerConnectionChannel::RequestKeyFrame(std::move(media_stream));
}

// Only the part that matches is_screen is used; with is_screen true, the camera values are
// ignored. Three fields are copied, and anything else in the base's configuration keeps its
// default.
void ConferencePeerConnectionChannel::SetVideoSuperResolutionConfig(const SuperResolutionSettings& settings) {
  const SuperResolutionSettings::Part& part = settings.is_screen ? settings.screen : settings.camera;
  zuv::base::SuperResolutionConfig config;
  config.enable = part.enable;
  config.model = part.model;
  config.not_degraded = part.not_degraded;
  PeerConnectionChannel::SetVideoSuperResolutionConfig(config);
}

}  // namespace zuv::conference
