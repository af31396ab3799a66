// The sessions over the remote channels themselves: the signalling path
// (QuixRemoteChannel) with a recording sender in place of the conference
// client, and the dual channel over an in-process data-sync hub.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/rmcc/ds_wire.h"
#include "sdk/base/rmcc/dual_remote_channel.h"
#include "sdk/base/rmcc/quix_remote_channel.h"
#include "sdk/base/rmcc/rmcc_manager.h"
#include "sdk/base/rmcc/rmcc_manager_test_util.h"
#include "sdk/base/rmcc/rmcc_session.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"
#include "testing/ds_fake/fake_data_sync.h"

namespace zuv::base {
namespace {

using test::Lines;
using vela::testing::FakeDataSyncHub;
using vela::testing::FakeDataSyncService;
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

// A controller session of "sharer" over `channel` with `engine`, joined under
// `channel_id` and owned by `manager` (which routes to it).
RMCC_Controller* AdoptController(RMCC_Manager& manager, std::shared_ptr<RemoteChannel> channel,
                                 std::shared_ptr<RmccProtocolEngine> engine, const std::string& channel_id) {
  RmccSessionOptions options;
  options.proxy_switches = ThreadProxySwitches{};
  auto session = std::make_unique<RMCC_Controller>(&manager, channel, "sharer", options);
  RMCC_Controller* controller = session.get();
  session->SetEngine(std::move(engine));
  EXPECT_EQ(session->Join(channel_id), 0);
  manager.AdoptController("sharer", std::move(session), std::move(channel));
  return controller;
}

TEST(RmccSessionOverSignallingTest, OnlyTheSharersMessagesArriveAndNothingAfterDestruction) {
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  RMCC_Manager manager(thread.get(), nullptr, ThreadProxySwitches{});
  RecordingSender sender;
  auto channel = std::make_shared<QuixRemoteChannel>(&sender);
  auto engine = std::make_shared<TextEngine>();
  RMCC_Controller* controller = AdoptController(manager, channel, engine, "room");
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

// A third participant in the sharer's data-sync session: its positions
// (unkeyed data to all, merged like the sharer's) and its messages to the
// viewer reach the viewer's controller session and are dropped there with a
// log line; the sharer's pass.
TEST(RmccSessionOverDataSyncTest, AThirdParticipantsDataSyncMessagesAreDropped) {
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  RMCC_Manager manager(thread.get(), nullptr, ThreadProxySwitches{});
  auto hub = std::make_shared<FakeDataSyncHub>();
  auto viewer_service = std::make_shared<FakeDataSyncService>(hub, "viewer");
  RecordingSender sender;
  auto channel = std::make_shared<DualRemoteChannel>(
      std::make_unique<QuixRemoteChannel>(&sender),
      std::make_unique<DSRemoteChannel>(nullptr, viewer_service, "sharer", false));
  auto engine = std::make_shared<TextEngine>();
  RMCC_Controller* controller = AdoptController(manager, channel, engine, "sharer");

  // The sharer and the intruder in the same session (kind 1, the sharer's id).
  struct Member {
    std::shared_ptr<FakeDataSyncService> service;
    std::shared_ptr<DataSyncSession> session;
  };
  auto join = [&](const std::string& id) {
    Member m{std::make_shared<FakeDataSyncService>(hub, id), nullptr};
    m.session = m.service->CreateSession(kDsRemoteControlSessionKind, "sharer", "");
    EXPECT_EQ(m.session->Join(), 0);
    return m;
  };
  Member sharer = join("sharer");
  Member carol = join("carol");
  ASSERT_TRUE(hub->WaitIdle());
  ASSERT_TRUE(WaitUntil([&] { return controller->state() == kRmccSessionJoined; }));

  auto position = [](int32_t sequence, const std::string& payload) {
    std::string wire;
    EXPECT_TRUE(EncodeDsMessage(kCursorPositionKey, sequence, reinterpret_cast<const uint8_t*>(payload.data()),
                                payload.size(), &wire));
    return wire;
  };
  LineRecorder lines;
  // A number far ahead of the sharer's, which must not hold the sharer's back.
  EXPECT_EQ(carol.session->Broadcast(position(1000000, "evil-pos")), 0);
  EXPECT_EQ(carol.session->Send("viewer", "evil-text"), 0);
  EXPECT_EQ(sharer.session->Broadcast(position(1, "pos")), 0);
  EXPECT_EQ(sharer.session->Send("viewer", "text"), 0);
  ASSERT_TRUE(hub->WaitIdle());
  // Spaced out by the input bounds.
  ASSERT_TRUE(WaitUntil([&] { return engine->got.size() >= 2; }));
  test::FlushThread(thread.get());
  EXPECT_EQ(engine->got.Get(), std::vector<std::string>({"sharer pos", "sharer text"}));
  EXPECT_EQ(controller->foreign_messages(), 2u);
  // The first drop of a kind is logged (then every thousandth).
  EXPECT_EQ(lines.Count("user message from carol dropped"), 1u);

  manager.AdoptController("sharer", nullptr);
  channel.reset();
  thread->Stop();
}

}  // namespace
}  // namespace zuv::base
