#include "link_client/data_sync/node_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_client/data_sync/ds_test_util.h"
#include "proto/dsmsg.pb.h"

namespace velaRtc_ds {
namespace {

struct Item {
  std::string pid;
  uint64_t node;
  uint32_t action = 0;
  std::string uid = "";
  std::string name = "";
};

dsmsg::Message Update(const std::vector<Item>& items) {
  dsmsg::Message m;
  m.set_version(1);
  m.set_type(dsmsg::TYPE_NODE_MAP_UPDATE);
  auto* body = m.mutable_node_map_update();
  for (const Item& i : items) {
    auto* it = body->add_items();
    it->set_pid(i.pid);
    it->set_node_id(i.node);
    it->set_action(i.action);
    it->set_uid(i.uid);
    it->set_user_name(i.name);
  }
  return m;
}

dsmsg::Message Snapshot(bool first, bool last, const std::vector<Item>& items) {
  dsmsg::Message m;
  m.set_version(1);
  m.set_type(dsmsg::TYPE_NODE_MAP_SNAPSHOT);
  auto* body = m.mutable_node_map_snapshot();
  body->set_snapshot_start(first);
  body->set_snapshot_end(last);
  for (const Item& i : items) {
    auto* it = body->add_items();
    it->set_pid(i.pid);
    it->set_node_id(i.node);
    it->set_uid(i.uid);
    it->set_user_name(i.name);
  }
  return m;
}

struct Event {
  uint64_t node;
  int action;
  std::string pid;
  bool operator==(const Event& o) const { return node == o.node && action == o.action && pid == o.pid; }
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.node << "," << e.action << "," << e.pid << "}";
}

std::vector<Event> Events(const NodeInfoMap& m) {
  std::vector<Event> out;
  for (const auto& [node, info] : m) out.push_back({node, info.action, info.pid});
  return out;
}

class NodeMapTest : public ::testing::Test {
 protected:
  void SetUp() override { map.setOwner(101, "room", "me"); }
  testing::LogCapture capture;
  NodeMap map;
};

TEST_F(NodeMapTest, UpdatesReportOtherPidsThatChangedTheMap) {
  struct Step {
    std::vector<Item> items;
    std::vector<Event> events;
  };
  const std::vector<Step> steps = {
      {{{"bob", 0x500, 0, "u-bob", "Bob"}}, {{0x500, 0, "bob"}}},
      {{{"bob", 0x500, 0, "u-bob", "Bob"}}, {}},                           // known node: replaced, not reported
      {{{"me", 0x300, 0}}, {}},                                              // own pid: applied, not reported
      {{{"eve", 0x900, 0}, {"amy", 0x700, 0}}, {{0x700, 0, "amy"}, {0x900, 0, "eve"}}},  // by node id
      {{{"me", 0x300, 1}}, {}},
      {{{"zed", 0xa00, 1}}, {}},                                             // unknown node: nothing
      {{{"bob", 0x500, 1, "u2", "n2"}}, {{0x500, 1, "bob"}}},
      {{{"kim", 0xb00, 0}, {"kim", 0xb00, 1}}, {{0xb00, 0, "kim"}}},         // the first event of a node id stays
  };
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(Events(map.handleNodeMapUpdate(Update(steps[i].items))), steps[i].events) << "step " << i;
  EXPECT_EQ(map.getNodeIdByPid("me"), 0u);
  EXPECT_EQ(map.getNodeIdByPid("bob"), 0u);
  EXPECT_EQ(map.getNodeIdByPid("amy"), 0x700u);
  EXPECT_EQ(map.getPidByNodeId(0x900), "eve");
  EXPECT_EQ(map.getPidByNodeId(0x12345), "");
  EXPECT_TRUE(capture.has("NodeMap::addNode, pid: bob, node_id: 1280, uid:u-bob, uname:Bob already exists, update,type:101,id:room,m_pid:me", 2));
  EXPECT_TRUE(capture.has("NodeMap::removeNode, node_id: 2560 not exists,type:101,id:room,m_pid:me", 2));
  EXPECT_TRUE(capture.has("NodeMap::handleNodeMapUpdate,leave,pid:bob,node_id:1280,uid:u2,uname:n2,flag:1", 3));
}

TEST_F(NodeMapTest, ALeaveReportsTheItemsNamesNotTheStoredOnes) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0, "u-bob", "Bob"}}));
  auto left = map.handleNodeMapUpdate(Update({{"bob", 0x500, 1, "other", "Other"}}));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.at(0x500).uid, "other");
  EXPECT_EQ(left.at(0x500).name, "Other");
}

TEST_F(NodeMapTest, WrongBodiesChangeNothing) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0}}));
  EXPECT_TRUE(map.handleNodeMapUpdate(Snapshot(true, true, {})).empty());
  EXPECT_TRUE(map.handleNodeMapSnapshot(Update({{"eve", 0x600, 0}})).empty());
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(capture.has("NodeMap::handleNodeMapUpdate,invalid message", 1));
  EXPECT_TRUE(capture.has("NodeMap::handleNodeMapSnapshot,invalid message", 1));
}

TEST_F(NodeMapTest, AnEmptyCompleteSnapshotRemovesEveryoneButTheOwnPid) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0, "ub", "B"}, {"me", 0x300, 0}, {"eve", 0x600, 0}}));
  EXPECT_EQ(Events(map.handleNodeMapSnapshot(Snapshot(true, true, {}))),
            (std::vector<Event>{{0x500, 1, "bob"}, {0x600, 1, "eve"}}));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.nodeCount(), 1u);
  EXPECT_EQ(map.getNodeIdByPid("me"), 0x300u);
}

TEST_F(NodeMapTest, ASnapshotInThreeFragmentsReconcilesOnTheLast) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0}, {"old", 0x800, 0}}));
  EXPECT_TRUE(map.handleNodeMapSnapshot(Snapshot(true, false, {{"bob", 0x500}, {"amy", 0x700, 0, "ua", "A"}})).empty());
  EXPECT_TRUE(map.handleNodeMapSnapshot(Snapshot(false, false, {{"amy", 0x7ff}, {"me", 0x300}})).empty());
  EXPECT_EQ(map.size(), 2u);  // nothing applied before the last fragment
  const auto result = map.handleNodeMapSnapshot(Snapshot(false, true, {{"eve", 0x600}}));
  EXPECT_EQ(Events(result), (std::vector<Event>{{0x600, 0, "eve"}, {0x700, 0, "amy"}, {0x800, 1, "old"}}));
  EXPECT_EQ(result.at(0x700).uid, "ua");  // the first item of a pid counts
  EXPECT_EQ(map.getNodeIdByPid("amy"), 0x700u);
  EXPECT_EQ(map.getNodeIdByPid("me"), 0x300u);
  EXPECT_EQ(map.getPidByNodeId(0x800), "");
  EXPECT_EQ(map.snapshotSize(), 0u);
  EXPECT_TRUE(capture.has("NodeMap::handleNodeMapSnapshot,add: 3,remove: 1, size after update: 4, res: 3", 3));
}

TEST_F(NodeMapTest, AFirstFragmentDropsAnUnfinishedSnapshot) {
  map.handleNodeMapSnapshot(Snapshot(true, false, {{"ghost", 0x900}}));
  EXPECT_EQ(Events(map.handleNodeMapSnapshot(Snapshot(true, true, {{"bob", 0x500}}))),
            (std::vector<Event>{{0x500, 0, "bob"}}));
  EXPECT_EQ(map.getNodeIdByPid("ghost"), 0u);
}

TEST_F(NodeMapTest, AKnownPidUnderANewNodeIdIsNotReported) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0, "u1", "n1"}}));
  EXPECT_TRUE(map.handleNodeMapSnapshot(Snapshot(true, true, {{"bob", 0x5ff, 0, "u2", "n2"}})).empty());
  EXPECT_EQ(map.getNodeIdByPid("bob"), 0x5ffu);
  ASSERT_TRUE(map.findNode(0x5ff));
  EXPECT_EQ(map.findNode(0x5ff)->uid, "u2");
  // The entry under the former node id stays.
  ASSERT_TRUE(map.findNode(0x500));
  EXPECT_EQ(map.findNode(0x500)->uid, "u1");
}

TEST_F(NodeMapTest, ANodeIdLeavingUnderOnePidAndBackUnderAnotherIsALeaveOnly) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0}}));
  EXPECT_EQ(Events(map.handleNodeMapSnapshot(Snapshot(true, true, {{"rob", 0x500}}))),
            (std::vector<Event>{{0x500, 1, "bob"}}));
  EXPECT_EQ(map.getPidByNodeId(0x500), "rob");
}

// A pid repeated in a snapshot counts once, with its first item, whether the
// repeat is in the same fragment, a later one or the last (read in place).
TEST_F(NodeMapTest, ARepeatedPidCountsOnceWithItsFirstItem) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0, "u1", "n1"}, {"eve", 0x600, 0}}));
  map.handleNodeMapSnapshot(Snapshot(true, false, {{"bob", 0x5ff, 0, "u2", "n2"}, {"amy", 0x700, 0, "ua", "A"}}));
  map.handleNodeMapSnapshot(Snapshot(false, false, {{"amy", 0x7ff, 0, "x", "X"}, {"bob", 0x8ff}}));
  const auto result = map.handleNodeMapSnapshot(
      Snapshot(false, true, {{"kim", 0x900}, {"kim", 0x9ff}, {"bob", 0xaff}, {"amy", 0xbff}}));
  EXPECT_EQ(Events(result), (std::vector<Event>{{0x600, 1, "eve"}, {0x700, 0, "amy"}, {0x900, 0, "kim"}}));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.getNodeIdByPid("bob"), 0x5ffu);
  EXPECT_EQ(map.getNodeIdByPid("amy"), 0x700u);
  EXPECT_EQ(map.getNodeIdByPid("kim"), 0x900u);
  ASSERT_TRUE(map.findNode(0x700));
  EXPECT_EQ(map.findNode(0x700)->uid, "ua");
  EXPECT_FALSE(map.findNode(0x9ff));
  EXPECT_FALSE(map.findNode(0xaff));
  EXPECT_TRUE(capture.has("NodeMap::handleNodeMapSnapshot,add: 2,remove: 1, size after update: 3, res: 3", 3));
}

// A member the snapshot confirms unchanged is again the entry of its node id
// when another pid had taken that node id over.
TEST_F(NodeMapTest, AnUnchangedMemberTakesBackItsNodeId) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0, "ub", "B"}}));
  map.handleNodeMapUpdate(Update({{"amy", 0x500, 0, "ua", "A"}}));
  ASSERT_EQ(map.getPidByNodeId(0x500), "amy");
  EXPECT_TRUE(map.handleNodeMapSnapshot(Snapshot(true, true, {{"bob", 0x500, 0, "ub", "B"}, {"amy", 0x600, 0, "ua", "A"}}))
                  .empty());
  EXPECT_EQ(map.getPidByNodeId(0x500), "bob");
  ASSERT_TRUE(map.findNode(0x500));
  EXPECT_EQ(map.findNode(0x500)->uid, "ub");
  EXPECT_EQ(map.getPidByNodeId(0x600), "amy");
  // A later unchanged snapshot keeps both.
  EXPECT_TRUE(map.handleNodeMapSnapshot(Snapshot(true, true, {{"bob", 0x500, 0, "ub", "B"}, {"amy", 0x600, 0, "ua", "A"}}))
                  .empty());
  EXPECT_EQ(map.getPidByNodeId(0x500), "bob");
  EXPECT_EQ(map.getPidByNodeId(0x600), "amy");
}

TEST_F(NodeMapTest, ClearKeepsTheOwner) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0}}));
  map.handleNodeMapSnapshot(Snapshot(true, false, {{"eve", 0x600}}));
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.snapshotSize(), 0u);
  capture.clear();
  map.handleNodeMapUpdate(Update({{"me", 0x300, 0}}));
  EXPECT_TRUE(capture.has(",type:101,id:room,m_pid:me"));
}

TEST_F(NodeMapTest, BoundsRefuseHostileSizesWithAnErrorLine) {
  dsSetLogLevel(1);  // keep the capture small
  std::vector<Item> many;
  for (uint64_t i = 0; i < NodeMap::kMaxNodes; ++i) many.push_back({"p" + std::to_string(i), 0x100 * (i + 1)});
  map.handleNodeMapUpdate(Update({{"bob", 0x50000000ULL, 0}}));
  // A snapshot one above the bound is dropped whole, across fragments.
  map.handleNodeMapSnapshot(Snapshot(true, false, many));
  EXPECT_TRUE(map.handleNodeMapSnapshot(Snapshot(false, true, {{"extra", 0x1}})).empty());
  EXPECT_TRUE(capture.has("snapshot too large, dropped", 1));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.getNodeIdByPid("bob"), 0x50000000u);
  // At the bound exactly it is taken.
  many.pop_back();
  auto taken = map.handleNodeMapSnapshot(Snapshot(true, true, many));
  EXPECT_EQ(taken.size(), NodeMap::kMaxNodes);  // kMaxNodes - 1 joins and bob's leave
  EXPECT_EQ(map.size(), NodeMap::kMaxNodes - 1);
  // Repeats do not count toward the bound, in the kept fragments or the last.
  std::vector<Item> repeats(many.begin(), many.begin() + 1000);
  map.handleNodeMapSnapshot(Snapshot(true, false, many));
  map.handleNodeMapSnapshot(Snapshot(false, false, repeats));
  repeats.push_back({"p0", 0x1});
  EXPECT_TRUE(map.handleNodeMapSnapshot(Snapshot(false, true, repeats)).empty());
  EXPECT_EQ(map.size(), NodeMap::kMaxNodes - 1);
  EXPECT_EQ(map.getNodeIdByPid("p0"), 0x100u);
  EXPECT_TRUE(capture.has("snapshot too large, dropped", 1));
  // Joins stop at the bound.
  map.handleNodeMapUpdate(Update({{"last", 0x60000000ULL, 0}}));
  EXPECT_EQ(map.size(), NodeMap::kMaxNodes);
  EXPECT_TRUE(map.handleNodeMapUpdate(Update({{"over", 0x70000000ULL, 0}})).empty());
  EXPECT_EQ(map.getNodeIdByPid("over"), 0u);
  EXPECT_TRUE(capture.has("NodeMap::addNode, too many nodes, pid: over", 1));
}

}  // namespace
}  // namespace velaRtc_ds
