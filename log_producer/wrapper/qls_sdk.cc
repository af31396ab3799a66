/*
 * Carries records from the handles through one shared service into the log producer. Callers
 * append to a queue and store credentials; a detached thread builds the producer, then moves
 * records into it one at a time and applies new credentials in between. Commands drive state_
 * under command_mutex_: 0 is stopped, 1 running, 2 stopping, while stop_ is the flag the thread
 * polls. Queue and keys have mutexes of their own, so adding a record does not wait for a
 * credential change. Keys have to be stored before the start command, and the service object
 * outlives its handles so that it can start again.
 */
#include "log_producer/wrapper/qls_sdk.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <vector>

#include "log_producer/log_producer_client.h"
#include "log_producer/log_producer_sender.h"
#include "log_producer/tinyhttp/http_request.h"
#include "log_producer/wrapper/qls_http.h"
#include "log_producer/wrapper/qls_service.h"

namespace {

// Set once by the first qls_sdk_create and not cleared afterwards, so a loaded pointer stays valid
// without a lock.
std::atomic<QlsService*> g_service{nullptr};

std::atomic<qls_testing::SendObserver> g_observer{nullptr};

// The process the service thread runs in: a forked child inherits the
// state but not the thread, and has nothing to wait for at its exit.
std::atomic<pid_t> g_service_pid{0};
std::atomic<void*> g_observer_user{nullptr};
std::atomic<long> g_refused{0};
constexpr int kPacketTimeoutMs = 1000;
std::atomic<int> g_packet_timeout_ms{kPacketTimeoutMs};

int64_t NowSeconds() {
  return osal_time_ms() / 1000;
}

// Reads the list without locking, so the waiting side must hold queue_mutex_.
bool QueueNotEmpty(void* arg) {
  return !static_cast<std::list<QlsRecord>*>(arg)->empty();
}

bool IsLeap(long y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

QlsClient::~QlsClient() = default;

QlsService::QlsService() = default;

// The thread works on this object, so destruction waits without a limit until it has ended. A
// service that is already in state 0 passes straight through.
QlsService::~QlsService() {
  PostCommand(1);
  while (state() != 0)
    osal_sleep_ms(50);
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (osal_get_log_level() >= OSAL_LOG_INFO)
      osal_log(OSAL_LOG_INFO, "tag", "drop log\n");
  }
  queue_.clear();
}

// Unlike the destructor this gives up at the deadline; false means the stop is still pending, not
// withdrawn.
bool QlsService::StopAndWait(int timeout_ms) {
  if (state() == 0)
    return true;
  PostCommand(1);
  const int64_t deadline = osal_time_ms() + timeout_ms;
  while (state() != 0) {
    if (osal_time_ms() >= deadline)
      return false;
    osal_sleep_ms(5);
  }
  return true;
}

// The ending thread holds this mutex from state_ = 0 until a possible restart is done, so a reader
// cannot catch the brief 0 in between.
int QlsService::state() {
  std::lock_guard<std::recursive_mutex> lock(command_mutex_);
  return state_;
}

// A start in state 2 creates no second thread: it clears stop_, and the old thread either carries
// on, if it had not yet seen the stop, or restarts the service as it ends. If thread creation
// fails, state_ stays 0 and a later start tries again.
void QlsService::PostCommand(int command) {
  std::lock_guard<std::recursive_mutex> lock(command_mutex_);
  QLS_LOG(5, "QlsService: state=%d cmd=%d\n", state_, command);
  stop_.store(command == 1);
  if (command == 0 && state_ == 0) {
    osal_thread_t thread = nullptr;
    if (osal_thread_create(&thread, ThreadEntry, this) == 0) {
      g_service_pid.store(getpid());
      osal_thread_detach(thread);
      // The new thread needs command_mutex_ to set state_ back to 0, so even a thread that ends at
      // once cannot have its 0 overwritten by this 1.
      state_ = 1;
    }
  } else if (command == 1 && state_ == 1) {
    state_ = 2;
  }
}

void* QlsService::ThreadEntry(void* self) {
  static_cast<QlsService*>(self)->serviceFuncion();
  return nullptr;
}

void QlsService::AddLog(const QlsRecord& record) {
  QlsRecord copy = record;
  QLS_LOG(6, "QlsService::AddLog\n");
  queue_mutex_.lock();
  // emplace leaves a caller's own "qlsseq" in place, yet the counter still advances. Numbers are
  // given before the overflow check, so dropped records show as gaps: after 150 records with room
  // for 99, the queue starts at 51.
  copy.emplace("qlsseq", std::to_string(sequence_));
  ++sequence_;
  queue_.push_back(std::move(copy));
  if (queue_.size() > static_cast<size_t>(kQueueLimit)) {
    queue_.pop_front();
    QLS_LOG(4, "drop log due to overflow\n");
  }
  queue_cond_.notify_one();
  queue_mutex_.unlock();
}

// The mutex is recursive because UpdateKeyLifetime locks it again. Clearing creation_failed_ lets
// the service restart after a failure with earlier keys.
void QlsService::SetKeys(const QlsKeys& keys) {
  std::lock_guard<std::recursive_mutex> lock(keys_mutex_);
  keys_ = keys;
  UpdateKeyLifetime();
  creation_failed_.store(false);
  keys_updated_.store(true);
}

// Lifetime counts from the moment of storing: keys stored at 1700000000 that expire at 1700003600
// get 3600 s and a margin of 60. An expiration of 0 gives a negative lifetime, which makes a
// refresh due at once.
void QlsService::UpdateKeyLifetime() {
  std::lock_guard<std::recursive_mutex> lock(keys_mutex_);
  int64_t now = NowSeconds();
  key_set_time_ = now;
  key_lifetime_ = static_cast<int32_t>(keys_.expiration - now);
  refresh_margin_ = RefreshMargin(key_lifetime_);
}

// Short-lived keys get a smaller margin so that some use remains: 120 s gives 60, 119 s gives 10
// and 29 s gives 5.
int32_t QlsService::RefreshMargin(int32_t lifetime) {
  return lifetime > 119 ? 60 : lifetime >= 30 ? 10 : 5;
}

// With lifetime 3600 and margin 60 this turns true 3540 s after storing. Before keys are stored
// the timing values are 0, and 0 counts as due.
bool QlsService::RefreshDue(int64_t now, int64_t set_time, int32_t lifetime, int32_t margin) {
  return now - set_time >= static_cast<int64_t>(static_cast<int32_t>(lifetime - margin));
}

std::vector<QlsRecord> QlsService::Queued() {
  queue_mutex_.lock();
  std::vector<QlsRecord> copy(queue_.begin(), queue_.end());
  queue_mutex_.unlock();
  return copy;
}

bool QlsService::NeedRefreshKeys() {
  int32_t lifetime, margin;
  int64_t set_time;
  {
    // One lock for the three values, so that they belong to the same set of keys.
    std::lock_guard<std::recursive_mutex> lock(keys_mutex_);
    lifetime = key_lifetime_;
    margin = refresh_margin_;
    set_time = key_set_time_;
  }
  return RefreshDue(NowSeconds(), set_time, lifetime, margin);
}

void QlsService::serviceFuncion() {
  QLS_LOG(5, "QlsService::serviceFuncion is running\n");
  bool created = CreateProducer();
  if (created) {
    for (;;) {
      // Tested before a record is taken, so one already taken has been handed over and the rest
      // stay queued for a later start.
      if (stop_.load()) {
        DestroyProducer();
        break;
      }
      bool have = false;
      QlsRecord record;
      queue_mutex_.lock();
      // Neither PostCommand nor SetKeys signals this condition, so the wait is bounded to let the
      // loop notice a stop or new keys on an idle queue.
      queue_cond_.wait_for(queue_mutex_, 50, QueueNotEmpty, &queue_);
      if (!queue_.empty()) {
        record = std::move(queue_.front());
        queue_.pop_front();
        have = true;
      }
      queue_mutex_.unlock();
      // New credentials go in before the record just taken. The flag is cleared under the lock
      // that guards the copy, so a SetKeys arriving later sets it again. Endpoint, project and
      // logstore are not passed on here; a change of those waits for the next CreateProducer.
      if (keys_updated_.load()) {
        std::string id, secret, token;
        {
          std::lock_guard<std::recursive_mutex> lock(keys_mutex_);
          id = keys_.access_key_id;
          secret = keys_.access_key_secret;
          token = keys_.security_token;
          keys_updated_.store(false);
        }
        log_producer_config_reset_security_token(config_, id.c_str(), secret.c_str(), token.c_str());
      }
      if (have)
        sendLog(record);
    }
  }
  std::lock_guard<std::recursive_mutex> lock(command_mutex_);
  state_ = 0;
  // A start that arrived during the stop cleared stop_ but could not create a thread while state_
  // was not 0; it is carried out here. creation_failed_ prevents an endless restart with keys that
  // just failed.
  if (!stop_.load() && !creation_failed_.load())
    PostCommand(0);
}

// Waits until an access key id is stored, looking every 200 ms, or until a stop is asked for; then
// configures and creates the producer from one consistent copy of the keys.
bool QlsService::CreateProducer() {
  QlsKeys copy;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(keys_mutex_);
      copy = keys_;
    }
    if (!copy.access_key_id.empty()) {
      keys_updated_.store(false);
      break;
    }
    osal_sleep_ms(200);
    if (stop_.load())
      break;
  }
  config_ = log_producer_config_new();
  log_producer_config_set_endpoint(config_, copy.endpoint.c_str());
  log_producer_config_set_project(config_, copy.project.c_str());
  log_producer_config_set_logstore(config_, copy.logstore.c_str());
  log_producer_config_set_access_id(config_, copy.access_key_id.c_str());
  log_producer_config_set_access_key(config_, copy.access_key_secret.c_str());
  log_producer_config_reset_security_token(config_, copy.access_key_id.c_str(), copy.access_key_secret.c_str(),
                                           copy.security_token.c_str());
  log_producer_config_set_packet_log_bytes(config_, 10240);
  log_producer_config_set_packet_log_count(config_, 10);
  log_producer_config_set_packet_timeout(config_, g_packet_timeout_ms.load());
  // 0xA0000 is 655360 bytes, the size of 64 packets of 10240.
  log_producer_config_set_max_buffer_limit(config_, 0xA0000);
  log_producer_config_set_send_thread_count(config_, 1);
  log_producer_config_set_compress_type(config_, 1);
  log_producer_config_set_connect_timeout_sec(config_, 4);
  log_producer_config_set_send_timeout_sec(config_, 4);
  log_producer_config_set_destroy_flusher_wait_sec(config_, 1);
  log_producer_config_set_destroy_sender_wait_sec(config_, 1);
  producer_ = create_log_producer(config_, &QlsService::OnSendDone);
  if (!producer_) {
    // With no producer to take it over, the configuration is released here; after a success
    // DestroyProducer frees the producer and merely drops this pointer.
    log_producer_config_free(config_);
    config_ = nullptr;
    // An empty id means that a stop ended the wait, which is no failure of the keys and must not
    // block a restart.
    if (!copy.access_key_id.empty())
      creation_failed_.store(true);
    return false;
  }
  client_ = log_producer_get_client(producer_, nullptr);
  return client_ != nullptr;
}

void QlsService::DestroyProducer() {
  if (!producer_)
    return;
  log_producer_free(producer_);
  producer_ = nullptr;
  config_ = nullptr;
  client_ = nullptr;
}

void QlsService::sendLog(const QlsRecord& record) {
  QLS_LOG(6, "QlsService::sendLog\n");
  if (record.empty())
    return;
  // The arrays borrow the record's characters, and lengths travel beside the pointers; the record
  // must stay unchanged until the call returns.
  std::vector<const char*> keys, values;
  std::vector<size_t> key_lengths, value_lengths;
  for (const auto& [key, value] : record) {
    keys.push_back(key.data());
    key_lengths.push_back(key.size());
    values.push_back(value.data());
    value_lengths.push_back(value.size());
  }
  int result = log_producer_client_add_pairs(client_, static_cast<int32_t>(keys.size()), keys.data(),
                                             key_lengths.data(), values.data(), value_lengths.data());
  if (result != LOG_PRODUCER_OK) {
    g_refused.fetch_add(1);
    QLS_LOG(3, "add log error %d \n", result);
  }
}

void QlsService::OnSendDone(const char* logstore, int result, size_t log_bytes, size_t compressed_bytes,
                            const char* request_id, const char* message, const unsigned char*) {
  // Loaded once, so clearing the observer between test and call cannot lead to a null call. It
  // sees successes as well as failures, while the log line below is for failures.
  if (qls_testing::SendObserver observer = g_observer.load())
    observer(logstore, result, static_cast<int>(log_bytes), static_cast<int>(compressed_bytes),
             g_observer_user.load());
  if (result == LOG_PRODUCER_OK)
    return;
  if (osal_get_log_level() >= OSAL_LOG_INFO)
    osal_log(OSAL_LOG_INFO, "tag",
             "send fail, config : %s, result : %d, log bytes : %d, compressed bytes : %d, request id : %s, error "
             "message : %s\n",
             logstore ? logstore : "", result, static_cast<int>(log_bytes), static_cast<int>(compressed_bytes),
             request_id ? request_id : "", message ? message : "");
}

namespace {

// Null until the first handle is created; functions that take a handle rely on that handle for a
// non-null result.
QlsService* Service() {
  return g_service.load();
}

// The service thread is detached and the service never freed, but what the
// thread uses while it winds down (OpenSSL, libcurl, the transport settings)
// goes with the process's static objects: exit waits for it first.
void StopServiceAtExit() {
  if (g_service_pid.load() != getpid())
    return;
  if (QlsService* service = Service()) {
    if (!service->StopAndWait(QlsService::kExitWaitMs))
      QLS_LOG(4, "QlsService: still running at exit\n");
  }
}

void RegisterExitHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Initialised first, their clean-up runs after this handler (exit runs
    // handlers in reverse order); tinyhttp's own, which ends the transfers
    // left, runs after it too.
    OPENSSL_init_crypto(0, nullptr);
    tinyhttp::Init();
    atexit(StopServiceAtExit);
  });
}

}  // namespace

QlsClient* qls_sdk_create() {
  RegisterExitHandler();
  auto* candidate = new QlsService();
  QlsService* expected = nullptr;
  // Each call builds a candidate, but just the first exchange finds null and installs it. A losing
  // candidate was never started, so its destructor returns without waiting.
  if (!g_service.compare_exchange_strong(expected, candidate))
    delete candidate;
  Service()->handles.fetch_add(1);
  return new QlsClient();
}

void qls_sdk_set_keys(QlsClient* handle, const char* endpoint, const char* project, const char* logstore,
                      const char* access_key_id, const char* access_key_secret, const char* security_token,
                      const char* expiration) {
  if (!handle)
    return;
  QLS_LOG(5, "qls_sdk_set_keys\n");
  // Checked before anything is stored, so a null text leaves the previous keys and the service
  // state untouched.
  if (!endpoint || !project || !logstore || !access_key_id || !access_key_secret || !security_token || !expiration)
    return;
  QlsKeys keys;
  keys.endpoint = endpoint;
  keys.project = project;
  keys.logstore = logstore;
  keys.access_key_id = access_key_id;
  keys.access_key_secret = access_key_secret;
  keys.security_token = security_token;
  keys.expiration_text = expiration;
  keys.expiration = qls_parse_expiration(expiration);
  Service()->SetKeys(keys);
  QLS_LOG(5, "QlsClient::Init\n");
  // Also revokes a stop still in progress; a thread that is already running picks the keys up in
  // its loop.
  Service()->PostCommand(0);
}

int qls_sdk_need_refresh_keys(QlsClient* handle) {
  if (!handle)
    return 0;
  return Service()->NeedRefreshKeys() ? 1 : 0;
}

void qls_sdk_add_log(QlsClient* handle, const char* const* kvs) {
  if (!handle || !kvs)
    return;
  QlsRecord record;
  // Pairs are read two at a time: {"a", "1", "b", nullptr} yields a=1 and drops the unpaired b.
  for (size_t i = 0; kvs[i] && kvs[i + 1]; i += 2)
    record[kvs[i]] = kvs[i + 1];
  if (record.empty())
    return;
  QLS_LOG(6, "QlsClient::AddLog\n");
  Service()->AddLog(record);
}

void qls_sdk_destroy(QlsClient* handle) {
  if (!handle)
    return;
  QLS_LOG(5, "QlsClient::DeInit\n");
  // fetch_sub returns the count before the subtraction, so 1 marks the last handle. The stop is
  // posted, not waited for.
  if (Service()->handles.fetch_sub(1) == 1)
    Service()->PostCommand(1);
  delete handle;
}

std::string qls_random_string(int n) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  if (n < 1)
    return out;
  std::random_device device;
  uint32_t seed = static_cast<uint32_t>(device()) % 2147483647u;
  // A purely multiplicative generator could never leave state 0, hence the replacement by 1.
  std::minstd_rand0 generator(seed == 0 ? 1 : seed);
  // The generator yields 1 to 2147483646. 62 buckets of 34636832 cover 2147483584 of these values;
  // the 62 left over are drawn again, so that each character gets an equal share. For example, x -
  // 1 = 34636832 falls in bucket 1 and gives '1'.
  const uint32_t bucket = 2147483584u / 62;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    uint32_t x;
    do {
      x = static_cast<uint32_t>(generator());
    } while (x - 1 >= 62 * bucket);
    out.push_back(kAlphabet[(x - 1) / bucket]);
  }
  return out;
}

int64_t qls_parse_expiration(const char* text) {
  // Positions 0 to 18 are read, so 19 characters are needed; what follows them, such as a zone
  // suffix, is not looked at.
  if (!text || strlen(text) <= 18)
    return 0;
  static const int kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int p : kDigits)
    if (text[p] < '0' || text[p] > '9')
      return 0;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':')
    return 0;
  auto field = [text](int start, int length) {
    long v = 0;
    for (int i = start; i < start + length; ++i)
      v = v * 10 + (text[i] - '0');
    return v;
  };
  long year = field(0, 4), month = field(5, 2), day = field(8, 2);
  long hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || month < 1 || month > 12 || day < 1 ||
      day > kMonthDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0) || hour > 23 || minute > 59 || second > 59)
    return 0;
  // Counts months from March, with January and February as months 11 and 12 of the previous year,
  // so that a leap day falls at the end of the counted year.
  int32_t m = static_cast<int32_t>(month) - 2;
  int32_t y = static_cast<int32_t>(year);
  if (m <= 0) {
    m += 12;
    y -= 1;
  }
  // 2024-01-01 becomes y = 2023, m = 11: 505 - 20 + 5 + 336 + 1 + 738395 = 739222 days. The
  // constant is 719499 days, the same count for 1970-01-01, in seconds; the difference of 19723
  // days is 1704067200. The cast comes before the multiplications because the seconds exceed 32
  // bits.
  int32_t days = y / 4 - y / 100 + y / 400 + (367 * m) / 12 + static_cast<int32_t>(day) + 365 * y;
  return ((static_cast<int64_t>(days) * 24 + hour) * 60 + minute) * 60 + second - 62164713600LL;
}

namespace qls_testing {

void SetWaitScale(double scale) {
  log_producer_set_wait_scale(scale);
}

void SetPacketTimeoutMs(int ms) {
  g_packet_timeout_ms.store(ms >= 0 ? ms : kPacketTimeoutMs);
}

void SetSendObserver(SendObserver observer, void* user) {
  // The user pointer goes first, so a sending thread that already sees the new observer does not
  // pair it with the earlier pointer.
  g_observer_user.store(user);
  g_observer.store(observer);
}

bool ServiceRunning() {
  QlsService* service = Service();
  // A stopping service, state 2, still counts as running; before the first handle there is none
  // and the result is false.
  return service && service->state() != 0;
}

long RefusedRecords() {
  return g_refused.load();
}

}  // namespace qls_testing
