/*
 * Builds one end of a media call: an SDK factory bound to loopback, and a local stream that pairs
 * a tone as microphone with a synthetic camera. MakeP2pMediaParty fills the caller's party in
 * stages and stops at the first failure. Close takes the stages down in reverse order.
 */
#include "sdk/p2p/e2e/p2p_media_party.h"

#include "api/media_stream_interface.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/streams/local_stream_impl.h"

namespace zuv::p2p::e2e {

// Returns an empty string on success, otherwise the reason. A failed party keeps what was already
// made, so it still needs Close.
std::string MakeP2pMediaParty(const P2pMediaPartyOptions& options, P2pMediaParty* party) {
  party->factory = zuv::base::ZuvFactory::Create();
  zuv::base::PcFactoryEnvironment environment;
  environment.loopback_only = true;
  environment.audio_device = vela::media::AudioDeviceChoice::kTest;
  environment.tone_capture = true;
  environment.tone_hz = options.tone_hz;
  environment.turn_ca_file = options.turn_ca_file;
  party->factory->SetPcFactoryEnvironment(environment);
  if (party->factory->init(zuv::base::InitOptions{}) != 0) return "the SDK factory did not initialise";
  auto pc_factory = party->factory->GetPeerConnectionDependencyFactory();
  if (!pc_factory) return "no dependency factory";
  auto media = pc_factory->CreateLocalMediaStream("camera-" + options.label);
  if (!media) return "no media stream";
  zuv::base::SdkAudioOptions audio;
  // Voice processing is off because it could suppress or reshape a steady tone.
  audio.options.echo_cancellation = false;
  audio.options.auto_gain_control = false;
  audio.options.noise_suppression = false;
  audio.options.highpass_filter = false;
  auto source = pc_factory->CreateAudioSource(audio);
  // Track ids derive from the stream's: label "alice" gives "camera-alice-audio" and
  // "camera-alice-video".
  media->AddTrack(pc_factory->GetPeerConnectionFactory()->CreateAudioTrack(media->id() + "-audio", source.get()));
  party->camera = vela::media::SyntheticVideoSource::Create(options.width, options.height, options.fps);
  media->AddTrack(pc_factory->CreateLocalVideoTrack(media->id() + "-video", party->camera.get()));
  party->camera->Start();
  zuv::base::CustomizedStreamParameters parameters;
  parameters.video_enabled = true;
  parameters.audio_enabled = true;
  parameters.width = options.width;
  parameters.height = options.height;
  parameters.fps = options.fps;
  party->stream =
      zuv::base::LocalStreamImpl::Create(parameters, media, {1, 1}, pc_factory, party->factory->GetConfigHolder());
  if (!party->stream) return "no local stream";
  return "";
}

// The null checks allow a half-built party or a second call. The stream goes first, since it was
// built on the camera's track and the factory's objects.
void P2pMediaParty::Close() {
  stream.reset();
  if (camera) camera->Stop();
  camera = nullptr;
  if (factory) factory->Uninit();
  factory.reset();
}

}  // namespace zuv::p2p::e2e
