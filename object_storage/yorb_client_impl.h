// The object behind the facade: turns requests into signed HTTP requests,
// judges answers (CRC-64, callback status 203) and turns failures into
// YorbError values.
#pragma once

#include <memory>
#include <string>

#include "object_storage/auth/credentials.h"
#include "object_storage/client.h"
#include "object_storage/model/bucket_result.h"
#include "object_storage/model/acl_object.h"
#include "object_storage/model/copy_object.h"
#include "object_storage/model/delete_object.h"
#include "object_storage/model/get_object.h"
#include "object_storage/model/live_channel_requests.h"
#include "object_storage/model/live_channel_results.h"
#include "object_storage/model/list_objects.h"
#include "object_storage/model/multipart_outcome.h"
#include "object_storage/model/outcome.h"
#include "object_storage/model/presigned_url.h"
#include "object_storage/model/put_object.h"
#include "object_storage/model/restore_object.h"
#include "object_storage/model/select_object.h"
#include "object_storage/model/symlink_object.h"
#include "object_storage/model/tagging_object.h"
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

  ServiceResultOutcome MakeRequest(const YorbRequest& request, HttpMethod method, int64_t answerLimit = 0) const;
  // For operations whose result is read from an XML answer: the answer is
  // bounded by kXmlAnswerLimit while it arrives.
  ServiceResultOutcome MakeXmlRequest(const YorbRequest& request, HttpMethod method) const;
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
  PutObjectOutcome ResumableUploadObject(const UploadObjectRequest& request) const;
  CopyObjectOutcome ResumableCopyObject(const MultiCopyObjectRequest& request) const;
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

  // Buckets and listings.
  ListBucketsOutcome ListBuckets(const ListBucketsRequest& request) const;
  CreateBucketOutcome CreateBucket(const CreateBucketRequest& request) const;
  VoidOutcome SetBucketAcl(const SetBucketAclRequest& request) const;
  VoidOutcome SetBucketLogging(const SetBucketLoggingRequest& request) const;
  VoidOutcome SetBucketWebsite(const SetBucketWebsiteRequest& request) const;
  VoidOutcome SetBucketReferer(const SetBucketRefererRequest& request) const;
  VoidOutcome SetBucketLifecycle(const SetBucketLifecycleRequest& request) const;
  VoidOutcome SetBucketCors(const SetBucketCorsRequest& request) const;
  VoidOutcome SetBucketStorageCapacity(const SetBucketStorageCapacityRequest& request) const;
  VoidOutcome SetBucketPolicy(const SetBucketPolicyRequest& request) const;
  VoidOutcome SetBucketPayment(const SetBucketPaymentRequest& request) const;
  VoidOutcome SetBucketEncryption(const SetBucketEncryptionRequest& request) const;
  VoidOutcome SetBucketTagging(const SetBucketTaggingRequest& request) const;
  VoidOutcome SetBucketQosInfo(const SetBucketQosInfoRequest& request) const;
  VoidOutcome SetBucketVersioning(const SetBucketVersioningRequest& request) const;
  VoidOutcome SetBucketInventoryConfiguration(const SetBucketInventoryConfigurationRequest& request) const;
  VoidOutcome DeleteBucket(const DeleteBucketRequest& request) const;
  VoidOutcome DeleteBucketLogging(const DeleteBucketLoggingRequest& request) const;
  VoidOutcome DeleteBucketWebsite(const DeleteBucketWebsiteRequest& request) const;
  VoidOutcome DeleteBucketLifecycle(const DeleteBucketLifecycleRequest& request) const;
  VoidOutcome DeleteBucketCors(const DeleteBucketCorsRequest& request) const;
  VoidOutcome DeleteBucketPolicy(const DeleteBucketPolicyRequest& request) const;
  VoidOutcome DeleteBucketEncryption(const DeleteBucketEncryptionRequest& request) const;
  VoidOutcome DeleteBucketTagging(const DeleteBucketTaggingRequest& request) const;
  VoidOutcome DeleteBucketQosInfo(const DeleteBucketQosInfoRequest& request) const;
  VoidOutcome DeleteBucketInventoryConfiguration(const DeleteBucketInventoryConfigurationRequest& request) const;
  VoidOutcome AbortBucketWorm(const AbortBucketWormRequest& request) const;
  VoidOutcome CompleteBucketWorm(const CompleteBucketWormRequest& request) const;
  VoidOutcome ExtendBucketWorm(const ExtendBucketWormRequest& request) const;
  GetBucketAclOutcome GetBucketAcl(const GetBucketAclRequest& request) const;
  GetBucketLocationOutcome GetBucketLocation(const GetBucketLocationRequest& request) const;
  GetBucketInfoOutcome GetBucketInfo(const GetBucketInfoRequest& request) const;
  GetBucketLoggingOutcome GetBucketLogging(const GetBucketLoggingRequest& request) const;
  GetBucketWebsiteOutcome GetBucketWebsite(const GetBucketWebsiteRequest& request) const;
  GetBucketRefererOutcome GetBucketReferer(const GetBucketRefererRequest& request) const;
  GetBucketLifecycleOutcome GetBucketLifecycle(const GetBucketLifecycleRequest& request) const;
  GetBucketStatOutcome GetBucketStat(const GetBucketStatRequest& request) const;
  GetBucketCorsOutcome GetBucketCors(const GetBucketCorsRequest& request) const;
  GetBucketStorageCapacityOutcome GetBucketStorageCapacity(const GetBucketStorageCapacityRequest& request) const;
  GetBucketPolicyOutcome GetBucketPolicy(const GetBucketPolicyRequest& request) const;
  GetBucketPaymentOutcome GetBucketPayment(const GetBucketPaymentRequest& request) const;
  GetBucketEncryptionOutcome GetBucketEncryption(const GetBucketEncryptionRequest& request) const;
  GetBucketTaggingOutcome GetBucketTagging(const GetBucketTaggingRequest& request) const;
  GetBucketQosInfoOutcome GetBucketQosInfo(const GetBucketQosInfoRequest& request) const;
  GetUserQosInfoOutcome GetUserQosInfo(const GetUserQosInfoRequest& request) const;
  GetBucketVersioningOutcome GetBucketVersioning(const GetBucketVersioningRequest& request) const;
  GetBucketInventoryConfigurationOutcome GetBucketInventoryConfiguration(
      const GetBucketInventoryConfigurationRequest& request) const;
  ListBucketInventoryConfigurationsOutcome ListBucketInventoryConfigurations(
      const ListBucketInventoryConfigurationsRequest& request) const;
  GetBucketWormOutcome GetBucketWorm(const GetBucketWormRequest& request) const;
  InitiateBucketWormOutcome InitiateBucketWorm(const InitiateBucketWormRequest& request) const;
  ListObjectOutcome ListObjects(const ListObjectsRequest& request) const;
  ListObjectsV2Outcome ListObjectsV2(const ListObjectsV2Request& request) const;
  ListObjectVersionsOutcome ListObjectVersions(const ListObjectVersionsRequest& request) const;
  // End of buckets and listings.

  // Object extras, select and live channels.
  GetObjectAclOutcome GetObjectAcl(const GetObjectAclRequest& request) const;
  SetObjectAclOutcome SetObjectAcl(const SetObjectAclRequest& request) const;
  GetSymlinkOutcome GetSymlink(const GetSymlinkRequest& request) const;
  CreateSymlinkOutcome CreateSymlink(const CreateSymlinkRequest& request) const;
  RestoreObjectOutcome RestoreObject(const RestoreObjectRequest& request) const;
  SetObjectTaggingOutcome SetObjectTagging(const SetObjectTaggingRequest& request) const;
  DeleteObjectTaggingOutcome DeleteObjectTagging(const DeleteObjectTaggingRequest& request) const;
  GetObjectTaggingOutcome GetObjectTagging(const GetObjectTaggingRequest& request) const;
  GetObjectOutcome ProcessObject(const ProcessObjectRequest& request) const;
  // Always closes the request's select stream.
  GetObjectOutcome SelectObject(const SelectObjectRequest& request) const;
  CreateSelectObjectMetaOutcome CreateSelectObjectMeta(const CreateSelectObjectMetaRequest& request) const;
  PutLiveChannelStatusOutcome PutLiveChannelStatus(const PutLiveChannelStatusRequest& request) const;
  PutLiveChannelOutcome PutLiveChannel(const PutLiveChannelRequest& request) const;
  PostVodPlaylistOutcome PostVodPlaylist(const PostVodPlaylistRequest& request) const;
  GetVodPlaylistOutcome GetVodPlaylist(const GetVodPlaylistRequest& request) const;
  GetLiveChannelStatOutcome GetLiveChannelStat(const GetLiveChannelStatRequest& request) const;
  GetLiveChannelInfoOutcome GetLiveChannelInfo(const GetLiveChannelInfoRequest& request) const;
  GetLiveChannelHistoryOutcome GetLiveChannelHistory(const GetLiveChannelHistoryRequest& request) const;
  ListLiveChannelOutcome ListLiveChannel(const ListLiveChannelRequest& request) const;
  DeleteLiveChannelOutcome DeleteLiveChannel(const DeleteLiveChannelRequest& request) const;
  // End of object extras, select and live channels.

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
