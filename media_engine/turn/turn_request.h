// The request and answer of the TURN selection service, as pure functions:
// the signed request body, the answer's classification, its parsing into one
// address's servers and the masking of secrets before an answer is logged.
// Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/port.h"
#include "p2p/base/port_allocator.h"

namespace vela::media {

class MvxConfig;

// The servers of one local address.
struct TurnInfo {
  ::cricket::ServerAddresses stun_servers;
  std::vector<::cricket::RelayServerConfig> turn_servers;
  std::string selected_turn;  // IP text of the chosen server; empty until then
};

// The outcome of one transfer.
struct TurnResponse {
  std::string ip;
  int64_t code = 0;
  std::string data;
  double time_offset = 0;  // s, service's stamping of the answer → end of transfer
  double namelookup = 0;
  double time_connect = 0;
  double time_appconnect = 0;
  double time_redirect = 0;
  double time_pretransfer = 0;
  double time_starttransfer = 0;
  double time_total = 0;
  std::string local_ip;
  std::string primary_ip;
};

// Largest answer body kept; a longer transfer is ended.
inline constexpr size_t kMaxTurnAnswerBytes = 64 * 1024;
// The transfer time-out used when "requestTimeout" is 0 or less: without one a
// stalled service would hold the request thread and shutdown.
inline constexpr int kDefaultTurnRequestTimeoutMs = 2000;
// Clock re-syncs allowed per address until a success or new option fields.
inline constexpr int kMaxTurnClockResyncs = 2;

// Standard Base64 with padding.
std::string TurnBase64(std::string_view bytes);

// The compact JSON body: "timestamp" then the option fields as text members,
// in byte order of their keys (a field "timestamp" replaces it); no line feed.
std::string BuildTurnRequestBody(int64_t ts, const std::map<std::string, std::string>& fields);

// Base64 of the 64 lower-case hex digits of HMAC-SHA256(key, decimal ts).
std::string SignTurnTimestamp(const std::string& private_key, int64_t ts);

// The estimated time from the service's stamping of its answer to the end of
// the transfer: the answer is taken to be stamped half-way between the end of
// sending and the first received byte.
double TurnAnswerTimeOffset(double pretransfer, double starttransfer, double total);

// `text` with every "password" member's value replaced by "******" (JSON text
// is rewritten compactly; anything else is masked textually).
std::string MaskTurnSecrets(const std::string& text);

// What the request thread does with one answer.
struct TurnAnswerAction {
  enum Kind { kDrop, kUse, kResync };
  Kind kind = kDrop;
  int64_t server_time_ms = 0;  // kResync: service's clock at the end of the transfer
  std::string reason;          // kDrop: the log line, empty when only logged
  bool warning = false;        // kDrop: the reason's level is warning, else error
};
TurnAnswerAction ClassifyTurnAnswer(const TurnResponse& response);

// Parses a 200 answer's groups into `info` (groups before a failing one keep
// their results). `log_prefix` begins every log line.
bool ParseTurnResponse(const std::string& data, TurnInfo* info, MvxConfig* config,
                       const std::string& log_prefix);

}  // namespace vela::media
