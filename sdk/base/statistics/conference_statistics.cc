// The statistics object: construction, start and the periodic jobs, the
// processing loop, the system-information sampling, statistics items and
// destruction.
#include "sdk/base/statistics/conference_statistics.h"

#include "api/task_queue/task_queue_base.h"
#include "api/units/time_delta.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/queued_task.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics_names.h"
#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::conference {

using vela::media::MvxConfig;
using vela::media::StatsEvent;
using vela::media::StatsItem;
namespace names = stats_names;

namespace {

class SdkThreadScheduler : public StatisticsScheduler {
 public:
  void Post(const rtc::Location& from, absl::AnyInvocable<void()> task) override {
    base::SdkThread::Post(from, std::move(task));
  }
  void PostDelayed(const rtc::Location& from, absl::AnyInvocable<void()> task,
                   int delay_ms) override {
    base::SdkThread::PostDelayed(from, std::move(task), delay_ms);
  }
  void PostRepeating(const rtc::Location& from, absl::AnyInvocable<bool()> task,
                     int delay_ms) override {
    base::SdkThread::PostDelayedFunction(from, std::move(task), delay_ms);
  }
};

// The platform's system-information sample: nothing on this platform.
Json::Value CollectPlatformSystemInfo() {
  return Json::Value();
}

}  // namespace

std::shared_ptr<StatisticsScheduler> MakeSdkThreadStatisticsScheduler() {
  return std::make_shared<SdkThreadScheduler>();
}

std::shared_ptr<ConferenceStatistics> ConferenceStatistics::Create(
    std::shared_ptr<MvxConfig> config, ConferenceStatisticsDeps deps) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<ConferenceStatistics> statistics(
      new ConferenceStatistics(std::move(config), std::move(deps)));
  statistics->Init();
  return statistics;
}

ConferenceStatistics::ConferenceStatistics(std::shared_ptr<MvxConfig> config,
                                           ConferenceStatisticsDeps deps)
    : config_(std::move(config)), deps_(std::move(deps)) {
  registry_ = deps_.registry;
  scheduler_ = deps_.scheduler ? deps_.scheduler : MakeSdkThreadStatisticsScheduler();
  now_ms_ = deps_.now_ms ? deps_.now_ms : [] { return vela::media::StatsNowMs(); };
  wall_now_ns_ = deps_.wall_now_ns ? deps_.wall_now_ns : [] {
    return vela::media::StatsWallTimeNs();
  };
  start_time_ms_ = NowMs();
}

void ConferenceStatistics::Init() {
  ScopedStatsTrace trace("ConferenceStatistics::ctor");
  for (const char* module : names::kSharedModules) {
    shared_modules_[module] = names::kSharedSourceId;
  }
  std::shared_ptr<MvxConfig> config = Config();
  if (config->GetHardwareInfoConfig().systemPerformanceMonitor) {
    shared_modules_[names::kModuleSystemInfo] = names::kSharedSourceId;
    if (deps_.start_hardware_stats) deps_.start_hardware_stats(config_);
  }
  if (Switch(names::kSwitchSystemInfoReport)) {
    shared_modules_[names::kModuleSystemInfo] = names::kSharedSourceId;
  }
  RecordEvent(MakeEvent(std::string(kModuleConference), std::string(kEventCreateClient), 1));
  if (registry_) {
    ApplyRegistrySwitches();
    registry_->SetEventObserver(this);
    observer_registered_ = true;
  }
  measurement_ = deps_.measurement;
  if (!measurement_) {
    auto pass_through = std::make_shared<PassThroughMeasurement>(config_);
    pass_through->SetWeakThis(pass_through);
    measurement_ = std::move(pass_through);
  }
  task_queue_ = std::make_unique<rtc::NamedTaskQueue>("zuv-statistic-queue");
}

ConferenceStatistics::~ConferenceStatistics() {
  ScopedStatsTrace trace("ConferenceStatistics::dtor");
  // The registry must not call into an object on its way out.
  UnregisterObserver();
  run_->started.store(false);
  ForgetVideoDumpStreams();
  events_.clear();
  queued_reports_.clear();
  queued_metric_reports_.clear();
  task_queue_.reset();
}

void ConferenceStatistics::ForgetVideoDumpStreams() {
  if (!Switch(names::kSwitchVideoDump) || !deps_.remove_video_dump) return;
  for (const auto& [id, channel] : channels_) deps_.remove_video_dump(id);
}

void ConferenceStatistics::UnregisterObserver() {
  if (observer_registered_ && registry_) registry_->SetEventObserver(nullptr);
  observer_registered_ = false;
}

void ConferenceStatistics::ApplyRegistrySwitches() {
  if (!registry_) return;
  std::shared_ptr<MvxConfig> config = Config();
  registry_->ApplyStatsSwitches(config->Snapshot(&MvxConfig::stats_opt_config_).opt_stats_lock,
                                config->GetStatsTrialConfig().event_overflow);
}

std::shared_ptr<MvxConfig> ConferenceStatistics::Config() const {
  return vela::media::GetMvxConfig(config_);
}

bool ConferenceStatistics::Switch(const char* name, bool default_value) const {
  return Config()->GetSwitchValue(name, default_value);
}

StatsEvent ConferenceStatistics::MakeEvent(const std::string& module, const std::string& event,
                                           int32_t level) const {
  StatsEvent e(NowMs(), module, event, level);
  e.create_time = wall_now_ns_();
  return e;
}

void ConferenceStatistics::StartStats() {
  RTC_CHECK(sdk_thread::IsCurrent());
  ScopedStatsTrace trace("ConferenceStatistics::StartStats");
  bool expected = false;
  if (!run_->started.compare_exchange_strong(expected, true)) return;
  uint64_t generation = run_->generation.fetch_add(1) + 1;

  LoopProcess();

  std::shared_ptr<MvxConfig> config = Config();
  // The server's sections have been applied by now.
  ApplyRegistrySwitches();
  const vela::media::StatsConfig stats = config->GetStatsConfig();
  ArmJob(deps_.tick_interval_ms, generation, [](ConferenceStatistics& s) {
    for (auto& [id, channel] : s.channels_) channel->TickSources();
  });
  ArmJob(stats.stats_data_process_interval_ms, generation, [](ConferenceStatistics& s) {
    for (auto& [id, channel] : s.channels_) channel->StartSources();
  });
  measurement_->StartSampleNetwork();
  if (Switch(names::kSwitchQualityMonitor)) {
    if (task_queue_) {
      std::weak_ptr<ConferenceStatistics> weak = weak_from_this();
      task_queue_->PostTask(rtc::ToQueuedTask(
          [weak, run = run_, config = config_, generation] {
            if (!weak.expired()) SampleSystemInfo(weak, run, config, generation);
          }));
    }
    ArmJob(stats.quality_monitor_stats_interval_ms, generation,
           [](ConferenceStatistics& s) { s.ReportQualityMonitor(); });
  }
  if (Switch(names::kSwitchSystemInfoReport)) {
    ArmJob(deps_.system_info_report_interval_ms, generation,
           [](ConferenceStatistics& s) { s.ReportSystemInfo(); });
  }
  if (Switch(names::kSwitchRemoteVolume)) {
    ArmJob(config->GetAudioVolumeConfig().remote_audio_vol_indication_interval_ms, generation,
           [](ConferenceStatistics& s) { s.ReportAudioVolume(); });
  }
  start_time_ms_ = NowMs();
  if (stats.metric_upload_duration_ms > 0) {
    ArmJob(stats.metric_upload_duration_ms, generation,
           [](ConferenceStatistics& s) { s.ReportMetric(); });
  }
}

void ConferenceStatistics::ArmJob(int delay_ms, uint64_t generation,
                                  void (*work)(ConferenceStatistics&)) {
  std::weak_ptr<ConferenceStatistics> weak = weak_from_this();
  scheduler_->PostRepeating(
      RTC_FROM_HERE_WITH_FUNCTION("StartStats"),
      [weak, generation, work]() -> bool {
        std::shared_ptr<ConferenceStatistics> self = weak.lock();
        if (!self) return true;
        if (self->Running(generation)) work(*self);
        return !self->Running(generation);
      },
      delay_ms);
}

void ConferenceStatistics::LoopProcess() {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::weak_ptr<ConferenceStatistics> weak = weak_from_this();
  uint64_t generation = run_->generation.load();
  scheduler_->PostDelayed(
      RTC_FROM_HERE,
      [weak, generation] {
        std::shared_ptr<ConferenceStatistics> self = weak.lock();
        if (!self || !self->Running(generation)) return;
        self->Process();
        self->LoopProcess();
      },
      static_cast<int>(process_interval_ms_));
}

void ConferenceStatistics::SetProcessInterval(int64_t interval_ms) {
  RTC_CHECK(sdk_thread::IsCurrent());
  process_interval_ms_ = interval_ms;
}

void ConferenceStatistics::SetObserver(vela::media::StatsEventObserver* observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  measurement_->SetObserver(observer);
}

void ConferenceStatistics::EnableOptimizeReport(bool enable) {
  RTC_CHECK(sdk_thread::IsCurrent());
  ScopedStatsTrace trace("ConferenceStatistics::EnableOptimizeReport");
  optimize_report_ = enable;
}

StatisticsReportList ConferenceStatistics::TakeQueuedReports() {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatisticsReportList reports;
  reports.swap(queued_reports_);
  return reports;
}

StatisticsReportList ConferenceStatistics::TakeQueuedMetricReports() {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatisticsReportList reports;
  reports.swap(queued_metric_reports_);
  return reports;
}

void ConferenceStatistics::AddParticipant(const std::string& participant_id) {
  int32_t count = measurement_->AddParticipant(participant_id);
  if (count > 100 && Config()->WithLock([](const MvxConfig& c) {
        return c.kSdkTrialConfig.optimize_conference_report;
      })) {
    EnableOptimizeReport(true);
  }
}

void ConferenceStatistics::RemoveParticipant(const std::string& participant_id) {
  measurement_->RemoveParticipant(participant_id);
}

void ConferenceStatistics::UpdateParticipantNetworkStat(const std::string& participant_id,
                                                        int64_t timestamp, int32_t loss_rate,
                                                        int32_t rtt_ms) {
  RTC_CHECK(sdk_thread::IsCurrent());
  measurement_->UpdateParticipantNetworkStat(participant_id, timestamp, loss_rate, rtt_ms);
}

void ConferenceStatistics::OnMvxEvent(const StatsItem& item) {
  std::weak_ptr<ConferenceStatistics> weak = weak_from_this();
  scheduler_->Post(RTC_FROM_HERE, [weak, item] {
    if (std::shared_ptr<ConferenceStatistics> self = weak.lock()) {
      self->measurement_->OnMvxEvent(item);
    }
  });
  if (item.code == kItemCodeFirstAudioPacket &&
      Config()->GetArcRTCAudioConfig().enableGeneralAudioOpt) {
    scheduler_->Post(RTC_FROM_HERE, [weak, item] {
      if (std::shared_ptr<ConferenceStatistics> self = weak.lock()) {
        self->ReportFirstAudioPacket(item);
      }
    });
  }
}

void ConferenceStatistics::ReportItem(const StatsItem& item) {
  if (registry_) registry_->ReportEvent(item);
}

void ConferenceStatistics::SampleSystemInfo(std::weak_ptr<ConferenceStatistics> weak,
                                            std::shared_ptr<RunState> run,
                                            std::shared_ptr<MvxConfig> config,
                                            uint64_t generation) {
  if (!run->Running(generation)) return;
  Json::Value sample = CollectPlatformSystemInfo();
  {
    std::lock_guard<std::mutex> lock(run->system_info_mutex);
    run->system_info = std::move(sample);
  }
  webrtc::TaskQueueBase* queue = webrtc::TaskQueueBase::Current();
  if (queue == nullptr) return;
  int delay_ms = vela::media::GetMvxConfig(config)->GetStatsConfig().quality_monitor_stats_interval_ms;
  queue->PostDelayedTask(
      [weak, run, config, generation]() mutable {
        if (weak.expired() || !run->Running(generation)) return;
        SampleSystemInfo(std::move(weak), std::move(run), std::move(config), generation);
      },
      webrtc::TimeDelta::Millis(delay_ms < 0 ? 0 : delay_ms));
}

Json::Value ConferenceStatistics::system_info() const {
  std::lock_guard<std::mutex> lock(run_->system_info_mutex);
  return run_->system_info;
}

Json::Value ConferenceStatistics::CollectSystemInfo() {
  return CollectPlatformSystemInfo();
}

void ConferenceStatistics::ReportSystemInfo() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The report reads its switch; with no platform sample there is nothing to send.
  (void)Switch(names::kSwitchSystemInfoReport);
}

}  // namespace zuv::conference
