// Test support of the SDP edits: real offers of this engine (peer connections
// of media_engine/pc's factory, gathering on loopback only) and readers of the
// payload order of SDP texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/media_types.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_error.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/sdp_utils/sdp_utils.h"

namespace zuv::base::sdp_test {

// One m= section of an offer: its kind and, when set, the only codec offered
// (a transceiver codec preference, e.g. "H264").
struct OfferSection {
  cricket::MediaType kind = cricket::MEDIA_TYPE_AUDIO;
  std::string only_codec;
};

// Peer connections with a track per section, made on one factory. All calls
// block until the engine answers (at most 10 s).
class EngineOffers {
 public:
  // Null when the factory cannot be built.
  static std::unique_ptr<EngineOffers> Create();
  ~EngineOffers();

  // A new connection with the sections in order; null with `error` set on failure.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> MakePeerConnection(const std::vector<OfferSection>& sections,
                                                                         std::string* error);
  // The text of a new offer, empty with `error` set on failure.
  std::string CreateOffer(webrtc::PeerConnectionInterface* pc, std::string* error);
  webrtc::RTCError SetLocalDescription(webrtc::PeerConnectionInterface* pc, webrtc::SdpType type,
                                       const std::string& sdp);
  webrtc::RTCError SetRemoteDescription(webrtc::PeerConnectionInterface* pc, webrtc::SdpType type,
                                        const std::string& sdp);
  // The engine's own text of the current local description.
  std::string LocalDescription(webrtc::PeerConnectionInterface* pc);

  vela::media::MediaFactory* factory() { return factory_.get(); }

 private:
  EngineOffers() = default;

  std::unique_ptr<vela::media::MediaFactory> factory_;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> video_source_;
  std::vector<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> connections_;
};

// One offer of this engine, the preferences applied to it as the channel does
// (audio, then video) and the codec each section must negotiate first.
struct EngineOfferCase {
  std::string name;
  std::vector<OfferSection> sections;
  std::vector<AudioCodecType> audio;
  std::vector<VideoCodecType> video;
  bool audio_red = false;
  // Per section; "" takes the offer's own first codec of that section, and
  // "AV1|H264" the first of the two the offer has.
  std::vector<std::string> first_codecs;
};
std::vector<EngineOfferCase> EngineOfferCases();

// A case made real: the connection, its offer and the rewritten offer.
struct PreparedOffer {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::string offer;
  std::string rewritten;
  std::vector<std::string> first_codecs;  // resolved, upper case
};
// Empty `pc` with `error` set on failure.
PreparedOffer PrepareOffer(EngineOffers& offers, const EngineOfferCase& c, std::string* error);

// The m-lines of a text, in order.
std::vector<std::string> MediaLines(const std::string& sdp);
// Codec names of the payload types of the index-th m-line, in line order
// (names from that section's a=rtpmap lines; "?" for a payload type without one).
std::vector<std::string> SectionCodecNames(const std::string& sdp, size_t index);
// A codec, not RED, ULPFEC, FlexFEC, Reed-Solomon FEC, rtx, CN or
// telephone-event (any case).
bool IsMediaCodecName(const std::string& name);
// The first name of SectionCodecNames that is a codec (not RED, ULPFEC,
// FlexFEC, Reed-Solomon FEC, rtx, CN or telephone-event), upper case.
std::string FirstCodecOfSection(const std::string& sdp, size_t index);

}  // namespace zuv::base::sdp_test
