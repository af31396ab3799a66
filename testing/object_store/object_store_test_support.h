// Shared by the store's own tests: requests made with libcurl and signed here
// with OpenSSL over canonical texts written out by hand, and a suite fixture
// that starts one store for its cases.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <lzma.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "testing/object_store/object_store_fixture.h"

namespace vela::testing {

// Builds, signs and sends HTTP requests to a local object store and returns the outcome of each as
// a Reply. Put, Get and SendTo write the canonical text with a "{date}" mark, Signed fills in the
// date and adds the Date and Authorization headers, and Http::Do performs the transfer.
// RawExchange bypasses libcurl and signing and sends its bytes exactly as given. The store is
// static and lives for the whole suite, so the signing helpers work only between suite set-up and
// tear-down, while SetUp resets its faults, request log and clock before each test.
inline constexpr char kBucket[] = "vela-test";

inline std::string Base64(const unsigned char* data, size_t size) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. A 20-byte digest needs 4 * 7 + 1 = 29; the call returns 28 and the
  // resize drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// HMAC-SHA1 gives 20 raw bytes, so the signature is 28 Base64 characters. The secret is used as
// raw bytes, with no decoding.
inline std::string Hmac(const std::string& secret, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &size);
  return Base64(digest, size);
}

// Base64 of the MD5, the form of "Content-MD5".
inline std::string Md5(const std::string& data) {
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return Base64(digest, size);
}

inline uint64_t Crc64(const std::string& data) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
}

// The store's ETag: the CRC-64 and the length in 32 upper-case hex digits.
inline std::string Etag(const std::string& data) {
  // Two quotes, 32 digits and the NUL take 35 bytes. The quotes are part of the result, so compare
  // it with a raw header or pass it through Unquoted first.
  char text[40];
  snprintf(text, sizeof(text), "\"%016llX%016llX\"", static_cast<unsigned long long>(Crc64(data)),
           static_cast<unsigned long long>(data.size()));
  return text;
}

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The names of day and month follow the process
// locale, which is "C" unless a program changes it.
inline std::string HttpDate(time_t t) {
  char text[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty: it would match at each position tried and the loop would not
  // end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

inline std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // A slash is not in this set, so the key "a/b c" becomes "a%2Fb%20c" and stays one path
    // segment. The unsigned loop variable keeps bytes above 0x7f valid for isalnum and two digits
    // wide in the escape.
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char esc[4];
      snprintf(esc, sizeof(esc), "%%%02X", c);
      out += esc;
    }
  }
  return out;
}

inline std::string RandomBytes(size_t size, unsigned seed) {
  // The standard fixes the output of mt19937, so a given seed and size yield the same bytes on
  // each run and a test can rebuild its data instead of keeping it.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(gen() & 0xff);
  return out;
}

// The text between two tags of an XML answer, "" when absent.
inline std::string Element(const std::string& xml, const std::string& name) {
  // Only a tag without attributes matches, and entities such as "&amp;" stay undecoded in the
  // result. An empty element also gives "", just like a missing one.
  const std::string open = "<" + name + ">";
  size_t a = xml.find(open);
  if (a == std::string::npos)
    return std::string();
  a += open.size();
  size_t b = xml.find("</" + name + ">", a);
  return b == std::string::npos ? std::string() : xml.substr(a, b - a);
}

// Every occurrence of an element's text, in document order.
inline std::vector<std::string> Elements(const std::string& xml, const std::string& name) {
  std::vector<std::string> out;
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  for (size_t a = xml.find(open); a != std::string::npos; a = xml.find(open, a)) {
    a += open.size();
    const size_t b = xml.find(close, a);
    if (b == std::string::npos)
      break;
    out.push_back(xml.substr(a, b - a));
    // The next search starts at the closing tag, so "<K>a</K><K>b</K>" yields "a", then "b". An
    // element that is never closed ends the scan and keeps what was found before it.
    a = b;
  }
  return out;
}

inline std::string Unquoted(const std::string& etag) {
  return etag.size() >= 2 && etag.front() == '"' ? etag.substr(1, etag.size() - 2) : etag;
}

// `result` tells whether the transfer worked and `status` what the server said. A refused
// connection leaves an error in `result` and 0 in `status`, while an HTTP 404 comes with CURLE_OK.
struct Reply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  double seconds = 0;

  // `name` must be given in lower case, as the map's keys are. A missing header and one with an
  // empty value both give "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One libcurl handle; requests made through one object reuse its connection.
class Http {
 public:
  Http() : handle_(curl_easy_init()) {}
  ~Http() { curl_easy_cleanup(handle_); }
  // A copy would share the handle and clean it up a second time.
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // These three settings are read afresh by each Do, so they hold for later requests until
  // changed. Entries of `resolve` take libcurl's "host:port:address" form.
  std::string ca_file;
  std::vector<std::string> resolve;
  long low_speed_time_s = 0;

  Reply Do(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
           const std::string& body = std::string()) {
    Reply reply;
    // Clears the options of the previous request, such as the NOBODY of a HEAD, but keeps open
    // connections. All options must therefore be set again below.
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    // libcurl would otherwise fold "." and ".." segments. A key of ".." passes UrlEncode
    // unchanged, and folding it would send a path other than the one signed.
    curl_easy_setopt(handle_, CURLOPT_PATH_AS_IS, 1L);
    curl_slist* list = nullptr;
    for (const auto& h : headers)
      list = curl_slist_append(list, h.c_str());
    // No "Expect: 100-continue", and no content type of curl's own.
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Content-Type:");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
    curl_slist* hosts = nullptr;
    for (const auto& r : resolve)
      hosts = curl_slist_append(hosts, r.c_str());
    if (hosts)
      curl_easy_setopt(handle_, CURLOPT_RESOLVE, hosts);
    if (!ca_file.empty())
      curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file.c_str());
    if (low_speed_time_s > 0) {
      // Gives up when the speed stays under one byte per second for the set time. A slow transfer
      // that keeps moving is not cut off, as it would be by a total time limit.
      curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, low_speed_time_s);
    }
    if (method == "HEAD") {
      // Naming HEAD through CUSTOMREQUEST would leave libcurl waiting for the body that
      // Content-Length announces.
      curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT" || method == "POST") {
      // Sent as POSTFIELDS with the method named: the length goes out as
      // Content-Length, never chunked.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
      // The explicit size lets bodies hold NUL bytes and makes an empty one go out with length 0.
      // libcurl does not copy the data, so `body` must stay alive until the transfer ends.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      // Other methods, such as DELETE, go out without `body`, even when the caller passed one.
      curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Http::OnHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Http::OnBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply);
    const auto start = std::chrono::steady_clock::now();
    reply.result = curl_easy_perform(handle_);
    reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read even after a failure: a connection lost in mid-body can leave status 200 beside an
    // error in `result`, so check both.
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl keeps pointers to both lists, so they are freed only after the transfer.
    curl_slist_free_all(list);
    curl_slist_free_all(hosts);
    return reply;
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::string line(data, size * count);
    // Only the first colon splits, so the time in a Date value survives. The status line "HTTP/1.1
    // 200 OK" and the closing blank line have no colon and are skipped.
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.pop_back();
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      // A repeated header overwrites the earlier value, so the last one wins.
      reply->headers[name] = value;
    }
    return size * count;
  }
  // May run several times for one answer, hence the append. Returning less than was given would
  // make libcurl abort the transfer.
  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * count);
    return size * count;
  }

  CURL* handle_;
};

// Bytes written to the store on a fresh socket, and all it answered until it
// closed or went quiet for `quiet_ms`.
inline std::string RawExchange(int port, const std::string& bytes, int quiet_ms = 1500) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A failed connect or a short send skips the reading and gives "". MSG_NOSIGNAL turns a write to
  // a closed connection into an error instead of a SIGPIPE that would end the test program.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    // 1500 ms becomes 1 s and 500000 us. The limit applies to each recv, not to the whole
    // exchange, and 0 would mean waiting without limit.
    timeval tv{quiet_ms / 1000, (quiet_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
      out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_ALL);
    pki_ = new TestPki();
    ObjectStoreServer::Options options;
    options.buckets = {kBucket, "vela-other"};
    options.custom_domains = {{"cdn.vela.test", kBucket}};
    // The fixture owns the raw pointer from here until TearDownTestSuite. The keys are created
    // first because Start takes them.
    store_ = ObjectStoreServer::Start(*pki_, options).release();
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // A store that did not start fails each test here, before its body can use the null pointer.
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(store_->ClearFaults());
    ASSERT_TRUE(store_->ClearRequests());
    ASSERT_TRUE(store_->SetClockOffset(0));
  }

  // Headers of a request signed over `canonical` ("{date}" stands for the
  // Date sent) with the given key.
  static std::vector<std::string> Signed(std::vector<std::string> headers, const std::string& canonical,
                                         const std::string& id, const std::string& secret, time_t date) {
    // The same `date` fills the signed text and the header; reading the clock twice could straddle
    // a second and break the signature. A test may pass a shifted time or a wrong secret to see
    // how the store answers.
    const std::string text = Replace(canonical, "{date}", HttpDate(date));
    headers.push_back("Date: " + HttpDate(date));
    headers.push_back("Authorization: YORB " + id + ":" + Hmac(secret, text));
    return headers;
  }

  // A PUT of `data` to the path-style key, signed with the long-term key.
  static Reply Put(Http& http, const std::string& key, const std::string& data,
                   std::vector<std::string> headers = {}, const std::string& signed_lines = "") {
    const auto& c = store_->long_term();
    std::string type;
    for (const auto& h : headers) {
      // A prefix test that needs this exact spelling and one space; 14 is the length of the
      // prefix. The value found must be signed as sent.
      if (h.rfind("Content-Type: ", 0) == 0)
        type = h.substr(14);
    }
    // For key "a/b" without a type this is "PUT\n\n\n{date}\n/vela-test/a/b": the key is signed
    // raw but sent as "a%2Fb". `signed_lines` must end each line with a newline. The MD5 line is
    // always empty here; SendTo fills it from a Content-MD5 header.
    const std::string canonical =
        "PUT\n\n" + type + "\n{date}\n" + signed_lines + "/" + kBucket + "/" + key;
    return http.Do("PUT", store_->http_endpoint() + "/" + kBucket + "/" + UrlEncode(key),
                   Signed(headers, canonical, c.id, c.secret, time(nullptr)), data);
  }

  // `sub` is signed but not sent, and `query` is sent but not signed, so a signed parameter must
  // appear in both. `sub` carries its own "?", while `query` must not. The type and MD5 lines are
  // signed as empty.
  static Reply Get(Http& http, const std::string& key, std::vector<std::string> headers = {},
                   const std::string& method = "GET", const std::string& sub = "", const std::string& query = "") {
    const auto& c = store_->long_term();
    const std::string canonical = method + "\n\n\n{date}\n/" + kBucket + "/" + key + sub;
    std::string url = store_->http_endpoint() + "/" + kBucket + "/" + UrlEncode(key);
    if (!query.empty())
      url += "?" + query;
    return http.Do(method, url, Signed(headers, canonical, c.id, c.secret, time(nullptr)));
  }

  // A request to `key` of `bucket` ("" for the service root) whose query is
  // `query` as sent; `sub` is what the signature covers after the resource
  // ("?partNumber=1&uploadId=..."), and `lines` the signed x-yorb- header
  // lines.
  static Reply SendTo(Http& http, const std::string& method, const std::string& bucket, const std::string& key,
                      const std::string& query, const std::string& sub, const std::string& body = "",
                      std::vector<std::string> headers = {}, const std::string& lines = "") {
    const auto& c = store_->long_term();
    std::string type, md5;
    for (const auto& h : headers) {
      if (h.rfind("Content-Type: ", 0) == 0)
        type = h.substr(14);
      if (h.rfind("Content-MD5: ", 0) == 0)
        md5 = h.substr(13);
    }
    // An empty bucket gives "/" and not "//", both in the URL and in the signed text.
    const std::string path = bucket.empty() ? "/" : "/" + bucket + "/";
    const std::string canonical = method + "\n" + md5 + "\n" + type + "\n{date}\n" + lines + path + key + sub;
    std::string url = store_->http_endpoint() + path + UrlEncode(key);
    if (!query.empty())
      url += "?" + query;
    return http.Do(method, url, Signed(headers, canonical, c.id, c.secret, time(nullptr)), body);
  }

  // The same, to `key` of the usual bucket.
  static Reply Send(Http& http, const std::string& method, const std::string& key, const std::string& query,
                    const std::string& sub, const std::string& body = "", std::vector<std::string> headers = {},
                    const std::string& lines = "") {
    return SendTo(http, method, kBucket, key, query, sub, body, std::move(headers), lines);
  }

  // SetUp clears the log, so this is the latest request of the current test, or a default-built
  // one when there was none.
  static ObjectStoreRequest Last() {
    auto all = store_->Requests();
    return all.empty() ? ObjectStoreRequest() : all.back();
  }

  // Fixtures derived from this class share these two pointers, so tear-down resets them to null
  // before another suite sets them again.
  static inline TestPki* pki_ = nullptr;
  static inline ObjectStoreServer* store_ = nullptr;
};

}  // namespace vela::testing
