/* Recording C callback tables for the adapter tests (C99 and C++). */
#pragma once

#include "include/vela/vela_rtc_c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VELA_TEST_LOG_SIZE 4096

/* Each context starts with its table, so an entry reaches its context
 * through the table address it receives. */
typedef struct VelaTestEventContext {
  VelaRtcEventHandler table;
  char log[VELA_TEST_LOG_SIZE];
} VelaTestEventContext;

typedef struct VelaTestRtmContext {
  VelaRtmEventHandler table;
  char log[VELA_TEST_LOG_SIZE];
} VelaTestRtmContext;

typedef struct VelaTestAudioContext {
  VelaRtcAudioFrameObserver table;
  char log[VELA_TEST_LOG_SIZE];
  int16_t mark; /* written into the first sample of every frame */
} VelaTestAudioContext;

/* Fill every entry and empty the log. */
void VelaTestInitEventContext(VelaTestEventContext* context);
void VelaTestInitRtmContext(VelaTestRtmContext* context);
void VelaTestInitAudioContext(VelaTestAudioContext* context, int16_t mark);
/* Preference 4; a captured frame gets rotation 90 and the answer
 * width == 640. */
void VelaTestInitVideoObserver(VelaRtcVideoFrameObserver* observer);

#ifdef __cplusplus
}
#endif
