#include "testing/media_server/connection_engine.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "api/call/call_factory_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media/engine/webrtc_media_engine.h"
#include "media_engine/fec/fec_controller_composite.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/pc/loopback_network.h"
#include "media_engine/pc/media_factory.h"
#include "testing/media_server/forward_frames.h"

namespace vela::media_server {

namespace {

// The engines of one network made ahead, the thread that makes them, and
// the one that destroys retired engines (a making never waits for those).
struct Spares {
  std::unique_ptr<rtc::Thread> maker;
  std::unique_ptr<rtc::Thread> retirer;
  std::mutex mutex;
  std::condition_variable changed;
  // By `forward`: the engines ready, and how many are being made.
  std::map<bool, std::deque<std::unique_ptr<ConnectionEngine>>> ready;
  std::map<bool, size_t> making;
};

std::mutex g_spares_mutex;
std::map<rtc::Thread*, std::shared_ptr<Spares>> g_spares;

std::shared_ptr<Spares> SparesOf(rtc::Thread* network, bool make) {
  std::lock_guard<std::mutex> lock(g_spares_mutex);
  auto it = g_spares.find(network);
  if (it != g_spares.end()) return it->second;
  if (!make) return nullptr;
  auto spares = std::make_shared<Spares>();
  spares->maker = rtc::Thread::Create();
  spares->maker->SetName("ms_pc_maker", nullptr);
  spares->retirer = rtc::Thread::Create();
  spares->retirer->SetName("ms_pc_retirer", nullptr);
  if (!spares->maker->Start() || !spares->retirer->Start()) return nullptr;
  g_spares[network] = spares;
  return spares;
}

// The process's field trials, and one a media server needs of its own: video
// of an ssrc no description announced yet is dropped. A client may send a
// track's first packets before its publish request has reached the server;
// a receive stream made for them would refuse the announced one.
std::atomic<bool> g_our_fec{false};

class ServerTrials : public webrtc::FieldTrialsView {
 public:
  explicit ServerTrials(bool flexfec) : flexfec_(flexfec) {}
  std::string Lookup(absl::string_view key) const override {
    if (key == "WebRTC-Video-DiscardPacketsWithUnknownSsrc") return "Enabled";
    // Our FEC stands in for FlexFEC-03 streams (media_engine/fec).
    if (flexfec_ && (key == "WebRTC-FlexFEC-03" || key == "WebRTC-FlexFEC-03-Advertised")) return "Enabled";
    return process_.Lookup(key);
  }

 private:
  const bool flexfec_;
  webrtc::FieldTrialBasedConfig process_;
};

}  // namespace

std::unique_ptr<ConnectionEngine> ConnectionEngine::Take(rtc::Thread* network, std::string* error, bool forward) {
  std::shared_ptr<Spares> spares = SparesOf(network, true);
  if (!spares) return Create(network, "ms_pc", error, forward);
  std::unique_ptr<ConnectionEngine> engine;
  size_t wanted = 0;
  {
    std::unique_lock<std::mutex> lock(spares->mutex);
    auto& ready = spares->ready[forward];
    // One being made is nearer to done than one started now.
    spares->changed.wait(lock, [&] { return !ready.empty() || spares->making[forward] == 0; });
    if (!ready.empty()) {
      engine = std::move(ready.front());
      ready.pop_front();
    }
    const size_t kept = ready.size() + spares->making[forward];
    wanted = kept < kSpares ? kSpares - kept : 0;
    spares->making[forward] += wanted;
  }
  // The one asked for first; the spares after it, on their thread.
  if (!engine) engine = Create(network, "ms_pc", error, forward);
  for (size_t i = 0; i < wanted; ++i) {
    spares->maker->PostTask([network, forward, weak = std::weak_ptr<Spares>(spares)] {
      std::string ignored;
      std::unique_ptr<ConnectionEngine> made = Create(network, "ms_pc", &ignored, forward);
      auto spares = weak.lock();
      if (!spares) return;
      std::lock_guard<std::mutex> lock(spares->mutex);
      --spares->making[forward];
      if (made) spares->ready[forward].push_back(std::move(made));
      spares->changed.notify_all();
    });
  }
  return engine;
}

void ConnectionEngine::SetOurFec(bool on) { g_our_fec.store(on); }

void ConnectionEngine::Retire(std::unique_ptr<ConnectionEngine> engine) {
  if (!engine) return;
  std::shared_ptr<Spares> spares = SparesOf(engine->network_, false);
  if (!spares) return;  // destroyed here
  spares->retirer->PostTask([engine = std::move(engine)]() mutable { engine.reset(); });
}

void ConnectionEngine::DropSpares(rtc::Thread* network) {
  std::shared_ptr<Spares> spares;
  {
    std::lock_guard<std::mutex> lock(g_spares_mutex);
    auto it = g_spares.find(network);
    if (it == g_spares.end()) return;
    spares = std::move(it->second);
    g_spares.erase(it);
  }
  // The threads finish what they hold (an engine being made, the retired
  // ones) before they stop; the spares go after them.
  for (rtc::Thread* thread : {spares->maker.get(), spares->retirer.get()}) {
    thread->BlockingCall([] {});
    thread->Stop();
  }
  std::lock_guard<std::mutex> lock(spares->mutex);
  spares->ready.clear();
}

size_t ConnectionEngine::ReadySpares(rtc::Thread* network, bool forward) {
  std::shared_ptr<Spares> spares = SparesOf(network, false);
  if (!spares) return 0;
  std::lock_guard<std::mutex> lock(spares->mutex);
  return spares->ready[forward].size();
}

std::unique_ptr<ConnectionEngine> ConnectionEngine::Create(rtc::Thread* network, const std::string& name,
                                                           std::string* error, bool forward) {
  std::unique_ptr<ConnectionEngine> engine(new ConnectionEngine());
  engine->network_ = network;
  engine->worker_ = rtc::Thread::Create();
  engine->worker_->SetName(name, nullptr);
  engine->signaling_ = rtc::Thread::Create();
  engine->signaling_->SetName(name + "_sig", nullptr);
  if (!engine->worker_->Start() || !engine->signaling_->Start()) {
    *error = "no worker or signalling thread";
    return nullptr;
  }
  // The device plays out (the receive streams' audio reaches the tracks'
  // sinks as it pulls) and never records: outgoing audio comes from tracks.
  vela::media::MediaFactoryConfig device;
  device.tone_capture = false;
  engine->device_queues_ = webrtc::CreateDefaultTaskQueueFactory();
  engine->device_ = engine->worker_->BlockingCall(
      [&] { return vela::media::CreateTestAudioDevice(engine->device_queues_.get(), device, nullptr); });
  if (!engine->device_) {
    *error = "no audio device";
    return nullptr;
  }

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = network;
  deps.worker_thread = engine->worker_.get();
  deps.signaling_thread = engine->signaling_.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = webrtc::CreateCallFactory();
  deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  const bool our_fec = g_our_fec.load();
  deps.trials = std::make_unique<ServerTrials>(our_fec);
  // Our FEC's values come from our controller, as in the engine's factories.
  if (our_fec) deps.fec_controller_factory = std::make_unique<vela::fec::CompositeFecControllerFactory>();
  deps.network_manager = std::make_unique<vela::media::LoopbackNetworkManager>();
  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  media.adm = engine->device_;
  media.audio_encoder_factory = vela::media::CreateEngineAudioEncoderFactory();
  media.audio_decoder_factory = vela::media::CreateEngineAudioDecoderFactory();
  // No audio processing: the device never records, and making the echo
  // canceller and gain control for every connection only delays its answer.
  media.audio_processing = nullptr;
  media.video_encoder_factory = forward ? CreateForwardingEncoderFactory(webrtc::CreateBuiltinVideoEncoderFactory())
                                        : webrtc::CreateBuiltinVideoEncoderFactory();
  media.video_decoder_factory = webrtc::CreateBuiltinVideoDecoderFactory();
  media.trials = deps.trials.get();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));
  engine->factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!engine->factory_) {
    *error = "no peer-connection factory";
    return nullptr;
  }
  // The only network offered is loopback, which the default mask drops.
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;
  engine->factory_->SetOptions(options);
  return engine;
}

ConnectionEngine::~ConnectionEngine() {
  // The factory releases its media engine on the worker thread, and itself
  // on the signalling thread: both go after it.
  factory_ = nullptr;
  device_ = nullptr;
  worker_.reset();
  signaling_.reset();
}

}  // namespace vela::media_server
