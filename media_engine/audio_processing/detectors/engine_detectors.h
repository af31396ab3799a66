// The detectors an engine factory's processing module runs, made from the
// module's configuration as its slots ask for them:
//   voice detector  the oryx VAD (VoiceDetectionImpl2) under the switch
//                   "audio_oryx_vad" (on in the engine's built-in settings);
//                   without it the slot stays empty (the release has no
//                   voice detector of its own)
//   qorv VAD        VoiceDetectionImpl3 behind the voice-detection contract
//                   (QorvVadDetection); the module asks for it only under
//                   "AudioPreGainConfig" "nnVad"
//   music detector  MusicDetectionImpl2 under "enable_music_report", else
//                   MusicDetectionImpl under "enable_qrv_music_detection"
//   voice report    VoiceDetectionReport; the module asks for it only under
//                   "audio_vad_report" or "audio_oryx_vad"
// The qorv VAD and MusicDetectionImpl2 need the outside library
// (libqorv_se.so), MusicDetectionImpl a music provider in the process:
// without them they stay uninitialised (each logs why) and touch no
// frame. Events go to `events`.
//
// Threads: the makers run in the module's constructor; the detectors as
// the module's contracts say (its capture lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "media_engine/audio_processing/detectors/detector_events.h"
#include "media_engine/audio_processing/neural/neural_detectors.h"

namespace vela::media {
class MvxConfig;
}

namespace vela::media::apm {

// VoiceDetectionImpl3 in the module's qorv VAD slot: each capture frame's
// low band (the channels' mean) gives the buffer's voice probability, -1.0
// while the detector is not initialised. stream_has_voice is always true,
// voice_flags 0, set_frame_size_ms unsupported (-4), as for every neural
// voice member.
class QorvVadDetection : public VoiceDetection {
 public:
  explicit QorvVadDetection(std::shared_ptr<MvxConfig> config);

  int Initialize(int sample_rate_hz) override { return detector_.Initialize(sample_rate_hz); }
  void ProcessCaptureAudio(AudioBufferExt* audio) override;
  float ProcessFrame(const int16_t* samples, size_t count) override { return detector_.ProcessFrame(samples, count); }
  int Enable(bool enable) override { return detector_.Enable(enable); }
  bool is_enabled() const override { return detector_.is_enabled(); }
  bool stream_has_voice() const override { return true; }
  VoiceFlags voice_flags() const override { return {}; }
  int set_stream_has_voice(bool) override { return 0; }
  int set_likelihood(Likelihood) override { return 0; }
  Likelihood likelihood() const override { return kHighLikelihood; }
  int set_frame_size_ms(int) override { return -4; }
  int frame_size_ms() const override { return 10; }

 private:
  VoiceDetectionImpl3 detector_;
  std::vector<int16_t> mixed_;
};

// The choices WithDetectorMakers takes from `config`: whether the voice
// detector is the oryx VAD, and which music detector a module makes.
bool ChoosesOryxVad(const MvxConfig& config);
enum class MusicDetectorChoice {
  kNone,
  kModel,     // MusicDetectionImpl2, on the outside library's model
  kProvider,  // MusicDetectionImpl, on the process's provider
};
MusicDetectorChoice ChooseMusicDetector(const MvxConfig& config);

// `makers` with the detectors above in its empty voice-detector, qorv VAD,
// music-detector and report slots; with `reports` false the music detector
// and the report slots stay as they are (a second module over the same
// capture raises no second set of events). `config` is the module's (empty:
// the process's).
SubmoduleMakers WithDetectorMakers(SubmoduleMakers makers, std::shared_ptr<MvxConfig> config, DetectorEventSink events,
                                   bool reports = true);

}  // namespace vela::media::apm
