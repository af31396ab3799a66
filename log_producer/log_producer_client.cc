#include "log_producer/log_producer_client.h"

#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "log_producer/log_producer_manager.h"
#include "log_producer/log_producer_sender.h"
#include "log_producer/wrapper/qls_http.h"

struct log_producer_client {
  int valid_flag = 0;
  log_producer_manager* manager = nullptr;
  log_producer_config* config = nullptr;
};

struct log_producer {
  log_producer_client* root_client = nullptr;
};

log_producer* create_log_producer(log_producer_config* config, log_producer_send_done_callback callback) {
  if (!log_producer_config_is_valid(config))
    return nullptr;
  auto* producer = new log_producer();
  auto* client = new log_producer_client();
  client->config = config;
  client->manager = create_log_producer_manager(config);
  client->manager->send_done_function = callback;
  client->valid_flag = 1;
  producer->root_client = client;
  QLS_LOG(6, "create producer client success, config : %s", config->logstore ? config->logstore->c_str() : "");
  return producer;
}

void log_producer_free(log_producer* producer) {
  if (!producer)
    return;
  log_producer_client* client = producer->root_client;
  client->valid_flag = 0;
  destroy_log_producer_manager(client->manager);
  delete client;
  delete producer;
}

log_producer_client* log_producer_get_client(log_producer* producer, const char*) {
  return producer ? producer->root_client : nullptr;
}

int log_producer_client_add_pairs(log_producer_client* client, int32_t pair_count, const char* const* keys,
                                  const size_t* key_lengths, const char* const* values,
                                  const size_t* value_lengths) {
  if (!client || !client->valid_flag)
    return LOG_PRODUCER_INVALID;
  return log_producer_manager_add_log(client->manager, pair_count, keys, key_lengths, values, value_lengths);
}

int log_producer_client_add_log(log_producer_client* client, int32_t n, ...) {
  if (!client || !client->valid_flag)
    return LOG_PRODUCER_INVALID;
  int32_t pairs = n / 2;
  std::vector<const char*> keys(static_cast<size_t>(pairs)), values(static_cast<size_t>(pairs));
  std::vector<size_t> key_lengths(static_cast<size_t>(pairs)), value_lengths(static_cast<size_t>(pairs));
  va_list args;
  va_start(args, n);
  for (int32_t i = 0; i < pairs; ++i) {
    keys[i] = va_arg(args, const char*);
    values[i] = va_arg(args, const char*);
    key_lengths[i] = strlen(keys[i]);
    value_lengths[i] = strlen(values[i]);
  }
  va_end(args);
  return log_producer_manager_add_log(client->manager, pairs, keys.data(), key_lengths.data(), values.data(),
                                      value_lengths.data());
}

int log_producer_client_add_raw_log_buffer(log_producer_client* client, size_t log_bytes, size_t compressed_bytes,
                                           const unsigned char* raw_buffer) {
  if (!client || !client->valid_flag || !raw_buffer)
    return LOG_PRODUCER_INVALID;
  log_producer_manager* manager = client->manager;
  auto* buffer = new loggroup_buffer();
  buffer->raw_length = log_bytes;
  buffer->compressed_length = compressed_bytes;
  buffer->data.assign(reinterpret_cast<const char*>(raw_buffer), compressed_bytes);
  osal_mutex_lock(manager->lock);
  manager->totalBufferSize += static_cast<uint32_t>(compressed_bytes);
  osal_mutex_unlock(manager->lock);
  log_producer_send_fun(
      create_log_producer_send_param(client->config, manager, buffer, static_cast<uint32_t>(time(nullptr))));
  return LOG_PRODUCER_OK;
}

void log_producer_client_network_recover(log_producer_client* client) {
  if (!client)
    return;
  client->manager->networkRecover.store(1);
}
