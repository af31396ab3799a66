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
  // The messages (the streamed text, without the line's prefix) that
  // contain any of `needles`, in the order they were logged.
  std::vector<std::string> Messages(const std::vector<std::string>& needles) const {
    std::vector<std::string> out;
    for (const auto& record : sink_.records()) {
      for (const auto& needle : needles) {
        if (record.message.find(needle) != std::string::npos) {
          out.push_back(record.message);
          break;
        }
      }
    }
    return out;
  }
  // Forgets the lines logged so far.
  void Clear() { sink_.Reset(); }

 private:
  vela::base::CapturingLogSink sink_;
  vela::base::ScopedLogSink scoped_;
};

}  // namespace vela::testing
