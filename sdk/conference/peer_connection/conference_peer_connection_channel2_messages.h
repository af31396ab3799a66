// Request builders of the one-connection conference channel
// (ConferencePeerConnectionChannel2): the records of its publication book,
// the codec tables and statistics identifiers it takes out of each session
// description, and the producers of the "batch-publish" track descriptions
// ("media"."audio" / "media"."video" entries) together with the TrackInfo
// entries the channel hands to PeerConnectionChannel::AddTracks.
//
// Every function is free and works on the values it is given: the channel
// passes its members through PublishBuildContext, so the builders are tested
// without a channel or a peer connection.
//
// Threads: the channel calls them on the SDK thread "zuv-sdk-main" only; they
// take no locks. The context's pointers (used ssrcs, publication book) are
// read and written unsynchronised for that reason. The builders themselves
// do not check the thread (the caller does), so tests call them on any one
// thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/pc_channel/track_info.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/client/conference_peer_connection_channel2.h"
#include "sio_client/sio_message.h"

namespace webrtc {
class SessionDescriptionInterface;
}  // namespace webrtc

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::conference {

// ---- Records of the channel's book ------------------------------------------------

// The ssrcs of one sent or received media layer; 0 means absent.
struct SsrcTriple {
  uint32_t ssrc = 0;
  uint32_t rtx_ssrc = 0;
  uint32_t fec_ssrc = 0;
  bool operator==(const SsrcTriple&) const = default;
};

// A negotiated codec: code 1 "vp8", 2 "vp9", 3 "h264", 4 "h265" (video);
// 1 "pcmu" .. 9 (audio, see GetAudioFormatFromParameters). The same shapes
// as the client's codec records, so subscriptions pass theirs unchanged.
using VideoCodecEntry = zuv::base::VideoCodecSpec;
using AudioCodecEntry = zuv::base::AudioCodecSpec;

// Codec codes of the session-description tables.
inline constexpr int32_t kVideoCodeVp8 = 1;
inline constexpr int32_t kVideoCodeVp9 = 2;
inline constexpr int32_t kVideoCodeH264 = 3;
inline constexpr int32_t kVideoCodeH265 = 4;
inline constexpr int32_t kAudioCodeOpus = 3;

// A stream published whole (value of published_streams_, by stream id).
struct StreamPublicationRecord {
  std::shared_ptr<zuv::base::LocalStream> stream;
  PublishParameters parameters;
  uint32_t request_id = 0;
  TrackSessionMap audio_sessions;  // audio track id -> session id
  TrackSessionMap video_sessions;  // video track id -> session id
  // Track id -> one triple per sent layer, filled while the request is built.
  std::map<std::string, std::vector<SsrcTriple>> track_ssrcs;
};
using StreamPublicationBook = std::map<std::string, StreamPublicationRecord>;

// Track kinds of the track publish (PublishedTrack::track_kind).
inline constexpr int32_t kPublishedTrackAudio = 1;
inline constexpr int32_t kPublishedTrackVideo = 2;

// One track of a stream published track by track.
struct PublishedTrack {
  std::string track_id;
  int32_t track_kind = 0;  // kPublishedTrackAudio or kPublishedTrackVideo
  PublishParameters parameters;
  uint32_t request_id = 0;
  std::string session_id;         // empty until acknowledged
  std::vector<SsrcTriple> ssrcs;  // filled by the track builders
};

// Value of published_tracks_ (by stream id); exists while `tracks` is not empty.
struct TrackPublicationRecord {
  std::shared_ptr<zuv::base::LocalStream> stream;
  std::vector<PublishedTrack> tracks;  // publish order
};

// ---- Codec tables and statistics identifiers of a description ----------------------

// Refills `audio` from the last audio section that has codecs and `video`
// from the last video section that has codecs; a description without such a
// section leaves the list as it was. Only the names of the signalling's
// tables are kept (exact case: "Opus" is not "opus"); H.264's profile comes
// from its "profile-level-id" ("CB", "B", "M", "H"; "" when missing or
// unparsable).
void UpdateCodecLists(const webrtc::SessionDescriptionInterface* description,
                      std::vector<AudioCodecEntry>& audio,
                      std::vector<VideoCodecEntry>& video);

// One media statistics module to register for the description.
struct StatsModuleRegistration {
  std::string channel_id;
  std::string module;  // "peerconnection", "connection", "recv_transport_seq"
  std::string source_id;
  std::string extra;
  bool operator==(const StatsModuleRegistration&) const = default;
};

// What a description gives the conference statistics. For the label "offer"
// with a session id and an ICE ufrag: `open_channel`, the modules to
// register, and `session_id` (the channel stores it as offer_session_id_
// and reports it with the event "pc_created"). `media_host` is set when a
// media section has a connection address (the last one wins; IPv6 in
// brackets). A missing piece sets `error` (the text to log at error level)
// and leaves every other field empty: nothing is registered, the host is
// not taken.
struct DescriptionStatistics {
  bool open_channel = false;
  std::string session_id;
  std::string ice_ufrag;
  std::vector<StatsModuleRegistration> modules;
  std::optional<std::string> media_host;
  std::string error;
};
// `recv_transport_stats`: the downlink's "sendSideBwe" and
// "enableRecvTransportLrStats" both on (ReceiveTransportStatsEnabled).
DescriptionStatistics ReadDescriptionStatistics(const std::string& label,
                                                const webrtc::SessionDescriptionInterface* description,
                                                const std::string& connection_id,
                                                bool recv_transport_stats);
bool ReceiveTransportStatsEnabled(const vela::media::MvxConfig& config, bool is_publish);

// ---- Producers of message parts (parameters, ssrcs, formats) -----------------------

// Draws a random 32-bit value; the channel's default is rtc::CreateRandomNonZeroId.
// A generator may return 0: GenerateUplinkSsrcs draws again then.
using SsrcRandom = std::function<uint32_t()>;
SsrcRandom DefaultSsrcRandom();

// What the builders read and write of the channel.
struct PublishBuildContext {
  // The channel's configuration (CheckSourceResolution may close simulcast
  // for a source kind in it). Required.
  vela::media::MvxConfig* config = nullptr;
  // used_uplink_ssrcs_. Required; the builders append every ssrc they draw.
  std::vector<uint32_t>* used_uplink_ssrcs = nullptr;
  // remote_video_codecs_ / remote_audio_codecs_; null counts as empty.
  const std::vector<VideoCodecEntry>* remote_video_codecs = nullptr;
  const std::vector<AudioCodecEntry>* remote_audio_codecs = nullptr;
  // published_streams_; the stream builders note ssrcs in the stream's
  // record when it has one. May be null.
  StreamPublicationBook* published_streams = nullptr;
  // support_temporal_layer_ of the base channel.
  bool support_temporal_layer = false;
  // The channel's IsSimulcastEnabled().
  bool simulcast_enabled = false;
  // The base channel configuration's video encoder parameter list.
  std::vector<zuv::base::VideoCodecPreference> encoder_parameters;
  // Empty: DefaultSsrcRandom().
  SsrcRandom random;
  // Log prefix (the channel's address).
  const void* owner = nullptr;
};

// Appends `count` (>= 1) new non-zero ssrcs to `out`, none equal to a value in
// *used_uplink_ssrcs or already in `out`. Does not record them as used.
void GenerateUplinkSsrcs(const PublishBuildContext& context, size_t count, std::vector<uint32_t>& out);

// The enabled camera or screen simulcast layer list is not empty.
bool HasEnabledSimulcastLayers(const vela::media::MvxConfig& config);

// The default "ssrcParameters" entry; the bitrate keys only when bitrate > 0.
// The ssrc is sent with its unsigned value.
sio::message::ptr BuildSsrcParameters(uint32_t ssrc, int32_t width, int32_t height, int32_t framerate,
                                      int32_t bitrate, int32_t min_bitrate);
// "streamParameters"; "bitrate" as decimal text when not 0.
sio::message::ptr BuildStreamParameters(int32_t width, int32_t height, int32_t framerate, uint32_t bitrate);
// "ssrcParameters" (from `layers` or the default entry) and
// "streamParameters" of a video track description for a source of
// width x height at `framerate`; writes "resolution:W*H/".
void AppendStreamParameters(const sio::message::ptr& track,
                            std::ostringstream& summary,
                            int32_t width,
                            int32_t height,
                            int32_t framerate,
                            const sio::message::ptr& layers,
                            uint32_t ssrc,
                            uint32_t bitrate,
                            const vela::media::MvxConfig& config,
                            bool use_bitrates);
// The same with the size and frame rate of a source's parameters
// (zuv::base::CustomizedStreamParameters or DesktopStreamParameters).
template <class SourceParameters>
void AppendStreamParameters(const sio::message::ptr& track,
                            std::ostringstream& summary,
                            const SourceParameters& params,
                            const sio::message::ptr& layers,
                            uint32_t ssrc,
                            uint32_t bitrate,
                            const vela::media::MvxConfig& config,
                            bool use_bitrates) {
  AppendStreamParameters(track, summary, params.width, params.height, params.fps, layers, ssrc, bitrate, config,
                         use_bitrates);
}

// "format" objects: false (with an error log, `format` untouched) when the
// code has no name.
bool GetVideoFormatFromParameters(const sio::message::ptr& format, const VideoCodecEntry& entry);
bool GetAudioFormatFromParameters(const sio::message::ptr& format, const AudioCodecEntry& entry);

// The stream attribute object. `typed`: "mirror" and "annotation" become
// booleans (true exactly for "1"), as the stream publish sends them; else
// every value stays a string (the track publish).
sio::message::ptr BuildStreamAttributes(const zuv::base::StreamAttributes& attributes, bool typed);

// ---- Track descriptions of a stream publish ------------------------------------------

// Every audio then every video track of `stream` into request["media"]
// ("audio" / "video" arrays, made when absent), one TrackInfo per track
// appended to `infos`. Always true.
bool AppendStreamMedia(PublishBuildContext& context,
                       const sio::message::ptr& request,
                       std::vector<zuv::base::TrackInfo>& infos,
                       const std::shared_ptr<zuv::base::LocalStream>& stream,
                       std::ostringstream& summary,
                       const PublishParameters& parameters);
// "audio:false/" for a stream without audio tracks (media untouched).
void AppendAudioTrackDescriptions(PublishBuildContext& context,
                                  const sio::message::ptr& media,
                                  const sio::message::ptr& attributes,
                                  std::vector<zuv::base::TrackInfo>& infos,
                                  std::ostringstream& summary,
                                  const std::shared_ptr<zuv::base::LocalStream>& stream);
// "video:false/" for a stream without video tracks (media untouched).
// `attributes` replaces the per-track object when it has a key.
void AppendVideoTrackDescriptions(PublishBuildContext& context,
                                  const sio::message::ptr& media,
                                  const sio::message::ptr& attributes,
                                  std::vector<zuv::base::TrackInfo>& infos,
                                  std::ostringstream& summary,
                                  const std::shared_ptr<zuv::base::LocalStream>& stream,
                                  const PublishParameters& parameters);

// ---- Track descriptions of a track publish -------------------------------------------

// The one track the PublishedTrack names: kind 1 audio, 2 video, others
// nothing. Always true.
bool AppendTrackOptions(PublishBuildContext& context,
                        const sio::message::ptr& request,
                        const std::shared_ptr<zuv::base::LocalStream>& stream,
                        PublishedTrack& track,
                        zuv::base::TrackInfo& info,
                        std::ostringstream& summary);
// False (error log; request, track and info untouched) when the stream has
// no audio track of that id. The triple goes to `track.ssrcs`.
bool AppendAudioTrackOptions(PublishBuildContext& context,
                             const sio::message::ptr& request,
                             PublishedTrack& track,
                             zuv::base::TrackInfo& info,
                             std::ostringstream& summary,
                             const std::shared_ptr<zuv::base::LocalStream>& stream);
// Same for a video track.
bool AppendVideoTrackOptions(PublishBuildContext& context,
                             const sio::message::ptr& request,
                             PublishedTrack& track,
                             zuv::base::TrackInfo& info,
                             std::ostringstream& summary,
                             const std::shared_ptr<zuv::base::LocalStream>& stream);

// Fills the ssrcs and groups of a track's stream params from its triples:
// video gets "FID" (and "FEC-FR") per layer and "SIM" over two or more
// primaries; audio only its primary ssrc (this engine takes one ssrc per
// audio stream, so the message's "rtxSsrc" is not grouped).
void AddTrackSsrcs(cricket::StreamParams& params, int32_t media_type, const std::vector<SsrcTriple>& ssrcs);

// The removal form of a track: send-only, the kind (0 audio, 1 video), the
// stream id, stream params with the track id and the track's ssrcs (the
// peer connection removes the track only when they still match; none: by
// id alone).
zuv::base::TrackInfo MakeRemovalTrackInfo(int32_t media_type, const std::string& stream_id,
                                          const std::string& track_id,
                                          const std::vector<SsrcTriple>& ssrcs = {});

}  // namespace zuv::conference
