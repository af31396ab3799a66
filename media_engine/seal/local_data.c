/* Archive code reaches these data objects of glibc and abseil with PC-relative
 * relocations, as if an executable had copied them next to itself. A shared
 * object cannot do that, so the library carries hidden copies, filled from
 * the real objects before any other constructor of the library runs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LOCAL __attribute__((visibility("hidden")))

LOCAL FILE* vela_local_stdout __asm__("stdout");
LOCAL FILE* vela_local_stderr __asm__("stderr");
LOCAL const unsigned char vela_local_in6addr_any[16] __asm__("in6addr_any") = {0};
LOCAL const unsigned char vela_local_in6addr_loopback[16] __asm__("in6addr_loopback") = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
LOCAL unsigned char vela_local_absl_property_bits[256] __asm__(
    "_ZN4absl7debian314ascii_internal13kPropertyBitsE");

static void* global_object(const char* name) {
  void* p = dlsym(RTLD_DEFAULT, name);
  if (!p) {
    /* Failing loudly beats running with an empty copy. */
    static const char msg[] = "libVelaRTC: a data object the media engine needs is missing: ";
    (void)!write(2, msg, sizeof msg - 1);
    (void)!write(2, name, strlen(name));
    (void)!write(2, "\n", 1);
    abort();
  }
  return p;
}

__attribute__((constructor(101))) static void vela_fill_local_data(void) {
  vela_local_stdout = *(FILE**)global_object("stdout");
  vela_local_stderr = *(FILE**)global_object("stderr");
  memcpy(vela_local_absl_property_bits,
         global_object("_ZN4absl7debian314ascii_internal13kPropertyBitsE"),
         sizeof vela_local_absl_property_bits);
}
