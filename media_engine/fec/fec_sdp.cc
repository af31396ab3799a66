/*
 * Edits session descriptions as text so that FEC codes with names of their own can be negotiated
 * while the engine sees plain "flexfec-03". The public functions split the text into lines, change
 * the m= line and payload type lines of video sections, and join the result. An answerer passes
 * the list filled by EngineViewOfOffer on to AnswerWithOurFec; an offerer gives EngineViewOfAnswer
 * the engine's offer again, to recover its payload type. Another group of functions reads SSRC
 * groups to find sections where "flexfec-03" has to be withdrawn. RegisterNegotiatedFec finally
 * turns the negotiated sections and their FEC-FR groups into registry entries.
 */
#include "media_engine/fec/fec_sdp.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <set>

#include "media_engine/rtc_base/log.h"

namespace vela::fec {

namespace {

// A description as its session part and its media sections, line by line.
struct Description {
  std::vector<std::string> session;
  // Split opens a section on its "m=" line, so element 0 exists and is that line; the helpers
  // below index section[0] relying on this.
  std::vector<std::vector<std::string>> sections;
};

// Takes LF or CRLF line ends, drops empty lines and keeps a last line that has no line end.
Description Split(const std::string& sdp) {
  Description d;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (line.empty()) continue;
    // The new section is opened before the line is stored, which makes the "m=" line its first
    // element. Lines before the first "m=" go to the session part.
    if (line.rfind("m=", 0) == 0) d.sections.emplace_back();
    (d.sections.empty() ? d.session : d.sections.back()).push_back(std::move(line));
  }
  return d;
}

// Ends each line with CRLF, the last one too, so text that went through Split and Join can differ
// from its input even when no line was edited.
std::string Join(const Description& d) {
  std::string out;
  for (const auto& line : d.session) out += line + "\r\n";
  for (const auto& section : d.sections) {
    for (const auto& line : section) out += line + "\r\n";
  }
  return out;
}

bool IsVideo(const std::vector<std::string>& section) {
  return !section.empty() && section[0].rfind("m=video ", 0) == 0;
}

std::string Mid(const std::vector<std::string>& section) {
  for (const auto& line : section) {
    if (line.rfind("a=mid:", 0) == 0) return line.substr(6);
  }
  return std::string();
}

// The payload type of "a=rtpmap:<pt> <name>/...", or -1.
int PayloadTypeOf(const std::vector<std::string>& section, const char* name) {
  // The leading space and the trailing slash make the match cover the whole codec name: in
  // "a=rtpmap:118 flexfec-03/90000" the space is at index 12 and " flexfec-03/" is compared from
  // there.
  const std::string suffix = std::string(" ") + name + "/";
  for (const auto& line : section) {
    if (line.rfind("a=rtpmap:", 0) != 0) continue;
    const size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(space, suffix.size(), suffix) != 0) continue;
    char* end = nullptr;
    const long pt = strtol(line.c_str() + 9, &end, 10);
    // The number has to run right up to the space and fit RTP's 7 bits. A line that fails is
    // passed over and the search goes on, so the first well-formed match wins.
    if (end == line.c_str() + space && pt >= 0 && pt <= 127) return static_cast<int>(pt);
  }
  return -1;
}

// Any code but kRsfec maps to the RS FlexFEC name. A further code would need a case here and a
// place in the fixed lists of EngineViewOfOffer, EngineViewOfAnswer and WithoutFlexfec.
const char* NameOf(FecCode code) { return code == FecCode::kRsfec ? kRsfecCodecName : kRsFlexfecCodecName; }

// The payload type an "a=rtpmap:", "a=fmtp:" or "a=rtcp-fb:" line is about, or -1.
int LinePayloadType(const std::string& line) {
  for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
    const size_t n = strlen(prefix);
    if (line.compare(0, n, prefix) != 0) continue;
    char* end = nullptr;
    const long pt = strtol(line.c_str() + n, &end, 10);
    // A wildcard line such as "a=rtcp-fb:* nack" has no digits to parse and gives -1, so it stays
    // when a single payload type is removed or renamed.
    return end != line.c_str() + n && (*end == ' ' || *end == '\0') ? static_cast<int>(pt) : -1;
  }
  return -1;
}

// The m= line's formats (after port and protocol).
std::vector<std::string> Formats(const std::string& m_line, std::string* head) {
  // "m=video 9 UDP/TLS/RTP/SAVPF 96 97" gives the head "m=video 9 UDP/TLS/RTP/SAVPF" and the
  // formats "96" and "97". SetFormats puts the two back together.
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= m_line.size()) {
    size_t end = m_line.find(' ', start);
    if (end == std::string::npos) end = m_line.size();
    tokens.push_back(m_line.substr(start, end - start));
    start = end + 1;
  }
  const size_t kHead = 3;  // m=video, port, protocol
  *head = "";
  for (size_t i = 0; i < kHead && i < tokens.size(); ++i) *head += (i ? " " : "") + tokens[i];
  return tokens.size() > kHead ? std::vector<std::string>(tokens.begin() + kHead, tokens.end())
                               : std::vector<std::string>();
}

void SetFormats(std::vector<std::string>& section, const std::string& head, const std::vector<std::string>& formats) {
  std::string line = head;
  for (const auto& f : formats) line += " " + f;
  section[0] = line;
}

// `pt` must not be negative. LinePayloadType gives -1 for lines about no payload type, so passing
// -1 would drop "a=mid:", "a=ssrc:" and the like; callers test the result of PayloadTypeOf first.
void RemovePayloadType(std::vector<std::string>& section, int pt) {
  std::string head;
  std::vector<std::string> formats = Formats(section[0], &head);
  std::vector<std::string> kept;
  for (const auto& f : formats) {
    if (f != std::to_string(pt)) kept.push_back(f);
  }
  SetFormats(section, head, kept);
  std::vector<std::string> lines{section[0]};
  // Starts at 1 because the rewritten m= line is already in `lines`.
  for (size_t i = 1; i < section.size(); ++i) {
    if (LinePayloadType(section[i]) != pt) lines.push_back(section[i]);
  }
  section = std::move(lines);
}

// Renames payload type `from` to `to` named `name`: the m= line, its rtpmap
// and its feedback lines; its format parameters are the old codec's and go.
void RenamePayloadType(std::vector<std::string>& section, int from, int to, const char* name) {
  std::string head;
  std::vector<std::string> formats = Formats(section[0], &head);
  // The number is replaced in place, so the codec keeps its position in the m= line, which is its
  // rank in the order of preference.
  for (auto& f : formats) {
    if (f == std::to_string(from)) f = std::to_string(to);
  }
  SetFormats(section, head, formats);
  std::vector<std::string> lines{section[0]};
  for (size_t i = 1; i < section.size(); ++i) {
    const std::string& line = section[i];
    // As in RemovePayloadType, `from` must not be negative. An fmtp line of `from` matches none of
    // the branches below and is thereby dropped.
    if (LinePayloadType(line) != from) {
      lines.push_back(line);
    } else if (line.rfind("a=rtpmap:", 0) == 0) {
      lines.push_back("a=rtpmap:" + std::to_string(to) + " " + name + "/90000");
    } else if (line.rfind("a=rtcp-fb:", 0) == 0) {
      // Keeps the text from the first space on: with `to` 120, "a=rtcp-fb:118 transport-cc"
      // becomes "a=rtcp-fb:120 transport-cc".
      lines.push_back("a=rtcp-fb:" + std::to_string(to) + line.substr(line.find(' ')));
    }
  }
  section = std::move(lines);
}

void AddPayloadType(std::vector<std::string>& section, int pt, const char* name) {
  std::string head;
  std::vector<std::string> formats = Formats(section[0], &head);
  // Appended last, so the added code ranks below the formats already offered. The caller has to
  // pass a number that is still free.
  formats.push_back(std::to_string(pt));
  SetFormats(section, head, formats);
  size_t at = section.size();
  for (size_t i = 1; i < section.size(); ++i) {
    // Ends up just after the last line about a payload type, which keeps the new rtpmap with the
    // other codec lines; without such a line it goes at the end of the section.
    if (section[i].rfind("a=rtpmap:", 0) == 0 || LinePayloadType(section[i]) >= 0) at = i + 1;
  }
  section.insert(section.begin() + static_cast<std::ptrdiff_t>(at),
                 "a=rtpmap:" + std::to_string(pt) + " " + name + "/90000");
}

// Gathers numbers from all sections, audio included, because bundled sections share one transport
// and a number must not mean two codecs there. Formats that are not numbers, such as
// "webrtc-datachannel", are skipped.
std::set<int> UsedPayloadTypes(const Description& d) {
  std::set<int> used;
  for (const auto& section : d.sections) {
    std::string head;
    for (const auto& f : Formats(section[0], &head)) {
      char* end = nullptr;
      const long pt = strtol(f.c_str(), &end, 10);
      if (end != f.c_str() && *end == '\0') used.insert(static_cast<int>(pt));
    }
    for (const auto& line : section) {
      const int pt = LinePayloadType(line);
      if (pt >= 0) used.insert(pt);
    }
  }
  return used;
}

// A dynamic payload type nothing uses: 96..127, then 35..63.
int FreePayloadType(const std::set<int>& used) {
  // 64..95 is left out because, with RTP and RTCP on one port, those numbers look like RTCP: a
  // sender report's type 200 reads as the marker bit plus payload type 72.
  for (int pt = 96; pt <= 127; ++pt) {
    if (!used.count(pt)) return pt;
  }
  for (int pt = 35; pt <= 63; ++pt) {
    if (!used.count(pt)) return pt;
  }
  return -1;
}

}  // namespace

std::string OfferOurFec(const std::string& engine_offer, const std::vector<FecCode>& codes) {
  Description d = Split(engine_offer);
  std::set<int> used = UsedPayloadTypes(d);
  for (auto& section : d.sections) {
    if (!IsVideo(section) || PayloadTypeOf(section, kFlexfecCodecName) < 0) continue;
    for (FecCode code : codes) {
      // A code the section already names is not added again, so repeated entries in `codes` do no
      // harm.
      if (PayloadTypeOf(section, NameOf(code)) >= 0) continue;
      const int pt = FreePayloadType(used);
      if (pt < 0) break;
      // Reserves the number for the rest of the description. With 96 to 98 in use, two codes get
      // 99 and 100 in the first video section and 101 and 102 in the next.
      used.insert(pt);
      AddPayloadType(section, pt, NameOf(code));
    }
  }
  return Join(d);
}

std::string EngineViewOfOffer(const std::string& wire_offer, const std::vector<FecCode>& codes,
                              std::vector<FecSdpSection>* chosen) {
  chosen->clear();
  Description d = Split(wire_offer);
  for (auto& section : d.sections) {
    if (!IsVideo(section)) continue;
    const int flexfec = PayloadTypeOf(section, kFlexfecCodecName);
    bool picked = false;
    for (FecCode code : codes) {
      const int pt = PayloadTypeOf(section, NameOf(code));
      if (pt < 0) continue;
      // The order of `codes` decides, not the order in the offer. With "flexfec-03" at 118 and
      // RsFEC at 120, the entry records wire type 120 and engine type 118; it must be taken before
      // the removal below erases the 120.
      if (flexfec >= 0 && !picked) {
        chosen->push_back(FecSdpSection{Mid(section), code, pt, flexfec});
        picked = true;
      }
    }
    // The engine knows none of our names.
    for (FecCode code : {FecCode::kRsfec, FecCode::kRsFlexfec}) {
      // Both names are stripped, even a code missing from `codes` or a section where nothing was
      // picked.
      const int pt = PayloadTypeOf(section, NameOf(code));
      if (pt >= 0) RemovePayloadType(section, pt);
    }
  }
  return Join(d);
}

std::string AnswerWithOurFec(const std::string& engine_answer, std::vector<FecSdpSection>* chosen) {
  Description d = Split(engine_answer);
  std::vector<FecSdpSection> kept;
  for (auto& section : d.sections) {
    if (!IsVideo(section)) continue;
    const std::string mid = Mid(section);
    for (FecSdpSection& c : *chosen) {
      if (c.mid != mid) continue;
      const int flexfec = PayloadTypeOf(section, kFlexfecCodecName);
      // Leaving the loop here skips the push into `kept`, which is how a refused section drops out
      // of `chosen`.
      if (flexfec < 0) break;
      // The number in the engine's answer replaces the one noted from the offer, since it is the
      // one the engine uses. The rename then puts the offered wire type in its place, for example
      // 118 back to 120.
      c.engine_payload_type = flexfec;
      RenamePayloadType(section, flexfec, c.wire_payload_type, NameOf(c.code));
      kept.push_back(c);
      break;
    }
  }
  *chosen = std::move(kept);
  return Join(d);
}

std::string EngineViewOfAnswer(const std::string& wire_answer, const std::string& engine_offer,
                               std::vector<FecSdpSection>* accepted) {
  accepted->clear();
  const Description offer = Split(engine_offer);
  Description d = Split(wire_answer);
  for (auto& section : d.sections) {
    if (!IsVideo(section)) continue;
    const std::string mid = Mid(section);
    int engine_pt = -1;
    for (const auto& offered : offer.sections) {
      // The number comes from our engine's own offer, matched by mid, because that is the one
      // under which it knows FlexFEC.
      if (IsVideo(offered) && Mid(offered) == mid) engine_pt = PayloadTypeOf(offered, kFlexfecCodecName);
    }
    // The test below sees the section as edited so far. Once kRsfec has been renamed to
    // "flexfec-03", a kRsFlexfec in the same section finds that name present and is removed, so a
    // section yields at most one accepted entry.
    for (FecCode code : {FecCode::kRsfec, FecCode::kRsFlexfec}) {
      const int pt = PayloadTypeOf(section, NameOf(code));
      if (pt < 0) continue;
      // One FEC per section: ours only where the engine offered FlexFEC and
      // the answer took no XOR FlexFEC beside it.
      if (engine_pt < 0 || PayloadTypeOf(section, kFlexfecCodecName) >= 0) {
        RemovePayloadType(section, pt);
        continue;
      }
      RenamePayloadType(section, pt, engine_pt, kFlexfecCodecName);
      accepted->push_back(FecSdpSection{mid, code, pt, engine_pt});
    }
  }
  return Join(d);
}

std::string WithoutFlexfec(const std::string& sdp) {
  Description d = Split(sdp);
  bool changed = false;
  for (auto& section : d.sections) {
    if (!IsVideo(section)) continue;
    for (const char* name : {kFlexfecCodecName, kRsFlexfecCodecName, kRsfecCodecName}) {
      const int pt = PayloadTypeOf(section, name);
      if (pt < 0) continue;
      RemovePayloadType(section, pt);
      changed = true;
    }
  }
  // Returns the input itself when nothing was removed, so its line ends and empty lines survive.
  return changed ? Join(d) : sdp;
}

namespace {

// The SSRCs of "a=ssrc-group:<semantics> ..." lines, one list a group.
std::vector<std::vector<uint32_t>> Groups(const std::vector<std::string>& section, const std::string& semantics) {
  std::vector<std::vector<uint32_t>> groups;
  // The closing space keeps "FEC" from also matching "FEC-FR" lines.
  const std::string prefix = "a=ssrc-group:" + semantics + " ";
  for (const auto& line : section) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::vector<uint32_t> ssrcs;
    const char* p = line.c_str() + prefix.size();
    while (*p) {
      char* end = nullptr;
      const unsigned long ssrc = strtoul(p, &end, 10);
      // Checked before the cast, as unsigned long can be wider than 32 bits. Parsing stops at the
      // first bad token and keeps the SSRCs read before it.
      if (end == p || ssrc > 0xffffffffUL) break;
      ssrcs.push_back(static_cast<uint32_t>(ssrc));
      p = end;
      while (*p == ' ') ++p;
    }
    if (!ssrcs.empty()) groups.push_back(std::move(ssrcs));
  }
  return groups;
}

// Whether the section sends: not rejected, and sendrecv or sendonly (the
// default without a direction).
bool Sends(const std::vector<std::string>& section) {
  // Port 0 in the m= line is how SDP marks a rejected section.
  if (section[0].rfind("m=video 0 ", 0) == 0) return false;
  for (const auto& line : section) {
    if (line == "a=recvonly" || line == "a=inactive") return false;
  }
  return true;
}

// Whether each track the section sends has an FEC-FR group on one of its
// media SSRCs. A track is a "SIM" group's media SSRCs or one media SSRC
// (an SSRC a retransmission or FEC group names after its first is no
// track's); layers by rid with no SSRCs are a track without a group.
bool EachSentTrackHasFecFr(const std::vector<std::string>& section) {
  std::set<uint32_t> media;
  bool rid_send = false;
  for (const auto& line : section) {
    if (line.rfind("a=ssrc:", 0) == 0) {
      char* end = nullptr;
      const unsigned long ssrc = strtoul(line.c_str() + 7, &end, 10);
      // An SSRC usually has several "a=ssrc:" lines (cname, msid); the set counts it once.
      if (end != line.c_str() + 7 && ssrc <= 0xffffffffUL) media.insert(static_cast<uint32_t>(ssrc));
    } else if (line.rfind("a=rid:", 0) == 0 && line.find(" send") != std::string::npos) {
      rid_send = true;
    }
  }
  const auto fec_fr = Groups(section, "FEC-FR");
  for (const char* semantics : {"FID", "FEC-FR", "FEC"}) {
    for (const auto& group : Groups(section, semantics)) {
      // Removes the secondary streams. With SSRCs 1, 2 and 3, "FID 1 2" and "FEC-FR 1 3", only 1
      // is left as media.
      for (size_t i = 1; i < group.size(); ++i) media.erase(group[i]);
    }
  }
  if (media.empty()) return !rid_send;
  std::vector<std::vector<uint32_t>> tracks;
  std::set<uint32_t> in_sim;
  for (const auto& group : Groups(section, "SIM")) {
    std::vector<uint32_t> track;
    for (uint32_t ssrc : group) {
      if (media.count(ssrc)) track.push_back(ssrc);
      // Noted so that the loop below does not make simulcast layers tracks of their own. "SIM 1 2
      // 3" is one track, and a single group "FEC-FR 1 9" covers it; a further media SSRC 5 would
      // need its own group.
      in_sim.insert(ssrc);
    }
    if (!track.empty()) tracks.push_back(std::move(track));
  }
  for (uint32_t ssrc : media) {
    if (!in_sim.count(ssrc)) tracks.push_back({ssrc});
  }
  for (const auto& track : tracks) {
    bool grouped = false;
    for (const auto& group : fec_fr) {
      for (uint32_t ssrc : track) grouped = grouped || (group.size() == 2 && group[0] == ssrc);
    }
    if (!grouped) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> SendingWithoutFecFr(const std::string& local) {
  std::vector<std::string> mids;
  for (const auto& section : Split(local).sections) {
    if (IsVideo(section) && Sends(section) && !EachSentTrackHasFecFr(section)) mids.push_back(Mid(section));
  }
  return mids;
}

std::string WithoutFlexfecIn(const std::string& sdp, const std::vector<std::string>& mids,
                             std::vector<std::string>* removed) {
  // Cleared ahead of the early return, so the caller never reads mids left from a previous call.
  if (removed) removed->clear();
  if (mids.empty()) return sdp;
  Description d = Split(sdp);
  bool changed = false;
  for (auto& section : d.sections) {
    if (!IsVideo(section)) continue;
    const std::string mid = Mid(section);
    if (std::find(mids.begin(), mids.end(), mid) == mids.end()) continue;
    const int pt = PayloadTypeOf(section, kFlexfecCodecName);
    if (pt < 0) continue;
    RemovePayloadType(section, pt);
    changed = true;
    if (removed) removed->push_back(mid);
  }
  return changed ? Join(d) : sdp;
}

std::string WithFlexfecOnlyForGroupedTracks(const std::string& sdp, const std::string& local, const char* which) {
  // Looks for the name as an rtpmap line spells it, which spares descriptions without FlexFEC the
  // parsing.
  if (sdp.find(" flexfec-03/") == std::string::npos) return sdp;
  std::vector<std::string> removed;
  // The sections are judged by `local` but edited in `sdp`; the mid is what ties the two together.
  std::string out = WithoutFlexfecIn(sdp, SendingWithoutFecFr(local), &removed);
  for (const auto& mid : removed) {
    VELA_LOG(WARNING) << "flexfec-03 removed from video section " << mid << " of the " << which
                      << " description: a track sent there has no FEC-FR group";
  }
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> FecFrGroups(const std::string& sdp, const std::string& mid) {
  std::vector<std::pair<uint32_t, uint32_t>> groups;
  const Description d = Split(sdp);
  for (const auto& section : d.sections) {
    if (Mid(section) != mid) continue;
    for (const auto& group : Groups(section, "FEC-FR")) {
      // Groups with a single SSRC or a zero among the first two are passed over.
      // "a=ssrc-group:FEC-FR 1111 2222" gives the pair (1111, 2222).
      if (group.size() >= 2 && group[0] != 0 && group[1] != 0) groups.emplace_back(group[0], group[1]);
    }
  }
  return groups;
}

int RegisterNegotiatedFec(const std::vector<FecSdpSection>& sections, const std::string& local,
                          const std::string& remote, const void* transport, const rtc::Thread* worker,
                          const FecStreamEntry& base) {
  FecRegistry& registry = FecRegistry::Get();
  int made = 0;
  for (const FecSdpSection& section : sections) {
    // A fresh copy of `base` per section keeps one section's code and payload type out of the
    // next; the FEC SSRC is then set for each group just before it is registered.
    FecStreamEntry entry = base;
    entry.code = section.code;
    entry.payload_type = section.wire_payload_type;
    if (transport) {
      for (const auto& [media, fec_ssrc] : FecFrGroups(local, section.mid)) {
        entry.fec_ssrc = fec_ssrc;
        // The count is the sum of what the registry calls return, over both directions.
        made += registry.SetSend(transport, media, entry);
      }
    }
    if (worker) {
      for (const auto& [media, fec_ssrc] : FecFrGroups(remote, section.mid)) {
        entry.fec_ssrc = fec_ssrc;
        made += registry.SetReceive(worker, media, entry);
      }
    }
  }
  return made;
}

}  // namespace vela::fec
