// The feature front end: 16-bit audio in, feature frames out. The input
// type names the audio (8, 16 or 48 kHz PCM, or FE_RAW for features replayed
// from an archive); the output type is a small language from which the
// chain is built, always in this order: filterbank, MFCC, pitch and its
// concatenator, deltas and their concatenator, context expansion,
// decimation, then the output buffer the owner reads.
//
//   base (before the first "+"): FE_RAW<N> | FE_LOGFB... | FE_MFCC... with
//     FE_MFCC0 (no energy) and the tokens _PITCH and _Delta<N>;
//   suffix: +P (5 frames of context each side), +Dec<N>.
//
// Every component's options register under its name ("Waveform2Filterbank::
// num-mel-bins") and are read from the same configuration as the four
// top-level keys. One caller at a time.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "speech/config.h"
#include "speech/frame_components.h"
#include "speech/frame_cutter.h"
#include "speech/matrix.h"

namespace vela::speech {

class FrontendPipeline {
 public:
  FrontendPipeline();
  virtual ~FrontendPipeline();
  FrontendPipeline(const FrontendPipeline&) = delete;
  FrontendPipeline& operator=(const FrontendPipeline&) = delete;

  // Reads the configuration (a text, or with `from_file` a compressed file
  // of it), builds the chain and initialises it. Options that would divide
  // by zero, hang or read past a frame are Errors naming the option. Runs
  // once.
  virtual void Init(const std::string& config, const std::string& unused, bool from_file);
  // Forgets all audio and state: the same audio after it gives the same
  // frames, bit for bit.
  virtual bool Reset();
  // The end of an utterance: cuts what is left and flushes every component.
  virtual bool InputFinished();
  // `bytes` of 16-bit samples (an odd last byte is dropped); format codes 1,
  // 2 and 3 are all 16-bit. An FE_RAW pipeline takes no audio (an Error).
  virtual void PushAudio(const int16_t* samples, int64_t bytes, int32_t format);
  // Up to `max` of the oldest output frames, one a column of `out`, which
  // is resized to the output dimension × the count; Read removes them.
  virtual int64_t ReadFrames(int64_t max, Matrix& out);
  virtual int64_t DropFrames(int64_t max);
  virtual int64_t PeekFrames(int64_t max, Matrix& out);
  virtual int64_t NumFramesReady();
  virtual int32_t SamplesPerOutputFrame();
  virtual int32_t FrameLengthSamples();
  virtual int32_t OutputFrameShiftMs();
  virtual std::string InputType();
  // Replays the first matrix of a Kaldi binary feature archive into the
  // chain in place of audio, then flushes it.
  virtual void LoadKaldiFeatureArk(const std::string& path);
  virtual bool IsEmpty();

  int32_t OutputDim() const { return output_dim_; }
  int32_t SampleRate() const { return sample_rate_; }
  int32_t DecimationFactor() const { return decimation_; }
  const std::vector<std::unique_ptr<FrontendComponent>>& components() const { return components_; }
  ParseOptions& options() { return registry_; }

 private:
  void ReadConfig(const std::string& config, bool from_file);
  void BuildPipeline();
  template <typename C, typename... Args>
  C* Create(Args&&... args);
  bool CutFrames(int64_t keep);
  void ProcessAll();
  FrameQueue& OutputQueue();
  int64_t CopyFrames(int64_t max, Matrix& out);

  int32_t output_dim_ = -1;
  int32_t sample_rate_ = -1;
  ParseOptions registry_{"config parser for frontend pipeline"};
  std::string input_type_ = "FE_8K_16BIT_PCM";
  std::string output_type_ = "FE_MFCC_0_D_A+N+P";
  int32_t frame_length_ms_ = 25;
  int32_t frame_shift_ms_ = 10;
  int32_t frame_length_samples_ = 0;
  int32_t frame_shift_samples_ = 0;
  int32_t decimation_ = 1;
  bool initialised_ = false;
  FrameCutter cutter_;
  std::vector<std::unique_ptr<FrontendComponent>> components_;
  FrontendComponent_FeatureBuffer output_{"FeatureBuffer"};
  std::vector<size_t> audio_consumers_;
};

}  // namespace vela::speech
