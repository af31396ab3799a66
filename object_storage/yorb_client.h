// The public client of the object store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "object_storage/yorb_client_impl.h"

namespace NimbusCloud::YORB {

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

  void DisableRequest();
  void EnableRequest();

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

 private:
  std::shared_ptr<YorbClientImpl> client_;
};

}  // namespace NimbusCloud::YORB
