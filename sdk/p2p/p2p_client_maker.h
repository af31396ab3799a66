// The P2P clients made over an SDK factory: the call client and the bare
// signalling client, each with what the factory hands to the objects it makes
// (its dependency factory, configuration holder and configuration). The SDK
// factory itself knows nothing of P2P calls.
//
// Threads: any; the clients made run on the SDK thread as their headers say.
// Each returns an empty pointer while the factory is not initialised (before
// init, after Uninit).
#pragma once

#include <memory>

#include "sdk/base/factory/zuv_factory.h"
#include "sdk/p2p/p2p_client.h"
#include "sdk/p2p/signaling/p2p_signaling_client_impl.h"

namespace zuv::p2p {

std::shared_ptr<P2pSignalingClient> MakeP2pSignalingClient(const zuv::base::ZuvFactory& factory,
                                                           const Party& identity,
                                                           std::shared_ptr<SignalingTransport> transport,
                                                           std::shared_ptr<P2pSignalingObserver> observer);

// The one-to-one call client of `local_user` over `transport` (with the given
// client configuration, which the client carries).
std::shared_ptr<P2pClient> MakeP2pClient(const zuv::base::ZuvFactory& factory,
                                         const Party& local_user,
                                         std::shared_ptr<SignalingTransport> transport,
                                         std::shared_ptr<P2pClientObserver> observer);
std::shared_ptr<P2pClient> MakeP2pClient(const zuv::base::ZuvFactory& factory,
                                         const Party& local_user,
                                         std::shared_ptr<SignalingTransport> transport,
                                         std::shared_ptr<P2pClientObserver> observer,
                                         const P2pClientConfiguration& configuration);

}  // namespace zuv::p2p
