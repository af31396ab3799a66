// The media side of the engine: one WebRTC peer-connection factory with its
// threads, its codecs and an audio device that needs no hardware.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "api/array_view.h"
#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "media_engine/pc/video_pattern.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"

namespace vela::media {

struct MediaFactoryConfig {
  // Capture side of the audio device: a sine tone, or silence.
  bool tone_capture = true;
  int tone_hz = 440;
  // Peak amplitude of the tone as a fraction of full scale.
  double tone_amplitude = 0.5;
  // ICE gathers on 127.0.0.1 only (no other interface is ever offered).
  bool loopback_only = true;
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
// silence), meters what it plays out into |meter| (may be null). Create it on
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

  // RMS of the audio the device played out over the last half second, as a
  // fraction of full scale (0..1; a full-scale sine reads about 0.707).
  double ReceivedAudioLevel() const;
  // 10 ms blocks the device has played out so far.
  int64_t RenderedAudioBlocks() const;

 private:
  explicit MediaFactory(const MediaFactoryConfig& config);
  bool Init();

  const MediaFactoryConfig config_;
  std::unique_ptr<rtc::Thread> network_thread_;
  std::unique_ptr<rtc::Thread> worker_thread_;
  std::unique_ptr<rtc::Thread> signaling_thread_;
  // Outlives the audio device, whose task queue it made.
  std::unique_ptr<webrtc::TaskQueueFactory> adm_task_queue_factory_;
  std::shared_ptr<AudioLevelMeter> meter_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> pc_factory_;
};

}  // namespace vela::media
