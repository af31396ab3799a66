// P2pPeerConnectionChannel: the remote stream and its first audio packet, the
// mute flags, the media label, cloud record and the media content
// information, and the description texts the channel rewrites.
#include <set>
#include <sstream>
#include <utility>

#include <json/value.h>

#include "api/dtls_transport_interface.h"
#include "api/ice_transport_interface.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "p2p/base/ice_transport_internal.h"
#include "pc/session_description.h"
#include "sdk/base/delay/rtp_receiver_observer.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/callback_wrappers.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics_util.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/p2p/p2p_peer_connection_channel.h"

namespace zuv::p2p {

namespace sdk_thread = zuv::base::sdk_thread;

namespace {

using zuv::base::SdkThread;

// Configuration key that SetCloudRecordEnabled writes. Starting and stopping a record both go
// through it, so the switch and the pending callbacks change together.
constexpr char kRecordSwitch[] = "cloud_record";
// The first received audio packet, as the statistics registry carries it.
constexpr char kFirstPacketModule[] = "audio_recv_stream";
constexpr int32_t kFirstPacketType = 1;
constexpr int32_t kFirstPacketCode = 18002;
constexpr char kFirstPacketName[] = "audio_recv_stream_first_packet";

// The characters the engine takes in an ICE user fragment.
bool IsUfragChar(char c) {
  // Plain ASCII ranges, independent of the locale. The '#' has to stay in the set, because
  // EnhancedUfrag puts one between the call id and the fragment and then checks the joined text,
  // so without it every result would be empty. Bytes of a multi-byte character match none of the
  // cases and are refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '=' || c == '#' || c == '_';
}

// One end of the selected candidate pair for GetMediaContentInfo, which calls it on the network
// thread for the local and the remote candidate. The address text carries the port as well.
Json::Value CandidateJson(const cricket::Candidate& candidate) {
  Json::Value value(Json::objectValue);
  value["type"] = candidate.type();
  value["protocol"] = candidate.protocol();
  value["address"] = candidate.address().ToString();
  return value;
}

}  // namespace

// What the RTP receiver observer reports to: it forwards the first packets
// to the channel (the first audio packet is the call's media-ready signal)
// and to the remote stream, whose observers hear of them as of any stream's.
class P2pPeerConnectionChannel::FirstPacketRelay : public zuv::base::Stream, public zuv::base::RtpObserverListener {
 public:
  // Takes the stream as a shared pointer but keeps a weak one, so the relay doesn't prolong the
  // remote stream's life. The media stream is held strongly, which keeps Id() answerable after the
  // remote stream has gone.
  FirstPacketRelay(std::weak_ptr<P2pPeerConnectionChannel> channel,
                   std::shared_ptr<zuv::base::RemoteStream> stream,
                   rtc::scoped_refptr<webrtc::MediaStreamInterface> media)
      : channel_(std::move(channel)), stream_(std::move(stream)), media_(std::move(media)) {}

  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return media_; }
  std::string Id() const override { return media_ ? media_->id() : std::string(); }
  // Both halves are unset: the relay stands in as a stream just to receive first-packet events and
  // has no capture source of its own.
  zuv::base::StreamSourceInfo Source() const override {
    return {zuv::base::kStreamSourceUnset, zuv::base::kStreamSourceUnset};
  }
  // SDK thread (the observer posts there).
  void TriggerOnStreamFirstPacketReceived(int32_t kind) override {
    // The stream hears of both kinds, the channel of audio alone. Each pointer is locked
    // separately, so a released stream doesn't keep the channel from getting its media-ready
    // signal, nor the other way round.
    if (auto stream = stream_.lock()) stream->TriggerOnStreamFirstPacketReceived(kind);
    if (kind != zuv::base::kFirstPacketKindAudio) return;
    if (auto channel = channel_.lock()) channel->ReportFirstAudioPacket();
  }
  // Goes no further than the stream: a video frame doesn't count as the channel's media-ready
  // signal.
  void TriggerOnStreamFirstVideoFrameReceived() override {
    if (auto stream = stream_.lock()) stream->TriggerOnStreamFirstVideoFrameReceived();
  }

 private:
  // Weak because the channel owns the relay through first_packet_relay_; a shared pointer back
  // would be a cycle and neither would be freed.
  const std::weak_ptr<P2pPeerConnectionChannel> channel_;
  const std::weak_ptr<zuv::base::RemoteStream> stream_;
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> media_;
};

// ---- Remote stream and its first audio packet ------------------------------------------

void P2pPeerConnectionChannel::OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  VELA_LOG_T(INFO) << "On add stream";
  // The reference moves into the task, so the media stream stays alive until HandleAddStream takes
  // it over. The members that method changes are touched in the channel's task, not in this
  // callback.
  PostTask("OnAddStream", [stream = std::move(stream)](P2pPeerConnectionChannel& channel) mutable {
    channel.HandleAddStream(std::move(stream));
  });
}

// Wraps the media stream, starts the wait for its first audio packet, then tells the observer. A
// null stream or a failed wrap returns early and leaves the previous remote stream and its watch
// in place.
void P2pPeerConnectionChannel::HandleAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  rtc::TraceLogger trace(__FILE__, __LINE__, "P2pPeerConnectionChannel::OnAddStream", this);
  if (!stream) return;
  auto remote = zuv::base::RemoteStreamImpl::Create(stream, kRemoteStreamKind, pc_dependency_factory_, mvx_config_);
  if (!remote) {
    VELA_LOG_T(ERROR) << "P2pPeerConnectionChannel::OnAddStream: no remote stream made, call_id:" << call_id_;
    return;
  }
  // Stored before the watch starts, because WatchFirstAudioPacket reads its media stream from this
  // member. A second stream replaces the first here.
  remote_stream_ = std::move(remote);
  WatchFirstAudioPacket();
  // Told in the same task as the watch. A packet that arrived earlier is reported through a task
  // of its own on the SDK thread, so the observer can attach to the stream here before that report
  // is delivered.
  if (auto observer = Observer()) observer->OnRemoteStreamPrepared(call_id_, remote_stream_);
}

// Puts an observer on each audio receiver of the current remote stream. The relay, the observers
// and the receivers are kept in members so that StopWatchingReceivers can undo the registration
// later.
void P2pPeerConnectionChannel::WatchFirstAudioPacket() {
  // Comes before the null checks: when there is no media or no peer connection, the old watch must
  // still end. It also keeps receivers of a replaced stream from reporting through an old relay.
  StopWatchingReceivers();
  auto media = remote_stream_ ? remote_stream_->MediaStream() : nullptr;
  if (!media || IsPeerConnectionNull()) return;
  first_packet_relay_ = std::make_shared<FirstPacketRelay>(weak_this_, remote_stream_, media);
  for (const auto& receiver : GetReceivers(media->id())) {
    if (receiver->media_type() != cricket::MEDIA_TYPE_AUDIO) continue;
    // The relay is passed twice because it plays both parts, the stream the observer works for and
    // the listener it reports to.
    auto observer = zuv::base::RtpReceiverObserver::Create(first_packet_relay_, first_packet_relay_);
    // A receiver that already had its first packet reports it at once.
    receiver->SetObserver(observer.get());
    // This vector is what keeps the observer alive: the receiver has just a raw pointer. Dropping
    // the entry while the receiver is still registered would leave that pointer dangling.
    receiver_watch_.push_back(std::move(observer));
    watched_receivers_.push_back(receiver);
  }
}

// Ends the watch in two steps: the members are emptied at once on the calling thread, then the
// receivers are unregistered on the SDK thread. Calling it again, or with nothing watched, does no
// more than drop the relay.
void P2pPeerConnectionChannel::StopWatchingReceivers() {
  if (watched_receivers_.empty() && receiver_watch_.empty()) {
    first_packet_relay_.reset();
    return;
  }
  // Moved to locals first, so a watch started right after this call fills fresh members and the
  // pending unregistration can't touch its entries.
  auto receivers = std::move(watched_receivers_);
  auto observers = std::move(receiver_watch_);
  auto relay = std::move(first_packet_relay_);
  // A moved-from vector is valid but its content is unspecified; clearing it makes the emptiness
  // check at the top dependable on the next call.
  watched_receivers_.clear();
  receiver_watch_.clear();
  // Captures the three objects and not the channel, so the task can run after the channel is
  // destroyed, for instance when the last reference goes on another thread.
  auto unregister = [receivers = std::move(receivers), observers = std::move(observers),
                     relay = std::move(relay)]() mutable {
    // The receivers hold the observers by raw pointer: unregistered first,
    // released after.
    for (const auto& receiver : receivers) receiver->SetObserver(nullptr);
    receivers.clear();
    observers.clear();
  };
  // The receivers' proxies wait for the signalling thread: only the SDK
  // thread may do that here; elsewhere the work goes there.
  if (SdkThread::IsCurrent()) {
    unregister();
  } else {
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("StopWatchingReceivers"), std::move(unregister));
  }
}

// Reached through the relay, at most one report per channel: a later remote stream gets a new
// relay, but the flag here stays set. The flag is set before the registry is looked up, so a
// packet that finds no registry isn't reported again later.
void P2pPeerConnectionChannel::ReportFirstAudioPacket() {
  if (first_audio_packet_reported_) return;
  first_audio_packet_reported_ = true;
  Json::Value extra(Json::objectValue);
  // The SSRC goes out as decimal text, not as a number: 1111 becomes {"index":"1111"}.
  extra["index"] = std::to_string(remote_audio_ssrc_);
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel: first audio packet, call_id:" << call_id_
                   << " ssrc:" << remote_audio_ssrc_;
  if (auto registry = registry_.lock()) {
    registry->ReportEvent(
        vela::media::StatsItem(kFirstPacketModule, kFirstPacketType, kFirstPacketCode, kFirstPacketName, zuv::conference::CompactJson(extra)));
  }
}

// ---- Mute -------------------------------------------------------------------------------

void P2pPeerConnectionChannel::UpdateMuteStatus(bool audio_muted, bool video_muted) {
  // A call from another thread ends the process here, since the mute flags have no lock of their
  // own.
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pPeerConnectionChannel::UpdateMuteStatus audio_muted:" << audio_muted
                   << " video_muted:" << video_muted;
  // Stores the values and leaves mute_status_synced_ alone, so this method by itself causes no
  // update to the peer. SetMuteStatus is the one that marks a change for sending.
  audio_muted_ = audio_muted;
  video_muted_ = video_muted;
}

// Changes the flags named by track_kind and tells the peer if the session is far enough along.
// Before that the change is just remembered: mute_status_synced_ stays false, which lets a later
// SendMuteStatus deliver it.
void P2pPeerConnectionChannel::SetMuteStatus(int32_t track_kind,
                                             bool muted,
                                             SuccessCallback on_success,
                                             FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  rtc::TraceLogger trace(__FILE__, __LINE__, "P2pPeerConnectionChannel::SetMuteStatus", this);
  auto success = zuv::base::WrapFailureCallback(
      rtc::Location("P2pPeerConnectionChannel::SetMuteStatus->OnSuccess", "Wrapped"), std::move(on_success));
  auto failure = zuv::base::WrapErrorCallback(
      rtc::Location("P2pPeerConnectionChannel::SetMuteStatus->OnFailure", "Wrapped"), std::move(on_failure));
  // Only a real change clears the synced flag. With audio already muted and video not, muting both
  // kinds skips this branch and takes the video one, and the update then carries {true, true}.
  if ((track_kind == kTrackKindAudio || track_kind == kTrackKindAudioAndVideo) && audio_muted_ != muted) {
    mute_status_synced_ = false;
    audio_muted_ = muted;
  }
  // These are the two states in which an update may go to the peer. In the others the dialog
  // manager isn't called.
  const bool established = session_state_ == kSessionAnswerSent || session_state_ == kSessionConfirmed;
  if ((track_kind == kTrackKindVideo || track_kind == kTrackKindAudioAndVideo) && video_muted_ != muted) {
    mute_status_synced_ = false;
    video_muted_ = muted;
  }
  // Success is answered at once in two cases: the session isn't established, or there is nothing
  // to send. A call that changes nothing still sends if an earlier change, made before the session
  // was established, is waiting.
  if (!established || mute_status_synced_) {
    success();
    return;
  }
  // Carries both flags even if one changed, so the peer gets the whole state. The caller's
  // callbacks travel with the request and aren't called here.
  dialog_manager_->UpdateSessionStatus(call_id_, MuteFlags{audio_muted_, video_muted_}, std::move(success),
                                       std::move(failure));
  mute_status_synced_ = true;
}

// Delivers a change that SetMuteStatus could only store. It does nothing when no change is
// waiting, so it can be called at more than one point of the call setup. The outcome is logged and
// not passed on.
void P2pPeerConnectionChannel::SendMuteStatus() {
  if (mute_status_synced_) return;
  VELA_LOG_T(INFO) << "Send tates update to peer, audio_mute:" << audio_muted_ << " video_mute:" << video_muted_;
  dialog_manager_->UpdateSessionStatus(
      call_id_, MuteFlags{audio_muted_, video_muted_}, [] { VELA_LOG(INFO) << "Send states update to peer OK, "; },
      [](int32_t code, const std::string& message) {
        VELA_LOG(WARNING) << "Send states update to peer to peer failed, error_code:" << code << " " << message;
      });
  mute_status_synced_ = true;
}

// ---- Media label -----------------------------------------------------------------------

std::string P2pPeerConnectionChannel::MediaLabel(const zuv::base::LocalStream& stream) {
  // May be null; then both kinds count as absent and the label is "audio:false/video:false/".
  auto media = stream.MediaStream();
  const bool has_audio = media && !media->GetAudioTracks().empty();
  const bool has_video = media && !media->GetVideoTracks().empty();
  const zuv::base::StreamSourceInfo source = stream.Source();
  std::string label;
  if (!has_audio) {
    label += "audio:false/";
  } else {
    // In the source pair, first describes audio and second video. Whatever isn't the screen counts
    // as the microphone here, an unset source included, and as the camera below.
    label += source.first == zuv::base::kLocalSourceScreen ? "audio:screen-cast/" : "audio:mic/";
  }
  if (!has_video) {
    label += "video:false/";
    // Leaves before the resolution part, so parameters set on an audio-only stream don't show in
    // its label.
    return label;
  }
  label += source.second == zuv::base::kLocalSourceScreen ? "video:screen-cast/" : "video:camera/";
  // Customized parameters take precedence over desktop ones, and with neither the label ends after
  // the source. A camera at 640 by 360 gives "audio:mic/video:camera/resolution:640*360/".
  if (auto customized = stream.LocalCustomizedParameters()) {
    label += "resolution:" + std::to_string(customized->width) + "*" + std::to_string(customized->height) + "/";
  } else if (auto desktop = stream.LocalDesktopParameters()) {
    label += "resolution:" + std::to_string(desktop->width) + "*" + std::to_string(desktop->height) + "/";
  }
  return label;
}

// ---- Cloud record ------------------------------------------------------------------------

void P2pPeerConnectionChannel::SetCloudRecordEnabled(bool enabled) {
  SetConfig(kRecordSwitch, enabled);
}

// Keeps one request at a time. It is answered at once if ICE is already up; otherwise the
// callbacks wait in the members until ReportMediaContentInfo or CancelCloudRecord takes them.
void P2pPeerConnectionChannel::StartCloudRecord(RecordSuccessCallback on_success, FailureCallback on_failure) {
  SetCloudRecordEnabled(true);
  // One outcome each: the request this one replaces is answered.
  CancelCloudRecord();
  // Must follow the cancel, which fails whatever these members hold; stored earlier, the new
  // request would cancel itself.
  record_success_callback_ = std::move(on_success);
  record_failure_callback_ = std::move(on_failure);
  if (record_success_callback_ && (ice_connection_state_ == webrtc::PeerConnectionInterface::kIceConnectionConnected ||
                                   ice_connection_state_ == webrtc::PeerConnectionInterface::kIceConnectionCompleted)) {
    ReportMediaContentInfo();
  }
}

// A waiting request is failed with the cancel error before on_success runs. Stopping with nothing
// started also succeeds.
void P2pPeerConnectionChannel::StopCloudRecord(SuccessCallback on_success) {
  SetCloudRecordEnabled(false);
  CancelCloudRecord();
  if (on_success) on_success();
}

void P2pPeerConnectionChannel::CancelCloudRecord() {
  // Both callbacks leave the members before either is run, so a failure callback that starts a new
  // record doesn't find its request wiped when it returns.
  auto failure = std::move(record_failure_callback_);
  record_failure_callback_ = nullptr;
  // A request counts as pending by its success callback. One given without it is dropped silently,
  // even if it has a failure callback.
  const bool pending = static_cast<bool>(record_success_callback_);
  record_success_callback_ = nullptr;
  if (pending && failure) failure(kErrorCloudRecord, "Cloud record cancelled");
}

// Answers the waiting request with the content text, or fails it when there is none. The members
// are emptied before the callback, so each request gets one answer and the callback may start
// another.
void P2pPeerConnectionChannel::ReportMediaContentInfo() {
  const std::string info = GetMediaContentInfo();
  auto success = std::move(record_success_callback_);
  auto failure = std::move(record_failure_callback_);
  record_success_callback_ = nullptr;
  record_failure_callback_ = nullptr;
  if (!info.empty()) {
    VELA_LOG_T(INFO) << "+++++ Media content info: " << info;
    if (success) success(info);
  } else if (failure) {
    failure(kErrorCloudRecord, "No media content");
  }
}

// Collects the negotiated media and the chosen network path as compact JSON, in two blocking hops:
// signalling thread for the descriptions, then network thread for the candidate pair. Returns an
// empty string without a peer connection, factory or local description, which
// ReportMediaContentInfo treats as failure.
std::string P2pPeerConnectionChannel::GetMediaContentInfo() const {
  auto pc = peer_connection();
  if (!pc || !factory()) return std::string();
  Json::Value info(Json::objectValue);
  rtc::scoped_refptr<webrtc::DtlsTransportInterface> dtls;
  // The descriptions change on the signalling thread: read there.
  const bool has_local = factory()->signaling_thread()->Invoke<bool>(
      RTC_FROM_HERE_WITH_FUNCTION("GetMediaContentInfo"), [&]() -> bool {
        const webrtc::SessionDescriptionInterface* local = pc->local_description();
        if (!local || !local->description()) return false;
        // Null until the peer's description is applied. The entries are still written then, with
        // an empty "recv_ssrcs" array.
        const webrtc::SessionDescriptionInterface* remote = pc->remote_description();
        Json::Value media(Json::arrayValue);
        for (const auto& content : local->description()->contents()) {
          const cricket::MediaContentDescription* description = content.media_description();
          if (!description) continue;
          Json::Value entry(Json::objectValue);
          entry["mid"] = content.name;
          entry["kind"] = cricket::MediaTypeToString(description->type());
          Json::Value codecs(Json::arrayValue);
          auto add_codec = [&codecs](const cricket::Codec& codec) {
            Json::Value value(Json::objectValue);
            value["name"] = codec.name;
            value["payload_type"] = codec.id;
            value["clock_rate"] = codec.clockrate;
            codecs.append(value);
          };
          // Sections that are neither audio nor video, such as a data channel's, keep their entry
          // with an empty codec list.
          if (const auto* audio = description->as_audio()) {
            for (const auto& codec : audio->codecs()) add_codec(codec);
          } else if (const auto* video = description->as_video()) {
            for (const auto& codec : video->codecs()) add_codec(codec);
          }
          entry["codecs"] = codecs;
          Json::Value send(Json::arrayValue);
          for (const auto& stream : description->streams()) {
            // Takes all SSRCs of a stream, so a retransmission SSRC in its list appears beside the
            // primary one.
            for (uint32_t ssrc : stream.ssrcs) send.append(ssrc);
          }
          entry["send_ssrcs"] = send;
          Json::Value receive(Json::arrayValue);
          if (remote && remote->description()) {
            // Paired by mid and not by position. A section the peer doesn't have leaves the
            // receive list empty.
            if (const auto* peer = remote->description()->GetContentDescriptionByName(content.name)) {
              for (const auto& stream : peer->streams()) {
                for (uint32_t ssrc : stream.ssrcs) receive.append(ssrc);
              }
            }
          }
          entry["recv_ssrcs"] = receive;
          media.append(entry);
        }
        info["media"] = media;
        Json::Value transport(Json::objectValue);
        // Reads the first transport alone. With none, "transport" stays an empty object, which the
        // candidate step below can still add to.
        if (!local->description()->transport_infos().empty()) {
          transport["ufrag"] = local->description()->transport_infos().front().description.ice_ufrag;
        }
        info["transport"] = transport;
        for (const auto& transceiver : pc->GetTransceivers()) {
          // The assignment is the test: the loop ends at the first sender that has a DTLS
          // transport, and dtls stays null if none has. The reference is carried out of the lambda
          // for the network-thread step.
          if ((dtls = transceiver->sender()->dtls_transport())) break;
        }
        return true;
      });
  if (!has_local) return std::string();
  if (dtls) {
    // The selected pair belongs to the network thread.
    factory()->network_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("GetMediaContentInfo"), [&] {
      auto ice = dtls->ice_transport();
      cricket::IceTransportInternal* internal = ice ? ice->internal() : nullptr;
      // Each missing step, from the ICE transport to the selected pair, just leaves out
      // "selected_pair"; the rest of the text is still returned.
      if (!internal) return;
      auto pair = internal->GetSelectedCandidatePair();
      if (!pair) return;
      Json::Value selected(Json::objectValue);
      selected["local"] = CandidateJson(pair->local_candidate());
      selected["remote"] = CandidateJson(pair->remote_candidate());
      // Written from the network thread into the caller's local. Invoke blocks the caller until
      // the lambda is done, so nothing else touches info meanwhile.
      info["transport"]["selected_pair"] = selected;
    });
  }
  return zuv::conference::CompactJson(info);
}

// ---- Description texts --------------------------------------------------------------------

std::string P2pPeerConnectionChannel::EnhancedUfrag(const std::string& call_id, const std::string& ufrag) {
  // "room42" with "Ab+/" gives "room42#Ab+/", 11 characters. The length and character checks run
  // on the joined text, and an empty result tells the caller to keep the plain fragment.
  const std::string enhanced = call_id + "#" + ufrag;
  // Both bounds are inclusive. The separator counts too, so a four-character fragment leaves 251
  // characters for the call id under a limit of 256.
  if (enhanced.size() < kMinIceUfragLength || enhanced.size() > kMaxIceUfragLength) return std::string();
  for (char c : enhanced) {
    if (!IsUfragChar(c)) return std::string();
  }
  return enhanced;
}

// Removes the FID groups of the audio sections together with the ssrc lines of their second SSRC.
// Works on lines in three steps: split, mark in drop, join what is left. Other sections and all
// kept lines come back byte for byte.
std::string P2pPeerConnectionChannel::RemoveAudioRtxSsrcGroup(const std::string& sdp) {
  // Lines with their own endings, so that the text comes back as it was.
  std::vector<std::string> lines;
  for (size_t start = 0; start < sdp.size();) {
    size_t end = sdp.find('\n', start);
    // Moves past the line feed so that it belongs to its line. A last line without one runs to the
    // end of the text, and an empty text yields no lines.
    end = end == std::string::npos ? sdp.size() : end + 1;
    lines.push_back(sdp.substr(start, end - start));
    start = end;
  }
  auto body = [](const std::string& line) {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    return line.substr(0, end);
  };
  // The audio sections' FID groups: the lines to drop and their
  // retransmission SSRCs, section by section.
  std::vector<bool> drop(lines.size(), false);
  size_t section_start = 0;
  auto process_section = [&](size_t begin, size_t end) {
    // The lines before the first "m=" form a section too, and are passed over here because they
    // don't start with "m=audio". The empty range at the start of a text that opens with "m=" also
    // ends here.
    if (begin >= end || body(lines[begin]).rfind("m=audio", 0) != 0) return;
    std::set<std::string> rtx;
    for (size_t i = begin; i < end; ++i) {
      const std::string text = body(lines[i]);
      if (text.rfind("a=ssrc-group:FID ", 0) != 0) continue;
      std::istringstream words(text.substr(sizeof("a=ssrc-group:FID ") - 1));
      std::string primary, secondary;
      // A group line with fewer than two SSRCs is kept as it stands, since it names no
      // retransmission SSRC to remove.
      if (!(words >> primary >> secondary)) continue;
      drop[i] = true;
      rtx.insert(secondary);
      VELA_LOG(INFO) << "Found remove group ssrc: " << secondary;
    }
    if (rtx.empty()) return;
    // A second pass, because ssrc lines may stand before the group line that names them; the set
    // must be complete before they are judged.
    for (size_t i = begin; i < end; ++i) {
      const std::string text = body(lines[i]);
      if (text.rfind("a=ssrc:", 0) != 0) continue;
      // The SSRC is what stands between the seven characters of "a=ssrc:" and the first blank. In
      // "a=ssrc:2222 cname:c" the blank is at 11, so four characters are taken: "2222". The whole
      // number is compared, which keeps 22220.
      const std::string ssrc = text.substr(7, text.find(' ') == std::string::npos ? std::string::npos
                                                                                   : text.find(' ') - 7);
      if (rtx.count(ssrc)) drop[i] = true;
    }
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (body(lines[i]).rfind("m=", 0) == 0) {
      // A section's end is known only when the next "m=" line turns up, so this handles the
      // section before it.
      process_section(section_start, i);
      section_start = i;
    }
  }
  // The last section has no "m=" line after it and would be missed without this call.
  process_section(section_start, lines.size());
  std::string result;
  result.reserve(sdp.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) result += lines[i];
  }
  return result;
}

}  // namespace zuv::p2p
