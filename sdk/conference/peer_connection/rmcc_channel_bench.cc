// One user message through a signalling-path remote channel against a bare
// message on the remote-control data channel, between the same two peer
// connections of one in-process call on 127.0.0.1.
// - bare: SendDataChannelMessage on the SDK thread to the far side's channel
//   observer;
// - through the remote channel: QuixRemoteChannel::SendMessage on the bench
//   thread, whose sender does what the conference client does (copy, post to
//   the SDK thread, SendDataChannelMessage on the call channel), received as
//   the client's data route hands it on (a locked lookup of the sender's
//   remote channel, then OnRemoteDataMessage on the delivering thread) to the
//   far remote channel's observer.
// The two kinds alternate message by message (which goes first alternates
// too), each one way and back per round, one message in flight at a time.
// Prints p50 and p99 of both; exits 1 when the remote channel's p50 is more
// than --limit_ms above the bare p50.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/rmcc/quix_remote_channel.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_rmcc_test_util.h"

namespace zuv::conference {
namespace {

using Clock = std::chrono::steady_clock;
using rmcc_test::OnSdk;
using rmcc_test::RmccCall;
using zuv::base::QuixRemoteChannel;
using zuv::base::RemoteChannel;
using zuv::base::SdkThread;

constexpr size_t kMessageBytes = 64;
constexpr int kWarmupRounds = 20;

int g_rounds = 300;
double g_limit_ms = 2.0;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// The client's sender: copies the bytes, posts to "zuv-sdk-main" and sends
// them there as one binary message on the call's data channel.
class ClientLikeSender : public zuv::base::RemoteChannelSender {
 public:
  explicit ClientLikeSender(std::weak_ptr<ConferenceRmccPeerConnectionChannel> channel)
      : channel_(std::move(channel)) {}
  void OnChannelSendUserMessage(const std::string& to, const uint8_t* data, size_t size) override {
    std::vector<uint8_t> buffer;
    if (data && size > 0) buffer.assign(data, data + size);
    std::weak_ptr<ConferenceRmccPeerConnectionChannel> weak = channel_;
    SdkThread::Post(
        RTC_FROM_HERE_WITH_FUNCTION("OnChannelSendUserMessage"),
        [weak, buffer = std::move(buffer)] {
          if (auto channel = weak.lock()) {
            channel->SendDataChannelMessage(
                webrtc::DataBuffer(rtc::CopyOnWriteBuffer(buffer.data(), buffer.size()), true));
          }
        },
        true);
  }
  void OnChannelBroadcastMessage(const std::string&, const uint8_t*, size_t) override {}

 private:
  const std::weak_ptr<ConferenceRmccPeerConnectionChannel> channel_;
};

// The client's data route: under its lock, the remote channel of the
// sending user, then that channel's OnRemoteDataMessage.
class Route {
 public:
  void Add(const std::string& user, std::shared_ptr<RemoteChannel> channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_[user] = std::move(channel);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.clear();
  }
  void Deliver(const std::string& user, const uint8_t* data, size_t length, bool binary) {
    if (!data && length > 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(user);
    if (it == channels_.end()) return;
    std::shared_ptr<RemoteChannel> channel = it->second;
    channel->OnRemoteDataMessage(user, data, length, binary);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RemoteChannel>> channels_;
};

// Where one message lands: the arrival time of the one expected message.
// Filled on the delivering thread, awaited on the bench thread.
class Arrival {
 public:
  void Expect(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = bytes;
    arrived_ = false;
  }
  void Land(const uint8_t* data, size_t size) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (arrived_ || size != expected_.size() || memcmp(data, expected_.data(), size) != 0) {
      ++strays_;
      return;
    }
    at_ = now;
    arrived_ = true;
    cv_.notify_all();
  }
  // The arrival time, or nothing after `timeout`.
  bool Wait(Clock::time_point* at, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return arrived_; })) return false;
    *at = at_;
    return true;
  }
  int strays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return strays_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string expected_;
  bool arrived_ = false;
  Clock::time_point at_;
  int strays_ = 0;
};

class ArrivalObserver : public zuv::base::RemoteChannelObserver {
 public:
  explicit ArrivalObserver(Arrival* arrival) : arrival_(arrival) {}
  void OnMessage(const std::string& from, const uint8_t* data, size_t size) override { arrival_->Land(data, size); }

 private:
  Arrival* const arrival_;
};

// One side of the call: its data channel's arrivals go either to the bare
// record or, through the route, to its remote channel.
struct Side {
  std::shared_ptr<ConferenceRmccPeerConnectionChannel> call_channel;
  std::shared_ptr<rmcc_test::RecordingObserver> call_observer;
  std::string user;       // this side's participant id
  std::string peer_user;  // the other side's
  std::unique_ptr<ClientLikeSender> sender;
  std::shared_ptr<QuixRemoteChannel> remote;
  Route route;
  Arrival bare_arrival;
  Arrival channel_arrival;
  std::unique_ptr<ArrivalObserver> remote_observer;
  // Which kind the message in flight is (set before it is sent).
  std::atomic<bool> expecting_bare{true};
};

void Wire(Side& side) {
  side.sender = std::make_unique<ClientLikeSender>(side.call_channel);
  side.remote = std::make_shared<QuixRemoteChannel>(side.sender.get());
  side.remote->Prepare(side.peer_user);
  side.remote_observer = std::make_unique<ArrivalObserver>(&side.channel_arrival);
  side.remote->SetObserver(side.remote_observer.get());
  side.route.Add(side.peer_user, side.remote);
  side.call_observer->keep_data = false;
  Side* s = &side;
  side.call_observer->set_on_data([s](const std::string& from, const uint8_t* data, size_t length, bool binary) {
    if (s->expecting_bare.load()) {
      s->bare_arrival.Land(data, length);
    } else {
      s->route.Deliver(from, data, length, binary);
    }
  });
}

void Unwire(Side& side) {
  side.call_observer->set_on_data(nullptr);
  side.route.Clear();
  if (side.remote) side.remote->Release();
  side.remote.reset();
}

std::string MessageBytes(int round, bool bare, bool forward) {
  std::string bytes(kMessageBytes, '\0');
  snprintf(bytes.data(), bytes.size(), "%s %s %d", bare ? "bare" : "channel", forward ? "fwd" : "back", round);
  return bytes;
}

// One message from `from` to `to`; its latency in ms, or a negative value
// when it did not arrive.
double OneMessage(Side& from, Side& to, bool bare, const std::string& bytes) {
  to.expecting_bare.store(bare);
  Arrival& arrival = bare ? to.bare_arrival : to.channel_arrival;
  arrival.Expect(bytes);
  Clock::time_point start;
  if (bare) {
    // Timed on the SDK thread, from the send call itself. The task owns what
    // it touches: it may run after a timed-out wait.
    struct Started {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      Clock::time_point at;
    };
    auto started = std::make_shared<Started>();
    std::weak_ptr<ConferenceRmccPeerConnectionChannel> weak = from.call_channel;
    SdkThread::Post(RTC_FROM_HERE, [started, weak, bytes] {
      auto channel = weak.lock();
      {
        std::lock_guard<std::mutex> lock(started->mutex);
        started->at = Clock::now();
        started->done = true;
      }
      started->cv.notify_all();
      if (channel) {
        channel->SendDataChannelMessage(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true));
      }
    });
    std::unique_lock<std::mutex> lock(started->mutex);
    if (!started->cv.wait_for(lock, std::chrono::seconds(5), [&] { return started->done; })) return -1;
    start = started->at;
  } else {
    start = Clock::now();
    from.remote->SendMessage(from.peer_user, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  Clock::time_point at;
  if (!arrival.Wait(&at, std::chrono::seconds(5))) return -1;
  return std::chrono::duration<double, std::milli>(at - start).count();
}

struct Figures {
  double bare_p50 = 0, bare_p99 = 0, channel_p50 = 0, channel_p99 = 0;
  bool valid = false;
};
Figures g_figures;

struct Rig {
  Rig() {
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
    caller = zuv::base::pc_test::MakeFactory();
    callee = zuv::base::pc_test::MakeFactory();
  }
  zuv::base::pc_test::SdkThreadRunning sdk;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> caller;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee;
};

// Made on first use, destroyed by main before exit (the factories, then the
// SDK thread), not by static destruction while their threads run.
Rig* g_rig = nullptr;

void BM_UserMessageVsBareDataChannel(benchmark::State& state) {
  if (!g_rig) g_rig = new Rig();
  Rig& rig = *g_rig;
  // The direct pair (no TURN), as in the bulk transfer bench.
  auto call = std::make_unique<RmccCall>(rig.caller, rig.callee);
  if (!call->Start() || !call->WaitDataChannelsOpen(15000)) {
    state.SkipWithError("the call did not open its data channels");
    return;
  }
  Side a, b;
  a.call_channel = call->caller;
  a.call_observer = call->caller_observer;
  a.user = call->options().caller_id;
  a.peer_user = call->options().callee_id;
  b.call_channel = call->callee;
  b.call_observer = call->callee_observer;
  b.user = call->options().callee_id;
  b.peer_user = call->options().caller_id;
  Wire(a);
  Wire(b);

  std::vector<double> bare, channel;
  const char* failure = nullptr;
  for (auto _ : state) {
    for (int round = -kWarmupRounds; round < g_rounds && !failure; ++round) {
      for (int k = 0; k < 2 && !failure; ++k) {
        const bool is_bare = (k == 0) == (round % 2 == 0);
        for (bool forward : {true, false}) {
          const double ms = forward ? OneMessage(a, b, is_bare, MessageBytes(round, is_bare, true))
                                    : OneMessage(b, a, is_bare, MessageBytes(round, is_bare, false));
          if (ms < 0) {
            failure = is_bare ? "a bare message did not arrive" : "a remote-channel message did not arrive";
            break;
          }
          if (round >= 0) (is_bare ? bare : channel).push_back(ms);
        }
      }
    }
  }
  Unwire(a);
  Unwire(b);
  const int strays = a.bare_arrival.strays() + b.bare_arrival.strays() + a.channel_arrival.strays() +
                     b.channel_arrival.strays();
  a.call_channel.reset();
  b.call_channel.reset();
  call->Stop();
  call.reset();
  // The peer connections close on the factories' signalling threads after
  // the channels (and the call, which holds the factories too) went; the
  // factories are the rig's alone again once done, and go with it before
  // exit.
  if (!rmcc_test::WaitFor([&] { return rig.caller.use_count() == 1 && rig.callee.use_count() == 1; }, 5000)) {
    state.SkipWithError("the call's peer connections were not released");
    return;
  }
  if (failure) {
    state.SkipWithError(failure);
    return;
  }
  if (strays > 0) {
    state.SkipWithError("messages arrived that were not expected");
    return;
  }
  g_figures = {Percentile(bare, 0.5), Percentile(bare, 0.99), Percentile(channel, 0.5), Percentile(channel, 0.99),
               true};
  state.counters["bare_p50_ms"] = g_figures.bare_p50;
  state.counters["bare_p99_ms"] = g_figures.bare_p99;
  state.counters["channel_p50_ms"] = g_figures.channel_p50;
  state.counters["channel_p99_ms"] = g_figures.channel_p99;
  state.counters["samples"] = static_cast<double>(bare.size());
}
BENCHMARK(BM_UserMessageVsBareDataChannel)->Unit(benchmark::kMillisecond)->Iterations(1);

// --rounds=N and --limit_ms=X, taken out of argv before the library sees it.
void TakeOwnFlags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) {
      g_rounds = std::max(1, atoi(arg.c_str() + 9));
    } else if (arg.rfind("--limit_ms=", 0) == 0) {
      g_limit_ms = atof(arg.c_str() + 11);
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
}

}  // namespace

int RunUserMessageBench(int argc, char** argv) {
  TakeOwnFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_rig;
  g_rig = nullptr;
  if (!g_figures.valid) {
    printf("user message latency: no figures (the run failed)\n");
    return 1;
  }
  const Figures& f = g_figures;
  printf("bare data channel: p50 %.3f ms, p99 %.3f ms\n", f.bare_p50, f.bare_p99);
  printf("remote channel:    p50 %.3f ms, p99 %.3f ms\n", f.channel_p50, f.channel_p99);
  const double over = f.channel_p50 - f.bare_p50;
  printf("remote channel p50 over bare: %.3f ms (limit %g ms)\n", over, g_limit_ms);
  return over <= g_limit_ms ? 0 : 1;
}

}  // namespace zuv::conference

int main(int argc, char** argv) {
  return zuv::conference::RunUserMessageBench(argc, argv);
}
