// Proxy tunnelling pieces that need no network: the URL parser (the WebSocket
// schemes plus "socks5"), the SOCKS5 (RFC 1928/1929) messages and the HTTP
// CONNECT request and answer line.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sio::proxy {

struct url {
  bool valid = false;
  std::string scheme;    // "wss", "ws", "http", "https" or "socks5"
  bool secure = false;
  std::string host;      // an IPv6 literal without its brackets
  uint16_t port = 0;     // the scheme's default when the URL names none
  std::string resource;  // from the first "/" after the authority; "/" when absent
};

// "wss://" 443, "ws://" 80, "http://" 80, "https://" 443, "socks5://" 1080.
// Another prefix, an empty host or a port outside 1..65535 is invalid.
url parse_url(const std::string& text);

// host ":" port, with an IPv6 literal in square brackets.
std::string authority(const std::string& host, uint16_t port);

std::string base64(const std::string& bytes);

// "Basic " + Base64 of user ":" password (RFC 7617).
std::string basic_authorization(const std::string& user, const std::string& password);

// CONNECT request: request line, "Host", then "Proxy-Authorization" when
// `authorization` is not empty, then the blank line.
std::string connect_request(const std::string& authority, const std::string& authorization);

// The same request as written to a log: without the credentials line.
std::string connect_request_for_log(const std::string& request);

// Reads the status line of a proxy's answer ("HTTP/x.y code reason").
bool parse_status_line(const std::string& answer, int& code, std::string& reason);

// Longest answer head accepted from an HTTP proxy.
constexpr size_t kMaxAnswerBytes = 16 * 1024;

// SOCKS5 messages. The length fields are one byte: a user name, password or
// host longer than 255 bytes cannot be sent, and the builders return false.
enum socks5_state { socks5_method = 0, socks5_auth = 1, socks5_connect = 2 };
void socks5_method_request(bool with_auth, std::vector<uint8_t>& out);
bool socks5_auth_request(const std::string& user, const std::string& password, std::vector<uint8_t>& out);
bool socks5_connect_request(const std::string& host, uint16_t port, std::vector<uint8_t>& out);

// Bytes of a connect reply's bound address and port after the 4-byte head
// and the first address byte, by address type; -1 for an unknown type.
int socks5_reply_rest(uint8_t atyp, uint8_t first_address_byte);

// Lower-case hexadecimal without leading zeros.
std::string hex(unsigned value);

}  // namespace sio::proxy
