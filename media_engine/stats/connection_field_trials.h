// ConnectionFieldTrials: one peer connection's own field-trial view, given to
// the engine as that connection's PeerConnectionDependencies::trials. The
// engine hands it to what it makes for the connection (its call, and through
// the call's transport controller the congestion controllers' configuration,
// NetworkControllerConfig::key_value_config), so per-connection values reach
// code that only sees that configuration. Lookups answer as the factory's
// own view (EngineFieldTrials) does.
//
// It carries the connection's statistics binding (ConnectionStatsBinding):
// the registry and id under which the connection's congestion controllers
// report "bwe". The channel that owns the connection keeps the binding too
// and sets it once it knows both (at negotiation, before the transport is up
// and the controllers are made).
//
// Threads: any; the binding takes a short lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "api/field_trials_view.h"

namespace vela::media {

class WebrtcStatistics;

class ConnectionStatsBinding {
 public:
  struct Value {
    std::shared_ptr<WebrtcStatistics> registry;
    std::string id;
  };
  // Replaces the binding; a null registry or an empty id unbinds.
  void Bind(const std::shared_ptr<WebrtcStatistics>& registry, std::string id);
  // The registry while it lives and the id; empty when unbound.
  Value Get() const;

 private:
  mutable std::mutex lock_;
  std::weak_ptr<WebrtcStatistics> registry_;
  std::string id_;
};

// The engine's view of the field trials, for its factories and connections:
// the process's trials, with "WebRTC-Bwe-InjectedCongestionController"
// enabled, so that a factory's congestion controller factory (the release's
// estimator with statistics) replaces the release's own default. `own`
// ("Name/Value/" pairs) holds trials of one engine alone, which answer
// before the process's. A name neither sets answers with the engine's
// default (kEngineDefaults), if it has one.
class EngineFieldTrials : public webrtc::FieldTrialsView {
 public:
  static constexpr char kInjectedController[] = "WebRTC-Bwe-InjectedCongestionController";
  // One temporal layer per simulcast stream: without it the release gives
  // every simulcast H.264 (and VP8) stream three, which our H.264 encoder
  // refuses, so an engine whose process set no trials sent no H.264
  // simulcast. An explicit per-encoding count still reaches VP8.
  static constexpr char kEngineDefaults[] = "WebRTC-VP8ConferenceTemporalLayers/1/";
  // The release's FlexFEC-03, offered and sent (our Reed-Solomon codes, when
  // negotiated, travel in its place: media_engine/fec/fec_registry.h).
  static constexpr char kFlexfec[] = "WebRTC-FlexFEC-03/Enabled/WebRTC-FlexFEC-03-Advertised/Enabled/";

  explicit EngineFieldTrials(std::string own = "") : own_(std::move(own)) {}
  std::string Lookup(absl::string_view key) const override;
  const std::string& own() const { return own_; }

 private:
  const std::string own_;
};

class ConnectionFieldTrials : public EngineFieldTrials {
 public:
  explicit ConnectionFieldTrials(std::shared_ptr<ConnectionStatsBinding> statistics, std::string own = "");

  const std::shared_ptr<ConnectionStatsBinding>& statistics() const { return statistics_; }

  // The connection view behind a controller's configuration; null when the
  // configuration has none or another view.
  static const ConnectionFieldTrials* Of(const webrtc::FieldTrialsView* trials);

 private:
  const std::shared_ptr<ConnectionStatsBinding> statistics_;
};

}  // namespace vela::media
