// Host, port and address family of a signalling server uri.
#pragma once

#include <stdint.h>

#include <string>

namespace zuv::signal {

// Splits `uri` (the part after "//" when there is one) into host and port.
// A host with brackets ("[::1]:443") is an IPv6 literal: `host` is the text
// inside the brackets. Otherwise a text with ":" but without "." is IPv6 only
// when it holds at least two ":" (the last one separates the port); a plain
// host name without dots ("localhost:8080") is a host name. A uri without a
// port takes its scheme's default (443 for https/wss, 80 for http/ws) when it
// names one. True when a port below 65536 was found; `host` is set as soon as
// the host is known, `port` only on success.
bool ParseUri(const std::string& uri, std::string* host, uint16_t* port, bool* is_ipv6);

// The is_ipv6 result of ParseUri, whatever the parse result.
bool IsIpv6Uri(const std::string& uri);

// The signalling url to connect to: a host without a scheme gets "https://";
// an explicit scheme is kept.
std::string SignalUrlForHost(const std::string& host);

}  // namespace zuv::signal
