// The conference's network measurement: a NetworkMeasurement that turns the
// server's participant network reports into "user_network_status" items,
// names the session of each channel in the measurement items that carry a
// stream "index" and hands those to the base's evaluation, and passes every
// other item (its own results among them) on to its observer.
//
// Threads: the SDK thread ("zuv-sdk-main"); Create checks it (fatal,
// "base::sdk_thread::IsCurrent()"). Nothing is locked.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "sdk/base/measurement/network_measurement.h"
#include "sdk/base/statistics/conference_statistics_measurement.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::signal {

class ConferenceMeasurement : public zuv::conference::ParticipantMeasurement {
 public:
  static constexpr int32_t kUserNetworkStatusCode = 22027;

  // A new measurement with its weak self-reference set. `config` may be empty
  // (the process-wide configuration is read then).
  static std::shared_ptr<ConferenceMeasurement> Create(
      std::shared_ptr<vela::media::MvxConfig> config,
      zuv::base::MeasurementEnvironment environment = {});
  ~ConferenceMeasurement() override;

  // Grade 3 (good) to 0 from loss rate (percent) and round-trip time (ms).
  static int32_t NetworkGrade(int32_t loss_rate, int32_t rtt_ms);
  // The items that name their stream by "index" and go to the base.
  static bool IsStreamMeasurementCode(int32_t code);

  void OnMvxEvent(const vela::media::StatsItem& item) override;
  int32_t AddParticipant(const std::string& participant_id) override;
  int32_t RemoveParticipant(const std::string& participant_id) override;
  // Reports newer than the participant's last one become a 22027 item.
  void UpdateParticipantNetworkStat(const std::string& participant_id, int64_t timestamp,
                                    int32_t loss_rate, int32_t rtt_ms) override;

 private:
  ConferenceMeasurement(std::shared_ptr<vela::media::MvxConfig> config,
                        zuv::base::MeasurementEnvironment environment)
      : ParticipantMeasurement(std::move(config), std::move(environment)) {}

  std::map<std::string, int64_t> participants_;  // id -> last report timestamp
};

}  // namespace zuv::signal
