// The detectors that run a model of the outside neural library on every
// 10 ms frame and return a probability:
//   VoiceFieldDetectionImpl  voice at a 48 kHz model rate, mode 0 for
//                            captured and 1 for rendered audio;
//   VoiceDetectionImpl3      voice at 16 kHz on the low band ("qorv vad");
//   MusicDetectionCore       the music probability of MusicDetectionImpl2,
//                            clamped to 0..1.
// They share NeuralDetector: the model's input is its "inputbuffer" state
// (S bytes, fed back from the output) followed by the N/2 + 1 real and then
// imaginary parts of the frame's spectrum; its output is the new state and
// the probability.
//
// Threads: no locks; the owner calls one detector from one thread at a time.
// Results: Initialize gives kOk (0) or kError (-1); ProcessFrame gives the
// probability or kNoResult (-1.0) when the frame is not processed (not
// enabled or initialised, no samples, a length it cannot use).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "common_audio/resampler/include/resampler.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/neural/qorv_paths.h"
#include "media_engine/audio_processing/neural/spectral_transformer.h"
#include "media_engine/rtc_base/dynamic_load_lib.h"

namespace vela::media::apm {

class NeuralDetector {
 public:
  static constexpr int kOk = 0;
  static constexpr int kError = -1;
  static constexpr float kNoResult = -1.0f;

  // What differs between the detectors.
  struct Member {
    bool resampled;        // 48 kHz model fed 10 ms frames of 16, 32 or 48 kHz; else 16 kHz frames of 160
    size_t fft_size;       // 960 or 320
    QorvPathRule rule;
    const char* model_file;
    bool clamp;            // the result is clamped to 0..1
    const char* start_text;
    const char* load_error_text;
    const char* success_text;
    const char* processed_text;
    const char* reset_text;
    bool reset_clears_state;  // Reset clears the model's input (else the transformer and spectrum)
    bool enable_reinitializes;
  };

  ~NeuralDetector();
  NeuralDetector(const NeuralDetector&) = delete;
  NeuralDetector& operator=(const NeuralDetector&) = delete;

  int Initialize(int sample_rate_hz);
  float ProcessFrame(const int16_t* samples, size_t count);
  int Enable(bool on);
  bool is_enabled() const { return enabled_; }
  void Reset();
  float last_result() const { return last_result_; }
  int sample_rate() const { return sample_rate_; }
  // Bytes of the "inputbuffer" state (0 when the model has none).
  size_t state_bytes() const { return state_bytes_; }

 protected:
  NeuralDetector(const Member& member, std::shared_ptr<MvxConfig> config, std::string processed_suffix);

 private:
  int InitializeModel();
  void ReleaseModel();
  size_t hop() const { return member_.fft_size / 2; }

  const Member member_;
  const std::shared_ptr<MvxConfig> config_;
  const std::string processed_suffix_;
  bool enabled_ = false;
  bool initialized_ = false;
  bool processed_logged_ = false;
  bool length_logged_ = false;
  int sample_rate_ = 0;
  vela::base::DynamicLoadLib loader_;
  CreateDnnInferenceFn create_ = nullptr;
  DestroyDnnInferenceFn destroy_ = nullptr;
  QorvDnnInference* model_ = nullptr;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  size_t state_bytes_ = 0;
  std::unique_ptr<SpectralTransformer> transformer_;
  std::vector<float> frame_;
  std::vector<float> real_;
  std::vector<float> imag_;
  webrtc::Resampler resampler_;
  std::vector<int16_t> resampled_;
  float last_result_ = 0;
};

class VoiceFieldDetectionImpl : public NeuralDetector {
 public:
  enum Mode { kCapture = 0, kRender = 1 };
  VoiceFieldDetectionImpl(std::shared_ptr<MvxConfig> config, Mode mode);
};

class VoiceDetectionImpl3 : public NeuralDetector {
 public:
  explicit VoiceDetectionImpl3(std::shared_ptr<MvxConfig> config);
};

class MusicDetectionCore : public NeuralDetector {
 public:
  explicit MusicDetectionCore(std::shared_ptr<MvxConfig> config);
};

}  // namespace vela::media::apm
