// Shared by the sources of NetworkMeasurement only: the configuration
// sections read per operation, log-safe text and the scoped trace of the
// sampling switches.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "media_engine/api/mvx_config_sections.h"
#include "sdk/base/measurement/network_measurement.h"

namespace zuv::base {

// Both sections, copied together under the configuration lock, once per
// event or tick (a configuration update takes effect at the next one).
struct NetworkMeasurement::Settings {
  vela::media::NetworkMonitorConfig config;
  vela::media::NetworkMonitorTrialConfig trial;
};

// `text` with backslashes and control characters escaped, so that an
// event's text cannot start a log line of its own.
std::string MeasurementLogText(std::string_view text);

}  // namespace zuv::base
