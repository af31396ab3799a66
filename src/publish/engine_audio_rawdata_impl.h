// RtcEngineAudioRawDataImpl: the engine's one sink of raw audio. The audio
// data observer registry delivers 10 ms frames of each enabled position to
// it (OnAudioData for positions 0..3, OnAudioDataWithUid for remote users,
// position 4); it wraps each in an RtcEngineAudioFrame stamped with the
// delivery time in ms and hands it to every registered application observer,
// in registration order.
//
// The observer list is copied on change: a delivery works on the list it
// found, so an observer may register or clear observers from inside its own
// callback without deadlock (the change applies to later frames). A change
// made from any other thread returns only after every delivery that began
// before it ended, so the caller may free a removed observer right away.
//
// Threads: AddObserver and ClearObservers on any thread; deliveries on the
// media engine's audio threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine_listeners.h"
#include "sdk/base/audio_transport/audio_data_observer.h"

namespace vela::rtc {

class RtcEngineAudioRawDataImpl : public zuv::base::RawAudioDataObserver {
 public:
  // Registry positions (type codes).
  static constexpr int32_t kCaptured = 0;
  static constexpr int32_t kProcessCaptured = 1;
  static constexpr int32_t kPublish = 2;
  static constexpr int32_t kPlayback = 3;
  static constexpr int32_t kRemoteUser = 4;

  using Clock = std::function<int64_t()>;

  // `clock` gives the frames' timestamp in ms (unset: rtc::TimeMillis).
  explicit RtcEngineAudioRawDataImpl(Clock clock = nullptr);
  ~RtcEngineAudioRawDataImpl() override;
  RtcEngineAudioRawDataImpl(const RtcEngineAudioRawDataImpl&) = delete;
  RtcEngineAudioRawDataImpl& operator=(const RtcEngineAudioRawDataImpl&) = delete;

  // Appends `observer` (null and duplicates change nothing; a duplicate is
  // logged).
  void AddObserver(RtcEngineAudioFrameObserver* observer);
  void ClearObservers();
  size_t observer_count();

  // True while this thread is inside a delivery of this sink (an observer's
  // callback runs).
  bool InDeliveryOnThisThread() const;

  // zuv::base::RawAudioDataObserver.
  void OnAudioData(int32_t type,
                   int16_t* samples,
                   size_t samples_per_channel,
                   size_t bytes_per_sample,
                   size_t channels,
                   int sample_rate) override;
  void OnAudioDataWithUid(int32_t type,
                          int16_t* samples,
                          size_t samples_per_channel,
                          size_t bytes_per_sample,
                          size_t channels,
                          int sample_rate,
                          const std::string& uid) override;

 private:
  using List = std::vector<RtcEngineAudioFrameObserver*>;

  // Replaces the list; waits for older deliveries unless called from one.
  void Change(const std::function<void(List*)>& edit);
  // Runs `call` on each observer of the current list.
  template <typename Call>
  void Deliver(const Call& call);
  RtcEngineAudioFrame MakeFrame(int16_t* samples, size_t samples_per_channel, size_t bytes_per_sample,
                                size_t channels, int sample_rate) const;

  const Clock clock_;
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::shared_ptr<const List> list_;  // guarded by mutex_
  // Deliveries in progress that took the current list, and those that took
  // an earlier one (a change waits for the latter). Counters only: nothing
  // is allocated on the audio threads.
  uint64_t generation_ = 0;   // guarded by mutex_
  int current_deliveries_ = 0;  // guarded by mutex_
  int older_deliveries_ = 0;    // guarded by mutex_
};

}  // namespace vela::rtc
