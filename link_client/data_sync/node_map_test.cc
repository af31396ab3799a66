/*
 * Drives NodeMap through its two message handlers and checks the returned joins and leaves, the
 * lookups and the log lines. Tests describe members as Item lists; Update and Snapshot turn them
 * into protobuf messages, and Events reduces a returned NodeInfoMap to what a test compares. The
 * fixture gives each test a fresh map whose own pid is "me". Small cases worked out by hand come
 * first, then a long random run against a simple model, and last clearing and the size bounds.
 * Steps within a test build on the map left by the earlier ones, so their order matters.
 */
#include "link_client/data_sync/node_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "link_client/data_sync/ds_test_util.h"
#include "proto/dsmsg.pb.h"

namespace velaRtc_ds {
namespace {

// The action counts for updates only; Snapshot() ignores it, so the 0 in a longer snapshot item is
// there just to reach uid and name.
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

// With first and last both true the message is a complete snapshot; both false makes a middle
// fragment.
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

// Holds no uid or name, so a test that cares about those reads the NodeInfoMap itself.
struct Event {
  uint64_t node;
  int action;
  std::string pid;
  bool operator==(const Event& o) const { return node == o.node && action == o.action && pid == o.pid; }
};
// Lets a failed EXPECT_EQ print events readably; node ids come out in decimal, so 0x500 shows as
// 1280.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.node << "," << e.action << "," << e.pid << "}";
}

// NodeInfoMap is ordered by node id, so expected lists must be written in increasing node id,
// whatever the order of the items.
std::vector<Event> Events(const NodeInfoMap& m) {
  std::vector<Event> out;
  for (const auto& [node, info] : m) out.push_back({node, info.action, info.pid});
  return out;
}

class NodeMapTest : public ::testing::Test {
 protected:
  // The type, id and pid set here form the ",type:101,id:room,m_pid:me" ending that the log checks
  // expect.
  void SetUp() override { map.setOwner(101, "room", "me"); }
  testing::LogCapture capture;
  NodeMap map;
};

TEST_F(NodeMapTest, UpdatesReportOtherPidsThatChangedTheMap) {
  struct Step {
    std::vector<Item> items;
    std::vector<Event> events;
  };
  // All steps run on one map. The last one joins and leaves kim in one message: the report keeps
  // only the join, although kim is no longer in the map. Only amy and eve remain at the end.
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
  // An unknown pid gives node id 0, and an unknown node id gives an empty pid.
  EXPECT_EQ(map.getNodeIdByPid("me"), 0u);
  EXPECT_EQ(map.getNodeIdByPid("bob"), 0u);
  EXPECT_EQ(map.getNodeIdByPid("amy"), 0x700u);
  EXPECT_EQ(map.getPidByNodeId(0x900), "eve");
  EXPECT_EQ(map.getPidByNodeId(0x12345), "");
  // Log lines print node ids in decimal: 0x500 is 1280 and 0xa00 is 2560.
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

// Each handler gets the other one's message type. The empty complete snapshot would remove bob if
// it were taken for a snapshot, so a size of 1 shows that neither message was applied.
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
  // "me" is missing from the snapshot too, yet it stays under both its pid and its node id.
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
  // Added are amy, me and eve, removed is old, and bob makes the size 4. The own pid counts in
  // "add" but is not reported, so the result holds three events: two joins and one leave.
  EXPECT_TRUE(capture.has("NodeMap::handleNodeMapSnapshot,add: 3,remove: 1, size after update: 4, res: 3", 3));
}

TEST_F(NodeMapTest, AFirstFragmentDropsAnUnfinishedSnapshot) {
  map.handleNodeMapSnapshot(Snapshot(true, false, {{"ghost", 0x900}}));
  // The second message also has the start flag set, so the staged ghost is discarded and not
  // merged with bob.
  EXPECT_EQ(Events(map.handleNodeMapSnapshot(Snapshot(true, true, {{"bob", 0x500}}))),
            (std::vector<Event>{{0x500, 0, "bob"}}));
  EXPECT_EQ(map.getNodeIdByPid("ghost"), 0u);
}

TEST_F(NodeMapTest, AKnownPidUnderANewNodeIdIsNotReported) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0, "u1", "n1"}}));
  // The report stays empty although bob moved, so a caller that needs his current node id must
  // look it up in the map.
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
  // The leave of bob takes 0x500 in the report first, and rob's join under the same node id finds
  // the place occupied. The map itself does hold rob afterwards.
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
  // bob moved to 0x5ff with his first item, which is not reported; his later items 0x8ff and 0xaff
  // are skipped.
  EXPECT_EQ(Events(result), (std::vector<Event>{{0x600, 1, "eve"}, {0x700, 0, "amy"}, {0x900, 0, "kim"}}));
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.getNodeIdByPid("bob"), 0x5ffu);
  EXPECT_EQ(map.getNodeIdByPid("amy"), 0x700u);
  EXPECT_EQ(map.getNodeIdByPid("kim"), 0x900u);
  ASSERT_TRUE(map.findNode(0x700));
  EXPECT_EQ(map.findNode(0x700)->uid, "ua");
  // A skipped repeat must leave no entry in the node-id index either.
  EXPECT_FALSE(map.findNode(0x9ff));
  EXPECT_FALSE(map.findNode(0xaff));
  EXPECT_TRUE(capture.has("NodeMap::handleNodeMapSnapshot,add: 2,remove: 1, size after update: 3, res: 3", 3));
}

// A member the snapshot confirms unchanged is again the entry of its node id
// when another pid had taken that node id over.
TEST_F(NodeMapTest, AnUnchangedMemberTakesBackItsNodeId) {
  // After the second update both pids are known under 0x500, but the node id resolves to amy
  // alone.
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0, "ub", "B"}}));
  map.handleNodeMapUpdate(Update({{"amy", 0x500, 0, "ua", "A"}}));
  ASSERT_EQ(map.getPidByNodeId(0x500), "amy");
  // bob's item equals his stored record, so skipping him as unchanged would leave 0x500 resolving
  // to amy. His node-id entry has to be checked as well as his values.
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

// The map against a model that holds records by value in two ordered maps,
// over a long run of updates and snapshots: members join, leave, move to
// another node id (the former id's entry stays with its former values),
// change names, and come in a new order or in fragments with updates
// between them; a leave names current and former node ids. Node ids are never shared by two pids, so
// every step has one right answer. Catches records lost or kept too long
// when storage is reused.
TEST_F(NodeMapTest, LongRunsAgreeWithAModelHoldingRecordsByValue) {
  dsSetLogLevel(1);
  // Each map holds its own copy of a record, so overwriting a pid's record leaves the entry under
  // its former node id as it was.
  struct Model {
    std::map<uint64_t, NodeRecord> nodes;
    std::map<std::string, NodeRecord> pids;
    std::string own = "me";
    // Takes the items of all fragments at once, so it must run after the updates that arrived
    // between them have been applied to the model.
    NodeInfoMap snapshot(const std::vector<Item>& items) {
      NodeInfoMap result;
      std::map<std::string, NodeRecord> snap;
      std::vector<std::string> order;
      // emplace refuses a pid it already holds, which keeps the first item of a repeated pid.
      for (const Item& i : items)
        if (snap.emplace(i.pid, NodeRecord{i.pid, i.node, i.uid, i.name}).second) order.push_back(i.pid);
      std::vector<std::string> gone;
      for (auto& [pid, rec] : pids) {
        auto it = snap.find(pid);
        if (it != snap.end()) {
          rec = it->second;
          nodes[rec.node_id] = rec;
        } else if (pid != own) {
          // Erasing here would invalidate the iterator of the running loop, so the pids are
          // collected and removed afterwards.
          gone.push_back(pid);
          // A leave found by a snapshot has no item of its own, so it reports the stored names,
          // unlike a leave in an update.
          result.emplace(rec.node_id, NodeInfo{1, rec.pid, rec.uid, rec.uname});
        }
      }
      for (const std::string& pid : gone) {
        // Only the current node id is erased; entries under former ones stay. This must precede
        // the pid's erasure, after which pids[pid] would insert a blank record.
        nodes.erase(pids[pid].node_id);
        pids.erase(pid);
      }
      for (const std::string& pid : order) {
        if (pids.count(pid)) continue;
        const NodeRecord& r = snap[pid];
        pids[pid] = r;
        nodes[r.node_id] = r;
        if (pid != own) result.emplace(r.node_id, NodeInfo{0, r.pid, r.uid, r.uname});
      }
      return result;
    }
    NodeInfoMap update(const std::vector<Item>& items) {
      NodeInfoMap result;
      for (const Item& i : items) {
        bool changed;
        if (i.action == 0) {
          // Decided before the next line, which creates the entry and would make every node id
          // look known.
          changed = !nodes.count(i.node);
          pids[i.pid] = nodes[i.node] = NodeRecord{i.pid, i.node, i.uid, i.name};
        } else {
          auto it = nodes.find(i.node);
          changed = it != nodes.end();
          if (changed) {
            // The pid erased is the one stored under the node id, not the item's. When the leave
            // names a former node id, the pid goes while the entry under its current node id
            // stays.
            pids.erase(it->second.pid);
            nodes.erase(it);
          }
        }
        if (changed && i.pid != own)
          result.emplace(i.node, NodeInfo{static_cast<int32_t>(i.action), i.pid, i.uid, i.name});
      }
      return result;
    }
  } model;

  // The fixed seed makes a failing step come back on the next run.
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const size_t kPids = 300;
  std::vector<std::string> pool;
  for (size_t p = 0; p < kPids; ++p) pool.push_back(p == 0 ? "me" : "participant-" + std::to_string(p));
  std::vector<uint32_t> generation(kPids, 0);
  // The generation sits from bit 24 up and p + 1 from bit 8: member 4 in generation 2 has
  // 0x2000500. With 300 pids the parts never overlap, and p + 1 keeps the id from being 0, the
  // answer for an unknown pid.
  auto nodeOf = [&](size_t p) { return (uint64_t{generation[p]} << 24) | (uint64_t{p + 1} << 8); };
  // Who the service lists, in its order.
  std::vector<size_t> members;
  for (size_t p = 0; p < kPids; p += 2) members.push_back(p);
  auto same = [](const NodeInfoMap& a, const NodeInfoMap& b) {
    // Equal sizes let the loop test only one iterator for the end.
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i->first != j->first || i->second.action != j->second.action || i->second.pid != j->second.pid ||
          i->second.uid != j->second.uid || i->second.name != j->second.name)
        return false;
    return true;
  };

  // An update: a join (under a new node id), or a leave under a current or
  // former node id.
  auto update = [&] {
    std::vector<Item> items;
    const size_t p = pick(kPids);
    if (pick(2) == 0) {
      ++generation[p];
      items.push_back({pool[p], nodeOf(p), 0, "u" + std::to_string(p), "n"});
    } else {
      // Taking off one generation names the former node id. In generation 0 the unsigned
      // subtraction wraps to an id no member has, so the leave must change nothing.
      items.push_back({pool[p], nodeOf(p) - (pick(2) ? (uint64_t{1} << 24) : 0), 1});
    }
    return same(map.handleNodeMapUpdate(Update(items)), model.update(items));
  };

  for (int step = 0; step < 400; ++step) {
    if (step % 5 == 4) {
      ASSERT_TRUE(update()) << "step " << step;
    } else {
      // Churn: about a tenth leave, a tenth join, some move or rename.
      std::vector<size_t> next;
      for (size_t p : members)
        if (pick(10) != 0) next.push_back(p);
      // The + 1 gives at least one try even with fewer than ten members; a pid already listed is
      // skipped, so members holds no duplicates.
      for (size_t k = 0; k < members.size() / 10 + 1; ++k) {
        const size_t p = pick(kPids);
        if (std::find(next.begin(), next.end(), p) == next.end()) next.push_back(p);
      }
      members = next;
      // Three in four snapshots keep the order of the remaining members, so both matching in
      // sequence and matching out of order are exercised.
      if (pick(4) == 0) std::shuffle(members.begin(), members.end(), rng);
      std::vector<Item> items;
      for (size_t p : members) {
        if (pick(20) == 0) ++generation[p];
        items.push_back({pool[p], nodeOf(p), 0, "u" + std::to_string(p) + (pick(20) ? "" : "'"), "n"});
        // The repeat has another node id, uid and name, so taking it by mistake shows in the
        // comparison. A fragment boundary may fall between it and the first item.
        if (pick(30) == 0) items.push_back({pool[p], nodeOf(p) + 1, 0, "repeat", "x"});
      }
      const size_t fragments = 1 + pick(3);
      NodeInfoMap got;
      for (size_t f = 0; f < fragments; ++f) {
        // These bounds lose and double nothing: 10 items in 3 fragments are cut as 0-3, 3-6 and
        // 6-10.
        const size_t begin = items.size() * f / fragments, end = items.size() * (f + 1) / fragments;
        got = map.handleNodeMapSnapshot(Snapshot(f == 0, f + 1 == fragments,
                                                 std::vector<Item>(items.begin() + begin, items.begin() + end)));
        // Updates between fragments apply at once; the snapshot is
        // reconciled with the map as it is at the last fragment.
        if (f + 1 < fragments && pick(2) == 0) {
          // The items were built before this update, so the snapshot may move a pid back to the
          // node id it had earlier.
          ASSERT_TRUE(update()) << "step " << step;
        }
      }
      ASSERT_TRUE(same(got, model.snapshot(items))) << "step " << step;
    }
    // The counts catch leftover entries that looking up the model's own keys would miss.
    ASSERT_EQ(map.size(), model.pids.size()) << "step " << step;
    ASSERT_EQ(map.nodeCount(), model.nodes.size()) << "step " << step;
    for (const auto& [pid, rec] : model.pids) ASSERT_EQ(map.getNodeIdByPid(pid), rec.node_id) << pid;
    for (const auto& [id, rec] : model.nodes) {
      const auto found = map.findNode(id);
      ASSERT_TRUE(found) << id;
      ASSERT_EQ(found->pid, rec.pid);
      ASSERT_EQ(found->uid, rec.uid);
      ASSERT_EQ(found->uname, rec.uname);
    }
    for (size_t p = 0; p < kPids; ++p)
      if (!model.pids.count(pool[p])) {
        ASSERT_EQ(map.getNodeIdByPid(pool[p]), 0u) << pool[p];
      }
  }
}

TEST_F(NodeMapTest, ClearKeepsTheOwner) {
  map.handleNodeMapUpdate(Update({{"bob", 0x500, 0}}));
  // Leaves a snapshot unfinished, so that clear() has staged items to drop as well as stored
  // nodes.
  map.handleNodeMapSnapshot(Snapshot(true, false, {{"eve", 0x600}}));
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.snapshotSize(), 0u);
  // Forgets the earlier lines, so the match below can only come from one logged after clear().
  capture.clear();
  map.handleNodeMapUpdate(Update({{"me", 0x300, 0}}));
  EXPECT_TRUE(capture.has(",type:101,id:room,m_pid:me"));
}

TEST_F(NodeMapTest, BoundsRefuseHostileSizesWithAnErrorLine) {
  dsSetLogLevel(1);  // keep the capture small
  std::vector<Item> many;
  // The pids are all distinct and the highest node id is 0x186a000, well below the ids used for
  // bob, last and over.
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
  // The three fragments carry 99,999 + 1,000 + 1,001 = 102,000 items but only 99,999 distinct
  // pids, all known, so nothing is reported. p0 keeps 0x100 from its first item.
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
