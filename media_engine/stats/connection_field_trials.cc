/*
 * Answers field-trial lookups for the engine and carries, per connection, the registry and id for
 * its statistics. A lookup takes the first non-empty answer: the fixed controller trial, the own
 * trials, the process's, then the defaults. The binding holds the registry weakly, so it doesn't
 * keep it alive.
 */
#include "media_engine/stats/connection_field_trials.h"

#include "media_engine/api/mvx_config_constants.h"
#include "system_wrappers/include/field_trial.h"

namespace vela::media {

void ConnectionStatsBinding::Bind(const std::shared_ptr<WebrtcStatistics>& registry, std::string id) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!registry || id.empty()) {
    registry_.reset();
    id_.clear();
    return;
  }
  registry_ = registry;
  id_ = std::move(id);
}

ConnectionStatsBinding::Value ConnectionStatsBinding::Get() const {
  std::lock_guard<std::mutex> lock(lock_);
  // Once the registry is gone the id is cleared too, so callers get both or neither.
  Value value{registry_.lock(), id_};
  if (!value.registry) value.id.clear();
  return value;
}

// A null `statistics` becomes an unbound binding, so statistics() is never null.
ConnectionFieldTrials::ConnectionFieldTrials(std::shared_ptr<ConnectionStatsBinding> statistics, std::string own)
    : EngineFieldTrials(std::move(own)),
      statistics_(statistics ? std::move(statistics) : std::make_shared<ConnectionStatsBinding>()) {}

std::string EngineFieldTrials::Lookup(absl::string_view key) const {
  // Comes before own_, so no trial string can switch it off.
  if (key == kInjectedController) return "Enabled";
  if (!own_.empty()) {
    std::string value = FindFieldTrialIn(own_, std::string_view(key.data(), key.size()));
    if (!value.empty()) return value;
  }
  // As the release's FieldTrialBasedConfig: the process's trial string.
  std::string value = webrtc::field_trial::FindFullName(std::string(key));
  if (!value.empty()) return value;
  return FindFieldTrialIn(kEngineDefaults, std::string_view(key.data(), key.size()));
}

const ConnectionFieldTrials* ConnectionFieldTrials::Of(const webrtc::FieldTrialsView* trials) {
  return dynamic_cast<const ConnectionFieldTrials*>(trials);
}

}  // namespace vela::media
