// SystemInfoStatsSource ("system_info", id "shared"): the machine the engine
// runs on. The static description (CPU, operating system, GPU) is queued
// when statistics start, the performance levels whenever they are computed,
// and every collection adds a "stats" event with the CPU and memory load.
//
// HardWareInfoStats keeps one source per registry (a weak reference to the
// registry is the key): StartStats makes and registers it and queues the
// static events, StopStats deregisters and drops it.
//
// Threads: StartStats/StopStats/PerformanceLevelStats on their callers'
// threads; CollectStats on the collector's thread, under the registry's slot
// lock, then the queue lock, then the reader's own lock (slot -> source ->
// hardware information).
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/stats_source.h"

namespace vela::base {
class HardWareInfo;
}

namespace vela::media {
class MvxConfig;
}

namespace vela::media {

// The load figures a collection reads.
class SystemLoadReader {
 public:
  virtual ~SystemLoadReader() = default;
  virtual uint32_t LogicalCores() = 0;
  virtual uint64_t CpuFrequency() = 0;
  virtual int64_t TotalMemory() = 0;
  virtual double ProcessCpu() = 0;
  virtual double MaxProcessCpu() = 0;
  virtual double SystemCpu() = 0;
  virtual double MaxSystemCpu() = 0;
  virtual int64_t ProcessMemory() = 0;
  virtual int64_t SystemMemory() = 0;
  // Per-thread CPU and GPU usage texts; empty where nothing measures them.
  virtual std::string ThreadCpuText() = 0;
  virtual std::string GpuUsageText() = 0;
};

// The reader over the process-wide hardware information.
std::shared_ptr<SystemLoadReader> MakeHardWareInfoReader(vela::base::HardWareInfo* info);

struct SystemDescription {
  uint32_t cpu_cores = 0;
  uint32_t physical_cores = 0;
  uint64_t cpu_frequency = 0;
  std::string cpu_vendor;
  std::string cpu_uarch;
  std::string cpu_brand;
  uint32_t cpu_id = 0;
  std::string cpu_extra;         // left out when empty
  uint64_t cpu_instruction = 0;  // left out when 0
  std::string os_name;
  std::string os_version;
  std::string brand;         // left out when empty
  std::string device_model;  // left out when empty
  std::string gpu_vendor;
};

struct PerformanceLevels {
  int32_t beauty = 0;
  int32_t virtual_background = 0;
  int32_t video_codec = 0;
  int32_t video_render = 0;
};

class SystemInfoStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "system_info";
  struct Switches {
    bool thread_cpu = true;  // "enableThreadCpuMonitor"
    bool gpu_usage = true;   // "enableGpuUsage"
  };

  SystemInfoStatsSource(WebrtcStatistics* statistics, std::shared_ptr<SystemLoadReader> reader,
                        Switches switches);
  ~SystemInfoStatsSource() override;

  void ReportCpuInfo(const SystemDescription& d);
  void ReportSystemInfo(const SystemDescription& d);
  void ReportGpuInfo(const SystemDescription& d);
  void ReportPerformanceLevel(const PerformanceLevels& levels);

  // The "stats" event, then the queued events; nothing at all without a
  // reader.
  void CollectStats(StatsEventList* out) override;

 private:
  const std::shared_ptr<SystemLoadReader> reader_;
  const Switches switches_;
};

class HardWareInfoStats {
 public:
  struct Options {
    std::shared_ptr<SystemLoadReader> reader;
    SystemInfoStatsSource::Switches switches;
    bool report_static = true;  // "enableHaredwareInfoStats"
    SystemDescription description;
    // Named in the log lines (0 for none).
    std::shared_ptr<MvxConfig> config;
    // Its process CPU measurement restarts at every start; null: none.
    vela::base::HardWareInfo* info = nullptr;
  };

  // Everything a start for `config` (null: the process-wide configuration's
  // switches) reads from `info`: its load getters, the hardware section's
  // switches, and the description gathered at its creation.
  static Options OptionsFor(const std::shared_ptr<MvxConfig>& config, vela::base::HardWareInfo* info);

  // The registry's source, made on first use and (re)registered under
  // "shared"; the static events ("cpu_info", "system_info", "gpu_info") are
  // queued at every call when `report_static`; then `info`'s process CPU
  // baseline restarts. A null registry does nothing but the log line.
  static void StartStats(const std::shared_ptr<WebrtcStatistics>& registry, const Options& options);
  // The same with OptionsFor(config, the process-wide hardware information).
  static void StartStats(const std::shared_ptr<WebrtcStatistics>& registry, const std::shared_ptr<MvxConfig>& config);
  // Deregisters and drops the registry's source; a warning without one.
  static void StopStats(const std::shared_ptr<WebrtcStatistics>& registry,
                        const std::shared_ptr<MvxConfig>& config = nullptr);
  static void PerformanceLevelStats(const std::shared_ptr<WebrtcStatistics>& registry,
                                    const PerformanceLevels& levels);
  // The levels of the configuration's "beauty", "virtualbg", "codec" and
  // "render" entries on `info`'s processor (each logs its lines), reported
  // on the registry's source; a warning without one.
  static void PerformanceLevelStats(const std::shared_ptr<WebrtcStatistics>& registry,
                                    const std::shared_ptr<MvxConfig>& config,
                                    vela::base::HardWareInfo* info = nullptr);
  static PerformanceLevels LevelsFor(const MvxConfig& config, const vela::base::HardWareInfo& info);
  // The registry's source, for tests; null without one.
  static std::shared_ptr<SystemInfoStatsSource> SourceOf(const std::shared_ptr<WebrtcStatistics>& registry);
};

}  // namespace vela::media
