// dlopen as libc implements it, past a sanitizer runtime's interceptor.
//
// Sanitizer runtimes abort on RTLD_DEEPBIND, because a deep-bound library
// would find libc's malloc and pthread functions before the runtime's. The
// QUIC TLS shim, which this system loads deep-bound, reaches the runtime
// first anyway (instrumented, it lists the runtime among its own
// dependencies ahead of libc), so a sanitizer build calls libc's own dlopen
// for it; other builds call dlopen. A library that is not instrumented must
// not be deep-bound under a sanitizer (kUnderSanitizer). Any thread.
#pragma once

#include <dlfcn.h>
#include <gnu/lib-names.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELA_LIBC_DLOPEN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELA_LIBC_DLOPEN_SANITIZED 1
#endif
#endif

namespace vela::base {

#ifdef VELA_LIBC_DLOPEN_SANITIZED
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

using DlopenFn = void* (*)(const char*, int);

inline DlopenFn LibcDlopen() {
#ifdef VELA_LIBC_DLOPEN_SANITIZED
  static const DlopenFn fn = []() -> DlopenFn {
    void* libc = dlopen(LIBC_SO, RTLD_NOW | RTLD_NOLOAD);
    void* sym = libc ? dlsym(libc, "dlopen") : nullptr;
    return sym ? reinterpret_cast<DlopenFn>(sym) : &dlopen;
  }();
  return fn;
#else
  return &dlopen;
#endif
}

}  // namespace vela::base
