// Packet writer: the layer between the connection logic and the frame codec.
// Each writer obtains a packet of the right type from the connection's send
// queue (giving an empty packet its header first), encodes one frame into it
// and leaves it queued for the send path; control frames move their packet to
// the high-priority list so it leaves before queued data. ACK and ACK_MP
// frames are placed by zqc_write_ack_or_mp_ack_to_packets, which piggybacks
// them on queued packets where it can.
//
// Every packet type carries only the frames RFC 9000 §12.4 (Table 3) allows
// for it: a writer asked for a frame its packet type may not carry refuses
// with -611 and writes nothing. CONNECTION_CLOSE goes in the packet type the
// peer can read; before the handshake is confirmed it is the transport form
// (0x1c), an application close becoming APPLICATION_ERROR (RFC 9000 §10.2.3).
//
// The writer keeps no state; it works on the connection view below, which
// the connection embeds and fills (pointers into its own record).
#ifndef VELA_QUIC_ZQC_PACKET_WRITER_H_
#define VELA_QUIC_ZQC_PACKET_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_cid.h"
#include "quic/zqc_frame.h"
#include "quic/zqc_packet.h"
#include "quic/zqc_recv_record.h"
#include "quic/zqc_send_ctl.h"
#include "quic/zqc_send_queue.h"
#include "quic/zqc_stream.h"
#include "quic/zqc_tp.h"

enum : int {
  ZQC_ECID_GENERATE = -632,     // a new connection id could not be made
  ZQC_EPATH_STATUS = -654,      // unknown path status
  ZQC_EPMTUD_SIZE = -682,       // PMTU probe size does not fit the packet
};

inline constexpr uint64_t ZQC_TRA_APPLICATION_ERROR = 0x0c;
// Room a STREAM frame writer asks of a reused packet.
inline constexpr uint32_t ZQC_STREAM_FRAME_MIN_ROOM = 50;

// Frame bits (ZQC_FRAME_TYPE_*) a packet type may carry (RFC 9000 Table 3,
// RFC 9221 for DATAGRAM, 1-RTT only for the multipath frames). The
// application CONNECTION_CLOSE (0x1d) shares its bit with 0x1c and is
// checked by zqc_frame_allowed_in_packet.
uint32_t zqc_frames_allowed_mask(uint32_t pkt_type);
// Whether a received wire frame type may appear in a packet of `pkt_type`.
bool zqc_frame_allowed_in_packet(uint32_t pkt_type, uint64_t wire_type);
// Frame-type bit of a wire frame type (0 for unknown types).
uint32_t zqc_frame_bit_of_type(uint64_t wire_type);

// Whether a close code goes out as an application close (0x1d): the
// library's own codes are transport codes (RFC 9000 §20.1) and
// CRYPTO_ERROR 0x100..0x1ff; anything above is the application's.
inline bool zqc_close_code_is_app(uint64_t code) { return code > 0x1ff; }

// The connection as the writer sees it. Pointers refer into the connection
// record; hooks may be null where noted.
struct zqc_pw_conn_t {
  bool is_server = false;
  uint32_t* state = nullptr;           // zqc_conn_state_t
  uint64_t* flags = nullptr;           // ZQC_CONN_FLAG_*
  zqc_send_queue_t* sndq = nullptr;
  zqc_cid_set_t* dcid_set = nullptr;   // current = the dcid we send to
  zqc_cid_set_t* scid_set = nullptr;   // current = our scid
  const uint8_t* token = nullptr;      // client: token for Initial packets
  const uint32_t* token_len = nullptr;
  const uint32_t* version_index = nullptr;
  const uint32_t* key_phase = nullptr;  // current 1-RTT key phase
  uint64_t* ack_needed = nullptr;       // connection bits: path id x 3 + pns
  const zqc_transport_params_t* local_tp = nullptr;
  const zqc_transport_params_t* peer_tp = nullptr;
  uint32_t mp_version = 0;              // multipath version; 0 none
  bool mp_in_use = false;
  zqc_stream_conn_t* sc = nullptr;      // zero_rtt_count and stream flow control
  uint64_t* next_dgram_id = nullptr;
  const uint8_t* reset_token_key = nullptr;
  size_t reset_token_key_len = 0;
  const zqc_logger_t* log = nullptr;

  void* user = nullptr;
  // Client: TLS can send early data. Null: never.
  bool (*can_send_early_data)(void* user) = nullptr;
  // Write keys of an encryption level exist. Null: all exist.
  bool (*has_write_key)(void* user, uint32_t level) = nullptr;
  // A new cid of the connection's length with `seq`; 0 or negative.
  int (*generate_cid)(void* user, const zqc_cid_t* ori, uint64_t seq, zqc_cid_t* out) = nullptr;
  // Engine scid table; 0 or negative. Null: nothing to register.
  int (*register_scid)(void* user, const zqc_cid_t* cid) = nullptr;
  void (*unregister_scid)(void* user, const zqc_cid_t* cid) = nullptr;
  // Server: a NEW_TOKEN token (at most 256 bytes); 0 or negative.
  int (*make_token)(void* user, uint8_t* out, size_t cap, size_t* len) = nullptr;
  // The current dcid changed (datagram MSS).
  void (*dcid_changed)(void* user) = nullptr;
  // A peer cid we retired: its engine table entries go.
  void (*dcid_retired)(void* user, const zqc_cid_t* cid) = nullptr;
};

// A path as the ACK placement sees it.
struct zqc_pw_path_t {
  uint64_t path_id = 0;
  uint32_t state = 2;          // 1 validating, 2 active, 3 closing are served
  uint64_t scid_seq = 0;       // path identifier of ACK_MP frames
  zqc_pn_ctl_t* pn_ctl = nullptr;
  zqc_send_ctl_t* send_ctl = nullptr;
  uint32_t* ack_flags = nullptr;   // bit 3 + pns: an ACK is due
  zqc_list_head_t* send_list = nullptr;  // the path's own send list, or null
  bool requires_binding = false;  // packets must be bound to this path
};

// ---- packet acquisition ----
// Header of an empty packet: short header with the current dcid, 4-byte
// packet number and the key phase; long headers with both cids, the token
// (Initial) and the version. 0 or negative.
int zqc_write_packet_header(zqc_pw_conn_t* c, zqc_packet_out_t* po);
// The packet type the connection state calls for.
uint32_t zqc_pw_state_pkt_type(const zqc_pw_conn_t* c);
zqc_packet_out_t* zqc_write_new_packet(zqc_pw_conn_t* c, uint32_t pkt_type);
// A new packet for an ACK frame, also when the queue is at its packet limit.
zqc_packet_out_t* zqc_write_new_ack_packet(zqc_pw_conn_t* c, uint32_t pkt_type);
zqc_packet_out_t* zqc_write_packet(zqc_pw_conn_t* c, uint32_t pkt_type, uint32_t need);
zqc_packet_out_t* zqc_write_packet_for_stream(zqc_pw_conn_t* c, uint32_t pkt_type,
                                              uint32_t need, uint64_t stream_id);
// A packet without frames leaves its list for the free list.
void zqc_write_give_back(zqc_pw_conn_t* c, zqc_packet_out_t* po);
// Moves a short-header packet written before 1-RTT keys into the 1-RTT
// buffer list (marked for a dcid rewrite while DCID_OK is clear).
void zqc_conn_buff_1rtt_packet(zqc_pw_conn_t* c, zqc_packet_out_t* po);

// ---- frame writers: 0 or negative ----
// `record` is referenced by the packet; its owner counts the reference.
int zqc_write_ping_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                             uint64_t ping_user_data, bool notify,
                             zqc_ping_notify_t* record);
int zqc_write_pmtud_ping_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                                   uint32_t probe_size, uint32_t pkt_type);
// `app`: the code is the application's (0x1d once the handshake is
// confirmed). Returns the number of packets written (1 or 2) or negative.
int zqc_write_conn_close_to_packet(zqc_pw_conn_t* c, uint64_t err, bool app);
// The stream (looked up by id) gets its reset bookkeeping when it exists.
int zqc_write_reset_stream_to_packet(zqc_pw_conn_t* c, uint64_t stream_id, uint64_t err,
                                     uint64_t final_size);
int zqc_write_stop_sending_to_packet(zqc_pw_conn_t* c, uint64_t stream_id, uint64_t err);
int zqc_write_data_blocked_to_packet(zqc_pw_conn_t* c, uint64_t limit);
int zqc_write_stream_data_blocked_to_packet(zqc_pw_conn_t* c, uint64_t stream_id,
                                            uint64_t limit);
int zqc_write_streams_blocked_to_packet(zqc_pw_conn_t* c, uint64_t limit, bool bidi);
int zqc_write_max_data_to_packet(zqc_pw_conn_t* c, uint64_t max);
int zqc_write_max_stream_data_to_packet(zqc_pw_conn_t* c, uint64_t stream_id, uint64_t max,
                                        uint32_t pkt_type);
int zqc_write_max_streams_to_packet(zqc_pw_conn_t* c, uint64_t max, bool bidi);
int zqc_write_new_token_to_packet(zqc_pw_conn_t* c);
// One STREAM frame at `offset` (the stream layer advances its offsets);
// *written gets the bytes taken; FIN is set only when all of them fit.
int zqc_write_stream_frame_to_packet(zqc_pw_conn_t* c, zqc_stream_t* s, uint32_t pkt_type,
                                     uint64_t offset, const uint8_t* data, size_t len,
                                     bool fin, size_t* written);
// One CRYPTO frame at `offset` in a packet of the level's type.
int zqc_write_crypto_frame_to_packet(zqc_pw_conn_t* c, uint32_t pkt_type, uint64_t offset,
                                     const uint8_t* data, size_t len, size_t* written);
// `id`: in with `use_given_id`, else out (may be null).
int zqc_write_datagram_frame_to_packet(zqc_pw_conn_t* c, uint32_t pkt_type,
                                       const uint8_t* data, size_t len, uint64_t* id,
                                       bool use_given_id, uint32_t qos);
int zqc_write_handshake_done_to_packet(zqc_pw_conn_t* c);
int zqc_write_ack_frequency_to_packet(zqc_pw_conn_t* c, const zqc_ack_frequency_t* f);
int zqc_write_new_conn_id_frame_to_packet(zqc_pw_conn_t* c, uint64_t retire_prior_to);
int zqc_write_retire_conn_id_frame_to_packet(zqc_pw_conn_t* c, uint64_t seq);
// A path's status as its status frames carry it: the sequence number is
// raised before each frame and stored back.
struct zqc_pw_path_status_t {
  uint64_t* seq = nullptr;
  uint32_t status = 0;  // 1 standby, 2 available, 3 frozen
};
// `attach`: the packet also carries the path's first status frame (PATH_STATUS
// below multipath version 6, PATH_STANDBY / PATH_AVAILABLE from 6); its
// failure is logged and the challenge goes out all the same.
int zqc_write_path_challenge_frame_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                                             const uint8_t data[8],
                                             const zqc_pw_path_status_t* attach = nullptr);
// PATH_ABANDON naming the path by its scid sequence number, error code 0.
int zqc_write_path_abandon_frame_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path);
// PATH_STATUS (versions 4 and 5).
int zqc_write_path_status_frame_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                                          const zqc_pw_path_status_t* st);
// PATH_STANDBY for status 1, PATH_AVAILABLE for 2 (version 6); -654 else.
int zqc_write_path_standby_or_available_frame_to_packet(zqc_pw_conn_t* c,
                                                        const zqc_pw_path_t* path,
                                                        const zqc_pw_path_status_t* st);
int zqc_write_path_response_frame_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                                            const uint8_t data[8]);

// ---- ACK placement ----
// One ACK (or ACK_MP on a multipath connection's application space) of the
// path's space into `po`. 0, -600 when it does not fit, or negative.
int zqc_write_ack_or_mp_ack_to_one_packet(zqc_pw_conn_t* c, zqc_packet_out_t* po,
                                          uint32_t pns, const zqc_pw_path_t* path,
                                          bool ack_mp);
// Serves every ACK-needed mark of the paths, piggybacking on queued packets
// where the type matches and no ACK is in them yet.
int zqc_write_ack_or_mp_ack_to_packets(zqc_pw_conn_t* c, const zqc_pw_path_t* paths,
                                       size_t n_paths);
// An ACK not yet due (its delay timer armed) rides on the queued 1-RTT
// packet that leaves next, as RFC 9000 §13.2.1 lets any packet carry one,
// and the timer is cleared: traffic both ways then sends no ACK-only
// packets. Single-path connections only. The count written, or negative.
int zqc_write_pending_acks_to_queued_packets(zqc_pw_conn_t* c, const zqc_pw_path_t* paths,
                                             size_t n_paths);

#endif  // VELA_QUIC_ZQC_PACKET_WRITER_H_
