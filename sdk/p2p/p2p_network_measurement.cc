/*
 * Gives each statistics item to the observer unchanged, then evaluates it on a call's channel when
 * its JSON names a source id that channel holds. SetChannelState has to make the channel, and the
 * call's ids have to be added to it, before items can be matched. The code here only picks the
 * channel; parsing, lookup by stream id and the evaluation come from the base class. Without an
 * observer an item is neither parsed nor evaluated.
 */
#include "sdk/p2p/p2p_network_measurement.h"

#include <utility>

#include <json/value.h>

#include "media_engine/stats/stats_registry_interface.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::p2p {

using vela::media::StatsItem;

std::shared_ptr<P2pMeasurement> P2pMeasurement::Create(std::shared_ptr<vela::media::MvxConfig> config,
                                                       zuv::base::MeasurementEnvironment environment) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  std::shared_ptr<P2pMeasurement> measurement(new P2pMeasurement(std::move(config), std::move(environment)));
  measurement->SetWeakThis(measurement);
  return measurement;
}

P2pMeasurement::P2pMeasurement(std::shared_ptr<vela::media::MvxConfig> config,
                               zuv::base::MeasurementEnvironment environment)
    : NetworkMeasurement(std::move(config), std::move(environment)) {}

P2pMeasurement::~P2pMeasurement() = default;

void P2pMeasurement::SetChannelState(const std::string& call_id, int32_t state) {
  AddChannel(call_id, state != 0);
}

std::optional<std::string> P2pMeasurement::IndexText(const Json::Value& json) {
  if (!json.isObject()) return std::nullopt;
  static constexpr char kIndex[] = "index";
  // find takes the key as a begin and an end pointer, so the - 1 keeps the terminating zero out of
  // it.
  const Json::Value* index = json.find(kIndex, kIndex + sizeof(kIndex) - 1);
  if (index == nullptr) return std::nullopt;
  switch (index->type()) {
    case Json::nullValue:
      return std::string();
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::booleanValue:
      return index->asString();
    default:
      // A real, an array or an object names no source id.
      return std::nullopt;
  }
}

void P2pMeasurement::OnMvxEvent(const StatsItem& item) {
  MvxEventObserver* const out = observer();
  if (out == nullptr) return;
  // Forwarded before the parsing, so an item with an empty or broken extra still arrives.
  out->OnMvxEvent(item);
  Json::Value json;
  if (!ParseExtra(item.extra, &json)) return;
  const std::optional<std::string> index = IndexText(json);
  if (!index) return;
  std::shared_ptr<zuv::base::MeasurementChannel> channel = FindChannelOfStream(*index);
  if (!channel) return;
  OnNetworkEvent(item, channel, json);
}

}  // namespace zuv::p2p
