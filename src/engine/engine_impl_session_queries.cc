// Session queries: connection status, online remote users, one user's
// information, whether a user is online, whether the engine is in a call.
#include "include/vela/rtc_engine_types.h"
#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/session/engine_session_support.h"

namespace vela::rtc {
namespace {

// GetUserInfo() fills its dictionary through setStringValue() only, so flags travel as the words
// "true" and "false" and a reader has to compare text.
const char* BoolText(bool value) { return value ? "true" : "false"; }

// The first view entry that is shown (a display view, not to be removed).
const EngineRemoteView* FirstShownView(const std::vector<EngineRemoteView>& views) {
  for (const EngineRemoteView& view : views) {
    // Both conditions must hold: with entries {no display}, {display, to be removed}, {display}
    // the third is returned. The result points into the caller's vector and is valid only as long
    // as that vector is.
    if (view.displayView != nullptr && !view.toBeRemoved)
      return &view;
  }
  return nullptr;
}

}  // namespace

// The status number is cast, not mapped, so the network object's values have to line up with
// RtcEngineConnectionStatus. Without a network object the answer is the Init status.
RtcEngineConnectionStatus RtcEngineImpl::GetCurrentConnectionStatus() {
  if (!engine_network_)
    return RtcEngineConnectionStatusInit;
  return static_cast<RtcEngineConnectionStatus>(engine_network_->GetConnectionStatus());
}

// Appends to the caller's array and does not clear it first; entries already there stay in front.
// Without a conference client or a remote manager the array is left as it was.
void RtcEngineImpl::GetOnlineRemoteUsers(StringArray& uids) {
  VELA_LOG(INFO) << "[API] GetOnlineRemoteUsers";
  if (!conference_client())
    return;
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  for (const std::string& id : remote->GetOnlineRemoteUsers())
    uids.addString(String(id.c_str()));
}

// Returns 0 when the dictionary was filled and -1 otherwise. The checks that can fail come before
// the first setStringValue(), so a failed call leaves userInfo untouched.
int RtcEngineImpl::GetUserInfo(const char* uid, Dictionary& userInfo) {
  VELA_LOG(INFO) << "[API] GetUserInfo, uid:" << (uid ? uid : "");
  if (!conference_client())
    return -1;
  if (!uid) {
    VELA_LOG(ERROR) << "uid is empty.";
    return -1;
  }
  auto remote = Load(remote_manager_);
  if (!remote)
    return -1;
  // A local copy of the record. The view pointers taken below point into it, so they hold until
  // the return even if the manager's own record changes meanwhile.
  const EngineRemoteUser user = remote->GetRemoteUser(uid);
  // An empty uid in the returned record stands for a user the manager does not know.
  if (user.uid.empty())
    return -1;
  const bool has_audio = user.HasAudio();
  // Audio wishes and subscriptions are read from the one channel audio record, not from the user's
  // own. It stays default-constructed for a user without audio.
  EngineRemoteUser channel_audio;
  if (has_audio)
    channel_audio = remote->GetChannelAudioUser();
  const EngineRemoteView* camera_view = FirstShownView(user.camera_views);
  const EngineRemoteView* screen_view = FirstShownView(user.screen_views);
  userInfo.setStringValue("userID", user.uid.c_str());
  userInfo.setStringValue("isOnline", BoolText(user.online));
  userInfo.setStringValue("displayName", user.display_name.c_str());
  userInfo.setStringValue("hasAudio", BoolText(has_audio));
  userInfo.setStringValue("hasCamera", BoolText(user.HasCamera()));
  userInfo.setStringValue("hasScreenSharing", BoolText(user.HasScreenSharing()));
  // The has_audio test comes first, so a user without an audio stream reports "false" even while
  // the channel audio is requested.
  userInfo.setStringValue("requestAudio", BoolText(has_audio && channel_audio.audio.want_sub));
  userInfo.setStringValue("requestCamera", BoolText(user.camera.want_sub));
  userInfo.setStringValue("requestScreenSharing", BoolText(user.screen.want_sub));
  userInfo.setStringValue("preferCameraType", QualityLevelName(user.camera.prefer_type));
  userInfo.setStringValue("subScribedAudio", BoolText(has_audio && channel_audio.audio.subscribed));
  userInfo.setStringValue("subScribedCameraType", QualityLevelName(user.camera.GetSubscribedLevel()));
  userInfo.setStringValue("subScribedScreenSharing", BoolText(user.screen.subscribed));
  userInfo.setStringValue("hasCameraView", BoolText(camera_view != nullptr));
  userInfo.setStringValue("hasScreenView", BoolText(screen_view != nullptr));
  // Mirror mode 1 is the one value reported as mirrored. With no shown view the answer is "false",
  // whatever mode the skipped entries carry.
  userInfo.setStringValue("isCameraMirror", BoolText(camera_view && camera_view->mirrorMode == 1));
  userInfo.setStringValue("isScreenMirror", BoolText(screen_view && screen_view->mirrorMode == 1));
  return 0;
}

bool RtcEngineImpl::IsUserOnline(const char* uid) {
  VELA_LOG(INFO) << "[API] IsUserOnline, uid:" << (uid ? uid : "");
  if (!conference_client())
    return false;
  if (!uid) {
    VELA_LOG(ERROR) << "uid is empty.";
    return false;
  }
  auto remote = Load(remote_manager_);
  if (!remote)
    return false;
  const EngineRemoteUser user = remote->GetRemoteUser(uid);
  const bool online = !user.uid.empty() && user.online;
  VELA_LOG(INFO) << "uid:" << uid << ", online:" << (online ? 1 : 0);
  return online;
}

// False during a rejoin too: StartRejoin() moves the state from joined to joining although the
// conference client is kept.
bool RtcEngineImpl::IsInCall() { return room_state_.load() == kRoomJoined; }

}  // namespace vela::rtc
