/*
 * Names measurement channels after their sessions, keeps the set of participants and filters
 * statistics items on their way to the observer. Items whose code is not listed stop here, and
 * with no observer set the listed ones are dropped as well.
 */
#include "sdk/base/statistics/conference_statistics_measurement.h"

#include "media_engine/rtc_base/log.h"
#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::conference {

void ParticipantMeasurement::SetChannelSession(const std::string& channel_id,
                                               const std::string& session_id) {
  std::shared_ptr<zuv::base::MeasurementChannel> channel = FindChannel(channel_id);
  if (!channel) {
    VELA_LOG(WARNING) << "NetworkMeasurement channel not found:" << EscapeLogText(channel_id);
    return;
  }
  channel->SetName(session_id);
}

// The switch is a list of codes to let through, so a new code stays hidden from the observer until
// it is added.
void PassThroughMeasurement::OnMvxEvent(const vela::media::StatsItem& item) {
  switch (item.code) {
    case kItemCodeStatistics:
    case kItemCodeMetricUpload:
    case kItemCodeFirstAudioPacket:
    case kItemCodeRemoteVolume:
    case kItemCodeLocalVolume:
    // The failover status the measurement concludes (the engine's
    // reconnecting and connected).
    case zuv::base::measurement_code::kFailOverStatus:
      break;
    default:
      return;
  }
  if (observer() != nullptr) observer()->OnMvxEvent(item);
}

int32_t PassThroughMeasurement::AddParticipant(const std::string& participant_id) {
  participants_.insert(participant_id);
  // Taking the count from the set keeps it right when an id is added twice or an unknown one is
  // removed.
  participant_count_ = static_cast<int32_t>(participants_.size());
  return participant_count_;
}

int32_t PassThroughMeasurement::RemoveParticipant(const std::string& participant_id) {
  participants_.erase(participant_id);
  participant_count_ = static_cast<int32_t>(participants_.size());
  return participant_count_;
}

}  // namespace zuv::conference
