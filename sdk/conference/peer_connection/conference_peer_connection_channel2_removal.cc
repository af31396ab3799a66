#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"

namespace zuv::conference {

void ConferencePeerConnectionChannel2::TeardownRemoval(std::vector<std::function<void()>>& answers) {}

void ConferencePeerConnectionChannel2::BatchUnpublish(std::vector<StreamRemovalRequest>& requests) {
  for (StreamRemovalRequest& request : requests) {
    request.on_success = nullptr;
    RefuseNotCarried("ConfPeerConnectionChannel2::BatchUnpublish", std::move(request.on_failure));
  }
}

void ConferencePeerConnectionChannel2::BatchUnPublishTrack(std::vector<BatchUnpublishTrackRequest>& requests) {
  for (BatchUnpublishTrackRequest& request : requests) {
    request.on_success = nullptr;
    RefuseNotCarried("ConfPeerConnectionChannel2::BatchUnPublishTrack", std::move(request.on_failure));
  }
}

void ConferencePeerConnectionChannel2::BatchUnsubscribe(std::vector<StreamRemovalRequest>& requests) {
  for (StreamRemovalRequest& request : requests) {
    request.on_success = nullptr;
    RefuseNotCarried("ConfPeerConnectionChannel2::BatchUnsubscribe", std::move(request.on_failure));
  }
}

void ConferencePeerConnectionChannel2::RemoveLocalTracks(const std::vector<std::shared_ptr<zuv::base::LocalStream>>&) {
  VELA_LOG_T(WARNING) << "RemoveLocalTracks: not carried by this channel yet";
}

void ConferencePeerConnectionChannel2::RemoveLocalTracks(
    const std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>>&) {
  VELA_LOG_T(WARNING) << "RemoveLocalTracks: not carried by this channel yet";
}

}  // namespace zuv::conference
