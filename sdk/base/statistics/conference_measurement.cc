#include "sdk/base/statistics/conference_measurement.h"

#include <memory>
#include <optional>

#include <json/value.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"


namespace zuv::signal {

using vela::media::StatsItem;

std::shared_ptr<ConferenceMeasurement> ConferenceMeasurement::Create(
    std::shared_ptr<vela::media::MvxConfig> config, zuv::base::MeasurementEnvironment environment) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  std::shared_ptr<ConferenceMeasurement> measurement(
      new ConferenceMeasurement(std::move(config), std::move(environment)));
  measurement->SetWeakThis(measurement);
  return measurement;
}

ConferenceMeasurement::~ConferenceMeasurement() {
  participants_.clear();
}

int32_t ConferenceMeasurement::NetworkGrade(int32_t loss_rate, int32_t rtt_ms) {
  if (loss_rate <= 10 && rtt_ms < 150) return 3;
  if (loss_rate <= 40 && rtt_ms < 250) return 2;
  if (loss_rate < 80 && rtt_ms < 600) return 1;
  return 0;
}

bool ConferenceMeasurement::IsStreamMeasurementCode(int32_t code) {
  switch (code) {
    case 14001: case 14002: case 14003: case 14004: case 14005: case 14006: case 14007:
    case 14016: case 14017: case 14018:
    case 18004: case 18005: case 18008: case 18010: case 18011:
    case 18022: case 18023: case 18024: case 18025: case 18026: case 18027:
    case 19001: case 19002: case 19005: case 19006: case 19020: case 19025: case 19026:
    case 20001:
      return true;
    default:
      return false;
  }
}

int32_t ConferenceMeasurement::AddParticipant(const std::string& participant_id) {
  VELA_LOG(INFO) << "ConferenceMeasurement::AddParticipant " << participant_id;
  if (participants_.emplace(participant_id, 0).second) ++participant_count_;
  return participant_count_;
}

int32_t ConferenceMeasurement::RemoveParticipant(const std::string& participant_id) {
  VELA_LOG(INFO) << "ConferenceMeasurement::RemoveParticipant " << participant_id;
  if (participants_.erase(participant_id) > 0) --participant_count_;
  return participant_count_;
}

void ConferenceMeasurement::UpdateParticipantNetworkStat(const std::string& participant_id,
                                                         int64_t timestamp, int32_t loss_rate,
                                                         int32_t rtt_ms) {
  auto it = participants_.find(participant_id);
  if (it == participants_.end() || timestamp <= it->second) return;
  it->second = timestamp;
  Json::Value json(Json::objectValue);
  json["participant_id"] = participant_id;
  json["timestamp"] = static_cast<Json::Int64>(timestamp);
  json["network_stat"] = NetworkGrade(loss_rate, rtt_ms);
  json["loserate"] = loss_rate;
  json["rtt"] = rtt_ms;
  OnMvxEvent(StatsItem("user_network_status", 1, kUserNetworkStatusCode, "user_network_info",
                       CompactJson(json)));
}

void ConferenceMeasurement::OnMvxEvent(const StatsItem& item) {
  zuv::base::MvxEventObserver* const out = observer();
  if (out == nullptr) return;
  if ((item.code == 18008 || item.code == 18010) &&
      Config()->GetNetworkMonitorConfig().enable_weak_stream_lossrate) {
    out->OnMvxEvent(item);
    OnStreamEvent(item);
    return;
  }
  if (!IsStreamMeasurementCode(item.code)) {
    out->OnMvxEvent(item);
    return;
  }
  Json::Value json;
  if (!ParseExtra(item.extra, &json)) return;
  const std::optional<std::string> index = ReadIndex(json);
  if (!index) return;
  std::shared_ptr<zuv::base::MeasurementChannel> channel = FindChannelOfStream(*index);
  if (!channel) return;
  // A member of the wrong type drops the item here, before it travels on.
  zuv::base::NetworkEventMembers members;
  if (!ReadEventMembers(item.code, json, &members)) return;
  json["sessionid"] = channel->GetName();
  json.removeMember("index");
  const StatsItem named(item.module, item.type, item.code, item.name, CompactJson(json));
  out->OnMvxEvent(named);
  OnNetworkEvent(named, channel, json);
}

}  // namespace zuv::signal
