/*
 * Passes statistics items with selected codes on to one observer and drops the rest, while keeping
 * sets of participant and channel ids. One mutex guards the observer pointer and both sets.
 */
#include "sdk/conference/statistics/conference_statistics_measurement.h"

namespace zuv::conference {

void PassThroughMeasurement::OnMvxEvent(const vela::media::StatsItem& item) {
  switch (item.code) {
    case kItemCodeStatistics:
    case kItemCodeMetricUpload:
    case kItemCodeFirstAudioPacket:
    case kItemCodeRemoteVolume:
    case kItemCodeLocalVolume:
      break;
    default:
      return;
  }
  vela::media::StatsEventObserver* observer;
  {
    // Only the pointer is read under the lock. The observer is called after it is released, so it
    // may call back into this object without deadlocking.
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
  }
  if (observer != nullptr) observer->OnMvxEvent(item);
}

void PassThroughMeasurement::SetObserver(vela::media::StatsEventObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
}

int32_t PassThroughMeasurement::AddParticipant(const std::string& participant_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A set ignores duplicates: adding "a" twice returns 1 both times.
  participants_.insert(participant_id);
  return static_cast<int32_t>(participants_.size());
}

int32_t PassThroughMeasurement::RemoveParticipant(const std::string& participant_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing an unknown id changes nothing and returns the current count.
  participants_.erase(participant_id);
  return static_cast<int32_t>(participants_.size());
}

void PassThroughMeasurement::SetChannelState(const std::string& channel_id, bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_.insert(channel_id);
}

void PassThroughMeasurement::RemoveChannel(const std::string& channel_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_.erase(channel_id);
}

}  // namespace zuv::conference
