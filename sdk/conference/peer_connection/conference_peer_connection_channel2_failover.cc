// The restart of the one connection: ICE restart and server failover (a new
// peer connection, optionally under a new connection id, negotiated again),
// the steps that follow the new answer (the subscriptions set aside and
// subscribed again, the tracks put back with their recorded ssrcs), the
// "RoomBusy" retries of a resubscription, and the signalling state.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "rtc_base/checks.h"
#include "rtc_base/helpers.h"
#include "sdk/base/measurement/network_measurement.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/stats_vocabulary.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

const char* SignalingStateName(int32_t state) {
  static constexpr const char* kNames[] = {"kStable",          "kHaveLocalOffer",     "kHaveLocalPrAnswer",
                                           "kHaveRemoteOffer", "kHaveRemotePrAnswer", "kClosed"};
  return state >= 0 && state < 6 ? kNames[state] : "";
}

// The server's answer to a subscription it cannot take yet: tried again.
constexpr char kRoomBusy[] = "RoomBusy";

// A server failover's start or end, to the measurement, which tells the
// client once for all its channels (the failover status item the engine
// turns into reconnecting and connected). `key` names the connection as it
// was when the failover began: a renewed id must not leave it open.
void ReportFailoverStatus(const std::shared_ptr<ConferenceStatistics>& statistics, const std::string& key,
                          bool uplink, int32_t code) {
  namespace code_of = zuv::base::measurement_code;
  auto* measurement = statistics ? statistics->measurement() : nullptr;
  if (!measurement || key.empty()) return;
  measurement->AddChannel(key, uplink);
  const char* name = code == code_of::kFailOverStart    ? "ice_fail_over_start"
                     : code == code_of::kFailOverSuccess ? "ice_fail_over_success"
                                                         : "ice_fail_over_failed";
  measurement->OnNetworkEvent(vela::media::StatsItem("ice", 1, code, name, "{}"), measurement->FindChannel(key));
}

}  // namespace

void ConferencePeerConnectionChannel2::TeardownFailover(std::vector<std::function<void()>>&) {
  // The records are the channel's own: nobody waits for them. The retry
  // tasks find the channel gone.
  failover_subscriptions_.clear();
}

bool ConferencePeerConnectionChannel2::FailoverResubscribeOn() const {
  auto config = mvx();
  return config->kSdkConfig.arcrtc_general && config->GetArcRTCFailoverConfig().resub;
}

// ---- Signalling state ------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::OnSignalingChangeTask(int32_t state) {
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::OnSignalingChange:" << state << "("
                   << SignalingStateName(state) << ")";
  signaling_state_ = state;
  if (state == webrtc::PeerConnectionInterface::kStable) DrainIceCandidates();
}

void ConferencePeerConnectionChannel2::DrainIceCandidates() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Local candidates are never signalled: nothing is queued.
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::DrainIceCandidates";
}

// ---- Restart ---------------------------------------------------------------------------------

bool ConferencePeerConnectionChannel2::IceRestart(bool need_reset_connection_id,
                                                  SuccessCallback on_success,
                                                  FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const int32_t state = static_cast<int32_t>(GetSignalingState());
  if (state != webrtc::PeerConnectionInterface::kStable || is_failover_) {
    VELA_LOG_T(ERROR) << "IceRestart ignore, SignalingState not stable or doing failover."
                      << " signaling_state: " << state << ", is_failover: " << (is_failover_ ? 1 : 0);
    return false;
  }
  // Nothing to restart under: refused like the others, so the caller hears
  // of it (the callbacks would otherwise wait for ever).
  if (connection_id_.empty()) {
    VELA_LOG_T(ERROR) << "IceRestart ignore, connection id is empty.";
    return false;
  }
  if (!need_reset_connection_id) {
    // The negotiation's outcome ends the failover: success once the new
    // connection is answered and up at the server.
    namespace code_of = zuv::base::measurement_code;
    const std::string key = connection_id_;
    ReportFailoverStatus(statistics_, key, is_publish_, code_of::kFailOverStart);
    on_success = [weak = weak_this_, key, done = std::move(on_success)] {
      if (auto self = weak.lock()) {
        ReportFailoverStatus(self->statistics_, key, self->is_publish_, code_of::kFailOverSuccess);
      }
      if (done) done();
    };
    on_failure = [weak = weak_this_, key, done = std::move(on_failure)](ExceptionPtr error) {
      if (auto self = weak.lock()) {
        ReportFailoverStatus(self->statistics_, key, self->is_publish_, code_of::kFailOverFailed);
      }
      if (done) done(std::move(error));
    };
  }
  on_init_success_ = std::move(on_success);
  on_init_failure_ = std::move(on_failure);
  DoIceRestart(need_reset_connection_id);
  return true;
}

void ConferencePeerConnectionChannel2::DoIceRestart(bool need_reset_connection_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "ICE restart, need reset connection id: " << (need_reset_connection_id ? 1 : 0);
  const bool resubscribe = !is_publish_ && FailoverResubscribeOn();
  if (need_reset_connection_id || resubscribe) {
    const std::string renewed = rtc::CreateRandomUuid();
    VELA_LOG_T(INFO) << "Failover: connection id changed from " << connection_id_ << " to " << renewed;
    connection_id_ = renewed;
  }
  ResetPeerConnection();
  if (!need_reset_connection_id) {
    ++ice_restart_count;
    is_failover_ = true;
  }
  const int32_t receive = is_publish_ ? 0 : 1;
  offer_answer_options_.offer_to_receive_audio = receive;
  offer_answer_options_.offer_to_receive_video = receive;
  // A fresh negotiation: what the old connection's left is not this one's.
  const uint64_t negotiation = ++negotiation_;
  restart_negotiation_ = negotiation;
  ready_received_ = false;
  answer_applied_ = false;
  // The old connection took their receivers along: until the new answer
  // they are the failover's to subscribe again.
  if (resubscribe) SetAsideSubscriptions();
  if (is_publish_) CreateUplinkMediaStream();
  CreateOfferStep(negotiation);
  // A renewed id has no statistics channel yet: the event would be lost.
  if (statistics_ && !statistics_->HasChannel(connection_id_)) {
    statistics_->OnChannelStart(stats_module_, connection_id_, "", "", "", "", false);
  }
  ReportConnectionEvent(std::string(kEventMediaConnectionReoffer));
}

// ---- After the new answer --------------------------------------------------------------------

void ConferencePeerConnectionChannel2::RunFailoverSteps() {
  if (failover_steps_negotiation_ == negotiation_) return;
  failover_steps_negotiation_ = negotiation_;
  if (FailoverResubscribeOn()) SetAsideSubscriptions();
  if (is_failover_) RecoverCurrentTracks();
  if (!failover_subscriptions_.empty()) FailoverResubscribe();
}

void ConferencePeerConnectionChannel2::OnNegotiationFailed(uint64_t negotiation) {
  // A negotiation that completed ran its steps; its failure reports come
  // too late to undo them.
  if (negotiation != negotiation_ || failover_steps_negotiation_ == negotiation) return;
  if (negotiation == restart_negotiation_) {
    VELA_LOG_T(WARNING) << "ICE restart negotiation failed, is_failover: " << (is_failover_ ? 1 : 0);
    // The failed connection keeps its unanswered offer, and a restart needs
    // a stable one: a fresh connection takes its place.
    ResetPeerConnection();
  }
  is_failover_ = false;
  // Back into the book for the client's re-initialisation, whose answer
  // sets them aside and subscribes them again.
  ++failover_epoch_;
  for (auto& [stream_id, record] : failover_subscriptions_) {
    if (subscribed_streams_.count(stream_id)) continue;
    for (const auto& [label, group] : record.ssrc_groups) sub_ssrc_pool_.UseSubSsrcGroup(group);
    subscribed_streams_.emplace(stream_id, std::move(record));
  }
  failover_subscriptions_.clear();
}

void ConferencePeerConnectionChannel2::SetAsideSubscriptions() {
  // Every pool group goes back now; the resubscription marks what it keeps.
  // Records still waiting from an earlier failover are subscribed again with
  // the others (dropping them would lose the subscription unannounced).
  ++failover_epoch_;
  for (auto& [stream_id, record] : subscribed_streams_) failover_subscriptions_[stream_id] = std::move(record);
  subscribed_streams_.clear();
  for (auto& [stream_id, record] : failover_subscriptions_) {
    sub_ssrc_pool_.UnuseSubSsrcGroups(record.ssrc_groups);
    record.resubscribe_attempts = 0;
  }
}

SubscribeRequest ConferencePeerConnectionChannel2::MakeFailoverRequest(const std::string& stream_id,
                                                                       const SubscriptionRecord& record,
                                                                       const char* what) {
  SubscribeRequest request;
  request.stream = record.stream;
  request.options = record.options;
  request.request_id = kFailoverRequestId;
  const uint64_t epoch = failover_epoch_;
  request.on_success = [weak = weak_this_, stream_id, epoch, what](TrackSessionMap, TrackSessionMap) {
    auto self = weak.lock();
    if (!self || self->failover_epoch_ != epoch) return;
    self->failover_subscriptions_.erase(stream_id);
    VELA_LOG(INFO) << self->Prefix() << what << " success, stream_id: " << stream_id;
  };
  request.on_failure = [weak = weak_this_, stream_id, epoch, what](ExceptionPtr error) {
    auto self = weak.lock();
    if (!self || self->failover_epoch_ != epoch) return;
    self->OnFailoverSubscribeFailure(stream_id, error.get(), what);
  };
  return request;
}

void ConferencePeerConnectionChannel2::FailoverResubscribe() {
  std::vector<SubscribeRequest> requests;
  for (const auto& [stream_id, record] : failover_subscriptions_) {
    requests.push_back(MakeFailoverRequest(stream_id, record, "Failover Batch-Subscribe"));
  }
  BatchSubscribe(requests);
}

void ConferencePeerConnectionChannel2::OnFailoverSubscribeFailure(const std::string& stream_id,
                                                                  const zuv::base::Exception* error,
                                                                  const char* what) {
  const std::string message = error ? error->Message() : std::string();
  VELA_LOG_T(WARNING) << what << " failed, stream_id: " << stream_id << ", error: " << message;
  auto it = failover_subscriptions_.find(stream_id);
  if (it == failover_subscriptions_.end()) return;
  if (message == kRoomBusy) {
    SdkThread::PostDelayed(
        rtc::Location("operator()", __FILE__),
        [weak = weak_this_, stream_id, epoch = failover_epoch_] {
          auto self = weak.lock();
          if (self && self->failover_epoch_ == epoch) self->ResubFailoverStream(stream_id);
        },
        failover_timing_.room_busy_retry_ms);
    return;
  }
  EndFailoverSubscription(it, error ? static_cast<int32_t>(error->Type()) : kFailoverSubscriptionLost,
                          message.empty() ? std::string(kFailoverSubscriptionLostText) : message);
}

void ConferencePeerConnectionChannel2::ResubFailoverStream(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = failover_subscriptions_.find(stream_id);
  if (it == failover_subscriptions_.end()) return;
  if (++it->second.resubscribe_attempts > kMaxResubscribeAttempts) {
    EndFailoverSubscription(it, kFailoverSubscriptionLost, kRoomBusy);
    return;
  }
  std::vector<SubscribeRequest> requests;
  requests.push_back(MakeFailoverRequest(stream_id, it->second, "ResubFailoverStream"));
  BatchSubscribe(requests);
}

void ConferencePeerConnectionChannel2::EndFailoverSubscription(
    std::map<std::string, SubscriptionRecord>::iterator it, int32_t code, const std::string& text) {
  const std::string stream_id = it->first;
  std::shared_ptr<RemoteStream> stream = std::move(it->second.stream);
  failover_subscriptions_.erase(it);
  // Subscribed again meanwhile (another attempt got through): nothing lost.
  if (subscribed_streams_.count(stream_id) || !stream) return;
  VELA_LOG_T(WARNING) << "Failover subscription lost, stream_id: " << stream_id;
  // The client ends its subscription of the stream: it hears of the error
  // on its observer interface, in a task of its own.
  const auto observers = observers_;
  SdkThread::Post(rtc::Location("EndFailoverSubscription", __FILE__), [observers, stream, code, text] {
    for (const auto& weak : observers) {
      if (auto observer = weak.lock()) {
        observer->OnStreamError(stream,
                                std::make_shared<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
      }
    }
  });
}

// ---- Track recovery --------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::RecoverCurrentTracks() {
  rtc::TraceLogger trace(__FILE__, __LINE__,
                         std::string("ConfPeerConnectionChannel2::RecoverCurrentTracks, is_publish:") +
                             (is_publish_ ? "1" : "0"),
                         this);
  auto config = mvx();
  std::vector<zuv::base::TrackInfo> to_add;
  if (is_publish_) {
    std::vector<zuv::base::TrackBitrateSettings> bitrates;
    // One send entry per recorded track, every recorded layer with its
    // groups: the server expects each of them.
    auto recover = [&](const std::shared_ptr<zuv::base::LocalStream>& stream, const std::string& track_id,
                       int32_t media_type, const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track,
                       const std::vector<SsrcTriple>& ssrcs, const PublishParameters& parameters) {
      if (ssrcs.empty()) return;
      zuv::base::TrackInfo info;
      info.direction = webrtc::RtpTransceiverDirection::kSendOnly;
      info.media_type = media_type;
      info.stream_id = stream->Id();
      info.stream_params.id = track_id;
      info.stream_params.set_stream_ids({stream->Id()});
      AddTrackSsrcs(info.stream_params, media_type, ssrcs);
      info.track = track;
      to_add.push_back(std::move(info));
      bitrates.push_back(BitrateSettings(track_id, parameters));
    };
    if (config->GetOnePcConfig().track_pub_api) {
      for (const auto& [id, record] : published_tracks_) {
        auto media = record.stream ? record.stream->MediaStream() : nullptr;
        if (!media) continue;
        for (const auto& track : media->GetVideoTracks()) {
          for (const PublishedTrack& published : record.tracks) {
            if (published.track_id == track->id() && published.track_kind == kPublishedTrackVideo) {
              recover(record.stream, track->id(), 1, track, published.ssrcs, published.parameters);
            }
          }
        }
        for (const auto& track : media->GetAudioTracks()) {
          for (const PublishedTrack& published : record.tracks) {
            if (published.track_id == track->id() && published.track_kind == kPublishedTrackAudio) {
              recover(record.stream, track->id(), 0, track, published.ssrcs, published.parameters);
            }
          }
        }
      }
    }
    for (const auto& [id, record] : published_streams_) {
      auto media = record.stream ? record.stream->MediaStream() : nullptr;
      if (!media) continue;
      auto ssrcs_of = [&](const std::string& track_id) {
        auto it = record.track_ssrcs.find(track_id);
        return it == record.track_ssrcs.end() ? std::vector<SsrcTriple>() : it->second;
      };
      for (const auto& track : media->GetVideoTracks()) {
        recover(record.stream, track->id(), 1, track, ssrcs_of(track->id()), record.parameters);
      }
      for (const auto& track : media->GetAudioTracks()) {
        recover(record.stream, track->id(), 0, track, ssrcs_of(track->id()), record.parameters);
      }
    }
    if (!to_add.empty()) {
      AddTrackInfosWithBitrates(to_add, std::move(bitrates));
    }
  } else {
    const bool fec = config->GetVideoFecConfigV2().enable_fec;
    const bool pooled = UseSubSsrcGroups();
    const bool interpretation = config->GetAudioSfuConfig().support_simultaneous_interpretation;
    bool had_audio = false;
    for (const auto& [stream_id, record] : subscribed_streams_) {
      if (!record.stream) continue;
      const RemoteStream& stream = *record.stream;
      if (record.has_audio) {
        const bool selective = audio_sfu_enabled_ && !(interpretation && !record.selective);
        for (auto& info : MakeAudioReceiveTrackInfos(stream, selective)) to_add.push_back(std::move(info));
        had_audio = true;
      }
      if (record.has_video) {
        zuv::base::TrackInfo info = MakeVideoReceiveTrackInfo(stream);
        auto group = record.ssrc_groups.find(stream.VideoTrackLabel());
        const bool kept = pooled && group != record.ssrc_groups.end() && group->second.ssrc != 0;
        if (pooled && !kept) {
          VELA_LOG_T(WARNING) << "Enable fix srtp but no ssrc group, stream_id:" << stream.Id();
        }
        if (kept) {
          SsrcTriple triple = group->second;
          if (!fec) triple.fec_ssrc = 0;
          AddTrackSsrcs(info.stream_params, 1, {triple});
        } else {
          AppendVideoSsrcGroup(sio::array_message::create(), &info, stream, fec);
        }
        to_add.push_back(std::move(info));
      }
    }
    if (!to_add.empty()) AddTrackInfos(to_add);
    // The announced audio groups onto the new connection (the base's
    // operation: the channel's own book stays as it is).
    if (had_audio && audio_sfu_enabled_ && !ssrc_groups_.empty()) PeerConnectionChannel::AddSSRCGroups(ssrc_groups_);
    if (config->GetSimultaneousInterpretationConfig().fix61363094) {
      for (const auto& weak : observers_) {
        if (auto observer = weak.lock()) observer->RecoverCurrentAudioStreamSetting();
      }
    }
  }
  is_failover_ = false;
}

}  // namespace zuv::conference
