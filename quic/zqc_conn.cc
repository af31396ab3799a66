// Connection record: settings, memory pool, error recording, accessors,
// statistics and the connection's timers.
#include "quic/zqc_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quic/zqc_engine.h"
#include "quic/zqc_reinject.h"
#include "quic/zqc_scheduler.h"

// ---------------------------------------------------------------------------
// Settings.

namespace {

// Value-initialisation zeroes whatever is not assigned below, so the multipath scheduling choice,
// for one, starts at 0 and installs no built-in scheduler.
zqc_conn_settings_t BuiltInServerDefault() {
  zqc_conn_settings_t s{};
  s.proto_version = 1;
  s.init_idle_time_out = ZQC_CONN_INITIAL_IDLE_TIMEOUT_MS;
  s.idle_time_out = ZQC_CONN_IDLE_TIMEOUT_MS;
  s.anti_amplification_limit = ZQC_CONN_ANTI_AMPLIFICATION;
  s.max_pkt_out_size = ZQC_PACKET_MIN_INITIAL;
  s.multipath_version = 4;
  s.reinj_flexible_deadline_srtt_factor = 1.1;
  s.reinj_hard_deadline = 500000;
  s.reinj_deadline_lower_bound = 20000;
  zqc_scheduler_params_defaults(&s.scheduler_params);
  s.max_ack_delay = ZQC_CONN_MAX_ACK_DELAY_MS;
  s.ack_frequency = 2;
  s.loss_packet_threshold = 3;
  s.pto_backoff_base = 2.0;
  s.pmtud_probing_interval = ZQC_CONN_PMTUD_INTERVAL_US;
  s.init_recv_window = ZQC_CONN_MIN_STREAM_WINDOW;
  return s;
}

// One mutable template for the whole process, built on first use and so independent of static
// initialisation order. The setter and the reset write through this reference, and
// zqc_conn_settings_normalize reads its packet size as a floor.
zqc_conn_settings_t& ServerDefault() {
  static zqc_conn_settings_t s = BuiltInServerDefault();
  return s;
}

}  // namespace

// Starts from the current server template, so values stored by zqc_server_set_conn_settings show
// up in both variants. Type 1 then overrides three of them: acknowledge after one packet, declare
// loss after two, and back off by 1.5 instead of 2.
zqc_conn_settings_t zqc_conn_get_settings_template(int type) {
  zqc_conn_settings_t s = ServerDefault();
  if (type == 1) {
    s.ack_frequency = 1;
    s.loss_packet_threshold = 2;
    s.pto_backoff_base = 1.5;
  }
  return s;
}

zqc_conn_settings_t zqc_server_get_conn_settings() { return ServerDefault(); }

void zqc_server_reset_conn_settings() { ServerDefault() = BuiltInServerDefault(); }

// Takes the whole input first and then puts back the old value of each field whose input is zero
// or out of range. The fallback is whatever the template held before the call, not the built-in
// value.
void zqc_server_set_conn_settings(const zqc_conn_settings_t* in) {
  if (!in) return;
  zqc_conn_settings_t& d = ServerDefault();
  // This copy must be taken before the assignment below, which overwrites the values the later
  // lines restore.
  const zqc_conn_settings_t old = d;
  d = *in;
  d.reserved1 = old.reserved1;
  d.proto_version = (in->proto_version == 1 || in->proto_version == 2) ? in->proto_version
                                                                       : old.proto_version;
  // The packet size can only grow through this setter: with 1300 stored, an input of 1250 keeps
  // 1300. Only zqc_server_reset_conn_settings brings it down again.
  d.max_pkt_out_size = (in->max_pkt_out_size >= old.max_pkt_out_size &&
                        in->max_pkt_out_size <= ZQC_MAX_PACKET_SIZE)
                           ? in->max_pkt_out_size
                           : old.max_pkt_out_size;
  if (!in->pmtud_probing_interval) d.pmtud_probing_interval = old.pmtud_probing_interval;
  if (!in->ack_frequency) d.ack_frequency = old.ack_frequency;
  if (!in->loss_packet_threshold) d.loss_packet_threshold = old.loss_packet_threshold;
  if (in->pto_backoff_base == 0) d.pto_backoff_base = old.pto_backoff_base;
  if (in->reinj_flexible_deadline_srtt_factor == 0)
    d.reinj_flexible_deadline_srtt_factor = old.reinj_flexible_deadline_srtt_factor;
  if (!in->reinj_hard_deadline) d.reinj_hard_deadline = old.reinj_hard_deadline;
  if (!in->reinj_deadline_lower_bound) d.reinj_deadline_lower_bound = old.reinj_deadline_lower_bound;
  if (!in->reserved_interval) d.reserved_interval = old.reserved_interval;
  if (!in->datagram_probe_interval) d.datagram_probe_interval = old.datagram_probe_interval;
  // Capped but not replaced when zero; a stored 0 becomes the maximum later, in
  // zqc_conn_settings_normalize.
  d.max_ack_delay = std::min<uint32_t>(in->max_ack_delay, ZQC_CONN_MAX_ACK_DELAY_MS);
  d.mp_schedule_choice = in->mp_schedule_choice <= 2 ? in->mp_schedule_choice
                                                     : old.mp_schedule_choice;
}

// Repairs a settings record in place so that later code can rely on its ranges. Unlike the setter,
// it falls back to fixed built-in values rather than earlier ones; the packet size is the
// exception, with the current server template as its lower bound.
void zqc_conn_settings_normalize(zqc_conn_settings_t* s) {
  if (s->proto_version != 1 && s->proto_version != 2) s->proto_version = 1;
  if (!s->init_idle_time_out) s->init_idle_time_out = ZQC_CONN_INITIAL_IDLE_TIMEOUT_MS;
  if (!s->idle_time_out) s->idle_time_out = ZQC_CONN_IDLE_TIMEOUT_MS;
  if (s->anti_amplification_limit < ZQC_CONN_ANTI_AMPLIFICATION)
    s->anti_amplification_limit = ZQC_CONN_ANTI_AMPLIFICATION;
  // The floor is applied first and the ceiling last, so ZQC_MAX_PACKET_SIZE wins if the two ever
  // conflict.
  s->max_pkt_out_size = std::min<uint64_t>(
      std::max<uint64_t>(s->max_pkt_out_size, ServerDefault().max_pkt_out_size),
      ZQC_MAX_PACKET_SIZE);
  if (s->multipath_version < 4 || s->multipath_version > 6) s->multipath_version = 4;
  if (s->reinj_flexible_deadline_srtt_factor == 0) s->reinj_flexible_deadline_srtt_factor = 1.1;
  if (!s->reinj_hard_deadline) s->reinj_hard_deadline = 500000;
  if (!s->reinj_deadline_lower_bound) s->reinj_deadline_lower_bound = 20000;
  zqc_scheduler_params_fill(&s->scheduler_params);
  // Zero is kept as zero here, and only a non-zero value is raised: 200 becomes 500. The datagram
  // probe interval below follows the same pattern with its own minimum.
  if (s->reserved_interval && s->reserved_interval < 500) s->reserved_interval = 500;
  if (s->max_ack_delay == 0 || s->max_ack_delay > ZQC_CONN_MAX_ACK_DELAY_MS)
    s->max_ack_delay = ZQC_CONN_MAX_ACK_DELAY_MS;
  if (!s->ack_frequency) s->ack_frequency = 2;
  if (!s->loss_packet_threshold) s->loss_packet_threshold = 3;
  if (s->pto_backoff_base == 0) s->pto_backoff_base = 2.0;
  if (s->datagram_probe_interval && s->datagram_probe_interval < ZQC_CONN_DGRAM_PROBE_MIN_US)
    s->datagram_probe_interval = ZQC_CONN_DGRAM_PROBE_MIN_US;
  if (!s->pmtud_probing_interval) s->pmtud_probing_interval = ZQC_CONN_PMTUD_INTERVAL_US;
  // Zero selects the default window, while a small non-zero value is raised only to one full
  // packet, the least that lets a packet of maximum size fit.
  if (s->init_recv_window == 0)
    s->init_recv_window = ZQC_CONN_MIN_STREAM_WINDOW;
  else if (s->init_recv_window < ZQC_MAX_PACKET_SIZE)
    s->init_recv_window = ZQC_MAX_PACKET_SIZE;
  if (!s->sndq_packets_used_max) s->sndq_packets_used_max = ZQC_SNDQ_DEFAULT_MAX_USED;
  // The multipath scheduling choice installs a built-in scheduler with the
  // built-in reinjection control, reinjecting after each sending pass.
  if (s->mp_schedule_choice) {
    // This replaces a scheduler the caller supplied. Choice 1 selects the rap scheduler and other
    // non-zero values select minrtt, since no upper bound is checked here.
    s->scheduler_callback =
        s->mp_schedule_choice == 1 ? zqc_rap_scheduler_cb : zqc_minrtt_scheduler_cb;
    s->reinj_ctl_callback = zqc_default_reinj_ctl_cb;
    // OR-ed in, so reinjection modes the caller already enabled stay on.
    s->mp_enable_reinjection |= ZQC_REINJ_UNACK_AFTER_SEND;
  }
}

// ---------------------------------------------------------------------------
// Memory pool.

namespace {

// Must stay a power of two, because the rounding below masks with kPoolAlign - 1.
constexpr size_t kPoolAlign = 16;
constexpr size_t kPoolMaxLarge = 4096;
constexpr uint32_t kPoolMaxFailed = 4;

// Rounds the block header up so that the first allocation after it is already aligned: a 40-byte
// header would take 48 bytes.
size_t HeaderSize() {
  return (sizeof(zqc_conn_pool_block_t) + kPoolAlign - 1) & ~(kPoolAlign - 1);
}

// The result can lie up to 15 bytes past the input, and so beyond the end of a nearly full block;
// PoolSmall checks for that.
uint8_t* AlignUp(uint8_t* p) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + kPoolAlign - 1) &
                                    ~uintptr_t(kPoolAlign - 1));
}

// The header sits at the front of the memory it describes, so a single free of the block releases
// both. The size must be larger than HeaderSize(), which zqc_conn_pool_create ensures by raising
// small requests.
zqc_conn_pool_block_t* NewBlock(size_t size) {
  void* mem = nullptr;
  if (posix_memalign(&mem, kPoolAlign, size) != 0) return nullptr;
  auto* b = static_cast<zqc_conn_pool_block_t*>(mem);
  b->last = static_cast<uint8_t*>(mem) + HeaderSize();
  b->end = static_cast<uint8_t*>(mem) + size;
  b->next = nullptr;
  b->failed = 0;
  b->large = nullptr;
  return b;
}

}  // namespace

// Creates the pool record and its first block together, or returns null with nothing left
// allocated. The first block also holds the list of large allocations for the whole pool.
zqc_conn_pool_t* zqc_conn_pool_create(size_t block_size) {
  if (block_size < HeaderSize() + kPoolAlign) block_size = HeaderSize() + kPoolAlign;
  auto* pool = static_cast<zqc_conn_pool_t*>(calloc(1, sizeof(zqc_conn_pool_t)));
  if (!pool) return nullptr;
  pool->block_size = block_size;
  pool->first = NewBlock(block_size);
  if (!pool->first) {
    free(pool);
    return nullptr;
  }
  pool->current = pool->first;
  // Requests of this size or more get their own allocation. With a 48-byte header, a 4096-byte
  // block gives 4048, while an 8192-byte block is held to 4096.
  pool->max = std::min(block_size - HeaderSize(), kPoolMaxLarge);
  return pool;
}

// This is the room in an empty block, not what is left in the pool at the moment.
size_t zqc_conn_pool_usable(const zqc_conn_pool_t* pool) {
  return pool->block_size - HeaderSize();
}

void zqc_conn_pool_destroy(zqc_conn_pool_t* pool) {
  if (!pool) return;
  // The large records themselves live inside pool blocks, so this list has to be walked before the
  // blocks are freed.
  for (zqc_conn_pool_large_t* l = pool->first->large; l; l = l->next) free(l->alloc);
  zqc_conn_pool_block_t* b = pool->first;
  while (b) {
    // The link is part of the block, so it is read before the block is released.
    zqc_conn_pool_block_t* n = b->next;
    free(b);
    b = n;
  }
  free(pool);
}

namespace {

// Hands out aligned space by moving a block's `last` pointer forward, trying the blocks from
// `current` onwards and appending a new one when none has room. Single allocations are not given
// back; the space returns with zqc_conn_pool_destroy.
void* PoolSmall(zqc_conn_pool_t* pool, size_t size) {
  zqc_conn_pool_block_t* b = pool->current;
  zqc_conn_pool_block_t* last = nullptr;
  for (; b; b = b->next) {
    uint8_t* p = AlignUp(b->last);
    // The order of the two tests matters: if alignment moved p past the end, the difference would
    // be negative and turn into a huge size_t.
    if (p <= b->end && size_t(b->end - p) >= size) {
      b->last = p + size;
      return p;
    }
    last = b;
  }
  zqc_conn_pool_block_t* nb = NewBlock(pool->block_size);
  if (!nb) return nullptr;
  // Every block tried and found full counts one failure; a block that failed
  // too often is skipped from then on.
  for (b = pool->current; b; b = b->next) {
    // The old count is compared, so a block is passed over on its sixth failure, when `failed`
    // goes from 5 to 6. Only the block at `current` can be dropped, which moves the start forward
    // without leaving out a usable block in the middle.
    if (b->failed++ > kPoolMaxFailed && b == pool->current) pool->current = b->next;
  }
  // `last` is set here because `current` is not null on entry. The new block is linked only after
  // the counting loop, so it is not charged with a failure.
  last->next = nb;
  // If the loop dropped the whole remaining chain, `current` is null and must point at the new
  // block to keep the search above working.
  if (!pool->current) pool->current = nb;
  // No second fit check is needed for sizes below pool->max, since they fit an empty block.
  uint8_t* p = AlignUp(nb->last);
  nb->last = p + size;
  return p;
}

}  // namespace

// Returns zeroed, 16-byte aligned memory owned by the pool, or null when the pool is null or
// memory runs out. A size of 0 is treated as 1, so it still yields a valid pointer.
void* zqc_conn_pool_calloc(zqc_conn_pool_t* pool, size_t size) {
  if (!pool) return nullptr;
  if (size == 0) size = 1;
  void* p;
  if (size >= pool->max) {
    // The record is taken before the memory it will track. If the second allocation fails, the
    // record is just unused pool space and is never linked, so destroy does not see it.
    auto* rec = static_cast<zqc_conn_pool_large_t*>(PoolSmall(pool, sizeof(zqc_conn_pool_large_t)));
    if (!rec) return nullptr;
    if (posix_memalign(&p, kPoolAlign, size) != 0) return nullptr;
    rec->alloc = p;
    rec->next = pool->first->large;
    pool->first->large = rec;
  } else {
    p = PoolSmall(pool, size);
    if (!p) return nullptr;
  }
  memset(p, 0, size);
  return p;
}

// ---------------------------------------------------------------------------
// Errors.

namespace {

// Writes the code without checking for an earlier one; the callers test conn_err first. The
// message pointer is stored rather than its text, so the string has to outlive its use by the
// connection.
void RecordError(zqc_conn_t* conn, uint64_t code, const char* msg) {
  conn->conn_err = code;
  if (!conn->conn_close_msg) conn->conn_close_msg = msg ? msg : "local error";
  conn->conn_flag |= ZQC_CONN_FLAG_ERROR | ZQC_CONN_FLAG_CLOSING_NOTIFY;
  // The views record only the first error too.
  conn->stream_conn.err_set = true;
  // Copying the code into both views keeps them in step with the connection, whichever layer
  // raised the error.
  conn->stream_conn.err_code = code;
  conn->pkt_conn.err_code = code;
  ZQC_LOG_ERR(&conn->log, "|conn:%p|err:0x%xi|%s|", conn, code, zqc_conn_addr_str(conn));
}

}  // namespace

// The first non-zero error wins. A code of 0 sets the error and closing flags but leaves conn_err
// at 0, so a later non-zero code is still recorded, though the close message of the first call
// stays.
void zqc_conn_set_error(zqc_conn_t* conn, uint64_t code, const char* msg) {
  if (!conn) return;
  // An error a lower layer recorded earlier stays the first one.
  zqc_conn_collect_view_errors(conn);
  if (conn->conn_err != 0) return;
  RecordError(conn, code, msg);
}

int zqc_conn_close_with_error(zqc_conn_t* conn, uint64_t code) {
  zqc_conn_set_error(conn, code, nullptr);
  return 0;
}

// Pulls errors from the two lower-layer views into the connection. If both hold one, the stream
// view's is taken, and a stream error marked as set but with code 0 does not count.
void zqc_conn_collect_view_errors(zqc_conn_t* conn) {
  if (conn->conn_err != 0) return;
  if (conn->stream_conn.err_set && conn->stream_conn.err_code)
    RecordError(conn, conn->stream_conn.err_code, conn->stream_conn.err_msg);
  else if (conn->pkt_conn.err_code)
    RecordError(conn, conn->pkt_conn.err_code, conn->pkt_conn.err_msg);
}

// Fills the packet layer's view from the connection. State, flags, version and the original cid
// are copies that go stale when the connection changes, so this has to be repeated then; the cid
// sets and the log are shared by pointer. The view's error code is left alone.
void zqc_conn_sync_packet_view(zqc_conn_t* conn) {
  zqc_packet_conn_t* pc = &conn->pkt_conn;
  pc->is_server = conn->conn_type == ZQC_CONN_TYPE_SERVER;
  pc->state = conn->conn_state;
  pc->flags = conn->conn_flag;
  pc->version_index = conn->version;
  zqc_cid_copy(&pc->original_dcid, &conn->original_dcid);
  pc->scid_set = &conn->scid_set;
  pc->dcid_set = &conn->dcid_set;
  pc->log = &conn->log;
}

void zqc_conn_sync_from_packet_view(zqc_conn_t* conn) {
  zqc_packet_conn_t* pc = &conn->pkt_conn;
  // Flags are only added: one that was cleared in the view stays set on the connection. The error
  // bit is held back because errors must pass through RecordError, which also stores the code and
  // requests the closing notification.
  conn->conn_flag |= pc->flags & ~ZQC_CONN_FLAG_ERROR;
  // A version the connection already has is not replaced by the view's.
  if (pc->version_index && !conn->version) conn->version = pc->version_index;
  zqc_conn_collect_view_errors(conn);
}

// ---------------------------------------------------------------------------
// Texts.

namespace {

// An address that is too short or of another family leaves an empty host and port 0, so the caller
// can always print the results.
void AddrText(const uint8_t* addr, socklen_t len, char* host, size_t host_size, int* port) {
  const auto* sa = reinterpret_cast<const sockaddr*>(addr);
  host[0] = 0;
  *port = 0;
  if (len >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, host_size);
    *port = ntohs(in->sin_port);
  } else if (len >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, host_size);
    *port = ntohs(in6->sin6_port);
  }
}

}  // namespace

// Builds the text once and returns the cached copy while addr_str_len is non-zero, so a later
// change of address or cid does not show by itself. The fallback text is not cached, which lets an
// early call fail and a later one succeed.
const char* zqc_conn_addr_str(zqc_conn_t* conn) {
  if (conn->addr_str_len) return conn->addr_str;
  if (!conn->local_addrlen || !conn->peer_addrlen || !conn->scid_set.current.cid_len ||
      !conn->dcid_set.current.cid_len)
    return "addr or cid not avail";
  char lh[INET6_ADDRSTRLEN], ph[INET6_ADDRSTRLEN];
  int lp, pp;
  AddrText(conn->local_addr, conn->local_addrlen, lh, sizeof(lh), &lp);
  AddrText(conn->peer_addr, conn->peer_addrlen, ph, sizeof(ph), &pp);
  // Two hex digits per byte plus a terminator: an 8-byte cid uses 17 characters. zqc_hex_dump
  // returns the position after the last digit, where the zero is written.
  char scid[2 * ZQC_MAX_CID_LEN + 1], dcid[2 * ZQC_MAX_CID_LEN + 1];
  *zqc_hex_dump(scid, conn->scid_set.current.cid_buf, conn->scid_set.current.cid_len) = 0;
  *zqc_hex_dump(dcid, conn->dcid_set.current.cid_buf, conn->dcid_set.current.cid_len) = 0;
  int n = snprintf(conn->addr_str, ZQC_CONN_ADDR_TEXT_LEN + 1, "l-%s-%d-%s p-%s-%d-%s", lh, lp,
                   scid, ph, pp, dcid);
  if (n < 0) return "addr or cid not avail";
  // snprintf reports the length the full text would have had, so a truncated text needs this cap
  // to get its real length.
  conn->addr_str_len = std::min<size_t>(size_t(n), ZQC_CONN_ADDR_TEXT_LEN);
  return conn->addr_str;
}

// The position in the table is the bit number, so the names must stay in the order of the flag
// bits. Flags 0x42 have bits 1 and 6 set and give "HSK_DONE ERROR".
const char* zqc_conn_flag_2_str(uint64_t flags, char* buf, size_t size) {
  static const char* const kNames[] = {
      "WAIT_WAKEUP", "HSK_DONE", "CAN_SEND_1RTT", "TICKING", "HAS_GAP", "TIME_OUT", "ERROR",
      "DATA_BLOCKED", "DCID_OK", "TOKEN_OK", "HAS_0RTT", "0RTT_OK", "0RTT_REJECT",
      "UPPER_CONN_EXIST", "INIT_RECVD", "NEED_RUN", "PING", "HSK_ACKED", "RESERVE",
      "HSK_DONE_RECVD", "UPDATE_NEW_TOKEN", "VERSION_NEGOTIATION", "HSK_CONFIRMED",
      "HSK_DONE_ACKED", "ADDR_VALIDATED", "NEW_CID_ACKED", "LINGER_CLOSING", "RETRY_RECVD",
      "TLS_HSK_CMPTD", "RECV_NEW_PATH", "VALIDATE_REBINDING", "CLOSING_NOTIFY",
      "CLOSING_NOTIFIED", "DGRAM_WAIT_FOR_1RTT", "LOCAL_TP_UPDATED", "PMTUD_PROBING",
      "NO_DGRAM_NOTIFIED", "DGRAM_MSS_NOTIFY", "MP_WAIT_SCID", "MP_WAIT_DCID", "MP_READY"};
  // With no room even for a terminator, the buffer is returned untouched.
  if (!size) return buf;
  size_t cap = std::min<size_t>(size, 1025);
  size_t pos = 0;
  buf[0] = 0;
  for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
    // The table has more than 32 entries, so the shift needs a 64-bit constant.
    if (!(flags & (1ull << i))) continue;
    int n = snprintf(buf + pos, cap - pos, "%s%s", pos ? " " : "", kNames[i]);
    // A name that does not fit ends the list; the part that did fit remains in the buffer.
    if (n < 0 || size_t(n) >= cap - pos) {
      buf[cap - 1] = 0;
      break;
    }
    pos += size_t(n);
  }
  return buf;
}

// ---------------------------------------------------------------------------
// Accessors.

void zqc_conn_set_transport_user_data(zqc_conn_t* conn, void* user_data) {
  conn->user_data = user_data;
}
void* zqc_conn_get_transport_user_data(const zqc_conn_t* conn) { return conn->user_data; }
void zqc_conn_set_proto_data(zqc_conn_t* conn, void* proto_data) {
  conn->proto_data = proto_data;
}
void* zqc_conn_get_proto_data(const zqc_conn_t* conn) { return conn->proto_data; }

// Copies all or nothing: if the caller's buffer is too small, neither the address nor *len is
// written. `len` may be null.
int zqc_copy_addr(const uint8_t* src, socklen_t src_len, struct sockaddr* addr, socklen_t size,
                  socklen_t* len) {
  if (size < src_len) return ZQC_ENOBUF;
  if (src_len) memcpy(addr, src, src_len);
  if (len) *len = src_len;
  return ZQC_OK;
}

int zqc_conn_get_peer_addr(zqc_conn_t* conn, struct sockaddr* addr, socklen_t size,
                           socklen_t* len) {
  return zqc_copy_addr(conn->peer_addr, conn->peer_addrlen, addr, size, len);
}

int zqc_conn_get_local_addr(zqc_conn_t* conn, struct sockaddr* addr, socklen_t size,
                            socklen_t* len) {
  return zqc_copy_addr(conn->local_addr, conn->local_addrlen, addr, size, len);
}

uint64_t zqc_conn_get_errno(const zqc_conn_t* conn) { return conn->conn_err; }

// Early data needs both a resumed session and a 0-RTT write key; a connection without a TLS object
// reports false.
bool zqc_conn_is_ready_to_send_early_data(const zqc_conn_t* conn) {
  return conn->tls && conn->tls->resumption &&
         zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_0RTT, ZQC_KEY_TYPE_WRITE);
}

bool zqc_conn_is_handshake_done(const zqc_conn_t* conn) {
  return conn->conn_flag & ZQC_CONN_FLAG_HSK_DONE;
}

bool zqc_conn_is_handshake_confirmed(const zqc_conn_t* conn) {
  return conn->conn_flag & ZQC_CONN_FLAG_HSK_CONFIRMED;
}

uint32_t zqc_conn_get_type(const zqc_conn_t* conn) { return conn->conn_type; }
// The pointer refers to the connection's own record, so it follows later changes of the current
// cid and must not be kept beyond the connection.
const zqc_cid_t* zqc_conn_get_scid(const zqc_conn_t* conn) { return &conn->scid_set.current; }
const zqc_cid_t* zqc_conn_get_dcid(const zqc_conn_t* conn) { return &conn->dcid_set.current; }

namespace {

// Calls f for paths in the active state only. The safe form of the loop fetches the next link
// beforehand, so f may unlink the path it is given.
template <typename F>
void ForEachActivePath(zqc_conn_t* conn, F f) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* p = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    if (p->path_state == ZQC_PATH_STATE_ACTIVE) f(p);
  }
}

}  // namespace

// Returns UINT64_MAX when no path qualifies, so callers must test for that before doing arithmetic
// with it; zqc_conn_get_max_srtt returns 0 in the same case.
uint64_t zqc_conn_get_min_srtt(zqc_conn_t* conn, bool available_only) {
  uint64_t m = UINT64_MAX;
  ForEachActivePath(conn, [&](zqc_path_t* p) {
    if (available_only && p->app_path_status != ZQC_APP_PATH_STATUS_AVAILABLE) return;
    if (p->path_send_ctl) m = std::min(m, p->path_send_ctl->srtt);
  });
  return m;
}

uint64_t zqc_conn_get_max_srtt(zqc_conn_t* conn) {
  uint64_t m = 0;
  ForEachActivePath(conn, [&](zqc_path_t* p) {
    if (p->path_send_ctl) m = std::max(m, p->path_send_ctl->srtt);
  });
  return m;
}

uint16_t zqc_conn_get_local_max_datagram_frame_size(const zqc_conn_t* conn) {
  // Without the clamp, a setting of 65536 would wrap to 0 in the 16-bit result and look like no
  // datagram support.
  return uint16_t(std::min<uint64_t>(conn->local_settings.max_datagram_frame_size, 65535));
}

uint16_t zqc_conn_get_remote_max_datagram_frame_size(const zqc_conn_t* conn) {
  return uint16_t(std::min<uint64_t>(conn->remote_settings.max_datagram_frame_size, 65535));
}

// Keeps the settings and the local transport parameter equal and flags the change. An unchanged
// size returns early, so the flag is not raised for nothing.
void zqc_conn_set_local_max_datagram_frame_size(zqc_conn_t* conn, uint16_t size) {
  if (conn->local_settings.max_datagram_frame_size == size) return;
  conn->conn_settings.max_datagram_frame_size = size;
  conn->local_settings.max_datagram_frame_size = size;
  conn->conn_flag |= ZQC_CONN_FLAG_LOCAL_TP_UPDATED;
}

void zqc_conn_check_app_limited(zqc_conn_t* conn) {
  ForEachActivePath(conn, [&](zqc_path_t* p) {
    zqc_send_ctl_t* c = p->path_send_ctl;
    if (!c) return;
    bool buffers_empty = true;
    // A path has several schedule buffers, and a packet waiting in one of them is enough to make
    // this false.
    for (const zqc_list_head_t& l : p->path_schedule_buf) buffers_empty &= zqc_list_empty(&l);
    if (zqc_send_ctl_check_app_limited(c, conn->conn_send_queue, buffers_empty))
      zqc_pacing_on_app_limit(&c->pacer, zqc_monotonic_now());
  });
}

// ---------------------------------------------------------------------------
// Idle timeout, PTO, wake-up, expiry.

uint64_t zqc_conn_get_idle_timeout(const zqc_conn_t* conn) {
  // The result is in milliseconds. A server uses the separate initial timeout until its handshake
  // is done; a client goes straight to the negotiated calculation below.
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER && !(conn->conn_flag & ZQC_CONN_FLAG_HSK_DONE)) {
    return conn->conn_settings.init_idle_time_out ? conn->conn_settings.init_idle_time_out
                                                  : ZQC_CONN_INITIAL_IDLE_TIMEOUT_MS;
  }
  uint64_t local = conn->local_settings.max_idle_timeout ? conn->local_settings.max_idle_timeout
                                                         : ZQC_CONN_IDLE_TIMEOUT_MS;
  // Once the peer's value is known the smaller one applies (RFC 9000 §10.1).
  uint64_t remote = conn->remote_settings.max_idle_timeout;
  // A remote value of 0 means no limit was given. Local 30000 with remote 10000 gives 10000; with
  // remote 0 it stays 30000.
  return remote && remote < local ? remote : local;
}

// Takes the largest probe timeout over the active paths, in microseconds, without any backoff; 0
// means there was no path to measure.
uint64_t zqc_conn_get_max_pto(zqc_conn_t* conn) {
  uint64_t m = 0;
  ForEachActivePath(conn, [&](zqc_path_t* p) {
    const zqc_send_ctl_t* c = p->path_send_ctl;
    if (!c) return;
    // The ack delay is in milliseconds, hence the factor 1000. With srtt 50000, rttvar 5000 and a
    // delay of 25, the sum is 50000 + 20000 + 25000 = 95000, provided the granularity is no more
    // than 20000.
    uint64_t pto = c->srtt + std::max<uint64_t>(4 * c->rttvar, ZQC_kGranularity) +
                   uint64_t(conn->local_settings.max_ack_delay) * 1000;
    m = std::max(m, pto);
  });
  return m;
}

// Finds the earliest deadline among the connection's timers and those of its paths; 0 means that
// none is armed.
uint64_t zqc_conn_next_wakeup_time(zqc_conn_t* conn) {
  uint64_t t = zqc_timer_manager_next_wakeup(&conn->conn_timer_manager);
  // Validating and closing paths keep timers too (retransmitted challenges,
  // draining).
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* p = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    if (p->path_state > ZQC_PATH_STATE_CLOSING || !p->path_send_ctl) continue;
    uint64_t pt = zqc_timer_manager_next_wakeup(&p->path_send_ctl->timers);
    // Zero stands for no timer, so it must not win the comparison: a connection value of 0 with
    // path values 5000 and 3000 gives 3000.
    if (pt && (!t || pt < t)) t = pt;
  }
  ZQC_LOG_DBG(&conn->log, "|wakeup_time:%ui|", t);
  return t;
}

// Runs the connection's timers before those of the paths. The state test must match the one in
// zqc_conn_next_wakeup_time; otherwise a path could keep asking for wake-ups while its timers are
// never run.
void zqc_timer_expire(zqc_conn_t* conn, uint64_t now) {
  zqc_timer_manager_expire(&conn->conn_timer_manager, now);
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* p = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    if (p->path_state <= ZQC_PATH_STATE_CLOSING && p->path_send_ctl)
      zqc_timer_manager_expire(&p->path_send_ctl->timers, now);
  }
}

// ---------------------------------------------------------------------------
// Statistics.

size_t zqc_conn_info_print(zqc_conn_t* conn, char* buf, size_t size) {
  // Writes one comma-separated line: multipath values, counters, then the receive and send rings.
  // Returns the length without the terminator, and a short buffer gives a truncated but terminated
  // line.
  if (!size) return 0;
  size_t cap = std::min(size, ZQC_STATS_TEXT_LEN + 1);
  char mp[64];
  snprintf(mp, sizeof(mp), "%d/%d/%d/%d/%d", int(conn->enable_multipath),
           int(conn->local_settings.enable_multipath), int(conn->remote_settings.enable_multipath),
           int(conn->local_settings.multipath_version),
           int(conn->remote_settings.multipath_version));
  uint32_t sent = 0, lost = 0, tlp = 0, spurious = 0, recv = 0;
  // Only active paths add to these sums, so the totals can fall when a path leaves that state.
  ForEachActivePath(conn, [&](zqc_path_t* p) {
    if (!p->path_send_ctl) return;
    sent += p->path_send_ctl->send_count;
    lost += p->path_send_ctl->lost_count;
    tlp += p->path_send_ctl->tlp_count;
    spurious += p->path_send_ctl->spurious_loss_count;
    recv += p->path_send_ctl->recv_count;
  });
  size_t pos = 0;
  // Advances pos by what was written and tells whether there is room for more. pos stops at cap -
  // 1, so the space passed to snprintf never reaches 0: with cap 100, pos 90 and n 20, pos becomes
  // 99 and the result is false.
  auto add = [&](int n) {
    if (n < 0) return false;
    pos = std::min(pos + size_t(n), cap - 1);
    return pos < cap - 1;
  };
  bool more = add(snprintf(buf + pos, cap - pos,
                           "%s,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%lu,%lu,%lu,", mp,
                           conn->create_path_count, conn->validated_path_count,
                           conn->active_path_count, sent, lost, tlp, spurious, recv,
                           conn->undecrypt_count[0], conn->undecrypt_count[1],
                           conn->undecrypt_count[2], conn->undecrypt_count[3],
                           conn->conn_close_count, (unsigned long)conn->rcv_pkt_cnt,
                           (unsigned long)conn->rcv_dgram_cnt, (unsigned long)conn->snd_pkt_cnt));
  // Entries come out in slot order, not by age, and unused slots are printed too; the time field
  // helps a reader to restore the sequence.
  for (size_t i = 0; more && i < ZQC_CONN_RING_SIZE; ++i) {
    const zqc_recv_ring_entry_t& r = conn->recv_ring[i];
    more = add(snprintf(buf + pos, cap - pos, "%u,%u,%u,%lx,%lu,%lu,%d,", r.pkt_type,
                        r.frame_types, unsigned(r.size), (unsigned long)r.pkt_num,
                        (unsigned long)r.time_ms, (unsigned long)r.size, r.ret));
  }
  for (size_t i = 0; more && i < ZQC_CONN_RING_SIZE; ++i) {
    const zqc_sent_ring_entry_t& s = conn->sent_ring[i];
    more = add(snprintf(buf + pos, cap - pos, "%u,%u,%lx,%lu,%lu,", s.pkt_type, s.frame_types,
                        (unsigned long)s.pkt_num, (unsigned long)s.size,
                        (unsigned long)s.time_ms));
  }
  // Needed after a failed snprintf, where pos did not move and the text must end at the last
  // complete piece.
  buf[pos] = 0;
  if (pos && buf[pos - 1] == ',') buf[--pos] = 0;
  return pos;
}

