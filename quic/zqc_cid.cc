/*
 * Keeps connection ids in per-set linked lists with a counter for each state, and builds and reads
 * the packet bytes that carry ids and reset tokens. A set must be initialised before other calls,
 * since that links its list head; from then on it owns the heap nodes that insert creates, until
 * delete or clear frees them. Insert, delete and the state switch keep the counters equal to the
 * number of entries in each state, so an entry's state must be changed through the switch and not
 * written directly.
 */
#include "quic/zqc_cid.h"

#include <cstring>
#include <new>

#include "quic/tls/boringssl_loader.h"

void zqc_cid_init_zero(zqc_cid_t* cid) { memset(cid, 0, sizeof(*cid)); }

// A length over the maximum returns before the target is touched. Otherwise the whole struct is
// zeroed first, so a caller must assign the sequence number after this call.
int zqc_cid_set(zqc_cid_t* cid, const uint8_t* data, size_t len) {
  if (len > ZQC_MAX_CID_LEN) return ZQC_EPARAM;
  zqc_cid_init_zero(cid);
  cid->cid_len = uint8_t(len);
  if (len) memcpy(cid->cid_buf, data, len);
  return 0;
}

bool zqc_cid_is_equal(const zqc_cid_t* a, const zqc_cid_t* b) {
  return a->cid_len == b->cid_len && memcmp(a->cid_buf, b->cid_buf, a->cid_len) == 0;
}

void zqc_cid_copy(zqc_cid_t* dst, const zqc_cid_t* src) { memcpy(dst, src, sizeof(*dst)); }

void zqc_cid_set_init(zqc_cid_set_t* set) {
  memset(set, 0, sizeof(*set));
  // Has to follow the memset, which would wipe the head's links.
  zqc_list_init(&set->list);
}

void zqc_cid_set_clear(zqc_cid_set_t* set) {
  zqc_list_head_t *pos, *tmp;
  // The loop body frees the node it stands on, so the next one is held in tmp.
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &set->list) {
    zqc_list_del(pos);
    delete ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
  }
  set->unused_cnt = set->used_cnt = set->retired_cnt = 0;
}

namespace {

uint64_t* counter_of(zqc_cid_set_t* set, uint32_t state) {
  switch (state) {
    case ZQC_CID_UNUSED: return &set->unused_cnt;
    case ZQC_CID_USED: return &set->used_cnt;
    default: return &set->retired_cnt;
  }
}

}  // namespace

int zqc_cid_set_insert_cid(zqc_cid_set_t* set, const zqc_cid_t* cid,
                           uint32_t state, uint64_t limit) {
  if (state > ZQC_CID_RETIRED) return ZQC_EPARAM;
  // Counts active entries whatever state the new one has: with limit 2, one unused and one used id
  // refuse a third, while retired entries take no room.
  if (set->unused_cnt + set->used_cnt >= limit) return ZQC_ECID_LIMIT;
  auto* inner = new (std::nothrow) zqc_cid_inner_t;
  if (!inner) return ZQC_ENOMEM;
  zqc_cid_copy(&inner->cid, cid);
  inner->state = state;
  inner->retired_ts = UINT64_MAX;
  zqc_list_add_tail(&inner->list, &set->list);
  ++*counter_of(set, state);
  return 0;
}

// Writes the stored sequence number back through cid, which is why the parameter is not const; on
// a miss cid stays as it was.
zqc_cid_inner_t* zqc_cid_set_find(zqc_cid_set_t* set, zqc_cid_t* cid) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &set->list) {
    auto* inner = ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
    if (zqc_cid_is_equal(&inner->cid, cid)) {
      cid->seq_num = inner->cid.seq_num;
      return inner;
    }
  }
  return nullptr;
}

int zqc_cid_set_delete_cid(zqc_cid_set_t* set, const zqc_cid_t* cid) {
  // The lookup writes into its argument, so a copy protects the caller's const id.
  zqc_cid_t probe;
  zqc_cid_copy(&probe, cid);
  zqc_cid_inner_t* inner = zqc_cid_set_find(set, &probe);
  if (!inner) return -1;
  --*counter_of(set, inner->state);
  zqc_list_del(&inner->list);
  delete inner;
  return 0;
}

int zqc_cid_switch_to_next_state(zqc_cid_set_t* set, zqc_cid_inner_t* inner,
                                 uint32_t state) {
  zqc_cid_t probe;
  zqc_cid_copy(&probe, &inner->cid);
  // Compares addresses, not just bytes: a look-alike entry outside this set is refused before any
  // counter moves.
  if (zqc_cid_set_find(set, &probe) != inner) return ZQC_ECID_NOT_IN_SET;
  if (state == inner->state) return 0;
  // States only grow, though a step may be skipped: unused to retired is accepted, used to unused
  // is not. retired_ts is left alone here.
  if (state < inner->state || state > ZQC_CID_RETIRED) return ZQC_ECID_STATE;
  --*counter_of(set, inner->state);
  ++*counter_of(set, state);
  inner->state = state;
  return 0;
}

int zqc_cid_set_take_unused(zqc_cid_set_t* set, zqc_cid_t* out) {
  if (set->unused_cnt == 0) return ZQC_ENO_UNUSED_CID;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &set->list) {
    auto* inner = ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
    if (inner->state == ZQC_CID_UNUSED) {
      // Insert appends at the tail, so the oldest unused id is handed out first, together with its
      // sequence number and token.
      zqc_cid_copy(out, &inner->cid);
      return zqc_cid_switch_to_next_state(set, inner, ZQC_CID_USED);
    }
  }
  return ZQC_ENO_UNUSED_CID;
}

zqc_cid_inner_t* zqc_cid_set_node_by_seq(zqc_cid_set_t* set, uint64_t seq) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &set->list) {
    auto* inner = ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
    if (inner->cid.seq_num == seq) return inner;
  }
  return nullptr;
}

zqc_cid_t* zqc_cid_set_get_by_seq(zqc_cid_set_t* set, uint64_t seq) {
  zqc_cid_inner_t* inner = zqc_cid_set_node_by_seq(set, seq);
  return inner ? &inner->cid : nullptr;
}

const char* zqc_cid_set_current_str(zqc_cid_set_t* set) {
  char* e = zqc_hex_dump(set->current_str, set->current.cid_buf, set->current.cid_len);
  *e = '\0';
  return set->current_str;
}

const char* zqc_dcid_str(const zqc_cid_t* cid) {
  thread_local char buf[2 * ZQC_MAX_CID_LEN + 1];
  // cid_len is a byte and could hold up to 255, so it is clamped to the 20 bytes that fit the
  // buffer as 40 digits and a terminator.
  size_t n = cid->cid_len > ZQC_MAX_CID_LEN ? ZQC_MAX_CID_LEN : cid->cid_len;
  *zqc_hex_dump(buf, cid->cid_buf, n) = '\0';
  return buf;
}

const char* zqc_scid_str(const zqc_cid_t* cid) {
  thread_local char buf[2 * ZQC_MAX_CID_LEN + 1];
  size_t n = cid->cid_len > ZQC_MAX_CID_LEN ? ZQC_MAX_CID_LEN : cid->cid_len;
  *zqc_hex_dump(buf, cid->cid_buf, n) = '\0';
  return buf;
}

int zqc_gen_reset_token(const zqc_cid_t* cid, uint8_t* token, size_t token_len,
                        const uint8_t* key, size_t key_len) {
  if (token_len < ZQC_RESET_TOKEN_LEN) return ZQC_EPARAM;
  const zqc_bssl_api* tls = zqc_bssl_api_get();
  if (!tls) return -1;
  uint8_t out[64];
  size_t out_len = 0;
  // The digest goes to a local buffer and its length is checked first, so token is unchanged on
  // failure.
  if (!tls->hmac(ZQC_BSSL_MD_MD5, key, key_len, cid->cid_buf, cid->cid_len, out,
                 sizeof(out), &out_len) ||
      out_len != ZQC_RESET_TOKEN_LEN)
    return -1;
  memcpy(token, out, ZQC_RESET_TOKEN_LEN);
  return 0;
}

int zqc_gen_reset_packet(const zqc_cid_t* cid, uint8_t* out, const uint8_t* key,
                         size_t key_len, size_t size, zqc_random_gen_t* rand) {
  if (size < ZQC_RESET_TOKEN_LEN + 5 || !rand) return ZQC_EPARAM;
  if (zqc_get_random(rand, out, size - ZQC_RESET_TOKEN_LEN) != 0) return -1;
  // Keeps six random bits and forces the top two to 01, the short-header form: 0xff becomes 0x7f
  // and 0x00 becomes 0x40.
  out[0] = uint8_t((out[0] & 0x3f) | 0x40);
  if (zqc_gen_reset_token(cid, out + size - ZQC_RESET_TOKEN_LEN,
                          ZQC_RESET_TOKEN_LEN, key, key_len) != 0)
    return -1;
  return int(size);
}

// Finds the token by position only and does not compare it. The result points into buf and lives
// no longer than buf does.
int zqc_packet_parse_stateless_reset(const uint8_t* buf, size_t len,
                                     const uint8_t** token) {
  if (len < ZQC_STATELESS_RESET_MIN_LEN) return ZQC_EPACKET;
  *token = buf + len - ZQC_RESET_TOKEN_LEN;
  return 0;
}

int zqc_packet_parse_cid(zqc_cid_t* dcid, zqc_cid_t* scid, uint8_t cid_len,
                         const uint8_t* buf, size_t len) {
  if (len == 0) return ZQC_EPARAM;
  if (!(buf[0] & 0xc0)) return ZQC_EPACKET;
  if (!(buf[0] & 0x80)) {
    // A short header carries no id length, so the caller supplies it; scid is not written on this
    // path.
    if (cid_len > ZQC_MAX_CID_LEN || len < 1u + cid_len) return ZQC_EPACKET;
    zqc_cid_set(dcid, buf + 1, cid_len);
    return 0;
  }
  if (len <= 6) return ZQC_EPACKET;
  // Skips the flags byte and four version bytes. The check above guarantees more than six bytes,
  // so len - pos cannot wrap once the length byte is read.
  size_t pos = 5;
  size_t dlen = buf[pos++];
  if (dlen > ZQC_MAX_CID_LEN || len - pos < dlen) return ZQC_EPACKET;
  zqc_cid_set(dcid, buf + pos, dlen);
  pos += dlen;
  // The destination id may end exactly at the end of the buffer, leaving no source length byte to
  // read. dcid is already filled by now, so callers must go by the return code.
  if (pos >= len) return ZQC_EPACKET;
  size_t slen = buf[pos++];
  if (slen > ZQC_MAX_CID_LEN || len - pos < slen) return ZQC_EPACKET;
  if (scid) zqc_cid_set(scid, buf + pos, slen);
  return 0;
}
