#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"

namespace zuv::conference {

void ConferencePeerConnectionChannel2::TeardownAudioGroups(std::vector<std::function<void()>>& answers) {}

void ConferencePeerConnectionChannel2::SetSelectiveOutputVolume(uint32_t selector, double volume) {
  PeerConnectionChannel::SetSelectiveOutputVolume(selector, volume);
}

void ConferencePeerConnectionChannel2::AddSSRCGroups(const zuv::base::SsrcGroupMap& groups) {
  PeerConnectionChannel::AddSSRCGroups(groups);
}

void ConferencePeerConnectionChannel2::RemoveSSRCGroups(const zuv::base::SsrcGroupMap& groups) {
  PeerConnectionChannel::RemoveSSRCGroups(groups);
}

void ConferencePeerConnectionChannel2::ResetSsrcGroups(const zuv::base::SsrcGroupMap&) {
  VELA_LOG_T(WARNING) << "ResetSsrcGroups: not carried by this channel yet";
}

void ConferencePeerConnectionChannel2::GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>*) {
  VELA_LOG_T(WARNING) << "GetBweIndex: not carried by this channel yet";
}

void ConferencePeerConnectionChannel2::SendClosePeerConnection(SuccessCallback on_success,
                                                               FailureCallback on_failure) {
  RefuseNotCarried("ConfPeerConnectionChannel2::SendClosePeerConnection", std::move(on_success),
                   std::move(on_failure));
}

}  // namespace zuv::conference
