// Helpers of the signalling client shared with its dialogs: trace ids of
// outgoing arguments, the conference token check, the server address lists of
// a token, and the host names reported with a server migration.
#pragma once

#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "sio_client/sio_message.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::signal {

// Gives every non-null argument a fresh trace id: an object that has
// "trace-id" gets the new id written into it, anything else becomes
// {"trace-id": id, "data": argument}; an empty list becomes [{"trace-id": id}].
// Returns the first id.
std::string AddTraceId(const std::vector<sio::message::ptr>& in, std::vector<sio::message::ptr>* out);
std::vector<sio::message::ptr> WithTraceId(const std::vector<sio::message::ptr>& in);

// Token check: Base64 alphabet or "=" only (0 ok, -2 otherwise), strict
// Base64 with padding (-3), JSON (-4, logs "Parsing token failed.").
int CheckToken(const std::string& token, Json::Value* json);
bool StrictBase64Decode(const std::string& text, std::string* out);

// "http://" + each string of the token's "alternateHosts" while
// "multiple_portal_connectivity_detect_enable" (default on) is on.
std::set<std::string> GetAlternateHostUrls(const Json::Value& token,
                                           const std::shared_ptr<vela::media::MvxConfig>& config);
// Relay hosts ("relayServerHosts", replacing `relay_hosts` when present, else
// the remembered ones), reordered, then the alternate hosts.
std::vector<std::string> GetLinkClientUrls(const Json::Value& token,
                                           const std::shared_ptr<vela::media::MvxConfig>& config,
                                           std::set<std::string>* relay_hosts);
// Keeps the first `n` addresses; among the rest moves forward the first of
// each class: 10768 unflagged, 10768 flagged, 443/80 unflagged, 443/80 flagged.
void ReorderAddresses(std::vector<std::string>* addresses, size_t n);
// Host names of the urls (scheme prefixes wss, ws, http, https, socks5),
// without brackets, de-duplicated in first-seen order.
std::vector<std::string> MigrationHosts(const std::set<std::string>& urls);

// Reads an integer member given as a number or a decimal text; false when
// absent or not a base-10 64-bit integer.
bool ReadInt64Member(const Json::Value& object, const char* key, int64_t* value);

}  // namespace zuv::signal
