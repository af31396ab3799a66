#include "sdk/base/sdp_utils/sdp_utils_test_util.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/rtp_transceiver_interface.h"
#include "api/units/time_delta.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/pc_observers.h"
#include "rtc_base/event.h"

namespace zuv::base::sdp_test {

namespace {

constexpr int kEngineWaitMs = 10000;

// Answers nothing: the offers are made and applied, never connected.
class QuietObserver : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
};

QuietObserver* SharedQuietObserver() {
  static QuietObserver* const observer = new QuietObserver();
  return observer;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < sdp.size()) {
    size_t lf = sdp.find('\n', begin);
    size_t end = lf == std::string::npos ? sdp.size() : lf;
    std::string line = sdp.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    begin = lf + 1;
  }
  return lines;
}

bool IsCodecName(const std::string& upper) {
  static const char* const kNotCodecs[] = {"RED", "ULPFEC", "FLEXFEC-03", "FLEXFEC-RS-01", "REED-SOLOMON-FEC",
                                           "RTX", "CN", "TELEPHONE-EVENT", "?"};
  return std::none_of(std::begin(kNotCodecs), std::end(kNotCodecs), [&](const char* n) { return upper == n; });
}

}  // namespace

std::unique_ptr<EngineOffers> EngineOffers::Create() {
  vela::media::MediaFactoryConfig config;
  config.tone_capture = false;
  auto factory = vela::media::MediaFactory::Create(config);
  if (!factory) return nullptr;
  std::unique_ptr<EngineOffers> offers(new EngineOffers());
  offers->factory_ = std::move(factory);
  offers->video_source_ = vela::media::SyntheticVideoSource::Create(320, 180, 15);
  return offers;
}

EngineOffers::~EngineOffers() {
  for (auto& pc : connections_) pc->Close();
  connections_.clear();
}

rtc::scoped_refptr<webrtc::PeerConnectionInterface> EngineOffers::MakePeerConnection(
    const std::vector<OfferSection>& sections, std::string* error) {
  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  rtc_config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  rtc_config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  rtc_config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  webrtc::PeerConnectionFactoryInterface* pc_factory = factory_->pc_factory();
  auto created =
      pc_factory->CreatePeerConnectionOrError(rtc_config, webrtc::PeerConnectionDependencies(SharedQuietObserver()));
  if (!created.ok()) {
    *error = std::string("CreatePeerConnection: ") + created.error().message();
    return nullptr;
  }
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = created.MoveValue();
  connections_.push_back(pc);
  int index = 0;
  for (const OfferSection& section : sections) {
    const std::string id = "track-" + std::to_string(index++);
    webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> added;
    if (section.kind == cricket::MEDIA_TYPE_AUDIO) {
      auto source = pc_factory->CreateAudioSource(cricket::AudioOptions());
      added = pc->AddTransceiver(pc_factory->CreateAudioTrack(id, source.get()));
    } else {
      added = pc->AddTransceiver(pc_factory->CreateVideoTrack(id, video_source_.get()));
    }
    if (!added.ok()) {
      *error = std::string("AddTransceiver: ") + added.error().message();
      return nullptr;
    }
    if (section.only_codec.empty()) continue;
    // The codec alone, with the retransmission and FEC entries the engine
    // keeps for it.
    std::vector<webrtc::RtpCodecCapability> preferred;
    for (const auto& codec : pc_factory->GetRtpSenderCapabilities(section.kind).codecs) {
      const std::string name = Upper(codec.name);
      if (name == Upper(section.only_codec) || !IsCodecName(name)) preferred.push_back(codec);
    }
    if (auto result = added.value()->SetCodecPreferences(preferred); !result.ok()) {
      *error = std::string("SetCodecPreferences: ") + result.message();
      return nullptr;
    }
  }
  return pc;
}

std::string EngineOffers::CreateOffer(webrtc::PeerConnectionInterface* pc, std::string* error) {
  rtc::Event done;
  std::string sdp;
  auto observer = rtc::make_ref_counted<vela::media::SdpCreated>(
      [&](std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
        offer->ToString(&sdp);
        done.Set();
      },
      [&](const webrtc::RTCError& e) {
        *error = std::string("CreateOffer: ") + e.message();
        done.Set();
      });
  pc->CreateOffer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  if (!done.Wait(webrtc::TimeDelta::Millis(kEngineWaitMs))) *error = "CreateOffer: no answer from the engine";
  return sdp;
}

// Parses |sdp| and sets it as the local or remote description, waiting for the result.
static webrtc::RTCError SdpUtilsTestApplyDescription(webrtc::PeerConnectionInterface* pc,
                                                     webrtc::SdpType type, const std::string& sdp,
                                                     bool local, int wait_ms) {
  webrtc::SdpParseError parse_error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(type, sdp, &parse_error);
  if (!description) {
    return webrtc::RTCError(webrtc::RTCErrorType::SYNTAX_ERROR, "parse: " + parse_error.description);
  }
  rtc::Event done;
  webrtc::RTCError result(webrtc::RTCErrorType::INTERNAL_ERROR, "no answer from the engine");
  auto on_done = [&](const webrtc::RTCError& e) {
    result = e;
    done.Set();
  };
  if (local) {
    pc->SetLocalDescription(std::move(description), rtc::make_ref_counted<vela::media::LocalSdpSet>(on_done));
  } else {
    pc->SetRemoteDescription(std::move(description), rtc::make_ref_counted<vela::media::RemoteSdpSet>(on_done));
  }
  done.Wait(webrtc::TimeDelta::Millis(wait_ms));
  return result;
}

webrtc::RTCError EngineOffers::SetLocalDescription(webrtc::PeerConnectionInterface* pc, webrtc::SdpType type,
                                                   const std::string& sdp) {
  return SdpUtilsTestApplyDescription(pc, type, sdp, /*local=*/true, kEngineWaitMs);
}

webrtc::RTCError EngineOffers::SetRemoteDescription(webrtc::PeerConnectionInterface* pc, webrtc::SdpType type,
                                                    const std::string& sdp) {
  return SdpUtilsTestApplyDescription(pc, type, sdp, /*local=*/false, kEngineWaitMs);
}

std::string EngineOffers::LocalDescription(webrtc::PeerConnectionInterface* pc) {
  std::string sdp;
  factory_->signaling_thread()->BlockingCall([&] {
    if (const webrtc::SessionDescriptionInterface* local = pc->local_description()) local->ToString(&sdp);
  });
  return sdp;
}

std::vector<EngineOfferCase> EngineOfferCases() {
  using cricket::MEDIA_TYPE_AUDIO;
  using cricket::MEDIA_TYPE_VIDEO;
  std::vector<EngineOfferCase> cases;
  cases.push_back({"AudioThenVideo", {{MEDIA_TYPE_AUDIO, ""}, {MEDIA_TYPE_VIDEO, ""}},
                   {AudioCodecType::OPUS}, {VideoCodecType::VP9, VideoCodecType::VP8}, false, {"OPUS", "VP9"}});
  cases.push_back({"VideoThenAudio", {{MEDIA_TYPE_VIDEO, ""}, {MEDIA_TYPE_AUDIO, ""}},
                   {AudioCodecType::PCMU, AudioCodecType::OPUS}, {VideoCodecType::H264, VideoCodecType::VP8}, false,
                   {"H264", "PCMU"}});
  cases.push_back({"VideoOnly", {{MEDIA_TYPE_VIDEO, ""}}, {AudioCodecType::OPUS}, {VideoCodecType::VP8}, false,
                   {"VP8"}});
  // VP8 is not in the offer: the edit keeps H.264 alone.
  cases.push_back({"H264Only", {{MEDIA_TYPE_VIDEO, "H264"}, {MEDIA_TYPE_AUDIO, ""}}, {},
                   {VideoCodecType::VP8, VideoCodecType::H264}, false, {"H264", ""}});
  cases.push_back({"TwoVideoSections", {{MEDIA_TYPE_AUDIO, ""}, {MEDIA_TYPE_VIDEO, ""}, {MEDIA_TYPE_VIDEO, ""}},
                   {AudioCodecType::G722, AudioCodecType::OPUS}, {VideoCodecType::VP9}, false,
                   {"G722", "VP9", "VP9"}});
  // H.265 is never offered by this engine: the video sections keep VP8, then H.264.
  cases.push_back({"H265Skipped", {{MEDIA_TYPE_VIDEO, ""}, {MEDIA_TYPE_AUDIO, ""}},
                   {AudioCodecType::OPUS}, {VideoCodecType::H265, VideoCodecType::H264}, false, {"H264", "OPUS"}});
  cases.push_back({"Av1AddsH264", {{MEDIA_TYPE_VIDEO, ""}}, {}, {VideoCodecType::AV1}, false, {"AV1|H264"}});
  cases.push_back({"AudioRedFirst", {{MEDIA_TYPE_AUDIO, ""}, {MEDIA_TYPE_VIDEO, ""}},
                   {AudioCodecType::OPUS}, {VideoCodecType::VP8}, true, {"OPUS", "VP8"}});
  return cases;
}

PreparedOffer PrepareOffer(EngineOffers& offers, const EngineOfferCase& c, std::string* error) {
  PreparedOffer prepared;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = offers.MakePeerConnection(c.sections, error);
  if (!pc) return prepared;
  prepared.offer = offers.CreateOffer(pc.get(), error);
  if (prepared.offer.empty()) return prepared;
  std::shared_ptr<vela::media::MvxConfig> config = vela::media::CreateNewMvxConfig();
  config->WithLock([&](vela::media::MvxConfig& m) { m.audio_transport_config_.red = c.audio_red; });
  prepared.rewritten = SdpUtils::SetPreferredAudioCodecs(prepared.offer, c.audio, config);
  prepared.rewritten = SdpUtils::SetPreferredVideoCodecs(prepared.rewritten, c.video, config);
  for (size_t i = 0; i < c.first_codecs.size(); ++i) {
    std::string expected = c.first_codecs[i];
    if (expected.empty()) {
      expected = FirstCodecOfSection(prepared.offer, i);
    } else if (expected == "AV1|H264") {
      const std::vector<std::string> names = SectionCodecNames(prepared.offer, i);
      expected = std::find(names.begin(), names.end(), "AV1") != names.end() ? "AV1" : "H264";
    }
    prepared.first_codecs.push_back(expected);
  }
  prepared.pc = pc;
  return prepared;
}

std::vector<std::string> MediaLines(const std::string& sdp) {
  std::vector<std::string> result;
  for (const std::string& line : Lines(sdp)) {
    if (line.rfind("m=", 0) == 0) result.push_back(line);
  }
  return result;
}

std::vector<std::string> SectionCodecNames(const std::string& sdp, size_t index) {
  std::vector<std::string> lines = Lines(sdp);
  size_t section = 0;
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("m=", 0) != 0) continue;
    if (section++ == index) {
      first = i;
      break;
    }
  }
  if (first == lines.size()) return {};
  std::map<std::string, std::string> names;
  for (size_t i = first + 1; i < lines.size() && lines[i].rfind("m=", 0) != 0; ++i) {
    if (lines[i].rfind("a=rtpmap:", 0) != 0) continue;
    size_t blank = lines[i].find(' ');
    size_t slash = lines[i].find('/', blank);
    if (blank == std::string::npos || slash == std::string::npos) continue;
    names.emplace(lines[i].substr(9, blank - 9), lines[i].substr(blank + 1, slash - blank - 1));
  }
  std::vector<std::string> result;
  std::string mline = lines[first];
  size_t pos = 0;
  for (int field = 0; field < 3 && pos != std::string::npos; ++field) {
    pos = mline.find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  while (pos != std::string::npos && pos < mline.size()) {
    size_t blank = mline.find(' ', pos);
    std::string pt = mline.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
    auto it = names.find(pt);
    result.push_back(it == names.end() ? "?" : it->second);
    pos = blank == std::string::npos ? blank : blank + 1;
  }
  return result;
}

bool IsMediaCodecName(const std::string& name) {
  return IsCodecName(Upper(name));
}

std::string FirstCodecOfSection(const std::string& sdp, size_t index) {
  for (const std::string& name : SectionCodecNames(sdp, index)) {
    std::string upper = Upper(name);
    if (IsCodecName(upper)) return upper;
  }
  return {};
}

}  // namespace zuv::base::sdp_test
