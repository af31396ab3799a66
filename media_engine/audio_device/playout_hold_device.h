// PlayoutHoldDevice: a plain AudioDeviceModule (the hardware-free test
// device, which also stands in where no platform device initialises) with
// the playout hold of AudioDeviceExtensions added, so that a custom render
// is the only puller of the playout audio whatever device the factory made.
//
// Without the hold, a custom render beside the device's own playout pulls
// the engine's playout mix from two threads, each half of the blocks, and in
// two formats when the render's differs from the device's (the engine's
// playout pump pulls 48 kHz stereo, the test device plays mono). The audio
// processing module then re-initialises at every change of the far-end
// format, resetting echo cancellation and noise suppression every 10 ms,
// which with both on turns the captured signal into silence.
//
// Every call but the playout start, stop and initialisation goes straight
// to the module (ForwardingAudioDeviceModule). While held
// (SetPlayoutHold(true)) the module's playout is stopped and InitPlayout, StartPlayout and StopPlayout answer 0 without
// reaching it; what they asked is kept and applied at the release. The other
// extensions answer the defaults of a module without them (PlayTone -1).
//
// Threads: those of the module. The hold and the playout calls it governs
// are serialised by one lock, held across the module's own call; the
// module's audio callbacks never take it.
#pragma once

#include <mutex>

#include "api/scoped_refptr.h"
#include "media_engine/audio_device/extended_audio_device_module.h"
#include "media_engine/audio_device/forwarding_audio_device_module.h"
#include "modules/audio_device/include/audio_device.h"

namespace vela::media {

class PlayoutHoldDevice : public ForwardingAudioDeviceModule<ExtendedAudioDeviceModule> {
 public:
  // Null when |inner| is null.
  static rtc::scoped_refptr<webrtc::AudioDeviceModule> Create(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner);

  explicit PlayoutHoldDevice(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner);

  // ---- The hold and the playout calls it governs -----------------------------------
  int32_t SetPlayoutHold(bool hold) override;
  bool PlayoutHeld() override;
  int32_t InitPlayout() override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  int32_t PlayTone(uint32_t /*tone_type*/) override { return -1; }

 private:
  // The playout state asked for while held.
  enum class Wish { kStopped, kInitialized, kPlaying };

  std::mutex mutex_;
  bool held_ = false;            // guarded by mutex_
  Wish wish_ = Wish::kStopped;   // guarded by mutex_
};

}  // namespace vela::media
