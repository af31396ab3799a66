// Pre-encoded files: decoded with their codec record, or refused; playing
// between positions, in a loop, notified and scaled; the packet reader's
// refusals.
#include "sdk/base/audio_device_ctl/file_audio_player.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_device_ctl/file_audio_reader.h"
#include "testing/audio_files/audio_files.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace zuv::base {
namespace {

using Info = webrtc::AudioMixer::Source::AudioFrameInfo;

// The default of 960 samples is 20 ms at the 48 kHz clock rate, so a 300 ms tone of 14400 frames
// spans 15 packets. A record with 0 samples per packet is used below as a refused case.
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

// Repeats each mono sample once per channel, giving interleaved output whose channels are
// identical. Checking one channel of the decoded audio is therefore enough to recognise the 600 Hz
// tone.
std::vector<int16_t> Tone(size_t channels, size_t frames) {
  std::vector<int16_t> out;
  for (int16_t v : vela::testing::MakeTone(600, 0.3, 48000, frames))
    for (size_t c = 0; c < channels; ++c) out.push_back(v);
  return out;
}

struct PreencodedCase {
  const char* name;
  // Called inside the test loop, under the case's trace, so a failure while building the bytes is
  // reported with the case's name.
  std::function<std::string()> bytes;
  bool has_codec;
  CodecInst codec;
  int duration_ms;  // 0: refused
};

// Writes the case's bytes to a file, opens it with or without the codec record, and either expects
// a refusal with an error text or pulls the source to its end and checks length and pitch.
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
         // Dropping the last 3 bytes leaves the final packet's length prefix as it was, so it now
         // points beyond the end of the file.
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
    // Only the playable cases must have produced bytes; a refused case may be empty on purpose.
    if (c.duration_ms > 0) {
      ASSERT_FALSE(bytes.empty()) << "the test file";
    }
    const std::string path = dir.File(c.name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Open reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
    std::string error;
    // The channel argument is 1 even for the stereo file. The check on channels() below shows that
    // the codec record decides instead.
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
    // Only normal frames are counted, so the total is the number of 10 ms blocks heard: 30 for a
    // 300 ms file. The limit of 1000 blocks is 10 s of audio.
    while (ends == 0 && blocks < 1000) {
      if (source->GetAudioFrameWithInfo(48000, &frame) == Info::kNormal) {
        ++blocks;
        // Steps over the interleaved channels to keep the first one. Analysed unsplit at 48 kHz, a
        // stereo 600 Hz tone would take twice as many samples per cycle and look like 300 Hz.
        for (size_t i = 0; i < frame.samples_per_channel_; ++i)
          first_channel.push_back(frame.data()[i * frame.num_channels_]);
      }
    }
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(blocks * 10, c.duration_ms);
    EXPECT_NEAR(vela::testing::FindDominantTone(first_channel, 48000).frequency_hz, 600, 12);
  }
}

// A second of 48 kHz mono whose samples count up (mod 32768), so what plays
// tells where in the file it came from.
std::vector<int16_t> Counting(size_t frames) {
  std::vector<int16_t> out(frames);
  // The modulo keeps values within 0..32767, the non-negative range of int16_t: frame 32767 holds
  // 32767, frame 32768 holds 0 and frame 40000 holds 7232.
  for (size_t i = 0; i < frames; ++i) out[i] = static_cast<int16_t>(i % 32768);
  return out;
}

// Builds the bytes by shifting, so the result doesn't depend on the host's byte order: 0x1234
// becomes 0x34, 0x12.
std::string LittleEndian(const std::vector<int16_t>& samples) {
  std::string bytes;
  for (int16_t v : samples) {
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return bytes;
}

// A 48 kHz mono WAV whose header announces `announced_frames` and whose
// data holds `samples`.
std::string Wav(const std::vector<int16_t>& samples, uint32_t announced_frames) {
  std::string b = "RIFF";
  auto u32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&b](uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
  };
  // The RIFF size covers what follows this field: 4 bytes of "WAVE", 24 of format chunk and 8 of
  // data chunk header make 36, plus 2 bytes per announced frame. Calls must stay in field order,
  // since each one appends.
  u32(36 + 2 * announced_frames);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  // Bytes per second: 48000 frames of one 2-byte sample. The next two fields are the frame size in
  // bytes and the bits per sample.
  u32(96000);
  u16(2);
  u16(16);
  b += "data";
  u32(2 * announced_frames);
  // The sizes come from the announced count, not from the samples. With 9600 samples and 48000
  // announced frames, the header promises 96000 data bytes but 19200 follow.
  return b + LittleEndian(samples);
}

// What a source plays of `file` (48 kHz mono) with `options` and `scale`,
// block by block at 48 kHz, until its end or `max_blocks`: from the start
// position to the stop position, then again while looping, the last block
// padded with silence.
std::vector<int16_t> ExpectedPlay(const std::vector<int16_t>& file, const FilePlayOptions& options, float scale,
                                  size_t max_blocks) {
  // 48 samples make a millisecond, so 250 ms is index 12000. Clamping to the file's size makes a
  // stop of 5000 ms in a one-second file mean its end, index 48000.
  const size_t begin = std::min<size_t>(file.size(), options.start_ms * 48u);
  const size_t end = options.stop_ms == 0 ? file.size() : std::min<size_t>(file.size(), options.stop_ms * 48u);
  std::vector<int16_t> out;
  size_t position = begin;
  for (size_t block = 0; block < max_blocks && (position < end || options.loop); ++block) {
    for (size_t i = 0; i < 480; ++i) {
      // The wrap is tested before every sample, so a loop may turn over inside a block without a
      // gap. From 100 to 125 ms is 1200 samples, or 2.5 blocks: the third block takes 240 samples
      // from the end of one pass and 240 from the start of the next.
      if (position >= end && options.loop) position = begin;
      // The cast drops the fraction, so 3 at scale 0.5 gives 1. Once a file that doesn't loop runs
      // out, the block is filled with zeros: from 995 ms, 240 samples are followed by 240 zeros.
      out.push_back(position < end ? static_cast<int16_t>(file[position++] * scale) : 0);
    }
  }
  return out;
}

// Loop, start and stop positions, the notification time, the playout
// position, the scale and damaged files, each on a file whose samples tell
// their place.
TEST(FileAudioSourceTest, PlaysBetweenItsPositionsOnceOrInALoop) {
  vela::testing::TempDir dir;
  const std::vector<int16_t> second = Counting(48000);
  const std::string raw = LittleEndian(second);
  const std::vector<int16_t> fifth(second.begin(), second.begin() + 9600);
  struct Case {
    const char* name;
    int32_t format;
    std::string bytes;
    FilePlayOptions options;
    float scale;
    size_t max_blocks;
    // Points at the samples really present, which can be fewer than a WAV header announces. A
    // start at 500 ms is thus refused when the data stops at 200 ms.
    const std::vector<int16_t>* file;  // what the file holds; null: refused
    // Five blocks are 50 ms. Looping from 100 to 125 ms, that is exactly two passes, and the
    // position expected is the start, 100, rather than the stop. Not checked for refused files or
    // those that end sooner.
    uint32_t position_after_5;         // GetPlayoutPosition after 5 blocks
    // Positions in the file, not time played: looping from 300 to 350 ms, 70 ms of playing is one
    // pass plus 20 ms, so 320.
    std::vector<uint32_t> notifications;
    const char* line;  // logged at the start
  };
  const Case cases[] = {
      {"whole, once", kFileFormatPcm48kHz, raw, {}, 1.0f, 200, &second, 50, {}, nullptr},
      {"250 to 500 ms", kFileFormatPcm48kHz, raw, {false, 250, 500, 0}, 1.0f, 200, &second, 300, {}, nullptr},
      {"from 995 ms to the end", kFileFormatPcm48kHz, raw, {false, 995, 0, 0}, 1.0f, 200, &second, 0, {}, nullptr},
      {"stop past the end", kFileFormatPcm48kHz, raw, {false, 900, 5000, 0}, 1.0f, 200, &second, 950, {}, nullptr},
      {"loop 100 to 125 ms", kFileFormatPcm48kHz, raw, {true, 100, 125, 0}, 1.0f, 40, &second, 100, {}, nullptr},
      {"loop, the whole file", kFileFormatPcm48kHz, raw, {true, 0, 0, 0}, 1.0f, 250, &second, 50, {}, nullptr},
      {"notified at 120 ms played", kFileFormatPcm48kHz, raw, {false, 0, 0, 120}, 1.0f, 200, &second, 50, {120},
       nullptr},
      {"notified while looping", kFileFormatPcm48kHz, raw, {true, 300, 350, 70}, 1.0f, 30, &second, 300, {320},
       nullptr},
      {"half scale", kFileFormatPcm48kHz, raw, {}, 0.5f, 200, &second, 50, {}, nullptr},
      {"scale 2.5 refused, played at 1", kFileFormatPcm48kHz, raw, {}, 2.5f, 200, &second, 50, {},
       "SetAudioScaling() non-allowed scale factor."},
      {"a negative scale refused", kFileFormatPcm48kHz, raw, {}, -1.0f, 200, &second, 50, {},
       "SetAudioScaling() non-allowed scale factor."},
      {"start at the end", kFileFormatPcm48kHz, raw, {false, 1000, 0, 0}, 1.0f, 0, nullptr, 0, {},
       "StartPlayingFile() failed to initialize pcm file "},
      {"start at the stop", kFileFormatPcm48kHz, raw, {false, 300, 300, 0}, 1.0f, 0, nullptr, 0, {},
       "StartPlayingFile() failed to initialize pcm file "},
      {"WAV, data cut at 200 ms", kFileFormatWav, Wav(fifth, 48000), {}, 1.0f, 200, &fifth, 50, {}, nullptr},
      {"WAV, cut inside the header", kFileFormatWav, Wav(fifth, 48000).substr(0, 30), {}, 1.0f, 0, nullptr, 0, {},
       "StartPlayingFile() failed to initialize file "},
      {"WAV, start past the cut", kFileFormatWav, Wav(fifth, 48000), {false, 500, 0, 0}, 1.0f, 0, nullptr, 0, {},
       "StartPlayingFile() failed to initialize file "},
      {"raw, cut inside a sample", kFileFormatPcm48kHz, raw.substr(0, 2 * 9600 + 1), {}, 1.0f, 200, &fifth, 50, {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named by the case's index, since the case names hold spaces and commas. The subtraction
    // needs c to be a reference into the array.
    const std::string path = dir.File(std::string("positions_") + std::to_string(&c - cases));
    std::ofstream(path, std::ios::binary) << c.bytes;
    vela::base::CapturingLogSink sink;
    std::string error;
    std::unique_ptr<FileAudioSource> source;
    {
      // Capturing covers only Open. The sink is declared outside this block so that its lines can
      // still be read afterwards.
      vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
      source = FileAudioSource::Open(7, path, c.format, 1, c.scale, &error, nullptr, c.options);
    }
    if (c.line) {
      EXPECT_TRUE(sink.Contains(c.line));
    } else {
      EXPECT_FALSE(sink.Contains("StartPlayingFile()"));
      EXPECT_FALSE(sink.Contains("SetAudioScaling()"));
    }
    if (!c.file) {
      EXPECT_FALSE(source);
      if (c.line) {
        EXPECT_TRUE(sink.Contains(std::string(c.line) + path));
      }
      continue;
    }
    ASSERT_TRUE(source) << error;
    int ends = 0;
    std::vector<uint32_t> notifications;
    source->set_on_end([&](int32_t id) {
      EXPECT_EQ(id, 7);
      ++ends;
    });
    source->set_on_notification([&](int32_t id, uint32_t position_ms) {
      EXPECT_EQ(id, 7);
      notifications.push_back(position_ms);
    });
    // Mirrors the refusal rule: 2.5 and -1 are out of range, so the file is expected to play at 1.
    const float scale = c.scale >= 0 && c.scale <= 2 ? c.scale : 1.0f;
    const std::vector<int16_t> expected = ExpectedPlay(*c.file, c.options, scale, c.max_blocks);
    std::vector<int16_t> played;
    webrtc::AudioFrame frame;
    // A looping source never ends, so it is pulled max_blocks + 1 times. The extra frame is not
    // collected, which keeps the length equal to the expected one.
    for (size_t block = 0; block < c.max_blocks + 1 && ends == 0; ++block) {
      // Blocks count from 0, so this runs after five pulls and before the sixth.
      if (block == 5) {
        uint32_t position = 0;
        EXPECT_EQ(source->GetPlayoutPosition(&position), 0);
        EXPECT_EQ(position, c.position_after_5);
      }
      if (source->GetAudioFrameWithInfo(48000, &frame) == Info::kNormal && block < c.max_blocks)
        played.insert(played.end(), frame.data(), frame.data() + frame.samples_per_channel_);
    }
    EXPECT_EQ(played, expected);
    EXPECT_EQ(notifications, c.notifications);
    uint32_t position = 0;
    if (c.options.loop) {
      EXPECT_EQ(ends, 0);
      EXPECT_EQ(source->GetPlayoutPosition(&position), 0);
    } else {
      EXPECT_EQ(ends, 1);
      EXPECT_EQ(source->GetPlayoutPosition(&position), -1);
    }
    source->Stop();
    EXPECT_EQ(source->GetPlayoutPosition(&position), -1);
  }
}

// A scale set while playing holds from the next block; a refused one
// leaves it.
TEST(FileAudioSourceTest, ScalingChangesFromTheNextBlock) {
  vela::testing::TempDir dir;
  const std::string path = dir.File("scaling");
  std::ofstream(path, std::ios::binary) << LittleEndian(std::vector<int16_t>(4800, 1000));
  std::string error;
  auto source = FileAudioSource::Open(1, path, kFileFormatPcm48kHz, 1, 1.0f, &error);
  ASSERT_TRUE(source) << error;
  webrtc::AudioFrame frame;
  // The order matters: 2.01 comes after 1.5, so a refusal that reset the scale to 1 would show as
  // 1000 instead of 1500. 0 and 2 are the accepted bounds. Five blocks use 2400 of the 4800
  // samples, so the file doesn't end meanwhile.
  const std::pair<float, int> steps[] = {{1.0f, 1000}, {1.5f, 1500}, {2.01f, 1500}, {0.0f, 0}, {2.0f, 2000}};
  for (const auto& [scale, sample] : steps) {
    SCOPED_TRACE(scale);
    EXPECT_EQ(source->SetAudioScaling(scale), scale <= 2.0f ? 0 : -1);
    ASSERT_EQ(source->GetAudioFrameWithInfo(48000, &frame), Info::kNormal);
    // Looks at the first sample of the block, so a new scale must apply in full at once, not fade
    // in.
    EXPECT_EQ(frame.data()[0], sample);
  }
}

TEST(FileAudioReaderTest, LengthPrefixedPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    // Offset and length of each payload, without its prefix. In the first case, the prefix at 0
    // gives payload (2, 2); the next prefix is at 4, giving (6, 1).
    std::vector<std::pair<size_t, size_t>> packets;
  };
  const Case cases[] = {
      {"two packets", {2, 0, 0xa, 0xb, 1, 0, 0xc}, true, {{2, 2}, {6, 1}}},
      {"one byte of length", {2, 0, 0xa, 0xb, 1}, false, {}},
      {"length past the end", {3, 0, 0xa, 0xb}, false, {}},
      {"zero length", {0, 0}, false, {}},
      {"nothing", {}, false, {}},
      {"longest", [] {
         // 0xffff is the largest length two bytes can hold. The resize keeps these two bytes and
         // adds 65535 payload bytes.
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
    // After a refusal, the packet list is not checked, as one may have been read before the
    // damage, as with a lone length byte after a whole packet.
    if (c.ok) {
      EXPECT_EQ(packets, c.packets);
    }
  }
}

}  // namespace
}  // namespace zuv::base
