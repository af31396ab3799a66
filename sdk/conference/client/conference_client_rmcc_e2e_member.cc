// The clients of the remote-control end-to-end tests: the client's
// implementation and its remote-control call, and the tap that makes the
// calls gather once. Compiled once: it needs the client's implementation
// and the peer connection. (Joining: conference_client_rmcc_e2e_join.cc.)
#include <memory>

#include "api/peer_connection_interface.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/rmcc/rmcc_manager.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_rmcc_e2e_test_util.h"
#include "sdk/conference/peer_connection/conference_rmcc_peer_connection_channel.h"

namespace zuv::conference::rmcc_e2e {

// ---------------------------------------------------------------------------
// Member.

namespace {

// Gives the tests access to what lies behind a client's public interface, and changes how
// remote-control channels are built. Member's accessors go through ImplOf, which yields null for
// an empty pointer or another implementation; only some of them check for that. Work on the
// channel and on the client's destruction is sent to the SDK thread. GatherOnceTap swaps one entry
// of the process-wide client services for its lifetime, so it must exist before the channels it is
// to affect are made.
ConferenceClientImpl* ImplOf(const std::shared_ptr<ConferenceClient>& client) {
  return dynamic_cast<ConferenceClientImpl*>(client.get());
}

}  // namespace

zuv::base::RemoteChannelSender* Member::sender() { return ImplOf(client_ptr); }

// Returns null without a usable client, so unlike manager() it can be called before a join.
std::shared_ptr<RmccManager> Member::rmcc_manager() {
  ConferenceClientImpl* impl = ImplOf(client_ptr);
  return impl ? impl->rmcc_manager() : nullptr;
}

// Needs a client that ImplOf accepts. The result is a bare pointer: the shared pointer it comes
// from is gone on return, so the client's own manager must outlive its use.
zuv::base::RMCC_Manager* Member::manager() {
  return static_cast<zuv::base::RMCC_Manager*>(ImplOf(client_ptr)->rmcc_manager().get());
}

void Member::OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t size) {
  ImplOf(client_ptr)->OnChannelBroadcastMessage(key, data, size);
}

// The channel is looked up and read in one task on the SDK thread. A channel that is absent, of
// another type or without a data channel yet counts as not open.
bool Member::DataChannelOpen() {
  bool open = false;
  zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [&] {
    auto channel = std::dynamic_pointer_cast<ConferenceRmccPeerConnectionChannel>(ImplOf(client_ptr)->rmcc_channel());
    auto data_channel = channel ? channel->data_channel() : nullptr;
    open = data_channel && data_channel->state() == webrtc::DataChannelInterface::kOpen;
  });
  return open;
}

// The relay's callbacks go first, so that nothing reported during the teardown reaches them. The
// factory is let go last because the client was created with it. A second call finds client_ptr
// empty and skips the client.
void Member::Destroy() {
  relay->Set(nullptr, nullptr);
  if (client_ptr) {
    zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [&] { client_ptr->DestroyClient(); });
    client_ptr.reset();
  }
  factory.reset();
}

// ---------------------------------------------------------------------------
// GatherOnceTap.

struct GatherOnceTap::Saved {
  ConferenceClientServices services;
};

GatherOnceTap::GatherOnceTap() : saved_(std::make_unique<Saved>(Saved{GetConferenceClientServices()})) {
  ConferenceClientServices services = saved_->services;
  // The original maker is captured by value, so the lambda stays usable without reference to the
  // tap.
  services.make_rmcc_channel = [make = saved_->services.make_rmcc_channel](
                                   const zuv::base::PeerConnectionChannelConfiguration& configuration,
                                   const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& factory,
                                   const MvxConfigPtr& config)
      -> std::shared_ptr<ConferenceRmccPeerConnectionChannelInterface> {
    // The caller's configuration is const, so the policy is set on a copy and the rest passes
    // through unchanged.
    zuv::base::PeerConnectionChannelConfiguration once = configuration;
    static_cast<webrtc::PeerConnectionInterface::RTCConfiguration&>(once).continual_gathering_policy =
        webrtc::PeerConnectionInterface::GATHER_ONCE;
    return make ? make(once, factory, config) : nullptr;
  };
  SetConferenceClientServices(std::move(services));
}

// Puts back the whole saved set, not just the one entry: service changes made during the tap's
// life are lost, and nested taps must end in reverse order.
GatherOnceTap::~GatherOnceTap() { SetConferenceClientServices(saved_->services); }

}  // namespace zuv::conference::rmcc_e2e
