/*
 * Hands untyped pointers from pushing threads to popping threads in FIFO order through a
 * fixed-capacity ring. Push stores at the tail count and both pops read at the head count, each
 * taken modulo the capacity to find the slot. The counts only grow, so tail minus head is the fill
 * level: 0 means empty, the capacity means full.
 */
#include "log_producer/log_queue.h"

#include <vector>

#include "log_producer/osal/osal.h"

struct log_queue {
  std::vector<void*> data;
  int64_t head = 0;  // read count
  int64_t tail = 0;  // write count
  int32_t size = 0;
  osal_mutex_t mutex = nullptr;
  osal_cond_t not_empty = nullptr;
};

log_queue* log_queue_create(int32_t capacity) {
  auto* queue = new log_queue();
  // A capacity of zero or less becomes 1, so the modulo in push and pop never divides by zero.
  queue->data.assign(static_cast<size_t>(capacity > 0 ? capacity : 1), nullptr);
  queue->size = static_cast<int32_t>(queue->data.size());
  queue->mutex = osal_mutex_create(1);
  queue->not_empty = osal_cond_create(nullptr);
  return queue;
}

void log_queue_destroy(log_queue* queue) {
  if (!queue)
    return;
  osal_mutex_destroy(queue->mutex);
  osal_cond_destroy(queue->not_empty);
  delete queue;
}

int32_t log_queue_size(log_queue* queue) {
  osal_mutex_lock(queue->mutex);
  int32_t n = static_cast<int32_t>(queue->tail - queue->head);
  osal_mutex_unlock(queue->mutex);
  return n;
}

int log_queue_isfull(log_queue* queue) {
  osal_mutex_lock(queue->mutex);
  int full = queue->tail - queue->head == queue->size;
  osal_mutex_unlock(queue->mutex);
  return full;
}

int log_queue_push(log_queue* queue, void* item) {
  osal_mutex_lock(queue->mutex);
  if (queue->tail - queue->head == queue->size) {
    osal_mutex_unlock(queue->mutex);
    return -1;
  }
  // With size 4 and tail 6 the item lands in slot 2 and tail becomes 7.
  queue->data[static_cast<size_t>(queue->tail++ % queue->size)] = item;
  osal_mutex_unlock(queue->mutex);
  osal_cond_signal(queue->not_empty);
  return 0;
}

void* log_queue_trypop(log_queue* queue) {
  osal_mutex_lock(queue->mutex);
  void* item = nullptr;
  if (queue->tail > queue->head)
    item = queue->data[static_cast<size_t>(queue->head++ % queue->size)];
  osal_mutex_unlock(queue->mutex);
  return item;
}

void* log_queue_pop(log_queue* queue, int waitMs) {
  osal_mutex_lock(queue->mutex);
  // A wake-up does not promise an item, as trypop may take it first, so the counts are tested
  // again below.
  if (queue->tail == queue->head)
    osal_cond_wait_ms(queue->not_empty, queue->mutex, waitMs);
  void* item = nullptr;
  if (queue->tail > queue->head)
    item = queue->data[static_cast<size_t>(queue->head++ % queue->size)];
  osal_mutex_unlock(queue->mutex);
  return item;
}
