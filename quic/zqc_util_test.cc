/*
 * Pins down exact results of the varint codec, the printf dialect, the log writer, the random
 * pool, the ring array, the growable buffer and the engine config rules. The tests call the zqc_
 * functions directly and read record fields such as pos, capacity and length, so they depend on
 * internal bookkeeping as well as return values. Log output is caught by a writer callback that
 * appends to a record passed through user_data. The log switch is process-wide, so the log test
 * turns it on for itself and off again before it ends.
 */
#include "quic/zqc_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/zqc_config.h"
#include "quic/zqc_test_util.h"

namespace {

TEST(ZqcVarint, RfcVectorsDecodeAndReencode) {
  struct Case {
    const char* hex;
    uint64_t value;
    bool shortest;  // the RFC's example uses the shortest form
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333ull, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},  // two-byte form of 37
  };
  for (const auto& c : cases) {
    auto b = Hex(c.hex);
    uint64_t v = 0;
    ASSERT_EQ(zqc_vint_decode(b.data(), b.data() + b.size(), &v), int(b.size())) << c.hex;
    EXPECT_EQ(v, c.value) << c.hex;
    uint8_t out[8];
    // The length is forced to the input's size because the shortest form would turn "4025" into
    // "25". In 0x40 the top two bits, 01, announce two bytes, and the remaining 14 bits hold 0x25
    // = 37.
    uint8_t* e = zqc_vint_encode_len(out, c.value, b.size());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ToHex(out, size_t(e - out)), c.hex);
    if (c.shortest) {
      EXPECT_EQ(zqc_vint_len(c.value), b.size());
    }
  }
}

TEST(ZqcVarint, BoundsAndLimits) {
  auto b = Hex("9d7f3e");  // 4-byte form cut to 3 bytes
  uint64_t v;
  EXPECT_EQ(zqc_vint_decode(b.data(), b.data() + b.size(), &v), -1);
  // An empty range must fail before the first byte is read.
  EXPECT_EQ(zqc_vint_decode(b.data(), b.data(), &v), -1);
  uint8_t out[8];
  EXPECT_EQ(zqc_vint_encode(out, 1ull << 62), nullptr);
  EXPECT_NE(zqc_vint_encode(out, ZQC_VARINT_MAX), nullptr);
  // Two bits of the first byte hold the length, leaving 6, 14 or 30 value bits in the shorter
  // forms. The size therefore steps up right after 63, 16383 and 2^30 - 1.
  EXPECT_EQ(zqc_vint_len(63), 1u);
  EXPECT_EQ(zqc_vint_len(64), 2u);
  EXPECT_EQ(zqc_vint_len(16383), 2u);
  EXPECT_EQ(zqc_vint_len(16384), 4u);
  EXPECT_EQ(zqc_vint_len((1ull << 30) - 1), 4u);
  EXPECT_EQ(zqc_vint_len(1ull << 30), 8u);
  EXPECT_EQ(zqc_vint_encode_len(out, 64, 1), nullptr);
}

// The formatter writes no NUL, so the string is built from the returned end. Arguments need the
// exact width their conversion reads, hence the casts at the calls.
std::string Fmt(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  char* e = zqc_vsprintf(buf, buf + sizeof(buf), fmt, ap);
  va_end(ap);
  return std::string(buf, e);
}

TEST(ZqcPrintf, Dialect) {
  // Rounding has to carry through the fraction into the integer part.
  EXPECT_EQ(Fmt("%.2f", 0.999), "1.00");
  EXPECT_EQ(Fmt("%p", reinterpret_cast<void*>(uintptr_t(0xabc))), "0000000000000ABC");
  // 2^40 would be lost in a 32-bit read, and 4000000000 would print as negative if "%ud" were read
  // as signed.
  EXPECT_EQ(Fmt("|%ui|%ud|%d|%i|", uint64_t(1) << 40, uint32_t(4000000000u), int32_t(-5),
                int64_t(-7)),
            "|1099511627776|4000000000|-5|-7|");
  EXPECT_EQ(Fmt("%xi %Xi", uint64_t(0xbeef), uint64_t(0xbeef)), "beef BEEF");
  EXPECT_EQ(Fmt("%*s|%s", size_t(3), "abcdef", "x"), "abc|x");
  EXPECT_EQ(Fmt("%05d|%3d", int32_t(42), int32_t(7)), "00042|  7");
  EXPECT_EQ(Fmt("%.2f", 2.5), "2.50");
  EXPECT_EQ(Fmt("%%%c%N", 'q'), "%q\n");
  // Never passes the end.
  char small[4];
  // The returned end equals the limit, so all four bytes are text and no room is left for a
  // terminator.
  char* e = zqc_sprintf(small, small + sizeof(small), "%s", "0123456789");
  EXPECT_EQ(e, small + sizeof(small));
}

struct Captured {
  std::vector<std::pair<uint32_t, std::string>> lines;
};
void Capture(uint32_t level, const char* text, size_t len, void* ud) {
  static_cast<Captured*>(ud)->lines.emplace_back(level, std::string(text, len));
}

TEST(ZqcLog, LevelsRoutingAndCut) {
  zqc_log_switch_set(true);
  Captured normal, stats;
  zqc_logger_t log;
  // Level 4 lets the error line (2) through and drops the debug line (6).
  log.log_level = ZQC_LOG_STATS;
  log.log_timestamp = 0;
  log.write = Capture;
  log.user_data = &normal;
  strcpy(log.scid, "0a0b");
  ZQC_LOG_ERR(&log, "|x:%ui|", uint64_t(3));
  ZQC_LOG_DBG(&log, "|dropped|");
  ASSERT_EQ(normal.lines.size(), 1u);
  EXPECT_NE(normal.lines[0].second.find("[error] |scid:0a0b|"), std::string::npos);
  EXPECT_NE(normal.lines[0].second.find("|x:3|"), std::string::npos);

  // Stats lines go to the stats writer when one is set.
  zqc_logger_t both = log;
  // The copy keeps Capture as its normal writer too, with the same user_data, so a count of one
  // also shows that the line is not delivered twice.
  both.write_stats = Capture;
  both.user_data = &stats;
  ZQC_LOG_STAT(&both, "|s|");
  EXPECT_EQ(stats.lines.size(), 1u);
  EXPECT_EQ(stats.lines[0].first, uint32_t(ZQC_LOG_STATS));

  // A line longer than the buffer is cut.
  normal.lines.clear();
  std::string big(5000, 'a');
  ZQC_LOG_ERR(&log, "%s", big.c_str());
  ASSERT_EQ(normal.lines.size(), 1u);
  // The limit covers the prefix as well as the message.
  EXPECT_EQ(normal.lines[0].second.size(), ZQC_LOG_LINE_MAX);

  EXPECT_STREQ(zqc_log_event_name(23), "stateless_reset");
  EXPECT_EQ(zqc_log_event_level(0), 4u);
  EXPECT_EQ(zqc_log_event_level(99), 6u);
  zqc_log_switch_set(false);
  normal.lines.clear();
  // An error line passes the level filter, so an empty result shows that the switch overrides the
  // level.
  ZQC_LOG_ERR(&log, "|off|");
  EXPECT_TRUE(normal.lines.empty());
}

TEST(ZqcRandom, PoolRefillsOnExactRemainder) {
  zqc_random_gen_t* g = zqc_random_gen_create(nullptr);
  uint8_t a[32], b[32];
  ASSERT_EQ(zqc_get_random(g, a, sizeof(a)), 0);
  EXPECT_EQ(g->pos, sizeof(a));
  size_t left = g->end - g->pos;
  std::vector<uint8_t> rest(left);
  ASSERT_EQ(zqc_get_random(g, rest.data(), left), 0);  // exactly what is left
  // A request equal to the remainder does not drain the old bytes: reading restarts at 0, so pos
  // ends at left. With a full pool of 4096, left is 4096 - 32 = 4064.
  EXPECT_EQ(g->pos, left);                              // the pool was refilled first
  ASSERT_EQ(zqc_get_random(g, b, sizeof(b)), 0);
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  // Larger than the whole pool, so one fill cannot serve it.
  std::vector<uint8_t> big(10000);
  EXPECT_EQ(zqc_get_random(g, big.data(), big.size()), 0);
  zqc_random_gen_destroy(g);
}

TEST(ZqcRingArray, OrderCapacityAndResize) {
  zqc_ring_array_t* ra = zqc_ring_array_create(5, sizeof(uint64_t));
  ASSERT_NE(ra, nullptr);
  // 5 is rounded up to the next power of two.
  EXPECT_EQ(ra->capacity, 8u);
  *static_cast<uint64_t*>(zqc_ring_array_push_front(ra)) = 7;
  EXPECT_EQ(*static_cast<uint64_t*>(zqc_ring_array_get(ra, 0)), 7u);
  for (uint64_t i = 0; i < 7; ++i) *static_cast<uint64_t*>(zqc_ring_array_push_back(ra)) = i;
  EXPECT_TRUE(zqc_ring_array_full(ra));
  EXPECT_EQ(zqc_ring_array_push_back(ra), nullptr);
  EXPECT_EQ(zqc_ring_array_get(ra, 8), nullptr);
  // Shrinking below the eight elements held is refused.
  EXPECT_EQ(zqc_ring_array_resize(ra, 4), ZQC_EPARAM);
  ASSERT_EQ(zqc_ring_array_resize(ra, 9), 0);
  EXPECT_EQ(ra->capacity, 16u);
  EXPECT_EQ(*static_cast<uint64_t*>(zqc_ring_array_get(ra, 0)), 7u);
  EXPECT_EQ(*static_cast<uint64_t*>(zqc_ring_array_get(ra, 7)), 6u);
  EXPECT_EQ(zqc_ring_array_pop_front(ra), 0);
  EXPECT_EQ(zqc_ring_array_pop_back(ra), 0);
  // The pops removed 7 and 6, leaving 0 to 5.
  EXPECT_EQ(*static_cast<uint64_t*>(zqc_ring_array_front(ra)), 0u);
  // Truncating to the current count, 6, is an error; the new count must be smaller.
  EXPECT_EQ(zqc_ring_array_truncate(ra, 6), -1);
  EXPECT_EQ(zqc_ring_array_truncate(ra, 2), 0);
  EXPECT_EQ(zqc_ring_array_count(ra), 2u);
  zqc_ring_array_clear(ra);
  EXPECT_EQ(zqc_ring_array_pop_front(ra), -1);
  zqc_ring_array_destroy(ra);
}

TEST(ZqcVarBuf, GrowthLimitAndTake) {
  zqc_var_buf_t* b = zqc_var_buf_create_with_limit(2, 10);
  const uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(zqc_var_buf_append(b, d, 8), 0);
  EXPECT_EQ(b->capacity, 8u);
  EXPECT_EQ(zqc_var_buf_append(b, d, 3), ZQC_ENOMEM);  // 11 > limit
  EXPECT_EQ(zqc_var_buf_append(b, d, 2), 0);
  // Growth stops at the limit, exactly the 8 + 2 bytes needed. The refused append before it left
  // the length at 8.
  EXPECT_EQ(b->capacity, 10u);
  EXPECT_EQ(zqc_var_buf_set_limit(b, 5), -1);
  // Compacting drops the consumed prefix: of 1..8, 1, 2 the last three bytes stay, so data starts
  // with 8.
  b->consumed = 7;
  EXPECT_EQ(zqc_var_buf_compact(b), 0);
  EXPECT_EQ(b->length, 3u);
  EXPECT_EQ(b->data[0], 8);
  size_t len;
  uint8_t* taken = zqc_var_buf_take(b, &len);
  EXPECT_EQ(len, 3u);
  free(taken);
  // Taking the data empties the record but does not free it.
  zqc_var_buf_destroy(b);
}

TEST(ZqcConfig, DefaultsAndApplyRules) {
  zqc_config_t c;
  memset(&c, 0, sizeof(c));
  ASSERT_EQ(zqc_engine_get_default_config(&c, ZQC_ENGINE_CLIENT), 0);
  EXPECT_EQ(c.support_version_count, 1u);
  EXPECT_EQ(c.conns_hash_buckets, 1024u);
  EXPECT_EQ(c.cid_len, 8);
  zqc_config_t s;
  memset(&s, 0, sizeof(s));
  ASSERT_EQ(zqc_engine_get_default_config(&s, ZQC_ENGINE_SERVER), 0);
  EXPECT_EQ(s.support_version_count, 2u);
  EXPECT_EQ(s.support_versions[1], ZQC_VERSION_DRAFT29);
  EXPECT_EQ(s.wakeup_queue_capacity, 16384u);

  zqc_config_t bad;
  memset(&bad, 0, sizeof(bad));
  bad.conn_pool_size = 777;
  bad.support_version_count = 65;
  // A failed apply is not rolled back: fields copied before the rejected count keep their new
  // values.
  EXPECT_EQ(zqc_config_apply(&c, &bad), -1);
  EXPECT_EQ(c.conn_pool_size, 777u);  // sizes copied before the failure
  EXPECT_EQ(c.support_version_count, 1u);
  // Clears the first error so that the cid length is what fails.
  bad.support_version_count = 0;
  bad.cid_len = 21;
  EXPECT_EQ(zqc_config_apply(&c, &bad), -1);
  bad.cid_len = 0;
  // Unlike the two values above, an oversized key length does not fail the call.
  bad.reset_token_key_len = 257;
  bad.log_level = 6;
  EXPECT_EQ(zqc_config_apply(&c, &bad), 0);
  EXPECT_EQ(c.reset_token_key_len, 0u);  // ignored silently
  EXPECT_EQ(c.cid_len, 8);               // 0 keeps
  EXPECT_EQ(c.log_level, 6u);            // copied unconditionally
}

}  // namespace
