// The facade's bucket and listing forms: each request form forwards to the
// implementation; the short forms build the request from plain values.
#include "object_storage/yorb_client.h"

namespace NimbusCloud::YORB {

// Passes the caller's own request object to client_ and hands the outcome back without looking at
// it, so a failure reaches the caller as an outcome whose isSuccess() is false. client_ is
// dereferenced with no null check, here and in the other methods, so it must be set before any of
// them is called.
ListBucketsOutcome YorbClient::ListBuckets(const ListBucketsRequest& request) const {
  return client_->ListBuckets(request);
}

// Carries whatever the request was built with. The two plain-value forms further down cover a
// storage class alone, or a storage class with a canned ACL.
CreateBucketOutcome YorbClient::CreateBucket(const CreateBucketRequest& request) const {
  return client_->CreateBucket(request);
}

VoidOutcome YorbClient::SetBucketAcl(const SetBucketAclRequest& request) const {
  return client_->SetBucketAcl(request);
}

VoidOutcome YorbClient::SetBucketLogging(const SetBucketLoggingRequest& request) const {
  return client_->SetBucketLogging(request);
}

VoidOutcome YorbClient::SetBucketWebsite(const SetBucketWebsiteRequest& request) const {
  return client_->SetBucketWebsite(request);
}

VoidOutcome YorbClient::SetBucketReferer(const SetBucketRefererRequest& request) const {
  return client_->SetBucketReferer(request);
}

VoidOutcome YorbClient::SetBucketLifecycle(const SetBucketLifecycleRequest& request) const {
  return client_->SetBucketLifecycle(request);
}

VoidOutcome YorbClient::SetBucketCors(const SetBucketCorsRequest& request) const {
  return client_->SetBucketCors(request);
}

VoidOutcome YorbClient::SetBucketStorageCapacity(const SetBucketStorageCapacityRequest& request) const {
  return client_->SetBucketStorageCapacity(request);
}

VoidOutcome YorbClient::SetBucketPolicy(const SetBucketPolicyRequest& request) const {
  return client_->SetBucketPolicy(request);
}

VoidOutcome YorbClient::SetBucketPayment(const SetBucketPaymentRequest& request) const {
  return client_->SetBucketPayment(request);
}

VoidOutcome YorbClient::SetBucketEncryption(const SetBucketEncryptionRequest& request) const {
  return client_->SetBucketEncryption(request);
}

VoidOutcome YorbClient::SetBucketTagging(const SetBucketTaggingRequest& request) const {
  return client_->SetBucketTagging(request);
}

VoidOutcome YorbClient::SetBucketQosInfo(const SetBucketQosInfoRequest& request) const {
  return client_->SetBucketQosInfo(request);
}

// The store tests enable versioning through this call before they expect PutObject results to
// carry a version id and a plain DeleteObject to leave a delete marker.
VoidOutcome YorbClient::SetBucketVersioning(const SetBucketVersioningRequest& request) const {
  return client_->SetBucketVersioning(request);
}

// The configuration inside the request has its own id, and that id selects what is stored: setting
// "weekly" and then "daily" leaves two configurations on the bucket instead of replacing the
// first.
VoidOutcome YorbClient::SetBucketInventoryConfiguration(const SetBucketInventoryConfigurationRequest& request) const {
  return client_->SetBucketInventoryConfiguration(request);
}

// Nothing is emptied first. A bucket that still holds objects gives a failed outcome,
// BucketNotEmpty from the test store, and the caller has to delete the objects before trying
// again.
VoidOutcome YorbClient::DeleteBucket(const DeleteBucketRequest& request) const {
  return client_->DeleteBucket(request);
}

VoidOutcome YorbClient::DeleteBucketLogging(const DeleteBucketLoggingRequest& request) const {
  return client_->DeleteBucketLogging(request);
}

VoidOutcome YorbClient::DeleteBucketWebsite(const DeleteBucketWebsiteRequest& request) const {
  return client_->DeleteBucketWebsite(request);
}

VoidOutcome YorbClient::DeleteBucketLifecycle(const DeleteBucketLifecycleRequest& request) const {
  return client_->DeleteBucketLifecycle(request);
}

VoidOutcome YorbClient::DeleteBucketCors(const DeleteBucketCorsRequest& request) const {
  return client_->DeleteBucketCors(request);
}

VoidOutcome YorbClient::DeleteBucketPolicy(const DeleteBucketPolicyRequest& request) const {
  return client_->DeleteBucketPolicy(request);
}

VoidOutcome YorbClient::DeleteBucketEncryption(const DeleteBucketEncryptionRequest& request) const {
  return client_->DeleteBucketEncryption(request);
}

VoidOutcome YorbClient::DeleteBucketTagging(const DeleteBucketTaggingRequest& request) const {
  return client_->DeleteBucketTagging(request);
}

VoidOutcome YorbClient::DeleteBucketQosInfo(const DeleteBucketQosInfoRequest& request) const {
  return client_->DeleteBucketQosInfo(request);
}

// The request names both the bucket and a configuration id, since one bucket can hold several
// inventory configurations.
VoidOutcome YorbClient::DeleteBucketInventoryConfiguration(
    const DeleteBucketInventoryConfigurationRequest& request) const {
  return client_->DeleteBucketInventoryConfiguration(request);
}

// An abort is for a retention policy still in progress. Once CompleteBucketWorm has locked it, the
// test store answers WORMConfigurationLocked.
VoidOutcome YorbClient::AbortBucketWorm(const AbortBucketWormRequest& request) const {
  return client_->AbortBucketWorm(request);
}

// Needs the id that InitiateBucketWorm returned; a different id is refused. Success moves the
// policy's state from InProgress to Locked, after which it can be extended but not aborted.
VoidOutcome YorbClient::CompleteBucketWorm(const CompleteBucketWormRequest& request) const {
  return client_->CompleteBucketWorm(request);
}

// The days in the request are the new total, not an addition: a policy begun with 1 day and
// extended with 2 reads back as 2, not 3.
VoidOutcome YorbClient::ExtendBucketWorm(const ExtendBucketWormRequest& request) const {
  return client_->ExtendBucketWorm(request);
}

GetBucketAclOutcome YorbClient::GetBucketAcl(const GetBucketAclRequest& request) const {
  return client_->GetBucketAcl(request);
}

GetBucketLocationOutcome YorbClient::GetBucketLocation(const GetBucketLocationRequest& request) const {
  return client_->GetBucketLocation(request);
}

GetBucketInfoOutcome YorbClient::GetBucketInfo(const GetBucketInfoRequest& request) const {
  return client_->GetBucketInfo(request);
}

GetBucketLoggingOutcome YorbClient::GetBucketLogging(const GetBucketLoggingRequest& request) const {
  return client_->GetBucketLogging(request);
}

GetBucketWebsiteOutcome YorbClient::GetBucketWebsite(const GetBucketWebsiteRequest& request) const {
  return client_->GetBucketWebsite(request);
}

GetBucketRefererOutcome YorbClient::GetBucketReferer(const GetBucketRefererRequest& request) const {
  return client_->GetBucketReferer(request);
}

GetBucketLifecycleOutcome YorbClient::GetBucketLifecycle(const GetBucketLifecycleRequest& request) const {
  return client_->GetBucketLifecycle(request);
}

GetBucketStatOutcome YorbClient::GetBucketStat(const GetBucketStatRequest& request) const {
  return client_->GetBucketStat(request);
}

GetBucketCorsOutcome YorbClient::GetBucketCors(const GetBucketCorsRequest& request) const {
  return client_->GetBucketCors(request);
}

GetBucketStorageCapacityOutcome YorbClient::GetBucketStorageCapacity(
    const GetBucketStorageCapacityRequest& request) const {
  return client_->GetBucketStorageCapacity(request);
}

GetBucketPolicyOutcome YorbClient::GetBucketPolicy(const GetBucketPolicyRequest& request) const {
  return client_->GetBucketPolicy(request);
}

GetBucketPaymentOutcome YorbClient::GetBucketPayment(const GetBucketPaymentRequest& request) const {
  return client_->GetBucketPayment(request);
}

GetBucketEncryptionOutcome YorbClient::GetBucketEncryption(const GetBucketEncryptionRequest& request) const {
  return client_->GetBucketEncryption(request);
}

GetBucketTaggingOutcome YorbClient::GetBucketTagging(const GetBucketTaggingRequest& request) const {
  return client_->GetBucketTagging(request);
}

GetBucketQosInfoOutcome YorbClient::GetBucketQosInfo(const GetBucketQosInfoRequest& request) const {
  return client_->GetBucketQosInfo(request);
}

GetUserQosInfoOutcome YorbClient::GetUserQosInfo(const GetUserQosInfoRequest& request) const {
  return client_->GetUserQosInfo(request);
}

GetBucketVersioningOutcome YorbClient::GetBucketVersioning(const GetBucketVersioningRequest& request) const {
  return client_->GetBucketVersioning(request);
}

GetBucketInventoryConfigurationOutcome YorbClient::GetBucketInventoryConfiguration(
    const GetBucketInventoryConfigurationRequest& request) const {
  return client_->GetBucketInventoryConfiguration(request);
}

// Reads a bucket's inventory configurations together, where GetBucketInventoryConfiguration needs
// the id of a single one.
ListBucketInventoryConfigurationsOutcome YorbClient::ListBucketInventoryConfigurations(
    const ListBucketInventoryConfigurationsRequest& request) const {
  return client_->ListBucketInventoryConfigurations(request);
}

GetBucketWormOutcome YorbClient::GetBucketWorm(const GetBucketWormRequest& request) const {
  return client_->GetBucketWorm(request);
}

// The outcome carries the id of the new policy. The caller has to keep it, because the complete
// and extend requests are both built with it.
InitiateBucketWormOutcome YorbClient::InitiateBucketWorm(const InitiateBucketWormRequest& request) const {
  return client_->InitiateBucketWorm(request);
}

// One call fetches one page; nothing here loops. While the result's IsTruncated() is true, the
// caller sets the request's marker to NextMarker() and calls again. With 2,500 keys and a page
// size of 1000 that takes three calls.
ListObjectOutcome YorbClient::ListObjects(const ListObjectsRequest& request) const {
  return client_->ListObjects(request);
}

// Pages like ListObjects, but the position is the opaque NextContinuationToken() of the last
// result, copied into the next request, and not a key name.
ListObjectsV2Outcome YorbClient::ListObjectsV2(const ListObjectsV2Request& request) const {
  return client_->ListObjectsV2(request);
}

// Continuing a truncated page takes two values, NextKeyMarker() and NextVersionIdMarker(), because
// a page can end between two versions of the same key.
ListObjectVersionsOutcome YorbClient::ListObjectVersions(const ListObjectVersionsRequest& request) const {
  return client_->ListObjectVersions(request);
}

// Sends a default-built request, so no prefix, marker or page size is chosen here. Like the other
// short forms it calls client_ directly and not the request overload above, so a step added to
// that overload would not run for this one.
ListBucketsOutcome YorbClient::ListBuckets() const { return client_->ListBuckets(ListBucketsRequest()); }

// No ACL is passed, so the bucket gets whatever CreateBucketRequest leaves in place when its ACL
// argument is omitted.
CreateBucketOutcome YorbClient::CreateBucket(const std::string& bucket, StorageClass storageClass) const {
  return client_->CreateBucket(CreateBucketRequest(bucket, storageClass));
}

// Sets the ACL as part of creation, which spares a separate SetBucketAcl call and the moment
// between the two in which the bucket would have a different ACL.
CreateBucketOutcome YorbClient::CreateBucket(const std::string& bucket, StorageClass storageClass,
                                             CannedAccessControlList acl) const {
  return client_->CreateBucket(CreateBucketRequest(bucket, storageClass, acl));
}

VoidOutcome YorbClient::SetBucketAcl(const std::string& bucket, CannedAccessControlList acl) const {
  return client_->SetBucketAcl(SetBucketAclRequest(bucket, acl));
}

// All three parameters are strings, so swapped arguments still compile: first the bucket whose
// logging is configured, then the bucket that receives the logs, then the prefix for them. The
// first two may be the same bucket.
VoidOutcome YorbClient::SetBucketLogging(const std::string& bucket, const std::string& targetBucket,
                                         const std::string& targetPrefix) const {
  return client_->SetBucketLogging(SetBucketLoggingRequest(bucket, targetBucket, targetPrefix));
}

// The error document is left unset on the request, which is not the same call as passing an empty
// string to the three-argument form.
VoidOutcome YorbClient::SetBucketWebsite(const std::string& bucket, const std::string& indexDocument) const {
  SetBucketWebsiteRequest request(bucket);
  request.setIndexDocument(indexDocument);
  return client_->SetBucketWebsite(request);
}

VoidOutcome YorbClient::SetBucketWebsite(const std::string& bucket, const std::string& indexDocument,
                                         const std::string& errorDocument) const {
  // The request constructor takes the bucket alone, so both documents are set on a named local
  // before the call.
  SetBucketWebsiteRequest request(bucket);
  request.setIndexDocument(indexDocument);
  request.setErrorDocument(errorDocument);
  return client_->SetBucketWebsite(request);
}

// allowEmptyReferer has to be passed explicitly; it travels in the same request as the list, so a
// call sets both together.
VoidOutcome YorbClient::SetBucketReferer(const std::string& bucket, const RefererList& refererList,
                                         bool allowEmptyReferer) const {
  return client_->SetBucketReferer(SetBucketRefererRequest(bucket, refererList, allowEmptyReferer));
}

// The rules go out as one complete list. To add a rule, read the present ones with GetBucketCors,
// extend that list and pass the whole of it.
VoidOutcome YorbClient::SetBucketCors(const std::string& bucket, const CORSRuleList& rules) const {
  SetBucketCorsRequest request(bucket);
  request.setCORSRules(rules);
  return client_->SetBucketCors(request);
}

// The capacity is forwarded as given, with no range check at this level.
VoidOutcome YorbClient::SetBucketStorageCapacity(const std::string& bucket, int64_t storageCapacity) const {
  return client_->SetBucketStorageCapacity(SetBucketStorageCapacityRequest(bucket, storageCapacity));
}

VoidOutcome YorbClient::DeleteBucket(const std::string& bucket) const {
  return client_->DeleteBucket(DeleteBucketRequest(bucket));
}

// Against the test store, reading the logging configuration afterwards still succeeds and gives an
// empty target bucket, unlike CORS, lifecycle and website, whose reads then fail.
VoidOutcome YorbClient::DeleteBucketLogging(const std::string& bucket) const {
  return client_->DeleteBucketLogging(DeleteBucketLoggingRequest(bucket));
}

VoidOutcome YorbClient::DeleteBucketWebsite(const std::string& bucket) const {
  return client_->DeleteBucketWebsite(DeleteBucketWebsiteRequest(bucket));
}

VoidOutcome YorbClient::DeleteBucketLifecycle(const std::string& bucket) const {
  return client_->DeleteBucketLifecycle(DeleteBucketLifecycleRequest(bucket));
}

// After this, GetBucketCors against the test store fails with NoSuchCORSConfiguration, so a caller
// should expect that code as the normal answer for a bucket without rules.
VoidOutcome YorbClient::DeleteBucketCors(const std::string& bucket) const {
  return client_->DeleteBucketCors(DeleteBucketCorsRequest(bucket));
}

GetBucketAclOutcome YorbClient::GetBucketAcl(const std::string& bucket) const {
  return client_->GetBucketAcl(GetBucketAclRequest(bucket));
}

GetBucketLocationOutcome YorbClient::GetBucketLocation(const std::string& bucket) const {
  return client_->GetBucketLocation(GetBucketLocationRequest(bucket));
}

GetBucketInfoOutcome YorbClient::GetBucketInfo(const std::string& bucket) const {
  return client_->GetBucketInfo(GetBucketInfoRequest(bucket));
}

GetBucketLoggingOutcome YorbClient::GetBucketLogging(const std::string& bucket) const {
  return client_->GetBucketLogging(GetBucketLoggingRequest(bucket));
}

GetBucketWebsiteOutcome YorbClient::GetBucketWebsite(const std::string& bucket) const {
  return client_->GetBucketWebsite(GetBucketWebsiteRequest(bucket));
}

GetBucketRefererOutcome YorbClient::GetBucketReferer(const std::string& bucket) const {
  return client_->GetBucketReferer(GetBucketRefererRequest(bucket));
}

GetBucketLifecycleOutcome YorbClient::GetBucketLifecycle(const std::string& bucket) const {
  return client_->GetBucketLifecycle(GetBucketLifecycleRequest(bucket));
}

GetBucketStatOutcome YorbClient::GetBucketStat(const std::string& bucket) const {
  return client_->GetBucketStat(GetBucketStatRequest(bucket));
}

GetBucketCorsOutcome YorbClient::GetBucketCors(const std::string& bucket) const {
  return client_->GetBucketCors(GetBucketCorsRequest(bucket));
}

GetBucketStorageCapacityOutcome YorbClient::GetBucketStorageCapacity(const std::string& bucket) const {
  return client_->GetBucketStorageCapacity(GetBucketStorageCapacityRequest(bucket));
}

// Returns a single page under the request's default page size. The caller must look at
// IsTruncated() before treating the result as the whole bucket, and needs the request form to
// continue.
ListObjectOutcome YorbClient::ListObjects(const std::string& bucket) const {
  return client_->ListObjects(ListObjectsRequest(bucket));
}

// The prefix is matched against the start of the key. No delimiter is set, so keys in deeper
// folders are listed too and are not rolled into common prefixes.
ListObjectOutcome YorbClient::ListObjects(const std::string& bucket, const std::string& prefix) const {
  ListObjectsRequest request(bucket);
  request.setPrefix(prefix);
  return client_->ListObjects(request);
}

ListObjectVersionsOutcome YorbClient::ListObjectVersions(const std::string& bucket) const {
  return client_->ListObjectVersions(ListObjectVersionsRequest(bucket));
}

// As with the object listing, the prefix only narrows one page; following the key and version
// markers needs the request form.
ListObjectVersionsOutcome YorbClient::ListObjectVersions(const std::string& bucket, const std::string& prefix) const {
  ListObjectVersionsRequest request(bucket);
  request.setPrefix(prefix);
  return client_->ListObjectVersions(request);
}

// Answers by reading the bucket's ACL and keeping only whether that succeeded. False therefore
// covers every failed read, not just a missing bucket; a caller that must tell the causes apart
// should call GetBucketAcl and look at the error code.
bool YorbClient::BucketExists(const std::string& bucket) const {
  return client_->GetBucketAcl(GetBucketAclRequest(bucket)).isSuccess();
}

}  // namespace NimbusCloud::YORB
