#include "link_client/data_sync/node_map.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "link_client/data_sync/ds_logger.h"
#include "proto/dsmsg.pb.h"

namespace velaRtc_ds {

const char* const kTopServerName = "TopServer";
const char* const kServerName = "Server";
const char* const kUnknownName = "Unknown";

#define NM_LOG(level, expr) DS_LOG_OBJ(kTagNodeMap, level, this, expr << ownerSuffix())

void NodeMap::setOwner(int32_t type, std::string id, std::string pid) {
  m_type = type;
  m_id = std::move(id);
  m_pid = std::move(pid);
  m_suffix.clear();
}

void NodeMap::setPid(std::string pid) {
  m_pid = std::move(pid);
  m_suffix.clear();
}

// The per-node lines of a reconciliation, built without a stream: a large
// snapshot writes one per member.
void NodeMap::logNode(const char* what, const NodeRecord& r) const {
  if (!dsLogEnabled(kDsLogInfo)) return;
  if (m_prefix.empty()) {
    std::ostringstream os;
    os << "[" << static_cast<const void*>(this) << "] ";
    m_prefix = os.str();
  }
  char id[24];
  const char* idEnd = std::to_chars(id, id + sizeof(id), r.node_id).ptr;
  m_line.clear();
  m_line.append(m_prefix).append(what).append(r.pid).append(", node_id: ").append(id, static_cast<size_t>(idEnd - id));
  m_line.append(", uid:").append(r.uid).append(", uname:").append(r.uname).append(ownerSuffix());
  dsLog(kTagNodeMap, kDsLogInfo, m_line);
}

const std::string& NodeMap::ownerSuffix() const {
  if (m_suffix.empty()) m_suffix = ",type:" + std::to_string(m_type) + ",id:" + m_id + ",m_pid:" + m_pid;
  return m_suffix;
}

namespace {

uint32_t hashPid(const std::string& pid) { return static_cast<uint32_t>(std::hash<std::string_view>{}(pid)); }

// Node ids differ mostly in a few middle bits: mixed so that the low bits
// that place a cell vary.
uint32_t hashNodeId(uint64_t id) {
  id ^= id >> 33;
  id *= 0xff51afd7ed558ccdULL;
  id ^= id >> 33;
  id *= 0xc4ceb9fe1a85ec53ULL;
  id ^= id >> 33;
  return static_cast<uint32_t>(id);
}

}  // namespace

// ---------------------------------------------------------------- SlotIndex

template <class Match>
size_t NodeMap::SlotIndex::find(uint32_t hash, const Match& match) const {
  if (m_cells.empty()) return kMiss;
  const size_t mask = m_cells.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t cell = m_cells[i];
    if (cell == 0) return kMiss;
    if (static_cast<uint32_t>(cell >> 32) == hash && match(static_cast<uint32_t>(cell) - 1)) return i;
  }
}

void NodeMap::SlotIndex::setSlot(size_t cell, uint32_t slot) {
  m_cells[cell] = (m_cells[cell] & 0xffffffff00000000ULL) | (uint64_t{slot} + 1);
}

void NodeMap::SlotIndex::insert(uint32_t hash, uint32_t slot) {
  reserve(m_count + 1);
  const size_t mask = m_cells.size() - 1;
  size_t i = hash & mask;
  while (m_cells[i] != 0) i = (i + 1) & mask;
  m_cells[i] = (uint64_t{hash} << 32) | (uint64_t{slot} + 1);
  ++m_count;
}

// Linear probing without tombstones: the entries after the hole that may
// live there move back, so a probe run never crosses a stale cell.
void NodeMap::SlotIndex::eraseAt(size_t cell) {
  const size_t mask = m_cells.size() - 1;
  size_t hole = cell;
  for (size_t j = (cell + 1) & mask; m_cells[j] != 0; j = (j + 1) & mask) {
    const size_t home = static_cast<uint32_t>(m_cells[j] >> 32) & mask;
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      m_cells[hole] = m_cells[j];
      hole = j;
    }
  }
  m_cells[hole] = 0;
  --m_count;
}

void NodeMap::SlotIndex::reserve(size_t n) {
  size_t cells = m_cells.empty() ? 16 : m_cells.size();
  while (n * 4 > cells * 3) cells *= 2;  // at most three quarters full
  if (cells != m_cells.size()) rehash(cells);
}

void NodeMap::SlotIndex::rehash(size_t cells) {
  std::vector<uint64_t> old(cells, 0);
  old.swap(m_cells);
  const size_t mask = cells - 1;
  for (const uint64_t cell : old) {
    if (cell == 0) continue;
    size_t i = static_cast<uint32_t>(cell >> 32) & mask;
    while (m_cells[i] != 0) i = (i + 1) & mask;
    m_cells[i] = cell;
  }
}

void NodeMap::SlotIndex::clear() {
  std::vector<uint64_t>().swap(m_cells);
  m_count = 0;
}

// ---------------------------------------------------------------- slots

uint32_t NodeMap::allocSlot() {
  uint32_t s;
  if (!m_freeSlots.empty()) {
    s = m_freeSlots.back();
    m_freeSlots.pop_back();
  } else {
    if (m_slotCount == m_blocks.size() * kBlockSlots) m_blocks.push_back(std::make_unique<Slot[]>(kBlockSlots));
    s = m_slotCount++;
  }
  Slot& slot = this->slot(s);
  slot.seen = slot.staged = 0;
  slot.inPid = slot.inNode = slot.free = false;
  return s;
}

void NodeMap::releaseIfUnused(uint32_t s) {
  Slot& slot = this->slot(s);
  if (slot.inPid || slot.inNode || slot.free) return;
  slot.free = true;
  (m_staging ? m_deferredSlots : m_freeSlots).push_back(s);
}

uint32_t NodeMap::findPid(const std::string& pid, uint32_t hash) const {
  const size_t cell = m_pidIndex.find(hash, [&](uint32_t s) { return slot(s).record.pid == pid; });
  return cell == SlotIndex::kMiss ? kNoSlot : m_pidIndex.slotAt(cell);
}

uint32_t NodeMap::findNodeSlot(uint64_t nodeId) const {
  const size_t cell =
      m_nodeIndex.find(hashNodeId(nodeId), [&](uint32_t s) { return slot(s).record.node_id == nodeId; });
  return cell == SlotIndex::kMiss ? kNoSlot : m_nodeIndex.slotAt(cell);
}

void NodeMap::indexPid(uint32_t s) {
  const std::string& pid = slot(s).record.pid;
  const uint32_t hash = slot(s).pidHash;
  const size_t cell = m_pidIndex.find(hash, [&](uint32_t x) { return slot(x).record.pid == pid; });
  slot(s).inPid = true;
  if (cell == SlotIndex::kMiss) {
    m_pidIndex.insert(hash, s);
    return;
  }
  const uint32_t old = m_pidIndex.slotAt(cell);
  if (old == s) return;
  m_pidIndex.setSlot(cell, s);
  slot(old).inPid = false;
  releaseIfUnused(old);
}

void NodeMap::unindexPid(const std::string& pid, uint32_t hash) {
  const size_t cell = m_pidIndex.find(hash, [&](uint32_t x) { return slot(x).record.pid == pid; });
  if (cell == SlotIndex::kMiss) return;
  const uint32_t old = m_pidIndex.slotAt(cell);
  m_pidIndex.eraseAt(cell);
  slot(old).inPid = false;
  releaseIfUnused(old);
}

// Every slot the node-id index holds is held under its own record's node
// id, so the key is read from the slot.
void NodeMap::indexNode(uint32_t s) {
  const uint64_t id = slot(s).record.node_id;
  const uint32_t hash = hashNodeId(id);
  const size_t cell = m_nodeIndex.find(hash, [&](uint32_t x) { return slot(x).record.node_id == id; });
  slot(s).inNode = true;
  if (cell == SlotIndex::kMiss) {
    m_nodeIndex.insert(hash, s);
    return;
  }
  const uint32_t old = m_nodeIndex.slotAt(cell);
  if (old == s) return;
  m_nodeIndex.setSlot(cell, s);
  slot(old).inNode = false;
  releaseIfUnused(old);
}

void NodeMap::unindexNode(uint64_t nodeId) {
  const size_t cell =
      m_nodeIndex.find(hashNodeId(nodeId), [&](uint32_t x) { return slot(x).record.node_id == nodeId; });
  if (cell == SlotIndex::kMiss) return;
  const uint32_t old = m_nodeIndex.slotAt(cell);
  m_nodeIndex.eraseAt(cell);
  slot(old).inNode = false;
  releaseIfUnused(old);
}

// ---------------------------------------------------------------- NodeMap

bool NodeMap::addNode(NodeRecord record) {
  const bool fresh = findNodeSlot(record.node_id) == kNoSlot;
  if (fresh && m_nodeIndex.size() >= kMaxNodes) {
    NM_LOG(kDsLogError, "NodeMap::addNode, too many nodes, pid: " << record.pid << ", node_id: " << record.node_id
                                                                  << ", max: " << kMaxNodes);
    return false;
  }
  if (fresh) {
    NM_LOG(kDsLogInfo, "NodeMap::addNode, pid: " << record.pid << ", node_id: " << record.node_id
                                                 << ", uid:" << record.uid << ", uname:" << record.uname);
  } else {
    NM_LOG(kDsLogWarn, "NodeMap::addNode, pid: " << record.pid << ", node_id: " << record.node_id << ", uid:"
                                                 << record.uid << ", uname:" << record.uname
                                                 << " already exists, update");
  }
  // A new record for both indexes: a former node id of the pid keeps its
  // entry (and values), as does a pid whose node id this one takes over.
  const uint32_t hash = hashPid(record.pid);
  const uint32_t s = allocSlot();
  slot(s).record = std::move(record);
  slot(s).pidHash = hash;
  indexPid(s);
  indexNode(s);
  return fresh;
}

bool NodeMap::removeNode(uint64_t nodeId) {
  const uint32_t s = findNodeSlot(nodeId);
  if (s == kNoSlot) {
    NM_LOG(kDsLogWarn, "NodeMap::removeNode, node_id: " << nodeId << " not exists");
    return false;
  }
  const NodeRecord& r = slot(s).record;
  NM_LOG(kDsLogInfo, "NodeMap::removeNode, node_id: " << nodeId << ", pid:" << r.pid << ", uid:" << r.uid
                                                      << ", uname:" << r.uname);
  // The pid's entry goes even when it holds a newer record of that pid.
  unindexPid(r.pid, slot(s).pidHash);
  unindexNode(nodeId);
  return true;
}

NodeInfoMap NodeMap::handleNodeMapUpdate(const dsmsg::Message& msg) {
  NodeInfoMap result;
  if (msg.body_case() != dsmsg::Message::kNodeMapUpdate) {
    NM_LOG(kDsLogError, "NodeMap::handleNodeMapUpdate,invalid message");
    return result;
  }
  for (const auto& item : msg.node_map_update().items()) {
    if (item.action() == 0) {
      const bool changed = addNode(NodeRecord{item.pid(), item.node_id(), item.uid(), item.user_name()});
      NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapUpdate,join,pid:" << item.pid() << ",node_id:" << item.node_id()
                                                                  << ",uid:" << item.uid() << ",uname:"
                                                                  << item.user_name() << ",flag:" << changed);
      if (changed && item.pid() != m_pid)
        result.emplace(item.node_id(), NodeInfo{0, item.pid(), item.uid(), item.user_name()});
    } else {
      const bool changed = removeNode(item.node_id());
      NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapUpdate,leave,pid:" << item.pid() << ",node_id:" << item.node_id()
                                                                   << ",uid:" << item.uid() << ",uname:"
                                                                   << item.user_name() << ",flag:" << changed);
      if (changed && item.pid() != m_pid)
        result.emplace(item.node_id(), NodeInfo{1, item.pid(), item.uid(), item.user_name()});
    }
  }
  return result;
}

NodeInfoMap NodeMap::handleNodeMapSnapshot(const dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kNodeMapSnapshot) {
    NM_LOG(kDsLogError, "NodeMap::handleNodeMapSnapshot,invalid message");
    return {};
  }
  const auto& snap = msg.node_map_snapshot();
  if (snap.snapshot_start()) {
    NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapSnapshot, start");
    dropSnapshot();
  }
  if (m_snapshotDropped) {
    // The whole snapshot is ignored up to its last fragment; the map stays
    // as it was.
    if (snap.snapshot_end()) dropSnapshot();
    return {};
  }
  const size_t items = static_cast<size_t>(snap.items_size());
  // A last fragment that cannot pass the bound is read in place.
  const bool inPlace = snap.snapshot_end() && !m_snapshotPids && m_staged.size() + items <= kMaxNodes;
  if (!inPlace) {
    m_staging = true;
    for (const auto& item : snap.items()) {
      if (!takeSnapshotItem(item.pid(), item.node_id(), item.uid(), item.user_name())) {
        NM_LOG(kDsLogError, "NodeMap::handleNodeMapSnapshot, snapshot too large, dropped, max: " << kMaxNodes);
        dropSnapshot();
        m_snapshotDropped = !snap.snapshot_end();
        return {};
      }
    }
  }
  if (!snap.snapshot_end()) return {};
  NodeInfoMap result = reconcileSnapshot(inPlace ? &snap : nullptr);
  dropSnapshot();
  return result;
}

void NodeMap::dropSnapshot() {
  // The storage goes too: a map keeps no snapshot's worth of items between
  // snapshots.
  std::vector<Staged>().swap(m_staged);
  std::deque<NodeRecord>().swap(m_snapshotNodes);
  m_snapshotPids.reset();
  m_snapshotDropped = false;
  m_staging = false;
  m_stageNext = 0;
  m_freeSlots.insert(m_freeSlots.end(), m_deferredSlots.begin(), m_deferredSlots.end());
  m_deferredSlots.clear();
  if (++m_snapshotSerial == 0) {
    // Wrapped: no slot may look staged by the next snapshot.
    for (uint32_t s = 0; s < m_slotCount; ++s) slot(s).staged = 0;
    m_snapshotSerial = 1;
  }
}

bool NodeMap::takeSnapshotItem(const std::string& pid, uint64_t nodeId, const std::string& uid,
                               const std::string& uname) {
  if (!m_snapshotPids && m_staged.size() >= kMaxNodes) {
    m_snapshotPids = std::make_unique<std::unordered_set<std::string>>();
    m_snapshotPids->reserve(m_staged.size());
    for (const Staged& st : m_staged)
      m_snapshotPids->insert(st.slot != kNoSlot ? slot(st.slot).record.pid : m_snapshotNodes[st.record].pid);
  }
  if (m_snapshotPids) {
    if (m_snapshotPids->count(pid)) return true;  // a repeat: the first item stays
    if (m_snapshotPids->size() >= kMaxNodes) return false;
    m_snapshotPids->insert(pid);
  }
  uint32_t s = kNoSlot;
  if (m_stageNext < m_slotCount && slot(m_stageNext).inPid && slot(m_stageNext).record.pid == pid)
    s = m_stageNext;
  else
    s = findPid(pid, hashPid(pid));
  if (s != kNoSlot) {
    m_stageNext = s + 1;
    Slot& known = slot(s);
    if (known.staged == m_snapshotSerial) return true;  // a repeat: the first item stays
    known.staged = m_snapshotSerial;
    const NodeRecord& r = known.record;
    if (r.node_id == nodeId && r.uid == uid && r.uname == uname) {
      m_staged.push_back({s, 0});
      return true;
    }
  }
  m_staged.push_back({kNoSlot, static_cast<uint32_t>(m_snapshotNodes.size())});
  m_snapshotNodes.push_back(NodeRecord{pid, nodeId, uid, uname});
  return true;
}

namespace {

// A snapshot item where it is held: in a kept fragment or in the last one.
struct ItemRef {
  const std::string* pid;
  uint64_t nodeId;
  const std::string* uid;
  const std::string* uname;
  uint32_t pidHash;
};

bool sameRecord(const NodeRecord& r, const ItemRef& item) {
  return r.node_id == item.nodeId && r.uid == *item.uid && r.uname == *item.uname;
}

}  // namespace

// One pass over the items: each is first compared with the slot after the
// previous match (the slots follow the last snapshot's order), and looked
// up by pid only when that fails. A known pid takes the item's values and is
// marked seen; the unmarked pids are the leaves, the rest joins. The indexes
// change only for what changed.
NodeInfoMap NodeMap::reconcileSnapshot(const dsmsg::NodeMapSnapshot* last) {
  NodeInfoMap result;
  const size_t items = m_staged.size() + (last ? static_cast<size_t>(last->items_size()) : 0);
  NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapSnapshot end, size before update: " << m_pidIndex.size()
                                                                               << ", snapshot size: " << items);
  if (++m_reconciliation == 0) {
    // Wrapped: no slot may look seen by this reconciliation.
    for (uint32_t s = 0; s < m_slotCount; ++s) slot(s).seen = 0;
    m_reconciliation = 1;
  }
  const uint32_t mark = m_reconciliation;
  std::vector<ItemRef> fresh;
  uint32_t next = 0;
  auto update = [&](ItemRef item) {
    uint32_t s = kNoSlot;
    if (next < m_slotCount && slot(next).inPid && slot(next).record.pid == *item.pid) {
      s = next;
    } else {
      item.pidHash = hashPid(*item.pid);
      s = findPid(*item.pid, item.pidHash);
      if (s == kNoSlot) {
        fresh.push_back(item);
        return;
      }
    }
    next = s + 1;
    if (slot(s).seen == mark) return;  // a repeat: the first item stays
    if (!sameRecord(slot(s).record, item)) {
      if (slot(s).inNode && slot(s).record.node_id != item.nodeId) {
        // The entry under the former node id keeps its values: the pid
        // gets a record of its own.
        const uint32_t moved = allocSlot();
        Slot& to = slot(moved);
        to.record.pid = slot(s).record.pid;
        to.pidHash = slot(s).pidHash;
        to.record.node_id = item.nodeId;
        to.record.uid = *item.uid;
        to.record.uname = *item.uname;
        indexPid(moved);
        s = moved;
      } else {
        NodeRecord& r = slot(s).record;
        r.node_id = item.nodeId;
        r.uid = *item.uid;
        r.uname = *item.uname;
      }
    }
    slot(s).seen = mark;
    // The node id's entry may hold another record (a node id taken over).
    if (!slot(s).inNode) indexNode(s);
    logNode("NodeMap::handleNodeMapSnapshot, update node, pid: ", slot(s).record);
  };
  for (const Staged& st : m_staged) {
    const NodeRecord& r = st.slot != kNoSlot ? slot(st.slot).record : m_snapshotNodes[st.record];
    update(ItemRef{&r.pid, r.node_id, &r.uid, &r.uname, 0});
  }
  if (last)
    for (const auto& i : last->items()) update(ItemRef{&i.pid(), i.node_id(), &i.uid(), &i.user_name(), 0});

  size_t removed = 0;
  for (uint32_t s = 0; s < m_slotCount; ++s) {
    Slot& gone = slot(s);
    if (!gone.inPid || gone.seen == mark || gone.record.pid == m_pid) continue;
    logNode("NodeMap::handleNodeMapSnapshot, remove node, pid: ", gone.record);
    ++removed;
    m_pidIndex.eraseAt(m_pidIndex.find(gone.pidHash, [s](uint32_t x) { return x == s; }));
    gone.inPid = false;
    // The entry under the stored node id goes, whichever record it holds.
    const uint64_t id = gone.record.node_id;
    unindexNode(id);
    releaseIfUnused(s);
    // The slot is free: its texts move into the report.
    result.try_emplace(id, NodeInfo{1, std::move(gone.record.pid), std::move(gone.record.uid),
                                    std::move(gone.record.uname)});
  }

  // Joins fill the freed slots lowest first, so they keep snapshot order.
  std::sort(m_freeSlots.begin(), m_freeSlots.end(), std::greater<uint32_t>());
  m_pidIndex.reserve(m_pidIndex.size() + fresh.size());
  m_nodeIndex.reserve(m_nodeIndex.size() + fresh.size());
  size_t added = 0;
  for (const ItemRef& item : fresh) {
    if (findPid(*item.pid, item.pidHash) != kNoSlot) continue;  // a repeat of a pid new to the map
    ++added;
    const uint32_t s = allocSlot();
    Slot& joined = slot(s);
    joined.record.pid = *item.pid;
    joined.record.node_id = item.nodeId;
    joined.record.uid = *item.uid;
    joined.record.uname = *item.uname;
    joined.pidHash = item.pidHash;
    joined.seen = mark;
    joined.inPid = true;
    m_pidIndex.insert(item.pidHash, s);
    indexNode(s);
    logNode("NodeMap::handleNodeMapSnapshot, add node, pid: ", joined.record);
    if (joined.record.pid != m_pid)
      result.try_emplace(item.nodeId, NodeInfo{0, joined.record.pid, joined.record.uid, joined.record.uname});
  }
  NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapSnapshot,add: " << added << ",remove: " << removed
                                                            << ", size after update: " << m_pidIndex.size()
                                                            << ", res: " << result.size());
  return result;
}

uint64_t NodeMap::getNodeIdByPid(const std::string& pid) const {
  const uint32_t s = findPid(pid, hashPid(pid));
  return s == kNoSlot ? 0 : slot(s).record.node_id;
}

std::string NodeMap::getPidByNodeId(uint64_t nodeId) const {
  const uint32_t s = findNodeSlot(nodeId);
  return s == kNoSlot ? std::string() : slot(s).record.pid;
}

std::optional<NodeRecord> NodeMap::findNode(uint64_t nodeId) const {
  const uint32_t s = findNodeSlot(nodeId);
  if (s == kNoSlot) return std::nullopt;
  return slot(s).record;
}

void NodeMap::clear() {
  m_blocks.clear();
  m_slotCount = 0;
  std::vector<uint32_t>().swap(m_freeSlots);
  std::vector<uint32_t>().swap(m_deferredSlots);
  m_pidIndex.clear();
  m_nodeIndex.clear();
  dropSnapshot();
}

}  // namespace velaRtc_ds
