// How the conference client makes its signalling channel: the signal-client
// channel (the default, "signal_support_transaction") or the socket.io
// channel, both recording into the conference statistics behind the client's
// statistics interface.
#pragma once

#include <memory>

#include "sdk/conference/client/conference_client_collaborators.h"

namespace zuv::conference {

// SDK thread. Empty when the channel cannot be made (SDK thread not running,
// no signalling client). Statistics that are not backed by the conference
// statistics give channels without statistics.
std::shared_ptr<ConferenceSignalingChannelInterface> MakeConferenceSignalingChannel(
    bool transaction_channel,
    const std::shared_ptr<ConferenceClientStatistics>& statistics,
    bool downgrade_ssl,
    const MvxConfigPtr& config);

// Installs MakeConferenceSignalingChannel as the conference client's channel
// maker when none is installed; true when it did. Runs once when the library
// loads; callable again by static linkers.
bool InstallConferenceSignalingChannelMaker();

}  // namespace zuv::conference
