// Bench support: whether this program is built with a sanitizer, and the
// line a bench prints for a limit that only a plain build judges. A
// sanitizer instruments our code but not what a bench may compare it with
// (curl, a browser, the system's libraries, the engine archive), and slows
// each part of our code by a factor of its own: a limit against such a
// reference, or on the absolute time of our code, is the plain build's.
// Header-only.
#pragma once

#include <cstdio>

namespace vela::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
// ThreadSanitizer's alone: a bench whose limit only its pauses break.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizedBuild = true;
#else
inline constexpr bool kThreadSanitizedBuild = false;
#endif

// True in a plain build, which judges the limit `what`; under a sanitizer
// false, after printing "under a sanitizer: <what> is judged in a plain
// build only (<why>)". The figure is printed either way, by the caller.
inline bool JudgesPlainLimit(const char* what, const char* why) {
  if (!kSanitizedBuild) return true;
  std::printf("under a sanitizer: %s is judged in a plain build only (%s)\n", what, why);
  return false;
}

}  // namespace vela::testing
