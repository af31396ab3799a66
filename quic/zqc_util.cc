/*
 * Provides the shared helpers of the QUIC code: clocks, logging, a small printf dialect, random
 * bytes, varints, address text, a ring array and a growable buffer. A log call passes through a
 * global switch and a level filter, is formatted by the local printf into a stack buffer and ends
 * in the logger's callback; the random generator reports its failures the same way. The clock
 * hooks and the log switch are process-wide atomics, while the containers and the generator keep
 * their state in the object passed in and take no lock. Writers such as the varint and hex
 * functions do not check space, so the caller must provide it.
 */
#include "quic/zqc_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Clocks.
namespace {

uint64_t builtin_monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t builtin_realtime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

// Both clocks return microseconds and can be replaced at run time. The setters swap a null
// argument for the built-in function, so the loaded pointer can be called without a check.
std::atomic<zqc_now_fn> g_monotonic{builtin_monotonic};
std::atomic<zqc_now_fn> g_realtime{builtin_realtime};
// Starts off, so nothing is logged until one of the setters turns it on, whatever level a logger
// has.
std::atomic<bool> g_log_switch{false};

}  // namespace

uint64_t zqc_monotonic_now() { return g_monotonic.load(std::memory_order_relaxed)(); }
uint64_t zqc_realtime_now() { return g_realtime.load(std::memory_order_relaxed)(); }
void zqc_set_monotonic_now(zqc_now_fn fn) { g_monotonic = fn ? fn : builtin_monotonic; }
void zqc_set_realtime_now(zqc_now_fn fn) { g_realtime = fn ? fn : builtin_realtime; }

// Reads the system time directly rather than through g_realtime, so a replaced realtime clock does
// not change log timestamps. The text is local time with microseconds as six digits.
char* zqc_time_text(char* buf, size_t size) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  time_t sec = tv.tv_sec;
  localtime_r(&sec, &t);
  snprintf(buf, size, "%4d/%02d/%02d %02d:%02d:%02d %06ld", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           long(tv.tv_usec));
  return buf;
}

// ---------------------------------------------------------------------------
// Log events.
namespace {

struct EventInfo {
  const char* name;
  uint32_t level;
};

// Indexed by event number, so the rows must stay in the order of the event constants. The size
// assertion below catches a missing or extra row but not two swapped ones. A lower level is more
// severe, and an event passes when its level is not above the logger's.
const EventInfo kEvents[] = {
    {"server_listening", 4}, {"connection_started", 4}, {"connection_closed", 4},
    {"connection_id_updated", 5}, {"spin_bin_updated", 6},
    {"connection_state_updated", 5}, {"key_updated", 5}, {"key_retired", 5},
    {"version_information", 5}, {"alpn_information", 5},
    {"tra_parameters_set", 5}, {"tra_parameters_restored", 5},
    {"packet_sent", 6}, {"packet_received", 6}, {"packet_dropped", 6},
    {"packet_buffered", 6}, {"packets_acked", 6}, {"datagrams_sent", 5},
    {"datagrams_received", 5}, {"datagram_dropped", 6},
    {"stream_state_updated", 5}, {"frames_processed", 6}, {"data_moved", 6},
    {"stateless_reset", 5}, {"rec_parameters_set", 5},
    {"rec_metrics_updated", 5}, {"congestion_state_updated", 5},
    {"loss_timer_updated", 6}, {"packet_lost", 6},
    {"marked_for_retransmit", 6}, {"http_parameters_set", 5},
    {"http_parameters_restored", 5}, {"http_stream_type_set", 5},
    {"http_frame_created", 6}, {"http_frame_parsed", 5}, {"push_resolved", 6},
    {"http_setting_parsed", 5}, {"qpack_state_updated", 5},
    {"qpack_stream_state_updated", 5}, {"dynamic_table_updated", 6},
    {"headers_encoded", 6}, {"headers_decoded", 6},
    {"instruction_created", 6}, {"instruction_parsed", 6},
    {"report", 0}, {"fatal", 1}, {"error", 2}, {"warn", 3}, {"stats", 4},
    {"info", 5}, {"debug", 6},
};
static_assert(sizeof(kEvents) / sizeof(kEvents[0]) == 51);

}  // namespace

void zqc_log_switch_set(bool on) { g_log_switch = on; }
bool zqc_log_switch() { return g_log_switch.load(std::memory_order_relaxed); }
void zqc_log_switch_set_u32(uint32_t on) { g_log_switch = on != 0; }

// Numbers past the table are treated as debug events, both here and in the level lookup, so an
// unknown event cannot index out of the array.
const char* zqc_log_event_name(uint32_t event) {
  return event <= ZQC_LOG_EVENT_MAX ? kEvents[event].name : "debug";
}
uint32_t zqc_log_event_level(uint32_t event) {
  return event <= ZQC_LOG_EVENT_MAX ? kEvents[event].level : ZQC_LOG_DEBUG;
}

bool zqc_log_enabled(const zqc_logger_t* log, uint32_t event) {
  if (!log || !zqc_log_switch()) return false;
  if (!log->write && !log->write_stats) return false;
  return zqc_log_event_level(event) <= log->log_level;
}

// Builds the line as optional time, optional event name, connection id if set, function name, then
// the message. Text beyond ZQC_LOG_LINE_MAX is cut off.
void zqc_vlog(const zqc_logger_t* log, uint32_t event, const char* func,
              const char* fmt, va_list ap) {
  if (!zqc_log_enabled(log, event)) return;
  char line[ZQC_LOG_LINE_MAX];
  char* p = line;
  char* end = line + sizeof(line);
  if (log->log_timestamp) {
    char t[64];
    p = zqc_sprintf(p, end, "[%s] ", zqc_time_text(t, sizeof(t)));
  }
  if (log->log_level_name) p = zqc_sprintf(p, end, "[%s] ", zqc_log_event_name(event));
  if (log->scid[0])
    p = zqc_sprintf(p, end, "|scid:%s|%s", log->scid, func);
  else
    p = zqc_sprintf(p, end, "|%s", func);
  p = zqc_vsprintf(p, end, fmt, ap);
  size_t len = size_t(p - line);
  // The terminator is added only if a byte is left and is not counted in len. A line that fills
  // the buffer has none, so callbacks must go by the length.
  if (p < end) *p = '\0';
  uint32_t level = zqc_log_event_level(event);
  zqc_log_write_fn w = log->write;
  // Report and stats events prefer write_stats and fall back to write. With only write_stats set,
  // events of other levels find no callback and are dropped.
  if ((level == ZQC_LOG_REPORT || level == ZQC_LOG_STATS) && log->write_stats)
    w = log->write_stats;
  if (w) w(level, line, len, log->user_data);
}

void zqc_log(const zqc_logger_t* log, uint32_t event, const char* func,
             const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zqc_vlog(log, event, func, fmt, ap);
  va_end(ap);
}

// ---------------------------------------------------------------------------
// printf dialect.
namespace {

// Digits are produced from the lowest up, so they are stored backwards from the end of tmp; 32
// bytes hold the longest case, 20 decimal digits. The sign counts towards the width and goes
// before zeros but after spaces: -5 in width 4 gives "-005" or "  -5".
char* put_num(char* p, char* end, uint64_t ui, bool negative, int hex,
              size_t width, char pad) {
  char tmp[32];
  char* t = tmp + sizeof(tmp);
  const char* digits = hex == 2 ? "0123456789ABCDEF" : "0123456789abcdef";
  if (hex) {
    do { *--t = digits[ui & 0xf]; ui >>= 4; } while (ui);
  } else {
    do { *--t = char('0' + ui % 10); ui /= 10; } while (ui);
  }
  size_t len = size_t(tmp + sizeof(tmp) - t) + (negative ? 1 : 0);
  if (negative && pad == '0' && p < end) *p++ = '-';
  while (width > len && p < end) { *p++ = pad; --width; }
  if (negative && pad != '0' && p < end) *p++ = '-';
  while (t < tmp + sizeof(tmp) && p < end) *p++ = *t++;
  return p;
}

}  // namespace

// Returns the position after the last character and adds no terminator. Output stops at end. The
// loop test guarantees one free byte when a conversion starts, which is why the single-character
// conversions write without their own check.
char* zqc_vsprintf(char* buf, char* end, const char* fmt, va_list ap) {
  char* p = buf;
  while (*fmt && p < end) {
    if (*fmt != '%') { *p++ = *fmt++; continue; }
    ++fmt;
    char pad = ' ';
    if (*fmt == '0') { pad = '0'; ++fmt; }
    size_t width = 0;
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + size_t(*fmt++ - '0');
    bool is_unsigned = false;
    int hex = 0;
    size_t slen = SIZE_MAX;
    size_t frac = 6;
    bool frac_set = false;
    // Modifiers may be combined before the conversion letter. Here u and x are not conversions
    // themselves: an unsigned 32-bit value is %ud or %xd, a 64-bit one %uz. A star takes a size_t
    // argument, and it must come before the converted value in the argument list.
    for (;;) {
      char c = *fmt;
      if (c == 'u') { is_unsigned = true; ++fmt; }
      else if (c == 'x') { hex = 1; is_unsigned = true; ++fmt; }
      else if (c == 'X') { hex = 2; is_unsigned = true; ++fmt; }
      else if (c == 'm') { width = 20; ++fmt; }
      else if (c == '*') { slen = va_arg(ap, size_t); ++fmt; }
      else if (c == '.') {
        ++fmt;
        frac = 0;
        frac_set = true;
        while (*fmt >= '0' && *fmt <= '9') frac = frac * 10 + size_t(*fmt++ - '0');
      } else break;
    }
    (void)frac_set;
    char conv = *fmt;
    if (!conv) break;
    ++fmt;
    switch (conv) {
      case 'd': case 'D': {
        if (is_unsigned) {
          p = put_num(p, end, va_arg(ap, uint32_t), false, hex, width, pad);
        } else {
          int32_t v = va_arg(ap, int32_t);
          // Widening to 64 bits before negating keeps the smallest int32_t from overflowing.
          p = put_num(p, end, v < 0 ? uint64_t(-int64_t(v)) : uint64_t(v), v < 0, 0, width, pad);
        }
        break;
      }
      case 'i': case 'l': case 'L': case 'z': {
        if (is_unsigned) {
          p = put_num(p, end, va_arg(ap, uint64_t), false, hex, width, pad);
        } else {
          int64_t v = va_arg(ap, int64_t);
          // Negates in unsigned arithmetic, because negating the smallest int64_t as a signed
          // value would overflow.
          uint64_t m = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
          p = put_num(p, end, m, v < 0, 0, width, pad);
        }
        break;
      }
      case 'O': case 'P': case 'T': case 'r': {
        int64_t v = va_arg(ap, int64_t);
        uint64_t m = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        p = put_num(p, end, m, v < 0, 0, width, pad);
        break;
      }
      case 'p':
        p = put_num(p, end, uint64_t(uintptr_t(va_arg(ap, void*))), false, 2, 16, '0');
        break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (!s) s = "(null)";
        for (size_t i = 0; s[i] && i < slen && p < end; ++i) *p++ = s[i];
        break;
      }
      case 'V': {
        // The argument must point to an object laid out like this, length first and data pointer
        // second. The text needs no terminator, and a null argument prints nothing.
        struct Str { size_t len; const char* data; };
        const Str* s = va_arg(ap, const Str*);
        for (size_t i = 0; s && i < s->len && p < end; ++i) *p++ = s->data[i];
        break;
      }
      case 'c': *p++ = char(va_arg(ap, int)); break;
      case 'f': {
        double d = va_arg(ap, double);
        // The sign is kept apart from the integer part, so -0.25 still prints its minus although
        // that part is 0.
        bool neg = d < 0;
        if (neg) d = -d;
        uint64_t scale = 1;
        for (size_t i = 0; i < frac && i < 18; ++i) scale *= 10;
        uint64_t ip = uint64_t(d);
        uint64_t fp = uint64_t((d - double(ip)) * double(scale) + 0.5);
        // Rounding can carry into the integer part. For 2.9996 with %.3f, the fraction becomes
        // 1000 at scale 1000, so the result is 3 and 0, printed as "3.000".
        if (fp >= scale) { ++ip; fp -= scale; }
        p = put_num(p, end, ip, neg, 0, width, pad);
        if (frac && p < end) {
          *p++ = '.';
          p = put_num(p, end, fp, false, 0, frac, '0');
        }
        break;
      }
      case 'N': *p++ = '\n'; break;
      case 'Z': *p++ = '\0'; break;
      case '%': *p++ = '%'; break;
      default: *p++ = conv; break;
    }
  }
  return p;
}

char* zqc_sprintf(char* buf, char* end, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* p = zqc_vsprintf(buf, end, fmt, ap);
  va_end(ap);
  return p;
}

// ---------------------------------------------------------------------------
// Random bytes.
zqc_random_gen_t* zqc_random_gen_create(const zqc_logger_t* log) {
  auto* g = new (std::nothrow) zqc_random_gen_t;
  // Only the pointer is kept and later calls log through it, so the logger must outlive the
  // generator.
  if (g) g->log = log;
  return g;
}

void zqc_random_gen_destroy(zqc_random_gen_t* gen) {
  if (!gen) return;
  if (gen->fd >= 0) close(gen->fd);
  delete gen;
}

int zqc_get_random(zqc_random_gen_t* gen, uint8_t* out, size_t len) {
  // Serves from the pool while more than len bytes remain. An exact fit already goes to a refill,
  // which replaces the whole pool including any leftover bytes.
  if (gen->end - gen->pos > len) {
    memcpy(out, gen->pool + gen->pos, len);
    gen->pos += len;
    return 0;
  }
  if (len > ZQC_RANDOM_POOL_SIZE) {
    // Larger than the pool: fill in pieces.
    while (len) {
      // Half a pool is never larger than the pool, so the nested call does not come back into this
      // branch. If a later piece fails, out is already partly written and the caller must discard
      // it.
      size_t n = len > ZQC_RANDOM_POOL_SIZE / 2 ? ZQC_RANDOM_POOL_SIZE / 2 : len;
      if (zqc_get_random(gen, out, n) != 0) return -1;
      out += n;
      len -= n;
    }
    return 0;
  }
  if (gen->fd < 0) {
    gen->fd = open("/dev/urandom", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (gen->fd < 0) {
      ZQC_LOG_WRN(gen->log, "|random|can not open /dev/urandom|\n");
      return -1;
    }
  }
  size_t got = 0;
  while (got < ZQC_RANDOM_POOL_SIZE) {
    ssize_t n = read(gen->fd, gen->pool + got, ZQC_RANDOM_POOL_SIZE - got);
    if (n > 0) { got += size_t(n); continue; }
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so this means no more bytes for now. It is not an error in
    // itself: the check after the loop decides whether enough arrived.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ZQC_LOG_WRN(gen->log, "|random|fail to read bytes from /dev/urandom|");
    close(gen->fd);
    // Marks the descriptor as closed, so the next refill opens the device again and destroy does
    // not close it twice.
    gen->fd = -1;
    break;
  }
  if (got < len) {
    // The reads have overwritten the pool, so the old positions no longer describe its contents
    // and are reset to empty.
    gen->pos = gen->end = 0;
    ZQC_LOG_WRN(gen->log, "|random|can not generate rand buf|%uz|%uz|", uint64_t(got), uint64_t(len));
    return -1;
  }
  memcpy(out, gen->pool, len);
  // The first len bytes have just been handed out, so the next call starts after them.
  gen->pos = len;
  gen->end = got;
  return 0;
}

// ---------------------------------------------------------------------------
// Varints.
int zqc_vint_decode(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  if (p >= end) return -1;
  // The top two bits of the first byte give the length as a power of two, the other six start the
  // value. For 44b0, 0x44 >> 6 is 1, so two bytes, and 0x04 followed by 0xb0 gives 1200. Longer
  // forms than necessary are accepted, and the return value tells the caller how far to advance.
  size_t len = size_t(1) << (p[0] >> 6);
  if (size_t(end - p) < len) return -1;
  uint64_t v = p[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | p[i];
  *out = v;
  return int(len);
}

size_t zqc_vint_len(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1ull << 30)) return 4;
  return 8;
}

// Writes v in exactly len bytes, which may be more than it needs: 5 in two bytes is 40 05. This
// suits a length field whose size is fixed before its value is known. Returns null, with nothing
// written, if v does not fit or len is not 1, 2, 4 or 8.
uint8_t* zqc_vint_encode_len(uint8_t* p, uint64_t v, size_t len) {
  if (v > ZQC_VARINT_MAX) return nullptr;
  uint8_t prefix;
  switch (len) {
    case 1: if (v >= 64) return nullptr; prefix = 0x00; break;
    case 2: if (v >= 16384) return nullptr; prefix = 0x40; break;
    case 4: if (v >= (1ull << 30)) return nullptr; prefix = 0x80; break;
    case 8: prefix = 0xc0; break;
    default: return nullptr;
  }
  for (size_t i = len; i-- > 0;) { p[i] = uint8_t(v & 0xff); v >>= 8; }
  p[0] |= prefix;
  return p + len;
}

uint8_t* zqc_vint_encode(uint8_t* p, uint64_t v) {
  return zqc_vint_encode_len(p, v, zqc_vint_len(v));
}

// Writes two characters per input byte and no terminator, and returns the end so that the caller
// can continue from there.
char* zqc_hex_dump(char* out, const uint8_t* in, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    *out++ = kHex[in[i] >> 4];
    *out++ = kHex[in[i] & 0xf];
  }
  return out;
}

// The result stays "-" for a null pointer, an unsupported family or a length too short for its
// family. The length is tested before the family is read.
zqc_addr_text_t zqc_addr_text(const void* addr, size_t len) {
  zqc_addr_text_t t;
  strcpy(t.s, "-");
  if (!addr) return t;
  const auto* sa = static_cast<const sockaddr*>(addr);
  char host[INET6_ADDRSTRLEN];
  if (len >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host)))
      snprintf(t.s, sizeof(t.s), "%s:%u", host, unsigned(ntohs(in->sin_port)));
  } else if (len >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host)))
      snprintf(t.s, sizeof(t.s), "[%s]:%u", host, unsigned(ntohs(in6->sin6_port)));
  }
  return t;
}

// ---------------------------------------------------------------------------
// Ring array.
namespace {
size_t round_pow2(size_t n) {
  size_t c = 1;
  while (c < n) c <<= 1;
  return c;
}
}  // namespace

zqc_ring_array_t* zqc_ring_array_create(size_t capacity, size_t elem_size) {
  // Above 2^63 no power of two fits in size_t, so rounding up could not finish.
  if (capacity > (size_t(1) << 63) || elem_size == 0) return nullptr;
  size_t cap = round_pow2(capacity ? capacity : 1);
  auto* ra = new (std::nothrow) zqc_ring_array_t;
  if (!ra) return nullptr;
  ra->buf = static_cast<uint8_t*>(calloc(cap, elem_size));
  if (!ra->buf) { delete ra; return nullptr; }
  ra->elem_size = elem_size;
  ra->capacity = cap;
  ra->mask = cap - 1;
  return ra;
}

void zqc_ring_array_destroy(zqc_ring_array_t* ra) {
  if (!ra) return;
  free(ra->buf);
  delete ra;
}

void* zqc_ring_array_get(zqc_ring_array_t* ra, size_t i) {
  if (i >= ra->count) return nullptr;
  // Capacity is a power of two, so the mask does the wrap-around. With capacity 4 and front 3,
  // element 2 is in slot 5 & 3 = 1.
  return ra->buf + ((ra->front + i) & ra->mask) * ra->elem_size;
}
size_t zqc_ring_array_count(const zqc_ring_array_t* ra) { return ra->count; }
bool zqc_ring_array_full(const zqc_ring_array_t* ra) { return ra->count == ra->capacity; }
void* zqc_ring_array_front(zqc_ring_array_t* ra) { return zqc_ring_array_get(ra, 0); }

// Returns the new slot for the caller to fill, or null when full, since the array does not grow by
// itself. A reused slot still holds the bytes of its former element.
void* zqc_ring_array_push_back(zqc_ring_array_t* ra) {
  if (zqc_ring_array_full(ra)) return nullptr;
  ++ra->count;
  return zqc_ring_array_get(ra, ra->count - 1);
}

void* zqc_ring_array_push_front(zqc_ring_array_t* ra) {
  if (zqc_ring_array_full(ra)) return nullptr;
  // Adding capacity - 1 steps back by one without going below zero: from front 0 with capacity 8,
  // the new front is slot 7.
  ra->front = (ra->front + ra->capacity - 1) & ra->mask;
  ++ra->count;
  return zqc_ring_array_get(ra, 0);
}

int zqc_ring_array_pop_front(zqc_ring_array_t* ra) {
  if (!ra->count) return -1;
  ra->front = (ra->front + 1) & ra->mask;
  --ra->count;
  return 0;
}

int zqc_ring_array_pop_back(zqc_ring_array_t* ra) {
  if (!ra->count) return -1;
  --ra->count;
  return 0;
}

// Keeps the first n elements. The new count must be smaller than the current one; an equal count
// also returns -1.
int zqc_ring_array_truncate(zqc_ring_array_t* ra, size_t n) {
  if (n >= ra->count) return -1;
  ra->count = n;
  return 0;
}

// Only grows: a smaller request that still holds the elements returns 0 and changes nothing.
// Growing copies them in logical order to the start of the new block, so slots 3, 0, 1 become 0,
// 1, 2, and pointers obtained earlier become invalid.
int zqc_ring_array_resize(zqc_ring_array_t* ra, size_t n) {
  if (n < ra->count) return ZQC_EPARAM;
  if (ra->capacity >= n) return 0;
  size_t cap = round_pow2(n);
  auto* nb = static_cast<uint8_t*>(calloc(cap, ra->elem_size));
  if (!nb) return ZQC_ENOMEM;
  for (size_t i = 0; i < ra->count; ++i)
    memcpy(nb + i * ra->elem_size, zqc_ring_array_get(ra, i), ra->elem_size);
  free(ra->buf);
  ra->buf = nb;
  ra->capacity = cap;
  ra->mask = cap - 1;
  ra->front = 0;
  return 0;
}

void zqc_ring_array_clear(zqc_ring_array_t* ra) {
  ra->count = 0;
  ra->front = 0;
}

// ---------------------------------------------------------------------------
// Growable buffer.
zqc_var_buf_t* zqc_var_buf_create_with_limit(size_t size, size_t limit) {
  // A zero size becomes one byte before the limit is checked, so creation with a limit of 0 fails.
  if (size == 0) size = 1;
  if (size > limit) return nullptr;
  auto* b = new (std::nothrow) zqc_var_buf_t;
  if (!b) return nullptr;
  b->data = static_cast<uint8_t*>(malloc(size));
  if (!b->data) { delete b; return nullptr; }
  b->capacity = size;
  b->limit = limit;
  return b;
}

zqc_var_buf_t* zqc_var_buf_create(size_t size) {
  return zqc_var_buf_create_with_limit(size, SIZE_MAX);
}

int zqc_var_buf_set_limit(zqc_var_buf_t* b, size_t limit) {
  if (limit < b->length) return -1;
  b->limit = limit;
  if (b->capacity > limit && limit > 0) {
    auto* nd = static_cast<uint8_t*>(realloc(b->data, limit));
    // A failed shrink is not reported, as the old block and its capacity are still valid.
    if (nd) { b->data = nd; b->capacity = limit; }
  }
  return 0;
}

int zqc_var_buf_reserve(zqc_var_buf_t* b, size_t n) {
  // Checked first, because the sum below could wrap around and look small enough.
  if (n > SIZE_MAX - b->length) return ZQC_ENOMEM;
  size_t need = b->length + n;
  if (need <= b->capacity) return 0;
  if (need > b->limit) return ZQC_ENOMEM;
  size_t cap = round_pow2(need);
  // Growth doubles but stops at the limit: a need of 150 rounds to 256 and becomes 200 under a
  // limit of 200. A failed realloc leaves the contents as they were.
  if (cap > b->limit) cap = b->limit;
  auto* nd = static_cast<uint8_t*>(realloc(b->data, cap));
  if (!nd) return ZQC_ENOMEM;
  b->data = nd;
  b->capacity = cap;
  return 0;
}

// Reserving may move the block, so p must not point into this buffer. Nothing is appended on
// failure.
int zqc_var_buf_append(zqc_var_buf_t* b, const uint8_t* p, size_t n) {
  int r = zqc_var_buf_reserve(b, n);
  if (r) return r;
  if (n) memcpy(b->data + b->length, p, n);
  b->length += n;
  return 0;
}

// Drops the bytes already consumed and moves the rest to a new block: length 100 with 70 consumed
// leaves 30 bytes in a capacity of 32. The old block is released only after the copy, so a failed
// allocation changes nothing.
int zqc_var_buf_compact(zqc_var_buf_t* b) {
  size_t left = b->length - b->consumed;
  size_t cap = round_pow2(left ? left : 1);
  auto* nd = static_cast<uint8_t*>(malloc(cap));
  if (!nd) return ZQC_ENOMEM;
  if (left) memcpy(nd, b->data + b->consumed, left);
  free(b->data);
  b->data = nd;
  b->capacity = cap;
  b->length = left;
  b->consumed = 0;
  return 0;
}

// Hands the block to the caller, who must release it with free(). The length covers the consumed
// bytes too, as the pointer is the start of the block. The emptied object can be appended to again
// and still has to be destroyed.
uint8_t* zqc_var_buf_take(zqc_var_buf_t* b, size_t* len) {
  uint8_t* d = b->data;
  *len = b->length;
  b->data = nullptr;
  b->capacity = b->length = b->consumed = 0;
  return d;
}

// Keeps the block and its capacity for reuse.
void zqc_var_buf_clear(zqc_var_buf_t* b) {
  b->length = b->consumed = 0;
  b->finished = false;
}

void zqc_var_buf_destroy(zqc_var_buf_t* b) {
  if (!b) return;
  free(b->data);
  delete b;
}
