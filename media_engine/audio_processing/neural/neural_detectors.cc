/*
 * Scores 10 ms audio frames with a model from an outside library that carries state from frame to
 * frame. The constructor opens the library and fetches its create and destroy entries, Initialize
 * loads the model and sizes the buffers, and ProcessFrame turns a frame into a spectrum, runs the
 * model and copies its state back for the next frame. Frames are scored only after a successful
 * Initialize and while the detector is enabled. The constant Member rows hold what differs between
 * detectors, so the shared methods branch on member_ and not on a subclass.
 */
#include "media_engine/audio_processing/neural/neural_detectors.h"

#include <string.h>

#include <algorithm>

#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

constexpr int kModelRate = 48000;
constexpr char kInputBuffer[] = "inputbuffer";

// Indexed by mode, 0 captured and 1 rendered; the rows differ only in the model file. Scores are
// not clamped, so a value above 1 passes through.
const NeuralDetector::Member kVoiceField[2] = {
    {true, 960, QorvPathRule::kCommon, "qorv_voice_field_rawinput_v1.0.nn", false, "start vad initialize",
     "qorv nnvad model load error, result: ", "qorv field vad initialize succeed. sample_rate: ",
     "qorv field vad is processed. Current mode is:", "qorv field vad reset, samplerate: ", true, false},
    {true, 960, QorvPathRule::kCommon, "qorv_voice_field_render.nn", false, "start vad initialize",
     "qorv nnvad model load error, result: ", "qorv field vad initialize succeed. sample_rate: ",
     "qorv field vad is processed. Current mode is:", "qorv field vad reset, samplerate: ", true, false},
};
// A 320-point transform gives a hop of 160 samples, 10 ms at 16 kHz. Here Reset leaves the model's
// state in input_ as it is.
const NeuralDetector::Member kVoice16k = {
    false, 320, QorvPathRule::kClientOnly, "qorv_det_voice.nn", false, "start vad initialize",
    "qorv nnvad model load error, result: ", "qorv vad initialize succeed. sample_rate: ", "qorv vad is processed.",
    "qorv vad reset, samplerate: ", false, true};
const NeuralDetector::Member kMusic = {
    true, 960, QorvPathRule::kCommon, "music_v1.0_48k.nn", true, "start music detect initialize",
    "qorv music detect model load error, result: ", "qorv music detect initialize succeed. sample_rate: ",
    "qorv music detect is processed.", "qorv music detect reset, samplerate: ", true, false};

// Separate divisors map 32767 to exactly 1 and -32768 to exactly -1.
float ToFloat(int16_t x) { return x > 0 ? x / 32767.0f : x / 32768.0f; }

}  // namespace

NeuralDetector::NeuralDetector(const Member& member, std::shared_ptr<MvxConfig> config, std::string processed_suffix)
    : member_(member), config_(GetMvxConfig(config)), processed_suffix_(std::move(processed_suffix)) {
  RTC_LOG(LS_INFO) << "ctor: " << this;
  // If the library does not open, both entries stay null and every later Initialize ends in
  // kError.
  if (OpenQorvLibrary(loader_, QorvLibraryPath(*config_, member_.rule), "qorv dll load error,lib path:")) {
    create_ = QorvEntry<CreateDnnInferenceFn>(loader_, kCreateDnnInference);
    destroy_ = QorvEntry<DestroyDnnInferenceFn>(loader_, kDestroyDnnInference);
  }
}

NeuralDetector::~NeuralDetector() {
  ReleaseModel();
  RTC_LOG(LS_INFO) << "dtor: " << this;
}

void NeuralDetector::ReleaseModel() {
  if (model_ && destroy_)
    destroy_(model_);
  // Cleared so that a second call, such as the destructor's, does not destroy the model twice.
  model_ = nullptr;
}

int NeuralDetector::Initialize(int sample_rate_hz) {
  if (member_.resampled) {
    RTC_LOG(LS_INFO) << member_.start_text;
    if (sample_rate_hz != 48000 && sample_rate_hz != 32000 && sample_rate_hz != 16000) {
      RTC_LOG(LS_ERROR) << "unsupported sample rate:" << sample_rate_hz;
      return kError;
    }
    if (initialized_) {
      // The model stays; only the frames' rate changes.
      sample_rate_ = sample_rate_hz;
      Reset();
      return kOk;
    }
  } else {
    if (initialized_ && sample_rate_hz == sample_rate_) {
      Reset();
      return kOk;
    }
    if (sample_rate_hz != 16000) {
      RTC_LOG(LS_ERROR) << "unsupported sample rate.";
      return kError;
    }
  }
  // Cleared before loading, so that a failed load leaves ProcessFrame returning kNoResult instead
  // of running a released model.
  initialized_ = false;
  const int result = InitializeModel();
  if (result != kOk) {
    ReleaseModel();
    return result;
  }
  sample_rate_ = sample_rate_hz;
  initialized_ = true;
  RTC_LOG(LS_INFO) << member_.success_text << sample_rate_hz;
  return kOk;
}

int NeuralDetector::InitializeModel() {
  ReleaseModel();
  if (!create_ || !destroy_) {
    RTC_LOG(LS_ERROR) << "qorv dnn inference func load error";
    return kError;
  }
  const QorvPath folder = QorvModelFolder(*config_, member_.rule);
  if (folder.path.empty()) {
    RTC_LOG(LS_ERROR) << "qorv dnn inference model folder error: " << folder.why;
    return kError;
  }
  const std::string path = folder.path + "/" + member_.model_file;
  if (create_(&model_, 0) != 0 || !model_) {
    // Nulled even when the call failed but wrote a pointer, so ReleaseModel has nothing to
    // destroy.
    model_ = nullptr;
    RTC_LOG(LS_ERROR) << "qorv dnn inference create error.";
    return kError;
  }
  const int loaded = model_->LoadModel(path.c_str());
  if (loaded != 0) {
    RTC_LOG(LS_ERROR) << member_.load_error_text << loaded << " ,model path: " << path << ".";
    return kError;
  }
  size_t input_bytes = 0, output_bytes = 0;
  state_bytes_ = 0;
  for (int i = 0; i < model_->GetTensorCount(0); ++i) {
    // A negative size counts as 0; added to a size_t sum it would wrap.
    const int size = std::max(0, model_->GetTensorSize(0, i));
    input_bytes += size;
    const char* name = model_->GetTensorName(0, i);
    if (name && !strcmp(name, kInputBuffer))
      state_bytes_ = size;
  }
  for (int i = 0; i < model_->GetTensorCount(1); ++i)
    output_bytes += std::max(0, model_->GetTensorSize(1, i));
  // 960 points give 481 bins, so the spectrum takes 2 * 481 * 4 = 3848 input bytes after the
  // state; 320 points give 161 bins and 1288 bytes.
  const size_t bins = member_.fft_size / 2 + 1;
  // What each frame writes and reads: a smaller model would be overrun.
  if (input_bytes < state_bytes_ + 2 * bins * sizeof(float) || output_bytes < state_bytes_ + sizeof(float)) {
    RTC_LOG(LS_ERROR) << "tensor or transformer new failed.";
    return kError;
  }
  input_.assign(input_bytes, 0);
  output_.assign(output_bytes, 0);
  transformer_ = std::make_unique<SpectralTransformer>(member_.fft_size);
  frame_.assign(hop(), 0.0f);
  real_.assign(bins, 0.0f);
  imag_.assign(bins, 0.0f);
  resampled_.assign(member_.resampled ? kModelRate / 100 : 0, 0);
  last_result_ = 0;
  return kOk;
}

float NeuralDetector::ProcessFrame(const int16_t* samples, size_t count) {
  if (!enabled_ || !initialized_ || !samples)
    return kNoResult;
  const int16_t* hop_samples = samples;
  if (member_.resampled) {
    // Only 10 ms of 16, 32 or 48 kHz reach the resampler.
    size_t produced = 0;
    // The rate comes from the frame's length, 160 * 100 = 16000 Hz, not from sample_rate_.
    // Anything but a full 480 output samples is refused, since the conversion loop reads hop() =
    // 480 of them.
    if ((count != 160 && count != 320 && count != 480) ||
        resampler_.ResetIfNeeded(static_cast<int>(count) * 100, kModelRate, 1) != 0 ||
        resampler_.Push(samples, count, resampled_.data(), resampled_.size(), produced) != 0 ||
        produced != resampled_.size()) {
      if (!length_logged_)
        RTC_LOG(LS_WARNING) << "frame of " << count << " samples not processed";
      length_logged_ = true;
      return kNoResult;
    }
    hop_samples = resampled_.data();
  } else if (count != hop()) {
    return kNoResult;
  }
  for (size_t i = 0; i < hop(); ++i)
    frame_[i] = ToFloat(hop_samples[i]);
  transformer_->Analyze(frame_.data(), real_.data(), imag_.data());
  const size_t bins = real_.size();
  memcpy(input_.data() + state_bytes_, real_.data(), bins * sizeof(float));
  memcpy(input_.data() + state_bytes_ + bins * sizeof(float), imag_.data(), bins * sizeof(float));
  model_->Run(input_.data(), output_.data());
  // The state leads both buffers, so the new one lands where the next Run reads it. Without this
  // copy each frame would be scored with no memory of the ones before.
  memcpy(input_.data(), output_.data(), state_bytes_);
  float result;
  // The probability follows the state at a byte offset; memcpy reads it whatever its alignment.
  memcpy(&result, output_.data() + state_bytes_, sizeof(result));
  if (member_.clamp)
    result = std::clamp(result, 0.0f, 1.0f);
  if (!processed_logged_) {
    processed_logged_ = true;
    RTC_LOG(LS_INFO) << member_.processed_text << processed_suffix_;
  }
  last_result_ = result;
  return result;
}

void NeuralDetector::Reset() {
  if (member_.reset_clears_state) {
    std::fill(input_.begin(), input_.end(), 0);
  } else {
    if (transformer_)
      transformer_->Reset();
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    std::fill(real_.begin(), real_.end(), 0.0f);
    std::fill(imag_.begin(), imag_.end(), 0.0f);
  }
  last_result_ = 0;
  RTC_LOG(LS_INFO) << member_.reset_text << (member_.resampled ? kModelRate : sample_rate_) << ".";
}

int NeuralDetector::Enable(bool on) {
  RTC_LOG(LS_INFO) << "Enable";
  RTC_LOG(LS_INFO) << "enable : " << on;
  // Switching on a detector that is already on does not clear its history.
  if (on == enabled_)
    return 0;
  enabled_ = on;
  if (on) {
    // At an unchanged rate Initialize itself ends in Reset, so a model that is already loaded is
    // not loaded again.
    if (member_.enable_reinitializes)
      Initialize(sample_rate_);
    else
      Reset();
  }
  return 0;
}

// The mode number is the suffix that completes the "Current mode is:" log text.
VoiceFieldDetectionImpl::VoiceFieldDetectionImpl(std::shared_ptr<MvxConfig> config, Mode mode)
    : NeuralDetector(kVoiceField[mode == kRender ? 1 : 0], std::move(config), std::to_string(int(mode))) {}

VoiceDetectionImpl3::VoiceDetectionImpl3(std::shared_ptr<MvxConfig> config)
    : NeuralDetector(kVoice16k, std::move(config), "") {}

MusicDetectionCore::MusicDetectionCore(std::shared_ptr<MvxConfig> config)
    : NeuralDetector(kMusic, std::move(config), "") {}

}  // namespace vela::media::apm
