#include "sdk/base/runtime/stats_vocabulary.h"

namespace zuv::conference {

bool IsHostIpEvent(std::string_view module, std::string_view event) {
  for (const auto& [m, e] : kHostIpEvents) {
    if (m == module && e == event) return true;
  }
  return false;
}

}  // namespace zuv::conference
