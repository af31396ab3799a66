/*
 * Rewrites SDP text by cutting it into line views, recording edits per line index, and writing a
 * new string in which untouched lines are copied byte for byte. SplitSdpText supplies the lines,
 * ForEachSection hands over one media section at a time as an index range, and the section code
 * fills an SdpLineEdits that ApplySdpEdits turns into the result. The parsed pieces are
 * string_views into the input text, so that text must outlive them. No state is carried from one
 * call to the next, and an edit function that records no edit returns its input.
 */
#include "sdk/base/sdp_utils/sdp_utils.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_rtp_extensions.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

// One line of the text: its content without the line ending, and the range
// the line takes with its ending (a bare LF or CRLF).
struct SdpTextLine {
  // A view into the split text, not a copy. The ending takes end - begin - content.size() bytes: 0
  // for an unterminated last line, 1 for LF, 2 for CRLF.
  std::string_view content;
  size_t begin = 0;
  size_t end = 0;
};

// The ranges touch and cover the whole text, so copying every range in order reproduces the input.
// "v=0\r\ns=-" gives "v=0" with range [0, 5) and "s=-" with [5, 8). Blank lines stay in the list
// with empty content; an empty text gives no lines.
std::vector<SdpTextLine> SplitSdpText(std::string_view sdp) {
  std::vector<SdpTextLine> lines;
  lines.reserve(sdp.size() / 24 + 1);
  size_t begin = 0;
  while (begin < sdp.size()) {
    size_t lf = sdp.find('\n', begin);
    size_t end = lf == std::string_view::npos ? sdp.size() : lf + 1;
    size_t content_end = lf == std::string_view::npos ? sdp.size() : lf;
    // The content_end > begin test keeps an empty line from looking at a character before its own
    // start.
    if (content_end > begin && sdp[content_end - 1] == '\r') --content_end;
    lines.push_back(SdpTextLine{sdp.substr(begin, content_end - begin), begin, end});
    begin = end;
  }
  return lines;
}

// Only A to Z change; other bytes pass through, and the result does not depend on the locale.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Returns the offset of the first match in the original text, so callers reach the value behind a
// key by adding the key's length.
size_t FindNoCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The run of decimal digits at `pos` (empty when there is none); `pos` moves past it.
std::string_view TakeDigits(std::string_view text, size_t* pos) {
  size_t start = *pos;
  while (*pos < text.size() && IsDigit(text[*pos])) ++*pos;
  return text.substr(start, *pos - start);
}

// "a=rtpmap:<pt> <name>/<digits>...": the payload type and the name.
bool ParseRtpmapLine(std::string_view line, std::string_view* pt, std::string_view* name) {
  static constexpr std::string_view kPrefix = "a=rtpmap:";
  if (!StartsWithNoCase(line, kPrefix)) return false;
  size_t pos = kPrefix.size();
  *pt = TakeDigits(line, &pos);
  // At least one digit and then a blank are required. *pt may already be written when this returns
  // false, so callers read the outputs only after true.
  if (pt->empty() || pos >= line.size() || line[pos] != ' ') return false;
  size_t slash = line.find('/', pos + 1);
  // For "a=rtpmap:111 opus/48000/2" the name ends at the first slash, giving "opus", and the digit
  // checked is the 4 of 48000. A line without a clock rate does not count as a mapping.
  if (slash == std::string_view::npos || slash + 1 >= line.size() || !IsDigit(line[slash + 1])) return false;
  *name = line.substr(pos + 1, slash - pos - 1);
  return true;
}

// "a=fmtp:<rtx> apt=<pt>": a retransmission association.
bool ParseAptLine(std::string_view line, std::string_view* rtx, std::string_view* apt) {
  static constexpr std::string_view kPrefix = "a=fmtp:";
  static constexpr std::string_view kApt = " apt=";
  if (!StartsWithNoCase(line, kPrefix)) return false;
  size_t pos = kPrefix.size();
  *rtx = TakeDigits(line, &pos);
  // apt must be the first parameter, one blank after the payload type: "a=fmtp:97 apt=96" gives
  // rtx 97 and apt 96.
  if (rtx->empty() || !StartsWithNoCase(line.substr(pos), kApt)) return false;
  pos += kApt.size();
  *apt = TakeDigits(line, &pos);
  return !apt->empty();
}

// The payload type of "<prefix><pt> ..." lines (a=rtpmap:, a=fmtp:, a=rtcp-fb:).
std::string_view AttributePayloadType(std::string_view line) {
  static constexpr std::string_view kPrefixes[] = {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"};
  for (std::string_view prefix : kPrefixes) {
    if (!StartsWithNoCase(line, prefix)) continue;
    size_t pos = prefix.size();
    std::string_view pt = TakeDigits(line, &pos);
    // A wildcard line such as "a=rtcp-fb:* nack" has no digits here and yields the empty view, so
    // RewriteSection never drops it along with a payload type.
    if (!pt.empty() && pos < line.size() && line[pos] == ' ') return pt;
    return {};
  }
  return {};
}

// The parameters of each payload type's own "a=fmtp:<pt> " line (the first one).
std::unordered_map<std::string_view, std::string_view> FmtpParameters(const std::vector<SdpTextLine>& lines,
                                                                      size_t first, size_t last) {
  static constexpr std::string_view kPrefix = "a=fmtp:";
  std::unordered_map<std::string_view, std::string_view> parameters;
  for (size_t i = first; i < last; ++i) {
    std::string_view line = lines[i].content;
    if (!StartsWithNoCase(line, kPrefix)) continue;
    size_t pos = kPrefix.size();
    std::string_view pt = TakeDigits(line, &pos);
    if (pt.empty() || pos >= line.size() || line[pos] != ' ') continue;
    // emplace leaves an existing entry alone, which is what makes the first line of a payload type
    // win.
    parameters.emplace(pt, line.substr(pos + 1));
  }
  return parameters;
}

// 0 High, 1 Main, 2 any other H.264 profile.
int H264ProfileRank(std::string_view fmtp) {
  static constexpr std::string_view kKey = "profile-level-id=";
  size_t at = FindNoCase(fmtp, kKey);
  // A payload type without the key, or without any fmtp line (empty text), ranks with the other
  // profiles.
  if (at == std::string_view::npos) return 2;
  size_t pos = at + kKey.size();
  size_t end = pos;
  while (end < fmtp.size() && IsHexDigit(fmtp[end])) ++end;
  std::string_view hex = fmtp.substr(pos, end - pos);
  // At least six hex digits are needed, of which the first three decide: "640c1f" ranks 0,
  // "4d001f" ranks 1 and "42e01f" ranks 2. Lower ranks sort earlier.
  if (hex.size() <= 5) return 2;
  if (hex.substr(0, 3) == "640") return 0;
  if (hex.substr(0, 3) == "4d0") return 1;
  return 2;
}

// The value must be a 1 with no digit after it: "packetization-mode=1;..." is true, while
// "packetization-mode=10" and an absent key are false.
bool H264ModeOne(std::string_view fmtp) {
  static constexpr std::string_view kKey = "packetization-mode=";
  size_t at = FindNoCase(fmtp, kKey);
  if (at == std::string_view::npos) return false;
  std::string_view value = fmtp.substr(at + kKey.size());
  return !value.empty() && value[0] == '1' && (value.size() == 1 || !IsDigit(value[1]));
}

// Gathers the payload types mapped to `name` in text order; `seen` keeps a repeated number at its
// first place. For H264 the list is then reordered by profile and packetization mode. The results
// are views into the text behind `lines`.
std::vector<std::string_view> PayloadTypesIn(const std::vector<SdpTextLine>& lines, size_t first, size_t last,
                                             std::string_view name) {
  std::vector<std::string_view> result;
  std::unordered_set<std::string_view> seen;
  for (size_t i = first; i < last; ++i) {
    std::string_view pt, codec;
    if (ParseRtpmapLine(lines[i].content, &pt, &codec) && EqualsNoCase(codec, name) && seen.insert(pt).second)
      result.push_back(pt);
  }
  // Fewer than two entries cannot change order, so the fmtp lines are read only when a ranking is
  // needed.
  if (name != "H264" || result.size() < 2) return result;
  struct Ranked {
    int profile;
    int mode;
    std::string_view pt;
  };
  const std::unordered_map<std::string_view, std::string_view> fmtp_of = FmtpParameters(lines, first, last);
  std::vector<Ranked> ranked;
  ranked.reserve(result.size());
  for (std::string_view pt : result) {
    auto it = fmtp_of.find(pt);
    std::string_view fmtp = it == fmtp_of.end() ? std::string_view() : it->second;
    ranked.push_back(Ranked{H264ProfileRank(fmtp), H264ModeOne(fmtp) ? 0 : 1, pt});
  }
  // The sort must be stable, because entries with equal keys keep their text order. With 102
  // (42e01f, mode 1), 104 (42e01f, mode 0) and 98 (640c1f, mode 1) the keys are (2,0), (2,1) and
  // (0,0), so the result is 98, 102, 104.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.profile != b.profile ? a.profile < b.profile : a.mode < b.mode;
  });
  for (size_t i = 0; i < ranked.size(); ++i) result[i] = ranked[i].pt;
  return result;
}

// The first payload type of the section mapped to `name`.
std::optional<std::string_view> FirstPayloadType(const std::vector<SdpTextLine>& lines, size_t first, size_t last,
                                                 std::string_view name) {
  for (size_t i = first; i < last; ++i) {
    std::string_view pt, codec;
    if (ParseRtpmapLine(lines[i].content, &pt, &codec) && EqualsNoCase(codec, name)) return pt;
  }
  return std::nullopt;
}

// An empty `kind` matches any m= line, which is how ForEachSection finds where a section ends.
// Otherwise the kind must be followed by a blank or the end of the line, so "m=audiox 9" is not an
// audio line.
bool IsMediaLine(std::string_view line, std::string_view kind) {
  if (line.size() < 2 || line[0] != 'm' || line[1] != '=') return false;
  if (kind.empty()) return true;
  std::string_view rest = line.substr(2);
  return rest.size() >= kind.size() && rest.substr(0, kind.size()) == kind &&
         (rest.size() == kind.size() || rest[kind.size()] == ' ');
}

// Each blank separates, so "a  b" with two blanks gives "a", "" and "b", and a trailing blank
// gives an empty last token. The result has at least one element, even for an empty line; callers
// therefore check the count and, where it matters, for empty tokens.
std::vector<std::string_view> SplitAtBlanks(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t begin = 0;
  while (true) {
    size_t blank = line.find(' ', begin);
    tokens.push_back(line.substr(begin, blank == std::string_view::npos ? std::string_view::npos : blank - begin));
    if (blank == std::string_view::npos) break;
    begin = blank + 1;
  }
  return tokens;
}

// What the rewrite does to each line: keep it, drop it, or put a new text
// in its place (the line ending stays).
struct SdpLineEdits {
  // One flag per line index. It must be sized to the line count before ApplySdpEdits, which
  // indexes it without a bounds check.
  std::vector<uint8_t> drop;
  // New text by line index, without the final line ending. It may hold a line break inside, which
  // is how one line becomes two.
  std::unordered_map<size_t, std::string> replace;
};

std::string ApplySdpEdits(const std::string& sdp, const std::vector<SdpTextLine>& lines, const SdpLineEdits& edits) {
  std::string out;
  out.reserve(sdp.size() + 64);
  for (size_t i = 0; i < lines.size(); ++i) {
    // A dropped line is gone even when a replacement is recorded for it.
    if (edits.drop[i]) continue;
    auto it = edits.replace.find(i);
    if (it == edits.replace.end()) {
      out.append(sdp, lines[i].begin, lines[i].end - lines[i].begin);
      continue;
    }
    out += it->second;
    // The original ending is appended after the new text, so a CRLF line stays CRLF and an
    // unterminated last line stays unterminated.
    const size_t content_end = lines[i].begin + lines[i].content.size();
    out.append(sdp, content_end, lines[i].end - content_end);
  }
  return out;
}

// Rewrites one media section [first, last) whose m-line is lines[first].
// Returns false (and leaves `edits` untouched) when the section stays as it is.
bool RewriteSection(const std::vector<SdpTextLine>& lines, size_t first, size_t last,
                    const std::vector<std::string>& names, bool is_audio,
                    const std::shared_ptr<vela::media::MvxConfig>& config, std::optional<bool>* audio_red_on,
                    SdpLineEdits* edits) {
  // Retransmission associations of this section in text order; a repeated
  // retransmission payload type keeps its first association.
  std::unordered_map<std::string_view, std::vector<std::string_view>> rtx_by_apt;
  std::unordered_set<std::string_view> rtx_seen;
  for (size_t i = first; i < last; ++i) {
    std::string_view rtx, apt;
    if (ParseAptLine(lines[i].content, &rtx, &apt) && rtx_seen.insert(rtx).second) rtx_by_apt[apt].push_back(rtx);
  }
  // Looks up with find, so asking about a payload type without retransmission adds no map entry.
  // The shared empty vector allows returning a reference in both cases.
  auto rtx_of = [&](std::string_view pt) -> const std::vector<std::string_view>& {
    static const std::vector<std::string_view> kNone;
    auto it = rtx_by_apt.find(pt);
    return it == rtx_by_apt.end() ? kNone : it->second;
  };

  std::vector<std::string_view> fec_block;
  std::optional<std::string_view> audio_red;
  if (is_audio) {
    audio_red = FirstPayloadType(lines, first, last, "red");
  } else {
    for (std::string_view fec : {"red", "ulpfec"}) {
      // Only the first payload type of each name joins the block. RED and ULPFEC bring their
      // retransmission payloads with them here; the names in the next loop do not.
      if (auto pt = FirstPayloadType(lines, first, last, fec)) {
        fec_block.push_back(*pt);
        for (std::string_view rtx : rtx_of(*pt)) fec_block.push_back(rtx);
      }
    }
    for (std::string_view fec : {"flexfec-03", "flexfec-rs-01", "reed-solomon-fec"}) {
      if (auto pt = FirstPayloadType(lines, first, last, fec)) fec_block.push_back(*pt);
    }
  }

  // Codec payload types in preference order (names run least preferred
  // first); the retransmission payloads collect behind, least preferred
  // codec first.
  std::vector<std::vector<std::string_view>> per_name;
  per_name.reserve(names.size());
  for (const std::string& name : names) per_name.push_back(PayloadTypesIn(lines, first, last, name));
  std::vector<std::string_view> codecs;
  std::vector<std::string_view> rtx_tail;
  // Walking the names backwards puts the most preferred codec first, while each codec keeps the
  // order PayloadTypesIn gave it. With names {VP8, H264}, VP8 as 96 and H264 as 98, 102, the list
  // is 98 102 96.
  for (auto it = per_name.rbegin(); it != per_name.rend(); ++it) codecs.insert(codecs.end(), it->begin(), it->end());
  // The tail mirrors the codec list completely: names forward, payload types backward. If 97, 99
  // and 103 retransmit 96, 98 and 102 in the example above, the tail is 97 103 99.
  for (const auto& pts : per_name) {
    for (auto it = pts.rbegin(); it != pts.rend(); ++it) {
      for (std::string_view rtx : rtx_of(*it)) rtx_tail.push_back(rtx);
    }
  }

  const std::string_view mline = lines[first].content;
  if (codecs.empty()) {
    // A line of FEC payloads only (or none at all) cannot be negotiated.
    VELA_LOG(WARNING) << "No preferred codec in the section, m-line kept: " << mline;
    return false;
  }

  std::vector<std::string_view> payloads;
  if (audio_red) {
    // The configuration is asked only when a section with a preferred codec also maps RED, and at
    // most once per SetPreferredCodecs call. The cached answer gives all audio sections the same
    // decision.
    if (!audio_red_on->has_value()) {
      *audio_red_on = vela::media::GetMvxConfig(config)->GetAudioTransportConfig().red;
    }
    if (**audio_red_on) payloads.push_back(*audio_red);
  }
  payloads.insert(payloads.end(), codecs.begin(), codecs.end());
  payloads.insert(payloads.end(), fec_block.begin(), fec_block.end());
  payloads.insert(payloads.end(), rtx_tail.begin(), rtx_tail.end());
  // The dereference holds because audio_red_on was filled above whenever audio_red is set. With
  // the flag off, neither RED nor its retransmission payloads are added here.
  if (audio_red && **audio_red_on) {
    for (std::string_view rtx : rtx_of(*audio_red)) payloads.push_back(rtx);
  }
  // A payload type listed twice would make the line invalid.
  std::unordered_set<std::string_view> kept;
  // The first mention of a payload type decides its place. `kept` doubles as the lookup for what
  // the old m-line loses below.
  std::vector<std::string_view> unique;
  unique.reserve(payloads.size());
  for (std::string_view pt : payloads) {
    if (kept.insert(pt).second) unique.push_back(pt);
  }

  // The first three fields, such as "m=video", "9" and "UDP/TLS/RTP/SAVPF", are copied as they
  // stand; only the payload list behind them is rebuilt.
  std::vector<std::string_view> tokens = SplitAtBlanks(mline);
  if (tokens.size() < 3) {
    VELA_LOG(WARNING) << "Wrong SDP format description: " << mline;
    return false;
  }
  std::string new_line;
  new_line.reserve(mline.size() + 8);
  new_line.append(tokens[0]).append(" ").append(tokens[1]).append(" ").append(tokens[2]);
  for (std::string_view pt : unique) new_line.append(" ").append(pt);
  VELA_LOG(INFO) << "New m-line: " << new_line;

  std::unordered_set<std::string_view> dropped;
  // Only payload types listed in the old m-line can be dropped. With "96 97 100" and 96 and 97
  // kept, 100 is dropped; attribute lines for a number the m-line did not list stay.
  for (size_t i = 3; i < tokens.size(); ++i) {
    if (!kept.count(tokens[i])) dropped.insert(tokens[i]);
  }
  // This is the first write to `edits`. Both early returns lie above it, which keeps the promise
  // that false leaves `edits` untouched.
  edits->replace[first] = std::move(new_line);
  if (dropped.empty()) return true;
  for (size_t i = first + 1; i < last; ++i) {
    std::string_view pt = AttributePayloadType(lines[i].content);
    if (!pt.empty() && dropped.count(pt)) edits->drop[i] = 1;
  }
  return true;
}

}  // namespace

std::string SdpUtils::SetPreferredAudioCodecs(const std::string& sdp,
                                              const std::vector<AudioCodecType>& codecs,
                                              const std::shared_ptr<vela::media::MvxConfig>& config) {
  if (codecs.empty()) return sdp;
  std::vector<std::string> names;
  // Walked backwards because SetPreferredCodecs takes the least preferred name first. If no kind
  // has a name, the list stays empty, no section finds a codec, and the text comes back unchanged.
  for (auto it = codecs.rbegin(); it != codecs.rend(); ++it) {
    auto entry = std::find_if(std::begin(kAudioCodecNames), std::end(kAudioCodecNames),
                              [&](const auto& e) { return e.first == *it; });
    if (entry == std::end(kAudioCodecNames)) {
      VELA_LOG(WARNING) << "Preferred audio codec is not available.";
      continue;
    }
    names.emplace_back(entry->second);
  }
  return SetPreferredCodecs(sdp, names, true, config);
}

std::string SdpUtils::SetPreferredVideoCodecs(const std::string& sdp,
                                              const std::vector<VideoCodecType>& codecs,
                                              const std::shared_ptr<vela::media::MvxConfig>& config) {
  if (codecs.empty()) return sdp;
  std::vector<std::string> names;
  bool has_av1 = false;
  bool has_h264 = false;
  for (auto it = codecs.rbegin(); it != codecs.rend(); ++it) {
    auto entry = std::find_if(std::begin(kVideoCodecNames), std::end(kVideoCodecNames),
                              [&](const auto& e) { return e.first == *it; });
    if (entry == std::end(kVideoCodecNames)) {
      VELA_LOG(WARNING) << "Preferred video codec is not available.";
      continue;
    }
    names.emplace_back(entry->second);
    has_av1 = has_av1 || *it == VideoCodecType::AV1;
    has_h264 = has_h264 || *it == VideoCodecType::H264;
  }
  if (has_av1 && !has_h264) {
    VELA_LOG(WARNING) << "Do not support AV1 without H264. Adding H264.";
    // The front of the list is the least preferred place. Codecs {AV1, VP8} give names {VP8, AV1}
    // and here {H264, VP8, AV1}, so the m-line starts with AV1 and ends its codecs with H264.
    names.insert(names.begin(), "H264");
  }
  return SetPreferredCodecs(sdp, names, false, config);
}

namespace {

// Calls `visit(first, last)` for every media section of `kind`: lines
// [first, last), the m= line first.
template <class Visit>
void ForEachSection(const std::vector<SdpTextLine>& lines, std::string_view kind, Visit visit) {
  // Lines before the first m= line belong to no section and are never passed to `visit`.
  for (size_t first = 0; first < lines.size(); ++first) {
    if (!IsMediaLine(lines[first].content, kind)) continue;
    size_t last = first + 1;
    while (last < lines.size() && !IsMediaLine(lines[last].content, {})) ++last;
    visit(first, last);
    // The loop's ++first then lands on `last`, the next m= line; without the -1 a directly
    // following section of the same kind would be skipped.
    first = last - 1;
  }
}

}  // namespace

std::string SdpUtils::SetPreferredCodecs(const std::string& sdp,
                                         const std::vector<std::string>& names,
                                         bool is_audio,
                                         const std::shared_ptr<vela::media::MvxConfig>& config) {
  const std::string_view kind = is_audio ? "audio" : "video";
  const std::vector<SdpTextLine> lines = SplitSdpText(sdp);
  SdpLineEdits edits;
  edits.drop.assign(lines.size(), 0);
  // Lives outside the section callback so that the RED setting read for one audio section serves
  // the later ones.
  std::optional<bool> audio_red_on;
  bool found = false;
  bool changed = false;
  ForEachSection(lines, kind, [&](size_t first, size_t last) {
    found = true;
    // The compound assignment evaluates its right side each time. A short-circuiting || would stop
    // rewriting sections after the first change.
    changed |= RewriteSection(lines, first, last, names, is_audio, config, &audio_red_on, &edits);
  });
  if (!found) {
    VELA_LOG(WARNING) << "M-line is not found. SDP: " << vela::base::MaskSdpSecrets(sdp);
    return sdp;
  }
  return changed ? ApplySdpEdits(sdp, lines, edits) : sdp;
}

// Searches the whole text as one range, so sections are not told apart and a number mapped to the
// name in several of them appears once. The results are copied into strings and do not depend on
// `sdp` staying alive.
std::vector<std::string> SdpUtils::GetPayloadTypes(const std::string& sdp, const std::string& name) {
  const std::vector<SdpTextLine> lines = SplitSdpText(sdp);
  std::vector<std::string> result;
  for (std::string_view pt : PayloadTypesIn(lines, 0, lines.size(), name)) result.emplace_back(pt);
  return result;
}

std::string SdpUtils::RemoveAudioFidGroup(const std::string& sdp) {
  static constexpr std::string_view kGroup = "a=ssrc-group:FID ";
  static constexpr std::string_view kSsrc = "a=ssrc:";
  const std::vector<SdpTextLine> lines = SplitSdpText(sdp);
  SdpLineEdits edits;
  edits.drop.assign(lines.size(), 0);
  bool changed = false;
  ForEachSection(lines, "audio", [&](size_t first, size_t last) {
    // Collected per section, so an equal SSRC in another section is not affected. Removal needs a
    // second pass because a=ssrc lines may stand before the group line that names them.
    std::unordered_set<std::string_view> remove_ssrcs;
    for (size_t i = first + 1; i < last; ++i) {
      std::string_view line = lines[i].content;
      if (line.substr(0, kGroup.size()) != kGroup) continue;
      std::vector<std::string_view> ssrcs = SplitAtBlanks(line.substr(kGroup.size()));
      // A group of one SSRC names no retransmission stream.
      if (ssrcs.size() < 2 || ssrcs.back().empty()) continue;
      // For "a=ssrc-group:FID 1111 2222" the SSRC 2222 is recorded; its a=ssrc lines go and those
      // of 1111 stay.
      remove_ssrcs.insert(ssrcs.back());
      edits.drop[i] = 1;
      changed = true;
      VELA_LOG(INFO) << "Found remove group ssrc: " << ssrcs.back();
    }
    if (!remove_ssrcs.empty()) {
      for (size_t i = first + 1; i < last; ++i) {
        std::string_view line = lines[i].content;
        if (line.substr(0, kSsrc.size()) != kSsrc) continue;
        std::string_view rest = line.substr(kSsrc.size());
        // The SSRC is compared as a whole token, so removing 222 leaves 2222 alone. Without a
        // blank, the rest of the line is the token.
        std::string_view ssrc = rest.substr(0, rest.find(' '));
        if (remove_ssrcs.count(ssrc)) edits.drop[i] = 1;
      }
    }
  });
  return changed ? ApplySdpEdits(sdp, lines, edits) : sdp;
}

std::string SdpUtils::RemoveVideoNack(const std::string& sdp) {
  static constexpr std::string_view kFeedback = "a=rtcp-fb:";
  const std::vector<SdpTextLine> lines = SplitSdpText(sdp);
  SdpLineEdits edits;
  edits.drop.assign(lines.size(), 0);
  bool changed = false;
  ForEachSection(lines, "video", [&](size_t first, size_t last) {
    for (size_t i = first + 1; i < last; ++i) {
      const std::string_view line = lines[i].content;
      if (!StartsWithNoCase(line, kFeedback)) continue;
      const std::vector<std::string_view> fields = SplitAtBlanks(line.substr(kFeedback.size()));
      // The field count tells generic feedback from the specific kinds: "96 nack" has two fields
      // and goes, "96 nack pli" has three and stays.
      if (fields.size() != 2 || !EqualsNoCase(fields[1], "nack")) continue;
      edits.drop[i] = 1;
      changed = true;
    }
  });
  return changed ? ApplySdpEdits(sdp, lines, edits) : sdp;
}

namespace {

// "<name>=<value>" parameters of an a=fmtp line, separated by ';'.
std::vector<std::string_view> SplitFmtpParameters(std::string_view parameters) {
  std::vector<std::string_view> result;
  size_t begin = 0;
  // After the last item begin becomes size + 1, which ends the loop. Empty items are skipped, so
  // "minptime=10; useinbandfec=1;" gives two items without surrounding blanks.
  while (begin <= parameters.size()) {
    size_t end = parameters.find(';', begin);
    if (end == std::string_view::npos) end = parameters.size();
    std::string_view item = parameters.substr(begin, end - begin);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) result.push_back(item);
    begin = end + 1;
  }
  return result;
}

// Compares the whole name before '=', whatever the value; an item without '=' is taken as the name
// itself.
bool IsStereoParameter(std::string_view item) {
  const std::string_view name = item.substr(0, item.find('='));
  return EqualsNoCase(name, "stereo") || EqualsNoCase(name, "sprop-stereo");
}

}  // namespace

std::string SdpUtils::SetOpusStereo(const std::string& sdp, bool stereo) {
  static constexpr std::string_view kFmtp = "a=fmtp:";
  static constexpr std::string_view kStereoParameters = "stereo=1;sprop-stereo=1";
  const std::vector<SdpTextLine> lines = SplitSdpText(sdp);
  SdpLineEdits edits;
  edits.drop.assign(lines.size(), 0);
  bool changed = false;
  ForEachSection(lines, "audio", [&](size_t first, size_t last) {
    for (std::string_view pt : PayloadTypesIn(lines, first, last, "opus")) {
      // The closing blank is part of the prefix, so payload type 11 does not match the line of
      // 111.
      const std::string prefix = std::string(kFmtp) + std::string(pt) + " ";
      std::optional<size_t> fmtp_line;
      std::optional<size_t> rtpmap_line;
      for (size_t i = first + 1; i < last; ++i) {
        std::string_view line_pt, codec;
        if (!rtpmap_line && ParseRtpmapLine(lines[i].content, &line_pt, &codec) && line_pt == pt) rtpmap_line = i;
        if (!fmtp_line && StartsWithNoCase(lines[i].content, prefix)) fmtp_line = i;
      }
      if (!fmtp_line) {
        // Mono has nothing to remove when there is no fmtp line.
        if (!stereo || !rtpmap_line) continue;
        // The new line follows the a=rtpmap line, with that line's ending.
        const SdpTextLine& rtpmap = lines[*rtpmap_line];
        const size_t content_end = rtpmap.begin + rtpmap.content.size();
        std::string ending = sdp.substr(content_end, rtpmap.end - content_end);
        // An unterminated last line has no ending to copy, yet the two lines still need a
        // separator between them.
        if (ending.empty()) ending = "\r\n";
        edits.replace[*rtpmap_line] = std::string(rtpmap.content) + ending + prefix + std::string(kStereoParameters);
        changed = true;
        continue;
      }
      const std::string_view content = lines[*fmtp_line].content;
      std::string parameters;
      bool had_stereo = false;
      // Existing stereo parameters are filtered out before the new pair is appended, so neither is
      // listed twice. With stereo on, "minptime=10;stereo=0;useinbandfec=1" becomes
      // "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1".
      for (std::string_view item : SplitFmtpParameters(content.substr(prefix.size()))) {
        if (IsStereoParameter(item)) {
          had_stereo = true;
          continue;
        }
        if (!parameters.empty()) parameters += ';';
        parameters.append(item);
      }
      if (stereo) {
        if (!parameters.empty()) parameters += ';';
        parameters.append(kStereoParameters);
      } else if (!had_stereo) {
        // Leaves a line without stereo parameters exactly as written; rebuilding it could alter
        // blanks around the separators.
        continue;
      }
      const std::string rewritten = prefix + parameters;
      if (rewritten == content) continue;
      changed = true;
      // Reached only for mono, since the stereo branch always appends its pair.
      if (parameters.empty()) {
        edits.drop[*fmtp_line] = 1;
      } else {
        edits.replace[*fmtp_line] = rewritten;
      }
    }
  });
  return changed ? ApplySdpEdits(sdp, lines, edits) : sdp;
}

namespace {

constexpr std::string_view kExtmapPrefix = "a=extmap:";
constexpr std::string_view kMidPrefix = "a=mid:";
// The one-byte form of RTP header extensions reserves id 15, so 14 is the highest usable one.
constexpr int kMaxOneByteExtensionId = 14;

// An a=extmap line's id and URI ("a=extmap:<id>[/<direction>] <uri> ...").
bool ParseExtmapLine(std::string_view line, int* id, std::string_view* uri) {
  if (line.substr(0, kExtmapPrefix.size()) != kExtmapPrefix) return false;
  const std::vector<std::string_view> fields = SplitAtBlanks(line.substr(kExtmapPrefix.size()));
  if (fields.size() < 2) return false;
  const std::string_view number = fields[0].substr(0, fields[0].find('/'));
  // The length limit keeps the sum below within an int; the largest value is 999. In "3/sendonly"
  // only the "3" is read.
  if (number.empty() || number.size() > 3) return false;
  int value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *id = value;
  *uri = fields[1];
  return true;
}

// What an audio section [first, last) holds of the extension: its mid, the
// media extension's id (0: none), its last a=extmap line.
struct ExtmapReading {
  std::string_view mid;
  int media_extension = 0;
  // An index into the full line list, not relative to the section.
  std::optional<size_t> last_extmap;
};

ExtmapReading ReadExtmaps(const std::vector<SdpTextLine>& lines, size_t first, size_t last) {
  ExtmapReading reading;
  for (size_t i = first + 1; i < last; ++i) {
    const std::string_view line = lines[i].content;
    if (line.substr(0, kMidPrefix.size()) == kMidPrefix) reading.mid = line.substr(kMidPrefix.size());
    int id = 0;
    std::string_view uri;
    if (!ParseExtmapLine(line, &id, &uri)) continue;
    reading.last_extmap = i;
    // Since 0 stands for none, a mapping with id 0 counts as if the extension were missing.
    if (uri == vela::media::kRtpExtensionMediaExtensionDataUri) reading.media_extension = id;
  }
  return reading;
}

}  // namespace

std::string SdpUtils::AddMediaExtension(const std::string& sdp, const std::string& offer) {
  std::unordered_map<std::string, int> offered;  // the offer's id by mid
  if (!offer.empty()) {
    const std::vector<SdpTextLine> offer_lines = SplitSdpText(offer);
    ForEachSection(offer_lines, "audio", [&](size_t first, size_t last) {
      const ExtmapReading reading = ReadExtmaps(offer_lines, first, last);
      // Sections without an a=mid line share the empty key, and a later section replaces an
      // earlier one with the same mid.
      if (reading.media_extension) offered[std::string(reading.mid)] = reading.media_extension;
    });
  }
  const std::vector<SdpTextLine> lines = SplitSdpText(sdp);
  // An offer's id: bundled sections share one id space, so an id is free
  // only when no line of the text maps it; the one another audio section
  // already gives the extension is kept.
  std::unordered_set<int> used;
  int free_id = 0;
  // Runs over every line, video sections and session-level lines included, because the ids are
  // shared.
  for (const SdpTextLine& line : lines) {
    int id = 0;
    std::string_view uri;
    if (!ParseExtmapLine(line.content, &id, &uri)) continue;
    used.insert(id);
    if (uri == vela::media::kRtpExtensionMediaExtensionDataUri) free_id = id;
  }
  // Skipped when the extension already has an id in the text. With ids 1, 2 and 4 in use the
  // result is 3; with 1 to 14 all in use it stays 0 and an offer gains nothing.
  for (int candidate = 1; candidate <= kMaxOneByteExtensionId && !free_id; ++candidate)
    if (!used.count(candidate)) free_id = candidate;
  SdpLineEdits edits;
  edits.drop.assign(lines.size(), 0);
  bool changed = false;
  ForEachSection(lines, "audio", [&](size_t first, size_t last) {
    const ExtmapReading reading = ReadExtmaps(lines, first, last);
    if (reading.media_extension) return;
    int id = free_id;
    if (!offer.empty()) {
      const auto it = offered.find(std::string(reading.mid));
      // An offered id that this text already maps to something would clash, so it is refused; 0
      // means the section is left alone.
      id = it != offered.end() && !used.count(it->second) ? it->second : 0;
    }
    if (!id) return;
    // Without any a=extmap line the section's last line is the anchor. For a section of one line
    // that is the m= line itself, so the index never falls outside the section.
    const size_t anchor = reading.last_extmap.value_or(last - 1);
    const SdpTextLine& line = lines[anchor];
    const size_t content_end = line.begin + line.content.size();
    std::string ending = sdp.substr(content_end, line.end - content_end);
    if (ending.empty()) ending = "\r\n";
    // The new line takes the anchor's ending (which ApplySdpEdits puts after
    // it); a last line without one gets none either.
    edits.replace[anchor] = std::string(line.content) + ending + std::string(kExtmapPrefix) + std::to_string(id) +
                            " " + vela::media::kRtpExtensionMediaExtensionDataUri;
    changed = true;
  });
  return changed ? ApplySdpEdits(sdp, lines, edits) : sdp;
}

}  // namespace zuv::base
