// Remote control ("rmcc") as the conference client sees it: the manager, its
// handler, the remote channels and their factory live in sdk/base/rmcc; the
// client keeps its own names for them here. The remote-control peer
// connection channel's interface is in conference_peer_connection_channel.h.
#pragma once

#include "sdk/base/rmcc/remote_channel.h"
#include "sdk/base/rmcc/rmcc_manager_interface.h"

namespace zuv::conference {

using zuv::base::MouseCursorIcon;
using zuv::base::MouseCursorInfo;
using zuv::base::MouseCursorPosition;
using zuv::base::RemoteChannel;
using zuv::base::RemoteChannelFactory;
using zuv::base::RmccManager;

using zuv::base::kRmccNoHandler;
using zuv::base::kRmccNoManager;
using zuv::base::kRmccNotEnabled;
using zuv::base::kRmccOk;

}  // namespace zuv::conference
