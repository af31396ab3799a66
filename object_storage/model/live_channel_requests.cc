/*
 * Checks live-channel and playlist requests and turns them into query parameters and, for creating
 * a channel, an XML body. Each check runs a base class's check first and returns the first
 * non-zero code it meets; 0 means the request is valid. The parameter builders and the body writer
 * do not check anything themselves, so validation has to come before them. The playlist-creating
 * request also keeps its object key in step with the channel and playlist names.
 */
#include "object_storage/model/live_channel_requests.h"

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

// The empty value marks a sub-resource that is named but carries no value. Derived requests start
// from this map and add to it.
ParameterCollection LiveChannelSubResourceRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["live"] = "";
  return parameters;
}

PutLiveChannelRequest::PutLiveChannelRequest(const std::string& bucket, const std::string& channelName,
                                             const std::string& type)
    : LiveChannelSubResourceRequest(bucket, channelName), type_(type) {}

// The order of the checks decides which code a request with several faults reports.
int32_t PutLiveChannelRequest::Validate() const {
  if (int32_t code = LiveChannelRequest::Validate()) return code;
  if (status_ != LiveChannelStatus::Enabled && status_ != LiveChannelStatus::Disabled) return 101046;
  // Counts bytes, not characters: 128 pass and 129 fail, so text in a multi-byte encoding reaches
  // the limit sooner.
  if (description_.size() >= 129) return 101049;
  if (type_ != "HLS") return 101050;
  if (frag_duration_ < 1 || frag_duration_ > 100) return 101051;
  if (frag_count_ < 1 || frag_count_ > 100) return 101052;
  if (!IsValidPlayListName(playlist_)) return 101053;
  // The snapshot fields are examined only when a snapshot is asked for; otherwise their contents
  // cannot fail the request.
  if (snapshot_) {
    if (!IsValidBucketName(dest_bucket_)) return 101048;
    if (role_name_.empty() || notify_topic_.empty() || interval_ < 1 || interval_ > 100) return 101054;
  }
  return 0;
}

// Free text is escaped so that a character such as & cannot break the document.
std::string PutLiveChannelRequest::Payload() const {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LiveChannelConfiguration>\n";
  s += "<Description>" + XmlEscape(description_) + "</Description>\n";
  s += std::string("<Status>") + ToLiveChannelStatusName(status_) + "</Status>\n";
  s += "<Target>\n<Type>" + XmlEscape(type_) + "</Type>\n";
  s += "<FragDuration>" + std::to_string(frag_duration_) + "</FragDuration>\n";
  s += "<FragCount>" + std::to_string(frag_count_) + "</FragCount>\n";
  s += "<PlaylistName>" + XmlEscape(playlist_) + "</PlaylistName>\n</Target>\n";
  // Left out entirely when no snapshot is wanted, matching the condition in Validate.
  if (snapshot_) {
    s += "<Snapshot>\n<RoleName>" + XmlEscape(role_name_) + "</RoleName>\n";
    s += "<DestBucket>" + XmlEscape(dest_bucket_) + "</DestBucket>\n";
    s += "<NotifyTopic>" + XmlEscape(notify_topic_) + "</NotifyTopic>\n";
    s += "<Interval>" + std::to_string(interval_) + "</Interval>\n</Snapshot>\n";
  }
  s += "</LiveChannelConfiguration>\n";
  return s;
}

int32_t PutLiveChannelStatusRequest::Validate() const {
  if (int32_t code = LiveChannelRequest::Validate()) return code;
  return status_ == LiveChannelStatus::Enabled || status_ == LiveChannelStatus::Disabled ? 0 : 101046;
}

ParameterCollection PutLiveChannelStatusRequest::ExtraParameters() const {
  ParameterCollection parameters = LiveChannelSubResourceRequest::ExtraParameters();
  parameters["status"] = ToLiveChannelStatusName(status_);
  return parameters;
}

// Differs from the history request only in the value of comp.
ParameterCollection GetLiveChannelStatRequest::ExtraParameters() const {
  ParameterCollection parameters = LiveChannelSubResourceRequest::ExtraParameters();
  parameters["comp"] = "stat";
  return parameters;
}

ParameterCollection GetLiveChannelHistoryRequest::ExtraParameters() const {
  ParameterCollection parameters = LiveChannelSubResourceRequest::ExtraParameters();
  parameters["comp"] = "history";
  return parameters;
}

// The window may be at most 86400 seconds: from 1000, an end of 87400 passes and 87401 fails.
// Testing the order first keeps the unsigned subtraction from wrapping.
int32_t VodPlaylistRequest::Validate() const {
  if (int32_t code = LiveChannelRequest::Validate()) return code;
  return end_ > start_ && end_ - start_ <= 24 * 60 * 60 ? 0 : 101055;
}

ParameterCollection VodPlaylistRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["vod"] = "";
  parameters["startTime"] = std::to_string(start_);
  parameters["endTime"] = std::to_string(end_);
  return parameters;
}

// The key joins both names, so channel "ch" and playlist "a.m3u8" give "ch/a.m3u8".
PostVodPlaylistRequest::PostVodPlaylistRequest(const std::string& bucket, const std::string& channelName,
                                               const std::string& playList, uint64_t startTime, uint64_t endTime)
    : VodPlaylistRequest(bucket, channelName, startTime, endTime), playlist_(playList) {
  setKeyName(channelName + "/" + playList);
}

// The key is rebuilt after the base call, so the joined form is the one that stays.
void PostVodPlaylistRequest::setChannelName(const std::string& name) {
  LiveChannelRequest::setChannelName(name);
  setKeyName(name + "/" + playlist_);
}

void PostVodPlaylistRequest::setPlayList(const std::string& playList) {
  playlist_ = playList;
  setKeyName(ChannelName() + "/" + playlist_);
}

// The channel is checked ahead of the playlist name so that its fault is reported first; the last
// call repeats that check and adds the time window.
int32_t PostVodPlaylistRequest::Validate() const {
  if (int32_t code = LiveChannelRequest::Validate()) return code;
  if (!IsValidPlayListName(playlist_)) return 101053;
  return VodPlaylistRequest::Validate();
}

// An unset limit is accepted whatever the field holds.
int32_t ListLiveChannelRequest::Validate() const {
  if (int32_t code = YorbBucketRequest::Validate()) return code;
  return !max_keys_set_ || (max_keys_ >= 1 && max_keys_ <= 1000) ? 0 : 101056;
}

// Presence follows the set flags, not the values, so a prefix explicitly set to empty is still
// sent.
ParameterCollection ListLiveChannelRequest::ExtraParameters() const {
  ParameterCollection parameters;
  parameters["live"] = "";
  if (prefix_set_) parameters["prefix"] = prefix_;
  if (marker_set_) parameters["marker"] = marker_;
  if (max_keys_set_) parameters["max-keys"] = std::to_string(max_keys_);
  return parameters;
}

}  // namespace NimbusCloud::YORB
