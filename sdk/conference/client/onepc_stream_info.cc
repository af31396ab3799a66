/*
 * Turns one signalling record, a tree of message nodes, into an OnePcStreamInfo, or into nothing
 * when a required part is absent or malformed. ParseOnePcStreamInfo reads id, type and publication
 * data, then passes the audio and video descriptions to their own parsers, which fill settings and
 * capabilities. Members picks the wanted keys out of an object in one pass, while a single
 * RecordReader carries the stream id and the fault state through the parse. The id comes first
 * because error lines and track labels use it; the stream and source kinds come last because they
 * depend on the parsed tracks.
 */
#include "sdk/conference/client/onepc_stream_info.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/signal/sio_message_json.h"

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
  // An explicit stack, so deep nesting costs heap memory rather than call stack. Depth travels
  // with each node: {"a":{"b":1}} gives 2.
  std::vector<std::pair<const sio::message*, int>> pending{{root.get(), 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    // Null children and scalars add no level.
    if (!node) continue;
    const bool array = node->get_flag() == sio::message::flag_array;
    if (!array && node->get_flag() != sio::message::flag_object) continue;
    if (depth > deepest) deepest = depth;
    // A parent is popped before its children, so the depth found grows one step at a time and the
    // result never exceeds limit + 1.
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
  // Needs the marker and at least one more character. The marker is skipped without being
  // compared, so "x0.5" gives 0.5.
  if (text.size() < 2) return false;
  const char* begin = text.c_str() + 1;
  char* end = nullptr;
  // strtod sets errno only on a range error, so an older value has to be cleared before the check
  // below.
  errno = 0;
  const double parsed = std::strtod(begin, &end);
  // Rejects a text with no number, trailing characters as in "x0.5k", out-of-range values such as
  // "x1e999", and the "inf" and "nan" that strtod itself accepts.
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
  // Stops at the first character that is not a digit: "800kbps" gives 800, and "abc" gives 0.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly the 64-bit maximum and passes; for a 6 the bound drops to 1844674407370955160
    // and the text is refused.
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  // "-0" still reads as 0, while "-5" fails and leaves the output untouched.
  if (negative && result != 0) return false;
  *value = result;
  return true;
}

// A member of an object that is read: null when it is absent or an empty
// pointer.
using Member = const Node*;

// True when `member` is there with the kind `kind`.
bool Is(Member member, sio::message::flag kind) {
  return member && IsNodeOf(*member, kind);
}

// The byte order of a member's key against a non-empty name, as an object
// orders its members; keys mostly differ in their first byte, which is
// compared in line.
int KeyOrder(std::string_view key, std::string_view name) {
  // Bytes are compared as unsigned, as std::string does, so bytes above 0x7F sort after ASCII. A
  // signed comparison would disagree with the map's order and make the walk in Members miss keys.
  if (!key.empty() && key[0] != name[0]) {
    return static_cast<unsigned char>(key[0]) < static_cast<unsigned char>(name[0]) ? -1 : 1;
  }
  return key.compare(name);
}

// The members of one object that the reading uses, found in one in-order pass
// over the object's members (which it keeps ordered by key bytes) rather than
// a look-up per key. `Keys` names them: an enumeration of indices ending with
// kCount and kNames, their keys in ascending order.
template <typename Keys>
class Members {
  // The walk never goes back, so a name out of order could be passed over without a trace; the
  // assertion turns that into a build error.
  static_assert(std::is_sorted(Keys::kNames.begin(), Keys::kNames.end()), "keys in the order of an object's members");

 public:
  explicit Members(const Node& object) { Read(object); }
  explicit Members(Member object) {
    if (object) Read(*object);
  }

  // The node was an object (else every member is absent).
  bool object() const { return object_; }
  Member operator[](size_t key) const { return found_[key]; }
  // The member when it is there with the kind `kind`, else null.
  Member Of(size_t key, sio::message::flag kind) const { return Is(found_[key], kind) ? found_[key] : nullptr; }

 private:
  void Read(const Node& object) {
    if (!IsNodeOf(object, sio::message::flag_object)) return;
    object_ = true;
    const std::map<std::string, Node>& members = std::as_const(*object).get_map();
    size_t key = 0;
    // Both sequences ascend, so the smaller side advances. For an object with "id", "name" and
    // "type" against RecordKeys: "id" matches, "name" moves the keys past "info" and "media",
    // "type" then matches, and "ver" stays null when the members run out.
    for (auto it = members.begin(); it != members.end() && key < Keys::kCount;) {
      const int order = KeyOrder(it->first, Keys::kNames[key]);
      if (order < 0) {
        ++it;
        continue;
      }
      if (order == 0) {
        // A key whose node is an empty pointer leaves its slot null, so a non-null slot can be
        // dereferenced without a second check.
        if (it->second) {
          found_[key] = &it->second;
          // The member's node is read next: its load overlaps the walk.
          __builtin_prefetch(it->second.get());
        }
        ++it;
      }
      ++key;
    }
  }

  std::array<Member, Keys::kCount> found_{};
  bool object_ = false;
};

// The keys read from each object of a record.
struct RecordKeys {
  // Enumerators and names are paired by position alone. A new key goes into both lists at its
  // sorted place, because the assertion in Members sees a wrong order but not a mismatch between
  // the lists.
  enum : size_t { kId, kInfo, kMedia, kType, kVer, kCount };
  static constexpr std::array<std::string_view, kCount> kNames = {"id", "info", "media", "type", "ver"};
};
struct InfoKeys {
  enum : size_t { kAttributes, kLabel, kOwner, kCount };
  static constexpr std::array<std::string_view, kCount> kNames = {"attributes", "label", "owner"};
};
struct MediaKeys {
  enum : size_t { kAudio, kVideo, kCount };
  static constexpr std::array<std::string_view, kCount> kNames = {"audio", "video"};
};
struct TrackKeys {
  enum : size_t {
    kFormat,
    kHighestResolutionLevel,
    kMsid,
    kOptional,
    kParameters,
    kSource,
    kSsrc,
    kSsrcGroup,
    kStatus,
    kTrackId,
    kCount
  };
  // Ascending by bytes, where a prefix comes first: "ssrc" stands before "ssrcGroup".
  static constexpr std::array<std::string_view, kCount> kNames = {
      "format", "highestResolutionLevel", "msid", "optional", "parameters",
      "source", "ssrc",                   "ssrcGroup", "status", "trackId"};
};
struct GroupKeys {
  enum : size_t { kFecSsrc, kRtxSsrc, kSsrc, kCount };
  static constexpr std::array<std::string_view, kCount> kNames = {"fecSsrc", "rtxSsrc", "ssrc"};
};
// A track's "format" and the elements of an optional "format".
struct FormatKeys {
  enum : size_t { kChannelNum, kCodec, kProfile, kSampleRate, kCount };
  static constexpr std::array<std::string_view, kCount> kNames = {"channelNum", "codec", "profile", "sampleRate"};
};
struct OptionalKeys {
  enum : size_t { kFormat, kParameters, kCount };
  static constexpr std::array<std::string_view, kCount> kNames = {"format", "parameters"};
};
// Video "parameters", and the "parameters" of its "optional".
struct ParameterKeys {
  enum : size_t { kBitrate, kFramerate, kKeyFrameInterval, kResolution, kCount };
  static constexpr std::array<std::string_view, kCount> kNames = {"bitrate", "framerate", "keyFrameInterval",
                                                                  "resolution"};
};
struct ResolutionKeys {
  enum : size_t { kHeight, kWidth, kCount };
  static constexpr std::array<std::string_view, kCount> kNames = {"height", "width"};
};

using Track = Members<TrackKeys>;

// The reference leads into the node, or to a static empty text when the member is absent or of
// another kind, so it is valid as long as the record is.
const std::string& TextOf(Member member) {
  static const std::string kNone;
  return Is(member, sio::message::flag_string) ? (*member)->get_string() : kNone;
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
  // Only a reference to the options is kept, so they must outlive the reader.
  explicit RecordReader(const OnePcStreamInfoOptions& options) : options_(options) {}

  const OnePcStreamInfoOptions& options() const { return options_; }
  bool ok() const { return ok_; }
  void SetId(const std::string& id) { id_ = id; }

  // The result is always false, which lets a caller log, mark the record and leave in one return
  // statement.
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
  static void OptionalText(Member member, std::string* out) {
    if (Is(member, sio::message::flag_string)) *out = (*member)->get_string();
  }

  // An integer node within [low, high]; false (and the record ignored) otherwise.
  bool IntIn(Member node, int64_t low, int64_t high, std::string_view key, std::string_view where, int64_t* out) {
    if (!ok_) return false;
    if (!Is(node, sio::message::flag_integer) || (*node)->get_int() < low || (*node)->get_int() > high) {
      return Invalid(key, where);
    }
    *out = (*node)->get_int();
    return true;
  }
  bool Ssrc(Member node, std::string_view key, std::string_view where, uint32_t* out) {
    int64_t value = 0;
    // Accepts 0 to 4294967295; -1 or 4294967296 makes the whole record ignored instead of being
    // cut to 32 bits.
    if (!IntIn(node, 0, std::numeric_limits<uint32_t>::max(), key, where, &value)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
  }
  bool Count(Member node, std::string_view key, std::string_view where, uint64_t* out) {
    int64_t value = 0;
    if (!IntIn(node, 0, std::numeric_limits<int64_t>::max(), key, where, &value)) return false;
    *out = static_cast<uint64_t>(value);
    return true;
  }
  // A member that, when present, must be a non-negative integer.
  bool OptionalCount(Member member, std::string_view key, std::string_view where, uint64_t* out) {
    // An absent member is fine, but the answer is ok_ and not true, so that an earlier fault still
    // stops the caller.
    if (!member) return ok_;
    return Count(member, key, where, out);
  }
  // The elements of a member that, when present, must be an array.
  const Elements* Array(Member member, std::string_view key, std::string_view where) {
    // The shared empty vector lets callers loop without a null check. A member of the wrong kind
    // therefore looks like an empty array, and a caller has to consult ok_ after the loop to
    // notice the fault.
    static const Elements kNone;
    if (!ok_ || !member) return &kNone;
    if (!Is(member, sio::message::flag_array)) {
      Invalid(key, where);
      return &kNone;
    }
    return &(*member)->get_vector();
  }
  // The SSRC of a group member: used only when it is an integer node, and
  // then it must be an SSRC.
  bool GroupSsrc(Member member, std::string_view key, std::string_view where, uint32_t* out) {
    *out = 0;
    if (!Is(member, sio::message::flag_integer)) return ok_;
    return Ssrc(member, key, where, out);
  }

  // "ssrc" and "ssrcGroup" of a track description.
  bool Ssrcs(const Track& track, bool video, OnePcTrackInfo& out) {
    const std::string where = video ? "video info" : "audio info";
    for (const Node& element : *Array(track[TrackKeys::kSsrc], "ssrc", where)) {
      uint32_t ssrc = 0;
      if (!Ssrc(&element, "ssrc", where, &ssrc)) return false;
      out.ssrcs.push_back(ssrc);
    }
    const Elements& groups = *Array(track[TrackKeys::kSsrcGroup], "ssrcGroup", where);
    const size_t bound = video ? kMaxVideoSsrcGroups : kMaxAudioSsrcGroups;
    // Checked before any group is read. Going over the bound rejects the stream; the list is not
    // shortened to fit.
    if (groups.size() > bound) {
      return Fail("Too many ssrc groups in " + where + " of stream " + id_ + " (" + std::to_string(groups.size()) +
                  ", at most " + std::to_string(bound) + "), this stream will be ignored.");
    }
    for (const Node& element : groups) {
      if (!IsNodeOf(element, sio::message::flag_object)) return Invalid("ssrcGroup", where);
      const Members<GroupKeys> members(element);
      SsrcGroup group;
      if (!GroupSsrc(members[GroupKeys::kSsrc], "ssrc", where, &group.ssrc) ||
          !GroupSsrc(members[GroupKeys::kRtxSsrc], "rtxSsrc", where, &group.rtx_ssrc)) {
        return false;
      }
      // "fecSsrc" is looked at only for video with FEC enabled; in other cases even a malformed
      // one has no effect.
      if (video && options_.enable_fec && !GroupSsrc(members[GroupKeys::kFecSsrc], "fecSsrc", where, &group.fec_ssrc)) {
        return false;
      }
      // A group whose "ssrc" is 0, absent or not an integer is dropped without a fault, although
      // an integer "rtxSsrc" in it still had to be in range.
      if (group.ssrc != 0) out.ssrc_groups.push_back(group);
    }
    // This also reports a "ssrc" or "ssrcGroup" that was not an array: the loops above just ran
    // zero times for it.
    return ok_;
  }

  // "status", "trackId", "msid", "source" of a track description.
  void Words(const Track& track, const std::string& stream_id, OnePcTrackInfo& out) const {
    OptionalText(track[TrackKeys::kStatus], &out.status);
    OptionalText(track[TrackKeys::kTrackId], &out.track_id);
    OptionalText(track[TrackKeys::kMsid], &out.msid);
    OptionalText(track[TrackKeys::kSource], &out.source);
    // Stream "s1" with track "t2" gets the label "s1-t2"; without a track id the label is left
    // alone.
    if (!out.track_id.empty()) {
      out.track_label.reserve(stream_id.size() + 1 + out.track_id.size());
      out.track_label.append(stream_id).append(1, '-').append(out.track_id);
    }
  }

 private:
  const OnePcStreamInfoOptions& options_;
  std::string id_;
  bool ok_ = true;
};

bool ParseAudio(const Track& audio, RecordReader& r, OnePcStreamInfo& s) {
  r.Words(audio, s.id, s.audio);
  if (!r.Ssrcs(audio, false, s.audio)) return false;
  const Members<FormatKeys> format(audio[TrackKeys::kFormat]);
  if (!format.object()) return r.Fail("Invalid audio format info in media info");
  const Member codec = format.Of(FormatKeys::kCodec, sio::message::flag_string);
  if (!codec) {
    // A big conference may announce forwarded audio without its codec.
    if (s.mixed || !r.options().optimize_big_conference) return r.Fail("codec name in audio info invalid.");
    VELA_LOG(ERROR) << "codec name in audio info invalid.";
  }
  AudioCodecSpec main;
  // A codec missing under that exception reads as an empty name and becomes kAudioCodecUnknown.
  main.codec = AudioCodecOf(TextOf(codec));
  if (!r.OptionalCount(format[FormatKeys::kSampleRate], "sampleRate", "audio format", &main.clock_rate) ||
      !r.OptionalCount(format[FormatKeys::kChannelNum], "channelNum", "audio format", &main.channel_count)) {
    return false;
  }
  s.settings.audio = main;
  // The main format is the first capability, and the optional ones are appended behind it.
  s.capabilities.audio_codecs.push_back(main);

  const Members<OptionalKeys> optional(audio[TrackKeys::kOptional]);
  const Member formats = optional.Of(OptionalKeys::kFormat, sio::message::flag_array);
  // An absent or misshapen "optional" is only logged. Once its "format" is an array, though, each
  // entry must be sound or the stream is rejected.
  if (!optional.object()) {
    VELA_LOG(INFO) << "No optional audio info available";
  } else if (!formats) {
    VELA_LOG(INFO) << "Invalid optional audio info";
  } else {
    for (const Node& element : (*formats)->get_vector()) {
      // An element that is not an object has no members here, so it fails at the codec check
      // below.
      const Members<FormatKeys> entry_format(element);
      const Member entry_codec = entry_format.Of(FormatKeys::kCodec, sio::message::flag_string);
      if (!entry_codec) return r.Fail("codec name in optional audio info invalid.");
      std::string name = (*entry_codec)->get_string();
      // This name is looked up under its other spelling, "asao"; the main format above gets no
      // such mapping.
      if (name == "nellymoser") name = "asao";
      AudioCodecSpec entry;
      entry.codec = AudioCodecOf(name);
      if (!r.OptionalCount(entry_format[FormatKeys::kSampleRate], "sampleRate", "optional audio format",
                           &entry.clock_rate) ||
          !r.OptionalCount(entry_format[FormatKeys::kChannelNum], "channelNum", "optional audio format",
                           &entry.channel_count)) {
        return false;
      }
      s.capabilities.audio_codecs.push_back(entry);
    }
  }
  s.has_audio = true;
  return true;
}

bool ParseResolution(const Members<ResolutionKeys>& resolution, std::string_view where, RecordReader& r,
                     VideoResolution* out) {
  return r.Count(resolution[ResolutionKeys::kWidth], "width", where, &out->width) &&
         r.Count(resolution[ResolutionKeys::kHeight], "height", where, &out->height);
}

bool ParseVideoParameters(const Members<ParameterKeys>& parameters, RecordReader& r, OnePcStreamInfo& s) {
  constexpr std::string_view kWhere = "video parameters";
  const Members<ResolutionKeys> resolution(parameters[ParameterKeys::kResolution]);
  // A resolution with just one side is passed over without a fault. With both present, each must
  // be a non-negative integer or the record is ignored.
  if (resolution[ResolutionKeys::kWidth] && resolution[ResolutionKeys::kHeight]) {
    VideoResolution size;
    if (!ParseResolution(resolution, kWhere, r, &size)) return false;
    s.settings.resolution = size;
    s.capabilities.resolutions.push_back(size);
  }
  if (const Member framerate = parameters[ParameterKeys::kFramerate]) {
    uint64_t rate = 0;
    if (!r.Count(framerate, "framerate", kWhere, &rate)) return false;
    s.settings.frame_rate = static_cast<double>(rate);
    s.capabilities.frame_rates.push_back(static_cast<double>(rate));
  }
  if (const Member bitrate = parameters[ParameterKeys::kBitrate]) {
    uint64_t value = 0;
    // Text and integer are both accepted: "1500kbps" and 1500 each give 1500, while -1 or another
    // kind of node fails. For an integer only the sign is tested here; the value is taken after
    // the check.
    const bool read = Is(bitrate, sio::message::flag_string)    ? ParseBitrateText((*bitrate)->get_string(), &value)
                      : Is(bitrate, sio::message::flag_integer) ? (*bitrate)->get_int() >= 0
                                                                : false;
    if (!read) return r.Fail("bitrate in video info invalid.");
    if (Is(bitrate, sio::message::flag_integer)) value = static_cast<uint64_t>((*bitrate)->get_int());
    // Bitrate goes into the settings alone. The capabilities hold multipliers instead, which
    // ParseOptionalVideo reads.
    s.settings.bitrate = value;
  }
  if (const Member key_frame_interval = parameters[ParameterKeys::kKeyFrameInterval]) {
    uint64_t interval = 0;
    if (!r.Count(key_frame_interval, "keyFrameInterval", kWhere, &interval)) return false;
    s.settings.keyframe_interval = interval;
    s.capabilities.keyframe_intervals.push_back(interval);
  }
  return true;
}

bool ParseOptionalVideo(const Members<OptionalKeys>& optional, RecordReader& r, OnePcStreamInfo& s) {
  constexpr std::string_view kWhere = "optional video info";
  for (const Node& element : *r.Array(optional[OptionalKeys::kFormat], "format", kWhere)) {
    const Members<FormatKeys> format(element);
    const Member name = format.Of(FormatKeys::kCodec, sio::message::flag_string);
    if (!name) return r.Fail("codec name in optional video info invalid.");
    VideoCodecSpec codec{VideoCodecOf((*name)->get_string()), std::string()};
    RecordReader::OptionalText(format[FormatKeys::kProfile], &codec.profile);
    s.capabilities.video_codecs.push_back(codec);
  }
  const Members<ParameterKeys> parameters(optional[OptionalKeys::kParameters]);
  // Answers ok() rather than true because a "format" that was not an array left the loop above
  // empty but marked the record.
  if (!parameters.object()) return r.ok();
  for (const Node& element : *r.Array(parameters[ParameterKeys::kResolution], "resolution", kWhere)) {
    VideoResolution size;
    // Without this test a non-object would be reported as a faulty "width"; checking first makes
    // the error name "resolution".
    if (!IsNodeOf(element, sio::message::flag_object)) return r.Invalid("resolution", kWhere);
    if (!ParseResolution(Members<ResolutionKeys>(element), kWhere, r, &size)) return false;
    s.capabilities.resolutions.push_back(size);
  }
  for (const Node& element : *r.Array(parameters[ParameterKeys::kFramerate], "framerate", kWhere)) {
    uint64_t rate = 0;
    if (!r.Count(&element, "framerate", kWhere, &rate)) return false;
    s.capabilities.frame_rates.push_back(static_cast<double>(rate));
  }
  for (const Node& element : *r.Array(parameters[ParameterKeys::kBitrate], "bitrate", kWhere)) {
    if (!IsNodeOf(element, sio::message::flag_string)) return r.Invalid("bitrate", kWhere);
    double multiplier = 0;
    // A node that is not a string rejects the stream, but an unreadable string costs only itself:
    // ["x0.8", "fast"] keeps 0.8 and skips the second with a warning.
    if (ParseMultiplier(element->get_string(), &multiplier)) {
      s.capabilities.bitrate_multipliers.push_back(multiplier);
    } else {
      VELA_LOG(WARNING) << "Unreadable bitrate multiplier \"" << element->get_string() << "\" of stream " << s.id
                        << " skipped";
    }
  }
  for (const Node& element : *r.Array(parameters[ParameterKeys::kKeyFrameInterval], "keyFrameInterval", kWhere)) {
    uint64_t interval = 0;
    if (!r.Count(&element, "keyFrameInterval", kWhere, &interval)) return false;
    s.capabilities.keyframe_intervals.push_back(interval);
  }
  // A fault found by Array in any of the loops above shows up only here.
  return r.ok();
}

bool ParseVideo(const Track& video, RecordReader& r, OnePcStreamInfo& s) {
  r.Words(video, s.id, s.video);
  const Member level = video.Of(TrackKeys::kHighestResolutionLevel, sio::message::flag_integer);
  if (!r.Ssrcs(video, true, s.video)) return false;
  const Members<FormatKeys> format(video[TrackKeys::kFormat]);
  if (!format.object()) return r.Fail("Invalid video format info.");
  const Member codec = format.Of(FormatKeys::kCodec, sio::message::flag_string);
  // Unlike for audio, no option excuses a missing codec name.
  if (!codec) return r.Fail("codec name in video info invalid.");
  VideoCodecSpec main{VideoCodecOf((*codec)->get_string()), std::string()};
  RecordReader::OptionalText(format[FormatKeys::kProfile], &main.profile);
  s.settings.video = main;
  s.capabilities.video_codecs.push_back(main);
  const Members<ParameterKeys> parameters(video[TrackKeys::kParameters]);
  // Absent parameters are no fault, but a bad value inside them rejects the stream.
  if (parameters.object() && !ParseVideoParameters(parameters, r, s)) return false;
  const Members<OptionalKeys> optional(video[TrackKeys::kOptional]);
  if (optional.object() && !ParseOptionalVideo(optional, r, s)) return false;
  // Without an integer level the code is -1, which matches no case and gives level 0.
  s.capabilities.highest_resolution_level = HighestResolutionLevelFromCode(level ? (*level)->get_int() : -1);
  s.has_video = true;
  return true;
}

// What ApplyAudioSsrcGroups registers for an audio-SFU stream.
void CollectAudioSfuGroups(const Track& audio, OnePcStreamInfo& s) {
  const Member groups = audio.Of(TrackKeys::kSsrcGroup, sio::message::flag_array);
  // With no group array nothing is set, not even audio_groups_msid; an empty array still sets it.
  if (!groups) return;
  const Elements& elements = (*groups)->get_vector();
  s.has_audio_groups = !elements.empty();
  for (const Node& element : elements) {
    const Members<GroupKeys> group(element);
    const Member ssrc = group.Of(GroupKeys::kSsrc, sio::message::flag_integer);
    // Only the first element, recognised by its address, can supply this value; if it has no
    // integer "ssrc", later groups do not step in. The cast loses nothing because ParseAudio has
    // already rejected group SSRCs outside 32 bits, so this function has to run after it.
    if (&element == &elements.front() && ssrc) s.first_audio_group_ssrc = static_cast<uint32_t>((*ssrc)->get_int());
    const Member rtx = group.Of(GroupKeys::kRtxSsrc, sio::message::flag_integer);
    // Both numbers are needed for a mapping, so a group without an integer "rtxSsrc" is left out
    // of the map.
    if (!ssrc || !rtx) continue;
    // As in the track's groups, SSRC 0 names no stream.
    if ((*ssrc)->get_int() != 0) {
      // A repeated SSRC keeps its last partner: the pairs 10/11 and 10/12 leave 10 mapped to 12.
      s.audio_sfu_groups[static_cast<uint32_t>((*ssrc)->get_int())] = static_cast<uint32_t>((*rtx)->get_int());
    }
  }
  const Member msid = audio.Of(TrackKeys::kMsid, sio::message::flag_string);
  s.audio_groups_msid = msid ? (*msid)->get_string() : s.id;
}

}  // namespace

// The level is the exponent of a power of two: 8 is 2 to the 3rd and gives 3. Anything other than
// 2 to 64 in such steps, for instance 1, 3 or 128, gives 0.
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
  // A record that is not an object has no members, so it ends at the id check.
  const Members<RecordKeys> members(record);
  const Member id = members.Of(RecordKeys::kId, sio::message::flag_string);
  if (!id) {
    r.Fail("Invalid stream id, this stream will be ignored.");
    return std::nullopt;
  }
  s.id = (*id)->get_string();
  // From here on the lines built by Invalid can name the stream.
  r.SetId(s.id);
  const Member version = members.Of(RecordKeys::kVer, sio::message::flag_integer);
  s.version = version ? (*version)->get_int() : 0;
  const Members<MediaKeys> media(members[RecordKeys::kMedia]);
  if (!media.object()) {
    r.Fail("Invalid media info from stream " + s.id + ", this stream will be ignored.");
    return std::nullopt;
  }
  const std::string& type = TextOf(members[RecordKeys::kType]);
  // An absent or non-string "type" reads as empty text and is rejected here as well.
  if (type != "mixed" && type != "forward") {
    r.Fail("Invalid stream type.");
    return std::nullopt;
  }
  s.mixed = type == "mixed";
  const Member info = members[RecordKeys::kInfo];
  const Members<InfoKeys> publication(info);
  // A mixed stream needs no "info" and takes at most a label from it, whereas a forwarded one must
  // have an object with a text "owner".
  if (s.mixed) {
    RecordReader::OptionalText(publication[InfoKeys::kLabel], &s.label);
  } else {
    if (!publication.object()) {
      r.Fail("Invalid publication info from stream " + s.id + ", this stream will be ignored");
      return std::nullopt;
    }
    const Member owner = publication.Of(InfoKeys::kOwner, sio::message::flag_string);
    if (!owner) {
      r.Invalid("owner", "publication info");
      return std::nullopt;
    }
    s.owner = (*owner)->get_string();
    if (const Member attributes = publication[InfoKeys::kAttributes];
        attributes && NestingDepth(*attributes, kMaxAttributesDepth) > kMaxAttributesDepth) {
      r.Fail("Attributes of stream " + s.id + " nested deeper than " + std::to_string(kMaxAttributesDepth) +
             ", this stream will be ignored.");
      return std::nullopt;
    }
    // info cannot be null here, because publication.object() is true only when it leads to an
    // object node.
    s.info = *info;
  }

  const Track audio(media[MediaKeys::kAudio]);
  // A missing description just means a stream without audio, but one that is present and faulty
  // drops the whole record, even if its video is fine. Video is treated the same way below.
  if (!audio.object()) {
    VELA_LOG(INFO) << "No audio in stream " << s.id;
  } else if (!ParseAudio(audio, r, s)) {
    return std::nullopt;
  }
  const Track video(media[MediaKeys::kVideo]);
  if (!video.object()) {
    VELA_LOG(INFO) << "No video info in the media info";
  } else if (!ParseVideo(video, r, s)) {
    return std::nullopt;
  }
  // ParseVideo sets the level only when it runs, so a stream without video gets its 0 here.
  if (!s.has_video) s.capabilities.highest_resolution_level = 0;

  if (s.mixed) {
    s.stream_kind = kRemoteStreamMixed;
    // Both conditions must hold: an id such as "conf_to_live_7" gives "mcu_live" with video and
    // "mcu" without. This has to come after ParseVideo, which sets has_video.
    s.owner = s.id.find("conf_to_live") != std::string::npos && s.has_video ? "mcu_live" : "mcu";
    s.audio.source_kind = kSourceKindMixed;
    s.video.source_kind = kSourceKindMixed;
  } else {
    // The source text was filled in while the video description was parsed; without video it plays
    // no part in choosing the kind.
    const bool screen = s.video.source == "screen-cast";
    s.stream_kind = screen ? kRemoteStreamScreenCast : kRemoteStreamForwarded;
    if (screen) s.has_video = true;
    s.audio.source_kind = AudioSourceKindFromName(s.audio.source);
    s.video.source_kind = VideoSourceKindFromName(s.video.source);
  }
  // The video msid wins, and the audio one fills in only when video has none.
  s.msid = !s.video.msid.empty() ? s.video.msid : s.audio.msid;
  // At this point an audio object has passed ParseAudio, whose range checks CollectAudioSfuGroups
  // relies on.
  if (audio.object()) CollectAudioSfuGroups(audio, s);
  return s;
}

}  // namespace zuv::conference
