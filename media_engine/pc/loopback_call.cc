#include "media_engine/pc/loopback_call.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "api/audio_options.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/pc/pc_observers.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"

namespace vela::media {
namespace {

using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

std::string CanonicalCodec(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "VP8" || upper == "VP9" || upper == "H264") return upper;
  return {};
}

std::string CodecMime(const webrtc::RTCStatsReport& report,
                      const webrtc::RTCStatsMember<std::string>& codec_id) {
  if (!codec_id.is_defined()) return {};
  const auto* codec = report.GetAs<webrtc::RTCCodecStats>(*codec_id);
  return codec && codec->mime_type.is_defined() ? *codec->mime_type : std::string();
}

std::string StreamKind(const webrtc::RTCRTPStreamStats& s) {
  if (s.kind.is_defined()) return *s.kind;
  return s.media_type.is_defined() ? *s.media_type : std::string();
}

}  // namespace

// One side of the call: its factory, its peer connection and the observers.
// Observer callbacks arrive on that side's signaling thread.
class LoopbackCall::Peer : public webrtc::PeerConnectionObserver,
                           public webrtc::DataChannelObserver {
 public:
  Peer(LoopbackCall* call, bool is_caller) : call_(call), is_caller_(is_caller) {}

  std::unique_ptr<MediaFactory> factory;
  webrtc::PeerConnectionFactoryInterface* pc_factory = nullptr;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remote_video;
  Peer* remote = nullptr;
  std::atomic<PcState> state{PcState::kNew};

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}

  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    {
      std::lock_guard<std::mutex> lock(call_->mutex_);
      channel = dc;
    }
    dc->RegisterObserver(this);
  }

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string sdp;
    if (!candidate->ToString(&sdp)) return call_->Fail("cannot serialize a local candidate");
    {
      std::lock_guard<std::mutex> lock(call_->mutex_);
      call_->candidates_.push_back(candidate->candidate().address().ToString() + "/" +
                                   candidate->candidate().protocol());
    }
    LoopbackCall* call = call_;
    Peer* other = remote;
    call_->control_->PostTask([call, other, mid = candidate->sdp_mid(),
                               index = candidate->sdp_mline_index(), sdp] {
      webrtc::SdpParseError parse_error;
      std::unique_ptr<webrtc::IceCandidateInterface> copy(
          webrtc::CreateIceCandidate(mid, index, sdp, &parse_error));
      if (!copy) return call->Fail("candidate does not parse: " + parse_error.description);
      other->pc->AddIceCandidate(std::move(copy), [call](webrtc::RTCError error) {
        if (!error.ok()) call->Fail(std::string("AddIceCandidate: ") + error.message());
      });
    });
  }

  void OnStandardizedIceConnectionChange(
      webrtc::PeerConnectionInterface::IceConnectionState ice) override {
    using Ice = webrtc::PeerConnectionInterface::IceConnectionState;
    if (!is_caller_ || (ice != Ice::kIceConnectionConnected && ice != Ice::kIceConnectionCompleted))
      return;
    {
      std::lock_guard<std::mutex> lock(call_->mutex_);
      if (!call_->ice_connected_ms_)
        call_->ice_connected_ms_ = rtc::TimeMillis() - call_->negotiation_start_ms_;
    }
    call_->Notify();
  }

  void OnConnectionChange(PcState new_state) override {
    state = new_state;
    if (new_state == PcState::kFailed)
      call_->Fail(std::string(is_caller_ ? "caller" : "callee") + " connection failed");
    call_->Notify();
  }

  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto receiver = transceiver->receiver();
    if (receiver->media_type() != cricket::MEDIA_TYPE_VIDEO) return;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track(
        static_cast<webrtc::VideoTrackInterface*>(receiver->track().get()));
    track->AddOrUpdateSink(&call_->video_sink_, rtc::VideoSinkWants());
    std::lock_guard<std::mutex> lock(call_->mutex_);
    remote_video = track;
    if (!is_caller_) call_->received_track_ = track;
  }

  // DataChannelObserver.
  void OnStateChange() override {
    if (!is_caller_ || message_sent_) return;
    if (channel->state() != webrtc::DataChannelInterface::kOpen) return;
    message_sent_ = true;
    if (!channel->Send(webrtc::DataBuffer(call_->config_.data_message)))
      call_->Fail("data channel refused the message");
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    if (is_caller_) return;
    {
      std::lock_guard<std::mutex> lock(call_->mutex_);
      call_->data_message_ = std::string(buffer.data.data<char>(), buffer.data.size());
    }
    call_->Notify();
  }

 private:
  LoopbackCall* const call_;
  const bool is_caller_;
  bool message_sent_ = false;  // signaling thread only
};

LoopbackCall::LoopbackCall(LoopbackCallConfig config)
    : config_(std::move(config)), codec_(CanonicalCodec(config_.video_codec)) {}

LoopbackCall::~LoopbackCall() { Stop(); }

void LoopbackCall::Fail(const std::string& what) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || !error_.empty()) return;
    error_ = what;
  }
  Notify();
}

std::string LoopbackCall::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void LoopbackCall::Notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

template <typename Pred>
bool LoopbackCall::WaitFor(int timeout_ms, Pred pred) {
  std::unique_lock<std::mutex> lock(mutex_);
  // State that is not under mutex_ (connection states) is re-read every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred() && error_.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return error_.empty();
}

bool LoopbackCall::Start() {
  if (codec_.empty()) {
    Fail("unknown video codec '" + config_.video_codec + "' (VP8, VP9 or H264)");
    return false;
  }
  control_ = rtc::Thread::Create();
  control_->SetName("call_control", nullptr);
  control_->Start();

  caller_ = std::make_unique<Peer>(this, true);
  callee_ = std::make_unique<Peer>(this, false);
  caller_->remote = callee_.get();
  callee_->remote = caller_.get();

  if (config_.caller_factory && config_.callee_factory) {
    caller_->pc_factory = config_.caller_factory;
    callee_->pc_factory = config_.callee_factory;
  } else {
    MediaFactoryConfig factory_config;
    factory_config.tone_capture = config_.tone_capture;
    factory_config.tone_hz = config_.tone_hz;
    caller_->factory = MediaFactory::Create(factory_config);
    factory_config.tone_capture = false;
    callee_->factory = MediaFactory::Create(factory_config);
    if (!caller_->factory || !callee_->factory) {
      Fail("cannot create the media factories");
      return false;
    }
    caller_->pc_factory = caller_->factory->pc_factory();
    callee_->pc_factory = callee_->factory->pc_factory();
  }

  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  rtc_config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  rtc_config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  rtc_config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  rtc_config.set_prerenderer_smoothing(config_.prerenderer_smoothing);
  for (Peer* peer : {caller_.get(), callee_.get()}) {
    auto pc = peer->pc_factory->CreatePeerConnectionOrError(
        rtc_config, webrtc::PeerConnectionDependencies(peer));
    if (!pc.ok()) {
      Fail(std::string("CreatePeerConnection: ") + pc.error().message());
      return false;
    }
    peer->pc = pc.MoveValue();
  }

  webrtc::PeerConnectionFactoryInterface* factory = caller_->pc_factory;
  webrtc::RtpTransceiverInit send_only;
  send_only.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  send_only.stream_ids = {"vela"};

  // Audio: the device's tone, unprocessed, so the far end hears what was sent.
  cricket::AudioOptions audio_options;
  audio_options.echo_cancellation = false;
  audio_options.auto_gain_control = false;
  audio_options.noise_suppression = false;
  audio_options.highpass_filter = false;
  auto audio_source = factory->CreateAudioSource(audio_options);
  auto audio_track = factory->CreateAudioTrack("vela-audio", audio_source.get());
  auto audio = caller_->pc->AddTransceiver(audio_track, send_only);
  if (!audio.ok()) {
    Fail(std::string("audio transceiver: ") + audio.error().message());
    return false;
  }

  // Video: the test's source or the synthetic camera, with the requested
  // codec only.
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> track_source = config_.video_source;
  if (!track_source) {
    video_source_ = SyntheticVideoSource::Create(config_.width, config_.height, config_.fps);
    track_source = video_source_;
  }
  auto video_track = factory->CreateVideoTrack("vela-video", track_source.get());
  auto video = caller_->pc->AddTransceiver(video_track, send_only);
  if (!video.ok()) {
    Fail(std::string("video transceiver: ") + video.error().message());
    return false;
  }
  std::vector<webrtc::RtpCodecCapability> preferred;
  for (const auto& codec : factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) {
    if (CanonicalCodec(codec.name) == codec_) preferred.push_back(codec);
  }
  if (preferred.empty()) {
    Fail("video codec " + codec_ + " is not available");
    return false;
  }
  auto transceiver = video.MoveValue();
  if (auto result = transceiver->SetCodecPreferences(preferred); !result.ok()) {
    Fail(std::string("SetCodecPreferences: ") + result.message());
    return false;
  }
  video_sender_ = transceiver->sender();
  webrtc::RtpParameters parameters = video_sender_->GetParameters();
  // The receiver checks the resolution: adapt by frame rate, never by size.
  parameters.degradation_preference = config_.disable_adaptation ? webrtc::DegradationPreference::DISABLED
                                                                 : webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  if (auto result = video_sender_->SetParameters(parameters); !result.ok()) {
    Fail(std::string("SetParameters: ") + result.message());
    return false;
  }

  if (config_.start_bitrate_bps > 0) {
    webrtc::BitrateSettings bitrate;
    bitrate.start_bitrate_bps = config_.start_bitrate_bps;
    bitrate.max_bitrate_bps = std::max(config_.start_bitrate_bps, 2 * config_.start_bitrate_bps);
    if (auto result = caller_->pc->SetBitrate(bitrate); !result.ok()) {
      Fail(std::string("SetBitrate: ") + result.message());
      return false;
    }
  }

  webrtc::DataChannelInit channel_init;
  auto channel = caller_->pc->CreateDataChannelOrError("vela", &channel_init);
  if (!channel.ok()) {
    Fail(std::string("data channel: ") + channel.error().message());
    return false;
  }
  caller_->channel = channel.MoveValue();
  caller_->channel->RegisterObserver(caller_.get());

  if (video_source_) video_source_->Start();
  control_->PostTask([this] { Negotiate(); });
  return true;
}

void LoopbackCall::Negotiate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    negotiation_start_ms_ = rtc::TimeMillis();
  }
  auto failed = [this](const webrtc::RTCError& e) {
    Fail(std::string("CreateOffer: ") + e.message());
  };
  caller_->pc->CreateOffer(
      rtc::make_ref_counted<SdpCreated>(
          [this](std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
            control_->PostTask(
                [this, offer = std::move(offer)]() mutable { OnOffer(std::move(offer)); });
          },
          failed)
          .get(),
      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
}

void LoopbackCall::OnOffer(std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
  std::string sdp;
  offer->ToString(&sdp);
  if (config_.rewrite_offer) {
    sdp = config_.rewrite_offer(sdp);
    offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp);
    if (!offer) return Fail("cannot parse the rewritten offer");
  }
  offer_sdp_ = sdp;
  auto check = [this](const char* step) {
    return [this, step](const webrtc::RTCError& e) {
      if (!e.ok()) Fail(std::string(step) + ": " + e.message());
    };
  };
  caller_->pc->SetLocalDescription(std::move(offer),
                                   rtc::make_ref_counted<LocalSdpSet>(check("caller SLD")));
  callee_->pc->SetRemoteDescription(webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp),
                                    rtc::make_ref_counted<RemoteSdpSet>(check("callee SRD")));
  // Chained behind the remote description by the peer connection.
  callee_->pc->CreateAnswer(
      rtc::make_ref_counted<SdpCreated>(
          [this](std::unique_ptr<webrtc::SessionDescriptionInterface> answer) {
            control_->PostTask(
                [this, answer = std::move(answer)]() mutable { OnAnswer(std::move(answer)); });
          },
          check("CreateAnswer"))
          .get(),
      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
}

void LoopbackCall::OnAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer) {
  std::string sdp;
  answer->ToString(&sdp);
  if (config_.rewrite_answer) {
    sdp = config_.rewrite_answer(sdp, offer_sdp_);
    answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp);
    if (!answer) return Fail("cannot parse the rewritten answer");
  }
  auto check = [this](const char* step) {
    return [this, step](const webrtc::RTCError& e) {
      if (!e.ok()) Fail(std::string(step) + ": " + e.message());
    };
  };
  callee_->pc->SetLocalDescription(std::move(answer),
                                   rtc::make_ref_counted<LocalSdpSet>(check("callee SLD")));
  caller_->pc->SetRemoteDescription(
      webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp),
      rtc::make_ref_counted<RemoteSdpSet>(check("caller SRD")));
}

bool LoopbackCall::WaitConnected(int timeout_ms) {
  if (!caller_ || !callee_) return false;
  const int64_t deadline = rtc::TimeMillis() + timeout_ms;
  if (!WaitFor(timeout_ms, [this] {
        return caller_->state.load() == PcState::kConnected &&
               callee_->state.load() == PcState::kConnected && ice_connected_ms_.has_value();
      })) {
    return false;
  }
  // The transport object's own state trails the connection state by a hop
  // through the network thread. Polled without mutex_: the query blocks on
  // the signaling thread, whose observers take mutex_.
  while (dtls_state() != webrtc::DtlsTransportState::kConnected) {
    if (rtc::TimeMillis() >= deadline || !error().empty()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool LoopbackCall::WaitDataMessage(int timeout_ms) {
  return WaitFor(timeout_ms, [this] { return data_message_.has_value(); });
}

void LoopbackCall::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    received_track_ = nullptr;
  }
  if (video_source_) video_source_->Stop();
  for (Peer* peer : {caller_.get(), callee_.get()}) {
    if (!peer) continue;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> remote_video;
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      remote_video = peer->remote_video;
      channel = peer->channel;
    }
    if (remote_video) remote_video->RemoveSink(&video_sink_);
    if (channel) channel->UnregisterObserver();
    if (peer->pc) peer->pc->Close();
  }
  if (control_) control_->Stop();
  video_sender_ = nullptr;
  for (Peer* peer : {caller_.get(), callee_.get()}) {
    if (!peer) continue;
    peer->channel = nullptr;
    peer->remote_video = nullptr;
    peer->pc = nullptr;
  }
  video_source_ = nullptr;
  // Factories (and their threads) go after every peer connection is gone.
  caller_.reset();
  callee_.reset();
  control_.reset();
}

std::optional<int64_t> LoopbackCall::ice_connected_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ice_connected_ms_;
}

webrtc::DtlsTransportState LoopbackCall::dtls_state() const {
  if (!video_sender_) return webrtc::DtlsTransportState::kNew;
  auto transport = video_sender_->dtls_transport();
  if (!transport) return webrtc::DtlsTransportState::kNew;
  return transport->Information().state();
}

webrtc::PeerConnectionInterface::PeerConnectionState LoopbackCall::caller_state() const {
  return caller_ ? caller_->state.load() : PcState::kClosed;
}

webrtc::PeerConnectionInterface::PeerConnectionState LoopbackCall::callee_state() const {
  return callee_ ? callee_->state.load() : PcState::kClosed;
}

rtc::scoped_refptr<webrtc::VideoTrackInterface> LoopbackCall::received_video_track() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_track_;
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> LoopbackCall::caller_connection() const {
  return caller_ ? caller_->pc : nullptr;
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> LoopbackCall::callee_connection() const {
  return callee_ ? callee_->pc : nullptr;
}

int64_t LoopbackCall::frames_sent() const { return video_source_ ? video_source_->frames_sent() : 0; }

double LoopbackCall::received_audio_level() const {
  return callee_ && callee_->factory ? callee_->factory->ReceivedAudioLevel() : 0;
}

int64_t LoopbackCall::received_audio_blocks() const {
  return callee_ && callee_->factory ? callee_->factory->RenderedAudioBlocks() : 0;
}

std::optional<std::string> LoopbackCall::data_message() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_message_;
}

std::vector<std::string> LoopbackCall::local_candidates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return candidates_;
}

LoopbackStats LoopbackCall::GetStats(int timeout_ms) {
  LoopbackStats stats;
  if (!caller_ || !callee_ || !caller_->pc || !callee_->pc) return stats;
  auto sent_waiter = rtc::make_ref_counted<StatsWaiter>();
  auto received_waiter = rtc::make_ref_counted<StatsWaiter>();
  caller_->pc->GetStats(sent_waiter.get());
  callee_->pc->GetStats(received_waiter.get());
  auto sent = sent_waiter->Wait(timeout_ms);
  auto received = received_waiter->Wait(timeout_ms);
  if (!sent || !received) return stats;
  stats.complete = true;
  for (const auto* out : sent->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    const std::string kind = StreamKind(*out);
    const uint64_t bytes = out->bytes_sent.ValueOrDefault(0);
    if (kind == "audio") {
      stats.audio_bytes_sent += bytes;
      stats.audio_codec_sent = CodecMime(*sent, out->codec_id);
    } else if (kind == "video") {
      stats.video_bytes_sent += bytes;
      stats.video_frames_encoded += out->frames_encoded.ValueOrDefault(0);
      stats.video_codec_sent = CodecMime(*sent, out->codec_id);
    }
  }
  for (const auto* source : sent->GetStatsOfType<webrtc::RTCVideoSourceStats>()) {
    stats.video_source_frames += source->frames.ValueOrDefault(0);
  }
  for (const auto* in : received->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    const std::string kind = StreamKind(*in);
    const uint64_t bytes = in->bytes_received.ValueOrDefault(0);
    if (kind == "audio") {
      stats.audio_bytes_received += bytes;
      stats.audio_codec_received = CodecMime(*received, in->codec_id);
    } else if (kind == "video") {
      stats.video_bytes_received += bytes;
      stats.video_frames_decoded += in->frames_decoded.ValueOrDefault(0);
      stats.video_codec_received = CodecMime(*received, in->codec_id);
    }
  }
  return stats;
}

const char* LoopbackCall::DtlsStateName(webrtc::DtlsTransportState state) {
  switch (state) {
    case webrtc::DtlsTransportState::kNew: return "new";
    case webrtc::DtlsTransportState::kConnecting: return "connecting";
    case webrtc::DtlsTransportState::kConnected: return "connected";
    case webrtc::DtlsTransportState::kClosed: return "closed";
    case webrtc::DtlsTransportState::kFailed: return "failed";
    default: return "unknown";
  }
}

}  // namespace vela::media
