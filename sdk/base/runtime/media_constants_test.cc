/*
 * Pins the codec numbers, lookup tables, size classes and sample rates to literal values, then
 * exercises the signalling record and the process-wide locks. The record tests go through a
 * fixture that starts the SDK thread, saves the record and puts it back afterwards, because the
 * record outlives each test. Their reads and writes are passed to that thread as lambdas, since
 * the accessors stop the process anywhere else. The death test uses no fixture, as it needs to
 * begin with no SDK thread running.
 */
#include "sdk/base/runtime/media_constants.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "api/function_view.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {
namespace {

// The expected numbers are written out as literals, so reordering or renumbering an enumerator
// fails here even if the tables still agree with each other.
TEST(CodecTablesTest, CodecNumbers) {
  const std::pair<StreamAudioCodec, int32_t> audio[] = {
      {StreamAudioCodec::PCMU, 1}, {StreamAudioCodec::PCMA, 2}, {StreamAudioCodec::OPUS, 3},
      {StreamAudioCodec::G722, 4}, {StreamAudioCodec::ISAC, 5}, {StreamAudioCodec::ILBC, 6},
      {StreamAudioCodec::AAC, 7},  {StreamAudioCodec::AC3, 8},  {StreamAudioCodec::ASAO, 9},
      {StreamAudioCodec::UNKNOWN, 10},
  };
  for (const auto& [codec, number] : audio) EXPECT_EQ(static_cast<int32_t>(codec), number);
  const std::pair<StreamVideoCodec, int32_t> video[] = {
      {StreamVideoCodec::VP8, 1},  {StreamVideoCodec::VP9, 2}, {StreamVideoCodec::H264, 3},
      {StreamVideoCodec::H265, 4}, {StreamVideoCodec::AV1, 5}, {StreamVideoCodec::UNKNOWN, 6},
  };
  for (const auto& [codec, number] : video) EXPECT_EQ(static_cast<int32_t>(codec), number);
}

TEST(CodecTablesTest, NameLookups) {
  // The last row holds the misses: other case, empty, unlisted and trailing space all end at 10,
  // the number of UNKNOWN.
  const std::pair<const char*, int32_t> audio[] = {
      {"opus", 3}, {"isac", 5}, {"g722", 4}, {"pcmu", 1}, {"pcma", 2},   {"ilbc", 6},
      {"aac", 7},  {"ac3", 8},  {"asao", 9}, {"unknown", 10},
      {"OPUS", 10}, {"Opus", 10}, {"", 10}, {"speex", 10}, {"opus ", 10},
  };
  for (const auto& [name, number] : audio) {
    EXPECT_EQ(static_cast<int32_t>(AudioCodecFromName(name)), number) << name;
  }
  // The size check catches a key added to the table without a row above.
  EXPECT_EQ(kAudioCodecByName.size(), 10u);
  // Unlike the audio table, the video table has no "unknown" key; that name reaches 6 through the
  // fallback for misses.
  const std::pair<const char*, int32_t> video[] = {
      {"vp8", 1}, {"vp9", 2}, {"h264", 3}, {"h265", 4}, {"av1", 5},
      {"h266", 6}, {"H264", 6}, {"unknown", 6}, {"", 6},
  };
  for (const auto& [name, number] : video) {
    EXPECT_EQ(static_cast<int32_t>(VideoCodecFromName(name)), number) << name;
  }
  EXPECT_EQ(kVideoCodecByName.size(), 5u);
}

TEST(CodecTablesTest, SdpNamesAreUpperCaseOfTheStreamNames) {
  // Every codec with an SDP name is found by the lower-case form of that name.
  for (const auto& [codec, sdp] : kAudioCodecSdpNames) {
    std::string lower(sdp);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, and char may be signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(AudioCodecFromName(lower), codec) << sdp;
  }
  for (const auto& [codec, sdp] : kVideoCodecSdpNames) {
    std::string lower(sdp);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(VideoCodecFromName(lower), codec) << sdp;
  }
  EXPECT_EQ(AudioCodecSdpName(StreamAudioCodec::OPUS), "OPUS");
  EXPECT_EQ(AudioCodecSdpName(StreamAudioCodec::ILBC), "ILBC");
  EXPECT_EQ(VideoCodecSdpName(StreamVideoCodec::AV1), "AV1");
  EXPECT_EQ(VideoCodecSdpName(StreamVideoCodec::H265), "H265");
}

TEST(CodecTablesTest, CodecsWithoutSdpName) {
  // The value 0 is no enumerator, but the enum's fixed underlying type makes the cast well
  // defined. It shows that a number outside the enum is also answered with nullopt.
  for (auto codec : {StreamAudioCodec::AAC, StreamAudioCodec::AC3, StreamAudioCodec::ASAO,
                     StreamAudioCodec::UNKNOWN, static_cast<StreamAudioCodec>(0)}) {
    EXPECT_FALSE(AudioCodecSdpName(codec).has_value()) << static_cast<int32_t>(codec);
  }
  EXPECT_FALSE(VideoCodecSdpName(StreamVideoCodec::UNKNOWN).has_value());
  EXPECT_EQ(kAudioCodecSdpNames.size(), 6u);
  EXPECT_EQ(kVideoCodecSdpNames.size(), 5u);
}

TEST(DummyStreamNamesTest, CodecNames) {
  EXPECT_EQ(DummyCodecName(StreamVideoCodec::H264), "h264");
  EXPECT_EQ(DummyCodecName(StreamVideoCodec::AV1), "av1");
  for (auto codec : {StreamVideoCodec::VP8, StreamVideoCodec::VP9, StreamVideoCodec::H265,
                     StreamVideoCodec::UNKNOWN}) {
    EXPECT_TRUE(DummyCodecName(codec).empty()) << static_cast<int32_t>(codec);
  }
}

TEST(DummyStreamNamesTest, LevelBoundsAreInclusive) {
  // Each bound is tested at its exact product and one column wider: 320 x 240 is 76800 and still
  // "ld", 321 x 240 is 77040 and already "sd". The last case is 2 to the power 32, which would
  // become 0 and read "ld" if it were cut to 32 bits.
  const struct {
    int32_t w, h;
    const char* level;
  } cases[] = {
      {0, 0, "ld"},       {320, 240, "ld"},   {321, 240, "sd"},    {640, 480, "sd"},
      {641, 480, "hd"},   {1280, 720, "hd"},  {1281, 720, "fhd"},  {1920, 1080, "fhd"},
      {65536, 65536, "fhd"},  // product beyond 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(DummyLevelName(c.w, c.h), c.level) << c.w << "x" << c.h;
  // A set drops duplicates, so a size of four proves that the level names differ from one another.
  std::set<std::string_view> levels = {kDummyLevelLd, kDummyLevelSd, kDummyLevelHd,
                                       kDummyLevelFhd};
  EXPECT_EQ(levels.size(), 4u);
}

TEST(SampleRatesTest, SevenRatesInOrder) {
  const int32_t expected[] = {48000, 44100, 16000, 96000, 32000, 8000, 192000};
  // Asserted rather than expected, because the loop below indexes both arrays up to this size.
  ASSERT_EQ(kSupportedSampleRates.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(kSupportedSampleRates[i], expected[i]);
  EXPECT_TRUE(IsSupportedSampleRate(96000));
  EXPECT_TRUE(IsSupportedSampleRate(8000));
  EXPECT_FALSE(IsSupportedSampleRate(22050));
  EXPECT_FALSE(IsSupportedSampleRate(0));
  EXPECT_FALSE(IsSupportedSampleRate(-48000));
}

TEST(IdentityMatrixTest, OnesOnTheDiagonalOnly) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // Row r, column c sits at r * 4 + c; a failure prints the two digits side by side, such as
      // 12 for row 1, column 2.
      EXPECT_EQ(kIdentityMatrix4[static_cast<size_t>(r * 4 + c)], r == c ? 1.0f : 0.0f) << r << c;
    }
  }
}

// The record belongs to the SDK thread: every case reads and writes it there.
class P2pSignalingConfigTest : public testing::Test {
 protected:
  // The thread has to exist before the record can be read, so Init comes first.
  void SetUp() override {
    SdkThread::Init();
    OnSdkThread([&] { saved_ = GetP2pSignalingConfig(); });
  }
  // Restores the record while the SDK thread still runs. Without this, the values set by one test
  // would reach the next one in the same process.
  void TearDown() override {
    OnSdkThread([&] { UpdateP2pSignalingConfig(saved_); });
    SdkThread::Uninit();
  }
  // Runs f through SdkThread::Invoke and checks on return that it ran. The view does not own its
  // callable; the lambda passed in lives until the caller's full expression ends, which covers
  // this call. A failed assertion here leaves only this helper, not the calling test.
  static void OnSdkThread(rtc::FunctionView<void()> f) {
    bool ran = false;
    SdkThread::Invoke(RTC_FROM_HERE, [&] {
      f();
      ran = true;
    });
    ASSERT_TRUE(ran);
  }
  P2pSignalingConfig saved_;
};

TEST_F(P2pSignalingConfigTest, DefaultsAndPrintedForm) {
  // A locally built record needs no SDK thread, since ToString reads only its own fields.
  // Comparing the live record with it relies on the other tests restoring what they changed.
  P2pSignalingConfig defaults;
  EXPECT_EQ(defaults.ToString(),
            "{timer_1:2000, timer_2:8000, timer_a:2000, timer_b:6000, timer_d:48000, "
            "timer_e:2000, timer_f:48000, timer_g:2000, timer_h:48000, timer_i:8000, "
            "timer_j:48000, timer_k:8000, timer_m:48000, timer_n:144000, hangup_msg_ttl:20000}");
  EXPECT_TRUE(defaults.disabled_retransmit_methods.empty());
  // Until an update the live record holds the defaults.
  OnSdkThread([&] {
    EXPECT_EQ(GetP2pSignalingConfig().ToString(), defaults.ToString());
    EXPECT_TRUE(GetP2pSignalingConfig().disabled_retransmit_methods.empty());
  });
}

TEST_F(P2pSignalingConfigTest, UpdateReplacesTheWholeRecordAndLogsIt) {
  // Only four members are set; timer_2 keeps its default, so finding 8000 later shows that the
  // whole record was copied. The negative timer_n shows that values are stored and printed without
  // a range check.
  P2pSignalingConfig next;
  next.timer_1 = 1;
  next.timer_n = -5;
  next.hangup_msg_ttl = 7;
  next.disabled_retransmit_methods = {"BYE", "INFO"};

  vela::base::CapturingLogSink sink;
  {
    // The update logs at info level, so the sink is attached at that severity. The inner block
    // ends the attachment before the captured lines are read.
    vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
    OnSdkThread([&] { UpdateP2pSignalingConfig(next); });
  }
  const std::vector<std::string> lines = sink.LinesContaining("UpdateP2pSignalingConfig");
  // Asserted because lines[0] is used below.
  ASSERT_EQ(lines.size(), 1u);

  // The record is copied out on the SDK thread, so the comparisons can run on the test's own
  // thread.
  P2pSignalingConfig now;
  OnSdkThread([&] { now = GetP2pSignalingConfig(); });
  EXPECT_EQ(now.timer_1, 1);
  EXPECT_EQ(now.timer_2, 8000);
  EXPECT_EQ(now.timer_n, -5);
  EXPECT_EQ(now.hangup_msg_ttl, 7);
  EXPECT_EQ(now.disabled_retransmit_methods, (std::vector<std::string>{"BYE", "INFO"}));
  // The log line is matched at its beginning and its end, leaving out the unchanged timers between
  // them.
  EXPECT_NE(lines[0].find("UpdateP2pSignalingConfig, {timer_1:1, timer_2:8000, "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("timer_n:-5, hangup_msg_ttl:7}"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("BYE"), std::string::npos) << "the list is not printed";
}

TEST_F(P2pSignalingConfigTest, ReadersSeeTheLiveRecordAndAnEmptyListClears) {
  // The whole sequence runs in one lambda, so the live reference is never used off the SDK thread.
  OnSdkThread([&] {
    const P2pSignalingConfig& live = GetP2pSignalingConfig();
    P2pSignalingConfig next;
    next.timer_b = 96000;
    next.disabled_retransmit_methods = {"keepalive"};
    UpdateP2pSignalingConfig(next);
    // A reference taken before the update reads the new values.
    EXPECT_EQ(live.timer_b, 96000);
    EXPECT_EQ(live.disabled_retransmit_methods, (std::vector<std::string>{"keepalive"}));

    // The list is replaced, not merged: an empty one clears it.
    next.timer_b = 500;
    next.disabled_retransmit_methods.clear();
    UpdateP2pSignalingConfig(next);
    // The same address after two updates proves that the record is assigned in place and not
    // swapped for a new object.
    EXPECT_EQ(&GetP2pSignalingConfig(), &live);
    EXPECT_EQ(live.timer_b, 500);
    EXPECT_TRUE(live.disabled_retransmit_methods.empty());

    // Updating from the live record itself keeps it.
    UpdateP2pSignalingConfig(GetP2pSignalingConfig());
    // Source and target are the same object here, so the copy assignment has to cope with
    // self-assignment.
    EXPECT_EQ(live.timer_b, 500);
  });
}

// Off the SDK thread (here: no SDK thread at all, and the test's own thread
// while one runs) both calls stop the process with the check's text.
TEST(P2pSignalingConfigDeathTest, OffTheSdkThreadStopsTheProcess) {
  // In this style the child process starts the test binary afresh and runs this test up to the
  // death statement, instead of continuing from a bare fork. That matters once other threads
  // exist, as after Init below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is a regular expression matched against the child's standard error, so the
  // parentheses are escaped.
  EXPECT_DEATH(GetP2pSignalingConfig(), "base::sdk_thread::IsCurrent\\(\\)");
  EXPECT_DEATH(UpdateP2pSignalingConfig(P2pSignalingConfig{}),
               "base::sdk_thread::IsCurrent\\(\\)");
  SdkThread::Init();
  // The SDK thread runs now, but the caller is the test's thread, so the check still fails.
  EXPECT_DEATH(GetP2pSignalingConfig(), "base::sdk_thread::IsCurrent\\(\\)");
  SdkThread::Uninit();
}

TEST(ProcessLocksTest, FactoryAndRegistryLocksAreSeparate) {
  std::lock_guard<std::mutex> factory(g_pcFactoryMutex);
  // The registry lock is another mutex: taking it while the factory lock is held succeeds.
  EXPECT_TRUE(g_capturerRegistryMutex.try_lock());
  // No guard owns this lock, so it is released by hand; otherwise the process-wide mutex would
  // stay locked after the test.
  g_capturerRegistryMutex.unlock();
  EXPECT_NE(&g_pcFactoryMutex, &g_capturerRegistryMutex);
}

}  // namespace
}  // namespace zuv::base
