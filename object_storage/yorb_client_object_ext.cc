// Facade forms of the object extras, select and live-channel operations.
#include "object_storage/yorb_client.h"

namespace NimbusCloud::YORB {

// As with the other forms here, client_ must be set; it is dereferenced without a test.
GetObjectAclOutcome YorbClient::GetObjectAcl(const GetObjectAclRequest& request) const {
  return client_->GetObjectAcl(request);
}
SetObjectAclOutcome YorbClient::SetObjectAcl(const SetObjectAclRequest& request) const {
  return client_->SetObjectAcl(request);
}
GetSymlinkOutcome YorbClient::GetSymlink(const GetSymlinkRequest& request) const {
  return client_->GetSymlink(request);
}
CreateSymlinkOutcome YorbClient::CreateSymlink(const CreateSymlinkRequest& request) const {
  return client_->CreateSymlink(request);
}
RestoreObjectOutcome YorbClient::RestoreObject(const RestoreObjectRequest& request) const {
  return client_->RestoreObject(request);
}
// Short form for a restore with no days or tier chosen. It builds the request from bucket and key
// alone, and such a request is sent without a body. The temporary lives until the implementation
// returns, which is long enough because the exchange is finished by then.
RestoreObjectOutcome YorbClient::RestoreObject(const std::string& bucket, const std::string& key) const {
  return client_->RestoreObject(RestoreObjectRequest(bucket, key));
}
// A tagging that breaks the model's rules, for example one with eleven tags, comes back as
// ValidateError without a request being sent.
SetObjectTaggingOutcome YorbClient::SetObjectTagging(const SetObjectTaggingRequest& request) const {
  return client_->SetObjectTagging(request);
}
DeleteObjectTaggingOutcome YorbClient::DeleteObjectTagging(const DeleteObjectTaggingRequest& request) const {
  return client_->DeleteObjectTagging(request);
}
GetObjectTaggingOutcome YorbClient::GetObjectTagging(const GetObjectTaggingRequest& request) const {
  return client_->GetObjectTagging(request);
}
// The outcome is that of a plain download, so callers handle processed content and stored content
// alike.
GetObjectOutcome YorbClient::ProcessObject(const ProcessObjectRequest& request) const {
  return client_->ProcessObject(request);
}
// The caller's own request object has to be passed on, not a copy: the implementation closes the
// select stream on it, and the caller can ask the same object for its status afterwards.
GetObjectOutcome YorbClient::SelectObject(const SelectObjectRequest& request) const {
  return client_->SelectObject(request);
}
// Unlike SelectObject, this yields a summary of the data and not the selected rows.
CreateSelectObjectMetaOutcome YorbClient::CreateSelectObjectMeta(const CreateSelectObjectMetaRequest& request) const {
  return client_->CreateSelectObjectMeta(request);
}

// Changes only the status of an existing channel; the form below is the one that creates a channel
// with its settings.
PutLiveChannelStatusOutcome YorbClient::PutLiveChannelStatus(const PutLiveChannelStatusRequest& request) const {
  return client_->PutLiveChannelStatus(request);
}
PutLiveChannelOutcome YorbClient::PutLiveChannel(const PutLiveChannelRequest& request) const {
  return client_->PutLiveChannel(request);
}
PostVodPlaylistOutcome YorbClient::PostVodPlaylist(const PostVodPlaylistRequest& request) const {
  return client_->PostVodPlaylist(request);
}
// The text is returned without a parse check, so success here means that the exchange succeeded,
// not that the playlist is well formed.
GetVodPlaylistOutcome YorbClient::GetVodPlaylist(const GetVodPlaylistRequest& request) const {
  return client_->GetVodPlaylist(request);
}
GetLiveChannelStatOutcome YorbClient::GetLiveChannelStat(const GetLiveChannelStatRequest& request) const {
  return client_->GetLiveChannelStat(request);
}
GetLiveChannelInfoOutcome YorbClient::GetLiveChannelInfo(const GetLiveChannelInfoRequest& request) const {
  return client_->GetLiveChannelInfo(request);
}
GetLiveChannelHistoryOutcome YorbClient::GetLiveChannelHistory(const GetLiveChannelHistoryRequest& request) const {
  return client_->GetLiveChannelHistory(request);
}
// Returns one page. To go on, the caller copies NextMarker into the request's marker while
// IsTruncated is true.
ListLiveChannelOutcome YorbClient::ListLiveChannel(const ListLiveChannelRequest& request) const {
  return client_->ListLiveChannel(request);
}
DeleteLiveChannelOutcome YorbClient::DeleteLiveChannel(const DeleteLiveChannelRequest& request) const {
  return client_->DeleteLiveChannel(request);
}

}  // namespace NimbusCloud::YORB
