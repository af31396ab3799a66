// Connection ids, per-direction cid sets, stateless reset tokens and packets,
// and the cid extraction from the first packet of a received datagram.
#ifndef VELA_QUIC_ZQC_CID_H_
#define VELA_QUIC_ZQC_CID_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_util.h"

inline constexpr size_t ZQC_MAX_CID_LEN = 20;
inline constexpr size_t ZQC_RESET_TOKEN_LEN = 16;
// The smallest datagram taken as a possible stateless reset.
inline constexpr size_t ZQC_STATELESS_RESET_MIN_LEN = 22;

struct zqc_random_gen_t;

// A connection id. Equality compares length and significant bytes only.
struct zqc_cid_t {
  uint8_t cid_len;
  uint8_t cid_buf[23];
  uint64_t seq_num;
  uint8_t sr_token[ZQC_RESET_TOKEN_LEN];
};

enum zqc_cid_state_t : uint32_t {
  ZQC_CID_UNUSED = 0,
  ZQC_CID_USED = 1,
  ZQC_CID_RETIRED = 2,
};

struct zqc_cid_inner_t {
  zqc_list_head_t list;
  zqc_cid_t cid;
  uint32_t state;
  uint64_t retired_ts;  // all ones until retired
};

struct zqc_cid_set_t {
  zqc_cid_t current;
  zqc_list_head_t list;
  uint64_t unused_cnt;
  uint64_t used_cnt;
  uint64_t retired_cnt;
  // scid set: largest sequence number issued; dcid set: largest Retire Prior To.
  uint64_t largest;
  char current_str[2 * ZQC_MAX_CID_LEN + 1];
};

void zqc_cid_init_zero(zqc_cid_t* cid);
int zqc_cid_set(zqc_cid_t* cid, const uint8_t* data, size_t len);  // 0 or -611
bool zqc_cid_is_equal(const zqc_cid_t* a, const zqc_cid_t* b);
void zqc_cid_copy(zqc_cid_t* dst, const zqc_cid_t* src);

void zqc_cid_set_init(zqc_cid_set_t* set);
void zqc_cid_set_clear(zqc_cid_set_t* set);
// Refuses (-638) when the set already holds `limit` unused and used ids: the
// limit is the peer's active_connection_id_limit (RFC 9000 §5.1.1).
int zqc_cid_set_insert_cid(zqc_cid_set_t* set, const zqc_cid_t* cid,
                           uint32_t state, uint64_t limit);
int zqc_cid_set_delete_cid(zqc_cid_set_t* set, const zqc_cid_t* cid);
// Entry with an equal id (its sequence number goes into *cid), or null.
zqc_cid_inner_t* zqc_cid_set_find(zqc_cid_set_t* set, zqc_cid_t* cid);
int zqc_cid_switch_to_next_state(zqc_cid_set_t* set, zqc_cid_inner_t* inner,
                                 uint32_t state);
int zqc_cid_set_take_unused(zqc_cid_set_t* set, zqc_cid_t* out);
zqc_cid_t* zqc_cid_set_get_by_seq(zqc_cid_set_t* set, uint64_t seq);
zqc_cid_inner_t* zqc_cid_set_node_by_seq(zqc_cid_set_t* set, uint64_t seq);
// Hex of the set's current id into its text field.
const char* zqc_cid_set_current_str(zqc_cid_set_t* set);

// Hex text of a cid for log lines: per-thread buffers, one for dcids and one
// for scids, valid until the next call of the same function on the thread.
const char* zqc_dcid_str(const zqc_cid_t* cid);
const char* zqc_scid_str(const zqc_cid_t* cid);

// HMAC-MD5 of the id's bytes under `key`: the 16-byte stateless reset token.
// 0, or -1 when the crypto library is unavailable or fails.
int zqc_gen_reset_token(const zqc_cid_t* cid, uint8_t* token, size_t token_len,
                        const uint8_t* key, size_t key_len);
// A stateless reset of `size` bytes (at least 21): random short-header
// bytes, then the cid's token. Returns size or a negative code.
int zqc_gen_reset_packet(const zqc_cid_t* cid, uint8_t* out, const uint8_t* key,
                         size_t key_len, size_t size, zqc_random_gen_t* rand);
// -604 below 22 bytes; else the token is the last 16 bytes.
int zqc_packet_parse_stateless_reset(const uint8_t* buf, size_t len,
                                     const uint8_t** token);
// Destination (and for long headers source) cid of the first packet.
// -611 empty, -604 malformed.
int zqc_packet_parse_cid(zqc_cid_t* dcid, zqc_cid_t* scid, uint8_t cid_len,
                         const uint8_t* buf, size_t len);

#endif  // VELA_QUIC_ZQC_CID_H_
