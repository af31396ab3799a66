// SubscriptionSsrcPool: the downlink channel's pool of subscription ssrcs.
// The server gives every client a private range at join (a base with its
// top bit set and a size mask 2^k - 1); the downlink asks the server to
// forward each subscribed video under ssrcs drawn from that range
// ("subSsrcGroup"), so forwarded videos never collide on the connection.
// The pool hands out candidates in a cycle over the range and keeps the set
// of ssrcs that subscriptions hold until they end.
//
// Threads: the channel's SDK thread "zuv-sdk-main" only; no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <unordered_set>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"

namespace zuv::conference {

// Most candidates one draw tries, whatever the size of the range.
inline constexpr uint32_t kMaxSubSsrcCandidates = 10000;

class SubscriptionSsrcPool {
 public:
  // `owner`: the channel, named at the start of the pool's log lines (none
  // when null).
  explicit SubscriptionSsrcPool(const void* owner = nullptr) : owner_(owner) {}

  // The range [base, base + mask]; 0 for either: no pool (every draw gives
  // 0). The cursor and the ssrcs in use stay.
  void SetRange(uint32_t base, uint32_t mask) {
    sub_ssrc_base_ = base;
    sub_ssrc_mask_ = mask;
  }
  bool HasRange() const { return sub_ssrc_base_ != 0 && sub_ssrc_mask_ != 0; }

  // The next free ssrc of the range, 0 when there is no range or none of at
  // most kMaxSubSsrcCandidates candidates is free (logged at error level).
  // Every candidate tried advances the cursor, so consecutive draws give
  // consecutive values even before they are marked in use. The drawn ssrc
  // is not marked in use.
  uint32_t GenerateSubSsrc();

  // Marks (releases) the non-zero ssrcs of the group; an ssrc already in use
  // (not in use) is left as it is.
  void UseSubSsrcGroup(const SsrcTriple& group);
  void UnuseSubSsrcGroup(const SsrcTriple& group);
  // Every group of a subscription record (video track label -> group), as
  // when a record goes without its groups having been released one by one.
  void UnuseSubSsrcGroups(const std::map<std::string, SsrcTriple>& groups);

  bool InUse(uint32_t ssrc) const { return sub_ssrcs_in_use_.count(ssrc) != 0; }
  size_t InUseCount() const { return sub_ssrcs_in_use_.size(); }
  uint32_t cursor() const { return sub_ssrc_cursor_; }
  uint32_t base() const { return sub_ssrc_base_; }
  uint32_t mask() const { return sub_ssrc_mask_; }
  // The teardown empties the set.
  void Clear() { sub_ssrcs_in_use_.clear(); }

 private:
  const void* const owner_;
  uint32_t sub_ssrc_base_ = 0;
  uint32_t sub_ssrc_mask_ = 0;
  // Counts every candidate ever tried (wrapping); never goes back.
  uint32_t sub_ssrc_cursor_ = 0;
  std::unordered_set<uint32_t> sub_ssrcs_in_use_;
};

}  // namespace zuv::conference
