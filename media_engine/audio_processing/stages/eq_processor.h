// EqProcessor: the parametric equaliser the engine hands the processing
// module as its render pre-processor ("qrvAecConfigV2" "rf"): per channel a
// cascade of second-order sections, one per band, designed with the Audio EQ
// Cookbook's formulas and run in place on the buffer's full-band floats.
//
// Threads: one at a time (the module's render thread, under its render
// lock); the band list is fixed at construction. No operation fails: a band
// above half the sample rate leaves every channel unfiltered, a band of an
// unknown type passes its input through, and so does one that makes no
// stable filter (a frequency or Q of 0 or below, a shelf slope too steep
// for its gain), logged at Initialize. A NaN or an infinity in the input
// spoils its own frame only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "modules/audio_processing/include/audio_processing.h"

namespace vela::media::apm {

enum class EqBandType : int32_t {
  kLowShelf = 0,
  kHighShelf = 1,
  kLowPass = 2,
  kHighPass = 3,
  kPeaking = 4,
};

// One band as the engine passes it (16 bytes). For the two shelves `q` is
// the shelf slope S.
struct EqBand {
  int32_t type = 0;
  float frequency_hz = 0.0f;
  float q = 0.0f;
  float gain_db = 0.0f;
};
static_assert(sizeof(EqBand) == 16);

// One second-order section: coefficients normalised by a0 and its state.
struct EqSection {
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
  float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

  // Runs the section in place over `n` samples.
  void Run(float* samples, size_t n);
};

// The sections of one channel, in band order; empty when a band lies above
// half the sample rate.
struct EqCascade {
  int sample_rate_hz = 0;
  std::vector<EqSection> sections;

  // Designs the cascade of `bands` at `sample_rate_hz`, state cleared. A
  // band that makes no stable filter becomes a pass-through, counted in
  // `replaced` when given.
  static EqCascade Design(const std::vector<EqBand>& bands, int sample_rate_hz, size_t* replaced = nullptr);
  // Runs every section in turn over the whole block.
  void Run(float* samples, size_t n);
};

// Designs one section (double-precision formulas, stored as float). False
// when the band's frequency lies above half the sample rate.
bool DesignEqSection(const EqBand& band, int sample_rate_hz, EqSection* section);
// Finite coefficients and both poles inside the unit circle.
bool EqSectionStable(const EqSection& section);

class EqProcessor : public webrtc::CustomProcessing {
 public:
  explicit EqProcessor(std::vector<EqBand> bands);
  ~EqProcessor() override;

  // Stores the format and designs a fresh cascade per channel (filter
  // state is discarded).
  void Initialize(int sample_rate_hz, int num_channels) override;
  // Filters each channel below both the buffer's and the cascades' count.
  void Process(webrtc::AudioBuffer* audio) override;
  std::string ToString() const override;

  int sample_rate_hz() const { return sample_rate_hz_; }
  int num_channels() const { return num_channels_; }
  const std::vector<EqCascade>& cascades() const { return cascades_; }

 private:
  const std::string name_ = "EqProcessor";
  const std::vector<EqBand> bands_;
  int sample_rate_hz_ = 0;
  int num_channels_ = 0;
  std::vector<EqCascade> cascades_;
};

}  // namespace vela::media::apm
