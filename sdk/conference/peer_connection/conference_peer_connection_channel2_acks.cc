#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"

#include <algorithm>

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_internal.h"

namespace zuv::conference {
namespace {

// The texts of one decoder: warnings A, C, E (E may be empty: nothing is
// logged) and the failure texts B, D, F.
struct AckTexts {
  const char* bad_flag_log;
  const char* bad_flag;
  const char* bad_global_log;
  const char* bad_global;
  const char* bad_detail_log;
  const char* bad_detail;
};

const AckTexts& TextsOf(BatchAckKind kind) {
  static const AckTexts kUnpublishStreams{
      "Ignore invalid unpublish ack.",
      "Received unknown message from server - OnBatchUnpublishAck: bad flag",
      "Ignore erizo message without globalStatus.",
      "Received unknown message from server - OnBatchUnpublishAck: bad globalStatus section",
      "Ignore erizo message without detailStatus",
      "Received unknown message from server - OnBatchUnpublishAck: bad detailStatus section"};
  static const AckTexts kUnpublishTracks{
      "Ignore invalid unpublish ack.",
      "Received unknown message from server - OnBatchUnPublishTrackAck: bad flag",
      "Ignore erizo message without globalStatus.",
      "Received unknown message from server - OnBatchUnPublishTrackAck: bad globalStatus section",
      "Ignore erizo message without detailStatus",
      "Received unknown message from server - OnBatchUnPublishTrackAck: bad detailStatus section"};
  static const AckTexts kUnsubscribe{
      "Ignore invalid unsubscribe ack.",
      "Received unknown message from server - DecodeUnsubMessageTrack: bad flag",
      "Ignore erizo message without globalStatus.",
      "Received unknown message from server - DecodeUnsubMessageTrack: bad globalStatus section",
      "Ignore erizo message without detailStatus.",
      "Received unknown message from server - DecodeUnsubMessageTrack: bad detailStatus section"};
  static const AckTexts kPublish{
      "Ignore invalid publish ack.",
      "Received unknown message from server - DecodeBatchPublishAckMessage: bad flag",
      "Ignore erizo message without globalStatus.",
      "Received unknown message from server - DecodeBatchPublishAckMessage: bad globalStatus section",
      "",
      "Ack for batch publish is not expected."};
  static const AckTexts kSubscribe{
      "Ignore invalid subscribe ack",
      "Received unknown message from server - DecodeBatchSubscribeAckMessage: bad flag",
      "Ignore erizo message without globalStatus",
      "Received unknown message from server - DecodeBatchSubscribeAckMessage: bad globalStatus section",
      "",
      "Ack for batch subscribe is not expected."};
  switch (kind) {
    case BatchAckKind::kUnpublishStreams:
      return kUnpublishStreams;
    case BatchAckKind::kUnpublishTracks:
      return kUnpublishTracks;
    case BatchAckKind::kUnsubscribe:
      return kUnsubscribe;
    case BatchAckKind::kPublish:
      return kPublish;
    case BatchAckKind::kSubscribe:
      break;
  }
  return kSubscribe;
}

// One entry, or false when it is not well formed.
bool DecodeEntry(const sio::message::ptr& element, bool with_origin, DetailStatus& out) {
  if (!element || element->get_flag() != sio::message::flag_object) return false;
  if (!GetStringField(element, "id", out.id) || !GetStringField(element, "msg", out.msg)) return false;
  const sio::message::ptr code = MemberOf(element, "code");
  if (!code || code->get_flag() != sio::message::flag_integer) return false;
  out.code = code->get_int();
  if (with_origin) {
    const sio::message::ptr origin = MemberOf(element, "origin");
    if (!origin || origin->get_flag() != sio::message::flag_object) return false;
    if (!GetStringField(origin, "type", out.origin_type) || !GetStringField(origin, "id", out.origin_id)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool GetStringField(const sio::message::ptr& message, const char* key, std::string& out) {
  const sio::message::ptr value = MemberOf(message, key);
  if (!value || value->get_flag() != sio::message::flag_string) return false;
  out = value->get_string();
  return true;
}

void DecodeDetailStatus(const sio::message::ptr& array,
                        std::vector<DetailStatus>& list,
                        bool with_origin,
                        const void* owner) {
  const auto& elements = array->get_vector();
  const size_t count = std::min(elements.size(), kMaxDetailStatusEntries);
  if (elements.size() > count) {
    VELA_LOG(WARNING) << LogPrefix(owner) << "detailStatus holds " << elements.size() << " entries, reading the first "
                      << count;
  }
  list.reserve(list.size() + count);
  for (size_t i = 0; i < count; ++i) {
    DetailStatus status;
    if (DecodeEntry(elements[i], with_origin, status)) list.push_back(std::move(status));
  }
}

BatchAck DecodeBatchAck(BatchAckKind kind, const sio::message::ptr& ack, const void* owner) {
  const AckTexts& texts = TextsOf(kind);
  BatchAck result;
  auto fail = [&](const char* log, const char* text) {
    if (*log) VELA_LOG(WARNING) << LogPrefix(owner) << log;
    result.error_type = kAckMalformed;
    result.error_text = text;
    return result;
  };
  if (!ack || ack->get_flag() != sio::message::flag_object) return fail(texts.bad_flag_log, texts.bad_flag);
  std::string global_status;
  if (!GetStringField(ack, "globalStatus", global_status)) return fail(texts.bad_global_log, texts.bad_global);
  const sio::message::ptr detail = MemberOf(ack, "detailStatus");
  if (!detail || detail->get_flag() != sio::message::flag_array) {
    return fail(texts.bad_detail_log, texts.bad_detail);
  }
  result.ok = true;
  const bool with_origin = kind == BatchAckKind::kPublish || kind == BatchAckKind::kSubscribe;
  DecodeDetailStatus(detail, result.entries, with_origin, owner);
  if (kind == BatchAckKind::kPublish) {
    for (DetailStatus& status : result.entries) {
      (status.origin_type == "audio" ? result.audio : result.video).push_back(std::move(status));
    }
    result.entries.clear();
  }
  return result;
}

bool IsDetailStatusSuccess(const DetailStatus& status) {
  return status.code == 0 || status.msg == "ok";
}

StreamItemTracks::StreamItemTracks(const std::vector<StreamPublishItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].stream) continue;
    auto media = items[i].stream->MediaStream();
    if (!media) continue;
    // A track's id needs no hop; its stream's lists do.
    for (const auto& track : media->GetAudioTracks()) {
      if (track) audio_.emplace(track->id(), i);
    }
    for (const auto& track : media->GetVideoTracks()) {
      if (track) video_.emplace(track->id(), i);
    }
  }
}

std::optional<size_t> StreamItemTracks::Find(bool audio, const std::string& track_id) const {
  const auto& tracks = audio ? audio_ : video_;
  const auto found = tracks.find(track_id);
  if (found == tracks.end()) return std::nullopt;
  return found->second;
}

std::optional<size_t> FindTrackItem(const std::vector<TrackPublishItem>& items,
                                    int32_t kind,
                                    const std::string& track_id) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].stream && items[i].track_kind == kind && items[i].track_id == track_id) return i;
  }
  return std::nullopt;
}

PublishedTrack* FindPublishedTrack(TrackPublicationRecord& record, const std::string& track_id, uint32_t request_id) {
  for (PublishedTrack& track : record.tracks) {
    if (track.track_id == track_id && track.request_id == request_id) return &track;
  }
  return nullptr;
}

std::string TrackSuccessGroupKey(const TrackPublishItem& item, const std::string& track_id) {
  return item.group_by_stream && item.stream ? item.stream->Id() : track_id;
}

}  // namespace zuv::conference
