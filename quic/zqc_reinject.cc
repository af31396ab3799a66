// The built-in reinjection control and the connection's reinjection
// operations.
#include "quic/zqc_reinject.h"

#include "quic/zqc_conn.h"
#include "quic/zqc_scheduler.h"

namespace {

struct DefaultReinjCtl {
  zqc_conn_t* conn;
  const zqc_logger_t* log;
};
// Two pointers fill 16 bytes only where a pointer has 8, so a 32-bit build stops here.
static_assert(sizeof(DefaultReinjCtl) == 16);

size_t default_size() { return sizeof(DefaultReinjCtl); }

// The logger pointer refers into the connection, so this state must not be used after the
// connection is gone.
void default_init(void* state, zqc_conn_t* conn) {
  if (!state) return;
  auto* c = static_cast<DefaultReinjCtl*>(state);
  c->conn = conn;
  c->log = &conn->log;
}

// After a sending pass, a DATAGRAM or CONNECTION_CLOSE packet in flight that
// is neither reinjected nor a copy, and not a QoS 3-6 datagram.
bool default_can_reinject(void*, zqc_packet_out_t* po, uint32_t mode) {
  if (mode != ZQC_REINJ_UNACK_AFTER_SEND) return false;
  if (!(po->frame_types & (ZQC_FRAME_TYPE_DATAGRAM | ZQC_FRAME_TYPE_CONNECTION_CLOSE)))
    return false;
  constexpr uint32_t kMarks = ZQC_PO_IN_FLIGHT | ZQC_PO_REINJECTED_ORIGIN |
                              ZQC_PO_REINJECTED_REPLICA | ZQC_PO_DGRAM_QOS_A;
  // One comparison checks four marks: in flight must be set and the other three clear.
  // zqc_conn_try_reinject_packet sets the origin mark, so a later pass turns the same packet down.
  return (po->flags & kMarks) == ZQC_PO_IN_FLIGHT;
}

}  // namespace

const zqc_reinject_ops_t zqc_default_reinj_ctl_cb = {default_size, default_init, nullptr, nullptr,
                                                      default_can_reinject};

bool zqc_conn_can_reinject(zqc_conn_t* conn, zqc_packet_out_t* po, uint32_t mode) {
  const zqc_reinject_ops_t& r = conn->conn_settings.reinj_ctl_callback;
  // A control without this callback accepts nothing.
  return r.can_reinject && r.can_reinject(conn->reinj_ctl, po, mode);
}

int zqc_conn_try_reinject_packet(zqc_conn_t* conn, zqc_packet_out_t* po) {
  // The path is chosen before a packet record is taken, so this failure has nothing to give back.
  zqc_path_t* path = zqc_conn_scheduler_get_path(conn, po, true, true, nullptr);
  if (!path) {
    ZQC_LOG_DBG(&conn->log, "|MP|REINJ|fail to schedule a path|reinject|");
    return ZQC_EMP_NO_AVAIL_PATH;
  }
  zqc_send_queue_t* q = conn->conn_send_queue;
  zqc_packet_out_t* copy = zqc_packet_out_get(q);
  if (!copy) {
    zqc_conn_close_with_error(conn, 603);  // logs the error line
    return ZQC_ENOMEM;
  }
  zqc_packet_out_copy(copy, po);
  // ACK frames belong to the path they were written for.
  zqc_packet_out_remove_ack_frame(copy);
  copy->path_flags &= uint8_t(~ZQC_PATH_BIND_PTO_PROBE);
  // These bits describe what happened to the original; left set, the copy would start out marked
  // as lost, acknowledged or retransmitted.
  copy->flags &= ~(ZQC_PO_LOST | ZQC_PO_ACKED | ZQC_PO_RETRANS | ZQC_PO_TLP |
                   ZQC_PO_PING_NOTIFY | ZQC_PO_REINJECTED_ORIGIN);
  copy->flags |= ZQC_PO_REINJECTED_REPLICA;
  po->flags |= ZQC_PO_REINJECTED_ORIGIN;
  po->path_flags |= ZQC_PATH_BIND_REINJECTED;
  // `po` may itself be a copy, so the packet it came from is marked as well.
  if (po->origin) {
    po->origin->flags |= ZQC_PO_REINJECTED_ORIGIN;
    po->origin->path_flags |= ZQC_PATH_BIND_REINJECTED;
  }
  copy->path_flags |= ZQC_PATH_BIND_REINJECTED;
  copy->path_id = path->path_id;
  ++q->sndq_packets_used;
  // Copies wait here, in the order made, until zqc_conn_flush_reinjected_packets moves them.
  zqc_list_add_tail(&copy->list, &path->path_reinj_tmp_buf);
  ZQC_LOG_DBG(&conn->log,
              "|MP|REINJ|scheduled|path:%ui|stream_id:%ui|stream_offset:%ui|pkt_type:%s|"
              "origin_pkt_path:%ui|origin_pkt_num:%ui|",
              path->path_id, copy->stream_id, copy->stream_end_offset,
              zqc_pkt_type_2_str(copy->pkt_type), po->path_id, po->pkt_num);
  return ZQC_OK;
}

void zqc_conn_flush_reinjected_packets(zqc_conn_t* conn) {
  for (zqc_list_head_t* l = conn->conn_paths_list.next; l && l != &conn->conn_paths_list;
       l = l->next) {
    zqc_path_t* path = ZQC_CONTAINER_OF(l, zqc_path_t, path_list);
    // `at` moves to each packet just placed, which keeps the order: copies A, B before waiting X,
    // Y give A, B, X, Y. Inserting at the head each time would give B, A.
    zqc_list_head_t* at = &path->path_schedule_buf[ZQC_SEND_TYPE_NORMAL];
    while (!zqc_list_empty(&path->path_reinj_tmp_buf)) {
      zqc_packet_out_t* po = zqc_packet_of(path->path_reinj_tmp_buf.next);
      zqc_path_send_buffer_append(path, po, ZQC_SEND_TYPE_NORMAL);
      // Wherever the append put the packet, this removal and the insert after it settle its place
      // right behind `at`.
      zqc_list_del(&po->list);
      zqc_list_add_head(&po->list, at);
      at = &po->list;
    }
  }
}

int zqc_conn_reinject_unack_packets(zqc_conn_t* conn, uint32_t mode) {
  if (!conn->conn_settings.reinj_ctl_callback.can_reinject) return ZQC_OK;
  zqc_send_queue_t* q = conn->conn_send_queue;
  int result = ZQC_OK;
  for (uint32_t pns = 0; pns < ZQC_PNS_N && result == ZQC_OK; ++pns) {
    zqc_list_head_t *pos, *tmp;
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &q->unacked[pns]) {
      zqc_packet_out_t* po = zqc_packet_of(pos);
      if (!zqc_conn_can_reinject(conn, po, mode)) continue;
      int r = zqc_conn_try_reinject_packet(conn, po);
      // Only running out of packet records ends the scan, and `result` also stops the outer loop.
      // Without a usable path, the scan goes on, since the scheduler is asked again for each
      // packet.
      if (r == ZQC_ENOMEM) {
        result = r;
        break;
      }
      if (r == ZQC_OK)
        ZQC_LOG_DBG(&conn->log,
                    "|MP|REINJ|reinject unacked packets|pkt_num:%ui|size:%ud|pkt_type:%s|"
                    "frame:%s|mode:%d|",
                    po->pkt_num, po->used_size, zqc_pkt_type_2_str(po->pkt_type),
                    zqc_frame_type_2_str(po->frame_types), int(mode));
    }
  }
  // Runs after a failure too, so copies made before it do not stay behind in the temporary
  // buffers.
  zqc_conn_flush_reinjected_packets(conn);
  return result;
}
