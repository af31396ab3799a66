/* The private interface's flat functions from a plain C program linked
 * against libVelaRTC.so alone, as a foreign-language binding uses them: an
 * engine and its private interface, two operations called through their
 * binary slots, the version and error texts, a log line and the first frame
 * of a video. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vela_rtc_c.h"

/* The C view of the functions (the header declaring them is C++). */
void* VRTC_CreateEngine(const char* extras);
void VRTC_DestroyEngine(void* engine);
const char* VRTC_GetSDKVersion(void);
const char* VRTC_GetErrorDescription(int32_t code);
void* VRTC_GetRtcPrivateInterface(void* engine);
void VRTC_WriteLog(const char* message, const void* ignored, int32_t level);
struct FirstFrameBuffer {
  uint8_t data[1048576];
  int32_t size;
};
int32_t UTIL_GetFirstFrameOfVideo(const char* path, struct FirstFrameBuffer* buffer);

/* Slots of the operations called below. */
enum { kSetPrivateEventListenerSlot = 0, kRunOnDispatcherThreadSlot = 167 };

struct DispatcherClosure {
  void* user_data;
  void (*run)(void*);
  void (*release)(void*);
};

struct Record {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int runs;
  int releases;
  char thread[32];
};

static void Run(void* data) {
  struct Record* r = (struct Record*)data;
  pthread_mutex_lock(&r->mutex);
  ++r->runs;
  pthread_getname_np(pthread_self(), r->thread, sizeof(r->thread));
  pthread_mutex_unlock(&r->mutex);
}

static void Release(void* data) {
  struct Record* r = (struct Record*)data;
  pthread_mutex_lock(&r->mutex);
  ++r->releases;
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->mutex);
}

static int fails = 0;
#define CHECK(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      fprintf(stderr, "FAIL line %d: %s\n", __LINE__, #cond); \
      ++fails;                                               \
    }                                                        \
  } while (0)

static void* Slot(void* object, int slot) { return (*(void***)object)[slot]; }

int main(void) {
  CHECK(VRTC_GetRtcPrivateInterface(NULL) == NULL);
  CHECK(strcmp(VRTC_GetSDKVersion(), VelaRtc_GetSDKVersion()) == 0);
  CHECK(strcmp(VRTC_GetErrorDescription(-1), VelaRtc_GetErrorDescription(-1)) == 0);
  VRTC_WriteLog("from a C program", NULL, 3);
  VRTC_WriteLog(NULL, NULL, 6);

  void* engine = VRTC_CreateEngine(NULL);
  CHECK(engine != NULL);
  if (!engine) return 1;
  void* priv = VRTC_GetRtcPrivateInterface(engine);
  CHECK(priv != NULL);
  CHECK(VRTC_GetRtcPrivateInterface(engine) == priv);

  if (priv) {
    /* SetPrivateEventListener(null), then RunOnDispatcherThread. */
    ((void (*)(void*, void*))Slot(priv, kSetPrivateEventListenerSlot))(priv, NULL);
    struct Record record;
    memset(&record, 0, sizeof(record));
    pthread_mutex_init(&record.mutex, NULL);
    pthread_cond_init(&record.cond, NULL);
    struct DispatcherClosure closure = {&record, Run, Release};
    int32_t posted = ((int32_t(*)(void*, struct DispatcherClosure*))Slot(priv, kRunOnDispatcherThreadSlot))(priv, &closure);
    CHECK(posted == 1);
    CHECK(closure.user_data == NULL && closure.run == NULL && closure.release == NULL);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    pthread_mutex_lock(&record.mutex);
    while (record.releases == 0 && pthread_cond_timedwait(&record.cond, &record.mutex, &deadline) == 0) {
    }
    CHECK(record.runs == 1);
    CHECK(record.releases == 1);
    CHECK(strcmp(record.thread, "kiso-rtc-messag") == 0);
    pthread_mutex_unlock(&record.mutex);
  }

  struct FirstFrameBuffer* buffer = (struct FirstFrameBuffer*)malloc(sizeof(struct FirstFrameBuffer));
  memset(buffer, 0x3C, sizeof(*buffer));
  CHECK(UTIL_GetFirstFrameOfVideo("/nonexistent/video.mp4", buffer) == -1);
  CHECK(buffer->data[0] == 0x3C && buffer->data[sizeof(buffer->data) - 1] == 0x3C);
  CHECK(buffer->size == 0x3C3C3C3C);
  free(buffer);

  VRTC_DestroyEngine(engine);
  CHECK(VRTC_GetRtcPrivateInterface(engine) == NULL);
  if (fails) return 1;
  printf("private interface reached from C\n");
  return 0;
}
