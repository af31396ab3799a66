// Loopback stage of the engine's subscription tests and benchmarks: the
// conference fixture with the media server, the scheduling fixture whose join
// answers name it, the process trust of their test CA, remote users the
// fixture makes up (a layered counter camera, a screen share, mixed streams
// owned by "mcu"), engines made through RtcEngine::Create whose publish and
// subscribe features the test can also reach, a listener that records what
// the application sees, and a watch on the frames of a stream the engine
// holds.
//
//   SubscribeStage stage;                        // ok() when everything runs
//   auto* e = stage.NewEngine();                 // e->engine: the public API
//   stage.AddRemoteUser("u1");                   // camera "u1-camera", screen "u1-screen"
//   stage.Join(*e, "alice");                     // waits for "join:0"
//   e->engine->SubscribeRemoteVideoStream("u1", RtcEngineVideoTrackCamera, true);
//   FrameWatch frames(*e, "u1-camera");          // counters and sizes of what arrives
//
// Threads: the stage and the engines belong to the test's thread; the
// listener and the frame watch are called on the engine's threads and read
// from any thread.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The media and SDK headers come before the public ones: their unqualified
// rtc:: names would otherwise find vela::rtc.
#include "api/media_stream_interface.h"
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/streams/stream.h"
#include "src/engine/engine_collaborators.h"
#include "src/engine/engine_impl.h"
#include "include/vela/rtc_engine.h"
#include "src/api/engine_core_interface.h"
#include "testing/e2e/engine_join_e2e_support.h"
#include "testing/https_server/scheduling_fixture.h"
#include "testing/media_server/counter_watch.h"
#include "testing/signal_fixture/loopback_services.h"

#ifndef VELA_MEDIA_SERVER_BIN
#error "VELA_MEDIA_SERVER_BIN must name the media_server binary"
#endif

namespace vela::publish_e2e {

using vela::rtc::RtcEngine;
using vela::rtc::RtcEngineImpl;

inline constexpr char kChannel[] = "pub";
inline constexpr char kApp[] = "app-test";
// The layers of a remote user's camera, and its screen share's size.
inline constexpr std::pair<int, int> kLayers[] = {{320, 180}, {640, 360}, {1280, 720}};
inline constexpr int kScreenWidth = 960;
inline constexpr int kScreenHeight = 540;
inline constexpr int kCommonHz = 523;
inline constexpr int kGroupHz = 784;

// Polls `done` every `poll_ms` until it holds or `timeout_ms` passed.
inline bool Eventually(const std::function<bool()>& done, int timeout_ms, int poll_ms = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

// Engines made through RtcEngine::Create with the process's collaborators;
// the publish and subscribe features each engine was given are kept, so that
// a test can make the calls other components of the engine make (the audio
// groups' mixed-stream wish) and read the subscription registry. Installed
// once per process in front of the engine's own factory.
class EngineTap {
 public:
  struct Made {
    std::weak_ptr<RtcEngineImpl> engine;
    std::weak_ptr<vela::rtc::EnginePublishSubscribe> publish;
  };

  static void Install() {
    std::lock_guard<std::mutex> lock(Mutex());
    if (vela::rtc::GetEngineCoreFactory() == &Make) return;
    vela::rtc::SetEngineCoreFactory(&Make);
  }
  // The engine behind the latest RtcEngine::Create.
  static Made Last() {
    std::lock_guard<std::mutex> lock(Mutex());
    return LastRef();
  }

 private:
  static std::shared_ptr<vela::rtc::EngineCore> Make(const char* extras) {
    vela::rtc::EngineCollaborators collaborators = vela::rtc::ProcessEngineCollaborators();
    auto publish = std::make_shared<std::weak_ptr<vela::rtc::EnginePublishSubscribe>>();
    if (auto make = collaborators.publish) {
      collaborators.publish = [make, publish](RtcEngineImpl& engine) {
        auto made = make(engine);
        *publish = made;
        return made;
      };
    }
    std::shared_ptr<RtcEngineImpl> engine = RtcEngineImpl::Create(extras, std::move(collaborators));
    std::lock_guard<std::mutex> lock(Mutex());
    LastRef() = Made{engine, *publish};
    return engine;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static Made& LastRef() {
    static Made last;
    return last;
  }
};

// What one application sees, in arrival order, as text:
//   "join:<result>", "online:<uid>", "error:<code>:<message>",
//   "video:<uid>:<old>-><new>", "screen:<uid>:<old>-><new>",
//   "audio:<uid>:<old>-><new>", "type:<uid>:<old>-><new>",
//   "first-audio:<uid>:<cost>".
class SubscribeListener : public vela::rtc::RtcEngineEventListener {
 public:
  struct Event {
    std::string text;
    int elapse = 0;  // of the state callbacks
    std::chrono::steady_clock::time_point at;
  };

  void OnJoinChannelResult(int result, const char*, const char*, int) override {
    Add("join:" + std::to_string(result));
  }
  void OnRemoteUserOnLineNotify(const char* uid, int) override { Add("online:" + Str(uid)); }
  void OnOccurError(int error, const char* msg) override { Add("error:" + std::to_string(error) + ":" + Str(msg)); }
  void OnVideoSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                    vela::rtc::RtcEngineSubscribeState n, int elapse, const char*) override {
    Add("video:" + Str(uid) + ":" + std::to_string(o) + "->" + std::to_string(n), elapse);
  }
  void OnScreenShareSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                          vela::rtc::RtcEngineSubscribeState n, int elapse, const char*) override {
    Add("screen:" + Str(uid) + ":" + std::to_string(o) + "->" + std::to_string(n), elapse);
  }
  void OnAudioSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                    vela::rtc::RtcEngineSubscribeState n, int elapse, const char*) override {
    Add("audio:" + Str(uid) + ":" + std::to_string(o) + "->" + std::to_string(n), elapse);
  }
  void OnSubscribeStreamTypeChanged(const char* uid, vela::rtc::RtcEngineVideoStreamType o,
                                    vela::rtc::RtcEngineVideoStreamType n, int, const char*) override {
    Add("type:" + Str(uid) + ":" + std::to_string(o) + "->" + std::to_string(n));
  }
  void OnFirstAudioPacketReceived(const char* uid, int cost) override {
    Add("first-audio:" + Str(uid) + ":" + std::to_string(cost));
  }

  // Waits for the `n`th event starting with `prefix` (1-based); its index in
  // the record, -1 on time-out.
  int WaitFor(const std::string& prefix, int timeout_ms = 15000, int n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      int seen = 0;
      for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].text.rfind(prefix, 0) == 0 && ++seen == n) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Events starting with `prefix`, in order.
  std::vector<std::string> Texts(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.text.rfind(prefix, 0) == 0) out.push_back(e.text);
    }
    return out;
  }
  Event At(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index >= 0 && static_cast<size_t>(index) < events_.size() ? events_[index] : Event();
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& e : events_) all += e.text + " | ";
    return all;
  }

 private:
  static std::string Str(const char* s) { return s ? s : "(null)"; }
  void Add(const std::string& text, int elapse = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({text, elapse, std::chrono::steady_clock::now()});
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

struct StageEngine {
  RtcEngine* engine = nullptr;
  std::weak_ptr<RtcEngineImpl> impl;
  std::weak_ptr<vela::rtc::EnginePublishSubscribe> publish;
  std::unique_ptr<SubscribeListener> listener = std::make_unique<SubscribeListener>();
};

// The counter frames of the video track of a stream the engine holds (the
// remote stream its conference client made), from the moment the track is
// there.
class FrameWatch {
 public:
  FrameWatch(StageEngine& e, std::string stream_id) : engine_(e.impl), stream_id_(std::move(stream_id)) {}
  ~FrameWatch() { Detach(); }
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;

  // Waits until the stream has a video track (other than the one named
  // `not_track`, e.g. an earlier subscription's) and adds the watch to it.
  bool Attach(int timeout_ms = 10000, const std::string& not_track = "", int poll_ms = 10) {
    return Eventually(
        [&] {
          auto engine = engine_.lock();
          auto stream = engine ? engine->GetRemoteStream(stream_id_) : nullptr;
          auto media = stream ? stream->MediaStream() : nullptr;
          if (!media || media->GetVideoTracks().empty()) return false;
          if (!not_track.empty() && media->GetVideoTracks()[0]->id() == not_track) return false;
          Detach();
          track_ = media->GetVideoTracks()[0];
          track_id_ = track_->id();
          track_->AddOrUpdateSink(&watch_, rtc::VideoSinkWants());
          return true;
        },
        timeout_ms, poll_ms);
  }
  void Detach() {
    if (track_) track_->RemoveSink(&watch_);
    track_ = nullptr;
  }
  // The id of the track the watch is on ("" before Attach).
  const std::string& track_id() const { return track_id_; }
  vela::media_server::CounterWatch::Figures figures() const { return watch_.figures(); }
  // True once `more` readable counters than now arrived, in order, at
  // `width` x `height` (0: any size).
  bool Rises(int more, int width = 0, int height = 0, int timeout_ms = 10000) {
    const int from = watch_.figures().readable;
    const bool rose = Eventually(
        [&] {
          const auto f = watch_.figures();
          return f.readable >= from + more && (width == 0 || (f.width == width && f.height == height));
        },
        timeout_ms);
    return rose && watch_.figures().out_of_order == 0;
  }
  // True when no readable frame arrived for `quiet_ms` within `timeout_ms`.
  bool Stops(int quiet_ms = 1000, int timeout_ms = 5000) {
    return Eventually([&] { return watch_.figures().since_last_ms >= quiet_ms; }, timeout_ms);
  }

 private:
  const std::weak_ptr<RtcEngineImpl> engine_;
  const std::string stream_id_;
  vela::media_server::CounterWatch watch_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track_;
  std::string track_id_;
};

// One temporary directory for the logs ("logs", the engines' log root) and
// caches ("state") of the whole process; made on first use.
inline const std::string& StageWorkDir() {
  static const std::string dir = vela::e2e::JoinStage::MakeWorkDir("vela-publish-e2e");
  return dir;
}

class SubscribeStage {
 public:
  static bool Available(std::string* why) {
    if (!zuv::signal::test::LoopbackServices::Available(why)) return false;
    if (!std::filesystem::exists(VELA_MEDIA_SERVER_BIN)) {
      *why = "media_server not built";
      return false;
    }
    return true;
  }

  SubscribeStage() {
    StageWorkDir();
    zuv::signal::test::LoopbackServices::Options options;
    options.conference.media_server.binary = VELA_MEDIA_SERVER_BIN;
    // Its streams end with a lost media server: the cases here follow the
    // client through that, not through a failover.
    options.conference.failover_wait_ms = -1;
    // The conference client signals over socket.io, not the link client.
    options.scheduling.static_config = R"({"linkClientConfig":{"enable":false}})";
    options.scheduling.app_ids = {kApp};
    services_ = std::make_unique<zuv::signal::test::LoopbackServices>(options);
    if (!services_->ok()) return;
    vela::e2e::JoinStage::TrustTestCa(zuv::signal::test::LoopbackServices::ca_file());
    EngineTap::Install();
    ok_ = true;
  }
  ~SubscribeStage() {
    for (auto& e : engines_) RtcEngine::Destroy(e->engine);
    engines_.clear();
    services_.reset();
  }
  SubscribeStage(const SubscribeStage&) = delete;
  SubscribeStage& operator=(const SubscribeStage&) = delete;

  bool ok() const { return ok_; }
  zuv::signal::test::ConferenceFixture& conference() { return services_->conference(); }
  std::string scheduling_url() const { return services_->scheduling_url(); }

  // An engine on `extras`. By default the multi-connection conference
  // client: the stage's remote users are streams the fixture makes up in
  // the multi-connection form (no track ids or ssrcs), which the
  // one-connection client refuses ("no trackId"). Stages whose remote users
  // are real engines pass kDefaultPathExtras.
  StageEngine* NewEngine(const char* extras = vela::e2e::kMultiConnectionExtras) {
    auto e = std::make_unique<StageEngine>();
    e->engine = RtcEngine::Create(extras);
    if (!e->engine) return nullptr;
    e->engine->SetEngineEventListener(e->listener.get());
    const EngineTap::Made made = EngineTap::Last();
    e->impl = made.engine;
    e->publish = made.publish;
    engines_.push_back(std::move(e));
    return engines_.back().get();
  }
  void Destroy(StageEngine* e) {
    RtcEngine::Destroy(e->engine);
    std::erase_if(engines_, [e](const auto& p) { return p.get() == e; });
  }

  // Starts the join of `user` in kChannel; waits for its result when asked.
  int Join(StageEngine& e, const std::string& user, bool wait = true) {
    const std::string token = vela::testing::SchedulingFixture::AppToken(kApp, user);
    const std::string url = scheduling_url();
    vela::rtc::RtcEngineAuthInfo info;
    info.channelId = kChannel;
    info.userId = user.c_str();
    info.appId = kApp;
    info.token = token.c_str();
    info.gslbServer = url.c_str();
    const int started = e.engine->JoinChannel(info, user.c_str());
    if (started != 0 || !wait) return started;
    const int at = e.listener->WaitFor("join:", 20000);
    return at < 0 ? -999 : std::stoi(e.listener->At(at).text.substr(5));
  }

  // A remote user without a connection: its participant id.
  std::string AddUser(const std::string& uid) { return conference().AddParticipant(kChannel, uid); }
  // `uid`'s layered counter camera "<uid>-camera".
  bool AddCamera(const std::string& pid, const std::string& uid) {
    zuv::signal::test::ConferenceFixture::SyntheticStream camera;
    camera.channel = kChannel;
    camera.id = uid + "-camera";
    camera.owner = pid;
    for (const auto& layer : kLayers) camera.layers.push_back(layer);
    return conference().AddSynthetic(camera);
  }
  // `uid`'s screen share "<uid>-screen".
  bool AddScreen(const std::string& pid, const std::string& uid) {
    zuv::signal::test::ConferenceFixture::SyntheticStream screen;
    screen.channel = kChannel;
    screen.id = uid + "-screen";
    screen.owner = pid;
    screen.width = kScreenWidth;
    screen.height = kScreenHeight;
    screen.source = "screen-cast";
    return conference().AddSynthetic(screen);
  }
  // A mixed stream of the media server ("mcu"), audio only.
  bool AddMixed(const std::string& id, int hz) {
    zuv::signal::test::ConferenceFixture::SyntheticStream mixed;
    mixed.channel = kChannel;
    mixed.id = id;
    mixed.owner = "mcu";
    mixed.tone_hz = hz;
    mixed.video = false;
    mixed.source = "mixed";
    mixed.type = "mixed";
    return conference().AddSynthetic(mixed);
  }

 private:
  std::unique_ptr<zuv::signal::test::LoopbackServices> services_;
  std::vector<std::unique_ptr<StageEngine>> engines_;
  bool ok_ = false;
};

// A test with a stage of its own, skipped where the stage's tools are
// missing.
class SubscribeStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!SubscribeStage::Available(&why)) GTEST_SKIP() << why;
    stage_ = std::make_unique<SubscribeStage>();
    ASSERT_TRUE(stage_->ok());
  }
  void TearDown() override { stage_.reset(); }

  std::unique_ptr<SubscribeStage> stage_;
};

}  // namespace vela::publish_e2e
