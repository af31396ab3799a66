// Helpers of the one-connection client's unit tests: message trees as the
// socket.io parser makes them, and the captured log lines of one severity.
#pragma once

#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sio_client/sio_packet.h"

namespace zuv::conference::test {

// The tree of a JSON text, parsed as the signalling channel parses messages.
inline sio::message::ptr Tree(const std::string& text) {
  return sio::message_from_json_text(text, {});
}

// Messages of the captured lines of `severity`, in order.
inline std::vector<std::string> LinesOf(const vela::base::CapturingLogSink& sink, rtc::LoggingSeverity severity) {
  std::vector<std::string> lines;
  for (const vela::base::LogRecord& r : sink.records()) {
    if (r.severity == severity) lines.push_back(r.message);
  }
  return lines;
}

}  // namespace zuv::conference::test
