// AudioDataObserverImpl and its proxies: the formats it takes and refuses,
// what an observer receives, read-write changes carried back into the path,
// remote audio only for mapped SSRCs, registration with the transport.
#include "sdk/base/audio_transport/audio_data_observer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config_test_util.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "rtc_base/thread.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"

namespace zuv::base {
namespace {

using vela::media::testing::LogCapture;

class RawRecorder : public RawAudioDataObserver {
 public:
  explicit RawRecorder(float scale = 1.0f) : scale_(scale) {}
  void OnAudioData(int32_t type, int16_t* samples, size_t spc, size_t, size_t channels,
                   int rate) override {
    Keep(type, samples, spc, channels, rate, "");
  }
  void OnAudioDataWithUid(int32_t type, int16_t* samples, size_t spc, size_t, size_t channels,
                          int rate, const std::string& uid) override {
    Keep(type, samples, spc, channels, rate, uid);
  }
  void Keep(int32_t type, int16_t* samples, size_t spc, size_t channels, int rate,
            const std::string& uid) {
    for (size_t i = 0; i < spc * channels; ++i)
      samples[i] = static_cast<int16_t>(samples[i] * scale_);
    std::lock_guard<std::mutex> lock(mutex);
    calls++;
    last_type = type;
    last_spc = spc;
    last_channels = channels;
    last_rate = rate;
    last_uid = uid;
    first = samples[0];
  }
  std::mutex mutex;
  float scale_;
  int calls = 0;
  int32_t last_type = -1;
  size_t last_spc = 0, last_channels = 0;
  int last_rate = 0;
  std::string last_uid;
  int16_t first = 0;
};

std::vector<int16_t> Block(int rate, size_t channels, int16_t value) {
  return std::vector<int16_t>(static_cast<size_t>(rate / 100) * channels, value);
}

TEST(AudioDataObserverFormatTest, FormatsTakenAndRefused) {
  struct Case {
    int32_t channels, rate;
    bool taken;
  };
  const Case cases[] = {{1, 22050, false}, {1, 16000, true},  {0, 48000, false},
                        {9, 48000, false}, {1000, 8000, false}, {8, 96000, true},
                        {8, 192000, false},  // 15360 samples: more than one frame holds
                        {4, 192000, true},  {2, 44100, true},  {-1, 48000, false},
                        {2, 0, false}};
  AudioDataObserverProxy proxy(kAudioDataCaptured);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.rate));
    LogCapture log(rtc::LS_WARNING);
    EXPECT_EQ(proxy.UpdateConfig(MakeAudioDataFormat(c.channels, c.rate), kAudioDataReadOnly),
              c.taken ? 0 : -1);
    EXPECT_EQ(log.Lines().size(), c.taken ? 0u : 1u);
    EXPECT_EQ(proxy.enabled(), c.taken);
  }
  EXPECT_EQ(AudioDataFormatChannels(MakeAudioDataFormat(3, 44100)), 3);
  EXPECT_EQ(AudioDataFormatRate(MakeAudioDataFormat(3, 44100)), 44100);
}

TEST(AudioDataObserverProxyTest, RefusedFormatStopsDeliveryUntilOneIsTaken) {
  AudioDataObserverProxy proxy(kAudioDataCaptured);
  RawRecorder observer;
  proxy.SetObserver(&observer);
  auto block = Block(16000, 1, 100);
  // The default format (2, 48000): a mono 16 kHz block arrives as 480 x 2.
  proxy.OnData(block.data(), 160, 2, 1, 16000);
  EXPECT_EQ(observer.last_spc, 480u);
  EXPECT_EQ(observer.last_channels, 2u);
  EXPECT_EQ(observer.last_rate, 48000);

  {
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(proxy.UpdateConfig(MakeAudioDataFormat(1, 22050), kAudioDataReadOnly), -1);
    EXPECT_TRUE(log.Contains("UpdateAudioDataObserverConfig: sample rate : 22050"));
  }
  proxy.OnData(block.data(), 160, 2, 1, 16000);
  EXPECT_EQ(observer.calls, 1);
  ASSERT_EQ(proxy.UpdateConfig(MakeAudioDataFormat(1, 16000), kAudioDataReadOnly), 0);
  auto stereo = Block(48000, 2, 300);
  proxy.OnData(stereo.data(), 480, 4, 2, 48000);
  EXPECT_EQ(observer.calls, 2);
  EXPECT_EQ(observer.last_spc, 160u);
  EXPECT_EQ(observer.last_channels, 1u);
  {
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(proxy.UpdateConfig(MakeAudioDataFormat(0, 48000), kAudioDataReadWrite), -1);
    EXPECT_TRUE(log.Contains("UpdateAudioDataObserverConfig: channels : 0"));
  }
  // Eight channels at 48 kHz: 480 x 8.
  ASSERT_EQ(proxy.UpdateConfig(MakeAudioDataFormat(8, 48000), kAudioDataReadOnly), 0);
  proxy.OnData(stereo.data(), 480, 4, 2, 48000);
  EXPECT_EQ(observer.last_spc, 480u);
  EXPECT_EQ(observer.last_channels, 8u);
  EXPECT_EQ(observer.first, 300);
}

TEST(AudioDataObserverProxyTest, ReadWriteChangesReachThePath) {
  AudioDataObserverProxy proxy(kAudioDataPublish);
  RawRecorder halve(0.5f);
  proxy.SetObserver(&halve);
  // Read-only: the block is left alone.
  auto block = Block(48000, 2, 1000);
  proxy.OnData(block.data(), 480, 4, 2, 48000);
  EXPECT_EQ(block, Block(48000, 2, 1000));
  // Read-write in the block's format: the observer works on the block.
  ASSERT_EQ(proxy.UpdateConfig(MakeAudioDataFormat(2, 48000), kAudioDataReadWrite), 0);
  proxy.OnData(block.data(), 480, 4, 2, 48000);
  EXPECT_EQ(block, Block(48000, 2, 500));
  // Read-write in another format: converted there and back.
  ASSERT_EQ(proxy.UpdateConfig(MakeAudioDataFormat(1, 48000), kAudioDataReadWrite), 0);
  proxy.OnData(block.data(), 480, 4, 2, 48000);
  EXPECT_EQ(block[100], 250);
  EXPECT_EQ(block[101], 250);
  // A mode that is neither delivers nothing.
  ASSERT_EQ(proxy.UpdateConfig(MakeAudioDataFormat(2, 48000), 7), 0);
  const int calls = halve.calls;
  proxy.OnData(block.data(), 480, 4, 2, 48000);
  EXPECT_EQ(halve.calls, calls);
}

TEST(AudioDataObserverImplTest, RegistersWithTheTransportAndMapsRemoteSources) {
  class NullEngine : public webrtc::AudioTransport {
   public:
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                    int32_t, uint32_t, bool, uint32_t&) override {
      return 0;
    }
    int32_t NeedMorePlayData(size_t spc, size_t, size_t ch, uint32_t, void* s, size_t& out,
                             int64_t*, int64_t*) override {
      std::fill_n(static_cast<int16_t*>(s), spc * ch, int16_t{800});
      out = spc * ch;
      return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
  } engine;
  auto mixer = rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create());
  auto transport = std::make_shared<AudioTransportImpl2>(&engine, mixer, nullptr);
  auto worker = rtc::Thread::Create();
  ASSERT_TRUE(worker->Start());
  RawRecorder played, remote;
  {
    AudioDataObserverImpl observers(transport, worker.get());
    EXPECT_EQ(observers.RegisterAudioDataObserver(kAudioDataPlayback, &played), 0);
    EXPECT_EQ(observers.RegisterAudioDataObserver(9, &played), 0);  // nothing
    EXPECT_EQ(observers.UpdateAudioDataObserverConfig(9, MakeAudioDataFormat(0, 1), 0), 0);
    std::vector<int16_t> out(960);
    size_t n = 0;
    int64_t elapsed = 0, ntp = 0;
    ASSERT_EQ(transport->NeedMorePlayData(480, 4, 2, 48000, out.data(), n, &elapsed, &ntp), 0);
    EXPECT_EQ(played.calls, 1);
    EXPECT_EQ(played.last_type, kAudioDataPlayback);
    EXPECT_EQ(played.first, 800);

    // Capture taps, converted to the observer's format.
    RawRecorder captured;
    ASSERT_EQ(observers.UpdateAudioDataObserverConfig(kAudioDataCaptured,
                                                      MakeAudioDataFormat(1, 16000),
                                                      kAudioDataReadOnly),
              0);
    observers.RegisterAudioDataObserver(kAudioDataCaptured, &captured);
    auto block = Block(48000, 2, 1200);
    uint32_t level = 0;
    ASSERT_EQ(transport->RecordedDataIsAvailable(block.data(), 480, 4, 2, 48000, 0, 0, 0, false,
                                                 level),
              0);
    EXPECT_EQ(captured.calls, 1);
    EXPECT_EQ(captured.last_spc, 160u);
    EXPECT_EQ(captured.last_channels, 1u);
    // A 44.1 kHz device block, to 48 kHz.
    ASSERT_EQ(observers.UpdateAudioDataObserverConfig(kAudioDataCaptured,
                                                      MakeAudioDataFormat(1, 48000),
                                                      kAudioDataReadOnly),
              0);
    auto cd = Block(44100, 1, 1200);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(transport->RecordedDataIsAvailable(cd.data(), 441, 2, 1, 44100, 0, 0, 0, false,
                                                   level),
                0);
    EXPECT_EQ(captured.calls, 4);
    EXPECT_EQ(captured.last_spc, 480u);
    observers.UnRegisterAudioDataObserver(kAudioDataCaptured);

    // Type 4: only SSRCs mapped to a user id.
    EXPECT_EQ(observers.RegisterAudioDataObserver(kAudioDataRemote, &remote), 0);
    class Remote : public webrtc::AudioMixer::Source {
     public:
      explicit Remote(int ssrc) : ssrc_(ssrc) {}
      AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
        std::vector<int16_t> d(static_cast<size_t>(rate / 100), 50);
        frame->UpdateFrame(0, d.data(), d.size(), rate, webrtc::AudioFrame::kNormalSpeech,
                           webrtc::AudioFrame::kVadActive, 1);
        return AudioFrameInfo::kNormal;
      }
      int Ssrc() const override { return ssrc_; }
      int PreferredSampleRate() const override { return 48000; }

     private:
      int ssrc_;
    } mapped(11), unmapped(22);
    ASSERT_TRUE(mixer->AddSource(&mapped));
    ASSERT_TRUE(mixer->AddSource(&unmapped));
    observers.AddRemoteAudioSourceSsrcUid(11, "first");
    observers.AddRemoteAudioSourceSsrcUid(11, "alice");  // replaces
    webrtc::AudioFrame mix;
    mixer->Mix(2, &mix);
    EXPECT_EQ(remote.calls, 1);
    EXPECT_EQ(remote.last_uid, "alice");
    EXPECT_EQ(remote.last_type, kAudioDataRemote);
    observers.RemoveRemoteAudioSourceSsrcUid(11);
    mixer->Mix(2, &mix);
    EXPECT_EQ(remote.calls, 1);
    observers.AddRemoteAudioSourceSsrcUid(11, "alice");
    EXPECT_EQ(observers.UnRegisterAudioDataObserver(kAudioDataRemote), 0);
    mixer->Mix(2, &mix);
    EXPECT_EQ(remote.calls, 1);
    mixer->RemoveSource(&mapped);
    mixer->RemoveSource(&unmapped);
  }
  // Gone: the transport calls nobody.
  std::vector<int16_t> out(960);
  size_t n = 0;
  int64_t elapsed = 0, ntp = 0;
  ASSERT_EQ(transport->NeedMorePlayData(480, 4, 2, 48000, out.data(), n, &elapsed, &ntp), 0);
  EXPECT_EQ(played.calls, 1);
  worker->Stop();
}

}  // namespace
}  // namespace zuv::base

namespace zuv::base {
namespace {

// Read-write through another rate: the round trip keeps the tone, scaled.
TEST(AudioDataObserverProxyTest, ReadWriteRoundTripThroughAnotherRate) {
  for (int rate : {44100, 16000, 48000}) {
    SCOPED_TRACE(rate);
    AudioDataObserverProxy proxy(kAudioDataPublish);
    RawRecorder halve(0.5f);
    proxy.SetObserver(&halve);
    ASSERT_EQ(proxy.UpdateConfig(MakeAudioDataFormat(1, rate == 48000 ? 16000 : 48000),
                                 kAudioDataReadWrite),
              0);
    const size_t spc = static_cast<size_t>(rate / 100);
    double in_energy = 0, out_energy = 0;
    size_t phase = 0;
    for (int b = 0; b < 60; ++b) {
      std::vector<int16_t> block(spc);
      for (size_t i = 0; i < spc; ++i, ++phase)
        block[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440.0 * phase / rate));
      if (b >= 20)
        for (int16_t v : block) in_energy += static_cast<double>(v) * v;
      proxy.OnData(block.data(), spc, 2, 1, rate);
      if (b >= 20)
        for (int16_t v : block) out_energy += static_cast<double>(v) * v;
    }
    EXPECT_NEAR(10 * std::log10(out_energy / in_energy), -6.02, 0.5);
  }
}

}  // namespace
}  // namespace zuv::base
