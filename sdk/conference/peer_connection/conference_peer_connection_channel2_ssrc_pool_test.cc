// The subscription ssrc pool: cycles over its range, its bound per draw,
// exhaustion, no range, and the use and release of groups.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_ssrc_pool.h"

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::conference {
namespace {

constexpr uint32_t kBase = 0x80010000u;
const std::string kFailed = "GenerateSubSsrc failed, inuse_count: ";

struct DrawCase {
  const char* name;
  uint32_t base;
  uint32_t mask;
  // Values marked in use before the draws: base + [0, in_use_first).
  uint32_t in_use_first;
  int draws;
  // Expected results of the draws, in order; 0 = failed.
  std::vector<uint32_t> expected;
  uint32_t cursor_after;
  size_t failure_logs;
};

std::vector<uint32_t> Range(uint32_t from, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

std::vector<DrawCase> DrawCases() {
  std::vector<DrawCase> cases;
  {
    // The whole 256-value range, then the base again: a cycle.
    DrawCase c{"mask 255 cycles", kBase, 255, 0, 258};
    c.expected = Range(kBase, 256);
    c.expected.push_back(kBase);
    c.expected.push_back(kBase + 1);
    c.cursor_after = 258;
    cases.push_back(c);
  }
  {
    // Free values remain above the first 10,000; the draw stops all the same.
    DrawCase c{"mask 65535 with the first 10000 in use", kBase, 65535, 10000, 2};
    c.expected = {0, kBase + 10000};
    c.cursor_after = 10001;
    c.failure_logs = 1;
    cases.push_back(c);
  }
  {
    // One value free at candidate 10,000 (index 9999): still found.
    DrawCase c{"mask 65535 with the first 9999 in use", kBase, 65535, 9999, 1};
    c.expected = {kBase + 9999};
    c.cursor_after = 10000;
    cases.push_back(c);
  }
  {
    DrawCase c{"mask 3, all four in use", kBase, 3, 4, 2};
    c.expected = {0, 0};
    c.cursor_after = 8;
    c.failure_logs = 2;
    cases.push_back(c);
  }
  {
    // A mask of all ones has no natural bound: the cap holds there too.
    DrawCase c{"mask of all ones bounded", 1, 0xffffffffu, 10000, 1};
    c.expected = {0};
    c.cursor_after = 10000;
    c.failure_logs = 1;
    cases.push_back(c);
  }
  {
    // base + index wraps through 0, which is never handed out.
    DrawCase c{"candidate 0 skipped", 0xfffffffeu, 3, 0, 4};
    c.expected = {0xfffffffeu, 0xffffffffu, 1, 0xfffffffeu};
    c.cursor_after = 5;
    cases.push_back(c);
  }
  {
    DrawCase c{"base 0", 0, 255, 0, 3};
    c.expected = {0, 0, 0};
    cases.push_back(c);
  }
  {
    DrawCase c{"mask 0", kBase, 0, 0, 3};
    c.expected = {0, 0, 0};
    cases.push_back(c);
  }
  return cases;
}

TEST(SubscriptionSsrcPool, DrawsFollowTheTable) {
  for (const DrawCase& c : DrawCases()) {
    SCOPED_TRACE(c.name);
    SubscriptionSsrcPool pool(&c);
    pool.SetRange(c.base, c.mask);
    for (uint32_t i = 0; i < c.in_use_first; ++i) pool.UseSubSsrcGroup({c.base + i, 0, 0});
    vela::media::testing::LogCapture log(rtc::LS_ERROR);
    std::vector<uint32_t> drawn;
    for (int i = 0; i < c.draws; ++i) drawn.push_back(pool.GenerateSubSsrc());
    EXPECT_EQ(drawn, c.expected);
    EXPECT_EQ(pool.cursor(), c.cursor_after);
    EXPECT_EQ(pool.InUseCount(), c.in_use_first);
    EXPECT_EQ(log.Count(vela::base::AddressText(&c) + ": " + kFailed + std::to_string(c.in_use_first)),
              c.failure_logs);
    EXPECT_EQ(log.Lines().size(), c.failure_logs);
  }
}

TEST(SubscriptionSsrcPool, ThreeDrawsOfOneGroupDifferAndSkipWhatIsInUse) {
  SubscriptionSsrcPool pool;
  pool.SetRange(kBase, 7);
  pool.UseSubSsrcGroup({kBase + 1, kBase + 3, 0});
  const SsrcTriple group{pool.GenerateSubSsrc(), pool.GenerateSubSsrc(), pool.GenerateSubSsrc()};
  EXPECT_EQ(group, (SsrcTriple{kBase, kBase + 2, kBase + 4}));
  pool.UseSubSsrcGroup(group);
  EXPECT_EQ(pool.InUseCount(), 5u);
  // Around the cycle only the three free values come back, each once.
  std::set<uint32_t> rest;
  for (int i = 0; i < 3; ++i) rest.insert(pool.GenerateSubSsrc());
  EXPECT_EQ(rest, (std::set<uint32_t>{kBase + 5, kBase + 6, kBase + 7}));
}

TEST(SubscriptionSsrcPool, GroupsAreUsedAndReleasedBySsrc) {
  SubscriptionSsrcPool pool(&kBase);
  pool.SetRange(kBase, 255);
  vela::media::testing::LogCapture log(rtc::LS_INFO);
  const std::string prefix = vela::base::AddressText(&kBase) + ": ";

  pool.UseSubSsrcGroup({5, 6, 0});
  EXPECT_EQ(pool.InUseCount(), 2u);
  EXPECT_TRUE(pool.InUse(5) && pool.InUse(6));
  EXPECT_FALSE(pool.InUse(0));
  EXPECT_EQ(log.Count(prefix + "UseSubSsrcGroup: [5,6,0], inuse_count: 2"), 1u);
  // Already in use: stays once.
  pool.UseSubSsrcGroup({5, 0, 7});
  EXPECT_EQ(pool.InUseCount(), 3u);

  pool.UnuseSubSsrcGroup({5, 0, 0});
  EXPECT_FALSE(pool.InUse(5));
  EXPECT_TRUE(pool.InUse(6));
  EXPECT_EQ(log.Count(prefix + "UnuseSubSsrcGroup: [5,0,0], inuse_count: 2"), 1u);
  // Absent ssrcs are ignored.
  pool.UnuseSubSsrcGroup({5, 99, 0});
  EXPECT_EQ(pool.InUseCount(), 2u);

  // A record's groups all at once.
  pool.UseSubSsrcGroup({10, 11, 12});
  pool.UnuseSubSsrcGroups({{"a", {6, 0, 0}}, {"b", {10, 11, 12}}});
  EXPECT_EQ(pool.InUseCount(), 1u);
  EXPECT_TRUE(pool.InUse(7));
}

TEST(SubscriptionSsrcPool, ReleasedValuesComeBackOnTheNextCycle) {
  SubscriptionSsrcPool pool;
  pool.SetRange(kBase, 3);
  std::vector<SsrcTriple> groups;
  for (int i = 0; i < 2; ++i) {
    groups.push_back({pool.GenerateSubSsrc(), pool.GenerateSubSsrc(), 0});
    pool.UseSubSsrcGroup(groups.back());
  }
  EXPECT_EQ(pool.InUseCount(), 4u);
  EXPECT_EQ(pool.GenerateSubSsrc(), 0u);
  pool.UnuseSubSsrcGroup(groups[0]);
  EXPECT_EQ(pool.GenerateSubSsrc(), kBase);
  EXPECT_EQ(pool.GenerateSubSsrc(), kBase + 1);
  // Many subscribe/unsubscribe cycles leave nothing behind.
  for (int i = 0; i < 1000; ++i) {
    const SsrcTriple g{pool.GenerateSubSsrc(), pool.GenerateSubSsrc(), 0};
    ASSERT_NE(g.ssrc, 0u);
    ASSERT_NE(g.rtx_ssrc, 0u);
    pool.UseSubSsrcGroup(g);
    pool.UnuseSubSsrcGroup(g);
  }
  pool.UnuseSubSsrcGroup(groups[1]);
  EXPECT_EQ(pool.InUseCount(), 0u);
}

}  // namespace
}  // namespace zuv::conference
