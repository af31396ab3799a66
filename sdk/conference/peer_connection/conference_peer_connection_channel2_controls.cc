#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_internal.h"

namespace zuv::conference {

void ConferencePeerConnectionChannel2::TeardownControls(std::vector<std::function<void()>>& answers) {}

std::vector<std::string> ConferencePeerConnectionChannel2::GetSubscribedStreamIds() { return {}; }

std::vector<std::string> ConferencePeerConnectionChannel2::GetSubscribedOwnerIds() { return {}; }

std::shared_ptr<RemoteStream> ConferencePeerConnectionChannel2::GetSubscribedScreenStream(const std::string&) {
  return nullptr;
}

std::string ConferencePeerConnectionChannel2::GetSubscribedStreamIdBySessionId(const std::string&) { return {}; }

std::vector<std::string> ConferencePeerConnectionChannel2::GetSubscribedVideoSessionIds(const std::string&) {
  return {};
}

std::string ConferencePeerConnectionChannel2::SubscribedStreamIdOfItem(const std::string&) { return {}; }

std::string ConferencePeerConnectionChannel2::GetFirstAudioSelectiveSubscribeStreamId() {
  if (!mvx()->GetAudioSfuConfig().support_simultaneous_interpretation) return {};
  VELA_LOG_T(WARNING) << "GetFirstAudioSelectiveSubscribeStreamId, could not find stream which has selective audio.";
  return {};
}

void ConferencePeerConnectionChannel2::RePublish(const std::string&,
                                                 int32_t,
                                                 SuccessCallback on_success,
                                                 FailureCallback on_failure,
                                                 const SignalingRequestOptions&) {
  RefuseNotCarried("ConfPeerConnectionChannel2::RePublish", std::move(on_success), std::move(on_failure));
}

void ConferencePeerConnectionChannel2::SetAudioStreamRole(const std::string&,
                                                          int32_t,
                                                          SuccessCallback on_success,
                                                          FailureCallback on_failure) {
  RefuseNotCarried("ConfPeerConnectionChannel2::SetAudioStreamRole", std::move(on_success), std::move(on_failure));
}

void ConferencePeerConnectionChannel2::OnVideoEncodeResolutionChange(const std::string&, uint32_t, uint32_t) {
  VELA_LOG_T(WARNING) << "OnVideoEncodeResolutionChange: not carried by this channel yet";
}

void ConferencePeerConnectionChannel2::UpdateSubscriptionVideoOptions(const std::string& stream_id,
                                                                      const SubscriptionVideoUpdate&) {
  VELA_LOG_T(WARNING) << "stream is null. stream_id:" << stream_id;
}

void ConferencePeerConnectionChannel2::PauseAudio(const std::string&,
                                                  SuccessCallback on_success,
                                                  FailureCallback on_failure,
                                                  const SignalingRequestOptions&) {
  RefuseNotCarried("ConfPeerConnectionChannel2::PauseAudio", std::move(on_success), std::move(on_failure));
}

void ConferencePeerConnectionChannel2::PauseVideo(const std::string&,
                                                  SuccessCallback on_success,
                                                  FailureCallback on_failure,
                                                  const SignalingRequestOptions&) {
  RefuseNotCarried("ConfPeerConnectionChannel2::PauseVideo", std::move(on_success), std::move(on_failure));
}

void ConferencePeerConnectionChannel2::PlayAudio(const std::string&,
                                                 SuccessCallback on_success,
                                                 FailureCallback on_failure,
                                                 const SignalingRequestOptions&) {
  RefuseNotCarried("ConfPeerConnectionChannel2::PlayAudio", std::move(on_success), std::move(on_failure));
}

void ConferencePeerConnectionChannel2::PlayVideo(const std::string&,
                                                 SuccessCallback on_success,
                                                 FailureCallback on_failure,
                                                 const SignalingRequestOptions&) {
  RefuseNotCarried("ConfPeerConnectionChannel2::PlayVideo", std::move(on_success), std::move(on_failure));
}

void ConferencePeerConnectionChannel2::SetStreamPaused(bool,
                                                       const std::string&,
                                                       SuccessCallback on_success,
                                                       FailureCallback on_failure,
                                                       const SignalingRequestOptions&) {
  RefuseNotCarried("ConfPeerConnectionChannel2::SetStreamPaused", std::move(on_success), std::move(on_failure));
}

void ConferencePeerConnectionChannel2::RePublishBitrates(const std::string&, const int32_t*, int32_t) {
  VELA_LOG_T(WARNING) << "RePublishBitrates: not carried by this channel yet";
}

}  // namespace zuv::conference
