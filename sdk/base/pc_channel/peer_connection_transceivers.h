// The engine's own list of a peer connection's transceivers. Under Plan B
// the public GetTransceivers is refused (the engine stops on the call); the
// two transceivers the engine keeps inside carry the media channels all the
// same. Signalling thread.
#pragma once

#include <vector>

#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "pc/rtp_transceiver.h"

namespace zuv::base::pc_channel_detail {

// `pc` is a peer connection the engine's factory made (its proxy).
std::vector<rtc::scoped_refptr<webrtc::RtpTransceiverProxyWithInternal<webrtc::RtpTransceiver>>> InternalTransceivers(
    webrtc::PeerConnectionInterface& pc);

}  // namespace zuv::base::pc_channel_detail
