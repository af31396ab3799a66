#include "link_client/data_sync/node_map.h"

#include <algorithm>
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
  std::string line;
  line.reserve(160);
  line.append(m_prefix).append(what).append(r.pid).append(", node_id: ").append(std::to_string(r.node_id));
  line.append(", uid:").append(r.uid).append(", uname:").append(r.uname).append(ownerSuffix());
  dsLog(kTagNodeMap, kDsLogInfo, line);
}

const std::string& NodeMap::ownerSuffix() const {
  if (m_suffix.empty()) m_suffix = ",type:" + std::to_string(m_type) + ",id:" + m_id + ",m_pid:" + m_pid;
  return m_suffix;
}

bool NodeMap::addNode(NodeRecord record) {
  auto it = m_nodes.find(record.node_id);
  const bool fresh = it == m_nodes.end();
  if (fresh && m_nodes.size() >= kMaxNodes) {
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
  const uint64_t id = record.node_id;
  auto shared = std::make_shared<const NodeRecord>(std::move(record));
  m_pidNodes[shared->pid].record = shared;
  m_nodes[id] = std::move(shared);
  return fresh;
}

bool NodeMap::removeNode(uint64_t nodeId) {
  auto it = m_nodes.find(nodeId);
  if (it == m_nodes.end()) {
    NM_LOG(kDsLogWarn, "NodeMap::removeNode, node_id: " << nodeId << " not exists");
    return false;
  }
  const NodeRecord& r = *it->second;
  NM_LOG(kDsLogInfo, "NodeMap::removeNode, node_id: " << nodeId << ", pid:" << r.pid << ", uid:" << r.uid
                                                      << ", uname:" << r.uname);
  m_pidNodes.erase(r.pid);
  m_nodes.erase(it);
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
  const bool inPlace = snap.snapshot_end() && !m_snapshotPids && m_snapshotNodes.size() + items <= kMaxNodes;
  if (!inPlace) {
    // Grown geometrically: a snapshot may come in many small fragments.
    const size_t needed = m_snapshotNodes.size() + items;
    if (needed > m_snapshotNodes.capacity())
      m_snapshotNodes.reserve(std::max(needed, 2 * m_snapshotNodes.capacity()));
    for (const auto& item : snap.items()) {
      if (!takeSnapshotItem(NodeRecord{item.pid(), item.node_id(), item.uid(), item.user_name()})) {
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
  // The storage goes too: a map keeps no snapshot's worth of records
  // between snapshots.
  std::vector<NodeRecord>().swap(m_snapshotNodes);
  m_snapshotPids.reset();
  m_snapshotDropped = false;
}

bool NodeMap::takeSnapshotItem(NodeRecord record) {
  if (!m_snapshotPids && m_snapshotNodes.size() >= kMaxNodes) {
    m_snapshotPids = std::make_unique<std::unordered_set<std::string>>();
    m_snapshotPids->reserve(m_snapshotNodes.size());
    for (const NodeRecord& r : m_snapshotNodes) m_snapshotPids->insert(r.pid);
  }
  if (m_snapshotPids) {
    if (m_snapshotPids->count(record.pid)) return true;  // a repeat: the first item stays
    if (m_snapshotPids->size() >= kMaxNodes) return false;
    m_snapshotPids->insert(record.pid);
  }
  m_snapshotNodes.push_back(std::move(record));
  return true;
}

namespace {

// A snapshot item where it is held: in a kept fragment or in the last one.
struct ItemRef {
  const std::string* pid;
  uint64_t nodeId;
  const std::string* uid;
  const std::string* uname;
};

bool sameRecord(const NodeRecord& r, const ItemRef& item) {
  return r.node_id == item.nodeId && r.uid == *item.uid && r.uname == *item.uname;
}

}  // namespace

// One lookup by pid per snapshot item: a known pid takes the item's record
// and is marked seen, the unmarked pids are the leaves, the rest joins.
NodeInfoMap NodeMap::reconcileSnapshot(const dsmsg::NodeMapSnapshot* last) {
  NodeInfoMap result;
  const size_t items = m_snapshotNodes.size() + (last ? static_cast<size_t>(last->items_size()) : 0);
  NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapSnapshot end, size before update: " << m_pidNodes.size()
                                                                               << ", snapshot size: " << items);
  if (++m_reconciliation == 0) {
    // Wrapped: no entry may look seen by this reconciliation.
    for (auto& entry : m_pidNodes) entry.second.seen = 0;
    m_reconciliation = 1;
  }
  const uint32_t mark = m_reconciliation;
  std::vector<ItemRef> fresh;
  auto update = [&](const ItemRef& item) {
    auto it = m_pidNodes.find(*item.pid);
    if (it == m_pidNodes.end()) {
      fresh.push_back(item);
      return;
    }
    PidNode& known = it->second;
    if (known.seen == mark) return;  // a repeat: the first item stays
    known.seen = mark;
    if (!sameRecord(*known.record, item))
      known.record = std::make_shared<const NodeRecord>(NodeRecord{it->first, item.nodeId, *item.uid, *item.uname});
    // The node id's entry may hold another record (a node id taken over).
    Record& byId = m_nodes[item.nodeId];
    if (byId != known.record) byId = known.record;
    logNode("NodeMap::handleNodeMapSnapshot, update node, pid: ", *known.record);
  };
  for (const NodeRecord& r : m_snapshotNodes) update(ItemRef{&r.pid, r.node_id, &r.uid, &r.uname});
  if (last)
    for (const auto& i : last->items()) update(ItemRef{&i.pid(), i.node_id(), &i.uid(), &i.user_name()});

  size_t removed = 0;
  for (auto it = m_pidNodes.begin(); it != m_pidNodes.end();) {
    if (it->second.seen == mark || it->first == m_pid) {
      ++it;
      continue;
    }
    const NodeRecord& gone = *it->second.record;
    logNode("NodeMap::handleNodeMapSnapshot, remove node, pid: ", gone);
    result.emplace(gone.node_id, NodeInfo{1, gone.pid, gone.uid, gone.uname});
    m_nodes.erase(gone.node_id);
    it = m_pidNodes.erase(it);
    ++removed;
  }

  m_pidNodes.reserve(m_pidNodes.size() + fresh.size());
  m_nodes.reserve(m_nodes.size() + fresh.size());
  size_t added = 0;
  for (const ItemRef& item : fresh) {
    auto [it, inserted] = m_pidNodes.try_emplace(*item.pid);
    if (!inserted) continue;  // a repeat of a pid new to the map
    ++added;
    it->second.record = std::make_shared<const NodeRecord>(NodeRecord{it->first, item.nodeId, *item.uid, *item.uname});
    const NodeRecord& joined = *it->second.record;
    logNode("NodeMap::handleNodeMapSnapshot, add node, pid: ", joined);
    m_nodes[joined.node_id] = it->second.record;
    if (joined.pid != m_pid) result.emplace(joined.node_id, NodeInfo{0, joined.pid, joined.uid, joined.uname});
  }
  NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapSnapshot,add: " << added << ",remove: " << removed
                                                            << ", size after update: " << m_pidNodes.size()
                                                            << ", res: " << result.size());
  return result;
}

uint64_t NodeMap::getNodeIdByPid(const std::string& pid) const {
  auto it = m_pidNodes.find(pid);
  return it == m_pidNodes.end() ? 0 : it->second.record->node_id;
}

std::string NodeMap::getPidByNodeId(uint64_t nodeId) const {
  auto it = m_nodes.find(nodeId);
  return it == m_nodes.end() ? std::string() : it->second->pid;
}

std::optional<NodeRecord> NodeMap::findNode(uint64_t nodeId) const {
  auto it = m_nodes.find(nodeId);
  if (it == m_nodes.end()) return std::nullopt;
  return *it->second;
}

void NodeMap::clear() {
  m_nodes.clear();
  m_pidNodes.clear();
  dropSnapshot();
}

}  // namespace velaRtc_ds
