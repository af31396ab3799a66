// The loopback conference fixture seen through real signalling clients: two
// clients in one channel see each other's participant, stream, text and group
// events with consecutive versions, and the fixture's scripted failures reach
// them as the server's would.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "gtest/gtest.h"
#include "log_producer/tinyhttp/http_request.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/transport_pool_port.h"
#include "testing/signal_fixture/conference_fixture.h"
#include "testing/signal_fixture/loopback_services.h"

namespace zuv::signal {
namespace {

using conference::SioMessageToString;
using test::ConferenceFixture;

// Observer notifications as "Name:payload" lines.
class Events : public conference::ConferenceSocketSignalingChannelObserver {
 public:
  bool WaitFor(const std::string& prefix, int timeout_ms, std::string* line = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto& c : lines_)
        if (c.rfind(prefix, 0) == 0) {
          if (line) *line = c;
          return true;
        }
      return false;
    });
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& c : lines_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (auto& c : lines_) s += c + "\n";
    return s;
  }

  void OnUserJoined(sio::message::ptr m) override { Note("UserJoined:" + SioMessageToString(m)); }
  void OnUserLeft(sio::message::ptr m) override { Note("UserLeft:" + SioMessageToString(m)); }
  void OnStreamAdded(sio::message::ptr m) override { Note("StreamAdded:" + SioMessageToString(m)); }
  void OnStreamRemoved(sio::message::ptr m) override { Note("StreamRemoved:" + SioMessageToString(m)); }
  void OnStreamUpdated(sio::message::ptr m) override { Note("StreamUpdated:" + SioMessageToString(m)); }
  void OnSync(sio::message::ptr m) override { Note("Sync:" + SioMessageToString(m)); }
  void OnServerDisconnected(const std::string& r) override { Note("Disconnected:" + r); }
  void OnCustomMessage(const std::string& f, const std::string& m, const std::string& t) override {
    Note("Custom:" + f + "|" + m + "|" + t);
  }
  void OnSignalingMessage(sio::message::ptr) override {}
  void OnStreamError(sio::message::ptr) override {}
  void OnPropertiesUpdated(const std::string& target, sio::message::ptr m) override {
    Note("Properties:" + target + ":" + SioMessageToString(m));
  }
  void OnPropertiesRemoved(const std::string&, sio::message::ptr) override {}
  void OnServerFailover(sio::message::ptr) override {}
  void OnGroupChange(sio::message::ptr m) override { Note("GroupChange:" + SioMessageToString(m)); }
  void OnGroupListChange(sio::message::ptr m) override { Note("GroupListChange:" + SioMessageToString(m)); }
  void OnServerFailoverSummary(sio::message::ptr) override {}
  void OnSignalHeartbeatTimeout() override { Note("HeartbeatTimeout"); }
  void OnSignalHeartbeatAlive() override {}
  void OnServerDeletedChannel(const std::string& id) override { Note("Deleted:" + id); }
  void OnServerMigration(const std::string& reason, const std::vector<std::string>&) override {
    Note("Migration:" + reason);
  }
  void OnNetworkState(sio::message::ptr) override {}
  void OnSignalStateEvent(const std::string&) override {}

 private:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(s);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// One outcome of an asynchronous request. The callbacks hold its state, not
// the outcome: one that comes after a timed-out Wait writes nowhere the test
// still uses. Wait copies the state into the public members.
class Outcome {
 public:
  bool done = false, ok = false;
  int32_t code = 0;
  std::string text;  // failure text, or the answer as JSON

  MessageCallback Message() {
    return [state = state_](sio::message::ptr m) { state->Finish(true, 0, SioMessageToString(m)); };
  }
  SuccessCallback Plain() {
    return [state = state_]() { state->Finish(true, 0, ""); };
  }
  FailureCallback Fail() {
    return [state = state_](ExceptionPtr e) { state->Finish(false, ExceptionCode(*e), e->Message()); };
  }
  bool Wait(int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state_->done; });
    done = state_->done;
    ok = state_->ok;
    code = state_->code;
    text = state_->text;
    return done;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false, ok = false;
    int32_t code = 0;
    std::string text;

    void Finish(bool success, int32_t c, std::string t) {
      std::lock_guard<std::mutex> lock(mutex);
      if (done) return;
      done = true;
      ok = success;
      code = c;
      text = std::move(t);
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A signalling client on its own thread.
class Peer {
 public:
  Peer() {
    config_ = vela::media::CreateNewMvxConfig();
    config_->WithLock([](vela::media::MvxConfig& m) {
      m.kSignalConfig.client_transaction_options.intervals = {500, 500, 500, 500};
      m.kSignalConfig.client_transaction_options.life_time = 2000;
      m.kSignalConfig.client_transaction_options.wait_finish_time = 100;
      m.audiogroup_config_.enable = true;  // group events
    });
    config_->UpdateGrayConfig("support_signaling_migration", true);  // "rejoin-mvx"
    thread_ = rtc::MessageThread::CreateWithSocketServer();
    thread_->Start();
    events = std::make_shared<Events>();
    thread_->Invoke<void>(RTC_FROM_HERE, [this] {
      client = SignalClient::Create(MakeTransportPoolFactory(config_), config_);
      client->AddObserver(events);
    });
  }
  ~Peer() {
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { client.reset(); });
    thread_->Stop();
  }
  // Joins and returns the participant id ("" on failure).
  std::string Join(const std::string& token, std::string* answer = nullptr) {
    Outcome join;
    if (client->Join(token, join.Message(), join.Fail()) != 0 || !join.Wait() || !join.ok) return "";
    if (answer) *answer = join.text;
    const size_t at = join.text.find("\"id\":\"participant-");
    if (at == std::string::npos) return "";
    const size_t begin = at + 6, end = join.text.find('"', begin);
    return join.text.substr(begin, end - begin);
  }

  std::shared_ptr<SignalClient> client;
  std::shared_ptr<Events> events;

 private:
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::unique_ptr<rtc::MessageThread> thread_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ConferenceFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
    fixture_ = std::make_unique<ConferenceFixture>();
    ASSERT_GT(fixture_->port(), 0);
  }
  // Alice, then Bob, join channel "r1".
  void JoinBoth() {
    alice_pid_ = alice_.Join(fixture_->Token("r1", "alice"));
    ASSERT_FALSE(alice_pid_.empty());
    bob_pid_ = bob_.Join(fixture_->Token("r1", "bob"), &bob_answer_);
    ASSERT_FALSE(bob_pid_.empty());
    ASSERT_TRUE(alice_.events->WaitFor("UserJoined:", 5000)) << alice_.events->All();
  }

  std::unique_ptr<ConferenceFixture> fixture_;
  Peer alice_, bob_;
  std::string alice_pid_, bob_pid_, bob_answer_;
};

TEST_F(ConferenceFixtureTest, ParticipantsSeeEachOtherWithConsecutiveVersions) {
  JoinBoth();
  // Bob's room record holds both participants at list version 2.
  EXPECT_TRUE(Has(bob_answer_, "\"user\":\"bob\"")) << bob_answer_;
  EXPECT_TRUE(Has(bob_answer_, "\"room\":{")) << bob_answer_;
  EXPECT_TRUE(Has(bob_answer_, "\"id\":\"r1\"")) << bob_answer_;
  EXPECT_TRUE(Has(bob_answer_, "\"participants_ver\":2")) << bob_answer_;
  EXPECT_TRUE(Has(bob_answer_, "\"id\":\"" + alice_pid_ + "\"")) << bob_answer_;
  EXPECT_TRUE(Has(bob_answer_, "\"role\":\"presenter\"")) << bob_answer_;
  std::string joined;
  ASSERT_TRUE(alice_.events->WaitFor("UserJoined:", 1000, &joined));
  EXPECT_TRUE(Has(joined, "\"action\":\"join\"")) << joined;
  EXPECT_TRUE(Has(joined, "\"id\":\"" + bob_pid_ + "\"")) << joined;
  EXPECT_TRUE(Has(joined, "\"total_ver\":2")) << joined;
  // A participant never hears of its own join.
  EXPECT_EQ(bob_.events->Count("UserJoined:"), 0);

  // A direct text reaches only its addressee; a broadcast reaches the others.
  Outcome direct, all;
  bob_.client->SendCustomMessage("hello alice", alice_pid_, direct.Plain(), direct.Fail());
  ASSERT_TRUE(direct.Wait());
  EXPECT_TRUE(direct.ok) << direct.text;
  ASSERT_TRUE(alice_.events->WaitFor("Custom:" + bob_pid_ + "|hello alice|me", 5000)) << alice_.events->All();
  alice_.client->SendCustomMessage("hello all", "", all.Plain(), all.Fail());
  ASSERT_TRUE(all.Wait());
  ASSERT_TRUE(bob_.events->WaitFor("Custom:" + alice_pid_ + "|hello all|all", 5000)) << bob_.events->All();
  EXPECT_EQ(alice_.events->Count("Custom:" + alice_pid_), 0);
  Outcome stray;
  bob_.client->SendCustomMessage("anyone?", "participant-none", stray.Plain(), stray.Fail());
  ASSERT_TRUE(stray.Wait());
  EXPECT_FALSE(stray.ok);
  EXPECT_EQ(stray.text, "participant not found");

  // Bob leaves: Alice sees it with the next version; the fixture reports why.
  Outcome leave;
  bob_.client->Leave(leave.Plain(), leave.Fail());
  ASSERT_TRUE(leave.Wait());
  std::string left;
  ASSERT_TRUE(alice_.events->WaitFor("UserLeft:", 5000, &left)) << alice_.events->All();
  EXPECT_TRUE(Has(left, "\"data\":\"" + bob_pid_ + "\"")) << left;
  EXPECT_TRUE(Has(left, "\"total_ver\":3")) << left;
  EXPECT_EQ(fixture_->WaitLeft(bob_pid_), "logout");
  const std::string room = fixture_->Room("r1");
  EXPECT_TRUE(Has(room, "\"participants_ver\":3")) << room;
  EXPECT_FALSE(Has(room, bob_pid_)) << room;
}

TEST_F(ConferenceFixtureTest, StreamsAndSnapshotsFollowTheRoom) {
  JoinBoth();
  const std::string sid = fixture_->AddStream("r1", alice_pid_);
  ASSERT_FALSE(sid.empty());
  std::string added;
  ASSERT_TRUE(bob_.events->WaitFor("StreamAdded:", 5000, &added)) << bob_.events->All();
  EXPECT_TRUE(Has(added, "\"owner\":\"" + alice_pid_ + "\"")) << added;
  EXPECT_TRUE(Has(added, "\"type\":\"forward\"")) << added;
  EXPECT_TRUE(Has(added, "\"total_ver\":1")) << added;
  EXPECT_TRUE(Has(added, "\"ts\":")) << added;
  EXPECT_EQ(alice_.events->Count("StreamAdded:"), 0);  // not to its owner

  ASSERT_TRUE(fixture_->UpdateStream(sid, "audio.status", "\"inactive\""));
  std::string updated;
  ASSERT_TRUE(bob_.events->WaitFor("StreamUpdated:", 5000, &updated));
  EXPECT_TRUE(Has(updated, "\"field\":\"audio.status\"")) << updated;
  EXPECT_TRUE(Has(updated, "\"value\":\"inactive\"")) << updated;
  EXPECT_TRUE(Has(updated, "\"total_ver\":2")) << updated;

  // A snapshot of Alice: her record and her stream, with the new status.
  Outcome snapshot;
  bob_.client->GetParticipantsAndStreams({alice_pid_, "participant-gone"}, snapshot.Message(), snapshot.Fail());
  ASSERT_TRUE(snapshot.Wait());
  ASSERT_TRUE(snapshot.ok) << snapshot.text;
  EXPECT_TRUE(Has(snapshot.text, "\"user\":\"alice\"")) << snapshot.text;
  EXPECT_TRUE(Has(snapshot.text, "\"id\":\"" + sid + "\"")) << snapshot.text;
  EXPECT_TRUE(Has(snapshot.text, "\"status\":\"inactive\"")) << snapshot.text;
  EXPECT_FALSE(Has(snapshot.text, "participant-gone")) << snapshot.text;
  EXPECT_FALSE(Has(snapshot.text, "\"user\":\"bob\"")) << snapshot.text;

  // Version queries of the consistency checks.
  Outcome versions;
  bob_.client->Send("query-streams-ver", nullptr, versions.Message(), versions.Fail());
  ASSERT_TRUE(versions.Wait());
  EXPECT_TRUE(Has(versions.text, "\"total_ver\":2")) << versions.text;
  EXPECT_TRUE(Has(versions.text, "{\"id\":\"" + sid + "\",\"ver\":2}")) << versions.text;

  // The owner leaving takes its stream: removal, then the participant.
  Outcome leave;
  alice_.client->Leave(leave.Plain(), leave.Fail());
  ASSERT_TRUE(leave.Wait());
  std::string removed;
  ASSERT_TRUE(bob_.events->WaitFor("StreamRemoved:", 5000, &removed)) << bob_.events->All();
  EXPECT_TRUE(Has(removed, "\"id\":\"" + sid + "\"")) << removed;
  EXPECT_TRUE(Has(removed, "\"total_ver\":3")) << removed;
  ASSERT_TRUE(bob_.events->WaitFor("UserLeft:", 5000));
}

// With notify_owner a stream's notifications reach its owner too, so that
// the owner sees every room version; the fixture lists the tickets it handed
// out and counts requests per user.
TEST_F(ConferenceFixtureTest, NotifyOwnerTicketsAndRequestCounts) {
  ConferenceFixture::Options options;
  options.notify_owner = true;
  fixture_ = std::make_unique<ConferenceFixture>(options);
  ASSERT_GT(fixture_->port(), 0);
  std::string alice_answer;
  alice_pid_ = alice_.Join(fixture_->Token("r1", "alice"), &alice_answer);
  ASSERT_FALSE(alice_pid_.empty());
  bob_pid_ = bob_.Join(fixture_->Token("r1", "bob"), &bob_answer_);
  ASSERT_FALSE(bob_pid_.empty());

  const std::string sid = fixture_->AddStream("r1", alice_pid_);
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(fixture_->UpdateStream(sid, "video.status", "\"inactive\""));
  for (Peer* p : {&alice_, &bob_}) {
    std::string added, updated;
    ASSERT_TRUE(p->events->WaitFor("StreamAdded:", 5000, &added)) << p->events->All();
    EXPECT_TRUE(Has(added, "\"total_ver\":1")) << added;
    ASSERT_TRUE(p->events->WaitFor("StreamUpdated:", 5000, &updated)) << p->events->All();
    EXPECT_TRUE(Has(updated, "\"total_ver\":2")) << updated;
  }

  const std::vector<std::string> tickets = fixture_->IssuedTickets();
  ASSERT_EQ(tickets.size(), 2u);
  // One each (the clients mask them in what they show): Base64 of a record.
  EXPECT_NE(tickets[0], tickets[1]);
  for (const std::string& t : tickets) EXPECT_EQ(t.rfind("eyJ", 0), 0u) << t;
  EXPECT_EQ(fixture_->CountRequestsOf("login", "alice"), 1);
  EXPECT_EQ(fixture_->CountRequestsOf("login", "bob"), 1);
  EXPECT_EQ(fixture_->CountRequestsOf("login", "carol"), 0);
  // No one-connection connection without a media server.
  EXPECT_TRUE(fixture_->OnePcConnections().empty());
}

TEST_F(ConferenceFixtureTest, GroupsAreSharedAndSynchronised) {
  JoinBoth();
  Outcome join;
  alice_.client->JoinGroup("g1", "alice-data", 1, 0, join.Message(), join.Fail());
  ASSERT_TRUE(join.Wait());
  ASSERT_TRUE(join.ok) << join.text;
  EXPECT_TRUE(Has(join.text, "\"code\":0")) << join.text;
  EXPECT_TRUE(Has(join.text, "\"group\":{")) << join.text;
  EXPECT_TRUE(Has(join.text, "\"uid\":\"alice\"")) << join.text;
  EXPECT_TRUE(Has(join.text, "\"audio_info\":{\"audio\":{")) << join.text;
  std::string list, change;
  ASSERT_TRUE(bob_.events->WaitFor("GroupListChange:", 5000, &list)) << bob_.events->All();
  EXPECT_TRUE(Has(list, "\"update_opt\":{\"id\":\"g1\",\"update_action\":0}")) << list;
  EXPECT_TRUE(Has(list, "\"ver\":1")) << list;
  ASSERT_TRUE(bob_.events->WaitFor("GroupChange:", 5000, &change));
  EXPECT_TRUE(Has(change, "\"update_action\":2")) << change;
  EXPECT_TRUE(Has(change, "\"pid\":\"" + alice_pid_ + "\"")) << change;

  Outcome props;
  alice_.client->SetGroupProperties("g1", {{"topic", "fixtures"}}, props.Message(), props.Fail());
  ASSERT_TRUE(props.Wait());
  EXPECT_TRUE(props.ok) << props.text;

  Outcome sync;
  auto request = sio::object_message::create();
  request->get_map()["type"] = sio::int_message::create(3);
  bob_.client->Send("sync-data", request, sync.Message(), sync.Fail());
  ASSERT_TRUE(sync.Wait());
  EXPECT_TRUE(Has(sync.text, "\"group_ids\":[\"g1\"]")) << sync.text;
  Outcome by_ids;
  auto ids_request = sio::object_message::create();
  auto ids = sio::array_message::create();
  for (const char* id : {"g1", "g9"}) {
    auto entry = sio::object_message::create();
    entry->get_map()["id"] = sio::string_message::create(id);
    entry->get_map()["ver"] = sio::int_message::create(0);
    ids->get_vector().push_back(entry);
  }
  ids_request->get_map()["type"] = sio::int_message::create(4);
  ids_request->get_map()["ids"] = ids;
  bob_.client->Send("sync-data-by-ids", ids_request, by_ids.Message(), by_ids.Fail());
  ASSERT_TRUE(by_ids.Wait());
  EXPECT_TRUE(Has(by_ids.text, "\"not_found_ids\":[\"g9\"]")) << by_ids.text;
  EXPECT_TRUE(Has(by_ids.text, "{\"key\":\"topic\",\"value\":\"fixtures\"}")) << by_ids.text;
  EXPECT_TRUE(Has(by_ids.text, "\"ver\":2")) << by_ids.text;  // member added, then properties set

  Outcome leave;
  bob_.client->LeaveGroup("g1", 0, true, leave.Message(), leave.Fail());
  ASSERT_TRUE(leave.Wait());
  EXPECT_TRUE(Has(leave.text, "\"code\":1")) << leave.text;  // Bob is no member
}

TEST_F(ConferenceFixtureTest, PropertiesAndVersionsAreAnnounced) {
  JoinBoth();
  Outcome set;
  alice_.client->SendParticipantPropertiesMessage("set-participant-properties", R"({"mood":"calm"})", set.Plain(),
                                                  set.Fail());
  ASSERT_TRUE(set.Wait());
  EXPECT_TRUE(set.ok) << set.text;
  std::string props;
  ASSERT_TRUE(bob_.events->WaitFor("Properties:participant:", 5000, &props)) << bob_.events->All();
  EXPECT_TRUE(Has(props, "\"action\":\"setProperties\"")) << props;
  EXPECT_TRUE(Has(props, "\"id\":\"" + alice_pid_ + "\"")) << props;
  EXPECT_TRUE(Has(props, "\"properties\":{\"mood\":\"calm\"}")) << props;
  EXPECT_TRUE(Has(props, "\"ver\":2")) << props;
  EXPECT_TRUE(Has(fixture_->Room("r1"), "\"mood\":\"calm\""));

  ASSERT_TRUE(fixture_->SetConferenceProperties("r1", R"({"topic":"fixtures"})"));
  ASSERT_TRUE(alice_.events->WaitFor("Properties:conference:", 5000, &props)) << alice_.events->All();
  EXPECT_TRUE(Has(props, "\"topic\":\"fixtures\"")) << props;

  fixture_->AddStream("r1", bob_pid_);
  ASSERT_TRUE(fixture_->SendSync("r1"));
  ASSERT_TRUE(alice_.events->WaitFor("Sync:", 5000, &props)) << alice_.events->All();
  EXPECT_TRUE(Has(props, "\"participants_ver\":2")) << props;
  EXPECT_TRUE(Has(props, "\"streams_ver\":1")) << props;
}

// Room flags reach the logins of their channel only, from the next login on.
TEST_F(ConferenceFixtureTest, RoomFlagsJoinTheRoomRecordOfTheirChannel) {
  ASSERT_TRUE(fixture_->SetRoomFlags("r2", R"("audioSelectiveEnableV1":true,"simulcastEnableV1":true)"));
  std::string flagged, plain;
  ASSERT_FALSE(alice_.Join(fixture_->Token("r2", "alice"), &flagged).empty());
  ASSERT_FALSE(bob_.Join(fixture_->Token("r1", "bob"), &plain).empty());
  EXPECT_TRUE(Has(flagged, "\"audioSelectiveEnableV1\":true")) << flagged;
  EXPECT_TRUE(Has(flagged, "\"simulcastEnableV1\":true")) << flagged;
  EXPECT_TRUE(Has(flagged, "\"participants_ver\":1")) << flagged;
  EXPECT_FALSE(Has(plain, "audioSelectiveEnableV1")) << plain;
  EXPECT_FALSE(Has(plain, "simulcastEnableV1")) << plain;
}

TEST_F(ConferenceFixtureTest, ServerSideEndingsReachEveryone) {
  JoinBoth();
  // A dropped connection keeps the participant for the grace period; the
  // client logs in again with its ticket and nobody sees it leave.
  ASSERT_TRUE(fixture_->DropClient(bob_pid_, "close"));
  ASSERT_TRUE(fixture_->WaitRequest("relogin", 15000)) << fixture_->lines.All();
  EXPECT_TRUE(Has(fixture_->Room("r1"), "\"id\":\"" + bob_pid_ + "\",\"user\":\"bob\""));
  EXPECT_EQ(alice_.events->Count("UserLeft:"), 0);

  ASSERT_TRUE(fixture_->RejoinMvx(alice_pid_));
  ASSERT_TRUE(alice_.events->WaitFor("Migration:signal_rejoin_mvx", 5000)) << alice_.events->All();
  EXPECT_EQ(bob_.events->Count("Migration:"), 0);

  ASSERT_TRUE(fixture_->DeleteChannel("r1"));
  ASSERT_TRUE(alice_.events->WaitFor("Deleted:r1", 5000)) << alice_.events->All();
  ASSERT_TRUE(bob_.events->WaitFor("Deleted:r1", 5000)) << bob_.events->All();
  EXPECT_EQ(fixture_->WaitLeft(alice_pid_), "channel_deleted");
  EXPECT_TRUE(Has(fixture_->Room("r1"), "\"missing\":true"));
}

TEST_F(ConferenceFixtureTest, DropEventEndsOneParticipant) {
  JoinBoth();
  ASSERT_TRUE(fixture_->DropClient(bob_pid_, "event"));
  ASSERT_TRUE(bob_.events->WaitFor("Disconnected:on_drop", 5000)) << bob_.events->All();
  std::string left;
  ASSERT_TRUE(alice_.events->WaitFor("UserLeft:", 5000, &left));
  EXPECT_TRUE(Has(left, bob_pid_)) << left;
  EXPECT_EQ(fixture_->WaitLeft(bob_pid_), "dropped");
}

TEST_F(ConferenceFixtureTest, RefusedLoginsAndSilence) {
  fixture_->RefuseLogin("auth failed", 1);
  Outcome refused;
  alice_.client->Join(fixture_->Token("r1", "alice"), refused.Message(), refused.Fail());
  ASSERT_TRUE(refused.Wait());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, 3003);
  EXPECT_EQ(refused.text, "auth failed");

  ASSERT_FALSE(bob_.Join(fixture_->Token("r1", "bob")).empty());
  ASSERT_TRUE(fixture_->StopAnswering());
  Outcome silent;
  bob_.client->Send("anything", nullptr, silent.Message(), silent.Fail());
  ASSERT_TRUE(silent.Wait());
  EXPECT_EQ(silent.code, 3004);
  EXPECT_EQ(silent.text, "timeout");
  // Answers again once told so (the silent client's transport may be gone:
  // a new client asks).
  ASSERT_TRUE(fixture_->StopAnswering(false));
  Peer carol;
  EXPECT_FALSE(carol.Join(fixture_->Token("r1", "carol")).empty());
}

TEST_F(ConferenceFixtureTest, KilledFixtureForgetsTickets) {
  ConferenceFixture::Options options;
  options.leave_grace_ms = 200;
  auto first = std::make_unique<ConferenceFixture>(options);
  ASSERT_GT(first->port(), 0);
  ASSERT_FALSE(alice_.Join(first->Token("r2", "alice")).empty());
  options.port = first->port();
  first->Kill();
  EXPECT_FALSE(first->running());
  // A fixture on the same port knows nothing of the old conference: the
  // ticket is refused there.
  ConferenceFixture second(options);
  ASSERT_EQ(second.port(), options.port);
  std::string line;
  ASSERT_TRUE(second.WaitRequest("relogin", 15000, &line)) << second.lines.All();
  EXPECT_TRUE(Has(second.Room("r2"), "\"missing\":true"));
}

// One POST to the scheduling service: the answer's body ("" on failure).
std::string PostJoin(const std::string& url, const std::string& app_token) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::string body;
  tinyhttp::HttpRequest request;
  request.setRequestHeader("Authorization", app_token);
  request.setOnResponse([&](int, const tinyhttp::Headers&, const std::string& b) {
    std::lock_guard<std::mutex> lock(mutex);
    body = b;
    done = true;
    cv.notify_all();
  });
  request.setOnError([&](int, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  });
  request.open("POST", url, R"({"requestId":"j1","channelId":"room-7"})");
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
  return body;
}

TEST(LoopbackServicesTest, SchedulingHandsOutTokensTheConferenceTakesAndARestartKeepsThePort) {
  std::string why;
  if (!test::LoopbackServices::Available(&why)) GTEST_SKIP() << why;
  test::LoopbackServices services;
  ASSERT_TRUE(services.ok());
  tinyhttp::TransportSettings transport;
  transport.ca_file = test::LoopbackServices::ca_file();
  transport.direct = true;
  tinyhttp::SetTransportSettings(transport);

  const std::string body = PostJoin(services.scheduling_url() + "/v1/users/alice/access/",
                                    vela::testing::SchedulingFixture::AppToken("app-test", "alice"));
  tinyhttp::SetTransportSettings(tinyhttp::TransportSettings());
  Json::Value answer;
  std::istringstream in(body);
  Json::CharReaderBuilder reader;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(reader, in, &answer, &errors)) << body;
  const std::string token = answer["access"]["rtcToken"].asString();
  ASSERT_FALSE(token.empty()) << body;

  Peer alice;
  const std::string pid = alice.Join(token);
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(services.conference().WaitJoined("alice"), pid);
  EXPECT_TRUE(Has(services.conference().Room("room-7"), "\"user\":\"alice\""));

  const int port = services.conference().port();
  ASSERT_TRUE(services.RestartConference());
  EXPECT_EQ(services.conference().port(), port);
  ASSERT_TRUE(services.conference().WaitRequest("relogin", 15000)) << services.conference().lines.All();
}

}  // namespace
}  // namespace zuv::signal
