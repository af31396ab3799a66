#include "log_producer/log_producer_manager.h"

#include <time.h>

#include <random>

#include "log_producer/log_api.h"
#include "log_producer/log_producer_sender.h"
#include "log_producer/wrapper/qls_http.h"

namespace {

const char* StoreName(log_producer_manager* manager) {
  return manager->producer_config->logstore ? manager->producer_config->logstore->c_str() : "";
}

uint32_t NowSeconds() {
  return static_cast<uint32_t>(time(nullptr));
}

// Queues a closed group for the flusher; drops it when the queue is full.
void PushClosed(log_producer_manager* manager, loggroup_builder* builder) {
  if (log_queue_push(manager->loggroup_queue, builder) != 0) {
    QLS_LOG(3, "try push loggroup to flusher failed, force drop this log group, error code : %d", -1);
    loggroup_free(builder);
    return;
  }
  osal_mutex_lock(manager->lock);
  manager->totalBufferSize += static_cast<uint32_t>(builder->size_count);
  osal_mutex_unlock(manager->lock);
  osal_cond_signal(manager->triger_cond);
}

void TryFlushByAge(log_producer_manager* manager) {
  int32_t now = static_cast<int32_t>(NowSeconds());
  loggroup_builder* builder = nullptr;
  osal_mutex_lock(manager->lock);
  if (manager->builder && now - manager->firstLogTime > manager->producer_config->packet_timeout / 1000) {
    builder = manager->builder;
    manager->builder = nullptr;
  }
  osal_mutex_unlock(manager->lock);
  if (!builder)
    return;
  QLS_LOG(6, "try push loggroup to flusher, size : %d, status : %d", static_cast<int>(builder->size_count),
          log_queue_isfull(manager->loggroup_queue) ? -1 : 0);
  PushClosed(manager, builder);
}

void DispatchRing(log_producer_manager* manager) {
  uint64_t& read = manager->send_param_queue_read;
  uint64_t write = manager->send_param_queue_write;
  uint64_t ring = manager->send_param_queue_size;
  if (manager->sender_data_queue) {
    while (read < write && !log_queue_isfull(manager->sender_data_queue)) {
      log_queue_push(manager->sender_data_queue, manager->send_param_queue[read % ring]);
      ++read;
    }
  } else if (log_producer_global_pool_running()) {
    while (read < write) {
      manager->ref_count.fetch_add(1);
      log_producer_send_param* param = manager->send_param_queue[read % ring];
      ++read;
      while (log_producer_global_pool_push(param) != 0)
        osal_sleep_ms(10);
    }
  } else if (read < write) {
    log_producer_send_param* param = manager->send_param_queue[read % ring];
    ++read;
    log_producer_send_fun(param);
  }
}

void* FlushThread(void* arg) {
  auto* manager = static_cast<log_producer_manager*>(arg);
  log_producer_config* config = manager->producer_config;
  QLS_LOG(5, "start run flusher thread, config : %s", StoreName(manager));
  while (!manager->shutdown.load()) {
    osal_mutex_lock(manager->lock);
    osal_cond_wait_ms(manager->triger_cond, manager->lock, 100);
    osal_mutex_unlock(manager->lock);
    while (manager->send_param_queue_write - manager->send_param_queue_read < manager->send_param_queue_size) {
      // Counted from before it leaves the queue until it is in the ring, so
      // the drain never sees it nowhere.
      manager->sends_in_flight.fetch_add(1);
      auto* builder = static_cast<loggroup_builder*>(log_queue_trypop(manager->loggroup_queue));
      if (!builder) {
        manager->sends_in_flight.fetch_sub(1);
        break;
      }
      osal_mutex_lock(manager->lock);
      manager->totalBufferSize -= static_cast<uint32_t>(builder->size_count);
      osal_mutex_unlock(manager->lock);
      for (const auto& tag : config->tags)
        loggroup_add_tag(builder, tag.first.data(), tag.first.size(), tag.second.data(), tag.second.size());
      if (config->topic)
        loggroup_set_topic(builder, config->topic->data(), config->topic->size());
      loggroup_set_source(builder, manager->source->data(), manager->source->size());
      loggroup_add_pack_id(builder, manager->pack_prefix->data(), manager->pack_prefix->size(),
                           manager->pack_index++);
      loggroup_buffer* buffer =
          config->compress_type == 1 ? loggroup_serialize_lz4(builder) : loggroup_serialize(builder);
      if (buffer) {
        osal_mutex_lock(manager->lock);
        manager->totalBufferSize += static_cast<uint32_t>(buffer->compressed_length);
        uint32_t total = manager->totalBufferSize;
        osal_mutex_unlock(manager->lock);
        QLS_LOG(6, "push loggroup to sender, config %s, loggroup size %d, lz4 size %d, now buffer size %d",
                StoreName(manager), static_cast<int>(buffer->raw_length),
                static_cast<int>(buffer->compressed_length), static_cast<int>(total));
        log_producer_send_param* param =
            create_log_producer_send_param(config, manager, buffer, builder->create_time);
        manager->send_param_queue[manager->send_param_queue_write % manager->send_param_queue_size] = param;
        ++manager->send_param_queue_write;
      } else {
        QLS_LOG(3, "serialize loggroup to proto buf with lz4 failed");
      }
      loggroup_free(builder);
      manager->sends_in_flight.fetch_sub(1);
    }
    TryFlushByAge(manager);
    DispatchRing(manager);
  }
  QLS_LOG(5, "exit flusher thread, config : %s", StoreName(manager));
  return nullptr;
}

}  // namespace

int32_t log_producer_queue_size(const log_producer_config* config) {
  int32_t q = static_cast<int32_t>(config->max_buffer_limit) / (config->packet_log_bytes + 1) + 10;
  if (q > 1024)
    q = 1024;
  if (q < 32)
    q = 32;
  return q;
}

log_producer_manager* create_log_producer_manager(log_producer_config* config) {
  auto* manager = new log_producer_manager();
  manager->producer_config = config;
  QLS_LOG(6, "create log producer manager : %s", StoreName(manager));
  int32_t q = log_producer_queue_size(config);
  manager->loggroup_queue = log_queue_create(q);
  manager->send_param_queue_size = static_cast<uint64_t>(2 * q);
  manager->send_param_queue = new log_producer_send_param*[2 * q]();
  manager->triger_cond = osal_cond_create(nullptr);
  manager->lock = osal_mutex_create(1);
  manager->source = new std::string(config->source ? *config->source : "undefined");
  std::string digest = config->logstore ? log_md5_upper_hex(config->logstore->data(), config->logstore->size())
                                        : std::string();
  if (digest.size() >= 16) {
    manager->pack_prefix = new std::string(digest.substr(0, 16));
  } else {
    std::mt19937 generator(static_cast<unsigned>(time(nullptr)));
    std::string digits;
    for (int i = 0; i < 16; ++i)
      digits.push_back(static_cast<char>('0' + generator() % 10));
    manager->pack_prefix = new std::string(digits);
  }
  if (config->send_thread_count > 0) {
    manager->sender_data_queue = log_queue_create(2 * q);
    manager->send_threads = new osal_thread_t[config->send_thread_count]();
    for (int32_t i = 0; i < config->send_thread_count; ++i)
      osal_thread_create(&manager->send_threads[i], log_producer_send_thread, manager);
  }
  osal_thread_create(&manager->flush_thread, FlushThread, manager);
  return manager;
}

int log_producer_manager_add_log(log_producer_manager* manager, int32_t pair_count, const char* const* keys,
                                 const size_t* key_lengths, const char* const* values,
                                 const size_t* value_lengths) {
  log_producer_config* config = manager->producer_config;
  osal_mutex_lock(manager->lock);
  if (manager->totalBufferSize > config->max_buffer_limit) {
    osal_mutex_unlock(manager->lock);
    return LOG_PRODUCER_DROP_ERROR;
  }
  int32_t now = static_cast<int32_t>(NowSeconds());
  if (!manager->builder) {
    if (log_queue_isfull(manager->loggroup_queue)) {
      osal_mutex_unlock(manager->lock);
      return LOG_PRODUCER_DROP_ERROR;
    }
    manager->builder = loggroup_new();
    manager->firstLogTime = now;
    manager->builder->manager = manager;
  }
  loggroup_builder* builder = manager->builder;
  loggroup_add_log(builder, static_cast<uint32_t>(now), static_cast<size_t>(pair_count), keys, key_lengths, values,
                   value_lengths);
  bool close = builder->size_count >= static_cast<uint64_t>(config->packet_log_bytes) ||
               now - manager->firstLogTime >= config->packet_timeout / 1000 ||
               builder->log_count >= static_cast<uint64_t>(config->packet_log_count);
  int result = LOG_PRODUCER_OK;
  if (close) {
    manager->builder = nullptr;
    QLS_LOG(6, "try push loggroup to flusher, size : %d, log count %d", static_cast<int>(builder->size_count),
            static_cast<int>(builder->log_count));
    if (log_queue_push(manager->loggroup_queue, builder) != 0) {
      QLS_LOG(3, "try push loggroup to flusher failed, force drop this log group, error code : %d", -1);
      loggroup_free(builder);
      // The caller learns that its log went with the group.
      result = LOG_PRODUCER_DROP_ERROR;
    } else {
      manager->totalBufferSize += static_cast<uint32_t>(builder->size_count);
      osal_cond_signal(manager->triger_cond);
    }
  }
  osal_mutex_unlock(manager->lock);
  return result;
}

void destroy_log_producer_manager(log_producer_manager* manager) {
  log_producer_config* config = manager->producer_config;
  loggroup_builder* last = nullptr;
  osal_mutex_lock(manager->lock);
  last = manager->builder;
  manager->builder = nullptr;
  osal_mutex_unlock(manager->lock);
  if (last) {
    QLS_LOG(6, "try push loggroup to flusher, size : %d, log size %d", static_cast<int>(last->size_count),
            static_cast<int>(last->logs.bytes.size()));
    PushClosed(manager, last);
  }
  QLS_LOG(5, "flush out producer loggroup begin");
  int steps = (config->destroy_flusher_wait_sec > 0 ? config->destroy_flusher_wait_sec * 100 : 100) +
              (config->destroy_sender_wait_sec > 0 ? config->destroy_sender_wait_sec * 100 : 100);
  bool drained = false;
  int empty_checks = 0;
  for (int i = 0; i < steps; ++i) {
    osal_sleep_ms(10);
    // A group the flusher or a sender holds counts too: its post may still
    // succeed. Two empty checks in a row: a sender counts its group only
    // just after taking it from the queue.
    bool empty = manager->sends_in_flight.load() == 0 && log_queue_size(manager->loggroup_queue) == 0 &&
                 manager->send_param_queue_read == manager->send_param_queue_write &&
                 (!manager->sender_data_queue || log_queue_size(manager->sender_data_queue) == 0);
    empty_checks = empty ? empty_checks + 1 : 0;
    if (empty_checks == 2) {
      drained = true;
      break;
    }
  }
  if (drained)
    QLS_LOG(5, "flush out producer loggroup success");
  else
    QLS_LOG(3, "try flush out producer loggroup error, force exit, now loggroup %d",
            log_queue_size(manager->loggroup_queue));
  manager->shutdown.store(1);
  osal_cond_signal(manager->triger_cond);
  QLS_LOG(5, "join flush thread begin");
  osal_thread_join(manager->flush_thread);
  QLS_LOG(5, "join flush thread success");
  if (manager->send_threads) {
    QLS_LOG(5, "join sender thread pool begin");
    for (int32_t i = 0; i < config->send_thread_count; ++i)
      osal_thread_join(manager->send_threads[i]);
    delete[] manager->send_threads;
    manager->send_threads = nullptr;
    QLS_LOG(5, "join sender thread pool success");
  }
  // Groups not serialised yet are dropped; serialised ones still waiting are
  // reported as not sent.
  while (auto* builder = static_cast<loggroup_builder*>(log_queue_trypop(manager->loggroup_queue)))
    loggroup_free(builder);
  osal_cond_destroy(manager->triger_cond);
  manager->triger_cond = nullptr;
  log_queue_destroy(manager->loggroup_queue);
  manager->loggroup_queue = nullptr;
  while (manager->send_param_queue_read < manager->send_param_queue_write) {
    log_producer_send_fun(manager->send_param_queue[manager->send_param_queue_read % manager->send_param_queue_size]);
    ++manager->send_param_queue_read;
  }
  if (manager->sender_data_queue) {
    QLS_LOG(5, "flush out sender queue begin");
    while (auto* param = static_cast<log_producer_send_param*>(log_queue_trypop(manager->sender_data_queue)))
      log_producer_send_fun(param);
    log_queue_destroy(manager->sender_data_queue);
    manager->sender_data_queue = nullptr;
    QLS_LOG(5, "flush out sender queue success");
  } else if (log_producer_global_pool_running()) {
    log_producer_send_param* event = create_log_producer_send_param(config, manager, nullptr, 0);
    while (log_producer_global_pool_push(event) != 0)
      osal_sleep_ms(10);
    return;
  }
  destroy_log_producer_manager_tail(manager);
}

void destroy_log_producer_manager_tail(log_producer_manager* manager) {
  QLS_LOG(5, "delete producer manager tail");
  osal_mutex_destroy(manager->lock);
  delete manager->pack_prefix;
  delete[] manager->send_param_queue;
  delete manager->source;
  log_producer_config_free(manager->producer_config);
  delete manager;
}
