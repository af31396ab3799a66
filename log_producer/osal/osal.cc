/*
 * Wraps pthread objects in heap-allocated handles and builds auto-reset events, millisecond waits,
 * a once-only pointer install and a log dispatcher on top of them. Timed waits turn a duration
 * into a wall-clock deadline from osal_time_ms, and the event and predicate waits loop over the
 * single wait to absorb early wake-ups. Logging reaches its sink table through Registry, which
 * creates the table on first use by way of osal_singleton_install. That install depends on a lock
 * made during static initialisation.
 */
#include "log_producer/osal/osal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

#include "media_engine/rtc_base/log.h"

struct osal_mutex_s {
  pthread_mutex_t mutex;
};
struct osal_cond_s {
  pthread_cond_t cond;
};
struct osal_thread_s {
  pthread_t id;
};
struct osal_event_s {
  osal_cond_t cond;
  osal_mutex_t mutex;
  unsigned char flag;
};

void* osal_malloc(size_t size) {
  return size == 0 ? nullptr : malloc(size);
}

void osal_free(void* p) {
  if (p)
    free(p);
}

osal_mutex_t osal_mutex_create(int recursive) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0)
    return nullptr;
  if (recursive && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
    pthread_mutexattr_destroy(&attr);
    return nullptr;
  }
  auto* m = static_cast<osal_mutex_s*>(osal_malloc(sizeof(osal_mutex_s)));
  // When init fails after a successful allocation, the memory is released here; the attribute
  // object is destroyed below on both paths, since it is needed only during init.
  if (!m || pthread_mutex_init(&m->mutex, &attr) != 0) {
    osal_free(m);
    m = nullptr;
  }
  pthread_mutexattr_destroy(&attr);
  return m;
}

void osal_mutex_destroy(osal_mutex_t mutex) {
  if (!mutex)
    return;
  pthread_mutex_destroy(&mutex->mutex);
  osal_free(mutex);
}

int osal_mutex_lock(osal_mutex_t mutex) {
  return mutex ? pthread_mutex_lock(&mutex->mutex) : 0;
}

int osal_mutex_unlock(osal_mutex_t mutex) {
  return mutex ? pthread_mutex_unlock(&mutex->mutex) : 0;
}

int osal_mutex_trylock(osal_mutex_t mutex) {
  return mutex ? pthread_mutex_trylock(&mutex->mutex) : -1;
}

osal_cond_t osal_cond_create(const pthread_condattr_t* attributes) {
  auto* c = static_cast<osal_cond_s*>(osal_malloc(sizeof(osal_cond_s)));
  if (!c)
    return nullptr;
  if (pthread_cond_init(&c->cond, attributes) != 0) {
    osal_free(c);
    return nullptr;
  }
  return c;
}

int osal_cond_destroy(osal_cond_t cond) {
  if (!cond)
    return 0;
  int r = pthread_cond_destroy(&cond->cond);
  osal_free(cond);
  return r;
}

int osal_cond_signal(osal_cond_t cond) {
  return cond ? pthread_cond_signal(&cond->cond) : 0;
}

int osal_cond_broadcast(osal_cond_t cond) {
  return cond ? pthread_cond_broadcast(&cond->cond) : 0;
}

int osal_cond_wait(osal_cond_t cond, osal_mutex_t mutex) {
  return pthread_cond_wait(&cond->cond, &mutex->mutex);
}

int osal_cond_timedwait(osal_cond_t cond, osal_mutex_t mutex, const struct timespec* deadline) {
  return pthread_cond_timedwait(&cond->cond, &mutex->mutex, deadline);
}

int osal_cond_wait_ms(osal_cond_t cond, osal_mutex_t mutex, int64_t ms) {
  // The condition runs on the default (real-time) clock, as the deadline.
  int64_t deadline = osal_time_ms() + ms;
  struct timespec ts;
  // The deadline is absolute and split in two: 12345 ms gives 12 s and 345000000 ns, which keeps
  // tv_nsec below one full second, as pthread_cond_timedwait requires.
  ts.tv_sec = static_cast<time_t>(deadline / 1000);
  ts.tv_nsec = static_cast<long>((deadline % 1000) * 1000000);
  return pthread_cond_timedwait(&cond->cond, &mutex->mutex, &ts);
}

osal_event_t osal_event_create(const pthread_condattr_t* attributes) {
  auto* e = new osal_event_s{osal_cond_create(attributes), osal_mutex_create(0), 0};
  // Either half may be missing; osal_event_destroy copes because both destroy calls accept null.
  if (!e->cond || !e->mutex) {
    osal_event_destroy(e);
    return nullptr;
  }
  return e;
}

void osal_event_destroy(osal_event_t event) {
  if (!event)
    return;
  osal_cond_destroy(event->cond);
  osal_mutex_destroy(event->mutex);
  delete event;
}

int osal_event_set(osal_event_t event) {
  osal_mutex_lock(event->mutex);
  // Stored under the mutex, so a waiter cannot test the flag, miss the signal and then sleep. The
  // flag also remembers a set made before anyone waits; two sets with no wait between them count
  // as one.
  event->flag = 1;
  int r = osal_cond_signal(event->cond);
  osal_mutex_unlock(event->mutex);
  return r;
}

int osal_event_wait_ms(osal_event_t event, int64_t ms) {
  int64_t deadline = osal_time_ms() + ms;
  osal_mutex_lock(event->mutex);
  int r = 0;
  while (!event->flag) {
    // The remaining time is taken from the fixed deadline on each pass, so an early wake-up does
    // not lengthen the whole wait.
    int64_t left = deadline - osal_time_ms();
    if (left <= 0 || osal_cond_wait_ms(event->cond, event->mutex, left) == ETIMEDOUT) {
      // A setter may have taken the mutex just as the wait timed out; the flag then wins over the
      // timeout, and the loop ends with r still 0.
      if (!event->flag) {
        r = ETIMEDOUT;
        break;
      }
    }
  }
  // Cleared under the same lock that saw it set, so one set releases one waiter.
  if (r == 0)
    event->flag = 0;
  osal_mutex_unlock(event->mutex);
  return r;
}

int osal_thread_create(osal_thread_t* thread, osal_thread_routine routine, void* arg) {
  if (!thread || !routine) {
    if (osal_get_log_level() > 0)
      osal_log(OSAL_LOG_ERROR, "OSAL", "Assertion failed @%s:%d!\n", __FILE__, __LINE__);
    return -1;
  }
  auto* t = static_cast<osal_thread_s*>(osal_malloc(sizeof(osal_thread_s)));
  if (!t) {
    *thread = nullptr;
    return -1;
  }
  int r = pthread_create(&t->id, nullptr, routine, arg);
  if (r != 0) {
    osal_free(t);
    *thread = nullptr;
    return r;
  }
  *thread = t;
  return 0;
}

int osal_thread_join(osal_thread_t thread) {
  if (!thread)
    return 0;
  int r = pthread_join(thread->id, nullptr);
  // The handle is freed even when pthread_join fails, so it must not be used again, nor passed to
  // osal_thread_detach.
  osal_free(thread);
  return r;
}

void osal_thread_detach(osal_thread_t thread) {
  if (!thread)
    return;
  pthread_detach(thread->id);
  osal_free(thread);
}

int64_t osal_time_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void osal_sleep_ms(int32_t ms) {
  if (ms <= 0)
    return;
  struct timespec request;
  // 1500 ms becomes 1 s and 500000000 ns.
  request.tv_sec = ms / 1000;
  request.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  struct timespec remaining;
  // An interrupted nanosleep reports the time not yet slept, and sleeping on with that keeps the
  // total at the requested length. Another error ends the loop.
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
    request = remaining;
}

namespace {

std::atomic<int> g_log_level{OSAL_LOG_INFO};

// Sinks keyed by the numeric value of the caller's pointer. The map is ordered, so begin() is the
// sink with the smallest key, the one osal_log calls. The mutex guards the map and is held during
// the sink call too.
class SinkRegistry {
 public:
  virtual ~SinkRegistry() = default;
  OsalMutex mutex;
  std::map<uintptr_t, osal_log_sink> sinks;
};

SinkRegistry* g_registry = nullptr;

// Plain lock, made at load time; guards the creation of the install lock.
osal_mutex_t g_singleton_lock = osal_mutex_create(0);
// Made by the first osal_singleton_install call, under g_singleton_lock.
osal_mutex_t g_install_lock = nullptr;

SinkRegistry* Registry() {
  // Pairs with the release store in osal_singleton_install, so a non-null pointer leads to a fully
  // built registry. It also spares later calls a needless candidate.
  void* slot_value = __atomic_load_n(reinterpret_cast<void**>(&g_registry), __ATOMIC_ACQUIRE);
  if (slot_value)
    return static_cast<SinkRegistry*>(slot_value);
  return static_cast<SinkRegistry*>(osal_singleton_install(
      new SinkRegistry, reinterpret_cast<void**>(&g_registry),
      [](void* p) { delete static_cast<SinkRegistry*>(p); }));
}

}  // namespace

int osal_get_log_level() {
  return g_log_level.load();
}

void osal_set_log_level(int level) {
  g_log_level.store(level);
}

// Does not compare the level with the setting; callers do that first, as osal_thread_create does.
void osal_log(int level, const char* tag, const char* format, ...) {
  SinkRegistry* registry = Registry();
  va_list args;
  va_start(args, format);
  registry->mutex.lock();
  if (!registry->sinks.empty()) {
    // Runs with the registry lock held, so a sink cannot be unregistered in mid-call. The lock is
    // not recursive: a sink must not call osal_log or change the registrations itself. The args
    // are consumed once, here or by vsnprintf below.
    registry->sinks.begin()->second(level, tag, format, args);
    registry->mutex.unlock();
    va_end(args);
    return;
  }
  registry->mutex.unlock();
  const char* label = level == OSAL_LOG_ERROR ? "ERR"
                      : level == OSAL_LOG_WARN ? "WARN"
                      : level == OSAL_LOG_INFO ? "INFO"
                                               : "DEBUG";
  char line[4096];
  int n = snprintf(line, sizeof(line), "%s %s %ld ", label, tag ? tag : "", static_cast<long>(syscall(SYS_gettid)));
  if (n < 0)
    n = 0;
  // snprintf returns the length it wanted, so a very long tag can push n past the buffer; the
  // message is then left out and only the cut prefix is logged.
  if (n < static_cast<int>(sizeof(line)))
    vsnprintf(line + n, sizeof(line) - n, format, args);
  va_end(args);
  // To the engine's log, never standard output; the line keeps its own end.
  std::string text(line);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  if (level == OSAL_LOG_ERROR)
    VELA_LOG(ERROR) << text;
  else if (level == OSAL_LOG_WARN)
    VELA_LOG(WARNING) << text;
  else if (level == OSAL_LOG_INFO)
    VELA_LOG(INFO) << text;
  else
    VELA_LOG(VERBOSE) << text;
}

void osal_log_register_sink(const void* key, osal_log_sink sink) {
  SinkRegistry* registry = Registry();
  registry->mutex.lock();
  // Registering a key again replaces its sink.
  registry->sinks[reinterpret_cast<uintptr_t>(key)] = sink;
  registry->mutex.unlock();
}

void osal_log_unregister_sink(const void* key) {
  SinkRegistry* registry = Registry();
  registry->mutex.lock();
  registry->sinks.erase(reinterpret_cast<uintptr_t>(key));
  registry->mutex.unlock();
}

void* osal_singleton_install(void* candidate, void** slot, void (*discard)(void*)) {
  osal_mutex_lock(g_singleton_lock);
  if (!g_install_lock)
    g_install_lock = osal_mutex_create(1);
  osal_mutex_unlock(g_singleton_lock);
  void* current = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (current) {
    if (discard)
      discard(candidate);
    return current;
  }
  osal_mutex_lock(g_install_lock);
  // Tested again under the lock, because another thread may have filled the slot since the first
  // load. Exactly one candidate is stored; the others go to discard after the lock is released.
  current = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!current) {
    __atomic_store_n(slot, candidate, __ATOMIC_RELEASE);
    osal_mutex_unlock(g_install_lock);
    return candidate;
  }
  osal_mutex_unlock(g_install_lock);
  if (discard)
    discard(candidate);
  return current;
}

// Tests the predicate before waiting, so a condition that already holds returns true even with ms
// 0. Time spent is subtracted after each wake-up: of 100 ms, a wake after 30 leaves 70. At the end
// the predicate decides once more, so a change that coincides with the timeout still counts.
bool OsalCondition::wait_for(OsalMutex& mutex, int64_t ms, bool (*predicate)(void*), void* arg) {
  int64_t remaining = ms;
  for (;;) {
    if (predicate(arg))
      return true;
    int64_t start = osal_time_ms();
    int r = osal_cond_wait_ms(handle_, mutex.handle(), remaining);
    remaining -= osal_time_ms() - start;
    if (r == ETIMEDOUT || remaining < 1)
      return predicate(arg);
  }
}
