// AudioProcessingModule: our audio processing module, a
// webrtc::AudioProcessing made of the release's components (gain control,
// high-pass filter, gain controller 2, band splitters, level meters) with
// our pipeline order, our echo controllers and our submodules reached
// through submodule_contracts.h. Made by AudioProcessingModuleBuilder.
//
// Threads: the capture entries (ProcessStream, set_stream_delay_ms, the
// capture-side setters) from one capture thread, the render entries
// (ProcessReverseStream, AnalyzeReverseStream) from one render thread, the
// rest from any thread. The module has a render lock and a capture lock,
// render first when both are taken; each path runs under its own.
//
// Results: the release's entries return 0 for a processed frame whatever
// the pipeline gave (the release's transport aborts otherwise), and the
// format errors the release returns; the pipeline's result (-11 stream
// delay not set, -13 stream delay out of range, a submodule's error) is
// counted (error_count()) and logged at most once a second. Our AudioFrame
// entries return it: 0, -5 null frame, -7 bad rate, -8 bad length, -9 bad
// channel count, -11, -13 or the submodule's error.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "media_engine/audio_processing/apm/apm_config.h"
#include "media_engine/audio_processing/apm/audio_buffer_ext.h"
#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "media_engine/audio_processing/extended_echo_control.h"
#include "media_engine/audio_processing/stages/render_level.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace webrtc {
class AudioFrame;
class CaptureLevelsAdjuster;
class EchoControlMobileImpl;
class GainController2;
class HighPassFilter;
class NoiseSuppression;
class TransientSuppressor;
}  // namespace webrtc

namespace vela::media {
class MvxConfig;
class EchoCanceller3Ap3Factory;
class FactoryStatsSources;
class WebrtcStatistics;
}  // namespace vela::media

namespace vela::media::apm {

class ReleaseAgcManager;

// The capture delay line: each channel's output is its input `length`
// samples later, zeros first; one position shared by all channels.
class CaptureDelayLine {
 public:
  CaptureDelayLine(size_t num_channels, size_t length);
  void Process(float* const* channels, size_t num_channels, size_t num_frames);
  size_t length() const { return length_; }

 private:
  const size_t length_;
  std::vector<std::vector<float>> rings_;
  size_t position_ = 0;
};

// Makers of the submodules; an empty maker leaves its slot empty (the gain
// control's gives the release's, the noise suppressor's the proxy under
// "nsProxyConfig" "proxy" or "enable_qrv_noise_suppression", else
// NoiseSuppressionImpl). Tests put fakes here.
struct SubmoduleMakers {
  std::function<std::unique_ptr<webrtc::NoiseSuppression>()> noise_suppression;
  std::function<std::unique_ptr<VoiceDetection>()> voice_detection;
  std::function<std::unique_ptr<VoiceDetection>()> neural_vad;
  std::function<std::unique_ptr<MusicDetector>()> music_detector;
  std::function<std::unique_ptr<CaptureGainControl>()> gain_control;
  std::function<std::unique_ptr<AgcManager>(GainControl*)> agc_manager;
  std::function<std::unique_ptr<SnrEstimator>()> snr_level;
  std::function<std::unique_ptr<VoiceReport>()> voice_report;
  std::function<std::unique_ptr<PreAmplifier>(float initial_gain)> pre_amplifier;
  std::function<std::unique_ptr<ApmDumps>()> dumps;
  std::function<std::unique_ptr<TimingWatchdog>()> watchdog;
  std::function<std::unique_ptr<ApmStatisticsSource>()> statistics;
  // (capture rate, render channels, capture channels).
  std::function<std::unique_ptr<ExtendedEchoControl>(int, int, int)> echo_control;
  // Test only: the module's own steps by name, in the order they run.
  std::function<void(const char*)> step_trace;
};

class AudioProcessingModule : public webrtc::AudioProcessing {
 public:
  using ReleaseConfig = webrtc::AudioProcessing::Config;

  // Use the builder.
  AudioProcessingModule(std::shared_ptr<MvxConfig> mvx_config, std::string name, SubmoduleMakers makers,
                        std::unique_ptr<webrtc::CustomProcessing> capture_post_processor,
                        std::unique_ptr<webrtc::CustomProcessing> render_pre_processor,
                        rtc::scoped_refptr<webrtc::EchoDetector> echo_detector,
                        std::shared_ptr<FactoryStatsSources> stats_sources = nullptr);
  ~AudioProcessingModule() override;

  // Identity.
  int instance_number() const { return instance_number_; }
  const std::string& name() const { return name_; }

  // webrtc::AudioProcessing.
  int Initialize() override;
  int Initialize(const webrtc::ProcessingConfig& processing_config) override;
  void ApplyConfig(const ReleaseConfig& config) override;
  int proc_sample_rate_hz() const override;
  int proc_split_sample_rate_hz() const override;
  size_t num_input_channels() const override;
  size_t num_proc_channels() const override;
  size_t num_output_channels() const override;
  size_t num_reverse_channels() const override;
  void set_output_will_be_muted(bool muted) override;
  void SetRuntimeSetting(RuntimeSetting setting) override;
  bool PostRuntimeSetting(RuntimeSetting setting) override;
  int ProcessStream(const int16_t* const src, const webrtc::StreamConfig& input_config,
                    const webrtc::StreamConfig& output_config, int16_t* const dest) override;
  int ProcessStream(const float* const* src, const webrtc::StreamConfig& input_config,
                    const webrtc::StreamConfig& output_config, float* const* dest) override;
  int ProcessReverseStream(const int16_t* const src, const webrtc::StreamConfig& input_config,
                           const webrtc::StreamConfig& output_config, int16_t* const dest) override;
  int ProcessReverseStream(const float* const* src, const webrtc::StreamConfig& input_config,
                           const webrtc::StreamConfig& output_config, float* const* dest) override;
  int AnalyzeReverseStream(const float* const* data, const webrtc::StreamConfig& reverse_config) override;
  bool GetLinearAecOutput(rtc::ArrayView<std::array<float, 160>> linear_output) const override;
  void set_stream_analog_level(int level) override;
  int recommended_stream_analog_level() const override;
  int set_stream_delay_ms(int delay) override;
  int stream_delay_ms() const override;
  void set_stream_key_pressed(bool key_pressed) override;
  bool CreateAndAttachAecDump(absl::string_view file_name, int64_t max_log_size_bytes,
                              rtc::TaskQueue* worker_queue) override;
  bool CreateAndAttachAecDump(FILE* handle, int64_t max_log_size_bytes, rtc::TaskQueue* worker_queue) override;
  void AttachAecDump(std::unique_ptr<webrtc::AecDump> aec_dump) override;
  void DetachAecDump() override;
  webrtc::AudioProcessingStats GetStatistics() override;
  webrtc::AudioProcessingStats GetStatistics(bool has_remote_tracks) override;
  ReleaseConfig GetConfig() const override;

  // Our frame entries, with the pipeline's result (header comment).
  int ProcessStream(webrtc::AudioFrame* frame);
  int ProcessReverseStream(webrtc::AudioFrame* frame);

  // Our record: each changed field's step runs (an identical record does
  // nothing). The release's record (ApplyConfig) sets the fields it maps
  // and applies them the same way, re-applying the submodules' switches
  // too unless a refine switch is on; GetConfig reports what runs.
  void ApplyApmConfig(const ApmConfig& config);
  ApmConfig GetApmConfig() const;

  // Setters of our own; each stores its value (header of each).
  int SetCaptureDelayMs(int delay_ms);  // 0..200, from the next initialisation; 0
  int capture_delay_ms() const;
  void SetEchoControlEnabled(bool enabled);
  bool IsEchoControlEnabled() const;
  void SetCaptureOutputUsed(bool used);
  void SetTimingCheckEnabled(bool enabled);
  void SetAudioDump(bool enabled, const char* path);
  bool IsAudioDumpEnabled() const;
  std::string GetAudioDumpPath() const;
  void SetVoiceReportEnabled(bool enabled);
  void SetRenderGainEnabled(bool enabled);
  void SetRenderMute(bool mute);
  int SetCaptureLevels(int level, float gain);  // -1
  int GetCaptureLevels(float* levels);          // -1
  int SetCaptureLevelsEnabled(bool enabled);    // -1
  void SetMusicDetectionEnabled(bool enabled);
  // The echo controller's value query and reset while it exists and echo
  // control is active; -1 and nothing otherwise.
  int GetEchoControllerValue();
  void ResetEchoController();

  // Statistics (apm_info.h). GetStatistics() is the release's view of
  // GetApmStatistics() as of the last processed capture frame (the release
  // keeps it so: the query takes no capture lock); while apm_statistic_get is on, every processed
  // capture frame hands its record to the statistics source, made at the
  // record's apply from the registry set on `sources` (none without one:
  // logged) as "audio_processing_shared" for scenario 2, else
  // "audio_processing", registered under "shared" while statistics are on.
  ApmStatistics GetApmStatistics();
  bool GetEchoStateFlag1() const;
  bool GetEchoStateFlag2() const;
  float GetEchoStateValue() const;
  void SetStatisticsSources(std::shared_ptr<FactoryStatsSources> sources);
  ApmStatisticsSource* statistics_source() const;
  // The audio information ("enable_audio_info"): loaded from the observer at
  // each initialisation, its pre-gain tracked per frame, handed to the
  // observer after each frame with statistics. A call into the module from
  // the observer's LoadApmInfo is refused (logged): the module's locks are
  // held then.
  void SetApmInfoObserver(std::shared_ptr<ApmInfoObserver> observer);
  void GetApmInfoConfig(ApmInfo* info);
  void SetAecDelayMs(int delay_ms);  // logs the stored delay; no other effect
  ApmInfo apm_info() const;
  // The timing watchdog switched the noise suppressor to its signal
  // processing since the last initialisation.
  bool high_time_detected() const;

  // The pipeline's non-zero results so far, and the last one.
  int64_t error_count() const { return error_count_.load(); }
  int last_error() const { return last_error_.load(); }

  // The submodules, for the control and tests (null when absent).
  CaptureGainControl* gain_control() const { return gain_control_.get(); }
  AgcManager* agc_manager() const { return agc_manager_.get(); }
  webrtc::NoiseSuppression* noise_suppression() const { return noise_suppression_.get(); }
  VoiceDetection* voice_detection() const { return voice_detection_.get(); }
  ExtendedEchoControl* echo_controller() const { return echo_controller_.get(); }

 private:
  struct Formats {
    webrtc::ProcessingConfig api;
    int capture_rate = 16000;
    int split_rate = 16000;
    int render_rate = 16000;
    size_t render_channels = 1;
    bool initialised = false;
  };
  struct States {
    bool high_pass = false, echo_control_mobile = false, residual_echo = false, noise_suppressor = false,
         gain_control = false, gain_controller2 = false, pre_amplifier = false, echo_controller = false,
         voice_detector = false, transient = false, dumps = false, aec5 = false, render_gain = false;
    bool snr_level = false;  // reads the low band: the capture is split for it
    int32_t ns_enhanced = 0;
    int32_t capture_delay_ms = 0;
    std::string model_path;
    bool operator==(const States&) const = default;
  };

  int InitializeLocked(const webrtc::ProcessingConfig& config);
  int InitializeSubmodulesLocked();
  void SetCaptureOutputUsedLocked(bool used);
  void InitializeEchoControllerLocked();
  void InitializeHighPassLocked();
  void ApplyPreAmplifierLocked();
  void ApplyGainController2Locked();
  bool UpdateActiveSubmoduleStatesLocked();
  bool RefreshFrameValuesLocked(bool wait);
  States CurrentStatesLocked() const;
  size_t ProcChannelsLocked() const;
  bool CaptureMultiBandSubmodulesActive() const;
  bool CaptureMultiBandProcessingActive() const;
  bool CaptureFullBandProcessingActive() const;
  bool RenderMultiBandSubmodulesActive() const;
  bool RenderMultiBandProcessingActive() const;
  bool NeedsReinitialisation(const webrtc::StreamConfig& input, const webrtc::StreamConfig& output, bool capture) const;
  int MaybeInitialiseCapture(const webrtc::StreamConfig& input, const webrtc::StreamConfig& output);
  int MaybeInitialiseRender(const webrtc::StreamConfig& input, const webrtc::StreamConfig& output);
  // The release's capture and render entries, 16-bit or float.
  template <typename Src, typename Dest>
  int CaptureEntry(Src src, const webrtc::StreamConfig& input_config, const webrtc::StreamConfig& output_config,
                   Dest dest);
  template <typename Src, typename Dest>
  int RenderEntry(Src src, const webrtc::StreamConfig& input_config, const webrtc::StreamConfig& output_config,
                  Dest dest);
  int ProcessCaptureLocked();
  // A capture frame's statistics, taken under the capture lock and handed
  // to the source and the observer when destroyed: declared before the
  // capture lock's guard, it outlives the guard.
  struct FrameStatistics {
    FrameStatistics() = default;
    FrameStatistics(const FrameStatistics&) = delete;
    FrameStatistics& operator=(const FrameStatistics&) = delete;
    ~FrameStatistics();
    std::shared_ptr<ApmStatisticsSource> source;
    ApmStatistics record;
    std::shared_ptr<ApmInfoObserver> observer;
    ApmInfo info;
  };
  void TakeFrameStatisticsLocked(FrameStatistics* out);
  // The release's view, as the release keeps it: taken after each processed
  // capture frame, read by GetStatistics under its own lock.
  void UpdateReleaseStatisticsLocked();
  ApmStatistics GetApmStatisticsLocked();
  // With `refine`: the source a module with the refine switches makes at
  // construction, named after it and not registered.
  std::unique_ptr<ApmStatisticsSource> MakeStatisticsSourceLocked(bool refine = false);
  // Drops a source whose registry is no longer the one set, and makes one
  // of the same kind for the current registry.
  void RenewStatisticsSourceLocked();
  void CheckTimingLocked();
  void LoadApmInfoLocked();
  // True (and logged) when called from this module's LoadApmInfo.
  bool RefusedInLoad(const char* entry) const;
  int ProcessRenderLocked();
  void EmptyRenderQueues();
  void HandleCaptureRuntimeSettings();
  int FinishCapture(int result);
  void Trace(const char* step) const {
    if (makers_.step_trace) makers_.step_trace(step);
  }
  bool ManagerInUse() const;
  // The maker's manager, else ours by the neural gain flags ("qrvG2Config"
  // "en": AgcManagerDirect3, "qrvGConfigV2" "nm": AgcManagerDirect2), else
  // the release's over the release's gain control (none over another).
  std::unique_ptr<AgcManager> MakeAgcManagerLocked();
  // An echo controller is made: the factory's, or the release's AEC3 while
  // the release's configuration asks for echo cancellation.
  bool EchoControllerEnabled() const { return makers_.echo_control || release_aec3_; }
  std::unique_ptr<ExtendedEchoControl> MakeEchoController(int rate, int render_channels, int capture_channels);
  void ApplyReleaseStagesLocked(bool initialise);
  void ApplyRecordLocked(const ApmConfig& config, bool all);

  // Identity and configuration.
  const int instance_number_;
  const std::string name_;
  const std::shared_ptr<MvxConfig> mvx_config_;
  const SubmoduleMakers makers_;
  // Each entry processes with subnormal floats flushed to zero, as the
  // release's does: AEC3's filters decaying in render silence otherwise
  // reach subnormals, which cost several times the normal arithmetic. Off
  // under the release's own kill switch.
  const bool flush_subnormals_;

  mutable std::mutex render_mutex_;
  mutable std::mutex capture_mutex_;
  // The noise suppressors' lock: recursive, as a selector holds it while it
  // calls the suppressor it owns. Declared before them, so it outlives them.
  std::recursive_mutex ns_lock_;

  // Guarded by both locks (written with both, read with either).
  ApmConfig config_;
  ReleaseConfig release_config_;
  Formats formats_;
  States states_;
  bool first_states_update_ = true;
  bool reinitialise_ = false;  // at the next capture frame
  bool echo_control_active_ = false;
  bool dumps_enabled_ = false;
  std::string dump_path_;
  bool render_gain_enabled_ = false;
  RenderMute render_mute_;  // its state: set under both locks, run under the render lock
  bool output_will_be_muted_ = false;
  bool capture_output_used_ = true;
  int capture_delay_ms_ = 0;

  // The configuration values each capture frame compares (a change
  // re-initialises), re-read when the configuration's generation moved.
  struct FrameValues {
    std::string model_path;
    int32_t ns_enhanced = 0;
    bool aec5 = false;
  };
  FrameValues frame_values_;
  uint64_t frame_values_generation_ = 0;

  // Flags read at construction.
  const bool multi_channel_fix_;
  const bool neural_gain_;
  const bool second_neural_gain_;  // "qrvG2Config" "en"
  const bool early_agc_;
  const bool neural_vad_flag_;
  const bool oryx_vad_flag_;  // "audio_oryx_vad": the voice detector's flag feeds the report
  const bool pre_gain_dump_;
  const bool nn_vad_dump_;
  const bool capture_output_flag_;
  const int max_stream_delay_ms_;
  bool aec_level_flag_ = false;
  bool ns_full_band_flag_ = false;
  // gain_controller1.analog_gain_controller.enabled, on from the start as in
  // the release's record: the engine writes back what GetConfig reports.
  bool experimental_agc_ = ReleaseConfig().gain_controller1.analog_gain_controller.enabled;
  bool release_aec3_ = false;  // no factory, echo_canceller.enabled without mobile mode  // "nsDspConfig" "dspv2", at
                               // each initialisation

  // Submodules.
  std::unique_ptr<CaptureGainControl> gain_control_;
  std::unique_ptr<webrtc::NoiseSuppression> noise_suppression_;
  std::unique_ptr<VoiceDetection> voice_detection_;
  std::unique_ptr<VoiceDetection> neural_vad_;
  std::unique_ptr<MusicDetector> music_detector_;
  std::unique_ptr<AgcManager> agc_manager_;
  ReleaseAgcManager* release_agc_ = nullptr;  // agc_manager_ when it is the release's (it has the input volume)
  std::unique_ptr<SnrEstimator> snr_level_;
  std::unique_ptr<VoiceReport> voice_report_;
  std::unique_ptr<PreAmplifier> pre_amplifier_;
  std::unique_ptr<ApmDumps> dumps_;
  std::unique_ptr<TimingWatchdog> watchdog_;
  // Shared with a frame's statistics handed over after the capture lock:
  // a source replaced meanwhile lives until that hand-over ends.
  std::shared_ptr<ApmStatisticsSource> statistics_;
  // The registry statistics_ was made for (none for a maker's source); a
  // source whose registry is gone or replaced is made anew before it
  // registers again.
  std::weak_ptr<WebrtcStatistics> statistics_registry_;
  bool statistics_from_registry_ = false;
  bool statistics_refine_ = false;
  std::unique_ptr<ExtendedEchoControl> echo_controller_;
  std::unique_ptr<webrtc::HighPassFilter> high_pass_;
  std::unique_ptr<webrtc::EchoControlMobileImpl> echo_control_mobile_;
  std::unique_ptr<webrtc::CaptureLevelsAdjuster> levels_adjuster_;
  std::unique_ptr<webrtc::TransientSuppressor> transient_suppressor_;
  std::unique_ptr<webrtc::GainController2> gain_controller2_;
  std::unique_ptr<CaptureDelayLine> delay_line_;
  std::unique_ptr<CaptureGainControl> render_gain_control_;
  std::unique_ptr<webrtc::CustomProcessing> capture_post_processor_;
  std::unique_ptr<webrtc::CustomProcessing> render_pre_processor_;
  rtc::scoped_refptr<webrtc::EchoDetector> echo_detector_;

  // Capture state (capture lock).
  std::unique_ptr<AudioBufferExt> capture_buffer_;
  std::unique_ptr<AudioBufferExt> render_buffer_;
  int stream_delay_ms_ = 0;
  bool stream_delay_set_ = false;
  int delay_offset_ms_ = 0;
  bool echo_path_gain_change_ = false;
  int previous_analog_level_ = -1;
  int analog_level_ = 0;
  bool echo_flag_ = false;
  bool first_capture_ = true;
  bool first_render_ = true;
  int input_level_ = 127;
  int output_level_ = 127;
  int render_level_ = 127;
  bool key_pressed_ = false;
  size_t processed_channels_ = 1;  // the channel count the filters were made for

  // Render-to-capture queues.
  std::mutex queue_mutex_;
  std::deque<std::vector<int16_t>> gain_render_queue_;  // guarded by queue_mutex_
  std::deque<std::vector<int16_t>> aecm_render_queue_;  // guarded by queue_mutex_
  std::deque<std::vector<float>> echo_detector_queue_;  // guarded by queue_mutex_
  std::mutex settings_mutex_;
  std::deque<RuntimeSetting> capture_settings_;  // guarded by settings_mutex_
  std::deque<RuntimeSetting> render_settings_;   // guarded by settings_mutex_

  // Statistics, watchdog and audio information.
  std::shared_ptr<FactoryStatsSources> stats_sources_;  // both locks
  bool no_registry_logged_ = false;
  bool audio_info_flag_ = false;    // "enable_audio_info", read at construction
  bool pre_gain_read_if_ = false;   // "AudioPreGainConfig" "readIf", read at construction
  ApmInfo apm_info_;                // capture lock (written at initialisation under both)
  float last_pre_gain_seen_ = -1.0f;
  bool echo_state_flag_1_ = false;  // capture lock
  bool echo_state_flag_2_ = false;
  float echo_state_value_ = 0.0f;
  std::atomic<int> render_level_seen_{127};  // the render path's, read by the capture path
  int32_t timing_threshold_ms_ = 10;  // capture lock
  bool high_time_ = false;
  int timing_frames_ = 0;
  std::mutex release_stats_mutex_;
  webrtc::AudioProcessingStats release_stats_;  // release_stats_mutex_
  mutable std::mutex observer_mutex_;
  std::weak_ptr<ApmInfoObserver> observer_;  // observer_mutex_

  std::atomic<int64_t> error_count_{0};
  std::atomic<int> last_error_{0};
  int64_t last_error_log_ms_ = -1000000;  // capture lock
};

// The release builder's inputs, our configuration and a name.
class AudioProcessingModuleBuilder {
 public:
  AudioProcessingModuleBuilder();
  ~AudioProcessingModuleBuilder();

  AudioProcessingModuleBuilder& SetConfig(const webrtc::AudioProcessing::Config& config);
  AudioProcessingModuleBuilder& SetCapturePostProcessing(std::unique_ptr<webrtc::CustomProcessing> processing);
  AudioProcessingModuleBuilder& SetRenderPreProcessing(std::unique_ptr<webrtc::CustomProcessing> processing);
  // Our factory: AEC4 or AEC3 by "qrvAecConfigV2" "ver".
  AudioProcessingModuleBuilder& SetEchoControlFactory(std::unique_ptr<EchoCanceller3Ap3Factory> factory);
  AudioProcessingModuleBuilder& SetEchoDetector(rtc::scoped_refptr<webrtc::EchoDetector> detector);
  AudioProcessingModuleBuilder& SetMvxConfig(std::shared_ptr<MvxConfig> mvx_config);
  AudioProcessingModuleBuilder& SetName(std::string name);
  AudioProcessingModuleBuilder& SetSubmoduleMakers(SubmoduleMakers makers);
  // The factory's statistics sources, whose registry the module's
  // statistics source registers with.
  AudioProcessingModuleBuilder& SetStatisticsSources(std::shared_ptr<FactoryStatsSources> sources);

  // Null when the first Initialize fails.
  rtc::scoped_refptr<AudioProcessingModule> Create();

 private:
  std::unique_ptr<webrtc::AudioProcessing::Config> config_;
  std::unique_ptr<webrtc::CustomProcessing> capture_post_processing_;
  std::unique_ptr<webrtc::CustomProcessing> render_pre_processing_;
  std::shared_ptr<EchoCanceller3Ap3Factory> echo_factory_;
  rtc::scoped_refptr<webrtc::EchoDetector> echo_detector_;
  std::shared_ptr<MvxConfig> mvx_config_;
  std::string name_;
  SubmoduleMakers makers_;
  std::shared_ptr<FactoryStatsSources> stats_sources_;
};

}  // namespace vela::media::apm
