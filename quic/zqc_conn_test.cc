// Connection record: settings normalisations, memory pool, error recording,
// texts, idle time-out and the path records of a connection.
#include "quic/zqc_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "quic/zqc_path.h"

namespace {

// ---------------------------------------------------------------------------
// Settings.

TEST(ConnSettings, NormalisationTable) {
  // The lambdas capture nothing, so they convert to plain function pointers and a row needs no
  // other state. `name` is printed on failure and gives the input and the expected result.
  struct Case {
    const char* name;
    void (*set)(zqc_conn_settings_t*);
    bool (*check)(const zqc_conn_settings_t&);
  };
  // Rows come in pairs where a field has both a corrected and a kept value. Packet size is pulled
  // to the nearer end of 1200..1420, whereas an out-of-range ack delay of 0 or 40 goes to 25. A
  // receive window of 0 takes the default 63000, but a small non-zero one such as 1000 is only
  // raised to 1420.
  const Case cases[] = {
      {"max_ack_delay 40 -> 25", [](zqc_conn_settings_t* s) { s->max_ack_delay = 40; },
       [](const zqc_conn_settings_t& s) { return s.max_ack_delay == 25; }},
      {"max_ack_delay 0 -> 25", [](zqc_conn_settings_t* s) { s->max_ack_delay = 0; },
       [](const zqc_conn_settings_t& s) { return s.max_ack_delay == 25; }},
      {"max_ack_delay 10 kept", [](zqc_conn_settings_t* s) { s->max_ack_delay = 10; },
       [](const zqc_conn_settings_t& s) { return s.max_ack_delay == 10; }},
      {"packet size 1500 -> 1420", [](zqc_conn_settings_t* s) { s->max_pkt_out_size = 1500; },
       [](const zqc_conn_settings_t& s) { return s.max_pkt_out_size == 1420; }},
      {"packet size 1000 -> 1200", [](zqc_conn_settings_t* s) { s->max_pkt_out_size = 1000; },
       [](const zqc_conn_settings_t& s) { return s.max_pkt_out_size == 1200; }},
      {"anti-amplification 2 -> 3",
       [](zqc_conn_settings_t* s) { s->anti_amplification_limit = 2; },
       [](const zqc_conn_settings_t& s) { return s.anti_amplification_limit == 3; }},
      {"anti-amplification 5 kept",
       [](zqc_conn_settings_t* s) { s->anti_amplification_limit = 5; },
       [](const zqc_conn_settings_t& s) { return s.anti_amplification_limit == 5; }},
      {"window 1000 -> 1420", [](zqc_conn_settings_t* s) { s->init_recv_window = 1000; },
       [](const zqc_conn_settings_t& s) { return s.init_recv_window == 1420; }},
      {"window 0 -> 63000", [](zqc_conn_settings_t* s) { s->init_recv_window = 0; },
       [](const zqc_conn_settings_t& s) { return s.init_recv_window == 63000; }},
      {"version 7 -> 1", [](zqc_conn_settings_t* s) { s->proto_version = 7; },
       [](const zqc_conn_settings_t& s) { return s.proto_version == 1; }},
      {"version 2 kept", [](zqc_conn_settings_t* s) { s->proto_version = 2; },
       [](const zqc_conn_settings_t& s) { return s.proto_version == 2; }},
      {"idle 0 -> 120000 and 10000",
       [](zqc_conn_settings_t* s) { s->idle_time_out = s->init_idle_time_out = 0; },
       [](const zqc_conn_settings_t& s) {
         // Both fields start from the same zero but must end with different values, so a shared
         // default for the two would fail here.
         return s.idle_time_out == 120000 && s.init_idle_time_out == 10000;
       }},
      {"multipath version 7 -> 4", [](zqc_conn_settings_t* s) { s->multipath_version = 7; },
       [](const zqc_conn_settings_t& s) { return s.multipath_version == 4; }},
      {"multipath version 6 kept", [](zqc_conn_settings_t* s) { s->multipath_version = 6; },
       [](const zqc_conn_settings_t& s) { return s.multipath_version == 6; }},
      {"datagram probe 100 -> 30000",
       [](zqc_conn_settings_t* s) { s->datagram_probe_interval = 100; },
       [](const zqc_conn_settings_t& s) { return s.datagram_probe_interval == 30000; }},
      {"reserved interval 10 -> 500", [](zqc_conn_settings_t* s) { s->reserved_interval = 10; },
       [](const zqc_conn_settings_t& s) { return s.reserved_interval == 500; }},
      {"zero tuning and thresholds take defaults",
       [](zqc_conn_settings_t* s) {
         // These fields are grouped because zero means "use the default" for each of them. The
         // scheduler parameters are cleared as a whole struct, and two of its members are checked
         // afterwards.
         s->ack_frequency = 0;
         s->loss_packet_threshold = 0;
         s->pto_backoff_base = 0;
         s->pmtud_probing_interval = 0;
         s->scheduler_params = {};
       },
       [](const zqc_conn_settings_t& s) {
         return s.ack_frequency == 2 && s.loss_packet_threshold == 3 &&
                s.pto_backoff_base == 2.0 && s.pmtud_probing_interval == 500000 &&
                s.scheduler_params.rtt_us_thr_high == 2000000 &&
                s.scheduler_params.pto_cnt_thr == 2;
       }},
  };
  for (const Case& c : cases) {
    // A fresh template for each row keeps one row's change out of the next. The packet size rows
    // also depend on the server default being 1200, since normalisation raises a connection's size
    // to that default; a test that changes it has to reset it.
    zqc_conn_settings_t s = zqc_conn_get_settings_template(0);
    c.set(&s);
    zqc_conn_settings_normalize(&s);
    EXPECT_TRUE(c.check(s)) << c.name;
  }
}

TEST(ConnSettings, LowDelayTemplateAndServerDefault) {
  zqc_conn_settings_t def = zqc_conn_get_settings_template(0);
  zqc_conn_settings_t low = zqc_conn_get_settings_template(1);
  EXPECT_EQ(def.ack_frequency, 2u);
  EXPECT_EQ(low.ack_frequency, 1u);
  EXPECT_EQ(low.loss_packet_threshold, 2u);
  EXPECT_EQ(low.pto_backoff_base, 1.5);
  EXPECT_EQ(def.idle_time_out, 120000u);
  EXPECT_EQ(def.max_pkt_out_size, 1200u);

  // One struct carries values with different fates, so a single call to the setter shows which
  // fields it refuses, clamps, ignores or copies.
  zqc_conn_settings_t s = def;
  s.proto_version = 9;          // refused, old value kept
  s.max_pkt_out_size = 1400;    // within old default and 1420
  s.max_ack_delay = 60;         // clamped
  s.ack_frequency = 0;          // zero keeps the old value
  s.mp_schedule_choice = 3;     // above 2 keeps the old value
  s.reserved1 = 77;             // never taken
  s.idle_time_out = 5000;       // copied
  zqc_server_set_conn_settings(&s);
  // Read back through the getter: the stored default is what counts, not `s`, which keeps the
  // values the test wrote.
  zqc_conn_settings_t now = zqc_server_get_conn_settings();
  EXPECT_EQ(now.proto_version, 1u);
  EXPECT_EQ(now.max_pkt_out_size, 1400u);
  EXPECT_EQ(now.max_ack_delay, 25u);
  EXPECT_EQ(now.ack_frequency, 2u);
  EXPECT_EQ(now.mp_schedule_choice, 0u);
  EXPECT_EQ(now.reserved1, 0u);
  EXPECT_EQ(now.idle_time_out, 5000u);
  // A connection's packet size is raised to the server default's.
  zqc_conn_settings_t c = def;
  c.max_pkt_out_size = 1200;
  // 1200 is already inside the allowed range, so the result of 1400 can only come from the server
  // default installed above.
  zqc_conn_settings_normalize(&c);
  EXPECT_EQ(c.max_pkt_out_size, 1400u);
  // Lowering below the current default is refused.
  s.max_pkt_out_size = 1300;
  zqc_server_set_conn_settings(&s);
  EXPECT_EQ(zqc_server_get_conn_settings().max_pkt_out_size, 1400u);
  // The server default is shared by the whole process and outlives this test. Without the reset,
  // the normalisation table would see 1400 instead of 1200 for its small packet size when it runs
  // later.
  zqc_server_reset_conn_settings();
  EXPECT_EQ(zqc_server_get_conn_settings().max_pkt_out_size, 1200u);
}

// ---------------------------------------------------------------------------
// Memory pool.

TEST(ConnPool, AlignedZeroedAndSpillsIntoNewBlocks) {
  zqc_conn_pool_t* pool = zqc_conn_pool_create(1024);
  ASSERT_NE(pool, nullptr);
  // The room left for callers is smaller than the block size asked for. The value is kept because
  // it is the exact boundary tested at the end.
  size_t usable = zqc_conn_pool_usable(pool);
  EXPECT_LT(usable, 1024u);
  std::set<uintptr_t> seen;
  for (int i = 0; i < 200; ++i) {
    // 37 and 200 share no factor, so the 200 rounds use each size from 1 to 200 once: i = 0 gives
    // 1, i = 1 gives 38, i = 6 gives 23. Together that is 20100 bytes, far more than one 1024-byte
    // block holds, so the pool must add blocks.
    size_t n = 1 + (i * 37) % 200;
    auto* p = static_cast<uint8_t*>(zqc_conn_pool_calloc(pool, n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // The zero check has to come before the fill below. Memory that overlaps an earlier allocation
    // would show 0xab here.
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(p[k], 0) << i;
    memset(p, 0xab, n);  // writes must not spill into other allocations
    // `insert` returns false in `second` for an address already in the set, so a repeated pointer
    // fails.
    EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(p)).second);
  }
  // Requests of a block's usable room or more are allocated apart.
  auto* big = static_cast<uint8_t*>(zqc_conn_pool_calloc(pool, 8192));
  ASSERT_NE(big, nullptr);
  for (size_t k = 0; k < 8192; ++k) ASSERT_EQ(big[k], 0);
  memset(big, 0xcd, 8192);
  // Exactly the usable size is the smallest request that counts as large. The fill then touches
  // its last byte, so an allocation one byte short would be caught by a memory checker.
  auto* edge = zqc_conn_pool_calloc(pool, usable);
  ASSERT_NE(edge, nullptr);
  memset(edge, 0x11, usable);
  zqc_conn_pool_destroy(pool);  // leaks show under the sanitizers
}

// ---------------------------------------------------------------------------
// Connection record without an engine: cid sets, send queue, paths.

struct BareConn {
  // Owned by the fixture and deleted in its destructor. A copied BareConn would share this
  // pointer, so tests keep the fixture as a local and pass only `conn` on.
  zqc_conn_t* conn;
  // Sets up by hand the parts of a connection that the tests below use, with one used cid on each
  // side and no path yet. Tests that need paths call zqc_conn_init_paths_list themselves.
  BareConn(uint32_t type = ZQC_CONN_TYPE_CLIENT) {
    // The parentheses value-initialise the record; members not assigned below, such as the address
    // lengths and the error code, rely on that.
    conn = new zqc_conn_t();
    conn->conn_type = type;
    conn->conn_settings = zqc_conn_get_settings_template(0);
    zqc_conn_settings_normalize(&conn->conn_settings);
    conn->wakeup_pq_index = -1;
    conn->max_pkt_out_size = ZQC_MAX_PACKET_SIZE;
    zqc_tp_init(&conn->local_settings);
    zqc_tp_init(&conn->remote_settings);
    // Copied after normalisation, so the local transport parameter starts from the corrected idle
    // time-out.
    conn->local_settings.max_idle_timeout = conn->conn_settings.idle_time_out;
    zqc_cid_set_init(&conn->dcid_set);
    zqc_cid_set_init(&conn->scid_set);
    zqc_cid_t d = Cid(0xd0, 0), s = Cid(0x50, 0);
    zqc_cid_set_insert_cid(&conn->dcid_set, &d, ZQC_CID_USED, 8);
    zqc_cid_set_insert_cid(&conn->scid_set, &s, ZQC_CID_USED, 8);
    // The current cids are assigned here explicitly. The first path is later found by these values
    // and the address text prints them, so they must match the entries inserted above.
    conn->dcid_set.current = d;
    conn->scid_set.current = s;
    zqc_list_init(&conn->conn_paths_list);
    // The queue is given the address of the record's log, so the record has to outlive it.
    conn->conn_send_queue = zqc_send_queue_create(1200, 100, &conn->log);
  }
  ~BareConn() {
    // Teardown order matters: path buffers can still hold packets taken from the send queue, so
    // the paths go before the queue, and the queue before the record whose log it was given.
    zqc_conn_destroy_paths_list(conn);
    zqc_send_queue_destroy(conn->conn_send_queue);
    zqc_cid_set_clear(&conn->dcid_set);
    zqc_cid_set_clear(&conn->scid_set);
    delete conn;
  }
  // Repeating one byte makes a cid easy to recognise: Cid(0x50, 0) appears as 5050505050505050 in
  // the address text.
  static zqc_cid_t Cid(uint8_t b, uint64_t seq) {
    zqc_cid_t c{};
    c.cid_len = 8;
    memset(c.cid_buf, b, 8);
    c.seq_num = seq;
    return c;
  }
};

TEST(ConnRecord, FirstErrorWinsAndIsFlagged) {
  BareConn b;
  zqc_conn_t* c = b.conn;
  // Closing with an error returns 0 here, records the code with the fixed text "local error" and
  // raises both flags in the same call.
  EXPECT_EQ(zqc_conn_close_with_error(c, 0x8), 0);
  EXPECT_EQ(c->conn_err, 0x8u);
  EXPECT_STREQ(c->conn_close_msg, "local error");
  EXPECT_TRUE(c->conn_flag & ZQC_CONN_FLAG_ERROR);
  EXPECT_TRUE(c->conn_flag & ZQC_CONN_FLAG_CLOSING_NOTIFY);
  // A second error must change neither the code nor the text, since the first one is the cause
  // that gets reported.
  zqc_conn_set_error(c, 0x1, "other");
  EXPECT_EQ(c->conn_err, 0x8u);
  EXPECT_STREQ(c->conn_close_msg, "local error");

  // An error recorded by the stream layer's view is taken over once.
  BareConn b2;
  // The view writes its flags through this pointer, so it has to be aimed at the connection's own
  // flag word before an error is set on the view.
  b2.conn->stream_conn.flags = &b2.conn->conn_flag;
  zqc_stream_conn_set_error(&b2.conn->stream_conn, 0x5, "stream state");
  zqc_conn_collect_view_errors(b2.conn);
  EXPECT_EQ(b2.conn->conn_err, 0x5u);
  EXPECT_STREQ(b2.conn->conn_close_msg, "stream state");
  EXPECT_TRUE(b2.conn->conn_flag & ZQC_CONN_FLAG_CLOSING_NOTIFY);

  // A view's error stays the first even when the connection records one
  // before taking it over.
  BareConn b3;
  b3.conn->stream_conn.flags = &b3.conn->conn_flag;
  zqc_stream_conn_set_error(&b3.conn->stream_conn, 0x6, "final size");
  // zqc_conn_collect_view_errors is not called here, so zqc_conn_set_error has to take over the
  // pending view error itself before it looks at its own arguments. The outcome is 0x6, not 0x1.
  zqc_conn_set_error(b3.conn, 0x1, "later");
  EXPECT_EQ(b3.conn->conn_err, 0x6u);
  EXPECT_STREQ(b3.conn->conn_close_msg, "final size");
  EXPECT_TRUE(b3.conn->conn_flag & ZQC_CONN_FLAG_CLOSING_NOTIFY);
}

TEST(ConnRecord, IdleTimeoutByRoleAndHandshake) {
  BareConn server(ZQC_CONN_TYPE_SERVER);
  // The two limits differ so that the result shows which was used: 3000 before the handshake is
  // done, 7000 after.
  server.conn->conn_settings.init_idle_time_out = 3000;
  server.conn->local_settings.max_idle_timeout = 7000;
  EXPECT_EQ(zqc_conn_get_idle_timeout(server.conn), 3000u);
  server.conn->conn_flag |= ZQC_CONN_FLAG_HSK_DONE;
  EXPECT_EQ(zqc_conn_get_idle_timeout(server.conn), 7000u);
  BareConn client;
  // The client's handshake flag is never set, yet a zero local value gives 120000: the short
  // handshake limit applies to the server case above, not to this one.
  client.conn->local_settings.max_idle_timeout = 0;
  EXPECT_EQ(zqc_conn_get_idle_timeout(client.conn), 120000u);
  // The peer's smaller value wins; a larger one does not raise ours.
  client.conn->remote_settings.max_idle_timeout = 30000;
  EXPECT_EQ(zqc_conn_get_idle_timeout(client.conn), 30000u);
  client.conn->remote_settings.max_idle_timeout = 500000;
  EXPECT_EQ(zqc_conn_get_idle_timeout(client.conn), 120000u);
}

TEST(ConnRecord, AddressTextAndFlagText) {
  BareConn b;
  zqc_conn_t* c = b.conn;
  // Both address lengths are still zero at this point, which gives the fallback text instead of
  // half-filled output.
  EXPECT_STREQ(zqc_conn_addr_str(c), "addr or cid not avail");
  sockaddr_in l{}, p{};
  // Ports are stored in network byte order, as the socket API requires, and the text must show
  // them in host order, 4433 and 5555.
  l.sin_family = p.sin_family = AF_INET;
  l.sin_port = htons(4433);
  p.sin_port = htons(5555);
  inet_pton(AF_INET, "127.0.0.1", &l.sin_addr);
  inet_pton(AF_INET, "127.0.0.2", &p.sin_addr);
  memcpy(c->local_addr, &l, sizeof(l));
  c->local_addrlen = sizeof(l);
  memcpy(c->peer_addr, &p, sizeof(p));
  c->peer_addrlen = sizeof(p);
  // The local address is paired with our source cid (0x50 bytes) and the peer address with the
  // destination cid (0xd0 bytes); swapping the pairs would fail here.
  EXPECT_STREQ(zqc_conn_addr_str(c),
               "l-127.0.0.1-4433-5050505050505050 p-127.0.0.2-5555-d0d0d0d0d0d0d0d0");
  char buf[1025];
  // Names are separated by one space with none at the end, and a zero flag word yields an empty
  // string.
  EXPECT_STREQ(zqc_conn_flag_2_str(ZQC_CONN_FLAG_HSK_DONE | ZQC_CONN_FLAG_MP_READY, buf,
                                   sizeof(buf)),
               "HSK_DONE MP_READY");
  EXPECT_STREQ(zqc_conn_flag_2_str(0, buf, sizeof(buf)), "");
  // A small buffer is cut, never overrun.
  char small[8];
  // Setting all 64 bits makes the text far longer than the buffer. The strlen check also needs a
  // terminator inside the 8 bytes, so at most 7 characters may be written.
  zqc_conn_flag_2_str(~0ull, small, sizeof(small));
  EXPECT_LT(strlen(small), sizeof(small));
}

TEST(ConnPaths, FirstPathActiveLookupsAndCreationLimit) {
  BareConn b;
  zqc_conn_t* c = b.conn;
  // Creates path 0 from the current cids. It is active and validated at once, without passing
  // through the INIT state that later paths start in.
  ASSERT_EQ(zqc_conn_init_paths_list(c), 0);
  zqc_path_t* p0 = c->conn_initial_path;
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(p0->path_id, 0u);
  EXPECT_EQ(p0->path_state, uint32_t(ZQC_PATH_STATE_ACTIVE));
  EXPECT_EQ(c->active_path_count, 1u);
  EXPECT_EQ(c->validated_path_count, 1u);
  EXPECT_TRUE(zqc_path_is_initial_path(p0));
  EXPECT_EQ(zqc_conn_find_path_by_path_id(c, 0), p0);
  EXPECT_EQ(zqc_conn_find_path_by_scid(c, &c->scid_set.current), p0);
  EXPECT_EQ(zqc_conn_find_path_by_dcid(c, &c->dcid_set.current), p0);
  EXPECT_EQ(zqc_conn_find_path_by_path_id(c, 1), nullptr);
  // The original destination cid finds the first path.
  c->original_dcid = BareConn::Cid(0x0d, 0);
  // Looking up with a copy shows that the match is made on the cid's content and not on its
  // address.
  zqc_cid_t odcid = c->original_dcid;
  EXPECT_EQ(zqc_conn_find_path_by_scid(c, &odcid), p0);
  ASSERT_NE(p0->path_send_ctl, nullptr);
  ASSERT_NE(p0->path_pn_ctl, nullptr);

  // Spare cids on both sides make further paths; the ninth creation fails
  // even though the count of live paths does not matter.
  for (uint8_t i = 1; i < 9; ++i) {
    // Eight spare pairs are added although only seven more paths can be made, so the refusal
    // further down cannot be put down to a lack of cids.
    zqc_cid_t s = BareConn::Cid(uint8_t(0x50 + i), i), d = BareConn::Cid(uint8_t(0xd0 + i), i);
    zqc_cid_set_insert_cid(&c->scid_set, &s, ZQC_CID_UNUSED, 100);
    zqc_cid_set_insert_cid(&c->dcid_set, &d, ZQC_CID_UNUSED, 100);
  }
  for (uint64_t i = 1; i < 8; ++i) {
    // With null cids the call picks an unused pair itself. Path i ends up with the destination cid
    // of sequence number i, as the lookup by sequence confirms.
    zqc_path_t* p = zqc_path_create(c, nullptr, nullptr);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p->path_id, i);
    EXPECT_EQ(p->path_state, uint32_t(ZQC_PATH_STATE_INIT));
    EXPECT_EQ(zqc_conn_find_path_by_dcid_seq(c, i), p);
  }
  // Closing path 3 does not free a place: the limit is on creations, and the first path plus seven
  // more already make eight. The refused attempt must not raise the counter either.
  zqc_path_set_state(c, zqc_conn_find_path_by_path_id(c, 3), ZQC_PATH_STATE_CLOSED);
  EXPECT_EQ(zqc_path_create(c, nullptr, nullptr), nullptr);
  EXPECT_EQ(c->create_path_count, 8u);
  // A given scid must be one of ours.
  zqc_cid_t foreign = BareConn::Cid(0x77, 0);
  c->create_path_count = 1;  // lift the limit to reach the cid check
  EXPECT_EQ(zqc_path_create(c, &foreign, &foreign), nullptr);
  // Puts the counter back in step with the eight paths made before the fixture is torn down.
  c->create_path_count = 8;
}

TEST(ConnPaths, ActiveCountFollowsStateChanges) {
  BareConn b;
  zqc_conn_t* c = b.conn;
  ASSERT_EQ(zqc_conn_init_paths_list(c), 0);
  zqc_path_t* p0 = c->conn_initial_path;
  zqc_path_set_state(c, p0, ZQC_PATH_STATE_ACTIVE);  // unchanged: no double count
  EXPECT_EQ(c->active_path_count, 1u);
  zqc_path_set_state(c, p0, ZQC_PATH_STATE_CLOSING);
  EXPECT_EQ(c->active_path_count, 0u);
  // The path stopped counting as active when it left ACTIVE, so going from CLOSING to CLOSED must
  // not lower the count a second time.
  zqc_path_set_state(c, p0, ZQC_PATH_STATE_CLOSED);
  EXPECT_EQ(c->active_path_count, 0u);
}

TEST(ConnPaths, SendBuffersCountScheduledBytesAndReturnPackets) {
  BareConn b;
  zqc_conn_t* c = b.conn;
  ASSERT_EQ(zqc_conn_init_paths_list(c), 0);
  zqc_path_t* p0 = c->conn_initial_path;
  zqc_send_queue_t* q = c->conn_send_queue;

  // Each packet starts on the queue's send list; appending it to a path buffer later must take it
  // off that list.
  zqc_packet_out_t* data = zqc_packet_out_get_and_insert_send(q, ZQC_PTYPE_SHORT_HEADER);
  data->frame_types = ZQC_FRAME_TYPE_STREAM;
  data->used_size = 500;
  zqc_packet_out_t* ack = zqc_packet_out_get_and_insert_send(q, ZQC_PTYPE_SHORT_HEADER);
  // Padding is added to show that ACK with PADDING still counts as ACK-only.
  ack->frame_types = ZQC_FRAME_TYPE_ACK | ZQC_FRAME_TYPE_PADDING;
  ack->used_size = 300;
  zqc_packet_out_t* lost = zqc_packet_out_get_and_insert_send(q, ZQC_PTYPE_SHORT_HEADER);
  lost->frame_types = ZQC_FRAME_TYPE_CRYPTO;
  lost->used_size = 100;
  // The flag is set by hand, and it decides which queue list the packet returns to when the
  // buffers are cleared.
  lost->flags |= ZQC_PO_LOST;

  zqc_path_send_buffer_append(p0, data, ZQC_SEND_TYPE_NORMAL);
  zqc_path_send_buffer_append(p0, ack, ZQC_SEND_TYPE_HIGH_PRI);
  zqc_path_send_buffer_append(p0, lost, ZQC_SEND_TYPE_LOST);
  // 500 + 100 = 600; counting the ACK packet as well would give 900.
  EXPECT_EQ(p0->path_schedule_bytes, 600u);  // the ACK-only packet is not counted
  EXPECT_TRUE(data->flags & ZQC_PO_IN_PATH_BUF);
  EXPECT_TRUE(zqc_list_empty(&q->send));

  // Removal subtracts the packet's 500 bytes and unlinks it, but puts it on no other list. The
  // test therefore links it back to the send list itself.
  zqc_path_send_buffer_remove(p0, data);
  EXPECT_EQ(p0->path_schedule_bytes, 100u);
  EXPECT_FALSE(data->flags & ZQC_PO_IN_PATH_BUF);
  zqc_list_add_tail(&data->list, &q->send);

  // Only `ack` and `lost` are still buffered here. Clearing has to empty the buffers, zero the
  // byte count and hand both packets back to the connection's queue.
  zqc_path_send_buffers_clear_all(c, p0);
  EXPECT_EQ(p0->path_schedule_bytes, 0u);
  EXPECT_EQ(q->lost.next, &lost->list);  // a lost copy goes back to the lost list
  EXPECT_FALSE(zqc_list_empty(&q->send));     // the others to the send list
  for (auto& l : p0->path_schedule_buf) EXPECT_TRUE(zqc_list_empty(&l));
  EXPECT_TRUE(zqc_send_queue_check_consistency(q));
}

}  // namespace
