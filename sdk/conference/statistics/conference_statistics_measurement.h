// What the conference statistics need of the conference's network
// measurement: participant and channel bookkeeping, the sampling switch, the
// network-quality state and the entry for statistics items. The conference
// client hands in its measurement; without one the statistics use
// PassThroughMeasurement, which keeps the participant count and passes the
// items the conference client consumes on to the observer.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "sdk/conference/statistics/conference_statistics_registry_interface.h"

namespace zuv::conference {

class StatisticsMeasurement {
 public:
  virtual ~StatisticsMeasurement() = default;

  // Every statistics item that reaches the statistics object, on the SDK thread.
  virtual void OnMvxEvent(const vela::media::StatsItem& item) = 0;
  // The receiver of the measurement's results (the conference client); may be null.
  virtual void SetObserver(vela::media::StatsEventObserver* observer) = 0;

  // Returns the participant count after the change.
  virtual int32_t AddParticipant(const std::string& participant_id) = 0;
  virtual int32_t RemoveParticipant(const std::string& participant_id) = 0;
  virtual void UpdateParticipantNetworkStat(const std::string& participant_id, int64_t timestamp,
                                            int32_t loss_rate, int32_t rtt_ms) = 0;

  // Creates the channel entry when missing; `uplink` tells a sending channel.
  virtual void SetChannelState(const std::string& channel_id, bool uplink) = 0;
  virtual void SetChannelSession(const std::string& channel_id, const std::string& session_id) = 0;
  virtual void AddStreamToChannel(const std::string& channel_id, const std::string& stream_id) = 0;
  virtual void RemoveChannel(const std::string& channel_id) = 0;

  virtual void StartSampleNetwork() = 0;
  virtual void StopSampleNetwork() = 0;

  // 3 until the first quality check; 2 is the state of a free connection.
  virtual int32_t network_quality() const = 0;
};

// Statistics item codes that reach the conference client.
inline constexpr int32_t kItemCodeStatistics = 700000;
inline constexpr int32_t kItemCodeMetricUpload = 700001;
inline constexpr int32_t kItemCodeFirstAudioPacket = 18002;
inline constexpr int32_t kItemCodeRemoteVolume = 18101;
inline constexpr int32_t kItemCodeLocalVolume = 18102;

// The smallest measurement: participants by id, channels by id, and the items
// with the codes above passed on unchanged to the observer.
class PassThroughMeasurement : public StatisticsMeasurement {
 public:
  void OnMvxEvent(const vela::media::StatsItem& item) override;
  void SetObserver(vela::media::StatsEventObserver* observer) override;
  int32_t AddParticipant(const std::string& participant_id) override;
  int32_t RemoveParticipant(const std::string& participant_id) override;
  void UpdateParticipantNetworkStat(const std::string&, int64_t, int32_t, int32_t) override {}
  void SetChannelState(const std::string& channel_id, bool uplink) override;
  void SetChannelSession(const std::string&, const std::string&) override {}
  void AddStreamToChannel(const std::string&, const std::string&) override {}
  void RemoveChannel(const std::string& channel_id) override;
  void StartSampleNetwork() override {}
  void StopSampleNetwork() override {}
  int32_t network_quality() const override { return 3; }

 private:
  mutable std::mutex mutex_;
  vela::media::StatsEventObserver* observer_ = nullptr;
  std::set<std::string> participants_;
  std::set<std::string> channels_;
};

}  // namespace zuv::conference
