// DownlinkWeakCheck: the filter that holds back the server's
// "downlink bandwidth insufficient" status event (22030) until the local
// "remote audio plays back poorly" event (18031) confirms it within an
// interval, and then delivers the stored 22030 event once for the life of
// the filter. The one-connection conference client owns one and offers it
// every status event before it would deliver the event itself.
//
// Threads: not thread-safe. The owner calls every operation on one thread
// (the SDK thread "zuv-sdk-main"); the clock and the delivery function are
// called on that thread, inside Intercept.
#pragma once

#include <stdint.h>

#include <functional>
#include <optional>

#include "media_engine/stats/stats_registry_interface.h"

namespace zuv::conference {

// Status codes the filter looks at.
inline constexpr int32_t kStatusDownlinkWeak = 22030;      // "downlink_network_state"
inline constexpr int32_t kStatusRemoteAudioPoor = 18031;   // "remote_audio_smooth_level"
// Default largest distance between the two reports ("downWeakCheckInterval").
inline constexpr int64_t kDefaultDownlinkWeakCheckIntervalMs = 30000;

class DownlinkWeakCheck {
 public:
  using StatusEvent = vela::media::StatsItem;
  // Hands an event to the application (the client's DeliveryStatusCode).
  using Deliver = std::function<void(const StatusEvent&)>;
  // Milliseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;

  // An empty `clock` reads the media engine's monotonic clock
  // (rtc::TimeMillis).
  explicit DownlinkWeakCheck(Deliver deliver, Clock clock = {});

  // From the media-service configuration: the filter is on, and the largest
  // distance in milliseconds between a 22030 and an 18031 event for the pair
  // to count. Neither resets what has been received or delivered.
  void Configure(bool enabled, int64_t interval_ms);

  // True when the event was consumed and the caller must not deliver it:
  // with the filter on, every 22030 and 18031 event. Other codes, and every
  // event while the filter is off, answer false.
  bool Intercept(const StatusEvent& event);

  // Intercept's work once the filter is on: false for other codes, true
  // (swallowed) for the two codes, delivering the stored 22030 event when
  // the pair is complete.
  bool HandleDownlinkWeakCheckEvent(const StatusEvent& event);

  // Records a 22030 or 18031 event and delivers the stored 22030 event when
  // the latest events of both kinds are at most the interval apart. Always
  // true.
  bool TryDeliverDownlinkWeakEvent(const StatusEvent& event);

  bool enabled() const { return enabled_; }
  int64_t interval_ms() const { return interval_ms_; }
  bool delivered() const { return delivered_; }
  // The latest 22030 event, until the filter goes.
  const std::optional<StatusEvent>& stored_event() const { return stored_event_; }

 private:
  int64_t NowMs() const;

  const Deliver deliver_;
  const Clock clock_;
  bool enabled_ = false;
  int64_t interval_ms_ = kDefaultDownlinkWeakCheckIntervalMs;
  bool delivered_ = false;
  bool downlink_weak_received_ = false;
  std::optional<StatusEvent> stored_event_;
  int64_t downlink_weak_time_ms_ = 0;
  bool audio_poor_received_ = false;
  int64_t audio_poor_time_ms_ = 0;
};

}  // namespace zuv::conference
