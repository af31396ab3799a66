// The statistics reporter of several engines in one process, end to end:
// the peer process of the call stage keeps further engines beside its own,
// made and destroyed through the public API as applications do, all posting
// to the one process-wide log service.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "testing/e2e/engine_onepc_stage.h"

namespace vela::onepc_e2e {
namespace {

// Set in a peer's environment: it serves the further engines' commands.
constexpr char kEnginesPeerEnv[] = "VELA_LOG_ENGINES_PEER";
constexpr int kJoinWaitMs = 20000;

// One further engine of the peer process and the result of its join.
class ExtraEngine : public vela::rtc::RtcEngineEventListener {
 public:
  explicit ExtraEngine(std::string user) : user_(std::move(user)) {
    engine_ = RtcEngine::Create(Env(kExtrasEnv).c_str());
    if (!engine_) return;
    engine_->SetEngineEventListener(this);
    engine_->PublishLocalVideoStream(false);
  }
  ~ExtraEngine() override {
    if (!engine_) return;
    engine_->SetEngineEventListener(nullptr);
    RtcEngine::Destroy(engine_);
  }
  bool ok() const { return engine_ != nullptr; }
  RtcEngine* engine() { return engine_; }

  // JoinChannel's result, then the join's (-100 when none came in time).
  int Join() {
    const std::string token = vela::testing::SchedulingFixture::AppToken(kApp, user_);
    const std::string url = Env(kSchedulingEnv);
    vela::rtc::RtcEngineAuthInfo info;
    info.channelId = kChannel;
    info.userId = user_.c_str();
    info.appId = kApp;
    info.token = token.c_str();
    info.gslbServer = url.c_str();
    const int started = engine_->JoinChannel(info, user_.c_str());
    if (started != 0) return started;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!joined_.wait_for(lock, std::chrono::milliseconds(kJoinWaitMs), [&] { return result_.has_value(); }))
      return -100;
    return *result_;
  }

  void OnJoinChannelResult(int result, const char*, const char*, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    joined_.notify_all();
  }

 private:
  const std::string user_;
  RtcEngine* engine_ = nullptr;
  std::mutex mutex_;
  std::condition_variable joined_;
  std::optional<int> result_;
};

// The stage's peer with further engines, user "<peer user>-<n>" each:
//   "extra <n>" -> 0 once made and joined (else the failing result);
//   "extra-mute <n> <0|1>" -> MuteLocalAudio's result;
//   "extra-destroy <n>" -> 0 (the engine destroyed);
//   "cycles <count>" -> 0 once each of <count> engines was made, joined,
//   muted and destroyed in turn, else "<cycle> <result>" of the first
//   failing one.
class EnginesPeer {
 public:
  bool ok() const { return peer_.ok(); }
  std::string why() const { return peer_.why(); }

  std::string Handle(std::istringstream& in, const std::string& command) {
    int n = 0;
    if (command == "extra" && in >> n) {
      auto engine = std::make_unique<ExtraEngine>(Env(kPeerUserEnv) + "-" + std::to_string(n));
      if (!engine->ok()) return "-1";
      const int joined = engine->Join();
      extras_[n] = std::move(engine);
      return std::to_string(joined);
    }
    if (command == "extra-mute" && in >> n) {
      int mute = 0;
      in >> mute;
      auto it = extras_.find(n);
      return it == extras_.end() ? "-1" : std::to_string(it->second->engine()->MuteLocalAudio(mute != 0));
    }
    if (command == "extra-destroy" && in >> n) return extras_.erase(n) ? "0" : "-1";
    if (command == "cycles" && in >> n) {
      for (int i = 0; i < n; ++i) {
        ExtraEngine engine(Env(kPeerUserEnv) + "-cycle");
        if (!engine.ok()) return std::to_string(i) + " create";
        const int joined = engine.Join();
        if (joined != 0) return std::to_string(i) + " " + std::to_string(joined);
        engine.engine()->MuteLocalAudio(i % 2 == 0);
      }
      return "0";
    }
    if (command == "threads") return Census("/proc/self/task", "/comm");
    if (command == "descriptors") return Census("/proc/self/fd", "");
    return peer_.Handle(in, command);
  }

  // "<name>x<count> ..." of the entries of `dir`: the thread names (`file`
  // "/comm") or where the descriptors lead (socket and pipe numbers cut).
  static std::string Census(const std::string& dir, const std::string& file) {
    std::map<std::string, int> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name;
      if (file.empty()) {
        std::error_code ec;
        name = std::filesystem::read_symlink(entry.path(), ec).string();
        name = name.substr(0, name.find('['));
      } else {
        std::ifstream(entry.path().string() + file) >> name;
      }
      ++names[name];
    }
    std::string out;
    for (const auto& [name, count] : names) out += name + "x" + std::to_string(count) + " ";
    return out;
  }

 private:
  Peer peer_;
  std::map<int, std::unique_ptr<ExtraEngine>> extras_;
};

using vela::testing::DecodedLog;
using vela::testing::HttpsTestServer;

class LogServiceEnginesTest : public OnePcCallTest {
 protected:
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    options.scheduling.with_log_service = true;
  }
  HttpsTestServer& log_service() { return services_->scheduling().server(); }
  bool StartEnginesPeer(Engine& e) {
    return StartPeer(e, kDefaultPathExtras, false, {std::string(kEnginesPeerEnv) + "=1"});
  }
  // The logs of every accepted group, in arrival order.
  std::vector<DecodedLog> Logs() {
    std::vector<DecodedLog> logs;
    for (const auto& post : log_service().LogPosts()) {
      if (post.error.empty()) logs.insert(logs.end(), post.logs.begin(), post.logs.end());
    }
    return logs;
  }
  // Whether a "MuteLocalAudio" record of `user` with `param` arrived.
  bool HasMute(const std::string& user, const std::string& param) {
    const std::vector<DecodedLog> logs = Logs();
    return std::any_of(logs.begin(), logs.end(), [&](const DecodedLog& l) {
      return l.Get("event") == "MuteLocalAudio" && l.Get("usrid") == user && l.Get("attr_param") == param;
    });
  }
  struct Counts {
    long threads = -1;
    long descriptors = -1;
  };
  Counts PeerCounts(Engine& e) {
    std::istringstream in(e.process->Call("counts", 5000));
    Counts c;
    in >> c.threads >> c.descriptors;
    return c;
  }
};

// The first further engine's producer is released while the peer's own
// engine and the second further one still post: their later records arrive.
TEST_F(LogServiceEnginesTest, DestroyingOneEngineKeepsTheOthersRecordsFlowing) {
  ASSERT_TRUE(StartEnginesPeer(alice_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_EQ(alice_.process->Call("extra 1", kJoinWaitMs + 5000), "0");
  ASSERT_EQ(alice_.process->Call("extra 2", kJoinWaitMs + 5000), "0");
  struct Poster {
    std::string user;
    std::string mute;  // the command muting with "1" or unmuting with "0" appended
  };
  const std::vector<Poster> posters = {
      {"alice", "mute-audio "}, {"alice-1", "extra-mute 1 "}, {"alice-2", "extra-mute 2 "}};
  for (const Poster& p : posters) ASSERT_EQ(alice_.process->Call(p.mute + "1", 5000), "0") << p.user;
  for (const Poster& p : posters)
    EXPECT_TRUE(Eventually([&] { return HasMute(p.user, "mute=true"); }, 30000, 250)) << p.user;

  ASSERT_EQ(alice_.process->Call("extra-destroy 1", 30000), "0");
  for (const Poster& p : {posters[0], posters[2]}) ASSERT_EQ(alice_.process->Call(p.mute + "0", 5000), "0") << p.user;
  for (const Poster& p : {posters[0], posters[2]})
    EXPECT_TRUE(Eventually([&] { return HasMute(p.user, "mute=false"); }, 30000, 250)) << p.user;
  EXPECT_FALSE(HasMute("alice-1", "mute=false"));
  const auto counts = log_service().LogCounts();
  EXPECT_EQ(counts.refused_signature, 0);
  EXPECT_EQ(counts.refused_group, 0);
}

// Engines made, joined (a producer each, the only one of the process) and
// destroyed 20 times leave the peer process with the threads and
// descriptors it had after the first such cycle.
TEST_F(LogServiceEnginesTest, CreateDestroyCyclesLeakNoThreadOrDescriptor) {
  ASSERT_TRUE(StartEnginesPeer(alice_));
  ASSERT_EQ(alice_.process->Call("cycles 1", kJoinWaitMs + 10000), "0");
  const Counts before = PeerCounts(alice_);
  const std::string threads = alice_.process->Call("threads", 5000);
  const std::string descriptors = alice_.process->Call("descriptors", 5000);
  ASSERT_GT(before.threads, 0);
  ASSERT_EQ(alice_.process->Call("cycles 20", 20 * (kJoinWaitMs + 10000)), "0");
  // A destroyed engine's socket.io client is deleted later, after the
  // configured release delay ("release_sio_client_delay_ms"): its io and
  // resolver threads end then, some 9 s after the last cycle here. A leak
  // never settles.
  Counts after;
  const auto settle_from = std::chrono::steady_clock::now();
  Eventually(
      [&] {
        after = PeerCounts(alice_);
        return after.threads <= before.threads && after.descriptors <= before.descriptors;
      },
      20000, 100);
  std::printf("settled after %lld ms: %ld threads, %ld descriptors\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - settle_from)
                                         .count()),
              after.threads, after.descriptors);
  EXPECT_LE(after.threads, before.threads) << threads << " then " << alice_.process->Call("threads", 5000);
  EXPECT_LE(after.descriptors, before.descriptors)
      << descriptors << " then " << alice_.process->Call("descriptors", 5000);
  // The cycles' engines did post: their records reached the service signed.
  EXPECT_TRUE(HasMute("alice-cycle", "mute=true"));
  EXPECT_EQ(log_service().LogCounts().refused_signature, 0);
}

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) {
  if (getenv(vela::onepc_e2e::kPeerUserEnv) && getenv(vela::onepc_e2e::kEnginesPeerEnv))
    return vela::onepc_e2e::ServePeer<vela::onepc_e2e::EnginesPeer>();
  return vela::onepc_e2e::PeerOrTestsMain(argc, argv);
}
