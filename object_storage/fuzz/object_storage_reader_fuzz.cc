// Fuzz target: every XML result reader of the object-store model, and the two
// frame parsers of select answers (the select stream buffer and the
// select-meta reader). The first byte picks the reader and, for the select
// parser, the size of the writes the rest is delivered in: the parser must
// give the same output and status whatever the write boundaries, and never
// more bytes than it was given.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "object_storage/model/bucket_result.h"
#include "object_storage/model/copy_object.h"
#include "object_storage/model/delete_object.h"
#include "object_storage/model/list_buckets.h"
#include "object_storage/model/list_objects.h"
#include "object_storage/model/live_channel_results.h"
#include "object_storage/model/multipart_complete.h"
#include "object_storage/model/multipart_copy.h"
#include "object_storage/model/multipart_list.h"
#include "object_storage/model/multipart_upload.h"
#include "object_storage/model/select_object.h"
#include "object_storage/model/tagging_object.h"

namespace NimbusCloud::YORB {
namespace {

// Each call copies the text into a stream of its own, so a reader that consumes one leaves the
// next reader's input whole.
IOStreamPtr Stream(const std::string& text) { return std::make_shared<std::stringstream>(text); }

// Parses the same bytes through both constructors and aborts when only one of them accepts the
// document. Malformed text is normal input here: both may refuse it, but they have to agree. The
// abort is what the fuzzer records as a finding.
template <typename Result>
void FromText(const std::string& text) {
  const Result a(text);
  const Result b(Stream(text));
  if (a.ParseDone() != b.ParseDone()) abort();
}

// Readers built from a text and from the same text as a stream agree on
// whether the document was read.
const std::function<void(const std::string&)> kReaders[] = {
    FromText<GetObjectTaggingResult>,
    FromText<GetUserQosInfoResult>,
    FromText<PutLiveChannelResult>,
    FromText<GetLiveChannelHistoryResult>,
    FromText<GetLiveChannelInfoResult>,
    FromText<GetLiveChannelStatResult>,
    FromText<ListLiveChannelResult>,
    FromText<CopyObjectResult>,
    FromText<DeleteObjectsResult>,
    FromText<DeleteObjectVersionsResult>,
    FromText<InitiateMultipartUploadResult>,
    FromText<ListPartsResult>,
    FromText<ListMultipartUploadsResult>,
    [](const std::string& t) {
      // The stream constructor is called with headers too, which FromText has no argument for,
      // hence the lambda. Empty headers leave the text as the only input that varies.
      const UploadPartCopyResult a(t);
      const UploadPartCopyResult b(Stream(t), HeaderCollection{});
      if (a.ParseDone() != b.ParseDone()) abort();
    },
    [](const std::string& t) {
      const CompleteMultipartUploadResult a(t);
      const CompleteMultipartUploadResult b(Stream(t), HeaderCollection{});
      if (a.ParseDone() != b.ParseDone()) abort();
    },
    FromText<ListBucketsResult>,
    FromText<ListObjectsResult>,
    FromText<ListObjectsV2Result>,
    FromText<ListObjectVersionsResult>,
    FromText<GetBucketLocationResult>,
    FromText<GetBucketLoggingResult>,
    FromText<GetBucketPaymentResult>,
    FromText<GetBucketPolicyResult>,
    FromText<GetBucketQosInfoResult>,
    FromText<GetBucketRefererResult>,
    FromText<GetBucketStatResult>,
    FromText<GetBucketEncryptionResult>,
    FromText<GetBucketAclResult>,
    FromText<GetBucketCorsResult>,
    FromText<GetBucketInfoResult>,
    FromText<GetBucketLifecycleResult>,
    FromText<GetBucketInventoryConfigurationResult>,
    FromText<ListBucketInventoryConfigurationsResult>,
    FromText<GetBucketStorageCapacityResult>,
    FromText<GetBucketTaggingResult>,
    FromText<GetBucketVersioningResult>,
    FromText<GetBucketWebsiteResult>,
    FromText<GetBucketWormResult>,
    [](const std::string& t) {
      // Here the headers come before the stream, the reverse of the two lambdas above.
      const GetObjectAclResult a(t);
      const GetObjectAclResult b(HeaderCollection{}, Stream(t));
      if (a.ParseDone() != b.ParseDone()) abort();
    },
};
// Taken from the table, so a new reader is reached without further edits. Adding one also changes
// the divisor below, and with it the reader that a saved input's first byte picks.
constexpr size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

// What one delivery of a select body leaves behind, kept so that two deliveries can be compared.
struct Selected {
  std::string content;
  int32_t status;
};

// Feeds body to the request's select stream in writes of step bytes, the last one shorter if need
// be. The step must be above zero, or the loop would not advance. Writing stops once the stream is
// no longer good.
Selected Select(const std::string& body, size_t step) {
  CSVInputFormat in;
  CSVOutputFormat out;
  SelectObjectRequest request("bucket", "key");
  request.setInputFormat(in);
  request.setOutputFormat(out);
  auto sink = std::make_shared<std::stringstream>();
  // The sink is captured and also held here, so its content can be read whatever stream the
  // request hands out for writing.
  request.setResponseStreamFactory([sink] { return sink; });
  const IOStreamPtr stream = request.ResponseStreamFactory()();
  for (size_t at = 0; at < body.size() && stream->good(); at += step)
    stream->write(body.data() + at, static_cast<std::streamsize>(std::min(step, body.size() - at)));
  // The stream is closed before the sink is read, so the content compared is the content after the
  // close.
  Selected s{std::string(), request.closeSelectStream()};
  s.content = sink->str();
  return s;
}

}  // namespace
}  // namespace NimbusCloud::YORB

// An empty input has no byte to choose with and is passed over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace NimbusCloud::YORB;
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t choice = data[0] % (kReaderCount + 2);
  if (choice < kReaderCount) {
    kReaders[choice](text);
  } else if (choice == kReaderCount) {
    const CreateSelectObjectMetaResult meta("b", "k", "r", Stream(text));
    // A message longer than the whole input would hold bytes that the input never supplied.
    if (meta.ErrorMessage().size() > text.size()) abort();
  } else {
    // For an empty text the step becomes 1, which keeps it above zero.
    const Selected whole = Select(text, text.size() ? text.size() : 1);
    // With 39 readers the divisor is 41: a first byte of 122 leaves 40, the select parser, and 122
    // / 41 = 2 gives writes of 3 bytes.
    const Selected pieces = Select(text, 1 + data[0] / (kReaderCount + 2) % 23);
    if (whole.status != pieces.status || whole.content != pieces.content) abort();
    if (whole.content.size() > text.size()) abort();
    if (whole.status != 0 && whole.status != 101061) abort();
  }
  return 0;
}
