// Free utility functions of kev: clocks and time text, bit scans, socket
// addresses and URLs, socket options, strings, threads and modules, random
// bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

struct addrinfo;

namespace kev {

// Steady clock in whole milliseconds.
uint64_t nowMs();
// now - mark when that is not negative; otherwise moves mark to now and
// returns 0.
uint64_t elapsedMs(uint64_t now, uint64_t& mark);
// "%FT%T.mmm" then "Z" (utc) or the local "%z".
std::string formatTime(std::chrono::system_clock::time_point t, bool utc);
std::string nowString(bool utc);

// Position of the lowest set bit; -1 for 0.
int lowestBit32(uint32_t v);
int lowestBit64(uint64_t v);

// family: 0 any, 1 IPv4, 2 IPv6 (link-local fe80::/9 skipped). -1 on failure.
int getHostAddress(const char* host, char* buf, size_t bufSize, int family);
// getaddrinfo of host:port; copies the first address into dest. Returns the
// getaddrinfo error, -1 when dest is too small, 0 otherwise.
int resolveAddress(const char* host, uint16_t port, struct addrinfo* hints, struct sockaddr* dest,
                   size_t destSize);
int sockaddrToHostPort(const struct sockaddr* addr, socklen_t len, char* host, size_t hostSize,
                       uint16_t* port);
int sockaddrToString(const struct sockaddr* addr, socklen_t len, std::string& text, uint16_t* port);
int sockaddrToString(const struct sockaddr* addr, std::string& text, uint16_t* port);
int setSockaddrPort(uint16_t port, struct sockaddr* addr);
// 16 for AF_INET, 28 for AF_INET6, 128 otherwise.
int sockaddrLength(const struct sockaddr* addr);
bool isIPv6Literal(const char* host);
bool isIpLiteral(const char* host);
bool isMulticastAddress(const char* host);
// scheme://host:port/path, [v6]:port forms; -1 on null input or a missing "]".
int parseUrl(const char* url, char* scheme, size_t schemeSize, char* host, size_t hostSize,
             uint16_t* port);
// Adds O_NONBLOCK and O_ASYNC; always 0.
int setNonBlocking(int fd);
int setTcpNoDelay(int fd);

bool equalsIgnoreCase(const char* a, const char* b);
bool equalsIgnoreCase(const std::string& a, const std::string& b);
bool equalsIgnoreCase(const char* a, const std::string& b);
bool equalsIgnoreCase(const std::string& a, const char* b);
bool equalsIgnoreCase(const char* a, const char* b, int n);
bool equalsIgnoreCase(const std::string& a, const std::string& b, int n);
bool equalsIgnoreCase(const char* a, const std::string& b, int n);
bool equalsIgnoreCase(const std::string& a, const char* b, int n);
// First position not holding c (the terminating zero at the latest).
const char* skipChar(const char* s, char c);
// Moves end back over trailing c and terminates the text there.
char* trimRight(char* s, char* end, char c);
char* trimRight(char* s, char c);
std::string& trimLeft(std::string& s, char c);
std::string& trimRight(std::string& s, char c);
// Parts split at delim and trimmed of spaces, compared ignoring case.
bool listContains(const std::string& list, const std::string& item, char delim);
// Drops matching parts; the rest is joined with ", ".
bool listRemove(std::string& list, const std::string& item, char delim);

// Names the calling thread (at most 15 characters kept).
int setThreadName(const char* name);
// Directory of the running executable with a trailing "/"; "./" if unknown.
std::string executableDir();
// Absolute path, links resolved, of the module holding the address,
// whatever name and working directory the program was started with; empty
// for null or unknown.
std::string modulePath(const void* address);
// Directory (no trailing "/") of the module holding kev; empty if unknown.
std::string moduleDir();
// Pseudo-random bytes (minimal-standard generator seeded from
// std::random_device); returns len.
size_t randomBytes(void* buf, size_t len);

}  // namespace kev
