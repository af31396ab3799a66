// The process-wide service behind the wrapper's handles: the record queue,
// the credentials, the service thread and the producer it runs.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log_producer/osal/osal.h"

struct log_producer;
struct log_producer_client;
struct log_producer_config;

struct QlsKeys {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string expiration_text;
  int64_t expiration = 0;
  std::string endpoint;
  std::string project;
  std::string logstore;
};

using QlsRecord = std::map<std::string, std::string>;

class QlsService {
 public:
  QlsService();
  virtual ~QlsService();

  // 0 start, 1 stop.
  void PostCommand(int command);
  void AddLog(const QlsRecord& record);
  void SetKeys(const QlsKeys& keys);
  bool NeedRefreshKeys();
  int state();
  // Stops the service thread and waits until it has ended, at most
  // `timeout_ms`; true once it has.
  bool StopAndWait(int timeout_ms);

  // The records waiting, oldest first (a copy).
  std::vector<QlsRecord> Queued();

  // Margin before expiry at which keys of this lifetime are refreshed.
  static int32_t RefreshMargin(int32_t lifetime);
  static bool RefreshDue(int64_t now, int64_t set_time, int32_t lifetime, int32_t margin);

  // Handles alive; the service stops with the last.
  std::atomic<int> handles{0};

  static constexpr int kQueueLimit = 99;
  // Bound of the wait at process exit: the producer's drain (2 s), the end
  // of its post in flight and the joins of its threads, with room for a
  // loaded machine (2.2 to 3.3 s measured under load).
  static constexpr int kExitWaitMs = 5000;

 private:
  void UpdateKeyLifetime();
  static void* ThreadEntry(void* self);
  void serviceFuncion();
  bool CreateProducer();
  void DestroyProducer();
  void sendLog(const QlsRecord& record);
  static void OnSendDone(const char* logstore, int result, size_t log_bytes, size_t compressed_bytes,
                         const char* request_id, const char* message, const unsigned char* buffer);

  std::recursive_mutex command_mutex_;
  int state_ = 0;
  log_producer_config* config_ = nullptr;
  log_producer* producer_ = nullptr;
  log_producer_client* client_ = nullptr;
  int32_t key_lifetime_ = 0;
  int64_t key_set_time_ = 0;
  int32_t refresh_margin_ = 0;
  std::atomic<bool> stop_{true};
  // A creation that failed with keys present waits for new keys.
  std::atomic<bool> creation_failed_{false};
  std::list<QlsRecord> queue_;
  OsalMutex queue_mutex_;
  OsalCondition queue_cond_;
  int64_t sequence_ = 0;
  std::recursive_mutex keys_mutex_;
  QlsKeys keys_;
  std::atomic<bool> keys_updated_{false};
};
