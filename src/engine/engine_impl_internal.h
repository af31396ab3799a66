// Helpers shared by the engine's source files.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include <json/json.h>

#include "src/session/engine_settings_merge.h"

namespace vela::rtc {

// Wall-clock milliseconds since the Unix epoch.
int64_t EngineNowMs();

// The built-in default settings document.
const std::string& EngineDefaultSettingsText();
// The default feature switches (used when no settings manager is installed).
void FillDefaultFeatureSwitches(std::map<std::string, bool>& switches);
// The pre-join settings without a settings manager: the built-in document
// with the extras merged in (replacing).
std::string MergePreJoinFallback(const char* extras);

// Makes sure the process-wide hardware-information service exists.
void HardwareInfoOnce();

// Typed reads that never throw: a value of another type leaves `out` as it is
// (booleans also read numbers, non-zero as true; numbers also read booleans).
bool ReadBool(const Json::Value& value, bool* out);
bool ReadInt(const Json::Value& value, int* out);

}  // namespace vela::rtc
