/*
 * Runs capture and render audio through a chain of optional stages (gain, echo control, noise
 * suppression, detectors, limiters), frame by frame. A capture entry first reinitialises the
 * module if the format or the set of active stages changed, then copies the frame into
 * capture_buffer_, runs ProcessCaptureLocked() and copies the result out; the render entries do
 * the same with render_buffer_. Render audio that capture stages need crosses over in bounded
 * queues, which the next capture frame empties. Code that needs both locks takes render_mutex_
 * before capture_mutex_, while the queue and settings mutexes are held just for short moves of
 * data. Settings are written to config_ with the locks held, and many of them act at the
 * reinitialisation that the next capture frame triggers.
 */
#include "media_engine/audio_processing/apm/audio_processing_module.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "api/audio/audio_frame.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/agc/agc_manager_direct2.h"
#include "media_engine/audio_processing/agc/agc_manager_direct3.h"
#include "media_engine/audio_processing/agc/curve_agc.h"
#include "media_engine/audio_processing/agc/release_agc_manager.h"
#include "media_engine/audio_processing/apm/apm_stages.h"
#include "media_engine/audio_processing/apm/release_gain_control.h"
#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_dsp.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_ext.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"
#include "media_engine/audio_processing/stages/eq_processor.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/capture_levels_adjuster/capture_levels_adjuster.h"
#include "modules/audio_processing/echo_control_mobile_impl.h"
#include "modules/audio_processing/gain_control_impl.h"
#include "modules/audio_processing/gain_controller2.h"
#include "modules/audio_processing/high_pass_filter.h"
#include "modules/audio_processing/residual_echo_detector.h"
#include "modules/audio_processing/rms_level.h"
#include "modules/audio_processing/transient/transient_suppressor_impl.h"
#include "rtc_base/time_utils.h"
#include "system_wrappers/include/denormal_disabler.h"
#include "system_wrappers/include/field_trial.h"

namespace vela::media::apm {
namespace {

// The same values as the error codes of webrtc::AudioProcessing, so callers can treat both modules
// alike. -13 is a warning: the value was clamped and is in use.
constexpr int kNullPointerError = -5;
constexpr int kBadSampleRateError = -7;
constexpr int kBadDataLengthError = -8;
constexpr int kBadNumberChannelsError = -9;
constexpr int kStreamParameterNotSetError = -11;
constexpr int kBadStreamParameterWarning = -13;
// Bounds the two settings queues and the render queues, but they overflow differently: a full
// settings queue drops its oldest entry, a full render queue refuses the new one.
constexpr size_t kMaxQueuedItems = 100;
constexpr int kUnspecifiedError = -1;

// Atomic because modules may be constructed on different threads; the first instance gets number
// 1.
std::atomic<int> g_instance_counter{0};

// A null configuration is replaced by the global one, so the module can use mvx_config_ without
// null checks.
std::shared_ptr<MvxConfig> ConfigOrGlobal(std::shared_ptr<MvxConfig> config) {
  if (config) return config;
  VELA_LOG(ERROR) << "get mvx_config with null_shared_ptr";
  return GetMvxConfig();
}

bool IsBandRate(int rate) { return rate == 32000 || rate == 48000; }

// The first of 16000, 32000 not below `rate` (raised to 16000), else 48000.
int CaptureRateFor(int rate) {
  // For example 8000 gives 16000, 24000 gives 32000 and 44100 gives 48000. The result is a rate
  // that is either one band already or can be split into bands.
  rate = std::max(rate, 16000);
  if (rate <= 16000) return 16000;
  if (rate <= 32000) return 32000;
  return 48000;
}

// Measures channel 0 alone. The RmsLevel is made anew for each call, so the average covers just
// this frame. The result is a positive number of dB below full scale, where 127 stands for
// silence; a larger number means a quieter frame.
int LevelOf(const AudioBufferExt& buffer) {
  webrtc::RmsLevel level;
  level.Analyze(rtc::ArrayView<const float>(buffer.channels_const()[0], buffer.num_frames()));
  return level.Average();
}

webrtc::AudioProcessing::Config::GainController2 Gc2ReleaseConfig(const ApmConfig::GainController2& c) {
  webrtc::AudioProcessing::Config::GainController2 out;
  out.enabled = c.enabled;
  out.adaptive_digital.enabled = c.adaptive;
  out.fixed_digital.gain_db = c.fixed_gain_db;
  return out;
}

// Either switch is enough. The result decides whether ApplyConfig() re-applies the stage switches
// or acts on changed fields alone, and whether the constructor makes the statistics source.
bool RefineSwitch(const MvxConfig& config) {
  return config.GetSwitchValue("enable_audio_config_refine", false) ||
         config.GetSwitchValue("enable_audio_config_refine_sync", false);
}

// Values outside 0 to 3 become kHigh rather than being cast to an enumerator that does not exist;
// -1 and 4 both give kHigh.
webrtc::NoiseSuppression::Level NsLevelOf(int32_t level) {
  return level >= 0 && level <= 3 ? static_cast<webrtc::NoiseSuppression::Level>(level)
                                  : webrtc::NoiseSuppression::kHigh;
}

}  // namespace

// The rings start out as zeros, so the first `length` samples that come out of each channel are
// silence.
CaptureDelayLine::CaptureDelayLine(size_t num_channels, size_t length)
    : length_(length), rings_(num_channels, std::vector<float>(length, 0.0f)) {}

void CaptureDelayLine::Process(float* const* channels, size_t num_channels, size_t num_frames) {
  // A zero length means no delay, and the ring index below would have no valid position.
  if (length_ == 0) return;
  size_t end = position_;
  for (size_t ch = 0; ch < num_channels && ch < rings_.size(); ++ch) {
    std::vector<float>& ring = rings_[ch];
    size_t pos = position_;
    for (size_t i = 0; i < num_frames; ++i) {
      // Works in place: the new sample goes into the ring and the one stored `length_` samples ago
      // comes out. With a length of 3, the input 1 2 3 4 5 comes out as 0 0 0 1 2. Frames may be
      // shorter or longer than the ring.
      std::swap(channels[ch][i], ring[pos]);
      if (++pos == length_) pos = 0;
    }
    // Each channel starts at the same position_ and ends at the same place, so the shared position
    // is moved once, after the loop. Moving it inside the loop would start the second channel at
    // the wrong sample.
    end = pos;
  }
  position_ = end;
}

// Members are initialised in the order the class declares them, not in the order written here. The
// name, the makers and the flags read instance_number_ or mvx_config_, so those two have to stay
// declared ahead of them.
AudioProcessingModule::AudioProcessingModule(std::shared_ptr<MvxConfig> mvx_config, std::string name,
                                             SubmoduleMakers makers,
                                             std::unique_ptr<webrtc::CustomProcessing> capture_post_processor,
                                             std::unique_ptr<webrtc::CustomProcessing> render_pre_processor,
                                             rtc::scoped_refptr<webrtc::EchoDetector> echo_detector,
                                             std::shared_ptr<FactoryStatsSources> stats_sources)
    : instance_number_(g_instance_counter.fetch_add(1) + 1),
      name_(name.empty() ? "audio_processing_i" + std::to_string(instance_number_) : std::move(name)),
      mvx_config_(ConfigOrGlobal(std::move(mvx_config))),
      makers_(WithStageMakers(std::move(makers), mvx_config_, instance_number_)),
      flush_subnormals_(!webrtc::field_trial::IsEnabled("WebRTC-ApmDenormalDisablerKillSwitch")),
      multi_channel_fix_(mvx_config_->GetSwitchValue("enable_audio_processing_multi_channel_bugfix", false)),
      neural_gain_(mvx_config_->GetQrvGConfigV2().nm || mvx_config_->GetQrvG2Config().en),
      second_neural_gain_(mvx_config_->GetQrvG2Config().en),
      early_agc_(mvx_config_->GetQrvGConfigV2().vp || mvx_config_->GetQrvG2Config().vp),
      neural_vad_flag_(mvx_config_->GetAudioPreGainConfig().nn_vad),
      oryx_vad_flag_(mvx_config_->GetSwitchValue("audio_oryx_vad", false)),
      pre_gain_dump_(mvx_config_->GetAudioDumpConfig().audio_preg_dump),
      nn_vad_dump_(mvx_config_->GetAudioDumpConfig().audio_nnvad_dump),
      capture_output_flag_(mvx_config_->GetCaptureOutputUsageConfig().enable),
      max_stream_delay_ms_(mvx_config_->GetQrvAux4ConfigV2().mdd),
      capture_post_processor_(std::move(capture_post_processor)),
      render_pre_processor_(std::move(render_pre_processor)),
      echo_detector_(std::move(echo_detector)),
      stats_sources_(std::move(stats_sources)) {
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  // A generation that no real configuration is expected to have, so the refresh below does read
  // the values. Waiting for the configuration's lock is acceptable here because no audio is
  // running yet.
  frame_values_generation_ = ~uint64_t{0};
  RefreshFrameValuesLocked(/*wait=*/true);
  // A maker, where one is given, takes the place of the default stage. Gain control and noise
  // suppression have a default and so exist in either case; the detectors, dumps and watchdog
  // below stay null without a maker, which is why their uses are guarded.
  gain_control_ = makers_.gain_control ? makers_.gain_control() : std::make_unique<ReleaseGainControl>();
  if (makers_.noise_suppression) {
    noise_suppression_ = makers_.noise_suppression();
  } else if (NoiseSuppressionProxy::RunsUnder(*mvx_config_)) {
    noise_suppression_ = std::make_unique<NoiseSuppressionProxy>(&ns_lock_, mvx_config_);
  } else {
    noise_suppression_ = std::make_unique<NoiseSuppressionImpl>(&ns_lock_, mvx_config_);
  }
  if (makers_.music_detector) music_detector_ = makers_.music_detector();
  if (makers_.voice_detection) voice_detection_ = makers_.voice_detection();
  // Needs both the configuration flag and a maker; later code therefore tests the flag and the
  // pointer.
  if (neural_vad_flag_ && makers_.neural_vad) neural_vad_ = makers_.neural_vad();
  if (makers_.dumps) dumps_ = makers_.dumps();
  if (makers_.watchdog) watchdog_ = makers_.watchdog();
  audio_info_flag_ = mvx_config_->GetSwitchValue("enable_audio_info", false);
  pre_gain_read_if_ = mvx_config_->GetAudioPreGainConfig().read_if;
  // The voice presence report from the start when the switches ask for it
  // (a record applied later need not change for it to exist).
  if (makers_.voice_report && (mvx_config_->GetSwitchValue("audio_vad_report", false) ||
                               mvx_config_->GetSwitchValue("audio_oryx_vad", false))) {
    voice_report_ = makers_.voice_report();
    voice_report_->Reset();
  }
  VELA_LOG(INFO) << "ctor: " << this << " name: " << name_
                 << " Capture post processor activated: " << (capture_post_processor_ ? 1 : 0)
                 << " Render pre processor activated: " << (render_pre_processor_ ? 1 : 0);
  if (RefineSwitch(*mvx_config_) && !statistics_) statistics_ = MakeStatisticsSourceLocked(/*refine=*/true);
}

AudioProcessingModule::~AudioProcessingModule() {
  // release_agc_ points into the object that agc_manager_ owns, so it is cleared first. The
  // manager was given a plain pointer to the gain control and has to go before gain_control_ is
  // destroyed with the other members.
  release_agc_ = nullptr;
  agc_manager_.reset();
  statistics_.reset();
  VELA_LOG(INFO) << "dtor: " << this;
}

bool AudioProcessingModule::ManagerInUse() const { return agc_manager_ != nullptr; }

std::unique_ptr<AgcManager> AudioProcessingModule::MakeAgcManagerLocked() {
  // The first match wins: a maker, then the second neural flag, then the first, then the release's
  // manager. The manager does not own the gain control it is given, so gain_control_ has to
  // outlive it.
  if (makers_.agc_manager) return makers_.agc_manager(gain_control_.get());
  if (second_neural_gain_) return std::make_unique<AgcManagerDirect3>(gain_control_.get(), mvx_config_);
  if (neural_gain_) return std::make_unique<AgcManagerDirect2>(gain_control_.get(), mvx_config_);
  // The release's manager works on the implementation inside ReleaseGainControl. A maker's gain
  // control of another type has none, and then there is no manager: the result is null and the
  // callers test for it.
  auto* release_gain = dynamic_cast<ReleaseGainControl*>(gain_control_.get());
  if (release_gain == nullptr) return nullptr;
  auto manager = std::make_unique<ReleaseAgcManager>(&release_gain->impl(),
                                                     release_config_.gain_controller1.analog_gain_controller, mvx_config_);
  // A second, non-owning pointer to the same object, for the calls that just this manager has.
  // Whoever replaces or drops agc_manager_ has to clear it.
  release_agc_ = manager.get();
  return manager;
}

// ---- Formats and initialisation -------------------------------------------

int AudioProcessingModule::Initialize() {
  if (RefusedInLoad("Initialize")) return kUnspecifiedError;
  // Render before capture is the lock order wherever both are taken. Taking them the other way
  // round in one place could deadlock the two audio threads.
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  // Nothing has set a format yet, so the four streams start as 16000 Hz mono. Later calls keep the
  // last accepted format and just rebuild the stages for it.
  if (!formats_.initialised) {
    webrtc::ProcessingConfig config;
    for (webrtc::StreamConfig* s : {&config.input_stream(), &config.output_stream(), &config.reverse_input_stream(),
                                    &config.reverse_output_stream()})
      *s = webrtc::StreamConfig(16000, 1);
    return InitializeLocked(config);
  }
  return InitializeLocked(formats_.api);
}

int AudioProcessingModule::Initialize(const webrtc::ProcessingConfig& processing_config) {
  if (RefusedInLoad("Initialize")) return kUnspecifiedError;
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  return InitializeLocked(processing_config);
}

int AudioProcessingModule::InitializeLocked(const webrtc::ProcessingConfig& config) {
  // The render rate and channel count below depend on states_, so the states have to be current
  // before they are worked out. The caller holds both locks.
  UpdateActiveSubmoduleStatesLocked();
  for (const webrtc::StreamConfig& s : config.streams) {
    // A stream without channels may have no rate; the render buffer gets substitute values for it
    // later.
    if (s.num_channels() > 0 && s.sample_rate_hz() <= 0) return kBadSampleRateError;
  }
  const size_t in_channels = config.input_stream().num_channels();
  const size_t out_channels = config.output_stream().num_channels();
  // The output is either mono or has the input's channel count: 2 to 1 and 2 to 2 pass, 2 to 3 is
  // refused. These checks come before formats_ is written, so a refused format leaves the previous
  // one in force.
  if (in_channels == 0 || (out_channels != 1 && out_channels != in_channels)) return kBadNumberChannelsError;

  formats_.api = config;
  // The lower of the two rates decides, since processing above it would gain nothing: 48000 in and
  // 16000 out runs at 16000, while 44100 in and 48000 out is rounded up to 48000.
  formats_.capture_rate =
      CaptureRateFor(std::min(config.input_stream().sample_rate_hz(), config.output_stream().sample_rate_hz()));
  if (EchoControllerEnabled()) {
    // The echo controller is constructed with a single rate for both directions, so the render
    // side follows the capture side.
    formats_.render_rate = formats_.capture_rate;
  } else {
    // Without the echo controller the render side runs as low as it can. A 48000 Hz reverse stream
    // runs at 16000, or at 32000 when the render gain changes the audio that is played out.
    const int reverse = std::max(16000, std::min(config.reverse_input_stream().sample_rate_hz(),
                                                 config.reverse_output_stream().sample_rate_hz()));
    if (reverse <= 16000) {
      formats_.render_rate = 16000;
    } else if (reverse <= 32000) {
      formats_.render_rate = 32000;
    } else {
      formats_.render_rate = RenderMultiBandProcessingActive() ? 32000 : 16000;
    }
  }
  // Stages that work on render audio get mono unless the multi-channel fix and the record both ask
  // for more; std::max keeps the count at one or above when the reverse input has no channels.
  if (RenderMultiBandSubmodulesActive()) {
    formats_.render_channels = multi_channel_fix_ && config_.render_multi_channel.enabled
                                   ? std::max<size_t>(1, config.reverse_input_stream().num_channels())
                                   : 1;
  } else {
    // The reverse input's own format, at a rate the buffer splits.
    formats_.render_rate = CaptureRateFor(config.reverse_input_stream().sample_rate_hz());
    formats_.render_channels = std::max<size_t>(1, config.reverse_input_stream().num_channels());
  }
  // The release's buffer takes in and gives out either its own channel
  // count or one channel (it checks both): several channels only when the
  // reverse output has as many.
  if (formats_.render_channels != config.reverse_output_stream().num_channels()) formats_.render_channels = 1;
  // The capture rate is 16000, 32000 or 48000, so the split rate comes out as 16000 in each case.
  // Stages that work on the low band are initialised with it.
  formats_.split_rate = IsBandRate(formats_.capture_rate) ? 16000 : formats_.capture_rate;
  // Set before the submodules are built: from here on formats_ is complete, and the stages below
  // read it.
  formats_.initialised = true;
  return InitializeSubmodulesLocked();
}

int AudioProcessingModule::InitializeSubmodulesLocked() {
  if (audio_info_flag_) LoadApmInfoLocked();
  // Loading the stored information and the format chosen above come first, so the states recorded
  // here are the ones the next capture frame compares with. A state left out of date would cause
  // another initialisation.
  UpdateActiveSubmoduleStatesLocked();
  // Cleared because this run does what the flag asked for; otherwise each capture frame would
  // initialise the module again.
  reinitialise_ = false;
  const webrtc::ProcessingConfig& api = formats_.api;
  VELA_LOG(INFO) << "AudioProcessingImpl::InitializeLocked() "
                 << ", capture process sample_rate_hz: " << formats_.capture_rate
                 << ", render_sample_rate_hz in: " << api.reverse_input_stream().sample_rate_hz()
                 << ", render_sample_rate_hz out: " << formats_.render_rate
                 << ", output_channel: " << api.output_stream().num_channels()
                 << ", RenderMultiBandSubModulesActive: " << RenderMultiBandSubmodulesActive() << ", this: " << this;
  // One channel while the echo controller is enabled without the multi-channel fix, else the
  // output's count. The stages below are built for this number, not for the capture buffer's.
  const size_t proc_channels = ProcChannelsLocked();
  // The buffer runs at the capture rate with the output's channel count. CopyFrom() and CopyTo()
  // thus do the conversion between the caller's formats and the internal one.
  capture_buffer_ = std::make_unique<AudioBufferExt>(
      api.input_stream().sample_rate_hz(), api.input_stream().num_channels(), formats_.capture_rate,
      api.output_stream().num_channels(), api.output_stream().sample_rate_hz(), api.output_stream().num_channels());
  // A reverse stream may arrive with no channels and a rate of 0; it becomes 8000 Hz with one
  // channel here, so that a valid buffer can be made.
  const int reverse_in = std::max(api.reverse_input_stream().sample_rate_hz(), 8000);
  const int reverse_out = std::max(api.reverse_output_stream().sample_rate_hz(), 8000);
  render_buffer_ = std::make_unique<AudioBufferExt>(
      reverse_in, std::max<size_t>(1, api.reverse_input_stream().num_channels()), formats_.render_rate,
      formats_.render_channels, reverse_out, std::max<size_t>(1, api.reverse_output_stream().num_channels()));

  // Comes before the manager is made or initialised, since the manager works on top of this gain
  // control.
  gain_control_->Initialize(proc_channels, formats_.capture_rate);
  processed_channels_ = proc_channels;
  // The neural gain flag's manager, or the experimental AGC's; the second
  // neural flag's is made anew at each initialisation, the others once.
  if (neural_gain_ || experimental_agc_) {
    // Cleared before the assignment, because the old manager it points into is destroyed there.
    // MakeAgcManagerLocked() sets it again if the new manager is the release's.
    if ((neural_gain_ && second_neural_gain_) || !agc_manager_) {
      release_agc_ = nullptr;
      agc_manager_ = MakeAgcManagerLocked();
    }
  } else {
    release_agc_ = nullptr;
    agc_manager_.reset();
  }
  if (agc_manager_) {
    agc_manager_->Initialize();
    // The manager may be a new object that has not heard the last set_output_will_be_muted(), so
    // the remembered value is given again. The analog level below is repeated for the same reason.
    agc_manager_->SetCaptureMuted(output_will_be_muted_);
  }
  if (release_agc_) release_agc_->set_stream_analog_level(analog_level_);
  InitializeHighPassLocked();
  // Read at initialisation, not per frame, so a changed value takes effect with the next one.
  ns_full_band_flag_ = mvx_config_->GetNsDspConfig().dspv2;
  if (noise_suppression_) {
    noise_suppression_->Initialize(proc_channels, formats_.capture_rate, dumps_enabled_, dump_path_.c_str());
  }
  if (music_detector_) music_detector_->Initialize(proc_channels, formats_.capture_rate);
  // Voice detection and the neural detector work on the low band and get the split rate; noise
  // suppression and the music detector get the full capture rate.
  if (voice_detection_) voice_detection_->Initialize(formats_.split_rate);
  if (neural_vad_) {
    neural_vad_->Initialize(formats_.split_rate);
    neural_vad_->Enable(true);
  }
  if (echo_detector_) {
    // One channel in both directions, matching the frames: just channel 0 of either side is passed
    // to this detector.
    echo_detector_->Initialize(formats_.capture_rate, 1, formats_.render_rate, 1);
  }
  InitializeEchoControllerLocked();
  if (echo_controller_) SetAecDelayMs(apm_info_.delay_ms);
  ApplyReleaseStagesLocked(/*initialise=*/true);
  if (config_.gain_controller2.enabled) ApplyGainController2Locked();
  if (capture_post_processor_) capture_post_processor_->Initialize(formats_.capture_rate, proc_channels);
  if (render_pre_processor_) render_pre_processor_->Initialize(formats_.render_rate, formats_.render_channels);
  // Made for the render format of this initialisation; a switch between
  // two initialisations takes effect at the next one.
  render_gain_control_.reset();
  if (render_gain_enabled_) {
    render_gain_control_ = makers_.gain_control ? makers_.gain_control() : std::make_unique<ReleaseGainControl>();
    render_gain_control_->Initialize(formats_.render_channels, formats_.render_rate);
    // Fixed settings that do not come from the configuration: 9 dB of digital gain, with the
    // limiter holding the peaks to 3 dB below full scale.
    render_gain_control_->set_mode(GainControl::kFixedDigital);
    render_gain_control_->set_compression_gain_db(9);
    render_gain_control_->set_target_level_dbfs(3);
    render_gain_control_->enable_limiter(true);
    render_gain_control_->Enable(true);
  }
  if (mvx_config_->GetAudioLoopbackConfig().winlpb) {
    // Milliseconds to samples per channel: 100 ms at 48000 Hz gives 4800. A delay of 0 gives an
    // empty line that passes audio unchanged. A changed delay gets here through the states, which
    // contain it.
    const size_t length =
        static_cast<size_t>(static_cast<float>(capture_delay_ms_) * 0.001f * static_cast<float>(formats_.capture_rate));
    delay_line_ = std::make_unique<CaptureDelayLine>(proc_channels, length);
    VELA_LOG(INFO) << "Init delay audio buffer: " << capture_delay_ms_;
  }
  // A new timer, the threshold and the high-time flag anew.
  if (makers_.watchdog) watchdog_ = makers_.watchdog();
  timing_threshold_ms_ = 9;
  high_time_ = false;
  timing_frames_ = 0;
  if (dumps_) {
    dumps_->OnInitialize({formats_.capture_rate, proc_channels, formats_.render_rate, formats_.render_channels,
                          multi_channel_fix_, config_.render_multi_channel.enabled});
  }
  ApplyPreAmplifierLocked();
  first_capture_ = true;
  first_render_ = true;
  // 127 is the level of silence, so a level asked for before the first frame reads as silence
  // rather than as full scale.
  input_level_ = output_level_ = render_level_ = 127;
  render_level_seen_.store(127);
  {
    // Queued render audio was packed for the previous format. Playing it into stages that were
    // just initialised for another rate or channel count would feed them wrong data.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    gain_render_queue_.clear();
    aecm_render_queue_.clear();
    echo_detector_queue_.clear();
  }
  return 0;
}

void AudioProcessingModule::InitializeEchoControllerLocked() {
  // Re-read before the early returns, so the flag is current even when the controller is dropped
  // or kept.
  aec_level_flag_ = mvx_config_->GetQrvAecConfig().d_lv;
  if (!EchoControllerEnabled()) {
    echo_controller_.reset();
    return;
  }
  const int rate = formats_.capture_rate;
  const int render_channels = static_cast<int>(formats_.render_channels);
  // The channels the controller processes: one after the capture's mono
  // reduction unless the multi-channel fix keeps them (the release's AEC3
  // checks the count at every frame).
  const int capture_channels = static_cast<int>(ProcChannelsLocked());
  // Under this setting a controller whose rate and channel counts still fit is kept, and what it
  // has learned about the echo path with it. A failed GetSettings() or one differing number leads
  // to a new controller.
  if (mvx_config_->GetQrvAuxConfig().init && echo_controller_) {
    int r = 0, rc = 0, cc = 0;
    if (echo_controller_->GetSettings(&r, &rc, &cc) == 0 && r == rate && rc == render_channels &&
        cc == capture_channels) {
      VELA_LOG(INFO) << "do nothing.";
      return;
    }
  }
  // Dropped before the new one is made, so two controllers do not exist at the same time.
  echo_controller_.reset();
  echo_controller_ = MakeEchoController(rate, render_channels, capture_channels);
}

std::unique_ptr<ExtendedEchoControl> AudioProcessingModule::MakeEchoController(int rate, int render_channels,
                                                                               int capture_channels) {
  // The arguments fix the format for the controller's lifetime; a change of format needs another
  // controller, not a new initialisation of this one.
  if (makers_.echo_control) return makers_.echo_control(rate, render_channels, capture_channels);
  return std::make_unique<EchoCanceller3Adapter>(
      std::make_unique<webrtc::EchoCanceller3>(webrtc::EchoCanceller3Config(), absl::nullopt, rate, render_channels,
                                               capture_channels),
      mvx_config_);
}

// The release's stages its configuration switches that our record has no
// field for: AECM, the capture level adjustment, the transient suppressor.
void AudioProcessingModule::ApplyReleaseStagesLocked(bool initialise) {
  const size_t output_channels = formats_.api.output_stream().num_channels();
  if (config_.echo_canceller.enabled && config_.echo_canceller.mobile_mode) {
    // `made` separates a new stage from one already running. A new one needs its format in either
    // case; a running one is initialised again at a format change but not when ApplyConfig()
    // merely repeats the record, which would throw its state away.
    const bool made = !echo_control_mobile_;
    if (made) echo_control_mobile_ = std::make_unique<webrtc::EchoControlMobileImpl>();
    if (made || initialise)
      echo_control_mobile_->Initialize(formats_.split_rate, formats_.render_channels, output_channels);
  } else {
    echo_control_mobile_.reset();
  }
  const auto& levels = release_config_.capture_level_adjustment;
  // An existing adjuster keeps running and just takes the new gains, so a gain change does not
  // reset it.
  if (!levels.enabled) {
    levels_adjuster_.reset();
  } else if (!levels_adjuster_) {
    levels_adjuster_ = std::make_unique<webrtc::CaptureLevelsAdjuster>(levels.analog_mic_gain_emulation.enabled,
                                                                       levels.analog_mic_gain_emulation.initial_level,
                                                                       levels.pre_gain_factor, levels.post_gain_factor);
  } else {
    levels_adjuster_->SetPreGain(levels.pre_gain_factor);
    levels_adjuster_->SetPostGain(levels.post_gain_factor);
  }
  if (!release_config_.transient_suppression.enabled) {
    transient_suppressor_.reset();
  } else {
    const bool made = !transient_suppressor_;
    const int channels = static_cast<int>(ProcChannelsLocked());
    if (made) {
      // The detection rate is passed equal to the data rate. The constructor sets the suppressor
      // up, so Initialize() is needed just for one that already exists and has to follow a new
      // format.
      transient_suppressor_ = std::make_unique<webrtc::TransientSuppressorImpl>(
          webrtc::TransientSuppressor::VadMode::kDefault, formats_.capture_rate, formats_.capture_rate, channels);
    } else if (initialise) {
      transient_suppressor_->Initialize(formats_.capture_rate, formats_.capture_rate, channels);
    }
  }
}

void AudioProcessingModule::InitializeHighPassLocked() {
  if (config_.high_pass_filter.enabled) {
    VELA_LOG(INFO) << "high pass";
    // The low band: the filter runs at the split rate.
    high_pass_ = std::make_unique<webrtc::HighPassFilter>(formats_.split_rate, ProcChannelsLocked());
  } else {
    high_pass_.reset();
  }
  VELA_LOG(INFO) << "Highpass filter activated: " << config_.high_pass_filter.enabled;
}

void AudioProcessingModule::ApplyGainController2Locked() {
  const auto release = Gc2ReleaseConfig(config_.gain_controller2);
  // Checked before construction. A refused setting is replaced by the default record in config_
  // itself, so GetConfig() reports what runs and not what was asked for.
  if (!webrtc::GainController2::Validate(release)) {
    VELA_LOG(ERROR) << "AudioProcessing module config error\nGain Controller 2: " << config_.gain_controller2.enabled
                    << " " << config_.gain_controller2.adaptive << " " << config_.gain_controller2.fixed_gain_db
                    << "\nReverting to default parameter set";
    config_.gain_controller2 = ApmConfig::GainController2{};
  }
  // Read from config_ again and not from the converted copy above, since a refused record was
  // replaced in between.
  if (config_.gain_controller2.enabled) {
    // The controller finds speech by itself, which fits the capture path: it passes no speech
    // probability to Process().
    gain_controller2_ = std::make_unique<webrtc::GainController2>(
        Gc2ReleaseConfig(config_.gain_controller2), formats_.capture_rate, static_cast<int>(processed_channels_),
        /*use_internal_vad=*/true);
  } else {
    gain_controller2_.reset();
  }
}

void AudioProcessingModule::ApplyPreAmplifierLocked() {
  // Both the switch and a maker are needed. Without a maker the stage stays null and the frame
  // skips it.
  if (config_.pre_amplifier.enabled && makers_.pre_amplifier) {
    pre_amplifier_ = makers_.pre_amplifier(config_.pre_amplifier.fixed_gain_factor);
    VELA_LOG(INFO) << "pre gain on.";
    // The gain remembered across calls, with "AudioPreGainConfig" "readIf".
    if (apm_info_.pre_gain > 1.0f && pre_gain_read_if_) {
      VELA_LOG(INFO) << "pre gain set gain:" << apm_info_.pre_gain;
      // A remembered gain above 1 replaces the configured factor just set; 1.0 or less counts as
      // nothing remembered.
      pre_amplifier_->SetGainFactor(apm_info_.pre_gain);
    }
  } else {
    if (!config_.pre_amplifier.enabled) VELA_LOG(INFO) << "pre gain off.";
    pre_amplifier_.reset();
  }
}

bool AudioProcessingModule::RefreshFrameValuesLocked(bool wait) {
  // The generation is read before the values. If an update slips in between, new values are stored
  // under the old number and the next call reads once more; the other order could mark old values
  // as current.
  const uint64_t generation = mvx_config_->update_generation();
  if (generation == frame_values_generation_) return false;
  FrameValues values;
  const auto read = [&values](const MvxConfig& c) {
    values.model_path = c.GetClientAudioConfig().model_path;
    values.ns_enhanced = c.GetNsConfigV3().enhanced_type;
    values.aec5 = c.GetQrvAecConfig().ver == 5;
  };
  // With `wait` the call blocks until the lock is free, which is for construction. The audio path
  // passes false and gives up at once, keeping the old values and the old generation, so the next
  // frame tries again.
  if (wait) {
    mvx_config_->WithLock(read);
  } else if (!mvx_config_->TryWithLock(read)) {
    return false;  // an update holds the configuration: the next frame reads
  }
  // Filled into a local first and moved here after a successful read, so a failed attempt leaves
  // the previous values whole.
  frame_values_ = std::move(values);
  frame_values_generation_ = generation;
  return true;
}

bool AudioProcessingModule::UpdateActiveSubmoduleStatesLocked() {
  const States s = CurrentStatesLocked();
  // The first call stores the states even if they equal the defaults. The caller holds both locks,
  // because the render path reads states_ under render_mutex_ alone.
  if (!first_states_update_ && s == states_) return false;
  states_ = s;
  first_states_update_ = false;
  VELA_LOG(INFO) << "ns v2: " << s.noise_suppressor << ", gain: " << s.gain_control << ", echo: " << s.echo_controller
                 << ", aec5: " << s.aec5 << ", enhance: " << s.ns_enhanced << ", model_path: " << s.model_path
                 << ", intelligibility: 0, render gain: " << s.render_gain << ", delay(ms): " << s.capture_delay_ms;
  return true;
}

AudioProcessingModule::States AudioProcessingModule::CurrentStatesLocked() const {
  // A snapshot of what decides how the module is set up. The capture path compares it with states_
  // on each frame, and one differing field leads to a full initialisation. A new setting that
  // needs one therefore belongs here.
  States s;
  s.high_pass = config_.high_pass_filter.enabled;
  s.echo_control_mobile = config_.echo_canceller.enabled && config_.echo_canceller.mobile_mode;
  s.residual_echo = config_.residual_echo_detector.enabled;
  s.noise_suppressor = noise_suppression_ && noise_suppression_->is_enabled();
  s.gain_control = gain_control_->is_enabled();
  s.gain_controller2 = config_.gain_controller2.enabled;
  s.pre_amplifier = config_.pre_amplifier.enabled;
  // Needs the controller to be enabled and its switch to be on; turning the switch off is thus a
  // change of state too.
  s.echo_controller = EchoControllerEnabled() && echo_control_active_;
  s.voice_detector = voice_detection_ && voice_detection_->is_enabled();
  s.snr_level = snr_level_ != nullptr;
  s.dumps = dumps_enabled_;
  s.aec5 = frame_values_.aec5;
  s.render_gain = render_gain_enabled_;
  s.ns_enhanced = frame_values_.ns_enhanced;
  s.capture_delay_ms = capture_delay_ms_;
  s.model_path = frame_values_.model_path;
  return s;
}

bool AudioProcessingModule::CaptureMultiBandProcessingActive() const {
  // Stages that may change the band data. If one is active, the bands have to be merged back and
  // the output has to be taken from the buffer.
  return states_.high_pass || states_.echo_control_mobile || states_.noise_suppressor || states_.gain_control ||
         states_.echo_controller;
}
bool AudioProcessingModule::CaptureMultiBandSubmodulesActive() const {
  // Adds the stages that just read the bands. With voice detection alone at 48000 Hz the frame is
  // split but not merged, and the caller's samples pass through unchanged.
  return CaptureMultiBandProcessingActive() || states_.voice_detector || states_.snr_level;
}
bool AudioProcessingModule::CaptureFullBandProcessingActive() const {
  // The delay line counts as full-band processing: it changes the output.
  return capture_post_processor_ || states_.gain_controller2 || states_.pre_amplifier || levels_adjuster_ ||
         (delay_line_ && delay_line_->length() > 0);
}
bool AudioProcessingModule::RenderMultiBandProcessingActive() const { return states_.render_gain; }
bool AudioProcessingModule::RenderMultiBandSubmodulesActive() const {
  // The echo stages and the gain control read render audio without changing it, so they call for a
  // split but not for a merge; the render gain is the one that needs both.
  return RenderMultiBandProcessingActive() || states_.echo_control_mobile || states_.gain_control ||
         states_.echo_controller;
}

int AudioProcessingModule::proc_sample_rate_hz() const {
  if (RefusedInLoad("proc_sample_rate_hz")) return kUnspecifiedError;
  // formats_ is written with both locks held, so holding one of them is enough to read it. The
  // getters below rely on the same rule.
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return formats_.capture_rate;
}
int AudioProcessingModule::proc_split_sample_rate_hz() const {
  if (RefusedInLoad("proc_split_sample_rate_hz")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return formats_.split_rate;
}
size_t AudioProcessingModule::num_input_channels() const {
  if (RefusedInLoad("num_input_channels")) return 0;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return formats_.api.input_stream().num_channels();
}
size_t AudioProcessingModule::num_proc_channels() const {
  if (RefusedInLoad("num_proc_channels")) return 0;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return ProcChannelsLocked();
}
size_t AudioProcessingModule::ProcChannelsLocked() const {
  // Follows whether the controller is enabled, not whether it is active at the moment. The buffer
  // can therefore have more channels than this, which the capture path checks for.
  return EchoControllerEnabled() && !multi_channel_fix_ ? 1 : formats_.api.output_stream().num_channels();
}
size_t AudioProcessingModule::num_output_channels() const {
  if (RefusedInLoad("num_output_channels")) return 0;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return formats_.api.output_stream().num_channels();
}
size_t AudioProcessingModule::num_reverse_channels() const {
  if (RefusedInLoad("num_reverse_channels")) return 0;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return formats_.render_channels;
}

void AudioProcessingModule::set_output_will_be_muted(bool muted) {
  if (RefusedInLoad("set_output_will_be_muted")) return;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // Remembered as well as passed on, because a manager made later is given this value at
  // initialisation.
  output_will_be_muted_ = muted;
  if (agc_manager_) agc_manager_->SetCaptureMuted(muted);
}

void AudioProcessingModule::SetRuntimeSetting(RuntimeSetting setting) { PostRuntimeSetting(setting); }

bool AudioProcessingModule::PostRuntimeSetting(RuntimeSetting setting) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  // Custom render processing and the two playout settings go to the render path, the rest to the
  // capture path. Just settings_mutex_ is taken, so a caller does not wait for a frame in
  // progress.
  const bool render = setting.type() == RuntimeSetting::Type::kCustomRenderProcessingRuntimeSetting ||
                      setting.type() == RuntimeSetting::Type::kPlayoutVolumeChange ||
                      setting.type() == RuntimeSetting::Type::kPlayoutAudioDeviceChange;
  std::deque<RuntimeSetting>& queue = render ? render_settings_ : capture_settings_;
  // Keeps the newest settings: with 100 waiting, the next one pushes out the first, and the call
  // still returns true.
  if (queue.size() >= kMaxQueuedItems) {
    VELA_LOG(WARNING) << "The runtime settings queue is full. Oldest setting discarded.";
    queue.pop_front();
  }
  queue.push_back(setting);
  return true;
}

void AudioProcessingModule::HandleCaptureRuntimeSettings() {
  std::deque<RuntimeSetting> settings;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // The whole queue is taken over under the lock and handled after it is released, so a caller
    // that posts a setting waits for no more than a swap. Settings are applied in the order they
    // were posted.
    settings.swap(capture_settings_);
  }
  for (const RuntimeSetting& s : settings) {
    float value = 0.0f;
    s.GetFloat(&value);
    switch (s.type()) {
      // As the release, the gains handled are the configuration's from now
      // on (GetConfig reports them; the capture lock excludes GetConfig).
      case RuntimeSetting::Type::kCapturePreGain:
        if (config_.pre_amplifier.enabled && pre_amplifier_) {
          pre_amplifier_->SetGainFactor(value);
          config_.pre_amplifier.fixed_gain_factor = value;
        }
        if (levels_adjuster_) {
          levels_adjuster_->SetPreGain(value);
          release_config_.capture_level_adjustment.pre_gain_factor = value;
        }
        break;
      case RuntimeSetting::Type::kCapturePostGain:
        if (levels_adjuster_) {
          levels_adjuster_->SetPostGain(value);
          release_config_.capture_level_adjustment.post_gain_factor = value;
        }
        break;
      case RuntimeSetting::Type::kCaptureFixedPostGain:
        if (gain_controller2_) gain_controller2_->SetFixedGainDb(value);
        break;
      case RuntimeSetting::Type::kCaptureOutputUsed: {
        bool used = true;
        s.GetBool(&used);
        // The Locked form, since the frame already holds capture_mutex_ and a std::mutex cannot be
        // taken twice by one thread.
        SetCaptureOutputUsedLocked(used);
        break;
      }
      default:
        break;
    }
  }
}

// ---- Capture ----------------------------------------------------------------

bool AudioProcessingModule::NeedsReinitialisation(const webrtc::StreamConfig& input, const webrtc::StreamConfig& output,
                                                  bool capture) const {
  // Before the first initialisation no comparison is possible, so the answer is yes for either
  // direction.
  if (!formats_.initialised) return true;
  if (capture) return !(input == formats_.api.input_stream()) || !(output == formats_.api.output_stream());
  return !(input == formats_.api.reverse_input_stream()) || !(output == formats_.api.reverse_output_stream());
}

int AudioProcessingModule::MaybeInitialiseCapture(const webrtc::StreamConfig& input,
                                                  const webrtc::StreamConfig& output) {
  if (RefusedInLoad("ProcessStream")) return kUnspecifiedError;
  {
    // The usual frame needs just this short check under the capture lock and returns. The lock is
    // released again before a rebuild, because render_mutex_ has to be taken first.
    std::lock_guard<std::mutex> lock(capture_mutex_);
    // Never waits on the configuration's lock: the values are re-read only
    // after an update, and only when nobody holds it.
    RefreshFrameValuesLocked(/*wait=*/false);
    // Compared here, stored with both locks (the render path reads them).
    const bool states_changed = first_states_update_ || !(CurrentStatesLocked() == states_);
    if (!states_changed && !reinitialise_ && !NeedsReinitialisation(input, output, true)) return 0;
  }
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  // Read again under both locks: another thread may have initialised the module between the two
  // blocks, and its reverse format has to be kept.
  webrtc::ProcessingConfig config = formats_.api;
  if (!formats_.initialised) {
    // Capture came first and nothing is known about the render side. It starts as 16000 Hz mono,
    // and the first render frame with another format initialises the module again.
    config.reverse_input_stream() = webrtc::StreamConfig(16000, 1);
    config.reverse_output_stream() = webrtc::StreamConfig(16000, 1);
  }
  config.input_stream() = input;
  config.output_stream() = output;
  return InitializeLocked(config);
}

int AudioProcessingModule::MaybeInitialiseRender(const webrtc::StreamConfig& input,
                                                 const webrtc::StreamConfig& output) {
  if (RefusedInLoad("ProcessReverseStream")) return kUnspecifiedError;
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    // Compares formats alone; a change of states is left to the capture path. A render stage
    // switched on thus starts after the next capture frame.
    if (!NeedsReinitialisation(input, output, false)) return 0;
  }
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  webrtc::ProcessingConfig config = formats_.api;
  if (!formats_.initialised) {
    config.input_stream() = webrtc::StreamConfig(16000, 1);
    config.output_stream() = webrtc::StreamConfig(16000, 1);
  }
  config.reverse_input_stream() = input;
  config.reverse_output_stream() = output;
  return InitializeLocked(config);
}

void AudioProcessingModule::EmptyRenderQueues() {
  std::deque<std::vector<int16_t>> gain, aecm;
  std::deque<std::vector<float>> detector;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Swapped out under the lock and processed after it, so the render thread is not held up while
    // the stages work through the frames.
    gain.swap(gain_render_queue_);
    aecm.swap(aecm_render_queue_);
    detector.swap(echo_detector_queue_);
  }
  // Oldest first, as the render path queued them. AECM and the detector are tested for null since
  // they may have been dropped; their frames are then discarded with the local queues.
  for (const auto& item : gain) gain_control_->ProcessRenderAudio(item);
  if (echo_control_mobile_)
    for (const auto& item : aecm) echo_control_mobile_->ProcessRenderAudio(item);
  if (echo_detector_)
    for (const auto& item : detector) echo_detector_->AnalyzeRenderAudio(item);
}

int AudioProcessingModule::ProcessCaptureLocked() {
  // Runs one frame through the stages in a fixed order; the caller holds capture_mutex_ and has
  // filled the buffer. A non-zero result comes from the stage that failed and ends the frame
  // there, possibly with the bands not merged, so the caller must not output the buffer as it is.
  AudioBufferExt* audio = capture_buffer_.get();
  const bool band_rate = IsBandRate(formats_.capture_rate);
  const bool echo_active = echo_controller_ && echo_control_active_;
  // 1.
  if (config_.timing_check.enabled && watchdog_) watchdog_->Start();
  // 2.
  HandleCaptureRuntimeSettings();
  // Settings come first, so they apply to this frame. The queued render audio follows, so that the
  // stages know what was played before they look at what was captured.
  EmptyRenderQueues();
  // 3.
  audio->set_second_activity(0);
  // 4.
  if (dumps_enabled_ && dumps_) {
    dumps_->CaptureInput(*audio);
    if (pre_gain_dump_) dumps_->PreGainInput(*audio);
  }
  // 5.
  input_level_ = LevelOf(*audio);
  Trace("input_level");
  if (levels_adjuster_) {
    // Comes after the input level was measured, so that level describes the signal as it arrived.
    levels_adjuster_->ApplyPreLevelAdjustment(*audio);
    Trace("pre_level_adjustment");
  }
  // 6.
  if (delay_line_) {
    delay_line_->Process(audio->channels(), audio->num_channels(), audio->num_frames());
    Trace("delay");
  }
  // 7, 8.
  if (pre_amplifier_) pre_amplifier_->ApplyGain(audio->channels(), audio->num_channels(), audio->num_frames());
  if (dumps_enabled_ && dumps_ && pre_gain_dump_) dumps_->PreGainOutput(*audio);
  // 9.
  if (echo_active) {
    // Tells the echo controller that the microphone gain moved, as the echo then gets louder or
    // quieter too. -1 means no level is known yet: the levels 100, 100, 120 after a start give
    // false, false, true.
    const int level = gain_control_->stream_analog_level();
    echo_path_gain_change_ = previous_analog_level_ != -1 && level != previous_analog_level_;
    previous_analog_level_ = level;
    echo_controller_->AnalyzeCapture(audio);
  }
  // Read once, so the stages below agree on it for the whole frame.
  const bool gain_enabled = gain_control_->is_enabled();
  // 10.
  if (agc_manager_ && gain_enabled) {
    // Sees the full-band samples before the split and before noise suppression, while the gain
    // decision itself is made later on the low band.
    agc_manager_->AnalyzePreProcess(audio->full_band_int16(0), static_cast<int>(audio->num_channels()),
                                    audio->num_frames());
  }
  // 11.
  bool ns_analysed = false;
  // When the suppressor wants the full band it is analysed here, before the split. ns_analysed
  // then skips the later analysis, so a frame is not analysed twice.
  if (ns_full_band_flag_ && echo_controller_ && echo_controller_->ExtendedMode() && noise_suppression_ &&
      noise_suppression_->WantsFullBandAnalysis()) {
    noise_suppression_->AnalyzeFullBand(audio);
    ns_analysed = true;
  }
  // 12.
  const bool split = CaptureMultiBandSubmodulesActive() && band_rate;
  // Cleared for each frame, so an old answer does not hold the gain back when the controller is
  // not active.
  echo_flag_ = false;
  if (echo_active) {
    // Passed on when the caller has set a delay for this frame; otherwise the controller keeps
    // what it has.
    if (stream_delay_set_) echo_controller_->SetAudioBufferDelay(stream_delay_ms_);
    echo_controller_->PreSplitCapture(audio, echo_path_gain_change_);
    echo_flag_ = echo_controller_->EchoFlag();
  }
  if (split) {
    audio->SplitIntoFrequencyBands();
    Trace("split");
  }
  // 13.
  if (echo_active && !multi_channel_fix_) {
    // Done after the split and before the channel count is compared below, so the stages that
    // follow are set up for the single remaining channel.
    audio->set_num_channels(1);
    Trace("mono");
  }
  // The release's filters check their channel count against the buffer's,
  // which with an inactive echo controller is the capture's own, not
  // ProcChannelsLocked(): follow the buffer.
  if (audio->num_channels() != processed_channels_) {
    processed_channels_ = audio->num_channels();
    gain_control_->Initialize(processed_channels_, formats_.capture_rate);
    if (gain_controller2_) gain_controller2_->Initialize(formats_.capture_rate, static_cast<int>(processed_channels_));
  }
  if (high_pass_ && high_pass_->num_channels() != audio->num_channels()) high_pass_->Reset(audio->num_channels());
  // 14.
  if (high_pass_) {
    // The filter was made for the split rate, so it has to run on the low band. At a 16000 Hz
    // capture rate that band is the whole signal.
    high_pass_->Process(audio, /*use_split_band_data=*/true);
    Trace("high_pass");
  }
  // 15.
  if (gain_enabled) {
    if (int r = gain_control_->AnalyzeCaptureAudio(*audio)) return r;
  }
  // 16.
  if (noise_suppression_ && !ns_analysed) noise_suppression_->AnalyzeCaptureAudio(audio);
  // 17. No AEC2: the echo controller or nothing.
  if (echo_active) echo_controller_->ProcessCapture(audio, echo_path_gain_change_);
  // 18: the release's AECM keeps no low-band reference.
  // 19, 20.
  if (neural_vad_flag_ && neural_vad_) neural_vad_->ProcessCaptureAudio(audio);
  if (dumps_enabled_ && dumps_ && nn_vad_dump_) dumps_->NnVad(*audio);
  // 21.
  if (pre_amplifier_) {
    // ApplyGain() has already run for this frame, so what is learned here can reach the audio from
    // the next frame on. The voice probability is read after the neural detector had its turn.
    pre_amplifier_->UpdatAdaptivePreGain(audio->band0_int16(0), audio->num_frames_per_band(),
                                         audio->voice_probability());
  }
  // Under the level setting, echo in this frame is reported to the gain manager, in whichever of
  // the two places it runs.
  const bool hold = echo_flag_ && aec_level_flag_;
  // 22.
  if (early_agc_ && agc_manager_ && gain_enabled) {
    // The early place, before noise suppression. Step 28 tests the opposite of early_agc_, so the
    // manager processes a frame at most once.
    if (neural_vad_flag_) agc_manager_->SetVoiceProbability(audio->voice_probability());
    agc_manager_->Process(audio->band0_int16(0), audio->num_frames_per_band(), formats_.split_rate, hold);
  }
  // Without a stage that changes the bands there is nothing to bring back, and the full-band data
  // still holds the signal.
  const bool merge = CaptureMultiBandProcessingActive() && band_rate;
  // 23.
  if (music_detector_) {
    music_detector_->SetBandConversion(split, merge);
    music_detector_->ProcessCaptureAudio(audio);
  }
  // 24.
  if (noise_suppression_) {
    // The suppressor is told whether this frame was split and whether it will be merged, so it can
    // tell which data counts; the music detector got the same two flags.
    noise_suppression_->SetBandFlags(split, merge);
    noise_suppression_->ProcessCaptureAudio(audio);
  }
  // 26.
  if (echo_control_mobile_) {
    // AECM needs a delay for each frame. The check comes before the test for the echo controller,
    // so a missing delay ends the frame with -11 in both cases.
    if (!stream_delay_set_) return kStreamParameterNotSetError;
    // One echo canceller per frame: with the echo controller active, its output is not processed a
    // second time.
    if (!echo_active) {
      if (int r = echo_control_mobile_->ProcessCaptureAudio(audio, stream_delay_ms_)) return r;
      Trace("aecm");
    }
  }
  // 27.
  if (voice_detection_) voice_detection_->ProcessCaptureAudio(audio);
  // 28.
  if (!early_agc_ && agc_manager_ && gain_enabled) {
    // The late place, after noise suppression and voice detection.
    agc_manager_->Process(audio->band0_int16(0), audio->num_frames_per_band(), formats_.split_rate, hold);
  }
  // 29. Without AEC2 nothing says the stream has echo.
  if (gain_enabled) {
    // Follows the manager, so the levels and gains it has just set are used for this frame.
    if (int r = gain_control_->ProcessCaptureAudio(audio, /*stream_has_echo=*/false)) return r;
  }
  // 30.
  if (snr_level_) snr_level_->ProcessCaptureAudio(audio);
  // 31.
  if (merge) {
    // The stages below work on the full band, so they have to come after this.
    audio->MergeFrequencyBands();
    Trace("merge");
  }
  // 32.
  if (config_.residual_echo_detector.enabled && echo_detector_) {
    echo_detector_->AnalyzeCaptureAudio(rtc::ArrayView<const float>(audio->channels_const()[0], audio->num_frames()));
    Trace("echo_detector");
  }
  if (transient_suppressor_) {
    // Without a manager there is no estimate, and 1.0 treats the frame as speech.
    const float voice_probability = agc_manager_ ? agc_manager_->voice_probability() : 1.0f;
    // Detection looks at the low band of channel 0, while the suppression works on the merged
    // full-band data. No reference signal is given, hence the null pointer with length 0.
    transient_suppressor_->Suppress(audio->channels()[0], audio->num_frames(), static_cast<int>(audio->num_channels()),
                                    audio->split_bands_const(0)[0], audio->num_frames_per_band(), nullptr, 0,
                                    voice_probability, key_pressed_);
    Trace("transient");
  }
  if (gain_controller2_) {
    // No speech probability is passed: the controller was made with its own voice detector.
    gain_controller2_->Process(absl::nullopt, /*input_volume_changed=*/false, audio);
    Trace("gain_controller2");
  }
  if (capture_post_processor_) capture_post_processor_->Process(audio);
  if (levels_adjuster_) {
    // The post gain comes after the limiter and the post-processor, so neither of them sees it.
    levels_adjuster_->ApplyPostLevelAdjustment(*audio);
    Trace("post_level_adjustment");
  }
  // 33.
  output_level_ = LevelOf(*audio);
  Trace("output_level");
  // 34.
  if (voice_report_) {
    // The voice detector decides when it exists and its switch is set; otherwise the SNR stage
    // does, and without either the report hears no voice.
    const int voice = voice_detection_ && oryx_vad_flag_ ? voice_detection_->stream_has_voice()
                      : snr_level_                       ? (snr_level_->has_voice() > 0 ? 1 : 0)
                                                         : 0;
    voice_report_->Update(output_level_, voice);
  }
  // 35.
  if ((!voice_detection_ || !voice_detection_->is_enabled()) && snr_level_) {
    // The SNR stage fills in the activity just when voice detection is missing or switched off, so
    // the two do not overwrite each other. The frame entry turns this value into vad_activity_.
    const int32_t activity = snr_level_->has_voice() <= 0 ? kActivityPassive : kActivityActive;
    audio->set_activity(activity);
    audio->set_second_activity(activity);
  }
  // 36, 37.
  if (config_.timing_check.enabled && watchdog_) watchdog_->Stop();
  CheckTimingLocked();
  if (dumps_enabled_ && dumps_) dumps_->CaptureOutput(*audio);
  // 38, 39.
  if (first_capture_ && statistics_) statistics_->OnStreamStart();
  // The delay counts for one frame. The caller has to set it again before the next, or the echo
  // controller gets no update and AECM ends the frame with -11.
  stream_delay_set_ = false;
  first_capture_ = false;
  return 0;
}

int AudioProcessingModule::FinishCapture(int result) {
  if (result == 0) return 0;
  // Counts each failed frame and keeps its code, while the log takes at most one line per second:
  // at 100 frames a second a lasting error would flood it. The count in the line covers the
  // failures that were not logged.
  error_count_.fetch_add(1);
  last_error_.store(result);
  const int64_t now = rtc::TimeMillis();
  if (now - last_error_log_ms_ >= 1000) {
    last_error_log_ms_ = now;
    VELA_LOG(WARNING) << "capture processing result " << result << " (" << error_count_.load() << " so far)";
  }
  return result;
}

namespace {

// An entry's output when the frame was not processed: its input.
void PassThrough(const int16_t* src, int16_t* dest, const webrtc::StreamConfig& config) {
  // Interleaved data, so num_samples() covers all channels. In-place calls have nothing to copy,
  // and memcpy must not be given overlapping memory.
  if (src != dest) std::memcpy(dest, src, config.num_samples() * sizeof(int16_t));
}
void PassThrough(const float* const* src, float* const* dest, const webrtc::StreamConfig& config) {
  // Each channel has its own pointer, so some may be in place while others need the copy.
  for (size_t ch = 0; ch < config.num_channels(); ++ch)
    if (src[ch] != dest[ch]) std::memcpy(dest[ch], src[ch], config.num_frames() * sizeof(float));
}

// Our frame entries' checks: -5, -7, -9, -8 or 0.
int CheckFrame(const webrtc::AudioFrame* frame) {
  if (!frame) return kNullPointerError;
  const int rate = frame->sample_rate_hz_;
  // Stricter than the entries that take a StreamConfig: a frame at 44100 Hz is refused here.
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return kBadSampleRateError;
  if (frame->num_channels_ == 0) return kBadNumberChannelsError;
  // A frame holds 10 ms: 480 samples per channel at 48000 Hz, 80 at 8000 Hz.
  if (frame->samples_per_channel_ != static_cast<size_t>(rate / 100)) return kBadDataLengthError;
  return 0;
}

}  // namespace

// Shared by the 16-bit interleaved and the float per-channel entries. A stage error does not reach
// the caller: FinishCapture() counts and logs it, the input goes out instead and the result is 0.
// Bad arguments and a failed initialisation are returned, and dest is then left untouched.
template <typename Src, typename Dest>
int AudioProcessingModule::CaptureEntry(Src src, const webrtc::StreamConfig& input_config,
                                        const webrtc::StreamConfig& output_config, Dest dest) {
  if (!src || !dest) return kNullPointerError;
  if (int r = MaybeInitialiseCapture(input_config, output_config)) return r;
  // Declared ahead of the lock guard on purpose: locals are destroyed in reverse order, so this
  // one goes after the mutex is free.
  FrameStatistics statistics;  // handed on after the lock is released
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // For this scope, tiny floating-point values are flushed to zero. Filters that fade out in
  // silence would otherwise compute with subnormals, which many processors handle far more slowly.
  webrtc::DenormalDisabler subnormals(flush_subnormals_);
  capture_buffer_->CopyFrom(src, input_config);
  const int result = FinishCapture(ProcessCaptureLocked());
  if (result == 0) {
    UpdateReleaseStatisticsLocked();
    TakeFrameStatisticsLocked(&statistics);
  }
  // Tells whether a stage may have changed the samples. If none did and the formats match, the
  // input is copied directly and does not go through the float buffer.
  const bool processed = CaptureMultiBandProcessingActive() || CaptureFullBandProcessingActive();
  const bool same_format = input_config == output_config;
  // After an error the buffer may hold a half-processed frame, so it is filled from the input once
  // more and just converted. With equal formats the last branch copies the input instead, and no
  // conversion is needed.
  if (result != 0 && !same_format) {
    // The frame ended early: its input goes out, in the output's format.
    capture_buffer_->CopyFrom(src, input_config);
    capture_buffer_->CopyTo(output_config, dest);
  } else if (result == 0 && (processed || !same_format)) {
    capture_buffer_->CopyTo(output_config, dest);
  } else {
    PassThrough(src, dest, output_config);
  }
  return 0;
}

int AudioProcessingModule::ProcessStream(const int16_t* const src, const webrtc::StreamConfig& input_config,
                                         const webrtc::StreamConfig& output_config, int16_t* const dest) {
  return CaptureEntry(src, input_config, output_config, dest);
}

int AudioProcessingModule::ProcessStream(const float* const* src, const webrtc::StreamConfig& input_config,
                                         const webrtc::StreamConfig& output_config, float* const* dest) {
  return CaptureEntry(src, input_config, output_config, dest);
}

int AudioProcessingModule::ProcessStream(webrtc::AudioFrame* frame) {
  // Works in place on the frame. Unlike the other capture entries it returns a stage error to the
  // caller; the frame then keeps its input, since the processing ran on a copy.
  if (int r = CheckFrame(frame)) return r;
  const webrtc::StreamConfig config(frame->sample_rate_hz_, frame->num_channels_);
  if (int r = MaybeInitialiseCapture(config, config)) return r;
  FrameStatistics statistics;  // handed on after the lock is released
  std::lock_guard<std::mutex> lock(capture_mutex_);
  webrtc::DenormalDisabler subnormals(flush_subnormals_);
  capture_buffer_->CopyFrom(frame->data(), config);
  const int result = FinishCapture(ProcessCaptureLocked());
  if (result != 0) return result;
  UpdateReleaseStatisticsLocked();
  TakeFrameStatisticsLocked(&statistics);
  // When no stage changed the audio, the frame already holds the right samples and is not written.
  if (CaptureMultiBandProcessingActive() || CaptureFullBandProcessingActive())
    capture_buffer_->CopyTo(config, frame->mutable_data());
  // The activity was set by a detector during the frame; a value that is neither active nor
  // passive is reported as unknown.
  frame->vad_activity_ = capture_buffer_->activity() == kActivityActive    ? webrtc::AudioFrame::kVadActive
                         : capture_buffer_->activity() == kActivityPassive ? webrtc::AudioFrame::kVadPassive
                                                                           : webrtc::AudioFrame::kVadUnknown;
  return 0;
}

// ---- Render -----------------------------------------------------------------

int AudioProcessingModule::ProcessRenderLocked() {
  // The caller holds render_mutex_ alone, so a render frame can run at the same time as a capture
  // frame. What both sides use is either written under both locks, handed over in the queues, or
  // passed to the echo controller.
  AudioBufferExt* audio = render_buffer_.get();
  const bool band_rate = IsBandRate(formats_.render_rate);
  const bool echo_active = echo_controller_ && echo_control_active_;
  // 1.
  {
    std::deque<RuntimeSetting> settings;
    {
      std::lock_guard<std::mutex> lock(settings_mutex_);
      settings.swap(render_settings_);
    }
    // Custom render settings alone are handed on. The playout settings that share this queue are
    // taken off it without further effect.
    for (const RuntimeSetting& s : settings)
      if (render_pre_processor_ && s.type() == RuntimeSetting::Type::kCustomRenderProcessingRuntimeSetting)
        render_pre_processor_->SetRuntimeSetting(s);
  }
  // 2.
  if (dumps_enabled_ && dumps_) dumps_->LoopbackInput(*audio);
  // 3.
  if (render_pre_processor_) render_pre_processor_->Process(audio);
  // Comes after the pre-processor, so the detector gets the signal with its changes, and before
  // the render gain. Channel 0 is enough, as the detector was initialised for one channel.
  if (config_.residual_echo_detector.enabled && echo_detector_) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (echo_detector_queue_.size() < kMaxQueuedItems)
      echo_detector_queue_.emplace_back(audio->channels_const()[0], audio->channels_const()[0] + audio->num_frames());
  }
  // 4.
  const bool submodules = RenderMultiBandSubmodulesActive();
  if (submodules && band_rate) {
    audio->SplitIntoFrequencyBands();
    Trace("render_split");
  }
  // 5.
  if (states_.render_gain && render_gain_control_) {
    // Analysis comes first, since the gain control derives from it what the processing step
    // applies.
    render_gain_control_->AnalyzeCaptureAudio(*audio);
    render_gain_control_->ProcessCaptureAudio(audio, false);
    Trace("render_gain");
  }
  // 7.
  if (submodules && !ManagerInUse() && gain_control_->is_enabled()) {
    // Packed before the lock is taken, so the capture thread can be held up by the push but not by
    // the conversion. Nothing is queued while a manager is in use.
    std::vector<int16_t> packed;
    gain_control_->PackRenderAudio(*audio, &packed);
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (gain_render_queue_.size() < kMaxQueuedItems) gain_render_queue_.push_back(std::move(packed));
    Trace("render_gain_queue");
  }
  if (submodules && echo_control_mobile_) {
    std::vector<int16_t> packed;
    // Packed for the same output and render channel counts that AECM was initialised with; other
    // counts would not match what the capture side expects.
    webrtc::EchoControlMobileImpl::PackRenderAudioBuffer(audio, formats_.api.output_stream().num_channels(),
                                                         audio->num_channels(), &packed);
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (aecm_render_queue_.size() < kMaxQueuedItems) aecm_render_queue_.push_back(std::move(packed));
  }
  // 8.
  if (echo_active) echo_controller_->AnalyzeRender(audio);
  // 9.
  if (RenderMultiBandProcessingActive() && band_rate) {
    // Needed just when the render gain changed the bands. That state also counts as an active
    // submodule, so the split has been done. The echo controller has looked at the bands before
    // this point.
    audio->MergeFrequencyBands();
    Trace("render_merge");
  }
  // 10.
  if (echo_active) echo_controller_->RenderFullBand(audio);
  // 11.
  render_level_ = LevelOf(*audio);
  // An atomic copy, so the level can be read without waiting for render_mutex_.
  render_level_seen_.store(render_level_);
  Trace("render_level");
  // 12, 13.
  if (dumps_enabled_ && dumps_) dumps_->LoopbackOutput(*audio);
  first_render_ = false;
  return 0;
}

template <typename Src, typename Dest>
int AudioProcessingModule::RenderEntry(Src src, const webrtc::StreamConfig& input_config,
                                       const webrtc::StreamConfig& output_config, Dest dest) {
  // Checked before the initialisation, so bad arguments leave the formats as they were. The module
  // accepts a reverse stream without channels when it is configured, but a frame has to have at
  // least one.
  if (!src || !dest) return kNullPointerError;
  if (input_config.num_channels() == 0) return kBadNumberChannelsError;
  if (int r = MaybeInitialiseRender(input_config, output_config)) return r;
  std::lock_guard<std::mutex> lock(render_mutex_);
  webrtc::DenormalDisabler subnormals(flush_subnormals_);
  render_buffer_->CopyFrom(src, input_config);
  ProcessRenderLocked();
  // The buffer is copied out when the render gain or the pre-processor may have changed it, or
  // when the formats differ. Otherwise the input is passed on as it came.
  if (RenderMultiBandProcessingActive() || render_pre_processor_ || !(input_config == output_config)) {
    render_buffer_->CopyTo(output_config, dest);
  } else {
    PassThrough(src, dest, output_config);
  }
  // The 16-bit entry is the one the engine's transport plays out through.
  if constexpr (std::is_same_v<Dest, int16_t*>)
    render_mute_.Process(dest, output_config.num_channels(), output_config.num_frames());
  return 0;
}

int AudioProcessingModule::ProcessReverseStream(const int16_t* const src, const webrtc::StreamConfig& input_config,
                                                const webrtc::StreamConfig& output_config, int16_t* const dest) {
  return RenderEntry(src, input_config, output_config, dest);
}

int AudioProcessingModule::ProcessReverseStream(const float* const* src, const webrtc::StreamConfig& input_config,
                                                const webrtc::StreamConfig& output_config, float* const* dest) {
  return RenderEntry(src, input_config, output_config, dest);
}

int AudioProcessingModule::AnalyzeReverseStream(const float* const* data, const webrtc::StreamConfig& reverse_config) {
  if (!data) return kNullPointerError;
  if (reverse_config.num_channels() == 0) return kBadNumberChannelsError;
  // No output is written, so the same format serves for both directions.
  if (int r = MaybeInitialiseRender(reverse_config, reverse_config)) return r;
  std::lock_guard<std::mutex> lock(render_mutex_);
  webrtc::DenormalDisabler subnormals(flush_subnormals_);
  render_buffer_->CopyFrom(data, reverse_config);
  ProcessRenderLocked();
  return 0;
}

int AudioProcessingModule::ProcessReverseStream(webrtc::AudioFrame* frame) {
  if (int r = CheckFrame(frame)) return r;
  const webrtc::StreamConfig config(frame->sample_rate_hz_, frame->num_channels_);
  if (int r = MaybeInitialiseRender(config, config)) return r;
  std::lock_guard<std::mutex> lock(render_mutex_);
  webrtc::DenormalDisabler subnormals(flush_subnormals_);
  render_buffer_->CopyFrom(frame->data(), config);
  ProcessRenderLocked();
  if (RenderMultiBandProcessingActive() || render_pre_processor_) render_buffer_->CopyTo(config, frame->mutable_data());
  // The mute acts on the frame after processing, so the echo stages have seen the unmuted signal.
  // It runs whether or not the buffer was copied back.
  render_mute_.Process(frame->mutable_data(), frame->num_channels_, frame->samples_per_channel_);
  return 0;
}

// ---- Stream values ------------------------------------------------------------

bool AudioProcessingModule::GetLinearAecOutput(rtc::ArrayView<std::array<float, 160>>) const { return false; }

void AudioProcessingModule::set_stream_analog_level(int level) {
  if (RefusedInLoad("set_stream_analog_level")) return;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // Remembered as well, because a manager made at a later initialisation is given this level.
  analog_level_ = level;
  if (release_agc_) release_agc_->set_stream_analog_level(level);
  // Also while a manager switched off is still there: the frame that drops
  // it runs the gain control, which ends it without a level (-11).
  if (!release_agc_ || !experimental_agc_) gain_control_->set_stream_analog_level(level);
}

int AudioProcessingModule::recommended_stream_analog_level() const {
  if (RefusedInLoad("recommended_stream_analog_level")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // Without gain control there is nothing to recommend, and the caller gets back the level it set
  // last.
  if (!gain_control_->is_enabled()) return analog_level_;
  return release_agc_ ? release_agc_->recommended_analog_level() : gain_control_->stream_analog_level();
}

int AudioProcessingModule::set_stream_delay_ms(int delay) {
  if (RefusedInLoad("set_stream_delay_ms")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // Marks the delay as given for the next frame even if it has to be clamped below.
  stream_delay_set_ = true;
  delay += delay_offset_ms_;
  const bool extended = echo_controller_ && echo_controller_->ExtendedMode();
  // The offset has been added before the limits apply: with a bound of 500, a delay of 480 and an
  // offset of 40 make 520, which is stored as 500 with the result -13. A sum below 0 is stored as
  // 0 with the same result.
  const int bound = extended ? max_stream_delay_ms_ : 500;
  int result = 0;
  if (delay < 0) {
    delay = 0;
    result = kBadStreamParameterWarning;
  }
  if (delay > bound) {
    delay = bound;
    result = kBadStreamParameterWarning;
  }
  stream_delay_ms_ = delay;
  return result;
}

int AudioProcessingModule::stream_delay_ms() const {
  if (RefusedInLoad("stream_delay_ms")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return stream_delay_ms_;
}

void AudioProcessingModule::set_stream_key_pressed(bool key_pressed) {
  if (RefusedInLoad("set_stream_key_pressed")) return;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  key_pressed_ = key_pressed;
}

bool AudioProcessingModule::CreateAndAttachAecDump(absl::string_view, int64_t, rtc::TaskQueue*) {
  VELA_LOG(WARNING) << "aec dump: no recorder in this audio processing";
  return false;
}
bool AudioProcessingModule::CreateAndAttachAecDump(FILE*, int64_t, rtc::TaskQueue*) {
  VELA_LOG(WARNING) << "aec dump: no recorder in this audio processing";
  return false;
}
void AudioProcessingModule::AttachAecDump(std::unique_ptr<webrtc::AecDump> aec_dump) {
  if (aec_dump) VELA_LOG(WARNING) << "aec dump: no recorder in this audio processing, dropped";
}
void AudioProcessingModule::DetachAecDump() {}

webrtc::AudioProcessingStats AudioProcessingModule::GetStatistics() {
  if (RefusedInLoad("GetStatistics")) return {};
  // The statistics have a mutex of their own, so asking for them does not wait for a frame being
  // processed.
  std::lock_guard<std::mutex> lock(release_stats_mutex_);
  return release_stats_;
}
webrtc::AudioProcessingStats AudioProcessingModule::GetStatistics(bool) { return GetStatistics(); }

// ---- Configuration ------------------------------------------------------------

AudioProcessingModule::ReleaseConfig AudioProcessingModule::GetConfig() const {
  if (RefusedInLoad("GetConfig")) return {};
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  // What we run, as the release's record; the fields we do not support
  // are reported as they were set.
  ReleaseConfig out = release_config_;
  // config_ may have moved on since the last ApplyConfig(), through ApplyApmConfig(), a setter or
  // a runtime setting, so these fields come from there and replace the stored ones.
  out.pipeline.multi_channel_render = config_.render_multi_channel.enabled;
  out.echo_canceller.enabled = config_.echo_canceller.enabled;
  out.echo_canceller.mobile_mode = config_.echo_canceller.mobile_mode;
  out.noise_suppression.enabled = config_.noise_suppression.enabled;
  // Gives the level in use: a number outside 0 to 3 is reported as high, as that is what the
  // suppressor was set to.
  out.noise_suppression.level =
      static_cast<ReleaseConfig::NoiseSuppression::Level>(NsLevelOf(config_.noise_suppression.level));
  out.high_pass_filter.enabled = config_.high_pass_filter.enabled;
  out.pre_amplifier.enabled = config_.pre_amplifier.enabled;
  out.pre_amplifier.fixed_gain_factor = config_.pre_amplifier.fixed_gain_factor;
  out.gain_controller1.enabled = config_.gain_control.enabled;
  // The experimental AGC's manager sets the digital stage up over the
  // record's gain settings: those are reported as set, as the release does,
  // so that a read-modify-write does not write the manager's back.
  if (!experimental_agc_) {
    out.gain_controller1.mode = static_cast<ReleaseConfig::GainController1::Mode>(gain_control_->mode());
    out.gain_controller1.target_level_dbfs = gain_control_->target_level_dbfs();
    out.gain_controller1.compression_gain_db = gain_control_->compression_gain_db();
    out.gain_controller1.enable_limiter = gain_control_->is_limiter_enabled();
  }
  out.gain_controller1.analog_gain_controller.enabled = experimental_agc_;
  out.gain_controller2.enabled = config_.gain_controller2.enabled;
  out.gain_controller2.adaptive_digital.enabled = config_.gain_controller2.adaptive;
  out.gain_controller2.fixed_digital.gain_db = config_.gain_controller2.fixed_gain_db;
  return out;
}

void AudioProcessingModule::ApplyConfig(const ReleaseConfig& config) {
  if (RefusedInLoad("ApplyConfig")) return;
  // Read before the locks are taken, so a wait for the configuration does not hold up the audio
  // threads.
  const bool refine = RefineSwitch(*mvx_config_);
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  const ReleaseConfig old = release_config_;
  release_config_ = config;
  // Starts from the current record, so fields without a counterpart in the release's record, such
  // as music detection or the render gain, keep their values.
  ApmConfig record = config_;
  // No AEC2: the release's echo canceller switch is our echo control (or
  // AECM in mobile mode).
  const bool echo_on = config.echo_canceller.enabled && !config.echo_canceller.mobile_mode;
  if (echo_on && !config_.echo_control.enabled) {
    VELA_LOG(INFO) << "echo_canceller.enabled: echo control on, "
                   << (makers_.echo_control ? "the factory's controller" : "the release's AEC3");
  }
  if (echo_on && !makers_.echo_control) release_aec3_ = true;
  record.render_multi_channel.enabled = config.pipeline.multi_channel_render;
  record.echo_canceller.enabled = config.echo_canceller.enabled;
  record.echo_canceller.mobile_mode = config.echo_canceller.mobile_mode;
  record.echo_control.enabled = echo_on;
  record.noise_suppression.enabled = config.noise_suppression.enabled;
  record.noise_suppression.level = static_cast<int32_t>(config.noise_suppression.level);
  record.high_pass_filter.enabled = config.high_pass_filter.enabled;
  record.pre_amplifier.enabled = config.pre_amplifier.enabled;
  record.pre_amplifier.fixed_gain_factor = config.pre_amplifier.fixed_gain_factor;
  record.gain_control.enabled = config.gain_controller1.enabled;
  record.gain_controller2.enabled = config.gain_controller2.enabled;
  record.gain_controller2.adaptive = config.gain_controller2.adaptive_digital.enabled;
  record.gain_controller2.fixed_gain_db = config.gain_controller2.fixed_digital.gain_db;

  // The gain control's settings when they changed (the engine writes the
  // whole record again and again).
  const auto& gc1 = config.gain_controller1;
  // Compared with the last record and not with the gain control itself, because a manager may have
  // changed the control's settings since. An unchanged record then leaves the manager's values
  // alone.
  const auto& old_gc1 = old.gain_controller1;
  if (gc1.mode != old_gc1.mode || gc1.target_level_dbfs != old_gc1.target_level_dbfs ||
      gc1.compression_gain_db != old_gc1.compression_gain_db || gc1.enable_limiter != old_gc1.enable_limiter) {
    gain_control_->set_mode(static_cast<GainControl::Mode>(gc1.mode));
    gain_control_->set_target_level_dbfs(gc1.target_level_dbfs);
    gain_control_->set_compression_gain_db(gc1.compression_gain_db);
    gain_control_->enable_limiter(gc1.enable_limiter);
    // The release's manager sets the digital stage up again over them.
    if (release_agc_) reinitialise_ = true;
    Trace("apply.gain_controller1");
  }
  if (experimental_agc_ != gc1.analog_gain_controller.enabled) {
    // Updated first, because the next frame's initialisation uses this flag to decide whether a
    // manager is made or dropped.
    experimental_agc_ = gc1.analog_gain_controller.enabled;
    // The manager set the digital stage up its own way: without it (and
    // without a neural flag's) the record's settings run again, as in the
    // release's module.
    if (!experimental_agc_ && !neural_gain_) {
      gain_control_->set_mode(static_cast<GainControl::Mode>(gc1.mode));
      gain_control_->set_target_level_dbfs(gc1.target_level_dbfs);
      gain_control_->set_compression_gain_db(gc1.compression_gain_db);
      gain_control_->enable_limiter(gc1.enable_limiter);
    }
    // The manager is made (or dropped) at the next frame.
    reinitialise_ = true;
    Trace("apply.analog_gain_controller");
  }

  // What this processing has no stage for: kept as set, logged when set.
  const struct {
    // `now` and `before` tell whether a field differs from the one value supported here, which is
    // why some are negated: apply_in_full_band is reported when it is false.
    const char* name;
    bool now, before;
  } unsupported[] = {
      {"pipeline.maximum_internal_processing_rate", config.pipeline.maximum_internal_processing_rate != 48000,
       old.pipeline.maximum_internal_processing_rate != 48000},
      {"pipeline.multi_channel_capture", config.pipeline.multi_channel_capture, old.pipeline.multi_channel_capture},
      {"high_pass_filter.apply_in_full_band", !config.high_pass_filter.apply_in_full_band,
       !old.high_pass_filter.apply_in_full_band},
      {"echo_canceller.enforce_high_pass_filtering", !config.echo_canceller.enforce_high_pass_filtering,
       !old.echo_canceller.enforce_high_pass_filtering},
      {"echo_canceller.export_linear_aec_output", config.echo_canceller.export_linear_aec_output,
       old.echo_canceller.export_linear_aec_output},
      {"capture_level_adjustment.analog_mic_gain_emulation",
       config.capture_level_adjustment.analog_mic_gain_emulation.enabled,
       old.capture_level_adjustment.analog_mic_gain_emulation.enabled},
      {"gain_controller1.analog_gain_controller.clipping_predictor",
       gc1.analog_gain_controller.clipping_predictor.enabled,
       old_gc1.analog_gain_controller.clipping_predictor.enabled},
  };
  // Logged when a field goes from supported to unsupported. Repeating the same record stays quiet;
  // setting the field back and asking again logs once more.
  for (const auto& u : unsupported)
    if (u.now && !u.before) VELA_LOG(WARNING) << u.name << ": not supported by this audio processing";

  // Without the refine switches the stage switches are applied again even if the record is
  // unchanged.
  ApplyRecordLocked(record, /*all=*/!refine);
  // Before the first initialisation there is no format to build these stages for;
  // InitializeSubmodulesLocked() makes them then.
  if (formats_.initialised) ApplyReleaseStagesLocked(/*initialise=*/false);
}

ApmConfig AudioProcessingModule::GetApmConfig() const {
  if (RefusedInLoad("GetApmConfig")) return {};
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  return config_;
}

void AudioProcessingModule::ApplyApmConfig(const ApmConfig& config) {
  if (RefusedInLoad("ApplyApmConfig")) return;
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  // Acts on changed fields alone, whatever the refine switches say.
  ApplyRecordLocked(config, /*all=*/false);
}

void AudioProcessingModule::ApplyRecordLocked(const ApmConfig& config, bool all) {
  // The old record is kept and config_ replaced at once, because the helpers below read their
  // settings from config_, while `changed` needs both.
  const ApmConfig old = config_;
  config_ = config;
  if (all) {
    VELA_LOG(INFO) << "AudioProcessingImpl::ApplyConfig"
                   << ", config_.apm_property.scenario: " << config_.apm_property.scenario
                   << ", config_.apm_statistic_get.enabled: " << config_.apm_statistic_get.enabled;
  } else {
    VELA_LOG(INFO) << "ApplyConfig2";
  }
  // Each stage runs when its fields changed; `all` (the release's record
  // without the refine switches) also re-applies the switches, which the
  // submodules take as they are, and makes the report and statistics.
  const auto changed = [&](auto member) { return !(old.*member == config_.*member); };
  // A member pointer selects the part of the record to compare, so the part needs an equality
  // operator.
  if (changed(&ApmConfig::high_pass_filter)) {
    InitializeHighPassLocked();
    Trace("apply.high_pass_filter");
  }
  // Switches the controller on or off at run time. The change shows up in the states, and the next
  // capture frame initialises the module.
  if (changed(&ApmConfig::echo_control)) echo_control_active_ = config_.echo_control.enabled;
  if ((all || changed(&ApmConfig::noise_suppression)) && noise_suppression_) {
    // This order applies to a new record as well as to a repeated one; the level is brought into
    // range on the way.
    noise_suppression_->Enable(config_.noise_suppression.enabled);
    noise_suppression_->SetEnhanced(config_.noise_suppression.type == 1);
    noise_suppression_->set_level(NsLevelOf(config_.noise_suppression.level));
  }
  if (all || changed(&ApmConfig::gain_control)) gain_control_->Enable(config_.gain_control.enabled);
  if ((all || changed(&ApmConfig::voice_detection)) && voice_detection_) {
    voice_detection_->Enable(config_.voice_detection.enabled);
    voice_detection_->set_likelihood(VoiceDetection::kVeryLowLikelihood);
  }
  if (changed(&ApmConfig::render_gain)) {
    // Sets the wish, not the stage: the states differ from now on, and the next capture frame's
    // initialisation makes or drops the render gain control.
    render_gain_enabled_ = config_.render_gain.enabled;
    Trace("apply.render_gain");
  }
  if (changed(&ApmConfig::gain_controller2)) {
    ApplyGainController2Locked();
    Trace("apply.gain_controller2");
  }
  if (changed(&ApmConfig::pre_amplifier)) {
    ApplyPreAmplifierLocked();
    Trace("apply.pre_amplifier");
  }
  if (changed(&ApmConfig::snr_level)) {
    if (config_.snr_level.enabled && makers_.snr_level) {
      // Made and initialised here, with the channel count and rate in force, so it is ready for
      // the next frame.
      snr_level_ = makers_.snr_level();
      snr_level_->Initialize(ProcChannelsLocked(), formats_.capture_rate);
    } else {
      snr_level_.reset();
    }
  }
  if (all) {
    // The report exists under either of these switches. An existing one is kept so that its
    // collected state survives a repeated record; a new one starts from Reset().
    const bool report =
        mvx_config_->GetSwitchValue("audio_vad_report", false) || mvx_config_->GetSwitchValue("audio_oryx_vad", false);
    if (!report) {
      voice_report_.reset();
    } else if (!voice_report_ && makers_.voice_report) {
      voice_report_ = makers_.voice_report();
      voice_report_->Reset();
    }
  }
  if (changed(&ApmConfig::voice_report) && voice_report_) voice_report_->SetEnabled(config_.voice_report.enabled);
  if (changed(&ApmConfig::music_detection) && music_detector_) music_detector_->Enable(config_.music_detection.enabled);
  if (changed(&ApmConfig::statistics)) {
    // Copied over so that the test below covers both ways of asking for statistics.
    config_.apm_statistic_get.enabled = config_.statistics.enabled;
    if (config_.statistics.enabled) RenewStatisticsSourceLocked();
    if (statistics_) statistics_->SetRegistered(config_.statistics.enabled);
  }
  // Catches the case in which the record asks for statistics and no source has been made yet.
  if (config_.apm_statistic_get.enabled && !statistics_) statistics_ = MakeStatisticsSourceLocked();
  if (multi_channel_fix_ && changed(&ApmConfig::render_multi_channel) && formats_.initialised) {
    // Done right away, since both locks are held. This field is not part of the states, so the
    // next frame would not notice the change by itself.
    InitializeLocked(formats_.api);
    Trace("apply.render_multi_channel");
  }
  if (all) {
    VELA_LOG(INFO) << "Gain Controller 2 activated: " << config_.gain_controller2.enabled;
    VELA_LOG(INFO) << "Pre-amplifier activated: " << config_.pre_amplifier.enabled;
  }
}

// ---- Setters --------------------------------------------------------------------

int AudioProcessingModule::SetCaptureDelayMs(int delay_ms) {
  if (RefusedInLoad("SetCaptureDelayMs")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // Compared before clamping: 500 twice logs twice.
  if (delay_ms != capture_delay_ms_) {
    // 250 is stored as 200 and -5 as 0. The delay is part of the states, so the next capture frame
    // initialises the module and sizes the delay line anew.
    capture_delay_ms_ = std::clamp(delay_ms, 0, 200);
    VELA_LOG(INFO) << "delay ms: " << capture_delay_ms_;
  }
  return 0;
}

int AudioProcessingModule::capture_delay_ms() const {
  if (RefusedInLoad("capture_delay_ms")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return capture_delay_ms_;
}

void AudioProcessingModule::SetEchoControlEnabled(bool enabled) {
  if (RefusedInLoad("SetEchoControlEnabled")) return;
  // Both locks, although this is one flag: the render path reads it under render_mutex_ alone and
  // the capture path under capture_mutex_ alone. The setters below that take both follow the same
  // rule.
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  VELA_LOG(INFO) << "echo control: " << enabled;
  echo_control_active_ = enabled;
  // The record is kept in step, so that GetApmConfig() reports the switch and a later record is
  // compared with what really runs.
  config_.echo_control.enabled = enabled;
}

bool AudioProcessingModule::IsEchoControlEnabled() const {
  if (RefusedInLoad("IsEchoControlEnabled")) return false;
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  return echo_control_active_;
}

void AudioProcessingModule::SetCaptureOutputUsed(bool used) {
  if (RefusedInLoad("SetCaptureOutputUsed")) return;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  SetCaptureOutputUsedLocked(used);
}

// The suppressor and the gain stages follow a change under
// "captureOutputUsageConfigv2" "enable" only; the music detector hears
// every call.
void AudioProcessingModule::SetCaptureOutputUsedLocked(bool used) {
  // A repeated value is ignored, so the stages hear about changes and not about each call. With
  // the flag off, capture_output_used_ keeps its value too.
  if (capture_output_flag_ && used != capture_output_used_) {
    capture_output_used_ = used;
    if (noise_suppression_) noise_suppression_->SetProcessGate(used);
    gain_control_->set_capture_output_used(used);
    if (release_agc_) release_agc_->SetCaptureOutputUsed(used);
  }
  if (music_detector_) music_detector_->SetCaptureUsed(used);
}

void AudioProcessingModule::SetTimingCheckEnabled(bool enabled) {
  if (RefusedInLoad("SetTimingCheckEnabled")) return;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // The capture lock is enough, because the timing check runs in the capture path.
  config_.timing_check.enabled = enabled;
}

void AudioProcessingModule::SetAudioDump(bool enabled, const char* path) {
  if (RefusedInLoad("SetAudioDump")) return;
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  dumps_enabled_ = enabled;
  // Empty when dumps are off or the path is null; the noise suppressor gets this string at the
  // next initialisation.
  dump_path_ = enabled && path ? path : "";
  if (dumps_) dumps_->SetAudioDump(enabled, path);
}

bool AudioProcessingModule::IsAudioDumpEnabled() const {
  if (RefusedInLoad("IsAudioDumpEnabled")) return false;
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  return dumps_enabled_;
}

std::string AudioProcessingModule::GetAudioDumpPath() const {
  if (RefusedInLoad("GetAudioDumpPath")) return {};
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  return dump_path_;
}

void AudioProcessingModule::SetVoiceReportEnabled(bool enabled) {
  if (RefusedInLoad("SetVoiceReportEnabled")) return;
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  if (voice_report_) voice_report_->SetEnabled(enabled);
  // Recorded even when there is no report object, so the wish shows in GetApmConfig().
  config_.voice_report.enabled = enabled;
}

void AudioProcessingModule::SetRenderGainEnabled(bool enabled) {
  if (RefusedInLoad("SetRenderGainEnabled")) return;
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  // Takes effect at the next capture frame, whose changed states cause the initialisation that
  // makes or drops the stage.
  render_gain_enabled_ = enabled;
  config_.render_gain.enabled = enabled;
}

void AudioProcessingModule::SetRenderMute(bool mute) {
  if (RefusedInLoad("SetRenderMute")) return;
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  render_mute_.SetMute(mute);
}

int AudioProcessingModule::SetCaptureLevels(int, float) {
  if (RefusedInLoad("SetCaptureLevels")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // The levels are not handled here: both arguments are ignored and the result is -1.
  return -1;
}
int AudioProcessingModule::GetCaptureLevels(float*) {
  if (RefusedInLoad("GetCaptureLevels")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return -1;
}
int AudioProcessingModule::SetCaptureLevelsEnabled(bool enabled) {
  if (RefusedInLoad("SetCaptureLevelsEnabled")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // The switch is kept in the record, yet the result is -1 as for the two calls above.
  config_.capture_levels.enabled = enabled;
  return -1;
}

void AudioProcessingModule::SetMusicDetectionEnabled(bool enabled) {
  if (RefusedInLoad("SetMusicDetectionEnabled")) return;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  config_.music_detection.enabled = enabled;
  if (music_detector_) music_detector_->Enable(enabled);
}

int AudioProcessingModule::GetEchoControllerValue() {
  if (RefusedInLoad("GetEchoControllerValue")) return kUnspecifiedError;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  // -1 stands for no active controller, and is also the result when the call is refused.
  return echo_controller_ && echo_control_active_ ? echo_controller_->GetControllerValue() : -1;
}

void AudioProcessingModule::ResetEchoController() {
  if (RefusedInLoad("ResetEchoController")) return;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  if (echo_controller_ && echo_control_active_) echo_controller_->ResetController();
}

// ---- Builder ----------------------------------------------------------------------

AudioProcessingModuleBuilder::AudioProcessingModuleBuilder() = default;
AudioProcessingModuleBuilder::~AudioProcessingModuleBuilder() = default;

AudioProcessingModuleBuilder& AudioProcessingModuleBuilder::SetConfig(const webrtc::AudioProcessing::Config& config) {
  // Held by pointer, so Create() can tell a record that was given from one that was not.
  config_ = std::make_unique<webrtc::AudioProcessing::Config>(config);
  return *this;
}
AudioProcessingModuleBuilder& AudioProcessingModuleBuilder::SetCapturePostProcessing(
    std::unique_ptr<webrtc::CustomProcessing> processing) {
  capture_post_processing_ = std::move(processing);
  return *this;
}
AudioProcessingModuleBuilder& AudioProcessingModuleBuilder::SetRenderPreProcessing(
    std::unique_ptr<webrtc::CustomProcessing> processing) {
  render_pre_processing_ = std::move(processing);
  return *this;
}
AudioProcessingModuleBuilder& AudioProcessingModuleBuilder::SetEchoControlFactory(
    std::unique_ptr<EchoCanceller3Ap3Factory> factory) {
  echo_factory_ = std::move(factory);
  return *this;
}
AudioProcessingModuleBuilder& AudioProcessingModuleBuilder::SetEchoDetector(
    rtc::scoped_refptr<webrtc::EchoDetector> detector) {
  echo_detector_ = std::move(detector);
  return *this;
}
AudioProcessingModuleBuilder& AudioProcessingModuleBuilder::SetMvxConfig(std::shared_ptr<MvxConfig> mvx_config) {
  mvx_config_ = std::move(mvx_config);
  return *this;
}
AudioProcessingModuleBuilder& AudioProcessingModuleBuilder::SetName(std::string name) {
  name_ = std::move(name);
  return *this;
}
AudioProcessingModuleBuilder& AudioProcessingModuleBuilder::SetSubmoduleMakers(SubmoduleMakers makers) {
  makers_ = std::move(makers);
  return *this;
}
AudioProcessingModuleBuilder& AudioProcessingModuleBuilder::SetStatisticsSources(
    std::shared_ptr<FactoryStatsSources> sources) {
  stats_sources_ = std::move(sources);
  return *this;
}

rtc::scoped_refptr<AudioProcessingModule> AudioProcessingModuleBuilder::Create() {
  // The makers, the name, the echo factory and the detector are copied or shared, while the two
  // processors are moved into the module. A second Create() therefore starts without them,
  // although the equaliser below may be made again.
  SubmoduleMakers makers = makers_;
  if (echo_factory_ && !makers.echo_control) {
    // The lambda holds its own shared reference, so the factory lives as long as the module's
    // makers, also after the builder is gone. A maker that was set explicitly takes precedence
    // over the factory.
    std::shared_ptr<EchoCanceller3Ap3Factory> factory = echo_factory_;
    makers.echo_control = [factory](int rate, int render, int capture) {
      return factory->CreateExtended(rate, render, capture);
    };
  }
  // The render equaliser under "qrvAecConfigV2" "rf" when no render
  // pre-processor was given: one low shelf at "rLf" Hz, slope 0.5, "rLg" dB.
  if (!render_pre_processing_) {
    // Read through GetMvxConfig(), which allows for a builder without a configuration of its own.
    const QrvAecConfigV2 aec = GetMvxConfig(mvx_config_)->GetQrvAecConfig();
    if (aec.rf) {
      EqBand band;
      band.type = static_cast<int32_t>(EqBandType::kLowShelf);
      band.frequency_hz = static_cast<float>(aec.r_lf);
      band.q = 0.5f;
      // A negative value lowers the bass of the render signal and a positive one raises it. The
      // equaliser runs ahead of the echo stages, so they see the signal as it will be played.
      band.gain_db = static_cast<float>(aec.r_lg);
      render_pre_processing_ = std::make_unique<EqProcessor>(std::vector<EqBand>{band});
    }
  }
  // The residual echo detector when none was given.
  rtc::scoped_refptr<webrtc::EchoDetector> detector =
      echo_detector_ ? echo_detector_
                     : rtc::scoped_refptr<webrtc::EchoDetector>(rtc::make_ref_counted<webrtc::ResidualEchoDetector>());
  auto apm = rtc::make_ref_counted<AudioProcessingModule>(mvx_config_, name_, std::move(makers),
                                                          std::move(capture_post_processing_),
                                                          std::move(render_pre_processing_), std::move(detector),
                                                          stats_sources_);
  // Initialised first, with 16000 Hz mono, because applying a record builds stages that need a
  // rate and a channel count. If that fails the module is released and the caller gets null.
  if (apm->Initialize() != 0) return nullptr;
  if (config_) apm->ApplyConfig(*config_);
  return apm;
}

}  // namespace vela::media::apm
