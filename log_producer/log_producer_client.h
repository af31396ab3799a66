// The producer's client interface: create, add logs, free.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "log_producer/log_producer_common.h"
#include "log_producer/log_producer_config.h"

struct log_producer;
struct log_producer_client;

// Null when the configuration is invalid (the caller keeps it); otherwise
// the producer owns it.
log_producer* create_log_producer(log_producer_config* config, log_producer_send_done_callback callback);
void log_producer_free(log_producer* producer);
log_producer_client* log_producer_get_client(log_producer* producer, const char* unused);

int log_producer_client_add_pairs(log_producer_client* client, int32_t pair_count, const char* const* keys,
                                  const size_t* key_lengths, const char* const* values, const size_t* value_lengths);
// n texts alternating key, value (an odd last one is ignored).
int log_producer_client_add_log(log_producer_client* client, int32_t n, ...);
int log_producer_client_add_raw_log_buffer(log_producer_client* client, size_t log_bytes, size_t compressed_bytes,
                                           const unsigned char* raw_buffer);
void log_producer_client_network_recover(log_producer_client* client);
