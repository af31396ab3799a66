// Helpers of the conference client benchmarks: message trees, stream
// records, join settings, a consistency protector that runs every task at
// once, the quiet services of a joined client, a drain of the SDK thread and
// the application queue, and the failure flag of a benchmark program. Used
// from a benchmark's own thread.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_quiet_fakes.h"

namespace zuv::conference::bench {

using Node = sio::message::ptr;

inline Node Str(const std::string& s) {
  return sio::string_message::create(s);
}
inline Node Int(int64_t v) {
  return sio::int_message::create(v);
}
inline Node Object(std::initializer_list<std::pair<const char*, Node>> members) {
  Node o = sio::object_message::create();
  for (const auto& [k, v] : members) o->get_map()[k] = v;
  return o;
}
inline Node Array(std::initializer_list<Node> elements) {
  Node a = sio::array_message::create();
  for (const Node& e : elements) a->get_vector().push_back(e);
  return a;
}

// A forwarded stream with audio and video. `onepc`: with the members only
// the one-connection client reads (track ids, msids, SSRCs and a video
// SSRC group); `index` keeps the SSRCs of the streams apart.
inline Node StreamRecord(const std::string& id, const std::string& owner, int index, bool onepc) {
  Node audio = Object({{"status", Str("active")}, {"source", Str("mic")}, {"format", Object({{"codec", Str("opus")}})}});
  Node video =
      Object({{"status", Str("active")}, {"source", Str("camera")}, {"format", Object({{"codec", Str("vp8")}})}});
  if (onepc) {
    const int64_t ssrc = 1000 + 4 * static_cast<int64_t>(index);
    audio->get_map()["trackId"] = Str("a-" + id);
    audio->get_map()["msid"] = Str("am-" + id);
    audio->get_map()["ssrc"] = Array({Int(ssrc)});
    video->get_map()["trackId"] = Str("v-" + id);
    video->get_map()["msid"] = Str("vm-" + id);
    video->get_map()["ssrc"] = Array({Int(ssrc + 1)});
    video->get_map()["ssrcGroup"] = Array({Object({{"ssrc", Int(ssrc + 1)}, {"rtxSsrc", Int(ssrc + 2)}})});
  }
  return Object({{"id", Str(id)},
                 {"type", Str("forward")},
                 {"info", Object({{"owner", Str(owner)}})},
                 {"media", Object({{"audio", audio}, {"video", video}})}});
}

// The join answer of participant "me" in room "room"; `streams` (an array)
// becomes the room's stream records when given.
inline Node JoinAnswer(Node streams = nullptr) {
  Node room = Object({{"id", Str("room")}});
  if (streams) room->get_map()["streams"] = std::move(streams);
  return Object({{"id", Str("me")}, {"user", Str("u")}, {"role", Str("presenter")}, {"room", room}});
}

// The media-service settings of a join: the one-connection switch on (and
// whole streams through the stream queue) or the settings left as they are.
inline const char* JoinSettings(bool onepc) {
  return onepc ? R"({"onePCConfigV1":{"enable":true,"trackPubApi":false}})" : "{}";
}

// A benchmark that cannot measure what it names fails the program: its
// runs are not reported, so a limit check alone would not see it.
inline bool& AnyBenchmarkFailed() {
  static bool failed = false;
  return failed;
}
inline void FailBenchmark(benchmark::State& state, const char* why) {
  AnyBenchmarkFailed() = true;
  state.SkipWithError(why);
}

// Runs every event task at once (its work is posted to the SDK thread).
class PassThroughProtector : public ConferenceInfoConsistencyProtector {
 public:
  void DoSync(int64_t, int64_t, const Ids&, const Ids&) override {}
  void DoSyncData(int32_t, int64_t, const std::string&, bool, bool) override {}
  void DoSyncDataByIds(int32_t, const std::map<std::string, int64_t>&, bool, bool) override {}
  void ProtectForParticipantEvent(Callback c, const std::string&, sio::message::ptr, const Ids&) override { c(); }
  void ProtectForStreamEvent(Callback c, const std::string&, sio::message::ptr, const Ids&, Callback) override {
    c();
  }
  void ProtectForParticipantEvent2(Callback c, const std::string&, sio::message::ptr, const Ids&) override { c(); }
  void ProtectForStreamEvent2(Callback c, const std::string&, sio::message::ptr, const Ids&, Callback) override {
    c();
  }
  void Stop() override {}
};

// Statistics that record nothing, a signalling channel that answers every
// join with `answer`, the pass-through protector and quiet remote streams.
inline ConferenceClientServices QuietServices(Node answer) {
  ConferenceClientServices services;
  services.make_statistics = [](const MvxConfigPtr&) { return std::make_shared<test::NullStatistics>(); };
  services.make_signaling_channel = [answer](bool, const auto&, bool, const auto&) {
    return std::make_shared<test::AnsweringChannel>(answer);
  };
  services.make_consistency_protector = [](ConsistencyProtectorArgs) {
    return std::make_shared<PassThroughProtector>();
  };
  services.make_remote_stream = [](const RemoteStreamParams& p) {
    return std::make_shared<test::QuietRemoteStream>(p, p.version, std::make_pair(1, 1), true);
  };
  services.operation_timeout_ms = 600000;
  return services;
}

// The CPU time of the SDK thread and of the application queue's thread,
// which do a client's work: a figure that load from other processes moves
// far less than wall time.
class ClientThreadClocks {
 public:
  ClientThreadClocks() {
    zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [this] { pthread_getcpuclockid(pthread_self(), &sdk_); });
    std::promise<void> app;
    zuv::base::SdkThread::Post2App("clock", [this, &app] {
      pthread_getcpuclockid(pthread_self(), &app_);
      app.set_value();
    });
    app.get_future().wait();
  }
  // Seconds both threads have run so far.
  double Seconds() const { return Of(sdk_) + Of(app_); }

 private:
  static double Of(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }
  clockid_t sdk_{};
  clockid_t app_{};
};

// Waits until what was queued on the SDK thread, then on the app queue, ran
// (twice: app tasks may post SDK work and the other way round).
inline void Drain() {
  for (int round = 0; round < 2; ++round) {
    std::promise<void> sdk;
    zuv::base::SdkThread::Post(RTC_FROM_HERE, [&sdk] { sdk.set_value(); });
    sdk.get_future().wait();
    std::promise<void> app;
    zuv::base::SdkThread::Post2App("drain", [&app] { app.set_value(); });
    app.get_future().wait();
  }
}

}  // namespace zuv::conference::bench
