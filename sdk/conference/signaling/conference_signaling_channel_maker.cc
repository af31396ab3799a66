#include "sdk/conference/signaling/conference_signaling_channel_maker.h"

#include <utility>

#include "link_client/link_client.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel2.h"
#include "sdk/conference/signaling/signal_client_adapter.h"

namespace zuv::conference {

std::shared_ptr<ConferenceSignalingChannelInterface> MakeConferenceSignalingChannel(
    bool transaction_channel,
    const std::shared_ptr<ConferenceClientStatistics>& statistics,
    bool downgrade_ssl,
    const MvxConfigPtr& config) {
  std::shared_ptr<ConferenceStatistics> conference_statistics =
      statistics ? statistics->conference_statistics() : nullptr;
  if (statistics && !conference_statistics) {
    VELA_LOG(WARNING) << "MakeConferenceSignalingChannel: the client's statistics keep no conference statistics";
  }
  if (transaction_channel) {
    return ConferenceSocketSignalingChannel2::Create(std::move(conference_statistics), downgrade_ssl, config);
  }
  return ConferenceSocketSignalingChannel::Create(std::move(conference_statistics), downgrade_ssl, config);
}

bool InstallConferenceSignalingChannelMaker() {
  InstallRealSignalClientFactory();
  ConferenceClientServices services = GetConferenceClientServices();
  if (services.make_signaling_channel) return false;
  services.make_signaling_channel = &MakeConferenceSignalingChannel;
  if (!services.make_link_client) {
    services.make_link_client = [](bool reliable, bool data_sync, int32_t ds_msg_timeout_ms, int32_t log_level) {
      mvx::LinkClientOptions options;
      options.enable_reliable = reliable;
      options.enable_ds = data_sync;
      options.ds_msg_timeout_in_ms = ds_msg_timeout_ms;
      options.log_level = log_level;
      return mvx::LinkClient::Create(options);
    };
  }
  SetConferenceClientServices(std::move(services));
  return true;
}

namespace {
[[maybe_unused]] const bool kChannelMakerInstalled = InstallConferenceSignalingChannelMaker();
}  // namespace

}  // namespace zuv::conference
