/*
 * Parses QUIC packet headers into a zqc_packet_in_t and writes headers into a zqc_packet_out_t or
 * a raw buffer. On receipt, the long-header entry point reads the version and connection IDs, then
 * hands over to a parser per type, each moving pi->pos forward and narrowing or consuming the
 * range up to pi->last. Those parsers also update the connection's flags, token and version, which
 * decide how later packets are treated. On sending, a header is generated first with a placeholder
 * length, and the update functions patch it in place through the ppktno pointer left behind.
 */
#include "quic/zqc_packet.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "quic/zqc_config.h"
#include "quic/zqc_crypto.h"

// The table is indexed by the numeric state, so its order must follow the state values; from 14
// upward the bounds check answers UNKNOWN.
const char* zqc_conn_state_name(uint32_t state) {
  static const char* const kNames[] = {
      "S_INIT", "S_INITIAL_RECVD", "S_INITIAL_SENT", "S_HANDSHAKE_SENT", "S_HANDSHAKE_RECVD",
      "C_INIT", "C_INITIAL_SENT", "C_INITIAL_RECVD", "C_HANDSHAKE_RECVD", "C_HANDSHAKE_SENT",
      "ESTABED", "CLOSING", "DRAINING", "CLOSED"};
  return state < 14 ? kNames[state] : "UNKNOWN";
}

const char* zqc_pkt_type_2_str(uint32_t type) {
  static const char* const kNames[] = {"INIT", "0RTT", "HSK", "RETRY", "SHORT_HEADER",
                                       "VERSION_NEGOTIATION"};
  return type < 6 ? kNames[type] : "UNKNOWN";
}

// Initial and Handshake have number spaces of their own, while 0-RTT shares one with 1-RTT. Retry
// and Version Negotiation carry no packet number, so they yield ZQC_PNS_N, as unknown types do.
uint32_t zqc_packet_type_to_pns(uint32_t type) {
  switch (type) {
    case ZQC_PTYPE_INIT: return ZQC_PNS_INIT;
    case ZQC_PTYPE_0RTT: return ZQC_PNS_APP_DATA;
    case ZQC_PTYPE_HSK: return ZQC_PNS_HSK;
    case ZQC_PTYPE_SHORT_HEADER: return ZQC_PNS_APP_DATA;
    default: return ZQC_PNS_N;
  }
}

uint32_t zqc_packet_type_to_encrypt_level(uint32_t type) {
  switch (type) {
    case ZQC_PTYPE_0RTT: return ZQC_ENC_LEV_0RTT;
    case ZQC_PTYPE_HSK: return ZQC_ENC_LEV_HSK;
    case ZQC_PTYPE_SHORT_HEADER: return ZQC_ENC_LEV_1RTT;
    default: return ZQC_ENC_LEV_INIT;
  }
}

bool zqc_has_packet_number(uint32_t type) {
  return type != ZQC_PTYPE_RETRY && type != ZQC_PTYPE_VERSION_NEGOTIATION;
}

// During the handshake the state picks Initial or Handshake packets; established, closing and
// later states all fall through to the short header.
uint32_t zqc_state_to_pkt_type(uint32_t s) {
  switch (s) {
    case ZQC_CONN_STATE_S_INIT:
    case ZQC_CONN_STATE_S_INITIAL_RECVD:
    case ZQC_CONN_STATE_S_INITIAL_SENT:
    case ZQC_CONN_STATE_C_INIT:
    case ZQC_CONN_STATE_C_INITIAL_SENT:
    case ZQC_CONN_STATE_C_INITIAL_RECVD:
      return ZQC_PTYPE_INIT;
    case ZQC_CONN_STATE_S_HANDSHAKE_SENT:
    case ZQC_CONN_STATE_S_HANDSHAKE_RECVD:
    case ZQC_CONN_STATE_C_HANDSHAKE_RECVD:
    case ZQC_CONN_STATE_C_HANDSHAKE_SENT:
      return ZQC_PTYPE_HSK;
    default:
      return ZQC_PTYPE_SHORT_HEADER;
  }
}

// Zero is not a usable version, so callers can test the result for an unknown index, as
// zqc_gen_retry_packet does.
uint32_t zqc_version_of_index(uint32_t index) {
  switch (index) {
    case ZQC_VERSION_INDEX_V1: return ZQC_VERSION_V1;
    case ZQC_VERSION_INDEX_DRAFT29: return ZQC_VERSION_DRAFT29;
    default: return 0;
  }
}

uint32_t zqc_index_of_version(uint32_t version) {
  switch (version) {
    case ZQC_VERSION_V1: return ZQC_VERSION_INDEX_V1;
    case ZQC_VERSION_DRAFT29: return ZQC_VERSION_INDEX_DRAFT29;
    default: return ZQC_VERSION_INDEX_NONE;
  }
}

// Borrows both buffers without copying, so they must outlive the packet_in.
void zqc_packet_in_init(zqc_packet_in_t* pi, const uint8_t* buf, size_t len,
                        uint8_t* decrypt_buf, size_t decrypt_cap, uint64_t recv_time) {
  memset(pi, 0, sizeof(*pi));
  pi->buf = buf;
  pi->buf_len = len;
  pi->pos = buf;
  pi->last = buf + len;
  pi->decrypt_buf = decrypt_buf;
  pi->decrypt_buf_cap = decrypt_cap;
  pi->recv_time = recv_time;
  // Means no path yet: the long-header parser sets 0 and the short-header parser asks the
  // connection.
  pi->path_id = UINT64_MAX;
}

zqc_packet_out_t* zqc_packet_out_create(uint32_t size, size_t cap) {
  auto* po = static_cast<zqc_packet_out_t*>(calloc(1, sizeof(zqc_packet_out_t)));
  if (!po) return nullptr;
  po->buf = static_cast<uint8_t*>(calloc(1, cap));
  if (!po->buf) {
    free(po);
    return nullptr;
  }
  po->buf_cap = cap;
  // The usable size leaves ZQC_PACKET_OUT_EXTRA bytes free at the end of the buffer, so cap must
  // be at least that large. A request that would eat into the reserve is cut down to fit.
  po->buf_size = size + ZQC_PACKET_OUT_EXTRA > cap ? uint32_t(cap - ZQC_PACKET_OUT_EXTRA) : size;
  return po;
}

void zqc_packet_out_destroy(zqc_packet_out_t* po) {
  if (!po) return;
  free(po->buf);
  free(po);
}

// Recycles a packet without reallocating: the buffer pointer and capacity are saved across the
// memset, and all other fields return to zero. Old bytes stay in the buffer.
void zqc_packet_out_reset(zqc_packet_out_t* po, uint32_t size) {
  uint8_t* buf = po->buf;
  uint64_t cap = po->buf_cap;
  memset(po, 0, sizeof(*po));
  po->buf = buf;
  po->buf_cap = cap;
  po->buf_size = size + ZQC_PACKET_OUT_EXTRA > cap ? uint32_t(cap - ZQC_PACKET_OUT_EXTRA) : size;
}

// The first error wins; later calls return without touching it, so the root cause is what gets
// reported. The message pointer is stored, not copied, so it must stay valid as long as the
// connection may use it.
void zqc_packet_conn_set_error(zqc_packet_conn_t* conn, uint64_t code, const char* msg) {
  if (conn->flags & ZQC_CONN_FLAG_ERROR) return;
  conn->err_code = code;
  conn->err_msg = msg;
  conn->flags |= ZQC_CONN_FLAG_ERROR | ZQC_CONN_FLAG_CLOSING_NOTIFY;
  ZQC_LOG_ERR(conn->log, "|conn:%p|err:0x%xi|%s|", static_cast<void*>(conn), code, msg);
}

// ---------------------------------------------------------------------------
// Parsing.
namespace {

// Length varint of a long header and the packet bounds; shared by Initial,
// 0-RTT and Handshake.
int parse_length(zqc_packet_conn_t* conn, zqc_packet_in_t* pi, const char* err_fmt,
                 bool with_value) {
  uint64_t length = 0;
  int n = zqc_vint_decode(pi->pos, pi->last, &length);
  // A failed decode is tested first, so n is not used as a length when negative. The remainder is
  // measured after the varint itself: with 10 bytes left and a 2-byte varint, a Length above 8 is
  // refused.
  if (n < 0 || length > uint64_t(pi->last - pi->pos - n)) {
    if (with_value)
      ZQC_LOG_ERR(conn->log, err_fmt, length);
    else
      ZQC_LOG_ERR(conn->log, err_fmt);
    return ZQC_EPACKET;
  }
  pi->pos += n;
  pi->payload_len = length;
  // Covers everything from the start of buf up to and including the Length field; the packet
  // number counts as payload.
  pi->header_len = uint64_t(pi->pos - pi->buf);
  const uint8_t* last = pi->pos + length;
  if (last > pi->buf + pi->buf_len) {
    ZQC_LOG_ERR(conn->log, "|illegal pkt with wrong length");
    return ZQC_EPACKET;
  }
  // Narrowing the end to this packet leaves bytes behind it, such as another coalesced packet, out
  // of its payload.
  pi->last = last;
  ZQC_LOG_DBG(conn->log, "|success|Length:%ui|", length);
  return 0;
}

bool version_supported(const zqc_packet_conn_t* conn, uint32_t v) {
  for (uint32_t i = 0; i < conn->support_version_count; ++i)
    if (conn->support_versions[i] == v) return true;
  return false;
}

}  // namespace

// Fills in version-independent fields first, then checks IDs and version, and only then runs the
// parser for the type. A failure can therefore leave pi partly filled.
int zqc_packet_parse_long_header(zqc_packet_conn_t* conn, zqc_packet_in_t* pi) {
  pi->path_id = 0;
  const uint8_t* p = pi->pos;
  size_t left = size_t(pi->last - p);
  // Seven bytes is the smallest header: the first byte, four of version and two ID length bytes.
  if (left < 7) return ZQC_EPACKET;
  uint32_t version = zqc_get_u32(p + 1);
  uint32_t type;
  // Version 0 marks Version Negotiation, and it is tested before the fixed bit because the low
  // seven bits of that packet's first byte are arbitrary.
  if (version == 0) {
    type = ZQC_PTYPE_VERSION_NEGOTIATION;
  } else {
    if (!(p[0] & 0x40)) {
      ZQC_LOG_DBG(conn->log, "|long header with 0-value fixed bit|");
      return ZQC_EPACKET;
    }
    // Bits 4 and 5 hold the type: 0xe3 gives 2, which zqc_pkt_type_2_str names HSK.
    type = (p[0] >> 4) & 0x3;
  }
  size_t pos = 5;
  size_t dlen = p[pos];
  if (dlen > ZQC_MAX_CID_LEN || left - pos < dlen + 1) {
    ZQC_LOG_ERR(conn->log, "|long header dcid len err|size:%d|cid_len:%d|", int32_t(left),
                int32_t(dlen));
    return ZQC_EPACKET;
  }
  zqc_cid_set(&pi->pkt_dcid, p + pos + 1, dlen);
  pos += 1 + dlen;
  // A destination ID may use up the remaining bytes. With left 7 and a 1-byte ID, pos becomes 7,
  // so the length byte must not be read before this bounds test.
  size_t slen = pos < left ? p[pos] : 0;
  if (pos >= left || slen > ZQC_MAX_CID_LEN || left - pos < slen + 1) {
    ZQC_LOG_ERR(conn->log, "|long header scid len err|size:%d|cid_len:%d|", int32_t(left),
                int32_t(slen));
    return ZQC_EPACKET;
  }
  zqc_cid_set(&pi->pkt_scid, p + pos + 1, slen);
  pos += 1 + slen;
  pi->pos = p + pos;
  pi->pkt_type = type;
  pi->pns = zqc_packet_type_to_pns(type);

  // Once the peer's IDs are confirmed, the destination must be one of ours and the source one of
  // the peer's. Initial and 0-RTT packets are not checked here.
  if ((type == ZQC_PTYPE_HSK || type == ZQC_PTYPE_RETRY ||
       type == ZQC_PTYPE_VERSION_NEGOTIATION) &&
      (conn->flags & ZQC_CONN_FLAG_DCID_OK)) {
    zqc_cid_t d = pi->pkt_dcid, s = pi->pkt_scid;
    if (!zqc_cid_set_find(conn->scid_set, &d) || !zqc_cid_set_find(conn->dcid_set, &s)) {
      ZQC_LOG_ERR(conn->log, "|invalid dcid or scid|");
      return ZQC_EPACKET;
    }
  }
  if (type != ZQC_PTYPE_VERSION_NEGOTIATION) {
    // The hook accepts by returning 0. Without one, a server consults its supported list and a
    // client takes any version.
    bool ok = conn->version_check ? conn->version_check(conn->user_data, version) == 0
                                  : (conn->is_server ? version_supported(conn, version) : true);
    if (!ok) {
      ZQC_LOG_INF(conn->log, "|version not supported|v:%ui|", uint64_t(version));
      // Records that the version was refused, alongside the distinct return code, so the
      // connection can answer with Version Negotiation.
      conn->flags |= ZQC_CONN_FLAG_VERSION_NEGOTIATION;
      return ZQC_EVERSION;
    }
  }
  int r;
  switch (type) {
    case ZQC_PTYPE_INIT: r = zqc_packet_parse_initial(conn, pi); break;
    case ZQC_PTYPE_0RTT: r = zqc_packet_parse_zero_rtt(conn, pi); break;
    case ZQC_PTYPE_HSK: r = zqc_packet_parse_handshake(conn, pi); break;
    case ZQC_PTYPE_RETRY: r = zqc_packet_parse_retry(conn, pi); break;
    default: r = zqc_packet_parse_version_negotiation(conn, pi); break;
  }
  // From here on the client ignores Version Negotiation packets, which count only before any other
  // packet from the server.
  if (r == 0 && !conn->is_server && type != ZQC_PTYPE_VERSION_NEGOTIATION)
    conn->server_pkt_processed = true;
  return r;
}

int zqc_packet_parse_initial(zqc_packet_conn_t* conn, zqc_packet_in_t* pi) {
  ZQC_LOG_DBG(conn->log, "|packet parse|initial|");
  pi->pkt_type = ZQC_PTYPE_INIT;
  pi->pns = ZQC_PNS_INIT;
  // The minimum size applies to the whole buffer, not to this packet's Length, and is enforced on
  // the first Initial a server sees in its starting state. Falling short is a connection error,
  // unlike the other parse failures here.
  if (conn->is_server && conn->state == ZQC_CONN_STATE_S_INIT &&
      !(conn->flags & ZQC_CONN_FLAG_INIT_RECVD)) {
    if (pi->buf_len < ZQC_PACKET_MIN_INITIAL) {
      ZQC_LOG_ERR(conn->log, "|initial size too small|%uz|", uint64_t(pi->buf_len));
      zqc_packet_conn_set_error(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
      return ZQC_EPACKET;
    }
    conn->flags |= ZQC_CONN_FLAG_INIT_RECVD;
  } else if (!conn->is_server && conn->state == ZQC_CONN_STATE_C_INITIAL_SENT) {
    // Having received an Initial, the client will also discard any later Retry.
    conn->flags |= ZQC_CONN_FLAG_INIT_RECVD;
  }
  uint64_t token_len = 0;
  int n = zqc_vint_decode(pi->pos, pi->last, &token_len);
  if (n < 0 || token_len > uint64_t(pi->last - pi->pos - n)) {
    ZQC_LOG_ERR(conn->log, "|token length err|%ui|", token_len);
    return ZQC_EPACKET;
  }
  // Must stay ahead of the memcpy below, which relies on the token being no longer than this
  // limit.
  if (token_len > ZQC_MAX_TOKEN_LEN) {
    ZQC_LOG_ERR(conn->log, "|token length exceed ZQC_MAX_TOKEN_LEN|%ui|", token_len);
    return ZQC_EPACKET;
  }
  pi->pos += n;
  // A server keeps the token, overwriting the one from an earlier Initial; an empty token resets
  // the length to 0. A client merely steps over it.
  if (conn->is_server) {
    memcpy(conn->token, pi->pos, token_len);
    conn->token_len = uint32_t(token_len);
  }
  pi->pos += token_len;
  return parse_length(conn, pi, "|length err|%ui|", true);
}

int zqc_packet_parse_zero_rtt(zqc_packet_conn_t* conn, zqc_packet_in_t* pi) {
  ZQC_LOG_DBG(conn->log, "|packet parse|0-RTT|");
  pi->pkt_type = ZQC_PTYPE_0RTT;
  pi->pns = ZQC_PNS_APP_DATA;
  return parse_length(conn, pi, "|length err|%ui|", true);
}

int zqc_packet_parse_handshake(zqc_packet_conn_t* conn, zqc_packet_in_t* pi) {
  ZQC_LOG_DBG(conn->log, "|packet parse|handshake|");
  pi->pkt_type = ZQC_PTYPE_HSK;
  pi->pns = ZQC_PNS_HSK;
  // This message has no placeholder for the length, so the flag is false and no argument is passed
  // to the logger.
  return parse_length(conn, pi, "|length err|", false);
}

int zqc_packet_parse_short_header(zqc_packet_conn_t* conn, zqc_packet_in_t* pi) {
  const uint8_t* p = pi->pos;
  size_t left = size_t(pi->last - p);
  // A short header does not carry its ID length, so the length of our current source ID is
  // assumed. With no ID set it is 0.
  size_t cid_len = conn->scid_set ? conn->scid_set->current.cid_len : 0;
  pi->pkt_type = ZQC_PTYPE_SHORT_HEADER;
  pi->pns = ZQC_PNS_APP_DATA;
  if (left < 1 + cid_len) {
    ZQC_LOG_ERR(conn->log, "|cid len error|cid_len:%d|size:%d", int32_t(cid_len), int32_t(left));
    return ZQC_EPACKET;
  }
  if (!(p[0] & 0x40)) {
    ZQC_LOG_ERR(conn->log, "|parse short header: fixed bit err|pos[0]:%d", int32_t(p[0]));
    return ZQC_EPACKET;
  }
  zqc_cid_set(&pi->pkt_dcid, p + 1, cid_len);
  // The hook returns 0 for an ID that belongs to the connection, which can accept more than the
  // current one. Without it, the packet must match the current ID exactly.
  bool ok = conn->dcid_check ? conn->dcid_check(conn->user_data, &pi->pkt_dcid) == 0
                             : (conn->scid_set &&
                                zqc_cid_is_equal(&pi->pkt_dcid, &conn->scid_set->current));
  if (!ok) {
    // Testing the log level first avoids copying and formatting IDs when warnings are off.
    if (zqc_log_enabled(conn->log, ZQC_LOG_EVENT_LEVEL_BASE + ZQC_LOG_WARN)) {
      zqc_cid_t cur;
      if (conn->scid_set) cur = conn->scid_set->current;
      else zqc_cid_init_zero(&cur);
      ZQC_LOG_WRN(conn->log,
                  "|parse short header|invalid destination cid, pkt dcid: %s, conn scid: %s|",
                  zqc_dcid_str(&pi->pkt_dcid), zqc_scid_str(&cur));
    }
    return ZQC_EPACKET;
  }
  pi->path_id = conn->path_of_dcid ? conn->path_of_dcid(conn->user_data, &pi->pkt_dcid) : 0;
  ZQC_LOG_DBG(conn->log, "|parse short header|path:%ui|pkt_dcid:%s|spin_bit:%ud|", pi->path_id,
              zqc_dcid_str(&pi->pkt_dcid), uint32_t((p[0] & 0x20) >> 5));
  pi->pos = p + 1 + cid_len;
  // There is no Length field, so the packet takes everything up to pi->last and has to be the last
  // one in its datagram.
  pi->payload_len = uint64_t(pi->last - pi->pos);
  pi->header_len = uint64_t(pi->pos - pi->buf);
  if (!conn->is_server) conn->server_pkt_processed = true;
  return 0;
}

int zqc_packet_parse_version_negotiation(zqc_packet_conn_t* conn, zqc_packet_in_t* pi) {
  // The server echoes the ID the client first chose as destination, which ties this packet to the
  // client's own attempt.
  if (!zqc_cid_is_equal(&pi->pkt_scid, &conn->original_dcid)) {
    ZQC_LOG_ERR(conn->log, "|version negotiation pkt SCID error|original_dcid:%s|scid:%s|",
                zqc_dcid_str(&conn->original_dcid), zqc_scid_str(&pi->pkt_scid));
    return ZQC_EPACKET;
  }
  pi->pkt_type = ZQC_PTYPE_VERSION_NEGOTIATION;
  pi->pns = ZQC_PNS_N;
  ZQC_LOG_DBG(conn->log, "|packet parse|version negotiation|");
  size_t left = size_t(pi->last - pi->pos);
  if (left < 4) {
    ZQC_LOG_DBG(conn->log, "|version negotiation size too small|%uz|", uint64_t(left));
    return ZQC_EPACKET;
  }
  if (conn->state != ZQC_CONN_STATE_C_INITIAL_SENT) {
    ZQC_LOG_WRN(conn->log, "|packet_parse_version_negotiation|invalid state|%d|",
                int32_t(conn->state));
    return ZQC_ESTATE;
  }
  if (conn->is_server) {
    ZQC_LOG_WRN(conn->log, "|packet_parse_version_negotiation|invalid conn_type|%d|", 0);
    return ZQC_EILLEGAL;
  }
  if (conn->server_pkt_processed || conn->vn_succeeded) {
    // Consuming the rest and returning 0 makes the packet a no-op rather than an error.
    pi->pos = pi->last;
    return 0;
  }
  uint32_t versions[ZQC_MAX_VN_VERSIONS];
  size_t count = 0;
  // Collects distinct non-zero versions and ignores those beyond ZQC_MAX_VN_VERSIONS. With 10
  // bytes left, two versions are read and the last 2 bytes are skipped.
  for (; pi->last - pi->pos >= 4; pi->pos += 4) {
    uint32_t v = zqc_get_u32(pi->pos);
    if (v == 0) continue;
    bool dup = false;
    for (size_t i = 0; i < count; ++i) dup |= versions[i] == v;
    if (dup) {
      ZQC_LOG_WRN(conn->log, "|packet_parse_version_negotiation|dup version|%ud|", v);
      continue;
    }
    if (count < ZQC_MAX_VN_VERSIONS) versions[count++] = v;
  }
  pi->pos = pi->last;
  // A list that contains the version already in use gives no reason to switch, so nothing changes.
  uint32_t current = zqc_version_of_index(conn->version_index);
  for (size_t i = 0; i < count; ++i)
    if (versions[i] == current) return 0;  // ignored
  // The first entry in the server's order that has an index and is also in our supported list is
  // chosen. Setting vn_succeeded makes any later negotiation packet a no-op.
  for (size_t i = 0; i < count; ++i) {
    uint32_t idx = zqc_index_of_version(versions[i]);
    if (idx != ZQC_VERSION_INDEX_NONE && version_supported(conn, versions[i])) {
      conn->version_index = idx;
      conn->vn_succeeded = true;
      ZQC_LOG_INF(conn->log, "|version negotiation|version:%ui|", uint64_t(versions[i]));
      ZQC_LOG_INF(conn->log, "|parse version negotiation packet suc|");
      return 0;
    }
  }
  ZQC_LOG_ERR(conn->log, "|can't negotiate a version|");
  return ZQC_ENEGOTIATE;
}

int zqc_conn_cal_retry_integrity_tag(const zqc_packet_conn_t* conn, uint8_t* tag,
                                     size_t* tag_len, const uint8_t* pkt, size_t len) {
  // The packet is passed with its trailing tag, which is left out of the computation, so anything
  // shorter than a tag is refused. tag_len is written only on success.
  if (len < ZQC_RETRY_TAG_LEN) return ZQC_EPARAM;
  // An index of 0 means no version has been chosen yet, and V1 is used.
  uint32_t index = conn->version_index ? conn->version_index : ZQC_VERSION_INDEX_V1;
  int r = zqc_crypto_retry_integrity_tag(index, conn->original_dcid.cid_buf,
                                         conn->original_dcid.cid_len, pkt,
                                         len - ZQC_RETRY_TAG_LEN, tag, conn->log);
  if (r != 0) {
    ZQC_LOG_ERR(conn->log, "|zqc_tls_cal_retry_integrity_tag error|ret:%d|tag_len:%d|", r, 0);
    return r;
  }
  *tag_len = ZQC_RETRY_TAG_LEN;
  return 0;
}

int zqc_packet_parse_retry(zqc_packet_conn_t* conn, zqc_packet_in_t* pi) {
  pi->pkt_type = ZQC_PTYPE_RETRY;
  pi->pns = ZQC_PNS_N;
  ZQC_LOG_DBG(conn->log, "|packet parse|retry|");
  if (conn->is_server) {
    ZQC_LOG_WRN(conn->log, "|invalid conn_type|%d|", 0);
    return ZQC_EILLEGAL;
  }
  // A Retry has to bring a new server ID; one equal to the client's original destination is
  // rejected.
  if (zqc_cid_is_equal(&pi->pkt_scid, &conn->original_dcid)) {
    ZQC_LOG_DBG(conn->log, "|discard|packet SCID error|odcid:%s|scid:%s|",
                zqc_dcid_str(&conn->original_dcid), zqc_scid_str(&pi->pkt_scid));
    return ZQC_EPACKET;
  }
  // At most one Retry is accepted, and none after an Initial has been received.
  if (conn->flags & (ZQC_CONN_FLAG_RETRY_RECVD | ZQC_CONN_FLAG_INIT_RECVD)) {
    ZQC_LOG_DBG(conn->log, "|discard|init or retry pkt recvd|flag:%s|",
                zqc_conn_state_name(conn->state));
    pi->pos = pi->last;
    return 0;
  }
  // The Retry runs to the end of the datagram.
  const uint8_t* end = pi->buf + pi->buf_len;
  size_t rest = size_t(end - pi->pos);
  // The token must have at least one byte, so a rest that holds just the tag is refused too.
  if (rest <= ZQC_RETRY_TAG_LEN) {
    ZQC_LOG_ERR(conn->log, "|retry token length error|size:%d|", int32_t(rest));
    return ZQC_EPACKET;
  }
  size_t token_len = rest - ZQC_RETRY_TAG_LEN;
  if (token_len > ZQC_MAX_TOKEN_LEN) {
    ZQC_LOG_ERR(conn->log, "|retry token length exceed ZQC_MAX_TOKEN_LEN|%d|", int32_t(token_len));
    return ZQC_EPACKET;
  }
  uint8_t tag[ZQC_RETRY_TAG_LEN];
  size_t tag_len = 0;
  // The tag covers everything from pi->buf on, so the Retry must begin at the start of the buffer.
  int r = zqc_conn_cal_retry_integrity_tag(conn, tag, &tag_len, pi->buf, pi->buf_len);
  if (r != 0) {
    ZQC_LOG_ERR(conn->log, "|calculate retry integrity tag error|ret:%d|", r);
    return ZQC_EPACKET;
  }
  pi->last = end;
  // A mismatch consumes the datagram and returns 0, leaving token and flags untouched.
  if (tag_len != ZQC_RETRY_TAG_LEN || memcmp(tag, end - ZQC_RETRY_TAG_LEN, tag_len) != 0) {
    ZQC_LOG_DBG(conn->log, "|discard|retry integrity tag cannot be validated|");
    pi->pos = end;
    return 0;
  }
  // Only a verified Retry changes the connection.
  memcpy(conn->token, pi->pos, token_len);
  conn->token_len = uint32_t(token_len);
  ZQC_LOG_DBG(conn->log, "|retry token|length:%d|", int32_t(token_len));
  pi->pos = end;
  ZQC_LOG_DBG(conn->log, "|packet_parse_retry|success|");
  // Set before the callback runs, so it stays set even if on_retry reports a failure. The
  // callback's result becomes the parse result.
  conn->flags |= ZQC_CONN_FLAG_RETRY_RECVD;
  return conn->on_retry ? conn->on_retry(conn->user_data, &pi->pkt_scid) : 0;
}

// ---------------------------------------------------------------------------
// Writing.
size_t zqc_short_packet_header_size(size_t dcid_len, uint32_t code) {
  // The code is the packet number length minus one. An 8-byte ID with code 3 needs 1 + 8 + 4 = 13
  // bytes.
  return 2 + dcid_len + code;
}

size_t zqc_long_packet_header_size(size_t dcid_len, size_t scid_len, size_t token_len,
                                   uint32_t code, uint32_t type) {
  // Ten stands for the first byte, four of version, two ID lengths, a 2-byte Length and the first
  // packet number byte. Two 8-byte IDs with code 3 make 29 for a Handshake packet.
  size_t n = 10 + dcid_len + scid_len + code;
  if (type == ZQC_PTYPE_INIT) n += token_len + zqc_vint_len(token_len);
  return n;
}

// Writes the low bytes in big-endian order and drops the higher ones: 0x12345 with code 1 becomes
// 0x23 0x45.
size_t zqc_write_packet_number(uint8_t* dst, uint64_t pn, uint32_t code) {
  size_t len = (code & 3) + 1;
  for (size_t i = 0; i < len; ++i) dst[i] = uint8_t(pn >> (8 * (len - 1 - i)));
  return len;
}

// Writes at buf + used_size but does not advance used_size; the caller adds the returned byte
// count. The ppktno and payload pointers are kept for later patching.
int zqc_gen_short_packet_header(zqc_packet_out_t* po, const uint8_t* dcid, size_t dcid_len,
                                uint32_t code, uint64_t pkt_num, uint32_t key_phase) {
  code &= 3;
  size_t need = zqc_short_packet_header_size(dcid_len, code);
  if (dcid_len > ZQC_MAX_CID_LEN || zqc_packet_out_room(po) < need) return ZQC_ENOBUF;
  po->pkt_type = ZQC_PTYPE_SHORT_HEADER;
  po->pns = ZQC_PNS_APP_DATA;
  // The first byte joins the fixed bit, the spin bit, which is set here, the key phase at bit 2
  // and the number length. Phase 1 with code 3 gives 0x67.
  uint8_t* p = po->buf + po->used_size;
  *p++ = uint8_t(0x40 | 0x20 | ((key_phase & 1) << 2) | code);
  memcpy(p, dcid, dcid_len);
  p += dcid_len;
  po->ppktno = p;
  p += zqc_write_packet_number(p, pkt_num, code);
  po->payload = p;
  return int(need);
}

int zqc_gen_long_packet_header(zqc_packet_out_t* po, const uint8_t* dcid, size_t dcid_len,
                               const uint8_t* scid, size_t scid_len, const uint8_t* token,
                               size_t token_len, uint32_t version_index, uint32_t code) {
  code &= 3;
  if (version_index != ZQC_VERSION_INDEX_V1 && version_index != ZQC_VERSION_INDEX_DRAFT29)
    return ZQC_EILLEGAL;
  // The type and packet number come from po, so both must be set before the call, whereas the
  // short form takes the number as an argument and sets the type itself.
  uint32_t type = po->pkt_type;
  if (type != ZQC_PTYPE_INIT && type != ZQC_PTYPE_0RTT && type != ZQC_PTYPE_HSK)
    return ZQC_EPARAM;
  // Only Initial packets have a token field; clearing the length keeps a stray token out of the
  // size check.
  if (type != ZQC_PTYPE_INIT) token_len = 0;
  size_t need = zqc_long_packet_header_size(dcid_len, scid_len, token_len, code, type);
  if (dcid_len > ZQC_MAX_CID_LEN || scid_len > ZQC_MAX_CID_LEN ||
      token_len > ZQC_MAX_TOKEN_LEN || zqc_packet_out_room(po) < need)
    return ZQC_ENOBUF;
  if (scid_len < 3) return ZQC_EPACKET;
  po->pns = zqc_packet_type_to_pns(type);
  uint8_t* p = po->buf + po->used_size;
  *p++ = uint8_t(0xc0 | (type << 4) | code);
  zqc_put_u32(p, zqc_version_of_index(version_index));
  p += 4;
  *p++ = uint8_t(dcid_len);
  memcpy(p, dcid, dcid_len);
  p += dcid_len;
  *p++ = uint8_t(scid_len);
  memcpy(p, scid, scid_len);
  p += scid_len;
  if (type == ZQC_PTYPE_INIT) {
    p = zqc_vint_encode(p, token_len);
    if (token_len) memcpy(p, token, token_len);
    p += token_len;
  }
  // The 0x40 prefix marks a 2-byte varint. It must sit directly before the packet number, because
  // zqc_long_packet_update_length writes to ppktno - 2.
  p[0] = 0x40;  // 2-byte Length placeholder
  p[1] = 0;
  p += 2;
  po->ppktno = p;
  p += zqc_write_packet_number(p, po->pkt_num, code);
  po->payload = p;
  return int(need);
}

void zqc_long_packet_update_length(zqc_packet_out_t* po) {
  if (po->pkt_type > ZQC_PTYPE_HSK || !po->ppktno) return;
  // Call once used_size is final and includes the header, since bytes appended later are not
  // counted. The value spans packet number and payload: 4 + 1200 = 1204 is stored as 0x44b4, and
  // the 2-byte form holds up to 16383.
  uint64_t len = uint64_t(po->buf + po->used_size - po->ppktno);
  zqc_put_u16(po->ppktno - 2, uint16_t(0x4000 | (len & 0x3fff)));
}

void zqc_short_packet_update_key_phase(zqc_packet_out_t* po, uint32_t key_phase) {
  if (po->pkt_type != ZQC_PTYPE_SHORT_HEADER) return;
  // Clears the old bit before setting the new one. It edits buf[0], so the short header must begin
  // at the start of the buffer.
  po->buf[0] = uint8_t((po->buf[0] & ~0x04) | ((key_phase & 1) << 2));
}

void zqc_short_packet_update_dcid(zqc_packet_out_t* po, const zqc_cid_t* dcid) {
  if (po->pkt_type != ZQC_PTYPE_SHORT_HEADER || !po->ppktno) return;
  // The old ID fills the space between the first byte and the packet number, which gives its
  // length. A new ID of another length would shift the header, so it is not written.
  size_t len = size_t(po->ppktno - po->buf - 1);
  if (len == dcid->cid_len) memcpy(po->buf + 1, dcid->cid_buf, len);
}

void zqc_packet_update_reserved_bits(zqc_packet_out_t* po) {
  // Marks only reinjected replicas, using one reserved bit whose position differs between short
  // and 0-RTT headers. Other packets and types are left alone.
  if (!(po->flags & ZQC_PO_REINJECTED_REPLICA)) return;
  if (po->pkt_type == ZQC_PTYPE_SHORT_HEADER) po->buf[0] |= 0x10;
  else if (po->pkt_type == ZQC_PTYPE_0RTT) po->buf[0] |= 0x08;
}

int zqc_gen_retry_packet(uint8_t* out, size_t cap, const zqc_cid_t* dcid, const zqc_cid_t* scid,
                         const zqc_cid_t* odcid, const uint8_t* token, size_t token_len,
                         uint32_t version_index) {
  uint32_t version = zqc_version_of_index(version_index);
  if (!version) return ZQC_EILLEGAL;
  if (token_len == 0 || token_len > ZQC_MAX_TOKEN_LEN) return ZQC_EPARAM;
  // The 7 fixed bytes are the first byte, the version and two ID lengths. Checking the total
  // before writing means a too-small buffer is left untouched.
  size_t len = 7 + dcid->cid_len + scid->cid_len + token_len + ZQC_RETRY_TAG_LEN;
  if (cap < len) return ZQC_ENOBUF;
  uint8_t* p = out;
  *p++ = 0xf0;
  zqc_put_u32(p, version);
  p += 4;
  *p++ = dcid->cid_len;
  memcpy(p, dcid->cid_buf, dcid->cid_len);
  p += dcid->cid_len;
  *p++ = scid->cid_len;
  memcpy(p, scid->cid_buf, scid->cid_len);
  p += scid->cid_len;
  memcpy(p, token, token_len);
  p += token_len;
  // The tag is computed over the bytes just written together with the client's original
  // destination ID, and lands directly behind the token. It has to come last, as any later change
  // to those bytes would invalidate it.
  int r = zqc_crypto_retry_integrity_tag(version_index, odcid->cid_buf, odcid->cid_len, out,
                                         size_t(p - out), p, nullptr);
  if (r) return r;
  return int(len);
}

int zqc_gen_version_negotiation_packet(uint8_t* out, size_t cap, const zqc_cid_t* dcid,
                                       const zqc_cid_t* scid, const uint32_t* versions,
                                       size_t count, uint8_t random_bits) {
  // Two 8-byte IDs and two versions take 7 + 16 + 8 = 31 bytes; a count of 0 yields a header with
  // no versions.
  size_t len = 7 + dcid->cid_len + scid->cid_len + 4 * count;
  if (cap < len) return ZQC_ENOBUF;
  uint8_t* p = out;
  *p++ = uint8_t(0x80 | (random_bits & 0x7f));
  // Version 0 is what identifies this packet to the receiver, so the seven random bits in the
  // first byte carry no meaning.
  zqc_put_u32(p, 0);
  p += 4;
  *p++ = dcid->cid_len;
  memcpy(p, dcid->cid_buf, dcid->cid_len);
  p += dcid->cid_len;
  *p++ = scid->cid_len;
  memcpy(p, scid->cid_buf, scid->cid_len);
  p += scid->cid_len;
  for (size_t i = 0; i < count; ++i, p += 4) zqc_put_u32(p, versions[i]);
  return int(len);
}
