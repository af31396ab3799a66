// dlopen as libc implements it, past a sanitizer runtime's interceptor.
//
// Sanitizer runtimes abort on RTLD_DEEPBIND, because a deep-bound library
// would find libc's malloc and pthread functions before the runtime's. The
// libraries this system loads deep-bound (the QUIC TLS shim, OpenH264 2.x)
// reach the runtime first anyway (an instrumented shim lists it among its own
// dependencies ahead of libc) or are not instrumented, so a sanitizer build
// calls libc's own dlopen; other builds call dlopen. Any thread.
#pragma once

#include <dlfcn.h>
#include <gnu/lib-names.h>

namespace vela::base {

using DlopenFn = void* (*)(const char*, int);

inline DlopenFn LibcDlopen() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELA_LIBC_DLOPEN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELA_LIBC_DLOPEN_SANITIZED 1
#endif
#endif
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
