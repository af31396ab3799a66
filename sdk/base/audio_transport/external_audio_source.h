// ExternalAudioSource: audio the application pushes into the call (send side)
// or into the local playout, in 10 ms blocks of interleaved 16-bit PCM. The
// SDK factory creates the two kinds (ExternalAudioSourceImpl, a frame queue
// with watermarks; ExternalEqAudioSourceImpl, a buffer kept near its target
// fill by time-stretching) and the device control hands their mixer face
// (ExternalAudioMixerSource) to the audio transport.
//
// Threads: PushAudio and the setters on the application's pushing thread (one
// at a time); GetAudioFrameWithInfo on the engine's mixing thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "api/audio/audio_frame.h"
#include "api/audio/audio_mixer.h"

namespace zuv::base {

// The mixer face: a webrtc source with one added operation.
class ExternalAudioMixerSource : public webrtc::AudioMixer::Source {
 public:
  // The output gain index (0 silence, 1..100 -24..+10 dB). -1 when the kind
  // has none.
  virtual int SetScale(unsigned int index) = 0;
};

class ExternalAudioSource {
 public:
  // Result codes of the int operations.
  static constexpr int kOk = 0;
  static constexpr int kError = -1;

  virtual ~ExternalAudioSource() = default;

  // One 10 ms block: |samples_per_channel| = |sample_rate| / 100, rate in
  // {8, 16, 32, 44.1, 48, 96} kHz, 1 or 2 channels. Anything else (or null)
  // is refused with kError and one error line; |bytes_per_sample| is not
  // used (samples are 16-bit). |timestamp| becomes the frame's time stamp.
  virtual int PushAudio(const int16_t* samples,
                        unsigned int samples_per_channel,
                        unsigned int bytes_per_sample,
                        unsigned int channels,
                        int sample_rate,
                        uint16_t timestamp) = 0;
  // Would |frames| more pushed frames reach the maximum level.
  virtual bool IsBufferFull(int frames) = 0;
  virtual int SetParams(int low_level, int head_room, int max_level) = 0;
  // 0..100; above: kError, the volume kept.
  virtual int SetVolume(unsigned int volume) = 0;
  virtual webrtc::AudioMixer::Source::AudioFrameInfo GetAudioFrameWithInfo(
      int sample_rate,
      webrtc::AudioFrame* frame) = 0;
  virtual int GetSourceId() = 0;
  virtual int GetSampleRate() = 0;

  // The face the engine's mixers pull (the same object).
  virtual ExternalAudioMixerSource* mixer_source() = 0;
};

}  // namespace zuv::base
