// What the QUIC embedder's tests share: the echo payload and one PKI.
#pragma once

#include <cstddef>
#include <string>

#include "testing/test_pki/test_pki.h"

namespace vela::testing {

// The payload pattern the ngtcp2 peer sends and checks.
inline std::string Payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 7) ^ (i >> 11));
  return s;
}

// A process-wide PKI with a "server" leaf for localhost, 127.0.0.1 and ::1.
inline TestPki& Pki() {
  static TestPki* pki = [] {
    auto* p = new TestPki();
    p->MakeLocalhostLeaf("server");
    return p;
  }();
  return *pki;
}

}  // namespace vela::testing
