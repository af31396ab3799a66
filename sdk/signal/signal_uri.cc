#include "sdk/signal/signal_uri.h"

#include <algorithm>

namespace zuv::signal {

namespace {

// Port text up to the next "/" (or the end): a decimal number below 65536.
bool ReadPort(const std::string& text, size_t begin, uint16_t* port) {
  size_t end = text.find('/', begin);
  if (end == std::string::npos) end = text.size();
  if (end == begin || end - begin > 5) return false;
  uint32_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool DefaultPort(const std::string& uri, uint16_t* port) {
  size_t sep = uri.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = uri.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https" || scheme == "wss") {
    *port = 443;
    return true;
  }
  if (scheme == "http" || scheme == "ws") {
    *port = 80;
    return true;
  }
  return false;
}

}  // namespace

bool ParseUri(const std::string& uri, std::string* host, uint16_t* port, bool* is_ipv6) {
  size_t start = uri.find("//");
  std::string text = start == std::string::npos ? uri : uri.substr(start + 2);
  // The authority ends at the first "/".
  const size_t path = text.find('/');
  const std::string authority = path == std::string::npos ? text : text.substr(0, path);
  *is_ipv6 = false;

  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    *is_ipv6 = true;
    *host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      return ReadPort(text, close + 2, port);
    }
    return DefaultPort(uri, port);
  }

  const size_t colons = static_cast<size_t>(std::count(authority.begin(), authority.end(), ':'));
  const bool dotted = authority.find('.') != std::string::npos;
  size_t sep;
  if (!dotted && colons >= 2) {
    // An IPv6 literal without brackets: the last ":" separates the port.
    *is_ipv6 = true;
    sep = authority.rfind(':');
    if (authority.size() - sep - 1 < 2) return false;
  } else {
    sep = authority.find(':');
  }
  if (sep == std::string::npos) {
    if (authority.empty()) return false;
    *host = authority;
    return DefaultPort(uri, port);
  }
  *host = authority.substr(0, sep);
  return ReadPort(text, sep + 1, port);
}

bool IsIpv6Uri(const std::string& uri) {
  std::string host;
  uint16_t port = 0;
  bool is_ipv6 = false;
  ParseUri(uri, &host, &port, &is_ipv6);
  return is_ipv6;
}

std::string SignalUrlForHost(const std::string& host) {
  if (host.find("://") != std::string::npos) return host;
  return "https://" + host;
}

}  // namespace zuv::signal
