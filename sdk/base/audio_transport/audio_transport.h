// AudioTransportImpl2: our webrtc::AudioTransport around the engine's. The
// dependency factory registers it with the audio device module in place of
// the engine's transport, so every 10 ms block between the device and the
// engine passes through it:
//
//   capture  device block -> device data observer -> tap 0 -> the module's
//            capture-output-used and analog level -> the engine's transport
//            (send format, processing, then in the capture stage: in-ear
//            copy of the processed voice -> recorded-data mute, fading over
//            one block -> tap 1 -> recording volume -> capture sources mixed
//            in -> tap 2; then sending) -> recommended analog level back
//   playout  the engine's transport (mixer: every playout source, the
//            playout data sink; far-end reference; resampling) -> playout
//            volume -> tap 3 -> device data observer -> device
//
// The steps inside the engine's processing run in the CapturePostProcessingStage
// (audio_capture_stage.h), which writes the block back before it is sent;
// without a stage they do not run. Echo control and gain control hear the
// microphone even while the recorded data is muted. A module told its output
// is unused skips its post-processor; the control's view of it, which the
// engine and this transport are given, then runs the stage's steps on what
// the module hands back (audio_processing_control.h).
//
// Render sources, file players and the in-ear path are sources of the
// PlayoutSourceMixer (audio_transport_mixer.h), which the engine's transport
// mixes through; the type 4 tap sees each remote source's decoded block
// there.
//
// Signal volumes (signal_volume.h), 0..200 with 100 unity and a 25-block
// fade-in, act only while "enableGeneralAudioOpt" of "arcRTCAudioConfig" was
// on at construction; off, they are stored and change nothing.
//
// Under "enable_audio_share_with_ultrasonic" (read at construction from the
// configuration in Options) an UltrasonicAudioSource joins the playout
// mixer: the first capture block after 50 ms without one (a recording
// restart, or the first block) arms it at the next playout request. Such a
// block also re-initialises the processing module when "dvR" of
// "qrvAecConfigV2" is on. The loopback source (GetLoopbackSource, a
// CustomizedAudioSource) then joins the capture sources: what is pushed into
// it is mixed into every captured block; SetLoopbackEnable resets it. With
// "enable_mac_audio_loopback_source" on too, a further CustomizedAudioSource,
// which nothing feeds, joins the playout mixer.
//
// Dumps (16-bit WAV through the checked writer, into a folder that must
// exist): SetAudioDumpConfig writes every playout mix into
// kPlayoutDumpFileName while "ardump" of "audioDumpConfig" is on;
// SetSendStreamDumpConfig writes every block that is sent (after tap 2) into
// kSendDumpFileName while "asdump" is on. A folder that is not one, a file
// that cannot be made or a write that fails stops that dump alone with one
// error line; the audio goes on as without it. The NetEq and device dumps
// ("andump", "addump") have no writer here: switched on, an enabling
// SetAudioDumpConfig says so in one line each, once per transport.
//
// While external capture runs (StartExternalSourceAudioCapture) the thread
// "audio_capture2_thread" is the capturer: every 10 ms in which no microphone
// block arrived it mixes the capture sources into a silent 48 kHz stereo
// block and pushes that through the capture path as the device block, so
// the sources are processed and sent without a microphone (the stage then
// mixes them in no second time). Under "audio_capture_optimize" (read at
// construction) it pushes nothing while no source contributes.
//
// Under "velaMos" of "audioVelaMosConfig" (read at construction) a
// PlayoutMosAnalyzer judges what the local user hears: every mix of a
// playout request (after the playout data sink; not those PullRenderData
// makes) goes to it as a mono copy, and its "audio_mos" source follows the
// statistics registry of SetStatsSources. Off, none is made.
//
// Stereo channel swapping (SetStereoChannelSwapping, also what the audio
// state's SetStereoChannelSwapping reaches, patch 0064) exchanges left and
// right of every stereo block right after processing, ahead of the stage's
// other steps, so the in-ear path, taps 1 and 2 and what is sent hear the
// swapped block; not under bypass. Without a stage the engine's transport
// swaps instead (after processing, as the release does).
//
// Input is checked before the engine sees it (the engine aborts on malformed
// blocks): a block is rate / 100 samples per channel, rate in
// {8, 16, 32, 44.1, 48, 96} kHz, 1 or 2 channels, 2 bytes per channel sample,
// non-null. A malformed block answers -1 with one error line and reaches
// nothing. Under "enable_audio_device_support_22050" (read at construction)
// a device's 20 ms block at 22.05 kHz (441 frames, which no 10 ms block
// fits) is taken too: a captured one is resampled to 44.1 kHz and goes
// through the capture path as two 10 ms blocks; a playout request is filled
// from two 10 ms blocks at 44.1 kHz resampled down.
//
// Threads: the capture entry runs on the device's recording thread or on
// "audio_capture2_thread" (one at a time, under the capture lock); the
// playout entries on the playout thread; every control operation on any
// thread. A tap observer is called under that tap's lock, so once
// UnRegistAudioDataObserver returns it is never called again. The
// configuration is read at construction only: no audio thread takes its
// lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio/audio_mixer.h"
#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "modules/audio_device/include/audio_device_data_observer.h"
#include "modules/audio_device/include/audio_device_defines.h"
#include "sdk/base/audio_transport/signal_volume.h"

namespace webrtc {
class AudioProcessing;
class TaskQueueFactory;
}

namespace vela::media {
class FactoryStatsSources;
class MvxConfig;
class PlayoutMosAnalyzer;
class VelaMos;
class VelaMosObserver;
}

namespace zuv::base {

class AudioDumpFile;
class CapturePostProcessingStage;
class CustomizedAudioSource;
class PlayoutSourceMixer;
class UltrasonicAudioSource;

// An audio dump's switch and folder.
struct AudioDumpParams {
  bool enable = false;
  std::string path;
};

// Tap points of the audio paths.
enum AudioDataType : int32_t {
  kAudioDataCaptured = 0,   // device block, before processing
  kAudioDataProcessed = 1,  // after processing and the mute (read only: a copy)
  kAudioDataPublish = 2,    // what is sent: after the volume and the sources
  kAudioDataPlayback = 3,   // the block going to the device
  kAudioDataRemote = 4,     // one remote source's decoded block, with its SSRC
};

// What a tap calls with each 10 ms block: interleaved 16-bit samples that the
// observer may change in place (taps 0, 2, 3 and 4 carry the change on).
class AudioTapObserver {
 public:
  virtual ~AudioTapObserver() = default;
  virtual void OnData(int16_t* samples,
                      size_t samples_per_channel,
                      size_t bytes_per_sample,
                      size_t channels,
                      int sample_rate) = 0;
  // Tap 4 only.
  virtual void OnDataWithSsrc(int16_t* samples,
                              size_t samples_per_channel,
                              size_t bytes_per_sample,
                              size_t channels,
                              int sample_rate,
                              uint32_t ssrc) {
    (void)samples, (void)samples_per_channel, (void)bytes_per_sample, (void)channels,
        (void)sample_rate, (void)ssrc;
  }
};

// True when |rate| / 100 samples per channel of |channels| channels is a
// block the engine takes (see the header comment).
bool IsSupportedBlockRate(int sample_rate);
bool IsValidAudioBlock(const void* samples,
                       size_t samples_per_channel,
                       size_t channels,
                       int sample_rate);

class AudioTransportImpl2 : public webrtc::AudioTransport {
 public:
  // Result codes.
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kError = -1;

  // Range of SetLoopbackDataScale (percent, 100 = unchanged).
  static constexpr int32_t kMaxLoopbackDataScale = 200;
  // The external capture thread's block.
  static constexpr int kCapture2SampleRate = 48000;
  static constexpr size_t kCapture2Channels = 2;
  // A microphone block within this time keeps "audio_capture2_thread" quiet.
  static constexpr std::chrono::milliseconds kMicrophoneIdleAfter{50};
  // The 20 ms device block at 22.05 kHz, and the rate it goes through at.
  static constexpr int k22050Rate = 22050;
  static constexpr size_t k22050Frames = 441;
  static constexpr int k22050PathRate = 44100;
  // The dumps' files in their folder.
  static constexpr char kPlayoutDumpFileName[] = "vela_playout_mix.wav";
  static constexpr char kSendDumpFileName[] = "vela_capture_sent.wav";

  struct Options {
    // Period of "audio_capture2_thread" (10 ms; tests may shorten it).
    std::chrono::microseconds capture2_period{10000};
    // The switches and sections read at construction; none: all off.
    std::shared_ptr<vela::media::MvxConfig> config;
    // The engine's processing module (the one the engine's transport runs):
    // re-initialised at a capture restart, told whether its output is used
    // and given the microphone level. Not owned; may be null.
    webrtc::AudioProcessing* apm = nullptr;
    // Where the MOS analyser makes its queue, "vela_mos_queue" (not owned;
    // it must outlive the transport); null: a default factory of the
    // transport's own.
    webrtc::TaskQueueFactory* task_queues = nullptr;
    // Makes the analyser's estimator (tests); unset: VelaMos::Create.
    using MosEstimatorMaker = std::function<std::unique_ptr<vela::media::VelaMos>(
        std::shared_ptr<vela::media::MvxConfig>, vela::media::VelaMosObserver*)>;
    MosEstimatorMaker mos_estimator;
  };

  // What the processing reported after the latest capture block.
  struct ProcessingStatus {
    bool first_flag = false;
    bool second_flag = false;
    float value = 0.0f;
  };

  // |engine| is the engine's own transport; it must outlive this object (the
  // dependency factory holds the audio state that owns it). |mixer| (may be
  // null) takes render sources and the type 4 tap; |stage| (may be null)
  // runs the steps after processing (see above).
  AudioTransportImpl2(webrtc::AudioTransport* engine,
                      rtc::scoped_refptr<PlayoutSourceMixer> mixer,
                      std::shared_ptr<CapturePostProcessingStage> stage,
                      Options options);
  AudioTransportImpl2(webrtc::AudioTransport* engine,
                      rtc::scoped_refptr<PlayoutSourceMixer> mixer,
                      std::shared_ptr<CapturePostProcessingStage> stage);
  ~AudioTransportImpl2() override;
  AudioTransportImpl2(const AudioTransportImpl2&) = delete;
  AudioTransportImpl2& operator=(const AudioTransportImpl2&) = delete;

  // ---- webrtc::AudioTransport (device threads) ---------------------------
  int32_t RecordedDataIsAvailable(const void* audio_samples,
                                  size_t samples_per_channel,
                                  size_t bytes_per_sample,
                                  size_t channels,
                                  uint32_t sample_rate,
                                  uint32_t total_delay_ms,
                                  int32_t clock_drift,
                                  uint32_t current_mic_level,
                                  bool key_pressed,
                                  uint32_t& new_mic_level) override;
  int32_t RecordedDataIsAvailable(const void* audio_samples,
                                  size_t samples_per_channel,
                                  size_t bytes_per_sample,
                                  size_t channels,
                                  uint32_t sample_rate,
                                  uint32_t total_delay_ms,
                                  int32_t clock_drift,
                                  uint32_t current_mic_level,
                                  bool key_pressed,
                                  uint32_t& new_mic_level,
                                  int64_t estimated_capture_time_ns) override;
  int32_t NeedMorePlayData(size_t samples_per_channel,
                           size_t bytes_per_sample,
                           size_t channels,
                           uint32_t sample_rate,
                           void* audio_samples,
                           size_t& samples_out,
                           int64_t* elapsed_time_ms,
                           int64_t* ntp_time_ms) override;
  void PullRenderData(int bits_per_sample,
                      int sample_rate,
                      size_t channels,
                      size_t frames,
                      void* audio_data,
                      int64_t* elapsed_time_ms,
                      int64_t* ntp_time_ms) override;

  // ---- Controls (any thread) -------------------------------------------------
  // Taps 0-4; another type or a null observer changes nothing. Both answer 0.
  int32_t RegistAudioDataObserver(uint32_t type, AudioTapObserver* observer);
  int32_t UnRegistAudioDataObserver(uint32_t type);

  // Silences what is sent, after processing: fades out over the next block,
  // then zeroes (tap 0 and the in-ear path still hear the microphone); an
  // unmute fades in over one block.
  void SetRecordedDataMute(bool mute);
  bool IsRecordedDataMuted() const;

  // 0..200 (above: -1, the volume and its fade kept); a new volume fades in
  // over 25 blocks. Applied only with "enableGeneralAudioOpt" (see above).
  int32_t SetPlayoutSignalVolume(uint32_t volume);
  int32_t SetRecordingSignalVolume(uint32_t volume);
  uint32_t playout_signal_volume() const { return playout_volume_.volume(); }
  uint32_t recording_signal_volume() const { return recording_volume_.volume(); }
  bool signal_volumes_applied() const { return playout_volume_on_; }

  // See above. A change takes effect between two capture blocks.
  void SetStereoChannelSwapping(bool enable);
  bool stereo_channel_swapping() const { return swap_stereo_channels_.load(); }
  // Whether the steps after processing (the swap among them) run here.
  bool has_capture_stage() const { return stage_ != nullptr; }

  // Skips handing the microphone level to the processing (the processing's
  // own switches are the audio processing control's). It also skips the
  // stereo swapping.
  void SetBypass(bool bypass);
  bool bypass() const { return bypass_.load(); }
  // No status source yet: false, false, 0.
  ProcessingStatus GetProcessingStatus() const { return ProcessingStatus(); }

  // Gets every playout mix under "enableAPDInRecorder" of "audioSFUConfigV1"
  // (read at construction); a second replaces the first, null refused.
  void AddPlayoutDataSink(std::shared_ptr<webrtc::AudioTrackSinkInterface> sink);
  void RemovePlayoutDataSink();

  // SetLoopbackEnable resets the loopback source (see above; the flag is
  // not kept); the other two are logged and stored, and no path reads them.
  int32_t SetLoopbackEnable(bool enable);
  int32_t SetLoopbackAecEnable(bool enable);
  // Null unless "enable_audio_share_with_ultrasonic" was on.
  CustomizedAudioSource* GetLoopbackSource() const { return loopback_.get(); }
  int32_t SetLoopbackDataMute(bool mute);
  // Null unless "enable_mac_audio_loopback_source" was on too.
  CustomizedAudioSource* mac_loopback_source() const { return mac_loopback_.get(); }

  // The dumps (see above): each call ends the running one (its file
  // completed) and, when enabled and its switch is on, starts anew in
  // |params.path|. Both answer 0.
  int32_t SetAudioDumpConfig(const AudioDumpParams& params);
  int32_t SetSendStreamDumpConfig(const AudioDumpParams& params);
  AudioDumpParams audio_dump_config() const;

  // Plays every captured block back locally through the playout mixer.
  int32_t SetInEarMonitoringEnable(bool enable);
  bool InEarMonitoringEnabled() const { return in_ear_enabled_.load(); }
  // Gain of the locally played-back capture, in percent (0..200); -1 out of
  // range, the old value kept.
  int32_t SetLoopbackDataScale(int32_t scale);
  int32_t LoopbackDataScale() const { return loopback_scale_.load(); }

  // External capture sources, mixed into every captured block. Each source
  // once; null ignored. The source must be removed before it goes. The
  // count includes the loopback source.
  void AddCaptureSource(webrtc::AudioMixer::Source* source);
  void RemoveCaptureSource(webrtc::AudioMixer::Source* source);
  size_t capture_source_count() const;
  // Render sources go to the playout mixer: its answer (false without one).
  bool AddPlayoutSource(webrtc::AudioMixer::Source* source);
  void RemovePlayoutSource(webrtc::AudioMixer::Source* source);

  // "audio_capture2_thread": 0 (also when already in that state).
  int32_t StartExternalSourceAudioCapture();
  int32_t StopExternalSourceAudioCapture();
  bool ExternalSourceAudioCaptureRunning() const;

  // Called with every device block (capture before anything else, playout
  // after the engine filled it); not owned, null clears.
  void SetDeviceDataObserver(webrtc::AudioDeviceDataObserver* observer);

  // The device-wide statistics every device block is counted in (the
  // recorded one as the device delivered it, the played one as it goes to
  // the device). Set before the transport is registered with a device; not
  // changed after.
  void SetStatsSources(std::shared_ptr<vela::media::FactoryStatsSources> sources);

  webrtc::AudioTransport* engine_transport() const { return engine_; }
  // Null unless "enable_audio_share_with_ultrasonic" was on.
  UltrasonicAudioSource* ultrasonic_source() const { return ultrasonic_.get(); }
  const rtc::scoped_refptr<PlayoutSourceMixer>& mixer() const { return mixer_; }
  // Null unless "velaMos" of "audioVelaMosConfig" was on.
  vela::media::PlayoutMosAnalyzer* mos_analyzer() const { return mos_.get(); }

 private:
  class CaptureChain;
  class InEarSource;
  class MosFeed;
  class Rate22050;
  struct Tap {
    std::mutex mutex;
    std::atomic<bool> set{false};
    AudioTapObserver* observer = nullptr;  // guarded by mutex
  };

  // The capture path over a writable copy; capture_mutex_ held.
  int32_t ProcessCapture(const void* samples,
                         size_t samples_per_channel,
                         size_t channels,
                         uint32_t sample_rate,
                         uint32_t total_delay_ms,
                         int32_t clock_drift,
                         uint32_t current_mic_level,
                         bool key_pressed,
                         uint32_t& new_mic_level,
                         int64_t estimated_capture_time_ns);
  // True when a source contributed.
  bool MixCaptureSources(int16_t* block, size_t samples_per_channel, size_t channels, int rate);
  // The steps the capture stage runs after processing; true when the block
  // changed.
  bool AfterProcessing(int16_t* block, size_t samples_per_channel, size_t channels, int rate);
  void CallTap(Tap& tap, int16_t* samples, size_t samples_per_channel, size_t channels, int rate);
  // A 20 ms block at 22.05 kHz, taken under "enable_audio_device_support_22050".
  bool Is22050Block(const void* samples, size_t samples_per_channel, size_t channels,
                    uint32_t sample_rate) const;
  void Capture2Loop();
  int64_t NowMs() const;

  webrtc::AudioTransport* const engine_;
  const rtc::scoped_refptr<PlayoutSourceMixer> mixer_;
  const std::shared_ptr<CapturePostProcessingStage> stage_;
  const Options options_;

  // Read from the configuration at construction.
  bool dv_r_ = false;                    // "dvR": re-initialise at a restart
  bool playout_volume_on_ = false;       // "enableGeneralAudioOpt"
  bool recording_volume_on_ = false;
  bool playout_data_sink_on_ = false;    // "enableAPDInRecorder"
  bool capture_optimize_ = false;        // "audio_capture_optimize"
  bool support_22050_ = false;           // "enable_audio_device_support_22050"

  Tap taps_[4];
  std::unique_ptr<CaptureChain> chain_;  // the stage's block processor
  std::unique_ptr<InEarSource> in_ear_;
  std::unique_ptr<UltrasonicAudioSource> ultrasonic_;
  std::unique_ptr<CustomizedAudioSource> loopback_;      // a capture source
  std::unique_ptr<CustomizedAudioSource> mac_loopback_;  // a playout source
  // Made under "enable_audio_device_support_22050"; its capture half under
  // capture_mutex_, its playout half under playout_mutex_.
  std::unique_ptr<Rate22050> rate_22050_;
  // Set by a capture block after a pause, taken by the next playout request.
  std::atomic<bool> capture_restart_{false};

  // Written by the controls, read once per block: a word, no lock.
  std::atomic<bool> recorded_data_mute_{false};
  std::atomic<bool> in_ear_enabled_{false};
  std::atomic<int32_t> loopback_scale_{100};
  std::atomic<bool> bypass_{false};
  std::atomic<bool> swap_stereo_channels_{false};  // written under capture_mutex_
  std::atomic<bool> loopback_aec_{false};
  std::atomic<bool> loopback_data_mute_{false};
  SignalVolume playout_volume_;
  SignalVolume recording_volume_;
  // The mute the previous processed block got (the stage's step), and
  // whether the module was last told its output is used.
  std::atomic<bool> previous_frame_muted_{false};
  bool output_used_known_ = false;  // guarded by capture_mutex_, as the next
  bool output_used_told_ = true;
  webrtc::AudioFrame mute_frame_;  // the stage's scratch frame (mute, swap), under its lock
  std::vector<int16_t> tap1_copy_;  // capture stage, under its lock

  std::mutex sink_mutex_;
  std::shared_ptr<webrtc::AudioTrackSinkInterface> playout_data_sink_;  // guarded above

  // The dumps' settings (control threads) and the send dump (written on the
  // capture path).
  mutable std::mutex dump_config_mutex_;
  AudioDumpParams audio_dump_params_;  // guarded by dump_config_mutex_
  bool neteq_dump_told_ = false;       // guarded by dump_config_mutex_
  bool device_dump_told_ = false;      // guarded by dump_config_mutex_
  std::mutex send_dump_mutex_;
  std::atomic<bool> send_dump_set_{false};
  std::unique_ptr<AudioDumpFile> send_dump_;  // guarded by send_dump_mutex_

  // The capture path (device thread or capture2 thread, one at a time).
  std::mutex capture_mutex_;
  std::vector<int16_t> capture_block_;          // guarded by capture_mutex_
  std::vector<int16_t> block_22050_;            // guarded by capture_mutex_
  webrtc::AudioFrame source_frame_;             // guarded by capture_mutex_
  webrtc::AudioFrame remix_frame_;              // guarded by capture_mutex_
  webrtc::PushResampler<int16_t> remix_resampler_;  // guarded by capture_mutex_
  mutable std::mutex sources_mutex_;
  std::vector<webrtc::AudioMixer::Source*> capture_sources_;  // guarded by sources_mutex_
  std::atomic<size_t> capture_source_count_{0};               // its size, read lock-free
  std::atomic<int64_t> last_microphone_ms_{INT64_MIN / 2};
  // The block in the capture path is the capturer's mix (its sources are in
  // it already); guarded by capture_mutex_.
  bool capturer_block_ = false;

  // Playout requests one at a time: the playout device's thread and the
  // customized device's puller may ask at once, and the engine's transport
  // mixes into one frame of its own.
  std::mutex playout_mutex_;
  std::vector<int16_t> playout_22050_;  // guarded by playout_mutex_

  std::shared_ptr<vela::media::FactoryStatsSources> stats_sources_;
  int registry_listener_ = 0;  // stats_sources_'s, for the MOS analyser

  // Under "audioVelaMosConfig": the analyser and the mixer's observer that
  // feeds it.
  std::unique_ptr<webrtc::TaskQueueFactory> own_task_queues_;
  std::unique_ptr<vela::media::PlayoutMosAnalyzer> mos_;
  std::unique_ptr<MosFeed> mos_feed_;

  std::mutex device_observer_mutex_;
  std::atomic<bool> device_observer_set_{false};
  webrtc::AudioDeviceDataObserver* device_observer_ = nullptr;  // guarded above

  mutable std::mutex capture2_mutex_;
  std::thread capture2_thread_;    // guarded by capture2_mutex_
  std::atomic<bool> capture2_run_{false};
};

}  // namespace zuv::base
