#include "sdk/p2p/p2p_client_maker.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/p2p/p2p_client_impl.h"

namespace zuv::p2p {
namespace {

// The client over what `factory` hands to the objects it makes; empty while
// it has no dependency factory (before init, after Uninit).
std::shared_ptr<P2pClient> MakeClient(const zuv::base::ZuvFactory& factory,
                                      const Party& local_user,
                                      std::shared_ptr<SignalingTransport> transport,
                                      std::shared_ptr<P2pClientObserver> observer,
                                      const P2pClientConfiguration& configuration) {
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pcd = factory.GetPeerConnectionDependencyFactory();
  if (!pcd) {
    VELA_LOG(ERROR) << vela::base::AddressText(&factory) << ": CreateP2pClient before init";
    return nullptr;
  }
  return P2pClientImpl::Create(local_user, std::move(transport), std::move(observer), configuration, std::move(pcd),
                               factory.GetConfigHolder());
}

}  // namespace

std::shared_ptr<P2pSignalingClient> MakeP2pSignalingClient(const zuv::base::ZuvFactory& factory,
                                                           const Party& identity,
                                                           std::shared_ptr<SignalingTransport> transport,
                                                           std::shared_ptr<P2pSignalingObserver> observer) {
  std::shared_ptr<P2pSignalingClient> client;
  if (factory.GetPeerConnectionDependencyFactory()) {
    client = P2pSignalingClientImpl::Create(identity, std::move(transport), std::move(observer), factory.mvx_config());
  } else {
    VELA_LOG(ERROR) << vela::base::AddressText(&factory) << ": CreateP2pSignalingClient before init";
  }
  VELA_LOG(INFO) << vela::base::AddressText(&factory)
                 << ": CreateP2pSignalingClient g_bMultiInst:" << zuv::base::ZuvFactory::IsMultiInst()
                 << " client:" << vela::base::AddressText(client.get());
  return client;
}

std::shared_ptr<P2pClient> MakeP2pClient(const zuv::base::ZuvFactory& factory,
                                         const Party& local_user,
                                         std::shared_ptr<SignalingTransport> transport,
                                         std::shared_ptr<P2pClientObserver> observer) {
  auto client = MakeClient(factory, local_user, std::move(transport), std::move(observer), {});
  VELA_LOG(INFO) << vela::base::AddressText(&factory)
                 << ": CreateP2pClient g_bMultiInst:" << zuv::base::ZuvFactory::IsMultiInst()
                 << " p2pClient:" << vela::base::AddressText(client.get());
  return client;
}

std::shared_ptr<P2pClient> MakeP2pClient(const zuv::base::ZuvFactory& factory,
                                         const Party& local_user,
                                         std::shared_ptr<SignalingTransport> transport,
                                         std::shared_ptr<P2pClientObserver> observer,
                                         const P2pClientConfiguration& configuration) {
  auto client = MakeClient(factory, local_user, std::move(transport), std::move(observer), configuration);
  VELA_LOG(INFO) << vela::base::AddressText(&factory)
                 << ": CreateP2pClient with config g_bMultiInst:" << zuv::base::ZuvFactory::IsMultiInst()
                 << " p2pClient:" << vela::base::AddressText(client.get());
  return client;
}

}  // namespace zuv::p2p
