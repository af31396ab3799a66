// NnMaskEngine: the toolkit's neural noise suppression. Each Process block
// of one hop of 16-bit mono audio goes both to the network front end and to
// the STFT analysis; GetEnhancedAudio multiplies the frame's spectrum by the
// net's output row for that frame (the mask, plus the offset, at most 1) and
// resynthesises one hop by overlap-add. The output lags the input by frame
// length - hop samples. Made by CreateNnMaskEngine; one thread at a time.
//
// Results: CreateNnMaskEngine 1, or -1 for a null address. Init 0 when the
// model loaded, 1 when one of its four files is missing. Process 1, or -1
// (nothing changed) before Configure or for a count other than the hop.
// GetEnhancedAudio 1 after writing one hop, or -1 (nothing written) when the
// front end holds no row for the next frame; the frame counter advances
// either way. Errors are std::runtime_error: the model's (Init refuses a
// front end whose pitch tracker hands a frame out after its hop), and Configure's
// for a shape the stages cannot run or a net whose rows hold fewer than
// FFT size / 2 + 1 values.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "speech/array.h"
#include "speech/nn_mask_front_end.h"
#include "speech/stft.h"

namespace vela::speech {

// The settings block GetConfig hands out: 20 bytes, the mask offset in the
// second field.
struct MaskSettingsBlock {
  int32_t reserved0 = 0;
  float mask_offset = 0.0f;
  int32_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(MaskSettingsBlock) == 20, "the settings block is 20 bytes");

struct MaskSettings {
  ArrayMatrix<float> unused;
  std::unique_ptr<MaskSettingsBlock> block = std::make_unique<MaskSettingsBlock>();
};

class NnMaskEngine {
 public:
  NnMaskEngine();
  // Frees only the input block: the owner calls Release first.
  virtual ~NnMaskEngine();
  NnMaskEngine(const NnMaskEngine&) = delete;
  NnMaskEngine& operator=(const NnMaskEngine&) = delete;

  // Frees the front end, the STFT stages and the settings; a second call
  // does nothing.
  virtual void Release();
  // Loads "<dir>/fe.cfg" (compressed), "/final.nnet", "/ali_train_pdf.counts"
  // and "/final.feature_transform" into a front end of batch 1, hop 1, mode
  // "intra-norm" and a CMVN window of 50; reports "model sample rate <rate>".
  virtual int32_t Init(const std::string& model_dir);
  // Primes the front end with frame length - hop zeros and builds the STFT
  // stages with MakeWindow(window type); a second call replaces them.
  // Returns 0.
  virtual int32_t Configure(int32_t hop, int32_t frame_length, int32_t sample_rate, int32_t window_type,
                            int32_t fft_size, bool with_settings);
  virtual int32_t Process(const int16_t* samples, int32_t sample_rate, int32_t count);
  virtual int32_t GetEnhancedAudio(int16_t* out);
  // The front end's rate (-1 before its configuration), 0 without one.
  virtual int32_t GetModelSampleRate() const;
  // The offset added to every mask value; returns 1.
  virtual int32_t SetValue(float value);
  // The settings block, or null without the settings.
  virtual MaskSettingsBlock* GetConfig();

  int32_t frame_counter() const { return frame_counter_; }
  const NnMaskFrontEnd* front_end() const { return front_end_.get(); }

 private:
  std::unique_ptr<NnMaskFrontEnd> front_end_;
  std::unique_ptr<StftAnalyzer> analyzer_;
  std::unique_ptr<StftSynthesizer> synthesizer_;
  int32_t hop_ = 0;
  int32_t frame_length_ = 0;
  int32_t sample_rate_ = 0;
  int32_t window_type_ = 0;
  int32_t fft_size_ = 0;
  float mask_offset_ = 0.0f;
  std::unique_ptr<MaskSettings> settings_;
  ArrayMatrix<float> input_;
  ArrayMatrix<ComplexF> masked_;
  int32_t frame_counter_ = 0;
  bool with_settings_ = false;
};

// Stores a new engine through `out` and returns 1; -1 when `out` is null.
int32_t CreateNnMaskEngine(NnMaskEngine** out);

}  // namespace vela::speech
