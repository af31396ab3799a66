// Stateless helpers of the object-store client: text and encodings, dates,
// names and endpoints, enumeration words, content types, files and streams.
#pragma once

#include <cstdint>
#include <ios>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "object_storage/http/http_types.h"
#include "object_storage/model/enums.h"

namespace NimbusCloud::YORB {

using ByteBuffer = std::vector<unsigned char>;

// Text and encodings.
std::string UrlEncode(const std::string& text);
// A "+" stays a plus sign and does not become a space. An escape cut short at the end is kept as
// it stands, so "ab%4" comes back unchanged.
std::string UrlDecode(const std::string& text);
// Names are percent-encoded and an empty value drops its "=", so {"a b": "1", "c": ""} gives
// "a%20b=1&c".
std::string BuildQueryString(const ParameterCollection& parameters);
std::string Base64Encode(const unsigned char* data, int32_t length);
std::string Base64Encode(const std::string& text);
std::string Base64Encode(const ByteBuffer& bytes);
// Uses "-" and "_" where plain Base64 has "+" and "/", and leaves off the "=" padding: the bytes
// FB FF give "-_8", not "+/8=".
std::string Base64EncodeUrlSafe(const unsigned char* data, int32_t length);
std::string Base64EncodeUrlSafe(const std::string& text);
ByteBuffer Base64Decode(const char* data, int32_t length);
ByteBuffer Base64Decode(const std::string& text);
// Base64 of the 16 raw digest bytes, not of their hex text. A null pointer gives empty text, while
// an empty string still gets the digest of zero bytes.
std::string ComputeContentMD5(const char* data, size_t length);
std::string ComputeContentMD5(const std::string& text);
std::string ComputeContentMD5(std::istream& stream);
// The same MD5 digest as in ComputeContentMD5, but written as 32 uppercase hex digits.
std::string ComputeContentETag(const char* data, size_t length);
std::string ComputeContentETag(const std::string& text);
// Digests the whole stream wherever its read position stands, then puts that position back.
std::string ComputeContentETag(std::istream& stream);
std::string XmlEscape(const std::string& text);
void StringReplace(std::string& text, const std::string& from, const std::string& to);
std::string TrimLeft(const char* text);
std::string TrimRight(const char* text);
std::string Trim(const char* text);
std::string TrimQuotesLeft(const char* text);
std::string TrimQuotesRight(const char* text);
std::string TrimQuotes(const char* text);
std::string ToLower(const char* text);
std::string ToUpper(const char* text);
// A JSON object's members as texts; empty when the text is no JSON.
ParameterCollection JsonTextToMap(const std::string& text);
// Compact JSON of string members in key order; empty for an empty map.
std::string MapToJsonText(const ParameterCollection& map);

// Names, endpoints and dates.
bool IsValidBucketName(const std::string& name);
bool IsValidLoggingPrefix(const std::string& prefix);
bool IsIp(const std::string& host);
bool IsValidObjectKey(const std::string& key);
// With strict set, a key that starts with "?" is refused too; "a?" still passes.
bool IsValidObjectKey(const std::string& key, bool strict);
bool IsValidChannelName(const std::string& name);
bool IsValidPlayListName(const std::string& name);
bool IsValidTagKey(const std::string& key);
bool IsValidTagValue(const std::string& value);
// A host of letters, digits, "-", "." and "_", and no scheme but http(s).
bool IsValidEndpoint(const std::string& endpoint);
// The scheme a request to this endpoint uses: its own, https when it names none.
std::string EndpointScheme(const std::string& endpoint);
// A header name that is an HTTP token, a value without CR, LF or NUL.
bool IsValidHeaderName(const std::string& name);
bool IsValidHeaderValue(const std::string& value);
// Expects a fraction, as in "2024-03-05T14:07:09.123Z", and drops the milliseconds. Text it cannot
// parse yields -1, which is also the value of the last second of 1969.
int64_t UtcToUnixTime(const std::string& text);
std::string FormatRfc1123Time(int64_t seconds);
std::string FormatIso8601Time(int64_t seconds);
// Goes together with CombinePathString: give both the same endpoint, bucket and style, or the
// bucket may be named twice or not at all. For an IP endpoint the bucket stays out of the host and
// moves to the path, even without isPathStyle.
std::string CombineHostString(const std::string& endpoint, const std::string& bucket, bool isCname, bool isPathStyle);
std::string CombinePathString(const std::string& endpoint, const std::string& bucket, const std::string& key,
                              bool isPathStyle);
std::string CombineRTMPString(const std::string& endpoint, const std::string& bucket, bool isCname, bool isPathStyle);

// Enumeration words.
const char* ToStorageClassName(StorageClass v);
// Ignores case. Null or an unknown word falls back to Standard, so the result alone does not tell
// a failed parse from a real "Standard".
StorageClass ToStorageClassType(const char* name);
const char* ToAclName(CannedAccessControlList v);
CannedAccessControlList ToAclType(const char* name);
const char* ToMetadataDirectiveName(MetadataDirective v);
const char* ToRuleStatusName(RuleStatus v);
RuleStatus ToRuleStatusType(const char* name);
const char* ToRequestPayerName(RequestPayer v);
RequestPayer ToRequestPayer(const char* name);
const char* ToSSEAlgorithmName(SSEAlgorithm v);
SSEAlgorithm ToSSEAlgorithm(const char* name);
const char* ToDataRedundancyTypeName(DataRedundancyType v);
DataRedundancyType ToDataRedundancyType(const char* name);
const char* ToVersioningStatusName(VersioningStatus v);
VersioningStatus ToVersioningStatusType(const char* name);
const char* ToLiveChannelStatusName(LiveChannelStatus v);
LiveChannelStatus ToLiveChannelStatusType(const char* name);
const char* ToTierTypeName(TierType v);
TierType ToTierType(const char* name);
const char* ToInventoryFormatName(InventoryFormat v);
InventoryFormat ToInventoryFormatType(const char* name);
const char* ToInventoryFrequencyName(InventoryFrequency v);
InventoryFrequency ToInventoryFrequencyType(const char* name);
const char* ToInventoryOptionalFieldName(InventoryOptionalField v);
InventoryOptionalField ToInventoryOptionalFieldType(const char* name);
const char* ToInventoryIncludedObjectVersionsName(InventoryIncludedObjectVersions v);
InventoryIncludedObjectVersions ToInventoryIncludedObjectVersionsType(const char* name);
std::string ToInventoryBucketFullName(const std::string& bucket);
std::string ToInventoryBucketShortName(const char* name);
// Tries the last extension first and then the one before it, so "movie.mp4.tmp" is still
// "video/mp4". With no match the result is "application/octet-stream".
const std::string& LookupMimetype(const std::string& name);

// Files and streams.
bool CreateDirectoryPath(const std::string& path);
bool DirectoryExists(std::string path);
bool RemoveDirectory(const std::string& path);
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
bool GetPathInfo(const std::string& path, int64_t& modifiedTime, int64_t& size);
bool GetPathModifiedTime(const std::string& path, int64_t& modifiedTime);
bool FileExists(const std::string& path);
// A missing file still yields a stream object, in the failed state, so check fail() and not just
// the pointer.
std::shared_ptr<std::fstream> OpenFileStream(const std::string& path, const std::wstring& wpath,
                                             std::ios_base::openmode mode);
std::streampos GetIOStreamLength(std::istream& stream);

}  // namespace NimbusCloud::YORB
