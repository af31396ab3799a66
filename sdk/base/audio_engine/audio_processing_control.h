// AudioProcessingControl: the switchboard over a dependency factory's audio
// processing module, its playout gain mixer and its capture stage. The
// factory builds it with the module and keeps both; the audio processing
// configuration and the audio engine reach the module only through it.
//
// Every change of the module's configuration is one read-modify-write under
// the control's lock (ModifyAudioConfig), so two writers never lose each
// other's update, and a read that fails (no module) writes nothing. The
// media engine is handed apm(), not the module itself: its voice engine
// re-applies its options as a read of the whole configuration and a later
// write, outside that lock. Through apm() such a write keeps every member
// the control has switched (and the capture level adjustment, which carries
// the recording volume) at the module's current value, so a switch made
// between the engine's read and its write survives; the engine's other
// members are written as given. The SDK's options leave echo cancellation,
// gain control, noise suppression and the high-pass filter unset, so the
// engine never means to change a switch made here.
//
// With an echo module (BuildEchoModule) the control runs two modules: the
// plain one (BuildModule), whose capture is used while
// echo_canceller.enabled is false, and the echo module, whose controller
// comes from our echo-control factory ("qrvAecConfigV2" "ver" 4: AEC4,
// else the release's AEC3), whose capture is used while it is true. A
// module built with a factory band-splits and merges the capture even with
// echo control off, so the plain one keeps that capture as it was. Both get
// every configuration write and runtime setting, the plain one with echo
// control off and the echo module with it on (toggling it would make the
// module create its canceller anew); the far end reaches both. The echo
// module processes every capture frame, into a copy while echo control is
// off (its capture stage then passes), so its canceller has converged when
// echo control turns on; the plain module processes the capture only while
// it is off. The configuration read is the echo module's with
// echo_canceller.enabled as written.
//
// Control codes (UpdateAudioProcessingControlConfig) and what they switch:
//   0 lighting       our modules' SetAudioDump into the folder `path` (their
//                    files open at each module's next initialisation); a
//                    module not ours: a WAV dump of the processed capture,
//                    kLightingFileName in that folder. A path that is not a
//                    folder is refused (logged) and leaves the dump off
//   1 agc            gain_controller1.enabled (the engine's mode is kept)
//   2 ns             noise_suppression.enabled
//   3 aec            echo_canceller.enabled
//   4 enhance_ns     our module's noise_suppression.type: 1 (on, enhanced)
//                    / 0; a module not ours: noise_suppression.level
//                    kVeryHigh / kHigh
//   5                nothing
//   6 vad_report     our module's SetVoiceReportEnabled
//   7 render_agc     our module's SetRenderGainEnabled
//   8 high_pass      high_pass_filter.enabled
//   9 render_mute    our module's SetRenderMute (the far end fades out and
//                    in again); a module not ours: playout gain at 0
//   11 mic_vol_adjust gain_controller1.analog_gain_controller.enabled
//   10 bypass        echo_canceller, noise_suppression, gain_controller1,
//                    gain_controller2 and high_pass_filter off; off again
//                    puts back what they were (a switch of one of them in
//                    between acts at once and is overwritten then)
//   12 music_detection our module's SetMusicDetectionEnabled
//   13 music mode    "not supported by this media engine", ignored (so are
//                    6, 7 and 12 with a module not ours)
//   other codes      ignored
//
// Threads: any thread may call; the lock is never held while the module
// processes audio (the module takes its own locks), and no call blocks on an
// engine thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "media_engine/audio_processing/detectors/detector_events.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace vela::media {
class MvxConfig;
}
namespace vela::media::apm {
class AudioProcessingModule;
}

namespace zuv::base {

class CapturePostProcessingStage;
class PlayoutGainMixer;

// The record that travels with a control code; a call fills only the member
// its code names.
struct AudioProcessingControlConfig {
  bool lighting = false;
  bool agc = false;
  bool ns = false;
  bool aec = false;
  bool enhance_ns = false;
  std::string path;
  bool vad_report = false;
  bool render_agc = false;
  bool high_pass = false;
  bool render_mute = false;
  bool bypass = false;
  bool mic_vol_adjust = false;
  bool music_detection = false;
  bool speech_mode = false;
};

enum AudioProcessingControlCode : int32_t {
  kControlLighting = 0,
  kControlAgc = 1,
  kControlNs = 2,
  kControlAec = 3,
  kControlEnhanceNs = 4,
  kControlNone = 5,
  kControlVadReport = 6,
  kControlRenderAgc = 7,
  kControlHighPass = 8,
  kControlRenderMute = 9,
  kControlBypass = 10,
  kControlMicVolAdjust = 11,
  kControlMusicDetection = 12,
  kControlSpeechMode = 13,
};

// Results of the signal-volume setters.
inline constexpr int32_t kVolumeOk = 0;
inline constexpr int32_t kVolumeRefused = -1;

// The detectors a module runs (the voice and music detectors and the voice
// presence report its configuration selects, WithDetectorMakers): their
// events go to |events|; with |reports| false only the voice detectors, so
// that of two modules over one capture one raises events.
struct ModuleDetectors {
  vela::media::apm::DetectorEventSink events;
  bool reports = true;
};

class AudioProcessingControl {
 public:
  using Config = webrtc::AudioProcessing::Config;

  using Detectors = ModuleDetectors;
  // Our processing module (AudioProcessingModule) with |stage| as its
  // capture post-processor (none when null), |detectors|, and the capture
  // level adjustment on, so that the recording volume works as a runtime
  // setting.
  static rtc::scoped_refptr<webrtc::AudioProcessing> BuildModule(
      const std::shared_ptr<CapturePostProcessingStage>& stage, Detectors detectors = {});
  // The same with our echo-control factory, which reads |mvx_config| (the
  // process-wide configuration when empty) at each creation of the
  // canceller. Its capture reaches |stage| only while |capture_used| is set
  // (the control sets it while this module's capture is the one used).
  struct EchoModule {
    rtc::scoped_refptr<webrtc::AudioProcessing> apm;
    std::shared_ptr<std::atomic<bool>> capture_used;
  };
  static EchoModule BuildEchoModule(const std::shared_ptr<CapturePostProcessingStage>& stage,
                                    std::shared_ptr<vela::media::MvxConfig> mvx_config, Detectors detectors = {});

  // |apm| may be null (every configuration call then fails and writes
  // nothing); |mixer| and |stage| may be null (their switches do nothing).
  // |echo|, when set (with |apm|), gives the capture while echo control is
  // on.
  AudioProcessingControl(rtc::scoped_refptr<webrtc::AudioProcessing> apm,
                         rtc::scoped_refptr<PlayoutGainMixer> mixer,
                         std::shared_ptr<CapturePostProcessingStage> stage,
                         EchoModule echo = {});
  ~AudioProcessingControl();
  AudioProcessingControl(const AudioProcessingControl&) = delete;
  AudioProcessingControl& operator=(const AudioProcessingControl&) = delete;

  // The module's configuration; false (|config| untouched) without a module.
  bool GetAudioConfig(Config* config) const;
  // Writes the whole configuration; false without a module.
  bool SetAudioConfig(const Config& config);
  // One read-modify-write under the lock; false (nothing written) when the
  // read fails.
  bool ModifyAudioConfig(const std::function<void(Config&)>& change);

  // Switches one function by code (table above).
  void UpdateAudioProcessingControlConfig(int32_t code, AudioProcessingControlConfig config);

  // 0..200 (compared unsigned: negative values are refused too), 100 =
  // unchanged; kVolumeOk, or kVolumeRefused with the value unchanged.
  // With targets set (SetSignalVolumeTargets) each volume goes to its
  // target, whose answer is the result. Without: recording is a pre-gain
  // before all capture processing (runtime setting of the module), playout
  // a gain on the mixed frame.
  int32_t SetRecordingSignalVolume(int32_t volume);
  int32_t SetPlayoutSignalVolume(int32_t volume);
  int32_t recording_signal_volume() const;
  int32_t playout_signal_volume() const;
  // The far end's mute (code 9).
  bool render_mute() const;
  bool bypass() const;

  // Where the signal volumes act from now on (the audio transport's): each
  // takes a checked volume and answers whether it took it. Both are given
  // the current volumes at once; the linear gains go back to unity.
  using VolumeTarget = std::function<bool(uint32_t volume)>;
  void SetSignalVolumeTargets(VolumeTarget playout, VolumeTarget recording);
  // The folder of the running dump (empty when none runs).
  std::string lighting_path() const;

  // The module as the media engine is to see it (null without a module);
  // processing and every other call go straight to the module, except that
  // a 16-bit capture block the module did not hand to its post-processor
  // (it skips it while told its output is unused) gets the stage's steps
  // after the module's.
  webrtc::AudioProcessing* apm() const;
  const std::shared_ptr<CapturePostProcessingStage>& capture_stage() const { return stage_; }
  // The control's modules that are ours (the plain one first), which codes
  // 4, 6, 7, 9 and 12 reach; empty for a module that is not.
  std::vector<vela::media::apm::AudioProcessingModule*> our_modules() const;

  // Name of the dump file in the lighting folder (a module not ours).
  static constexpr char kLightingFileName[] = "vela_capture_processed.wav";

 private:
  class WavDump;
  class EngineModule;
  bool ModifyLocked(const std::function<void(Config&)>& change);
  void SetLighting(bool enable, const std::string& path);
  void SetBypass(bool bypass);
  // Calls each module of the control that is ours; false when none is.
  bool OurModules(const std::function<void(vela::media::apm::AudioProcessingModule&)>& call);

  // Shares its configuration lock with the control's writes.
  const rtc::scoped_refptr<EngineModule> engine_module_;
  const rtc::scoped_refptr<PlayoutGainMixer> mixer_;
  const std::shared_ptr<CapturePostProcessingStage> stage_;

  mutable std::mutex mutex_;
  int32_t recording_volume_ = 100;  // guarded by mutex_
  int32_t playout_volume_ = 100;    // guarded by mutex_; the target's
  VolumeTarget playout_target_;     // guarded by mutex_
  VolumeTarget recording_target_;   // guarded by mutex_
  bool bypass_ = false;             // guarded by mutex_
  bool render_mute_ = false;        // guarded by mutex_; our module's
  Config before_bypass_;            // guarded by mutex_; the members bypass turns off
  std::unique_ptr<WavDump> dump_;   // guarded by mutex_
  std::string dump_path_;           // guarded by mutex_
};

}  // namespace zuv::base
