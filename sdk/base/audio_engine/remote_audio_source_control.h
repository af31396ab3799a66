// RemoteAudioSourceControl: per-SSRC control of the audio the engine
// receives, applied to each received stream's decoded blocks before they are
// mixed for playout. Each stream has its own gain (0..1, set through
// RemoteAudioStreamControl) and may carry a by-user record
// (RemoteAudioSourceConfig: muted, gain 0..10) kept per SSRC; a record made
// before its stream exists acts when the stream arrives and stays after it
// goes. A stream's voice-activity notifier switch reaches the decoding
// quality source of its SSRC, which decides voice from the frames the
// stream's jitter buffer plays out and reports its changes.
//
// RemoteAudioSourceMixer is the webrtc::AudioMixer layer that puts the
// engine's receive streams (mixer sources, by their SSRC) under the control.
//
// Threads: the records, the lookup and the stream controls belong to the
// media worker thread (the engine adds and removes its receive streams
// there too); the mixer pulls on the playout thread, reading the gains as
// atomics.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio/audio_mixer.h"
#include "api/scoped_refptr.h"
#include "rtc_base/thread.h"

namespace vela::media {
class AudioRecvStatsRouter;
}

namespace zuv::base {

// The by-user record of a remote audio source. The flag sits in the first
// 32-bit word, the gain in the second.
struct RemoteAudioSourceConfig {
  bool muted = false;
  float volume_gain = 1.0f;
};

// Gain limits: a stream's own gain, and the by-user gain (the engine's
// remote audio source takes volumes up to 10).
inline constexpr float kMaxStreamVolumeGain = 1.0f;
inline constexpr float kMaxSourceVolumeGain = 10.0f;
// Finite and within 0..kMaxStreamVolumeGain / 0..kMaxSourceVolumeGain.
bool IsValidStreamVolumeGain(float gain);
bool IsValidSourceVolumeGain(float gain);

// One received audio stream, found by its SSRC (media worker thread only).
class RemoteAudioStreamControl {
 public:
  virtual ~RemoteAudioStreamControl() = default;
  // The stream's own gain; a gain outside 0..1 (or NaN) is refused, logged.
  virtual void SetVolumeGain(uint32_t ssrc, float gain) = 0;
  // Switches the voice-activity notifier of the stream's decoding quality
  // source; its reports carry `session_id`.
  virtual void EnableVadChangedNotifier(const std::string& session_id, bool enable) = 0;
};

// The received audio streams of one engine. FindSendingStream runs on
// WorkerThread() only; the stream it returns stays valid for that task.
class RemoteAudioStreamLookup {
 public:
  virtual ~RemoteAudioStreamLookup() = default;
  virtual rtc::Thread* WorkerThread() = 0;
  virtual RemoteAudioStreamControl* FindSendingStream(uint32_t ssrc) = 0;
};

class RemoteAudioSourceControl : public RemoteAudioStreamLookup {
 public:
  // `worker` is the media worker thread; it must outlive the control or be
  // detached (DetachWorker) before it goes. `router` is the received-audio
  // router of the factory's jitter buffers, where the streams' voice
  // notifier switches go (null: the process's).
  explicit RemoteAudioSourceControl(rtc::Thread* worker,
                                    std::shared_ptr<vela::media::AudioRecvStatsRouter> router = nullptr);
  ~RemoteAudioSourceControl() override;
  RemoteAudioSourceControl(const RemoteAudioSourceControl&) = delete;
  RemoteAudioSourceControl& operator=(const RemoteAudioSourceControl&) = delete;

  // RemoteAudioStreamLookup. Null for an SSRC no stream is received with.
  rtc::Thread* WorkerThread() override;
  RemoteAudioStreamControl* FindSendingStream(uint32_t ssrc) override;

  // ---- By-user records (worker thread) -----------------------------------------
  // False (nothing changed) for a gain outside 0..kMaxSourceVolumeGain.
  bool SetSourceConfig(uint32_t ssrc, const RemoteAudioSourceConfig& config);
  void RemoveSourceConfig(uint32_t ssrc);
  void ClearSourceConfigs();
  std::optional<RemoteAudioSourceConfig> SourceConfig(uint32_t ssrc) const;
  // SSRCs with a receive stream now.
  std::vector<uint32_t> ReceivingSsrcs() const;

  // ---- Any thread ---------------------------------------------------------------
  // WorkerThread() answers null once this returns.
  void DetachWorker();

 private:
  friend class RemoteAudioSourceMixer;
  class Stream;

  // The mixer's side: a source of `ssrc` came or went (several sources may
  // share one SSRC; the stream lives while one of them does).
  std::shared_ptr<Stream> Attach(uint32_t ssrc);
  void Detach(uint32_t ssrc);

  const std::shared_ptr<vela::media::AudioRecvStatsRouter> router_;
  mutable std::mutex mutex_;
  rtc::Thread* worker_;  // guarded by mutex_
  struct Entry {
    std::shared_ptr<Stream> stream;
    int sources = 0;
  };
  std::map<uint32_t, Entry> streams_;                         // guarded by mutex_
  std::map<uint32_t, RemoteAudioSourceConfig> configs_;       // guarded by mutex_
};

// The mixer layer the dependency factory builds its playout chain with: each
// engine source goes to `inner` wrapped, so that its decoded block passes
// the control of its SSRC (gain, mute) before it is mixed.
// AddSource/RemoveSource on the worker thread, Mix on the playout thread.
class RemoteAudioSourceMixer : public webrtc::AudioMixer {
 public:
  RemoteAudioSourceMixer(rtc::scoped_refptr<webrtc::AudioMixer> inner,
                         std::shared_ptr<RemoteAudioSourceControl> control);
  ~RemoteAudioSourceMixer() override;

  bool AddSource(Source* audio_source) override;
  void RemoveSource(Source* audio_source) override;
  void Mix(size_t number_of_channels, webrtc::AudioFrame* audio_frame_for_mixing) override;

 private:
  class ControlledSource;

  const rtc::scoped_refptr<webrtc::AudioMixer> inner_;
  const std::shared_ptr<RemoteAudioSourceControl> control_;
  std::mutex mutex_;
  std::map<Source*, std::unique_ptr<ControlledSource>> sources_;  // guarded by mutex_
};

}  // namespace zuv::base
