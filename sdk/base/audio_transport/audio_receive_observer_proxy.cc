/*
 * Forwards decoded audio to one replaceable observer. Both notifications and both setters take the
 * same mutex, so the pointer cannot change during a forwarded call, and a block that finds no
 * observer is dropped.
 */
#include "sdk/base/audio_transport/audio_receive_observer_proxy.h"

namespace zuv::base {

// Taking the lock here waits for a forwarded call in progress before the members go.
AudioReceiveObserverProxy::~AudioReceiveObserverProxy() {
  ClearObserver();
}

void AudioReceiveObserverProxy::OnData(int16_t* samples,
                                       size_t samples_per_channel,
                                       size_t bytes_per_sample,
                                       size_t channels,
                                       int sample_rate) {
  // Held through the callback, so an observer that called SetObserver or ClearObserver from inside
  // it would wait for itself.
  std::lock_guard<std::mutex> lock(mutex_);
  if (observer_)
    observer_->OnData(samples, samples_per_channel, bytes_per_sample, channels, sample_rate);
}

void AudioReceiveObserverProxy::OnDataWithSsrc(int16_t* samples,
                                               size_t samples_per_channel,
                                               size_t bytes_per_sample,
                                               size_t channels,
                                               int sample_rate,
                                               uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (observer_)
    observer_->OnDataWithSsrc(samples, samples_per_channel, bytes_per_sample, channels,
                              sample_rate, ssrc);
}

void AudioReceiveObserverProxy::SetObserver(AudioTapObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
}

void AudioReceiveObserverProxy::ClearObserver() {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = nullptr;
}

}  // namespace zuv::base
