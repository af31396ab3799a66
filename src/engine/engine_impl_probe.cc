// Reachability probing of the join's hosts with the system ping utility.
#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_internal.h"

namespace vela::rtc {

namespace {
// Default hosts when the configuration names none.
constexpr const char* kDefaultProbeHosts[] = {"connectivity-check.ubuntu.com", "detectportal.firefox.com"};
}  // namespace

// Keeps at most one probe per engine: the first call installs it in ping_probe_ under the lock,
// and later calls return until StopPing() takes it out.
void RtcEngineImpl::StartPing(const std::string& app_id, const std::string& channel_id, const std::string& user_id) {
  if (!net_det_enable_.load())
    return;
  std::shared_ptr<SimpleNetworkQualityDetection<LocalNetworkDetectCtxt>> probe;
  std::vector<std::string> hosts;
  {
    std::lock_guard<std::mutex> lock(ping_probe_mutex_);
    if (ping_probe_) {
      // A running probe already has its host threads.
      return;
    }
    ping_probe_ = SimpleNetworkQualityDetection<LocalNetworkDetectCtxt>::Create(options_.ping);
    // The defaults are written into net_det_hosts_ itself, so net_det_hosts() lists them after the
    // first start with an empty configuration.
    if (net_det_hosts_.empty())
      for (const char* host : kDefaultProbeHosts)
        net_det_hosts_.push_back(host);
    probe = ping_probe_;
    for (const std::string& host : net_det_hosts_) {
      if (host.empty())
        continue;
      // A refused or empty host drops out alone and the others are still probed.
      if (!IsProbeHostAcceptable(host)) {
        VELA_LOG(WARNING) << "ping: host refused: " << host;
        continue;
      }
      hosts.push_back(host);
    }
  }
  VELA_LOG(INFO) << "ping: starting";
  auto context = std::make_shared<LocalNetworkDetectCtxt>();
  // The engine holds the probe and the probe gets this callback, so a strong capture could keep
  // the engine alive through its own probe.
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  PingEventNames names{app_id, channel_id, user_id};
  probe->StartTest(
      hosts,
      [weak, names](const std::shared_ptr<LocalNetworkDetectCtxt>& ctxt, const std::string& host, bool finished,
                    const std::string& piece) {
        auto engine = weak.lock();
        if (!engine || !ctxt)
          return;
        // A null event means that this piece of output gives nothing to report yet.
        auto event = ctxt->report.Append(host, finished, piece, EngineNowMs(), names);
        if (!event)
          return;
        auto stats = engine->Load(engine->engine_stats_);
        if (stats)
          stats->PostSessionLogs(*event);
        VELA_LOG(INFO) << "ping:" << *event;
      },
      context);
}

void RtcEngineImpl::StopPing() {
  std::shared_ptr<SimpleNetworkQualityDetection<LocalNetworkDetectCtxt>> probe;
  {
    // The pointer is swapped out under the lock but stopped after it, so Stop() never runs with
    // ping_probe_mutex_ held. A second call finds null and returns without logging.
    std::lock_guard<std::mutex> lock(ping_probe_mutex_);
    probe.swap(ping_probe_);
  }
  if (!probe)
    return;
  VELA_LOG(INFO) << "ping: stopping";
  probe->Stop();
}

}  // namespace vela::rtc
