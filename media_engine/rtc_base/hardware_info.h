// HardWareInfo: the process-wide description of this machine's processor
// (gathered once, at creation, from the cpuinfo library or, without it, from
// the operating system) and the lazily sampled load of the process.
//
// On Linux nothing supplies the CPU frequency, total memory, device model,
// system CPU use or memory use: they read 0 or empty.
#pragma once

#include <stdint.h>

#include <functional>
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
  int32_t stats_interval_ms = 2000;        // "systemPerformanceStatsIntervalMs"
  int32_t stats_period_ms = 5000;          // "systemPerformanceStatsPeriodMs"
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
  };

  // The process-wide instance, created on the first call with the settings
  // last given to ConfigureInstance (the section defaults otherwise).
  static HardWareInfo* GetInstance();
  // Settings for the process-wide instance; false (and no effect) once it exists.
  static bool ConfigureInstance(const HardWareInfoSettings& settings);

  explicit HardWareInfo(const HardWareInfoSettings& settings);
  HardWareInfo(const HardWareInfoSettings& settings, Clocks clocks);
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

  // Load, sampled at most once per interval; the statistics window restarts
  // after the period. Percentages are of the whole machine (0..100).
  double GetProcessCpuUsage();
  double GetMaxProcessCpuUsage();
  double GetSystemCpuUsage();
  double GetMaxSystemCpuUsage();
  int64_t GetProcessMemory();
  int64_t GetSystemMemory();

  // Tables of the cpuinfo library's codes.
  static std::string VendorName(int vendor_code);
  static std::string MicroArchitectureName(uint32_t uarch_code);
  static IntelCoreBrand ParseIntelCoreBrand(const std::string& brand);

 private:
  void UpdateSystemStaticInfo();
  void UpdateCpuInfo();
  void MaybeUpdateUsageLocked();
  void UpdateProcessCpuLocked();

  const HardWareInfoSettings settings_;
  const Clocks clocks_;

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

  // Written by the constructor only.
  bool library_initialised_ = false;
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

}  // namespace vela::base
