// What the engine's session feeds into the private interface: the users and
// tracks of the call for the user track registry, the join-shaping settings,
// the leave reset and the audio device events.
#include <string>

#include "sdk/base/streams/stream.h"
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

void RtcPrivateInterfaceImpl::SetLocalUser(const std::string& user_id, const std::string& participant_id,
                                           const std::string& label) {
  registry_.SetLocalUser(user_id, participant_id, label);
}

void RtcPrivateInterfaceImpl::AddUser(const std::string& user_id, const std::string& participant_id,
                                      const std::string& nick) {
  registry_.SetUserInfo(user_id, participant_id, nick);
}

void RtcPrivateInterfaceImpl::RemoveUser(const std::string& user_id) { registry_.RemoveUser(user_id); }

void RtcPrivateInterfaceImpl::AddTrack(const std::string& user_id,
                                       const std::shared_ptr<zuv::conference::RemoteStream>& stream, int track_id,
                                       int media_type) {
  registry_.AddTrack(user_id, stream, track_id, media_type);
}

void RtcPrivateInterfaceImpl::RemoveTrackByStreamId(const std::string& user_id, const std::string& stream_id) {
  registry_.RemoveTrackByStreamId(user_id, stream_id);
}

void RtcPrivateInterfaceImpl::SetVideoSessionIdByStreamId(const std::string& uid, const std::string& stream_id,
                                                          const std::string& subscription_id) {
  registry_.SetVideoSessionIdByStreamId(uid, stream_id, subscription_id);
}

void RtcPrivateInterfaceImpl::SetTrackSessionId(const std::string& user_id, int track_id, int kind,
                                                const std::string& session_id) {
  registry_.SetTrackSessionId(user_id, track_id, kind, session_id);
}

// A local track enters the registry under the empty user id, with its stream
// when the engine gives one.
void RtcPrivateInterfaceImpl::AddLocalTrack(int track_id, int kind) { registry_.AddTrack("", nullptr, track_id, kind); }

void RtcPrivateInterfaceImpl::AddLocalTrackStream(int track_id, int kind,
                                                  const std::shared_ptr<zuv::base::LocalStream>& stream) {
  registry_.AddTrack("", stream, track_id, kind);
}

void RtcPrivateInterfaceImpl::RemoveLocalTrack(int track_id, int kind) { registry_.ClearTrackId("", track_id, kind); }

// Join shaping and the leave reset: private_config.cc. Audio device
// events: audio_device_events.cc.

}  // namespace vela::rtc::priv
