// The network measurement as the conference statistics drive it: the base's
// channels, sampling and quality (zuv::base::NetworkMeasurement), plus the
// conference's participants and the session id of each channel. The
// conference client hands in its measurement (the signalling layer's
// ConferenceMeasurement); without one the statistics use
// PassThroughMeasurement, which keeps the participants and passes the items
// the conference client consumes on to the observer.
//
// Threads: the SDK thread ("zuv-sdk-main"), as the base.
#pragma once

#include <stdint.h>

#include <memory>
#include <set>
#include <string>

#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/measurement/network_measurement.h"

namespace zuv::conference {

class ParticipantMeasurement : public zuv::base::NetworkMeasurement {
 public:
  using NetworkMeasurement::NetworkMeasurement;

  // Return the participant count after the change.
  virtual int32_t AddParticipant(const std::string& participant_id) = 0;
  virtual int32_t RemoveParticipant(const std::string& participant_id) = 0;
  // A network report of the server for one participant.
  virtual void UpdateParticipantNetworkStat(const std::string& participant_id, int64_t timestamp,
                                            int32_t loss_rate, int32_t rtt_ms) = 0;

  // Names the channel after its session (MeasurementChannel::SetName); an
  // unknown channel is logged ("NetworkMeasurement channel not found:").
  void SetChannelSession(const std::string& channel_id, const std::string& session_id);
};

// Statistics item codes that reach the conference client.
inline constexpr int32_t kItemCodeStatistics = 700000;
inline constexpr int32_t kItemCodeMetricUpload = 700001;
inline constexpr int32_t kItemCodeFirstAudioPacket = 18002;
inline constexpr int32_t kItemCodeRemoteVolume = 18101;
inline constexpr int32_t kItemCodeLocalVolume = 18102;

// The smallest measurement: participants by id, the base's channel
// bookkeeping, and the items with the codes above, and the fail-over status
// its channels' fail-over events conclude, passed on unchanged to the
// observer; nothing else is evaluated.
class PassThroughMeasurement : public ParticipantMeasurement {
 public:
  explicit PassThroughMeasurement(std::shared_ptr<vela::media::MvxConfig> config = nullptr,
                                  zuv::base::MeasurementEnvironment environment = {})
      : ParticipantMeasurement(std::move(config), std::move(environment)) {}

  void OnMvxEvent(const vela::media::StatsItem& item) override;
  int32_t AddParticipant(const std::string& participant_id) override;
  int32_t RemoveParticipant(const std::string& participant_id) override;
  void UpdateParticipantNetworkStat(const std::string&, int64_t, int32_t, int32_t) override {}

 private:
  std::set<std::string> participants_;
};

}  // namespace zuv::conference
