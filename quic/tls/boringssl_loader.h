// Access to libvela_quic_tls.so, the BoringSSL shim.
//
// The shim is opened privately (RTLD_LOCAL | RTLD_DEEPBIND) so that its
// BoringSSL and the process's OpenSSL 3 never see each other's symbols, and
// every zqc_bssl_ function is resolved into one table. The QUIC library calls
// BoringSSL only through that table:
//
//   const zqc_bssl_api* tls = zqc_bssl_api_get();
//   if (!tls) log(zqc_bssl_load_error());
//   zqc_bssl_ctx* ctx = tls->ctx_new(ZQC_BSSL_CLIENT);
//
// Where the shim is looked for, first match wins:
//   1. the path given to zqc_bssl_set_library_path();
//   2. the environment variable VELA_QUIC_TLS_LIBRARY;
//   3. libvela_quic_tls.so beside the module holding this loader
//      (libVelaRTC.so, or the executable it is linked into);
//   4. libvela_quic_tls.so beside the executable.
//
// Sanitizer builds load the shim the same way; their shim depends on the
// sanitizer runtime, which its deep-bound scope then reaches before libc.
// Builds with VELA_QUIC_TLS_DIRECT (the fuzzers, which carry no OpenSSL) link
// the shim directly instead; the table then points at the linked functions
// and no path is used.
#ifndef VELA_QUIC_TLS_BORINGSSL_LOADER_H_
#define VELA_QUIC_TLS_BORINGSSL_LOADER_H_

#include <string>
#include <vector>

#include "quic/tls/boringssl_shim.h"

// One member per shim function, named without the zqc_bssl_ prefix.
struct zqc_bssl_api {
#define ZQC_BSSL_MEMBER_(ret, name, params) ret(*name) params = nullptr;
  ZQC_BSSL_FUNCTIONS(ZQC_BSSL_MEMBER_)
#undef ZQC_BSSL_MEMBER_
};

// Name of the environment variable that overrides the shim's path.
inline constexpr const char* kZqcBsslPathEnv = "VELA_QUIC_TLS_LIBRARY";

// The process-wide table, loading the shim on first use. Thread-safe. Returns
// null when the shim cannot be loaded; zqc_bssl_load_error() says why. A
// failed load is retried on the next call (e.g. after setting a path); a
// successful one is kept for the life of the process.
const zqc_bssl_api* zqc_bssl_api_get();

// Why the last zqc_bssl_api_get() failed; empty after a success.
std::string zqc_bssl_load_error();

// Overrides where the shim is looked for (empty restores the search). Has no
// effect once the table is loaded.
void zqc_bssl_set_library_path(const std::string& path);

// The paths zqc_bssl_api_get() would try, in order.
std::vector<std::string> zqc_bssl_candidate_paths();

// Opens the shim at `path` and fills `api`, without touching the
// process-wide table. Returns false with a message in `error` when the file
// cannot be opened, a function is missing or its ABI version differs.
bool zqc_bssl_open(const std::string& path, zqc_bssl_api* api,
                   std::string* error);

// True when this build links the shim directly (VELA_QUIC_TLS_DIRECT).
bool zqc_bssl_linked_directly();

#endif  // VELA_QUIC_TLS_BORINGSSL_LOADER_H_
