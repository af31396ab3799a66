#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"

namespace zuv::conference {

void ConferencePeerConnectionChannel2::TeardownSubscribe(std::vector<std::function<void()>>& answers) {}

void ConferencePeerConnectionChannel2::BatchSubscribe(std::vector<SubscribeRequest>& requests) {
  for (SubscribeRequest& request : requests) {
    request.on_success = nullptr;
    RefuseNotCarried("ConfPeerConnectionChannel2::BatchSubscribe", std::move(request.on_failure));
  }
}

void ConferencePeerConnectionChannel2::OnStreamRemoved(const std::string& stream_id) {
  // Nothing is subscribed on this channel yet, so no stream can be removed.
}

}  // namespace zuv::conference
