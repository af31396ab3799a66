#include "sdk/conference/client/onepc_stream_info.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/conference/client/conference_remote_stream.h"
#include "sdk/conference/client/sio_message_json.h"

namespace zuv::conference {
namespace {

using Node = sio::message::ptr;
using Elements = std::vector<Node>;
using zuv::base::AudioCodecSpec;
using zuv::base::VideoCodecSpec;
using zuv::base::VideoResolution;

// Deepest nesting of containers under `root` (1 for a flat object), counted
// without recursion and only until it passes `limit`.
int NestingDepth(const Node& root, int limit) {
  int deepest = 0;
  std::vector<std::pair<const sio::message*, int>> pending{{root.get(), 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node) continue;
    const bool array = node->get_flag() == sio::message::flag_array;
    if (!array && node->get_flag() != sio::message::flag_object) continue;
    if (depth > deepest) deepest = depth;
    if (deepest > limit) break;
    if (array) {
      for (const Node& child : node->get_vector()) pending.emplace_back(child.get(), depth + 1);
    } else {
      for (const auto& [key, child] : node->get_map()) pending.emplace_back(child.get(), depth + 1);
    }
  }
  return deepest;
}

// A bitrate multiplier text: one marker character ("x"), then a finite,
// non-negative decimal number.
bool ParseMultiplier(const std::string& text, double* value) {
  if (text.size() < 2) return false;
  const char* begin = text.c_str() + 1;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(begin, &end);
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(parsed) || parsed < 0) return false;
  *value = parsed;
  return true;
}

// A bitrate text: an optional sign, then the leading digits (0 when none);
// false when the value does not fit or is negative.
bool ParseBitrateText(const std::string& text, uint64_t* value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t result = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (negative && result != 0) return false;
  *value = result;
  return true;
}

// The member `key` of `object` when it is there with the kind `kind`; one
// look-up (the readers below are on the path of every stream record).
const Node* MemberOf(const Node& object, std::string_view key, sio::message::flag kind) {
  const Node* member = SioFind(object, key);
  return member && (*member)->get_flag() == kind ? member : nullptr;
}

int32_t AudioCodecOf(const std::string& name) {
  if (name.empty()) return zuv::base::kAudioCodecUnknown;
  return static_cast<int32_t>(zuv::base::AudioCodecFromName(name));
}

int32_t VideoCodecOf(const std::string& name) {
  return static_cast<int32_t>(zuv::base::VideoCodecFromName(name));
}

// Typed reads of one record. The first fault logs its error line and marks
// the record ignored; the reads after it answer false.
class RecordReader {
 public:
  explicit RecordReader(const OnePcStreamInfoOptions& options) : options_(options) {}

  const OnePcStreamInfoOptions& options() const { return options_; }
  bool ok() const { return ok_; }
  void SetId(const std::string& id) { id_ = id; }

  bool Fail(const std::string& line) {
    if (ok_) VELA_LOG(ERROR) << line;
    ok_ = false;
    return false;
  }
  bool Invalid(std::string_view key, std::string_view where) {
    return Fail("Invalid \"" + std::string(key) + "\" in " + std::string(where) + " of stream " + id_ +
                ", this stream will be ignored.");
  }

  // The text of a member used only when it is a string.
  static void OptionalText(const Node& object, std::string_view key, std::string* out) {
    if (const Node* member = MemberOf(object, key, sio::message::flag_string)) *out = (*member)->get_string();
  }

  // An integer node within [low, high]; false (and the record ignored) otherwise.
  bool IntIn(const Node& node, int64_t low, int64_t high, std::string_view key, std::string_view where,
             int64_t* out) {
    if (!ok_) return false;
    if (!IsNodeOf(node, sio::message::flag_integer) || node->get_int() < low || node->get_int() > high) {
      return Invalid(key, where);
    }
    *out = node->get_int();
    return true;
  }
  bool Ssrc(const Node& node, std::string_view key, std::string_view where, uint32_t* out) {
    int64_t value = 0;
    if (!IntIn(node, 0, std::numeric_limits<uint32_t>::max(), key, where, &value)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
  }
  bool Count(const Node& node, std::string_view key, std::string_view where, uint64_t* out) {
    int64_t value = 0;
    if (!IntIn(node, 0, std::numeric_limits<int64_t>::max(), key, where, &value)) return false;
    *out = static_cast<uint64_t>(value);
    return true;
  }
  // A member that, when present, must be a non-negative integer.
  bool OptionalCount(const Node& object, std::string_view key, std::string_view where, uint64_t* out) {
    const Node* member = SioFind(object, key);
    if (!member) return ok_;
    return Count(*member, key, where, out);
  }
  // The elements of a member that, when present, must be an array.
  const Elements* Array(const Node& object, std::string_view key, std::string_view where) {
    static const Elements kNone;
    if (!ok_) return &kNone;
    const Node* member = SioFind(object, key);
    if (!member) return &kNone;
    if (!IsNodeOf(*member, sio::message::flag_array)) {
      Invalid(key, where);
      return &kNone;
    }
    return &(*member)->get_vector();
  }
  // The SSRC of a group member: used only when it is an integer node, and
  // then it must be an SSRC.
  bool GroupSsrc(const Node& group, std::string_view key, std::string_view where, uint32_t* out) {
    *out = 0;
    const Node* member = MemberOf(group, key, sio::message::flag_integer);
    if (!member) return ok_;
    return Ssrc(*member, key, where, out);
  }

  // "ssrc" and "ssrcGroup" of a track description.
  bool Ssrcs(const Node& track, bool video, OnePcTrackInfo& out) {
    const std::string where = video ? "video info" : "audio info";
    for (const Node& element : *Array(track, "ssrc", where)) {
      uint32_t ssrc = 0;
      if (!Ssrc(element, "ssrc", where, &ssrc)) return false;
      out.ssrcs.push_back(ssrc);
    }
    const Elements& groups = *Array(track, "ssrcGroup", where);
    const size_t bound = video ? kMaxVideoSsrcGroups : kMaxAudioSsrcGroups;
    if (groups.size() > bound) {
      return Fail("Too many ssrc groups in " + where + " of stream " + id_ + " (" + std::to_string(groups.size()) +
                  ", at most " + std::to_string(bound) + "), this stream will be ignored.");
    }
    for (const Node& element : groups) {
      if (!IsNodeOf(element, sio::message::flag_object)) return Invalid("ssrcGroup", where);
      SsrcGroup group;
      if (!GroupSsrc(element, "ssrc", where, &group.ssrc) || !GroupSsrc(element, "rtxSsrc", where, &group.rtx_ssrc)) {
        return false;
      }
      if (video && options_.enable_fec && !GroupSsrc(element, "fecSsrc", where, &group.fec_ssrc)) return false;
      if (group.ssrc != 0) out.ssrc_groups.push_back(group);
    }
    return ok_;
  }

  // "status", "trackId", "msid", "source" of a track description.
  void Words(const Node& track, const std::string& stream_id, OnePcTrackInfo& out) const {
    OptionalText(track, "status", &out.status);
    OptionalText(track, "trackId", &out.track_id);
    OptionalText(track, "msid", &out.msid);
    OptionalText(track, "source", &out.source);
    if (!out.track_id.empty()) out.track_label = stream_id + "-" + out.track_id;
  }

 private:
  const OnePcStreamInfoOptions& options_;
  std::string id_;
  bool ok_ = true;
};

bool ParseAudio(const Node& audio, RecordReader& r, OnePcStreamInfo& s) {
  r.Words(audio, s.id, s.audio);
  if (!r.Ssrcs(audio, false, s.audio)) return false;
  Node format = SioMember(audio, "format");
  if (!IsNodeOf(format, sio::message::flag_object)) return r.Fail("Invalid audio format info in media info");
  const Node* codec = MemberOf(format, "codec", sio::message::flag_string);
  if (!codec) {
    // A big conference may announce forwarded audio without its codec.
    if (s.mixed || !r.options().optimize_big_conference) return r.Fail("codec name in audio info invalid.");
    VELA_LOG(ERROR) << "codec name in audio info invalid.";
  }
  AudioCodecSpec main;
  main.codec = AudioCodecOf(codec ? (*codec)->get_string() : std::string());
  if (!r.OptionalCount(format, "sampleRate", "audio format", &main.clock_rate) ||
      !r.OptionalCount(format, "channelNum", "audio format", &main.channel_count)) {
    return false;
  }
  s.settings.audio = main;
  s.capabilities.audio_codecs.push_back(main);

  Node optional = SioMember(audio, "optional");
  if (!IsNodeOf(optional, sio::message::flag_object)) {
    VELA_LOG(INFO) << "No optional audio info available";
  } else if (!SioIs(optional, "format", sio::message::flag_array)) {
    VELA_LOG(INFO) << "Invalid optional audio info";
  } else {
    for (const Node& element : SioMember(optional, "format")->get_vector()) {
      if (!SioIs(element, "codec", sio::message::flag_string)) {
        return r.Fail("codec name in optional audio info invalid.");
      }
      std::string name = SioText(element, "codec");
      if (name == "nellymoser") name = "asao";
      AudioCodecSpec entry;
      entry.codec = AudioCodecOf(name);
      if (!r.OptionalCount(element, "sampleRate", "optional audio format", &entry.clock_rate) ||
          !r.OptionalCount(element, "channelNum", "optional audio format", &entry.channel_count)) {
        return false;
      }
      s.capabilities.audio_codecs.push_back(entry);
    }
  }
  s.has_audio = true;
  return true;
}

bool ParseResolution(const Node& resolution, std::string_view where, RecordReader& r, VideoResolution* out) {
  return r.Count(SioMember(resolution, "width"), "width", where, &out->width) &&
         r.Count(SioMember(resolution, "height"), "height", where, &out->height);
}

bool ParseVideoParameters(const Node& parameters, RecordReader& r, OnePcStreamInfo& s) {
  constexpr std::string_view kWhere = "video parameters";
  Node resolution = SioMember(parameters, "resolution");
  if (IsNodeOf(resolution, sio::message::flag_object) && SioHas(resolution, "width") && SioHas(resolution, "height")) {
    VideoResolution size;
    if (!ParseResolution(resolution, kWhere, r, &size)) return false;
    s.settings.resolution = size;
    s.capabilities.resolutions.push_back(size);
  }
  if (SioHas(parameters, "framerate")) {
    uint64_t rate = 0;
    if (!r.Count(SioMember(parameters, "framerate"), "framerate", kWhere, &rate)) return false;
    s.settings.frame_rate = static_cast<double>(rate);
    s.capabilities.frame_rates.push_back(static_cast<double>(rate));
  }
  if (SioHas(parameters, "bitrate")) {
    Node bitrate = SioMember(parameters, "bitrate");
    uint64_t value = 0;
    const bool read = IsNodeOf(bitrate, sio::message::flag_string)    ? ParseBitrateText(bitrate->get_string(), &value)
                      : IsNodeOf(bitrate, sio::message::flag_integer) ? bitrate->get_int() >= 0
                                                                : false;
    if (!read) return r.Fail("bitrate in video info invalid.");
    if (IsNodeOf(bitrate, sio::message::flag_integer)) value = static_cast<uint64_t>(bitrate->get_int());
    s.settings.bitrate = value;
  }
  if (SioHas(parameters, "keyFrameInterval")) {
    uint64_t interval = 0;
    if (!r.Count(SioMember(parameters, "keyFrameInterval"), "keyFrameInterval", kWhere, &interval)) return false;
    s.settings.keyframe_interval = interval;
    s.capabilities.keyframe_intervals.push_back(interval);
  }
  return true;
}

bool ParseOptionalVideo(const Node& optional, RecordReader& r, OnePcStreamInfo& s) {
  constexpr std::string_view kWhere = "optional video info";
  for (const Node& element : *r.Array(optional, "format", kWhere)) {
    if (!SioIs(element, "codec", sio::message::flag_string)) {
      return r.Fail("codec name in optional video info invalid.");
    }
    VideoCodecSpec codec{VideoCodecOf(SioText(element, "codec")), std::string()};
    RecordReader::OptionalText(element, "profile", &codec.profile);
    s.capabilities.video_codecs.push_back(codec);
  }
  Node parameters = SioMember(optional, "parameters");
  if (!IsNodeOf(parameters, sio::message::flag_object)) return r.ok();
  for (const Node& element : *r.Array(parameters, "resolution", kWhere)) {
    VideoResolution size;
    if (!IsNodeOf(element, sio::message::flag_object)) return r.Invalid("resolution", kWhere);
    if (!ParseResolution(element, kWhere, r, &size)) return false;
    s.capabilities.resolutions.push_back(size);
  }
  for (const Node& element : *r.Array(parameters, "framerate", kWhere)) {
    uint64_t rate = 0;
    if (!r.Count(element, "framerate", kWhere, &rate)) return false;
    s.capabilities.frame_rates.push_back(static_cast<double>(rate));
  }
  for (const Node& element : *r.Array(parameters, "bitrate", kWhere)) {
    if (!IsNodeOf(element, sio::message::flag_string)) return r.Invalid("bitrate", kWhere);
    double multiplier = 0;
    if (ParseMultiplier(element->get_string(), &multiplier)) {
      s.capabilities.bitrate_multipliers.push_back(multiplier);
    } else {
      VELA_LOG(WARNING) << "Unreadable bitrate multiplier \"" << element->get_string() << "\" of stream " << s.id
                        << " skipped";
    }
  }
  for (const Node& element : *r.Array(parameters, "keyFrameInterval", kWhere)) {
    uint64_t interval = 0;
    if (!r.Count(element, "keyFrameInterval", kWhere, &interval)) return false;
    s.capabilities.keyframe_intervals.push_back(interval);
  }
  return r.ok();
}

bool ParseVideo(const Node& video, RecordReader& r, OnePcStreamInfo& s) {
  r.Words(video, s.id, s.video);
  const int64_t level = SioInt(video, "highestResolutionLevel", -1);
  if (!r.Ssrcs(video, true, s.video)) return false;
  Node format = SioMember(video, "format");
  if (!IsNodeOf(format, sio::message::flag_object)) return r.Fail("Invalid video format info.");
  const Node* codec = MemberOf(format, "codec", sio::message::flag_string);
  if (!codec) return r.Fail("codec name in video info invalid.");
  VideoCodecSpec main{VideoCodecOf((*codec)->get_string()), std::string()};
  RecordReader::OptionalText(format, "profile", &main.profile);
  s.settings.video = main;
  s.capabilities.video_codecs.push_back(main);
  Node parameters = SioMember(video, "parameters");
  if (IsNodeOf(parameters, sio::message::flag_object) && !ParseVideoParameters(parameters, r, s)) return false;
  Node optional = SioMember(video, "optional");
  if (IsNodeOf(optional, sio::message::flag_object) && !ParseOptionalVideo(optional, r, s)) return false;
  s.capabilities.highest_resolution_level = HighestResolutionLevelFromCode(level);
  s.has_video = true;
  return true;
}

// What ApplyAudioSsrcGroups registers for an audio-SFU stream.
void CollectAudioSfuGroups(const Node& audio, OnePcStreamInfo& s) {
  Node groups = SioMember(audio, "ssrcGroup");
  if (!IsNodeOf(groups, sio::message::flag_array)) return;
  const Elements& elements = groups->get_vector();
  s.has_audio_groups = !elements.empty();
  if (s.has_audio_groups) s.first_audio_group_ssrc = static_cast<uint32_t>(SioInt(elements.front(), "ssrc"));
  for (const Node& element : elements) {
    const Node* ssrc = MemberOf(element, "ssrc", sio::message::flag_integer);
    const Node* rtx = MemberOf(element, "rtxSsrc", sio::message::flag_integer);
    if (!ssrc || !rtx) continue;
    // As in the track's groups, SSRC 0 names no stream.
    if ((*ssrc)->get_int() != 0) {
      s.audio_sfu_groups[static_cast<uint32_t>((*ssrc)->get_int())] = static_cast<uint32_t>((*rtx)->get_int());
    }
  }
  const Node* msid = MemberOf(audio, "msid", sio::message::flag_string);
  s.audio_groups_msid = msid ? (*msid)->get_string() : s.id;
}

}  // namespace

int32_t HighestResolutionLevelFromCode(int64_t code) {
  switch (code) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    case 64: return 6;
    default: return 0;
  }
}

std::optional<OnePcStreamInfo> ParseOnePcStreamInfo(const sio::message::ptr& record,
                                                    const OnePcStreamInfoOptions& options) {
  RecordReader r(options);
  OnePcStreamInfo s;
  const Node* id = MemberOf(record, "id", sio::message::flag_string);
  if (!id) {
    r.Fail("Invalid stream id, this stream will be ignored.");
    return std::nullopt;
  }
  s.id = (*id)->get_string();
  r.SetId(s.id);
  s.version = SioInt(record, "ver", 0);
  Node media = SioMember(record, "media");
  if (!IsNodeOf(media, sio::message::flag_object)) {
    r.Fail("Invalid media info from stream " + s.id + ", this stream will be ignored.");
    return std::nullopt;
  }
  const std::string type = SioText(record, "type");
  if (type != "mixed" && type != "forward") {
    r.Fail("Invalid stream type.");
    return std::nullopt;
  }
  s.mixed = type == "mixed";
  Node info = SioMember(record, "info");
  if (s.mixed) {
    if (IsNodeOf(info, sio::message::flag_object)) RecordReader::OptionalText(info, "label", &s.label);
  } else {
    if (!IsNodeOf(info, sio::message::flag_object)) {
      r.Fail("Invalid publication info from stream " + s.id + ", this stream will be ignored");
      return std::nullopt;
    }
    const Node* owner = MemberOf(info, "owner", sio::message::flag_string);
    if (!owner) {
      r.Invalid("owner", "publication info");
      return std::nullopt;
    }
    s.owner = (*owner)->get_string();
    if (Node attributes = SioMember(info, "attributes");
        attributes && NestingDepth(attributes, kMaxAttributesDepth) > kMaxAttributesDepth) {
      r.Fail("Attributes of stream " + s.id + " nested deeper than " + std::to_string(kMaxAttributesDepth) +
             ", this stream will be ignored.");
      return std::nullopt;
    }
    s.info = info;
  }

  Node audio = SioMember(media, "audio");
  if (!IsNodeOf(audio, sio::message::flag_object)) {
    VELA_LOG(INFO) << "No audio in stream " << s.id;
  } else if (!ParseAudio(audio, r, s)) {
    return std::nullopt;
  }
  Node video = SioMember(media, "video");
  if (!IsNodeOf(video, sio::message::flag_object)) {
    VELA_LOG(INFO) << "No video info in the media info";
  } else if (!ParseVideo(video, r, s)) {
    return std::nullopt;
  }
  if (!s.has_video) s.capabilities.highest_resolution_level = 0;

  if (s.mixed) {
    s.stream_kind = kRemoteStreamMixed;
    s.owner = s.id.find("conf_to_live") != std::string::npos && s.has_video ? "mcu_live" : "mcu";
    s.audio.source_kind = kSourceKindMixed;
    s.video.source_kind = kSourceKindMixed;
  } else {
    const bool screen = s.video.source == "screen-cast";
    s.stream_kind = screen ? kRemoteStreamScreenCast : kRemoteStreamForwarded;
    if (screen) s.has_video = true;
    s.audio.source_kind = AudioSourceKindFromName(s.audio.source);
    s.video.source_kind = VideoSourceKindFromName(s.video.source);
  }
  s.msid = !s.video.msid.empty() ? s.video.msid : s.audio.msid;
  if (IsNodeOf(audio, sio::message::flag_object)) CollectAudioSfuGroups(audio, s);
  return s;
}

}  // namespace zuv::conference
