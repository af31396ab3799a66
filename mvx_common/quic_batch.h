// The QUIC engine's batched datagrams (write_socket_mmsg) onto a UdpEndpoint.
// Loop thread only, like the endpoint.
#pragma once

#include <sys/uio.h>

#include <algorithm>

#include "mvx_common/udp_endpoint.h"
#include "quic/zqc_config.h"

namespace mvx_common {

// Count (every datagram taken, the lost ones as on the path) or -1 when the
// socket is broken.
inline ssize_t SendQuicBatch(UdpEndpoint& endpoint, const zqc_iovec_t* msgs, unsigned count,
                             const sockaddr* peer, socklen_t peer_len) {
  constexpr unsigned kChunk = 64;
  iovec v[kChunk];
  for (unsigned i = 0; i < count; i += kChunk) {
    unsigned n = std::min(kChunk, count - i);
    for (unsigned k = 0; k < n; ++k) v[k] = {const_cast<void*>(msgs[i + k].base), msgs[i + k].len};
    if (endpoint.SendBatch(v, n, peer, peer_len) < 0) return -1;
  }
  return ssize_t(count);
}

}  // namespace mvx_common
