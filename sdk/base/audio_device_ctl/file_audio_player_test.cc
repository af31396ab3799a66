// Pre-encoded files: decoded with their codec record, or refused; the
// packet reader's refusals.
#include "sdk/base/audio_device_ctl/file_audio_player.h"

#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "sdk/base/audio_device_ctl/file_audio_reader.h"
#include "testing/audio_files/audio_files.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace zuv::base {
namespace {

using Info = webrtc::AudioMixer::Source::AudioFrameInfo;

CodecInst Opus(size_t channels, int pacsize = 960) {
  CodecInst codec;
  codec.pltype = 111;
  strcpy(codec.plname, "opus");
  codec.plfreq = 48000;
  codec.pacsize = pacsize;
  codec.channels = channels;
  codec.rate = 64000;
  return codec;
}

std::vector<int16_t> Tone(size_t channels, size_t frames) {
  std::vector<int16_t> out;
  for (int16_t v : vela::testing::MakeTone(600, 0.3, 48000, frames))
    for (size_t c = 0; c < channels; ++c) out.push_back(v);
  return out;
}

struct PreencodedCase {
  const char* name;
  std::function<std::string()> bytes;
  bool has_codec;
  CodecInst codec;
  int duration_ms;  // 0: refused
};

TEST(FileAudioSourceTest, PreencodedFilesPlayOnlyWithTheirCodecRecord) {
  vela::testing::TempDir dir;
  CodecInst unknown = Opus(1);
  strcpy(unknown.plname, "nonsense");
  const PreencodedCase cases[] = {
      {"opus_mono", [] { return vela::testing::PreencodedOpusBytes(Tone(1, 14400), 1); }, true, Opus(1), 300},
      {"opus_stereo", [] { return vela::testing::PreencodedOpusBytes(Tone(2, 14400), 2); }, true, Opus(2),
       300},
      {"no_codec_record", [] { return vela::testing::PreencodedOpusBytes(Tone(1, 4800), 1); }, false, {}, 0},
      {"unknown_codec", [] { return vela::testing::PreencodedOpusBytes(Tone(1, 4800), 1); }, true, unknown, 0},
      {"packet_size_0", [] { return vela::testing::PreencodedOpusBytes(Tone(1, 4800), 1); }, true, Opus(1, 0),
       0},
      {"packet_past_the_end",
       [] {
         const std::string file = vela::testing::PreencodedOpusBytes(Tone(1, 4800), 1);
         return file.substr(0, file.size() - 3);
       },
       true, Opus(1), 0},
      {"empty_packet", [] { return std::string(2, '\0'); }, true, Opus(1), 0},
      {"empty_file", [] { return std::string(); }, true, Opus(1), 0},
  };
  for (const PreencodedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes();
    if (c.duration_ms > 0) {
      ASSERT_FALSE(bytes.empty()) << "the test file";
    }
    const std::string path = dir.File(c.name);
    std::ofstream(path, std::ios::binary) << bytes;
    std::string error;
    auto source = FileAudioSource::Open(1, path, kFileFormatPreencoded, 1, 1.0f, &error,
                                        c.has_codec ? &c.codec : nullptr);
    if (c.duration_ms == 0) {
      EXPECT_FALSE(source);
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->rate(), 48000);
    EXPECT_EQ(source->channels(), c.codec.channels);
    int ends = 0;
    source->set_on_end([&](int32_t) { ++ends; });
    std::vector<int16_t> first_channel;
    int blocks = 0;
    webrtc::AudioFrame frame;
    while (ends == 0 && blocks < 1000) {
      if (source->GetAudioFrameWithInfo(48000, &frame) == Info::kNormal) {
        ++blocks;
        for (size_t i = 0; i < frame.samples_per_channel_; ++i)
          first_channel.push_back(frame.data()[i * frame.num_channels_]);
      }
    }
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(blocks * 10, c.duration_ms);
    EXPECT_NEAR(vela::testing::FindDominantTone(first_channel, 48000).frequency_hz, 600, 12);
  }
}

TEST(FileAudioReaderTest, LengthPrefixedPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    std::vector<std::pair<size_t, size_t>> packets;
  };
  const Case cases[] = {
      {"two packets", {2, 0, 0xa, 0xb, 1, 0, 0xc}, true, {{2, 2}, {6, 1}}},
      {"one byte of length", {2, 0, 0xa, 0xb, 1}, false, {}},
      {"length past the end", {3, 0, 0xa, 0xb}, false, {}},
      {"zero length", {0, 0}, false, {}},
      {"nothing", {}, false, {}},
      {"longest", [] {
         std::vector<uint8_t> b = {0xff, 0xff};
         b.resize(2 + 0xffff, 7);
         return b;
       }(), true, {{2, 0xffff}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<size_t, size_t>> packets;
    std::string error;
    EXPECT_EQ(ReadLengthPrefixedPackets(c.bytes.data(), c.bytes.size(), &packets, &error), c.ok);
    EXPECT_EQ(error.empty(), c.ok);
    if (c.ok) {
      EXPECT_EQ(packets, c.packets);
    }
  }
}

}  // namespace
}  // namespace zuv::base
