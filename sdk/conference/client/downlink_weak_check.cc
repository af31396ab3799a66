#include "sdk/conference/client/downlink_weak_check.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"

namespace zuv::conference {

DownlinkWeakCheck::DownlinkWeakCheck(Deliver deliver, Clock clock)
    : deliver_(std::move(deliver)), clock_(std::move(clock)) {}

void DownlinkWeakCheck::Configure(bool enabled, int64_t interval_ms) {
  enabled_ = enabled;
  interval_ms_ = interval_ms;
}

int64_t DownlinkWeakCheck::NowMs() const {
  return clock_ ? clock_() : rtc::TimeMillis();
}

bool DownlinkWeakCheck::Intercept(const StatusEvent& event) {
  if (!enabled_) return false;
  return HandleDownlinkWeakCheckEvent(event);
}

bool DownlinkWeakCheck::HandleDownlinkWeakCheckEvent(const StatusEvent& event) {
  if (event.code != kStatusDownlinkWeak && event.code != kStatusRemoteAudioPoor) return false;
  VELA_LOG(INFO) << "Receive downlink network weak checking event, code:" << event.code
                 << ", finished:" << (delivered_ ? 1 : 0);
  if (delivered_) return true;
  return TryDeliverDownlinkWeakEvent(event);
}

bool DownlinkWeakCheck::TryDeliverDownlinkWeakEvent(const StatusEvent& event) {
  const int64_t now = NowMs();
  int64_t distance = 0;
  if (event.code == kStatusDownlinkWeak) {
    downlink_weak_received_ = true;
    stored_event_ = event;
    downlink_weak_time_ms_ = now;
    if (!audio_poor_received_) return true;
    distance = now - audio_poor_time_ms_;
  } else if (event.code == kStatusRemoteAudioPoor) {
    audio_poor_received_ = true;
    audio_poor_time_ms_ = now;
    if (!downlink_weak_received_) return true;
    distance = downlink_weak_time_ms_ - now;
  } else {
    return true;
  }
  if (distance < 0) distance = -distance;
  if (distance <= interval_ms_) {
    VELA_LOG(INFO) << "Deliver downlink network weak event, reports interval:" << distance
                   << ", current event code:" << event.code;
    delivered_ = true;
    if (deliver_ && stored_event_) deliver_(*stored_event_);
  } else {
    VELA_LOG(WARNING) << "Cannot deliver downlink network weak event, reports interval:" << distance
                      << ", current event code:" << event.code;
  }
  return true;
}

}  // namespace zuv::conference
