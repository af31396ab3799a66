/*
 * Sends one serialised log group as a signed HTTP POST and reports the status and the requested
 * wait. The signature covers a text that repeats the date, the body's MD5 and several header
 * values, so that text and the headers must be built from the same inputs. The helpers for date,
 * digest and signature keep no state between calls. The result is allocated here and goes back
 * through post_log_result_free.
 */
#include "log_producer/log_api.h"

#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log_producer/wrapper/qls_http.h"

int log_http_global_init() {
  return 0;
}

// Uses its own name tables because strftime would take day and month names from the locale. Time 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string log_http_date(time_t t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[64];
  snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// For example, " 120 " gives 120000, a date already past gives 0, and blank text or "-5" gives -1.
int log_retry_after_ms(const std::string& value, time_t now) {
  size_t start = value.find_first_not_of(" \t");
  if (start == std::string::npos)
    return -1;
  // Trims both ends; the second search cannot fail, since a non-blank character was just found.
  std::string text = value.substr(start, value.find_last_not_of(" \t") + 1 - start);
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Delta seconds; a long run of digits is just "very long".
    if (text.size() > 9)
      return INT32_MAX;
    // With at most nine digits neither atoll nor the product can overflow. From 2147484 seconds
    // on, the result is capped at INT32_MAX.
    long long ms = atoll(text.c_str()) * 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  }
  struct tm tm = {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime returns null on a mismatch and otherwise the place where it stopped, so text after
  // "GMT" is rejected too.
  if (!end || *end != '\0')
    return -1;
  // timegm reads the fields as UTC, where mktime would shift them by the local zone.
  long long ms = (static_cast<long long>(timegm(&tm)) - static_cast<long long>(now)) * 1000;
  return ms < 0 ? 0 : ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Gives 32 characters, high half of each byte first, or an empty string if the digest fails.
std::string log_md5_upper_hex(const void* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  std::string hex;
  if (EVP_Digest(data, length, digest, &digest_length, EVP_md5(), nullptr) != 1)
    return hex;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < digest_length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// The 20-byte digest becomes 28 base64 characters. A failure at any step returns an empty string,
// and both OpenSSL objects are still released once the fetch has succeeded.
std::string log_hmac_sha1_base64(const std::string& key, const std::string& text) {
  std::string out;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac)
    return out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array, because the OSSL_PARAM constructor takes a plain char pointer; its size
  // argument of 0 means that the length is measured from the string.
  char digest_name[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t digest_length = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (ctx && EVP_MAC_init(ctx, key_bytes, key.size(), params) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
      EVP_MAC_final(ctx, digest, &digest_length, sizeof(digest)) == 1) {
    // Base64 writes four characters for each started group of three bytes, and EVP_EncodeBlock
    // adds a terminating zero, hence the extra byte.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
    out.assign(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// Line order and line breaks are part of what is signed. An absent token or compression drops its
// whole line instead of leaving it blank, just as post_log_group leaves out that header, and the
// closing path has no newline after it.
std::string log_string_to_sign(const std::string& content_md5, const std::string& date, const char* security_token,
                               uint64_t raw_length, bool compressed, const std::string& logstore) {
  std::string text = "POST\n" + content_md5 + "\napplication/x-protobuf\n" + date + "\n";
  if (security_token)
    text += std::string("x-vxq-security-token:") + security_token + "\n";
  text += "x-log-apiversion:0.6.0\n";
  text += "x-log-bodyrawsize:" + std::to_string(raw_length) + "\n";
  if (compressed)
    text += "x-log-compresstype:lz4\n";
  text += "x-log-signaturemethod:hmac-sha1\n";
  text += "/logstores/" + logstore + "/shards/lb";
  return text;
}

// Only security_token and option may be null; the other pointers are used unchecked.
post_log_result* post_log_group(const char* endpoint, const char* access_key_id, const char* access_key_secret,
                                const char* security_token, const char* project, const char* logstore,
                                const loggroup_buffer* buffer, const log_post_option* option) {
  log_post_option defaults;
  if (!option)
    option = &defaults;
  // This only labels the body. Nothing is compressed here, so buffer must already hold LZ4 data
  // when compress_type is 1.
  bool compressed = option->compress_type == 1;
  std::string url = std::string(option->using_https ? "https://" : "http://") + endpoint + "/logstores/" +
                    logstore + "/shards/lb";
  // Read once and used for both the signature and the Date header; two readings could fall in
  // different seconds and disagree.
  std::string date = log_http_date(time(nullptr));
  // The hash covers the bytes as sent, after any compression, while raw_length gives the size
  // before it.
  std::string md5 = log_md5_upper_hex(buffer->data.data(), buffer->compressed_length);
  std::string sign_text = log_string_to_sign(md5, date, security_token, buffer->raw_length, compressed, logstore);
  std::string signature = log_hmac_sha1_base64(access_key_secret, sign_text);

  std::vector<std::string> headers;
  headers.emplace_back("Content-Type:application/x-protobuf");
  headers.emplace_back("x-log-apiversion:0.6.0");
  if (compressed)
    headers.emplace_back("x-log-compresstype:lz4");
  if (security_token)
    headers.emplace_back(std::string("x-vxq-security-token:") + security_token);
  headers.emplace_back("x-log-signaturemethod:hmac-sha1");
  headers.emplace_back("Date:" + date);
  headers.emplace_back("Content-MD5:" + md5);
  headers.emplace_back("Content-Length:" + std::to_string(buffer->compressed_length));
  headers.emplace_back("x-log-bodyrawsize:" + std::to_string(buffer->raw_length));
  headers.emplace_back(std::string("Host:") + project + "." + endpoint);
  headers.emplace_back(std::string("Authorization:LOG ") + access_key_id + ":" + signature);
  // These pointers borrow from headers, which must not change or go away until the request
  // returns: growing the vector could move the strings.
  std::vector<const char*> header_texts;
  for (const std::string& h : headers)
    header_texts.push_back(h.c_str());

  auto* result = new post_log_result();
  char response[2047];
  int status = -1;
  std::string retry_after;
  qls_http_request(1, url.c_str(), header_texts.data(), static_cast<int>(header_texts.size()),
                   reinterpret_cast<const unsigned char*>(buffer->data.data()),
                   static_cast<int>(buffer->compressed_length), response, sizeof(response), "vela-log-producer",
                   option->timeout_ms, &status, option->cancel, &retry_after);
  result->statusCode = status;
  // Without a Retry-After the string stays empty and this yields -1.
  result->retryAfterMs = log_retry_after_ms(retry_after, time(nullptr));
  result->requestID = new std::string();
  result->errorMessage = new std::string("n/a");
  return result;
}

// Also frees the two strings, which the result owns; null is accepted.
void post_log_result_free(post_log_result* result) {
  if (!result)
    return;
  delete result->requestID;
  delete result->errorMessage;
  delete result;
}
