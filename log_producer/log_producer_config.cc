#include "log_producer/log_producer_config.h"

#include <string.h>

#include "log_producer/wrapper/qls_http.h"

namespace {

void ReplaceText(std::string** slot, const char* text) {
  delete *slot;
  *slot = new std::string(text);
}

void ReleaseText(std::string** slot) {
  delete *slot;
  *slot = nullptr;
}

}  // namespace

log_producer_config* log_producer_config_new() {
  return new log_producer_config();
}

void log_producer_config_free(log_producer_config* config) {
  if (!config)
    return;
  for (std::string** slot : {&config->endpoint, &config->project, &config->logstore, &config->access_key_id,
                             &config->access_key, &config->security_token, &config->topic, &config->source,
                             &config->net_interface, &config->remote_address})
    ReleaseText(slot);
  osal_mutex_destroy(config->credentials_lock);
  delete config;
}

void log_producer_config_set_endpoint(log_producer_config* config, const char* endpoint) {
  if (!config || !endpoint)
    return;
  size_t length = strlen(endpoint);
  if (length < 8)
    return;
  if (strncmp(endpoint, "http://", 7) == 0) {
    // Plain HTTP only when asked for by name.
    config->using_https = 0;
    endpoint += 7;
  } else {
    if (strncmp(endpoint, "https://", 8) == 0)
      endpoint += 8;
    config->using_https = 1;
  }
  ReplaceText(&config->endpoint, endpoint);
}

#define VELA_TEXT_SETTER(name, field)                                      \
  void log_producer_config_set_##name(log_producer_config* config, const char* text) { \
    if (config && text)                                                    \
      ReplaceText(&config->field, text);                                   \
  }
VELA_TEXT_SETTER(project, project)
VELA_TEXT_SETTER(logstore, logstore)
VELA_TEXT_SETTER(access_id, access_key_id)
VELA_TEXT_SETTER(access_key, access_key)
VELA_TEXT_SETTER(topic, topic)
VELA_TEXT_SETTER(source, source)
VELA_TEXT_SETTER(net_interface, net_interface)
VELA_TEXT_SETTER(remote_address, remote_address)
#undef VELA_TEXT_SETTER

void log_producer_config_add_tag(log_producer_config* config, const char* key, const char* value) {
  if (!config || !key || !value)
    return;
  config->tags.emplace_back(key, value);
}

#define VELA_INT_SETTER(name, field, type, test)                           \
  void log_producer_config_set_##name(log_producer_config* config, type value) { \
    if (config && (test))                                                  \
      config->field = value;                                               \
  }
VELA_INT_SETTER(packet_timeout, packet_timeout, int32_t, value >= 0)
VELA_INT_SETTER(packet_log_count, packet_log_count, int32_t, value >= 0)
VELA_INT_SETTER(packet_log_bytes, packet_log_bytes, int32_t, value >= 0)
VELA_INT_SETTER(send_thread_count, send_thread_count, int32_t, value >= 0)
VELA_INT_SETTER(connect_timeout_sec, connect_timeout_sec, int32_t, value > 0)
VELA_INT_SETTER(send_timeout_sec, send_timeout_sec, int32_t, value > 0)
VELA_INT_SETTER(destroy_flusher_wait_sec, destroy_flusher_wait_sec, int32_t, value > 0)
VELA_INT_SETTER(destroy_sender_wait_sec, destroy_sender_wait_sec, int32_t, value > 0)
VELA_INT_SETTER(using_https, using_https, int32_t, value >= 0)
#undef VELA_INT_SETTER

void log_producer_config_set_max_buffer_limit(log_producer_config* config, int64_t bytes) {
  if (config && bytes >= 0)
    config->max_buffer_limit = static_cast<uint32_t>(bytes);
}

void log_producer_config_set_compress_type(log_producer_config* config, uint32_t type) {
  if (config && type <= 1)
    config->compress_type = static_cast<int32_t>(type);
}

void log_producer_config_reset_security_token(log_producer_config* config, const char* access_id,
                                              const char* access_secret, const char* security_token) {
  if (!config)
    return;
  if (!config->credentials_lock)
    config->credentials_lock = osal_mutex_create(1);
  osal_mutex_lock(config->credentials_lock);
  if (access_id)
    ReplaceText(&config->access_key_id, access_id);
  if (access_secret)
    ReplaceText(&config->access_key, access_secret);
  if (security_token)
    ReplaceText(&config->security_token, security_token);
  osal_mutex_unlock(config->credentials_lock);
}

void log_producer_config_copy_credentials(log_producer_config* config, std::string* access_id,
                                          std::string* access_secret, std::string* security_token,
                                          bool* has_token) {
  if (has_token)
    *has_token = false;
  if (!config)
    return;
  osal_mutex_lock(config->credentials_lock);  // null before any token reset: no lock, no token
  if (access_id && config->access_key_id)
    *access_id = *config->access_key_id;
  if (access_secret && config->access_key)
    *access_secret = *config->access_key;
  if (config->credentials_lock && security_token && config->security_token) {
    *security_token = *config->security_token;
    if (has_token)
      *has_token = true;
  }
  osal_mutex_unlock(config->credentials_lock);
}

int log_producer_config_is_valid(log_producer_config* config) {
  if (!config) {
    QLS_LOG(3, "invalid producer config");
    return 0;
  }
  if (!config->endpoint || !config->project || !config->logstore) {
    QLS_LOG(3, "invalid producer config destination params");
    return 0;
  }
  if (!config->access_key || !config->access_key_id) {
    QLS_LOG(3, "invalid producer config authority params");
    return 0;
  }
  if (config->packet_timeout < 0 || static_cast<int32_t>(config->max_buffer_limit) < 0 ||
      config->packet_log_count < 0 || config->packet_log_bytes < 0) {
    QLS_LOG(3, "invalid producer config log merge and buffer params");
    return 0;
  }
  if (!config->using_https && config->security_token) {
    QLS_LOG(3, "invalid producer config: security token over plain http");
    return 0;
  }
  return 1;
}
