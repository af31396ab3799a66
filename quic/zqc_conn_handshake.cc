// Handshake side of a connection: the TLS callbacks, local and remote
// transport parameters, TLS instances of both roles, ALPN, handshake
// completion and confirmation, key discard, the outcome of 0-RTT and the
// key phase of a key update.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/zqc_conn.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_multipath.h"

namespace {

// Capacity of the stack buffers that receive the encoded local parameters before they are handed
// to TLS. Parameters that grow past it make zqc_conn_encode_local_tp fail, and with it the
// creation of the TLS instance.
constexpr size_t kTpBufSize = 512;
constexpr size_t kTpTextSize = 8192;
// A stream id is a 62-bit number whose low two bits hold the initiator and the direction, which
// leaves 2^60 ids of each kind.
constexpr uint64_t kMaxStreamParam = 1ull << 60;


// Handshake bytes from TLS: Initial, Handshake and 1-RTT go to the pending
// list of their level; the level's crypto stream is made when missing.
int CryptoDataCb(uint32_t level, const uint8_t* data, size_t len, void* user) {
  zqc_conn_t* conn = zqc_conn_of(user);
  // Two numberings are in play: hs_pending has three slots and is indexed by idx, while
  // crypto_streams is indexed by the level itself. 0-RTT has no slot because QUIC carries no
  // CRYPTO frames at that level.
  int idx;
  switch (level) {
    case ZQC_ENC_LEV_INIT: idx = 0; break;
    case ZQC_ENC_LEV_HSK: idx = 1; break;
    case ZQC_ENC_LEV_1RTT: idx = 2; break;
    default:
      ZQC_LOG_ERR(&conn->log, "|impossible crypto data from encryption level|level:%d|",
                  int(level));
      zqc_conn_set_error(conn, ZQC_TRA_CRYPTO_ERROR_BASE, nullptr);
      return ZQC_EPROC_FRAME;
  }
  // The total covers all levels together and is raised before the test. A chunk that crosses the
  // limit is refused whole, with nothing of it queued; a total exactly at the limit still passes.
  conn->crypto_data_total_len += len;
  if (conn->crypto_data_total_len > ZQC_CONN_MAX_CRYPTO_DATA_TOTAL) {
    ZQC_LOG_ERR(&conn->log, "|crypto_data_total_len exceed limit|total_len:%ui|",
                conn->crypto_data_total_len);
    zqc_conn_set_error(conn, ZQC_TRA_CRYPTO_BUFFER_EXCEEDED, nullptr);
    return ZQC_EPROC_FRAME;
  }
  // The stream comes before the append, so bytes do not end up in a pending list whose level has
  // no crypto stream.
  zqc_stream_conn_t* sc = &conn->stream_conn;
  if (!sc->crypto_streams[level] && !zqc_create_crypto_stream(sc, level, conn)) {
    ZQC_LOG_ERR(&conn->log, "|zqc_create_hs_buffer failed|");
    return ZQC_ENOMEM;
  }
  if (zqc_hs_buffer_append(&sc->hs_pending[idx], data, len) != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_create_hs_buffer failed|");
    return ZQC_ENOMEM;
  }
  return ZQC_OK;
}

// Declared ahead because kTlsCallbacks takes its address, while the body needs CidsAuthenticated,
// which is defined after the table.
void TransportParamsCb(const uint8_t* tp, size_t len, void* user);

// Returns 0 even when the setup fails. By then zqc_conn_server_on_alpn has put an error on the
// connection in each of its failing branches, and that error is what reports the failure.
int AlpnSelectCb(const char* alpn, size_t len, void* user) {
  zqc_conn_server_on_alpn(zqc_conn_of(user), alpn, len);
  return 0;
}

int CertVerifyCb(const uint8_t* certs[], const size_t lens[], size_t count, void* user) {
  zqc_conn_t* conn = zqc_conn_of(user);
  if (!conn->transport_cbs.cert_verify) return -1;  // never silently accepted
  return conn->transport_cbs.cert_verify(certs, lens, count, conn->user_data);
}

// Saving sessions is optional: without the hook the session is dropped here and the connection
// goes on.
void NewSessionCb(const char* session, size_t len, void* user) {
  zqc_conn_t* conn = zqc_conn_of(user);
  if (conn->transport_cbs.session_save)
    conn->transport_cbs.session_save(session, len, conn->user_data);
}

void KeylogCb(const char*, void*) {}

// QUIC sets aside a block of 256 error codes for TLS alerts. The mask keeps the sum inside that
// block: alert 40 becomes the base plus 40.
void ErrorCb(int code, void* user) {
  zqc_conn_t* conn = zqc_conn_of(user);
  ZQC_LOG_ERR(&conn->log, "|tls error|0x%xi|", uint64_t(code));
  zqc_conn_set_error(conn, ZQC_TRA_CRYPTO_ERROR_BASE + uint64_t(code & 0xff), nullptr);
}

// Records only that TLS is finished and when. The connection's own completion work runs from
// zqc_conn_check_handshake_complete once the state is established.
void HandshakeCompletedCb(void* user) {
  zqc_conn_t* conn = zqc_conn_of(user);
  conn->conn_flag |= ZQC_CONN_FLAG_TLS_HSK_CMPTD;
  conn->handshake_complete_time = zqc_monotonic_now();
}

int ServerCertCb(const char* name, const char** chain, const char** cert, const char** key,
                 void* user) {
  zqc_conn_t* conn = zqc_conn_of(user);
  if (!conn->transport_cbs.server_cert) return 1;  // the configured certificate
  return conn->transport_cbs.server_cert(name, chain, cert, key, conn->user_data);
}

// Filled by position, so the entries must follow the field order of the struct. The table holds no
// connection state; each callback finds its connection through the user pointer given to
// zqc_tls_create.
const zqc_tls_callbacks_t kTlsCallbacks = {
    CryptoDataCb, TransportParamsCb, AlpnSelectCb,        CertVerifyCb, NewSessionCb,
    KeylogCb,     ErrorCb,           HandshakeCompletedCb, ServerCertCb, nullptr};

// Copies field by field rather than assigning the struct, so that a value the source lacks can
// leave the destination alone. A newly added peer parameter has to be copied here too, or it does
// not reach remote_settings by this route.
void CopyRemote(zqc_transport_params_t* dst, const zqc_transport_params_t* src,
                bool with_mp_version) {
  dst->max_idle_timeout = src->max_idle_timeout;
  dst->max_udp_payload_size = src->max_udp_payload_size;
  dst->initial_max_data = src->initial_max_data;
  dst->initial_max_stream_data_bidi_local = src->initial_max_stream_data_bidi_local;
  dst->initial_max_stream_data_bidi_remote = src->initial_max_stream_data_bidi_remote;
  dst->initial_max_stream_data_uni = src->initial_max_stream_data_uni;
  dst->initial_max_streams_bidi = src->initial_max_streams_bidi;
  dst->initial_max_streams_uni = src->initial_max_streams_uni;
  dst->ack_delay_exponent = src->ack_delay_exponent;
  dst->max_ack_delay = src->max_ack_delay;
  dst->min_ack_delay = src->min_ack_delay;
  dst->disable_active_migration = src->disable_active_migration;
  dst->active_connection_id_limit = src->active_connection_id_limit;
  // Token and flag change together. A source without a token does not clear one that was stored
  // earlier.
  if (src->stateless_reset_token_present) {
    memcpy(dst->stateless_reset_token, src->stateless_reset_token, ZQC_RESET_TOKEN_LEN);
    dst->stateless_reset_token_present = true;
  }
  dst->preferred_address = src->preferred_address;
  dst->no_crypto = src->no_crypto;
  dst->enable_multipath = src->enable_multipath;
  // False for parameters remembered from an earlier session: the multipath version is taken only
  // from those of the current handshake.
  if (with_mp_version) dst->multipath_version = src->multipath_version;
  dst->max_datagram_frame_size = src->max_datagram_frame_size;
  dst->original_dest_connection_id = src->original_dest_connection_id;
  dst->original_dest_connection_id_present = src->original_dest_connection_id_present;
  dst->initial_source_connection_id = src->initial_source_connection_id;
  dst->initial_source_connection_id_present = src->initial_source_connection_id_present;
  dst->retry_source_connection_id = src->retry_source_connection_id;
  dst->retry_source_connection_id_present = src->retry_source_connection_id_present;
}

// The connection ids in the peer's parameters must be the ones seen on the
// wire (RFC 9000 §7.3).
bool CidsAuthenticated(zqc_conn_t* conn, const zqc_transport_params_t* tp) {
  // Both roles have to send this parameter, so its absence fails the check before anything is
  // compared.
  if (!tp->initial_source_connection_id_present) return false;
  if (conn->conn_type == ZQC_CONN_TYPE_CLIENT) {
    // The server's Initial source cid became our destination cid.
    if (!zqc_cid_is_equal(&tp->initial_source_connection_id, &conn->dcid_set.current))
      return false;
    if (!tp->original_dest_connection_id_present ||
        !zqc_cid_is_equal(&tp->original_dest_connection_id, &conn->original_dcid))
      return false;
    if (conn->conn_flag & ZQC_CONN_FLAG_RETRY_RECVD) {
      // Our destination cid after the Retry is the Retry's source cid.
      if (!tp->retry_source_connection_id_present) return false;
    }
    return true;
  }
  // Server: the client's Initial source cid is our destination cid.
  return zqc_cid_is_equal(&tp->initial_source_connection_id, &conn->dcid_set.current);
}

// Every check comes before the first write to remote_settings, so refused parameters leave the
// connection's view of the peer as it was. After the values are stored, the steps that depend on
// them follow: unprotected mode, the reset token, the multipath version and the saved copy.
void TransportParamsCb(const uint8_t* data, size_t len, void* user) {
  zqc_conn_t* conn = zqc_conn_of(user);
  bool client = conn->conn_type == ZQC_CONN_TYPE_CLIENT;
  zqc_transport_params_t tp;
  zqc_tp_init(&tp);
  // Stream-data limits may use the whole varint range; stream counts above
  // 2^60 are an error (RFC 9000 §18.2).
  if (zqc_tp_decode(&tp, client ? ZQC_TP_TYPE_SERVER : ZQC_TP_TYPE_CLIENT, data, len) != 0 ||
      tp.initial_max_streams_bidi > kMaxStreamParam ||
      tp.initial_max_streams_uni > kMaxStreamParam) {
    zqc_conn_set_error(conn, ZQC_TRA_TRANSPORT_PARAMETER_ERROR, nullptr);
    return;
  }
  if (client) {
    // The parameter must be there exactly when a Retry was received. One that is missing after a
    // Retry is as wrong as one that turns up without a Retry.
    bool retried = conn->conn_flag & ZQC_CONN_FLAG_RETRY_RECVD;
    if (retried != tp.retry_source_connection_id_present) {
      zqc_conn_set_error(conn, ZQC_TRA_TRANSPORT_PARAMETER_ERROR, nullptr);
      return;
    }
  } else if (tp.preferred_address.present || tp.original_dest_connection_id_present ||
             tp.retry_source_connection_id_present || tp.stateless_reset_token_present) {
    // These four parameters may come only from a server, so a client that sends one has broken the
    // protocol (RFC 9000 §18.2).
    zqc_conn_set_error(conn, ZQC_TRA_TRANSPORT_PARAMETER_ERROR, nullptr);
    return;
  }
  if (!CidsAuthenticated(conn, &tp)) {
    ZQC_LOG_ERR(&conn->log, "|transport parameter cids do not match the packets|");
    zqc_conn_set_error(conn, ZQC_TRA_TRANSPORT_PARAMETER_ERROR, nullptr);
    return;
  }
  // The client may already have sent 0-RTT datagrams sized by the remembered limit, so the server
  // may raise it but not lower it. With 1200 remembered, 1400 passes and 1000 closes the
  // connection. Zero means nothing was remembered and skips the test.
  if (conn->remembered_max_datagram_frame_size &&
      tp.max_datagram_frame_size < conn->remembered_max_datagram_frame_size) {
    zqc_conn_set_error(conn, ZQC_TRA_PROTOCOL_DATAGRAM, nullptr);
    return;
  }
  // Type 1 stands for parameters that came from a server and type 0 for those from a client; the
  // callee checks this against the connection's role.
  int r = zqc_conn_set_remote_transport_params(conn, &tp, client ? 1 : 0);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_conn_set_remote_transport_params failed|ret:%d|", r);
    zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, nullptr);
    return;
  }
  ZQC_LOG_DBG(&conn->log, "|1RTT_transport_params|max_datagram_frame_size:%ud|",
              conn->remote_settings.max_datagram_frame_size);

  // Unprotected mode only when our side configured it too (the TLS layer
  // refuses it otherwise).
  if (tp.no_crypto == 1 && conn->tls && zqc_tls_set_no_crypto(conn->tls) == 0) {
    conn->remote_settings.no_crypto = 1;
    conn->local_settings.no_crypto = 1;
  }

  // The token belongs to the cid the client now sends to. It goes into the set entry, which
  // zqc_conn_handle_stateless_reset searches, and into the separate copy in current. The engine's
  // table also maps the token to this connection; a failed insert is logged and the handshake goes
  // on.
  if (client && tp.stateless_reset_token_present) {
    zqc_cid_t probe = conn->dcid_set.current;
    zqc_cid_inner_t* inner = zqc_cid_set_find(&conn->dcid_set, &probe);
    if (!inner) {
      ZQC_LOG_ERR(&conn->log, "|cid not confirmed while sr token present");
    } else {
      memcpy(inner->cid.sr_token, tp.stateless_reset_token, ZQC_RESET_TOKEN_LEN);
      memcpy(conn->dcid_set.current.sr_token, tp.stateless_reset_token, ZQC_RESET_TOKEN_LEN);
      ZQC_LOG_INF(&conn->log, "|store sr token|cid:%s|", zqc_dcid_str(&inner->cid));
      if (zqc_insert_conns_hash(conn->engine->conns_hash_sr_token, conn,
                                tp.stateless_reset_token, ZQC_RESET_TOKEN_LEN) != 0)
        ZQC_LOG_ERR(&conn->log, "|insert sr conn hash error");
    }
  }

  // The server adopts the client's multipath version when it differs and lies between 4 and 6. A
  // server set to 5 takes 6 from the client but keeps 5 when offered 10. TLS received the encoded
  // parameters when it was created, so they must be encoded again and replaced there.
  if (!client && tp.multipath_version != conn->local_settings.multipath_version &&
      tp.multipath_version >= 4 && tp.multipath_version <= 6) {
    conn->local_settings.multipath_version = tp.multipath_version;
    conn->conn_settings.multipath_version = uint32_t(tp.multipath_version);
    uint8_t buf[kTpBufSize];
    size_t n = 0;
    if (zqc_conn_encode_local_tp(conn, buf, sizeof(buf), &n) != 0) {
      ZQC_LOG_ERR(&conn->log,
                  "|cannot reset local transport parameters while multipath version is different");
      zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, nullptr);
    } else if ((r = zqc_tls_update_tp(conn->tls, buf, n)) != 0) {
      ZQC_LOG_ERR(&conn->log, "|server tls update transport param error|ret:%d|", r);
      zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, nullptr);
    }
  }

  // Runs after remote_settings has its final values, so the text includes an agreed unprotected
  // mode. The buffer is freed as soon as the hook returns, so the application has to copy what it
  // keeps. Handed back as trans_params of a later connection, the text supplies that connection's
  // 0-RTT limits.
  if (conn->transport_cbs.tp_save) {
    char* text = static_cast<char*>(malloc(kTpTextSize));
    // A failed allocation is turned into -1 and so shares the error branch; free accepts the null
    // pointer.
    int n = text ? zqc_tp_to_text(text, kTpTextSize, &conn->remote_settings) : -1;
    if (n < 0)
      ZQC_LOG_ERR(&conn->log, "|write transport params error|");
    else
      conn->transport_cbs.tp_save(text, size_t(n), conn->user_data);
    free(text);
  }
}

}  // namespace

const zqc_tls_callbacks_t* zqc_conn_tls_callbacks() { return &kTlsCallbacks; }

// ---------------------------------------------------------------------------
// Transport parameters.

int zqc_conn_get_local_transport_params(zqc_conn_t* conn, zqc_transport_params_t* params) {
  *params = conn->local_settings;
  // Cleared in the copy, since only a server may send these four. The branches below set three of
  // them again for a server that has the values.
  params->original_dest_connection_id_present = false;
  params->stateless_reset_token_present = false;
  params->retry_source_connection_id_present = false;
  params->preferred_address.present = false;
  // A zero length means the client's first destination cid is not known yet. ServerCreate stores
  // it before it creates TLS, so the parameters encoded there carry it. If the token cannot be
  // generated, the parameter is left out and the rest is still sent.
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER && conn->original_dcid.cid_len) {
    params->original_dest_connection_id = conn->original_dcid;
    params->original_dest_connection_id_present = true;
    zqc_engine_t* e = conn->engine;
    if (zqc_gen_reset_token(&conn->scid_set.current, params->stateless_reset_token,
                            ZQC_RESET_TOKEN_LEN, e->config->reset_token_key,
                            e->config->reset_token_key_len) == 0) {
      params->stateless_reset_token_present = true;
      ZQC_LOG_INF(&conn->log, "|generate sr_token|cid:%s|", zqc_scid_str(&conn->scid_set.current));
    }
  }
  // Corrects the value set above. Say a client starts with cid A and the Retry hands it B: the new
  // Initial arrives for B, so original_dcid is B. The client expects A as the original cid and B
  // as the Retry's source cid.
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER && conn->retry_scid_present) {
    params->original_dest_connection_id = conn->retry_odcid;
    params->retry_source_connection_id = conn->retry_scid;
    params->retry_source_connection_id_present = true;
  }
  // Taken from initial_scid and not from the set's current cid, which zqc_conn_update_scid can
  // change. The peer compares it with the source cid of the first packets.
  params->initial_source_connection_id = conn->initial_scid;
  params->initial_source_connection_id_present = true;
  return ZQC_OK;
}

// Encodes a fresh snapshot of local_settings on each call. Whoever changes those settings after
// TLS exists must encode again and pass the result to zqc_tls_update_tp, because TLS does not read
// local_settings itself.
int zqc_conn_encode_local_tp(zqc_conn_t* conn, uint8_t* buf, size_t cap, size_t* out_len) {
  zqc_transport_params_t tp;
  zqc_conn_get_local_transport_params(conn, &tp);
  int r = zqc_tp_encode(&tp, conn->conn_type == ZQC_CONN_TYPE_SERVER ? ZQC_TP_TYPE_SERVER
                                                                     : ZQC_TP_TYPE_CLIENT,
                        buf, cap, out_len);
  if (r != 0) ZQC_LOG_ERR(&conn->log, "|encode tls trans param error|ret:%d", r);
  return r;
}

// The type must fit the role: a server takes only a client's parameters and a client only a
// server's. A mismatch returns before anything is written.
int zqc_conn_set_remote_transport_params(zqc_conn_t* conn, const zqc_transport_params_t* params,
                                         int type) {
  if (type == 0) {
    if (conn->conn_type != ZQC_CONN_TYPE_SERVER) {
      ZQC_LOG_ERR(&conn->log, "|wrong transport_param_type|CH|");
      return ZQC_ETP_TYPE;
    }
  } else if (type == 1) {
    if (conn->conn_type != ZQC_CONN_TYPE_CLIENT) {
      ZQC_LOG_ERR(&conn->log, "|wrong transport_param_type|EE|");
      return ZQC_ETP_TYPE;
    }
  } else {
    ZQC_LOG_ERR(&conn->log, "|unknown transport_param_type|");
    return ZQC_ETP_TYPE;
  }
  CopyRemote(&conn->remote_settings, params, true);
  // Paths made before the parameters arrived hold their own copy of the peer's ACK delay, so each
  // one is brought up to date. The null test covers a list head that is zeroed but not
  // initialised.
  for (zqc_list_head_t* pos = conn->conn_paths_list.next;
       pos && pos != &conn->conn_paths_list; pos = pos->next) {
    zqc_path_t* p = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    p->send_ctl_conn.peer_max_ack_delay_ms = conn->remote_settings.max_ack_delay;
  }
  // The views point into remote_settings rather than copying it, so later changes there show
  // through.
  conn->dgram_conn.peer_tp = &conn->remote_settings;
  // A server may answer 0-RTT data at once, within the client's limits.
  conn->stream_conn.peer_tp = &conn->remote_settings;
  zqc_stream_conn_apply_peer_tp(&conn->stream_conn);
  return ZQC_OK;
}

int zqc_conn_set_early_remote_transport_params(zqc_conn_t* conn,
                                               const zqc_transport_params_t* params) {
  // Only a client can hold parameters from an earlier session, so a server is refused.
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER) return ZQC_ETLS_EARLY_TP;
  CopyRemote(&conn->remote_settings, params, false);
  // Kept outside remote_settings, which the handshake overwrites; TransportParamsCb compares the
  // server's new limit with this value.
  conn->remembered_max_datagram_frame_size = params->max_datagram_frame_size;
  // Until now peer_tp was null and the views had no peer limits. Setting it before the handshake
  // ends is what gives 0-RTT data limits to go by.
  conn->stream_conn.peer_tp = &conn->remote_settings;
  conn->dgram_conn.peer_tp = &conn->remote_settings;
  zqc_stream_conn_apply_peer_tp(&conn->stream_conn);
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// TLS instances.

int zqc_conn_create_server_tls(zqc_conn_t* conn) {
  uint8_t tp[kTpBufSize];
  size_t tp_len = 0;
  // The encoding reads original_dcid and the Retry fields, so the caller must have filled them in
  // before this call.
  if (zqc_conn_encode_local_tp(conn, tp, sizeof(tp), &tp_len) != 0) return ZQC_ETLS_CREATE;
  zqc_tls_conn_config_t cfg;
  cfg.trans_params = tp;
  cfg.trans_params_len = tp_len;
  cfg.verify_flag = 0;
  cfg.no_crypto = conn->local_settings.no_crypto ? 1 : 0;
  conn->tls = zqc_tls_create(conn->engine->tls_ctx, &cfg, &conn->log, conn);
  if (!conn->tls) {
    ZQC_LOG_ERR(&conn->log, "|create tls instance error");
    return ZQC_ETLS_CREATE;
  }
  return ZQC_OK;
}

int zqc_client_create_tls(zqc_conn_t* conn, const zqc_tls_conn_config_t* in,
                          const char* hostname, int no_crypto_flag, const char* alpn) {
  zqc_tls_conn_config_t cfg;
  // Only the session and the verify flag are taken from the caller's config. Host name, ALPN and
  // the unprotected mode come from the separate arguments, whatever the config says about them.
  if (in) {
    cfg.session_data = in->session_data;
    cfg.session_len = in->session_len;
    cfg.verify_flag = in->verify_flag;
  }
  cfg.hostname = hostname;
  cfg.alpn = alpn;
  cfg.no_crypto = no_crypto_flag == 1 ? 1 : 0;
  // Has to come before the encoding, which reads local_settings; set later, the request would be
  // missing from what the server receives.
  if (cfg.no_crypto) conn->local_settings.no_crypto = 1;
  uint8_t tp[kTpBufSize];
  size_t tp_len = 0;
  int r = zqc_conn_encode_local_tp(conn, tp, sizeof(tp), &tp_len);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|encode transport parameter error|ret:%d", r);
    return r;
  }
  cfg.trans_params = tp;
  cfg.trans_params_len = tp_len;
  conn->tls = zqc_tls_create(conn->engine->tls_ctx, &cfg, &conn->log, conn);
  if (!conn->tls) {
    ZQC_LOG_ERR(&conn->log, "|create tls instance error");
    return ZQC_ETLS_CREATE;
  }
  // The Initial keys are derived from the client's first destination cid with a salt that depends
  // on the version (RFC 9001 §5.2). Both must be set before this call, as ClientCreateConnection
  // does.
  r = zqc_tls_init(conn->tls, conn->version, &conn->original_dcid);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|init tls error");
    return r;
  }
  // Parameters remembered with the session apply to 0-RTT.
  if (in && in->trans_params && in->trans_params_len) {
    zqc_transport_params_t early;
    zqc_tp_init(&early);
    if (zqc_tp_from_text(reinterpret_cast<const char*>(in->trans_params), in->trans_params_len,
                         &early) == 0) {
      zqc_conn_set_early_remote_transport_params(conn, &early);
      ZQC_LOG_DBG(&conn->log, "|0RTT_transport_params|max_datagram_frame_size:%ud|",
                  early.max_datagram_frame_size);
    }
  }
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// ALPN.

int zqc_conn_client_on_alpn(zqc_conn_t* conn, const char* alpn, size_t len) {
  // Serves both roles. The callbacks land in the connection's own app_proto_cbs and the stream and
  // datagram views point into that member, so a failed lookup leaves the views as they were.
  int r = zqc_engine_get_alpn_callbacks(conn->engine, alpn, len, &conn->app_proto_cbs);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|can't get application layer callback|ret:%d", r);
    return r;
  }
  conn->stream_conn.app_stream_cbs = &conn->app_proto_cbs.stream_cbs;
  conn->dgram_conn.cbs = &conn->app_proto_cbs.dgram_cbs;
  return ZQC_OK;
}

int zqc_conn_server_on_alpn(zqc_conn_t* conn, const char* alpn, size_t len) {
  int r = zqc_conn_client_on_alpn(conn, alpn, len);
  if (r != 0) {
    zqc_conn_set_error(conn, ZQC_TRA_CRYPTO_ERROR_BASE + 120, nullptr);  // no_application_protocol
    return r;
  }
  // Called before the test for updated parameters below, so that settings the application changes
  // in this callback can still go out in this handshake.
  if (conn->app_proto_cbs.conn_cbs.create_notify) {
    if (conn->app_proto_cbs.conn_cbs.create_notify(conn, &conn->scid_set.current,
                                                   conn->user_data, conn->proto_data) != 0) {
      zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, nullptr);
      return ZQC_ERR;
    }
  }
  // From here on zqc_conn_destroy tells the application that the connection is gone.
  conn->conn_flag |= ZQC_CONN_FLAG_UPPER_CONN_EXIST;
  zqc_datagram_record_mss(&conn->dgram_conn);
  if (conn->conn_flag & ZQC_CONN_FLAG_LOCAL_TP_UPDATED) {
    uint8_t buf[kTpBufSize];
    size_t n = 0;
    r = zqc_conn_encode_local_tp(conn, buf, sizeof(buf), &n);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|server encode tp error|ret:%d|", r);
      zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, nullptr);
      return r;
    }
    r = zqc_tls_update_tp(conn->tls, buf, n);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|server tls update tp error|ret:%d|", r);
      zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, nullptr);
      return r;
    }
    // Cleared only once TLS holds the new bytes; the failing branches above leave the flag set.
    conn->conn_flag &= ~ZQC_CONN_FLAG_LOCAL_TP_UPDATED;
    ZQC_LOG_INF(&conn->log, "|update tp|max_datagram_frame_size:%ud|",
                conn->local_settings.max_datagram_frame_size);
  }
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// Completion, confirmation and key discard.

void zqc_conn_check_tx_key(zqc_conn_t* conn) {
  // The flag latches: once 1-RTT can be sent, later calls return at once. OneRttKeysReady reads
  // the same flag for the datagram view, whose size limit is recorded again below.
  if (conn->conn_flag & ZQC_CONN_FLAG_CAN_SEND_1RTT) return;
  if (!conn->tls || !zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_1RTT, ZQC_KEY_TYPE_WRITE))
    return;
  conn->conn_flag |= ZQC_CONN_FLAG_CAN_SEND_1RTT;
  ZQC_LOG_INF(&conn->log, "|keys are ready, can send 1rtt now|");
  zqc_datagram_record_mss(&conn->dgram_conn);
}

namespace {

// Called for packets that were sent and await an acknowledgement. Their bytes are subtracted from
// the controller of the path they were sent on, or of the initial path when that one is gone;
// otherwise they would go on filling a window no ACK could free.
void TakeOutOfFlight(void* user, zqc_packet_out_t* po) {
  zqc_conn_t* conn = zqc_conn_of(user);
  zqc_path_t* path = zqc_conn_find_path_by_path_id(conn, po->path_id);
  if (!path) {
    ZQC_LOG_DBG(&conn->log, "|can't find path by id|%ui|", po->path_id);
    path = conn->conn_initial_path;
  }
  if (!path || !path->path_send_ctl) return;
  zqc_send_ctl_t* ctl = path->path_send_ctl;
  zqc_send_ctl_decrease_inflight(ctl, po);
  ZQC_LOG_DBG(&conn->log, "|drop pkt from unacked|inflight:%ui|cwnd:%ui|pkt_num:%ui|ptype:%d|frames:%s|",
              uint64_t(ctl->ctl_bytes_in_flight), uint64_t(zqc_send_ctl_cwnd(ctl)), po->pkt_num,
              int32_t(po->pkt_type), zqc_frame_type_2_str(po->frame_types));
}

void LogListedDrop(const zqc_conn_t* conn, const zqc_path_t* path, const zqc_packet_out_t* po,
                   const char* list) {
  const zqc_send_ctl_t* ctl = path ? path->path_send_ctl : nullptr;
  ZQC_LOG_DBG(&conn->log, "|drop pkt from %s list|inflight:%ud|cwnd:%ui|pkt_num:%ui|ptype:%d|frames:%s|len:%ud|",
              list, ctl ? ctl->ctl_bytes_in_flight : 0u, ctl ? uint64_t(zqc_send_ctl_cwnd(ctl)) : uint64_t(0),
              po->pkt_num, int32_t(po->pkt_type), zqc_frame_type_2_str(po->frame_types), po->used_size);
}

// For packets on the queue's other lists. Nothing is subtracted from the bytes in flight; the call
// only logs, with the figures of the initial path whichever path the packet was meant for.
void DropListed(void* user, zqc_packet_out_t* po, const char* list) {
  zqc_conn_t* conn = zqc_conn_of(user);
  LogListedDrop(conn, conn->conn_initial_path, po, list);
}

// Retires one packet number space on every path. The packets go first, then recovery and ACK
// state, and the keys follow once nothing of that space is left to send. Received packets of the
// level still waiting to be decrypted are freed last, since no key for them will come.
void DiscardSpace(zqc_conn_t* conn, uint32_t pkt_type, uint32_t pns, uint32_t level) {
  if (conn->conn_send_queue)
    zqc_send_queue_drop_packets_with_type(conn->conn_send_queue, pkt_type, TakeOutOfFlight, conn,
                                          DropListed);
  uint64_t now = zqc_monotonic_now();
  for (zqc_list_head_t* pos = conn->conn_paths_list.next;
       pos && pos != &conn->conn_paths_list; pos = pos->next) {
    zqc_path_t* p = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    // Packets of the space waiting in the path's buffers go as well.
    static const char* const kPathLists[ZQC_SEND_TYPE_N] = {"path_send", "path_high_pri", "path_lost",
                                                            "path_pto_probe"};
    for (uint32_t idx = 0; idx < ZQC_SEND_TYPE_N; ++idx) {
      zqc_list_head_t *pp, *pt;
      ZQC_LIST_FOR_EACH_SAFE(pp, pt, &p->path_schedule_buf[idx]) {
        zqc_packet_out_t* po = zqc_packet_of(pp);
        // The buffers mix packet types, so other types stay where they are. A removed packet goes
        // to the queue's free list for reuse, which is why the loop uses the variant that allows
        // removal.
        if (po->pkt_type != pkt_type) continue;
        LogListedDrop(conn, p, po, kPathLists[idx]);
        zqc_path_send_buffer_remove(p, po);
        zqc_send_queue_insert_free(conn->conn_send_queue, po);
      }
    }
    if (p->path_send_ctl) zqc_send_ctl_on_pns_discard(p->path_send_ctl, pns, now);
    // An ACK still owed in this space could no longer be encrypted. The path's flag, the
    // connection's bit and the ACK timer are therefore all cleared.
    p->path_flag &= ~(1u << (ZQC_PATH_FLAG_SEND_ACK_BASE + pns));
    // Each path owns three neighbouring bits, one for each space: path 2 with space 1 is bit 7.
    // Path 21 with space 1 would be bit 64, beyond the mask and an undefined shift, so it is
    // skipped.
    uint64_t bit = p->path_id * 3 + pns;
    if (bit < 64) conn->ack_flag &= ~(1ull << bit);
    if (p->path_send_ctl)
      zqc_timer_unset(&p->path_send_ctl->timers, ZQC_TIMER_ACK_INIT + pns);
  }
  if (conn->tls) zqc_tls_discard_keys(conn->tls, level);
  zqc_conn_free_undecrypt_level(conn, level);
}

}  // namespace

// Bit 0 of key_discarded marks the Initial space and bit 1 the Handshake space. The bit is set
// before the work, so the calls from completion and from confirmation discard just once.
void zqc_conn_discard_initial(zqc_conn_t* conn) {
  if (conn->key_discarded & 1) return;
  conn->key_discarded |= 1;
  ZQC_LOG_DBG(&conn->log, "|discard initial keys and packets|");
  DiscardSpace(conn, ZQC_PTYPE_INIT, ZQC_PNS_INIT, ZQC_ENC_LEV_INIT);
}

void zqc_conn_discard_handshake(zqc_conn_t* conn) {
  if (conn->key_discarded & 2) return;
  conn->key_discarded |= 2;
  ZQC_LOG_DBG(&conn->log, "|discard handshake keys and packets|");
  DiscardSpace(conn, ZQC_PTYPE_HSK, ZQC_PNS_HSK, ZQC_ENC_LEV_HSK);
}

// A server gets here on completing the handshake. A client must wait for the server's
// HANDSHAKE_DONE (RFC 9001 §4.1.2), so completion alone makes it discard only the Initial keys.
void zqc_conn_handshake_confirmed(zqc_conn_t* conn) {
  if (conn->conn_flag & ZQC_CONN_FLAG_HSK_CONFIRMED) return;
  ZQC_LOG_INF(&conn->log, "|handshake confirmed|conn:%p|", conn);
  conn->conn_flag |= ZQC_CONN_FLAG_HSK_CONFIRMED;
  // RFC 9001 §4.9.1: Initial keys go no later than Handshake keys.
  zqc_conn_discard_initial(conn);
  zqc_conn_discard_handshake(conn);
}

int zqc_conn_handshake_complete(zqc_conn_t* conn) {
  conn->stream_conn.peer_tp = &conn->remote_settings;
  zqc_stream_conn_apply_peer_tp(&conn->stream_conn);
  zqc_list_head_t *pos, *tmp;
  // Streams opened earlier still carry send limits from before the final parameters, so each is
  // recalculated.
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->stream_conn.all_streams) {
    zqc_stream_refresh_send_limit(ZQC_CONTAINER_OF(pos, zqc_stream_t, all_link));
  }
  zqc_conn_enable_multipath(conn);
  if (conn->enable_multipath) {
    // Version 0 means the two sides have none in common. Multipath is then turned off and the
    // connection continues on one path.
    uint32_t version = zqc_conn_multipath_version_negotiation(conn);
    if (version) {
      conn->conn_settings.multipath_version = version;
      conn->conn_flag |= ZQC_CONN_FLAG_MP_WAIT_SCID;
    } else {
      ZQC_LOG_WRN(&conn->log, "|multipath_version_negotiation err|");
      conn->enable_multipath = 0;
    }
  }
  // Probing starts now, also when the creation timer already fired while no
  // 1-RTT key existed (that run could send nothing and armed no timer).
  if (!conn->enable_multipath && conn->conn_settings.enable_pmtud) {
    zqc_timer_unset(&conn->conn_timer_manager, ZQC_TIMER_PMTUD_PROBING);
    conn->conn_flag |= ZQC_CONN_FLAG_PMTUD_PROBING;
    conn->probing_cnt = 0;
  }
  // Set before the steps that can fail, so an early return below does not let
  // zqc_conn_check_handshake_complete start the whole sequence again.
  conn->conn_flag |= ZQC_CONN_FLAG_HSK_DONE;
  // The idle time-out now is the smaller of both sides' (RFC 9000 §10.1).
  uint64_t now = zqc_monotonic_now();
  // The idle timeout is in milliseconds and the clock in microseconds: 30000 becomes 30000000.
  zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_CONN_IDLE,
                now + zqc_conn_get_idle_timeout(conn) * 1000, now);

  if (conn->conn_type == ZQC_CONN_TYPE_SERVER) {
    zqc_conn_handshake_confirmed(conn);
    zqc_pw_conn_t pw = zqc_conn_writer(conn);
    int r = zqc_write_handshake_done_to_packet(&pw);
    if (r < 0) {
      ZQC_LOG_WRN(&conn->log, "|write_handshake_done err|");
      return r;
    }
    // A client that came without a valid token gets one, as does a client whose token
    // zqc_conn_check_token found close to expiry. The token only helps later connections, so
    // failing to write it is logged and does not fail the handshake.
    if (!(conn->conn_flag & ZQC_CONN_FLAG_TOKEN_OK) ||
        (conn->conn_flag & ZQC_CONN_FLAG_UPDATE_NEW_TOKEN)) {
      r = zqc_write_new_token_to_packet(&pw);
      if (r < 0) ZQC_LOG_WRN(&conn->log, "|write_new_token err|ret:%d|", r);
    }
  } else {
    zqc_conn_discard_initial(conn);
  }

  // The outcome is settled once. A server asks TLS every time, a client only if it sent 0-RTT. 1
  // means accepted and -1 rejected; with other values neither flag is set.
  if (!(conn->conn_flag & (ZQC_CONN_FLAG_0RTT_OK | ZQC_CONN_FLAG_0RTT_REJECT)) &&
      (conn->conn_type == ZQC_CONN_TYPE_SERVER || (conn->conn_flag & ZQC_CONN_FLAG_HAS_0RTT)) &&
      conn->tls) {
    int e = zqc_tls_is_early_data_accepted(conn->tls);
    if (e == -1)
      zqc_conn_early_data_reject(conn);
    else if (e == 1)
      zqc_conn_early_data_accept(conn);
  }
  return ZQC_OK;
}

int zqc_conn_check_handshake_complete(zqc_conn_t* conn) {
  // Comes first so that the 1-RTT flag is up to date before handshake_finished runs and the
  // application may want to send.
  zqc_conn_check_tx_key(conn);
  if (!(conn->conn_flag & ZQC_CONN_FLAG_HSK_DONE) && conn->conn_state == ZQC_CONN_STATE_ESTABED) {
    ZQC_LOG_DBG(&conn->log, "|HANDSHAKE_COMPLETED|conn:%p|", conn);
    zqc_conn_handshake_complete(conn);
    if (conn->app_proto_cbs.conn_cbs.handshake_finished)
      conn->app_proto_cbs.conn_cbs.handshake_finished(conn, conn->user_data, conn->proto_data);
  }
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// 0-RTT outcome.

void zqc_conn_early_data_accept(zqc_conn_t* conn) {
  ZQC_LOG_DBG(&conn->log, "|accept|");
  conn->conn_flag |= ZQC_CONN_FLAG_0RTT_OK;
  // A server holds no copies to release. A client kept its early data in case of a rejection and
  // can now let it go.
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER) return;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->stream_conn.all_streams) {
    zqc_stream_free_buffed_data(ZQC_CONTAINER_OF(pos, zqc_stream_t, all_link));
  }
  zqc_datagram_free_0rtt(&conn->dgram_conn);
}

void zqc_conn_early_data_reject(zqc_conn_t* conn) {
  ZQC_LOG_DBG(&conn->log, "|reject|");
  conn->conn_flag |= ZQC_CONN_FLAG_0RTT_REJECT;
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER) {
    // The server will not get keys for these packets, so the buffered ones are freed.
    zqc_conn_free_undecrypt_level(conn, ZQC_ENC_LEV_0RTT);
    return;
  }
  // The old 0-RTT packets must leave the queue and the bytes in flight before the same data is
  // written again; otherwise it would be counted and sent twice.
  zqc_send_queue_drop_packets_with_type(conn->conn_send_queue, ZQC_PTYPE_0RTT, TakeOutOfFlight,
                                        conn, DropListed);
  zqc_conn_resend_0rtt_datagram(conn);
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->stream_conn.all_streams) {
    zqc_stream_t* s = ZQC_CONTAINER_OF(pos, zqc_stream_t, all_link);
    if (!(s->stream_flag & ZQC_STREAM_FLAG_HAS_0RTT)) continue;
    // Streams already past these states are finished or reset, so they are closed instead of
    // replayed.
    if (s->stream_state_send > ZQC_SEND_STREAM_ST_DATA_RECVD ||
        s->stream_state_recv > ZQC_RECV_STREAM_ST_DATA_READ) {
      zqc_stream_close(s);
      continue;
    }
    // The server has taken none of the early data, so the stream starts over at offset 0 and the
    // buffered bytes are written again from there.
    s->stream_state_send = ZQC_SEND_STREAM_ST_READY;
    s->stream_send_offset = 0;
    zqc_stream_write_buffed_data_to_packets(s);
  }
}

int zqc_conn_resend_0rtt_datagram(zqc_conn_t* conn) {
  int r = zqc_datagram_resend_0rtt(&conn->dgram_conn);
  if (r < 0) {
    ZQC_LOG_ERR(&conn->log, "|unable_to_resend_0rtt_pkts_in_1rtt_way|");
    zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, nullptr);
  }
  // The saved copies are released after a failure too, which already put an error on the
  // connection. A positive count from the resend is returned as 0.
  zqc_datagram_free_0rtt(&conn->dgram_conn);
  return r < 0 ? r : 0;
}

// ---------------------------------------------------------------------------
// Key update.

int zqc_conn_confirm_key_update(zqc_conn_t* conn) {
  zqc_key_update_ctx_t* k = &conn->key_update_ctx;
  // The phase is a single bit that flips with each update: 0, 1, 0 and so on.
  k->cur_out_key_phase ^= 1;
  k->key_update_cnt++;
  zqc_path_t* p = conn->conn_initial_path;
  k->first_sent_pktno =
      p && p->path_pn_ctl ? p->path_pn_ctl->next_pkt_num[ZQC_PNS_APP_DATA] + 1 : 0;
  // The largest value means no packet of the new phase has been received yet. The count of
  // encrypted packets restarts as well, since it belongs to the key in use.
  k->first_recv_pktno = UINT64_MAX;
  k->enc_pkt_cnt = 0;
  if (conn->tls) zqc_tls_set_1rtt_key_phase(conn->tls, k->cur_out_key_phase);
  ZQC_LOG_DBG(&conn->log, "|key phase changed to %ui|", uint64_t(k->cur_out_key_phase));
  uint64_t now = zqc_monotonic_now();
  // The old keys stay for three PTOs so that delayed packets of the previous phase can still be
  // decrypted; with a PTO of 100 ms that is 300 ms. KeyUpdateTimeout then discards them.
  uint64_t until = now + 3 * zqc_conn_get_max_pto(conn);
  if (!zqc_timer_is_set(&conn->conn_timer_manager, ZQC_TIMER_KEY_UPDATE)) {
    zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_KEY_UPDATE, until, now);
    k->old_keys_until = until;
  }
  return ZQC_OK;
}
