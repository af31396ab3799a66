#include "testing/media_server/connection_engine.h"

#include <utility>

#include "api/call/call_factory_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media/engine/webrtc_media_engine.h"
#include "media_engine/pc/loopback_network.h"
#include "media_engine/pc/media_factory.h"

namespace vela::media_server {

std::unique_ptr<ConnectionEngine> ConnectionEngine::Create(rtc::Thread* network, const std::string& name,
                                                           std::string* error) {
  std::unique_ptr<ConnectionEngine> engine(new ConnectionEngine());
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
  deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
  deps.network_manager = std::make_unique<vela::media::LoopbackNetworkManager>();
  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  media.adm = engine->device_;
  media.audio_encoder_factory = vela::media::CreateEngineAudioEncoderFactory();
  media.audio_decoder_factory = vela::media::CreateEngineAudioDecoderFactory();
  // No audio processing: the device never records, and making the echo
  // canceller and gain control for every connection only delays its answer.
  media.audio_processing = nullptr;
  media.video_encoder_factory = webrtc::CreateBuiltinVideoEncoderFactory();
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
