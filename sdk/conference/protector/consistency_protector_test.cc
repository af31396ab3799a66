#include "sdk/conference/protector/consistency_protector.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtc_base/time_utils.h"
#include "sdk/conference/protector/observer_proxy_test_util.h"
#include "sdk/conference/protector/participant.h"

namespace zuv::conference {
namespace {

using test::Arr;
using test::Bool;
using test::EventLog;
using test::FlushProtectorQueue;
using test::Int;
using test::LogCapture;
using test::Obj;
using test::OnSdkThread;
using test::Str;
using test::Text;
using test::WaitUntil;
using Impl = ConferenceInfoConsistencyProtectorImpl;

// Delays on the SDK queues run ten times faster.
class FastClock : public zuv::base::SdkThread::Clock {
 public:
  int64_t NowMs() const override { return rtc::TimeMillis(); }
  int ThreadDelayMs(int delay_ms) const override { return delay_ms / 10; }
};

class FakeStream : public VersionedRemoteStream {
 public:
  FakeStream(std::string id, int64_t version) : id_(std::move(id)), version_(version) {}
  std::string Id() const override { return id_; }
  int64_t CreationVersion() const override { return version_; }

 private:
  std::string id_;
  int64_t version_;
};

// The signalling server as the protector sees it: a picture per kind that
// answers version and data queries, scripted outcomes per request name, and
// the record of every request.
class FakeServer {
 public:
  struct Entry {
    std::string id;
    int64_t ver;
  };
  struct Picture {
    int64_t total = 0;
    std::vector<Entry> entries;
    int64_t data_total = -1;  // total_ver of data answers; -1: same as total
    bool omit_data_array = false;
    bool data_without_object = false;
    bool version_by_ids = false;  // a version query lists only the entries it names
  };
  // How a request ends: answered by the picture (or `answer`), failed,
  // never answered, or answered after `delay_ms`.
  enum class Mode { kAnswer, kFail, kSilent, kLate };
  struct Script {
    Mode mode = Mode::kAnswer;
    sio::message::ptr answer;
    int delay_ms = 0;
  };

  Impl::SendMessageFunction SendFunction() {
    return [this](const std::string& name, sio::message::ptr request, Impl::MessageCallback ok,
                  Impl::FailureCallback fail) { Handle(name, request, std::move(ok), std::move(fail)); };
  }

  std::vector<std::string> requests() const { return log.entries(); }
  std::vector<std::string> request_names() const {
    std::vector<std::string> names;
    for (const std::string& r : log.entries()) names.push_back(r.substr(0, r.find(' ')));
    return names;
  }

  ~FakeServer() {
    for (auto& t : late_) t.join();
  }

  std::map<std::string, Picture> pictures;  // "participants", "streams"
  std::map<std::string, std::vector<Script>> scripts;  // consumed in order; then the default
  EventLog log;

 private:
  void Handle(const std::string& name, const sio::message::ptr& request, Impl::MessageCallback ok,
              Impl::FailureCallback fail) {
    log.Add(name + " " + Text(request));
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = scripts.find(name);
      if (it != scripts.end() && !it->second.empty()) {
        script = it->second.front();
        it->second.erase(it->second.begin());
      }
    }
    sio::message::ptr answer = script.answer ? script.answer : PictureAnswer(name, request);
    switch (script.mode) {
      case Mode::kAnswer:
        if (answer) {
          ok(answer);
        } else {
          fail(MakeException(3006, "no such request"));
        }
        break;
      case Mode::kFail:
        fail(MakeException(3006, "refused"));
        break;
      case Mode::kSilent:
        break;
      case Mode::kLate:
        late_.emplace_back([ok, answer, delay = script.delay_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          ok(answer);
        });
        break;
    }
  }

  sio::message::ptr PictureAnswer(const std::string& name, const sio::message::ptr& request) {
    for (const char* kind : {"participants", "streams"}) {
      auto it = pictures.find(kind);
      if (it == pictures.end()) continue;
      const Picture& p = it->second;
      if (name == std::string("query-") + kind + "-ver") {
        std::vector<std::string> named;
        for (const auto& id : request->get_map().at("ids")->get_vector()) named.push_back(id->get_string());
        std::vector<sio::message::ptr> entries;
        for (const Entry& e : p.entries) {
          if (p.version_by_ids && std::find(named.begin(), named.end(), e.id) == named.end()) continue;
          entries.push_back(Obj({{"id", Str(e.id)}, {"ver", Int(e.ver)}}));
        }
        return Obj({{"total_ver", Int(p.total)}, {kind, Arr(entries)}});
      }
      if (name == std::string("query-") + kind) {
        std::vector<sio::message::ptr> infos;
        for (const auto& id : request->get_map().at("ids")->get_vector()) {
          for (const Entry& e : p.entries) {
            if (e.id != id->get_string()) continue;
            sio::message::ptr data = Obj({{"id", Str(e.id)}, {"ver", Int(e.ver)}});
            infos.push_back(p.data_without_object ? Obj({{"data", Str("x")}}) : Obj({{"data", data}}));
          }
        }
        sio::message::ptr answer =
            Obj({{"total_ver", Int(p.data_total >= 0 ? p.data_total : p.total)}});
        if (!p.omit_data_array) answer->get_map()[kind] = Arr(infos);
        return answer;
      }
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<std::thread> late_;
};

class ProtectorTest : public test::SdkRuntimeTest {
 protected:
  void SetUp() override {
    test::SdkRuntimeTest::SetUp();
    zuv::base::SdkThread::SetClockForTesting(&clock_);
    config_ = vela::media::CreateNewMvxConfig();
    info_ = std::make_shared<ConferenceInfo>();
  }
  void TearDown() override {
    if (protector_) protector_->Stop();
    protector_.reset();
    test::SdkRuntimeTest::TearDown();
    zuv::base::SdkThread::SetClockForTesting(nullptr);
  }

  void SetTrial(bool big_conf, bool regular_conf, bool check_need_remove) {
    config_->WithLock([&](vela::media::MvxConfig& c) {
      c.kSdkTrialConfig.optimize_big_conference = big_conf;
      c.kSdkTrialConfig.optimize_regular_conference = regular_conf;
      c.kSignalConfig.check_need_remove_stream_id_in_big_conference = check_need_remove;
    });
  }

  void Make() {
    protector_ = OnSdkThread([&] {
      return std::make_shared<Impl>(
          info_, server_.SendFunction(),
          [this](sio::message::ptr info) { AddParticipant(info); },
          [this](const std::string& id) { RemoveParticipant(id); },
          [this](sio::message::ptr info) { AddStream(info); },
          [this](const std::string& id, sio::message::ptr update) {
            picture_log_.Add("update:" + id + " " + Text(update));
          },
          [this](const std::string& id) { RemoveStream(id); },
          [this](sio::message::ptr answer) { picture_log_.Add("sync-data " + Text(answer)); },
          [this](sio::message::ptr answer) { picture_log_.Add("sync-data-by-ids " + Text(answer)); },
          config_);
    });
    ASSERT_TRUE(protector_);
  }

  // The client's side of the reconciliation: the picture follows the callbacks.
  void AddParticipant(const sio::message::ptr& info) {
    std::string id = info->get_map().count("id") ? info->get_map().at("id")->get_string() : "";
    int64_t ver = info->get_map().count("ver") ? info->get_map().at("ver")->get_int() : 0;
    picture_log_.Add("add:" + (id.empty() ? Text(info) : id));
    if (id.empty()) return;
    auto p = ParticipantImpl::Create(id, "presenter", "u-" + id, "n", ver);
    std::lock_guard<std::mutex> lock(info_->participants_mutex);
    info_->participants.push_back(p);
    info_->participants_by_id[id] = p;
  }
  void RemoveParticipant(const std::string& id) {
    picture_log_.Add("remove:" + id);
    std::lock_guard<std::mutex> lock(info_->participants_mutex);
    std::erase_if(info_->participants, [&](const auto& p) { return p->Id() == id; });
    info_->participants_by_id.erase(id);
  }
  void AddStream(const sio::message::ptr& info) {
    std::string id = info->get_map().count("id") ? info->get_map().at("id")->get_string() : "";
    int64_t ver = info->get_map().count("ver") ? info->get_map().at("ver")->get_int() : 0;
    picture_log_.Add("add:" + (id.empty() ? Text(info) : id));
    if (id.empty()) return;
    auto s = std::make_shared<FakeStream>(id, ver);
    std::lock_guard<std::mutex> lock(info_->streams_mutex);
    info_->streams.push_back(s);
    info_->streams_by_id[id] = s;
  }
  void RemoveStream(const std::string& id) {
    picture_log_.Add("remove:" + id);
    std::lock_guard<std::mutex> lock(info_->streams_mutex);
    std::erase_if(info_->streams, [&](const auto& s) { return s->Id() == id; });
    info_->streams_by_id.erase(id);
  }
  void SeedParticipant(const std::string& id, int64_t ver) {
    auto p = ParticipantImpl::Create(id, "presenter", "u-" + id, "n", ver);
    info_->participants.push_back(p);
    info_->participants_by_id[id] = p;
  }
  void SeedStream(const std::string& id, int64_t ver) {
    auto s = std::make_shared<FakeStream>(id, ver);
    info_->streams.push_back(s);
    info_->streams_by_id[id] = s;
  }

  FastClock clock_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<ConferenceInfo> info_;
  FakeServer server_;
  EventLog picture_log_;
  std::shared_ptr<Impl> protector_;
};

// ---- Construction -----------------------------------------------------------

TEST_F(ProtectorTest, HoldTimeOutIsMaxProtectDelayWithAFloorOf100) {
  const struct {
    int32_t configured;
    int32_t expected;
  } cases[] = {{0, 100}, {99, 100}, {100, 100}, {250, 250}, {-5, 100}};
  for (const auto& c : cases) {
    config_->WithLock([&](vela::media::MvxConfig& m) { m.kSdkTrialConfig.max_protect_delay_ms = c.configured; });
    Make();
    EXPECT_EQ(protector_->protect_timeout_ms(), c.expected) << "maxProtectDelay " << c.configured;
  }
}

TEST_F(ProtectorTest, WithoutConfigurationReadsTheProcessConfiguration) {
  config_.reset();
  Make();
  int32_t process_value = vela::media::GetMvxConfig()->WithLock(
      [](const vela::media::MvxConfig& c) { return c.kSdkTrialConfig.max_protect_delay_ms; });
  EXPECT_EQ(protector_->protect_timeout_ms(), std::max(process_value, 100));
}

TEST_F(ProtectorTest, ConstructionOffTheSdkThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Impl(info_, server_.SendFunction(), nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, config_),
               "sdk_thread::IsCurrent\\(\\)");
}

// ---- Acknowledged requests ------------------------------------------------------

TEST_F(ProtectorTest, AcknowledgedRequestOutcomes) {
  const struct {
    const char* name;
    FakeServer::Mode mode;
    int delay_ms;
    bool stop_during_wait;
    bool stop_before;
    bool delivered;
    const char* log_line;
    int max_elapsed_ms;
  } cases[] = {
      {"early answer", FakeServer::Mode::kAnswer, 0, false, false, true, nullptr, 1000},
      {"failure", FakeServer::Mode::kFail, 0, false, false, false,
       "send message:sync-data failed, error code:3006, msg:refused", 1000},
      {"late answer", FakeServer::Mode::kLate, 600, false, false, false,
       "wait message:sync-data ack more then 0 seconds", 2000},
      {"stop while waiting", FakeServer::Mode::kSilent, 0, true, false, false,
       "send message:sync-data cancelled", 1500},
      {"after stop", FakeServer::Mode::kAnswer, 0, false, true, false,
       "send message:sync-data cancelled", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    server_.log.Clear();
    picture_log_.Clear();
    Make();
    // The stop case keeps the real 3 s limit: Stop must end the wait early.
    if (!c.stop_during_wait) protector_->set_ack_timeout_ms(200);
    server_.scripts["sync-data"] = {{c.mode, Obj({{"code", Int(1)}}), c.delay_ms}};
    if (c.stop_before) protector_->Stop();
    auto start = std::chrono::steady_clock::now();
    protector_->DoSyncData(1, 5, "", false, true);
    if (c.stop_during_wait) {
      ASSERT_TRUE(WaitUntil([&] { return !server_.requests().empty(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      protector_->Stop();
    }
    FlushProtectorQueue();
    int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
    EXPECT_LT(elapsed, c.max_elapsed_ms);
    // The request always reaches the server, also after Stop.
    ASSERT_EQ(server_.request_names(), std::vector<std::string>{"sync-data"});
    if (c.delivered) {
      EXPECT_EQ(picture_log_.entries(), std::vector<std::string>{"sync-data {\"code\":1}"});
    } else {
      if (c.mode == FakeServer::Mode::kLate) {
        // The late answer arrives and is ignored.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      }
      EXPECT_TRUE(picture_log_.entries().empty());
      EXPECT_TRUE(logs.Contains(c.log_line)) << c.log_line;
      EXPECT_TRUE(logs.Contains("sync-data failed"));
    }
  }
}

TEST_F(ProtectorTest, SyncDataRequestTrees) {
  Make();
  protector_->DoSyncData(4, 17, "g1", true, false);
  protector_->DoSyncData(3, 9, "ignored", false, true);
  protector_->DoSyncDataByIds(4, {{"b", 2}, {"a", 1}}, true, false);
  protector_->DoSyncDataByIds(4, {}, false, false);
  FlushProtectorQueue();
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{
                "sync-data {\"force_full_sync\":true,\"id\":\"g1\",\"support_paging_sync\":false,"
                "\"type\":4,\"ver\":17}",
                "sync-data {\"force_full_sync\":false,\"support_paging_sync\":true,\"type\":3,"
                "\"ver\":9}",
                "sync-data-by-ids {\"force_full_sync\":true,\"ids\":[{\"id\":\"a\",\"ver\":1},{\"id\":"
                "\"b\",\"ver\":2}],\"support_paging_sync\":false,\"type\":4}",
                "sync-data-by-ids {\"force_full_sync\":false,\"ids\":[],\"support_paging_sync\":false,"
                "\"type\":4}",
            }));
}

TEST_F(ProtectorTest, SyncDataAnswersGoBackUnchanged) {
  Make();
  server_.scripts["sync-data"] = {{FakeServer::Mode::kAnswer, Obj({{"list", Arr({Int(1)})}})}};
  server_.scripts["sync-data-by-ids"] = {{FakeServer::Mode::kAnswer, Obj({{"x", Str("y")}})}};
  protector_->DoSyncData(3, 1, "", false, false);
  protector_->DoSyncDataByIds(4, {{"a", 1}}, false, false);
  FlushProtectorQueue();
  EXPECT_EQ(picture_log_.entries(),
            (std::vector<std::string>{"sync-data {\"list\":[1]}", "sync-data-by-ids {\"x\":\"y\"}"}));
}

TEST_F(ProtectorTest, TaskRunningAfterDestructionDoesNothing) {
  Make();
  // Block the queue, queue a request, then drop the protector.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  zuv::base::SdkThread::PostToConsistencyProtector(RTC_FROM_HERE, [open] { open.wait(); });
  protector_->DoSyncData(1, 1, "", false, false);
  protector_.reset();
  gate->set_value();
  FlushProtectorQueue();
  EXPECT_TRUE(server_.requests().empty());
}

// ---- Event protection: one table over the four operations ------------------------

enum class Op { kParticipant, kStream, kParticipant2, kStream2 };

struct EventSpec {
  std::string label;
  // "v:<n>", "missing", "string", "array", "null"
  std::string data;
};

sio::message::ptr EventData(const EventSpec& e) {
  if (e.data == "missing") return Obj({{"id", Str(e.label)}});
  if (e.data == "string") return Obj({{"total_ver", Str("11")}});
  if (e.data == "array") return Arr({Int(11)});
  if (e.data == "null") return nullptr;
  return Obj({{"total_ver", Int(std::stoll(e.data.substr(2)))}});
}

struct Outcome {
  std::vector<std::string> picture;  // callbacks; "skip:" entries only for streams
  int64_t version;
  std::vector<std::string> requests;
  size_t held;
};

struct EventCase {
  const char* name;
  std::vector<EventSpec> events;
  FakeServer::Picture server;  // answers a refresh
  Outcome refresh_first;       // ProtectForParticipantEvent / ProtectForStreamEvent
  Outcome hold_first;          // the "2" forms
  // Long enough that no hold time-out fires, unless the case is about one.
  int32_t max_protect_delay = 30000;
};

std::vector<EventSpec> Versions(int from, int to) {
  std::vector<EventSpec> events;
  for (int v = from; v <= to; ++v) events.push_back({"e" + std::to_string(v), "v:" + std::to_string(v)});
  return events;
}

const std::vector<std::string> kRefresh = {"query-K-ver", "query-K"};

std::vector<EventCase> EventCases() {
  FakeServer::Picture at12{12, {{"x12", 12}}};
  FakeServer::Picture at11{11, {{"x11", 11}}};
  std::vector<std::string> many_refreshes = kRefresh;
  for (int i = 0; i < 64; ++i) many_refreshes.push_back("query-K-ver");
  return {
      {"apply next", {{"e11", "v:11"}}, {}, {{"apply:e11"}, 11, {}, 0}, {{"apply:e11"}, 11, {}, 0}},
      {"skip equal", {{"e10", "v:10"}}, {}, {{"skip:e10"}, 10, {}, 0}, {{"skip:e10"}, 10, {}, 0}},
      {"skip older", {{"e9", "v:9"}}, {}, {{"skip:e9"}, 10, {}, 0}, {{"skip:e9"}, 10, {}, 0}},
      {"untracked 0", {{"e0", "v:0"}}, {}, {{"apply:e0"}, 10, {}, 0}, {{"apply:e0"}, 10, {}, 0}},
      {"untracked -999", {{"e", "v:-999"}}, {}, {{"apply:e"}, 10, {}, 0}, {{"apply:e"}, 10, {}, 0}},
      {"no total_ver", {{"e", "missing"}}, {}, {{"apply:e"}, 10, {}, 0}, {{"apply:e"}, 10, {}, 0}},
      {"string total_ver", {{"e", "string"}}, {}, {{"apply:e"}, 10, {}, 0}, {{"apply:e"}, 10, {}, 0}},
      {"array data", {{"e", "array"}}, {}, {{"apply:e"}, 10, {}, 0}, {{"apply:e"}, 10, {}, 0}},
      {"null data", {{"e", "null"}}, {}, {{"apply:e"}, 10, {}, 0}, {{"apply:e"}, 10, {}, 0}},
      {"hold then drain",
       {{"e12", "v:12"}, {"e13", "v:13"}, {"e11", "v:11"}},
       at12,
       {{"add:x12", "apply:e13", "skip:e11"}, 13, kRefresh, 0},
       {{"apply:e11", "apply:e12", "apply:e13"}, 13, {}, 0}},
      {"refresh after a hold time-out",
       {{"e12", "v:12"}},
       at12,
       {{"add:x12"}, 12, kRefresh, 0},
       {{"add:x12"}, 12, kRefresh, 0},
       200},
      {"same-version replace",
       {{"e12a", "v:12"}, {"e12b", "v:12"}, {"e11", "v:11"}},
       at12,
       {{"add:x12", "skip:e12b", "skip:e11"}, 12, kRefresh, 0},
       {{"apply:e11", "apply:e12b"}, 12, {}, 0}},
      // Versions 12..76: the 65th held event forces the oldest through a
      // refresh that reaches 11; the other 64 keep waiting.
      {"65th held event forces the oldest",
       Versions(12, 76),
       at11,
       {{"add:x11"}, 11, many_refreshes, 0},
       {{"add:x11"}, 11, kRefresh, 64}},
  };
}

std::string OpName(Op op) {
  switch (op) {
    case Op::kParticipant:
      return "ProtectForParticipantEvent";
    case Op::kStream:
      return "ProtectForStreamEvent";
    case Op::kParticipant2:
      return "ProtectForParticipantEvent2";
    case Op::kStream2:
      return "ProtectForStreamEvent2";
  }
  return "";
}

class ProtectEventTest : public ProtectorTest, public ::testing::WithParamInterface<Op> {};

TEST_P(ProtectEventTest, EdgeTable) {
  const Op op = GetParam();
  const bool streams = op == Op::kStream || op == Op::kStream2;
  const bool hold_first = op == Op::kParticipant2 || op == Op::kStream2;
  const std::string kind = streams ? "streams" : "participants";
  for (const EventCase& c : EventCases()) {
    SCOPED_TRACE(OpName(op) + ": " + c.name);
    protector_.reset();
    info_ = std::make_shared<ConferenceInfo>();
    (streams ? info_->stream_version : info_->participant_version) = 10;
    server_.log.Clear();
    server_.pictures.clear();
    server_.pictures[kind] = c.server;
    picture_log_.Clear();
    config_->WithLock([&](vela::media::MvxConfig& m) {
      m.kSdkTrialConfig.max_protect_delay_ms = c.max_protect_delay;
    });
    Make();
    for (const EventSpec& e : c.events) {
      auto apply = [this, label = e.label] { picture_log_.Add("apply:" + label); };
      auto skip = [this, label = e.label] { picture_log_.Add("skip:" + label); };
      sio::message::ptr data = EventData(e);
      switch (op) {
        case Op::kParticipant:
          protector_->ProtectForParticipantEvent(apply, e.label, data, {});
          break;
        case Op::kStream:
          protector_->ProtectForStreamEvent(apply, e.label, data, {}, skip);
          break;
        case Op::kParticipant2:
          protector_->ProtectForParticipantEvent2(apply, e.label, data, {});
          break;
        case Op::kStream2:
          protector_->ProtectForStreamEvent2(apply, e.label, data, {}, skip);
          break;
      }
    }
    const Outcome& expected = hold_first ? c.hold_first : c.refresh_first;
    std::vector<std::string> expected_picture;
    for (const std::string& p : expected.picture)
      if (streams || p.rfind("skip:", 0) != 0) expected_picture.push_back(p);
    std::vector<std::string> expected_requests;
    for (std::string r : expected.requests) expected_requests.push_back(r.replace(6, 1, kind));
    // Held events may wait for a (ten times faster) hold time-out.
    std::atomic<int64_t>& version = streams ? info_->stream_version : info_->participant_version;
    WaitUntil([&] { return picture_log_.entries() == expected_picture && version == expected.version; },
              2000);
    FlushProtectorQueue();
    EXPECT_EQ(picture_log_.entries(), expected_picture);
    EXPECT_EQ(version.load(), expected.version);
    EXPECT_EQ(server_.request_names(), expected_requests);
    size_t held = 0;
    zuv::base::SdkThread::PostToConsistencyProtector(RTC_FROM_HERE, [&] {
      held = streams ? protector_->held_stream_events() : protector_->held_participant_events();
    });
    FlushProtectorQueue();
    EXPECT_EQ(held, expected.held);
  }
}

INSTANTIATE_TEST_SUITE_P(FourOperations,
                         ProtectEventTest,
                         ::testing::Values(Op::kParticipant, Op::kStream, Op::kParticipant2, Op::kStream2),
                         [](const ::testing::TestParamInfo<Op>& info) { return OpName(info.param); });

TEST_F(ProtectorTest, HoldTimeOutLogsTheForcedVersion) {
  LogCapture logs;
  info_->participant_version = 10;
  server_.pictures["participants"] = {12, {{"x12", 12}}};
  Make();
  protector_->ProtectForParticipantEvent2([this] { picture_log_.Add("apply:e12"); }, "join-12",
                                          Obj({{"total_ver", Int(12)}}), {});
  ASSERT_TRUE(logs.WaitFor("CheckTimeoutParticipantEvents, latest_version:12, task_name:join-12", 2000));
  EXPECT_TRUE(logs.Contains("ProtectForParticipantEvent, task_name:join-12, latest_version:12, expected_version:11"));
  FlushProtectorQueue();
  EXPECT_EQ(picture_log_.entries(), std::vector<std::string>{"add:x12"});
}

TEST_F(ProtectorTest, PrecheckRefreshesAtOnceOnlyWithProtocolV2) {
  const struct {
    bool v2;
    bool keyed;
    std::vector<std::string> picture;
  } cases[] = {
      // v2: the precheck sees the gap and refreshes at once (keyed container).
      {true, true, {"add:x13"}},
      // Without v2 every event goes to the list-based protection: same gap, same refresh.
      {false, true, {"add:x13"}},
  };
  for (const auto& c : cases) {
    protector_.reset();
    info_ = std::make_shared<ConferenceInfo>();
    info_->participant_version = 10;
    info_->precheck_total_version = true;
    info_->conf_protocol_v2 = c.v2;
    info_->keyed_refresh = c.keyed;
    server_.log.Clear();
    picture_log_.Clear();
    server_.pictures["participants"] = {13, {{"x13", 13}}};
    Make();
    protector_->ProtectForParticipantEvent([this] { picture_log_.Add("apply:e13"); }, "e13",
                                           Obj({{"total_ver", Int(13)}}), {});
    FlushProtectorQueue();
    EXPECT_EQ(picture_log_.entries(), c.picture);
    EXPECT_EQ(info_->participant_version.load(), 13);
    EXPECT_EQ(server_.request_names(), (std::vector<std::string>{"query-participants-ver", "query-participants"}));
  }
}

// ---- Failed refreshes -----------------------------------------------------------

TEST_F(ProtectorTest, FailedRefreshHoldsTheEventAndTheNextEventRetries) {
  for (Op op : {Op::kParticipant, Op::kStream2}) {
    SCOPED_TRACE(OpName(op));
    protector_.reset();
    const bool streams = op == Op::kStream2;
    const std::string kind = streams ? "streams" : "participants";
    info_ = std::make_shared<ConferenceInfo>();
    std::atomic<int64_t>& version = streams ? info_->stream_version : info_->participant_version;
    version = 10;
    server_.log.Clear();
    picture_log_.Clear();
    server_.pictures.clear();
    server_.pictures[kind] = {11, {{"x11", 11}}};
    server_.scripts["query-" + kind + "-ver"] = {{FakeServer::Mode::kFail}};
    Make();
    auto post = [&](int v) {
      std::string label = "e" + std::to_string(v);
      auto apply = [this, label] { picture_log_.Add("apply:" + label); };
      if (streams) {
        protector_->ProtectForStreamEvent2(apply, label, Obj({{"total_ver", Int(v)}}), {}, nullptr);
      } else {
        protector_->ProtectForParticipantEvent(apply, label, Obj({{"total_ver", Int(v)}}), {});
      }
    };
    post(12);
    // The refresh of the gap fails (for the holding form, after its time-out).
    ASSERT_TRUE(WaitUntil([&] { return server_.request_names().size() == 1; }, 2000));
    FlushProtectorQueue();
    EXPECT_EQ(version.load(), 10);
    EXPECT_TRUE(picture_log_.entries().empty());
    // The next event retries; the held event then follows the refreshed picture.
    post(13);
    FlushProtectorQueue();
    EXPECT_EQ(picture_log_.entries(), (std::vector<std::string>{"add:x11", "apply:e12", "apply:e13"}));
    EXPECT_EQ(version.load(), 13);
    EXPECT_EQ(server_.request_names(),
              (std::vector<std::string>{"query-" + kind + "-ver", "query-" + kind + "-ver", "query-" + kind}));
  }
}

TEST_F(ProtectorTest, EventsWaitingForARefreshAreBounded) {
  info_->stream_version = 10;
  server_.scripts["query-streams-ver"] =
      std::vector<FakeServer::Script>(200, FakeServer::Script{FakeServer::Mode::kFail});
  Make();
  for (int v = 12; v <= 80; ++v) {
    std::string label = "e" + std::to_string(v);
    protector_->ProtectForStreamEvent([] {}, label, Obj({{"total_ver", Int(v)}}), {},
                                      [this, label] { picture_log_.Add("skip:" + label); });
  }
  FlushProtectorQueue();
  size_t held = 0;
  zuv::base::SdkThread::PostToConsistencyProtector(RTC_FROM_HERE,
                                                   [&] { held = protector_->held_stream_events(); });
  FlushProtectorQueue();
  EXPECT_EQ(held, 64u);
  // 69 events, 64 kept: the five oldest were dropped and told so.
  EXPECT_EQ(picture_log_.entries(),
            (std::vector<std::string>{"skip:e12", "skip:e13", "skip:e14", "skip:e15", "skip:e16"}));
  // One attempt per event, never more.
  EXPECT_EQ(server_.requests().size(), 69u);
}

TEST_F(ProtectorTest, AfterStopNoRetryIsSentAndEventsStillApplyLocally) {
  info_->participant_version = 10;
  server_.scripts["query-participants-ver"] = {{FakeServer::Mode::kFail}};
  Make();
  protector_->ProtectForParticipantEvent([this] { picture_log_.Add("apply:e12"); }, "e12",
                                         Obj({{"total_ver", Int(12)}}), {});
  FlushProtectorQueue();
  protector_->Stop();
  protector_->ProtectForParticipantEvent([this] { picture_log_.Add("apply:e11"); }, "e11",
                                         Obj({{"total_ver", Int(11)}}), {});
  FlushProtectorQueue();
  EXPECT_EQ(server_.requests().size(), 1u);
  // 11 applies locally and lets the held 12 through.
  EXPECT_EQ(picture_log_.entries(), (std::vector<std::string>{"apply:e11", "apply:e12"}));
  EXPECT_EQ(info_->participant_version.load(), 12);
}

TEST_F(ProtectorTest, VersionsAreReadableFromOtherThreadsWhileEventsApply) {
  Make();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int64_t last = 0;
    while (!done) {
      int64_t v = info_->participant_version.load();
      EXPECT_GE(v, last);
      last = v;
    }
  });
  for (int v = 1; v <= 500; ++v)
    protector_->ProtectForParticipantEvent2([] {}, "e", Obj({{"total_ver", Int(v)}}), {});
  FlushProtectorQueue();
  done = true;
  reader.join();
  EXPECT_EQ(info_->participant_version.load(), 500);
}

// ---- DoSync and reconciliation ----------------------------------------------------

TEST_F(ProtectorTest, DoSyncRefreshesOnlyTheKindsBehind) {
  info_->participant_version = 5;
  info_->stream_version = 5;
  server_.pictures["participants"] = {6, {}};
  server_.pictures["streams"] = {6, {{"s1", 6}}};
  Make();
  LogCapture logs;
  protector_->DoSync(5, 6, {"p1"}, {"s0"});
  FlushProtectorQueue();
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"query-streams-ver {\"ids\":[\"s0\"]}",
                                                          "query-streams {\"ids\":[\"s1\"]}"}));
  EXPECT_EQ(info_->stream_version.load(), 6);
  EXPECT_EQ(info_->participant_version.load(), 5);
  EXPECT_TRUE(logs.Contains("DoSync, update stream version:6"));
  EXPECT_TRUE(logs.Contains("DoSync, participants{latest:5, current:5}, streams{latest:6, current:5}, 1 1, Participants:0, streams:0"));
}

struct ReconcileCase {
  const char* name;
  bool streams;
  bool keyed;  // keyed_refresh with protocol v2, else the list containers
  bool v2;
  bool big_conf;
  bool regular_conf;
  bool check_need_remove;
  std::vector<std::pair<std::string, int64_t>> local;
  std::vector<FakeServer::Entry> server;
  std::vector<std::string> ids;
  std::vector<std::string> requests;
  std::vector<std::string> picture;
};

TEST_F(ProtectorTest, ReconciliationRequestsAndRemovalRules) {
  const std::vector<std::pair<std::string, int64_t>> local = {{"a", 1}, {"b", 2}, {"c", 3}};
  const std::vector<FakeServer::Entry> server = {{"a", 1}, {"b", 5}, {"d", 4}};
  const ReconcileCase cases[] = {
      {"keyed v2: removals are the held ids the server lacks", false, true, true, true, false, true,
       local, server, {"c", "x"},
       {"query-participants-ver {\"ids\":[\"c\",\"x\"]}", "query-participants {\"ids\":[\"d\"]}",
        "query-participants {\"ids\":[\"b\"]}"},
       {"add:d", "remove:c", "remove:x"}},
      {"keyed v2 streams: updates go through the stream update", true, true, true, true, false, true,
       local, server, {"c"},
       {"query-streams-ver {\"ids\":[\"c\"]}", "query-streams {\"ids\":[\"d\"]}",
        "query-streams {\"ids\":[\"b\"]}"},
       {"add:d", "update:b {\"field\":\".\",\"value\":{\"id\":\"b\",\"ver\":5},\"ver\":5}", "remove:c"}},
      {"list short form v2: removals from the held ids", false, false, true, true, false, true,
       local, server, {"x"},
       {"query-participants-ver {\"ids\":[\"x\"]}", "query-participants {\"ids\":[\"d\"]}",
        "query-participants {\"ids\":[\"b\"]}"},
       {"add:d", "remove:x"}},
      {"list regular form without v2: local entries the server lacks", true, false, false, false, true,
       true, local, server, {"x"},
       {"query-streams-ver {\"ids\":[\"x\"]}", "query-streams {\"ids\":[\"d\"]}",
        "query-streams {\"ids\":[\"b\"]}"},
       {"add:d", "update:b {\"field\":\".\",\"value\":{\"id\":\"b\",\"ver\":5},\"ver\":5}", "remove:c"}},
      {"full form v2 with the check: only held ids are removed", true, false, true, false, false, true,
       {{"a", 1}, {"c", 3}, {"e", 1}}, {{"a", 1}}, {"e"},
       {"query-streams-ver {\"ids\":[\"e\"]}"},
       {"remove:e"}},
      {"full form without the check: every missing local entry", false, false, true, false, false,
       false, {{"a", 1}, {"c", 3}, {"e", 1}}, {{"a", 1}}, {"e"},
       {"query-participants-ver {\"ids\":[\"e\"]}"},
       {"remove:c", "remove:e"}},
      {"nothing differs: no data query", false, true, true, true, false, true, {{"a", 1}},
       {{"a", 1}}, {"a"},
       {"query-participants-ver {\"ids\":[\"a\"]}"},
       {}},
  };
  for (const ReconcileCase& c : cases) {
    SCOPED_TRACE(c.name);
    protector_.reset();
    info_ = std::make_shared<ConferenceInfo>();
    info_->conf_protocol_v2 = c.v2;
    info_->keyed_refresh = c.keyed;
    SetTrial(c.big_conf, c.regular_conf, c.check_need_remove);
    for (const auto& [id, ver] : c.local) c.streams ? SeedStream(id, ver) : SeedParticipant(id, ver);
    std::atomic<int64_t>& version = c.streams ? info_->stream_version : info_->participant_version;
    version = 3;
    server_.log.Clear();
    server_.pictures.clear();
    server_.pictures[c.streams ? "streams" : "participants"] = {7, c.server};
    picture_log_.Clear();
    Make();
    LogCapture logs;
    if (c.streams) {
      protector_->DoSync(0, 7, {}, c.ids);
    } else {
      protector_->DoSync(7, 0, c.ids, {});
    }
    FlushProtectorQueue();
    EXPECT_EQ(server_.requests(), c.requests);
    EXPECT_EQ(picture_log_.entries(), c.picture);
    EXPECT_EQ(version.load(), 7);
    EXPECT_TRUE(logs.Contains("RefreshConferenceInfo done")) << "no done line";
  }
}

// The server answers a version query with the entries it names only (protocol
// 2, keyed). A refresh that settles a gap replaces its event and overtakes
// the held ones, so it must name what they are about besides the ids the
// client holds, or an entry the picture lacks is never learned. Removals
// still come from the client's ids ("other" is never named, never added).
TEST_F(ProtectorTest, RefreshNamesTheEntriesItsEventsAreAbout) {
  struct Event {
    Op op;
    sio::message::ptr data;
    std::vector<std::string> ids;  // what the client holds, as it passes them
  };
  struct Case {
    const char* name;
    bool streams;
    std::vector<Event> events;
    int64_t sync_to;     // > 0: then the server's sync announces this version
    bool fail_first;     // the first version query fails
    int64_t server_total;
    std::vector<std::string> version_queries;
    std::vector<std::string> picture;
    int64_t version;
  };
  auto added = [](const std::string& id, int64_t v) {
    return Obj({{"id", Str(id)}, {"status", Str("add")}, {"data", Obj({{"id", Str(id)}})}, {"total_ver", Int(v)}});
  };
  const std::vector<std::string> held = {"sub"};
  const Case cases[] = {
      {"stream added past a gap", true, {{Op::kStream, added("late", 12), held}}, 0, false, 12,
       {"query-streams-ver {\"ids\":[\"sub\",\"late\"]}"}, {"add:late"}, 12},
      {"stream updated past a gap (its addition lost)", true,
       {{Op::kStream,
         Obj({{"id", Str("late")},
              {"status", Str("update")},
              {"data", Obj({{"field", Str("video.status")}, {"value", Str("inactive")}})},
              {"total_ver", Int(12)}}),
         held}},
       0, false, 12, {"query-streams-ver {\"ids\":[\"sub\",\"late\"]}"}, {"add:late"}, 12},
      {"stream removed past a gap: named once, removed", true,
       {{Op::kStream, Obj({{"id", Str("gone")}, {"status", Str("remove")}, {"total_ver", Int(12)}}), {"sub", "gone"}}},
       0, false, 12, {"query-streams-ver {\"ids\":[\"sub\",\"gone\"]}"}, {"remove:gone"}, 12},
      {"held additions overtaken by the hold time-out", true,
       {{Op::kStream2, added("a", 12), held}, {Op::kStream2, added("b", 13), held}}, 0, false, 13,
       {"query-streams-ver {\"ids\":[\"sub\",\"a\",\"b\"]}"}, {"add:a", "add:b"}, 13},
      {"held addition overtaken by a sync", true, {{Op::kStream2, added("c", 12), held}}, 12, false, 12,
       {"query-streams-ver {\"ids\":[\"sub\",\"c\"]}"}, {"add:c"}, 12},
      {"retry after a failed refresh names the held and the next event's entries", true,
       {{Op::kStream, added("a", 12), held}, {Op::kStream, added("b", 13), held}}, 0, true, 13,
       {"query-streams-ver {\"ids\":[\"sub\",\"a\"]}", "query-streams-ver {\"ids\":[\"sub\",\"b\",\"a\"]}"},
       {"add:a", "add:b"}, 13},
      {"participant joined past a gap", false,
       {{Op::kParticipant,
         Obj({{"action", Str("join")}, {"data", Obj({{"id", Str("p9")}, {"user", Str("u9")}})}, {"total_ver", Int(12)}}),
         {"p1"}}},
       0, false, 12, {"query-participants-ver {\"ids\":[\"p1\",\"p9\"]}"}, {"add:p9"}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protector_.reset();
    info_ = std::make_shared<ConferenceInfo>();
    info_->conf_protocol_v2 = true;
    info_->keyed_refresh = true;
    std::atomic<int64_t>& version = c.streams ? info_->stream_version : info_->participant_version;
    version = 10;
    const std::string kind = c.streams ? "streams" : "participants";
    if (c.streams) {
      SeedStream("sub", 3);
      SeedStream("gone", 4);
    } else {
      SeedParticipant("p1", 1);
    }
    server_.log.Clear();
    server_.pictures.clear();
    server_.scripts.clear();
    FakeServer::Picture picture{c.server_total, {}};
    picture.version_by_ids = true;
    for (const char* id : {"sub", "p1", "late", "a", "b", "c", "p9", "other"})
      picture.entries.push_back({id, std::string(id) == "sub" ? 3 : (std::string(id) == "p1" ? 1 : 7)});
    server_.pictures[kind] = picture;
    if (c.fail_first) server_.scripts["query-" + kind + "-ver"] = {{FakeServer::Mode::kFail}};
    picture_log_.Clear();
    // A sync case holds its event until the sync; the others' hold time-out
    // is 20 ms on the fast clock.
    config_->WithLock([&](vela::media::MvxConfig& m) {
      m.kSdkTrialConfig.max_protect_delay_ms = c.sync_to > 0 ? 30000 : 200;
    });
    Make();
    for (const Event& e : c.events) {
      auto apply = [this] { picture_log_.Add("applied"); };
      switch (e.op) {
        case Op::kStream:
          protector_->ProtectForStreamEvent(apply, "e", e.data, e.ids, nullptr);
          break;
        case Op::kStream2:
          protector_->ProtectForStreamEvent2(apply, "e", e.data, e.ids, nullptr);
          break;
        case Op::kParticipant:
          protector_->ProtectForParticipantEvent(apply, "e", e.data, e.ids);
          break;
        case Op::kParticipant2:
          protector_->ProtectForParticipantEvent2(apply, "e", e.data, e.ids);
          break;
      }
    }
    if (c.sync_to > 0) {
      FlushProtectorQueue();
      protector_->DoSync(0, c.sync_to, {}, held);
    }
    WaitUntil([&] { return version.load() == c.version; }, 2000);
    FlushProtectorQueue();
    std::vector<std::string> version_queries;
    for (const std::string& r : server_.requests())
      if (r.rfind("query-" + kind + "-ver ", 0) == 0) version_queries.push_back(r);
    EXPECT_EQ(version_queries, c.version_queries);
    // Each event is settled by the refresh: none of their own callbacks ran.
    EXPECT_EQ(picture_log_.entries(), c.picture);
    EXPECT_EQ(version.load(), c.version);
  }
}

// Events that reach the protector after a refresh moved the version past
// them are stale only when the refresh looked at their entry. Two engines
// rejoining at once: one refreshes for its own new participant while the
// other's leave and join are on their way; the version answer names only
// what was asked (protocol 2) or everything (protocol 1).
TEST_F(ProtectorTest, LateEventsAboutEntriesTheRefreshDidNotSeeStillApply) {
  struct Case {
    const char* name;
    bool v2;
    std::vector<std::string> picture;
  };
  const Case cases[] = {
      {"keyed: the answer names the asked entry only", true,
       {"add:bob-22", "applied:leave alice-1", "applied:join alice-17"}},
      {"full list: the refresh saw both, neither event applies again", false,
       {"add:alice-17", "add:bob-22", "remove:alice-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protector_.reset();
    info_ = std::make_shared<ConferenceInfo>();
    info_->conf_protocol_v2 = c.v2;
    info_->keyed_refresh = c.v2;
    info_->participant_version = 3;
    SeedParticipant("alice-1", 1);
    server_.log.Clear();
    server_.pictures.clear();
    FakeServer::Picture picture{6, {{"alice-17", 1}, {"bob-22", 1}}};
    picture.version_by_ids = c.v2;
    server_.pictures["participants"] = picture;
    picture_log_.Clear();
    Make();
    protector_->DoSync(6, 0, {"bob-22"}, {});
    FlushProtectorQueue();
    ASSERT_EQ(info_->participant_version.load(), 6);
    auto event = [](const char* action, sio::message::ptr data, int64_t v) {
      return Obj({{"action", Str(action)}, {"data", data}, {"total_ver", Int(v)}});
    };
    auto record = [this](std::string what) { return [this, what] { picture_log_.Add("applied:" + what); }; };
    // Bob's own join came before the refresh answer: the refresh saw it.
    protector_->ProtectForParticipantEvent2(record("join bob-22"), "join",
                                            event("join", Obj({{"id", Str("bob-22")}}), 4), {});
    protector_->ProtectForParticipantEvent2(record("leave alice-1"), "leave", event("leave", Str("alice-1"), 5), {});
    protector_->ProtectForParticipantEvent2(record("join alice-17"), "join",
                                            event("join", Obj({{"id", Str("alice-17")}}), 6), {});
    FlushProtectorQueue();
    EXPECT_EQ(picture_log_.entries(), c.picture);
    EXPECT_EQ(info_->participant_version.load(), 6);
  }
}

TEST_F(ProtectorTest, RefreshWithNothingToDoReportsZeros) {
  info_->participant_version = 1;
  SeedParticipant("a", 1);
  server_.pictures["participants"] = {2, {{"a", 1}}};
  Make();
  LogCapture logs;
  protector_->DoSync(2, 0, {}, {});
  FlushProtectorQueue();
  EXPECT_TRUE(logs.Contains("RefreshConferenceInfo done, add:0, update:0, remove:0, latest_version:2"));
}

TEST_F(ProtectorTest, FullListFormLogsTheNarrowedRemovals) {
  info_->conf_protocol_v2 = true;
  SetTrial(false, false, true);
  info_->participant_version = 1;
  SeedParticipant("a", 1);
  SeedParticipant("b", 1);
  server_.pictures["participants"] = {2, {}};
  Make();
  LogCapture logs;
  protector_->DoSync(2, 0, {"b"}, {});
  FlushProtectorQueue();
  EXPECT_TRUE(logs.Contains("last need remove size:1, origin need remove size:2"));
  EXPECT_EQ(picture_log_.entries(), std::vector<std::string>{"remove:b"});
}

TEST_F(ProtectorTest, BadAnswersFailTheRefreshAndKeepTheVersion) {
  const struct {
    const char* name;
    FakeServer::Picture picture;
    sio::message::ptr version_answer;
    const char* log_line;
    std::vector<std::string> picture_log;
    int64_t version;
  } cases[] = {
      {"total 0", {}, Obj({{"total_ver", Int(0)}, {"participants", Arr({})}}),
       "incorrect result of query-participants-ver, total_ver:0, participants:array", {}, 3},
      {"string total", {}, Obj({{"total_ver", Str("9")}, {"participants", Arr({})}}),
       "incorrect result of query-participants-ver, total_ver:0, participants:array", {}, 3},
      {"missing array", {}, Obj({{"total_ver", Int(9)}}),
       "incorrect result of query-participants-ver, total_ver:9, participants:null", {}, 3},
      {"array of another kind", {}, Obj({{"total_ver", Int(9)}, {"participants", Str("x")}}),
       "incorrect result of query-participants-ver, total_ver:9, participants:null", {}, 3},
      {"non-object answer", {}, Arr({Int(1)}),
       "incorrect result of query-participants-ver, total_ver:0, participants:null", {}, 3},
      {"data answer without its array", {9, {{"d", 9}}, -1, true}, nullptr,
       "info_array is null, participants.need_add", {}, 3},
      {"data answer older than the version answer", {9, {{"d", 9}}, 8}, nullptr,
       "total_ver is changed during refresh participants.need_add info, expect:9, but:8", {}, 3},
      // Accepted: the stored version is the one the applied data carries.
      {"data answer newer than the version answer", {9, {{"d", 9}}, 12}, nullptr,
       "RefreshConferenceInfo done, add:1, update:0, remove:0, latest_version:12", {"add:d"}, 12},
      // Elements without an object "data" reach the client as empty objects.
      {"elements without object data", {9, {{"d", 9}}, -1, false, true}, nullptr,
       "RefreshConferenceInfo done, add:1", {"add:{}"}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protector_.reset();
    info_ = std::make_shared<ConferenceInfo>();
    info_->participant_version = 3;
    server_.log.Clear();
    server_.pictures.clear();
    server_.pictures["participants"] = c.picture;
    server_.scripts.clear();
    if (c.version_answer)
      server_.scripts["query-participants-ver"] = {{FakeServer::Mode::kAnswer, c.version_answer}};
    picture_log_.Clear();
    Make();
    LogCapture logs;
    protector_->DoSync(10, 0, {}, {});
    FlushProtectorQueue();
    EXPECT_TRUE(logs.Contains(c.log_line)) << c.log_line;
    EXPECT_EQ(picture_log_.entries(), c.picture_log);
    EXPECT_EQ(info_->participant_version.load(), c.version);
  }
}

TEST_F(ProtectorTest, FailedDataQueryAbandonsRemovalsAndVersion) {
  info_->participant_version = 3;
  SeedParticipant("gone", 1);
  server_.pictures["participants"] = {9, {{"d", 9}}};
  server_.scripts["query-participants"] = {{FakeServer::Mode::kFail}};
  Make();
  LogCapture logs;
  protector_->DoSync(10, 0, {}, {});
  FlushProtectorQueue();
  EXPECT_TRUE(logs.Contains("query participants.need_add info failed"));
  EXPECT_TRUE(logs.Contains("incorrect result of query-participants, need_add_result:null, need_update_result:null"));
  EXPECT_TRUE(picture_log_.entries().empty());
  EXPECT_EQ(info_->participant_version.load(), 3);
}

TEST_F(ProtectorTest, StreamUpdateWithoutIdOrVersionOnlyLogs) {
  info_->stream_version = 3;
  SeedStream("b", 1);
  SeedStream("c", 1);
  // The server's data for b has no "ver"; for c no "id".
  server_.pictures["streams"] = {9, {{"b", 2}, {"c", 2}}};
  server_.scripts["query-streams"] = {{FakeServer::Mode::kAnswer,
                                       Obj({{"total_ver", Int(9)},
                                            {"streams", Arr({Obj({{"data", Obj({{"id", Str("b")}})}}),
                                                             Obj({{"data", Obj({{"ver", Int(2)}})}})})}})}};
  Make();
  LogCapture logs;
  protector_->DoSync(0, 9, {}, {});
  FlushProtectorQueue();
  EXPECT_EQ(logs.Lines("Try to update stream info, but argument incorrect, missing id or ver, arg:").size(), 2u);
  EXPECT_TRUE(logs.Contains("arg:{\"id\":\"b\"}"));
  EXPECT_TRUE(picture_log_.entries().empty());
  EXPECT_EQ(info_->stream_version.load(), 9);
}

TEST_F(ProtectorTest, SecretsInLoggedAnswersAreMasked) {
  info_->stream_version = 3;
  SeedStream("b", 1);
  server_.pictures["streams"] = {9, {{"b", 2}}};
  server_.scripts["query-streams"] = {
      {FakeServer::Mode::kAnswer,
       Obj({{"total_ver", Int(9)},
            {"streams", Arr({Obj({{"data", Obj({{"token", Str("secret-token")}, {"sdp", Str("v=0")}})}})})}})}};
  Make();
  LogCapture logs;
  protector_->DoSync(0, 9, {}, {});
  FlushProtectorQueue();
  EXPECT_TRUE(logs.Contains("\"token\":\"******\""));
  EXPECT_TRUE(logs.Contains("\"sdp\":\"......\""));
  EXPECT_FALSE(logs.Contains("secret-token"));
}

}  // namespace
}  // namespace zuv::conference
