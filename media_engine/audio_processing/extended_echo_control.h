// ExtendedEchoControl: the echo controller as our audio processing sees
// it, fifteen entries in a fixed order (thirteen operations, then the two
// destructors). The release's webrtc::EchoControl has eight; an
// EchoControlAdapter (echo_canceller3_ap3_factory.h) hands one of ours to
// the release's module.
#pragma once

#include "api/audio/echo_control.h"

namespace webrtc {
class AudioBuffer;
}

namespace vela::media {

class ExtendedEchoControl {
 public:
  // The release's three values, then two flags and a value of ours, always
  // false, false and 0 for now.
  struct Metrics : webrtc::EchoControl::Metrics {
    bool extension_flag_a = false;
    bool extension_flag_b = false;
    int extension_value = 0;
  };

  // 1: an operation no module calls.
  virtual void Idle1() {}
  // 2: the full-band render signal after its bands are merged; neither
  // canceller needs it.
  virtual void RenderFullBand(webrtc::AudioBuffer* /*render*/) {}
  // 3, 4: the render and the capture signal, analysed, not changed.
  virtual void AnalyzeRender(webrtc::AudioBuffer* render) = 0;
  virtual void AnalyzeCapture(webrtc::AudioBuffer* capture) = 0;
  // 5: the capture signal before its bands are split; neither canceller
  // needs it.
  virtual void PreSplitCapture(webrtc::AudioBuffer* /*capture*/, bool /*level_change*/) {}
  // 6: removes the echo from the capture signal in place.
  virtual void ProcessCapture(webrtc::AudioBuffer* capture, bool level_change) = 0;
  // 7.
  virtual Metrics GetMetrics() const = 0;
  // 8: the format the canceller was made for; 0 when it answers, -1 (the
  // outputs untouched) when it does not, as neither canceller does.
  virtual int GetSettings(int* /*sample_rate_hz*/, int* /*render_channels*/, int* /*capture_channels*/) const {
    return -1;
  }
  // 9: the external estimate of the audio buffer delay.
  virtual void SetAudioBufferDelay(int delay_ms) = 0;
  // 10, 11: the canceller's own value query (-1 without one) and reset.
  virtual int GetControllerValue() { return -1; }
  virtual void ResetController() {}
  // 12: whether the canceller saw echo in the frame; 13: whether it runs
  // in its extended mode (a longer stream delay, a full-band noise
  // analysis). False for either canceller.
  virtual bool EchoFlag() const { return false; }
  virtual bool ExtendedMode() const { return false; }
  // 14, 15.
  virtual ~ExtendedEchoControl() = default;
};

}  // namespace vela::media
