/*
 * Classifies 64-bit node ids and answers tree questions about pairs of them by masking and
 * comparing bits; nothing is stored, and refused ids are logged. isValidId is the gate for
 * getIdType, isSameNode, extractParentNodeId and the first argument of getNodeRelation. The
 * ancestor, parent and next-hop functions do not validate their arguments, so a caller that needs
 * valid ids checks them first.
 */
#include "link_client/data_sync/node_id.h"

#include "link_client/data_sync/ds_logger.h"

namespace velaRtc_ds {

namespace {

constexpr uint64_t upper(uint64_t id) { return id & kPathMask; }
constexpr uint64_t kLevelsMask = kFirstLevelMask | kSecondLevelMask;  // bits 20-39

}  // namespace

bool isValidId(uint64_t id) {
  if (id < 256) return true;
  const bool control = (id & kControlFlag) != 0;
  const bool noTerminal = (id & kTerminalMask) == 0;
  // A valid id has either the control flag or a terminal index, never both or neither: 256 is
  // terminal 1, while 0x100000 has neither and is refused.
  if (control != noTerminal) {
    DS_LOG_FREE(kTagNodeId, kDsLogWarn, "isValidId(1),b1=" << control << ",b2=" << noTerminal << ",id=" << id);
    return false;
  }
  const bool second = (id & kSecondLevelFlag) != 0;
  const bool noSecond = (id & kSecondLevelMask) == 0;
  if (second == noSecond) {
    DS_LOG_FREE(kTagNodeId, kDsLogWarn, "isValidId(2),b1=" << second << ",b2=" << noSecond << ",id=" << id);
    return false;
  }
  return true;
}

NodeIdType getIdType(uint64_t id) {
  // Channels come first: they pass isValidId without a control flag and would otherwise be
  // reported as terminals.
  if (id < 256) return kChannelId;
  if (!isValidId(id)) return kUnknownId;
  return (id & kControlFlag) ? kControlNodeId : kTerminalNodeId;
}

bool isSameNode(uint64_t a, uint64_t b) {
  if (!isValidId(a) || !isValidId(b)) return false;
  return ((a ^ b) & kNodePartMask) == 0;
}

bool isAncestorNodeId(uint64_t a, uint64_t b) {
  if ((b & kControlFlag) == 0) return false;
  // Equal paths keep a node from being its own ancestor; an empty path in a means a root or a
  // channel, with nothing above it.
  if (upper(a) == upper(b) || upper(a) == 0) return false;
  if (upper(b) == 0) return true;
  if (upper(b) == (a & kLevelsMask)) return true;
  return upper(b) == (a & kFirstLevelMask);
}

bool isParentNodeId(uint64_t a, uint64_t b) {
  if ((b & kControlFlag) == 0) return false;
  if (upper(a) == upper(b) || upper(a) == 0) return false;
  // Matches a terminal to its own server. A second-level server still has its own index in this
  // mask, so the next test handles it.
  if (upper(b) == (a & kLevelsMask)) return true;
  if (upper(b) == (a & kFirstLevelMask) && (a & kTerminalMask) == 0) return true;
  if (upper(b) != 0) return false;
  return (a & 0x3fffff00ULL) == 0;  // bits 8-29
}

uint64_t nextHopNodeId(uint64_t a, uint64_t b) {
  if (isParentNodeId(a, b)) return a;
  // Seen from the root, the way to a second-level server or its terminals starts at the
  // first-level server. That hop gets marker 1, as in extractParentNodeId, because isSameNode
  // compares markers.
  if (hasSecondLevel(a) && isRootNodeId(b)) {
    uint64_t hop = a & ~(kTerminalMask | kSecondLevelMask | kSecondLevelFlag | kMarkerMask);
    return addMarker(hop | kControlFlag, 1);
  }
  return (a & ~kTerminalMask) | kControlFlag;
}

NodeRelation getNodeRelation(uint64_t a, uint64_t b) {
  if (a < 256 || !isValidId(a)) return kUnknown;
  a = clearSelector(a);
  b = clearSelector(b);
  // The marker still counts here: equal paths with different markers fall through to kRemoteNode.
  if (clearEndpoint(a) == clearEndpoint(b)) return kLocalNode;
  if (isAncestorNodeId(a, b)) return kChildNode;
  if (isAncestorNodeId(b, a)) return kParentNode;
  return kRemoteNode;
}

uint64_t extractParentNodeId(uint64_t id, uint32_t parentSelector) {
  if (!isValidId(id)) {
    DS_LOG_FREE(kTagNodeId, kDsLogWarn,
                "extractParentNodeId, invalid id, id=" << id << ",parent_cluster_id=" << parentSelector);
    return 0;
  }
  if ((id & 0x3ffffffff00ULL) == kControlFlag) {
    DS_LOG_FREE(kTagNodeId, kDsLogWarn,
                "extractParentNodeId,top has not parent, id=" << id << ",parent_cluster_id=" << parentSelector);
    return 0;
  }
  const bool control = (id & kControlFlag) != 0;
  const bool second = (id & kSecondLevelFlag) != 0;
  // The endpoint carries over to the parent: channel 0x42 gives the root with endpoint 0x42.
  uint64_t parent = kControlFlag | (id & kEndpointMask);
  if (control && !second) {
    // A first-level server: the root.
  } else if (control && second) {
    parent |= (id & kFirstLevelMask) | (1ULL << 54);
  } else if (!second) {
    parent |= id & (kMarkerMask | kFirstLevelMask);
  } else {
    parent |= (id & (kMarkerMask | kLevelsMask)) | kSecondLevelFlag;
  }
  return withSelector(parent, parentSelector);
}

const char* nodeIdTypeName(int kind) {
  switch (kind) {
    case kControlNodeId: return "kControlNodeId";
    case kTerminalNodeId: return "kTerminalNodeId";
    case kChannelId: return "kChannelId";
    default: return "kUnknownId";
  }
}

const char* nodeRelationName(int relation) {
  switch (relation) {
    case kRemoteNode: return "kRemoteNode";
    case kParentNode: return "kParentNode";
    case kLocalNode: return "kLocalNode";
    case kChildNode: return "kChildNode";
    default: return "kUnknown";
  }
}

}  // namespace velaRtc_ds
