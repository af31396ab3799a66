// Receiver-driven RED on a simulated clock: the request rules (coverage
// bands, each round-trip band around "nackStopRtt", the copies raised to
// "lossyFecNumber" and "minFecNumber", the smoothing's revert, "redCount"),
// when requests and reports go out, what starts the tracking, and the
// feedback's 16 bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/red_receive_control.h"
#include "testing/common/log_lines.h"

namespace vela::media::red_receive_cases {
namespace {

constexpr uint32_t kRemoteSsrc = 0x11223344;
constexpr int64_t kPacketMs = 20;

// Packets lost in bursts: the last `burst` of every 100 numbers.
std::function<bool(uint16_t)> Bursts(int burst) {
  return [burst](uint16_t seq) { return seq % 100 >= 100 - burst; };
}

RedRequest RequestIn(const RedFeedbackPacket& p) { return {p[14], p[15], p[13]}; }

struct Sent {
  int64_t at_ms;
  RedFeedbackPacket bytes;
};

// One channel's control fed a packet every 20 ms.
class Channel {
 public:
  explicit Channel(const std::string& section_text, std::function<bool(uint16_t)> lost = Bursts(0))
      : config_(CreateNewMvxConfig()), lost_(std::move(lost)) {
    config_->UpdateConfig(R"({"audioTransportConfig":)" + section_text + "}");
    control_ = std::make_unique<RedReceiveControl>(config_, config_->GetAudioTransportConfig());
  }

  // The tracker's window filled with the loss pattern before the control
  // sees its first packet, so that the first query reads a whole window.
  Channel& Prefilled() {
    for (int i = 0; i < kLossWindowPackets; ++i, ++seq_)
      if (!lost_(seq_)) control_->tracker().OnPacketReceived(seq_, now_);
    return *this;
  }

  void Run(int64_t ms, bool red = true) {
    for (int64_t end = now_ + ms; now_ < end; ++seq_) {
      now_ += kPacketMs;
      if (lost_(seq_)) continue;
      RedFeedbackToSend out = control_->OnPacket(kRemoteSsrc, seq_, red, now_, [this] {
        ++readings_taken;
        return readings;
      });
      if (out.request) requests.push_back({now_, *out.request});
      if (out.report) reports.push_back({now_, *out.report});
    }
  }
  // Until the next query (at the first arrival 1 s after the last).
  bool RunToQuery() {
    const int taken = readings_taken;
    for (int i = 0; i < 200 && readings_taken == taken; ++i) Run(kPacketMs);
    return readings_taken == taken + 1;
  }
  void SetLoss(std::function<bool(uint16_t)> lost) { lost_ = std::move(lost); }
  int64_t now() const { return now_; }

  RedChannelReadings readings;
  int readings_taken = 0;
  std::vector<Sent> requests;
  std::vector<Sent> reports;

 private:
  std::shared_ptr<MvxConfig> config_;
  std::function<bool(uint16_t)> lost_;
  std::unique_ptr<RedReceiveControl> control_;
  int64_t now_ = 0;
  uint16_t seq_ = 65000;
};

TEST(RedReceiveControlTest, RequestRules) {
  struct Step {
    int64_t rtt_ms;
    RedRequest request;
  };
  struct Case {
    const char* name;
    const char* section;
    int burst;  // of every 100 packets
    std::vector<Step> steps;  // one query each
  };
  const Case cases[] = {
      // Coverage 0.9 or more: the tracker's best pattern, at the bitrate its
      // copies leave the primary.
      {"no loss: the tracker's (1, 3), at maxAnaBitrate for N 1", R"({"red":true})", 0, {{0, {1, 3, 64}}}},
      {"maxAnaBitrate sets the bitrate", R"({"red":true,"maxAnaBitrate":48000})", 0, {{0, {1, 3, 48}}}},
      {"bursts of 10: two copies five apart", R"({"red":true})", 10, {{0, {2, 5, 56}}}},
      {"bursts of 12: three copies four apart", R"({"red":true})", 12, {{0, {3, 4, 48}}}},
      {"bursts of 15: three copies five apart", R"({"red":true})", 15, {{0, {3, 5, 48}}}},
      {"bursts of 16: four copies four apart", R"({"red":true})", 16, {{0, {4, 4, 40}}}},
      {"maxAnaBitrate sets the bitrate of two copies", R"({"red":true,"maxAnaBitrate":48000})", 10,
       {{0, {2, 5, 42}}}},
      {"coverage 0.7 to 0.9", R"({"red":true})", 35, {{0, {5, 3, 24}}, {0, {5, 3, 24}}}},
      {"coverage below 0.7", R"({"red":true})", 60, {{0, {4, 4, 24}}}},
      {"minBitrateKbps sets the lossy bitrate", R"({"red":true,"minBitrateKbps":30})", 60, {{0, {4, 4, 30}}}},
      // Round-trip bands around nackStopRtt 200, from (5, 3, 24).
      {"no round trip yet: no change", R"({"red":true,"redNack":true})", 35, {{0, {5, 3, 24}}}},
      {"without redNack the round trip changes nothing", R"({"red":true})", 35, {{50, {5, 3, 24}}}},
      {"up to a quarter: maxAnaBitrate", R"({"red":true,"redNack":true})", 35, {{50, {5, 3, 64}}}},
      {"just above a quarter: N at most 3", R"({"red":true,"redNack":true})", 35, {{51, {3, 3, 56}}}},
      {"up to half", R"({"red":true,"redNack":true})", 35, {{100, {3, 3, 56}}}},
      {"just above half: N at most 4", R"({"red":true,"redNack":true})", 35, {{101, {4, 3, 48}}}},
      {"up to nackStopRtt", R"({"red":true,"redNack":true})", 35, {{200, {4, 3, 48}}}},
      {"just above nackStopRtt: no change", R"({"red":true,"redNack":true})", 35, {{201, {5, 3, 24}}}},
      {"below twice nackStopRtt: no change", R"({"red":true,"redNack":true})", 35, {{399, {5, 3, 24}}}},
      {"twice nackStopRtt: four copies at distance 4", R"({"red":true,"redNack":true})", 35, {{400, {4, 4, 24}}}},
      {"nackStopRtt moves the bands", R"({"red":true,"redNack":true,"nackStopRtt":100})", 35, {{60, {4, 3, 48}}}},
      // minFecNumber raises the tracker's N after the bitrate is taken; a
      // short round trip raises 2 or 3 to lossyFecNumber.
      {"minFecNumber 2 over the tracker's one copy", R"({"red":true,"redNack":true,"minFecNumber":2})", 0,
       {{300, {2, 3, 64}}}},
      {"minFecNumber 5", R"({"red":true,"redNack":true,"minFecNumber":5})", 10, {{300, {5, 5, 56}}}},
      {"a long round trip leaves two copies", R"({"red":true,"redNack":true})", 10, {{300, {2, 5, 56}}}},
      {"a short round trip raises two copies to lossyFecNumber", R"({"red":true,"redNack":true})", 10,
       {{50, {4, 5, 64}}}},
      {"lossyFecNumber sets the raise", R"({"red":true,"redNack":true,"lossyFecNumber":3})", 10,
       {{50, {3, 5, 64}}}},
      {"a short round trip leaves one copy", R"({"red":true,"redNack":true})", 0, {{50, {1, 3, 64}}}},
      // From (5, 3, 24) held once (the smoothed number is then 5), a request
      // for fewer copies at more bitrate goes back to the last one; right
      // after the first request (smoothed 1.3) it goes through.
      {"smoothing reverts fewer copies at more bitrate", R"({"red":true,"redNack":true})", 35,
       {{0, {5, 3, 24}}, {0, {5, 3, 24}}, {100, {5, 3, 24}}}},
      {"smoothing follows a fresh start", R"({"red":true,"redNack":true})", 35, {{0, {5, 3, 24}}, {100, {3, 3, 56}}}},
      {"redCount forces distance 2", R"({"red":true,"redCount":true})", 35, {{0, {5, 2, 24}}}},
      {"redCount without loss", R"({"red":true,"redCount":true})", 0, {{0, {1, 2, 64}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel(c.section, Bursts(c.burst));
    channel.Prefilled();
    channel.Run(kPacketMs);  // the first packet starts the clocks
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("query " + std::to_string(i + 1));
      channel.readings.rtt_ms = c.steps[i].rtt_ms;
      channel.requests.clear();
      ASSERT_TRUE(channel.RunToQuery());
      // A changed request goes out with the query's packet, an unchanged
      // one at its resend.
      ASSERT_FALSE(channel.requests.empty());
      EXPECT_EQ(RequestIn(channel.requests.back().bytes), c.steps[i].request);
    }
  }
}

// When requests go out: at the first query, then on a change, after 5 s
// unchanged, or after 500 ms while N is above minFecNumber.
TEST(RedReceiveControlTest, RequestsAreSentOnChangeAndResentOnTime) {
  struct Case {
    const char* name;
    const char* section;
    int burst;
    int64_t interval_ms;  // between sends after the first
  };
  const Case cases[] = {
      {"N at minFecNumber: every 5 s", R"({"red":true})", 0, 5020},
      {"N above minFecNumber: every 500 ms", R"({"red":true})", 35, 520},
      {"N 5 at minFecNumber 5: every 5 s", R"({"red":true,"redNack":true,"minFecNumber":5})", 35, 5020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LineRecorder lines;
    Channel channel(c.section, Bursts(c.burst));
    channel.Prefilled();
    channel.readings.rtt_ms = 300;
    channel.Run(20000);
    ASSERT_GE(channel.requests.size(), 3u);
    // Nothing before the first query, 1 s after the first packet.
    EXPECT_EQ(channel.requests[0].at_ms, 20 + 1020);
    for (size_t i = 2; i < channel.requests.size(); ++i) {
      EXPECT_EQ(RequestIn(channel.requests[i].bytes), RequestIn(channel.requests[1].bytes));
      // A lost packet delays a send to the next arrival.
      EXPECT_GE(channel.requests[i].at_ms - channel.requests[i - 1].at_ms, c.interval_ms);
      EXPECT_LE(channel.requests[i].at_ms - channel.requests[i - 1].at_ms, c.interval_ms + 20 * c.burst);
    }
    // The change is logged once, the resends not.
    EXPECT_EQ(lines.Count("Audio Red Downlink v11 fec number:"), 1u);
  }
}

TEST(RedReceiveControlTest, LogsTheChangedRequestWithTheFlags) {
  testing::LineRecorder lines;
  Channel channel(R"({"red":true,"newRedNackLogic":true})", Bursts(35));
  channel.Prefilled();
  channel.Run(1100);
  EXPECT_EQ(lines.Count("Audio Red Downlink v11 fec number:5, fec offset:3, bitrateKbps:24, new red:0, "
                        "new red nack:1, new fec logic:0, recv side version:0"),
            1u);
}

TEST(RedReceiveControlTest, ReportsEveryThreeSecondsWithNewRedLogic) {
  struct Case {
    const char* name;
    const char* section;
    std::optional<uint8_t> fraction_lost;
    uint8_t loss_byte, version_byte;
  };
  const Case cases[] = {
      {"a quarter lost", R"({"red":true,"newRedLogic":true})", 64, 25, 1},
      {"all lost, new RED-NACK logic", R"({"red":true,"newRedLogic":true,"newRedNackLogic":true})", 255, 99, 2},
      {"no statistics", R"({"red":true,"newRedLogic":true})", std::nullopt, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel(c.section);
    channel.readings.fraction_lost = c.fraction_lost;
    channel.Run(10000);
    ASSERT_EQ(channel.reports.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(channel.reports[i].at_ms, static_cast<int64_t>(20 + 3020 * (i + 1)));
      const RedFeedbackPacket expected = {0x8F, 206, 0, 3, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 3, c.loss_byte,
                                          c.version_byte, 0};
      EXPECT_EQ(channel.reports[i].bytes, expected);
    }
  }
  Channel without(R"({"red":true})");
  without.Run(10000);
  EXPECT_TRUE(without.reports.empty());
}

TEST(RedReceiveControlTest, RequestBytes) {
  Channel channel(R"({"red":true,"maxAnaBitrate":128000})");
  channel.Run(1100);
  ASSERT_EQ(channel.requests.size(), 1u);
  const RedFeedbackPacket expected = {0x8F, 206, 0, 3, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 1, 128, 1, 3};
  EXPECT_EQ(channel.requests[0].bytes, expected);
  EXPECT_EQ(WriteRedRequestPacket(7, {5, 2, 0x1F8}),
            (RedFeedbackPacket{0x8F, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 7, 1, 0xF8, 5, 2}));
}

// Tracking runs with "red" on and "sendSideBwe" off, from the first RED
// packet on; every packet after it counts, RED or not.
TEST(RedReceiveControlTest, WhatStartsTheTracking) {
  {
    SCOPED_TRACE("red off");
    Channel channel(R"({"red":false})", Bursts(60));
    channel.Run(3000);
    EXPECT_TRUE(channel.requests.empty());
    EXPECT_EQ(channel.readings_taken, 0);
  }
  {
    SCOPED_TRACE("send-side estimation on");
    Channel channel(R"({"red":true,"sendSideBwe":true})", Bursts(60));
    channel.Run(3000);
    EXPECT_TRUE(channel.requests.empty());
  }
  {
    SCOPED_TRACE("losses before the first RED packet do not count");
    Channel channel(R"({"red":true})", Bursts(60));
    channel.Run(3000, /*red=*/false);
    EXPECT_TRUE(channel.requests.empty());
    channel.SetLoss(Bursts(0));
    channel.Run(1100);
    ASSERT_EQ(channel.requests.size(), 1u);
    EXPECT_EQ(RequestIn(channel.requests[0].bytes), (RedRequest{1, 3, 64}));
  }
  {
    SCOPED_TRACE("after one RED packet, plain packets count");
    Channel channel(R"({"red":true})", Bursts(60));
    channel.Run(kPacketMs);
    channel.Run(8000, /*red=*/false);
    ASSERT_FALSE(channel.requests.empty());
    EXPECT_EQ(RequestIn(channel.requests.back().bytes), (RedRequest{4, 4, 24}));
  }
}

}  // namespace
}  // namespace vela::media::red_receive_cases
