// A loaded library with thread-local storage of its own: each thread that
// touches it gets a dynamic TLS block from the loader's malloc.
#include <stdlib.h>

// Exported, so the stores below are kept.
__thread void* dynamic_tls_held[6];

// Keeps a heap block reachable only from this thread's TLS block; with
// `leak`, also allocates one nothing refers to.
void dynamic_tls_hold(int leak) {
  dynamic_tls_held[0] = malloc(1000);
  if (leak) {
    void* volatile lost = malloc(777);
    lost = NULL;
    (void)lost;
  }
}
