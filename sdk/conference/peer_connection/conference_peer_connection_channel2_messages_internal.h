// Helpers shared by the one-connection channel's builder and decoder files.
// Same thread rule as the builders: the caller's one thread, no locks.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "sdk/base/pc_channel/track_info.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"
#include "sio_client/sio_message.h"

namespace zuv::conference {

inline constexpr int32_t kMediaTypeAudio = 0;
inline constexpr int32_t kMediaTypeVideo = 1;
// StreamSourceInfo kind of a screen share.
inline constexpr int32_t kSourceScreenCast = 2;

// The member `key` of an object message, null when absent or not an object.
sio::message::ptr MemberOf(const sio::message::ptr& object, const char* key);
// object[key], replaced by a new empty array (`array`) or object when it is
// missing or empty.
sio::message::ptr FindOrMake(const sio::message::ptr& object, const char* key, bool array);
// {"width": width, "height": height}.
sio::message::ptr SizeObject(int64_t width, int64_t height);
// An ssrc as an integer message of its unsigned value.
sio::message::ptr SsrcInt(uint32_t ssrc);
// "0x...: " of the owner, "" for none.
std::string LogPrefix(const void* owner);
// `count` new ssrcs, recorded in *context.used_uplink_ssrcs.
std::vector<uint32_t> DrawSsrcs(PublishBuildContext& context, size_t count);
// Appends `triples` to the track's ssrcs in the stream's record of
// *context.published_streams (nothing without the book or the record).
void RecordTrackSsrcs(PublishBuildContext& context,
                      const std::string& stream_id,
                      const std::string& track_id,
                      const std::vector<SsrcTriple>& triples);
// A send entry: the track's id and stream id in the params, no ssrcs yet.
zuv::base::TrackInfo MakeSendTrackInfo(int32_t media_type,
                                       const std::string& stream_id,
                                       const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track);

}  // namespace zuv::conference
