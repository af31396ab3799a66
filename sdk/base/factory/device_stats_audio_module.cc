#include "sdk/base/factory/device_stats_audio_module.h"

#include <utility>

#include "media_engine/stats/factory_stats_sources.h"

namespace zuv::base {

rtc::scoped_refptr<DeviceStatsAudioModule> DeviceStatsAudioModule::Create(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> inner, std::shared_ptr<vela::media::FactoryStatsSources> sources) {
  if (!inner || !sources) return nullptr;
  return rtc::make_ref_counted<DeviceStatsAudioModule>(std::move(inner), std::move(sources));
}

DeviceStatsAudioModule::DeviceStatsAudioModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner,
                                               std::shared_ptr<vela::media::FactoryStatsSources> sources)
    : ForwardingAudioDeviceModule(std::move(inner)), sources_(std::move(sources)) {}

DeviceStatsAudioModule::~DeviceStatsAudioModule() {
  sources_->SetRecordingRunning(false);
  sources_->SetPlayoutRunning(false);
}

int32_t DeviceStatsAudioModule::StartPlayout() {
  const int32_t result = inner_->StartPlayout();
  // Judged by the device: a held playout answers 0 and stays stopped.
  if (result == 0) sources_->SetPlayoutRunning(inner_->Playing());
  return result;
}

int32_t DeviceStatsAudioModule::StopPlayout() {
  const int32_t result = inner_->StopPlayout();
  sources_->SetPlayoutRunning(false);
  return result;
}

int32_t DeviceStatsAudioModule::StartRecording() {
  const int32_t result = inner_->StartRecording();
  if (result == 0) sources_->SetRecordingRunning(inner_->Recording());
  return result;
}

int32_t DeviceStatsAudioModule::StopRecording() {
  const int32_t result = inner_->StopRecording();
  sources_->SetRecordingRunning(false);
  return result;
}

int32_t DeviceStatsAudioModule::Terminate() {
  const int32_t result = inner_->Terminate();
  sources_->SetRecordingRunning(false);
  sources_->SetPlayoutRunning(false);
  return result;
}

}  // namespace zuv::base
