// The multipart operations of the client: each sends its request once
// through MakeRequest and reads its result from the answer.
#include "object_storage/yorb_client_impl.h"

namespace NimbusCloud::YORB {

// Sends a POST and reads the result from the body. It takes the same steps as the other body
// readers here: pass on a failed exchange, construct from the payload, set the request id, then
// ask ParseDone.
InitiateMultipartUploadOutcome YorbClientImpl::InitiateMultipartUpload(
    const InitiateMultipartUploadRequest& request) const {
  const auto outcome = MakeXmlRequest(request, HttpMethod::Post);
  if (!outcome.isSuccess()) return InitiateMultipartUploadOutcome(outcome.error());
  InitiateMultipartUploadResult result(outcome.result().payload());
  result.setRequestId(outcome.result().RequestId());
  // The parse failure has a code named after the operation, not the shared ParseXMLError of the
  // bucket readers, so callers that match on codes must tell the two families apart.
  if (!result.ParseDone())
    return InitiateMultipartUploadOutcome(
        YorbError("InitiateMultipartUploadError", "Parsing InitiateMultipartUploadResult fail"));
  return InitiateMultipartUploadOutcome(std::move(result));
}

// The part's CRC-64 is compared by the core (the request carries the check
// flag); the result comes from the headers alone.
PutObjectOutcome YorbClientImpl::UploadPart(const UploadPartRequest& request) const {
  // A failed exchange, a checksum mismatch found by the core included, arrives here as an error
  // and is returned as it is.
  const auto outcome = MakeRequest(request, HttpMethod::Put);
  if (!outcome.isSuccess()) return PutObjectOutcome(outcome.error());
  // Shares its result type with a plain object upload, so callers read a part's answer as they
  // would read that of PutObject.
  return PutObjectOutcome(PutObjectResult(outcome.result().headerCollection()));
}

UploadPartCopyOutcome YorbClientImpl::UploadPartCopy(const UploadPartCopyRequest& request) const {
  const auto outcome = MakeXmlRequest(request, HttpMethod::Put);
  if (!outcome.isSuccess()) return UploadPartCopyOutcome(outcome.error());
  // The result is given both halves of the same answer, the body first and then the headers.
  return UploadPartCopyOutcome(UploadPartCopyResult(outcome.result().payload(), outcome.result().headerCollection()));
}

CompleteMultipartUploadOutcome YorbClientImpl::CompleteMultipartUpload(
    const CompleteMultipartUploadRequest& request) const {
  // The outcome is a named local because it is read several times below: for its error, payload,
  // headers and request id.
  const auto outcome = MakeXmlRequest(request, HttpMethod::Post);
  if (!outcome.isSuccess()) return CompleteMultipartUploadOutcome(outcome.error());
  // Unlike the other body readers in this group, the constructor also takes the headers. The
  // request id is still set separately on the next line.
  CompleteMultipartUploadResult result(outcome.result().payload(), outcome.result().headerCollection());
  result.setRequestId(outcome.result().RequestId());
  if (!result.ParseDone()) return CompleteMultipartUploadOutcome(YorbError("CompleteMultipartUpload", ""));
  return CompleteMultipartUploadOutcome(std::move(result));
}

// Nothing is parsed: success hands back a VoidResult holding the request id, and failure hands
// back the error of the exchange.
VoidOutcome YorbClientImpl::AbortMultipartUpload(const AbortMultipartUploadRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Delete);
  if (!outcome.isSuccess()) return VoidOutcome(outcome.error());
  VoidResult result;
  result.setRequestId(outcome.result().RequestId());
  return VoidOutcome(std::move(result));
}

ListMultipartUploadsOutcome YorbClientImpl::ListMultipartUploads(const ListMultipartUploadsRequest& request) const {
  const auto outcome = MakeXmlRequest(request, HttpMethod::Get);
  if (!outcome.isSuccess()) return ListMultipartUploadsOutcome(outcome.error());
  ListMultipartUploadsResult result(outcome.result().payload());
  result.setRequestId(outcome.result().RequestId());
  // Reached when the exchange succeeded but the listing did not read. Without this check the
  // caller would get a successful outcome for a listing that was never read.
  if (!result.ParseDone()) return ListMultipartUploadsOutcome(YorbError("ListMultipartUploads", "Parse Error"));
  return ListMultipartUploadsOutcome(std::move(result));
}

ListPartsOutcome YorbClientImpl::ListParts(const ListPartsRequest& request) const {
  const auto outcome = MakeXmlRequest(request, HttpMethod::Get);
  if (!outcome.isSuccess()) return ListPartsOutcome(outcome.error());
  ListPartsResult result(outcome.result().payload());
  result.setRequestId(outcome.result().RequestId());
  // Same rule as in ListMultipartUploads: the message is the same fixed text, so the code is what
  // names the operation.
  if (!result.ParseDone()) return ListPartsOutcome(YorbError("ListParts", "Parse Error"));
  return ListPartsOutcome(std::move(result));
}

}  // namespace NimbusCloud::YORB
