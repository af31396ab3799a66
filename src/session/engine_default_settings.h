// Built-in default settings of the engine and its default feature switches.
//
// The default settings text is the base layer of every settings merge: one
// JSON object whose members are sections of scalar members. The feature
// switch map is filled by the engine constructor before the application's
// own "switches" (from the extras) are laid over it and handed to the SDK
// object factory.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vela::rtc {

using FeatureSwitches = std::map<std::string, bool>;

// Default of "arcrtcConfig"."netDetHosts": two reachability probe host names
// joined by '|'.
inline constexpr std::string_view kDefaultNetDetHosts =
    "connectivity-check.ubuntu.com|detectportal.firefox.com";

// The built-in default settings with `net_det_hosts` as the probe hosts.
std::string BuildDefaultSettingsText(std::string_view net_det_hosts);

// The built-in default settings (probe hosts kDefaultNetDetHosts); built once.
const std::string& DefaultSettingsText();

// Sets the default feature switches in `switches`, replacing values that are
// already there; other entries stay.
void FillDefaultSwitches(FeatureSwitches& switches);

// Lays the members of the "switches" object of `extras_text` over `switches`
// (each read as a boolean: true, non-zero numbers and the text "true" are
// on). Extras that do not parse, or hold no "switches" object, change
// nothing. Returns the number of switches set.
int ApplyExtrasSwitches(const std::string& extras_text, FeatureSwitches& switches);

// The engine's switch map: the defaults with the extras' switches laid over.
FeatureSwitches BuildFeatureSwitches(const std::string& extras_text);

}  // namespace vela::rtc
