#include "speech/pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "speech/feature_archive.h"
#include "speech/pipeline_components.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

// Audio frames above this many samples (20 s at 48 kHz) are refused.
constexpr int64_t kMaxFrameSamples = 1 << 20;
// Delta orders a chain may build: each order's window needs 2·order + 1
// frames of a 128-frame queue at the least window.
constexpr long kMaxDeltaOrder = 63;

// The number after `token` in `text` (base 10, trailing letters ignored),
// or `none` when the token is absent.
long NumberAfter(const std::string& text, const char* token, long none) {
  const size_t at = text.find(token);
  if (at == std::string::npos) return none;
  return std::strtol(text.c_str() + at + std::strlen(token), nullptr, 10);
}

bool Has(const std::string& text, const char* token) { return text.find(token) != std::string::npos; }

}  // namespace

FrontendPipeline::FrontendPipeline() {
  registry_.RegisterOption("input-type", &input_type_, "input type (e.g. FE_RAW, FE_8K_16BIT_PCM, FE_16K_16BIT_PCM)");
  registry_.RegisterOption("output-type", &output_type_,
                           "output type (e.g. FE_RAW, FE_MFCC_0_D_A+N+P, FE_LOGFB_D_A+N+P)");
  registry_.RegisterOption("frame-length", &frame_length_ms_, "Frame length in milliseconds");
  registry_.RegisterOption("frame-shift", &frame_shift_ms_, "Frame shift in milliseconds");
}

FrontendPipeline::~FrontendPipeline() = default;

void FrontendPipeline::ReadConfig(const std::string& config, bool from_file) {
  if (from_file)
    registry_.ReadZipConfigFile(config);
  else
    registry_.ReadConfigString(config);
}

template <typename C, typename... Args>
C* FrontendPipeline::Create(Args&&... args) {
  auto component = std::make_unique<C>(std::forward<Args>(args)...);
  C* raw = component.get();
  components_.push_back(std::move(component));
  return raw;
}

void FrontendPipeline::Init(const std::string& config, const std::string& /*unused*/, bool from_file) {
  if (initialised_) SPEECH_FAIL("Init", "the pipeline is initialised already");
  initialised_ = true;
  ReadConfig(config, from_file);
  if (Has(input_type_, "FE_RAW"))
    sample_rate_ = 0;
  else if (input_type_ == "FE_8K_16BIT_PCM")
    sample_rate_ = 8000;
  else if (input_type_ == "FE_16K_16BIT_PCM")
    sample_rate_ = 16000;
  else if (input_type_ == "FE_48K_16BIT_PCM")
    sample_rate_ = 48000;
  else
    SPEECH_FAIL("Init", "unknown input type " << input_type_);
  const int64_t length = int64_t{sample_rate_} * frame_length_ms_ / 1000;
  const int64_t shift = int64_t{sample_rate_} * frame_shift_ms_ / 1000;
  if (sample_rate_ > 0) {
    // The cutter steps by the shift and copies frames of the length.
    if (length < 1 || length > kMaxFrameSamples)
      SPEECH_FAIL("Init", "frame-length " << frame_length_ms_ << " ms gives frames of " << length << " samples at "
                                          << sample_rate_ << " Hz; 1.." << kMaxFrameSamples);
    if (shift < 1 || shift > kMaxFrameSamples)
      SPEECH_FAIL("Init", "frame-shift " << frame_shift_ms_ << " ms gives a shift of " << shift << " samples at "
                                         << sample_rate_ << " Hz; 1.." << kMaxFrameSamples);
  }
  frame_length_samples_ = static_cast<int32_t>(length);
  frame_shift_samples_ = static_cast<int32_t>(shift);
  BuildPipeline();
  ReadConfig(config, from_file);
  for (auto& c : components_) c->Init();
  for (auto& c : components_) {
    // The concatenator holds the other features while the pitch catches up;
    // a pitch that lags more than its queue holds would stop the cutter.
    auto* pitch = dynamic_cast<FrontendComponent_Waveform2Pitch*>(c.get());
    const int64_t room = int64_t{FrontendComponent::kQueueFrames} - FrameCutter::kRoundFrames;
    if (pitch && pitch->HeldBackFrames() > room)
      SPEECH_FAIL("Init", "Waveform2Pitch::frames-per-chunk " << pitch->pitch_options.frames_per_chunk
                              << ", Waveform2Pitch::normalization-right-context "
                              << pitch->post_options.normalization_right_context
                              << " and Waveform2Pitch::max-frames-latency " << pitch->pitch_options.max_frames_latency
                              << " hold the pitch " << pitch->HeldBackFrames() << " frames back; at most " << room);
  }
  FrontendComponent::Connect(&output_, components_.empty() ? nullptr : components_.back().get());
  output_.Init();
  output_dim_ = output_.output_dim;
  if (!audio_consumers_.empty()) cutter_.Configure(frame_length_samples_, frame_shift_samples_);
}

void FrontendPipeline::BuildPipeline() {
  const size_t plus = output_type_.find('+');
  const std::string base = output_type_.substr(0, plus);
  const std::string suffix = plus == std::string::npos ? std::string() : output_type_.substr(plus);
  if (Has(base, "FE_RAW")) {
    const long n = NumberAfter(base, "FE_RAW", 0);
    if (n == 0) SPEECH_FAIL("BuildPipeline", "raw feature dimension not set, use FE_RAWxx");
    if (n < 0 || n > FrontendComponent::kMaxDim)
      SPEECH_FAIL("BuildPipeline", "output-type " << output_type_ << ": raw feature dimension " << n
                                                  << " outside 1.." << FrontendComponent::kMaxDim);
    auto* raw = Create<FrontendComponent_FeatureBuffer>("FE_RAW");
    raw->input_dim = raw->output_dim = static_cast<int32_t>(n);
    FrontendComponent::Connect(raw, nullptr);
  } else if (Has(base, "FE_LOGFB") || Has(base, "FE_MFCC")) {
    auto* fbank = Create<FrontendComponent_Waveform2Filterbank>();
    fbank->input_dim = frame_length_samples_;
    fbank->options.Register(&registry_, fbank->name());
    fbank->options.frame_opts.samp_freq = static_cast<float>(sample_rate_);
    audio_consumers_.push_back(components_.size() - 1);
    FrontendComponent::Connect(fbank, nullptr);
    if (Has(base, "FE_MFCC")) {
      auto* mfcc = Create<FrontendComponent_Filterbank2Mfcc>();
      mfcc->options.Register(&registry_, mfcc->name());
      FrontendComponent::Connect(mfcc, fbank);
      if (!Has(base, "FE_MFCC0")) fbank->energy = mfcc->energy = true;
    }
    if (Has(base, "_PITCH")) {
      FrontendComponent* before = components_.back().get();
      auto* pitch = Create<FrontendComponent_Waveform2Pitch>();
      pitch->input_dim = frame_shift_samples_;
      pitch->pitch_options.Register(&registry_, pitch->name());
      pitch->post_options.Register(&registry_, pitch->name());
      audio_consumers_.push_back(components_.size() - 1);
      FrontendComponent::Connect(pitch, nullptr);
      auto* cat = Create<FrontendComponent_Concatenator>("Concatenator");
      FrontendComponent::Connect(cat, before);
      FrontendComponent::Connect(cat, pitch);
    }
    if (Has(base, "_Delta")) {
      const long n = NumberAfter(base, "_Delta", 0);
      if (n > kMaxDeltaOrder)
        SPEECH_FAIL("BuildPipeline", "output-type " << output_type_ << ": delta order " << n << " above "
                                                    << kMaxDeltaOrder);
      FrontendComponent* s = components_.back().get();
      std::vector<FrontendComponent*> deltas;
      std::string name;
      for (long order = 1; order <= n; ++order) {
        name += "Delta";
        auto* delta = Create<FrontendComponent_Delta>(name, static_cast<int32_t>(order), 2);
        delta->options.Register(&registry_, delta->name());
        FrontendComponent::Connect(delta, s);
        deltas.push_back(delta);
      }
      auto* cat = Create<FrontendComponent_Concatenator>("Concatenator");
      if (n >= 0) FrontendComponent::Connect(cat, s);
      for (FrontendComponent* d : deltas) FrontendComponent::Connect(cat, d);
    }
  } else {
    SPEECH_FAIL("BuildPipeline", "Unknown output base type " << base);
  }
  if (Has(suffix, "+P")) {
    FrontendComponent* last = components_.back().get();
    auto* ctx = Create<FrontendComponent_ContextExpansion>("ContextExpansion", 5, 5);
    ctx->options.Register(&registry_, ctx->name());
    FrontendComponent::Connect(ctx, last);
  }
  if (Has(suffix, "+Dec")) {
    const long n = NumberAfter(suffix, "+Dec", 1);
    decimation_ = static_cast<int32_t>(std::clamp<long>(n, -1, 1 << 20));
    FrontendComponent* last = components_.back().get();
    auto* dec = Create<FrontendComponent_Decimate>("Decimate", decimation_, 0);
    dec->options.Register(&registry_, dec->name());
    FrontendComponent::Connect(dec, last);
  }
}

void FrontendPipeline::ProcessAll() {
  for (auto& c : components_) c->Process();
}

bool FrontendPipeline::CutFrames(int64_t keep) {
  if (audio_consumers_.empty()) return true;
  FrontendComponent* frames = components_[audio_consumers_.front()].get();
  FrontendComponent* hops = audio_consumers_.size() >= 2 ? components_[audio_consumers_.back()].get() : nullptr;
  return cutter_.Cut(keep, frames, hops, [this] { ProcessAll(); });
}

bool FrontendPipeline::Reset() {
  cutter_.Clear();
  for (auto& c : components_) c->Reset();
  output_.Reset();
  return true;
}

bool FrontendPipeline::InputFinished() {
  cutter_.Finish();
  CutFrames(0);
  for (auto& c : components_) c->Flush();
  return true;
}

void FrontendPipeline::PushAudio(const int16_t* samples, int64_t bytes, int32_t format) {
  if (format < 1 || format > 3) SPEECH_FAIL("PushAudio", "unsupported wav quantization");
  if (audio_consumers_.empty())
    SPEECH_FAIL("PushAudio", "input-type " << input_type_ << " with output-type " << output_type_
                                           << " takes no audio");
  if (bytes > 1) cutter_.Append(samples, static_cast<size_t>(bytes / 2));
  CutFrames(0);
}

FrameQueue& FrontendPipeline::OutputQueue() {
  ToolkitAssert(!output_.inputs.empty());
  return output_.inputs[output_.input_index.begin()->second];
}

int64_t FrontendPipeline::CopyFrames(int64_t max, Matrix& out) {
  FrameQueue& q = OutputQueue();
  const uint64_t n = max > 0 ? std::min<uint64_t>(static_cast<uint64_t>(max), q.count) : 0;
  out.Resize(q.rows, n);
  for (uint64_t j = 0; j < n; ++j) std::memcpy(out.col(j), q.Frame(j), q.rows * sizeof(float));
  return static_cast<int64_t>(n);
}

int64_t FrontendPipeline::ReadFrames(int64_t max, Matrix& out) {
  const int64_t n = CopyFrames(max, out);
  for (int64_t i = 0; i < n; ++i) OutputQueue().Pop();
  return n;
}

int64_t FrontendPipeline::PeekFrames(int64_t max, Matrix& out) { return CopyFrames(max, out); }

int64_t FrontendPipeline::DropFrames(int64_t max) {
  FrameQueue& q = OutputQueue();
  const uint64_t n = max > 0 ? std::min<uint64_t>(static_cast<uint64_t>(max), q.count) : 0;
  for (uint64_t i = 0; i < n; ++i) q.Pop();
  return static_cast<int64_t>(n);
}

int64_t FrontendPipeline::NumFramesReady() { return static_cast<int64_t>(OutputQueue().count); }
bool FrontendPipeline::IsEmpty() { return OutputQueue().count == 0; }
int32_t FrontendPipeline::SamplesPerOutputFrame() { return frame_shift_samples_ * decimation_; }
int32_t FrontendPipeline::FrameLengthSamples() { return frame_length_samples_; }
int32_t FrontendPipeline::OutputFrameShiftMs() { return frame_shift_ms_ * decimation_; }
std::string FrontendPipeline::InputType() { return input_type_; }

void FrontendPipeline::LoadKaldiFeatureArk(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  if (!is.is_open()) SPEECH_FAIL("LoadKaldiFeatureArk", "error opening " << path);
  std::vector<FrontendComponent*> chain;
  for (auto& c : components_) chain.push_back(c.get());
  ReplayFeatureArchive(is, chain);
}

}  // namespace vela::speech
