// Subscribe builders of the one-connection conference channel
// (ConferencePeerConnectionChannel2): the record of a subscription, the
// "media"."audio" / "media"."video" entries of a "batch-subscribe" request
// with the video format the subscriber asks for, the receive TrackInfo
// entries the downlink hands to PeerConnectionChannel::AddTracks, and the
// check of the ssrcs the server announced for a stream.
//
// Every function is free and works on the values it is given: the channel
// passes its members through SubscribeBuildContext, so the builders are
// tested without a channel or a peer connection.
//
// Threads: the channel calls them on the SDK thread "zuv-sdk-main" only; they
// take no locks (the context's pool is read and written unsynchronised).
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "sdk/base/pc_channel/track_info.h"
#include "sdk/conference/client/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_ssrc_pool.h"
#include "sio_client/sio_message.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::conference {

// A subscription (value of subscribed_streams_, by stream id).
struct SubscriptionRecord {
  std::shared_ptr<RemoteStream> stream;
  uint32_t request_id = 0;
  bool has_audio = false;  // the stream has audio and it is not disabled
  bool has_video = false;
  // Audio forwarded selectively (audio SFU on, audio wanted, not an
  // interpretation channel).
  bool selective = false;
  SubscribeOptions options;
  TrackSessionMap audio_sessions;  // audio track label -> session id
  TrackSessionMap video_sessions;  // video track label -> session id
  // Video track label -> the pool's group; filled while the request is
  // built, marked in use by the channel afterwards.
  std::map<std::string, SsrcTriple> ssrc_groups;
  // The wrapped failure callback while the request is unanswered.
  FailureCallback pending_failure;
  int32_t resubscribe_attempts = 0;
};

// What the builders read and write of the channel.
struct SubscribeBuildContext {
  // The channel's configuration ("enableFec", "subVideoProfile",
  // "supportSimultaneousInterpretation" are read at each call). Required.
  const vela::media::MvxConfig* config = nullptr;
  // The subscription ssrc pool, set only while UseSubSsrcGroups() holds.
  SubscriptionSsrcPool* pool = nullptr;
  // local_video_codecs_; null counts as empty.
  const std::vector<VideoCodecEntry>* local_video_codecs = nullptr;
  // The channel's IsSimulcastEnabled(): only then is a video "format" asked.
  bool simulcast_enabled = false;
  // audio_sfu_enabled_.
  bool audio_sfu_enabled = false;
  // Log prefix (the channel's address).
  const void* owner = nullptr;
};

// ---- The request entries of one stream ---------------------------------------------------

// Writes the stream's (record.stream) audio and video entries into
// request["media"] (made when absent), appends one receive TrackInfo per
// audio ssrc the stream announced (one without ssrcs when it announced
// none) and one for the video to `tracks`, draws the pool's group into
// record.ssrc_groups, and writes the media summary ("audio:true/video:
// camera/resolution:W*H/"). False, writing nothing, only for a record
// without stream or a null request.
bool EncodeSubscribeStreamMessage(const SubscribeBuildContext& context,
                                  const sio::message::ptr& request,
                                  std::vector<zuv::base::TrackInfo>& tracks,
                                  const SubscribeOptions& options,
                                  SubscriptionRecord& record,
                                  std::ostringstream& summary);

// The "parameters" object of a video entry. `source_kind`: the stream's
// RemoteStream::SourceKind() (1: screen share).
sio::message::ptr BuildSubscribeParameters(const SubscribeOptions::Video& video,
                                           int32_t source_kind,
                                           bool sub_video_profile,
                                           const void* owner = nullptr);
// "x" and the multiplier's shortest text that reads back as the same value
// ("x0.75", "x2", "x0.05"); empty (not sent) for 1, for values not above 0
// and for values that are not finite.
std::string SubscribeBitrateText(double multiplier);

// The video "format" to ask for: the stream's publishing codec when the
// local offer has it (an H.264 profile at least as capable counts), else a
// wished one among the stream's other codecs that the offer has, else the
// first H.264 "H" of them, the last H.264 one, or the first one. False
// (`format` untouched) when none fits.
bool GetSubscribeVideoFormat(const sio::message::ptr& format,
                             const std::vector<VideoCodecEntry>& local_codecs,
                             const std::vector<VideoCodecEntry>& wishes,
                             const RemoteStream* stream);
// The audio "format" from the first wished codec; false when there is none
// or it has no name.
bool GetSubscribeAudioFormat(const sio::message::ptr& format, const SubscribeOptions& options);

// Appends {"ssrc", "rtxSsrc"} per announced audio group to `array`; true
// when the stream announced at least one.
bool AppendAudioSsrcGroups(const sio::message::ptr& array, const RemoteStream& stream);
// Appends the first announced video group ({"ssrc", "rtxSsrc"}, "fecSsrc"
// with `fec`) to `array` and, when `info` is given, its ssrcs with "FID" and
// ("FEC-FR" with `fec`) to the entry. True when the stream announced one.
bool AppendVideoSsrcGroup(const sio::message::ptr& array, zuv::base::TrackInfo* info, const RemoteStream& stream,
                          bool fec);
// Draws ssrc, rtx ssrc and (with `fec`) fec ssrc from the pool. When the
// first two are not 0: keeps the group in record.ssrc_groups under the
// entry's track label, sets "subSsrcGroup" of `video`, gives the entry the
// ssrcs with "FID" (and "FEC-FR"), and answers true. Otherwise nothing is
// written. A record that already holds a group for the label (subscribed
// again after a failover) sends and receives that group, drawing nothing.
bool AddPoolSsrcGroup(SubscriptionSsrcPool& pool,
                      const sio::message::ptr& video,
                      SubscriptionRecord& record,
                      zuv::base::TrackInfo& info,
                      bool fec);

// The receive entries of the stream's audio: one per announced audio ssrc,
// primary only (this engine refuses an audio receive entry with an rtx
// group or several ssrcs); the first has the audio track label as id, the
// others the label, "-" and the ssrc. One entry without ssrcs when the
// stream announced none.
std::vector<zuv::base::TrackInfo> MakeAudioReceiveTrackInfos(const RemoteStream& stream, bool selective_audio);
// The receive entry of the stream's video, without ssrcs.
zuv::base::TrackInfo MakeVideoReceiveTrackInfo(const RemoteStream& stream);
// The msid the receive entries carry: the stream's media stream id, its id
// when it has none.
std::string ReceiveStreamId(const RemoteStream& stream);

// ---- Announced ssrcs -----------------------------------------------------------------------

// A subscription whose announced ssrcs fail CheckAnnouncedSsrcs fails alone
// with this code and text; the other items of the batch go on.
inline constexpr int32_t kInvalidStreamSsrcsCode = 3015;
inline constexpr char kInvalidStreamSsrcsMessage[] = "Invalid stream ssrcs.";

enum class AnnouncedSsrcCheck {
  kValid,
  kZeroSsrc,         // a group without its primary ssrc
  kRtxIsPrimary,     // an rtx or fec ssrc equal to its group's primary
  kDuplicate,        // one ssrc twice among the stream's audio or its video
  kAudioIsVideo,     // an audio ssrc equal to a video ssrc of the stream
  kInUseOnConnection,  // an ssrc another subscription of the connection holds
};
const char* AnnouncedSsrcCheckText(AnnouncedSsrcCheck check);

// Checks the announced ssrcs a subscription uses before any renegotiation:
// every announced audio group with `audio`, the first video group with
// `video` (its fec ssrc only with `fec`). `connection_ssrcs`: the ssrcs the
// connection's other subscriptions use. When valid and `used` is given, the
// non-zero ssrcs checked are appended to it (for the next item's check).
AnnouncedSsrcCheck CheckAnnouncedSsrcs(const RemoteStream& stream,
                                       bool audio,
                                       bool video,
                                       bool fec,
                                       const std::unordered_set<uint32_t>& connection_ssrcs,
                                       std::vector<uint32_t>* used = nullptr);

}  // namespace zuv::conference
