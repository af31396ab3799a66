// DeviceStatsAudioModule: the audio device module the media engine gets, a
// forwarding module around the factory's own device that tells the factory's
// statistics sources when recording and playout start and stop, so that
// "audio_device_buffer" is registered only while the device runs. The
// engine's audio state starts and stops the device through it; every other
// call goes straight to the device (ForwardingAudioDeviceModule). The
// factory's own calls on the device (its extensions, the device controls)
// keep the device itself, and the device controls tell the sources what the
// device runs after each of their starts, stops, holds and switches
// (DeviceRunningSync).
//
// Threads: those of the device; the notifications take the sources' state
// lock, never while a device callback runs.
#pragma once

#include <memory>

#include "api/scoped_refptr.h"
#include "media_engine/audio_device/forwarding_audio_device_module.h"
#include "modules/audio_device/include/audio_device.h"

namespace vela::media {
class FactoryStatsSources;
}

namespace zuv::base {

class DeviceStatsAudioModule : public vela::media::ForwardingAudioDeviceModule<webrtc::AudioDeviceModule> {
 public:
  static rtc::scoped_refptr<DeviceStatsAudioModule> Create(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner,
                                                           std::shared_ptr<vela::media::FactoryStatsSources> sources);

  DeviceStatsAudioModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner,
                         std::shared_ptr<vela::media::FactoryStatsSources> sources);

  // A start that succeeds marks its direction as the device runs it then (a
  // held playout answers 0 and stays stopped); a stop (whatever the device
  // answers: it no longer delivers) and Terminate mark it stopped.
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  int32_t Terminate() override;

 protected:
  // The last reference gone: the directions it started count as stopped.
  ~DeviceStatsAudioModule() override;

 private:
  const std::shared_ptr<vela::media::FactoryStatsSources> sources_;
};

}  // namespace zuv::base
