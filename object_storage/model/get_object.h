// Get and head requests, the by-URL get, and the content result.
#pragma once

#include <utility>
#include <vector>

#include "object_storage/model/object_meta_data.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

// Setters may be called in any order, as nothing is combined until the headers and parameters are
// built. Conditions, range and response overrides are independent of each other.
class GetObjectRequest : public YorbObjectRequest {
 public:
  GetObjectRequest(const std::string& bucket, const std::string& key);
  GetObjectRequest(const std::string& bucket, const std::string& key, const std::string& process);
  GetObjectRequest(const std::string& bucket, const std::string& key, const std::string& modifiedSince,
                   const std::string& unmodifiedSince, const std::vector<std::string>& matchingETags,
                   const std::vector<std::string>& nonmatchingETags, const ParameterCollection& responseHeaders);

  void setRange(int64_t start, int64_t end);
  // Both ends are inclusive, as in the HTTP Range header: (0, 99) asks for 100 bytes. An end of -1
  // reads to the end of the object.
  void setRange(int64_t start, int64_t end, bool standard);
  // Returns (-1, -1) when no range was set. A set range that passes validation never starts at -1,
  // so the two cases stay distinct.
  std::pair<int64_t, int64_t> Range() const;
  void setModifiedSinceConstraint(const std::string& v) { modified_since_ = v; }
  void setUnmodifiedSinceConstraint(const std::string& v) { unmodified_since_ = v; }
  // Replaces the list, whereas addMatchingETagConstraint appends to it; the nonmatching pair works
  // the same way.
  void setMatchingETagConstraints(const std::vector<std::string>& v) { matching_ = v; }
  void setNonmatchingETagConstraints(const std::vector<std::string>& v) { nonmatching_ = v; }
  void addMatchingETagConstraint(const std::string& v) { matching_.push_back(v); }
  void addNonmatchingETagConstraint(const std::string& v) { nonmatching_.push_back(v); }
  void addResponseHeaders(RequestResponseHeader header, const std::string& value);
  void setProcess(const std::string& v) { process_ = v; }
  void setTrafficLimit(uint64_t v) { traffic_limit_ = v; }
  void setUserAgent(const std::string& v) { user_agent_ = v; }
  int32_t Validate() const override;

 protected:
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  int64_t range_start_ = 0;
  int64_t range_end_ = -1;
  // Needed besides the defaults: 0 and -1 would already spell a valid "bytes=0-", and without this
  // flag each plain get would send a Range header.
  bool range_set_ = false;
  std::string modified_since_;
  std::string unmodified_since_;
  std::vector<std::string> matching_;
  std::vector<std::string> nonmatching_;
  std::string process_;
  // Keyed by query parameter name, not by enum. The long constructor copies the caller's map as it
  // is, without the index check in addResponseHeaders.
  ParameterCollection response_headers_;
  // Zero means no limit and is not sent.
  uint64_t traffic_limit_ = 0;
  bool standard_range_ = false;
  std::string user_agent_;
};

// Differs from a plain object request only by the "objectMeta" parameter; it offers no range or
// conditions.
class GetObjectMetaRequest : public YorbObjectRequest {
 public:
  GetObjectMetaRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}

 protected:
  ParameterCollection ExtraParameters() const override;
};

// Adds nothing to the base beyond its own type.
class HeadObjectRequest : public YorbObjectRequest {
 public:
  HeadObjectRequest(const std::string& bucket, const std::string& key) : YorbObjectRequest(bucket, key) {}
};

// Derives from ServiceRequest directly, so it has no bucket or key; the URL alone names the
// object.
class GetObjectByUrlRequest : public ServiceRequest {
 public:
  explicit GetObjectByUrlRequest(const std::string& url);
  GetObjectByUrlRequest(const std::string& url, const ObjectMetaData& metaData);
  HeaderCollection Headers() const override;
  ParameterCollection Parameters() const override { return {}; }
  IOStreamPtr Body() const override { return nullptr; }

 private:
  ObjectMetaData meta_;
};

// Built either from metadata alone, leaving Content() at its default, or from a content stream
// together with the response headers.
class GetObjectResult : public YorbObjectResult {
 public:
  GetObjectResult() = default;
  GetObjectResult(const std::string& bucket, const std::string& key, const ObjectMetaData& metaData);
  GetObjectResult(const std::string& bucket, const std::string& key, const IOStreamPtr& content,
                  const HeaderCollection& headers);
  const std::string& Bucket() const { return bucket_; }
  const std::string& Key() const { return key_; }
  const ObjectMetaData& Metadata() const { return meta_; }
  const IOStreamPtr& Content() const { return content_; }
  void setRequestIdFromMeta();

 private:
  std::string bucket_;
  std::string key_;
  ObjectMetaData meta_;
  IOStreamPtr content_;
};

}  // namespace NimbusCloud::YORB
