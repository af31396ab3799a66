// Conference channel benchmarks through the loopback media server (one
// fixture for the run):
// - Publish to its success and Subscribe to the first decoded frame, against
//   the test bed's bare channel subclass (ConferenceTestChannel through
//   MediaTestClient) doing the same exchange in the same run, alternating;
//   medians of the samples and their differences as counters;
// - 20 publishing and 20 subscribing channels at once: this process's CPU,
//   RSS per channel and threads (the media server is another process); the
//   threads per channel against the bare test channel's.
//
// Flags of its own (beside the benchmark library's): --samples=N (20),
// --channels=N (20 publishing and as many subscribing) and --window_ms=N
// (2000, the CPU measurement). ctest runs a short pass; the full figures
// come from a plain run:
//   build/sdk/conference/peer_connection/sdk_conference_pc_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_server_test_util.h"
#include "testing/media_server/media_test_client.h"

namespace zuv::conference::pc_test {
namespace {

using Clock = std::chrono::steady_clock;
using vela::media_server::test::MediaLeg;
using vela::media_server::test::MediaTestClient;

// Both sides' cameras (a finer frame grid, less spread in the first frame).
constexpr int kFps = 30;

int g_samples = 20;
int g_channels = 20;
int g_window_ms = 2000;
// A benchmark could not measure (the exit status says so).
bool g_failed = false;

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Threads() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

// Resident set size in KiB.
double RssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return -1;
}

// User and system CPU time of the process, in seconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A subscribed stream whose video is watched from the moment the channel
// attaches it (as the bare channel's leg watches its track from arrival).
class WatchedRemoteStream : public TestRemoteStream {
 public:
  using TestRemoteStream::TestRemoteStream;
  ~WatchedRemoteStream() override {
    if (video_) video_->RemoveSink(&watch_);
  }
  void AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) override {
    TestRemoteStream::AttachMediaStream(media_stream);
    if (video_ || !media_stream || media_stream->GetVideoTracks().empty()) return;
    video_ = media_stream->GetVideoTracks()[0];
    video_->AddOrUpdateSink(&watch_, rtc::VideoSinkWants());
  }
  const CounterWatch& watch() const { return watch_; }

 private:
  CounterWatch watch_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video_;  // SDK thread
};

// The fixture, two participants with the conference channel and two with the
// bare test channel.
class Bench : public ServerBed {
 public:
  bool Open() {
    const Started started = Start(&why);
    unavailable = started == Started::kUnavailable;
    if (started != Started::kYes) return false;
    alice_ = Join("alice");
    bob_ = Join("bob");
    for (auto* client : {&bare_alice_, &bare_bob_}) {
      MediaTestClient::Options options;
      options.channel_factory = factory_;
      options.fps = kFps;
      *client = std::make_unique<MediaTestClient>(config_, options);
      if (!(*client)->Login(fixture_->Token(kRoom, client == &bare_alice_ ? "bare-alice" : "bare-bob"))) {
        why = "a bare client could not log in";
        return false;
      }
    }
    return true;
  }
  void Close() {
    bare_alice_.reset();
    bare_bob_.reset();
    Stop();
  }

  struct Sample {
    double publish_ms = -1;
    double first_frame_ms = -1;
  };

  // The conference channel: Publish to success, Subscribe to the first
  // decoded frame, then both withdrawn and released.
  Sample ChannelExchange(int index) {
    Sample sample;
    Outcome published, subscribed, unpublished, unsubscribed;
    auto start = Clock::now();
    auto publisher = Publish(alice_, "bench-" + std::to_string(index), published, kFps);
    if (publisher && published.Wait(kReadyMs) && published.entries()[0].success) {
      sample.publish_ms = MsSince(start);
      const std::string session = published.entries()[0].session_id;
      auto remote = std::make_shared<WatchedRemoteStream>(session);
      start = Clock::now();
      auto subscriber = Subscribe(bob_, remote, subscribed);
      if (subscriber && WaitFor([&] { return remote->watch().figures().readable > 0; }, kReadyMs)) {
        sample.first_frame_ms = MsSince(start);
      }
      subscribed.Wait(kReadyMs);
      const auto entries = subscribed.entries();
      if (subscriber && !entries.empty() && entries[0].success) {
        OnSdk([&] { subscriber->Unsubscribe(entries[0].session_id, unsubscribed.success(), unsubscribed.failure()); });
        unsubscribed.Wait(5000);
      }
      OnSdk([&] { publisher->Unpublish(session, unpublished.success(), unpublished.failure()); });
      unpublished.Wait(5000);
      if (subscriber) Drop(subscriber);
      // The stream lets go of its track on the SDK thread.
      OnSdk([&] { remote.reset(); });
    }
    if (publisher) Drop(publisher);
    StopSources();
    return sample;
  }

  // The same exchange on the bare test channel.
  Sample BareExchange() {
    Sample sample;
    auto start = Clock::now();
    auto publication = bare_alice_->Publish();
    if (publication->WaitEvent("progress:ready", kReadyMs)) {
      sample.publish_ms = MsSince(start);
      start = Clock::now();
      auto subscription = bare_bob_->Subscribe(publication->session());
      if (WaitFor([&] { return subscription->video().figures().readable > 0; }, kReadyMs)) {
        sample.first_frame_ms = MsSince(start);
      }
      bare_bob_->End(*subscription);
    }
    bare_alice_->End(*publication);
    return sample;
  }

  struct Load {
    int threads_before = 0, threads_one_pair = 0, threads_all = 0;
    double rss_before_kib = 0, rss_all_kib = 0;
    double cpu_percent = 0;
    int established = 0;  // channels that succeeded (and decoded, when subscribing)
  };

  // `n` publishing channels on one shared camera, then one subscribing
  // channel for each publication; figures once all decode.
  Load Fan(int n) {
    Load load;
    load.threads_before = Threads();
    load.rss_before_kib = RssKib();
    auto camera = vela::media::SyntheticVideoSource::Create(320, 240, 15);
    camera->Start();
    std::vector<std::shared_ptr<ConferencePeerConnectionChannel>> publishers, subscribers;
    std::vector<std::unique_ptr<Outcome>> published, subscribed;
    std::vector<std::shared_ptr<TestRemoteStream>> remotes;
    std::vector<CounterWatch*> watches;
    auto publish = [&](int i) {
      const std::string id = "fan-" + std::to_string(i);
      auto media = factory_->CreateLocalMediaStream(id + "-media");
      media->AddTrack(factory_->CreateLocalAudioTrack(id + "-audio", false));
      media->AddTrack(factory_->CreateLocalVideoTrack(id + "-video", camera.get()));
      auto stream = std::make_shared<TestLocalStream>(id, media);
      published.push_back(std::make_unique<Outcome>());
      publishers.push_back(MakeChannel(alice_));
      OnSdk([&] {
        publishers.back()->Publish(stream, published.back()->session_success(), published.back()->failure());
      });
    };
    auto session_of = [](const Outcome& outcome) {
      const auto entries = outcome.entries();
      return !entries.empty() && entries[0].success ? entries[0].session_id : std::string();
    };
    auto subscribe = [&](int i) {
      remotes.push_back(std::make_shared<TestRemoteStream>(session_of(*published[i])));
      subscribed.push_back(std::make_unique<Outcome>());
      subscribers.push_back(Subscribe(bob_, remotes.back(), *subscribed.back()));
    };
    auto decoding = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        if (!published[i]->Wait(kReadyMs) || session_of(*published[i]).empty()) continue;
        if (!subscribed[i]->Wait(kReadyMs) || session_of(*subscribed[i]).empty()) continue;
        CounterWatch* watch = Watch(remotes[i]);
        if (!watch) continue;
        watches.push_back(watch);
        if (WaitFor([&] { return watch->figures().readable > 0; }, kReadyMs)) load.established += 2;
      }
    };

    // One pair first: what the engine starts for any channel.
    publish(0);
    published[0]->Wait(kReadyMs);
    subscribe(0);
    decoding(0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    load.threads_one_pair = Threads();
    for (int i = 1; i < n; ++i) publish(i);
    for (int i = 1; i < n; ++i) {
      published[i]->Wait(kReadyMs);
      subscribe(i);
    }
    decoding(1, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    load.threads_all = Threads();
    load.rss_all_kib = RssKib();
    // Steady state: every channel sending or decoding.
    const double cpu_start = CpuSeconds();
    const auto wall_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(g_window_ms));
    load.cpu_percent = 100 * (CpuSeconds() - cpu_start) / (MsSince(wall_start) / 1000);

    std::vector<std::unique_ptr<Outcome>> ended;
    OnSdk([&] {
      for (size_t i = 0; i < subscribers.size(); ++i) {
        const std::string session = session_of(*subscribed[i]);
        if (session.empty()) continue;
        ended.push_back(std::make_unique<Outcome>());
        subscribers[i]->Unsubscribe(session, ended.back()->success(), ended.back()->failure());
      }
      for (size_t i = 0; i < publishers.size(); ++i) {
        const std::string session = session_of(*published[i]);
        if (session.empty()) continue;
        ended.push_back(std::make_unique<Outcome>());
        publishers[i]->Unpublish(session, ended.back()->success(), ended.back()->failure());
      }
    });
    for (auto& outcome : ended) outcome->Wait(5000);
    for (CounterWatch* watch : watches) Unwatch(watch);
    for (auto& channel : subscribers) Drop(channel);
    for (auto& channel : publishers) Drop(channel);
    camera->Stop();
    return load;
  }

  // The same on the bare test channel (each publication with a camera of
  // its own): the threads added per channel beyond the first pair, less
  // those cameras; -1 when not all were established.
  double BareThreadsPerMoreChannel(int n) {
    std::vector<std::shared_ptr<MediaLeg>> publications, subscriptions;
    auto pair = [&](int from, int to) {
      for (int i = from; i < to; ++i) publications.push_back(bare_alice_->Publish());
      bool all = true;
      for (int i = from; i < to; ++i) {
        all = publications[i]->WaitEvent("progress:ready", kReadyMs) && all;
        subscriptions.push_back(bare_bob_->Subscribe(publications[i]->session()));
      }
      for (int i = from; i < to; ++i) {
        all = WaitFor([&] { return subscriptions[i]->video().figures().readable > 0; }, kReadyMs) && all;
      }
      return all;
    };
    bool all = pair(0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int one_pair = Threads();
    all = pair(1, n) && all;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int threads = Threads();
    for (auto& leg : subscriptions) bare_bob_->End(*leg);
    for (auto& leg : publications) bare_alice_->End(*leg);
    if (!all) return -1;
    return n > 1 ? static_cast<double>(threads - one_pair - (n - 1)) / (2 * (n - 1)) : 0.0;
  }

  std::string why;
  bool unavailable = false;  // node or the media server missing: nothing to measure

 private:
  Participant* alice_ = nullptr;
  Participant* bob_ = nullptr;
  std::unique_ptr<MediaTestClient> bare_alice_;
  std::unique_ptr<MediaTestClient> bare_bob_;
};

Bench* g_bench = nullptr;
bool g_open = false;

// Whether the fixture is up; a missing tool skips, a fault fails.
bool Ready(benchmark::State& state) {
  if (g_open) return true;
  if (g_bench->unavailable) {
    state.SkipWithError(("not available: " + g_bench->why).c_str());
  } else {
    Fail(state, "the fixture did not start: " + g_bench->why);
  }
  return false;
}

void BM_PublishAndFirstFrameVsBareChannel(benchmark::State& state) {
  if (!Ready(state)) return;
  std::vector<double> channel_publish, channel_frame, bare_publish, bare_frame;
  int failed = 0;
  int index = 0;
  for (auto _ : state) {
    // Alternating which goes first evens out what one leaves to the other.
    Bench::Sample channel, bare;
    if (index % 2 == 0) {
      channel = g_bench->ChannelExchange(index);
      bare = g_bench->BareExchange();
    } else {
      bare = g_bench->BareExchange();
      channel = g_bench->ChannelExchange(index);
    }
    ++index;
    if (channel.publish_ms < 0 || channel.first_frame_ms < 0 || bare.publish_ms < 0 || bare.first_frame_ms < 0) {
      ++failed;
      continue;
    }
    channel_publish.push_back(channel.publish_ms);
    channel_frame.push_back(channel.first_frame_ms);
    bare_publish.push_back(bare.publish_ms);
    bare_frame.push_back(bare.first_frame_ms);
    state.SetIterationTime((channel.publish_ms + channel.first_frame_ms) / 1000);
  }
  if (failed > 0) {
    Fail(state, std::to_string(failed) + " exchange(s) did not complete");
    return;
  }
  state.counters["samples"] = static_cast<double>(channel_publish.size());
  state.counters["channel_publish_ms"] = Median(channel_publish);
  state.counters["bare_publish_ms"] = Median(bare_publish);
  state.counters["publish_diff_ms"] = Median(channel_publish) - Median(bare_publish);
  state.counters["channel_first_frame_ms"] = Median(channel_frame);
  state.counters["bare_first_frame_ms"] = Median(bare_frame);
  state.counters["first_frame_diff_ms"] = Median(channel_frame) - Median(bare_frame);
}

void BM_ManyChannelsAtOnce(benchmark::State& state) {
  if (!Ready(state)) return;
  const int n = static_cast<int>(state.range(0));
  Bench::Load load;
  double bare_per_channel = -1;
  for (auto _ : state) {
    load = g_bench->Fan(n);
    bare_per_channel = g_bench->BareThreadsPerMoreChannel(n);
  }
  if (bare_per_channel < 0) {
    Fail(state, "the bare channels were not all established");
    return;
  }
  if (load.established != 2 * n) {
    Fail(state, std::to_string(load.established) + " of " + std::to_string(2 * n) + " channels established");
    return;
  }
  state.counters["channels"] = 2 * n;
  state.counters["cpu_percent"] = load.cpu_percent;
  state.counters["rss_per_channel_kib"] = (load.rss_all_kib - load.rss_before_kib) / (2 * n);
  state.counters["threads_before"] = load.threads_before;
  state.counters["threads_one_pair"] = load.threads_one_pair;
  state.counters["threads_all"] = load.threads_all;
  // Threads added per channel beyond the first pair (0: flat).
  state.counters["threads_per_more_channel"] =
      n > 1 ? static_cast<double>(load.threads_all - load.threads_one_pair) / (2 * (n - 1)) : 0.0;
  // The same figure of the bare test channel: what the engine itself starts
  // per peer connection.
  state.counters["bare_threads_per_more_channel"] = bare_per_channel;
}

// Takes "--samples=N", "--channels=N" and "--window_ms=N" out of the
// arguments.
void TakeOwnFlags(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--samples=", 0) == 0) {
      g_samples = std::max(1, std::atoi(arg.c_str() + 10));
    } else if (arg.rfind("--channels=", 0) == 0) {
      g_channels = std::max(1, std::atoi(arg.c_str() + 11));
    } else if (arg.rfind("--window_ms=", 0) == 0) {
      g_window_ms = std::max(100, std::atoi(arg.c_str() + 12));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

}  // namespace

int RunBenchmarks(int argc, char** argv) {
  TakeOwnFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  benchmark::RegisterBenchmark("BM_PublishAndFirstFrameVsBareChannel", BM_PublishAndFirstFrameVsBareChannel)
      ->Iterations(g_samples)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ManyChannelsAtOnce", BM_ManyChannelsAtOnce)
      ->Arg(g_channels)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  Bench bench;
  g_bench = &bench;
  g_open = bench.Open();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench.Close();
  g_bench = nullptr;
  return g_failed ? 1 : 0;
}

}  // namespace zuv::conference::pc_test

int main(int argc, char** argv) { return zuv::conference::pc_test::RunBenchmarks(argc, argv); }
