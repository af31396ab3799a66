// Audio device events: the engine's device observer calls these on its own
// thread; each posts one task that calls the listener operation on the
// dispatcher thread. Values pass unchanged (device control units and ids).
#include <string>

#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

void RtcPrivateInterfaceImpl::HandleOnAudioDefaultDeviceChanged(int type, const std::string& device_id) {
  PostToListener(VELA_PRIV_HERE("HandleOnAudioDefaultDeviceChanged"),
                 [type, device_id](RtcPrivateEventListener* l) { l->OnAudioDefaultDeviceChanged(type, device_id.c_str()); });
}

void RtcPrivateInterfaceImpl::HandleOnAudioDeviceException(int type, const std::string& device_id,
                                                           const std::string& msg) {
  PostToListener(VELA_PRIV_HERE("HandleOnAudioDeviceException"), [type, device_id, msg](RtcPrivateEventListener* l) {
    l->OnAudioDeviceException(type, device_id.c_str(), msg.c_str());
  });
}

// kind: 0 microphone mute, 1 microphone volume, 2 speaker mute, 3 speaker
// volume, 4 loopback mute, 5 loopback volume, 6 play ended (the play id).
void RtcPrivateInterfaceImpl::HandleOnAudioDeviceValue(int kind, int value) {
  const bool flag = value != 0;
  switch (kind) {
    case 0:
      PostToListener(VELA_PRIV_HERE("HandleOnAudioMicMute"),
                     [flag](RtcPrivateEventListener* l) { l->OnAudioMicMute(flag); });
      break;
    case 1:
      PostToListener(VELA_PRIV_HERE("HandleOnAudioMicVol"),
                     [value](RtcPrivateEventListener* l) { l->OnAudioMicVol(value); });
      break;
    case 2:
      PostToListener(VELA_PRIV_HERE("HandleOnAudioSpeakerMute"),
                     [flag](RtcPrivateEventListener* l) { l->OnAudioSpeakerMute(flag); });
      break;
    case 3:
      PostToListener(VELA_PRIV_HERE("HandleOnAudioSpeakerVol"),
                     [value](RtcPrivateEventListener* l) { l->OnAudioSpeakerVol(value); });
      break;
    case 4:
      PostToListener(VELA_PRIV_HERE("HandleOnAudioLoopbackMute"),
                     [flag](RtcPrivateEventListener* l) { l->OnAudioLoopbackMute(flag); });
      break;
    case 5:
      PostToListener(VELA_PRIV_HERE("HandleOnAudioLoopbackVol"),
                     [value](RtcPrivateEventListener* l) { l->OnAudioLoopbackVol(value); });
      break;
    case 6:
      PostToListener(VELA_PRIV_HERE("HandleOnAudioPlayEnded"),
                     [value](RtcPrivateEventListener* l) { l->OnAudioPlayEnded(value); });
      break;
    default:
      break;
  }
}

}  // namespace vela::rtc::priv
