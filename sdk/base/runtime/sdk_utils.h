// SDK utilities: the device's hardware description and current load (from
// the media engine's hardware-info service), a local-time formatter, and the
// image conversions behind the exported RtcARGBToNV12, RtcARGBToABGR,
// RtcI420ToNV21, RtcI420Rotate and RtcI420Copy.
#pragma once

#include <stdint.h>
#include <time.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace vela::base {
class HardWareInfo;
}
namespace vela::media {
class MvxConfig;
}

namespace zuv::base {

struct HardwareInfo {
  std::string model_series;
  std::string device_text2;
  std::string device_text3;
  uint32_t model_number = 0;
  std::array<std::string, 4> reserved;  // always empty
  uint32_t logical_cores = 0;
  uint32_t physical_cores = 0;
  uint64_t cpu_frequency = 0;
  uint32_t cpu_code = 0;
  std::string cpu_vendor;
  std::string cpu_micro_architecture;
  std::string cpu_brand_series;
  uint32_t cpu_brand_generation = 0;
};

struct PerformanceInfos {
  double process_cpu_usage = 0;  // percent
  double system_cpu_usage = 0;   // percent
  double cpu_high_threshold = 0;
  int64_t process_memory = 0;
  int64_t system_memory = 0;
  uint64_t total_memory = 0;
};

class Utils {
 public:
  // Where the hardware-info service comes from; null means there is none.
  using ServiceGetter = std::function<vela::base::HardWareInfo*()>;

  // |config| may be null: the process-wide configuration is read instead.
  // Uses the process-wide hardware-info service, which is created with the
  // hardware-information switches of the process-wide configuration.
  explicit Utils(std::shared_ptr<vela::media::MvxConfig> config);
  Utils(std::shared_ptr<vela::media::MvxConfig> config, ServiceGetter service);
  virtual ~Utils();
  Utils(const Utils&) = delete;
  Utils& operator=(const Utils&) = delete;

  virtual HardwareInfo GetHardwareInfo();
  virtual PerformanceInfos GetPerformanceInfos();

 private:
  const std::shared_ptr<vela::media::MvxConfig> config_;
  const ServiceGetter service_;
};

// "%Y-%m-%d %H:%M:%S" of |time| in local time, e.g. "2024-03-05 17:04:09".
std::string FormatLocalTime(time_t time);

// Image conversions: every argument goes unchanged to the libyuv function of
// the same name, whose result (0 on success, -1 on bad arguments) is returned.
int ARGBToNV12(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_uv, int dst_stride_uv, int width, int height);
int ARGBToABGR(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_abgr,
               int dst_stride_abgr, int width, int height);
int I420ToNV21(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
               const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_vu, int dst_stride_vu, int width, int height);
// |mode|: 0, 90, 180 or 270 degrees clockwise.
int I420Rotate(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
               const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
               int height, int mode);
int I420Copy(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
             const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
             uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
             int height);

}  // namespace zuv::base
