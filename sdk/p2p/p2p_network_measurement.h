// P2pMeasurement: the P2P client's network measurement. Every media-service
// item the statistics hand it goes to the observer (the client); an item
// whose extra is a JSON object with an "index" that one of the calls
// registered as a source id (P2pStatistics::RegisterWebRTCStatsModule) is
// then evaluated on that call's measurement channel, the first in call-id
// order holding it. Its own conclusions ("network_status" items) take the
// same way and, carrying no index, only reach the observer.
//
// Threads: the SDK thread ("zuv-sdk-main"); Create checks it (fatal,
// "base::sdk_thread::IsCurrent()"). Nothing is locked.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "sdk/base/measurement/network_measurement.h"

namespace Json {
class Value;
}
namespace vela::media {
class MvxConfig;
struct StatsItem;
}  // namespace vela::media

namespace zuv::p2p {

using MvxEventObserver = zuv::base::MvxEventObserver;

class P2pMeasurement : public zuv::base::NetworkMeasurement {
 public:
  // A new measurement with its weak self-reference set. `config` may be empty
  // (the process-wide configuration is read then).
  static std::shared_ptr<P2pMeasurement> Create(std::shared_ptr<vela::media::MvxConfig> config,
                                                zuv::base::MeasurementEnvironment environment = {});
  ~P2pMeasurement() override;

  void OnMvxEvent(const vela::media::StatsItem& item) override;

  // Creates the call's channel unless it has one (an existing channel keeps
  // its state). A non-zero state is a channel that sends the local media,
  // which every call does.
  void SetChannelState(const std::string& call_id, int32_t state);

  // "index" of an item's JSON as the source id it names: a string as it is,
  // an integer in decimal, a boolean as "true"/"false", null as "". Without
  // the member, or for a real, an array or an object, nothing.
  static std::optional<std::string> IndexText(const Json::Value& json);

 private:
  P2pMeasurement(std::shared_ptr<vela::media::MvxConfig> config,
                 zuv::base::MeasurementEnvironment environment);
};

}  // namespace zuv::p2p
