/*
 * Drives EngineAudioIo through its public calls and checks what arrives at fakes standing where
 * the SDK objects would be. The fake sources keep copies of the blocks they get, while the fake
 * registry and custom device write each call down as a string with its arguments, so one expected
 * list fixes both order and values. The fixture gives the FakeSdk away to the object under test
 * but keeps a raw pointer to it, through which a test swaps devices or makes creation fail. Pump
 * and callback tests use real threads and real time, so they compare counts within bounds and wait
 * with deadlines.
 */
#include "src/publish/engine_audio_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/audio_transport/customized_audio_device.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "src/publish/engine_audio_controls.h"
#include "src/publish/engine_audio_rawdata_impl.h"
#include "src/publish/publish_test_fakes.h"
#include "testing/common/log_lines.h"
#include "testing/scripted_device_ctl/scripted_device_ctl.h"

namespace vela::rtc {
namespace {

using zuv::base::AudioDataObserver;
using zuv::base::RawAudioDataObserver;

// One 10 ms block as the source got it.
struct Block {
  // Counts one channel, while pcm holds the interleaved values of all channels: 480 here with 2
  // channels means 960 values in pcm.
  unsigned int samples_per_channel;
  unsigned int channels;
  int rate;
  std::vector<int16_t> pcm;
};

// Stands in for the external source on both the capture and the render side. The full switch lets
// a test make it refuse blocks.
class FakeSource : public zuv::base::ExternalAudioSource {
 public:
  int PushAudio(const int16_t* samples, unsigned int samples_per_channel, unsigned int, unsigned int channels,
                int sample_rate, uint16_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The samples are copied because the pointer belongs to the pushing code, which may reuse that
    // memory for its next block.
    blocks.push_back({samples_per_channel, channels, sample_rate,
                      std::vector<int16_t>(samples, samples + samples_per_channel * channels)});
    return 0;
  }
  bool IsBufferFull(int frames) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps the number of blocks asked about, so a test can check that a push asks for everything
    // it is about to deliver, not for one block at a time.
    asked.push_back(frames);
    return full;
  }
  // These return fixed answers and record nothing, so no test can tell whether they were called.
  int SetParams(int, int, int) override { return 0; }
  int SetVolume(unsigned int) override { return 0; }
  webrtc::AudioMixer::Source::AudioFrameInfo GetAudioFrameWithInfo(int, webrtc::AudioFrame*) override {
    return webrtc::AudioMixer::Source::AudioFrameInfo::kMuted;
  }
  int GetSourceId() override { return 1; }
  int GetSampleRate() override { return 48000; }
  zuv::base::ExternalAudioMixerSource* mixer_source() override { return nullptr; }

  // Guards blocks and asked inside the methods. Tests read both fields without it, which holds as
  // long as the pushes are made on the test's own thread.
  std::mutex mutex;
  std::vector<Block> blocks;
  std::vector<int> asked;
  bool full = false;
};

// Keeps an ordered log of calls next to the sinks registered at the moment, so a test can check
// the history as well as the resulting state.
class FakeRegistry : public AudioDataObserver {
 public:
  int32_t RegisterAudioDataObserver(int32_t type, RawAudioDataObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("register:" + std::to_string(type));
    // A second registration of the same type replaces the first, so the map holds one sink per
    // type.
    observers[type] = observer;
    return 0;
  }
  int32_t UnRegisterAudioDataObserver(int32_t type) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("unregister:" + std::to_string(type));
    observers.erase(type);
    return 0;
  }
  int32_t UpdateAudioDataObserverConfig(int32_t type, int64_t format, int32_t mode) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The packed format is taken apart again for the log: "config:3:16000:1:1" is code 3, 16000
    // Hz, one channel, mode 1. A wrong packing shows as a wrong rate or channel count.
    calls.push_back("config:" + std::to_string(type) + ":" + std::to_string(zuv::base::AudioDataFormatRate(format)) +
                    ":" + std::to_string(zuv::base::AudioDataFormatChannels(format)) + ":" + std::to_string(mode));
    return config_result;
  }
  void AddRemoteAudioSourceSsrcUid(uint32_t, const std::string&) override {}
  void RemoveRemoteAudioSourceSsrcUid(uint32_t) override {}

  RawAudioDataObserver* observer(int32_t type) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = observers.find(type);
    // Null means that nothing is registered for the type.
    return it == observers.end() ? nullptr : it->second;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<int32_t, RawAudioDataObserver*> observers;
  int32_t config_result = 0;
};

// Records the calls in order and mirrors the render state in one flag. The pump thread calls it
// while the test thread reads it, hence the mutex and the atomics.
class FakeCustomDevice : public zuv::base::CustomizedAudioDeviceImpl {
 public:
  // The base gets null for both arguments; the overrides below do not call back into it.
  FakeCustomDevice() : CustomizedAudioDeviceImpl(nullptr, nullptr) {}
  int StartCustomCapture() override { return Add("StartCustomCapture"); }
  int StopCustomCapture() override { return Add("StopCustomCapture"); }
  int StartCustomRender() override {
    render = true;
    return Add("StartCustomRender");
  }
  int StopCustomRender() override {
    render = false;
    return Add("StopCustomRender");
  }
  int DeliverRecordedData(const void* samples, unsigned int spc, unsigned int bytes, unsigned int channels,
                          int rate, uint16_t) override {
    // The last field is the first sample of the block. With counting samples it shows where the
    // block starts: 320 for the second 10 ms of 16 kHz stereo, 160 samples times 2 channels.
    Add("Deliver:" + std::to_string(spc) + ":" + std::to_string(bytes) + ":" + std::to_string(channels) + ":" +
        std::to_string(rate) + ":" + std::to_string(static_cast<const int16_t*>(samples)[0]));
    return deliver_result;
  }
  int RequestPlayoutData(void* samples, unsigned int spc, unsigned int bytes, unsigned int channels,
                         int rate) override {
    // Counted even when logging is off. Pump tests switch the logging off so that the string list
    // does not grow with each pull.
    pulls++;
    if (pulls_logged)
      Add("Request:" + std::to_string(spc) + ":" + std::to_string(bytes) + ":" + std::to_string(channels) + ":" +
          std::to_string(rate));
    // On failure the buffer stays untouched, so zeros seen after a failed pull must have been
    // written by PullCustomAudioRenderFrame.
    if (request_result == 0) {
      auto* s = static_cast<int16_t*>(samples);
      for (unsigned int i = 0; i < spc * channels; ++i) s[i] = fill;
    }
    return request_result;
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    // rfind with position 0 can match just at the start, which makes it a prefix test; each match
    // adds 1. "Request:160:2:2:16000" counts the pulls of that exact shape.
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<int> pulls{0};
  std::atomic<bool> render{false};
  // The results and switches that the pump thread reads are atomic because tests change them while
  // it may be running. deliver_result is plain: pushes come from the test thread.
  std::atomic<bool> pulls_logged{true};
  int deliver_result = 0;
  std::atomic<int> request_result{0};
  int16_t fill = 7;

 private:
  // Returns 0 so that an override can record and answer in one statement. It takes the mutex
  // itself, so a caller must not hold it already.
  int Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    return 0;
  }
};

// Owned by the EngineAudioIo under test. The device pointers lead to objects of the fixture, and
// setting one to null plays an SDK that lacks that object.
class FakeSdk : public EngineAudioIoSdk {
 public:
  bool HasFactory() override { return has_factory; }
  zuv::base::DeviceCtl* DeviceCtl() override { return device; }
  zuv::base::ExternalAudioSource* CreateExternalAudioSource(int sample_rate) override {
    // Noted before the refusal, so created_rates counts attempts. An unchanged size proves that a
    // call was refused before it asked for a source.
    created_rates.push_back(sample_rate);
    if (refuse_create)
      return nullptr;
    // Sources stay here until the FakeSdk itself goes. DestroyExternalAudioSource just notes the
    // pointer, so a test can still read the blocks of a source that was switched off.
    sources.push_back(std::make_unique<FakeSource>());
    return sources.back().get();
  }
  void DestroyExternalAudioSource(zuv::base::ExternalAudioSource* source) override { destroyed.push_back(source); }
  zuv::base::AudioDataObserver* AudioDataObserver() override { return registry; }
  zuv::base::CustomizedAudioDeviceImpl* CustomAudioDevice() override { return custom; }

  bool has_factory = true;
  bool refuse_create = false;
  zuv::base::DeviceCtl* device = nullptr;
  zuv::base::AudioDataObserver* registry = nullptr;
  zuv::base::CustomizedAudioDeviceImpl* custom = nullptr;
  std::vector<int> created_rates;
  std::vector<std::unique_ptr<FakeSource>> sources;
  std::vector<zuv::base::ExternalAudioSource*> destroyed;
};

// Counts frames of all kinds in one counter. A test can hang its own code on the playback callback
// to act from inside a delivery.
class NullObserver : public RtcEngineAudioFrameObserver {
 public:
  void OnRemoteUserAudioFrame(const char*, RtcEngineAudioFrame&) override { ++frames; }
  void OnPlaybackAudioFrame(RtcEngineAudioFrame& f) override {
    ++frames;
    // An empty std::function throws when called, so it is tested first.
    if (on_playback)
      on_playback(f);
  }
  void OnCapturedAudioFrame(RtcEngineAudioFrame&) override { ++frames; }
  void OnProcessCapturedAudioFrame(RtcEngineAudioFrame&) override { ++frames; }
  void OnPublishAudioFrame(RtcEngineAudioFrame&) override { ++frames; }
  // Atomic because frames can arrive on an audio thread while the test thread reads the count.
  std::atomic<int> frames{0};
  std::function<void(RtcEngineAudioFrame&)> on_playback;
};

// Counting samples: sample i of a stream holds (i mod 30000), so any lost,
// repeated or shifted sample shows.
std::vector<int16_t> Counting(size_t from, size_t n) {
  std::vector<int16_t> v(n);
  // The wrap at 30000 keeps values inside int16_t, whose largest is 32767. Counting(29999, 2)
  // gives 29999 and 0.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((from + i) % 30000);
  return v;
}

// The frame points into pcm and owns nothing, so the vector must outlive the frame and must not be
// resized while it is in use. channels must not be 0.
RtcEngineAudioFrame FrameOf(std::vector<int16_t>& pcm, int rate, int channels) {
  RtcEngineAudioFrame f;
  f.bytesPerSample = 2;
  f.samplesPerSec = rate;
  f.channels = channels;
  // samples counts one channel: 640 values with 2 channels are 320 samples, 20 ms at 16 kHz.
  f.samples = static_cast<int32_t>(pcm.size() / channels);
  f.buffer = pcm.data();
  return f;
}

class AudioIoTest : public ::testing::Test {
 protected:
  AudioIoTest() {
    // Tests start outside a call, since enabling custom capture or render is refused during one.
    host_->in_call = false;
    auto sdk = std::make_unique<FakeSdk>();
    sdk_ = sdk.get();
    sdk_->device = &device_;
    sdk_->registry = &registry_;
    sdk_->custom = &custom_;
    // From here io_ owns the FakeSdk, and sdk_ is valid just as long as io_ lives.
    io_ = std::make_unique<EngineAudioIo>(host_, audio_, std::move(sdk));
  }
  // io_ goes while the fakes are still alive, because its destructor stops the pump and
  // unregisters codes through them.
  ~AudioIoTest() override { io_.reset(); }

  void SetInCall(bool in_call) {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->in_call = in_call;
  }
  // The index counts sources in the order they were made, including those switched off since. at()
  // throws if there is no such source.
  FakeSource& Source(size_t i = 0) { return *sdk_->sources.at(i); }

  // Declaration order matters: host_ is built from log_, and audio_ from host_.
  std::shared_ptr<PublishCallLog> log_ = std::make_shared<PublishCallLog>();
  std::shared_ptr<FakePublishHost> host_ = std::make_shared<FakePublishHost>(log_);
  std::shared_ptr<EngineAudioControls> audio_ = std::make_shared<EngineAudioControls>(host_);
  vela::testing::ScriptedDeviceCtl device_;
  FakeRegistry registry_;
  FakeCustomDevice custom_;
  FakeSdk* sdk_ = nullptr;
  std::unique_ptr<EngineAudioIo> io_;
};

// Pushes of any length come out as whole 10 ms blocks, in order and without
// a lost or repeated sample; what is under 10 ms waits for the next push.
TEST_F(AudioIoTest, ExternalPushesComeOutAsTenMsBlocks) {
  // Traced for the first case: 25 ms at 48 kHz is 1200 samples, two blocks of 480 with 240 left
  // over. The next 5 ms brings 240 more, which completes the third block and leaves nothing.
  const struct {
    const char* name;
    int rate;
    int channels;
    std::vector<int> pushes_ms_x10;  // push lengths in 0.1 ms
    std::vector<size_t> blocks_after;  // blocks delivered after each push
    size_t kept;                       // samples (all channels) left at the end
  } cases[] = {
      {"48k mono 25+5 ms", 48000, 1, {250, 50}, {2, 3}, 0},
      {"48k mono 25 ms", 48000, 1, {250}, {2}, 240},
      {"16k stereo 1 s", 16000, 2, {10000}, {100}, 0},
      {"44.1k stereo 30+10 ms", 44100, 2, {300, 100}, {3, 4}, 0},
      {"44.1k stereo 5 ms x3", 44100, 2, {50, 50, 50}, {0, 0, 1}, 438},
      {"8k mono 2.5 ms x4", 8000, 1, {25, 25, 25, 25}, {0, 0, 0, 1}, 0},
      {"32k mono empty push", 32000, 1, {0, 100}, {0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes a new source, so its blocks start empty and the source to look at is the
    // last one.
    ASSERT_EQ(io_->SetExternalAudioSource(true, c.rate, c.channels), 0);
    FakeSource& source = *sdk_->sources.back();
    size_t at = 0;
    for (size_t i = 0; i < c.pushes_ms_x10.size(); ++i) {
      // Divided before the channels are multiplied in, so a push holds whole samples for each
      // channel. 5 ms of 44.1 kHz is 220 samples, 440 values in stereo; three pushes give 1320,
      // one block takes 882 and 438 stay.
      const size_t n = static_cast<size_t>(c.rate) * c.pushes_ms_x10[i] / 10000 * c.channels;
      auto pcm = Counting(at, n);
      at += n;
      RtcEngineAudioFrame frame = FrameOf(pcm, c.rate, c.channels);
      ASSERT_EQ(io_->PushExternalAudioFrame(&frame), 0);
      // blocks_after is a running total, not the number this push added.
      EXPECT_EQ(source.blocks.size(), c.blocks_after[i]) << "after push " << i;
    }
    EXPECT_EQ(io_->external_buffered(), c.kept);
    size_t next = 0;
    for (const Block& b : source.blocks) {
      EXPECT_EQ(b.samples_per_channel, static_cast<unsigned int>(c.rate / 100));
      EXPECT_EQ(b.channels, static_cast<unsigned int>(c.channels));
      EXPECT_EQ(b.rate, c.rate);
      // Each block must go on exactly where the one before ended, so a gap, a repeat or a swapped
      // order fails here.
      EXPECT_EQ(b.pcm, Counting(next, b.pcm.size()));
      next += b.pcm.size();
    }
    ASSERT_EQ(io_->SetExternalAudioSource(false, 0, 0), 0);
    // Switching the side off throws the leftover away; the kept count therefore had to be read
    // before.
    EXPECT_EQ(io_->external_buffered(), 0u);
  }
}

// A source that cannot take the blocks: 17236225, the frame dropped and the
// buffer kept, so the same frame can be pushed again.
TEST_F(AudioIoTest, FullSourceRefusesThePushAndKeepsTheBuffer) {
  ASSERT_EQ(io_->SetExternalAudioSource(true, 48000, 1), 0);
  // Half a block: nothing is delivered and 240 samples wait in the buffer.
  auto first = Counting(0, 240);
  RtcEngineAudioFrame f1 = FrameOf(first, 48000, 1);
  ASSERT_EQ(io_->PushExternalAudioFrame(&f1), 0);
  Source().full = true;
  // With the 240 waiting this makes 1440 samples, exactly three blocks of 480, which is the number
  // the source is asked about and the log names.
  auto second = Counting(240, 1200);
  RtcEngineAudioFrame f2 = FrameOf(second, 48000, 1);
  vela::testing::LineRecorder log;
  EXPECT_EQ(io_->PushExternalAudioFrame(&f2), EngineAudioIo::kExternalBufferFull);
  EXPECT_EQ(log.Count("PushExternalAudioFrame, buffer overflow, need deliver 10ms_data nums: 3"), 1u);
  EXPECT_EQ(Source().asked.back(), 3);
  EXPECT_TRUE(Source().blocks.empty());
  // Still the 240 from the first push. Had the refused frame been added, pushing it again would
  // repeat its samples.
  EXPECT_EQ(io_->external_buffered(), 240u);
  Source().full = false;
  ASSERT_EQ(io_->PushExternalAudioFrame(&f2), 0);
  ASSERT_EQ(Source().blocks.size(), 3u);
  // The first block joins both pushes, 240 samples from each. The third runs from 960 to 1439, the
  // end of the second push.
  EXPECT_EQ(Source().blocks[0].pcm, Counting(0, 480));
  EXPECT_EQ(Source().blocks[2].pcm, Counting(960, 480));
  EXPECT_EQ(io_->external_buffered(), 0u);
}

// A push of another rate or channel count cannot complete the rest of the
// last one: the rest is dropped and the new format's blocks start clean.
TEST_F(AudioIoTest, AnotherFormatDropsTheRestOfTheLastPush) {
  ASSERT_EQ(io_->SetExternalAudioSource(true, 48000, 1), 0);
  // 15 ms: one block goes out and 240 samples stay behind.
  auto mono = Counting(0, 720);
  RtcEngineAudioFrame f1 = FrameOf(mono, 48000, 1);
  ASSERT_EQ(io_->PushExternalAudioFrame(&f1), 0);
  EXPECT_EQ(io_->external_buffered(), 240u);
  // 20 ms of 16 kHz stereo, 320 samples per channel, so two blocks of 320 values. Starting at 1000
  // sets them apart from the mono samples.
  auto stereo = Counting(1000, 320 * 2);
  RtcEngineAudioFrame f2 = FrameOf(stereo, 16000, 2);
  ASSERT_EQ(io_->PushExternalAudioFrame(&f2), 0);
  // One mono block from the first push and two stereo blocks from the second.
  ASSERT_EQ(Source().blocks.size(), 3u);
  EXPECT_EQ(Source().blocks[1].rate, 16000);
  EXPECT_EQ(Source().blocks[1].channels, 2u);
  // Starts at 1000, so none of the 240 leftover mono samples got in front.
  EXPECT_EQ(Source().blocks[1].pcm, Counting(1000, 320));
  EXPECT_EQ(Source().blocks[2].pcm, Counting(1320, 320));
  EXPECT_EQ(io_->external_buffered(), 0u);
}

// Enabling and disabling each side: the device control's calls, the
// microphone-less capture, creation failures, the playout wish of the
// render side.
TEST_F(AudioIoTest, SettingUpAndTearingDownEachSide) {
  // Without a microphone the capture is started before the source is added and stopped after the
  // source is removed; with microphones the capture is left alone.
  const struct {
    const char* name;
    int microphones;
    std::vector<std::string> enable_calls;
    std::vector<std::string> disable_calls;
  } cases[] = {
      {"no microphone", 0,
       {"RecordingDevices()", "StartExternalSourceAudioCapture()", "AddExternalAudioSource()"},
       {"RecordingDevices()", "RemoveExternalAudioSource()", "StopExternalSourceAudioCapture()"}},
      {"two microphones", 2, {"RecordingDevices()", "AddExternalAudioSource()"},
       {"RecordingDevices()", "RemoveExternalAudioSource()"}},
  };
  const std::vector<std::string> names = {"RecordingDevices", "StartExternalSourceAudioCapture",
                                          "StopExternalSourceAudioCapture", "AddExternalAudioSource",
                                          "RemoveExternalAudioSource"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<vela::testing::ScriptedDeviceCtl::Device> mics;
    for (int i = 0; i < c.microphones; ++i) mics.push_back({"mic" + std::to_string(i), "id" + std::to_string(i)});
    device_.SetRecordingDevices(mics);
    device_.ClearCalls();
    ASSERT_EQ(io_->SetExternalAudioSource(true, 16000, 1), 0);
    EXPECT_EQ(device_.CallsOf(names), c.enable_calls);
    EXPECT_EQ(sdk_->created_rates.back(), 16000);
    device_.ClearCalls();
    ASSERT_EQ(io_->SetExternalAudioSource(false, 0, 0), 0);
    EXPECT_EQ(device_.CallsOf(names), c.disable_calls);
    // The source handed back must be the very one that was made for this side.
    EXPECT_EQ(sdk_->destroyed.back(), sdk_->sources.back().get());
    auto pcm = Counting(0, 160);
    RtcEngineAudioFrame frame = FrameOf(pcm, 16000, 1);
    vela::testing::LineRecorder log;
    // A valid frame, so the refusal comes from the missing source and not from the frame check.
    EXPECT_EQ(io_->PushExternalAudioFrame(&frame), -1);
    EXPECT_EQ(log.Count("PushExternalAudioFrame failed, external_audio_source_: "), 1u);
  }

  // Refusals: no factory, a rate or channel count the sources do not take,
  // a source that cannot be made.
  sdk_->has_factory = false;
  {
    vela::testing::LineRecorder log;
    EXPECT_EQ(io_->SetExternalAudioSource(true, 48000, 1), -1);
    EXPECT_EQ(io_->SetExternalAudioRender(true, 48000, 1), -1);
    EXPECT_EQ(log.Count("SetExternalAudioSource zuv_factory_ null"), 1u);
    EXPECT_EQ(log.Count("SetExternallAudioRender zuv_factory_ null"), 1u);
  }
  sdk_->has_factory = true;
  // These refusals have to come before a source is asked for, so the number of attempts must not
  // move.
  const size_t made = sdk_->created_rates.size();
  for (auto [rate, channels] : std::vector<std::pair<int, int>>{{0, 1}, {22050, 1}, {96000, 2}, {48000, 0}, {48000, 3}}) {
    EXPECT_EQ(io_->SetExternalAudioSource(true, rate, channels), -1) << rate << "/" << channels;
    EXPECT_EQ(io_->SetExternalAudioRender(true, rate, channels), -1) << rate << "/" << channels;
  }
  EXPECT_EQ(sdk_->created_rates.size(), made);
  // Rate and channels are valid here; the failure comes from the creation itself.
  sdk_->refuse_create = true;
  EXPECT_EQ(io_->SetExternalAudioSource(true, 48000, 1), -1);
  sdk_->refuse_create = false;

  // The render side: playout wished while it is on; switched off it stops
  // the playout outside a call only.
  for (bool in_call : {false, true}) {
    SCOPED_TRACE(in_call ? "in a call" : "outside a call");
    SetInCall(in_call);
    device_.ClearCalls();
    ASSERT_EQ(io_->SetExternalAudioRender(true, 48000, 2), 0);
    EXPECT_TRUE(audio_->playout_started());
    EXPECT_TRUE(audio_->external_render());
    EXPECT_EQ(device_.CallCount("AddExternalAudioRenderSource"), 1);
    // 1920 stereo values are 960 samples per channel, 20 ms, hence two blocks at the source.
    auto pcm = Counting(0, 1920);
    RtcEngineAudioFrame frame = FrameOf(pcm, 48000, 2);
    ASSERT_EQ(io_->PushExternalAudioRenderFrame(&frame), 0);
    EXPECT_EQ(sdk_->sources.back()->blocks.size(), 2u);
    ASSERT_EQ(io_->SetExternalAudioRender(false, 0, 0), 0);
    EXPECT_EQ(device_.CallCount("RemoveExternalAudioRenderSource"), 1);
    EXPECT_FALSE(audio_->external_render());
    // Outside a call switching the render off ends the playout; in a call the playout stays on.
    EXPECT_EQ(audio_->playout_started(), in_call);
    EXPECT_EQ(io_->render_buffered(), 0u);
  }
}

// Application audio outside what the sources and devices take: -1 with a
// log line, and nothing reaches a source or device; the pull leaves the
// buffer alone.
TEST_F(AudioIoTest, BadFramesAreRefusedBeforeAnySdkObjectSeesThem) {
  SetInCall(false);
  // Both external sides and both custom sides are switched on first, so a refusal below can come
  // just from the frame.
  ASSERT_EQ(io_->SetExternalAudioSource(true, 48000, 1), 0);
  ASSERT_EQ(io_->SetExternalAudioRender(true, 48000, 1), 0);
  ASSERT_EQ(io_->EnableCustomAudioCapture(true), 0);
  ASSERT_EQ(io_->EnableCustomAudioRender(true), 0);
  // Something buffered on both external sides, which must stay.
  auto part = Counting(0, 100);
  // 100 samples are less than a block of 480, so they wait in the buffers and no source sees them.
  RtcEngineAudioFrame partial = FrameOf(part, 48000, 1);
  ASSERT_EQ(io_->PushExternalAudioFrame(&partial), 0);
  ASSERT_EQ(io_->PushExternalAudioRenderFrame(&partial), 0);
  // Drops the start calls made above, so that an empty log later means no bad frame reached the
  // device.
  custom_.calls.clear();

  // Large enough for the longest case, 48001 stereo samples or 96002 values. The value 99 shows up
  // any write, even zero-filling.
  std::vector<int16_t> pcm(96000 * 2 + 2, 99);
  const struct {
    // Cases are built from an otherwise valid frame. The 22050 and 96000 ones carry 10 ms of
    // samples, so the rate alone is what refuses them.
    const char* name;
    int rate;
    int channels;
    int bytes;
    int samples;
    bool null_buffer;
    bool null_frame;
  } cases[] = {
      {"null frame", 48000, 1, 2, 480, false, true},
      {"null buffer", 48000, 1, 2, 480, true, false},
      {"rate 0", 0, 1, 2, 480, false, false},
      {"rate 99", 99, 1, 2, 480, false, false},
      {"rate 22050", 22050, 1, 2, 220, false, false},
      {"rate 96000", 96000, 1, 2, 960, false, false},
      {"channels 0", 48000, 0, 2, 480, false, false},
      {"channels 3", 48000, 3, 2, 480, false, false},
      {"samples -1", 48000, 1, 2, -1, false, false},
      {"samples above one second", 48000, 2, 2, 48001, false, false},
      {"bytesPerSample 1", 48000, 1, 1, 480, false, false},
      {"bytesPerSample 4", 48000, 2, 4, 480, false, false},
  };
  using Op = int (EngineAudioIo::*)(RtcEngineAudioFrame*);
  const std::pair<const char*, Op> ops[] = {
      {"PushExternalAudioFrame", &EngineAudioIo::PushExternalAudioFrame},
      {"PushExternalAudioRenderFrame", &EngineAudioIo::PushExternalAudioRenderFrame},
      {"PushCustomAudioCaptureFrame", &EngineAudioIo::PushCustomAudioCaptureFrame},
      {"PullCustomAudioRenderFrame", &EngineAudioIo::PullCustomAudioRenderFrame},
  };
  for (const auto& [op_name, op] : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << op_name << ": " << c.name);
      RtcEngineAudioFrame frame;
      frame.samplesPerSec = c.rate;
      frame.channels = c.channels;
      frame.bytesPerSample = c.bytes;
      frame.samples = c.samples;
      frame.buffer = c.null_buffer ? nullptr : pcm.data();
      vela::testing::LineRecorder log;
      EXPECT_EQ(((*io_).*op)(c.null_frame ? nullptr : &frame), -1);
      // Exactly one line, starting with the name of the call the application made, which shows
      // that the shared check gets the right name.
      EXPECT_EQ(log.Count(std::string(op_name) + " refused"), 1u);
    }
  }
  EXPECT_EQ(sdk_->sources[0]->blocks.size(), 0u);
  EXPECT_EQ(sdk_->sources[1]->blocks.size(), 0u);
  EXPECT_EQ(io_->external_buffered(), 100u);
  EXPECT_EQ(io_->render_buffered(), 100u);
  EXPECT_TRUE(custom_.Calls().empty());
  // The pull must not zero-fill here: a frame that fails the check gives no buffer or length to
  // rely on.
  for (int16_t s : pcm) ASSERT_EQ(s, 99);

  // No samples is a valid push that delivers nothing.
  RtcEngineAudioFrame empty;
  // samples and buffer keep their defaults. With zero samples the check for whole blocks passes,
  // as 0 % 480 is 0, and the loop over blocks does not run.
  empty.samplesPerSec = 48000;
  empty.channels = 1;
  empty.bytesPerSample = 2;
  EXPECT_EQ(io_->PushExternalAudioFrame(&empty), 0);
  EXPECT_EQ(io_->PushCustomAudioCaptureFrame(&empty), 0);
  EXPECT_EQ(io_->PullCustomAudioRenderFrame(&empty), 0);
}

// Custom capture and render: refused in a call (the flag unchanged), off,
// or without a device; whole 10 ms blocks to the device with 2 bytes per
// sample of one channel; a failed pull zero-fills.
TEST_F(AudioIoTest, CustomCaptureAndRender) {
  // 640 values, 320 per channel, so both the push and the pull handle two blocks of 160.
  std::vector<int16_t> pcm = Counting(0, 320 * 2);
  RtcEngineAudioFrame frame = FrameOf(pcm, 16000, 2);  // 20 ms stereo

  SetInCall(true);
  vela::testing::LineRecorder log;
  EXPECT_EQ(io_->EnableCustomAudioCapture(true), -1);
  EXPECT_EQ(io_->EnableCustomAudioRender(true), -1);
  EXPECT_EQ(log.Count("EnableCustomAudioCapture error, is in call"), 1u);
  EXPECT_EQ(log.Count("EnableCustomAudioRender error, is in call"), 1u);
  EXPECT_FALSE(audio_->custom_capture());
  EXPECT_FALSE(audio_->custom_render());
  EXPECT_EQ(io_->PushCustomAudioCaptureFrame(&frame), -1);
  EXPECT_EQ(io_->PullCustomAudioRenderFrame(&frame), -1);
  for (int16_t s : pcm) ASSERT_EQ(s, 0) << "a failed pull zero-fills";
  const std::vector<int16_t> counting = Counting(0, 320 * 2);
  // Copied into the same storage rather than assigned as a new vector, so frame.buffer still
  // points at the samples.
  std::copy(counting.begin(), counting.end(), pcm.begin());

  SetInCall(false);
  // No device: enabling succeeds and sets the flag, yet the push is refused. Enabling again once
  // the device is there is what starts the capture on it.
  sdk_->custom = nullptr;
  ASSERT_EQ(io_->EnableCustomAudioCapture(true), 0);
  EXPECT_TRUE(audio_->custom_capture());
  EXPECT_EQ(io_->PushCustomAudioCaptureFrame(&frame), -1);
  sdk_->custom = &custom_;
  ASSERT_EQ(io_->EnableCustomAudioCapture(true), 0);
  ASSERT_EQ(io_->PushCustomAudioCaptureFrame(&frame), 0);
  EXPECT_EQ(custom_.Calls(), (std::vector<std::string>{"StartCustomCapture", "Deliver:160:2:2:16000:0",
                                                       "Deliver:160:2:2:16000:320"}));
  // 15 ms is no whole number of blocks.
  RtcEngineAudioFrame odd = FrameOf(pcm, 16000, 2);
  // 240 samples make one and a half blocks of 160, so the frame is refused before the device gets
  // its first half.
  odd.samples = 240;
  EXPECT_EQ(io_->PushCustomAudioCaptureFrame(&odd), -1);
  custom_.deliver_result = -1;
  EXPECT_EQ(io_->PushCustomAudioCaptureFrame(&frame), -1);
  ASSERT_EQ(io_->EnableCustomAudioCapture(false), 0);
  EXPECT_EQ(custom_.Count("StopCustomCapture"), 1);
  EXPECT_EQ(io_->PushCustomAudioCaptureFrame(&frame), -1);

  ASSERT_EQ(io_->EnableCustomAudioRender(true), 0);
  EXPECT_TRUE(custom_.render.load());
  ASSERT_EQ(io_->PullCustomAudioRenderFrame(&frame), 0);
  EXPECT_EQ(custom_.Count("Request:160:2:2:16000"), 2);
  // 7 is the fake's fill value; finding it throughout shows that both blocks were written, each at
  // its own offset.
  for (int16_t s : pcm) ASSERT_EQ(s, 7);
  custom_.request_result = -1;
  EXPECT_EQ(io_->PullCustomAudioRenderFrame(&frame), -1);
  // The buffer still held 7 from the last pull, so these zeros come from the failed one.
  for (int16_t s : pcm) ASSERT_EQ(s, 0);
  ASSERT_EQ(io_->EnableCustomAudioRender(false), 0);
  EXPECT_FALSE(custom_.render.load());
}

// Every set bit of 0x01..0x10 registers its code; no bit or a bit above
// 0x10 is refused and registers nothing.
TEST_F(AudioIoTest, PositionBitsRegisterEachCode) {
  // 0x21 holds the valid bit 0 as well, yet nothing is registered: a mask is taken whole or
  // refused whole.
  const struct {
    unsigned int position;
    int result;
    std::vector<std::string> calls;
  } cases[] = {
      {0x01, 0, {"register:0"}},
      {0x03, 0, {"register:0", "register:1"}},
      {0x10, 0, {"register:4"}},
      {0x1F, 0, {"register:0", "register:1", "register:2", "register:3", "register:4"}},
      {0x00, -1, {}},
      {0x20, -1, {}},
      {0x21, -1, {}},
      {0xFFFFFFFF, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "position " << c.position);
    registry_.calls.clear();
    vela::testing::LineRecorder log;
    EXPECT_EQ(io_->EnableAudioFrameObserver(true, c.position), c.result);
    EXPECT_EQ(registry_.Calls(), c.calls);
    EXPECT_EQ(log.Count("EnableAudioFrameObserver refused"), c.result != 0 ? 1u : 0u);
  }
  // The sink behind each code is the object's own raw_data, not an observer of the application.
  EXPECT_EQ(registry_.observer(2), &io_->raw_data());
  registry_.calls.clear();
  // 0x06 is bits 1 and 2. The case 0x1F had registered all five codes, so 0, 3 and 4 remain for
  // Release.
  EXPECT_EQ(io_->EnableAudioFrameObserver(false, 0x06), 0);
  EXPECT_EQ(registry_.Calls(), (std::vector<std::string>{"unregister:1", "unregister:2"}));

  // Release takes the sink out of every code still registered.
  registry_.calls.clear();
  io_->Release();
  EXPECT_EQ(registry_.Calls(), (std::vector<std::string>{"unregister:0", "unregister:3", "unregister:4"}));

  sdk_->registry = nullptr;
  EXPECT_EQ(io_->EnableAudioFrameObserver(true, 0x01), -1);
}

// The configured form: rate index and channels checked, the format and mode
// set for every code, also when disabling; the registry's refusal returned.
TEST_F(AudioIoTest, ObserverConfigurationTable) {
  // Position 0x08 is bit 3, hence code 3 in the expected strings. The index picks the rate, so
  // index 3 gives 44100; index 5 is already past the table. Mode 2 ends up as 0, since 1 alone
  // means read-write.
  const struct {
    int index;
    int channels;
    int mode;
    int result;
    const char* config_call;  // null: none
  } cases[] = {
      {0, 1, 0, 0, "config:3:8000:1:0"},   {1, 1, 1, 0, "config:3:16000:1:1"},
      {2, 2, 0, 0, "config:3:32000:2:0"},  {3, 2, 1, 0, "config:3:44100:2:1"},
      {4, 2, 2, 0, "config:3:48000:2:0"},  {7, 1, 0, -1, nullptr},
      {-1, 1, 0, -1, nullptr},             {5, 1, 0, -1, nullptr},
      {4, 0, 0, -1, nullptr},              {4, 3, 0, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index << " channels " << c.channels);
    registry_.calls.clear();
    RtcEngineAudioFrameObserverConfig config;
    config.sampleRate = c.index;
    config.channels = c.channels;
    config.mode = c.mode;
    EXPECT_EQ(io_->EnableAudioFrameObserver(true, 0x08, config), c.result);
    if (c.config_call)
      EXPECT_EQ(registry_.Calls(), (std::vector<std::string>{"register:3", c.config_call}));
    else
      EXPECT_TRUE(registry_.Calls().empty());
  }
  registry_.calls.clear();
  RtcEngineAudioFrameObserverConfig config;
  config.sampleRate = 1;
  config.channels = 1;
  // 0x11 is codes 0 and 4. Both are unregistered before the first one is configured.
  EXPECT_EQ(io_->EnableAudioFrameObserver(false, 0x11, config), 0);
  EXPECT_EQ(registry_.Calls(), (std::vector<std::string>{"unregister:0", "unregister:4", "config:0:16000:1:0",
                                                         "config:4:16000:1:0"}));
  registry_.config_result = -1;
  // The registration itself succeeds here; what comes back is the registry's answer to the
  // configuration.
  EXPECT_EQ(io_->EnableAudioFrameObserver(true, 0x01, config), -1);
  EXPECT_EQ(io_->EnableAudioFrameObserver(true, 0x20, config), -1);
}

// Without a playout device the first observer starts the pump, which pulls
// 10 ms of 48 kHz stereo every 10 ms; clearing stops it and the custom
// render it started. With a playout device there is no pump.
TEST_F(AudioIoTest, PlayoutPumpRunsWithoutAPlayoutDevice) {
  NullObserver observer;
  custom_.pulls_logged = false;
  device_.SetPlayoutDevices({});
  ASSERT_EQ(io_->RegisterAudioFrameObserver(&observer), 0);
  ASSERT_TRUE(io_->pump_running());
  EXPECT_TRUE(custom_.render.load());
  // Reset after the start, so the count covers the 300 ms below and little else.
  custom_.pulls = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int pulls = custom_.pulls.load();
  // 300 ms at one pull per 10 ms is about 30. The bounds leave room for a busy machine but still
  // catch a pump that runs at half or double speed.
  EXPECT_GE(pulls, 20);
  EXPECT_LE(pulls, 35);
  // A second observer leaves the one pump running.
  NullObserver other;
  ASSERT_EQ(io_->RegisterAudioFrameObserver(&other), 0);
  // StartPump returned early for the second observer, so the render was started once.
  EXPECT_EQ(custom_.Count("StartCustomRender"), 1);
  ASSERT_EQ(io_->RegisterAudioFrameObserver(nullptr), 0);
  EXPECT_FALSE(io_->pump_running());
  EXPECT_FALSE(custom_.render.load());
  const int after = custom_.pulls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Clearing joined the pump thread, so the count cannot move any more.
  EXPECT_EQ(custom_.pulls.load(), after);

  // Only the entry that follows the server's default is no device either.
  const struct {
    // Two entries count as a real device without being looked at; a single entry is checked for
    // the guid of the server's default.
    std::vector<vela::testing::ScriptedDeviceCtl::Device> devices;
    bool pump;
  } lists[] = {
      {{{"spk", "spk"}}, false},
      {{{"default: spk", "default"}, {"spk", "spk"}}, false},
      {{{"default: ", "default"}}, true},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.devices.size());
    device_.SetPlayoutDevices(list.devices);
    ASSERT_EQ(io_->RegisterAudioFrameObserver(&observer), 0);
    EXPECT_EQ(io_->pump_running(), list.pump);
    ASSERT_EQ(io_->RegisterAudioFrameObserver(nullptr), 0);
  }
}

// The application's own custom render is never stopped by clearing the
// observers, whether it was on before the pump started or came on while it
// ran; while it is on the pump does not pull (the application does).
TEST_F(AudioIoTest, ClearingNeverStopsTheApplicationsCustomRender) {
  NullObserver observer;
  custom_.pulls_logged = false;
  device_.SetPlayoutDevices({});
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "render on before the pump" : "render on while the pump runs");
    if (before) {
      ASSERT_EQ(io_->EnableCustomAudioRender(true), 0);
    }
    // With the render already on, StartPump does not claim it. In the other order the pump has
    // started the render, and the call below hands it to the application.
    ASSERT_EQ(io_->RegisterAudioFrameObserver(&observer), 0);
    ASSERT_TRUE(io_->pump_running());
    if (!before) {
      ASSERT_EQ(io_->EnableCustomAudioRender(true), 0);
    }
    // Gives a pull that was under way when the render was switched on time to finish before the
    // counter is reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    custom_.pulls = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(custom_.pulls.load(), 0);
    // Compared with the count after clearing, so stops from an earlier round do not matter.
    const int stops = custom_.Count("StopCustomRender");
    ASSERT_EQ(io_->RegisterAudioFrameObserver(nullptr), 0);
    EXPECT_FALSE(io_->pump_running());
    EXPECT_EQ(custom_.Count("StopCustomRender"), stops);
    EXPECT_TRUE(custom_.render.load());
    // No pump runs any more, so switching the render off really stops it on the device.
    ASSERT_EQ(io_->EnableCustomAudioRender(false), 0);
    EXPECT_FALSE(custom_.render.load());
  }
  // Custom render switched off while the pump runs: the pump keeps it for
  // itself and stops it when cleared.
  ASSERT_EQ(io_->EnableCustomAudioRender(true), 0);
  ASSERT_EQ(io_->RegisterAudioFrameObserver(&observer), 0);
  // The pump is running, so this passes the render to the pump instead of stopping it, and the
  // pump starts pulling again.
  ASSERT_EQ(io_->EnableCustomAudioRender(false), 0);
  EXPECT_TRUE(custom_.render.load());
  custom_.pulls = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(custom_.pulls.load(), 0);
  ASSERT_EQ(io_->RegisterAudioFrameObserver(nullptr), 0);
  EXPECT_FALSE(custom_.render.load());
}

// Registering or clearing from inside a callback returns at once; what it
// means for the pump follows on the control queue.
TEST_F(AudioIoTest, ObserverChangesFromInsideACallbackReturnAtOnce) {
  device_.SetPlayoutDevices({});
  NullObserver observer;
  NullObserver late;
  std::atomic<int> step{0};
  std::promise<bool> returned;
  observer.on_playback = [&](RtcEngineAudioFrame&) {
    // The body runs for the first frame alone; a promise can be set just once, and a second
    // set_value would throw.
    if (step.exchange(1) != 0)
      return;
    const auto start = std::chrono::steady_clock::now();
    // The pump already runs, so the posted start changes nothing; the posted stop after it ends
    // the pump.
    io_->RegisterAudioFrameObserver(&late);
    io_->RegisterAudioFrameObserver(nullptr);
    // Measures both calls together. Waiting for the device control or joining the pump in the
    // callback could go over the 100 ms.
    returned.set_value(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100));
  };
  ASSERT_EQ(io_->RegisterAudioFrameObserver(&observer), 0);
  ASSERT_TRUE(io_->pump_running());
  ASSERT_EQ(io_->EnableAudioFrameObserver(true, EngineAudioIo::kPositionPlayback), 0);
  // A playback frame on an audio thread of its own.
  std::vector<int16_t> pcm(960);
  custom_.pulls_logged = false;
  // launch::async forces a thread of its own; a deferred task would not run until get() and the
  // wait for the result would time out.
  auto deliver = std::async(std::launch::async, [&] {
    io_->raw_data().OnAudioData(3, pcm.data(), 480, 2, 2, 48000);
  });
  auto result = returned.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  deliver.get();
  // The observer list is cleared inside the callback itself. Only the pump's stop is left to the
  // control queue, so that is what the loop below waits for.
  EXPECT_EQ(io_->raw_data().observer_count(), 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (io_->pump_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(io_->pump_running());
  io_->raw_data().OnAudioData(3, pcm.data(), 480, 2, 2, 48000);
  // late was added and cleared within one callback, so neither the frame under way nor the one
  // after it may reach it.
  EXPECT_EQ(late.frames.load(), 0);
}

}  // namespace
}  // namespace vela::rtc
