// One producer's manager: the group being filled, closing by size, count or
// age, the flusher thread that serialises closed groups and dispatches them,
// the buffer limit, and the bounded drain at destruction.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "log_producer/log_builder.h"
#include "log_producer/log_producer_common.h"
#include "log_producer/log_producer_config.h"
#include "log_producer/log_queue.h"
#include "log_producer/osal/osal.h"

struct log_producer_send_param;

struct log_producer_manager {
  log_producer_config* producer_config = nullptr;
  std::atomic<int> shutdown{0};
  std::atomic<int> networkRecover{0};
  uint32_t totalBufferSize = 0;
  log_queue* loggroup_queue = nullptr;
  log_queue* sender_data_queue = nullptr;
  osal_thread_t* send_threads = nullptr;
  osal_thread_t flush_thread = nullptr;
  osal_mutex_t lock = nullptr;
  osal_cond_t triger_cond = nullptr;
  loggroup_builder* builder = nullptr;
  int32_t firstLogTime = 0;
  std::string* source = nullptr;
  std::string* pack_prefix = nullptr;
  uint32_t pack_index = 0;
  log_producer_send_done_callback send_done_function = nullptr;
  log_producer_send_param** send_param_queue = nullptr;
  uint64_t send_param_queue_size = 0;
  uint64_t send_param_queue_read = 0;
  uint64_t send_param_queue_write = 0;
  std::atomic<int64_t> ref_count{1};
  std::atomic<int> sends_in_flight{0};  // groups the flusher or a sender holds
};

// q = max buffer / (packet bytes + 1) + 10, kept within 32..1024.
int32_t log_producer_queue_size(const log_producer_config* config);

log_producer_manager* create_log_producer_manager(log_producer_config* config);
void destroy_log_producer_manager(log_producer_manager* manager);
void destroy_log_producer_manager_tail(log_producer_manager* manager);
int log_producer_manager_add_log(log_producer_manager* manager, int32_t pair_count, const char* const* keys,
                                 const size_t* key_lengths, const char* const* values, const size_t* value_lengths);
