/*
 * Supplies the client's helper functions: text encodings, MD5 digests, input checks, time formats,
 * endpoint and path building, enumeration words, MIME types and file access. Overloads for
 * strings, buffers and streams funnel into a few workers, so a change to a worker reaches its
 * whole family. Failures come back as return values, such as an empty string, false or -1, which
 * callers have to look at. The state shared between calls is built once and then only read: the
 * patterns at load, the MIME table at its first lookup.
 */
#include "object_storage/utils.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <istream>
#include <map>
#include <mutex>
#include <regex>

#include <json/json.h>

#include <sstream>

#include "object_storage/http/url.h"

namespace NimbusCloud::YORB {

namespace {

// Fixed ASCII sets, unlike isspace and isalnum, whose answers depend on the process's locale. The
// parameter is unsigned, so bytes from 0x80 up match neither.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A character's position is its 6-bit value: the encoder indexes this table and the decoder
// searches it, so the order must not change.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Compiled once at load, only read afterwards.
const std::regex& BucketNamePattern() {
  // One character, 1 to 61 in the middle and one at the end make names of 3 to 63 characters; a
  // hyphen can stand only in the middle.
  static const std::regex re("^[a-z0-9][a-z0-9\\-]{1,61}[a-z0-9]$", std::regex::ECMAScript);
  return re;
}
const std::regex& LoggingPrefixPattern() {
  // A letter and up to 31 more characters, so at most 32.
  static const std::regex re("^[a-zA-Z][a-zA-Z0-9\\-]{0,31}$", std::regex::ECMAScript);
  return re;
}
const std::regex& IpPattern() {
  static const std::regex re(
      "((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])\\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])",
      std::regex::ECMAScript);
  return re;
}
// The comma expression calls each getter while the statics are initialised and keeps only the last
// operand, true.
[[maybe_unused]] const bool kPatternsReady = (BucketNamePattern(), LoggingPrefixPattern(), IpPattern(), true);

// Digests the whole stream from its beginning, wherever it stands, and then puts the read position
// back: a 10-byte stream standing at 5 has all 10 bytes digested and ends at 5 again. `out` needs
// room for EVP_MAX_MD_SIZE bytes.
bool DigestStream(std::istream& stream, const EVP_MD* md, unsigned char* out, unsigned int* out_len) {
  std::streampos start = stream.tellg();
  // tellg gives -1 on a failed stream, for instance one already read past its end. Its flags are
  // cleared so that the seek below can work, and the start counts as the restore position.
  if (start == std::streampos(-1)) {
    stream.clear();
    start = 0;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  stream.seekg(0, std::ios_base::beg);
  char buffer[2048];
  while (ok && stream.good()) {
    stream.read(buffer, sizeof(buffer));
    // The last block is usually short: read then sets eof and fail, yet gcount still tells how
    // many bytes arrived. They must be digested before the loop tests the stream again.
    if (stream.gcount() > 0) ok = EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(stream.gcount())) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, out, out_len) == 1;
  EVP_MD_CTX_free(ctx);
  // Reading to the end left the fail flag set, and seekg does nothing on a failed stream, so the
  // flags go first.
  stream.clear();
  stream.seekg(start, std::ios_base::beg);
  return ok;
}

bool DigestBuffer(const char* data, size_t length, unsigned char* out, unsigned int* out_len) {
  return EVP_Digest(data, length, out, out_len, EVP_md5(), nullptr) == 1;
}

// Two upper-case digits per byte, high half first: 0x1F becomes "1F". A 16-byte MD5 thus gives 32
// characters.
std::string Hex(const unsigned char* d, unsigned int n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Formats seconds since 1970 in UTC, whatever the process's time zone.
std::string FormatUtc(int64_t seconds, const char* format) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime in the C locale names days and months in English.
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // Without a C locale it falls back to the process's own. A result that does not fit `buf` makes
  // strftime return 0, and the text comes back empty; the RFC 1123 form takes 29 characters.
  size_t n = c_locale ? strftime_l(buf, sizeof(buf), format, &tm, c_locale) : strftime(buf, sizeof(buf), format, &tm);
  if (c_locale) freelocale(c_locale);
  return std::string(buf, n);
}

}  // namespace

// Percent-encodes every byte but the unreserved ones (letters, digits, "-", ".", "_", "~"), so "a
// b/c" becomes "a%20b%2Fc". A slash is encoded too, and UTF-8 text goes byte by byte.
std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type matters: with a signed char, a byte from 0x80 up would give a negative index
  // into kHex.
  for (unsigned char c : text) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reverses UrlEncode. A "+" stays a plus and is not read as a space.
std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text: "%41" has i + 2 = 2 < 3 and gives "A", while "%4" is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const char hex[3] = {text[i + 1], text[i + 2], '\0'};
      out += static_cast<char>(std::strtol(hex, nullptr, 16) & 0xFF);
      i += 2;
    } else {
      // A "%" too near the end is copied as it is.
      out += text[i];
    }
  }
  return out;
}

// Joins the pairs in the collection's order. An empty value leaves out the "=" as well: {acl: "",
// max-keys: "100"} gives "acl&max-keys=100".
std::string BuildQueryString(const ParameterCollection& parameters) {
  std::string out;
  for (const auto& [k, v] : parameters) {
    out += "&" + UrlEncode(k);
    if (!v.empty()) out += "=" + UrlEncode(v);
  }
  // Each pair was written with a leading "&", so the first one is cut off here.
  return out.empty() ? out : out.substr(1);
}

std::string Base64Encode(const unsigned char* data, int32_t length) {
  if (!data || length <= 0) return {};
  std::string out;
  // Rounds up to whole groups of three: 4 bytes take (4 + 2) / 3 * 4 = 8 characters. The length is
  // widened before 2 is added, so the sum cannot overflow.
  out.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
  int32_t i = 0;
  // Three bytes make 24 bits, read out as four 6-bit indexes from the top. The loop leaves 0, 1 or
  // 2 bytes for the branches below.
  for (; i + 2 < length; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (length - i == 1) {
    // One byte left over fills one index and two bits of the next. "M" is 77: 77 >> 2 = 19 is "T",
    // its low two bits shifted up give 16, "Q", so the result is "TQ==".
    uint32_t v = data[i] << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}
std::string Base64Encode(const std::string& text) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int32_t>(text.size()));
}
std::string Base64Encode(const ByteBuffer& bytes) {
  return Base64Encode(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// The URL form drops the "=" padding and swaps the two alphabet characters with a meaning in URLs,
// "+" for "-" and "/" for "_".
std::string Base64EncodeUrlSafe(const unsigned char* data, int32_t length) {
  std::string out = Base64Encode(data, length);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}
std::string Base64EncodeUrlSafe(const std::string& text) {
  return Base64EncodeUrlSafe(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int32_t>(text.size()));
}

// Collects 6 bits per character and writes three bytes after every fourth. It stops at the first
// "=", and characters outside the alphabet, such as line breaks, are skipped. The "-" and "_" of
// the URL form are outside it too, so that form has to be converted back first.
ByteBuffer Base64Decode(const char* data, int32_t length) {
  ByteBuffer out;
  if (!data) return out;
  uint32_t acc = 0;
  int n = 0;
  for (int32_t i = 0; i < length; ++i) {
    const char c = data[i];
    if (c == '=') break;
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminating NUL of kB64, at position 64, so a NUL in the input has to
    // be excluded by name.
    if (!p || c == '\0') continue;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    if (++n == 4) {
      out.push_back(static_cast<unsigned char>(acc >> 16));
      out.push_back(static_cast<unsigned char>(acc >> 8));
      out.push_back(static_cast<unsigned char>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Two characters left hold 12 bits, of which the lower 4 are filler: "TQ" is 19 * 64 + 16 =
  // 1232, and 1232 >> 4 = 77, "M". Three hold 18 bits with 2 of filler. A single one holds less
  // than a byte and is dropped.
  if (n == 2) {
    out.push_back(static_cast<unsigned char>(acc >> 4));
  } else if (n == 3) {
    out.push_back(static_cast<unsigned char>(acc >> 10));
    out.push_back(static_cast<unsigned char>(acc >> 2));
  }
  return out;
}
ByteBuffer Base64Decode(const std::string& text) {
  return Base64Decode(text.data(), static_cast<int32_t>(text.size()));
}

// Base64 of the 16 raw digest bytes, 24 characters, not of their hex form. Null data gives an
// empty string, while a non-null pointer with length 0 gives the MD5 of no bytes.
std::string ComputeContentMD5(const char* data, size_t length) {
  if (!data) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!DigestBuffer(data, length, md, &n)) return {};
  return Base64Encode(md, static_cast<int32_t>(n));
}
std::string ComputeContentMD5(const std::string& text) { return ComputeContentMD5(text.data(), text.size()); }
std::string ComputeContentMD5(std::istream& stream) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!DigestStream(stream, EVP_md5(), md, &n)) return {};
  return Base64Encode(md, static_cast<int32_t>(n));
}
// The same MD5 as ComputeContentMD5, but written as 32 upper-case hex digits; comparing it with a
// tag in lower case needs a fold first.
std::string ComputeContentETag(const char* data, size_t length) {
  if (!data) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!DigestBuffer(data, length, md, &n)) return {};
  return Hex(md, n);
}
std::string ComputeContentETag(const std::string& text) { return ComputeContentETag(text.data(), text.size()); }
std::string ComputeContentETag(std::istream& stream) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!DigestStream(stream, EVP_md5(), md, &n)) return {};
  return Hex(md, n);
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // An XML parser turns a bare carriage return into a line feed; as a character reference it
      // survives.
      case '\r': out += "&#13;"; break;
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void StringReplace(std::string& text, const std::string& from, const std::string& to) {
  // find matches an empty text at any position, so the loop below would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Goes on behind the inserted text, so `to` may contain `from`: replacing "a" by "aa" in "ba"
    // gives "baa" and stops.
    pos += to.size();
  }
}

namespace {
// Narrows the range [b, e) from the chosen ends and copies it once. For " v " e falls to 2 and b
// rises to 1, leaving "v"; text made only of dropped characters ends with b == e, an empty string.
// Null gives an empty string too.
std::string TrimWith(const char* text, bool left, bool right, bool (*drop)(unsigned char)) {
  if (!text) return {};
  std::string s(text);
  size_t b = 0, e = s.size();
  if (right)
    while (e > b && drop(static_cast<unsigned char>(s[e - 1]))) --e;
  if (left)
    while (b < e && drop(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b, e - b);
}
bool IsQuote(unsigned char c) { return c == '"'; }
}  // namespace

std::string TrimLeft(const char* text) { return TrimWith(text, true, false, IsSpace); }
std::string TrimRight(const char* text) { return TrimWith(text, false, true, IsSpace); }
std::string Trim(const char* text) { return TrimWith(text, true, true, IsSpace); }
std::string TrimQuotesLeft(const char* text) { return TrimWith(text, true, false, IsQuote); }
std::string TrimQuotesRight(const char* text) { return TrimWith(text, false, true, IsQuote); }
std::string TrimQuotes(const char* text) { return TrimWith(text, true, true, IsQuote); }

// Changes ASCII letters only, independent of the locale. Null gives an empty string, which is why
// the word parsers below can take a null name and return their fallback.
std::string ToLower(const char* text) {
  if (!text) return {};
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
std::string ToUpper(const char* text) {
  if (!text) return {};
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Flattens one JSON object into text values. Text that does not parse, or whose top level is not
// an object, gives an empty map, just as "{}" does, so the caller cannot tell these apart.
ParameterCollection JsonTextToMap(const std::string& text) {
  ParameterCollection map;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return map;
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& v = root[name];
    if (v.isString())
      map[name] = v.asString();
    else if (v.isBool())
      map[name] = v.asBool() ? "true" : "false";
    else if (v.isNull())
      map[name] = "";
    else if (v.isIntegral())
      map[name] = v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64());
    else if (v.isDouble())
      map[name] = Json::writeString(Json::StreamWriterBuilder(), v);
    else
      map[name] = "";  // objects and arrays have no text form here
  }
  return map;
}

// An empty map becomes an empty string, not "{}". Values are written as JSON strings, so "1" stays
// quoted, and JsonTextToMap reads the same pairs back.
std::string MapToJsonText(const ParameterCollection& map) {
  if (map.empty()) return {};
  Json::Value root(Json::objectValue);
  for (const auto& [k, v] : map) root[k] = v;
  Json::StreamWriterBuilder builder;
  // Without indentation the writer puts everything on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, root);
}

bool IsValidBucketName(const std::string& name) {
  return !name.empty() && std::regex_match(name, BucketNamePattern());
}
bool IsValidLoggingPrefix(const std::string& prefix) {
  // Unlike a bucket name, the prefix may be empty.
  return prefix.empty() || std::regex_match(prefix, LoggingPrefixPattern());
}
bool IsIp(const std::string& host) { return std::regex_match(host, IpPattern()); }

// The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
bool IsValidObjectKey(const std::string& key) {
  if (key.empty() || key.size() > 1023) return false;
  if (key[0] == '/' || key[0] == '\\') return false;
  // "." and ".." would be folded away by any URL normaliser on the way.
  return key != "." && key != "..";
}
bool IsValidObjectKey(const std::string& key, bool strict) {
  if (!IsValidObjectKey(key)) return false;
  // key[0] can be read here because the call above has refused an empty key. Strict mode also
  // refuses a leading "?", which in a URL would start the query.
  return !strict || key[0] != '?';
}
bool IsValidChannelName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.size() < 1023;
}
// Takes a plain file name with the extension .m3u8 in any case, 6 to 128 bytes long. "a.m3u8" is
// the shortest that passes.
bool IsValidPlayListName(const std::string& name) {
  if (name.empty() || !IsValidObjectKey(name)) return false;
  if (name.size() < 6 || name.size() > 128) return false;
  if (name.find('/') != std::string::npos) return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // Refuses a dot right before the extension, as in "a..m3u8"; dot is at least 1 here, so the
  // index is valid.
  if (name[dot - 1] == '.') return false;
  return ToLower(name.substr(dot).c_str()) == ".m3u8";
}
bool IsValidTagKey(const std::string& key) { return !key.empty() && key.size() <= 128; }
bool IsValidTagValue(const std::string& value) { return value.size() <= 256; }

// The scheme may be left out, else it must be http or https. The host may hold only letters,
// digits, "-", "." and "_", so one with a slash, a space or a bracket is refused.
bool IsValidEndpoint(const std::string& endpoint) {
  Url url(endpoint);
  if (!url.scheme().empty() && url.scheme() != "http" && url.scheme() != "https") return false;
  if (url.host().empty()) return false;
  for (unsigned char c : url.host())
    if (!IsAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// An endpoint without a scheme counts as https, as it does in CombineHostString; the two have to
// agree.
std::string EndpointScheme(const std::string& endpoint) {
  Url url(endpoint);
  return url.scheme().empty() ? std::string("https") : url.scheme();
}

// Accepts the token characters that HTTP allows in a header name. NUL is tested apart because
// strchr would find the string's own terminator.
bool IsValidHeaderName(const std::string& name) {
  if (name.empty()) return false;
  static const char kTokenExtra[] = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name)
    if (!IsAlnum(c) && (c == '\0' || !std::strchr(kTokenExtra, c))) return false;
  return true;
}
bool IsValidHeaderValue(const std::string& value) {
  // A CR or LF would end the header line and let the rest pass for another header. The explicit
  // length 3 keeps the NUL in the set, which the plain literal would lose.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Reads the form FormatIso8601Time writes and gives -1 for text that does not fit. As times before
// 1970 give -1 too, a result of 0 or more is always a real time.
int64_t UtcToUnixTime(const std::string& text) {
  int y, mo, d, h, mi, s, frac;
  // All seven numbers must be there, the fraction included, though its value is dropped:
  // "2024-03-05T14:07:09.999Z" gives 1709647629.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%dZ", &y, &mo, &d, &h, &mi, &s, &frac) != 7) return -1;
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where
  // mktime would apply the local time zone.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const time_t t = timegm(&tm);
  return t < 0 ? -1 : static_cast<int64_t>(t);
}
std::string FormatRfc1123Time(int64_t seconds) { return FormatUtc(seconds, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string FormatIso8601Time(int64_t seconds) { return FormatUtc(seconds, "%Y-%m-%dT%X.000Z"); }

// Puts the bucket in front of the host, so bucket b on host h gives b.h. A custom domain, an IP
// address, path style or an empty bucket leaves the host as it is.
std::string CombineHostString(const std::string& endpoint, const std::string& bucket, bool isCname, bool isPathStyle) {
  Url url(endpoint);
  if (url.scheme().empty()) url.setScheme("https");
  if (!bucket.empty() && !isCname && !IsIp(url.host()) && !isPathStyle) url.setHost(bucket + "." + url.host());
  return url.scheme() + "://" + url.authority();
}

// The counterpart of CombineHostString: for an IP address or path style, where the host does not
// carry the bucket, it becomes the first path segment. The key goes through UrlEncode whole, so
// "x/y" in bucket b gives "/b/x%2Fy".
std::string CombinePathString(const std::string& endpoint, const std::string& bucket, const std::string& key,
                              bool isPathStyle) {
  Url url(endpoint);
  std::string path = "/";
  if (IsIp(url.host()) || isPathStyle) path += bucket + "/";
  return path + UrlEncode(key);
}

// Follows the host rule of CombineHostString but replaces the endpoint's scheme by rtmp.
std::string CombineRTMPString(const std::string& endpoint, const std::string& bucket, bool isCname, bool isPathStyle) {
  Url url(endpoint);
  if (!bucket.empty() && !isCname && !IsIp(url.host()) && !isPathStyle) url.setHost(bucket + "." + url.host());
  return "rtmp://" + url.authority();
}

// Enumeration words.
const char* ToStorageClassName(StorageClass v) {
  static const char* const k[] = {"Standard", "IA", "Archive", "ColdArchive"};
  // The mask keeps the index within the four names for any value cast to the type: 5 & 3 is 1,
  // "IA". The names must stand in the order of the enumeration's values.
  return k[static_cast<int>(v) & 3];
}
// Compares without regard to case; an unknown, empty or null name counts as Standard.
StorageClass ToStorageClassType(const char* name) {
  const std::string s = ToLower(name);
  if (s == "ia") return StorageClass::IA;
  if (s == "archive") return StorageClass::Archive;
  if (s == "coldarchive") return StorageClass::ColdArchive;
  return StorageClass::Standard;
}
const char* ToAclName(CannedAccessControlList v) {
  static const char* const k[] = {"private", "public-read", "public-read-write", "default"};
  return k[static_cast<int>(v) & 3];
}
CannedAccessControlList ToAclType(const char* name) {
  const std::string s = ToLower(name);
  if (s == "private") return CannedAccessControlList::Private;
  if (s == "public-read") return CannedAccessControlList::PublicRead;
  if (s == "public-read-write") return CannedAccessControlList::PublicReadWrite;
  return CannedAccessControlList::Default;
}
const char* ToMetadataDirectiveName(MetadataDirective v) {
  return v == MetadataDirective::Replace ? "REPLACE" : "COPY";
}
const char* ToRuleStatusName(RuleStatus v) { return v == RuleStatus::Enabled ? "Enabled" : "Disabled"; }
RuleStatus ToRuleStatusType(const char* name) {
  return ToLower(name) == "enabled" ? RuleStatus::Enabled : RuleStatus::Disabled;
}
const char* ToRequestPayerName(RequestPayer v) {
  static const char* const k[] = {"NotSet", "BucketOwner", "Requester"};
  const int i = static_cast<int>(v);
  // A value outside the table must not index it, so it reads as "NotSet".
  return i >= 0 && i < 3 ? k[i] : "NotSet";
}
RequestPayer ToRequestPayer(const char* name) {
  const std::string s = ToLower(name);
  if (s == "bucketowner") return RequestPayer::BucketOwner;
  if (s == "requester") return RequestPayer::Requester;
  return RequestPayer::NotSet;
}
const char* ToSSEAlgorithmName(SSEAlgorithm v) {
  static const char* const k[] = {"NotSet", "KMS", "AES256"};
  const int i = static_cast<int>(v);
  return i >= 0 && i < 3 ? k[i] : "NotSet";
}
SSEAlgorithm ToSSEAlgorithm(const char* name) {
  const std::string s = ToLower(name);
  if (s == "kms") return SSEAlgorithm::KMS;
  if (s == "aes256") return SSEAlgorithm::AES256;
  return SSEAlgorithm::NotSet;
}
const char* ToDataRedundancyTypeName(DataRedundancyType v) {
  static const char* const k[] = {"NotSet", "LRS", "ZRS"};
  const int i = static_cast<int>(v);
  return i >= 0 && i < 3 ? k[i] : "NotSet";
}
DataRedundancyType ToDataRedundancyType(const char* name) {
  const std::string s = ToLower(name);
  if (s == "lrs") return DataRedundancyType::LRS;
  if (s == "zrs") return DataRedundancyType::ZRS;
  return DataRedundancyType::NotSet;
}
const char* ToVersioningStatusName(VersioningStatus v) {
  static const char* const k[] = {"NotSet", "Enabled", "Suspended"};
  const int i = static_cast<int>(v);
  return i >= 0 && i < 3 ? k[i] : "NotSet";
}
VersioningStatus ToVersioningStatusType(const char* name) {
  const std::string s = ToLower(name);
  if (s == "enabled") return VersioningStatus::Enabled;
  if (s == "suspended") return VersioningStatus::Suspended;
  return VersioningStatus::NotSet;
}
// A value without a word here gives an empty string, while the parser below returns Unknown for a
// word it does not know.
const char* ToLiveChannelStatusName(LiveChannelStatus v) {
  static const char* const k[] = {"enabled", "disabled", "idle", "live"};
  const int i = static_cast<int>(v);
  return i >= 0 && i < 4 ? k[i] : "";
}
LiveChannelStatus ToLiveChannelStatusType(const char* name) {
  const std::string s = ToLower(name);
  if (s == "enabled") return LiveChannelStatus::Enabled;
  if (s == "disabled") return LiveChannelStatus::Disabled;
  if (s == "idle") return LiveChannelStatus::Idle;
  if (s == "live") return LiveChannelStatus::Live;
  return LiveChannelStatus::Unknown;
}
const char* ToTierTypeName(TierType v) {
  static const char* const k[] = {"Expedited", "Standard", "Bulk"};
  const int i = static_cast<int>(v);
  return i >= 0 && i < 3 ? k[i] : "Standard";
}
TierType ToTierType(const char* name) {
  const std::string s = ToLower(name);
  if (s == "expedited") return TierType::Expedited;
  if (s == "bulk") return TierType::Bulk;
  return TierType::Standard;
}
namespace {
// A word table: the name by value, the parse over the lower-cased words.
template <typename E, size_t N>
const char* NameOf(E v, const char* const (&names)[N]) {
  // The unsigned cast turns a negative value into a huge one, so a single comparison covers both
  // ends of the table.
  const auto i = static_cast<size_t>(v);
  return i < N ? names[i] : names[0];
}
template <typename E, size_t N>
E ParseOf(const char* name, const char* const (&names)[N]) {
  const std::string s = ToLower(name);
  // Starts at 1 because entry 0 is the fallback for anything unmatched. The index becomes the
  // enumeration value, so table and enumeration must keep the same order: "weekly" matches entry 2
  // of kInventoryFrequencies.
  for (size_t i = 1; i < N; ++i)
    if (s == ToLower(names[i])) return static_cast<E>(i);
  return static_cast<E>(0);
}
const char* const kInventoryFormats[] = {"NotSet", "CSV"};
const char* const kInventoryFrequencies[] = {"NotSet", "Daily", "Weekly"};
const char* const kInventoryFields[] = {"NotSet", "Size", "LastModifiedDate", "ETag", "StorageClass",
                                         "IsMultipartUploaded", "EncryptionStatus"};
const char* const kInventoryVersions[] = {"NotSet", "All", "Current"};
}  // namespace

const char* ToInventoryFormatName(InventoryFormat v) { return NameOf(v, kInventoryFormats); }
InventoryFormat ToInventoryFormatType(const char* name) { return ParseOf<InventoryFormat>(name, kInventoryFormats); }
const char* ToInventoryFrequencyName(InventoryFrequency v) { return NameOf(v, kInventoryFrequencies); }
InventoryFrequency ToInventoryFrequencyType(const char* name) {
  return ParseOf<InventoryFrequency>(name, kInventoryFrequencies);
}
const char* ToInventoryOptionalFieldName(InventoryOptionalField v) { return NameOf(v, kInventoryFields); }
InventoryOptionalField ToInventoryOptionalFieldType(const char* name) {
  return ParseOf<InventoryOptionalField>(name, kInventoryFields);
}
const char* ToInventoryIncludedObjectVersionsName(InventoryIncludedObjectVersions v) {
  return NameOf(v, kInventoryVersions);
}
InventoryIncludedObjectVersions ToInventoryIncludedObjectVersionsType(const char* name) {
  return ParseOf<InventoryIncludedObjectVersions>(name, kInventoryVersions);
}

std::string ToInventoryBucketFullName(const std::string& bucket) { return "vxq:yorb:::" + bucket; }
std::string ToInventoryBucketShortName(const char* name) {
  static const std::string kPrefix = "vxq:yorb:::";
  const std::string lowered = ToLower(name);
  // The prefix is compared in lower case but cut from the original text, so the rest keeps its
  // case: "VXQ:YORB:::MyB" gives "MyB". A null name is lowered to an empty text and returns here,
  // before it is used again.
  if (lowered.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return std::string(name).substr(kPrefix.size());
}

// Looks up the type by the last extension, then by the one before it, without regard to case:
// "page.html.bak" has no entry for "bak" and gets text/html from "html". The reference returned
// points into static data, so callers need not copy it.
const std::string& LookupMimetype(const std::string& name) {
  static const std::string kDefault = "application/octet-stream";
  static std::once_flag once;
  static std::map<std::string, std::string>* table = nullptr;
  // call_once lets several threads make the first lookup together: one fills the table, the others
  // wait, and later lookups read it without a lock.
  std::call_once(once, [] {
    static const std::pair<const char*, const char*> kGroups[] = {
        {"text/html", "html htm shtml"},
        {"text/css", "css"},
        {"text/xml", "xml"},
        {"image/gif", "gif"},
        {"image/jpeg", "jpeg jpg"},
        {"application/x-javascript", "js"},
        {"application/atom+xml", "atom"},
        {"application/rss+xml", "rss"},
        {"text/mathml", "mml"},
        {"text/plain", "txt"},
        {"text/vnd.sun.j2me.app-descriptor", "jad"},
        {"text/vnd.wap.wml", "wml"},
        {"text/x-component", "htc"},
        {"image/png", "png"},
        {"image/tiff", "tif tiff"},
        {"image/vnd.wap.wbmp", "wbmp"},
        {"image/x-icon", "ico"},
        {"image/x-jng", "jng"},
        {"image/x-ms-bmp", "bmp"},
        {"image/svg+xml", "svg svgz"},
        {"image/webp", "webp"},
        {"application/java-archive", "jar war ear"},
        {"application/mac-binhex40", "hqx"},
        {"application/msword", "doc"},
        {"application/pdf", "pdf"},
        {"application/postscript", "ps eps ai"},
        {"application/rtf", "rtf"},
        {"application/vnd.ms-excel", "xls"},
        {"application/vnd.ms-powerpoint", "ppt"},
        {"application/vnd.wap.wmlc", "wmlc"},
        {"application/vnd.google-earth.kml+xml", "kml"},
        {"application/vnd.google-earth.kmz", "kmz"},
        {"application/x-7z-compressed", "7z"},
        {"application/x-cocoa", "cco"},
        {"application/x-java-archive-diff", "jardiff"},
        {"application/x-java-jnlp-file", "jnlp"},
        {"application/x-makeself", "run"},
        {"application/x-perl", "pl pm"},
        {"application/x-pilot", "prc pdb"},
        {"application/x-rar-compressed", "rar"},
        {"application/x-redhat-package-manager", "rpm"},
        {"application/x-sea", "sea"},
        {"application/x-shockwave-flash", "swf"},
        {"application/x-stuffit", "sit"},
        {"application/x-tcl", "tcl tk"},
        {"application/x-x509-ca-cert", "der pem crt"},
        {"application/x-xpinstall", "xpi"},
        {"application/xhtml+xml", "xhtml"},
        {"application/zip", "zip"},
        {"application/x-nokia-widget", "wgz"},
        {"application/octet-stream", "bin exe dll deb dmg eot iso img msi msp msm"},
        {"audio/midi", "mid midi kar"},
        {"audio/mpeg", "mp3"},
        {"audio/ogg", "ogg"},
        {"audio/x-m4a", "m4a"},
        {"audio/x-realaudio", "ra"},
        {"video/3gpp", "3gpp 3gp"},
        {"video/mp4", "mp4"},
        {"video/mpeg", "mpeg mpg"},
        {"video/quicktime", "mov"},
        {"video/webm", "webm"},
        {"video/x-flv", "flv"},
        {"video/x-m4v", "m4v"},
        {"video/x-mng", "mng"},
        {"video/x-ms-asf", "asx asf"},
        {"video/x-ms-wmv", "wmv"},
        {"video/x-msvideo", "avi"},
        {"video/MP2T", "ts"},
        {"application/x-mpegURL", "m3u8"},
        {"application/vnd.android.package-archive", "apk"},
    };
    table = new std::map<std::string, std::string>();
    for (const auto& [type, exts] : kGroups) {
      std::string list = exts;
      size_t start = 0;
      // Splits the extensions at blanks. At the last one `end` is the list's size, so `start`
      // moves one past it and the loop ends.
      while (start <= list.size()) {
        size_t end = list.find(' ', start);
        if (end == std::string::npos) end = list.size();
        table->emplace(list.substr(start, end - start), type);
        start = end + 1;
      }
    }
  });
  const size_t last = name.rfind('.');
  if (last == std::string::npos) return kDefault;
  auto it = table->find(ToLower(name.substr(last + 1).c_str()));
  if (it != table->end()) return it->second;
  // With the dot at position 0 there is nothing before it, and last - 1 would wrap round to the
  // largest size_t.
  if (last > 0) {
    const size_t prev = name.rfind('.', last - 1);
    if (prev != std::string::npos) {
      it = table->find(ToLower(name.substr(prev + 1, last - prev - 1).c_str()));
      if (it != table->end()) return it->second;
    }
  }
  return kDefault;
}

// Files and streams.
bool CreateDirectoryPath(const std::string& path) {
  // Creates the path part by part: "a/b/c" tries "a/", "a/b/" and "a/b/c". Parts that exist are
  // passed over, and an absolute path starts with "/", which is there already. On failure the
  // parts made so far remain.
  std::string prefix, segment;
  for (size_t i = 0; i < path.size(); ++i) {
    segment += path[i];
    if (path[i] == '/' || i + 1 == path.size()) {
      prefix += segment;
      segment.clear();
      if (access(prefix.c_str(), F_OK) != 0 && mkdir(prefix.c_str(), 0775) != 0) return false;
    }
  }
  return true;
}
bool DirectoryExists(std::string path) {
  // With a trailing slash the system resolves the path only as a directory, so a regular file of
  // that name gives false.
  if (path.empty() || path.back() != '/') path += '/';
  return access(path.c_str(), F_OK) == 0;
}
// rmdir removes only an empty directory; one with entries gives false.
bool RemoveDirectory(const std::string& path) { return rmdir(path.c_str()) == 0; }
bool RemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }
// On POSIX an existing target file is replaced, and a move to another file system fails.
bool RenameFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }
// Leaves both outputs untouched on failure. stat follows symbolic links, so the values are those
// of the target.
bool GetPathInfo(const std::string& path, int64_t& modifiedTime, int64_t& size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  modifiedTime = static_cast<int64_t>(st.st_mtime);
  size = static_cast<int64_t>(st.st_size);
  return true;
}
bool GetPathModifiedTime(const std::string& path, int64_t& modifiedTime) {
  int64_t size = 0;
  return GetPathInfo(path, modifiedTime, size);
}
// True for whatever stat can reach, a directory included.
bool FileExists(const std::string& path) {
  int64_t t = 0, s = 0;
  return GetPathInfo(path, t, s);
}
// The wide path is ignored. The pointer returned is never null: a failed open shows only in the
// stream's state, which the caller has to test.
std::shared_ptr<std::fstream> OpenFileStream(const std::string& path, const std::wstring&,
                                             std::ios_base::openmode mode) {
  auto stream = std::make_shared<std::fstream>();
  stream->open(path, mode);
  return stream;
}
// Measures the whole stream, not what is left to read, and returns to the old position. A failed
// stream is cleared first and ends up at its beginning; one that cannot seek gives -1.
std::streampos GetIOStreamLength(std::istream& stream) {
  std::streampos pos = stream.tellg();
  if (pos == std::streampos(-1)) {
    stream.clear();
    pos = 0;
  }
  stream.seekg(0, std::ios_base::end);
  const std::streampos length = stream.tellg();
  stream.seekg(pos, std::ios_base::beg);
  return length;
}

}  // namespace NimbusCloud::YORB
