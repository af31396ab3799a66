#include "sdk/base/audio_engine/audio_processing_control.h"

#include <filesystem>
#include <utility>

#include "api/media_stream_interface.h"
#include "common_audio/wav_file.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "sdk/base/audio_engine/playout_gain_mixer.h"

namespace zuv::base {
namespace {

float GainOf(int32_t volume) {
  return static_cast<float>(volume) / PlayoutGainMixer::kUnityVolume;
}

bool InVolumeRange(int32_t volume) {
  return static_cast<uint32_t>(volume) <= static_cast<uint32_t>(PlayoutGainMixer::kMaxVolume);
}

const char* UnsupportedName(int32_t code) {
  switch (code) {
    case kControlVadReport: return "vad report";
    case kControlRenderAgc: return "render agc";
    case kControlBypass: return "bypass";
    case kControlMusicDetection: return "music detection";
    case kControlSpeechMode: return "music mode";
    default: return nullptr;
  }
}

}  // namespace

// The capture dump: the processed capture as a 16-bit WAV file. The file is
// opened with the first block (its format is known only then); blocks of
// another format are dropped rather than corrupt the file.
class AudioProcessingControl::WavDump : public webrtc::AudioTrackSinkInterface {
 public:
  explicit WavDump(std::string file) : file_(std::move(file)) {}

  void OnData(const void* audio_data,
              int /*bits_per_sample*/,
              int sample_rate,
              size_t number_of_channels,
              size_t number_of_frames) override {
    if (!audio_data || number_of_channels == 0 || sample_rate <= 0) return;
    if (!writer_) {
      writer_ = std::make_unique<webrtc::WavWriter>(file_, sample_rate, number_of_channels);
      rate_ = sample_rate;
      channels_ = number_of_channels;
    }
    if (sample_rate != rate_ || number_of_channels != channels_) return;
    writer_->WriteSamples(static_cast<const int16_t*>(audio_data),
                          number_of_channels * number_of_frames);
  }

 private:
  const std::string file_;
  std::unique_ptr<webrtc::WavWriter> writer_;
  int rate_ = 0;
  size_t channels_ = 0;
};

rtc::scoped_refptr<webrtc::AudioProcessing> AudioProcessingControl::BuildModule(
    const std::shared_ptr<CapturePostProcessingStage>& stage) {
  webrtc::AudioProcessingBuilder builder;
  if (stage) builder.SetCapturePostProcessing(stage->MakeProcessor());
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
  if (!apm) return nullptr;
  Config config = apm->GetConfig();
  config.capture_level_adjustment.enabled = true;
  apm->ApplyConfig(config);
  return apm;
}

AudioProcessingControl::AudioProcessingControl(rtc::scoped_refptr<webrtc::AudioProcessing> apm,
                                               rtc::scoped_refptr<PlayoutGainMixer> mixer,
                                               std::shared_ptr<CapturePostProcessingStage> stage)
    : apm_(std::move(apm)), mixer_(std::move(mixer)), stage_(std::move(stage)) {}

AudioProcessingControl::~AudioProcessingControl() {
  SetLighting(false, {});
}

bool AudioProcessingControl::GetAudioConfig(Config* config) const {
  if (!apm_ || !config) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  *config = apm_->GetConfig();
  return true;
}

bool AudioProcessingControl::SetAudioConfig(const Config& config) {
  return ModifyAudioConfig([&config](Config& current) { current = config; });
}

bool AudioProcessingControl::ModifyAudioConfig(const std::function<void(Config&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ModifyLocked(change);
}

bool AudioProcessingControl::ModifyLocked(const std::function<void(Config&)>& change) {
  if (!apm_) return false;
  Config config = apm_->GetConfig();
  change(config);
  // The recording volume lives in the module as a runtime setting that may
  // not have been handled yet: a configuration written now must not put the
  // previous pre-gain back.
  if (recording_volume_ != PlayoutGainMixer::kUnityVolume) {
    config.capture_level_adjustment.enabled = true;
    config.capture_level_adjustment.pre_gain_factor = GainOf(recording_volume_);
  }
  apm_->ApplyConfig(config);
  return true;
}

void AudioProcessingControl::UpdateAudioProcessingControlConfig(int32_t code,
                                                                AudioProcessingControlConfig config) {
  VELA_LOG_T(INFO) << "UpdateAudioProcessingControlConfig: code " << code;
  switch (code) {
    case kControlLighting:
      SetLighting(config.lighting, config.path);
      return;
    case kControlAgc:
      ModifyAudioConfig([&](Config& c) { c.gain_controller1.enabled = config.agc; });
      return;
    case kControlNs:
      ModifyAudioConfig([&](Config& c) { c.noise_suppression.enabled = config.ns; });
      return;
    case kControlAec:
      ModifyAudioConfig([&](Config& c) { c.echo_canceller.enabled = config.aec; });
      return;
    case kControlEnhanceNs:
      ModifyAudioConfig([&](Config& c) {
        c.noise_suppression.level = config.enhance_ns ? Config::NoiseSuppression::kVeryHigh
                                                      : Config::NoiseSuppression::kHigh;
      });
      return;
    case kControlHighPass:
      ModifyAudioConfig([&](Config& c) { c.high_pass_filter.enabled = config.high_pass; });
      return;
    case kControlRenderMute:
      if (mixer_) mixer_->SetMute(config.render_mute);
      return;
    case kControlMicVolAdjust:
      ModifyAudioConfig([&](Config& c) {
        c.gain_controller1.analog_gain_controller.enabled = config.mic_vol_adjust;
      });
      return;
    case kControlNone:
      return;
    default:
      break;
  }
  if (const char* name = UnsupportedName(code)) {
    VELA_LOG_T(INFO) << name << " not supported by this media engine";
    return;
  }
  VELA_LOG_T(WARNING) << "UpdateAudioProcessingControlConfig: unknown code " << code;
}

void AudioProcessingControl::SetLighting(bool enable, const std::string& path) {
  std::unique_ptr<WavDump> stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dump_ && stage_) stage_->RemoveConsumer(dump_.get());
    stopped = std::move(dump_);  // closed outside the lock (writes the header)
    dump_path_.clear();
    if (enable) {
      std::error_code ec;
      if (!stage_) {
        VELA_LOG_T(ERROR) << "Lighting: no capture stage";
      } else if (path.empty() || !std::filesystem::is_directory(path, ec)) {
        VELA_LOG_T(ERROR) << "Lighting: not a folder: " << path;
      } else {
        dump_ = std::make_unique<WavDump>(
            (std::filesystem::path(path) / kLightingFileName).string());
        dump_path_ = path;
        stage_->AddConsumer(dump_.get());
      }
    }
  }
}

int32_t AudioProcessingControl::SetRecordingSignalVolume(int32_t volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  VELA_LOG_T(INFO) << "SetRecordingSignalVolume, current volume: " << recording_volume_
                   << ", new volume: " << volume;
  if (!InVolumeRange(volume)) {
    VELA_LOG_T(WARNING) << "SetRecordingSignalVolume, volume is out of range[0-200]";
    return kVolumeRefused;
  }
  if (!apm_) return kVolumeRefused;
  recording_volume_ = volume;
  const Config config = apm_->GetConfig();
  if (config.capture_level_adjustment.enabled) {
    apm_->SetRuntimeSetting(
        webrtc::AudioProcessing::RuntimeSetting::CreateCapturePreGain(GainOf(volume)));
  } else {
    // The pre-gain takes effect only with the level adjustment on; turning it
    // on is a configuration change (ModifyLocked adds the gain).
    ModifyLocked([](Config&) {});
  }
  return kVolumeOk;
}

int32_t AudioProcessingControl::SetPlayoutSignalVolume(int32_t volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t current = mixer_ ? mixer_->volume() : PlayoutGainMixer::kUnityVolume;
  VELA_LOG_T(INFO) << "SetPlayoutSignalVolume, current volume: " << current
                   << ", new volume: " << volume;
  if (!InVolumeRange(volume)) {
    VELA_LOG_T(WARNING) << "SetPlayoutSignalVolume, volume is out of range[0-200]";
    return kVolumeRefused;
  }
  if (!mixer_) return kVolumeRefused;
  mixer_->SetVolume(volume);
  return kVolumeOk;
}

int32_t AudioProcessingControl::recording_signal_volume() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_volume_;
}

int32_t AudioProcessingControl::playout_signal_volume() const {
  return mixer_ ? mixer_->volume() : PlayoutGainMixer::kUnityVolume;
}

bool AudioProcessingControl::render_mute() const {
  return mixer_ && mixer_->mute();
}

std::string AudioProcessingControl::lighting_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dump_path_;
}

}  // namespace zuv::base
