// Raw audio for the engine's audio frame observers.
//
// AudioDataObserver is what the dependency factory hands out (one per
// factory, made on first request): the engine registers a RawAudioDataObserver
// per tap point and chooses the format each one gets. AudioDataObserverImpl
// keeps one AudioDataObserverProxy per tap point (0 captured, 1 processed,
// 2 sent, 3 played out, 4 decoded remote audio with its SSRC); each converts
// its tap's blocks to the observer's format and, in read-write mode, carries
// the observer's changes back into the audio path. Type 4 reaches only
// observers of SSRCs mapped to a user id.
//
// A format is (channels, sample rate): 1..8 channels, a rate of 48000, 44100,
// 16000, 96000, 32000, 8000 or 192000 Hz, and channels x rate / 100 at most
// 7680 samples (one AudioFrame). A refused format answers -1 with one error
// line and stops the tap's delivery until an accepted one arrives.
//
// Threads: every operation on any thread. Registration with the transport
// runs on the worker thread (blocking the caller). A proxy calls its observer
// under its lock, so once UnRegisterAudioDataObserver returns the observer is
// never called again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/audio/audio_frame.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "sdk/base/audio_transport/audio_transport.h"

namespace rtc {
class Thread;
}

namespace zuv::base {

class AudioTransportImpl2;

// The engine's observer of raw audio: interleaved 16-bit samples, writable in
// read-write mode.
class RawAudioDataObserver {
 public:
  virtual ~RawAudioDataObserver() = default;
  virtual void OnAudioData(int32_t type,
                           int16_t* samples,
                           size_t samples_per_channel,
                           size_t bytes_per_sample,
                           size_t channels,
                           int sample_rate) = 0;
  virtual void OnAudioDataWithUid(int32_t type,
                                  int16_t* samples,
                                  size_t samples_per_channel,
                                  size_t bytes_per_sample,
                                  size_t channels,
                                  int sample_rate,
                                  const std::string& uid) = 0;
};

// Modes of UpdateAudioDataObserverConfig.
enum AudioDataObserverMode : int32_t {
  kAudioDataReadOnly = 0,
  kAudioDataReadWrite = 1,
};

// The format word: channels in the low, the sample rate in the high 32 bits.
constexpr int64_t MakeAudioDataFormat(int32_t channels, int32_t sample_rate) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(sample_rate)) << 32 |
                              static_cast<uint32_t>(channels));
}
constexpr int32_t AudioDataFormatChannels(int64_t format) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(format)));
}
constexpr int32_t AudioDataFormatRate(int64_t format) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(format) >> 32));
}

class AudioDataObserver {
 public:
  virtual ~AudioDataObserver() = default;
  // Types 0..4; others change nothing. Always 0.
  virtual int32_t RegisterAudioDataObserver(int32_t type, RawAudioDataObserver* observer) = 0;
  virtual int32_t UnRegisterAudioDataObserver(int32_t type) = 0;
  // 0, or -1 for a refused format (see the header comment).
  virtual int32_t UpdateAudioDataObserverConfig(int32_t type, int64_t format, int32_t mode) = 0;
  virtual void AddRemoteAudioSourceSsrcUid(uint32_t ssrc, const std::string& uid) = 0;
  virtual void RemoveRemoteAudioSourceSsrcUid(uint32_t ssrc) = 0;
};

// Sample rates a format may name, in search order.
bool IsSupportedObserverRate(int32_t sample_rate);
// 1..8 channels and one AudioFrame's worth.
bool IsSupportedObserverFormat(int32_t channels, int32_t sample_rate);

class AudioDataObserverProxy : public AudioTapObserver {
 public:
  explicit AudioDataObserverProxy(int32_t type);
  ~AudioDataObserverProxy() override;

  // AudioTapObserver (the transport's and the playout mixer's threads).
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

  void SetObserver(RawAudioDataObserver* observer);
  // Receives the unconverted blocks of OnData (null clears).
  void SetDirectObserver(RawAudioDataObserver* observer);
  int32_t UpdateConfig(int64_t format, int32_t mode);
  void AddSsrcUid(uint32_t ssrc, const std::string& uid);
  void RemoveSsrcUid(uint32_t ssrc);

  int32_t type() const { return type_; }
  bool enabled();
  int64_t format();

 private:
  // observer_mutex_ held.
  void Deliver(int16_t* samples,
               size_t samples_per_channel,
               size_t bytes_per_sample,
               size_t channels,
               int sample_rate,
               const std::string* uid);

  std::mutex observer_mutex_;
  std::mutex direct_mutex_;
  const int32_t type_;
  int32_t channels_ = 2;       // guarded by observer_mutex_
  int32_t sample_rate_ = 48000;  // guarded by observer_mutex_
  RawAudioDataObserver* observer_ = nullptr;  // guarded by observer_mutex_
  RawAudioDataObserver* direct_observer_ = nullptr;  // guarded by direct_mutex_
  int32_t mode_ = kAudioDataReadOnly;  // guarded by observer_mutex_
  webrtc::PushResampler<int16_t> to_observer_;
  webrtc::PushResampler<int16_t> from_observer_;
  bool enabled_ = true;  // guarded by observer_mutex_
  webrtc::AudioFrame frame_;
  webrtc::AudioFrame back_frame_;
  std::mutex ssrc_mutex_;
  std::map<uint32_t, std::string> ssrc_uids_;  // guarded by ssrc_mutex_
};

class AudioDataObserverImpl : public AudioDataObserver {
 public:
  // Registers the proxies of types 0..3 with |transport| on |worker_thread|
  // (either may be null: then nothing is registered). |transport| must
  // outlive this object; the dependency factory holds both.
  AudioDataObserverImpl(std::shared_ptr<AudioTransportImpl2> transport,
                        rtc::Thread* worker_thread);
  ~AudioDataObserverImpl() override;

  int32_t RegisterAudioDataObserver(int32_t type, RawAudioDataObserver* observer) override;
  int32_t UnRegisterAudioDataObserver(int32_t type) override;
  int32_t UpdateAudioDataObserverConfig(int32_t type, int64_t format, int32_t mode) override;
  void AddRemoteAudioSourceSsrcUid(uint32_t ssrc, const std::string& uid) override;
  void RemoveRemoteAudioSourceSsrcUid(uint32_t ssrc) override;

  AudioDataObserverProxy* proxy(int32_t type) const;

 private:
  void OnWorker(const std::function<void()>& task);

  const std::shared_ptr<AudioTransportImpl2> transport_;
  rtc::Thread* const worker_thread_;
  std::shared_ptr<AudioDataObserverProxy> proxies_[5];
};

}  // namespace zuv::base
