// The remote channels' data-sync service over the conference client's
// data-sync client: DataSyncService/DataSyncSession (sdk/base/rmcc) over
// DsClient/DsSession (sdk/conference/protector). It lives here, where both
// sides may be included, so that neither layer mirrors the other's types.
//
// Mapping: a session is DsClient::CreateSession(kind, id, text) (the remote
// channels ask for kind 1 under the sharer's participant id, text empty);
// data to one participant is DsSession::Send, unkeyed data to all is
// DsSession::Broadcast without echo, keyed data to all is the session
// resource under the key (SetResource, a request id per session), and a
// resource update notification delivers it with its update kind.
//
// Threads: any thread may call; listeners are called on the data-sync
// client's threads. Once DataSyncSession::SetListener has returned on a
// thread other than a delivering one, the old listener gets no further call.
#pragma once

#include <memory>

#include "sdk/base/rmcc/data_sync_session.h"
#include "sdk/base/rmcc/remote_channel.h"
#include "sdk/conference/protector/data_sync_adapter.h"

namespace zuv::conference {

class DsClientDataSyncService final : public zuv::base::DataSyncService {
 public:
  // Holds `client`.
  explicit DsClientDataSyncService(std::shared_ptr<DsClient> client);

  // Empty when the client yields no session.
  std::shared_ptr<zuv::base::DataSyncSession> CreateSession(int32_t kind, const std::string& id,
                                                            const std::string& text) override;

 private:
  const std::shared_ptr<DsClient> client_;
};

// The remote-channel factory the conference client installs by default: the
// signalling path over `sender`, and with `data_sync_path` and a data-sync
// client also the data-sync path over a DsClientDataSyncService, which the
// factory owns (resend timers on the SDK thread, the manager's): its
// channels reach the data-sync client while the factory lives, as the
// manager holding it does. Without a data-sync client the channels take the
// signalling path alone.
std::shared_ptr<zuv::base::RemoteChannelFactory> MakeDefaultRemoteChannelFactory(
    bool data_sync_path, zuv::base::RemoteChannelSender* sender, const std::shared_ptr<DsClient>& client);

}  // namespace zuv::conference
