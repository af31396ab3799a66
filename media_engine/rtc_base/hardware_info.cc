/*
 * Gathers a one-time description of the processor through the cpuinfo library, falling back to the
 * operating system's processor count, and measures process CPU load on demand. Construction fills
 * the static fields, in an order where brand parsing relies on the vendor and brand read before
 * it. Load has no timer of its own: a usage getter takes mutex_, lets MaybeUpdateUsageLocked
 * decide whether a new sample is due, then reads the counters or the last value. CPU time measured
 * by ThreadCpuScope or by the encoder hooks collects per name under the same mutex, and the next
 * process sample turns it into shares. Settings for the shared instance count only if they arrive
 * before its first use.
 */
#include "media_engine/rtc_base/hardware_info.h"

#include <cpuinfo.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "media_engine/hooks/engine_hooks.h"
#include "rtc_base/logging.h"

namespace vela::base {

namespace {

// Nanoseconds of the given clock, or -1 when it can't be read. A reading of 2 s and 5 ns gives
// 2000000005.
int64_t ClockNs(clockid_t id) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return -1;
  // The cast comes before the multiplication so that the product is computed in 64 bits even where
  // tv_sec is narrower.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

HardWareInfo::Clocks SystemClocks() {
  return {[] { return ClockNs(CLOCK_MONOTONIC); },
          [] { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); },
          [] { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }};
}

// The cpuinfo library's x86 feature flags by instruction-set bit.
class LibraryFeatures final : public CpuFeatureSource {
 public:
  // Bits 0, 1 and 3 have no case and yield false. The callers therefore treat SSE and SSE2 as
  // present themselves and skip bit 3 before asking.
  bool HasFeature(int bit) const override {
    switch (bit) {
      case 2: return cpuinfo_has_x86_sse3();
      case 4: return cpuinfo_has_x86_ssse3();
      case 5: return cpuinfo_has_x86_sse4_1();
      case 6: return cpuinfo_has_x86_sse4_2();
      case 7: return cpuinfo_has_x86_sse4a();
      case 8: return cpuinfo_has_x86_avx();
      case 9: return cpuinfo_has_x86_avx2();
      case 10: return cpuinfo_has_x86_avx512f();
      case 11: return cpuinfo_has_x86_avx512pf();
      case 12: return cpuinfo_has_x86_avx512er();
      case 13: return cpuinfo_has_x86_avx512cd();
      case 14: return cpuinfo_has_x86_avx512dq();
      case 15: return cpuinfo_has_x86_avx512bw();
      case 16: return cpuinfo_has_x86_avx512vl();
      case 17: return cpuinfo_has_x86_avx512ifma();
      case 18: return cpuinfo_has_x86_avx512vbmi();
      case 19: return cpuinfo_has_x86_avx512vbmi2();
      case 20: return cpuinfo_has_x86_avx512bitalg();
      case 21: return cpuinfo_has_x86_avx512vpopcntdq();
      case 22: return cpuinfo_has_x86_avx512vnni();
      case 23: return cpuinfo_has_x86_avx512bf16();
      case 24: return false;  // this cpuinfo release has no FP16 query
      case 25: return cpuinfo_has_x86_avx512vp2intersect();
      case 26: return cpuinfo_has_x86_avx512_4vnniw();
      case 27: return cpuinfo_has_x86_avx512_4fmaps();
      default: return false;
    }
  }
};

// Counted once and kept for the life of the process, so processors brought online later don't
// change it. A failed query gives 0, which UpdateProcessCpuLocked checks for before it divides by
// the core count.
uint32_t OnlineProcessors() {
  static const uint32_t count = [] {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 0u;
  }();
  return count;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Created on first use and never destroyed, so it works from other files' static initialisers and
// during shutdown alike, whatever order static objects are built and torn down in.
std::mutex& InstanceMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Guarded by InstanceMutex().
HardWareInfoSettings& PendingSettings() {
  static HardWareInfoSettings* settings = new HardWareInfoSettings();
  return *settings;
}
// Guarded by InstanceMutex(). It becomes true just before the instance is constructed, so from
// that moment new settings are refused.
bool instance_created = false;

}  // namespace

// The static's initialiser runs once, and threads that call meanwhile wait for it. The instance is
// never deleted, so the pointer stays valid until the process ends.
HardWareInfo* HardWareInfo::GetInstance() {
  static HardWareInfo* const instance = [] {
    HardWareInfoSettings settings;
    {
      // Setting the flag and copying the settings under one lock leaves no gap: a
      // ConfigureInstance call either lands before the copy and is used, or sees the flag and
      // returns false. The lock ends before the constructor runs, so processor detection isn't
      // done while holding it.
      std::lock_guard<std::mutex> lock(InstanceMutex());
      instance_created = true;
      settings = PendingSettings();
    }
    return new HardWareInfo(settings);
  }();
  return instance;
}

// May be called repeatedly before the instance exists; each call replaces the whole settings
// object, not single switches.
bool HardWareInfo::ConfigureInstance(const HardWareInfoSettings& settings) {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (instance_created) return false;
  PendingSettings() = settings;
  return true;
}

HardWareInfo::HardWareInfo(const HardWareInfoSettings& settings)
    : HardWareInfo(settings, SystemClocks()) {}

const CpuFeatureSource& CpuFeatureSource::Library() {
  static const LibraryFeatures* const features = new LibraryFeatures();
  return *features;
}

// The initialiser list completes before the body, so settings_ and features_ are ready when the
// gathering below reads them. Only a reference to the feature source is kept.
HardWareInfo::HardWareInfo(const HardWareInfoSettings& settings, Clocks clocks, const CpuFeatureSource* features)
    : settings_(settings), clocks_(std::move(clocks)), features_(features ? *features : CpuFeatureSource::Library()) {
  // Runs without mutex_, since no other thread can hold this object while it is being constructed.
  UpdateSystemStaticInfo();
  RTC_LOG(LS_INFO) << "HardWareInfo ctor, logic cores: " << logical_cores_
                   << " physical cores: " << physical_cores_
                   << " system total usage memory: " << total_memory_
                   << " cpu frequency : " << frequency_;
}

// The cpuinfo library's detection is process-wide and shared by every
// instance, so it is left initialised.
HardWareInfo::~HardWareInfo() = default;

namespace {

// The log text of each instruction-set bit; null: not assigned.
constexpr const char* kFeatureLogs[HardWareInfo::kInstructionBits] = {
    "CPU has sse: ",          "CPU has sse2: ",          "CPU has ss3: ",          nullptr,
    "CPU has ssse3: ",        "CPU has sse41: ",         "CPU has sse42: ",        "CPU has sse4a: ",
    "CPU has avx: ",          "CPU has avx2: ",          "CPU has avx512f: ",      "CPU has avx512pf: ",
    "CPU has avx512er: ",     "CPU has avx512cd: ",      "CPU has avx512dq: ",     "CPU has avx512bw: ",
    "CPU has avx512vl: ",     "CPU has avx512ifma: ",    "CPU has avx512vbmi: ",   "CPU has avx512vbmi2: ",
    "CPU has avx512bitalg: ", "CPU has avx512vpopcntdq: ", "CPU has avx512vnni: ", "CPU has avx512bf16: ",
    "CPU has avx512fp16: ",   "CPU has avx512vp2intersect: ", "CPU has avx512 4vnniw: ", "CPU has avx512 4fmaps: ",
};

}  // namespace

// Walks the bits upwards and answers for the lowest assigned one. Mask 0x220 has bits 5 and 9, so
// only SSE4.1 is checked and AVX2 has no influence. Mask 0x8 has just the unassigned bit 3, so the
// loop finds nothing and the result is true.
bool HardWareInfo::IsInstructionSupported(int64_t mask) const {
  for (int bit = 0; bit < kInstructionBits; ++bit) {
    if (!kFeatureLogs[bit] || (mask & (int64_t{1} << bit)) == 0) continue;
    // The short circuit keeps bits 0 and 1 away from the feature source, whose library version
    // would answer false for them.
    const bool has = bit < 2 || features_.HasFeature(bit);
    RTC_LOG(LS_INFO) << kFeatureLogs[bit] << static_cast<int>(has) << ", valid: " << static_cast<int>(has);
    return has;
  }
  return true;
}

// A mask of 0 skips the processor check altogether. With a supported mask, a configured level of 7
// becomes 4 and a level of 2 stays 2.
uint32_t HardWareInfo::VerifyDevicePerformanceLevel(const DevicePerformanceEntry& entry) const {
  if (entry.x86_mask != 0 && !IsInstructionSupported(entry.x86_mask)) {
    RTC_LOG(LS_INFO) << "VerifyDevicePerformanceLevel: instruction " << entry.x86_mask << " not support";
    return 0;
  }
  const uint32_t level = std::min<uint32_t>(entry.performance_level, 4u);
  RTC_LOG(LS_INFO) << "VerifyDevicePerformanceLevel ret: " << level;
  return level;
}

// Unlike IsInstructionSupported, this tests every assigned bit. A processor whose source reports
// just SSE3 and AVX ends with 0x1 | 0x2 | 0x4 | 0x100 = 0x107. Called after cpuinfo_initialize has
// succeeded, because the library's flags read false before that.
void HardWareInfo::UpdateInstructionFlags() {
  uint64_t flags = instruction_flags_ | 0x1 | 0x2;
  for (int bit = 2; bit < kInstructionBits; ++bit)
    if (kFeatureLogs[bit] && features_.HasFeature(bit)) flags |= uint64_t{1} << bit;
  instruction_flags_ = flags;
}

void HardWareInfo::UpdateSystemStaticInfo() {
  if (settings_.enable_hardware_info_stats) {
    RTC_LOG(LS_INFO) << "UpdateSystemStaticInfo";
    library_initialised_ = cpuinfo_initialize();
    if (library_initialised_) {
      UpdateCpuInfo();
    } else {
      RTC_LOG(LS_ERROR) << "HardWareInfo: cpuinfo init failed";
    }
  }
  // Reached both when the statistics are switched off and when the library failed to start. Only
  // the processor count comes from the system here; the physical count is set to 1, and vendor,
  // brand and instruction flags keep their empty or zero defaults.
  if (!library_initialised_) {
    logical_cores_ = OnlineProcessors();
    physical_cores_ = 1;
    frequency_ = 0;
  }
}

// Needs an initialised cpuinfo library, whose query functions may not be used earlier. Core 0
// stands for the whole processor in the vendor, design and CPUID fields, while the list names the
// design of each core, which matters on processors that mix core types.
void HardWareInfo::UpdateCpuInfo() {
  logical_cores_ = cpuinfo_get_processors_count();
  physical_cores_ = cpuinfo_get_cores_count();
  if (cpuinfo_get_packages_count() > 0 && cpuinfo_get_packages() != nullptr)
    brand_ = cpuinfo_get_packages()[0].name;
  for (uint32_t i = 0; i < physical_cores_; ++i) {
    const cpuinfo_core* core = cpuinfo_get_core(i);
    if (!core) continue;
    std::string uarch = MicroArchitectureName(static_cast<uint32_t>(core->uarch));
    if (i == 0) {
      vendor_ = VendorName(static_cast<int>(core->vendor));
      micro_architecture_ = uarch;
      micro_architecture_list_ = uarch;
#if CPUINFO_ARCH_X86 || CPUINFO_ARCH_X86_64
      // cpuinfo_core has this field only in x86 builds, hence the preprocessor guard; elsewhere
      // cpu_id_ stays 0.
      cpu_id_ = core->cpuid;
#endif
    } else {
      // Repeats are kept, one entry per core, as in "Golden Cove,Golden Cove,Gracemont".
      micro_architecture_list_ += "," + uarch;
    }
  }
  frequency_ = 0;
  if (settings_.enable_instruction_set) UpdateInstructionFlags();
  // Has to follow the loop and the brand lookup above, as it tests vendor_ and brand_. For other
  // vendors the series stays empty and the generation 0.
  if (settings_.enable_extra_info_stats && vendor_ == "Intel" && !brand_.empty()) {
    IntelCoreBrand parsed = ParseIntelCoreBrand(brand_);
    brand_series_ = parsed.series;
    brand_series_flag_ = parsed.series_flag;
    generation_ = parsed.generation;
    extra_info_ = parsed.extra_info;
  }
  RTC_LOG(LS_VERBOSE) << "HardWareInfo: cpu_brand: " << brand_ << ", cpu_vendor: " << vendor_
                      << ", cpu_uarch: " << micro_architecture_list_
                      << ", cpu_extra_info: " << extra_info_;
}

// Finds the series key first, then takes the generation from a "12th Gen" style text if there is
// one, else from the model number after the key. "Intel Core i7-8700" gives series "Core i7", flag
// 4, generation 8 and extra_info "Core i7_8". When a step finds nothing, the fields filled so far
// are returned and the generation stays 0.
IntelCoreBrand HardWareInfo::ParseIntelCoreBrand(const std::string& brand) {
  // In ascending byte order of the key: the "Core Ultra" keys come first.
  static const std::array<std::pair<std::string_view, int32_t>, 8> kSeries = {{
      {"Core Ultra 3", 16}, {"Core Ultra 5", 32}, {"Core Ultra 7", 64}, {"Core Ultra 9", 128},
      {"Core i3", 1}, {"Core i5", 2}, {"Core i7", 4}, {"Core i9", 8},
  }};
  IntelCoreBrand out;
  std::string rest;
  bool found = false;
  // The first key in table order that occurs anywhere in the brand wins, and the search stops
  // there.
  for (const auto& [key, flag] : kSeries) {
    size_t p = brand.find(key);
    if (p == std::string::npos) continue;
    out.series = std::string(key);
    out.series_flag = flag;
    out.extra_info = std::string(key);
    // A key that ends the brand gives an empty rest, not an exception, because substr accepts a
    // start equal to the length.
    rest = brand.substr(p + key.size());
    RTC_LOG(LS_INFO) << "Intel Core Brand: " << flag;
    found = true;
    break;
  }
  // A brand that ends with its key, such as "Intel Core i5", returns here with the series and flag
  // set but no generation, even if it also has a "th Gen" text.
  if (!found || rest.empty()) {
    RTC_LOG(LS_INFO) << "Intel Core: parse brand failed";
    return out;
  }

  // Searched in the whole brand, not in rest, because this text can stand before the series. Once
  // it is found the model number is no longer looked at, whether or not a digit precedes it.
  size_t g = brand.find("th Gen");
  if (g != std::string::npos) {
    if (g > 0 && IsDigit(brand[g - 1])) {
      // Steps back over the digits before "th". In "12th Gen Intel Core i7-12700", g is 2 and
      // begin reaches 0, so the digits are "12" and extra_info becomes "Core i7_12".
      size_t begin = g;
      while (begin > 0 && IsDigit(brand[begin - 1])) --begin;
      std::string digits = brand.substr(begin, g - begin);
      out.extra_info += "_" + digits;
      out.generation = std::atoi(digits.c_str());
    }
    RTC_LOG(LS_INFO) << "Intel Core brand: " << out.series_flag
                     << ", generation: " << out.generation;
    return out;
  }

  // Skips separators and letters up to the first digit of the model number; for "-8700" f is 1.
  size_t f = 0;
  while (f < rest.size() && !IsDigit(rest[f])) ++f;
  if (f == rest.size()) {
    RTC_LOG(LS_ERROR) << "Intel Core: parse generation info failed: " << brand;
    return out;
  }
  // An N directly before the digits marks a model whose number holds no generation. For "Core
  // i3-N305" rest is "-N305" and f is 2, so extra_info becomes "Core i3_N" and the generation
  // stays 0.
  if (f > 0 && rest[f - 1] == 'N') {
    out.extra_info += "_N";
    RTC_LOG(LS_INFO) << "Intel Core brand: " << out.series_flag << ", N series";
    return out;
  }
  // Counts only the unbroken run of digits, so suffixes are left out: "1065G7" gives the run
  // "1065".
  size_t n = 0;
  while (f + n < rest.size() && IsDigit(rest[f + n])) ++n;
  std::string run = rest.substr(f, n);
  std::string generation;
  if (n >= 4) {
    // Normally the last three digits are the model and those before them the generation: "8700"
    // gives "8" and "12700" gives "12". Four digits starting with 1 are the exception, with two
    // generation digits: "1065" gives "10", where the general rule would give "1".
    size_t k = (run[0] == '1' && n == 4) ? 2 : n - 3;
    generation = run.substr(0, k);
  } else if (n == 3) {
    // Three digits mean different things by series. For a Core Ultra the first digit is taken, so
    // "285" gives "2"; for Core i3 to i9 the result is "1", so "920" isn't read as generation 9.
    generation = (out.series_flag & (16 | 32 | 64 | 128)) ? run.substr(0, 1) : "1";
  }
  // Runs of one or two digits leave the text empty, so neither extra_info nor the generation
  // changes.
  if (!generation.empty()) {
    out.extra_info += "_" + generation;
    out.generation = std::atoi(generation.c_str());
  }
  RTC_LOG(LS_INFO) << "Intel Core brand: " << out.series_flag << ", generation: " << out.generation;
  return out;
}

// A code without an entry gives "Unknown", with a capital, unlike the "unknown" of
// MicroArchitectureName.
std::string HardWareInfo::VendorName(int vendor_code) {
  static const std::map<int, std::string_view> kVendors = {
      {1, "Intel"},     {2, "AMD"},       {3, "ARM"},
      {4, "Qualcomm"},  {5, "Apple"},     {6, "Samsung"},
      {7, "Nvidia"},    {8, "MIPS"},      {9, "IBM"},
      {10, "Ingenic"},  {11, "VIA"},      {12, "Cavium"},
      {13, "Broadcom"}, {14, "Applied Micro"}, {15, "Huawei"},
      {16, "Hygon"},    {17, "Ampere"},   {30, "Texas Instruments"},
      {31, "Marvell"},  {32, "RDC Semiconductor"}, {33, "DM&P Electronics"},
      {34, "Motorola"}, {50, "Transmeta"}, {51, "Cyrix"},
      {52, "Rise"},     {53, "National Semiconductor"}, {54, "Silicon Integrated Systems"},
      {55, "NexGen"},   {56, "United Microelectronics Corporation"},
      {57, "Digital Equipment Corporation"},
  };
  auto it = kVendors.find(vendor_code);
  return std::string(it == kVendors.end() ? "Unknown" : it->second);
}

// The table is written as runs and expanded once into a map on the first call. A name's code is
// the run's first code plus its position, so 0x10020A is the eleventh name of the 0x100200 run,
// "Sky Lake". Inserting or removing a name inside a run shifts the codes of all names after it; a
// gap in the numbering needs a new run.
std::string HardWareInfo::MicroArchitectureName(uint32_t uarch_code) {
  // Runs of consecutive codes: first code, then the names in code order.
  struct Run {
    uint32_t first;
    std::vector<std::string_view> names;
  };
  // The views point into string literals, which live as long as the program, so they stay valid
  // after the runs they were copied from are gone.
  static const std::map<uint32_t, std::string_view> kNames = [] {
    const Run runs[] = {
        {0x100100, {"P5", "Quark"}},
        {0x100200, {"P6", "Dothan", "Yonah", "Conroe", "Penryn", "Nehalem", "Sandy Bridge",
                    "Ivy Bridge", "Haswell", "Broadwell", "Sky Lake", "Palm Cove", "Sunny Cove",
                    "Willow Cove", "Golden Cove", "Raptor Cove", "Cypress Cove", "Redwood Cove",
                    "CrestMont", "Lion Cove", "Skymont"}},
        {0x100300, {"Willamette", "Prescott"}},
        {0x100400, {"Bonnell", "Saltwell", "Silvermont", "Airmont", "Goldmont", "Goldmont Plus",
                    "Tremont Plus", "Gracemont"}},
        {0x100500, {"Knights Ferry", "Knights Corner", "Knights Landing", "Knights Hill",
                    "Knights Mill"}},
        {0x100600, {"XScale"}},
        {0x200100, {"K5", "K6", "K7", "K8", "K10", "Bulldozer", "Piledriver", "Steamroller",
                    "Excavator", "Zen", "Zen 2", "Zen 3", "Zen 4", "Zen 3+", "Zen 5"}},
        {0x200200, {"Geode", "Bobcat", "Jaguar", "Puma"}},
        {0x300100, {"ARM7", "ARM9", "ARM11"}},
        {0x300205, {"Cortex-A5"}},
        {0x300207, {"Cortex-A7", "Cortex-A8", "Cortex-A9"}},
        {0x300212, {"Cortex-A12"}},
        {0x300215, {"Cortex-A15"}},
        {0x300217, {"Cortex-A17"}},
        {0x300332, {"Cortex-A32"}},
        {0x300335, {"Cortex-A35"}},
        {0x300353, {"Cortex-A53", "Cortex-A55r0", "Cortex-A55"}},
        {0x300357, {"Cortex-A57"}},
        {0x300365, {"Cortex-A65"}},
        {0x300372, {"Cortex-A72", "Cortex-A73"}},
        {0x300375, {"Cortex-A75", "Cortex-A76", "Cortex-A77", "Cortex-A78"}},
        {0x300400, {"Neoverse N1", "Neoverse E1", "Neoverse V1", "Neoverse N2"}},
        // The cpuinfo library in use numbers the Cortex-X1 0x300500.
        {0x300500, {"Cortex-X1", "Cortex-X1", "Cortex-X2"}},
        {0x300551, {"Cortex-A510"}},
        {0x300571, {"Cortex-A710"}},
        {0x400100, {"Scorpion", "Krait", "Kryo", "Falkor", "Saphira"}},
        {0x500100, {"Denver", "Denver 2", "Carmel"}},
        {0x600100, {"Exynos M1", "Exynos M2", "Exynos M3", "Exynos M4", "Exynos M5"}},
        {0x700100, {"Swift", "Cyclone", "Typhoon", "Twister", "Hurricane", "Monsoon", "Mistral",
                    "Vortex", "Tempest", "Lightning", "Thunder", "Firestorm", "Icestorm",
                    "Apple A15", "Apple A15(little cores)"}},
        {0x800100, {"ThunderX"}},
        {0x800200, {"ThunderX2"}},
        {0x900100, {"PJ4"}},
        {0xA00100, {"Brahma B15", "Brahma B53"}},
        {0xB00100, {"X-Gene"}},
        {0xC00100, {"TaiShan v110"}},
        {0x1000100, {"Dhyana"}},
    };
    std::map<uint32_t, std::string_view> names;
    for (const Run& run : runs) {
      uint32_t code = run.first;
      for (std::string_view name : run.names) names.emplace(code++, name);
    }
    return names;
  }();
  auto it = kNames.find(uarch_code);
  return std::string(it == kNames.end() ? "unknown" : it->second);
}

// Locked because SetLogicalCoreCountForTesting can change the count after construction.
uint32_t HardWareInfo::GetLogicalCoreCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return logical_cores_;
}

uint64_t HardWareInfo::GetCpuFrequency() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frequency_;
}

int64_t HardWareInfo::GetTotalMemory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_memory_;
}

// Returns an independent copy. The series and generation are filled only for an Intel brand read
// with the extra statistics on.
CpuInfo HardWareInfo::GetCpuInfo() const {
  CpuInfo info;
  info.logical_cores = logical_cores_;
  info.physical_cores = physical_cores_;
  info.frequency = frequency_;
  info.cpu_id = cpu_id_;
  info.vendor = vendor_;
  info.micro_architecture = micro_architecture_;
  info.brand_series = brand_series_;
  info.generation = generation_;
  return info;
}

DeviceInfo HardWareInfo::GetDeviceInfo() const {
  DeviceInfo info;
  info.model = device_model_;
  return info;
}

// The counters hold hundredths of a percent as integers, so an average of 1234 is returned as
// 12.34. Avg(1) asks for at least one sample and spans the current statistics window, not just the
// latest interval.
double HardWareInfo::GetProcessCpuUsage() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  return process_cpu_counter_.Avg(1).value_or(0) / 100.0;
}

// The highest single sample of the current window. It can drop between two calls, because a window
// restart clears the counter.
double HardWareInfo::GetMaxProcessCpuUsage() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  return process_cpu_counter_.Max().value_or(0) / 100.0;
}

double HardWareInfo::GetSystemCpuUsage() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  return system_cpu_counter_.Avg(1).value_or(0) / 100.0;
}

double HardWareInfo::GetMaxSystemCpuUsage() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  return system_cpu_counter_.Max().value_or(0) / 100.0;
}

// The value last stored, whereas GetAverageProcessMemory averages the window's samples.
int64_t HardWareInfo::GetProcessMemory() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  return process_memory_;
}

int64_t HardWareInfo::GetSystemMemory() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  return system_memory_;
}

int64_t HardWareInfo::GetAverageProcessMemory() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  return process_memory_counter_.Avg(1).value_or(0);
}

int64_t HardWareInfo::GetAverageSystemMemory() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  return system_memory_counter_.Avg(1).value_or(0);
}

// Shows the shares computed at the last sample; time added since then appears only after the next
// one. A name stays listed with share 0 once its scopes stop running, since entries are never
// removed.
std::string HardWareInfo::GetThreadCpuUsage() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  std::ostringstream text;
  for (const auto& [name, entry] : thread_cpu_) text << "{ " << name << ":" << entry.share << " } ";
  return text.str();
}

// Reading uses up the samples: the counters are formatted, then cleared, and the text is kept to
// answer calls made before new samples arrive. An average of 1250 is printed as "12.500000".
std::string HardWareInfo::GetGpuUsage() {
  std::lock_guard<std::mutex> lock(mutex_);
  MaybeUpdateUsageLocked();
  if (gpu_usage_.empty()) return last_gpu_usage_;
  std::string text;
  for (const auto& [name, counter] : gpu_usage_) {
    const absl::optional<int> average = counter.Avg(1);
    if (!average) continue;
    if (!text.empty()) text += ";";
    char value[32];
    snprintf(value, sizeof(value), "%f", *average / 100.0);
    text += name + ":" + value;
  }
  gpu_usage_.clear();
  last_gpu_usage_ = text;
  return text;
}

// Times of the same name add up, also across threads, until the next process CPU sample turns them
// into a share and sets the sum back to 0. The argument check comes first, so rejected calls
// neither lock nor create an entry.
void HardWareInfo::AddThreadCpuTime(const std::string& name, int64_t delta_ns) {
  if (name.empty() || delta_ns <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  thread_cpu_[name].accumulated_ns += delta_ns;
}

// Both baselines move together because usage is the ratio of their differences. Until this call or
// a first sample they are 0, and the first sample then spans everything since the clocks' own zero
// points. Counters and collected thread times are left alone.
void HardWareInfo::ResetProcessCpuBaseline() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_process_cpu_ns_ = clocks_.process_cpu_ns();
  last_wall_ns_ = clocks_.monotonic_ns();
}

// Calling an empty std::function would throw, so an unset clock is replaced by the system's. No
// lock is needed, as clocks_ is const.
int64_t HardWareInfo::ThreadCpuNowNs() const {
  return clocks_.thread_cpu_ns ? clocks_.thread_cpu_ns() : ClockNs(CLOCK_THREAD_CPUTIME_ID);
}

void HardWareInfo::SetLogicalCoreCountForTesting(uint32_t cores) {
  std::lock_guard<std::mutex> lock(mutex_);
  logical_cores_ = cores;
}

// The caller holds mutex_. With the defaults of 2000 and 5000 ms, suppose a window starts with a
// sample at 100000 ms. A call at 102000 returns without sampling, since the interval must be
// exceeded; one at 102001 samples; one at 105001 restarts the window.
void HardWareInfo::MaybeUpdateUsageLocked() {
  const int64_t now_ms = clocks_.monotonic_ns() / 1000000;
  // This branch falls through to sampling even when the interval hasn't passed, so the counters
  // just reset get a value at once and the getters don't fall back to 0.
  if (std::llabs(now_ms - window_start_ms_) > settings_.stats_period_ms) {
    process_cpu_counter_.Reset();
    system_cpu_counter_.Reset();
    process_memory_counter_.Reset();
    system_memory_counter_.Reset();
    window_start_ms_ = now_ms;
  } else if (std::llabs(now_ms - last_sample_ms_) <= settings_.stats_interval_ms) {
    return;
  }
  UpdateProcessCpuLocked();

  // Clamped before scaling, so the integer stored next lies between 0 and 10000.
  system_cpu_usage_ = std::min(100.0, std::max(0.0, system_cpu_usage_));
  system_cpu_counter_.Add(static_cast<int>(system_cpu_usage_ * 100));
  RTC_LOG(LS_VERBOSE) << "HardWareInfo: system cpu usage: " << system_cpu_usage_;

  process_memory_counter_.Add(static_cast<int32_t>(process_memory_));
  RTC_LOG(LS_VERBOSE) << "HardWareInfo: process memory usage: " << process_memory_
                      << ", sub process: " << 0;
  system_memory_counter_.Add(static_cast<int32_t>(system_memory_));
  RTC_LOG(LS_VERBOSE) << "HardWareInfo: system memory usage: " << system_memory_;

  last_sample_ms_ = now_ms;
}

// The caller holds mutex_. Usage is CPU time over wall time, divided by the logical cores: 2 s of
// CPU in 2 s of wall time on 4 cores is 25 percent, stored as 2500. A thread share is relative to
// the process's CPU time instead, so a scope that used 0.5 s of those 2 s also shows 25.
void HardWareInfo::UpdateProcessCpuLocked() {
  const int64_t cpu = clocks_.process_cpu_ns();
  const int64_t wall = clocks_.monotonic_ns();
  const int64_t dc = cpu - last_process_cpu_ns_;
  const int64_t dw = wall - last_wall_ns_;
  // The baselines advance even when no usage can be computed below, so the next sample covers only
  // the time after this one.
  last_process_cpu_ns_ = cpu;
  last_wall_ns_ = wall;
  double usage = 0;
  // With no wall time elapsed or an unknown core count, usage stays 0 instead of dividing by zero.
  if (dw > 0 && logical_cores_ != 0)
    usage = static_cast<double>(dc) / static_cast<double>(dw) * 100.0 / logical_cores_;
  int sample;
  // The limits are applied before the conversion, so only values from 0 to 100 are scaled and cast
  // to int.
  if (usage < 0) {
    sample = 0;
  } else if (usage > 100) {
    sample = 10000;
  } else {
    sample = static_cast<int>(usage * 100);
  }
  if (settings_.enable_thread_cpu_monitor) {
    // No process CPU time in the interval: every share is 0, not a division by zero.
    for (auto& [name, entry] : thread_cpu_) {
      entry.share = dc > 0 ? static_cast<double>(entry.accumulated_ns) / static_cast<double>(dc) * 100.0 : 0.0;
      // Cleared with each sample, so that the times and dc cover the same interval.
      entry.accumulated_ns = 0;
    }
  }
  process_cpu_usage_ = std::min(100.0, std::max(0.0, usage));
  process_cpu_counter_.Add(sample);
  RTC_LOG(LS_VERBOSE) << "HardWareInfo: process cpu usage: " << process_cpu_usage_
                      << " with core: " << logical_cores_ << ", sub process cpu usage: " << 0;
}

// Keeps only the pointer to the name, so the text must outlive the scope. With a null info or the
// monitor off, start_ns_ stays -1 and the destructor does nothing.
ThreadCpuScope::ThreadCpuScope(const char* name, HardWareInfo* info) : info_(info), name_(name) {
  if (info_ && info_->thread_cpu_monitor()) start_ns_ = info_->ThreadCpuNowNs();
}

ThreadCpuScope::~ThreadCpuScope() {
  // A negative start also covers a thread clock that failed in the constructor.
  if (start_ns_ < 0 || !info_) return;
  info_->AddThreadCpuTime(name_, info_->ThreadCpuNowNs() - start_ns_);
}

namespace {

// The video encoder's frame encoding (patch 0017 of the engine) as a scope
// of the process-wide hardware information.
int64_t EncoderCpuBegin() {
  HardWareInfo* info = HardWareInfo::GetInstance();
  return info->thread_cpu_monitor() ? info->ThreadCpuNowNs() : -1;
}

// Has to run on the thread that called EncoderCpuBegin, because the readings of two threads' CPU
// clocks can't be subtracted from each other.
void EncoderCpuEnd(const char* name, int64_t start) {
  HardWareInfo* info = HardWareInfo::GetInstance();
  info->AddThreadCpuTime(name, info->ThreadCpuNowNs() - start);
}

// Runs during static initialisation and stores just the two function addresses. The shared
// instance isn't created here, so ConfigureInstance still takes effect until something calls
// GetInstance.
[[maybe_unused]] const bool kEncoderCpuHooksInstalled = [] {
  vela_thread_cpu_begin = &EncoderCpuBegin;
  vela_thread_cpu_end = &EncoderCpuEnd;
  return true;
}();

}  // namespace

}  // namespace vela::base
