// Log services failing, end to end on the call stage: engines in peer
// processes whose scheduling answer names the loopback log service and a
// loopback object store, while those answer 5xx, time out, cut the
// connection or refuse.
// - The object store: a session folder's put is repeated after 300, 600 and
//   1200 ms (four attempts at most), a refusal (403) is not repeated, the
//   leave never waits for any of it, a join during a wait before the next
//   attempt is answered at once and ends the upload, and the folders whose
//   upload failed or was cut go up, once each, after the next session's
//   upload once the store is back; every folder is stored by exactly one
//   successful put.
// - The log service: a group is posted again after 1, 2, 4, 8 s of
//   consecutive failures (a time-out counts from the engine giving up),
//   while the call's API calls return at once and media flows both ways;
//   every record arrives in exactly one accepted post, none lost.
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "src/logging/log_store_call_stage.h"
// After the stage: its media headers need the engine's namespaces first.
#include "src/logging/log_storage_index.h"

namespace vela::onepc_e2e {
namespace {

using vela::testing::ObjectStoreFault;
using vela::testing::ObjectStoreRequest;

constexpr const char* kBucket = kLogBucket;
// The object-store client's request time-out, and the time limit of a
// log-group post (fixed, whatever the producer's timeouts say): a later
// answer is no answer.
constexpr int64_t kStoreTimeoutMs = 10000;
constexpr int64_t kLogSendTimeoutMs = 3000;
// Clock and scheduling slack of a wait measured across processes.
constexpr int64_t kEarlyMs = 60;
constexpr int64_t kLateMs = 2500;

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class LogFaultsCallTest : public LogStoreCallTest {
 protected:
  std::vector<std::string> StoreEnv() {
    return {std::string(vela::e2e::JoinStage::kObjectStoreCaEnv) + "=" + store_->ca_file()};
  }
  // Alice's n-th join and leave (1, 2, ...); `call_ms`: how long the join
  // call took to return.
  bool JoinNth(int n, int64_t* call_ms = nullptr) {
    const auto call = std::chrono::steady_clock::now();
    const std::string started = alice_.process->Call("join", 5000);
    if (call_ms) *call_ms = MsSince(call);
    if (started == "0" && alice_.events.WaitFor("join:", 20000, n) >= 0 && alice_.events.Count("join:0") == n)
      return true;
    ADD_FAILURE() << "join " << n << " " << started << ": " << alice_.events.All();
    return false;
  }
  // The newest session folder: the one being written.
  std::string CurrentFolder() {
    const std::vector<std::string> names = Folders();
    return names.empty() ? "" : names.back();
  }
  static std::string KeyOf(const std::string& folder) {
    return std::string(kApp) + "/" + folder.substr(8, 10) + "/" + kChannel + "/alice/" + folder + ".zip";
  }
  std::vector<ObjectStoreRequest> Puts(const std::string& key) {
    std::vector<ObjectStoreRequest> out;
    for (const auto& r : store_->Requests())
      if (r.method == "PUT" && r.key == key) out.push_back(r);
    return out;
  }
  // Puts the store carried out: no fault taken, signed right, stored.
  static int Stored(const std::vector<ObjectStoreRequest>& puts) {
    int n = 0;
    for (const auto& r : puts) n += r.fault.empty() && r.verdict == "ok" && r.status == 200 ? 1 : 0;
    return n;
  }
};

// The waits between the attempts of one put: each attempt after a failed
// one comes the configured wait after the failure, 300 ms doubling (a
// time-out's failure is the client giving up, not the store's late answer).
void ExpectStoreRetryWaits(const std::vector<ObjectStoreRequest>& puts) {
  for (size_t i = 1; i < puts.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1) + " after " + puts[i - 1].fault);
    const int64_t failed = std::min(puts[i - 1].end_ms > 0 ? puts[i - 1].end_ms : puts[i - 1].arrival_ms + kStoreTimeoutMs,
                                    puts[i - 1].arrival_ms + kStoreTimeoutMs);
    const int64_t wait = 300LL << (i - 1);
    EXPECT_GE(puts[i].arrival_ms - failed, wait - kEarlyMs);
    EXPECT_LE(puts[i].arrival_ms - failed, wait + kLateMs);
  }
}

TEST_F(LogFaultsCallTest, StoreFailuresAreRetriedAsConfiguredAndAFailedFolderGoesUpOnceTheStoreIsBack) {
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras, false, StoreEnv()));
  struct Session {
    const char* name;
    std::vector<ObjectStoreFault> faults;  // of the session folder's puts
    size_t attempts;
    const char* status;
    // The upload takes longer than the leave's call takes to answer (its
    // waits: 2.1 s at least) and than its result takes to come (the
    // time-out: 12 s at least).
    bool outlasts_call, outlasts_result;
  };
  const Session sessions[] = {
      {"503, a time-out, 500, then stored",
       {{.times = 1, .status = 503},
        {.times = 1, .status = 503, .delay_ms = static_cast<int>(kStoreTimeoutMs + 1500)},
        {.times = 1, .status = 500}},
       4,
       "success",
       true,
       true},
      {"503 at every attempt", {{.times = -1, .status = 503}}, 4, "failed", true, false},
      {"refused", {{.times = -1, .status = 403, .code = "AccessDenied"}}, 1, "failed", false, false},
  };
  std::vector<std::string> folders;
  int joins = 0;
  for (const Session& s : sessions) {
    SCOPED_TRACE(s.name);
    const std::string folder = CurrentFolder();
    folders.push_back(folder);
    ASSERT_TRUE(JoinNth(++joins));
    ASSERT_TRUE(store_->AddFault({.method = "PUT", .key = KeyOf(folder)}, s.faults));
    // The leave hands the folder over and returns; the upload is no part
    // of it. The upload starts as the leave's call ends, so a call or a
    // result that waited for it would find the folder's upload ended.
    ASSERT_EQ(alice_.process->Call("leave", 5000), "0");
    if (s.outlasts_call) {
      EXPECT_NE(Index(folder, "status"), s.status) << "the leave's call returned once the upload ended";
    }
    ASSERT_TRUE(alice_.events.WaitFor("leave:", 10000, joins) >= 0);
    if (s.outlasts_result) {
      EXPECT_NE(Index(folder, "status"), s.status) << "the leave's result came once the upload ended";
    }
    ASSERT_TRUE(Eventually([&] { return Index(folder, "status") == s.status; }, 40000, 100))
        << Index(folder, "status") << " " << Index(folder, "error");
    const auto puts = Puts(KeyOf(folder));
    ASSERT_EQ(puts.size(), s.attempts);
    ExpectStoreRetryWaits(puts);
    EXPECT_EQ(Stored(puts), std::string(s.status) == "success" ? 1 : 0);
    if (std::string(s.status) == "failed") {
      EXPECT_FALSE(Index(folder, "error").empty());
    }
    ASSERT_TRUE(store_->ClearFaults());
  }

  // A join while the put waits to go again (before its fourth attempt):
  // the join call returns at once, the wait ends with the upload, and the
  // folder waits for the next chain.
  const std::string cut = CurrentFolder();
  folders.push_back(cut);
  ASSERT_TRUE(JoinNth(++joins));
  ASSERT_TRUE(store_->AddFault({.method = "PUT", .key = KeyOf(cut)}, {{.times = -1, .status = 503}}));
  ASSERT_EQ(alice_.process->Call("leave", 5000), "0");
  ASSERT_TRUE(Eventually([&] { return Puts(KeyOf(cut)).size() == 3 && Puts(KeyOf(cut))[2].end_ms > 0; }, 20000, 10));
  // The join call cancels the upload before it returns: a join held by the
  // wait would return late.
  int64_t join_call_ms = 0;
  ASSERT_TRUE(JoinNth(++joins, &join_call_ms));
  EXPECT_LT(join_call_ms, 1000);
  // Past the 1200 ms the fourth attempt would have waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(Puts(KeyOf(cut)).size(), 3u);
  // The index keeps the upload's start, unless the cancelled put's end
  // reached the upload's task before the join let the task go: then it
  // holds the failure with the client's message for a cancelled request
  // (a fourth attempt's answer would leave the store's).
  if (Index(cut, "status") == "failed") {
    EXPECT_EQ(Index(cut, "error"), "Disable all requests by upper.");
  } else {
    EXPECT_EQ(Index(cut, "status"), "start");
  }
  ASSERT_TRUE(store_->ClearFaults());

  // The store is back: this session's folder goes up, and the chain takes
  // the three that did not, each once; the stored one is left alone.
  const std::string last = CurrentFolder();
  folders.push_back(last);
  ASSERT_EQ(alice_.process->Call("leave", 5000), "0");
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& f : folders)
          if (Index(f, "status") != "success") return false;
        return true;
      },
      40000, 100));
  const size_t attempts[] = {4, 5, 2, 4, 1};
  std::vector<ObjectStoreRequest> resumed;
  for (size_t i = 0; i < folders.size(); ++i) {
    SCOPED_TRACE(folders[i]);
    const auto puts = Puts(KeyOf(folders[i]));
    EXPECT_EQ(puts.size(), attempts[i]);
    EXPECT_EQ(Stored(puts), 1);
    const auto object = store_->Object(kBucket, KeyOf(folders[i]));
    ASSERT_TRUE(object);
    EXPECT_GT(object->size, 0);
    EXPECT_FALSE(std::filesystem::exists(LogRoot() + "/" + folders[i] + ".zip"));
    if (i > 0 && !puts.empty()) resumed.push_back(puts.back());
  }
  // The last session's folder first, then the waiting ones, one after
  // another.
  ASSERT_EQ(resumed.size(), 4u);
  std::sort(resumed.begin(), resumed.end(),
            [](const ObjectStoreRequest& a, const ObjectStoreRequest& b) { return a.arrival_ms < b.arrival_ms; });
  EXPECT_EQ(resumed.front().key, KeyOf(last));
  for (size_t i = 1; i < resumed.size(); ++i) EXPECT_GE(resumed[i].arrival_ms, resumed[i - 1].end_ms);
  const std::string zip = work_dir_ + "/stored.zip";
  for (const std::string& f : folders) {
    ASSERT_TRUE(store_->SaveObject(kBucket, KeyOf(f), zip));
    EXPECT_EQ(system(("unzip -tq '" + zip + "' > /dev/null").c_str()), 0) << f;
  }
}

// One post of a log group as the log service saw it.
struct Attempt {
  int64_t arrival_ms = 0;
  int status = 0;
  int delay_ms = 0;  // the scripted answer's wait
  int64_t gone_ms = 0;  // when the engine hung up on a held-back answer
};

TEST_F(LogFaultsCallTest, LogServiceFailuresAreRetriedWithGrowingWaitsWhileTheCallFlowsAndEveryRecordArrivesOnce) {
  ASSERT_TRUE(StartCall(kDefaultPathExtras));
  auto& service = services_->scheduling().server();
  // The join's records are out once no post came for two seconds.
  size_t posts = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        const size_t now = service.LogPosts().size();
        const bool quiet = now == posts && now > 0;
        posts = now;
        return quiet;
      },
      30000, 2000));

  // 500, 503, an answer later than the engine waits, a cut connection, then
  // the service is back.
  constexpr int kLateAnswerMs = static_cast<int>(kLogSendTimeoutMs) + 2000;
  const std::vector<vela::testing::ScriptedResponse> script = {
      {.status = 500}, {.status = 503}, {.status = 503, .delay_ms = kLateAnswerMs}, {.drop = true}, {.status = 200}};
  ASSERT_TRUE(service.Script(-1, "/logstores/rtc/", script));
  const size_t first_faulted = service.LogPosts().size();

  // Alice's API calls during the faults: each returns at once and makes a
  // record.
  constexpr int kMutes = 6;
  for (int i = 0; i < kMutes; ++i) {
    const auto call = std::chrono::steady_clock::now();
    ASSERT_EQ(alice_.process->Call(std::string("mute-audio ") + (i % 2 == 0 ? "1" : "0"), 5000), "0");
    EXPECT_LT(MsSince(call), 500) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Media flows both ways while the records wait.
  SinkFigures last;
  EXPECT_TRUE(ReadsCountersOf(bob_, kAlice, 60, &last)) << last.readable;
  EXPECT_TRUE(ReadsCountersOf(alice_, kBob, 60, &last)) << last.readable;

  // Every record made arrives, in a post the service accepted.
  auto delivered_mutes = [&] {
    int n = 0;
    for (const auto& post : service.LogPosts()) {
      if (!post.error.empty() || post.request.status != 200) continue;
      for (const auto& log : post.logs) n += log.Get("event") == "MuteLocalAudio" ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return delivered_mutes() >= kMutes; }, 60000, 200)) << delivered_mutes();

  const auto all = service.LogPosts();
  // The attempts of each group (its engine's log manager and pack index).
  std::map<std::pair<std::string, int64_t>, std::vector<Attempt>> groups;
  size_t scripted = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& post = all[i];
    ASSERT_TRUE(post.error.empty()) << post.error;
    ASSERT_FALSE(post.logs.empty());
    Attempt a{post.request.arrival_ms, post.request.status, 0, post.request.gone_ms};
    if (i >= first_faulted && scripted < script.size()) a.delay_ms = script[scripted++].delay_ms;
    groups[{post.logs.front().Get("logmanid"), post.pack_index}].push_back(a);
  }
  ASSERT_EQ(scripted, script.size());
  int retried = 0;
  for (const auto& [group, attempts] : groups) {
    SCOPED_TRACE(group.first + " " + std::to_string(group.second));
    // Delivered once: the last attempt, and only it, was accepted.
    EXPECT_EQ(attempts.back().status, 200);
    for (size_t i = 1; i < attempts.size(); ++i) {
      SCOPED_TRACE("attempt " + std::to_string(i + 1));
      EXPECT_NE(attempts[i - 1].status, 200);
      // A time-out fails when the engine hangs up, which the service sees
      // while it holds the answer back: the arrival is later than the
      // engine's start of the post by the connect and the send.
      int64_t failed = attempts[i - 1].arrival_ms + attempts[i - 1].delay_ms;
      if (attempts[i - 1].delay_ms >= kLogSendTimeoutMs) {
        EXPECT_GT(attempts[i - 1].gone_ms, 0) << "no hang-up before the late answer";
        failed = attempts[i - 1].gone_ms > 0 ? attempts[i - 1].gone_ms : attempts[i - 1].arrival_ms + kLogSendTimeoutMs;
      }
      const int64_t wait = 1000LL << (i - 1);
      EXPECT_GE(attempts[i].arrival_ms - failed, wait - kEarlyMs);
      EXPECT_LE(attempts[i].arrival_ms - failed, wait + kLateMs);
      ++retried;
    }
  }
  EXPECT_EQ(retried, 4);

  // No record lost or doubled: each engine's sequence numbers over the
  // accepted posts run without a gap, each once; alice's mutes among them
  // in the order made.
  std::map<std::string, std::vector<int64_t>> sequences;
  std::map<int64_t, std::string> mutes;  // by sequence number
  for (const auto& post : all) {
    if (post.request.status != 200) continue;
    for (const auto& log : post.logs) {
      const int64_t seq = std::stoll(log.Get("qlsseq"));
      sequences[log.Get("logmanid")].push_back(seq);
      if (log.Get("event") == "MuteLocalAudio") mutes[seq] = log.Get("attr_param");
    }
  }
  EXPECT_EQ(sequences.size(), 2u);
  for (auto& [manager, seq] : sequences) {
    SCOPED_TRACE(manager);
    std::sort(seq.begin(), seq.end());
    EXPECT_EQ(std::adjacent_find(seq.begin(), seq.end()), seq.end());
    EXPECT_EQ(seq.back() - seq.front() + 1, static_cast<int64_t>(seq.size()));
  }
  std::vector<std::string> in_order;
  for (const auto& [seq, param] : mutes) in_order.push_back(param);
  EXPECT_EQ(in_order, (std::vector<std::string>{"mute=true", "mute=false", "mute=true", "mute=false", "mute=true",
                                                "mute=false"}));
}

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) { return vela::onepc_e2e::PeerOrTestsMain(argc, argv); }
