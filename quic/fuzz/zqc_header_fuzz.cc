// Fuzz target: cid extraction, stateless-reset detection and the long and
// short header parsers of a client and a server connection view.
#include <cstdint>
#include <cstring>

#include "quic/zqc_config.h"
#include "quic/zqc_packet.h"

namespace {

// Builds a zeroed connection view for one role, then walks the datagram packet by packet. The view
// only points at the two cid sets, so they are initialised first and cleared after the last parse.
void ParseAs(bool server, const uint8_t* data, size_t size) {
  zqc_packet_conn_t conn;
  memset(&conn, 0, sizeof(conn));
  zqc_cid_set_t scids, dcids;
  zqc_cid_set_init(&scids);
  zqc_cid_set_init(&dcids);
  static const uint32_t kVersions[2] = {ZQC_VERSION_V1, ZQC_VERSION_DRAFT29};
  conn.is_server = server;
  conn.state = server ? ZQC_CONN_STATE_S_INIT : ZQC_CONN_STATE_C_INITIAL_SENT;
  conn.version_index = 1;
  conn.scid_set = &scids;
  conn.dcid_set = &dcids;
  conn.support_versions = kVersions;
  conn.support_version_count = 2;
  const uint8_t odcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  zqc_cid_set(&conn.original_dcid, odcid, sizeof(odcid));
  // Same bytes as the original destination cid, so one input value can match both.
  zqc_cid_set(&scids.current, odcid, sizeof(odcid));
  // Coalesced packets: parse until something fails or the datagram ends.
  const uint8_t* p = data;
  size_t left = size;
  for (int i = 0; i < 4 && left; ++i) {
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, p, left, nullptr, 0, 0);
    // The top bit of the first byte picks the parser: 0xc3 goes to the long one, 0x43 to the short
    // one.
    int r = (p[0] & 0x80) ? zqc_packet_parse_long_header(&conn, &pi)
                          : zqc_packet_parse_short_header(&conn, &pi);
    // Requiring pi.last within (p, p + left] makes each round advance and keeps left from
    // wrapping: with 100 bytes left and a 40-byte packet, 60 remain.
    if (r != 0 || pi.last <= p || pi.last > p + left) break;
    left -= size_t(pi.last - p);
    p = pi.last;
  }
  zqc_cid_set_clear(&scids);
  zqc_cid_set_clear(&dcids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqc_cid_t d, s;
  zqc_packet_parse_cid(&d, &s, 8, data, size);
  const uint8_t* token;
  zqc_packet_parse_stateless_reset(data, size, &token);
  if (size == 0) return 0;
  ParseAs(true, data, size);
  ParseAs(false, data, size);
  return 0;
}
