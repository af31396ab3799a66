// Device monitor and audio device events, and the forwarded audio device
// events and render reports.
#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

namespace {
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }
}  // namespace

void RtcEngineImpl::OnHardwareInfoReady(const DeviceHardwareInfo& info) {
  VELA_LOG(INFO) << "[DeviceMonitor] hardware info ready, " << HardwareInfoLogText(info);
  auto stats = Load(engine_stats_);
  if (stats)
    stats->SetHardwareInfo(info);
  auto subtitles = Load(subtitle_manager_);
  if (subtitles)
    subtitles->SetOsName(info.os_name);
}

void RtcEngineImpl::OnNetworkTypeChanged(int type, bool is_init) {
  VELA_LOG(INFO) << "[DeviceMonitor] network_type:" << type << ", is_init:" << is_init;
  auto stats = Load(engine_stats_);
  if (stats)
    stats->OnNetworkTypeChanged(type, is_init);
  if (engine_network_)
    engine_network_->UpdateNetworkType(type, is_init);
}

void RtcEngineImpl::OnBackgroundStateChanged(bool is_background) {
  VELA_LOG(INFO) << "[DeviceMonitor] is_background:" << (is_background ? 1 : 0);
  auto stats = Load(engine_stats_);
  if (stats)
    stats->OnAppBackground(is_background);
}

void RtcEngineImpl::OnNetworkRssiChanged(int rssi, int duration_ms) {
  VELA_LOG(INFO) << "[DeviceMonitor] network_rssi:" << rssi;
  auto stats = Load(engine_stats_);
  if (stats)
    stats->OnRssiChanged(rssi, duration_ms);
}

void RtcEngineImpl::OnSystemCallStateChange(int state) {
  VELA_LOG(INFO) << "[DeviceMonitor] OnSystemCallStateChange system_call_state:" << state;
  if (state != 4)
    return;
  auto publish = Load(publish_);
  if (publish) {
    publish->MaybeNeedRestartAudioRecording();
    publish->MaybeNeedRestartAudioPlayout();
  }
}

void RtcEngineImpl::OnAudioDeviceStateChanged(const char* device_id, int device_type, int device_state) {
  const std::string id = Text(device_id);
  VELA_LOG(INFO) << "OnAudioDeviceStateChanged deviceId=" << id << ", deviceType=" << device_type
                 << ", deviceState=" << device_state;
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnAudioDeviceStateChanged(RTC_FROM_HERE, id, RtcEngineDeviceType(device_type),
                                          RtcEngineDeviceState(device_state));
}

void RtcEngineImpl::OnAudioDefaultDeviceChanged(const char* device_id, int device_type) {
  const std::string id = Text(device_id);
  VELA_LOG(INFO) << "OnAudioDefaultDeviceChanged deviceId=" << id << ", deviceType=" << device_type;
  auto priv = Load(private_interface_);
  if (priv)
    priv->HandleOnAudioDefaultDeviceChanged(device_type, id);
}

void RtcEngineImpl::OnAudioDeviceException(const char* device_id, int device_type, const char* message) {
  const std::string id = Text(device_id);
  VELA_LOG(INFO) << "OnAudioDeviceException deviceId=" << id << ", deviceType=" << device_type;
  auto priv = Load(private_interface_);
  if (priv)
    priv->HandleOnAudioDeviceException(device_type, id, Text(message));
}

void RtcEngineImpl::OnAudioDeviceApiCalledExecuted(int error, const char* api, const char* result) {
  VELA_LOG(INFO) << "OnAudioDeviceApiCalledExecuted error: " << error << ", api: " << Text(api)
                 << ", result: " << Text(result);
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnApiCalledExecuted(RTC_FROM_HERE, error, api, result);
}

void RtcEngineImpl::OnAudioDeviceError(int code, const std::string& message) {
  VELA_LOG(INFO) << "OnAudioDeviceError code: " << code << ", msg: " << message;
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnOccurError(RTC_FROM_HERE, code, message);
}

void RtcEngineImpl::OnAudioMicMute(bool mute) { OnAudioDeviceValue(0, mute ? 1 : 0); }
void RtcEngineImpl::OnAudioMicVol(int volume) { OnAudioDeviceValue(1, volume); }
void RtcEngineImpl::OnAudioSpeakerMute(bool mute) { OnAudioDeviceValue(2, mute ? 1 : 0); }
void RtcEngineImpl::OnAudioSpeakerVol(int volume) { OnAudioDeviceValue(3, volume); }
void RtcEngineImpl::OnAudioLoopbackMute(bool mute) { OnAudioDeviceValue(4, mute ? 1 : 0); }
void RtcEngineImpl::OnAudioLoopbackVol(int volume) { OnAudioDeviceValue(5, volume); }

void RtcEngineImpl::OnRecordingDeviceAudioLevel(int level) {
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnRecordingDeviceAudioLevel(RTC_FROM_HERE, level);
}

void RtcEngineImpl::OnPlayoutDeviceAudioLevel(int level) {
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnPlayoutDeviceAudioLevel(RTC_FROM_HERE, level);
}

void RtcEngineImpl::OnAudioDeviceValue(int kind, int value) {
  auto priv = Load(private_interface_);
  if (priv)
    priv->HandleOnAudioDeviceValue(kind, value);
}

void RtcEngineImpl::OnAudioPlayEnded(int value) {
  OnAudioDeviceValue(6, value);
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnAudioPlayoutEnded(RTC_FROM_HERE);
}

void RtcEngineImpl::OnLocalRenderReport(int source_type, int64_t duration_ms, int frames, int width, int height) {
  auto stats = Load(engine_stats_);
  if (stats)
    stats->OnLocalRenderReport(source_type, duration_ms, frames, width, height);
}

void RtcEngineImpl::OnRemoteRenderReport(const std::string& uid, const std::string& stream_id, int source_type,
                                         int64_t duration_ms, int frames, int width, int height) {
  std::string participant;
  if (auto remote = Load(remote_manager_))
    participant = remote->GetRemoteUser(uid).participant_id;
  auto stats = Load(engine_stats_);
  if (stats)
    stats->OnRemoteRenderReport(uid, stream_id, participant, source_type, duration_ms, frames, width, height);
}

int RtcEngineImpl::EnableAudioVolumeIndication(int interval, int smooth, int reportVad) {
  auto volume = Load(volume_info_);
  return volume ? volume->EnableAudioVolumeIndication(interval, smooth, reportVad) : -1;
}

}  // namespace vela::rtc
