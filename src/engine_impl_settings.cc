// The engine's access to the built-in default settings and switches.
#include "src/engine_impl_internal.h"

namespace vela::rtc {

const std::string& EngineDefaultSettingsText() {
  static const std::string kEmpty = "{}";
  return kEmpty;
}

void FillDefaultFeatureSwitches(std::map<std::string, bool>& switches) { (void)switches; }

}  // namespace vela::rtc
