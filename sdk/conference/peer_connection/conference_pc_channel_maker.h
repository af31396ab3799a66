// The conference client's default media makers: the per-stream peer
// connection channel, the one-connection client's uplink and downlink
// channel (MakeConferencePeerConnectionChannel2), the remote-control call
// channel and the remote stream record, installed into
// ConferenceClientServices when the library loads (only where nothing is
// installed yet).
//
// Threads: the makers run where the client calls them, the SDK thread
// "zuv-sdk-main" (the channels require it); the installer may run anywhere.
#pragma once

#include <map>
#include <memory>

#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"

namespace zuv::conference {

// SDK thread. The channel over the conference statistics behind the
// client's statistics (none when they keep none); empty when the engine
// gives no peer connection.
std::shared_ptr<ConferencePeerConnectionChannelInterface> MakeConferencePeerConnectionChannel(
    const PeerConnectionChannelConfiguration& configuration,
    const std::shared_ptr<ConferenceClientStatistics>& statistics,
    const std::shared_ptr<ConferenceSignalingChannelInterface>& signaling,
    const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
    const MvxConfigPtr& config);

// SDK thread. Empty when the engine gives no peer connection.
std::shared_ptr<ConferenceRmccPeerConnectionChannelInterface> MakeConferenceRmccChannel(
    const zuv::base::PeerConnectionChannelConfiguration& configuration,
    const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
    const MvxConfigPtr& config);

// Any thread. A zuv::base::RemoteStreamImpl, to which the subscribing
// channel attaches the media stream it receives.
std::shared_ptr<RemoteStream> MakeConferenceRemoteStream(const RemoteStreamParams& params);
// A RemoteMixedStreamImpl labelled with the record's view.
std::shared_ptr<RemoteMixedStream> MakeConferenceMixedStream(const RemoteStreamParams& params);

// Any thread: whether the configuration asks for TURN requests (enabled,
// reselection on, a signing key and a URL).
bool TurnRequestEnabled(const MvxConfigPtr& config);
// Any thread: hands `fields` to the factory's TURN manager, which clears and
// requests every address again with them; nothing without a manager.
void UpdateTurnOptionFields(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
                            const std::map<std::string, std::string>& fields);

// Installs each of the makers where the installed services have none;
// true when it installed any. Runs once when the library loads; callable
// again by static linkers.
bool InstallConferencePcChannelMakers();

}  // namespace zuv::conference
