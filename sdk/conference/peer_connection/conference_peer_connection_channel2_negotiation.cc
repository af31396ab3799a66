// The negotiation of the one connection: the placeholder stream, the offer
// and its "create-peer-connection" request, the answer of its
// acknowledgement, success once the answer is applied and "ready" has come;
// the server's signalling messages; candidates and gathering; ICE and DTLS
// states with their connection events; the session collation.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "p2p/base/port.h"
#include "rtc_base/checks.h"
#include "rtc_base/helpers.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/stats_vocabulary.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// These texts are passed as the error message to the failure callback, one for each check of the
// acknowledgement.
constexpr char kAckBadFlag[] = "Received unknown message from server - OnCreatePeerConnectionAck: bad flag";
constexpr char kAckBadConnectionId[] =
    "Received unknown message from server - OnCreatePeerConnectionAck: bad connectionId section";
constexpr char kAckInvalidConnectionId[] =
    "Received unknown message from server - OnCreatePeerConnectionAck: invalid connection id";
constexpr char kAckBadSdpAnswer[] =
    "Received unknown message from server - OnCreatePeerConnectionAck: bad sdpAnswer section";

// The table is indexed by the numeric value of webrtc's IceConnectionState, so its order must
// follow that enum. A value outside it gives an empty name, never a null pointer.
const char* IceStateName(int32_t state) {
  static constexpr const char* kNames[] = {"New", "Checking", "Connected", "Completed",
                                           "Failed", "Disconnected", "Closed", "Max"};
  return state >= 0 && state < 8 ? kNames[state] : "";
}

const char* GatheringStateName(int32_t state) {
  static constexpr const char* kNames[] = {"kIceGatheringNew", "kIceGatheringGathering", "kIceGatheringComplete"};
  return state >= 0 && state < 3 ? kNames[state] : "";
}

// A placeholder label: "<long><prefix><uuid>" or, for big conferences,
// "<short><prefix><decimal>".
std::string PlaceholderLabel(bool big_conference, const char* long_form, const char* short_form,
                             const std::string& prefix) {
  // The decimal form has at most ten digits where a uuid has 36 characters. With the prefix
  // "dummy-" a stream label may read "MS-dummy-123456".
  if (big_conference) return short_form + prefix + std::to_string(rtc::CreateRandomNonZeroId());
  return long_form + prefix + rtc::CreateRandomUuid();
}

}  // namespace

// ---- Set-up -------------------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::InitPeerConnection(bool downlink,
                                                          SuccessCallback on_success,
                                                          FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Without a connection id no negotiation starts: the number isn't raised, and the two callbacks
  // are neither kept nor run.
  if (connection_id_.empty()) return;
  is_publish_ = !downlink;
  // Callbacks left from an unfinished negotiation are replaced here without being run.
  on_init_success_ = std::move(on_success);
  on_init_failure_ = std::move(on_failure);
  // A fresh negotiation: what an older one left is not this one's.
  const uint64_t negotiation = ++negotiation_;
  // Both flags are cleared together with the new number, so success again needs a ready message
  // and an applied answer. Late results of an older negotiation carry the older number and are
  // dropped where they arrive.
  ready_received_ = false;
  answer_applied_ = false;
  VELA_LOG_T(INFO) << "InitPeerConnection isPublish: " << is_publish_ << ", connection_id: " << connection_id_;
  if (is_publish_) {
    // A failover makes no new placeholder; any other publishing connection needs one before the
    // offer is created, as it gives the offer its sections.
    if (!is_failover_) CreateUplinkMediaStream();
    // Set before the offer step, because the statistics channel opened from the offer is
    // registered under this name.
    stats_module_ = "publish";
  } else {
    stats_module_ = "subscribe";
  }
  CreateOfferStep(negotiation);
}

void ConferencePeerConnectionChannel2::CreateUplinkMediaStream() {
  // The new placeholder starts active, so the mark of a retired older one is cleared. Otherwise
  // its encodings wouldn't be switched off after the local description, nor would it be retired
  // later.
  local_stream_deactivated_ = false;
  const bool big = mvx()->kSignalBigConferenceOptimizeConfig.optimize_msid_for_big_conference;
  const std::string prefix = IsSimulcastEnabled() ? "dummy-" : "";
  const std::string stream_label = PlaceholderLabel(big, "MediaStream-", "MS-", prefix);
  const std::string video_label = PlaceholderLabel(big, "VideoTrack-", "VT-", prefix);
  const std::string audio_label = PlaceholderLabel(big, "AudioTrack-", "AT-", prefix);
  auto stream = factory()->CreateLocalMediaStream(stream_label);
  if (!stream) {
    VELA_LOG_T(ERROR) << "CreateUplinkMediaStream: no media stream";
    return;
  }
  // Its own 1x1, 1 fps source: the placeholder must never share a source
  // with a published stream. The source is never started: the track only
  // gives the offer its video section and its encodings are off, while a
  // frame would make its send stream set up an encoder, which fails at 1x1
  // for H264; the engine then falls back to the next negotiated codec on the
  // connection's one video channel and rebuilds every send stream of it (the
  // published cameras too), once a frame, a second apart.
  if (placeholder_source_) placeholder_source_->Stop();
  // The member keeps the source alive, since the track is created from a raw pointer to it.
  placeholder_source_ = vela::media::SyntheticVideoSource::Create(1, 1, 1);
  // A track that can't be created is left out, and the stream goes on with the other one.
  if (auto video = factory()->CreateLocalVideoTrack(video_label, placeholder_source_.get())) {
    stream->AddTrack(video);
  }
  if (auto audio = factory()->CreateLocalAudioTrack(audio_label, false)) stream->AddTrack(audio);
  // The stream has to be added before CreateOfferStep runs, or the offer would lack the sections
  // it is there for.
  AddStream(stream);
  // Kept for later: its id is what the encodings are switched off by, and RetireLocalStream
  // disables its tracks.
  local_media_stream_ = stream;
}

void ConferencePeerConnectionChannel2::RetireLocalStream() {
  // Does its work once per placeholder. The mark set at the end turns later calls into no-ops
  // until CreateUplinkMediaStream clears it.
  if (!local_media_stream_ || local_stream_deactivated_) return;
  for (const auto& track : local_media_stream_->GetAudioTracks()) track->set_enabled(false);
  for (const auto& track : local_media_stream_->GetVideoTracks()) track->set_enabled(false);
  // A disabled track still sends (black frames, silence): the encodings go
  // inactive.
  ActiveLocalStream(local_media_stream_->id(), false);
  local_stream_deactivated_ = true;
}

// ---- Offer ----------------------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::CreateOfferStep(uint64_t negotiation) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Create offer";
  // The observer is built from a weak pointer to this channel, so there is no use in asking for an
  // offer once that pointer has expired.
  if (weak_this_.expired()) return;
  PeerConnectionChannel::CreateOffer(MakeCreateSdpObserver(weak_from_this()));
}

void ConferencePeerConnectionChannel2::OnCreateSessionDescriptionSuccess(
    webrtc::SessionDescriptionInterface* description) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Create sdp success";
  // The statistics and the codec lists read the description before it is handed to
  // SetLocalDescription below. Keep that order, as the pointer is given away there.
  TakeDescriptionStatistics("offer", description);
  if (weak_this_.expired()) return;
  // The observer's call carries no number, so the current one is taken here and travels with the
  // next steps. From then on a newer InitPeerConnection makes them stale.
  const uint64_t negotiation = negotiation_;
  auto weak = weak_this_;
  UpdateCodecLists(description, local_audio_codecs_, local_video_codecs_);
  // Both callbacks hold the channel weakly: a pending description doesn't keep it alive, and a
  // result that comes after its end is ignored.
  SetLocalDescription(MakeSetSdpObserver(
                          weak_from_this(),
                          [weak, negotiation] {
                            if (auto self = weak.lock()) self->OnSetLocalSessionDescriptionSuccess(negotiation);
                          },
                          [weak, negotiation](const std::string& error) {
                            if (auto self = weak.lock()) self->OnSetLocalSessionDescriptionFailure(negotiation, error);
                          }),
                      description);
}

void ConferencePeerConnectionChannel2::OnCreateSessionDescriptionFailure(const std::string& error) {
  VELA_LOG_T(INFO) << "Create sdp failed. " << error;
  ReportInitFailure("OnCreateSessionDescriptionFailure", negotiation_, kOnePcNegotiationFailed,
                    "Failed to create local description.");
}

void ConferencePeerConnectionChannel2::OnSetLocalSessionDescriptionFailure(uint64_t negotiation,
                                                                           const std::string& error) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Set local sdp failed " << error;
  ReportInitFailure("OnSetLocalSessionDescriptionFailure", negotiation, kOnePcNegotiationFailed,
                    "Failed to set local description");
}

void ConferencePeerConnectionChannel2::OnSetLocalSessionDescriptionSuccess(uint64_t negotiation) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Set local sdp success";
  // A newer negotiation has begun, so sending this offer would ask the server for an answer that
  // nobody waits for.
  if (negotiation != negotiation_) return;
  // The placeholder only gives the offer its sections: its encodings are off
  // from its first local description on, since the answer is applied on this
  // thread and the transport may connect (and send) before that.
  if (local_media_stream_ && !local_stream_deactivated_) ActiveLocalStream(local_media_stream_->id(), false);
  // The text is always read on the signalling thread (whatever "safeSdp"
  // says): the description's own serialisation would read it off its thread.
  std::string sdp;
  // Fails when the peer connection is already gone. The failure is reported instead of sending a
  // request with an empty offer.
  if (!GetLocalDescriptionString(sdp)) {
    VELA_LOG_T(WARNING) << "OnSetLocalSessionDescriptionSuccess error, peerconnection is null, connection_id:"
                        << connection_id_;
    ReportInitFailure("OnSetLocalSessionDescriptionSuccess", negotiation, kOnePcNegotiationFailed,
                      "Failed to set local description.");
    return;
  }
  // Only the text for the server goes through WireOffer; the description applied locally stays as
  // it was. EngineAnswer does the reverse step for the answer.
  sio::message::ptr request = BuildCreateRequest(server_fec_.WireOffer(sdp, mvx()));
  if (!signaling_channel_) return;
  auto weak = weak_this_;
  // The acknowledgement handler checks that it is on the SDK thread, so the signalling channel has
  // to deliver its callbacks there.
  signaling_channel_->SendCreatePCMessage(
      request,
      [weak, negotiation](sio::message::ptr answer) {
        if (auto self = weak.lock()) self->OnCreatePeerConnectionAck(negotiation, answer);
      },
      [weak, negotiation](ExceptionPtr error) {
        if (auto self = weak.lock()) {
          // A missing error object becomes code 0 with an empty text, so the failure still travels
          // the normal way.
          self->OnCreatePeerConnectionFailure(negotiation, error ? static_cast<int32_t>(error->Type()) : 0,
                                              error ? error->Message() : std::string());
        }
      });
}

sio::message::ptr ConferencePeerConnectionChannel2::BuildCreateRequest(const std::string& sdp) const {
  auto config = mvx();
  const auto audio = config->GetAudioTransportConfig();
  const bool general = config->kSdkConfig.arcrtc_general;
  auto request = sio::object_message::create();
  auto& map = request->get_map();
  map["connectionId"] = sio::string_message::create(connection_id_);
  // The direction is told from the server's side: a publishing connection is "in", a subscribing
  // one is "out".
  map["direction"] = sio::string_message::create(is_publish_ ? "in" : "out");
  map["sdpOffer"] = sio::string_message::create(sdp);
  if (!is_publish_ && config->GetServerBweConfig().pcc) map["enablePccLossDetect"] = sio::bool_message::create(true);
  auto options = sio::object_message::create();
  // An option that is off is left out of the object and not sent as 0, so a new flag has to be one
  // the server reads as off when it is absent.
  auto flag = [&](const char* key, bool on) {
    if (on) options->get_map()[key] = sio::int_message::create(1);
  };
  flag("supportCVO", true);
  flag("supportBFrame", !general);
  flag("supportAudioRed", audio.red);
  flag("supportCSRC", audio.csrc_enable);
  flag("supportRoundRTT", audio.round_trip_rtt_enable);
  // Announced only with both switches on; either one alone leaves the option out.
  flag("supportNewRedLogic", audio.enable_new_red_turning_logic && audio.enable_new_red_nack_logic);
  flag("supportLossRateBasedRR", audio.enable_rr_lossrate_based_red);
  flag("supportExtLossRate", support_ext_loss_rate_);
  map["options"] = options;
  // Outside a failover the key is absent. Within one it can still be false, which is a different
  // message to the server.
  if (is_failover_) {
    // False in one case alone: a subscribing connection in the general mode with "resub" on. A
    // publishing connection gives true whatever the other two say.
    const bool failover = is_publish_ || !general || !config->GetArcRTCFailoverConfig().resub;
    map["failover"] = sio::bool_message::create(failover);
  }
  return request;
}

// ---- Answer --------------------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::OnCreatePeerConnectionAck(uint64_t negotiation,
                                                                 const sio::message::ptr& message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Checked before the content, so that a late acknowledgement can't fail the negotiation that
  // replaced its own.
  if (negotiation != negotiation_) {
    VELA_LOG_T(INFO) << "OnCreatePeerConnectionAck of an older negotiation, ignored";
    return;
  }
  // The fields are read from an object's map, so a null message or another kind of message has to
  // be turned away first.
  if (!message || message->get_flag() != sio::message::flag_object) {
    VELA_LOG_T(WARNING) << "Ignore invalid publish ack from MCU.";
    OnCreatePeerConnectionFailure(negotiation, kOnePcNegotiationFailed, kAckBadFlag);
    return;
  }
  std::string connection_id;
  if (!GetStringField(message, "connectionId", connection_id)) {
    VELA_LOG_T(WARNING) << "Ignore erizo message without connection id from MCU.";
    OnCreatePeerConnectionFailure(negotiation, kOnePcNegotiationFailed, kAckBadConnectionId);
    return;
  }
  // The answer must name this very connection. One meant for another id is treated as a failure
  // and its SDP is never applied.
  if (connection_id != connection_id_) {
    VELA_LOG_T(WARNING) << "Invalid connection id: " << connection_id;
    OnCreatePeerConnectionFailure(negotiation, kOnePcNegotiationFailed, kAckInvalidConnectionId);
    return;
  }
  std::string answer;
  if (!GetStringField(message, "sdpAnswer", answer)) {
    VELA_LOG_T(WARNING) << "Ignore erizo message without sdp answer from MCU.";
    OnCreatePeerConnectionFailure(negotiation, kOnePcNegotiationFailed, kAckBadSdpAnswer);
    return;
  }
  // The number is passed on, because applying the answer is asynchronous again and a newer
  // negotiation may start in the meantime.
  SetRemoteDescription(negotiation, answer);
}

// Reached both from an error reply of the server and from a malformed acknowledgement. The code
// and text are passed unchanged to the failure callback.
void ConferencePeerConnectionChannel2::OnCreatePeerConnectionFailure(uint64_t negotiation,
                                                                     int32_t code,
                                                                     const std::string& text) {
  VELA_LOG_T(ERROR) << "ConferencePeerConnectionChannel2::OnCreatePeerConnectionFailure";
  ReportInitFailure("OnCreatePeerConnectionFailure", negotiation, code, text);
}

void ConferencePeerConnectionChannel2::SetRemoteDescription(uint64_t negotiation, const std::string& wire_answer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The tracks added later register their streams of our FEC when this
  // answer takes it.
  const std::string answer = server_fec_.EngineAnswer(wire_answer, peer_connection().get(),
                                                      factory() ? factory()->worker_thread() : nullptr, mvx());
  webrtc::SdpParseError error;
  // Parsing gives null on malformed text, with the offending line in error. Nothing has been
  // applied to the peer connection at that point.
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, answer, &error);
  if (!description) {
    VELA_LOG_T(ERROR) << "Failed to create session description.";
    // The line at fault may be one that holds ICE credentials, so it is masked before it goes to
    // the log.
    VELA_LOG_T(ERROR) << vela::base::MaskSdpSecrets(error.line) << ": " << error.description;
    ReportInitFailure("SetRemoteDescription", negotiation, kOnePcNegotiationFailed,
                      "Failed to create session description.");
    return;
  }
  // The codec lists and statistics are taken from the converted answer, the same one the engine is
  // about to apply, and not from the text the server sent.
  UpdateCodecLists(description.get(), remote_audio_codecs_, remote_video_codecs_);
  TakeDescriptionStatistics("answer", description.get());
  if (weak_this_.expired()) {
    VELA_LOG_T(WARNING) << "Failed to set remote sdp, weak_this is expired.";
    ReportInitFailure("SetRemoteDescription", negotiation, kOnePcNegotiationFailed,
                      "Failed to set remote sdp, weak_this is expired.");
    return;
  }
  auto weak = weak_this_;
  PeerConnectionChannel::SetRemoteDescription(
      MakeSetSdpObserver(
          weak_from_this(),
          [weak, negotiation] {
            if (auto self = weak.lock()) self->OnSetRemoteSessionDescriptionSuccess(negotiation);
          },
          [weak, negotiation](const std::string& error) {
            if (auto self = weak.lock()) self->OnSetRemoteSessionDescriptionFailure(negotiation, error);
          }),
      description.get());
  // The wait for "ready" starts when the answer is handed over and not when it has been applied.
  // The timer is never cancelled; its task decides for itself whether it still matters.
  SdkThread::PostDelayed(
      rtc::Location("SetRemoteDescription", __FILE__),
      [weak, negotiation] {
        auto self = weak.lock();
        // Silent when the channel is gone, when a newer negotiation runs or when "ready" has come.
        // An answer that is still being applied doesn't stop the timeout, since the missing
        // message alone is what it reports.
        if (!self || self->negotiation_ != negotiation || self->ready_received_) return;
        VELA_LOG(WARNING) << self->Prefix() << "no receive ready, connection_id=" << self->connection_id_;
        self->ReportInitFailure("operator()", negotiation, kOnePcNoReady, "Not receive ready.");
      },
      timing_.ready_timeout_ms);
}

void ConferencePeerConnectionChannel2::OnSetRemoteSessionDescriptionSuccess(uint64_t negotiation) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Set remote sdp success";
  // Needed before the next lines: a stale result would otherwise retire the placeholder of the new
  // negotiation and mark its answer as applied.
  if (negotiation != negotiation_) return;
  // The placeholder has done its work once the answer is in place. With none, or one already
  // retired, the call does nothing.
  RetireLocalStream();
  // One half of success. If "ready" came first, the call below finishes the negotiation; if not,
  // OnReadyMessage does so later.
  answer_applied_ = true;
  MaybeReportInitSuccess();
}

void ConferencePeerConnectionChannel2::OnSetRemoteSessionDescriptionFailure(uint64_t negotiation,
                                                                            const std::string& error) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "Set remote sdp failed. " << vela::base::MaskSdpSecrets(error);
  ReportInitFailure("OnSetRemoteSessionDescriptionFailure", negotiation, kOnePcNegotiationFailed,
                    "Fail to set remote description.");
}

void ConferencePeerConnectionChannel2::MaybeReportInitSuccess() {
  // Called after each of the two events, in whichever order they come. The first call finds one
  // flag missing and returns, the second goes through.
  if (!answer_applied_ || !ready_received_) return;
  // Success ends the negotiation: neither callback runs again.
  SuccessCallback success = std::move(on_init_success_);
  // A moved-from function object has no guaranteed state, so it is cleared explicitly. Clearing
  // the failure callback too keeps a later timeout or error from reporting failure after success.
  on_init_success_ = nullptr;
  on_init_failure_ = nullptr;
  if (success) {
    // The callback is moved into a task of its own, so the caller's code doesn't run in the middle
    // of this method and can start another request freely.
    SdkThread::Post(rtc::Location("InitPeerConnection->OnSuccess", "Wrapped"),
                    [success = std::move(success)] { success(); }, /*log=*/true);
  }
  RunFailoverSteps();
}

void ConferencePeerConnectionChannel2::ReportInitFailure(const char* location,
                                                         uint64_t negotiation,
                                                         int32_t code,
                                                         const std::string& text) {
  // The work is posted, so a caller can report from any step and return without the failure
  // callback running inside its own frame.
  SdkThread::Post(rtc::Location(location, __FILE__), [weak = weak_this_, negotiation, code, text] {
    auto self = weak.lock();
    // Tested inside the task and not when it is posted, since a new negotiation may begin between
    // the two.
    if (!self || self->negotiation_ != negotiation) return;
    // Runs for each report of the current negotiation, even when the callback has been used
    // already, so it has to bear repeated calls.
    self->OnNegotiationFailed(negotiation);
    if (!self->on_init_failure_) return;
    // The callback is taken out and both members are cleared before it runs. It may call
    // InitPeerConnection again, and clearing afterwards would wipe the callbacks that call has
    // just stored.
    FailureCallback failure = std::move(self->on_init_failure_);
    self->on_init_success_ = nullptr;
    self->on_init_failure_ = nullptr;
    failure(onepc_internal::MakeError(code, text));
  });
}

void ConferencePeerConnectionChannel2::TakeDescriptionStatistics(
    const std::string& label, const webrtc::SessionDescriptionInterface* description) {
  // Used for both descriptions: the offer and the answer go through the same reader, told apart by
  // the label.
  DescriptionStatistics stats = ReadDescriptionStatistics(label, description, connection_id_,
                                                          ReceiveTransportStatsEnabled(*mvx(), is_publish_));
  // An unreadable description costs its statistics and nothing more; the negotiation goes on.
  if (!stats.error.empty()) {
    VELA_LOG_T(ERROR) << stats.error;
    return;
  }
  // A description that brings no host or no session id leaves the earlier value in place, so the
  // answer can't wipe what the offer gave.
  if (stats.media_host) media_connection_host_ = *stats.media_host;
  if (!stats.session_id.empty()) offer_session_id_ = stats.session_id;
  if (!statistics_) return;
  // The answer, or a later negotiation under the same id, finds the channel open and doesn't start
  // it twice.
  if (stats.open_channel && !statistics_->HasChannel(connection_id_)) {
    statistics_->OnChannelStart(stats_module_, connection_id_, "", "", "", "", false);
  }
  // The modules are registered under a channel id, so the channel is opened first.
  for (const StatsModuleRegistration& module : stats.modules) {
    statistics_->RegisterWebRTCStatsModule(module.channel_id, module.module, module.source_id, module.extra);
  }
  // Reached only with statistics_ set; StartStatsFeed uses it without a check of its own.
  StartStatsFeed(stats);
}

void ConferencePeerConnectionChannel2::StartStatsFeed(const DescriptionStatistics& stats) {
  // The feed asks from inside a statistics walk: the ask only posts.
  auto options = vela::media::PeerConnectionStatsFeed::ChannelOptions(stats.session_id, stats.ice_ufrag, *mvx());
  options.connection_statistics = connection_statistics();
  if (factory()) options.routes = factory()->receive_stats_routes();
  // Given the addresses of the two members, so it can keep or replace the feed held there. The
  // request object has the channel weakly and posts to the SDK thread, so the feed doesn't prolong
  // the channel's life.
  vela::media::PeerConnectionStatsFeed::Ensure(
      statistics_->registry(), peer_connection().get(), std::move(options),
      vela::media::ChannelStatsRequest(
          weak_this_, [](SdkThread::Closure ask) { SdkThread::Post(RTC_FROM_HERE, std::move(ask)); }),
      &stats_feed_, &stats_feed_pc_);
  // There may be no feed after the call, hence the checks before each of the two sources is
  // attached.
  if (stats_feed_) AttachPeerConnectionStats(stats_feed_->peer_connection_source());
  // The selected pair's switches, unless the connection's ICE statistics are on.
  if (stats_feed_ && !mvx()->GetStatsConfig().ice_stats) AttachConnectionStats(stats_feed_->connection_source());
}

// ---- Server messages --------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::OnReadyMessage() {
  // Posted so that the flag is written on the SDK thread, where the negotiation steps read it.
  SdkThread::Post(rtc::Location("OnReadyMessage", __FILE__), [weak = weak_this_] {
    VELA_LOG(INFO) << "ConferencePeerConnectionChannel2::OnReadyMessage";
    auto self = weak.lock();
    if (!self) return;
    // The message carries no negotiation number, so it counts for the negotiation that is current
    // when this task runs. It may come before the answer is applied.
    self->ready_received_ = true;
    self->MaybeReportInitSuccess();
  });
}

void ConferencePeerConnectionChannel2::OnSignalingMessage(sio::message::ptr message) {
  SdkThread::Post(rtc::Location("OnSignalingMessage", __FILE__), [weak = weak_this_, message] {
    auto self = weak.lock();
    if (self && !message) VELA_LOG(INFO) << self->Prefix() << "Ignore empty signaling message";
  });
}

// ---- Candidates and gathering (signalling thread) -----------------------------------------------

int ConferencePeerConnectionChannel2::CandidateFlagIndex(int family,
                                                         const std::string& type,
                                                         const std::string& protocol,
                                                         const std::string& relay_protocol) {
  // Gives the place of a candidate kind in connection_event_flags_, or -1 for one that isn't
  // tracked. Places 0 and 1 belong to the DTLS moments.
  if ((family != 2 && family != 10) || protocol != "udp") return -1;
  int kind = -1;
  if (type == "local") {
    kind = 0;
  } else if (type == "stun") {
    kind = 1;
  } else if (type == "relay" && relay_protocol == "udp") {
    // Relays are told apart by how the relay itself is reached. A relay with any other relay
    // protocol matches no branch and ends as -1.
    kind = 2;
  } else if (type == "relay" && relay_protocol == "tcp") {
    kind = 3;
  }
  if (kind < 0) return -1;
  // Family 2 takes places 2 to 5 and family 10 takes 6 to 9. A relay over tcp with family 10 gives
  // 2 + 4 + 3 = 9. The order must match kConnectionEventFlagNames, since the failure event pairs
  // names and flags by index.
  return 2 + (family == 10 ? 4 : 0) + kind;
}

void ConferencePeerConnectionChannel2::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (!candidate) return;
  std::string line;
  candidate->ToString(&line);
  // A candidate line can contain the ICE user fragment, so it is masked like the SDP lines.
  VELA_LOG_T(INFO) << "On ice candidate add:" << vela::base::MaskSdpSecrets("a=" + line);
  if (!mvx()->kSdkTrialConfig.optimize_ice_fail_attr) return;
  const cricket::Candidate& c = candidate->candidate();
  // A relay candidate's own address is one on the relay server, so the family is taken from the
  // related address instead.
  const int family = c.type() == cricket::RELAY_PORT_TYPE ? c.related_address().family() : c.address().family();
  const int index = CandidateFlagIndex(family, c.type(), c.protocol(), c.relay_protocol());
  // The index is worked out here, while the candidate is valid, and only the number is posted. The
  // flags are touched on the SDK thread alone, and -1 is dropped there.
  SdkThread::Post(
      rtc::Location("OnIceCandidate", __FILE__),
      [weak = weak_this_, index] {
        auto self = weak.lock();
        if (self && index >= 0) self->connection_event_flags_[index] = true;
      },
      /*log=*/true);
}

void ConferencePeerConnectionChannel2::OnIceCandidatesRemoved(const std::vector<cricket::Candidate>&) {
  VELA_LOG_T(INFO) << "On ice candidate removed";
}

void ConferencePeerConnectionChannel2::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState new_state) {
  const int32_t state = static_cast<int32_t>(new_state);
  VELA_LOG_T(INFO) << "Ice gathering state changed: " << state << "(" << GatheringStateName(state) << ")";
}

void ConferencePeerConnectionChannel2::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) {
  SdkThread::Post(
      rtc::Location("OnSignalingChange", __FILE__),
      [weak = weak_this_, new_state] {
        if (auto self = weak.lock()) self->OnSignalingChangeTask(static_cast<int32_t>(new_state));
      },
      /*log=*/false);
}

void ConferencePeerConnectionChannel2::OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  if (!stream) {
    VELA_LOG_T(ERROR) << "ConferencePeerConnectionChannel2::OnAddStream stream is null.";
    return;
  }
  // The failover flag as it is now: a stream arriving during a failover
  // re-attaches its sinks even when the failover has ended by then.
  const bool failover = is_failover_.load(std::memory_order_relaxed);
  // The task holds a reference to the stream, so it stays alive until it is handled. Its id is
  // read now, on the thread the event came on.
  SdkThread::Post(
      rtc::Location("OnAddStream", __FILE__),
      [weak = weak_this_, stream, msid = stream->id(), failover] {
        if (auto self = weak.lock()) self->HandleAddStream(stream, msid, failover);
      },
      /*log=*/false);
}

// ---- ICE and DTLS states --------------------------------------------------------------------------

void ConferencePeerConnectionChannel2::OnIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState new_state) {
  const int32_t state = static_cast<int32_t>(new_state);
  // The address text is made before the post, so the state change is logged even when the channel
  // is gone by the time the task runs.
  SdkThread::Post(rtc::Location("OnIceConnectionChange", __FILE__),
                  [weak = weak_this_, state, address = vela::base::AddressText(this)] {
                    VELA_LOG(INFO) << address << ": ConferencePeerConnectionChannel2::OnIceConnectionChange:" << state
                                   << "(" << IceStateName(state) << ")";
                    if (auto self = weak.lock()) self->HandleIceConnectionChange(state);
                  });
}

void ConferencePeerConnectionChannel2::HandleIceConnectionChange(int32_t state) {
  // Stored for each state, also for those the switch below passes over.
  ice_connection_state_ = state;
  switch (state) {
    case webrtc::PeerConnectionInterface::kIceConnectionConnected:
    case webrtc::PeerConnectionInterface::kIceConnectionCompleted:
      // Remembered until the next failure, whose event tells with it whether the connection had
      // been up.
      ice_connected_ = true;
      // The first connected or completed state is reported as success and each later one as a
      // reconnection. The mark isn't reset by a failure, so coming back after one counts as
      // reconnected.
      if (first_connection_) {
        first_connection_ = false;
        ReportConnectionEvent(std::string(kEventMediaConnectionSuccess));
      } else {
        ReportConnectionEvent(std::string(kEventMediaConnectionReconnected));
      }
      break;
    case webrtc::PeerConnectionInterface::kIceConnectionFailed:
      ReportConnectionFailure();
      break;
    case webrtc::PeerConnectionInterface::kIceConnectionDisconnected:
      // Disconnected can be passing, and its event is sent only when the configuration asks for
      // it. A failed state is reported regardless.
      if (mvx()->kSdkTrialConfig.optimize_ice_event_report) {
        ReportConnectionEvent(std::string(kEventMediaConnectionDisconnected));
      }
      break;
    default:
      break;
  }
}

void ConferencePeerConnectionChannel2::ReportConnectionEvent(const std::string& name) {
  if (!statistics_) return;
  statistics_->AddChannelEvent(connection_id_,
                               vela::media::StatsEvent(vela::media::StatsNowMs(), stats_module_, name, 2));
}

void ConferencePeerConnectionChannel2::ReportConnectionFailure() {
  if (ice_connected_) VELA_LOG_T(INFO) << "Stream connection closed unexpectedly. connection=" << connection_id_;
  auto config = mvx();
  vela::media::StatsEvent event(vela::media::StatsNowMs(), stats_module_,
                                std::string(kEventMediaConnectionFailed), 2);
  // Read before it is cleared further down; moving the reset up would make each failure look like
  // one that never connected.
  event.SetAttribute("connected", ice_connected_);
  const bool flags_reported = config->kSdkTrialConfig.optimize_ice_fail_attr;
  if (flags_reported) {
    // Names and flags run in parallel, so a new flag needs its name at the same place.
    for (size_t i = 0; i < kConnectionEventFlagNames.size(); ++i) {
      event.SetAttribute(kConnectionEventFlagNames[i], connection_event_flags_[i]);
    }
    const int32_t trial_filter = config->GetConnectionTrialConfig().relay_filter;
    // A positive trial value wins over the user's filter; 0 or less falls back to it. The result
    // is read bit by bit: 5 reports udp and tls as enabled and tcp as not.
    const int32_t filter = trial_filter > 0 ? trial_filter : config->GetUserIceConfig().relay_filter;
    event.SetAttribute("enable_relay_udp", (filter & 1) != 0);
    event.SetAttribute("enable_relay_tcp", (filter & 2) != 0);
    event.SetAttribute("enable_relay_tls", (filter & 4) != 0);
    const auto proxy = config->GetProxyConfig();
    // The address counts as empty only when host name, ip and port are all unset; any one of them
    // is enough to make it a configured proxy.
    const bool address_empty =
        proxy.address.hostname().empty() && proxy.address.ipaddr().IsNil() && proxy.address.port() == 0;
    // Needs both one of the two listed proxy types and an address; a type on its own is reported
    // as false.
    event.SetAttribute("enable_proxy",
                       (proxy.type == rtc::PROXY_HTTPS || proxy.type == rtc::PROXY_SOCKS5) && !address_empty);
    const auto connection = config->GetConnectionConfig();
    event.SetAttribute("enable_ipv6", connection.enable_ipv6 || connection.force_enable_ipv6);
  }
  // The flags are reset below even without statistics, so the next failure describes its own
  // attempt in either case.
  if (statistics_) statistics_->AddChannelEvent(connection_id_, event);
  ice_connected_ = false;
  if (flags_reported) {
    // The candidate kinds are gathered anew; the DTLS moments stay.
    for (size_t i = 2; i < connection_event_flags_.size(); ++i) connection_event_flags_[i] = false;
  }
}

void ConferencePeerConnectionChannel2::OnIceConnectionDtlsHandShakeStarted() {
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::OnIceConnectionDtlsHandShakeStarted";
  // The flags are reported only under this same switch, so without it there is nothing to record.
  // The success handler does the same for place 1.
  if (!mvx()->kSdkTrialConfig.optimize_ice_fail_attr) return;
  SdkThread::Post(
      rtc::Location("OnIceConnectionDtlsHandShakeStarted", __FILE__),
      [weak = weak_this_] {
        // Place 0 records that a handshake started. It survives the reset after a failure, which
        // begins at place 2.
        if (auto self = weak.lock()) self->connection_event_flags_[0] = true;
      },
      /*log=*/true);
}

void ConferencePeerConnectionChannel2::OnIceConnectionDtlsHandShakeSuccess() {
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::OnIceConnectionDtlsHandShakeSuccess";
  if (!mvx()->kSdkTrialConfig.optimize_ice_fail_attr) return;
  SdkThread::Post(
      rtc::Location("OnIceConnectionDtlsHandShakeSuccess", __FILE__),
      [weak = weak_this_] {
        if (auto self = weak.lock()) self->connection_event_flags_[1] = true;
      },
      /*log=*/true);
}

void ConferencePeerConnectionChannel2::OnIceConnectionDtlsHandShakeError() {
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel2::OnIceConnectionDtlsHandShakeError";
}

// ---- Session collation ----------------------------------------------------------------------------

std::vector<std::string> ConferencePeerConnectionChannel2::CollectPublishedSessionIds() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Both books, whatever "trackPubApi" says: a session left out is one the
  // server drops, and a channel may hold stream publications under it.
  std::vector<std::string> ids;
  // A track publication holds one session per track, while a stream publication below keeps its
  // audio and video sessions in separate maps.
  for (const auto& [id, record] : published_tracks_) {
    for (const PublishedTrack& track : record.tracks) ids.push_back(track.session_id);
  }
  for (const auto& [id, record] : published_streams_) {
    for (const auto& [track, session] : record.audio_sessions) ids.push_back(session);
    for (const auto& [track, session] : record.video_sessions) ids.push_back(session);
  }
  return ids;
}

std::vector<std::string> ConferencePeerConnectionChannel2::CollectSubscribedSessionIds() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<std::string> ids;
  for (const auto& [id, record] : subscribed_streams_) {
    // The ids are gathered in the order audio, then video, for each stream; the keys of the
    // records aren't sent.
    for (const auto& [label, session] : record.audio_sessions) ids.push_back(session);
    for (const auto& [label, session] : record.video_sessions) ids.push_back(session);
  }
  return ids;
}

void ConferencePeerConnectionChannel2::CollateSessions() {
  if (!signaling_channel_) return;
  // A connection carries one direction, so the list comes from the publications or from the
  // subscriptions, never from both.
  std::vector<std::string> ids = is_publish_ ? CollectPublishedSessionIds() : CollectSubscribedSessionIds();
  if (ids.empty()) VELA_LOG_T(INFO) << "CollateSessions empty, is_pub: " << is_publish_;
  auto entry = sio::object_message::create();
  entry->get_map()["connectionId"] = sio::string_message::create(connection_id_);
  entry->get_map()["direction"] = sio::string_message::create(is_publish_ ? "in" : "out");
  auto list = sio::array_message::create();
  // With no sessions the list carries this single marker instead of being an empty array. It is
  // added after the log line above, which still has to see the list as empty.
  if (ids.empty()) ids.push_back("empty");
  for (const std::string& id : ids) list->get_vector().push_back(sio::string_message::create(id));
  entry->get_map()["sessionIds"] = list;
  // The request wraps its single entry in an array: options holds one object with connectionId,
  // direction and sessionIds.
  auto options = sio::array_message::create();
  options->get_vector().push_back(entry);
  auto request = sio::object_message::create();
  request->get_map()["options"] = options;
  auto weak = weak_this_;
  signaling_channel_->SendCollateMessage(
      request,
      [weak](sio::message::ptr) {
        // A success ends the run of failures, so the next failure has its full number of retries
        // again.
        if (auto self = weak.lock()) self->collate_count_ = 0;
      },
      [weak](ExceptionPtr) {
        auto self = weak.lock();
        if (!self) return;
        // Two retries in a row at most; the third failure starts afresh.
        if (++self->collate_count_ > 2) {
          // Failures one and two leave the count at 1 and 2 and may schedule a retry. The third
          // makes it 3, resets it and stops here, so a server that keeps failing isn't asked
          // without end.
          self->collate_count_ = 0;
          return;
        }
        // A retry waits for the delay like any other round. If one is already scheduled it serves
        // as the retry, and no second timer is started.
        if (self->collate_enabled_ && !self->collate_scheduled_) self->ScheduleCollate();
      });
}

void ConferencePeerConnectionChannel2::ScheduleCollate() {
  // Set before the post, so that a failure coming in meanwhile sees the pending round and doesn't
  // add another.
  collate_scheduled_ = true;
  SdkThread::PostDelayed(
      rtc::Location("ScheduleCollate", __FILE__),
      [weak = weak_this_] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the request goes out, because the failure handler schedules a retry only
        // while this is false. Clearing it afterwards could lose that retry.
        self->collate_scheduled_ = false;
        self->CollateSessions();
      },
      timing_.collate_delay_ms);
}

}  // namespace zuv::conference
