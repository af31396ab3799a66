// DefaultRemoteChannelFactory: the factory the conference client installs in
// the remote-control manager. For a channel id (the sharer's participant id)
// it builds a QuixRemoteChannel over the client's sender, or, when the
// client's configuration selects the data-sync path, a DualRemoteChannel over
// one and a DSRemoteChannel (its resend timer on the manager's thread).
// MakeChannel may be called on any thread.
#pragma once

#include <memory>
#include <string>

#include "sdk/base/rmcc/data_sync_session.h"
#include "sdk/base/rmcc/remote_channel.h"

namespace rtc {
class MessageThread;
}

namespace zuv::base {

class DefaultRemoteChannelFactory : public RemoteChannelFactory {
 public:
  // `sender` (the conference client) and `manager_thread` are not owned and
  // outlive the channels. Without `data_sync_path` the signalling path alone
  // is built and `data_sync` is not used.
  DefaultRemoteChannelFactory(RemoteChannelSender* sender,
                              bool data_sync_path,
                              std::weak_ptr<DataSyncService> data_sync,
                              rtc::MessageThread* manager_thread);

  std::shared_ptr<RemoteChannel> MakeChannel(const std::string& channel_id, bool is_controlled) override;

 private:
  RemoteChannelSender* const sender_;
  const std::weak_ptr<DataSyncService> data_sync_;
  const bool dual_;
  rtc::MessageThread* const manager_thread_;
};

}  // namespace zuv::base
