// The media server behind a relay (an announce port): a client's offer
// loses its candidate lines, so that the server learns each client only from
// the checks that reach it through the relay and never sends to a client's
// own addresses past it. Pure function, any thread.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace vela::media_server {

inline std::string RelayedOffer(const std::string& sdp, uint16_t announce_port) {
  if (announce_port == 0) return sdp;
  std::string out;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string_view line(sdp.data() + start, end - start);
    if (line.rfind("a=candidate:", 0) != 0 && line.rfind("a=end-of-candidates", 0) != 0) out.append(line);
    start = end;
  }
  return out;
}

}  // namespace vela::media_server
