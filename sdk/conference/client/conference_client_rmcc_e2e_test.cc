// Remote control between two conference clients in one process, joined to
// the loopback conference fixture with its media server. Alice invites Bob
// to the remote-control call (the test relays offer, answer and candidate
// messages as the application would); Alice's manager adopts a controller
// session of Bob, Bob's a controlled session accepting Alice, each over a
// QuixRemoteChannel whose sender is its own client, each with a recording
// engine. User messages cross the call's data channel, broadcasts go out
// through the application observer and are relayed to the other client.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/rmcc/quix_remote_channel.h"
#include "sdk/base/rmcc/rmcc_manager.h"
#include "sdk/base/rmcc/rmcc_session.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_rmcc_e2e_stage.h"
#include "sdk/conference/client/conference_client_rmcc_e2e_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::conference {
namespace {

using rmcc_e2e::Broadcast;
using rmcc_e2e::Eventually;
using rmcc_e2e::Member;
using rmcc_e2e::RecordingEngine;
using rmcc_e2e::RemoteControlRelay;
using vela::testing::LineRecorder;
using zuv::base::QuixRemoteChannel;
using zuv::base::RMCC_Controlled;
using zuv::base::RMCC_Controller;
using zuv::base::RMCC_Manager;
using zuv::base::SdkThread;

constexpr char kChannel[] = "rmcc-room";
constexpr int kEstablishMs = 20000;
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class RmccEndToEndTest : public rmcc_e2e::RmccStageTest {
 protected:
  void TearDown() override {
    for (Member* m : {&alice_, &bob_, &carol_}) m->relay->Set(nullptr, nullptr);
    // The sessions first: their channels send through the clients.
    if (alice_.client_ptr && alice_.manager()) alice_.manager()->AdoptController(bob_.id, nullptr);
    if (bob_.client_ptr && bob_.manager()) bob_.manager()->AdoptControlled(nullptr);
    for (Member* m : {&carol_, &bob_, &alice_}) m->Destroy();
    RmccStageTest::TearDown();
  }

  void Join(Member& member, const std::string& user) {
    std::string why;
    ASSERT_TRUE(member.Join(Token(kChannel, user), IceServers(), &why)) << user << ": " << why;
  }

  // Alice and Bob joined, each with their session, and the call between
  // them confirmed with an open data channel on both sides.
  void Connect() {
    ASSERT_NO_FATAL_FAILURE(Join(alice_, "alice"));
    ASSERT_NO_FATAL_FAILURE(Join(bob_, "bob"));
    Relay(alice_, bob_);
    Relay(bob_, alice_);

    zuv::base::RmccSessionOptions options;
    alice_channel_ = std::make_shared<QuixRemoteChannel>(alice_.sender());
    auto controller = std::make_unique<RMCC_Controller>(alice_.manager(), alice_channel_, bob_.id, options);
    controller->SetEngine(alice_engine_);
    ASSERT_EQ(controller->Join(kChannel), 0);
    controller_ = controller.get();
    alice_.manager()->AdoptController(bob_.id, std::move(controller), alice_channel_);

    bob_channel_ = std::make_shared<QuixRemoteChannel>(bob_.sender());
    // Every position leaves: the test sends faster than the cursor rate.
    bob_channel_->SetMaxCursorPosFps(0);
    auto controlled = std::make_unique<RMCC_Controlled>(bob_.manager(), bob_channel_, alice_.id, options);
    controlled->SetEngine(bob_engine_);
    ASSERT_EQ(controlled->Join(kChannel), 0);
    controlled_ = controlled.get();
    bob_.manager()->AdoptControlled(std::move(controlled), bob_channel_);
    ASSERT_TRUE(Eventually(
        [&] {
          return controller_->state() == zuv::base::kRmccSessionJoined &&
                 controlled_->state() == zuv::base::kRmccSessionJoined;
        },
        5000))
        << "sessions did not join";

    const Member::CallOutcome offer = alice_.Invite(bob_.id, kEstablishMs);
    ASSERT_TRUE(offer.came) << "no offer";
    ASSERT_EQ(offer.successes, 1) << offer.description;
    const Member::CallOutcome answer = bob_.Accept(alice_.id, offer.value, kEstablishMs);
    ASSERT_TRUE(answer.came) << "no answer";
    ASSERT_EQ(answer.successes, 1) << answer.description;
    alice_.client().HandleInviteRemoteControlResponse(bob_.id, 0, answer.value);
    ASSERT_TRUE(Eventually([&] { return alice_.DataChannelOpen() && bob_.DataChannelOpen(); }, kEstablishMs))
        << "the remote-control data channel did not open";
  }

  // `from`'s candidate messages and broadcasts go to `to` as from `from`;
  // with duplicate_positions_ every position twice.
  void Relay(Member& from, Member& to) {
    ConferenceClient* target = &to.client();
    const std::string id = from.id;
    from.relay->Set([target, id](const std::string& candidates) { target->HandleRemoteControlCandidate(id, candidates); },
                    [this, target, id](const Broadcast& b) {
                      const int times = duplicate_positions_ && b.key == zuv::base::kCursorPositionKey ? 2 : 1;
                      for (int i = 0; i < times; ++i) {
                        target->HandleChannelBroadcastMessage(id, b.key, b.bytes.data(), b.bytes.size());
                      }
                    });
  }

  Member alice_;
  Member bob_;
  Member carol_;
  std::shared_ptr<RecordingEngine> alice_engine_ = std::make_shared<RecordingEngine>();
  std::shared_ptr<RecordingEngine> bob_engine_ = std::make_shared<RecordingEngine>();
  std::shared_ptr<QuixRemoteChannel> alice_channel_;
  std::shared_ptr<QuixRemoteChannel> bob_channel_;
  RMCC_Controller* controller_ = nullptr;  // owned by Alice's manager
  RMCC_Controlled* controlled_ = nullptr;  // owned by Bob's manager
  std::atomic<bool> duplicate_positions_{false};
};

TEST_F(RmccEndToEndTest, UserMessagesCrossTheDataChannelBothWaysInPostingOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr int kEach = 8;
  // Text and bytes alternate; the bytes hold zeros and every high value.
  auto message = [](const std::string& tag, int i) {
    std::string payload = tag + std::to_string(i) + ":";
    if (i % 2 == 0) return payload + "text message " + std::to_string(i);
    for (int b = 0; b < 256; ++b) payload.push_back(static_cast<char>((b * 7 + i) & 0xff));
    return payload;
  };
  std::vector<std::string> to_bob;
  std::vector<std::string> to_alice;
  for (int i = 0; i < kEach; ++i) {
    const std::string a = message("a", i);
    const std::string b = message("b", i);
    // The roles' send operations from the test thread, as an engine may.
    EXPECT_EQ(controller_->SendMessage("ignored", reinterpret_cast<const uint8_t*>(a.data()), a.size()),
              zuv::base::kRmccOk);
    EXPECT_EQ(controlled_->SendMessage(alice_.id, reinterpret_cast<const uint8_t*>(b.data()), b.size()),
              zuv::base::kRmccOk);
    to_bob.push_back(alice_.id + " " + a);
    to_alice.push_back(bob_.id + " " + b);
  }
  ASSERT_TRUE(bob_engine_->WaitFor("a", kEach, 10000)) << bob_engine_->size() << " reached Bob";
  ASSERT_TRUE(alice_engine_->WaitFor("b", kEach, 10000)) << alice_engine_->size() << " reached Alice";
  EXPECT_EQ(bob_engine_->With("a"), to_bob);
  EXPECT_EQ(alice_engine_->With("b"), to_alice);
  EXPECT_FALSE(bob_engine_->off_thread_call());
  EXPECT_FALSE(alice_engine_->off_thread_call());
  EXPECT_EQ(controller_->foreign_messages(), 0u);
  EXPECT_EQ(controlled_->foreign_messages(), 0u);
}

TEST_F(RmccEndToEndTest, BroadcastsReachThePeersRoleOnceAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  duplicate_positions_.store(true);
  LineRecorder lines;
  struct Sent {
    const char* key;
    std::string payload;
  };
  const std::vector<Sent> sent = {
      {zuv::base::kCursorStatusKey, "st0"},   {zuv::base::kCursorPositionKey, "pos0"},
      {zuv::base::kCursorPositionKey, "pos1"}, {"CursorIcon", "other0"},
      {zuv::base::kCursorPositionKey, "pos2"}, {zuv::base::kCursorStatusKey, "st1"},
      {zuv::base::kCursorPositionKey, "pos3"}, {"CursorIcon", "other1"},
  };
  std::vector<std::string> expected;
  for (const Sent& s : sent) {
    EXPECT_EQ(controlled_->BroadcastMessage(s.key, reinterpret_cast<const uint8_t*>(s.payload.data()),
                                            s.payload.size()),
              zuv::base::kRmccOk)
        << s.key;
    expected.push_back(bob_.id + " " + s.payload);
  }
  auto arrived = [&] {
    return alice_engine_->With("pos").size() + alice_engine_->With("st").size() +
           alice_engine_->With("other").size();
  };
  ASSERT_TRUE(Eventually([&] { return arrived() >= sent.size(); }, 10000)) << arrived() << " reached Alice";
  // The duplicates were relayed meanwhile: a little longer shows none passes.
  rmcc_e2e::Sleep(200);
  std::vector<std::string> got;
  {
    // Alice's engine in arrival order, the broadcasts only.
    std::vector<std::string> all = alice_engine_->With("");
    for (const std::string& line : all) {
      const std::string payload = line.substr(line.find(' ') + 1);
      if (payload.rfind("pos", 0) == 0 || payload.rfind("st", 0) == 0 || payload.rfind("other", 0) == 0) {
        got.push_back(line);
      }
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(alice_engine_->off_thread_call());
  // Each duplicate position was dropped by the channel.
  EXPECT_EQ(lines.Count("drop CursorPosition message"), 4u);

  // Bob's application saw the wire form: a position's sequence number in
  // little-endian bytes 0-3, a status's in big-endian, other keys plain.
  const std::vector<Broadcast> wire = bob_.relay->broadcasts();
  ASSERT_EQ(wire.size(), sent.size());
  auto with_header = [](std::vector<uint8_t> header, const std::string& payload) {
    header.insert(header.end(), payload.begin(), payload.end());
    return header;
  };
  EXPECT_EQ(wire[1].bytes, with_header({0, 0, 0, 0}, "pos0"));
  EXPECT_EQ(wire[2].bytes, with_header({1, 0, 0, 0}, "pos1"));
  EXPECT_EQ(wire[5].bytes, with_header({0, 0, 0, 1}, "st1"));
  EXPECT_EQ(wire[3].bytes, Bytes("other0"));
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(wire[i].key, sent[i].key) << i;
}

TEST_F(RmccEndToEndTest, EveryRequestOperationOfBothManagersAnswersNotEnabled) {
  ASSERT_NO_FATAL_FAILURE(Join(alice_, "alice"));
  ASSERT_NO_FATAL_FAILURE(Join(bob_, "bob"));
  for (Member* m : {&alice_, &bob_}) {
    std::shared_ptr<RmccManager> manager = m->rmcc_manager();
    const std::string peer = m == &alice_ ? bob_.id : alice_.id;
    const std::vector<std::pair<const char*, std::function<int32_t()>>> requests = {
        {"InviteControl", [&] { return manager->InviteControl(peer); }},
        {"RequestControl", [&] { return manager->RequestControl(peer, false); }},
        {"ElevatePrivilege", [&] { return manager->ElevatePrivilege(true); }},
        {"StartController", [&] { return manager->StartController(peer); }},
        {"StopController", [&] { return manager->StopController(peer); }},
    };
    for (const auto& [name, request] : requests) {
      EXPECT_EQ(request(), zuv::base::kRmccNotEnabled) << m->id << " " << name;
      int32_t on_sdk = 0;
      SdkThread::Invoke(RTC_FROM_HERE, [&] { on_sdk = request(); });
      EXPECT_EQ(on_sdk, zuv::base::kRmccNotEnabled) << m->id << " " << name << " on the SDK thread";
    }
  }
}

TEST_F(RmccEndToEndTest, AThirdParticipantsMessagesAreDroppedWithALogLine) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Join(carol_, "carol"));
  ASSERT_NE(carol_.id, alice_.id);
  ASSERT_NE(carol_.id, bob_.id);
  LineRecorder lines;
  // Carol's broadcasts go to both peers, as a server would spread them.
  ConferenceClient* to_alice = &alice_.client();
  ConferenceClient* to_bob = &bob_.client();
  const std::string carol = carol_.id;
  carol_.relay->Set(nullptr, [to_alice, to_bob, carol](const Broadcast& b) {
    for (ConferenceClient* to : {to_alice, to_bob}) {
      to->HandleChannelBroadcastMessage(carol, b.key, b.bytes.data(), b.bytes.size());
    }
  });
  const std::vector<uint8_t> forged = {0, 0, 0, 0, 'e', 'v', 'i', 'l'};
  carol_.OnChannelBroadcastMessage(zuv::base::kCursorPositionKey, forged.data(), forged.size());
  carol_.OnChannelBroadcastMessage("CursorIcon", forged.data() + 4, 4);
  const std::string not_found = "participant_id: " + carol + ", message_key: ";
  ASSERT_TRUE(Eventually([&] { return lines.Count(not_found) >= 4; }, 10000)) << lines.Count(not_found);

  // What reaches a session's channel under Carol's id is dropped by the
  // session (its own check, behind the routing).
  alice_channel_->OnReceiveBroadcastMessage("CursorIcon", carol, forged.data() + 4, 4);
  bob_channel_->OnRemoteDataMessage(carol, forged.data() + 4, 4, true);
  ASSERT_TRUE(Eventually([&] { return controller_->foreign_messages() == 1 && controlled_->foreign_messages() == 1; },
                         5000));
  EXPECT_EQ(lines.Count("user message from " + carol + " dropped"), 2u);

  // Alice and Bob still hear each other after it.
  const std::string hello = "hello";
  controlled_->BroadcastMessage("CursorIcon", reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  ASSERT_TRUE(alice_engine_->WaitFor("hello", 1, 10000));
  rmcc_e2e::Sleep(100);
  EXPECT_TRUE(alice_engine_->With("evil").empty());
  EXPECT_TRUE(bob_engine_->With("evil").empty());
  EXPECT_EQ(alice_engine_->With("hello"), std::vector<std::string>({bob_.id + " hello"}));
}

}  // namespace
}  // namespace zuv::conference
