// Recording fakes behind each submodule contract of the processing module:
// every call they get is appended to one CallLog as "<name>.<operation>",
// so a test reads the order in which the module drives them. Results and
// answers are set on the fakes. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"

#include "media_engine/audio_processing/apm/audio_buffer_ext.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "media_engine/audio_processing/extended_echo_control.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_ext.h"
#include "api/audio/audio_frame.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace vela::media::apm::testing {

// A configuration of `text` (both paths: the gain and echo sections come
// with the preload text) and the switches named in `switches` on.
inline std::shared_ptr<MvxConfig> TestConfig(const std::string& text, const std::vector<const char*>& switches = {}) {
  auto mvx = std::make_shared<MvxConfig>();
  // An empty text skips both updates, so the configuration keeps what its constructor set and only
  // the switches act on it.
  if (!text.empty()) {
    mvx->UpdateConfig(text);
    mvx->UpdatePreloadConfig(text.c_str());
  }
  for (const char* name : switches) mvx->UpdateGrayConfig(name, true);
  return mvx;
}

// The voice engine's start-up options as it writes them into a module's
// configuration: echo control, the adaptive analog gain control, NS high
// and the high-pass filter.
inline void ApplyVoiceEngineOptions(webrtc::AudioProcessing::Config& c) {
  // Only the fields named here are written. Whatever else the caller put into `c` stays, so a test
  // can set its own options before or after this call.
  c.echo_canceller.enabled = true;
  c.echo_canceller.mobile_mode = false;
  c.gain_controller1.enabled = true;
  c.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
  c.high_pass_filter.enabled = true;
  c.noise_suppression.enabled = true;
  c.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
}

// Whether the calling thread flushes subnormal results to zero now: half
// the least normal float is subnormal unless it is.
inline bool SubnormalsFlushed() {
  // Volatile forces the load and the multiplication to happen at run time, in the calling thread's
  // current floating-point mode; a result folded at compile time would ignore that mode. The least
  // normal float is about 1.18e-38, and its half, about 5.9e-39, survives only as a subnormal.
  volatile float least = std::numeric_limits<float>::min();
  const float half = least * 0.5f;
  return half == 0.0f;
}

// Holds the entries in call order, across all fakes that share the log. There is no lock, so fakes
// that record into one log must be driven by one thread at a time.
struct CallLog {
  std::vector<std::string> calls;
  // A fake named "agc" that records "Process" leaves the entry "agc.Process".
  void Add(const std::string& name, const char* op) { calls.push_back(name + "." + op); }
  void Clear() { calls.clear(); }
  // The calls whose name starts with `prefix`.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    // rfind with position 0 tests for a match at the start only. The prefix "ns" also matches a
    // fake named "ns2", so pass "ns." to get one fake's calls. An empty prefix returns the whole
    // log.
    for (const std::string& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
};

// Gives a fake its name and the log it writes to. The log is borrowed, not owned, and has to
// outlive the fake; giving one log to several fakes is what makes their relative order visible.
class FakeBase {
 public:
  FakeBase(CallLog* log, std::string name) : log_(log), name_(std::move(name)) {}

 protected:
  // Const, so that const overrides can record too: the pointer is fixed but the log behind it
  // stays writable.
  void Rec(const char* op) const { log_->Add(name_, op); }
  CallLog* const log_;
  const std::string name_;
};

// Records the calls that set up or run the stage; getters, set_stream_has_voice and the frame size
// calls leave no entry, so a test that compares the whole log need not expect them.
class FakeVoiceDetection : public VoiceDetection, public FakeBase {
 public:
  using FakeBase::FakeBase;
  int Initialize(int rate) override {
    Rec("Initialize");
    rate_ = rate;
    return 0;
  }
  void ProcessCaptureAudio(AudioBufferExt* audio) override {
    Rec("ProcessCaptureAudio");
    // The negative default leaves the buffer's own probability alone. 0 is a real answer and is
    // written, so a test can tell silence from no answer.
    if (voice_probability >= 0.0f) audio->set_voice_probability(voice_probability);
  }
  float ProcessFrame(const int16_t*, size_t) override {
    Rec("ProcessFrame");
    return 0.0f;
  }
  int Enable(bool enable) override {
    Rec("Enable");
    enabled = enable;
    return 0;
  }
  bool is_enabled() const override { return enabled; }
  bool stream_has_voice() const override { return has_voice; }
  VoiceFlags voice_flags() const override { return {}; }
  // Sets the same field a test can set directly, and stream_has_voice() returns it; no audio is
  // examined to decide it.
  int set_stream_has_voice(bool v) override {
    has_voice = v;
    return 0;
  }
  int set_likelihood(Likelihood l) override {
    Rec("set_likelihood");
    likelihood_ = l;
    return 0;
  }
  Likelihood likelihood() const override { return likelihood_; }
  int set_frame_size_ms(int) override { return 0; }
  int frame_size_ms() const override { return 10; }

  bool enabled = false;
  bool has_voice = false;
  float voice_probability = -1.0f;  // written into the buffer when >= 0
  int rate_ = 0;
  Likelihood likelihood_ = kLowLikelihood;
};

// Detects nothing: both processing calls answer 0, and only the one that takes a buffer is
// recorded.
class FakeMusicDetector : public MusicDetector, public FakeBase {
 public:
  using FakeBase::FakeBase;
  int Initialize(size_t, int) override {
    Rec("Initialize");
    return 0;
  }
  int ProcessCaptureAudio(AudioBufferExt*) override {
    Rec("ProcessCaptureAudio");
    return 0;
  }
  float ProcessFrame(const int16_t*, size_t) override { return 0.0f; }
  int Enable(bool enable) override {
    Rec("Enable");
    enabled = enable;
    return 0;
  }
  bool is_enabled() const override { return enabled; }
  int SetBandConversion(bool split_after, bool merge_before) override {
    // The flags become part of the entry, so (true, false) is logged as "SetBandConversion(10)".
    // The temporary string lives until the full expression ends, and Add copies the text before
    // that.
    log_->Add(
        name_,
        (std::string("SetBandConversion(") + (split_after ? "1" : "0") + (merge_before ? "1" : "0") + ")").c_str());
    return 0;
  }
  void SetCaptureUsed(bool used) override { Rec(used ? "SetCaptureUsed(1)" : "SetCaptureUsed(0)"); }
  bool enabled = false;
};

// Keeps the arguments of the last call beside the log, for tests that check what was passed and
// not just when.
class FakeAgcManager : public AgcManager, public FakeBase {
 public:
  using FakeBase::FakeBase;
  int Initialize() override {
    Rec("Initialize");
    return 0;
  }
  void AnalyzePreProcess(const int16_t*, int, size_t) override { Rec("AnalyzePreProcess"); }
  void Process(const int16_t*, size_t length, int rate, bool hold) override {
    // A held frame gets an entry of its own. Searching by the prefix "<name>.Process" finds both
    // kinds; an exact comparison tells them apart.
    Rec(hold ? "Process(hold)" : "Process");
    last_length = length;
    last_rate = rate;
  }
  void SetCaptureMuted(bool muted) override {
    Rec("SetCaptureMuted");
    muted_ = muted;
  }
  bool capture_muted() const override { return muted_; }
  // Fixed, whatever SetVoiceProbability was given; the value passed in is kept in last_probability
  // only.
  float voice_probability() const override { return 0.5f; }
  void SetVoiceProbability(float p) override {
    Rec("SetVoiceProbability");
    last_probability = p;
  }
  size_t last_length = 0;
  int last_rate = 0;
  // Starts at -2 because a fresh AudioBufferExt already carries -1: a test can then tell "never
  // called" from "called with a frame that has no probability".
  float last_probability = -2.0f;
  bool muted_ = false;
};

// A gain control that records the pipeline's calls and keeps its settings.
class FakeGainControl : public CaptureGainControl, public FakeBase {
 public:
  using FakeBase::FakeBase;
  int Enable(bool enable) override {
    Rec("Enable");
    enabled = enable;
    return 0;
  }
  bool is_enabled() const override { return enabled; }
  // Not recorded, unlike the other setters that keep a value, so setting the level for a frame
  // adds nothing to the log.
  int set_stream_analog_level(int level) override {
    level_ = level;
    return 0;
  }
  int stream_analog_level() const override { return level_; }
  int set_mode(Mode mode) override {
    Rec("set_mode");
    mode_ = mode;
    return 0;
  }
  Mode mode() const override { return mode_; }
  int set_target_level_dbfs(int level) override {
    Rec("set_target_level_dbfs");
    target = level;
    return 0;
  }
  int target_level_dbfs() const override { return target; }
  int set_compression_gain_db(int gain) override {
    Rec("set_compression_gain_db");
    compression = gain;
    return 0;
  }
  int compression_gain_db() const override { return compression; }
  int set_voice_probability(float) override { return 0; }
  int enable_limiter(bool enable) override {
    Rec("enable_limiter");
    limiter = enable;
    return 0;
  }
  bool is_limiter_enabled() const override { return limiter; }
  int set_analog_level_limits(int minimum, int maximum) override {
    Rec("set_analog_level_limits");
    min_ = minimum;
    max_ = maximum;
    return 0;
  }
  int analog_level_minimum() const override { return min_; }
  int analog_level_maximum() const override { return max_; }
  // Writes the three fields directly instead of going through their setters, so the log shows one
  // entry and not four.
  int set_target_compression_limiter(int t, int c, bool l) override {
    Rec("set_target_compression_limiter");
    target = t;
    compression = c;
    limiter = l;
    return 0;
  }
  bool stream_is_saturated() const override { return false; }
  void set_capture_output_used(bool used) override {
    Rec(used ? "set_capture_output_used(1)" : "set_capture_output_used(0)");
  }
  void Initialize(size_t, int) override { Rec("Initialize"); }
  void ProcessRenderAudio(rtc::ArrayView<const int16_t>) override { Rec("ProcessRenderAudio"); }
  // Packs a single zero sample whatever the buffer holds, replacing earlier content, so the packed
  // vector is never empty. No entry is logged for it.
  void PackRenderAudio(const webrtc::AudioBuffer&, std::vector<int16_t>* packed) const override {
    packed->assign(1, 0);
  }
  int AnalyzeCaptureAudio(const webrtc::AudioBuffer&) override {
    Rec("AnalyzeCaptureAudio");
    // Set analyze_result or process_result to a non-zero value before the call to see how the
    // module handles a failing stage; the call is recorded either way.
    return analyze_result;
  }
  int ProcessCaptureAudio(webrtc::AudioBuffer*, bool) override {
    Rec("ProcessCaptureAudio");
    return process_result;
  }

  bool enabled = false;
  int level_ = 0;
  Mode mode_ = kAdaptiveAnalog;
  int target = 3;
  int compression = 9;
  bool limiter = true;
  int min_ = 0;
  int max_ = 255;
  int analyze_result = 0;
  int process_result = 0;
};

// Leaves the buffer untouched; the voice decision is whatever the test put into `voice`, and noise
// and SNR stay 0.
class FakeSnrEstimator : public SnrEstimator, public FakeBase {
 public:
  using FakeBase::FakeBase;
  void Initialize(size_t, int) override { Rec("Initialize"); }
  void ProcessCaptureAudio(AudioBufferExt*) override { Rec("ProcessCaptureAudio"); }
  int has_voice() const override { return voice; }
  float noise_level() const override { return 0.0f; }
  float snr() const override { return 0.0f; }
  int voice = 0;
};

// Keeps the level and voice of the latest Update; both read -1 until the first one. Reset is only
// logged and does not clear them.
class FakeVoiceReport : public VoiceReport, public FakeBase {
 public:
  using FakeBase::FakeBase;
  void Reset() override { Rec("Reset"); }
  void SetEnabled(bool enabled) override { Rec(enabled ? "SetEnabled(1)" : "SetEnabled(0)"); }
  void Update(int level, int voice) override {
    Rec("Update");
    last_level = level;
    last_voice = voice;
  }
  int last_level = -1;
  int last_voice = -1;
};

// Unlike most fakes here it changes the audio, so a test can find the gain in the samples as well
// as the call in the log.
class FakePreAmplifier : public PreAmplifier, public FakeBase {
 public:
  using FakeBase::FakeBase;
  void ApplyGain(float* const* channels, size_t num_channels, size_t samples) override {
    Rec("ApplyGain");
    // Scales in place; with a gain of 2 a sample of 100 becomes 200, with no limit applied. The
    // default gain of 1 leaves the samples as they are.
    for (size_t ch = 0; ch < num_channels; ++ch)
      for (size_t i = 0; i < samples; ++i) channels[ch][i] *= gain;
  }
  // Adapts nothing: the gain moves only through SetGainFactor or the field itself. The probability
  // is kept so a test can check which one reached this stage.
  int UpdatAdaptivePreGain(const int16_t*, size_t, float p) override {
    Rec("UpdatAdaptivePreGain");
    last_probability = p;
    return 0;
  }
  void SetGainFactor(float g) override {
    Rec("SetGainFactor");
    gain = g;
  }
  float GetGainFactor() const override { return gain; }
  void ResetTracking() override {}
  float gain = 1.0f;
  float last_probability = -2.0f;
};

// Writes no audio. Each entry marks where a dump point falls among the other stages' calls, which
// shows whether it saw the frame before or after a given stage.
class FakeDumps : public ApmDumps, public FakeBase {
 public:
  using FakeBase::FakeBase;
  void CaptureInput(const AudioBufferExt&) override { Rec("CaptureInput"); }
  void PreGainInput(const AudioBufferExt&) override { Rec("PreGainInput"); }
  void PreGainOutput(const AudioBufferExt&) override { Rec("PreGainOutput"); }
  void NnVad(const AudioBufferExt&) override { Rec("NnVad"); }
  void CaptureOutput(const AudioBufferExt&) override { Rec("CaptureOutput"); }
  void LoopbackInput(const AudioBufferExt&) override { Rec("LoopbackInput"); }
  void LoopbackOutput(const AudioBufferExt&) override { Rec("LoopbackOutput"); }
};

// Measures no time; its two entries bracket the timed stretch in the log.
class FakeWatchdog : public TimingWatchdog, public FakeBase {
 public:
  using FakeBase::FakeBase;
  void Start() override { Rec("Start"); }
  void Stop() override { Rec("Stop"); }
};

// Logs the stream start only. OnCaptureStats and SetRegistered are not overridden here and so
// leave no entry.
class FakeStatisticsSource : public ApmStatisticsSource, public FakeBase {
 public:
  using FakeBase::FakeBase;
  void OnStreamStart() override { Rec("OnStreamStart"); }
};

class FakeNoiseSuppression : public webrtc::NoiseSuppression, public FakeBase {
 public:
  using FakeBase::FakeBase;
  int Initialize(size_t, int) override {
    Rec("Initialize");
    return 0;
  }
  // Logged under a name of its own so that a test sees which overload ran. The prefix
  // "<name>.Initialize" matches both.
  int Initialize(size_t, int, bool, const char*) override {
    Rec("Initialize4");
    return 0;
  }
  void AnalyzeCaptureAudio(webrtc::AudioBuffer*) override { Rec("AnalyzeCaptureAudio"); }
  void AnalyzeFullBand(webrtc::AudioBuffer*) override { Rec("AnalyzeFullBand"); }
  void ProcessCaptureAudio(webrtc::AudioBuffer*) override { Rec("ProcessCaptureAudio"); }
  // The answer comes from the test, so both settings can be tried and the log searched for
  // AnalyzeFullBand.
  bool WantsFullBandAnalysis() const override { return wants_full_band; }
  int Enable(bool enable) override {
    Rec("Enable");
    enabled = enable;
    return 0;
  }
  bool is_enabled() const override { return enabled; }
  int SetEnhanced(bool e) override {
    Rec("SetEnhanced");
    enhanced = e;
    return 0;
  }
  bool is_enhanced() const override { return enhanced; }
  void ForceDsp(bool) override { Rec("ForceDsp"); }
  int SetBandFlags(bool split_after, bool merge_before) override {
    // Same form as the music detector's entry: (false, true) is logged as "SetBandFlags(01)".
    log_->Add(name_,
              (std::string("SetBandFlags(") + (split_after ? "1" : "0") + (merge_before ? "1" : "0") + ")").c_str());
    return 0;
  }
  int set_level(Level l) override {
    Rec("set_level");
    level_ = l;
    return 0;
  }
  // Goes through set_level, so the log shows "set_level" and cannot tell which of the two was
  // called.
  int set_level_clamped(int l) override { return set_level(static_cast<Level>(l)); }
  Level level() const override { return level_; }
  float speech_probability() const override { return -1.0f; }
  std::vector<float> NoiseEstimate() const override { return {}; }
  void SetProcessGate(bool open) override { Rec(open ? "SetProcessGate(1)" : "SetProcessGate(0)"); }

  bool enabled = false;
  bool enhanced = false;
  bool wants_full_band = false;
  Level level_ = kModerate;
};

// A 15-entry echo controller; GetSettings answers `settings` when set.
class FakeEchoControl : public ExtendedEchoControl, public FakeBase {
 public:
  using FakeBase::FakeBase;
  void RenderFullBand(webrtc::AudioBuffer*) override { Rec("RenderFullBand"); }
  void AnalyzeRender(webrtc::AudioBuffer*) override {
    Rec("AnalyzeRender");
    // Taken inside the call because the floating-point mode belongs to the thread: this shows the
    // mode in force while the stage runs, which a check after the call could miss.
    render_flushed = SubnormalsFlushed();
  }
  void AnalyzeCapture(webrtc::AudioBuffer*) override { Rec("AnalyzeCapture"); }
  void PreSplitCapture(webrtc::AudioBuffer*, bool) override { Rec("PreSplitCapture"); }
  void ProcessCapture(webrtc::AudioBuffer* capture, bool) override {
    Rec("ProcessCapture");
    // The channel count at the moment of processing, which a test cannot read back later if the
    // buffer's count has changed since.
    capture_channels_seen = capture->num_channels();
    capture_flushed = SubnormalsFlushed();
  }
  Metrics GetMetrics() const override { return metrics; }
  int GetSettings(int* rate, int* render, int* capture) const override {
    // On -1 the three outputs are not written, so a caller must not read them unless the result is
    // 0.
    if (!answers_settings) return -1;
    *rate = rate_;
    *render = render_;
    *capture = capture_;
    return 0;
  }
  void SetAudioBufferDelay(int delay_ms) override {
    Rec("SetAudioBufferDelay");
    last_delay = delay_ms;
  }
  // Not recorded, so reading the value for statistics does not disturb an expected call order.
  int GetControllerValue() override { return value; }
  void ResetController() override { Rec("ResetController"); }
  bool EchoFlag() const override { return echo_flag; }
  bool ExtendedMode() const override { return extended; }

  bool answers_settings = false;
  int rate_ = 0, render_ = 0, capture_ = 0;
  bool echo_flag = false;
  bool extended = false;
  int value = 17;
  Metrics metrics;
  int last_delay = -1;
  size_t capture_channels_seen = 0;
  // SubnormalsFlushed() in the last render analysis and capture processing.
  bool render_flushed = false, capture_flushed = false;
};

// What RunBesideCaptureAndRender's threads did.
struct ThreeThreadCounts {
  // `failures` adds up both audio paths; what step() does is counted in `applied` but never as a
  // failure.
  int captured = 0, rendered = 0, applied = 0, failures = 0;
};

// Capture and render on threads of their own, each frame made by its filler
// from its index (the capture with a stream delay of 40 ms), while a third
// thread calls `step(i)` for i = 0, 1, ... until `run` has passed; fails
// when a thread is stuck. A capture counts as failed when `capture_ok` says
// so of ProcessStream's result (by default: not 0); a render when not 0.
inline void RunBesideCaptureAndRender(AudioProcessingModule* apm,
                                      const std::function<void(webrtc::AudioFrame*, int)>& capture_fill,
                                      const std::function<void(webrtc::AudioFrame*, int)>& render_fill,
                                      const std::function<void(int)>& step, ThreeThreadCounts* counts,
                                      const std::function<bool(int)>& capture_ok = {},
                                      std::chrono::milliseconds run = std::chrono::milliseconds(1500)) {
  // Declared before the futures on purpose. A future from std::async waits for its thread when
  // destroyed, and locals are destroyed in reverse order, so these outlive the threads that use
  // them by reference.
  std::atomic<bool> stop{false};
  std::atomic<int> captured{0}, rendered{0}, applied{0}, failures{0};
  // launch::async demands a thread of its own; the default policy may defer the work until someone
  // waits for it, and then nothing would run side by side.
  auto capture = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      // A new frame in each round, so nothing the module wrote into the last one carries over to
      // the filler.
      webrtc::AudioFrame frame;
      capture_fill(&frame, captured.load());
      // Set again before each ProcessStream call, so every captured frame has a delay.
      apm->set_stream_delay_ms(40);
      const int result = apm->ProcessStream(&frame);
      // An empty std::function tests false, which selects the default rule. A test that expects
      // some error codes passes a predicate that accepts them.
      if (capture_ok ? !capture_ok(result) : result != 0) failures.fetch_add(1);
      // Counted after processing, so the filler sees index 0 first, then 1, and so on. Only this
      // thread adds to the counter, so the index cannot jump.
      captured.fetch_add(1);
    }
  });
  auto render = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      webrtc::AudioFrame frame;
      render_fill(&frame, rendered.load());
      if (apm->ProcessReverseStream(&frame) != 0) failures.fetch_add(1);
      rendered.fetch_add(1);
    }
  });
  auto setters = std::async(std::launch::async, [&] {
    // Runs without a pause, so `i` can climb far beyond the frame counts; a step should map it
    // onto its own range, for example with i % 4.
    for (int i = 0; !stop.load(); ++i) {
      step(i);
      applied.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(run);
  // Has to precede the waits: the loops end only when they see it, each after finishing the round
  // it is in.
  stop.store(true);
  // ASSERT_EQ returns from this function on failure, which is why it returns void, and `counts` is
  // then left as the caller had it. Once all three futures are ready the counters are final, so
  // the copy below is consistent.
  for (auto* f : {&capture, &render, &setters})
    ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a thread is stuck";
  *counts = {captured.load(), rendered.load(), applied.load(), failures.load()};
}

}  // namespace vela::media::apm::testing
