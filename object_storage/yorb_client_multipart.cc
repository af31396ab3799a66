// The facade's multipart forms: each forwards its request unchanged.
#include "object_storage/yorb_client.h"

namespace NimbusCloud::YORB {

InitiateMultipartUploadOutcome YorbClient::InitiateMultipartUpload(
    const InitiateMultipartUploadRequest& request) const {
  // The outcome is returned as the implementation built it, so error codes such as
  // InitiateMultipartUploadError reach the caller unchanged.
  return client_->InitiateMultipartUpload(request);
}

// Holds no part state: part numbers and the upload they belong to travel in the request.
PutObjectOutcome YorbClient::UploadPart(const UploadPartRequest& request) const { return client_->UploadPart(request); }

UploadPartCopyOutcome YorbClient::UploadPartCopy(const UploadPartCopyRequest& request) const {
  return client_->UploadPartCopy(request);
}

CompleteMultipartUploadOutcome YorbClient::CompleteMultipartUpload(
    const CompleteMultipartUploadRequest& request) const {
  // Passed by reference straight through, so the request must stay unchanged until this call
  // returns.
  return client_->CompleteMultipartUpload(request);
}

VoidOutcome YorbClient::AbortMultipartUpload(const AbortMultipartUploadRequest& request) const {
  return client_->AbortMultipartUpload(request);
}

ListMultipartUploadsOutcome YorbClient::ListMultipartUploads(const ListMultipartUploadsRequest& request) const {
  // One call gives one listing answer; nothing here loops over further pages.
  return client_->ListMultipartUploads(request);
}

ListPartsOutcome YorbClient::ListParts(const ListPartsRequest& request) const { return client_->ListParts(request); }

}  // namespace NimbusCloud::YORB
