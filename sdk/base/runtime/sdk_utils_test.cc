/*
 * Exercises the device queries, the time formatter and the image conversions against values that
 * can be worked out by hand. Most query tests give Utils a getter for a service that lives on the
 * test's own stack, which keeps the process-wide service out of them. Tests that replace the
 * process-wide configuration or the time zone put the old one back. The conversion tests use tiny
 * images, and the last one compares return codes with direct libyuv calls.
 */
#include "sdk/base/runtime/sdk_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/rotate.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/hardware_info.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {
namespace {

using vela::base::HardWareInfo;

// ---- device queries --------------------------------------------------------

TEST(UtilsTest, WithoutAServiceBothQueriesReturnEmptyRecordsAndLogTheFailure) {
  // The sink is declared before the ScopedLogSink that holds its address, so reverse destruction
  // ends the scope while the sink still exists.
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  Utils utils(vela::media::CreateNewMvxConfig(), [] { return nullptr; });
  // The log lines searched for below begin with this object's address, so a message from another
  // Utils object would not be counted.
  const std::string address = vela::base::AddressText(&utils);

  HardwareInfo hw = utils.GetHardwareInfo();
  EXPECT_TRUE(hw.model_series.empty() && hw.device_text2.empty() && hw.device_text3.empty());
  EXPECT_EQ(hw.model_number, 0u);
  EXPECT_EQ(hw.logical_cores, 0u);
  EXPECT_EQ(hw.physical_cores, 0u);
  EXPECT_EQ(hw.cpu_frequency, 0u);
  EXPECT_EQ(hw.cpu_code, 0u);
  EXPECT_TRUE(hw.cpu_vendor.empty() && hw.cpu_micro_architecture.empty() &&
              hw.cpu_brand_series.empty());
  EXPECT_EQ(hw.cpu_brand_generation, 0u);

  PerformanceInfos perf = utils.GetPerformanceInfos();
  EXPECT_EQ(perf.process_cpu_usage, 0);
  EXPECT_EQ(perf.system_cpu_usage, 0);
  // The threshold stays 0 even though this object was given a configuration, because the query
  // returns before reading it.
  EXPECT_EQ(perf.cpu_high_threshold, 0);
  EXPECT_EQ(perf.process_memory, 0);
  EXPECT_EQ(perf.system_memory, 0);
  EXPECT_EQ(perf.total_memory, 0u);

  EXPECT_EQ(log.LinesContaining(address + ": GetHardwareInfo: failed to fetch hardware instance").size(), 1u);
  EXPECT_EQ(log.LinesContaining(address + ": GetPerformanceInfos: failed to fetch hardware instance").size(), 1u);
}

TEST(UtilsTest, HardwareInfoCopiesTheServiceRecords) {
  // The getter captures the service by reference. Declared first, the service is destroyed after
  // the Utils object that may call it.
  HardWareInfo service(vela::base::HardWareInfoSettings{});
  Utils utils(nullptr, [&service] { return &service; });
  HardwareInfo hw = utils.GetHardwareInfo();
  vela::base::CpuInfo cpu = service.GetCpuInfo();
  // Equality with the service's record would also hold if both counts were 0, so a positive count
  // is required separately.
  EXPECT_GT(hw.logical_cores, 0u);
  EXPECT_EQ(hw.logical_cores, cpu.logical_cores);
  EXPECT_EQ(hw.physical_cores, cpu.physical_cores);
  EXPECT_EQ(hw.cpu_frequency, cpu.frequency);
  EXPECT_EQ(hw.cpu_code, cpu.cpu_id);
  EXPECT_EQ(hw.cpu_vendor, cpu.vendor);
  EXPECT_FALSE(hw.cpu_vendor.empty());
  EXPECT_EQ(hw.cpu_micro_architecture, cpu.micro_architecture);
  EXPECT_EQ(hw.cpu_brand_series, cpu.brand_series);
  EXPECT_EQ(hw.cpu_brand_generation, static_cast<uint32_t>(cpu.generation));
  for (const std::string& text : hw.reserved) EXPECT_TRUE(text.empty());
  EXPECT_TRUE(hw.model_series.empty());  // nothing supplies a device model on Linux
}

// A service with clocks of our own: the process used 15 s of CPU over 10 s
// of wall time, so 150 % of one core, shared out over the machine's cores.
TEST(UtilsTest, PerformanceInfosReadTheServiceAndTheThresholdOfTheirOwnConfiguration) {
  // The values are nanoseconds: 10000000000 is the 10 s of wall time and 15000000000 the 15 s of
  // CPU time. As constants they make the result independent of how long the test takes.
  HardWareInfo::Clocks clocks{[] { return int64_t{10000000000}; },
                              [] { return int64_t{15000000000}; }};
  // With these settings the system load and the memory figures are expected to be 0, while the
  // process's CPU usage still follows from the two clocks.
  HardWareInfo service(vela::base::HardWareInfoSettings{false}, clocks);
  // Stops the test before the division by the core count below.
  ASSERT_GT(service.GetLogicalCoreCount(), 0u);
  auto config = vela::media::CreateNewMvxConfig();
  config->UpdateConfig(R"({"devicePerformanceConfig":{"cpuThreshold":61.5}})");
  Utils utils(config, [&service] { return &service; });
  PerformanceInfos perf = utils.GetPerformanceInfos();
  // On 4 cores this is 150 / 4 = 37.5. On a single core it is 150, and the comparison then expects
  // the cap of 100.
  const double expected = 150.0 / service.GetLogicalCoreCount();
  EXPECT_NEAR(perf.process_cpu_usage, expected > 100 ? 100 : expected, 0.01);
  EXPECT_EQ(perf.system_cpu_usage, 0);
  EXPECT_EQ(perf.process_memory, 0);
  EXPECT_EQ(perf.system_memory, 0);
  EXPECT_EQ(perf.total_memory, 0u);
  EXPECT_EQ(perf.cpu_high_threshold, 61.5);
}

TEST(UtilsTest, PerformanceInfosWithoutAConfigurationReadTheProcessWideOne) {
  auto fresh = vela::media::CreateNewMvxConfig();
  fresh->UpdateConfig(R"({"devicePerformanceConfig":{"cpuThreshold":72.25}})");
  // Kept so that the process-wide configuration can be put back for tests that run later in the
  // same binary.
  std::shared_ptr<vela::media::MvxConfig> previous = vela::media::GetMvxConfig();
  vela::media::SetStaticMvxConfig(fresh);
  HardWareInfo service(vela::base::HardWareInfoSettings{false});
  Utils utils(nullptr, [&service] { return &service; });
  // The number is copied out first, so the old configuration is already restored when the check
  // runs.
  const double threshold = utils.GetPerformanceInfos().cpu_high_threshold;
  vela::media::SetStaticMvxConfig(previous);
  EXPECT_EQ(threshold, 72.25);
}

TEST(UtilsTest, DefaultServiceIsTheProcessWideOne) {
  Utils utils(nullptr);
  // This query runs the default getter, so the process-wide service has been configured by the
  // time the test fetches it directly below.
  HardwareInfo hw = utils.GetHardwareInfo();
  ASSERT_NE(HardWareInfo::GetInstance(), nullptr);
  EXPECT_EQ(hw.logical_cores, HardWareInfo::GetInstance()->GetCpuInfo().logical_cores);
  EXPECT_GT(hw.logical_cores, 0u);
}

// ---- FormatLocalTime -------------------------------------------------------

class ScopedTimeZone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer from
  // getenv. had_ tells an unset variable from an empty one. tzset makes the C library reread TZ,
  // which localtime_r alone is not required to do.
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // A variable that was unset is removed again, since an empty TZ is a setting of its own and
      // not the same as none.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(FormatLocalTimeTest, LocalTimeWithEveryFieldZeroPadded) {
  struct Case {
    const char* tz;
    time_t time;
    const char* expected;
  };
  // A POSIX offset is what must be added to local time to reach UTC, so its sign is the reverse of
  // everyday use. From 04:05:06 UTC, "XST-5:30" gives 04:05:06 + 5:30 = 09:35:06, and "XST+9" goes
  // back nine hours to 19:05:06 on the previous day.
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC0", 981173106, "2001-02-03 04:05:06"},
      {"UTC0", 1709658249, "2024-03-05 17:04:09"},
      {"UTC0", 946684799, "1999-12-31 23:59:59"},
      // POSIX zone five and a half hours east of UTC: the local time is shown.
      {"XST-5:30", 981173106, "2001-02-03 09:35:06"},
      {"XST+9", 981173106, "2001-02-02 19:05:06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Lives for one pass of the loop, so the original zone is back before the next case sets its
    // own.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatLocalTime(c.time), c.expected);
  }
}

// ---- image conversions -----------------------------------------------------

TEST(ImageConversionTest, ARGBToABGRSwapsRedAndBlue) {
  // Bytes of ARGB in memory: B, G, R, A.
  const std::vector<uint8_t> argb = {1, 2, 3, 4, 10, 20, 30, 40, 0, 0, 0, 0,
                                     5, 6, 7, 8, 50, 60, 70, 80, 0, 0, 0, 0};
  // Source rows are 12 bytes, three pixels, but only two are converted; the zero pixel is padding
  // that must not reach the 8-byte output rows. The 0xEE fill would reveal a byte left unwritten.
  std::vector<uint8_t> abgr(16, 0xEE);
  ASSERT_EQ(ARGBToABGR(argb.data(), 12, abgr.data(), 8, 2, 2), 0);
  EXPECT_EQ(abgr, (std::vector<uint8_t>{3, 2, 1, 4, 30, 20, 10, 40, 7, 6, 5, 8, 70, 60, 50, 80}));
}

// Solid colours against their BT.601 studio-swing values.
TEST(ImageConversionTest, ARGBToNV12GivesTheStandardLumaAndChroma) {
  // Colours are given in memory order, blue first, which is why red has its 255 in the third
  // place.
  struct Case {
    const char* name;
    uint8_t b, g, r;
    int y, u, v;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128},
      {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 82, 90, 240},
      {"green", 0, 255, 0, 145, 54, 34},
      {"blue", 255, 0, 0, 41, 240, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kW = 4, kH = 2;
    std::vector<uint8_t> argb;
    for (int i = 0; i < kW * kH; ++i) argb.insert(argb.end(), {c.b, c.g, c.r, 255});
    // Each 2x2 block shares one U and one V, so 8 pixels need 8 luma bytes and 4 chroma bytes.
    // Both planes have rows of kW bytes.
    std::vector<uint8_t> y(kW * kH), uv(kW * kH / 2);
    ASSERT_EQ(ARGBToNV12(argb.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH), 0);
    // A difference of one allows for rounding in integer arithmetic: full red has a luma of about
    // 16 + 0.257 * 255 = 81.5, listed as 82.
    for (uint8_t value : y) EXPECT_NEAR(value, c.y, 1);
    for (size_t i = 0; i < uv.size(); i += 2) {
      EXPECT_NEAR(uv[i], c.u, 1);
      EXPECT_NEAR(uv[i + 1], c.v, 1);
    }
  }
}

TEST(ImageConversionTest, I420ToNV21InterleavesVBeforeU) {
  const std::vector<uint8_t> y = {1, 2, 3, 4, 5, 6, 7, 8};  // 4x2
  const std::vector<uint8_t> u = {10, 11};
  const std::vector<uint8_t> v = {20, 21};
  std::vector<uint8_t> dst_y(8), dst_vu(4);
  ASSERT_EQ(I420ToNV21(y.data(), 4, u.data(), 2, v.data(), 2, dst_y.data(), 4, dst_vu.data(), 4,
                       4, 2),
            0);
  EXPECT_EQ(dst_y, y);
  // The first V, 20, precedes the first U, 10, and then come 21 and 11. Since the four chroma
  // values differ, swapped planes or a reversed pair would show.
  EXPECT_EQ(dst_vu, (std::vector<uint8_t>{20, 10, 21, 11}));
}

TEST(ImageConversionTest, I420RotateTurnsEveryPlane) {
  // 4x2 luma 0..7, chroma 2x1.
  const std::vector<uint8_t> y = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint8_t> u = {10, 11};
  const std::vector<uint8_t> v = {20, 21};
  struct Case {
    int mode;
    int dst_w;
    std::vector<uint8_t> y, u, v;
  };
  // At 90 degrees the left column, read from the bottom, becomes the top row: 0 1 2 3 over 4 5 6 7
  // turns into 4 0, 5 1, 6 2, 7 3. The single chroma row becomes a column, in the same order at 90
  // degrees and reversed at 270.
  const Case cases[] = {
      {0, 4, {0, 1, 2, 3, 4, 5, 6, 7}, {10, 11}, {20, 21}},
      {90, 2, {4, 0, 5, 1, 6, 2, 7, 3}, {10, 11}, {20, 21}},
      {180, 4, {7, 6, 5, 4, 3, 2, 1, 0}, {11, 10}, {21, 20}},
      {270, 2, {3, 7, 2, 6, 1, 5, 0, 4}, {11, 10}, {21, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<uint8_t> dy(8), du(2), dv(2);
    // Chroma rows are half as wide as luma rows: 2 bytes for the unturned width of 4, and 1 byte
    // once the width is 2.
    const int dst_cw = c.dst_w / 2;
    ASSERT_EQ(I420Rotate(y.data(), 4, u.data(), 2, v.data(), 2, dy.data(), c.dst_w, du.data(),
                         dst_cw, dv.data(), dst_cw, 4, 2, c.mode),
              0);
    EXPECT_EQ(dy, c.y);
    EXPECT_EQ(du, c.u);
    EXPECT_EQ(dv, c.v);
  }
}

TEST(ImageConversionTest, I420CopyHonoursStridesAndFlipsOnNegativeHeight) {
  // 2x2 luma in rows of 3 bytes (the third byte is padding).
  const std::vector<uint8_t> y = {1, 2, 99, 3, 4, 99};
  const std::vector<uint8_t> u = {5}, v = {6};
  // The destination has no padding, so neither 99 may appear in it.
  std::vector<uint8_t> dy(4), du(1), dv(1);
  ASSERT_EQ(I420Copy(y.data(), 3, u.data(), 1, v.data(), 1, dy.data(), 2, du.data(), 1, dv.data(),
                     1, 2, 2),
            0);
  EXPECT_EQ(dy, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(du[0], 5);
  EXPECT_EQ(dv[0], 6);
  // Height -2 still copies two rows but starts from the last one. The same destination is reused,
  // so the result also shows that the earlier contents were overwritten.
  ASSERT_EQ(I420Copy(y.data(), 3, u.data(), 1, v.data(), 1, dy.data(), 2, du.data(), 1, dv.data(),
                     1, 2, -2),
            0);
  EXPECT_EQ(dy, (std::vector<uint8_t>{3, 4, 1, 2}));
}

// Whatever the arguments, the result is libyuv's own.
TEST(ImageConversionTest, ResultsAreLibyuvResultsForGoodAndBadArguments) {
  // Every buffer has 256 bytes, more than the largest plane used here, a 4x4 ARGB image of 64
  // bytes.
  std::vector<uint8_t> a(64 * 4, 7), b(64 * 4), c(64 * 4), d(64 * 4), e(64 * 4), f(64 * 4);
  struct Args {
    const char* name;
    bool null_src;
    bool null_dst;
    int width;
    int height;
    int mode;
    int expected;  // libyuv's documented result: 0 done, -1 refused
  };
  // A negative height is not among the refused cases because libyuv takes it as a request to flip;
  // a negative width has no such meaning.
  const Args cases[] = {
      {"valid", false, false, 4, 4, 90, 0},
      {"null source", true, false, 4, 4, 90, -1},
      {"null destination", false, true, 4, 4, 90, -1},
      {"zero width", false, false, 0, 4, 90, -1},
      {"zero height", false, false, 4, 0, 90, -1},
      {"negative width", false, false, -4, 4, 90, -1},
  };
  for (const Args& x : cases) {
    SCOPED_TRACE(x.name);
    // Only the first source plane becomes null. The U and V sources stay valid, so one missing
    // plane must be enough for a refusal.
    const uint8_t* src = x.null_src ? nullptr : a.data();
    // Null destination: every destination plane is null.
    uint8_t* dst = x.null_dst ? nullptr : b.data();
    uint8_t* c_dst = x.null_dst ? nullptr : c.data();
    uint8_t* d_dst = x.null_dst ? nullptr : d.data();
    uint8_t* e_dst = x.null_dst ? nullptr : e.data();
    uint8_t* f_dst = x.null_dst ? nullptr : f.data();
    int ours = ARGBToNV12(src, 16, dst, 4, c_dst, 4, x.width, x.height);
    // The direct call writes to the same destination as ours, which does not matter because only
    // the return codes are compared.
    EXPECT_EQ(ours, libyuv::ARGBToNV12(src, 16, dst, 4, c_dst, 4, x.width, x.height));
    EXPECT_EQ(ours, x.expected);

    ours = ARGBToABGR(src, 16, dst, 16, x.width, x.height);
    EXPECT_EQ(ours, libyuv::ARGBToABGR(src, 16, dst, 16, x.width, x.height));
    EXPECT_EQ(ours, x.expected);

    ours = I420ToNV21(src, 4, a.data(), 2, a.data(), 2, dst, 4, c_dst, 4, x.width, x.height);
    EXPECT_EQ(ours, libyuv::I420ToNV21(src, 4, a.data(), 2, a.data(), 2, dst, 4, c_dst, 4,
                                       x.width, x.height));
    EXPECT_EQ(ours, x.expected);

    // The image is square, so the planes turned by 90 degrees fit the same strides, 4 for luma and
    // 2 for chroma.
    ours = I420Rotate(src, 4, a.data(), 2, a.data(), 2, dst, 4, d_dst, 2, e_dst, 2, x.width,
                      x.height, x.mode);
    EXPECT_EQ(ours, libyuv::I420Rotate(src, 4, a.data(), 2, a.data(), 2, dst, 4, d_dst, 2,
                                       e_dst, 2, x.width, x.height,
                                       static_cast<libyuv::RotationMode>(x.mode)));
    EXPECT_EQ(ours, x.expected);

    ours = I420Copy(src, 4, a.data(), 2, a.data(), 2, dst, 4, d_dst, 2, f_dst, 2, x.width,
                    x.height);
    EXPECT_EQ(ours, libyuv::I420Copy(src, 4, a.data(), 2, a.data(), 2, dst, 4, d_dst, 2,
                                     f_dst, 2, x.width, x.height));
    EXPECT_EQ(ours, x.expected);
  }
  // A rotation that is not a multiple of 90 degrees is refused.
  EXPECT_EQ(I420Rotate(a.data(), 4, a.data(), 2, a.data(), 2, b.data(), 4, d.data(), 2, e.data(), 2,
                       4, 4, 45),
            -1);
}

}  // namespace
}  // namespace zuv::base
