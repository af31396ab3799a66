#include "log_producer/log_producer_sender.h"

#include <lz4.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "log_producer/log_producer_manager.h"
#include "log_producer/wrapper/qls_http.h"

namespace {

std::atomic<double> g_wait_scale{1.0};

const char* Text(const std::string* s) {
  return s ? s->c_str() : "";
}

int32_t Scaled(int32_t ms) {
  double scaled = ms * g_wait_scale.load();
  return scaled < 1 ? 1 : static_cast<int32_t>(scaled);
}

void Report(log_producer_send_param* param, int result, const char* request_id, const char* message) {
  log_producer_manager* manager = param->producer_manager;
  if (manager->send_done_function)
    manager->send_done_function(Text(param->producer_config->logstore), result,
                                static_cast<size_t>(param->log_buf->raw_length),
                                static_cast<size_t>(param->log_buf->compressed_length), request_id, message,
                                reinterpret_cast<const unsigned char*>(param->log_buf->data.data()));
}

void ReduceTotal(log_producer_manager* manager, uint64_t bytes, uint32_t* total) {
  osal_mutex_lock(manager->lock);
  manager->totalBufferSize -= static_cast<uint32_t>(bytes);
  *total = manager->totalBufferSize;
  osal_mutex_unlock(manager->lock);
}

// A first failure of a kind waits first_ms; each repeat doubles the wait until it passes doubled_up_to_ms.
void Backoff(log_producer_send_error_state* state, int32_t kind, int32_t first_ms, int32_t doubled_up_to_ms) {
  if (state->last_send_error != kind) {
    state->last_send_error = kind;
    state->last_sleep_ms = first_ms;
  } else if (state->last_sleep_ms <= doubled_up_to_ms) {
    state->last_sleep_ms *= 2;
  }
}

}  // namespace

void log_producer_set_wait_scale(double scale) {
  g_wait_scale.store(scale > 0 ? scale : 1.0);
}

double log_producer_wait_scale() {
  return g_wait_scale.load();
}

log_producer_send_param* create_log_producer_send_param(log_producer_config* config,
                                                        log_producer_manager* manager,
                                                        loggroup_buffer* buffer, uint32_t builder_time) {
  auto* param = new log_producer_send_param();
  param->producer_config = config;
  param->producer_manager = manager;
  param->log_buf = buffer;
  param->builder_time = builder_time;
  return param;
}

loggroup_buffer* _rebuild_time(const loggroup_buffer* buffer, uint32_t now) {
  QLS_LOG(6, "rebuild log.");
  std::string raw(static_cast<size_t>(buffer->raw_length), '\0');
  int n = LZ4_decompress_safe(buffer->data.data(), raw.data(), static_cast<int>(buffer->compressed_length),
                              static_cast<int>(buffer->raw_length));
  if (n <= 0) {
    QLS_LOG(2, "LZ4_decompress_safe error");
    return nullptr;
  }
  loggroup_rewrite_time(raw.data(), raw.size(), now);
  int bound = LZ4_compressBound(static_cast<int>(raw.size()));
  std::string compressed(static_cast<size_t>(bound), '\0');
  int c = LZ4_compress_default(raw.data(), compressed.data(), static_cast<int>(raw.size()), bound);
  if (c <= 0) {
    QLS_LOG(2, "LZ4_compress_default error");
    return nullptr;
  }
  compressed.resize(static_cast<size_t>(c));
  auto* rebuilt = new loggroup_buffer();
  rebuilt->compressed_length = static_cast<uint64_t>(c);
  rebuilt->raw_length = buffer->raw_length;
  rebuilt->data = std::move(compressed);
  return rebuilt;
}

int32_t log_producer_on_send_done(log_producer_send_param* param, post_log_result* result,
                                  log_producer_send_error_state* state) {
  log_producer_manager* manager = param->producer_manager;
  log_producer_config* config = param->producer_config;
  int status = result->statusCode;
  int kind;
  if (status >= 200 && status <= 299)
    kind = LOG_SEND_OK;
  else if (status <= 0)
    kind = LOG_SEND_NETWORK_ERROR;
  else if (status >= 500 || status == 429)
    kind = LOG_SEND_SERVER_ERROR;  // a throttled group is sent again, as after a server error
  else if (status == 401 || status == 404)
    kind = LOG_SEND_UNAUTHORIZED;
  else if (status == 403)
    kind = LOG_SEND_QUOTA_EXCEED;
  else
    kind = LOG_SEND_DISCARD_ERROR;
  const char* request_id = Text(result->requestID);
  const char* message = Text(result->errorMessage);
  int raw = static_cast<int>(param->log_buf->raw_length);
  int compressed = static_cast<int>(param->log_buf->compressed_length);
  bool retried = kind == LOG_SEND_NETWORK_ERROR || kind == LOG_SEND_SERVER_ERROR || kind == LOG_SEND_QUOTA_EXCEED;
  if (retried && ++state->attempts >= kMaxSendAttempts)
    kind = LOG_SEND_DISCARD_ERROR;  // the attempt bound ends the group
  Report(param, kind == LOG_SEND_OK ? LOG_PRODUCER_OK : kind + 3, request_id, message);
  uint32_t total = 0;
  switch (kind) {
    case LOG_SEND_OK:
      ReduceTotal(manager, param->log_buf->compressed_length, &total);
      QLS_LOG(6,
              "send success, project : %s, logstore : %s, buffer len : %d, raw len : %d, total buffer : %d, code : "
              "%d, error msg : %s",
              Text(config->project), Text(config->logstore), compressed, raw, static_cast<int>(total), status,
              message);
      return 0;
    case LOG_SEND_NETWORK_ERROR:
    case LOG_SEND_SERVER_ERROR:
      Backoff(state, LOG_SEND_NETWORK_ERROR, 1000, 3599999);
      QLS_LOG(4, "send network error, project : %s, logstore : %s, buffer len : %d, raw len : %d, code : %d, error msg : %s",
              Text(config->project), Text(config->logstore), compressed, raw, status, message);
      // The service's own wait, when it names one, within the longest of ours.
      if (result->retryAfterMs >= 0)
        return std::max<int32_t>(1, std::min<int32_t>(result->retryAfterMs, kMaxSendWaitMs));
      return state->last_sleep_ms;
    case LOG_SEND_QUOTA_EXCEED:
      Backoff(state, LOG_SEND_QUOTA_EXCEED, 3000, 59999);
      QLS_LOG(4, "send quota error, project : %s, logstore : %s, buffer len : %d, raw len : %d, code : %d, error msg : %s",
              Text(config->project), Text(config->logstore), compressed, raw, status, message);
      return state->last_sleep_ms;
    default:
      ReduceTotal(manager, param->log_buf->compressed_length, &total);
      QLS_LOG(4,
              "send fail, discard data, project : %s, logstore : %s, buffer len : %d, raw len : %d, total buffer : "
              "%d, code : %d, error msg : %s",
              Text(config->project), Text(config->logstore), compressed, raw, static_cast<int>(total), status,
              message);
      return 0;
  }
}

void log_producer_send_fun(log_producer_send_param* param) {
  if (param->magic_num != kSendParamMagic) {
    QLS_LOG(2, "invalid send param, magic num not found, num 0x%x", param->magic_num);
    return;
  }
  log_producer_config* config = param->producer_config;
  if (!param->log_buf) {
    QLS_LOG(5, "receive producer destroy event, project : %s, logstore : %s", Text(config->project),
            Text(config->logstore));
    delete param;
    return;
  }
  log_producer_manager* manager = param->producer_manager;
  manager->sends_in_flight.fetch_add(1);
  log_producer_send_error_state state;
  while (!manager->shutdown.load()) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    loggroup_buffer* rebuilt = nullptr;
    if (now - param->builder_time > 600 || param->builder_time > now) {
      rebuilt = _rebuild_time(param->log_buf, now);
      param->builder_time = now;
    }
    log_post_option option;
    option.interface = config->net_interface ? config->net_interface->c_str() : nullptr;
    option.remote_address = config->remote_address ? config->remote_address->c_str() : nullptr;
    option.connect_timeout = config->connect_timeout_sec;
    option.operation_timeout = config->send_timeout_sec;
    option.compress_type = config->compress_type;
    option.using_https = config->using_https;
    // A scaled time-out keeps room for a loopback TLS handshake.
    option.timeout_ms = std::max<int32_t>(Scaled(3000), 500);
    option.cancel = &manager->shutdown;
    std::string key_id, secret, token;
    bool has_token = false;
    log_producer_config_copy_credentials(config, &key_id, &secret, &token, &has_token);
    post_log_result* result;
    if (has_token && !option.using_https) {
      // A token never travels in clear: the group is discarded unsent.
      QLS_LOG(3, "invalid producer config: security token over plain http");
      result = new post_log_result();
      result->statusCode = 400;
      result->requestID = new std::string();
      result->errorMessage = new std::string("security token over plain http");
    } else {
      result = post_log_group(Text(config->endpoint), key_id.c_str(), secret.c_str(),
                              has_token ? token.c_str() : nullptr, Text(config->project), Text(config->logstore),
                              rebuilt ? rebuilt : param->log_buf, &option);
    }
    loggroup_buffer_free(rebuilt);
    if (manager->shutdown.load() && result->statusCode == 0) {
      // Aborted in flight by the shutdown: reported below as not sent.
      post_log_result_free(result);
      break;
    }
    int32_t wait = log_producer_on_send_done(param, result, &state);
    post_log_result_free(result);
    if (wait <= 0) {
      manager->sends_in_flight.fetch_sub(1);
      loggroup_buffer_free(param->log_buf);
      delete param;
      return;
    }
    int32_t target = Scaled(wait);
    int32_t slept = 0;
    while (slept < target && !manager->shutdown.load() && !manager->networkRecover.load()) {
      int32_t step = std::min<int32_t>(100, target - slept);
      osal_sleep_ms(step);
      slept += step;
    }
    if (manager->networkRecover.load())
      manager->networkRecover.store(0);
  }
  QLS_LOG(5, "send fail but shutdown signal received, force exit");
  Report(param, LOG_PRODUCER_SEND_EXIT_BUFFERED, nullptr,
         "producer is being destroyed, producer has no time to send this buffer out");
  manager->sends_in_flight.fetch_sub(1);
  loggroup_buffer_free(param->log_buf);
  delete param;
}

void* log_producer_send_thread(void* arg) {
  auto* manager = static_cast<log_producer_manager*>(arg);
  if (!manager->sender_data_queue)
    return nullptr;
  while (!manager->shutdown.load()) {
    auto* param = static_cast<log_producer_send_param*>(log_queue_pop(manager->sender_data_queue, 30));
    if (param)
      log_producer_send_fun(param);
  }
  return nullptr;
}

namespace {

std::mutex g_pool_mutex;
bool g_env_initialised = false;
int g_env_result = LOG_PRODUCER_OK;
log_queue* g_pool_queue = nullptr;
std::atomic<bool> g_pool_running{false};
std::atomic<bool> g_pool_stop{false};
std::vector<osal_thread_t> g_pool_threads;

void PoolInner(log_producer_send_param* param) {
  if (!param)
    return;
  log_producer_manager* manager = param->producer_manager;
  log_producer_send_fun(param);
  if (manager->ref_count.fetch_sub(1) - 1 == 0) {
    QLS_LOG(5, "producer's ref count is 0, destroy this producer, project : %s, logstore : %s",
            Text(manager->producer_config->project), Text(manager->producer_config->logstore));
    destroy_log_producer_manager_tail(manager);
  }
}

void* PoolThread(void*) {
  while (!g_pool_stop.load())
    PoolInner(static_cast<log_producer_send_param*>(log_queue_pop(g_pool_queue, 300)));
  return nullptr;
}

}  // namespace

int log_producer_env_init() {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (!g_env_initialised) {
    g_env_result = log_http_global_init() == 0 ? LOG_PRODUCER_OK : LOG_PRODUCER_INVALID;
    g_env_initialised = true;
  }
  return g_env_result;
}

int log_producer_global_send_thread_init(int32_t thread_count, int32_t queue_size) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (thread_count <= 0 || queue_size <= 0 || g_pool_queue)
    return LOG_PRODUCER_INVALID;
  g_pool_queue = log_queue_create(queue_size);
  g_pool_stop.store(false);
  for (int32_t i = 0; i < thread_count; ++i) {
    osal_thread_t thread = nullptr;
    if (osal_thread_create(&thread, PoolThread, nullptr) == 0)
      g_pool_threads.push_back(thread);
  }
  g_pool_running.store(true);
  return LOG_PRODUCER_OK;
}

bool log_producer_global_pool_running() {
  return g_pool_running.load();
}

int log_producer_global_pool_push(log_producer_send_param* param) {
  return g_pool_queue ? log_queue_push(g_pool_queue, param) : -1;
}

int log_producer_env_destroy() {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (!g_env_initialised)
    return 0;
  g_env_initialised = false;
  if (!g_pool_queue)
    return 0;
  g_pool_stop.store(true);
  QLS_LOG(5, "join global sender thread pool begin, thread count : %d", static_cast<int>(g_pool_threads.size()));
  for (size_t i = 0; i < g_pool_threads.size(); ++i) {
    osal_thread_join(g_pool_threads[i]);
    QLS_LOG(5, "join one global sender thread pool done, thread id : %d", static_cast<int>(i));
  }
  g_pool_threads.clear();
  QLS_LOG(5, "flush out global sender queue begin");
  while (auto* param = static_cast<log_producer_send_param*>(log_queue_trypop(g_pool_queue)))
    PoolInner(param);
  QLS_LOG(5, "flush out global sender queue success");
  g_pool_running.store(false);
  log_queue_destroy(g_pool_queue);
  g_pool_queue = nullptr;
  QLS_LOG(5, "join global sender thread pool success");
  return 0;
}
