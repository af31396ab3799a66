// A library with every shim entry point but a foreign ABI version, for the
// loader's version check.
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "quic/tls/boringssl_shim.h"

namespace {
template <class T>
T StubResult(const char* name) {
  if constexpr (std::is_same_v<T, uint32_t>) {
    if (strcmp(name, "abi_version") == 0) return 0xdead;
  }
  return T();
}
}  // namespace

extern "C" {
#define ZQC_BSSL_STUB_(ret, name, params) \
  ret zqc_bssl_##name params { return StubResult<ret>(#name); }
ZQC_BSSL_FUNCTIONS(ZQC_BSSL_STUB_)
#undef ZQC_BSSL_STUB_
}
