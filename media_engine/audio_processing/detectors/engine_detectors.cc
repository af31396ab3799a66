/*
 * Fills the empty detector slots of a module with makers chosen from configuration switches, and
 * adapts the qorv VAD to the capture buffer. Choices are made once, when the makers are assembled;
 * the detectors themselves are built when a maker is called.
 */
#include "media_engine/audio_processing/detectors/engine_detectors.h"

#include <mutex>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/detectors/music_detection_impl.h"
#include "media_engine/audio_processing/detectors/music_detection_impl2.h"
#include "media_engine/audio_processing/detectors/voice_detection_impl2.h"
#include "media_engine/audio_processing/detectors/voice_detection_report.h"

namespace vela::media::apm {
namespace {

// The oryx VAD with the recursive lock it runs under.
struct OryxVadLock {
  std::recursive_mutex lock;
};
// The lock sits in a base listed first, so it is constructed before VoiceDetectionImpl2 receives
// its address and destroyed after it. As a member it would come too late and go too early.
class OryxVad : private OryxVadLock, public VoiceDetectionImpl2 {
 public:
  OryxVad() : VoiceDetectionImpl2(&lock) {}
};

}  // namespace

QorvVadDetection::QorvVadDetection(std::shared_ptr<MvxConfig> config) : detector_(std::move(config)) {}

// A null or channelless buffer returns early and keeps its earlier voice probability.
void QorvVadDetection::ProcessCaptureAudio(AudioBufferExt* audio) {
  if (!audio || audio->num_channels() == 0) return;
  const size_t count = audio->num_frames_per_band();
  const size_t channels = audio->num_channels();
  const int16_t* low = audio->band0_int16(0);
  if (channels > 1) {
    mixed_.assign(low, low + count);
    // Sums need 32 bits: two samples of 30000 add up to 60000, past the int16_t range, though
    // their mean fits again.
    std::vector<int32_t> sum(mixed_.begin(), mixed_.end());
    for (size_t c = 1; c < channels; ++c) {
      const int16_t* band = audio->band0_int16(c);
      for (size_t i = 0; i < count; ++i) sum[i] += band[i];
    }
    // The divisor is cast to signed because dividing by a size_t would turn negative sums into
    // huge unsigned values. Division truncates toward zero: -3 over two channels gives -1.
    for (size_t i = 0; i < count; ++i) mixed_[i] = static_cast<int16_t>(sum[i] / static_cast<int32_t>(channels));
    low = mixed_.data();
  }
  audio->set_voice_probability(detector_.ProcessFrame(low, count));
}

bool ChoosesOryxVad(const MvxConfig& config) { return config.GetSwitchValue("audio_oryx_vad", false); }

// The order matters: with both switches on, the model wins.
MusicDetectorChoice ChooseMusicDetector(const MvxConfig& config) {
  if (config.GetSwitchValue("enable_music_report", false)) return MusicDetectorChoice::kModel;
  if (config.GetSwitchValue("enable_qrv_music_detection", false)) return MusicDetectorChoice::kProvider;
  return MusicDetectorChoice::kNone;
}

SubmoduleMakers WithDetectorMakers(SubmoduleMakers makers, std::shared_ptr<MvxConfig> config, DetectorEventSink events,
                                   bool reports) {
  // Must come first, since an empty config would be dereferenced below.
  config = GetMvxConfig(std::move(config));
  if (!makers.voice_detection && ChoosesOryxVad(*config)) {
    makers.voice_detection = [] { return std::unique_ptr<VoiceDetection>(std::make_unique<OryxVad>()); };
  }
  if (!makers.neural_vad) {
    // Captured by value, so the maker shares ownership of the config and can run after this
    // function returns.
    makers.neural_vad = [config] { return std::unique_ptr<VoiceDetection>(std::make_unique<QorvVadDetection>(config)); };
  }
  if (!reports) return makers;
  if (!makers.music_detector) {
    switch (ChooseMusicDetector(*config)) {
      case MusicDetectorChoice::kModel:
        makers.music_detector = [config, events] {
          return std::unique_ptr<MusicDetector>(std::make_unique<MusicDetectionImpl2>(config, events));
        };
        break;
      case MusicDetectorChoice::kProvider:
        makers.music_detector = [config, events] {
          return std::unique_ptr<MusicDetector>(std::make_unique<MusicDetectionImpl>(config, events));
        };
        break;
      case MusicDetectorChoice::kNone:
        break;
    }
  }
  if (!makers.voice_report) {
    makers.voice_report = [config, events] {
      return std::unique_ptr<VoiceReport>(std::make_unique<VoiceDetectionReport>(config, events));
    };
  }
  return makers;
}

}  // namespace vela::media::apm
