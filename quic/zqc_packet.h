// Packet records and headers: the received packet (zqc_packet_in_t), the
// packet being built or sent (zqc_packet_out_t), long and short header
// parsing and writing (RFC 9000 §17), Version Negotiation and Retry (with its
// integrity tag, RFC 9001 §5.8).
//
// The header parsers need a few things of their connection; the connection
// record embeds a zqc_packet_conn_t and fills it (see below). Protection,
// packet-number decoding and the per-packet pipeline belong to the
// connection's receive path.
#ifndef VELA_QUIC_ZQC_PACKET_H_
#define VELA_QUIC_ZQC_PACKET_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_cid.h"
#include "quic/zqc_conn_defs.h"
#include "quic/zqc_util.h"

enum zqc_pkt_type_t : uint32_t {
  ZQC_PTYPE_INIT = 0,
  ZQC_PTYPE_0RTT = 1,
  ZQC_PTYPE_HSK = 2,
  ZQC_PTYPE_RETRY = 3,
  ZQC_PTYPE_SHORT_HEADER = 4,
  ZQC_PTYPE_VERSION_NEGOTIATION = 5,
  ZQC_PTYPE_BY_STATE = 6,  // packet writer: the type the connection state calls for
};

enum zqc_pkt_num_space_t : uint32_t {
  ZQC_PNS_INIT = 0,
  ZQC_PNS_HSK = 1,
  ZQC_PNS_APP_DATA = 2,
  ZQC_PNS_N = 3,  // also "none"
};

enum zqc_encrypt_level_t : uint32_t {
  ZQC_ENC_LEV_INIT = 0,
  ZQC_ENC_LEV_0RTT = 1,
  ZQC_ENC_LEV_HSK = 2,
  ZQC_ENC_LEV_1RTT = 3,
};

inline constexpr size_t ZQC_MAX_TOKEN_LEN = 256;
inline constexpr size_t ZQC_PACKET_OUT_BUF_CAP = 1452;
inline constexpr size_t ZQC_PACKET_OUT_EXTRA = 16;  // room past buf_size for ACK/padding
inline constexpr size_t ZQC_MAX_PACKET_SIZE = 1420;
inline constexpr size_t ZQC_PACKET_MIN_INITIAL = 1200;
inline constexpr size_t ZQC_MAX_VN_VERSIONS = 256;
inline constexpr uint32_t ZQC_PN_LEN_CODE_4 = 3;

const char* zqc_pkt_type_2_str(uint32_t type);
uint32_t zqc_packet_type_to_pns(uint32_t type);
uint32_t zqc_packet_type_to_encrypt_level(uint32_t type);
bool zqc_has_packet_number(uint32_t type);
uint32_t zqc_state_to_pkt_type(uint32_t conn_state);
// Wire version of a version index (0 for none), and back (0 when unknown).
uint32_t zqc_version_of_index(uint32_t index);
uint32_t zqc_index_of_version(uint32_t version);

// ---------------------------------------------------------------------------
// Received packet: lives for one packet.
struct zqc_packet_in_t {
  uint64_t pkt_num;
  uint32_t pns;
  uint32_t pkt_type;
  zqc_cid_t pkt_dcid;
  zqc_cid_t pkt_scid;
  uint64_t payload_len;  // Length field, or the rest of the datagram (short)
  uint64_t header_len;   // first byte to the packet number
  const uint8_t* buf;    // first byte of this packet
  uint64_t buf_len;      // to the end of the datagram
  uint8_t* decrypt_buf;
  uint64_t decrypt_buf_cap;
  uint64_t decrypt_len;
  const uint8_t* pos;    // parse position
  const uint8_t* last;   // end of the current region
  uint64_t recv_time;
  uint32_t frame_types;
  uint64_t path_id;      // all ones when unknown
  uint32_t flags;        // bit 0: reinjection mark seen
};

// Set by the receive path once header protection is removed.
inline constexpr uint32_t ZQC_PKT_IN_FLAG_REINJECTED = 0x1;

void zqc_packet_in_init(zqc_packet_in_t* pi, const uint8_t* buf, size_t len,
                        uint8_t* decrypt_buf, size_t decrypt_cap, uint64_t recv_time);

// ---------------------------------------------------------------------------
// Packet being built or sent.
enum : uint32_t {
  ZQC_PO_IN_FLIGHT = 0x1,
  ZQC_PO_TLP = 0x2,
  ZQC_PO_PARKED_1RTT = 0x4,
  ZQC_PO_RETRANS = 0x10,
  ZQC_PO_LOST = 0x40,  // declared lost and copied to the lost list
  ZQC_PO_PING_NOTIFY = 0x80,
  ZQC_PO_RETRY_REBUILT = 0x100,
  ZQC_PO_REINJECTED_ORIGIN = 0x200,
  ZQC_PO_REINJECTED_REPLICA = 0x400,
  ZQC_PO_IN_PATH_BUF = 0x800,
  ZQC_PO_COUNTED_UNACKED = 0x1000,
  ZQC_PO_DGRAM_QOS_A = 0x4000,
  ZQC_PO_ACKED = 0x8000,  // done: acknowledged or dropped
  ZQC_PO_DGRAM_QOS_B = 0x10000,
  ZQC_PO_PMTUD_PROBE = 0x20000,
  ZQC_PO_DGRAM_QOS_C = 0x40000,
  ZQC_PO_DGRAM_QOS_D = 0x80000,
};

// Path binding marks (u8).
enum : uint8_t {
  ZQC_PATH_BIND_ACK = 0x01,
  ZQC_PATH_BIND_PROBE = 0x02,
  ZQC_PATH_BIND_PTO_PROBE = 0x04,
  ZQC_PATH_BIND_REINJECTED = 0x08,
  ZQC_PATH_BIND_PMTUD = 0x10,
  ZQC_PATH_BIND_PING = 0x20,
};

inline constexpr size_t ZQC_MAX_STREAM_FRAMES_IN_PACKET = 3;

struct zqc_po_stream_frame_t {
  uint64_t stream_id;
  uint64_t offset;
  uint32_t data_len;
  uint32_t type_offset;  // offset of the type byte in the buffer
  uint32_t len_offset;   // offset of the 2-byte length field
  uint8_t has_len;
  uint8_t fin;
  uint8_t is_reset;
};

struct zqc_ping_notify_t;  // application PING record (connection code)

struct zqc_packet_out_t {
  uint64_t pkt_num;
  uint32_t pns;
  uint32_t pkt_type;
  zqc_list_head_t list;
  // Send-control bookkeeping.
  uint64_t sent_time;
  uint32_t in_flight;  // counted in bytes in flight
  // Delivery-rate sampler state recorded at sending.
  uint64_t delivered;
  uint64_t delivered_time;
  uint64_t first_sent_time;
  uint32_t is_app_limited;
  uint64_t tx_in_flight;
  uint32_t lost_at_send;

  uint8_t* buf;
  uint8_t* ppktno;
  uint8_t* payload;
  zqc_packet_out_t* origin;
  uint64_t ping_user_data;
  uint8_t* padding_start;
  uint64_t buf_cap;
  uint32_t buf_size;   // usable for frames other than ACK / ACK_MP
  uint32_t used_size;
  uint32_t enc_size;
  uint32_t ack_offset;
  uint32_t flags;
  uint64_t largest_ack;
  uint32_t frame_types;
  zqc_po_stream_frame_t stream_frames[ZQC_MAX_STREAM_FRAMES_IN_PACKET];
  uint32_t stream_frame_count;
  uint32_t origin_ref_cnt;
  uint8_t path_flags;
  uint64_t path_id;
  uint64_t stream_end_offset;
  uint64_t stream_id;
  uint64_t dgram_id;
  uint64_t pmtud_probe_size;
  zqc_ping_notify_t* ping_notify;
};

// A zeroed packet with its own buffer of `cap` bytes and usable size `size`.
zqc_packet_out_t* zqc_packet_out_create(uint32_t size, size_t cap = ZQC_PACKET_OUT_BUF_CAP);
void zqc_packet_out_destroy(zqc_packet_out_t* po);
// Clears every field except the buffer and its capacity.
void zqc_packet_out_reset(zqc_packet_out_t* po, uint32_t size);
inline size_t zqc_packet_out_room(const zqc_packet_out_t* po) {
  return po->used_size < po->buf_size ? po->buf_size - po->used_size : 0;
}

// ---------------------------------------------------------------------------
// Connection view of the header parsers. The connection fills the fields and
// hooks; hooks may be null where noted.
struct zqc_packet_conn_t {
  bool is_server;
  uint32_t state;          // zqc_conn_state_t
  uint64_t flags;          // ZQC_CONN_FLAG_*
  uint32_t version_index;  // zqc_version_index_t
  zqc_cid_t original_dcid;
  zqc_cid_set_t* scid_set;
  zqc_cid_set_t* dcid_set;
  uint8_t token[ZQC_MAX_TOKEN_LEN];
  uint32_t token_len;
  const uint32_t* support_versions;  // the engine's list
  uint32_t support_version_count;
  const zqc_logger_t* log;
  uint64_t err_code;                 // first error, 0 none
  const char* err_msg;
  bool server_pkt_processed;         // client: a server packet was processed
  bool vn_succeeded;                 // client: a negotiation succeeded

  void* user_data;
  // Server: adopt a supported version (and initialise Initial keys). Client:
  // may be null (always passes). 0 accepts.
  int (*version_check)(void* user_data, uint32_t version);
  // Short headers: 0 when the dcid is one of ours (the connection moves a
  // newly used own cid to used). Null: compares with the current scid.
  int (*dcid_check)(void* user_data, const zqc_cid_t* dcid);
  // Short headers: path id for the dcid, all ones when none. Null: path 0.
  uint64_t (*path_of_dcid)(void* user_data, const zqc_cid_t* dcid);
  // Client: a verified Retry; the token is already stored. Null returns 0.
  int (*on_retry)(void* user_data, const zqc_cid_t* retry_scid);
};

// Records the first error only (flags ERROR and CLOSING_NOTIFY); logs
// "|conn:%p|err:0x%xi|%s|".
void zqc_packet_conn_set_error(zqc_packet_conn_t* conn, uint64_t code, const char* msg);

int zqc_packet_parse_long_header(zqc_packet_conn_t* conn, zqc_packet_in_t* pi);
int zqc_packet_parse_short_header(zqc_packet_conn_t* conn, zqc_packet_in_t* pi);
int zqc_packet_parse_initial(zqc_packet_conn_t* conn, zqc_packet_in_t* pi);
int zqc_packet_parse_zero_rtt(zqc_packet_conn_t* conn, zqc_packet_in_t* pi);
int zqc_packet_parse_handshake(zqc_packet_conn_t* conn, zqc_packet_in_t* pi);
int zqc_packet_parse_retry(zqc_packet_conn_t* conn, zqc_packet_in_t* pi);
int zqc_packet_parse_version_negotiation(zqc_packet_conn_t* conn, zqc_packet_in_t* pi);

// ---------------------------------------------------------------------------
// Writing headers.
size_t zqc_short_packet_header_size(size_t dcid_len, uint32_t pn_len_code);
size_t zqc_long_packet_header_size(size_t dcid_len, size_t scid_len, size_t token_len,
                                   uint32_t pn_len_code, uint32_t type);
size_t zqc_write_packet_number(uint8_t* dst, uint64_t pkt_num, uint32_t len_code);
int zqc_gen_short_packet_header(zqc_packet_out_t* po, const uint8_t* dcid, size_t dcid_len,
                                uint32_t pn_len_code, uint64_t pkt_num, uint32_t key_phase);
// The packet's type must be set (Initial, 0-RTT or Handshake).
int zqc_gen_long_packet_header(zqc_packet_out_t* po, const uint8_t* dcid, size_t dcid_len,
                               const uint8_t* scid, size_t scid_len, const uint8_t* token,
                               size_t token_len, uint32_t version_index, uint32_t pn_len_code);
void zqc_long_packet_update_length(zqc_packet_out_t* po);
void zqc_short_packet_update_key_phase(zqc_packet_out_t* po, uint32_t key_phase);
void zqc_short_packet_update_dcid(zqc_packet_out_t* po, const zqc_cid_t* dcid);
void zqc_packet_update_reserved_bits(zqc_packet_out_t* po);

// Server Retry (RFC 9000 §17.2.5) with its integrity tag; length or negative.
int zqc_gen_retry_packet(uint8_t* out, size_t cap, const zqc_cid_t* dcid, const zqc_cid_t* scid,
                         const zqc_cid_t* odcid, const uint8_t* token, size_t token_len,
                         uint32_t version_index);
// Tag of a Retry packet (`pkt`, `len` including the tag's 16 bytes).
int zqc_conn_cal_retry_integrity_tag(const zqc_packet_conn_t* conn, uint8_t* tag,
                                     size_t* tag_len, const uint8_t* pkt, size_t len);
// Version Negotiation packet (server side, RFC 9000 §17.2.1); length or -600.
int zqc_gen_version_negotiation_packet(uint8_t* out, size_t cap, const zqc_cid_t* dcid,
                                       const zqc_cid_t* scid, const uint32_t* versions,
                                       size_t count, uint8_t random_bits);

#endif  // VELA_QUIC_ZQC_PACKET_H_
