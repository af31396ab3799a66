// The link client as the target of the data-sync adapters: its listener,
// data-sync channels and message groups presented as DsLinkTarget,
// DsChannelTarget and DsMsgGroupTarget, so that DsClientProxy can wrap a real
// mvx::LinkClient.
//
// The link client keeps one channel per session and one group per id, each
// with a single listener slot. Several targets may stand for one channel or
// group (two sessions of the same key, two lookups of one group): each
// target has a listener of its own, one shared registration with the link
// object fans the events out to the live targets, and withdrawing one
// target's listener leaves the others' alone.
//
// Threads: every operation may be called on any thread. Events arrive on the
// link client's and data-sync client's threads, with the link object's own
// lock taken; a target calls its listener with its own lock taken, and its
// SetListener takes that lock, so once SetListener has returned on a thread
// other than the delivering one the old listener gets no further event.
#pragma once

#include <memory>

#include "link_client/link_client.h"
#include "sdk/conference/protector/data_sync_adapter.h"

namespace zuv::conference {

// The target over `link`, registered as its listener for the target's whole
// life (the link client has one listener slot: the target is the only one).
// Holds `link`. Null when `link` is null.
std::shared_ptr<DsLinkTarget> MakeLinkClientTarget(std::shared_ptr<mvx::LinkClient> link);

// DsClientProxy over MakeLinkClientTarget(link); null when `link` is null.
std::shared_ptr<DsClientProxy> MakeLinkClientProxy(std::shared_ptr<mvx::LinkClient> link);

}  // namespace zuv::conference
