// Node identifiers of the data-sync service: a 64-bit address of a control
// (server) or terminal (client) node, with a session endpoint in its low
// byte; values below 256 are channels.
//
//   bits  0-7   endpoint          bits 40     second-level flag
//   bits  8-19  terminal index    bits 41     control flag
//   bits 20-29  second-level idx  bits 42-53  selector (not identity)
//   bits 30-39  first-level idx   bits 54-57  marker (identity)
//
// Pure functions, callable from any thread. The checks log refused ids at
// level 2 under the tag "velaRtc_hx.nodeid".
#pragma once

#include <stdint.h>

namespace velaRtc_ds {

enum NodeIdType : int { kUnknownId = 0, kControlNodeId = 1, kTerminalNodeId = 2, kChannelId = 3 };
enum NodeRelation : int { kUnknown = 0, kRemoteNode = 1, kParentNode = 2, kLocalNode = 3, kChildNode = 4 };

inline constexpr uint64_t kEndpointMask = 0xffULL;
inline constexpr uint64_t kTerminalMask = 0xfff00ULL;
inline constexpr uint64_t kSecondLevelMask = 0x3ff00000ULL;
inline constexpr uint64_t kFirstLevelMask = 0xffc0000000ULL;
inline constexpr uint64_t kPathMask = 0xffffffff00ULL;  // the three indexes
inline constexpr uint64_t kSecondLevelFlag = 1ULL << 40;
inline constexpr uint64_t kControlFlag = 1ULL << 41;
inline constexpr uint64_t kSelectorMask = 0xfffULL << 42;
inline constexpr uint64_t kMarkerMask = 0xfULL << 54;
inline constexpr uint64_t kNodePartMask = 0x3c003ffffffff00ULL;  // bits 8-41 and 54-57
inline constexpr uint64_t kRootNodeId = kControlFlag;            // selector 0, endpoint 0

constexpr uint32_t getEndpoint(uint64_t id) { return static_cast<uint32_t>(id & kEndpointMask); }
constexpr uint64_t clearEndpoint(uint64_t id) { return id & ~kEndpointMask; }
// Callers pass endpoints below 256; the value is not masked.
constexpr uint64_t withEndpoint(uint64_t id, uint32_t endpoint) { return clearEndpoint(id) | endpoint; }
constexpr uint32_t getTerminalIndex(uint64_t id) { return static_cast<uint32_t>((id & kTerminalMask) >> 8); }
constexpr uint32_t getSecondLevel(uint64_t id) { return static_cast<uint32_t>((id & kSecondLevelMask) >> 20); }
constexpr uint32_t getFirstLevel(uint64_t id) { return static_cast<uint32_t>((id & kFirstLevelMask) >> 30); }
constexpr bool hasSecondLevel(uint64_t id) { return (id & kSecondLevelFlag) != 0; }
constexpr uint32_t getSelector(uint64_t id) { return static_cast<uint32_t>((id & kSelectorMask) >> 42); }
constexpr uint64_t clearSelector(uint64_t id) { return id & ~kSelectorMask; }
// Callers pass selectors below 4096; the value is not masked.
constexpr uint64_t withSelector(uint64_t id, uint32_t selector) {
  return clearSelector(id) | (static_cast<uint64_t>(selector) << 42);
}
constexpr uint32_t getMarker(uint64_t id) { return static_cast<uint32_t>((id & kMarkerMask) >> 54); }
constexpr uint64_t addMarker(uint64_t id, uint32_t marker) { return id | (static_cast<uint64_t>(marker & 0xf) << 54); }
constexpr uint64_t clearMarker(uint64_t id) { return id & ~kMarkerMask; }
// The bits that node identity compares.
constexpr uint64_t nodePart(uint64_t id) { return id & kNodePartMask; }
constexpr uint64_t makeRootNodeId(uint32_t selector) {
  return (static_cast<uint64_t>(selector & 0xfff) << 42) | kControlFlag;
}
constexpr bool isRootNodeId(uint64_t id) { return (id & 0x3ffffffff00ULL) == kControlFlag; }

// Builders over an existing control id; the new index's bits must be zero.
constexpr uint64_t makeFirstLevelId(uint64_t id, uint32_t index, uint32_t selector) {
  return withSelector(id | (static_cast<uint64_t>(index) << 30), selector);
}
constexpr uint64_t makeSecondLevelId(uint64_t id, uint32_t index, uint32_t selector) {
  return withSelector(id | kSecondLevelFlag | (static_cast<uint64_t>(index) << 20), selector);
}
constexpr uint64_t makeTerminalId(uint64_t id, uint32_t index, uint32_t selector) {
  return withSelector((id | (static_cast<uint64_t>(index) << 8)) & ~kControlFlag, selector);
}
constexpr uint64_t firstLevelAncestor(uint64_t id) {
  return (id & (kFirstLevelMask | 0xffc0000000000000ULL)) | kControlFlag;
}

// True for an id below 256 and for one whose two flags follow their indexes.
bool isValidId(uint64_t id);
NodeIdType getIdType(uint64_t id);
// Both valid and equal in the identity bits.
bool isSameNode(uint64_t a, uint64_t b);
// What a is, seen from b (selectors ignored; b is not validated).
NodeRelation getNodeRelation(uint64_t a, uint64_t b);
// b is the parent of a.
bool isParentNodeId(uint64_t a, uint64_t b);
// b is a control ancestor of a.
bool isAncestorNodeId(uint64_t a, uint64_t b);
// The node below b on the way down to a (b an ancestor of a).
uint64_t nextHopNodeId(uint64_t a, uint64_t b);
// The server directly above id, in the given selector; 0 for an invalid id
// and for a root.
uint64_t extractParentNodeId(uint64_t id, uint32_t parentSelector);

const char* nodeIdTypeName(int kind);
const char* nodeRelationName(int relation);

}  // namespace velaRtc_ds
