// A bounded ring of pointers with its own lock and condition.
#pragma once

#include <stdint.h>

struct log_queue;

log_queue* log_queue_create(int32_t capacity);
void log_queue_destroy(log_queue* queue);  // entries still inside are not released
int32_t log_queue_size(log_queue* queue);
int log_queue_isfull(log_queue* queue);
int log_queue_push(log_queue* queue, void* item);  // -1 when full
void* log_queue_trypop(log_queue* queue);
void* log_queue_pop(log_queue* queue, int waitMs);  // waits once when empty
