// The loopback conference fixture under the real conference client: its room
// record passes the client's join answer checks, and participant joins and
// leaves, texts and channel deletion reach the client's observers through the
// signalling client and the consistency protector.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_test_util.h"
#include "sdk/conference/client/conference_room_info.h"
#include "sdk/conference/protector/participant.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::conference {
namespace {

using zuv::base::SdkThread;
using zuv::signal::test::ConferenceFixture;

class Log {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(s);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& prefix, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class Observer : public ConferenceClientObserver, public ParticipantObserver {
 public:
  explicit Observer(Log* log) : log_(log) {}
  void OnParticipantJoined(std::shared_ptr<Participant> p) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      joined_.push_back(p);
      cv_.notify_all();
    }
    log_->Add("joined:" + p->UserId() + ":" + p->Id());
  }
  void OnMessageReceived(const std::string& message, const std::string& from, const std::string& to) override {
    log_->Add("message:" + from + "|" + message + "|" + to);
  }
  void OnServerDeletedChannel(const std::string& id) override { log_->Add("deleted:" + id); }
  void OnServerDisconnected(int32_t reason) override { log_->Add("disconnected:" + std::to_string(reason)); }
  void OnStreamAdded(std::shared_ptr<RemoteStream> stream) override {
    log_->Add("stream:" + stream->Id() + ":" + stream->OwnerId() + ":" + stream->UserId() + ":" +
              stream->VideoStatus());
  }
  void OnLeft() override { log_->Add("left"); }

  // Waits for a participant of `user_id` to be announced; null on time-out.
  std::shared_ptr<Participant> WaitJoined(const std::string& user_id, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::shared_ptr<Participant> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& p : joined_)
        if (p->UserId() == user_id) found = p;
      return found != nullptr;
    });
    return found;
  }

 private:
  Log* log_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Participant>> joined_;
};

// The end of an asynchronous call. Its callbacks hold it by shared_ptr: one
// that comes after a timed-out Wait writes nowhere the test still uses.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<ConferenceRoomInfo> info;
  std::string failure;

  void Finish(std::shared_ptr<ConferenceRoomInfo> i, std::string f) {
    std::lock_guard<std::mutex> lock(mutex);
    info = std::move(i);
    failure = std::move(f);
    done = true;
    cv.notify_all();
  }
  bool Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done; });
  }
};

// Both signalling channel kinds: over the signalling client (true) and over
// socket.io directly (false).
class ConferenceClientOverFixtureTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
    fixture_ = std::make_unique<ConferenceFixture>();
    ASSERT_GT(fixture_->port(), 0);
    SdkThread::Init();
  }
  void TearDown() override {
    for (auto& c : clients_) {
      SdkThread::Invoke(RTC_FROM_HERE, [&] { c->DestroyClient(); });
      c.reset();
    }
    fixture_.reset();
    if (SdkThread::thread()) SdkThread::Uninit();
  }

  std::shared_ptr<ConferenceClientImpl> MakeClient() {
    auto config = vela::media::CreateNewMvxConfig();
    config->UpdateGrayConfig("signal_support_transaction", GetParam());
    config->WithLock([](vela::media::MvxConfig& m) {
      m.kSignalConfig.client_transaction_options.intervals = {500, 500, 500, 500};
      m.kSignalConfig.client_transaction_options.life_time = 2000;
    });
    ConferenceClientServices services = GetConferenceClientServices();
    services.update_certificate = [] {};  // no peer connections here
    // Remote streams as records (the media objects come with the streams module).
    services.make_remote_stream = [](const RemoteStreamParams& p) {
      return std::make_shared<test::FakeRemoteStream>(p);
    };
    auto client = ConferenceClientImpl::CreateWithServices({}, nullptr, config, nullptr, services);
    clients_.push_back(client);
    return client;
  }
  // Joins; the conference information or nothing.
  std::shared_ptr<ConferenceRoomInfo> Join(const std::shared_ptr<ConferenceClientImpl>& client, const std::string& user,
                                       std::string* failure = nullptr) {
    auto out = std::make_shared<Completion>();
    client->Join(
        fixture_->Token("r1", user), "{}", [out](std::shared_ptr<ConferenceRoomInfo> i) { out->Finish(i, ""); },
        [out](ExceptionPtr e) {
          out->Finish(nullptr, std::to_string(static_cast<int32_t>(e->Type())) + " " + e->Message());
        });
    EXPECT_TRUE(out->Wait(15000));
    std::lock_guard<std::mutex> lock(out->mutex);
    if (failure) *failure = out->failure;
    return out->info;
  }

  std::unique_ptr<ConferenceFixture> fixture_;
  std::vector<std::shared_ptr<ConferenceClientImpl>> clients_;
};

TEST_P(ConferenceClientOverFixtureTest, TwoClientsJoinSeeEachOtherAndLeave) {
  Log alice_log, bob_log;
  auto alice_observer = std::make_shared<Observer>(&alice_log);
  auto bob_observer = std::make_shared<Observer>(&bob_log);
  auto alice = MakeClient();
  auto bob = MakeClient();
  ASSERT_TRUE(alice && bob);
  alice->AddObserver(alice_observer);
  bob->AddObserver(bob_observer);

  auto alice_info = Join(alice, "alice");
  ASSERT_TRUE(alice_info);
  EXPECT_EQ(alice_info->id, "r1");
  auto bob_info = Join(bob, "bob");
  ASSERT_TRUE(bob_info);
  // Bob's picture holds Alice and himself; the versions are the room's.
  const auto participants = bob_info->Participants();
  ASSERT_EQ(participants.size(), 2u);
  EXPECT_EQ(participants[0]->UserId(), "alice");
  EXPECT_EQ(bob_info->participants_ver(), 2);
  ASSERT_TRUE(bob_info->self_participant);
  EXPECT_EQ(bob_info->self_participant->UserId(), "bob");

  // Alice's client hears of Bob through the consistency protector.
  const auto bob_at_alice = alice_observer->WaitJoined("bob");
  ASSERT_TRUE(bob_at_alice) << alice_log.All();
  EXPECT_EQ(bob_at_alice->Id(), bob_info->self_participant->Id());
  EXPECT_EQ(bob_at_alice->Id().rfind("participant-", 0), 0u) << bob_at_alice->Id();
  bob_at_alice->AddObserver(alice_observer);

  // A stream of Alice reaches Bob as a remote stream of hers.
  const std::string alice_pid = alice_info->self_participant->Id();
  const std::string stream_id = fixture_->AddStream("r1", alice_pid);
  ASSERT_FALSE(stream_id.empty());
  ASSERT_TRUE(bob_log.WaitFor("stream:" + stream_id + ":" + alice_pid + ":alice:active")) << bob_log.All();

  // Bob leaves: his participant object tells Alice's observer.
  auto left = std::make_shared<Completion>();
  bob->Leave([left] { left->Finish(nullptr, ""); }, [left](ExceptionPtr e) { left->Finish(nullptr, e->Message()); });
  EXPECT_TRUE(left->Wait(10000));
  {
    std::lock_guard<std::mutex> lock(left->mutex);
    EXPECT_EQ(left->failure, "");
  }
  ASSERT_TRUE(alice_log.WaitFor("left")) << alice_log.All();
  EXPECT_EQ(fixture_->WaitLeft(bob_info->self_participant->Id()), "logout");

  if (GetParam()) {
    // The channel goes: Alice's client is told.
    ASSERT_TRUE(fixture_->DeleteChannel("r1"));
    ASSERT_TRUE(alice_log.WaitFor("deleted:r1")) << alice_log.All();
  } else {
    // The direct channel knows no channel deletion; the server drops Alice.
    ASSERT_TRUE(fixture_->DropClient(alice_pid, "event"));
    ASSERT_TRUE(alice_log.WaitFor("disconnected:")) << alice_log.All();
  }
}

TEST_P(ConferenceClientOverFixtureTest, RefusedLoginFailsTheJoin) {
  fixture_->RefuseLogin("forbidden", 1);
  auto client = MakeClient();
  ASSERT_TRUE(client);
  std::string failure;
  EXPECT_FALSE(Join(client, "alice", &failure));
  // The direct channel keeps the server's text to itself.
  EXPECT_EQ(failure, GetParam() ? "3003 forbidden" : "3003 Received error message from server.");
}

INSTANTIATE_TEST_SUITE_P(ChannelKinds, ConferenceClientOverFixtureTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OverSignalClient" : "OverSocketIo";
                         });

}  // namespace
}  // namespace zuv::conference
