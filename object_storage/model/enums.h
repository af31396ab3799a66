// Enumerations of the object-store model, numbered as they travel.
#pragma once

#include <cstdint>

namespace NimbusCloud::YORB {

// Numbers run without gaps, Standard 0 to ColdArchive 3, so a new class belongs at the end;
// inserting one earlier renumbers those after it.
enum class StorageClass : int32_t { Standard = 0, IA, Archive, ColdArchive };
// Default is 3, not 0: a zero value means Private.
enum class CannedAccessControlList : int32_t { Private = 0, PublicRead, PublicReadWrite, Default };
enum class RequestPayer : int32_t { NotSet = 0, BucketOwner, Requester };
enum class MetadataDirective : int32_t { Copy = 0, Replace };
enum class DataRedundancyType : int32_t { NotSet = 0, LRS, ZRS };
enum class SSEAlgorithm : int32_t { NotSet = 0, KMS, AES256 };
enum class VersioningStatus : int32_t { NotSet = 0, Enabled, Suspended };
// Has no NotSet, so a zero value already means Enabled.
enum class RuleStatus : int32_t { Enabled = 0, Disabled };
// Unknown sits apart at 99, leaving the numbers after Live (3) free.
enum class LiveChannelStatus : int32_t { Enabled = 0, Disabled, Idle, Live, Unknown = 99 };
enum class TierType : int32_t { Expedited = 0, Standard, Bulk };
enum class InventoryFormat : int32_t { NotSet = 0, CSV };
enum class InventoryFrequency : int32_t { NotSet = 0, Daily, Weekly };
enum class InventoryOptionalField : int32_t {
  NotSet = 0,
  Size,
  LastModifiedDate,
  ETag,
  StorageClass,
  IsMultipartUploaded,
  EncryptionStatus
};
enum class InventoryIncludedObjectVersions : int32_t { NotSet = 0, All, Current };
// GetObjectRequest::addResponseHeaders uses these numbers as table indexes, so the order must
// match that table.
enum class RequestResponseHeader : int32_t {
  ContentType = 0,
  ContentLanguage,
  Expires,
  CacheControl,
  ContentDisposition,
  ContentEncoding
};

}  // namespace NimbusCloud::YORB
