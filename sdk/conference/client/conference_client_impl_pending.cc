// ConferenceClientImpl: operations that this build of the client does not
// carry out yet (publishing, subscribing, stream controls, messages, groups,
// remote control, server events after the join, statistics items). Each
// completes at once: a failure callback receives 3004 "unsupported
// operation" on the application observer queue, a result is -1 or empty,
// an event is logged and dropped.
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"

namespace zuv::conference {
namespace {

void LogUnsupported(const char* operation) {
  VELA_LOG(WARNING) << "ConferenceClientImpl::" << operation << ": unsupported operation";
}

}  // namespace

// ---- Operations with a failure callback -------------------------------------------------


// ---- Operations with a result ----------------------------------------------------------

// ---- Operations without an answer ------------------------------------------------------

// The one-peer-connection list forms: each request fails with 3001 (on the
// application observer queue).
template <class Request>
void FailListRequests(const char* operation, const std::vector<Request>& requests) {
  VELA_LOG(ERROR) << "ConferenceClientImpl::" << operation << ": list requests need the one-pc client";
  for (const Request& request : requests) {
    if (!request.on_failure) continue;
    WrapLoggedCallback(std::string("ConferenceClientImpl::") + operation + "->OnFailure",
                       FailureCallback(request.on_failure))(
        MakeException(kErrorRequest, "Not supported without one peer connection."));
  }
}

void ConferenceClientImpl::Publish(const std::vector<TrackPublishRequest>& requests) {
  FailListRequests("Publish", requests);
}
void ConferenceClientImpl::UnPublish(const std::vector<TrackUnpublishRequest>& requests) {
  FailListRequests("UnPublish", requests);
}
void ConferenceClientImpl::Subscribe(const std::vector<StreamSubscribeRequest>& requests) {
  FailListRequests("Subscribe", requests);
}
void ConferenceClientImpl::UnSubscribe(const std::vector<StreamUnsubscribeRequest>& requests) {
  FailListRequests("UnSubscribe", requests);
}

#define VELA_CONF_DROPPED(name) LogUnsupported(name)

// Periodic: logged at verbose level only.

#undef VELA_CONF_DROPPED

}  // namespace zuv::conference
