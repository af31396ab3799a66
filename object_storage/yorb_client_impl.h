// The object behind the facade: turns requests into signed HTTP requests,
// judges answers (CRC-64, callback status 203) and turns failures into
// YorbError values.
#pragma once

#include <memory>
#include <string>

#include "object_storage/auth/credentials.h"
#include "object_storage/client.h"
#include "object_storage/model/copy_object.h"
#include "object_storage/model/delete_object.h"
#include "object_storage/model/get_object.h"
#include "object_storage/model/multipart_outcome.h"
#include "object_storage/model/outcome.h"
#include "object_storage/model/presigned_url.h"
#include "object_storage/model/put_object.h"
#include "object_storage/resumable/resumable_request.h"
#include "object_storage/thread_executor.h"

namespace NimbusCloud::YORB {

using StringOutcome = Outcome<YorbError, std::string>;
using ServiceResultOutcome = Outcome<YorbError, ServiceResult>;
using PutObjectOutcome = Outcome<YorbError, PutObjectResult>;
using GetObjectOutcome = Outcome<YorbError, GetObjectResult>;
using DeleteObjectOutcome = Outcome<YorbError, DeleteObjectResult>;
using DeleteObjecstOutcome = Outcome<YorbError, DeleteObjectsResult>;
using DeleteObjectsOutcome = Outcome<YorbError, DeleteObjectsResult>;
using DeleteObjectVersionsOutcome = Outcome<YorbError, DeleteObjectVersionsResult>;
using ObjectMetaDataOutcome = Outcome<YorbError, ObjectMetaData>;
using CopyObjectOutcome = Outcome<YorbError, CopyObjectResult>;
using AppendObjectOutcome = Outcome<YorbError, AppendObjectResult>;

class YorbClientImpl : public Client {
 public:
  YorbClientImpl(const std::string& endpoint, const std::shared_ptr<CredentialsProvider>& credentialsProvider,
                 const ClientConfiguration& configuration);
  ~YorbClientImpl() override;

  ServiceResultOutcome MakeRequest(const YorbRequest& request, HttpMethod method) const;
  void DisableRequest();
  void EnableRequest();
  int runAsync(const std::function<void()>& task) const;

  GetObjectOutcome GetObject(const GetObjectRequest& request) const;
  PutObjectOutcome PutObject(const PutObjectRequest& request) const;
  DeleteObjectOutcome DeleteObject(const DeleteObjectRequest& request) const;
  DeleteObjectsOutcome DeleteObjects(const DeleteObjectsRequest& request) const;
  DeleteObjectVersionsOutcome DeleteObjectVersions(const DeleteObjectVersionsRequest& request) const;
  ObjectMetaDataOutcome HeadObject(const HeadObjectRequest& request) const;
  ObjectMetaDataOutcome GetObjectMeta(const GetObjectMetaRequest& request) const;
  AppendObjectOutcome AppendObject(const AppendObjectRequest& request) const;
  CopyObjectOutcome CopyObject(const CopyObjectRequest& request) const;
  GetObjectOutcome GetObjectByUrl(const GetObjectByUrlRequest& request) const;
  PutObjectOutcome PutObjectByUrl(const PutObjectByUrlRequest& request) const;
  StringOutcome GeneratePresignedUrl(const GeneratePresignedUrlRequest& request) const;
  StringOutcome GenerateRTMPSignedUrl(const GenerateRTMPSignedUrlRequest& request) const;

  // Resumable transfers.
  GetObjectOutcome ResumableDownloadObject(const DownloadObjectRequest& request) const;
  // End of resumable transfers.

  // Multipart uploads.
  InitiateMultipartUploadOutcome InitiateMultipartUpload(const InitiateMultipartUploadRequest& request) const;
  PutObjectOutcome UploadPart(const UploadPartRequest& request) const;
  UploadPartCopyOutcome UploadPartCopy(const UploadPartCopyRequest& request) const;
  CompleteMultipartUploadOutcome CompleteMultipartUpload(const CompleteMultipartUploadRequest& request) const;
  VoidOutcome AbortMultipartUpload(const AbortMultipartUploadRequest& request) const;
  ListMultipartUploadsOutcome ListMultipartUploads(const ListMultipartUploadsRequest& request) const;
  ListPartsOutcome ListParts(const ListPartsRequest& request) const;
  // End of multipart uploads.

  YorbError ParseError(const Error& error) const;
  bool CheckCrc64(const std::shared_ptr<HttpResponse>& response) const;

 protected:
  std::shared_ptr<HttpRequest> buildHttpRequest(const std::string& endpoint, const ServiceRequest& request,
                                                HttpMethod method) const override;
  bool hasResponseError(const std::shared_ptr<HttpResponse>& response) const override;

 private:
  void SignRequest(const std::shared_ptr<HttpRequest>& httpRequest, const YorbRequest& request) const;
  void setHeaders(const std::shared_ptr<HttpRequest>& httpRequest, const HeaderCollection& headers) const;
  void setBody(const std::shared_ptr<HttpRequest>& httpRequest, const IOStreamPtr& body, bool contentMd5) const;
  void setUrl(const std::shared_ptr<HttpRequest>& httpRequest, const std::string& endpoint,
              const YorbRequest& request) const;
  void setTransferOptions(const std::shared_ptr<HttpRequest>& httpRequest, const ServiceRequest& request) const;
  ServiceResult makeServiceResult(const ServiceRequest& request, const std::shared_ptr<HttpResponse>& response) const;
  // The checks on what is sent that come before any network use.
  int32_t CheckWireHeaders(const HeaderCollection& headers) const;
  bool SendsTokenInClear(const std::string& scheme) const;

  std::string endpoint_;
  std::shared_ptr<CredentialsProvider> credentialsProvider_;
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<Executor> executor_;
  bool endpointValid_;
};

}  // namespace NimbusCloud::YORB
