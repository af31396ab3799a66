// Small text utilities of the engine.
#include "src/engine/engine_impl.h"

#include <json/json.h>

namespace vela::rtc {

// Checks and reshapes small pieces of text without touching engine state, so the functions can be
// called in any order. TruncateInvalidUtf8 keeps the longest valid UTF-8 prefix and stops at a NUL
// byte as well. The others screen a host name, map one digit to another and wrap a status in
// one-line JSON.
std::string TruncateInvalidUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0)
      break;
    size_t len;
    uint32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    } else {
      break;
    }
    if (i + len > n)
      break;
    // Keeps the payload bits of the lead byte: for len 3 the mask is 0xFF >> 4 = 0x0F, so 0xE2
    // gives 2.
    uint32_t cp = c & (0xFF >> (len + 1));
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Below min the character was encoded with more bytes than it needs: C0 80 decodes to 0, under
    // 0x80, and ends the prefix.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      break;
    i += len;
  }
  return text.substr(0, i);
}

bool IsProbeHostAcceptable(const std::string& host) {
  if (host.empty() || host.size() > 253 || host[0] == '-' || host[0] == '.')
    return false;
  // A colon anywhere also admits '%', so "fe80::1%eth0" passes while "a%b" does not.
  bool has_colon = host.find(':') != std::string::npos;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || (has_colon && (c == ':' || c == '%'));
    if (!ok)
      return false;
  }
  return true;
}

// Looks the digit up by position: '0' gives '3', '4' gives '1', '6' gives '2'. Anything outside
// '0' to '6' gives '3'.
char ConvertWebNetworkDigit(char digit) {
  static const char kTable[] = "3000112";
  if (digit >= '0' && digit <= '6')
    return kTable[digit - '0'];
  return '3';
}

std::string BuildStatusPropertyMessage(const std::string& status) {
  Json::Value root(Json::objectValue);
  root["arcrtc_state_sync"] = status;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, root);
}

}  // namespace vela::rtc
