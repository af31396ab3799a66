/*
 * Keeps one machine-load source per statistics registry and turns hardware readings into
 * statistics events. A start builds options from a configuration, finds or makes the registry's
 * entry in a process-wide table, registers the source and queues its static events. A later
 * collection writes a load sample and then drains whatever was queued, which is also how
 * performance levels get out. The table's mutex guards the entries, while each source's `lock_`
 * guards its report time and its event building. A source exists only between a start and a stop,
 * so levels reported outside that span end in a warning.
 */
#include "media_engine/stats/system_info_stats_source.h"

#include <algorithm>
#include <sstream>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/hardware_info.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

namespace {

// Forwards each call straight to the hardware information, so figures are read at collection time
// and not cached here. The pointer is not owned: the object behind it must outlive the reader, and
// a source holds its reader until the source itself is destroyed.
class HardWareInfoReader final : public SystemLoadReader {
 public:
  explicit HardWareInfoReader(vela::base::HardWareInfo* info) : info_(info) {}
  uint32_t LogicalCores() override { return info_->GetLogicalCoreCount(); }
  uint64_t CpuFrequency() override { return info_->GetCpuFrequency(); }
  int64_t TotalMemory() override { return info_->GetTotalMemory(); }
  double ProcessCpu() override { return info_->GetProcessCpuUsage(); }
  double MaxProcessCpu() override { return info_->GetMaxProcessCpuUsage(); }
  double SystemCpu() override { return info_->GetSystemCpuUsage(); }
  double MaxSystemCpu() override { return info_->GetMaxSystemCpuUsage(); }
  int64_t ProcessMemory() override { return info_->GetProcessMemory(); }
  int64_t SystemMemory() override { return info_->GetSystemMemory(); }
  std::string ThreadCpuText() override { return info_->GetThreadCpuUsage(); }
  std::string GpuUsageText() override { return info_->GetGpuUsage(); }

 private:
  vela::base::HardWareInfo* const info_;
};

// The sources of the live registries.
struct Table {
  // Held through the whole lookup and change in StartStats and StopStats. SourceOf holds it only
  // to copy a pointer out.
  std::mutex mutex;
  // The key is weak because an entry must not keep its registry alive, so an entry can outlast its
  // registry until the next Find sweeps it. A bare address would not do as a key: a new registry
  // could be given the address of a dead one and inherit its source.
  std::vector<std::pair<std::weak_ptr<WebrtcStatistics>, std::shared_ptr<SystemInfoStatsSource>>> entries;


  using Entries = std::vector<std::pair<std::weak_ptr<WebrtcStatistics>, std::shared_ptr<SystemInfoStatsSource>>>;

  // Under `mutex`: the registry's entry or end(); drops the entries of
  // registries that are gone into `expired`.
  Entries::iterator Find(const std::shared_ptr<WebrtcStatistics>& registry,
                         std::vector<std::shared_ptr<SystemInfoStatsSource>>* expired) {
    // The sweep runs before the search because erase invalidates iterators, so one found earlier
    // could dangle. erase returns the next element, hence no increment in that branch.
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->first.expired()) {
        // Moving the pointer out keeps the source alive past the erase, so its destructor runs
        // when the caller's vector goes and not inside this loop.
        expired->push_back(std::move(it->second));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    // Two pointers share an owner when neither orders before the other. This compares control
    // blocks without locking the weak pointer. Callers turn a null registry away before they get
    // here.
    return std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
      return !e.first.owner_before(registry) && !registry.owner_before(e.first);
    });
  }
};

// A configuration as the log lines name it: its address as a stream writes
// a pointer ("0x..."), 0 for none.
std::string ConfigText(const MvxConfig* config) {
  // Standard libraries differ in how a stream writes a null pointer, so that text is fixed here.
  if (!config) return "0";
  std::ostringstream text;
  text << static_cast<const void*>(config);
  return text.str();
}

Table& SystemInfoSources() {
  // Created once, with the language's thread-safe static initialization, and never deleted, so the
  // table and its mutex stay usable for code that runs during static destruction.
  static auto* table = new Table();
  return *table;
}

}  // namespace

// A null `info` gives a null reader, and with that CollectStats returns without writing or
// draining anything.
std::shared_ptr<SystemLoadReader> MakeHardWareInfoReader(vela::base::HardWareInfo* info) {
  if (!info) return nullptr;
  return std::make_shared<HardWareInfoReader>(info);
}

// Reader and switches are fixed for the life of the source. A repeated start on the same registry
// finds the existing source, so the reader and switches in its options are not taken over; its
// description and baseline reset still apply.
SystemInfoStatsSource::SystemInfoStatsSource(WebrtcStatistics* statistics, std::shared_ptr<SystemLoadReader> reader,
                                             Switches switches)
    : StatsSource(kModule, statistics), reader_(std::move(reader)), switches_(switches) {}

SystemInfoStatsSource::~SystemInfoStatsSource() = default;

void SystemInfoStatsSource::ReportCpuInfo(const SystemDescription& d) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent event(NowMs(), kModule, "cpu_info", 1);
  event.SetAttribute("cpu_cores", d.cpu_cores);
  event.SetAttribute("physical_cores", d.physical_cores);
  // The cast comes before the division to keep the fraction: 2400000 becomes 2400.0 and 2400500
  // becomes 2400.5.
  event.SetAttribute("cpu_frequency", static_cast<double>(d.cpu_frequency) / 1000.0);
  event.SetAttribute("cpu_vendor", d.cpu_vendor);
  event.SetAttribute("cpu_uarch", d.cpu_uarch);
  event.SetAttribute("cpu_brand", d.cpu_brand);
  event.SetAttribute("cpu_id", d.cpu_id);
  if (!d.cpu_extra.empty()) event.SetAttribute("cpu_extra", d.cpu_extra);
  if (d.cpu_instruction != 0) event.SetAttribute("cpu_instruction", d.cpu_instruction);
  PushEvent(event);
}

void SystemInfoStatsSource::ReportSystemInfo(const SystemDescription& d) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent event(NowMs(), kModule, "system_info", 1);
  event.SetAttribute("os_name", d.os_name);
  event.SetAttribute("os_version", d.os_version);
  if (!d.brand.empty()) event.SetAttribute("brand", d.brand);
  if (!d.device_model.empty()) event.SetAttribute("device_model", d.device_model);
  PushEvent(event);
}

void SystemInfoStatsSource::ReportGpuInfo(const SystemDescription& d) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent event(NowMs(), kModule, "gpu_info", 1);
  event.SetAttribute("vendor", d.gpu_vendor);
  PushEvent(event);
}

// Levels of 3, -1, 2 and 1 go out as 3, 0, 2 and 1; cast without the clamp, -1 would read
// 4294967295.
void SystemInfoStatsSource::ReportPerformanceLevel(const PerformanceLevels& levels) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent event(NowMs(), kModule, "perf_level", 1);
  // Levels are never negative; a negative one reads 0 rather than wrapping.
  auto level = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v); };
  event.SetAttribute("beauty_level", level(levels.beauty));
  event.SetAttribute("virtual_bg_level", level(levels.virtual_background));
  event.SetAttribute("video_codec_level", level(levels.video_codec));
  event.SetAttribute("video_render_level", level(levels.video_render));
  PushEvent(event);
}

void SystemInfoStatsSource::CollectStats(StatsEventList* out) {
  // Leaves before the report time is touched, so a skipped collection neither shortens the next
  // period nor loses queued events.
  if (!reader_ || !out) return;
  const int64_t now = NowMs();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Milliseconds since the previous collection, or since registration for the first one. The same
  // `now` stamps the event and starts the next period, so consecutive periods join without a gap.
  const int32_t elapsed = static_cast<int32_t>(now - report_time_ms_);
  report_time_ms_ = now;
  StatsEvent event(now, kModule, "stats", 2);
  event.SetAttribute("cpu_cores", reader_->LogicalCores());
  event.SetAttribute("cpu_frequency", static_cast<double>(reader_->CpuFrequency()) / 1000.0);
  event.SetAttribute("process_cpu", reader_->ProcessCpu());
  event.SetAttribute("max_process_cpu", reader_->MaxProcessCpu());
  event.SetAttribute("system_cpu", reader_->SystemCpu());
  event.SetAttribute("max_system_cpu", reader_->MaxSystemCpu());
  event.SetAttribute("total_memory", reader_->TotalMemory());
  // Only the low 32 bits are reported: 4294967596, which is 2^32 + 300, goes out as 300.
  event.SetAttribute("process_mem", static_cast<int32_t>(static_cast<uint32_t>(reader_->ProcessMemory())));
  event.SetAttribute("system_mem", static_cast<int32_t>(static_cast<uint32_t>(reader_->SystemMemory())));
  // The texts only when measured: an empty text says nothing.
  if (switches_.thread_cpu) {
    // The getter runs only with its switch on, so a disabled text costs no measurement call.
    if (std::string text = reader_->ThreadCpuText(); !text.empty()) event.SetAttribute("thread_cpu", text);
  }
  if (switches_.gpu_usage) {
    if (std::string text = reader_->GpuUsageText(); !text.empty()) event.SetAttribute("system_gpu", text);
  }
  event.SetAttribute("duration_ms", elapsed);
  // The sample goes in ahead of the events drained after it. `event` is moved from here and must
  // not be used below.
  out->Push(std::move(event));
  DrainEvents(out);
}

HardWareInfoStats::Options HardWareInfoStats::OptionsFor(const std::shared_ptr<MvxConfig>& config,
                                                        vela::base::HardWareInfo* info) {
  // One copy of the section supplies all three switches, so they come from a single read of the
  // configuration.
  const HardwareInfoConfig section =
      config ? config->GetHardwareInfoConfig() : GetMvxConfig()->GetHardwareInfoConfig();
  Options options;
  // Stays null when the switches came from the process-wide configuration; the log line then shows
  // 0.
  options.config = config;
  options.info = info;
  options.reader = MakeHardWareInfoReader(info);
  options.switches.thread_cpu = section.enableThreadCpuMonitor;
  options.switches.gpu_usage = section.enableGpuUsage;
  options.report_static = section.enableHaredwareInfoStats;
  // Without hardware information the description keeps its defaults. Otherwise it is a copy made
  // now, and every start that reuses these options reports the same values.
  if (info) {
    const vela::base::CpuInfo cpu = info->GetCpuInfo();
    SystemDescription& d = options.description;
    d.cpu_cores = cpu.logical_cores;
    d.physical_cores = cpu.physical_cores;
    d.cpu_frequency = cpu.frequency;
    d.cpu_vendor = cpu.vendor;
    d.cpu_uarch = info->micro_architecture_list();
    d.cpu_brand = info->brand();
    d.cpu_id = cpu.cpu_id;
    d.cpu_extra = info->extra_info();
    d.cpu_instruction = info->instruction_flags();
    // Nothing on Linux names the operating system, device or GPU here.
    d.device_model = info->GetDeviceInfo().model;
  }
  return options;
}

void HardWareInfoStats::StartStats(const std::shared_ptr<WebrtcStatistics>& registry,
                                   const std::shared_ptr<MvxConfig>& config) {
  StartStats(registry, OptionsFor(config, vela::base::HardWareInfo::GetInstance()));
}

void HardWareInfoStats::StartStats(const std::shared_ptr<WebrtcStatistics>& registry, const Options& options) {
  // The first number is this start's switch, the one in brackets the process-wide one: "enable 0
  // (1)" is a start without static events while the process default has them on.
  VELA_LOG(INFO) << "HardWareInfo StartStats: " << ConfigText(options.config.get()) << ", enable "
                 << (options.report_static ? 1 : 0) << " ("
                 << (GetMvxConfig()->GetHardwareInfoConfig().enableHaredwareInfoStats ? 1 : 0) << ")";
  if (!registry) return;
  std::vector<std::shared_ptr<SystemInfoStatsSource>> expired;  // released after the lock
  Table& table = SystemInfoSources();
  // Held to the end, so a start and a stop of the same registry cannot interleave. The Report
  // calls below take the source's `lock_` inside it, so code that holds `lock_` must not call back
  // into the table.
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.Find(registry, &expired);
  if (found == table.entries.end()) {
    // The source gets a plain pointer to the registry, and the table adds no owner.
    table.entries.emplace_back(
        registry, std::make_shared<SystemInfoStatsSource>(registry.get(), options.reader, options.switches));
    // emplace_back may reallocate, which would leave older iterators dangling, so the entry is
    // taken from the new end.
    found = table.entries.end() - 1;
  }
  SystemInfoStatsSource& source = *found->second;
  // Runs for a found source as well as a new one; on a repeated start this restarts the period
  // that the next duration measures.
  source.RegisterStatsSource(WebrtcStatistics::kSharedId);
  if (options.report_static) {
    source.ReportCpuInfo(options.description);
    source.ReportSystemInfo(options.description);
    source.ReportGpuInfo(options.description);
  }
  // The first load sample after a start measures from here, not from the
  // previous statistics' last sample.
  if (options.info) options.info->ResetProcessCpuBaseline();
}

// The entry is found by `registry` alone; `config` only appears in the log lines.
void HardWareInfoStats::StopStats(const std::shared_ptr<WebrtcStatistics>& registry,
                                  const std::shared_ptr<MvxConfig>& config) {
  VELA_LOG(INFO) << "HardWareInfo StopStats: " << ConfigText(config.get());
  // Declared ahead of the lock: locals are destroyed in reverse order, so the mutex is released
  // first and dropped sources are destroyed outside it.
  std::vector<std::shared_ptr<SystemInfoStatsSource>> expired;
  Table& table = SystemInfoSources();
  std::lock_guard<std::mutex> lock(table.mutex);
  // A null registry takes the same path as an unknown one and ends in the warning.
  auto found = registry ? table.Find(registry, &expired) : table.entries.end();
  if (found == table.entries.end()) {
    VELA_LOG(WARNING) << "HardWareInfo StopStats: stats_source not found. config:"
                      << ConfigText(config.get());
    return;
  }
  found->second->DeregisterStatsSource();
  // Taken out of the entry before the erase, so the source lives until the mutex is free, or
  // longer if a caller of SourceOf still holds it.
  expired.push_back(std::move(found->second));
  table.entries.erase(found);
}

void HardWareInfoStats::PerformanceLevelStats(const std::shared_ptr<WebrtcStatistics>& registry,
                                              const PerformanceLevels& levels) {
  // The shared pointer keeps the source alive through the report even if another thread stops the
  // registry meanwhile; the table's mutex is already free by then.
  std::shared_ptr<SystemInfoStatsSource> source = SourceOf(registry);
  if (!source) {
    VELA_LOG(WARNING) << "HardWareInfo PerformanceLevelStats: stats_source not found. config:" << registry.get();
    return;
  }
  source->ReportPerformanceLevel(levels);
}

PerformanceLevels HardWareInfoStats::LevelsFor(const MvxConfig& config, const vela::base::HardWareInfo& info) {
  const DevicePerformanceConfig section = config.GetDevicePerformanceConfig();
  // Copies one feature's settings into the form the processor check takes. Both instruction masks
  // are passed on, and the check decides with them.
  auto level = [&info](const FeaturePerformance& f) {
    vela::base::DevicePerformanceEntry entry;
    entry.skip_check = f.skip_performance_check;
    entry.force_unavailable = f.force_unavailable;
    entry.performance_level = f.performance_level;
    entry.x86_mask = f.x86_valid_instruction;
    entry.arm_mask = f.arm_valid_instruction;
    return static_cast<int32_t>(info.VerifyDevicePerformanceLevel(entry));
  };
  PerformanceLevels levels;
  levels.beauty = level(section.beauty_performance);
  levels.virtual_background = level(section.virtual_background_performance);
  levels.video_codec = level(section.codec_performance);
  levels.video_render = level(section.video_render_performance);
  return levels;
}

void HardWareInfoStats::PerformanceLevelStats(const std::shared_ptr<WebrtcStatistics>& registry,
                                              const std::shared_ptr<MvxConfig>& config,
                                              vela::base::HardWareInfo* info) {
  VELA_LOG(INFO) << "HardWareInfo PerformanceLevelStats: " << ConfigText(config.get());
  if (!info) info = vela::base::HardWareInfo::GetInstance();
  // Computed before the lookup, so the checks run and write their log lines even when the registry
  // has no source.
  const PerformanceLevels levels = LevelsFor(config ? *config : *GetMvxConfig(), *info);
  std::shared_ptr<SystemInfoStatsSource> source = SourceOf(registry);
  if (!source) {
    VELA_LOG(WARNING) << "HardWareInfo PerformanceLevelStats: stats_source not found. config:"
                      << ConfigText(config.get());
    return;
  }
  source->ReportPerformanceLevel(levels);
}

std::shared_ptr<SystemInfoStatsSource> HardWareInfoStats::SourceOf(const std::shared_ptr<WebrtcStatistics>& registry) {
  if (!registry) return nullptr;
  std::vector<std::shared_ptr<SystemInfoStatsSource>> expired;
  Table& table = SystemInfoSources();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.Find(registry, &expired);
  // The pointer is copied while the mutex is held, so the caller owns a share before a stop can
  // erase the entry.
  return found == table.entries.end() ? nullptr : found->second;
}

}  // namespace vela::media
