/*
 * Rewrites the offer and the answer so that the far end sees our FEC codec while the engine sees
 * only its own, and enters the agreed streams in the process-wide FecRegistry. WireOffer keeps the
 * engine's offer, EngineAnswer needs it to translate the answer back, and RegisterTrack relies on
 * the payload type and code that answer left behind, so the calls go in that order. The send
 * transport is the registry key for sent streams and the worker thread the key for received ones.
 */
#include "sdk/base/pc_channel/server_fec.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/fec/fec_sdp.h"
#include "media_engine/pc/sent_key_frame.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {

ServerFec::~ServerFec() {
  if (transport_) vela::fec::FecRegistry::Get().ClearSend(transport_);
}

std::string ServerFec::WireOffer(const std::string& engine_offer,
                                 const std::shared_ptr<vela::media::MvxConfig>& config) {
  // Cleared first: an empty engine_offer_ tells EngineAnswer that the last offer was not rewritten
  // and the answer passes through.
  engine_offer_.clear();
  // Off, the engine's FlexFEC-03 (on since the factory was made, see
  // PeerConnectionDependencyFactory) is not offered either.
  if (!config || !config->GetVideoFecConfigV2().enable_fec) return vela::fec::WithoutFlexfec(engine_offer);
  const std::string wire = vela::fec::OfferOurFec(engine_offer, {vela::fec::FecCode::kRsfec});
  // Kept only if the rewriting changed something; an offer without a section to extend counts as
  // not ours.
  if (wire != engine_offer) engine_offer_ = engine_offer;
  return wire;
}

std::string ServerFec::EngineAnswer(const std::string& wire_answer, webrtc::PeerConnectionInterface* pc,
                                    const rtc::Thread* worker,
                                    const std::shared_ptr<vela::media::MvxConfig>& config) {
  // Both are reset before any return, so an answer that declines our FEC leaves accepted() false
  // and RegisterTrack registers nothing.
  registered_ = 0;
  payload_type_ = -1;
  if (engine_offer_.empty()) return wire_answer;
  std::vector<vela::fec::FecSdpSection> accepted;
  const std::string engine_answer = vela::fec::EngineViewOfAnswer(wire_answer, engine_offer_, &accepted);
  if (accepted.empty()) return engine_answer;
  payload_type_ = accepted.front().wire_payload_type;
  rs_flexfec_ = accepted.front().code == vela::fec::FecCode::kRsFlexfec;
  // May stay null, without a connection or before it has a transport; RegisterTrack then looks
  // again when a sent track is added.
  const void* transport = pc ? vela::media::ConnectionSendTransport(pc) : nullptr;
  if (transport) {
    // The old transport's entries go before the pointer is overwritten, since the destructor
    // clears only the last one.
    if (transport_ && transport_ != transport) vela::fec::FecRegistry::Get().ClearSend(transport_);
    transport_ = transport;
    vela::fec::FecRegistry::Get().SetNegotiated(transport);
  }
  vela::fec::FecStreamEntry base;
  base.config = config;
  registered_ = vela::fec::RegisterNegotiatedFec(accepted, engine_offer_, wire_answer, transport, worker, base);
  VELA_LOG(INFO) << "reed-solomon-fec accepted in " << accepted.size() << " section(s), " << registered_
                 << " stream(s) registered";
  return engine_answer;
}

namespace {

// The enabled layers of a simulcast table, lowest first.
std::vector<vela::media::SimulcastLayer> Enabled(const std::vector<vela::media::SimulcastLayer>& table) {
  std::vector<vela::media::SimulcastLayer> on;
  for (const auto& layer : table) {
    if (layer.enable) on.push_back(layer);
  }
  return on;
}

// The encoding range of each of `primaries` (a "SIM" group, lowest layer
// first): the configuration's enabled camera layers, or its screen layers,
// whichever has as many; none known otherwise (an unlayered stream too).
std::vector<std::pair<uint32_t, uint32_t>> LayerRanges(const std::vector<uint32_t>& primaries,
                                                       const vela::media::MvxConfig* config) {
  // With three primaries, a camera table with three enabled layers is taken; with two enabled
  // there, the screen table is tried. If neither count fits, the result is empty, so it holds
  // either no range or exactly one for each primary.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  if (!config || primaries.size() < 2) return ranges;
  const vela::media::SimulcastConfig simulcast = config->GetSimulcastConfig();
  for (const auto* table : {&simulcast.camera_bitrate_table, &simulcast.screen_bitrate_table}) {
    const auto on = Enabled(*table);
    if (on.size() != primaries.size()) continue;
    for (const auto& layer : on) {
      // From kilobits to bits per second: 150 becomes 150000. A negative setting becomes 0 before
      // the unsigned cast, which would otherwise make it huge.
      ranges.emplace_back(static_cast<uint32_t>(std::max(0, layer.min_bitrate_kpbs)) * 1000,
                          static_cast<uint32_t>(std::max(0, layer.max_bitrate_kpbs)) * 1000);
    }
    // The first fitting table wins, so the camera layers are used when both have the right count.
    break;
  }
  return ranges;
}

}  // namespace

int ServerFec::RegisterTrack(const cricket::StreamParams& params, bool send, webrtc::PeerConnectionInterface* pc,
                             const rtc::Thread* worker, const std::shared_ptr<vela::media::MvxConfig>& config) {
  if (!accepted()) return 0;
  const void* transport = transport_;
  // A sent simulcast track's layers, each with its encoding range for its
  // own protection controller.
  std::vector<uint32_t> primaries;
  for (const cricket::SsrcGroup& group : params.ssrc_groups) {
    if (group.semantics == cricket::kSimSsrcGroupSemantics) primaries = group.ssrcs;
  }
  const auto ranges = send ? LayerRanges(primaries, config.get()) : std::vector<std::pair<uint32_t, uint32_t>>();
  int made = 0;
  for (const cricket::SsrcGroup& group : params.ssrc_groups) {
    // A usable group is a pair: the media SSRC first, its FEC SSRC second.
    if (group.semantics != cricket::kFecFrSsrcGroupSemantics || group.ssrcs.size() != 2) continue;
    vela::fec::FecStreamEntry entry;
    entry.code = rs_flexfec_ ? vela::fec::FecCode::kRsFlexfec : vela::fec::FecCode::kRsfec;
    entry.payload_type = payload_type_;
    entry.fec_ssrc = group.ssrcs[1];
    entry.config = config;
    // The index is valid in both lists because ranges is empty or as long as primaries. A media
    // SSRC outside the simulcast group leaves the entry's bitrates at their defaults.
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (primaries[i] != group.ssrcs[0]) continue;
      entry.min_bitrate_bps = ranges[i].first;
      entry.max_bitrate_bps = ranges[i].second;
    }
    auto& registry = vela::fec::FecRegistry::Get();
    if (send) {
      // The transport found here is also kept in transport_, so that later tracks use it and the
      // destructor clears its entries.
      if (!transport && pc) {
        transport = vela::media::ConnectionSendTransport(pc);
        if (transport) {
          transport_ = transport;
          registry.SetNegotiated(transport);
        }
      }
      if (transport) made += registry.SetSend(transport, group.ssrcs[0], entry);
    } else if (worker) {
      made += registry.SetReceive(worker, group.ssrcs[0], entry);
    }
  }
  return made;
}

}  // namespace zuv::base
