// The SDK factory's media objects: capturers, processing stages, the audio
// and video processing configurations and the audio engine. The capture
// thread is a static resource of the factory: the first init starts it, the
// last Uninit lets it go (holders keep it running until they are gone).
#include <memory>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_decoder/audio_decoder.h"
#include "sdk/base/audio_engine/audio_engine_impl.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/audio_engine/video_processing_config_impl.h"
#include "sdk/base/audio_transport/external_audio_source_impl.h"
#include "sdk/base/audio_transport/external_eq_audio_source_impl.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/encoded_video/encoded_video_encoder_factory.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/pushed_video/frame_generator_factory.h"
#include "sdk/base/video_processing/video_processing.h"

namespace zuv::base {
namespace {

// The lambda runs during static initialisation, so both threads and the default encoder maker are
// registered before an application can call init. The bool exists only to give that code a place
// to run.
const bool g_capture_thread_registered = [] {
  // The start callback turns the 0-on-success result into true. The stop callback gives up the
  // factory's hold only: a capturer still alive after the last Uninit keeps the thread running,
  // and work posted to it is still done.
  RegisterStaticResource(StaticResource{
      "video_capture_thread",
      [](const std::shared_ptr<vela::media::MvxConfig>&) { return VideoCaptureThread::Create() == 0; },
      [] { VideoCaptureThread::Destroy(); }});
  // Camera frame generators depend on this thread: before the first init,
  // CreateCameraFrameGenerator returns null.
  RegisterStaticResource(StaticResource{
      "frame_generator_factory_thread",
      [](const std::shared_ptr<vela::media::MvxConfig>&) { return StartFrameGeneratorThread() == 0; },
      [] { StopFrameGeneratorThread(); }});
  // Encoded-frame streams encode through the application's encoders.
  SetDefaultEncodedFrameEncoderFactory([] { return std::make_unique<EncodedVideoEncoderFactory>(); });
  return true;
}();

}  // namespace

VideoCapturerImpl* ZuvFactory::CreateVideoCapturer() {
  // Made by VideoCaptureThread rather than with new, because each capturer is bound to the current
  // capture thread. It must therefore go back through DestroyVideoCapturer and not be deleted by
  // the caller.
  VideoCapturerImpl* capturer = VideoCaptureThread::CreateCapturer(mvx_config());
  VELA_LOG_T(INFO) << "CreateVideoCapturer g_bMultiInst:" << IsMultiInst() << " capturer:" << capturer;
  return capturer;
}

// Has no null check of its own: a null capturer is logged and handed on like any other. It may be
// called after Uninit, since capturers can outlive the factory's hold on the thread.
void ZuvFactory::DestroyVideoCapturer(VideoCapturerImpl* capturer) {
  VELA_LOG_T(INFO) << "DestroyVideoCapturer capturer:" << capturer;
  VideoCaptureThread::DestroyCapturer(capturer);
}

VideoProcessing* ZuvFactory::CreateVideoProcessing() {
  // The caller owns the raw pointer until it passes it to DestroyVideoProcessing; the factory
  // keeps no list of what it made. The create and destroy pairs below work the same way.
  VideoProcessing* processing = new VideoProcessingImpl(mvx_config());
  VELA_LOG_T(INFO) << "CreateVideoProcessing g_bMultiInst:" << IsMultiInst() << " VideoProcessing:" << processing;
  return processing;
}

void ZuvFactory::DestroyVideoProcessing(VideoProcessing* processing) {
  // Returns before the log line, so a null call leaves no trace in the log.
  if (!processing) return;
  VELA_LOG_T(INFO) << "DestroyVideoProcessing VideoProcessing:" << processing;
  // Deletes through the interface type, which is correct only while the interface has a virtual
  // destructor.
  delete processing;
}

AudioProcessingConfig* ZuvFactory::CreateAudioProcessingConfig() {
  // Besides the configuration, this object gets the peer connection dependency factory, as do the
  // video processing configuration and the audio engine below.
  AudioProcessingConfig* config =
      new AudioProcessingConfigImpl(mvx_config(), GetPeerConnectionDependencyFactory());
  VELA_LOG_T(INFO) << "CreateAudioProcessingConfig g_bMultiInst:" << IsMultiInst() << " audio_process_cfg:" << config;
  return config;
}

void ZuvFactory::DestroyAudioProcessingConfig(AudioProcessingConfig* config) {
  if (!config) return;
  VELA_LOG_T(INFO) << "DestroyAudioProcessingConfig audio_process_cfg:" << config;
  delete config;
}

VideoProcessingConfig* ZuvFactory::CreateVideoProcessingConfig() {
  VideoProcessingConfig* config =
      new VideoProcessingConfigImpl(mvx_config(), GetPeerConnectionDependencyFactory());
  VELA_LOG_T(INFO) << "CreateVideoProcessingConfig g_bMultiInst:" << IsMultiInst() << " video_process_cfg:" << config;
  return config;
}

void ZuvFactory::DestroyVideoProcessingConfig(VideoProcessingConfig* config) {
  if (!config) return;
  VELA_LOG_T(INFO) << "DestroyVideoProcessingConfig video_process_cfg:" << config;
  delete config;
}

AudioEngine* ZuvFactory::CreateAudioEngine() {
  // The engine works over this factory's own configuration. With two factories,
  // EnableMusicMode(true) on an engine of the first sets music_mode there and leaves the second's
  // false.
  AudioEngine* engine = new AudioEngineImpl(mvx_config(), GetPeerConnectionDependencyFactory());
  VELA_LOG_T(INFO) << "CreateAudioEngine g_bMultiInst:" << IsMultiInst() << " audio_engine:" << engine;
  return engine;
}

void ZuvFactory::DestroyAudioEngine(AudioEngine* engine) {
  if (!engine) return;
  VELA_LOG_T(INFO) << "DestroyAudioEngine audio_engine:" << engine;
  delete engine;
}

ExternalAudioSource* ZuvFactory::CreateExternalAudioSource(int32_t sample_rate) {
  // The rate is passed on unchecked. It fixes the block size PushAudio takes: at 48000 Hz a 10 ms
  // block is 480 samples per channel, and 960 (20 ms) is refused.
  ExternalAudioSource* source = new ExternalAudioSourceImpl(sample_rate, mvx_config());
  VELA_LOG_T(INFO) << "CreateExternalAudioSource g_bMultiInst:" << IsMultiInst() << " sample_rate:" << sample_rate
                   << " ExternalAudioSource:" << source;
  return source;
}

ExternalAudioSource* ZuvFactory::CreateExternalEqAudioSource(int32_t sample_rate, int32_t channels) {
  ExternalAudioSource* source = new ExternalEqAudioSourceImpl(sample_rate, channels, mvx_config());
  VELA_LOG_T(INFO) << "CreateExternalEqAudioSource g_bMultiInst:" << IsMultiInst() << " sample_rate:" << sample_rate
                   << " channel:" << channels << " ExternalAudioSource:" << source;
  return source;
}

// Takes sources of both kinds, since both makers return the common ExternalAudioSource interface.
void ZuvFactory::DestroyExternalAudioSource(ExternalAudioSource* source) {
  if (!source) return;
  VELA_LOG_T(INFO) << "DestroyExternalEqAudioSource source:" << source;
  delete source;
}

// Ownership is in the unique_ptr, so there is no matching destroy method; the decoder does not
// receive the factory's configuration.
std::unique_ptr<AudioDecoder> ZuvFactory::CreateAudioDecoder() { return CreateFfmpegAudioDecoder(); }

FrameGenerator* ZuvFactory::CreateCameraFrameGenerator(const std::string& device_id,
                                                       int32_t width,
                                                       int32_t height,
                                                       int32_t fps) {
  // Must be qualified: the member of the same name hides the free function inside the class, and
  // it has no parameter for the configuration. The result can be null, which is logged and
  // returned as it is.
  FrameGenerator* generator = zuv::base::CreateCameraFrameGenerator(device_id, width, height, fps, mvx_config());
  VELA_LOG_T(INFO) << "CreateCameraFrameGenerator g_bMultiInst:" << IsMultiInst() << " generator:" << generator;
  return generator;
}

FrameGenerator* ZuvFactory::CreateVideoFrameGenerator(CapturingVideoSource* capturer) {
  // Here the member and the free function take the same single argument, so without the
  // qualification the method would call itself forever.
  FrameGenerator* generator = zuv::base::CreateVideoFrameGenerator(capturer);
  VELA_LOG_T(INFO) << "CreateVideoFrameGenerator g_bMultiInst:" << IsMultiInst() << " generator:" << generator;
  return generator;
}

void ZuvFactory::DestroyVideoFrameGenerator(FrameGenerator* generator) {
  VELA_LOG_T(INFO) << "DestroyVideoFrameGenerator generator:" << generator;
  // One way out for camera and capturer-based generators alike; null is passed on too.
  DestroyFrameGenerator(generator);
}

}  // namespace zuv::base
