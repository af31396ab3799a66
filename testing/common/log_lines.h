// Test support: the engine's log lines written while a LineRecorder lives,
// verbose ones included, for tests that assert on what was logged.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace vela::testing {

class LineRecorder {
 public:
  LineRecorder() : scoped_(&sink_, vela::base::LogSeverity::kVerbose) {}

  // Lines containing `needle`: their number, and the lines in order.
  size_t Count(const std::string& needle) const { return sink_.LinesContaining(needle).size(); }
  std::vector<std::string> Matching(const std::string& needle) const { return sink_.LinesContaining(needle); }

 private:
  vela::base::CapturingLogSink sink_;
  vela::base::ScopedLogSink scoped_;
};

}  // namespace vela::testing
