#include "link_client/data_sync/node_map.h"

#include <set>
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
  m_pidNodes[record.pid] = record;
  const uint64_t id = record.node_id;
  m_nodes[id] = std::move(record);
  return fresh;
}

bool NodeMap::removeNode(uint64_t nodeId) {
  auto it = m_nodes.find(nodeId);
  if (it == m_nodes.end()) {
    NM_LOG(kDsLogWarn, "NodeMap::removeNode, node_id: " << nodeId << " not exists");
    return false;
  }
  NM_LOG(kDsLogInfo, "NodeMap::removeNode, node_id: " << nodeId << ", pid:" << it->second.pid << ", uid:"
                                                      << it->second.uid << ", uname:" << it->second.uname);
  m_pidNodes.erase(it->second.pid);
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
  NodeInfoMap result;
  if (msg.body_case() != dsmsg::Message::kNodeMapSnapshot) {
    NM_LOG(kDsLogError, "NodeMap::handleNodeMapSnapshot,invalid message");
    return result;
  }
  const auto& snap = msg.node_map_snapshot();
  if (snap.snapshot_start()) {
    NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapSnapshot, start");
    m_snapshotNodes.clear();
    m_snapshotDropped = false;
  }
  if (!m_snapshotDropped) {
    m_snapshotNodes.reserve(m_snapshotNodes.size() + static_cast<size_t>(snap.items_size()));
    for (const auto& item : snap.items()) {
      if (m_snapshotNodes.size() >= kMaxNodes && !m_snapshotNodes.count(item.pid())) {
        NM_LOG(kDsLogError, "NodeMap::handleNodeMapSnapshot, snapshot too large, dropped, max: " << kMaxNodes);
        m_snapshotNodes.clear();
        m_snapshotDropped = true;
        break;
      }
      m_snapshotNodes.try_emplace(item.pid(), NodeRecord{item.pid(), item.node_id(), item.uid(), item.user_name()});
    }
  }
  if (!snap.snapshot_end()) return result;
  if (m_snapshotDropped) {
    // The whole snapshot is ignored; the map stays as it was.
    m_snapshotDropped = false;
    m_snapshotNodes.clear();
    return result;
  }

  NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapSnapshot end, size before update: " << m_pidNodes.size()
                                                                               << ", snapshot size: "
                                                                               << m_snapshotNodes.size());
  std::map<std::string, uint64_t> removals;
  for (auto& [pid, stored] : m_pidNodes) {
    auto snapIt = m_snapshotNodes.find(pid);
    if (snapIt != m_snapshotNodes.end()) {
      stored = std::move(snapIt->second);
      m_snapshotNodes.erase(snapIt);
      m_nodes[stored.node_id] = stored;
      logNode("NodeMap::handleNodeMapSnapshot, update node, pid: ", stored);
    } else if (pid != m_pid) {
      logNode("NodeMap::handleNodeMapSnapshot, remove node, pid: ", stored);
      removals.emplace(pid, stored.node_id);
      result.emplace(stored.node_id, NodeInfo{1, stored.pid, stored.uid, stored.uname});
    }
  }
  for (const auto& [pid, nodeId] : removals) {
    m_pidNodes.erase(pid);
    m_nodes.erase(nodeId);
  }
  const size_t added = m_snapshotNodes.size();
  for (auto& [pid, fresh] : m_snapshotNodes) {
    logNode("NodeMap::handleNodeMapSnapshot, add node, pid: ", fresh);
    m_nodes[fresh.node_id] = fresh;
    if (pid != m_pid) result.emplace(fresh.node_id, NodeInfo{0, fresh.pid, fresh.uid, fresh.uname});
    m_pidNodes[pid] = std::move(fresh);
  }
  NM_LOG(kDsLogInfo, "NodeMap::handleNodeMapSnapshot,add: " << added << ",remove: " << removals.size()
                                                            << ", size after update: " << m_pidNodes.size()
                                                            << ", res: " << result.size());
  m_snapshotNodes.clear();
  return result;
}

uint64_t NodeMap::getNodeIdByPid(const std::string& pid) const {
  auto it = m_pidNodes.find(pid);
  return it == m_pidNodes.end() ? 0 : it->second.node_id;
}

std::string NodeMap::getPidByNodeId(uint64_t nodeId) const {
  auto it = m_nodes.find(nodeId);
  return it == m_nodes.end() ? std::string() : it->second.pid;
}

std::optional<NodeRecord> NodeMap::findNode(uint64_t nodeId) const {
  auto it = m_nodes.find(nodeId);
  if (it == m_nodes.end()) return std::nullopt;
  return it->second;
}

void NodeMap::clear() {
  m_nodes.clear();
  m_pidNodes.clear();
  m_snapshotNodes.clear();
  m_snapshotDropped = false;
}

}  // namespace velaRtc_ds
