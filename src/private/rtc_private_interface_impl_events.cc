// Engine events handed to the private listener: session, rendering, video
// device, media-service and remote-control events, and the track results.
// Each copies its values and posts one listener call (nothing without a
// listener; the registry is not read then either).
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

namespace {

void* ViewOf(int value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value)); }

// What an empty message's data points at: never null.
const uint8_t kNoBytes[1] = {0};

}  // namespace

void RtcPrivateInterfaceImpl::HandleLeaveChannelWrongState() {
  PostToListener(VELA_PRIV_HERE("HandleLeaveChannelWrongState"),
                 [](RtcPrivateEventListener* l) { l->OnLeaveChannelWrongState(); });
}

void RtcPrivateInterfaceImpl::HandleLocalVideoRenderBlockChanged(int track_id, int value, bool blocked) {
  PostToListener(VELA_PRIV_HERE("HandleLocalVideoRenderBlockChanged"),
                 [track_id, value, blocked](RtcPrivateEventListener* l) {
                   l->OnLocalVideoRenderBlockChanged(track_id, ViewOf(value), blocked);
                 });
}

void RtcPrivateInterfaceImpl::HandleRemoteVideoRenderBlockChanged(const std::string& uid, int kind, int value,
                                                                  bool blocked) {
  PostToListener(VELA_PRIV_HERE("HandleRemoteVideoRenderBlockChanged"),
                 [uid, kind, value, blocked](RtcPrivateEventListener* l) {
                   l->OnRemoteVideoRenderBlockChanged(uid.c_str(), kind, ViewOf(value), blocked);
                 });
}

// An item's name is its module and its payload its extra.
void RtcPrivateInterfaceImpl::OnMvxEvent(const vela::media::StatsItem& item) {
  PostToListener(VELA_PRIV_HERE("OnMvxEvent"), [item](RtcPrivateEventListener* l) {
    MvxEventInfo info{item.module.c_str(), item.type, item.code, item.name.c_str(), item.extra.c_str()};
    l->OnMvxEvent(&info);
  });
}

void RtcPrivateInterfaceImpl::HandleOnVideoDeviceStateChanged(int type, const std::string& device_id,
                                                              bool plugged) {
  const int state = plugged ? 1 : 0;
  PostToListener(VELA_PRIV_HERE("HandleOnVideoDeviceStateChanged"),
                 [type, device_id, state](RtcPrivateEventListener* l) {
                   l->OnVideoDeviceStateChanged(type, device_id.c_str(), state);
                 });
}

// The device layer reports the exception's two values as numbers.
void RtcPrivateInterfaceImpl::HandleOnVideoDeviceException(int type, int a, int b) {
  if (!enabled()) return;
  PostToListener(VELA_PRIV_HERE("HandleOnVideoDeviceException"),
                 [type, first = std::to_string(a), second = std::to_string(b)](RtcPrivateEventListener* l) {
                   l->OnVideoDeviceException(type, first.c_str(), second.c_str());
                 });
}

// The capturer's records come as one text: module "video_device", code 0,
// the text as the event and no value.
void RtcPrivateInterfaceImpl::HandleOnVideoDeviceEventTracking(const std::string& event) {
  PostToListener(VELA_PRIV_HERE("HandleOnVideoDeviceEventTracking"), [event](RtcPrivateEventListener* l) {
    l->OnVideoDeviceEventTracking("video_device", 0, event.c_str(), "");
  });
}

void RtcPrivateInterfaceImpl::HandleOnRemoteControlStarted(const std::string& controlled,
                                                           const std::string& controller) {
  if (!enabled()) return;
  std::string controlled_user = registry_.FindUserIdByParticipantId(controlled);
  std::string controlling_user = registry_.FindUserIdByParticipantId(controller);
  PostToListener(VELA_PRIV_HERE("HandleOnRemoteControlStarted"),
                 [controlled_user = std::move(controlled_user),
                  controlling_user = std::move(controlling_user)](RtcPrivateEventListener* l) {
                   l->OnRemoteControlStarted(controlled_user.c_str(), controlling_user.c_str());
                 });
}

void RtcPrivateInterfaceImpl::HandleOnRemoteControlStopped() {
  PostToListener(VELA_PRIV_HERE("HandleOnRemoteControlStopped"),
                 [](RtcPrivateEventListener* l) { l->OnRemoteControlStopped(); });
}

void RtcPrivateInterfaceImpl::HandleOnRemoteControlLocalCandidateUpdated(const std::string& candidate) {
  PostToListener(VELA_PRIV_HERE("HandleOnRemoteControlLocalCandidateUpdated"),
                 [candidate](RtcPrivateEventListener* l) { l->OnRemoteControlLocalCandidateUpdated(candidate.c_str()); });
}

void RtcPrivateInterfaceImpl::HandleOnChannelBroadcastMessage(const std::string& key, const uint8_t* data,
                                                              size_t length) {
  if (!enabled()) return;
  std::vector<uint8_t> bytes;
  if (data && length > 0) bytes.assign(data, data + length);
  PostToListener(VELA_PRIV_HERE("HandleOnChannelBroadcastMessage"),
                 [key, bytes = std::move(bytes)](RtcPrivateEventListener* l) {
                   l->OnChannelBroadcastMessage(key.c_str(), bytes.empty() ? kNoBytes : bytes.data(),
                                               static_cast<int64_t>(bytes.size()));
                 });
}

void RtcPrivateInterfaceImpl::HandleOnMouseCursorStarted(const std::string& sharer) {
  if (!enabled()) return;
  PostToListener(VELA_PRIV_HERE("HandleOnMouseCursorStarted"),
                 [user = registry_.FindUserIdByParticipantId(sharer)](RtcPrivateEventListener* l) {
                   l->OnMouseCursorStarted(user.c_str());
                 });
}

void RtcPrivateInterfaceImpl::HandleOnMouseCursorStopped(const std::string& sharer) {
  if (!enabled()) return;
  PostToListener(VELA_PRIV_HERE("HandleOnMouseCursorStopped"),
                 [user = registry_.FindUserIdByParticipantId(sharer)](RtcPrivateEventListener* l) {
                   l->OnMouseCursorStopped(user.c_str());
                 });
}

// ---- Track results (kind 1 audio, 2 video; other kinds reach nothing) ------

void RtcPrivateInterfaceImpl::HandleTrackPublishResult(int track_id, int kind, int code, const std::string& message) {
  if (kind != 1 && kind != 2) return;
  PostToListener(VELA_PRIV_HERE("HandleTrackPublishResult"), [track_id, kind, code, message](RtcPrivateEventListener* l) {
    if (kind == 1)
      l->OnAudioTrackPublishResult(code, message.c_str());
    else
      l->OnVideoTrackPublishResult(track_id, code, message.c_str());
  });
}

void RtcPrivateInterfaceImpl::HandleTrackUnPublishResult(int track_id, int kind, int code,
                                                         const std::string& message) {
  if (kind != 1 && kind != 2) return;
  PostToListener(VELA_PRIV_HERE("HandleTrackUnPublishResult"),
                 [track_id, kind, code, message](RtcPrivateEventListener* l) {
                   if (kind == 1)
                     l->OnAudioTrackUnPublishResult(code, message.c_str());
                   else
                     l->OnVideoTrackUnPublishResult(track_id, code, message.c_str());
                 });
}

void RtcPrivateInterfaceImpl::HandleTrackSubscribeResult(const std::string& uid, int track, int kind, int code,
                                                         const std::string& message) {
  if (kind != 1 && kind != 2) return;
  PostToListener(VELA_PRIV_HERE("HandleTrackSubscribeResult"),
                 [uid, track, kind, code, message](RtcPrivateEventListener* l) {
                   if (kind == 1)
                     l->OnAudioTrackSubscribeResult(uid.c_str(), code, message.c_str());
                   else
                     l->OnVideoTrackSubscribeResult(uid.c_str(), track, code, message.c_str());
                 });
}

void RtcPrivateInterfaceImpl::HandleTrackUnSubscribeResult(const std::string& uid, int track, int kind, int code,
                                                           const std::string& message) {
  if (kind != 1 && kind != 2) return;
  PostToListener(VELA_PRIV_HERE("HandleTrackUnSubscribeResult"),
                 [uid, track, kind, code, message](RtcPrivateEventListener* l) {
                   if (kind == 1)
                     l->OnAudioTrackUnSubscribeResult(uid.c_str(), code, message.c_str());
                   else
                     l->OnVideoTrackUnSubscribeResult(uid.c_str(), track, code, message.c_str());
                 });
}

void RtcPrivateInterfaceImpl::HandleMcuStreamSubscribeResult(const std::string& stream_id, int code,
                                                             const std::string& message) {
  PostToListener(VELA_PRIV_HERE("HandleMcuStreamSubscribeResult"),
                 [stream_id, code, message](RtcPrivateEventListener* l) {
                   l->OnMcuStreamSubscribeResult(stream_id.c_str(), code, message.c_str());
                 });
}

void RtcPrivateInterfaceImpl::HandleMcuStreamUnSubscribeResult(const std::string& stream_id, int code,
                                                               const std::string& message) {
  PostToListener(VELA_PRIV_HERE("HandleMcuStreamUnSubscribeResult"),
                 [stream_id, code, message](RtcPrivateEventListener* l) {
                   l->OnMcuStreamUnSubscribeResult(stream_id.c_str(), code, message.c_str());
                 });
}

}  // namespace vela::rtc::priv
