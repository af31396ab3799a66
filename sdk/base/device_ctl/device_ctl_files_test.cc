/*
 * Plays generated audio files through a device control built from hand-made parts: a fake audio
 * module, a real worker thread, and a real transport and playout mixer. The tests act as the
 * playout thread, pulling 10 ms blocks from the mixer, so a file advances only when a test pulls.
 * When a pull finds the end of a file, the notice travels over the worker thread and the
 * application queue to the observer, and the pull helper drains both before it returns. A table of
 * file formats drives both the accept-or-refuse test and the duration and pitch test.
 */
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/audio/audio_frame.h"
#include "api/make_ref_counted.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "sdk/base/audio_device_ctl/file_audio_player.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "sdk/base/runtime/logging_test_util.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/audio_files/audio_files.h"
#include "testing/fake_adm/fake_audio_device.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace zuv::base {
namespace {

using ::testing::ElementsAre;
using FakeModule = ::vela::testing::FakeAudioDevice;

// The engine side of the transport, made silent: it accepts recorded data and offers zero playout
// samples, so what the tests hear in the mix comes from the file player.
class QuietEngine : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& samples_out,
                           int64_t*, int64_t*) override {
    samples_out = 0;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

// Notices arrive on the application queue while the test reads from its own thread, hence the
// mutex. ended() returns a copy, so that callers can compare it without holding the lock.
class EndedObserver : public AudioFileObserver {
 public:
  void OnPlayFileEnded(int32_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.push_back(id);
  }
  std::vector<int32_t> ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> ended_;
};

// Posts a marker task and waits for it. Tasks queued earlier have run by then, so their notices
// are already delivered. The five-second limit turns a stuck queue into a failure instead of a
// hang.
void WaitForAppQueue() {
  std::promise<void> done;
  SdkThread::Post2App("drain", [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

class DeviceCtlFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The application queue has to exist before a file can end, as the end notices are delivered
    // through it.
    SdkThread::Init();
    module_->set_log_queries(true);
    // The fake module starts out uninitialised, so that ctl_->Init() below has a device to bring
    // up.
    module_->set_initialized(false);
    worker_ = rtc::MessageThread::Create();
    ASSERT_TRUE(worker_->Start());
    mixer_ = rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create());
    transport_ = std::make_shared<AudioTransportImpl2>(&engine_, mixer_, nullptr);
    DeviceCtlParts parts;
    parts.worker_thread = worker_.get();
    // One thread serves as both worker and signaling thread, so draining it in Pull covers the
    // work of both.
    parts.signaling_thread = worker_.get();
    parts.module = module_;
    parts.transport = transport_;
    ctl_ = DeviceCtlImpl::CreateWithParts(config_, std::move(parts));
    ASSERT_EQ(ctl_->Init(), 0);
    // Registering already creates the file player, so a stop in these tests reaches the player's
    // own id check and not the branch for a missing player.
    ASSERT_EQ(ctl_->RegisterAudioFileObserver(observer_), 0);
  }
  void TearDown() override {
    // The control goes first, while the worker still runs, because its teardown does work there.
    // The application queue is closed last, after the worker can no longer post to it. A test may
    // have called Uninit already, so a second call has to be harmless.
    ctl_->Uninit();
    ctl_.reset();
    worker_->Stop();
    SdkThread::Uninit();
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Sub(name);
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // 10 ms of the playout mix at 48 kHz mono, as the playout thread pulls it.
  std::vector<int16_t> Pull(int blocks) {
    std::vector<int16_t> out;
    for (int i = 0; i < blocks; ++i) {
      webrtc::AudioFrame frame;
      // With no data given, the frame starts out muted at 480 samples, 10 ms at 48 kHz, and the
      // mixer then fills it.
      frame.UpdateFrame(0, nullptr, 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadUnknown, 1);
      mixer_->Mix(1, &frame);
      const int16_t* data = frame.data();
      // Mono, so samples per channel is the whole block: Pull(15) returns 15 * 480 = 7200 values.
      out.insert(out.end(), data, data + frame.samples_per_channel_);
    }
    // Let the end be handled on the worker (two posted steps: the end, then
    // the handler's message) and delivered.
    for (int step = 0; step < 2; ++step) {
      std::promise<void> ran;
      worker_->PostTask([&] { ran.set_value(); });
      ran.get_future().wait();
    }
    // Drained after the worker, since it is the worker's steps that put the end notice on this
    // queue.
    WaitForAppQueue();
    return out;
  }

  std::shared_ptr<vela::media::MvxConfig> config_ = std::make_shared<vela::media::MvxConfig>();
  std::unique_ptr<rtc::MessageThread> worker_;
  rtc::scoped_refptr<FakeModule> module_ = FakeModule::Create();
  // Declared before transport_, which is given its address: members are destroyed in reverse
  // order, so the engine is still there when the fixture lets go of the transport.
  QuietEngine engine_;
  rtc::scoped_refptr<PlayoutSourceMixer> mixer_;
  std::shared_ptr<AudioTransportImpl2> transport_;
  std::shared_ptr<DeviceCtlImpl> ctl_;
  // The control keeps only a weak reference, so the fixture has to own the observer for notices to
  // arrive.
  std::shared_ptr<EndedObserver> observer_ = std::make_shared<EndedObserver>();
  // Of this test alone: the cases run as parallel processes and write the
  // same names.
  test::TempDir dir_;
};

TEST_F(DeviceCtlFilesTest, AWavPlaysIntoTheMixAndEndsOnce) {
  // 200 ms of 1 kHz at 16 kHz, resampled to the mix's 48 kHz.
  const auto tone = vela::testing::MakeTone(1000, 0.5, 16000, 3200);
  const int32_t id = ctl_->StartPlayingAudioFile(Write("tone.wav", vela::testing::WavBytes(tone, 16000, 1)),
                                                 kFileFormatWav, 1, 16000, 0.5f);
  ASSERT_GT(id, 0);
  // The first 150 ms: 15 blocks of 480 samples.
  const auto played = Pull(15);
  // The amplitude check below takes 4800 samples from offset 2400, that is from 50 to 150 ms,
  // which leaves the onset out of the measurement.
  ASSERT_EQ(played.size(), 7200u);
  const auto reading = vela::testing::FindDominantTone(played, 48000);
  EXPECT_NEAR(reading.frequency_hz, 1000, 5);
  // Scaled by 0.5: a 0.25 full-scale sine.
  EXPECT_NEAR(vela::testing::ToneAmplitudeNear(std::span(played).subspan(2400, 4800), 48000,
                                               1000),
              0.25, 0.03);
  // 15 + 20 blocks make 350 ms against a file of 200 ms, so the end falls inside this pull and
  // many further pulls follow it. A repeated notice would show up in the next check.
  Pull(20);  // well past the end
  EXPECT_THAT(observer_->ended(), ElementsAre(id));
  // Ended: the source stays in the mix, silent, until it is stopped.
  EXPECT_EQ(mixer_->playout_source_count(), 1u);
  EXPECT_LT(vela::testing::RmsLevel(Pull(3)), 1e-4);
  vela::media::testing::LogCapture log;
  EXPECT_EQ(ctl_->StopPlayingAudioFile(id), 0);
  EXPECT_EQ(log.Count("Stop Playing Audio file: " + std::to_string(id)), 1u);
  EXPECT_EQ(mixer_->playout_source_count(), 0u);
  // The first stop gave up the id, so the second finds nothing, even though the file had played to
  // its end normally.
  EXPECT_EQ(ctl_->StopPlayingAudioFile(id), -1);
  EXPECT_EQ(log.Count("Stop Playing Fail: " + std::to_string(id) + ", cannot find this file or it has been stopped"),
            1u);
  // Stopping a file that has already ended must not report a second end.
  EXPECT_THAT(observer_->ended(), ElementsAre(id));
}

TEST_F(DeviceCtlFilesTest, StoppedFilesNeverEnd) {
  // 48000 samples at 48 kHz last one second, and only 50 ms are pulled before the stop, so the
  // file cannot have ended by itself.
  const auto tone = vela::testing::MakeTone(440, 0.5, 48000, 48000);
  const int32_t id = ctl_->StartPlayingAudioFile(Write("long.wav", vela::testing::WavBytes(tone, 48000, 1)),
                                                 kFileFormatWav, 1, 48000, 1.0f);
  ASSERT_GT(id, 0);
  Pull(5);
  vela::media::testing::LogCapture log;
  EXPECT_EQ(ctl_->StopPlayingAudioFile(id), 0);
  EXPECT_EQ(ctl_->StopPlayingAudioFile(id), -1);
  EXPECT_EQ(log.Count("Stop Playing Fail: " + std::to_string(id) + ", cannot find this file or it has been stopped"),
            1u);
  // Pulling on after the stop shows two things: the tone is gone from the mix, and no late notice
  // arrives.
  EXPECT_LT(vela::testing::RmsLevel(Pull(5)), 1e-4);
  EXPECT_TRUE(observer_->ended().empty());
}

// Files still held when the device control goes away are stopped, each with
// its line, and none of them reports an end.
TEST_F(DeviceCtlFilesTest, TeardownStopsEveryHeldFile) {
  const auto tone = vela::testing::MakeTone(440, 0.5, 48000, 4800);
  const int32_t ended = ctl_->StartPlayingAudioFile(Write("short.wav", vela::testing::WavBytes(tone, 48000, 1)),
                                                    kFileFormatWav, 1, 48000, 1.0f);
  ASSERT_GT(ended, 0);
  // The file has 4800 samples, 100 ms, and 150 ms are pulled. It has ended but is still held,
  // while the second file will be held in mid-play, so teardown meets both states.
  Pull(15);  // past the first file's end
  ASSERT_THAT(observer_->ended(), ElementsAre(ended));
  const auto long_tone = vela::testing::MakeTone(440, 0.5, 48000, 48000);
  const int32_t playing = ctl_->StartPlayingAudioFile(
      Write("long.wav", vela::testing::WavBytes(long_tone, 48000, 1)), kFileFormatWav, 1, 48000, 1.0f);
  ASSERT_GT(playing, 0);
  Pull(2);
  ASSERT_EQ(mixer_->playout_source_count(), 2u);
  // Capturing starts just before the teardown, so the counts below cover only the lines that
  // Uninit causes.
  vela::media::testing::LogCapture log;
  ctl_->Uninit();
  EXPECT_EQ(log.Count("dtor: " + std::to_string(ended)), 1u);
  EXPECT_EQ(log.Count("dtor: " + std::to_string(playing)), 1u);
  EXPECT_EQ(mixer_->playout_source_count(), 0u);
  // The mixer belongs to the fixture and can still be pulled after Uninit. The list must keep only
  // the first file's end, as the second was cut off.
  Pull(3);
  EXPECT_THAT(observer_->ended(), ElementsAre(ended));
}

// One row of the format table. The name doubles as the file name on disk and as the suffix of the
// generated test's name.
struct FormatCase {
  const char* name;
  int32_t format;
  int32_t channels;
  std::function<std::string()> bytes;  // null: the file does not exist
  bool plays;
  int duration_ms = 0;  // of a file that plays
  double tone_hz = 0;   // its tone in the mix; 0: not a plain tone
};

class DeviceCtlFileFormatTest : public DeviceCtlFilesTest,
                                public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DeviceCtlFileFormatTest, StartsOrRefusesAndUsesAnIdEitherWay) {
  const FormatCase& c = GetParam();
  const std::string path =
      c.bytes ? Write(c.name, c.bytes()) : dir_.Sub("missing.wav");
  vela::media::testing::LogCapture log;
  // The rate argument is 16000 for every case, whatever the file holds. The duration test passes
  // the same value and still expects 8, 32 and 48 kHz files at their true pitch, so the rate has
  // to come from the header or the format code.
  const int32_t first = ctl_->StartPlayingAudioFile(path, c.format, c.channels, 16000, 1.0f);
  // A refusal is one line, never an abort.
  EXPECT_EQ(log.Count("Start Playing Audio File error"), c.plays ? 0u : 1u);
  const auto ok_tone = vela::testing::MakeTone(500, 0.3, 8000, 800);
  const int32_t next = ctl_->StartPlayingAudioFile(Write("ok.wav", vela::testing::WavBytes(ok_tone, 8000, 1)),
                                                   kFileFormatWav, 1, 8000, 1.0f);
  ASSERT_GT(next, 0);
  if (c.plays) {
    EXPECT_GT(first, 0);
    // A file that plays takes exactly one id, so the next start gets the following one.
    EXPECT_EQ(next, first + 1);
    EXPECT_EQ(mixer_->playout_source_count(), 2u);
  } else {
    EXPECT_EQ(first, -1);
    // A refused file must leave no source behind: the only one in the mix is the good file started
    // after it.
    EXPECT_EQ(mixer_->playout_source_count(), 1u);
  }
}

// Headerless 16-bit little-endian samples: the WAV file less its 44 bytes.
std::string RawPcm(size_t samples) {
  // The tone is always generated for 16 kHz, so its pitch is right only when the samples are read
  // as 16-kHz mono. Read in any other format, they serve just for duration or refusal.
  return vela::testing::WavBytes(vela::testing::MakeTone(700, 0.3, 16000, samples), 16000).substr(44);
}
// Here the tone is generated at the rate the format code will name, which makes its pitch
// checkable.
std::string RawTone(int rate, size_t samples) {
  return vela::testing::WavBytes(vela::testing::MakeTone(500, 0.3, rate, samples), rate).substr(44);
}
// A 500 Hz tone in both channels.
std::string StereoWav(int rate, size_t frames) {
  std::vector<int16_t> stereo;
  // Each mono sample is written twice, left then right. The frame count is per channel, so 1600
  // frames at 8 kHz last 200 ms although 3200 values are stored.
  for (int16_t v : vela::testing::MakeTone(500, 0.3, rate, frames)) stereo.insert(stereo.end(), {v, v});
  return vela::testing::WavBytes(stereo, rate, 2);
}
std::string MonoWav(int rate, size_t samples) {
  return vela::testing::WavBytes(vela::testing::MakeTone(500, 0.3, rate, samples), rate, 1);
}
// A 16-kHz mono WAV file with its header changed at |offset|.
std::string PatchedWav(size_t offset, uint32_t value, int bytes) {
  std::string wav = MonoWav(16000, 1600);
  // WAV header fields are little-endian, so the lowest byte goes first: PatchedWav(16, 14, 4)
  // writes 14, 0, 0, 0 to offsets 16 to 19. The sample data stays untouched.
  for (int i = 0; i < bytes; ++i) wav[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return wav;
}
std::string Ilbc(int frame_ms) {
  // 2400 samples at 8 kHz are 300 ms, a whole number of frames in both modes: 15 of 20 ms or 10 of
  // 30 ms.
  return vela::testing::IlbcFileBytes(vela::testing::MakeTone(500, 0.3, 8000, 2400), frame_ms);
}

// A new row is picked up by both format tests. Durations follow from the stored values:
// wav_stereo_44k holds 8820 values in 2 channels, so 4410 frames at 44100 Hz, or 100 ms. Its mono
// tone is read as interleaved stereo, which is why tone_hz stays 0 there; pcm_48k_stereo is the
// same case with 9600 values.
const FormatCase kFormatCases[] = {
        FormatCase{"wav", kFileFormatWav, 1,
                   [] { return vela::testing::WavBytes(vela::testing::MakeTone(300, 0.3, 16000, 1600), 16000, 1); },
                   true, 100, 300},
        FormatCase{"wav_stereo_44k", kFileFormatWav, 0,
                   [] { return vela::testing::WavBytes(vela::testing::MakeTone(300, 0.3, 44100, 8820), 44100, 2); },
                   true, 100},
        FormatCase{"wav_8k", kFileFormatWav, 1, [] { return MonoWav(8000, 800); }, true, 100, 500},
        FormatCase{"wav_32k", kFileFormatWav, 1, [] { return MonoWav(32000, 6400); }, true, 200, 500},
        FormatCase{"wav_48k", kFileFormatWav, 1, [] { return MonoWav(48000, 4800); }, true, 100, 500},
        FormatCase{"wav_8k_stereo", kFileFormatWav, 2, [] { return StereoWav(8000, 1600); }, true, 200, 500},
        FormatCase{"wav_48k_stereo", kFileFormatWav, 2, [] { return StereoWav(48000, 4800); }, true, 100, 500},
        // A size past the end (a streamed recording): what is there plays.
        FormatCase{"wav_long_declared", kFileFormatWav, 1,
                   [] {
                     return vela::testing::WavBytes(vela::testing::MakeTone(300, 0.3, 16000, 1600), 16000, 1, 16,
                                    1 << 30);
                   },
                   true, 100, 300},
        FormatCase{"wav_no_channels", kFileFormatWav, 1,
                   [] { return vela::testing::WavBytes(std::vector<int16_t>(800, 0), 16000, 0); }, false},
        FormatCase{"wav_64_channels", kFileFormatWav, 1,
                   [] { return vela::testing::WavBytes(std::vector<int16_t>(6400, 0), 16000, 64); }, false},
        FormatCase{"wav_rate_0", kFileFormatWav, 1,
                   [] { return vela::testing::WavBytes(std::vector<int16_t>(800, 0), 0, 1); }, false},
        // The format chunk's size (offset 16) past the end, or too short.
        FormatCase{"wav_fmt_size_past_end", kFileFormatWav, 1, [] { return PatchedWav(16, 0x7fffffff, 4); },
                   false},
        FormatCase{"wav_fmt_size_short", kFileFormatWav, 1, [] { return PatchedWav(16, 14, 4); }, false},
        // Format tag 3 (offset 20), 32 bits (offset 34).
        FormatCase{"wav_float",
                   kFileFormatWav, 1,
                   [] {
                     std::string wav = PatchedWav(20, 3, 2);
                     wav[34] = 32;
                     return wav;
                   },
                   false},
        FormatCase{"wav_8_bit", kFileFormatWav, 1,
                   [] { return vela::testing::WavBytes(std::vector<int16_t>(800, 0), 16000, 1, 8); }, false},
        FormatCase{"wav_odd_rate", kFileFormatWav, 1,
                   [] { return vela::testing::WavBytes(std::vector<int16_t>(800, 0), 11025, 1); }, false},
        FormatCase{"not_a_wav", kFileFormatWav, 1, [] { return std::string("hello"); }, false},
        FormatCase{"missing", kFileFormatWav, 1, nullptr, false},
        FormatCase{"pcm_16k", kFileFormatPcm16kHz, 1, [] { return RawPcm(1600); }, true, 100, 700},
        FormatCase{"pcm_48k_stereo", kFileFormatPcm48kHz, 2, [] { return RawPcm(9600); }, true, 100},
        FormatCase{"pcm_8k", kFileFormatPcm8kHz, 1, [] { return RawTone(8000, 1600); }, true, 200, 500},
        FormatCase{"pcm_32k", kFileFormatPcm32kHz, 1, [] { return RawTone(32000, 3200); }, true, 100, 500},
        FormatCase{"pcm_48k", kFileFormatPcm48kHz, 1, [] { return RawTone(48000, 4800); }, true, 100, 500},
        FormatCase{"pcm_three_channels", kFileFormatPcm8kHz, 3, [] { return RawPcm(800); }, false},
        FormatCase{"ilbc_20", kFileFormatCompressed, 1, [] { return Ilbc(20); }, true, 300, 500},
        FormatCase{"ilbc_30", kFileFormatCompressed, 1, [] { return Ilbc(30); }, true, 300, 500},
        FormatCase{"ilbc_wrong_magic", kFileFormatCompressed, 1,
                   [] { return "#!iLBC40\n" + Ilbc(30).substr(9); }, false},
        FormatCase{"ilbc_truncated_frame", kFileFormatCompressed, 1,
                   [] {
                     const std::string file = Ilbc(20);
                     // Ten bytes are less than one 38-byte frame of the 20 ms mode, so the file
                     // ends in a partial frame.
                     return file.substr(0, file.size() - 10);
                   },
                   false},
        FormatCase{"ilbc_magic_only", kFileFormatCompressed, 1, [] { return std::string("#!iLBC20\n"); }, false},
        FormatCase{"compressed_not_ilbc", kFileFormatCompressed, 1, [] { return RawPcm(800); }, false},
        FormatCase{"preencoded", kFileFormatPreencoded, 1, [] { return RawPcm(800); }, false},
        FormatCase{"unknown_code", 11, 1, [] { return RawPcm(800); }, false}};

// The names become parts of test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Formats, DeviceCtlFileFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each file that plays, alone in the mix, plays for its duration within one
// block, at its pitch, and ends once.
TEST_F(DeviceCtlFilesTest, PlayingFormatsLastTheirDurationAtTheirPitch) {
  for (const FormatCase& c : kFormatCases) {
    // Besides skipping the refusals, this keeps c.bytes() from being called on the row whose
    // function is null.
    if (!c.plays) continue;
    SCOPED_TRACE(c.name);
    const int32_t id = ctl_->StartPlayingAudioFile(Write(c.name, c.bytes()), c.format, c.channels, 16000, 1.0f);
    ASSERT_GT(id, 0);
    // The observer collects ends over the whole loop, so each case compares with the count from
    // before its own playback.
    const size_t ended_before = observer_->ended().size();
    std::vector<int16_t> played;
    int blocks = 0;
    // One block per turn, so the block that met the end is known exactly. The limit of 1000
    // blocks, 10 s of audio, ends the loop when no notice comes, and the assertion after it then
    // fails.
    while (observer_->ended().size() == ended_before && blocks < 1000) {
      const auto block = Pull(1);
      played.insert(played.end(), block.begin(), block.end());
      ++blocks;
    }
    ASSERT_EQ(observer_->ended().size(), ended_before + 1);
    EXPECT_EQ(observer_->ended().back(), id);
    // The block that found the end played nothing.
    EXPECT_NEAR((blocks - 1) * 10, c.duration_ms, 10);
    if (c.tone_hz > 0) {
      // Cuts off the silent last block, so that only the sounding part is measured: 11 blocks
      // shrink to 4800 samples.
      played.resize(static_cast<size_t>(blocks - 1) * 480);
      EXPECT_NEAR(vela::testing::FindDominantTone(played, 48000).frequency_hz, c.tone_hz, c.tone_hz * 0.02);
    }
    Pull(3);
    EXPECT_EQ(observer_->ended().size(), ended_before + 1) << "one end message";
    // Held, silent, until stopped.
    EXPECT_EQ(mixer_->playout_source_count(), 1u);
    // An ended file is still a source, so it has to be stopped for the next case to be alone in
    // the mix.
    EXPECT_EQ(ctl_->StopPlayingAudioFile(id), 0);
    EXPECT_EQ(mixer_->playout_source_count(), 0u);
  }
}

TEST_F(DeviceCtlFilesTest, DeviceTestTogglesInEarMonitoringOnce) {
  EXPECT_EQ(ctl_->StopRecordingDeviceTest(), 0);  // none running
  EXPECT_EQ(ctl_->StartRecordingDeviceTest(), 0);
  EXPECT_TRUE(transport_->InEarMonitoringEnabled());
  // The test is already running, so this start changes nothing, and the single stop below is
  // enough to switch monitoring off again.
  EXPECT_EQ(ctl_->StartRecordingDeviceTest(), 0);
  EXPECT_EQ(ctl_->StopRecordingDeviceTest(), 0);
  EXPECT_FALSE(transport_->InEarMonitoringEnabled());
}

TEST_F(DeviceCtlFilesTest, ProcessingSwitchesAnswerWhatTheModuleDid) {
  // Throws away the calls recorded during SetUp, so that the list checked below holds only those
  // made here.
  module_->TakeLog();
  EXPECT_EQ(ctl_->SetBuiltInAudioProcessingConfig(1), 0);
  // The failure lasts: both calls after this line get -1, and the control has to pass that answer
  // on.
  module_->Fail("BypassBuiltInAudioProcessing", -1);
  EXPECT_EQ(ctl_->SetBuiltInAudioProcessingConfig(2), -1);
  // 7 is neither 1 nor 2, so the configured default decides. It is off in an empty configuration,
  // hence the 0 in the third logged call.
  EXPECT_EQ(ctl_->SetBuiltInAudioProcessingConfig(7), -1);
  EXPECT_THAT(module_->TakeLog(),
              ElementsAre("BypassBuiltInAudioProcessing(0)", "BypassBuiltInAudioProcessing(1)",
                          "BypassBuiltInAudioProcessing(0)"));
  // No hardware echo canceller: -1, and the software one is left alone.
  EXPECT_EQ(ctl_->EnableHardwareAec(true), -1);
  EXPECT_EQ(ctl_->StartCaptureSpeakerOutput(), -1);
  EXPECT_EQ(ctl_->StopCaptureSpeakerOutput(), -1);
}

}  // namespace
}  // namespace zuv::base
