/*
 * Tests how an RtmSessionProxy passes operations down to an RtmSessionChannel and events back up
 * to an RtmSessionEventSink. FakeChannel stands below the proxy: it records what an operation sent
 * and lets a test fire events through Deliver. A mock or counting sink stands above it and checks
 * what arrives. The proxy registers itself on the channel when constructed, drops events until
 * SetSink is called, and withdraws its registration when destroyed; the last test destroys proxies
 * while another thread keeps delivering.
 */
#include "src/api/engine_audio_device_manager_wrapper_rtm_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace vela::rtc {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Return;
using ::testing::StrictMock;

class MockSink : public RtmSessionEventSink {
 public:
  MOCK_METHOD(void, OnJoinConfirm, (const std::string&, int, const std::string&), (override));
  MOCK_METHOD(void, OnStatusSync, (const std::string&), (override));
  MOCK_METHOD(void, OnLeave, (const std::string&, int), (override));
  MOCK_METHOD(void, OnCloseConfirm, (const std::string&, int), (override));
  MOCK_METHOD(void, OnUserInfoUpdate, (const std::string&, const std::vector<RtmSessionNodeInfo>&), (override));
  MOCK_METHOD(void, OnReceive, (const std::string&, const std::string&, bool, const std::string&), (override));
  MOCK_METHOD(void, OnSessionCmdData,
              (const std::string&, const std::string&, int, const std::string&, const std::string&), (override));
  MOCK_METHOD(void, OnSessionCmdDataConfirm, (const std::string&, int, const std::string&, int, int), (override));
  MOCK_METHOD(void, OnResourceUpdateNotify, (const std::string&, const std::string&, int, const std::string&),
              (override));
  MOCK_METHOD(void, OnResourceUpdateConfirm, (const std::string&, const std::string&, int, int), (override));
};

// A channel that delivers its events under its own lock, as the data-sync
// channel does.
class FakeChannel : public RtmSessionChannel {
 public:
  int SetCallback(Callback* callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    return 0;
  }
  // Clears the registration only if it still belongs to the caller, so an old proxy going away
  // cannot remove a newer one. Taking the mutex also makes this wait for an event that Deliver is
  // running; after that none can start on the removed callback.
  void RemoveCallback(Callback* callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_ == callback) callback_ = nullptr;
  }
  // Runs `event` on the registered callback, if any.
  bool Deliver(const std::function<void(Callback&)>& event) {
    // The lock stays held while the event runs, which is what makes RemoveCallback wait for it.
    // The mutex is not recursive, so an event must not call SetCallback, RemoveCallback, Deliver
    // or callback() on the same channel.
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_ == nullptr) return false;
    event(*callback_);
    return true;
  }
  Callback* callback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
  }

  // The operations return different numbers, so a proxy that called the wrong one would show it by
  // its result; Join gives 1 on its first call.
  int Join() override { return ++joins; }
  int Leave() override { return 21; }
  int Close() override { return 22; }
  int Send(const std::string& target, std::string data) override {
    sent = target + "<-" + data;
    return 23;
  }
  int Broadcast(std::string data, bool flag1, bool flag2) override {
    // Both flags are written in order, so swapped flags would show: ("all", true, false) becomes
    // "all/1/0".
    sent = data + (flag1 ? "/1" : "/0") + (flag2 ? "/1" : "/0");
    return 24;
  }
  int SetResource(const std::string& rscId, int action, std::string value, uint32_t requestId) override {
    sent = rscId + ":" + std::to_string(action) + ":" + value + ":" + std::to_string(requestId);
    return 25;
  }

  int joins = 0;
  std::string sent;

 private:
  std::mutex mutex_;
  Callback* callback_ = nullptr;
};

TEST(RtmSessionProxyTest, WithoutAChannelEveryOperationFailsAndNoEventArrives) {
  RtmSessionProxy proxy("s-1", nullptr);
  // A strict mock fails on a call without an expectation, which checks the "no event" half of this
  // test.
  StrictMock<MockSink> sink;
  proxy.SetSink(&sink);
  EXPECT_EQ(proxy.Join(), -1);
  EXPECT_EQ(proxy.Leave(), -1);
  EXPECT_EQ(proxy.Close(), -1);
  EXPECT_EQ(proxy.Send("u", "data"), -1);
  EXPECT_EQ(proxy.Broadcast("data", true, false), -1);
  EXPECT_EQ(proxy.SetResource("r", 1, "v", 7), -1);
}

TEST(RtmSessionProxyTest, OperationsReachTheChannelWithTheirArguments) {
  auto channel = std::make_shared<FakeChannel>();
  RtmSessionProxy proxy("s-1", channel);
  EXPECT_EQ(channel->callback(), &proxy);
  EXPECT_EQ(proxy.Join(), 1);
  EXPECT_EQ(proxy.Leave(), 21);
  EXPECT_EQ(proxy.Close(), 22);
  // The explicit length 7 keeps the zero byte inside the data; a string built from the bare
  // literal would end at "hello". The recorded text is the 5 bytes of "u-2<-" plus these 7, hence
  // the 12 below.
  EXPECT_EQ(proxy.Send("u-2", std::string("hello\0x", 7)), 23);
  EXPECT_EQ(channel->sent, std::string("u-2<-hello\0x", 12));
  EXPECT_EQ(proxy.Broadcast("all", true, false), 24);
  EXPECT_EQ(channel->sent, "all/1/0");
  EXPECT_EQ(proxy.SetResource("topic", 2, "v", 9), 25);
  EXPECT_EQ(channel->sent, "topic:2:v:9");
}

TEST(RtmSessionProxyTest, ForwardsEventsWithTheSessionIdAndIgnoresTheThreeOthers) {
  auto channel = std::make_shared<FakeChannel>();
  RtmSessionProxy proxy("s-1", channel);
  StrictMock<MockSink> sink;
  // Before the sink is set, events are dropped.
  EXPECT_TRUE(channel->Deliver([](auto& c) { c.onLeave(3); }));
  // The onLeave(3) delivered above must not be kept and replayed: no expectation below accepts a
  // 3, so the strict sink would fail.
  proxy.SetSink(&sink);

  ::testing::InSequence order;
  EXPECT_CALL(sink, OnJoinConfirm("s-1", 0, "ud"));
  EXPECT_CALL(sink, OnStatusSync("s-1"));
  EXPECT_CALL(sink, OnLeave("s-1", 4));
  EXPECT_CALL(sink, OnCloseConfirm("s-1", -2));
  // ElementsAre requires exactly one node, and only its participantId is compared; the 1 in the
  // delivered node is not checked.
  EXPECT_CALL(sink, OnUserInfoUpdate("s-1", ElementsAre(Field(&RtmSessionNodeInfo::participantId, "p-1"))));
  EXPECT_CALL(sink, OnReceive("s-1", "p-2", true, "payload"));
  EXPECT_CALL(sink, OnSessionCmdData("s-1", "p-3", 5, "cmd", "d"));
  EXPECT_CALL(sink, OnSessionCmdDataConfirm("s-1", 6, "cmd", 8, 0));
  EXPECT_CALL(sink, OnResourceUpdateNotify("s-1", "rsc", 1, "value"));
  EXPECT_CALL(sink, OnResourceUpdateConfirm("s-1", "rsc", 7, 0));
  channel->Deliver([](auto& c) { c.onJoinConfirm(0, "ud"); });
  channel->Deliver([](auto& c) { c.onStatusSync(); });
  channel->Deliver([](auto& c) { c.onServiceStatusChanged(1, "x"); });  // ignored
  channel->Deliver([](auto& c) { c.onLeave(4); });
  channel->Deliver([](auto& c) { c.onCloseConfirm(-2); });
  channel->Deliver([](auto& c) { c.onNodeInfoUpdate({{1, "p-1"}}); });
  channel->Deliver([](auto& c) { c.onSessionData("p-2", true, "payload"); });
  channel->Deliver([](auto& c) { c.onSessionCmdData("p-3", 5, "cmd", "d"); });
  channel->Deliver([](auto& c) { c.onSessionCmdDataConfirm(6, "cmd", 8, 0); });
  channel->Deliver([](auto& c) { c.onMessageGroupCreate("g"); });  // ignored
  channel->Deliver([](auto& c) { c.onMessageGroupClose("g"); });   // ignored
  channel->Deliver([](auto& c) { c.onResourceUpdateNotify("rsc", 1, "value"); });
  channel->Deliver([](auto& c) { c.onResourceUpdateConfirm("rsc", 7, 0); });
}

// A channel delivering from its own thread while the proxy is destroyed: no
// event reaches the freed proxy (ASan reports a use after free otherwise),
// and a later proxy's registration on the same channel is not withdrawn by
// an earlier one.
TEST(RtmSessionProxyTest, DestroyedProxyReceivesNoMoreEvents) {
  auto channel = std::make_shared<FakeChannel>();
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread events([&] {
    while (!stop) {
      if (channel->Deliver([](auto& c) { c.onResourceUpdateConfirm("r", 1, 0); })) ++delivered;
    }
  });
  // The count is atomic because the delivery thread raises it while the test thread reads it.
  struct CountingSink : RtmSessionEventSink {
    void OnResourceUpdateConfirm(const std::string&, const std::string&, int, int) override { ++count; }
    std::atomic<int> count{0};
  } sink;
  // Each round may destroy a proxy in the middle of an event. Round 0 first waits until the sink
  // has counted one; as the count never returns to 0, rounds 20, 40 and so on pass that wait at
  // once.
  for (int round = 0; round < 200; ++round) {
    auto proxy = std::make_unique<RtmSessionProxy>("s-" + std::to_string(round), channel);
    proxy->SetSink(&sink);
    while (round % 20 == 0 && sink.count == 0) std::this_thread::yield();
    proxy.reset();
    EXPECT_EQ(channel->callback(), nullptr);
  }
  auto first = std::make_unique<RtmSessionProxy>("a", channel);
  auto second = std::make_unique<RtmSessionProxy>("b", channel);
  // "b" registered last and holds the channel's single callback, so the pointer "a" withdraws no
  // longer matches and "b" stays.
  first.reset();
  EXPECT_EQ(channel->callback(), second.get());
  // The thread uses the test's locals by reference, so it has to end before they do; destroying a
  // std::thread that was not joined would also terminate the program.
  stop = true;
  events.join();
  EXPECT_GT(sink.count.load(), 0);
}

}  // namespace
}  // namespace vela::rtc
