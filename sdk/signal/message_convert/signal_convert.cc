#include "sdk/signal/message_convert/signal_convert.h"

#include "media_engine/rtc_base/log.h"
#include "sdk/signal/message_convert/convert_frame.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/progress_convert.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"
#include "sdk/signal/message_convert/stream_convert.h"
#include "sdk/signal/message_convert/sync_convert.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

sio::message::ptr DecodeDropNotification(const std::string& bytes) {
  signal_msg::DropNotification n;
  if (!ParseWire(bytes, &n)) return nullptr;
  message::ptr object = MakeObject();
  Set(object, "tid", MakeString(n.tid()));
  Set(object, "trace-id", MakeString(n.trace_id()));
  Set(object, "code", MakeInt(n.code()));
  Set(object, "reason", MakeString(n.reason()));
  return object;
}

sio::message::ptr DecodeConferenceNotification(const std::string& bytes) {
  signal_msg::ConferenceNotification n;
  if (!ParseWire(bytes, &n)) return nullptr;
  return ConferenceNotificationToSio(n);
}

sio::message::ptr DecodeGroupChangeLog(const std::string& bytes) {
  signal_msg::GroupChangeLog log;
  if (!ParseWire(bytes, &log)) return nullptr;
  return GroupChangeLogToSio(log);
}

sio::message::ptr DecodeGroupListChangeLog(const std::string& bytes) {
  signal_msg::GroupListChangeLog log;
  if (!ParseWire(bytes, &log)) return nullptr;
  return GroupListChangeLogToSio(log);
}

sio::message::ptr DecodeBatchNotification(const std::string& bytes) {
  using Item = signal_msg::NotificationItem;
  signal_msg::BatchNotification batch;
  if (!ParseWire(bytes, &batch)) return nullptr;
  message::ptr result = MakeObject();
  message::ptr items = MakeArray();
  for (const Item& item : batch.notifications()) {
    message::ptr object = MakeObject();
    Set(object, "event", MakeString(item.event()));
    message::ptr inner;
    switch (item.notification_case()) {
      case Item::kStreamNotification:
        inner = StreamNotificationToSio(item.stream_notification());
        break;
      case Item::kParticipantNotification:
        inner = ParticipantNotificationToSio(item.participant_notification());
        break;
      case Item::kServerFailoverNotification:
        inner = ServerFailoverNotificationToSio(item.server_failover_notification());
        break;
      case Item::kProgressNotification:
        inner = ProgressNotificationToSio(item.progress_notification());
        break;
      case Item::kSyncNotification:
        inner = SyncNotificationToSio(item.sync_notification());
        break;
      case Item::kConferenceNotification:
        inner = ConferenceNotificationToSio(item.conference_notification());
        break;
      case Item::kGroupChangeLog:
        inner = GroupChangeLogToSio(item.group_change_log());
        break;
      case Item::kGroupListChangeLog:
        inner = GroupListChangeLogToSio(item.group_list_change_log());
        break;
      case Item::NOTIFICATION_NOT_SET:
        VELA_LOG(ERROR) << "No inner notification";
        break;
    }
    if (inner) Set(object, "notification", inner);
    Append(items, object);
  }
  Set(result, "notifications", items);
  return result;
}

sio::message::ptr ConferenceNotificationToSio(const signal_msg::ConferenceNotification& n) {
  message::ptr object = MakeObject();
  Set(object, "action", MakeString(n.action()));
  Set(object, "id", MakeString(n.id()));
  Set(object, "ver", MakeInt(n.ver()));
  Set(object, "properties", JsonTextToSioMessage(n.properties_json_str()));
  return object;
}

sio::message::ptr GroupChangeLogToSio(const signal_msg::GroupChangeLog& log) {
  message::ptr object = MakeObject();
  Set(object, "id", MakeString(log.id()));
  Set(object, "type", MakeInt(log.type()));
  Set(object, "ver", MakeInt(log.ver()));
  if (log.type() == signal_msg::OPT_TYPE_ADD) {
    Set(object, "group_info", GroupInfoToSio(log.group_info()));
  } else if (log.type() == signal_msg::OPT_TYPE_UPDATE) {
    Set(object, "update_opt", GroupUpdateOptToSio(log.update_opt()));
  }
  if (log.has_msg_id()) Set(object, "msg_id", MakeString(log.msg_id()));
  return object;
}

sio::message::ptr GroupListChangeLogToSio(const signal_msg::GroupListChangeLog& log) {
  message::ptr object = MakeObject();
  Set(object, "ver", MakeInt(log.ver()));
  if (log.type() == signal_msg::OPT_TYPE_UPDATE) {
    Set(object, "type", MakeInt(signal_msg::OPT_TYPE_UPDATE));
    message::ptr opt = MakeObject();
    Set(opt, "update_action", MakeInt(log.update_opt().update_action()));
    Set(opt, "id", MakeString(log.update_opt().id()));
    Set(object, "update_opt", opt);
  }
  if (log.has_msg_id()) Set(object, "msg_id", MakeString(log.msg_id()));
  return object;
}

}  // namespace zuv::signal
