/*
 * Builds the remote-control channel for one id, with the signalling channel as the base and a
 * data-sync channel added beside it when dual_ is set. MakeChannel reads only members fixed at
 * construction.
 */
#include "sdk/base/rmcc/remote_channel_factory.h"

#include <utility>

#include "sdk/base/rmcc/channel_timing.h"
#include "sdk/base/rmcc/dual_remote_channel.h"

namespace zuv::base {

DefaultRemoteChannelFactory::DefaultRemoteChannelFactory(RemoteChannelSender* sender,
                                                         bool data_sync_path,
                                                         std::weak_ptr<DataSyncService> data_sync,
                                                         rtc::MessageThread* manager_thread)
    : sender_(sender), data_sync_(std::move(data_sync)), dual_(data_sync_path), manager_thread_(manager_thread) {}

std::shared_ptr<RemoteChannel> DefaultRemoteChannelFactory::MakeChannel(const std::string& channel_id,
                                                                        bool is_controlled) {
  auto quix = std::make_unique<QuixRemoteChannel>(sender_);
  // On this path neither channel_id nor is_controlled is used; they matter only to the data-sync
  // half.
  if (!dual_)
    return std::shared_ptr<RemoteChannel>(std::move(quix));
  // Each dual channel gets a timer of its own, and data_sync_ is handed on still weak.
  auto ds =
      std::make_unique<DSRemoteChannel>(MakeThreadChannelTimer(manager_thread_), data_sync_, channel_id, is_controlled);
  return std::make_shared<DualRemoteChannel>(std::move(quix), std::move(ds));
}

}  // namespace zuv::base
