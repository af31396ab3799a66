/*
 * Denoises captured audio in place, one library denoiser per channel, in 10 ms blocks. The
 * constructor resolves the library's entries, Initialize builds denoisers, resamplers and band
 * buffers for one rate and channel count, and ProcessCaptureAudio does nothing until that has
 * succeeded and Enable(true) was called. Samples go from float to 16 bit, through the denoiser and
 * back, resampled to 48 kHz and back unless multi rate is on. Optional band merging before and
 * splitting after keep the buffer's split bands in step. A recursive mutex supplied by the caller
 * guards the public methods.
 */
#include "media_engine/audio_processing/neural/noise_suppression_tcnn_impl.h"

#include <algorithm>

#include "common_audio/channel_buffer.h"
#include "common_audio/include/audio_util.h"
#include "media_engine/audio_processing/neural/qorv_paths.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/splitting_filter.h"
#include "rtc_base/logging.h"
#include "system_wrappers/include/cpu_features_wrapper.h"

namespace vela::media::apm {
namespace {

// The denoisers' rate when multi rate is off, whatever the pipeline's rate; a block is then 480
// samples.
constexpr int kLibraryRate = 48000;

}  // namespace

// Multi rate is read from the configuration once, here. A library that cannot be opened does not
// fail construction: the entries stay unresolved and Initialize reports it. An empty `has_sse2` is
// replaced by the real CPU query. The lock is not owned and must outlive this object, whose
// destructor takes it.
NoiseSuppressionTcnnImpl::NoiseSuppressionTcnnImpl(std::recursive_mutex* lock, std::shared_ptr<MvxConfig> config,
                                                   Sse2Query has_sse2)
    : lock_(lock),
      config_(GetMvxConfig(config)),
      has_sse2_(has_sse2 ? std::move(has_sse2) : [] { return webrtc::GetCPUInfo(webrtc::kSSE2) != 0; }),
      multi_rate_(config_->GetNsProxyConfig().multi_sr) {
  RTC_LOG(LS_INFO) << "ctor: " << this;
  if (OpenQorvLibrary(loader_, QorvLibraryPath(*config_, QorvPathRule::kCommon), "qorv ns dll load error,lib path:")) {
    create_ = QorvEntry<CreateTcnnDenoiserFn>(loader_, kCreateTcnnDenoiser);
    destroy_ = QorvEntry<DestroyTcnnDenoiserFn>(loader_, kDestroyTcnnDenoiser);
  }
}

NoiseSuppressionTcnnImpl::~NoiseSuppressionTcnnImpl() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Must come before destroy_ is cleared, since DestroyDenoisers releases nothing without it.
  DestroyDenoisers();
  create_ = nullptr;
  destroy_ = nullptr;
  RTC_LOG(LS_INFO) << "dtor: " << this;
}

// Called with the lock held. Null slots are skipped, so a list left half filled by a failed
// Initialize can be released as well.
void NoiseSuppressionTcnnImpl::DestroyDenoisers() {
  for (QorvTcnnDenoiser*& denoiser : denoisers_) {
    if (denoiser && destroy_)
      destroy_(denoiser);
    denoiser = nullptr;
  }
  denoisers_.clear();
}

// Stores the dump settings and hands over to the other overload, which locks again; this works
// because the mutex is recursive. The settings stay in force for later calls of that overload. A
// null folder becomes an empty string.
int NoiseSuppressionTcnnImpl::Initialize(size_t channels, int sample_rate_hz, bool dump, const char* dump_folder) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  dump_ = dump;
  dump_folder_ = dump_folder ? dump_folder : "";
  return Initialize(channels, sample_rate_hz);
}

int NoiseSuppressionTcnnImpl::Initialize(size_t channels, int sample_rate_hz) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // A denoiser made before a failing one stays listed (released by the next
  // call or the destructor) but is never run.
  initialized_ = false;
  if (!has_sse2_()) {
    RTC_LOG(LS_ERROR) << "sse2 is not supported";
    return kUnavailable;
  }
  // Returns before the stored rate, channels and denoisers are touched, but initialized_ is
  // already false, so processing stays off until a later call succeeds.
  if (sample_rate_hz != 16000 && sample_rate_hz != 32000 && sample_rate_hz != 48000)
    return kUnavailable;
  channels_ = channels;
  pipeline_rate_ = sample_rate_hz;
  if (multi_rate_) {
    library_rate_ = sample_rate_hz;
    // 10 ms at the pipeline's own rate: 160, 320 or 480 samples.
    block_length_ = static_cast<int>(static_cast<float>(sample_rate_hz) * 10 / 1000);
    up_.clear();
    down_.clear();
  } else {
    library_rate_ = kLibraryRate;
    block_length_ = kLibraryRate / 100;
    up_.clear();
    down_.clear();
    // One pair per channel, because a resampler carries filter history from block to block and
    // channels must not share it.
    for (size_t i = 0; i < channels; ++i) {
      up_.push_back(std::make_unique<webrtc::PushResampler<int16_t>>());
      down_.push_back(std::make_unique<webrtc::PushResampler<int16_t>>());
    }
  }
  if (!create_ || !destroy_) {
    RTC_LOG(LS_ERROR) << "tcnn ns func load error";
    return kUnavailable;
  }
  // Has to precede the assign, which would overwrite the old pointers without releasing them.
  DestroyDenoisers();
  denoisers_.assign(channels, nullptr);
  // Holds one 10 ms block at the pipeline rate. Its size is also what ProcessCaptureAudio compares
  // incoming blocks with.
  frame_.assign(sample_rate_hz / 100, 0);
  band_filter_.reset();
  band_full_.reset();
  band_split_.reset();
  // 1, 2 or 3 bands at 16, 32 or 48 kHz. With one band there is nothing to split, so band_split_
  // stays null and the merge and split steps return at once.
  const size_t bands = static_cast<size_t>(sample_rate_hz / 16000);
  if (channels != 0 && bands > 1) {
    const size_t frames = static_cast<size_t>(sample_rate_hz / 100);
    band_filter_ = std::make_unique<webrtc::SplittingFilter>(channels, bands, frames);
    band_full_ = std::make_unique<webrtc::ChannelBuffer<float>>(frames, channels);
    band_split_ = std::make_unique<webrtc::ChannelBuffer<float>>(frames, channels, bands);
  }
  input_.assign(block_length_, 0);
  output_.assign(block_length_, 0);
  const QorvPath models = QorvModelFolder(*config_, QorvPathRule::kCommon);
  if (models.path.empty()) {
    RTC_LOG(LS_ERROR) << "qorv ns model folder error: " << models.why;
    return kUnavailable;
  }
  for (size_t i = 0; i < channels; ++i) {
    // A success code with a null pointer counts as a failure too. The slot is set to null so that
    // a later release skips it.
    if (create_(&denoisers_[i]) != 0 || !denoisers_[i]) {
      denoisers_[i] = nullptr;
      RTC_LOG(LS_ERROR) << "qorv ns create error, model path: " << models.path << ".";
      return kUnavailable;
    }
    if (!denoisers_[i]->Init(models.path.c_str(), library_rate_, dump_, dump_folder_.c_str())) {
      RTC_LOG(LS_ERROR) << "qorv ns initialize error, model path: " << models.path
                        << ", samplerate: " << library_rate_;
      return kUnavailable;
    }
  }
  // Reached only when each channel's denoiser was created and set up. With zero channels it is
  // reached as well, and ProcessCaptureAudio then returns on the empty list.
  initialized_ = true;
  // Clearing both flags lets each successful Initialize log its first processed block and its
  // first unusable one again.
  processed_logged_ = false;
  unusable_logged_ = false;
  RTC_LOG(LS_INFO) << "qorv ns is initialized. samplerate: " << library_rate_ << ", multi rate: " << multi_rate_;
  return kOk;
}

// Guards the copies below: they use the sizes of the buffers made in Initialize, so audio of
// another shape has to be left alone. False as well when no band buffers exist.
bool NoiseSuppressionTcnnImpl::BandsFit(const webrtc::AudioBuffer& audio) const {
  return band_split_ && audio.num_bands() == band_split_->num_bands() &&
         audio.num_frames_per_band() == band_split_->num_frames_per_band() &&
         audio.num_channels() == band_split_->num_channels();
}

// Rebuilds the full-band signal from the split bands, for when earlier stages have changed the
// bands and the full-band samples are out of date.
void NoiseSuppressionTcnnImpl::MergeBands(webrtc::AudioBuffer* audio) {
  if (!BandsFit(*audio)) return;
  const size_t channels = band_split_->num_channels();
  for (size_t ch = 0; ch < channels; ++ch) {
    for (size_t b = 0; b < band_split_->num_bands(); ++b)
      std::copy_n(audio->split_bands_const(ch)[b], band_split_->num_frames_per_band(), band_split_->bands(ch)[b]);
  }
  band_filter_->Synthesis(band_split_.get(), band_full_.get());
  for (size_t ch = 0; ch < channels; ++ch)
    std::copy_n(band_full_->channels()[ch], audio->num_frames(), audio->channels()[ch]);
}

// The reverse of MergeBands: writes the denoised full-band signal back into the split bands for
// stages that read those.
void NoiseSuppressionTcnnImpl::SplitBands(webrtc::AudioBuffer* audio) {
  if (!BandsFit(*audio)) return;
  const size_t channels = band_split_->num_channels();
  for (size_t ch = 0; ch < channels; ++ch)
    std::copy_n(audio->channels_const()[ch], audio->num_frames(), band_full_->channels()[ch]);
  band_filter_->Analysis(band_full_.get(), band_split_.get());
  for (size_t ch = 0; ch < channels; ++ch) {
    for (size_t b = 0; b < band_split_->num_bands(); ++b)
      std::copy_n(band_split_->bands(ch)[b], band_split_->num_frames_per_band(), audio->split_bands(ch)[b]);
  }
}

void NoiseSuppressionTcnnImpl::ProcessCaptureAudio(webrtc::AudioBuffer* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (!enabled_ || !initialized_ || !audio || audio->num_channels() != denoisers_.size() || denoisers_.empty())
    return;
  // Checked for all channels before any sample is changed.
  for (QorvTcnnDenoiser* denoiser : denoisers_)
    if (!denoiser)
      return;
  const size_t frames = audio->num_frames();
  // After Initialize at 16000 Hz frame_ holds 160 samples, so a 480-frame block at 48 kHz is
  // refused here.
  if (frames != frame_.size() || (!multi_rate_ && (up_.size() != denoisers_.size() || down_.size() != denoisers_.size()))) {
    // Only the rates Initialize accepted reach the resamplers: anything else
    // passes untouched rather than stopping the process.
    if (!unusable_logged_)
      RTC_LOG(LS_ERROR) << "qorv ns: " << frames << " frames per block, initialised for " << pipeline_rate_
                        << " Hz; not processed";
    unusable_logged_ = true;
    return;
  }
  // Merging overwrites the full-band channels, so it must happen before the denoiser reads them;
  // done later it would wipe out the result.
  if (merge_before_) MergeBands(audio);
  for (size_t i = 0; i < denoisers_.size(); ++i) {
    float* channel = audio->channels()[i];
    // Channel samples are floats on the 16-bit scale, not in -1..1, so this rounds and clamps
    // without scaling.
    webrtc::FloatS16ToS16(channel, frames, frame_.data());
    if (multi_rate_) {
      denoisers_[i]->Process(frame_.data(), block_length_, output_.data());
      for (int k = 0; k < block_length_; ++k)
        channel[k] = output_[k];
      continue;
    }
    // Setting up is repeated per block but does work only when the rates differ from the last
    // call. At 16 kHz the 160 samples must come out as 480, one library block.
    if (up_[i]->InitializeIfNeeded(pipeline_rate_, library_rate_, 1) != 0 ||
        down_[i]->InitializeIfNeeded(library_rate_, pipeline_rate_, 1) != 0 ||
        up_[i]->Resample(frame_.data(), frames, input_.data(), input_.size()) != block_length_) {
      if (!unusable_logged_)
        RTC_LOG(LS_ERROR) << "qorv ns: resampling " << pipeline_rate_ << " Hz failed; not processed";
      unusable_logged_ = true;
      return;
    }
    denoisers_[i]->Process(input_.data(), block_length_, output_.data());
    if (down_[i]->Resample(output_.data(), output_.size(), frame_.data(), frame_.size()) != static_cast<int>(frames))
      return;
    for (size_t k = 0; k < frames; ++k)
      channel[k] = frame_[k];
  }
  if (split_after_) SplitBands(audio);
  if (!processed_logged_) {
    processed_logged_ = true;
    RTC_LOG(LS_INFO) << "qorv ns is processed.";
  }
}

// Only sets the flag. Initialize leaves it alone, so the two may be called in either order.
int NoiseSuppressionTcnnImpl::Enable(bool on) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  RTC_LOG(LS_INFO) << "Enable " << on;
  enabled_ = on;
  return 0;
}

bool NoiseSuppressionTcnnImpl::is_enabled() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return enabled_;
}

// Takes effect with the next processed block; at 16 kHz neither flag changes anything, as there
// are no band buffers.
int NoiseSuppressionTcnnImpl::SetBandFlags(bool split_after, bool merge_before) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  split_after_ = split_after;
  merge_before_ = merge_before;
  return 0;
}

// The returned maker captures nothing, so it can be kept and called at any time. The lock is
// passed through to the denoiser and stays the caller's.
NoiseSuppressorMaker QorvDenoiserMaker() {
  return [](std::recursive_mutex* lock, const std::shared_ptr<MvxConfig>& config) {
    return std::unique_ptr<webrtc::NoiseSuppression>(std::make_unique<NoiseSuppressionTcnnImpl>(lock, config));
  };
}

}  // namespace vela::media::apm
