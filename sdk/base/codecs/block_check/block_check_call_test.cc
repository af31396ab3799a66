// The blocked-call watchdog on loopback calls between two dependency
// factories: an encoder made by the caller's factory blocks once for 1.5 s,
// and the watchdog held for the caller's configuration reports it once; calls
// that never block report nothing. The block outlasts the encode's 500 ms by
// ten of the watchdog's 100 ms checks, so a check thread that a loaded
// machine wakes late still finds it.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/codecs/block_check/function_block_check.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/pc_factory_call_test_util.h"
#include "testing/streams/capture/stream_call.h"

namespace zuv::base {
namespace {

using call_test::WaitUntil;
using vela::media::FunctionBlockCheck;
using vela::media::FunctionInfo;
using vela::media::MvxConfig;
using vela::media::WebrtcStatistics;
using namespace std::chrono_literals;

// The initialiser runs during static initialisation, so the environment is registered before the
// tests start. gtest takes ownership of it, and the pointer only gives the registration somewhere
// to happen.
const auto* const kQuietConsole =
    ::testing::AddGlobalTestEnvironment(new call_test::QuietConsole(vela::base::LogSeverity::kError));

// Encoders of the engine's built-in factory; the next Encode after Arm()
// sleeps for the armed time first.
class BlockingEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  // The counter is shared with each encoder made later, so a test can arm a block while the call
  // is already running.
  explicit BlockingEncoderFactory(std::shared_ptr<std::atomic<int>> block_ms) : block_ms_(std::move(block_ms)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return builtin_->GetSupportedFormats();
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    return std::make_unique<Encoder>(builtin_->CreateVideoEncoder(format), block_ms_);
  }

 private:
  class Encoder : public webrtc::VideoEncoder {
   public:
    Encoder(std::unique_ptr<webrtc::VideoEncoder> encoder, std::shared_ptr<std::atomic<int>> block_ms)
        : encoder_(std::move(encoder)), block_ms_(std::move(block_ms)) {}
    int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
      return encoder_->InitEncode(codec, settings);
    }
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
      return encoder_->RegisterEncodeCompleteCallback(callback);
    }
    int32_t Release() override { return encoder_->Release(); }
    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
      // exchange(0) reads the armed time and disarms it in one atomic step, so storing 1500 gives
      // one sleep of 1.5 s even if several encoders share the counter. Zero skips the sleep. The
      // sleep sits inside Encode, where a caller sees it as a slow codec.
      if (const int ms = block_ms_->exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return encoder_->Encode(frame, types);
    }
    void SetRates(const RateControlParameters& parameters) override { encoder_->SetRates(parameters); }
    EncoderInfo GetEncoderInfo() const override { return encoder_->GetEncoderInfo(); }

   private:
    const std::unique_ptr<webrtc::VideoEncoder> encoder_;
    const std::shared_ptr<std::atomic<int>> block_ms_;
  };

  const std::unique_ptr<webrtc::VideoEncoderFactory> builtin_ = webrtc::CreateBuiltinVideoEncoderFactory();
  const std::shared_ptr<std::atomic<int>> block_ms_;
};

// The lambda holds its own reference to the counter, so each factory it makes later works on the
// same one. Caller and callee get the same counter too; the test adds a local track on the
// caller's side only, so that is the side that encodes.
PcFactoryEnvironment CallEnvironment(std::shared_ptr<std::atomic<int>> block_ms) {
  PcFactoryEnvironment env = call_test::LoopbackCallEnvironment();
  env.encoded_frame_encoder_factory = [block_ms] { return std::make_unique<BlockingEncoderFactory>(block_ms); };
  return env;
}

// Each side gets a configuration of its own, because the watchdog finds the registry for a blocked
// call by the configuration's identity. One shared configuration would leave a single link, that
// of the last Hold.
std::shared_ptr<MvxConfig> CheckingConfig() {
  auto config = std::make_shared<MvxConfig>();
  config->WithLock([](MvxConfig& c) { c.video_codec_config_.checkCodecBlock = true; });
  return config;
}

class BlockCheckCallTest : public ::testing::Test {
 protected:
  // Both holds come before the call starts, so the first codec calls already find a running
  // watchdog. If an assertion fails here, gtest skips the test body but still runs TearDown.
  void SetUp() override {
    caller_config_ = CheckingConfig();
    callee_config_ = CheckingConfig();
    // The encoded-frame path takes the environment's encoder factory.
    caller_ = PeerConnectionDependencyFactory::Create(1, true, caller_config_, CallEnvironment(block_ms_));
    callee_ = PeerConnectionDependencyFactory::Create(1, false, callee_config_, CallEnvironment(block_ms_));
    ASSERT_TRUE(caller_ && callee_);
    // What each side's conference client does at join.
    FunctionBlockCheck::Hold(caller_config_, caller_registry_);
    // The second hold finds the instance and its check loop in place: it raises the count to two
    // and links the callee's configuration to the callee's registry.
    FunctionBlockCheck::Hold(callee_config_, callee_registry_);
    source_ = vela::media::SyntheticVideoSource::Create(320, 240, 30);
    source_->Start();
    media_ = caller_->CreateLocalMediaStream("checked-stream");
    media_->AddTrack(caller_->CreateLocalVideoTrack("checked-video", source_.get()));
    call_ = std::make_unique<testing::StreamCall>(*caller_, *callee_, testing::StreamCall::Options{});
    ASSERT_TRUE(call_->Start(*media_));
    ASSERT_TRUE(call_->WaitConnected(15000)) << call_->error();
  }
  // The null checks matter when SetUp stopped early. Releases without a matching hold are then
  // harmless, since Release returns at a count of zero.
  void TearDown() override {
    if (call_) call_->Stop();
    if (source_) source_->Stop();
    // What each client does at leave; the last one ends the watchdog.
    FunctionBlockCheck::Release();
    // The count goes from two to one and then to zero, and this second release deletes the
    // instance, which the null check below confirms.
    FunctionBlockCheck::Release();
    EXPECT_EQ(FunctionBlockCheck::GetInstance(), nullptr);
  }

  size_t Warnings() { return log_.LinesContaining("has been blocked!").size(); }

  vela::base::CapturingLogSink log_;
  // Declared after log_, whose address it takes, so it is destroyed first and the sink outlives
  // its registration.
  vela::base::ScopedLogSink scoped_{&log_, vela::base::LogSeverity::kWarning};
  const std::shared_ptr<std::atomic<int>> block_ms_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<MvxConfig> caller_config_;
  std::shared_ptr<MvxConfig> callee_config_;
  // The watchdog keeps only weak references to registries and configurations, so the fixture has
  // to own both for as long as events are expected.
  const std::shared_ptr<WebrtcStatistics> caller_registry_ = std::make_shared<WebrtcStatistics>();
  const std::shared_ptr<WebrtcStatistics> callee_registry_ = std::make_shared<WebrtcStatistics>();
  std::unique_ptr<PeerConnectionDependencyFactory> caller_;
  std::unique_ptr<PeerConnectionDependencyFactory> callee_;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> source_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_;
  std::unique_ptr<testing::StreamCall> call_;
};

TEST_F(BlockCheckCallTest, AnEncodeBlockedOnceIsReportedOnceOnTheCallersRegistry) {
  // Ten received frames show that the encoder is set up and running. Finding no warning at that
  // point ties the later one to the armed block.
  ASSERT_TRUE(WaitUntil(10s, [&] { return call_->received().counters().size() >= 10; }));
  EXPECT_EQ(Warnings(), 0u);
  // With a limit of 500 ms, the first check more than 500 ms after the call was listed removes the
  // entry and warns. The checks in the remaining second or so of the sleep no longer find it.
  block_ms_->store(1500);
  ASSERT_TRUE(log_.WaitFor("has been blocked!", 5000));
  // Several more checks and frames after the encoder came back.
  const size_t frames = call_->received().counters().size();
  // Fifteen frames at 30 a second take about half a second, time for several more checks that
  // could wrongly repeat the warning.
  ASSERT_TRUE(WaitUntil(10s, [&] { return call_->received().counters().size() >= frames + 15; }));
  const std::vector<std::string> warned = log_.LinesContaining("has been blocked!");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("FunctionInfo{instance:0x"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(", info:encode, timestamp:"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(", timeout:500, type:Video Encoder} has been blocked!"), std::string::npos) << warned[0];
  // The event text is the entry's info, "encode", with "_blocked" appended by the watchdog.
  const std::vector<vela::media::StatsEvent> events =
      vela::media::CollectEvents(*caller_registry_, "video_codec_state", "shared");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "exception");
  EXPECT_NE(events[0].text.find("\"attr_state_description\":\"encode_blocked\""), std::string::npos)
      << events[0].text;
  // Both sides share one watchdog, so an empty callee registry shows that the event followed the
  // configuration carried in the entry.
  EXPECT_TRUE(vela::media::CollectEvents(*callee_registry_, "video_codec_state", "shared").empty());
}

// A minute of encoding and decoding at 30 frames a second, every call
// listed and none reported.
TEST_F(BlockCheckCallTest, AMinuteOfNormalCodingReportsNothing) {
  // These totals belong to the process and are not reset with the watchdog, so the test compares
  // differences from a starting value.
  const uint64_t encodes = FunctionBlockCheck::listed(FunctionInfo::kVideoEncoder);
  const uint64_t decodes = FunctionBlockCheck::listed(FunctionInfo::kVideoDecoder);
  std::this_thread::sleep_for(60s);
  EXPECT_EQ(Warnings(), 0u);
  // A minute at 30 frames a second gives about 1800 frames; the bound of 1000 leaves room for a
  // slow start or a loaded machine.
  EXPECT_GT(call_->received().counters().size(), 1000u);
  EXPECT_GT(FunctionBlockCheck::listed(FunctionInfo::kVideoEncoder) - encodes, 1000u);
  EXPECT_GT(FunctionBlockCheck::listed(FunctionInfo::kVideoDecoder) - decodes, 1000u);
  EXPECT_TRUE(vela::media::CollectEvents(*caller_registry_, "video_codec_state", "shared").empty());
  EXPECT_TRUE(vela::media::CollectEvents(*callee_registry_, "video_codec_state", "shared").empty());
}

}  // namespace
}  // namespace zuv::base
