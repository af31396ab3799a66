// NodeMap: the known nodes of one session (or of the switcher level), by
// node id and by pid. It applies the service's node-map updates and
// snapshots (which may span several messages) and returns the joins and
// leaves of other pids. No lock of its own: the owner serialises every call.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "link_client/ds_interfaces.h"

namespace dsmsg {
class Message;
class NodeMapSnapshot;
}

namespace velaRtc_ds {

struct NodeRecord {
  std::string pid;
  uint64_t node_id = 0;
  std::string uid;
  std::string uname;
};

// Joins (action 0) and leaves (action 1) by increasing node id; the first
// event of a node id stays.
using NodeInfoMap = std::map<uint64_t, NodeInfo>;

// Sender names for nodes that need no entry in a node map.
extern const char* const kTopServerName;  // "TopServer"
extern const char* const kServerName;     // "Server"
extern const char* const kUnknownName;    // "Unknown"

class NodeMap {
 public:
  // Bound on the nodes a map holds and on the items of one snapshot; a
  // larger snapshot is dropped, a join beyond it refused (error line each).
  static constexpr size_t kMaxNodes = 100000;

  NodeMap() = default;

  // Owner identity, shown in every line; joins and leaves of `pid` are
  // applied but never reported.
  void setOwner(int32_t type, std::string id, std::string pid);
  void setPid(std::string pid);

  // True when the node id was new.
  bool addNode(NodeRecord record);
  // False when the node id is unknown.
  bool removeNode(uint64_t nodeId);
  NodeInfoMap handleNodeMapUpdate(const dsmsg::Message& msg);
  NodeInfoMap handleNodeMapSnapshot(const dsmsg::Message& msg);
  uint64_t getNodeIdByPid(const std::string& pid) const;
  std::string getPidByNodeId(uint64_t nodeId) const;
  std::optional<NodeRecord> findNode(uint64_t nodeId) const;
  void clear();

  size_t size() const { return m_pidNodes.size(); }
  size_t nodeCount() const { return m_nodes.size(); }
  // Items of the snapshot being received (a repeated pid may count twice
  // until the snapshot nears the bound).
  size_t snapshotSize() const { return m_snapshotNodes.size(); }

 private:
  // Records are shared by the two indexes and replaced whole, never changed
  // in place: a member a snapshot confirms unchanged costs no write.
  using Record = std::shared_ptr<const NodeRecord>;
  // A pid's record and the reconciliation that last found it in a snapshot.
  struct PidNode {
    Record record;
    uint32_t seen = 0;
  };

  const std::string& ownerSuffix() const;
  void logNode(const char* what, const NodeRecord& record) const;
  // Appends a received snapshot item; false when the snapshot outgrew
  // kMaxNodes distinct pids.
  bool takeSnapshotItem(NodeRecord record);
  void dropSnapshot();
  // The kept fragments, then the items of `last` when it is given (the
  // last fragment is read in place, not copied).
  NodeInfoMap reconcileSnapshot(const dsmsg::NodeMapSnapshot* last);

  int32_t m_type = -1;
  std::string m_id;
  std::string m_pid;
  std::unordered_map<uint64_t, Record> m_nodes;
  std::unordered_map<std::string, PidNode> m_pidNodes;
  // The fragments before the last, in arrival order; the first item of a
  // pid counts. Their pids are indexed only once they hold kMaxNodes items,
  // where the bound needs distinct pids: below that the reconciliation
  // skips repeats.
  std::vector<NodeRecord> m_snapshotNodes;
  std::unique_ptr<std::unordered_set<std::string>> m_snapshotPids;
  uint32_t m_reconciliation = 0;
  // The snapshot being received outgrew kMaxNodes: its fragments are
  // ignored until the next first or last fragment.
  bool m_snapshotDropped = false;
  // ",type:..,id:..,m_pid:..", built on first use.
  mutable std::string m_suffix;
  mutable std::string m_prefix;  // "[<address>] "
};

}  // namespace velaRtc_ds
