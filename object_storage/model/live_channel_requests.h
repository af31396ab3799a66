// Requests of the live-channel operations: creation and its configuration,
// status, queries, VOD playlists, listing and deletion.
#pragma once

#include <cstdint>
#include <string>

#include "object_storage/model/enums.h"
#include "object_storage/model/yorb_request.h"

namespace NimbusCloud::YORB {

// The query key "live" (signed) that every channel request but the VOD ones
// sends, plus the sub-resource keys of the kind.
class LiveChannelSubResourceRequest : public LiveChannelRequest {
 public:
  using LiveChannelRequest::LiveChannelRequest;

 protected:
  ParameterCollection ExtraParameters() const override;
};

class PutLiveChannelRequest : public LiveChannelSubResourceRequest {
 public:
  PutLiveChannelRequest(const std::string& bucket, const std::string& channelName, const std::string& type = "HLS");
  void setChannelType(const std::string& type) { type_ = type; }
  const std::string& ChannelType() const { return type_; }
  void setDescription(const std::string& v) { description_ = v; }
  const std::string& Description() const { return description_; }
  void setStatus(LiveChannelStatus status) { status_ = status; }
  LiveChannelStatus Status() const { return status_; }
  void setPlayListName(const std::string& v) { playlist_ = v; }
  const std::string& PlayListName() const { return playlist_; }
  void setFragDuration(uint64_t v) { frag_duration_ = v; }
  uint64_t FragDuration() const { return frag_duration_; }
  void setFragCount(uint64_t v) { frag_count_ = v; }
  uint64_t FragCount() const { return frag_count_; }
  void setRoleName(const std::string& v) { role_name_ = v; snapshot_ = true; }
  void setDestBucket(const std::string& v) { dest_bucket_ = v; snapshot_ = true; }
  void setNotifyTopic(const std::string& v) { notify_topic_ = v; snapshot_ = true; }
  void setInterval(uint64_t v) { interval_ = v; snapshot_ = true; }
  bool hasSnapshot() const { return snapshot_; }
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;

 private:
  std::string type_;
  std::string description_;
  LiveChannelStatus status_ = LiveChannelStatus::Enabled;
  std::string playlist_ = "playlist.m3u8";
  uint64_t frag_duration_ = 5;
  uint64_t frag_count_ = 3;
  bool snapshot_ = false;
  std::string role_name_;
  std::string dest_bucket_;
  std::string notify_topic_;
  uint64_t interval_ = 0;
};

class PutLiveChannelStatusRequest : public LiveChannelSubResourceRequest {
 public:
  PutLiveChannelStatusRequest(const std::string& bucket, const std::string& channelName,
                              LiveChannelStatus status = LiveChannelStatus::Enabled)
      : LiveChannelSubResourceRequest(bucket, channelName), status_(status) {}
  void setStatus(LiveChannelStatus status) { status_ = status; }
  LiveChannelStatus Status() const { return status_; }
  // Only enabled and disabled can be set (101046).
  int32_t Validate() const override;

 protected:
  ParameterCollection ExtraParameters() const override;

 private:
  LiveChannelStatus status_;
};

class GetLiveChannelInfoRequest : public LiveChannelSubResourceRequest {
 public:
  using LiveChannelSubResourceRequest::LiveChannelSubResourceRequest;
};

class DeleteLiveChannelRequest : public LiveChannelSubResourceRequest {
 public:
  using LiveChannelSubResourceRequest::LiveChannelSubResourceRequest;
};

class GetLiveChannelStatRequest : public LiveChannelSubResourceRequest {
 public:
  using LiveChannelSubResourceRequest::LiveChannelSubResourceRequest;

 protected:
  ParameterCollection ExtraParameters() const override;
};

class GetLiveChannelHistoryRequest : public LiveChannelSubResourceRequest {
 public:
  using LiveChannelSubResourceRequest::LiveChannelSubResourceRequest;

 protected:
  ParameterCollection ExtraParameters() const override;
};

// A playlist of what the channel recorded between two times (seconds since
// 1970): later than the start and at most a day after it (101055).
class VodPlaylistRequest : public LiveChannelRequest {
 public:
  VodPlaylistRequest(const std::string& bucket, const std::string& channelName, uint64_t startTime,
                     uint64_t endTime)
      : LiveChannelRequest(bucket, channelName), start_(startTime), end_(endTime) {}
  void setStartTime(uint64_t v) { start_ = v; }
  uint64_t StartTime() const { return start_; }
  void setEndTime(uint64_t v) { end_ = v; }
  uint64_t EndTime() const { return end_; }
  int32_t Validate() const override;

 protected:
  ParameterCollection ExtraParameters() const override;

 private:
  uint64_t start_;
  uint64_t end_;
};

// Writes the playlist as the object "<channel>/<playlist>".
class PostVodPlaylistRequest : public VodPlaylistRequest {
 public:
  PostVodPlaylistRequest(const std::string& bucket, const std::string& channelName, const std::string& playList,
                         uint64_t startTime, uint64_t endTime);
  void setChannelName(const std::string& name);
  void setPlayList(const std::string& playList);
  const std::string& PlayList() const { return playlist_; }
  int32_t Validate() const override;

 private:
  std::string playlist_;
};

class GetVodPlaylistRequest : public VodPlaylistRequest {
 public:
  using VodPlaylistRequest::VodPlaylistRequest;
};

class ListLiveChannelRequest : public YorbBucketRequest {
 public:
  explicit ListLiveChannelRequest(const std::string& bucket) : YorbBucketRequest(bucket) {}
  void setPrefix(const std::string& v) { prefix_ = v; prefix_set_ = true; }
  void setMarker(const std::string& v) { marker_ = v; marker_set_ = true; }
  // 1 to 1000 (101056); the service answers 100 when none is sent.
  void setMaxKeys(uint32_t v) { max_keys_ = v; max_keys_set_ = true; }
  int32_t Validate() const override;

 protected:
  ParameterCollection ExtraParameters() const override;

 private:
  std::string prefix_;
  std::string marker_;
  uint32_t max_keys_ = 100;
  bool prefix_set_ = false;
  bool marker_set_ = false;
  bool max_keys_set_ = false;
};

}  // namespace NimbusCloud::YORB
