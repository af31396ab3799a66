// Foundations of the QUIC library: result codes, clocks, the log writer and
// its printf dialect, random bytes, variable-length integers, hex text and
// small containers (intrusive lists, ring array, growable buffer).
//
// The library is procedural: plain records and zqc_ functions returning 0 or
// a negative ZQC_E* code. Nothing here locks; everything runs on the thread
// that drives the owning engine. The clock hooks and the log switch are
// process-wide and set before engines run.
#ifndef VELA_QUIC_ZQC_UTIL_H_
#define VELA_QUIC_ZQC_UTIL_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Result codes (-6xx transport and interface, -7xx TLS and crypto).
enum : int {
  ZQC_OK = 0,
  ZQC_ERR = -1,
  ZQC_ENOBUF = -600,          // no room in the output buffer
  ZQC_EVINTREAD = -601,       // an integer runs past the end
  ZQC_EEMPTY_RECORD = -602,   // empty receive record
  ZQC_ENOMEM = -603,          // allocation failed
  ZQC_EPACKET = -604,         // malformed or unacceptable packet
  ZQC_ENOT_FOUND = -608,      // hash key not present
  ZQC_ENEGOTIATE = -609,      // no common version / text formatting failed
  ZQC_EQUEUE_FULL = -610,     // send queue at its packet limit
  ZQC_EPARAM = -611,          // bad argument
  ZQC_ESTATE = -612,          // wrong connection state
  ZQC_ESTREAM_FRAMES = -613,  // fourth STREAM frame in one packet
  ZQC_EILLEGAL = -614,        // a field value is not acceptable
  ZQC_EHP = -621,             // header protection failed
  ZQC_ENO_PACKET = -624,      // no packet could be obtained
  ZQC_EVERSION = -629,        // version not supported
  ZQC_ENO_UNUSED_CID = -634,
  ZQC_ECID_NOT_IN_SET = -635,
  ZQC_ELENGTH = -636,         // a declared length exceeds the bytes left
  ZQC_ECID_STATE = -637,      // backward cid state change
  ZQC_ECID_LIMIT = -638,      // active connection id limit reached
  ZQC_EMP_VERSION = -657,     // frame absent in the multipath version
  ZQC_ECRYPTO_PARAM = -700,
  ZQC_ETP_BUF = -702,         // transport parameters: buffer too small
  ZQC_ETP = -715,             // transport parameter error
  ZQC_EENCRYPT = -736,
  ZQC_EDECRYPT = -737,
  ZQC_EDERIVE = -741,
  ZQC_EKEY_UPDATE = -744,
};

// QUIC transport error codes (RFC 9000 §20) used by the library.
enum : uint64_t {
  ZQC_TRA_NO_ERROR = 0x0,
  ZQC_TRA_INTERNAL_ERROR = 0x1,
  ZQC_TRA_FLOW_CONTROL_ERROR = 0x3,
  ZQC_TRA_FRAME_ENCODING_ERROR = 0x7,
  ZQC_TRA_TRANSPORT_PARAMETER_ERROR = 0x8,
  ZQC_TRA_PROTOCOL_VIOLATION = 0xa,
  ZQC_TRA_CRYPTO_ERROR_BASE = 0x100,
};

// ---------------------------------------------------------------------------
// Clocks. Microseconds. Timers use the monotonic source; the real-time source
// is the wall clock. Both can be replaced process-wide (engine callbacks).
using zqc_now_fn = uint64_t (*)();
uint64_t zqc_monotonic_now();
uint64_t zqc_realtime_now();
// Null restores the built-in source.
void zqc_set_monotonic_now(zqc_now_fn fn);
void zqc_set_realtime_now(zqc_now_fn fn);
// Local time "yyyy/mm/dd hh:mm:ss uuuuuu" into buf; returns buf.
char* zqc_time_text(char* buf, size_t size);

// ---------------------------------------------------------------------------
// Logging.
enum zqc_log_level_t : uint32_t {
  ZQC_LOG_REPORT = 0,
  ZQC_LOG_FATAL = 1,
  ZQC_LOG_ERROR = 2,
  ZQC_LOG_WARN = 3,
  ZQC_LOG_STATS = 4,
  ZQC_LOG_INFO = 5,
  ZQC_LOG_DEBUG = 6,
};
// Events 0..43 are qlog names; 44 + level are the plain levels.
inline constexpr uint32_t ZQC_LOG_EVENT_LEVEL_BASE = 44;
inline constexpr uint32_t ZQC_LOG_EVENT_MAX = 50;
inline constexpr size_t ZQC_LOG_LINE_MAX = 2048;

using zqc_log_write_fn = void (*)(uint32_t level, const char* text, size_t len,
                                  void* user_data);

struct zqc_logger_t {
  uint32_t log_level = ZQC_LOG_WARN;
  uint64_t log_events = 1;
  uint64_t log_timestamp = 1;
  uint64_t log_level_name = 1;
  char scid[41] = {0};  // hex of the connection's scid; empty for an engine
  zqc_log_write_fn write = nullptr;
  zqc_log_write_fn write_stats = nullptr;
  void* user_data = nullptr;
};

// Process-wide switch; off until the embedder sets it.
void zqc_log_switch_set(bool on);
bool zqc_log_switch();
void zqc_log_switch_set_u32(uint32_t on);
// Name and level of an event number (numbers above 50 count as level 6).
const char* zqc_log_event_name(uint32_t event);
uint32_t zqc_log_event_level(uint32_t event);
// True when a line of `event` would be written by `log`.
bool zqc_log_enabled(const zqc_logger_t* log, uint32_t event);
// Writes one line (see zqc_log_fmt for the format dialect).
void zqc_log(const zqc_logger_t* log, uint32_t event, const char* func,
             const char* fmt, ...);
void zqc_vlog(const zqc_logger_t* log, uint32_t event, const char* func,
              const char* fmt, va_list ap);

// The library's printf dialect. Conversions: "%d" 32-bit, "%i"/"%l"/"%L"/"%z"
// 64-bit (modifier "u" unsigned, "x"/"X" hex), "%p" pointer as 16 upper-case
// hex digits, "%s" (with "%*s" taking a size_t length), "%c", "%f" with
// ".N" fraction digits, "%N" newline, "%Z" NUL, "%%"; "0" and width digits pad;
// "m" sets width 20 for "i". Returns the end of the written text (never past
// end; the caller terminates).
char* zqc_vsprintf(char* buf, char* end, const char* fmt, va_list ap);
char* zqc_sprintf(char* buf, char* end, const char* fmt, ...);

#define ZQC_LOG_AT(logger, level, ...)                                         \
  do {                                                                         \
    const zqc_logger_t* zqc_l_ = (logger);                                     \
    if (zqc_l_ && zqc_log_enabled(zqc_l_, ZQC_LOG_EVENT_LEVEL_BASE + (level))) \
      zqc_log(zqc_l_, ZQC_LOG_EVENT_LEVEL_BASE + (level), __func__,            \
              __VA_ARGS__);                                                    \
  } while (0)
#define ZQC_LOG_ERR(logger, ...) ZQC_LOG_AT(logger, ZQC_LOG_ERROR, __VA_ARGS__)
#define ZQC_LOG_WRN(logger, ...) ZQC_LOG_AT(logger, ZQC_LOG_WARN, __VA_ARGS__)
#define ZQC_LOG_STAT(logger, ...) ZQC_LOG_AT(logger, ZQC_LOG_STATS, __VA_ARGS__)
#define ZQC_LOG_INF(logger, ...) ZQC_LOG_AT(logger, ZQC_LOG_INFO, __VA_ARGS__)
#define ZQC_LOG_DBG(logger, ...) ZQC_LOG_AT(logger, ZQC_LOG_DEBUG, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Random bytes: a 4096-byte pool refilled from /dev/urandom.
inline constexpr size_t ZQC_RANDOM_POOL_SIZE = 4096;
struct zqc_random_gen_t {
  uint8_t pool[ZQC_RANDOM_POOL_SIZE];
  size_t pos = 0;  // next unused byte
  size_t end = 0;  // end of valid bytes
  int fd = -1;
  const zqc_logger_t* log = nullptr;
};
zqc_random_gen_t* zqc_random_gen_create(const zqc_logger_t* log);
void zqc_random_gen_destroy(zqc_random_gen_t* gen);
// 0, or -1 when /dev/urandom fails.
int zqc_get_random(zqc_random_gen_t* gen, uint8_t* out, size_t len);

// ---------------------------------------------------------------------------
// Variable-length integers (RFC 9000 §16).
inline constexpr uint64_t ZQC_VARINT_MAX = (1ull << 62) - 1;
// Bytes used (1, 2, 4, 8), or -1 when the buffer is too short.
int zqc_vint_decode(const uint8_t* p, const uint8_t* end, uint64_t* out);
// Encoded size of `v` (1, 2, 4 or 8; 8 also for values above the maximum).
size_t zqc_vint_len(uint64_t v);
// Writes the shortest encoding; returns the end, or null above ZQC_VARINT_MAX.
uint8_t* zqc_vint_encode(uint8_t* p, uint64_t v);
// Writes `v` in exactly `len` bytes (1, 2, 4, 8); null when it does not fit.
uint8_t* zqc_vint_encode_len(uint8_t* p, uint64_t v, size_t len);

// Lower-case hex of `len` bytes into out (2*len chars, no NUL); returns end.
char* zqc_hex_dump(char* out, const uint8_t* in, size_t len);

// "host:port" ("[host]:port" for IPv6) of a socket address, for log lines;
// "-" when absent or of another family. Lives to the end of the expression.
struct zqc_addr_text_t {
  char s[64];
};
zqc_addr_text_t zqc_addr_text(const void* addr, size_t len);

// Big-endian helpers.
inline void zqc_put_u16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xff; }
inline void zqc_put_u32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24; p[1] = (v >> 16) & 0xff; p[2] = (v >> 8) & 0xff; p[3] = v & 0xff;
}
inline uint32_t zqc_get_u32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t zqc_get_u16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// ---------------------------------------------------------------------------
// Intrusive circular doubly linked list. The head's `prev` is the last
// element and its `next` the first; insertion is at the tail.
struct zqc_list_head_t {
  zqc_list_head_t* prev;
  zqc_list_head_t* next;
};
inline void zqc_list_init(zqc_list_head_t* h) { h->prev = h->next = h; }
inline bool zqc_list_empty(const zqc_list_head_t* h) { return h->next == h; }
inline void zqc_list_add_tail(zqc_list_head_t* n, zqc_list_head_t* h) {
  n->prev = h->prev; n->next = h; h->prev->next = n; h->prev = n;
}
inline void zqc_list_add_head(zqc_list_head_t* n, zqc_list_head_t* h) {
  n->next = h->next; n->prev = h; h->next->prev = n; h->next = n;
}
inline void zqc_list_del(zqc_list_head_t* n) {
  n->prev->next = n->next; n->next->prev = n->prev; n->prev = n->next = nullptr;
}
inline bool zqc_list_linked(const zqc_list_head_t* n) { return n->next != nullptr; }
// Each head's links point back to it.
inline bool zqc_list_consistent(const zqc_list_head_t* h) {
  return h->next->prev == h && h->prev->next == h;
}
#define ZQC_CONTAINER_OF(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))
// Iteration safe against removal of the current node.
#define ZQC_LIST_FOR_EACH_SAFE(pos, tmp, head) \
  for (pos = (head)->next, tmp = pos->next; pos != (head); pos = tmp, tmp = pos->next)

// ---------------------------------------------------------------------------
// Ring array of fixed-size elements, capacity a power of two.
struct zqc_ring_array_t {
  uint8_t* buf = nullptr;
  size_t elem_size = 0;
  size_t capacity = 0;
  size_t count = 0;
  size_t front = 0;
  size_t mask = 0;
};
zqc_ring_array_t* zqc_ring_array_create(size_t capacity, size_t elem_size);
void zqc_ring_array_destroy(zqc_ring_array_t* ra);
void* zqc_ring_array_get(zqc_ring_array_t* ra, size_t i);  // from the front
size_t zqc_ring_array_count(const zqc_ring_array_t* ra);
bool zqc_ring_array_full(const zqc_ring_array_t* ra);
void* zqc_ring_array_front(zqc_ring_array_t* ra);
void* zqc_ring_array_push_back(zqc_ring_array_t* ra);   // slot or null
void* zqc_ring_array_push_front(zqc_ring_array_t* ra);  // slot or null
int zqc_ring_array_pop_front(zqc_ring_array_t* ra);     // 0 or -1
int zqc_ring_array_pop_back(zqc_ring_array_t* ra);      // 0 or -1
int zqc_ring_array_truncate(zqc_ring_array_t* ra, size_t n);
int zqc_ring_array_resize(zqc_ring_array_t* ra, size_t n);
void zqc_ring_array_clear(zqc_ring_array_t* ra);

// ---------------------------------------------------------------------------
// Growable byte buffer with an optional size limit.
struct zqc_var_buf_t {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  size_t consumed = 0;
  bool finished = false;
  size_t limit = SIZE_MAX;
};
zqc_var_buf_t* zqc_var_buf_create(size_t size);
zqc_var_buf_t* zqc_var_buf_create_with_limit(size_t size, size_t limit);
int zqc_var_buf_set_limit(zqc_var_buf_t* b, size_t limit);
int zqc_var_buf_reserve(zqc_var_buf_t* b, size_t n);  // room for length + n
int zqc_var_buf_append(zqc_var_buf_t* b, const uint8_t* p, size_t n);
int zqc_var_buf_compact(zqc_var_buf_t* b);
// Hands the data to the caller (free with free()) and empties the record.
uint8_t* zqc_var_buf_take(zqc_var_buf_t* b, size_t* len);
void zqc_var_buf_clear(zqc_var_buf_t* b);
void zqc_var_buf_destroy(zqc_var_buf_t* b);

#endif  // VELA_QUIC_ZQC_UTIL_H_
