// The selection service's transfers: one POST per address of a batch, each
// leaving through its own address, driven by libcurl's multi interface. A
// fetcher deals a batch's addresses to up to kTurnFetchLanes lanes (no more
// than the machine's cores), each a multi handle on a thread of its own, the
// first on the calling (request) thread: a transfer's connection and TLS
// handshake (a resumed TLS 1.3 session) cost its thread about half a
// millisecond of libcurl's and OpenSSL's CPU, so on one thread a batch of
// eight took four times a single request's time with a service that answers
// at once.
#pragma once

#include <string>
#include <vector>

#include "media_engine/turn/turn_manager.h"

namespace vela::media {

// Most threads one batch of a fetcher runs on.
constexpr size_t kTurnFetchLanes = 8;

struct TurnHttpsOptions {
  std::string ca_file;  // trust anchors; empty: the system's
  // The longest wait between two checks of the batch's stop flag.
  int poll_slice_ms = 100;
  // A libcurl share handle (CURLSH*) whose TLS sessions later transfers
  // resume; used by one thread at a time unless it has lock functions.
  // Null: none.
  void* share = nullptr;
  // A libcurl multi handle (CURLM*) that drives the batch and keeps the
  // verified trust store between batches; used by one thread at a time.
  // Null: one made for the batch.
  void* multi = nullptr;
};

// Runs `batch`; returns one response per completed transfer. An answer over
// kMaxTurnAnswerBytes ends its transfer and comes back without code or data.
std::vector<TurnResponse> FetchTurnBatch(const TurnRequestBatch& batch, const TurnHttpsOptions& options);

// A fetcher with its own TLS session cache, shared by its lanes: the
// requests of later batches (an address asked again after a shutdown or new
// option fields) resume the service's sessions instead of a full handshake
// each. Called from one thread at a time.
TurnFetcher MakeTurnHttpsFetcher(TurnHttpsOptions options = TurnHttpsOptions());

}  // namespace vela::media
