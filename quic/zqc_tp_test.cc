/*
 * Checks the transport parameter encoder, decoder and text form against fixed byte strings as well
 * as against each other, so a mistake shared by both directions still shows. Structs to be encoded
 * start from zqc_tp_init, while the ones decoded into are mostly left uninitialised, which relies
 * on the decoder filling in the defaults itself. Wire input is written in hex as id, length,
 * value. The type argument names the sender in both directions, so the same bytes can be valid
 * from a server and refused from a client.
 */
#include "quic/zqc_tp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/zqc_test_util.h"

namespace {

std::vector<uint8_t> Encode(const zqc_transport_params_t& tp, int type) {
  std::vector<uint8_t> out(512);
  size_t n = 0;
  // EXPECT is needed here, since gtest's ASSERT macros return without a value and do not compile
  // in a function that returns a vector.
  EXPECT_EQ(zqc_tp_encode(&tp, type, out.data(), out.size(), &n), 0);
  out.resize(n);
  return out;
}

// A parameter equal to its default is left out, so a fresh struct gives zero bytes. Encoding as a
// server also covers the parameters that a client would not write anyway.
TEST(ZqcTransportParams, DefaultsEncodeToNothing) {
  zqc_transport_params_t tp;
  zqc_tp_init(&tp);
  EXPECT_TRUE(Encode(tp, ZQC_TP_TYPE_SERVER).empty());
  EXPECT_EQ(tp.max_udp_payload_size, 65527u);
  EXPECT_EQ(tp.ack_delay_exponent, 3u);
  EXPECT_EQ(tp.max_ack_delay, 25u);
  EXPECT_EQ(tp.active_connection_id_limit, 2u);
}

TEST(ZqcTransportParams, GoldenBytesAndRoundTrip) {
  zqc_transport_params_t tp;
  zqc_tp_init(&tp);
  tp.max_idle_timeout = 30000;
  tp.initial_max_data = 1 << 20;
  tp.initial_max_streams_bidi = 100;
  tp.max_ack_delay = 20;
  tp.disable_active_migration = true;
  tp.max_datagram_frame_size = 1200;
  zqc_cid_set(&tp.initial_source_connection_id, Hex("aabb").data(), 2);
  tp.initial_source_connection_id_present = true;
  tp.stateless_reset_token_present = true;  // only a server writes it
  memset(tp.stateless_reset_token, 0x11, 16);
  auto client = Encode(tp, ZQC_TP_TYPE_CLIENT);
  // Integers take the shortest varint: 30000 is 0x7530, too big for two bytes, so it becomes
  // 80007530, and 1200 (0x04b0) becomes 44b0. The migration flag is an id with length 0. The order
  // of the parameters is fixed by this string too.
  EXPECT_EQ(ToHex(client),
            "010480007530" "040480100000" "08024064" "0b0114" "0c00" "0f02aabb" "200244b0");
  auto server = Encode(tp, ZQC_TP_TYPE_SERVER);
  // The 18 extra bytes are the reset token: one for the id, one for the length and 16 for the
  // value.
  EXPECT_EQ(server.size(), client.size() + 18);

  zqc_transport_params_t back;
  ASSERT_EQ(zqc_tp_decode(&back, ZQC_TP_TYPE_SERVER, server.data(), server.size()), 0);
  EXPECT_EQ(back.max_idle_timeout, 30000u);
  EXPECT_EQ(back.initial_max_data, 1u << 20);
  EXPECT_EQ(back.initial_max_streams_bidi, 100u);
  EXPECT_EQ(back.max_ack_delay, 20u);
  EXPECT_TRUE(back.disable_active_migration);
  EXPECT_EQ(back.max_datagram_frame_size, 1200u);
  EXPECT_TRUE(back.initial_source_connection_id_present);
  EXPECT_TRUE(back.stateless_reset_token_present);
  EXPECT_EQ(back.stateless_reset_token[15], 0x11);
  // min_ack_delay (µs) is written only when set; a max_ack_delay of 1 ms
  // still admits a minimum of 1 ms.
  tp.min_ack_delay = 1000;
  auto with_min = Encode(tp, ZQC_TP_TYPE_CLIENT);
  // The id is above 2^30, so it needs the eight-byte form with prefix 0xc0. The value 1000 is
  // 0x03e8, written in two bytes as 43e8.
  EXPECT_EQ(ToHex(with_min), ToHex(client) + "c0000000ff04de1b0243e8");
  ASSERT_EQ(zqc_tp_decode(&back, ZQC_TP_TYPE_CLIENT, with_min.data(), with_min.size()), 0);
  EXPECT_EQ(back.min_ack_delay, 1000u);
  // Reuses the struct that just held 1000, to show that decoding resets a parameter missing from
  // the input instead of keeping the old value.
  EXPECT_EQ(zqc_tp_decode(&back, ZQC_TP_TYPE_CLIENT, client.data(), client.size()), 0);
  EXPECT_EQ(back.min_ack_delay, 0u);
  auto one_ms = Hex("0b 01 01 c0000000ff04de1b 02 43e8");
  EXPECT_EQ(zqc_tp_decode(&back, ZQC_TP_TYPE_CLIENT, one_ms.data(), one_ms.size()), 0);
  tp.min_ack_delay = 0;
  // A server refuses a client that sends the token.
  EXPECT_EQ(zqc_tp_decode(&back, ZQC_TP_TYPE_CLIENT, server.data(), server.size()), ZQC_ETP);
}

TEST(ZqcTransportParams, PreferredAddress) {
  zqc_transport_params_t tp;
  zqc_tp_init(&tp);
  tp.preferred_address.present = true;
  tp.preferred_address.ipv4[0] = 127;
  tp.preferred_address.ipv4_port = 4433;
  zqc_cid_set(&tp.preferred_address.cid, Hex("010203").data(), 3);
  auto b = Encode(tp, ZQC_TP_TYPE_SERVER);
  // Two bytes of id and length, then 41 fixed bytes (IPv4 4+2, IPv6 16+2, cid length 1, token 16)
  // and the 3-byte cid.
  ASSERT_EQ(b.size(), 2u + 41 + 3);
  EXPECT_TRUE(Encode(tp, ZQC_TP_TYPE_CLIENT).empty());
  zqc_transport_params_t back;
  ASSERT_EQ(zqc_tp_decode(&back, ZQC_TP_TYPE_SERVER, b.data(), b.size()), 0);
  EXPECT_TRUE(back.preferred_address.present);
  EXPECT_EQ(back.preferred_address.ipv4_port, 4433);
  EXPECT_EQ(back.preferred_address.cid.cid_len, 3);
  // A zero-length cid in a preferred address is refused.
  auto zero = Hex("0d 29 7f000001 1151 00000000000000000000000000000000 0000 00"
                  "00000000000000000000000000000000");
  EXPECT_EQ(zqc_tp_decode(&back, ZQC_TP_TYPE_SERVER, zero.data(), zero.size()), ZQC_ETP);
}

TEST(ZqcTransportParams, MultipathVersionsAndPrecedence) {
  zqc_transport_params_t tp;
  zqc_tp_init(&tp);
  tp.enable_multipath = 1;
  tp.multipath_version = 6;
  // The leading 0x0f of the id turns into 0xcf through the eight-byte varint prefix. Drafts 06 and
  // 05 are sent as an empty value, while draft 04 carries a one-byte integer, here 1.
  EXPECT_EQ(ToHex(Encode(tp, 0)), "cf739bbc1b666d0600");
  tp.multipath_version = 5;
  EXPECT_EQ(ToHex(Encode(tp, 0)), "cf739bbc1b666d0500");
  tp.multipath_version = 4;
  EXPECT_EQ(ToHex(Encode(tp, 0)), "cf739bbc1b666d040101");

  // Rows with two drafts expect the higher version whichever comes first, and a draft 04 value of
  // 0 must not switch off what draft 05 enabled. The last row shows that the draft 04 integer is
  // stored as received, not reduced to 0 or 1.
  struct Case {
    const char* hex;
    uint64_t enable, version;
  } cases[] = {
      {"cf739bbc1b666d0600", 1, 6},
      {"cf739bbc1b666d040101 cf739bbc1b666d0600", 1, 6},  // d04 then d06
      {"cf739bbc1b666d0600 cf739bbc1b666d040101", 1, 6},  // d06 then d04
      {"cf739bbc1b666d0500 cf739bbc1b666d040100", 1, 5},  // d04 never lowers
      {"cf739bbc1b666d040102", 2, 4},
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    zqc_transport_params_t back;
    ASSERT_EQ(zqc_tp_decode(&back, 0, b.data(), b.size()), 0) << c.hex;
    EXPECT_EQ(back.enable_multipath, c.enable) << c.hex;
    EXPECT_EQ(back.multipath_version, c.version) << c.hex;
  }
}

TEST(ZqcTransportParams, RefusedInputs) {
  // In type, 0 is a client and 1 a server. Limits are probed just past the edge: 44af is 1199,
  // 80004000 is 16384, and 800061a9 is 25001 µs against the default 25 ms. The integer rows need
  // the varint to fill its declared length exactly, neither running over it nor leaving bytes
  // behind.
  struct Case {
    const char* what;
    const char* hex;
    int type;
  } cases[] = {
      {"client stateless_reset_token", "02 10 00000000000000000000000000000000", 0},
      {"15-byte token", "02 0f 000000000000000000000000000000", 1},
      {"ack_delay_exponent 21", "0a 01 15", 0},
      {"truncated id", "40", 0},
      {"truncated length", "01", 0},
      {"value past the end", "01 04 8000", 0},
      {"truncated integer in value", "04 01 80", 0},
      {"integer shorter than its length", "04 02 05 00", 0},
      {"client original dcid", "00 02 aabb", 0},
      {"cid above 20 bytes", "0f 15 000000000000000000000000000000000000000000", 0},
      {"max_udp_payload_size below 1200", "03 02 44af", 0},
      {"max_ack_delay 2^14", "0b 04 80004000", 0},
      {"active_connection_id_limit 1", "0e 01 01", 0},
      {"repeated parameter", "01 01 05 01 01 06", 0},
      {"truncated d04 value", "cf739bbc1b666d04 01 40", 0},
      {"min_ack_delay above the default max_ack_delay", "c0000000ff04de1b 04 800061a9", 0},
      {"min_ack_delay above max_ack_delay", "0b 01 01 c0000000ff04de1b 02 4bb9", 1},
      {"repeated min_ack_delay", "c0000000ff04de1b 01 01 c0000000ff04de1b 01 01", 0},
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    zqc_transport_params_t back;
    EXPECT_EQ(zqc_tp_decode(&back, c.type, b.data(), b.size()), ZQC_ETP) << c.what;
  }
  // Unknown ids are skipped.
  auto unk = Hex("5234 02 abcd 01 01 05");
  zqc_transport_params_t back;
  // 5234 is the two-byte form of id 0x1234. Its length lets the decoder step over abcd and still
  // read the idle timeout that follows.
  ASSERT_EQ(zqc_tp_decode(&back, 0, unk.data(), unk.size()), 0);
  EXPECT_EQ(back.max_idle_timeout, 5u);
  // Encoding into a too-small buffer.
  zqc_transport_params_t tp;
  zqc_tp_init(&tp);
  tp.initial_max_data = 1000;
  uint8_t small[3];
  size_t n;
  // The value 1000 needs four bytes (04 02 43e8), one more than the buffer holds.
  EXPECT_EQ(zqc_tp_encode(&tp, 0, small, sizeof(small), &n), ZQC_ETP_BUF);
}

TEST(ZqcTransportParams, TextForm) {
  zqc_transport_params_t tp;
  zqc_tp_init(&tp);
  tp.initial_max_streams_bidi = 8;
  tp.initial_max_data = 123456;
  char buf[512];
  int n = zqc_tp_to_text(buf, sizeof(buf), &tp);
  ASSERT_GT(n, 0);
  std::string text(buf, size_t(n));
  // The expected last line is 17 characters with its newline. It is last only while
  // max_datagram_frame_size is 0, because that line is then omitted.
  EXPECT_EQ(text.substr(text.size() - 17), "max_ack_delay=25\n");
  EXPECT_EQ(text.find("max_datagram_frame_size"), std::string::npos);
  tp.max_datagram_frame_size = 1000;
  n = zqc_tp_to_text(buf, sizeof(buf), &tp);
  text.assign(buf, size_t(n));
  EXPECT_NE(text.find("max_datagram_frame_size=1000\n"), std::string::npos);

  zqc_transport_params_t back;
  zqc_tp_init(&back);
  std::string in = " initial_max_data=77\nfoo=1\nmax_ack_delay=9\ninitial_max_streams_uni=4";
  // The parser accepts the leading space, skips the unknown key foo and still returns 0 when the
  // final line has no newline, although that line is not applied.
  ASSERT_EQ(zqc_tp_from_text(in.data(), in.size(), &back), 0);
  EXPECT_EQ(back.initial_max_data, 77u);
  EXPECT_EQ(back.max_ack_delay, 9u);
  EXPECT_EQ(back.initial_max_streams_uni, 0u);  // last line without newline
  ASSERT_EQ(zqc_tp_from_text(text.data(), text.size(), &back), 0);
  EXPECT_EQ(back.initial_max_streams_bidi, 8u);
  EXPECT_EQ(back.max_datagram_frame_size, 1000u);
}

}  // namespace
