/*
 * Keeps two ordered lists of key and value texts, replacing on a repeated mandatory key but
 * keeping repeated optional ones.
 */
#include "sdk/base/factory/stream_media_constraints.h"

#include <algorithm>

namespace zuv::base {

void StreamMediaConstraints::SetMandatory(const std::string& key, const std::string& value) {
  auto it = std::find_if(mandatory_.begin(), mandatory_.end(),
                         [&](const webrtc::MediaConstraints::Constraint& c) { return c.key == key; });
  // Erasing before appending also changes the order: setting a, b, then a again leaves b, a.
  if (it != mandatory_.end()) mandatory_.erase(it);
  mandatory_.emplace_back(key, value);
}

void StreamMediaConstraints::AddOptional(const std::string& key, const std::string& value) {
  optional_.emplace_back(key, value);
}

webrtc::MediaConstraints StreamMediaConstraints::ToMediaConstraints() const {
  return webrtc::MediaConstraints(mandatory_, optional_);
}

}  // namespace zuv::base
