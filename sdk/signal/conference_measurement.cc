#include "sdk/signal/conference_measurement.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::signal {
namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

}  // namespace

std::shared_ptr<ConferenceMeasurement> ConferenceMeasurement::Create(std::shared_ptr<vela::media::MvxConfig> config) {
  return std::shared_ptr<ConferenceMeasurement>(new ConferenceMeasurement(std::move(config)));
}

ConferenceMeasurement::~ConferenceMeasurement() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  participants_.clear();
}

int32_t ConferenceMeasurement::NetworkGrade(int32_t loss_rate, int32_t rtt_ms) {
  if (loss_rate <= 10 && rtt_ms < 150) return 3;
  if (loss_rate <= 40 && rtt_ms < 250) return 2;
  if (loss_rate < 80 && rtt_ms < 600) return 1;
  return 0;
}

bool ConferenceMeasurement::IsStreamMeasurementCode(int32_t code) {
  static const std::set<int32_t> kCodes = {14001, 14002, 14003, 14004, 14005, 14006, 14007, 14016, 14017, 14018,
                                           18004, 18005, 18008, 18010, 18011, 18022, 18023, 18024, 18025, 18026,
                                           18027, 19001, 19002, 19005, 19006, 19020, 19025, 19026, 20001};
  return kCodes.count(code) > 0;
}

void ConferenceMeasurement::SetObserver(vela::media::StatsEventObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  observer_ = observer;
}

int32_t ConferenceMeasurement::participant_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<int32_t>(participants_.size());
}

int32_t ConferenceMeasurement::AddParticipant(const std::string& participant_id) {
  VELA_LOG(INFO) << "ConferenceMeasurement::AddParticipant " << participant_id;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  participants_.emplace(participant_id, 0);
  return static_cast<int32_t>(participants_.size());
}

int32_t ConferenceMeasurement::RemoveParticipant(const std::string& participant_id) {
  VELA_LOG(INFO) << "ConferenceMeasurement::RemoveParticipant " << participant_id;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  participants_.erase(participant_id);
  return static_cast<int32_t>(participants_.size());
}

void ConferenceMeasurement::UpdateParticipantNetworkStat(const std::string& participant_id, int64_t timestamp,
                                                         int32_t loss_rate, int32_t rtt_ms) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = participants_.find(participant_id);
    if (it == participants_.end() || timestamp <= it->second) return;
    it->second = timestamp;
  }
  Json::Value json(Json::objectValue);
  json["participant_id"] = participant_id;
  json["timestamp"] = static_cast<Json::Int64>(timestamp);
  json["network_stat"] = NetworkGrade(loss_rate, rtt_ms);
  json["loserate"] = loss_rate;
  json["rtt"] = rtt_ms;
  OnMvxEvent(vela::media::StatsItem("user_network_status", 1, kUserNetworkStatusCode, "user_network_info",
                                    Compact(json)));
}

void ConferenceMeasurement::SetChannelState(const std::string& channel_id, bool) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  channels_[channel_id];
}

void ConferenceMeasurement::SetChannelSession(const std::string& channel_id, const std::string& session_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) {
    VELA_LOG(WARNING) << "NetworkMeasurement channel not found:" << channel_id;
    return;
  }
  it->second.session_id = session_id;
}

void ConferenceMeasurement::AddStreamToChannel(const std::string& channel_id, const std::string& stream_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  channels_[channel_id].streams.insert(stream_id);
}

void ConferenceMeasurement::RemoveChannel(const std::string& channel_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  channels_.erase(channel_id);
}

void ConferenceMeasurement::Deliver(const vela::media::StatsItem& item) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (observer_) observer_->OnMvxEvent(item);
}

void ConferenceMeasurement::OnMvxEvent(const vela::media::StatsItem& item) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!observer_) return;
  }
  const bool weak_stream = vela::media::GetMvxConfig(config_)->GetNetworkMonitorConfig().enable_weak_stream_lossrate;
  if (weak_stream && (item.code == 18008 || item.code == 18010)) {
    Deliver(item);
    return;
  }
  if (!IsStreamMeasurementCode(item.code)) {
    Deliver(item);
    return;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value json;
  std::string errors;
  if (!reader->parse(item.extra.data(), item.extra.data() + item.extra.size(), &json, &errors) ||
      !json.isObject() || !json.isMember("index"))
    return;
  const std::string index = json["index"].isString() ? json["index"].asString() : Compact(json["index"]);
  std::string session;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& [id, channel] : channels_) {
      if (channel.streams.count(index)) {
        session = channel.session_id;
        found = true;
        break;
      }
    }
  }
  if (!found) return;
  json["sessionid"] = session;
  json.removeMember("index");
  Deliver(vela::media::StatsItem(item.module, item.type, item.code, item.name, Compact(json)));
}

}  // namespace zuv::signal
