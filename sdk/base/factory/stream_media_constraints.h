// StreamMediaConstraints: the media constraints a local stream pins its video
// source with: ordered mandatory and optional lists of key and value texts.
// The factory takes a webrtc::MediaConstraints copy (ToMediaConstraints).
//
// Threads: owned by one stream and used on the SDK thread; no lock.
#pragma once

#include <string>

#include "sdk/media_constraints.h"

namespace zuv::base {

class StreamMediaConstraints {
 public:
  const webrtc::MediaConstraints::Constraints& GetMandatory() const { return mandatory_; }
  const webrtc::MediaConstraints::Constraints& GetOptional() const { return optional_; }
  // Removes the first mandatory entry with `key`, if any, and appends
  // (key, value) at the end.
  void SetMandatory(const std::string& key, const std::string& value);
  void AddOptional(const std::string& key, const std::string& value);
  webrtc::MediaConstraints ToMediaConstraints() const;

 private:
  webrtc::MediaConstraints::Constraints mandatory_;
  webrtc::MediaConstraints::Constraints optional_;
};

}  // namespace zuv::base
