// Configuration of one log producer: destination, credentials, batching,
// buffering, sender threads and shutdown waits.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "log_producer/osal/osal.h"

struct log_producer_config {
  std::string* endpoint = nullptr;
  std::string* project = nullptr;
  std::string* logstore = nullptr;
  std::string* access_key_id = nullptr;
  std::string* access_key = nullptr;
  std::string* security_token = nullptr;
  std::string* topic = nullptr;
  std::string* source = nullptr;
  osal_mutex_t credentials_lock = nullptr;  // made by the first token reset
  std::vector<std::pair<std::string, std::string>> tags;
  int32_t send_thread_count = 0;
  int32_t packet_timeout = 3000;
  int32_t packet_log_count = 2048;
  int32_t packet_log_bytes = 3 * 1024 * 1024;
  uint32_t max_buffer_limit = 64 * 1024 * 1024;
  std::string* net_interface = nullptr;
  std::string* remote_address = nullptr;
  int32_t connect_timeout_sec = 10;
  int32_t send_timeout_sec = 15;
  int32_t destroy_flusher_wait_sec = 1;
  int32_t destroy_sender_wait_sec = 1;
  int32_t compress_type = 1;
  int32_t using_https = 0;
};

log_producer_config* log_producer_config_new();
void log_producer_config_free(log_producer_config* config);

// "https://" or no scheme: HTTPS; "http://": plain HTTP. Texts of 7 or fewer
// characters are ignored.
void log_producer_config_set_endpoint(log_producer_config* config, const char* endpoint);
void log_producer_config_set_project(log_producer_config* config, const char* project);
void log_producer_config_set_logstore(log_producer_config* config, const char* logstore);
void log_producer_config_set_access_id(log_producer_config* config, const char* access_id);
void log_producer_config_set_access_key(log_producer_config* config, const char* access_key);
void log_producer_config_set_topic(log_producer_config* config, const char* topic);
void log_producer_config_set_source(log_producer_config* config, const char* source);
void log_producer_config_add_tag(log_producer_config* config, const char* key, const char* value);
void log_producer_config_set_net_interface(log_producer_config* config, const char* net_interface);
void log_producer_config_set_remote_address(log_producer_config* config, const char* remote_address);
void log_producer_config_set_packet_timeout(log_producer_config* config, int32_t ms);
void log_producer_config_set_packet_log_count(log_producer_config* config, int32_t count);
void log_producer_config_set_packet_log_bytes(log_producer_config* config, int32_t bytes);
void log_producer_config_set_max_buffer_limit(log_producer_config* config, int64_t bytes);
void log_producer_config_set_send_thread_count(log_producer_config* config, int32_t count);
void log_producer_config_set_connect_timeout_sec(log_producer_config* config, int32_t sec);
void log_producer_config_set_send_timeout_sec(log_producer_config* config, int32_t sec);
void log_producer_config_set_destroy_flusher_wait_sec(log_producer_config* config, int32_t sec);
void log_producer_config_set_destroy_sender_wait_sec(log_producer_config* config, int32_t sec);
void log_producer_config_set_compress_type(log_producer_config* config, uint32_t type);
void log_producer_config_set_using_https(log_producer_config* config, int32_t using_https);

// Replaces each non-null credential under the credentials lock.
void log_producer_config_reset_security_token(log_producer_config* config, const char* access_id,
                                              const char* access_secret, const char* security_token);
// Copies the credentials into the slots (a null slot is skipped); the token
// only once a token reset made the lock.
void log_producer_config_copy_credentials(log_producer_config* config, std::string* access_id,
                                          std::string* access_secret, std::string* security_token,
                                          bool* has_token);

// 1 or 0, with one error line for the first failed test.
int log_producer_config_is_valid(log_producer_config* config);
