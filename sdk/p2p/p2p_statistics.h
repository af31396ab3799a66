// P2pStatistics: the statistics of one P2P client. It keeps a queue of
// client-level events (client creation, calls, every signalling message the
// transaction layer sends or receives), one statistics channel per call
// (negotiation milestones, ICE round trips, the call's media-statistics
// sources), and on a fixed period turns them, with what the registry's
// sources queued, into log items that wait for the client to take them. It is
// the registry's one event observer: every media-service item reaches the
// P2P network measurement, and through it the client.
//
// Bounds: 400 client-level events and 200 per call (the earliest goes), 1,000
// untaken log items (the oldest goes, with one warning per pass). A call's
// channel leaves after the pass that follows RemoveChannel.
//
// Threads: every operation but IsStarted and OnMvxEvent runs on the SDK
// thread "zuv-sdk-main" (fatal check "sdk_thread::IsCurrent()"). OnMvxEvent
// comes from any thread inside the registry's report and only posts a copy.
// Periodic work holds the object weakly and ends when it is gone or stopped.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/measurement/network_measurement.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/p2p/signaling/signaling_message.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::p2p {

class P2pMeasurement;
class P2pStatsLogItem;

using MvxEventObserver = zuv::base::MvxEventObserver;
using MvxConfigHandle = zuv::base::ConfigHolder;
using P2pStatsLogItemList = std::vector<std::unique_ptr<P2pStatsLogItem>>;

// Channel kinds: the calling side's channel and the called side's.
inline constexpr char kP2pChannelKindInvite[] = "invite";
inline constexpr char kP2pChannelKindAccept[] = "accept";

// What the statistics work with besides the configuration. Every member may
// stay empty.
struct P2pStatisticsDeps {
  // The client's statistics registry; without one no source is reached and
  // no item arrives.
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry;
  // The SDK thread when empty.
  std::shared_ptr<zuv::conference::StatisticsScheduler> scheduler;
  // Statistics clock (StatsNowMs) and system clock in milliseconds since the
  // epoch (the batch id of a pass).
  std::function<int64_t()> now_ms;
  std::function<int64_t()> wall_now_ms;
  // The network measurement's clocks and sampling.
  zuv::base::MeasurementEnvironment measurement_environment;
  // Period of the source tick.
  int tick_interval_ms = 1000;
};

// The statistics record of one call.
struct P2pStatsChannel {
  static constexpr size_t kMaxEvents = 200;

  std::string room_id;
  std::string call_id;
  std::string options;  // the call's media label
  bool add_option = true;
  std::string remote_user_id;
  vela::media::StatsEventList event_queue;
  std::map<std::string, std::string> modules;  // module -> source id
  std::shared_ptr<vela::media::MvxConfig> mvx_config;
  bool ended = false;  // RemoveChannel: leaves after the next pass

  // Keeps the heap order; over the bound the earliest event goes.
  void PushEvent(vela::media::StatsEvent event);
  // A module already present keeps its source id.
  void AddModule(const std::string& module, const std::string& source_id);
  // Takes the queued events and what the sources of `modules` queued; null
  // when there is none.
  std::unique_ptr<P2pStatsLogItem> BuildLogItem(vela::media::WebrtcStatisticsInterface* registry);
};

class P2pStatistics : public MvxEventObserver {
 public:
  static constexpr size_t kMaxEvents = 400;
  static constexpr size_t kMaxLogItems = 1000;
  static constexpr int64_t kDefaultStatsPeriodMs = 60000;

  // The process-wide sources each pass collects, all under the id "shared".
  static const std::vector<std::string>& SharedModules();

  // Registers with the registry as its event observer. `handle` may be empty
  // (the process-wide configuration is read then).
  static std::shared_ptr<P2pStatistics> Create(std::shared_ptr<MvxConfigHandle> handle,
                                               P2pStatisticsDeps deps = {});
  ~P2pStatistics() override;
  P2pStatistics(const P2pStatistics&) = delete;
  P2pStatistics& operator=(const P2pStatistics&) = delete;

  // The measurement's observer (the client; null before it lets go).
  void SetNetworkObserver(MvxEventObserver* observer);
  // Period of the statistics pass, from its next scheduling; a period whose
  // low 32 bits are not positive leaves the pass off.
  void SetStatsPeriod(int64_t period_ms);
  void StartStats();
  // A final pass over everything queued, when started.
  void StopStats();
  // Stops without a final pass, leaves the registry, drops every channel and
  // untaken item.
  void Shutdown();
  bool IsStarted() const { return started_.load(); }

  // The statistics channel of a call: `kind` is kP2pChannelKindInvite on the
  // calling side, kP2pChannelKindAccept on the called side; `media_label` the
  // call's media label.
  void AddChannel(const std::string& kind, const std::string& call_id, const std::string& media_label);
  // The call has ended: its sources are collected now, its measurement
  // channel goes, and its statistics channel leaves after the next pass.
  // Nothing (and no warning) for a call without a channel.
  void RemoveChannel(const std::string& call_id);
  void RegisterWebRTCStatsModule(const std::string& call_id,
                                 const std::string& module,
                                 const std::string& source_id);
  void RecordEvent(const std::string& module, const std::string& call_id, const std::string& event);
  void RecordIceStats(const std::string& call_id, int32_t rtt, int32_t min_rtt, int32_t max_rtt, double rr);
  // One "signaling" event per message the transaction layer sends
  // (kValueEventSignalingActionSend) or receives
  // (kValueEventSignalingActionRecv); another action is fatal. Virtual so
  // that tests of the transaction layer can record instead.
  virtual void RecordSignaling(const std::string& action, const SignalingMessage& message);
  // The remote user of calls added from now on (when "enableP2pStatsUid").
  void SetRemoteUserId(const std::string& remote_user_id) { remote_user_id_ = remote_user_id; }

  P2pStatsLogItemList TakeLogItems();

  // StatsEventObserver: any thread; the item is handed to the measurement on
  // the SDK thread.
  void OnMvxEvent(const vela::media::StatsItem& item) override;

  // One statistics pass (normally periodic).
  void Process();

  const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry() const { return registry_; }
  const std::shared_ptr<P2pMeasurement>& measurement() const { return measurement_; }
  const std::string& current_call_id() const { return current_call_id_; }
  const std::string& remote_user_id() const { return remote_user_id_; }
  int64_t stats_period_ms() const { return stats_period_ms_; }
  bool HasChannel(const std::string& call_id) const { return channels_.count(call_id) > 0; }
  // Null without a channel for the call.
  const P2pStatsChannel* FindChannel(const std::string& call_id) const;
  const vela::media::StatsEventList& event_queue() const { return event_queue_; }
  size_t log_item_count() const { return log_items_.size(); }

 protected:
  // For test doubles of the transaction layer's recorder (they override
  // RecordSignaling): no registry, no measurement, no periodic work; any
  // thread.
  P2pStatistics();

 private:
  P2pStatistics(std::shared_ptr<MvxConfigHandle> handle, P2pStatisticsDeps deps);

  std::shared_ptr<P2pStatsChannel> LookUp(const std::string& call_id) const;
  void PushEvent(vela::media::StatsEvent event);
  int64_t NowMs() const;
  int64_t WallNowMs() const;
  bool NetworkSamplingOn() const;
  void LoopProcess();
  void PostRepeating(const char* name, int period_ms, void (P2pStatistics::*work)());
  void TickChannelSources();
  void StartChannelSources();
  void LogSystemInfo();
  void AppendLogItem(std::unique_ptr<P2pStatsLogItem> item, const std::string& batch);

  std::string current_call_id_;
  std::string remote_user_id_;
  std::weak_ptr<P2pStatistics> weak_this_;
  std::atomic<bool> started_{false};
  vela::media::StatsEventList event_queue_;
  std::map<std::string, std::string> shared_modules_;
  std::map<std::string, std::shared_ptr<P2pStatsChannel>> channels_;
  P2pStatsLogItemList log_items_;
  std::shared_ptr<P2pMeasurement> measurement_;
  int64_t stats_period_ms_ = kDefaultStatsPeriodMs;
  std::shared_ptr<vela::media::MvxConfig> mvx_config_;
  std::shared_ptr<MvxConfigHandle> mvx_config_handle_;
  P2pStatisticsDeps deps_;
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry_;
  std::shared_ptr<zuv::conference::StatisticsScheduler> scheduler_;
  // Set while this object is the registry's event observer.
  bool registered_ = false;
};

// The statistics of a new P2P client over a registry of its own, as each
// conference client has: its calls' sources register there, and it is the
// registry's event observer. SDK thread.
std::shared_ptr<P2pStatistics> MakeP2pClientStatistics(std::shared_ptr<MvxConfigHandle> handle);

}  // namespace zuv::p2p
