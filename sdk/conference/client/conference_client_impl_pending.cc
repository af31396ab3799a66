// ConferenceClientImpl: the one-peer-connection list forms of publish,
// unpublish, subscribe and unsubscribe, which this client does not carry out.
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"

namespace zuv::conference {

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

}  // namespace zuv::conference
