/*
 * Lowers the noise in 10 ms capture frames with a webrtc::NoiseSuppressor, and lets a frame
 * through unchanged when no suppressor is built or the frame does not match it. Initialize records
 * the format and BuildStates creates the suppressor if noise suppression is enabled; Enable and
 * set_level rebuild from that recorded format. Each frame is to be analysed first, either in its
 * own bands or through the private copy of NoiseSuppressionDspImpl2, and then processed in place.
 * The subclasses add their own log lines, analysis path or enhanced mode around the shared
 * analysis and processing helpers.
 */
#include "media_engine/audio_processing/noise_suppression/noise_suppression_dsp.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/ns/noise_suppressor.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {

namespace {

// The release suppressor's band length: 10 ms at 16 kHz.
constexpr size_t kBandFrames = 160;

// Maps a raw level to the one that takes effect: 3 stays 3, while 9 and -3 become 1. Callers keep
// the raw value in level_, so this must be applied wherever a level is acted on or logged.
int PolicyForLevel(int level) { return level >= 0 && level <= 3 ? level : 1; }

}  // namespace

webrtc::NsConfig::SuppressionLevel SuppressionTargetForLevel(int level) {
  using Target = webrtc::NsConfig::SuppressionLevel;
  switch (PolicyForLevel(level)) {
    case 0:
      return Target::k6dB;
    case 2:
      return Target::k18dB;
    case 3:
      return Target::k21dB;
    default:
      return Target::k12dB;
  }
}

bool NoiseSuppressorSupportsRate(int sample_rate_hz) {
  return sample_rate_hz == 16000 || sample_rate_hz == 32000 || sample_rate_hz == 48000;
}

DspNoiseSuppressorBase::DspNoiseSuppressorBase(std::recursive_mutex* lock) : lock_(lock) {}

DspNoiseSuppressorBase::~DspNoiseSuppressorBase() = default;

int DspNoiseSuppressorBase::Initialize(size_t num_channels, int sample_rate_hz) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  BuildStates(num_channels, sample_rate_hz);
  return 0;
}

int DspNoiseSuppressorBase::Initialize(size_t num_channels, int sample_rate_hz, bool /*dump_enabled*/,
                                       const char* /*dump_folder*/) {
  // The two-argument overload is virtual, so a subclass's own Initialize steps run from here too.
  return Initialize(num_channels, sample_rate_hz);
}

void DspNoiseSuppressorBase::BuildStates(size_t num_channels, int sample_rate_hz) {
  // The format is recorded even while disabled, because Enable later passes these two values back
  // to Initialize.
  num_channels_ = num_channels;
  sample_rate_hz_ = sample_rate_hz;
  misfit_logged_ = false;
  // Dropping the old suppressor first means that a disabled object, zero channels or an
  // unsupported rate all end with a null suppressor_, which the analysis and processing helpers
  // take as pass-through.
  suppressor_.reset();
  if (enabled_ && num_channels_ != 0) {
    if (NoiseSuppressorSupportsRate(sample_rate_hz_)) {
      built_target_ = SuppressionTargetForLevel(level_);
      webrtc::NsConfig config;
      config.target_level = built_target_;
      suppressor_ = std::make_unique<webrtc::NoiseSuppressor>(config, sample_rate_hz_, num_channels_);
    } else {
      RTC_LOG(LS_WARNING) << "noise suppression does not run at " << sample_rate_hz_
                          << " Hz: the capture passes unchanged";
    }
  }
  // built_target_ already matches level_ here, so this call builds no second suppressor and just
  // logs the level; without a suppressor it logs nothing.
  set_level(static_cast<Level>(level_));
}

bool DspNoiseSuppressorBase::Fits(const webrtc::AudioBuffer& audio) {
  // The expected band count follows from the rate: 48000 / 16000 gives 3 bands, 16000 gives 1. A
  // 48 kHz frame that has not been split still has one band and is refused.
  if (audio.num_channels() == num_channels_ &&
      audio.num_bands() == static_cast<size_t>(sample_rate_hz_ / 16000) &&
      audio.num_frames_per_band() == kBandFrames) {
    return true;
  }
  LogMisfit(audio);
  return false;
}

void DspNoiseSuppressorBase::LogMisfit(const webrtc::AudioBuffer& audio) {
  if (!misfit_logged_) {
    misfit_logged_ = true;
    RTC_LOG(LS_WARNING) << "noise suppression skips frames of " << audio.num_channels() << " channels, "
                        << audio.num_bands() << " bands of " << audio.num_frames_per_band()
                        << " samples: built for " << num_channels_ << " channels at " << sample_rate_hz_
                        << " Hz";
  }
}

bool DspNoiseSuppressorBase::AnalyzeStates(const webrtc::AudioBuffer& audio) {
  // The null test comes first so that no misfit is logged when there is nothing built to compare
  // the frame with.
  if (!suppressor_ || !Fits(audio)) return false;
  suppressor_->Analyze(audio);
  return true;
}

bool DspNoiseSuppressorBase::SuppressStates(webrtc::AudioBuffer* audio) {
  if (!suppressor_ || audio == nullptr || !Fits(*audio)) return false;
  suppressor_->Process(audio);
  return true;
}

void DspNoiseSuppressorBase::AnalyzeCaptureAudio(webrtc::AudioBuffer* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // NoiseSuppressionDspImpl2 inherits this entry beside AnalyzeFullBand, and both feed the same
  // suppressor, so a frame must go through only one of them or it is analysed twice.
  if (enabled_ && audio != nullptr) AnalyzeStates(*audio);
}

void DspNoiseSuppressorBase::AnalyzeFullBand(webrtc::AudioBuffer* /*audio*/) {}

bool DspNoiseSuppressorBase::WantsFullBandAnalysis() const { return false; }

int DspNoiseSuppressorBase::Enable(bool enable) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  RTC_LOG(LS_INFO) << "Enable: " << enable;
  // Repeating the current state does nothing, which keeps the noise estimate learnt so far.
  if (enable != enabled_) {
    // Must be set before Initialize, since BuildStates reads it to decide whether to create a
    // suppressor.
    enabled_ = enable;
    // Virtual: NoiseSuppressionImpl reads its configuration again.
    Initialize(num_channels_, sample_rate_hz_);
  }
  return 0;
}

bool DspNoiseSuppressorBase::is_enabled() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return enabled_;
}

int DspNoiseSuppressorBase::SetEnhanced(bool /*enhanced*/) { return 0; }

bool DspNoiseSuppressorBase::is_enhanced() const { return false; }

void DspNoiseSuppressorBase::ForceDsp(bool /*force*/) {}

int DspNoiseSuppressorBase::SetBandFlags(bool /*split_after*/, bool /*merge_before*/) { return 0; }

int DspNoiseSuppressorBase::set_level(Level level) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  level_ = level;
  const int policy = PolicyForLevel(level);
  // Compares suppression, not level numbers: 1 to 9 stays at k12dB and keeps the suppressor, while
  // 3 to 9 goes from k21dB to k12dB and replaces it. With no suppressor the level is just stored,
  // and BuildStates applies it later.
  if (suppressor_ && SuppressionTargetForLevel(level) != built_target_) {
    built_target_ = SuppressionTargetForLevel(level);
    webrtc::NsConfig config;
    config.target_level = built_target_;
    suppressor_ = std::make_unique<webrtc::NoiseSuppressor>(config, sample_rate_hz_, num_channels_);
  }
  if (suppressor_) {
    for (size_t ch = 0; ch < num_channels_; ++ch) {
      RTC_LOG(LS_INFO) << "dsp noise suppression level: " << policy;
    }
  }
  return 0;
}

int DspNoiseSuppressorBase::set_level_clamped(int level) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  const int clamped = std::clamp(level, static_cast<int>(kLow), static_cast<int>(kVeryHigh));
  // Compares with the raw stored level. With 9 stored, a request for 1 still calls set_level,
  // which stores and logs 1 but keeps the suppressor, as both mean k12dB.
  if (clamped != level_) set_level(static_cast<Level>(clamped));
  return 0;
}

webrtc::NoiseSuppression::Level DspNoiseSuppressorBase::level() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return static_cast<Level>(level_);
}

float DspNoiseSuppressorBase::speech_probability() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Initialize does not clear this flag, so the line appears once in the object's lifetime.
  if (!probability_logged_) {
    probability_logged_ = true;
    RTC_LOG(LS_INFO) << "speech probability is not available from this noise suppressor: -1";
  }
  return -1.0f;
}

std::vector<float> DspNoiseSuppressorBase::NoiseEstimate() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (!estimate_logged_) {
    estimate_logged_ = true;
    RTC_LOG(LS_INFO) << "noise estimate is not available from this noise suppressor: empty";
  }
  return {};
}

void DspNoiseSuppressorBase::SetProcessGate(bool /*open*/) {}

// ---- NoiseSuppressionDspImpl ------------------------------------------------

NoiseSuppressionDspImpl::NoiseSuppressionDspImpl(std::recursive_mutex* lock)
    : NoiseSuppressionDspImpl(lock, "dsp ns is processed.") {}

// Only the pointer is kept, so processed_line must outlive the object; the constructors here pass
// string literals.
NoiseSuppressionDspImpl::NoiseSuppressionDspImpl(std::recursive_mutex* lock, const char* processed_line)
    : DspNoiseSuppressorBase(lock), processed_line_(processed_line) {
  RTC_LOG(LS_INFO) << "ctor: " << this;
}

NoiseSuppressionDspImpl::~NoiseSuppressionDspImpl() { RTC_LOG(LS_INFO) << "dtor: " << this; }

int NoiseSuppressionDspImpl::Initialize(size_t num_channels, int sample_rate_hz) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  BuildStates(num_channels, sample_rate_hz);
  processed_logged_ = false;
  return 0;
}

void NoiseSuppressionDspImpl::ProcessCaptureAudio(webrtc::AudioBuffer* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // SuppressStates has to stand before the flag test: with processed_logged_ tested first, the
  // short circuit would stop suppression after the first logged frame.
  if (enabled_ && SuppressStates(audio) && !processed_logged_) {
    processed_logged_ = true;
    RTC_LOG(LS_INFO) << processed_line_;
  }
}

// ---- NoiseSuppressionDspImpl2 -----------------------------------------------

NoiseSuppressionDspImpl2::NoiseSuppressionDspImpl2(std::recursive_mutex* lock)
    : NoiseSuppressionDspImpl(lock, "dsp ns v2 is processed.") {}

NoiseSuppressionDspImpl2::~NoiseSuppressionDspImpl2() = default;

int NoiseSuppressionDspImpl2::Initialize(size_t num_channels, int sample_rate_hz) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // The qualified name avoids virtual dispatch, which would call this same method again without
  // end.
  NoiseSuppressionDspImpl::Initialize(num_channels, sample_rate_hz);
  // The release buffer takes rates; it needs a channel and a 10 ms frame
  // its splitting filter knows.
  private_buffer_.reset();
  // Built whether or not suppression is enabled. The same rate is given for input, processing and
  // output, so the buffer does no resampling; at 48000 it holds 480 samples per channel.
  if (num_channels != 0 && NoiseSuppressorSupportsRate(sample_rate_hz)) {
    const size_t rate = static_cast<size_t>(sample_rate_hz);
    private_buffer_ =
        std::make_unique<webrtc::AudioBuffer>(rate, num_channels, rate, num_channels, rate, num_channels);
  }
  return 0;
}

void NoiseSuppressionDspImpl2::AnalyzeFullBand(webrtc::AudioBuffer* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (!enabled_ || audio == nullptr || !private_buffer_) return;
  // The copy below relies on equal channel counts and lengths; a longer frame would write past the
  // private buffer. The misfit flag is shared with Fits, so the same frame is not reported again
  // when it is processed.
  if (audio->num_channels() != private_buffer_->num_channels() ||
      audio->num_frames() != private_buffer_->num_frames()) {
    LogMisfit(*audio);
    return;
  }
  for (size_t ch = 0; ch < audio->num_channels(); ++ch) {
    std::memcpy(private_buffer_->channels()[ch], audio->channels_const()[ch],
                audio->num_frames() * sizeof(float));
  }
  // A one-band buffer has no splitting filter: its band is the full band.
  if (private_buffer_->num_bands() > 1) private_buffer_->SplitIntoFrequencyBands();
  AnalyzeStates(*private_buffer_);
}

bool NoiseSuppressionDspImpl2::WantsFullBandAnalysis() const { return true; }

// ---- NoiseSuppressionImpl ---------------------------------------------------

NoiseSuppressionImpl::NoiseSuppressionImpl(std::recursive_mutex* lock, std::shared_ptr<MvxConfig> config)
    : DspNoiseSuppressorBase(lock), config_(std::move(config)) {}

NoiseSuppressionImpl::~NoiseSuppressionImpl() = default;

// Runs with the lock held by its callers. Forcing is tested first, so a forced object takes type 0
// without logging the fallback line.
void NoiseSuppressionImpl::ReadConfiguration() {
  enhanced_level_ = kVeryHigh;
  const std::shared_ptr<MvxConfig> config = GetMvxConfig(config_);
  nn_type_ = config->GetNsConfigV3().enhanced_type;
  if (force_dsp_) {
    nn_type_ = 0;
  } else if (nn_type_ == 1) {
    // The neural type needs a processor feature this build never reports.
    RTC_LOG(LS_INFO) << "oryx noise and vad is force down because cpu feature";
    nn_type_ = 0;
  }
  RTC_LOG(LS_INFO) << "noise config: enhanced level," << enhanced_level_ << " type, " << nn_type_;
  RTC_LOG(LS_INFO) << "model path: " << config->GetClientAudioConfig().model_path;
}

int NoiseSuppressionImpl::Initialize(size_t num_channels, int sample_rate_hz) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  ReadConfiguration();
  BuildStates(num_channels, sample_rate_hz);
  return 0;
}

void NoiseSuppressionImpl::ProcessCaptureAudio(webrtc::AudioBuffer* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // The gate stops this step alone: AnalyzeCaptureAudio does not look at it, so the noise estimate
  // keeps following the input and is current when the gate opens.
  if (!enabled_ || !process_gate_) return;
  // The enhanced level is applied here, not in SetEnhanced, so level() keeps its old value until a
  // frame gets past the gate. Going from level 1 to 3 replaces the suppressor after this frame was
  // analysed by the old one. A different level set while enhanced is overridden on the next such
  // frame.
  if (enhanced_ && level_ != enhanced_level_) set_level_clamped(enhanced_level_);
  SuppressStates(audio);
}

int NoiseSuppressionImpl::SetEnhanced(bool enhanced) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  RTC_LOG(LS_INFO) << "SetEnhanced: " << enhanced;
  if (enhanced != enhanced_) {
    enhanced_ = enhanced;
    // The earlier level is not restored: starting at 1, switching enhanced mode on and off leaves
    // 2, even if no frame was processed in between.
    if (!enhanced_) set_level(kHigh);
  }
  return 0;
}

bool NoiseSuppressionImpl::is_enhanced() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return enhanced_;
}

void NoiseSuppressionImpl::ForceDsp(bool force) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  force_dsp_ = force;
  // Re-reading changes nn_type_ but leaves the suppressor and its estimate in place. Clearing the
  // force just stores the flag, which takes effect at the next Initialize.
  if (force_dsp_) ReadConfiguration();
}

void NoiseSuppressionImpl::SetProcessGate(bool open) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  process_gate_ = open;
}

}  // namespace vela::media::apm
