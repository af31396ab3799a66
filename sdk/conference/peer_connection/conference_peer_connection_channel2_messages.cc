// Codec tables, statistics identifiers, message parts, ssrcs and the audio
// track descriptions. The video descriptions are in
// conference_peer_connection_channel2_messages_video.cc.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"

#include <algorithm>

#include "api/jsep.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "media/base/codec.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "pc/session_description.h"
#include "rtc_base/helpers.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_internal.h"

namespace zuv::conference {
namespace {

// The tables are searched linearly in both directions, by name in CodeOf and by code in NameOf,
// and the first match wins.
struct NamedCode {
  const char* name;
  int32_t code;
};

// Codec names of session descriptions (exact case) and their codes.
constexpr NamedCode kDescriptionAudioCodes[] = {{"PCMU", 1}, {"PCMA", 2}, {"opus", 3}, {"G722", 4}, {"ISAC", 5},
                                                {"ILBC", 6}, {"aac", 7},  {"ac3", 8},  {"asao", 9}};
constexpr NamedCode kDescriptionVideoCodes[] = {{"VP8", 1}, {"VP9", 2}, {"H264", 3}, {"H265", 4}};
// Codes and their names in "format" objects.
constexpr NamedCode kFormatAudioNames[] = {{"pcmu", 1}, {"pcma", 2}, {"opus", 3}, {"g722", 4},      {"iSAC", 5},
                                           {"iLBC", 6}, {"aac", 7},  {"ac3", 8},  {"nellymoser", 9}};
// The spelling differs from the description tables on purpose of lookup: a description's "VP8"
// becomes code 1, and code 1 is written to a "format" object as "vp8".
constexpr NamedCode kFormatVideoNames[] = {{"vp8", 1}, {"vp9", 2}, {"h264", 3}, {"h265", 4}};

// The comparison is case-sensitive. A name outside the table, such as "rtx", gives nullopt, and
// UpdateCodecLists then leaves that codec out of its list.
template <size_t N>
std::optional<int32_t> CodeOf(const NamedCode (&table)[N], const std::string& name) {
  for (const NamedCode& entry : table) {
    if (name == entry.name) return entry.code;
  }
  return std::nullopt;
}

// The result points at a literal in the static table, so callers neither free nor copy it. An
// unknown code gives nullptr, which must be checked before a message string is made from it.
template <size_t N>
const char* NameOf(const NamedCode (&table)[N], int32_t code) {
  for (const NamedCode& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// Returns an empty text when the parameter is missing, can't be parsed or names a profile without
// a letter here. GetVideoFormatFromParameters then omits "profile". For example, "42e01f" parses
// as constrained baseline and gives "CB".
std::string H264ProfileText(const cricket::VideoCodec& codec) {
  std::string level_id;
  if (!codec.GetParam("profile-level-id", &level_id)) return {};
  // Not ParseSdpForH264ProfileLevelId: that one invents a default for a
  // missing parameter.
  const auto parsed = webrtc::ParseH264ProfileLevelId(level_id.c_str());
  if (!parsed) return {};
  switch (parsed->profile) {
    case webrtc::H264Profile::kProfileConstrainedBaseline:
      return "CB";
    case webrtc::H264Profile::kProfileBaseline:
      return "B";
    case webrtc::H264Profile::kProfileMain:
      return "M";
    // Both high profiles share one letter, so the constrained variant can't be told apart after
    // this point.
    case webrtc::H264Profile::kProfileConstrainedHigh:
    case webrtc::H264Profile::kProfileHigh:
      return "H";
    case webrtc::H264Profile::kProfilePredictiveHigh444:
      break;
  }
  return {};
}

}  // namespace

// ---- Shared with the video builders ---------------------------------------------------

sio::message::ptr MemberOf(const sio::message::ptr& object, const char* key) {
  // Null and non-object messages give nullptr, so lookups can be chained on optional members
  // without checking each level first.
  if (!object || object->get_flag() != sio::message::flag_object) return nullptr;
  const auto& map = object->get_map();
  // find() is used because operator[] would insert an empty member into the message that is only
  // being read.
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// Returns the member itself, not a copy, so what the caller adds to it shows up in `object`. The
// caller must pass an existing object message; there is no null check here.
sio::message::ptr FindOrMake(const sio::message::ptr& object, const char* key, bool array) {
  auto& slot = object->get_map()[key];
  // An empty object or array counts as missing and is replaced by the kind asked for: an empty
  // object under "audio" becomes an array. A non-empty member is kept whatever its kind, so
  // entries added for earlier tracks survive.
  const bool empty = !slot || (slot->get_flag() == sio::message::flag_object && slot->get_map().empty()) ||
                     (slot->get_flag() == sio::message::flag_array && slot->get_vector().empty());
  if (empty) slot = array ? sio::array_message::create() : sio::object_message::create();
  return slot;
}

sio::message::ptr SizeObject(int64_t width, int64_t height) {
  auto object = sio::object_message::create();
  object->get_map()["width"] = sio::int_message::create(width);
  object->get_map()["height"] = sio::int_message::create(height);
  return object;
}

sio::message::ptr SsrcInt(uint32_t ssrc) {
  // Widened to 64 bits because an ssrc uses the whole uint32 range: 3000000000 would turn negative
  // in a signed 32-bit integer.
  return sio::int_message::create(static_cast<int64_t>(ssrc));
}

std::string LogPrefix(const void* owner) {
  return owner ? vela::base::AddressText(owner) + ": " : std::string();
}

// Draws `count` ssrcs and reserves them in the context. Unlike GenerateUplinkSsrcs, which accepts
// a missing used list, this needs `used_uplink_ssrcs` to be set.
std::vector<uint32_t> DrawSsrcs(PublishBuildContext& context, size_t count) {
  std::vector<uint32_t> drawn;
  GenerateUplinkSsrcs(context, count, drawn);
  // Reserving at once is what keeps the next track's draw from repeating these values, since
  // GenerateUplinkSsrcs itself records nothing.
  context.used_uplink_ssrcs->insert(context.used_uplink_ssrcs->end(), drawn.begin(), drawn.end());
  return drawn;
}

void RecordTrackSsrcs(PublishBuildContext& context,
                      const std::string& stream_id,
                      const std::string& track_id,
                      const std::vector<SsrcTriple>& triples) {
  // Recording is optional: without a stream map, or for a stream that has no record in it, the
  // call does nothing and creates no record.
  if (!context.published_streams) return;
  auto record = context.published_streams->find(stream_id);
  if (record == context.published_streams->end()) return;
  auto& recorded = record->second.track_ssrcs[track_id];
  // Appends to what the track already has, so calling this twice for the same track keeps both
  // sets of triples.
  recorded.insert(recorded.end(), triples.begin(), triples.end());
}

// ---- Codec tables and statistics identifiers -------------------------------------------

void UpdateCodecLists(const webrtc::SessionDescriptionInterface* description,
                      std::vector<AudioCodecEntry>& audio,
                      std::vector<VideoCodecEntry>& video) {
  // Without a parsed description both lists keep their earlier contents; they are not emptied.
  if (!description || !description->description()) return;
  for (const cricket::ContentInfo& content : description->description()->contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    // A section without codecs is skipped before the clear below, so it can't wipe a list that an
    // earlier section or description filled.
    if (!media || !media->has_codecs()) continue;
    if (const auto* section = media->as_audio()) {
      // Cleared per section, so with several audio sections the list holds the codecs of the last
      // one that has any, not the union. The video branch works the same way.
      audio.clear();
      for (const cricket::AudioCodec& codec : section->codecs()) {
        if (auto code = CodeOf(kDescriptionAudioCodes, codec.name)) {
          audio.push_back({*code, static_cast<uint64_t>(codec.channels), static_cast<uint64_t>(codec.clockrate)});
        }
      }
    } else if (const auto* section = media->as_video()) {
      video.clear();
      for (const cricket::VideoCodec& codec : section->codecs()) {
        // Retransmission and error-correction entries such as rtx, red and ulpfec are listed among
        // the video codecs too, but are not formats a track can be published in.
        if (codec.GetCodecType() != cricket::VideoCodec::CODEC_VIDEO) continue;
        auto code = CodeOf(kDescriptionVideoCodes, codec.name);
        if (!code) continue;
        // Codecs other than H264 carry the profile "0", which is not empty and so is written to
        // the "format" object. An H264 entry with an unreadable profile carries an empty text and
        // gets no "profile" member.
        video.push_back({*code, *code == kVideoCodeH264 ? H264ProfileText(codec) : std::string("0")});
      }
    }
  }
}

DescriptionStatistics ReadDescriptionStatistics(const std::string& label,
                                                const webrtc::SessionDescriptionInterface* description,
                                                const std::string& connection_id,
                                                bool recv_transport_stats) {
  DescriptionStatistics result;
  // Each failure returns early with only `error` set, before `open_channel` and the modules are
  // filled in.
  if (!description || !description->description()) {
    result.error = "ConferenceStatistics desc error.";
    return result;
  }
  const cricket::SessionDescription* session = description->description();
  // Only the offer opens the statistics channel and names modules. With any other label just the
  // media host below is read.
  if (label == "offer") {
    if (session->transport_infos().empty()) {
      result.error = "ConferenceStatistics offer transport info error.";
      return result;
    }
    // The ufrag comes from the first transport alone; front() relies on the empty check above.
    const std::string ufrag = session->transport_infos().front().description.ice_ufrag;
    const std::string session_id = description->session_id();
    if (session_id.empty() || ufrag.empty()) {
      result.error = "ConferenceStatistics offer get session id or ice ufrag error.";
      return result;
    }
    result.open_channel = true;
    result.session_id = session_id;
    result.ice_ufrag = ufrag;
    // The modules share the connection id but not their own id: "peerconnection" and
    // "recv_transport_seq" go by the session id, "connection" by the ICE ufrag.
    result.modules.push_back({connection_id, "peerconnection", session_id, ""});
    result.modules.push_back({connection_id, "connection", ufrag, ""});
    if (recv_transport_stats) result.modules.push_back({connection_id, "recv_transport_seq", session_id, ""});
  }
  for (const cricket::ContentInfo& content : session->contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    if (media && !media->connection_address().IsNil()) {
      // Each section with an address overwrites the host, so the last such section decides. If
      // none has one, the host stays unset.
      result.media_host = media->connection_address().HostAsURIString();
    }
  }
  return result;
}

bool ReceiveTransportStatsEnabled(const vela::media::MvxConfig& config, bool is_publish) {
  // Applies to receiving connections only, and needs both send-side bandwidth estimation and the
  // trial switch. For a publishing connection the configuration isn't read at all.
  return !is_publish && config.GetAudioTransportConfig().send_side_bwe &&
         config.GetStatsTrialConfig().enable_recv_transport_lossrate_stats;
}

// ---- Message parts, ssrcs, formats ---------------------------------------------------------

SsrcRandom DefaultSsrcRandom() {
  // Zero is excluded because an ssrc of 0 means "none" in the triples, and AddTrackSsrcs would
  // skip it.
  return [] { return rtc::CreateRandomNonZeroId(); };
}

// Appends `count` new ssrcs to `out` without marking them as used; DrawSsrcs does that for its
// callers.
void GenerateUplinkSsrcs(const PublishBuildContext& context, size_t count, std::vector<uint32_t>& out) {
  const SsrcRandom random = context.random ? context.random : DefaultSsrcRandom();
  // A static empty list gives the reference below something lasting to bind to, and avoids copying
  // the used list.
  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& used = context.used_uplink_ssrcs ? *context.used_uplink_ssrcs : kNone;
  // The target counts what `out` already holds: with 2 entries and a count of 3 the loop stops at
  // 5.
  const size_t target = out.size() + count;
  while (out.size() < target) {
    const uint32_t ssrc = random();
    // A rejected value is drawn again, so an injected random source must keep yielding fresh
    // non-zero values. One that repeats a single value would never let the loop finish.
    if (ssrc == 0 || std::find(used.begin(), used.end(), ssrc) != used.end() ||
        std::find(out.begin(), out.end(), ssrc) != out.end()) {
      continue;
    }
    out.push_back(ssrc);
  }
}

bool HasEnabledSimulcastLayers(const vela::media::MvxConfig& config) {
  const auto simulcast = config.GetSimulcastConfig();
  // One active layer list, camera or screen, is enough. The bitrate tables are not consulted, so
  // layers that are configured but not active don't count.
  return !simulcast.camera_active_layers.empty() || !simulcast.screen_active_layers.empty();
}

sio::message::ptr BuildSsrcParameters(uint32_t ssrc, int32_t width, int32_t height, int32_t framerate,
                                      int32_t bitrate, int32_t min_bitrate) {
  auto object = sio::object_message::create();
  auto& members = object->get_map();
  members["resolution"] = SizeObject(width, height);
  members["framerate"] = sio::int_message::create(framerate);
  members["ssrc"] = SsrcInt(ssrc);
  // Without a positive bitrate all three bitrate members are left out instead of being sent as 0.
  // When present, "bitrate" repeats the maximum.
  if (bitrate > 0) {
    members["maxBitrate"] = sio::int_message::create(bitrate);
    members["minBitrate"] = sio::int_message::create(min_bitrate);
    members["bitrate"] = sio::int_message::create(bitrate);
  }
  return object;
}

sio::message::ptr BuildStreamParameters(int32_t width, int32_t height, int32_t framerate, uint32_t bitrate) {
  auto object = sio::object_message::create();
  auto& members = object->get_map();
  members["resolution"] = SizeObject(width, height);
  members["framerate"] = sio::int_message::create(framerate);
  // The stream-level bitrate is sent as a string, while BuildSsrcParameters sends its bitrates as
  // integers. A bitrate of 0 is left out.
  if (bitrate != 0) members["bitrate"] = sio::string_message::create(std::to_string(bitrate));
  return object;
}

// Fills "ssrcParameters" from the simulcast layers, or with a single entry if there are none, and
// then writes "streamParameters". With the resolution fix on and active layers 320x180 and 640x360
// beside an inactive 1280x720, the stream is announced as 640x360.
void AppendStreamParameters(const sio::message::ptr& track,
                            std::ostringstream& summary,
                            int32_t source_width,
                            int32_t source_height,
                            int32_t framerate,
                            const sio::message::ptr& layers,
                            uint32_t ssrc,
                            uint32_t bitrate,
                            const vela::media::MvxConfig& config,
                            bool use_bitrates) {
  // The summary takes the source size, before the layers can change the announced one.
  summary << "resolution:" << source_width << "*" << source_height << "/";
  auto& members = track->get_map();
  // Entries already on the track are kept and added to, so a second call extends the list.
  sio::message::ptr array = MemberOf(track, "ssrcParameters");
  if (!array) array = sio::array_message::create();
  int32_t width = source_width;
  int32_t height = source_height;
  if (layers) {
    static constexpr const char* kLayerKeys[] = {"ssrc",       "maxBitrate", "minBitrate", "framerate",
                                                 "resolution", "tlayer",     "bitrate",    "active"};
    const bool fix_resolution = config.GetPublishHotFixConfig().fix_resolution;
    int64_t largest_width = 0;
    int64_t largest_height = 0;
    for (const auto& layer : layers->get_vector()) {
      if (!layer || layer->get_flag() != sio::message::flag_object) continue;
      auto entry = sio::object_message::create();
      for (const char* key : kLayerKeys) {
        // Only the listed keys are passed on, and a key the layer lacks stays absent. The values
        // are shared with the layer's message, not cloned.
        if (auto value = MemberOf(layer, key)) entry->get_map()[key] = value;
      }
      array->get_vector().push_back(entry);
      if (!fix_resolution) continue;
      auto active = MemberOf(layer, "active");
      auto resolution = MemberOf(layer, "resolution");
      // Only a boolean true counts as active; a layer with "active" missing or of another type
      // still gets its entry above but has no say in the size.
      if (!active || active->get_flag() != sio::message::flag_boolean || !active->get_bool() || !resolution) continue;
      auto layer_width = MemberOf(resolution, "width");
      auto layer_height = MemberOf(resolution, "height");
      if (!layer_width || !layer_height) continue;
      // Width and height are maximised separately, so active layers of 640x360 and 360x640 would
      // give 640x640.
      largest_width = std::max(largest_width, layer_width->get_int());
      largest_height = std::max(largest_height, layer_height->get_int());
    }
    // If no active layer had a usable size, the source size stands.
    if (largest_width != 0 && largest_height != 0) {
      width = static_cast<int32_t>(largest_width);
      height = static_cast<int32_t>(largest_height);
    }
  }
  // `ssrc` is used only here, when neither the track nor the layers supplied an entry.
  if (array->get_vector().empty()) {
    const int32_t b = use_bitrates ? static_cast<int32_t>(bitrate) : 0;
    // The minimum is the bitrate times `screenRatio`, cut to an integer: 1000 with a ratio of 0.5
    // gives 500. Without `use_bitrates` both values are 0 and BuildSsrcParameters omits them.
    const int32_t m = use_bitrates ? static_cast<int32_t>(static_cast<float>(b) *
                                                          config.GetGeneralSimulcastConfig().screenRatio)
                                   : 0;
    array->get_vector().push_back(BuildSsrcParameters(ssrc, width, height, framerate, b, m));
  }
  members["ssrcParameters"] = array;
  // The stream-level bitrate is passed on regardless of `use_bitrates`, which governs only the
  // single ssrc entry.
  members["streamParameters"] = BuildStreamParameters(width, height, framerate, bitrate);
}

// An unknown code returns false before anything is written, so `format` stays as it was.
bool GetVideoFormatFromParameters(const sio::message::ptr& format, const VideoCodecEntry& entry) {
  const char* name = NameOf(kFormatVideoNames, entry.codec);
  if (!name) {
    VELA_LOG(ERROR) << "GetVideoFormatFromParameters: unknown codec name";
    return false;
  }
  format->get_map()["codec"] = sio::string_message::create(name);
  if (!entry.profile.empty()) format->get_map()["profile"] = sio::string_message::create(entry.profile);
  return true;
}

bool GetAudioFormatFromParameters(const sio::message::ptr& format, const AudioCodecEntry& entry) {
  const char* name = NameOf(kFormatAudioNames, entry.codec);
  if (!name) {
    VELA_LOG(ERROR) << "GetAudioFormatFromParameters: unknown codec name";
    return false;
  }
  auto& members = format->get_map();
  members["codec"] = sio::string_message::create(name);
  // A clock rate or channel count of 0 means unknown and is left out. An opus entry with 48000 and
  // 2 gives "sampleRate" 48000 and "channelNum" 2.
  if (entry.clock_rate != 0) members["sampleRate"] = sio::int_message::create(static_cast<int64_t>(entry.clock_rate));
  if (entry.channel_count != 0) {
    members["channelNum"] = sio::int_message::create(static_cast<int64_t>(entry.channel_count));
  }
  return true;
}

sio::message::ptr BuildStreamAttributes(const zuv::base::StreamAttributes& attributes, bool typed) {
  auto object = sio::object_message::create();
  for (const auto& [key, value] : attributes) {
    // With `typed`, "mirror" and "annotation" become booleans that are true for exactly "1";
    // "true" would give false. Without it every value stays a string.
    object->get_map()[key] = typed && (key == "mirror" || key == "annotation")
                                 ? sio::bool_message::create(value == "1")
                                 : sio::string_message::create(value);
  }
  return object;
}

void AddTrackSsrcs(cricket::StreamParams& params, int32_t media_type, const std::vector<SsrcTriple>& ssrcs) {
  // Audio puts only the primary ssrc into the stream params. Its retransmission ssrc still goes
  // out in the message's "uplinkSsrcGroup".
  if (media_type != kMediaTypeVideo) {
    for (const SsrcTriple& triple : ssrcs) {
      if (triple.ssrc != 0) params.ssrcs.push_back(triple.ssrc);
    }
    return;
  }
  std::vector<uint32_t> primaries;
  for (const SsrcTriple& triple : ssrcs) {
    if (triple.ssrc == 0) continue;
    // The primary must be in the list before the two calls below, which refuse a primary they
    // can't find there. They add the secondary ssrc and its group themselves.
    params.ssrcs.push_back(triple.ssrc);
    if (triple.rtx_ssrc != 0) params.AddFidSsrc(triple.ssrc, triple.rtx_ssrc);
    if (triple.fec_ssrc != 0) params.AddFecFrSsrc(triple.ssrc, triple.fec_ssrc);
    primaries.push_back(triple.ssrc);
  }
  // A simulcast group needs at least two primaries. Triples {10, 11, 0} and {20, 21, 0} give ssrcs
  // 10, 11, 20, 21, the FID pairs 10/11 and 20/21, and SIM 10/20.
  if (primaries.size() >= 2) params.ssrc_groups.emplace_back(cricket::kSimSsrcGroupSemantics, primaries);
}

// Describes a track by its ids and ssrcs alone, so it works when the track object is already gone;
// `info.track` stays unset.
zuv::base::TrackInfo MakeRemovalTrackInfo(int32_t media_type, const std::string& stream_id,
                                          const std::string& track_id, const std::vector<SsrcTriple>& ssrcs) {
  zuv::base::TrackInfo info;
  info.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  info.media_type = media_type;
  info.stream_id = stream_id;
  info.stream_params.id = track_id;
  AddTrackSsrcs(info.stream_params, media_type, ssrcs);
  return info;
}

// Leaves the ssrcs empty; the caller adds them with AddTrackSsrcs once they are drawn. `track`
// must not be null.
zuv::base::TrackInfo MakeSendTrackInfo(int32_t media_type,
                                       const std::string& stream_id,
                                       const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
  zuv::base::TrackInfo info;
  info.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  info.media_type = media_type;
  info.stream_id = stream_id;
  info.stream_params.id = track->id();
  info.stream_params.set_stream_ids({stream_id});
  info.track = track;
  return info;
}

// ---- Audio track descriptions ---------------------------------------------------------------

namespace {

// One audio description appended to `audio_array`: its ssrc pair drawn and
// recorded as used, its TrackInfo returned with the pair's triple.
struct DescribedAudio {
  zuv::base::TrackInfo info;
  // Kept next to the info because the two callers store it in different places: the stream's
  // published record or the PublishedTrack.
  SsrcTriple triple;
};
DescribedAudio DescribeAudioTrack(PublishBuildContext& context,
                                  const sio::message::ptr& audio_array,
                                  const sio::message::ptr& attributes,
                                  std::ostringstream& summary,
                                  const std::shared_ptr<zuv::base::LocalStream>& stream,
                                  const rtc::scoped_refptr<webrtc::AudioTrackInterface>& track) {
  auto description = sio::object_message::create();
  auto& members = description->get_map();
  const std::string source = stream->Source().first == kSourceScreenCast ? "screen-cast" : "mic";
  members["source"] = sio::string_message::create(source);
  summary << "audio:" << source << "/";
  if (stream->IsAudioAutoMix()) {
    auto auto_mix = sio::array_message::create();
    auto_mix->get_vector().push_back(sio::string_message::create("common"));
    members["autoMix"] = auto_mix;
    summary << "audio:autoMix-common/";
  }
  members["trackId"] = sio::string_message::create(track->id());
  members["msid"] = sio::string_message::create(stream->Id());
  members["attributes"] = attributes;
  // The array shares this object, so the ssrc group and format added below still reach the
  // request.
  audio_array->get_vector().push_back(description);

  // The first value is the media ssrc, the second its retransmission ssrc. The message, the triple
  // and the TrackInfo must all be built from this one draw to agree.
  const std::vector<uint32_t> drawn = DrawSsrcs(context, 2);
  auto group = sio::object_message::create();
  group->get_map()["ssrc"] = SsrcInt(drawn[0]);
  group->get_map()["rtxSsrc"] = SsrcInt(drawn[1]);
  auto groups = sio::array_message::create();
  groups->get_vector().push_back(group);
  members["uplinkSsrcGroup"] = groups;

  // The format is stated only for simulcast publishing with an active layer, and only once the
  // remote codecs are known. The first remote audio codec is the one named.
  if (context.simulcast_enabled && HasEnabledSimulcastLayers(*context.config) && context.remote_audio_codecs &&
      !context.remote_audio_codecs->empty()) {
    auto format = sio::object_message::create();
    GetAudioFormatFromParameters(format, context.remote_audio_codecs->front());
    members["format"] = format;
  }
  DescribedAudio result{MakeSendTrackInfo(kMediaTypeAudio, stream->Id(), track), {drawn[0], drawn[1], 0}};
  AddTrackSsrcs(result.info.stream_params, kMediaTypeAudio, {result.triple});
  return result;
}

}  // namespace

bool AppendStreamMedia(PublishBuildContext& context,
                       const sio::message::ptr& request,
                       std::vector<zuv::base::TrackInfo>& infos,
                       const std::shared_ptr<zuv::base::LocalStream>& stream,
                       std::ostringstream& summary,
                       const PublishParameters& parameters) {
  const sio::message::ptr media = FindOrMake(request, "media", false);
  // One attributes object is shared by the descriptions of all the stream's audio tracks, so
  // changing it through one track changes it for the others.
  const sio::message::ptr attributes = BuildStreamAttributes(stream->Attributes(), true);
  AppendAudioTrackDescriptions(context, media, attributes, infos, summary, stream);
  AppendVideoTrackDescriptions(context, media, attributes, infos, summary, stream, parameters);
  return true;
}

void AppendAudioTrackDescriptions(PublishBuildContext& context,
                                  const sio::message::ptr& media,
                                  const sio::message::ptr& attributes,
                                  std::vector<zuv::base::TrackInfo>& infos,
                                  std::ostringstream& summary,
                                  const std::shared_ptr<zuv::base::LocalStream>& stream) {
  const auto media_stream = stream->MediaStream();
  const webrtc::AudioTrackVector tracks = media_stream ? media_stream->GetAudioTracks() : webrtc::AudioTrackVector();
  // Returns before "audio" is created, so a stream without audio, or without a media stream, adds
  // no empty array to the request.
  if (tracks.empty()) {
    summary << "audio:false/";
    return;
  }
  const sio::message::ptr audio_array = FindOrMake(media, "audio", true);
  for (const auto& track : tracks) {
    DescribedAudio described = DescribeAudioTrack(context, audio_array, attributes, summary, stream, track);
    RecordTrackSsrcs(context, stream->Id(), track->id(), {described.triple});
    infos.push_back(std::move(described.info));
  }
}

bool AppendTrackOptions(PublishBuildContext& context,
                        const sio::message::ptr& request,
                        const std::shared_ptr<zuv::base::LocalStream>& stream,
                        PublishedTrack& track,
                        zuv::base::TrackInfo& info,
                        std::ostringstream& summary) {
  // The track kind selects the builder; a kind that is neither audio nor video leaves the request
  // and `info` untouched.
  if (track.track_kind == kPublishedTrackAudio) {
    AppendAudioTrackOptions(context, request, track, info, summary, stream);
  } else if (track.track_kind == kPublishedTrackVideo) {
    AppendVideoTrackOptions(context, request, track, info, summary, stream);
  }
  return true;
}

bool AppendAudioTrackOptions(PublishBuildContext& context,
                             const sio::message::ptr& request,
                             PublishedTrack& track,
                             zuv::base::TrackInfo& info,
                             std::ostringstream& summary,
                             const std::shared_ptr<zuv::base::LocalStream>& stream) {
  const auto media_stream = stream->MediaStream();
  const rtc::scoped_refptr<webrtc::AudioTrackInterface> found =
      media_stream ? media_stream->FindAudioTrack(track.track_id) : nullptr;
  // The lookup comes before any change to the request, so a track missing from the stream leaves
  // request, summary and `info` as they were.
  if (!found) {
    VELA_LOG(ERROR) << LogPrefix(context.owner) << "AppendAudioTrackOptions: could not find audio track: "
                    << track.track_id;
    return false;
  }
  const sio::message::ptr audio_array = FindOrMake(FindOrMake(request, "media", false), "audio", true);
  // Untyped here, unlike in AppendStreamMedia: a "mirror" of "1" is sent as the string "1", not as
  // true.
  const sio::message::ptr attributes = BuildStreamAttributes(stream->Attributes(), false);
  DescribedAudio described = DescribeAudioTrack(context, audio_array, attributes, summary, stream, found);
  // The triple goes to the caller's track instead of through RecordTrackSsrcs, and is appended to
  // any triples the track already holds.
  track.ssrcs.push_back(described.triple);
  info = std::move(described.info);
  return true;
}

}  // namespace zuv::conference
