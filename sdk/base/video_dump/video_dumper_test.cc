// The video dumper on frames and images of the tests' own: starting and
// stopping, the stream selection, the raw and encoded files with their
// rotation and limits, and the frame trace file with its records, markers
// and wrap.
#include "sdk/base/video_dump/video_dumper.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vela::media {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vela_video_dump_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // File names in the directory, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> FilesContaining(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& f : Files())
      if (f.find(part) != std::string::npos) out.push_back(f);
    return out;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

// An I420 frame whose every sample is (seed + plane + row + column) & 255.
rtc::scoped_refptr<webrtc::I420Buffer> Pattern(int w, int h, int seed = 0) {
  rtc::scoped_refptr<webrtc::I420Buffer> b = webrtc::I420Buffer::Create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->MutableDataY()[y * b->StrideY() + x] = static_cast<uint8_t>(seed + y + x);
  for (int y = 0; y < b->ChromaHeight(); ++y)
    for (int x = 0; x < b->ChromaWidth(); ++x) {
      b->MutableDataU()[y * b->StrideU() + x] = static_cast<uint8_t>(seed + 1 + y + x);
      b->MutableDataV()[y * b->StrideV() + x] = static_cast<uint8_t>(seed + 2 + y + x);
    }
  return b;
}

std::string Planes(const webrtc::I420BufferInterface& b) {
  std::string out;
  for (int y = 0; y < b.height(); ++y) out.append(reinterpret_cast<const char*>(b.DataY() + y * b.StrideY()), b.width());
  for (int y = 0; y < b.ChromaHeight(); ++y)
    out.append(reinterpret_cast<const char*>(b.DataU() + y * b.StrideU()), b.ChromaWidth());
  for (int y = 0; y < b.ChromaHeight(); ++y)
    out.append(reinterpret_cast<const char*>(b.DataV() + y * b.StrideV()), b.ChromaWidth());
  return out;
}

// A buffer that cannot be converted.
class NoI420Buffer : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return 64; }
  int height() const override { return 48; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
};

webrtc::EncodedImage Image(size_t size, bool key, int spatial = 0, uint8_t fill = 0x5a) {
  webrtc::EncodedImage image;
  std::vector<uint8_t> bytes(size, fill);
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  image._encodedWidth = 320;
  image._encodedHeight = 240;
  image.capture_time_ms_ = 1234;
  image.qp_ = 27;
  image.SetSpatialIndex(spatial);
  return image;
}

// A received image of `size` bytes of `fill` with RTP timestamp `rtp`.
webrtc::EncodedImage Received(size_t size, bool key, uint8_t fill, uint32_t rtp) {
  webrtc::EncodedImage image = Image(size, key, 0, fill);
  image.SetTimestamp(rtp);
  return image;
}

webrtc::CodecSpecificInfo Info(webrtc::VideoCodecType type) {
  webrtc::CodecSpecificInfo info;
  info.codecType = type;
  return info;
}

std::atomic<int64_t> g_clock_ms{100000};
int64_t StepClock() { return g_clock_ms++; }

const void* const kSource = reinterpret_cast<const void*>(0x1000);

class VideoDumperTest : public ::testing::Test {
 protected:
  void Configure(const std::function<void(VideoDumpConfig&)>& edit) {
    config_->WithLock([&](MvxConfig& c) { edit(c.video_dump_config_); });
  }
  int32_t StartFileDump(uint64_t raw = 52428800, uint64_t enc = 20971520, std::vector<std::string> ids = {}) {
    return dumper_.StartVideoDump(dir_.path(), raw, enc, ids);
  }
  void Raw(int w, int h, int seed = 0, const void* source = kSource) {
    dumper_.OnEncoderInFrame(source, Pattern(w, h, seed), false, 0, 0, 0);
  }

  TempDir dir_;
  std::shared_ptr<MvxConfig> config_ = std::make_shared<MvxConfig>();
  VideoDumper dumper_{config_, &StepClock};
  vela::base::CapturingLogSink log_;
  vela::base::ScopedLogSink scoped_{&log_, vela::base::LogSeverity::kVerbose};
};

// ---- control ------------------------------------------------------------------

TEST_F(VideoDumperTest, AutoStartInFileModeStartsAtTheFirstHookUnderTheLogDirectory) {
  Configure([](VideoDumpConfig& c) { c.autoStart = true; });
  // Without a log directory nothing starts, and that is said once.
  Raw(64, 48);
  Raw(64, 48);
  EXPECT_FALSE(dumper_.started());
  EXPECT_EQ(log_.LinesContaining("Video dump by config not started: no log directory").size(), 1u);
  EXPECT_TRUE(dir_.Files().empty());

  dumper_.SetDumpDirectory(dir_.path());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Raw(64, 48);
    EXPECT_TRUE(dumper_.started());
    EXPECT_EQ(dumper_.type(), 15);
    EXPECT_EQ(dumper_.dir(), dir_.path());
    EXPECT_EQ(dumper_.max_raw_data_size(), 52428800u);
    EXPECT_EQ(dumper_.max_encoded_file_size(), 20971520u);
    EXPECT_EQ(dumper_.StopVideoDump(), 0);
    EXPECT_FALSE(dumper_.started());
  }
  EXPECT_EQ(log_.LinesContaining("Start video dump by config").size(), 2u);
  // Each such start names what it records.
  EXPECT_EQ(log_.LinesContaining("Video dump started by configuration, recording local camera and screen frames, "
                                 "local encoded video, remote participants' encoded video, remote participants' "
                                 "decoded video into " + dir_.path())
                .size(),
            2u);
  EXPECT_EQ(dir_.FilesContaining("camera_capture_").size(), 2u);
}

TEST_F(VideoDumperTest, StartParameters) {
  struct Case {
    const char* name;
    bool trace;
    std::string dir;
    uint64_t raw, enc;
    int32_t result;
    int32_t type;
    uint64_t raw_after, enc_after;
    int64_t limit_after;
  };
  const std::string d = dir_.path();
  const Case cases[] = {
      {"small sizes take the configured maxima", false, d, 10, 10, 0, 15, 52428800, 20971520, 104857600},
      {"larger sizes win", false, d, 60000000, 30000000, 0, 15, 60000000, 30000000, 104857600},
      {"empty directory", false, "", 52428800, 20971520, -1, 0, 0, 0, 104857600},
      {"zero raw size", false, d, 0, 20971520, -1, 0, 0, 0, 104857600},
      {"zero encoded size", false, d, 52428800, 0, -1, 0, 0, 0, 104857600},
      {"trace mode", true, d, 52428800, 20971520, 0, 3, 0, 0, 73400320},
      {"trace mode, no such directory", true, d + "/missing", 10, 10, -1, 3, 0, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& m) {
      m.video_dump_config_.arcrtc_use = c.trace;
      m.video_dump_config_.dumpType = 15;
    });
    VideoDumper dumper(config, &StepClock);
    vela::base::CapturingLogSink log;
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kError);
    EXPECT_EQ(dumper.StartVideoDump(c.dir, c.raw, c.enc, {}), c.result);
    EXPECT_EQ(dumper.started(), c.result == 0);
    EXPECT_EQ(dumper.type(), c.type);
    EXPECT_EQ(dumper.max_raw_data_size(), c.raw_after);
    EXPECT_EQ(dumper.max_encoded_file_size(), c.enc_after);
    EXPECT_EQ(dumper.trace_size_limit(), c.limit_after);
    EXPECT_EQ(log.LinesContaining("invaild dump param").size(), (!c.trace && c.result != 0) ? 1u : 0u);
  }
}

TEST_F(VideoDumperTest, RemoteStreamsFollowTheSelection) {
  Configure([](VideoDumpConfig& c) { c.dumpType = 15; });
  struct Case {
    const char* name;
    std::vector<std::string> selected;
    bool registered;
    bool dumps_1111, dumps_2222;
  };
  const Case cases[] = {
      {"one selected id with SSRC 1111", {"channel-a"}, true, true, false},
      {"no selection: every stream", {}, true, true, true},
      {"the selected id not registered", {"channel-a"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    VideoDumper dumper(config_, &StepClock);
    if (c.registered) {
      EXPECT_EQ(dumper.AddOrUpdateVideoStream("channel-a", 7), 0);
      EXPECT_EQ(dumper.AddOrUpdateVideoStream("channel-a", 1111), 0);  // replaced
    }
    ASSERT_EQ(dumper.StartVideoDump(dir.path(), 52428800, 20971520, c.selected), 0);
    for (uint32_t ssrc : {1111u, 2222u}) {
      dumper.OnRemoteDecodedFrame(ssrc, Pattern(32, 16));
      const webrtc::CodecSpecificInfo h264 = Info(webrtc::kVideoCodecH264);
      dumper.OnRemoteEncodedFrame(ssrc, Image(100, true), &h264);
    }
    EXPECT_EQ(dir.FilesContaining("remote_1111").size(), c.dumps_1111 ? 2u : 0u);
    EXPECT_EQ(dir.FilesContaining("remote_2222").size(), c.dumps_2222 ? 2u : 0u);
  }
}

TEST_F(VideoDumperTest, TheRegistryOutlivesAStop) {
  EXPECT_EQ(dumper_.AddOrUpdateVideoStream("", 5), -1);
  EXPECT_EQ(dumper_.RemoveVideoStream(""), -1);
  EXPECT_EQ(dumper_.RemoveVideoStream("never-added"), 0);
  EXPECT_TRUE(log_.LinesContaining("remote video stream: never-added").empty());
  Configure([](VideoDumpConfig& c) { c.dumpType = 15; });
  EXPECT_EQ(dumper_.AddOrUpdateVideoStream("channel-a", 1111), 0);
  EXPECT_EQ(log_.LinesContaining("add or update video stream: channel-a with ssrc: 1111").size(), 1u);
  ASSERT_EQ(StartFileDump(52428800, 20971520, {"channel-a"}), 0);
  EXPECT_EQ(dumper_.StopVideoDump(), 0);
  ASSERT_EQ(StartFileDump(52428800, 20971520, {"channel-a"}), 0);
  dumper_.OnRemoteDecodedFrame(1111, Pattern(32, 16));
  EXPECT_EQ(dir_.FilesContaining("remote_1111_").size(), 1u);
  EXPECT_EQ(dumper_.RemoveVideoStream("channel-a"), 0);
  EXPECT_EQ(log_.LinesContaining("remote video stream: channel-a").size(), 1u);
  dumper_.OnRemoteDecodedFrame(1111, Pattern(32, 16, 9));
  EXPECT_EQ(dumper_.StopVideoDump(), 0);
  // Only the frame before the removal.
  EXPECT_EQ(dir_.Read(dir_.FilesContaining("remote_1111_")[0]).size(), 32u * 16 * 3 / 2);
}

TEST_F(VideoDumperTest, StopClosesEveryFileAndLaterHooksWriteNothing) {
  Configure([](VideoDumpConfig& c) { c.dumpType = 15; });
  ASSERT_EQ(StartFileDump(), 0);
  const webrtc::CodecSpecificInfo h264 = Info(webrtc::kVideoCodecH264);
  const webrtc::CodecSpecificInfo av1 = Info(webrtc::kVideoCodecAV1);
  Raw(32, 16);
  dumper_.OnEncoderOutFrame(kSource, Image(100, true), &h264);
  dumper_.OnRemoteEncodedFrame(5, Image(100, true), &av1);
  dumper_.OnRemoteDecodedFrame(5, Pattern(32, 16));
  EXPECT_EQ(dumper_.open_file_count(), 4u);
  EXPECT_EQ(dumper_.StopVideoDump(), 0);
  EXPECT_EQ(dumper_.open_file_count(), 0u);
  EXPECT_EQ(dumper_.dir(), "");
  const std::vector<std::string> files = dir_.Files();
  Raw(32, 16);
  dumper_.OnEncoderOutFrame(kSource, Image(100, true), &h264);
  EXPECT_EQ(dir_.Files(), files);
  EXPECT_EQ(files.size(), 4u);
}

// ---- raw files ------------------------------------------------------------------

TEST_F(VideoDumperTest, RawFilesRotateBySizeKeepingAtMostNFiles) {
  Configure([](VideoDumpConfig& c) {
    c.dumpType = 1;
    c.maxRawDataFile = 3;
    c.maxRawDataFileSize = 1;
  });
  ASSERT_EQ(StartFileDump(300000, 1), 0);  // 100 000 bytes a file; a 320x240 frame is 115 200
  std::vector<std::vector<std::string>> after;
  for (int frame = 0; frame < 4; ++frame) {
    Raw(320, 240, frame);
    after.push_back(dir_.FilesContaining(".yuv"));
  }
  ASSERT_EQ(after[0].size(), 1u);
  EXPECT_EQ(after[1].size(), 2u);
  EXPECT_EQ(after[2].size(), 3u);
  ASSERT_EQ(after[3].size(), 3u);
  // The fourth frame deleted the first file and opened index 0 again.
  EXPECT_EQ(std::count(after[3].begin(), after[3].end(), after[0][0]), 0);
  auto ends_with = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  EXPECT_EQ(std::count_if(after[3].begin(), after[3].end(), [&](const std::string& f) { return ends_with(f, "_0.yuv"); }),
            1);
  EXPECT_EQ(std::count_if(after[3].begin(), after[3].end(), [&](const std::string& f) { return ends_with(f, "_1.yuv"); }),
            1);
  // Every file holds one whole frame: the check runs before each write.
  ASSERT_EQ(dumper_.StopVideoDump(), 0);  // the open file is flushed
  for (const std::string& f : after[3]) EXPECT_EQ(dir_.Read(f).size(), 115200u) << f;
  // Name: prefix, the identity, 0 for a local stream, clock, size, index.
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "camera_capture_%p_0_", kSource);
  EXPECT_EQ(after[0][0].rfind(prefix, 0), 0u) << after[0][0];
  EXPECT_NE(after[0][0].find("_320x240_0.yuv"), std::string::npos);
}

TEST_F(VideoDumperTest, OneFileStopsForGoodAndACountBelowOneIsOne) {
  for (int32_t n : {1, 0, -3}) {
    SCOPED_TRACE(n);
    TempDir dir;
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& m) {
      m.video_dump_config_.dumpType = 1;
      m.video_dump_config_.maxRawDataFile = n;
      m.video_dump_config_.maxRawDataFileSize = 1;
    });
    VideoDumper dumper(config, &StepClock);
    ASSERT_EQ(dumper.StartVideoDump(dir.path(), 200000, 1, {}), 0);
    for (int frame = 0; frame < 5; ++frame) dumper.OnEncoderInFrame(kSource, Pattern(320, 240, frame), false, 0, 0, 0);
    // Two frames pass 200 000 bytes; the stream then writes nothing more.
    const std::vector<std::string> files = dir.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(dir.Read(files[0]).size(), 2u * 115200);
  }
}

TEST_F(VideoDumperTest, AResolutionChangeRotatesWithoutDeleting) {
  Configure([](VideoDumpConfig& c) {
    c.dumpType = 1;
    c.maxRawDataFile = 2;
  });
  ASSERT_EQ(StartFileDump(), 0);
  Raw(640, 480, 1);
  Raw(640, 480, 2);
  Raw(320, 240, 3);
  Raw(640, 480, 4);
  ASSERT_EQ(dumper_.StopVideoDump(), 0);  // the open file is flushed
  // Three files, none deleted: the change back to 640x480 took the next
  // index (0 again, with a new time in its name).
  const std::vector<std::string> files = dir_.FilesContaining(".yuv");
  ASSERT_EQ(files.size(), 3u);
  const std::vector<std::string> large = dir_.FilesContaining("_640x480_0.yuv");
  ASSERT_EQ(large.size(), 2u);
  ASSERT_EQ(dir_.FilesContaining("_320x240_1.yuv").size(), 1u);
  // Whole frames, bit for bit the pattern; the first file (the earlier time)
  // holds the first two.
  // (Compared as booleans: a mismatch would print megabytes.)
  EXPECT_TRUE(dir_.Read(large[0]) == Planes(*Pattern(640, 480, 1)) + Planes(*Pattern(640, 480, 2)));
  EXPECT_TRUE(dir_.Read(dir_.FilesContaining("_320x240_1.yuv")[0]) == Planes(*Pattern(320, 240, 3)));
  EXPECT_TRUE(dir_.Read(large[1]) == Planes(*Pattern(640, 480, 4)));
}

TEST_F(VideoDumperTest, RemoteDecodedFilesAreNamedBySsrc) {
  Configure([](VideoDumpConfig& c) { c.dumpType = 8; });
  ASSERT_EQ(StartFileDump(), 0);
  g_clock_ms = 123456;
  dumper_.OnRemoteDecodedFrame(1234, Pattern(640, 480));
  dumper_.OnRemoteDecodedFrame(1234, nullptr);  // no buffer: nothing
  EXPECT_EQ(dir_.Files(), std::vector<std::string>{"remote_1234_123456_640x480_0.yuv"});
  // Other kinds are off.
  Raw(64, 48);
  EXPECT_EQ(dir_.Files().size(), 1u);
}

// ---- encoded files ------------------------------------------------------------------

TEST_F(VideoDumperTest, EncodedFilesByCodecAndLayer) {
  Configure([](VideoDumpConfig& c) { c.dumpType = 2 | 4; });
  ASSERT_EQ(StartFileDump(), 0);
  const webrtc::CodecSpecificInfo h264 = Info(webrtc::kVideoCodecH264);
  const webrtc::CodecSpecificInfo vp8 = Info(webrtc::kVideoCodecVP8);
  const webrtc::CodecSpecificInfo vp9 = Info(webrtc::kVideoCodecVP9);
  // Delta images before the first key image are not written.
  dumper_.OnEncoderOutFrame(kSource, Image(10, false, 0, 1), &h264);
  dumper_.OnEncoderOutFrame(kSource, Image(20, true, 0, 2), &h264);
  dumper_.OnEncoderOutFrame(kSource, Image(30, false, 0, 3), &h264);
  dumper_.OnEncoderOutFrame(kSource, Image(40, true, 1, 4), &h264);
  dumper_.OnEncoderOutFrame(kSource, Image(50, true, 0, 5), &vp8);
  dumper_.OnRemoteEncodedFrame(9, Image(50, true), &vp9);
  dumper_.OnEncoderOutFrame(kSource, Image(50, true), nullptr);  // no codec information
  char layer0[64], layer1[64];
  snprintf(layer0, sizeof(layer0), "enc_%p_0.h264", kSource);
  snprintf(layer1, sizeof(layer1), "enc_%p_1.h264", reinterpret_cast<const void*>(0x1001));
  EXPECT_EQ(dir_.Files(), (std::vector<std::string>{layer0, layer1}));
  EXPECT_EQ(dir_.Read(layer0), std::string(20, '\x02') + std::string(30, '\x03'));
  EXPECT_EQ(dir_.Read(layer1), std::string(40, '\x04'));
}

TEST_F(VideoDumperTest, DeltaImagesFirstWhenConfigured) {
  Configure([](VideoDumpConfig& c) {
    c.dumpType = 4;
    c.dumpWithoutKeyFrame = true;
  });
  ASSERT_EQ(StartFileDump(), 0);
  const webrtc::CodecSpecificInfo h264 = Info(webrtc::kVideoCodecH264);
  dumper_.OnRemoteEncodedFrame(77, Received(10, false, 1, 3000), &h264);
  dumper_.OnRemoteEncodedFrame(77, Received(10, true, 2, 6000), &h264);
  EXPECT_EQ(dir_.Read("remote_77.h264"), std::string(10, '\x01') + std::string(10, '\x02'));
}

// Received images come to the dump as the receiver assembles them, so a
// retransmission that completes a frame again repeats it and a frame
// completed late follows newer ones; the file keeps decode order: only
// H.264 images newer (RTP timestamp, across its wrap) than the last written.
// Each row's images are (fill, RTP timestamp); the first is a key image.
TEST_F(VideoDumperTest, AReceivedFileKeepsDecodeOrderWithoutRepeats) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint32_t>> images;
    std::string written;  // the fills written, in order
  } cases[] = {
      {"in order", {{1, 3000}, {2, 6000}, {3, 9000}}, "\x01\x02\x03"},
      {"repeats of the last and of an older one", {{1, 3000}, {2, 6000}, {2, 6000}, {1, 3000}, {3, 9000}},
       "\x01\x02\x03"},
      {"one completed after a newer one", {{1, 3000}, {3, 9000}, {2, 6000}, {4, 12000}}, "\x01\x03\x04"},
      {"across the timestamp's wrap", {{1, 0xFFFFF000u}, {2, 0x00000400u}, {1, 0xFFFFF000u}}, "\x01\x02"},
  };
  const webrtc::CodecSpecificInfo h264 = Info(webrtc::kVideoCodecH264);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& m) { m.video_dump_config_.dumpType = 4; });
    VideoDumper dumper(config, &StepClock);
    ASSERT_EQ(dumper.StartVideoDump(dir.path(), 52428800, 20971520, {}), 0);
    for (size_t i = 0; i < c.images.size(); ++i)
      dumper.OnRemoteEncodedFrame(12, Received(4, i == 0, c.images[i].first, c.images[i].second), &h264);
    std::string expected;
    for (char fill : c.written) expected += std::string(4, fill);
    EXPECT_EQ(dir.Read("remote_12.h264"), expected);
  }
}

// A remote stream whose file got only delta images asks for a key frame
// until one arrives; a stream not dumped, or dumped without key frames
// first, never asks.
TEST_F(VideoDumperTest, ARemoteFileWaitingForItsFirstKeyImageAsksForOne) {
  struct Case {
    const char* name;
    int type;
    bool without_key;
    std::vector<std::string> selected;
    bool asks;
  } cases[] = {
      {"remote encoded dumped", 4, false, {}, true},
      {"only decoded frames dumped", 8, false, {}, false},
      {"delta images written first", 4, true, {}, false},
      {"stream not selected", 4, false, {"someone-else"}, false},
  };
  const webrtc::CodecSpecificInfo h264 = Info(webrtc::kVideoCodecH264);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& m) {
      m.video_dump_config_.dumpType = c.type;
      m.video_dump_config_.dumpWithoutKeyFrame = c.without_key;
    });
    VideoDumper dumper(config, &StepClock);
    ASSERT_EQ(dumper.StartVideoDump(dir.path(), 52428800, 20971520, c.selected), 0);
    EXPECT_FALSE(dumper.RemoteAwaitsKeyFrame(31));  // nothing received yet
    dumper.OnRemoteEncodedFrame(31, Image(10, false, 0, 1), &h264);
    EXPECT_EQ(dumper.RemoteAwaitsKeyFrame(31), c.asks);
    dumper.OnRemoteEncodedFrame(31, Image(10, true, 0, 2), &h264);
    EXPECT_FALSE(dumper.RemoteAwaitsKeyFrame(31));
    dumper.OnRemoteEncodedFrame(31, Image(10, false, 0, 3), &h264);
    EXPECT_FALSE(dumper.RemoteAwaitsKeyFrame(31));
    dumper.StopVideoDump();
    EXPECT_FALSE(dumper.RemoteAwaitsKeyFrame(31));
  }
}

TEST_F(VideoDumperTest, AnEncodedFileIsCutAtTheFirstImageAtOrPastTheLimit) {
  Configure([](VideoDumpConfig& c) { c.dumpType = 2; });
  ASSERT_EQ(StartFileDump(52428800, 20971520), 0);
  const webrtc::CodecSpecificInfo h264 = Info(webrtc::kVideoCodecH264);
  dumper_.OnEncoderOutFrame(kSource, Image(100000, true), &h264);
  for (int i = 1; i < 260; ++i) dumper_.OnEncoderOutFrame(kSource, Image(100000, false), &h264);
  char name[64];
  snprintf(name, sizeof(name), "enc_%p_0.h264", kSource);
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 210 * 100000);
}

// IVF as published: a 32-byte header "DKIF", version 0, header size 32,
// fourcc, width, height, time base, frame count; 12-byte frame headers.
TEST_F(VideoDumperTest, Av1ImagesMakeAnIvfFile) {
  Configure([](VideoDumpConfig& c) { c.dumpType = 4; });
  ASSERT_EQ(StartFileDump(), 0);
  const webrtc::CodecSpecificInfo av1 = Info(webrtc::kVideoCodecAV1);
  const size_t sizes[] = {300, 120, 140, 160, 180};
  for (size_t i = 0; i < 5; ++i) {
    webrtc::EncodedImage image = Image(sizes[i], i == 0, 0, static_cast<uint8_t>(i));
    image.SetTimestamp(static_cast<uint32_t>(90000 + 3000 * i));
    dumper_.OnRemoteEncodedFrame(4242, image, &av1);
  }
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/remote_4242.ivf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(dumper_.StopVideoDump(), 0);  // completes the header
  const std::string ivf = dir_.Read("remote_4242.ivf");
  ASSERT_GE(ivf.size(), 32u);
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(static_cast<uint8_t>(ivf[at]) | static_cast<uint8_t>(ivf[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16); };
  EXPECT_EQ(ivf.substr(0, 4), "DKIF");
  EXPECT_EQ(u16(6), 32);
  EXPECT_EQ(ivf.substr(8, 4), "AV01");
  EXPECT_EQ(u16(12), 320);
  EXPECT_EQ(u16(14), 240);
  EXPECT_EQ(u32(24), 5u);
  size_t at = 32;
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_LE(at + 12, ivf.size());
    EXPECT_EQ(u32(at), sizes[i]);
    at += 12;
    ASSERT_LE(at + sizes[i], ivf.size());
    EXPECT_TRUE(ivf.substr(at, sizes[i]) == std::string(sizes[i], static_cast<char>(i)));
    at += sizes[i];
  }
  EXPECT_EQ(at, ivf.size());

  // An independent reader (libavformat's IVF demuxer) takes the file as AV1
  // of that size and finds the five frames with their timestamps.
  AVFormatContext* format = nullptr;
  ASSERT_EQ(avformat_open_input(&format, (dir_.path() + "/remote_4242.ivf").c_str(), nullptr, nullptr), 0);
  EXPECT_STREQ(format->iformat->name, "ivf");
  ASSERT_EQ(format->nb_streams, 1u);
  EXPECT_EQ(format->streams[0]->codecpar->codec_id, AV_CODEC_ID_AV1);
  EXPECT_EQ(format->streams[0]->codecpar->width, 320);
  EXPECT_EQ(format->streams[0]->codecpar->height, 240);
  format->flags |= AVFMT_FLAG_NOPARSE;  // the payloads are no real OBUs
  AVPacket* packet = av_packet_alloc();
  std::vector<int> packet_sizes;
  std::vector<int64_t> pts;
  while (av_read_frame(format, packet) == 0) {
    packet_sizes.push_back(packet->size);
    pts.push_back(packet->pts);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  EXPECT_EQ(packet_sizes, (std::vector<int>{300, 120, 140, 160, 180}));
  ASSERT_EQ(pts.size(), 5u);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i], pts[i - 1]);
}

// ---- trace file --------------------------------------------------------------------

struct TraceRecord {
  std::string text;
  std::string payload;  // image or encoded payload; empty for "FrameCapturerOut"
  size_t offset = 0;
};

// Walks the trace file from offset 0 up to the end marker: every record must
// parse; `cut_at` is where the cut marker of the previous lap sits, if one is
// found after the end marker.
struct TraceWalk {
  std::vector<TraceRecord> records;
  size_t end_at = std::string::npos;
  size_t cut_at = std::string::npos;
  bool ok = true;
};

TraceWalk Walk(const std::string& file) {
  TraceWalk walk;
  size_t at = 0;
  auto i32 = [&](size_t p) {
    int32_t v;
    memcpy(&v, file.data() + p, 4);
    return v;
  };
  while (at + 16 <= file.size()) {
    if (file.compare(at, 16, VideoDumper::kEndMarker) == 0) {
      walk.end_at = at;
      break;
    }
    TraceRecord r;
    r.offset = at;
    const int32_t l = i32(at);
    if (l <= 0 || l > 2047 || at + 4 + l > file.size()) {
      walk.ok = false;
      return walk;
    }
    r.text = file.substr(at + 4, l);
    at += 4 + l;
    if (r.text.rfind("FrameEncoderIn ", 0) == 0 || r.text.rfind("FrameEncoderOut ", 0) == 0) {
      const int32_t p = i32(at);
      if (p < 0 || at + 4 + p > file.size()) {
        walk.ok = false;
        return walk;
      }
      r.payload = file.substr(at + 4, p);
      at += 4 + p;
    } else if (r.text.rfind("FrameCapturerOut ", 0) != 0) {
      walk.ok = false;
      return walk;
    }
    walk.records.push_back(std::move(r));
  }
  if (walk.end_at == std::string::npos) walk.ok = false;
  const size_t cut = file.find(VideoDumper::kCutMarker, walk.end_at == std::string::npos ? 0 : walk.end_at);
  walk.cut_at = cut;
  return walk;
}

class VideoTraceTest : public VideoDumperTest {
 protected:
  void SetUp() override {
    Configure([](VideoDumpConfig& c) { c.arcrtc_use = true; });
  }
  std::string Trace() const { return dir_.Read("debug_video.dump"); }
};

TEST(VideoTraceResizeTest, Table) {
  struct Case {
    int w, h, rw, rh;
  };
  const Case cases[] = {
      {1280, 720, 320, 180}, {1920, 1080, 320, 240}, {640, 480, 320, 240}, {100, 100, 50, 50},
      {96, 96, 0, 0},        {99, 101, 0, 0},        {100, 101, 50, 50},   {641, 480, 160, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(VideoDumper::TraceResize(c.w, c.h), std::make_pair(c.rw, c.rh));
  }
}

TEST_F(VideoTraceTest, EncoderInImagesAreDownscaledUnlessSwitchedOff) {
  struct Case {
    bool allow;
    int w, h, rw, rh;
  };
  const Case cases[] = {{true, 1280, 720, 320, 180}, {true, 96, 96, 0, 0}, {false, 640, 480, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + (c.allow ? " allowed" : " not allowed"));
    Configure([&](VideoDumpConfig& d) { d.allow_downsize_yuv = c.allow; });
    ASSERT_EQ(StartFileDump(), 0);
    dumper_.OnEncoderInFrame(kSource, Pattern(c.w, c.h), true, 4321, 90, 0);
    ASSERT_EQ(dumper_.StopVideoDump(), 0);
    const TraceWalk walk = Walk(Trace());
    ASSERT_TRUE(walk.ok);
    ASSERT_EQ(walk.records.size(), 1u);
    const TraceRecord& r = walk.records[0];
    char tail[160];
    snprintf(tail, sizeof(tail), " ts=4321 source=%p track=screen type=1 w=%d h=%d rot=90 exrot=0 resize_w=%d resize_h=%d",
             kSource, c.w, c.h, c.rw, c.rh);
    EXPECT_EQ(r.text.rfind("FrameEncoderIn date=", 0), 0u) << r.text;
    EXPECT_NE(r.text.find(tail), std::string::npos) << r.text;
    const int iw = c.rw ? c.rw : c.w;
    const int ih = c.rh ? c.rh : c.h;
    EXPECT_EQ(r.payload.size(), static_cast<size_t>(iw * ih + 2 * ((iw + 1) / 2) * ((ih + 1) / 2)));
    if (!c.rw) {
      EXPECT_TRUE(r.payload == Planes(*Pattern(c.w, c.h)));
    }
  }
  // 96 x 96 unscaled is 13 824 bytes.
  EXPECT_EQ(96 * 96 + 2 * 48 * 48, 13824);
}

TEST_F(VideoTraceTest, RecordLayoutsAndAFrameThatDoesNotConvert) {
  ASSERT_EQ(StartFileDump(), 0);
  EXPECT_EQ(dumper_.type(), 3);
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(Pattern(64, 48))
                                 .set_timestamp_us(5000000)
                                 .set_rotation(webrtc::kVideoRotation_180)
                                 .build();
  dumper_.OnCapturerOutFrame(kSource, frame);
  dumper_.OnEncoderInFrame(kSource, rtc::make_ref_counted<NoI420Buffer>(), false, 1, 0, 0);
  const webrtc::CodecSpecificInfo h264 = Info(webrtc::kVideoCodecH264);
  dumper_.OnEncoderOutFrame(kSource, Image(1500, true, 0, 0x33), &h264);
  // Remote streams write nothing in trace mode.
  dumper_.OnRemoteEncodedFrame(5, Image(10, true), &h264);
  dumper_.OnRemoteDecodedFrame(5, Pattern(16, 16));
  const std::string file = Trace();
  const TraceWalk walk = Walk(file);
  ASSERT_TRUE(walk.ok);
  ASSERT_EQ(walk.records.size(), 3u);
  char expected[160];
  snprintf(expected, sizeof(expected), " ts=5000 source=%p type=1 w=64 h=48 rot=180 exrot=0", kSource);
  EXPECT_NE(walk.records[0].text.find(expected), std::string::npos) << walk.records[0].text;
  EXPECT_TRUE(walk.records[0].payload.empty());
  EXPECT_NE(walk.records[1].text.find("track=camera type=0 w=64 h=48"), std::string::npos) << walk.records[1].text;
  EXPECT_EQ(walk.records[1].payload.size(), 0u);  // image size 0, no image bytes
  // "FrameEncoderOut": text, 1500 as 4 little-endian bytes, the payload.
  const TraceRecord& out = walk.records[2];
  snprintf(expected, sizeof(expected), " ts=1234 source=%p type=3 w=320 h=240 rot=0 qp=27", kSource);
  EXPECT_NE(out.text.find(expected), std::string::npos) << out.text;
  const size_t size_at = out.offset + 4 + out.text.size();
  EXPECT_EQ(file.substr(size_at, 4), std::string("\xdc\x05\x00\x00", 4));
  EXPECT_TRUE(out.payload == std::string(1500, '\x33'));
  EXPECT_EQ(walk.end_at, size_at + 4 + 1500);
  EXPECT_EQ(walk.cut_at, std::string::npos);
  EXPECT_TRUE(dir_.FilesContaining("remote_").empty());
}

// A limit of 1000 bytes: the first record ending at or past it is followed by
// the cut marker, the next record starts at offset 0, the end marker follows
// the newest record.
TEST_F(VideoTraceTest, TheFileWrapsAtItsLimit) {
  ASSERT_EQ(dumper_.StartVideoDump(dir_.path(), 600, 400, {}), 0);
  ASSERT_EQ(dumper_.trace_size_limit(), 1000);
  const webrtc::CodecSpecificInfo h264 = Info(webrtc::kVideoCodecH264);
  std::vector<size_t> ends;  // the position after each record, by the file's own records
  for (int i = 0; i < 6; ++i) dumper_.OnEncoderOutFrame(kSource, Image(200, i == 0, 0, static_cast<uint8_t>(i)), &h264);
  ASSERT_EQ(dumper_.StopVideoDump(), 0);
  const std::string file = Trace();
  // Each record: 4 + text + 4 + 200 bytes.
  const TraceWalk walk = Walk(file);
  ASSERT_TRUE(walk.ok);
  ASSERT_FALSE(walk.records.empty());
  const size_t record = walk.records[0].payload.size() + walk.records[0].text.size() + 8;
  ASSERT_GT(record, 200u);
  // Records of the first lap until one ends at or past 1000.
  const size_t per_lap = (1000 + record - 1) / record;
  const size_t lap_end = per_lap * record;
  EXPECT_EQ(file.compare(lap_end, 16, VideoDumper::kCutMarker), 0) << lap_end;
  // The second lap holds the rest, from offset 0, then the end marker.
  const size_t second = 6 - per_lap;
  ASSERT_EQ(walk.records.size(), second);
  EXPECT_EQ(walk.records[0].offset, 0u);
  EXPECT_TRUE(walk.records.back().payload == std::string(200, static_cast<char>(5)));
  EXPECT_EQ(walk.end_at, second * record);
  EXPECT_EQ(walk.cut_at, lap_end);
}

}  // namespace
}  // namespace vela::media
