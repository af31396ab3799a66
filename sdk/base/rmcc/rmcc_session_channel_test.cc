// The sessions over the signalling-path channel itself (QuixRemoteChannel),
// with a recording sender in place of the conference client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/rmcc/quix_remote_channel.h"
#include "sdk/base/rmcc/rmcc_manager.h"
#include "sdk/base/rmcc/rmcc_manager_test_util.h"
#include "sdk/base/rmcc/rmcc_session.h"
#include "testing/log_lines.h"
#include "testing/wait_until.h"

namespace zuv::base {
namespace {

using test::Lines;
using vela::testing::LineRecorder;
using vela::testing::WaitUntil;

class RecordingSender : public RemoteChannelSender {
 public:
  void OnChannelSendUserMessage(const std::string& to, const uint8_t* data, size_t size) override {
    sent.Add("to " + to + " " + std::string(reinterpret_cast<const char*>(data), size));
  }
  void OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t size) override {
    sent.Add("all " + key + " " + std::to_string(size));
  }
  Lines sent;
};

class TextEngine : public RmccProtocolEngine {
 public:
  void OnUserMessage(const std::string& from, const uint8_t* data, size_t size) override {
    got.Add(from + " " + std::string(reinterpret_cast<const char*>(data), size));
  }
  void OnUserMessage(const std::string& from, const std::string& text) override { got.Add(from + " " + text); }
  Lines got;
};

TEST(RmccSessionOverSignallingTest, OnlyTheSharersMessagesArriveAndNothingAfterDestruction) {
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  RMCC_Manager manager(thread.get(), nullptr, ThreadProxySwitches{});
  RecordingSender sender;
  auto channel = std::make_shared<QuixRemoteChannel>(&sender);
  auto engine = std::make_shared<TextEngine>();
  RmccSessionOptions options;
  options.proxy_switches = ThreadProxySwitches{};
  auto session = std::make_unique<RMCC_Controller>(&manager, channel, "sharer", options);
  RMCC_Controller* controller = session.get();
  session->SetEngine(engine);
  ASSERT_EQ(session->Join("room"), 0);
  manager.AdoptController("sharer", std::move(session));
  test::FlushThread(thread.get());
  EXPECT_EQ(controller->state(), kRmccSessionJoined);

  LineRecorder lines;
  auto receive = [&](const std::string& from, const std::string& payload) {
    std::thread([&] {
      channel->OnReceiveBroadcastMessage("Control", from, reinterpret_cast<const uint8_t*>(payload.data()),
                                         payload.size());
    }).join();
  };
  receive("sharer", "one");
  receive("mallory", "evil");
  ASSERT_TRUE(WaitUntil([&] { return engine->got.size() >= 1; }));
  test::FlushThread(thread.get());
  EXPECT_EQ(engine->got.Get(), std::vector<std::string>({"sharer one"}));
  EXPECT_EQ(lines.Count("user message from mallory dropped"), 1u);

  const uint8_t hi[] = {'h', 'i'};
  EXPECT_EQ(controller->SendMessage("anyone", hi, 2), kRmccOk);
  EXPECT_EQ(sender.sent.Get(), std::vector<std::string>({"to sharer hi"}));

  manager.AdoptController("sharer", nullptr);
  receive("sharer", "late");
  test::FlushThread(thread.get());
  EXPECT_EQ(engine->got.size(), 1u);
  thread->Stop();
}

}  // namespace
}  // namespace zuv::base
