#include "media_engine/audio_processing/stages/apm_audio_dump.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/stages/wav_test_support.h"
#include "modules/audio_processing/audio_buffer.h"
#include "testing/common/child_process.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::ReadBytes;
using test::ReadWav;
using test::TempDir;
using test::WavInfo;

std::shared_ptr<MvxConfig> DumpConfig(bool pre_gain, bool nn_vad) {
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(std::string("{\"audioDumpConfig\":{\"pgdump\":") + (pre_gain ? "true" : "false") +
                       ",\"vaddump\":" + (nn_vad ? "true" : "false") + "}}");
  return config;
}

// A buffer at `rate` with `channels`, every sample of channel c = `value`
// + c.
void Fill(webrtc::AudioBuffer& b, float value) {
  for (size_t ch = 0; ch < b.num_channels(); ++ch) {
    for (size_t i = 0; i < b.num_frames(); ++i) b.channels()[ch][i] = value + static_cast<float>(ch);
  }
}


// The whole life of a dump: armed, nothing written before the next
// initialisation; then 300 capture and 300 render frames into "_mic.wav"
// (16 kHz) and "_lpb.wav" (48 kHz), input left and output right; switched
// off, a 600-byte order record in arrival order. A re-initialisation while
// on makes new files and the order continues; the pre-gain and NN-VAD
// files exist only with their flags.
TEST(ApmAudioDumpTest, DumpLifecycle) {
  for (bool flags : {false, true}) {
    SCOPED_TRACE(flags ? "with pgdump and vaddump" : "without");
    TempDir dir;
    testing::LineRecorder lines;
    ApmAudioDump dump(DumpConfig(flags, flags), 7);
    dump.SetAudioDump(true, dir.path.c_str());
    EXPECT_EQ(lines.Count("lighting: 1, path: " + dir.path + "."), 1u);
    EXPECT_TRUE(dump.enabled());
    EXPECT_EQ(dump.path(), dir.path);
    webrtc::AudioBuffer capture(16000, 1, 16000, 1, 16000, 1);
    webrtc::AudioBuffer render(48000, 1, 48000, 1, 48000, 1);
    Fill(capture, 100);
    dump.CaptureHalf(0, capture);
    dump.CaptureHalf(1, capture);
    EXPECT_TRUE(Files(dir.path, ".wav").empty());

    dump.OnInitialize({16000, 1, 48000, 1, false, false});
    const std::regex name(dir.path + "/[0-9]+_7_mic\\.wav");
    EXPECT_TRUE(std::regex_match(dump.file_name(ApmAudioDump::kMic), name)) << dump.file_name(ApmAudioDump::kMic);
    EXPECT_EQ(Files(dir.path, "_mic.wav").size(), 1u);
    EXPECT_EQ(Files(dir.path, "_lpb.wav").size(), 1u);
    EXPECT_EQ(Files(dir.path, "_pre_gain.wav").size(), flags ? 1u : 0u);
    EXPECT_EQ(Files(dir.path, "_nn_vad.wav").size(), flags ? 1u : 0u);

    std::vector<uint8_t> order = {0};  // the frame before the initialisation
    auto capture_frame = [&] {
      Fill(capture, 100);
      dump.CaptureHalf(0, capture);
      Fill(capture, -20);
      dump.CaptureHalf(1, capture);
      order.push_back(0);
    };
    auto render_frame = [&] {
      Fill(render, 3);
      dump.RenderHalf(0, render);
      Fill(render, 40000);  // saturates to 32767
      dump.RenderHalf(1, render);
      order.push_back(1);
    };
    for (int f = 0; f < 300; ++f) {
      // Three times render first, three times capture first, ...
      if ((f / 3) % 2 == 0) {
        render_frame();
        capture_frame();
      } else {
        capture_frame();
        render_frame();
      }
      if (flags) {
        Fill(capture, 1.7f);
        dump.PreGainHalf(0, capture);
        Fill(capture, -2.9f);
        dump.PreGainHalf(1, capture);
        Fill(capture, 5.5f);
        dump.NnVad(capture, 0.87654f);
      }
    }
    // A half other than 0 or 1 does nothing.
    dump.CaptureHalf(2, capture);
    dump.RenderHalf(-1, render);
    EXPECT_EQ(lines.Count("first capture dump time: "), 1u);
    EXPECT_EQ(lines.Count("first render dump time: "), 1u);
    EXPECT_EQ(lines.Count("first capture pre gain dump time: "), flags ? 1u : 0u);
    EXPECT_EQ(lines.Count("first capture nn vad dump time: "), flags ? 1u : 0u);

    const std::string mic = dump.file_name(ApmAudioDump::kMic);
    const std::string lpb = dump.file_name(ApmAudioDump::kLoopback);
    const std::string pre_gain = dump.file_name(ApmAudioDump::kPreGain);
    const std::string nn_vad = dump.file_name(ApmAudioDump::kNnVad);
    dump.SetAudioDump(false, nullptr);
    EXPECT_FALSE(dump.is_open(ApmAudioDump::kMic));
    const std::vector<std::string> dat = Files(dir.path, ".dat");
    ASSERT_EQ(dat.size(), 1u);
    EXPECT_TRUE(std::regex_match(dat[0], std::regex(dir.path + "/[0-9]+_7\\.dat"))) << dat[0];
    EXPECT_EQ(ReadBytes(dat[0]), order);
    EXPECT_EQ(order.size(), 601u);

    struct Want {
      std::string file;
      uint64_t rate, frame;
      std::vector<int64_t> per_sample;  // each channel's constant sample
    };
    std::vector<Want> wants = {{mic, 16000, 160, {100, -20}}, {lpb, 48000, 480, {3, 32767}}};
    if (flags) {
      wants.push_back({pre_gain, 16000, 160, {1, -2}});     // truncated toward zero
      wants.push_back({nn_vad, 16000, 160, {5, 8765}});     // 0.87654 x 10000
    }
    for (const Want& w : wants) {
      SCOPED_TRACE(w.file);
      const WavInfo info = ReadWav(w.file);
      ASSERT_TRUE(info.ok);
      EXPECT_EQ(info.rate, w.rate);
      EXPECT_EQ(info.channels, 2u);
      EXPECT_EQ(info.bits, 16u);
      EXPECT_EQ(info.frames, 300 * w.frame);
      EXPECT_EQ(info.data_bytes, 300 * w.frame * 4);
      EXPECT_EQ(info.riff_size, info.data_bytes + 36);
      for (size_t ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(info.sums[ch], w.per_sample[ch] * static_cast<int64_t>(300 * w.frame)) << ch;
        EXPECT_EQ(info.magnitudes[ch], std::abs(w.per_sample[ch]) * static_cast<int64_t>(300 * w.frame)) << ch;
      }
    }

    // On again: the record starts empty; each initialisation makes new
    // files and the record runs across them; destruction closes the files
    // (their headers complete) and writes no order file.
    std::string last;
    {
      ApmAudioDump again(DumpConfig(false, false), 8);
      again.SetAudioDump(true, dir.path.c_str());
      again.OnInitialize({16000, 1, 16000, 1, false, false});
      const std::string first = again.file_name(ApmAudioDump::kMic);
      Fill(capture, 1);
      again.CaptureHalf(0, capture);
      again.CaptureHalf(1, capture);
      again.OnInitialize({16000, 1, 16000, 1, false, false});
      EXPECT_NE(again.file_name(ApmAudioDump::kMic), first);
      EXPECT_EQ(ReadWav(first).frames, 160u);
      again.CaptureHalf(0, capture);
      again.CaptureHalf(1, capture);
      again.SetAudioDump(false, nullptr);
      again.SetAudioDump(true, dir.path.c_str());
      again.OnInitialize({16000, 1, 16000, 1, false, false});
      last = again.file_name(ApmAudioDump::kMic);
      again.CaptureHalf(0, capture);
    }
    const std::vector<std::string> dats = Files(dir.path, "_8.dat");
    ASSERT_EQ(dats.size(), 1u);
    EXPECT_EQ(ReadBytes(dats[0]), std::vector<uint8_t>({0, 0}));
    EXPECT_EQ(Files(dir.path, "_8_mic.wav").size(), 3u);
    const WavInfo closed = ReadWav(last);
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.frames, 0u);
  }
}

// Channels: without the multi-channel layout a stereo capture keeps
// channel 0 only; with it, 2 x channels, the inputs then the outputs (the
// render side only with render_multi_channel).
TEST(ApmAudioDumpTest, ChannelLayouts) {
  struct Case {
    const char* name;
    bool fix, render_multi;
    size_t buffer_channels;  // of the frames, after an initialisation for 2
    uint64_t mic_channels, lpb_channels;
    std::vector<int64_t> mic, lpb;  // each channel's constant sample
  };
  const std::vector<Case> cases = {
      {"plain", false, false, 2, 2, 2, {10, 50}, {10, 50}},
      {"multi-channel capture", true, false, 2, 4, 2, {10, 11, 50, 51}, {10, 50}},
      {"multi-channel both", true, true, 2, 4, 4, {10, 11, 50, 51}, {10, 11, 50, 51}},
      // The file's layout holds: a third channel does not shift the pairs.
      {"three-channel frames", true, true, 3, 4, 4, {10, 11, 50, 51}, {10, 11, 50, 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ApmAudioDump dump(DumpConfig(false, false), 1);
    dump.SetAudioDump(true, dir.path.c_str());
    dump.OnInitialize({32000, 2, 32000, 2, c.fix, c.render_multi});
    const size_t bc = c.buffer_channels;
    webrtc::AudioBuffer b(32000, bc, 32000, bc, 32000, bc);
    for (int f = 0; f < 10; ++f) {
      Fill(b, 10);
      dump.CaptureHalf(0, b);
      dump.RenderHalf(0, b);
      Fill(b, 50);
      dump.CaptureHalf(1, b);
      dump.RenderHalf(1, b);
    }
    const std::string mic = dump.file_name(ApmAudioDump::kMic), lpb = dump.file_name(ApmAudioDump::kLoopback);
    dump.SetAudioDump(false, nullptr);
    for (const auto& [file, channels, want] :
         {std::tuple{mic, c.mic_channels, c.mic}, std::tuple{lpb, c.lpb_channels, c.lpb}}) {
      const WavInfo info = ReadWav(file);
      ASSERT_TRUE(info.ok) << file;
      EXPECT_EQ(info.channels, channels) << file;
      EXPECT_EQ(info.frames, 3200u) << file;
      for (size_t ch = 0; ch < want.size() && ch < info.sums.size(); ++ch) {
        EXPECT_EQ(info.sums[ch], want[ch] * 3200) << file << " channel " << ch;
      }
    }
  }
}

// Files that cannot be made: no folder, a file where the folder should be,
// more channels than a dump file takes. One error line each, the call goes
// on, the order record's failure is logged.
TEST(ApmAudioDumpTest, FilesThatCannotBeMade) {
  TempDir dir;
  const std::string file_as_folder = dir.path + "/plain_file";
  std::ofstream(file_as_folder) << "x";
  struct Case {
    const char* name;
    std::string folder;
    size_t channels;
    size_t mic_errors, lpb_errors, pre_gain_and_vad_errors;
    bool order_fails;
  };
  const std::vector<Case> cases = {
      {"missing folder", dir.path + "/absent", 1, 1, 1, 2, true},
      {"file as folder", file_as_folder, 1, 1, 1, 2, true},
      {"5 channels, multi-channel", dir.path, 5, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LineRecorder lines;
    ApmAudioDump dump(DumpConfig(true, true), 3);
    dump.SetAudioDump(true, c.folder.c_str());
    dump.OnInitialize({16000, c.channels, 16000, 1, true, false});
    webrtc::AudioBuffer capture(16000, c.channels, 16000, c.channels, 16000, c.channels);
    webrtc::AudioBuffer render(16000, 1, 16000, 1, 16000, 1);
    Fill(capture, 5);
    Fill(render, 5);
    for (int f = 0; f < 50; ++f) {
      dump.CaptureHalf(0, capture);
      dump.PreGainHalf(0, capture);
      dump.PreGainHalf(1, capture);
      dump.NnVad(capture, 0.5f);
      dump.CaptureHalf(1, capture);
      dump.RenderHalf(0, render);
      dump.RenderHalf(1, render);
    }
    EXPECT_EQ(lines.Count("audio dump: cannot open " + c.folder),
              c.mic_errors + c.lpb_errors + c.pre_gain_and_vad_errors);
    EXPECT_EQ(lines.Count("_mic.wav (16000 Hz, " + std::to_string(2 * c.channels) + " channels)"), c.mic_errors);
    EXPECT_EQ(lines.Count("_lpb.wav (16000 Hz, 2 channels)"), c.lpb_errors);
    EXPECT_FALSE(dump.is_open(ApmAudioDump::kMic));
    EXPECT_EQ(dump.is_open(ApmAudioDump::kLoopback), c.lpb_errors == 0);
    dump.SetAudioDump(false, nullptr);
    EXPECT_EQ(lines.Count("audio dump: cannot write the frame order to " + c.folder), c.order_fails ? 1u : 0u);
    // The folder is the engine's to make: a missing one stays missing.
    EXPECT_EQ(fs::is_directory(c.folder), !c.order_fails);
    if (!c.order_fails) {
      // The capture half kept the record without its file.
      const std::vector<std::string> dat = Files(c.folder, "_3.dat");
      ASSERT_EQ(dat.size(), 1u);
      EXPECT_EQ(ReadBytes(dat[0]).size(), 100u);
    }
  }
}

// Run only as the child of WriteFailingMidCall, in a process of its own:
// a file size limit of 10000 bytes (SIGXFSZ ignored, so the write fails
// with EFBIG instead of killing the process) stops both WAV files in the
// middle of the call; one error line each, the frames go on.
TEST(ApmAudioDumpChild, WriteFailsAtTheSizeLimit) {
  const char* dir = getenv("VELA_APM_DUMP_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run by WriteFailingMidCall";
  testing::LineRecorder lines;
  signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit = {10000, 10000};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  ApmAudioDump dump(DumpConfig(false, false), 4);
  dump.SetAudioDump(true, dir);
  dump.OnInitialize({16000, 1, 16000, 1, false, false});
  webrtc::AudioBuffer b(16000, 1, 16000, 1, 16000, 1);
  for (int f = 0; f < 100; ++f) {
    Fill(b, 7);
    dump.CaptureHalf(0, b);
    dump.RenderHalf(0, b);
    Fill(b, -9);
    dump.CaptureHalf(1, b);
    dump.RenderHalf(1, b);
  }
  EXPECT_EQ(lines.Count("audio dump: writing " + std::string(dir)), 2u);
  EXPECT_EQ(lines.Count("_mic.wav failed: File too large; this dump stops"), 1u);
  EXPECT_EQ(lines.Count("_lpb.wav failed: File too large; this dump stops"), 1u);
  EXPECT_FALSE(dump.is_open(ApmAudioDump::kMic));
  EXPECT_FALSE(dump.is_open(ApmAudioDump::kLoopback));
  dump.SetAudioDump(false, nullptr);
  EXPECT_EQ(lines.Count("audio dump: cannot write the frame order"), 0u);
}

TEST(ApmAudioDumpTest, WriteFailingMidCall) {
  TempDir dir;
  std::string error;
  ASSERT_EQ(vela::testing::RunThisProgram("ApmAudioDumpChild.WriteFailsAtTheSizeLimit",
                                          vela::testing::EnvironmentWith({"VELA_APM_DUMP_CHILD_DIR=" + dir.path}),
                                          &error),
            0)
      << error;
  // 44 header bytes and 15 whole frames of 640 bytes fit under 10000: the
  // header says so, numpy reads them, and the 200 order bytes were written.
  for (const std::string suffix : {"_mic.wav", "_lpb.wav"}) {
    const std::vector<std::string> files = Files(dir.path, suffix);
    ASSERT_EQ(files.size(), 1u) << suffix;
    const WavInfo info = ReadWav(files[0]);
    ASSERT_TRUE(info.ok) << suffix;
    EXPECT_EQ(info.frames, 15u * 160) << suffix;
    EXPECT_EQ(info.riff_size, info.data_bytes + 36) << suffix;
    EXPECT_EQ(info.sums[0], 7 * 15 * 160) << suffix;
    EXPECT_EQ(info.sums[1], -9 * 15 * 160) << suffix;
  }
  const std::vector<std::string> dat = Files(dir.path, "_4.dat");
  ASSERT_EQ(dat.size(), 1u);
  EXPECT_EQ(ReadBytes(dat[0]).size(), 200u);
}

}  // namespace
}  // namespace vela::media::apm
