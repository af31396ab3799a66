#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"

namespace zuv::conference {

void ConferencePeerConnectionChannel2::TeardownFailover(std::vector<std::function<void()>>& answers) {}

bool ConferencePeerConnectionChannel2::IceRestart(bool, SuccessCallback on_success, FailureCallback on_failure) {
  // Not carried yet: refused without calling back (the interface's rule).
  VELA_LOG_T(WARNING) << "IceRestart: not carried by this channel yet";
  return false;
}

}  // namespace zuv::conference
