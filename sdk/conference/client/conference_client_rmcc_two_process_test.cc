// Remote control between two conference clients in two processes, joined to
// the loopback conference fixture with its media server: Alice (this
// process) with a controller session of Bob, Bob (this program in peer mode,
// conference_client_rmcc_e2e_peer.cc) with a controlled session accepting
// Alice. Both sessions run over the clients' own dual channels; the test
// carries, as the applications would, the remote-control call's offer,
// answer and candidates, the channel broadcasts of the signalling path and
// the data-sync path's messages between the processes over the peer's pipes.
// The program's main starts peer mode when the test asks for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/rmcc/ds_wire.h"
#include "sdk/base/rmcc/remote_channel_factory.h"
#include "sdk/base/rmcc/rmcc_manager.h"
#include "sdk/base/rmcc/rmcc_session.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_rmcc_e2e_stage.h"
#include "sdk/conference/client/conference_client_rmcc_e2e_test_util.h"
#include "testing/peer_process/peer_process.h"

namespace zuv::conference::rmcc_e2e {

int RunRmccPeer();
inline constexpr char kPeerModeEnv[] = "VELA_RMCC_E2E_PEER";

namespace {

using vela::testing::PeerProcess;
using zuv::base::RMCC_Controller;
using zuv::base::SdkThread;

constexpr char kChannel[] = "rmcc-two-process";
constexpr int kEstablishMs = 20000;
// How long a command to Bob may take.
constexpr int kCallMs = 25000;

// The first word of `text` and the rest.
std::pair<std::string, std::string> Split(const std::string& text) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) return {text, ""};
  return {text.substr(0, space), text.substr(space + 1)};
}

// What the test relayed from Bob: the data-sync lines and the broadcasts, in
// arrival order.
struct Relayed {
  std::mutex mutex;
  std::vector<std::string> ds;  // "<send|all|res> <key> <action> <hex>"
  std::vector<Broadcast> broadcasts;
};

class RmccTwoProcessTest : public RmccStageTest {
 protected:
  void SetUp() override {
    RmccStageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    peer_ = PeerProcess::Start({std::string(kPeerModeEnv) + "=1"}, nullptr, nullptr, &why);
    ASSERT_TRUE(peer_) << why;
    ASSERT_TRUE(peer_->WaitEvent("ready", 15000)) << "the peer process did not start";
  }

  void TearDown() override {
    alice_.relay->Set(nullptr, nullptr);
    if (peer_) peer_->SetEventHook(nullptr);
    if (alice_ds_) alice_ds_->Stop();
    if (alice_.client_ptr && alice_.manager()) alice_.manager()->AdoptController(bob_id_, nullptr);
    alice_channel_.reset();
    if (peer_) {
      EXPECT_TRUE(peer_->Quit()) << "the peer process did not end cleanly";
    }
    peer_.reset();
    alice_.Destroy();
    RmccStageTest::TearDown();
  }

  // A command to Bob: its reply, or "" on time-out or once he is gone.
  std::string CallBob(const std::string& command) { return peer_->Call(command, kCallMs); }

  // Alice here and Bob in the peer, both joined; Bob's id in bob_id_.
  void JoinBoth() {
    std::string why;
    ASSERT_TRUE(alice_.Join(Token(kChannel, "alice"), IceServers(), &why)) << "alice: " << why;
    const std::string reply = CallBob("join " + Hex(Token(kChannel, "bob")) + " " + Hex(TurnUrl()) + " " +
                                     Hex(TurnUser()) + " " + Hex(TurnPassword()));
    auto [word, rest] = Split(reply);
    ASSERT_EQ(word, "ok") << "bob: " << (word == "fail" ? Unhexed(rest) : reply);
    bob_id_ = rest;
    ASSERT_FALSE(bob_id_.empty());
    ASSERT_NE(bob_id_, alice_.id);
  }

  // Both joined, each with its session joined, and the remote-control call
  // between them with an open data channel on both sides.
  void Connect() {
    ASSERT_NO_FATAL_FAILURE(JoinBoth());
    // Bob's events to Alice's client and data-sync session.
    peer_->SetEventHook([this](const std::string& event) { FromBob(event); });
    PeerProcess* peer = peer_.get();
    const std::string alice = alice_.id;
    alice_.relay->Set(
        [peer, alice](const std::string& candidates) { peer->Post("cand " + alice + " " + Hex(candidates)); },
        [peer, alice](const Broadcast& b) {
          peer->Post("bc " + alice + " " + b.key + " " + Hex(std::string(b.bytes.begin(), b.bytes.end())));
        });

    alice_ds_ = std::make_shared<PipeDataSync>([peer](const std::string& line) { peer->Post(line); }, bob_id_);
    zuv::base::DefaultRemoteChannelFactory factory(alice_.sender(), true, alice_ds_, SdkThread::thread());
    alice_channel_ = factory.MakeChannel(bob_id_, false);
    ASSERT_EQ(alice_channel_->GetType(), zuv::base::kRemoteChannelDual);
    auto controller =
        std::make_unique<RecordingRole<RMCC_Controller>>(alice_.manager(), alice_channel_, bob_id_, alice_engine_);
    ASSERT_EQ(controller->Join(bob_id_), 0);
    controller_ = controller.get();
    alice_.manager()->AdoptController(bob_id_, std::move(controller), alice_channel_);
    ASSERT_EQ(CallBob("session " + alice_.id), "ok");
    ASSERT_TRUE(Eventually(
        [&] { return controller_->state() == zuv::base::kRmccSessionJoined && CallBob("state") == "2"; }, 5000))
        << "sessions did not join";

    const Member::CallOutcome offer = alice_.Invite(bob_id_, kEstablishMs);
    ASSERT_TRUE(offer.came) << "no offer";
    ASSERT_EQ(offer.successes, 1) << offer.description;
    auto [word, rest] = Split(CallBob("accept " + alice_.id + " " + Hex(offer.value)));
    ASSERT_EQ(word, "ok") << Unhexed(rest);
    alice_.client().HandleInviteRemoteControlResponse(bob_id_, 0, Unhexed(rest));
    ASSERT_TRUE(Eventually([&] { return alice_.DataChannelOpen() && CallBob("dc") == "1"; }, kEstablishMs))
        << "the remote-control data channel did not open";
  }

  void FromBob(const std::string& event) {
    auto [kind, rest] = Split(event);
    if (kind == "cand") {
      alice_.client().HandleRemoteControlCandidate(bob_id_, Unhexed(rest));
    } else if (kind == "bc") {
      auto [key, hex] = Split(rest);
      const std::string bytes = Unhexed(hex);
      {
        std::lock_guard<std::mutex> lock(relayed_.mutex);
        relayed_.broadcasts.push_back({key, std::vector<uint8_t>(bytes.begin(), bytes.end())});
      }
      alice_.client().HandleChannelBroadcastMessage(bob_id_, key, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    bytes.size());
    } else if (kind == "ds") {
      {
        std::lock_guard<std::mutex> lock(relayed_.mutex);
        relayed_.ds.push_back(rest);
      }
      if (alice_ds_) {
        EXPECT_TRUE(alice_ds_->Incoming(rest)) << rest;
      }
    }
  }

  // Bob's role lines and whether one came off the manager's thread.
  std::vector<std::string> BobLines(bool* off_thread = nullptr) {
    std::istringstream in(CallBob("lines"));
    std::string flag, hex;
    in >> flag;
    if (off_thread) *off_thread = flag != "0";
    std::vector<std::string> lines;
    while (in >> hex) lines.push_back(Unhexed(hex));
    return lines;
  }

  static std::string Unhexed(const std::string& hex) {
    std::string bytes;
    return Unhex(hex, &bytes) ? bytes : "(not hex: " + hex + ")";
  }

  std::unique_ptr<PeerProcess> peer_;
  Member alice_;
  std::string bob_id_;
  std::shared_ptr<RecordingEngine> alice_engine_ = std::make_shared<RecordingEngine>();
  std::shared_ptr<PipeDataSync> alice_ds_;
  std::shared_ptr<zuv::base::RemoteChannel> alice_channel_;
  RMCC_Controller* controller_ = nullptr;  // owned by Alice's manager
  Relayed relayed_;
};

// Only the lines of `lines` whose payload (after "<from> ") starts with one
// of `prefixes`, in order.
std::vector<std::string> Only(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    for (const std::string& prefix : prefixes) {
      if (line.compare(space + 1, prefix.size(), prefix) == 0) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

// User messages both ways over the dual channels (bytes over the call's data
// channel, text over the data-sync path), then cursor positions and statuses
// from Bob: over both paths, each reaches Alice's role once and in sending
// order, and the data-sync path carries them in its wire form. The roles'
// events (join state, messages, leave) arrive on each manager's thread in
// posting order.
TEST_F(RmccTwoProcessTest, MessagesAndCursorRecordsCrossBothPathsOnceAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr int kEach = 6;
  std::vector<std::string> to_bob, to_alice;
  for (int i = 0; i < kEach; ++i) {
    // Zeros and high bytes in every other message.
    std::string a = "a" + std::to_string(i) + ":";
    std::string b = "b" + std::to_string(i) + ":";
    if (i % 2 == 1) {
      for (int c = 0; c < 256; ++c) {
        a.push_back(static_cast<char>((c * 7 + i) & 0xff));
        b.push_back(static_cast<char>((c * 5 + i) & 0xff));
      }
    }
    EXPECT_EQ(controller_->SendMessage("ignored", reinterpret_cast<const uint8_t*>(a.data()), a.size()),
              zuv::base::kRmccOk);
    EXPECT_EQ(CallBob("send " + Hex(b)), "0");
    to_bob.push_back(a);
    to_alice.push_back(b);
  }
  auto with_from = [](const std::string& from, const std::vector<std::string>& payloads, const std::string& tag) {
    std::vector<std::string> out;
    for (const std::string& p : payloads) out.push_back(from + " " + tag + p);
    return out;
  };
  // Each message twice: as bytes from the data channel, as text from the
  // data-sync path.
  ASSERT_TRUE(Eventually([&] { return Only(BobLines(), {"a", "text:a"}).size() >= 2 * kEach; }, 10000))
      << Only(BobLines(), {"a", "text:a"}).size() << " reached Bob";
  ASSERT_TRUE(alice_engine_->WaitFor("b", kEach, 10000) && alice_engine_->WaitFor("text:b", kEach, 10000))
      << alice_engine_->size() << " reached Alice";
  bool bob_off_thread = true;
  const std::vector<std::string> bob_lines = BobLines(&bob_off_thread);
  EXPECT_EQ(Only(bob_lines, {"a"}), with_from(alice_.id, to_bob, ""));
  EXPECT_EQ(Only(bob_lines, {"text:a"}), with_from(alice_.id, to_bob, "text:"));
  EXPECT_EQ(alice_engine_->With("b"), with_from(bob_id_, to_alice, ""));
  EXPECT_EQ(alice_engine_->With("text:b"), with_from(bob_id_, to_alice, "text:"));
  EXPECT_FALSE(bob_off_thread) << "Bob's role was called off the manager's thread";
  EXPECT_FALSE(alice_engine_->off_thread_call()) << "Alice's role was called off the manager's thread";
  // The join state came first on both sides.
  ASSERT_FALSE(bob_lines.empty());
  EXPECT_EQ(bob_lines.front(), "* state 2 0");
  ASSERT_GT(alice_engine_->size(), 0u);
  EXPECT_EQ(alice_engine_->lines().front(), "* state 2 0");

  // Positions and statuses from Bob, interleaved.
  {
    std::lock_guard<std::mutex> lock(relayed_.mutex);
    relayed_.ds.clear();
    relayed_.broadcasts.clear();
  }
  struct Sent {
    const char* key;
    std::string payload;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 20; ++i) {
    if (i % 5 == 0) sent.push_back({zuv::base::kCursorStatusKey, "cs" + std::to_string(i / 5)});
    sent.push_back({zuv::base::kCursorPositionKey, "pos" + std::to_string(i)});
  }
  std::vector<std::string> expected;
  for (const Sent& s : sent) {
    EXPECT_EQ(CallBob(std::string("cast ") + s.key + " " + Hex(s.payload)), "0") << s.key;
    expected.push_back(bob_id_ + " " + s.payload);
  }
  const size_t statuses = 4, positions = 20;
  // Both paths delivered everything (each position once more as the
  // data-sync path's keyed resend after a second's rest).
  auto relayed_all = [&] {
    std::lock_guard<std::mutex> lock(relayed_.mutex);
    size_t resent = 0;
    for (const std::string& line : relayed_.ds) {
      if (line.rfind("res CursorPosition ", 0) == 0) ++resent;
    }
    return relayed_.broadcasts.size() >= sent.size() && relayed_.ds.size() >= sent.size() + 1 && resent >= 1;
  };
  ASSERT_TRUE(Eventually(relayed_all, 10000)) << "not everything was relayed";
  ASSERT_TRUE(Eventually([&] { return Only(alice_engine_->lines(), {"pos", "cs"}).size() >= sent.size(); }, 10000));
  Sleep(300);
  EXPECT_EQ(Only(alice_engine_->lines(), {"pos", "cs"}), expected);

  // The data-sync wire form: positions as unkeyed data to all with flags 0,
  // kind 2 and a big-endian sequence; statuses as the keyed resource with
  // flags 0 and a big-endian sequence; the resend repeats the last position.
  std::vector<std::string> ds;
  {
    std::lock_guard<std::mutex> lock(relayed_.mutex);
    ds = relayed_.ds;
  }
  ASSERT_EQ(ds.size(), statuses + positions + 1);
  int position = 0, status = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    auto [kind, rest] = Split(ds[i]);
    auto [key, rest2] = Split(rest);
    auto [action, hex] = Split(rest2);
    const std::string bytes = Unhexed(hex);
    if (std::string(sent[i].key) == zuv::base::kCursorPositionKey) {
      EXPECT_EQ(kind + " " + key + " " + action, "all - 0") << i;
      const int n = position++;
      EXPECT_EQ(bytes, std::string({0, 2, 0, 0, 0, static_cast<char>(n)}) + sent[i].payload) << i;
    } else {
      EXPECT_EQ(kind + " " + key + " " + action, "res CursorStatus 1") << i;
      const int n = status++;
      EXPECT_EQ(bytes, std::string({0, 0, 0, 0, static_cast<char>(n)}) + sent[i].payload) << i;
    }
  }
  EXPECT_EQ(ds.back(), "res CursorPosition 1 " + Hex(std::string({0, 2, 0, 0, 0, 19}) + "pos19"));
  // The signalling path's form: little-endian position numbers, big-endian
  // status numbers.
  {
    std::lock_guard<std::mutex> lock(relayed_.mutex);
    ASSERT_EQ(relayed_.broadcasts.size(), sent.size());
    EXPECT_EQ(relayed_.broadcasts[1].key, zuv::base::kCursorPositionKey);
    const std::string pos0 = "pos0";
    std::vector<uint8_t> wire = {0, 0, 0, 0};
    wire.insert(wire.end(), pos0.begin(), pos0.end());
    EXPECT_EQ(relayed_.broadcasts[1].bytes, wire);
    const std::vector<uint8_t>& st1 = relayed_.broadcasts[6].bytes;
    ASSERT_GE(st1.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(st1.begin(), st1.begin() + 4), std::vector<uint8_t>({0, 0, 0, 1}));
  }

  // Alice leaves: both of her paths report, the role hears it last.
  ASSERT_EQ(alice_channel_->Leave(), 0);
  ASSERT_TRUE(Eventually([&] { return controller_->state() == zuv::base::kRmccSessionLeft; }, 5000));
  // The role hears the state on its own queue, after the controller has it.
  EXPECT_TRUE(Eventually(
      [&] {
        const auto lines = alice_engine_->lines();
        return !lines.empty() && lines.back() == "* state 5 0";
      },
      5000))
      << alice_engine_->lines().size() << " lines, the last not the left state";
  EXPECT_FALSE(alice_engine_->off_thread_call());
}

TEST_F(RmccTwoProcessTest, EveryRequestOperationAnswersNotEnabledInBothProcesses) {
  ASSERT_NO_FATAL_FAILURE(JoinBoth());
  const std::string all =
      "InviteControl=-9 RequestControl=-9 ElevatePrivilege=-9 StartController=-9 StopController=-9";
  std::shared_ptr<RmccManager> manager = alice_.rmcc_manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(RequestResults(*manager, bob_id_), all);
  std::string on_sdk;
  SdkThread::Invoke(RTC_FROM_HERE, [&] { on_sdk = RequestResults(*manager, bob_id_); });
  EXPECT_EQ(on_sdk, all);
  EXPECT_EQ(CallBob("requests " + alice_.id), all + "|" + all);
}

}  // namespace
}  // namespace zuv::conference::rmcc_e2e

int main(int argc, char** argv) {
  if (getenv(zuv::conference::rmcc_e2e::kPeerModeEnv)) return zuv::conference::rmcc_e2e::RunRmccPeer();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
