// A shared library holding its own copy of the loader, written beside the
// shim the way libVelaRTC.so is: the loader must find the shim next to it.
#include <string.h>

#include "quic/tls/boringssl_loader.h"

extern "C" __attribute__((visibility("default"))) int vela_quic_tls_probe(
    char* first_candidate, size_t cap) {
  auto paths = zqc_bssl_candidate_paths();
  if (cap) {
    first_candidate[0] = '\0';
    if (!paths.empty()) strncat(first_candidate, paths[0].c_str(), cap - 1);
  }
  const zqc_bssl_api* api = zqc_bssl_api_get();
  return api ? static_cast<int>(api->abi_version()) : -1;
}
