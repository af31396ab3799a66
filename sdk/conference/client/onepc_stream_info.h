// The one-connection conference client's reading of a server stream record
// (the socket.io tree of a room's stream or of a stream-added event): checks
// the record and returns a plain OnePcStreamInfo, from which the client makes
// its remote or mixed stream, fills its stream tables and registers the
// audio SSRC groups. Nothing here touches a client or a stream.
//
// Every member is read by its type: a member the record format makes
// optional ("status", "trackId", "msid", "source", "profile", "label",
// "ver", "highestResolutionLevel" and the SSRCs of a group) is used only when
// it has its kind; any other member that is present with the wrong kind, an
// integer outside its range (SSRCs 0..2^32-1, counts and sizes not
// negative), a missing "id", "type" or forward "owner", more SSRC groups
// than kMaxVideoSsrcGroups / kMaxAudioSsrcGroups, or "attributes" nested
// deeper than kMaxAttributesDepth ignores the record with one error line.
// An ignored record yields nothing, so the client changes nothing.
//
// Threads: free functions over an immutable tree; any thread may call them
// (the client calls them on the SDK thread "zuv-sdk-main").
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/base/streams/stream.h"
#include "sio_client/sio_message.h"

namespace zuv::conference {

// Bounds of one record.
inline constexpr size_t kMaxVideoSsrcGroups = 4;
inline constexpr size_t kMaxAudioSsrcGroups = 16;
inline constexpr int kMaxAttributesDepth = 64;

// Kinds of remote streams in the client's tables.
inline constexpr int32_t kRemoteStreamForwarded = 1;
inline constexpr int32_t kRemoteStreamScreenCast = 2;
inline constexpr int32_t kRemoteStreamMixed = 3;

// One SSRC group of a track: the media SSRC (never 0 in a parsed record),
// its retransmission SSRC and its FEC SSRC (0 when none).
struct SsrcGroup {
  uint32_t ssrc = 0;
  uint32_t rtx_ssrc = 0;
  uint32_t fec_ssrc = 0;
  bool operator==(const SsrcGroup&) const = default;
};

// What the record says of one track.
struct OnePcTrackInfo {
  std::string status = "unknown";
  std::string track_id;
  std::string track_label;  // stream id + "-" + track id; empty without a track id
  std::string msid;
  // The source word ("mic", "camera", ...); the client makes the creation
  // source type of the video word (VideoSourceInfoFromString).
  std::string source;
  int32_t source_kind = 5;             // 1..4 from the word, 5 unknown; 4 for mixed streams
  std::vector<uint32_t> ssrcs;         // in record order
  std::vector<SsrcGroup> ssrc_groups;  // groups with ssrc 0 dropped
  bool operator==(const OnePcTrackInfo&) const = default;
};

// A checked stream record.
struct OnePcStreamInfo {
  std::string id;
  int64_t version = 0;
  bool mixed = false;
  int32_t stream_kind = kRemoteStreamForwarded;  // kRemoteStream*
  // Forwarded streams: "info"."owner"; mixed streams: "mcu", or "mcu_live"
  // for a stream with video whose id contains "conf_to_live".
  std::string owner;
  std::string label;            // mixed streams: "info"."label"
  sio::message::ptr info;       // forwarded streams: "info", for the client's attribute reader
  bool has_audio = false;
  bool has_video = false;       // screen-cast streams always have video
  OnePcTrackInfo audio;
  OnePcTrackInfo video;
  zuv::base::PublishedMediaSettings settings;
  // highest_resolution_level holds the mapped level (0..6).
  zuv::base::SubscribableMediaOptions capabilities;
  // The stream's msid: the video msid, else the audio msid; empty: leave unset.
  std::string msid;
  // Audio SFU (forwarded streams other than screen-cast): the "ssrc" of the
  // first audio group, read as an integer (0 when the record has no group or
  // the value is not an integer). The client registers the stream under it
  // when it is not 0.
  uint32_t first_audio_group_ssrc = 0;
  bool has_audio_groups = false;  // the audio "ssrcGroup" is a non-empty array
  // Audio SFU: media SSRC to retransmission SSRC of the audio groups that
  // name both, SSRC 0 left out (a later group replaces an earlier one),
  // registered under audio_groups_msid (the audio msid, else the stream id).
  std::map<uint32_t, uint32_t> audio_sfu_groups;
  std::string audio_groups_msid;
};

// Switches of the media-service configuration the reading depends on.
struct OnePcStreamInfoOptions {
  bool enable_fec = false;               // videoFecConfigV2.enableFec: read "fecSsrc"
  bool optimize_big_conference = false;  // sdkTrialConfig.optBigConf: forward audio without codec
};

// True when `node` is a node of `kind`.
inline bool IsNodeOf(const sio::message::ptr& node, sio::message::flag kind) {
  return node && node->get_flag() == kind;
}

// The highest-resolution level of a record's code: 2 → 1, 4 → 2, 8 → 3,
// 16 → 4, 32 → 5, 64 → 6, anything else 0.
int32_t HighestResolutionLevelFromCode(int64_t code);

// Reads `record`; nullopt (after one error line) when it is to be ignored.
std::optional<OnePcStreamInfo> ParseOnePcStreamInfo(const sio::message::ptr& record,
                                                    const OnePcStreamInfoOptions& options);

}  // namespace zuv::conference
