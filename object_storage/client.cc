/*
 * Runs a request through repeated attempts until one succeeds, the transport is switched off or
 * the retry strategy gives up. AttemptRequest drives AttemptOnceRequest, which has the derived
 * class build a new HTTP request for each attempt and hands it to the transport. buildError turns
 * a bad response into the error record whose status and message steer both the clock correction
 * and the retry decision. The clock offset is atomic because const request methods update it.
 */
#include "object_storage/client.h"

#include <tinyxml2.h>

#include <cstring>
#include <ctime>
#include <istream>
#include <iterator>

#include "object_storage/client_error_codes.h"
#include "object_storage/http/curl_http_client.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

// A transport given in the configuration is shared, not copied, so disabling requests through this
// client also disables them for the others that hold it.
Client::Client(const std::string& serviceName, const ClientConfiguration& configuration)
    : serviceName_(serviceName),
      configuration_(configuration),
      httpClient_(configuration.httpClient ? configuration.httpClient
                                           : std::make_shared<CurlHttpClient>(configuration)) {}

Client::~Client() = default;

bool Client::hasResponseError(const std::shared_ptr<HttpResponse>& response) const {
  return !response || response->statusCode() < 200 || response->statusCode() > 299;
}

Client::Error Client::buildError(const std::shared_ptr<HttpResponse>& response) const {
  Error error;
  if (!response) {
    error.code = "NullptrError";
    error.message = "HttpResponse is nullptr, should not be here.";
    return error;
  }
  error.status = response->statusCode();
  // For these statuses the message is the response body: 404 gives "ServerError:404". Others, such
  // as a transport status of 200028, give "ClientError:200028" and the status message.
  if ((error.status >= 300 && error.status <= 599) || error.status == 203) {
    error.code = "ServerError:" + std::to_string(error.status);
    if (const IOStreamPtr body = response->Body()) {
      // Resets end-of-file and failure flags left by earlier use, which would make the message
      // come out empty. It does not rewind; reading starts at the current position.
      body->clear();
      error.message.assign(std::istreambuf_iterator<char>(*body), std::istreambuf_iterator<char>());
    }
  } else {
    error.code = "ClientError:" + std::to_string(error.status);
    error.message = response->statusMsg();
  }
  error.headers = response->Headers();
  return error;
}

namespace {
// Only the code carries the disabled status; the numeric status field stays 0.
Client::Error DisabledError() {
  Client::Error error;
  error.code = ClientErrorCode(kClientErrorRequestsDisabled);
  error.message = "Disable all requests by upper.";
  return error;
}
}  // namespace

Client::ClientOutcome Client::AttemptOnceRequest(const std::string& endpoint, const ServiceRequest& request,
                                                 HttpMethod method, int64_t answerLimit) const {
  if (!httpClient_->isEnable()) return ClientOutcome(DisabledError());
  const auto http_request = buildHttpRequest(endpoint, request, method);
  http_request->setResponseBodyLimit(answerLimit);
  const auto response = httpClient_->makeRequest(http_request);
  if (hasResponseError(response)) return ClientOutcome(buildError(response));
  return ClientOutcome(response);
}

Client::ClientOutcome Client::AttemptRequest(const std::string& endpoint, const ServiceRequest& request,
                                             HttpMethod method, int64_t answerLimit) const {
  // Counts retries already made, so the strategy sees 0 after the first failure.
  for (long retries = 0;; ++retries) {
    ClientOutcome outcome = AttemptOnceRequest(endpoint, request, method, answerLimit);
    if (outcome.isSuccess()) return outcome;
    // An attempt aborted by the switch reports the switch, not the abort.
    if (!httpClient_->isEnable()) return ClientOutcome(DisabledError());
    const Error& error = outcome.error();
    if (configuration_.adjustClockSkew && error.status == 403 &&
        error.message.find("RequestTimeTooSkewed") != std::string::npos) {
      const int64_t server_time = UtcToUnixTime(parseServerTime(error.message));
      // If the server reads 1000 and the local clock 940, the offset becomes 60. It is stored
      // before the retry decision, so it is kept even when this request gives up.
      if (server_time != -1) dateOffset_.store(server_time - static_cast<int64_t>(std::time(nullptr)));
    }
    if (!configuration_.retryStrategy) return outcome;
    if (!configuration_.retryStrategy->shouldRetry(error, retries)) return outcome;
    // If the client is disabled during the wait, the next attempt's switch check ends the loop.
    httpClient_->waitForRetry(configuration_.retryStrategy->calcDelayTimeMs(error, retries));
  }
}

std::string Client::parseServerTime(const std::string& message) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(message.c_str(), message.size()) != tinyxml2::XML_SUCCESS) return {};
  const tinyxml2::XMLElement* root = doc.RootElement();
  // Compares a prefix only, so any root name starting with "Error" passes; unparsable XML or a
  // missing time gives an empty string.
  if (!root || std::strncmp(root->Name(), "Error", 5) != 0) return {};
  const tinyxml2::XMLElement* e = root->FirstChildElement("ServerTime");
  return e && e->GetText() ? std::string(e->GetText()) : std::string();
}

}  // namespace NimbusCloud::YORB
