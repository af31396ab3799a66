/*
 * Suppresses noise in capture audio by running each channel, as 16-bit blocks at 48 kHz, through
 * its own NnMaskStream between two resamplers. Initialize builds the streams, resamplers and band
 * filter that ProcessCaptureAudio uses; audio whose channel count does not match them is left as
 * it came. The band flags decide whether the full band is first rebuilt from the split bands, and
 * whether the bands are refreshed from the result. Set-up and processing exclude each other
 * through the recursive lock given to the constructor. The functions at the end register a maker
 * of this suppressor for the proxies.
 */
#include "media_engine/audio_processing/oryx/noise_suppression_oryx.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common_audio/channel_buffer.h"
#include "media_engine/audio_processing/neural/noise_suppression_tcnn_impl.h"
#include "media_engine/audio_processing/stages/s16.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/splitting_filter.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {

namespace {

constexpr int kOryxSampleRateHz = NnMaskStream::kEngineRateHz;
// 10 ms at the engine's rate.
constexpr size_t kBlockSamples = kOryxSampleRateHz / 100;

// The rates the release resamplers and splitting filter are set up for.
bool RateRuns(int sample_rate_hz) {
  return sample_rate_hz == 16000 || sample_rate_hz == 32000 || sample_rate_hz == 48000;
}

}  // namespace

NoiseSuppressionOryxImpl::NoiseSuppressionOryxImpl(std::recursive_mutex* lock, std::shared_ptr<MvxConfig> config,
                                                   NnMaskEngineMaker maker)
    : lock_(lock), config_(std::move(config)), maker_(std::move(maker)) {
  RTC_LOG(LS_INFO) << "ctor: " << this;
}

NoiseSuppressionOryxImpl::~NoiseSuppressionOryxImpl() { RTC_LOG(LS_INFO) << "dtor: " << this; }

// Builds the streams in a local list and moves them in only when every one has initialised, so a
// failure leaves the earlier streams, resamplers and band filter in place. Zero channels is
// accepted at whatever rate and ends with no streams.
int NoiseSuppressionOryxImpl::Initialize(size_t num_channels, int sample_rate_hz) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  num_channels_ = num_channels;
  sample_rate_hz_ = sample_rate_hz;
  if (num_channels != 0 && !RateRuns(sample_rate_hz)) {
    RTC_LOG(LS_WARNING) << "oryx ns does not run at " << sample_rate_hz << " Hz";
    return -2;
  }
  const std::string model_folder = GetMvxConfig(config_)->GetClientAudioConfig().model_path + "/nn_mask/";
  std::vector<std::unique_ptr<NnMaskStream>> streams;
  bool all_initialised = true;
  for (size_t ch = 0; ch < num_channels; ++ch) {
    auto stream = std::make_unique<NnMaskStream>(dump_enabled_, dump_folder_.c_str(), ch, maker_);
    stream->set_error_callback([](const std::string& text) { RTC_LOG(LS_ERROR) << "oryx noise: " << text; });
    const bool initialised = stream->Init(model_folder.c_str(), kOryxSampleRateHz);
    RTC_LOG(LS_INFO) << "oryx nn-mask created and initialize result: " << (initialised ? 1 : 0)
                     << ", model path: " << model_folder << ".";
    // A failed channel does not end the loop, so the log shows a result for each channel.
    all_initialised = all_initialised && initialised;
    streams.push_back(std::move(stream));
  }
  if (!all_initialised) return -2;
  streams_ = std::move(streams);
  // Resamplers keep samples between blocks, so each channel needs its own pair, and new ones start
  // without the history of the previous set-up.
  up_resamplers_.clear();
  down_resamplers_.clear();
  for (size_t ch = 0; ch < num_channels; ++ch) {
    up_resamplers_.push_back(std::make_unique<webrtc::PushResampler<int16_t>>());
    down_resamplers_.push_back(std::make_unique<webrtc::PushResampler<int16_t>>());
  }
  band_filter_.reset();
  band_full_.reset();
  band_split_.reset();
  // 48000 Hz gives 3 bands of 160 samples and 32000 Hz gives 2 bands of 160. At 16000 Hz there is
  // one band, the filter stays null, and MergeBands and SplitBands do nothing.
  const size_t bands = static_cast<size_t>(sample_rate_hz / 16000);
  if (num_channels != 0 && bands > 1) {
    const size_t frames = static_cast<size_t>(sample_rate_hz / 100);
    band_filter_ = std::make_unique<webrtc::SplittingFilter>(num_channels, bands, frames);
    band_full_ = std::make_unique<webrtc::ChannelBuffer<float>>(frames, num_channels);
    band_split_ = std::make_unique<webrtc::ChannelBuffer<float>>(frames, num_channels, bands);
  }
  processed_logged_ = false;
  RTC_LOG(LS_INFO) << "oryx ns is initialized.";
  return 0;
}

int NoiseSuppressionOryxImpl::Initialize(size_t num_channels, int sample_rate_hz, bool dump_enabled,
                                         const char* dump_folder) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // The dump settings are stored first because the two-argument overload reads them when it makes
  // the streams. That call takes the lock again, which only a recursive mutex allows.
  dump_enabled_ = dump_enabled;
  dump_folder_ = dump_folder ? dump_folder : "";
  return Initialize(num_channels, sample_rate_hz);
}

// Also false when there is no band filter, so the callers return before they touch the null
// buffers.
bool NoiseSuppressionOryxImpl::BandsFit(const webrtc::AudioBuffer& audio) {
  return band_split_ && audio.num_bands() == band_split_->num_bands() &&
         audio.num_frames_per_band() == band_split_->num_frames_per_band();
}

// The audio's bands are only read: they are copied to band_split_, Synthesis fills band_full_, and
// that replaces the full-band samples.
void NoiseSuppressionOryxImpl::MergeBands(webrtc::AudioBuffer* audio) {
  if (!BandsFit(*audio)) return;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    for (size_t b = 0; b < band_split_->num_bands(); ++b) {
      std::copy_n(audio->split_bands_const(ch)[b], band_split_->num_frames_per_band(), band_split_->bands(ch)[b]);
    }
  }
  band_filter_->Synthesis(band_split_.get(), band_full_.get());
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    std::copy_n(band_full_->channels()[ch], audio->num_frames(), audio->channels()[ch]);
  }
}

// The reverse of MergeBands: the processed full band is split again and overwrites the audio's
// bands, so both views hold the suppressed signal.
void NoiseSuppressionOryxImpl::SplitBands(webrtc::AudioBuffer* audio) {
  if (!BandsFit(*audio)) return;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    std::copy_n(audio->channels_const()[ch], audio->num_frames(), band_full_->channels()[ch]);
  }
  band_filter_->Analysis(band_full_.get(), band_split_.get());
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    for (size_t b = 0; b < band_split_->num_bands(); ++b) {
      std::copy_n(band_split_->bands(ch)[b], band_split_->num_frames_per_band(), audio->split_bands(ch)[b]);
    }
  }
}

void NoiseSuppressionOryxImpl::ProcessCaptureAudio(webrtc::AudioBuffer* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // The loop below indexes all three vectors by channel, so their sizes must agree with the
  // audio's.
  if (!enabled_ || audio == nullptr || audio->num_channels() != streams_.size() ||
      audio->num_channels() != up_resamplers_.size() || audio->num_channels() != down_resamplers_.size()) {
    return;
  }
  // Only 16, 32 and 48 kHz reach the resamplers, whose set-up then cannot
  // fail.
  const size_t frames = audio->num_frames();
  // Also bounds the stack arrays: the accepted block sizes are 160, 320 and 480 samples, and
  // pipeline holds 480. A 441-sample block is left untouched.
  if (!RateRuns(static_cast<int>(frames * 100))) return;
  if (merge_before_) MergeBands(audio);
  const int rate = static_cast<int>(frames * 100);
  int16_t pipeline[kBlockSamples];
  int16_t block[kBlockSamples];
  for (size_t ch = 0; ch < streams_.size(); ++ch) {
    float* samples = audio->channels()[ch];
    RoundedS16(samples, frames, pipeline);
    // At 16 kHz, 160 samples become 480 here, and the second resampler turns them back into 160.
    up_resamplers_[ch]->InitializeIfNeeded(rate, kOryxSampleRateHz, 1);
    up_resamplers_[ch]->Resample(pipeline, frames, block, kBlockSamples);
    streams_[ch]->Push(block, static_cast<int>(sizeof(block)));
    // When Pull answers -1, block still holds the upsampled input, and that goes on to the output.
    streams_[ch]->Pull(block, static_cast<int>(sizeof(block)));
    down_resamplers_[ch]->InitializeIfNeeded(kOryxSampleRateHz, rate, 1);
    down_resamplers_[ch]->Resample(block, kBlockSamples, pipeline, frames);
    std::copy_n(pipeline, frames, samples);
  }
  if (split_after_) SplitBands(audio);
  if (!processed_logged_) {
    processed_logged_ = true;
    RTC_LOG(LS_INFO) << "oryx nn-mask is processed.";
  }
}

void NoiseSuppressionOryxImpl::AnalyzeCaptureAudio(webrtc::AudioBuffer* /*audio*/) {}

void NoiseSuppressionOryxImpl::AnalyzeFullBand(webrtc::AudioBuffer* /*audio*/) {}

bool NoiseSuppressionOryxImpl::WantsFullBandAnalysis() const { return false; }

int NoiseSuppressionOryxImpl::Enable(bool enable) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  RTC_LOG(LS_INFO) << "Enable: " << enable;
  enabled_ = enable;
  return 0;
}

bool NoiseSuppressionOryxImpl::is_enabled() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return enabled_;
}

int NoiseSuppressionOryxImpl::SetEnhanced(bool /*enhanced*/) { return 0; }

bool NoiseSuppressionOryxImpl::is_enhanced() const { return false; }

void NoiseSuppressionOryxImpl::ForceDsp(bool /*force*/) {}

int NoiseSuppressionOryxImpl::SetBandFlags(bool split_after, bool merge_before) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  split_after_ = split_after;
  merge_before_ = merge_before;
  return 0;
}

// Levels are accepted without effect; level() reports kVeryHigh whatever was set.
int NoiseSuppressionOryxImpl::set_level(Level /*level*/) { return 0; }

int NoiseSuppressionOryxImpl::set_level_clamped(int /*level*/) { return 0; }

webrtc::NoiseSuppression::Level NoiseSuppressionOryxImpl::level() const { return kVeryHigh; }

// A constant, as this class computes no speech probability; NoiseEstimate is likewise always
// empty.
float NoiseSuppressionOryxImpl::speech_probability() const { return 1.0f; }

std::vector<float> NoiseSuppressionOryxImpl::NoiseEstimate() const { return {}; }

void NoiseSuppressionOryxImpl::SetProcessGate(bool /*open*/) {}

NoiseSuppressorMaker OryxSuppressorMaker() {
  // The suppressor keeps the raw lock pointer, so the mutex must outlive it.
  return [](std::recursive_mutex* lock, const std::shared_ptr<MvxConfig>& config) {
    return std::unique_ptr<webrtc::NoiseSuppression>(std::make_unique<NoiseSuppressionOryxImpl>(lock, config));
  };
}

void InstallOryxSuppressorMaker() {
  NeuralSuppressorMakers makers = InstalledNeuralSuppressorMakers();
  makers.nn_mask = OryxSuppressorMaker();
  InstallNeuralSuppressorMakers(std::move(makers));
}

void InstallNeuralSuppressors() { InstallNeuralSuppressorMakers({QorvDenoiserMaker(), OryxSuppressorMaker()}); }

void InstallEngineNeuralSuppressors() {
  // call_once makes a concurrent caller wait for the running installation, so the makers are in
  // place when either call returns.
  static std::once_flag once;
  std::call_once(once, InstallNeuralSuppressors);
}

}  // namespace vela::media::apm
