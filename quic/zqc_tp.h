// QUIC transport parameters (RFC 9000 §18) with the library's additions:
// datagrams (RFC 9221), unprotected mode, the multipath drafts 04/05/06 and
// the ACK frequency extension's min_ack_delay.
#ifndef VELA_QUIC_ZQC_TP_H_
#define VELA_QUIC_ZQC_TP_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_cid.h"

enum : uint64_t {
  ZQC_TP_ORIGINAL_DCID = 0x00,
  ZQC_TP_MAX_IDLE_TIMEOUT = 0x01,
  ZQC_TP_STATELESS_RESET_TOKEN = 0x02,
  ZQC_TP_MAX_UDP_PAYLOAD_SIZE = 0x03,
  ZQC_TP_INITIAL_MAX_DATA = 0x04,
  ZQC_TP_INITIAL_MAX_STREAM_DATA_BIDI_LOCAL = 0x05,
  ZQC_TP_INITIAL_MAX_STREAM_DATA_BIDI_REMOTE = 0x06,
  ZQC_TP_INITIAL_MAX_STREAM_DATA_UNI = 0x07,
  ZQC_TP_INITIAL_MAX_STREAMS_BIDI = 0x08,
  ZQC_TP_INITIAL_MAX_STREAMS_UNI = 0x09,
  ZQC_TP_ACK_DELAY_EXPONENT = 0x0a,
  ZQC_TP_MAX_ACK_DELAY = 0x0b,
  ZQC_TP_DISABLE_ACTIVE_MIGRATION = 0x0c,
  ZQC_TP_PREFERRED_ADDRESS = 0x0d,
  ZQC_TP_ACTIVE_CONNECTION_ID_LIMIT = 0x0e,
  ZQC_TP_INITIAL_SCID = 0x0f,
  ZQC_TP_RETRY_SCID = 0x10,
  ZQC_TP_MAX_DATAGRAM_FRAME_SIZE = 0x20,
  ZQC_TP_NO_CRYPTO = 0x1000,
  ZQC_TP_ENABLE_MULTIPATH_04 = 0x0f739bbc1b666d04ull,
  ZQC_TP_ENABLE_MULTIPATH_05 = 0x0f739bbc1b666d05ull,
  ZQC_TP_ENABLE_MULTIPATH_06 = 0x0f739bbc1b666d06ull,
  ZQC_TP_MIN_ACK_DELAY = 0xff04de1bull,
};

inline constexpr uint64_t ZQC_TP_DEFAULT_MAX_UDP_PAYLOAD = 65527;
inline constexpr uint64_t ZQC_TP_DEFAULT_ACK_DELAY_EXPONENT = 3;
inline constexpr uint64_t ZQC_TP_DEFAULT_MAX_ACK_DELAY = 25;
inline constexpr uint64_t ZQC_TP_DEFAULT_ACTIVE_CID_LIMIT = 2;

// Who encoded (or sent) the parameters.
enum zqc_tp_type_t : int { ZQC_TP_TYPE_CLIENT = 0, ZQC_TP_TYPE_SERVER = 1 };

struct zqc_preferred_addr_t {
  bool present;
  uint8_t ipv4[4];
  uint16_t ipv4_port;
  uint8_t ipv6[16];
  uint16_t ipv6_port;
  zqc_cid_t cid;
  uint8_t stateless_reset_token[ZQC_RESET_TOKEN_LEN];
};

struct zqc_transport_params_t {
  zqc_preferred_addr_t preferred_address;
  zqc_cid_t original_dest_connection_id;
  bool original_dest_connection_id_present;
  uint64_t max_idle_timeout;  // ms
  uint8_t stateless_reset_token[ZQC_RESET_TOKEN_LEN];
  bool stateless_reset_token_present;
  uint64_t max_udp_payload_size;
  uint64_t initial_max_data;
  uint64_t initial_max_stream_data_bidi_local;
  uint64_t initial_max_stream_data_bidi_remote;
  uint64_t initial_max_stream_data_uni;
  uint64_t initial_max_streams_bidi;
  uint64_t initial_max_streams_uni;
  uint64_t ack_delay_exponent;
  uint64_t max_ack_delay;  // ms
  bool disable_active_migration;
  uint64_t active_connection_id_limit;
  zqc_cid_t initial_source_connection_id;
  bool initial_source_connection_id_present;
  zqc_cid_t retry_source_connection_id;
  bool retry_source_connection_id_present;
  uint64_t max_datagram_frame_size;
  uint64_t no_crypto;
  uint64_t enable_multipath;
  uint64_t multipath_version;  // 4, 5 or 6
  // µs; nonzero: the sender takes ACK_FREQUENCY frames asking for delays down
  // to this (0: absent, the extension is off).
  uint64_t min_ack_delay;
};

void zqc_tp_init(zqc_transport_params_t* params);
// 0, -702 (capacity too small) or -715.
int zqc_tp_encode(const zqc_transport_params_t* params, int type, uint8_t* out,
                  size_t cap, size_t* out_len);
// `type` is who sent them. 0 or -715. Besides the structural checks the
// decoder refuses values RFC 9000 §18.2 forbids (max_udp_payload_size below
// 1200, ack_delay_exponent above 20, max_ack_delay of 2^14 or more,
// active_connection_id_limit below 2, cids above 20 bytes, a min_ack_delay
// above max_ack_delay), server-only
// parameters from a client, and a parameter repeated.
int zqc_tp_decode(zqc_transport_params_t* params, int type, const uint8_t* data,
                  size_t len);
// Text form of the values a client remembers for 0-RTT. Length or -609.
int zqc_tp_to_text(char* buf, size_t size, const zqc_transport_params_t* params);
int zqc_tp_from_text(const char* text, size_t len, zqc_transport_params_t* params);

#endif  // VELA_QUIC_ZQC_TP_H_
