/* Loads libVelaRTC.so from a plain C program, as a foreign-language binding
 * would, and calls an exported function. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s libVelaRTC.so\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "FAIL: dlopen: %s\n", dlerror());
    return 1;
  }
  const char* (*version)(void) = (const char* (*)(void))dlsym(lib, "VelaRtc_GetSDKVersion");
  if (!version) {
    fprintf(stderr, "FAIL: VelaRtc_GetSDKVersion not exported\n");
    return 1;
  }
  const char* v = version();
  if (!v || strcmp(v, "3.9.0") != 0) {
    fprintf(stderr, "FAIL: version %s\n", v ? v : "(null)");
    return 1;
  }
  /* An internal symbol of the media engine must not be reachable. */
  if (dlsym(lib, "_ZN3rtc6Thread6CreateEv")) {
    fprintf(stderr, "FAIL: media engine symbols are visible\n");
    return 1;
  }
  printf("loaded, version %s\n", v);
#ifdef __SANITIZE_ADDRESS__
  /* LeakSanitizer cannot attribute what an unloaded library still held at
   * exit; the unload itself is checked by the uninstrumented build. */
  return 0;
#endif
  if (dlclose(lib) != 0) {
    fprintf(stderr, "FAIL: dlclose: %s\n", dlerror());
    return 1;
  }
  return 0;
}
