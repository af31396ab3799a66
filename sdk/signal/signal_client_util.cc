/*
 * Prepares what the signalling client sends and where it connects: arguments are wrapped with
 * trace ids, a conference token is decoded to JSON, and such JSON is turned into an ordered list
 * of http urls. CheckToken rejects a text in stages, and GetLinkClientUrls reads the relay and
 * alternate hosts from a parsed token. The two groups are reordered separately, so relays stay
 * ahead of alternates. Nothing is kept here between calls; the remembered relay hosts live in the
 * caller's set.
 */
#include "sdk/signal/signal_client_util.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include <json/reader.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/third_party/base64/base64.h"
#include "sdk/base/sdp_utils/sys_info.h"
#include "sdk/signal/signal_uuid.h"

namespace zuv::signal {

// The two vectors must be different objects, because out is cleared before in is read. Null
// entries are skipped, so out can end up shorter than in.
std::string AddTraceId(const std::vector<sio::message::ptr>& in, std::vector<sio::message::ptr>* out) {
  out->clear();
  std::string first;
  if (in.empty()) {
    auto o = sio::object_message::create();
    first = GenerateUuid();
    o->get_map()["trace-id"] = sio::string_message::create(first);
    out->push_back(o);
    return first;
  }
  for (const auto& m : in) {
    if (!m) continue;
    std::string id = GenerateUuid();
    if (first.empty()) first = id;
    if (m->get_flag() == sio::message::flag_object && m->get_map().count("trace-id")) {
      // The message is shared and changed in place, so the caller's own pointer sees the new id as
      // well.
      m->get_map()["trace-id"] = sio::string_message::create(id);
      out->push_back(m);
      continue;
    }
    auto o = sio::object_message::create();
    o->get_map()["trace-id"] = sio::string_message::create(id);
    o->get_map()["data"] = m;
    out->push_back(o);
  }
  return first;
}

std::vector<sio::message::ptr> WithTraceId(const std::vector<sio::message::ptr>& in) {
  std::vector<sio::message::ptr> out;
  AddTraceId(in, &out);
  return out;
}

bool StrictBase64Decode(const std::string& text, std::string* out) {
  size_t used = 0;
  out->clear();
  // The consumed count must cover the whole text, so a decode that stops early counts as a failure
  // too.
  return rtc::Base64::DecodeFromArray(text.data(), text.size(), rtc::Base64::DO_STRICT, out, &used) &&
         used == text.size();
}

// The json pointer may be null when only the verdict matters. It is written only on the way to 0,
// so a failed check leaves the caller's value as it was.
int CheckToken(const std::string& token, Json::Value* json) {
  if (!zuv::base::IsBase64String(token)) return -2;
  std::string decoded;
  if (!StrictBase64Decode(token, &decoded)) return -3;
  Json::Value value;
  if (!vela::base::ReadJsonText(decoded, &value)) {
    VELA_LOG(ERROR) << "Parsing token failed.";
    return -4;
  }
  if (json) *json = value;
  return 0;
}

std::set<std::string> GetAlternateHostUrls(const Json::Value& token,
                                           const std::shared_ptr<vela::media::MvxConfig>& config) {
  std::set<std::string> urls;
  if (!vela::media::GetMvxConfig(config)->GetSwitchValue("multiple_portal_connectivity_detect_enable", true))
    return urls;
  // The object test comes first because a key lookup is not valid on, say, an array or a string. A
  // missing key reads as null and then fails isArray.
  if (!token.isObject() || !token["alternateHosts"].isArray()) return urls;
  for (const auto& host : token["alternateHosts"])
    if (host.isString()) urls.insert("http://" + host.asString());
  return urls;
}

namespace {

struct AddressClass {
  int port = -1;
  bool flagged = false;
};

AddressClass Classify(const std::string& address) {
  AddressClass c;
  std::string host = address;
  auto scheme = host.find("//");
  if (scheme != std::string::npos) host = host.substr(scheme + 2);
  auto slash = host.find('/');
  if (slash != std::string::npos) host = host.substr(0, slash);
  c.flagged = host.find('.') == std::string::npos;
  auto colon = c.flagged ? host.rfind(':') : host.find(':');
  if (colon != std::string::npos) c.port = atoi(host.c_str() + colon + 1);
  return c;
}

}  // namespace

void ReorderAddresses(std::vector<std::string>* addresses, size_t n) {
  if (addresses->size() <= n) return;
  std::vector<std::string> rest(addresses->begin() + static_cast<long>(n), addresses->end());
  std::vector<std::string> front;
  // Marks entries by index, so equal addresses are tracked separately and none is dropped.
  std::vector<bool> taken(rest.size(), false);
  auto pick = [&](auto pred) {
    for (size_t i = 0; i < rest.size(); ++i) {
      if (taken[i]) continue;
      AddressClass c = Classify(rest[i]);
      if (pred(c)) {
        taken[i] = true;
        front.push_back(rest[i]);
        return;
      }
    }
  };
  // Each pick moves at most one entry. For a.b:443, a.b:10768, c.d:10768, [::1]:80 the result is
  // a.b:10768, a.b:443, [::1]:80, c.d:10768.
  pick([](const AddressClass& c) { return c.port == 10768 && !c.flagged; });
  pick([](const AddressClass& c) { return c.port == 10768 && c.flagged; });
  pick([](const AddressClass& c) { return (c.port == 443 || c.port == 80) && !c.flagged; });
  pick([](const AddressClass& c) { return (c.port == 443 || c.port == 80) && c.flagged; });
  for (size_t i = 0; i < rest.size(); ++i)
    if (!taken[i]) front.push_back(rest[i]);
  addresses->resize(n);
  addresses->insert(addresses->end(), front.begin(), front.end());
}

std::vector<std::string> GetLinkClientUrls(const Json::Value& token,
                                           const std::shared_ptr<vela::media::MvxConfig>& config,
                                           std::set<std::string>* relay_hosts) {
  std::set<std::string> relays;
  if (token.isObject() && token["relayServerHosts"].isArray())
    for (const auto& host : token["relayServerHosts"])
      if (host.isString()) relays.insert("http://" + host.asString());
  if (!relays.empty()) *relay_hosts = relays;
  std::vector<std::string> urls(relay_hosts->begin(), relay_hosts->end());
  ReorderAddresses(&urls, 0);
  // Taken before the alternates are appended, so the second reordering can't move one ahead of a
  // relay.
  const size_t n = urls.size();
  for (const auto& alt : GetAlternateHostUrls(token, config)) urls.push_back(alt);
  ReorderAddresses(&urls, n);
  return urls;
}

std::vector<std::string> MigrationHosts(const std::set<std::string>& urls) {
  static const char* kSchemes[] = {"wss://", "ws://", "http://", "https://", "socks5://"};
  std::vector<std::string> hosts;
  for (const auto& url : urls) {
    std::string rest;
    for (const char* scheme : kSchemes) {
      std::string s(scheme);
      if (url.compare(0, s.size(), s) == 0) {
        rest = url.substr(s.size());
        break;
      }
    }
    if (rest.empty()) continue;
    std::string host;
    // Brackets are handled apart because the address contains colons: "[::1]:8443" gives "::1",
    // while "a.b:8443/x" is cut at its first colon.
    if (rest[0] == '[') {
      auto close = rest.find(']');
      if (close == std::string::npos) continue;
      host = rest.substr(1, close - 1);
    } else {
      host = rest.substr(0, rest.find_first_of(":/"));
    }
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  return hosts;
}

bool ReadInt64Member(const Json::Value& object, const char* key, int64_t* value) {
  if (!object.isObject() || !object.isMember(key)) return false;
  const Json::Value& v = object[key];
  if (v.isIntegral()) {
    // A number above the signed 64-bit maximum is integral too, but asInt64 can't represent it.
    if (v.isUInt64() && !v.isInt64()) return false;
    *value = v.asInt64();
    return true;
  }
  if (!v.isString()) return false;
  const std::string text = v.asString();
  if (text.empty()) return false;
  // strtoll leaves errno alone on success, so an old ERANGE must be cleared first. The end checks
  // then refuse "12x" and "abc", while "-12" gives -12.
  errno = 0;
  char* end = nullptr;
  long long parsed = strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end == text.c_str() || *end != '\0') return false;
  *value = parsed;
  return true;
}

}  // namespace zuv::signal
