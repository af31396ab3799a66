// AudioReceiveObserverProxy: one observer of every received stream's decoded
// audio as it is played out, set and cleared at any time. The dependency
// factory makes one under "enableAudioRSApi" of "arcRTCSdkConfig" and hangs
// it on the playout mixer's stand-ins of the received streams (beside the
// type 4 tap), so the streams never learn about the observer's changes.
//
// Each decoded block reaches the observer's OnDataWithSsrc with the
// stream's SSRC last; OnData is forwarded too, though nothing calls it.
//
// Threads: the notifications come on the playout thread; SetObserver and
// ClearObserver on any thread. The lock is held for the whole forwarded
// call, so once ClearObserver returns no call is running or follows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "sdk/base/audio_transport/audio_transport.h"

namespace zuv::base {

class AudioReceiveObserverProxy : public AudioTapObserver {
 public:
  AudioReceiveObserverProxy() = default;
  ~AudioReceiveObserverProxy() override;
  AudioReceiveObserverProxy(const AudioReceiveObserverProxy&) = delete;
  AudioReceiveObserverProxy& operator=(const AudioReceiveObserverProxy&) = delete;

  void OnData(int16_t* samples,
              size_t samples_per_channel,
              size_t bytes_per_sample,
              size_t channels,
              int sample_rate) override;
  void OnDataWithSsrc(int16_t* samples,
                      size_t samples_per_channel,
                      size_t bytes_per_sample,
                      size_t channels,
                      int sample_rate,
                      uint32_t ssrc) override;

  // Not owned; replaces the one set.
  void SetObserver(AudioTapObserver* observer);
  void ClearObserver();

 private:
  std::mutex mutex_;
  AudioTapObserver* observer_ = nullptr;  // guarded by mutex_
};

}  // namespace zuv::base
