#include "object_storage/model/live_channel_results.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "object_storage/model/bucket_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
using tinyxml2::XMLElement;

// strtoull: blanks and a sign accepted, a negative number negated in
// unsigned arithmetic, too large gives the largest value.
void LiveUInt64(const XMLElement* parent, const char* name, uint64_t& field) {
  if (const char* t = BucketXml::ChildText(parent, name)) field = std::strtoull(t, nullptr, 10);
}

void LiveUInt32(const XMLElement* parent, const char* name, uint32_t& field) {
  if (const char* t = BucketXml::ChildText(parent, name)) field = static_cast<uint32_t>(std::strtoull(t, nullptr, 10));
}

void LiveStatus(const XMLElement* parent, const char* name, LiveChannelStatus& field) {
  if (const char* t = BucketXml::ChildText(parent, name)) field = ToLiveChannelStatusType(t);
}

// A leading decimal integer decides; otherwise only the exact word "true".
void LiveFlag(const XMLElement* parent, const char* name, bool& field) {
  const char* t = BucketXml::ChildText(parent, name);
  if (!t) return;
  int value = 0;
  field = std::sscanf(t, "%d", &value) == 1 ? value != 0 : std::strcmp(t, "true") == 0;
}

// The first "Url" under the first `list` child.
std::string FirstUrl(const XMLElement* parent, const char* list) {
  const char* t = BucketXml::ChildText(parent->FirstChildElement(list), "Url");
  return t ? t : "";
}

template <typename Result>
void ReadBody(Result& result, const IOStreamPtr& body) {
  std::string text;
  if (ReadStreamText(body, text)) result = text;
}
}  // namespace

PutLiveChannelResult::PutLiveChannelResult(const std::string& text) { *this = text; }
PutLiveChannelResult::PutLiveChannelResult(const IOStreamPtr& body) { ReadBody(*this, body); }

// Every well-formed document counts as read; only the expected root gives URLs.
PutLiveChannelResult& PutLiveChannelResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return *this;
  parse_done_ = true;
  const XMLElement* root = doc.RootElement();
  if (!root || std::strncmp(root->Name(), "CreateLiveChannelResult", 23) != 0) return *this;
  if (const XMLElement* urls = root->FirstChildElement("PublishUrls")) {
    if (const XMLElement* url = urls->FirstChildElement("Url")) publish_url_ = url->GetText() ? url->GetText() : "";
  }
  if (const XMLElement* urls = root->FirstChildElement("PlayUrls")) {
    if (const XMLElement* url = urls->FirstChildElement("Url")) play_url_ = url->GetText() ? url->GetText() : "";
  }
  return *this;
}

GetLiveChannelHistoryResult::GetLiveChannelHistoryResult(const std::string& text) { *this = text; }
GetLiveChannelHistoryResult::GetLiveChannelHistoryResult(const IOStreamPtr& body) { ReadBody(*this, body); }

GetLiveChannelHistoryResult& GetLiveChannelHistoryResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const XMLElement* root = BucketXml::AcceptedRoot(doc, text, "LiveChannelHistory");
  if (!root) return *this;
  for (const XMLElement* e = root->FirstChildElement("LiveRecord"); e; e = e->NextSiblingElement("LiveRecord")) {
    LiveRecord record;
    BucketXml::ReadText(e, "StartTime", record.start_time);
    BucketXml::ReadText(e, "EndTime", record.end_time);
    BucketXml::ReadText(e, "RemoteAddr", record.remote_addr);
    records_.push_back(std::move(record));
  }
  parse_done_ = true;
  return *this;
}

GetLiveChannelInfoResult::GetLiveChannelInfoResult(const std::string& text) { *this = text; }
GetLiveChannelInfoResult::GetLiveChannelInfoResult(const IOStreamPtr& body) { ReadBody(*this, body); }

GetLiveChannelInfoResult& GetLiveChannelInfoResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const XMLElement* root = BucketXml::AcceptedRoot(doc, text, "LiveChannelConfiguration");
  if (!root) return *this;
  BucketXml::ReadText(root, "Description", description_);
  LiveStatus(root, "Status", status_);
  if (const XMLElement* target = root->FirstChildElement("Target")) {
    BucketXml::ReadText(target, "Type", channel_type_);
    LiveUInt64(target, "FragDuration", frag_duration_);
    LiveUInt64(target, "FragCount", frag_count_);
    BucketXml::ReadText(target, "PlaylistName", playlist_name_);
  }
  parse_done_ = true;
  return *this;
}

GetLiveChannelStatResult::GetLiveChannelStatResult(const std::string& text) { *this = text; }
GetLiveChannelStatResult::GetLiveChannelStatResult(const IOStreamPtr& body) { ReadBody(*this, body); }

GetLiveChannelStatResult& GetLiveChannelStatResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const XMLElement* root = BucketXml::AcceptedRoot(doc, text, "LiveChannelStat");
  if (!root) return *this;
  LiveStatus(root, "Status", status_);
  BucketXml::ReadText(root, "ConnectedTime", connected_time_);
  BucketXml::ReadText(root, "RemoteAddr", remote_addr_);
  if (const XMLElement* video = root->FirstChildElement("Video")) {
    LiveUInt32(video, "Width", width_);
    LiveUInt32(video, "Height", height_);
    LiveUInt64(video, "FrameRate", frame_rate_);
    LiveUInt64(video, "Bandwidth", video_bandwidth_);
    BucketXml::ReadText(video, "Codec", video_codec_);
  }
  if (const XMLElement* audio = root->FirstChildElement("Audio")) {
    LiveUInt64(audio, "Bandwidth", audio_bandwidth_);
    LiveUInt64(audio, "SampleRate", sample_rate_);
    BucketXml::ReadText(audio, "Codec", audio_codec_);
  }
  parse_done_ = true;
  return *this;
}

GetVodPlaylistResult::GetVodPlaylistResult(const std::string& text) : playlist_(text) { parse_done_ = true; }

GetVodPlaylistResult::GetVodPlaylistResult(const IOStreamPtr& body) {
  ReadStreamText(body, playlist_);
  parse_done_ = true;
}

ListLiveChannelResult::ListLiveChannelResult(const std::string& text) { *this = text; }
ListLiveChannelResult::ListLiveChannelResult(const IOStreamPtr& body) { ReadBody(*this, body); }

ListLiveChannelResult& ListLiveChannelResult::operator=(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const XMLElement* root = BucketXml::AcceptedRoot(doc, text, "ListLiveChannelResult");
  if (!root) return *this;
  BucketXml::ReadText(root, "Prefix", prefix_);
  BucketXml::ReadText(root, "Marker", marker_);
  BucketXml::ReadText(root, "NextMarker", next_marker_);
  LiveUInt32(root, "MaxKeys", max_keys_);
  LiveFlag(root, "IsTruncated", truncated_);
  for (const XMLElement* e = root->FirstChildElement("LiveChannel"); e; e = e->NextSiblingElement("LiveChannel")) {
    LiveChannelSummary summary;
    BucketXml::ReadText(e, "Name", summary.name);
    BucketXml::ReadText(e, "Description", summary.description);
    BucketXml::ReadText(e, "Status", summary.status);
    BucketXml::ReadText(e, "LastModified", summary.last_modified);
    summary.publish_url = FirstUrl(e, "PublishUrls");
    summary.play_url = FirstUrl(e, "PlayUrls");
    channels_.push_back(std::move(summary));
  }
  parse_done_ = true;
  return *this;
}

}  // namespace NimbusCloud::YORB
