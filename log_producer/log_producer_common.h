// Result codes of the log producer, passed to the send-done callback and
// returned by the client functions.
#pragma once

#define LOG_PRODUCER_OK 0
#define LOG_PRODUCER_INVALID 1
#define LOG_PRODUCER_DROP_ERROR 3
#define LOG_PRODUCER_SEND_NETWORK_ERROR 4
#define LOG_PRODUCER_SEND_QUOTA_ERROR 5
#define LOG_PRODUCER_SEND_UNAUTHORIZED 6
#define LOG_PRODUCER_SEND_SERVER_ERROR 7
#define LOG_PRODUCER_SEND_DISCARD_ERROR 8
#define LOG_PRODUCER_SEND_EXIT_BUFFERED 10

// Called after every post attempt and for a group abandoned at shutdown.
typedef void (*log_producer_send_done_callback)(const char* logstore, int result, size_t log_bytes,
                                                size_t compressed_bytes, const char* req_id,
                                                const char* error_message, const unsigned char* raw_buffer);
