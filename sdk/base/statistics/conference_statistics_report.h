// StatisticsReport: the unit in which conference statistics leave the
// statistics object. A header of identifiers, the report's events in time
// order, and three renderings of them made once by Build(): the compact JSON
// text, a text dump for the SDK log and one flat JSON record per event.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::conference {

// Versions reported with every report.
struct StatisticsVersionInfo {
  std::string sdk_version;     // "sdkVersion"
  std::string webrtc_version;  // "webrtcVersion"
};
const StatisticsVersionInfo& GetStatisticsVersionInfo();

// Identifiers and channel figures of a report.
struct StatisticsReportHeader {
  std::string log_category;  // "room_stats" or "channel_stats"
  std::string room_id;
  std::string host_ip;
  std::string participant_id;
  std::string channel_id;
  std::string session_id;
  std::string audio_session_id;
  std::string remote_stream_id;
  std::string remote_user_id;
  std::string remote_participant_id;
  std::string remote_address;
  std::string stream_options;
  std::string mute;
  std::string mute_changed;
  int64_t start_time_ms = 0;
  int64_t mute_duration_ms = 0;
  int64_t failover_time_ms = 0;
};

class StatisticsReport {
 public:
  StatisticsReport(StatisticsReportHeader header, vela::media::StatsEventList events,
                   std::shared_ptr<vela::media::MvxConfig> config);

  void SetBatch(std::string batch) { batch_ = std::move(batch); }
  // Serializes once; the event list is empty afterwards.
  void Build();

  const StatisticsReportHeader& header() const { return header_; }
  const std::string& batch() const { return batch_; }
  const std::map<std::string, std::string>& common_fields() const { return common_fields_; }
  const std::string& text_dump() const { return text_dump_; }
  // Empty when no event reached the configured level.
  const std::string& json_text() const { return json_text_; }
  // (level, flat record) of every event that reached the configured level.
  const std::vector<std::pair<int32_t, std::string>>& records() const { return records_; }
  const vela::media::StatsEventList& events() const { return events_; }

 private:
  std::string Serialize();

  const StatisticsVersionInfo& version_;
  StatisticsReportHeader header_;
  std::string batch_;
  vela::media::StatsEventList events_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::map<std::string, std::string> common_fields_;
  std::string text_dump_;
  std::string json_text_;
  std::vector<std::pair<int32_t, std::string>> records_;
  bool built_ = false;
};

using StatisticsReportList = std::vector<std::unique_ptr<StatisticsReport>>;

}  // namespace zuv::conference
