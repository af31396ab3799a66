// Our H.264 encoder's layer set-ups ("InitializeExt one encoder, w:..., h:...")
// as the engine logs them, kept while the object lives: the interop peers
// tell from them that what the browser decodes came from our encoder. The
// engine's log threads add lines; any thread reads them.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace vela::interop {

class EncoderLines {
 public:
  static constexpr size_t kKept = 16;

  EncoderLines()
      : sink_([this](const vela::base::LogRecord& record) {
          if (record.message.find("InitializeExt one encoder") == std::string::npos) return;
          std::lock_guard<std::mutex> lock(mutex_);
          if (lines_.size() < kKept) lines_.push_back(record.message);
        }),
        scoped_(&sink_, vela::base::LogSeverity::kInfo) {}

  Json::Value Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value lines(Json::arrayValue);
    for (const std::string& line : lines_) lines.append(line);
    return lines;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  vela::base::CallbackLogSink sink_;
  vela::base::ScopedLogSink scoped_;
};

}  // namespace vela::interop
