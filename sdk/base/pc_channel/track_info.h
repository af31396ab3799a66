// TrackInfo: one track that a one-connection channel adds to or removes from
// its peer connection through PeerConnectionChannel::AddTracks/RemoveTracks.
// Under Plan B one audio and one video m-section carry many tracks; each
// entry brings its own ssrcs and ssrc groups ("FID", "FEC-FR", "SIM"), which
// take the place of the engine's own for that track id.
//
// A plain value; any thread may build one, the channel reads it on the SDK
// thread.
#pragma once

#include <stdint.h>

#include <string>

#include "api/media_stream_interface.h"
#include "api/rtp_transceiver_direction.h"
#include "api/scoped_refptr.h"
#include "media/base/stream_params.h"

namespace zuv::base {

struct TrackInfo {
  // kSendOnly: a local track; kRecvOnly: a track received from the server;
  // kInactive: skipped by the peer connection (a builder that found nothing).
  webrtc::RtpTransceiverDirection direction = webrtc::RtpTransceiverDirection::kInactive;
  // 0 audio, 1 video.
  int32_t media_type = 0;
  // The local stream's id (send) or the remote stream's msid (receive).
  std::string stream_id;
  // id = the track id; stream ids = {stream_id}; ssrcs and ssrc groups.
  cricket::StreamParams stream_params;
  // Send entries only.
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
  // A receive-only audio entry forwarded selectively is skipped: its
  // streams come through the audio ssrc groups instead.
  bool selective_audio = false;
};

}  // namespace zuv::base
