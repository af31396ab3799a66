// Our FEC in session descriptions. On the wire "flexfec-03" is always the
// release's XOR FlexFEC; our codes have names of their own, "reed-solomon-fec"
// (RsFEC) and "flexfec-rs-01" (RS FlexFEC), offered beside it and used only
// when both ends take them. Inside the engine an accepted code is the
// release's FlexFEC-03 under the engine's own payload type, so that the
// engine makes the FlexFEC streams our registry (fec_registry.h) fills with
// our generators and receivers; the wire keeps our name and payload type.
//
//   offerer:  engine offer  -> OfferOurFec          -> wire offer
//   answerer: wire offer    -> EngineViewOfOffer    -> engine (chosen codes)
//             engine answer -> AnswerWithOurFec     -> wire answer
//   offerer:  wire answer   -> EngineViewOfAnswer   -> engine (accepted codes)
//
// Each works per video section on the description's text and leaves other
// sections and lines as they are. A code is chosen only in a section that
// also offers "flexfec-03" (the engine's FlexFEC stands for it).
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "media_engine/fec/fec_registry.h"

namespace vela::fec {

inline constexpr char kRsfecCodecName[] = "reed-solomon-fec";
inline constexpr char kRsFlexfecCodecName[] = "flexfec-rs-01";
inline constexpr char kFlexfecCodecName[] = "flexfec-03";

// One video section whose FEC is ours.
struct FecSdpSection {
  std::string mid;
  FecCode code = FecCode::kRsfec;
  int wire_payload_type = -1;    // our name's, on the wire
  int engine_payload_type = -1;  // the engine's flexfec-03 it stands for
};

// Offerer: each video section with "flexfec-03" also offers `codes`, in
// that order, under payload types the description does not use.
std::string OfferOurFec(const std::string& engine_offer, const std::vector<FecCode>& codes);

// Answerer: the offer without our codes, for the engine; `chosen` gets, per
// section offering "flexfec-03", the first of `codes` it offers.
std::string EngineViewOfOffer(const std::string& wire_offer, const std::vector<FecCode>& codes,
                              std::vector<FecSdpSection>* chosen);

// Answerer: the engine's "flexfec-03" of each chosen section renamed to our
// code under its offered payload type. A chosen section whose answer has no
// "flexfec-03" (the engine refused FlexFEC) leaves `chosen`.
std::string AnswerWithOurFec(const std::string& engine_answer, std::vector<FecSdpSection>* chosen);

// Offerer: the answer for the engine, each section that took one of our
// codes given "flexfec-03" back under the payload type of `engine_offer`;
// `accepted` gets those sections.
std::string EngineViewOfAnswer(const std::string& wire_answer, const std::string& engine_offer,
                               std::vector<FecSdpSection>* accepted);

// The description offering no FlexFEC-framed or RsFEC code in any video
// section ("flexfec-03" and ours dropped with their lines): what goes to a
// far end that is not to take the engine's FlexFEC-03 streams.
std::string WithoutFlexfec(const std::string& sdp);

// The mids of the video sections of `local` (this side's description) that
// send a track none of whose media SSRCs heads an FEC-FR group (a simulcast
// track the engine made, or a description edited): with "flexfec-03"
// negotiated there the engine's sender would have a FlexFEC stream of no
// SSRC, which stops the process at the release's checks.
std::vector<std::string> SendingWithoutFecFr(const std::string& local);

// `sdp` without "flexfec-03" (its payload type, with its rtpmap, fmtp and
// rtcp-fb lines) in the video sections whose mid is in `mids`; `removed`
// gets the mids that had it. Other sections and codes are left as they are.
std::string WithoutFlexfecIn(const std::string& sdp, const std::vector<std::string>& mids,
                             std::vector<std::string>* removed);

// The guard every description takes on its way to the engine: `sdp` (a
// local or a remote description) without "flexfec-03" in the video sections
// of `local` (this side's description; `sdp` itself for a local one) that
// send a track without its FEC-FR group, each removal logged once as a
// warning naming `which` ("local", "remote"); `sdp` itself otherwise.
std::string WithFlexfecOnlyForGroupedTracks(const std::string& sdp, const std::string& local, const char* which);

// The (media, FEC) SSRC pairs of the FEC-FR groups a section announces.
std::vector<std::pair<uint32_t, uint32_t>> FecFrGroups(const std::string& sdp, const std::string& mid);

// Registers what `sections` negotiated under their wire payload types, with
// `base`'s configuration and RsFEC values: the FEC-FR groups of `local` as
// streams the call whose send transport controller is `transport` sends,
// those of `remote` as streams the engine of `worker` receives (either key
// null: none of that side). Returns the entries made.
int RegisterNegotiatedFec(const std::vector<FecSdpSection>& sections, const std::string& local,
                          const std::string& remote, const void* transport, const rtc::Thread* worker,
                          const FecStreamEntry& base);

}  // namespace vela::fec
