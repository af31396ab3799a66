// The connection's data path below the entry points of zqc_conn.h: frame
// processing of one decrypted packet, the single-packet receive pipeline
// with packet protection and key update, the per-packet bookkeeping of the
// receive path, and the finishing, protecting and sending of packets.
#ifndef VELA_QUIC_ZQC_CONN_DATA_PATH_H_
#define VELA_QUIC_ZQC_CONN_DATA_PATH_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_conn.h"
#include "quic/zqc_packet_writer.h"

enum : int {
  ZQC_EDECRYPT_FAIL = -622,      // payload could not be decrypted
  ZQC_EPOS_NOT_MOVED = -609,     // a frame operation did not advance
  ZQC_EPKT_BUFFERED = -630,      // kept until its keys exist
  ZQC_EUNKNOWN_PKT = -631,       // unknown first byte / unknown frame / rejected 0-RTT
  ZQC_EEARLY_DATA = -733,        // 0-RTT keys not usable
  ZQC_EKEY_UPDATE_DECRYPT = -745,  // decryption failed during an unconfirmed key update
  ZQC_EENCRYPT_PKT = -621,       // protecting an outgoing packet failed
  ZQC_EUNDECRYPT_LIMIT = -613,   // too many packets kept for later
  ZQC_EDUP_PACKET = -627,        // a packet number already received
};

// Packet flag: the packet's stream entries are counted on their streams.
inline constexpr uint32_t ZQC_PO_STREAM_REF = 0x2000;

inline constexpr uint64_t ZQC_TRA_CONNECTION_ID_LIMIT_ERROR = 0x09;
inline constexpr size_t ZQC_RECV_DECRYPT_BUF = 1500;

// ---- views ----
// The packet writer's view of the connection and of one of its paths.
zqc_pw_conn_t zqc_conn_writer(zqc_conn_t* conn);
zqc_pw_path_t zqc_path_writer(zqc_path_t* path);
// ACK placement over every path of the connection.
int zqc_conn_write_acks(zqc_conn_t* conn);
// ACKs whose delay is still running, onto the 1-RTT packets queued to leave.
int zqc_conn_write_pending_acks(zqc_conn_t* conn);

// ---- frame processing ----
int zqc_process_frames(zqc_conn_t* conn, zqc_packet_in_t* pi);

// ---- single-packet pipeline and protection ----
int zqc_packet_process_single(zqc_conn_t* conn, zqc_packet_in_t* pi);
int zqc_packet_parse_single(zqc_conn_t* conn, zqc_packet_in_t* pi);
int zqc_packet_decrypt_single(zqc_conn_t* conn, zqc_packet_in_t* pi);
int zqc_packet_decrypt(zqc_conn_t* conn, zqc_packet_in_t* pi);
// RFC 9000 Appendix A.3.
uint64_t zqc_packet_decode_packet_number(uint64_t largest, uint64_t truncated, uint32_t bits);
// Protects a finished packet into `out`; *out_len is its size.
int zqc_packet_encrypt_buf(zqc_conn_t* conn, zqc_packet_out_t* po, uint8_t* out, size_t cap,
                           size_t* out_len);
int zqc_packet_encrypt(zqc_conn_t* conn, zqc_packet_out_t* po);

// ---- receive bookkeeping ----
int zqc_conn_on_pkt_processed(zqc_conn_t* conn, zqc_packet_in_t* pi, uint64_t recv_time);
void zqc_conn_record_single(zqc_conn_t* conn, zqc_packet_in_t* pi);
int zqc_conn_confirm_cid(zqc_conn_t* conn, zqc_packet_in_t* pi);
// A sent packet's stream entries: first transmission and acknowledgement.
void zqc_conn_increase_unacked_stream_ref(zqc_conn_t* conn, zqc_packet_out_t* po);
void zqc_conn_decrease_unacked_stream_ref(zqc_conn_t* conn, zqc_packet_out_t* po);

// ---- send passes ----
// Finishes a packet for its path (dcid, padding, 0-RTT conversion, packet
// number, Length, key phase) and protects it into the encryption buffer.
int zqc_enc_packet_with_pn(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po);
int zqc_send_packet_with_pn(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po);
// One pass over a path send buffer; 0 or the first send error.
int zqc_path_send_packets(zqc_conn_t* conn, zqc_path_t* path, bool check_cwnd, uint32_t idx);
// The same in batches of up to 32 through write_socket_mmsg(_ex), used when
// the engine sends in batches.
int zqc_path_send_burst_packets(zqc_conn_t* conn, zqc_path_t* path, bool check_cwnd,
                                uint32_t idx);

#endif  // VELA_QUIC_ZQC_CONN_DATA_PATH_H_
