#include "sdk/base/audio_decoder/audio_decoder.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/base/audio_decoder/audio_decoder_util.h"
#include "testing/audio_files/audio_files.h"
#include "testing/audio_files/audio_source_server.h"
#include "testing/audio_files/tone_set_suite.h"
#include "testing/common/log_lines.h"
#include "testing/https_server/test_server.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace zuv::base {
namespace {

using vela::testing::HttpsTestServer;
using vela::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

constexpr AudioPcmFormat kStereo48k{2, 16, 48000};

struct ReadResult {
  std::vector<int16_t> pcm;
  int32_t last = 0;  // the result that ended the reading
  int empty_reads = 0;
  int max_empty_run = 0;
  bool timed_out = false;
};

// Reads 100 ms chunks as the mixing does until the end, a failure or the
// time limit; an empty read waits 10 ms.
ReadResult ReadAll(AudioDecoder* decoder, int limit_ms = 10000) {
  ReadResult result;
  std::vector<uint8_t> buffer(96000);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  int run = 0;
  while (Clock::now() < deadline) {
    AudioPcmFormat format{1, 16, 48000};
    int32_t n = decoder->Read(buffer.data(), 48 * 200 * 2, &format);
    if (n > 0) {
      EXPECT_EQ(format.channels, 2);
      EXPECT_EQ(format.sampleRate, 48000);
      EXPECT_EQ(n % 4, 0);
      const int16_t* samples = reinterpret_cast<const int16_t*>(buffer.data());
      result.pcm.insert(result.pcm.end(), samples, samples + n / 2);
      run = 0;
      continue;
    }
    if (n < 0) {
      result.last = n;
      return result;
    }
    ++result.empty_reads;
    result.max_empty_run = std::max(result.max_empty_run, ++run);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.timed_out = true;
  return result;
}

class AudioDecoderFiles : public vela::testing::ToneSetSuite {};

// Every format decodes to 2 s of 440 Hz in 48 kHz stereo, ends with -1,
// rewinds to play again and seeks.
TEST_F(AudioDecoderFiles, EveryFormatDecodesToTheToneAt48kStereo) {
  for (const char* name : vela::testing::kToneSetFiles) {
    SCOPED_TRACE(name);
    auto decoder = CreateFfmpegAudioDecoder();
    ASSERT_EQ(decoder->Open(File(name), AudioDecoder::kCodePcmOutput, kStereo48k, 0), 0);
    ASSERT_EQ(decoder->Start(), 0);
    AudioPcmFormat format{1, 16, 48000};
    int32_t extra = -5;
    ASSERT_EQ(decoder->GetFormat(&format, &extra), 0);
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_NEAR(decoder->GetDuration(), 2000, 80);

    ReadResult first = ReadAll(decoder.get());
    ASSERT_FALSE(first.timed_out);
    EXPECT_EQ(first.last, AudioDecoder::kReadEnd);
    const double seconds = first.pcm.size() / 2 / 48000.0;
    EXPECT_NEAR(seconds, 2.0, 0.08);
    auto left = vela::testing::ExtractChannel(first.pcm, 2, 0);
    auto right = vela::testing::ExtractChannel(first.pcm, 2, 1);
    std::span<const int16_t> middle(left.data() + 24000, 48000);
    auto tone = vela::testing::FindDominantTone(middle, 48000);
    EXPECT_NEAR(tone.frequency_hz, 440, 2);
    EXPECT_NEAR(vela::testing::ToneAmplitudeNear(middle, 48000, 440), 0.5, 0.05);
    EXPECT_NEAR(vela::testing::ToneAmplitudeNear(std::span<const int16_t>(right.data() + 24000, 48000), 48000, 440),
                0.5, 0.05);
    EXPECT_NEAR(decoder->GetCurrentPosition(), 2000, 80);

    decoder->Rewind();
    EXPECT_EQ(decoder->GetCurrentPosition(), 0);
    ReadResult second = ReadAll(decoder.get());
    EXPECT_EQ(second.last, AudioDecoder::kReadEnd);
    EXPECT_NEAR(second.pcm.size() / 2 / 48000.0, seconds, 0.08);

    EXPECT_EQ(decoder->Seek(1500), 0);
    EXPECT_EQ(decoder->GetCurrentPosition(), 1500);
    ReadResult tail = ReadAll(decoder.get());
    EXPECT_EQ(tail.last, AudioDecoder::kReadEnd);
    EXPECT_NEAR(tail.pcm.size() / 2 / 48000.0, 0.5, 0.08);
    decoder->Stop();
    decoder->Close();
    EXPECT_EQ(decoder->GetDuration(), -1);
  }
}

TEST_F(AudioDecoderFiles, StartPositionAndMonoOutput) {
  auto decoder = CreateFfmpegAudioDecoder();
  ASSERT_EQ(decoder->Open(File("tone.mp3"), AudioDecoder::kCodePcmOutput, AudioPcmFormat{1, 16, 16000}, 1000), 0);
  ASSERT_EQ(decoder->Start(), 0);
  EXPECT_EQ(decoder->GetCurrentPosition(), 1000);
  std::vector<uint8_t> buffer(96000);
  std::vector<int16_t> pcm;
  for (int i = 0; i < 1000; ++i) {
    AudioPcmFormat format;
    int32_t n = decoder->Read(buffer.data(), 3200, &format);
    if (n == AudioDecoder::kReadEnd) break;
    ASSERT_GE(n, 0);
    if (n > 0) {
      EXPECT_EQ(format.channels, 1);
      EXPECT_EQ(format.sampleRate, 16000);
      EXPECT_LE(n, 3200);
    }
    pcm.insert(pcm.end(), reinterpret_cast<int16_t*>(buffer.data()), reinterpret_cast<int16_t*>(buffer.data() + n));
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NEAR(pcm.size() / 16000.0, 1.0, 0.08);
  EXPECT_NEAR(vela::testing::FindDominantTone(pcm, 16000).frequency_hz, 440, 2);
}

// Sources and requests the decoder refuses at Open; nothing is left open.
TEST_F(AudioDecoderFiles, RefusesBadSourcesAndRequests) {
  const std::string wide = File("wide.wav");
  ASSERT_TRUE(vela::testing::WriteRawWav(wide, 192000, 8, 36 + 192000 * 16 / 10, 192000 * 16 / 10, 192000 * 16 / 10));
  const std::string lying_data = File("lying-data.wav");
  ASSERT_TRUE(vela::testing::WriteRawWav(lying_data, 48000, 2, 36 + 1000000, 1000000, 4000));
  const std::string lying_riff = File("lying-riff.wav");
  ASSERT_TRUE(vela::testing::WriteRawWav(lying_riff, 48000, 2, 0x7ffffff0, 4000, 4000));
  const std::string garbage = File("garbage.mp3");
  {
    std::ofstream out(garbage, std::ios::binary);
    out << std::string(4000, '\x5a');
  }
  struct Case {
    const char* what;
    std::string path;
    int32_t code;
    AudioPcmFormat format;
  };
  const std::vector<Case> cases = {
      {"missing file", File("missing.wav"), AudioDecoder::kCodePcmOutput, kStereo48k},
      {"a directory", dir_->path(), AudioDecoder::kCodePcmOutput, kStereo48k},
      {"192 kHz 8 channels", wide, AudioDecoder::kCodePcmOutput, kStereo48k},
      {"data size beyond the file", lying_data, AudioDecoder::kCodePcmOutput, kStereo48k},
      {"RIFF size beyond the file", lying_riff, AudioDecoder::kCodePcmOutput, kStereo48k},
      {"not audio", garbage, AudioDecoder::kCodePcmOutput, kStereo48k},
      {"concat protocol", "concat:" + File("tone.mp3") + "|" + File("tone.mp3"), AudioDecoder::kCodePcmOutput,
       kStereo48k},
      {"file url", "file://" + File("tone.mp3"), AudioDecoder::kCodePcmOutput, kStereo48k},
      {"other code", File("tone.mp3"), 4098, kStereo48k},
      {"three channels", File("tone.mp3"), AudioDecoder::kCodePcmOutput, AudioPcmFormat{3, 16, 48000}},
      {"8-bit output", File("tone.mp3"), AudioDecoder::kCodePcmOutput, AudioPcmFormat{2, 8, 48000}},
      {"192 kHz output", File("tone.mp3"), AudioDecoder::kCodePcmOutput, AudioPcmFormat{2, 16, 192000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoder = CreateFfmpegAudioDecoder();
    EXPECT_NE(decoder->Open(c.path, c.code, c.format, 0), 0);
    EXPECT_LT(decoder->Start(), 0);
    AudioPcmFormat format;
    EXPECT_EQ(decoder->GetFormat(&format, nullptr), AudioDecoder::kError);
    uint8_t buffer[64];
    EXPECT_EQ(decoder->Read(buffer, sizeof(buffer), &format), AudioDecoder::kReadFailed);
    EXPECT_EQ(decoder->GetDuration(), -1);
  }
}

TEST(AudioDecoderMasking, MasksUserInfoAndQueryValues) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@host:8443/a.mp3?token=abc&x=1#f", "https://******@host:8443/a.mp3?token=******&x=******#f"},
      {"open http://h/p?sig=s3cr3t failed", "open http://h/p?sig=****** failed"},
      {"a http://u@h/x b https://h2/y?k=v", "a http://******@h/x b https://h2/y?k=******"},
      {"/plain/path/file.mp3", "/plain/path/file.mp3"},
      {"http://h/p?flag", "http://h/p?flag"},
      {"http://a:b@h", "http://******@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlSecrets(c.in), c.out) << c.in;
  EXPECT_TRUE(IsNetworkAudioPath("HTTPS://x"));
  EXPECT_FALSE(IsNetworkAudioPath("concat:http://x"));
}

// The network cases against the loopback HTTPS server.
class AudioDecoderNetwork : public AudioDecoderFiles {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.Start());
    server_ = net_.server();
    mp3_size_ = std::filesystem::file_size(File("tone.mp3"));
  }
  void TearDown() override { net_.Stop(); }
  std::string Url(const std::string& scheme, const std::string& path, int listener = 0) const {
    return net_.Url(scheme, path, listener);
  }
  ScriptedResponse Mp3() const {
    ScriptedResponse r;
    r.body_file = File("tone.mp3");
    r.headers = {{"Content-Type", "audio/mpeg"}};
    return r;
  }

  vela::testing::AudioSourceServer net_;
  HttpsTestServer* server_ = nullptr;
  int64_t mp3_size_ = 0;
};

// Both schemes play, also when the body arrives in small timed chunks.
TEST_F(AudioDecoderNetwork, HttpAndHttpsPlayTheTone) {
  ASSERT_TRUE(server_->Script(0, "/tone.mp3", {Mp3()}));
  ScriptedResponse chunks = Mp3();
  chunks.chunk_bytes = 2048;
  chunks.chunk_interval_ms = 10;
  ASSERT_TRUE(server_->Script(0, "/chunks.mp3", {chunks}));
  struct Case {
    const char* scheme;
    const char* path;
  };
  for (const Case c : {Case{"http", "/tone.mp3?token=hidden"}, Case{"https", "/tone.mp3?token=hidden"},
                       Case{"https", "/chunks.mp3"}}) {
    SCOPED_TRACE(std::string(c.scheme) + c.path);
    auto decoder = CreateFfmpegAudioDecoder();
    ASSERT_EQ(decoder->Open(Url(c.scheme, c.path), AudioDecoder::kCodePcmOutput, kStereo48k, 0), 0);
    ASSERT_EQ(decoder->Start(), 0);
    ReadResult r = ReadAll(decoder.get());
    EXPECT_EQ(r.last, AudioDecoder::kReadEnd);
    EXPECT_NEAR(r.pcm.size() / 2 / 48000.0, 2.0, 0.1);
    auto left = vela::testing::ExtractChannel(r.pcm, 2, 0);
    EXPECT_NEAR(vela::testing::FindDominantTone(left, 48000).frequency_hz, 440, 2);
  }
  auto requests = server_->Requests("/tone.mp3");
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front().scheme, "http");
  EXPECT_EQ(requests.back().scheme, "https");
  EXPECT_EQ(requests.back().QueryMap()["token"], "hidden");
}

// A body that stops mid-way gives empty reads while it stalls and data again
// when it resumes; Stop returns at once while the read is blocked.
TEST_F(AudioDecoderNetwork, StalledBodyGivesEmptyReadsAndStopIsPrompt) {
  ScriptedResponse stall = Mp3();
  stall.stall_at = mp3_size_ * 3 / 5;
  stall.stall_ms = 1200;
  ASSERT_TRUE(server_->Script(0, "/stall.mp3", {stall}));
  AudioDecoderOptions options;
  options.buffer_ms = 200;  // the stall shows in the reads soon
  auto decoder = CreateFfmpegAudioDecoder(options);
  const auto opening = Clock::now();
  ASSERT_EQ(decoder->Open(Url("https", "/stall.mp3"), AudioDecoder::kCodePcmOutput, kStereo48k, 0), 0);
  // Open reads only the start, before the stall.
  EXPECT_LT(Clock::now() - opening, std::chrono::milliseconds(500));
  ASSERT_EQ(decoder->Start(), 0);
  ReadResult r = ReadAll(decoder.get());
  EXPECT_EQ(r.last, AudioDecoder::kReadEnd);
  EXPECT_GT(r.max_empty_run, 20);
  EXPECT_NEAR(r.pcm.size() / 2 / 48000.0, 2.0, 0.1);

  ScriptedResponse forever = Mp3();
  forever.stall_at = mp3_size_ * 3 / 5;
  forever.stall_ms = 20000;
  ASSERT_TRUE(server_->Script(0, "/forever.mp3", {forever}));
  auto stalled = CreateFfmpegAudioDecoder(options);
  ASSERT_EQ(stalled->Open(Url("https", "/forever.mp3"), AudioDecoder::kCodePcmOutput, kStereo48k, 0), 0);
  ASSERT_EQ(stalled->Start(), 0);
  ReadResult partial = ReadAll(stalled.get(), 1000);
  EXPECT_TRUE(partial.timed_out);
  EXPECT_GT(partial.max_empty_run, 20);
  const auto begin = Clock::now();
  stalled->Stop();
  stalled->Close();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(100));
}

TEST_F(AudioDecoderNetwork, FailuresAtOpenAndWhileReading) {
  ScriptedResponse not_found;
  not_found.status = 404;
  ASSERT_TRUE(server_->Script(-1, "/missing.mp3", {not_found}));
  ASSERT_TRUE(server_->Script(-1, "/tone.mp3", {Mp3()}));
  ScriptedResponse truncated = Mp3();
  truncated.truncate_at = mp3_size_ / 2;
  ASSERT_TRUE(server_->Script(0, "/cut.mp3", {truncated}));
  // A playlist whose entry is a local file.
  ScriptedResponse playlist;
  playlist.body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile://" + File("tone.mp3") + "\n#EXT-X-ENDLIST\n";
  playlist.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}};
  ASSERT_TRUE(server_->Script(0, "/list.m3u8", {playlist}));

  struct Case {
    const char* what;
    std::string url;
  };
  const std::vector<Case> refused = {
      {"404", Url("https", "/missing.mp3")},
      {"untrusted certificate", "https://localhost:" + std::to_string(server_->port(1)) + "/tone.mp3"},
      {"playlist reaching file:", Url("http", "/list.m3u8")},
      {"closed port", "http://127.0.0.1:1/tone.mp3"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto decoder = CreateFfmpegAudioDecoder();
    EXPECT_NE(decoder->Open(c.url, AudioDecoder::kCodePcmOutput, kStereo48k, 0), 0);
  }

  auto decoder = CreateFfmpegAudioDecoder();
  ASSERT_EQ(decoder->Open(Url("https", "/cut.mp3"), AudioDecoder::kCodePcmOutput, kStereo48k, 0), 0);
  ASSERT_EQ(decoder->Start(), 0);
  ReadResult r = ReadAll(decoder.get());
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.last == AudioDecoder::kReadEnd || r.last == AudioDecoder::kReadFailed) << r.last;
  EXPECT_LT(r.pcm.size() / 2 / 48000.0, 1.5);
}

// No log line of a failing or playing address shows its secrets.
TEST_F(AudioDecoderNetwork, LogLinesMaskUrlSecrets) {
  ASSERT_TRUE(server_->Script(0, "/tone.mp3", {Mp3()}));
  vela::testing::LineRecorder lines;
  for (const std::string& url : {Url("http", "/tone.mp3?token=tok-SECRET"), Url("http", "/nothing?token=tok-SECRET"),
                                "http://alice:pw-SECRET@127.0.0.1:" + std::to_string(server_->port(0)) + "/tone.mp3",
                                std::string("https://alice:pw-SECRET@127.0.0.1:1/x.mp3?sig=tok-SECRET")}) {
    auto decoder = CreateFfmpegAudioDecoder();
    if (decoder->Open(url, AudioDecoder::kCodePcmOutput, kStereo48k, 0) == 0) {
      decoder->Start();
      ReadAll(decoder.get());
    }
  }
  EXPECT_GT(lines.Count("AudioDecoder"), 3u);
  EXPECT_GT(lines.Count("******"), 2u);
  EXPECT_EQ(lines.Count("SECRET"), 0u);
  for (const auto& line : lines.Matching("SECRET")) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace zuv::base
