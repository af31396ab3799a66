/*
 * Carries out the audio processing switches, the signal volumes and the capture dump for the local
 * audio path. The media engine is handed an EngineModule, a wrapper around a plain processing
 * module and optionally a second one with an echo canceller; it picks whose capture is used and
 * keeps the engine's configuration writes from undoing members the control has changed. Control
 * codes end in a configuration change, in a setting of our own modules, or in the playout mixer.
 * Two locks are involved: the control's mutex_ is taken first, the wrapper's inside it. Audio
 * threads take neither in the wrapper and read the echo switch from an atomic.
 */
#include "sdk/base/audio_engine/audio_processing_control.h"

#include <array>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "modules/audio_processing/include/aec_dump.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/audio_processing/detectors/engine_detectors.h"
#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"
#include "media_engine/audio_processing/oryx/noise_suppression_oryx.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "media_engine/rtc_base/checked_wav_writer.h"
#include "sdk/base/audio_engine/playout_gain_mixer.h"

namespace zuv::base {
namespace {

// The cast comes before the division, so fractions survive: kUnityVolume gives 1.0, half of it
// 0.5.
float GainOf(int32_t volume) {
  return static_cast<float>(volume) / PlayoutGainMixer::kUnityVolume;
}

// One comparison covers both ends, because a negative volume turns into a huge unsigned number: -1
// becomes 4294967295 and is refused.
bool InVolumeRange(int32_t volume) {
  return static_cast<uint32_t>(volume) <= static_cast<uint32_t>(PlayoutGainMixer::kMaxVolume);
}

using vela::media::apm::AudioProcessingModule;

// Names for codes that are known but could not be carried out; null means the code itself is
// unknown, which the caller logs as a warning instead.
const char* UnsupportedName(int32_t code) {
  switch (code) {
    case kControlVadReport: return "vad report";
    case kControlRenderAgc: return "render agc";
    case kControlMusicDetection: return "music detection";
    case kControlSpeechMode: return "music mode";
    default: return nullptr;
  }
}

using Config = webrtc::AudioProcessing::Config;

// The members of the configuration one by one (a nested record as one
// member where the record compares itself), for telling which members a
// write changed.
struct ConfigMember {
  // Plain function pointers suffice since the lambdas capture nothing, which also lets the table
  // be constexpr. Comparison is by exact value, so writing a value already held is no change.
  bool (*same)(const Config& a, const Config& b);
  void (*copy)(Config& to, const Config& from);
};

// Turns one member path into its compare and copy pair, so the two cannot name different members.
#define VELA_CONFIG_MEMBER(path)                                           \
  ConfigMember {                                                           \
    [](const Config& a, const Config& b) { return a.path == b.path; },     \
        [](Config& to, const Config& from) { to.path = from.path; }        \
  }

// Counted from zero: three pipeline entries come before it. An entry inserted above it moves the
// position, and the constant must move along, or the constructor would protect the wrong member.
constexpr size_t kCaptureLevelAdjustment = 3;  // index in kConfigMembers
// The length of this table also sizes switched_. A configuration member that is not listed cannot
// be protected: the engine's next write replaces it. A record listed whole, such as
// gain_controller2, is protected whole as soon as one of its fields changes.
constexpr auto kConfigMembers = std::to_array<ConfigMember>({
    VELA_CONFIG_MEMBER(pipeline.maximum_internal_processing_rate),
    VELA_CONFIG_MEMBER(pipeline.multi_channel_render),
    VELA_CONFIG_MEMBER(pipeline.multi_channel_capture),
    VELA_CONFIG_MEMBER(capture_level_adjustment),
    VELA_CONFIG_MEMBER(pre_amplifier.enabled),
    VELA_CONFIG_MEMBER(pre_amplifier.fixed_gain_factor),
    VELA_CONFIG_MEMBER(high_pass_filter.enabled),
    VELA_CONFIG_MEMBER(high_pass_filter.apply_in_full_band),
    VELA_CONFIG_MEMBER(echo_canceller.enabled),
    VELA_CONFIG_MEMBER(echo_canceller.mobile_mode),
    VELA_CONFIG_MEMBER(echo_canceller.export_linear_aec_output),
    VELA_CONFIG_MEMBER(echo_canceller.enforce_high_pass_filtering),
    VELA_CONFIG_MEMBER(noise_suppression.enabled),
    VELA_CONFIG_MEMBER(noise_suppression.level),
    VELA_CONFIG_MEMBER(noise_suppression.analyze_linear_aec_output_when_available),
    VELA_CONFIG_MEMBER(transient_suppression.enabled),
    VELA_CONFIG_MEMBER(gain_controller1.enabled),
    VELA_CONFIG_MEMBER(gain_controller1.mode),
    VELA_CONFIG_MEMBER(gain_controller1.target_level_dbfs),
    VELA_CONFIG_MEMBER(gain_controller1.compression_gain_db),
    VELA_CONFIG_MEMBER(gain_controller1.enable_limiter),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.enabled),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.startup_min_volume),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipped_level_min),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.enable_digital_adaptive),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipped_level_step),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipped_ratio_threshold),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipped_wait_frames),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipping_predictor.enabled),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipping_predictor.mode),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipping_predictor.window_length),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipping_predictor.reference_window_length),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipping_predictor.reference_window_delay),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipping_predictor.clipping_threshold),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipping_predictor.crest_factor_margin),
    VELA_CONFIG_MEMBER(gain_controller1.analog_gain_controller.clipping_predictor.use_predicted_step),
    VELA_CONFIG_MEMBER(gain_controller2),
});
#undef VELA_CONFIG_MEMBER

// The echo module's capture post-processor: the capture stage, run only on
// the frames whose capture is used.
class UsedCaptureOnly : public webrtc::CustomProcessing {
 public:
  // The flag is shared because two objects use it: this processor, owned by the echo module, reads
  // it, and the wrapper sets it before each capture frame.
  UsedCaptureOnly(std::unique_ptr<webrtc::CustomProcessing> stage, std::shared_ptr<std::atomic<bool>> used)
      : stage_(std::move(stage)), used_(std::move(used)) {}
  // Passed on whatever the flag says, so the stage knows the format when the echo module's capture
  // comes into use.
  void Initialize(int sample_rate_hz, int num_channels) override { stage_->Initialize(sample_rate_hz, num_channels); }
  void Process(webrtc::AudioBuffer* audio) override {
    // Skipped while the plain module supplies the capture; that module has its own processor on
    // the same stage, and one frame would otherwise pass the stage twice.
    if (used_->load(std::memory_order_relaxed)) stage_->Process(audio);
  }
  std::string ToString() const override { return stage_->ToString(); }
  void SetRuntimeSetting(webrtc::AudioProcessing::RuntimeSetting setting) override {
    stage_->SetRuntimeSetting(setting);
  }

 private:
  const std::unique_ptr<webrtc::CustomProcessing> stage_;
  const std::shared_ptr<std::atomic<bool>> used_;
};

}  // namespace

// What the media engine is handed: the module, with its configuration
// writes kept from undoing the control's switches. The control's writes and
// the engine's take the same lock, which the engine may hold longer than the
// control lives. With an echo module the capture used is the one of the
// module echo_canceller.enabled names (see the header); a call that changes
// state reaches both, a query goes to the one whose capture is used.
class AudioProcessingControl::EngineModule : public webrtc::AudioProcessing {
 public:
  // The members are set in the order of their declaration: ours_ looks at plain_ and echo_, so it
  // has to stay declared after them. The echo switch is read from the plain module here, before
  // the first Write turns that module's canceller off.
  EngineModule(rtc::scoped_refptr<webrtc::AudioProcessing> plain, std::shared_ptr<CapturePostProcessingStage> stage,
               EchoModule echo)
      : plain_(std::move(plain)),
        echo_(std::move(echo.apm)),
        stage_(std::move(stage)),
        capture_used_(std::move(echo.capture_used)),
        ours_{dynamic_cast<AudioProcessingModule*>(plain_.get()), dynamic_cast<AudioProcessingModule*>(echo_.get())},
        echo_on_(plain_->GetConfig().echo_canceller.enabled) {
    // Protected from the start, because a recording volume normally arrives as a runtime setting
    // and would not show up as a change in Modify.
    switched_[kCaptureLevelAdjustment] = true;  // the recording volume's
    // No lock is needed, as nobody else has the object yet. If the plain module came with its
    // canceller enabled, it ends up disabled there and enabled in the echo module, while echo_on_
    // stays true.
    if (echo_) Write(plain_->GetConfig());  // the plain module's as the modules were handed over
  }

  // The control's read-modify-write; the members it changes count as
  // switched from now on.
  void Modify(const std::function<void(Config&)>& change) {
    // The lock spans reading, changing and writing, so an engine write cannot slip in between and
    // get lost or win by accident.
    std::lock_guard<std::mutex> lock(mutex_);
    const Config before = GetConfig();
    Config after = before;
    change(after);
    // Example: with noise suppression on, a change that turns it off marks that one member; a
    // change that sets it on again marks nothing and leaves the member to the engine. Marks are
    // set here and never cleared.
    for (size_t i = 0; i < kConfigMembers.size(); ++i)
      if (!kConfigMembers[i].same(before, after)) switched_[i] = true;
    Write(after);
  }

  // The engine's write: the switched members keep their current values.
  void ApplyConfig(const Config& config) override {
    // Example: after a switch turned echo cancellation off, an engine write asking for echo
    // cancellation on and noise suppression off results in both off, provided noise suppression
    // was not switched.
    std::lock_guard<std::mutex> lock(mutex_);
    const Config current = GetConfig();
    Config merged = config;
    for (size_t i = 0; i < kConfigMembers.size(); ++i)
      if (switched_[i]) kConfigMembers[i].copy(merged, current);
    Write(merged);
  }
  // Takes no lock, because Modify and ApplyConfig call it while holding mutex_, which is not
  // recursive.
  Config GetConfig() const override {
    if (!echo_) return plain_->GetConfig();
    // The echo module's own flag is constantly true, so the switch as last written is put in its
    // place; callers see one configuration as if there were a single module.
    Config config = echo_->GetConfig();
    config.echo_canceller.enabled = echo_on_.load(std::memory_order_relaxed);
    return config;
  }

  // Calls each of the two modules that is ours (under the configuration's
  // lock, so that a change of our record and the engine's write do not
  // undo each other); false when neither is.
  bool Ours(const std::function<void(AudioProcessingModule&)>& call) {
    // The callback runs with the lock held, so it must not come back through Modify, ApplyConfig
    // or Ours on this object; it would wait for itself.
    std::lock_guard<std::mutex> lock(mutex_);
    bool any = false;
    for (AudioProcessingModule* m : ours_) {
      if (!m) continue;
      call(*m);
      any = true;
    }
    return any;
  }

  // The module whose capture is used now.
  webrtc::AudioProcessing& Capture() const {
    // Without an echo module the plain one answers whatever the switch says.
    return echo_ && echo_on_.load(std::memory_order_relaxed) ? *echo_ : *plain_;
  }

  int Initialize() override {
    // The plain module goes first; if it fails, its error is returned and the echo module is left
    // alone. Otherwise the echo module's result decides.
    const int result = plain_->Initialize();
    return echo_ && result == kNoError ? echo_->Initialize() : result;
  }
  int Initialize(const webrtc::ProcessingConfig& processing_config) override {
    const int result = plain_->Initialize(processing_config);
    return echo_ && result == kNoError ? echo_->Initialize(processing_config) : result;
  }
  int proc_sample_rate_hz() const override { return Capture().proc_sample_rate_hz(); }
  int proc_split_sample_rate_hz() const override { return Capture().proc_split_sample_rate_hz(); }
  size_t num_input_channels() const override { return Capture().num_input_channels(); }
  size_t num_proc_channels() const override { return Capture().num_proc_channels(); }
  size_t num_output_channels() const override { return Capture().num_output_channels(); }
  size_t num_reverse_channels() const override { return Capture().num_reverse_channels(); }
  void set_output_will_be_muted(bool muted) override {
    Both([&](webrtc::AudioProcessing& m) { m.set_output_will_be_muted(muted); });
  }
  void SetRuntimeSetting(RuntimeSetting setting) override {
    Both([&](webrtc::AudioProcessing& m) { m.SetRuntimeSetting(setting); });
  }
  bool PostRuntimeSetting(RuntimeSetting setting) override {
    bool posted = true;
    // The call stands left of &&, so the second module gets the setting even when the first
    // refused it. The result is true when no module refused.
    Both([&](webrtc::AudioProcessing& m) { posted = m.PostRuntimeSetting(setting) && posted; });
    return posted;
  }
  // The capture thread's (ProcessCapture).
  int ProcessStream(const int16_t* const src, const webrtc::StreamConfig& input_config,
                    const webrtc::StreamConfig& output_config, int16_t* const dest) override {
    // The stage's block counter is compared before and after to learn whether a module's
    // post-processor ran it. An unchanged count means it was skipped for this frame; running the
    // stage in the other case would apply its steps twice.
    const uint64_t before = stage_ ? stage_->processed_blocks() : 0;
    const int result = ProcessCapture(src, input_config, output_config, dest);
    // Told its output is unused (a held mute under
    // "captureOutputUsageConfigv2"), the module skips its post-processor:
    // the stage's steps, the mute among them, run on what it hands back.
    if (stage_ && result == kNoError && stage_->processed_blocks() == before)
      stage_->ProcessBlock(dest, output_config.num_frames(), output_config.num_channels(),
                           output_config.sample_rate_hz());
    return result;
  }
  int ProcessStream(const float* const* src, const webrtc::StreamConfig& input_config,
                    const webrtc::StreamConfig& output_config, float* const* dest) override {
    if (!echo_) return plain_->ProcessStream(src, input_config, output_config, dest);
    // The switch is read once per frame, so the flag for the stage and the choice of module agree
    // even if a write changes it meanwhile.
    const bool on = echo_on_.load(std::memory_order_relaxed);
    capture_used_->store(on, std::memory_order_relaxed);
    if (on) return echo_->ProcessStream(src, input_config, output_config, dest);
    // The echo module works on a copy and writes to a buffer nobody reads, so the caller's frame
    // reaches the plain module unaltered, also when source and destination are the same memory.
    float_in_.Copy(src, input_config);
    float_out_.Size(output_config);
    echo_->ProcessStream(float_in_.pointers.data(), input_config, output_config, float_out_.pointers.data());
    return plain_->ProcessStream(src, input_config, output_config, dest);
  }
  // The far end as the plain module gives it back (echo control adds
  // nothing to it); the echo module only analyses it.
  int ProcessReverseStream(const int16_t* const src, const webrtc::StreamConfig& input_config,
                           const webrtc::StreamConfig& output_config, int16_t* const dest) override {
    if (echo_) {
      // The 16-bit render call has no analyse-only form, so the output goes to a scratch buffer.
      // The echo module runs first: a caller processing in place would otherwise show it the far
      // end after the plain module had written over it.
      render_scratch_.resize(output_config.num_samples());
      echo_->ProcessReverseStream(src, input_config, output_config, render_scratch_.data());
    }
    return plain_->ProcessReverseStream(src, input_config, output_config, dest);
  }
  int ProcessReverseStream(const float* const* src, const webrtc::StreamConfig& input_config,
                           const webrtc::StreamConfig& output_config, float* const* dest) override {
    // For float frames the analyse-only call exists, so no scratch buffer is needed.
    if (echo_) echo_->AnalyzeReverseStream(src, input_config);
    return plain_->ProcessReverseStream(src, input_config, output_config, dest);
  }
  int AnalyzeReverseStream(const float* const* data, const webrtc::StreamConfig& reverse_config) override {
    if (echo_) echo_->AnalyzeReverseStream(data, reverse_config);
    return plain_->AnalyzeReverseStream(data, reverse_config);
  }
  bool GetLinearAecOutput(rtc::ArrayView<std::array<float, 160>> linear_output) const override {
    return Capture().GetLinearAecOutput(linear_output);
  }
  void set_stream_analog_level(int level) override {
    Both([&](webrtc::AudioProcessing& m) { m.set_stream_analog_level(level); });
  }
  int recommended_stream_analog_level() const override { return Capture().recommended_stream_analog_level(); }
  // Both modules learn the delay, since either may supply the capture next, but only the plain
  // module's result is returned.
  int set_stream_delay_ms(int delay) override {
    if (echo_) echo_->set_stream_delay_ms(delay);
    return plain_->set_stream_delay_ms(delay);
  }
  int stream_delay_ms() const override { return Capture().stream_delay_ms(); }
  void set_stream_key_pressed(bool key_pressed) override {
    Both([&](webrtc::AudioProcessing& m) { m.set_stream_key_pressed(key_pressed); });
  }
  // A dump records the module that processes the capture when it starts.
  bool CreateAndAttachAecDump(absl::string_view file_name, int64_t max_log_size_bytes,
                              rtc::TaskQueue* worker_queue) override {
    return Capture().CreateAndAttachAecDump(file_name, max_log_size_bytes, worker_queue);
  }
  bool CreateAndAttachAecDump(FILE* handle, int64_t max_log_size_bytes, rtc::TaskQueue* worker_queue) override {
    return Capture().CreateAndAttachAecDump(handle, max_log_size_bytes, worker_queue);
  }
  void AttachAecDump(std::unique_ptr<webrtc::AecDump> aec_dump) override {
    Capture().AttachAecDump(std::move(aec_dump));
  }
  // Goes to both modules, because the echo switch may have changed since the dump was attached and
  // the current capture module need not be the one recording.
  void DetachAecDump() override {
    Both([](webrtc::AudioProcessing& m) { m.DetachAecDump(); });
  }
  webrtc::AudioProcessingStats GetStatistics() override { return Capture().GetStatistics(); }
  webrtc::AudioProcessingStats GetStatistics(bool has_remote_tracks) override {
    return Capture().GetStatistics(has_remote_tracks);
  }

 private:
  // A deinterleaved copy of the capture.
  struct FloatFrames {
    // Pointers are set again at each call, as a resize may move the samples. For an unchanged
    // format the vectors keep their size and nothing is allocated.
    void Size(const webrtc::StreamConfig& config) {
      channels.resize(config.num_channels());
      pointers.resize(config.num_channels());
      for (size_t c = 0; c < channels.size(); ++c) {
        channels[c].resize(config.num_frames());
        pointers[c] = channels[c].data();
      }
    }
    void Copy(const float* const* src, const webrtc::StreamConfig& config) {
      Size(config);
      for (size_t c = 0; c < channels.size(); ++c) std::copy(src[c], src[c] + config.num_frames(), pointers[c]);
    }
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
  };
  // The capture through the module whose capture is used; while echo
  // control is off the echo module processes a copy first, its capture
  // stage passed.
  int ProcessCapture(const int16_t* const src, const webrtc::StreamConfig& input_config,
                     const webrtc::StreamConfig& output_config, int16_t* const dest) {
    // Runs on the capture thread without the configuration lock. The flag is stored before the
    // echo module is called, because that module's post-processor reads it during the call.
    if (!echo_) return plain_->ProcessStream(src, input_config, output_config, dest);
    const bool on = echo_on_.load(std::memory_order_relaxed);
    capture_used_->store(on, std::memory_order_relaxed);
    if (on) return echo_->ProcessStream(src, input_config, output_config, dest);
    // While echo control is off the echo module still sees each capture frame, so after switching
    // on, the canceller has already followed the signal. Its result code is dropped: a failure on
    // the copy does not fail the frame.
    capture_in_.assign(src, src + input_config.num_samples());
    capture_out_.resize(output_config.num_samples());
    echo_->ProcessStream(capture_in_.data(), input_config, output_config, capture_out_.data());
    return plain_->ProcessStream(src, input_config, output_config, dest);
  }
  void Both(const std::function<void(webrtc::AudioProcessing&)>& call) {
    call(*plain_);
    if (echo_) call(*echo_);
  }
  // Under mutex_ (or from the constructor).
  void Write(const Config& config) {
    // With two modules the switch never reaches them as such: the echo module gets the
    // configuration with its canceller on, the plain module the same with it off, and echo_on_
    // remembers the wish. It is stored last, when both modules have been given the new
    // configuration. Turning echo control off thus changes which capture is used, and neither
    // canceller is started or stopped.
    if (!echo_) {
      plain_->ApplyConfig(config);
      return;
    }
    Config module = config;
    module.echo_canceller.enabled = true;
    echo_->ApplyConfig(module);
    module.echo_canceller.enabled = false;
    plain_->ApplyConfig(module);
    echo_on_.store(config.echo_canceller.enabled, std::memory_order_relaxed);
  }

  const rtc::scoped_refptr<webrtc::AudioProcessing> plain_;
  const rtc::scoped_refptr<webrtc::AudioProcessing> echo_;  // may be null
  const std::shared_ptr<CapturePostProcessingStage> stage_;  // may be null
  const std::shared_ptr<std::atomic<bool>> capture_used_;  // set with echo_
  const std::array<AudioProcessingModule*, 2> ours_;       // plain_ and echo_ when ours, else null
  // Atomic because the audio threads read it for each frame without taking mutex_.
  std::atomic<bool> echo_on_;                              // echo_canceller.enabled as written
  std::mutex mutex_;
  std::array<bool, kConfigMembers.size()> switched_{};  // guarded by mutex_
  std::vector<int16_t> render_scratch_;                 // the render thread's
  std::vector<int16_t> capture_in_, capture_out_;       // the capture thread's
  FloatFrames float_in_, float_out_;                    // the capture thread's
};

// The capture dump: the processed capture as a 16-bit WAV file. The file is
// opened with the first block (its format is known only then); blocks of
// another format are dropped rather than corrupt the file. A file that
// cannot be made or written stops the dump with one error line; the capture
// goes on.
class AudioProcessingControl::WavDump : public webrtc::AudioTrackSinkInterface {
 public:
  explicit WavDump(std::string file) : file_(std::move(file)) {}

  void OnData(const void* audio_data,
              int /*bits_per_sample*/,
              int sample_rate,
              size_t number_of_channels,
              size_t number_of_frames) override {
    // Once stopped, the dump ignores all further blocks; blocks without data, channels or a valid
    // rate cannot define a format and are passed over.
    if (stopped_ || !audio_data || number_of_channels == 0 || sample_rate <= 0) return;
    if (!writer_.is_open()) {
      if (!writer_.Open(file_, sample_rate, number_of_channels)) {
        VELA_LOG(ERROR) << "Lighting: cannot make " << file_ << ", the dump stops";
        stopped_ = true;
        return;
      }
      rate_ = sample_rate;
      channels_ = number_of_channels;
    }
    // Example: when the first block is 48000 Hz mono, a later block at 16000 Hz is skipped, and
    // writing resumes with the next 48000 Hz mono block.
    if (sample_rate != rate_ || number_of_channels != channels_) return;
    // The length is in samples over all channels: 480 frames of 2 channels are 960. The data is
    // read as 16-bit whatever sample width the caller states.
    if (!writer_.Write(static_cast<const int16_t*>(audio_data),
                       number_of_channels * number_of_frames)) {
      VELA_LOG(ERROR) << "Lighting: writing " << file_ << " failed after "
                      << writer_.data_bytes() << " bytes, the dump stops";
      stopped_ = true;
    }
  }

 private:
  const std::string file_;
  vela::base::CheckedWavWriter writer_;
  bool stopped_ = false;
  int rate_ = 0;
  size_t channels_ = 0;
};

// Returns null when the builder cannot create a module; a control made with null then refuses
// configuration calls. The neural suppressors are installed before the builder runs, so they are
// there when the module is created.
rtc::scoped_refptr<webrtc::AudioProcessing> AudioProcessingControl::BuildModule(
    const std::shared_ptr<CapturePostProcessingStage>& stage, Detectors detectors) {
  vela::media::apm::InstallEngineNeuralSuppressors();
  vela::media::apm::AudioProcessingModuleBuilder builder;
  builder.SetMvxConfig(vela::media::GetMvxConfig());
  builder.SetSubmoduleMakers(vela::media::apm::WithDetectorMakers({}, vela::media::GetMvxConfig(),
                                                                  std::move(detectors.events), detectors.reports));
  if (stage) builder.SetCapturePostProcessing(stage->MakeProcessor());
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
  if (!apm) return nullptr;
  Config config = apm->GetConfig();
  // With the level adjustment on from the beginning, a recording volume can be sent as a runtime
  // setting and needs no configuration write.
  config.capture_level_adjustment.enabled = true;
  apm->ApplyConfig(config);
  return apm;
}

AudioProcessingControl::EchoModule AudioProcessingControl::BuildEchoModule(
    const std::shared_ptr<CapturePostProcessingStage>& stage, std::shared_ptr<vela::media::MvxConfig> mvx_config,
    Detectors detectors) {
  // Starts false: until the first frame passes through the wrapper, the echo module's capture
  // counts as unused and its stage is skipped.
  EchoModule echo{nullptr, std::make_shared<std::atomic<bool>>(false)};
  vela::media::apm::InstallEngineNeuralSuppressors();
  vela::media::apm::AudioProcessingModuleBuilder builder;
  // A null configuration falls back to the process-wide one, here and for the detectors. The
  // parameter is moved away only in the echo control factory below, after its last use.
  builder.SetMvxConfig(mvx_config ? mvx_config : vela::media::GetMvxConfig());
  builder.SetSubmoduleMakers(vela::media::apm::WithDetectorMakers(
      {}, mvx_config ? mvx_config : vela::media::GetMvxConfig(), std::move(detectors.events), detectors.reports));
  if (stage) builder.SetCapturePostProcessing(std::make_unique<UsedCaptureOnly>(stage->MakeProcessor(), echo.capture_used));
  // No echo switch: the canceller runs whenever the module processes.
  builder.SetEchoControlFactory(std::make_unique<vela::media::EchoCanceller3Ap3Factory>(
      webrtc::EchoCanceller3Config(), std::move(mvx_config)));
  echo.apm = builder.Create();
  // An empty result holds neither module nor flag. The wrapper then works with the plain module
  // alone and does not touch the flag.
  if (!echo.apm) return {};
  Config config = echo.apm->GetConfig();
  config.capture_level_adjustment.enabled = true;
  echo.apm->ApplyConfig(config);
  return echo;
}

// The stage is copied into the wrapper and moved into stage_ afterwards, which requires
// engine_module_ to be declared before stage_. Without a plain module there is no wrapper, and a
// given echo module is dropped.
AudioProcessingControl::AudioProcessingControl(rtc::scoped_refptr<webrtc::AudioProcessing> apm,
                                               rtc::scoped_refptr<PlayoutGainMixer> mixer,
                                               std::shared_ptr<CapturePostProcessingStage> stage,
                                               EchoModule echo)
    : engine_module_(apm ? rtc::make_ref_counted<EngineModule>(std::move(apm), stage, std::move(echo)) : nullptr),
      mixer_(std::move(mixer)),
      stage_(std::move(stage)) {}

// Ends a running dump. The stage and the modules may outlive the control in the engine's hands, so
// the dump has to be taken off the stage before it is destroyed.
AudioProcessingControl::~AudioProcessingControl() {
  SetLighting(false, {});
}

// The wrapper, not the bare module, so configuration written through this pointer respects the
// switches. The pointer adds no reference; a user that outlives the control must take one.
webrtc::AudioProcessing* AudioProcessingControl::apm() const {
  return engine_module_.get();
}

// Returns false and leaves the target untouched when there is no module or no target.
bool AudioProcessingControl::GetAudioConfig(Config* config) const {
  if (!engine_module_ || !config) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  *config = engine_module_->GetConfig();
  return true;
}

// Replacing the whole configuration goes through the same comparison as a single switch, so each
// listed member that differs from the current value is protected from the engine from then on.
bool AudioProcessingControl::SetAudioConfig(const Config& config) {
  return ModifyAudioConfig([&config](Config& current) { current = config; });
}

bool AudioProcessingControl::ModifyAudioConfig(const std::function<void(Config&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ModifyLocked(change);
}

// The caller must hold mutex_. SetBypass and the volume setters come here directly, because
// ModifyAudioConfig would try to lock a second time.
bool AudioProcessingControl::ModifyLocked(const std::function<void(Config&)>& change) {
  if (!engine_module_) return false;
  // With a recording target the volume is applied outside the module, so it counts as unity here
  // and no gain is written.
  const int32_t volume = recording_target_ ? PlayoutGainMixer::kUnityVolume : recording_volume_;
  engine_module_->Modify([&](Config& config) {
    change(config);
    // The recording volume lives in the module as a runtime setting that may
    // not have been handled yet: a configuration written now must not put
    // the previous pre-gain back.
    if (volume != PlayoutGainMixer::kUnityVolume) {
      config.capture_level_adjustment.enabled = true;
      config.capture_level_adjustment.pre_gain_factor = GainOf(volume);
    }
  });
  return true;
}

// Only the field belonging to the code is read from the record; the others are ignored. A case
// that returns is finished, one that breaks goes on to the logging at the end. No lock is taken up
// here, since the cases lock for themselves and mutex_ cannot be taken twice.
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
      // Our modules keep this choice in their own record, which is read, changed and written back
      // under the wrapper's lock. The suppression level in the engine's configuration is the
      // fallback when neither module is ours.
      if (OurModules([&](AudioProcessingModule& m) {
            vela::media::apm::ApmConfig record = m.GetApmConfig();
            record.noise_suppression.type = config.enhance_ns ? 1 : 0;
            m.ApplyApmConfig(record);
          })) {
        return;
      }
      ModifyAudioConfig([&](Config& c) {
        c.noise_suppression.level = config.enhance_ns ? Config::NoiseSuppression::kVeryHigh
                                                      : Config::NoiseSuppression::kHigh;
      });
      return;
    case kControlVadReport:
      // This and the next two switches have no counterpart in the engine's configuration, so
      // without a module of ours they end in the "not supported" line.
      if (OurModules([&](AudioProcessingModule& m) { m.SetVoiceReportEnabled(config.vad_report); })) return;
      break;
    case kControlRenderAgc:
      if (OurModules([&](AudioProcessingModule& m) { m.SetRenderGainEnabled(config.render_agc); })) return;
      break;
    case kControlMusicDetection:
      if (OurModules([&](AudioProcessingModule& m) { m.SetMusicDetectionEnabled(config.music_detection); })) return;
      break;
    case kControlHighPass:
      ModifyAudioConfig([&](Config& c) { c.high_pass_filter.enabled = config.high_pass; });
      return;
    case kControlRenderMute: {
      // The lock guards render_mute_. OurModules takes just the wrapper's lock, so calling it here
      // is in the usual order.
      std::lock_guard<std::mutex> lock(mutex_);
      if (OurModules([&](AudioProcessingModule& m) { m.SetRenderMute(config.render_mute); })) {
        render_mute_ = config.render_mute;
      } else if (mixer_) {
        mixer_->SetMute(config.render_mute);
      }
      return;
    }
    case kControlMicVolAdjust:
      ModifyAudioConfig([&](Config& c) {
        c.gain_controller1.analog_gain_controller.enabled = config.mic_vol_adjust;
      });
      return;
    case kControlBypass:
      SetBypass(config.bypass);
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

void AudioProcessingControl::SetBypass(bool bypass) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated call must stop here: a second entry into bypass would save the flags already
  // cleared, and leaving bypass would then restore nothing.
  if (bypass == bypass_) return;
  VELA_LOG_T(INFO) << "Bypass: " << bypass;
  const bool written = ModifyLocked([&](Config& c) {
    if (bypass) {
      // The whole configuration is saved, though just the five flags cleared below are taken from
      // it later. Example: with noise suppression on and gain control off before, leaving bypass
      // gives on and off again.
      before_bypass_ = c;
      c.echo_canceller.enabled = false;
      c.noise_suppression.enabled = false;
      c.gain_controller1.enabled = false;
      c.gain_controller2.enabled = false;
      c.high_pass_filter.enabled = false;
    } else {
      // Members other than these five keep what was written to them during bypass, such as a new
      // suppression level.
      c.echo_canceller.enabled = before_bypass_.echo_canceller.enabled;
      c.noise_suppression.enabled = before_bypass_.noise_suppression.enabled;
      c.gain_controller1.enabled = before_bypass_.gain_controller1.enabled;
      c.gain_controller2.enabled = before_bypass_.gain_controller2.enabled;
      c.high_pass_filter.enabled = before_bypass_.high_pass_filter.enabled;
    }
  });
  // Without a module nothing was written, so the state stays as it was and a later call is not
  // mistaken for a repeat.
  if (written) bypass_ = bypass;
}

bool AudioProcessingControl::bypass() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bypass_;
}

// Each call first ends the control's own dump, also when it starts another, so switching on with a
// new folder moves the dump there.
void AudioProcessingControl::SetLighting(bool enable, const std::string& path) {
  // Declared outside the locked block, so the old dump is destroyed at the end of the function,
  // after the lock is released.
  std::unique_ptr<WavDump> stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stage holds a bare pointer to the dump, so it must let go before ownership moves on to
    // destruction.
    if (dump_ && stage_) stage_->RemoveConsumer(dump_.get());
    stopped = std::move(dump_);  // closed outside the lock (writes the header)
    dump_path_.clear();
    std::error_code ec;
    // The error code form does not throw; a path that cannot be examined counts as no folder, as
    // does an empty one.
    const bool folder = !path.empty() && std::filesystem::is_directory(path, ec);
    // Our modules dump their own streams; their files open at the module's
    // next initialisation.
    if (OurModules([&](AudioProcessingModule& m) {
          if (enable && folder) {
            m.SetAudioDump(true, path.c_str());
          } else if (m.IsAudioDumpEnabled()) {
            m.SetAudioDump(false, nullptr);
          }
        })) {
      if (enable && !folder) {
        VELA_LOG_T(ERROR) << "Lighting: not a folder: " << path;
      } else if (enable) {
        dump_path_ = path;
      }
      // With a module of ours the stage's WAV dump is not started, so the streams are not written
      // twice.
      return;
    }
    if (enable) {
      if (!stage_) {
        VELA_LOG_T(ERROR) << "Lighting: no capture stage";
      } else if (!folder) {
        VELA_LOG_T(ERROR) << "Lighting: not a folder: " << path;
      } else {
        dump_ = std::make_unique<WavDump>(
            (std::filesystem::path(path) / kLightingFileName).string());
        dump_path_ = path;
        // Added last, when the dump is complete, because the stage may deliver blocks from here
        // on. The file itself is made with the first block.
        stage_->AddConsumer(dump_.get());
      }
    }
  }
}

// The order of the checks decides what is kept: a volume out of range, refused by the target, or
// without a module to apply it leaves the stored volume as it was.
int32_t AudioProcessingControl::SetRecordingSignalVolume(int32_t volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  VELA_LOG_T(INFO) << "SetRecordingSignalVolume, current volume: " << recording_volume_
                   << ", new volume: " << volume;
  if (!InVolumeRange(volume)) {
    VELA_LOG_T(WARNING) << "SetRecordingSignalVolume, volume is out of range[0-200]";
    return kVolumeRefused;
  }
  if (recording_target_) {
    if (!recording_target_(static_cast<uint32_t>(volume))) return kVolumeRefused;
    recording_volume_ = volume;
    return kVolumeOk;
  }
  if (!engine_module_) return kVolumeRefused;
  // Stored before the module is addressed, because ModifyLocked below reads the new volume from
  // here.
  recording_volume_ = volume;
  const Config config = engine_module_->GetConfig();
  // A runtime setting is enough while the level adjustment is on and avoids rewriting the
  // configuration for each volume step.
  if (config.capture_level_adjustment.enabled) {
    engine_module_->SetRuntimeSetting(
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
  // Whoever applies the volume also knows it: the target's last accepted value, else the mixer's,
  // else unity when there is neither.
  const int32_t current =
      playout_target_ ? playout_volume_ : mixer_ ? mixer_->volume() : PlayoutGainMixer::kUnityVolume;
  VELA_LOG_T(INFO) << "SetPlayoutSignalVolume, current volume: " << current
                   << ", new volume: " << volume;
  if (!InVolumeRange(volume)) {
    VELA_LOG_T(WARNING) << "SetPlayoutSignalVolume, volume is out of range[0-200]";
    return kVolumeRefused;
  }
  // A target takes precedence over the mixer, and its volume is recorded only once it has accepted
  // it.
  if (playout_target_) {
    if (!playout_target_(static_cast<uint32_t>(volume))) return kVolumeRefused;
    playout_volume_ = volume;
    return kVolumeOk;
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (playout_target_) return playout_volume_;
  return mixer_ ? mixer_->volume() : PlayoutGainMixer::kUnityVolume;
}

// Hands the volumes over to outside targets. What was set so far is passed on, so the loudness
// carries over, and the inner gain returns to unity, as otherwise both would apply.
void AudioProcessingControl::SetSignalVolumeTargets(VolumeTarget playout, VolumeTarget recording) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (playout) {
    const int32_t volume = mixer_ ? mixer_->volume() : playout_volume_;
    if (mixer_) mixer_->SetVolume(PlayoutGainMixer::kUnityVolume);
    // A target that refuses the old volume is taken to stand at unity, which is what later queries
    // then report.
    playout_volume_ = playout(static_cast<uint32_t>(volume)) ? volume : PlayoutGainMixer::kUnityVolume;
  }
  playout_target_ = std::move(playout);
  if (recording) {
    if (!recording(static_cast<uint32_t>(recording_volume_)))
      recording_volume_ = PlayoutGainMixer::kUnityVolume;
    // Set before ModifyLocked runs: with a target present that function treats the volume as unity
    // and does not write the old gain over the 1.0 below.
    recording_target_ = std::move(recording);
    // The pre-gain goes back to unity (ModifyLocked writes no gain now).
    if (engine_module_) {
      ModifyLocked([](Config& config) { config.capture_level_adjustment.pre_gain_factor = 1.0f; });
      // The configuration alone is not enough, because an earlier gain may still be waiting as a
      // runtime setting; this one is queued after it and has the last word.
      engine_module_->SetRuntimeSetting(webrtc::AudioProcessing::RuntimeSetting::CreateCapturePreGain(1.0f));
    }
  }
}

bool AudioProcessingControl::render_mute() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Either place may hold the mute: the flag when our modules took it, the mixer otherwise.
  return render_mute_ || (mixer_ && mixer_->mute());
}

// The plain module comes before the echo module, and the list is empty when neither is ours. The
// pointers are borrowed and hold nothing alive, so they must not be used after the modules are
// gone.
std::vector<AudioProcessingModule*> AudioProcessingControl::our_modules() const {
  std::vector<AudioProcessingModule*> ours;
  if (engine_module_) engine_module_->Ours([&](AudioProcessingModule& m) { ours.push_back(&m); });
  return ours;
}

// May be called with or without mutex_ held, as it takes the wrapper's lock alone. False means
// that no module of ours was called and the caller has to use its fallback.
bool AudioProcessingControl::OurModules(const std::function<void(AudioProcessingModule&)>& call) {
  return engine_module_ && engine_module_->Ours(call);
}

std::string AudioProcessingControl::lighting_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty when no dump was started or the last request was refused; the copy is made under the
  // lock.
  return dump_path_;
}

}  // namespace zuv::base
