// Call set-up bench: the median time from MakeCall to the caller's
// OnMediaReady over 30 one-to-one calls (two parties in peer processes of
// this program over the loopback signalling relay, no TURN, the callee
// accepting at once) against the median of 30 calls between two headless
// Chromium pages from the offer to "connected" on both pages
// (testing/interop/pair_driver.mjs in its private network namespace),
// measured in the same run: rounds of a few calls of each, the side that
// goes first alternating. Exits 1 when the ratio is above the limit or a
// call did not come up, 77 when the relay or the browser cannot run here.
// Under a sanitizer the ratio is printed but its limit is a plain build's:
// our parties are instrumented, Chromium is not.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "sdk/p2p/e2e/p2p_media_call_test.h"
#include "sdk/p2p/e2e/p2p_media_peer.h"
#include "sdk/p2p/signaling/p2p_call_e2e_peer.h"
#include "testing/common/child_process.h"
#include "testing/common/sanitized_build.h"
#include "testing/p2p_signaling/p2p_relay_process.h"
#include "testing/peer_process/peer_event_log.h"
#include "testing/peer_process/peer_process.h"

namespace zuv::p2p::e2e {
namespace {

using vela::testing::PeerEventLog;
using vela::testing::PeerProcess;
using zuv::p2p::testing::P2pRelayProcess;

constexpr int kSkip = 77;
constexpr int kRounds = 6;
constexpr int kCallsPerRound = 5;
constexpr double kLimit = 1.5;
constexpr int kWaitMs = 20000;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The pair driver in serve mode: one call per "call" line.
class ChromiumPair {
 public:
  ~ChromiumPair() {
    if (to_ >= 0) {
      const ssize_t ignored = write(to_, "quit\n", 5);
      (void)ignored;
      close(to_);
    }
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100 * 1000);
      if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }

  // False with `*why` when the driver did not come up; `*skip` when it
  // said the browser cannot run here.
  bool Start(std::string* why, bool* skip) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return Fail(why, "pipe");
    const std::string dir = VELA_INTEROP_DIR;
    vela::testing::ChildFds fds;
    fds.in = in[0];
    fds.out = out[1];
    fds.err = 2;
    const bool started = vela::testing::SpawnChild(
        {dir + "/run_interop.sh", "--script", dir + "/pair_driver.mjs", "--serve"}, fds, &pid_, why);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (!started) return false;
    std::string line;
    while (ReadLine(&line)) {
      if (line.rfind("SKIP", 0) == 0) {
        *skip = true;
        return Fail(why, line);
      }
      Json::Value v;
      if (Parse(line, &v) && v["type"].asString() == "ready") return true;
      fprintf(stderr, "[pair] %s\n", line.c_str());
    }
    return Fail(why, "the pair driver ended before it was ready");
  }

  // One call's offer to connected on both pages; < 0 when it failed.
  double Call() {
    const ssize_t n = write(to_, "call\n", 5);
    if (n != 5) return -1;
    std::string line;
    while (ReadLine(&line)) {
      Json::Value v;
      if (!Parse(line, &v)) {
        fprintf(stderr, "[pair] %s\n", line.c_str());
        continue;
      }
      if (v["type"].asString() != "call") continue;
      return v["ok"].asBool() ? v["ms"].asDouble() : -1;
    }
    return -1;
  }

 private:
  static bool Fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }
  static bool Parse(const std::string& line, Json::Value* v) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(line.data(), line.data() + line.size(), v, &errors) && v->isObject();
  }
  bool ReadLine(std::string* line) {
    line->clear();
    for (;;) {
      const size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        *line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

struct Party {
  std::string name;
  std::unique_ptr<PeerProcess> process;
  std::shared_ptr<PeerEventLog> log = std::make_shared<PeerEventLog>();
};

bool StartParty(Party* party, const std::string& name, int tone_hz, const std::string& relay_uri) {
  party->name = name;
  std::string why;
  auto log = party->log;
  party->process = PeerProcess::Start({std::string(kMediaPeerEnv) + "=1"},
                                      [log](const std::string& e) { log->Add(e); }, nullptr, &why);
  if (!party->process || !party->process->WaitEvent("ready", kWaitMs)) {
    fprintf(stderr, "%s did not start: %s\n", name.c_str(), why.c_str());
    return false;
  }
  const std::string answer = party->process->Call(
      "setup " + std::to_string(tone_hz) + " " + name + " " + name + "-dev " + relay_uri + " 0", kWaitMs);
  if (answer != "ok") fprintf(stderr, "%s setup: %s\n", name.c_str(), answer.c_str());
  return answer == "ok";
}

bool Ok(Party& party, const std::string& command) {
  const std::string answer = party.process->Call(command, kWaitMs);
  if (answer != "ok") fprintf(stderr, "%s %s: %s\n", party.name.c_str(), command.c_str(), answer.c_str());
  return answer == "ok";
}

// One call: fresh clients (a client ends with its last call), alice calls,
// bob accepts at once; the span is alice's own MakeCall to OnMediaReady.
// The call is hung up and both clients terminated before it returns.
double P2pCall(Party& alice, Party& bob, int index) {
  const std::string config = Word(ConfigText(ClientConfig{}));
  if (!Ok(alice, "client " + config + " 0") || !Ok(bob, "client " + config + " 0") || !Ok(bob, "answer accept")) {
    return -1;
  }
  const std::string call = "bench-" + std::to_string(index);
  if (!Ok(alice, "make " + call + " bob bob-dev")) return -1;
  const int ready = alice.log->WaitFor("OnMediaReady " + call + " ", kWaitMs);
  double ms = -1;
  if (ready >= 0) {
    std::istringstream in(alice.log->At(ready));
    std::string what, id;
    in >> what >> id >> ms;
  }
  bob.log->WaitFor("OnMediaReady " + call, kWaitMs);
  const int alice_ends = alice.log->Count("OnTerminated") + 1;
  const int bob_ends = bob.log->Count("OnTerminated") + 1;
  Ok(alice, "hangup " + call + " 0");
  if (alice.log->WaitFor("OnTerminated", kWaitMs, alice_ends) < 0 || bob.log->WaitFor("OnTerminated", kWaitMs, bob_ends) < 0) {
    fprintf(stderr, "call %s did not end on both sides\n", call.c_str());
    return -1;
  }
  return ms;
}

int Run() {
  std::string why;
  if (!P2pRelayProcess::Available(&why)) {
    printf("SKIP: %s\n", why.c_str());
    return kSkip;
  }
  ChromiumPair chromium;
  bool skip = false;
  if (!chromium.Start(&why, &skip)) {
    printf("%s: %s\n", skip ? "SKIP" : "FAIL", why.c_str());
    return skip ? kSkip : 1;
  }
  P2pRelayProcess relay;
  if (relay.port() <= 0) {
    printf("FAIL: the relay did not start\n");
    return 1;
  }
  Party alice, bob;
  if (!StartParty(&alice, "alice", kAliceHz, relay.uri()) || !StartParty(&bob, "bob", kBobHz, relay.uri())) return 1;

  // One unmeasured call of each: first-use costs fall on neither.
  if (P2pCall(alice, bob, 0) < 0 || chromium.Call() < 0) {
    printf("FAIL: the first calls did not connect\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  int index = 1;
  for (int round = 0; round < kRounds; ++round) {
    auto run_ours = [&] {
      for (int i = 0; i < kCallsPerRound; ++i) ours.push_back(P2pCall(alice, bob, index++));
    };
    auto run_theirs = [&] {
      for (int i = 0; i < kCallsPerRound; ++i) theirs.push_back(chromium.Call());
    };
    if (round % 2 == 0) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
  }
  const auto failed = [](const std::vector<double>& v) { return std::count_if(v.begin(), v.end(), [](double x) { return x < 0; }); };
  if (failed(ours) || failed(theirs)) {
    printf("FAIL: %ld of our calls and %ld of Chromium's did not come up\n", static_cast<long>(failed(ours)),
           static_cast<long>(failed(theirs)));
    return 1;
  }
  const double our_median = Median(ours);
  const double their_median = Median(theirs);
  std::string spans;
  for (double v : ours) spans += " " + std::to_string(static_cast<int>(v));
  printf("MakeCall to OnMediaReady over %zu calls:%s ms\n", ours.size(), spans.c_str());
  spans.clear();
  for (double v : theirs) spans += " " + std::to_string(static_cast<int>(v));
  printf("Chromium offer to connected over %zu calls:%s ms\n", theirs.size(), spans.c_str());
  const double ratio = our_median / their_median;
  printf("p2p call set-up: %.3f (limit %g; median %.1f ms over Chromium's %.1f ms)\n", ratio, kLimit, our_median,
         their_median);
  if (!vela::testing::JudgesPlainLimit("the limit of 1.5", "Chromium is not instrumented")) return 0;
  return ratio <= kLimit ? 0 : 1;
}

}  // namespace
}  // namespace zuv::p2p::e2e

int main() {
  if (getenv(zuv::p2p::e2e::kMediaPeerEnv)) return zuv::p2p::e2e::RunP2pMediaPeer();
  return zuv::p2p::e2e::Run();
}
