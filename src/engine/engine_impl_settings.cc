// The engine's access to the built-in default settings and switches.
#include "src/session/engine_default_settings.h"
#include "src/engine/engine_impl_internal.h"

namespace vela::rtc {

const std::string& EngineDefaultSettingsText() { return DefaultSettingsText(); }

void FillDefaultFeatureSwitches(std::map<std::string, bool>& switches) { FillDefaultSwitches(switches); }

}  // namespace vela::rtc
