/*
 * Converts QUIC transport parameters between a zqc_transport_params_t, their wire form and a short
 * key=value text. On the wire each parameter is an id, a byte length and a value, with id and
 * length as variable-length integers. Encoding walks the struct twice through the same routine,
 * first to count bytes and then to write them. Decoding starts from the defaults and overwrites
 * them one parameter at a time, refusing malformed, repeated or out-of-range ones. The text form
 * carries only the flow-control limits, max_ack_delay and the datagram size, and reading it
 * updates an existing struct without resetting it.
 */
#include "quic/zqc_tp.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Zero stands for "absent" in most fields; the four set here have a non-zero default. The encoder
// leaves out values equal to these same constants, so a decoder starting from this state recovers
// them.
void zqc_tp_init(zqc_transport_params_t* p) {
  memset(p, 0, sizeof(*p));
  p->max_udp_payload_size = ZQC_TP_DEFAULT_MAX_UDP_PAYLOAD;
  p->ack_delay_exponent = ZQC_TP_DEFAULT_ACK_DELAY_EXPONENT;
  p->max_ack_delay = ZQC_TP_DEFAULT_MAX_ACK_DELAY;
  p->active_connection_id_limit = ZQC_TP_DEFAULT_ACTIVE_CID_LIMIT;
}

namespace {

// Visits every parameter the encoder writes: `emit(id, kind, ...)`.
struct Writer {
  uint8_t* p;  // null: only count
  // Bytes produced so far, and also the offset of the next write. It advances even when p is null,
  // which is what makes the counting pass work.
  size_t n = 0;

  void raw(const uint8_t* d, size_t len) {
    // Empty parameters pass a null d, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (p) { if (len) memcpy(p + n, d, len); }
    n += len;
  }
  void vint(uint64_t v) {
    if (p) zqc_vint_encode(p + n, v);
    n += zqc_vint_len(v);
  }
  // The length field holds the encoded size of v, not v itself: 100 needs a two-byte integer, so
  // the length written is 2.
  void int_param(uint64_t id, uint64_t v) {
    vint(id);
    vint(zqc_vint_len(v));
    vint(v);
  }
  void bytes_param(uint64_t id, const uint8_t* d, size_t len) {
    vint(id);
    vint(len);
    raw(d, len);
  }
};

// Runs once to count and once to write, so what it emits may depend only on tp and type.
void write_all(const zqc_transport_params_t* tp, int type, Writer& w) {
  bool server = type == ZQC_TP_TYPE_SERVER;
  if (tp->original_dest_connection_id_present)
    w.bytes_param(ZQC_TP_ORIGINAL_DCID, tp->original_dest_connection_id.cid_buf,
                  tp->original_dest_connection_id.cid_len);
  if (tp->max_idle_timeout) w.int_param(ZQC_TP_MAX_IDLE_TIMEOUT, tp->max_idle_timeout);
  if (server && tp->stateless_reset_token_present)
    w.bytes_param(ZQC_TP_STATELESS_RESET_TOKEN, tp->stateless_reset_token, ZQC_RESET_TOKEN_LEN);
  if (tp->max_udp_payload_size != ZQC_TP_DEFAULT_MAX_UDP_PAYLOAD)
    w.int_param(ZQC_TP_MAX_UDP_PAYLOAD_SIZE, tp->max_udp_payload_size);
  // The order must follow the consecutive ids that start at ZQC_TP_INITIAL_MAX_DATA, because the
  // loop derives each id from the index: i = 2 is the bidi_remote limit. Zero limits are omitted,
  // since absent means zero.
  const uint64_t ints[] = {tp->initial_max_data, tp->initial_max_stream_data_bidi_local,
                           tp->initial_max_stream_data_bidi_remote,
                           tp->initial_max_stream_data_uni, tp->initial_max_streams_bidi,
                           tp->initial_max_streams_uni};
  for (uint64_t i = 0; i < 6; ++i)
    if (ints[i]) w.int_param(ZQC_TP_INITIAL_MAX_DATA + i, ints[i]);
  if (tp->ack_delay_exponent != ZQC_TP_DEFAULT_ACK_DELAY_EXPONENT)
    w.int_param(ZQC_TP_ACK_DELAY_EXPONENT, tp->ack_delay_exponent);
  if (tp->max_ack_delay != ZQC_TP_DEFAULT_MAX_ACK_DELAY)
    w.int_param(ZQC_TP_MAX_ACK_DELAY, tp->max_ack_delay);
  // A pure flag: its presence is the information and its length is zero.
  if (tp->disable_active_migration) w.bytes_param(ZQC_TP_DISABLE_ACTIVE_MIGRATION, nullptr, 0);
  const zqc_preferred_addr_t& pa = tp->preferred_address;
  // An address without a connection ID is left out, as the decoder refuses a zero-length ID here.
  if (server && pa.present && pa.cid.cid_len) {
    w.vint(ZQC_TP_PREFERRED_ADDRESS);
    // 41 is the fixed part: 4 + 2 for IPv4 and port, 16 + 2 for IPv6 and port, 1 for the ID length
    // and 16 for the reset token. An 8-byte ID gives 49. This must be kept in step with the writes
    // below.
    w.vint(41 + pa.cid.cid_len);
    uint8_t port[2];
    w.raw(pa.ipv4, 4);
    zqc_put_u16(port, pa.ipv4_port);
    w.raw(port, 2);
    w.raw(pa.ipv6, 16);
    zqc_put_u16(port, pa.ipv6_port);
    w.raw(port, 2);
    uint8_t l = pa.cid.cid_len;
    w.raw(&l, 1);
    w.raw(pa.cid.cid_buf, l);
    w.raw(pa.stateless_reset_token, ZQC_RESET_TOKEN_LEN);
  }
  if (tp->active_connection_id_limit != ZQC_TP_DEFAULT_ACTIVE_CID_LIMIT)
    w.int_param(ZQC_TP_ACTIVE_CONNECTION_ID_LIMIT, tp->active_connection_id_limit);
  if (tp->initial_source_connection_id_present)
    w.bytes_param(ZQC_TP_INITIAL_SCID, tp->initial_source_connection_id.cid_buf,
                  tp->initial_source_connection_id.cid_len);
  if (tp->retry_source_connection_id_present)
    w.bytes_param(ZQC_TP_RETRY_SCID, tp->retry_source_connection_id.cid_buf,
                  tp->retry_source_connection_id.cid_len);
  if (tp->max_datagram_frame_size)
    w.int_param(ZQC_TP_MAX_DATAGRAM_FRAME_SIZE, tp->max_datagram_frame_size);
  if (tp->no_crypto) w.int_param(ZQC_TP_NO_CRYPTO, tp->no_crypto);
  // Only one multipath id is sent. Versions 5 and 6 are empty flags, while any other version uses
  // the 04 id and carries enable_multipath as its value.
  if (tp->enable_multipath) {
    if (tp->multipath_version == 5)
      w.bytes_param(ZQC_TP_ENABLE_MULTIPATH_05, nullptr, 0);
    else if (tp->multipath_version == 6)
      w.bytes_param(ZQC_TP_ENABLE_MULTIPATH_06, nullptr, 0);
    else
      w.int_param(ZQC_TP_ENABLE_MULTIPATH_04, tp->enable_multipath);
  }
  if (tp->min_ack_delay) w.int_param(ZQC_TP_MIN_ACK_DELAY, tp->min_ack_delay);
}

// The integer must fill the value exactly. A one-byte integer inside a two-byte value is refused,
// as is an empty value.
int read_int(const uint8_t* p, const uint8_t* end, uint64_t* v) {
  if (p == end) return ZQC_ETP;
  int n = zqc_vint_decode(p, end, v);
  return n < 0 || p + n != end ? ZQC_ETP : 0;
}

int read_cid(const uint8_t* p, size_t len, zqc_cid_t* cid) {
  return zqc_cid_set(cid, p, len) == 0 ? 0 : ZQC_ETP;
}

// Bit of each standard id (0..0x20) and of the extensions, to refuse repeats.
int seen_bit(uint64_t id) {
  if (id <= 0x20) return int(id);
  switch (id) {
    case ZQC_TP_NO_CRYPTO: return 33;
    case ZQC_TP_ENABLE_MULTIPATH_04: return 34;
    case ZQC_TP_ENABLE_MULTIPATH_05: return 35;
    case ZQC_TP_ENABLE_MULTIPATH_06: return 36;
    case ZQC_TP_MIN_ACK_DELAY: return 37;
    // Ids without a bit are not tracked, so repeats of unknown parameters are tolerated. Bits must
    // stay below 64 to fit the decoder's mask.
    default: return -1;
  }
}

}  // namespace

// Returns ZQC_ETP_BUF before touching out when cap is too small, and sets out_len only on success.
int zqc_tp_encode(const zqc_transport_params_t* params, int type, uint8_t* out,
                  size_t cap, size_t* out_len) {
  Writer count{nullptr};
  write_all(params, type, count);
  if (cap < count.n) return ZQC_ETP_BUF;
  Writer w{out};
  write_all(params, type, w);
  // The capacity check relied on the first count, so a differing second count is treated as an
  // error.
  if (w.n != count.n) return ZQC_ETP;
  *out_len = w.n;
  return 0;
}

// Here type is the role of the side that sent the data: parameters only a server may send are
// refused for any other type. On error tp keeps whatever was parsed before the failure.
int zqc_tp_decode(zqc_transport_params_t* tp, int type, const uint8_t* data,
                  size_t len) {
  zqc_tp_init(tp);
  bool server = type == ZQC_TP_TYPE_SERVER;
  const uint8_t* p = data;
  const uint8_t* end = data + len;
  uint64_t seen = 0;
  while (p < end) {
    uint64_t id, plen;
    int n = zqc_vint_decode(p, end, &id);
    if (n < 0) return ZQC_ETP;
    p += n;
    n = zqc_vint_decode(p, end, &plen);
    if (n < 0) return ZQC_ETP;
    p += n;
    // Compares against the bytes left instead of computing p + plen, which could overflow for a
    // huge plen.
    if (plen > uint64_t(end - p)) return ZQC_ETP;
    const uint8_t* v = p;
    const uint8_t* vend = p + plen;
    // Moves on before parsing, so the cases below work only within v to vend, and skipping an
    // unknown id needs no further work.
    p = vend;
    int bit = seen_bit(id);
    if (bit >= 0) {
      // A second parameter with id 4, for example, finds bit 4 already set and fails the whole
      // decode.
      if (seen & (1ull << bit)) return ZQC_ETP;
      seen |= 1ull << bit;
    }
    uint64_t x = 0;
    switch (id) {
      case ZQC_TP_ORIGINAL_DCID:
        if (!server || read_cid(v, plen, &tp->original_dest_connection_id)) return ZQC_ETP;
        tp->original_dest_connection_id_present = true;
        break;
      case ZQC_TP_STATELESS_RESET_TOKEN:
        if (!server || plen != ZQC_RESET_TOKEN_LEN) return ZQC_ETP;
        memcpy(tp->stateless_reset_token, v, ZQC_RESET_TOKEN_LEN);
        tp->stateless_reset_token_present = true;
        break;
      case ZQC_TP_MAX_IDLE_TIMEOUT:
      case ZQC_TP_MAX_UDP_PAYLOAD_SIZE:
      case ZQC_TP_INITIAL_MAX_DATA:
      case ZQC_TP_INITIAL_MAX_STREAM_DATA_BIDI_LOCAL:
      case ZQC_TP_INITIAL_MAX_STREAM_DATA_BIDI_REMOTE:
      case ZQC_TP_INITIAL_MAX_STREAM_DATA_UNI:
      case ZQC_TP_INITIAL_MAX_STREAMS_BIDI:
      case ZQC_TP_INITIAL_MAX_STREAMS_UNI:
      case ZQC_TP_ACK_DELAY_EXPONENT:
      case ZQC_TP_MAX_ACK_DELAY:
      case ZQC_TP_ACTIVE_CONNECTION_ID_LIMIT:
      case ZQC_TP_MAX_DATAGRAM_FRAME_SIZE:
      case ZQC_TP_NO_CRYPTO:
      case ZQC_TP_MIN_ACK_DELAY:
        // All integer parameters share this parse; the inner switch then applies the range check
        // and stores the value.
        if (read_int(v, vend, &x)) return ZQC_ETP;
        switch (id) {
          case ZQC_TP_MAX_IDLE_TIMEOUT: tp->max_idle_timeout = x; break;
          case ZQC_TP_MAX_UDP_PAYLOAD_SIZE:
            // 1200 bytes is the smallest datagram size QUIC requires a path to carry.
            if (x < 1200) return ZQC_ETP;
            tp->max_udp_payload_size = x;
            break;
          case ZQC_TP_INITIAL_MAX_DATA: tp->initial_max_data = x; break;
          case ZQC_TP_INITIAL_MAX_STREAM_DATA_BIDI_LOCAL: tp->initial_max_stream_data_bidi_local = x; break;
          case ZQC_TP_INITIAL_MAX_STREAM_DATA_BIDI_REMOTE: tp->initial_max_stream_data_bidi_remote = x; break;
          case ZQC_TP_INITIAL_MAX_STREAM_DATA_UNI: tp->initial_max_stream_data_uni = x; break;
          case ZQC_TP_INITIAL_MAX_STREAMS_BIDI: tp->initial_max_streams_bidi = x; break;
          case ZQC_TP_INITIAL_MAX_STREAMS_UNI: tp->initial_max_streams_uni = x; break;
          case ZQC_TP_ACK_DELAY_EXPONENT:
            if (x > 20) return ZQC_ETP;
            tp->ack_delay_exponent = x;
            break;
          case ZQC_TP_MAX_ACK_DELAY:
            // The largest accepted value is 16383 milliseconds.
            if (x >= (1u << 14)) return ZQC_ETP;
            tp->max_ack_delay = x;
            break;
          case ZQC_TP_ACTIVE_CONNECTION_ID_LIMIT:
            if (x < 2) return ZQC_ETP;
            tp->active_connection_id_limit = x;
            break;
          case ZQC_TP_MAX_DATAGRAM_FRAME_SIZE: tp->max_datagram_frame_size = x; break;
          case ZQC_TP_NO_CRYPTO: tp->no_crypto = x; break;
          // Held in microseconds while max_ack_delay is in milliseconds, hence the factor 1000 in
          // the check after the loop: a maximum of 25 permits up to 25000 here.
          case ZQC_TP_MIN_ACK_DELAY:
            // 0 µs kept as 1: zero means absent here, and no request asks
            // for less than a microsecond.
            tp->min_ack_delay = x ? x : 1;
            break;
        }
        break;
      case ZQC_TP_DISABLE_ACTIVE_MIGRATION:
        if (plen != 0) return ZQC_ETP;
        tp->disable_active_migration = true;
        break;
      case ZQC_TP_PREFERRED_ADDRESS: {
        if (!server) return ZQC_ETP;
        zqc_preferred_addr_t& pa = tp->preferred_address;
        const uint8_t* q = v;
        // These 25 bytes precede the variable-length ID, so everything up to and including its
        // length byte can be read without further checks.
        if (vend - q < 4 + 2 + 16 + 2 + 1) return ZQC_ETP;
        memcpy(pa.ipv4, q, 4); q += 4;
        pa.ipv4_port = zqc_get_u16(q); q += 2;
        memcpy(pa.ipv6, q, 16); q += 16;
        pa.ipv6_port = zqc_get_u16(q); q += 2;
        size_t cl = *q++;
        if (cl < 1 || cl > ZQC_MAX_CID_LEN || size_t(vend - q) < cl) return ZQC_ETP;
        zqc_cid_set(&pa.cid, q, cl);
        q += cl;
        if (size_t(vend - q) < ZQC_RESET_TOKEN_LEN) return ZQC_ETP;
        memcpy(pa.stateless_reset_token, q, ZQC_RESET_TOKEN_LEN);
        q += ZQC_RESET_TOKEN_LEN;
        // Leftover bytes are refused: with an 8-byte ID the value must be exactly 25 + 8 + 16 = 49
        // bytes.
        if (q != vend) return ZQC_ETP;
        // Set last, so a value that fails partway never counts as present.
        pa.present = true;
        break;
      }
      case ZQC_TP_INITIAL_SCID:
        if (read_cid(v, plen, &tp->initial_source_connection_id)) return ZQC_ETP;
        tp->initial_source_connection_id_present = true;
        break;
      case ZQC_TP_RETRY_SCID:
        if (!server || read_cid(v, plen, &tp->retry_source_connection_id)) return ZQC_ETP;
        tp->retry_source_connection_id_present = true;
        break;
      case ZQC_TP_ENABLE_MULTIPATH_06:
        tp->enable_multipath = 1;
        tp->multipath_version = 6;
        break;
      case ZQC_TP_ENABLE_MULTIPATH_05:
        tp->enable_multipath = 1;
        tp->multipath_version = 5;
        break;
      case ZQC_TP_ENABLE_MULTIPATH_04:
        // The version starts at 0, so 04 is accepted unless 05 or 06 came earlier, in which case
        // its value is not even parsed. If 04 comes first, a later 05 or 06 replaces it.
        if (tp->multipath_version <= 4) {
          if (read_int(v, vend, &x)) return ZQC_ETP;
          tp->multipath_version = 4;
          tp->enable_multipath = x;
        }
        break;
      default:
        break;  // unknown ids are skipped
    }
  }
  // A minimum above the maximum (both known only now) is refused.
  if (tp->min_ack_delay > tp->max_ack_delay * 1000) return ZQC_ETP;
  return p == end ? 0 : ZQC_ETP;
}

// Returns the length snprintf wanted to write, without the terminator. A result of size or more
// means the text was cut short.
int zqc_tp_to_text(char* buf, size_t size, const zqc_transport_params_t* p) {
  // Stays empty when the datagram size is zero, so the line vanishes from the output. The longest
  // line is 24 characters of key, 20 digits, a newline and the terminator, 46 bytes in all.
  char dgram[64] = "";
  if (p->max_datagram_frame_size)
    snprintf(dgram, sizeof(dgram), "max_datagram_frame_size=%" PRIu64 "\n",
             p->max_datagram_frame_size);
  int n = snprintf(buf, size,
                   "initial_max_streams_bidi=%" PRIu64 "\ninitial_max_streams_uni=%" PRIu64
                   "\ninitial_max_stream_data_bidi_local=%" PRIu64
                   "\ninitial_max_stream_data_bidi_remote=%" PRIu64
                   "\ninitial_max_stream_data_uni=%" PRIu64 "\ninitial_max_data=%" PRIu64
                   "\nmax_ack_delay=%" PRIu64 "\n%s",
                   p->initial_max_streams_bidi, p->initial_max_streams_uni,
                   p->initial_max_stream_data_bidi_local,
                   p->initial_max_stream_data_bidi_remote, p->initial_max_stream_data_uni,
                   p->initial_max_data, p->max_ack_delay, dgram);
  if (n < 0) return ZQC_ENEGOTIATE;
  return n;
}

// Fields whose keys do not appear keep their value, so the caller must have initialised p. Unknown
// lines are ignored and the result is always 0.
int zqc_tp_from_text(const char* text, size_t len, zqc_transport_params_t* p) {
  struct Key {
    const char* name;
    uint64_t zqc_transport_params_t::*field;
  };
  // Names must match the output of zqc_tp_to_text. The trailing '=' keeps one key from matching as
  // the beginning of a longer one.
  static const Key kKeys[] = {
      {"initial_max_streams_bidi=", &zqc_transport_params_t::initial_max_streams_bidi},
      {"initial_max_streams_uni=", &zqc_transport_params_t::initial_max_streams_uni},
      {"initial_max_stream_data_bidi_local=", &zqc_transport_params_t::initial_max_stream_data_bidi_local},
      {"initial_max_stream_data_bidi_remote=", &zqc_transport_params_t::initial_max_stream_data_bidi_remote},
      {"initial_max_stream_data_uni=", &zqc_transport_params_t::initial_max_stream_data_uni},
      {"initial_max_data=", &zqc_transport_params_t::initial_max_data},
      {"max_ack_delay=", &zqc_transport_params_t::max_ack_delay},
      {"max_datagram_frame_size=", &zqc_transport_params_t::max_datagram_frame_size},
  };
  size_t i = 0;
  while (i < len && text[i]) {
    // Skips a single leading space. If that reaches len, the bounds test below ends the loop
    // before text is read.
    if (text[i] == ' ') ++i;
    size_t eol = i;
    while (eol < len && text[eol] && text[eol] != '\n') ++eol;
    // An unfinished line may hold a truncated number, such as 2 left from 25, so it is dropped
    // rather than stored.
    if (eol >= len || text[eol] != '\n') break;  // last line without newline
    for (const Key& k : kKeys) {
      size_t kl = strlen(k.name);
      if (eol - i >= kl && memcmp(text + i, k.name, kl) == 0) {
        uint64_t v = 0;
        // Reading stops at the first non-digit: "25ms" gives 25, and a key with no digits gives 0.
        for (size_t j = i + kl; j < eol && text[j] >= '0' && text[j] <= '9'; ++j)
          v = v * 10 + uint64_t(text[j] - '0');
        p->*k.field = v;
        break;
      }
    }
    i = eol + 1;
  }
  return 0;
}
