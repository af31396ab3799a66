// ConferenceStatistics: the call-statistics collector of one conference
// client. It keeps one statistics channel per published or subscribed stream,
// logs conference and channel events into bounded time-ordered queues, drives
// the media engine's statistics sources, and produces the periodic statistics
// reports, the metric report, the quality-monitor item and the audio volume
// items.
//
// Threads: every operation but OnMvxEvent runs on the SDK thread
// ("zuv-sdk-main") and most check it (a call from elsewhere is fatal, with the
// check text "sdk_thread::IsCurrent()"). Periodic work is posted through the
// scheduler and holds the object only weakly. The system-information sample is
// refreshed on the object's own task queue "zuv-statistic-queue".
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "absl/functional/any_invocable.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/statistics/conference_statistics_measurement.h"
#include "sdk/base/statistics/conference_statistics_report.h"

namespace rtc {
class NamedTaskQueue;
}
namespace vela::media {
class MvxConfig;
}

namespace zuv::conference {

// Where the statistics post their work: the SDK thread by default.
class StatisticsScheduler {
 public:
  virtual ~StatisticsScheduler() = default;
  // Runs `task` once on the SDK thread; dropped when the thread takes no work.
  virtual void Post(const rtc::Location& from, absl::AnyInvocable<void()> task) = 0;
  // Runs `task` once after `delay_ms`.
  virtual void PostDelayed(const rtc::Location& from, absl::AnyInvocable<void()> task,
                           int delay_ms) = 0;
  // Runs `task` after `delay_ms`, and again after every further delay until it
  // returns true.
  virtual void PostRepeating(const rtc::Location& from, absl::AnyInvocable<bool()> task,
                             int delay_ms) = 0;
};

// The scheduler over zuv::base::SdkThread.
std::shared_ptr<StatisticsScheduler> MakeSdkThreadStatisticsScheduler();

// What a statistics object works with besides its configuration. Every member
// may stay empty.
struct ConferenceStatisticsDeps {
  // The configuration's statistics registry; without one no source is reached.
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry;
  // The conference's network measurement, its weak self-reference set;
  // PassThroughMeasurement when empty.
  std::shared_ptr<ParticipantMeasurement> measurement;
  // The SDK thread when empty.
  std::shared_ptr<StatisticsScheduler> scheduler;
  // Statistics clock (ms) and system clock (ns since the epoch).
  std::function<int64_t()> now_ms;
  std::function<int64_t()> wall_now_ns;
  // Intervals of the two jobs whose period is not configured.
  int tick_interval_ms = 1000;
  int system_info_report_interval_ms = 5000;
  // Video dump registration of received video streams (switch "enable_video_dump").
  std::function<void(const std::string& stream_id, uint32_t ssrc)> add_video_dump;
  std::function<void(const std::string& stream_id)> remove_video_dump;
  // Hardware statistics of the configuration ("systemPerformanceMonitor").
  std::function<void(const std::shared_ptr<vela::media::MvxConfig>&)> start_hardware_stats;
  std::function<void(const std::shared_ptr<vela::media::MvxConfig>&)> stop_hardware_stats;
};

// One signalling message as the signalling code hands it over.
struct SignalingMessageRecord {
  std::string name;
  int32_t message_id = 0;
  std::string trace_id;
  int64_t elapsed_ms = 0;
  std::string message;
  std::string ack;
  std::string host_address;
  std::string message_dump;  // shorter form for the text dump, or empty
  std::string ack_dump;
};

// The identification of a participant and of a remote stream, as the event
// log reads them.
struct ParticipantRef {
  std::string user_id;
  std::string participant_id;
};
struct RemoteStreamRef {
  std::string stream_id;
  std::string origin;
};
// Copies of the conference's participant and remote stream lists at join.
struct JoinLists {
  std::vector<ParticipantRef> participants;
  std::vector<RemoteStreamRef> streams;
};

class ConferenceStatistics;

// The statistics record of one published or subscribed stream (or, with one
// peer connection, one track group).
class StatisticsChannel {
 public:
  StatisticsChannel(std::string room_id, std::string host_ip, std::string participant_id,
                    std::string channel_id, std::string remote_stream_id,
                    std::string remote_user_id, std::string remote_participant_id,
                    std::string options, int64_t now_ms,
                    std::shared_ptr<vela::media::MvxConfig> config,
                    std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry);
  ~StatisticsChannel();
  StatisticsChannel(const StatisticsChannel&) = delete;
  StatisticsChannel& operator=(const StatisticsChannel&) = delete;

  void SetSessionId(const std::string& id);
  void SetAudioSessionId(const std::string& id);
  void SetAudioOptions(std::string options);
  void SetVideoOptions(std::string options);
  void SetModuleSource(const std::string& module, const std::string& source_id,
                       const std::string& stream_label);
  void SetStreamActive(bool inactive, int32_t track_kind, int64_t now_ms);

  void TickSources();
  void StartSources();
  void FlushSources();

  // Queues a copy; beyond 200 events the earliest is dropped.
  void RecordEvent(const vela::media::StatsEvent& event);

  // The channel's source of `module` fills `attr`; nothing without one.
  void QueryModuleSummary(const std::string& module, vela::media::StatsAttr* attr);
  // Null without a source of `module`; else its summary with "mode" and "mute".
  Json::Value BuildVideoSummary(const std::string& module);
  // Null without a source or without data; else the volume record with "uid".
  Json::Value QueryRemoteVolume(const std::string& module);
  bool HasModuleSource(const std::string& module, const std::string& source_id) const;

  // The channel's report of the events queued since the last one, or null.
  std::unique_ptr<StatisticsReport> MakeReport();

  std::string room_id;
  std::string host_ip;
  std::string participant_id;
  std::string channel_id;
  std::string session_id;
  std::string audio_session_id;
  std::string remote_stream_id;
  std::string remote_user_id;
  std::string remote_participant_id;
  std::string options;
  std::string stream_label;
  std::string audio_options;
  std::string video_options;
  bool inactive = false;
  int32_t active_change_count = 0;
  bool is_screen = false;
  int64_t start_time_ms = 0;
  int64_t inactive_since_ms = 0;
  int64_t inactive_total_ms = 0;
  int64_t end_time_ms = -1;
  int64_t reoffer_time_ms = -1;
  vela::media::StatsEventList events;
  std::map<std::string, std::string> modules;
  std::shared_ptr<vela::media::MvxConfig> config;
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry;
};

class ConferenceStatistics : public vela::media::StatsEventObserver,
                             public std::enable_shared_from_this<ConferenceStatistics> {
 public:
  static constexpr size_t kMaxConferenceEvents = 400;
  static constexpr size_t kMaxChannelEvents = 200;

  // On the SDK thread. A null configuration reads the process-wide one.
  static std::shared_ptr<ConferenceStatistics> Create(
      std::shared_ptr<vela::media::MvxConfig> config, ConferenceStatisticsDeps deps = {});
  ~ConferenceStatistics() override;
  ConferenceStatistics(const ConferenceStatistics&) = delete;
  ConferenceStatistics& operator=(const ConferenceStatistics&) = delete;

  // ---- Lifecycle ----------------------------------------------------------
  // Starts statistics once: the processing loop and the periodic jobs.
  void StartStats();
  bool IsStarted() const { return run_->started.load(); }
  // Arms the next processing round.
  void LoopProcess();
  void SetProcessInterval(int64_t interval_ms);
  void SetObserver(vela::media::StatsEventObserver* observer);
  void SetAudioSfu(bool audio_sfu) { audio_sfu_ = audio_sfu; }
  void EnableOptimizeReport(bool enable);
  StatisticsReportList TakeQueuedReports();
  // Reports kept for a taker at most (the newest; one round's may come on
  // top): nothing in the engine takes them during a call, and each round
  // queued some 4 KiB more, 11 KiB a second in a three-engine call.
  static constexpr size_t kMaxQueuedReports = 256;
  StatisticsReportList TakeQueuedMetricReports();
  // Forwards to the measurement; above 100 participants with "optConfReport"
  // set the optimized report goes on (and stays on).
  void AddParticipant(const std::string& participant_id);
  void RemoveParticipant(const std::string& participant_id);
  void UpdateParticipantNetworkStat(const std::string& participant_id, int64_t timestamp,
                                    int32_t loss_rate, int32_t rtt_ms);
  // Any thread: posts the item to the measurement on the SDK thread.
  void OnMvxEvent(const vela::media::StatsItem& item) override;

  // The statistics registry of the configuration (may be null).
  const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry() const { return registry_; }

  // ---- Channels -----------------------------------------------------------
  std::shared_ptr<StatisticsChannel> FindChannel(const std::string& channel_id);
  bool HasChannel(const std::string& channel_id) { return FindChannel(channel_id) != nullptr; }
  void OnChannelStart(const std::string& kind, const std::string& channel_id,
                      const std::string& remote_stream, const std::string& remote_user,
                      const std::string& remote_participant, const std::string& options,
                      bool measure);
  void OnChannelStop(const std::string& kind, const std::string& channel_id,
                     const std::string& session_id);
  void OnTrackChannelStart(const std::string& kind, const std::string& channel_id,
                           const std::string& track_key, int32_t track_kind,
                           const std::string& track_options);
  void OnTrackChannelStop(const std::string& kind, const std::string& channel_id,
                          const std::string& ignored, const std::string& track_key,
                          int32_t track_kind);
  void RemoveChannel(const std::string& channel_id);
  void RegisterWebRTCStatsModule(const std::string& channel_id, const std::string& module,
                                 const std::string& source_id, const std::string& stream_label);
  void SetChannelOptions(const std::string& channel_id, const std::string& options);
  void SetChannelAudioSession(const std::string& ignored, const std::string& channel_id,
                              const std::string& session_id);
  void UpdateChannelSession(const std::string& kind, const std::string& channel_id,
                            const std::string& session_id, const std::string& event_name);
  void UpdateTrackSession(const std::string& kind, const std::string& channel_id,
                          const std::string& session_id, int32_t ignored, int32_t track_kind,
                          const std::string& event_name);
  void RecordChannelStep(const std::string& kind, const std::string& channel_id,
                         const std::string& step);
  void AddChannelEvent(const std::string& channel_id, const vela::media::StatsEvent& event);
  void RecordChannelEvent(const std::string& kind, const std::string& channel_id,
                          const std::string& event_name, const std::string& extra);
  void RecordStreamControl(const std::string& kind, const std::string& channel_id,
                           const std::string& a, const std::string& b);
  // `time_ms` 0 means now.
  void MarkSessionEnded(const std::string& session_id, int64_t time_ms);
  // An empty id marks every channel.
  void MarkSessionReoffer(const std::string& session_id);
  std::string GetMcuAudioSessionId();
  void OnSourceMuteOrUnmute(const std::string& source_id, int32_t track_kind, bool muted);
  void OnStreamActiveChange(const std::string& channel_id, int32_t track_kind, bool inactive);

  // ---- Event log ----------------------------------------------------------
  // Queues a copy into the conference queue; beyond 400 the earliest goes.
  void RecordEvent(const vela::media::StatsEvent& event);
  void RecordJoin(const std::string& config);
  void RecordJoinSuccess(const std::string& room_id, const std::string& participant_id,
                         const JoinLists& lists);
  void RecordJoinFailure(int32_t error_code, const std::string& error_message);
  void RecordLeave(const std::string& reason);
  // Null records nothing.
  void RecordParticipantJoin(const ParticipantRef* participant);
  void RecordParticipantLeave(const std::string& participant_id);
  void RecordStreamAdded(const RemoteStreamRef* stream);
  void RecordStreamEnded(const std::string& stream_id);
  // kind 1 audio, 2 video, 3 both.
  void RecordMuteEvent(const std::string& id, int32_t kind, bool muted);
  void RecordSocketWaitFailure(const std::string& info);
  void RecordPortalDetect(const std::vector<std::string>& hosts, int32_t timeout_ms,
                          bool abort_if_fail);
  void RecordPortalDetectResult(const std::string& target, const std::string& result,
                                std::chrono::system_clock::time_point probe_start);
  void RecordSocketIoConnect(const std::string& token_id, bool secure, const std::string& host);
  void RecordConferenceEvent(const std::string& name);
  void RecordSignalingEvent(int32_t outgoing_message_id, const SignalingMessageRecord& record);
  void RecordSignalingConnection(const std::string& uri, int32_t elapse,
                                 const std::string& protocol);
  void RecordSignalingConnectionProto(const std::string& uri, const std::string& protocol);
  void RecordIceStats(const std::string& session_id, int32_t rtt, int32_t min_rtt,
                      int32_t max_rtt, double rr);

  // ---- Reports ------------------------------------------------------------
  // One processing round.
  void Process();
  // Only while started: starts every channel's sources, then one round.
  void ForceProcess();
  void StopStats();
  void Shutdown();
  static std::unique_ptr<StatisticsReport> MakeConferenceReport(
      const std::string& log_category, const std::string& room_id, const std::string& host_ip,
      const std::string& participant_id, vela::media::StatsEventList events,
      std::shared_ptr<vela::media::MvxConfig> config);
  void QueueChannelReport(const std::shared_ptr<StatisticsChannel>& channel,
                          const std::string& batch);

  // ---- Metric, quality monitor, volume ------------------------------------
  void ReportMetric();
  int32_t AverageSampleValue(const std::string& group, const std::string& key,
                             const std::string& mode);
  int32_t MaxSampleValue(const std::string& group, const std::string& key,
                         const std::string& mode);
  std::string TopResolution(const std::string& group, const std::string& key,
                            const std::string& mode);

  void ReportQualityMonitor();
  Json::Value QuerySharedSummary(const std::string& module);
  Json::Value BuildAudioDownSummary();
  void ApplyDownlinkLossRate(Json::Value* record);
  int32_t ComputeSignalLevel(Json::Value* record);
  // Null on this platform.
  Json::Value CollectSystemInfo();
  void ReportSystemInfo();

  void ReportAudioVolume();
  Json::Value QueryLocalVolume(const std::string& module);
  void ReportFirstAudioPacket(const vela::media::StatsItem& item);

  // ---- Read access --------------------------------------------------------
  const std::map<std::string, std::string>& shared_modules() const { return shared_modules_; }
  const std::map<std::string, std::shared_ptr<StatisticsChannel>>& channels() const {
    return channels_;
  }
  const std::shared_ptr<StatisticsChannel>& main_channel() const { return main_channel_; }
  const vela::media::StatsEventList& conference_events() const { return events_; }
  const std::string& room_id() const { return room_id_; }
  const std::string& participant_id() const { return participant_id_; }
  const std::string& host_ip() const { return host_ip_; }
  bool optimize_report() const { return optimize_report_; }
  int64_t start_time_ms() const { return start_time_ms_; }
  const Json::Value& quality_samples() const { return quality_samples_; }
  void SetQualitySamplesForTesting(Json::Value samples) { quality_samples_ = std::move(samples); }
  Json::Value system_info() const;
  ParticipantMeasurement* measurement() const { return measurement_.get(); }

 private:
  ConferenceStatistics(std::shared_ptr<vela::media::MvxConfig> config,
                       ConferenceStatisticsDeps deps);
  void Init();

  std::shared_ptr<vela::media::MvxConfig> Config() const;
  // Hands the configuration's lock-optimisation and overflow-warning switches
  // to the registry.
  void ApplyRegistrySwitches();
  bool Switch(const char* name, bool default_value = false) const;
  int64_t NowMs() const { return now_ms_(); }
  int64_t WallNowMs() const { return wall_now_ns_() / 1000000; }
  vela::media::StatsEvent MakeEvent(const std::string& module, const std::string& event,
                                    int32_t level) const;
  std::shared_ptr<StatisticsChannel> NewChannel(const std::string& channel_id,
                                                const std::string& remote_stream,
                                                const std::string& remote_user,
                                                const std::string& remote_participant,
                                                const std::string& options, int64_t now);
  void RecordStartEvents(const std::string& kind, const std::string& channel_id,
                         StatisticsChannel* channel, const std::string& options, bool remote,
                         int64_t now);
  void StopChannelEvents(const std::string& kind, const std::string& channel_id,
                         const std::string& start_key, const std::shared_ptr<StatisticsChannel>&);
  void ReplaceMainChannelAfterStop(const std::shared_ptr<StatisticsChannel>& stopped);
  void LogChannelNotFound(const std::string& channel_id) const;
  void ArmJob(int delay_ms, uint64_t generation, void (*work)(ConferenceStatistics&));
  // Run state shared with the tasks of the statistics queue, which must not
  // hold the object itself (its last reference would then go on that queue).
  struct RunState {
    std::atomic<bool> started{false};
    // Bumped by every StartStats: jobs armed by an earlier start end.
    std::atomic<uint64_t> generation{0};
    std::mutex system_info_mutex;
    Json::Value system_info;
    bool Running(uint64_t g) const { return started.load() && generation.load() == g; }
  };
  bool Running(uint64_t generation) const { return run_->Running(generation); }
  static void SampleSystemInfo(std::weak_ptr<ConferenceStatistics> weak,
                               std::shared_ptr<RunState> run,
                               std::shared_ptr<vela::media::MvxConfig> config,
                               uint64_t generation);
  void ReportItem(const vela::media::StatsItem& item);
  void UnregisterObserver();
  // The video dump's process-wide record of received streams keeps each
  // channel's entry until the channel goes: the channels still held go out
  // of it here, at shutdown and destruction.
  void ForgetVideoDumpStreams();
  template <class Visit>
  void WalkSamples(const std::string& group, const std::string& key, const std::string& mode,
                   bool per_sample_count, Visit&& visit, int64_t* count);

  const std::shared_ptr<RunState> run_ = std::make_shared<RunState>();
  std::string room_id_;
  std::string participant_id_;
  vela::media::StatsEventList events_;
  std::map<std::string, std::string> shared_modules_;
  std::map<std::string, std::shared_ptr<StatisticsChannel>> channels_;
  StatisticsReportList queued_reports_;
  StatisticsReportList queued_metric_reports_;
  std::shared_ptr<StatisticsChannel> main_channel_;
  std::map<std::string, int64_t> channel_start_times_;
  std::map<std::string, int64_t> offer_times_;
  int64_t join_start_time_ms_ = 0;
  std::string host_ip_;
  bool audio_sfu_ = false;
  std::shared_ptr<ParticipantMeasurement> measurement_;
  int64_t process_interval_ms_ = 60000;
  int64_t start_time_ms_ = 0;
  Json::Value quality_samples_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry_;
  std::shared_ptr<StatisticsScheduler> scheduler_;
  std::function<int64_t()> now_ms_;
  std::function<int64_t()> wall_now_ns_;
  ConferenceStatisticsDeps deps_;
  bool observer_registered_ = false;
  std::unique_ptr<rtc::NamedTaskQueue> task_queue_;
  bool optimize_report_ = false;
};

}  // namespace zuv::conference
