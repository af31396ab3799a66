/*
 * Sends unreliable datagrams for one connection, works out the largest payload that fits and
 * reports size changes, acks and losses to the application. Both send functions run the shared
 * admission checks, compare with the stored mss, test the queue and 0-RTT limits, write the
 * packet, then push and run the engine through the ops callbacks. Datagrams sent as 0-RTT are also
 * copied to a list, from which they can be sent again under their old ids. The flags word is
 * shared with the rest of the connection, and the list must be initialized before the first 0-RTT
 * send.
 */
#include "quic/zqc_datagram.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPnLenCode3 = 2;  // 3-byte packet numbers

// Returns a reference, so callers can test and set bits without a null check. With no flags word
// attached, the bits go to a per-thread word instead.
uint64_t& flags_of(zqc_dgram_conn_t* dc) {
  static thread_local uint64_t none = 0;
  return dc->flags ? *dc->flags : none;
}
uint32_t state_of(const zqc_dgram_conn_t* dc) { return dc->state ? *dc->state : 0; }
// Zero covers both a peer whose parameters have not arrived and one that refuses datagrams;
// admit() tells the two apart by whether 1-RTT sending is possible.
uint64_t peer_max_dgram(const zqc_dgram_conn_t* dc) {
  return dc->peer_tp ? dc->peer_tp->max_datagram_frame_size : 0;
}

// A missing callback counts as a queue with room.
bool queue_full(zqc_dgram_conn_t* dc) {
  return dc->ops.send_queue_full && dc->ops.send_queue_full(dc->ops_user);
}

uint32_t zero_rtt_count(const zqc_dgram_conn_t* dc) {
  return dc->zero_rtt_count ? *dc->zero_rtt_count : 0;
}

// Admission before 1-RTT keys: a client in C_INITIAL_SENT with early data.
bool early_data_possible(zqc_dgram_conn_t* dc) {
  return !dc->is_server && state_of(dc) == ZQC_CONN_STATE_C_INITIAL_SENT &&
         dc->ops.can_send_early_data && dc->ops.can_send_early_data(dc->ops_user);
}

void set_error(zqc_dgram_conn_t* dc, const char* msg) {
  if (dc->ops.set_error) dc->ops.set_error(dc->ops_user, ZQC_TRA_INTERNAL_ERROR, msg);
}

// Keeps a copy of the datagram just sent and asks for a timer one interval from now. Does nothing
// unless an interval, a timer id and a buffer are set, the data fits and the QoS value is at most
// ZQC_DGRAM_PROBE_MAX_QOS.
void apply_probe(zqc_dgram_conn_t* dc, const void* data, size_t len, uint32_t qos) {
  if (!dc->probe_interval_us || dc->probe_timer_id < 0 || qos > ZQC_DGRAM_PROBE_MAX_QOS ||
      !dc->probe_buf || len > dc->probe_cap)
    return;
  // An empty datagram may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (len) memcpy(dc->probe_buf, data, len);
  dc->probe_len = len;
  if (dc->ops.arm_probe_timer)
    dc->ops.arm_probe_timer(dc->ops_user, dc->probe_timer_id,
                            zqc_monotonic_now() + dc->probe_interval_us);
  ZQC_LOG_DBG(dc->log, "|start_dgram_probe_timer|data_len:%z|", uint64_t(len));
}

// Shared admission checks; 0 to go on, with *one_rtt telling the packet type.
int admit(zqc_dgram_conn_t* dc, size_t size, bool* one_rtt, bool quiet) {
  // Relies on the numeric order of the states: closing and every state numbered after it refuse
  // datagrams.
  if (state_of(dc) >= ZQC_CONN_STATE_CLOSING) {
    ZQC_LOG_ERR(dc->log, "|%s |conn closing, cannot send datagram|size:%ud|", "dgram",
                uint32_t(size));
    return ZQC_EDGRAM_CLOSING;
  }
  uint64_t& flags = flags_of(dc);
  *one_rtt = flags & ZQC_CONN_FLAG_CAN_SEND_1RTT;
  // Once 1-RTT sending is possible, a zero limit is final and the send is unsupported. Before that
  // the limit may still arrive, so the caller is told to try again and the wait is recorded in the
  // flags.
  if (peer_max_dgram(dc) == 0) {
    if (*one_rtt) {
      if (!quiet)
        ZQC_LOG_ERR(dc->log, "|%s |does not support datagram|size:%ud|", "dgram", uint32_t(size));
      return ZQC_EDGRAM_UNSUPPORTED;
    }
    ZQC_LOG_DBG(dc->log, "|waiting_for_max_datagram_frame_size_from_peer|");
    flags |= ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
    return ZQC_EDGRAM_AGAIN;
  }
  if (!*one_rtt) {
    if (!early_data_possible(dc)) {
      ZQC_LOG_DBG(dc->log, "|does_not_support_0rtt_when_sending_datagram|");
      flags |= ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
      return ZQC_EDGRAM_AGAIN;
    }
    flags |= ZQC_CONN_FLAG_HAS_0RTT;
  }
  return ZQC_OK;
}

// Writes one datagram (and its 0-RTT copy). 0 or negative (connection error
// recorded for writer and copy failures).
int write_one(zqc_dgram_conn_t* dc, bool one_rtt, const void* data, size_t len, uint64_t id,
              uint32_t qos) {
  // A missing writer gives ZQC_ENO_PACKET and so takes the same error path as a failed write,
  // setting a connection error.
  int r = dc->ops.write_datagram
              ? dc->ops.write_datagram(dc->ops_user,
                                       one_rtt ? ZQC_PTYPE_SHORT_HEADER : ZQC_PTYPE_0RTT,
                                       static_cast<const uint8_t*>(data), len, id, qos)
              : ZQC_ENO_PACKET;
  if (r != 0) {
    ZQC_LOG_ERR(dc->log, "|write_datagram_frame_to_packet_error|");
    set_error(dc, "local error");
    return r;
  }
  // Early data can be rejected by the server, so the content is kept together with its id and QoS
  // for zqc_datagram_resend_0rtt. Adding at the tail preserves the sending order.
  if (!one_rtt) {
    zqc_dgram_0rtt_buf_t* b = zqc_dgram_0rtt_buf_create(data, len, id, qos);
    if (!b) {
      ZQC_LOG_ERR(dc->log, "|unable_to_buffer_0rtt_datagram_data_error|");
      set_error(dc, "local error");
      return ZQC_ENOMEM;
    }
    zqc_list_add_tail(&b->list, &dc->zero_rtt_bufs);
  }
  return ZQC_OK;
}

}  // namespace

void zqc_datagram_conn_init(zqc_dgram_conn_t* dc) { zqc_list_init(&dc->zero_rtt_bufs); }

void zqc_datagram_conn_release(zqc_dgram_conn_t* dc) { zqc_datagram_free_0rtt(dc); }

zqc_dgram_0rtt_buf_t* zqc_dgram_0rtt_buf_create(const void* data, size_t len, uint64_t id,
                                               uint32_t qos) {
  // calloc leaves data null for an empty datagram, which the free function accepts. If the second
  // allocation fails, the first is released, so null means that nothing is left to clean up.
  auto* b = static_cast<zqc_dgram_0rtt_buf_t*>(calloc(1, sizeof(zqc_dgram_0rtt_buf_t)));
  if (!b) return nullptr;
  if (len) {
    b->data = static_cast<uint8_t*>(malloc(len));
    if (!b->data) {
      free(b);
      return nullptr;
    }
    memcpy(b->data, data, len);
  }
  b->len = len;
  b->dgram_id = id;
  b->qos = qos;
  return b;
}

void zqc_dgram_0rtt_buf_free(zqc_dgram_0rtt_buf_t* b) {
  if (!b) return;
  free(b->data);
  free(b);
}

void zqc_datagram_free_0rtt(zqc_dgram_conn_t* dc) {
  // A null next pointer means that the list was never initialized, so a zeroed connection can be
  // released too.
  if (!dc->zero_rtt_bufs.next) return;
  zqc_list_head_t *pos, *tmp;
  // The loop variant that saves the next node is needed because the body frees the current one.
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &dc->zero_rtt_bufs) {
    auto* b = ZQC_CONTAINER_OF(pos, zqc_dgram_0rtt_buf_t, list);
    zqc_list_del(&b->list);
    zqc_dgram_0rtt_buf_free(b);
  }
}

// Recomputes the largest datagram payload from header size, packet size and the peer's limits.
// With h = 12, packet_size 1200, a UDP limit of 1500 and a frame limit of 65535, the bounds are
// 1453, 1185 and 65532, so the mss is 1185.
void zqc_datagram_record_mss(zqc_dgram_conn_t* dc) {
  uint64_t& flags = flags_of(dc);
  uint16_t old = dc->mss;
  uint64_t mss = 0;
  bool one_rtt = flags & ZQC_CONN_FLAG_CAN_SEND_1RTT;
  // A server without 1-RTT keys keeps 0, since 0-RTT packets are sent by clients alone.
  if (one_rtt || !dc->is_server) {
    uint64_t h = one_rtt ? zqc_short_packet_header_size(dc->dcid_len, kPnLenCode3)
                         : zqc_long_packet_header_size(dc->dcid_len, dc->scid_len, 0,
                                                       kPnLenCode3, ZQC_PTYPE_0RTT);
    uint64_t udp = dc->peer_tp ? dc->peer_tp->max_udp_payload_size : ZQC_TP_DEFAULT_MAX_UDP_PAYLOAD;
    // The values are unsigned, so each subtraction is guarded by a comparison first; a limit
    // smaller than its overhead gives 0 instead of wrapping to a huge size.
    uint64_t udp_limit = udp > h + 35 ? udp - h - 35 : 0;
    uint64_t limit = 0;
    if (dc->packet_size >= h + 3) limit = std::min<uint64_t>(udp_limit, dc->packet_size - h - 3);
    uint64_t max_frame = peer_max_dgram(dc);
    mss = max_frame <= 2 ? 0 : std::min<uint64_t>(max_frame - 3, limit);
  }
  dc->mss = uint16_t(std::min<uint64_t>(mss, UINT16_MAX));
  // Growth is always reported, while a drop to a smaller nonzero value sets no flag. A result of 0
  // is reported once, and not before the 1-RTT keys are ready, because until then it may still
  // rise.
  if (dc->mss > old) {
    flags |= ZQC_CONN_FLAG_DGRAM_MSS_NOTIFY;
  } else if (dc->mss == 0 && dc->ops.one_rtt_keys_ready &&
             dc->ops.one_rtt_keys_ready(dc->ops_user) &&
             !(flags & ZQC_CONN_FLAG_NO_DGRAM_NOTIFIED)) {
    // Told once that datagrams will not come.
    flags |= ZQC_CONN_FLAG_NO_DGRAM_NOTIFIED | ZQC_CONN_FLAG_DGRAM_MSS_NOTIFY;
  }
  // The flag stays set until the callback, the application's connection and its user data all
  // exist. A later call then delivers the postponed notice with the mss of that moment.
  if ((flags & ZQC_CONN_FLAG_DGRAM_MSS_NOTIFY) && dc->cbs && dc->cbs->datagram_mss_updated_notify &&
      (flags & ZQC_CONN_FLAG_UPPER_CONN_EXIST) && dc->user_data) {
    // Cleared before the callback: if the application calls zqc_datagram_set_user_data from inside
    // it, this function runs again and would otherwise report the same change twice.
    flags &= ~ZQC_CONN_FLAG_DGRAM_MSS_NOTIFY;
    dc->cbs->datagram_mss_updated_notify(dc->conn, dc->mss, dc->user_data);
  }
}

uint16_t zqc_datagram_get_mss(const zqc_dgram_conn_t* dc) { return dc->mss; }

void zqc_datagram_set_user_data(zqc_dgram_conn_t* dc, void* user_data) {
  // User data is one of the conditions for the mss notice, so a pending one can reach the
  // application during this call.
  dc->user_data = user_data;
  zqc_datagram_record_mss(dc);
}

void* zqc_datagram_get_user_data(const zqc_dgram_conn_t* dc) { return dc->user_data; }

int zqc_datagram_send(zqc_dgram_conn_t* dc, const void* data, size_t size, uint64_t* dgram_id,
                      uint32_t qos) {
  if (!dc || (!data && size)) return ZQC_EPARAM;
  bool one_rtt;
  int r = admit(dc, size, &one_rtt, false);
  if (r != 0) return r;
  if (size > dc->mss) {
    ZQC_LOG_ERR(dc->log, "|datagram_is_too_large|data_len:%ud|", uint32_t(size));
    return ZQC_EDGRAM_TOO_LARGE;
  }
  if (queue_full(dc)) {
    ZQC_LOG_DBG(dc->log, "|too many packets used|ctl_packets_used:%ud|", 0);
    return ZQC_EDGRAM_AGAIN;
  }
  if (!one_rtt && zero_rtt_count(dc) >= ZQC_DGRAM_MAX_0RTT_PACKETS) {
    flags_of(dc) |= ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT | ZQC_CONN_FLAG_HAS_0RTT;
    ZQC_LOG_DBG(dc->log, "|too many 0rtt packets|zero_rtt_count:%ud|", zero_rtt_count(dc));
    return ZQC_EDGRAM_AGAIN;
  }
  if (dc->ops.check_app_limited) dc->ops.check_app_limited(dc->ops_user);
  // The counter moves on after a successful write, so a failed one uses up no id.
  uint64_t id = dc->next_dgram_id;
  r = write_one(dc, one_rtt, data, size, id, qos);
  if (r != 0) return r;
  dc->next_dgram_id++;
  // Stored before the engine runs, so the caller's variable is already set if a callback for this
  // datagram comes from within the calls below.
  if (dgram_id) *dgram_id = id;
  if (dc->ops.push) dc->ops.push(dc->ops_user);
  apply_probe(dc, data, size, qos);
  if (dc->ops.run_main_logic) dc->ops.run_main_logic(dc->ops_user);
  return ZQC_OK;
}

int zqc_datagram_send_multiple_internal(zqc_dgram_conn_t* dc, const zqc_dgram_iov_t* iov,
                                        uint64_t* ids, size_t count, size_t* sent_count,
                                        size_t* sent_bytes, uint32_t qos, bool use_given_ids) {
  // The counters are zeroed before the parameters are checked, so they read 0 after ZQC_EPARAM as
  // well.
  if (sent_count) *sent_count = 0;
  if (sent_bytes) *sent_bytes = 0;
  if (!sent_bytes || !iov || !dc || !count || !sent_count || (use_given_ids && !ids))
    return ZQC_EPARAM;
  bool one_rtt;
  int r = admit(dc, 0, &one_rtt, !zqc_log_enabled(dc->log, ZQC_LOG_EVENT_LEVEL_BASE + ZQC_LOG_INFO));
  if (r != 0) return r;
  int ret = 0;
  size_t last = 0;
  // Stops at the first datagram that cannot go out now. If the queue fills at index 3 of 5, the
  // first three are pushed, sent_count is 3 and the result is ZQC_EDGRAM_AGAIN, so the caller can
  // continue from index 3.
  for (size_t i = 0; i < count; ++i) {
    if (!iov[i].data && iov[i].len) {
      ret = ZQC_EPARAM;
      break;
    }
    if (iov[i].len > dc->mss) {
      ZQC_LOG_ERR(dc->log, "|datagram_is_too_large|data_len:%ud|", uint32_t(iov[i].len));
      return ZQC_EDGRAM_TOO_LARGE;
    }
    if (queue_full(dc)) {
      ZQC_LOG_DBG(dc->log, "|too many packets used|ctl_packets_used:%ud|", 0);
      ret = ZQC_EDGRAM_AGAIN;
      break;
    }
    if (!one_rtt && zero_rtt_count(dc) >= ZQC_DGRAM_MAX_0RTT_PACKETS) {
      flags_of(dc) |= ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
      ZQC_LOG_DBG(dc->log, "|too many 0rtt packets|zero_rtt_count:%ud|", zero_rtt_count(dc));
      ret = ZQC_EDGRAM_AGAIN;
      break;
    }
    if (i == 0 && dc->ops.check_app_limited) dc->ops.check_app_limited(dc->ops_user);
    // A resend keeps the id the application already knows, and next_dgram_id is left alone.
    uint64_t id = use_given_ids ? ids[i] : dc->next_dgram_id;
    r = write_one(dc, one_rtt, iov[i].data, iov[i].len, id, qos);
    if (r != 0) return r;
    if (!use_given_ids) dc->next_dgram_id++;
    if (ids) ids[i] = id;
    *sent_bytes += iov[i].len;
    ++*sent_count;
    last = i;
  }
  if (*sent_count == 0) return ret;
  if (dc->ops.push) dc->ops.push(dc->ops_user);
  // The probe repeats the last datagram that was written, which after an early stop is not the
  // last of the array.
  apply_probe(dc, iov[last].data, iov[last].len, qos);
  if (dc->ops.run_main_logic) dc->ops.run_main_logic(dc->ops_user);
  return ret;
}

int zqc_datagram_send_multiple(zqc_dgram_conn_t* dc, const zqc_dgram_iov_t* iov, uint64_t* ids,
                               size_t count, size_t* sent_count, size_t* sent_bytes,
                               uint32_t qos) {
  return zqc_datagram_send_multiple_internal(dc, iov, ids, count, sent_count, sent_bytes, qos,
                                             false);
}

void zqc_datagram_notify_write(zqc_dgram_conn_t* dc) {
  if (peer_max_dgram(dc) && (flags_of(dc) & ZQC_CONN_FLAG_UPPER_CONN_EXIST) && dc->cbs &&
      dc->cbs->datagram_write_notify)
    dc->cbs->datagram_write_notify(dc->conn, dc->user_data);
}

void zqc_datagram_notify_ack(zqc_dgram_conn_t* dc, const zqc_packet_out_t* po) {
  // A datagram may travel in several packets that share an origin, and one ack is enough. This has
  // to run before the caller marks the packet as acked, or the notice is suppressed.
  bool seen = (po->flags & ZQC_PO_ACKED) || (po->origin && (po->origin->flags & ZQC_PO_ACKED));
  if (!seen && dc->cbs && dc->cbs->datagram_acked_notify &&
      (flags_of(dc) & ZQC_CONN_FLAG_UPPER_CONN_EXIST)) {
    ZQC_LOG_DBG(dc->log, "|notify datagram acked to app|dgram_id:%ui|", po->dgram_id);
    dc->cbs->datagram_acked_notify(dc->conn, po->dgram_id, dc->user_data);
  } else {
    ZQC_LOG_DBG(dc->log, "|datagram already notified|dgram_id:%ui|", po->dgram_id);
  }
}

// Passes on the callback's return value, or 0 when nobody can be told.
int zqc_datagram_notify_loss(zqc_dgram_conn_t* dc, const zqc_packet_out_t* po) {
  if (dc->cbs && dc->cbs->datagram_lost_notify && (flags_of(dc) & ZQC_CONN_FLAG_UPPER_CONN_EXIST))
    return dc->cbs->datagram_lost_notify(dc->conn, po->dgram_id, dc->user_data);
  return 0;
}

int zqc_datagram_resend_0rtt(zqc_dgram_conn_t* dc) {
  std::vector<zqc_dgram_iov_t> iov;
  std::vector<uint64_t> ids;
  std::vector<zqc_dgram_0rtt_buf_t*> bufs;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &dc->zero_rtt_bufs) {
    auto* b = ZQC_CONTAINER_OF(pos, zqc_dgram_0rtt_buf_t, list);
    // Borrows the buffer's data without copying, so the buffers must outlive the sends below. The
    // vectors also fix the set to resend, since a send in 0-RTT mode appends new copies to the
    // same list.
    iov.push_back({b->data, size_t(b->len)});
    ids.push_back(b->dgram_id);
    bufs.push_back(b);
  }
  if (bufs.empty()) return ZQC_OK;
  size_t n = 0, bytes = 0;
  int r = ZQC_OK;
  // Each keeps its QoS level: send them one by one with their ids.
  for (size_t i = 0; i < bufs.size() && r == 0; ++i) {
    size_t one = 0;
    r = zqc_datagram_send_multiple_internal(dc, &iov[i], &ids[i], 1, &one, &bytes, bufs[i]->qos,
                                            true);
    n += one;
  }
  // Sending stops at the first failure, so n always counts from the front. If the third of four
  // fails, the first two are unlinked and freed and the other two stay listed for a later call.
  for (size_t i = 0; i < n; ++i) {
    zqc_list_del(&bufs[i]->list);
    zqc_dgram_0rtt_buf_free(bufs[i]);
  }
  return r;
}
