/*
 * Implements kev's helpers as free functions that keep no state of their own between calls. Name
 * lookups go through getaddrinfo, and addresses turn back into text through getnameinfo in numeric
 * form; the literal and multicast tests reuse resolveAddress by way of literalFamily. The list
 * functions share splitTrimmed, so they agree on what a part is. modulePath tries several sources
 * for a file name in a fixed order, and moduleDir applies it to its own address.
 */
#include "event_loop/kev_util.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace kev {

// The monotonic clock does not jump when the wall clock is set, so values suit intervals and
// cannot be turned into dates. The fraction is truncated: 5 s and 7999999 ns give 5007.
uint64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t elapsedMs(uint64_t now, uint64_t& mark) {
  // The unsigned difference wraps and is then read as signed, which exposes a mark that lies ahead
  // of now. With now 100 and mark 130 it is -30, so mark becomes 100 and 0 is returned; a call at
  // 105 then gives 5.
  const int64_t d = static_cast<int64_t>(now - mark);
  if (d >= 0) return static_cast<uint64_t>(d);
  mark = now;
  return 0;
}

std::string formatTime(std::chrono::system_clock::time_point t, bool utc) {
  const auto since = t.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int msPart = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before the epoch leave a negative remainder. For -1
  // ms, secs is 0 and msPart -1; the correction makes them -1 and 999, which is the last
  // millisecond before the epoch.
  if (msPart < 0) {
    msPart += 1000;
    --secs;
  }
  struct tm tmv;
  if (utc) {
    gmtime_r(&secs, &tmv);
  } else {
    localtime_r(&secs, &tmv);
  }
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%FT%T.", &tmv);
  // n is the length written so far, so each piece overwrites the terminator of the previous one.
  n += snprintf(buf + n, sizeof(buf) - n, "%03d", msPart);
  if (utc) {
    snprintf(buf + n, sizeof(buf) - n, "Z");
  } else {
    strftime(buf + n, sizeof(buf) - n, "%z", &tmv);
  }
  return buf;
}

std::string nowString(bool utc) { return formatTime(std::chrono::system_clock::now(), utc); }

// Halves the search range at each step: if the lower half is zero, it is shifted out and its width
// added to pos. For 0x50 the low 16 and 8 bits are not zero, the low 4 are, so v becomes 5 and pos
// 4; bit 0 of 5 is set and the result is 4.
int lowestBit32(uint32_t v) {
  if (v == 0) return -1;
  int pos = 0;
  if ((v & 0xffffu) == 0) { v >>= 16; pos += 16; }
  if ((v & 0xffu) == 0) { v >>= 8; pos += 8; }
  if ((v & 0xfu) == 0) { v >>= 4; pos += 4; }
  if ((v & 0x3u) == 0) { v >>= 2; pos += 2; }
  if ((v & 0x1u) == 0) pos += 1;
  return pos;
}

int lowestBit64(uint64_t v) {
  if (v == 0) return -1;
  // The whole value is not zero, so with an empty low half the high half must have a bit set and
  // lowestBit32 cannot return -1 here.
  if ((v & 0xffffffffull) == 0) return 32 + lowestBit32(static_cast<uint32_t>(v >> 32));
  return lowestBit32(static_cast<uint32_t>(v));
}

namespace {

// Reads the address as sockaddr_in6, so callers must check for AF_INET6 first. Only the top bit of
// the second byte is tested, so fec0:: matches as well as fe80::, while fe00:: does not.
bool isLinkLocal6(const struct sockaddr* sa) {
  const auto* a6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
  return a6->sin6_addr.s6_addr[0] == 0xfe && (a6->sin6_addr.s6_addr[1] & 0x80) != 0;
}

bool numericHost(const struct addrinfo* ai, char* buf, size_t size) {
  // The numeric flags give the address as digits and avoid a reverse name lookup.
  return getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, static_cast<socklen_t>(size), nullptr, 0,
                     NI_NUMERICHOST | NI_NUMERICSERV) == 0;
}

}  // namespace

int getHostAddress(const char* host, char* buf, size_t bufSize, int family) {
  if (host == nullptr || buf == nullptr) return -1;
  // Cleared up front so that a failed lookup leaves an empty string instead of old content.
  if (bufSize > 0) buf[0] = '\0';
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // AI_ADDRCONFIG leaves out address families for which this machine has no address configured.
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = family == 1 ? AF_INET : (family == 2 ? AF_INET6 : AF_UNSPEC);
  struct addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return -1;
  int rc = 0;
  if (family == 1 || family == 2) {
    const int want = family == 1 ? AF_INET : AF_INET6;
    for (struct addrinfo* ai = result; ai; ai = ai->ai_next) {
      if (ai->ai_family != want) continue;
      if (want == AF_INET6 && isLinkLocal6(ai->ai_addr)) continue;
      // The first entry that converts wins. A failed conversion may leave partial text, so the
      // buffer is cleared before the next entry is tried.
      if (numericHost(ai, buf, bufSize)) break;
      if (bufSize > 0) buf[0] = '\0';
    }
  } else if (family == 0) {
    bool found = false;
    for (struct addrinfo* ai = result; ai && !found; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET || (ai->ai_family == AF_INET6 && !isLinkLocal6(ai->ai_addr))) {
        found = numericHost(ai, buf, bufSize);
        if (!found && bufSize > 0) buf[0] = '\0';
      }
    }
    // If no entry passed the filter, the first result is used whatever it is. Family 0 can
    // therefore yield a link-local address, which family 2 skips.
    if (!found && !numericHost(result, buf, bufSize)) rc = -1;
  }
  freeaddrinfo(result);
  return rc;
}

int resolveAddress(const char* host, uint16_t port, struct addrinfo* hints, struct sockaddr* dest,
                   size_t destSize) {
  // Without a host, AI_PASSIVE asks for the wildcard address, suitable for bind. The flag is set
  // in the caller's own hints and remains there after the call.
  if (host == nullptr && hints != nullptr) hints->ai_flags |= AI_PASSIVE;
  char service[128];
  snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
  struct addrinfo* result = nullptr;
  const int err = getaddrinfo(host, service, hints, &result);
  if (err != 0) return err;
  int rc = 0;
  // With a null dest the call only reports whether the name resolves.
  if (result != nullptr && dest != nullptr) {
    // Checked before copying, so a dest that is too small is left untouched rather than filled
    // with part of an address.
    if (destSize < result->ai_addrlen) {
      rc = EAI_BADFLAGS;
    } else {
      memcpy(dest, result->ai_addr, result->ai_addrlen);
    }
  }
  if (result) freeaddrinfo(result);
  return rc;
}

int sockaddrToHostPort(const struct sockaddr* addr, socklen_t len, char* host, size_t hostSize,
                       uint16_t* port) {
  char service[16];
  if (getnameinfo(addr, len, host, static_cast<socklen_t>(hostSize), service, sizeof(service),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return -1;
  // NI_NUMERICSERV makes the service text plain digits, so it converts directly to a port in host
  // byte order.
  if (port) *port = static_cast<uint16_t>(strtoul(service, nullptr, 10));
  return 0;
}

int sockaddrToString(const struct sockaddr* addr, socklen_t len, std::string& text, uint16_t* port) {
  char host[128];
  // On failure neither text nor port is changed, because the conversion returns before it stores
  // the port.
  if (sockaddrToHostPort(addr, len, host, sizeof(host), port) != 0) return -1;
  text = host;
  return 0;
}

int sockaddrToString(const struct sockaddr* addr, std::string& text, uint16_t* port) {
  return sockaddrToString(addr, static_cast<socklen_t>(sockaddrLength(addr)), text, port);
}

// Takes the port in host byte order. A family other than IPv4 or IPv6 returns -1 and leaves the
// address as it was.
int setSockaddrPort(uint16_t port, struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    reinterpret_cast<struct sockaddr_in*>(addr)->sin_port = htons(port);
  } else if (addr->sa_family == AF_INET6) {
    reinterpret_cast<struct sockaddr_in6*>(addr)->sin6_port = htons(port);
  } else {
    return -1;
  }
  return 0;
}

int sockaddrLength(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) return static_cast<int>(sizeof(struct sockaddr_in));
  if (addr->sa_family == AF_INET6) return static_cast<int>(sizeof(struct sockaddr_in6));
  return 128;
}

namespace {

// Callers pass AI_NUMERICHOST, which makes getaddrinfo reject names without any lookup, so success
// means the text is an address. out must offer the 128 bytes of a sockaddr_storage.
bool literalFamily(const char* host, int flags, int socktype, struct sockaddr_storage* out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = flags;
  hints.ai_socktype = socktype;
  return resolveAddress(host, 0, &hints, reinterpret_cast<struct sockaddr*>(out), 128) == 0;
}

}  // namespace

bool isIPv6Literal(const char* host) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  return literalFamily(host, AI_NUMERICHOST, 0, &ss) && ss.ss_family == AF_INET6;
}

bool isIpLiteral(const char* host) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  return literalFamily(host, AI_NUMERICHOST, 0, &ss);
}

bool isMulticastAddress(const char* host) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  if (!literalFamily(host, AI_NUMERICHOST | AI_ADDRCONFIG, SOCK_DGRAM, &ss)) return false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const struct sockaddr_in*>(&ss);
    // s_addr is in network byte order, so its first byte in memory is the first octet on any host.
    // The mask accepts 224 to 239: 239 is 0xef, and 0xef & 0xf0 is 0xe0.
    const uint8_t first = reinterpret_cast<const uint8_t*>(&a->sin_addr.s_addr)[0];
    return (first & 0xf0) == 0xe0;
  }
  if (ss.ss_family == AF_INET6) {
    return reinterpret_cast<const struct sockaddr_in6*>(&ss)->sin6_addr.s6_addr[0] == 0xff;
  }
  return false;
}

namespace {

// Copies at most size - 1 bytes and always terminates: "host" into 4 bytes becomes "hos". A null
// or zero-sized target is skipped, which is what makes the scheme optional in parseUrl.
void copyCut(char* dst, size_t size, const char* begin, size_t len) {
  if (dst == nullptr || size == 0) return;
  if (len > size - 1) len = size - 1;
  memcpy(dst, begin, len);
  dst[len] = '\0';
}

}  // namespace

int parseUrl(const char* url, char* scheme, size_t schemeSize, char* host, size_t hostSize,
             uint16_t* port) {
  if (url == nullptr || host == nullptr) return -1;
  const char* end = url + strlen(url);
  const char* rest = url;
  if (const char* sep = strstr(url, "://")) {
    copyCut(scheme, schemeSize, url, static_cast<size_t>(sep - url));
    rest = sep + 3;
  } else if (scheme != nullptr && schemeSize > 0) {
    scheme[0] = '\0';
  }
  const char* path = strchr(rest, '/');
  // Without a slash the host part runs to the end of the text. A colon counts as the port
  // separator only when it lies before path, so "host/a:b" has no port.
  if (path == nullptr) path = end;
  const char* portText = nullptr;
  if (const char* open = strchr(rest, '[')) {
    const char* close = strchr(open + 1, ']');
    if (close == nullptr) return -1;
    copyCut(host, hostSize, open + 1, static_cast<size_t>(close - open - 1));
    // The search starts at the closing bracket because the colons inside an IPv6 address are not
    // port separators.
    const char* colon = strchr(close, ':');
    if (colon != nullptr && colon < path) portText = colon + 1;
  } else {
    const char* colon = strchr(rest, ':');
    if (colon != nullptr && colon < path) {
      copyCut(host, hostSize, rest, static_cast<size_t>(colon - rest));
      portText = colon + 1;
    } else {
      copyCut(host, hostSize, rest, static_cast<size_t>(path - rest));
    }
  }
  // strtoul stops at the first character that is not a digit, so "5004/x" gives 5004. A URL
  // without a port reports 0.
  if (port != nullptr) *port = portText ? static_cast<uint16_t>(strtoul(portText, nullptr, 10)) : 0;
  return 0;
}

int setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK | O_ASYNC);
  return 0;
}

// Turns off the delay that gathers small writes into larger segments. The setsockopt result is
// passed on: 0, or -1 with errno set.
int setTcpNoDelay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

bool equalsIgnoreCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}
bool equalsIgnoreCase(const char* a, const std::string& b) { return strcasecmp(a, b.c_str()) == 0; }
bool equalsIgnoreCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
// Compares at most n characters, and texts that end earlier must end together. A negative n turns
// into a huge size_t, so the whole texts are compared.
bool equalsIgnoreCase(const char* a, const char* b, int n) {
  return strncasecmp(a, b, static_cast<size_t>(n)) == 0;
}
bool equalsIgnoreCase(const std::string& a, const std::string& b, int n) {
  return strncasecmp(a.c_str(), b.c_str(), static_cast<size_t>(n)) == 0;
}
bool equalsIgnoreCase(const char* a, const std::string& b, int n) {
  return strncasecmp(a, b.c_str(), static_cast<size_t>(n)) == 0;
}
bool equalsIgnoreCase(const std::string& a, const char* b, int n) {
  return strncasecmp(a.c_str(), b, static_cast<size_t>(n)) == 0;
}

// The test for the terminator comes first, so the scan stops there even when c is itself zero.
const char* skipChar(const char* s, char c) {
  while (*s != '\0' && *s == c) ++s;
  return s;
}

// end points one past the last character, and that position must be writable because the
// terminator may be stored there. For "ab  " with c a space, end moves from 4 to 2; a text made up
// of c alone becomes empty.
char* trimRight(char* s, char* end, char c) {
  while (end > s && end[-1] == c) --end;
  *end = '\0';
  return s;
}

char* trimRight(char* s, char c) { return trimRight(s, s + strlen(s), c); }

std::string& trimLeft(std::string& s, char c) {
  const size_t pos = s.find_first_not_of(c);
  // npos means the text holds nothing but c, or is empty, so everything is erased.
  s.erase(0, pos == std::string::npos ? s.size() : pos);
  return s;
}

std::string& trimRight(std::string& s, char c) {
  const size_t pos = s.find_last_not_of(c);
  // The last character to keep is at pos, so erasing starts one after it, or at 0 when nothing is
  // to be kept.
  s.erase(pos == std::string::npos ? 0 : pos + 1);
  return s;
}

namespace {

// An empty list yields no parts, and a delimiter at the very end adds none. Empty parts in between
// are kept: "a,,b" gives "a", "" and "b". Spaces are trimmed, but tabs stay.
std::vector<std::string> splitTrimmed(const std::string& list, char delim) {
  std::vector<std::string> parts;
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, delim)) {
    trimLeft(part, ' ');
    trimRight(part, ' ');
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool listContains(const std::string& list, const std::string& item, char delim) {
  for (const std::string& part : splitTrimmed(list, delim)) {
    // Whole parts are compared, so "gzip" is not found in "x-gzip". The item itself is not
    // trimmed, so one with outer spaces cannot match.
    if (equalsIgnoreCase(part, item)) return true;
  }
  return false;
}

// Removes every matching part, not just the first: taking "a" from "A, b ,a" leaves "b". The list
// is rewritten even without a match, and always with ", ", so "a;b" split at ';' comes back as "a,
// b".
bool listRemove(std::string& list, const std::string& item, char delim) {
  bool matched = false;
  std::string rebuilt;
  for (const std::string& part : splitTrimmed(list, delim)) {
    if (equalsIgnoreCase(part, item)) {
      matched = true;
      continue;
    }
    if (!rebuilt.empty()) rebuilt += ", ";
    rebuilt += part;
  }
  list = rebuilt;
  return matched;
}

int setThreadName(const char* name) { return prctl(PR_SET_NAME, name, 0, 0, 0); }

std::string executableDir() {
  char buf[1024];
  memset(buf, 0, sizeof(buf));
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "./";
  // readlink does not terminate its result, so the returned length sets the end of the string.
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path + "/";
  return path.substr(0, slash + 1);
}

namespace {

// Absolute, with every link resolved; empty when the path does not resolve.
std::string resolvedPath(const char* path) {
  // With a null buffer realpath allocates the result, which is freed once it has been copied.
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  free(resolved);
  return out;
}

// The main program is the module whose program headers the kernel passed in.
bool inMainProgram(const Dl_info& info) {
  // The program headers lie inside the main program's own mapping, so the module that dladdr finds
  // for them is the main program. Equal load bases mean the same module.
  const auto* phdr = reinterpret_cast<const void*>(getauxval(AT_PHDR));
  Dl_info program;
  return phdr != nullptr && dladdr(phdr, &program) != 0 && program.dli_fbase == info.dli_fbase;
}

// The file mapped at `base`, as the kernel names it (absolute, links
// resolved); empty when none is.
std::string mappedFile(const void* base) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(base);
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long begin = 0, end = 0;
    int pathAt = 0;
    // The skipped fields are permissions, offset, device and inode; %n then records where the path
    // begins. Neither %*s nor %n adds to the count, so 2 is full success, and pathAt stays 0 if
    // the line ends too early.
    if (sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &begin, &end, &pathAt) < 2 || pathAt == 0) continue;
    // The end address is exclusive, so an address equal to it belongs to a later mapping.
    if (at < begin || at >= end) continue;
    // Mappings without a file have no name or one such as "[stack]"; without a leading slash they
    // count as no file.
    return line[static_cast<size_t>(pathAt)] == '/' ? line.substr(static_cast<size_t>(pathAt)) : std::string();
  }
  return std::string();
}

}  // namespace

std::string modulePath(const void* address) {
  if (address == nullptr) return std::string();
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::string();
  // dli_fname is the name the loader was given (argv[0] for the main
  // program): it may be relative to a directory left since, or a link.
  std::string path;
  if (inMainProgram(info)) path = resolvedPath("/proc/self/exe");
  if (path.empty()) path = mappedFile(info.dli_fbase);
  // Last resort, since a relative name is resolved against the current directory, which may differ
  // from the one at load time.
  if (path.empty()) path = resolvedPath(info.dli_fname);
  return path;
}

std::string moduleDir() {
  // The function's own address identifies the module kev is linked into: the executable or a
  // shared library.
  const std::string path = modulePath(reinterpret_cast<const void*>(&moduleDir));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  // A module directly under the root keeps "/", as cutting at position 0 would give the empty
  // string that means unknown.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Draws 32-bit words and stores each with its low byte first, the same on any host byte order. For
// len 6 the first word fills bytes 0 to 3 and the two low bytes of a second word fill the rest.
size_t randomBytes(void* buf, size_t len) {
  std::random_device device("default");
  uint32_t seed = static_cast<uint32_t>(device()) % 2147483647u;
  // A purely multiplicative generator stays at zero once its state is zero, so 0 is replaced by 1.
  if (seed == 0) seed = 1;
  std::minstd_rand engine(seed);
  std::independent_bits_engine<std::minstd_rand, 16, uint32_t> bits(engine);
  auto word = [&bits]() {
    // Separate statements fix the order of the two draws; within one expression the compiler could
    // choose either order.
    const uint32_t high = bits();
    const uint32_t low = bits();
    return (high << 16) | low;
  };
  auto* out = static_cast<uint8_t*>(buf);
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const uint32_t w = word();
    for (int b = 0; b < 4; ++b) out[i + b] = static_cast<uint8_t>(w >> (8 * b));
  }
  if (i < len) {
    const uint32_t w = word();
    for (int b = 0; i < len; ++b, ++i) out[i] = static_cast<uint8_t>(w >> (8 * b));
  }
  return len;
}

}  // namespace kev
