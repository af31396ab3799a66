/*
 * Translates audio processing switches into one of two forms: a direct edit of the webrtc
 * AudioProcessing configuration, or control codes sent with a filled record. Most switches
 * describe both forms in a constant table and let RunSwitch choose by configuration switches read
 * at the time of the call. Lighting, render mute and bypass go straight to the control codes. All
 * of these reach the control through a weakly held factory and change nothing once it is gone.
 * SetConfig and SetSetting take another route, passing JSON to the client audio configuration.
 */
#include "sdk/base/audio_engine/audio_processing_config_impl.h"

#include <json/json.h>

#include <array>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {
namespace {

using ApmConfig = webrtc::AudioProcessing::Config;
using Record = AudioProcessingControlConfig;

std::string CompactAudioSetting(const Json::Value& value) {
  // FastWriter would write a null value as the text "null"; returning an empty string keeps that
  // word out of the configuration update.
  if (value.isNull()) return {};
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

}  // namespace

// One three-way switch: its log label, the control codes sent on the control
// path with the record member each fills, and what it changes in the
// module's configuration (null: the release has no such function).
struct AudioProcessingConfigImpl::Switch {
  const char* label;
  // Only the first code_count entries are meant to be sent. A table with one code leaves the other
  // three at zero, and the count keeps the loop in RunSwitch away from them.
  std::array<int32_t, 4> codes;
  size_t code_count;
  void (*fill)(AudioProcessingControlConfig&, bool);
  void (*change)(ApmConfig&, bool);
};

// The factory is kept as a weak reference, so this object does not prolong its life and each use
// has to lock it again.
AudioProcessingConfigImpl::AudioProcessingConfigImpl(
    std::shared_ptr<vela::media::MvxConfig> mvx_config,
    const std::shared_ptr<PeerConnectionDependencyFactory>& factory)
    : mvx_config_(std::move(mvx_config)), factory_(factory) {
  VELA_LOG_T(INFO) << "AudioProcessingConfigImpl::ctor";
}

AudioProcessingConfigImpl::~AudioProcessingConfigImpl() {
  VELA_LOG_T(INFO) << "AudioProcessingConfigImpl::~dtor";
}

std::shared_ptr<vela::media::MvxConfig> AudioProcessingConfigImpl::config() const {
  return vela::media::GetMvxConfig(mvx_config_);
}

int AudioProcessingConfigImpl::SetConfig(const std::string& json) {
  config()->UpdateClientAudioConfig(json);
  // The result is 0 whatever the JSON holds; callers cannot learn from it whether the update was
  // accepted.
  return 0;
}

void AudioProcessingConfigImpl::SetSetting(const std::string& key, bool value) {
  Json::Value root;
  // An unknown key leaves root null, so the update below still runs, but with an empty string.
  if (key == kNsEnable || key == kVadNsEnable) {
    root[key] = value;
  } else {
    VELA_LOG_T(WARNING) << "AudioProcessingConfigImpl:: NOT RECOGNIZE SETTING: key, " << key
                        << ". value, " << value;
  }
  config()->UpdateClientAudioConfig(CompactAudioSetting(root));
}

// Callers need a real std::string here: between these two overloads, a bare string literal would
// convert to bool and select the other one.
void AudioProcessingConfigImpl::SetSetting(const std::string& key, const std::string& value) {
  Json::Value root;
  if (key == kModelPath) {
    root[key] = value;
  } else {
    VELA_LOG_T(WARNING) << "AudioProcessingConfigImpl:: NOT RECOGNIZE SETTING: key, " << key
                        << ". value, " << value;
  }
  config()->UpdateClientAudioConfig(CompactAudioSetting(root));
}

void AudioProcessingConfigImpl::RunSwitch(const Switch& which, bool enable) {
  bool refine = false;
  // This switch is asked first and, when on, settles the choice without reading the second one.
  // The two refine variants then run the same code and differ only in the "(ST)" of the log line.
  if (config()->GetSwitchValue("enable_audio_config_refine_sync", false)) {
    VELA_LOG_T(INFO) << which.label << "(ST): " << enable;
    refine = true;
  } else {
    VELA_LOG_T(INFO) << which.label << ": " << enable;
    refine = config()->GetSwitchValue("enable_audio_config_refine", false);
  }
  if (refine) {
    // Both refine paths are one read-modify-write under the control's lock
    // (the synchronous one no longer needs the signalling thread for that).
    std::shared_ptr<PeerConnectionDependencyFactory> factory = factory_.lock();
    // The locked reference lives until the function returns, so the factory cannot be destroyed
    // while its control is being changed.
    if (!factory) return;
    std::shared_ptr<AudioProcessingControl> control = factory->audio_processing_control();
    if (!control) return;
    // A switch without a change function stops here and does not fall back to its control code, so
    // with refine on, music detection, vad report and render agc have no effect beyond the log.
    if (!which.change) {
      VELA_LOG_T(INFO) << which.label << " not supported by this media engine";
      return;
    }
    // The lambda borrows which and enable from this frame, so it must not be kept beyond the call.
    control->ModifyAudioConfig([&](ApmConfig& c) { which.change(c, enable); });
    return;
  }
  std::shared_ptr<PeerConnectionDependencyFactory> factory = factory_.lock();
  if (!factory) return;
  // Starts from the defaults each time; only the members written by fill carry the caller's
  // choice, and the code tells the control which switch is meant.
  Record record;
  which.fill(record, enable);
  for (size_t i = 0; i < which.code_count; ++i) {
    // Asked afresh for each send, under the one factory reference.
    std::shared_ptr<AudioProcessingControl> control = factory->audio_processing_control();
    // The record is passed without a move because later codes need it again: music mode sends the
    // same one four times. A null control skips that one send and the loop goes on.
    if (control) control->UpdateAudioProcessingControlConfig(which.codes[i], record);
  }
}

void AudioProcessingConfigImpl::EnableLighting(bool enable, const char* path) {
  // Building a std::string from a null pointer is undefined, so a null path becomes an empty one.
  const std::string folder = path ? path : "";
  VELA_LOG_T(INFO) << "Lighting: " << enable << ", path: " << folder;
  Record record;
  record.lighting = enable;
  // When turning off, a path given by the caller is logged but not sent.
  if (enable) record.path = folder;
  std::shared_ptr<PeerConnectionDependencyFactory> factory = factory_.lock();
  if (!factory) return;
  if (std::shared_ptr<AudioProcessingControl> control = factory->audio_processing_control())
    control->UpdateAudioProcessingControlConfig(kControlLighting, std::move(record));
}

void AudioProcessingConfigImpl::EnableNoiseSuppression(bool enable) {
  // The lambdas capture nothing, which is what lets them convert to the table's plain function
  // pointers; the caller's value reaches them as the argument on.
  static constexpr Switch kSwitch{
      "noise suppression", {kControlNs}, 1, [](Record& r, bool on) { r.ns = on; },
      [](ApmConfig& c, bool on) { c.noise_suppression.enabled = on; }};
  RunSwitch(kSwitch, enable);
}

void AudioProcessingConfigImpl::EnableAutoGainControl(bool enable) {
  static constexpr Switch kSwitch{
      "auto gain control", {kControlAgc}, 1, [](Record& r, bool on) { r.agc = on; },
      [](ApmConfig& c, bool on) { c.gain_controller1.enabled = on; }};
  RunSwitch(kSwitch, enable);
}

void AudioProcessingConfigImpl::EnableEchoCancellation(bool enable) {
  static constexpr Switch kSwitch{
      "echo cancellation", {kControlAec}, 1, [](Record& r, bool on) { r.aec = on; },
      [](ApmConfig& c, bool on) { c.echo_canceller.enabled = on; }};
  RunSwitch(kSwitch, enable);
}

void AudioProcessingConfigImpl::EnableEhanceNoiseSuppression(bool enable) {
  static constexpr Switch kSwitch{
      "enhance noise", {kControlEnhanceNs}, 1, [](Record& r, bool on) { r.enhance_ns = on; },
      [](ApmConfig& c, bool on) {
        // Off does not stop noise suppression: it only lowers the level from kVeryHigh to kHigh.
        // Whether suppression runs at all is the separate enabled flag, which is left alone here.
        c.noise_suppression.level =
            on ? ApmConfig::NoiseSuppression::kVeryHigh : ApmConfig::NoiseSuppression::kHigh;
      }};
  RunSwitch(kSwitch, enable);
}

void AudioProcessingConfigImpl::EnableMusicMode(bool enable) {
  // Music on: noise suppression, gain control and the high-pass filter off.
  // The release has no music mode of its own (code 13 is logged and ignored).
  static constexpr Switch kSwitch{
      "music mode",
      {kControlNs, kControlAgc, kControlHighPass, kControlSpeechMode},
      4,
      [](Record& r, bool on) { r.ns = r.agc = r.high_pass = r.speech_mode = !on; },
      [](ApmConfig& c, bool on) {
        c.high_pass_filter.enabled = !on;
        c.noise_suppression.enabled = !on;
        c.gain_controller1.enabled = !on;
      }};
  RunSwitch(kSwitch, enable);
}

void AudioProcessingConfigImpl::EnableMusicDetection(bool enable) {
  static constexpr Switch kSwitch{"music detection", {kControlMusicDetection}, 1,
                                  [](Record& r, bool on) { r.music_detection = on; }, nullptr};
  RunSwitch(kSwitch, enable);
}

void AudioProcessingConfigImpl::EnableVadReport(bool enable) {
  static constexpr Switch kSwitch{"vad report", {kControlVadReport}, 1,
                                  [](Record& r, bool on) { r.vad_report = on; }, nullptr};
  RunSwitch(kSwitch, enable);
}

void AudioProcessingConfigImpl::EnableRenderIntelligibility(bool enable) {
  static constexpr Switch kSwitch{"render agc", {kControlRenderAgc}, 1,
                                  [](Record& r, bool on) { r.render_agc = on; }, nullptr};
  RunSwitch(kSwitch, enable);
}

void AudioProcessingConfigImpl::EnableMicVolAdjust(bool enable) {
  // The change touches only the analog part inside gain_controller1; the enabled flag of the whole
  // controller belongs to EnableAutoGainControl and EnableMusicMode.
  static constexpr Switch kSwitch{
      "vol adjust", {kControlMicVolAdjust}, 1, [](Record& r, bool on) { r.mic_vol_adjust = on; },
      [](ApmConfig& c, bool on) { c.gain_controller1.analog_gain_controller.enabled = on; }};
  RunSwitch(kSwitch, enable);
}

// Does not pass through RunSwitch, so the refine switches have no influence and the code is sent
// whenever a factory and a control exist.
void AudioProcessingConfigImpl::EnableRenderMute(bool enable) {
  std::shared_ptr<PeerConnectionDependencyFactory> factory = factory_.lock();
  if (!factory) return;
  Record record;
  record.render_mute = enable;
  if (std::shared_ptr<AudioProcessingControl> control = factory->audio_processing_control())
    control->UpdateAudioProcessingControlConfig(kControlRenderMute, std::move(record));
}

void AudioProcessingConfigImpl::EnableBypass(bool enable) {
  std::shared_ptr<PeerConnectionDependencyFactory> factory = factory_.lock();
  if (!factory) return;
  Record record;
  record.bypass = enable;
  // The control is fetched once and used for a single send, so the record can be moved, unlike in
  // RunSwitch.
  if (std::shared_ptr<AudioProcessingControl> control = factory->audio_processing_control())
    control->UpdateAudioProcessingControlConfig(kControlBypass, std::move(record));
}

// Only logs the request; no configuration is changed and no code is sent.
void AudioProcessingConfigImpl::EnableHowling(bool enable) {
  VELA_LOG_T(INFO) << "howling deprecated " << enable;
}

// Like EnableHowling, this leaves the processing as it was, whatever the argument.
void AudioProcessingConfigImpl::EnableBeamforming(bool enable) {
  VELA_LOG_T(INFO) << "beamforming process: " << enable;
}

}  // namespace zuv::base
