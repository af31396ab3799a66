// Fuzz target: whole UDP datagrams into a client engine and a server engine.
//
// Every input runs on a fresh client and server engine pair joined by an
// in-memory wire on a virtual clock. The first byte picks the target
// engine, whether the handshake completes before the fuzzed datagrams
// arrive, and whether the server asks for a Retry. The rest is a list of
// records [control:1][length:2][bytes], each one datagram for the target:
//
//   control 0x01  the bytes are packets in plain form (header, packet
//                 number, frames; coalesced long-header packets carry their
//                 Length without the AEAD tag) and are protected with the
//                 peer connection's keys of each packet's level, so the
//                 frames reach the target's frame processing;
//   control 0x02  keep the connection ids as written (else the destination
//                 and source cids become the ones the target expects);
//   control 0x04  unprotected Retry and Version Negotiation packets are
//                 fitted to the client: cids, and the Retry integrity tag;
//   control 0x08  the clock moves on past the target's next timer after
//                 the datagram.
//
// The first run writes seeds captured from a real handshake between the two
// engines (their datagrams in plain form, plus a Retry and a Version
// Negotiation) into the first corpus directory when it is empty.
#include <dirent.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_conn.h"
#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_crypto.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_virtual_clock_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kAlpn[] = "channel-interop";
constexpr size_t kTag = ZQC_CRYPTO_TAG_LEN;

using zqc_test::g_now;
constexpr auto& Now = zqc_test::VirtualNow;
constexpr auto& Addr = zqc_test::Ipv4Addr;

std::string g_cert, g_key;

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return true;
}

// A self-signed server certificate in a temporary directory.
bool MakeCertificate() {
  const zqc_bssl_api* api = zqc_bssl_api_get();
  if (!api) return false;
  char *cert = nullptr, *key = nullptr;
  if (api->cert_generate("quic.test", "quic.test", 0, 30, nullptr, nullptr, &cert, &key) != 1)
    return false;
  char tmpl[] = "/tmp/zqc_dgram_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_cert = std::string(tmpl) + "/server.pem";
  g_key = std::string(tmpl) + "/server.key";
  bool ok = WriteFile(g_cert, cert) && WriteFile(g_key, key);
  api->free(cert);
  api->free(key);
  return ok;
}

struct Pair;

struct Side {
  Pair* pair = nullptr;
  bool server = false;
  sockaddr_in addr{};
  zqc_engine_t* engine = nullptr;
  // The one connection of this side, found again through its first source
  // cid: the engine may destroy it at any time.
  zqc_cid_t handle{};
  bool has_handle = false;
  uint64_t wake_at = 0;
  int handshakes = 0;

  zqc_conn_t* Conn() const {
    return has_handle ? zqc_engine_find_conn_by_scid(engine, &handle) : nullptr;
  }
  void Track(zqc_conn_t* c) {
    if (has_handle) return;
    handle = *zqc_conn_get_scid(c);
    has_handle = true;
  }
};

struct Datagram {
  Side* to;
  Bytes data;
};

// Two engines and the wire between them. Datagrams sent while `hold` is set
// stay on the wire; `capture` receives a copy of everything sent.
struct Pair {
  Side client, server;
  std::deque<Datagram> wire;
  bool deliver = true;
  std::vector<std::pair<bool, Bytes>>* capture = nullptr;  // (from server, bytes)
  const zqc_cid_t* client_handle = nullptr;

  void Send(Side* from, const uint8_t* data, size_t len) {
    Bytes b(data, data + len);
    if (capture) capture->emplace_back(from->server, b);
    if (deliver) wire.push_back({from == &client ? &server : &client, std::move(b)});
  }
  void Deliver(Side* to, const uint8_t* data, size_t len, const sockaddr_in& from) {
    zqc_engine_packet_process(to->engine, data, len, reinterpret_cast<const sockaddr*>(&to->addr),
                              sizeof(sockaddr_in), reinterpret_cast<const sockaddr*>(&from),
                              sizeof(sockaddr_in), g_now, to);
    zqc_engine_finish_recv(to->engine);
  }
  // Moves datagrams and timers until `done` or nothing is left to do.
  template <typename Done>
  void Run(Done done, int steps = 400) {
    for (int i = 0; i < steps && !done(); ++i) {
      if (!wire.empty()) {
        Datagram d = std::move(wire.front());
        wire.pop_front();
        g_now += 1000;
        Side* from = d.to == &client ? &server : &client;
        Deliver(d.to, d.data.data(), d.data.size(), from->addr);
        continue;
      }
      if (!zqc_test::FireEarliestTimer(client, server)) return;
    }
  }
  ~Pair() {
    zqc_engine_destroy(client.engine);
    zqc_engine_destroy(server.engine);
  }
};

Side* SideOf(void* u) { return static_cast<Side*>(u); }

// Tables sized for one connection: the defaults take most of a run to set up.
void SmallTables(zqc_config_t* c) {
  c->conn_pool_size = 16;
  c->streams_hash_buckets = 64;
  c->conns_hash_buckets = 64;
  c->active_queue_capacity = 16;
  c->wakeup_queue_capacity = 16;
}

bool Build(Pair* p, bool retry) {
  zqc_transport_callbacks_t tcb{};
  tcb.write_socket = [](const uint8_t* d, size_t n, const sockaddr*, socklen_t, void* u) {
    SideOf(u)->pair->Send(SideOf(u), d, n);
    return ssize_t(n);
  };
  tcb.reset_send = [](const uint8_t* d, size_t n, const sockaddr*, socklen_t, const sockaddr*,
                      socklen_t, void* u) {
    SideOf(u)->pair->Send(SideOf(u), d, n);
    return ssize_t(n);
  };
  tcb.server_accept = [](zqc_engine_t*, zqc_conn_t* c, const zqc_cid_t*, void* u) {
    SideOf(u)->Track(c);
    return 0;
  };
  tcb.cert_verify = [](const uint8_t*[], const size_t[], size_t, void*) { return 0; };
  zqc_engine_callbacks_t ecb{};
  ecb.timer_update = [](uint64_t after, void* u) { SideOf(u)->wake_at = g_now + after; };
  ecb.monotonic_now = Now;
  ecb.realtime_now = Now;
  zqc_app_proto_callbacks_t app{};
  app.conn_cbs.create_notify = [](zqc_conn_t* c, const zqc_cid_t*, void* u, void*) {
    SideOf(u)->Track(c);
    return 0;
  };
  app.conn_cbs.handshake_finished = [](zqc_conn_t*, void* u, void*) { SideOf(u)->handshakes++; };
  app.stream_cbs.stream_read_notify = [](zqc_stream_t* s, void*) {
    uint8_t buf[4096];
    int fin = 0;
    while (zqc_stream_recv(s, buf, sizeof(buf), &fin) > 0 && !fin) {
    }
    return 0;
  };
  app.stream_cbs.stream_create_notify = [](zqc_stream_t*, void*) { return 0; };
  app.stream_cbs.stream_write_notify = [](zqc_stream_t*, void*) { return 0; };
  app.stream_cbs.stream_close_notify = [](zqc_stream_t*, void*) { return 0; };
  app.dgram_cbs.datagram_read_notify = [](zqc_conn_t*, void*, const void*, size_t, uint64_t) {};

  p->server.pair = p->client.pair = p;
  p->server.server = true;
  p->server.addr = Addr("127.0.0.1", 4433);
  p->client.addr = Addr("127.0.0.1", 50000);

  zqc_tls_config_t scfg{};
  scfg.cert_file = g_cert.c_str();
  scfg.private_key_file = g_key.c_str();
  zqc_config_t sconf;
  zqc_engine_get_default_config(&sconf, ZQC_ENGINE_SERVER);
  SmallTables(&sconf);
  p->server.engine = zqc_engine_create(ZQC_ENGINE_SERVER, &sconf, &scfg, &ecb, &tcb, &p->server);
  if (!p->server.engine) return false;
  if (zqc_engine_register_alpn(p->server.engine, kAlpn, strlen(kAlpn), &app) != 0) return false;
  zqc_conn_settings_t st = zqc_server_get_conn_settings();
  st.stateless_retry = retry ? 1 : 0;
  st.max_datagram_frame_size = 1200;
  zqc_server_set_conn_settings(&st);

  zqc_tls_config_t ccfg{};
  ccfg.ca_file = g_cert.c_str();  // not the system store: it takes long to load
  zqc_config_t cconf;
  zqc_engine_get_default_config(&cconf, ZQC_ENGINE_CLIENT);
  SmallTables(&cconf);
  p->client.engine = zqc_engine_create(ZQC_ENGINE_CLIENT, &cconf, &ccfg, &ecb, &tcb, &p->client);
  if (!p->client.engine) return false;
  if (zqc_engine_register_alpn(p->client.engine, kAlpn, strlen(kAlpn), &app) != 0) return false;
  zqc_conn_settings_t cs = zqc_conn_get_settings_template(0);
  cs.max_datagram_frame_size = 1200;
  zqc_tls_conn_config_t cc{};
  cc.verify_flag = ZQC_TLS_VERIFY_PEER;
  cc.hostname = "quic.test";
  sockaddr_in peer = p->server.addr;
  p->client_handle = zqc_connect(p->client.engine, &cs, nullptr, 0, "quic.test", 0, &cc,
                                 reinterpret_cast<const sockaddr*>(&peer), sizeof(peer), kAlpn,
                                 &p->client);
  if (!p->client_handle) return false;
  p->client.handle = *p->client_handle;
  p->client.has_handle = true;
  return p->client.Conn() != nullptr;
}

// ---------------------------------------------------------------------------
// Packets in plain form and their protection.

uint32_t LevelOf(uint32_t type) {
  switch (type) {
    case ZQC_PTYPE_INIT: return ZQC_ENC_LEV_INIT;
    case ZQC_PTYPE_0RTT: return ZQC_ENC_LEV_0RTT;
    case ZQC_PTYPE_HSK: return ZQC_ENC_LEV_HSK;
    default: return ZQC_ENC_LEV_1RTT;
  }
}

// One packet of a datagram, split into its parts.
struct PlainPacket {
  uint8_t first = 0;
  uint32_t version = 0;
  Bytes dcid, scid, token;
  bool long_header = false;
  uint32_t type = ZQC_PTYPE_SHORT_HEADER;
  Bytes pn;       // 1 to 4 bytes as written
  Bytes payload;  // frames (plain form) or protected payload
};

// Splits plain-form packets; `short_cid_len` is the dcid length of short
// headers. Stops at the first packet it cannot read.
std::vector<PlainPacket> SplitPlain(const uint8_t* p, size_t n, size_t short_cid_len) {
  std::vector<PlainPacket> out;
  const uint8_t* end = p + n;
  while (p < end) {
    PlainPacket pk;
    pk.first = p[0];
    const uint8_t* q = p + 1;
    if (pk.first & 0x80) {
      pk.long_header = true;
      if (end - q < 6) break;
      pk.version = zqc_get_u32(q);
      q += 4;
      if (pk.version == 0) break;
      pk.type = (pk.first >> 4) & 3;
      if (pk.type == ZQC_PTYPE_RETRY) break;
      size_t dl = *q++;
      if (dl > ZQC_MAX_CID_LEN || size_t(end - q) < dl + 1) break;
      pk.dcid.assign(q, q + dl);
      q += dl;
      size_t sl = *q++;
      if (sl > ZQC_MAX_CID_LEN || size_t(end - q) < sl) break;
      pk.scid.assign(q, q + sl);
      q += sl;
      if (pk.type == ZQC_PTYPE_INIT) {
        uint64_t tl = 0;
        int k = zqc_vint_decode(q, end, &tl);
        if (k < 0 || tl > uint64_t(end - q - k)) break;
        q += k;
        pk.token.assign(q, q + tl);
        q += tl;
      }
      uint64_t len = 0;
      int k = zqc_vint_decode(q, end, &len);
      if (k < 0) break;
      q += k;
      size_t pnl = (pk.first & 3) + 1;
      if (len < pnl || size_t(end - q) < pnl) break;
      pk.pn.assign(q, q + pnl);
      q += pnl;
      size_t pl = size_t(std::min<uint64_t>(len - pnl, uint64_t(end - q)));
      pk.payload.assign(q, q + pl);
      q += pl;
    } else {
      size_t pnl = (pk.first & 3) + 1;
      if (size_t(end - q) < short_cid_len + pnl) break;
      pk.dcid.assign(q, q + short_cid_len);
      q += short_cid_len;
      pk.pn.assign(q, q + pnl);
      q += pnl;
      pk.payload.assign(q, end);
      q = end;
    }
    out.push_back(std::move(pk));
    p = q;
  }
  return out;
}

// Writes the packet's header (Length counting `tag` more bytes) and packet
// number; returns the offset of the packet number.
size_t WriteHeader(const PlainPacket& pk, size_t tag, Bytes* out) {
  out->push_back(pk.first);
  if (pk.long_header) {
    uint8_t v[4];
    zqc_put_u32(v, pk.version);
    out->insert(out->end(), v, v + 4);
    out->push_back(uint8_t(pk.dcid.size()));
    out->insert(out->end(), pk.dcid.begin(), pk.dcid.end());
    out->push_back(uint8_t(pk.scid.size()));
    out->insert(out->end(), pk.scid.begin(), pk.scid.end());
    if (pk.type == ZQC_PTYPE_INIT) {
      uint8_t t[8];
      size_t k = size_t(zqc_vint_encode(t, pk.token.size()) - t);
      out->insert(out->end(), t, t + k);
      out->insert(out->end(), pk.token.begin(), pk.token.end());
    }
    uint64_t len = std::min<uint64_t>(pk.pn.size() + pk.payload.size() + tag, 0x3fff);
    out->push_back(uint8_t(0x40 | (len >> 8)));
    out->push_back(uint8_t(len & 0xff));
  } else {
    out->insert(out->end(), pk.dcid.begin(), pk.dcid.end());
  }
  size_t pn_off = out->size();
  out->insert(out->end(), pk.pn.begin(), pk.pn.end());
  return pn_off;
}

// Protects one plain packet with `tls`'s send keys; false when the level has
// no keys (the packet then goes unprotected).
bool Protect(zqc_tls_conn_t* tls, PlainPacket pk, Bytes* out) {
  uint32_t level = LevelOf(pk.type);
  if (!tls || !zqc_tls_is_key_ready(tls, level, ZQC_KEY_TYPE_WRITE)) return false;
  // The header-protection sample needs 4 bytes past the packet number start.
  while (pk.pn.size() + pk.payload.size() < 4) pk.payload.push_back(0);
  size_t start = out->size();
  Bytes hdr;
  size_t pn_off = WriteHeader(pk, kTag, &hdr);
  uint64_t pn = 0;
  for (uint8_t b : pk.pn) pn = (pn << 8) | b;
  Bytes sealed(pk.payload.size() + kTag + 16);
  size_t clen = 0;
  if (zqc_tls_encrypt_payload(tls, level, pn, 0, hdr.data(), hdr.size(), pk.payload.data(),
                              pk.payload.size(), sealed.data(), sealed.size(), &clen) != 0)
    return false;
  out->insert(out->end(), hdr.begin(), hdr.end());
  out->insert(out->end(), sealed.begin(), sealed.begin() + clen);
  uint8_t* pkt = out->data() + start;
  if (zqc_tls_encrypt_header(tls, level, !pk.long_header, pkt, pkt + pn_off,
                             out->data() + out->size()) != 0) {
    out->resize(start);
    return false;
  }
  return true;
}

// Removes the protection of one packet with `tls`'s receive keys into plain
// form. False when the keys are missing or the packet does not open.
bool Unprotect(zqc_tls_conn_t* tls, const uint8_t* p, size_t n, size_t short_cid_len,
               size_t* used, Bytes* plain) {
  if (!tls || n < 1) return false;
  bool long_header = p[0] & 0x80;
  size_t hlen, total = n;
  uint32_t type = ZQC_PTYPE_SHORT_HEADER;
  const uint8_t* end = p + n;
  if (long_header) {
    if (n < 7 || zqc_get_u32(p + 1) == 0) return false;
    type = (p[0] >> 4) & 3;
    if (type == ZQC_PTYPE_RETRY) return false;
    const uint8_t* q = p + 5;
    size_t dl = *q++;
    if (size_t(end - q) < dl + 1) return false;
    q += dl;
    size_t sl = *q++;
    if (size_t(end - q) < sl) return false;
    q += sl;
    if (type == ZQC_PTYPE_INIT) {
      uint64_t tl = 0;
      int k = zqc_vint_decode(q, end, &tl);
      if (k < 0 || tl > uint64_t(end - q - k)) return false;
      q += k + tl;
    }
    uint64_t len = 0;
    int k = zqc_vint_decode(q, end, &len);
    if (k < 0 || len > uint64_t(end - q - k)) return false;
    q += k;
    hlen = size_t(q - p);
    total = hlen + size_t(len);
  } else {
    hlen = 1 + short_cid_len;
  }
  uint32_t level = LevelOf(type);
  if (!zqc_tls_is_key_ready(tls, level, ZQC_KEY_TYPE_READ)) return false;
  if (total < hlen + 4 + ZQC_HP_SAMPLE_LEN) return false;
  Bytes hdr(p, p + total);
  if (zqc_tls_decrypt_header(tls, level, !long_header, hdr.data(), hdr.data() + hlen,
                             hdr.data() + total) != 0)
    return false;
  size_t pnl = (hdr[0] & 3) + 1;
  uint64_t pn = 0;
  for (size_t i = 0; i < pnl; ++i) pn = (pn << 8) | hdr[hlen + i];
  Bytes out(total);
  size_t olen = 0;
  uint32_t phase = long_header ? 0 : (hdr[0] >> 2) & 1;
  if (zqc_tls_decrypt_payload(tls, level, pn, phase, 0, hdr.data(), hlen + pnl,
                              p + hlen + pnl, total - hlen - pnl, out.data(), out.size(),
                              &olen) != 0)
    return false;
  // Plain form: the header as it was, the Length without the tag.
  if (long_header) {
    uint64_t len = total - hlen - kTag;
    hdr[hlen - 2] = uint8_t(0x40 | (len >> 8));
    hdr[hlen - 1] = uint8_t(len & 0xff);
    if (((hdr[hlen - 2] & 0xc0) != 0x40)) return false;  // Length not written in 2 bytes
  }
  plain->insert(plain->end(), hdr.begin(), hdr.begin() + hlen + pnl);
  plain->insert(plain->end(), out.begin(), out.begin() + olen);
  *used = total;
  return true;
}

// ---------------------------------------------------------------------------
// One input.

struct Expect {
  Bytes dcid, scid;  // what the target expects
};

Expect ExpectedCids(Pair& p, bool to_server) {
  Expect e;
  zqc_conn_t* cc = p.client.Conn();
  zqc_conn_t* sc = p.server.Conn();
  auto bytes = [](const zqc_cid_t& c) { return Bytes(c.cid_buf, c.cid_buf + c.cid_len); };
  if (to_server) {
    if (sc) {
      e.dcid = bytes(sc->scid_set.current);
      e.scid = bytes(sc->dcid_set.current);
    } else if (cc) {
      e.dcid = bytes(cc->dcid_set.current);
      e.scid = bytes(cc->scid_set.current);
    }
  } else if (cc) {
    e.dcid = bytes(cc->scid_set.current);
    e.scid = bytes(cc->dcid_set.current);
  }
  return e;
}

// Fits an unprotected Retry or Version Negotiation to the client.
void FitToClient(Pair& p, Bytes* d) {
  zqc_conn_t* cc = p.client.Conn();
  if (!cc || d->size() < 7 || !((*d)[0] & 0x80)) return;
  uint32_t version = zqc_get_u32(d->data() + 1);
  size_t dl = (*d)[5];
  if (d->size() < 6 + dl + 1) return;
  size_t sl = (*d)[6 + dl];
  if (d->size() < 7 + dl + sl) return;
  Bytes rest(d->begin() + 7 + dl + sl, d->end());
  const zqc_cid_t& own = cc->scid_set.current;
  const zqc_cid_t& odcid = cc->original_dcid;
  Bytes out(d->begin(), d->begin() + 5);
  out.push_back(own.cid_len);
  out.insert(out.end(), own.cid_buf, own.cid_buf + own.cid_len);
  if (version == 0) {
    out.push_back(odcid.cid_len);
    out.insert(out.end(), odcid.cid_buf, odcid.cid_buf + odcid.cid_len);
    out.insert(out.end(), rest.begin(), rest.end());
  } else if ((((*d)[0] >> 4) & 3) == ZQC_PTYPE_RETRY) {
    Bytes scid(d->begin() + 7 + dl, d->begin() + 7 + dl + sl);
    out.push_back(uint8_t(scid.size()));
    out.insert(out.end(), scid.begin(), scid.end());
    if (rest.size() < ZQC_RETRY_TAG_LEN) rest.resize(ZQC_RETRY_TAG_LEN);
    out.insert(out.end(), rest.begin(), rest.end() - ZQC_RETRY_TAG_LEN);
    uint8_t tag[ZQC_RETRY_TAG_LEN];
    uint32_t index = version == 1 ? ZQC_VERSION_INDEX_V1 : ZQC_VERSION_INDEX_DRAFT29;
    if (zqc_crypto_retry_integrity_tag(index, odcid.cid_buf, odcid.cid_len, out.data(),
                                       out.size(), tag, nullptr) != 0)
      return;
    out.insert(out.end(), tag, tag + ZQC_RETRY_TAG_LEN);
  } else {
    return;
  }
  *d = std::move(out);
}

Bytes BuildDatagram(Pair& p, bool to_server, uint8_t control, const uint8_t* data, size_t n) {
  Bytes raw(data, data + n);
  if (control & 0x04) {
    if (!to_server) FitToClient(p, &raw);
    return raw;
  }
  if (!(control & 0x01)) return raw;
  Side& peer = to_server ? p.client : p.server;
  zqc_conn_t* peer_conn = peer.Conn();
  zqc_tls_conn_t* tls = peer_conn ? peer_conn->tls : nullptr;
  Expect e = ExpectedCids(p, to_server);
  size_t short_len = e.dcid.empty() ? 8 : e.dcid.size();
  std::vector<PlainPacket> pkts = SplitPlain(data, n, short_len);
  if (pkts.empty()) return raw;
  Bytes out;
  for (PlainPacket& pk : pkts) {
    if (!(control & 0x02) && !e.dcid.empty()) {
      pk.dcid = e.dcid;
      if (pk.long_header) pk.scid = e.scid;
    }
    if (!Protect(tls, pk, &out)) {
      WriteHeader(pk, 0, &out);
      out.insert(out.end(), pk.payload.begin(), pk.payload.end());
    }
  }
  return out;
}

void CheckConn(zqc_conn_t* c) {
  if (!c) return;
  zqc_send_queue_t* q = c->conn_send_queue;
  if (!q || !zqc_send_queue_check_consistency(q)) abort();
  for (zqc_list_head_t* l : {&q->send, &q->high_pri, &q->buffered_1rtt})
    for (zqc_list_head_t* e = l->next; e != l; e = e->next) {
      zqc_packet_out_t* po = zqc_packet_of(e);
      if (po->used_size > po->buf_cap) abort();
      if ((po->frame_types & ~zqc_frames_allowed_mask(po->pkt_type)) != 0) abort();
    }
}

bool Established(Pair& p) { return p.client.handshakes == 1 && p.server.handshakes == 1; }

void RunOne(const uint8_t* data, size_t size) {
  if (size < 1) return;
  uint8_t sel = data[0];
  bool to_server = !(sel & 1);
  bool established = sel & 2;
  bool retry = (sel & 4) && !established;
  g_now = 1000000000;
  Pair p;
  if (!Build(&p, retry)) abort();
  if (established) {
    p.Run([&] { return Established(p); });
    p.wire.clear();
  } else if (to_server) {
    p.wire.clear();  // the fuzzed datagrams stand for the client's
  } else {
    // The server answers the client's Initial; its answer is replaced by the
    // fuzzed datagrams.
    p.Run([&] { return p.wire.empty() || p.server.Conn() != nullptr; }, 4);
    p.wire.clear();
  }
  p.deliver = false;
  Side& target = to_server ? p.server : p.client;
  Side& peer = to_server ? p.client : p.server;
  const uint8_t* q = data + 1;
  const uint8_t* end = data + size;
  for (int records = 0; records < 16 && end - q >= 3; ++records) {
    uint8_t control = q[0];
    size_t n = std::min<size_t>(size_t(q[1]) << 8 | q[2], size_t(end - q - 3));
    Bytes d = BuildDatagram(p, to_server, control, q + 3, n);
    q += 3 + n;
    if (d.empty() || d.size() > 65527) continue;
    g_now += 1000;
    p.Deliver(&target, d.data(), d.size(), peer.addr);
    CheckConn(target.Conn());
    if ((control & 0x08) && target.wake_at) {
      if (target.wake_at > g_now) g_now = target.wake_at;
      target.wake_at = 0;
      zqc_engine_main_logic(target.engine);
      CheckConn(target.Conn());
    }
  }
}

// ---------------------------------------------------------------------------
// Seeds.

void AddRecord(Bytes* seed, uint8_t control, const Bytes& d) {
  seed->push_back(control);
  seed->push_back(uint8_t(d.size() >> 8));
  seed->push_back(uint8_t(d.size() & 0xff));
  seed->insert(seed->end(), d.begin(), d.end());
}

// The plain form of a captured datagram as its receiver would read it.
Bytes PlainDatagram(zqc_tls_conn_t* tls, const Bytes& d, size_t short_cid_len) {
  Bytes plain;
  size_t off = 0;
  while (off < d.size()) {
    size_t used = 0;
    if (!Unprotect(tls, d.data() + off, d.size() - off, short_cid_len, &used, &plain)) break;
    off += used;
  }
  return plain;
}

std::vector<Bytes> CaptureSeeds() {
  std::vector<Bytes> seeds;
  // Datagrams of a real handshake and the first data, taken in plain form
  // as each one reaches its receiver.
  for (int target_server = 0; target_server < 2; ++target_server) {
    g_now = 1000000000;
    Pair p;
    if (!Build(&p, false)) return seeds;
    Bytes seed = {uint8_t(target_server ? 0 : 1)};
    for (int step = 0; step < 200 && !(Established(p) && p.wire.empty()); ++step) {
      if (p.wire.empty()) {
        Side* s = p.client.wake_at ? &p.client : p.server.wake_at ? &p.server : nullptr;
        if (!s) break;
        if (s->wake_at > g_now) g_now = s->wake_at;
        s->wake_at = 0;
        zqc_engine_main_logic(s->engine);
        continue;
      }
      Datagram d = std::move(p.wire.front());
      p.wire.pop_front();
      bool to_server = d.to == &p.server;
      Side* from = to_server ? &p.client : &p.server;
      zqc_conn_t* rc = d.to->Conn();
      Bytes plain = rc ? PlainDatagram(rc->tls, d.data, rc->scid_set.current.cid_len) : Bytes();
      g_now += 1000;
      p.Deliver(d.to, d.data.data(), d.data.size(), from->addr);
      rc = d.to->Conn();
      if (plain.empty() && rc) plain = PlainDatagram(rc->tls, d.data, rc->scid_set.current.cid_len);
      if (to_server == bool(target_server))
        AddRecord(&seed, plain.empty() ? 0 : 1, plain.empty() ? d.data : plain);
    }
    seeds.push_back(seed);
    if (!target_server) {
      // The server's first two datagrams coalesced into one.
      Bytes both;
      size_t off = 1;
      for (int k = 0; k < 2 && off + 3 <= seed.size(); ++k) {
        size_t n = size_t(seed[off + 1]) << 8 | seed[off + 2];
        if (seed[off] != 1 || off + 3 + n > seed.size()) break;
        both.insert(both.end(), seed.begin() + off + 3, seed.begin() + off + 3 + n);
        off += 3 + n;
      }
      Bytes coalesced = {1};
      AddRecord(&coalesced, 1, both);
      seeds.push_back(coalesced);
    }
  }
  // A Retry and a Version Negotiation for the client, fitted by the harness.
  Bytes retry = {0xf0, 0, 0, 0, 1, 8, 1, 1, 1, 1, 1, 1, 1, 1, 8, 2, 2, 2, 2, 2, 2, 2, 2};
  for (int i = 0; i < 24; ++i) retry.push_back(uint8_t(0x40 + i));
  retry.resize(retry.size() + ZQC_RETRY_TAG_LEN);
  Bytes seed = {1};
  AddRecord(&seed, 0x04, retry);
  seeds.push_back(seed);
  Bytes vn = {0x80, 0, 0, 0, 0, 8, 1, 1, 1, 1, 1, 1, 1, 1, 8, 2, 2, 2, 2, 2, 2, 2, 2,
              0xff, 0, 0, 0x1d, 0x0a, 0x0a, 0x0a, 0x0a};
  seed = {1};
  AddRecord(&seed, 0x04, vn);
  seeds.push_back(seed);
  return seeds;
}

bool DirEmpty(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return true;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqc_set_monotonic_now(Now);
  zqc_set_realtime_now(Now);
  if (!MakeCertificate()) abort();
  // The first argument that is not a flag is the corpus directory.
  for (int i = 1; i < *argc; ++i) {
    const char* a = (*argv)[i];
    if (a[0] == '-') continue;
    mkdir(a, 0755);
    if (!DirEmpty(a)) break;
    std::vector<Bytes> seeds = CaptureSeeds();
    for (size_t k = 0; k < seeds.size(); ++k) {
      std::string path = std::string(a) + "/captured_" + std::to_string(k);
      WriteFile(path, std::string(seeds[k].begin(), seeds[k].end()));
    }
    fprintf(stderr, "wrote %zu captured seeds to %s\n", seeds.size(), a);
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  RunOne(data, size);
  return 0;
}
