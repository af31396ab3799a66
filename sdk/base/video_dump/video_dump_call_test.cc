// The video dump and the encoder's CPU scope on a loopback H.264 call
// between two dependency factories: the encoder's input and output reach the
// dump through the patched encoder, and its encoding time shows as
// "video_encoder" in the thread CPU text.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/loopback_call.h"
#include "media_engine/rtc_base/hardware_info.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/pc_factory_call_test_util.h"
#include "sdk/base/video_dump/video_dump_test_util.h"
#include "sdk/base/video_dump/video_dumper.h"

namespace vela::media {
namespace {

using namespace std::chrono_literals;
using dump_test::Files;
using dump_test::Read;
using zuv::base::call_test::LoopbackCallEnvironment;
using zuv::base::call_test::WaitUntil;

const auto* const kQuietConsole =
    ::testing::AddGlobalTestEnvironment(new zuv::base::call_test::QuietConsole(vela::base::LogSeverity::kError));

// NAL unit types of an Annex B stream, in order.
std::vector<int> NalTypes(const std::string& stream) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      types.push_back(static_cast<uint8_t>(stream[i + 3]) & 0x1f);
      i += 3;
    }
  }
  return types;
}

TEST(VideoDumpCallTest, TheEncodersFramesAndImagesAreDumpedAndItsCpuTimeCounted) {
  char pattern[] = "/tmp/vela_dump_call_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  GetMvxConfig()->WithLock([](MvxConfig& c) { c.video_dump_config_.dumpType = 15; });
  GetMvxConfig()->UpdateGrayConfig("enable_video_dump", true);
  VideoDumper* dumper = VideoDumper::GetInstance();
  ASSERT_EQ(dumper->StartVideoDump(dir, 52428800, 20971520, {}), 0);

  auto caller = zuv::base::PeerConnectionDependencyFactory::Create(1, false, std::make_shared<MvxConfig>(),
                                                                    LoopbackCallEnvironment());
  auto callee = zuv::base::PeerConnectionDependencyFactory::Create(1, false, std::make_shared<MvxConfig>(),
                                                                    LoopbackCallEnvironment());
  ASSERT_TRUE(caller && callee);
  LoopbackCallConfig config;
  config.video_codec = "H264";
  config.width = 320;
  config.height = 240;
  config.start_bitrate_bps = 1000000;
  config.caller_factory = caller->GetPeerConnectionFactory().get();
  config.callee_factory = callee->GetPeerConnectionFactory().get();
  vela::base::HardWareInfo* info = vela::base::HardWareInfo::GetInstance();
  info->GetThreadCpuUsage();  // a sample now; the next one covers the call
  LoopbackCall call(config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
  ASSERT_TRUE(WaitUntil(15s, [&] { return call.received_video().counters().size() >= 60; }));
  // More than the sampling interval after the last sample.
  std::this_thread::sleep_for(2100ms);
  const std::string threads = info->GetThreadCpuUsage();
  call.Stop();
  ASSERT_EQ(dumper->StopVideoDump(), 0);
  GetMvxConfig()->UpdateGrayConfig("enable_video_dump", false);

  EXPECT_NE(threads.find("{ video_encoder:"), std::string::npos) << threads;
  std::string yuv, h264;
  for (const std::string& f : Files(dir)) {
    if (f.rfind("camera_capture_", 0) == 0) yuv = f;
    if (f.rfind("enc_", 0) == 0 && f.size() > 7 && f.compare(f.size() - 7, 7, "_0.h264") == 0) h264 = f;
  }
  ASSERT_FALSE(yuv.empty());
  ASSERT_FALSE(h264.empty());
  EXPECT_NE(yuv.find("_0_"), std::string::npos);
  // Whole 320x240 frames.
  const std::string frames = Read(dir + "/" + yuv);
  EXPECT_GE(frames.size(), 60u * 115200);
  EXPECT_EQ(frames.size() % 115200, 0u);
  // The encoded stream starts with a key frame: parameter sets, then an IDR
  // slice before any other slice.
  const std::vector<int> nal = NalTypes(Read(dir + "/" + h264));
  ASSERT_FALSE(nal.empty());
  auto first = [&](int type) {
    for (size_t i = 0; i < nal.size(); ++i)
      if (nal[i] == type) return static_cast<long>(i);
    return static_cast<long>(nal.size());
  };
  EXPECT_LT(first(7), first(5));
  EXPECT_LT(first(5), first(1));
  EXPECT_GT(std::count(nal.begin(), nal.end(), 1), 30);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace vela::media
