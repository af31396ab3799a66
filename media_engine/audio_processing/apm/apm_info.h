// The module's extended statistics record (GetApmStatistics), the audio
// information it keeps across calls and the observer that stores it.
//
// ApmInfoObserver: an engine object the module holds weakly. LoadApmInfo
// fills the saved information at each initialisation (under the module's
// locks: a call back into the module from it is refused and logged);
// OnApmInfo gets the information after every capture frame with
// statistics, once the capture lock is released, so it may call the
// module. An operation left as it is does nothing.
#pragma once

#include <cstdint>

namespace vela::media::apm {

struct ApmStatistics {
  struct Stat {
    float instant = 0.0f;
    float average = 0.0f;
    float maximum = 0.0f;
    float minimum = 0.0f;
    void Set(float value) { instant = average = maximum = minimum = value; }
  };
  // The release's record.
  Stat residual_echo_return_loss;
  Stat echo_return_loss;
  Stat echo_return_loss_enhancement;
  Stat a_nlp;
  float divergent_filter_fraction = -1.0f;
  int32_t delay_median = -1;
  int32_t delay_standard_deviation = -1;
  float fraction_poor_delays = -1.0f;
  float residual_echo_likelihood = -1.0f;
  float residual_echo_likelihood_recent_max = -1.0f;
  // Ours.
  float input_level = 0.0f;   // capture input level of the last frame (dB below full scale)
  float output_level = 0.0f;  // capture output level of the last frame
  float processing_time_ms = 0.0f;  // the last timed capture path
  float noise_level = 0.0f;  // the SNR estimator's, when present
  float snr = 0.0f;
  float render_level = 0.0f;
  bool echo_flag_1 = false;  // the active echo controller's metrics
  bool echo_flag_2 = false;
  float echo_value = 0.0f;
  int32_t snr_voice = 0;
  int32_t echo_controller_value = -1;  // -1 without an active echo controller
  float pre_gain = -1.0f;              // the pre-amplifier's gain when above 1, else -1
};

struct ApmInfo {
  int32_t delay_ms = -1;   // -1: none
  float pre_gain = -1.0f;  // -1: none
};

class ApmInfoObserver {
 public:
  virtual ~ApmInfoObserver() = default;
  virtual void OnApmInfo(ApmInfo /*info*/) {}
  virtual void LoadApmInfo(ApmInfo* /*info*/) {}
};

}  // namespace vela::media::apm
