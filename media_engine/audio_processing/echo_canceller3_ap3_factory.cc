#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"

#include <utility>

#include "absl/types/optional.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/aec4/echo_canceller4.h"
#include "media_engine/audio_processing/ultrasonic/coarse_tde_hooks.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/audio_buffer.h"
#include "rtc_base/logging.h"

namespace vela::media {

EchoCanceller3Adapter::EchoCanceller3Adapter(std::unique_ptr<webrtc::EchoCanceller3> canceller,
                                             std::shared_ptr<MvxConfig> mvx_config)
    : mvx_config_(std::move(mvx_config)), canceller_(std::move(canceller)) {}

EchoCanceller3Adapter::~EchoCanceller3Adapter() {
  // The configuration first, the canceller last.
  mvx_config_.reset();
}

int EchoCanceller3Adapter::GetControllerValue() { return canceller_ ? canceller_->GetCoarseDelayValue() : -1; }

void EchoCanceller3Adapter::ResetController() {
  if (canceller_) canceller_->ResetCoarseDelay();
}

void EchoCanceller3Adapter::AnalyzeRender(webrtc::AudioBuffer* render) {
  if (canceller_) canceller_->AnalyzeRender(render);
}

void EchoCanceller3Adapter::AnalyzeCapture(webrtc::AudioBuffer* capture) {
  if (canceller_) canceller_->AnalyzeCapture(capture);
}

void EchoCanceller3Adapter::ProcessCapture(webrtc::AudioBuffer* capture, bool level_change) {
  if (canceller_) canceller_->ProcessCapture(capture, level_change);
}

void EchoCanceller3Adapter::ProcessCapture(webrtc::AudioBuffer* capture, webrtc::AudioBuffer* linear_output,
                                           bool level_change) {
  if (canceller_) canceller_->ProcessCapture(capture, linear_output, level_change);
}

ExtendedEchoControl::Metrics EchoCanceller3Adapter::GetMetrics() const {
  Metrics metrics{};
  if (!canceller_) return metrics;
  const webrtc::EchoControl::Metrics m = canceller_->GetMetrics();
  metrics.echo_return_loss = m.echo_return_loss;
  metrics.echo_return_loss_enhancement = m.echo_return_loss_enhancement;
  metrics.delay_ms = m.delay_ms;
  return metrics;
}

void EchoCanceller3Adapter::SetAudioBufferDelay(int delay_ms) {
  if (canceller_) canceller_->SetAudioBufferDelay(delay_ms);
}

void EchoCanceller3Adapter::SetCaptureOutputUsage(bool capture_output_used) {
  if (canceller_) canceller_->SetCaptureOutputUsage(capture_output_used);
}

EchoControlAdapter::EchoControlAdapter(std::unique_ptr<ExtendedEchoControl> control, EchoSwitch echo_switch,
                                       bool start_at_capture)
    : control_(std::move(control)),
      aec3_(dynamic_cast<EchoCanceller3Adapter*>(control_.get())),
      echo_switch_(std::move(echo_switch)),
      started_(!start_at_capture) {}

EchoControlAdapter::~EchoControlAdapter() = default;

void EchoControlAdapter::ProcessCapture(webrtc::AudioBuffer* capture, webrtc::AudioBuffer* linear_output,
                                        bool level_change) {
  if (!On()) return;
  started_.store(true, std::memory_order_release);
  if (aec3_) {
    aec3_->ProcessCapture(capture, linear_output, level_change);
  } else {
    control_->ProcessCapture(capture, level_change);
  }
}

void EchoControlAdapter::SetCaptureOutputUsage(bool capture_output_used) {
  if (aec3_) aec3_->SetCaptureOutputUsage(capture_output_used);
}

EchoCanceller3Ap3Factory::EchoCanceller3Ap3Factory(const webrtc::EchoCanceller3Config& config,
                                                   std::shared_ptr<MvxConfig> mvx_config, EchoSwitch echo_switch)
    : config_(config), mvx_config_(std::move(mvx_config)), echo_switch_(std::move(echo_switch)) {}

EchoCanceller3Ap3Factory::~EchoCanceller3Ap3Factory() = default;

std::unique_ptr<webrtc::EchoControl> EchoCanceller3Ap3Factory::Create(int sample_rate_hz) {
  return Create(sample_rate_hz, 1, 1);
}

std::unique_ptr<webrtc::EchoControl> EchoCanceller3Ap3Factory::Create(int sample_rate_hz, int num_render_channels,
                                                                      int num_capture_channels) {
  bool start_at_capture = false;
  if (echo_switch_) {
    const bool on = echo_switch_->load(std::memory_order_relaxed);
    start_at_capture = on && last_create_on_.has_value() && !*last_create_on_;
    last_create_on_ = on;
  }
  return std::make_unique<EchoControlAdapter>(
      CreateExtended(sample_rate_hz, num_render_channels, num_capture_channels), echo_switch_, start_at_capture);
}

std::unique_ptr<ExtendedEchoControl> EchoCanceller3Ap3Factory::CreateExtended(int sample_rate_hz,
                                                                              int num_render_channels,
                                                                              int num_capture_channels) {
  const std::shared_ptr<MvxConfig> mvx = GetMvxConfig(mvx_config_);
  const QrvAecConfigV2 aec = mvx->GetQrvAecConfig();
  const QrvAuxConfig aux = mvx->GetQrvAuxConfig();
  const QrvAux2Config aux2 = mvx->GetQrvAux2Config();
  const QrvAux3Config aux3 = mvx->GetQrvAux3Config();
  const QrvAux4ConfigV2 aux4 = mvx->GetQrvAux4ConfigV2();
  Aec3ExtensionFields& f = extension_fields_;
  f.cn = aec.cn;
  f.sat = aec.sat;
  f.e_dib = aec.e_dib;
  f.m_aeb = aec.m_aeb;
  f.d_gv = aec.d_gv;
  f.r_gv = aec.r_gv;
  f.v_er = aec.v_er;
  f.m_ph = aux.m_ph;
  f.s_md = aux.s_md;
  f.dk2 = aux.dk2;
  f.uspt = aux.uspt;
  f.bf = aux2.bf;
  f.ob = aux2.ob;
  f.vad = aux3.vad;
  f.ex = aux3.ex;
  f.mopt = aux3.mopt;
  f.bl = aux4.bl;

  const size_t render_channels = static_cast<size_t>(num_render_channels > 0 ? num_render_channels : 1);
  const size_t capture_channels = static_cast<size_t>(num_capture_channels > 0 ? num_capture_channels : 1);
  if (ChoosesAec4(aec)) {
    RTC_LOG(LS_INFO) << "Create AEC4";
    return std::make_unique<EchoCanceller4>(config_, sample_rate_hz, render_channels, capture_channels, mvx);
  }
  RTC_LOG(LS_INFO) << "Create AEC3";
  if (num_render_channels != 1) RTC_LOG(LS_INFO) << "Unexpected number of render channels: " << num_render_channels;
  if (num_capture_channels != 1) RTC_LOG(LS_INFO) << "Unexpected number of capture channels" << num_capture_channels;
  if (!extension_fields_logged_) {
    extension_fields_logged_ = true;
    RTC_LOG(LS_INFO) << "AEC3 extension settings kept, not used by this AEC3: cn " << f.cn << ", sat " << f.sat
                     << ", eDib " << f.e_dib << ", mAeb " << f.m_aeb << ", dGv " << f.d_gv << ", rGv " << f.r_gv
                     << ", vEr " << f.v_er << ", mPh " << f.m_ph << ", sMd " << f.s_md << ", dk2 " << f.dk2
                     << ", uspt " << f.uspt << ", bf " << f.bf << ", ob " << f.ob << ", vad " << f.vad << ", ex "
                     << f.ex << ", mopt " << f.mopt << ", bl " << f.bl;
  }
  auto canceller = std::make_unique<webrtc::EchoCanceller3>(config_, absl::nullopt, sample_rate_hz,
                                                            render_channels, capture_channels);
  const UltrasonicConfig ultrasonic = mvx->GetUltrasonicConfig();
  if (ultrasonic.enable) {
    InstallCoarseTdeHooks();
    canceller->SetUltrasonicCoarseDelay(true, ultrasonic.delay);
  }
  return std::make_unique<EchoCanceller3Adapter>(std::move(canceller), mvx);
}

}  // namespace vela::media
