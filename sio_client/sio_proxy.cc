#include "sio_client/sio_proxy.h"

#include <cctype>

namespace sio::proxy {

namespace {

struct scheme_info {
  const char* prefix;
  const char* name;
  bool secure;
  uint16_t port;
};

constexpr scheme_info kSchemes[] = {
    {"wss://", "wss", true, 443},   {"ws://", "ws", false, 80},         {"https://", "https", true, 443},
    {"http://", "http", false, 80}, {"socks5://", "socks5", false, 1080},
};

}  // namespace

url parse_url(const std::string& text) {
  url u;
  const scheme_info* scheme = nullptr;
  for (const auto& s : kSchemes) {
    if (text.compare(0, std::char_traits<char>::length(s.prefix), s.prefix) == 0) {
      scheme = &s;
      break;
    }
  }
  if (!scheme) return u;
  u.scheme = scheme->name;
  u.secure = scheme->secure;
  u.port = scheme->port;
  size_t pos = std::char_traits<char>::length(scheme->prefix);
  if (pos >= text.size()) return u;

  size_t host_end;
  if (text[pos] == '[') {
    size_t close = text.find(']', pos);
    if (close == std::string::npos) return u;
    u.host = text.substr(pos + 1, close - pos - 1);
    host_end = close + 1;
    if (host_end < text.size() && text[host_end] != ':' && text[host_end] != '/') return u;
  } else {
    host_end = text.find_first_of(":/", pos);
    if (host_end == std::string::npos) host_end = text.size();
    u.host = text.substr(pos, host_end - pos);
  }
  if (u.host.empty()) return u;

  size_t rest = host_end;
  if (rest < text.size() && text[rest] == ':') {
    size_t port_end = text.find('/', rest + 1);
    if (port_end == std::string::npos) port_end = text.size();
    std::string port = text.substr(rest + 1, port_end - rest - 1);
    if (!port.empty()) {
      if (port.size() > 5) return u;
      unsigned value = 0;
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return u;
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (value < 1 || value > 65535) return u;
      u.port = static_cast<uint16_t>(value);
    }
    rest = port_end;
  }
  u.resource = rest < text.size() ? text.substr(rest) : "/";
  u.valid = true;
  return u;
}

std::string authority(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (left == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string basic_authorization(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

std::string connect_request(const std::string& authority, const std::string& authorization) {
  std::string r = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!authorization.empty()) r += "Proxy-Authorization: " + authorization + "\r\n";
  r += "\r\n";
  return r;
}

std::string connect_request_for_log(const std::string& request) {
  static const std::string kHeader = "\r\nProxy-Authorization: ";
  size_t at = request.find(kHeader);
  if (at == std::string::npos) return request;
  size_t end = request.find("\r\n", at + kHeader.size());
  return request.substr(0, at) + (end == std::string::npos ? std::string() : request.substr(end));
}

bool parse_status_line(const std::string& answer, int& code, std::string& reason) {
  size_t eol = answer.find("\r\n");
  if (eol == std::string::npos) return false;
  std::string line = answer.substr(0, eol);
  if (line.compare(0, 5, "HTTP/") != 0) return false;
  size_t sp = line.find(' ');
  if (sp == std::string::npos || sp == 5) return false;
  if (line.size() < sp + 4) return false;
  int value = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    value = value * 10 + (line[i] - '0');
  }
  if (line.size() > sp + 4 && line[sp + 4] != ' ') return false;
  code = value;
  reason = line.size() > sp + 5 ? line.substr(sp + 5) : std::string();
  return true;
}

void socks5_method_request(bool with_auth, std::vector<uint8_t>& out) {
  out.clear();
  if (with_auth) {
    out = {0x05, 0x02, 0x00, 0x02};
  } else {
    out = {0x05, 0x01, 0x00};
  }
}

bool socks5_auth_request(const std::string& user, const std::string& password, std::vector<uint8_t>& out) {
  out.clear();
  if (user.size() > 255 || password.size() > 255) return false;
  out.push_back(0x01);
  out.push_back(static_cast<uint8_t>(user.size()));
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return true;
}

bool socks5_connect_request(const std::string& host, uint16_t port, std::vector<uint8_t>& out) {
  out.clear();
  if (host.empty() || host.size() > 255) return false;
  out = {0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
  return true;
}

int socks5_reply_rest(uint8_t atyp, uint8_t first_address_byte) {
  switch (atyp) {
    case 0x01:
      return 3 + 2;  // IPv4
    case 0x04:
      return 15 + 2;  // IPv6
    case 0x03:
      return first_address_byte + 2;  // length byte, then the name
    default:
      return -1;
  }
}

std::string hex(unsigned value) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 15]);
    value >>= 4;
  } while (value);
  return out;
}

}  // namespace sio::proxy
