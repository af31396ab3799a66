/*
 * Draws walk the range in a circle: the cursor is masked into an offset, and the first candidate
 * that is neither zero nor held is returned. A draw reserves nothing, so the caller has to pass
 * its ssrcs to UseSubSsrcGroup before the cursor comes round again, and release the same group
 * when the subscription ends.
 */
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_ssrc_pool.h"

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_internal.h"

namespace zuv::conference {

uint32_t SubscriptionSsrcPool::GenerateSubSsrc() {
  if (!HasRange()) return 0;
  // mask + 1 wraps to 0 for a mask of all ones: the cap bounds that range too.
  const uint32_t size = sub_ssrc_mask_ + 1;
  const uint32_t allowed = size == 0 || size > kMaxSubSsrcCandidates ? kMaxSubSsrcCandidates : size;
  for (uint32_t tried = 0; tried < allowed; ++tried) {
    // A mask of the form 2^k - 1 acts as a modulo: with mask 3 and cursor 5 the offset is 1.
    const uint32_t candidate = sub_ssrc_base_ + (sub_ssrc_cursor_ & sub_ssrc_mask_);
    ++sub_ssrc_cursor_;
    if (candidate != 0 && sub_ssrcs_in_use_.count(candidate) == 0) return candidate;
  }
  VELA_LOG(ERROR) << LogPrefix(owner_) << "GenerateSubSsrc failed, inuse_count: " << sub_ssrcs_in_use_.size();
  return 0;
}

void SubscriptionSsrcPool::UseSubSsrcGroup(const SsrcTriple& group) {
  for (uint32_t ssrc : {group.ssrc, group.rtx_ssrc, group.fec_ssrc}) {
    if (ssrc != 0) sub_ssrcs_in_use_.insert(ssrc);
  }
  VELA_LOG(INFO) << LogPrefix(owner_) << "UseSubSsrcGroup: [" << group.ssrc << "," << group.rtx_ssrc << ","
                 << group.fec_ssrc << "], inuse_count: " << sub_ssrcs_in_use_.size();
}

void SubscriptionSsrcPool::UnuseSubSsrcGroup(const SsrcTriple& group) {
  for (uint32_t ssrc : {group.ssrc, group.rtx_ssrc, group.fec_ssrc}) {
    // The set keeps no counts: one release frees the ssrc, however many groups were marked with
    // it.
    if (ssrc != 0) sub_ssrcs_in_use_.erase(ssrc);
  }
  VELA_LOG(INFO) << LogPrefix(owner_) << "UnuseSubSsrcGroup: [" << group.ssrc << "," << group.rtx_ssrc << ","
                 << group.fec_ssrc << "], inuse_count: " << sub_ssrcs_in_use_.size();
}

void SubscriptionSsrcPool::UnuseSubSsrcGroups(const std::map<std::string, SsrcTriple>& groups) {
  for (const auto& [label, group] : groups) UnuseSubSsrcGroup(group);
}

}  // namespace zuv::conference
