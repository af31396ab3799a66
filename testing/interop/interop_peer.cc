// interop_peer: the engine's side of a call with a browser. It publishes the
// media factory's Opus tone, a synthetic VP8 camera and a data channel, and
// receives the far end's audio, video and messages.
// With --h264=<profile-level-id> the camera goes out in H.264 of that
// profile (packetization mode 1) from our encoder, as the SDK's default path
// builds it (the simulcast adapter factory behind the watchdog's decorator);
// "figures" then gives our encoder's layer set-ups ("encoderLines") and what
// the sent access units carry ("h264Sent": frames, IDR frames, the SPS's
// profile_idc and level_idc, the PPS's entropy_coding_mode_flag).
//
// With --recv=h264|av1 the engine sends no video and decodes the far end's
// with the SDK's software decoder factory: H.264 by our OpenH264 decoder
// (sdkConfig's "videoPipelineOptimizeV3" off), AV1 by our libavcodec one;
// "figures" then gives the received pattern's counters ("counters": frames
// whose counter read back, unreadable ones, steps back and repeats, the
// steps that did not go forward) and the inbound
// stream's "decoderImplementation".
//
// Signalling is one JSON object per line: requests on stdin, replies and
// events on stdout, diagnostics on stderr.
//   in:  {"type":"start","role":"offer"|"answer","messages":[text...],
//         "relayDelayMs":n, "relayLoss":x, "relayMeanBurst":n, "relayLossIn":x,
//         "red":bool, "nack":bool (optional)}
//        {"type":"offer"|"answer","sdp":...}
//        {"type":"candidate","candidate":...,"sdpMid":...,"sdpMLineIndex":n}
//        {"type":"figures"}  {"type":"network"}  {"type":"recvstats"}
//        {"type":"quit"}
//   out: {"type":"offer"|"answer","sdp":...}  {"type":"candidate",...}
//        {"type":"figures",...}  {"type":"network","reading":{...}}
//        (with the relay, "figures" has "relay": {"fromEngine","toEngine"},
//        each {"received","dropped"} datagrams and "rtp": {"<ssrc>":
//        {"arrived","forwarded"}}, the RTP datagrams of each SSRC)
//        {"type":"recvstats","video":{ssrc:{...}},"uplink":{ssrc:{...}}}
// "recvstats" closes the period of the received-video sources and the audio
// senders' uplink round-trip sources (on with "uplinkRtt":true in "start")
// and gives each one's "stats" attributes; a stream's sources exist from the
// "recvstats" after the one that first saw it.
// "network" reads the statistics "network" source of the connection as the
// conference statistics do each second: a report of the connection's
// statistics, then the source's query (rates over the period since the last
// "network").
// Diagnostics: INTEROP_PEER_VERBOSE=1 in the environment.
// The messages of "start" are sent on the data channel once it is open; the
// offerer creates the channel.
// With "relayDelayMs" every datagram crosses a loopback relay delaying it
// that long each way: the engine announces its first IPv4 UDP candidate with
// the relay's port, no other, and ignores the far end's candidates, so the
// far end reaches it through the relay only and is learned from its checks.
// "relayLoss" (a share, Gilbert-Elliott bursts of "relayMeanBurst" datagrams
// on average when given) drops what the engine sends through the relay,
// "relayLossIn" (a share, at random) what reaches the engine through it.
// With --flexfec the factory offers and sends the release's FlexFEC-03 (XOR)
// and the video preferences keep "flexfec-03" beside the camera's codec.
// With "nack":false the engine's descriptions ask for no retransmission
// ("nack" feedback taken out; picture loss requests stay).
// With "red" the engine's "red" is on and it offers RED before Opus: its
// audio goes out as our RED (the default pattern while no request comes).

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/audio_options.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "common_video/h264/h264_common.h"
#include "common_video/h264/pps_parser.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/audio_end_to_end_stats_source.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/video_recv_stream_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/event.h"
#include "rtc_base/logging.h"
#include "sdk/base/codecs/block_check/block_checked_codecs.h"
#include "sdk/base/codecs/decoder_factory/video_software_decoder_factory.h"
#include "sdk/base/codecs/encoder_factory/simulcast_encoder_adapter_factory.h"
#include "sdk/base/pc_channel/peer_connection_channel_taps.h"
#include "testing/interop/encoder_lines.h"
#include "testing/udp_relay/udp_relay.h"

namespace {

// The RTP datagrams of each SSRC the relay took and sent on, per direction
// (the header is in the clear under SRTP; RTCP packet types are left out).
class RelayRtpCounts {
 public:
  void Count(vela::testing::UdpRelay::Direction direction, const uint8_t* data, size_t size, bool arrived) {
    if (size < 12 || (data[0] >> 6) != 2 || (data[1] >= 192 && data[1] <= 223)) return;
    const uint32_t ssrc = (uint32_t{data[8]} << 24) | (uint32_t{data[9]} << 16) | (uint32_t{data[10]} << 8) | data[11];
    std::lock_guard<std::mutex> lock(mutex_);
    auto& c = counts_[direction][ssrc];
    ++(arrived ? c.first : c.second);
  }
  Json::Value Figures(vela::testing::UdpRelay::Direction direction) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value f(Json::objectValue);
    auto it = counts_.find(direction);
    if (it == counts_.end()) return f;
    for (const auto& [ssrc, c] : it->second) {
      f[std::to_string(ssrc)]["arrived"] = static_cast<Json::UInt64>(c.first);
      f[std::to_string(ssrc)]["forwarded"] = static_cast<Json::UInt64>(c.second);
    }
    return f;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, std::map<uint32_t, std::pair<uint64_t, uint64_t>>> counts_;
};

using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;
using vela::media::LocalSdpSet;
using vela::media::RemoteSdpSet;
using vela::media::SdpCreated;
using vela::media::StatsWaiter;
using IceState = webrtc::PeerConnectionInterface::IceConnectionState;

constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 360;
constexpr int kVideoFps = 30;
constexpr int kStatsTimeoutMs = 2000;

std::mutex g_out_mutex;

std::string ToLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The received counters' steps that did not go forward: a step back, or a
// repeat. Chromium may send its first picture twice as it starts sending
// (its track's first frame and the refresh frame its encoder asks for, a
// millisecond or two apart): a repeat of the first counter under another
// RTP timestamp is that and is not counted; any other repeat is (one RTP
// timestamp twice: one frame delivered twice here). The first four such
// steps are kept, each "<i>: <counter> (rtp <ts>) -> <counter> (rtp <ts>)",
// i the intact counter's index.
class CounterSteps : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(frame);
    if (!counter) return;
    constexpr int kModulo = vela::media::SyntheticVideoSource::kCounterModulo;
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_ > 0) {
      const int step = (*counter - last_ + kModulo) % kModulo;
      // A step of more than half the range is a step back.
      if (step == 0 || step > kModulo / 2) {
        if (step == 0 && read_ == 1 && frame.timestamp() != last_rtp_) {
          first_repeated_ = true;
        } else {
          ++backwards_;
        }
        if (steps_.size() < 4) {
          steps_.push_back(std::to_string(read_) + ": " + std::to_string(last_) + " (rtp " +
                           std::to_string(last_rtp_) + ") -> " + std::to_string(*counter) + " (rtp " +
                           std::to_string(frame.timestamp()) + ")");
        }
      }
    }
    last_ = *counter;
    last_rtp_ = frame.timestamp();
    ++read_;
  }
  int backwards() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backwards_;
  }
  bool first_repeated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_repeated_;
  }
  std::vector<std::string> NotForward() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  int read_ = 0;
  int last_ = 0;
  uint32_t last_rtp_ = 0;
  int backwards_ = 0;
  bool first_repeated_ = false;
  std::vector<std::string> steps_;
};

void Emit(const Json::Value& value) {
  const std::string line = ToLine(value);
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Log(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string CodecMime(const webrtc::RTCStatsReport& report,
                      const webrtc::RTCStatsMember<std::string>& codec_id) {
  if (!codec_id.is_defined()) return {};
  const auto* codec = report.GetAs<webrtc::RTCCodecStats>(*codec_id);
  return codec && codec->mime_type.is_defined() ? *codec->mime_type : std::string();
}

std::string CodecFmtp(const webrtc::RTCStatsReport& report, const webrtc::RTCStatsMember<std::string>& codec_id) {
  if (!codec_id.is_defined()) return {};
  const auto* codec = report.GetAs<webrtc::RTCCodecStats>(*codec_id);
  return codec && codec->sdp_fmtp_line.is_defined() ? *codec->sdp_fmtp_line : std::string();
}

std::string StreamKind(const webrtc::RTCRTPStreamStats& s) {
  if (s.kind.is_defined()) return *s.kind;
  return s.media_type.is_defined() ? *s.media_type : std::string();
}

std::string CandidateText(const webrtc::RTCStatsReport& report,
                          const webrtc::RTCStatsMember<std::string>& id) {
  if (!id.is_defined()) return {};
  const auto* c = report.GetAs<webrtc::RTCIceCandidateStats>(*id);
  if (!c) {
    // Local and remote candidates are subclasses; look them up by id alone.
    const webrtc::RTCStats* any = report.Get(*id);
    if (!any) return {};
    if (any->type() == webrtc::RTCLocalIceCandidateStats::kType)
      c = &any->cast_to<webrtc::RTCLocalIceCandidateStats>();
    else if (any->type() == webrtc::RTCRemoteIceCandidateStats::kType)
      c = &any->cast_to<webrtc::RTCRemoteIceCandidateStats>();
    else
      return {};
  }
  return c->address.ValueOrDefault("?") + ":" + std::to_string(c->port.ValueOrDefault(0)) + "/" +
         c->protocol.ValueOrDefault("?") + " " + c->candidate_type.ValueOrDefault("?");
}

// What the engine's sent H.264 access units carry, read from its sender's
// frames on the encoder's thread.
class H264SentReader : public zuv::base::FrameReader {
 public:
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override {
    const rtc::ArrayView<const uint8_t> data = frame.GetData();
    bool idr = false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const webrtc::H264::NaluIndex& nalu : webrtc::H264::FindNaluIndices(data.data(), data.size())) {
      const uint8_t* payload = data.data() + nalu.payload_start_offset;
      if (nalu.payload_size < 1) continue;
      const webrtc::H264::NaluType type = webrtc::H264::ParseNaluType(payload[0]);
      if (type == webrtc::H264::kSps && nalu.payload_size >= 4) {
        // profile_idc, the constraint flags and level_idc open the SPS.
        profile_idc_ = payload[1];
        level_idc_ = payload[3];
      } else if (type == webrtc::H264::kPps) {
        auto pps = webrtc::PpsParser::ParsePps(payload + webrtc::H264::kNaluTypeSize,
                                               nalu.payload_size - webrtc::H264::kNaluTypeSize);
        cabac_ = pps ? (pps->entropy_coding_mode_flag ? 1 : 0) : -1;
      } else if (type == webrtc::H264::kIdr) {
        idr = true;
      }
    }
    ++frames_;
    if (idr) ++idr_frames_;
  }

  Json::Value Figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value f(Json::objectValue);
    f["frames"] = static_cast<Json::Int64>(frames_);
    f["idrFrames"] = static_cast<Json::Int64>(idr_frames_);
    f["profileIdc"] = profile_idc_;
    f["levelIdc"] = level_idc_;
    f["cabac"] = cabac_;
    return f;
  }

 private:
  mutable std::mutex mutex_;
  int64_t frames_ = 0;
  int64_t idr_frames_ = 0;
  int profile_idc_ = -1;  // -1 until the first SPS
  int level_idc_ = -1;
  int cabac_ = -1;  // -1 until a PPS parses
};

// The call: one peer connection on the media factory's threads. Observer
// callbacks arrive on the signaling thread; requests come from the main thread.
class InteropPeer : public webrtc::PeerConnectionObserver, public webrtc::DataChannelObserver {
 public:
  // `h264`: the profile-level-id to send the camera in (empty: VP8).
  // `receive_only`: no video of its own (the far end's is received).
  InteropPeer(vela::media::MediaFactory* factory, std::string h264, bool receive_only)
      : factory_(factory), h264_(std::move(h264)), receive_only_(receive_only),
        flexfec_(factory->config().flexfec) {
    level_thread_ = std::thread([this] { SampleAudioLevel(); });
    if (!h264_.empty()) encoder_lines_ = std::make_unique<vela::interop::EncoderLines>();
  }

  ~InteropPeer() override { Stop(); }

  bool Start(const std::string& role, std::vector<std::string> messages) {
    if (pc_) return Fail("start received twice");
    outgoing_ = std::move(messages);
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
    config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
    auto* pcf = factory_->pc_factory();
    auto pc = pcf->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(this));
    if (!pc.ok()) return Fail(std::string("CreatePeerConnection: ") + pc.error().message());
    pc_ = pc.MoveValue();

    // Audio: the factory's tone, unprocessed.
    cricket::AudioOptions audio_options;
    audio_options.echo_cancellation = false;
    audio_options.auto_gain_control = false;
    audio_options.noise_suppression = false;
    audio_options.highpass_filter = false;
    auto audio_source = pcf->CreateAudioSource(audio_options);
    auto audio_track = pcf->CreateAudioTrack("vela-audio", audio_source.get());
    // AddTrack (not AddTransceiver): a remote offer may then reuse the
    // transceivers, so both roles send and receive on one m-line per kind.
    auto audio = pc_->AddTrack(audio_track, {"vela"});
    if (!audio.ok()) return Fail(std::string("AddTrack audio: ") + audio.error().message());
    if (red_ && !PreferAudioRed(audio.value())) return false;

    if (!receive_only_ && !AddVideo()) return false;

    if (role == "offer") {
      webrtc::DataChannelInit init;
      auto channel = pc_->CreateDataChannelOrError("vela", &init);
      if (!channel.ok()) return Fail(std::string("data channel: ") + channel.error().message());
      AttachChannel(channel.MoveValue());
    }
    if (video_source_) video_source_->Start();
    if (role == "offer") {
      pc_->CreateOffer(rtc::make_ref_counted<SdpCreated>(
                           [this](std::unique_ptr<webrtc::SessionDescriptionInterface> d) {
                             SetLocalAndEmit(std::move(d));
                           },
                           [this](const webrtc::RTCError& e) {
                             Fail(std::string("CreateOffer: ") + e.message());
                           })
                           .get(),
                       webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    } else if (role != "answer") {
      return Fail("unknown role " + role);
    }
    return true;
  }

  // The synthetic camera, sent in VP8 or the H.264 format asked for.
  bool AddVideo() {
    auto* pcf = factory_->pc_factory();
    video_source_ = vela::media::SyntheticVideoSource::Create(kVideoWidth, kVideoHeight, kVideoFps);
    auto video_track = pcf->CreateVideoTrack("vela-video", video_source_.get());
    auto video = pc_->AddTrack(video_track, {"vela"});
    if (!video.ok()) return Fail(std::string("AddTrack video: ") + video.error().message());
    video_sender_ = video.MoveValue();
    if (!PreferVideo()) return false;
    if (!h264_.empty()) {
      h264_tap_ = rtc::make_ref_counted<zuv::base::FrameTapTransformer>(cricket::MEDIA_TYPE_VIDEO);
      h264_tap_->SetReader(zuv::base::FrameReaderSlot::kEncodedFrames, h264_sent_);
      video_sender_->SetEncoderToPacketizerFrameTransformer(h264_tap_);
    }
    webrtc::RtpParameters parameters = video_sender_->GetParameters();
    parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    if (auto result = video_sender_->SetParameters(parameters); !result.ok())
      return Fail(std::string("SetParameters: ") + result.message());
    return true;
  }

  void OnRemoteDescription(const std::string& type, const std::string& sdp) {
    if (!pc_) return (void)Fail("remote " + type + " before start");
    webrtc::SdpParseError parse_error;
    const bool is_offer = type == "offer";
    auto desc = webrtc::CreateSessionDescription(
        is_offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer, sdp, &parse_error);
    if (!desc) return (void)Fail("remote " + type + " does not parse: " + parse_error.description);
    pc_->SetRemoteDescription(
        std::move(desc), rtc::make_ref_counted<RemoteSdpSet>([this, type](const webrtc::RTCError& e) {
          if (!e.ok()) Fail("SetRemoteDescription(" + type + "): " + e.message());
        }));
    if (!is_offer) return;
    // Chained behind the remote description by the peer connection.
    pc_->CreateAnswer(rtc::make_ref_counted<SdpCreated>(
                          [this](std::unique_ptr<webrtc::SessionDescriptionInterface> d) {
                            SetLocalAndEmit(std::move(d));
                          },
                          [this](const webrtc::RTCError& e) {
                            Fail(std::string("CreateAnswer: ") + e.message());
                          })
                          .get(),
                      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  void SetRelayDelay(int delay_ms) { relay_delay_ms_ = delay_ms; }
  void SetRelayLoss(double loss, double mean_burst, double loss_in) {
    relay_loss_ = loss;
    relay_mean_burst_ = mean_burst;
    relay_loss_in_ = loss_in;
  }
  void SetRed(bool red) { red_ = red; }
  void SetNack(bool nack) { nack_ = nack; }

  void OnRemoteCandidate(const std::string& mid, int mline_index, const std::string& sdp) {
    if (relay_delay_ms_ >= 0) return;  // learned through the relay
    if (!pc_) return (void)Fail("candidate before start");
    webrtc::SdpParseError parse_error;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(mid, mline_index, sdp, &parse_error));
    if (!candidate) return (void)Fail("candidate does not parse: " + parse_error.description);
    // Queued behind a pending remote description by the peer connection.
    pc_->AddIceCandidate(std::move(candidate), [this](webrtc::RTCError e) {
      if (!e.ok()) Fail(std::string("AddIceCandidate: ") + e.message());
    });
  }

  Json::Value Figures() {
    Json::Value f(Json::objectValue);
    f["type"] = "figures";
    f["connectionState"] = std::string(webrtc::PeerConnectionInterface::AsString(pc_state_.load()));
    f["iceState"] = std::string(webrtc::PeerConnectionInterface::AsString(ice_state_.load()));
    f["dtlsState"] = "new";
    f["frameWidth"] = received_video_.width();
    f["frameHeight"] = received_video_.height();
    f["videoFrames"] = received_video_.frames();
    {
      // The far end's pattern: each frame's counter read back, in order.
      const std::vector<int> counters = received_video_.counters();
      Json::Value c(Json::objectValue);
      Json::Value back_steps(Json::arrayValue);
      for (const std::string& step : steps_.NotForward()) back_steps.append(step);
      c["backSteps"] = back_steps;
      c["firstRepeated"] = steps_.first_repeated();
      c["read"] = static_cast<Json::Int64>(counters.size());
      c["unreadable"] = received_video_.undecodable();
      c["backwards"] = steps_.backwards();
      c["first"] = counters.empty() ? -1 : counters.front();
      c["last"] = counters.empty() ? -1 : counters.back();
      f["counters"] = c;
    }
    f["audioLevel"] = max_audio_level_.load();
    f["audioLevelNow"] = factory_->ReceivedAudioLevel();
    f["toneHz"] = factory_->config().tone_capture ? factory_->config().tone_hz : 0;
    f["audioBlocksRendered"] = static_cast<Json::Int64>(factory_->RenderedAudioBlocks());
    Json::Value source(Json::objectValue);
    source["width"] = kVideoWidth;
    source["height"] = kVideoHeight;
    source["fps"] = kVideoFps;
    source["framesSent"] = static_cast<Json::Int64>(video_source_ ? video_source_->frames_sent() : 0);
    f["videoSource"] = source;
    if (const vela::testing::UdpRelay* relay = relay_view_.load()) {
      Json::Value r(Json::objectValue);
      for (const auto& [name, direction] : {std::pair{"fromEngine", vela::testing::UdpRelay::kToClient},
                                            std::pair{"toEngine", vela::testing::UdpRelay::kToServer}}) {
        const vela::testing::UdpRelay::Stats st = relay->stats(direction);
        r[name]["received"] = static_cast<Json::UInt64>(st.received);
        r[name]["dropped"] = static_cast<Json::UInt64>(st.dropped);
        r[name]["rtp"] = relay_rtp_.Figures(direction);
      }
      f["relay"] = r;
    }
    if (encoder_lines_) {
      f["encoderLines"] = encoder_lines_->Lines();
      f["h264Sent"] = h264_sent_->Figures();
    }
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      channel = channel_;
      f["channelOpen"] = channel_open_;
      Json::Value in(Json::arrayValue);
      for (const auto& m : messages_in_) in.append(m);
      f["messagesIn"] = in;
      Json::Value errors(Json::arrayValue);
      for (const auto& e : errors_) errors.append(e);
      f["errors"] = errors;
    }
    // The channel's own counts beside what reached OnMessage: a message the
    // transport delivered and the observer never saw shows here. Asked
    // without the lock: each call waits for the signalling thread, whose
    // channel callbacks take it.
    if (channel) {
      f["channelState"] = webrtc::DataChannelInterface::DataStateString(channel->state());
      f["channelMessagesReceived"] = static_cast<Json::UInt>(channel->messages_received());
      f["channelBytesReceived"] = static_cast<Json::UInt64>(channel->bytes_received());
      f["channelMessagesSent"] = static_cast<Json::UInt>(channel->messages_sent());
    }
    if (!pc_) return f;
    auto waiter = rtc::make_ref_counted<StatsWaiter>();
    pc_->GetStats(waiter.get());
    auto report = waiter->Wait(kStatsTimeoutMs);
    if (!report) {
      f["statsMissing"] = true;
      return f;
    }
    for (const auto* t : report->GetStatsOfType<webrtc::RTCTransportStats>()) {
      f["dtlsState"] = t->dtls_state.ValueOrDefault("new");
      if (t->selected_candidate_pair_id.is_defined()) {
        const auto* pair =
            report->GetAs<webrtc::RTCIceCandidatePairStats>(*t->selected_candidate_pair_id);
        if (pair) {
          f["localCandidate"] = CandidateText(*report, pair->local_candidate_id);
          f["remoteCandidate"] = CandidateText(*report, pair->remote_candidate_id);
        }
      }
    }
    for (const auto* in : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
      Json::Value s(Json::objectValue);
      s["codec"] = CodecMime(*report, in->codec_id);
      s["packetsReceived"] = in->packets_received.ValueOrDefault(0);
      if (StreamKind(*in) == "video") {
        s["framesDecoded"] = in->frames_decoded.ValueOrDefault(0);
        s["frameWidth"] = in->frame_width.ValueOrDefault(0);
        s["frameHeight"] = in->frame_height.ValueOrDefault(0);
        s["decoderImplementation"] = in->decoder_implementation.ValueOrDefault("");
        f["videoIn"] = s;
      } else {
        s["totalAudioEnergy"] = in->total_audio_energy.ValueOrDefault(0);
        s["totalSamplesDuration"] = in->total_samples_duration.ValueOrDefault(0);
        f["audioEnergy"] = in->total_audio_energy.ValueOrDefault(0);
        f["audioIn"] = s;
      }
    }
    for (const auto* out : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      Json::Value s(Json::objectValue);
      s["codec"] = CodecMime(*report, out->codec_id);
      s["packetsSent"] = out->packets_sent.ValueOrDefault(0);
      if (StreamKind(*out) == "video") {
        s["fmtp"] = CodecFmtp(*report, out->codec_id);
        s["framesEncoded"] = out->frames_encoded.ValueOrDefault(0);
        s["frameWidth"] = out->frame_width.ValueOrDefault(0);
        s["frameHeight"] = out->frame_height.ValueOrDefault(0);
        f["videoOut"] = s;
      } else {
        f["audioOut"] = s;
      }
    }
    return f;
  }

  Json::Value Network() {
    Json::Value f(Json::objectValue);
    f["type"] = "network";
    if (!pc_) return f;
    EnsureFeed();
    stats_feed_->RequestReport();
    // The report arrives on the signalling thread well within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    vela::media::StatsAttr attr;
    statistics_->UpdateModuleSources("network", vela::media::WebrtcStatistics::kSharedId, &attr);
    f["reading"] = attr.value;
    return f;
  }

  Json::Value RecvStats() {
    Json::Value f(Json::objectValue);
    f["type"] = "recvstats";
    f["video"] = Json::Value(Json::objectValue);
    f["uplink"] = Json::Value(Json::objectValue);
    if (!pc_) return f;
    EnsureFeed();
    for (const auto& [module, id] : stats_feed_->Registered()) {
      const bool video = module == vela::media::VideoRecvStreamStatsSource::kModule;
      if (!video && module != vela::media::AudioEndToEndStatsSource::kModule) continue;
      if (video) statistics_->TickSources(module, id);
      vela::media::StatsEventList out;
      statistics_->CollectStats(&out, module, id);
      while (!out.empty()) {
        vela::media::StatsEvent e = out.PopFront();
        if (e.event == "stats") f[video ? "video" : "uplink"][id] = e.attributes;
      }
    }
    // Collected first, so that the period closes at the request; the report
    // asked for after makes the sources of streams new since the last one.
    stats_feed_->RequestReport();
    return f;
  }

 private:
  void EnsureFeed() {
    if (!stats_feed_) {
      statistics_ = std::make_shared<vela::media::WebrtcStatistics>();
      vela::media::PeerConnectionStatsFeed::Options options;
      options.min_request_interval_ms = 0;
      // The sources go where this factory's engine feeds them.
      options.routes = factory_->receive_stats_routes();
      rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = pc_;
      stats_feed_ = vela::media::PeerConnectionStatsFeed::Create(
          statistics_,
          [pc](rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> callback) { pc->GetStats(callback.get()); },
          options);
    }
  }

 public:

  void Stop() {
    if (stopped_.exchange(true)) return;
    stats_feed_.reset();
    if (level_thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        level_stop_ = true;
      }
      level_cv_.notify_all();
      level_thread_.join();
    }
    if (video_source_) video_source_->Stop();
    rtc::scoped_refptr<webrtc::VideoTrackInterface> remote_video;
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      remote_video = std::move(remote_video_);
      channel = std::move(channel_);
    }
    if (remote_video) {
      remote_video->RemoveSink(&received_video_);
      remote_video->RemoveSink(&steps_);
    }
    if (channel) channel->UnregisterObserver();
    if (pc_) pc_->Close();
    video_sender_ = nullptr;
    pc_ = nullptr;
    video_source_ = nullptr;
    relay_view_ = nullptr;
    relay_.reset();  // after the connection closed: no candidate comes any more
  }

  // PeerConnectionObserver.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnConnectionChange(PcState state) override {
    pc_state_ = state;
    Log(std::string("connection ") + std::string(webrtc::PeerConnectionInterface::AsString(state)));
  }
  void OnStandardizedIceConnectionChange(IceState state) override { ice_state_ = state; }

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string sdp;
    if (relay_delay_ms_ >= 0) {
      const cricket::Candidate& local = candidate->candidate();
      if (relay_ || local.protocol() != "udp" || local.address().family() != AF_INET) return;
      relay_ = vela::testing::UdpRelay::Start(false, local.address().port());
      if (!relay_) return (void)Fail("cannot start the relay");
      relay_->Set(vela::testing::UdpRelay::kToServer, {.loss = relay_loss_in_, .delay_ms = relay_delay_ms_});
      relay_->Set(vela::testing::UdpRelay::kToClient,
                  {.loss = relay_loss_, .delay_ms = relay_delay_ms_, .mean_burst = relay_mean_burst_});
      relay_->SetArrivalObserver([this](vela::testing::UdpRelay::Direction d, const uint8_t* data, size_t size,
                                        uint64_t) { relay_rtp_.Count(d, data, size, true); });
      relay_->SetForwardObserver([this](const vela::testing::UdpRelay::Forwarded& f) {
        relay_rtp_.Count(f.direction, f.data, f.size, false);
      });
      relay_view_ = relay_.get();
      cricket::Candidate relayed = local;
      rtc::SocketAddress address = local.address();
      address.SetPort(relay_->port());
      relayed.set_address(address);
      auto announced = webrtc::CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), relayed);
      if (!announced->ToString(&sdp)) return (void)Fail("cannot serialize a local candidate");
    } else if (!candidate->ToString(&sdp)) {
      return (void)Fail("cannot serialize a local candidate");
    }
    Json::Value msg(Json::objectValue);
    msg["type"] = "candidate";
    msg["candidate"] = sdp;
    msg["sdpMid"] = candidate->sdp_mid();
    msg["sdpMLineIndex"] = candidate->sdp_mline_index();
    Emit(msg);
  }

  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    AttachChannel(std::move(channel));
  }

  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto receiver = transceiver->receiver();
    if (receiver->media_type() != cricket::MEDIA_TYPE_VIDEO) return;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track(
        static_cast<webrtc::VideoTrackInterface*>(receiver->track().get()));
    track->AddOrUpdateSink(&received_video_, rtc::VideoSinkWants());
    track->AddOrUpdateSink(&steps_, rtc::VideoSinkWants());
    std::lock_guard<std::mutex> lock(mutex_);
    remote_video_ = track;
  }

  // DataChannelObserver.
  void OnStateChange() override {
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      channel = channel_;
    }
    // Off the lock: from the main thread state() waits for the signalling
    // thread.
    if (!channel || channel->state() != webrtc::DataChannelInterface::kOpen) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (channel_open_) return;
      channel_open_ = true;
    }
    for (const auto& m : outgoing_) {
      if (!channel->Send(webrtc::DataBuffer(m))) Fail("data channel refused a message");
    }
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::string text(buffer.data.data<char>(), buffer.data.size());
    if (buffer.binary) text = "<binary " + std::to_string(buffer.data.size()) + ">";
    std::lock_guard<std::mutex> lock(mutex_);
    messages_in_.push_back(std::move(text));
  }

 private:
  bool Fail(const std::string& what) {
    Log("error: " + what);
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(what);
    return false;
  }

  // VP8, or the H.264 format of h264_ in packetization mode 1.
  bool Wanted(const webrtc::RtpCodecCapability& codec) const {
    if (h264_.empty()) return Lower(codec.name) == "vp8";
    if (Lower(codec.name) != "h264") return false;
    auto mode = codec.parameters.find("packetization-mode");
    auto id = codec.parameters.find("profile-level-id");
    return mode != codec.parameters.end() && mode->second == "1" && id != codec.parameters.end() &&
           Lower(id->second) == Lower(h264_);
  }

  bool PreferVideo() {
    std::vector<webrtc::RtpCodecCapability> preferred;
    bool wanted = false;
    for (const auto& codec :
         factory_->pc_factory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) {
      // RTX stays: retransmission is part of every browser's video.
      if (Wanted(codec)) wanted = true;
      if (Wanted(codec) || Lower(codec.name) == "rtx" || (flexfec_ && Lower(codec.name) == "flexfec-03"))
        preferred.push_back(codec);
    }
    if (!wanted) return Fail((h264_.empty() ? std::string("VP8") : "H.264 " + h264_) + " is not available");
    for (const auto& transceiver : pc_->GetTransceivers()) {
      if (transceiver->sender() != video_sender_) continue;
      if (auto result = transceiver->SetCodecPreferences(preferred); !result.ok())
        return Fail(std::string("SetCodecPreferences: ") + result.message());
      return true;
    }
    return Fail("video transceiver not found");
  }

  // RED first in the audio sender's offer, Opus and the rest after it.
  bool PreferAudioRed(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender) {
    std::vector<webrtc::RtpCodecCapability> preferred;
    for (const auto& codec :
         factory_->pc_factory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO).codecs) {
      if (Lower(codec.name) == "red") {
        preferred.insert(preferred.begin(), codec);
      } else {
        preferred.push_back(codec);
      }
    }
    if (preferred.empty() || Lower(preferred.front().name) != "red") return Fail("audio RED is not available");
    for (const auto& transceiver : pc_->GetTransceivers()) {
      if (transceiver->sender() != sender) continue;
      if (auto result = transceiver->SetCodecPreferences(preferred); !result.ok())
        return Fail(std::string("SetCodecPreferences: ") + result.message());
      return true;
    }
    return Fail("audio transceiver not found");
  }

  void AttachChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      channel_ = channel;
    }
    channel->RegisterObserver(this);
    // The channel may have opened before the observer was registered.
    OnStateChange();
  }

  void SetLocalAndEmit(std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
    std::string sdp;
    desc->ToString(&sdp);
    const std::string type = webrtc::SdpTypeToString(desc->GetType());
    if (!nack_) {
      // Retransmission off both ways: our description asks none, so the far
      // end's answer or offer takes none either.
      std::string kept;
      for (size_t at = 0; at < sdp.size();) {
        size_t end = sdp.find('\n', at);
        end = end == std::string::npos ? sdp.size() : end + 1;
        const std::string line = sdp.substr(at, end - at);
        const size_t space = line.find(' ');
        const bool plain_nack = line.rfind("a=rtcp-fb:", 0) == 0 && space != std::string::npos &&
                                (line.compare(space, std::string::npos, " nack\r\n") == 0 ||
                                 line.compare(space, std::string::npos, " nack\n") == 0);
        if (!plain_nack) kept += line;
        at = end;
      }
      sdp = kept;
      webrtc::SdpParseError error;
      desc = webrtc::CreateSessionDescription(desc->GetType(), sdp, &error);
      if (!desc) return (void)Fail("our description without nack does not parse: " + error.description);
    }
    pc_->SetLocalDescription(
        std::move(desc),
        rtc::make_ref_counted<LocalSdpSet>([this, type, sdp](const webrtc::RTCError& e) {
          if (!e.ok()) return (void)Fail("SetLocalDescription(" + type + "): " + e.message());
          Json::Value msg(Json::objectValue);
          msg["type"] = type;
          msg["sdp"] = sdp;
          Emit(msg);
        }));
  }

  // The factory reports the level of the last half second; keep the loudest.
  void SampleAudioLevel() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!level_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return level_stop_; })) {
      lock.unlock();
      const double level = factory_->ReceivedAudioLevel();
      if (level > max_audio_level_.load()) max_audio_level_ = level;
      lock.lock();
    }
  }

  vela::media::MediaFactory* const factory_;
  const std::string h264_;
  const bool receive_only_;
  const bool flexfec_;
  std::unique_ptr<vela::interop::EncoderLines> encoder_lines_;
  const std::shared_ptr<H264SentReader> h264_sent_ = std::make_shared<H264SentReader>();
  rtc::scoped_refptr<zuv::base::FrameTapTransformer> h264_tap_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  int relay_delay_ms_ = -1;  // set before start
  double relay_loss_ = 0;
  double relay_mean_burst_ = 0;
  double relay_loss_in_ = 0;
  bool red_ = false;
  bool nack_ = true;
  RelayRtpCounts relay_rtp_;  // outlives relay_, whose observers count here
  std::unique_ptr<vela::testing::UdpRelay> relay_;
  std::atomic<const vela::testing::UdpRelay*> relay_view_{nullptr};  // relay_ for the main thread
  std::shared_ptr<vela::media::WebrtcStatistics> statistics_;
  std::shared_ptr<vela::media::PeerConnectionStatsFeed> stats_feed_;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> video_source_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> video_sender_;
  vela::media::FrameCounterSink received_video_;
  CounterSteps steps_;
  std::vector<std::string> outgoing_;
  std::atomic<PcState> pc_state_{PcState::kNew};
  std::atomic<IceState> ice_state_{IceState::kIceConnectionNew};
  std::atomic<double> max_audio_level_{0};
  std::atomic<bool> stopped_{false};

  std::mutex mutex_;
  std::condition_variable level_cv_;
  bool level_stop_ = false;
  std::thread level_thread_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remote_video_;
  bool channel_open_ = false;
  std::vector<std::string> messages_in_;
  std::vector<std::string> errors_;
};

}  // namespace

int main(int argc, char** argv) {
  // The media engine's own log goes to stderr; INTEROP_PEER_VERBOSE=1 keeps
  // its informational lines too, =2 its verbose ones (the data channel's
  // line per received message among them).
  const char* verbose = std::getenv("INTEROP_PEER_VERBOSE");
  const char level = verbose ? *verbose : '0';
  vela::base::SetConsoleSeverity(level == '2'   ? vela::base::LogSeverity::kVerbose
                                 : level == '1' ? vela::base::LogSeverity::kInfo
                                                : vela::base::LogSeverity::kWarning);
  std::string h264;
  std::string recv;
  bool flexfec = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--flexfec") {
      flexfec = true;
    } else if (arg.rfind("--h264=", 0) == 0) {
      h264 = arg.substr(7);
    } else if (arg == "--recv=h264" || arg == "--recv=av1") {
      recv = arg.substr(7);
    } else {
      Log("error: unknown argument " + arg);
      return 1;
    }
  }
  vela::media::MediaFactoryConfig config;
  config.flexfec = flexfec;
  if (!recv.empty()) {
    // The SDK's software decoders; H.264 by ours while the pipeline flag is off.
    if (recv == "h264")
      vela::media::GetMvxConfig()->UpdateConfig(R"({"sdkConfig":{"videoPipelineOptimizeV3":false}})");
    config.video_decoder_factory = [] { return std::make_unique<zuv::base::VideoSoftwareDecoderFactory>(); };
  }
  if (!h264.empty()) {
    config.video_encoder_factory = [] {
      return vela::media::WithBlockCheck(
          std::make_unique<zuv::base::SimulcastEncoderAdapterFactory>(false, 0, false, nullptr), nullptr);
    };
    // The SDK's decoders too: a sendrecv line offers only the formats both
    // lists share, and High 4 is in theirs, not in the built-in one's.
    config.video_decoder_factory = [] {
      return vela::media::WithBlockCheck(std::make_unique<zuv::base::VideoSoftwareDecoderFactory>(nullptr), nullptr);
    };
  }
  auto factory = vela::media::MediaFactory::Create(config);
  if (!factory) {
    Log("error: cannot create the media factory");
    return 1;
  }
  auto peer = std::make_unique<InteropPeer>(factory.get(), h264, !recv.empty());
  Json::CharReaderBuilder reader_builder;
  std::unique_ptr<Json::CharReader> reader(reader_builder.newCharReader());
  std::string line;
  int rc = 0;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json::Value msg;
    std::string parse_error;
    if (!reader->parse(line.data(), line.data() + line.size(), &msg, &parse_error) ||
        !msg.isObject()) {
      Log("error: bad request line: " + parse_error);
      rc = 1;
      continue;
    }
    const std::string type = msg["type"].asString();
    if (type == "start") {
      std::vector<std::string> messages;
      for (const auto& m : msg["messages"]) messages.push_back(m.asString());
      if (msg.isMember("relayDelayMs")) peer->SetRelayDelay(msg["relayDelayMs"].asInt());
      peer->SetRelayLoss(msg["relayLoss"].asDouble(), msg["relayMeanBurst"].asDouble(), msg["relayLossIn"].asDouble());
      peer->SetNack(msg.get("nack", true).asBool());
      if (msg["red"].asBool()) {
        vela::media::GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"red":true}})");
        peer->SetRed(true);
      }
      if (msg["uplinkRtt"].asBool())
        vela::media::GetMvxConfig()->UpdateConfig(R"({"audioTransportConfig":{"roundRTTEnable":true}})");
      if (!peer->Start(msg["role"].asString(), std::move(messages))) rc = 1;
    } else if (type == "offer" || type == "answer") {
      peer->OnRemoteDescription(type, msg["sdp"].asString());
    } else if (type == "candidate") {
      peer->OnRemoteCandidate(msg["sdpMid"].asString(), msg["sdpMLineIndex"].asInt(),
                              msg["candidate"].asString());
    } else if (type == "figures") {
      Emit(peer->Figures());
    } else if (type == "network") {
      Emit(peer->Network());
    } else if (type == "recvstats") {
      Emit(peer->RecvStats());
    } else if (type == "quit") {
      break;
    } else {
      Log("error: unknown request " + type);
      rc = 1;
    }
  }
  peer->Stop();
  peer.reset();
  factory.reset();
  return rc;
}
