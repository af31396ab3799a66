// The blocked-call watchdog: expiry on an injected clock, what a blocked call
// reports and where, the instance's references, and its checking thread.
#include "sdk/base/codecs/block_check/function_block_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/async_logger.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }

class LineSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  using rtc::LogSink::OnLogMessage;
  std::vector<std::string> Matching(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FunctionBlockCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { vela::base::EngineLog::AddLogToStream(&sink_, vela::base::LogSeverity::kInfo); }
  void TearDown() override {
    while (FunctionBlockCheck::GetInstance()) FunctionBlockCheck::Release();
    FunctionBlockCheck::SetClockForTesting(nullptr);
    vela::base::EngineLog::RemoveLogToStream(&sink_);
  }

  LineSink sink_;
};

FunctionInfo Call(int32_t type, const char* info, uint32_t timeout, std::shared_ptr<MvxConfig> config) {
  FunctionInfo f;
  f.type = type;
  f.instance = reinterpret_cast<const void*>(0x1234);
  f.info = info;
  f.timeout = timeout;
  f.config = std::move(config);
  return f;
}

// An entry that began at 1000 with 500 ms is due once the clock passes 1500,
// is reported once, and only an encoder's or decoder's entry with a linked
// configuration reaches that configuration's registry.
TEST_F(FunctionBlockCheckTest, AnEntryPastItsTimeoutIsReportedOnceWhereItsConfigurationSays) {
  struct Case {
    const char* name;
    int32_t type;
    const char* info;
    bool with_config;
    const char* type_name;
    const char* event_text;  // null: no event
  };
  const Case cases[] = {
      {"encoder", FunctionInfo::kVideoEncoder, "encode", true, "Video Encoder", "encode_blocked"},
      {"decoder", FunctionInfo::kVideoDecoder, "decode", true, "Video Decoder", "decode_blocked"},
      {"unknown type: logged only", 7, "encode", true, "Unknown", nullptr},
      {"no configuration: logged only", FunctionInfo::kVideoEncoder, "release_encoder", false, "Video Encoder",
       nullptr},
  };
  FunctionBlockCheck::SetClockForTesting(&FakeNow);
  auto config = std::make_shared<MvxConfig>();
  auto registry = std::make_shared<WebrtcStatistics>();
  auto other_registry = std::make_shared<WebrtcStatistics>();
  FunctionBlockCheck::LinkRegistry(std::make_shared<MvxConfig>(), other_registry);
  FunctionBlockCheck::LinkRegistry(config, registry);
  FunctionBlockCheck::Create();
  FunctionBlockCheck* check = FunctionBlockCheck::GetInstance();
  ASSERT_NE(check, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_now = 1000;
    const uint64_t id = FunctionBlockCheck::Enter(Call(c.type, c.info, 500, c.with_config ? config : nullptr));
    ASSERT_NE(id, 0u);
    const std::string tag = std::string("info:") + c.info + ", timestamp:1000, timeout:500, type:" + c.type_name + "}";
    g_now = 1500;
    check->CheckNow();
    EXPECT_EQ(check->EntryCount(), 1u);
    EXPECT_TRUE(sink_.Matching(tag).empty());
    g_now = 1501;
    check->CheckNow();
    EXPECT_EQ(check->EntryCount(), 0u);
    std::vector<std::string> warned = sink_.Matching(tag);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("[W] "), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("): FunctionInfo{instance:0x1234, " + tag + " has been blocked!\n"), std::string::npos)
        << warned[0];
    std::vector<StatsEvent> events = CollectEvents(*registry, "video_codec_state", "shared");
    if (c.event_text) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, "exception");
      EXPECT_NE(events[0].text.find(std::string("\"attr_state_description\":\"") + c.event_text + "\""),
                std::string::npos)
          << events[0].text;
    } else {
      EXPECT_TRUE(events.empty());
    }
    // Reported and dropped: later checks and the call's return change nothing.
    g_now = 9000;
    check->CheckNow();
    FunctionBlockCheck::Leave(id);
    EXPECT_EQ(sink_.Matching(tag).size(), 1u);
    EXPECT_TRUE(CollectEvents(*registry, "video_codec_state", "shared").empty());
    EXPECT_TRUE(CollectEvents(*other_registry, "video_codec_state", "shared").empty());
  }
}

// Calls that return in time leave the list and are never reported; the
// oldest expired call goes first, calls not yet due stay whatever their place.
TEST_F(FunctionBlockCheckTest, ReturnedCallsLeaveAndOnlyDueOnesAreTaken) {
  FunctionBlockCheck::SetClockForTesting(&FakeNow);
  FunctionBlockCheck::Create();
  FunctionBlockCheck* check = FunctionBlockCheck::GetInstance();
  g_now = 0;
  const uint64_t long_call = FunctionBlockCheck::Enter(Call(FunctionInfo::kVideoEncoder, "init_encode", 2000, nullptr));
  const uint64_t returned = FunctionBlockCheck::Enter(Call(FunctionInfo::kVideoEncoder, "encode", 500, nullptr));
  g_now = 100;
  const uint64_t late = FunctionBlockCheck::Enter(Call(FunctionInfo::kVideoDecoder, "decode", 500, nullptr));
  FunctionBlockCheck::Leave(returned);
  EXPECT_EQ(check->EntryCount(), 2u);
  g_now = 700;
  check->CheckNow();
  EXPECT_EQ(check->EntryCount(), 1u);
  EXPECT_EQ(sink_.Matching("info:decode, timestamp:100").size(), 1u);
  EXPECT_TRUE(sink_.Matching("info:encode,").empty());
  EXPECT_TRUE(sink_.Matching("info:init_encode").empty());
  FunctionBlockCheck::Leave(late);
  FunctionBlockCheck::Leave(long_call);
  EXPECT_EQ(check->EntryCount(), 0u);
  g_now = 5000;
  check->CheckNow();
  EXPECT_TRUE(sink_.Matching("info:init_encode").empty());
}

TEST_F(FunctionBlockCheckTest, TheLastReleaseDestroysAndNothingIsListedWithoutAnInstance) {
  EXPECT_FALSE(FunctionBlockCheck::Active());
  EXPECT_EQ(FunctionBlockCheck::Enter(Call(FunctionInfo::kVideoEncoder, "encode", 500, nullptr)), 0u);
  FunctionBlockCheck::Create();
  FunctionBlockCheck* first = FunctionBlockCheck::GetInstance();
  FunctionBlockCheck::Create();
  EXPECT_EQ(FunctionBlockCheck::GetInstance(), first);
  const uint64_t id = FunctionBlockCheck::Enter(Call(FunctionInfo::kVideoEncoder, "encode", 500, nullptr));
  EXPECT_NE(id, 0u);
  FunctionBlockCheck::Release();
  ASSERT_EQ(FunctionBlockCheck::GetInstance(), first);
  EXPECT_TRUE(FunctionBlockCheck::Active());
  FunctionBlockCheck::Release();
  EXPECT_EQ(FunctionBlockCheck::GetInstance(), nullptr);
  EXPECT_FALSE(FunctionBlockCheck::Active());
  // The call returning after the instance went is ignored; a release too many
  // does not wrap the count.
  FunctionBlockCheck::Leave(id);
  FunctionBlockCheck::Release();
  FunctionBlockCheck::Create();
  ASSERT_NE(FunctionBlockCheck::GetInstance(), nullptr);
  EXPECT_EQ(FunctionBlockCheck::GetInstance()->EntryCount(), 0u);
  FunctionBlockCheck::Release();
  EXPECT_EQ(FunctionBlockCheck::GetInstance(), nullptr);
  EXPECT_EQ(sink_.Matching("[trace enter][0]").size(), 4u);  // two constructions, two destructions
  EXPECT_EQ(sink_.Matching("FunctionBlockCheck ctor").size(), 4u);  // enter and leave, twice
  EXPECT_EQ(sink_.Matching("FunctionBlockCheck dtor").size(), 4u);
}

// The thread checks every 100 ms from the first Start; a second Start posts
// no second chain. Release withdraws the pending check and joins the thread.
TEST_F(FunctionBlockCheckTest, StartTwiceRunsOneCheckChainUntilRelease) {
  FunctionBlockCheck::Create();
  FunctionBlockCheck* check = FunctionBlockCheck::GetInstance();
  EXPECT_EQ(check->check_count(), 0u);
  FunctionBlockCheck::Start();
  FunctionBlockCheck::Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  // One chain makes 5 checks in 450 ms (at 0, 100, ..., 400), fewer under
  // load; two would make about 10.
  const uint64_t checks = check->check_count();
  EXPECT_GE(checks, 1u);
  EXPECT_LE(checks, 6u);
  EXPECT_EQ(sink_.Matching("ThreadProxy::ctor, created from "
                           "FunctionBlockCheck@../../third_party/webrtc/api/function_block_check:40")
                .size(),
            1u);
  // A call blocked past its time-out is found by the thread itself.
  FunctionBlockCheck::Enter(Call(FunctionInfo::kVideoEncoder, "encode", 50, nullptr));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (check->EntryCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(check->EntryCount(), 0u);
  EXPECT_EQ(sink_.Matching("info:encode, timestamp:").size(), 1u);
  FunctionBlockCheck::Release();
  EXPECT_EQ(FunctionBlockCheck::GetInstance(), nullptr);
  // The one pending "Loop" was withdrawn.
  EXPECT_EQ(sink_.Matching("Clear2, removed list size:1\n").size(), 1u);
}

// Codec threads listing and returning calls while the thread checks and
// clients hold and release the watchdog (TSan and ASan watch this one).
TEST_F(FunctionBlockCheckTest, CallsFromManyThreadsWhileHoldersComeAndGo) {
  auto config = std::make_shared<MvxConfig>();
  auto registry = std::make_shared<WebrtcStatistics>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> codecs;
  for (int t = 0; t < 4; ++t) {
    codecs.emplace_back([&] {
      while (!stop) {
        const uint64_t id = FunctionBlockCheck::Enter(Call(FunctionInfo::kVideoEncoder, "encode", 500, config));
        FunctionBlockCheck::Leave(id);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    FunctionBlockCheck::Hold(config, registry);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    FunctionBlockCheck::Release();
  }
  stop = true;
  for (std::thread& t : codecs) t.join();
  EXPECT_EQ(FunctionBlockCheck::GetInstance(), nullptr);
  EXPECT_EQ(FunctionBlockCheck::RegistryFor(config), registry);
  EXPECT_TRUE(sink_.Matching("has been blocked!").empty());
}

TEST(FunctionInfoTest, TextForm) {
  FunctionInfo f;
  f.type = FunctionInfo::kVideoDecoder;
  f.instance = reinterpret_cast<const void*>(0xabc0);
  f.info = "configure";
  f.timestamp = -5;
  f.timeout = 2000;
  EXPECT_EQ(f.ToString(), "FunctionInfo{instance:0xabc0, info:configure, timestamp:-5, timeout:2000, type:Video Decoder}");
}

// Links are weak: a gone registry or configuration links nothing.
TEST(FunctionBlockCheckLinkTest, RegistriesAreLinkedWeaklyAndReplaced) {
  auto config = std::make_shared<MvxConfig>();
  auto first = std::make_shared<WebrtcStatistics>();
  auto second = std::make_shared<WebrtcStatistics>();
  FunctionBlockCheck::LinkRegistry(config, first);
  EXPECT_EQ(FunctionBlockCheck::RegistryFor(config), first);
  FunctionBlockCheck::LinkRegistry(config, second);
  EXPECT_EQ(FunctionBlockCheck::RegistryFor(config), second);
  second.reset();
  EXPECT_EQ(FunctionBlockCheck::RegistryFor(config), nullptr);
  EXPECT_EQ(FunctionBlockCheck::RegistryFor(nullptr), nullptr);
  FunctionBlockCheck::LinkRegistry(nullptr, first);
  EXPECT_EQ(FunctionBlockCheck::RegistryFor(nullptr), nullptr);
}

}  // namespace
}  // namespace vela::media
