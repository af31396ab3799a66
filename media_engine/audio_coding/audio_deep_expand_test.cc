/*
 * Checks the concealment object against a stub library whose counters, recorded frames and failure
 * switches the tests read and set directly. Most tests build an ExpandRig, construct the object on
 * it from a JSON configuration, run Process, MergeProcess or UpdateProcess, and compare samples,
 * log lines and stub counts. The cases cover which folders may be opened, fallback to
 * webrtc::Expand, crossfade and muting, the codec's high-frequency share, frame feeding, library
 * failures and the time monitor. Stub switches that concern construction must be set before the
 * object is made, the others after it.
 */
#include "media_engine/audio_coding/audio_deep_expand.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_coding/neteq/random_vector.h"
#include "modules/audio_coding/neteq/statistics_calculator.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "media_engine/audio_coding/deep_concealment_test_support.h"
#include "testing/dplc_stub/dplc_stub_handle.h"

namespace vela::media {
namespace {

using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;

using test::DplcConfig;

const std::string kStub = test::kDplcStub;
const std::string kStubWithoutLogLevel = test::kDplcStubWithoutLogLevel;

// What NetEq hands an expand object: its history (a tone) and the rest.
struct ExpandRig {
  // The history holds 180 ms, 8640 samples at 48 kHz, which is more than the crossfade needs. Each
  // channel is shifted by 100 so that channels can be told apart.
  explicit ExpandRig(size_t channels = 1, int rate = 48000)
      : background(channels), sync(channels, size_t(rate / 1000) * 180) {
    for (size_t c = 0; c < channels; ++c) {
      for (size_t i = 0; i < sync.Size(); ++i)
        sync[c][i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / rate) + 100 * double(c));
    }
  }
  // Returns a copy of the newest samples, so a snapshot taken before Process survives the
  // rewriting of the history.
  std::vector<int16_t> History(size_t channel, size_t count) const {
    std::vector<int16_t> out(count);
    sync[channel].CopyTo(count, sync.Size() - count, out.data());
    return out;
  }
  webrtc::BackgroundNoise background;
  webrtc::SyncBuffer sync;
  webrtc::RandomVector random;
  webrtc::StatisticsCalculator stats;
};

// The object keeps pointers into the rig, so the rig has to outlive it; the tests declare the rig
// first for that reason.
std::unique_ptr<AudioDeepExpand> Make(ExpandRig& rig, std::shared_ptr<MvxConfig> config, int rate = 48000,
                                      size_t channels = 1) {
  return std::make_unique<AudioDeepExpand>(&rig.background, &rig.sync, &rig.random, &rig.stats, rate, channels,
                                           std::move(config));
}

// An empty vector is returned without calling CopyTo, as there is nothing to copy.
std::vector<int16_t> Samples(const webrtc::AudioMultiVector& v, size_t channel) {
  std::vector<int16_t> out(v.Size());
  if (!out.empty()) v[channel].CopyTo(out.size(), 0, out.data());
  return out;
}

// Counts a test's stub frames against the channel-0 samples it handed in.
void ExpectFramesOf(const DplcStubState& stub, const std::vector<int16_t>& channel0, size_t first_frame,
                    size_t frames, const std::string& what) {
  // `first_frame` skips frames recorded by earlier calls. The ASSERT macros leave only this
  // helper, not the calling test.
  for (size_t f = 0; f < frames; ++f) {
    // Checked before indexing, so a frame that never arrived fails the test instead of reading an
    // unfilled slot.
    ASSERT_LT(first_frame + f, size_t(stub.frame_count)) << what;
    const int16_t* got = stub.frames[first_frame + f];
    for (size_t i = 0; i < kDplcFrameSamples; ++i)
      ASSERT_EQ(got[i], channel0[f * kDplcFrameSamples + i]) << what << " frame " << f << " sample " << i;
  }
}

// Only a folder set through the client configuration may lead to a load. Server text naming the
// same folder must not cause even an attempt, and neither may an empty, relative or unsuitable
// folder.
TEST(DplcPathsTest, OnlyTheApplicationsAbsoluteFolderIsOpened) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char made[] = "/tmp/dplc_paths_XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  // A directory carrying the library's file name: the path exists, so only the regular-file check
  // can reject it.
  const std::string dir_as_library = std::string(made) + "/libVelaPAR.so";
  ASSERT_EQ(mkdir(dir_as_library.c_str(), 0700), 0);
  const std::string stub = kStub;
  struct Case {
    const char* name;
    std::string server_text;  // besides the section
    std::string folder;       // the application's "dplcPath"
    bool loads;
    // Counts the loader's log lines: 0 means that the path was refused before the loader saw it,
    // which is stricter than a load that failed.
    int attempts;
  } cases[] = {
      {"application folder", "", stub, true, 1},
      {"application folder, trailing slash", "", stub + "/", true, 1},
      {"empty folder", "", "", false, 0},
      {"relative folder", "", "lib", false, 0},
      {"folder without the library", "", "/nonexistent", false, 0},
      {"a folder named as the library", "", made, false, 0},
      {"dplcPath in a server text", R"("dplcPath":")" + stub + R"(",)", "", false, 0},
      {"arcRTCAlgoConfig in a server text",
       R"("arcRTCAlgoConfig":{"aRtcPath":true,"aRtcLp":")" + stub + R"(","aRtcMp":")" + stub + R"("},)", "",
       false, 0},
  };
  for (const Case& c : cases) {
    vela::test::DplcStubHandle held(stub);
    ASSERT_NE(held.state(), nullptr);
    auto config = std::make_shared<MvxConfig>();
    // Server text goes in through UpdateConfig and the application's folder through
    // UpdateClientAudioConfig, so each case shows which of the two routes is honoured.
    config->UpdateConfig("{" + c.server_text + R"("dplcConfigV3":{"enable":true}})");
    config->UpdateClientAudioConfig(R"({"dplcPath":")" + c.folder + R"("})");
    CapturingLogSink sink;
    // Installed before Make, because loading and its log lines happen inside the constructor.
    ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
    ExpandRig rig;
    auto expand = Make(rig, config);
    EXPECT_EQ(expand->IsDeepExpandActive(), c.loads) << c.name;
    EXPECT_EQ(sink.LinesContaining("DynamicLoadLib: Load module: ").size(), size_t(c.attempts)) << c.name;
    // Joining an empty folder with the file name would give one of these two paths, and the bare
    // name would make the system search its own library directories.
    EXPECT_FALSE(sink.Contains("Load module: /libVelaPAR.so")) << c.name;
    EXPECT_FALSE(sink.Contains("Load module: libVelaPAR.so")) << c.name;
    EXPECT_EQ(sink.LinesContaining("AudioDeepExpand::LoadLibrary, failed to load").size(), c.loads ? 0u : 1u)
        << c.name;
    EXPECT_EQ(held.state()->creates, c.loads ? 1 : 0) << c.name;
    // The library's own text reaches our log at info.
    EXPECT_EQ(sink.Contains("dplc stub init"), c.loads) << c.name;
  }
  // rmdir removes only empty directories, so the inner one goes first.
  rmdir(dir_as_library.c_str());
  rmdir(made);
}

// Every way construction can fail leaves an object that is the release's
// expand in every call: same output, same muting, same overlap.
TEST(AudioDeepExpandTest, FailedConstructionIsTheReleasesExpand) {
  const std::string stub = kStub;
  struct Case {
    const char* name;
    std::string dplc;
    std::string folder;
    // A pointer to the stub field that forces this failure; null where the folder, rate or
    // configuration causes it.
    int DplcStubState::*knob;
    int rate;
    size_t channels;
    const char* line;
  } cases[] = {
      {"library missing", R"({"enable":true})", "/nonexistent", nullptr, 48000, 1,
       "AudioDeepExpand::Init, failed to load library"},
      {"SetLogLevel missing", R"({"enable":true})", kStubWithoutLogLevel, nullptr, 48000, 1,
       "AudioDeepExpand::LoadLibrary, failed to init function"},
      {"CreateDPLC null", R"({"enable":true})", stub, &DplcStubState::create_null, 48000, 1,
       "AudioDeepExpand::Init, failed to create dplc handle"},
      {"Init failing", R"({"enable":true})", stub, &DplcStubState::fail_init, 48000, 2,
       "AudioDeepExpand::Init, failed to init dplc handle"},
      {"enCheckVI with x86VI 0", R"({"enable":true,"enCheckVI":true,"x86VI":0})", stub, nullptr, 48000, 1,
       "CheckValidInstruction: instruction 0 not support"},
      {"16 kHz", R"({"enable":true})", stub, nullptr, 16000, 1, "Only supports 48000 sample rate, but got 16000"},
      {"32 kHz stereo", R"({"enable":true})", stub, nullptr, 32000, 2,
       "Only supports 48000 sample rate, but got 32000"},
  };
  for (const Case& c : cases) {
    vela::test::DplcStubHandle held(stub);
    ASSERT_NE(held.state(), nullptr);
    // Set before construction, since CreateDPLC and Init run inside the constructor.
    if (c.knob) held.state()->*c.knob = 1;
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
    // Concealment alters the state it works on, so each object gets its own rig with equal
    // content; sharing one would make the outputs drift apart.
    ExpandRig ours_rig(c.channels, c.rate), release_rig(c.channels, c.rate);
    auto ours = Make(ours_rig, DplcConfig(c.dplc, c.folder), c.rate, c.channels);
    webrtc::Expand release(&release_rig.background, &release_rig.sync, &release_rig.random, &release_rig.stats,
                           c.rate, c.channels);
    EXPECT_FALSE(ours->IsDeepExpandActive()) << c.name;
    EXPECT_EQ(sink.LinesContaining(c.line).size(), 1u) << c.name;
    EXPECT_EQ(sink.LinesContaining("AudioDeepExpand::HandleDegradeTask").size(), 1u) << c.name;
    // A handle made before the failure is released again.
    EXPECT_EQ(held.state()->creates, held.state()->destroys) << c.name;
    EXPECT_EQ(ours->overlap_length(), release.overlap_length()) << c.name;
    // Thirty calls cover a long run of concealment, and the Reset at call 20 checks that both
    // objects also restart alike.
    for (int call = 0; call < 30; ++call) {
      if (call == 20) {
        ours->Reset();
        release.Reset();
      }
      webrtc::AudioMultiVector a(c.channels), b(c.channels);
      ASSERT_EQ(ours->Process(&a), release.Process(&b)) << c.name;
      ASSERT_EQ(a.Size(), b.Size()) << c.name;
      for (size_t ch = 0; ch < c.channels; ++ch) ASSERT_EQ(Samples(a, ch), Samples(b, ch)) << c.name << " " << call;
      ASSERT_EQ(ours->Muted(), release.Muted()) << c.name << " " << call;
    }
    webrtc::AudioMultiVector merged(c.channels);
    const std::vector<int16_t> block(960 * c.channels, 5);
    // The two degraded results differ on purpose: -1 sends the caller to the release's merge,
    // while 0 says that an update had nothing to do.
    EXPECT_EQ(ours->MergeProcess(block.data(), block.size(), &merged), -1) << c.name;
    EXPECT_EQ(ours->UpdateProcess(block.data(), block.size()), 0) << c.name;
    // A degraded object must not touch the library, so the stub has seen neither a concealment nor
    // an update.
    EXPECT_EQ(held.state()->expands + held.state()->expand_firsts + held.state()->updates, 0) << c.name;
  }
}

// Follows one loss of 16 concealments, then a Reset. It checks the options handed to Init, the
// rewritten end of the history, the muting point and the release of the handle.
TEST(AudioDeepExpandTest, ConcealsWithTheLibraryAndCrossfadesTheHistory) {
  struct Case {
    const char* name;
    const char* dplc;
    size_t channels;
    // Expected bytes in the order high-frequency (inverted), level limit, correlation: plain gives
    // 1, 0, 0, and turning on enHfOpt makes the first one 0.
    uint8_t options[3];
  } cases[] = {
      {"plain, mono", R"({"enable":true})", 1, {1, 0, 0}},
      {"plain, stereo", R"({"enable":true,"enableLevelLimit":true})", 2, {1, 1, 0}},
      {"high-frequency option without a decoder", R"({"enable":true,"enHfOpt":true,"enCorrOpt":true})", 1,
       {0, 0, 1}},
      {"instruction check on SSE2", R"({"enable":true,"enCheckVI":true,"x86VI":2})", 1, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    vela::test::DplcStubHandle held(kStub);
    ASSERT_NE(held.state(), nullptr);
    ExpandRig rig(c.channels);
    auto expand = Make(rig, DplcConfig(c.dplc, kStub), 48000, c.channels);
    ASSERT_TRUE(expand->IsDeepExpandActive()) << c.name;
    EXPECT_EQ(expand->overlap_length(), 240u) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(held.state()->options, held.state()->options + 3),
              std::vector<uint8_t>(c.options, c.options + 3))
        << c.name;
    // Taken before the first Process, which overwrites exactly these samples.
    std::vector<std::vector<int16_t>> before;
    for (size_t ch = 0; ch < c.channels; ++ch) before.push_back(rig.History(ch, kDplcCrossfadeSamples));
    const bool hf = std::string(c.dplc).find("enHfOpt") != std::string::npos;
    // Sixteen calls reach past the muting point at 15, so both sides of the change are seen.
    for (int call = 1; call <= 16; ++call) {
      webrtc::AudioMultiVector out(c.channels);
      // Every output channel receives the same library frame, which the stub fills with one
      // constant value.
      ASSERT_EQ(expand->Process(&out), 0) << c.name;
      ASSERT_EQ(out.Size(), kDplcFrameSamples) << c.name;
      for (size_t ch = 0; ch < c.channels; ++ch)
        ASSERT_EQ(Samples(out, ch), std::vector<int16_t>(kDplcFrameSamples, kDplcStubMark)) << c.name;
      if (call == 1) {
        // The first concealment's crossfade ends the history, in every channel.
        for (size_t ch = 0; ch < c.channels; ++ch) {
          const std::vector<int16_t> after = rig.History(ch, kDplcCrossfadeSamples);
          if (!hf) {
            // Without the option the crossfade samples replace the history's end outright, so no
            // trace of the tone remains.
            EXPECT_EQ(after, std::vector<int16_t>(kDplcCrossfadeSamples, kDplcStubMark)) << c.name;
          } else {
            // The first weight is 2 / 32768, so the old sample survives to within one step; the
            // last is 32767 / 32768, which leaves practically only the library's value.
            EXPECT_NEAR(after.front(), before[ch].front(), 1) << c.name;
            EXPECT_NEAR(after.back(), kDplcStubMark, 1) << c.name;
            // Halfway through, half of each.
            EXPECT_NEAR(after[47], (before[ch][47] + kDplcStubMark) / 2, 0.02 * std::abs(before[ch][47] - kDplcStubMark) + 2)
                << c.name;
          }
        }
      }
      // Muted from the 15th consecutive concealment on.
      EXPECT_EQ(expand->Muted(), call >= 15) << c.name << " call " << call;
    }
    // Of the 16 calls, the first uses ExpandFirst and the other 15 use Expand.
    EXPECT_EQ(held.state()->expand_firsts, 1) << c.name;
    EXPECT_EQ(held.state()->expands, 15) << c.name;
    expand->Reset();
    // Reset alone ends the muting, and the next concealment must be audible too, although many
    // came before it.
    EXPECT_FALSE(expand->Muted()) << c.name;
    webrtc::AudioMultiVector out(c.channels);
    ASSERT_EQ(expand->Process(&out), 0);
    EXPECT_FALSE(expand->Muted()) << c.name << " first after Reset";
    // The second ExpandFirst shows that a loss after Reset begins with a new crossfade.
    EXPECT_EQ(held.state()->expand_firsts, 2) << c.name;
    expand.reset();
    // Destroying the object releases its handle exactly once.
    EXPECT_EQ(held.state()->destroys, 1) << c.name;
  }
}

// A decoder whose own concealment is `plc`, `count` samples of it.
class PlcDecoder final : public webrtc::AudioDecoder {
 public:
  // `count` is independent of the length Process asks for, which lets a case deliver too little or
  // nothing.
  PlcDecoder(int16_t plc, size_t count) : plc_(plc), count_(count) {}
  void GeneratePlc(size_t, rtc::BufferT<int16_t>* out) override {
    // Alternating signs put the signal at 24 kHz, far above the 8 kHz high-pass, so it comes
    // through almost unchanged. The samples are appended, so the caller has to clear the buffer
    // between calls.
    for (size_t i = 0; i < count_; ++i) out->AppendData(int16_t(i % 2 ? -plc_ : plc_));
  }
  void Reset() override {}
  int SampleRateHz() const override { return 48000; }
  size_t Channels() const override { return 1; }

 protected:
  int DecodeInternal(const uint8_t*, size_t, int, int16_t*, SpeechType*) override { return 0; }

 private:
  const int16_t plc_;
  const size_t count_;
};

// Hands out the given decoder without any registration of payload types. The decoder is not owned
// and must outlive the database.
class OneDecoderDatabase final : public webrtc::DecoderDatabase {
 public:
  explicit OneDecoderDatabase(webrtc::AudioDecoder* decoder)
      : DecoderDatabase(webrtc::CreateBuiltinAudioDecoderFactory(), absl::nullopt), decoder_(decoder) {}
  webrtc::AudioDecoder* GetActiveDecoder() const override { return decoder_; }

 private:
  webrtc::AudioDecoder* const decoder_;
};

// With the high-frequency option the codec's own concealment, high-passed,
// is added to the library's: saturating, and only when the codec gave a
// whole 10 ms.
TEST(AudioDeepExpandTest, HighFrequencyShareOfTheCodecsConcealment) {
  struct Case {
    const char* name;
    int16_t plc;   // at Nyquist, alternating sign
    size_t count;  // samples the codec conceals
    bool added;
  } cases[] = {
      {"loud share saturates", 30000, kDplcFrameSamples, true},
      {"quiet share", 1000, kDplcFrameSamples, true},
      {"short of 10 ms", 30000, kDplcFrameSamples - 1, false},
      {"nothing", 30000, 0, false},
  };
  for (const Case& c : cases) {
    vela::test::DplcStubHandle held(kStub);
    ASSERT_NE(held.state(), nullptr);
    ExpandRig rig;
    auto expand = Make(rig, DplcConfig(R"({"enable":true,"enHfOpt":true})", kStub));
    ASSERT_TRUE(expand->IsDeepExpandActive());
    PlcDecoder decoder(c.plc, c.count);
    OneDecoderDatabase database(&decoder);
    // The database arrives after construction, and without one the high-frequency step is skipped.
    expand->SetDecoderDatabase(&database);
    // The first call also takes the history branch, and the later ones do not, so both routes
    // through the filter are checked.
    for (int call = 0; call < 3; ++call) {
      webrtc::AudioMultiVector out(1);
      ASSERT_EQ(expand->Process(&out), 0);
      const std::vector<int16_t> got = Samples(out, 0);
      ASSERT_EQ(got.size(), kDplcFrameSamples);
      // One sample short of 480 must behave like no codec concealment at all, without a partial
      // mix.
      if (!c.added) {
        EXPECT_EQ(got, std::vector<int16_t>(kDplcFrameSamples, kDplcStubMark)) << c.name;
        continue;
      }
      // Past the filter's start the share follows the codec's sign: up on
      // even samples, down on odd ones, and never wrapped around.
      for (size_t i = 8; i < got.size(); ++i) {
        const int expected = kDplcStubMark + (i % 2 ? -c.plc : c.plc);
        // The expected sum is clamped as the code clamps it. The tolerance grows with the level:
        // 101 for a share of 1000 and 3001 for one of 30000.
        ASSERT_NEAR(got[i], std::clamp(expected, -32768, 32767), 0.1 * c.plc + 1) << c.name << " at " << i;
      }
    }
  }
}

// Decoded blocks of any length go to the library as whole 10-ms frames of
// channel 0, each once, in order, never past the block or the buffers.
TEST(AudioDeepExpandTest, FeedsWholeFramesOfChannelZeroOnce) {
  // Sizes sit around the limits: 479 is one short of a frame, 720 leaves half a frame over, 5760
  // fills the buffer and 7680 exceeds it.
  struct Case {
    const char* name;
    size_t channels;
    size_t per_channel;
  } cases[] = {
      {"empty", 1, 0},           {"short of a frame", 1, 479},   {"one frame", 1, 480},
      {"60 ms", 1, 2880},        {"a frame and a half", 1, 720}, {"120 ms", 1, 5760},
      {"stereo 20 ms", 2, 960},  {"stereo 120 ms", 2, 5760},     {"longer than the buffers", 1, 7680},
  };
  // Both options run the same blocks because MergeProcess splits on enHfOpt: Merge plus Update
  // with it, Update alone without it.
  for (const char* dplc : {R"({"enable":true})", R"({"enable":true,"enHfOpt":true})"}) {
    const bool hf = std::string(dplc).find("enHfOpt") != std::string::npos;
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (hf ? " hf" : "");
      vela::test::DplcStubHandle held(kStub);
      ASSERT_NE(held.state(), nullptr);
      ExpandRig rig(c.channels);
      auto expand = Make(rig, DplcConfig(dplc, kStub), 48000, c.channels);
      ASSERT_TRUE(expand->IsDeepExpandActive());
      // Interleaved; channel 0 a ramp that tells frames apart.
      std::vector<int16_t> block(c.per_channel * c.channels);
      std::vector<int16_t> channel0(c.per_channel);
      for (size_t i = 0; i < c.per_channel; ++i) {
        // The ramp climbs by 5 per sample, so frame 0 starts at 1 and frame 1 at 2401. Within the
        // 5760 samples that are used it peaks at 28796, which still fits 16 bits.
        channel0[i] = int16_t(i * 5 + 1);
        // Other channels hold -7, a value that the used part of the ramp never takes, so a mix-up
        // of channels would show at once.
        for (size_t ch = 0; ch < c.channels; ++ch) block[i * c.channels + ch] = int16_t(ch ? -7 : channel0[i]);
      }
      // For example 720 / 480 gives 1 frame, and 7680 is first cut to 5760, which gives 12.
      const size_t whole = std::min(c.per_channel, kDeepExpandBufferSamples) / kDplcFrameSamples;
      EXPECT_EQ(expand->UpdateProcess(block.data(), block.size()), 0) << name;
      EXPECT_EQ(held.state()->frame_count, int(whole)) << name;
      ExpectFramesOf(*held.state(), channel0, 0, whole, name + " update");

      webrtc::AudioMultiVector merged(c.channels);
      // The same block goes in a second time, so the stub should then hold twice the frames, with
      // the merge's own starting at index `whole`.
      const int written = expand->MergeProcess(block.data(), block.size(), &merged);
      // With the option, Merge needs one full frame. Without it, even an empty block is accepted
      // and returns its own length, 0.
      if (hf && whole == 0) {
        EXPECT_EQ(written, -1) << name << ": nothing whole to merge";
        continue;
      }
      // The result counts samples and not frames: 720 stays 720 even though the library got only
      // 480 of them.
      ASSERT_EQ(written, int(std::min(c.per_channel, kDeepExpandBufferSamples))) << name;
      EXPECT_EQ(held.state()->frame_count, int(2 * whole)) << name;
      ExpectFramesOf(*held.state(), channel0, whole, whole, name + " merge");
      EXPECT_EQ(held.state()->merges, hf ? 1 : 0) << name;
      for (size_t ch = 0; ch < c.channels; ++ch) {
        const std::vector<int16_t> out = Samples(merged, ch);
        ASSERT_EQ(out.size(), size_t(written)) << name;
        // With the option the library's merge fades into the block over
        // 240 samples; the rest, and everything without it, is channel 0.
        const size_t from = hf ? kDplcMergeSamples : 0;
        if (hf) {
          // The fade starts at weight 0, so the first sample is purely the library's.
          EXPECT_EQ(out[0], kDplcStubMark) << name;
        }
        // Compared with channel 0 for every output channel, since the merge spreads that one
        // channel to all of them.
        for (size_t i = from; i < out.size(); ++i) ASSERT_EQ(out[i], channel0[i]) << name << " at " << i;
      }
    }
  }
}

// A single failing library call is reported to the caller through a negative result, but the
// object stays on the deep path.
TEST(AudioDeepExpandTest, LibraryFailuresAfterConstruction) {
  struct Case {
    const char* name;
    const char* dplc;
    int DplcStubState::*knob;
    int merge_result;   // < 0: the release's merge runs
    int update_result;  // UpdateProcess's
    const char* line;
  } cases[] = {
      {"Update failing", R"({"enable":true})", &DplcStubState::fail_update, -1, -1,
       "AudioDeepExpand::UpdateProcess, dplc handle update process failed."},
      {"Merge failing", R"({"enable":true,"enHfOpt":true})", &DplcStubState::fail_merge, -1, 0,
       "AudioDeepExpand::MergeProcess, dplc handle merge process failed."},
      {"Update failing inside a merge", R"({"enable":true,"enHfOpt":true})", &DplcStubState::fail_update, -1, -1,
       "AudioDeepExpand::MergeProcess, dplc handle update process failed."},
  };
  for (const Case& c : cases) {
    vela::test::DplcStubHandle held(kStub);
    ASSERT_NE(held.state(), nullptr);
    ExpandRig rig;
    auto expand = Make(rig, DplcConfig(c.dplc, kStub));
    ASSERT_TRUE(expand->IsDeepExpandActive());
    // Set after construction, so that only the calls below meet the failure.
    held.state()->*c.knob = 1;
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
    const std::vector<int16_t> block(960, 11);
    webrtc::AudioMultiVector merged(1);
    // Only the sign is compared, as any negative value makes the caller use the release's merge.
    EXPECT_EQ(expand->MergeProcess(block.data(), block.size(), &merged) < 0, c.merge_result < 0) << c.name;
    // With only Merge failing, the update still succeeds and returns 0, which shows that the
    // failed merge left the object usable.
    EXPECT_EQ(expand->UpdateProcess(block.data(), block.size()), c.update_result) << c.name;
    // The block holds two frames, yet one line is expected, because each loop stops at its first
    // failure. The method name in the text separates the merge's failure from the update's.
    EXPECT_EQ(sink.LinesContaining(c.line).size(), 1u) << c.name;
    // Failures of single calls never degrade the object.
    EXPECT_TRUE(expand->IsDeepExpandActive()) << c.name;
  }
}

// The monitor compares the average of every 20 timed calls with the limit.
TEST(AudioDeepExpandTest, TimeMonitorDegradesAtTheTwentiethSlowCall) {
  struct Case {
    const char* name;
    int sleep_us;           // every call
    int one_slow_call_us;   // the 10th call only
    int degraded_at;        // 0: never within 40 calls
  } cases[] = {
      {"5 ms per call against 2 ms", 5000, 0, 20},
      {"one slow call among twenty", 0, 30000, 0},
      {"fast calls", 0, 0, 0},
  };
  for (const Case& c : cases) {
    vela::test::DplcStubHandle held(kStub);
    ASSERT_NE(held.state(), nullptr);
    ExpandRig rig;
    auto expand = Make(rig, DplcConfig(R"({"enable":true,"enableNeteqTimeMonitor":2})", kStub));
    ASSERT_TRUE(expand->IsDeepExpandActive());
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
    int degraded_at = 0;
    // Forty calls span two full windows, so a case that should stay deep is judged twice.
    for (int call = 1; call <= 40 && !degraded_at; ++call) {
      // The sleep is set anew for each call, so the slow one affects only call 10 and the second
      // window holds none.
      held.state()->sleep_us = call == 10 && c.one_slow_call_us ? c.one_slow_call_us : c.sleep_us;
      webrtc::AudioMultiVector out(1);
      expand->Process(&out);
      // The switch happens inside Process, after its output is written, so it shows directly after
      // the call that closed the window.
      if (!expand->IsDeepExpandActive()) degraded_at = call;
    }
    EXPECT_EQ(degraded_at, c.degraded_at) << c.name;
    EXPECT_EQ(sink.Contains("High time spent plc is detected"), c.degraded_at != 0) << c.name;
    if (c.degraded_at) {
      // The handle is gone and no call reaches the library any more.
      EXPECT_EQ(held.state()->destroys, 1) << c.name;
      // The counters are noted after the switch; one more Process must leave them unchanged,
      // because it now runs the base class.
      const int calls = held.state()->expands + held.state()->expand_firsts;
      webrtc::AudioMultiVector out(1);
      expand->Process(&out);
      EXPECT_EQ(held.state()->expands + held.state()->expand_firsts, calls) << c.name;
    }
  }
}

}  // namespace
}  // namespace vela::media
