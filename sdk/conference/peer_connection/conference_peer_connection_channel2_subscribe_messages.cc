/*
 * Turns one subscription into two matching results: the "media" part of a subscribe request for
 * the server, and the receive-only track descriptions for the local connection.
 * EncodeSubscribeStreamMessage drives this, adding one element per wanted medium to the request's
 * "audio" and "video" arrays and appending the tracks in the same pass, so that both sides name
 * the same ssrcs. Video ssrcs come from the connection's pool when it can supply them, otherwise
 * from the stream's announcement, and a pool group is remembered in the subscription record for
 * reuse. CheckAnnouncedSsrcs reads the same announced groups but builds nothing, so it can judge a
 * stream before anything is encoded for it.
 */
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_messages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/bitrate_multiplier_text.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_internal.h"

namespace zuv::conference {
namespace {

// RemoteStream::SourceKind of a screen share.
constexpr int32_t kRemoteSourceScreen = 1;

// H.264 profiles from the most capable; a profile is comparable only when listed.
constexpr const char* kH264ProfileOrder[] = {"H", "CH", "M", "B", "CB"};

// A lower rank means a more capable profile: "H" gives 0 and "CB" gives 4. An unlisted or empty
// profile gives -1, which callers must rule out before comparing, as it would otherwise rank above
// "H".
int H264ProfileRank(const std::string& profile) {
  for (size_t i = 0; i < std::size(kH264ProfileOrder); ++i) {
    if (profile == kH264ProfileOrder[i]) return static_cast<int>(i);
  }
  return -1;
}

// A local entry serves the offered codec: same code and profile, or an
// H.264 profile at least as capable as the offered one.
bool ServesOffered(const VideoCodecEntry& local, const VideoCodecEntry& offered) {
  if (local.codec != offered.codec) return false;
  // Equal profiles match for any codec, even when the profile is empty or not in the H.264 list.
  if (local.profile == offered.profile) return true;
  if (offered.codec != kVideoCodeH264) return false;
  const int local_rank = H264ProfileRank(local.profile);
  const int offered_rank = H264ProfileRank(offered.profile);
  // Local "H" (0) serves offered "CB" (4) because 4 >= 0, while local "CB" does not serve offered
  // "H".
  return local_rank >= 0 && offered_rank >= 0 && offered_rank >= local_rank;
}

const char* VideoSourceWord(int32_t kind) {
  switch (kind) {
    case 0: return "camera";
    case 1: return "screen-cast";
    case 2: return "file";
    default: return "unknown";
  }
}

// rtxSsrc is written even when it is 0, so a group without a retransmission ssrc still has both
// members.
sio::message::ptr GroupObject(uint32_t ssrc, uint32_t rtx_ssrc) {
  auto group = sio::object_message::create();
  group->get_map()["ssrc"] = SsrcInt(ssrc);
  group->get_map()["rtxSsrc"] = SsrcInt(rtx_ssrc);
  return group;
}

// The stream's first video group as a triple (its form: rtx ssrc as group
// ssrc, fec ssrc in the third field); none when it announces none.
std::optional<SsrcTriple> FirstVideoGroup(const RemoteStream& stream, bool fec) {
  const auto groups = stream.VideoSsrcGroups();
  if (groups.empty()) return std::nullopt;
  // With fec off the third field is forced to 0, so whatever the announcement holds there is
  // neither sent nor checked as an ssrc. Groups after the first are ignored.
  return SsrcTriple{groups.front().ssrc, groups.front().group_ssrc, fec ? groups.front().semantics : 0};
}

// The result carries no ssrcs yet; callers add them with AddTrackSsrcs. The label becomes
// stream_params.id, which is also the key under which a pool group is kept in the record.
zuv::base::TrackInfo MakeReceiveTrackInfo(int32_t media_type, const std::string& msid, const std::string& label) {
  zuv::base::TrackInfo info;
  info.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  info.media_type = media_type;
  info.stream_id = msid;
  info.stream_params.id = label;
  info.stream_params.set_stream_ids({msid});
  return info;
}

void EncodeAudio(const SubscribeBuildContext& context,
                 const sio::message::ptr& media,
                 std::vector<zuv::base::TrackInfo>& tracks,
                 const SubscribeOptions& options,
                 const RemoteStream& stream) {
  // The array is looked up before it is made, so streams encoded into the same request share one
  // array with one element each.
  auto array = FindOrMake(media, "audio", /*array=*/true);
  auto element = sio::object_message::create();
  auto& members = element->get_map();
  members["from"] = sio::string_message::create(stream.Id());
  members["trackId"] = sio::string_message::create(stream.AudioTrackId());
  auto groups = sio::array_message::create();
  members["ssrcGroup"] = groups;
  auto format = sio::object_message::create();
  // The format member is attached only when a codec was written into it; otherwise the key is left
  // out rather than sent as an empty object.
  if (GetSubscribeAudioFormat(format, options)) members["format"] = format;
  AppendAudioSsrcGroups(groups, stream);

  // Interpretation needs both the configuration's support and the request's wish. It then turns
  // selective audio off for this stream's tracks, even when the connection has the audio SFU
  // enabled.
  const bool interpretation =
      context.config->GetAudioSfuConfig().support_simultaneous_interpretation && options.simultaneous_interpretation;
  auto infos = MakeAudioReceiveTrackInfos(stream, context.audio_sfu_enabled && !interpretation);
  std::move(infos.begin(), infos.end(), std::back_inserter(tracks));
  array->get_vector().push_back(element);
}

void EncodeVideo(const SubscribeBuildContext& context,
                 const sio::message::ptr& media,
                 std::vector<zuv::base::TrackInfo>& tracks,
                 const SubscribeOptions& options,
                 SubscriptionRecord& record,
                 std::ostringstream& summary) {
  const RemoteStream& stream = *record.stream;
  const bool sub_video_profile =
      context.config->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).enable_sub_video_profile;
  // Read once and used for both the pool group and the announced group, so the two agree on
  // whether an fec ssrc is present.
  const bool fec = context.config->GetVideoFecConfigV2().enable_fec;
  auto array = FindOrMake(media, "video", /*array=*/true);
  auto element = sio::object_message::create();
  auto& members = element->get_map();
  members["from"] = sio::string_message::create(stream.Id());
  members["trackId"] = sio::string_message::create(stream.VideoTrackId());
  members["parameters"] =
      BuildSubscribeParameters(options.video, stream.SourceKind(), sub_video_profile, context.owner);
  auto groups = sio::array_message::create();
  members["ssrcGroup"] = groups;
  if (context.simulcast_enabled) {
    // Stands in for a missing local codec list. With no local codecs nothing can match the offer,
    // so the element goes out without a format.
    static const std::vector<VideoCodecEntry> kNone;
    auto format = sio::object_message::create();
    if (GetSubscribeVideoFormat(format, context.local_video_codecs ? *context.local_video_codecs : kNone,
                                options.video.codecs, &stream)) {
      members["format"] = format;
    }
  }

  zuv::base::TrackInfo info = MakeVideoReceiveTrackInfo(stream);
  // The pool is tried first. When it supplies a group, the track already has its ssrcs, so the
  // announced group goes into the message only; passing the track as well would give it a second
  // set. Without a pool group the track receives on the announced ssrcs.
  const bool pooled = context.pool && AddPoolSsrcGroup(*context.pool, element, record, info, fec);
  AppendVideoSsrcGroup(groups, pooled ? nullptr : &info, stream, fec);
  tracks.push_back(std::move(info));
  array->get_vector().push_back(element);
  summary << "video:" << VideoSourceWord(stream.SourceKind()) << "/resolution:" << options.video.width << "*"
          << options.video.height << "/";
}

}  // namespace

// Fails only when the stream or the request is missing, before anything is changed. A stream with
// neither medium wanted still succeeds and leaves a "media" object with no new element. The
// summary gets text for both media either way.
bool EncodeSubscribeStreamMessage(const SubscribeBuildContext& context,
                                  const sio::message::ptr& request,
                                  std::vector<zuv::base::TrackInfo>& tracks,
                                  const SubscribeOptions& options,
                                  SubscriptionRecord& record,
                                  std::ostringstream& summary) {
  if (!record.stream || !request) return false;
  auto media = FindOrMake(request, "media", /*array=*/false);
  const RemoteStream& stream = *record.stream;
  if (stream.HasAudio() && !options.audio.disabled) {
    EncodeAudio(context, media, tracks, options, stream);
    summary << "audio:true/";
  } else {
    summary << "audio:false/";
  }
  if (stream.HasVideo() && !options.video.disabled) {
    EncodeVideo(context, media, tracks, options, record, summary);
  } else {
    summary << "video:false/";
  }
  return true;
}

// Empty text tells the caller to leave the bitrate out. That covers a multiplier of exactly 1,
// which changes nothing, as well as zero, negative, infinite and NaN values.
std::string SubscribeBitrateText(double multiplier) {
  if (!std::isfinite(multiplier) || multiplier <= 0 || multiplier == 1) return {};
  return BitrateMultiplierWireText(multiplier);
}

sio::message::ptr BuildSubscribeParameters(const SubscribeOptions::Video& video,
                                           int32_t source_kind,
                                           bool sub_video_profile,
                                           const void* owner) {
  auto parameters = sio::object_message::create();
  auto& members = parameters->get_map();
  // The wish to omit the size counts only for a screen share; a camera stream with the same flag
  // still sends its resolution.
  const bool omit = video.omit_resolution && source_kind == kRemoteSourceScreen;
  // One zero dimension is enough to drop the whole resolution, so a half-set size is never sent.
  if (video.width != 0 && video.height != 0 && !omit) {
    members["resolution"] = SizeObject(static_cast<int64_t>(video.width), static_cast<int64_t>(video.height));
  }
  const std::string bitrate = SubscribeBitrateText(video.bitrate_multiplier);
  if (!bitrate.empty()) members["bitrate"] = sio::string_message::create(bitrate);
  if (video.keyframe_interval != 0) {
    members["keyFrameInterval"] = sio::int_message::create(static_cast<int64_t>(video.keyframe_interval));
  }
  // Truncated toward zero; a rate that is not finite or beyond 64 bits is
  // not an integer to send.
  if (video.frame_rate != 0 && std::isfinite(video.frame_rate) && std::fabs(video.frame_rate) < 9.2e18) {
    // The 9.2e18 bound lies just under 2^63 (about 9.22e18), which keeps this cast defined. A rate
    // of 29.97 is sent as 29.
    members["framerate"] = sio::int_message::create(static_cast<int64_t>(video.frame_rate));
  }
  // The level is sent only when the trial configuration enables it, so a level set in the options
  // has no effect by itself.
  if (sub_video_profile && video.resolution_level != 0) {
    VELA_LOG(INFO) << LogPrefix(owner)
                   << "EncodeSubscribeStreamMessage, enable sub resolution level: " << video.resolution_level;
    members["resolutionLevel"] = sio::int_message::create(EncodeResolutionLevel(video.resolution_level));
  }
  return parameters;
}

// Chooses one local codec entry and writes it into `format`. The first offered codec has priority:
// if a local entry serves it, the caller's wishes are not consulted. Otherwise the remaining
// offers that match a local entry become alternatives, picked by wish and then by a default order.
// Returns false when the stream offers nothing or nothing matches.
bool GetSubscribeVideoFormat(const sio::message::ptr& format,
                             const std::vector<VideoCodecEntry>& local_codecs,
                             const std::vector<VideoCodecEntry>& wishes,
                             const RemoteStream* stream) {
  if (!format || !stream) return false;
  const std::vector<VideoCodecEntry> offered = stream->Capabilities().video_codecs;
  if (offered.empty()) return false;

  for (const VideoCodecEntry& local : local_codecs) {
    // The local entry is written, not the offered one: an offer of H.264 "CB" served by a local
    // "H" asks for "H". The first serving entry in local order wins.
    if (ServesOffered(local, offered.front())) return GetVideoFormatFromParameters(format, local);
  }

  // These point into local_codecs, so they stay valid only while that list is unchanged.
  std::vector<const VideoCodecEntry*> alternatives;
  // Starts at 1 because the first offer has just been tried. Codec and profile must match exactly
  // here; the H.264 ranking is not applied. The alternatives keep the order of the offer.
  for (size_t i = 1; i < offered.size(); ++i) {
    auto it = std::find_if(local_codecs.begin(), local_codecs.end(), [&](const VideoCodecEntry& local) {
      return local.codec == offered[i].codec && local.profile == offered[i].profile;
    });
    if (it != local_codecs.end()) alternatives.push_back(&*it);
  }
  if (alternatives.empty()) {
    VELA_LOG(ERROR) << "GetSubscribeVideoFormat: No valid formats found";
    return false;
  }

  // The order of the wishes outranks the order of the alternatives. A wish with an empty profile
  // accepts any profile of its codec.
  for (const VideoCodecEntry& wish : wishes) {
    for (const VideoCodecEntry* alternative : alternatives) {
      if (alternative->codec == wish.codec && (wish.profile.empty() || alternative->profile == wish.profile)) {
        return GetVideoFormatFromParameters(format, *alternative);
      }
    }
  }

  // The first H.264 "H", else the last H.264, else the first alternative.
  const VideoCodecEntry* choice = nullptr;
  // H.264 replaces a non-H.264 choice made earlier, and a later H.264 replaces an earlier one
  // until "H" ends the search. With alternatives H.264 "M" then "CB" the result is "CB"; with "M",
  // "H", "CB" it is "H".
  for (const VideoCodecEntry* alternative : alternatives) {
    if (alternative->codec == kVideoCodeH264) {
      choice = alternative;
      if (alternative->profile == "H") break;
    } else if (!choice) {
      choice = alternative;
    }
  }
  // The choice cannot be null: the list is not empty, and its first element always sets it.
  return GetVideoFormatFromParameters(format, *choice);
}

// Only the first wished codec is used. With no wish, `format` is left untouched and false tells
// the caller not to attach it.
bool GetSubscribeAudioFormat(const sio::message::ptr& format, const SubscribeOptions& options) {
  if (options.audio.codecs.empty()) return false;
  return GetAudioFormatFromParameters(format, options.audio.codecs.front());
}

bool AppendAudioSsrcGroups(const sio::message::ptr& array, const RemoteStream& stream) {
  const auto groups = stream.AudioSsrcGroups();
  for (const auto& group : groups) array->get_vector().push_back(GroupObject(group.ssrc, group.group_ssrc));
  return !groups.empty();
}

// Writes the announced group to the message and, when `info` is given, the same ssrcs to the
// receive track. A null `info` means the track takes its ssrcs from elsewhere. Returns false, with
// nothing written, when the stream announces no video group.
bool AppendVideoSsrcGroup(const sio::message::ptr& array, zuv::base::TrackInfo* info, const RemoteStream& stream,
                          bool fec) {
  const std::optional<SsrcTriple> group = FirstVideoGroup(stream, fec);
  if (!group) return false;
  const SsrcTriple& first = *group;
  auto object = GroupObject(first.ssrc, first.rtx_ssrc);
  if (fec) object->get_map()["fecSsrc"] = SsrcInt(first.fec_ssrc);
  array->get_vector().push_back(object);
  if (info) AddTrackSsrcs(info->stream_params, kMediaTypeVideo, {first});
  return true;
}

// Gives the video element a "subSsrcGroup" of the connection's own ssrcs and puts the same group
// on the receive track. The announced group is sent separately as "ssrcGroup".
bool AddPoolSsrcGroup(SubscriptionSsrcPool& pool,
                      const sio::message::ptr& video,
                      SubscriptionRecord& record,
                      zuv::base::TrackInfo& info,
                      bool fec) {
  SsrcTriple group;
  // A record subscribed again (failover) keeps its group: the server, the
  // receive entry and the pool's in-use set must all name the same ssrcs.
  auto kept = record.ssrc_groups.find(info.stream_params.id);
  // The fec ssrc is not required for reuse, and the fec flag matters only when a new group is
  // made.
  if (kept != record.ssrc_groups.end() && kept->second.ssrc != 0 && kept->second.rtx_ssrc != 0) {
    group = kept->second;
  } else {
    group.ssrc = pool.GenerateSubSsrc();
    group.rtx_ssrc = pool.GenerateSubSsrc();
    group.fec_ssrc = fec ? pool.GenerateSubSsrc() : 0;
    // Zero means the pool gave no ssrc. Returning here leaves the record, the message and the
    // track unchanged, so the caller can fall back to the announced group. A zero fec ssrc does
    // not fail the group; it only leaves fecSsrc out.
    if (group.ssrc == 0 || group.rtx_ssrc == 0) return false;
    record.ssrc_groups[info.stream_params.id] = group;
  }
  auto sub = GroupObject(group.ssrc, group.rtx_ssrc);
  if (group.fec_ssrc != 0) sub->get_map()["fecSsrc"] = SsrcInt(group.fec_ssrc);
  video->get_map()["subSsrcGroup"] = sub;
  AddTrackSsrcs(info.stream_params, kMediaTypeVideo, {group});
  return true;
}

// The stream's own id stands in when it has no msid, so the receive track always gets the best
// stream id available.
std::string ReceiveStreamId(const RemoteStream& stream) {
  std::string msid = stream.Msid();
  return msid.empty() ? stream.Id() : msid;
}

// Makes one receive track per announced audio group, or a single one without ssrcs when none is
// announced, so subscribed audio has at least one track.
std::vector<zuv::base::TrackInfo> MakeAudioReceiveTrackInfos(const RemoteStream& stream, bool selective_audio) {
  const std::string msid = ReceiveStreamId(stream);
  const std::string label = stream.AudioTrackLabel();
  std::vector<zuv::base::TrackInfo> infos;
  for (const auto& group : stream.AudioSsrcGroups()) {
    // The first track keeps the plain label and later ones add their ssrc to keep the ids
    // distinct: label "a" with groups 100 and 200 gives "a" and "a-200".
    const std::string id = infos.empty() ? label : label + "-" + std::to_string(group.ssrc);
    infos.push_back(MakeReceiveTrackInfo(kMediaTypeAudio, msid, id));
    // Only the primary ssrc is put on the track; the group's retransmission ssrc goes out in the
    // request alone.
    AddTrackSsrcs(infos.back().stream_params, kMediaTypeAudio, {{group.ssrc, 0, 0}});
  }
  if (infos.empty()) infos.push_back(MakeReceiveTrackInfo(kMediaTypeAudio, msid, label));
  for (auto& info : infos) info.selective_audio = selective_audio;
  return infos;
}

zuv::base::TrackInfo MakeVideoReceiveTrackInfo(const RemoteStream& stream) {
  return MakeReceiveTrackInfo(kMediaTypeVideo, ReceiveStreamId(stream), stream.VideoTrackLabel());
}

const char* AnnouncedSsrcCheckText(AnnouncedSsrcCheck check) {
  switch (check) {
    case AnnouncedSsrcCheck::kValid: return "valid";
    case AnnouncedSsrcCheck::kZeroSsrc: return "zero ssrc";
    case AnnouncedSsrcCheck::kRtxIsPrimary: return "rtx or fec ssrc equals its primary";
    case AnnouncedSsrcCheck::kDuplicate: return "duplicate ssrc";
    case AnnouncedSsrcCheck::kAudioIsVideo: return "audio ssrc equals a video ssrc";
    case AnnouncedSsrcCheck::kInUseOnConnection: return "ssrc already in use on the connection";
  }
  // Reached only for a value outside the enumeration; the switch has no default.
  return "unknown";
}

// Checks only the media being subscribed and reports the first problem found, so the order of the
// checks decides the verdict. `connection_ssrcs` is only read; recording the accepted ssrcs, so
// that later streams are checked against them, is up to the caller. `used` is touched only when
// the result is valid.
AnnouncedSsrcCheck CheckAnnouncedSsrcs(const RemoteStream& stream,
                                       bool audio,
                                       bool video,
                                       bool fec,
                                       const std::unordered_set<uint32_t>& connection_ssrcs,
                                       std::vector<uint32_t>* used) {
  std::vector<SsrcTriple> audio_groups;
  if (audio) {
    for (const auto& g : stream.AudioSsrcGroups()) audio_groups.push_back({g.ssrc, g.group_ssrc, 0});
  }
  std::vector<SsrcTriple> video_groups;
  if (video) {
    if (const std::optional<SsrcTriple> group = FirstVideoGroup(stream, fec)) video_groups.push_back(*group);
  }
  for (const auto* list : {&audio_groups, &video_groups}) {
    for (const SsrcTriple& g : *list) {
      // This must come before the next test: once the primary is known to be non-zero, an absent
      // (zero) rtx or fec ssrc cannot be taken for a copy of it.
      if (g.ssrc == 0) return AnnouncedSsrcCheck::kZeroSsrc;
      if (g.rtx_ssrc == g.ssrc || g.fec_ssrc == g.ssrc) return AnnouncedSsrcCheck::kRtxIsPrimary;
    }
  }
  // The non-zero ssrcs of each medium, in order.
  auto flatten = [](const std::vector<SsrcTriple>& groups) {
    std::vector<uint32_t> out;
    for (const SsrcTriple& g : groups) {
      for (uint32_t ssrc : {g.ssrc, g.rtx_ssrc, g.fec_ssrc}) {
        if (ssrc != 0) out.push_back(ssrc);
      }
    }
    return out;
  };
  const std::vector<uint32_t> audio_ssrcs = flatten(audio_groups);
  const std::vector<uint32_t> video_ssrcs = flatten(video_groups);
  for (const auto* list : {&audio_ssrcs, &video_ssrcs}) {
    std::unordered_set<uint32_t> seen;
    for (uint32_t ssrc : *list) {
      // The set starts afresh for each medium, so this finds repeats within audio or within video.
      // Two audio groups {32000, 0, 0} end here, as does a video group whose rtx and fec ssrcs are
      // equal.
      if (!seen.insert(ssrc).second) return AnnouncedSsrcCheck::kDuplicate;
    }
  }
  // An ssrc shared between the media gets its own verdict: audio 33000 beside video {33000, 33001,
  // 0} returns kAudioIsVideo.
  for (uint32_t ssrc : audio_ssrcs) {
    if (std::find(video_ssrcs.begin(), video_ssrcs.end(), ssrc) != video_ssrcs.end()) {
      return AnnouncedSsrcCheck::kAudioIsVideo;
    }
  }
  for (const auto* list : {&audio_ssrcs, &video_ssrcs}) {
    for (uint32_t ssrc : *list) {
      if (connection_ssrcs.count(ssrc)) return AnnouncedSsrcCheck::kInUseOnConnection;
    }
  }
  if (used) {
    // Appends rather than replaces, so one list can collect the ssrcs of several streams. Zero
    // fields were already dropped by flatten.
    used->insert(used->end(), audio_ssrcs.begin(), audio_ssrcs.end());
    used->insert(used->end(), video_ssrcs.begin(), video_ssrcs.end());
  }
  return AnnouncedSsrcCheck::kValid;
}

}  // namespace zuv::conference
