// NodeMap: the known nodes of one session (or of the switcher level), by
// node id and by pid. It applies the service's node-map updates and
// snapshots (which may span several messages) and returns the joins and
// leaves of other pids. No lock of its own: the owner serialises every call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

  size_t size() const { return m_pidIndex.size(); }
  size_t nodeCount() const { return m_nodeIndex.size(); }
  // Items of the snapshot being received (a repeated pid that is not yet
  // in the map may count twice until the snapshot nears the bound).
  size_t snapshotSize() const { return m_staged.size(); }

 private:
  // An open-addressing index from a key to a slot. Each cell packs the key's
  // 32-bit hash and the slot number + 1 (0: empty); the key itself is read
  // from the slot, so a lookup costs one probe run and one key
  // compare, and the index allocates only when it grows.
  class SlotIndex {
   public:
    static constexpr size_t kMiss = SIZE_MAX;
    // The cell holding the slot for which match(slot) holds, or kMiss.
    template <class Match>
    size_t find(uint32_t hash, const Match& match) const;
    uint32_t slotAt(size_t cell) const { return static_cast<uint32_t>(m_cells[cell]) - 1; }
    void setSlot(size_t cell, uint32_t slot);
    // Adds an entry for a key that is not in the index.
    void insert(uint32_t hash, uint32_t slot);
    void eraseAt(size_t cell);
    // Room for n entries without growing.
    void reserve(size_t n);
    void clear();
    size_t size() const { return m_count; }

   private:
    void rehash(size_t cells);
    std::vector<uint64_t> m_cells;
    size_t m_count = 0;
  };

  // One stored record. The pid index refers to it when `inPid` is set, the
  // node-id index (under record.node_id) when `inNode` is set; a slot neither
  // refers to is free. A record is changed in place unless the node-id index
  // must keep its former values (the pid moved to another node id).
  struct Slot {
    NodeRecord record;
    uint32_t pidHash = 0;
    uint32_t seen = 0;    // the reconciliation that last found its pid
    uint32_t staged = 0;  // the snapshot whose kept fragments named its pid
    bool inPid = false;
    bool inNode = false;
    bool free = false;  // on m_freeSlots
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  const std::string& ownerSuffix() const;
  void logNode(const char* what, const NodeRecord& record) const;
  // Appends a received snapshot item; false when the snapshot outgrew
  // kMaxNodes distinct pids.
  bool takeSnapshotItem(const std::string& pid, uint64_t nodeId, const std::string& uid, const std::string& uname);
  void dropSnapshot();
  // The staged items of the kept fragments, then the items of `last` when
  // it is given (the last fragment is read in place, not copied).
  NodeInfoMap reconcileSnapshot(const dsmsg::NodeMapSnapshot* last);

  // A slot to fill (a free one, lowest first after a reconciliation, or a
  // new one at the end); may move m_slots.
  uint32_t allocSlot();
  void releaseIfUnused(uint32_t slot);
  uint32_t findPid(const std::string& pid, uint32_t hash) const;
  uint32_t findNodeSlot(uint64_t nodeId) const;
  // The pid index entry of slot.record.pid now refers to `slot`.
  void indexPid(uint32_t slot);
  void unindexPid(const std::string& pid, uint32_t hash);
  // The node-id index entry of slot.record.node_id now refers to `slot`.
  void indexNode(uint32_t slot);
  void unindexNode(uint64_t nodeId);

  int32_t m_type = -1;
  std::string m_id;
  std::string m_pid;
  // Records in dense storage, filled in snapshot order: a snapshot that
  // lists the members as the last one did is reconciled in one sequential
  // pass, each item compared with the slot after the previous match, and
  // the indexes are touched only for what changed.
  // Fixed blocks: growing never moves the stored records.
  static constexpr uint32_t kBlockShift = 9;
  static constexpr uint32_t kBlockSlots = 1u << kBlockShift;
  Slot& slot(uint32_t s) { return m_blocks[s >> kBlockShift][s & (kBlockSlots - 1)]; }
  const Slot& slot(uint32_t s) const { return m_blocks[s >> kBlockShift][s & (kBlockSlots - 1)]; }
  std::vector<std::unique_ptr<Slot[]>> m_blocks;
  uint32_t m_slotCount = 0;
  std::vector<uint32_t> m_freeSlots;
  SlotIndex m_pidIndex;
  SlotIndex m_nodeIndex;
  // The items of the fragments before the last, in arrival order. An item
  // that names a known pid with its stored values is kept as that pid's
  // slot (the slot is marked, so a repeat is skipped: the first item of a
  // pid counts); any other is copied into m_snapshotNodes. While a snapshot
  // is staged, freed slots wait in m_deferredSlots, so a staged slot keeps
  // its record whatever updates arrive between the fragments. The staged
  // pids are indexed only once they are kMaxNodes, where the bound needs
  // distinct pids: below that the reconciliation skips repeats.
  struct Staged {
    uint32_t slot;    // kNoSlot: the item is m_snapshotNodes[record]
    uint32_t record;
  };
  std::vector<Staged> m_staged;
  std::deque<NodeRecord> m_snapshotNodes;  // by blocks: never moved whole
  std::vector<uint32_t> m_deferredSlots;
  bool m_staging = false;
  uint32_t m_snapshotSerial = 1;
  uint32_t m_stageNext = 0;  // the slot after the previous staged match
  std::unique_ptr<std::unordered_set<std::string>> m_snapshotPids;
  uint32_t m_reconciliation = 0;
  // The snapshot being received outgrew kMaxNodes: its fragments are
  // ignored until the next first or last fragment.
  bool m_snapshotDropped = false;
  // ",type:..,id:..,m_pid:..", built on first use.
  mutable std::string m_suffix;
  mutable std::string m_prefix;  // "[<address>] "
  mutable std::string m_line;    // the per-node line, reused
};

}  // namespace velaRtc_ds
