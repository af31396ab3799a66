// ConferenceClientImpl: publications and subscriptions. One peer connection
// channel per session: the channel configuration, publishing and
// subscribing a stream, the continuations that turn a channel's answer into
// a publication or subscription, and the session operations the app objects
// call by session id (unpublish, unsubscribe, subscription update).
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/bitrate_multiplier_text.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/client/invoke_timer_manager.h"
#include "sdk/conference/protector/publication.h"
#include "sdk/conference/protector/subscription.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// Publishes and subscribes streams, giving each session a peer connection channel of its own.
// Public calls move to the SDK thread, validate there, have make_channel build a channel from the
// common configuration, and store it in publish_pcs_ or subscribe_pcs_ before starting it. The
// channel's answer brings the session id, from which the application's publication or subscription
// object is made; a failure takes that channel out again. Later calls find the channel by session
// id, and an unsubscribed one waits in closing_pcs_ for its answer or a timer. The lists have no
// lock and rely on staying on the SDK thread.
int32_t VideoKindOf(const std::pair<int32_t, int32_t>& source) {
  return source.second;
}

}  // namespace

// ---- Shared steps -----------------------------------------------------------------------

std::string ConferenceClientImpl::BitrateMultiplierText(double multiplier) {
  return BitrateMultiplierWireText(multiplier);
}

// Produces id, operation "update" and data.video, which holds from and parameters. The parameters
// object is shared and filled in place, so entries the caller has already put there, such as
// framerate, are sent as well. Zero in an option means "leave unchanged" and omits its key.
sio::message::ptr ConferenceClientImpl::SubscriptionUpdateMessage(const std::string& id,
                                                                  const std::string& stream_id,
                                                                  const SubscriptionUpdateOptions& options,
                                                                  sio::message::ptr parameters) {
  auto& p = parameters->get_map();
  // Width and height go together: 1280 by 720 adds a resolution, while 1280 by 0 adds none.
  if (options.width != 0 && options.height != 0) {
    sio::message::ptr resolution = sio::object_message::create();
    resolution->get_map()["width"] = sio::int_message::create(static_cast<int64_t>(options.width));
    resolution->get_map()["height"] = sio::int_message::create(static_cast<int64_t>(options.height));
    p["resolution"] = resolution;
  }
  if (options.keyframe_interval != 0) {
    p["keyFrameInterval"] = sio::int_message::create(static_cast<int64_t>(options.keyframe_interval));
  }
  // The multiplier is sent as text, unlike the integer fields above, in the form
  // BitrateMultiplierWireText gives it.
  if (options.bitrate_multiplier != 0) {
    p["bitrate"] = sio::string_message::create(BitrateMultiplierText(options.bitrate_multiplier));
  }
  sio::message::ptr video = sio::object_message::create();
  video->get_map()["from"] = sio::string_message::create(stream_id);
  video->get_map()["parameters"] = parameters;
  sio::message::ptr data = sio::object_message::create();
  data->get_map()["video"] = video;
  sio::message::ptr message = sio::object_message::create();
  message->get_map()["id"] = sio::string_message::create(id);
  message->get_map()["operation"] = sio::string_message::create("update");
  message->get_map()["data"] = data;
  return message;
}

// The client's codec numbers are those of the channel's codec kinds.
zuv::base::VideoCodecPreference ConferenceClientImpl::VideoPreference(const VideoCodecSpec& codec,
                                                uint64_t max_bitrate,
                                                bool hardware_accelerated) {
  zuv::base::VideoCodecPreference preference;
  preference.codec.name = static_cast<zuv::base::VideoCodecType>(codec.codec);
  preference.codec.profile = codec.profile;
  preference.max_bitrate = max_bitrate;
  preference.hardware_accelerated = hardware_accelerated;
  return preference;
}

// Channel count and clock rate pass through unchanged. Publishing supplies the encoding's own
// bitrate, subscribing supplies 0.
zuv::base::AudioCodecPreference ConferenceClientImpl::AudioPreference(const AudioCodecSpec& codec, uint64_t max_bitrate) {
  zuv::base::AudioCodecPreference preference;
  preference.codec.name = static_cast<zuv::base::AudioCodecType>(codec.codec);
  preference.codec.channel_count = codec.channel_count;
  preference.codec.clock_rate = codec.clock_rate;
  preference.max_bitrate = max_bitrate;
  return preference;
}


// The result may be null, and single hooks in it may be unset, so callers test both before using
// one.
std::shared_ptr<ConferenceStreamServices> ConferenceClientImpl::StreamServices() const {
  return services_.streams;
}

// Returns true when the caller may go on. On null it answers on_failure itself, so the caller just
// logs and returns; answering there again would report the failure twice.
bool ConferenceClientImpl::CheckNullPointer(const void* pointer, const FailureCallback& on_failure,
                                            const char* message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (pointer) return true;
  if (on_failure) on_failure(MakeException(kErrorRequest, message));
  return false;
}

PeerConnectionChannelConfiguration ConferenceClientImpl::GetPeerConnectionChannelConfiguration() {
  RTC_CHECK(sdk_thread::IsCurrent());
  using Rtc = webrtc::PeerConnectionInterface;
  // The aggressive variant: shorter ICE receiving time-outs.
  PeerConnectionChannelConfiguration configuration(Rtc::RTCConfigurationType::kAggressive);
  // A reference to the WebRTC part of the same object, so what is written through it is in the
  // returned configuration. The name does not hide the rtc namespace, because a name before :: is
  // looked up among namespaces and types only.
  Rtc::RTCConfiguration& rtc = configuration;
  for (const IceServer& entry : configuration_.ice_servers) {
    Rtc::IceServer server;
    server.urls = entry.urls;
    server.username = entry.username;
    server.password = entry.password;
    rtc.servers.push_back(std::move(server));
  }
  // Candidates keep being gathered after the first round, so a network that appears during the
  // session can still be used.
  rtc.continual_gathering_policy = Rtc::GATHER_CONTINUALLY;
  rtc.disable_link_local_networks = true;
  // The value 2 selects the low-cost networks; 0, 1 or an unknown number falls back to all
  // networks.
  rtc.candidate_network_policy =
      configuration_.candidate_network_policy == 2 ? Rtc::kCandidateNetworkPolicyLowCost : Rtc::kCandidateNetworkPolicyAll;
  // Here too 2 is the special case: it restricts ICE to relay candidates, so a connection then
  // needs a reachable TURN server among the ice_servers. Other values allow every candidate type.
  rtc.type = configuration_.ice_transport_type == 2 ? Rtc::kRelay : Rtc::kAll;
  // IPv6 is opt-in: with the switch absent the lookup gives false, and disable_ipv6 becomes true.
  rtc.disable_ipv6 = !Config()->GetSwitchValue("mvx_support_ipv6", false);
  std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
  if (streams && streams->dtls_certificate) {
    // The certificate is optional. With an empty list WebRTC generates one for the connection
    // itself.
    if (rtc::scoped_refptr<rtc::RTCCertificate> certificate = streams->dtls_certificate()) {
      rtc.certificates.push_back(certificate);
    }
  }
  return configuration;
}

// Swaps the list into a local one, so the member is already empty when the channels are destroyed
// at the end of the scope. Code reached from a channel's destructor then does not meet a
// half-cleared list.
void ConferenceClientImpl::ReleaseChannels(std::vector<ChannelPtr>& list) {
  std::vector<ChannelPtr> released;
  released.swap(list);
}

void ConferenceClientImpl::RemoveSessionChannels(const std::string& session_id, std::vector<ChannelPtr>& list) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Removes every entry with this session id and leaves null entries alone. Dropping the list's
  // reference may destroy the channel, so callers that still need it hold their own pointer.
  std::erase_if(list, [&](const ChannelPtr& channel) { return channel && channel->GetSessionId() == session_id; });
}

ConferencePcChannelPtr ConferenceClientImpl::FindChannel(const std::string& session_id) {
  return GetConferencePeerConnectionChannel(session_id);
}

// Returns the first match in the order of publishing. If one stream was published twice,
// unpublishing by stream therefore reaches the older publication first, while the session id form
// can name either.
ConferencePcChannelPtr ConferenceClientImpl::FindPublishChannel(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  for (const ChannelPtr& channel : publish_pcs_) {
    if (channel && channel->GetStreamId() == stream_id) return channel;
  }
  return nullptr;
}

// ---- Remote control hooks ---------------------------------------------------------------
// The remote-control manager of this platform answers the screen-share and
// controller calls with -9; the client keeps its own bookkeeping.

void ConferenceClientImpl::OnScreenSharePublished(const std::string& session_id, int32_t kind) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Bookkeeping is done for screen casts only, and only while remote control is enabled in the
  // configuration.
  if (kind != kSourceKindScreenCast || !Config()->GetRmccConfig().enable) return;
  if (!conference_info_ || !conference_info_->self_participant) return;
  // The session id and the stream are stored as a pair, which OnScreenShareUnpublished clears
  // together.
  rmcc_screen_publication_id_ = session_id;
  rmcc_screen_publication_ = GetPublishedScreenStream();
  VELA_LOG(INFO) << "Screen share published, session id:" << session_id
                 << ", participant:" << conference_info_->self_participant->Id();
}

void ConferenceClientImpl::OnScreenShareUnpublished(const std::string& stream_id, int32_t kind) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (kind != kSourceKindScreenCast) return;
  // Either the remote-control setting or the cursor sender is enough to go on, so the record is
  // also cleared if the setting was turned off after publishing but the cursor sender is still
  // enabled.
  if (!Config()->GetRmccConfig().enable && !mouse_cursor_sender_enabled_) return;
  if (!conference_info_ || !conference_info_->self_participant) return;
  VELA_LOG(INFO) << "Screen share unpublished, stream id:" << stream_id
                 << ", participant:" << conference_info_->self_participant->Id();
  rmcc_screen_publication_.reset();
  rmcc_screen_publication_id_.clear();
}

// ---- Operation timers -------------------------------------------------------------------

int32_t ConferenceClientImpl::OperationTimeoutMs() {
  // A positive value from the services wins. Otherwise, with signaling transactions on, the limit
  // is the transaction's life time plus 1000, so the transaction can expire and answer first: a
  // life time of 10000 gives 11000. Without transactions it is 20000.
  if (services_.operation_timeout_ms > 0) return services_.operation_timeout_ms;
  MvxConfigPtr config = Config();
  if (config->GetSwitchValue("signal_support_transaction", true)) {
    return config->Snapshot(&vela::media::MvxConfig::kSignalConfig).client_transaction_options.life_time + 1000;
  }
  return 20000;
}

int32_t ConferenceClientImpl::StartOperationTimer(const std::string& name, FailureCallback on_timeout) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The manager is created with the first timer, which is why StopOperationTimer has to allow for
  // there being none.
  if (!invoke_timer_manager_) invoke_timer_manager_ = InvokeTimerManager::Create();
  // The id starts as 0, and UnSubscribe reads a returned 0 as "no timer was set".
  int32_t id = 0;
  if (invoke_timer_manager_->GetInvokeNumber(name, &id))
    invoke_timer_manager_->SetTimer(name, id, OperationTimeoutMs(), std::move(on_timeout));
  return id;
}

bool ConferenceClientImpl::StopOperationTimer(const std::string& name, int32_t id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(VERBOSE) << name << " invoke end.";
  // True means the timer was still pending and the caller now owns the outcome. Callers take false
  // as a sign that the time-out has already answered, and drop their own result.
  return invoke_timer_manager_ && invoke_timer_manager_->UnsetTimer(name, id);
}

// ---- Publish ----------------------------------------------------------------------------

void ConferenceClientImpl::Publish(std::shared_ptr<zuv::base::LocalStream> stream,
                                   PublishSuccessCallback on_success,
                                   FailureCallback on_failure) {
  Publish(std::move(stream), PublishOptions(), std::move(on_success), std::move(on_failure));
}

void ConferenceClientImpl::Publish(std::shared_ptr<zuv::base::LocalStream> stream,
                                   const PublishOptions& options,
                                   PublishSuccessCallback on_success,
                                   FailureCallback on_failure) {
  // The id is used in the log labels before the stream is checked for null, so a missing stream
  // gets an empty id here and is refused later on the SDK thread.
  const std::string id = stream ? stream->Id() : std::string();
  VELA_CONF_TRACE("ConferenceClientImpl::Publish, stream id:" + id, this);
  PublishSuccessCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::Publish->OnSuccess, stream id:" + id, std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::Publish->OnFailure, stream id:" + id, std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // Captures by reference, which holds only because Invoke waits for the closure. If the client is
  // released, the request ends here without starting a publication.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Publish"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    self->PublishOnSdkThread(stream, options, success, failure);
  });
}

// The checks come before a channel is made, so a refused call leaves publish_pcs_ as it was. After
// that the order matters: configure the channel, add it to the list, then start it.
void ConferenceClientImpl::PublishOnSdkThread(const std::shared_ptr<zuv::base::LocalStream>& stream,
                                              const PublishOptions& options,
                                              PublishSuccessCallback on_success,
                                              FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!CheckNullPointer(stream.get(), on_failure)) {
    VELA_LOG(ERROR) << "Local stream cannot be nullptr.";
    return;
  }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media = stream->MediaStream();
  if (!CheckNullPointer(media.get(), on_failure)) {
    VELA_LOG(ERROR) << "Cannot publish a local stream without media stream.";
    return;
  }
  const bool has_audio = !media->GetAudioTracks().empty();
  const bool has_video = !media->GetVideoTracks().empty();
  // One kind of track is enough. Both flags are kept for the success continuation, which passes
  // them to the publication object.
  if (!has_audio && !has_video) {
    VELA_LOG(ERROR) << "Cannot publish a local stream without audio & video";
    if (on_failure) on_failure(MakeException(kErrorRequest, "Publishing local stream with neither audio nor video."));
    return;
  }
  if (!CheckSignalingChannelOnline(on_failure)) {
    VELA_LOG(ERROR) << "Signaling channel disconnected.";
    return;
  }
  std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
  if (!streams || !streams->make_channel) {
    VELA_LOG(ERROR) << "No peer connection channel can be made, stream " << stream->Id() << " not published";
    if (on_failure) on_failure(MakeException(kErrorRequest, "Cannot create peer connection channel."));
    return;
  }
  PeerConnectionChannelConfiguration configuration = GetPeerConnectionChannelConfiguration();
  // Encodings are added in the order of the options. Empty lists add no preferences.
  for (const VideoEncodingSpec& encoding : options.video) {
    configuration.video.push_back(VideoPreference(encoding.codec, encoding.max_bitrate, encoding.hardware_accelerated));
  }
  for (const AudioEncodingSpec& encoding : options.audio) {
    configuration.audio.push_back(AudioPreference(encoding.codec, encoding.max_bitrate));
  }
  configuration.publish_timeout = options.timeout_ms;
  ConferencePcChannelPtr channel =
      streams->make_channel(configuration, conference_statistics_, signaling_channel_, zuv_context_, mvx_config_);
  if (!channel) {
    if (on_failure) on_failure(MakeException(kErrorRequest, "Cannot create peer connection channel."));
    return;
  }
  // The channel gets a weak reference to the client, so the two do not keep each other alive.
  channel->AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver>(weak_this()));
  if (end_to_end_delay_enabled_) channel->SetEndToEndDelayStats(end_to_end_delay_stats_);
  // With selective audio the publication's offer asks for extended loss rates.
  channel->SetSupportExtLossRate(audio_sfu_enabled_);
  const std::string stream_id = stream->Id();
  channel->SetCustomerInfo("roomid", conference_info_ ? conference_info_->id : std::string());
  channel->SetCustomerInfo("info", "conference:publish:" + stream_id);
  // Stored before Publish is called, so the channel outlives this method while the answer is
  // pending, and a failure reported from within the call already finds the entry to remove.
  publish_pcs_.push_back(channel);

  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  const int32_t kind = VideoKindOf(stream->Source());
  // The configuration pointer held now is captured, so the publication gets this one even if
  // mvx_config_ is replaced before the answer comes.
  MvxConfigPtr config = mvx_config_;
  SessionCallback succeeded = [weak, stream_id, kind, on_success, config, has_audio,
                               has_video](const std::string& session_id) {
    RTC_CHECK(sdk_thread::IsCurrent());
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    // The screen-share record is made before the application is told, so it is in place if the
    // application unpublishes from within its callback.
    if (kind != kSourceKindUnknown) self->OnScreenSharePublished(session_id, kind);
    std::shared_ptr<ConferencePublication> publication = ConferencePublicationImpl::Create(
        std::weak_ptr<ConferenceObjectClient>(weak), session_id, stream_id,
        std::make_shared<std::shared_ptr<vela::media::MvxConfig>>(config), has_audio, has_video);
    if (on_success) on_success(std::move(publication));
  };
  // Removes this publication's own channel only: an older live publication
  // of the same stream keeps its channel.
  std::weak_ptr<ConferencePeerConnectionChannelInterface> own = channel;
  // Matched by pointer, as a failure brings no session id. The captured pointer is weak because
  // the channel is given this callback, and a strong one could make the channel keep itself alive.
  FailureCallback failed = [weak, own, on_failure](ExceptionPtr exception) {
    RTC_CHECK(sdk_thread::IsCurrent());
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    std::shared_ptr<ConferencePeerConnectionChannelInterface> mine = own.lock();
    // If the channel is already gone, mine is null and nothing matches, because null entries are
    // excluded by the first test.
    std::erase_if(self->publish_pcs_, [&](const ChannelPtr& c) { return c && c == mine; });
    if (on_failure) on_failure(std::move(exception));
  };
  channel->Publish(stream, std::move(succeeded), std::move(failed));
}

void ConferenceClientImpl::UnPublish(std::shared_ptr<zuv::base::LocalStream> stream,
                                     SuccessCallback on_success,
                                     FailureCallback on_failure) {
  // The hook runs on the calling thread, ahead of the move to the SDK thread and of the stream
  // checks, so it also runs for a call that is refused afterwards.
  if (Config()->Snapshot(&vela::media::MvxConfig::kSdkConfig).arcrtc_general) {
    std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
    if (streams && streams->before_unpublish) streams->before_unpublish(zuv_context_);
  }
  const std::string id = stream ? stream->Id() : std::string();
  VELA_CONF_TRACE("ConferenceClientImpl::UnPublish, stream id:" + id, this);
  SuccessCallback success =
      WrapLoggedCallback("ConferenceClientImpl::UnPublish->OnSuccess, stream id:" + id, std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::UnPublish->OnFailure, stream id:" + id, std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UnPublish"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    self->UnPublishOnSdkThread(stream, success, failure);
  });
}

void ConferenceClientImpl::UnPublishOnSdkThread(const std::shared_ptr<zuv::base::LocalStream>& stream,
                                                SuccessCallback on_success,
                                                FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!CheckNullPointer(stream.get(), on_failure)) {
    VELA_LOG(ERROR) << "Local stream cannot be nullptr.";
    return;
  }
  if (!CheckNullPointer(stream->MediaStream().get(), on_failure)) {
    VELA_LOG(ERROR) << "Cannot publish a local stream without media stream.";
    return;
  }
  // A stream whose publication failed is no longer listed, so unpublishing it ends in the error
  // below.
  ConferencePcChannelPtr channel = FindPublishChannel(stream->Id());
  if (!channel) {
    VELA_LOG(ERROR) << "Cannot find pc channel by stream id, id=" << stream->Id();
    // The caller is answered like the unpublish of an unknown session.
    if (on_failure) on_failure(MakeException(kErrorRequest, "Invalid publication id."));
    return;
  }
  const int32_t kind = VideoKindOf(stream->Source());
  if (kind != kSourceKindUnknown) OnScreenShareUnpublished(stream->Id(), kind);
  // A copy of the id goes into the continuation, which needs it to find the list entry when the
  // answer arrives.
  const std::string session_id = channel->GetSessionId();
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // The channel stays in publish_pcs_ until the success answer. After a failure it is still there,
  // so the application can unpublish it again.
  channel->Unpublish(
      session_id,
      [weak, session_id, on_success]() {
        RTC_CHECK(sdk_thread::IsCurrent());
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released()) return;
        self->RemoveSessionChannels(session_id, self->publish_pcs_);
        if (on_success) on_success();
      },
      on_failure);
}

// The form used with a session id. It has to be called on the SDK thread already, and so makes no
// thread switch of its own.
void ConferenceClientImpl::UnPublish(const std::string& session_id,
                                     SuccessCallback on_success,
                                     FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::UnPublish, session id:" + session_id, this);
  if (Config()->Snapshot(&vela::media::MvxConfig::kSdkConfig).arcrtc_general) {
    std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
    if (streams && streams->before_unpublish) streams->before_unpublish(zuv_context_);
  }
  SuccessCallback success = WrapLoggedCallback("ConferenceClientImpl::UnPublish->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl::UnPublish->OnFailure", std::move(on_failure));
  if (!CheckSignalingChannelOnline(failure)) return;
  ConferencePcChannelPtr channel = FindChannel(session_id);
  if (!channel) {
    // The wrapped callback is called without a null test, so WrapLoggedCallback has to return
    // something callable even if the application passed no callback.
    failure(MakeException(kErrorRequest, "Invalid publication id."));
    return;
  }
  // The kind comes from the channel's local stream; if the channel has none, the screen-share step
  // is skipped and the unpublish still goes ahead.
  if (std::shared_ptr<zuv::base::LocalStream> local = channel->GetLocalStream()) {
    const int32_t kind = VideoKindOf(local->Source());
    if (kind != kSourceKindUnknown) OnScreenShareUnpublished(local->Id(), kind);
  }
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  channel->Unpublish(
      session_id,
      [weak, session_id, success]() {
        RTC_CHECK(sdk_thread::IsCurrent());
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released()) return;
        self->RemoveSessionChannels(session_id, self->publish_pcs_);
        success();
      },
      failure);
}

// Refuses each request at once on the calling thread, without looking at the session id or the
// track kind.
void ConferenceClientImpl::RePublish(const std::string&, TrackKind, SuccessCallback, FailureCallback on_failure,
                                     const SignalingRequestOptions&) {
  VELA_LOG(ERROR) << "Multi-pc republish is not supported";
  if (on_failure) on_failure(MakeException(kErrorRequest, "Invalid condition"));
}

void ConferenceClientImpl::OnServerFailoverSummary(sio::message::ptr) {
  VELA_LOG(ERROR) << "not support failover summary.";
}

// ---- Subscribe --------------------------------------------------------------------------

void ConferenceClientImpl::Subscribe(std::shared_ptr<RemoteStream> stream,
                                     SubscribeSuccessCallback on_success,
                                     FailureCallback on_failure) {
  // In audio-SFU mode the selective flag is derived again on the SDK thread,
  // so the default options equal the client's audio-SFU mode.
  Subscribe(std::move(stream), SubscribeOptions(), std::move(on_success), std::move(on_failure));
}

void ConferenceClientImpl::Subscribe(std::shared_ptr<RemoteStream> stream,
                                     const SubscribeOptions& options,
                                     SubscribeSuccessCallback on_success,
                                     FailureCallback on_failure) {
  const std::string id = stream ? stream->Id() : std::string();
  VELA_CONF_TRACE("ConferenceClientImpl::Subscribe, stream id:" + id, this);
  SubscribeSuccessCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::Subscribe->OnSuccess, stream id:" + id, std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::Subscribe->OnFailure, stream id:" + id, std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Subscribe"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    // The caller's options are const, so the selective flag is set on a copy.
    SubscribeOptions copy = options;
    if (self->audio_sfu_enabled_) {
      // The mixer switch blocks on the media worker thread.
      std::shared_ptr<ConferenceStreamServices> streams = self->StreamServices();
      if (streams && streams->enable_sfu_audio_mixer) streams->enable_sfu_audio_mixer(self->zuv_context_);
      // Selective audio is turned off only if interpretation is both supported by the
      // configuration and requested; with either one missing the flag is true. Outside audio-SFU
      // mode this block is skipped and the caller's own value stands.
      copy.selective = !(self->Config()->GetAudioSfuConfig().support_simultaneous_interpretation &&
                         options.simultaneous_interpretation);
    }
    self->SubscribeOnSdkThread(stream, copy, success, failure);
  });
}

void ConferenceClientImpl::SubscribeOnSdkThread(const std::shared_ptr<RemoteStream>& stream,
                                                const SubscribeOptions& options,
                                                SubscribeSuccessCallback on_success,
                                                FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!CheckNullPointer(stream.get(), on_failure)) {
    VELA_LOG(ERROR) << "Local stream cannot be nullptr.";
    return;
  }
  if (!CheckSignalingChannelOnline(on_failure)) return;
  const std::string stream_id = stream->Id();
  // The stream object can outlive the stream in the conference, so its id has to be present in
  // remote_stream_types_ when the request is made.
  if (remote_stream_types_.find(stream_id) == remote_stream_types_.end()) {
    if (on_failure) {
      on_failure(MakeException(kErrorRequest,
                               "Subscribing an invalid stream. Please check whether this stream is removed."));
    }
    return;
  }
  // Disabling one of the two is a normal audio-only or video-only subscription.
  if (options.audio.disabled && options.video.disabled) {
    if (on_failure) {
      on_failure(MakeException(kErrorRequest, "Subscribing with both audio and video disabled is not allowed."));
    }
    return;
  }
  // Only subscribe_pcs_ is searched. A channel waiting in closing_pcs_ does not count, so a stream
  // can be subscribed again while its earlier unsubscribe is still unanswered.
  for (const ChannelPtr& existing : subscribe_pcs_) {
    if (existing && existing->GetSubStreamId() == stream_id) {
      if (on_failure) {
        on_failure(MakeException(
            kErrorRequest, "The same remote stream has already been subscribed. Subscribe after it is unsubscribed"));
      }
      return;
    }
  }
  std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
  if (!streams || !streams->make_channel) {
    VELA_LOG(ERROR) << "No peer connection channel can be made, stream " << stream_id << " not subscribed";
    if (on_failure) on_failure(MakeException(kErrorRequest, "Cannot create peer connection channel."));
    return;
  }
  PeerConnectionChannelConfiguration configuration = GetPeerConnectionChannelConfiguration();
  for (const VideoCodecSpec& codec : options.video.codecs) {
    // A subscriber's codec entry carries no bitrate or hardware choice, so these are passed as 0
    // and false.
    configuration.video.push_back(VideoPreference(codec, 0, false));
  }
  for (const AudioCodecSpec& codec : options.audio.codecs) configuration.audio.push_back(AudioPreference(codec, 0));
  // The video time-out serves the whole subscription, including one with video disabled.
  configuration.subscribe_timeout = options.video.timeout_ms;
  ConferencePcChannelPtr channel =
      streams->make_channel(configuration, conference_statistics_, signaling_channel_, zuv_context_, mvx_config_);
  if (!channel) {
    if (on_failure) on_failure(MakeException(kErrorRequest, "Cannot create peer connection channel."));
    return;
  }
  channel->AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver>(weak_this()));
  if (end_to_end_delay_enabled_) channel->SetEndToEndDelayStats(end_to_end_delay_stats_);
  // The same condition as in the public Subscribe, which sets options.selective. Change both
  // together, or the channel and the options will disagree on whether the audio is selective.
  const bool interpretation =
      Config()->GetAudioSfuConfig().support_simultaneous_interpretation && options.simultaneous_interpretation;
  channel->SetSupportAudioSelective(audio_sfu_enabled_ && !interpretation);
  // The SSRC groups matter only for selective audio, so they are set when audio is wanted, the
  // stream has some and the mode is on. This has to happen before the channel starts subscribing.
  if (!options.audio.disabled && stream->HasAudio() && audio_sfu_enabled_) {
    channel->SetSsrcGroups(ssrc_groups_);
    VELA_LOG(INFO) << "Set ssrc group for sfu existed remote streams.";
  }
  channel->SetCustomerInfo("roomid", conference_info_ ? conference_info_->id : std::string());
  channel->SetCustomerInfo("info", "conference:subscribe:" + stream_id);
  // Listed before it is started, for the same reasons as a publication's channel.
  subscribe_pcs_.push_back(channel);

  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  const std::string owner_id = stream->OwnerId();
  const int32_t kind = VideoKindOf(stream->Source());
  const bool async_unsubscribe = async_unsubscribe_enabled_;
  // The user's playout gain, when one was set, applies to her audio here too.
  const std::string audio_user_id = !options.audio.disabled && stream->HasAudio() ? stream->UserId() : std::string();
  SessionCallback succeeded = [weak, stream_id, owner_id, kind, on_success, async_unsubscribe,
                               audio_user_id](const std::string& session_id) {
    RTC_CHECK(sdk_thread::IsCurrent());
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    // UnSubscribe makes the matching StopController call with the owner id and kind of the same
    // stream.
    if (kind != kSourceKindUnknown) self->StartController(owner_id, kind);
    // An empty user id stands for "no audio subscribed" and is excluded even if the map held such
    // a key. The gain is applied before the application receives its subscription.
    if (auto gain = self->user_volume_gains_.find(audio_user_id);
        !audio_user_id.empty() && gain != self->user_volume_gains_.end()) {
      self->ApplyStreamVolumeGain(session_id, gain->second);
    }
    std::shared_ptr<ConferenceSubscription> subscription = ConferenceSubscriptionImpl::Create(
        std::weak_ptr<ConferenceObjectClient>(weak), session_id, stream_id, async_unsubscribe);
    if (on_success) on_success(std::move(subscription));
  };
  std::weak_ptr<ConferencePeerConnectionChannelInterface> own = channel;
  // Removes this attempt's channel by pointer, like the failure path of a publication, and holds
  // it weakly for the same reason.
  FailureCallback failed = [weak, own, on_failure](ExceptionPtr exception) {
    RTC_CHECK(sdk_thread::IsCurrent());
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    std::shared_ptr<ConferencePeerConnectionChannelInterface> mine = own.lock();
    std::erase_if(self->subscribe_pcs_, [&](const ChannelPtr& c) { return c && c == mine; });
    if (on_failure) on_failure(std::move(exception));
  };
  channel->Subscribe(stream, options, std::move(succeeded), std::move(failed));
}

void ConferenceClientImpl::UnSubscribe(const std::string& session_id,
                                       SuccessCallback on_success,
                                       FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::UnSubscribe, session id:" + session_id, this);
  SuccessCallback success = WrapLoggedCallback("ConferenceClientImpl::UnSubscribe->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl::UnSubscribe->OnFailure", std::move(on_failure));
  // Offline there is no server to answer, so the local channel is dropped at once although the
  // call reports a failure. The stream can then be subscribed again after reconnecting.
  if (!CheckSignalingChannelOnline(failure)) {
    RemoveSessionChannels(session_id, subscribe_pcs_);
    return;
  }
  ConferencePcChannelPtr channel;
  // Searches the subscriptions directly, so the session id of a publication is refused. A second
  // unsubscribe of the same session is refused too, since the first one has moved the channel out
  // of this list.
  for (const ChannelPtr& entry : subscribe_pcs_) {
    if (entry && entry->GetSessionId() == session_id) {
      channel = entry;
      break;
    }
  }
  if (!channel) {
    failure(MakeException(kErrorRequest, "Invalid subscription id."));
    return;
  }
  if (std::shared_ptr<RemoteStream> remote = channel->GetRemoteStream()) {
    const int32_t kind = VideoKindOf(remote->Source());
    if (kind != kSourceKindUnknown) StopController(remote->OwnerId(), kind);
  }
  if (Config()->GetSimultaneousInterpretationConfig().fix61363094) vad_notifier_enabled_.erase(session_id);
  // Added to closing_pcs_ first and then taken out of subscribe_pcs_. The closing list keeps the
  // channel alive after this method returns, until an answer or the time-out removes it.
  closing_pcs_.push_back(channel);
  RemoveSessionChannels(session_id, subscribe_pcs_);

  // The operation completes once: whichever of the answer and the time-out
  // comes first is reported, the later one is dropped.
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // Started before the request, because both answer callbacks capture the timer id.
  const int32_t timer = StartOperationTimer("unsubscribe", [weak, session_id, failure](ExceptionPtr exception) {
    // If the client is gone there is no list left to tidy, but the failure is still reported.
    if (std::shared_ptr<ConferenceClientImpl> self = weak.lock()) {
      self->RemoveSessionChannels(session_id, self->closing_pcs_);
    }
    failure(std::move(exception));
  });
  channel->Unsubscribe(
      session_id,
      [weak, session_id, success, timer]() {
        RTC_CHECK(sdk_thread::IsCurrent());
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released()) return;
        // Suppose the timer has id 7 and fires first: it reports the failure, and a late success
        // then finds that timer 7 can no longer be stopped and returns without calling success.
        // With id 0 there is no timer to compete with, and the answer is accepted directly.
        if (timer != 0 && !self->StopOperationTimer("unsubscribe", timer)) return;
        self->RemoveSessionChannels(session_id, self->closing_pcs_);
        success();
      },
      [weak, session_id, failure, timer](ExceptionPtr exception) {
        RTC_CHECK(sdk_thread::IsCurrent());
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released()) return;
        // The failure answer competes with the timer in the same way, so the application does not
        // get two failures for one call.
        if (timer != 0 && !self->StopOperationTimer("unsubscribe", timer)) return;
        self->RemoveSessionChannels(session_id, self->closing_pcs_);
        failure(std::move(exception));
      });
}

void ConferenceClientImpl::UpdateSubscription(const std::string& session_id,
                                              const std::string& stream_id,
                                              const SubscriptionUpdateOptions& options,
                                              SuccessCallback on_success,
                                              FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::UpdateSubscription, session id:" + session_id, this);
  SuccessCallback success =
      WrapLoggedCallback("ConferenceClientImpl::UpdateSubscription->OnSuccess", std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::UpdateSubscription->OnFailure", std::move(on_failure));
  if (!CheckSignalingChannelOnline(failure)) return;

  sio::message::ptr parameters = sio::object_message::create();
  // A reference into the shared parameters object, so what is added here is part of the message
  // that SubscriptionUpdateMessage completes.
  auto& p = parameters->get_map();
  if (options.frame_rate != 0) p["framerate"] = sio::int_message::create(static_cast<int64_t>(options.frame_rate));
  // Tested with > 0, so a negative level is left out just like 0.
  if (options.resolution_level > 0) p["resolutionLevel"] = sio::int_message::create(options.resolution_level);
  // When the setting is on, the key is sent with true as well as false; when it is off, the key is
  // absent whatever the option says.
  if (Config()->Snapshot(&vela::media::MvxConfig::kSignalConfig).enable_force_update_in_sub_control) {
    p["forceUpdate"] = sio::bool_message::create(options.force_update);
  }
  sio::message::ptr message = SubscriptionUpdateMessage(session_id, stream_id, options, parameters);
  // Sent without waiting for the answer: the resolution below is passed to the channel even if the
  // server later refuses the update.
  signaling_channel_->SendSubscriptionUpdateMessage(message, success, failure);

  // The channel refreshes its description only for a new resolution.
  if (options.width != 0 && options.height != 0) {
    // An update with frame rate 15 and size 0 by 0 sends only the message and does not get here.
    // If no channel has this session id, the local step is skipped without an error.
    if (ConferencePcChannelPtr channel = FindChannel(session_id)) {
      channel->UpdateSubscriptionResolution(VideoResolution{options.width, options.height});
    }
  }
}

}  // namespace zuv::conference
