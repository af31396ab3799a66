// Notifications "drop", "conference", "group", "group-list" and
// "batch-notify". A notification yields the same tree alone or in a batch.
#pragma once

#include <string>

#include "proto/signal_group.pb.h"
#include "proto/signal_response.pb.h"
#include "sio_client/sio_message.h"

namespace zuv::signal {

// {"tid", "trace-id", "code", "reason"}.
sio::message::ptr DecodeDropNotification(const std::string& bytes);
sio::message::ptr DecodeConferenceNotification(const std::string& bytes);
sio::message::ptr DecodeGroupChangeLog(const std::string& bytes);
sio::message::ptr DecodeGroupListChangeLog(const std::string& bytes);
// {"notifications": [{"event", "notification"}...]}; an item without an inner
// notification keeps "event" alone and is logged as an error.
sio::message::ptr DecodeBatchNotification(const std::string& bytes);

// {"action", "id", "ver", "properties"}.
sio::message::ptr ConferenceNotificationToSio(const signal_msg::ConferenceNotification& n);
// {"id", "type", "ver"}, "group_info" for an add, "update_opt" for an update,
// "msg_id" when present.
sio::message::ptr GroupChangeLogToSio(const signal_msg::GroupChangeLog& log);
// {"ver"}, "type" and "update_opt" for an update, "msg_id" when present.
sio::message::ptr GroupListChangeLogToSio(const signal_msg::GroupListChangeLog& log);

}  // namespace zuv::signal
