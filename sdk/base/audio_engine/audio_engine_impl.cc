/*
 * Turns engine-wide audio settings into edits of the configuration and passes the two signal
 * volumes on to the control that the dependency factory supplies. The section setters resolve the
 * configuration through config() and change one field inside a ChangeArcRTCAudioConfig callback,
 * so they work without a factory. The volume setters go through CheckFactory first. The engine
 * caches no setting itself; what was stored has to be read back from the configuration or the
 * control.
 */
#include "sdk/base/audio_engine/audio_engine_impl.h"

#include <json/json.h>

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {

AudioEngineImpl::AudioEngineImpl(std::shared_ptr<vela::media::MvxConfig> mvx_config,
                                 std::shared_ptr<PeerConnectionDependencyFactory> factory)
    : mvx_config_(std::move(mvx_config)), factory_(std::move(factory)) {
  VELA_LOG_T(INFO) << "AudioEngineImpl::ctor";
}

AudioEngineImpl::~AudioEngineImpl() {
  VELA_LOG_T(INFO) << "AudioEngineImpl::~dtor";
}

std::shared_ptr<vela::media::MvxConfig> AudioEngineImpl::config() const {
  return vela::media::GetMvxConfig(mvx_config_);
}

void AudioEngineImpl::SetMaxEncodeBitrate(int32_t bitrate) {
  VELA_LOG_T(INFO) << "AudioEngineImpl::SetMaxEncodeBitrate: " << bitrate;
  // With the switch off the whole call ends here, so neither the transport section nor the product
  // section sees the bitrate.
  if (!config()->GetArcRTCAudioConfig().enableAudioCodecSetting) return;
  Json::Value root;
  root[kMaxAnaBitrate] = bitrate;
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  // The JSON goes out before the range check, so 128001 is handed over too and refusing it is left
  // to the transport section.
  config()->UpdateAudioTransportConfigForArcRTC(writer.write(root));
  // Both ends count as valid: 6000 and 128000 are stored, while 5999 or 128001 leaves the earlier
  // value in place.
  if (bitrate >= kMinEncodeBitrate && bitrate <= kMaxEncodeBitrate) {
    config()->ChangeArcRTCAudioConfig(
        [bitrate](vela::media::ArcRTCAudioConfig& c) { c.audio_max_encode_bitrate_bps = bitrate; });
  }
}

void AudioEngineImpl::EnableMusicMode(bool enable) {
  VELA_LOG_T(INFO) << "AudioEngineImpl::EnableMusicMode:  " << enable;
  config()->ChangeArcRTCAudioConfig([enable](vela::media::ArcRTCAudioConfig& c) { c.music_mode = enable; });
}

void AudioEngineImpl::SetAudioSessionRouteMode(int32_t mode) {
  VELA_LOG_T(INFO) << "AudioEngineImpl::SetAudioSessionRouteMode:  " << mode;
  config()->ChangeArcRTCAudioConfig(
      [mode](vela::media::ArcRTCAudioConfig& c) { c.audio_session_route_mode = mode; });
}

void AudioEngineImpl::SetAudioFocusEnable(bool enable) {
  VELA_LOG_T(INFO) << "AudioEngineImpl::SetAudioFocusEnable:  " << enable;
  config()->ChangeArcRTCAudioConfig(
      [enable](vela::media::ArcRTCAudioConfig& c) { c.audio_focus_enable = enable; });
}

void AudioEngineImpl::EnableResetAudioSession(bool enable) {
  VELA_LOG_T(INFO) << "AudioEngineImpl::EnableResetAudioSession:  " << enable;
  config()->ChangeArcRTCAudioConfig(
      [enable](vela::media::ArcRTCAudioConfig& c) { c.enableResetAudioSession = enable; });
}

bool AudioEngineImpl::CheckFactory(const char* operation) const {
  if (factory_) return true;
  // The switch decides only whether the refusal is logged; the result is false either way.
  if (config()->GetSwitchValue("pcdependencyfactory_check", false))
    VELA_LOG_T(ERROR) << operation << " is invalid.";
  return false;
}

int32_t AudioEngineImpl::SetPlayoutSignalVolume(int32_t volume) {
  if (!CheckFactory("SetPlayoutSignalVolume")) return kVolumeRefused;
  // The local shared_ptr keeps the control alive during the call. A null control gives the same -1
  // as a missing factory.
  std::shared_ptr<AudioProcessingControl> control = factory_->audio_processing_control();
  return control ? control->SetPlayoutSignalVolume(volume) : kVolumeRefused;
}

int32_t AudioEngineImpl::SetRecordingSignalVolume(int32_t volume) {
  if (!CheckFactory("SetRecordingSignalVolume")) return kVolumeRefused;
  std::shared_ptr<AudioProcessingControl> control = factory_->audio_processing_control();
  return control ? control->SetRecordingSignalVolume(volume) : kVolumeRefused;
}

}  // namespace zuv::base
