/*
 * Turns the options gathered on a get request into HTTP headers and query parameters, and builds
 * the result from what comes back. Setters only store values; Validate() judges the range, while
 * ExtraHeaders() and ExtraParameters() add the request's own entries on top of those from the base
 * class. Options left empty or zero are not sent. The by-URL request takes another path: it
 * carries a ready-made URL and reports no parameters of its own.
 */
#include "object_storage/model/get_object.h"

#include <istream>

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
// Indexed by RequestResponseHeader, so the order must follow that enum: Expires is 2 and picks
// "response-expires".
const char* const kResponseHeaderParams[] = {
    "response-content-type",          "response-content-language",   "response-expires",
    "response-cache-control",         "response-content-disposition", "response-content-encoding"};

// Joins with a bare comma and adds no quotes: {"a", "b"} gives "a,b", one item gives itself, and
// an empty list gives "".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}
}  // namespace

// An empty process string makes ExtraParameters() leave out "x-yorb-process".
GetObjectRequest::GetObjectRequest(const std::string& bucket, const std::string& key)
    : GetObjectRequest(bucket, key, std::string()) {}

GetObjectRequest::GetObjectRequest(const std::string& bucket, const std::string& key, const std::string& process)
    : YorbObjectRequest(bucket, key), process_(process) {
  // Or-ing keeps the flags the base class has already set.
  setFlags(Flags() | REQUEST_FLAG_CHECK_CRC64);
}

// Whole objects are always checked: this form sets the CRC-64 bit as well.
GetObjectRequest::GetObjectRequest(const std::string& bucket, const std::string& key, const std::string& modifiedSince,
                                   const std::string& unmodifiedSince, const std::vector<std::string>& matchingETags,
                                   const std::vector<std::string>& nonmatchingETags,
                                   const ParameterCollection& responseHeaders)
    : YorbObjectRequest(bucket, key),
      modified_since_(modifiedSince),
      unmodified_since_(unmodifiedSince),
      matching_(matchingETags),
      nonmatching_(nonmatchingETags),
      response_headers_(responseHeaders) {
  setFlags(Flags() | REQUEST_FLAG_CHECK_CRC64);
}

// Also resets the standard flag, so calling this after setRange(0, 9, true) drops the
// range-behavior header.
void GetObjectRequest::setRange(int64_t start, int64_t end) { setRange(start, end, false); }

// Stores the values unchecked; a bad range is reported later by Validate().
void GetObjectRequest::setRange(int64_t start, int64_t end, bool standard) {
  range_start_ = start;
  range_end_ = end;
  range_set_ = true;
  standard_range_ = standard;
}

std::pair<int64_t, int64_t> GetObjectRequest::Range() const {
  return range_set_ ? std::make_pair(range_start_, range_end_) : std::make_pair<int64_t, int64_t>(-1, -1);
}

// Setting the same header twice keeps the last value.
void GetObjectRequest::addResponseHeaders(RequestResponseHeader header, const std::string& value) {
  const auto i = static_cast<int32_t>(header);
  // The enum has a fixed integer type, so a cast can hold a number outside the table; such a value
  // is ignored without an error.
  if (i < 0 || i > 5) return;
  response_headers_[kResponseHeaderParams[i]] = value;
}

int32_t GetObjectRequest::Validate() const {
  // A base class failure wins and its code is returned unchanged, before the range is looked at.
  if (int32_t code = YorbObjectRequest::Validate()) return code;
  if (!range_set_) return 0;
  // An end of -1 means up to the end of the object. So (0, -1) and (10, 10) pass, while (10, 9),
  // (-1, 5) and (0, -2) fail.
  const bool valid = range_start_ >= 0 && range_end_ >= -1 && (range_end_ == -1 || range_end_ >= range_start_);
  return valid ? 0 : 101045;
}

HeaderCollection GetObjectRequest::ExtraHeaders() const {
  HeaderCollection headers = YorbObjectRequest::ExtraHeaders();
  if (range_set_) {
    // A range of 0 to 99 gives "bytes=0-99"; 100 with end -1 gives "bytes=100-", the open-ended
    // form.
    std::string value = "bytes=" + std::to_string(range_start_) + "-";
    if (range_end_ != -1) value += std::to_string(range_end_);
    headers["Range"] = value;
    if (standard_range_) headers["x-yorb-range-behavior"] = "standard";
  }
  if (!modified_since_.empty()) headers["If-Modified-Since"] = modified_since_;
  if (!unmodified_since_.empty()) headers["If-Unmodified-Since"] = unmodified_since_;
  if (!matching_.empty()) headers["If-Match"] = Join(matching_);
  if (!nonmatching_.empty()) headers["If-None-Match"] = Join(nonmatching_);
  if (traffic_limit_ != 0) headers["x-yorb-traffic-limit"] = std::to_string(traffic_limit_);
  if (!user_agent_.empty()) headers["User-Agent"] = user_agent_;
  return headers;
}

ParameterCollection GetObjectRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  // Copied after the base parameters, so an entry with the same name replaces the base one.
  for (const auto& [k, v] : response_headers_) parameters[k] = v;
  if (!process_.empty()) parameters["x-yorb-process"] = process_;
  return parameters;
}

ParameterCollection GetObjectMetaRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  // The key alone selects the metadata answer; its value stays empty.
  parameters["objectMeta"] = "";
  return parameters;
}

GetObjectByUrlRequest::GetObjectByUrlRequest(const std::string& url) : GetObjectByUrlRequest(url, ObjectMetaData()) {}

GetObjectByUrlRequest::GetObjectByUrlRequest(const std::string& url, const ObjectMetaData& metaData)
    : meta_(metaData) {
  // The whole URL is stored as the path. Query parameters it holds stay there, which is what the
  // param-in-path flag marks, as Parameters() returns none.
  setPath(url);
  setFlags(Flags() | REQUEST_FLAG_PARAM_IN_PATH | REQUEST_FLAG_CHECK_CRC64);
}

HeaderCollection GetObjectByUrlRequest::Headers() const {
  HeaderCollection headers = meta_.toHeaderCollection();
  // Guarantees a Date key in the result while leaving a caller's own Date untouched.
  if (!meta_.hasHeader("Date")) headers["Date"] = "";
  return headers;
}

GetObjectResult::GetObjectResult(const std::string& bucket, const std::string& key, const ObjectMetaData& metaData)
    : bucket_(bucket), key_(key), meta_(metaData) {
  setRequestIdFromMeta();
}

void GetObjectResult::setRequestIdFromMeta() {
  auto it = meta_.HttpMetaData().find("x-yorb-request-id");
  // A missing id is stored as an empty string, replacing whatever request id was held before.
  setRequestId(it == meta_.HttpMetaData().end() ? std::string() : it->second);
}

// The headers are used twice: the base class reads them, and they also become the object's
// metadata.
GetObjectResult::GetObjectResult(const std::string& bucket, const std::string& key, const IOStreamPtr& content,
                                 const HeaderCollection& headers)
    : YorbObjectResult(headers), bucket_(bucket), key_(key), content_(content) {
  meta_ = headers;
}

}  // namespace NimbusCloud::YORB
