// The conference's network measurement: turns participants' network reports
// into "user_network_status" items, names the session of each channel in the
// stream measurement events that carry a stream "index", and passes the
// other items on to its observer.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "sdk/conference/statistics/conference_statistics_measurement.h"
#include "sdk/conference/statistics/conference_statistics_registry_interface.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::signal {

class ConferenceMeasurement : public zuv::conference::StatisticsMeasurement,
                              public std::enable_shared_from_this<ConferenceMeasurement> {
 public:
  static constexpr int32_t kUserNetworkStatusCode = 22027;

  static std::shared_ptr<ConferenceMeasurement> Create(std::shared_ptr<vela::media::MvxConfig> config);
  ~ConferenceMeasurement() override;

  // Grade 3 (good) to 0 from loss rate (percent) and round-trip time (ms).
  static int32_t NetworkGrade(int32_t loss_rate, int32_t rtt_ms);
  static bool IsStreamMeasurementCode(int32_t code);

  void OnMvxEvent(const vela::media::StatsItem& item) override;
  void SetObserver(vela::media::StatsEventObserver* observer) override;
  int32_t AddParticipant(const std::string& participant_id) override;
  int32_t RemoveParticipant(const std::string& participant_id) override;
  void UpdateParticipantNetworkStat(const std::string& participant_id, int64_t timestamp, int32_t loss_rate,
                                    int32_t rtt_ms) override;
  void SetChannelState(const std::string& channel_id, bool uplink) override;
  void SetChannelSession(const std::string& channel_id, const std::string& session_id) override;
  void AddStreamToChannel(const std::string& channel_id, const std::string& stream_id) override;
  void RemoveChannel(const std::string& channel_id) override;
  void StartSampleNetwork() override {}
  void StopSampleNetwork() override {}
  int32_t network_quality() const override { return 3; }

  int32_t participant_count() const;

 private:
  explicit ConferenceMeasurement(std::shared_ptr<vela::media::MvxConfig> config) : config_(std::move(config)) {}
  void Deliver(const vela::media::StatsItem& item);

  struct Channel {
    std::string session_id;
    std::set<std::string> streams;
  };

  std::shared_ptr<vela::media::MvxConfig> config_;
  mutable std::recursive_mutex mutex_;
  vela::media::StatsEventObserver* observer_ = nullptr;
  std::map<std::string, int64_t> participants_;  // id -> last report timestamp
  std::map<std::string, Channel> channels_;
};

}  // namespace zuv::signal
