// Conference channel benchmarks through the loopback media server (one
// fixture for the run):
// - Publish to its success and Subscribe to the first decoded frame, against
//   the test bed's bare channel subclass (ConferenceTestChannel through
//   MediaTestClient) doing the same exchange in the same run, alternating.
//   Both offer the same codecs (VP8, Opus) and subscribe to a publication
//   that has run for --settle_ms: a subscription started at the publication's
//   success shares the server and the signalling with its start-up, which
//   adds up to a few hundred milliseconds to either side at random.
//   Counters: the medians of each side, their difference and the median of
//   the differences within each pair. A table splits each subscription into
//   its steps (from the engine's log lines and the clients' own events):
//   when each came and how long it took, medians of both sides;
// - 20 publishing and 20 subscribing channels at once: this process's CPU,
//   RSS per channel and threads (the media server is another process); the
//   threads per channel against the bare test channel's.
//
// Flags of its own (beside the benchmark library's): --samples=N (20),
// --channels=N (20 publishing and as many subscribing), --window_ms=N
// (2000, the CPU measurement), --settle_ms=N (300), --all_codecs (the
// conference channel offers every codec of the engine, as without codec
// preferences) and --phase_table (every sample's steps). ctest runs a short
// pass; the full figures come from a plain run:
//   build/sdk/conference/peer_connection/sdk_conference_pc_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/common/bench_stats.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_server_test_util.h"
#include "testing/media_server/conference_test_channel.h"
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
bool g_phase_table = false;  // --phase_table: every sample's steps
int g_settle_ms = 300;
bool g_all_codecs = false;
// A benchmark could not measure (the exit status says so).
bool g_failed = false;

void Fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

using vela::testing::Median;
using vela::testing::MsSince;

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

// The steps of one subscription, in milliseconds from the subscribe call
// (-1: not seen). The engine's steps are read from its log lines, the same
// for both channels: only the subscription negotiates while one is armed
// (the publication is connected by then and receives no video). The
// client's own steps come from the conference channel's log lines and the
// bare leg's events, each recorded where the step happens.
enum Phase {
  kAccepted,     // the server's session id arrived
  kOfferSet,     // local offer applied
  kOfferSent,    // handed to the signalling channel ("soac")
  kAnswer,       // the server's answer reached the client
  kAnswerSet,    // answer applied
  kIceSelected,  // the first candidate pair selected
  kDtlsStarted,
  kDtls,       // DTLS handshake complete
  kFirstRtp,   // the first video RTP packet
  kDecoded,    // the first decoded frame
  kReadable,   // the first frame whose counter reads (the figure)
  kPhaseCount
};
constexpr std::array<const char*, kPhaseCount> kPhaseNames = {
    "accepted", "offer_set", "offer_sent", "answer", "answer_set", "ice_selected", "dtls_started", "dtls",
    "first_rtp", "decoded", "readable"};
using Phases = std::array<double, kPhaseCount>;

constexpr Phases NoPhases() {
  Phases phases{};
  for (double& p : phases) p = -1;
  return phases;
}

// Times the engine's log lines that mark the subscription's steps while
// armed.
class StepLog : public rtc::LogSink {
 public:
  StepLog() { vela::base::AddLogSink(this, vela::base::LogSeverity::kInfo); }
  ~StepLog() override { vela::base::RemoveLogSink(this); }

  void Arm(int64_t start_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_us_ = start_us;
    seen_ = NoPhases();
    armed_ = true;
  }
  // What was seen since Arm.
  Phases Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    return seen_;
  }

  void OnLogMessage(const rtc::LogLineRef& line) override { Match(line.message()); }
  void OnLogMessage(const std::string& message) override { Match(message); }

 private:
  struct Marker {
    Phase phase;
    const char* text;
    bool after_answer;
  };
  // The transport's markers count once the answer is applied: the
  // publication's connection may log a late line of its own before that.
  static constexpr std::array<Marker, 8> kMarkers = {{
      {kAccepted, ": Setting session ID for current channel:", false},
      {kOfferSet, "New state: have-local-offer", false},
      {kOfferSent, ": Set local sdp success", false},
      {kAnswerSet, "Old state: have-local-offer New state: stable", false},
      {kIceSelected, ": New selected connection: ", true},
      {kDtlsStarted, "Started DTLS handshake", true},
      {kDtls, ": DTLS handshake complete.", true},
      {kFirstRtp, "Packet received on SSRC: ", true},
  }};

  void Match(absl::string_view message) {
    const int64_t now_us = rtc::TimeMicros();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_) return;
    for (const Marker& marker : kMarkers) {
      if (seen_[marker.phase] >= 0 || (marker.after_answer && seen_[kAnswerSet] < 0)) continue;
      if (message.find(marker.text) != absl::string_view::npos) seen_[marker.phase] = (now_us - start_us_) / 1000.0;
    }
  }

  std::mutex mutex_;
  bool armed_ = false;
  int64_t start_us_ = 0;
  Phases seen_ = NoPhases();
};

// When the server's answer for each session reached the conference
// channel's participant (SDK thread), as the bare client's leg records it.
class AnswerClock : public zuv::conference::test::QuietSignalingChannelObserver {
 public:
  void OnSignalingMessage(sio::message::ptr m) override {
    if (StringMember(m, "status") != "soac") return;
    std::string id = StringMember(m, "peerId");
    if (id.empty()) id = StringMember(m, "id");
    std::lock_guard<std::mutex> lock(mutex_);
    at_us_.emplace(id, rtc::TimeMicros());
  }
  // Microseconds of the clock, -1 when none came.
  int64_t At(const std::string& session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = at_us_.find(session);
    return it == at_us_.end() ? -1 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> at_us_;
};

// Waits (polling each millisecond, as for both channels) for the first
// readable frame; notes the first decoded and the first readable one.
template <typename Figures>
bool WaitFirstFrame(const Figures& figures, int64_t start_us, Phases& phases) {
  auto since = [&] { return (rtc::TimeMicros() - start_us) / 1000.0; };
  return WaitFor(
      [&] {
        const auto f = figures();
        if (f.frames > 0 && phases[kDecoded] < 0) phases[kDecoded] = since();
        if (f.readable > 0) phases[kReadable] = since();
        return f.readable > 0;
      },
      kReadyMs);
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
    OnSdk([&] { bob_->signaling->AddObserver(answer_clock_); });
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

  // The engine's log lines are read (at info level) only while the
  // exchanges are measured.
  void LogSteps(bool on) { step_log_ = on ? std::make_unique<StepLog>() : nullptr; }

  struct Sample {
    double publish_ms = -1;
    double first_frame_ms = -1;
    Phases phases = NoPhases();
  };

  // The conference channel: Publish to success, Subscribe to the first
  // decoded frame, then both withdrawn and released.
  Sample ChannelExchange(int index) {
    Sample sample;
    Outcome published, subscribed, unpublished, unsubscribed;
    auto start = Clock::now();
    auto publisher = MakeBenchChannel(alice_);
    if (publisher) {
      auto stream = CounterStream("bench-" + std::to_string(index), kFps);
      OnSdk([&] { publisher->Publish(stream, published.session_success(), published.failure()); });
    }
    if (publisher && published.Wait(kReadyMs) && published.entries()[0].success) {
      sample.publish_ms = MsSince(start);
      const std::string session = published.entries()[0].session_id;
      auto remote = std::make_shared<WatchedRemoteStream>(session);
      std::this_thread::sleep_for(std::chrono::milliseconds(g_settle_ms));
      start = Clock::now();
      const int64_t start_us = rtc::TimeMicros();
      ArmSteps(start_us);
      auto subscriber = MakeBenchChannel(bob_);
      if (subscriber) {
        OnSdk([&] { subscriber->Subscribe(remote, {}, subscribed.session_success(), subscribed.failure()); });
      }
      if (subscriber && WaitFirstFrame([&] { return remote->watch().figures(); }, start_us, sample.phases)) {
        sample.first_frame_ms = MsSince(start);
      }
      TakeSteps(sample.phases);
      subscribed.Wait(kReadyMs);
      const auto entries = subscribed.entries();
      if (!entries.empty()) {
        const int64_t answer_us = answer_clock_->At(entries[0].session_id);
        if (answer_us >= 0) sample.phases[kAnswer] = (answer_us - start_us) / 1000.0;
      }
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
      std::this_thread::sleep_for(std::chrono::milliseconds(g_settle_ms));
      start = Clock::now();
      const int64_t start_us = rtc::TimeMicros();
      ArmSteps(start_us);
      auto subscription = bare_bob_->Subscribe(publication->session());
      if (WaitFirstFrame([&] { return subscription->video().figures(); }, start_us, sample.phases)) {
        sample.first_frame_ms = MsSince(start);
      }
      TakeSteps(sample.phases);
      // The leg's clock starts within the Subscribe call, in whole
      // milliseconds; its own steps are its events.
      sample.phases[kAccepted] = static_cast<double>(subscription->MsUntil("accepted"));
      sample.phases[kOfferSent] = static_cast<double>(subscription->MsUntil("offer-sent"));
      sample.phases[kAnswer] = static_cast<double>(subscription->MsUntil("progress:soac"));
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
  std::shared_ptr<AnswerClock> answer_clock_ = std::make_shared<AnswerClock>();
  std::unique_ptr<StepLog> step_log_;

  // A channel as the bed makes one, offering the bare channel's codecs
  // (VP8, Opus; see ConferenceTestChannel::Create) unless --all_codecs.
  std::shared_ptr<ConferencePeerConnectionChannel> MakeBenchChannel(Participant* p) {
    auto holder = std::make_shared<zuv::base::MvxConfigHolder>(config_);
    auto channel = OnSdk([&] {
      auto configuration = TestConfiguration();
      configuration.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
      if (!g_all_codecs) vela::media_server::test::ConferenceTestChannel::UseTestCodecs(configuration);
      return ConferencePeerConnectionChannel::Create(configuration, statistics_, p->signaling, factory_, holder);
    });
    if (!channel) return nullptr;
    channel->SetTimingForTesting(timing_);
    p->router->Add(channel);
    channels_.push_back(channel);
    return channel;
  }

  void ArmSteps(int64_t start_us) {
    if (step_log_) step_log_->Arm(start_us);
  }
  // The logged steps into `phases`.
  void TakeSteps(Phases& phases) {
    if (!step_log_) return;
    const Phases logged = step_log_->Disarm();
    for (int i = 0; i < kPhaseCount; ++i) {
      if (logged[i] >= 0) phases[i] = logged[i];
    }
  }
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

// One line per step: when it came (medians of each channel and of the
// per-pair differences, the spread of each) and how long it took from the
// step before (medians).
void PrintPhases(const std::vector<Phases>& channel, const std::vector<Phases>& bare) {
  std::printf("%-13s %8s %8s %9s %8s %8s | %8s %8s %9s\n", "subscribe", "channel", "bare", "pair diff", "ch range",
              "br range", "ch step", "br step", "step diff");
  auto range = [](const std::vector<double>& v) {
    return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  for (int p = 0; p < kPhaseCount; ++p) {
    std::vector<double> c, b, d, cs, bs, ds;
    for (size_t i = 0; i < channel.size(); ++i) {
      const Phases& x = channel[i];
      const Phases& y = bare[i];
      if (x[p] >= 0) c.push_back(x[p]);
      if (y[p] >= 0) b.push_back(y[p]);
      if (x[p] >= 0 && y[p] >= 0) d.push_back(x[p] - y[p]);
      const bool x_step = x[p] >= 0 && (p == 0 || x[p - 1] >= 0);
      const bool y_step = y[p] >= 0 && (p == 0 || y[p - 1] >= 0);
      const double xs = x_step ? x[p] - (p == 0 ? 0 : x[p - 1]) : -1;
      const double ys = y_step ? y[p] - (p == 0 ? 0 : y[p - 1]) : -1;
      if (x_step) cs.push_back(xs);
      if (y_step) bs.push_back(ys);
      if (x_step && y_step) ds.push_back(xs - ys);
    }
    std::printf("%-13s %8.1f %8.1f %9.1f %8.1f %8.1f | %8.1f %8.1f %9.1f\n", kPhaseNames[p], Median(c), Median(b),
                Median(d), range(c), range(b), Median(cs), Median(bs), Median(ds));
  }
  std::fflush(stdout);
}

void PrintSample(const char* side, int index, const Phases& phases) {
  std::printf("%-7s %2d", side, index);
  for (double v : phases) std::printf(" %7.1f", v);
  std::printf("\n");
}

void BM_PublishAndFirstFrameVsBareChannel(benchmark::State& state) {
  if (!Ready(state)) return;
  std::vector<double> channel_publish, channel_frame, bare_publish, bare_frame, publish_diff, frame_diff;
  std::vector<Phases> channel_phases, bare_phases;
  int failed = 0;
  int index = 0;
  g_bench->LogSteps(true);
  if (g_phase_table) {
    std::printf("%-10s", "side  #");
    for (const char* name : kPhaseNames) std::printf(" %7.7s", name);
    std::printf("\n");
  }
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
    if (g_phase_table) {
      PrintSample("channel", index, channel.phases);
      PrintSample("bare", index, bare.phases);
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
    publish_diff.push_back(channel.publish_ms - bare.publish_ms);
    frame_diff.push_back(channel.first_frame_ms - bare.first_frame_ms);
    channel_phases.push_back(channel.phases);
    bare_phases.push_back(bare.phases);
    state.SetIterationTime((channel.publish_ms + channel.first_frame_ms) / 1000);
  }
  g_bench->LogSteps(false);
  if (failed > 0) {
    Fail(state, std::to_string(failed) + " exchange(s) did not complete");
    return;
  }
  PrintPhases(channel_phases, bare_phases);
  state.counters["samples"] = static_cast<double>(channel_publish.size());
  state.counters["channel_publish_ms"] = Median(channel_publish);
  state.counters["bare_publish_ms"] = Median(bare_publish);
  state.counters["publish_diff_ms"] = Median(channel_publish) - Median(bare_publish);
  // The median of the differences within each pair (both under the same
  // conditions): less sensitive to what drifts over the run.
  state.counters["publish_pair_diff_ms"] = Median(publish_diff);
  state.counters["channel_first_frame_ms"] = Median(channel_frame);
  state.counters["bare_first_frame_ms"] = Median(bare_frame);
  state.counters["first_frame_diff_ms"] = Median(channel_frame) - Median(bare_frame);
  state.counters["first_frame_pair_diff_ms"] = Median(frame_diff);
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

// Takes the flags of its own out of the arguments.
void TakeOwnFlags(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--samples=", 0) == 0) {
      g_samples = std::max(1, std::atoi(arg.c_str() + 10));
    } else if (arg.rfind("--channels=", 0) == 0) {
      g_channels = std::max(1, std::atoi(arg.c_str() + 11));
    } else if (arg.rfind("--settle_ms=", 0) == 0) {
      g_settle_ms = std::max(0, std::atoi(arg.c_str() + 12));
    } else if (arg == "--all_codecs") {
      g_all_codecs = true;
    } else if (arg == "--phase_table") {
      g_phase_table = true;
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
