// The engine's entry to the log-service producer: a handle over one
// process-wide service that queues records, holds the log-service
// destination and temporary credentials, and runs the producer that batches,
// signs and posts them.
//
//   QlsClient* qls = qls_sdk_create();
//   const char* kv[] = {"event", "join", "module", "engine", nullptr};
//   qls_sdk_add_log(qls, kv);              // queued until keys arrive
//   qls_sdk_set_keys(qls, endpoint, project, logstore, key_id, secret,
//                    token, "2024-01-01T00:00:00Z");  // starts the service
//   if (qls_sdk_need_refresh_keys(qls)) { ...fetch..., qls_sdk_set_keys(...) }
//   qls_sdk_destroy(qls);
//
// All functions may be called from any thread; null arguments do nothing.
// Handles are counted: the service stops when the last one is destroyed.
// An endpoint without a scheme is reached over HTTPS; "http://" is
// honoured only without a security token.
#pragma once

#include <stdint.h>

#include <string>

class QlsClient {
 public:
  virtual ~QlsClient();
};

// A new handle on the process-wide service; nothing starts or is sent.
QlsClient* qls_sdk_create();

// Stores the destination and credentials (copied) and starts the service.
// A null text makes the call a no-op. `expiration` is an ISO 8601 UTC time
// with seconds ("2024-01-01T00:00:00Z"); a text off that form gives 0, so a
// refresh is due at once.
void qls_sdk_set_keys(QlsClient* handle, const char* endpoint, const char* project,
                      const char* logstore, const char* access_key_id,
                      const char* access_key_secret, const char* security_token,
                      const char* expiration);

// 1 when the stored credentials are due for refresh (also before any were
// stored), 0 otherwise and for a null handle.
int qls_sdk_need_refresh_keys(QlsClient* handle);

// `kvs` holds key, value, key, value...; reading stops at the first null key
// or value. One record per call (a repeated key keeps its last value); an
// empty record is dropped. At most 99 records wait for the producer; each
// gets "qlsseq", a process-wide sequence number.
void qls_sdk_add_log(QlsClient* handle, const char* const* kvs);

// Frees the handle; the last one stops the service (queued records stay for
// a later start).
void qls_sdk_destroy(QlsClient* handle);

// `n` characters from [0-9A-Za-z]; empty for n < 1.
std::string qls_random_string(int n);

// Seconds since the epoch of an ISO 8601 UTC time with seconds; 0 for a
// text too short, off the form or with a field out of range.
int64_t qls_parse_expiration(const char* text);

// Test controls. Production never calls them and keeps the defaults.
namespace qls_testing {

// Multiplies the producer's retry waits (1 s, 3 s and their doublings) and
// the request time-out of a post (3 s, not scaled below 500 ms). Default 1.
void SetWaitScale(double scale);

// Called after every post attempt and for every group abandoned at
// shutdown, on the sending thread: log store, result code (0 delivered, 4
// network, 5 quota, 6 unauthorized, 7 server, 8 discarded, 10 abandoned),
// raw and compressed bytes. Empty: none.
using SendObserver = void (*)(const char* logstore, int result, int raw_bytes,
                              int compressed_bytes, void* user);
void SetSendObserver(SendObserver observer, void* user);

// The age in milliseconds at which the producer closes a group of records
// and sends it, read when the service starts its producer; a negative value
// restores the default, 1000. The producer counts a group's age in whole
// seconds, so below 1000 each record closes its group at once.
void SetPacketTimeoutMs(int ms);

// Whether the service thread or a producer thread of the process runs.
bool ServiceRunning();

// Records the producer refused when the service thread added them (its
// buffer limit or its queue of closed groups full), since the process
// started; each is dropped after its error line.
long RefusedRecords();

}  // namespace qls_testing
