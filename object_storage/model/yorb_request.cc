/*
 * Assembles the parts that requests share, and holds common checks and result basics. The public
 * Headers(), Parameters() and Body() call the virtual ExtraHeaders(), ExtraParameters() and
 * Payload(); a subclass overrides these and merges in the base version to keep its entries. The
 * Validate() methods return 0 or the code of the first failed check. ReadStreamText() gives result
 * parsers a bounded text to work on.
 */
#include "object_storage/model/yorb_request.h"

#include <istream>
#include <sstream>

#include "object_storage/model/model_error.h"
#include "object_storage/model/yorb_result.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

HeaderCollection YorbRequest::Headers() const {
  HeaderCollection headers = ExtraHeaders();
  // A default only: a Content-Type from the subclass, for example out of object metadata, is kept.
  if (!headers.count("Content-Type")) headers["Content-Type"] = "application/xml";
  return headers;
}

ParameterCollection YorbRequest::Parameters() const { return ExtraParameters(); }

// Builds a new stream on each call, so every caller reads from the first byte. An empty payload
// gives null.
IOStreamPtr YorbRequest::Body() const {
  const std::string payload = Payload();
  if (payload.empty()) return nullptr;
  auto stream = std::make_shared<std::stringstream>(std::ios_base::in | std::ios_base::out | std::ios_base::binary);
  *stream << payload;
  return stream;
}

const char* YorbRequest::ValidateMessage(int32_t code) const { return GetModelErrorMsg(code); }

int32_t YorbBucketRequest::Validate() const { return IsValidBucketName(bucket()) ? 0 : 101001; }

int32_t YorbObjectRequest::Validate() const {
  if (!IsValidBucketName(bucket())) return 101001;
  if (!IsValidObjectKey(key())) return 101002;
  return 0;
}

HeaderCollection YorbObjectRequest::ExtraHeaders() const {
  HeaderCollection headers;
  if (payer_ == NimbusCloud::YORB::RequestPayer::Requester)
    headers["x-yorb-request-payer"] = ToLower(ToRequestPayerName(payer_));
  return headers;
}

ParameterCollection YorbObjectRequest::ExtraParameters() const {
  ParameterCollection parameters;
  if (!version_id_.empty()) parameters["versionId"] = version_id_;
  return parameters;
}

// A thread count of 0 becomes 1; a negative one is kept and later refused by Validate() with
// 101030.
YorbResumableBaseRequest::YorbResumableBaseRequest(const std::string& bucket, const std::string& key,
                                                   const std::string& checkpointDir, uint64_t partSize,
                                                   int32_t threadNum)
    : YorbRequest(bucket, key),
      part_size_(partSize),
      thread_num_(threadNum == 0 ? 1 : threadNum),
      checkpoint_dir_(checkpointDir) {}

int32_t YorbResumableBaseRequest::Validate() const {
  if (!IsValidBucketName(bucket())) return 101001;
  if (!IsValidObjectKey(key())) return 101002;
  if (part_size_ < 102400) return 101029;
  if (thread_num_ < 1) return 101030;
  if (!checkpoint_dir_w_.empty()) return 101068;
  // Running without a checkpoint directory is allowed; only one that is given has to exist.
  if (checkpoint_dir_.empty()) return 0;
  return DirectoryExists(checkpoint_dir_) ? 0 : 101031;
}

int32_t LiveChannelRequest::Validate() const {
  if (!IsValidBucketName(bucket())) return 101001;
  if (!IsValidChannelName(channel_name_)) return 101047;
  return 0;
}

YorbResult::YorbResult(const HeaderCollection& headers) {
  if (auto it = headers.find("x-yorb-request-id"); it != headers.end()) request_id_ = it->second;
}

YorbObjectResult::YorbObjectResult(const HeaderCollection& headers) : YorbResult(headers) {
  if (auto it = headers.find("x-yorb-version-id"); it != headers.end()) version_id_ = it->second;
}

// Returns false only when the text would pass the limit, and then empties out so that no cut-off
// text reaches a parser. A null stream counts as empty text.
bool ReadStreamText(const IOStreamPtr& stream, std::string& out, size_t limit) {
  out.clear();
  if (!stream) return true;
  char buffer[16384];
  while (stream->good()) {
    stream->read(buffer, sizeof(buffer));
    // The last read usually hits the end and fails, yet gcount() still tells what arrived: 20000
    // bytes come as 16384 and then 3616, appended before good() ends the loop.
    const auto n = stream->gcount();
    if (n <= 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      out.clear();
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace NimbusCloud::YORB
