// The echo-control factory of our audio processing: at every (re)creation
// of the module's echo controller it reads "qrvAecConfigV2" "ver" and makes
// EchoCanceller4 for 4, the release's EchoCanceller3 for anything else (its
// ultrasonic coarse delay on under "ultrasonicConfig" "enable", with
// "delay" as the estimator's window),
// both behind our 15-entry interface and handed to the module through an
// EchoControlAdapter. Set with AudioProcessingBuilder::SetEchoControlFactory.
//
// Create runs on the thread that (re)initialises the module; the canceller
// it returns is then used from the module's render and capture threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_control.h"
#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/audio_processing/extended_echo_control.h"

namespace webrtc {
class EchoCanceller3;
}

namespace vela::media {

class MvxConfig;

// The AEC3 settings of our configuration, read from five sections at every
// Create. The release's EchoCanceller3Config has no room for them (it is a
// public header of the whole archive): they are kept here, not consumed.
struct Aec3ExtensionFields {
  bool cn = false;
  bool sat = false;
  int64_t e_dib = 0;
  int64_t m_aeb = 0;
  int32_t d_gv = 0;
  int32_t r_gv = 0;
  float v_er = 0.0f;
  bool m_ph = false;
  bool s_md = false;
  bool dk2 = false;
  bool uspt = false;
  int32_t bf = 0;
  int32_t ob = 0;
  bool vad = false;
  bool ex = false;
  int32_t mopt = 0;
  bool bl = false;

  bool operator==(const Aec3ExtensionFields&) const = default;
};

// The release's AEC3 (as derived: with the ultrasonic coarse delay) behind
// our interface. It works in place on the module's buffer (the release's
// AudioBuffer is the one it takes).
class EchoCanceller3Adapter : public ExtendedEchoControl {
 public:
  EchoCanceller3Adapter(std::unique_ptr<webrtc::EchoCanceller3> canceller, std::shared_ptr<MvxConfig> mvx_config);
  ~EchoCanceller3Adapter() override;

  void AnalyzeRender(webrtc::AudioBuffer* render) override;
  void AnalyzeCapture(webrtc::AudioBuffer* capture) override;
  void ProcessCapture(webrtc::AudioBuffer* capture, bool level_change) override;
  // With the linear stage's output too (the module asks for it when it
  // exports the linear output).
  void ProcessCapture(webrtc::AudioBuffer* capture, webrtc::AudioBuffer* linear_output, bool level_change);
  Metrics GetMetrics() const override;
  void SetAudioBufferDelay(int delay_ms) override;
  void SetCaptureOutputUsage(bool capture_output_used);
  // The ultrasonic coarse delay in full-band samples (-3 while there is
  // none) and its reset; -1 and nothing without a canceller.
  int GetControllerValue() override;
  void ResetController() override;

  webrtc::EchoCanceller3* canceller() const { return canceller_.get(); }

 private:
  std::shared_ptr<MvxConfig> mvx_config_;
  std::unique_ptr<webrtc::EchoCanceller3> canceller_;
};

// The module's echo switch as our controllers read it. The release's module
// runs an injected controller whatever its configuration's
// echo_canceller.enabled says; whoever writes that configuration keeps this
// switch equal to it (any thread).
using EchoSwitch = std::shared_ptr<std::atomic<bool>>;

// One of ours as the release's echo controller: its operations passed on,
// ActiveProcessing true. While `echo_switch` (when set) is off, render and
// capture pass through untouched. With `start_at_capture` the render
// frames before the first capture are not analysed.
class EchoControlAdapter : public webrtc::EchoControl {
 public:
  explicit EchoControlAdapter(std::unique_ptr<ExtendedEchoControl> control, EchoSwitch echo_switch = nullptr,
                              bool start_at_capture = false);
  ~EchoControlAdapter() override;

  void AnalyzeRender(webrtc::AudioBuffer* render) override {
    if (On() && started_.load(std::memory_order_acquire)) control_->AnalyzeRender(render);
  }
  void AnalyzeCapture(webrtc::AudioBuffer* capture) override {
    if (!On()) return;
    started_.store(true, std::memory_order_release);
    control_->AnalyzeCapture(capture);
  }
  void ProcessCapture(webrtc::AudioBuffer* capture, bool level_change) override {
    if (!On()) return;
    started_.store(true, std::memory_order_release);
    control_->ProcessCapture(capture, level_change);
  }
  // AEC3 fills the linear output; AEC4 leaves it as it is.
  void ProcessCapture(webrtc::AudioBuffer* capture, webrtc::AudioBuffer* linear_output, bool level_change) override;
  Metrics GetMetrics() const override { return control_->GetMetrics(); }
  void SetAudioBufferDelay(int delay_ms) override { control_->SetAudioBufferDelay(delay_ms); }
  void SetCaptureOutputUsage(bool capture_output_used) override;
  bool ActiveProcessing() const override { return true; }

  ExtendedEchoControl* extended() const { return control_.get(); }

 private:
  bool On() const { return !echo_switch_ || echo_switch_->load(std::memory_order_relaxed); }

  const std::unique_ptr<ExtendedEchoControl> control_;
  EchoCanceller3Adapter* const aec3_;  // control_ when it is AEC3, else null
  const EchoSwitch echo_switch_;
  std::atomic<bool> started_;
};

class EchoCanceller3Ap3Factory : public webrtc::EchoControlFactory {
 public:
  // An empty `mvx_config` means the process-wide configuration, with an
  // error line at each Create; the controllers Create makes follow
  // `echo_switch` when it is set.
  //
  // With a switch, the controllers start as the module's own AEC3 does.
  // The module runs an injected controller from its construction on, so
  // turning echo_canceller.enabled on changes none of its submodule states;
  // without a factory that change re-initialises the module at the next
  // capture, and the AEC3 it makes then has seen no render frame. A
  // controller created with the switch on, after one created with it off,
  // therefore skips the render frames before its first capture (a render
  // format change re-initialises the module and creates again at once).
  EchoCanceller3Ap3Factory(const webrtc::EchoCanceller3Config& config, std::shared_ptr<MvxConfig> mvx_config,
                           EchoSwitch echo_switch = nullptr);
  ~EchoCanceller3Ap3Factory() override;

  std::unique_ptr<webrtc::EchoControl> Create(int sample_rate_hz);
  std::unique_ptr<webrtc::EchoControl> Create(int sample_rate_hz, int num_render_channels,
                                              int num_capture_channels) override;
  // The same choice, our interface itself.
  std::unique_ptr<ExtendedEchoControl> CreateExtended(int sample_rate_hz, int num_render_channels,
                                                      int num_capture_channels);

  // As the last Create read them.
  const Aec3ExtensionFields& extension_fields() const { return extension_fields_; }

  // Whether a Create under the "qrvAecConfigV2" section `aec` makes
  // EchoCanceller4 (else AEC3).
  static bool ChoosesAec4(const QrvAecConfigV2& aec) { return aec.ver == 4; }

 private:
  const webrtc::EchoCanceller3Config config_;
  const std::shared_ptr<MvxConfig> mvx_config_;
  const EchoSwitch echo_switch_;
  Aec3ExtensionFields extension_fields_;
  bool extension_fields_logged_ = false;
  std::optional<bool> last_create_on_;  // the switch at the last Create
};

}  // namespace vela::media
