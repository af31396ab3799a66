/*
 * Checks the id builders, the validity rules with their log lines, and the parent, ancestor,
 * relation and next-hop functions, first on a small fixed tree and then on random ones. The table
 * tests loop over rows of ids and expected results. Where log lines are counted, one LogCapture
 * serves the whole test and is cleared before each row. The last test has no written-out results:
 * it checks the functions against each other.
 */
#include "link_client/data_sync/node_id.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "link_client/data_sync/ds_test_util.h"

namespace velaRtc_ds {
namespace {

// Literals, so the builders are compared with values they did not make. kL1 is the control flag
// plus 5 << 30 = 0x140000000; kL2 adds 7 << 20 = 0x700000 and bit 40; kT9 adds 9 << 8 = 0x900 and
// drops the control flag but keeps bit 40.
constexpr uint64_t kRoot = 0x0000020000000000ULL;
constexpr uint64_t kL1 = 0x0000020140000000ULL;   // first-level 5
constexpr uint64_t kL2 = 0x0000030140700000ULL;   // second-level 7 under it
constexpr uint64_t kT9 = 0x0000010140700900ULL;   // terminal 9 under that
constexpr uint64_t kT4 = 0x0000000000000400ULL;   // terminal 4 under the root

TEST(NodeIdTest, BuildersMakeTheTreeOfTheLayout) {
  EXPECT_EQ(makeRootNodeId(0), kRoot);
  EXPECT_EQ(makeFirstLevelId(kRoot, 5, 0), kL1);
  EXPECT_EQ(makeSecondLevelId(kL1, 7, 0), kL2);
  EXPECT_EQ(makeTerminalId(kL2, 9, 0), kT9);
  EXPECT_EQ(makeTerminalId(kRoot, 4, 0), kT4);
  EXPECT_EQ(withEndpoint(kT9, 3), 0x0000010140700903ULL);
  EXPECT_EQ(getEndpoint(0x0000010140700903ULL), 3u);
  EXPECT_EQ(clearEndpoint(0x0000010140700903ULL), kT9);
  EXPECT_EQ(makeRootNodeId(0x1005), makeRootNodeId(5));  // the selector is masked to 12 bits
  EXPECT_EQ(getSelector(makeRootNodeId(5)), 5u);
  // The selector is masked out again, so this shows only that setting it leaves the other bits
  // alone.
  EXPECT_EQ(withSelector(kT9, 0xabc) & ~kSelectorMask, kT9);
  EXPECT_EQ(getTerminalIndex(kT9), 9u);
  EXPECT_EQ(getSecondLevel(kT9), 7u);
  EXPECT_EQ(getFirstLevel(kT9), 5u);
  EXPECT_TRUE(hasSecondLevel(kT9));
  EXPECT_EQ(getMarker(addMarker(kT9, 0x13)), 3u);  // the marker is masked to 4 bits
  EXPECT_EQ(clearMarker(addMarker(kT9, 1)), kT9);
  // Endpoint 9, selector 77 and bit 60 all lie outside kNodePartMask, so just the path and flags
  // of kT9 remain.
  EXPECT_EQ(nodePart(withSelector(withEndpoint(kT9, 9), 77) | (1ULL << 60)), kT9);
  // Bit 40 goes together with the second-level index, and the control flag is set because the
  // ancestor is a server.
  EXPECT_EQ(firstLevelAncestor(withEndpoint(withSelector(kT9, 3), 4)), kL1);
  EXPECT_TRUE(isRootNodeId(withEndpoint(makeRootNodeId(9), 1)));
  EXPECT_FALSE(isRootNodeId(kL1));
}

TEST(NodeIdTest, KindsAndValidity) {
  struct Row {
    uint64_t id;
    bool valid;
    NodeIdType kind;
  };
  // 255 and 256 sit on either side of the channel limit: 256 is the smallest id whose flags are
  // checked.
  const Row rows[] = {
      {0, true, kChannelId},
      {0x55, true, kChannelId},
      {255, true, kChannelId},
      {256, true, kTerminalNodeId},  // terminal index 1 under the root
      {kRoot, true, kControlNodeId},
      {kL1, true, kControlNodeId},
      {kL2, true, kControlNodeId},
      {kT9, true, kTerminalNodeId},
      {kT4, true, kTerminalNodeId},
      {0x0000020000000100ULL, false, kUnknownId},  // control flag with a terminal index
      {0x0000030000000000ULL, false, kUnknownId},  // second-level flag without its index
      {0x0000000000100000ULL, false, kUnknownId},  // no control flag, no terminal index
      {0x0000000000100100ULL, false, kUnknownId},  // a second-level index without its flag
  };
  for (const Row& r : rows) {
    EXPECT_EQ(isValidId(r.id), r.valid) << std::hex << r.id;
    EXPECT_EQ(getIdType(r.id), r.kind) << std::hex << r.id;
  }
}

TEST(NodeIdTest, RefusedIdsLogTheRuleTheyBreak) {
  testing::LogCapture capture;
  struct Row {
    uint64_t id;
    std::vector<std::string> lines;
  };
  // Ids are logged in decimal: 0x20000000100 is 2^41 + 256 = 2199023255808. 0x100000 breaks both
  // rules but logs one line, because isValidId returns at the first mismatch.
  const Row rows[] = {
      {255, {}},
      {kT9, {}},
      {0x0000020000000100ULL, {"isValidId(1),b1=1,b2=0,id=2199023255808"}},
      {0x0000000000100000ULL, {"isValidId(1),b1=0,b2=1,id=1048576"}},
      {0x0000030000000000ULL, {"isValidId(2),b1=1,b2=1,id=3298534883328"}},
      {0x0000000000100100ULL, {"isValidId(2),b1=0,b2=0,id=1048832"}},
  };
  for (const Row& r : rows) {
    capture.clear();
    isValidId(r.id);
    const auto lines = capture.lines();
    // This has to stop the test on a mismatch: the loop below indexes r.lines by the captured
    // count.
    ASSERT_EQ(lines.size(), r.lines.size()) << r.id;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, r.lines[i]);
      EXPECT_EQ(lines[i].level, 2);
      EXPECT_EQ(lines[i].tag, "velaRtc_hx.nodeid");
    }
  }
  // getIdType answers for channels before it calls isValidId, so nothing is logged.
  capture.clear();
  EXPECT_EQ(getIdType(255), kChannelId);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(NodeIdTest, SameNodeComparesIdentityOnly) {
  struct Row {
    uint64_t a, b;
    bool same;
  };
  // The endpoint, the selector and bit 62 are ignored, the marker is not. Channels 1 and 200
  // differ in endpoint bits alone and so match, while an invalid id does not match even itself.
  const Row rows[] = {
      {kT9, withEndpoint(kT9, 7), true},
      {kT9, withSelector(kT9, 0x123), true},
      {kT9, kT9 | (1ULL << 62), true},
      {kT9, addMarker(kT9, 1), false},
      {kT9, kL2, false},
      {1, 200, true},  // two channels
      {0x0000030000000000ULL, 0x0000030000000000ULL, false},
      {kT9, 0x0000030000000000ULL, false},
  };
  for (const Row& r : rows) EXPECT_EQ(isSameNode(r.a, r.b), r.same) << std::hex << r.a << " " << r.b;
}

TEST(NodeIdTest, ParentsAncestorsAndNextHops) {
  struct Row {
    uint64_t a, b;
    bool parent, ancestor;
    uint64_t hop;  // checked when b is an ancestor of a
  };
  // From kL1, the hop to kT9 is kL2: 0x900 is cleared and the control flag set. From the root it
  // is kL1 with marker 1, which is bit 54, hence the 0x0040 at the top of the literal.
  const Row rows[] = {
      {kT9, kL2, true, true, kT9},
      {kT9, kL1, false, true, kL2},
      {kT9, kRoot, false, true, 0x0040020140000000ULL},
      {kL2, kL1, true, true, kL2},
      {kL2, kRoot, false, true, addMarker(kL1, 1)},
      {kL1, kRoot, true, true, kL1},
      {kT4, kRoot, true, true, kT4},
      {kRoot, kRoot, false, false, 0},
      {kL1, kT9, false, false, 0},          // a terminal is nobody's ancestor
      {kT9, makeFirstLevelId(kRoot, 6, 0), false, false, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(isParentNodeId(r.a, r.b), r.parent) << std::hex << r.a << " " << r.b;
    EXPECT_EQ(isAncestorNodeId(r.a, r.b), r.ancestor) << std::hex << r.a << " " << r.b;
    // nextHopNodeId does not check that b is an ancestor, so the 0 in the other rows is a filler
    // and not a result.
    if (r.ancestor) {
      EXPECT_EQ(nextHopNodeId(r.a, r.b), r.hop) << std::hex << r.a << " " << r.b;
    }
  }
}

TEST(NodeIdTest, RelationOfTwoNodes) {
  struct Row {
    uint64_t a, b;
    NodeRelation relation;
  };
  // The relation reads as what a is to b, so swapping kT9 and kL2 turns child into parent. A root
  // with selector 4 still counts as an ancestor, because selectors are cleared first. kT4 and
  // terminal 10 are not on kT9's path and are remote.
  const Row rows[] = {
      {0x55, kT9, kUnknown},
      {0x0000030000000000ULL, kT9, kUnknown},
      {withEndpoint(kT9, 3), kT9, kLocalNode},
      {withSelector(kT9, 9), kT9, kLocalNode},
      {kT9, kL2, kChildNode},
      {kT9, withSelector(kRoot, 4), kChildNode},
      {kL2, kT9, kParentNode},
      {kRoot, kT4, kParentNode},
      {kT9, kT4, kRemoteNode},
      {kT9, makeTerminalId(kL2, 10, 0), kRemoteNode},
  };
  for (const Row& r : rows) EXPECT_EQ(getNodeRelation(r.a, r.b), r.relation) << std::hex << r.a << " " << r.b;
}

TEST(NodeIdTest, ParentIdsTakeTheGivenSelector) {
  testing::LogCapture capture;
  const uint64_t l1InSel5 = withEndpoint(withSelector(kL1, 5), 0x21);
  struct Row {
    uint64_t id;
    uint32_t selector;
    uint64_t parent;
    int lines;
  };
  // The endpoint survives and the selector is replaced by the given one. The parent of kL2 gets
  // marker 1, while terminals hand on their own marker (2 and 5 here). The last row logs twice,
  // once in isValidId and once in extractParentNodeId.
  const Row rows[] = {
      {l1InSel5, 7, withEndpoint(makeRootNodeId(7), 0x21), 0},
      {kL2, 0, addMarker(kL1, 1), 0},
      {addMarker(kT9, 2), 0, addMarker(kL2, 2), 0},
      {withEndpoint(addMarker(makeTerminalId(kL1, 3, 0), 5), 9), 3, withEndpoint(withSelector(addMarker(kL1, 5), 3), 9), 0},
      {kT4, 0, kRoot, 0},
      {0x42, 0, withEndpoint(kRoot, 0x42), 0},
      {withSelector(kRoot, 3), 0, 0, 1},
      {0x0000030000000000ULL, 0, 0, 2},
  };
  for (const Row& r : rows) {
    capture.clear();
    EXPECT_EQ(extractParentNodeId(r.id, r.selector), r.parent) << std::hex << r.id;
    EXPECT_EQ(static_cast<int>(capture.lines().size()), r.lines) << std::hex << r.id;
  }
  capture.clear();
  extractParentNodeId(kRoot, 0);
  EXPECT_EQ(capture.find("extractParentNodeId,top has not parent, id="),
            "extractParentNodeId,top has not parent, id=2199023255552,parent_cluster_id=0");
  capture.clear();
  extractParentNodeId(0x0000030000000000ULL, 0);
  EXPECT_TRUE(capture.has("isValidId(2),b1=1,b2=1", 2));
  EXPECT_TRUE(capture.has("extractParentNodeId, invalid id, id=3298534883328,parent_cluster_id=0", 2));
}

TEST(NodeIdTest, KindAndRelationNames) {
  EXPECT_STREQ(nodeIdTypeName(1), "kControlNodeId");
  EXPECT_STREQ(nodeIdTypeName(2), "kTerminalNodeId");
  EXPECT_STREQ(nodeIdTypeName(3), "kChannelId");
  EXPECT_STREQ(nodeIdTypeName(0), "kUnknownId");
  // 7 is outside the enum and takes the default branch, as 0 does.
  EXPECT_STREQ(nodeIdTypeName(7), "kUnknownId");
  EXPECT_STREQ(nodeRelationName(1), "kRemoteNode");
  EXPECT_STREQ(nodeRelationName(2), "kParentNode");
  EXPECT_STREQ(nodeRelationName(3), "kLocalNode");
  EXPECT_STREQ(nodeRelationName(4), "kChildNode");
  EXPECT_STREQ(nodeRelationName(0), "kUnknown");
}

// Over random trees: seen from any ancestor b of a, the next hop is a child
// of b and lies on a's path (an ancestor of a, or a itself).
TEST(NodeIdTest, NextHopIsAChildOfTheAncestorOnThePathDown) {
  // The seed is fixed, so a failing tree comes back when the same build runs again.
  std::mt19937_64 rng(20261229);
  // Both ends are included: pick(0, 1) is a coin toss.
  auto pick = [&](uint32_t lo, uint32_t hi) { return static_cast<uint32_t>(lo + rng() % (hi - lo + 1)); };
  int checked = 0;
  for (int i = 0; i < 4000; ++i) {
    const uint32_t sel = pick(0, 4095);
    const uint64_t root = makeRootNodeId(sel);
    const uint32_t l1Index = pick(0, 1023);
    // Index 0 stands for no first-level server; the terminal then hangs directly under the root.
    const uint64_t l1 = l1Index ? makeFirstLevelId(root, l1Index, sel) : 0;
    // The index starts at 1 because the second-level flag with a zero index is invalid.
    const uint64_t l2 = l1 && pick(0, 1) ? makeSecondLevelId(l1, pick(1, 1023), sel) : 0;
    const uint64_t parent = l2 ? l2 : (l1 ? l1 : root);
    // Index 0 would leave an id with neither a terminal index nor the control flag, which
    // isValidId refuses.
    uint64_t terminal = makeTerminalId(parent, pick(1, 4095), sel);
    terminal = withEndpoint(addMarker(terminal, pick(0, 15)), pick(0, 255));
    struct Pair {
      uint64_t a, b;
    };
    // The root gets an unrelated selector, since ancestry has to hold whatever the selectors are.
    std::vector<Pair> pairs = {{terminal, withSelector(root, pick(0, 4095))}};
    if (l1) pairs.push_back({terminal, l1});
    if (l2) pairs.push_back({terminal, l2});
    if (l1) pairs.push_back({l1, root});
    if (l2) pairs.push_back({l2, root});
    if (l2) pairs.push_back({l2, l1});
    for (const Pair& p : pairs) {
      ASSERT_TRUE(isValidId(p.a));
      ASSERT_TRUE(isAncestorNodeId(p.a, p.b)) << std::hex << p.a << " " << p.b;
      const uint64_t hop = nextHopNodeId(p.a, p.b);
      EXPECT_TRUE(isValidId(hop)) << std::hex << p.a << " " << p.b << " " << hop;
      EXPECT_TRUE(isParentNodeId(hop, p.b)) << std::hex << p.a << " " << p.b << " " << hop;
      // A node is not its own ancestor, so a hop that is already a needs this separate test.
      const bool self = (hop & kPathMask) == (p.a & kPathMask);
      EXPECT_TRUE(self || isAncestorNodeId(p.a, hop)) << std::hex << p.a << " " << p.b << " " << hop;
      ++checked;
    }
  }
  // Guards against a loop that checks too little: 4000 trees with just the terminal and root pair
  // would reach only 4000.
  EXPECT_GT(checked, 8000);
}

}  // namespace
}  // namespace velaRtc_ds
