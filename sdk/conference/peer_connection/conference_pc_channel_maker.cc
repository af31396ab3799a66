/*
 * Wraps the concrete channel and remote stream factories in plain functions and registers those
 * functions in the shared ConferenceClientServices. Registration runs during static
 * initialization: the installer reads the current services, fills empty slots in its own copies
 * and writes the result back once. The makers keep no state of their own and work from their
 * arguments, each call wrapping the caller's configuration in a new holder. The TURN functions act
 * on the configuration or the factory handed to them.
 */
#include "sdk/conference/peer_connection/conference_pc_channel_maker.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/rmcc/rmcc_manager.h"
#include "sdk/base/streams/remote_mixed_stream_impl.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_rmcc_peer_connection_channel.h"

namespace zuv::conference {
std::shared_ptr<ConferencePeerConnectionChannelInterface> MakeConferencePeerConnectionChannel(
    const PeerConnectionChannelConfiguration& configuration,
    const std::shared_ptr<ConferenceClientStatistics>& statistics,
    const std::shared_ptr<ConferenceSignalingChannelInterface>& signaling,
    const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
    const MvxConfigPtr& config) {
  std::shared_ptr<ConferenceStatistics> conference_statistics =
      statistics ? statistics->conference_statistics() : nullptr;
  // A null `statistics` is accepted silently; the warning is for an object that returns no
  // conference statistics. In both cases the channel is still requested, with a null pointer. This
  // test has to come before the move below, which empties `conference_statistics`.
  if (statistics && !conference_statistics) {
    VELA_LOG(WARNING) << "MakeConferencePeerConnectionChannel: the client's statistics keep no conference statistics";
  }
  return ConferencePeerConnectionChannel::Create(configuration, std::move(conference_statistics), signaling, context,
                                                 std::make_shared<zuv::base::MvxConfigHolder>(config));
}

std::shared_ptr<ConferenceRmccPeerConnectionChannelInterface> MakeConferenceRmccChannel(
    const zuv::base::PeerConnectionChannelConfiguration& configuration,
    const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
    const MvxConfigPtr& config) {
  return MakeConferenceRmccPeerConnectionChannel(configuration, context,
                                                 std::make_shared<zuv::base::MvxConfigHolder>(config));
}

std::shared_ptr<RemoteStream> MakeConferenceRemoteStream(const RemoteStreamParams& params) {
  // The label in `params` is not passed on here, while the mixed stream below takes the label but
  // not the video source type.
  return zuv::base::RemoteStreamImpl::Create(params.id, params.owner, params.options, params.settings,
                                             params.video_source_type, params.version, params.context,
                                             std::make_shared<zuv::base::ConfigHolder>(params.config));
}

std::shared_ptr<RemoteMixedStream> MakeConferenceMixedStream(const RemoteStreamParams& params) {
  return zuv::base::RemoteMixedStreamImpl::Create(params.id, params.owner, params.label, params.options,
                                                  params.settings, params.version, params.context,
                                                  std::make_shared<zuv::base::ConfigHolder>(params.config));
}

// The per-SSRC control of received audio that the factory keeps.
std::shared_ptr<AudioTransportLookup> RemoteAudioTransportOf(
    const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context) {
  // A null factory gives a null lookup, so callers must be ready for an empty result.
  return context ? context->remote_audio_source_control() : nullptr;
}

// Nothing is cached here: the configuration is asked again on each call.
bool TurnRequestEnabled(const MvxConfigPtr& config) { return vela::media::GetMvxConfig(config)->IsTurnEnabled(); }

void UpdateTurnOptionFields(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
                            const std::map<std::string, std::string>& fields) {
  // Both a missing factory and a factory without a TURN manager end in a silent no-op, so the
  // caller gets no sign that the fields went nowhere.
  if (!context) return;
  if (vela::media::TurnManager* manager = context->GetTurnManager()) manager->UpdateOptionFields(fields);
}

bool InstallConferencePcChannelMakers() {
  ConferenceClientServices services = GetConferenceClientServices();
  // A copy: the installed stream services may be shared with clients made
  // before.
  auto streams = services.streams ? std::make_shared<ConferenceStreamServices>(*services.streams)
                                  : std::make_shared<ConferenceStreamServices>();
  // Records whether at least one slot was filled. Each slot is tested on its own, so a client that
  // set just `make_channel` keeps it and still receives the other defaults.
  bool installed = false;
  if (!streams->make_channel) {
    streams->make_channel = &MakeConferencePeerConnectionChannel;
    installed = true;
  }
  if (!streams->make_onepc_channel) {
    streams->make_onepc_channel = &MakeConferencePeerConnectionChannel2;
    installed = true;
  }
  if (!streams->audio_transport) {
    streams->audio_transport = &RemoteAudioTransportOf;
    installed = true;
  }
  if (!services.make_rmcc_manager) {
    services.make_rmcc_manager = &zuv::base::MakeRmccManager;
    installed = true;
  }
  if (!services.make_rmcc_channel) {
    services.make_rmcc_channel = &MakeConferenceRmccChannel;
    installed = true;
  }
  if (!services.make_remote_stream) {
    services.make_remote_stream = &MakeConferenceRemoteStream;
    installed = true;
  }
  if (!services.make_mixed_stream) {
    services.make_mixed_stream = &MakeConferenceMixedStream;
    installed = true;
  }
  if (!services.turn_request_enabled) {
    services.turn_request_enabled = &TurnRequestEnabled;
    installed = true;
  }
  if (!services.update_turn_option_fields) {
    services.update_turn_option_fields = &UpdateTurnOptionFields;
    installed = true;
  }
  // With every slot already taken the services are not written back, and the copied stream
  // services are simply dropped. That makes a repeated call harmless.
  if (!installed) return false;
  // The filled copy must be attached before the services are set, or the three stream slots filled
  // above would be lost.
  services.streams = std::move(streams);
  SetConferenceClientServices(std::move(services));
  return true;
}

namespace {
// The initializer is what runs the installer at load; the value itself is not read. A linker may
// leave this object out of a static archive when nothing refers to it, and an explicit call to the
// installer avoids that.
[[maybe_unused]] const bool kPcChannelMakersInstalled = InstallConferencePcChannelMakers();
}  // namespace

}  // namespace zuv::conference
