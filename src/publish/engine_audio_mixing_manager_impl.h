// Audio file mixing: plays audio files and http/https addresses into the call.
// Each mixing (an id chosen by the application) decodes its source into
// 16-bit PCM and feeds a publish source (mixed into what is sent) and a
// playout source (mixed into local playout). A running mixing has its own
// data thread: it reads 100 ms chunks from the decoder and pushes 10 ms
// frames; the sources' bounded queues pace it to real time. Each side is
// pushed on its own: a side that stays full (its device is not running)
// drops what it cannot queue instead of holding back the other.
//
// States reach the EngineAudioMixingObserver as status records: 100 started,
// 101 stopped, 102 paused, 103 resumed, 104 ended, 105 stalled, 106 unstalled
// (network sources), 107 failed with -100 (open) or -101 (read). One
// mixing's reports arrive in order, from the caller's thread or its data
// thread.
//
// Threads: the manager's operations are serialised by the caller (the API
// layer's engine lock); each mixing's data thread shares only atomics, the
// sides (each under its lock), the decoder's position calls (under the
// decoder lock) and the report lock with it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_defines.h"
#include "sdk/base/audio_decoder/audio_decoder.h"

namespace zuv::base {
class ExternalAudioSource;
class ZuvFactory;
}  // namespace zuv::base

namespace vela::rtc {

// State codes of RtcEngineAudioMixingStatusConfig.
enum AudioMixingStateCode : int32_t {
  kAudioMixingStarted = 100,
  kAudioMixingStopped = 101,
  kAudioMixingPaused = 102,
  kAudioMixingResumed = 103,
  kAudioMixingEnded = 104,
  kAudioMixingStalled = 105,
  kAudioMixingUnstalled = 106,
  kAudioMixingFailed = 107,
};
// Error codes of state 107.
constexpr int32_t kAudioMixingOpenFailed = -100;
constexpr int32_t kAudioMixingReadFailed = -101;

// The engine's receiver of mixing states (forwards them to the application).
class EngineAudioMixingObserver {
 public:
  virtual ~EngineAudioMixingObserver() = default;
  // Any thread; one mixing's reports in order.
  virtual void OnAudioMixingStateChanged(const RtcEngineAudioMixingStatusConfig& status) = 0;
};

// What a mixing uses of the SDK: a decoder and the pushed-audio sources with
// their attachment to the device control. Any thread.
class AudioMixingBackend {
 public:
  virtual ~AudioMixingBackend() = default;
  // Null when none can be had.
  virtual std::unique_ptr<zuv::base::AudioDecoder> CreateDecoder() = 0;
  virtual zuv::base::ExternalAudioSource* CreateSource(int sample_rate) = 0;
  virtual void DestroySource(zuv::base::ExternalAudioSource* source) = 0;
  // The publish side is mixed into the captured signal; the playout side
  // into local playout.
  virtual void AttachPublish(zuv::base::ExternalAudioSource* source) = 0;
  virtual void DetachPublish(zuv::base::ExternalAudioSource* source) = 0;
  virtual void AttachPlayout(zuv::base::ExternalAudioSource* source) = 0;
  virtual void DetachPlayout(zuv::base::ExternalAudioSource* source) = 0;
};

// The backend over the SDK factory (its decoder, sources and device control).
std::shared_ptr<AudioMixingBackend> MakeZuvAudioMixingBackend(std::shared_ptr<zuv::base::ZuvFactory> factory);

// Delays of the data thread; tests shorten them.
struct AudioMixingTiming {
  int full_retry_ms = 50;  // a full side is offered the chunk again after this
  int idle_wait_ms = 10;   // between reads while paused or without data
  int busy_wait_ms = 1;    // between reads after a chunk that met a full side or the end
  // A side full this long (nothing pulls it) drops what it cannot queue
  // until it takes frames again.
  int side_drop_after_ms = 500;
  // Empty network reads in a row above which the source counts as stalled.
  int stall_reads = 20;
};

// One mixing.
class EngineAudioMixingItem {
 public:
  static constexpr size_t kReadBufferBytes = 96000;
  static constexpr int kSourceRate = 48000;
  // Pacing of the sources: low level, head room, maximum level (frames).
  static constexpr int kSourceLowLevel = 1;
  static constexpr int kSourceHeadRoom = 5;
  static constexpr int kSourceMaxLevel = 30;

  EngineAudioMixingItem(std::shared_ptr<AudioMixingBackend> backend, EngineAudioMixingObserver* observer, int id,
                        const std::string& path, const AudioMixingTiming& timing);
  ~EngineAudioMixingItem();
  EngineAudioMixingItem(const EngineAudioMixingItem&) = delete;
  EngineAudioMixingItem& operator=(const EngineAudioMixingItem&) = delete;

  // 0, or -1 after reporting 107/-100.
  int Start(const RtcEngineAudioMixingConfig& config);
  // Reports 101 when it was running.
  int Stop();
  int Pause();
  int Resume();
  int64_t GetDuration();
  int64_t GetCurrentPosition();
  int SetPosition(int64_t position_ms);
  // 0..100, else -1.
  int SetMixingVolume(int volume);
  int SetPublishVolume(int volume);
  int SetPlayoutVolume(int volume);
  int mixing_volume() const { return mixing_volume_.load(); }
  int publish_volume() const { return publish_volume_.load(); }
  int playout_volume() const { return playout_volume_.load(); }
  bool running() const { return running_.load(); }

 private:
  struct Side {
    const char* name;
    bool publish;
    std::mutex mutex;
    zuv::base::ExternalAudioSource* source = nullptr;
    std::vector<uint8_t> pending;
    bool enabled = false;
    // Data thread only: since when the side refuses frames, and whether it
    // drops chunks now.
    int64_t full_since_ms = -1;
    bool dropping = false;
  };

  void Report(int32_t state, int32_t error);
  void Fail(int32_t error);
  void CreateSource(Side* side);
  void DestroySource(Side* side);
  void ApplyVolume(Side* side);
  void Run();
  // -1 ends the thread, -2 waits longer, 0 reads again after the short
  // wait, 1 reads again at once.
  int SendAudioData();
  // Offers one chunk to every enabled side until each took or dropped it;
  // true when some side took it without any waiting.
  bool PushChunk(const zuv::base::AudioPcmFormat& format, const uint8_t* data, size_t bytes);
  // 0 taken, -2 full (nothing taken).
  int PushSide(Side* side, int sample_rate, int channels, const uint8_t* data, size_t bytes);
  bool WaitMs(int ms);

  const std::shared_ptr<AudioMixingBackend> backend_;
  EngineAudioMixingObserver* const observer_;
  const int id_;
  const std::string path_;
  const std::string shown_path_;  // for log lines: secrets masked
  const bool network_;
  const AudioMixingTiming timing_;

  std::atomic<int> mixing_volume_{100};
  std::atomic<int> playout_volume_{100};
  std::atomic<int> publish_volume_{100};
  std::atomic<int> cycles_{0};
  std::atomic<int64_t> duration_ms_{-1};
  int64_t start_pos_ms_ = 0;
  int empty_reads_ = 0;
  zuv::base::AudioPcmFormat format_{1, 16, 48000};

  Side playout_{"playout", false};
  Side publish_{"publish", true};

  std::mutex decoder_mutex_;
  std::unique_ptr<zuv::base::AudioDecoder> decoder_;
  std::vector<uint8_t> read_buffer_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> paused_{false};

  std::mutex report_mutex_;
  std::thread thread_;
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
};

class RtcEngineAudioMixingManagerImpl : public RtcEngineAudioMixingManager {
 public:
  RtcEngineAudioMixingManagerImpl(std::shared_ptr<AudioMixingBackend> backend, EngineAudioMixingObserver* observer,
                                  AudioMixingTiming timing = {});
  // Stops and deletes every mixing (a running one reports 101).
  ~RtcEngineAudioMixingManagerImpl() override;

  int CreateAudioMixing(int id, const String& filePath) override;
  int DestroyAudioMixing(int id) override;
  int StartAudioMixing(int id, const RtcEngineAudioMixingConfig& config) override;
  int StopAudioMixing(int id) override;
  int PauseAudioMixing(int id) override;
  int ResumeAudioMixing(int id) override;
  int64_t GetAudioMixingDuration(int id) override;
  int64_t GetAudioMixingCurrentPosition(int id) override;
  int SetAudioMixingPosition(int id, int64_t positionMs) override;
  int SetAudioMixingVolume(int id, int volume) override;
  int GetAudioMixingVolume(int id) override;
  int SetAudioMixingPublishVolume(int id, int volume) override;
  int GetAudioMixingPublishVolume(int id) override;
  int SetAudioMixingPlayoutVolume(int id, int volume) override;
  int GetAudioMixingPlayoutVolume(int id) override;

 private:
  struct Entry {
    std::unique_ptr<EngineAudioMixingItem> item;
    bool started = false;
  };
  // Null (with the log line) when the id is not there.
  Entry* Find(int id, const char* operation, bool info_level);

  const std::shared_ptr<AudioMixingBackend> backend_;
  EngineAudioMixingObserver* const observer_;
  const AudioMixingTiming timing_;
  std::map<int, Entry> entries_;
};

// Observer over a function (the facade forwards to its audio controls).
class FunctionAudioMixingObserver : public EngineAudioMixingObserver {
 public:
  explicit FunctionAudioMixingObserver(std::function<void(const RtcEngineAudioMixingStatusConfig&)> fn)
      : fn_(std::move(fn)) {}
  void OnAudioMixingStateChanged(const RtcEngineAudioMixingStatusConfig& status) override {
    if (fn_) fn_(status);
  }

 private:
  std::function<void(const RtcEngineAudioMixingStatusConfig&)> fn_;
};

// The manager the engine hands out, over the SDK factory. `observer` must
// outlive it.
std::unique_ptr<RtcEngineAudioMixingManagerImpl> MakeAudioMixingManager(std::shared_ptr<zuv::base::ZuvFactory> factory,
                                                                        EngineAudioMixingObserver* observer);

}  // namespace vela::rtc
