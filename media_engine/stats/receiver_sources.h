// ReceiverSources<Router>: the received-media sources of one connection, per
// remote SSRC: made with the process configuration, registered under the SSRC
// in decimal and routed through `Router` to the path that receives the SSRC.
// AudioReceiverSources (stats_neteq.h) and VideoReceiverSources
// (video_recv_stats_router.h) are its two kinds.
//
// `Router` provides Instance(), Add(ssrc, const Sources&) and
// Remove(ssrc, const <stream source>*); its `Sources` provides
// Make(statistics), the routed `stream` source and ForEach(f), which hands f
// each of its sources.
//
// Threads: the owner's thread only.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

class WebrtcStatistics;

template <class Router>
class ReceiverSources {
 public:
  using Sources = typename Router::Sources;

  explicit ReceiverSources(WebrtcStatistics* statistics, Router* router = &Router::Instance())
      : statistics_(statistics), router_(router) {}
  // Deregisters and unroutes every SSRC.
  ~ReceiverSources() {
    while (!sources_.empty()) Remove(sources_.begin()->first);
  }
  ReceiverSources(const ReceiverSources&) = delete;
  ReceiverSources& operator=(const ReceiverSources&) = delete;

  // Makes the sources of `ssrc` unless they exist.
  void Ensure(uint32_t ssrc) {
    if (sources_.count(ssrc)) return;
    Sources sources = Sources::Make(statistics_);
    const std::string id = std::to_string(ssrc);
    sources.ForEach([&id](StatsSource& source) { source.RegisterStatsSource(id); });
    router_->Add(ssrc, sources);
    sources_.emplace(ssrc, std::move(sources));
  }

  void Remove(uint32_t ssrc) {
    auto it = sources_.find(ssrc);
    if (it == sources_.end()) return;
    router_->Remove(ssrc, it->second.stream.get());
    it->second.ForEach([](StatsSource& source) { source.DeregisterStatsSource(); });
    sources_.erase(it);
  }

  bool Has(uint32_t ssrc) const { return sources_.count(ssrc) != 0; }

  std::vector<uint32_t> Ssrcs() const {
    std::vector<uint32_t> out;
    for (const auto& entry : sources_) out.push_back(entry.first);
    return out;
  }

 private:
  WebrtcStatistics* const statistics_;
  Router* const router_;
  std::map<uint32_t, Sources> sources_;
};

}  // namespace vela::media
