// Posting serialised groups with classification, back-off and retries.
#pragma once

#include <stdint.h>

#include <atomic>

#include "log_producer/log_api.h"
#include "log_producer/log_builder.h"
#include "log_producer/log_producer_config.h"

struct log_producer_manager;

constexpr uint32_t kSendParamMagic = 0x1b35487a;
// Attempts of one group that failed with a retried kind before it is discarded.
constexpr int kMaxSendAttempts = 8;
// The longest wait before an attempt: where the network back-off stops
// doubling, and the most of a Retry-After that is honoured.
constexpr int32_t kMaxSendWaitMs = 4096000;

struct log_producer_send_param {
  log_producer_config* producer_config = nullptr;
  log_producer_manager* producer_manager = nullptr;
  loggroup_buffer* log_buf = nullptr;  // null: a destroy event
  uint32_t magic_num = kSendParamMagic;
  uint32_t builder_time = 0;
};

struct log_producer_send_error_state {
  int32_t last_send_error = 0;  // kind of the last failure
  int32_t last_sleep_ms = 0;
  int32_t attempts = 0;
};

enum {
  LOG_SEND_OK = 0,
  LOG_SEND_NETWORK_ERROR = 1,
  LOG_SEND_QUOTA_EXCEED = 2,
  LOG_SEND_UNAUTHORIZED = 3,
  LOG_SEND_SERVER_ERROR = 4,
  LOG_SEND_DISCARD_ERROR = 5,
};

log_producer_send_param* create_log_producer_send_param(log_producer_config* config,
                                                        log_producer_manager* manager,
                                                        loggroup_buffer* buffer, uint32_t builder_time);
// Sends one buffer to the end, then releases the parameter and the buffer.
void log_producer_send_fun(log_producer_send_param* param);
// Milliseconds to wait before the next attempt; 0 when the buffer is done.
int32_t log_producer_on_send_done(log_producer_send_param* param, post_log_result* result,
                                  log_producer_send_error_state* state);
void* log_producer_send_thread(void* manager);
loggroup_buffer* _rebuild_time(const loggroup_buffer* buffer, uint32_t now);

// Scales the retry waits and the request time-out (tests); default 1.
void log_producer_set_wait_scale(double scale);
double log_producer_wait_scale();

// Process-wide sender pool (not started by the engine).
int log_producer_env_init();
int log_producer_global_send_thread_init(int32_t thread_count, int32_t queue_size);
int log_producer_env_destroy();
bool log_producer_global_pool_running();
int log_producer_global_pool_push(log_producer_send_param* param);
