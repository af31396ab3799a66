// PlayoutSourceMixer: the delegating webrtc::AudioMixer between the engine's
// transport and the engine's own mixer. The engine's remote streams (added by
// the engine through AddSource) are mixed by the inner mixer, which takes the
// three loudest; our playout sources (external render sources, file players,
// the in-ear path; AddPlayoutSource) are added to that mix, every one of
// them, with saturation. Each remote stream passes through a tap that hands
// its decoded block and SSRC to the type 4 observer. The playout data sink,
// when set, gets every mix, and so does the dump when one is set; then the
// mix observer (the transport's MOS feed).
//
// Threads: Mix runs on the playout thread; Add/Remove of either kind and the
// tap registration on any thread. The tap observer is called under the tap's
// lock, so once SetRemoteTap(nullptr) returns it is never called again. A
// playout source is pulled under the source lock: once RemovePlayoutSource
// returns it is never pulled again and may go. The sink likewise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio/audio_mixer.h"
#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "sdk/base/audio_transport/audio_dump_file.h"

namespace zuv::base {

class AudioTapObserver;

class PlayoutSourceMixer : public webrtc::AudioMixer {
 public:
  explicit PlayoutSourceMixer(rtc::scoped_refptr<webrtc::AudioMixer> inner);
  ~PlayoutSourceMixer() override;

  // The engine's sources (remote streams), mixed by the inner mixer.
  bool AddSource(Source* audio_source) override;
  void RemoveSource(Source* audio_source) override;
  void Mix(size_t number_of_channels, webrtc::AudioFrame* audio_frame_for_mixing) override;

  // Our sources, each mixed every block. Each once (false for a second add or
  // null).
  bool AddPlayoutSource(Source* source);
  void RemovePlayoutSource(Source* source);
  size_t playout_source_count() const;

  // Tap 4: not owned, null clears.
  void SetRemoteTap(AudioTapObserver* observer);

  // Also gets every remote source's decoded block with its SSRC, after the
  // type 4 tap (the receive observer proxy); null clears.
  void SetReceiveObserver(std::shared_ptr<AudioTapObserver> observer);

  // Gets each mix as 16-bit interleaved samples; null clears.
  void SetPlayoutDataSink(std::shared_ptr<webrtc::AudioTrackSinkInterface> sink);

  // Gets each finished mix after the sink, on the mixing thread.
  class MixObserver {
   public:
    virtual ~MixObserver() = default;
    virtual void OnMix(const webrtc::AudioFrame& mix) = 0;
  };
  // Not owned; null clears (once that returns it is not called again).
  void SetMixObserver(MixObserver* observer);
  // Writes every mix into |dump| (null: none); answers the one it replaces,
  // which is written no more and may be closed off the playout thread.
  std::unique_ptr<AudioDumpFile> SetAudioDump(std::unique_ptr<AudioDumpFile> dump);

  // Adds |frame| (any channel count, the same rate) into |mix| with
  // saturation, remixing channels through |scratch|.
  static void AddFrame(const webrtc::AudioFrame& frame,
                       webrtc::AudioFrame* scratch,
                       webrtc::AudioFrame* mix);

 private:
  class TappedSource;

  const rtc::scoped_refptr<webrtc::AudioMixer> inner_;
  std::mutex engine_sources_mutex_;
  std::map<Source*, std::unique_ptr<TappedSource>> engine_sources_;  // guarded above

  mutable std::mutex playout_sources_mutex_;
  std::vector<Source*> playout_sources_;  // guarded by playout_sources_mutex_
  webrtc::AudioFrame source_frame_;       // playout thread, under the lock above
  webrtc::AudioFrame scratch_frame_;      // playout thread, under the lock above

  std::mutex tap_mutex_;
  std::atomic<bool> tap_set_{false};
  AudioTapObserver* tap_ = nullptr;  // guarded by tap_mutex_

  std::mutex receive_mutex_;
  std::atomic<bool> receive_set_{false};
  std::shared_ptr<AudioTapObserver> receive_observer_;  // guarded by receive_mutex_

  std::mutex sink_mutex_;
  std::atomic<bool> sink_set_{false};
  std::shared_ptr<webrtc::AudioTrackSinkInterface> sink_;  // guarded by sink_mutex_

  std::mutex mix_observer_mutex_;
  std::atomic<bool> mix_observer_set_{false};
  MixObserver* mix_observer_ = nullptr;  // guarded by mix_observer_mutex_
  std::mutex dump_mutex_;
  std::atomic<bool> dump_set_{false};
  std::unique_ptr<AudioDumpFile> dump_;  // guarded by dump_mutex_
};

}  // namespace zuv::base
