// The one-connection downlink's subscriptions through the conference fixture
// and the loopback media server, each against its yardstick in the same run:
//
// BM_BatchSubscribeVsOneConnectionEach: one batch subscribing the video of
// N small streams (the server's own, 160x120 at 15 fps) on a fresh downlink,
// its negotiation counted, until every stream showed its first frame,
// against the same N streams subscribed through one multi-connection
// channel each, all at once. Limit: the median of the samples'
// one-connection over multi-connection times at most half.
//
// BM_FailoverReofferVsFreshJoin: a fresh downlink negotiated and one stream
// subscribed until its first frame, then the same downlink's failover
// re-offer (a new connection id, the subscription made again on it) until
// the first frame of the re-attached stream. Limit: the median of the
// samples' re-offer over fresh join at most 1.
//
// A frame counts from the moment the channel attaches the media stream (a
// sink is put on its video at once, as the application's renderer is). The
// sides of the first alternate which goes first. After each sample both
// sides leave as a client does (each subscription ended, the downlink's
// connection closed at the server), outside the timing: otherwise the
// server goes on forwarding every earlier sample's streams. Exits 1 when a
// limit is missed or a sample did not complete.
//
// Flags of its own (beside the benchmark library's): --samples=N (10),
// --streams=N (50). Run:
// build/sdk/conference/peer_connection/sdk_conference_onepc_subscribe_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/common/bench_stats.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_e2e_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_failover_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_batch_test_util.h"

namespace zuv::conference::onepc_e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBatchLimit = 0.5;
constexpr double kFailoverLimit = 1.0;
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kTimeoutMs = 60000;
constexpr int kLeaveMs = 10000;
constexpr uint32_t kPoolBase = 0x80010000;
constexpr uint32_t kPoolMask = 255;

int g_samples = 10;
int g_streams = 50;
bool g_failed = false;

using vela::testing::Median;
using vela::testing::MsSince;

// The first frame of each media stream attached to a stream: every attach
// puts a fresh sink on its video track (the channel attaches on the SDK
// thread; frames come on the decoder's).
class FirstFrames {
 public:
  ~FirstFrames() { Detach(); }

  void Attached(const rtc::scoped_refptr<webrtc::MediaStreamInterface>& media) {
    if (!media || media->GetVideoTracks().empty()) return;
    auto track = media->GetVideoTracks()[0];
    auto sink = std::make_unique<Sink>();
    Sink* raw = sink.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sinks_.emplace_back(track, std::move(sink));
    }
    track->AddOrUpdateSink(raw, rtc::VideoSinkWants());
  }
  // How many media streams were attached so far.
  size_t attaches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_.size();
  }
  // When the video of attach `index` (0 the first) showed its first frame;
  // nullopt before.
  std::optional<Clock::time_point> First(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= sinks_.size()) return std::nullopt;
    return sinks_[index].second->first();
  }
  // Blocks on the media engine's worker thread: called without the lock.
  void Detach() {
    decltype(sinks_) sinks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sinks.swap(sinks_);
    }
    for (auto& [track, sink] : sinks) track->RemoveSink(sink.get());
  }

 private:
  class Sink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
   public:
    void OnFrame(const webrtc::VideoFrame&) override {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!first_) first_ = Clock::now();
    }
    std::optional<Clock::time_point> first() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return first_;
    }

   private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> first_;
  };

  mutable std::mutex mutex_;
  std::vector<std::pair<rtc::scoped_refptr<webrtc::VideoTrackInterface>, std::unique_ptr<Sink>>> sinks_;
};

// A remote stream of either channel's tests whose attached media is watched
// for its first frame.
template <typename Base>
class Watched : public Base {
 public:
  using Base::Base;
  void AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media) override {
    Base::AttachMediaStream(media);
    frames.Attached(media);
  }
  FirstFrames frames;
};
using OnePcStream = Watched<onepc_test::AttachableRemoteStream>;
using MultiStream = Watched<pc_test::TestRemoteStream>;

// The latest first frame of attach `index` of every stream, once all came.
template <typename Stream>
std::optional<Clock::time_point> AllFirstFrames(const std::vector<std::shared_ptr<Stream>>& streams, size_t index,
                                                int timeout_ms) {
  std::optional<Clock::time_point> last;
  const bool all = pc_test::WaitFor(
      [&] {
        last.reset();
        for (const auto& stream : streams) {
          const auto first = stream->frames.First(index);
          if (!first) return false;
          if (!last || *first > *last) last = first;
        }
        return true;
      },
      timeout_ms);
  return all ? last : std::nullopt;
}

template <typename Stream>
int CountFirstFrames(const std::vector<std::shared_ptr<Stream>>& streams, size_t index) {
  return static_cast<int>(
      std::count_if(streams.begin(), streams.end(), [&](const auto& s) { return s->frames.First(index).has_value(); }));
}

// The milliseconds until `deadline` (0 once passed): one wait shared by
// many outcomes.
int Left(Clock::time_point deadline) {
  return static_cast<int>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

double Between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string SyntheticId(int i) { return "syn-" + std::to_string(i); }

std::shared_ptr<OnePcStream> MakeOnePcStream(const std::string& id) {
  test::RemoteSpec spec;
  spec.id = id;
  spec.msid = id;
  spec.has_audio = false;
  return std::make_shared<OnePcStream>(spec);
}

class Bench : public OnePcServerBed {
 public:
  bool Open() {
    const Started started = StartOnePc(&why);
    unavailable = started == Started::kUnavailable;
    if (started != Started::kYes) return false;
    for (int i = 0; i < g_streams; ++i) {
      if (!fixture_->AddSyntheticStream(pc_test::kRoom, SyntheticId(i), 300 + 10 * i, kWidth, kHeight, 15)) {
        why = "synthetic stream " + SyntheticId(i) + " not added";
        return false;
      }
    }
    return true;
  }
  void Close() { StopOnePc(); }

  // A fresh downlink on `config` with the subscription pool, negotiated
  // (null when the negotiation failed); timed to its success.
  std::shared_ptr<Channel> Downlink(std::shared_ptr<vela::media::MvxConfig> config = nullptr) {
    auto channel = MakeOnePc(std::move(config));
    if (!channel) return nullptr;
    pc_test::OnSdk([&] { channel->SetSubSsrcPool(kPoolBase, kPoolMask); });
    return Negotiate(channel, /*downlink=*/true, /*settle_ms=*/0) ? channel : nullptr;
  }

  // Leaves `channel` as the client does: the server told to close its
  // connection, then the channel released.
  void Leave(const std::shared_ptr<Channel>& channel) {
    pc_test::Outcome closed;
    pc_test::OnSdk([&] { channel->SendClosePeerConnection(closed.success(), closed.failure()); });
    closed.Only(0, kLeaveMs);
    ForgetOnePc(channel);
  }

  // One batch subscribing the video of `streams`; true once all succeeded.
  static bool SubscribeBatch(const std::shared_ptr<Channel>& channel,
                             const std::vector<std::shared_ptr<OnePcStream>>& streams, uint32_t request_id) {
    onepc_test::BatchOutcome outcome;
    pc_test::OnSdk([&] {
      std::vector<SubscribeRequest> requests(streams.size());
      for (size_t i = 0; i < streams.size(); ++i) {
        requests[i].stream = streams[i];
        requests[i].options.audio.disabled = true;
        requests[i].options.video.timeout_ms = kTimeoutMs;
        requests[i].on_success = outcome.streams();
        requests[i].on_failure = outcome.failure();
        requests[i].request_id = request_id;
      }
      channel->BatchSubscribe(requests);
    });
    const auto entries = outcome.Settle(streams.size(), 0, kTimeoutMs);
    return entries.size() == streams.size() &&
           std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.success; });
  }

  struct BatchSample {
    double total_ms = -1;  // with the downlink's negotiation
    double batch_ms = -1;  // from the batch call
  };

  BatchSample OnePc(int index) {
    BatchSample sample;
    const Clock::time_point start = Clock::now();
    auto channel = Downlink();
    if (!channel) return sample;
    const Clock::time_point batch = Clock::now();
    std::vector<std::shared_ptr<OnePcStream>> streams;
    for (int i = 0; i < g_streams; ++i) streams.push_back(MakeOnePcStream(SyntheticId(i)));
    const bool answered = SubscribeBatch(channel, streams, static_cast<uint32_t>(index + 1));
    const auto last = answered ? AllFirstFrames(streams, 0, kTimeoutMs) : std::nullopt;
    if (last) {
      sample.total_ms = Between(start, *last);
      sample.batch_ms = Between(batch, *last);
    } else {
      std::printf("one-connection sample %d: answered %d, %d of %d showed a frame\n", index, answered,
                  CountFirstFrames(streams, 0), g_streams);
    }
    Leave(channel);
    for (auto& stream : streams) stream->frames.Detach();
    return sample;
  }

  // One multi-connection channel per stream, each subscribing at once.
  double Multi(int index) {
    const Clock::time_point start = Clock::now();
    std::vector<std::shared_ptr<ConferencePeerConnectionChannel>> channels;
    std::vector<std::shared_ptr<MultiStream>> streams;
    std::vector<pc_test::Outcome> outcomes(g_streams);
    SubscribeOptions options;
    options.audio.disabled = true;
    for (int i = 0; i < g_streams; ++i) {
      auto stream = std::make_shared<MultiStream>(SyntheticId(i), /*audio=*/false);
      auto channel = MakeChannel(alice_);
      if (!channel) return -1;
      pc_test::OnSdk(
          [&] { channel->Subscribe(stream, options, outcomes[i].session_success(), outcomes[i].failure()); });
      channels.push_back(channel);
      streams.push_back(stream);
    }
    int answered = 0;
    std::vector<std::string> sessions(g_streams);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (int i = 0; i < g_streams; ++i) {
      const auto entry = outcomes[i].Only(0, Left(deadline));
      answered += entry.success;
      sessions[i] = entry.session_id;
    }
    double ms = -1;
    const auto last = answered == g_streams ? AllFirstFrames(streams, 0, kTimeoutMs) : std::nullopt;
    if (last) {
      ms = Between(start, *last);
    } else {
      std::printf("multi-connection sample %d: %d answered, %d of %d showed a frame\n", index, answered,
                  CountFirstFrames(streams, 0), g_streams);
    }
    // Every subscription ended at the server at once, then the connections
    // closed (each channel's own teardown repeats its unsubscribe, which the
    // server refuses): a connection's close waits on the engine's worker
    // thread a dozen times, and a starved worker runs each wait behind the
    // packets of every stream still forwarded. Ended one by one, the 50
    // closes took minutes on a starved process.
    std::vector<pc_test::Outcome> ended(g_streams);
    pc_test::OnSdk([&] {
      for (int i = 0; i < g_streams; ++i) {
        if (!sessions[i].empty())
          alice_->signaling->SendStreamEvent("unsubscribe", sessions[i], ended[i].success(), ended[i].failure());
      }
    });
    const Clock::time_point left = Clock::now() + std::chrono::milliseconds(kLeaveMs);
    for (int i = 0; i < g_streams; ++i) {
      if (!sessions[i].empty()) ended[i].Only(0, Left(left));
    }
    for (auto& channel : channels) Drop(channel);
    for (auto& stream : streams) stream->frames.Detach();
    return ms;
  }

  struct FailoverSample {
    double fresh_ms = -1;     // negotiation + subscription to the first frame
    double reoffer_ms = -1;   // failover re-offer to the first recovered frame
    double restarted_ms = -1; // the re-offer's own success
  };

  FailoverSample Failover(int index) {
    FailoverSample sample;
    const Clock::time_point start = Clock::now();
    auto channel = Downlink(onepc_test::ResubConfig(true));
    if (!channel) return sample;
    std::vector<std::shared_ptr<OnePcStream>> stream{MakeOnePcStream(SyntheticId(0))};
    const auto first = SubscribeBatch(channel, stream, static_cast<uint32_t>(index + 1))
                           ? AllFirstFrames(stream, 0, kTimeoutMs)
                           : std::nullopt;
    if (first) {
      sample.fresh_ms = Between(start, *first);
      const size_t before = stream[0]->frames.attaches();
      pc_test::Outcome restarted;
      const Clock::time_point reoffer = Clock::now();
      const bool began =
          pc_test::OnSdk([&] { return channel->IceRestart(false, restarted.success(), restarted.failure()); });
      const auto entry = restarted.Only(0, kTimeoutMs);
      sample.restarted_ms = MsSince(reoffer);
      const auto recovered = began && entry.success ? AllFirstFrames(stream, before, kTimeoutMs) : std::nullopt;
      if (recovered) {
        sample.reoffer_ms = Between(reoffer, *recovered);
      } else {
        std::printf("failover sample %d: re-offer began %d, success %d (%d %s), attaches %zu\n", index, began,
                    entry.success, entry.code, entry.message.c_str(), stream[0]->frames.attaches());
      }
    } else {
      std::printf("failover sample %d: no first frame of the fresh join\n", index);
    }
    Leave(channel);
    stream[0]->frames.Detach();
    return sample;
  }

  std::string why;
  bool unavailable = false;
};

Bench* g_bench = nullptr;
bool g_open = false;

bool Opened(benchmark::State& state) {
  if (g_open) return true;
  if (!g_bench->unavailable) g_failed = true;
  state.SkipWithError(((g_bench->unavailable ? "not available: " : "the fixture did not start: ") + g_bench->why).c_str());
  return false;
}

// Ends a bench whose samples did not all complete; false then.
bool Completed(benchmark::State& state, int failed) {
  if (failed == 0) return true;
  g_failed = true;
  state.SkipWithError((std::to_string(failed) + " sample(s) did not complete").c_str());
  return false;
}

// The figure is the median of the samples' own ratios: the two sides of a
// sample run back to back, so a change of the host's load between samples
// falls on both of its halves. The ratio of the medians is printed beside.
void Judge(benchmark::State& state, const char* what, const std::vector<double>& ratios, double of_medians,
           double limit) {
  const double ratio = Median(ratios);
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  state.counters["ratio"] = ratio;
  std::printf("%s: %.2f (limit %g; median of %zu paired samples, %.2f-%.2f; ratio of the medians %.2f)\n", what,
              ratio, limit, ratios.size(), sorted.front(), sorted.back(), of_medians);
  std::fflush(stdout);
  if (ratio > limit) g_failed = true;
}

void BM_BatchSubscribeVsOneConnectionEach(benchmark::State& state) {
  if (!Opened(state)) return;
  std::vector<double> onepc, onepc_batch, multi, ratios;
  int failed = 0;
  int index = 0;
  for (auto _ : state) {
    Bench::BatchSample one;
    double many = -1;
    if (index % 2 == 0) {
      one = g_bench->OnePc(index);
      many = g_bench->Multi(index);
    } else {
      many = g_bench->Multi(index);
      one = g_bench->OnePc(index);
    }
    std::printf("sample %d: one-connection %.1f ms (batch %.1f ms), multi-connection %.1f ms\n", index, one.total_ms,
                one.batch_ms, many);
    std::fflush(stdout);
    ++index;
    if (one.total_ms < 0 || many < 0) {
      ++failed;
      continue;
    }
    onepc.push_back(one.total_ms);
    onepc_batch.push_back(one.batch_ms);
    multi.push_back(many);
    ratios.push_back(many > 0 ? one.total_ms / many : 0);
    state.SetIterationTime(one.total_ms / 1000);
  }
  if (!Completed(state, failed)) return;
  state.counters["streams"] = g_streams;
  state.counters["onepc_ms"] = Median(onepc);
  state.counters["onepc_batch_ms"] = Median(onepc_batch);
  state.counters["multi_ms"] = Median(multi);
  Judge(state, "one-connection / multi-connection", ratios, Median(onepc) / Median(multi), kBatchLimit);
}

void BM_FailoverReofferVsFreshJoin(benchmark::State& state) {
  if (!Opened(state)) return;
  std::vector<double> fresh, reoffer, restarted, ratios;
  int failed = 0;
  int index = 0;
  for (auto _ : state) {
    const Bench::FailoverSample sample = g_bench->Failover(index);
    std::printf("sample %d: fresh join %.1f ms, failover re-offer %.1f ms (its success after %.1f ms)\n", index,
                sample.fresh_ms, sample.reoffer_ms, sample.restarted_ms);
    std::fflush(stdout);
    ++index;
    if (sample.fresh_ms < 0 || sample.reoffer_ms < 0) {
      ++failed;
      continue;
    }
    fresh.push_back(sample.fresh_ms);
    reoffer.push_back(sample.reoffer_ms);
    ratios.push_back(sample.fresh_ms > 0 ? sample.reoffer_ms / sample.fresh_ms : 0);
    restarted.push_back(sample.restarted_ms);
    state.SetIterationTime(sample.reoffer_ms / 1000);
  }
  if (!Completed(state, failed)) return;
  state.counters["fresh_ms"] = Median(fresh);
  state.counters["reoffer_ms"] = Median(reoffer);
  state.counters["restarted_ms"] = Median(restarted);
  Judge(state, "failover re-offer / fresh join", ratios, Median(reoffer) / Median(fresh), kFailoverLimit);
}

void TakeOwnFlags(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--samples=", 0) == 0) {
      g_samples = std::max(1, std::atoi(arg.c_str() + 10));
    } else if (arg.rfind("--streams=", 0) == 0) {
      g_streams = std::max(1, std::atoi(arg.c_str() + 10));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

int Run(int argc, char** argv) {
  TakeOwnFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  using Body = void (*)(benchmark::State&);
  const std::pair<const char*, Body> benches[] = {
      {"BM_BatchSubscribeVsOneConnectionEach", BM_BatchSubscribeVsOneConnectionEach},
      {"BM_FailoverReofferVsFreshJoin", BM_FailoverReofferVsFreshJoin}};
  for (const auto& [name, body] : benches) {
    benchmark::RegisterBenchmark(name, body)->Iterations(g_samples)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  Bench bench;
  g_bench = &bench;
  g_open = bench.Open();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench.Close();
  g_bench = nullptr;
  return g_failed ? 1 : 0;
}

}  // namespace
}  // namespace zuv::conference::onepc_e2e

int main(int argc, char** argv) { return zuv::conference::onepc_e2e::Run(argc, argv); }
