// encoded_peer: the engine's side of an encoded-input call with a browser.
// The release's OpenH264 encoder plays the application's encoder; its
// Annex-B frames go through the customized frames capturer, the encoded video
// encoder factory (H.264 formats only) and the encoder proxy, send only, to
// the browser, which decodes them.
//
// Signalling is one JSON object per line: requests on stdin, replies and
// events on stdout, diagnostics on stderr.
//   in:  {"type":"start"}  {"type":"answer","sdp":...}
//        {"type":"candidate","candidate":...,"sdpMid":...,"sdpMLineIndex":n}
//        {"type":"figures"}  {"type":"quit"}
//   out: {"type":"offer","sdp":...}  {"type":"candidate",...}  {"type":"error",...}
//        {"type":"figures","connectionState":...,"encodeCalls":n,"keyRequests":n,
//         "framesProduced":n,"width":w,"height":h}
#include <json/json.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/encoded_video/customized_frames_capturer.h"
#include "sdk/base/encoded_video/encoded_video_encoder_factory.h"
#include "sdk/base/encoded_video/encoded_video_test_util.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/pc_media_objects.h"

namespace {

// The encoder, the capturer and the figures reply all take their size from these two, so a change
// here keeps the three in step.
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Lines come from the main thread and from the peer connection's callbacks, which run on WebRTC's
// own threads. Held over text and newline together, so that two lines cannot mix.
std::mutex g_out_mutex;

void Emit(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole object on one line. The default would
  // spread it over several and break the one-object-per-line protocol.
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, value);
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Into a pipe stdout is fully buffered, so without the flush a reader could wait for a reply
  // that still sits in this process.
  std::fflush(stdout);
}

void EmitError(const std::string& text) {
  Json::Value msg(Json::objectValue);
  msg["type"] = "error";
  msg["error"] = text;
  Emit(msg);
}

// The encoded-frame factory's H.264 formats only: the browser has no H.265.
class H264Only : public webrtc::VideoEncoderFactory {
 public:
  // Keeps every H.264 entry in inner_'s order, so variants that differ only in their parameters
  // all stay on offer.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats;
    for (const auto& format : inner_.GetSupportedFormats())
      if (format.name == cricket::kH264CodecName) formats.push_back(format);
    return formats;
  }
  // Not filtered: the restriction acts through the advertised formats, and a format asked for here
  // goes to inner_ as it is.
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    return inner_.CreateVideoEncoder(format);
  }

 private:
  zuv::base::EncodedVideoEncoderFactory inner_;
};

// One send-only peer connection and what feeds it. Its asynchronous callbacks capture `this` and
// report through Emit, so a Peer must outlive its connection; main calls Stop before the object
// goes out of scope.
class Peer : public webrtc::PeerConnectionObserver {
 public:
  // True means only that an offer was asked for; the offer itself follows later as a line from
  // SetLocal. On false an error line has already gone out, which is all the driver sees, since
  // main ignores the result.
  bool Start() {
    zuv::base::PcFactoryEnvironment env;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    // The namespace has loopback only, which the engine otherwise skips.
    env.loopback_only = true;
    env.encoded_frame_encoder_factory = [] { return std::make_unique<H264Only>(); };
    factory_ = zuv::base::PeerConnectionDependencyFactory::Create(1, true, std::make_shared<vela::media::MvxConfig>(),
                                                                  env);
    if (!factory_) return Fail("no dependency factory");
    auto pcf = factory_->GetPeerConnectionFactory();
    // No ICE servers are set, so only host candidates are gathered.
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    auto pc = pcf->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(this));
    if (!pc.ok()) return Fail(std::string("CreatePeerConnection: ") + pc.error().message());
    pc_ = pc.MoveValue();

    // Shared with the capturer and also kept as a member, so that Figures can read its counts
    // while the call runs.
    encoder_ = std::make_shared<zuv::base::testing::AppH264Encoder>(kWidth, kHeight);
    auto capturer = zuv::base::CreateEncodedFramesCapturer(kWidth, kHeight, 30, 1500, encoder_, nullptr);
    if (!capturer) return Fail("no encoded frames capturer");
    source_ = zuv::base::CapturerTrackSource::Create(std::move(capturer), nullptr);
    if (!source_) return Fail("no track source");
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {"encoded"};
    auto transceiver = pc_->AddTransceiver(pcf->CreateVideoTrack("encoded-video", source_.get()), init);
    if (!transceiver.ok()) return Fail(std::string("AddTransceiver: ") + transceiver.error().message());
    // The temporary reference ends with this statement; the peer connection takes its own on the
    // observer and holds it until one of the two callbacks has run.
    pc_->CreateOffer(rtc::make_ref_counted<vela::media::SdpCreated>(
                         [this](std::unique_ptr<webrtc::SessionDescriptionInterface> d) { SetLocal(std::move(d)); },
                         [this](const webrtc::RTCError& e) { Fail(std::string("CreateOffer: ") + e.message()); })
                         .get(),
                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    return true;
  }

  // Closes the connection first, while the source and the factory it depends on still exist, then
  // releases them in that order. Does no harm if Start was never called or failed early, as each
  // member may be null.
  void Stop() {
    if (pc_) pc_->Close();
    pc_ = nullptr;
    source_ = nullptr;
    factory_ = nullptr;
  }

  // Belongs after the offer line, which goes out once the local description is set; in another
  // signalling state the connection refuses an answer. Text that does not parse gives an error
  // line and leaves the connection as it was. Success gives no line.
  void OnAnswer(const std::string& sdp) {
    webrtc::SdpParseError error;
    auto desc = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &error);
    if (!desc) return (void)Fail("answer does not parse: " + error.description);
    pc_->SetRemoteDescription(std::move(desc),
                              rtc::make_ref_counted<vela::media::RemoteSdpSet>([this](const webrtc::RTCError& e) {
                                if (!e.ok()) Fail(std::string("SetRemoteDescription: ") + e.message());
                              }));
  }

  // The connection refuses candidates while it has no remote description, so the answer has to
  // come first. Both a parse failure and a refusal become error lines.
  void OnCandidate(const std::string& mid, int index, const std::string& sdp) {
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(mid, index, sdp, &error));
    if (!candidate) return (void)Fail("candidate does not parse: " + error.description);
    pc_->AddIceCandidate(std::move(candidate), [this](webrtc::RTCError e) {
      if (!e.ok()) Fail(std::string("AddIceCandidate: ") + e.message());
    });
  }

  // Can be asked for before "start": the state is then "none" and the counts are 0. Width and
  // height are the configured constants, not measured from the stream.
  Json::Value Figures() {
    Json::Value f(Json::objectValue);
    f["type"] = "figures";
    f["connectionState"] = pc_ ? webrtc::PeerConnectionInterface::AsString(pc_->peer_connection_state()).data() : "none";
    f["encodeCalls"] = encoder_ ? encoder_->calls() : 0;
    f["keyRequests"] = encoder_ ? encoder_->key_requests() : 0;
    f["framesProduced"] = encoder_ ? static_cast<Json::UInt64>(encoder_->outputs().size()) : 0;
    f["width"] = kWidth;
    f["height"] = kHeight;
    return f;
  }

  // webrtc::PeerConnectionObserver
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  // No line marks the end of gathering; the driver just gets candidates as they come.
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  // Sends each candidate as it is found, since the offer's text was written before gathering
  // began. The candidate belongs to the caller, so its text is copied out here.
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string sdp;
    candidate->ToString(&sdp);
    Json::Value msg(Json::objectValue);
    msg["type"] = "candidate";
    msg["candidate"] = sdp;
    msg["sdpMid"] = candidate->sdp_mid();
    msg["sdpMLineIndex"] = candidate->sdp_mline_index();
    Emit(msg);
  }

 private:
  // Always returns false, so that Start can report and give up in one statement; void callers cast
  // the result away.
  bool Fail(const std::string& what) {
    EmitError(what);
    return false;
  }
  // The text is taken before the move, which hands the description to the connection, and is
  // captured by value because the callback may run after this method returns. The offer is emitted
  // only once it is in force locally, so an answer to it cannot come too early.
  void SetLocal(std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
    std::string sdp;
    desc->ToString(&sdp);
    pc_->SetLocalDescription(std::move(desc),
                             rtc::make_ref_counted<vela::media::LocalSdpSet>([this, sdp](const webrtc::RTCError& e) {
                               if (!e.ok()) return (void)Fail(std::string("SetLocalDescription: ") + e.message());
                               Json::Value msg(Json::objectValue);
                               msg["type"] = "offer";
                               msg["sdp"] = sdp;
                               Emit(msg);
                             }));
  }

  // Declared first and so destroyed last, after the connection and source made with it.
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::shared_ptr<zuv::base::testing::AppH264Encoder> encoder_;
  rtc::scoped_refptr<zuv::base::CapturerTrackSource> source_;
};

}  // namespace

int main() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  Peer peer;
  Json::CharReaderBuilder reader;
  std::string line;
  Json::Value ready(Json::objectValue);
  // Goes out before any line is read and before any engine object exists; those are built on
  // "start".
  ready["type"] = "ready";
  Emit(ready);
  // End of input ends the loop just as "quit" does, so the process also stops when the driver goes
  // away.
  while (std::getline(std::cin, line)) {
    Json::Value msg;
    std::string errors;
    std::istringstream in(line);
    // A line that is not JSON costs only itself: it is reported and the next one is read.
    if (!Json::parseFromStream(reader, in, &msg, &errors)) {
      EmitError("bad line: " + errors);
      continue;
    }
    // A missing field reads as null, which converts to "" or 0. An answer without "sdp" thus ends
    // as a parse error from OnAnswer, and a type not listed below is passed over without a reply.
    const std::string type = msg["type"].asString();
    if (type == "start") {
      peer.Start();
    } else if (type == "answer") {
      peer.OnAnswer(msg["sdp"].asString());
    } else if (type == "candidate") {
      peer.OnCandidate(msg["sdpMid"].asString(), msg["sdpMLineIndex"].asInt(), msg["candidate"].asString());
    } else if (type == "figures") {
      Emit(peer.Figures());
    } else if (type == "quit") {
      break;
    }
  }
  peer.Stop();
  return 0;
}
