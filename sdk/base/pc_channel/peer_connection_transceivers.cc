/*
 * Casts the connection's proxy down to the engine's internal object and reads its transceiver list
 * there; static_cast checks nothing, so any other implementation behind the reference is undefined
 * behaviour.
 */
#include "sdk/base/pc_channel/peer_connection_transceivers.h"

#include "pc/peer_connection_internal.h"
#include "pc/peer_connection_proxy.h"

namespace zuv::base::pc_channel_detail {

std::vector<rtc::scoped_refptr<webrtc::RtpTransceiverProxyWithInternal<webrtc::RtpTransceiver>>> InternalTransceivers(
    webrtc::PeerConnectionInterface& pc) {
  auto* proxy = static_cast<webrtc::PeerConnectionProxyWithInternal<webrtc::PeerConnectionInterface>*>(&pc);
  return static_cast<webrtc::PeerConnectionInternal*>(proxy->internal())->GetTransceiversInternal();
}

}  // namespace zuv::base::pc_channel_detail
