/*
 * Answers device and load queries by copying values out of the media engine's hardware-info
 * service, and hands image conversions on to libyuv. A Utils object keeps no readings: a query
 * calls the service getter afresh and, when that gives null, logs the failure and returns a
 * default-constructed record. The one-argument constructor supplies a getter that configures the
 * process-wide service before fetching it. The time formatter and the conversions are free
 * functions that share no state with Utils.
 */
#include "sdk/base/runtime/sdk_utils.h"

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/rotate.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/hardware_info.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

// Configuration has to precede the fetch, so it sits in the initialiser of a function-local
// static. The language runs that once, and concurrent first callers wait until it is done. Later
// calls go straight to the fetch, so a change to these switches after the first call is not picked
// up here.
vela::base::HardWareInfo* ProcessService() {
  static const bool configured = [] {
    vela::media::HardwareInfoConfig section =
        vela::media::GetMvxConfig()->GetHardwareInfoConfig();
    vela::base::HardWareInfoSettings settings;
    settings.enable_hardware_info_stats = section.enableHaredwareInfoStats;
    settings.enable_extra_info_stats = section.enableExtraInfoStats;
    settings.stats_interval_ms = section.systemPerformanceStatsIntervalMs;
    settings.stats_period_ms = section.systemPerformanceStatsPeriodMs;
    return vela::base::HardWareInfo::ConfigureInstance(settings);
  }();
  (void)configured;
  return vela::base::HardWareInfo::GetInstance();
}

}  // namespace

// The getter is stored, not called, so building a Utils does not touch the hardware service; the
// first query does.
Utils::Utils(std::shared_ptr<vela::media::MvxConfig> config)
    : Utils(std::move(config), ProcessService) {}

Utils::Utils(std::shared_ptr<vela::media::MvxConfig> config, ServiceGetter service)
    : config_(std::move(config)), service_(std::move(service)) {}

Utils::~Utils() = default;

HardwareInfo Utils::GetHardwareInfo() {
  HardwareInfo info;
  // Calling an empty std::function throws, so an empty getter is treated like one that returns
  // null.
  vela::base::HardWareInfo* service = service_ ? service_() : nullptr;
  if (!service) {
    VELA_LOG_T(INFO) << "GetHardwareInfo: failed to fetch hardware instance";
    return info;
  }
  vela::base::DeviceInfo device = service->GetDeviceInfo();
  info.model_series = device.model;
  info.device_text2 = device.second;
  info.device_text3 = device.third;
  info.model_number = device.number;
  vela::base::CpuInfo cpu = service->GetCpuInfo();
  info.logical_cores = cpu.logical_cores;
  info.physical_cores = cpu.physical_cores;
  info.cpu_frequency = cpu.frequency;
  info.cpu_code = cpu.cpu_id;
  info.cpu_vendor = cpu.vendor;
  info.cpu_micro_architecture = cpu.micro_architecture;
  info.cpu_brand_series = cpu.brand_series;
  info.cpu_brand_generation = static_cast<uint32_t>(cpu.generation);
  return info;
}

PerformanceInfos Utils::GetPerformanceInfos() {
  PerformanceInfos infos;
  vela::base::HardWareInfo* service = service_ ? service_() : nullptr;
  // Returning here also leaves cpu_high_threshold at 0, although that value comes from the
  // configuration and not from the service.
  if (!service) {
    VELA_LOG_T(INFO) << "GetPerformanceInfos: failed to fetch hardware instance";
    return infos;
  }
  infos.process_cpu_usage = service->GetProcessCpuUsage();
  infos.system_cpu_usage = service->GetSystemCpuUsage();
  infos.process_memory = service->GetProcessMemory();
  infos.system_memory = service->GetSystemMemory();
  infos.total_memory = static_cast<uint64_t>(service->GetTotalMemory());
  // Without a configuration of our own the process-wide one is read (the
  // lookup logs that it was asked with an empty pointer).
  infos.cpu_high_threshold =
      vela::media::GetMvxConfig(config_)->GetDevicePerformanceConfig().cpu_high_threshold;
  VELA_LOG_T(VERBOSE) << "GetPerformanceInfos: process cpu: " << infos.process_cpu_usage
                      << ", system cpu:" << infos.system_cpu_usage
                      << ", process mem: " << infos.process_memory
                      << ", system mem: " << infos.system_memory;
  return infos;
}

std::string FormatLocalTime(time_t time) {
  struct tm local;
  if (!localtime_r(&time, &local)) return std::string();
  // A four-digit year needs 19 characters and the terminator. strftime returns the length without
  // the terminator, or 0 when the text does not fit, which would give an empty string.
  char buf[32];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// Chroma has half the resolution in both directions: a 4x2 image fills 8 bytes of luma and 4 bytes
// of chroma, which are two U, V pairs.
int ARGBToNV12(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_uv, int dst_stride_uv, int width, int height) {
  return libyuv::ARGBToNV12(src_argb, src_stride_argb, dst_y, dst_stride_y, dst_uv,
                            dst_stride_uv, width, height);
}

int ARGBToABGR(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_abgr,
               int dst_stride_abgr, int width, int height) {
  return libyuv::ARGBToABGR(src_argb, src_stride_argb, dst_abgr, dst_stride_abgr, width, height);
}

int I420ToNV21(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
               const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_vu, int dst_stride_vu, int width, int height) {
  return libyuv::I420ToNV21(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y,
                            dst_stride_y, dst_vu, dst_stride_vu, width, height);
}

// Width and height describe the source. At 90 and 270 degrees the destination is turned, so a 4x2
// image needs room for 2x4 and a luma stride of at least 2. The mode is cast unchecked, and libyuv
// answers -1 to a value such as 45.
int I420Rotate(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
               const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
               int height, int mode) {
  return libyuv::I420Rotate(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y,
                            dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, width, height,
                            static_cast<libyuv::RotationMode>(mode));
}

// A negative height flips the image: with -2, the rows {1, 2} and {3, 4} arrive as {3, 4} and {1,
// 2}.
int I420Copy(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
             const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
             uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
             int height) {
  return libyuv::I420Copy(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y,
                          dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, width, height);
}

}  // namespace zuv::base
