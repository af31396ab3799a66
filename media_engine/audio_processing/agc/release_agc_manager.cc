/*
 * Adapts a single-channel webrtc::AgcManagerDirect to 16-bit capture frames. The constructor hands
 * it an analyser and a gain ceiling; Initialize then sets up the analyser, the minimum gain and
 * the gain control, so it comes before the first frame. For each frame the caller reports the
 * input volume, passes the full band to AnalyzePreProcess and the low band to Process, then reads
 * the recommended volume. Process also carries a newly chosen compression gain over to the gain
 * control.
 */
#include "media_engine/audio_processing/agc/release_agc_manager.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/agc/curve_agc.h"
#include "media_engine/audio_processing/agc/gain_steps.h"
#include "modules/audio_processing/agc/agc_manager_direct.h"
#include "modules/audio_processing/agc/gain_control.h"
#include "modules/audio_processing/audio_buffer.h"

namespace vela::media::apm {
namespace {

constexpr int kDefaultCompressionGain = 7;
constexpr int kBandRate = 16000;
constexpr size_t kBandFrames = kBandRate / 100;

}  // namespace

ReleaseAgcManager::ReleaseAgcManager(webrtc::GainControl* gain_control, const AnalogConfig& analog,
                                     std::shared_ptr<MvxConfig> config, std::unique_ptr<CurveAgc> analyser)
    : gain_control_(gain_control),
      config_(GetMvxConfig(config)),
      digital_adaptive_disabled_(!analog.enable_digital_adaptive),
      manager_(std::make_unique<webrtc::AgcManagerDirect>(1, analog)) {
  if (!analyser) analyser = std::make_unique<CurveAgc>();
  // Taken before the move empties `analyser`: Initialize still needs the pointer once manager_ is
  // the owner.
  analyser_ = analyser.get();
  manager_->SetChannelAgc(0, std::move(analyser));
  manager_->SetMaxCompressionGainBase(config_->GetAgcConfig().manager_max_gain);
}

ReleaseAgcManager::~ReleaseAgcManager() = default;

int ReleaseAgcManager::Initialize() {
  manager_->Initialize();
  muted_ = false;
  // The analyser set-up comes before the minimum is passed on, because "agcConfig2" can replace
  // the default of 2: with "fix" true and "min" 4 the manager gets 4.
  ApplyAnalyserSetup(config_->GetAgcConfig2(), *analyser_, min_compression_gain_);
  manager_->SetMinCompressionGain(min_compression_gain_);

  const AgcConfig agc = config_->GetAgcConfig();
  // Disabled digital adaptation wins over the configuration: a configured target of 9 becomes 0
  // then, 2 with just agc.enable off, and 9 otherwise.
  const int target = digital_adaptive_disabled_ ? 0 : agc.enable ? agc.target : 2;
  return SetUpFixedDigital(gain_control_, target, digital_adaptive_disabled_ ? 0 : kDefaultCompressionGain,
                           !digital_adaptive_disabled_);
}

webrtc::AudioBuffer& ReleaseAgcManager::BufferFor(std::unique_ptr<webrtc::AudioBuffer>& buffer,
                                                 size_t samples_per_channel) {
  if (!buffer || buffer->num_frames() != samples_per_channel) {
    // Frames last 10 ms, so 480 samples mean 48000 Hz; equal input, buffer and output rates avoid
    // resampling.
    const size_t rate = samples_per_channel * 100;
    buffer = std::make_unique<webrtc::AudioBuffer>(rate, 1, rate, 1, rate, 1);
  }
  return *buffer;
}

void ReleaseAgcManager::AnalyzePreProcess(const int16_t* audio, int num_channels, size_t samples_per_channel) {
  // The module's full-band rates, 8 to 48 kHz.
  if (audio == nullptr || num_channels < 1 || samples_per_channel < 80 || samples_per_channel > 480) return;
  webrtc::AudioBuffer& buffer = BufferFor(full_band_, samples_per_channel);
  float* channel = buffer.channels()[0];
  // Samples keep their 16-bit scale as floats; they are not normalised to 1.
  for (size_t i = 0; i < samples_per_channel; ++i) channel[i] = audio[i];
  manager_->AnalyzePreProcess(buffer);
}

void ReleaseAgcManager::Process(const int16_t* audio, size_t length, int sample_rate_hz, bool hold) {
  manager_->SetHold(hold);
  if (muted_ || audio == nullptr) return;
  // The module hands the low band, which is 16 kHz at every rate it runs;
  // a buffer of more than one band would be read unsplit.
  if (sample_rate_hz != kBandRate || length != kBandFrames) return;
  webrtc::AudioBuffer& buffer = BufferFor(low_band_, length);
  float* channel = buffer.channels()[0];
  for (size_t i = 0; i < length; ++i) channel[i] = audio[i];
  manager_->Process(buffer);
  // As the release's module applies the manager's choice.
  if (auto gain = manager_->GetDigitalComressionGain(); gain && gain_control_ != nullptr) {
    gain_control_->set_compression_gain_db(*gain);
  }
}

// muted_ stops Process here, besides what the manager is told. SetCaptureOutputUsed(true) does not
// clear it, so Process ignores frames until SetCaptureMuted(false) or Initialize.
void ReleaseAgcManager::SetCaptureMuted(bool muted) {
  muted_ = muted;
  manager_->HandleCaptureOutputUsedChange(!muted);
}

void ReleaseAgcManager::SetCaptureOutputUsed(bool used) { manager_->HandleCaptureOutputUsedChange(used); }

float ReleaseAgcManager::voice_probability() const { return manager_->voice_probability(); }

void ReleaseAgcManager::set_stream_analog_level(int level) { manager_->set_stream_analog_level(level); }

int ReleaseAgcManager::recommended_analog_level() const { return manager_->recommended_analog_level(); }

}  // namespace vela::media::apm
