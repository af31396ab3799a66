// PeerConnectionChannel: descriptions, candidates, switches, tracks and the
// data channel.
#include <algorithm>
#include <utility>

#include "api/make_ref_counted.h"
#include "api/set_remote_description_observer_interface.h"
#include "media_engine/fec/fec_sdp.h"
#include "media_engine/pc/relay_preferring_ice.h"
#include "media_engine/pc/track_batch_layer.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/pc_channel/functional_sdp_observers.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/pc_channel/track_info.h"
#include "sdk/base/runtime/shared_constants.h"
#include "sdk/base/sdp_utils/sdp_utils.h"
#include "system_wrappers/include/field_trial.h"

namespace zuv::base {

namespace pc_channel_detail {

bool HasStreamId(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The description's text, or what serialisation produced before it failed.
std::string DescriptionText(const webrtc::SessionDescriptionInterface& description, const char* what) {
  std::string sdp;
  if (!description.ToString(&sdp)) VELA_LOG(ERROR) << "Error parsing " << what << " description.";
  return sdp;
}

// The engine reports to a null observer by dereferencing it: one that
// ignores the result stands in.
rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> ObserverOrIgnore(
    webrtc::SetSessionDescriptionObserver* observer) {
  if (observer) return rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver>(observer);
  return MakeFunctionalSetSdpObserver(nullptr, nullptr);
}

void FailSet(webrtc::SetSessionDescriptionObserver* observer, const std::string& message) {
  VELA_LOG(ERROR) << message;
  if (observer) observer->OnFailure(webrtc::RTCError(webrtc::RTCErrorType::INVALID_PARAMETER, message));
}

// Signalling thread: every offer the engine makes for a Plan B channel
// carries the layer's send parameters before anyone sees it.
class ParamsKeepingObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  ParamsKeepingObserver(rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> inner,
                        std::weak_ptr<vela::media::TrackBatchLayer> layer)
      : inner_(std::move(inner)), layer_(std::move(layer)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    if (auto layer = layer_.lock()) layer->KeepParams(description);
    inner_->OnSuccess(description);
  }
  void OnFailure(webrtc::RTCError error) override { inner_->OnFailure(std::move(error)); }

 private:
  const rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> inner_;
  const std::weak_ptr<vela::media::TrackBatchLayer> layer_;
};

// Signalling thread: an answer the engine applied becomes the one the layer
// applies again at each of its renegotiations.
class AnswerRecordingObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  AnswerRecordingObserver(rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> inner,
                          std::weak_ptr<vela::media::TrackBatchLayer> layer,
                          std::unique_ptr<webrtc::SessionDescriptionInterface> answer)
      : inner_(std::move(inner)), layer_(std::move(layer)), answer_(std::move(answer)) {}
  void OnSuccess() override {
    if (auto layer = layer_.lock()) layer->SetAnswer(std::move(answer_));
    inner_->OnSuccess();
  }
  void OnFailure(webrtc::RTCError error) override { inner_->OnFailure(std::move(error)); }

 private:
  const rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> inner_;
  const std::weak_ptr<vela::media::TrackBatchLayer> layer_;
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer_;
};

// Signalling thread: once a description is applied, the media extension's
// routes follow the pair of descriptions the connection now has.
class MediaExtensionRouteObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  MediaExtensionRouteObserver(rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> inner,
                              std::weak_ptr<PeerConnectionDependencyFactory> factory,
                              rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
      : inner_(std::move(inner)), factory_(std::move(factory)), pc_(std::move(pc)) {}
  void OnSuccess() override {
    if (auto factory = factory_.lock()) factory->RouteMediaExtension(pc_.get());
    inner_->OnSuccess();
  }
  void OnFailure(webrtc::RTCError error) override { inner_->OnFailure(std::move(error)); }

 private:
  const rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> inner_;
  const std::weak_ptr<PeerConnectionDependencyFactory> factory_;
  const rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

// Signalling thread: the result of a remote description as its operation
// ends. The engine's older observer form posts it to the signalling thread,
// behind whatever was queued there meanwhile (another connection's local
// description: 10-25 ms before the result reaches anyone).
class RemoteSetObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteSetObserver(rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> inner)
      : inner_(std::move(inner)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) {
      inner_->OnSuccess();
    } else {
      inner_->OnFailure(std::move(error));
    }
  }

 private:
  const rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> inner_;
};

// Whether `factory`'s engine sends FlexFEC-03 (its own trials or the
// process's): without it no description can give a sender FlexFEC.
bool FlexfecSends(const PeerConnectionDependencyFactory& factory) {
  return factory.own_field_trials().find("WebRTC-FlexFEC-03/Enabled") != std::string::npos ||
         webrtc::field_trial::IsEnabled("WebRTC-FlexFEC-03");
}

// The layer's form of a channel entry; an unknown media type is skipped.
vela::media::TrackBatchEntry ToLayerEntry(const TrackInfo& info) {
  vela::media::TrackBatchEntry entry;
  entry.direction = info.direction;
  if (info.media_type != 0 && info.media_type != 1) {
    VELA_LOG(WARNING) << "Batched track of unknown media type " << info.media_type << ", stream_id=" << info.stream_id;
    entry.direction = webrtc::RtpTransceiverDirection::kInactive;
  }
  entry.media_type = info.media_type == 1 ? cricket::MEDIA_TYPE_VIDEO : cricket::MEDIA_TYPE_AUDIO;
  entry.stream_id = info.stream_id;
  entry.params = info.stream_params;
  entry.track = info.track;
  entry.selective_audio = info.selective_audio;
  return entry;
}

}  // namespace pc_channel_detail

void PeerConnectionChannel::CreateOffer(rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  EnsureForwarderAttached();
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "CreateOffer abort, peerconnection is null";
    return;
  }
  if (!observer) {
    VELA_LOG(ERROR) << "CreateOffer abort, observer is null";
    return;
  }
  if (track_layer_) {
    observer = rtc::make_ref_counted<pc_channel_detail::ParamsKeepingObserver>(
        std::move(observer), std::weak_ptr<vela::media::TrackBatchLayer>(track_layer_));
  }
  peer_connection_->CreateOffer(observer.get(), offer_answer_options_);
}

void PeerConnectionChannel::CreateAnswer(rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  EnsureForwarderAttached();
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "CreateAnswer abort, peerconnection is null";
    return;
  }
  if (!observer) {
    VELA_LOG(ERROR) << "CreateAnswer abort, observer is null";
    return;
  }
  peer_connection_->CreateAnswer(observer.get(), offer_answer_options_);
}

void PeerConnectionChannel::SetLocalDescription(rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> observer,
                                                const webrtc::SessionDescriptionInterface* description) {
  RTC_CHECK(sdk_thread::IsCurrent());
  EnsureForwarderAttached();
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "SetLocalDescription abort, peerconnection is null";
    return;
  }
  if (!description) {
    pc_channel_detail::FailSet(observer.get(), "SetLocalDescription: no description");
    return;
  }
  const std::string original = pc_channel_detail::DescriptionText(*description, "local");
  std::vector<AudioCodecType> audio;
  audio.reserve(configuration_.audio.size());
  for (const auto& entry : configuration_.audio) audio.push_back(entry.codec.name);
  std::vector<VideoCodecType> video;
  video.reserve(configuration_.video.size());
  for (const auto& entry : configuration_.video) video.push_back(entry.codec.name);
  const auto mvx = mvx_config_ ? mvx_config_->config() : nullptr;
  std::string sdp = SdpUtils::SetPreferredAudioCodecs(original, audio, mvx);
  sdp = SdpUtils::SetPreferredVideoCodecs(sdp, video, mvx);
  // The opus marks follow the audio profile's channels: the encoder sends
  // what the profile asks (audio_encoder_profile.h), and the far end decodes
  // stereo only when the description announces it.
  sdp = SdpUtils::SetOpusStereo(sdp, GetAudioCaptureFormat().channels >= 2);
  // "disableNack": this end's video offers and answers no retransmission
  // requests, so neither end asks for one or keeps packets to answer it.
  if (mvx && mvx->GetVideoFecConfigV2().disable_nack) sdp = SdpUtils::RemoveVideoNack(sdp);
  // The media extension (which the engine neither offers nor answers) under
  // "enableMediaExtension": offered in each audio section, answered with
  // the offer's id.
  const bool media_extension = mvx && mvx->GetArcRTCSdkConfig().enableMediaExtension;
  if (media_extension) {
    std::string offer;
    if (description->GetType() != webrtc::SdpType::kOffer) {
      offer = factory_->signaling_thread()->Invoke<std::string>(
          RTC_FROM_HERE_WITH_FUNCTION("SetLocalDescription"), [this] {
            const webrtc::SessionDescriptionInterface* remote = peer_connection_->remote_description();
            return remote ? pc_channel_detail::DescriptionText(*remote, "remote") : std::string();
          });
    }
    if (description->GetType() == webrtc::SdpType::kOffer || !offer.empty())
      sdp = SdpUtils::AddMediaExtension(sdp, offer);
  }
  // FlexFEC-03 only for sent tracks with their FEC-FR groups. An answer's
  // send codecs are the remote offer's, which the engine already took: a
  // section sending a track without its group loses flexfec-03 in that
  // offer too, applied again just before this answer.
  sdp = vela::fec::WithFlexfecOnlyForGroupedTracks(sdp, sdp, "local");
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer_again;
  if (description->GetType() != webrtc::SdpType::kOffer && pc_channel_detail::FlexfecSends(*factory_) &&
      !vela::fec::SendingWithoutFecFr(sdp).empty()) {
    const std::string remote_offer = factory_->signaling_thread()->Invoke<std::string>(
        RTC_FROM_HERE_WITH_FUNCTION("SetLocalDescription"), [this] {
          const webrtc::SessionDescriptionInterface* remote = peer_connection_->remote_description();
          return remote && remote->GetType() == webrtc::SdpType::kOffer
                     ? pc_channel_detail::DescriptionText(*remote, "remote")
                     : std::string();
        });
    std::vector<std::string> removed;
    const std::string again =
        vela::fec::WithoutFlexfecIn(remote_offer, vela::fec::SendingWithoutFecFr(sdp), &removed);
    if (!removed.empty()) offer_again = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, again);
  }
  // Unchanged text: a copy of the description does what parsing it would.
  std::unique_ptr<webrtc::SessionDescriptionInterface> edited;
  if (sdp == original && !original.empty()) edited = description->Clone();
  if (!edited) edited = webrtc::CreateSessionDescription(description->GetType(), sdp);
  if (!edited) {
    pc_channel_detail::FailSet(observer.get(), "SetLocalDescription: the edited description does not parse");
    return;
  }
  // Applying a local description (transports, channels, gathering) runs on
  // the signalling thread, where the engine's proxy would hold this thread
  // for all of it (some 25 ms a connection): posted there instead, it leaves
  // this thread to the other connection's and the signalling's work. The
  // observer hears the result as before; a call made from this thread later
  // reaches the signalling thread after it, its tasks running in order.
  // The older observer form on purpose (unlike remote descriptions): the
  // newer one reports before gathering starts, and the offer text read on
  // that result would then lack its candidates.
  rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> applied = pc_channel_detail::ObserverOrIgnore(observer.get());
  if (media_extension)
    applied = rtc::make_ref_counted<pc_channel_detail::MediaExtensionRouteObserver>(
        std::move(applied), std::weak_ptr<PeerConnectionDependencyFactory>(factory_), peer_connection_);
  factory_->signaling_thread()->PostTask(
      [pc = peer_connection_, applied = std::move(applied), edited = std::move(edited),
       offer_again = std::move(offer_again)]() mutable {
        if (offer_again) {
          pc->SetRemoteDescription(
              std::move(offer_again),
              rtc::make_ref_counted<pc_channel_detail::RemoteSetObserver>(MakeFunctionalSetSdpObserver(
                  nullptr, [](const std::string& error) {
                    VELA_LOG(ERROR) << "the remote offer without flexfec-03 was refused: " << error;
                  })));
        }
        pc->SetLocalDescription(applied.get(), edited.release());
      });
}

void PeerConnectionChannel::SetRemoteDescription(rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> observer,
                                                 const webrtc::SessionDescriptionInterface* description) {
  RTC_CHECK(sdk_thread::IsCurrent());
  EnsureForwarderAttached();
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "SetRemoteDescription abort, peerconnection is null";
    return;
  }
  if (!description) {
    pc_channel_detail::FailSet(observer.get(), "SetRemoteDescription: no description");
    return;
  }
  // Remote descriptions are not edited: a copy goes to the engine, through
  // the text only for a description that cannot copy itself.
  std::unique_ptr<webrtc::SessionDescriptionInterface> copy = description->Clone();
  if (!copy) {
    const std::string sdp = pc_channel_detail::DescriptionText(*description, "remote");
    copy = webrtc::CreateSessionDescription(description->GetType(), sdp);
  }
  if (!copy) {
    pc_channel_detail::FailSet(observer.get(), "SetRemoteDescription: the description does not parse");
    return;
  }
  // The far side's FlexFEC-03 also becomes this side's send codec: kept only
  // in sections whose sent tracks (as this side's description has them)
  // have their FEC-FR groups.
  if (pc_channel_detail::FlexfecSends(*factory_)) {
    const std::string remote = pc_channel_detail::DescriptionText(*copy, "remote");
    if (remote.find(" flexfec-03/") != std::string::npos) {
      const std::string local = factory_->signaling_thread()->Invoke<std::string>(
          RTC_FROM_HERE_WITH_FUNCTION("SetRemoteDescription"), [this] {
            const webrtc::SessionDescriptionInterface* own = peer_connection_->local_description();
            return own ? pc_channel_detail::DescriptionText(*own, "local") : std::string();
          });
      const std::string kept = vela::fec::WithFlexfecOnlyForGroupedTracks(remote, local, "remote");
      if (kept != remote) {
        copy = webrtc::CreateSessionDescription(copy->GetType(), kept);
        if (!copy) {
          pc_channel_detail::FailSet(observer.get(), "SetRemoteDescription: the description does not parse");
          return;
        }
      }
    }
  }
  rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> applied = pc_channel_detail::ObserverOrIgnore(observer.get());
  const auto mvx = mvx_config_ ? mvx_config_->config() : nullptr;
  if (mvx && mvx->GetArcRTCSdkConfig().enableMediaExtension)
    applied = rtc::make_ref_counted<pc_channel_detail::MediaExtensionRouteObserver>(
        std::move(applied), std::weak_ptr<PeerConnectionDependencyFactory>(factory_), peer_connection_);
  if (track_layer_ && copy->GetType() == webrtc::SdpType::kAnswer) {
    // The far side's answer as given is what the layer applies again; the
    // engine gets it with the tracks received so far, which stay.
    applied = rtc::make_ref_counted<pc_channel_detail::AnswerRecordingObserver>(
        std::move(applied), std::weak_ptr<vela::media::TrackBatchLayer>(track_layer_), copy->Clone());
    track_layer_->AddReceiveParams(copy.get());
  }
  peer_connection_->SetRemoteDescription(std::move(copy),
                                         rtc::make_ref_counted<pc_channel_detail::RemoteSetObserver>(std::move(applied)));
}

std::unique_ptr<webrtc::SessionDescriptionInterface> PeerConnectionChannel::LocalDescription() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "LocalDescription error, peerconnection is null";
    return nullptr;
  }
  // The engine's descriptions change on its signalling thread: read there.
  return factory_->signaling_thread()->Invoke<std::unique_ptr<webrtc::SessionDescriptionInterface>>(
      RTC_FROM_HERE_WITH_FUNCTION("LocalDescription"),
      [this]() -> std::unique_ptr<webrtc::SessionDescriptionInterface> {
        const webrtc::SessionDescriptionInterface* local = peer_connection_->local_description();
        return local ? local->Clone() : nullptr;
      });
}

bool PeerConnectionChannel::GetLocalDescriptionString(std::string& sdp) const {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "GetLocalDescriptionString error, peerconnection is null";
    return false;
  }
  const bool written = factory_->signaling_thread()->Invoke<bool>(
      RTC_FROM_HERE_WITH_FUNCTION("GetLocalDescriptionString"), [this, &sdp] {
        const webrtc::SessionDescriptionInterface* local = peer_connection_->local_description();
        return local && local->ToString(&sdp);
      });
  VELA_LOG(INFO) << "GetLocalDescriptionString return " << written;
  return written;
}

bool PeerConnectionChannel::CanCreateAnswer() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "CanCreateAnswer error, peerconnection is null";
    return false;
  }
  return factory_->signaling_thread()->Invoke<bool>(RTC_FROM_HERE_WITH_FUNCTION("CanCreateAnswer"), [this] {
    const webrtc::SessionDescriptionInterface* remote = peer_connection_->remote_description();
    return remote && remote->GetType() == webrtc::SdpType::kOffer;
  });
}

webrtc::PeerConnectionInterface::SignalingState PeerConnectionChannel::GetSignalingState() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "GetSignalingState error, peerconnection is null";
    return webrtc::PeerConnectionInterface::kClosed;
  }
  return peer_connection_->signaling_state();
}

bool PeerConnectionChannel::SetRemoteIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "SetRemoteIceCandidate abort, peerconnection is null";
    return false;
  }
  if (!candidate) {
    VELA_LOG(WARNING) << "SetRemoteIceCandidate abort, candidate is null";
    return false;
  }
  return peer_connection_->AddIceCandidate(candidate);
}

bool PeerConnectionChannel::RemoveRemoteIceCandidates(const std::vector<cricket::Candidate>& candidates) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "RemoveRemoteIceCandidates abort, peerconnection is null";
    return false;
  }
  return peer_connection_->RemoveIceCandidates(candidates);
}

// ---- Switches and information ---------------------------------------------------

void PeerConnectionChannel::SetConfig(const std::string& key, bool enable) {
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "SetConfig abort, peerconnection is null";
    return;
  }
  VELA_LOG(INFO) << "SetConfig " << key << ":" << enable;
  std::lock_guard<std::mutex> lock(switches_mutex_);
  switches_[key] = enable;
}

std::optional<bool> PeerConnectionChannel::ConfigSwitch(const std::string& key) const {
  std::lock_guard<std::mutex> lock(switches_mutex_);
  auto it = switches_.find(key);
  if (it == switches_.end()) return std::nullopt;
  return it->second;
}

void PeerConnectionChannel::PreferTurnRelay(bool prefer) {
  if (!peer_connection_ || !relay_preference_) return;
  VELA_LOG(INFO) << "PreferTurnRelay " << prefer;
  relay_preference_->Set(prefer);
}

std::string PeerConnectionChannel::GetMediaContentInfo() const {
  return std::string();
}

// ---- Tracks and streams ---------------------------------------------------------

void PeerConnectionChannel::AddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  RTC_CHECK(sdk_thread::IsCurrent());
  EnsureForwarderAttached();
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "AddStream abort, peerconnection is null";
    return;
  }
  if (!stream) {
    VELA_LOG(WARNING) << "AddStream abort, stream is null";
    return;
  }
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("AddStream"), [&] {
    const std::vector<std::string> ids{stream->id()};
    for (const auto& track : stream->GetAudioTracks()) peer_connection_->AddTrack(track, ids);
    for (const auto& track : stream->GetVideoTracks()) peer_connection_->AddTrack(track, ids);
  });
}

bool PeerConnectionChannel::HandTracksOver(const std::vector<std::shared_ptr<const TrackInfo>>& tracks,
                                           bool add,
                                           TracksDone done) {
  const char* name = add ? "AddTracks" : "RemoveTracks";
  VELA_LOG(INFO) << name << ", size: " << tracks.size();
  if (!peer_connection_) {
    VELA_LOG(WARNING) << name << " abort, peerconnection is null.";
    return false;
  }
  if (tracks.empty()) {
    VELA_LOG(WARNING) << name << " abort, tracks empty.";
    return false;
  }
  if (!track_layer_) {
    VELA_LOG(WARNING) << name << " abort, not a Plan B connection.";
    return false;
  }
  std::vector<vela::media::TrackBatchEntry> entries;
  entries.reserve(tracks.size());
  const auto mvx = mvx_config_ ? mvx_config_->config() : nullptr;
  for (const auto& info : tracks) {
    if (!info) continue;
    // Our FEC's streams of an added video track, before the renegotiation
    // that makes them.
    if (add && server_fec_.accepted() && info->media_type == 1 &&
        (info->direction == webrtc::RtpTransceiverDirection::kSendOnly ||
         info->direction == webrtc::RtpTransceiverDirection::kRecvOnly)) {
      server_fec_.RegisterTrack(info->stream_params, info->direction == webrtc::RtpTransceiverDirection::kSendOnly,
                                peer_connection_.get(), factory_ ? factory_->worker_thread() : nullptr, mvx);
    }
    entries.push_back(pc_channel_detail::ToLayerEntry(*info));
  }
  track_layer_->Submit(add ? vela::media::TrackBatchKind::kAdd : vela::media::TrackBatchKind::kRemove,
                       std::move(entries),
                       done ? vela::media::TrackBatchLayer::Done([done](const vela::media::TrackBatchResult& result) {
                         done(result.status == vela::media::TrackBatchStatus::kNegotiated);
                       })
                            : nullptr);
  return true;
}

bool PeerConnectionChannel::AddTracks(const std::vector<std::shared_ptr<const TrackInfo>>& tracks,
                                      TracksDone done) {
  return HandTracksOver(tracks, /*add=*/true, std::move(done));
}

bool PeerConnectionChannel::RemoveTracks(const std::vector<std::shared_ptr<const TrackInfo>>& tracks) {
  return HandTracksOver(tracks, /*add=*/false);
}

std::vector<rtc::scoped_refptr<webrtc::RtpSenderInterface>> PeerConnectionChannel::GetSenders(
    const std::string& stream_id) const {
  std::vector<rtc::scoped_refptr<webrtc::RtpSenderInterface>> result;
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "GetSenders abort, peerconnection is null";
    return result;
  }
  for (auto& sender : peer_connection_->GetSenders()) {
    if (pc_channel_detail::HasStreamId(sender->stream_ids(), stream_id)) result.push_back(std::move(sender));
  }
  return result;
}

std::vector<rtc::scoped_refptr<webrtc::RtpReceiverInterface>> PeerConnectionChannel::GetReceivers(
    const std::string& stream_id) const {
  std::vector<rtc::scoped_refptr<webrtc::RtpReceiverInterface>> result;
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "GetReceivers abort, peerconnection is null";
    return result;
  }
  for (auto& receiver : peer_connection_->GetReceivers()) {
    if (pc_channel_detail::HasStreamId(receiver->stream_ids(), stream_id)) result.push_back(std::move(receiver));
  }
  return result;
}

// ---- Data channel ---------------------------------------------------------------

void PeerConnectionChannel::ReleaseDataChannel(bool close) {
  if (!data_channel_) return;
  data_channel_->UnregisterObserver();
  if (close) data_channel_->Close();
  data_channel_ = nullptr;
}

void PeerConnectionChannel::AdoptDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) {
  RTC_CHECK(sdk_thread::IsCurrent());
  EnsureForwarderAttached();
  if (data_channel == data_channel_) return;
  ReleaseDataChannel(/*close=*/true);
  data_channel_ = std::move(data_channel);
  if (data_channel_ && forwarder_) data_channel_->RegisterObserver(forwarder_.get());
}

void PeerConnectionChannel::CreateDataChannel(const std::string& label) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "CreateDataChannel abort, peerconnection is null";
    return;
  }
  webrtc::DataChannelInit init;
  auto created = peer_connection_->CreateDataChannelOrError(label, &init);
  if (!created.ok()) {
    VELA_LOG(ERROR) << "CreateDataChannel failed: " << created.error().message();
    return;
  }
  AdoptDataChannel(created.MoveValue());
  VELA_LOG(INFO) << "Created data channel.";
}

void PeerConnectionChannel::DataChannelSendData(const DataBufferHolder& buffer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!data_channel_) {
    VELA_LOG(WARNING) << "DataChannelSendData abort, data_channel_ is null";
    return;
  }
  if (!buffer) {
    VELA_LOG(WARNING) << "DataChannelSendData abort, buffer is null";
    return;
  }
  data_channel_->Send(*buffer);
}

}  // namespace zuv::base
