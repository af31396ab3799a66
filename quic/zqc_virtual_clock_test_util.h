// A virtual clock for tests that run engines in one process (the engine
// clock hooks are process-wide), its timer step, and an IPv4 address maker.
#ifndef VELA_QUIC_ZQC_VIRTUAL_CLOCK_TEST_UTIL_H_
#define VELA_QUIC_ZQC_VIRTUAL_CLOCK_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>

#include "quic/zqc_engine.h"
#include "quic/zqc_util.h"

namespace zqc_test {

inline constexpr uint64_t kVirtualStart = 1000000000;
inline uint64_t g_now = kVirtualStart;

inline uint64_t VirtualNow() { return g_now; }

// The wall clock moved on by the virtual time: TLS session times are real
// ones, token expiries follow the virtual clock.
inline uint64_t VirtualRealNow() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec) + (g_now - kVirtualStart);
}

inline void InstallVirtualClock() {
  g_now = kVirtualStart;
  zqc_set_monotonic_now(VirtualNow);
  zqc_set_realtime_now(VirtualRealNow);
}

inline void RemoveVirtualClock() {
  zqc_set_monotonic_now(nullptr);
  zqc_set_realtime_now(nullptr);
}

// Runs the earlier armed timer of two sides (engine, wake_at) if it is due
// by `end`, moving the virtual clock to it; false when none is.
template <typename SideT>
bool FireEarliestTimer(SideT& a, SideT& b, uint64_t end = UINT64_MAX) {
  SideT* next = nullptr;
  for (SideT* s : {&a, &b})
    if (s->engine && s->wake_at && (!next || s->wake_at < next->wake_at)) next = s;
  if (!next || next->wake_at > end) return false;
  if (next->wake_at > g_now) g_now = next->wake_at;
  next->wake_at = 0;
  zqc_engine_main_logic(next->engine);
  return true;
}

inline sockaddr_in Ipv4Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace zqc_test

#endif  // VELA_QUIC_ZQC_VIRTUAL_CLOCK_TEST_UTIL_H_
