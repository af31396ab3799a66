// vela-call-demo: a channel call on loopback. Starts the scheduling service
// and the conference signalling server of testing/ (127.0.0.1, TLS with a
// CA made for the run), then two applications in two processes, "alice" and
// "bob", each with its own engine, join one channel through the public API
// and print what they see: the join result, the other user online and
// offline, and the leave result. Media is not published yet.
//
//   vela-call-demo [--channel NAME] [--verbose]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "testing/e2e/engine_join_e2e_support.h"

namespace {

using vela::rtc::RtcEngine;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Prints every event of one application as it comes.
class PrintingListener : public vela::e2e::RecordingListener {
 public:
  explicit PrintingListener(std::string name) : name_(std::move(name)) {}
  void OnJoinChannelResult(int result, const char* channel, const char* user, int elapsed) override {
    Print(result == 0 ? "joined channel \"" + std::string(channel) + "\" as " + user + " (" +
                            std::to_string(elapsed) + " ms)"
                      : "join failed: " + std::to_string(result) + " " + RtcEngine::GetErrorDescription(result));
    RecordingListener::OnJoinChannelResult(result, channel, user, elapsed);
  }
  void OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats stats) override {
    Print("left the channel, result " + std::to_string(result));
    RecordingListener::OnLeaveChannelResult(result, stats);
  }
  void OnRemoteUserOnLineNotify(const char* uid, int elapsed) override {
    Print(std::string(uid) + " is online");
    RecordingListener::OnRemoteUserOnLineNotify(uid, elapsed);
  }
  void OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason reason) override {
    Print(std::string(uid) + " went offline (" + (reason == vela::rtc::RtcEngineUserOfflineQuit ? "left" : "dropped") +
          ")");
    RecordingListener::OnRemoteUserOffLineNotify(uid, reason);
  }
  void OnBye(vela::rtc::RtcEngineOnByeType code) override {
    Print("the server said goodbye (" + std::to_string(static_cast<int>(code)) + ")");
    RecordingListener::OnBye(code);
  }
  void OnOccurError(int error, const char* msg) override {
    Print("error " + std::to_string(error) + ": " + msg);
    RecordingListener::OnOccurError(error, msg);
  }

 private:
  void Print(const std::string& text) {
    std::printf("[%-5s] %s\n", name_.c_str(), text.c_str());
    std::fflush(stdout);
  }
  const std::string name_;
};

struct EngineArgs {
  std::string user;
  std::string peer;
  std::string channel;
  std::string scheduling_url;
  std::string ca_file;
  std::string log_dir;
  bool first = false;  // stays until the peer has come and gone
};

// One application: its engine joins, sees the peer, and leaves.
int RunEngine(const EngineArgs& args) {
  constexpr int kWaitMs = 20000;
  vela::e2e::JoinStage::TrustTestCa(args.ca_file);
  vela::e2e::JoinStage::KeepHttpDnsOnLoopback(args.log_dir);
  RtcEngine::SetLogDirPath(args.log_dir.c_str());
  PrintingListener listener(args.user);
  RtcEngine* engine = RtcEngine::Create(vela::e2e::StageExtras());
  if (!engine) {
    std::printf("[%-5s] no engine\n", args.user.c_str());
    return 1;
  }
  engine->SetEngineEventListener(&listener);
  const int64_t start = NowMs();
  int rc = engine->JoinChannel(
      vela::e2e::AuthInfo(args.scheduling_url, args.channel, args.user, "vela-demo-app-token"), args.user.c_str());
  bool ok = rc == 0 && listener.WaitFor("join:0:", kWaitMs) != "";
  if (ok) {
    std::printf("[%-5s] join took %lld ms from JoinChannel\n", args.user.c_str(),
                static_cast<long long>(NowMs() - start));
    ok = listener.WaitFor("online:" + args.peer, kWaitMs) != "";
    if (ok && args.first)
      ok = listener.WaitFor("offline:" + args.peer, kWaitMs) != "";
    else if (ok)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    engine->LeaveChannel();
    ok = listener.WaitFor("leave:", kWaitMs) != "" && ok;
  }
  engine->SetEngineEventListener(nullptr);
  RtcEngine::Destroy(engine);
  return ok ? 0 : 1;
}

pid_t Spawn(const char* self, const EngineArgs& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> argv_text = {self,          "--engine",         args.user,    "--peer", args.peer,
                                          "--channel",   args.channel,       "--scheduling", args.scheduling_url,
                                          "--ca",        args.ca_file,       "--logs",       args.log_dir};
    if (args.first)
      argv_text.push_back("--first");
    std::vector<char*> argv;
    for (auto& a : argv_text)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid)
    return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  EngineArgs args;
  args.channel = "demo";
  bool engine_mode = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 < argc)
        *out = argv[++i];
    };
    if (a == "--engine") {
      engine_mode = true;
      value(&args.user);
    } else if (a == "--peer") {
      value(&args.peer);
    } else if (a == "--channel") {
      value(&args.channel);
    } else if (a == "--scheduling") {
      value(&args.scheduling_url);
    } else if (a == "--ca") {
      value(&args.ca_file);
    } else if (a == "--logs") {
      value(&args.log_dir);
    } else if (a == "--first") {
      args.first = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s [--channel NAME] [--verbose]\n", argv[0]);
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (engine_mode) {
    if (!verbose && !freopen("/dev/null", "w", stderr))
      return 1;
    return RunEngine(args);
  }

  std::string why;
  if (!vela::e2e::JoinStage::Available(&why)) {
    std::fprintf(stderr, "vela-call-demo: cannot start the loopback servers: %s\n", why.c_str());
    return 1;
  }
  vela::e2e::JoinStage stage;
  if (!stage.ok()) {
    std::fprintf(stderr, "vela-call-demo: the loopback servers did not start\n");
    return 1;
  }
  char tmpl[] = "/tmp/vela-call-demo-XXXXXX";
  if (!mkdtemp(tmpl))
    return 1;
  args.log_dir = tmpl;
  args.scheduling_url = stage.scheduling_url();
  args.ca_file = stage.ca_file();
  std::printf("vela-call-demo: scheduling service %s, conference server %s, channel \"%s\"\n",
              args.scheduling_url.c_str(), stage.conference().host().c_str(), args.channel.c_str());
  std::fflush(stdout);
  stage.AnswerJoins(args.channel, "alice");
  stage.AnswerJoins(args.channel, "bob");

  EngineArgs alice = args, bob = args;
  alice.user = "alice";
  alice.peer = "bob";
  alice.first = true;
  bob.user = "bob";
  bob.peer = "alice";
  const pid_t a = Spawn(argv[0], alice);
  // Bob joins once alice is in the channel.
  stage.conference().WaitJoined("alice", 20000);
  const pid_t b = Spawn(argv[0], bob);
  const int rb = Wait(b);
  const int ra = Wait(a);
  std::printf("vela-call-demo: %s (engine logs in %s)\n", ra == 0 && rb == 0 ? "done" : "FAILED", tmpl);
  return ra == 0 && rb == 0 ? 0 : 1;
}
