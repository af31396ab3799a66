// Data synchronisation: "sync-data", "sync-data-by-ids" and the "sync"
// notification.
#pragma once

#include <string>

#include "proto/signal_participant.pb.h"
#include "sdk/signal/message_convert/convert_frame.h"

namespace zuv::signal {

std::string EncodeSyncDataRequest(const sio::message::list& args);
std::string EncodeSyncDataByIdsRequest(const sio::message::list& args);

// ["ok", {"code", "err_msg", "full_sync", "change_logs"}] or ["error", err_msg].
AckArgs DecodeSyncDataResponse(const std::string& bytes);
// As above with "not_found_ids"; a failed status with code SYNC_PART_SUC is
// still a success.
AckArgs DecodeSyncDataByIdsResponse(const std::string& bytes);

sio::message::ptr DecodeSyncNotification(const std::string& bytes);
// {"participants_ver", "streams_ver", "conference_ver", "group_list_ver", "group_ver"}.
sio::message::ptr SyncNotificationToSio(const signal_msg::SyncNotification& n);

}  // namespace zuv::signal
