// The media side of the engine: one WebRTC peer-connection factory with its
// threads, its codecs and an audio device: by default one that needs no
// hardware, or the platform's (PulseAudio, ALSA as fallback).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/array_view.h"
#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "media_engine/audio_coding/deep_concealment_neteq.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "media_engine/pc/video_pattern.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"

namespace vela::media {

struct ReceiveStatsRoutes;

struct MediaFactoryConfig {
  // kTest: CreateTestAudioDevice; kPlatform: CreateInitializedPlatformAudioDevice.
  AudioDeviceChoice audio_device = AudioDeviceChoice::kTest;
  // Platform device only: the playout and recording devices by the name the
  // module lists them under, selected by their index once the engine has
  // initialised the device (empty: the module's default). Create fails when
  // no platform device initialises or a named device is not listed.
  std::string playout_device;
  std::string recording_device;
  // Test device only. Capture side: a sine tone, or silence.
  bool tone_capture = true;
  int tone_hz = 440;
  // Peak amplitude of the tone as a fraction of full scale.
  double tone_amplitude = 0.5;
  // ICE gathers on 127.0.0.1 only (no other interface is ever offered).
  bool loopback_only = true;
  // The send-side congestion controller: false, the composite of
  // media_engine/bbr (BBR or the release's GoogCC by the configuration);
  // true, the release's GoogCC alone (a reference for comparisons).
  bool release_goog_cc = false;
  // The release's FlexFEC-03 offered and sent (EngineFieldTrials::kFlexfec):
  // the XOR reference, and the codec our Reed-Solomon FEC takes the place of
  // once negotiated.
  bool flexfec = false;
  // The senders' FEC controller: false, ours (media_engine/fec: the release's
  // FecControllerDefault unless a sender has RsFEC streams, which ours
  // drive); true, the release's alone (a reference; RsFEC streams keep their
  // registered values).
  bool release_fec_controller = false;
  // Makes the engine's video encoder factory (a test's choice, e.g. the
  // SDK's simulcast adapter path); unset or null: the built-in encoders.
  std::function<std::unique_ptr<webrtc::VideoEncoderFactory>()> video_encoder_factory;
  // Makes the engine's video decoder factory, which the received-stream
  // statistics wrap as they wrap the built-in one (unset or null: that).
  std::function<std::unique_ptr<webrtc::VideoDecoderFactory>()> video_decoder_factory;
};

// Keeps the energy of the most recent rendered blocks. Thread-safe.
class AudioLevelMeter {
 public:
  static constexpr size_t kWindowBlocks = 50;  // 500 ms of 10 ms blocks

  void AddBlock(rtc::ArrayView<const int16_t> samples);
  // RMS over the window as a fraction of full scale (0..1).
  double Level() const;
  int64_t blocks() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<double, size_t>> window_;
  double window_sum_ = 0;
  size_t window_samples_ = 0;
  int64_t blocks_ = 0;
};

// The engine's audio codecs (Opus, G722, G711, L16), for factories built elsewhere.
rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreateEngineAudioEncoderFactory();
rtc::scoped_refptr<webrtc::AudioDecoderFactory> CreateEngineAudioDecoderFactory();

// The audio device without hardware: captures the tone of |config| (or
// silence), meters what it plays out into |meter| (may be null); its
// playout can be held (PlayoutHoldDevice). Create it on
// the thread that will own it; |task_queue_factory| must outlive it.
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateTestAudioDevice(
    webrtc::TaskQueueFactory* task_queue_factory,
    const MediaFactoryConfig& config,
    std::shared_ptr<AudioLevelMeter> meter);

class MediaFactory {
 public:
  static constexpr int kAudioSampleRateHz = 48000;

  // Returns nullptr when the factory cannot be built.
  static std::unique_ptr<MediaFactory> Create(const MediaFactoryConfig& config = {});
  ~MediaFactory();

  MediaFactory(const MediaFactory&) = delete;
  MediaFactory& operator=(const MediaFactory&) = delete;

  webrtc::PeerConnectionFactoryInterface* pc_factory();
  rtc::Thread* signaling_thread();
  rtc::Thread* worker_thread();
  rtc::Thread* network_thread();
  webrtc::AudioDeviceModule* audio_device();
  const MediaFactoryConfig& config() const { return config_; }
  // The received-stream routes of this factory's jitter buffers, event logs,
  // decoders and engine hooks: the statistics sources of its connections go
  // here (two factories of one process receiving one SSRC stay apart).
  const std::shared_ptr<ReceiveStatsRoutes>& receive_stats_routes() const { return receive_routes_; }

  // The audio state's receive-side concealment and dump settings: kept, and
  // handed to every jitter buffer of this factory's calls, those running and
  // those to come (a PLC mode other than 0 and 3 with "enMusicmc" ends their
  // deep concealment). Get: the last record set, or plc mode 0, no dump and
  // an empty path. Any thread.
  void SetAudioNeteqProcessConfig(const NeteqProcessConfig& config);
  NeteqProcessConfig GetAudioNeteqProcessConfig() const;

  // RMS of the audio the test device played out over the last half second,
  // as a fraction of full scale (0..1; a full-scale sine reads about 0.707).
  // 0 with the platform device.
  double ReceivedAudioLevel() const;
  // 10 ms blocks the test device has played out so far.
  int64_t RenderedAudioBlocks() const;

 private:
  explicit MediaFactory(const MediaFactoryConfig& config);
  bool Init();
  bool SelectPlatformDevices();

  const MediaFactoryConfig config_;
  std::unique_ptr<rtc::Thread> network_thread_;
  std::unique_ptr<rtc::Thread> worker_thread_;
  std::unique_ptr<rtc::Thread> signaling_thread_;
  // Outlives the test audio device, whose task queue it made (the platform
  // device owns its own).
  std::unique_ptr<webrtc::TaskQueueFactory> adm_task_queue_factory_;
  std::shared_ptr<AudioLevelMeter> meter_;
  std::shared_ptr<ReceiveStatsRoutes> receive_routes_;
  std::unique_ptr<NeteqProcessSettings> neteq_settings_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> pc_factory_;
};

}  // namespace vela::media
