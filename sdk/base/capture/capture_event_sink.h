// CaptureObserver: what an inner device capturer (camera or screen) reports
// to the video capturer that owns it: capture events with their code, detail
// and message, and the name of the capture implementation it runs.
//
// Threads: the inner capturers call it on the capture thread or on a thread
// of their own; implementations take care of the hop they need.
#pragma once

#include <stdint.h>

#include <string>

namespace zuv::base {

class CaptureObserver {
 public:
  // One capture event. The codes and the reaction to each are the owner's
  // (VideoCapturerImpl::OnCaptureError lists them).
  virtual void OnCaptureError(int code, int64_t detail, const std::string& message) = 0;
  // Name of the capture implementation in use ("Unknown" until set).
  virtual void SetCaptureType(const std::string& name) = 0;
  virtual ~CaptureObserver() = default;
};

}  // namespace zuv::base
