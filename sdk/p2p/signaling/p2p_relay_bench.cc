// Bench: a call's signalling from invite to ack over the loopback relay
// against the relay's own echo round trip. Alice and bob are signalling
// clients of this process (the real dialog and transaction layers), each on
// its own socket.io transport; bob answers every invite at once and alice
// confirms every answer. The span is the caller's: from the INVITE handed to
// alice's transport to her ACK handed to it (the invite through the relay to
// bob, bob's 180 and 200 back through it, alice's cancel of bob's other
// devices, her handling up to the ACK). The baseline is an emit with
// acknowledgement through the same relay: alice's "relay-echo", which the
// relay hands to bob's connection as "echo" and whose answer it hands back,
// carrying an INVITE's JSON object (what a "p2p" event carries): the path of
// the invite and its answer without our layers. Each round times a few calls
// and as many echoes back to back (which side first alternates), so load
// falls on both halves of a pair; the figure is the median over the rounds of
// the ratio of the round's median span to its median echo. Exit status 1
// when it is above 3 or a call did not complete.
//
// Beside it, the span over an echo the relay answers itself is printed. That
// echo crosses one connection once each way; the span crosses the relay
// twice and then waits on the protocol's own order (the 180 ahead of the 200,
// the cancel ahead of the ACK) and on a thread hop each way per side, so its
// floor here is about 2.7 such echoes before any work of ours.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/signaling/p2p_signaling_client_impl.h"
#include "testing/common/paired_ratio.h"
#include "testing/p2p_signaling/p2p_relay_process.h"
#include "testing/p2p_signaling/sio_transport.h"

namespace {

using zuv::base::SdkThread;
using zuv::p2p::P2pSignalingClient;
using zuv::p2p::P2pSignalingClientImpl;
using zuv::p2p::P2pSignalingObserver;
using zuv::p2p::P2pSignalingReceiver;
using zuv::p2p::P2pSignalingTransport;
using zuv::p2p::Party;
using zuv::p2p::SignalingMessage;
using zuv::p2p::testing::P2pRelayProcess;
using zuv::p2p::testing::SioP2pSignalingTransport;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 22;  // even: each ratio spans one round of each order
constexpr int kCallsPerRound = 9;
constexpr double kLimit = 3.0;
constexpr int kWaitMs = 5000;
// Release timers short enough that finished calls' transactions do not pile
// up over the run; retransmission timers stay far above a call's span.
constexpr char kConfig[] =
    R"({"p2pSignalingConfig":{"timer_d_ms":1000,"timer_f_ms":4000,"timer_h_ms":4000,"timer_i_ms":1000,)"
    R"("timer_j_ms":1000,"timer_k_ms":1000}})";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

Party Device(const std::string& uid, const std::string& did) {
  Party p;
  p.uid = uid;
  p.domain = "example";
  p.did = did;
  return p;
}

// The echo's payload: an INVITE as alice's dialog layer sends it.
const SignalingMessage& EchoPayload() {
  static const SignalingMessage invite = [] {
    SignalingMessage m;
    m.type = zuv::p2p::SIGNALING_TYPE_REQUEST;
    m.method = zuv::p2p::kMethodInvite;
    m.call_id = "bench-echo";
    m.cseq = 1;
    m.from = Device("alice", "alice-1");
    m.to = Device("bob", "");
    m.route = R"({"ttl":8000})";
    m.headers = {{"attachment", ""}, {"sdp", "v=0 offer"}, {"ver", "0.0.0"}};
    return m;
  }();
  return invite;
}

// Call ids an event was seen for, with a wait.
class Seen {
 public:
  void Add(const std::string& call_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.insert(call_id);
    changed_.notify_all();
  }
  bool Wait(const std::string& call_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return ids_.count(call_id) > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> ids_;
};

// Alice's transport, noting when the first INVITE and the first ACK of each
// call are handed to it (on the application observer queue), and which
// calls' BYE answers came back (on the client's I/O thread).
class TimedTransport : public P2pSignalingTransport,
                       public P2pSignalingReceiver,
                       public std::enable_shared_from_this<TimedTransport> {
 public:
  explicit TimedTransport(std::shared_ptr<SioP2pSignalingTransport> inner) : inner_(std::move(inner)) {}
  void SetReceiver(std::weak_ptr<P2pSignalingReceiver> receiver) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receiver_ = std::move(receiver);
    }
    inner_->SetReceiver(weak_from_this());
  }
  void Send(const SignalingMessage& message,
            std::function<void()> on_success,
            std::function<void(int32_t, const std::string&)> on_failure) override {
    if (message.type == zuv::p2p::SIGNALING_TYPE_REQUEST &&
        (message.method == zuv::p2p::kMethodInvite || message.method == zuv::p2p::kMethodAck)) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& at = message.method == zuv::p2p::kMethodInvite ? invites_ : acks_;
      at.emplace(message.call_id, Clock::now());  // a repeated copy keeps the first time
      changed_.notify_all();
    }
    inner_->Send(message, std::move(on_success), std::move(on_failure));
  }
  void OnReceiveSignaling(const SignalingMessage& message) override {
    std::shared_ptr<P2pSignalingReceiver> receiver;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receiver = receiver_.lock();
    }
    if (receiver) receiver->OnReceiveSignaling(message);
    if (message.type == zuv::p2p::SIGNALING_TYPE_RESPONSE && message.method == zuv::p2p::kMethodBye) {
      std::lock_guard<std::mutex> lock(mutex_);
      bye_answered_.insert(message.call_id);
      changed_.notify_all();
    }
  }
  // Seconds from the call's INVITE to its ACK; below 0 when no ACK came.
  double Span(const std::string& call_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                           [&] { return acks_.count(call_id) > 0 && invites_.count(call_id) > 0; })) {
      return -1;
    }
    return Seconds(acks_[call_id] - invites_[call_id]);
  }
  // Until the answer to the call's BYE was handed on to the receiver.
  bool WaitByeAnswered(const std::string& call_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return bye_answered_.count(call_id) > 0; });
  }
  SioP2pSignalingTransport& inner() { return *inner_; }

 private:
  const std::shared_ptr<SioP2pSignalingTransport> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::weak_ptr<P2pSignalingReceiver> receiver_;
  std::map<std::string, Clock::time_point> invites_, acks_;
  std::set<std::string> bye_answered_;
};

// Bob answers every call at once; alice confirms every answer. Observer
// calls run on the SDK thread, where the client's operations run in place.
class Answering : public P2pSignalingObserver {
 public:
  void OnIncomingCall(const std::string& call_id, const Party&, const std::string&, const std::string&,
                      const std::string&, const std::string&) override {
    if (client) client->AcceptCall(call_id, "v=0 answer", false, false, nullptr, nullptr);
  }
  void OnCallerConfirmed(const std::string& call_id, const Party&) override { confirmed.Add(call_id); }
  void OnHangup(const std::string& call_id, const Party&, int32_t, const std::string&) override {
    hung_up.Add(call_id);
  }
  P2pSignalingClient* client = nullptr;  // SDK thread
  Seen confirmed;
  Seen hung_up;
};

class Confirming : public P2pSignalingObserver {
 public:
  void OnCalleeAccept(const std::string& call_id, const Party&, const std::string&) override {
    if (client) client->ConfirmCall(call_id, nullptr, nullptr);
  }
  P2pSignalingClient* client = nullptr;  // SDK thread
};

struct Rig {
  std::shared_ptr<TimedTransport> alice_transport;
  std::shared_ptr<SioP2pSignalingTransport> bob_transport;
  std::shared_ptr<Confirming> alice_observer = std::make_shared<Confirming>();
  std::shared_ptr<Answering> bob_observer = std::make_shared<Answering>();
  std::shared_ptr<P2pSignalingClient> alice, bob;
  int next_call = 0;
  bool failed = false;

  bool Start(const std::string& uri) {
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->UpdateConfig(kConfig);
    alice_transport = std::make_shared<TimedTransport>(
        std::make_shared<SioP2pSignalingTransport>(uri, Device("alice", "alice-1")));
    bob_transport = std::make_shared<SioP2pSignalingTransport>(uri, Device("bob", "bob-1"));
    if (!alice_transport->inner().WaitRegistered(kWaitMs) || !bob_transport->WaitRegistered(kWaitMs)) return false;
    alice = P2pSignalingClientImpl::Create(Device("alice", "alice-1"), alice_transport, alice_observer, config);
    bob = P2pSignalingClientImpl::Create(Device("bob", "bob-1"), bob_transport, bob_observer, config);
    if (!alice || !bob) return false;
    SdkThread::Invoke(RTC_FROM_HERE, [this] {
      alice_observer->client = alice.get();
      bob_observer->client = bob.get();
    });
    return true;
  }

  void Stop() {
    SdkThread::Invoke(RTC_FROM_HERE, [this] {
      alice_observer->client = nullptr;
      bob_observer->client = nullptr;
    });
    alice.reset();
    bob.reset();
    alice_transport.reset();
    bob_transport.reset();
  }

  // The INVITE-to-ACK span of one call; the call is then hung up and its
  // end awaited, outside the span: bob heard the BYE, its answer reached
  // alice and her SDK thread handled it, so no call overlaps the next.
  double Call() {
    const std::string id = "bench-" + std::to_string(++next_call);
    alice->MakeCall(id, Device("bob", ""), "", "", "v=0 offer", false, false, "", nullptr, nullptr);
    const double span = alice_transport->Span(id);
    if (span < 0 || !bob_observer->confirmed.Wait(id)) failed = true;
    alice->Hangup(id, 0, "", false, nullptr, nullptr);
    if (!bob_observer->hung_up.Wait(id) || !alice_transport->WaitByeAnswered(id)) failed = true;
    SdkThread::Invoke(RTC_FROM_HERE, [] {});
    return span;
  }

  // One echo through the relay to bob's connection and back, carrying the
  // same payload: the path of the INVITE and its answer, without our layers.
  double RelayedEcho() {
    return TimeEcho([this](std::function<void()> done) {
      alice_transport->inner().RelayEchoRecord(Device("bob", "bob-1"), EchoPayload(), std::move(done));
    });
  }

  // One echo the relay answers itself, on alice's connection.
  double Echo() {
    return TimeEcho([this](std::function<void()> done) {
      alice_transport->inner().EchoRecord(EchoPayload(), std::move(done));
    });
  }

  // Seconds from `emit` until the answer's callback ran.
  double TimeEcho(const std::function<void(std::function<void()>)>& emit) {
    std::mutex mutex;
    std::condition_variable done;
    bool back = false;
    const auto start = Clock::now();
    emit([&] {
      std::lock_guard<std::mutex> lock(mutex);
      back = true;
      done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return back; })) failed = true;
    return Seconds(Clock::now() - start);
  }
};

// The median of `n` runs of one side; every run kept in `all`.
double RoundMedian(Rig& rig, double (Rig::*side)(), int n, std::vector<double>* all) {
  std::vector<double> runs;
  for (int i = 0; i < n; ++i) runs.push_back((rig.*side)());
  all->insert(all->end(), runs.begin(), runs.end());
  return vela::testing::Quantile(std::move(runs), 0.5);
}

void PrintSpread(const char* name, const std::vector<double>& all) {
  std::printf("%s: p10 %.3f ms, p50 %.3f ms, p90 %.3f ms over %zu runs\n", name,
              vela::testing::Quantile(all, 0.1) * 1e3, vela::testing::Quantile(all, 0.5) * 1e3,
              vela::testing::Quantile(all, 0.9) * 1e3, all.size());
}

}  // namespace

int main() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  std::string why;
  if (!P2pRelayProcess::Available(&why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  P2pRelayProcess relay;
  if (relay.port() == 0) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  SdkThread::Init();
  int status = 0;
  {
    Rig rig;
    if (!rig.Start(relay.uri())) {
      std::fprintf(stderr, "the clients did not start\n");
      status = 1;
    } else {
      // First-use costs (connections' first frames, cold code) fall on
      // neither side.
      std::vector<double> warm;
      RoundMedian(rig, &Rig::Call, 3, &warm);
      RoundMedian(rig, &Rig::Echo, 3, &warm);
      RoundMedian(rig, &Rig::RelayedEcho, 3, &warm);
      std::vector<double> calls, echoes, relayed, all_calls, all_echoes, all_relayed;
      for (int round = 0; round < kRounds && !rig.failed; ++round) {
        if (round % 2 == 0) {
          calls.push_back(RoundMedian(rig, &Rig::Call, kCallsPerRound, &all_calls));
          echoes.push_back(RoundMedian(rig, &Rig::Echo, kCallsPerRound, &all_echoes));
          relayed.push_back(RoundMedian(rig, &Rig::RelayedEcho, kCallsPerRound, &all_relayed));
        } else {
          relayed.push_back(RoundMedian(rig, &Rig::RelayedEcho, kCallsPerRound, &all_relayed));
          echoes.push_back(RoundMedian(rig, &Rig::Echo, kCallsPerRound, &all_echoes));
          calls.push_back(RoundMedian(rig, &Rig::Call, kCallsPerRound, &all_calls));
        }
      }
      if (rig.failed) {
        std::fprintf(stderr, "a call or an echo did not complete within %d ms\n", kWaitMs);
        status = 1;
      } else {
        PrintSpread("invite to ack", all_calls);
        PrintSpread("echo through the relay to bob and back", all_relayed);
        PrintSpread("echo answered by the relay", all_echoes);
        // Each ratio over two rounds, one of each order: the rounds that time
        // the calls last read 6-50 % higher than the others.
        vela::testing::CheckPairedRatio("invite to ack over the echo the relay answers itself (printed)",
                                        vela::testing::SummarizeOrderBalancedPairs(calls, echoes, kCallsPerRound),
                                        kLimit);
        const vela::testing::PairedRatio r =
            vela::testing::SummarizeOrderBalancedPairs(calls, relayed, kCallsPerRound);
        status = vela::testing::CheckPairedRatio("invite to ack over the echo through the relay to bob", r, kLimit);
      }
    }
    rig.Stop();
  }
  SdkThread::Uninit();
  return status;
}
