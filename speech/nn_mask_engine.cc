/*
 * Turns noisy audio into enhanced audio one hop at a time, with a front end that yields mask rows
 * and an STFT pair that applies them. Init loads the front end, Configure then builds the stages
 * and buffers, and after that each Process is followed by one GetEnhancedAudio. Process feeds the
 * same hop to both paths; GetEnhancedAudio joins them by taking the row numbered frame_counter_
 * and the analyzer's latest spectrum, so the two must stay in step. Null members mark what is not
 * set up yet, and the calls test them first.
 */
#include "speech/nn_mask_engine.h"

#include <cstdio>
#include <vector>

#include "speech/pipeline_components.h"
#include "speech/toolkit_log.h"
#include "speech/window.h"

namespace vela::speech {

NnMaskEngine::NnMaskEngine() = default;

NnMaskEngine::~NnMaskEngine() = default;

// Counters, shape and offset keep their values here; the null pointers alone make later Process
// and GetEnhancedAudio calls return -1.
void NnMaskEngine::Release() {
  if (front_end_) {
    front_end_->Close();
    front_end_.reset();
  }
  analyzer_.reset();
  synthesizer_.reset();
  settings_.reset();
}

int32_t NnMaskEngine::Init(const std::string& model_dir) {
  NnMaskFrontEnd* made = nullptr;
  CreateNnMaskFrontEnd(&made);
  front_end_.reset(made);
  const std::string paths[4] = {model_dir + "/fe.cfg", model_dir + "/final.nnet", model_dir + "/ali_train_pdf.counts",
                                model_dir + "/final.feature_transform"};
  // Opening each file first turns a missing one into result 1 before any loading. The new front
  // end stays in place without a model, which Configure detects by its zero output dimension.
  for (const std::string& path : paths) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 1;
    std::fclose(file);
  }
  front_end_->Init(paths[0], paths[1], paths[2], paths[3], 1, 1, "intra-norm", 50);
  // Each hop asks for its own frame's mask row: a pitch that comes later
  // than its hop would leave every frame without one.
  for (const auto& component : front_end_->pipeline().components()) {
    const auto* pitch = dynamic_cast<const FrontendComponent_Waveform2Pitch*>(component.get());
    if (pitch && !pitch->EachFrameWithItsHop()) {
      const PitchOptions& o = pitch->pitch_options;
      SPEECH_FAIL("Init", "Waveform2Pitch::frame-length " << o.frame_length_ms << " ms, min-f0 " << o.min_f0
                                                          << " Hz, frames-per-chunk " << o.frames_per_chunk
                                                          << ", max-frames-latency " << o.max_frames_latency
                                                          << " and normalization-right-context "
                                                          << pitch->post_options.normalization_right_context
                                                          << " give the pitch of a frame after its "
                                                          << o.frame_shift_ms << " ms hop; the mask needs it with "
                                                          << "the hop");
    }
  }
  VELA_SPEECH_LOG("Information", "Init") << "model sample rate " << front_end_->SampleRate();
  // A new front end numbers its rows from 0, so the counter restarts with it.
  frame_counter_ = 0;
  return 0;
}

int32_t NnMaskEngine::Configure(int32_t hop, int32_t frame_length, int32_t sample_rate, int32_t window_type,
                                int32_t fft_size, bool with_settings) {
  if (!front_end_ || front_end_->OutputDim() == 0) SPEECH_FAIL("Configure", "no model: Init first");
  // The hop is tested first, and hop <= frame length keeps the count of priming zeros below from
  // going negative.
  if (hop < 1 || frame_length < hop || fft_size < frame_length || fft_size % 2 != 0 || fft_size > (1 << 20))
    SPEECH_FAIL("Configure", "hop " << hop << ", frame length " << frame_length << ", FFT size " << fft_size
                                    << ": 1 <= hop <= frame length <= FFT size, FFT size even");
  // Longer rows are accepted and their tail is ignored. An FFT of 1024 needs 513 values, so a net
  // with rows of 321 is refused.
  if (front_end_->OutputDim() < fft_size / 2 + 1)
    SPEECH_FAIL("Configure", "the net's rows of " << front_end_->OutputDim() << " values for " << fft_size / 2 + 1
                                                  << " bins");
  std::vector<float> window(static_cast<size_t>(frame_length));
  if (MakeWindow(window.data(), frame_length, window_type) != kWindowMade)
    SPEECH_FAIL("Configure", "window type " << window_type << ": 0 to 9");
  // Both stages before any state changes, so that a refusal leaves the old.
  auto analyzer = std::make_unique<StftAnalyzer>(window, frame_length, hop, fft_size, 1);
  auto synthesizer = std::make_unique<StftSynthesizer>(window, frame_length, hop, fft_size, 1);
  hop_ = hop;
  frame_length_ = frame_length;
  sample_rate_ = sample_rate;
  window_type_ = window_type;
  fft_size_ = fft_size;
  // The front end's first frame then lines up with the analyzer's, whose
  // first frame length - hop samples are zeros.
  const std::vector<int16_t> zeros(static_cast<size_t>(frame_length - hop), 0);
  // With a hop of 320 and a frame of 640, 320 zeros go in, so the first real hop completes a
  // frame.
  front_end_->PushPcm(zeros.data(), front_end_->SampleRate(), frame_length - hop);
  analyzer_ = std::move(analyzer);
  synthesizer_ = std::move(synthesizer);
  with_settings_ = with_settings;
  // Frees the earlier block, so a pointer from GetConfig does not outlive a second Configure. An
  // offset set beforehand is kept in mask_offset_ and copied into the new block.
  settings_.reset();
  if (with_settings) {
    settings_ = std::make_unique<MaskSettings>();
    settings_->block->mask_offset = mask_offset_;
  }
  input_.Allocate(1, hop);
  masked_.Allocate(1, fft_size / 2 + 1);
  return 0;
}

int32_t NnMaskEngine::Process(const int16_t* samples, int32_t sample_rate, int32_t count) {
  // The count must equal the hop because input_ holds exactly one row of that size.
  if (!analyzer_ || !front_end_ || !samples || count != hop_) return -1;
  front_end_->PushPcm(samples, sample_rate, count);
  float* block = input_.row(0);
  for (int32_t j = 0; j < count; ++j) block[j] = static_cast<float>(samples[j]);
  analyzer_->Process(input_);
  return 1;
}

int32_t NnMaskEngine::GetEnhancedAudio(int16_t* out) {
  if (!synthesizer_ || !front_end_ || !out) return -1;
  // Taken after the null checks, so a call before Configure uses up no index, while a missing row
  // does.
  const int32_t index = frame_counter_++;
  float* mask = front_end_->GetOutputFrame(index);
  if (!mask) return -1;
  const int32_t bins = fft_size_ / 2 + 1;
  for (int32_t k = 0; k < bins; ++k) {
    // Only the top is clamped: 0.5 with offset 0.6 becomes 1, but with offset -0.7 it stays -0.2
    // and flips the bin's sign.
    mask[k] += mask_offset_;
    if (mask[k] > 1.0f) mask[k] = 1.0f;
  }
  const ComplexF* spectrum = analyzer_->spectrum().row(0);
  ComplexF* masked = masked_.row(0);
  for (int32_t k = 0; k < bins; ++k) masked[k] = ComplexF(spectrum[k].real() * mask[k], spectrum[k].imag() * mask[k]);
  synthesizer_->Process(masked_);
  const int16_t* samples = synthesizer_->output().row(0);
  for (int32_t j = 0; j < hop_; ++j) out[j] = samples[j];
  return 1;
}

int32_t NnMaskEngine::GetModelSampleRate() const { return front_end_ ? front_end_->SampleRate() : 0; }

int32_t NnMaskEngine::SetValue(float value) {
  mask_offset_ = value;
  // The block only mirrors the offset; the mask arithmetic reads mask_offset_.
  if (settings_) settings_->block->mask_offset = value;
  return 1;
}

MaskSettingsBlock* NnMaskEngine::GetConfig() { return settings_ ? settings_->block.get() : nullptr; }

int32_t CreateNnMaskEngine(NnMaskEngine** out) {
  if (!out) return -1;
  *out = new NnMaskEngine();
  return 1;
}

}  // namespace vela::speech
