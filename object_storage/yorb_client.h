// The public client of the object store.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "object_storage/yorb_client_impl.h"

namespace NimbusCloud::YORB {

// Asynchronous forms.
class YorbClient;

// The caller's own object, handed to its handler unchanged; the library only
// keeps a shared reference while the task lives.
class AsyncCallerContext {
 public:
  AsyncCallerContext() = default;
  explicit AsyncCallerContext(const std::string& uuid) : uuid_(uuid) {}
  virtual ~AsyncCallerContext() = default;
  const std::string& Uuid() const { return uuid_; }
  void setUuid(const std::string& uuid) { uuid_ = uuid; }

 private:
  std::string uuid_;
};
using AsyncContextPtr = std::shared_ptr<const AsyncCallerContext>;

using ListObjectsAsyncHandler = std::function<void(const YorbClient*, const ListObjectsRequest&,
                                                   const ListObjectOutcome&, const AsyncContextPtr&)>;
using GetObjectAsyncHandler =
    std::function<void(const YorbClient*, const GetObjectRequest&, const GetObjectOutcome&, const AsyncContextPtr&)>;
using PutObjectAsyncHandler =
    std::function<void(const YorbClient*, const PutObjectRequest&, const PutObjectOutcome&, const AsyncContextPtr&)>;
using UploadPartAsyncHandler =
    std::function<void(const YorbClient*, const UploadPartRequest&, const PutObjectOutcome&, const AsyncContextPtr&)>;
using UploadPartCopyAsyncHandler = std::function<void(const YorbClient*, const UploadPartCopyRequest&,
                                                      const UploadPartCopyOutcome&, const AsyncContextPtr&)>;
using ListObjectOutcomeCallable = std::future<ListObjectOutcome>;
using GetObjectOutcomeCallable = std::future<GetObjectOutcome>;
using PutObjectOutcomeCallable = std::future<PutObjectOutcome>;
using UploadPartOutcomeCallable = std::future<PutObjectOutcome>;
using UploadPartCopyOutcomeCallable = std::future<UploadPartCopyOutcome>;
// End of asynchronous forms.

class YorbClient {
 public:
  YorbClient(const std::string& endpoint, const std::shared_ptr<CredentialsProvider>& credentialsProvider,
             const ClientConfiguration& configuration);
  YorbClient(const std::string& endpoint, const std::string& accessKeyId, const std::string& accessKeySecret,
             const std::string& securityToken, const ClientConfiguration& configuration);
  YorbClient(const std::string& endpoint, const std::string& accessKeyId, const std::string& accessKeySecret,
             const ClientConfiguration& configuration);
  YorbClient(const std::string& endpoint, const Credentials& credentials, const ClientConfiguration& configuration);
  virtual ~YorbClient();

  void DisableRequest() const;
  void EnableRequest() const;

  // Objects.
  GetObjectOutcome GetObject(const GetObjectRequest& request) const;
  GetObjectOutcome GetObject(const std::string& bucket, const std::string& key) const;
  GetObjectOutcome GetObject(const std::string& bucket, const std::string& key, const IOStreamPtr& stream) const;
  // Written to a temporary file beside `file`, renamed over it only on success.
  GetObjectOutcome GetObject(const std::string& bucket, const std::string& key, const std::string& file) const;
  PutObjectOutcome PutObject(const PutObjectRequest& request) const;
  PutObjectOutcome PutObject(const std::string& bucket, const std::string& key, const IOStreamPtr& content) const;
  PutObjectOutcome PutObject(const std::string& bucket, const std::string& key, const IOStreamPtr& content,
                             const ObjectMetaData& meta) const;
  PutObjectOutcome PutObject(const std::string& bucket, const std::string& key, const std::string& file) const;
  PutObjectOutcome PutObject(const std::string& bucket, const std::string& key, const std::string& file,
                             const ObjectMetaData& meta) const;
  DeleteObjectOutcome DeleteObject(const DeleteObjectRequest& request) const;
  DeleteObjectOutcome DeleteObject(const std::string& bucket, const std::string& key) const;
  DeleteObjectsOutcome DeleteObjects(const DeleteObjectsRequest& request) const;
  DeleteObjectsOutcome DeleteObjects(const std::string& bucket, const DeletedKeyList& keys) const;
  DeleteObjectVersionsOutcome DeleteObjectVersions(const DeleteObjectVersionsRequest& request) const;
  DeleteObjectVersionsOutcome DeleteObjectVersions(const std::string& bucket, const ObjectVersionList& list) const;
  ObjectMetaDataOutcome HeadObject(const HeadObjectRequest& request) const;
  ObjectMetaDataOutcome HeadObject(const std::string& bucket, const std::string& key) const;
  ObjectMetaDataOutcome GetObjectMeta(const GetObjectMetaRequest& request) const;
  ObjectMetaDataOutcome GetObjectMeta(const std::string& bucket, const std::string& key) const;
  AppendObjectOutcome AppendObject(const AppendObjectRequest& request) const;
  CopyObjectOutcome CopyObject(const CopyObjectRequest& request) const;
  bool ObjectExists(const std::string& bucket, const std::string& key) const;
  CopyObjectOutcome ReplaceObjectMeta(const std::string& bucket, const std::string& key,
                                      const ObjectMetaData& meta) const;

  // Signed URLs and transfers by URL.
  StringOutcome GeneratePresignedUrl(const GeneratePresignedUrlRequest& request) const;
  StringOutcome GeneratePresignedUrl(const std::string& bucket, const std::string& key) const;
  StringOutcome GeneratePresignedUrl(const std::string& bucket, const std::string& key, int64_t expires) const;
  StringOutcome GeneratePresignedUrl(const std::string& bucket, const std::string& key, int64_t expires,
                                     HttpMethod method) const;
  StringOutcome GenerateRTMPSignedUrl(const GenerateRTMPSignedUrlRequest& request) const;
  GetObjectOutcome GetObjectByUrl(const GetObjectByUrlRequest& request) const;
  GetObjectOutcome GetObjectByUrl(const std::string& url) const;
  GetObjectOutcome GetObjectByUrl(const std::string& url, const std::string& file) const;
  PutObjectOutcome PutObjectByUrl(const PutObjectByUrlRequest& request) const;
  PutObjectOutcome PutObjectByUrl(const std::string& url, const IOStreamPtr& content) const;
  PutObjectOutcome PutObjectByUrl(const std::string& url, const IOStreamPtr& content,
                                  const ObjectMetaData& meta) const;
  PutObjectOutcome PutObjectByUrl(const std::string& url, const std::string& file) const;
  PutObjectOutcome PutObjectByUrl(const std::string& url, const std::string& file, const ObjectMetaData& meta) const;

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

  // Asynchronous forms: the operation runs on a thread of the client's
  // executor. Each task holds its own copy of the request (a content stream
  // stays shared) and a share of the client behind the facade, so a task may
  // outlive the facade. A handler is called exactly once, on the executor's
  // thread; a task the executor drops unrun calls it with
  // "ClientError:100003" on the thread that drops it, and leaves its future
  // with a broken promise. An empty handler is not called; one that throws
  // is caught and logged.
  void ListObjectsAsync(const ListObjectsRequest& request, const ListObjectsAsyncHandler& handler,
                        const AsyncContextPtr& context = nullptr) const;
  void GetObjectAsync(const GetObjectRequest& request, const GetObjectAsyncHandler& handler,
                      const AsyncContextPtr& context = nullptr) const;
  void PutObjectAsync(const PutObjectRequest& request, const PutObjectAsyncHandler& handler,
                      const AsyncContextPtr& context = nullptr) const;
  void UploadPartAsync(const UploadPartRequest& request, const UploadPartAsyncHandler& handler,
                       const AsyncContextPtr& context = nullptr) const;
  void UploadPartCopyAsync(const UploadPartCopyRequest& request, const UploadPartCopyAsyncHandler& handler,
                           const AsyncContextPtr& context = nullptr) const;
  ListObjectOutcomeCallable ListObjectsCallable(const ListObjectsRequest& request) const {
    return StartCallable(request, &YorbClientImpl::ListObjects);
  }
  GetObjectOutcomeCallable GetObjectCallable(const GetObjectRequest& request) const {
    return StartCallable(request, &YorbClientImpl::GetObject);
  }
  PutObjectOutcomeCallable PutObjectCallable(const PutObjectRequest& request) const {
    return StartCallable(request, &YorbClientImpl::PutObject);
  }
  UploadPartOutcomeCallable UploadPartCallable(const UploadPartRequest& request) const {
    return StartCallable(request, &YorbClientImpl::UploadPart);
  }
  UploadPartCopyOutcomeCallable UploadPartCopyCallable(const UploadPartCopyRequest& request) const {
    return StartCallable(request, &YorbClientImpl::UploadPartCopy);
  }
  // End of asynchronous forms.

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
  // Bucket short forms.
  ListBucketsOutcome ListBuckets() const;
  CreateBucketOutcome CreateBucket(const std::string& bucket, StorageClass storageClass) const;
  CreateBucketOutcome CreateBucket(const std::string& bucket, StorageClass storageClass,
                                   CannedAccessControlList acl) const;
  VoidOutcome SetBucketAcl(const std::string& bucket, CannedAccessControlList acl) const;
  VoidOutcome SetBucketLogging(const std::string& bucket, const std::string& targetBucket,
                               const std::string& targetPrefix) const;
  VoidOutcome SetBucketWebsite(const std::string& bucket, const std::string& indexDocument) const;
  VoidOutcome SetBucketWebsite(const std::string& bucket, const std::string& indexDocument,
                               const std::string& errorDocument) const;
  VoidOutcome SetBucketReferer(const std::string& bucket, const RefererList& refererList,
                               bool allowEmptyReferer) const;
  VoidOutcome SetBucketCors(const std::string& bucket, const CORSRuleList& rules) const;
  VoidOutcome SetBucketStorageCapacity(const std::string& bucket, int64_t storageCapacity) const;
  VoidOutcome DeleteBucket(const std::string& bucket) const;
  VoidOutcome DeleteBucketLogging(const std::string& bucket) const;
  VoidOutcome DeleteBucketWebsite(const std::string& bucket) const;
  VoidOutcome DeleteBucketLifecycle(const std::string& bucket) const;
  VoidOutcome DeleteBucketCors(const std::string& bucket) const;
  GetBucketAclOutcome GetBucketAcl(const std::string& bucket) const;
  GetBucketLocationOutcome GetBucketLocation(const std::string& bucket) const;
  GetBucketInfoOutcome GetBucketInfo(const std::string& bucket) const;
  GetBucketLoggingOutcome GetBucketLogging(const std::string& bucket) const;
  GetBucketWebsiteOutcome GetBucketWebsite(const std::string& bucket) const;
  GetBucketRefererOutcome GetBucketReferer(const std::string& bucket) const;
  GetBucketLifecycleOutcome GetBucketLifecycle(const std::string& bucket) const;
  GetBucketStatOutcome GetBucketStat(const std::string& bucket) const;
  GetBucketCorsOutcome GetBucketCors(const std::string& bucket) const;
  GetBucketStorageCapacityOutcome GetBucketStorageCapacity(const std::string& bucket) const;
  ListObjectOutcome ListObjects(const std::string& bucket) const;
  ListObjectOutcome ListObjects(const std::string& bucket, const std::string& prefix) const;
  ListObjectVersionsOutcome ListObjectVersions(const std::string& bucket) const;
  ListObjectVersionsOutcome ListObjectVersions(const std::string& bucket, const std::string& prefix) const;
  // Whether the bucket's ACL can be read: every failure is false.
  bool BucketExists(const std::string& bucket) const;
  // End of buckets and listings.

  // Object extras, select and live channels.
  GetObjectAclOutcome GetObjectAcl(const GetObjectAclRequest& request) const;
  SetObjectAclOutcome SetObjectAcl(const SetObjectAclRequest& request) const;
  GetSymlinkOutcome GetSymlink(const GetSymlinkRequest& request) const;
  CreateSymlinkOutcome CreateSymlink(const CreateSymlinkRequest& request) const;
  RestoreObjectOutcome RestoreObject(const RestoreObjectRequest& request) const;
  RestoreObjectOutcome RestoreObject(const std::string& bucket, const std::string& key) const;
  SetObjectTaggingOutcome SetObjectTagging(const SetObjectTaggingRequest& request) const;
  DeleteObjectTaggingOutcome DeleteObjectTagging(const DeleteObjectTaggingRequest& request) const;
  GetObjectTaggingOutcome GetObjectTagging(const GetObjectTaggingRequest& request) const;
  GetObjectOutcome ProcessObject(const ProcessObjectRequest& request) const;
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

 private:
  // A one-shot task over a copy of the request and a share of the client;
  // dropped unrun, it leaves the future with a broken promise. Inline: std
  // gives its shared future state over our outcomes default visibility, so
  // it is made in the caller's objects, never exported by the library.
  template <typename Request, typename Result>
  std::future<Outcome<YorbError, Result>> StartCallable(
      const Request& request, Outcome<YorbError, Result> (YorbClientImpl::*operation)(const Request&) const) const {
    using OutcomeType = Outcome<YorbError, Result>;
    std::shared_ptr<const YorbClientImpl> client = client_;
    auto task = std::make_shared<std::packaged_task<OutcomeType()>>(
        [client, request, operation]() -> OutcomeType { return ((*client).*operation)(request); });
    std::future<OutcomeType> future = task->get_future();
    client_->runAsync([task] { (*task)(); });
    return future;
  }

  std::shared_ptr<YorbClientImpl> client_;
};

}  // namespace NimbusCloud::YORB
