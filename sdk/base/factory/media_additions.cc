// The factory's line of which media additions are ours: every entry reads
// the same decision the component it names takes when it is made.
#include <string>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/detectors/engine_detectors.h"
#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"
#include "media_engine/bbr/composite_network_controller.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {
namespace {

// The simulcast adapter factory's inner choice (simulcast_encoder_adapter_factory.cc).
const char* EncoderName(const MediaAdditionsInputs& in, const vela::media::MvxConfig& config) {
  switch (in.video.encoder) {
    case VideoEncoderChoice::kEngineDefault:
      return "release";
    case VideoEncoderChoice::kEncodedFrame:
      return "application's encoded frames";
    case VideoEncoderChoice::kSimulcastAdapter:
      break;
  }
  if (config.GetDummyCodecConfig().enable) return "dummy";
  if (in.encoded_frame && !in.use_fallback_factory) return "ours, application's encoded frames";
  return "ours";
}

const char* NeuralSuppressorName(const vela::media::MvxConfig& config) {
  using vela::media::apm::NoiseSuppressionProxy;
  if (!NoiseSuppressionProxy::RunsUnder(config)) return "off";
  return NoiseSuppressionProxy::WantsLibrary(config) ? "qrv:tcnn, oryx" : "oryx";
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

const char* MusicDetectorName(const vela::media::MvxConfig& config) {
  using vela::media::apm::MusicDetectorChoice;
  switch (vela::media::apm::ChooseMusicDetector(config)) {
    case MusicDetectorChoice::kModel:
      return "qrv model";
    case MusicDetectorChoice::kProvider:
      return "provider";
    case MusicDetectorChoice::kNone:
      break;
  }
  return "off";
}

}  // namespace

std::string MediaAdditionsLine(const MediaAdditionsInputs& inputs, const vela::media::MvxConfig& config,
                               const webrtc::FieldTrialsView* trials) {
  std::string line = "media additions: encoder ";
  line += EncoderName(inputs, config);
  line += ", FEC controller ";
  if (!config.GetVideoFecConfigV2().enable_fec) {
    line += "off";
  } else {
    line += inputs.release_fec_controller ? "release" : "ours";
  }
  line += ", congestion control ";
  if (inputs.release_goog_cc) {
    line += "release GoogCC";
  } else {
    line += vela::media::CompositeNetworkController::ChoosesBbr(config, trials) ? "BBR" : "GoogCC";
  }
  line += ", audio processing ours, echo canceller ";
  line += vela::media::EchoCanceller3Ap3Factory::ChoosesAec4(config.GetQrvAecConfig()) ? "AEC4" : "AEC3";
  line += ", deep concealment ";
  line += OnOff(config.GetDplcConfig().enable);
  line += ", RED ";
  line += OnOff(config.GetAudioTransportConfig().red);
  line += ", neural suppression ";
  line += NeuralSuppressorName(config);
  line += ", voice detector ";
  line += vela::media::apm::ChoosesOryxVad(config) ? "oryx" : "off";
  line += ", music detector ";
  line += MusicDetectorName(config);
  return line;
}

}  // namespace zuv::base
