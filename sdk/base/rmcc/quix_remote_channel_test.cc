#include "sdk/base/rmcc/quix_remote_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/rmcc/remote_channel_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::base {
namespace {

using namespace test;  // NOLINT

class QuixRemoteChannelTest : public ::testing::Test {
 protected:
  QuixRemoteChannelTest() { channel_.SetObserver(&observer_); }
  void Receive(const std::string& key, const Bytes& bytes) {
    channel_.OnReceiveBroadcastMessage(key, "peer", bytes.data(), bytes.size());
  }

  int64_t now_ = 1000;
  RecordingSender sender_;
  RecordingObserver observer_;
  QuixRemoteChannel channel_{&sender_, [this] { return now_; }};
};

TEST_F(QuixRemoteChannelTest, WireBytesOfEachKey) {
  channel_.SetMaxCursorPosFps(0);
  const Bytes payload = B({0xaa, 0xbb});
  struct Case {
    const char* key;
    Bytes expected;
  } cases[] = {
      // Positions: int32 little-endian; statuses: uint32 big-endian.
      {kCursorPositionKey, B({0, 0, 0, 0, 0xaa, 0xbb})},
      {kCursorPositionKey, B({1, 0, 0, 0, 0xaa, 0xbb})},
      {kCursorStatusKey, B({0, 0, 0, 0, 0xaa, 0xbb})},
      {kCursorStatusKey, B({0, 0, 0, 1, 0xaa, 0xbb})},
      {"Other", B({0xaa, 0xbb})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channel_.BroadcastMessage(c.key, payload.data(), payload.size()), kRemoteChannelOk);
  }
  ASSERT_EQ(sender_.sent().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(sender_.sent()[i].to_one);
    EXPECT_EQ(sender_.sent()[i].key, cases[i].key) << i;
    EXPECT_EQ(sender_.sent()[i].bytes, cases[i].expected) << i;
  }
  // A position of 258 in the dual channel's numbering.
  sender_.clear();
  EXPECT_EQ(channel_.SendWithSequence(kCursorPositionKey, 258, payload.data(), payload.size()), kRemoteChannelOk);
  EXPECT_EQ(channel_.SendWithSequence(kCursorStatusKey, 258, nullptr, 0), kRemoteChannelOk);
  ASSERT_EQ(sender_.sent().size(), 2u);
  EXPECT_EQ(sender_.sent()[0].bytes, B({0x02, 0x01, 0, 0, 0xaa, 0xbb}));
  EXPECT_EQ(sender_.sent()[1].bytes, B({0, 0, 0x01, 0x02}));

  channel_.SendMessage("one", payload.data(), payload.size());
  ASSERT_EQ(sender_.sent().size(), 3u);
  EXPECT_TRUE(sender_.sent()[2].to_one);
  EXPECT_EQ(sender_.sent()[2].key, "one");
  EXPECT_EQ(sender_.sent()[2].bytes, payload);
}

// Positions offered every millisecond for 200 ms leave at the fps's whole
// millisecond interval, numbered without gaps.
TEST_F(QuixRemoteChannelTest, PositionRateLimit) {
  struct Case {
    int32_t fps;  // -1: the default
    int64_t interval_ms;
  } cases[] = {{-1, 33}, {30, 33}, {60, 16}, {0, 1}, {1000, 1}};
  for (const Case& c : cases) {
    RecordingSender sender;
    QuixRemoteChannel channel(&sender, [this] { return now_; });
    if (c.fps >= 0)
      channel.SetMaxCursorPosFps(c.fps);
    std::vector<int64_t> times;
    const uint8_t payload = 7;
    for (int i = 1; i <= 200; ++i) {
      ++now_;
      const size_t before = sender.sent().size();
      channel.BroadcastMessage(kCursorPositionKey, &payload, 1);
      if (sender.sent().size() > before)
        times.push_back(now_);
    }
    ASSERT_GE(times.size(), 2u) << c.fps;
    EXPECT_EQ(times.size(), static_cast<size_t>(200 / c.interval_ms)) << c.fps;
    for (size_t i = 1; i < times.size(); ++i)
      EXPECT_EQ(times[i] - times[i - 1], c.interval_ms) << c.fps;
    for (size_t i = 0; i < sender.sent().size(); ++i)
      EXPECT_EQ(sender.sent()[i].bytes[0], i) << c.fps;
  }
}

TEST_F(QuixRemoteChannelTest, LimitSwitchesAndOtherKeysAreNotLimited) {
  const uint8_t payload = 1;
  channel_.EnablePosFpsLimit(false);
  for (int i = 0; i < 5; ++i)
    channel_.BroadcastMessage(kCursorPositionKey, &payload, 1);
  EXPECT_EQ(sender_.sent().size(), 5u);
  channel_.EnablePosFpsLimit(true);
  now_ += 1;
  for (int i = 0; i < 5; ++i)
    channel_.BroadcastMessage(kCursorPositionKey, &payload, 1);
  EXPECT_EQ(sender_.sent().size(), 5u);
  for (int i = 0; i < 5; ++i)
    channel_.BroadcastMessage(kCursorStatusKey, &payload, 1);
  for (int i = 0; i < 5; ++i)
    channel_.BroadcastMessage("Icon", &payload, 1);
  EXPECT_EQ(sender_.sent().size(), 15u);
}

TEST_F(QuixRemoteChannelTest, ReceivedPositionsInOrderOnly) {
  vela::testing::LineRecorder log;
  const Bytes p7 = B({7, 0, 0, 0, 0x70}), p5 = B({5, 0, 0, 0, 0x50}), p8 = B({8, 0, 0, 0, 0x80});
  Receive(kCursorPositionKey, p7);
  Receive(kCursorPositionKey, p5);
  Receive(kCursorPositionKey, p8);
  Receive(kCursorPositionKey, p8);
  // Past 2^31 - 1 the order holds.
  Receive(kCursorPositionKey, B({0xff, 0xff, 0xff, 0x7f, 1}));
  Receive(kCursorPositionKey, B({0x00, 0x00, 0x00, 0x80, 2}));
  Receive(kCursorPositionKey, B({0xfe, 0xff, 0xff, 0x7f, 3}));
  const std::vector<Event> expected = {{"message", "peer", B({0x70})},
                                       {"message", "peer", B({0x80})},
                                       {"message", "peer", B({1})},
                                       {"message", "peer", B({2})}};
  EXPECT_EQ(observer_.Events(), expected);
  EXPECT_EQ(log.Count("drop CursorPosition message seq=5, last_seq=7"), 1u);
  EXPECT_EQ(log.Count("drop CursorPosition message seq=8, last_seq=8"), 1u);
  EXPECT_EQ(channel_.received_positions(), 7u);
}

TEST_F(QuixRemoteChannelTest, ShortAndOtherMessages) {
  Receive(kCursorPositionKey, B({1, 0, 0}));
  Receive(kCursorStatusKey, B({0, 0, 1}));
  Receive(kCursorStatusKey, B({0, 0, 0, 9}));
  Receive(kCursorStatusKey, B({0, 0, 0, 3, 0x33}));
  Receive("Other", B({1}));
  Receive("Other", {});
  const std::vector<Event> expected = {
      {"message", "peer", {}}, {"message", "peer", B({0x33})}, {"message", "peer", B({1})}, {"message", "peer", {}}};
  EXPECT_EQ(observer_.Events(), expected);
  EXPECT_EQ(channel_.received_positions(), 0u);
}

TEST_F(QuixRemoteChannelTest, UnderDualLinkEverythingGoesToTheLink) {
  RecordingLink link;
  channel_.SetDualLink(&link);
  Receive(kCursorPositionKey, B({7, 0, 0, 0, 0x70}));
  Receive(kCursorPositionKey, B({5, 0, 0, 0}));
  Receive(kCursorPositionKey, B({5, 0, 0}));
  // A late joiner's first status is not 0: taken all the same.
  Receive(kCursorStatusKey, B({0, 0, 0, 4, 0x44}));
  Receive("Other", B({1, 2}));
  const std::vector<RecordingLink::Item> expected = {{"peer", kCursorPositionKey, 7, B({0x70})},
                                                     {"peer", kCursorPositionKey, 5, {}},
                                                     {"peer", kCursorStatusKey, 4, B({0x44})},
                                                     {"peer", "Other", 0, B({1, 2})}};
  EXPECT_EQ(link.Items(), expected);
  EXPECT_TRUE(observer_.Events().empty());
  EXPECT_EQ(channel_.received_positions(), 2u);

  // Linked, the channel numbers its own sends and a limited position still
  // takes its number.
  const uint8_t payload = 1;
  now_ += 100;
  channel_.BroadcastMessage(kCursorPositionKey, &payload, 1);
  channel_.BroadcastMessage(kCursorPositionKey, &payload, 1);
  now_ += 100;
  channel_.BroadcastMessage(kCursorPositionKey, &payload, 1);
  ASSERT_EQ(sender_.sent().size(), 2u);
  EXPECT_EQ(sender_.sent()[0].bytes, B({0, 0, 0, 0, 1}));
  EXPECT_EQ(sender_.sent()[1].bytes, B({2, 0, 0, 0, 1}));
}

TEST_F(QuixRemoteChannelTest, JoinLeaveEventsAndRelease) {
  EXPECT_EQ(channel_.GetType(), kRemoteChannelSignalling);
  EXPECT_EQ(channel_.Join("sharer"), kRemoteChannelOk);
  EXPECT_EQ(channel_.Leave(), kRemoteChannelOk);
  EXPECT_EQ(channel_.Close(), kRemoteChannelOk);
  channel_.OnChannelEvent("k", 1, 2);
  const uint8_t byte = 9;
  channel_.OnRemoteDataMessage("peer", &byte, 1, true);
  const std::vector<Event> expected = {
      {"join 0", "", {}}, {"leave 0", "", {}}, {"leave 0", "", {}}, {"event k 1 2", "", {}}, {"message", "peer", {9}}};
  EXPECT_EQ(observer_.Events(), expected);

  EXPECT_EQ(channel_.Release(), kRemoteChannelOk);
  Receive("Other", B({1}));
  channel_.Join("x");
  now_ += 1000;
  EXPECT_EQ(channel_.BroadcastMessage(kCursorPositionKey, &byte, 1), kRemoteChannelOk);
  EXPECT_EQ(channel_.SendWithSequence("Other", 0, &byte, 1), kRemoteChannelUnavailable);
  channel_.SendMessage("one", &byte, 1);
  EXPECT_EQ(observer_.Events().size(), expected.size());
  EXPECT_TRUE(sender_.sent().empty());
}

// Release on another thread waits for a delivery in progress, so the observer
// may go once it returns.
TEST_F(QuixRemoteChannelTest, ReleaseWaitsForDeliveryInProgress) {
  class BlockingObserver : public RemoteChannelObserver {
   public:
    void OnMessage(const std::string&, const uint8_t*, size_t) override {
      entered.set_value();
      release.get_future().wait();
      finished = true;
    }
    std::promise<void> entered, release;
    std::atomic<bool> finished{false};
  } blocking;
  channel_.SetObserver(&blocking);
  std::thread receiver([this] { Receive("Other", B({1})); });
  blocking.entered.get_future().wait();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    channel_.Release();
    released = true;
    EXPECT_TRUE(blocking.finished.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load());
  blocking.release.set_value();
  releaser.join();
  receiver.join();
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace zuv::base
