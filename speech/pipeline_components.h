// The front-end components that compute features from audio: the log mel
// filterbank (one frame of the pipeline's frame length in, one filterbank
// frame out), the cepstra of filterbank frames, and the pitch features of
// the audio in hops of the pipeline's frame shift, taken in chunks.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "speech/fbank.h"
#include "speech/feature_options.h"
#include "speech/frame_components.h"
#include "speech/mfcc.h"

namespace vela::speech {

class PitchFeatureSource;
class PitchPostProcessor;

class FrontendComponent_Waveform2Filterbank : public FrontendComponent {
 public:
  // The dither generator restarts at this seed on every Reset.
  static constexpr uint32_t kResetSeed = 17;

  FrontendComponent_Waveform2Filterbank() : FrontendComponent("Waveform2Filterbank") {}
  ~FrontendComponent_Waveform2Filterbank() override;
  void Reset() override;
  void Init() override;
  bool Process() override;

  FilterbankOptions options;
  bool energy = false;  // a log energy after the mel bins

 private:
  std::unique_ptr<FilterbankComputer> computer_;
  std::vector<float> frame_;
};

class FrontendComponent_Filterbank2Mfcc : public FrontendComponent {
 public:
  FrontendComponent_Filterbank2Mfcc() : FrontendComponent("Filterbank2Mfcc") {}
  ~FrontendComponent_Filterbank2Mfcc() override;
  void Init() override;
  bool Process() override;

  MfccOptions options;
  bool energy = false;  // the filterbank's last value is the energy: cepstrum 0

 private:
  std::unique_ptr<MfccComputer> computer_;
  Matrix batch_;
  Matrix cepstra_;
};

class FrontendComponent_Waveform2Pitch : public FrontendComponent {
 public:
  FrontendComponent_Waveform2Pitch();
  ~FrontendComponent_Waveform2Pitch() override;
  // Also starts a new tracker: the audio after a Reset is tracked afresh.
  void Reset() override;
  // Refuses, naming the option, what would hang or read past a frame: no
  // chunk (frames-per-chunk below 1), a tracker window or shift of no
  // sample, a hop (from these options) other than the pipeline's shift.
  void Init() override;
  bool Process() override;
  // Hands the queued hops over, ends the tracker's input, forwards every
  // remaining frame and starts a new tracker.
  bool Flush() override;

  PitchOptions pitch_options;
  PitchPostOptions post_options;
  // The delta-pitch noise generator's seed, used by every tracker.
  uint32_t noise_seed = 17;
  // Drop search records of final frames (the output is the same).
  bool prune = true;

  // Frames of audio the pitch output can lag behind the audio: a chunk, the
  // normalisation's right context, the latency limit and the correlation
  // window. The concatenator that joins the pitch to the other features
  // must hold as many frames of the other side.
  int64_t HeldBackFrames() const;
  // Whether frame t is ready once the hop that starts it is handed over,
  // for every t and any audio: one frame a chunk, no latency or right
  // context beyond the delay, and the tracker's window, longest lag and
  // down-sampler within one hop. A consumer that needs each frame's
  // features with its hop (the NN-mask engine) needs this.
  bool EachFrameWithItsHop() const;

  const PitchFeatureSource* source() const { return source_.get(); }
  const PitchPostProcessor* post() const { return post_.get(); }

 private:
  void StartTracker();
  // Forwards the frames the post-processor has ready; false when a
  // successor had no room (the rest stay ready).
  bool ForwardReady();

  std::unique_ptr<PitchFeatureSource> source_;
  std::unique_ptr<PitchPostProcessor> post_;
  int32_t emitted_ = 0;
  bool finished_ = false;
  bool fed_ = false;  // the tracker took audio
  std::vector<float> chunk_;
  std::vector<float> frame_;
  int32_t samples_per_hop_ = 0;
  int32_t samples_per_chunk_ = 0;
};

}  // namespace vela::speech
