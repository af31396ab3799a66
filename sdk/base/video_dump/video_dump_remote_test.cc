// The video dump's remote points on an H.264 call between two peer
// connection channels: a channel whose video receiver is made while
// "enable_video_dump" is on dumps the received stream before decoding (its
// tap's reader) and after it (a sink on the remote track), only for the
// selected streams' SSRCs.
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/video_dump/video_dump_test_util.h"
#include "sdk/base/video_dump/video_dumper.h"
#include "testing/codecs/av_decoder.h"

namespace zuv::base::pc_test {
namespace {

using namespace std::chrono_literals;
using vela::media::GetMvxConfig;
using vela::media::MvxConfig;
using vela::media::VideoDumper;
using vela::media::dump_test::Files;
using vela::media::dump_test::PatternPsnrs;
using vela::media::dump_test::AccessUnits;
using vela::media::dump_test::Read;

// The offer's video payload types reordered so that H.264 comes first (the
// answer, and so the caller's encoder, follows the offer's order).
void PreferH264(std::string& sdp) {
  std::set<std::string> h264;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" H264/90000");
    if (line.rfind("a=rtpmap:", 0) == 0 && at != std::string::npos) h264.insert(line.substr(9, at - 9));
  }
  const size_t m = sdp.find("m=video ");
  ASSERT_NE(m, std::string::npos);
  const size_t end = sdp.find("\r\n", m);
  std::istringstream words(sdp.substr(m, end - m));
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(w);
  ASSERT_GT(fields.size(), 3u);
  std::string line = fields[0] + " " + fields[1] + " " + fields[2];
  for (size_t i = 3; i < fields.size(); ++i)
    if (h264.count(fields[i])) line += " " + fields[i];
  for (size_t i = 3; i < fields.size(); ++i)
    if (!h264.count(fields[i])) line += " " + fields[i];
  ASSERT_FALSE(h264.empty());
  sdp.replace(m, end - m, line);
}

class VideoDumpRemoteTest : public FactoryPairTest<> {
 protected:
  void SetUp() override {
    FactoryPairTest<>::SetUp();
    char pattern[] = "/tmp/vela_dump_remote_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    GetMvxConfig()->WithLock([](MvxConfig& c) {
      c.video_dump_config_ = {};
      c.video_dump_config_.dumpType = VideoDumper::kDumpRemoteEncoded | VideoDumper::kDumpRemoteDecoded;
    });
  }
  void TearDown() override {
    VideoDumper::GetInstance()->StopVideoDump();
    VideoDumper::GetInstance()->RemoveVideoStream("cam");
    GetMvxConfig()->WithLock([](MvxConfig& c) { c.video_dump_config_ = {}; });
    GetMvxConfig()->UpdateGrayConfig("enable_video_dump", false);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A call of `frames` decoded frames at the callee; `on_ssrc` gets the
  // received video SSRC once the call is connected. The received SSRC.
  // A call until `frames` more are decoded, then until `written(ssrc)` holds
  // (at most 5 s): the decoded count is the statistics', which a frame
  // reaches before it reaches the track's sinks, so a dump read at once can
  // lack the frame in between.
  uint32_t Call(int frames, const std::function<void(uint32_t)>& on_ssrc,
                const std::function<bool(uint32_t)>& written = nullptr) {
    CallOptions options;
    options.audio = false;
    options.edit_offer = PreferH264;
    ChannelCall call(caller_factory_, callee_factory_, options);
    EXPECT_TRUE(call.Start()) << call.error();
    EXPECT_TRUE(call.WaitConnected(15000)) << call.error();
    uint32_t ssrc = 0;
    WaitFor([&] {
      auto inbound = ChannelCall::Inbound(*call.callee, "video");
      if (inbound && inbound->ssrc.is_defined()) ssrc = *inbound->ssrc;
      return ssrc != 0;
    }, 10000);
    EXPECT_NE(ssrc, 0u);
    if (on_ssrc) on_ssrc(ssrc);
    const uint32_t first = Decoded(call);
    EXPECT_TRUE(WaitFor([&] { return Decoded(call) >= first + static_cast<uint32_t>(frames); }, 15000));
    auto inbound = ChannelCall::Inbound(*call.callee, "video");
    EXPECT_TRUE(inbound && inbound->codec_id.is_defined());
    if (written) WaitFor([&] { return written(ssrc); }, 5000);
    call.Stop();
    return ssrc;
  }
  static uint32_t Decoded(ChannelCall& call) {
    auto inbound = ChannelCall::Inbound(*call.callee, "video");
    return inbound && inbound->frames_decoded.is_defined() ? *inbound->frames_decoded : 0;
  }
  static bool WaitFor(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  // The remote files of `ssrc`: the stream file and the raw files.
  std::vector<std::string> RemoteFiles(uint32_t ssrc) const {
    std::vector<std::string> found;
    const std::string prefix = "remote_" + std::to_string(ssrc);
    for (const std::string& f : Files(dir_))
      if (f.rfind(prefix, 0) == 0) found.push_back(f);
    return found;
  }

  std::string dir_;
};

// With no selection the whole received stream is dumped: the stream file
// begins with parameter sets and an IDR and every access unit decodes; the
// raw file holds whole 320x240 frames, each carrying the sender's pattern.
// The sender's own raw file holds the pattern it sent (PSNR at least 40 dB).
// Nothing lands outside the directory.
TEST_F(VideoDumpRemoteTest, AReceivedStreamIsDumpedBeforeAndAfterDecoding) {
  GetMvxConfig()->WithLock([](MvxConfig& c) { c.video_dump_config_.dumpType = VideoDumper::kConfigDumpType; });
  GetMvxConfig()->UpdateGrayConfig("enable_video_dump", true);
  ASSERT_EQ(VideoDumper::GetInstance()->StartVideoDump(dir_, 52428800, 20971520, {}), 0);
  const auto raw_frames = [this](uint32_t ssrc) {
    size_t bytes = 0;
    for (const std::string& f : RemoteFiles(ssrc)) {
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".yuv") == 0) {
        std::error_code error;
        const auto size = std::filesystem::file_size(dir_ + "/" + f, error);
        if (!error) bytes += size;
      }
    }
    return bytes / 115200;
  };
  const uint32_t ssrc = Call(60, nullptr, [&](uint32_t s) { return raw_frames(s) >= 60; });
  EXPECT_EQ(VideoDumper::GetInstance()->open_file_count(), 4u);  // local and remote, raw and encoded
  ASSERT_EQ(VideoDumper::GetInstance()->StopVideoDump(), 0);
  EXPECT_EQ(VideoDumper::GetInstance()->open_file_count(), 0u);

  const std::string stream = Read(dir_ + "/remote_" + std::to_string(ssrc) + ".h264");
  std::vector<std::vector<int>> types;
  const std::vector<std::string> units = AccessUnits(stream, &types);
  ASSERT_GE(units.size(), 60u);
  ASSERT_FALSE(types[0].empty());
  EXPECT_EQ(types[0].front(), 7);
  EXPECT_NE(std::find(types[0].begin(), types[0].end(), 5), types[0].end());
  vela::testing::AvDecoder decoder(vela::testing::AvDecoder::Codec::kH264);
  ASSERT_TRUE(decoder.ok());
  size_t pictures = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    auto decoded = decoder.Decode(reinterpret_cast<const uint8_t*>(units[i].data()), units[i].size());
    ASSERT_TRUE(decoded.has_value()) << "access unit " << i;
    for (const auto& picture : *decoded) {
      EXPECT_EQ(picture.width, 320);
      EXPECT_EQ(picture.height, 240);
      ++pictures;
    }
  }
  EXPECT_GE(pictures + 2, units.size());

  std::string raw;
  for (const std::string& f : RemoteFiles(ssrc))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".yuv") == 0) raw = f;
  ASSERT_FALSE(raw.empty());
  const std::string remote_frames = Read(dir_ + "/" + raw);
  EXPECT_GE(remote_frames.size(), 60u * 115200);
  EXPECT_EQ(remote_frames.size() % 115200, 0u);
  for (double psnr : PatternPsnrs(remote_frames, 320, 240)) EXPECT_GT(psnr, 0);  // the pattern is read back

  std::string local;
  for (const std::string& f : Files(dir_))
    if (f.rfind("camera_capture_", 0) == 0) local = f;
  ASSERT_FALSE(local.empty());
  const std::string local_frames = Read(dir_ + "/" + local);
  EXPECT_GE(local_frames.size(), 60u * 115200);
  EXPECT_EQ(local_frames.size() % 115200, 0u);
  const std::vector<double> local_psnrs = PatternPsnrs(local_frames, 320, 240);
  for (double psnr : local_psnrs) EXPECT_GE(psnr, 40);
  const std::vector<double> remote_psnrs = PatternPsnrs(remote_frames, 320, 240);
  printf("frames: local %zu, lowest PSNR %.1f dB; remote %zu, lowest PSNR %.1f dB\n", local_psnrs.size(),
         *std::min_element(local_psnrs.begin(), local_psnrs.end()), remote_psnrs.size(),
         *std::min_element(remote_psnrs.begin(), remote_psnrs.end()));
  for (const std::string& f : Files("/")) EXPECT_NE(f.rfind("remote_", 0), 0u) << f;
}

// A selection dumps a stream only while one of its ids is registered with
// the received SSRC; the registry outlives the dump's stop.
TEST_F(VideoDumpRemoteTest, OnlySelectedStreamsAreDumped) {
  GetMvxConfig()->WithLock([](MvxConfig& c) { c.video_dump_config_.dumpWithoutKeyFrame = true; });
  GetMvxConfig()->UpdateGrayConfig("enable_video_dump", true);
  enum class Registered { kReceived, kOther, kNone };
  struct Case {
    const char* name;
    Registered registered;
    bool dumped;
  } cases[] = {
      {"registered with the received SSRC", Registered::kReceived, true},
      {"registered with another SSRC", Registered::kOther, false},
      {"not registered", Registered::kNone, false},
  };
  VideoDumper* dumper = VideoDumper::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dumper->RemoveVideoStream("cam");
    ASSERT_EQ(dumper->StartVideoDump(dir_, 52428800, 20971520, {"cam"}), 0);
    const uint32_t ssrc = Call(30, [&](uint32_t received) {
      if (c.registered != Registered::kNone)
        dumper->AddOrUpdateVideoStream("cam", c.registered == Registered::kReceived ? received : received + 1);
    });
    ASSERT_EQ(dumper->StopVideoDump(), 0);
    const std::vector<std::string> files = RemoteFiles(ssrc);
    EXPECT_EQ(files.size(), c.dumped ? 2u : 0u);
    for (const std::string& f : files) EXPECT_GT(Read(dir_ + "/" + f).size(), 0u) << f;
    std::system(("rm -f '" + dir_ + "'/*").c_str());
  }
  // The stop kept the registry: a new dump with the selection finds it.
  ASSERT_EQ(dumper->StartVideoDump(dir_, 52428800, 20971520, {"cam"}), 0);
  const uint32_t ssrc = Call(30, [&](uint32_t received) { dumper->AddOrUpdateVideoStream("cam", received); });
  ASSERT_EQ(dumper->StopVideoDump(), 0);
  EXPECT_EQ(RemoteFiles(ssrc).size(), 2u);
}

// A receiver made while the switch is off gets no dump points: a running
// dump with no selection records nothing of its stream.
TEST_F(VideoDumpRemoteTest, AReceiverMadeWithTheSwitchOffIsNotDumped) {
  ASSERT_EQ(VideoDumper::GetInstance()->StartVideoDump(dir_, 52428800, 20971520, {}), 0);
  const uint32_t ssrc = Call(30, [](uint32_t) { GetMvxConfig()->UpdateGrayConfig("enable_video_dump", true); });
  ASSERT_EQ(VideoDumper::GetInstance()->StopVideoDump(), 0);
  EXPECT_TRUE(RemoteFiles(ssrc).empty());
}

}  // namespace
}  // namespace zuv::base::pc_test
