// Subscription benchmarks on the loopback stage of the end-to-end tests
// (scheduling fixture, conference fixture, media server), through the
// public API of an engine made by RtcEngine::Create:
//   - SubscribeToFirstFrame: SubscribeRemoteVideoStream to the first counter
//     frame of the subscribed camera, median of 20, beside the same
//     subscription made directly with a conference client in the same run
//     (counters "engine_median_ms", "direct_median_ms", "over_direct_ms";
//     the engine's includes its 20 ms merge delay).
//   - StreamAddedBurst: 100 remote users each adding a camera and a screen
//     share at once (200 stream-added events) to an engine that wants all
//     video: the processing runs per user and kind ("max_runs_per_user_kind")
//     and the time from the first event to the last subscribe request the
//     engine's transport sent ("last_request_ms", from the time of its log
//     line). The requests go unanswered, so no media flows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conference/peer_connection/conference_client_media_test_util.h"
#include "sdk/conference/protector/subscription.h"
#include "sdk/conference/client/conference_room_info.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "testing/common/log_lines.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"

namespace vela::publish_e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Both subscribers are watched this often: the figure is not the poll's.
constexpr int kPollMs = 1;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds since local midnight of a log line ("YYYY-MM-DD HH:MM:SS.uuuuuu ..."),
// -1 when it has no time.
double SecondsOfDay(const std::string& line) {
  int h = 0, m = 0;
  double sec = 0;
  if (line.size() < 26 || std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &sec) != 3) return -1;
  return h * 3600 + m * 60 + sec;
}

// The same clock now (local time, as the log lines are written).
double NowSecondsOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const double fraction =
      std::chrono::duration<double>(now - std::chrono::system_clock::from_time_t(t)).count();
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + fraction;
}

// Waits for the first readable counter after `from` readable ones.
bool FirstFrame(const std::function<vela::media_server::CounterWatch::Figures()>& figures, int from,
                int timeout_ms = 10000) {
  return Eventually([&] { return figures().readable > from; }, timeout_ms, kPollMs);
}

void SubscribeToFirstFrame(benchmark::State& state) {
  vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
  std::string why;
  if (!SubscribeStage::Available(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  SubscribeStage stage;
  if (!stage.ok()) {
    state.SkipWithError("the stage did not start");
    return;
  }
  const std::string pid = stage.AddUser("u1");
  if (pid.empty() || !stage.AddCamera(pid, "u1")) {
    state.SkipWithError("no remote camera");
    return;
  }
  StageEngine* e = stage.NewEngine();
  if (!e || e->engine->SubscribeAllRemoteVideoStreams(false) != 0 || stage.Join(*e, "alice") != 0) {
    state.SkipWithError("the engine did not join");
    return;
  }
  // The direct subscriber: a conference client of its own on the same
  // conference, asking for what the engine asks for (H.264 at 1280x720, no
  // audio).
  zuv::conference::media_test::Participant direct(zuv::conference::media_test::Participant::Options{});
  auto room = direct.ok() ? direct.Join(stage.conference().Token(kChannel, "direct")) : nullptr;
  if (!room) {
    state.SkipWithError("the direct client did not join");
    return;
  }
  // The camera came with the join answer.
  std::shared_ptr<zuv::conference::RemoteStream> stream;
  {
    std::lock_guard<std::mutex> lock(room->streams_mutex);
    auto it = room->streams_by_id.find("u1-camera");
    if (it != room->streams_by_id.end()) stream = std::dynamic_pointer_cast<zuv::conference::RemoteStream>(it->second);
  }
  if (!stream) {
    state.SkipWithError("the direct client has no camera stream");
    return;
  }
  zuv::conference::SubscribeOptions options;
  options.audio.disabled = true;
  options.video.codecs = {zuv::base::VideoCodecSpec{3, ""}};
  options.video.width = 1280;
  options.video.height = 720;

  std::vector<double> engine_ms, direct_ms;
  int failures = 0;
  std::string last_track;  // the engine's previous subscription's video track
  for (auto _ : state) {
    for (int round = 0; round < 20; ++round) {
      {
        FrameWatch frames(*e, "u1-camera");
        const int states = e->listener->Count("video:u1:3->1");
        const auto start = Clock::now();
        e->engine->SubscribeRemoteVideoStream("u1", vela::rtc::RtcEngineVideoTrackCamera, true);
        if (frames.Attach(10000, last_track, kPollMs) && FirstFrame([&] { return frames.figures(); }, 0)) {
          engine_ms.push_back(Ms(Clock::now() - start));
        } else {
          ++failures;
        }
        last_track = frames.track_id();
        e->engine->SubscribeRemoteVideoStream("u1", vela::rtc::RtcEngineVideoTrackCamera, false);
        e->listener->WaitFor("video:u1:3->1", 10000, states + 1);
      }
      {
        auto out = zuv::conference::media_test::Outcome<std::shared_ptr<zuv::conference::ConferenceSubscription>>::Make();
        const int from = direct.video().figures().readable;
        const auto start = Clock::now();
        direct.client().Subscribe(stream, options, out->OnSuccess(), out->OnFailure());
        // The stream's media stream is the new subscription's once it is
        // there: watched on every poll until its first counter arrives.
        const bool arrived = Eventually(
            [&] {
              direct.Watch(stream);
              return direct.video().figures().readable > from;
            },
            10000, kPollMs);
        if (arrived) {
          direct_ms.push_back(Ms(Clock::now() - start));
        } else {
          ++failures;
        }
        out->Wait(10000);
        auto value = out->value();
        if (value && *value) {
          auto stopped = zuv::conference::media_test::Outcome<>::Make();
          (*value)->Stop(stopped->OnSuccess(), stopped->OnFailure());
          stopped->Wait(10000);
        }
      }
    }
  }
  const double engine_median = Median(engine_ms);
  const double direct_median = Median(direct_ms);
  state.counters["engine_median_ms"] = engine_median;
  state.counters["direct_median_ms"] = direct_median;
  state.counters["over_direct_ms"] = engine_median - direct_median;
  state.counters["failures"] = failures;
  std::printf("SubscribeToFirstFrame: engine median %.1f ms, direct median %.1f ms, over direct %.1f ms (limit 40), "
              "%zu + %zu rounds, %d failed\n",
              engine_median, direct_median, engine_median - direct_median, engine_ms.size(), direct_ms.size(),
              failures);
}
BENCHMARK(SubscribeToFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void StreamAddedBurst(benchmark::State& state) {
  vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
  std::string why;
  if (!SubscribeStage::Available(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  SubscribeStage stage;
  if (!stage.ok()) {
    state.SkipWithError("the stage did not start");
    return;
  }
  constexpr int kUsers = 100;
  std::vector<std::string> pids;
  for (int i = 0; i < kUsers; ++i) pids.push_back(stage.AddUser("b" + std::to_string(i)));
  StageEngine* e = stage.NewEngine();
  if (!e || stage.Join(*e, "alice") != 0) {
    state.SkipWithError("the engine did not join");
    return;
  }
  auto& conference = stage.conference();
  // No answer: the requests are counted, no peer connection is made.
  conference.Rule("subscribe", "drop");
  double last_request_ms = -1;
  size_t max_runs = 0, camera_runs = 0, screen_runs = 0;
  for (auto _ : state) {
    vela::testing::LineRecorder log;
    const double start_of_day_ms = NowSecondsOfDay() * 1000;
    for (int i = 0; i < kUsers; ++i) {
      const std::string uid = "b" + std::to_string(i);
      conference.Command(R"({"cmd":"add_stream","channel":")" + std::string(kChannel) + R"(","owner":")" + pids[i] +
                         R"(","id":")" + uid + "-camera\"}");
      conference.Command(R"({"cmd":"add_stream","channel":")" + std::string(kChannel) + R"(","owner":")" + pids[i] +
                         R"(","id":")" + uid + R"(-screen","record":{"id":")" + uid +
                         R"(-screen","type":"forward","media":{"video":{"status":"active","source":"screen-cast",)"
                         R"("format":{"codec":"h264","profile":"CB"},"parameters":{"resolution":{"width":960,)"
                         R"("height":540},"framerate":15}}},"info":{"owner":")" +
                         pids[i] + R"(","attributes":{}}}})");
    }
    // The requests as the engine's transport sent them, timed by their log
    // lines (polled sparingly: a scan holds the log sink's lock).
    const std::string sent = "send(subscribe)";
    bool all = false;
    for (int waited = 0; waited < 30000 && !all; waited += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      all = log.Count(sent) >= static_cast<size_t>(2 * kUsers);
    }
    if (all) {
      const auto lines = log.Matching(sent);
      last_request_ms = SecondsOfDay(lines.back()) * 1000 - start_of_day_ms;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < kUsers; ++i) {
      const std::string uid = "b" + std::to_string(i);
      const size_t camera = log.Count("HandleVideoSubscribeTask uid:" + uid + ",");
      const size_t screen = log.Count("HandleScreenSubscribeTask uid:" + uid + ",");
      camera_runs += camera;
      screen_runs += screen;
      max_runs = std::max({max_runs, camera, screen});
    }
    if (!all) state.SkipWithError("not every subscribe request came");
  }
  conference.ClearRules();
  state.counters["last_request_ms"] = last_request_ms;
  state.counters["max_runs_per_user_kind"] = static_cast<double>(max_runs);
  state.counters["camera_runs"] = static_cast<double>(camera_runs);
  state.counters["screen_runs"] = static_cast<double>(screen_runs);
  std::printf("StreamAddedBurst: %d stream-added events, last subscribe request after %.1f ms, "
              "runs per user and kind at most %zu (limit 2), %zu camera and %zu screen runs in all\n",
              2 * kUsers, last_request_ms, max_runs, camera_runs, screen_runs);
}
BENCHMARK(StreamAddedBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vela::publish_e2e

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The stages' logs and caches.
  std::error_code ec;
  std::filesystem::remove_all(vela::publish_e2e::StageWorkDir(), ec);
  return 0;
}
