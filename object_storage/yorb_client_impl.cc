#include "object_storage/yorb_client_impl.h"

#include <openssl/evp.h>
#include <tinyxml2.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <istream>

#include "object_storage/client_error_codes.h"
#include "object_storage/log_utils.h"
#include "object_storage/model/model_error.h"
#include "object_storage/sign_utils.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr const char* kTag = "YorbClientImpl";
const char* const kTokenInClear = "The security token is not sent over plain http.";

YorbError ValidateError(const std::string& message) { return YorbError("ValidateError", message); }

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool IsYorbHeader(const std::string& name) {
  return StartsWith(ToLower(Trim(name.c_str()).c_str()), "x-yorb-");
}

void DropEmptyYorbHeaders(HeaderCollection& headers) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (it->second.empty() && IsYorbHeader(it->first))
      it = headers.erase(it);
    else
      ++it;
  }
}

// Bytes from the read position to the end; -1 when the stream cannot tell.
int64_t RemainingLength(std::istream& stream) {
  const std::streampos pos = stream.tellg();
  if (pos == std::streampos(-1)) return -1;
  const std::streampos end = GetIOStreamLength(stream);
  if (end == std::streampos(-1)) return -1;
  return static_cast<int64_t>(end) - static_cast<int64_t>(pos);
}

// Base64 MD5 of the bytes from the read position on (the bytes that are sent).
std::string RemainingMd5(std::istream& stream) {
  const std::streampos pos = stream.tellg();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  char buffer[2048];
  while (ok && stream.good()) {
    stream.read(buffer, sizeof(buffer));
    if (stream.gcount() > 0) ok = EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(stream.gcount())) == 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &n) == 1;
  EVP_MD_CTX_free(ctx);
  stream.clear();
  stream.seekg(pos, std::ios_base::beg);
  return ok ? Base64Encode(md, static_cast<int32_t>(n)) : std::string();
}

bool HasDotSegment(const std::string& key) {
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    const std::string segment = key.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string ElementText(const tinyxml2::XMLElement* root, const char* name) {
  const tinyxml2::XMLElement* e = root->FirstChildElement(name);
  return e && e->GetText() ? std::string(e->GetText()) : std::string();
}

// Whether the first element of an XML text (after a byte order mark, the
// declaration, comments and a document type) is named "Error".
bool RootIsError(const std::string& text) {
  size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (;;) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos || text[at] != '<') return false;
    if (text.compare(at, 2, "<?") == 0) {
      at = text.find("?>", at);
      if (at == std::string::npos) return false;
      at += 2;
    } else if (text.compare(at, 4, "<!--") == 0) {
      at = text.find("-->", at);
      if (at == std::string::npos) return false;
      at += 3;
    } else if (text.compare(at, 2, "<!") == 0) {
      at = text.find('>', at);
      if (at == std::string::npos) return false;
      at += 1;
    } else {
      return text.compare(at, 6, "<Error") == 0 && at + 6 < text.size() &&
             std::strchr(">/ \t\r\n", text[at + 6]) != nullptr;
    }
  }
}
}  // namespace

YorbClientImpl::YorbClientImpl(const std::string& endpoint,
                               const std::shared_ptr<CredentialsProvider>& credentialsProvider,
                               const ClientConfiguration& configuration)
    : Client("YORB", configuration),
      endpoint_(endpoint),
      credentialsProvider_(credentialsProvider),
      signer_(std::make_shared<HmacSha1Signer>()),
      executor_(configuration.executor ? configuration.executor : std::make_shared<ThreadExecutor>()),
      endpointValid_(IsValidEndpoint(endpoint)) {}

YorbClientImpl::~YorbClientImpl() = default;

void YorbClientImpl::DisableRequest() {
  disableRequest();
  YORB_LOG(LogDebug, kTag, "client(%p) DisableRequest", static_cast<const void*>(this));
}

void YorbClientImpl::EnableRequest() {
  enableRequest();
  YORB_LOG(LogDebug, kTag, "client(%p) EnableRequest", static_cast<const void*>(this));
}

int YorbClientImpl::runAsync(const std::function<void()>& task) const {
  if (!executor_) return 1;
  executor_->execute(new Runnable(task));
  return 0;
}

int32_t YorbClientImpl::CheckWireHeaders(const HeaderCollection& headers) const {
  for (const auto& [name, value] : headers)
    if (!IsValidHeaderName(name) || !IsValidHeaderValue(value)) return 101000;
  return 0;
}

bool YorbClientImpl::SendsTokenInClear(const std::string& scheme) const {
  return scheme == "http" && credentialsProvider_ && !credentialsProvider_->getCredentials().SecurityToken().empty();
}

ServiceResultOutcome YorbClientImpl::MakeRequest(const YorbRequest& request, HttpMethod method,
                                                 int64_t answerLimit) const {
  if (int32_t code = request.Validate()) return ServiceResultOutcome(ValidateError(request.ValidateMessage(code)));
  if (!endpointValid_) return ServiceResultOutcome(ValidateError("The endpoint is invalid."));
  if (int32_t code = CheckWireHeaders(request.Headers()))
    return ServiceResultOutcome(ValidateError(request.ValidateMessage(code)));
  if (const IOStreamPtr body = request.Body(); body && RemainingLength(*body) < 0)
    return ServiceResultOutcome(ValidateError(request.ValidateMessage(101018)));
  if (SendsTokenInClear(EndpointScheme(endpoint_))) return ServiceResultOutcome(ValidateError(kTokenInClear));
  const ClientOutcome outcome = AttemptRequest(endpoint_, request, method, answerLimit);
  if (!outcome.isSuccess()) return ServiceResultOutcome(ParseError(outcome.error()));
  return ServiceResultOutcome(makeServiceResult(request, outcome.result()));
}

ServiceResultOutcome YorbClientImpl::MakeXmlRequest(const YorbRequest& request, HttpMethod method) const {
  ServiceResultOutcome outcome = MakeRequest(request, method, static_cast<int64_t>(kXmlAnswerLimit));
  if (!outcome.isSuccess()) return outcome;
  // Stores report some failures (a copy's, a complete's) after a 2xx status
  // line: the answer's error document, not its status, is what holds.
  const IOStreamPtr& body = outcome.result().payload();
  if (!body) return outcome;
  const std::streampos start = body->tellg();
  char head[4096];
  body->read(head, sizeof(head));
  const std::string prefix(head, static_cast<size_t>(body->gcount()));
  body->clear();
  body->seekg(start);
  if (!RootIsError(prefix)) return outcome;
  std::string text;
  ReadStreamText(body, text);
  body->clear();
  body->seekg(start);
  YorbError failure;
  tinyxml2::XMLDocument doc;
  const tinyxml2::XMLElement* root =
      doc.Parse(text.c_str(), text.size()) == tinyxml2::XML_SUCCESS ? doc.RootElement() : nullptr;
  if (root) {
    std::string code = ElementText(root, "Code");
    if (code.empty()) code = "ServerError:" + std::to_string(outcome.result().responseCode());
    failure = YorbError(code, ElementText(root, "Message"));
    failure.setRequestId(ElementText(root, "RequestId"));
    failure.setHost(ElementText(root, "HostId"));
  } else {
    failure = YorbError("ParseXMLError", "The answer's root is Error, but the answer is not well-formed XML.");
  }
  if (failure.RequestId().empty()) failure.setRequestId(outcome.result().RequestId());
  return ServiceResultOutcome(failure);
}

std::shared_ptr<HttpRequest> YorbClientImpl::buildHttpRequest(const std::string& endpoint,
                                                              const ServiceRequest& request,
                                                              HttpMethod method) const {
  auto http_request = std::make_shared<HttpRequest>(method);
  http_request->setResponseStreamFactory(request.ResponseStreamFactory());
  setHeaders(http_request, request.Headers());
  setBody(http_request, request.Body(), (request.Flags() & REQUEST_FLAG_CONTENTMD5) != 0);
  const auto* yorb_request = dynamic_cast<const YorbRequest*>(&request);
  if ((request.Flags() & REQUEST_FLAG_PARAM_IN_PATH) || !yorb_request) {
    http_request->setUrl(Url(request.Path()));
  } else {
    SignRequest(http_request, *yorb_request);
    setUrl(http_request, endpoint, *yorb_request);
  }
  setTransferOptions(http_request, request);
  return http_request;
}

void YorbClientImpl::setHeaders(const std::shared_ptr<HttpRequest>& r, const HeaderCollection& headers) const {
  for (const auto& [name, value] : headers) r->addHeader(name, value);
  // An empty service header means "not set": it is neither signed nor sent.
  DropEmptyYorbHeaders(r->Headers());
  r->addHeader(Http::USER_AGENT, configuration().userAgent);
  if (r->hasHeader("x-yorb-date")) r->addHeader(Http::DATE, r->Header("x-yorb-date"));
  if (!r->hasHeader(Http::DATE))
    r->addHeader(Http::DATE, FormatRfc1123Time(static_cast<int64_t>(std::time(nullptr)) + requestDateOffset()));
}

void YorbClientImpl::setBody(const std::shared_ptr<HttpRequest>& r, const IOStreamPtr& body, bool contentMd5) const {
  if (!body) {
    if (r->method() == HttpMethod::Get || r->method() == HttpMethod::Post)
      r->addHeader(Http::CONTENT_LENGTH, "0");
    else
      r->removeHeader(Http::CONTENT_LENGTH);
    return;
  }
  if (!r->hasHeader(Http::CONTENT_LENGTH)) r->addHeader(Http::CONTENT_LENGTH, std::to_string(RemainingLength(*body)));
  if (contentMd5 && !r->hasHeader(Http::CONTENT_MD5)) r->addHeader(Http::CONTENT_MD5, RemainingMd5(*body));
  r->setBody(body);
}

void YorbClientImpl::SignRequest(const std::shared_ptr<HttpRequest>& r, const YorbRequest& request) const {
  const Credentials credentials = credentialsProvider_ ? credentialsProvider_->getCredentials() : Credentials();
  if (!credentials.SecurityToken().empty()) r->addHeader("x-yorb-security-token", credentials.SecurityToken());
  const ParameterCollection parameters = request.Parameters();
  std::string resource = "/";
  if (!request.bucket().empty()) resource += request.bucket() + "/";
  if (!request.key().empty()) resource += request.key();
  SignUtils sign(signer_->version());
  sign.BuildCanonicalString(HttpMethodToString(r->method()), resource, r->Header(Http::DATE), r->Headers(),
                            parameters);
  const std::string signature = signer_->generate(sign.CanonicalString(), credentials.AccessKeySecret());
  r->addHeader(Http::AUTHORIZATION, "YORB " + credentials.AccessKeyId() + ":" + signature);
  YORB_LOG(LogDebug, kTag, "client(%p) request(%p) signed", static_cast<const void*>(this),
           static_cast<const void*>(r.get()));
}

void YorbClientImpl::setUrl(const std::shared_ptr<HttpRequest>& r, const std::string& endpoint,
                            const YorbRequest& request) const {
  const ClientConfiguration& c = configuration();
  const std::string host = CombineHostString(endpoint, request.bucket(), c.useCustomDomain, c.usePathStyle);
  const std::string path = CombinePathString(endpoint, request.bucket(), request.key(), c.usePathStyle);
  Url url(host);
  url.setPath(path);
  YORB_LOG(LogDebug, kTag, "client(%p) request(%p) host:%s, path:%s", static_cast<const void*>(this),
           static_cast<const void*>(r.get()), host.c_str(), path.c_str());
  const ParameterCollection parameters = request.Parameters();
  if (!parameters.empty()) url.setQuery(BuildQueryString(parameters));
  r->setUrl(url);
}

void YorbClientImpl::setTransferOptions(const std::shared_ptr<HttpRequest>& r, const ServiceRequest& request) const {
  r->setTransferProgress(request.TransferProgress());
  if ((request.Flags() & REQUEST_FLAG_CHECK_CRC64) && configuration().enableCrc64Check) r->setCheckCrc64(true);
}

bool YorbClientImpl::hasResponseError(const std::shared_ptr<HttpResponse>& response) const {
  if (Client::hasResponseError(response)) return true;
  return CheckCrc64(response);
}

bool YorbClientImpl::CheckCrc64(const std::shared_ptr<HttpResponse>& response) const {
  const HttpRequest& request = response->request();
  if (request.checkCrc64() && !request.hasHeader(Http::RANGE) && response->hasHeader("x-yorb-hash-crc64ecma")) {
    const uint64_t server = std::strtoull(response->Header("x-yorb-hash-crc64ecma").c_str(), nullptr, 10);
    const uint64_t client = request.crc64Result();
    if (server != client) {
      response->setStatusCode(kClientErrorCrc64Mismatch);
      response->setStatusMsg("Crc64 validation failed. Expected hash:" + std::to_string(server) +
                             " not equal to calculated hash:" + std::to_string(client) +
                             ". Transferd bytes:" + std::to_string(request.transferredBytes()) +
                             ". RequestId:" + response->Header("x-yorb-request-id"));
      return true;
    }
  }
  if (response->statusCode() != 203) return false;
  return request.hasHeader("x-yorb-callback") || request.url().toString().find("callback=") != std::string::npos;
}

ServiceResult YorbClientImpl::makeServiceResult(const ServiceRequest& request,
                                                const std::shared_ptr<HttpResponse>& response) const {
  constexpr int32_t kBoth = REQUEST_FLAG_CHECK_CRC64 | REQUEST_FLAG_SAVE_CLIENT_CRC64;
  if ((request.Flags() & kBoth) == kBoth)
    response->addHeader("x-yorb-hash-crc64ecma-by-client", std::to_string(response->request().crc64Result()));
  ServiceResult result;
  result.setRequestId(response->Header("x-yorb-request-id"));
  result.setPayload(response->Body());
  result.setResponseCode(response->statusCode());
  result.setHeaderCollection(response->Headers());
  return result;
}

YorbError YorbClientImpl::ParseError(const Error& error) const {
  YorbError out;
  const bool server = error.status == 203 || (error.status >= 300 && error.status <= 599);
  if (!server || error.message.empty()) {
    out = YorbError(error.code, error.message);
  } else {
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLError rc = doc.Parse(error.message.c_str(), error.message.size());
    if (rc != tinyxml2::XML_SUCCESS) {
      out = YorbError("ParseXMLError:" + std::to_string(static_cast<int>(rc)),
                      tinyxml2::XMLDocument::ErrorIDToName(rc));
    } else if (const tinyxml2::XMLElement* root = doc.RootElement();
               root && std::strncmp(root->Name(), "Error", 5) == 0) {
      out = YorbError(ElementText(root, "Code"), ElementText(root, "Message"));
      out.setRequestId(ElementText(root, "RequestId"));
      out.setHost(ElementText(root, "HostId"));
    } else {
      out = YorbError("ParseXMLError",
                      "Xml format invalid, root node name is not Error. the content is:\n" + error.message);
    }
  }
  if (out.RequestId().empty()) {
    if (auto it = error.headers.find("x-yorb-request-id"); it != error.headers.end()) out.setRequestId(it->second);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Operations.

GetObjectOutcome YorbClientImpl::GetObject(const GetObjectRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Get);
  if (!outcome.isSuccess()) return GetObjectOutcome(outcome.error());
  const ServiceResult& r = outcome.result();
  GetObjectResult result(request.Bucket(), request.Key(), r.payload(), r.headerCollection());
  return GetObjectOutcome(std::move(result));
}

PutObjectOutcome YorbClientImpl::PutObject(const PutObjectRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Put);
  if (!outcome.isSuccess()) return PutObjectOutcome(outcome.error());
  return PutObjectOutcome(PutObjectResult(outcome.result().headerCollection(), outcome.result().payload()));
}

DeleteObjectOutcome YorbClientImpl::DeleteObject(const DeleteObjectRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Delete);
  if (!outcome.isSuccess()) return DeleteObjectOutcome(outcome.error());
  return DeleteObjectOutcome(DeleteObjectResult(outcome.result().headerCollection()));
}

DeleteObjectsOutcome YorbClientImpl::DeleteObjects(const DeleteObjectsRequest& request) const {
  const auto outcome = MakeXmlRequest(request, HttpMethod::Post);
  if (!outcome.isSuccess()) return DeleteObjectsOutcome(outcome.error());
  DeleteObjectsResult result(outcome.result().payload());
  result.setRequestId(outcome.result().RequestId());
  if (!result.ParseDone()) return DeleteObjectsOutcome(YorbError("ParseXMLError", "Parsing DeleteObjects result fail."));
  return DeleteObjectsOutcome(std::move(result));
}

DeleteObjectVersionsOutcome YorbClientImpl::DeleteObjectVersions(const DeleteObjectVersionsRequest& request) const {
  const auto outcome = MakeXmlRequest(request, HttpMethod::Post);
  if (!outcome.isSuccess()) return DeleteObjectVersionsOutcome(outcome.error());
  DeleteObjectVersionsResult result(outcome.result().payload());
  result.setRequestId(outcome.result().RequestId());
  if (!result.ParseDone())
    return DeleteObjectVersionsOutcome(YorbError("ParseXMLError", "Parsing DeleteObjectVersions result fail."));
  return DeleteObjectVersionsOutcome(std::move(result));
}

ObjectMetaDataOutcome YorbClientImpl::HeadObject(const HeadObjectRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Head);
  if (!outcome.isSuccess()) return ObjectMetaDataOutcome(outcome.error());
  return ObjectMetaDataOutcome(ObjectMetaData(outcome.result().headerCollection()));
}

ObjectMetaDataOutcome YorbClientImpl::GetObjectMeta(const GetObjectMetaRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Head);
  if (!outcome.isSuccess()) return ObjectMetaDataOutcome(outcome.error());
  return ObjectMetaDataOutcome(ObjectMetaData(outcome.result().headerCollection()));
}

AppendObjectOutcome YorbClientImpl::AppendObject(const AppendObjectRequest& request) const {
  const auto outcome = MakeRequest(request, HttpMethod::Post);
  if (!outcome.isSuccess()) return AppendObjectOutcome(outcome.error());
  AppendObjectResult result(outcome.result().headerCollection());
  if (!result.ParseDone()) return AppendObjectOutcome(YorbError("ParseXMLError", "no position or no crc64"));
  return AppendObjectOutcome(std::move(result));
}

// A copy's outcome is in its answer's document: stores report a copy that
// failed late under a 200.
CopyObjectOutcome YorbClientImpl::CopyObject(const CopyObjectRequest& request) const {
  const auto outcome = MakeXmlRequest(request, HttpMethod::Put);
  if (!outcome.isSuccess()) return CopyObjectOutcome(outcome.error());
  CopyObjectResult result(outcome.result().headerCollection(), outcome.result().payload());
  if (!result.ParseDone()) return CopyObjectOutcome(YorbError("ParseXMLError", "Parsing CopyObject result fail."));
  return CopyObjectOutcome(std::move(result));
}

namespace {
// A signed URL that carries a token must not travel in clear.
bool TokenUrlInClear(const std::string& url) {
  const Url parsed(url);
  return parsed.scheme() == "http" && ("&" + parsed.query()).find("&security-token=") != std::string::npos;
}
}  // namespace

GetObjectOutcome YorbClientImpl::GetObjectByUrl(const GetObjectByUrlRequest& request) const {
  if (TokenUrlInClear(request.Path())) return GetObjectOutcome(ValidateError(kTokenInClear));
  if (CheckWireHeaders(request.Headers())) return GetObjectOutcome(ValidateError(GetModelErrorMsg(101000)));
  const ClientOutcome outcome = AttemptRequest(endpoint_, request, HttpMethod::Get);
  if (!outcome.isSuccess()) return GetObjectOutcome(ParseError(outcome.error()));
  const auto& response = outcome.result();
  return GetObjectOutcome(GetObjectResult("", "", response->Body(), response->Headers()));
}

PutObjectOutcome YorbClientImpl::PutObjectByUrl(const PutObjectByUrlRequest& request) const {
  if (TokenUrlInClear(request.Path())) return PutObjectOutcome(ValidateError(kTokenInClear));
  if (CheckWireHeaders(request.Headers())) return PutObjectOutcome(ValidateError(GetModelErrorMsg(101000)));
  if (const IOStreamPtr body = request.Body(); body && RemainingLength(*body) < 0)
    return PutObjectOutcome(ValidateError(GetModelErrorMsg(101018)));
  const ClientOutcome outcome = AttemptRequest(endpoint_, request, HttpMethod::Put);
  if (!outcome.isSuccess()) return PutObjectOutcome(ParseError(outcome.error()));
  const auto& response = outcome.result();
  return PutObjectOutcome(PutObjectResult(response->Headers(), response->Body()));
}

StringOutcome YorbClientImpl::GeneratePresignedUrl(const GeneratePresignedUrlRequest& request) const {
  if (!IsValidBucketName(request.Bucket()) ||
      !IsValidObjectKey(request.Key(), configuration().strictObjectKeyCheck) ||
      (request.UnencodedSlash() && HasDotSegment(request.Key())))
    return StringOutcome(ValidateError("The Bucket or Key is invalid."));
  if (!endpointValid_) return StringOutcome(ValidateError("The endpoint is invalid."));
  HeaderCollection headers = request.MetaData().toHeaderCollection();
  DropEmptyYorbHeaders(headers);
  if (CheckWireHeaders(headers)) return StringOutcome(ValidateError(GetModelErrorMsg(101000)));
  const Credentials credentials = credentialsProvider_ ? credentialsProvider_->getCredentials() : Credentials();
  if (!credentials.SecurityToken().empty() && EndpointScheme(endpoint_) == "http")
    return StringOutcome(ValidateError(kTokenInClear));
  ParameterCollection parameters;
  if (!credentials.SecurityToken().empty()) parameters["security-token"] = credentials.SecurityToken();
  for (const auto& [k, v] : request.Parameters()) parameters[k] = v;
  const std::string resource = "/" + request.Bucket() + "/" + request.Key();
  auto it = headers.find("Expires");
  const std::string expires = it == headers.end() ? std::string() : it->second;
  SignUtils sign(signer_->version());
  sign.BuildCanonicalString(HttpMethodToString(request.Method()), resource, expires, headers, parameters);
  const std::string signature = signer_->generate(sign.CanonicalString(), credentials.AccessKeySecret());
  parameters["Expires"] = expires;
  parameters["YORBAccessKeyId"] = credentials.AccessKeyId();
  parameters["Signature"] = signature;
  const ClientConfiguration& c = configuration();
  std::string path = CombinePathString(endpoint_, request.Bucket(), request.Key(), c.usePathStyle);
  if (request.UnencodedSlash()) StringReplace(path, "%2F", "/");
  return StringOutcome(CombineHostString(endpoint_, request.Bucket(), c.useCustomDomain, c.usePathStyle) + path +
                       "?" + BuildQueryString(parameters));
}

StringOutcome YorbClientImpl::GenerateRTMPSignedUrl(const GenerateRTMPSignedUrlRequest& request) const {
  if (!IsValidBucketName(request.Bucket()) || !IsValidChannelName(request.ChannelName()) ||
      !IsValidPlayListName(request.PlayList()) || request.Expires() == 0)
    return StringOutcome(ValidateError("The Bucket or ChannelName or PlayListName or Expires is invalid."));
  if (!endpointValid_) return StringOutcome(ValidateError("The endpoint is invalid."));
  const Credentials credentials = credentialsProvider_ ? credentialsProvider_->getCredentials() : Credentials();
  ParameterCollection parameters;
  if (!credentials.SecurityToken().empty()) parameters["security-token"] = credentials.SecurityToken();
  for (const auto& [k, v] : request.Parameters()) parameters[k] = v;
  const std::string expires = std::to_string(request.Expires());
  const std::string resource = "/" + request.Bucket() + "/" + request.ChannelName();
  SignUtils sign(signer_->version());
  sign.BuildRtmpCanonicalString(expires, resource, parameters);
  const std::string signature = signer_->generate(sign.CanonicalString(), credentials.AccessKeySecret());
  parameters["Expires"] = expires;
  parameters["YORBAccessKeyId"] = credentials.AccessKeyId();
  parameters["Signature"] = signature;
  const ClientConfiguration& c = configuration();
  return StringOutcome(CombineRTMPString(endpoint_, request.Bucket(), c.useCustomDomain, c.usePathStyle) + "/live" +
                       CombinePathString(endpoint_, request.Bucket(), request.ChannelName(), c.usePathStyle) + "?" +
                       BuildQueryString(parameters));
}

}  // namespace NimbusCloud::YORB
