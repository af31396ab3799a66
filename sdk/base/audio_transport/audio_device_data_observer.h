// AudioDeviceDataObserverImpl: sees every block the microphone delivers and
// every block that goes to the speaker (the audio transport calls it at the
// device's side). It keeps their peak levels for the device control's level
// queries, can silence the captured block, forwards blocks to an optional
// capture and render sink, and can report the capture level to a level
// observer every 500 ms. The dependency factory holds one.
//
// A level is measured on one block in ten and reads as 0 once it is more than
// 550 ms old.
//
// Threads: OnCaptureData on the capture thread, OnRenderData on the playout
// thread; the levels are atomics read lock-free from any thread. Setters on
// any thread; a sink or the level observer is called under its lock, so once
// it is replaced it is never called again (and must not call its setter from
// inside its callback). The level task only tries the observer lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "media_engine/api/mvx_config.h"
#include "modules/audio_device/include/audio_device_data_observer.h"
#include "system_wrappers/include/clock.h"

namespace zuv::base {

class RoutineQueue;

// Receives device blocks (interleaved 16-bit).
class AudioDeviceDataSink {
 public:
  virtual ~AudioDeviceDataSink() = default;
  virtual void OnData(const void* samples,
                      size_t samples_per_channel,
                      size_t bytes_per_sample,
                      size_t channels,
                      uint32_t sample_rate) = 0;
};

// Receives the capture level (0..32767) every report interval.
class AudioLevelObserver {
 public:
  virtual ~AudioLevelObserver() = default;
  virtual void OnLevel(int32_t level) = 0;
};

class AudioDeviceDataObserverImpl : public webrtc::AudioDeviceDataObserver {
 public:
  // A level older than this reads as 0.
  static constexpr int64_t kLevelMaxAgeMs = 550;
  // Blocks per level measurement.
  static constexpr int32_t kLevelEveryBlocks = 10;

  struct Options {
    webrtc::Clock* clock = nullptr;  // null: the real-time clock
    int level_report_interval_ms = 500;
  };

  explicit AudioDeviceDataObserverImpl(std::shared_ptr<vela::media::MvxConfig> config);
  AudioDeviceDataObserverImpl(std::shared_ptr<vela::media::MvxConfig> config, Options options);
  ~AudioDeviceDataObserverImpl() override;
  AudioDeviceDataObserverImpl(const AudioDeviceDataObserverImpl&) = delete;
  AudioDeviceDataObserverImpl& operator=(const AudioDeviceDataObserverImpl&) = delete;

  // webrtc::AudioDeviceDataObserver. A muted capture block is zeroed in
  // place: the caller hands a writable block. Malformed blocks (null, no
  // channels, more than AudioFrame holds) are ignored.
  void OnCaptureData(const void* samples,
                     size_t samples_per_channel,
                     size_t bytes_per_sample,
                     size_t channels,
                     uint32_t sample_rate) override;
  void OnRenderData(const void* samples,
                    size_t samples_per_channel,
                    size_t bytes_per_sample,
                    size_t channels,
                    uint32_t sample_rate) override;

  // Not owned; null clears. Both answer 0.
  int32_t SetAudioLevelObserver(AudioLevelObserver* observer);
  int32_t SetRenderDataSink(AudioDeviceDataSink* sink);
  void SetCaptureDataSink(AudioDeviceDataSink* sink);
  void SetCaptureMute(bool mute) { capture_mute_.store(mute); }
  bool capture_forwarding() const { return capture_forwarding_; }

  int32_t GetCaptureLevel() const;
  int32_t GetRenderLevel() const;

  // Starts (true) or stops (false) the level reports.
  void EnableAudioLevelObserver(bool enable);

 private:
  class LevelTask;
  int32_t LevelIfFresh(const std::atomic<int32_t>& level,
                       const std::atomic<int32_t>& time) const;
  int32_t SinceStartMs() const;
  void ReportLevel();

  std::unique_ptr<RoutineQueue> level_queue_;  // guarded by observer_mutex_
  AudioLevelObserver* level_observer_ = nullptr;  // guarded by observer_mutex_
  webrtc::Clock* const clock_;
  const int level_report_interval_ms_;
  int32_t capture_counter_ = 0;  // capture thread
  int32_t render_counter_ = 0;   // playout thread
  std::mutex observer_mutex_;
  std::atomic<int32_t> capture_level_{0};
  std::atomic<int32_t> render_level_{0};
  std::atomic<bool> capture_mute_{false};
  std::atomic<int32_t> capture_level_time_{0};
  std::atomic<int32_t> render_level_time_{0};
  const int64_t start_time_ms_;
  std::mutex render_sink_mutex_;
  AudioDeviceDataSink* render_sink_ = nullptr;  // guarded above
  std::mutex capture_sink_mutex_;
  AudioDeviceDataSink* capture_sink_ = nullptr;  // guarded above
  bool capture_forwarding_ = false;
};

}  // namespace zuv::base
