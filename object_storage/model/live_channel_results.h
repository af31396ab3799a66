// Results of the live-channel operations: creation URLs, configuration,
// state, push history, VOD playlist text and the channel listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "object_storage/model/enums.h"
#include "object_storage/model/outcome.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

class PutLiveChannelResult : public YorbResult {
 public:
  PutLiveChannelResult() = default;
  explicit PutLiveChannelResult(const std::string& text);
  explicit PutLiveChannelResult(const IOStreamPtr& body);
  PutLiveChannelResult& operator=(const std::string& text);
  const std::string& PublishUrl() const { return publish_url_; }
  const std::string& PlayUrl() const { return play_url_; }

 private:
  std::string publish_url_;
  std::string play_url_;
};

class LiveRecord {
 public:
  const std::string& StartTime() const { return start_time; }
  const std::string& EndTime() const { return end_time; }
  const std::string& RemoteAddr() const { return remote_addr; }

  std::string start_time;
  std::string end_time;
  std::string remote_addr;
};
using LiveRecordVec = std::vector<LiveRecord>;

class GetLiveChannelHistoryResult : public YorbResult {
 public:
  GetLiveChannelHistoryResult() = default;
  explicit GetLiveChannelHistoryResult(const std::string& text);
  explicit GetLiveChannelHistoryResult(const IOStreamPtr& body);
  GetLiveChannelHistoryResult& operator=(const std::string& text);
  const LiveRecordVec& LiveRecordList() const { return records_; }

 private:
  LiveRecordVec records_;
};

// Status stays Unknown when the answer names none.
class GetLiveChannelInfoResult : public YorbResult {
 public:
  GetLiveChannelInfoResult() = default;
  explicit GetLiveChannelInfoResult(const std::string& text);
  explicit GetLiveChannelInfoResult(const IOStreamPtr& body);
  GetLiveChannelInfoResult& operator=(const std::string& text);
  const std::string& ChannelType() const { return channel_type_; }
  LiveChannelStatus Status() const { return status_; }
  const std::string& Description() const { return description_; }
  const std::string& PlaylistName() const { return playlist_name_; }
  uint64_t FragDuration() const { return frag_duration_; }
  uint64_t FragCount() const { return frag_count_; }

 private:
  std::string channel_type_;
  LiveChannelStatus status_ = LiveChannelStatus::Unknown;
  std::string description_;
  std::string playlist_name_;
  uint64_t frag_duration_ = 0;
  uint64_t frag_count_ = 0;
};

class GetLiveChannelStatResult : public YorbResult {
 public:
  GetLiveChannelStatResult() = default;
  explicit GetLiveChannelStatResult(const std::string& text);
  explicit GetLiveChannelStatResult(const IOStreamPtr& body);
  GetLiveChannelStatResult& operator=(const std::string& text);
  const std::string& ConnectedTime() const { return connected_time_; }
  LiveChannelStatus Status() const { return status_; }
  const std::string& RemoteAddr() const { return remote_addr_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint64_t FrameRate() const { return frame_rate_; }
  uint64_t VideoBandwidth() const { return video_bandwidth_; }
  const std::string& VideoCodec() const { return video_codec_; }
  uint64_t SampleRate() const { return sample_rate_; }
  uint64_t AudioBandwidth() const { return audio_bandwidth_; }
  const std::string& AudioCodec() const { return audio_codec_; }

 private:
  std::string connected_time_;
  LiveChannelStatus status_ = LiveChannelStatus::Unknown;
  std::string remote_addr_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t frame_rate_ = 0;
  uint64_t video_bandwidth_ = 0;
  std::string video_codec_;
  uint64_t sample_rate_ = 0;
  uint64_t audio_bandwidth_ = 0;
  std::string audio_codec_;
};

// The whole body, unchecked.
class GetVodPlaylistResult : public YorbResult {
 public:
  GetVodPlaylistResult() = default;
  explicit GetVodPlaylistResult(const std::string& text);
  explicit GetVodPlaylistResult(const IOStreamPtr& body);
  const std::string& Playlist() const { return playlist_; }

 private:
  std::string playlist_;
};

// One channel of a listing, every text as the service sent it.
class LiveChannelSummary {
 public:
  const std::string& Name() const { return name; }
  const std::string& Description() const { return description; }
  const std::string& Status() const { return status; }
  const std::string& LastModified() const { return last_modified; }
  const std::string& PublishUrl() const { return publish_url; }
  const std::string& PlayUrl() const { return play_url; }

  std::string name;
  std::string description;
  std::string status;
  std::string last_modified;
  std::string publish_url;
  std::string play_url;
};
using LiveChannelListInfo = std::vector<LiveChannelSummary>;

class ListLiveChannelResult : public YorbResult {
 public:
  ListLiveChannelResult() = default;
  explicit ListLiveChannelResult(const std::string& text);
  explicit ListLiveChannelResult(const IOStreamPtr& body);
  ListLiveChannelResult& operator=(const std::string& text);
  const std::string& Prefix() const { return prefix_; }
  const std::string& Marker() const { return marker_; }
  const std::string& NextMarker() const { return next_marker_; }
  const LiveChannelListInfo& LiveChannelList() const { return channels_; }
  uint32_t MaxKeys() const { return max_keys_; }
  bool IsTruncated() const { return truncated_; }

 private:
  std::string prefix_;
  std::string marker_;
  std::string next_marker_;
  LiveChannelListInfo channels_;
  uint32_t max_keys_ = 0;
  bool truncated_ = false;
};

using PutLiveChannelStatusOutcome = Outcome<YorbError, VoidResult>;
using PutLiveChannelOutcome = Outcome<YorbError, PutLiveChannelResult>;
using PostVodPlaylistOutcome = Outcome<YorbError, VoidResult>;
using GetVodPlaylistOutcome = Outcome<YorbError, GetVodPlaylistResult>;
using GetLiveChannelStatOutcome = Outcome<YorbError, GetLiveChannelStatResult>;
using GetLiveChannelInfoOutcome = Outcome<YorbError, GetLiveChannelInfoResult>;
using GetLiveChannelHistoryOutcome = Outcome<YorbError, GetLiveChannelHistoryResult>;
using ListLiveChannelOutcome = Outcome<YorbError, ListLiveChannelResult>;
using DeleteLiveChannelOutcome = Outcome<YorbError, VoidResult>;

}  // namespace NimbusCloud::YORB
