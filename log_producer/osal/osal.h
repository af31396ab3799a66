// The producer's thin operating-system layer: POSIX mutexes, conditions,
// threads, events, wall-clock time and sleeping behind opaque handles, a few
// object wrappers, a once-only singleton install and a leveled log that goes
// to a registered sink or to the engine's log.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

typedef struct osal_mutex_s* osal_mutex_t;
typedef struct osal_cond_s* osal_cond_t;
typedef struct osal_thread_s* osal_thread_t;
typedef struct osal_event_s* osal_event_t;

// Log levels of osal_log (a message passes when the setting is at least its level).
enum { OSAL_LOG_ERROR = 1, OSAL_LOG_WARN = 2, OSAL_LOG_INFO = 3, OSAL_LOG_DEBUG = 4 };

osal_mutex_t osal_mutex_create(int recursive);
void osal_mutex_destroy(osal_mutex_t mutex);
int osal_mutex_lock(osal_mutex_t mutex);    // 0 for null
int osal_mutex_unlock(osal_mutex_t mutex);  // 0 for null
int osal_mutex_trylock(osal_mutex_t mutex);  // -1 for null

osal_cond_t osal_cond_create(const pthread_condattr_t* attributes);
int osal_cond_destroy(osal_cond_t cond);
int osal_cond_signal(osal_cond_t cond);
int osal_cond_broadcast(osal_cond_t cond);
int osal_cond_wait(osal_cond_t cond, osal_mutex_t mutex);
int osal_cond_timedwait(osal_cond_t cond, osal_mutex_t mutex, const struct timespec* deadline);
// 0 when woken, ETIMEDOUT when `ms` ran out (at once for 0).
int osal_cond_wait_ms(osal_cond_t cond, osal_mutex_t mutex, int64_t ms);

osal_event_t osal_event_create(const pthread_condattr_t* attributes);
void osal_event_destroy(osal_event_t event);
int osal_event_set(osal_event_t event);
// 0 when set (the flag is cleared again), ETIMEDOUT otherwise.
int osal_event_wait_ms(osal_event_t event, int64_t ms);

typedef void* (*osal_thread_routine)(void*);
// 0 and a handle in *thread, or -1 (null slot or routine) / the POSIX error.
int osal_thread_create(osal_thread_t* thread, osal_thread_routine routine, void* arg);
int osal_thread_join(osal_thread_t thread);
void osal_thread_detach(osal_thread_t thread);

int64_t osal_time_ms();  // wall clock, ms since the epoch
void osal_sleep_ms(int32_t ms);  // resumed after a signal

typedef void (*osal_log_sink)(int level, const char* tag, const char* format, va_list args);
int osal_get_log_level();
void osal_set_log_level(int level);
void osal_log(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
void osal_log_register_sink(const void* key, osal_log_sink sink);
void osal_log_unregister_sink(const void* key);

// Installs `candidate` into `*slot` once; returns what the slot holds after
// the call. A losing candidate is released with `discard`.
void* osal_singleton_install(void* candidate, void** slot, void (*discard)(void*));

void* osal_malloc(size_t size);  // null for 0
void osal_free(void* p);

// Object wrappers.
class OsalMutex {
 public:
  OsalMutex() : handle_(osal_mutex_create(0)) {}
  ~OsalMutex() { osal_mutex_destroy(handle_); }
  OsalMutex(const OsalMutex&) = delete;
  OsalMutex& operator=(const OsalMutex&) = delete;
  void lock() { osal_mutex_lock(handle_); }
  void unlock() { osal_mutex_unlock(handle_); }
  osal_mutex_t handle() const { return handle_; }

 private:
  osal_mutex_t handle_;
};

class OsalRecursiveMutex {
 public:
  OsalRecursiveMutex() : handle_(osal_mutex_create(1)) {}
  ~OsalRecursiveMutex() { osal_mutex_destroy(handle_); }
  OsalRecursiveMutex(const OsalRecursiveMutex&) = delete;
  OsalRecursiveMutex& operator=(const OsalRecursiveMutex&) = delete;
  void lock() { osal_mutex_lock(handle_); }
  void unlock() { osal_mutex_unlock(handle_); }

 private:
  osal_mutex_t handle_;
};

class OsalCondition {
 public:
  OsalCondition() : handle_(osal_cond_create(nullptr)) {}
  virtual ~OsalCondition() { osal_cond_destroy(handle_); }
  OsalCondition(const OsalCondition&) = delete;
  OsalCondition& operator=(const OsalCondition&) = delete;
  void notify_one() { osal_cond_signal(handle_); }
  // The caller holds `mutex`. True once `predicate(arg)` holds, false when
  // `ms` ran out first.
  bool wait_for(OsalMutex& mutex, int64_t ms, bool (*predicate)(void*), void* arg);

 private:
  osal_cond_t handle_;
};
