#include "src/rtm/rtm_session_proxy.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/rtm/rtm_test_fakes.h"

namespace vela::rtc {
namespace {

using test::FakeDsSession;
using zuv::conference::DsCmdDataType;
using zuv::conference::DsSessionKey;
using zuv::conference::DsSessionListener;
using zuv::conference::DsUserInfo;

// Writes each event as one line, the session id first.
class RecordingSink : public RtmSessionEventSink {
 public:
  void OnJoinConfirm(const std::string& id, int result, const std::string& userData) override {
    Add(id + " join " + std::to_string(result) + " " + userData);
  }
  void OnStatusSync(const std::string& id) override { Add(id + " sync"); }
  void OnLeave(const std::string& id, int reason) override { Add(id + " leave " + std::to_string(reason)); }
  void OnCloseConfirm(const std::string& id, int result) override { Add(id + " close " + std::to_string(result)); }
  void OnUserInfoUpdate(const std::string& id, const std::vector<RtmSessionNodeInfo>& nodes) override {
    std::string line = id + " nodes";
    for (const auto& node : nodes) line += " " + node.participantId + ":" + std::to_string(node.state);
    Add(line);
  }
  void OnReceive(const std::string& id, const std::string& sender, bool broadcast, const std::string& data) override {
    Add(id + " data " + sender + " " + (broadcast ? "1" : "0") + " " + data);
  }
  void OnSessionCmdData(const std::string& id, const std::string& from, int type, const std::string& cmd,
                        const std::string& data) override {
    Add(id + " cmd " + from + " " + std::to_string(type) + " " + cmd + " " + data);
  }
  void OnSessionCmdDataConfirm(const std::string& id, int type, const std::string& cmd, int requestId,
                               int result) override {
    Add(id + " cmdack " + std::to_string(type) + " " + cmd + " " + std::to_string(requestId) + " " +
        std::to_string(result));
  }
  void OnResourceUpdateNotify(const std::string& id, const std::string& rscId, int action,
                              const std::string& data) override {
    Add(id + " rsc " + rscId + " " + std::to_string(action) + " " + data);
  }
  void OnResourceUpdateConfirm(const std::string& id, const std::string& rscId, int reqId, int result) override {
    Add(id + " rscack " + rscId + " " + std::to_string(reqId) + " " + std::to_string(result));
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::function<void()> during;  // run inside every event, after recording it

 private:
  void Add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    }
    if (during) during();
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::shared_ptr<FakeDsSession> MakeSession() { return std::make_shared<FakeDsSession>(DsSessionKey{101, "s"}); }

TEST(RtmSessionProxyTest, WithoutASessionEveryOperationFailsAndNoEventArrives) {
  RtmSessionProxy proxy("s-1", nullptr);
  RecordingSink sink;
  proxy.SetSink(&sink);
  EXPECT_EQ(proxy.Join(), -1);
  EXPECT_EQ(proxy.Leave(), -1);
  EXPECT_EQ(proxy.Close(), -1);
  EXPECT_EQ(proxy.Send("u", "data"), -1);
  EXPECT_EQ(proxy.Broadcast("data", true, false), -1);
  EXPECT_EQ(proxy.SetResource("r", 1, "v", 7), -1);
  EXPECT_TRUE(sink.lines().empty());
}

TEST(RtmSessionProxyTest, OperationsReachTheSessionWithTheirArgumentsAndResults) {
  auto session = MakeSession();
  RtmSessionProxy proxy("s-1", session);
  EXPECT_TRUE(session->has_listener());
  session->join_result = 11;
  session->leave_result = 12;
  session->close_result = 13;
  session->send_result = 14;
  session->resource_result = 15;
  EXPECT_EQ(proxy.Join(), 11);
  EXPECT_EQ(proxy.Leave(), 12);
  EXPECT_EQ(proxy.Close(), 13);
  EXPECT_EQ(proxy.Send("u-2", std::string("hello\0x", 7)), 14);
  EXPECT_EQ(proxy.Broadcast("all", /*echo=*/true, /*uniform=*/false), 14);
  EXPECT_EQ(proxy.SetResource("topic", 2, "v", 9), 15);
  EXPECT_EQ(session->joins, 1);
  EXPECT_EQ(session->leaves, 1);
  EXPECT_EQ(session->closes, 1);
  auto sent = session->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, "u-2");
  EXPECT_EQ(sent[0].data, std::string("hello\0x", 7));
  EXPECT_FALSE(sent[0].broadcast);
  EXPECT_TRUE(sent[1].broadcast);
  EXPECT_EQ(sent[1].data, "all");
  EXPECT_TRUE(sent[1].echo);
  EXPECT_FALSE(sent[1].uniform);
  auto resources = session->resources();
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].id, "topic");
  EXPECT_EQ(resources[0].action, 2);
  EXPECT_EQ(resources[0].data, "v");
  EXPECT_EQ(resources[0].request_id, 9u);
}

TEST(RtmSessionProxyTest, ForwardsEveryEventConvertedWithTheSessionIdAndIgnoresTheThreeOthers) {
  auto session = MakeSession();
  RtmSessionProxy proxy("s-1", session);
  RecordingSink sink;
  // Before the sink is set, events are dropped.
  EXPECT_TRUE(session->Emit([](DsSessionListener& l) { l.OnLeave(3); }));
  proxy.SetSink(&sink);

  struct Case {
    std::function<void(DsSessionListener&)> event;
    std::string line;  // empty: ignored
  };
  const Case cases[] = {
      {[](DsSessionListener& l) { l.OnJoinConfirm(21, "ud"); }, "s-1 join 21 ud"},
      {[](DsSessionListener& l) { l.OnStatusSync(); }, "s-1 sync"},
      {[](DsSessionListener& l) { l.OnServiceStatusChanged(3, "x"); }, ""},
      {[](DsSessionListener& l) { l.OnLeave(31); }, "s-1 leave 31"},
      {[](DsSessionListener& l) { l.OnCloseConfirm(-2); }, "s-1 close -2"},
      // joined is state 0 on the messaging client's side, order kept.
      {[](DsSessionListener& l) {
         l.OnUserInfoUpdate({DsUserInfo{true, "p1"}, DsUserInfo{false, "p2"}, DsUserInfo{true, "p3"}});
       },
       "s-1 nodes p1:0 p2:1 p3:0"},
      {[](DsSessionListener& l) { l.OnReceive("p9", true, std::string("a\0b", 3)); },
       std::string("s-1 data p9 1 a\0b", 17)},
      {[](DsSessionListener& l) { l.OnCmdDataNotify("p4", DsCmdDataType::kType2, "c", "d"); }, "s-1 cmd p4 2 c d"},
      // The request id, then the result.
      {[](DsSessionListener& l) { l.OnCmdDataConfirm(DsCmdDataType::kType1, "c", 7, 0xFFFFFFFFu); },
       "s-1 cmdack 1 c 7 -1"},
      {[](DsSessionListener& l) { l.OnMessageGroupCreate("g"); }, ""},
      {[](DsSessionListener& l) { l.OnMessageGroupClose("g"); }, ""},
      {[](DsSessionListener& l) { l.OnResourceUpdateNotify("k", 2, "v"); }, "s-1 rsc k 2 v"},
      {[](DsSessionListener& l) { l.OnResourceUpdateConfirm("k", 7, 0); }, "s-1 rscack k 7 0"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(session->Emit(c.event));
    if (!c.line.empty()) expected.push_back(c.line);
  }
  EXPECT_EQ(sink.lines(), expected);
}

TEST(RtmSessionProxyTest, SinkChangesAndDestructionWithdrawRegistrations) {
  auto session = MakeSession();
  auto proxy = std::make_unique<RtmSessionProxy>("s", session);
  RecordingSink first, second;
  proxy->SetSink(&first);
  session->Emit([](DsSessionListener& l) { l.OnLeave(1); });
  proxy->SetSink(&second);  // replaces
  session->Emit([](DsSessionListener& l) { l.OnLeave(2); });
  proxy->SetSink(nullptr);
  session->Emit([](DsSessionListener& l) { l.OnLeave(3); });
  EXPECT_EQ(first.lines(), std::vector<std::string>{"s leave 1"});
  EXPECT_EQ(second.lines(), std::vector<std::string>{"s leave 2"});
  proxy.reset();
  EXPECT_FALSE(session->has_listener());
}

// A session delivering from its own thread while proxies come and go: no
// event reaches a freed proxy (ASan reports a use after free otherwise).
TEST(RtmSessionProxyTest, DestroyedProxyReceivesNoMoreEvents) {
  auto session = MakeSession();
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) session->Emit([](DsSessionListener& l) { l.OnResourceUpdateConfirm("r", 1, 0); });
  });
  struct CountingSink : RtmSessionEventSink {
    void OnResourceUpdateConfirm(const std::string&, const std::string&, int, int) override { ++count; }
    std::atomic<int> count{0};
  } sink;
  for (int round = 0; round < 200; ++round) {
    auto proxy = std::make_unique<RtmSessionProxy>("s-" + std::to_string(round), session);
    proxy->SetSink(&sink);
    while (round % 20 == 0 && sink.count == 0) std::this_thread::yield();
    proxy.reset();
    EXPECT_FALSE(session->has_listener());
  }
  stop = true;
  events.join();
  EXPECT_GT(sink.count.load(), 0);
}

TEST(RtmSessionProxyTest, DestructionWaitsForTheDeliveryInProgress) {
  auto session = MakeSession();
  auto proxy = std::make_unique<RtmSessionProxy>("s", session);
  RecordingSink sink;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  sink.during = [&] {
    if (!once.exchange(true)) {
      entered.set_value();
      released.wait();
    }
  };
  proxy->SetSink(&sink);
  std::thread delivery([&] { session->Emit([](DsSessionListener& l) { l.OnReceive("p", false, "x"); }); });
  entered.get_future().wait();
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    proxy.reset();
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed.load()) << "the proxy was destroyed while its sink was running";
  release.set_value();
  delivery.join();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_FALSE(session->Emit([](DsSessionListener& l) { l.OnReceive("p", false, "y"); }));
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"s data p 0 x"});
}

TEST(RtmSessionProxyTest, TheProxyMayGoInsideItsOwnDelivery) {
  auto session = MakeSession();
  auto proxy = std::make_unique<RtmSessionProxy>("s", session);
  RecordingSink sink;
  // The sink drops the proxy, as the messaging client drops a session record
  // on its close answer.
  sink.during = [&] { proxy.reset(); };
  proxy->SetSink(&sink);
  EXPECT_TRUE(session->Emit([](DsSessionListener& l) { l.OnCloseConfirm(0); }));
  EXPECT_EQ(proxy, nullptr);
  EXPECT_FALSE(session->has_listener());
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"s close 0"});
}

}  // namespace
}  // namespace vela::rtc
