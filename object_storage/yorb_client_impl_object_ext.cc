// Object extras (ACL, symlinks, restore, tagging, processing, select and
// select meta) and the live-channel operations of the client implementation.
#include "object_storage/yorb_client_impl.h"

namespace NimbusCloud::YORB {

namespace {
// Answers read from headers alone (`Result(headers)`).
template <typename Result>
Outcome<YorbError, Result> ExtHeaderOutcome(const ServiceResultOutcome& outcome) {
  // The error is moved into the outcome type of the operation before any header is read, so Result
  // is built from a successful answer only.
  if (!outcome.isSuccess()) return Outcome<YorbError, Result>(outcome.error());
  // Result must be constructible from the header collection alone. No request id is set here, so a
  // result type that reports one has to take it from those headers.
  return Outcome<YorbError, Result>(Result(outcome.result().headerCollection()));
}

// Answers read from the body: the result takes the answer's request id, and
// one whose document was not read becomes the operation's own error.
template <typename Result>
Outcome<YorbError, Result> ExtBodyOutcome(const ServiceResultOutcome& outcome, const char* code, const char* message) {
  if (!outcome.isSuccess()) return Outcome<YorbError, Result>(outcome.error());
  Result result(outcome.result().payload());
  result.setRequestId(outcome.result().RequestId());
  // A null code switches the parse check off, and the message is then unused; GetVodPlaylist
  // relies on this. The test on code comes first, so ParseDone is not even called in that case,
  // though the result type must still have it for the template to compile.
  if (code && !result.ParseDone()) return Outcome<YorbError, Result>(YorbError(code, message));
  return Outcome<YorbError, Result>(std::move(result));
}

// Shared by the live-channel operations that answer with no document: setting a status, posting a
// playlist and deleting a channel.
Outcome<YorbError, VoidResult> ExtVoidOutcome(const ServiceResultOutcome& outcome) {
  if (!outcome.isSuccess()) return Outcome<YorbError, VoidResult>(outcome.error());
  VoidResult result;
  result.setRequestId(outcome.result().RequestId());
  return Outcome<YorbError, VoidResult>(std::move(result));
}

// Hands the body back as content without parsing it. Bucket and key are taken from the request, so
// the result names the object the caller asked for; any request derived from YorbObjectRequest
// will do.
GetObjectOutcome ExtContentOutcome(const ServiceResultOutcome& outcome, const YorbObjectRequest& request) {
  if (!outcome.isSuccess()) return GetObjectOutcome(outcome.error());
  // Only a reference into the outcome, which the caller keeps alive for the length of this call.
  const ServiceResult& r = outcome.result();
  return GetObjectOutcome(GetObjectResult(request.Bucket(), request.Key(), r.payload(), r.headerCollection()));
}
}  // namespace

// Does by hand what ExtBodyOutcome does, because this result is built from headers and body
// together while that helper passes the payload alone. The headers come first in the constructor,
// the reverse of the order used by UploadPartCopyResult.
GetObjectAclOutcome YorbClientImpl::GetObjectAcl(const GetObjectAclRequest& request) const {
  const auto outcome = MakeXmlRequest(request, HttpMethod::Get);
  if (!outcome.isSuccess()) return GetObjectAclOutcome(outcome.error());
  GetObjectAclResult result(outcome.result().headerCollection(), outcome.result().payload());
  // Uses the same code as the bucket readers, with a message that names this operation.
  if (!result.ParseDone()) return GetObjectAclOutcome(YorbError("ParseXMLError", "Parsing GetObjectAcl result fail."));
  return GetObjectAclOutcome(std::move(result));
}

// The new ACL goes out with the request; what comes back is read from headers, so there is no
// document that could fail to parse.
SetObjectAclOutcome YorbClientImpl::SetObjectAcl(const SetObjectAclRequest& request) const {
  return ExtHeaderOutcome<SetObjectAclResult>(MakeRequest(request, HttpMethod::Put));
}

// A GET whose answer is still read from headers: the link's target and ETag are found there and
// not in a body.
GetSymlinkOutcome YorbClientImpl::GetSymlink(const GetSymlinkRequest& request) const {
  return ExtHeaderOutcome<GetSymlinkResult>(MakeRequest(request, HttpMethod::Get));
}

CreateSymlinkOutcome YorbClientImpl::CreateSymlink(const CreateSymlinkRequest& request) const {
  return ExtHeaderOutcome<CreateSymlinkResult>(MakeRequest(request, HttpMethod::Put));
}

// Sends a POST, unlike the neighbouring setters, which use PUT. Both facade overloads end up here.
RestoreObjectOutcome YorbClientImpl::RestoreObject(const RestoreObjectRequest& request) const {
  return ExtHeaderOutcome<RestoreObjectResult>(MakeRequest(request, HttpMethod::Post));
}

SetObjectTaggingOutcome YorbClientImpl::SetObjectTagging(const SetObjectTaggingRequest& request) const {
  return ExtHeaderOutcome<SetObjectTaggingResult>(MakeRequest(request, HttpMethod::Put));
}

// Unlike the bucket deleters, this returns a result type of its own built from the headers, not a
// VoidResult.
DeleteObjectTaggingOutcome YorbClientImpl::DeleteObjectTagging(const DeleteObjectTaggingRequest& request) const {
  return ExtHeaderOutcome<DeleteObjectTaggingResult>(MakeRequest(request, HttpMethod::Delete));
}

// Follows the path of GetObjectAcl, with headers and body going into the constructor. An object
// without tags is a success with an empty list, not an error.
GetObjectTaggingOutcome YorbClientImpl::GetObjectTagging(const GetObjectTaggingRequest& request) const {
  const auto outcome = MakeXmlRequest(request, HttpMethod::Get);
  if (!outcome.isSuccess()) return GetObjectTaggingOutcome(outcome.error());
  GetObjectTaggingResult result(outcome.result().headerCollection(), outcome.result().payload());
  if (!result.ParseDone())
    return GetObjectTaggingOutcome(YorbError("ParseXMLError", "Parsing ObjectTagging result fail."));
  return GetObjectTaggingOutcome(std::move(result));
}

// The processed bytes come back through the same result type as a plain download, so the caller
// reads them from Content().
GetObjectOutcome YorbClientImpl::ProcessObject(const ProcessObjectRequest& request) const {
  return ExtContentOutcome(MakeRequest(request, HttpMethod::Post), request);
}

// The parser's own error (a frame that failed its checksum) explains a
// broken transfer better than the write error the transport saw.
GetObjectOutcome YorbClientImpl::SelectObject(const SelectObjectRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Post);
  // Must follow MakeRequest, since the status describes the frames that exchange delivered. It is
  // called before the outcome is looked at, so the stream is closed on success and on failure
  // alike. Zero means the parser found no fault.
  const int32_t status = request.closeSelectStream();
  // Both conditions matter. A missing object fails the exchange with status 0, so the store's
  // NoSuchKey is passed on below; a wrong frame checksum fails it with a non-zero status, and
  // ValidateMessage turns that into the text of SelectObjectError.
  if (!outcome.isSuccess() && status != 0)
    return GetObjectOutcome(YorbError("SelectObjectError", request.ValidateMessage(status)));
  return ExtContentOutcome(outcome, request);
}

// Returns counts about the object, such as rows and columns. The constructor receives the bucket,
// key and request id, so no setRequestId call is needed afterwards.
CreateSelectObjectMetaOutcome YorbClientImpl::CreateSelectObjectMeta(
    const CreateSelectObjectMetaRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Post);
  if (!outcome.isSuccess()) return CreateSelectObjectMetaOutcome(outcome.error());
  CreateSelectObjectMetaResult result(request.Bucket(), request.Key(), outcome.result().RequestId(),
                                      outcome.result().payload());
  // The body is framed data and not an XML document, hence the separate ParseIOStreamError code. A
  // frame with a wrong checksum ends up here although the exchange itself succeeded.
  if (!result.ParseDone())
    return CreateSelectObjectMetaOutcome(
        YorbError("ParseIOStreamError", "Parse create select object meta IOStream fail."));
  return CreateSelectObjectMetaOutcome(std::move(result));
}

PutLiveChannelStatusOutcome YorbClientImpl::PutLiveChannelStatus(const PutLiveChannelStatusRequest& request) const {
  return ExtVoidOutcome(MakeRequest(request, HttpMethod::Put));
}

// A PUT that does return a document, which holds the channel's publish and play URLs. That is why
// it is read as a body while PutLiveChannelStatus is not.
PutLiveChannelOutcome YorbClientImpl::PutLiveChannel(const PutLiveChannelRequest& request) const {
  return ExtBodyOutcome<PutLiveChannelResult>(MakeXmlRequest(request, HttpMethod::Put), "PutLiveChannelError", "Parse Error");
}

PostVodPlaylistOutcome YorbClientImpl::PostVodPlaylist(const PostVodPlaylistRequest& request) const {
  return ExtVoidOutcome(MakeRequest(request, HttpMethod::Post));
}

GetVodPlaylistOutcome YorbClientImpl::GetVodPlaylist(const GetVodPlaylistRequest& request) const {
  // The body is playlist text and not XML, so it goes through MakeRequest, and the null code turns
  // off the parse check in ExtBodyOutcome.
  return ExtBodyOutcome<GetVodPlaylistResult>(MakeRequest(request, HttpMethod::Get), nullptr, nullptr);
}

GetLiveChannelStatOutcome YorbClientImpl::GetLiveChannelStat(const GetLiveChannelStatRequest& request) const {
  // Stat, info, history and list take the same path through ExtBodyOutcome and share one message,
  // so only the code tells a caller which of them could not be read.
  return ExtBodyOutcome<GetLiveChannelStatResult>(MakeXmlRequest(request, HttpMethod::Get), "GetLiveChannelStatError",
                                            "Parse Error");
}

GetLiveChannelInfoOutcome YorbClientImpl::GetLiveChannelInfo(const GetLiveChannelInfoRequest& request) const {
  return ExtBodyOutcome<GetLiveChannelInfoResult>(MakeXmlRequest(request, HttpMethod::Get), "GetLiveChannelInfoError",
                                            "Parse Error");
}

GetLiveChannelHistoryOutcome YorbClientImpl::GetLiveChannelHistory(
    const GetLiveChannelHistoryRequest& request) const {
  return ExtBodyOutcome<GetLiveChannelHistoryResult>(MakeXmlRequest(request, HttpMethod::Get), "GetLiveChannelHistoryError",
                                               "Parse Error");
}

ListLiveChannelOutcome YorbClientImpl::ListLiveChannel(const ListLiveChannelRequest& request) const {
  return ExtBodyOutcome<ListLiveChannelResult>(MakeXmlRequest(request, HttpMethod::Get), "ListLiveChannelError",
                                         "Parse Error");
}

// Deleting a channel that is not there comes back as the store's error, with its code and request
// id intact.
DeleteLiveChannelOutcome YorbClientImpl::DeleteLiveChannel(const DeleteLiveChannelRequest& request) const {
  return ExtVoidOutcome(MakeRequest(request, HttpMethod::Delete));
}

}  // namespace NimbusCloud::YORB
