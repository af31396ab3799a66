// dynamic_tls_probe <module> <threads> <leak 0|1>: loads <module>, starts
// <threads> threads that each keep a heap block in the module's thread-local
// storage (and leak one more with <leak> 1), then returns from main while
// they wait, so the leak check at exit scans every thread's dynamic TLS.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace {

// pthread's own: no destructor runs at exit under the waiting threads.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
int holding = 0;
void (*hold)(int) = nullptr;
int leak = 0;

void* Hold(void*) {
  hold(leak);
  pthread_mutex_lock(&mutex);
  ++holding;
  pthread_cond_broadcast(&changed);
  for (;;) pthread_cond_wait(&changed, &mutex);  // alive, with its TLS, at exit
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dynamic_tls_probe <module> <threads> <leak 0|1>\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW);
  if (!module) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  hold = reinterpret_cast<void (*)(int)>(dlsym(module, "dynamic_tls_hold"));
  const int threads = std::atoi(argv[2]);
  leak = std::atoi(argv[3]);
  hold(0);
  for (int i = 0; i < threads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Hold, nullptr) != 0) return 2;
    pthread_detach(thread);
  }
  pthread_mutex_lock(&mutex);
  while (holding < threads) pthread_cond_wait(&changed, &mutex);
  pthread_mutex_unlock(&mutex);
  return 0;
}
