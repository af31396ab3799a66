#include "media_engine/pc/relay_preferring_ice.h"

#include <algorithm>
#include <utility>

#include "api/field_trials_view.h"
#include "api/make_ref_counted.h"
#include "p2p/base/basic_ice_controller.h"
#include "p2p/base/connection.h"
#include "p2p/base/default_ice_transport_factory.h"
#include "p2p/base/p2p_transport_channel.h"
#include "p2p/base/port.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

bool IsRelayPair(const cricket::Connection& connection) {
  return connection.local_candidate().type() == cricket::RELAY_PORT_TYPE ||
         connection.remote_candidate().type() == cricket::RELAY_PORT_TYPE;
}

RelayPreferringIceController::RelayPreferringIceController(
    std::unique_ptr<cricket::IceControllerInterface> inner,
    std::shared_ptr<const RelayPreference> preference,
    int recheck_ms)
    : inner_(std::move(inner)),
      preference_(std::move(preference)),
      recheck_ms_(std::max(recheck_ms, 1)) {}

RelayPreferringIceController::~RelayPreferringIceController() = default;

void RelayPreferringIceController::SetIceConfig(const cricket::IceConfig& config) {
  inner_->SetIceConfig(config);
}

void RelayPreferringIceController::SetSelectedConnection(const cricket::Connection* selected_connection) {
  selected_ = selected_connection;
  inner_->SetSelectedConnection(selected_connection);
}

void RelayPreferringIceController::AddConnection(const cricket::Connection* connection) {
  inner_->AddConnection(connection);
}

void RelayPreferringIceController::OnConnectionDestroyed(const cricket::Connection* connection) {
  if (selected_ == connection) selected_ = nullptr;
  inner_->OnConnectionDestroyed(connection);
}

rtc::ArrayView<const cricket::Connection*> RelayPreferringIceController::connections() const {
  return inner_->connections();
}

bool RelayPreferringIceController::HasPingableConnection() const {
  return inner_->HasPingableConnection();
}

cricket::IceControllerInterface::PingResult RelayPreferringIceController::SelectConnectionToPing(
    int64_t last_ping_sent_ms) {
  return inner_->SelectConnectionToPing(last_ping_sent_ms);
}

bool RelayPreferringIceController::GetUseCandidateAttr(const cricket::Connection* conn,
                                                       cricket::NominationMode mode,
                                                       cricket::IceMode remote_ice_mode) const {
  // The release nominates any pair better than the selected one by priority,
  // which a direct pair always is: the remote side would follow it.
  if (preferring() && conn && !IsRelayPair(*conn) && selected_ && IsRelayPair(*selected_) &&
      selected_->writable()) {
    return false;
  }
  return inner_->GetUseCandidateAttr(conn, mode, remote_ice_mode);
}

const cricket::Connection* RelayPreferringIceController::FindNextPingableConnection() {
  return inner_->FindNextPingableConnection();
}

void RelayPreferringIceController::MarkConnectionPinged(const cricket::Connection* con) {
  inner_->MarkConnectionPinged(con);
}

cricket::IceControllerInterface::SwitchResult RelayPreferringIceController::ShouldSwitchConnection(
    cricket::IceSwitchReason reason,
    const cricket::Connection* connection) {
  return Rank(inner_->ShouldSwitchConnection(reason, connection));
}

cricket::IceControllerInterface::SwitchResult RelayPreferringIceController::SortAndSwitchConnection(
    cricket::IceSwitchReason reason) {
  return Rank(inner_->SortAndSwitchConnection(reason));
}

std::vector<const cricket::Connection*> RelayPreferringIceController::PruneConnections() {
  std::vector<const cricket::Connection*> pruned = inner_->PruneConnections();
  if (!preferring()) return pruned;
  // The release prunes pairs of lower priority than the best one of their
  // network: every relay pair, the selected one included.
  std::vector<const cricket::Connection*> kept;
  kept.reserve(pruned.size());
  for (const cricket::Connection* conn : pruned) {
    if (!IsRelayPair(*conn)) kept.push_back(conn);
  }
  return kept;
}

cricket::IceControllerInterface::SwitchResult RelayPreferringIceController::Rank(
    SwitchResult decision) {
  const bool prefer = preferring();
  if (prefer != ranked_preferring_) {
    ranked_preferring_ = prefer;
    RTC_LOG(LS_INFO) << "Relay preference " << (prefer ? "on" : "off") << ": ranking pairs "
                     << (prefer ? "relay first" : "as the engine does");
  }
  if (!prefer) return decision;
  KeepRecheckPending(decision);
  const cricket::Connection* target = decision.connection ? *decision.connection : selected_;
  if (target && IsRelayPair(*target) && target->writable()) return decision;
  const cricket::Connection* relay = BestWritableRelay();
  if (!relay) return decision;
  if (relay == selected_) {
    decision.connection = absl::nullopt;
  } else {
    decision.connection = relay;
  }
  return decision;
}

void RelayPreferringIceController::KeepRecheckPending(SwitchResult& decision) {
  // The transport posts one re-rank per returned event and ranks on every
  // pair change too: asking only when none is pending keeps a single loop.
  // The slack lets a re-rank that runs a little early keep the loop going; a
  // second loop started inside it dies at its next run.
  const int64_t now = rtc::TimeMillis();
  if (decision.recheck_event) {
    recheck_due_ms_ = std::max(recheck_due_ms_, now + decision.recheck_event->recheck_delay_ms);
    return;
  }
  if (recheck_due_ms_ != 0 && now < recheck_due_ms_ - recheck_ms_ / 4) return;
  decision.recheck_event.emplace(cricket::IceSwitchReason::ICE_CONTROLLER_RECHECK, recheck_ms_);
  recheck_due_ms_ = now + recheck_ms_;
}

const cricket::Connection* RelayPreferringIceController::BestWritableRelay() const {
  const cricket::Connection* best = nullptr;
  for (const cricket::Connection* conn : inner_->connections()) {
    if (!conn || !IsRelayPair(*conn) || !conn->writable()) continue;
    if (!best || (conn->receiving() && !best->receiving()) ||
        (conn->receiving() == best->receiving() && conn->rtt() < best->rtt())) {
      best = conn;
    }
  }
  return best;
}

RelayPreferringIceControllerFactory::RelayPreferringIceControllerFactory(
    std::shared_ptr<const RelayPreference> preference,
    int recheck_ms)
    : preference_(std::move(preference)), recheck_ms_(recheck_ms) {}

std::unique_ptr<cricket::IceControllerInterface> RelayPreferringIceControllerFactory::Create(
    const cricket::IceControllerFactoryArgs& args) {
  return std::make_unique<RelayPreferringIceController>(
      std::make_unique<cricket::BasicIceController>(args), preference_, recheck_ms_);
}

// The engine's ICE field trials with gathering going on past the first
// strongly connected pair: on a fast network a direct pair connects before
// the relay phase starts, and the engine would then never gather a relay
// candidate to prefer. Read while the transport is made, only.
class RelayGatheringFieldTrials : public webrtc::FieldTrialsView {
 public:
  explicit RelayGatheringFieldTrials(const webrtc::FieldTrialsView* base) : base_(base) {}
  std::string Lookup(absl::string_view key) const override {
    std::string value = base_ ? base_->Lookup(key) : std::string();
    if (key == "WebRTC-IceFieldTrials") {
      if (!value.empty()) value += ",";
      value += "stop_gather_on_strongly_connected:false";
    }
    return value;
  }

 private:
  const webrtc::FieldTrialsView* const base_;
};

RelayPreferringIceTransportFactory::RelayPreferringIceTransportFactory(
    std::shared_ptr<const RelayPreference> preference,
    int recheck_ms)
    : preference_(preference), controller_factory_(std::move(preference), recheck_ms) {}

RelayPreferringIceTransportFactory::~RelayPreferringIceTransportFactory() = default;

rtc::scoped_refptr<webrtc::IceTransportInterface> RelayPreferringIceTransportFactory::CreateIceTransport(
    const std::string& transport_name,
    int component,
    webrtc::IceTransportInit init) {
  // The channel makes its controller now, from the factory given here, and
  // reads the field trials now only.
  init.set_ice_controller_factory(&controller_factory_);
  RelayGatheringFieldTrials trials(init.field_trials());
  if (preference_ && preference_->Get()) init.set_field_trials(&trials);
  return rtc::make_ref_counted<webrtc::DefaultIceTransport>(
      cricket::P2PTransportChannel::Create(transport_name, component, std::move(init)));
}

}  // namespace vela::media
