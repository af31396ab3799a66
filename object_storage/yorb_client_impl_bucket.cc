// The bucket operations and the three object listings: one request each,
// the answer read as the operation's family says (void, body, headers).
#include <utility>

#include "object_storage/yorb_client_impl.h"

namespace NimbusCloud::YORB {

namespace {
// A setter or deleter: the request id is all the answer carries.
VoidOutcome BucketVoid(const ServiceResultOutcome& outcome) {
  // A failed exchange keeps the error it came with, code and message unchanged. The check has to
  // come before result() is read, because the request id is taken from a successful exchange.
  if (!outcome.isSuccess()) return VoidOutcome(outcome.error());
  VoidResult result;
  result.setRequestId(outcome.result().RequestId());
  return VoidOutcome(std::move(result));
}

// A reader: the result from the body, its request id from the exchange, and
// a failure of its own when the body did not read.
template <typename R>
Outcome<YorbError, R> BucketBody(const ServiceResultOutcome& outcome, const char* message) {
  using O = Outcome<YorbError, R>;
  // The error is re-wrapped for type R but not altered, so a refusal by the store reaches the
  // caller under the store's own code and is not mistaken for a parse failure.
  if (!outcome.isSuccess()) return O(outcome.error());
  // R must be constructible from the payload and offer setRequestId and ParseDone. No separate
  // parse call follows, so the constructor has to do the reading for ParseDone to mean anything.
  R result(outcome.result().payload());
  result.setRequestId(outcome.result().RequestId());
  // An exchange can succeed and still carry a body that does not read; this turns it into a
  // failure. The code is the same for each operation that comes through here, so the message is
  // what tells them apart, and each caller passes its own.
  if (!result.ParseDone()) return O(YorbError("ParseXMLError", message));
  // The local result is moved into the outcome, so it must not be used after this line.
  return O(std::move(result));
}
}  // namespace

ListBucketsOutcome YorbClientImpl::ListBuckets(const ListBucketsRequest& request) const {
  // The exchange is a temporary bound to a const reference. It lives until the whole expression
  // ends, so the payload stays valid while BucketBody reads it.
  return BucketBody<ListBucketsResult>(MakeXmlRequest(request, HttpMethod::Get), "Parsing ListBuckets result fail.");
}

// Sends a PUT through MakeRequest and turns the answer into a Bucket outcome without going through
// BucketVoid or BucketBody, because the result is neither a VoidResult nor a parsed body.
CreateBucketOutcome YorbClientImpl::CreateBucket(const CreateBucketRequest& request) const {
  // Nothing of the answer is read: success gives an empty record.
  const auto outcome = MakeRequest(request, HttpMethod::Put);
  if (!outcome.isSuccess()) return CreateBucketOutcome(outcome.error());
  // The Bucket is default constructed, so its fields say nothing about the bucket just made. A
  // caller that needs them has to read them with another operation, such as GetBucketInfo.
  return CreateBucketOutcome(Bucket());
}

// Defines one member function for each use. Name is pasted into the parameter type and Method into
// the HttpMethod enumerator: (DeleteBucketCors, Delete) gives VoidOutcome
// YorbClientImpl::DeleteBucketCors(const DeleteBucketCorsRequest&) const, sending
// HttpMethod::Delete. The class must declare a method with exactly that signature, or the
// expansion does not compile.
#define VELA_YORB_VOID_OPERATION(Name, Method)                               \
  VoidOutcome YorbClientImpl::Name(const Name##Request& request) const {     \
    return BucketVoid(MakeRequest(request, HttpMethod::Method));                   \
  }

// The verb is the only thing that varies in this table; what is sent otherwise depends on the
// request type. The Set entries use PUT and the Delete entries DELETE, while the worm entries
// differ: Abort uses DELETE, and Complete and Extend use POST. An operation whose caller needs
// more than the request id belongs in the read table below.
VELA_YORB_VOID_OPERATION(SetBucketAcl, Put)
VELA_YORB_VOID_OPERATION(SetBucketLogging, Put)
VELA_YORB_VOID_OPERATION(SetBucketWebsite, Put)
VELA_YORB_VOID_OPERATION(SetBucketReferer, Put)
VELA_YORB_VOID_OPERATION(SetBucketLifecycle, Put)
VELA_YORB_VOID_OPERATION(SetBucketCors, Put)
VELA_YORB_VOID_OPERATION(SetBucketStorageCapacity, Put)
VELA_YORB_VOID_OPERATION(SetBucketPolicy, Put)
VELA_YORB_VOID_OPERATION(SetBucketPayment, Put)
VELA_YORB_VOID_OPERATION(SetBucketEncryption, Put)
VELA_YORB_VOID_OPERATION(SetBucketTagging, Put)
VELA_YORB_VOID_OPERATION(SetBucketQosInfo, Put)
VELA_YORB_VOID_OPERATION(SetBucketVersioning, Put)
VELA_YORB_VOID_OPERATION(SetBucketInventoryConfiguration, Put)
VELA_YORB_VOID_OPERATION(DeleteBucket, Delete)
VELA_YORB_VOID_OPERATION(DeleteBucketLogging, Delete)
VELA_YORB_VOID_OPERATION(DeleteBucketWebsite, Delete)
VELA_YORB_VOID_OPERATION(DeleteBucketLifecycle, Delete)
VELA_YORB_VOID_OPERATION(DeleteBucketCors, Delete)
VELA_YORB_VOID_OPERATION(DeleteBucketPolicy, Delete)
VELA_YORB_VOID_OPERATION(DeleteBucketEncryption, Delete)
VELA_YORB_VOID_OPERATION(DeleteBucketTagging, Delete)
VELA_YORB_VOID_OPERATION(DeleteBucketQosInfo, Delete)
VELA_YORB_VOID_OPERATION(DeleteBucketInventoryConfiguration, Delete)
VELA_YORB_VOID_OPERATION(AbortBucketWorm, Delete)
VELA_YORB_VOID_OPERATION(CompleteBucketWorm, Post)
VELA_YORB_VOID_OPERATION(ExtendBucketWorm, Post)

#undef VELA_YORB_VOID_OPERATION

#define VELA_YORB_READ_OPERATION(Name, Method, message)                                 \
  Name##Outcome YorbClientImpl::Name(const Name##Request& request) const {              \
    return BucketBody<Name##Result>(MakeXmlRequest(request, HttpMethod::Method), message);    \
  }

VELA_YORB_READ_OPERATION(GetBucketAcl, Get, "Parsing GetBucketAcl result fail.")
VELA_YORB_READ_OPERATION(GetBucketLocation, Get, "Parsing GetBucketLocation result fail.")
VELA_YORB_READ_OPERATION(GetBucketInfo, Get, "Parsing GetBucketInfo result fail.")
VELA_YORB_READ_OPERATION(GetBucketLogging, Get, "Parsing GetBucketLogging result fail.")
VELA_YORB_READ_OPERATION(GetBucketWebsite, Get, "Parsing GetBucketWebsite result fail.")
VELA_YORB_READ_OPERATION(GetBucketReferer, Get, "Parsing GetBucketReferer result fail.")
VELA_YORB_READ_OPERATION(GetBucketLifecycle, Get, "Parsing GetBucketLifecycle result fail.")
VELA_YORB_READ_OPERATION(GetBucketStat, Get, "Parsing GetBucketStat result fail.")
VELA_YORB_READ_OPERATION(GetBucketCors, Get, "Parsing GetBucketCors result fail.")
VELA_YORB_READ_OPERATION(GetBucketStorageCapacity, Get, "Parsing GetBucketStorageCapacity result fail.")
VELA_YORB_READ_OPERATION(GetBucketPolicy, Get, "Parsing GetBucketPolicy result fail.")
VELA_YORB_READ_OPERATION(GetBucketPayment, Get, "Parsing GetBucketPayment result fail.")
VELA_YORB_READ_OPERATION(GetBucketEncryption, Get, "Parsing GetBucketEncryption result fail.")
VELA_YORB_READ_OPERATION(GetBucketTagging, Get, "Parsing GetBucketTagging result fail.")
VELA_YORB_READ_OPERATION(GetBucketQosInfo, Get, "Parsing GetBucketQosInfo result fail.")
VELA_YORB_READ_OPERATION(GetUserQosInfo, Get, "Parsing GetUserQosInfo result fail.")
VELA_YORB_READ_OPERATION(GetBucketVersioning, Get, "Parsing GetBucketVersioning result fail.")
VELA_YORB_READ_OPERATION(GetBucketInventoryConfiguration, Get, "Parsing GetBucketInventoryConfiguration result fail.")
VELA_YORB_READ_OPERATION(ListBucketInventoryConfigurations, Get,
                         "Parsing ListBucketInventoryConfigurations result fail.")
VELA_YORB_READ_OPERATION(GetBucketWorm, Get, "Parsing GetBucketWorm result fail.")
VELA_YORB_READ_OPERATION(ListObjectsV2, Get, "Parsing ListObjectV2 result fail.")
VELA_YORB_READ_OPERATION(ListObjectVersions, Get, "Parsing ListObjectVersions result fail.")

#undef VELA_YORB_READ_OPERATION

ListObjectOutcome YorbClientImpl::ListObjects(const ListObjectsRequest& request) const {
  // Written out because the read table would paste the name into ListObjectsOutcome, while this
  // method returns ListObjectOutcome. Otherwise it follows the same path as ListObjectsV2: a GET,
  // a parsed body, and ParseXMLError when the body does not read.
  return BucketBody<ListObjectsResult>(MakeXmlRequest(request, HttpMethod::Get), "Parsing ListObject result fail.");
}

// The one worm operation here that hands back more than a request id without parsing a body, so it
// fits neither table.
InitiateBucketWormOutcome YorbClientImpl::InitiateBucketWorm(const InitiateBucketWormRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Post);
  if (!outcome.isSuccess()) return InitiateBucketWormOutcome(outcome.error());
  // The result is built from the answer's headers and the payload is not looked at. There is no
  // ParseDone check, so an exchange that succeeded gives a successful outcome.
  return InitiateBucketWormOutcome(InitiateBucketWormResult(outcome.result().headerCollection()));
}

}  // namespace NimbusCloud::YORB
