// An ICE transport factory whose transports can be told, at any time, to
// prefer relayed candidate pairs (TURN) over direct ones.
//
// Each transport is the release's P2PTransportChannel with its own
// BasicIceController, wrapped by RelayPreferringIceController: while the
// shared RelayPreference is off every call goes to the release's controller
// unchanged; while it is on, a writable pair with a relay candidate on either
// side ranks above every other pair (switching, nomination, pruning).
// Transports made while the preference is on keep gathering after their
// first strongly connected pair, so that relay candidates exist to prefer:
// turn the preference on before the descriptions are applied.
//
// The transport only asks its controller to rank pairs when a pair changes
// state, which on a quiet, healthy link may never happen again. So while a
// controller ranks with the preference on it keeps one re-rank pending
// (every `recheck_ms`): switching the preference off then hands the choice
// back to the release's ranking within that delay, and the controlling side
// nominates the direct pair, which the controlled side follows.
//
// Threads: the factory and the controllers run on the engine's network
// thread (where the peer connection creates and drives its ICE transports);
// RelayPreference may be flipped from any thread and takes effect at the
// controller's next decision (at the latest `recheck_ms` later).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/ice_transport_interface.h"
#include "p2p/base/ice_controller_factory_interface.h"
#include "p2p/base/ice_controller_interface.h"

namespace vela::media {

// The switch a channel shares with the controllers of its ICE transports.
class RelayPreference {
 public:
  void Set(bool prefer) { prefer_.store(prefer, std::memory_order_relaxed); }
  bool Get() const { return prefer_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> prefer_{false};
};

// A pair whose local or remote candidate is a TURN relay candidate.
bool IsRelayPair(const cricket::Connection& connection);

// Default delay between the re-ranks a preferring controller keeps pending.
inline constexpr int kRelayPreferenceRecheckMs = 1000;

class RelayPreferringIceController : public cricket::IceControllerInterface {
 public:
  RelayPreferringIceController(std::unique_ptr<cricket::IceControllerInterface> inner,
                               std::shared_ptr<const RelayPreference> preference,
                               int recheck_ms = kRelayPreferenceRecheckMs);
  ~RelayPreferringIceController() override;

  void SetIceConfig(const cricket::IceConfig& config) override;
  void SetSelectedConnection(const cricket::Connection* selected_connection) override;
  void AddConnection(const cricket::Connection* connection) override;
  void OnConnectionDestroyed(const cricket::Connection* connection) override;
  rtc::ArrayView<const cricket::Connection*> connections() const override;
  bool HasPingableConnection() const override;
  PingResult SelectConnectionToPing(int64_t last_ping_sent_ms) override;
  bool GetUseCandidateAttr(const cricket::Connection* conn,
                           cricket::NominationMode mode,
                           cricket::IceMode remote_ice_mode) const override;
  const cricket::Connection* FindNextPingableConnection() override;
  void MarkConnectionPinged(const cricket::Connection* con) override;
  SwitchResult ShouldSwitchConnection(cricket::IceSwitchReason reason,
                                      const cricket::Connection* connection) override;
  SwitchResult SortAndSwitchConnection(cricket::IceSwitchReason reason) override;
  std::vector<const cricket::Connection*> PruneConnections() override;

 private:
  bool preferring() const { return preference_ && preference_->Get(); }
  // The release's decision, overridden while preferring when it would leave
  // (or keep) a direct pair although a writable relay pair exists; while
  // preferring it also carries the pending re-rank.
  SwitchResult Rank(SwitchResult decision);
  // Asks for a re-rank in `recheck_ms_` unless `decision` or an earlier
  // decision already has one pending.
  void KeepRecheckPending(SwitchResult& decision);
  // The writable relay pair with the lowest round-trip time, or null.
  const cricket::Connection* BestWritableRelay() const;

  const std::unique_ptr<cricket::IceControllerInterface> inner_;
  const std::shared_ptr<const RelayPreference> preference_;
  const int recheck_ms_;
  const cricket::Connection* selected_ = nullptr;
  // rtc::TimeMillis() at which the pending re-rank runs (0: none asked yet).
  int64_t recheck_due_ms_ = 0;
  // The preference at the last decision, to log its changes.
  bool ranked_preferring_ = false;
};

class RelayPreferringIceControllerFactory : public cricket::IceControllerFactoryInterface {
 public:
  explicit RelayPreferringIceControllerFactory(std::shared_ptr<const RelayPreference> preference,
                                               int recheck_ms = kRelayPreferenceRecheckMs);
  std::unique_ptr<cricket::IceControllerInterface> Create(
      const cricket::IceControllerFactoryArgs& args) override;

 private:
  const std::shared_ptr<const RelayPreference> preference_;
  const int recheck_ms_;
};

// Hand it to webrtc::PeerConnectionDependencies::ice_transport_factory.
class RelayPreferringIceTransportFactory : public webrtc::IceTransportFactory {
 public:
  explicit RelayPreferringIceTransportFactory(std::shared_ptr<const RelayPreference> preference,
                                              int recheck_ms = kRelayPreferenceRecheckMs);
  ~RelayPreferringIceTransportFactory() override;

  // Network thread.
  rtc::scoped_refptr<webrtc::IceTransportInterface> CreateIceTransport(
      const std::string& transport_name,
      int component,
      webrtc::IceTransportInit init) override;

 private:
  const std::shared_ptr<const RelayPreference> preference_;
  RelayPreferringIceControllerFactory controller_factory_;
};

}  // namespace vela::media
