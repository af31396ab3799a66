// HardWareInfo: the process-wide description of this machine's processor
// (gathered once, at creation, from the cpuinfo library or, without it, from
// the operating system) and the lazily sampled load of the process.
//
// On Linux nothing supplies the CPU frequency, total memory, device model,
// system CPU use or memory use: they read 0 or empty.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "rtc_base/numerics/sample_counter.h"

namespace vela::base {

struct CpuInfo {
  uint32_t logical_cores = 0;
  uint32_t physical_cores = 0;
  uint64_t frequency = 0;
  uint32_t cpu_id = 0;             // x86 CPUID signature of core 0
  std::string vendor;              // "Intel", "AMD", ... or "Unknown"
  std::string micro_architecture;  // core 0's design
  std::string brand_series;        // "Core i7", "Core Ultra 5", ... or empty
  int32_t generation = 0;          // Intel Core generation, 0 when unknown
};

struct DeviceInfo {
  std::string model;
  std::string second;
  std::string third;
  uint32_t number = 0;
};

// The switches of the hardware-information configuration section that the
// object reads (the section's keys and defaults).
struct HardWareInfoSettings {
  bool enable_hardware_info_stats = true;  // "enableHaredwareInfoStats"
  bool enable_extra_info_stats = true;     // "enableExtraInfoStats"
  bool enable_instruction_set = true;      // "enablInstructionSet"
  bool enable_thread_cpu_monitor = true;   // "enableThreadCpuMonitor"
  int32_t stats_interval_ms = 2000;        // "systemPerformanceStatsIntervalMs"
  int32_t stats_period_ms = 5000;          // "systemPerformanceStatsPeriodMs"
};

// One feature's entry of the device-performance configuration section.
struct DevicePerformanceEntry {
  bool skip_check = false;         // "skipPerformanceCheck"; not looked at here
  bool force_unavailable = false;  // "forceUnavailable"; not looked at here
  uint32_t performance_level = 0;  // "performanceLevel"
  int64_t x86_mask = 0;            // "x86ValidInstruction", instruction-set bits
  int64_t arm_mask = 0;            // "armValidInstruction"; not looked at here
};

// Where the instruction-set features come from: the cpuinfo library, or a
// test's processor. Bits as in HardWareInfo::IsInstructionSupported (2 and
// 4..27; SSE and SSE2 are never asked).
class CpuFeatureSource {
 public:
  virtual ~CpuFeatureSource() = default;
  virtual bool HasFeature(int bit) const = 0;
  // The cpuinfo library's flags (false before the library was initialised).
  static const CpuFeatureSource& Library();
};

// Result of reading an Intel Core brand text.
struct IntelCoreBrand {
  std::string series;       // matched key, e.g. "Core i7"; empty when none
  int32_t series_flag = 0;  // 1, 2, 4, 8 (Core i3..i9), 16..128 (Core Ultra 3..9)
  int32_t generation = 0;
  std::string extra_info;   // series, then "_" and the generation or "_N"
};

class HardWareInfo {
 public:
  // Clocks the load sampling reads; tests replace them.
  struct Clocks {
    std::function<int64_t()> monotonic_ns;
    std::function<int64_t()> process_cpu_ns;  // -1 when the clock fails
    // The calling thread's CPU time (ThreadCpuScope); unset: the system's.
    std::function<int64_t()> thread_cpu_ns;
  };

  // The process-wide instance, created on the first call with the settings
  // last given to ConfigureInstance (the section defaults otherwise).
  static HardWareInfo* GetInstance();
  // Settings for the process-wide instance; false (and no effect) once it exists.
  static bool ConfigureInstance(const HardWareInfoSettings& settings);

  explicit HardWareInfo(const HardWareInfoSettings& settings);
  // `features` must outlive the object; null: the cpuinfo library.
  HardWareInfo(const HardWareInfoSettings& settings, Clocks clocks, const CpuFeatureSource* features = nullptr);
  virtual ~HardWareInfo();
  HardWareInfo(const HardWareInfo&) = delete;
  HardWareInfo& operator=(const HardWareInfo&) = delete;

  // The static description.
  uint32_t GetLogicalCoreCount();
  uint64_t GetCpuFrequency();
  int64_t GetTotalMemory();
  CpuInfo GetCpuInfo() const;
  DeviceInfo GetDeviceInfo() const;
  const std::string& brand() const { return brand_; }
  const std::string& micro_architecture_list() const { return micro_architecture_list_; }
  const std::string& extra_info() const { return extra_info_; }

  // Instruction-set feature bits of a configuration's x86 mask: 0 SSE,
  // 1 SSE2, 2 SSE3, 4 SSSE3, 5 SSE4.1, 6 SSE4.2, 7 SSE4a, 8 AVX, 9 AVX2,
  // 10..27 the AVX-512 families; 3 and 28..63 are not assigned.
  static constexpr int kInstructionBits = 28;
  // Whether the CPU has the feature of the first assigned bit set in `mask`
  // (the others are not looked at); SSE and SSE2 always, a mask without an
  // assigned bit asks for nothing. Reads the cpuinfo library's flags, which
  // read false until a description was gathered. Any thread, no lock.
  bool IsInstructionSupported(int64_t mask) const;
  // The level (0..4) at which a configurable feature may run: 0 when the
  // entry names an x86 mask this processor lacks, else its level capped at 4.
  uint32_t VerifyDevicePerformanceLevel(const DevicePerformanceEntry& entry) const;
  // The instruction-set bits found at creation (SSE and SSE2 always, with
  // "enablInstructionSet"); 0 without the library.
  uint64_t instruction_flags() const { return instruction_flags_; }

  // Load, sampled at most once per interval; the statistics window restarts
  // after the period. Percentages are of the whole machine (0..100).
  double GetProcessCpuUsage();
  double GetMaxProcessCpuUsage();
  double GetSystemCpuUsage();
  double GetMaxSystemCpuUsage();
  int64_t GetProcessMemory();
  int64_t GetSystemMemory();
  int64_t GetAverageProcessMemory();
  int64_t GetAverageSystemMemory();
  // "{ name:share } " per measured scope, names in byte order; the share is
  // the percent of the process's CPU time of the last sample interval that
  // the scope's threads used (0 when the process used none).
  std::string GetThreadCpuUsage();
  // "name:percent" per GPU with samples, ";"-separated; nothing samples GPUs
  // on Linux, so this is the last text (empty).
  std::string GetGpuUsage();

  // CPU time a scope of `name` used on its thread; ignored for an empty name
  // or a delta that is not positive.
  void AddThreadCpuTime(const std::string& name, int64_t delta_ns);
  // The next process CPU sample measures from now (statistics start).
  void ResetProcessCpuBaseline();
  bool thread_cpu_monitor() const { return settings_.enable_thread_cpu_monitor; }
  int64_t ThreadCpuNowNs() const;

  // Tests: the logical core count the CPU share is divided by.
  void SetLogicalCoreCountForTesting(uint32_t cores);

  // Tables of the cpuinfo library's codes.
  static std::string VendorName(int vendor_code);
  static std::string MicroArchitectureName(uint32_t uarch_code);
  static IntelCoreBrand ParseIntelCoreBrand(const std::string& brand);

 private:
  void UpdateSystemStaticInfo();
  void UpdateCpuInfo();
  void MaybeUpdateUsageLocked();
  void UpdateProcessCpuLocked();
  void UpdateInstructionFlags();

  const HardWareInfoSettings settings_;
  const Clocks clocks_;
  const CpuFeatureSource& features_;

  mutable std::mutex mutex_;
  uint32_t logical_cores_ = 0;
  uint32_t physical_cores_ = 0;
  uint64_t frequency_ = 0;
  int64_t total_memory_ = 0;

  // Sampling state (under mutex_).
  int64_t last_process_cpu_ns_ = 0;
  int64_t last_wall_ns_ = 0;
  double process_cpu_usage_ = 0;
  double system_cpu_usage_ = 0;
  rtc::SampleCounter process_cpu_counter_;
  rtc::SampleCounter system_cpu_counter_;
  int64_t last_sample_ms_ = 0;
  int64_t window_start_ms_ = 0;
  int64_t process_memory_ = 0;
  int64_t system_memory_ = 0;
  rtc::SampleCounter process_memory_counter_;
  rtc::SampleCounter system_memory_counter_;
  struct ThreadCpu {
    int64_t accumulated_ns = 0;  // since the last process CPU sample
    double share = 0;            // percent of the process CPU time of the last interval
  };
  std::map<std::string, ThreadCpu> thread_cpu_;
  std::map<std::string, rtc::SampleCounter> gpu_usage_;
  std::string last_gpu_usage_;

  // Written by the constructor only.
  bool library_initialised_ = false;
  uint64_t instruction_flags_ = 0;
  std::string vendor_;
  std::string micro_architecture_;
  std::string micro_architecture_list_;
  std::string brand_;
  uint32_t cpu_id_ = 0;
  std::string extra_info_;
  std::string brand_series_;
  int32_t brand_series_flag_ = 0;
  int32_t generation_ = 0;
  std::string device_model_;
};

// Measures the calling thread's CPU time from construction to destruction
// and adds it to the scope name's entry of the process-wide (or the given)
// hardware information; nothing while "enableThreadCpuMonitor" is off. Made
// and destroyed on one thread.
class ThreadCpuScope {
 public:
  explicit ThreadCpuScope(const char* name, HardWareInfo* info = HardWareInfo::GetInstance());
  virtual ~ThreadCpuScope();
  ThreadCpuScope(const ThreadCpuScope&) = delete;
  ThreadCpuScope& operator=(const ThreadCpuScope&) = delete;

 private:
  HardWareInfo* const info_;
  const char* const name_;
  int64_t start_ns_ = -1;  // -1: not measuring
};

}  // namespace vela::base
