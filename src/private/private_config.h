// The private configuration: a JSON text an integrator lays over the
// engine's settings at the next join, while a private listener is
// registered. The fixed text kBeautyBaseOff goes first, so that the beauty
// base is off unless the private text turns it on.
//
// Threads: any; the text is guarded by its own lock.
#pragma once

#include <mutex>
#include <string>

namespace vela::rtc::priv {

inline constexpr const char* kBeautyBaseOff = "{\"lumibeautybaseConfig\":{\"enable\":false}}";

class PrivateConfig {
 public:
  // Null stores the empty text.
  void Set(const char* json);
  std::string Get() const;
  void Clear();
  // `settings` with kBeautyBaseOff and then the private text (when not
  // empty) merged over it, objects key by key. Logs the result, secrets
  // masked, as "after merge priv cfg: "; the returned text is unmasked.
  std::string Merge(const std::string& settings);
  // The result of the last Merge ("" before the first): what the engine
  // applied at its last join.
  std::string last_merged() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::string last_merged_;
};

}  // namespace vela::rtc::priv
